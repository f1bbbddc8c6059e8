/*
 * Carries out what the user starts on mails and folders: ask, do the blocking server work on a
 * worker, then report through the view. An operation passes begin(), which admits one at a time,
 * and gives run() a job and a done callback; run() calls end() once the callback is through. Jobs
 * work on copied values, choose between Exchange and IMAP, with internal messages handled apart,
 * and bring the answer into one result type for the callback. mark_email and send go straight to
 * WorkerKeeper and leave the busy state alone.
 */
#include "communication/mailops/mail_operations.h"

#include "communication/mail/exchange_mailbox.h"
#include "communication/mail/mailbox.h"
#include "communication/mailops/imap_operations.h"
#include "communication/mailops/internal_operations.h"
#include "communication/mailops/mail_send.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/process/logging.h"
#include "core/worker_keeper.h"

#include <QInputDialog>
#include <QWidget>

namespace quendal::mail {

namespace {

const Logger& mail_operations_log()
{
    static const Logger l("mailops");
    return l;
}

// A function-local static, so all MailOperations objects share the hook. While it is empty,
// ask_text opens the real dialog; item_hook works the same way for ask_item.
MailOperations::TextHook& text_hook()
{
    static MailOperations::TextHook h;
    return h;
}

MailOperations::ItemHook& item_hook()
{
    static MailOperations::ItemHook h;
    return h;
}

// Reads a string field and accepts a number too, so an id stored as 4711 and one stored as "4711"
// both give "4711". A missing key, null or another type gives an empty string.
QString text(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isDouble())
        return QString::number(v.toInteger());
    return v.toString();
}

// Puts values into a translated text: "'{0}' nach '{1}'" with "A" and "B" gives "'A' nach 'B'". A
// text with {0} alone needs no b.
QString fill(QString t, const QString& a, const QString& b = {})
{
    t.replace(QLatin1String("{0}"), a);
    return t.replace(QLatin1String("{1}"), b);
}

// Any other server_type, or none, takes the IMAP path.
bool is_exchange(const QJsonObject& account)
{
    return account.value(QStringLiteral("server_type")).toString() == QLatin1String("exchange");
}

// A node without a delimiter gets ".", the same default that is_protected_folder and folder_leaf
// have.
QString delimiter_of(const QJsonObject& node)
{
    const QString d = node.value(QStringLiteral("delimiter")).toString();
    return d.isEmpty() ? QStringLiteral(".") : d;
}

// Nothing means cancelled, an empty string means confirmed without text; callers can tell the two
// apart. The answer of a set hook is passed on as it is.
std::optional<QString> ask_text(QWidget* parent, const QString& title, const QString& label, const QString& preset)
{
    if (text_hook())
        return text_hook()(parent, title, label, preset);
    bool ok = false;
    const QString t = QInputDialog::getText(parent, title, label, QLineEdit::Normal, preset, &ok);
    if (!ok)
        return std::nullopt;
    return t;
}

// The dialog opens on the first entry and allows no free typing (0, false), so its answer is one
// of the items.
std::optional<QString> ask_item(QWidget* parent, const QString& title, const QString& label, const QStringList& items)
{
    if (item_hook())
        return item_hook()(parent, title, label, items);
    bool ok = false;
    const QString t = QInputDialog::getItem(parent, title, label, items, 0, false, &ok);
    if (!ok)
        return std::nullopt;
    return t;
}

// The outcome of a folder operation on either kind of server.
struct FolderOutcome {
    bool ok = false;
    // Create, rename, move and delete of folders set this on Exchange when the connector returns
    // false, with error left empty, so their callbacks show a fixed text. With ok and refused both
    // false they show error.
    bool refused = false;
    QString error;
    // Messages marked; only the callback of mark_folder reads it.
    int count = 0;
};

// Leaves out the set of uids, which the read marks and folder operations using this have no need
// of.
FolderOutcome from(const ImapOpResult& r)
{
    return {r.ok, r.refused, r.error, r.count};
}

// Runs `op` on a connected Exchange connector (10 s connect).
template <class Op>
FolderOutcome on_exchange(const QJsonObject& account, Op op)
{
    QString error;
    auto connector = get_exchange_connector(account, 10, &error);
    // No connector means the connection failed: refused stays false, so the callers treat error as
    // the reason to show.
    if (!connector)
        return {false, false, error, 0};
    // An exception from the connector becomes a failed outcome with its own text here. Left to
    // run(), it would end as a default FolderOutcome whose error is empty, and the user would see
    // no reason.
    try {
        return op(*connector);
    } catch (const std::exception& e) {
        return {false, false, QString::fromUtf8(e.what()), 0};
    }
}

// What became of several messages deleted or moved in one operation. In a bulk delete each id ends
// in one place: 5 ids with 3 deleted, 1 refused and 1 unanswered give 3 in done, failed 1 and
// unknown 1.
struct Removal {
    QSet<QString> done;
    int failed = 0;
    int unknown = 0; // removals without answer: they may have happened
    QString error;   // the last failure's text
};

// unknown is set only together with an error text; the callback of delete_email relies on that
// when it shows *error.
struct Deletion {
    std::optional<QString> error; // nothing: deleted
    bool unknown = false;         // no answer: it may have been deleted
};

} // namespace

// Applies to all objects, present and later. Passing empty hooks brings the dialogs back.
void MailOperations::set_input_hooks(TextHook text, ItemHook item)
{
    text_hook() = std::move(text);
    item_hook() = std::move(item);
}

// The view is kept as a bare pointer and used in the callbacks without a null check, so it must be
// valid for as long as operations can report back.
MailOperations::MailOperations(MailOpsView* view, QObject* parent) : QObject(parent), view_(view) {}

// A caller that gets true must go on to run(), because busy_ is cleared in end() alone; a return
// in between would leave the later operations refused. Input checks and the first questions
// therefore come before this call.
bool MailOperations::begin()
{
    if (busy_) {
        view_->ops_set_status(quendal::tr("Bitte warten, ein Vorgang läuft noch..."));
        return false;
    }
    busy_ = true;
    return true;
}

// Asks what the view shows now, not what it showed when the operation began. The user may have
// changed the folder meanwhile, and a reload would then hit an unrelated list. Two accounts count
// as the same when their "email" is equal.
bool MailOperations::shows(const QJsonObject& account, const QString& folder) const
{
    return text(view_->ops_account(), "email") == text(account, "email") && view_->ops_folder() == folder;
}

void MailOperations::end()
{
    // Cleared before the signal goes out, so a slot on finished() can start the next operation at
    // once.
    busy_ = false;
    Q_EMIT finished();
}

// Runs job on a worker, hands its result to done and then ends the operation. R must be
// default-constructible, since a job that throws is logged and comes back as R{}. busy_ is still
// set while done runs, so a done callback can't start a follow-up operation directly: begin()
// would refuse it. move_folder shows the way round that, a queued call.
template <class R, class Job, class Done>
void MailOperations::run(Job job, Done done)
{
    WorkerKeeper::instance().run<R>(
        this,
        [job = std::move(job)]() mutable -> R {
            try {
                return job();
            } catch (const std::exception& e) {
                mail_operations_log().error(QStringLiteral("Mail-Vorgang: %1").arg(QString::fromUtf8(e.what())));
                return R{};
            }
        },
        [this, done = std::move(done)](R r) mutable {
            done(std::move(r));
            end();
        });
}

// ---- read state of one message (failures only logged)

void MailOperations::mark_email(const QJsonObject& entry, bool read)
{
    // There is no begin() here: a mark may be set while another operation runs, and no finished()
    // follows. Internal messages are records of "localmail" and not mails on the account's server,
    // so they are left out.
    const QString id = text(entry, "id");
    if (id.isEmpty() || entry.value(QStringLiteral("internal")).toBool())
        return;
    // Account and folder are read here and copied into the job, so the worker does not touch the
    // view and a later change of folder does not redirect the mark.
    const QJsonObject account = view_->ops_account();
    const QString folder = view_->ops_folder();
    // The view is told at once, before the server has answered. A failed read mark is not taken
    // back, while an unread mark is followed by a reload, whether it succeeded or not.
    view_->ops_set_read(id, read);
    WorkerKeeper::instance().run<FolderOutcome>(
        this,
        [account, folder, id, read] {
            if (is_exchange(account))
                return on_exchange(account, [&](exchange::ExchangeConnector& c) {
                    const bool ok = read ? c.mark_as_read(id) : c.mark_as_unread(id);
                    return FolderOutcome{ok, !ok, {}, 0};
                });
            return from(imap_set_seen(account, folder, id, read));
        },
        [this, read](const FolderOutcome& r) {
            if (!r.ok)
                mail_operations_log().warning(QStringLiteral("Lesestatus nicht geändert: %1").arg(r.error));
            // An unread mark shows the server's state again.
            if (!read)
                view_->ops_reload(true);
        });
}

// ---- deleting

void MailOperations::delete_email()
{
    // The mailbox the message was read from, not the one the list shows by
    // the time the question is answered.
    const ShownMail shown = view_->ops_shown();
    // Refers into shown, which lives until the method returns. The job outlives that, and its
    // capture list makes a copy of the object.
    const QJsonObject& entry = shown.entry;
    QWidget* w = view_->ops_widget();
    if (entry.isEmpty()) {
        msg::info(w, quendal::tr("Bitte wählen Sie zuerst eine E-Mail aus."), quendal::tr("Hinweis"));
        return;
    }
    // Asked before begin(), so declining leaves no operation to end.
    if (!msg::ask(w, quendal::tr("Löschen"), quendal::tr("Möchten Sie diese E-Mail wirklich löschen?")))
        return;
    if (!begin())
        return;
    const QJsonObject account = shown.account;
    const QString folder = shown.folder;
    const bool internal = entry.value(QStringLiteral("internal")).toBool();
    const QString id = text(entry, "id");
    run<Deletion>(
        [entry, account, folder, internal, id]() -> Deletion {
            if (internal) {
                // For an internal message the record is kept and sent back with delreceiver set.
                // That needs the whole record, which the entry carries under "original"; a missing
                // one gives an empty object and so the "no ID" error.
                Deletion d;
                d.error = delete_internal_email(entry.value(QStringLiteral("original")).toObject(), &d.unknown);
                return d;
            }
            if (is_exchange(account)) {
                const FolderOutcome r = on_exchange(account, [&](exchange::ExchangeConnector& c) {
                    return FolderOutcome{c.delete_email(id, folder), false, {}, 0};
                });
                if (r.ok)
                    return Deletion{};
                // A plain false from delete_email comes without text and gets the general one. A
                // failed connection or an exception brings its own reason, which is kept.
                return Deletion{r.error.isEmpty() ? quendal::tr("E-Mail konnte nicht gelöscht werden") : r.error};
            }
            const ImapOpResult r = imap_delete(account, folder, {id});
            // Both are required: ok speaks for the operation as a whole, done for this one UID.
            if (r.ok && r.done.contains(id))
                return Deletion{};
            return Deletion{r.error.isEmpty() ? quendal::tr("E-Mail konnte nicht gelöscht werden") : r.error};
        },
        [this, account, folder, id, internal](const Deletion& deletion) {
            QWidget* w = view_->ops_widget();
            const std::optional<QString>& error = deletion.error;
            // Tested before error, because an unanswered request has an error text as well and
            // would otherwise be reported as a definite failure.
            if (deletion.unknown) {
                // It may be gone: said so, and the list read again shows whether.
                msg::warning(w, *error, quendal::tr("Warnung"));
                if (shows(account, folder))
                    view_->ops_reload(true);
                return;
            }
            if (error) {
                msg::error(w, fill(quendal::tr("Fehler beim Löschen:\n{0}"), *error), quendal::tr("Fehler"));
                return;
            }
            // Account and folder are those of the deleted message, passed along because the view
            // may show another mailbox by now.
            view_->ops_remove_rows(account, folder, {id});
            if (!internal)
                view_->ops_invalidate_cache(text(account, "email"), folder);
            msg::info(w, quendal::tr("E-Mail wurde gelöscht."), quendal::tr("Erfolg"));
            if (shows(account, folder))
                view_->ops_reload(true);
        });
}

// Deletes the selection as one operation and reports totals. Unlike delete_email, it sends a
// DELETE for internal messages, which removes the record and does not just mark it for the
// recipient.
void MailOperations::delete_selected_emails()
{
    const QList<QJsonObject> selected = view_->ops_selected_entries();
    QWidget* w = view_->ops_widget();
    if (selected.isEmpty()) {
        msg::warning(w, quendal::tr("Bitte wählen Sie mindestens eine E-Mail aus."), quendal::tr("Warnung"));
        return;
    }
    if (!msg::ask(w, quendal::tr("E-Mails löschen"),
                  fill(quendal::tr("Möchten Sie {0} E-Mail(s) wirklich löschen?"), QString::number(selected.size()))))
        return;
    if (!begin())
        return;
    const QJsonObject account = view_->ops_account();
    QString folder = view_->ops_folder();
    // Without a folder name the inbox is meant; the server calls below need a name.
    if (folder.isEmpty())
        folder = QStringLiteral("INBOX");
    // A selection can hold both kinds, and they go different ways: internal ones one by one to
    // "localmail", the others through the account's mail server. The conditional below yields a
    // reference to one of the two lists, and << appends the id to it.
    QStringList internal_ids, mail_ids;
    for (const QJsonObject& e : selected)
        (e.value(QStringLiteral("internal")).toBool() ? internal_ids : mail_ids) << text(e, "id");
    run<Removal>(
        [account, folder, internal_ids, mail_ids] {
            Removal out;
            // Each id is its own request, so a failed one does not stop the rest. unknown is
            // looked at only when the call returned false; such an id counts as unanswered and not
            // as failed.
            for (const QString& id : internal_ids) {
                bool unknown = false;
                if (delete_internal_message(id, &unknown))
                    out.done.insert(id);
                else if (unknown)
                    ++out.unknown;
                else
                    ++out.failed;
            }
            // With internal messages alone no mail connection is opened.
            if (mail_ids.isEmpty())
                return out;
            if (is_exchange(account)) {
                QString error;
                auto c = get_exchange_connector(account, 10, &error);
                // Without a connector c is null and each id counts as failed, so the totals still
                // cover the whole selection. The reason is logged once after the loop, not per id.
                for (const QString& id : mail_ids) {
                    if (c && c->delete_email(id, folder))
                        out.done.insert(id);
                    else
                        ++out.failed;
                }
                if (!c)
                    mail_operations_log().warning(QStringLiteral("Löschen: %1").arg(error));
                return out;
            }
            // One connection for the selection; each UID on its own.
            const ImapOpResult r = imap_delete(account, folder, mail_ids);
            // done decides for each UID, even when r.ok is false, since part of the selection may
            // be gone already. With 4 UIDs of which 3 are in done, this adds 3 to the result and 1
            // to failed.
            for (const QString& id : mail_ids) {
                if (r.done.contains(id))
                    out.done.insert(id);
                else
                    ++out.failed;
            }
            if (!r.ok)
                mail_operations_log().warning(QStringLiteral("Löschen: %1").arg(r.error));
            return out;
        },
        [this, account, folder](const Removal& r) {
            QWidget* w = view_->ops_widget();
            // Takes away the rows of confirmed deletions only; failed and unanswered ones stay in
            // the list.
            view_->ops_remove_rows(account, folder, r.done);
            if (!r.done.isEmpty() && !is_internal(account))
                view_->ops_invalidate_cache(text(account, "email"), folder);
            const QString n = QString::number(r.done.size());
            // Comes before the other outcomes: with one answer missing, neither full success nor
            // failure can be claimed. For 3 deleted, 1 unanswered and 2 failed the warning names
            // all three numbers; with no failures its last sentence is left out.
            if (r.unknown > 0) {
                // Some may be gone: said so, and the list read again shows which.
                msg::warning(w,
                             fill(quendal::tr("{0} E-Mail(s) gelöscht.\nBei {1} E-Mail(s) hat der Server nicht "
                                              "geantwortet: Ob sie gelöscht wurden, zeigt die neu geladene Liste."),
                                  n, QString::number(r.unknown))
                                 + (r.failed > 0 ? QLatin1Char('\n')
                                            + fill(quendal::tr("{0} E-Mail(s) konnten nicht gelöscht werden."),
                                                   QString::number(r.failed))
                                                 : QString()),
                             quendal::tr("Warnung"));
                if (shows(account, folder))
                    view_->ops_reload(true);
                return;
            }
            // A job that threw arrives here too, as an empty Removal with failed 0. Testing done
            // first keeps that from being reported as a success with 0 messages.
            if (r.done.isEmpty())
                msg::error(w, quendal::tr("Keine E-Mails konnten gelöscht werden."), quendal::tr("Fehler"));
            else if (r.failed == 0)
                msg::info(w, fill(quendal::tr("{0} E-Mail(s) gelöscht."), n), quendal::tr("Erfolg"));
            else
                msg::warning(w,
                             fill(quendal::tr("{0} E-Mail(s) gelöscht.\n{1} E-Mail(s) konnten nicht gelöscht werden."),
                                  n, QString::number(r.failed)),
                             quendal::tr("Teilweise erfolgreich"));
        });
}

// ---- moving by drag and drop

void MailOperations::move_emails_to_folder(const QStringList& ids, const QJsonObject& node)
{
    // A drop on a node without a folder name is ignored without a message.
    const QString target = node.value(QStringLiteral("folder")).toString();
    if (target.isEmpty())
        return;
    QList<QJsonObject> entries;
    // Ids for which the view has no entry are passed over and do not count as failures later.
    for (const QString& id : ids) {
        const QJsonObject e = view_->ops_entry(id);
        if (!e.isEmpty())
            entries << e;
    }
    if (entries.isEmpty())
        return;
    const QJsonObject account = view_->ops_account();
    const QJsonObject target_account = node.value(QStringLiteral("account")).toObject();
    QString folder = view_->ops_folder();
    if (folder.isEmpty())
        folder = QStringLiteral("INBOX");
    // A folder of another account is no target: a same-named folder of the
    // shown account would get the messages instead.
    const bool foreign = text(target_account, "email") != text(account, "email");
    // Messages that can't be moved are not tried but counted, and the count joins the failures in
    // the report. Of 5 dragged messages with 1 internal, movable gets 4 and refused is 1; on a
    // foreign node all 5 are refused.
    QStringList movable;
    int refused = 0;
    for (const QJsonObject& e : entries) {
        if (foreign || e.value(QStringLiteral("internal")).toBool() || is_internal(account))
            ++refused;
        else
            movable << text(e, "id");
    }
    // Used both by the early way out and by the callback, so it captures by value: the callback
    // runs after this method has returned. With 3 moved and 1 failed both status texts are set,
    // the failure last.
    const auto report = [this, account, folder, target](const QSet<QString>& moved, int failed) {
        view_->ops_remove_rows(account, folder, moved);
        if (!moved.isEmpty()) {
            view_->ops_set_status(fill(quendal::tr("✓ {0} E-Mail(s) verschoben"), QString::number(moved.size())));
            view_->ops_invalidate_cache(text(account, "email"), folder);
            // The target gained the messages, so its cached list is out of date just like the
            // source's.
            view_->ops_invalidate_cache(text(account, "email"), target);
        }
        if (failed > 0)
            view_->ops_set_status(
                fill(quendal::tr("⚠ {0} E-Mail(s) konnten nicht verschoben werden"), QString::number(failed)));
    };
    // There is nothing to send, so the operation is not begun and end() won't run. finished() is
    // emitted by hand, so that listeners still learn that the drop is dealt with.
    if (movable.isEmpty()) {
        report({}, refused);
        Q_EMIT finished();
        return;
    }
    if (!begin())
        return;
    run<Removal>(
        [account, folder, target, movable] {
            Removal out;
            out.failed = -1; // set below; -1 marks a job that threw
            if (is_exchange(account)) {
                int failed = 0;
                // Moved one at a time, each with its own result: a failure is logged with its
                // reason and the loop goes on.
                for (const QString& id : movable) {
                    QString error;
                    if (move_exchange_email(account, id, target, folder, &error))
                        out.done.insert(id);
                    else {
                        ++failed;
                        mail_operations_log().warning(QStringLiteral("Verschieben: %1").arg(error));
                    }
                }
                out.failed = failed;
                return out;
            }
            const ImapOpResult r = imap_move(account, folder, movable, target);
            out.done = r.done;
            // Whatever is not in done counts as failed: 4 sent and 3 in done gives 1.
            out.failed = int(movable.size() - r.done.size());
            if (!r.ok)
                mail_operations_log().warning(QStringLiteral("Verschieben: %1").arg(r.error));
            return out;
        },
        [this, report, refused](const Removal& r) {
            if (r.failed < 0) {
                view_->ops_set_status(quendal::tr("✗ Fehler beim Verschieben"));
                return;
            }
            // Adds the messages that were not tried: 1 failed on the server and 1 refused
            // beforehand are reported as 2.
            report(r.done, r.failed + refused);
        });
}

// ---- folder operations

void MailOperations::mark_folder(const QJsonObject& node, bool read)
{
    // Folder and account come from the node, which need not be the folder the list shows; that is
    // why the callback asks shows() before it reloads.
    const QString folder = node.value(QStringLiteral("folder")).toString();
    const QJsonObject account = node.value(QStringLiteral("account")).toObject();
    QWidget* w = view_->ops_widget();
    const QString title = read ? quendal::tr("Als gelesen markieren") : quendal::tr("Als ungelesen markieren");
    const QString question = read ? quendal::tr("Möchten Sie alle E-Mails im Ordner '{0}' als gelesen markieren?")
                                  : quendal::tr("Möchten Sie alle E-Mails im Ordner '{0}' als ungelesen markieren?");
    if (folder.isEmpty() || !msg::ask(w, title, fill(question, folder), QMessageBox::Yes))
        return;
    if (!begin())
        return;
    view_->ops_set_status(fill(read ? quendal::tr("Markiere E-Mails in '{0}' als gelesen...")
                                    : quendal::tr("Markiere E-Mails in '{0}' als ungelesen..."),
                               folder));
    run<FolderOutcome>(
        [account, folder, read] {
            if (is_exchange(account))
                return on_exchange(account, [&](exchange::ExchangeConnector& c) {
                    // The connector returns how many messages it marked, negative for a failure.
                    // So -1 becomes ok false with count 0, while 0 is a success that found nothing
                    // to mark.
                    const int n = read ? c.mark_folder_read(folder) : c.mark_folder_unread(folder);
                    return FolderOutcome{n >= 0, false, {}, std::max(n, 0)};
                });
            return from(imap_mark_folder(account, folder, read));
        },
        [this, account, folder, read](const FolderOutcome& r) {
            QWidget* w = view_->ops_widget();
            // Takes away the progress text set before run(), whichever way the job ended.
            view_->ops_set_status({});
            if (!r.ok) {
                msg::error(w,
                           fill(read ? quendal::tr("Fehler beim Markieren als gelesen:\n{0}")
                                     : quendal::tr("Fehler beim Markieren als ungelesen:\n{0}"),
                                r.error),
                           quendal::tr("Fehler"));
                return;
            }
            // Nothing changed on the server, so neither the list nor the account is refreshed.
            if (r.count == 0) {
                msg::info(w, read ? quendal::tr("Keine ungelesenen E-Mails gefunden.")
                                  : quendal::tr("Keine gelesenen E-Mails gefunden."),
                          quendal::tr("Info"));
                return;
            }
            msg::info(w,
                      fill(read ? quendal::tr("{0} E-Mail(s) wurden als gelesen markiert.")
                                : quendal::tr("{0} E-Mail(s) wurden als ungelesen markiert."),
                           QString::number(r.count)),
                      quendal::tr("Erfolg"));
            if (shows(account, folder))
                view_->ops_reload(true);
            // The list is reloaded only when it shows this folder; the account is rebuilt in
            // either case.
            view_->ops_rebuild_account(account);
        });
}

// Creates a folder below the clicked node: the node's own "folder" becomes the parent. The account
// isn't reloaded until the server has confirmed, through the rebuild in the callback.
void MailOperations::create_new_folder(const QJsonObject& node)
{
    const QJsonObject account = node.value(QStringLiteral("account")).toObject();
    const bool account_folder = node.value(QStringLiteral("type")).toString() == QLatin1String("folder");
    if (!account_folder)
        return; // internal messages have no folders
    const QString parent = node.value(QStringLiteral("folder")).toString();
    QWidget* w = view_->ops_widget();
    const std::optional<QString> typed = ask_text(w, quendal::tr("Neuer Ordner"), quendal::tr("Name des neuen Ordners:"), {});
    // Cancelling and an empty entry both end quietly; an entry of blanks alone gets the warning
    // below.
    if (!typed || typed->isEmpty())
        return;
    if (typed->trimmed().isEmpty()) {
        msg::warning(w, quendal::tr("Bitte geben Sie einen Namen ein."), quendal::tr("Warnung"));
        return;
    }
    if (!begin())
        return;
    // The trimmed name goes to the server and into the messages: "  Projekte " becomes "Projekte".
    const QString name = typed->trimmed();
    const QString delimiter = delimiter_of(node);
    run<FolderOutcome>(
        [account, parent, name, delimiter] {
            if (is_exchange(account))
                return on_exchange(account, [&](exchange::ExchangeConnector& c) {
                    // The connector takes the name first and then the parent, imap_create_folder
                    // the parent first. Both are QStrings, so mind the order when changing either
                    // call.
                    const bool ok = c.create_folder(name, parent);
                    return FolderOutcome{ok, !ok, {}, 0};
                });
            return from(imap_create_folder(account, parent, name, delimiter));
        },
        [this, account, name](const FolderOutcome& r) {
            QWidget* w = view_->ops_widget();
            if (r.ok) {
                msg::info(w, fill(quendal::tr("Ordner '{0}' wurde erstellt."), name), quendal::tr("Erfolg"));
                view_->ops_rebuild_account(account);
            } else if (r.refused) {
                // A refusal gets a fixed text because the Exchange path has no reason to give. The
                // branch below is for connection faults and exceptions, where error tells what
                // happened.
                msg::error(w, fill(quendal::tr("Ordner '{0}' konnte nicht erstellt werden."), name), quendal::tr("Fehler"));
            } else {
                msg::error(w, fill(quendal::tr("Fehler beim Erstellen des Ordners:\n{0}"), r.error), quendal::tr("Fehler"));
            }
        });
}

void MailOperations::rename_folder(const QJsonObject& node)
{
    const QJsonObject account = node.value(QStringLiteral("account")).toObject();
    const QString folder = node.value(QStringLiteral("folder")).toString();
    const QString delimiter = delimiter_of(node);
    QWidget* w = view_->ops_widget();
    // The node's own delimiter matters here, because the last part of the name decides too: "A/B"
    // with "/" ends in "B", while "." would not split it.
    if (is_protected_folder(folder, delimiter)) {
        msg::warning(w, quendal::tr("System-Ordner können nicht umbenannt werden."), quendal::tr("Warnung"));
        return;
    }
    // Only the last part is offered for editing: for "INBOX.Projekte.Alt" with "." that is "Alt".
    // The server calls get the full old name together with the new last part.
    const QString leaf = folder_leaf(folder, delimiter);
    const std::optional<QString> typed = ask_text(w, quendal::tr("Ordner umbenennen"), quendal::tr("Neuer Name:"), leaf);
    // An unchanged name ends here as well, without a request.
    if (!typed || typed->isEmpty() || *typed == leaf)
        return;
    if (typed->trimmed().isEmpty()) {
        msg::warning(w, quendal::tr("Bitte geben Sie einen Namen ein."), quendal::tr("Warnung"));
        return;
    }
    if (!begin())
        return;
    const QString name = typed->trimmed();
    run<FolderOutcome>(
        [account, folder, name, delimiter] {
            if (is_exchange(account))
                return on_exchange(account, [&](exchange::ExchangeConnector& c) {
                    const bool ok = c.rename_folder(folder, name);
                    return FolderOutcome{ok, !ok, {}, 0};
                });
            return from(imap_rename_folder(account, folder, name, delimiter));
        },
        [this, account, name](const FolderOutcome& r) {
            QWidget* w = view_->ops_widget();
            if (r.ok) {
                msg::info(w, fill(quendal::tr("Ordner wurde in '{0}' umbenannt."), name), quendal::tr("Erfolg"));
                view_->ops_rebuild_account(account);
            } else if (r.refused) {
                msg::error(w, quendal::tr("Ordner konnte nicht umbenannt werden."), quendal::tr("Fehler"));
            } else {
                msg::error(w, fill(quendal::tr("Fehler beim Umbenennen des Ordners:\n{0}"), r.error), quendal::tr("Fehler"));
            }
        });
}

// Consists of two operations in a row. The first loads the possible targets, and its callback asks
// for the target and a confirmation; the second does the move. busy_ stays set while those
// questions are open, so other operations are turned away meanwhile. finished() comes after each
// of the two, so it is no sign that the folder has been moved.
void MailOperations::move_folder(const QJsonObject& node)
{
    const QJsonObject account = node.value(QStringLiteral("account")).toObject();
    const QString folder = node.value(QStringLiteral("folder")).toString();
    const QString delimiter = delimiter_of(node);
    QWidget* w = view_->ops_widget();
    if (is_protected_folder(folder, delimiter)) {
        msg::warning(w, quendal::tr("System-Ordner können nicht verschoben werden."), quendal::tr("Warnung"));
        return;
    }
    if (!begin())
        return;
    // Result type of the first run(). It has to be default-constructible, and an empty error means
    // the names were loaded.
    struct Targets {
        QStringList names;
        QString error;
    };
    // First the candidates, on a worker; then the choice; then the move.
    run<Targets>(
        [account, folder, delimiter] {
            Targets t;
            if (is_exchange(account)) {
                const FolderOutcome r = on_exchange(account, [&](exchange::ExchangeConnector& c) {
                    for (const QJsonValue& v : c.get_folders()) {
                        const QString n = v.toObject().value(QStringLiteral("name")).toString();
                        // Leaves out the folder itself and protected names, as imap_move_targets
                        // does on the IMAP side.
                        if (n != folder && !is_protected_folder(n, QStringLiteral(".")))
                            t.names << n;
                    }
                    return FolderOutcome{true, false, {}, 0};
                });
                // Empty when the names were read; after a failed connection or an exception it
                // holds the reason.
                t.error = r.error;
                return t;
            }
            t.names = imap_move_targets(account, folder, delimiter, &t.error);
            return t;
        },
        [this, account, folder, delimiter](const Targets& t) {
            QWidget* w = view_->ops_widget();
            // Tested before the names, since a failed load can leave them empty too and would then
            // be told as "no target folders".
            if (!t.error.isEmpty()) {
                msg::error(w, fill(quendal::tr("Fehler beim Laden der Ordner:\n{0}"), t.error), quendal::tr("Fehler"));
                return;
            }
            if (t.names.isEmpty()) {
                msg::info(w, quendal::tr("Keine verfügbaren Zielordner gefunden."), quendal::tr("Info"));
                return;
            }
            const std::optional<QString> target =
                ask_item(w, quendal::tr("Ordner verschieben"), quendal::tr("Zielordner wählen:"), t.names);
            // A plain return is enough to cancel: run() calls end() after this callback and frees
            // the busy state.
            if (!target || target->isEmpty())
                return;
            if (!msg::ask(w, quendal::tr("Ordner verschieben"),
                          fill(quendal::tr("Möchten Sie '{0}' nach '{1}' verschieben?"), folder, *target),
                          QMessageBox::Yes))
                return;
            // The chain goes on as its own operation; this one ends after.
            QMetaObject::invokeMethod(
                this,
                [this, account, folder, delimiter, target = *target] {
                    // By the time the event loop makes this queued call, the callback has returned
                    // and end() has cleared busy_. Called directly, begin() would still find the
                    // first operation running and refuse the move. If another operation got in
                    // between, the move is dropped with the "please wait" status and has to be
                    // started again.
                    if (!begin())
                        return;
                    run<FolderOutcome>(
                        [account, folder, delimiter, target] {
                            if (is_exchange(account))
                                return on_exchange(account, [&](exchange::ExchangeConnector& c) {
                                    const bool ok = c.move_folder(folder, target);
                                    return FolderOutcome{ok, !ok, {}, 0};
                                });
                            return from(imap_move_folder(account, folder, target, delimiter));
                        },
                        [this, account, target](const FolderOutcome& r) {
                            QWidget* w = view_->ops_widget();
                            if (r.ok) {
                                msg::info(w, fill(quendal::tr("Ordner wurde nach '{0}' verschoben."), target),
                                          quendal::tr("Erfolg"));
                                // The folder has a new place in the tree, so the account is
                                // rebuilt; a refused or failed move leaves the view as it is.
                                view_->ops_rebuild_account(account);
                            } else if (r.refused) {
                                msg::error(w, quendal::tr("Ordner konnte nicht verschoben werden."), quendal::tr("Fehler"));
                            } else {
                                msg::error(w, fill(quendal::tr("Fehler beim Verschieben des Ordners:\n{0}"), r.error),
                                           quendal::tr("Fehler"));
                            }
                        });
                },
                Qt::QueuedConnection);
        });
}

// Deletes the folder of the clicked node, with its messages. Protected folders are turned away
// before the question is asked, and begin() comes only after the user has agreed, so both early
// ways out leave the busy state untouched.
void MailOperations::delete_folder(const QJsonObject& node)
{
    const QJsonObject account = node.value(QStringLiteral("account")).toObject();
    const QString folder = node.value(QStringLiteral("folder")).toString();
    const QString delimiter = delimiter_of(node);
    QWidget* w = view_->ops_widget();
    if (is_protected_folder(folder, delimiter)) {
        msg::warning(w, quendal::tr("System-Ordner können nicht gelöscht werden."), quendal::tr("Warnung"));
        return;
    }
    if (!msg::ask(w, quendal::tr("Ordner löschen"),
                  fill(quendal::tr("Möchten Sie den Ordner '{0}' wirklich löschen?\n\nWARNUNG: Alle E-Mails in diesem "
                                   "Ordner werden gelöscht!\nDieser Vorgang kann nicht rückgängig gemacht werden."),
                       folder)))
        return;
    if (!begin())
        return;
    run<FolderOutcome>(
        [account, folder, delimiter] {
            if (is_exchange(account))
                return on_exchange(account, [&](exchange::ExchangeConnector& c) {
                    // A false return becomes a refusal without text; on_exchange turns a failed
                    // connection or an exception into an outcome with a reason.
                    const bool ok = c.delete_folder(folder);
                    return FolderOutcome{ok, !ok, {}, 0};
                });
            return from(imap_delete_folder(account, folder, delimiter));
        },
        [this, account, folder](const FolderOutcome& r) {
            QWidget* w = view_->ops_widget();
            if (r.ok) {
                // The cached list must not outlive the folder it belongs to, so it goes before the
                // message and the rebuild.
                view_->ops_invalidate_cache(text(account, "email"), folder);
                msg::info(w, fill(quendal::tr("Ordner '{0}' wurde gelöscht."), folder), quendal::tr("Erfolg"));
                view_->ops_rebuild_account(account);
            } else if (r.refused) {
                msg::error(w, quendal::tr("Ordner konnte nicht gelöscht werden."), quendal::tr("Fehler"));
            } else {
                msg::error(w, fill(quendal::tr("Fehler beim Löschen des Ordners:\n{0}"), r.error), quendal::tr("Fehler"));
            }
        });
}

// ---- sending

void MailOperations::send(const QJsonObject& data, const QString& mode)
{
    // Compose, reply and forward go out the same way; the mode only comes
    // back with a failure.
    view_->ops_set_status(quendal::tr("Sende E-Mail..."));
    // The same message again (after a send without answer) keeps its key.
    QJsonObject input = data;
    // Only the comparison leaves this field out: the same content with another selected_account
    // keeps its key. The message itself is sent from data, which still has the field.
    input.remove(QStringLiteral("selected_account"));
    // The idempotency key lets the server recognise a repeat. Sending a text, getting no answer
    // and sending it again uses the same key; changing the text in between makes a new one. After
    // a confirmed send the key is empty, so the same text sent once more counts as a new message.
    if (send_key_.isEmpty() || send_input_ != input) {
        send_key_ = servcon::new_idempotency_key();
        send_input_ = input;
    }
    // Sending never waits for another operation and never blocks one.
    WorkerKeeper::instance().run<SendResult>(
        this,
        [data, key = send_key_] {
            // Caught here because run() and its handler are not used. The exception becomes a
            // failure with a text, so the callback can show it and hand the data back through
            // send_failed.
            try {
                return send_email_by_account(data, key);
            } catch (const std::exception& e) {
                return SendResult::failure(QString::fromUtf8(e.what()));
            }
        },
        [this, data, mode](const SendResult& r) {
            QWidget* w = view_->ops_widget();
            if (r.ok) {
                // Only a confirmed send gives up the key; after a failure or a missing answer it
                // is kept for the next try.
                send_key_.clear();
                view_->ops_set_status(quendal::tr("E-Mail gesendet"));
                msg::info(w, quendal::tr("E-Mail wurde erfolgreich gesendet."), quendal::tr("Erfolg"));
            } else if (r.unknown) {
                // It may have gone out: told, and the compose window comes
                // back with its text (the same text goes with the same key).
                view_->ops_set_status(quendal::tr("Fehler beim Senden"));
                msg::warning(w, r.error, quendal::tr("Warnung"));
                Q_EMIT send_failed(data, mode);
            } else {
                view_->ops_set_status(quendal::tr("Fehler beim Senden"));
                msg::error(w, fill(quendal::tr("Fehler beim Senden:\n{0}"), r.error), quendal::tr("Fehler"));
                Q_EMIT send_failed(data, mode);
            }
            // Emitted directly and not through end(), which would clear busy_ although it may
            // belong to another operation still running. A listener therefore can't take
            // finished() as proof that nothing is busy.
            Q_EMIT finished();
        });
}

} // namespace quendal::mail
