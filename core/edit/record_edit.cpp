/*
 * Saves an edited record after comparing it with what the server holds by then. save_async works
 * out the changed fields and starts a round: a worker reads the record again, decide compares it
 * on the GUI thread with the opened state and may ask the user, a worker writes, and finish turns
 * the answer into an Outcome. A write refused as stale may start another round, and one without an
 * answer is checked by another read. RecordEdit carries the opened record and the unsettled values
 * from one save to the next; edit_in_dialog opens the editor again after a save that failed.
 */
#include "core/edit/record_edit.h"

#include "core/edit/create_once.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/process/logging.h"
#include "core/time/datetime.h"
#include "core/worker_keeper.h"

#include <QCoreApplication>
#include <QDialog>
#include <QTimer>
#include <QJsonArray>
#include <QPointer>
#include <QRegularExpression>

#include <memory>

namespace quendal::edit {

namespace {

const Logger& log_edit()
{
    static const Logger logger("edit");
    return logger;
}

// A missing field reads as null: a server that leaves out an empty field
// changed nothing.
QJsonValue field(const QJsonObject& record, const QString& key)
{
    const QJsonValue v = record.value(key);
    return v.isUndefined() ? QJsonValue(QJsonValue::Null) : v;
}

QString label_of(const QString& key, const Labels& labels)
{
    const QString label = labels.value(key);
    return label.isEmpty() ? key : label;
}

// A stored date or time as the windows show it: "2026-12-22T12:00:00" →
// "22.12.2026 12:00", "2026-12-22" → "22.12.2026"; other text as it is.
QString german_text(const QString& text)
{
    static const QRegularExpression date_only(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}$"));
    static const QRegularExpression date_time(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}[T ]\\d{2}:\\d{2}"));
    const QString t = text.trimmed();
    if (date_only.match(t).hasMatch()) {
        const QDate d = QDate::fromString(t, Qt::ISODate);
        // The pattern checks digits, not the calendar: "2026-02-30" matches but gives no valid
        // date and is shown as stored.
        return d.isValid() ? d.toString(QStringLiteral("dd.MM.yyyy")) : text;
    }
    if (date_time.match(t).hasMatch())
        if (const std::optional<QDateTime> when = dates::parse_server_datetime(t))
            return when->toString(QStringLiteral("dd.MM.yyyy HH:mm"));
    return text;
}

// A show function takes precedence over the built-in forms, even for arrays. Whatever it returns
// is still put on one line, shortened and replaced by "(leer)" when empty.
QString shown_value(const QJsonValue& v, const std::function<QString(const QJsonValue&)>& show = {})
{
    QString text;
    if (show) {
        text = show(v);
    } else if (v.isArray()) {
        QStringList parts;
        for (const QJsonValue& item : v.toArray())
            parts << german_text(json_text(item));
        text = parts.join(QStringLiteral(", "));
    } else {
        text = german_text(json_text(v));
    }
    text = text.simplified();
    // A text of 81 characters becomes 79 plus the ellipsis, so the result is at most 80 long.
    if (text.size() > 80)
        text = text.left(79) + QChar(0x2026);
    return text.isEmpty() ? quendal::tr("(leer)") : text;
}

// The result points into `fields` and is valid as long as that list is neither changed nor
// destroyed; null for a key the list does not describe.
const Field* described(const Fields& fields, const QString& key)
{
    for (const Field& f : fields)
        if (f.key == key)
            return &f;
    return nullptr;
}

// `keys` in the order of `fields`; keys it does not name follow as they came.
QStringList in_order(const QStringList& keys, const Fields& fields)
{
    // With fields a, b and keys b, x, a the result is a, b, x: described keys first, then the
    // rest, and the contains() test keeps a key from appearing twice.
    QStringList out;
    for (const Field& f : fields)
        if (keys.contains(f.key))
            out << f.key;
    for (const QString& k : keys)
        if (!out.contains(k))
            out << k;
    return out;
}

Labels labels_of(const Fields& fields)
{
    Labels out;
    for (const Field& f : fields)
        out.insert(f.key, f.label);
    return out;
}

} // namespace

// Walks over the keys of `now` alone, so a field the window does not show is no change. Values are
// compared as JSON with their type: 7 against "7" counts as changed, a missing field against null
// does not.
QJsonObject changed_fields(const QJsonObject& shown, const QJsonObject& now)
{
    QJsonObject out;
    for (auto it = now.begin(); it != now.end(); ++it)
        if (field(shown, it.key()) != (it.value().isUndefined() ? QJsonValue(QJsonValue::Null) : it.value()))
            out.insert(it.key(), it.value());
    return out;
}

// Compares three states of each changed field. Opened "A", stored now "B", wanted "C" is a
// conflict; wanted "B" is none, since the colleague stored the same value; stored still "A" is
// none either, since nobody else touched it. Fields the user did not change are not looked at.
QStringList conflicting_fields(const QJsonObject& opened, const QJsonObject& fresh, const QJsonObject& changes)
{
    QStringList out;
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        const QJsonValue before = field(opened, it.key());
        const QJsonValue now = field(fresh, it.key());
        if (before != now && now != it.value())
            out << it.key();
    }
    return out;
}

// On a key both sides have, the change wins. The record is taken by value, so the caller's own
// object stays as it is.
QJsonObject merged(QJsonObject record, const QJsonObject& changes)
{
    for (auto it = changes.begin(); it != changes.end(); ++it)
        record.insert(it.key(), it.value());
    return record;
}

QString conflict_text(const QStringList& fields, const Labels& labels)
{
    QStringList names;
    for (const QString& f : fields)
        names << label_of(f, labels);
    return quendal::tr("Dieser Eintrag wurde inzwischen an einem anderen Arbeitsplatz geändert ({0}). Ihre Änderung "
                       "trotzdem speichern?")
        .replace(QStringLiteral("{0}"), names.join(QStringLiteral(", ")));
}

QString input_text(const QJsonObject& changes, const Labels& labels)
{
    QStringList lines{quendal::tr("Ihre ungespeicherten Eingaben:")};
    for (auto it = changes.begin(); it != changes.end(); ++it)
        lines << label_of(it.key(), labels) + QStringLiteral(": ") + shown_value(it.value());
    return lines.join(QLatin1Char('\n'));
}

// Sorts the names into the order of the window's fields before building the text; a plain JSON
// object would give them by key.
QString conflict_text_in(const QStringList& fields, const Fields& described)
{
    return conflict_text(in_order(fields, described), labels_of(described));
}

QString input_text_in(const QJsonObject& changes, const Fields& fields)
{
    const Labels labels = labels_of(fields);
    QStringList lines{quendal::tr("Ihre ungespeicherten Eingaben:")};
    for (const QString& key : in_order(changes.keys(), fields)) {
        // Null for a key without a description; such a key is shown under its own name with the
        // default form.
        const Field* f = described(fields, key);
        lines << label_of(key, labels) + QStringLiteral(": ") + shown_value(changes.value(key), f ? f->show : nullptr);
    }
    return lines.join(QLatin1Char('\n'));
}

QString unchanged_text()
{
    return quendal::tr("Keine Änderungen – es wurde nichts gespeichert.");
}

QString deleted_text()
{
    return quendal::tr("Dieser Eintrag wurde inzwischen an einem anderen Arbeitsplatz gelöscht. Ihre Eingaben bleiben "
                       "im Fenster erhalten.");
}

QString unknown_save_text()
{
    return quendal::tr("Der Server hat nicht geantwortet. Ob die Änderung angekommen ist, ist unklar. Bitte sehen "
                       "Sie nach, bevor Sie noch einmal speichern; Ihre Eingaben bleiben im Fenster erhalten.");
}

QString version_conflict_text()
{
    return quendal::tr("Dieser Eintrag wird gerade an einem anderen Arbeitsplatz geändert: Ihre Änderung wurde nicht "
                       "gespeichert. Bitte speichern Sie gleich noch einmal; Ihre Eingaben bleiben im Fenster erhalten.");
}

QString not_arrived_text()
{
    return quendal::tr("Der Server hat nicht geantwortet, und die Änderung ist dort nicht angekommen: Sie wurde nicht "
                       "gespeichert. Ihre Eingaben bleiben im Fenster erhalten.");
}

QString unknown_create_text()
{
    return quendal::tr("Der Server hat nicht geantwortet. Ob der Eintrag angelegt wurde, ist unklar. Bitte sehen Sie "
                       "in der Liste nach, bevor Sie ihn noch einmal anlegen; Ihre Eingaben bleiben erhalten.");
}

QString not_created_text()
{
    return quendal::tr("Der Server hat nicht geantwortet, und der Eintrag ist dort nicht angekommen: Er wurde nicht "
                       "angelegt. Ihre Eingaben bleiben erhalten.");
}

QString maybe_sent_text(const QString& where_to_look, Sent what)
{
    if (what == Sent::Fax)
        return quendal::tr("Der Server hat nicht geantwortet. Das Fax ist möglicherweise schon verschickt worden. "
                           "Bitte sehen Sie unter „{0}“ nach, bevor Sie es noch einmal senden.")
            .replace(QStringLiteral("{0}"), where_to_look);
    return quendal::tr("Der Server hat nicht geantwortet. Die Nachricht ist möglicherweise schon verschickt worden. "
                       "Bitte sehen Sie unter „{0}“ nach, bevor Sie sie noch einmal senden.")
        .replace(QStringLiteral("{0}"), where_to_look);
}

void RecordEdit::open(const QJsonObject& record, const QJsonObject& shown)
{
    // unsettled_ stays: a value this workstation may have stored is never a
    // colleague's change, whatever the window opens on.
    record_ = record;
    shown_ = shown;
    open_ = true;
}

// Runs on a worker and works from the route alone, without touching the edit's state. save_async
// uses it for the look before the write, and write() uses it again to settle a lost answer.
RecordEdit::Check RecordEdit::look_again(const Route& route)
{
    Check check;
    if (!route.read) { // nothing to compare with: written as it is
        check.read = servcon::ApiReply{QJsonObject{}, true, 200};
        return check;
    }
    check.read = route.read();
    if (!check.read.ok) {
        // 404 and 410 both say that the record is gone; other failures leave `deleted` false, and
        // decide reports them as Failed.
        check.deleted = check.read.http_status == 404 || check.read.http_status == 410;
        return check;
    }
    check.fresh = route.unwrap ? route.unwrap(check.read.value) : check.read.value.toObject();
    // An answer without any field is taken as a deleted record as well, for servers or unwrap
    // functions that yield nothing instead of a 404.
    check.deleted = check.fresh.isEmpty();
    return check;
}

// Returns true when the write may go ahead. On false the outcome is filled in and the round ends.
// Runs on the GUI thread because it can show messages, and the window may be closed while one is
// open.
bool RecordEdit::decide(QWidget* parent, const Check& check, const QJsonObject& base, const QJsonObject& changes,
                        const Labels& labels, Outcome& outcome) const
{
    // Has to come before the test of read.ok: a read that ended in 404 is not ok either and would
    // otherwise be reported as a plain failure.
    if (check.deleted) {
        log_edit().info(QStringLiteral("Eintrag beim Speichern nicht mehr vorhanden"));
        msg::warning(parent, deleted_text());
        outcome.result = Result::Deleted;
        outcome.reply = check.read;
        return false;
    }
    if (!check.read.ok) {
        outcome.result = Result::Failed;
        outcome.reply = check.read;
        return false;
    }
    QStringList conflicts = conflicting_fields(base, check.fresh, changes);
    // What an earlier save of this window left unsettled is its own change.
    conflicts.removeIf([&](const QString& key) {
        // Both conditions count. If this window's lost save sent "B" and the server now holds "B",
        // nobody is asked; if it holds "C", someone else changed it since and the question stays.
        return unsettled_.contains(key) && field(check.fresh, key) == field(unsettled_, key);
    });
    if (conflicts.isEmpty())
        return true;
    msg::Request question;
    question.kind = msg::Kind::Question;
    question.title = quendal::tr("Gleichzeitige Änderung");
    question.text = fields_.isEmpty() ? conflict_text(conflicts, labels) : conflict_text_in(conflicts, fields_);
    question.informative = fields_.isEmpty() ? input_text(changes, labels) : input_text_in(changes, fields_);
    question.buttons = QMessageBox::Save | QMessageBox::Reset | QMessageBox::Cancel;
    // Cancel as the default neither overwrites the colleague's value nor drops the user's input.
    question.default_button = QMessageBox::Cancel;
    const auto answer = msg::show(parent, question,
                                  {{QMessageBox::Save, quendal::tr("Speichern")},
                                   {QMessageBox::Reset, quendal::tr("Neu laden")},
                                   {QMessageBox::Cancel, quendal::tr("Abbrechen")}});
    if (answer == QMessageBox::Save)
        return true;
    // The fresh record travels in the outcome so that the caller can open the editor on it without
    // another read.
    if (answer == QMessageBox::Reset) {
        outcome.result = Result::Reload;
        outcome.record = check.fresh;
    } else {
        outcome.result = Result::Cancelled;
    }
    return false;
}

// Builds what is sent. A route with `whole` gets the complete fresh record with the changes on
// top, so colleagues' values in other fields go back as they are stored now. Otherwise it is the
// key fields plus the changes: key {"id": 7} and a changed note give those two fields.
QJsonObject RecordEdit::body(const Route& route, const QJsonObject& fresh, const QJsonObject& changes)
{
    if (route.whole)
        return merged(fresh, changes);
    QJsonObject out = merged(route.key, changes);
    // Runs last, so it sees the changes already in place and can add what the server requires from
    // the fresh record.
    if (route.complete)
        route.complete(out, fresh);
    return out;
}

// Runs on a worker like look_again. The settling read is done here, right after the lost answer,
// so that finish has the server's state at hand and need not wait on the GUI thread.
RecordEdit::Written RecordEdit::write(const Route& route, const QJsonObject& sent, const QByteArray& version)
{
    Written w;
    {
        // The braces limit the version condition to the write; the read that follows is outside
        // it.
        const servcon::IfMatch only_on(version);
        w.reply = route.write(sent);
    }
    if (w.reply.unknown() && route.read)
        w.settle = look_again(route);
    return w;
}


// Turns the write's answer into the result and updates the edit's own state. `fresh` must be the
// record read just before this write, since it is both the base of the saved record and the
// "before" in the check of a lost answer.
void RecordEdit::finish(Outcome& outcome, const Written& written, const QJsonObject& fresh, const QJsonObject& changes,
                        const QJsonObject& now)
{
    outcome.reply = written.reply;
    const auto saved = [&](const QJsonObject& record) {
        outcome.result = Result::Saved;
        outcome.record = record;
        // A value the window shows and did not send still stands for the
        // record it was read from: a colleague's value the write took in is
        // not the window's, and sending the shown one later is a change of
        // that older value (the question), never a silent step back. A window
        // that shows `record` opens the edit on it again.
        QJsonObject base = record;
        for (auto it = now.begin(); it != now.end(); ++it) {
            if (changes.contains(it.key()))
                continue;
            // Example: opened with phone "1", a colleague stored "2", the window still shows "1"
            // and saves just the note. The outcome's record has phone "2", but record_ goes back
            // to "1". If the user later edits the phone, the stored "2" differs from the opened
            // "1" and the question comes up.
            if (record_.contains(it.key()))
                base.insert(it.key(), record_.value(it.key()));
            else
                base.remove(it.key());
        }
        record_ = base;
        shown_ = now;
        unsettled_ = {};
    };
    if (outcome.reply.ok) {
        saved(merged(fresh, changes));
        return;
    }
    if (!outcome.reply.unknown()) {
        outcome.result = Result::Failed;
        return;
    }
    // No answer: what the server holds now tells. Every changed field as
    // sent: saved. Every one as before the write: it did not arrive. Anything
    // else (a value the server put in its own form, a colleague) stays open.
    unsettled_ = merged(unsettled_, changes);
    // A failed settling read, a record deleted meanwhile or a route without read tells nothing
    // about the write, and the result is Unknown.
    if (written.settle && written.settle->read.ok && !written.settle->deleted) {
        const QJsonObject& now_stored = written.settle->fresh;
        // Both start as true and need at least one change to mean anything; save_async has already
        // returned for an empty set. For a note changed from "A" to "B": stored "B" means sent,
        // stored "A" means not arrived, and anything else clears both.
        bool all_sent = true;
        bool all_before = true;
        for (auto it = changes.begin(); it != changes.end(); ++it) {
            const QJsonValue v = field(now_stored, it.key());
            all_sent = all_sent && v == field(changes, it.key());
            all_before = all_before && v == field(fresh, it.key());
        }
        // Tested first on purpose: if a colleague had already stored the same values before the
        // write, both flags are true, and the record does hold what the user wanted.
        if (all_sent) {
            log_edit().info(QStringLiteral("Schreiben ohne Antwort: auf dem Server gespeichert vorgefunden"));
            outcome.settled = true;
            // The window gets the answer of the read that found it, not the
            // lost write's failure: a caller that reads the reply on Saved
            // would otherwise take a stored change for a failed one.
            outcome.reply = written.settle->read;
            // Based on the settling read instead of `fresh`, so other fields that changed in the
            // meantime are in the record too.
            saved(merged(now_stored, changes));
            return;
        }
        // unsettled_ keeps the sent values even here: should the write still arrive later, the
        // next save does not take it for a colleague's change.
        if (all_before) {
            log_edit().warning(QStringLiteral("Schreiben ohne Antwort: auf dem Server nicht angekommen"));
            outcome.result = Result::Failed;
            outcome.reply = reply_saying(outcome.reply, not_arrived_text());
            return;
        }
    }
    log_edit().warning(QStringLiteral("Schreiben ohne Antwort: Ergebnis unklar"));
    outcome.result = Result::Unknown;
    outcome.reply = reply_saying(outcome.reply, unknown_save_text());
}

// What one save carries through its reads, questions and writes. The callbacks share it through a
// shared_ptr, so it lives until the last of them is done.
struct RecordEdit::Round {
    QPointer<QWidget> guard;
    // The object the worker's answers are delivered to: the window, or the application for a save
    // without one.
    QObject* receiver = nullptr;
    Route route;
    Labels labels;
    // Fixed when the save starts. What the user types while the worker runs does not enter this
    // save.
    QJsonObject changes;
    QJsonObject now;
    QJsonObject base; // what the stored values are compared with
    int rounds_left = 4; // colleagues saving again and again: at some point the user is told
    std::function<void(const Outcome&)> stop;
};

// One look and one write: read on a worker, decide on the GUI thread, write on a worker, finish on
// the GUI thread. The callbacks capture `this`, so the RecordEdit has to outlive the round;
// DialogRoad sees to that by keeping itself alive in its done callback.
void RecordEdit::round(const std::shared_ptr<Round>& state)
{
    WorkerKeeper::instance().run<Check>(
        state->receiver, [route = state->route] { return look_again(route); },
        [this, state](Check check) {
            Outcome outcome;
            // decide has filled the outcome with the reason, such as Deleted, Reload or Cancelled,
            // and nothing is written.
            if (!decide(state->guard, check, state->base, state->changes, state->labels, outcome)) {
                state->stop(outcome);
                return;
            }
            outcome.sent = body(state->route, check.fresh, state->changes);
            // The window may have gone while the question was open.
            QObject* still = state->guard ? static_cast<QObject*>(state->guard.data())
                                          : (state->receiver == qApp ? state->receiver : nullptr);
            // A save that began with a window ends here without calling done, and only the flag is
            // reset. A save that began without one has qApp as receiver and goes on.
            if (!still) {
                *saving_ = false;
                return;
            }
            state->receiver = still;
            auto result = std::make_shared<Outcome>(outcome);
            WorkerKeeper::instance().run<Written>(
                still,
                [route = state->route, sent = outcome.sent,
                 version = !state->route.unwrap || state->route.unwrap_keeps_version ? check.read.etag : QByteArray()] {
                    return write(route, sent, version);
                },
                [this, state, result, fresh = check.fresh](Written written) {
                    if (written.stale()) {
                        // A colleague saved between the look and the write: look
                        // and decide again on what is stored now.
                        log_edit().info(QStringLiteral("Schreiben auf älterem Stand abgelehnt (412): neu lesen"));
                        // Starting at 4, the count drops to 3, 2 and 1 after the first three stale
                        // writes and a new round follows each time; the fourth brings it to 0 and
                        // the save ends as Failed.
                        if (--state->rounds_left > 0) {
                            // What the user has already decided on becomes the base. Opened "A",
                            // stored "B", wanted "C" and confirmed: in the next round a stored "B"
                            // equals the base and is not asked about again, while a new "D" is.
                            state->base = fresh;
                            round(state);
                            return;
                        }
                        result->result = Result::Failed;
                        result->reply = reply_saying(written.reply, version_conflict_text());
                        state->stop(*result);
                        return;
                    }
                    finish(*result, written, fresh, state->changes, state->now);
                    state->stop(*result);
                });
        });
}

// While a save runs, a second call returns without calling done. Without changes, done is called
// at once, before this function returns; otherwise it comes later from the worker's answer. done
// must be set, as it is called without a test.
void RecordEdit::save_async(QWidget* parent, const QJsonObject& now, const Route& route, const Labels& labels,
                            std::function<void(const Outcome&)> done)
{
    if (*saving_) // one write per record at a time: a second click sends nothing
        return;
    const QJsonObject changes = this->changes(now);
    if (changes.isEmpty()) {
        Outcome outcome;
        outcome.result = Result::Unchanged;
        outcome.record = record_;
        done(outcome);
        return;
    }
    *saving_ = true;
    auto state = std::make_shared<Round>();
    state->guard = parent;
    // Without a window the answer still comes, to the application.
    state->receiver = parent ? static_cast<QObject*>(parent) : QCoreApplication::instance();
    state->route = route;
    state->labels = labels;
    state->changes = changes;
    state->now = now;
    // The first round compares with the record as it was opened; later rounds replace this by what
    // was last read.
    state->base = record_;
    // Holds saving_ itself and not the edit. The flag is cleared before done is called, so done
    // may start the next save.
    state->stop = [saving = saving_, done](const Outcome& outcome) {
        *saving = false;
        done(outcome);
    };
    round(state);
}

namespace {

// One editor's road between its runs, kept while the save runs on a worker.
struct DialogRoad : std::enable_shared_from_this<DialogRoad> {
    // One edit for the whole road, so the opened record and the unsettled values survive when the
    // dialog is opened again.
    RecordEdit edit;
    QJsonObject shown;
    // True when `shown` is a record as the server holds it. After a failed or cancelled save
    // `shown` also contains the user's input, which must not become the state that changes are
    // measured against.
    bool fresh = true;
    QPointer<QWidget> parent;
    bool had_parent = false;
    std::function<Editor(const QJsonObject&)> open;
    Route route;
    Labels labels;
    std::function<void(const Outcome&)> done;

    void tell(const Outcome& out) const
    {
        if (done)
            done(out);
    }

    void step()
    {
        // A window that was there at the start and is gone ends the road without telling done;
        // without a parent from the start it goes on.
        if (had_parent && !parent)
            return;
        const Editor editor = open(shown);
        // Has to happen before run(): editor.values() then gives what the window shows before the
        // user touches it, and that is the base for finding changes.
        if (fresh)
            edit.open(shown, editor.values());
        fresh = false;
        // Closing the dialog ends the road, as no new step is scheduled.
        if (editor.run() != QDialog::Accepted) {
            Outcome closed;
            closed.result = Result::Cancelled;
            tell(closed);
            return;
        }
        const QJsonObject now = editor.values();
        auto self = shared_from_this();
        // Capturing self keeps the road, and with it the edit that round() points to, alive until
        // the answer has come.
        edit.save_async(parent, now, route, labels, [self, now](const Outcome& out) {
            switch (out.result) {
            // The stored record replaces the user's input and counts as a new opening; done hears
            // nothing of it.
            case Result::Reload:
                self->shown = out.record;
                self->fresh = true;
                break;
            // done is not told here: the user cancelled in the question or has already seen the
            // deletion message from decide. The dialog comes back with the input.
            case Result::Cancelled:
            case Result::Deleted:
                self->shown = merged(self->shown, now);
                break;
            case Result::Failed:
            case Result::Unknown:
                // Told before the dialog opens again, so the user learns why it returns. The input
                // is laid over `shown` while `fresh` stays false, so the opened state remains the
                // base.
                self->tell(out);
                self->shown = merged(self->shown, now);
                break;
            case Result::Saved:
            case Result::Unchanged:
                self->tell(out);
                // The one branch that leaves without scheduling another step; the road is released
                // with this callback.
                return;
            }
            // Opened again from the event loop, not from inside the answer.
            QTimer::singleShot(0, self->parent ? static_cast<QObject*>(self->parent.data()) : qApp,
                               [self] { self->step(); });
        });
    }
};

} // namespace

void edit_in_dialog(QWidget* parent, const QJsonObject& record, const std::function<Editor(const QJsonObject&)>& open,
                    const Route& route, const Labels& labels, const std::function<void(const Outcome&)>& done)
{
    // Has to be owned by a shared_ptr, since step() calls shared_from_this(). After this function
    // returns, the pending callback or timer holds the road.
    auto road = std::make_shared<DialogRoad>();
    road->shown = record;
    road->parent = parent;
    road->had_parent = parent != nullptr;
    road->open = open;
    road->route = route;
    road->labels = labels;
    road->done = done;
    road->step();
}

} // namespace quendal::edit
