#include "communication/send/email_send.h"

#include "communication/send/send_rules.h"
#include "communication/send/send_window.h"
#include "core/ui/screen_fit.h"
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

EmailSend::EmailSend(const QString& toemail, const QString& filename, QWidget* parent) : QWidget(parent)
{
    prepare_window(this, quendal::tr("{app} - E-Mail senden"));
    setFixedSize(fit_to_screen(QSize(800, 850), parent));

    QString recipient = toemail;
    if (!filename.isEmpty()) {
        document_ = servcon::get_jsondata(QStringLiteral("fileinfo"), encode_segment(filename)).toObject();
        if (!document_.isEmpty()) {
            attachment_ = text_of(document_.value(QStringLiteral("file")));
            if (attachment_.isEmpty())
                attachment_ = filename;
        }
        const QString patnum = text_of(document_.value(QStringLiteral("patnum")));
        if (!patnum.isEmpty()) {
            const QJsonObject patient = shared::read_patient(patnum).record;
            const QString mail = text_of(patient.value(QStringLiteral("mail")));
            if (!mail.isEmpty())
                recipient = mail;
        }
    }
    practice_ = servcon::get_jsondata(QStringLiteral("settings/praxis/1"), QString()).toObject();
    const QString user_id = text_of(config::user().value(QStringLiteral("id")));
    if (!user_id.isEmpty()) {
        const QJsonArray accounts =
            servcon::get_jsondata(QStringLiteral("settings/usermail/user"), encode_segment(user_id)).toArray();
        if (!accounts.isEmpty() && accounts.first().isObject())
            account_ = accounts.first().toObject();
    }

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(heading(quendal::tr("E-Mail senden"), this));
    auto* form = new QFormLayout();
    sender_ = new QComboBox(this);
    const QJsonValue practice_mail = practice_.value(QStringLiteral("email"));
    if (practice_mail.isString())
        sender_->addItem(practice_mail.toString());
    if (account_) {
        const QJsonValue own = account_->value(QStringLiteral("email"));
        if (own.isString())
            sender_->addItem(own.toString());
    }
    form->addRow(quendal::tr("Absender"), sender_);
    to_ = new QLineEdit(recipient, this);
    to_->setPlaceholderText(quendal::tr("E-Mail-Adresse..."));
    form->addRow(quendal::tr("Empfänger"), to_);
    cc_ = new QLineEdit(this);
    cc_->setPlaceholderText(quendal::tr("Optional..."));
    form->addRow(quendal::tr("CC"), cc_);
    bcc_ = new QLineEdit(this);
    bcc_->setPlaceholderText(quendal::tr("Optional..."));
    form->addRow(quendal::tr("BCC"), bcc_);
    if (!document_.isEmpty()) {
        auto* row = new QHBoxLayout();
        auto* name = new QLabel(document_label(document_), this);
        name->setTextFormat(Qt::PlainText);
        row->addWidget(name, 1);
        pdf_ = new QPushButton(quendal::tr("PDF anzeigen"), this);
        row->addWidget(pdf_);
        form->addRow(quendal::tr("Anhang"), row);
        connect(pdf_, &QPushButton::clicked, this, &EmailSend::show_pdf);
    }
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

    typed_.watch({to_, cc_, bcc_, subject_, message_});
    hold_ = new SendHold(send_, {to_, cc_, bcc_, subject_, message_}, [this] { return !sending_; });
    unsaved::ask_before_close(this, [this] { return has_unsaved_input(); });
    guard_wheel(this);
    show();
}

void EmailSend::show_pdf()
{
    if (!attachment_.isEmpty())
        viewer::open_document(document_label(document_), attachment_);
}

void EmailSend::send()
{
    if (sending_ || hold_->held())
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
    if (account_) {
        const bool own = sender_->currentText() == text_of(account_->value(QStringLiteral("email")));
        sender = relay_sender(own ? *account_ : practice_);
    }
    post(relay_body(mail, sender));
}

void EmailSend::post(const QJsonObject& body)
{
    // The body holds the SMTP password: it is never logged. One post at a
    // time, off the GUI thread: a second click sends nothing.
    sending_ = true;
    hold_->update();
    unsaved::hold_input(this, true); // what is sent is what is shown
    QPointer<EmailSend> self(this);
    WorkerKeeper::instance().run<servcon::ApiReply>(
        this, [body] { return servcon::post_data(QStringLiteral("email/email"), body); },
        [self, body](servcon::ApiReply answer) {
            if (!self)
                return;
            self->sending_ = false;
            self->hold_->update();
            unsaved::hold_input(self, false);
            if (answer.ok && relay_sent(answer.raw)) {
                Q_EMIT self->sendFinished();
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
            if (!msg::ask(self, quendal::tr("Fehler"), quendal::tr("E-Mail wurde nicht gesendet.\n Noch einmal veruschen?"),
                          QMessageBox::No)) {
                Q_EMIT self->sendFinished();
                self->typed_.mark();
                self->close();
                return;
            }
            self->post(body);
        });
}

} // namespace quendal::send
