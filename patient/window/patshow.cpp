/*
 * Shows patients in one shared top-level window with a tab per opened patient, plus optional web
 * tabs. Opening a patient adds a page with a load slot at once and reads the record in the
 * background; the answer then replaces the slot with the page container and the info card, so both
 * start from a single read. The card can repeat that read later, on retry or after a save, and
 * passes a good record back to its tab. Closing the window deletes its pages but keeps the hidden
 * object, which the next opening replaces.
 */
#include "patient/window/patshow.h"

#include "archive/viewer/fileviewer_web.h"

#include "core/edit/open_editors.h"
#include "core/ui/screen_fit.h"
#include "core/shell/appearance.h"
#include "core/shell/card_look.h"
#include "core/clock.h"
#include "core/contract.h"
#include "core/session/config.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/process/logging.h"
#include "core/patient_record.h"
#include "core/registry.h"
#include "core/net/servcon.h"
#include "core/net/shared_reads.h"
#include "core/net/urlcodec.h"
#include "core/registry_keys.h"
#include "core/viewer_open.h"
#include "core/ui/load_slot.h"
#include "patient/window/edit_patient.h"
#include "patient/window/patient_container.h"

#include <QCloseEvent>
#include <QFile>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QJsonDocument>
#include <QKeySequence>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWebEngineSettings>
#include <QWebEngineView>

namespace quendal::patshow {

using patient_record::clean;

// Counts completed years: the year difference, less one while this year's birthday is still ahead.
// Born 20.05.2000, the result on 19.05.2024 is 24 - 1 = 23, and on 20.05.2024 it is 24. Someone
// born on 29 February turns a year older on 1 March in a common year. A birthday in a later year
// gives a negative number.
int age_years(const QDate& birthday, const QDate& today)
{
    int years = today.year() - birthday.year();
    if (today.month() < birthday.month() || (today.month() == birthday.month() && today.day() < birthday.day()))
        --years;
    return years;
}

// Turns a record into the card's display texts without touching any widget. A missing field
// becomes an empty line, which PatientCard::fill later uses to hide the matching icon.
CardLines card_lines(const QJsonObject& r, const QString& patnum, const QDate& today)
{
    CardLines l;
    QStringList name;
    // Empty parts are left out before joining, so no double spaces appear. Prename "Anna", name
    // "Muster" and number 17 give "Anna Muster (17)"; with no name parts at all the line is just
    // "(17)".
    for (const char* key : {"title", "prename", "name"})
        if (const QString v = clean(r.value(QLatin1String(key))); !v.isEmpty())
            name << v;
    name << QStringLiteral("(%1)").arg(patnum);
    l.name = name.join(QLatin1Char(' '));

    const QString birthday = clean(r.value(QStringLiteral("birthday")));
    if (!birthday.isEmpty()) {
        // Cuts off a time part first: "1980-02-03T00:00:00" becomes "1980-02-03", and a text
        // without "T" stays whole. The age is computed from the formatted text, so a birthday that
        // does not end up as dd.MM.yyyy is still shown, only without an age.
        const QString shown = patient_record::format_birthday(birthday.section(QLatin1Char('T'), 0, 0), today);
        const QDate d = QDate::fromString(shown, QStringLiteral("dd.MM.yyyy"));
        l.birth = QStringLiteral("* ") + shown;
        if (d.isValid())
            l.birth += QStringLiteral(" (%1)").arg(age_years(d, today));
    }
    l.insurance = clean(r.value(QStringLiteral("insurance")));
    l.street = clean(r.value(QStringLiteral("street")));
    l.location = clean(r.value(QStringLiteral("location")));
    l.phone = clean(r.value(QStringLiteral("phone")));
    l.mobil = clean(r.value(QStringLiteral("mobil")));
    l.mail = clean(r.value(QStringLiteral("mail")));
    l.desc = clean(r.value(QStringLiteral("desc")));
    return l;
}

// The presence of "name" decides whether the answer counts as a patient. Any value that is not an
// object turns into an empty one here, so a default QJsonValue gives "Patient 17"; open_new uses
// that for a tab whose record is still being read.
QString tab_label(const QJsonValue& answer, const QString& patnum)
{
    const QJsonObject r = answer.toObject();
    if (!r.contains(QStringLiteral("name")))
        return QStringLiteral("Patient %1").arg(patnum);
    // JSON null becomes empty text here, so a null name with prename "Anna" reads ", Anna".
    const auto part = [&](const char* k) {
        const QJsonValue v = r.value(QLatin1String(k));
        return v.isNull() ? QString() : json_text(v);
    };
    return part("name") + QStringLiteral(", ") + part("prename");
}

QUrl web_start_page()
{
    // One setting for the viewer's blank page and the patient window's web tab.
    return QUrl(fileviewer::web_start_page());
}

} // namespace quendal::patshow

namespace quendal {

namespace {

const Logger& patshow_log()
{
    static const Logger l("quendal.patshow");
    return l;
}

// Qt reads a single "&" in a tab label as the mark of a keyboard shortcut and swallows it;
// doubled, it is drawn as one "&". Tab texts in this window go through here.
QString escaped_label(QString text)
{
    return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}


QIcon themed_icon(const QString& name)
{
    return QIcon(appearance::themed_image(name));
}

bool has_themed_icon(const QString& name)
{
    return QFile::exists(appearance::themed_image(name));
}

// An icon-only button; the glyph stands in where the icon set lacks the file.
QPushButton* icon_button(const QString& icon, const QString& fallback, const QString& tip, int size, QWidget* parent)
{
    auto* b = new QPushButton(parent);
    if (has_themed_icon(icon))
        b->setIcon(themed_icon(icon));
    else
        b->setText(fallback);
    // The tip doubles as the accessible name because a button with only an icon has no text for a
    // screen reader.
    b->setToolTip(tip);
    b->setAccessibleName(tip);
    b->setFixedSize(size, size);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

// Record text is shown literally: without PlainText, QLabel would guess the format and could
// render something like "<b>" as markup. The text can be selected with the mouse for copying.
QLabel* plain_label(QWidget* parent, bool centred = false)
{
    auto* l = new QLabel(parent);
    l->setTextFormat(Qt::PlainText);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    if (centred)
        l->setAlignment(Qt::AlignCenter);
    return l;
}

// Adds one of the overview boxes when its Part is installed.
void add_overview(QVBoxLayout* layout, keys::Key key, const QString& patnum, const char* warning, QWidget* parent)
{
    Registry& reg = Registry::instance();
    // A box that is not registered costs only a log line; the rest of the card is built as usual.
    // The warning text must contain %1 for the reason.
    if (!reg.has(Host::PatientPage, key)) {
        patshow_log().warning(QString::fromUtf8(warning).arg(QStringLiteral("nicht installiert")));
        return;
    }
    const QVariantMap args{{keys::arg::kPatnum, patnum},
                           {keys::arg::kDark, appearance::is_dark()},
                           {keys::arg::kAutoload, true},
                           {keys::arg::kWidth, 250}};
    QWidget* box = reg.create(Host::PatientPage, key, parent, args);
    contract::call(box, keys::contract::kSetPatientNumber, patnum);
    layout->addWidget(box, 0, Qt::AlignHCenter);
}

} // namespace

// Builds the card empty and starts no record read of its own. The first data come from
// PatShow::fill_tab through show_read, later ones through refresh_patientright.
PatientCard::PatientCard(const QString& patnum, QWidget* parent) : QWidget(parent), patnum_(patnum)
{
    // A save of this patient in another tab or window shows here too.
    connect(&edit::SavedRecords::instance(), &edit::SavedRecords::saved, this,
            [this](const QString& key, const QJsonObject&) {
                // The signal covers saves of other records too, so the key is matched exactly,
                // "patient:17" for number 17. The record that comes with it is ignored and the
                // card reads again.
                if (key == QStringLiteral("patient:") + patnum_)
                    refresh_patientright();
            });
    const bool dark = appearance::is_dark();
    setFixedWidth(320);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);

    auto* header = new QHBoxLayout();
    auto* title = new QLabel(quendal::tr("Patienten Info:"), this);
    title->setStyleSheet(QStringLiteral("font-size: 16px;"));
    header->addWidget(title);
    header->addStretch(1);
    edit_ = icon_button(QStringLiteral("edit20.svg"), QStringLiteral("✎"), quendal::tr("Patient bearbeiten"), 20, this);
    edit_->setIconSize(QSize(20, 20));
    connect(edit_, &QPushButton::clicked, this, [this] { open_editor(); });
    header->addWidget(edit_);
    outer->addLayout(header);

    auto* box = new QWidget(this);
    box->setObjectName(QStringLiteral("patientCardBox"));
    box->setAttribute(Qt::WA_StyledBackground, true);
    // The object name in the selector keeps the background and the rounded corners on this box; a
    // bare rule would be inherited by the labels and buttons inside it.
    box->setStyleSheet(QStringLiteral("#patientCardBox { background: %1; border-radius: 12px; }")
                           .arg(CardDialog::card_colour(dark)));
    auto* v = new QVBoxLayout(box);
    slot_ = new LoadSlot(box);
    v->addWidget(slot_);
    // Retrying runs the same path as the refresh after a save, so a successful retry also emits
    // record_read.
    connect(slot_, &LoadSlot::retry, this, &PatientCard::refresh_patientright);
    name_ = plain_label(box, true);
    name_->setStyleSheet(QStringLiteral("font-size: 14px; font-weight: bold;"));
    name_->setWordWrap(true);
    birth_ = plain_label(box, true);
    insurance_ = plain_label(box, true);
    insurance_->setWordWrap(true);
    v->addWidget(name_);
    v->addWidget(birth_);
    v->addWidget(insurance_);

    auto* contact = new QWidget(box);
    contact->setFixedWidth(250);
    auto* grid = new QGridLayout(contact);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setColumnMinimumWidth(0, 25);
    map_ = icon_button(QStringLiteral("loc20.svg"), QStringLiteral("⌖"), quendal::tr("Adresse auf der Karte zeigen"), 30,
                       contact);
    street_ = plain_label(contact);
    location_ = plain_label(contact);
    phone_icon_ = new QLabel(contact);
    phone_icon_->setFixedWidth(30);
    if (has_themed_icon(QStringLiteral("phone20.svg")))
        phone_icon_->setPixmap(themed_icon(QStringLiteral("phone20.svg")).pixmap(20, 20));
    else
        phone_icon_->setText(QStringLiteral("☎"));
    phone_ = plain_label(contact);
    sms_ = icon_button(QStringLiteral("mobil20.svg"), QStringLiteral("✆"), quendal::tr("SMS senden"), 30, contact);
    mobil_ = plain_label(contact);
    mail_ = icon_button(QStringLiteral("mail20.svg"), QStringLiteral("✉"), quendal::tr("E-Mail senden"), 30, contact);
    mail_label_ = plain_label(contact);
    grid->addWidget(map_, 0, 0);
    grid->addWidget(street_, 0, 1);
    grid->addWidget(location_, 1, 1);
    grid->addWidget(phone_icon_, 2, 0);
    grid->addWidget(phone_, 2, 1);
    grid->addWidget(sms_, 3, 0);
    grid->addWidget(mobil_, 3, 1);
    grid->addWidget(mail_, 4, 0);
    grid->addWidget(mail_label_, 4, 1);
    v->addWidget(contact, 0, Qt::AlignHCenter);
    connect(map_, &QPushButton::clicked, this, &PatientCard::open_map);
    connect(sms_, &QPushButton::clicked, this, &PatientCard::open_sms);
    connect(mail_, &QPushButton::clicked, this, &PatientCard::open_mail);

    remarks_box_ = new QWidget(box);
    remarks_box_->setFixedWidth(250);
    remarks_box_->setMaximumHeight(200);
    auto* rl = new QVBoxLayout(remarks_box_);
    rl->setContentsMargins(0, 0, 0, 0);
    desc_ = plain_label(remarks_box_);
    desc_->setWordWrap(true);
    rl->addWidget(desc_);
    v->addWidget(remarks_box_, 0, Qt::AlignHCenter);

    // The overview boxes get the patient number, not the record, so they are created even when the
    // record read has failed.
    add_overview(v, keys::page::kProblemList, patnum_, "Diagnosen-Überblick nicht verfügbar: %1", box);
    add_overview(v, keys::page::kMedication, patnum_, "Medikationsübersicht nicht verfügbar: %1", box);
    v->addStretch(1);
    // The card's boxes grow with the patient's data; past the window's
    // height they scroll instead of pushing the window off the screen.
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("patientCardScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    scroll->viewport()->setAutoFillBackground(false);
    // The scroll area takes over ownership of the box, which was created as a child of the card.
    // The box already has its layout and contents at this point.
    scroll->setWidget(box);
    outer->addWidget(scroll, 1);

    // Until a record arrives, these would stand beside empty labels. fill() shows the ones whose
    // text is not empty. The casts give the list one common element type.
    for (QWidget* w : {static_cast<QWidget*>(map_), static_cast<QWidget*>(phone_icon_), static_cast<QWidget*>(sms_),
                       static_cast<QWidget*>(mail_), remarks_box_})
        w->setVisible(false);
}

// Looks up a label by field name, or returns nullptr for an unknown one. QByteArray compares the
// characters, not the pointers. "mail" leads to mail_label_, since mail_ is the button.
QLabel* PatientCard::label(const char* field) const
{
    const QByteArray f(field);
    if (f == "name")
        return name_;
    if (f == "birth")
        return birth_;
    if (f == "insurance")
        return insurance_;
    if (f == "street")
        return street_;
    if (f == "location")
        return location_;
    if (f == "phone")
        return phone_;
    if (f == "mobil")
        return mobil_;
    if (f == "mail")
        return mail_label_;
    if (f == "desc")
        return desc_;
    return nullptr;
}

// Reads the record again and shows it. The read captures a copy of the number instead of the card,
// so it does not depend on the card's lifetime. record_read goes out only for a record with a
// name; PatShow uses it to complete a tab that was opened on a failed read.
void PatientCard::refresh_patientright()
{
    slot_->loading();
    read_newest<shared::PatientRead>(
        this, reads_, [n = patnum_] { return shared::read_patient(n); },
        [this](const shared::PatientRead& read) {
            show_read(read);
            if (read.record.contains(QStringLiteral("name")))
                Q_EMIT record_read(read.record);
        });
}

// Shows a finished read, whether made by the card or handed in by the window. Without a "name" the
// labels are not touched, so a failed refresh leaves the earlier data standing with the error in
// the slot.
void PatientCard::show_read(const shared::PatientRead& read)
{
    if (!read.record.contains(QStringLiteral("name"))) {
        patshow_log().error(QStringLiteral("Patientendaten für %1 konnten nicht geladen werden: %2")
                                .arg(patnum_, read.failed() ? read.error : QStringLiteral("unbekannt")));
        // A failed read can be repeated; an unknown number stays empty.
        if (read.failed())
            slot_->failed(read.error);
        else
            slot_->done();
        return;
    }
    slot_->done();
    fill(read.record);
}

// Keeps the lines as a member because the map, SMS and mail buttons take their values from them.
// Visibility is set in both directions, so an icon disappears again when a newer record has lost
// its field. The map button depends on the street alone; a location by itself does not show it.
void PatientCard::fill(const QJsonObject& record)
{
    lines_ = patshow::card_lines(record, patnum_, clock().today());
    name_->setText(lines_.name);
    birth_->setText(lines_.birth);
    insurance_->setText(lines_.insurance);
    street_->setText(lines_.street);
    location_->setText(lines_.location);
    phone_->setText(lines_.phone);
    mobil_->setText(lines_.mobil);
    mail_label_->setText(lines_.mail);
    desc_->setText(lines_.desc);
    phone_icon_->setVisible(!lines_.phone.isEmpty());
    sms_->setVisible(!lines_.mobil.isEmpty());
    mail_->setVisible(!lines_.mail.isEmpty());
    map_->setVisible(!lines_.street.isEmpty());
    remarks_box_->setVisible(!lines_.desc.isEmpty());
}

void PatientCard::open_map()
{
    // Spaces become "+" after joining: "Am Markt 1" and "Musterstadt" give
    // "Am+Markt+1+Musterstadt". Other characters are passed on unchanged.
    QString address = lines_.street + QLatin1Char('+') + lines_.location;
    address.replace(QLatin1Char(' '), QLatin1Char('+'));
    viewer::open_place(address, lines_.name, false);
}

// The form's parent is the patient window, not the card, so it stays open when the patient's tab
// is closed.
void PatientCard::open_sms()
{
    QWidget* w = Registry::instance().create(Host::Window, keys::window::kSmsSend, window(),
                                             {{keys::arg::kMobil, lines_.mobil}});
    // A widget with a parent would be embedded in it; the flag makes it a window of its own. It
    // has to be set before show(), because changing window flags hides a widget. WA_DeleteOnClose
    // frees the form on closing instead of keeping it until the patient window goes.
    w->setWindowFlag(Qt::Window, true);
    w->setAttribute(Qt::WA_DeleteOnClose);
    w->show();
}

// Works like open_sms, with the mail line as the recipient.
void PatientCard::open_mail()
{
    QWidget* w = Registry::instance().create(Host::Window, keys::window::kEmailSend, window(),
                                             {{keys::arg::kToEmail, lines_.mail}});
    w->setWindowFlag(Qt::Window, true);
    w->setAttribute(Qt::WA_DeleteOnClose);
    w->show();
}

QWidget* PatientCard::open_editor()
{
    // One editor per patient: a second one's save would drop the first one's.
    const QString key = QStringLiteral("patient-editor:") + patnum_;
    // The key belongs to the patient and not to this card, so an editor opened from another tab of
    // the same patient is found as well.
    if (QWidget* open = edit::bring_forward(key))
        return open;
    auto* editor = new EditPatient(patnum_, window());
    editor->setAttribute(Qt::WA_DeleteOnClose);
    // Registers the new editor under the key, so that the next call finds it in bring_forward.
    edit::hold(key, editor);
    editor->show();
    return editor;
}

// Builds the window and opens the first patient's tab, but leaves show() to the caller. open_new
// must come last because it needs tabs_.
PatShow::PatShow(const QString& patnum, QWidget* parent) : QWidget(parent)
{
    setWindowFlag(Qt::Window, true);
    setWindowTitle(quendal::tr("{app} - Patienten Viewer"));
    // At (200, 200), 1400 × 700, as far as the screen allows (its title bar
    // included): on a smaller screen the window shrinks and moves inside it.
    QRect place(200, 200, 1400, 700);
    // The size is limited first, then the right and bottom edges are pulled in, then left and top.
    // On an area of 1280 × 1024 at (0, 0) the width becomes 1280, the right edge moves from 1479
    // to 1279 and the left edge lands on 0, while top stays 200. The last two moves matter for an
    // area that begins beyond 200, such as a second screen. Without a valid area the default place
    // is kept.
    if (const QRect area = window_area(parent); area.isValid()) {
        place.setSize(place.size().boundedTo(area.size()));
        place.moveRight(std::min(place.right(), area.right()));
        place.moveBottom(std::min(place.bottom(), area.bottom()));
        place.moveLeft(std::max(place.left(), area.left()));
        place.moveTop(std::max(place.top(), area.top()));
    }
    setGeometry(place);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    tabs_ = new QTabWidget(this);
    tabs_->setTabsClosable(true);
    tabs_->setTabShape(QTabWidget::Rounded);
    tabs_->setStyleSheet(QStringLiteral("QTabBar::tab { min-width: 180px; }"));
    layout->addWidget(tabs_);
    connect(tabs_, &QTabWidget::tabCloseRequested, this, [this](int i) { close_current_tab(i); });
    // Both are watched because the free space beside the last tab can belong to the tab widget
    // instead of the bar; eventFilter handles either source.
    tabs_->tabBar()->installEventFilter(this);
    tabs_->installEventFilter(this);
    auto* close = new QShortcut(QKeySequence(QStringLiteral("Ctrl+W")), this);
    connect(close, &QShortcut::activated, this, [this] { close_current_tab(); });
    open_new(patnum);
}

// Each call adds a new tab, also for a patient who already has one.
void PatShow::open_new(const QString& patnum)
{
    // raise() does not bring back a minimized window, so it is restored first.
    if (isMinimized())
        showNormal();
    raise();
    activateWindow();

    // The tab opens at once; its content comes with the record.
    auto* page = new QWidget(tabs_);
    page->setObjectName(QStringLiteral("patientPage"));
    auto* h = new QHBoxLayout(page);
    h->setContentsMargins(10, 10, 10, 10);
    h->setSpacing(10);
    auto* slot = new LoadSlot(page);
    slot->setObjectName(QStringLiteral("patientLoad"));
    h->addWidget(slot, 1, Qt::AlignTop);
    slot->loading();
    const int index = tabs_->addTab(page, escaped_label(patshow::tab_label(QJsonValue(), patnum)));
    tabs_->setCurrentIndex(index);

    // One read of the record per opening: the label, the container and the
    // card all take this answer. A tab closed meanwhile drops it.
    QPointer<PatShow> self(this);
    // The page is the receiver the answer is tied to; the window is checked separately through the
    // QPointer. The read itself carries only a copy of the number and touches no widget.
    WorkerKeeper::instance().run<shared::PatientRead>(
        page, [patnum] { return shared::read_patient(patnum); },
        [self, page, patnum](const shared::PatientRead& read) {
            if (self)
                self->fill_tab(page, patnum, read);
        });
}

// Completes a page made by open_new: the load slot goes, the container and the card come in, and
// both use the one read.
void PatShow::fill_tab(QWidget* page, const QString& patnum, const shared::PatientRead& read)
{
    QJsonObject record = read.record;
    // An answer with neither "name" nor "patnum" is not treated as a patient record and its
    // content is dropped. The requested number is then written in either way, so the container
    // gets a number even after a failed read.
    if (!record.contains(QStringLiteral("name")) && !record.contains(QStringLiteral("patnum")))
        record = QJsonObject();
    record.insert(QStringLiteral("nr"), patnum);
    record.insert(QStringLiteral("patnum"), patnum);

    if (auto* slot = page->findChild<LoadSlot*>(QStringLiteral("patientLoad")))
        slot->deleteLater();
    // The cast relies on open_new having given the page a QHBoxLayout; the two must be changed
    // together.
    auto* h = static_cast<QHBoxLayout*>(page->layout());
    auto* container = new PatientContainerTabUI(page);
    container->setObjectName(QStringLiteral("patientContainer"));
    container->set_patient(record);
    h->addWidget(container, 1);
    auto* card = new PatientCard(patnum, page);
    card->setObjectName(QStringLiteral("patientCard"));
    h->addWidget(card);
    // Hands over the read already made instead of calling refresh_patientright, which would ask
    // the server a second time.
    card->show_read(read);
    // The index is looked up now because tabs closed during the read may have shifted it.
    tabs_->setTabText(tabs_->indexOf(page), escaped_label(patshow::tab_label(read.record, patnum)));

    // A tab opened while the read failed takes the record when "Erneut
    // laden" brings it: its label and its pages follow.
    const QPointer<PatientContainerTabUI> held(container);
    connect(card, &PatientCard::record_read, this, [this, page, held, patnum](const QJsonObject& fresh) {
        // A container whose patient already has a name is left alone, so a refresh after a save
        // updates the card without setting the container again. The QPointer covers a container
        // that has been deleted meanwhile.
        if (!held || held->patient().contains(QStringLiteral("name")))
            return;
        QJsonObject r = fresh;
        r.insert(QStringLiteral("nr"), patnum);
        r.insert(QStringLiteral("patnum"), patnum);
        held->set_patient(r);
        tabs_->setTabText(tabs_->indexOf(page), escaped_label(patshow::tab_label(fresh, patnum)));
    });

    // The tab opens either way (its pages read for themselves), but a read
    // that failed is said: the empty master data are no unknown patient.
    if (read.failed())
        msg::warning(this, quendal::tr("Patient {0} konnte nicht geladen werden: {1}")
                               .replace(QStringLiteral("{0}"), patnum)
                               .replace(QStringLiteral("{1}"), read.error),
                     quendal::tr("Fehler"));
}

// Finds the slot that currently reports loading for a tab: the page's own before the answer, the
// card's afterwards. The card is asked first because the page's slot is removed with deleteLater
// and can still be found for a moment. A web tab or an index out of range gives nullptr.
LoadSlot* PatShow::load_slot(int index) const
{
    QWidget* page = tabs_->widget(index);
    if (!page)
        return nullptr;
    if (PatientCard* c = card(index))
        return c->load_slot();
    return page->findChild<LoadSlot*>(QStringLiteral("patientLoad"));
}

// nullptr while the record is still being read, for a web tab and for an index out of range. The
// lookup goes by the object name set in fill_tab, as it does in card().
PatientContainerTabUI* PatShow::container(int index) const
{
    QWidget* page = tabs_->widget(index);
    return page ? page->findChild<PatientContainerTabUI*>(QStringLiteral("patientContainer")) : nullptr;
}

PatientCard* PatShow::card(int index) const
{
    QWidget* page = tabs_->widget(index);
    return page ? page->findChild<PatientCard*>(QStringLiteral("patientCard")) : nullptr;
}

// A negative index means the current tab. The tab at index 0 stands for the window: closing it
// closes everything, so with tabs A, B and C, closing B leaves A and C, while closing A ends all
// three.
void PatShow::close_current_tab(int index)
{
    if (index < 0)
        index = tabs_->currentIndex();
    if (index < 0)
        return;
    if (index == 0) {
        close();
        return;
    }
    // The page is fetched before removeTab, after which the index would name its neighbour.
    // removeTab does not delete the page, so that is done here; deleting it also drops a read
    // still tied to it.
    QWidget* page = tabs_->widget(index);
    tabs_->removeTab(index);
    delete page;
}

void PatShow::drop_all_tabs()
{
    // Nothing of a closed window keeps polling: its pages go with it.
    while (tabs_->count() > 0) {
        // Index 0 is right on each pass, since the remaining tabs move down by one.
        QWidget* page = tabs_->widget(0);
        tabs_->removeTab(0);
        delete page;
    }
}

// Deletes the pages but not the window object, which stays hidden until show_patient replaces it.
void PatShow::closeEvent(QCloseEvent* event)
{
    drop_all_tabs();
    event->accept();
}

void PatShow::add_web_tab()
{
    auto* view = new QWebEngineView(tabs_);
    // Chromium's built-in PDF viewer needs plugins enabled as well as its own setting. Both are
    // set before the first page is loaded.
    view->settings()->setAttribute(QWebEngineSettings::PluginsEnabled, true);
    view->settings()->setAttribute(QWebEngineSettings::PdfViewerEnabled, true);
    const QUrl start = patshow::web_start_page();
    view->setUrl(start);
    const int index = tabs_->addTab(view, escaped_label(start.toString()));
    tabs_->setCurrentIndex(index);
}

// A double click on the free part of the tab row opens a web tab. The position is converted to the
// bar's coordinates, so it works whichever of the two widgets got the event. With a bar 30 pixels
// high, a click at y = 12 beyond the last tab counts, while one at y = 45 or on a tab is passed
// on.
bool PatShow::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::MouseButtonDblClick) {
        QTabBar* bar = tabs_->tabBar();
        const QPoint global = static_cast<QMouseEvent*>(event)->globalPosition().toPoint();
        const QPoint in_bar = bar->mapFromGlobal(global);
        const bool on_bar_row = in_bar.y() >= 0 && in_bar.y() < bar->height();
        if ((watched == bar || watched == tabs_) && on_bar_row && bar->tabAt(in_bar) < 0) {
            add_web_tab();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

namespace {
// Becomes null by itself when the window is deleted, so it never dangles.
QPointer<PatShow> g_window;
}

void show_patient(const QString& patnum)
{
    // A minimized window does not count as hidden; it gets the new tab and open_new restores it. A
    // closed one is hidden and is replaced below.
    if (g_window && !g_window->isHidden()) {
        g_window->open_new(patnum);
        return;
    }
    if (g_window)
        g_window->deleteLater();
    g_window = new PatShow(patnum);
    // Closing this window does not end the application, even when it is the last one visible.
    g_window->setAttribute(Qt::WA_QuitOnClose, false);
    g_window->show();
}

// nullptr before the first patient is shown. After closing it can still return the hidden window
// without tabs, so a caller who needs an open one must check visibility too.
PatShow* patient_window()
{
    return g_window;
}

} // namespace quendal
