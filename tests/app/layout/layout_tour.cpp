#include "tests/app/layout/layout_tour.h"

#include "administration/settings/settings_dialog.h"
#include "archive/inbox/archiv_tab.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"
#include "core/registry.h"
#include "core/registry_keys.h"
#include "core/shell/mainwindow.h"
#include "core/ui/dialogs.h"
#include "core/worker_keeper.h"
#include "patient/window/patient_container.h"
#include "patient/window/patient_files.h"
#include "patient/window/patshow.h"

#include <QApplication>
#include <QDate>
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

void settle(int ms)
{
    const auto spin = [](int bound) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < bound) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(5);
        }
    };
    spin(ms);
    WorkerKeeper::instance().wait_idle(std::chrono::seconds(5));
    spin(ms);
}

namespace {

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

QString plain(QString text)
{
    text.remove(QLatin1Char('&'));
    return text.trimmed();
}

// Each tab of every shown tab widget below `root`, one after the other.
void inner_tabs(const QString& name, QWidget* window, QWidget* root, const Visitor& visit)
{
    QList<QPointer<QTabWidget>> found;
    for (QTabWidget* t : root->findChildren<QTabWidget*>())
        if (t->isVisible() && t->window() == window && t->count() > 1)
            found << t;
    for (const QPointer<QTabWidget>& t : found) {
        if (!t)
            continue;
        const int was = t->currentIndex();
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

struct WindowStop {
    keys::Key key;
    QVariantMap args;
};

QList<WindowStop> window_stops()
{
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
        {k::window::kScanProgress, {}},
        {k::window::kVoicemail, {{k::arg::kTaskId, qint64(1)}}},
        {k::window::kOnlineReply, {{k::arg::kTaskId, qint64(1)}}},
        {k::window::kPatientAssign, {}},
    };
}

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
            for (int p = 0; p < ArchivTabUI::kPages; ++p) {
                QPushButton* b = archive->button(p);
                if (!b || !b->isVisible() || !b->isEnabled())
                    continue;
                b->click();
                settle(400);
                visit(name + QStringLiteral(" / ") + plain(b->text()), main);
            }
            if (QPushButton* b = archive->button(0))
                b->click();
        }
    }
    tabs->setCurrentIndex(0);
}

void patient_pages(MainWindow* main, const Visitor& visit)
{
    main->open_patient(QStringLiteral("1001"));
    PatShow* patient = nullptr;
    wait_until([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* p = qobject_cast<PatShow*>(w); p && p->isVisible())
                patient = p;
        return patient != nullptr;
    });
    if (!patient)
        return;
    wait_until([&] {
        return patient->container(0) && patient->container(0)->patwidget
               && patient->container(0)->patwidget->table()->rowCount() > 0;
    });
    settle(400);
    QPointer<PatShow> guard(patient);
    PatientContainerTabUI* container = patient->container(0);
    visit(QStringLiteral("Patientenfenster"), patient);
    if (container) {
        const QList<QPushButton*> buttons = container->page_buttons();
        for (QPushButton* b : buttons) {
            if (!guard)
                return;
            b->click();
            settle(300);
            visit(QStringLiteral("Patientenfenster / ") + plain(b->text()), patient);
        }
    }
    if (guard)
        guard->close();
    settle(100);
}

void registry_windows(MainWindow* main, const Visitor& visit)
{
    for (const WindowStop& stop : window_stops()) {
        QWidget* w = Registry::instance().create(Host::Window, stop.key, main, stop.args);
        if (!w)
            continue;
        QPointer<QWidget> guard(w);
        if (!w->isWindow())
            w->setWindowFlag(Qt::Window, true);
        w->show();
        settle(400);
        if (!guard)
            continue; // a window that closed itself
        const QString name = QStringLiteral("Fenster ") + QString(stop.key)
                             + (stop.args.isEmpty() ? QString() : QStringLiteral(" (mit Angaben)"));
        visit(name, w);
        inner_tabs(name, w, w, visit);
        if (guard) {
            guard->close();
            delete guard.data();
        }
        settle(50);
    }
}

void settings(MainWindow* main, const Visitor& visit)
{
    QWidget* w = Registry::instance().create(
        Host::Window, k::window::kSettings, main,
        {{k::arg::kCalendarTab, QVariant::fromValue<QObject*>(main->tab_object(k::tab::kKalender))}});
    auto* dialog = qobject_cast<CustomDialog*>(w);
    if (!dialog) {
        delete w;
        return;
    }
    QPointer<CustomDialog> guard(dialog);
    dialog->show();
    settle(300);
    for (const QString& key : dialog->keys()) {
        if (!guard)
            return;
        dialog->switch_content(key);
        settle(300);
        const QString name = QStringLiteral("Einstellungen / ") + key;
        visit(name, dialog);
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

void tour(MainWindow* main, const Visitor& visit, const std::function<void()>& become_admin)
{
    // A dialog run modally on the way is seen, then turned down.
    dialogs::set_modal_hook([&visit](QDialog* d) {
        d->show();
        settle(200);
        visit(QStringLiteral("Dialog ") + d->windowTitle(), d);
        return int(QDialog::Rejected);
    });
    main_tabs(main, visit);
    patient_pages(main, visit);
    registry_windows(main, visit);
    // The administration's pages are an administrator's.
    if (become_admin)
        become_admin();
    settings(main, visit);
    dialogs::set_modal_hook({});
}

} // namespace quendal::layout
