/*
 * Lets the user make a form link for a patient or for general use, then copy it or have the server
 * send it by e-mail or SMS. Patient, link and token id belong together: changing the patient
 * clears the link and raises a job number, so an answer still on its way for the earlier patient
 * is ignored. Token requests and deliveries run on workers and report back to the dialog, each
 * guarded by its own flag. A delivery needs a link, a token id and an address in the patient's
 * record, and its outcome decides whether sending stays blocked. The patient search keeps its
 * visible rows and its records in step by index.
 */
#include "forms/online/publish_form_dialog.h"

#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/worker_keeper.h"
#include "core/ui/dialogs.h"
#include "core/ui/send_hold.h"
#include "core/net/urlcodec.h"
#include "core/shell/mainwindow.h"
#include "forms/online/online_link.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDate>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

namespace quendal::forms {

namespace {

// Accepts numbers as well as strings, since a patient number may arrive as either; a missing key
// gives an empty text.
QString publish_form_dialog_text_of(const QJsonObject& o, const char* key)
{
    return o.value(QLatin1String(key)).toVariant().toString();
}

QString display(const QJsonObject& p)
{
    // The three values are filled in one pass, so a "%2" inside a name stays as it is and is not
    // replaced by the next value.
    return QStringLiteral("👤 %1 %2 (#%3)").arg(publish_form_dialog_text_of(p, "name"), publish_form_dialog_text_of(p, "prename"), publish_form_dialog_text_of(p, "patnum"));
}

// The solid frame marks a chosen patient, the dashed one the absence of a patient.
const char* kSolid = "padding: 6px; border: 1px solid palette(mid); border-radius: 4px;";
const char* kDashed = "padding: 6px; border: 1px dashed palette(mid); border-radius: 4px; font-style: italic;";

} // namespace

PatientSearchDialog::PatientSearchDialog(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(quendal::tr("Patient suchen"));
    setMinimumSize(500, 400);
    auto* layout = new QVBoxLayout(this);
    field_ = new QLineEdit;
    field_->setObjectName(QStringLiteral("patient_search"));
    field_->setPlaceholderText(quendal::tr("Name oder Patientennummer eingeben..."));
    list_ = new QListWidget;
    list_->setObjectName(QStringLiteral("patient_hits"));
    layout->addWidget(field_);
    layout->addWidget(list_, 1);
    auto* buttons = new QHBoxLayout;
    auto* cancel = new QPushButton(quendal::tr("Abbrechen"));
    choose_ = new QPushButton(quendal::tr("Auswählen"));
    choose_->setEnabled(false);
    buttons->addStretch();
    buttons->addWidget(cancel);
    buttons->addWidget(choose_);
    layout->addLayout(buttons);
    connect(field_, &QLineEdit::textChanged, this, &PatientSearchDialog::search);
    // Clearing the list or losing the selection reports row -1, which turns the button off again.
    connect(list_, &QListWidget::currentRowChanged, this, [this](int row) { choose_->setEnabled(row >= 0); });
    // Shared by double click and button. The row is an index into hits_, so it is checked against
    // that array before the record is taken; the choice is stored before accept() ends the dialog.
    auto accept_row = [this] {
        const int row = list_->currentRow();
        if (row < 0 || row >= hits_.size())
            return;
        chosen_ = hits_.at(row).toObject();
        accept();
    };
    connect(list_, &QListWidget::itemDoubleClicked, this, accept_row);
    connect(choose_, &QPushButton::clicked, this, accept_row);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

// Runs on every change of the text and rebuilds list and records from nothing. Rows and hits_ have
// to be filled in the same order, because the choice is looked up by row number.
void PatientSearchDialog::search(const QString& text)
{
    // The reset comes before the early returns, so a text that is too short or an answer without
    // hits leaves no earlier patient to choose.
    list_->clear();
    hits_ = {};
    choose_->setEnabled(false);
    // Blanks count here because the text is not trimmed: "M" asks nothing, "Mü" does.
    if (text.size() < 2)
        return;
    const QJsonValue answer = servcon::get_jsondata(QStringLiteral("pat"), encode_segment(text));
    // Anything but an array, such as an error object, leaves the list empty without a message.
    if (!answer.isArray())
        return;
    for (const QJsonValue& v : answer.toArray()) {
        const QJsonObject hit = v.toObject();
        QString row = QStringLiteral("%1 %2 (#%3)").arg(publish_form_dialog_text_of(hit, "name"), publish_form_dialog_text_of(hit, "prename"),
                                                        publish_form_dialog_text_of(hit, "patnum"));
        // Strict parsing: "1980-03-07" is shown as "07.03.1980", while a missing or differently
        // written birthday is left out of the row.
        const QDate birthday = QDate::fromString(publish_form_dialog_text_of(hit, "birthday"), QStringLiteral("yyyy-MM-dd"));
        if (birthday.isValid())
            row += QStringLiteral(" - ") + birthday.toString(QStringLiteral("dd.MM.yyyy"));
        hits_.append(hit);
        list_->addItem(row);
    }
}

// The order at the end matters: the send holds must exist before clear_link() uses them, and the
// patient must be known before show_patient() draws the label.
PublishFormDialog::PublishFormDialog(QWidget* parent, const QJsonObject& form) : unsaved::InputDialog(parent), form_(form)
{
    setWindowTitle(quendal::tr("Formular online veröffentlichen"));
    setMinimumSize(640, 480);
    auto* outer = new QVBoxLayout(this);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    scroll->setWidget(content);
    outer->addWidget(scroll, 1);

    auto* heading = new QLabel(quendal::tr("Formular online veröffentlichen"));
    heading->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: bold;"));
    layout->addWidget(heading);
    const QString title = form.value(QLatin1String("title")).toString();
    auto* name = new QLabel(QStringLiteral("„%1“").arg(title.isEmpty() ? quendal::tr("Unbenannt") : title));
    // Plain text keeps markup in a form title from being rendered; the patient label does the same
    // for names.
    name->setTextFormat(Qt::PlainText);
    layout->addWidget(name);

    layout->addWidget(new QLabel(quendal::tr("Patient:")));
    patient_label_ = new QLabel;
    patient_label_->setObjectName(QStringLiteral("patient_display"));
    patient_label_->setTextFormat(Qt::PlainText);
    layout->addWidget(patient_label_);
    auto* patient_row = new QHBoxLayout;
    auto* search = new QPushButton(quendal::tr("🔍 Patient suchen"));
    search->setObjectName(QStringLiteral("search_patient"));
    auto* general = new QPushButton(quendal::tr("🌐 Allgemeiner Link"));
    general->setObjectName(QStringLiteral("general_link"));
    patient_row->addWidget(search);
    patient_row->addWidget(general);
    patient_row->addStretch();
    layout->addLayout(patient_row);

    layout->addWidget(new QLabel(quendal::tr("Optionen:")));
    one_shot_ = new QCheckBox(quendal::tr("Einmallink (nach Absenden ungültig)"));
    one_shot_->setObjectName(QStringLiteral("one_shot"));
    one_shot_->setToolTip(quendal::tr("Der Link wird nach dem ersten erfolgreichen Absenden deaktiviert. "
                                      "Neu laden des Formulars vorher verbraucht ihn nicht."));
    layout->addWidget(one_shot_);

    layout->addWidget(new QLabel(quendal::tr("Generierter Link:")));
    link_field_ = new QLineEdit;
    link_field_->setObjectName(QStringLiteral("link_field"));
    // The field is the one place the link is kept: copying, delivery and link() read it back, so
    // the user must not be able to change it.
    link_field_->setReadOnly(true);
    link_field_->setPlaceholderText(quendal::tr("Klicken Sie auf 'Link generieren'..."));
    layout->addWidget(link_field_);
    auto* link_row = new QHBoxLayout;
    auto* generate = generate_ = new QPushButton(quendal::tr("🌐 Link generieren"));
    generate->setObjectName(QStringLiteral("generate_link"));
    copy_ = new QPushButton(quendal::tr("📋 Kopieren"));
    copy_->setObjectName(QStringLiteral("copy_link"));
    link_row->addWidget(generate);
    link_row->addWidget(copy_);
    link_row->addStretch();
    layout->addLayout(link_row);
    auto* send_row = new QHBoxLayout;
    mail_ = new QPushButton(quendal::tr("✉️  Per E-Mail senden"));
    mail_->setObjectName(QStringLiteral("send_mail"));
    mail_->setToolTip(quendal::tr("Sendet den Link an die E-Mail-Adresse aus den Stammdaten des Patienten. "
                                  "Benötigt einen ausgewählten Patienten und einen generierten Link."));
    sms_ = new QPushButton(quendal::tr("📱 Per SMS senden"));
    sms_->setObjectName(QStringLiteral("send_sms"));
    sms_->setToolTip(quendal::tr("Sendet den Link an die Mobilnummer aus den Stammdaten des Patienten. "
                                 "Benötigt einen ausgewählten Patienten und einen generierten Link."));
    send_row->addWidget(mail_);
    send_row->addWidget(sms_);
    send_row->addStretch();
    layout->addLayout(send_row);
    layout->addStretch();
    // The link is the message: a new link (another patient clears it) ends a
    // hold after a delivery without answer. The route does not: the same
    // link by SMS after an e-mail is the same message again.
    mail_hold_ = new SendHold(mail_, {link_field_}, [this] { return may_deliver(true); });
    // Each hold gets its own condition because a patient may have an e-mail address but no mobile
    // number, or the reverse.
    sms_hold_ = new SendHold(sms_, {link_field_}, [this] { return may_deliver(false); });

    auto* close_row = new QHBoxLayout;
    auto* close = new QPushButton(quendal::tr("Schließen"));
    close_row->addStretch();
    close_row->addWidget(close);
    outer->addLayout(close_row);

    connect(search, &QPushButton::clicked, this, [this] {
        PatientSearchDialog dialog(this);
        // Cancelling the search changes nothing. Choosing a patient clears the link, even if it is
        // the same patient again.
        if (dialogs::run_modal(&dialog) == QDialog::Accepted && dialog.chosen())
            set_patient(dialog.chosen());
    });
    connect(general, &QPushButton::clicked, this, [this] { set_patient(std::nullopt, true); });
    connect(generate, &QPushButton::clicked, this, &PublishFormDialog::generate_link);
    connect(copy_, &QPushButton::clicked, this, &PublishFormDialog::copy_link);
    connect(mail_, &QPushButton::clicked, this, [this] { deliver(QStringLiteral("email")); });
    connect(sms_, &QPushButton::clicked, this, [this] { deliver(QStringLiteral("sms")); });
    connect(close, &QPushButton::clicked, this, &QDialog::accept);

    // Starts with the main window's current patient, if a main window is found; otherwise the
    // dialog opens without one.
    if (MainWindowApi* main = find_main_window(parent))
        patient_ = main->get_current_patient();
    show_patient();
    // Brings copy and send buttons into their state for an empty link.
    clear_link();

    // The wanted height is limited to 90 % of the usable screen, but the minimum of 560 wins in
    // the end: content of 900 asks for 980 and gets 900 on a screen of 1000, while a screen of 600
    // still leads to 560.
    int height = content->sizeHint().height() + 80;
    if (QScreen* screen = QGuiApplication::primaryScreen())
        height = std::min(height, int(screen->availableGeometry().height() * 0.9));
    resize(std::max(680, width()), std::max(560, height));
    watch_user_edits();
}

QString PublishFormDialog::link() const
{
    return link_field_->text();
}

// The condition for one send button: no delivery running, a link shown, a patient chosen and an
// address for that route. A general link has no patient and so cannot be sent from here. The token
// id is not looked at; deliver() checks it and explains.
bool PublishFormDialog::may_deliver(bool mail) const
{
    if (delivering_ || link_field_->text().isEmpty() || !patient_)
        return false;
    return !(mail ? online::patient_email(*patient_) : online::patient_mobile(*patient_)).isEmpty();
}

void PublishFormDialog::show_patient()
{
    if (patient_) {
        patient_label_->setText(display(*patient_));
        patient_label_->setStyleSheet(QLatin1String(kSolid));
    } else {
        // general_ only changes this wording: it tells a deliberate general link from a patient
        // not yet chosen.
        patient_label_->setText(general_ ? quendal::tr("Kein Patient (Allgemeiner Link)")
                                         : quendal::tr("Kein Patient ausgewählt"));
        patient_label_->setStyleSheet(QLatin1String(kDashed));
    }
}

void PublishFormDialog::set_patient(const std::optional<QJsonObject>& patient, bool general)
{
    patient_ = patient;
    general_ = general;
    show_patient();
    // The link and its token belong to the patient they were made for.
    clear_link();
}

void PublishFormDialog::clear_link()
{
    // Makes a token request still running outdated: it was started with job 1, this makes it 2,
    // and its answer no longer matches.
    ++link_job_;
    link_field_->clear();
    token_id_.clear();
    has_token_ = false;
    copy_->setEnabled(false);
    // The holds are updated after the field is emptied because their conditions read the field.
    mail_hold_->update();
    sms_hold_->update();
}

// Form id, one-shot choice and job number are taken now and travel with the request, so a later
// click on the checkbox does not change what the answer is said to be. Until a new token arrives,
// the link shown before stays in place, and it also stays after a failure.
void PublishFormDialog::generate_link()
{
    // One token at a time, off the GUI thread.
    if (generating_)
        return;
    const QJsonValue form_id = form_.value(QLatin1String("id"));
    const bool one_shot = one_shot_->isChecked();
    generating_ = true;
    generate_->setEnabled(false);
    const quint64 job = link_job_;
    online::request_token(this, online::token_body(form_id, patient_, one_shot),
                          [this, form_id, one_shot, job](const std::optional<QJsonObject>& answer) {
                              // Runs for failures as well, so the button comes back in either
                              // case; the warning has already been shown by then.
                              generating_ = false;
                              generate_->setEnabled(true);
                              // A token for the patient chosen before is not shown for another.
                              if (answer && job == link_job_)
                                  show_link(*answer, form_id, one_shot);
                              Q_EMIT link_finished(answer.has_value());
                          });
}

void PublishFormDialog::show_link(const QJsonObject& token, const QJsonValue& form_id, bool one_shot)
{
    try {
        // An answer may hold a token but no id. The link is then shown and can be copied, while
        // deliver() refuses because its path needs the id.
        token_id_ = token.value(QLatin1String("id")).toVariant().toString();
        has_token_ = !token_id_.isEmpty();
        // The gateway address matters only when the answer brings no form_url of its own.
        const online::Link link = online::build_link(token, form_id, online::gateway_address());
        link_field_->setText(link.url);
        link_field_->selectAll();
        copy_->setEnabled(true);
        // May_deliver() reads the field, so the update has to follow setText().
        mail_hold_->update();
        sms_hold_->update();
        QGuiApplication::clipboard()->setText(link.url);
        QString text = quendal::tr("Link wurde generiert und in die Zwischenablage kopiert!") + QStringLiteral("\n\n")
            + quendal::tr("Gültigkeit: 30 Tage");
        if (one_shot)
            text += QStringLiteral("\n\n") + quendal::tr("⚠️ Einmallink: nach erstem Absenden automatisch deaktiviert.");
        // A link built from the gateway address gets an extra warning, because a patient at home
        // could not open it.
        if (link.local)
            text += QStringLiteral("\n\n")
                + quendal::tr("⚠️ Der Link enthält die Adresse aus dem Praxisnetz und ist von außen nicht erreichbar. "
                              "Tragen Sie unter Einstellungen → Online-Rezeption die „Adresse des Formular-Dienstes“ ein")
                + quendal::tr(" (z. B. ") + QStringLiteral("https://formulare.praxis-beispiel.de") + QStringLiteral(").");
        // Told last, when field, clipboard and buttons already hold the new link.
        msg::info(this, text, quendal::tr("Erfolg"));
    } catch (const std::exception& e) {
        msg::critical(this, quendal::tr("Fehler"),
                      quendal::tr("Fehler beim Generieren: {0}").replace(QStringLiteral("{0}"), QString::fromUtf8(e.what())));
    }
}

void PublishFormDialog::copy_link()
{
    const QString link = link_field_->text();
    // The button is off without a link, but the method can also be called directly; the clipboard
    // then keeps its content.
    if (link.isEmpty())
        return;
    QGuiApplication::clipboard()->setText(link);
    msg::info(this, quendal::tr("Link wurde in die Zwischenablage kopiert!"), quendal::tr("Kopiert"));
}

// Checks what can be settled here, in the order link, token id, address, and stops at the first
// gap with its own message. Then it posts on a worker and leaves the outcome to delivered(). The
// buttons are normally off when something is missing, but the method is public and must hold on
// its own.
void PublishFormDialog::deliver(const QString& method)
{
    // Held: the link may have reached the patient already.
    if (delivering_ || mail_hold_->held() || sms_hold_->held())
        return;
    try {
        const QString link = link_field_->text().trimmed();
        if (link.isEmpty()) {
            msg::warning(this, quendal::tr("Bitte zuerst einen Link generieren."), quendal::tr("Fehler"));
            return;
        }
        if (!has_token_) {
            msg::warning(this, quendal::tr("Token-ID nicht bekannt — bitte Link neu generieren."), quendal::tr("Fehler"));
            return;
        }
        const bool mail = method == QLatin1String("email");
        // Without a patient the empty record yields no address, so a general link ends at the
        // warning below.
        const QJsonObject patient = patient_.value_or(QJsonObject());
        const QString to = mail ? online::patient_email(patient) : online::patient_mobile(patient);
        if (to.isEmpty()) {
            msg::warning(this,
                         mail ? quendal::tr("Keine E-Mail-Adresse beim Patienten hinterlegt.")
                              : quendal::tr("Keine Mobilnummer beim Patienten hinterlegt."),
                         quendal::tr("Fehler"));
            return;
        }
        // Built before the worker starts, including the QR picture for e-mail; the worker gets
        // copies and touches no widget.
        const QJsonObject body =
            online::delivery_body(method, link, form_.value(QLatin1String("title")).toString(), to, patient);
        const QString path = QStringLiteral("forms/tokens/") + encode_segment(token_id_) + QStringLiteral("/deliver");
        // One delivery at a time, off the GUI thread: a second click sends nothing.
        delivering_ = true;
        // With delivering_ set, both conditions turn false, so a running e-mail also blocks the
        // SMS button.
        mail_hold_->update();
        sms_hold_->update();
        // Carries either the reply or the text of an exception back to the GUI thread.
        struct Sent {
            servcon::ApiReply reply;
            QString raised; // a failure raised on the way
        };
        WorkerKeeper::instance().run<Sent>(
            this,
            [path, body] {
                Sent out;
                // An exception is caught inside the worker and passed on as text, so that
                // delivering_ is reset on this path too.
                try {
                    out.reply = servcon::send_request("POST", path, body).expect(servcon::Expect::Object);
                } catch (const std::exception& e) {
                    out.raised = QString::fromUtf8(e.what());
                }
                return out;
            },
            [this, mail, to](const Sent& sent) {
                // The flag falls before the outcome is told: the updates may turn the buttons on
                // again, and delivered() then holds them if the outcome is unknown. The signal
                // comes last, after the message.
                delivering_ = false;
                mail_hold_->update();
                sms_hold_->update();
                delivered(sent.reply, sent.raised, mail, to);
                Q_EMIT delivery_finished();
            });
    } catch (const std::exception& e) {
        msg::critical(this, quendal::tr("Fehler"),
                      quendal::tr("Versand fehlgeschlagen: {0}").replace(QStringLiteral("{0}"), QString::fromUtf8(e.what())));
    }
}

// Sorts the outcome from least to most certain: exception, unknown, no status, success, refusal.
// Unknown has to be tested before status 0, or a delivery that may have gone out would be told as
// a plain failure and could be repeated at once.
void PublishFormDialog::delivered(const servcon::ApiReply& r, const QString& raised, bool mail, const QString& to)
{
    if (!raised.isEmpty()) {
        msg::critical(this, quendal::tr("Fehler"), quendal::tr("Versand fehlgeschlagen: {0}").replace(QStringLiteral("{0}"), raised));
        return;
    }
    // The link may have reached the patient: a blind resend would send it
    // twice, so both sends stay off until a new link is made.
    if (r.unknown()) {
        mail_hold_->hold();
        sms_hold_->hold();
        msg::warning(this,
                     quendal::tr("Der Server hat nicht geantwortet. Der Link ist möglicherweise schon an {0} gesendet "
                                 "worden. Bitte fragen Sie beim Patienten nach, bevor Sie ihn noch einmal senden.")
                         .replace(QStringLiteral("{0}"), to),
                     quendal::tr("Versand unklar"));
        return;
    }
    if (r.http_status == 0) {
        msg::warning(this, quendal::tr("Server-Aufruf ohne Antwort."), quendal::tr("Fehler"));
        return;
    }
    const int status = r.http_status;
    // The status alone does not count: the body must hold a boolean true, so a text "true" or a
    // missing key is told as a failure.
    if (r.ok && (status == 200 || status == 201) && r.object().value(QLatin1String("success")).toBool()) {
        msg::info(this,
                  quendal::tr("Link wurde per {0} an {1} gesendet.")
                      .replace(QStringLiteral("{0}"), mail ? quendal::tr("E-Mail") : quendal::tr("SMS"))
                      .replace(QStringLiteral("{1}"), to),
                  quendal::tr("Erfolg"));
        return;
    }
    // The reason is taken from the object of a good answer or from the body of a refusal. If
    // "detail" is a list, as with a 422 whose detail is not a text, the message falls back to
    // "HTTP 422".
    const QJsonValue detail = (r.ok ? r.object() : r.refusal.toObject()).value(QLatin1String("detail"));
    QString reason = QStringLiteral("HTTP %1").arg(status);
    if (detail.isString() && !detail.toString().isEmpty())
        reason = detail.toString();
    else if (!r.ok && status >= 200 && status < 300)
        reason = r.error(); // a 2xx that is not the server's JSON
    msg::warning(this, reason, quendal::tr("Versand fehlgeschlagen"));
}

} // namespace quendal::forms
