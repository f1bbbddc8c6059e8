/*
 * Walks the running application from window to window and calls the visitor with a readable name
 * and the widget at each stop. tour() fixes the order: main window tabs, calendar views, patient
 * window, registry windows, editing dialogs, long texts, document viewer, and the settings once
 * become_admin has run. A stop opens or switches something, lets settle() run the event loop, then
 * visits. Events handled on the way can destroy a window, so the stages hold QPointers and test
 * them again before going on. Some stages also add registry keys to a shared set, which tour()
 * returns.
 */
#include "tests/app/layout/layout_tour.h"

#include "administration/settings/settings_dialog.h"
#include "archive/inbox/archiv_tab.h"
#include "archive/viewer/fileviewer.h"
#include "communication/chat/chat_tab.h"
#include "communication/mailtab/email_tab.h"
#include "communication/contacts/contact_dialog.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"
#include "core/registry.h"
#include "core/registry_keys.h"
#include "core/session/login_dialog.h"
#include "core/shell/mainwindow.h"
#include "core/shell/side_panel.h"
#include "core/startup/shutdown.h"
#include "core/ui/dialogs.h"
#include "core/viewer_open.h"
#include "core/worker_keeper.h"
#include "forms/designer/briefpapier_designer.h"
#include "forms/dialogs/alert_rule_dialog.h"
#include "forms/dialogs/field_dialog.h"
#include "forms/editor/form_editor.h"
#include "organisation/calendar/calendar_tab.h"
#include "organisation/tasks/task_tab.h"
#include "patient/homevisit/homevisit_dialog.h"
#include "patient/reminder/reminder_api.h"
#include "patient/reminder/reminder_tab.h"
#include "patient/vaccination/vaccination_api.h"
#include "patient/vaccination/vaccination_tab.h"
#include "patient/window/patient_container.h"
#include "patient/window/patient_files.h"
#include "patient/window/patshow.h"

#include <QApplication>
#include <QDate>
#include <QDateTime>
#include <QDialog>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QThread>

namespace quendal::layout {

namespace k = keys;

// Runs the event loop until the window has its data and its final layout. The time given is spent
// twice, before and after the wait for background work, so settle(400) takes at least 800 ms. Work
// that outlasts the 30 seconds only causes a warning: the stop is then visited in whatever state
// it has reached.
void settle(int ms)
{
    // The short sleep between rounds keeps the loop from using a full core while nothing is
    // pending. The bound is tested only between rounds, so a slow event handler can stretch it.
    const auto spin = [](int bound) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < bound) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(5);
        }
    };
    // Showing a window or switching a tab may start its loading only from a queued event. Without
    // this first round wait_idle could find no work yet and return too early.
    spin(ms);
    // Returns once the answers are in; a slow machine (a sanitizer build
    // beside other work) needs more than a few seconds for them.
    if (!WorkerKeeper::instance().wait_idle(std::chrono::seconds(30)))
        qWarning("layout tour: background work still running after 30 s");
    // Results that the workers post to this thread are handled here; wait_idle alone says only
    // that the work is done, not that the widgets have taken it in.
    spin(ms);
    // What the last answers changed is laid out before anyone looks. A
    // widget laid out anew may change its own size constraints and so ask
    // its parent's layout for another pass, posted meanwhile: those passes
    // run too, up to the window.
    for (int pass = 0; pass < 8; ++pass) {
        // A null receiver means the pending layout requests of all objects are delivered. A pass
        // with nothing pending returns at once, so the fixed eight passes need no early exit.
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    }
}

namespace {

// Tests the condition before the clock, so one that already holds returns without delay. False
// means the time ran out. The callers here ignore the result: they check the pointer their
// condition has set, or carry on with what is there.
bool wait_until(const std::function<bool()>& done, int ms = 10000)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// Turns a tab or button text into a name for the report: the mnemonic marker goes, so "&Kalender "
// becomes "Kalender".
QString plain(QString text)
{
    text.remove(QLatin1Char('&'));
    return text.trimmed();
}

// Each tab of every shown tab widget below `root`, one after the other.
void inner_tabs(const QString& name, QWidget* window, QWidget* root, const Visitor& visit)
{
    // Collected before the first switch, as switching tabs changes what is visible. Only tab
    // widgets visible now count, so one nested in a hidden page of another is left out. A single
    // tab needs no stop, because the caller has already visited it with its window, and the window
    // test keeps out tab widgets of child dialogs.
    QList<QPointer<QTabWidget>> found;
    for (QTabWidget* t : root->findChildren<QTabWidget*>())
        if (t->isVisible() && t->window() == window && t->count() > 1)
            found << t;
    for (const QPointer<QTabWidget>& t : found) {
        if (!t)
            continue;
        // The current tab is the one the caller has just visited, so it is skipped and restored at
        // the end. With three tabs and index 1 current, the visits go to 0 and 2, then the widget
        // returns to 1.
        const int was = t->currentIndex();
        // Both the pointer and the count are read anew each round, since a visit or the events in
        // settle() may delete the tab widget or change its tabs.
        for (int i = 0; t && i < t->count(); ++i) {
            if (i == was || !t->isTabEnabled(i) || !t->isTabVisible(i))
                continue;
            t->setCurrentIndex(i);
            settle(150);
            if (t)
                visit(name + QStringLiteral(" / ") + plain(t->tabText(i)), window);
        }
        if (t)
            t->setCurrentIndex(was);
    }
}

// One window to open: its registry key and the arguments handed to create(). A key may occur
// several times with different arguments, as kBatchAi and kDocumentShare do, to show the window's
// variants.
struct WindowStop {
    keys::Key key;
    QVariantMap args;
};

QList<WindowStop> window_stops()
{
    // Fetched before the list is built so that the kEditPatient stop gets a filled record. An
    // answer that is no object becomes an empty one, and the stop stays in the list.
    const QJsonObject record =
        servcon::get_jsondata(QStringLiteral("patientnum"), encode_segment(QStringLiteral("1001"))).toObject();
    QJsonObject intern{{QStringLiteral("email"), QStringLiteral("intern")}, {QStringLiteral("name"), QStringLiteral("Intern")}};
    QJsonObject user{{QStringLiteral("username"), QStringLiteral("arzt")}, {QStringLiteral("name"), QStringLiteral("Dr. Arzt")}};
    return {
        {k::window::kSetupWizard, {}},
        {k::window::kRecordSearch, {}},
        {k::window::kBatchAi, {}},
        {k::window::kBatchAi, {{k::arg::kPatnum, 1001}, {k::arg::kLabel, QStringLiteral("Müller, Hans")}}},
        {k::window::kUpdateCheck, {}},
        {k::window::kEmailCompose,
         {{k::arg::kMode, QStringLiteral("compose")}, {k::arg::kAccounts, QVariantList{intern.toVariantMap()}}}},
        {k::window::kSmsSend, {{k::arg::kMobil, QStringLiteral("0170 1234567")}}},
        {k::window::kEmailSend, {{k::arg::kToEmail, QStringLiteral("patient@example.org")}}},
        {k::window::kMailSend, {}},
        {k::window::kContacts, {}},
        {k::window::kAddContact, {}},
        {k::window::kExportPatient, {{k::arg::kPatnum, QStringLiteral("1001")}}},
        {k::window::kFormular, {}},
        {k::window::kHomeVisitWindow, {}},
        {k::window::kFreeSlotDialog,
         {{k::arg::kUsers, QVariantList{QVariant::fromValue(user)}},
          {k::arg::kUserName, QStringLiteral("arzt")},
          {k::arg::kDuration, 30},
          {k::arg::kFirstDay, QDate::currentDate()},
          {k::arg::kKind, QStringLiteral("home_visit")},
          {k::arg::kPatientNumber, QStringLiteral("1001")},
          {k::arg::kTitle, QStringLiteral("Hausbesuch")}}},
        {k::window::kEditPatient, {{k::arg::kPatnum, QStringLiteral("1001")}, {k::arg::kRecord, record}}},
        {k::window::kBugReport, {{k::arg::kKind, QStringLiteral("bug")}}},
        {k::window::kConnectionDialog, {}},
        {k::window::kConnectionRestored, {}},
        {k::window::kFaxSend, {{k::arg::kFile, QStringLiteral("scan_20250120_074512.pdf")}, {k::arg::kPatnum, QStringLiteral("1001")}}},
        {k::window::kDocumentShare,
         {{k::arg::kKind, QStringLiteral("upload")}, {k::arg::kPatnum, QStringLiteral("1001")}, {k::arg::kLabel, QStringLiteral("Müller, Hans")}}},
        {k::window::kDocumentShare,
         {{k::arg::kKind, QStringLiteral("download")}, {k::arg::kPatnum, QStringLiteral("1001")},
          {k::arg::kFile, QStringLiteral("scan_20250120_074512.pdf")}, {k::arg::kTitle, QStringLiteral("Befund")}}},
        {k::window::kScanProgress, {}},
        {k::window::kVoicemail, {{k::arg::kTaskId, qint64(1)}}},
        {k::window::kOnlineReply, {{k::arg::kTaskId, qint64(1)}}},
        {k::window::kPatientAssign, {}},
    };
}

// Each tab is visited as a whole first, then its inner tabs, then the archive's pages if it holds
// them. inner_tabs relies on this order, because it leaves out the tab that is current when it
// starts.
void main_tabs(MainWindow* main, const Visitor& visit)
{
    QTabWidget* tabs = main->tab_widget();
    for (int i = 0; i < tabs->count(); ++i) {
        tabs->setCurrentIndex(i);
        settle(400);
        const QString name = QStringLiteral("Hauptfenster / ") + plain(tabs->tabText(i));
        visit(name, main);
        inner_tabs(name, main, tabs->widget(i), visit);
        // The archive's sub-tabs are buttons over a stack.
        if (auto* archive = tabs->widget(i)->findChild<ArchivTabUI*>();
            archive || (archive = qobject_cast<ArchivTabUI*>(tabs->widget(i)))) {
            // findChild does not return the object it is called on, hence the second attempt above
            // with the tab's own widget.
            for (int p = 0; p < ArchivTabUI::kPages; ++p) {
                // A click on a disabled button does nothing, so without this test the previous
                // page would be visited again under the wrong name.
                QPushButton* b = archive->button(p);
                if (!b || !b->isVisible() || !b->isEnabled())
                    continue;
                b->click();
                settle(400);
                visit(name + QStringLiteral(" / ") + plain(b->text()), main);
            }
            // Leaves the archive on its first page again, whichever page the loop ended on.
            if (QPushButton* b = archive->button(0))
                b->click();
        }
    }
    tabs->setCurrentIndex(0);
}

// Opens the patient window through the main window, waits for its data and visits it once as a
// whole and once for each page button. If no such window appears in time, the stage ends without
// adding kPatShow to the set.
void patient_pages(MainWindow* main, const Visitor& visit, QSet<QString>& shown)
{
    main->open_patient(QStringLiteral("1001"));
    PatShow* patient = nullptr;
    // The window is looked for among the top-level widgets, since open_patient is not used for a
    // result here. The condition stores the pointer as a side effect, and that pointer is what
    // counts afterwards.
    wait_until([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* p = qobject_cast<PatShow*>(w); p && p->isVisible())
                patient = p;
        return patient != nullptr;
    });
    if (!patient)
        return;
    // The container and its table may come later than the window, so each level is tested before
    // it is used. A table still without rows after the wait does not stop the tour.
    wait_until([&] {
        return patient->container(0) && patient->container(0)->patwidget
               && patient->container(0)->patwidget->table()->rowCount() > 0;
    });
    settle(400);
    QPointer<PatShow> guard(patient);
    PatientContainerTabUI* container = patient->container(0);
    // Added by hand, because this window is not opened through window_stops(), where
    // registry_windows would record it.
    shown << QString(k::window::kPatShow);
    visit(QStringLiteral("Patientenfenster"), patient);
    if (container) {
        const QList<QPushButton*> buttons = container->page_buttons();
        for (QPushButton* b : buttons) {
            // A page or its visit may have closed the window, and its buttons must not be touched
            // after that.
            if (!guard)
                return;
            b->click();
            settle(300);
            visit(QStringLiteral("Patientenfenster / ") + plain(b->text()), patient);
        }
    }
    // Closed but not deleted: the main window opened it, not the tour.
    if (guard)
        guard->close();
    settle(100);
}

// Creates each stop's window, shows it, visits it with its tabs and destroys it before the next
// one. A key that create() has no widget for, or whose window is gone after settling, stays out of
// the set unless another stop with that key succeeds.
void registry_windows(MainWindow* main, const Visitor& visit, QSet<QString>& shown)
{
    for (const WindowStop& stop : window_stops()) {
        QWidget* w = Registry::instance().create(Host::Window, stop.key, main, stop.args);
        if (!w)
            continue;
        QPointer<QWidget> guard(w);
        // A widget with a parent would otherwise be drawn inside the main window. inner_tabs would
        // then find none of its tabs, because their window() would be the main window and not w.
        // Changing the flag hides a widget, so show() has to come after it.
        if (!w->isWindow())
            w->setWindowFlag(Qt::Window, true);
        w->show();
        settle(400);
        if (!guard)
            continue; // a window that closed itself
        const QString name = QStringLiteral("Fenster ") + QString(stop.key)
                             + (stop.args.isEmpty() ? QString() : QStringLiteral(" (mit Angaben)"));
        // A set, so the two kBatchAi stops leave one entry.
        shown << QString(stop.key);
        visit(name, w);
        inner_tabs(name, w, w, visit);
        // close() lets the window run its own closing code. The delete then removes it even if it
        // refused to close, and does nothing if closing has already cleared the guard.
        if (guard) {
            guard->close();
            delete guard.data();
        }
        settle(50);
    }
}

// A window of the tour's own making: shown, looked at with its tabs, gone.
void look_at(const QString& name, QWidget* w, const Visitor& visit)
{
    // Takes ownership of w: the widget is deleted here in any case, so callers pass a fresh one
    // and keep no pointer to it.
    QPointer<QWidget> guard(w);
    w->show();
    settle(300);
    if (!guard)
        return;
    visit(name, w);
    inner_tabs(name, w, w, visit);
    if (guard) {
        guard->close();
        delete guard.data();
    }
    settle(50);
}

// The dialogs the windows open for editing, as a user opens them: through
// the tabs where they offer it (the modal hook sees them), else built as
// their window builds them, with the demo's data.
void editing_dialogs(MainWindow* main, const Visitor& visit)
{
    // These calls are visited from within: the modal hook set by tour() shows the dialog, visits
    // it and answers Rejected. This stage therefore has to run while the hook is set.
    if (auto* cal = qobject_cast<calendar::CalendarTabUI*>(main->tab_object(k::tab::kKalender))) {
        cal->create_appointment(booking::AppointmentPreset::on(QDateTime(QDate::currentDate(), QTime(10, 0))));
        cal->create_vacation();
    }
    if (auto* tasks = qobject_cast<tasks::TaskTabUI*>(main->tab_object(k::tab::kAufgaben))) {
        // Read while still loading, the list could be empty, and the dialogs for editing and
        // sharing a task would be skipped.
        wait_until([tasks] { return !tasks->loading(); });
        tasks->create_task();
        if (!tasks->tasks().isEmpty()) {
            const QJsonObject task = tasks->tasks().first().toObject();
            tasks->edit_task_direct(task);
            tasks->share_task(task);
        }
    }
    const QJsonObject consent = servcon::reminder_consent(1001).object();
    look_at(QStringLiteral("Erinnerung"), new ReminderDialog(main, QStringLiteral("Müller, Hans"), {}, consent), visit);
    const QJsonObject catalog = servcon::vaccine_catalog().object();
    look_at(QStringLiteral("Impfung"), new VaccinationDialog(main, {}, catalog), visit);
    look_at(QStringLiteral("Hausbesuch"), new HomeVisitDialog(main), visit);
    look_at(QStringLiteral("Kontakt"), new ContactDialog(main), visit);
    // One field each of type text, select and number. The field dialog gets the select, the one
    // with options; the rule dialog gets all three.
    const QJsonArray fields{
        QJsonObject{{"id", "field_1"}, {"type", "text"}, {"label", "Name"}},
        QJsonObject{{"id", "field_2"}, {"type", "select"}, {"label", "Versicherung"}, {"options", QJsonArray{"gesetzlich", "privat"}}},
        QJsonObject{{"id", "field_3"}, {"type", "number"}, {"label", "Körpergewicht in Kilogramm"}}};
    look_at(QStringLiteral("Feld"), new forms::FormFieldDialog(main, fields.at(1).toObject()), visit);
    look_at(QStringLiteral("Warnregel"), new forms::AlertRuleDialog(main, fields), visit);
    look_at(QStringLiteral("Briefpapier-Designer"), new BriefpapierDesignerDialog(main), visit);
    // A label of one long word must not widen the preview's cards.
    QJsonArray editor_fields = fields;
    // Appended to a copy, so the list used above keeps its three fields. The word has 43 letters;
    // six in a row make 258, cut to 240, with no space at which the label could wrap.
    editor_fields.append(QJsonObject{{"id", "field_4"}, {"type", "text"},
                                     {"label", QStringLiteral("Medikamentenunverträglichkeitsdokumentation").repeated(6).left(240)}});
    look_at(QStringLiteral("Formular-Editor"),
            new forms::FormEditorWindow(main,
                                        QJsonObject{{"title", "Anamnesebogen"},
                                                    {"description", "Bitte vor dem Termin ausfüllen."},
                                                    {"fields", editor_fields}},
                                        {}, QJsonValue(), true),
            visit);
    look_at(QStringLiteral("Über"), new InfoScreen(main), visit);
    // Has no parent that would delete it, so it depends on look_at to do so.
    look_at(QStringLiteral("Anmeldung"), new Login, visit);
}

// The calendar's views beside the month, which the main tabs show.
void calendar_views(MainWindow* main, const Visitor& visit)
{
    auto* cal = qobject_cast<calendar::CalendarTabUI*>(main->tab_object(k::tab::kKalender));
    if (!cal)
        return;
    QTabWidget* tabs = main->tab_widget();
    tabs->setCurrentWidget(cal);
    for (const QString& view : {QStringLiteral("week"), QStringLiteral("day")}) {
        cal->change_view(view);
        settle(300);
        visit(QStringLiteral("Hauptfenster / Kalender / ") + view, main);
    }
    // Puts back the month view and the first tab, so later stages find the main window as
    // main_tabs left it.
    cal->change_view(QStringLiteral("month"));
    tabs->setCurrentIndex(0);
}

// The chat with long messages and a mail with six attachments, one with a long name.
void long_texts(MainWindow* main, const Visitor& visit)
{
    QTabWidget* tabs = main->tab_widget();
    if (auto* chat = qobject_cast<chat::ChatTabUI*>(main->tab_object(k::tab::kChat))) {
        tabs->setCurrentWidget(chat);
        const QString words = QStringLiteral("Bitte denken Sie daran, die Befunde von Frau Müller vor der Visite "
                                             "noch einmal durchzusehen und die Laborwerte nachzutragen. ");
        // Three ways to strain a message bubble: prose that wraps at spaces, an address with 210
        // characters of "befund_" and no space, and 21 short lines that make it tall.
        const QStringList messages = {words.repeated(8), QStringLiteral("https://praxis.example.org/dokumente/")
                                                             + QStringLiteral("befund_").repeated(30) + QStringLiteral(".pdf"),
                                      QStringLiteral("Zeile\n").repeated(20) + QStringLiteral("Ende?")};
        // Handed straight to the tab, so the stop does not depend on what messages the server
        // holds.
        for (const QString& text : messages)
            chat->handle_message(QJsonObject{{"type", "message"}, {"message", text}, {"username", "mfa"},
                                             {"timestamp", "09:15"}});
        settle(300);
        visit(QStringLiteral("Hauptfenster / Chat (lange Nachrichten)"), main);
        // The chat collapses the side panel; opened by hand, it leaves the
        // messages less room.
        if (auto* panel = main->side_panel_container()->findChild<SidePanel*>(); panel && !panel->is_shown()) {
            panel->set_shown(true);
            settle(300);
            visit(QStringLiteral("Hauptfenster / Chat (lange Nachrichten, Seitenleiste offen)"), main);
            // Back to collapsed, the state in which the panel was found.
            panel->set_shown(false);
        }
    }
    if (auto* mail = qobject_cast<mailtab::EmailClientTabUI*>(main->tab_object(k::tab::kEmail))) {
        tabs->setCurrentWidget(mail);
        settle(300);
        // Six attachments, the first with a long name: the header above
        // them stays whole, each row shows its name and buttons.
        QJsonArray attachments{QJsonObject{
            {"name", QStringLiteral("Befundbericht_Kardiologie_").repeated(11).left(296) + QStringLiteral(".pdf")},
            {"content_type", "application/pdf"}, {"size", 48213}}};
        for (const char* name : {"Laborwerte_Dezember.pdf", "EKG_17.12.2026.pdf", "Röntgen_Thorax.jpg",
                                 "Überweisung_Müller.pdf", "Medikationsplan.xml"})
            attachments.append(QJsonObject{{"name", QString::fromUtf8(name)}, {"content_type", "application/pdf"}, {"size", 20480}});
        // The mail is built here and given to the tab directly, so the attachments are the same on
        // each run.
        mail->display_emails(QJsonArray{QJsonObject{
            {"id", "4711"}, {"subject", "Befund"}, {"from", "Labor Süd <labor@example.org>"},
            {"to", "praxis@example.org"}, {"date", "17.12.2026 09:15"}, {"body", "Anbei der Befund."},
            {"has_attachments", true}, {"attachments", attachments}}});
        settle(100);
        // item(0) of an empty list is null, so the details are opened only if the mail has made it
        // into the list.
        if (mail->list()->count() > 0)
            mail->show_email_details(mail->list()->item(0));
        settle(300);
        // The name itself reports a mismatch: if the tab does not list as many attachments as the
        // mail has, it ends in ", nicht gezeigt)". A layout without findings would otherwise hide
        // that rows are missing.
        visit(QStringLiteral("Hauptfenster / E-Mail (sechs Anhänge, einer mit langem Namen%1)")
                  .arg(mail->attachment_names().size() != attachments.size() ? QStringLiteral(", nicht gezeigt") : QString()),
              main);
    }
    tabs->setCurrentIndex(0);
}

// The viewer with one document in two tabs, as the archive opens it.
void document_viewer(const Visitor& visit)
{
    const QString file = QStringLiteral("scan_20250120_074512.pdf");
    viewer::open_document(QStringLiteral("Scan"), file);
    viewer::open_document(QStringLiteral("Scan"), file);
    fileviewer::PdfViewer* shown = nullptr;
    // open_document is not used for a result, so the viewer is found as the patient window is:
    // among the visible top-level widgets, with the pointer set by the condition.
    wait_until([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* v = qobject_cast<fileviewer::PdfViewer*>(w); v && v->isVisible())
                shown = v;
        return shown != nullptr;
    });
    if (!shown)
        return;
    QPointer<QWidget> guard(shown);
    settle(600);
    if (guard)
        visit(QStringLiteral("Dokumentenbetrachter"), shown);
    // Closed and not deleted, as the viewer was not created by the tour itself.
    if (guard)
        guard->close();
    settle(100);
}

// Creates the settings through the registry, but visits them page by page by their keys instead of
// as one window. It runs after become_admin, so the dialog is built with the rights of that
// session.
void settings(MainWindow* main, const Visitor& visit, QSet<QString>& shown)
{
    QWidget* w = Registry::instance().create(
        Host::Window, k::window::kSettings, main,
        {{k::arg::kCalendarTab, QVariant::fromValue<QObject*>(main->tab_object(k::tab::kKalender))}});
    auto* dialog = qobject_cast<CustomDialog*>(w);
    if (!dialog) {
        // Covers both a missing window, where deleting null does nothing, and a widget of another
        // type. Either way kSettings stays out of the set.
        delete w;
        return;
    }
    QPointer<CustomDialog> guard(dialog);
    dialog->show();
    settle(300);
    shown << QString(k::window::kSettings);
    for (const QString& key : dialog->keys()) {
        if (!guard)
            return;
        dialog->switch_content(key);
        settle(300);
        const QString name = QStringLiteral("Einstellungen / ") + key;
        visit(name, dialog);
        // Only the current page is searched for tabs, and only after a new check, since the visit
        // may have closed the dialog or there may be no page.
        if (guard && dialog->current_page())
            inner_tabs(name, dialog, dialog->current_page(), visit);
    }
    if (guard) {
        guard->close();
        delete guard.data();
    }
    settle(50);
}

} // namespace

// The map is empty, so no window is excused at present. It is built once and lives until the
// program ends, so the reference stays valid.
const QMap<QString, QString>& windows_not_toured()
{
    // key → why the tour cannot open it (e.g. it needs a device).
    static const QMap<QString, QString> none;
    return none;
}

// Returns the registry keys of the windows that were really shown; dialogs built directly by
// look_at or seen through the modal hook are visited but not listed. become_admin may be empty, in
// which case the settings are visited with the rights the session already has.
QSet<QString> tour(MainWindow* main, const Visitor& visit, const std::function<void()>& become_admin)
{
    QSet<QString> shown;
    // A dialog run modally on the way is seen, then turned down.
    dialogs::set_modal_hook([&visit](QDialog* d) {
        // Shown without exec(), so no nested loop waits for a user. The code that asked for the
        // dialog goes on as if it had been cancelled.
        d->show();
        settle(200);
        visit(QStringLiteral("Dialog ") + d->windowTitle(), d);
        return int(QDialog::Rejected);
    });
    main_tabs(main, visit);
    calendar_views(main, visit);
    patient_pages(main, visit, shown);
    registry_windows(main, visit, shown);
    editing_dialogs(main, visit);
    long_texts(main, visit);
    document_viewer(visit);
    // The administration's pages are an administrator's.
    if (become_admin)
        become_admin();
    settings(main, visit, shown);
    // The hook holds a reference to visit, which may not outlive this call, so it has to be
    // cleared before returning.
    dialogs::set_modal_hook({});
    return shown;
}

} // namespace quendal::layout
