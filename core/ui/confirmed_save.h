#pragma once

#include "core/edit/record_edit.h"
#include "core/net/servcon.h"
#include "core/worker_keeper.h"

#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/ui/unsaved_input.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QPointer>

#include <functional>

namespace quendal::dialogs {

// The save of a dialog that closes only once the server confirmed it:
// `write` runs on a worker while `busy` is set; a confirmed write accepts
// the dialog, any other answer goes to `failed` (to say why) and the dialog
// stays open with what was typed. Its fields are held meanwhile: what is
// sent is what is shown, and nothing typed after the start is closed away.
inline void accept_when_saved(QDialog* dialog, std::function<servcon::ApiReply()> write, std::function<void(bool)> busy,
                              std::function<void(const servcon::ApiReply&)> failed)
{
    busy(true);
    unsaved::hold_input(dialog, true);
    QPointer<QDialog> guard(dialog);
    WorkerKeeper::instance().run<servcon::ApiReply>(
        dialog, std::move(write), [guard, busy = std::move(busy), failed = std::move(failed)](servcon::ApiReply reply) {
            if (!guard)
                return;
            unsaved::hold_input(guard, false);
            busy(false);
            if (reply.ok)
                guard->accept();
            else if (reply.unknown()) // may have arrived: no "not saved" in front of it
                msg::warning(guard, reply.error(), quendal::tr("Warnung"));
            else
                failed(reply);
        });
}

// The button rows of a dialog that saves itself: off while its write runs,
// so a second click sends nothing; its fields held meanwhile.
inline void set_buttons_busy(QDialog* dialog, bool on)
{
    for (QDialogButtonBox* box : dialog->findChildren<QDialogButtonBox*>())
        box->setEnabled(!on);
    unsaved::hold_input(dialog, on);
}

// The close of a dialog that saves itself through `save` (which says why
// when it did not save): `busy` is set while it runs, the dialog is
// accepted once `save` reports it saved, and otherwise stays open with what
// was typed. Nothing starts while `busy_now` holds.
inline void accept_once_saved(QDialog* dialog, bool busy_now, std::function<void(bool)> busy,
                              const std::function<void(std::function<void(bool saved)>)>& save)
{
    if (busy_now)
        return;
    busy(true);
    unsaved::hold_input(dialog, true);
    QPointer<QDialog> guard(dialog);
    save([guard, busy = std::move(busy)](bool saved) {
        if (!guard)
            return;
        unsaved::hold_input(guard, false);
        busy(false);
        if (saved)
            guard->done(QDialog::Accepted);
    });
}

// The save of a dialog that edits a stored record, through the save helper:
// `edit` (a member of the dialog, opened on the record and the dialog's
// values) sends what changed in `now`, after a look at the record as stored.
// Saved, or nothing to save, accepts the dialog; "Neu laden" hands the
// server's record to `reload` (to show it and open `edit` on it); a failed
// read or write goes to `failed`; a write whose arrival stayed unclear is
// said so; any other outcome keeps the dialog open with what was typed.
inline void accept_when_edited(QDialog* dialog, edit::RecordEdit& edit, const QJsonObject& now, const edit::Route& route,
                               const edit::Fields& fields, std::function<void(bool)> busy,
                               std::function<void(const QJsonObject&)> reload,
                               std::function<void(const servcon::ApiReply&)> failed)
{
    busy(true);
    unsaved::hold_input(dialog, true);
    edit.describe(fields);
    edit.save_async(dialog, now, route, {},
                    [dialog, busy = std::move(busy), reload = std::move(reload), failed = std::move(failed)](
                        const edit::Outcome& out) {
                        unsaved::hold_input(dialog, false);
                        busy(false);
                        if (out.result == edit::Result::Saved || out.result == edit::Result::Unchanged)
                            dialog->accept();
                        else if (out.result == edit::Result::Reload)
                            reload(out.record);
                        else if (out.result == edit::Result::Failed)
                            failed(out.reply);
                        else if (out.result == edit::Result::Unknown)
                            msg::warning(dialog, out.reply.error(), quendal::tr("Warnung"));
                    });
}

// A route for a record found by `id` in the list `list_path` answers,
// written by PATCH to `write_path`.
inline edit::Route listed_record_route(const QString& list_path, const QJsonValue& id, const QString& write_path)
{
    edit::Route route;
    route.read = [list_path] { return servcon::send_request("GET", list_path).expect(servcon::Expect::Array); };
    route.unwrap = [id](const QJsonValue& list) {
        for (const QJsonValue& v : list.toArray())
            if (v.toObject().value(QStringLiteral("id")).toVariant().toString() == id.toVariant().toString())
                return v.toObject();
        return QJsonObject();
    };
    route.write = [write_path](const QJsonObject& body) {
        return servcon::send_request("PATCH", write_path, QJsonValue(body));
    };
    return route;
}

} // namespace quendal::dialogs
