// Roads of the practice system's hand-over over the assembled client against
// the demo: the 7-bit German character set, and a server that answers late.

#include "tests/app/road/road_fixture.h"

#include "core/registry_keys.h"
#include "core/shell/side_panel.h"
#include "patient/window/patient_container.h"
#include "patient/window/patient_files.h"

#include <QLabel>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTableWidget>
#include <QScopeGuard>
#include <QTimer>

using namespace quendal;

namespace {

QByteArray line(const char* field, const QByteArray& content)
{
    return QByteArray::number(3 + 4 + content.size() + 2).rightJustified(3, '0') + field + content + "\r\n";
}

QJsonObject record_of(const QString& patnum)
{
    const servcon::ApiReply got = servcon::send_request("GET", "patientnum/" + patnum).expect(servcon::Expect::Object);
    if (!got.ok)
        qWarning("patient %s not read: %s", qPrintable(patnum), qPrintable(got.error()));
    return got.object();
}

QStringList documents_of(const QString& patnum)
{
    QStringList files;
    const servcon::ApiReply got = servcon::send_request("GET", "patfiles/" + patnum).expect(servcon::Expect::Array);
    if (!got.ok)
        qWarning("documents of %s not read: %s", qPrintable(patnum), qPrintable(got.error()));
    for (const QJsonValue& v : got.value.toArray())
        files << v.toObject().value("file").toString();
    return files;
}

} // namespace

class TestRoadIntake : public road::RoadFixture {
    Q_OBJECT

    QString handOverFile() const { return data.filePath("bdt/patient.bdt"); }

    // Written anew, as the practice software does: the folder is watched.
    void handOver(const QByteArray& lines)
    {
        QFile::remove(handOverFile());
        QFile f(handOverFile());
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(line("8000", "6310") + lines);
    }

    QStringList shownDocuments(PatientTabUI* list) const
    {
        QStringList files;
        for (int r = 0; r < list->table()->rowCount(); ++r)
            files << list->row_file(r);
        return files;
    }

private Q_SLOTS:
    void initTestCase() { start(); }
    void cleanupTestCase() { stop(); }

    // A system that writes the German 7-bit code ("}" for "ü", "~" for "ß")
    // and says so in 9206: the names reach the demo's record right.
    void handOverInSevenBitGerman()
    {
        QSignalSpy messages(window->statusBar(), &QStatusBar::messageChanged);
        const auto shown = [&messages](const QString& text) {
            for (const auto& m : messages)
                if (m.first().toString().endsWith(text))
                    return true;
            return false;
        };
        handOver(line("3000", "1001") + line("3101", "M}ller") + line("3102", "Anna")
                 + line("3107", "Habsburgerstra~e 42") + line("9206", "1"));
        QTRY_VERIFY_WITH_TIMEOUT(shown("Patient 1001: 1 Feld(er) aktualisiert (Straße)"), 10000);
        QCOMPARE(record_of("1001").value("name").toString(), QString("Müller"));
        QCOMPARE(record_of("1001").value("street").toString(), QString("Habsburgerstraße 42"));
        auto* name = window->findChild<SidePanel*>()->findChild<QLabel*>("nameLine");
        QCOMPARE(name->text(), QString("Anna Müller (1001)"));
    }

    // With a server that answers late, a hand-over holds the window at no
    // moment, and the Patient tab never lists the previous patient's
    // documents under the new one.
    void lateServerHandOver()
    {
        auto* panel = window->findChild<SidePanel*>();
        QVERIFY(panel);
        auto* name = panel->findChild<QLabel*>("nameLine");
        const QStringList previous = documents_of("1002");
        const QStringList next = documents_of("1001");
        QVERIFY(!previous.isEmpty() && !next.isEmpty());

        handOver(line("3000", "1002") + line("3101", "Schmidt") + line("3102", "Klaus"));
        QTRY_COMPARE_WITH_TIMEOUT(name->text(), QString("Klaus Schmidt (1002)"), 10000);
        show_tab(keys::tab::kPatient);
        PatientTabUI* list = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((list = window->findChild<PatientTabUI*>()) != nullptr, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(shownDocuments(list), previous, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!panel->loading(), 10000);

        // From now on the practice server takes its time.
        demo.answerLate("GET", "patientnum/.*", 2500);
        demo.answerLate("GET", "patfiles/.*", 2500);
        demo.answerLate("PATCH", "patient/.*", 2500);
        const auto on_time = qScopeGuard([this] { demo.clearLateness(); });

        // The probe: runs whenever the event loop does, and looks at what
        // the window shows then.
        int ticks_while_waiting = 0;
        QStringList mixed;
        QTimer probe;
        probe.setInterval(10);
        connect(&probe, &QTimer::timeout, this, [&] {
            if (panel->loading())
                ++ticks_while_waiting;
            if (name->text().contains("(1001)")) {
                for (const QString& f : shownDocuments(list))
                    if (previous.contains(f))
                        mixed << f;
            }
        });
        probe.start();
        handOver(line("3000", "1001") + line("3101", "M\xfcller") + line("3102", "Anna"));
        QTRY_COMPARE_WITH_TIMEOUT(name->text(), QString("Anna Müller (1001)"), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(shownDocuments(list), next, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!panel->loading(), 30000);
        probe.stop();
        // The server's answers took seconds; the loop kept running meanwhile.
        QVERIFY2(ticks_while_waiting >= 5, qPrintable(QString::number(ticks_while_waiting)));
        QVERIFY2(mixed.isEmpty(), qPrintable(mixed.join(", ")));
    }
};

QTEST_MAIN(TestRoadIntake)
#include "test_road_intake.moc"
