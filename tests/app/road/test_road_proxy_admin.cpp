// A proxy in front of the practice server answers a route with its own
// login page (200, HTML) — through the assembled client against the demo:
// every window of the practice's organisation and administration that saves
// says the save failed, keeps its input and leaves the demo's record as it
// was; every page that reads says the answer was unexpected and shows no
// empty practice.

#include "tests/app/road/road_fixture.h"

#include "administration/accesslog/access_log_page.h"
#include "administration/backup/backup_page.h"
#include "administration/healthcheck/health_check_page.h"
#include "administration/patientgroups/patient_groups_page.h"
#include "administration/permissions/permissions_page.h"
#include "administration/practice_pages/practice_pages.h"
#include "administration/settings/settings_dialog.h"
#include "administration/usergroups/usergroup_dialog.h"
#include "administration/usergroups/usergroups_page.h"
#include "administration/users/admin_tab.h"
#include "core/registry.h"
#include "core/ui/dialogs.h"
#include "organisation/absence/vacation_dialog.h"
#include "organisation/booking/appointment_dialog.h"
#include "organisation/calendar/calendar_tab.h"
#include "organisation/calendar_settings/calendar_settings_page.h"
#include "organisation/dashboard/dashboard_tab.h"
#include "organisation/tasks/task_dialog.h"
#include "organisation/tasks/task_tab.h"
#include "tools/demo_server/demo_testseam.h"
#include "tools/demo_server/demo_writeseam.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTableWidget>
#include <QTimeEdit>
#include <QTimer>

#include <functional>
#include <memory>

using namespace quendal;

namespace {

// The day the demo is told to live on, fixed so that its entries and the dates computed here agree
// in each run. It has to be the same value in first_entry() and absence() as in initTestCase().
const QDate kToday(2026, 12, 16);
// The request layer's text for an answer that is not what the route should give. The reading pages
// and most saving windows are checked against it.
const QString kUnexpected = QStringLiteral("Unerwartete Antwort des Servers.");

} // namespace

// The functions above the slots are plain members, so Qt Test does not run them by themselves.
// saveBehindTheProxy picks one by its row's name; it drives one window with the route behind the
// proxy and returns a Save, which the slot then judges. `said`, `failures` and `on_dialog` are
// shared by the steps, so init() and cleanup() reset them around each row.
class TestRoadProxyAdmin : public road::RoadFixture {
    Q_OBJECT

    // Everything the client said: message boxes and the settings dialog's
    // cards, as "title: text".
    QStringList said;
    // Dialogs other than the cards, for the step that runs.
    std::function<int(QDialog*)> on_dialog;

    // Puts both hooks in place and starts with an empty `said`. The hooks hold `this`, so
    // stop_listening() has to take them away before the object ends.
    void listen()
    {
        said.clear();
        msg::set_hook([this](const msg::Request& r) {
            said << r.title + ": " + r.text;
            return r.kind == msg::Kind::Question ? QMessageBox::Yes : QMessageBox::Ok;
        });
        dialogs::set_modal_hook([this](QDialog* d) -> int {
            // The cards are answered here, before on_dialog, so a step has to deal only with its
            // own editors.
            if (auto* card = qobject_cast<SettingsMessageCard*>(d)) {
                said << card->title_text() + ": " + card->message_text();
                return QDialog::Accepted;
            }
            // With no step in charge a dialog is rejected, so an unexpected window cannot hold up
            // the run.
            return on_dialog ? on_dialog(d) : int(QDialog::Rejected);
        });
    }
    void stop_listening()
    {
        // A step leaves its lambda here, with references to its own locals. Dropping it keeps a
        // later dialog from calling into a function that has ended.
        on_dialog = nullptr;
        dialogs::set_modal_hook({});
        road::warn_on_messages();
    }
    bool told(const QString& text) const
    {
        for (const QString& s : said)
            if (s.contains(text))
                return true;
        return false;
    }

    // The pattern is the method, a space and the path, with regular expression parts such as \d+
    // allowed. Matching routes answer with HTML until no_proxy(). Since the method is part of it,
    // a blocked PATCH leaves the GET that stored() needs open.
    void proxy(const QString& pattern) { QVERIFY(demo::setAnswerHtml(demo, pattern)); }
    void no_proxy() { demo::clearAnswerHtml(demo); }

    // The demo's answer read around the client's cache.
    QJsonValue stored(const QString& path)
    {
        // Without this the read could come from an answer cached before the save, and `after`
        // would equal `before` without saying anything about the demo.
        servcon::invalidate_cache();
        return servcon::send_request("GET", path).value;
    }
    // An id that is not in the list gives an empty object, so the field read from it is an empty
    // string.
    QJsonObject stored_in(const QString& path, int id)
    {
        for (const QJsonValue& v : stored(path).toArray())
            if (v.toObject().value("id").toInt() == id)
                return v.toObject();
        return {};
    }

    // Runs the settings dialog from the menu on the page of `key` and hands
    // the page to `drive`.
    void in_settings(const QString& key, const std::function<void(QWidget*)>& drive)
    {
        // Same scheme as a user's: open the menu entry, choose the page, work on it, close the
        // dialog. It returns after the dialog has closed, so what `drive` wrote into the caller's
        // locals is ready by then.
        QAction* entry = road::menu_action(window, QStringLiteral("&Einstellungen"));
        QVERIFY(entry);
        bool reached = false;
        // trigger() below blocks while the dialog is open, so the work is queued beforehand and
        // runs in the dialog's event loop.
        QTimer::singleShot(0, this, [&] {
            auto* dialog = road::wait_top_level<CustomDialog>();
            if (!dialog)
                return;
            // `drive` may close the dialog and so end its life; the QPointer turns null then, and
            // the check afterwards does not touch a dead object.
            QPointer<CustomDialog> guard(dialog);
            if (QPushButton* b = dialog->menu_button(key)) {
                b->click();
                // The page is asked for after the click on its menu button. If the button or the
                // page is missing, `reached` stays false and the check at the end names the key.
                if (QWidget* page = dialog->built(key)) {
                    reached = true;
                    drive(page);
                }
            }
            // Closes the dialog if it is still open; otherwise trigger() would not return.
            if (guard && guard->isVisible())
                guard->reject();
        });
        entry->trigger();
        QVERIFY2(reached, qPrintable(key));
    }

    // The page may be the wanted widget itself or hold it somewhere inside. A null page or one
    // without such a child gives null, so callers test the result first.
    template <class T> static T* inside(QWidget* page)
    {
        if (auto* t = qobject_cast<T*>(page))
            return t;
        return page ? page->findChild<T*>() : nullptr;
    }

    // The failures of a step that runs inside the settings dialog.
    QStringList failures;
    // The steps return a Save, so QVERIFY with its bare return cannot stand in them. check() notes
    // the failure and hands the result back, which lets the step break off; the slot reports
    // `failures` later.
    bool check(bool ok, const QString& what)
    {
        if (!ok)
            failures << what;
        return ok;
    }

    // Passes over home visits, absences and private entries, so the step gets a plain appointment
    // to edit. If the day has none, the entry returned is a default one.
    calendar::CalendarEntry first_entry(calendar::CalendarTabUI* tab)
    {
        for (const calendar::CalendarEntry& e : tab->model()._get_appointments_for_day(kToday))
            if (e.kind != "home_visit" && !e.data.value("is_vacation").toBool() && !e.data.value("is_private").toBool())
                return e;
        return {};
    }

    // ---- the saving windows: each types, saves behind the proxy, and
    // returns what the window still holds; `before`/`after` are the demo's
    // record field around it.
    struct Save {
        // Sets only what will be typed. `kept` stays empty until the step reads it back from the
        // window, so an editor that does not come back fails the comparison with `typed`.
        explicit Save(QString t = {}) : typed(std::move(t)) {}
        QString typed, kept, before, after;
    };

    // The first opening types and saves, the second shows what survived. The record is read before
    // the proxy goes up and again after it is gone.
    Save appointment()
    {
        Save s{"Bitte nüchtern kommen (Proxy)"};
        calendar::CalendarTabUI* tab = calendar_tab();
        if (!check(tab, "calendar tab"))
            return s;
        const calendar::CalendarEntry e = first_entry(tab);
        const int id = e.data.value("id").toInt();
        s.before = stored_in("calendar/appointments/", id).value("description").toString();
        // Counts how often the editor opens; the hook tells typing from reading back by it, and
        // the wait below ends on it.
        int opened = 0;
        on_dialog = [&](QDialog* d) {
            auto* a = qobject_cast<booking::AppointmentDialog*>(d);
            if (!a)
                return int(QDialog::Rejected);
            if (++opened > 1) { // opened again after the failure
                s.kept = a->description_field()->toPlainText();
                return int(QDialog::Rejected);
            }
            a->description_field()->setPlainText(s.typed);
            a->_validate_and_accept();
            return a->result();
        };
        proxy("PATCH calendar/appointments/\\d+");
        tab->edit_appointment(e);
        // The save runs on a worker; the editor opens again after the failure.
        check(QTest::qWaitFor([&] { return opened > 1; }, 10000), "editor opened again");
        // Only now is the proxy lifted: the save runs on a worker, and with the route free too
        // early it could still reach the demo.
        no_proxy();
        s.after = stored_in("calendar/appointments/", id).value("description").toString();
        return s;
    }

    // A failed creation leaves no record to compare, so `before` and `after` are the number of
    // appointments in the demo. The typed value is the first day as an ISO date: 40 days after 16
    // December 2026 is 2027-01-25.
    Save absence()
    {
        Save s{kToday.addDays(40).toString(Qt::ISODate)};
        calendar::CalendarTabUI* tab = calendar_tab();
        if (!check(tab, "calendar tab"))
            return s;
        s.before = QString::number(stored("calendar/appointments/").toArray().size());
        int opened = 0;
        on_dialog = [&](QDialog* d) {
            auto* v = qobject_cast<absence::VacationDialog*>(d);
            if (!v)
                return int(QDialog::Rejected);
            if (++opened > 1) {
                s.kept = v->from_field()->date().toString(Qt::ISODate);
                return int(QDialog::Rejected);
            }
            // Three days in a row starting on the typed date. Only the first of them is read back
            // from the editor.
            v->from_field()->setDate(kToday.addDays(40));
            v->to_field()->setDate(kToday.addDays(42));
            v->_validate_and_accept();
            return v->result();
        };
        proxy("POST calendar/appointments");
        tab->create_vacation();
        // The save runs on a worker; the editor opens again after the failure.
        check(QTest::qWaitFor([&] { return opened > 1; }, 10000), "editor opened again");
        no_proxy();
        s.after = QString::number(stored("calendar/appointments/").toArray().size());
        return s;
    }

    // Works on the first task of the list, whichever it is, so the demo's seed may change as long
    // as there is one.
    Save task()
    {
        Save s{"Rückruf Labor (Proxy)"};
        show_tab(keys::tab::kAufgaben);
        tasks::TaskTabUI* tab = nullptr;
        // The tab is assigned in the predicate and tested first, so loading() and tasks() are not
        // called on null. The list must also be filled, since its first entry is taken next.
        if (!check(QTest::qWaitFor([&] {
                       return (tab = qobject_cast<tasks::TaskTabUI*>(window->tab_object(keys::tab::kAufgaben))) != nullptr
                              && !tab->loading() && !tab->tasks().isEmpty();
                   }, 10000),
                   "task tab"))
            return s;
        const QJsonObject t = tab->tasks().first().toObject();
        const int id = t.value("id").toInt();
        s.before = stored_in("tasks/all", id).value("title").toString();
        int opened = 0;
        on_dialog = [&](QDialog* d) {
            auto* td = qobject_cast<tasks::TaskDialog*>(d);
            if (!td)
                return int(QDialog::Rejected);
            if (++opened > 1) {
                s.kept = td->title_field()->text();
                return int(QDialog::Rejected);
            }
            td->title_field()->setText(s.typed);
            // The dialog only gathers the input here: the hook types and accepts, and the save
            // comes from the tab's edit_task_direct().
            return int(QDialog::Accepted);
        };
        proxy("PATCH tasks/\\d+");
        tab->edit_task_direct(t);
        // The save runs on a worker; the editor opens again after the failure.
        check(QTest::qWaitFor([&] { return opened > 1; }, 10000), "editor opened again");
        no_proxy();
        s.after = stored_in("tasks/all", id).value("title").toString();
        return s;
    }

    // The page stays open when its save fails, so there is no second opening: the field is read
    // back from the same widget after save_finished.
    Save practice_page()
    {
        Save s{"Praxis am Proxy"};
        s.before = stored("settings/praxis/1").toObject().value("name").toString();
        in_settings(keys::settings::kPraxis, [&](QWidget* w) {
            auto* page = inside<PracticeSettingsPage>(w);
            // The page must have loaded before anything is typed, or the answer of its own read
            // could overwrite the text.
            if (!check(page && QTest::qWaitFor([page] { return page->loaded(); }, 10000), "practice page"))
                return;
            // The spy stands before the save and is asked for both cases: wait() sees only signals
            // that come after it, so one sent within the call itself is found through isEmpty().
            QSignalSpy done(page, &PracticeSettingsPage::save_finished);
            page->field("name")->setText(s.typed);
            proxy("PATCH settings/praxis/1");
            page->praxisupdate();
            check(!done.isEmpty() || done.wait(10000), "practice saved");
            // Lifted after the save has ended, while the settings dialog is still open; `after` is
            // read when it has closed.
            no_proxy();
            s.kept = page->field("name")->text();
        });
        s.after = stored("settings/praxis/1").toObject().value("name").toString();
        return s;
    }

    Save user_page()
    {
        Save s{"0761 99 99"};
        // The page edits the user who is logged in, so the record to compare is found by the name
        // in the client's own configuration. It is read by name and saved by number, hence the
        // digits in the pattern.
        const QString me = config::user().value("username").toString();
        s.before = stored("username/" + me).toObject().value("phone").toString();
        in_settings(keys::settings::kUser, [&](QWidget* w) {
            auto* page = inside<UserSettingsPage>(w);
            if (!check(page && QTest::qWaitFor([page] { return page->loaded(); }, 10000), "user page"))
                return;
            QSignalSpy done(page, &UserSettingsPage::save_finished);
            page->field("phone")->setText(s.typed);
            proxy("PATCH username/\\d+");
            page->usersubmit();
            check(!done.isEmpty() || done.wait(10000), "user saved");
            no_proxy();
            s.kept = page->field("phone")->text();
        });
        s.after = stored("username/" + me).toObject().value("phone").toString();
        return s;
    }

    // The user administration: another user's record.
    Save user_admin()
    {
        Save s{"0761 12 34 (Proxy)"};
        s.before = stored("username/mfa").toObject().value("phone").toString();
        in_settings(keys::settings::kAdmin, [&](QWidget* w) {
            auto* page = inside<AdminTabUI>(w);
            if (!check(page && QTest::qWaitFor([page] { return page->loaded(); }, 10000), "user administration"))
                return;
            // The row is found by the user name stored in its item, not by the text shown.
            QListWidgetItem* row = nullptr;
            for (int i = 0; i < page->user_list()->count(); ++i)
                if (page->user_list()->item(i)->data(AdminTabUI::kUsernameRole).toString() == "mfa")
                    row = page->user_list()->item(i);
            if (!check(row, "user mfa listed"))
                return;
            // The phone field is filled from the record of the chosen user. Typing waits for
            // detail_shown, so the detail cannot arrive later and replace the typed number.
            QSignalSpy shown(page, &AdminTabUI::detail_shown);
            page->get_user_detail(row);
            if (!check(!shown.isEmpty() || shown.wait(10000), "user shown"))
                return;
            page->field("phone")->setText(s.typed);
            QSignalSpy done(page, &AdminTabUI::save_finished);
            proxy("PATCH username/\\d+");
            page->patch_user(false);
            check(!done.isEmpty() || done.wait(10000), "user saved");
            no_proxy();
            s.kept = page->field("phone")->text();
        });
        s.after = stored("username/mfa").toObject().value("phone").toString();
        return s;
    }

    Save user_group()
    {
        Save s{"Empfangsteam (Proxy)"};
        // Takes the first group or creates one, so that there is something to edit. This has to
        // happen before the proxy goes up.
        QJsonObject group = stored("settings/usergroups/").toArray().first().toObject();
        if (group.isEmpty())
            group = servcon::send_request("POST", "settings/usergroups", QJsonObject{{"name", "Empfang"}}).object();
        const int id = group.value("id").toInt();
        s.before = stored_in("settings/usergroups/", id).value("name").toString();
        in_settings(keys::settings::kUserGroups, [&](QWidget* w) {
            auto* page = inside<UserGroupsSettingsUI>(w);
            if (!check(page && QTest::qWaitFor([page] { return page->loaded(); }, 10000), "user groups page"))
                return;
            on_dialog = [&](QDialog* d) {
                auto* g = qobject_cast<UserGroupDialog*>(d);
                // The cast is tested first, so the wait does not run on a null dialog. The group's
                // users must be there before the save is clicked.
                if (!g || !QTest::qWaitFor([g] { return g->users_loaded(); }, 10000))
                    return int(QDialog::Rejected);
                g->name_field()->setText(s.typed);
                g->save_button()->click();
                // The save runs while the hook holds the dialog open; busy() turning false marks
                // its end, whatever the outcome.
                check(QTest::qWaitFor([g] { return !g->busy(); }, 10000), "save ended");
                // If the dialog took the HTML for a success and closed with Accepted, `kept` stays
                // empty and the slot's comparison fails.
                s.kept = g->result() == QDialog::Accepted ? QString() : g->name_field()->text();
                return g->result();
            };
            proxy("PATCH settings/usergroups/\\d+");
            // The group is read here with the proxy already up, which works because only the PATCH
            // is blocked. The call returns after the editor has been answered, so the proxy can go
            // at once.
            page->edit_group(stored_in("settings/usergroups/", id));
            no_proxy();
        });
        s.after = stored_in("settings/usergroups/", id).value("name").toString();
        return s;
    }

    // Nothing is typed here: the input is the state of one box, written as "an" or "aus". `before`
    // and `after` are the whole tree of roles as JSON text; Qt keeps the keys of an object sorted,
    // so equal trees give equal texts.
    Save permissions()
    {
        Save s;
        const auto tree = [this] { return QString::fromUtf8(QJsonDocument(stored("settings/permissions/roles").toObject()).toJson()); };
        s.before = tree();
        in_settings(keys::settings::kPermissions, [&](QWidget* w) {
            auto* page = inside<PermissionsSettingsUI>(w);
            if (!check(page && QTest::qWaitFor([page] { return page->loaded(); }, 10000), "permissions page"))
                return;
            QList<QCheckBox*> boxes;
            // The boxes may be built after the page reports loaded, so the predicate searches
            // again at each poll and keeps what it found.
            if (!check(QTest::qWaitFor([&] { return !(boxes = page->categories()->findChildren<QCheckBox*>()).isEmpty(); }, 10000),
                       "permission boxes"))
                return;
            QCheckBox* box = boxes.first();
            // Flipping the box gives the save a change to send, whatever the demo holds for it.
            box->setChecked(!box->isChecked());
            s.typed = box->isChecked() ? "an" : "aus";
            QSignalSpy done(page, &PermissionsSettingsUI::save_finished);
            // Blocks both routes by which permissions are stored, that of a role and that of a
            // user group, so the step does not depend on which of them the page has open.
            proxy("(PUT settings/permissions/roles/.*|PATCH settings/usergroups/\\d+)");
            page->save_permissions();
            check(!done.isEmpty() || done.wait(10000), "permissions saved");
            no_proxy();
            s.kept = box->isChecked() ? "an" : "aus";
        });
        s.after = tree();
        return s;
    }

    Save calendar_settings()
    {
        Save s{"05:30"}; // not what the demo holds: the save has something to send
        // Through QVariant the hour is compared as text, whether the demo sends a string or a
        // number.
        const auto start = [this] { return stored("settings/calendar/1").toObject().value("start_hour").toVariant().toString(); };
        s.before = start();
        in_settings(keys::settings::kKalender, [&](QWidget* w) {
            auto* page = inside<calendar_settings::CalendarSettingsPage>(w);
            if (!check(page, "calendar page") || !check(QTest::qWaitFor([page] { return !page->loading(); }, 10000), "calendar page read"))
                return;
            page->start_hour()->setTime(QTime(5, 30));
            proxy("PATCH settings/calendar/1");
            page->save_calendar_settings();
            // The end of the save is told by its message. `said` was emptied in init() and nothing
            // speaks before this save, so the first entry is its answer.
            check(QTest::qWaitFor([&] { return !said.isEmpty(); }, 10000), "calendar settings answered");
            no_proxy();
            s.kept = page->start_hour()->time().toString("HH:mm");
        });
        s.after = start();
        return s;
    }

    Save patient_groups()
    {
        Save s{"Haus am Proxy"};
        // Makes sure that one group exists; the list on the page is then waited for until it has a
        // row.
        if (stored("patient-groups").toArray().isEmpty())
            servcon::send_request("POST", "patient-groups", QJsonObject{{"name", "Haus Linde"}});
        const int id = stored("patient-groups").toArray().first().toObject().value("id").toInt();
        s.before = stored_in("patient-groups", id).value("name").toString();
        in_settings(keys::settings::kPatientGroups, [&](QWidget* w) {
            auto* page = inside<PatientGroupsSettingsUI>(w);
            if (!check(page && QTest::qWaitFor([page] { return page->list()->count() > 0; }, 10000), "patient groups page"))
                return;
            on_dialog = [&](QDialog* d) {
                auto* g = qobject_cast<PatientGroupDialog*>(d);
                if (!g)
                    return int(QDialog::Rejected);
                g->name_field()->setText(s.typed);
                g->save();
                check(QTest::qWaitFor([g] { return !g->busy(); }, 10000), "save ended");
                s.kept = g->result() == QDialog::Accepted ? QString() : g->name_field()->text();
                return g->result();
            };
            // edit_group() works on the selected row. Row 0 is taken for the first group of the
            // demo's answer, whose id was noted above.
            page->list()->setCurrentRow(0);
            proxy("PATCH patient-groups/\\d+");
            page->edit_group();
            no_proxy();
        });
        s.after = stored_in("patient-groups", id).value("name").toString();
        return s;
    }

    Save backup_schedule()
    {
        Save s{"backup@praxis-proxy.test"};
        s.before = stored("admin/backup/schedule").toObject().value("notify_email").toString();
        in_settings(keys::settings::kBackup, [&](QWidget* w) {
            auto* tab = inside<BackupScheduleTab>(w);
            // The save button becomes usable when the stored schedule has been read, so it serves
            // as the sign that the fields may be typed into.
            if (!check(tab && QTest::qWaitFor([tab] { return tab->save_button()->isEnabled(); }, 10000), "backup schedule"))
                return;
            tab->enabled_box()->setChecked(false);
            tab->notify_field()->setText(s.typed);
            proxy("POST admin/backup/schedule");
            tab->save_schedule();
            // An enabled button alone proves little, as it was enabled before the save as well;
            // the message has to be there too.
            check(QTest::qWaitFor([&] { return tab->save_button()->isEnabled() && !said.isEmpty(); }, 10000), "schedule answered");
            no_proxy();
            s.kept = tab->notify_field()->text();
        });
        s.after = stored("admin/backup/schedule").toObject().value("notify_email").toString();
        return s;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The date goes into the environment before start(), so that the demo finds it when it
        // comes up.
        qputenv("QUENDAL_DEMO_TODAY", kToday.toString(Qt::ISODate).toLatin1());
        start();
    }
    void cleanupTestCase()
    {
        no_proxy();
        stop_listening();
        stop();
    }
    void init()
    {
        // init() runs before each test function and each data row. The login comes before
        // listen(), so boxes shown by the login are not counted as the window's answer.
        failures.clear();
        login_as("admin");
        listen();
    }
    void cleanup()
    {
        // Runs after a failed row as well, so a proxy left up by an early exit does not reach the
        // next one.
        no_proxy();
        stop_listening();
    }

    // A new user group or patient group whose answer comes late or never:
    // the look at the list settles it, the demo holds one group, the page
    // says it was created and shows it.
    void groupCreatedWithoutAnswer_data()
    {
        QTest::addColumn<bool>("users");
        QTest::addColumn<int>("mode");
        // Four rows: each kind of group once with an answer that comes too late and once with
        // none. The mode travels as an int and is cast back, so the enum need not be known to Qt's
        // type system.
        for (const bool users : {true, false}) {
            const char* what = users ? "user group" : "patient group";
            QTest::addRow("%s, late", what) << users << int(demo::LateMode::Late);
            QTest::addRow("%s, dropped", what) << users << int(demo::LateMode::Drop);
        }
    }
    void groupCreatedWithoutAnswer()
    {
        QFETCH(bool, users);
        QFETCH(int, mode);
        // The name differs in each of the four rows, so held() can start at 0 although the groups
        // of earlier rows stay in the demo.
        const QString name = QStringLiteral("Spät %1 %2").arg(users ? "Team" : "Heim").arg(mode);
        const QString route = users ? "settings/usergroups" : "patient-groups";
        const QString list = users ? "settings/usergroups/" : "patient-groups";
        // Counts the groups of this name as the demo holds them; stored() goes around the client's
        // cache.
        const auto held = [&] {
            int n = 0;
            for (const QJsonValue& v : stored(list).toArray())
                n += v.toObject().value("name").toString() == name;
            return n;
        };
        QCOMPARE(held(), 0);
        // Caps the request's waiting time well below the delay of the late answer, so the client
        // gives up on the POST while the demo still works on it.
        set_interval_override("servcon.TIMEOUT_CAP", 1500);
        // Takes the delay and the cap away on any way out, also when a check fails, so later tests
        // run with normal times.
        const auto restore = qScopeGuard([this] {
            demo::clearLateAnswers(demo);
            set_interval_override("servcon.TIMEOUT_CAP", 0); // no cap again
        });
        // Only the POST is held back. The list stays readable, and from it the client can learn
        // that the group was created.
        QVERIFY(demo::setLateAnswers(demo, "POST " + route, demo::LateMode(mode), 4));
        bool closed = false;
        in_settings(users ? keys::settings::kUserGroups : keys::settings::kPatientGroups, [&](QWidget* w) {
            // One hook for both editors. It types, saves and waits up to 30 seconds, because the
            // capped request and the look at the list both have to end first.
            on_dialog = [&](QDialog* d) {
                if (auto* g = qobject_cast<UserGroupDialog*>(d)) {
                    if (!QTest::qWaitFor([g] { return g->users_loaded(); }, 10000))
                        return int(QDialog::Rejected);
                    g->name_field()->setText(name);
                    g->save_button()->click();
                    QTest::qWaitFor([g] { return !g->busy(); }, 30000);
                } else if (auto* p = qobject_cast<PatientGroupDialog*>(d)) {
                    p->name_field()->setText(name);
                    p->save();
                    QTest::qWaitFor([p] { return !p->busy(); }, 30000);
                }
                // Accepted means that the dialog itself took the group as created. The pages'
                // messages are checked apart from this.
                closed = d->result() == QDialog::Accepted;
                return d->result();
            };
            if (users) {
                auto* page = inside<UserGroupsSettingsUI>(w);
                if (check(page && QTest::qWaitFor([page] { return page->loaded(); }, 10000), "user groups page"))
                    page->add_group();
            } else if (auto* page = inside<PatientGroupsSettingsUI>(w)) {
                page->create_group();
            }
        });
        // An accepted dialog, the success text and no word of an unclear result belong together:
        // the client has settled the question by itself and does not leave it to the user.
        QVERIFY2(closed, qPrintable(said.join(" | ")));
        QVERIFY2(told(users ? "Gruppe erfolgreich erstellt!" : "Patientengruppe wurde erstellt."), qPrintable(said.join(" | ")));
        QVERIFY2(!told("unklar"), qPrintable(said.join(" | ")));
        // With a late answer the wait goes past the moment it arrives; a dropped one will not
        // come, so there is nothing to wait for.
        QTest::qWait(mode == int(demo::LateMode::Late) ? 4500 : 0); // the late answer changes nothing
        // One and not two: neither a repeated POST nor the late answer may have made a second
        // group.
        QCOMPARE(held(), 1);
    }

    // Each window saves with its route behind the proxy: it says so (the
    // request layer's text or its own), holds what was typed, and the
    // demo's record is as before.
    void saveBehindTheProxy_data()
    {
        QTest::addColumn<QString>("window");
        QTest::addColumn<QString>("text");
        // These eight windows pass on the request layer's own text; the rows added below the loop
        // name what the remaining three say.
        for (const char* w : {"appointment", "absence", "task", "user", "user group", "calendar settings",
                              "patient groups", "backup schedule"})
            QTest::newRow(w) << w << kUnexpected;
        // Their own texts for a save that did not arrive.
        QTest::newRow("permissions") << "permissions" << "Die Berechtigungen konnten nicht gespeichert werden.";
        QTest::newRow("practice page") << "practice page" << kUnexpected; // the reason, not "no answer"
        QTest::newRow("user page") << "user page" << "Keine Antwort vom Server";
    }
    void saveBehindTheProxy()
    {
        QFETCH(QString, window);
        QFETCH(QString, text);
        // The names must match the data rows: at() throws for one that is missing here, so a new
        // window needs an entry in both places. Inside this slot `window` is the row's name and
        // hides the fixture's main window; the steps are member functions and still use the
        // latter.
        const std::map<QString, std::function<Save()>> windows{
            {"appointment", [this] { return appointment(); }},
            {"absence", [this] { return absence(); }},
            {"task", [this] { return task(); }},
            {"practice page", [this] { return practice_page(); }},
            {"user page", [this] { return user_page(); }},
            {"user", [this] { return user_admin(); }},
            {"user group", [this] { return user_group(); }},
            {"permissions", [this] { return permissions(); }},
            {"calendar settings", [this] { return calendar_settings(); }},
            {"patient groups", [this] { return patient_groups(); }},
            {"backup schedule", [this] { return backup_schedule(); }},
        };
        const Save s = windows.at(window)();
        // Checked first, because a step that broke off returns a Save that is only partly filled,
        // and the comparisons below would then mislead.
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(", ")));
        QVERIFY2(told(text), qPrintable(said.join(" | ")));
        // Saying that the save failed is not enough; no success text may appear beside it.
        QVERIFY2(!told("erfolgreich") && !told("gespeichert!"), qPrintable(said.join(" | ")));
        // The window still holds the input, and the demo's record is unchanged: the two promises
        // made to the user when a save fails.
        QCOMPARE(s.kept, s.typed);
        QCOMPARE(s.after, s.before);
    }

    // Each page reads with its route behind the proxy: it says the answer
    // was unexpected and shows no empty practice.
    void calendarKeepsItsEntries()
    {
        calendar::CalendarTabUI* tab = calendar_tab();
        QVERIFY(tab);
        const qsizetype shown = tab->model().appointments().size();
        // Without entries the comparison after the failed load would hold for an empty calendar
        // too.
        QVERIFY(shown > 0);
        proxy("GET calendar/appointments/");
        tab->load_data();
        QTRY_VERIFY_WITH_TIMEOUT(!tab->load_running(), 10000);
        // isVisibleTo(tab) asks whether the label would show inside the tab, so the answer does
        // not depend on whether the tab itself is on screen.
        QVERIFY2(tab->load_status()->isVisibleTo(tab) && tab->load_status()->text().contains(kUnexpected),
                 qPrintable(tab->load_status()->text()));
        QCOMPARE(tab->model().appointments().size(), shown);
        no_proxy();
        // With the route free again, a good load has to take the notice away, so it does not stay
        // beside current entries.
        tab->load_data();
        QTRY_VERIFY_WITH_TIMEOUT(!tab->load_running() && !tab->load_status()->isVisibleTo(tab), 10000);
    }

    void dashboardSaysNotAvailable()
    {
        login_as("arzt");
        // The routes are blocked before the tab is created, so it has no earlier data that could
        // hide the failure.
        proxy("GET (tasks/all|appointments/all|newfilescount/|faxes/count|arztcheckedcount/.*|forms/submissions/unassigned/all"
              "|localmail/.*|settings/usermail/user/.*|users/all)");
        // A dashboard of its own, made through the registry and not the one in the window, which
        // may already have read its data. It has no parent, so the unique_ptr owns it.
        std::unique_ptr<dashboard::DashboardTabUI> tab(
            qobject_cast<dashboard::DashboardTabUI*>(Registry::instance().create(Host::Tab, keys::tab::kDashboard, nullptr)));
        QVERIFY(tab);
        tab->show();
        QTRY_VERIFY_WITH_TIMEOUT(!tab->worker_running(), 15000);
        tab->refresh_all_widgets(true);
        QTRY_VERIFY_WITH_TIMEOUT(!tab->worker_running(), 15000);
        const auto rows = [&tab](const char* key) {
            QStringList out;
            for (int i = 0; tab->list(key) && i < tab->list(key)->count(); ++i)
                out << tab->list(key)->item(i)->text();
            return out;
        };
        // The comparison is exact: the notice is the one row, with no entry and no "nothing to do"
        // text beside it.
        QCOMPARE(rows("tasks"), QStringList{"Aufgaben nicht abrufbar"});
        QCOMPARE(rows("appointments"), QStringList{"Termine nicht abrufbar"});
        // The bare title has no count in brackets; a number, even 0, would claim that the inbox
        // had been read.
        QCOMPARE(tab->title_label("inbox")->text(), QString("Eingang"));
        QCOMPARE(tab->title_label("mails")->text(), QString("Ungelesene Mails"));
        // Polled, because the mail notice may come after the worker has reported its end.
        QTRY_COMPARE_WITH_TIMEOUT(tab->info_label("mails")->text(), kUnexpected, 5000);
        QCOMPARE(rows("messages"), QStringList{"Nachrichten nicht abrufbar"});
        no_proxy();
    }

    void tasksKeepTheirCards()
    {
        show_tab(keys::tab::kAufgaben);
        tasks::TaskTabUI* tab = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((tab = qobject_cast<tasks::TaskTabUI*>(window->tab_object(keys::tab::kAufgaben))) != nullptr
                                     && !tab->loading() && !tab->tasks().isEmpty(),
                                 10000);
        // Taken before the proxy goes up; the failed refresh has to leave just as many tasks.
        const qsizetype shown = tab->tasks().size();
        proxy("GET tasks/all");
        // The spy is set up before refresh_tasks(), so the end of this very load is waited for and
        // not that of an earlier one.
        QSignalSpy loaded(tab, &tasks::TaskTabUI::tasksLoaded);
        tab->refresh_tasks();
        QVERIFY(loaded.wait(10000));
        QCOMPARE(tab->load_status()->text(), kUnexpected);
        QCOMPARE(tab->tasks().size(), shown);
        QVERIFY(!tasks::TaskTabUI::task_of(tab->list()->item(0)).isEmpty()); // a card, not the placeholder
    }

    void settingsPagesSayUnexpected_data()
    {
        // The first column is the key of the settings page, the second the route it reads. Each
        // key leads to one of the three page types handled in the test below.
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("pattern");
        QTest::newRow("access log") << "zugriffe" << "GET admin/access-log";
        QTest::newRow("system status") << "healthcheck" << "GET admin/health-check";
        QTest::newRow("backup statistics") << "backup" << "GET admin/backup/statistics";
    }
    void settingsPagesSayUnexpected()
    {
        QFETCH(QString, page);
        QFETCH(QString, pattern);
        QString shown;
        // Up before the settings open, so a read that the page starts by itself meets the proxy
        // too.
        proxy(pattern);
        in_settings(page, [&](QWidget* w) {
            // The branch follows the widget found on the page, not the key. Each one starts its
            // read again, waits for its end and collects in `shown` what the user would see.
            if (auto* log = inside<ZugriffsprotokollUI>(w)) {
                log->load(0);
                check(QTest::qWaitFor([&] { return !log->loading() && told(kUnexpected); }, 10000), "access log answered");
                shown = said.join(" | ") + " | " + log->info_label()->text();
                // A count of zero would present the failed read as a log without entries.
                check(!log->info_label()->text().contains("0 Einträge"), "no empty log");
            } else if (auto* health = inside<HealthCheckTabUI>(w)) {
                QSignalSpy done(health, &HealthCheckTabUI::check_finished);
                health->run_check();
                check(done.wait(10000), "health check answered");
                shown = health->summary()->text() + " | " + health->badge()->text();
            } else if (auto* backup = inside<BackupScheduleTab>(w)) {
                backup->load_statistics();
                // The statistics have no signal here to wait for, so the status text itself is
                // polled.
                check(QTest::qWaitFor([&] { return backup->statistics_status()->text().contains(kUnexpected); }, 10000),
                      "statistics answered");
                shown = backup->statistics_status()->text() + " | " + backup->total_label()->text();
                // The text looked for has nothing between its two spaces, where the number would
                // stand: a total filled from an answer without one.
                check(!backup->total_label()->text().contains("Gesamt:  Backups"), "no empty total");
            } else {
                // Reached when the page holds none of the three widgets; without this entry the
                // test would only report an empty `shown`.
                check(false, "page not found");
            }
        });
        // The collected text goes into the message as well, so a failed check tells what the page
        // said instead.
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(", ") + ": " + shown));
        QVERIFY2(shown.contains(kUnexpected), qPrintable(shown));
    }
};

QTEST_MAIN(TestRoadProxyAdmin)
#include "test_road_proxy_admin.moc"
