/*
 * Builds the mail window, fills it from the server and hands the finished mail to the
 * "email/email" service. The constructor lays out the fields and starts load(), whose worker reads
 * everything into one Start that take() puts into the widgets on success. send() turns the fields
 * into a relay body, and post() sends it and decides from the answer whether the window closes,
 * stays open or posts again. Two flags govern the send button: ready_ is true only after a
 * complete load, sending_ only while a post runs. The hold_ predicate reads both, so
 * hold_->update() has to follow each change to them.
 */
#include "communication/send/email_send.h"

#include "communication/send/send_rules.h"
#include "communication/send/send_window.h"
#include "core/ui/screen_fit.h"
#include "core/session/connection_monitor.h"
#include "core/ui/load_slot.h"
#include "core/ui/send_hold.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/net/shared_reads.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"
#include "core/session/config.h"
#include "core/viewer_open.h"
#include "core/wheel_guard.h"
#include "core/worker_keeper.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace quendal::send {

// Carries the result of one load from the worker to take(). With `error` set the other members may
// be only partly filled, so take() uses none of them.
struct EmailSend::Start {
    QJsonObject document; // empty when there is none or the server does not know it
    QString patient_mail; // the document's patient's address
    QJsonObject practice;
    std::optional<QJsonObject> account;
    QString error; // the failed read's text; empty when everything was read
};

// Works through document, patient, practice and user account in that order and stops at the first
// read that fails. It gets its inputs as copies and touches no widget, because it runs on a
// worker.
EmailSend::Start EmailSend::read_start(const QString& filename, const QString& user_id)
{
    Start s;
    // A 404 is the server's "none", an answer; anything else unread would
    // leave an attachment or a sender silently missing.
    const auto failed = [&s](const servcon::ApiReply& r) {
        if (r.ok || r.http_status == 404)
            return false;
        s.error = r.error();
        return true;
    };
    if (!filename.isEmpty()) {
        const servcon::ApiReply doc =
            servcon::get_json(QStringLiteral("fileinfo"), encode_segment(filename), servcon::Expect::Object);
        if (failed(doc))
            return s;
        // After a 404 the document stays empty, so the patient number is empty too and the patient
        // read is skipped; the mail then starts without attachment.
        if (doc.ok)
            s.document = doc.object();
        const QString patnum = text_of(s.document.value(QStringLiteral("patnum")));
        if (!patnum.isEmpty()) {
            const shared::PatientRead patient = shared::read_patient(patnum);
            if (patient.failed()) {
                s.error = patient.error;
                return s;
            }
            s.patient_mail = text_of(patient.record.value(QStringLiteral("mail")));
        }
    }
    const servcon::ApiReply practice =
        servcon::get_json(QStringLiteral("settings/praxis/1"), QString(), servcon::Expect::Object);
    if (failed(practice))
        return s;
    if (practice.ok)
        s.practice = practice.object();
    if (!user_id.isEmpty()) {
        const servcon::ApiReply accounts =
            servcon::get_json(QStringLiteral("settings/usermail/user"), encode_segment(user_id), servcon::Expect::Array);
        if (failed(accounts))
            return s;
        // Only the first account of the list can become a sender. An empty list leaves `account`
        // unset, which is not an error.
        const QJsonArray list = accounts.value.toArray();
        if (!list.isEmpty() && list.first().isObject())
            s.account = list.first().toObject();
    }
    return s;
}

EmailSend::EmailSend(const QString& toemail, const QString& filename, QWidget* parent)
    : QWidget(parent), filename_(filename), toemail_(toemail)
{
    prepare_window(this, quendal::tr("{app} - E-Mail senden"));
    setFixedSize(fit_to_screen(QSize(800, 850), parent));

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(heading(quendal::tr("E-Mail senden"), this));
    form_ = new QFormLayout();
    auto* form = form_;
    sender_ = new QComboBox(this);
    sender_->setEnabled(false);
    form->addRow(quendal::tr("Absender"), sender_);
    slot_ = new LoadSlot(this);
    form->addRow(QString(), slot_);
    to_ = new QLineEdit(toemail, this);
    to_->setPlaceholderText(quendal::tr("E-Mail-Adresse..."));
    form->addRow(quendal::tr("Empfänger"), to_);
    cc_ = new QLineEdit(this);
    cc_->setPlaceholderText(quendal::tr("Optional..."));
    form->addRow(quendal::tr("CC"), cc_);
    bcc_ = new QLineEdit(this);
    bcc_->setPlaceholderText(quendal::tr("Optional..."));
    form->addRow(quendal::tr("BCC"), bcc_);
    subject_ = new QLineEdit(this);
    subject_->setPlaceholderText(quendal::tr("Betreff eingeben..."));
    form->addRow(quendal::tr("Betreff"), subject_);
    message_ = new QPlainTextEdit(this);
    message_->setPlaceholderText(quendal::tr("Ihre Nachricht..."));
    message_->setMinimumHeight(300);
    form->addRow(quendal::tr("Nachricht"), message_);
    layout->addLayout(form, 1);
    send_ = new QPushButton(quendal::tr("Absenden"), this);
    layout->addWidget(send_, 0, Qt::AlignRight);
    connect(send_, &QPushButton::clicked, this, &EmailSend::send);
    connect(slot_, &LoadSlot::retry, this, &EmailSend::load);
    // What failed to load is read again once the server is back.
    connect(connection::get_signal_emitter(), &connection::ConnectionSignals::connection_changed, this,
            [this](bool connected, bool) {
                if (connected && slot_->state() == LoadSlot::State::Failed)
                    load();
            });

    typed_.watch({to_, cc_, bcc_, subject_, message_});
    // The button depends on this predicate, but send() tests the same conditions again before it
    // acts.
    hold_ = new SendHold(send_, {to_, cc_, bcc_, subject_, message_}, [this] { return ready_ && !sending_; });
    unsaved::ask_before_close(this, [this] { return has_unsaved_input(); });
    guard_wheel(this);
    load();
    show();
}

// Runs at opening, on the slot's retry and on a reconnect after a failed load. Clearing ready_
// first blocks sending until take() has put up a complete result.
void EmailSend::load()
{
    ready_ = false;
    hold_->update();
    slot_->loading();
    const QString user_id = text_of(config::user().value(QStringLiteral("id")));
    read_newest<Start>(this, load_token_, [filename = filename_, user_id] { return read_start(filename, user_id); },
                       [this](Start start) { take(start); });
}

void EmailSend::take(const Start& start)
{
    // ready_ stays false here, so nothing can be sent until a later load succeeds. loadFinished is
    // emitted for failure as well as success.
    if (!start.error.isEmpty()) {
        slot_->failed(start.error);
        Q_EMIT loadFinished();
        return;
    }
    // A prefill, not typing: what the user typed meanwhile stays.
    const bool untouched = !typed_.changed();
    document_ = start.document;
    // Emptied first so that a repeated load can't keep an earlier attachment. A known document
    // without a "file" value falls back to the name the window was opened with; an unknown one
    // attaches nothing.
    attachment_.clear();
    if (!document_.isEmpty()) {
        attachment_ = text_of(document_.value(QStringLiteral("file")));
        if (attachment_.isEmpty())
            attachment_ = filename_;
    }
    // The patient's address replaces the recipient only while the field still holds the
    // constructor's address; an edited recipient is kept.
    if (!start.patient_mail.isEmpty() && to_->text() == toemail_)
        to_->setText(start.patient_mail);
    practice_ = start.practice;
    account_ = start.account;
    // Cleared because a repeated load would otherwise list each address twice. The practice
    // address goes in first, and a combo box selects the first item added to an empty list, so it
    // is the preselected sender.
    sender_->clear();
    const QJsonValue practice_mail = practice_.value(QStringLiteral("email"));
    if (practice_mail.isString())
        sender_->addItem(practice_mail.toString());
    if (account_) {
        const QJsonValue own = account_->value(QStringLiteral("email"));
        if (own.isString())
            sender_->addItem(own.toString());
    }
    sender_->setEnabled(true);
    // pdf_ doubles as the mark that the attachment row exists, so a second load doesn't insert it
    // again.
    if (!document_.isEmpty() && !pdf_) {
        auto* row = new QHBoxLayout();
        auto* name = new QLabel(document_label(document_), this);
        name->setTextFormat(Qt::PlainText);
        row->addWidget(name, 1);
        pdf_ = new QPushButton(quendal::tr("PDF anzeigen"), this);
        row->addWidget(pdf_);
        int at = -1;
        QFormLayout::ItemRole role;
        // The row is looked up rather than hard-coded. With sender, slot, recipient, CC and BCC in
        // rows 0 to 4, `at` is 4 and the attachment goes in at 5, pushing the subject to 6.
        form_->getWidgetPosition(bcc_, &at, &role);
        form_->insertRow(at + 1, quendal::tr("Anhang"), row);
        connect(pdf_, &QPushButton::clicked, this, &EmailSend::show_pdf);
    }
    // `untouched` was taken before the prefill, since setting the recipient changes a watched
    // field. Marking now makes the prefilled state the new starting point; if the user had already
    // typed, the mark is left alone so that input still counts as unsaved.
    if (untouched)
        typed_.mark();
    ready_ = true;
    slot_->done();
    hold_->update();
    Q_EMIT loadFinished();
}

void EmailSend::show_pdf()
{
    if (!attachment_.isEmpty())
        viewer::open_document(document_label(document_), attachment_);
}

void EmailSend::send()
{
    // held() stays in this test because post() sets a hold after an answer that leaves delivery
    // open.
    if (!ready_ || sending_ || hold_->held())
        return;
    RelayMail mail;
    mail.to = to_->text();
    mail.cc = cc_->text();
    mail.bcc = bcc_->text();
    mail.subject = subject_->text();
    mail.msg = message_->toPlainText();
    if (!attachment_.isEmpty())
        mail.attachment = attachment_;
    std::optional<QJsonObject> sender;
    // The sender is told apart by its address text; if both addresses are equal, the personal
    // account wins. Without a personal account `sender` stays unset and relay_body() gets none.
    if (account_) {
        const bool own = sender_->currentText() == text_of(account_->value(QStringLiteral("email")));
        sender = relay_sender(own ? *account_ : practice_);
    }
    post(relay_body(mail, sender));
}

// Takes the finished body rather than the fields, so a repeat sends exactly the same mail. Each
// call ends in one of four ways: sent, possibly sent, given up, or posted again.
void EmailSend::post(const QJsonObject& body)
{
    // The body holds the SMTP password: it is never logged. One post at a
    // time, off the GUI thread: a second click sends nothing.
    sending_ = true;
    hold_->update();
    unsaved::hold_input(this, true); // what is sent is what is shown
    // The window can be destroyed while the post runs; the callback then finds a null pointer and
    // leaves.
    QPointer<EmailSend> self(this);
    WorkerKeeper::instance().run<servcon::ApiReply>(
        this, [body] { return servcon::post_data(QStringLiteral("email/email"), body); },
        [self, body](servcon::ApiReply answer) {
            if (!self)
                return;
            self->sending_ = false;
            self->hold_->update();
            unsaved::hold_input(self, false);
            // A successful reply alone isn't enough: relay_sent() must also accept the reply's
            // content.
            if (answer.ok && relay_sent(answer.raw)) {
                Q_EMIT self->sendFinished();
                // Marked before close(), so the question about unsaved input doesn't arise for a
                // mail already sent.
                self->typed_.mark();
                self->close();
                return;
            }
            // It may have gone out: no resend offered, the input stays.
            if (answer.unknown()) {
                self->hold_->hold();
                msg::warning(self, maybe_delivered_text(), quendal::tr("Fehler"));
                Q_EMIT self->sendFinished();
                return;
            }
            // "No" is passed as the default button, so a repeat needs a deliberate choice.
            // Declining marks the input as settled and closes the window, which drops the draft.
            if (!msg::ask(self, quendal::tr("Fehler"), quendal::tr("E-Mail wurde nicht gesendet.\n Noch einmal veruschen?"),
                          QMessageBox::No)) {
                Q_EMIT self->sendFinished();
                self->typed_.mark();
                self->close();
                return;
            }
            // sendFinished is not emitted on this path; it follows once a repeated post succeeds,
            // stays unclear or is given up.
            self->post(body);
        });
}

} // namespace quendal::send
