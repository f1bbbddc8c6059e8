/*
 * Shows the dialog in which a mail is written, answered or forwarded, and gives the result as a
 * JSON object; it sends nothing itself. The constructor builds the fields, prefill() adds the
 * quote for a reply or forward, and only then does typed_ start to watch for input. send_clicked()
 * checks the fields and accepts, after which get_email_data() gives the content. The same object
 * can go to again() to open the dialog once more. from_ and cc_ exist only in some dialogs, so
 * they are tested before use.
 */
#include "communication/compose/email_compose_dialog.h"

#include "communication/compose/html_text.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/shell/appearance.h"
#include "core/ui/dialogs.h"
#include "core/ui/screen_fit.h"

#include <QComboBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <QVBoxLayout>

namespace quendal {

namespace {

QString email_of(const QJsonObject& account)
{
    return json_text(account.value(QStringLiteral("email")));
}

QLabel* caption(const QString& text, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    QFont f = l->font();
    f.setBold(true);
    l->setFont(f);
    return l;
}

// A decoded header must not carry line breaks into a single-line field.
QString one_line(const QString& text)
{
    QString out = text;
    out.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    return out;
}

} // namespace

// Leaves out the CC field only when the given account's address is "intern"; an empty account
// still gets one.
EmailComposeDialog::EmailComposeDialog(QWidget* parent, const QString& mode, const QJsonObject& email_data,
                                       const QJsonObject& account, const QJsonArray& all_accounts)
    : EmailComposeDialog(parent, mode, email_data, account, all_accounts,
                         email_of(account) != QLatin1String("intern"))
{
}

// Rebuilds the dialog from what get_email_data() returned. The mail data go to the constructor as
// an empty object, so prefill() stops early and adds no second quote, while the mode still sets
// the window title. The fields are filled after typed_.watch() has run, so, unlike a quote, the
// restored text goes in while input is already being watched.
EmailComposeDialog* EmailComposeDialog::again(QWidget* parent, const QString& mode, const QJsonObject& data,
                                              const QJsonArray& all_accounts)
{
    const QJsonObject account = data.value(QStringLiteral("selected_account")).toObject();
    QJsonArray choice = all_accounts;
    // The account as it was chosen, also where the list has another record
    // under its address.
    bool listed = false;
    // Whole records are compared, not just addresses, so a record with the same address but
    // another name counts as not listed.
    for (const QJsonValue& v : std::as_const(choice))
        listed = listed || v.toObject() == account;
    // An empty list stays empty: no sender box is made then, and get_email_data() falls back to
    // the account itself.
    if (!listed && !choice.isEmpty() && !account.isEmpty())
        choice.append(account);
    // get_email_data() writes "cc" only when the field existed, so its presence brings the field
    // back even if the sender was switched to the internal account.
    const bool with_cc = data.contains(QStringLiteral("cc")) || email_of(account) != QLatin1String("intern");
    auto* dialog = new EmailComposeDialog(parent, mode, {}, account, choice, with_cc);
    // The constructor selects the first entry with the same address. With two records under one
    // address that may be the other one, so the exact record is selected here.
    if (dialog->from_)
        for (int i = 0; i < dialog->all_accounts_.size(); ++i)
            if (dialog->all_accounts_.at(i).toObject() == account) {
                dialog->from_->setCurrentIndex(i);
                break;
            }
    dialog->to_->setText(json_text(data.value(QStringLiteral("to"))));
    if (dialog->cc_)
        dialog->cc_->setText(json_text(data.value(QStringLiteral("cc"))));
    dialog->subject_->setText(json_text(data.value(QStringLiteral("subject"))));
    dialog->body_->setPlainText(json_text(data.value(QStringLiteral("body"))));
    for (const QJsonValue& v : data.value(QStringLiteral("attachments")).toArray())
        if (!v.toString().isEmpty() && !dialog->attachments_.contains(v.toString()))
            dialog->attachments_.append(v.toString());
    dialog->update_attachments_display();
    return dialog;
}

EmailComposeDialog::EmailComposeDialog(QWidget* parent, const QString& mode, const QJsonObject& email_data,
                                       const QJsonObject& account, const QJsonArray& all_accounts, bool with_cc)
    : QDialog(parent), account_(account), all_accounts_(all_accounts),
      is_internal_(email_of(account) == QLatin1String("intern"))
{
    if (mode == QLatin1String("reply"))
        setWindowTitle(quendal::tr("E-Mail beantworten"));
    else if (mode == QLatin1String("forward"))
        setWindowTitle(quendal::tr("E-Mail weiterleiten"));
    else
        setWindowTitle(quendal::tr("Neue E-Mail"));
    setMinimumSize(fit_to_screen(QSize(800, 700), parent));
    const bool dark = appearance::is_dark();
    setStyleSheet(dark ? QStringLiteral("QDialog { background: #2b2b2b; color: #e0e0e0; }"
                                        "QLineEdit, QPlainTextEdit, QComboBox { background: #3a3a3a; color: #e0e0e0;"
                                        " border: 1px solid #555; border-radius: 4px; padding: 4px; }")
                       : QStringLiteral("QDialog { background: #ffffff; color: #1a1a1a; }"
                                        "QLineEdit, QPlainTextEdit, QComboBox { background: #ffffff; color: #1a1a1a;"
                                        " border: 1px solid #ccc; border-radius: 4px; padding: 4px; }"));

    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    if (!all_accounts_.isEmpty()) {
        from_ = new QComboBox(this);
        int preset = -1;
        // One item is added per account in list order, so a box index is also an index into
        // all_accounts_; get_email_data() and again() rely on that. The first matching address is
        // preset, and an empty address matches nothing.
        for (const QJsonValue& v : all_accounts_) {
            const QJsonObject a = v.toObject();
            from_->addItem(account_label(a));
            if (preset < 0 && !email_of(account_).isEmpty() && email_of(a) == email_of(account_))
                preset = from_->count() - 1;
        }
        // Without a match Qt keeps the first added item selected, so that account becomes the
        // sender.
        if (preset >= 0)
            from_->setCurrentIndex(preset);
        form->addRow(caption(quendal::tr("Von:"), this), from_);
    }
    to_ = new QLineEdit(this);
    to_->setPlaceholderText(QStringLiteral("empfaenger@beispiel.de"));
    form->addRow(caption(quendal::tr("An:"), this), to_);
    if (with_cc) {
        cc_ = new QLineEdit(this);
        cc_->setPlaceholderText(QStringLiteral("kopie@beispiel.de"));
        form->addRow(caption(quendal::tr("CC:"), this), cc_);
    }
    subject_ = new QLineEdit(this);
    subject_->setPlaceholderText(quendal::tr("Betreff"));
    form->addRow(caption(quendal::tr("Betreff:"), this), subject_);

    auto* attach_row = new QHBoxLayout;
    attachment_label_ = new QLabel(this);
    // File names are shown literally, even when they look like markup.
    attachment_label_->setTextFormat(Qt::PlainText);
    auto* attach = new QPushButton(quendal::tr("📎 Anhang hinzufügen"), this);
    attach_row->addWidget(attachment_label_, 1);
    attach_row->addWidget(attach);
    form->addRow(caption(quendal::tr("Anhänge:"), this), attach_row);
    layout->addLayout(form);

    layout->addWidget(caption(quendal::tr("Nachricht:"), this));
    body_ = new QPlainTextEdit(this);
    body_->setPlaceholderText(quendal::tr("Ihre Nachricht..."));
    layout->addWidget(body_, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    cancel_ = new QPushButton(quendal::tr("Abbrechen"), this);
    send_ = new QPushButton(quendal::tr("Senden"), this);
    send_->setDefault(true);
    buttons->addWidget(cancel_);
    buttons->addWidget(send_);
    layout->addLayout(buttons);

    connect(attach, &QPushButton::clicked, this, &EmailComposeDialog::add_attachment);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(send_, &QPushButton::clicked, this, &EmailComposeDialog::send_clicked);

    prefill(mode, email_data);
    update_attachments_display();
    // A quote or a prefilled recipient is not typed input.
    QList<QWidget*> fields{to_, subject_, body_};
    if (cc_)
        fields << cc_;
    typed_.watch(fields);
}

bool EmailComposeDialog::has_unsaved_input() const
{
    // After accept() the result is Accepted, so closing after a confirmed send does not count as
    // losing input.
    return result() != QDialog::Accepted && typed_.changed();
}

void EmailComposeDialog::reject()
{
    // Refusing to discard returns before anything changes, so the dialog stays open with its text.
    if (has_unsaved_input() && !unsaved::ask_discard(this, windowTitle()))
        return;
    // Marked before closing so that a later has_unsaved_input() does not report the discarded
    // text.
    typed_.mark();
    QDialog::reject();
}

QString EmailComposeDialog::account_label(const QJsonObject& account)
{
    const QString email = email_of(account);
    if (email == QLatin1String("intern"))
        return quendal::tr("Intern");
    QString name = json_text(account.value(QStringLiteral("name")));
    if (name.isEmpty())
        name = email;
    return name + QStringLiteral(" (") + email + QLatin1Char(')');
}

// Fills subject and body from the original mail, and the recipient for a reply only; a forward
// leaves it empty. Other modes, or empty mail data, leave the fields untouched.
void EmailComposeDialog::prefill(const QString& mode, const QJsonObject& email_data)
{
    const bool reply = mode == QLatin1String("reply");
    const bool forward = mode == QLatin1String("forward");
    if ((!reply && !forward) || email_data.isEmpty())
        return;
    const QString from = one_line(json_text(email_data.value(QStringLiteral("from"))));
    const QString to = json_text(email_data.value(QStringLiteral("to")));
    const QString subject = json_text(email_data.value(QStringLiteral("subject")));
    const QString date = json_text(email_data.value(QStringLiteral("date")));
    const QString body = compose::body_as_text(email_data.value(QStringLiteral("body")));

    // Leaves blank lines above the quote for the answer; the cursor is put there at the end.
    QString quote = QStringLiteral("\n\n\n");
    if (reply) {
        to_->setText(from);
        // The prefix is not doubled: "Befund" becomes "Re: Befund", and "Re: Befund" stays. The
        // test is case-sensitive, so "RE: Befund" becomes "Re: RE: Befund".
        subject_->setText(subject.startsWith(QLatin1String("Re:")) ? subject : QStringLiteral("Re: ") + subject);
        quote += quendal::tr("------- Ursprüngliche Nachricht -------") + QLatin1Char('\n');
        quote += quendal::tr("Von: {0}").replace(QStringLiteral("{0}"), from) + QLatin1Char('\n');
    } else {
        subject_->setText(subject.startsWith(QLatin1String("Fwd:")) ? subject : QStringLiteral("Fwd: ") + subject);
        quote += quendal::tr("------- Weitergeleitete Nachricht -------") + QLatin1Char('\n');
        quote += quendal::tr("Von: {0}").replace(QStringLiteral("{0}"), from) + QLatin1Char('\n');
        quote += quendal::tr("An: {0}").replace(QStringLiteral("{0}"), to) + QLatin1Char('\n');
    }
    quote += quendal::tr("Datum: {0}").replace(QStringLiteral("{0}"), date) + QLatin1Char('\n');
    quote += quendal::tr("Betreff: {0}").replace(QStringLiteral("{0}"), subject) + QLatin1Char('\n');
    quote += QLatin1Char('\n') + body;
    body_->setPlainText(quote);
    QTextCursor cursor = body_->textCursor();
    cursor.movePosition(QTextCursor::Start);
    body_->setTextCursor(cursor);
}

void EmailComposeDialog::add_attachment()
{
    const QStringList chosen =
        dialogs::open_files(this, quendal::tr("Anhänge auswählen"), QString(), quendal::tr("Alle Dateien (*.*)"));
    // A path already in the list is skipped, and an empty choice leaves the list as it was.
    for (const QString& path : chosen)
        if (!attachments_.contains(path))
            attachments_.append(path);
    update_attachments_display();
}

// Has to be called after a change to attachments_, since the label does not follow the list by
// itself. It shows file names only, while the list keeps the full paths.
void EmailComposeDialog::update_attachments_display()
{
    if (attachments_.isEmpty()) {
        attachment_label_->setText(quendal::tr("Keine Anhänge"));
        return;
    }
    QStringList names;
    for (const QString& path : attachments_)
        names << QFileInfo(path).fileName();
    // The count goes in before the names, so a file name that contains "{0}" is not changed.
    QString text = quendal::tr("{0} Datei(en): {1}")
                       .replace(QStringLiteral("{0}"), QString::number(attachments_.size()))
                       .replace(QStringLiteral("{1}"), names.join(QStringLiteral(", ")));
    // Text of 61 characters is cut to 57 plus three dots, which is 60; text of exactly 60 stays
    // whole.
    if (text.size() > 60)
        text = text.left(57) + QStringLiteral("...");
    attachment_label_->setText(text);
}

// Recipient and subject are required, and blanks alone do not count. An empty body only needs a
// confirmation. Each refusal returns before accept(), so the dialog stays open with the input
// kept.
void EmailComposeDialog::send_clicked()
{
    if (to_->text().trimmed().isEmpty()) {
        msg::warning(this, quendal::tr("Bitte geben Sie einen Empfänger an."), quendal::tr("Fehler"));
        return;
    }
    if (subject_->text().trimmed().isEmpty()) {
        msg::warning(this, quendal::tr("Bitte geben Sie einen Betreff an."), quendal::tr("Fehler"));
        return;
    }
    if (body_->toPlainText().trimmed().isEmpty()
        && !msg::ask(this, quendal::tr("Leere Nachricht"), quendal::tr("Die Nachricht ist leer. Trotzdem senden?"),
                     QMessageBox::No))
        return;
    accept();
}

QJsonObject EmailComposeDialog::get_email_data() const
{
    // Trimming the body also removes the blank lines above a quote when nothing was typed there.
    QJsonObject data{{QStringLiteral("to"), to_->text().trimmed()},
                     {QStringLiteral("subject"), subject_->text().trimmed()},
                     {QStringLiteral("body"), body_->toPlainText().trimmed()},
                     {QStringLiteral("attachments"), QJsonArray::fromStringList(attachments_)}};
    if (cc_)
        data.insert(QStringLiteral("cc"), cc_->text().trimmed());
    // Without a sender box, or with no item selected (index -1), the account given to the
    // constructor is used.
    QJsonObject selected = account_;
    if (from_ && from_->currentIndex() >= 0 && from_->currentIndex() < all_accounts_.size())
        selected = all_accounts_.at(from_->currentIndex()).toObject();
    data.insert(QStringLiteral("selected_account"), selected);
    return data;
}

} // namespace quendal
