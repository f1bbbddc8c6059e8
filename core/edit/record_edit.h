#pragma once

#include "core/net/servcon.h"

#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class QWidget;

// The one way an editing window saves a server record, so that nothing a
// colleague saved meanwhile is overwritten:
// - the window keeps the record as read when it opened and its own values
//   for it; a save sends only the fields whose value differs from those (plus
//   the key the server needs), or, where the route takes only the whole
//   record, those changes applied to the record as read just before writing;
// - before writing it reads the record again; where a field this save writes
//   changed on the server meanwhile it asks whether to save anyway, to load
//   the server's record or to stop; a record deleted meanwhile is said so and
//   the window keeps what was typed;
// - where the server names the version of what it answered (ETag), the write
//   carries it (If-Match): a colleague's save that lands between that read
//   and the write makes the server refuse it (412), and the helper reads and
//   decides again as above. A server without versions leaves that gap open;
// - after a save the next one compares with what the window shows: a window
//   that shows the stored record (Outcome::record) opens the edit on it
//   again; one that keeps its values keeps the base they came from, so a
//   colleague's value taken in by the write is never sent back as a change.
namespace quendal::edit {

// Field key → German label for the question ("title" → "Titel").
using Labels = QMap<QString, QString>;

// A window's fields as it shows them, for the question: in the window's
// order, each with its label and, where the window shows a stored value
// otherwise than as its text, how it shows it. Dates and times read as
// German ones ("22.12.2026 12:00") without a `show`.
struct Field {
    QString key;
    QString label;
    std::function<QString(const QJsonValue&)> show = {};
};
using Fields = QList<Field>;

// The fields of `now` whose values differ from `shown`.
QJsonObject changed_fields(const QJsonObject& shown, const QJsonObject& now);
// The keys of `changes` whose stored value differs between the record as read
// at opening and the record read now, unless the server already holds the
// new value. A missing field and null are the same.
QStringList conflicting_fields(const QJsonObject& opened, const QJsonObject& fresh, const QJsonObject& changes);
// `record` with every field of `changes` set.
QJsonObject merged(QJsonObject record, const QJsonObject& changes);

// "Dieser Eintrag wurde inzwischen an einem anderen Arbeitsplatz geändert
// (<Felder>). Ihre Änderung trotzdem speichern?"
QString conflict_text(const QStringList& fields, const Labels& labels);
// The user's unsaved input, one line per changed field, for the question.
QString input_text(const QJsonObject& changes, const Labels& labels);
// The same in the order of `fields` (fields it does not name follow), each
// value as the window shows it.
QString conflict_text_in(const QStringList& fields, const Fields& described);
QString input_text_in(const QJsonObject& changes, const Fields& described);
// "Dieser Eintrag wurde inzwischen an einem anderen Arbeitsplatz gelöscht. …"
QString deleted_text();
// "Keine Änderungen – es wurde nichts gespeichert." where a window would
// otherwise confirm a save that sent nothing (Result::Unchanged).
QString unchanged_text();

// How a window reads and writes its record. Both run on the thread of the
// save (a worker for save_async).
struct Route {
    // GET of the record; a 404 (or 410) answer or an empty record means it
    // was deleted.
    std::function<servcon::ApiReply()> read;
    // The write with the body the save built.
    std::function<servcon::ApiReply(const QJsonObject& body)> write;
    // The route takes the whole record (PUT, a form definition): the body is
    // the record read before writing with the changes applied.
    bool whole = false;
    // Fields always sent with a partial write (what finds the record).
    QJsonObject key;
    // Reads a record out of the read's answer (default: the answer itself);
    // an empty record means the record is gone.
    std::function<QJsonObject(const QJsonValue&)> unwrap;
    // The read answers the record itself and `unwrap` only reshapes it: the
    // version the read names guards the write. Without `unwrap` that holds
    // anyway; a read of a list that holds the record names the list's.
    bool unwrap_keeps_version = false;
    // Adds to a partial write what the server needs besides the changes,
    // taken from the record read just before (a field it resets when missing).
    std::function<void(QJsonObject& body, const QJsonObject& fresh)> complete;
};

enum class Result {
    Saved,     // written; `record` is the record now stored
    Unchanged, // nothing to send; nothing was sent
    Reload,    // the user chose "Neu laden": `record` is the server's record
    Cancelled, // the user chose "Abbrechen"
    Deleted,   // gone on the server (said so); the window keeps its input
    Failed,    // not saved (the read or the write failed): `reply` holds the error
    // The write got no answer and a read could not settle it: it may have
    // arrived. The window keeps the input and says reply.error()
    // (unknown_save_text()); the next save does not count the values of this
    // one as a colleague's change.
    Unknown,
};

struct Outcome {
    Result result = Result::Failed;
    servcon::ApiReply reply; // the write's answer, or the failed read's
    // Saved: the record now stored (the changes on the record read just
    // before the write), for the window to show; Reload: the server's record.
    QJsonObject record;
    QJsonObject sent;
    // Saved although the write got no answer: a read after it found the
    // values sent on the server (`reply` is then that read's answer).
    bool settled = false;
};

// "Der Server hat nicht geantwortet. Ob die Änderung angekommen ist, ist
// unklar. …": a save whose outcome is Unknown.
QString unknown_save_text();
// "… gerade an einem anderen Arbeitsplatz geändert …": a write the server
// kept refusing as made on an older version (412) while colleagues saved.
QString version_conflict_text();
// "… Die Änderung ist nicht angekommen …": a write without answer that a
// read found not applied (Failed).
QString not_arrived_text();
// "… Ob der Eintrag angelegt wurde, ist unklar. …": a creation without answer
// that no read could settle.
QString unknown_create_text();
// A creation without answer that the list read afterwards does not hold.
QString not_created_text();
// A message to a patient or a colleague that got no answer: it may have gone
// out; the user is sent to look in `where_to_look` ("Bisher geantwortet",
// "Gesendet") instead of sending it again.
// A fax is said as a fax.
enum class Sent { Message, Fax };
QString maybe_sent_text(const QString& where_to_look, Sent what = Sent::Message);

class RecordEdit {
public:
    // The record as the window read it and the window's values for it.
    void open(const QJsonObject& record, const QJsonObject& shown);
    bool is_open() const { return open_; }
    const QJsonObject& record() const { return record_; }
    const QJsonObject& shown() const { return shown_; }
    QJsonObject changes(const QJsonObject& now) const { return changed_fields(shown_, now); }
    // How the question shows this window's fields (else by the labels).
    void describe(Fields fields) { fields_ = std::move(fields); }

    // Reads and writes on the worker keeper, asks on the GUI thread; `done`
    // runs on the GUI thread while `parent` exists. The edit must outlive the
    // save (a member of `parent`). One save at a time: while one runs
    // (saving()), another call sends nothing and `done` is not called. A write
    // without answer is settled by reading the record again (Saved with
    // Outcome::settled, Failed, or Unknown when that read fails too).
    void save_async(QWidget* parent, const QJsonObject& now, const Route& route, const Labels& labels,
                    std::function<void(const Outcome&)> done);
    bool saving() const { return *saving_; }

    // There is no blocking save: a save on the GUI thread would hold every
    // window of the client while the server takes its time.

private:
    struct Check {
        servcon::ApiReply read;
        QJsonObject fresh;
        bool deleted = false;
    };
    static Check look_again(const Route& route);
    // The GUI part between reading and writing; true when the write goes on.
    // `base` is what the stored values are compared with: the record as
    // opened, or the one the user already chose to save over.
    bool decide(QWidget* parent, const Check& check, const QJsonObject& base, const QJsonObject& changes,
                const Labels& labels, Outcome& outcome) const;
    static QJsonObject body(const Route& route, const QJsonObject& fresh, const QJsonObject& changes);
    // The write and, when it got no answer, the read that settles it.
    struct Written {
        servcon::ApiReply reply;
        std::optional<Check> settle;
        bool stale() const { return reply.http_status == 412; } // the version read is no longer stored
    };
    // The write only applies to `version` (If-Match) where there is one.
    static Written write(const Route& route, const QJsonObject& sent, const QByteArray& version);
    // One look, decision and write; a write refused as made on an older
    // version starts the next round.
    struct Round;
    void round(const std::shared_ptr<Round>& state);
    void finish(Outcome& outcome, const Written& written, const QJsonObject& fresh, const QJsonObject& changes,
                const QJsonObject& now);

    QJsonObject record_;
    QJsonObject shown_;
    // The changes of a write whose outcome stayed unknown: found on the
    // server later, they are this workstation's, not a colleague's.
    QJsonObject unsettled_;
    bool open_ = false;
    Fields fields_;
    std::shared_ptr<bool> saving_ = std::make_shared<bool>(false);
};

// A modal editor opened on a record: its run and its values.
struct Editor {
    std::function<int()> run;            // QDialog::Accepted when the user saves
    std::function<QJsonObject()> values; // the window's values now
    std::shared_ptr<void> window;        // keeps the window while it is used
};

// The road of an editor that closes before the save: opens it on `record`,
// saves what it changed (RecordEdit::save_async: the call returns once the
// editor closed, the save runs on a worker and the window stays usable), and
// opens it again on the server's record after "Neu laden", or on what was
// typed after an answer that saved nothing ("Abbrechen", deleted meanwhile, a
// failed or unknown read or write). `done` runs on the GUI thread while
// `parent` exists (always, for a null parent): it gets each failed or unknown
// save first (to say why, so nothing typed is lost with the editor) and the
// last outcome (Cancelled when the user closed the editor without saving).
void edit_in_dialog(QWidget* parent, const QJsonObject& record, const std::function<Editor(const QJsonObject&)>& open,
                    const Route& route, const Labels& labels, const std::function<void(const Outcome&)>& done);

} // namespace quendal::edit
