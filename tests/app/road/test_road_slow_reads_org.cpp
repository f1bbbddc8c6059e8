// Reads of the organisation's windows whose answer comes late (after the
// client's time-out) or trickles, in the assembled client against the demo:
// the window opens at once and the event loop never stalls while it waits,
// the window ends with its content or a German reason within its deadline,
// and "Erneut laden" fills it once the server answers again. Then the task
// list's "Erledigt" and "Löschen" with their answer late or dropped: one
// record as the user meant it and the true word. Last, the calendar whose
// first read fails: it says so, offers "Erneut laden" and reads again when
// the connection returns.

#include "tests/app/road/road_fixture.h"

#include "core/session/connection_monitor.h"
#include "core/ui/load_slot.h"
#include "organisation/absence/team_absence_dialog.h"
#include "organisation/booking/patient_picker.h"
#include "organisation/calendar/free_slot_dialog.h"
#include "organisation/calendar_settings/calendar_settings_page.h"
#include "organisation/tasks/task_tab.h"
#include "tools/demo_server/demo_writeseam.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>

using namespace quendal;

namespace {

// The client waits this long for an answer; the demo answers later.
constexpr int kClientTimeoutMs = 1500;
constexpr int kLateSeconds = 4;
// A window ends with its content or its reason within this.
constexpr int kDeadlineMs = 30000;
// How long a trickling read is watched before the user asks again.
constexpr int kTrickleWatchMs = 6000;
// No turn of the event loop may take longer than this.
constexpr qint64 kStallMs = 200;

// The longest time between two turns of the event loop while it lives.
struct StallProbe {
    QTimer timer;
    QElapsedTimer since;
    qint64 longest = 0;
    StallProbe()
    {
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            longest = std::max(longest, since.restart());
        });
        since.start();
        timer.start();
    }
};

// A window of a row while it reads.
struct Place {
    std::function<bool()> ended;      // its content or its reason shows
    std::function<bool()> filled;     // its content shows
    std::function<QString()> reason;  // what it says in place of the content
    std::function<void()> retry;      // "Erneut laden" (or what stands for it)
    std::shared_ptr<QObject> keep;    // the window, closed with the row
};

Place slot_place(QWidget* window, std::function<LoadSlot*()> slot, std::function<bool()> filled, std::function<void()> again)
{
    Place p;
    p.ended = [slot] { return slot() && (slot()->state() == LoadSlot::State::Done || slot()->state() == LoadSlot::State::Failed); };
    p.filled = [slot, filled] { return slot() && slot()->state() == LoadSlot::State::Done && filled(); };
    p.reason = [slot] { return slot() && slot()->state() == LoadSlot::State::Failed ? slot()->text() : QString(); };
    // "Erneut laden" where the reason shows; a read still trickling is asked again.
    p.retry = [slot, again] {
        if (slot() && slot()->retry_button()->isVisible())
            slot()->retry_button()->click();
        else
            again();
    };
    p.keep = std::shared_ptr<QObject>(window);
    window->show();
    return p;
}

} // namespace

class TestRoadSlowReadsOrg : public road::RoadFixture {
    Q_OBJECT

    struct Row {
        QString route; // "METHOD path" (a regex) the demo holds back
        std::function<Place(TestRoadSlowReadsOrg&)> open;
    };

    calendar::CalendarTabUI* shown_calendar = nullptr;

    std::map<QString, Row> rows()
    {
        std::map<QString, Row> r;
        r["free-slot search"] = {"GET calendar/free-slots", [](TestRoadSlowReadsOrg& t) {
            auto* d = new calendar::FreeSlotDialog(t.window, t.shown_calendar->model().users_list(), "arzt", 15, QDate(),
                                                   "office", QString());
            return slot_place(d, [d] { return d->load_slot(); },
                              [d] { return d->slot_list()->count() > 0 || !d->hint_line()->text().isEmpty(); },
                              [d] { d->search(); });
        }};
        r["patient search"] = {"GET pat/.*", [](TestRoadSlowReadsOrg&) {
            auto* picker = new booking::PatientPicker;
            picker->search()->setText("Müller");
            picker->run_search();
            Place p;
            p.ended = [picker] { return !picker->searching(); };
            p.filled = [picker] { return !picker->searching() && picker->choice()->count() > 1; };
            p.reason = [picker] {
                return picker->info()->text().startsWith("Suche fehlgeschlagen") ? picker->info()->text() : QString();
            };
            p.retry = [picker] { picker->run_search(); }; // the search field searches again
            p.keep = std::shared_ptr<QObject>(picker);
            picker->show();
            return p;
        }};
        r["team planning"] = {"GET calendar/absences", [](TestRoadSlowReadsOrg& t) {
            auto* d = new absence::TeamAbsenceDialog(t.window, t.shown_calendar, 0);
            return slot_place(d, [d] { return d->load_slot(); }, [d] { return d->accounts()->rowCount() > 0; },
                              [d] { d->_set_year(d->year()); });
        }};
        r["calendar settings page"] = {"GET settings/calendar/1", [](TestRoadSlowReadsOrg&) {
            auto* page = new calendar_settings::CalendarSettingsPage(nullptr, {});
            QPointer<calendar_settings::CalendarSettingsPage> guard(page);
            Place p;
            p.ended = [guard] { return guard && !guard->loading(); };
            // The slot goes once the fields are built.
            p.filled = [guard] { return guard && !guard->loading() && !guard->load_slot() && guard->save_button(); };
            p.reason = [guard] { return guard && guard->load_slot() && !guard->loading() ? guard->load_slot()->text() : QString(); };
            p.retry = [guard] {
                if (guard && guard->load_slot() && guard->load_slot()->retry_button()->isVisible())
                    guard->load_slot()->retry_button()->click();
                else if (guard && guard->loading())
                    guard->load();
            };
            p.keep = std::shared_ptr<QObject>(page);
            page->show();
            return p;
        }};
        return r;
    }

    tasks::TaskTabUI* task_tab()
    {
        show_tab(keys::tab::kAufgaben);
        tasks::TaskTabUI* tab = nullptr;
        if (!QTest::qWaitFor([&] {
                return (tab = qobject_cast<tasks::TaskTabUI*>(window->tab_object(keys::tab::kAufgaben))) != nullptr
                    && !tab->loading() && !tab->tasks().isEmpty();
            }, 10000))
            return nullptr;
        return tab;
    }

    // The task of that title as the demo holds it; empty when it is gone.
    static QJsonObject stored_task(const QString& title, int* count = nullptr)
    {
        QJsonObject found;
        int n = 0;
        for (const QJsonValue& v : servcon::send_request("GET", "tasks/all").value.toArray())
            if (v.toObject().value("title").toString() == title) {
                found = v.toObject();
                ++n;
            }
        if (count)
            *count = n;
        return found;
    }

private Q_SLOTS:
    void initTestCase()
    {
        start();
        set_interval_override("servcon.TIMEOUT_CAP", kClientTimeoutMs);
    }
    void cleanupTestCase()
    {
        demo::clearLateAnswers(demo);
        stop();
    }
    void cleanup()
    {
        demo::clearLateAnswers(demo);
        road::warn_on_messages();
    }

    // First: the calendar has not been read yet. Its first read fails: the
    // month says so where the entries would be (never an empty month that
    // reads like free days), offers "Erneut laden", and reads again on its
    // own when the connection returns.
    void calendarFirstLoadFails()
    {
        QVERIFY(window->tab_object(keys::tab::kKalender) == nullptr);
        QVERIFY(demo::setLateAnswers(demo, "GET calendar/.*", demo::LateMode::Drop, 1));
        show_tab(keys::tab::kKalender);
        calendar::CalendarTabUI* tab = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((tab = qobject_cast<calendar::CalendarTabUI*>(window->tab_object(keys::tab::kKalender))) != nullptr,
                                 5000);
        QCOMPARE(tab->load_slot()->state(), LoadSlot::State::Loading);
        QCOMPARE(tab->load_status()->text(), QString("Wird geladen …"));
        QTRY_VERIFY_WITH_TIMEOUT(tab->load_slot()->state() == LoadSlot::State::Failed, kDeadlineMs);
        QVERIFY2(tab->load_status()->text().startsWith("Kalender nicht geladen: "), qPrintable(tab->load_status()->text()));
        QVERIFY(tab->load_slot()->retry_button()->isVisibleTo(tab));
        // Still down: "Erneut laden" reads again and says so again.
        const int before = demo.requestsTo("GET", "/calendar/appointments/").size();
        tab->load_slot()->retry_button()->click();
        QTRY_VERIFY_WITH_TIMEOUT(tab->load_slot()->state() == LoadSlot::State::Failed && !tab->load_running(), kDeadlineMs);
        QVERIFY(demo.requestsTo("GET", "/calendar/appointments/").size() > before);
        QVERIFY(tab->model().appointments().isEmpty());

        // The server is back; the monitor tells so and the month is read.
        demo::clearLateAnswers(demo);
        Q_EMIT connection::get_signal_emitter()->connection_changed(true, false);
        QTRY_VERIFY_WITH_TIMEOUT(tab->load_slot()->state() == LoadSlot::State::Done && !tab->load_running(), kDeadlineMs);
        QVERIFY(!tab->model().appointments().isEmpty());
        QVERIFY(!tab->load_status()->isVisibleTo(tab));
    }

    void slowReads_data()
    {
        QTest::addColumn<QString>("row");
        QTest::addColumn<int>("mode");
        for (const auto& [name, row] : rows()) {
            QTest::addRow("%s, late", qPrintable(name)) << name << int(demo::LateMode::Late);
            QTest::addRow("%s, trickling", qPrintable(name)) << name << int(demo::LateMode::Trickle);
        }
    }
    void slowReads()
    {
        QFETCH(QString, row);
        QFETCH(int, mode);
        shown_calendar = calendar_tab();
        QVERIFY(shown_calendar);
        login_as("arzt");
        const Row r = rows().at(row);
        QVERIFY(demo::setLateAnswers(demo, r.route, demo::LateMode(mode), kLateSeconds));
        StallProbe probe;
        QElapsedTimer since;
        since.start();
        Place place = r.open(*this);
        // A late read ends with the time-out's reason; a trickling one ends
        // when the request layer's bound ends it, and meanwhile the window
        // says "Wird geladen …" and answers.
        const bool late = mode == int(demo::LateMode::Late);
        const bool ended = QTest::qWaitFor(place.ended, late ? kDeadlineMs : kTrickleWatchMs);
        QVERIFY(ended || !late);
        const qint64 ended_after = since.elapsed();
        const qint64 stall = probe.longest;
        QVERIFY2(stall <= kStallMs, qPrintable(QStringLiteral("the event loop stood still for %1 ms").arg(stall)));
        if (ended) {
            QVERIFY2(place.filled() || !place.reason().isEmpty(), "neither content nor a reason");
            if (!place.filled())
                QVERIFY2(!place.reason().contains("HTTP") && !place.reason().contains("error", Qt::CaseInsensitive),
                         qPrintable(place.reason()));
        } else {
            QVERIFY(!place.filled() && place.reason().isEmpty());
        }
        qInfo("%s ended: %d after %lld ms, the longest turn %lld ms", qPrintable(row), int(ended), ended_after, stall);
        // The answer the demo still held back changes nothing once the user asked again.
        demo::clearLateAnswers(demo);
        place.retry();
        QVERIFY(QTest::qWaitFor(place.filled, kDeadlineMs));
        QVERIFY(place.reason().isEmpty());
        QTest::qWait(std::max<int>(0, kLateSeconds * 1000 + 300 - int(since.elapsed())));
        QVERIFY(place.filled());
    }

    // "Erledigt" and "Löschen" whose answer comes late or never, while the
    // demo stored the change: the list is read again and shows it, one
    // record as meant, and no "Fehler" while the server holds "Erledigt".
    void taskStatusAndDelete_data()
    {
        QTest::addColumn<bool>("remove");
        QTest::addColumn<int>("mode");
        QTest::newRow("Erledigt, late") << false << int(demo::LateMode::Late);
        QTest::newRow("Erledigt, dropped") << false << int(demo::LateMode::Drop);
        QTest::newRow("Löschen, late") << true << int(demo::LateMode::Late);
        QTest::newRow("Löschen, dropped") << true << int(demo::LateMode::Drop);
    }
    void taskStatusAndDelete()
    {
        QFETCH(bool, remove);
        QFETCH(int, mode);
        login_as("arzt");
        const QString title = QStringLiteral("Langsam %1 %2").arg(remove ? "L" : "E").arg(mode);
        QVERIFY(servcon::send_request("POST", "tasks", QJsonObject{{"title", title}, {"status", "Offen"}, {"priority", "Normal"}}).ok);
        tasks::TaskTabUI* tab = task_tab();
        QVERIFY(tab);
        QSignalSpy loaded(tab, &tasks::TaskTabUI::tasksLoaded);
        tab->refresh_tasks();
        QVERIFY(loaded.wait(10000));
        tab->search_field()->setText(title);
        tab->filter_tasks();
        QWidget* card = nullptr;
        for (int i = 0; i < tab->list()->count() && !card; ++i)
            if (tasks::TaskTabUI::task_of(tab->list()->item(i)).value("title").toString() == title)
                card = tab->list()->itemWidget(tab->list()->item(i));
        QVERIFY(card);
        QPushButton* pressed = nullptr;
        for (QPushButton* b : card->findChildren<QPushButton*>())
            if (b->text() == (remove ? "Löschen" : "Erledigt"))
                pressed = b;
        QVERIFY(pressed);
        QStringList said;
        msg::set_hook([&said](const msg::Request& m) {
            if (m.kind != msg::Kind::Question)
                said << m.text;
            return m.kind == msg::Kind::Question ? QMessageBox::Yes : QMessageBox::Ok;
        });
        QVERIFY(demo::setLateAnswers(demo, remove ? "DELETE tasks/\\d+" : "PATCH tasks/\\d+", demo::LateMode(mode), kLateSeconds));
        QSignalSpy finished(tab, remove ? &tasks::TaskTabUI::delete_finished : &tasks::TaskTabUI::status_finished);
        StallProbe probe;
        pressed->click();
        QVERIFY(finished.wait(kDeadlineMs));
        QVERIFY2(probe.longest <= kStallMs, qPrintable(QStringLiteral("the event loop stood still for %1 ms").arg(probe.longest)));
        QVERIFY2(said.isEmpty(), qPrintable(said.join(" | ")));
        demo::clearLateAnswers(demo);
        int count = 0;
        const QJsonObject stored = stored_task(title, &count);
        QCOMPARE(count, remove ? 0 : 1);
        if (!remove)
            QCOMPARE(stored.value("status").toString(), QString("Erledigt"));
        // The list is read again and shows the task as stored.
        QTRY_VERIFY_WITH_TIMEOUT(!tab->loading(), 10000);
        bool listed = false;
        for (const QJsonValue& v : tab->tasks())
            if (v.toObject().value("title").toString() == title) {
                listed = true;
                QCOMPARE(v.toObject().value("status").toString(), QString("Erledigt"));
            }
        QCOMPARE(listed, !remove);
        tab->search_field()->clear();
    }
};

QTEST_MAIN(TestRoadSlowReadsOrg)
#include "test_road_slow_reads_org.moc"
