#pragma once

#include "core/net/servcon.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>

class QWidget;

// The one way a window creates a server record (an entry, an appointment, a
// task, a message), so that a creation whose answer came late or never is
// made once and told truthfully:
// - the write runs on a worker with an Idempotency-Key, the same key for a
//   retry of the same input, so a server that knows the header stores it once;
// - one creation per window at a time: a second click sends nothing;
// - a write without answer is not reported before the list the record belongs
//   to was read: holds it the record sent (matched by what was sent, by this
//   user, within the last minutes) and was it not there before the write
//   (the list is read before the write too), it counts as created.
namespace quendal::edit {

struct Creation {
    // The write; runs on a worker inside a servcon::IdempotencyKey scope of
    // `key` (every POST it sends carries it).
    std::function<servcon::ApiReply(const QString& key)> write;
    // Reads the list the new record belongs to, on a worker, before the write
    // (what existed then is never taken for the new record) and after a
    // write without answer. Without it such a write stays Unknown; with the
    // first read failed, a matching record stays Unknown too.
    std::function<servcon::ApiReply()> find;
    // The records of find's answer (default: the answer as a list, or the
    // list under "items"/"data" of an object).
    std::function<QJsonArray(const QJsonValue&)> items;
    // The records of the list as the window holds them (as `items` gives
    // them), where it knows them to be current: they stand in for the read
    // before the write.
    std::optional<QJsonArray> before;
    // Is this listed record the one sent? (by what was sent, by this user,
    // within the last minutes: same_values and created_recently help).
    std::function<bool(const QJsonObject& listed)> matches;
    // What the user entered: the same input again (a retry after Unknown)
    // goes with the same key.
    QJsonObject input;
};

struct Created {
    enum class Result {
        Created, // stored: `record` is the new record (the answer's, or the one found)
        Refused, // not stored (the server said no, or a look found nothing): reply.error() says why
        Unknown, // no answer and no read could settle it: reply.error() is unknown_create_text()
    };
    Result result = Result::Refused;
    servcon::ApiReply reply; // the write's answer (its error text set for Refused and Unknown)
    QJsonObject record;
    bool settled = false; // Created, found by the look after a write without answer
};
using CreateResult = Created::Result;

// Starts the creation; `done` runs on the GUI thread while `parent` exists.
// False (nothing sent, `done` not called) while another creation of `parent`
// runs.
bool create_async(QWidget* parent, const Creation& creation, std::function<void(const Created&)> done);
// Whether a creation of `parent` runs now (its save button stays off).
bool creating(const QWidget* parent);

// The road of a dialog that closes before the creation: `run` shows it
// (true when the user confirmed), `make` builds the creation from what it
// holds; the creation runs on a worker (the window stays usable) and a
// creation that did not happen, or whose outcome stayed unknown, is told to
// `done` and the dialog opens again with its input (the same input goes
// with the same key). `done` gets every answer on the GUI thread while
// `parent` exists; the road ends with Created or when the user closes the
// dialog (then `done` is not called again).
void create_in_dialog(QWidget* parent, std::function<bool()> run, std::function<Creation()> make,
                      std::function<void(const Created&)> done);

// The creation of `body` by POST to `path`; after a lost answer found in
// what `find` reads by the fields `keys` (same_values).
Creation post_creation(const QString& path, const QJsonObject& body, std::function<servcon::ApiReply()> find,
                       const QStringList& keys);

// The worker part, for a caller already on a worker (and the tests): writes
// under `key` and settles a write without answer by the look.
Created create_now(const Creation& creation, const QString& key);

// What tells records of a list apart: their "id" (or "uuid"), else the
// whole record.
QString record_identity(const QJsonObject& record);
// The records of a list answer: the list itself, or the list under
// "items", "data" or "results" of an object; empty otherwise.
QJsonArray listed_items(const QJsonValue& v);
// `reply` with its error text set to `text`.
servcon::ApiReply reply_saying(servcon::ApiReply reply, const QString& text);
// The answer of a write without answer that a read found done: a success
// holding `value` (what was found), so that no caller reads the lost
// write's failure out of a settled outcome.
servcon::ApiReply found_reply(const QJsonValue& value);

// Whether `listed` holds each of `keys` as `sent` does (a missing field, null
// and an empty text are the same; numbers and their text are the same; a
// date-time is compared by its clock time, so "10:00" and "10:00:00" agree).
bool same_values(const QJsonObject& listed, const QJsonObject& sent, const QStringList& keys);
// Whether `listed[field]` names the logged-in user (her id or user name);
// also true when the list does not say who made it.
bool made_by_me(const QJsonObject& listed, const QString& field);
// Whether the date-time in `listed[field]` lies within `within` of now (and
// not later than a minute ahead): a record made in the last minutes.
bool created_recently(const QJsonObject& listed, const QString& field,
                      std::chrono::minutes within = std::chrono::minutes(15));

} // namespace quendal::edit
