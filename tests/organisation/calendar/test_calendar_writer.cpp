/*
 * Runs the calendar's write paths and the free-slot search against a local fake HTTP server and
 * checks three traces: the requests sent, the messages shown and the number of reloads. Message
 * boxes and the home-visit form are replaced by hooks that record the call and answer from test
 * members, so no test waits for a user. The server, the clock, the hooks and the loaded model are
 * set up once; init() then resets the routes, the logs and the counters and builds a new tab and
 * writer for each test. Saves that run on a worker must be waited for before their traces are
 * compared.
 */
#include "core/clock.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/registry.h"
#include "core/registry_keys.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/ui/dialogs.h"
#include "core/ui/load_slot.h"
#include "organisation/calendar/calendar_model.h"
#include "organisation/calendar/calendar_writer.h"
#include "organisation/calendar/free_slot_dialog.h"
#include "organisation/organisation_register.h"
#include "tests/support/fakeserver.h"

#include <QComboBox>
#include <QDateEdit>
#include <QSpinBox>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <QTest>

#include <optional>

using namespace quendal;
using namespace quendal::calendar;
using quendal::test::FakeServer;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

Q_DECLARE_METATYPE(QJsonObject)

namespace {

// The writer saves on a worker: its answer, waited for.
bool save_now(quendal::calendar::CalendarWriter& writer, const QJsonObject& record)
{
    // Empty until the callback has run, which keeps "not answered yet" apart from "answered
    // false". The result is false both for a refused save and for one with no answer within ten
    // seconds.
    std::optional<bool> saved;
    writer.save_appointment(record, [&saved](bool ok) { saved = ok; });
    return QTest::qWaitFor([&saved] { return saved.has_value(); }, 10000) && *saved;
}


// Stands in for the patient record's home-visit dialog.
class FakeForm : public HomeVisitForm {
public:
    // What run() returns: Accepted lets the writer go on to save, Rejected stands for a cancelled
    // form.
    int result = QDialog::Accepted;
    QJsonObject data{{"patient_number", "1001"}, {"reason", "Kontrolle"}};
    // Kind of task and its details for the reception; left empty, the writer sends no to-do
    // request after the visit.
    std::optional<std::pair<QString, QJsonValue>> todo;
    QJsonObject typed; // what the user changes while the form runs
    int run() override
    {
        // Lays the typed values over the preset ones, as a user's input would. visit_data()
        // therefore differs before and after run(), and an edit can be reduced to the changed
        // fields.
        for (auto it = typed.begin(); it != typed.end(); ++it)
            data.insert(it.key(), it.value());
        return result;
    }
    QJsonObject visit_data() const override { return data; }
    std::optional<std::pair<QString, QJsonValue>> todo_request() const override { return todo; }
};

// Body of a 409 answer that can be overridden: the detail opens the question and each conflict
// becomes a bullet in it. The user is given by username and must be turned into a full name
// through the model's user list.
const QJsonObject kConflict{{"detail", "Zeit belegt"},
                            {"conflicts", QJsonArray{QJsonObject{{"kind", "appointment"}, {"title", "Besprechung"},
                                                                 {"start", "2026-12-14T09:00:00"},
                                                                 {"end", "2026-12-14T10:00:00"}, {"user", "arzt"}}}}};

} // namespace

class TestCalendarWriter : public QObject {
    Q_OBJECT

    FakeServer server;
    // Pins the current time to 15 December 2026, 09:00, so that dates derived from today, such as
    // the default start of the free-slot search, can be compared literally.
    FixedClock fixed{QDateTime(QDate(2026, 12, 15), QTime(9, 0))};
    // Every message that reaches the hook, in order and of any kind. Tests with several phases
    // clear it in between, so that a comparison covers one phase only.
    QList<msg::Request> asked;
    // The button returned for questions; other kinds of message get Ok. It is Yes at the start of
    // each test, so a question that should not appear would let the action go ahead and show up in
    // the request count.
    QMessageBox::StandardButton answer = QMessageBox::Yes;
    int reloads = 0;
    CalendarModel model;
    std::unique_ptr<QWidget> tab;
    std::unique_ptr<CalendarWriter> writer;
    // The form for the next request, set by a test just before it calls the writer. Ownership
    // passes to the caller of the factory, so a test must not delete it.
    FakeForm* nextForm = nullptr;
    // Parent and mode of each form request, which tells a creation from an edit.
    QList<QPair<QWidget*, QString>> formsAsked;

    QStringList warnings() const
    {
        // Joins title and text into one string, so that a single list comparison checks both,
        // their number and their order. Questions and plain information are left out.
        QStringList out;
        for (const msg::Request& r : asked)
            if (r.kind == msg::Kind::Warning || r.kind == msg::Kind::Critical)
                out << r.title + "|" + r.text;
        return out;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Has to come first: init() reads the server's address for the configuration, and without
        // a running server no later check means anything.
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        set_secret_store(std::make_shared<MemorySecretStore>());
        set_clock(&fixed);
        // Takes the place of the real message boxes, which would block the run until somebody
        // clicked.
        msg::set_hook([this](const msg::Request& r) {
            asked << r;
            return r.kind == msg::Kind::Question ? answer : QMessageBox::Ok;
        });
        set_home_visit_form_factory([this](QWidget* parent, const QJsonObject&, const QString& mode) -> std::unique_ptr<HomeVisitForm> {
            formsAsked << qMakePair(parent, mode);
            // The exchange empties nextForm while handing it over, so one form is never given out
            // twice and never has two owners.
            return std::unique_ptr<HomeVisitForm>(std::exchange(nextForm, nullptr));
        });
        CalendarLoad d;
        // The conflict question looks up "arzt" in this list and shows "Thomas Berger".
        d.users = QJsonArray{QJsonObject{{"id", 1}, {"username", "arzt"}, {"prename", "Thomas"}, {"name", "Berger"}}};
        d.settings = QJsonObject{{"home_visit_slots", QJsonArray{}}};
        model.load(d, "mfa");
    }

    void cleanupTestCase()
    {
        // The clock is a member of this object and was passed on as a plain pointer, and the form
        // factory captures this object. Both are withdrawn before it is destroyed.
        set_clock(nullptr);
        set_home_visit_form_factory({});
    }

    void init()
    {
        // The resets come before the new values; in the other order they would wipe the address,
        // the login and the timeout set below. They also drop what a single test changed, such as
        // its reload interval.
        config::reset_for_tests();
        servcon::invalidate_cache();
        clear_interval_overrides();
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
        // The default login is an assistant. The role matters for the note after a vacation
        // request, and the username becomes the owner of a private iCal feed.
        config::set_user(QJsonObject{{"id", "2"}, {"username", "mfa"}, {"role", "MFA"}});
        set_interval_override("servcon.REQUEST_TIMEOUT", 2000);
        server.resetRoutes();
        server.clearLog();
        asked.clear();
        answer = QMessageBox::Yes;
        reloads = 0;
        formsAsked.clear();
        // A new tab for each test, so that properties and child timers the writer puts on it do
        // not carry over into the next one.
        tab = std::make_unique<QWidget>();
        writer = std::make_unique<CalendarWriter>(tab.get(), &model, [this] { ++reloads; });
    }

    void cleanup()
    {
        // The writer was given a plain pointer to the tab, so it goes first.
        writer.reset();
        tab.reset();
    }

    void postOrPatch()
    {
        server.on("POST", "calendar/appointments", Reply::json(QJsonObject{{"id", 9}}, 201));
        server.onRegex("PATCH", "calendar/appointments/([0-9]+)").reply(Reply::json(QJsonObject{{"id", 4}}));
        QVERIFY(save_now(*writer, QJsonObject{{"title", "Neu"}}));
        // A stored entry is never written whole from a copy: it changes
        // through the save helper's route.
        QVERIFY(!save_now(*writer, QJsonObject{{"id", 4}, {"title", "Alt"}}));
        // Changing a stored entry goes through its route with only the changed fields. The id
        // stands in the path and is not repeated in the body.
        QVERIFY(writer->appointment_route(4).write(QJsonObject{{"title", "Alt"}}).ok);
        const QList<RecordedRequest> reqs = server.requests();
        // Three requests for three calls: the creation takes two, the route's write one, and the
        // refused save of a record with an id sends nothing.
        QCOMPARE(reqs.size(), 3);
        QCOMPARE(reqs.at(0).method, QString("GET")); // the look before the creation
        QCOMPARE(reqs.at(1).method, QString("POST"));
        QCOMPARE(reqs.at(2).method, QString("PATCH"));
        QCOMPARE(reqs.at(2).path, QString("/calendar/appointments/4"));
        QCOMPARE(reqs.at(2).jsonObject(), (QJsonObject{{"title", "Alt"}}));
        // The first attempt must not carry force, or the server would store over a conflict
        // without the user having been asked.
        QVERIFY(!reqs.at(1).hasQuery("force"));
        // Only the creation reloads; neither the refused save nor the bare route write does.
        QCOMPARE(reloads, 1);
        QVERIFY(asked.isEmpty());
    }

    void conflictRoad_data()
    {
        QTest::addColumn<QList<int>>("statuses"); // per attempt: 409 with conflicts, else that status
        QTest::addColumn<int>("button");
        QTest::addColumn<bool>("saved");
        QTest::addColumn<int>("requests");
        QTest::addColumn<int>("questions");
        QTest::addColumn<QString>("warning");
        QTest::newRow("yes, then stored") << QList<int>{409, 200} << int(QMessageBox::Yes) << true << 2 << 1 << "";
        // The user has already agreed once, so a 409 to the forced attempt is not asked about
        // again. It ends as an ordinary failure with the server's detail in the warning.
        QTest::newRow("yes, second 409 warns")
            << QList<int>{409, 409} << int(QMessageBox::Yes) << false << 2 << 1
            << "Fehler|Termin konnte nicht gespeichert werden:\nZeit belegt";
        // Declining is the user's own decision, so the save reports false without a warning and
        // without a second request.
        QTest::newRow("no: false, quietly") << QList<int>{409} << int(QMessageBox::No) << false << 1 << 1 << "";
    }

    void conflictRoad()
    {
        QFETCH(QList<int>, statuses);
        QFETCH(int, button);
        QFETCH(bool, saved);
        QFETCH(int, requests);
        QFETCH(int, questions);
        QFETCH(QString, warning);
        QList<Reply> replies;
        for (int s : statuses)
            replies << (s == 409 ? Reply::json(kConflict, 409) : Reply::json(QJsonObject{{"id", 1}}, s));
        // Answers the attempts in turn: the first status for the plain POST, the second for the
        // forced one.
        server.on("POST", "calendar/appointments").sequence(replies);
        answer = QMessageBox::StandardButton(button);
        QCOMPARE(save_now(*writer, QJsonObject{{"title", "T"}}), saved);
        // Counts POSTs only, because the look before the creation is a GET and would shift the
        // numbers.
        const QList<RecordedRequest> reqs = server.requestsTo("POST", "/calendar/appointments");
        QCOMPARE(reqs.size(), requests);
        if (requests > 1) {
            QCOMPARE(reqs.at(1).queryValue("force"), QString("true"));
            // The forced attempt repeats the same body, so what is stored is exactly what the user
            // was asked about.
            QCOMPARE(reqs.at(1).body, reqs.at(0).body);
        }
        int q = 0;
        for (const msg::Request& r : asked)
            if (r.kind == msg::Kind::Question) {
                ++q;
                QCOMPARE(r.title, QString("Überschneidung"));
                // Traced from kConflict: the detail, then the kind "appointment" as "Termin", the
                // title, the date once because start and end fall on the same day, and the user's
                // full name.
                QCOMPARE(r.text, QString("Zeit belegt\n\n• Termin: Besprechung 14.12.2026 09:00–10:00 (Thomas Berger)\n\n"
                                         "Trotzdem speichern?"));
                // No is preselected, so pressing Enter without reading does not store the overlap.
                QCOMPARE(r.default_button, QMessageBox::No);
            }
        QCOMPARE(q, questions);
        QCOMPARE(warnings(), warning.isEmpty() ? QStringList{} : QStringList{warning});
        QCOMPARE(reloads, saved ? 1 : 0);
    }

    void conflictWithoutList()
    {
        // A 409 with an empty conflict list gives the user nothing to decide on and is treated as
        // a plain failure. Since the answer is preset to Yes, a question would lead to a forced
        // POST and a third request.
        server.on("POST", "calendar/appointments", Reply::json(QJsonObject{{"detail", "Belegt"}, {"conflicts", QJsonArray{}}}, 409));
        QVERIFY(!save_now(*writer, QJsonObject{{"title", "T"}}));
        QCOMPARE(warnings(), QStringList{"Fehler|Termin konnte nicht gespeichert werden:\nBelegt"});
        QCOMPARE(server.requestCount(), 2); // the look before the write, the write
    }

    void requestedNote_data()
    {
        QTest::addColumn<bool>("vacation");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("role");
        QTest::addColumn<bool>("shown");
        QTest::newRow("assistant's request") << true << "Beantragt" << "MFA" << true;
        QTest::newRow("doctor") << true << "Beantragt" << "Arzt" << false;
        // The spaces are deliberate: the role has to be recognised as an administrator's even with
        // blanks around it.
        QTest::newRow("admin") << true << "Beantragt" << " admin " << false;
        // The status in the server's answer decides, not the request: an absence approved on the
        // spot needs no note about waiting for approval.
        QTest::newRow("approved at once") << true << "Genehmigt" << "MFA" << false;
        QTest::newRow("no absence") << false << "Beantragt" << "MFA" << false;
    }

    void requestedNote()
    {
        QFETCH(bool, vacation);
        QFETCH(QString, status);
        QFETCH(QString, role);
        QFETCH(bool, shown);
        config::set_user(QJsonObject{{"username", "mfa"}, {"role", role}});
        server.on("POST", "calendar/appointments", Reply::json(QJsonObject{{"id", 3}, {"absence_status", status}}, 201));
        QVERIFY(save_now(*writer, QJsonObject{{"title", "Urlaub"}, {"is_vacation", vacation}}));
        // Collects messages of every kind, so the cases without a note also prove that no warning
        // or question appeared.
        QStringList infos;
        for (const msg::Request& r : asked)
            infos << r.title + "|" + r.text;
        QCOMPARE(infos, shown ? QStringList{"Urlaub beantragt|Der Antrag ist eingetragen. Ein Arzt oder Administrator "
                                            "genehmigt ihn unter „Urlaubsplanung Team“."}
                              : QStringList{});
    }

    void deleteAndDecide()
    {
        CalendarEntry entry;
        entry.kind = "appointment";
        entry.title = "Besprechung";
        // The id inside the entry's data picks the address of the request; the title is used only
        // in the question.
        entry.data = {{"id", 5}};
        server.on("DELETE", "calendar/appointments/5", Reply::error(403, "Nicht Ihr Termin"));
        writer->delete_appointment(entry);
        // The question was asked before the request was sent, so it is the first message and the
        // failure warning follows it.
        QCOMPARE(asked.first().text, QString("Möchten Sie 'Besprechung' wirklich löschen?"));
        QCOMPARE(warnings(), QStringList{"Fehler|Termin konnte nicht gelöscht werden:\nNicht Ihr Termin"});
        QCOMPARE(reloads, 0); // a failed deletion does not reload

        asked.clear();
        answer = QMessageBox::No;
        writer->delete_appointment(entry);
        // Still one DELETE, the refused one from above: the request log was not cleared, and
        // answering No adds nothing to it.
        QCOMPARE(server.requestsTo("DELETE", "/calendar/appointments/5").size(), 1);

        answer = QMessageBox::Yes;
        server.on("DELETE", "calendar/appointments/5", Reply::json(QJsonObject{}));
        writer->delete_appointment(entry);
        QCOMPARE(reloads, 1);

        asked.clear();
        // A refused decision often means that somebody else decided first, so the calendar on
        // screen may be out of date. That makes a reload useful even though nothing was written.
        server.on("POST", "calendar/appointments/5/decision", Reply::json(QJsonObject{{"detail", "Schon entschieden"}}, 422));
        writer->decide_absence(QJsonObject{{"id", 5}}, "Genehmigt");
        QCOMPARE(server.lastRequest().jsonObject(), (QJsonObject{{"status", "Genehmigt"}}));
        QCOMPARE(warnings(), QStringList{"Urlaub|Schon entschieden"});
        QCOMPARE(reloads, 2); // a failed decision reloads all the same
    }

    void homeVisits()
    {
        // The creation answers with id 41, and the reception task must be sent to that id; its
        // route fails on purpose, to show that the visit survives.
        server.on("POST", "home-visits", Reply::json(QJsonObject{{"id", 41}}, 201));
        server.on("PATCH", "home-visits/7", Reply::json(QJsonObject{{"id", 7}}));
        server.on("POST", "home-visits/41/todo-task", Reply::error(500, "Rezeption offline"));

        // Without a to-do: no to-do request.
        nextForm = new FakeForm;
        writer->create_home_visit();
        QTRY_COMPARE_WITH_TIMEOUT(reloads, 1, 10000); // made on a worker
        QCOMPARE(formsAsked.value(0), qMakePair(tab.get(), QString("create")));
        // The calendar settings are left as a property on the tab, which is also the form's
        // parent, so a form can read them from there.
        QCOMPARE(tab->property("calendar_settings").toJsonObject(), model.calendar_settings());
        QCOMPARE(server.requestsTo("POST", "/home-visits").size(), 1);
        QCOMPARE(server.requestsTo("POST", "/home-visits").at(0).jsonObject().value("reason").toString(), QString("Kontrolle"));
        QCOMPARE(server.requestCount(), 2); // the look before the write, the write
        QCOMPARE(reloads, 1);

        // With a to-do: for the id of the answer; its failure keeps the visit.
        auto* form = new FakeForm;
        form->todo = std::make_pair(QString("Rezept"), QJsonValue("Ibuprofen"));
        nextForm = form;
        writer->create_home_visit();
        // Waits for the warning because it is the last step of the chain. Waiting for the reload
        // alone could let the comparisons run before the task was answered.
        QTRY_COMPARE_WITH_TIMEOUT(warnings().size(), 1, 10000); // the visit, then its task, on workers
        const QList<RecordedRequest> todo = server.requestsTo("POST", "/home-visits/41/todo-task");
        QCOMPARE(todo.size(), 1);
        QCOMPARE(todo.at(0).jsonObject(), (QJsonObject{{"todo_status", "Rezept"}, {"details", "Ibuprofen"}}));
        QCOMPARE(warnings(), QStringList{"Rezeption|Aufgabe an die Rezeption nicht gesendet:\nRezeption offline"});
        // The visit itself was stored, so the reload happens although the task failed.
        QCOMPARE(reloads, 2);

        // Edit: PATCH with the visit's own id, the to-do for it.
        asked.clear();
        form = new FakeForm;
        form->todo = std::make_pair(QString("EKG"), QJsonValue());
        nextForm = form;
        // The form starts with patient 1001 and "Kontrolle"; run() changes the reason to
        // "Verband", which is the only difference left to send.
        form->typed = {{"reason", "Verband"}};
        server.on("POST", "home-visits/7/todo-task", Reply::json(QJsonObject{}, 201));
        // The visit as the server holds it, with the same values as the copy passed to
        // edit_home_visit(), so no change by a colleague stands in the way.
        server.on("GET", "home-visits",
                  Reply::json(QJsonArray{QJsonObject{{"id", 7}, {"patient_number", "1001"}, {"reason", "Kontrolle"}}}));
        writer->edit_home_visit(QJsonObject{{"id", 7}, {"patient_number", "1001"}, {"reason", "Kontrolle"}});
        // The form has already run when the call returns, so its mode can be checked without
        // waiting; only the save comes later.
        QCOMPARE(formsAsked.last().second, QString("edit"));
        // The save runs on a worker: the window is back at once.
        QTRY_COMPARE_WITH_TIMEOUT(server.requestsTo("POST", "/home-visits/7/todo-task").size(), 1, 10000);
        QCOMPARE(server.requestsTo("PATCH", "/home-visits/7").size(), 1);
        // Only what was changed: a colleague's other changes stay.
        QCOMPARE(server.requestsTo("PATCH", "/home-visits/7").at(0).jsonObject(), (QJsonObject{{"reason", "Verband"}}));
        QCOMPARE(server.requestsTo("POST", "/home-visits/7/todo-task").size(), 1);
        QVERIFY(warnings().isEmpty());

        // Cancelled: nothing sent.
        server.clearLog();
        form = new FakeForm;
        form->result = QDialog::Rejected;
        nextForm = form;
        writer->create_home_visit();
        QCOMPARE(server.requestCount(), 0);

        // A failed save stops before the to-do.
        server.on("POST", "home-visits", Reply::error(422, "Arzt fehlt"));
        form = new FakeForm;
        // The task is requested so that its absence means something: the two requests counted
        // below leave no room for one.
        form->todo = std::make_pair(QString("EKG"), QJsonValue());
        nextForm = form;
        writer->create_home_visit();
        QTRY_COMPARE_WITH_TIMEOUT(warnings(), QStringList{"Hausbesuch|Hausbesuch nicht gespeichert:\nArzt fehlt"}, 10000);
        QCOMPARE(server.requestCount(), 2); // the look before the write, the write

        // Done: PATCH the status; a failure warns and reloads.
        asked.clear();
        // Earlier phases have already raised the counter, so the check is made against its present
        // value.
        const int before = reloads;
        server.on("PATCH", "home-visits/8", Reply::error(500, "kaputt"));
        writer->_set_home_visit_status(QJsonObject{{"id", 8}}, "Abgeschlossen");
        QCOMPARE(server.lastRequest().jsonObject(), (QJsonObject{{"status", "Abgeschlossen"}}));
        // The warning shows the server's own text without a sentence in front, unlike the one for
        // a failed save.
        QCOMPARE(warnings(), QStringList{"Hausbesuch|kaputt"});
        QCOMPARE(reloads, before + 1);
    }

    void icalDialog_data()
    {
        QTest::addColumn<bool>("isPrivate");
        QTest::addColumn<int>("interval");
        QTest::addColumn<int>("minutes");
        QTest::newRow("private hourly") << true << 0 << 60;
        // The choice is sent as minutes: index 1 is one day, 24 × 60 = 1440, and index 2 is seven
        // of them, 10080.
        QTest::newRow("public daily") << false << 1 << 1440;
        QTest::newRow("public weekly") << false << 2 << 10080;
    }

    void icalDialog()
    {
        QFETCH(bool, isPrivate);
        QFETCH(int, interval);
        QFETCH(int, minutes);
        ICalImportDialog d(tab.get(), isPrivate);
        QCOMPARE(d.windowTitle(), isPrivate ? QString("iCal-Kalender importieren") : QString("Öffentlichen iCal-Kalender importieren"));
        // Daily is preselected, before the test picks anything.
        QCOMPARE(d.interval_choice()->currentIndex(), 1);
        d.name_field()->setText("Praxis");
        d.url_field()->setText("http://127.0.0.1:9/privat.ics?token=geheim");
        d.interval_choice()->setCurrentIndex(interval);
        const QJsonObject data = d.get_data();
        QCOMPARE(data.value("sync_interval_minutes").toInt(), minutes);
        QCOMPARE(data.value("is_private").toBool(), isPrivate);
        // A private feed belongs to the user logged in, "mfa" from init(). For a public one the
        // key must be there with null: a missing key would read as undefined and not compare
        // equal.
        QCOMPARE(data.value("user"), isPrivate ? QJsonValue("mfa") : QJsonValue());
        // The address has to come through whole, query included, because a feed's access token may
        // be part of it.
        QCOMPARE(data.value("url").toString(), QString("http://127.0.0.1:9/privat.ics?token=geheim"));
    }

    void saveIcal()
    {
        // Shortens the wait before the second reload. It must be set before save_ical(), which
        // starts the timer.
        set_interval_override("calendar.ical_reload", 50);
        server.on("POST", "calendar/icals", Reply::json(QJsonObject{{"id", 3}}, 201));
        QVERIFY(writer->save_ical(QJsonObject{{"name", "Praxis"}, {"url", "http://127.0.0.1:9/a.ics"}}));
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked.first().title, QString("iCal"));
        // One reload at once; the second comes from the timer, when the server has had time to
        // fetch the feed.
        QCOMPARE(reloads, 1);
        // The timer is a child of the tab and is found by its object name, so renaming it in the
        // writer breaks this lookup.
        auto* again = tab->findChild<QTimer*>("calendar.ical_reload");
        QVERIFY(again);
        QVERIFY(again->isSingleShot());
        QTRY_COMPARE(reloads, 2);
        // Waits three times the interval, so a timer that repeated would show up as a third
        // reload.
        QTest::qWait(150);
        QCOMPARE(reloads, 2);

        // A feed the server took only in part: the note comes with the message.
        asked.clear();
        server.on("POST", "calendar/icals",
                  Reply::json(QJsonObject{{"id", 4}, {"sync_note", "Nur die ersten 2000 von 10000 Terminen übernommen."}}, 201));
        QVERIFY(writer->save_ical(QJsonObject{{"name", "Groß"}, {"url", "http://127.0.0.1:9/b.ics"}}));
        QCOMPARE(asked.size(), 1);
        QVERIFY2(asked.first().text.endsWith("Sekunden.\n\nNur die ersten 2000 von 10000 Terminen übernommen."),
                 qPrintable(asked.first().text));
        // Two from the first import, then one at once and one delayed for this one.
        QTRY_COMPARE(reloads, 4);

        asked.clear();
        // A validation error carries its detail as a list of objects, and the warning shows their
        // "msg". The refusal further down has a plain text instead; both must end in a readable
        // line.
        server.on("POST", "calendar/icals", Reply::json(QJsonObject{{"detail", QJsonArray{QJsonObject{{"msg", "URL ungültig"}}}}}, 422));
        QVERIFY(!writer->save_ical(QJsonObject{{"name", "X"}}));
        QCOMPARE(warnings(), QStringList{"Fehler|iCal konnte nicht importiert werden: URL ungültig"});
        asked.clear();
        server.on("POST", "calendar/icals", Reply::error(403, "Nur für Administratoren"));
        QVERIFY(!writer->save_ical(QJsonObject{{"name", "X"}}));
        QCOMPARE(warnings(), QStringList{"Fehler|iCal konnte nicht importiert werden: Nur für Administratoren"});
        // Neither failed import reloads the calendar, so the count stays at four.
        QCOMPARE(reloads, 4);
    }

    // ---- the free-slot dialog

    void freeSlots()
    {
        server.on("GET", "calendar/free-slots",
                  Reply::json(QJsonObject{{"slots", QJsonArray{QJsonObject{{"start", "2026-12-15T09:00:00"}, {"end", "2026-12-15T09:15:00"}},
                                                               QJsonObject{{"start", "2026-12-15T10:00:00"}, {"end", "2026-12-15T10:15:00"}},
                                                               QJsonObject{{"start", "2026-12-17T08:30:00"}, {"end", "2026-12-17T08:45:00"}}}},
                                          {"hint", "Quartal beginnt neu"},
                                          {"quarter_shifted", true}}));
        const QJsonArray users{QJsonObject{{"username", "arzt"}, {"prename", "Thomas"}, {"name", "Berger"}},
                               QJsonObject{{"username", "weber"}}};
        // The duration 0 and the invalid date ask for the defaults: 15 minutes and the fixed
        // clock's today. "weber" has no names in the list and is therefore shown by username.
        FreeSlotDialog d(tab.get(), users, "weber", 0, QDate(), "home_visit", "1001");
        // The search starts with the construction of the dialog, so there is nothing to take yet.
        QVERIFY(!d.take_button()->isEnabled()); // until the times are there
        QTRY_VERIFY(!d.searching());
        QVERIFY(d.take_button()->isEnabled());
        QCOMPARE(d.user_choice()->currentText(), QString("weber"));
        QCOMPARE(d.duration_field()->value(), 15);
        QCOMPARE(d.start_field()->date(), QDate(2026, 12, 15));
        RecordedRequest first = server.lastRequest();
        QCOMPARE(first.queryValue("user"), QString("weber"));
        QCOMPARE(first.queryValue("start"), QString("2026-12-15"));
        QCOMPARE(first.queryValue("days"), QString("28"));
        QCOMPARE(first.queryValue("limit"), QString("60"));
        QCOMPARE(first.queryValue("duration"), QString("15"));
        QCOMPARE(first.queryValue("kind"), QString("home_visit"));
        QCOMPARE(first.queryValue("patient_number"), QString("1001"));
        // The first search respects the quarter; ignoring it takes a click by the user.
        QVERIFY(!first.hasQuery("ignore_quarter"));

        QStringList rows;
        for (int i = 0; i < d.slot_list()->count(); ++i)
            rows << d.slot_list()->item(i)->text();
        // Three slots on two days make five rows, because each day gets a heading. Rows 0 and 3
        // are headings and the others are slots.
        QCOMPARE(rows, (QStringList{"Di, 15.12.2026", "    09:00 – 09:15", "    10:00 – 10:15", "Do, 17.12.2026", "    08:30 – 08:45"}));
        // The first slot is preselected, not row 0, so the take button can work straight away.
        QCOMPARE(d.slot_list()->currentRow(), 1);
        QCOMPARE(d.hint_line()->text(), QString("Quartal beginnt neu"));
        // Asks isHidden() because the dialog is never shown: isVisible() would be false for each
        // of its widgets.
        QVERIFY(!d.quarter_button()->isHidden());

        // The quarter button sticks for every later search.
        d.quarter_button()->click();
        QTRY_VERIFY(!d.searching());
        QCOMPARE(server.lastRequest().queryValue("ignore_quarter"), QString("true"));
        // Choosing another calendar starts a search by itself, without the search button.
        d.user_choice()->setCurrentIndex(0);
        QTRY_VERIFY(!d.searching());
        QCOMPARE(server.lastRequest().queryValue("user"), QString("arzt"));
        QCOMPARE(server.lastRequest().queryValue("ignore_quarter"), QString("true"));

        // A heading is no slot.
        d.slot_list()->setCurrentRow(3);
        d.take();
        QVERIFY(d.result_slot().isEmpty());
        QVERIFY(!(d.slot_list()->item(0)->flags() & Qt::ItemIsSelectable));
        d.slot_list()->setCurrentRow(4);
        d.take_button()->click();
        QCOMPARE(d.result(), int(QDialog::Accepted));
        const QVariantList slot = d.result_slot();
        QCOMPARE(slot.size(), 3);
        // The server's times carry no zone; they are compared as UTC values, with the clock time
        // unchanged.
        QCOMPARE(slot.at(0).toDateTime(), QDateTime(QDate(2026, 12, 17), QTime(8, 30), Qt::UTC));
        QCOMPARE(slot.at(1).toDateTime().time(), QTime(8, 45));
        // The third element is the calendar chosen when the slot was taken, not "weber", with whom
        // the dialog was opened.
        QCOMPARE(slot.at(2).toString(), QString("arzt"));
        // The same result is available as a property, so a caller that knows the window only as a
        // QWidget can read it without this class.
        QCOMPARE(d.property("result_slot").toList(), slot);
    }

    void freeSlotsWithoutPatient()
    {
        // The server reports a shifted quarter although no patient was given; the dialog must
        // still not send the flag that ignores it.
        server.on("GET", "calendar/free-slots", Reply::json(QJsonObject{{"slots", QJsonArray{}}, {"quarter_shifted", true}}));
        FreeSlotDialog d(tab.get(), QJsonArray{QJsonObject{{"username", "arzt"}}}, "arzt", 30, QDate(2027, 1, 4));
        QTRY_VERIFY(!d.searching());
        QCOMPARE(server.lastRequest().queryValue("kind"), QString("office"));
        QVERIFY(!server.lastRequest().hasQuery("patient_number"));
        // The answer brings neither slots nor a hint, so the dialog supplies its own sentence. Its
        // four weeks match the 28 days asked for.
        QCOMPARE(d.hint_line()->text(), QString("In den nächsten vier Wochen ist nichts frei."));
        QVERIFY(!d.take_button()->isEnabled());
        d.quarter_button()->click();
        QTRY_VERIFY(!d.searching());
        QVERIFY(!server.lastRequest().hasQuery("ignore_quarter")); // never without a patient
        d.take();
        QVERIFY(d.result_slot().isEmpty());

        // A failed search says why where the times would be, and "Erneut laden" searches again.
        server.on("GET", "calendar/free-slots", Reply::error(403, "Keine Berechtigung für diesen Kalender"));
        d.search_button()->click();
        QTRY_VERIFY(!d.searching());
        QCOMPARE(d.load_slot()->state(), LoadSlot::State::Failed);
        QCOMPARE(d.load_slot()->text(), QString("Keine Berechtigung für diesen Kalender"));
        QCOMPARE(d.slot_list()->count(), 0);
        // The previous answer had quarter_shifted set; a failure must not leave a button behind
        // that belongs to an older result.
        QVERIFY(d.quarter_button()->isHidden());
        server.on("GET", "calendar/free-slots",
                  Reply::json(QJsonObject{{"slots", QJsonArray{QJsonObject{{"start", "2027-01-04T09:00:00"}, {"end", "2027-01-04T09:30:00"}}}}}));
        d.load_slot()->retry_button()->click();
        QTRY_VERIFY(!d.searching());
        QCOMPARE(d.load_slot()->state(), LoadSlot::State::Done);
        // One heading and one slot.
        QCOMPARE(d.slot_list()->count(), 2);
        QVERIFY(d.take_button()->isEnabled());
    }

    // A search for a calendar the user has left shows nothing of its own:
    // the newest one wins, whichever answers last.
    void freeSlotsNewestSearchWins()
    {
        Reply slow = Reply::json(QJsonObject{{"slots", QJsonArray{QJsonObject{{"start", "2027-01-04T08:00:00"}, {"end", "2027-01-04T08:30:00"}}}},
                                             {"hint", "alt"}});
        // Long enough for the second search to start and finish while the first is still open.
        slow.delayMs = 800;
        server.on("GET", "calendar/free-slots").query("user", "arzt").reply(slow);
        server.on("GET", "calendar/free-slots").query("user", "weber")
            .reply(Reply::json(QJsonObject{{"slots", QJsonArray{QJsonObject{{"start", "2027-01-05T10:00:00"}, {"end", "2027-01-05T10:30:00"}}}}}));
        FreeSlotDialog d(tab.get(), QJsonArray{QJsonObject{{"username", "arzt"}}, QJsonObject{{"username", "weber"}}}, "arzt", 30,
                         QDate(2027, 1, 4));
        // Confirms that the first search is still running when the calendar is changed; otherwise
        // the two answers would not overlap.
        QCOMPARE(d.load_slot()->text(), QString("Wird geladen …"));
        d.user_choice()->setCurrentIndex(1);
        QTRY_VERIFY(!d.searching());
        // 1200 ms outlast the 800 ms delay, so the late answer has arrived before the list is
        // checked.
        QTest::qWait(1200); // the slow answer came meanwhile
        QCOMPARE(d.slot_list()->count(), 2);
        QCOMPARE(d.slot_list()->item(1)->text(), QString("    10:00 – 10:30"));
        // The late answer carries the hint "alt"; an empty line shows that its hint was dropped
        // along with its times.
        QCOMPARE(d.hint_line()->text(), QString());
    }

    void registeredWindow()
    {
        // The registry is shared by the whole process, so it is emptied before and after, and only
        // what register_organisation() adds is tested.
        Registry::instance().clear();
        register_organisation();
        server.on("GET", "calendar/free-slots", Reply::json(QJsonObject{{"slots", QJsonArray{}}}));
        // The window is opened by key with loosely typed arguments, as other modules would do it.
        // The empty patient number must count as none and not be sent as an empty text.
        const QVariantMap args{{keys::arg::kUsers, QVariantList{QVariant(QJsonObject{{"username", "arzt"}})}},
                               {keys::arg::kUserName, "arzt"},
                               {keys::arg::kDuration, 45},
                               {keys::arg::kFirstDay, QDate(2027, 1, 4)},
                               {keys::arg::kKind, "home_visit"},
                               {keys::arg::kPatientNumber, QVariant()},
                               {keys::arg::kTitle, "Freie Zeit für den Hausbesuch"}};
        std::unique_ptr<QWidget> w(Registry::instance().create(Host::Window, keys::window::kFreeSlotDialog, tab.get(), args));
        // The registry returns a plain QWidget; the cast proves that the key leads to the right
        // class.
        auto* d = qobject_cast<FreeSlotDialog*>(w.get());
        QVERIFY(d);
        QCOMPARE(d->windowTitle(), QString("Freie Zeit für den Hausbesuch"));
        QCOMPARE(d->duration_field()->value(), 45);
        QTRY_VERIFY(!d->searching());
        QCOMPARE(server.lastRequest().queryValue("start"), QString("2027-01-04"));
        QCOMPARE(server.lastRequest().queryValue("kind"), QString("home_visit"));
        QVERIFY(!server.lastRequest().hasQuery("patient_number"));
        w.reset();
        Registry::instance().clear();
    }
};

// The dialogs and the tab are real widgets and need a QApplication, which this macro creates.
QTEST_MAIN(TestCalendarWriter)
#include "test_calendar_writer.moc"
