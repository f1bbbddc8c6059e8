/*
 * Shows the e-mails filed under one patient, with the tags and notes of the chosen mail, and lets
 * the user answer, forward or unfile it. set_patient() leads to refresh_emails(), whose worker
 * runs read_list(); show_list() then fills emails_ and tags_, from which rebuild_rows() and
 * show_email() draw. Typed notes go from notes_edited() into pending_, through
 * save_pending_notes() and send_notes() to the server, and notes_saved() takes the result. Text
 * the server did not take waits in unsaved_ for retry_unsaved_notes(). Server calls run on
 * workers, so their callbacks must check that the page, patient or mail is still the one they were
 * started for.
 */
#include "communication/patientmail/patient_email_tab.h"

#include "communication/compose/email_compose_dialog.h"
#include "communication/mailtab/email_tab.h"
#include "communication/mailtab/mail_tab_rules.h"
#include "core/clock.h"
#include "core/edit/record_edit.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"
#include "core/process/logging.h"
#include "core/registry.h"
#include "core/registry_keys.h"
#include "core/session/config.h"
#include "core/session/connection_monitor.h"
#include "core/ui/dialogs.h"
#include "core/ui/load_slot.h"
#include "patient/colortag/colortag.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>

namespace quendal::patientmail {

// Turns a server date into the German form in local time and returns the text unchanged when it is
// no readable date. "2024-03-05 14:07:00" becomes "05.03.2024 14:07"; a bare "2024-03-05" gets
// midnight, "05.03.2024 00:00"; "gestern" stays as it is.
QString shown_date(const QString& date)
{
    const QString t = date.trimmed();
    // Only texts that begin like an ISO date; Qt would also read others.
    static const QRegularExpression iso(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}([T ]\\d{2}:\\d{2}.*)?\\z"));
    // The caller gets its own text back, untrimmed, so an unusual date is still shown rather than
    // lost.
    if (!iso.match(t).hasMatch())
        return date;
    // Character 10 is the one right after the ten characters of "yyyy-MM-dd". A blank there
    // becomes the "T" of the ISO form before Qt parses the text.
    QString s = t;
    if (s.size() > 10 && s.at(10) == QLatin1Char(' '))
        s[10] = QLatin1Char('T');
    QDateTime dt = QDateTime::fromString(s, Qt::ISODateWithMs);
    if (!dt.isValid())
        dt = QDateTime::fromString(s, Qt::ISODate);
    // The pattern checks digits only, so "2024-02-31" gets past it and is caught here.
    if (!dt.isValid())
        return date;
    // A date with "Z" or an offset is moved to this computer's zone. One without a zone is read as
    // local time already and must not be shifted.
    if (dt.timeSpec() != Qt::LocalTime)
        dt = dt.toLocalTime();
    return dt.toString(QStringLiteral("dd.MM.yyyy HH:mm"));
}

QString row_sender(const QJsonObject& mail)
{
    return json_text(mail.value(QStringLiteral("sender"))).left(50);
}

// Only an empty subject gets the replacement text; one made of blanks is shown as it is.
QString row_subject(const QJsonObject& mail)
{
    const QString subject = json_text(mail.value(QStringLiteral("subject"))).left(80);
    return subject.isEmpty() ? quendal::tr("(Kein Betreff)") : subject;
}

// Picks the account a reply starts with: the first one marked is_default, otherwise the first in
// the list. With accounts A and B and only B marked, B is taken. An empty list gives an empty
// object.
QJsonObject sending_account(const QJsonArray& accounts)
{
    for (const QJsonValue& v : accounts)
        if (v.toObject().value(QStringLiteral("is_default")).toBool())
            return v.toObject();
    return accounts.isEmpty() ? QJsonObject() : accounts.first().toObject();
}

// Builds the object the compose dialog quotes from. The filed mail's "sender" and "recipient"
// become "from" and "to"; subject, date and body keep their names.
QJsonObject quoted_mail(const QJsonObject& mail)
{
    QJsonObject out{{QStringLiteral("from"), mail.value(QStringLiteral("sender"))},
                    {QStringLiteral("to"), mail.value(QStringLiteral("recipient"))},
                    {QStringLiteral("subject"), mail.value(QStringLiteral("subject"))},
                    {QStringLiteral("date"), mail.value(QStringLiteral("date"))},
                    {QStringLiteral("body"), mail.value(QStringLiteral("body"))}};
    const QString html = json_text(mail.value(QStringLiteral("body_html")));
    // A mail that has only an HTML part would be quoted empty. Its "body" then becomes an object
    // with type and content instead of a string, so a reader of "body" must handle both shapes.
    if (json_text(mail.value(QStringLiteral("body"))).trimmed().isEmpty() && !html.trimmed().isEmpty())
        out.insert(QStringLiteral("body"),
                   QJsonObject{{QStringLiteral("type"), QStringLiteral("html")}, {QStringLiteral("content"), html}});
    return out;
}

} // namespace quendal::patientmail

namespace quendal {

namespace {

const Logger& patient_email_tab_log()
{
    // Created at the first call and shared by all later ones.
    static const Logger l("patientmail");
    return l;
}

QString fill(QString t, const QString& a)
{
    return t.replace(QLatin1String("{0}"), a);
}

// The number under which the server keeps this mail's filing; notes, tags and removal are all
// addressed by it. It is 0 when the text of "id" is not a whole number, and 0 is also what the tag
// widgets hold while no mail is shown.
int filing_id(const QJsonObject& mail)
{
    return json_text(mail.value(QStringLiteral("id"))).toInt();
}

QLabel* plain_label(QWidget* parent)
{
    auto* l = new QLabel(parent);
    // Senders and subjects come from outside; as plain text, markup in them is displayed as
    // characters and not rendered.
    l->setTextFormat(Qt::PlainText);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return l;
}

} // namespace

PatientEmailTabUI::PatientEmailTabUI(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("PatientEmailTabUI"));
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(8, 8, 8, 8);

    auto* bar = new QWidget(this);
    bar->setFixedHeight(60);
    auto* bar_box = new QHBoxLayout(bar);
    refresh_ = new QPushButton(quendal::tr("Aktualisieren"), bar);
    connect(refresh_, &QPushButton::clicked, this, [this] { refresh_emails(); });
    bar_box->addWidget(refresh_);
    bar_box->addStretch(1);
    status_ = new QLabel(bar);
    status_->setTextFormat(Qt::PlainText);
    bar_box->addWidget(status_);
    root->addWidget(bar);
    slot_ = new LoadSlot(this);
    connect(slot_, &LoadSlot::retry, this, [this] { refresh_emails(); });
    root->addWidget(slot_);

    auto* split = new QSplitter(Qt::Horizontal, this);
    list_ = new QListWidget(split);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    // The only way into show_email(). Code that changes rows without wanting the details redrawn
    // has to block the list's signals, as rebuild_rows() does.
    connect(list_, &QListWidget::currentRowChanged, this, [this](int row) { show_email(row); });

    auto* details = new QWidget(split);
    auto* dbox = new QVBoxLayout(details);
    auto* grid = new QGridLayout;
    const auto line = [&](int r, const QString& caption) {
        grid->addWidget(new QLabel(caption, details), r, 0, Qt::AlignTop);
        QLabel* value = plain_label(details);
        value->setWordWrap(true);
        grid->addWidget(value, r, 1);
        return value;
    };
    from_ = line(0, quendal::tr("Von:"));
    to_ = line(1, quendal::tr("An:"));
    subject_ = line(2, quendal::tr("Betreff:"));
    QFont bold = subject_->font();
    bold.setBold(true);
    subject_->setFont(bold);
    date_ = line(3, quendal::tr("Datum:"));
    grid->addWidget(new QLabel(quendal::tr("Tags:"), details), 4, 0);
    auto* tag_row = new QHBoxLayout;
    // Created without a mail: show_email() sets the real id here and on the assign button, and
    // clear_details() sets both back to 0.
    tag_display_ = new ColorTagDisplay(QLatin1String(colortag::EMAIL), 0, false, details);
    tag_row->addWidget(tag_display_);
    tag_row->addStretch(1);
    tag_button_ = new ColorTagAssignButton(QLatin1String(colortag::EMAIL), 0, {}, details);
    tag_button_->setAccessibleName(quendal::tr("Farbtags zuweisen"));
    connect(tag_button_, &ColorTagAssignButton::tags_changed, this, &PatientEmailTabUI::on_tags_changed);
    tag_row->addWidget(tag_button_);
    grid->addLayout(tag_row, 4, 1);
    grid->addWidget(new QLabel(quendal::tr("Notizen:"), details), 5, 0, Qt::AlignTop);
    notes_ = new QPlainTextEdit(details);
    notes_->setMaximumHeight(80);
    notes_->setPlaceholderText(quendal::tr("Notizen zu dieser E-Mail..."));
    auto* notes_box = new QVBoxLayout;
    notes_box->setContentsMargins(0, 0, 0, 0);
    notes_box->addWidget(notes_);
    notes_state_ = new QLabel(details);
    notes_state_->setObjectName(QStringLiteral("notesState"));
    notes_state_->setTextFormat(Qt::PlainText);
    notes_state_->setWordWrap(true);
    // This label is used only for the warning that notes are not saved, hence the fixed red;
    // show_notes_state() shows and hides it.
    notes_state_->setStyleSheet(QStringLiteral("color: #B3261E;"));
    notes_state_->hide();
    notes_box->addWidget(notes_state_);
    grid->addLayout(notes_box, 5, 1);
    grid->setColumnStretch(1, 1);
    dbox->addLayout(grid);
    auto* sep = new QFrame(details);
    sep->setFrameShape(QFrame::HLine);
    dbox->addWidget(sep);
    body_ = new mailtab::ImageLoadingTextBrowser(details);
    dbox->addWidget(body_, 1);
    auto* buttons = new QHBoxLayout;
    reply_ = new QPushButton(quendal::tr("Antworten"), details);
    forward_ = new QPushButton(quendal::tr("Weiterleiten"), details);
    remove_ = new QPushButton(quendal::tr("Zuordnung entfernen"), details);
    connect(reply_, &QPushButton::clicked, this, [this] { reply_to_email(); });
    connect(forward_, &QPushButton::clicked, this, [this] { forward_email(); });
    connect(remove_, &QPushButton::clicked, this, [this] { remove_assignment(); });
    buttons->addWidget(reply_);
    buttons->addWidget(forward_);
    buttons->addStretch(1);
    buttons->addWidget(remove_);
    dbox->addLayout(buttons);
    split->addWidget(list_);
    split->addWidget(details);
    split->setStretchFactor(0, 1);
    split->setStretchFactor(1, 2);
    root->addWidget(split, 1);

    notes_timer_ = new QTimer(this);
    // Single shot, and started again by each edit, so a run of typing leads to one save after the
    // user pauses.
    notes_timer_->setSingleShot(true);
    connect(notes_timer_, &QTimer::timeout, this, [this] { save_pending_notes(); });
    retry_timer_ = new QTimer(this);
    retry_timer_->setSingleShot(true);
    connect(retry_timer_, &QTimer::timeout, this, [this] { retry_unsaved_notes(); });
    // Fires for text set by the code as well as by the user. Whoever fills the field must set
    // filling_notes_ meanwhile, or loading a mail would count as an edit.
    connect(notes_, &QPlainTextEdit::textChanged, this, [this] { notes_edited(); });

    status_->setText(quendal::tr("Kein Patient ausgewählt"));
    // Comes after every widget and timer exists, because it touches nearly all of the details.
    clear_details();
    // A list that could not be read is read again once the server is back.
    connect(connection::get_signal_emitter(), &connection::ConnectionSignals::connection_changed, this,
            [this](bool connected, bool) {
                if (connected && slot_->state() == LoadSlot::State::Failed)
                    refresh_emails();
            });
}

PatientEmailTabUI::~PatientEmailTabUI()
{
    // Must be set before the save: save_pending_notes() then no longer waits for a running save,
    // since the timer it would wait on dies with this page.
    closing_ = true;
    save_pending_notes();
}

QString PatientEmailTabUI::status_text() const
{
    return status_->text();
}

// The patient number used in server paths and headings. "patnum" is preferred and "nr" is the
// fallback when it is blank; the result is empty if both are.
QString PatientEmailTabUI::patnum() const
{
    const QString n = json_text(patient_.value(QStringLiteral("patnum"))).trimmed();
    return n.isEmpty() ? json_text(patient_.value(QStringLiteral("nr"))).trimmed() : n;
}

// Changes the patient and starts a fresh read. An empty object means that no patient is chosen and
// clears the page without asking the server.
void PatientEmailTabUI::set_patient(const QJsonObject& patient)
{
    // Notes typed for the last patient's mail belong to that mail.
    save_pending_notes();
    patient_ = patient;
    if (patient.isEmpty()) {
        // A list read still under way would otherwise arrive later and fill the cleared page
        // again.
        token_.invalidate();
        slot_->done();
        status_->setText(quendal::tr("Kein Patient ausgewählt"));
        emails_.clear();
        tags_.clear();
        shown_patnum_.clear();
        rebuild_rows();
        clear_details();
        return;
    }
    status_->setText(patient_heading());
    refresh_emails();
}

QString PatientEmailTabUI::patient_heading() const
{
    return quendal::tr("Patient: {0} - {1}, {2}")
        .replace(QLatin1String("{0}"), patnum())
        .replace(QLatin1String("{1}"), json_text(patient_.value(QStringLiteral("name"))))
        .replace(QLatin1String("{2}"), json_text(patient_.value(QStringLiteral("prename"))));
}

// Fetches the mails of one patient and then their tags in one bulk call. It blocks, so it belongs
// on a worker, and it takes the number as an argument so as not to touch the page's members. On
// failure ok is false and error holds the reason.
PatientEmailTabUI::ListRead PatientEmailTabUI::read_list(const QString& patnum)
{
    ListRead r;
    try {
        const servcon::ApiReply answer = servcon::get_json(
            QStringLiteral("patient/") + encode_segment(patnum) + QStringLiteral("/emails"), QString(),
            servcon::Expect::Array);
        if (!answer.ok) {
            r.error = answer.error();
            return r;
        }
        r.ok = true;
        for (const QJsonValue& v : answer.value.toArray())
            if (v.isObject())
                r.list.append(v);
        // Without mails there are no tags to ask for, and a worker told to stop saves itself the
        // second request.
        if (r.list.isEmpty() || stop_requested())
            return r;
        QList<int> ids;
        for (const QJsonValue& v : std::as_const(r.list))
            ids.append(filing_id(v.toObject()));
        r.tags = colortag::load_color_tags_for_items(QLatin1String(colortag::EMAIL), ids);
    } catch (const std::exception& e) {
        patient_email_tab_log().warning(QStringLiteral("E-Mails des Patienten nicht gelesen: %1").arg(QString::fromUtf8(e.what())));
        // The error may come from the tag call, when ok is already true and the list is filled.
        // Starting over from an empty result makes sure show_list() sees a failure.
        r = ListRead();
        r.error = QString::fromUtf8(e.what());
    }
    return r;
}

// Reads the list again for the current patient; used by the button, the retry link, a returning
// connection and a finished removal. It does nothing without a patient number. The rows of the
// same patient stay visible while the read runs.
void PatientEmailTabUI::refresh_emails()
{
    const QString number = patnum();
    if (patient_.isEmpty() || number.isEmpty())
        return;
    save_pending_notes();
    // The reason of an earlier failure goes: this read is what counts now.
    slot_->loading();
    // shown_patnum_ says whose rows are on the page and is empty when there are none. Going from
    // patient 17 to 23 it still holds 17 here, so the rows are cleared; pressing refresh for 23
    // later leaves them standing.
    if (shown_patnum_ != number) {
        status_->setText(patient_heading());
        // Another patient's rows never stand under this one's heading.
        if (!shown_patnum_.isEmpty()) {
            emails_.clear();
            tags_.clear();
            clear_details();
            rebuild_rows();
            shown_patnum_.clear();
        }
    }
    // An answer still out for the patient shown before is dropped.
    read_newest<ListRead>(this, token_, [number] { return read_list(number); }, [this](ListRead r) { show_list(r); });
}

// Takes over the result of a read. On success it replaces emails_ and tags_ and closes the
// details; on failure it keeps what belongs to this patient. Both ways end with emails_loaded(),
// so that signal means the read is over, not that it worked.
void PatientEmailTabUI::show_list(const ListRead& read)
{
    save_pending_notes();
    // A failed read is no "no mails": the line says why, and the rows stay
    // while they are this patient's.
    if (!read.ok) {
        if (shown_patnum_ != patnum()) {
            emails_.clear();
            tags_.clear();
            clear_details();
            rebuild_rows();
            shown_patnum_.clear();
            status_->setText(patient_heading());
        }
        slot_->failed(read.error);
        Q_EMIT emails_loaded();
        return;
    }
    slot_->done();
    // Set only after a good read. on_tags_changed() compares against it to tell whether its answer
    // still fits the rows.
    shown_patnum_ = patnum();
    emails_.clear();
    for (const QJsonValue& v : read.list)
        emails_.append(v.toObject());
    tags_ = read.tags;
    // Must come before rebuild_rows(): it empties current_, so no row is selected again and the
    // list does not mark a mail whose details are closed.
    clear_details();
    rebuild_rows();
    if (emails_.isEmpty())
        status_->setText(fill(quendal::tr("Keine E-Mails für Patient {0}"), patnum()));
    else
        status_->setText(quendal::tr("{0} E-Mail(s) für Patient {1}")
                             .replace(QLatin1String("{0}"), QString::number(emails_.size()))
                             .replace(QLatin1String("{1}"), patnum()));
    Q_EMIT emails_loaded();
}

// Draws the list anew from emails_ and tags_ and selects the mail in current_ again, found by its
// id because its position may have changed. It leaves the details alone.
void PatientEmailTabUI::rebuild_rows()
{
    const int shown = current_.isEmpty() ? -1 : filing_id(current_);
    // Clearing the list and setting the row would otherwise run show_email(), which refills the
    // notes field and would replace what the user is typing there.
    const QSignalBlocker block(list_);
    list_->clear();
    int keep = -1;
    for (int i = 0; i < emails_.size(); ++i) {
        const QJsonObject& mail = emails_.at(i);
        const int id = filing_id(mail);
        auto* row = new QWidget;
        row->setObjectName(QStringLiteral("emailRow"));
        auto* box = new QVBoxLayout(row);
        box->setContentsMargins(6, 4, 6, 4);
        box->setSpacing(2);
        auto* top = new QHBoxLayout;
        QLabel* sender = plain_label(row);
        sender->setObjectName(QStringLiteral("sender"));
        sender->setText(patientmail::row_sender(mail));
        QFont f = sender->font();
        f.setBold(true);
        sender->setFont(f);
        // Name and address wrap in the narrow list rather than being cut.
        sender->setWordWrap(true);
        top->addWidget(sender, 1);
        const QJsonArray tags = tags_.value(id);
        // The badge widget exists only for mails with tags, so row_tags() gives null for the
        // others.
        if (!tags.isEmpty()) {
            auto* badges = new ColorTagDisplay(QLatin1String(colortag::EMAIL), id, true, row);
            badges->setObjectName(QStringLiteral("rowTags"));
            badges->set_tags(tags);
            top->addWidget(badges);
        }
        box->addLayout(top);
        QLabel* subject = plain_label(row);
        subject->setObjectName(QStringLiteral("subject"));
        subject->setText(patientmail::row_subject(mail));
        box->addWidget(subject);
        QLabel* date = plain_label(row);
        date->setObjectName(QStringLiteral("date"));
        date->setText(patientmail::shown_date(json_text(mail.value(QStringLiteral("date")))));
        box->addWidget(date);
        // plain_label() makes text selectable, which would let the labels take the mouse clicks.
        // Here the clicks must reach the list so that a row can be chosen.
        for (QLabel* l : {sender, subject, date})
            l->setTextInteractionFlags(Qt::NoTextInteraction);
        auto* item = new QListWidgetItem(list_);
        // Width 0 makes no demand of its own, so rows follow the width of the list; the height is
        // the same for each row.
        item->setSizeHint(QSize(0, 85));
        list_->setItemWidget(item, row);
        if (id == shown)
            keep = i;
    }
    if (keep >= 0)
        list_->setCurrentRow(keep);
}

// Null when the row does not exist.
QWidget* PatientEmailTabUI::row_widget(int row) const
{
    QListWidgetItem* item = list_->item(row);
    return item ? list_->itemWidget(item) : nullptr;
}

ColorTagDisplay* PatientEmailTabUI::row_tags(int row) const
{
    QWidget* w = row_widget(row);
    return w ? w->findChild<ColorTagDisplay*>(QStringLiteral("rowTags")) : nullptr;
}

// Returns the right side to its state with no mail chosen. An empty current_ is the mark for that
// state, and notes_edited(), compose() and remove_assignment() all test it.
void PatientEmailTabUI::clear_details()
{
    current_ = {};
    for (QLabel* l : {from_, to_, subject_, date_})
        l->clear();
    tag_display_->item_id = 0;
    tag_display_->set_tags({});
    tag_button_->item_id = 0;
    tag_button_->set_assigned_tags({});
    tag_button_->setEnabled(false);
    // Guards notes_->clear(), which fires textChanged like typing does.
    filling_notes_ = true;
    notes_->clear();
    filling_notes_ = false;
    notes_->setEnabled(false);
    show_notes_state();
    body_->begin_message();
    body_->clear();
}

// Shows the mail in the given row, or empties the details for a row outside the list; Qt reports
// -1 when no row is current.
void PatientEmailTabUI::show_email(int row)
{
    // What was typed for the mail shown so far is saved to that mail.
    save_pending_notes();
    if (row < 0 || row >= emails_.size()) {
        clear_details();
        return;
    }
    // A copy, not a reference into emails_. Whatever changes the notes of a mail must update both,
    // as notes_saved() does.
    current_ = emails_.at(row);
    const int id = filing_id(current_);
    const auto set = [](QLabel* l, const QString& t) {
        l->setText(t);
        l->setToolTip(colortag::plain_tooltip(t));
    };
    set(from_, json_text(current_.value(QStringLiteral("sender"))));
    set(to_, json_text(current_.value(QStringLiteral("recipient"))));
    set(subject_, json_text(current_.value(QStringLiteral("subject"))));
    date_->setText(patientmail::shown_date(json_text(current_.value(QStringLiteral("date")))));

    body_->begin_message();
    const QString html = json_text(current_.value(QStringLiteral("body_html")));
    const QString text = json_text(current_.value(QStringLiteral("body")));
    // The HTML part wins when both exist, and it passes through clean_html() before it is
    // displayed.
    if (!html.isEmpty())
        body_->setHtml(mailtab::clean_html(html));
    else if (!text.isEmpty())
        body_->setPlainText(text);
    else
        body_->setPlainText(quendal::tr("(Kein Inhalt)"));

    const QJsonArray tags = tags_.value(id);
    tag_display_->item_type = QLatin1String(colortag::EMAIL);
    tag_display_->item_id = id;
    tag_display_->set_tags(tags);
    tag_button_->item_type = QLatin1String(colortag::EMAIL);
    tag_button_->item_id = id;
    tag_button_->set_assigned_tags(tags);
    tag_button_->setEnabled(true);

    // Notes the server has not taken yet are the user's latest text.
    filling_notes_ = true;
    if (!unsaved_.contains(id))
        notes_base_.insert(id, json_text(current_.value(QStringLiteral("notes")))); // what typing starts from
    // If the server holds "A" and "B" could not be saved, the field shows "B". The base stays at
    // the text that "B" was typed over, so a change made by a colleague can still be noticed.
    notes_->setPlainText(unsaved_.contains(id) ? unsaved_.value(id) : json_text(current_.value(QStringLiteral("notes"))));
    filling_notes_ = false;
    notes_->setEnabled(true);
    show_notes_state();
}

// Records the whole field as the text to be saved and restarts the delay. The patient number, the
// text typing started from and any write without an answer are stored now, because by the time of
// sending another mail or patient may be shown.
void PatientEmailTabUI::notes_edited()
{
    if (filling_notes_ || current_.isEmpty())
        return;
    // Bound to the mail it was typed for, whatever is shown when it is sent.
    const int id = filing_id(current_);
    pending_ = PendingNotes{id, notes_->toPlainText(), patnum(),
                            notes_base_.value(id, json_text(current_.value(QStringLiteral("notes")))),
                            notes_unsettled_.contains(id) ? std::optional<QString>(notes_unsettled_.value(id))
                                                          : std::nullopt};
    notes_timer_->start(interval_ms("patient_email.notes_delay", 2000));
}

// Sends the text in pending_ at once instead of waiting for the timer; without one it only stops
// the timer. It is called before the page switches to something else, and again after each
// finished save.
void PatientEmailTabUI::save_pending_notes()
{
    notes_timer_->stop();
    if (!pending_)
        return;
    // One save at a time, in the order typed: a later text waits for it.
    if (notes_running_ && !closing_) {
        notes_timer_->start(interval_ms("patient_email.notes_delay", 2000));
        return;
    }
    const PendingNotes notes = *pending_;
    // Emptied before the worker starts, so that an edit made during the save forms a new pending
    // text and is not taken for the one under way.
    pending_.reset();
    notes_running_ = true;
    QPointer<PatientEmailTabUI> self(this);
    // On a worker: a slow server must not hold the page. The write goes out
    // also when the page closes meanwhile.
    WorkerKeeper::instance().run<NotesSent>(
        qApp, [notes] { return send_notes(notes); },
        [self, notes](NotesSent sent) {
            if (!self)
                return;
            // Cleared before notes_saved(), which may ask the user and start another save from
            // there; that save would otherwise be put off as if this one were still running.
            self->notes_running_ = false;
            self->notes_saved(notes, sent);
            if (self->pending_)
                self->save_pending_notes();
        });
}

// Reads the notes the server now holds for one mail, by fetching the patient's list and searching
// it for the id. No value means that they could not be found out: no patient number, a failed read
// or a mail no longer listed. An empty string is a real answer, namely empty notes.
std::optional<QString> PatientEmailTabUI::stored_notes(const PendingNotes& notes)
{
    if (notes.patnum.isEmpty())
        return std::nullopt;
    const servcon::ApiReply list = servcon::get_json(
        QStringLiteral("patient/") + encode_segment(notes.patnum) + QStringLiteral("/emails"), QString(),
        servcon::Expect::Array);
    if (!list.ok)
        return std::nullopt;
    for (const QJsonValue& v : list.value.toArray())
        if (filing_id(v.toObject()) == notes.id)
            return json_text(v.toObject().value(QStringLiteral("notes")));
    return std::nullopt;
}

// Writes one text and reports how it ended; it blocks, so it runs on workers. Say typing started
// from "A" and the text is "B". If the server holds "B", that is Saved without a write; if it
// holds "C", that is Changed and nothing is written; if it still holds "A", the text is sent.
PatientEmailTabUI::NotesSent PatientEmailTabUI::send_notes(const PendingNotes& notes, bool settle_first)
{
    const int id = notes.id;
    try {
        // The look before writing: notes a colleague saved since they were
        // read here are never written over unasked.
        const std::optional<QString> before = stored_notes(notes);
        if (before && *before == notes.text)
            return NotesSent::Saved;
        // The check needs both the stored notes and a base; ask_about_notes() removes the base to
        // force a write. Text equal to unsettled is no colleague's work but this page's own
        // earlier write, which arrived although its answer did not.
        if (before && notes.base && *before != *notes.base && *before != notes.unsettled)
            return NotesSent::Changed;
        // A proxy's page in place of the server's answer is no save.
        const servcon::ApiReply r = servcon::patch_jsondata(QStringLiteral("patient/emails"), encode_segment(QString::number(id)),
                                                            QJsonObject{{QStringLiteral("notes"), notes.text}});
        if (r.ok)
            return NotesSent::Saved;
        patient_email_tab_log().warning(QStringLiteral("Notizen der E-Mail %1 nicht gespeichert: %2").arg(id).arg(r.error()));
        // A definite refusal needs no second look.
        if (!r.unknown())
            return NotesSent::Failed;
        // No answer: the stored notes tell whether it arrived.
        const std::optional<QString> stored = stored_notes(notes);
        if (!stored)
            return NotesSent::Unknown;
        // The new text found on the server means that the write arrived. Anything else counts as
        // Failed and will be sent again.
        return *stored == notes.text ? NotesSent::Saved : NotesSent::Failed;
    } catch (const std::exception& e) {
        patient_email_tab_log().warning(
            QStringLiteral("Notizen der E-Mail %1 nicht gespeichert: %2").arg(id).arg(QString::fromUtf8(e.what())));
        return NotesSent::Failed;
    }
}

// Brings the page's records in line with the result of a save or a retry. Changed goes to the
// user, a failure is kept in unsaved_ with a retry planned, and a success becomes the new base for
// later edits.
void PatientEmailTabUI::notes_saved(const PendingNotes& notes, NotesSent sent)
{
    const int id = notes.id;
    const QString& text = notes.text;
    if (sent == NotesSent::Changed) {
        ask_about_notes(notes);
        return;
    }
    if (sent != NotesSent::Saved) {
        // Kept, shown as not saved and sent again until the server takes
        // it: typed text is never dropped for a server that is away. One
        // whose write got no answer is read before it goes again.
        unsaved_.insert(id, text);
        unsaved_patnum_.insert(id, notes.patnum);
        if (sent == NotesSent::Unknown) {
            // The text may have reached the server after all. It is remembered as unsettled so
            // that finding it there later is not taken for a colleague's change.
            uncertain_.insert(id);
            notes_unsettled_.insert(id, text);
        }
        else
            uncertain_.remove(id);
        // During a retry run the timer is left alone, since the end of that run starts it when
        // something is still owed.
        if (!retry_running_ && !retry_timer_->isActive())
            retry_timer_->start(interval_ms("patient_email.notes_retry", 10000));
        show_notes_state();
        return;
    }
    notes_base_.insert(id, text);
    notes_unsettled_.remove(id);
    // A later text typed meanwhile is still owed.
    if (unsaved_.value(id, text) == text) {
        unsaved_.remove(id);
        unsaved_patnum_.remove(id);
        uncertain_.remove(id);
    }
    // The rows' copies are updated too, so choosing this mail again shows the saved text without
    // another read.
    for (QJsonObject& mail : emails_)
        if (filing_id(mail) == id)
            mail.insert(QStringLiteral("notes"), text);
    if (!current_.isEmpty() && filing_id(current_) == id)
        current_.insert(QStringLiteral("notes"), text);
    show_notes_state();
}

// Asks what to do when the stored notes differ from those the user started from: write over them,
// load them, or leave things as they are.
void PatientEmailTabUI::ask_about_notes(const PendingNotes& notes)
{
    // No longer owed while the question is open; otherwise the retry timer would keep sending the
    // text and raising the same question.
    unsaved_.remove(notes.id);
    unsaved_patnum_.remove(notes.id);
    uncertain_.remove(notes.id);
    show_notes_state();
    if (closing_) // nobody left to ask: the colleague's notes stay
        return;
    const edit::Labels labels{{QStringLiteral("notes"), quendal::tr("Notizen")}};
    msg::Request question;
    question.kind = msg::Kind::Question;
    question.title = quendal::tr("Gleichzeitige Änderung");
    question.text = edit::conflict_text({QStringLiteral("notes")}, labels);
    question.informative = edit::input_text(QJsonObject{{QStringLiteral("notes"), notes.text}}, labels);
    question.buttons = QMessageBox::Save | QMessageBox::Reset | QMessageBox::Cancel;
    question.default_button = QMessageBox::Cancel;
    const auto answer = msg::show(this, question,
                                  {{QMessageBox::Save, quendal::tr("Speichern")},
                                   {QMessageBox::Reset, quendal::tr("Neu laden")},
                                   {QMessageBox::Cancel, quendal::tr("Abbrechen")}});
    if (answer == QMessageBox::Save) {
        PendingNotes again = notes;
        again.base.reset(); // over the colleague's, as the user chose
        // A newer text for the same mail, typed meanwhile, is kept and only loses its base, so the
        // latest words are the ones written. Without a base send_notes() skips the comparison.
        if (!pending_ || pending_->id != notes.id)
            pending_ = again;
        else
            pending_->base.reset();
        save_pending_notes();
        return;
    }
    // The base is unchanged as well, so the next edit of this mail leads to the same question
    // while the stored notes still differ.
    if (answer != QMessageBox::Reset)
        return; // "Abbrechen": the text stays in the field, unsent
    // "Neu laden": the stored notes, read on a worker, shown for that mail.
    QPointer<PatientEmailTabUI> self(this);
    WorkerKeeper::instance().run<std::optional<QString>>(
        this, [notes] { return stored_notes(notes); },
        [self, notes](const std::optional<QString>& stored) {
            // If the stored notes could not be read, the field keeps the user's text.
            if (!self || !stored)
                return;
            // The loaded text is the new base; with the old one the next edit would count as a
            // conflict again.
            self->notes_base_.insert(notes.id, *stored);
            for (QJsonObject& mail : self->emails_)
                if (filing_id(mail) == notes.id)
                    mail.insert(QStringLiteral("notes"), *stored);
            if (!self->current_.isEmpty() && filing_id(self->current_) == notes.id) {
                self->current_.insert(QStringLiteral("notes"), *stored);
                // An edit waiting for this mail would otherwise write the discarded text over the
                // notes just loaded.
                if (self->pending_ && self->pending_->id == notes.id)
                    self->pending_.reset();
                self->filling_notes_ = true;
                self->notes_->setPlainText(*stored);
                self->filling_notes_ = false;
            }
        });
}

// Sends everything in unsaved_ again in one worker run, one text after the other. Only one such
// run exists at a time, and it plans the next one itself while texts remain.
void PatientEmailTabUI::retry_unsaved_notes()
{
    if (unsaved_.isEmpty() || retry_running_)
        return;
    retry_running_ = true;
    // On a worker: a server that is still away must not hold the page.
    QList<std::pair<PendingNotes, bool>> owed;
    // Copied into a list because unsaved_ can change while the worker runs. The results come back
    // in the same order, so result i belongs to entry i.
    for (auto it = unsaved_.constBegin(); it != unsaved_.constEnd(); ++it)
        owed.append({PendingNotes{it.key(), it.value(), unsaved_patnum_.value(it.key()), notes_base_.value(it.key()),
                                  notes_unsettled_.contains(it.key())
                                      ? std::optional<QString>(notes_unsettled_.value(it.key()))
                                      : std::nullopt},
                     uncertain_.contains(it.key())});
    QPointer<PatientEmailTabUI> self(this);
    WorkerKeeper::instance().run<QList<NotesSent>>(
        this,
        [owed] {
            QList<NotesSent> done;
            for (const auto& [notes, uncertain] : owed)
                done.append(send_notes(notes, uncertain));
            return done;
        },
        [self, owed](const QList<NotesSent>& done) {
            if (!self)
                return;
            // Cleared before the results are handled, so that notes_saved() can start the timer
            // for a text that failed again.
            self->retry_running_ = false;
            for (qsizetype i = 0; i < done.size() && i < owed.size(); ++i) {
                const PendingNotes& notes = owed[i].first;
                // Only what is still owed: a newer text or a removed filing wins.
                if (!self->unsaved_.contains(notes.id) || self->unsaved_.value(notes.id) != notes.text)
                    continue;
                self->notes_saved(notes, done[i]);
            }
            if (!self->unsaved_.isEmpty() && !self->retry_timer_->isActive())
                self->retry_timer_->start(interval_ms("patient_email.notes_retry", 10000));
        });
}

// Shows the warning only while the mail on display has text in unsaved_, so it has to be called
// whenever that set or the shown mail changes.
void PatientEmailTabUI::show_notes_state()
{
    const bool owed = !current_.isEmpty() && unsaved_.contains(filing_id(current_));
    notes_state_->setText(owed ? quendal::tr("⚠ Notizen nicht gespeichert: der Server antwortet nicht. Sie werden "
                                             "gespeichert, sobald er wieder erreichbar ist.")
                               : QString());
    notes_state_->setVisible(owed);
}

// Reads the tags again after the user has assigned or removed some, and updates the details and
// the rows together.
void PatientEmailTabUI::on_tags_changed(const QString& item_type, int item_id)
{
    Q_UNUSED(item_type);
    Q_UNUSED(item_id);
    // One bulk read serves the shown mail and every row, on a worker; its
    // answer counts only while the same patient's rows are shown.
    QList<int> ids;
    for (const QJsonObject& mail : std::as_const(emails_))
        ids.append(filing_id(mail));
    const QString shown = shown_patnum_;
    read_newest<QHash<int, QJsonArray>>(
        this, tags_token_, [ids] { return colortag::load_color_tags_for_items(QLatin1String(colortag::EMAIL), ids); },
        [this, shown](QHash<int, QJsonArray> tags) {
            // The patient may have changed since the read began; the answer would then replace the
            // new patient's tags.
            if (shown != shown_patnum_)
                return;
            tags_ = tags;
            if (!current_.isEmpty()) {
                const QJsonArray t = tags_.value(filing_id(current_));
                tag_display_->set_tags(t);
                tag_button_->set_assigned_tags(t);
            }
            // Keeps the selection and does not call show_email(), so notes being typed survive a
            // change of tags.
            rebuild_rows();
            Q_EMIT tags_loaded();
        });
}

// Starts a reply or a forward, depending on mode, for the mail shown. composing_ stays set while
// the accounts are read, so a second click does not open a second dialog.
void PatientEmailTabUI::compose(const QString& mode)
{
    if (current_.isEmpty()) {
        msg::info(this, quendal::tr("Bitte wählen Sie zuerst eine E-Mail aus."), quendal::tr("Hinweis"));
        return;
    }
    if (composing_)
        return;
    // The accounts are read on a worker; the dialog opens for the mail
    // still shown when they come.
    composing_ = true;
    const QString user_id = json_text(config::user().value(QStringLiteral("id")));
    const int id = filing_id(current_);
    WorkerKeeper::instance().run<servcon::ApiReply>(
        this,
        [user_id] {
            return servcon::get_json(QStringLiteral("settings/usermail/user"), encode_segment(user_id),
                                     servcon::Expect::Array);
        },
        [this, mode, id](servcon::ApiReply accounts) {
            // Reset ahead of the checks below, so leaving early does not block the buttons for
            // good.
            composing_ = false;
            if (closing_ || current_.isEmpty() || filing_id(current_) != id)
                return;
            // An unread list is no "no account": the reason is said.
            if (!accounts.ok && accounts.http_status != 404) {
                msg::warning(this, accounts.error(), quendal::tr("Fehler"));
                return;
            }
            compose_with(mode, accounts.value.toArray());
        });
}

// Opens the dialog with the quoted mail and hands the finished message to the e-mail page. Nothing
// is sent if the user cancels.
void PatientEmailTabUI::compose_with(const QString& mode, const QJsonArray& accounts)
{
    const bool reply = mode == QLatin1String("reply");
    try {
        if (accounts.isEmpty()) {
            msg::warning(this,
                         reply ? quendal::tr("Sie haben kein E-Mail-Konto konfiguriert.\nBitte konfigurieren Sie zuerst ein Konto in den Einstellungen.")
                               : quendal::tr("Sie haben kein E-Mail-Konto konfiguriert."),
                         quendal::tr("Fehler"));
            return;
        }
        EmailComposeDialog dialog(this, mode, patientmail::quoted_mail(current_), patientmail::sending_account(accounts),
                                  accounts);
        if (dialogs::run_modal(&dialog) != QDialog::Accepted)
            return;
        const QJsonObject data = dialog.get_email_data();
        msg::info(this, reply ? quendal::tr("E-Mail-Antwort wird vorbereitet...") : quendal::tr("E-Mail wird weitergeleitet..."),
                  quendal::tr("Info"));
        // The patient window has no parent, so the main window's e-mail
        // page is reached through the service, not up the parents.
        const auto send = Registry::instance().service<patientmail::SendService>(keys::service::kEmailSend);
        // Three cases give the same hint: no service registered, one registered but empty, or one
        // that returns false.
        if (!send || !*send || !(*send)(data, mode))
            msg::warning(this, quendal::tr("Email-Client-Tab nicht verfügbar."), quendal::tr("Hinweis"));
    } catch (const std::exception& e) {
        msg::error(this,
                   fill(reply ? quendal::tr("Fehler beim Antworten:\n{0}") : quendal::tr("Fehler beim Weiterleiten:\n{0}"),
                        QString::fromUtf8(e.what())),
                   quendal::tr("Fehler"));
    }
}

void PatientEmailTabUI::remove_assignment()
{
    if (current_.isEmpty()) {
        msg::info(this, quendal::tr("Bitte wählen Sie zuerst eine E-Mail aus."), quendal::tr("Hinweis"));
        return;
    }
    // Taken before the question opens; the removal works on this id whatever is displayed when the
    // user answers.
    const int id = filing_id(current_);
    if (!msg::ask(this, quendal::tr("Zuordnung entfernen"),
                  quendal::tr("Möchten Sie die Zuordnung dieser E-Mail zum Patienten wirklich entfernen?") + QStringLiteral("\n\n")
                      + quendal::tr("Die E-Mail wird nicht gelöscht, nur die Zuordnung."),
                  QMessageBox::No))
        return;
    // A removal may already be running when the question is answered.
    if (removing_)
        return;
    removing_ = true;
    remove_->setEnabled(false);
    struct Removed {
        servcon::ApiReply reply;
        QString raised;
    };
    QPointer<PatientEmailTabUI> self(this);
    // On a worker; a removal without answer is settled by the patient's list.
    WorkerKeeper::instance().run<Removed>(
        this,
        [id, patnum = patnum()] {
            Removed out;
            try {
                out.reply = servcon::send_request("DELETE", QStringLiteral("patient/emails/") + encode_segment(QString::number(id)));
                // Without an answer the patient's list decides. If the filing is still listed,
                // nothing was removed and the reply is turned into a plain failure; if it is
                // missing, the removal counts as done. If the list cannot be read either, the
                // result stays open.
                if (out.reply.unknown()) {
                    const ListRead list = read_list(patnum);
                    if (list.ok) {
                        bool listed = false;
                        for (const QJsonValue& v : list.list)
                            listed = listed || filing_id(v.toObject()) == id;
                        out.reply.ok = !listed; // gone: it arrived
                        out.reply.unanswered = listed ? false : out.reply.unanswered;
                    }
                }
            } catch (const std::exception& e) {
                out.raised = QString::fromUtf8(e.what());
            }
            return out;
        },
        [self, id](Removed out) {
            if (!self)
                return;
            self->removing_ = false;
            self->remove_->setEnabled(true);
            if (!out.raised.isEmpty()) {
                msg::error(self, fill(quendal::tr("Fehler beim Entfernen:\n{0}"), out.raised), quendal::tr("Fehler"));
                return;
            }
            // Still open after the second look: the reason is shown, and a fresh list lets the
            // user see for themselves.
            if (out.reply.unknown()) {
                msg::warning(self, out.reply.error(), quendal::tr("Fehler"));
                self->refresh_emails();
                return;
            }
            if (!out.reply.ok) {
                msg::warning(self, quendal::tr("Zuordnung konnte nicht entfernt werden."), quendal::tr("Fehler"));
                return;
            }
            // Notes still waiting for a filing that is gone have nowhere to go.
            if (self->pending_ && self->pending_->id == id) {
                // Has to happen before refresh_emails() below, which begins by sending whatever is
                // pending.
                self->pending_.reset();
                self->notes_timer_->stop();
            }
            // Taken out of all three records together, so that neither the retry run nor the
            // warning label finds this id again.
            self->unsaved_.remove(id);
            self->unsaved_patnum_.remove(id);
            self->uncertain_.remove(id);
            msg::info(self, quendal::tr("Zuordnung wurde entfernt."), quendal::tr("Erfolg"));
            self->refresh_emails();
        });
}

} // namespace quendal
