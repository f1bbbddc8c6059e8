/*
 * Builds the workspace of one patient: a bar of page buttons above a stack of pages, plus a tools
 * menu. A record enters through set_patient, which starts the document list and passes the record
 * on to the other pages; show_page then switches the stack and has some pages load again. Buttons,
 * their measured widths and the overflow list are indexed by bar position, while pages and the
 * stack use the Page values, and bar_order translates between the two. Each resize of the bar and
 * each page change runs the overflow rule again, and buttons it hides reappear as entries of the
 * tools menu. The tools take the patient number from the document list, so that number has to be
 * set before they open.
 */
#include "patient/window/patient_container.h"

#include "archive/search/record_search_dialog.h"
#include "core/ui/window_fit.h"
#include "core/contract.h"
#include "core/shell/appearance.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/registry.h"
#include "core/registry_keys.h"
#include "patient/window/patient_files.h"

#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QMenu>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace quendal::patient_container {

// The constructor reads this list by stack index from 1 up to PageCount - 1. A new Page value
// therefore needs its key at the same position here, or pages land under the wrong index or the
// read runs past the end.
const QList<keys::Key>& page_keys()
{
    using namespace keys::page;
    static const QList<keys::Key> list = {
        keys::Key(), // the document list is built here
        kForms, kEmail, kRecord, kNotes, kHomeVisits, kReminders, kTimeline, kVaccination,
    };
    return list;
}

// Example: widths 100, 80, 120 with the last one active, bar 300, margins 15 and 15, tools 40,
// spacing 8. That leaves 222, and all three need 324. The active button takes 128 first; the first
// would bring that to 236, so the loop stops. Button 1 would fit with 216 but stays hidden too,
// and the overflow is 0, 1.
BarFit fit_bar(const QList<int>& widths, int active, int bar_width, int margin_left, int margin_right,
               int tools_width, int spacing)
{
    BarFit fit;
    const int n = int(widths.size());
    const int available = bar_width - margin_left - margin_right - tools_width - spacing;
    int needed = 0;
    // Every button is charged one spacing, the last one included, here as well as in the loop
    // below, so both compare like with like.
    for (int w : widths)
        needed += w + spacing;
    if (needed <= available) {
        fit.visible = QList<bool>(n, true);
        return fit;
    }
    fit.visible = QList<bool>(n, false);
    int used = 0;
    // The active button's room is set aside before the others are tried, even if it alone exceeds
    // the bar. An index outside the list, such as -1, reserves nothing.
    if (active >= 0 && active < n) {
        fit.visible[active] = true;
        used = widths[active] + spacing;
    }
    for (int i = 0; i < n; ++i) {
        if (i == active)
            continue;
        // Stopping here instead of trying narrower buttons further on keeps the shown ones a run
        // from the start of the bar, apart from the active one.
        if (used + widths[i] + spacing > available)
            break;
        fit.visible[i] = true;
        used += widths[i] + spacing;
    }
    for (int i = 0; i < n; ++i)
        if (!fit.visible[i])
            fit.overflow.append(i);
    return fit;
}

// For number 12 and a record with patnum "12", name "Muster" and prename "Eva" the result is
// "Muster, Eva (Nr. 12)". If one of the two names is blank, the other stands alone without a
// comma.
QString tools_label(qint64 patnum, const QJsonObject& patient)
{
    const QString n = QString::number(patnum);
    // The presence of `patnum` decides, not its content: `nr` is read only when the record has no
    // such key.
    const QString key = json_text(patient.contains(QStringLiteral("patnum")) ? patient.value(QStringLiteral("patnum"))
                                                                             : patient.value(QStringLiteral("nr")));
    const QString name = json_text(patient.value(QStringLiteral("name"))).trimmed();
    const QString prename = json_text(patient.value(QStringLiteral("prename"))).trimmed();
    // The number can be changed through set_patnum while patient_ still holds an earlier record.
    // Comparing the two keeps one patient's name from appearing next to another's number.
    if (key.trimmed() != n || (name.isEmpty() && prename.isEmpty()))
        return QStringLiteral("Patient Nr. %1").arg(n);
    QStringList names;
    if (!name.isEmpty())
        names << name;
    if (!prename.isEmpty())
        names << prename;
    // Both values go into one arg call, so a percent sequence inside a name is not taken for a
    // placeholder.
    return QStringLiteral("%1 (Nr. %2)").arg(names.join(QStringLiteral(", ")), n);
}

} // namespace quendal::patient_container

namespace quendal {

namespace {

constexpr int kMarginLeft = 15, kMarginRight = 15, kSpacing = 8;

// `page` is a stack index, not the position in the bar. The texts are only marked for translation
// here and translated when the buttons are built; a null tip means no tooltip.
struct ButtonDef {
    int page;
    const char* text;
    const char* tip;
};

// Bar order.
const ButtonDef kButtons[] = {
    {PatientContainerTabUI::Data, tr_noop("Patientendaten"), nullptr},
    {PatientContainerTabUI::Timeline, tr_noop("Verlauf"),
     tr_noop("Alles zu diesem Patienten nach Datum: Dokumente, Faxe, E-Mails, Formulare, Termine, Hausbesuche, "
             "Aufgaben, Anrufe, Online-Anfragen")},
    {PatientContainerTabUI::Forms, tr_noop("Formulare"), nullptr},
    {PatientContainerTabUI::Emails, tr_noop("E-Mails"), nullptr},
    {PatientContainerTabUI::Record, tr_noop("Akte"), nullptr},
    {PatientContainerTabUI::HomeVisits, tr_noop("Hausbesuche"), nullptr},
    {PatientContainerTabUI::Reminders, tr_noop("Erinnerungen"), nullptr},
    {PatientContainerTabUI::Vaccinations, tr_noop("Impfpass"),
     tr_noop("Impfungen aus dem Impfpass (Fotos/Scans werden gelesen) und Vorschläge für Auffrischungen nach STIKO")},
};

// The active form has a heavier font and a bottom border, so the same button can need a different
// size in each state.
QString button_style(bool active, bool dark)
{
    if (!active)
        return QStringLiteral("QPushButton { border: none; background: transparent; color: rgba(100, 100, 100, 0.8);"
                              " font-size: 13px; font-weight: 500; padding: 6px 4px; }");
    const char* c = dark ? "rgb(230, 230, 230)" : "rgb(40, 40, 40)";
    return QStringLiteral("QPushButton { border: none; border-bottom: 2px solid %1; background: transparent;"
                          " color: %1; font-size: 13px; font-weight: 600; padding: 6px 4px; }")
        .arg(QLatin1String(c));
}

void call_set_patient(QWidget* page, const QJsonObject& patient)
{
    contract::call(page, keys::contract::kSetPatientRecord, patient);
}

void call_load(QWidget* page)
{
    contract::call(page, keys::contract::kLoad);
}

} // namespace

// Built once from kButtons. The constructor walks the same array, so position i here matches
// position i in buttons_ and min_widths_.
const QList<int>& PatientContainerTabUI::bar_order()
{
    static const QList<int> order = [] {
        QList<int> o;
        for (const ButtonDef& b : kButtons)
            o.append(b.page);
        return o;
    }();
    return order;
}

// dark_ is read once here and serves every later restyling of the buttons. The widths are measured
// while the buttons are created, and refit comes last because it needs all of them and the tools
// button.
PatientContainerTabUI::PatientContainerTabUI(QWidget* parent) : QWidget(parent), dark_(appearance::is_dark())
{
    setObjectName(QStringLiteral("PatientContainerTabUI"));
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QStringLiteral("#PatientContainerTabUI { background: %1; }")
                      .arg(dark_ ? "rgb(30, 30, 30)" : "rgb(240, 240, 240)"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    bar_ = new QWidget(this);
    bar_->setFixedHeight(48);
    // The overflow rule decides what fits; the buttons must not hold the
    // bar (and the window) at their full width.
    bar_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    bar_->setMinimumWidth(1);
    bar_layout_ = new QHBoxLayout(bar_);
    bar_layout_->setContentsMargins(kMarginLeft, 8, kMarginRight, 8);
    bar_layout_->setSpacing(kSpacing);

    tools_ = new QPushButton(bar_);
    tools_->setFlat(true);
    tools_->setToolTip(quendal::tr("Akte durchsuchen, KI-Verschlagwortung, Unterlagen anfordern"));
    tools_->setStyleSheet(button_style(false, dark_));
    // refit switches between these two texts. Fixing the width to the wider one keeps the room for
    // the page buttons the same whichever is shown.
    int tools_width = 0;
    for (const char* t : {"Mehr ▾", "Werkzeuge ▾"}) {
        tools_->setText(quendal::tr(t));
        tools_width = std::max(tools_width, tools_->sizeHint().width());
    }
    tools_->setFixedWidth(tools_width + 2);

    bar_layout_->addSpacing(tools_->width() + kSpacing);
    bar_layout_->addStretch(1);
    for (const ButtonDef& def : kButtons) {
        // Qt reads a single ampersand in a button text as a shortcut mark; doubling it shows the
        // character itself. The tools menu reuses this text, where the same rule applies.
        auto* b = new QPushButton(quendal::tr(def.text).replace(QLatin1Char('&'), QStringLiteral("&&")), bar_);
        b->setFlat(true);
        b->setCursor(Qt::PointingHandCursor);
        if (def.tip)
            b->setToolTip(quendal::tr(def.tip));
        // The button is measured in both styles and fixed to the larger size, so neighbours do not
        // move when the active page changes. Polishing first makes the size hint reflect the style
        // sheet just set.
        b->setStyleSheet(button_style(true, dark_));
        b->ensurePolished();
        const QSize active_hint = b->sizeHint();
        b->setStyleSheet(button_style(false, dark_));
        b->ensurePolished();
        const QSize hint = b->sizeHint();
        const int w = std::max(active_hint.width(), hint.width()) + 2;
        b->setFixedSize(w, std::max(active_hint.height(), hint.height()));
        min_widths_.append(w);
        buttons_.append(b);
        bar_layout_->addWidget(b);
        const int page = def.page;
        connect(b, &QPushButton::clicked, this, [this, page] { show_page(page); });
    }
    bar_layout_->addStretch(1);
    bar_layout_->addWidget(tools_);
    connect(tools_, &QPushButton::clicked, this, [this] {
        build_tools_menu()->popup(tools_->mapToGlobal(tools_->rect().bottomLeft()));
    });
    bar_->installEventFilter(this);
    outer->addWidget(bar_);

    stack_ = new QStackedWidget(this);
    patwidget = new PatientTabUI();
    pages_.append(patwidget);
    // Each page scrolls where the window is short of what it needs: a
    // stack asks for the largest of its pages, the card beside stays whole.
    const auto page_area = [](QWidget* page) -> QWidget* {
        return page ? scrolling(page, nullptr, Qt::Horizontal | Qt::Vertical) : page;
    };
    stack_->addWidget(page_area(patwidget));
    for (int i = 1; i < PageCount; ++i) {
        QWidget* p = Registry::instance().create(Host::PatientPage, patient_container::page_keys()[i], this);
        // pages_ keeps the page itself for the calls by name, while the stack gets it wrapped in a
        // scroll area. Both grow in the same pass, so one index serves both.
        pages_.append(p);
        stack_->addWidget(page_area(p));
    }
    stack_->setCurrentIndex(Data);
    outer->addWidget(stack_, 1);
    style_buttons();
    refit();
}

// The number comes from `patnum`, or from `nr` when that is blank, and must be in patwidget before
// createPatTable, which reads it there. An empty record only replaces patient_; the list and the
// pages are left as they are.
void PatientContainerTabUI::set_patient(QJsonObject& patient)
{
    patient_ = patient;
    QString n = json_text(patient.value(QStringLiteral("patnum"))).trimmed();
    if (n.isEmpty())
        n = json_text(patient.value(QStringLiteral("nr"))).trimmed();
    if (!n.isEmpty()) {
        patwidget->patnum = n;
        patwidget->createPatTable();
    }
    if (patient.isEmpty())
        return;
    // Both keys get the same trimmed text, so a page may read either one. patient_ is assigned
    // again to hold the completed record too.
    patient.insert(QStringLiteral("nr"), n);
    patient.insert(QStringLiteral("patnum"), n);
    patient_ = patient;
    for (int i : {Forms, Emails, Record, Notes, HomeVisits, Reminders, Timeline, Vaccinations})
        call_set_patient(pages_[i], patient);
    // The timeline otherwise loads when show_page switches to it. If it is already in front, no
    // switch will come, so it loads for the new patient here.
    if (stack_->currentIndex() == Timeline)
        call_load(pages_[Timeline]);
}

// Works on a copy, so the added keys end up in patient_ and the pages but not in the caller's
// object.
void PatientContainerTabUI::set_patient(const QJsonObject& patient)
{
    QJsonObject copy = patient;
    set_patient(copy);
}

void PatientContainerTabUI::createPatTable()
{
    patwidget->createPatTable();
}

QString PatientContainerTabUI::patnum() const
{
    return patwidget->patnum;
}

// Only stores the number. The documents follow with the next createPatTable.
void PatientContainerTabUI::set_patnum(const QString& patnum)
{
    patwidget->patnum = patnum;
}

void PatientContainerTabUI::openfile(const QString& file)
{
    patwidget->openfile(file);
}

int PatientContainerTabUI::current_page() const
{
    return stack_->currentIndex();
}

QList<QPushButton*> PatientContainerTabUI::overflow() const
{
    QList<QPushButton*> list;
    for (int i : overflow_)
        list.append(buttons_[i]);
    return list;
}

// Notes has a stack index but no button, so it is refused like an index out of range. active_ has
// to change before style_buttons and refit, since both read it: a page picked from the overflow
// gets its button into the bar, which can push another one out.
void PatientContainerTabUI::show_page(int index)
{
    if (index == Notes || index < 0 || index >= PageCount)
        return;
    stack_->setCurrentIndex(index);
    active_ = index;
    style_buttons();
    refit();
    // These three load each time they are shown; the other pages keep what set_patient gave them.
    if (index == Reminders || index == Timeline || index == Vaccinations)
        call_load(pages_[index]);
}

void PatientContainerTabUI::style_buttons()
{
    for (int i = 0; i < buttons_.size(); ++i)
        buttons_[i]->setStyleSheet(button_style(bar_order()[i] == active_, dark_));
}

// With a tools button 90 wide, fit_bar gets 2 * 90 + 8 = 188 as tools width and takes off one more
// spacing itself.
void PatientContainerTabUI::refit()
{
    const int active = int(bar_order().indexOf(active_));
    // The spacer before the buttons, which keeps them centred, takes as much
    // room as the tools button after them.
    const int tools = 2 * tools_->width() + kSpacing;
    const patient_container::BarFit fit =
        patient_container::fit_bar(min_widths_, active, bar_->width(), kMarginLeft, kMarginRight, tools, kSpacing);
    for (int i = 0; i < buttons_.size(); ++i)
        buttons_[i]->setVisible(fit.visible[i]);
    overflow_ = fit.overflow;
    tools_->setText(overflow_.isEmpty() ? quendal::tr("Werkzeuge ▾") : quendal::tr("Mehr ▾"));
}

// Only resizes of the bar matter here. The result of the base class is returned so that the bar
// still receives the event.
bool PatientContainerTabUI::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == bar_ && event->type() == QEvent::Resize)
        refit();
    return QWidget::eventFilter(watched, event);
}

// Deletes the previous menu first, so a returned pointer is good only until the next call. An
// overflow entry clicks its hidden button and thus takes the same way through show_page as a
// visible one.
QMenu* PatientContainerTabUI::build_tools_menu()
{
    delete menu_;
    menu_ = new QMenu(this);
    menu_->setToolTipsVisible(true);
    for (QPushButton* b : overflow()) {
        QAction* a = menu_->addAction(b->text());
        connect(a, &QAction::triggered, b, &QPushButton::click);
    }
    if (!overflow_.isEmpty())
        menu_->addSeparator();
    QAction* search = menu_->addAction(QStringLiteral("Akte durchsuchen …"));
    search->setToolTip(QStringLiteral("Dokumente, Karteieinträge, Notizen, Formulare, E-Mails, Hausbesuche und Anrufe "
                                      "dieses Patienten durchsuchen oder eine Frage an die Akte stellen"));
    connect(search, &QAction::triggered, this, [this] { open_record_search(); });
    QAction* ai = menu_->addAction(QStringLiteral("KI-Verschlagwortung …"));
    ai->setToolTip(QStringLiteral("Dokumente dieses Patienten per KI verschlagworten"));
    connect(ai, &QAction::triggered, this, [this] { open_tool(keys::window::kBatchAi, true, {}); });
    QAction* share = menu_->addAction(QStringLiteral("Unterlagen anfordern …"));
    share->setToolTip(QStringLiteral("Dem Patienten einen sicheren Link zum Hochladen von Unterlagen schicken"));
    connect(share, &QAction::triggered, this, [this] {
        open_tool(keys::window::kDocumentShare, true, {{keys::arg::kKind, QStringLiteral("upload")}});
    });
    return menu_;
}

// `ok` turns false for text that is not a whole number, an empty one included; both callers then
// open nothing.
qint64 PatientContainerTabUI::tool_patnum(bool* ok) const
{
    return patwidget->patnum.trimmed().toLongLong(ok);
}

// The callback holds a QPointer instead of `this`: it becomes null when the container is
// destroyed, and a late pick then does nothing.
void PatientContainerTabUI::open_record_search()
{
    bool ok = false;
    const qint64 n = tool_patnum(&ok);
    if (!ok)
        return;
    // Documents found open from the document list, as a click there would.
    QPointer<PatientContainerTabUI> self(this);
    show_record_search(this, QString::number(n), patient_container::tools_label(n, patient_),
                       [self](const QString& file, const QString&) {
                           if (self)
                               self->openfile(file);
                       });
}

// Number and label are inserted after `extra` and so replace entries with the same keys. The
// registry may deliver a dialog or a plain widget, and each is opened its own way.
void PatientContainerTabUI::open_tool(keys::Key key, bool modal, const QVariantMap& extra)
{
    bool ok = false;
    const qint64 n = tool_patnum(&ok);
    if (!ok)
        return;
    QVariantMap args = extra;
    args.insert(keys::arg::kPatnum, n);
    args.insert(keys::arg::kLabel, patient_container::tools_label(n, patient_));
    QWidget* w = Registry::instance().create(Host::Window, key, this, args);
    if (auto* dialog = qobject_cast<QDialog*>(w)) {
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        if (modal) {
            // exec returns only once the dialog is closed, and because of WA_DeleteOnClose the
            // dialog must not be touched afterwards. The list is then read again after the tagging
            // tool has run.
            dialog->exec();
            if (key == keys::window::kBatchAi)
                createPatTable();
        } else {
            dialog->show();
        }
        return;
    }
    // The widget is created with the container as parent; without the window flag it would be
    // shown inside the container instead of as a window of its own.
    w->setWindowFlag(Qt::Window, true);
    w->setAttribute(Qt::WA_DeleteOnClose);
    w->show();
    if (modal && key == keys::window::kBatchAi)
        createPatTable();
}

} // namespace quendal
