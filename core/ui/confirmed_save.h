#pragma once

#include "core/edit/create_once.h"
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

// The save of a dialog that creates a record and closes only once it is
// created: the creation runs through the creation helper (one at a time, the
// same key for the same input again, a lost answer settled by a look at the
// list) while `busy` is set; created accepts the dialog, an outcome that
// stayed unclear is said so, any other goes to `failed` (to say why), and
// the dialog stays open with what was typed. Its fields are held meanwhile:
// what is sent is what is shown, and nothing typed after the start is
// closed away.
inline void accept_when_created(QDialog* dialog, const edit::Creation& creation, std::function<void(bool)> busy,
                                std::function<void(const servcon::ApiReply&)> failed)
{
    QPointer<QDialog> guard(dialog);
    const bool started = edit::create_async(
        dialog, creation, [guard, busy, failed = std::move(failed)](const edit::Created& made) {
            if (!guard)
                return;
            unsaved::hold_input(guard, false);
            busy(false);
            if (made.result == edit::CreateResult::Created)
                guard->accept();
            else if (made.result == edit::CreateResult::Unknown) // may have arrived: no "not saved" in front of it
                msg::warning(guard, made.reply.error(), quendal::tr("Warnung"));
            else
                failed(made.reply);
        });
    if (started) {
        busy(true);
        unsaved::hold_input(dialog, true);
    }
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
