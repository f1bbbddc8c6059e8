/*
 * Checks the side panel from the outside: each test writes a hand-over file or passes a parsed
 * patient, lets the panel load it against a fake server, and then reads child widgets by object
 * name, signals, and recorded message boxes or viewer calls. One fixture object serves the whole
 * run, so init() restores configuration, routes, registry, clock, recorded calls and the hand-over
 * file before each test and data row. The panel loads through worker threads and the event loop,
 * so a test calls firstRefresh() or settle() before it looks at anything that depends on the
 * server. Probe widgets registered as factories take the place of the editor and the overview
 * boxes.
 */
#include "core/bdt/bdt_link.h"
#include "core/clock.h"
#include "core/session/config.h"
#include "core/process/logging.h"
#include "core/messages.h"
#include "core/registry.h"
#include "core/session/secret_store.h"
#include "core/net/servcon.h"
#include "core/registry_keys.h"
#include "core/shell/side_panel.h"
#include "core/viewer_open.h"
#include "tests/support/fakeserver.h"
#include "tests/support/held_port.h"

#include <QFile>
#include <QJsonArray>
#include <QGroupBox>
#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include "core/worker_keeper.h"

#include <QTest>
#include <QSignalSpy>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::Reply;

// QFETCH and addColumn carry Reply values through QVariant, which needs this declaration at global
// scope and ahead of the first use.
Q_DECLARE_METATYPE(quendal::test::Reply)

namespace {

// Builds one record line: a three-digit length, the field number, the content and CR LF. The
// length counts the whole line, so the fixed part is 3 + 4 + 2 = 9 bytes and field must have four
// characters. For field 3000 with content 123 the length is 12, giving 0123000123 plus the line
// end. Content is counted in bytes, so special characters must be passed in the file's single-byte
// encoding.
QByteArray line(const char* field, const QByteArray& content)
{
    return QByteArray::number(9 + content.size()).rightJustified(3, '0') + field + content + "\r\n";
}

// Maps each field number to itself, so the panel finds a value under the same number that line()
// wrote. A test that uses a further field has to add its number here.
QHash<QString, QString> labels()
{
    QHash<QString, QString> t;
    for (const char* id : {"0211", "3000", "3101", "3102", "3103", "3104", "3106", "3107", "3108", "3618", "3619",
                           "3626"})
        t.insert(id, id);
    return t;
}

} // namespace

// Stands in for the master-data editor: records what it was given.
class EditorProbe : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    // Filled by the factory in editor(), not by the constructor, which only takes the parent.
    QVariantMap args;
Q_SIGNALS:
    // The panel cannot know this class, so it can reach the signal only by name and signature;
    // changing either here breaks the link that editor() tests.
    void saved(const QJsonObject& record);
};

// Stands in for an overview box.
class BoxProbe : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    QStringList told;
    // Q_INVOKABLE is needed because the panel does not know this class and can call the method
    // only through the meta-object, by name. Each call is appended, so a test sees repeated calls
    // as well as the number.
    Q_INVOKABLE void set_patient(const QString& patnum) { told << patnum; }
};

class TestSidePanel : public QObject {
    Q_OBJECT

    FakeServer server;
    QTemporaryDir dir;
    FixedClock fixed{QDateTime(QDate(2026, 3, 7), QTime(9, 0))};
    QList<viewer::OpenRequest> opened;
    QList<msg::Request> boxes;

    // Replaces the whole file, so nothing of an earlier patient remains. The QFile closes when the
    // function returns, which flushes the data before a panel reads it.
    void writeHandOver(const QByteArray& data)
    {
        QFile f(dir.filePath("pat.bdt"));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(data);
    }

    // The panel's own first refresh, or any refresh: its workers (the
    // file read, then the server's part) and their results.
    void firstRefresh()
    {
        // Each round delivers posted events, waits for the workers they started, then delivers the
        // results, which may start the next worker. The file read and the server's part need one
        // round each, and the third leaves one to spare. A longer chain of workers would need more
        // rounds.
        for (int round = 0; round < 3; ++round) {
            QCoreApplication::processEvents();
            QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10)));
            QCoreApplication::processEvents();
        }
    }
    void settle() { firstRefresh(); }

    // Parses a patient straight from bytes, for tests that hand it to refresh() without a file in
    // between.
    static bdt::BdtPatient patient(const QByteArray& data)
    {
        return bdt::to_patient(bdt::parse_lines(data), labels());
    }

    // A label that is not found yields a marker instead of an empty string, so a renamed widget
    // cannot pass a comparison with an empty text.
    QString text(const SidePanel& p, const char* name)
    {
        auto* l = p.findChild<QLabel*>(name);
        return l ? l->text() : QStringLiteral("<missing>");
    }

    // isHidden() reads the widget's own hide flag, which works although the tests never show the
    // panel; isVisible() would be false for everything. A child of a hidden parent does not count
    // as hidden by itself. A widget that is not found does count as hidden, so only a negated
    // check proves that it exists.
    bool hidden(const SidePanel& p, const char* name)
    {
        auto* w = p.findChild<QWidget*>(name);
        return !w || w->isHidden();
    }

private Q_SLOTS:
    // Runs once, ahead of the first init(), so the memory store is in place before an access token
    // is set. The opener and the message hook record requests in the fixture; the hook answers Ok
    // at once, so no test waits for a click.
    void initTestCase()
    {
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        QVERIFY(dir.isValid());
        set_secret_store(std::make_shared<MemorySecretStore>());
        logging::set_stderr_enabled(false);
        set_clock(&fixed);
        viewer::set_opener([this](const viewer::OpenRequest& r) { opened << r; });
        msg::set_hook([this](const msg::Request& r) {
            boxes << r;
            return QMessageBox::Ok;
        });
    }

    // The clock was installed as a pointer to a member of this object, so it is taken out before
    // the object goes away.
    void cleanupTestCase() { set_clock(nullptr); }

    // Qt Test calls this before every test function and every data row. The order matters: the
    // reset comes before the new configuration, and clearing the routes before the defaults are
    // added, or the fresh values would be lost.
    void init()
    {
        config::reset_for_tests();
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
        set_interval_override("servcon.REQUEST_TIMEOUT", 2000);
        set_interval_override("bdt.REQUEST_TIMEOUT", 2000);
        set_interval_override("bdt.STABLE_INTERVAL", 0);
        server.resetRoutes();
        server.clearLog();
        // Factories from an earlier test may hold references to that test's local variables, which
        // are gone by now. They must leave the registry before another panel is built and calls
        // them.
        Registry::instance().clear();
        opened.clear();
        boxes.clear();
        fixed.set(QDateTime(QDate(2026, 3, 7), QTime(9, 0)));
        bdt::Config c;
        c.path = dir.path();
        c.file = "pat.bdt";
        c.labels = labels();
        bdt::set_config(c);
        // Each test starts without a hand-over file. This also removes the symbolic link that
        // unreadableFileAtStartIsNamed() leaves behind; removing a link does not touch its target.
        QFile::remove(dir.filePath("pat.bdt"));
        // Writes for patient 123 succeed unless a test says otherwise, so most tests only set the
        // GET route. Other patient numbers need write routes of their own.
        server.on("PATCH", "patient/123", Reply::json(QJsonObject{}));
        server.on("POST", "patient/123", Reply::json(QJsonObject{}));
    }

    // Each row gives the file, the current date, the remark held by the server and the four texts
    // expected from them. Name, birth date and insurance come from the file, the remark only from
    // the server's desc.
    void lines_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QDate>("today");
        QTest::addColumn<QString>("desc");
        QTest::addColumn<QStringList>("expected"); // name, birth, insurance, remark
        const QByteArray person = line("3000", "123") + line("3101", "Roth") + line("3102", "Ida");
        const QDate birthday(2026, 3, 7);
        QTest::newRow("title, two blanks")
            << person + line("3104", "Dr.") << birthday << "" << QStringList{"Dr.  Ida Roth (123)", "", "", ""};
        QTest::newRow("no title") << person << birthday << "" << QStringList{"Ida Roth (123)", "", "", ""};
        QTest::newRow("blank title") << person + line("3104", " ") << birthday << ""
                                     << QStringList{"Ida Roth (123)", "", "", ""};
        // The name line needs both names: with the first name missing it stays empty, and not even
        // the surname or the number appears.
        QTest::newRow("no first name") << line("3000", "123") + line("3101", "Roth") << birthday << ""
                                       << QStringList{"", "", "", ""};
        // The date is written as day, month, year. On 7 March 2026 someone born on 7 March 1980 is
        // 46; the next row moves the clock back one day and expects 45, so the age changes on the
        // birthday itself.
        QTest::newRow("on the birthday") << person + line("3103", "07031980") << birthday << ""
                                         << QStringList{"Ida Roth (123)", "* 07.03.1980 (46)", "", ""};
        QTest::newRow("the day before") << person + line("3103", "07031980") << QDate(2026, 3, 6) << ""
                                        << QStringList{"Ida Roth (123)", "* 07.03.1980 (45)", "", ""};
        // 31 February does not exist, so the birth line stays empty instead of showing a shifted
        // date.
        QTest::newRow("invalid date") << person + line("3103", "31021980") << birthday << ""
                                      << QStringList{"Ida Roth (123)", "", "", ""};
        QTest::newRow("insurance 1") << person + line("3108", "1") << birthday << ""
                                     << QStringList{"Ida Roth (123)", "", "Mitglied", ""};
        // A code without a known text leaves the line empty; the raw number is not shown.
        QTest::newRow("insurance 9") << person + line("3108", "9") << birthday << ""
                                     << QStringList{"Ida Roth (123)", "", "", ""};
        QTest::newRow("remark") << person << birthday << "Allergie: Penicillin"
                                << QStringList{"Ida Roth (123)", "", "", "Allergie: Penicillin"};
    }
    void lines()
    {
        QFETCH(QByteArray, file);
        QFETCH(QDate, today);
        QFETCH(QString, desc);
        QFETCH(QStringList, expected);
        // Must be set before the panel loads, because the age is worked out from this clock.
        fixed.set(QDateTime(today, QTime(9, 0)));
        writeHandOver(file);
        server.on("GET", "patientnum/123", Reply::json(QJsonObject{{"patnum", 123}, {"name", "Roth"},
                                                                   {"prename", "Ida"}, {"desc", desc}}));
        SidePanel panel;
        firstRefresh();
        QCOMPARE(text(panel, "nameLine"), expected[0]);
        QCOMPARE(text(panel, "birthLine"), expected[1]);
        QCOMPARE(text(panel, "insuranceLine"), expected[2]);
        QCOMPARE(text(panel, "remarkLine"), expected[3]);
        QCOMPARE(hidden(panel, "remarkBox"), expected[3].isEmpty());
    }

    void contactRowsAndButtons()
    {
        // Phone, street and doctor are given; town, mobile and e-mail are left out. The missing
        // ones must leave empty lines and hidden buttons, while a street without a town is enough
        // for the map button.
        writeHandOver(line("3000", "123") + line("3101", "Roth") + line("3102", "Ida") + line("3626", "0221 5")
                      + line("3107", "Ring 2") + line("0211", "Dr. Weber"));
        server.on("GET", "patientnum/123", Reply::json(QJsonObject{{"patnum", 123}, {"desc", "   "}}));
        SidePanel panel;
        firstRefresh();
        QCOMPARE(text(panel, "phoneLine"), QString("0221 5"));
        QVERIFY(!hidden(panel, "phoneIcon"));
        QCOMPARE(text(panel, "streetLine"), QString("Ring 2"));
        QVERIFY(!hidden(panel, "mapButton"));
        QCOMPARE(text(panel, "townLine"), QString());
        QCOMPARE(text(panel, "mobileLine"), QString());
        QVERIFY(hidden(panel, "smsButton"));
        QCOMPARE(text(panel, "emailLine"), QString());
        QVERIFY(hidden(panel, "mailButton"));
        QCOMPARE(text(panel, "doctorLine"), QString("Dr. Weber"));
        QVERIFY(hidden(panel, "remarkBox")); // only blanks
    }

    void handsPatientOnAndReportsSync()
    {
        writeHandOver(line("3000", "123") + line("3101", "Roth") + line("3102", "Ida"));
        // The server has Rot where the file has Roth and the first names agree, so exactly one
        // field is updated and the status names it.
        server.on("GET", "patientnum/123", Reply::json(QJsonObject{{"patnum", 123}, {"name", "Rot"}, {"prename", "Ida"}}));
        SidePanel panel;
        // Connected after construction, as the main window does.
        QSignalSpy status(&panel, &SidePanel::show_status);
        QSignalSpy ready(&panel, &SidePanel::patient_ready);
        firstRefresh();
        QCOMPARE(status.size(), 1);
        QCOMPARE(status[0][0].toString(), status_message("Patient 123: 1 Feld(er) aktualisiert (Nachname)"));
        // At once with the number alone, then with the record.
        QCOMPARE(ready.size(), 2);
        QCOMPARE(ready[0][0].toString(), QString("123"));
        QCOMPARE(ready[0][1].toJsonObject(), QJsonObject());
        QCOMPARE(ready[1][0].toString(), QString("123"));
        const QJsonObject record = ready[1][1].toJsonObject();
        QCOMPARE(record["nr"].toString(), QString("123"));
        // The server sent patnum as a JSON number, and toString() on a number gives an empty
        // string. The check therefore passes only if the record handed on carries the number as
        // text.
        QCOMPARE(record["patnum"].toString(), QString("123"));
        QCOMPARE(panel.patient_number(), QString("123"));

        // A refresh asked for earlier replaces the first one.
        SidePanel early;
        QSignalSpy earlyReady(&early, &SidePanel::patient_ready);
        // Called before the event loop has run, so the refresh from the constructor is still
        // pending. The signal with the bare number comes before refresh() returns. Two signals in
        // total, not more, show that the pending refresh did not run as well.
        early.refresh();
        QCOMPARE(earlyReady.size(), 1);
        settle();
        QCOMPARE(earlyReady.size(), 2);
    }

    // A server that answers late holds neither the window nor the previous
    // patient: the panel and the Patient tab move to the new patient at once,
    // and a late answer for the previous hand-over changes nothing.
    void lateServerNeitherBlocksNorMixesPatients()
    {
        for (const char* n : {"1001", "1002"}) {
            server.on("PATCH", QString("patient/") + n, Reply::json(QJsonObject{}));
            // The first patient handed over, 1002, gets the slower answer, so it would arrive
            // after that of 1001 and could overwrite it. The remark contains the number, which
            // shows whose record is on display.
            server.on("GET", QString("patientnum/") + n,
                      Reply::json(QJsonObject{{"patnum", QString(n).toInt()}, {"name", "Roth"}, {"prename", "Ida"},
                                              {"desc", QString("Akte ") + n}})
                          .withDelay(n == QLatin1String("1002") ? 2500 : 800));
        }
        SidePanel panel;
        // With no file present, this uses up the constructor's own refresh, so the spy sees only
        // the two hand-overs that follow.
        firstRefresh();
        QSignalSpy ready(&panel, &SidePanel::patient_ready);
        panel.refresh(patient(line("3000", "1002") + line("3101", "Roth") + line("3102", "Ida")));
        // The event loop runs while the server has not answered.
        bool probed = false;
        bool loading_when_probed = false;
        // If the request blocked the event loop, this timer could fire only after the answer, and
        // loading() would then be false. The value is stored inside the callback because it may
        // change before the check below.
        QTimer::singleShot(20, &panel, [&] {
            probed = true;
            loading_when_probed = panel.loading();
        });
        QTRY_VERIFY(probed);
        QVERIFY(loading_when_probed);
        QCOMPARE(text(panel, "nameLine"), QString("Ida Roth (1002)"));
        QCOMPARE(ready.size(), 1);
        QCOMPARE(ready[0][0].toString(), QString("1002"));

        // The next hand-over arrives before the first one's answer.
        panel.refresh(patient(line("3000", "1001") + line("3101", "Berg") + line("3102", "Eva")));
        QCOMPARE(text(panel, "nameLine"), QString("Eva Berg (1001)"));
        QCOMPARE(ready.size(), 2);
        QCOMPARE(ready[1][0].toString(), QString("1001"));
        QCOMPARE(ready[1][1].toJsonObject(), QJsonObject());
        settle();
        QVERIFY(!panel.loading());
        QCOMPARE(ready.last()[0].toString(), QString("1001"));
        // Signals for 1002 may carry only an empty record. One with content would mean that its
        // late answer was passed on after the panel had moved to 1001.
        for (const QList<QVariant>& r : ready)
            QVERIFY2(r[0].toString() == "1001" || r[1].toJsonObject().isEmpty(), "the previous patient's record came late");
        QCOMPARE(text(panel, "remarkLine"), QString("Akte 1001"));
        QCOMPARE(text(panel, "nameLine"), QString("Eva Berg (1001)"));
    }

    void serverUnreachable()
    {
        const test::HeldPort closed; // nothing listens: a connection to it is refused
        QVERIFY(closed.port() > 0);
        // Overrides the address that init() set, so it has to happen before the panel is built.
        config::update_config({{"base_url", QStringLiteral("http://127.0.0.1:%1/").arg(closed.port())}});
        writeHandOver(line("3000", "123") + line("3101", "Roth") + line("3102", "Ida") + line("3618", "0171 1"));
        SidePanel panel;
        QSignalSpy ready(&panel, &SidePanel::patient_ready);
        QSignalSpy status(&panel, &SidePanel::show_status);
        firstRefresh();
        QCOMPARE(text(panel, "nameLine"), QString("Ida Roth (123)"));
        QCOMPARE(text(panel, "mobileLine"), QString("0171 1"));
        QVERIFY(!hidden(panel, "smsButton"));
        QVERIFY(hidden(panel, "remarkBox"));
        // The Patient tab gets the number alone, and the status bar says why.
        QCOMPARE(ready.size(), 1);
        // Only the immediate signal arrives. The name, mobile number and SMS button come from the
        // file and must appear without a server.
        QCOMPARE(ready[0][1].toJsonObject(), QJsonObject());
        QVERIFY(!status.isEmpty());
        QCOMPARE(status.last()[0].toString(), status_message("Der Kalvoria-Server ist nicht erreichbar."));
    }

    // A read that failed is no unknown patient: the panel keeps the remark
    // it showed, the Patient tab keeps its record, the status bar and the
    // edit button say what failed. Only a server that does not know the
    // patient empties the record and says "not in the database".
    void failedReadIsNoUnknownPatient_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<QString>("failure"); // empty: the server does not know the patient
        QTest::newRow("proxy page")
            << Reply::raw("<!DOCTYPE html><html><body>Anmeldung</body></html>", "text/html; charset=utf-8")
            << "Unerwartete Antwort des Servers.";
        QTest::newRow("server error page")
            << Reply::raw("<html><body>Internal Server Error</body></html>", "text/html", 500)
            << "Fehler 500 vom Server.";
        // Valid JSON of the wrong type counts as a failed read, just like an HTML page. The empty
        // object in the last row has the right type and means, like the 404, that the patient is
        // unknown.
        QTest::newRow("a list") << Reply::json(QJsonArray{}) << "Unerwartete Antwort des Servers.";
        QTest::newRow("404") << Reply::error(404, "Patient not found") << "";
        QTest::newRow("empty record") << Reply::json(QJsonObject{}) << "";
    }
    void failedReadIsNoUnknownPatient()
    {
        QFETCH(Reply, reply);
        QFETCH(QString, failure);
        // No row may open the editor, since none ends with a usable record; a call to this factory
        // fails the test.
        Registry::instance().add(Host::Window, keys::window::kEditPatient, [](QWidget*, const QVariantMap&) -> QWidget* {
            QTest::qFail("no editor without a record", __FILE__, __LINE__);
            return nullptr;
        });
        writeHandOver(line("3000", "123") + line("3101", "Roth") + line("3102", "Ida"));
        server.on("GET", "patientnum/123", Reply::json(QJsonObject{{"patnum", 123}, {"desc", "Allergie: Penicillin"}}));
        SidePanel panel;
        firstRefresh();
        QCOMPARE(text(panel, "remarkLine"), QString("Allergie: Penicillin"));

        // Replaces the good answer after the first load, so the panel has a remark to keep or to
        // drop. The spies are created after that load and count only the second refresh.
        server.on("GET", "patientnum/123", reply);
        QSignalSpy ready(&panel, &SidePanel::patient_ready);
        QSignalSpy status(&panel, &SidePanel::show_status);
        panel.refresh();
        settle();
        QStringList said;
        for (const QList<QVariant>& s : status)
            said << s[0].toString();
        if (failure.isEmpty()) {
            // The same patient is loaded again, so there is no immediate signal with the bare
            // number. The single signal comes from the server's answer and empties the record;
            // after a failed read there is none at all.
            QCOMPARE(ready.size(), 1);
            QCOMPARE(ready[0][1].toJsonObject(), QJsonObject());
            QVERIFY(hidden(panel, "remarkBox"));
            for (const QString& t : said)
                QVERIFY2(!t.contains("Fehler") && !t.contains("Unerwartete"), qPrintable(t));
        } else {
            QCOMPARE(ready.size(), 0);
            QCOMPARE(text(panel, "remarkLine"), QString("Allergie: Penicillin"));
            QVERIFY(!hidden(panel, "remarkBox"));
            QVERIFY2(!said.isEmpty() && said.last().contains(failure), qPrintable(said.join(" | ")));
        }

        panel.findChild<QToolButton*>("sidePanelEdit")->click();
        // The click's outcome arrives through the event loop, so the box has to be waited for.
        QTRY_COMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].kind, msg::Kind::Critical);
        QCOMPARE(boxes[0].title, QString("Fehler"));
        QCOMPARE(boxes[0].text, failure.isEmpty() ? QString("Patient nicht in der Datenbank.") : failure);
    }

    // A file that cannot be a hand-over file at start: named in the status
    // line, nothing sent to the server.
    void unreadableFileAtStartIsNamed()
    {
        // The link points to a device that delivers bytes without end, so the panel must refuse it
        // by file type and not try to read it through. Creating the link requires that no pat.bdt
        // exists, which init() ensures.
        QVERIFY(QFile::link("/dev/zero", dir.filePath("pat.bdt")));
        SidePanel panel;
        QSignalSpy status(&panel, &SidePanel::show_status);
        firstRefresh();
        QCOMPARE(status.size(), 1);
        QCOMPARE(status[0][0].toString(), status_message("Übergabedatei ist keine normale Datei: pat.bdt"));
        QCOMPARE(server.requestCount(), 0);
        QCOMPARE(panel.patient_number(), QString());
    }

    void fileWithoutNumberKeepsPatient()
    {
        writeHandOver(line("3000", "123") + line("3101", "Roth") + line("3102", "Ida"));
        server.on("GET", "patientnum/123", Reply::json(QJsonObject{{"patnum", 123}, {"name", "Roth"}, {"prename", "Ida"}}));
        SidePanel panel;
        firstRefresh();
        QSignalSpy ready(&panel, &SidePanel::patient_ready);
        writeHandOver(line("3101", "Neu") + line("3102", "Max"));
        // refresh() reads the file before it returns, so the file can be removed on the next line.
        // The first call meets a file without field 3000, the second no file at all; neither may
        // change the patient or send a signal.
        panel.refresh();
        QFile::remove(dir.filePath("pat.bdt"));
        panel.refresh();
        QCOMPARE(text(panel, "nameLine"), QString("Ida Roth (123)"));
        QCOMPARE(ready.size(), 0);
    }

    // The last tab decides: the panel opens again when a collapsing tab is followed by another
    // kind. Tabs are told apart by title, and Posteingang is a title that must collapse the panel
    // too.
    void collapseByTab_data()
    {
        QTest::addColumn<QStringList>("tabs");
        QTest::addColumn<bool>("shown");
        QTest::newRow("dashboard") << QStringList{"Dashboard"} << false;
        QTest::newRow("dashboard, then patient") << QStringList{"Dashboard", "Patient"} << true;
        QTest::newRow("kalender") << QStringList{"Patient", "Kalender"} << false;
        QTest::newRow("e-mail") << QStringList{"E-Mail"} << false;
        QTest::newRow("inbox sub-title") << QStringList{"Posteingang"} << false;
        QTest::newRow("archiv") << QStringList{"Chat", "Archiv"} << true;
    }
    void collapseByTab()
    {
        QFETCH(QStringList, tabs);
        QFETCH(bool, shown);
        SidePanel panel;
        firstRefresh();
        for (const QString& t : tabs)
            panel.tab_changed(t);
        QCOMPARE(panel.is_shown(), shown);
        QCOMPARE(panel.width(), shown ? 273 : 50);
        QCOMPARE(hidden(panel, "sidePanelGroup"), !shown);
        auto* toggle = panel.findChild<QToolButton*>("sidePanelToggle");
        QCOMPARE(toggle->text(), shown ? QString("▶") : QString("◀"));
        QCOMPARE(toggle->toolTip(), shown ? QString("Patienteninfo ausblenden") : QString("Patienteninfo einblenden"));
    }

    void toggleByHand()
    {
        SidePanel panel;
        firstRefresh();
        auto* toggle = panel.findChild<QToolButton*>("sidePanelToggle");
        toggle->click();
        QVERIFY(!panel.is_shown());
        // hidden() reads the button's own flag, so collapsing has to hide the button itself;
        // hiding only a parent would not satisfy this.
        QVERIFY(hidden(panel, "sidePanelEdit"));
        toggle->click();
        QVERIFY(panel.is_shown());
        QCOMPARE(panel.width(), 273);
    }

    void mapPlace()
    {
        // The bytes are Latin-1, as in the file. The literals are split after \xdf because the
        // following e is a hex digit and would be read as part of the escape; after \xf6 comes an
        // l, so no split is needed.
        writeHandOver(line("3000", "123") + line("3101", "Roth") + line("3102", "Ida")
                      + line("3107", "Gro\xdf" "e Stra\xdf" "e 5") + line("3106", "K\xf6ln am Rhein"));
        SidePanel panel;
        firstRefresh();
        panel.findChild<QToolButton*>("mapButton")->click();
        QCOMPARE(opened.size(), 1);
        QCOMPARE(opened[0].kind, viewer::OpenRequest::Kind::Place);
        // Street and town are joined, blanks become plus signs, and other characters are
        // percent-encoded as UTF-8: the single byte DF from the file turns into C3 9F, and F6 into
        // C3 B6.
        QCOMPARE(opened[0].address, QString("Gro%C3%9Fe+Stra%C3%9Fe+5+K%C3%B6ln+am+Rhein"));
        QCOMPARE(opened[0].label, QString("Ida Roth (123)"));
        QVERIFY(!opened[0].right);
    }

    void smsAndEmailWindows()
    {
        QVariantMap smsArgs, mailArgs;
        Registry::instance().add(Host::Window, keys::window::kSmsSend, [&](QWidget* parent, const QVariantMap& a) {
            smsArgs = a;
            return new QWidget(parent, Qt::Window);
        });
        Registry::instance().add(Host::Window, keys::window::kEmailSend, [&](QWidget* parent, const QVariantMap& a) {
            mailArgs = a;
            return new QWidget(parent, Qt::Window);
        });
        writeHandOver(line("3000", "123") + line("3618", "0171 1") + line("3619", "ida@beispiel.de"));
        // The panel is created with new because the window, as its parent, deletes it.
        QWidget window;
        auto* panel = new SidePanel(&window);
        firstRefresh();
        panel->findChild<QToolButton*>("smsButton")->click();
        panel->findChild<QToolButton*>("mailButton")->click();
        QCOMPARE(smsArgs.value("mobil").toString(), QString("0171 1"));
        QCOMPARE(mailArgs.value("toemail").toString(), QString("ida@beispiel.de"));

        // Without factories the placeholders open as windows of their own.
        Registry::instance().clear();
        panel->findChild<QToolButton*>("smsButton")->click();
        QWidget* placeholder = window.findChild<QWidget*>(kPlaceholderName);
        QVERIFY(placeholder);
        QVERIFY(placeholder->isWindow());
        QVERIFY(placeholder->isVisible());
    }

    void editor()
    {
        EditorProbe* probe = nullptr;
        Registry::instance().add(Host::Window, keys::window::kEditPatient, [&](QWidget* parent, const QVariantMap& a) {
            probe = new EditorProbe(parent);
            probe->args = a;
            return probe;
        });
        writeHandOver(line("3000", "123") + line("3101", "Roth") + line("3102", "Ida") + line("3104", "Dr."));
        const QJsonObject record{{"patnum", 123}, {"name", "Roth"}, {"prename", "Ida"}, {"desc", "Allergie: Penicillin"}};
        server.on("GET", "patientnum/123", Reply::json(record));
        QWidget window;
        auto* panel = new SidePanel(&window);
        firstRefresh();
        QSignalSpy status(panel, &SidePanel::show_status);
        panel->findChild<QToolButton*>("sidePanelEdit")->click();
        // The editor opens only after the record has arrived, so the pointer is null until the
        // event loop has run.
        QTRY_VERIFY(probe);
        QCOMPARE(probe->args.value("patnum").toString(), QString("123"));
        QCOMPARE(probe->args.value("record").toJsonObject(), record);
        // The editor belongs to the top-level window, not to the panel.
        QCOMPARE(probe->parentWidget(), &window);

        QTRY_COMPARE(text(*panel, "remarkLine"), QString("Allergie: Penicillin"));
        Q_EMIT probe->saved(QJsonObject{{"patnum", 123}, {"name", "Rothe"}, {"prename", "Ida"}, {"desc", "Allergie: Penicillin, Latex"}});
        // Checked right after the signal, without running the event loop, so the panel must update
        // inside the signal call. After a save the line shows surname, first name and number
        // without the title, unlike the line built from the file.
        QCOMPARE(text(*panel, "nameLine"), QString("Rothe Ida (123)"));
        QCOMPARE(text(*panel, "remarkLine"), QString("Allergie: Penicillin, Latex")); // the remark as saved
        // An emptied remark must hide the box instead of leaving the old text in place.
        Q_EMIT probe->saved(QJsonObject{{"patnum", 123}, {"name", "Rothe"}, {"prename", "Ida"}, {"desc", ""}});
        QVERIFY(hidden(*panel, "remarkBox"));
        QCOMPARE(status.last()[0].toString(), status_message("Patientendaten gespeichert."));
        QVERIFY(boxes.isEmpty());
    }

    void editorForUnknownPatient()
    {
        Registry::instance().add(Host::Window, keys::window::kEditPatient, [](QWidget*, const QVariantMap&) -> QWidget* {
            QTest::qFail("no editor for an unknown patient", __FILE__, __LINE__);
            return nullptr;
        });
        writeHandOver(line("3000", "123") + line("3101", "Roth") + line("3102", "Ida"));
        server.on("GET", "patientnum/123", Reply::json(QJsonObject{}));
        SidePanel panel;
        firstRefresh();
        panel.findChild<QToolButton*>("sidePanelEdit")->click();
        QTRY_COMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].kind, msg::Kind::Critical);
        QCOMPARE(boxes[0].title, QString("Fehler"));
        QCOMPARE(boxes[0].text, QString("Patient nicht in der Datenbank."));

        // Without a patient number the button does nothing.
        QFile::remove(dir.filePath("pat.bdt"));
        SidePanel empty;
        firstRefresh();
        // Drops the requests of the loads above, so the count below covers only what the click
        // causes; settle() gives such a request time to arrive.
        server.clearLog();
        empty.findChild<QToolButton*>("sidePanelEdit")->click();
        settle();
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(server.requestCount(), 0);
    }

    void overviewBoxesTold()
    {
        QMap<QString, BoxProbe*> made;
        QStringList autoload;
        for (const QString key : {keys::page::kProblemList, keys::page::kMedication}) {
            // The key is captured by value because the loop variable ends with each pass; the
            // containers outlive the panel's calls and are captured by reference.
            Registry::instance().add(Host::PatientPage, key, [&, key](QWidget* parent, const QVariantMap& a) {
                auto* w = new BoxProbe(parent);
                made[key] = w;
                autoload << a.value("autoload").toString();
                return w;
            });
        }
        writeHandOver(line("3000", "123"));
        SidePanel panel;
        firstRefresh();
        QCOMPARE(made.size(), 2);
        QCOMPARE(autoload, QStringList({"false", "false"}));
        // Exactly one entry each: a box is told the number once per hand-over, not again when the
        // server has answered.
        QCOMPARE(made[keys::page::kProblemList]->told, QStringList({"123"}));
        QCOMPARE(made[keys::page::kMedication]->told, QStringList({"123"}));
        QVERIFY(panel.isAncestorOf(made[keys::page::kMedication]));
    }

    void patientTime()
    {
        SidePanel panel;
        firstRefresh();
        // Without a patient the time starts at zero, and every part is padded to two digits.
        QCOMPARE(text(panel, "patientTime"), QString("00:00:00"));
        panel.set_patient_time(QTime(1, 2, 3));
        QCOMPARE(text(panel, "patientTime"), QString("01:02:03"));
    }
};

// Creates the QApplication that the widgets need and runs the private slots in order of
// declaration. The moc output has to be included after it because the Q_OBJECT classes are defined
// in this source file and not in a header.
QTEST_MAIN(TestSidePanel)
#include "test_side_panel.moc"
