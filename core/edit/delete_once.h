#pragma once

#include "core/net/servcon.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <functional>

class QWidget;

// The one way a window deletes a server record, so that a delete whose answer
// came late or never is told truthfully: the DELETE runs on a worker, one per
// window at a time (a second click sends nothing), and a DELETE without
// answer is settled by reading the list again: gone, it was deleted; still
// listed, it was not; the list unreadable, it is unclear.
namespace quendal::edit {

struct Deletion {
    // The DELETE, on a worker.
    std::function<servcon::ApiReply()> remove;
    // Reads the list the record belongs to, on a worker.
    std::function<servcon::ApiReply()> find;
    // The records of find's answer (default: the answer as a list, or the
    // list under "items"/"data" of an object).
    std::function<QJsonArray(const QJsonValue&)> items;
    // The deleted record's id: a listed record with this "id" is it.
    QJsonValue id;
};

struct Deleted {
    enum class Result {
        Deleted, // gone on the server
        Refused, // still there (the server said no, or the look found it): reply.error() says why
        Unknown, // no answer and the list could not be read: reply.error() is unknown_delete_text()
    };
    Result result = Result::Refused;
    servcon::ApiReply reply;
    bool settled = false; // Deleted, found gone by the look after a DELETE without answer
};

// "… Ob der Eintrag gelöscht wurde, ist unklar. …"
QString unknown_delete_text();
// A DELETE without answer whose record the list still holds.
QString not_deleted_text();

// What a window says of a delete that did not happen or stayed unclear:
// the look's finding or the unknown text; "Fehler beim Löschen: …" where no
// connection came about; `refused` where the server said no.
QString delete_failure_text(const Deleted& deleted, const QString& refused);

// The worker part: the DELETE and, without answer, the look.
Deleted delete_now(const Deletion& deletion);
// Starts the delete; `done` runs on the GUI thread while `parent` exists.
// False (nothing sent, `done` not called, `button` left as it is) while
// another delete of `parent` runs. `button`, the one pressed, is off while
// this delete runs.
bool delete_async(QWidget* parent, const Deletion& deletion, std::function<void(const Deleted&)> done,
                  QWidget* button = nullptr);
// Whether a delete of `parent` runs now (its delete button stays off).
bool deleting(const QWidget* parent);

} // namespace quendal::edit
