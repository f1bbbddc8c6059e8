/*
 * Deletes a server record and, when the DELETE got no answer, reads the list to see whether the
 * record is still there. delete_async marks the window as busy, runs delete_now on a worker and
 * reports back on the GUI thread. delete_now ends as Deleted, Refused or Unknown, and
 * delete_failure_text turns the last two into words for the user.
 */
#include "core/edit/delete_once.h"
#include "core/edit/create_once.h"

#include "core/i18n/i18n.h"
#include "core/process/logging.h"
#include "core/worker_keeper.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSet>
#include <QWidget>

namespace quendal::edit {

namespace {

const Logger& log_delete_once()
{
    static const Logger logger("edit");
    return logger;
}

QSet<const QWidget*>& running()
{
    static QSet<const QWidget*> set; // GUI thread only
    return set;
}

bool same_id(const QJsonValue& a, const QJsonValue& b)
{
    // 7 and "7" are the same record.
    return a.toVariant().toString() == b.toVariant().toString() && !a.isNull() && !a.isUndefined();
}

} // namespace

QString unknown_delete_text()
{
    return quendal::tr("Der Server hat nicht geantwortet. Ob der Eintrag gelöscht wurde, ist unklar. Bitte sehen Sie "
                       "in der Liste nach, bevor Sie ihn noch einmal löschen.");
}

QString not_deleted_text()
{
    return quendal::tr("Der Server hat nicht geantwortet, und der Eintrag ist dort noch vorhanden: Er wurde nicht "
                       "gelöscht.");
}

QString delete_failure_text(const Deleted& deleted, const QString& refused)
{
    // In these cases reply.error() already tells the outcome, so it goes out without the "Fehler
    // beim Löschen" prefix.
    if (deleted.result == Deleted::Result::Unknown || deleted.reply.unanswered)
        return deleted.reply.error();
    if (deleted.reply.http_status == 0)
        return quendal::tr("Fehler beim Löschen: {0}").replace(QStringLiteral("{0}"), deleted.reply.error());
    return refused;
}

Deleted delete_now(const Deletion& deletion)
{
    Deleted d;
    d.reply = deletion.remove();
    if (d.reply.ok) {
        d.result = Deleted::Result::Deleted;
        return d;
    }
    if (!d.reply.unknown()) {
        d.result = Deleted::Result::Refused;
        return d;
    }
    // Without find, or with a list that could not be read, control falls through to Unknown.
    if (deletion.find) {
        const servcon::ApiReply list = deletion.find();
        if (list.ok) {
            const QJsonArray items = deletion.items ? deletion.items(list.value) : listed_items(list.value);
            for (const QJsonValue& item : items) {
                if (same_id(item.toObject().value(QStringLiteral("id")), deletion.id)) {
                    log_delete_once().warning(QStringLiteral("Löschen ohne Antwort: auf dem Server noch vorhanden"));
                    d.result = Deleted::Result::Refused;
                    d.reply = reply_saying(d.reply, not_deleted_text());
                    return d;
                }
            }
            log_delete_once().info(QStringLiteral("Löschen ohne Antwort: auf dem Server gelöscht vorgefunden"));
            d.result = Deleted::Result::Deleted;
            d.settled = true;
            // The lost answer is replaced by a success with an empty object, so a caller checking
            // reply.ok agrees with the result.
            d.reply = found_reply(QJsonObject());
            return d;
        }
    }
    log_delete_once().warning(QStringLiteral("Löschen ohne Antwort: Ergebnis unklar"));
    d.result = Deleted::Result::Unknown;
    d.reply = reply_saying(d.reply, unknown_delete_text());
    return d;
}

bool deleting(const QWidget* parent)
{
    return running().contains(parent);
}

bool delete_async(QWidget* parent, const Deletion& deletion, std::function<void(const Deleted&)> done, QWidget* button)
{
    if (running().contains(parent))
        return false;
    running().insert(parent);
    // Connected once per window. The set holds bare addresses, and an entry left behind would
    // block a later window that gets the same address.
    if (parent && !parent->property("quendal_delete_once").toBool()) {
        parent->setProperty("quendal_delete_once", true);
        QObject::connect(parent, &QObject::destroyed, [parent] { running().remove(parent); });
    }
    // The button can be destroyed while the worker runs; the QPointer then reads as null.
    QPointer<QWidget> pressed(button);
    if (pressed)
        pressed->setEnabled(false);
    QObject* receiver = parent ? static_cast<QObject*>(parent) : QCoreApplication::instance();
    WorkerKeeper::instance().run<Deleted>(
        receiver, [deletion] { return delete_now(deletion); },
        [parent, pressed, done = std::move(done)](Deleted deleted) {
            // Mark and button are reset before done is called, so done may start another delete of
            // the same window.
            running().remove(parent);
            if (pressed)
                pressed->setEnabled(true);
            if (done)
                done(deleted);
        });
    return true;
}

} // namespace quendal::edit
