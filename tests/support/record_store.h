#pragma once

// One server record behind the fake server, for the tests of editing windows
// beside a second writer: GET reads it, PATCH sets the fields sent, PUT
// replaces it (or sets the fields sent, see put_merges), a POST where the
// route takes one (take_posts) too, DELETE removes it;
// `change` is the colleague at another workstation, `remove` deletes it
// meanwhile. With `versioned` the record has a version as a practice server
// keeps one: the read answers it as ETag, a write whose If-Match names an
// older one is refused with 412. `before_write` is the colleague whose save
// lands between this client's look and its write (run once, as the write
// arrives, before it is applied).

#include "tests/support/fakeserver.h"

#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QString>

#include <functional>
#include <memory>
#include <utility>

namespace quendal::test {

class RecordStore {
public:
    // `read` and `write` are paths without the leading "/"; an empty write
    // path writes where it reads. `answer` shapes the read's answer (a list
    // or a wrapper around the record).
    RecordStore(FakeServer& server, const QJsonObject& record, const QString& read, QString write = {},
                std::function<QJsonValue(const QJsonObject&)> answer = {})
        : state_(std::make_shared<State>())
    {
        state_->record = record;
        if (write.isEmpty())
            write = read;
        auto state = state_;
        server.on(QStringLiteral("GET"), read, [state, answer](const RecordedRequest&) {
            QMutexLocker lock(&state->mutex);
            if (state->gone)
                return Reply::error(404, QStringLiteral("Not found"));
            const Reply r = Reply::json(answer ? answer(state->record) : QJsonValue(state->record));
            return state->versioned ? r.withHeader("ETag", state->etag()) : r;
        });
        for (const char* method : {"PATCH", "PUT"})
            serve_write(server, QString::fromLatin1(method), write);
        write_ = write;
    }

    // A route that takes the whole record by POST to its path.
    void take_posts(FakeServer& server) { serve_write(server, QStringLiteral("POST"), write_); }

    QJsonObject record() const
    {
        QMutexLocker lock(&state_->mutex);
        return state_->record;
    }
    QJsonObject last_body() const
    {
        QMutexLocker lock(&state_->mutex);
        return state_->last_body;
    }
    int writes() const
    {
        QMutexLocker lock(&state_->mutex);
        return state_->writes;
    }
    void change(const QString& key, const QJsonValue& value)
    {
        QMutexLocker lock(&state_->mutex);
        state_->record.insert(key, value);
        ++state_->version;
    }
    // A route whose PUT sets the fields sent and keeps the others.
    void put_merges()
    {
        QMutexLocker lock(&state_->mutex);
        state_->put_merges = true;
    }
    void versioned()
    {
        QMutexLocker lock(&state_->mutex);
        state_->versioned = true;
    }
    void before_write(std::function<void(RecordStore&)> colleague)
    {
        QMutexLocker lock(&state_->mutex);
        state_->before_write = std::move(colleague);
    }
    int refused() const // writes refused with 412
    {
        QMutexLocker lock(&state_->mutex);
        return state_->refused;
    }
    void change_fields(const QJsonObject& fields)
    {
        QMutexLocker lock(&state_->mutex);
        for (auto it = fields.begin(); it != fields.end(); ++it)
            state_->record.insert(it.key(), it.value());
        ++state_->version;
    }
    void remove()
    {
        QMutexLocker lock(&state_->mutex);
        state_->gone = true;
    }

private:
    void serve_write(FakeServer& server, const QString& method, const QString& path)
    {
        const bool whole = method != QLatin1String("PATCH");
        server.on(method, path, [self = *this, whole](const RecordedRequest& req) mutable {
            const std::shared_ptr<State> state = self.state_;
            std::function<void(RecordStore&)> colleague;
            {
                QMutexLocker lock(&state->mutex);
                colleague = std::exchange(state->before_write, {});
            }
            if (colleague)
                colleague(self);
            QMutexLocker lock(&state->mutex);
            if (state->gone)
                return Reply::error(404, QStringLiteral("Not found"));
            if (state->versioned && req.hasHeader("If-Match") && req.header("If-Match") != state->etag()) {
                ++state->refused;
                return Reply::error(412, QStringLiteral("Precondition Failed"));
            }
            ++state->writes;
            ++state->version;
            state->last_body = req.jsonObject();
            if (whole && !state->put_merges)
                state->record = req.jsonObject();
            else
                for (auto it = state->last_body.begin(); it != state->last_body.end(); ++it)
                    state->record.insert(it.key(), it.value());
            const Reply r = Reply::json(state->record);
            return state->versioned ? r.withHeader("ETag", state->etag()) : r;
        });
    }

    struct State {
        QMutex mutex;
        QJsonObject record;
        QJsonObject last_body;
        int writes = 0;
        bool gone = false;
        bool put_merges = false;
        bool versioned = false;
        int version = 1;
        int refused = 0;
        std::function<void(RecordStore&)> before_write;
        QByteArray etag() const { return '"' + QByteArray::number(version) + '"'; }
    };
    std::shared_ptr<State> state_;
    QString write_;
};

} // namespace quendal::test
