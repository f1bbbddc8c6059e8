/*
 * Builds the dialog for sending a patient a link and runs its server calls. The constructor lays
 * out the widgets for one of three cases, then starts the contact check and the first listing;
 * send() and revoke() come from clicks. Each call runs on the worker, and its reply comes back to
 * a lambda that updates the widgets. contact_ok_, sending_ and hold_ together decide whether a
 * send may start, listing_ drops the replies of outdated listings, and pending_ counts the calls
 * still open, which is what busy() reports.
 */
#include "archive/share/document_share_dialog.h"

#include "core/edit/record_edit.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/wheel_guard.h"
#include "core/ui/labels.h"
#include "core/ui/send_hold.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

namespace quendal {

namespace {

// A kind other than "download" is handled as an upload, here and in link_request().
bool is_download(const QString& kind)
{
    return kind == QLatin1String("download");
}

} // namespace

// text_ is created for a download and for a general upload but stays null for the vaccination
// pass, so code that uses the field has to test it first.
DocumentShareDialog::DocumentShareDialog(QWidget* parent, const QString& kind, qint64 patnum, const QString& file,
                                         const QString& title, const QString& patient_label, const QString& purpose)
    : unsaved::InputDialog(parent), kind_(kind), patnum_(patnum), file_(file), purpose_(purpose)
{
    setObjectName(QStringLiteral("DocumentShareDialog"));
    const bool download = is_download(kind_);
    // The purpose matters to the layout only for uploads: kind "download" with purpose "impfpass"
    // still gets the download texts and the label field.
    const bool impfpass = !download && purpose_ == QLatin1String("impfpass");
    const QString heading = download ? quendal::tr("Dokument an Patient senden")
                            : impfpass ? quendal::tr("Impfpass anfordern")
                                       : quendal::tr("Unterlagen anfordern");
    setWindowTitle(heading);
    setMinimumWidth(560);

    auto* layout = new QVBoxLayout(this);
    auto* head = wrapped_label(heading, this);
    head->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: bold;"));
    layout->addWidget(head);
    const QString intro =
        download ? quendal::tr("Der Patient bekommt einen Link zum Herunterladen. Er bestätigt mit seinem Geburtsdatum und "
                               "einem Code, der an seine Handynummer (sonst E-Mail) aus der Akte geht.")
        : impfpass
            ? quendal::tr("Der Patient bekommt einen Link, um Fotos der Impfseiten seines Impfpasses hochzuladen. Er "
                          "bestätigt mit seinem Geburtsdatum. Die Bilder landen im Eingang und werden für diesen "
                          "Patienten ausgewertet; die Impfungen erscheinen im Reiter „Impfpass“.")
            : quendal::tr("Der Patient bekommt einen Link zum Hochladen (PDF, JPG, PNG). Er bestätigt mit seinem "
                          "Geburtsdatum. Die Dateien landen im Eingang mit dem Patienten als Vorschlag, die Rezeption "
                          "bekommt eine Aufgabe.");
    auto* intro_label = wrapped_label(intro, this);
    intro_label->setStyleSheet(QStringLiteral("color: #6b7280;"));
    layout->addWidget(intro_label);

    auto* form = new QFormLayout;
    if (!patient_label.isEmpty())
        form->addRow(quendal::tr("Patient:"), wrapped_label(patient_label, this));
    // Placeholder until apply_contact() writes the outcome of the contact check here.
    target_ = wrapped_label(quendal::tr("Prüfe Kontakt …"), this);
    form->addRow(quendal::tr("Link geht an:"), target_);
    if (download) {
        text_ = new QLineEdit(this);
        // Set before the text, so a title longer than 200 characters is cut to fit the field.
        text_->setMaxLength(200);
        text_->setText(title);
        text_->setPlaceholderText(quendal::tr("z. B. Laborbefund vom 01.10."));
        form->addRow(quendal::tr("Bezeichnung:"), text_);
    } else if (!impfpass) {
        text_ = new QLineEdit(this);
        text_->setMaxLength(300);
        text_->setPlaceholderText(quendal::tr("z. B. Befund der Kardiologie, Impfpass"));
        form->addRow(quendal::tr("Welche Unterlagen?"), text_);
    }
    days_ = new QSpinBox(this);
    // The spin box keeps its value within 1 to 30, so link_request() needs no range check of its
    // own.
    days_->setRange(1, 30);
    days_->setValue(7);
    days_->setSuffix(quendal::tr(" Tage gültig"));
    form->addRow(quendal::tr("Gültigkeit:"), days_);
    layout->addLayout(form);

    auto* hint = wrapped_label(download ? quendal::tr("Die Bezeichnung steht in der SMS. Bitte keine Diagnosen hineinschreiben.")
                                      : quendal::tr("Der Text steht in der SMS. Bitte keine Diagnosen hineinschreiben."),
                             this);
    hint->setStyleSheet(QStringLiteral("color: #b45309;"));
    layout->addWidget(hint);

    layout->addWidget(wrapped_label(quendal::tr("Bisherige Links für diesen Patienten:"), this));
    table_ = new QTableWidget(0, 5, this);
    table_->setHorizontalHeaderLabels(
        {quendal::tr("Art"), quendal::tr("Bezeichnung"), quendal::tr("Gesendet"), quendal::tr("Stand"), QString()});
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionMode(QAbstractItemView::NoSelection);
    table_->verticalHeader()->setVisible(false);
    // This call sets the mode of all columns, so the stretch for column 1 has to come after it.
    table_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    table_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    table_->setMinimumHeight(140);
    layout->addWidget(table_, 1);

    auto* buttons = new QDialogButtonBox(this);
    send_ = buttons->addButton(quendal::tr("Link senden"), QDialogButtonBox::AcceptRole);
    // Off at first, because contact_ok_ is false until the contact check has answered.
    send_->setEnabled(false);
    // The patient and the address are the record's; the text is what makes it another message.
    QList<QWidget*> inputs;
    if (text_)
        inputs << text_;
    // The condition reads two members that change later, so hold_->update() has to follow each
    // change of contact_ok_ or sending_.
    hold_ = new SendHold(send_, inputs, [this] { return contact_ok_ && !sending_; });
    buttons->addButton(QDialogButtonBox::Close);
    // "Link senden" keeps the dialog open; Close ends it.
    connect(send_, &QPushButton::clicked, this, &DocumentShareDialog::send);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    guard_wheel(this);
    watch_typed({text_});

    // Counted before the call starts: pending_ is 1 here and 2 after reload() below, so busy() is
    // true from the moment the dialog exists.
    ++pending_;
    // The worker's lambda captures this copy instead of the dialog, whose members belong to the
    // GUI thread.
    const qint64 patnum_copy = patnum_;
    WorkerKeeper::instance().run<servcon::ApiReply>(
        this, [patnum_copy] { return share::contact(patnum_copy); },
        [this](servcon::ApiReply reply) {
            apply_contact(reply);
            // Finished before the signal, so a listener of contact_checked() already finds this
            // call gone from busy().
            finish_call();
            Q_EMIT contact_checked();
        });
    reload();
}

// Reads the widgets, so it has to run on the GUI thread. The text goes out as the label of a
// download or as the message of an upload; for the vaccination pass neither is set.
QJsonObject DocumentShareDialog::link_request() const
{
    share::LinkRequest r;
    r.kind = kind_;
    r.patnum = patnum_;
    r.file = file_;
    r.purpose = purpose_;
    r.days = days_->value();
    if (text_) {
        if (is_download(kind_))
            r.label = text_->text();
        else
            r.message = text_->text();
    }
    return share::link_body(r);
}

// The line of text is shown in both cases, in red when there is no usable contact. hold_->update()
// comes last because its condition reads the new contact_ok_.
void DocumentShareDialog::apply_contact(const servcon::ApiReply& reply)
{
    const share::ContactLine line = share::contact_line(reply);
    contact_ok_ = line.ok;
    target_->setText(line.text);
    target_->setStyleSheet(line.ok ? QString() : QStringLiteral("color: #dc2626;"));
    hold_->update();
}

// Each call takes a new job number, and only the reply to the latest one fills the table. With two
// reloads in quick succession, the first reply is dropped and listed() is emitted once.
void DocumentShareDialog::reload()
{
    ++pending_;
    const quint64 job = listing_.next();
    const qint64 patnum_copy = patnum_;
    WorkerKeeper::instance().run<servcon::ApiReply>(
        this, [patnum_copy] { return share::shares(patnum_copy); },
        [this, job](servcon::ApiReply reply) {
            if (listing_.is_current(job)) {
                apply_listing(reply);
                Q_EMIT listed();
            }
            // Also runs for a dropped reply; otherwise pending_ would never get back to 0.
            finish_call();
        });
}

void DocumentShareDialog::apply_listing(const servcon::ApiReply& reply)
{
    // Cleared before the error check, so a failed listing leaves an empty table and not rows that
    // may be out of date.
    table_->setRowCount(0);
    if (reply.is_error())
        return;
    // A missing "shares" or one that is not an array gives an empty list, and so an empty table.
    const QJsonArray list = reply.object().value(QStringLiteral("shares")).toArray();
    table_->setRowCount(int(list.size()));
    for (int r = 0; r < list.size(); ++r) {
        const share::ShareRow row = share::share_row(list.at(r).toObject());
        const QStringList cells{row.kind, row.title, row.sent, row.state};
        for (int c = 0; c < cells.size(); ++c)
            table_->setItem(r, c, new QTableWidgetItem(cells.at(c)));
        // The four texts fill columns 0 to 3; column 4, the one without a heading, holds the
        // button and stays empty for links that can't be revoked.
        if (row.revocable) {
            auto* b = new QPushButton(quendal::tr("Zurückziehen"), table_);
            // Copied for the click handler, because row ends with this pass of the loop.
            const QJsonValue id = row.id;
            connect(b, &QPushButton::clicked, this, [this, id] { revoke(id); });
            table_->setCellWidget(r, 4, b);
        }
    }
}

// Repeats the conditions of the button because the method is public and can be called without a
// click. sending_ keeps a second send from starting while the first one is open.
void DocumentShareDialog::send()
{
    if (!contact_ok_ || sending_ || hold_->held())
        return;
    sending_ = true;
    hold_->update();
    unsaved::hold_input(this, true); // what is sent is what is shown
    ++pending_;
    // Built here, while the widgets may be read; the worker gets only the finished body.
    const QJsonObject body = link_request();
    WorkerKeeper::instance().run<servcon::ApiReply>(
        this, [body] { return share::create(body); },
        [this](servcon::ApiReply reply) {
            sending_ = false;
            hold_->update();
            unsaved::hold_input(this, false);
            // Success needs a JSON object as well as no error; a reply without error but of
            // another type counts as failed.
            const bool ok = !reply.is_error() && reply.value.isObject();
            // Tested before ok, so an open outcome is not reported as a plain failure that invites
            // another try.
            if (reply.unknown()) {
                // The link may have reached the patient: no second one blindly.
                // The list shows whether it was made.
                hold_->hold();
                msg::warning(this, edit::maybe_sent_text(quendal::tr("Bisherige Links für diesen Patienten")), windowTitle());
                reload();
            } else if (!ok) {
                // A reply that failed only for its type has no error text and gets the general
                // message below.
                const QString e = reply.is_error() ? reply.error() : QString();
                msg::warning(this, e.isEmpty() ? quendal::tr("Keine Antwort vom Server.") : e, windowTitle());
            } else {
                const QJsonObject a = reply.object();
                msg::info(this,
                          quendal::tr("Link gesendet ({0} an {1}).")
                              .replace(QStringLiteral("{0}"), share::channel_text(a.value(QStringLiteral("channel")).toString()))
                              .replace(QStringLiteral("{1}"), a.value(QStringLiteral("to")).toString()),
                          windowTitle());
                mark_typed(); // sent: no longer input to lose
                reload();
            }
            // Comes after reload(), which has already counted its own call: pending_ goes from 1
            // to 2 and back to 1, so busy() doesn't drop to false in between.
            finish_call();
            Q_EMIT sent(ok);
        });
}

// Reloads after an error too, so the table shows what the server now holds and not what the click
// was meant to do.
void DocumentShareDialog::revoke(const QJsonValue& id)
{
    ++pending_;
    WorkerKeeper::instance().run<servcon::ApiReply>(
        this, [id] { return share::revoke(id); },
        [this](servcon::ApiReply reply) {
            if (reply.is_error())
                msg::warning(this, reply.error().isEmpty() ? quendal::tr("Keine Antwort vom Server.") : reply.error(),
                             windowTitle());
            reload();
            finish_call();
        });
}

// Counterpart of each ++pending_; every reply handler has to call it exactly once. The count
// doesn't go below 0.
void DocumentShareDialog::finish_call()
{
    if (pending_ > 0)
        --pending_;
}

} // namespace quendal
