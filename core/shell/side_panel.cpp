/*
 * Shows the patient handed over in a BDT file beside the tabs and opens the windows that act on
 * that patient. refresh() fills the lines from the file at once, then a worker synchronises with
 * the server and reads the record, whose answer supplies the remark and the patient_ready signal.
 * patnum_ names the patient shown; the embedded boxes, the editor and late answers are all tied to
 * it. A job number lets only the newest refresh change the display. Boxes and windows are created
 * through the Registry by key, so this code does not know their classes.
 */
#include "core/shell/side_panel.h"

#include "core/console.h"
#include "core/shell/appearance.h"
#include "core/clock.h"
#include "core/contract.h"
#include "core/session/config.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/registry.h"
#include "core/net/servcon.h"
#include "core/net/shared_reads.h"
#include "core/net/urlcodec.h"
#include "core/registry_keys.h"
#include "core/viewer_open.h"
#include "core/worker_keeper.h"

#include <QDate>
#include <QFile>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <cstdio>

namespace quendal {

namespace {

// Shared by the contact block, the remark box and the cards. It has to fit into the panel width
// less the margins on both sides, 5 px from the outer layout and 4 px from the group.
constexpr int kBoxWidth = 253;


QString icon_path(const char* name)
{
    return appearance::themed_image(QLatin1String(name));
}

// The themed icon, or a glyph where the icon set lacks the file.
void set_icon(QToolButton* button, const char* name, const QString& glyph)
{
    // Each branch clears what the other one sets, so a button can change between icon and glyph
    // when the theme changes.
    const QString path = icon_path(name);
    if (QFile::exists(path)) {
        button->setIcon(QIcon(path));
        button->setText(QString());
    } else {
        button->setIcon(QIcon());
        button->setText(glyph);
    }
}

// A QLabel otherwise guesses from the text whether it is rich text; with the format fixed, angle
// brackets in a name or remark appear as typed.
QLabel* plain_label(QWidget* parent, const QString& style)
{
    auto* l = new QLabel(parent);
    l->setTextFormat(Qt::PlainText); // everything here comes from files and the server
    if (!style.isEmpty())
        l->setStyleSheet(style);
    return l;
}

QToolButton* flat_button(QWidget* parent, int size, const char* object_name)
{
    auto* b = new QToolButton(parent);
    b->setObjectName(QLatin1String(object_name));
    b->setFixedSize(size, size);
    b->setAutoRaise(true);
    b->setStyleSheet(QStringLiteral("QToolButton { border: none; }"));
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

QString content(const bdt::BdtPatient& bdt, const char* field)
{
    return bdt.value(QLatin1String(field)).content;
}

// Tells a field that is present but empty from one that is absent, which content() alone does not
// show.
bool has(const bdt::BdtPatient& bdt, const char* field)
{
    return bdt.contains(QLatin1String(field));
}

// Completed years on `today`.
int age_in_years(const QDate& birth, const QDate& today)
{
    // Born on 15.06.1980, on 14.06.2024: 44 years by the calendar, less one because the day is not
    // reached, so 43; from 15.06. on it is 44. Someone born on 29 February turns a year older on 1
    // March in a common year.
    int years = today.year() - birth.year();
    if (today.month() < birth.month() || (today.month() == birth.month() && today.day() < birth.day()))
        --years;
    return years;
}

// "15061980" is cut into year 1980, month 06 and day 15 and gives "* 15.06.1980 (43)" for a today
// of 14.06.2024. Another length, a character other than 0-9 or an impossible date such as 31.02.
// gives an empty line.
QString birth_line(const QString& ddmmyyyy, const QDate& today)
{
    if (ddmmyyyy.size() != 8)
        return {};
    for (QChar ch : ddmmyyyy) {
        if (ch < u'0' || ch > u'9')
            return {};
    }
    const QDate birth(ddmmyyyy.mid(4, 4).toInt(), ddmmyyyy.mid(2, 2).toInt(), ddmmyyyy.left(2).toInt());
    if (!birth.isValid())
        return {};
    return QStringLiteral("* %1 (%2)").arg(birth.toString(QStringLiteral("dd.MM.yyyy"))).arg(age_in_years(birth, today));
}

// One part of the map place: each word percent-encoded, blanks as "+".
QString place_part(const QString& text)
{
    // "Am  Markt 5" becomes "Am+Markt+5": repeated blanks leave no empty word. A plus sign within
    // a word is percent-encoded, so it cannot be mistaken for a blank.
    QStringList words;
    for (const QString& w : text.split(QLatin1Char(' '), Qt::SkipEmptyParts))
        words << encode_segment(w);
    return words.join(QLatin1Char('+'));
}

} // namespace

SidePanel::SidePanel(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("sidePanel"));
    build();
    // The first refresh runs once the host has connected the signals, so
    // the status text and the patient of a file present at start reach it.
    // The file is read on a worker until it holds still, as on a change.
    QTimer::singleShot(0, this, [this] {
        // refresh() sets this flag. It is tested here and again when the reading arrives, so the
        // initial file cannot replace a patient that came in between.
        if (refreshed_)
            return;
        WorkerKeeper::instance().run<bdt::Reading>(
            this, [] { return bdt::read_stable(bdt::hand_over_path()); },
            [this](const bdt::Reading& reading) {
                if (refreshed_)
                    return; // a refresh asked for meanwhile is newer
                // A reading that is neither ok nor has a reason leaves the panel empty without a
                // message.
                if (reading.ok())
                    refresh(reading.patient);
                else if (!reading.reason.isEmpty())
                    Q_EMIT show_status(quendal::status_message(reading.reason));
            });
    });
}

// Creates every widget once; later calls only change text and visibility. The order matters at the
// end: update_icons() needs the buttons and the phone label to exist.
void SidePanel::build()
{
    setFixedWidth(kShownWidth);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(5, 5, 5, 5);

    auto* header = new QHBoxLayout;
    toggle_ = flat_button(this, 20, "sidePanelToggle");
    toggle_->setText(QStringLiteral("▶"));
    toggle_->setToolTip(quendal::tr("Patienteninfo ausblenden"));
    connect(toggle_, &QToolButton::clicked, this, &SidePanel::toggle);
    header->addWidget(toggle_);
    heading_ = plain_label(this, QStringLiteral("font-size: 16px;"));
    heading_->setText(quendal::tr("Patienten Info:"));
    header->addWidget(heading_);
    header->addStretch();
    edit_ = flat_button(this, 20, "sidePanelEdit");
    edit_->setToolTip(quendal::tr("Patient bearbeiten"));
    connect(edit_, &QToolButton::clicked, this, &SidePanel::open_editor);
    header->addWidget(edit_);
    layout->addLayout(header);

    group_ = new QGroupBox(this);
    group_->setObjectName(QStringLiteral("sidePanelGroup"));
    auto* g = new QVBoxLayout(group_);
    // Narrow side margins: the 253 px boxes fit the 273 px panel.
    g->setContentsMargins(4, 9, 4, 9);

    name_ = plain_label(group_, QStringLiteral("font-size: 14px; font-weight: bold;"));
    name_->setObjectName(QStringLiteral("nameLine"));
    name_->setAlignment(Qt::AlignCenter);
    name_->setWordWrap(true);
    g->addWidget(name_);
    birth_ = plain_label(group_, QStringLiteral("font-size: 12px;"));
    birth_->setObjectName(QStringLiteral("birthLine"));
    birth_->setAlignment(Qt::AlignCenter);
    g->addWidget(birth_);
    insurance_ = plain_label(group_, QStringLiteral("font-size: 12px;"));
    insurance_->setObjectName(QStringLiteral("insuranceLine"));
    insurance_->setAlignment(Qt::AlignCenter);
    g->addWidget(insurance_);

    auto* contact = new QWidget(group_);
    contact->setFixedWidth(kBoxWidth);
    auto* grid = new QGridLayout(contact);
    grid->setColumnMinimumWidth(0, 25);
    map_ = flat_button(contact, 30, "mapButton");
    map_->setToolTip(quendal::tr("Adresse auf der Karte zeigen"));
    connect(map_, &QToolButton::clicked, this, &SidePanel::open_map);
    street_ = plain_label(contact, {});
    street_->setObjectName(QStringLiteral("streetLine"));
    town_ = plain_label(contact, {});
    town_->setObjectName(QStringLiteral("townLine"));
    phone_icon_ = plain_label(contact, {});
    phone_icon_->setObjectName(QStringLiteral("phoneIcon"));
    phone_icon_->setFixedWidth(30);
    phone_ = plain_label(contact, {});
    phone_->setObjectName(QStringLiteral("phoneLine"));
    // The numbers and the address can be marked with the mouse for copying, unlike the other
    // lines.
    phone_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    sms_ = flat_button(contact, 30, "smsButton");
    sms_->setToolTip(quendal::tr("SMS senden"));
    connect(sms_, &QToolButton::clicked, this, &SidePanel::open_sms);
    mobile_ = plain_label(contact, {});
    mobile_->setObjectName(QStringLiteral("mobileLine"));
    mobile_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    mail_ = flat_button(contact, 30, "mailButton");
    mail_->setToolTip(quendal::tr("E-Mail senden"));
    connect(mail_, &QToolButton::clicked, this, &SidePanel::open_email);
    email_ = plain_label(contact, {});
    email_->setObjectName(QStringLiteral("emailLine"));
    email_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    grid->addWidget(map_, 0, 0);
    grid->addWidget(street_, 0, 1);
    grid->addWidget(town_, 1, 1);
    grid->addWidget(phone_icon_, 2, 0);
    grid->addWidget(phone_, 2, 1);
    grid->addWidget(sms_, 3, 0);
    grid->addWidget(mobile_, 3, 1);
    grid->addWidget(mail_, 4, 0);
    grid->addWidget(email_, 4, 1);
    g->addWidget(contact, 0, Qt::AlignHCenter);

    remark_box_ = new QGroupBox(group_);
    remark_box_->setObjectName(QStringLiteral("remarkBox"));
    remark_box_->setFixedWidth(kBoxWidth);
    remark_box_->setMaximumHeight(200);
    auto* r = new QVBoxLayout(remark_box_);
    remark_ = plain_label(remark_box_, QStringLiteral("font-size: 12px;"));
    remark_->setObjectName(QStringLiteral("remarkLine"));
    remark_->setWordWrap(true);
    r->addWidget(remark_);
    // Stays hidden until a record or a saved edit brings a remark that is more than blanks.
    remark_box_->hide();
    g->addWidget(remark_box_, 0, Qt::AlignHCenter);

    // Either pointer may be null when the module is not registered; the loop below and tell_box()
    // both allow for that.
    problems_ = make_box(keys::page::kProblemList, "Diagnosen-Überblick nicht verfügbar: %1");
    medication_ = make_box(keys::page::kMedication, "Medikationsübersicht nicht verfügbar: %1");
    for (QWidget* box : {problems_.data(), medication_.data()}) {
        if (!box)
            continue;
        // The overview's card look without colours: fixed width, grows with the content.
        auto* card = new QGroupBox(group_);
        card->setFixedWidth(kBoxWidth);
        auto* c = new QVBoxLayout(card);
        c->setContentsMargins(4, 2, 4, 2);
        // make_box() created the box as a child of the panel; here it moves into its card.
        box->setParent(card);
        c->addWidget(box);
        g->addWidget(card, 0, Qt::AlignHCenter);
    }

    // Takes up the spare height, so the doctor and the time sit at the bottom of the panel.
    g->addStretch();
    doctor_ = plain_label(group_, QStringLiteral("font-size: 12px;"));
    doctor_->setObjectName(QStringLiteral("doctorLine"));
    doctor_->setAlignment(Qt::AlignCenter);
    g->addWidget(doctor_);
    time_ = plain_label(group_, {});
    time_->setObjectName(QStringLiteral("patientTime"));
    time_->setAlignment(Qt::AlignCenter);
    g->addWidget(time_);
    set_patient_time(QTime(0, 0));

    layout->addWidget(group_, 1);
    update_icons();
    // Without a patient there is nothing to open or dial; show_hand_over() shows each one whose
    // field is in the file. The edit button stays, as open_editor() does nothing without a patient
    // number.
    for (QWidget* w : std::initializer_list<QWidget*>{map_, phone_icon_, sms_, mail_})
        w->hide();
}

// A missing module costs only its box: the reason goes to the console and the caller gets null.
QWidget* SidePanel::make_box(const QString& key, const char* unavailable)
{
    if (!Registry::instance().has(Host::PatientPage, key)) {
        console(QString::fromUtf8(unavailable).arg(QStringLiteral("kein Baustein registriert")));
        return nullptr;
    }
    // Created with autoload off, since no patient is known yet; tell_box() passes the number with
    // each hand-over.
    QWidget* box = Registry::instance().create(Host::PatientPage, key, this,
                                               {{keys::arg::kDark, appearance::is_dark()},
                                                {keys::arg::kAutoload, false}});
    return box;
}

// The box is reached by the contract's method name, not by a type. A false result is logged as a
// missing method and the panel carries on.
void SidePanel::tell_box(QWidget* box, const char* failed)
{
    if (!box)
        return;
    if (!contract::call(box, keys::contract::kSetPatientNumber, patnum_))
        console(QString::fromUtf8(failed).arg(QStringLiteral("set_patient fehlt")));
}

// Fetches the value on the calling thread; only the server work that follows goes to a worker.
void SidePanel::refresh()
{
    refresh(bdt::get_value());
}

// Works in two steps. The file's data is shown immediately, then the worker's answer adds the
// remark and the record. Data without a patient number is still synchronised, but the panel keeps
// its patient. Calls may overlap: each takes a new job number, and an older answer then reports
// its synchronisation status and nothing more.
void SidePanel::refresh(const bdt::BdtPatient& bdt)
{
    refreshed_ = true;
    const quint64 job = refresh_job_.next();
    const std::optional<QString> number = bdt::patient_number(bdt);
    bool told_tab = false;
    if (number) {
        // Compared before patnum_ is overwritten, or a change of patient would go unnoticed.
        const bool other = *number != patnum_;
        bdt_ = bdt;
        patnum_ = *number;
        // What the file says is shown at once; the server's part follows.
        show_hand_over(bdt);
        // Done for the same patient too, so that a repeated hand-over reaches the boxes again.
        tell_box(problems_, "Diagnosen-Überblick: %1");
        tell_box(medication_, "Medikationsübersicht: %1");
        if (other) {
            // The remark comes from the server, not from the file, so the previous patient's must
            // go before the new record arrives.
            remark_->clear();
            remark_box_->hide();
            // The Patient tab leaves the previous patient now, not when
            // the server has answered.
            Q_EMIT patient_ready(patnum_, QJsonObject());
            told_tab = true;
        }
    }
    // Cleared only by the answer of the current job; an outdated answer returns before it and
    // leaves the flag set for the newer one.
    loading_ = true;
    struct Answer {
        bdt::SyncResult sync;
        QJsonObject record;
        QString failure; // the read failed: what the request layer says
    };
    // Synchronisation first, so that the record read after it is current;
    // both on a worker: a late server must not hold the window.
    WorkerKeeper::instance().run<Answer>(
        this,
        [bdt, number] {
            // The worker uses its own copies of the file data and the number, so a later hand-over
            // cannot change them under it.
            Answer a;
            a.sync = bdt::patient(bdt, true);
            if (number) {
                const shared::PatientRead read = shared::read_patient(*number);
                a.record = read.record;
                a.failure = read.error;
            }
            return a;
        },
        [this, job, number, told_tab](Answer a) {
            // What the server did is told even when a newer file came since.
            if (a.sync.kind == bdt::SyncResult::Kind::Status && !a.sync.status.isEmpty())
                Q_EMIT show_status(quendal::status_message(a.sync.status));
            if (!refresh_job_.is_current(job))
                return; // a newer hand-over's answer decides what is shown
            loading_ = false;
            // Leaves without refreshed(), as nothing in the panel has changed.
            if (!number)
                return; // keeps the patient shown
            if (!a.failure.isEmpty()) {
                // Not read is not unknown: the panel and the Patient tab
                // keep what they have, the status bar says why (once: the
                // synchronisation may have met the same failure).
                if (!a.sync.status.contains(a.failure))
                    Q_EMIT show_status(quendal::status_message(a.failure));
                Q_EMIT refreshed();
                return;
            }
            QJsonObject& record = a.record;
            if (!record.isEmpty()) {
                // Both keys get the number from the file, whatever the server sent. An empty
                // record stays empty, so receivers can still tell that no data was found.
                record.insert(QStringLiteral("nr"), *number);
                record.insert(QStringLiteral("patnum"), *number);
            }
            // A filled record is always passed on. An empty one is sent only if this refresh has
            // not already sent an empty one above: for a new patient that has happened, for the
            // same patient it has not.
            if (!record.isEmpty() || !told_tab)
                Q_EMIT patient_ready(*number, record);
            // With an empty record desc is undefined, so the remark is cleared and its box hidden.
            // After a failed read this point is not reached and the remark stays as it was.
            const QJsonValue desc = record.value(QStringLiteral("desc"));
            const QString remark = desc.isNull() || desc.isUndefined() ? QString() : json_text(desc);
            remark_->setText(remark);
            remark_box_->setVisible(!remark.trimmed().isEmpty());
            Q_EMIT refreshed();
        });
}

// patnum_ must be set before this call, because the name line prints it. Every line is written
// each time, so a field absent from the new file does not leave the previous patient's value
// standing.
void SidePanel::show_hand_over(const bdt::BdtPatient& bdt)
{
    // Needs both fields, else the line is empty. With 3102 "Eva", 3101 "Muster", number 4711 and
    // 3104 "Dr." it reads "Dr.  Eva Muster (4711)"; a blank 3104 drops the prefix along with its
    // two spaces.
    if (has(bdt, "3101") && has(bdt, "3102")) {
        const QString title = content(bdt, "3104");
        const QString base = QStringLiteral("%1 %2 (%3)").arg(content(bdt, "3102"), content(bdt, "3101"), patnum_);
        name_->setText(!title.trimmed().isEmpty() ? title + QStringLiteral("  ") + base : base);
    } else {
        name_->clear();
    }
    birth_->setText(has(bdt, "3103") ? birth_line(content(bdt, "3103"), clock().today()) : QString());

    phone_->setText(content(bdt, "3626"));
    phone_icon_->setVisible(has(bdt, "3626"));
    mobile_->setText(content(bdt, "3618"));
    // Visibility follows the presence of the field, not its content: a field that is present but
    // empty still shows its button.
    sms_->setVisible(has(bdt, "3618"));
    email_->setText(content(bdt, "3619"));
    mail_->setVisible(has(bdt, "3619"));
    street_->setText(content(bdt, "3107"));
    map_->setVisible(has(bdt, "3107"));
    town_->setText(content(bdt, "3106"));

    // Shows the decoded meaning, not the raw content; a value without one leaves the line empty.
    insurance_->setText(bdt.value(QStringLiteral("3108")).decoded.value_or(QString()));
    doctor_->setText(content(bdt, "0211"));
}

// Hides everything but the toggle, which remains in the narrow strip as the way back. The width is
// fixed in both states, so it has to be set again here.
void SidePanel::set_shown(bool shown)
{
    if (shown == shown_)
        return;
    shown_ = shown;
    group_->setVisible(shown);
    edit_->setVisible(shown);
    heading_->setVisible(shown);
    setFixedWidth(shown ? kShownWidth : kCollapsedWidth);
    toggle_->setText(shown ? QStringLiteral("▶") : QStringLiteral("◀"));
    toggle_->setToolTip(shown ? quendal::tr("Patienteninfo ausblenden") : quendal::tr("Patienteninfo einblenden"));
}

// Matches parts of the lower-cased title, so "E-Mail (3)" collapses the panel too, and so does any
// longer title that contains one of these words. Every tab change decides anew, which overrides a
// state chosen with the toggle.
void SidePanel::tab_changed(const QString& title)
{
    static const char* const collapsing[] = {"dashboard", "e-mail", "kalender", "aufgaben",
                                             "chat",      "eingang", "diktieren"};
    const QString lower = title.toLower();
    bool collapse = false;
    for (const char* word : collapsing)
        collapse = collapse || lower.contains(QLatin1String(word));
    set_shown(!collapse);
}

void SidePanel::set_patient_time(const QTime& time)
{
    // An invalid time formats as an empty string and so blanks the line.
    time_->setText(time.toString(QStringLiteral("hh:mm:ss")));
}

// Can be called again after a theme change. For the phone label no clearing is needed, since a
// QLabel drops its text when it gets a pixmap and its pixmap when it gets text.
void SidePanel::update_icons()
{
    set_icon(edit_, "edit20.svg", QStringLiteral("✎"));
    set_icon(map_, "loc20.svg", QStringLiteral("📍"));
    set_icon(sms_, "mobil20.svg", QStringLiteral("📱"));
    set_icon(mail_, "mail20.svg", QStringLiteral("✉"));
    const QString phone = icon_path("phone20.svg");
    if (QFile::exists(phone))
        phone_icon_->setPixmap(QIcon(phone).pixmap(20, 20));
    else
        phone_icon_->setText(QStringLiteral("☎"));
}

// The owner is the top-level window, not the panel. Returns the window without showing it, so
// callers can connect signals first.
QWidget* SidePanel::open_window(const QString& key, const QVariantMap& args)
{
    QWidget* owner = window();
    QWidget* w = Registry::instance().create(Host::Window, key, owner, args);
    // A created widget may be a plain child; without the flag it would appear inside the owner.
    // Changing the flag hides a widget, so this has to come before show().
    if (!w->isWindow())
        w->setWindowFlag(Qt::Window, true);
    if (w->objectName() == QLatin1String(kPlaceholderName))
        w->setAttribute(Qt::WA_DeleteOnClose);
    return w;
}

// "Am Markt 5" and "12345 Musterstadt" become "Am+Markt+5+12345+Musterstadt". An empty line is
// left out, so no stray plus appears at either end.
void SidePanel::open_map()
{
    QStringList parts;
    for (const QLabel* l : {street_, town_}) {
        const QString p = place_part(l->text());
        if (!p.isEmpty())
            parts << p;
    }
    viewer::open_place(parts.join(QLatin1Char('+')), name_->text(), false);
}

void SidePanel::open_sms()
{
    open_window(keys::window::kSmsSend, {{keys::arg::kMobil, mobile_->text()}})->show();
}

void SidePanel::open_email()
{
    QWidget* w = open_window(keys::window::kEmailSend, {{keys::arg::kToEmail, email_->text()}});
    // The created window may have shown itself already.
    if (!w->isVisible())
        w->show();
}

// The number is copied at the click and compared again when the answer comes, so the editor opens
// only for the patient still shown. The flag and the button are restored before any of the early
// returns; otherwise a failed read would block editing for good.
void SidePanel::open_editor()
{
    if (patnum_.isEmpty() || editor_job_running_)
        return;
    // Read on a worker; a click while it runs starts no second read.
    editor_job_running_ = true;
    edit_->setEnabled(false);
    const QString number = patnum_;
    WorkerKeeper::instance().run<shared::PatientRead>(
        this, [number] { return shared::read_patient(number); },
        [this, number](const shared::PatientRead& read) {
            editor_job_running_ = false;
            edit_->setEnabled(true);
            if (number != patnum_)
                return; // another patient came meanwhile: not this one's editor
            if (read.failed()) {
                msg::critical(window(), quendal::tr("Fehler"), read.error);
                return;
            }
            const QJsonObject& record = read.record;
            const QJsonValue found = record.value(QStringLiteral("patnum"));
            // The read itself succeeded, but a record without a patnum means that the server does
            // not know this patient.
            if (found.isNull() || found.isUndefined()) {
                msg::critical(window(), quendal::tr("Fehler"), quendal::tr("Patient nicht in der Datenbank."));
                return;
            }
            QWidget* editor = open_window(keys::window::kEditPatient,
                                          {{keys::arg::kPatnum, json_text(found)},
                                           {keys::arg::kRecord, QVariant::fromValue(record)}});
            // The editor's class is unknown here, so the signal is looked up by its signature and
            // connected by name, which requires patient_saved to be a slot with exactly this
            // parameter. A window without the signal is opened all the same.
            if (editor->metaObject()->indexOfSignal("saved(QJsonObject)") >= 0)
                connect(editor, SIGNAL(saved(QJsonObject)), this, SLOT(patient_saved(QJsonObject)));
            editor->show();
            Q_EMIT editor_opened(editor);
        });
}

void SidePanel::patient_saved(const QJsonObject& record)
{
    const QString name = json_text(record.value(QStringLiteral("name"))).trimmed();
    const QString prename = json_text(record.value(QStringLiteral("prename"))).trimmed();
    // With either name blank the line keeps its old text instead of showing half a name.
    if (!name.isEmpty() && !prename.isEmpty()) {
        const QString number = json_text(record.value(QStringLiteral("patnum")));
        name_->setText(QStringLiteral("%1 %2 (%3)")
                           .arg(json_text(record.value(QStringLiteral("name"))),
                                json_text(record.value(QStringLiteral("prename"))),
                                number.isEmpty() ? patnum_ : number));
    }
    // The remark as saved, while the panel still shows that patient.
    const QString number = json_text(record.value(QStringLiteral("patnum")));
    // A record without desc leaves the remark alone, while a null desc empties it and hides the
    // box. A record without a number is taken to be the patient shown.
    if (record.contains(QStringLiteral("desc")) && (number.isEmpty() || number == patnum_)) {
        const QJsonValue desc = record.value(QStringLiteral("desc"));
        const QString remark = desc.isNull() ? QString() : json_text(desc);
        remark_->setText(remark);
        remark_box_->setVisible(!remark.trimmed().isEmpty());
    }
    Q_EMIT show_status(quendal::status_message(quendal::tr("Patientendaten gespeichert.")));
}

} // namespace quendal
