/*
 * Sends one PDF by fax to a typed number, to a collected list, or to both at once. The constructor
 * wires the widgets and starts a service check, whose answer sets the status line, the cover box
 * and whether sending is allowed. A contact search fills the name and number fields, from which
 * recipients move into the list. Adding and sending both run the typed number through
 * check_typed(), so the same duplicate and limit rules hold for them. The flags sendable_ and
 * sending_ and the hold on the button decide whether a send may start.
 */
#include "communication/fax/fax_send_dialog.h"

#include "communication/fax/fax_api.h"
#include "core/edit/record_edit.h"
#include "communication/fax/fax_rules.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"
#include "core/ui/fit.h"
#include "core/ui/send_hold.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>

using namespace std::chrono_literals;

namespace quendal::fax {

namespace {

// Item data behind the visible row text: number and name are read back from here, never parsed
// from the label. Message rows in the hit list carry no number, so a click on them finds empty
// text and does nothing.
constexpr auto kNumberRole = Qt::UserRole + 1;
constexpr auto kNameRole = Qt::UserRole + 2;

struct ContactRow {
    QString label;
    QString number;
};

// Turns the search answer into rows and leaves out contacts without a fax number. An answer that
// is no array gives no rows, as toArray() is then empty. With title "Dr.", no prename, name "X"
// and name_praxis "Praxis Y" the label becomes "Dr. X, Praxis Y"; with none of these it is
// "Kontakt".
QList<ContactRow> contact_rows(const QJsonValue& answer)
{
    QList<ContactRow> rows;
    for (const QJsonValue& v : answer.toArray()) {
        const QJsonObject c = v.toObject();
        const QString number = text_of(c.value(QStringLiteral("fax"))).trimmed();
        if (number.isEmpty())
            continue;
        QStringList person;
        for (const char* key : {"title", "prename", "name"}) {
            const QString part = text_of(c.value(QLatin1String(key))).trimmed();
            if (!part.isEmpty())
                person << part;
        }
        QStringList label;
        if (!person.isEmpty())
            label << person.join(QLatin1Char(' '));
        const QString praxis = text_of(c.value(QStringLiteral("name_praxis"))).trimmed();
        if (!praxis.isEmpty())
            label << praxis;
        rows.append({label.isEmpty() ? quendal::tr("Kontakt") : label.join(QStringLiteral(", ")), number});
    }
    return rows;
}

// A row asks for no width: the list makes it as wide as its view and cuts it.
class OneLineDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // Width 0 keeps a long row from widening the contents; the height stays what the base class
    // works out for the item.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        return {0, QStyledItemDelegate::sizeHint(option, index).height()};
    }
};

// Rows of one line each, cut in the middle so that the fax number at the end
// stays in sight; no horizontal scroll bar to hide it behind.
void one_line_rows(QListWidget* list)
{
    list->setItemDelegate(new OneLineDelegate(list));
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setTextElideMode(Qt::ElideMiddle);
    list->setWordWrap(false);
    list->setUniformItemSizes(true);
}

} // namespace

FaxSendDialog::FaxSendDialog(const QString& filename, const QByteArray& pdf_bytes, const QString& patnum,
                             const QString& title, QWidget* parent)
    : unsaved::InputDialog(parent), filename_(filename), pdf_(pdf_bytes), patnum_(patnum.trimmed())
{
    setObjectName(QStringLiteral("FaxSendDialog"));
    setWindowTitle(quendal::tr("Dokument faxen"));
    setMinimumWidth(500);
    auto* layout = new QVBoxLayout(this);

    heading_ = new QLabel(!title.trimmed().isEmpty()      ? title.trimmed()
                          : !filename.trimmed().isEmpty() ? filename.trimmed()
                                                          : quendal::tr("Dokument"),
                          this);
    heading_->setTextFormat(Qt::PlainText);
    heading_->setStyleSheet(QStringLiteral("font-weight: bold;"));
    layout->addWidget(heading_);
    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("faxSendStatus"));
    status_->setTextFormat(Qt::PlainText);
    status_->setWordWrap(true);
    status_->setStyleSheet(QStringLiteral("font-size: 11px; color: #8a8a8a;"));
    layout->addWidget(status_);

    auto* form = new QFormLayout;
    auto* search_column = new QVBoxLayout;
    search_ = new QLineEdit(this);
    search_->setPlaceholderText(quendal::tr("Name, Praxis oder Fachrichtung (mind. 3 Zeichen)"));
    results_ = new QListWidget(this);
    results_->setObjectName(QStringLiteral("faxContactHits"));
    results_->setMaximumHeight(120);
    one_line_rows(results_);
    results_->hide();
    search_column->addWidget(search_);
    search_column->addWidget(results_);
    form->addRow(quendal::tr("Kontakt suchen"), search_column);

    name_ = new QLineEdit(this);
    name_->setPlaceholderText(quendal::tr("optional, z.B. Dr. med. Anna Lorenz"));
    form->addRow(quendal::tr("Empfänger"), name_);

    auto* number_row = new QHBoxLayout;
    number_ = new QLineEdit(this);
    number_->setPlaceholderText(quendal::tr("z.B. 0761 123456"));
    add_ = new QPushButton(quendal::tr("+ Weiterer Empfänger"), this);
    add_->setToolTip(quendal::tr("Empfänger in die Liste übernehmen (Rundsendung)"));
    // In a QDialog, Enter in a line edit can press an auto-default button. Enter in the number
    // field adds a recipient, so the four buttons here switch that off; otherwise Enter could also
    // trigger one of them.
    add_->setAutoDefault(false);
    number_row->addWidget(number_, 1);
    number_row->addWidget(add_);
    form->addRow(quendal::tr("Faxnummer"), number_row);

    auto* list_column = new QVBoxLayout;
    recipients_ = new QListWidget(this);
    recipients_->setObjectName(QStringLiteral("faxRecipients"));
    recipients_->setMaximumHeight(110);
    one_line_rows(recipients_);
    recipients_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    remove_ = new QPushButton(quendal::tr("Entfernen"), this);
    remove_->setAutoDefault(false);
    list_column->addWidget(recipients_);
    list_column->addWidget(remove_, 0, Qt::AlignLeft);
    list_label_ = new QLabel(quendal::tr("Rundsendung an:"), this);
    form->addRow(list_label_, list_column);
    layout->addLayout(form);

    cover_ = new QCheckBox(quendal::tr("Mit Deckblatt (Absender, Empfänger, Seitenzahl, Vertraulichkeitshinweis)"), this);
    layout->addWidget(cover_);
    auto* cover_form = new QFormLayout;
    subject_ = new QLineEdit(this);
    subject_->setMaxLength(200);
    subject_->setPlaceholderText(quendal::tr("z.B. Befundbericht"));
    message_ = new QPlainTextEdit(this);
    message_->setPlaceholderText(quendal::tr("optionale Nachricht auf dem Deckblatt"));
    message_->setMaximumHeight(80);
    subject_label_ = new QLabel(quendal::tr("Betreff"), this);
    message_label_ = new QLabel(quendal::tr("Nachricht"), this);
    cover_form->addRow(subject_label_, subject_);
    cover_form->addRow(message_label_, message_);
    layout->addLayout(cover_form);

    auto* hint = new QLabel(quendal::tr("Das Fax wird im Hintergrund gesendet. Bei „besetzt\" versucht es der Server "
                                        "erneut. Den Stand sehen Sie im Fax-Tab unter „Ausgang\"."),
                            this);
    hint->setWordWrap(true);
    layout->addWidget(hint);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new QPushButton(quendal::tr("Abbrechen"), this);
    cancel->setAutoDefault(false);
    send_ = new QPushButton(quendal::tr("Faxen"), this);
    send_->setObjectName(QStringLiteral("faxSend"));
    send_->setAutoDefault(false);
    // The condition is read through `this`, so it sees the current flags. They are plain members
    // without a signal: a change of one reaches the button only when the hold is told, as
    // update_send_enabled() does.
    hold_ = new SendHold(send_, {}, [this] { return sendable_ && !sending_; });
    buttons->addWidget(cancel);
    buttons->addWidget(send_);
    layout->addLayout(buttons);

    auto show_cover = [this](bool on) {
        for (QWidget* w : {static_cast<QWidget*>(subject_label_), static_cast<QWidget*>(subject_),
                           static_cast<QWidget*>(message_label_), static_cast<QWidget*>(message_)})
            w->setVisible(on);
    };
    // The box starts unticked and toggled fires only on a change, so the first state has to be set
    // by hand.
    show_cover(false);
    connect(cover_, &QCheckBox::toggled, this, show_cover);
    update_list_visibility();

    // Each change of the text restarts the single-shot timer, so a search goes out only after 350
    // ms without typing. qOverload picks start() without an argument, as the text from textChanged
    // is no interval.
    search_timer_ = new QTimer(this);
    search_timer_->setSingleShot(true);
    search_timer_->setInterval(350);
    connect(search_timer_, &QTimer::timeout, this, &FaxSendDialog::run_search);
    connect(search_, &QLineEdit::textChanged, search_timer_, qOverload<>(&QTimer::start));
    // A click copies the hit into the two fields and does not add it yet, so it can still be
    // corrected. The whole label, practice included, becomes the name.
    connect(results_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        const QString number = item->data(kNumberRole).toString();
        if (number.isEmpty())
            return;
        name_->setText(item->data(kNameRole).toString());
        number_->setText(number);
    });
    connect(add_, &QPushButton::clicked, this, &FaxSendDialog::add_recipient);
    connect(number_, &QLineEdit::returnPressed, this, &FaxSendDialog::add_recipient);
    connect(number_, &QLineEdit::textChanged, this, &FaxSendDialog::update_send_text);
    connect(remove_, &QPushButton::clicked, this, [this] {
        qDeleteAll(recipients_->selectedItems());
        update_list_visibility();
        update_send_text();
    });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(send_, &QPushButton::clicked, this, &FaxSendDialog::send);

    check_service();
    number_->setFocus();
    watch_typed({name_, number_, subject_, message_});
}

// Adding a recipient empties the name and number fields, so the typed fields alone could report
// nothing to lose while the list holds entries.
bool FaxSendDialog::has_unsaved_input() const
{
    return InputDialog::has_unsaved_input() || recipients_->count() > 0;
}

// Until the answer arrives `sendable_` keeps its initial true, so a slow check does not block
// sending.
void FaxSendDialog::check_service()
{
    WorkerKeeper::instance().run<servcon::ApiReply>(
        this, [] { return fax_status(); },
        [this](servcon::ApiReply r) {
            const DialogService d = dialog_service(r.value, r.ok);
            status_->setText(d.text);
            // The default is applied only when the answer states one; otherwise the box stays as
            // it is. A changed tick also shows or hides the cover fields through the toggled
            // connection.
            if (d.cover_known)
                cover_->setChecked(d.cover);
            sendable_ = d.sendable;
            update_send_enabled();
            Q_EMIT serviceChecked();
        });
}

void FaxSendDialog::run_search()
{
    const QString text = search_->text().trimmed();
    // The token is drawn before the length check, so cutting the text to two characters also
    // outdates a search still on its way; its late answer would otherwise bring the list back.
    const quint64 token = search_token_.next();
    if (text.size() < 3) {
        results_->hide();
        return;
    }
    WorkerKeeper::instance().run<servcon::ApiReply>(
        this,
        [text] {
            // The text is one segment of the path and must be encoded: a "/" in it would otherwise
            // split the path.
            return servcon::send_request("GET", QStringLiteral("contactssearch/") + encode_segment(text), std::nullopt,
                                         servcon::REQUEST_TIMEOUT);
        },
        [this, token](const servcon::ApiReply& answer) {
            if (!search_token_.is_current(token))
                return;
            results_->clear();
            // A failed search says so instead of "no contact found".
            if (!answer.ok) {
                auto* item = new QListWidgetItem(answer.error(), results_);
                item->setFlags(Qt::ItemIsEnabled);
                results_->show();
                Q_EMIT searchShown();
                return;
            }
            const QList<ContactRow> rows = contact_rows(answer.value);
            for (const ContactRow& row : rows) {
                auto* item = new QListWidgetItem(row.label + QStringLiteral("  –  ") + row.number, results_);
                item->setToolTip(plain_tooltip(item->text()));
                item->setData(kNumberRole, row.number);
                item->setData(kNameRole, row.label);
            }
            if (rows.isEmpty()) {
                auto* item = new QListWidgetItem(quendal::tr("Kein Kontakt mit Faxnummer gefunden"), results_);
                item->setFlags(Qt::ItemIsEnabled);
            }
            results_->show();
            Q_EMIT searchShown();
        });
}

QList<FaxSendDialog::Recipient> FaxSendDialog::listed() const
{
    QList<Recipient> out;
    for (int i = 0; i < recipients_->count(); ++i)
        out.append({recipients_->item(i)->data(kNumberRole).toString(), recipients_->item(i)->data(kNameRole).toString()});
    return out;
}

// Judges the number field without changing it. The order matters: a number already listed is found
// before the limit is tested, so with 50 recipients a repeated number is Listed and raises no
// warning, while a new one is Full. With 49 listed, a new number is still Fine and makes 50. Empty
// stays silent, since only the caller knows whether a number is needed.
FaxSendDialog::Take FaxSendDialog::check_typed()
{
    const QString number = number_->text().trimmed();
    if (number.isEmpty())
        return Take::Empty;
    if (!valid_fax_number(number)) {
        msg::warning(this, quendal::tr("Bitte eine gültige Faxnummer eingeben."), quendal::tr("Faxnummer"));
        return Take::Invalid;
    }
    for (const Recipient& r : listed())
        if (same_fax_number(r.number, number))
            return Take::Listed;
    if (recipients_->count() >= kMaxRecipients) {
        msg::warning(this,
                     quendal::tr("Höchstens {0} Empfänger.").replace(QStringLiteral("{0}"), QString::number(kMaxRecipients)),
                     quendal::tr("Rundsendung"));
        return Take::Full;
    }
    return Take::Fine;
}

// Moves the typed recipient into the list. Empty, Invalid and Full leave the fields as they are,
// for correction. Listed adds no second row but clears the fields like a success, as the number is
// already among the recipients.
void FaxSendDialog::add_recipient()
{
    const Take take = check_typed();
    if (take == Take::Empty || take == Take::Invalid || take == Take::Full)
        return;
    if (take == Take::Fine) {
        const QString number = number_->text().trimmed();
        const QString name = name_->text().trimmed();
        auto* item = new QListWidgetItem(name.isEmpty() ? number : name + QStringLiteral(" – ") + number, recipients_);
        item->setToolTip(plain_tooltip(item->text()));
        // The visible text joins name and number, so both are stored apart for listed(). They must
        // be in place before number_->clear() below, whose textChanged makes update_send_text()
        // read the list.
        item->setData(kNumberRole, number);
        item->setData(kNameRole, name);
    }
    name_->clear();
    number_->clear();
    number_->setFocus();
    update_list_visibility();
    update_send_text();
}

// Sends to the listed recipients plus a number still standing in the field, so a single fax needs
// no "+". Nothing starts while a send is out, the service refuses, or an unanswered send is on
// hold.
void FaxSendDialog::send()
{
    if (sending_ || !sendable_ || hold_->held())
        return;
    QList<Recipient> all = listed();
    // Listed passes here and adds nothing: with two in the list and one of them typed again, two
    // recipients are requested. Empty passes too and fails only if the list is empty as well.
    const Take take = check_typed();
    if (take == Take::Invalid || take == Take::Full)
        return;
    if (take == Take::Fine)
        all.append({number_->text().trimmed(), name_->text().trimmed()});
    if (all.isEmpty()) {
        msg::warning(this, quendal::tr("Bitte eine Faxnummer eingeben."), quendal::tr("Faxnummer"));
        return;
    }
    FaxSendRequest request;
    for (const Recipient& r : all)
        request.recipients.append({r.number, r.name});
    request.filename = filename_;
    request.pdf_bytes = pdf_;
    request.patnum = patnum_;
    if (cover_->isChecked())
        request.cover = FaxCover{subject_->text().trimmed(), message_->toPlainText().trimmed()};

    // Set before the worker starts: from here send() and reject() both turn back until the answer
    // resets it.
    sending_ = true;
    update_send_enabled();
    unsaved::hold_input(this, true); // what is sent is what is shown
    WorkerKeeper::instance().run<servcon::ApiReply>(
        this, [request] { return fax_send(request); },
        [this](servcon::ApiReply r) {
            // Reset first for every outcome, or neither another try nor closing would be possible.
            sending_ = false;
            unsaved::hold_input(this, false);
            if (r.unknown()) {
                // The dialog stays open with its input; changing the number or removing a
                // recipient releases the hold.
                hold_->hold();
                msg::warning(this, edit::maybe_sent_text(quendal::tr("Ausgang"), edit::Sent::Fax), quendal::tr("Fax"));
                Q_EMIT sendAnswered();
                return;
            }
            if (!r.ok) {
                update_send_enabled();
                msg::warning(this, text_of(r.value.toObject().value(QStringLiteral("error"))),
                             quendal::tr("Fax nicht angenommen"));
                Q_EMIT sendAnswered();
                return;
            }
            const QJsonValue faxes = r.value.toObject().value(QStringLiteral("faxes"));
            // An answer without a `faxes` array counts as one fax, so the message falls back to
            // the singular.
            const int n = faxes.isArray() ? int(faxes.toArray().size()) : 1;
            msg::info(this,
                      n == 1 ? quendal::tr("Das Fax wurde in die Warteschlange gestellt.")
                             : quendal::tr("{0} Faxe wurden in die Warteschlange gestellt.")
                                   .replace(QStringLiteral("{0}"), QString::number(n)),
                      quendal::tr("Fax"));
            Q_EMIT sendAnswered();
            accept();
        });
}

// "Abbrechen" ends here too, as QDialog::reject is virtual and the connection to it reaches this
// override. The accept() in send() is not affected.
void FaxSendDialog::reject()
{
    if (!sending_)
        InputDialog::reject();
}

// Counts what send() would fax now and puts it on the button. With two listed and a third number
// typed it reads "An 3 Empfänger faxen"; typing one of the two again leaves the count at 2. One
// recipient or none shows plain "Faxen". The hold is released first, because changed recipients
// make it a different send.
void FaxSendDialog::update_send_text()
{
    hold_->release();
    int count = recipients_->count();
    const QString typed = number_->text().trimmed();
    if (!typed.isEmpty()) {
        bool known = false;
        for (const Recipient& r : listed())
            known = known || same_fax_number(r.number, typed);
        if (!known)
            ++count;
    }
    send_->setText(count > 1 ? quendal::tr("An {0} Empfänger faxen").replace(QStringLiteral("{0}"), QString::number(count))
                             : quendal::tr("Faxen"));
}

void FaxSendDialog::update_send_enabled()
{
    hold_->update();
}

// Label, list and button disappear together while nobody is listed, which leaves the short form
// for one recipient. To be called after each change of the list.
void FaxSendDialog::update_list_visibility()
{
    const bool any = recipients_->count() > 0;
    list_label_->setVisible(any);
    recipients_->setVisible(any);
    remove_->setVisible(any);
}

} // namespace quendal::fax
