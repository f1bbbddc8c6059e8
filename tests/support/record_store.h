#pragma once

// One server record behind the fake server, for the tests of editing windows
// beside a second writer: GET reads it, PATCH sets the fields sent, PUT
// replaces it (or sets the fields sent, see put_merges), a POST where the
// route takes one (take_posts) too, DELETE removes it;
// `change` is the colleague at another workstation, `remove` deletes it
// meanwhile.

#include "tests/support/fakeserver.h"

#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QString>

#include <functional>
#include <memory>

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
            return Reply::json(answer ? answer(state->record) : QJsonValue(state->record));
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
    }
    // A route whose PUT sets the fields sent and keeps the others.
    void put_merges()
    {
        QMutexLocker lock(&state_->mutex);
        state_->put_merges = true;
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
        server.on(method, path, [state = state_, whole](const RecordedRequest& req) {
            QMutexLocker lock(&state->mutex);
            if (state->gone)
                return Reply::error(404, QStringLiteral("Not found"));
            ++state->writes;
            state->last_body = req.jsonObject();
            if (whole && !state->put_merges)
                state->record = req.jsonObject();
            else
                for (auto it = state->last_body.begin(); it != state->last_body.end(); ++it)
                    state->record.insert(it.key(), it.value());
            return Reply::json(state->record);
        });
    }

    struct State {
        QMutex mutex;
        QJsonObject record;
        QJsonObject last_body;
        int writes = 0;
        bool gone = false;
        bool put_merges = false;
    };
    std::shared_ptr<State> state_;
    QString write_;
};

} // namespace quendal::test
