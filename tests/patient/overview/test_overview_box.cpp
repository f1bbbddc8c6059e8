#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/worker_keeper.h"
#include "patient/overview/overview_box.h"
#include "tests/support/fakeserver.h"

#include <QAction>
#include <QJsonArray>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QtTest>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::Reply;

namespace {

QJsonObject diagnosis(const QString& name, const QJsonArray& sources = {})
{
    return {{"name", name}, {"codes", QJsonArray{}}, {"count", 1}, {"sources", sources}};
}

QJsonArray diagnoses(int n, const QString& stem)
{
    QJsonArray out;
    for (int i = 0; i < n; ++i)
        out.append(diagnosis(stem + QString::number(i)));
    return out;
}

QStringList texts(QWidget* body)
{
    QStringList out;
    for (QObject* o : body->findChildren<QObject*>()) {
        if (auto* w = qobject_cast<QWidget*>(o); w && w->isHidden())
            continue;
        if (auto* l = qobject_cast<QLabel*>(o))
            out << l->text();
        else if (auto* b = qobject_cast<QPushButton*>(o))
            out << b->text();
    }
    return out;
}

int entries(QWidget* body)
{
    int n = 0;
    for (QWidget* w : body->findChildren<QWidget*>(QStringLiteral("overviewEntry")))
        n += !w->isHidden();
    return n;
}

} // namespace

class TestOverviewBox : public QObject {
    Q_OBJECT

    FakeServer server;

    QList<quendal::test::RecordedRequest> sent(const QString& path) const
    {
        QList<quendal::test::RecordedRequest> out;
        for (const auto& r : server.requests())
            if (r.path.endsWith(path))
                out << r;
        return out;
    }

    void loaded(OverviewBox& box, const QString& patnum)
    {
        QSignalSpy shown(&box, &OverviewBox::shown);
        box.set_patient(patnum);
        QVERIFY(shown.wait(5000));
        QCoreApplication::processEvents(); // deferred deletions of the old body
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        set_secret_store(std::make_shared<MemorySecretStore>());
    }

    void init()
    {
        config::reset_for_tests();
        servcon::invalidate_cache();
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
        server.resetRoutes();
        server.clearLog();
    }

    void cleanup() { QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10))); }

    void sectionsAndLimits()
    {
        server.on("GET", "patients/1/problems",
                  Reply::json(QJsonObject{{"chronic", QJsonArray{}}, {"acute", diagnoses(2, "A")}}));
        server.on("GET", "patients/2/problems",
                  Reply::json(QJsonObject{{"chronic", diagnoses(5, "C")}, {"past", diagnoses(1, "P")}}));
        ProblemListBox box([](const QString&) { return QString(); });
        loaded(box, "1");
        QStringList shown = texts(box.body());
        QVERIFY(shown.contains("Chronisch (0)"));
        QVERIFY(shown.contains("keine"));
        QVERIFY(shown.contains("Akut (2)"));
        QVERIFY(!shown.join('|').contains("Früher"));
        QCOMPARE(entries(box.body()), 2);
        QCOMPARE(box.footer_label()->text(), QString("KI-Zusammenfassung, keine Diagnose – bitte prüfen."));

        loaded(box, "2");
        QCOMPARE(entries(box.body()), 4); // "Früher" is closed
        auto* more = box.body()->findChild<QPushButton*>("more_chronic");
        QVERIFY(more);
        QCOMPARE(more->text(), QString("+ 1 weitere"));
        more->click();
        QCoreApplication::processEvents();
        QCOMPARE(entries(box.body()), 5);
        QCOMPARE(box.body()->findChild<QPushButton*>("more_chronic")->text(), QString("weniger"));
        auto* past = box.body()->findChild<QPushButton*>("section_past");
        QCOMPARE(past->text(), QString("▸ Früher (1)"));
        past->click();
        QCoreApplication::processEvents();
        QCOMPARE(entries(box.body()), 6);

        // Another patient: the expansion goes, the open section stays open.
        server.on("GET", "patients/3/problems",
                  Reply::json(QJsonObject{{"chronic", diagnoses(5, "D")}, {"past", diagnoses(2, "Q")}}));
        loaded(box, "3");
        QCOMPARE(entries(box.body()), 6);
        QCOMPARE(box.body()->findChild<QPushButton*>("section_past")->text(), QString("▾ Früher (2)"));
    }

    void reportedAndEscaping()
    {
        QJsonArray conditions;
        for (int i = 0; i < 15; ++i)
            conditions.append(QJsonObject{{"text", QString("K%1").arg(i)}, {"date", "2024-03-05T10:00:00"},
                                          {"source", QJsonObject{{"label", "Anamnese"}}}});
        QJsonObject bold = diagnosis("<b>X</b>");
        bold["wording"] = QJsonArray{"<b>X</b>"};
        server.on("GET", "patients/4/problems",
                  Reply::json(QJsonObject{{"chronic", QJsonArray{bold}},
                                          {"patient_reported", QJsonObject{{"conditions", conditions}}}}));
        ProblemListBox box([](const QString&) { return QString(); });
        loaded(box, "4");
        auto* line = box.body()->findChild<QLabel*>("reportedConditions");
        QVERIFY(line);
        QVERIFY(line->text().startsWith("Vorerkrankungen: K0, K1"));
        QVERIFY(line->text().contains("K11  (05.03.2024)"));
        QVERIFY(!line->text().contains("K12"));
        QVERIFY(!box.body()->findChild<QLabel*>("reportedAllergies"));
        QWidget* entry = box.body()->findChild<QWidget*>("overviewEntry");
        auto* label = entry->findChild<QLabel*>();
        QVERIFY(label->text().contains("&lt;b&gt;X&lt;/b&gt;"));
        QVERIFY(label->toolTip().contains("&lt;b&gt;X&lt;/b&gt;"));
        QVERIFY(!label->toolTip().contains("<b>"));
    }

    void ordering()
    {
        server.on("GET", "patients/5/problems",
                  Reply::json(QJsonObject{{"chronic", diagnoses(1, "Alt")}}).withDelay(600));
        server.on("GET", "patients/6/problems", Reply::json(QJsonObject{{"chronic", diagnoses(2, "Neu")}}));
        ProblemListBox box([](const QString&) { return QString(); });
        box.set_patient("5");
        loaded(box, "6");
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        QCOMPARE(entries(box.body()), 2);

        // The same number: again after a failure, not after a good load.
        server.on("GET", "patients/7/problems").sequence({Reply::error(500, "kaputt"),
                                                          Reply::json(QJsonObject{{"chronic", QJsonArray{}}})});
        box.set_patient("7");
        QTRY_COMPARE(box.status_label()->text(), QString("kaputt"));
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
        box.set_patient("7");
        QTRY_COMPARE(sent("/patients/7/problems").size(), 2);
        QTRY_VERIFY(!box.overview().isEmpty());
        box.set_patient("7");
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
        QCOMPARE(sent("/patients/7/problems").size(), 2);
    }

    void withoutAutoload()
    {
        server.on("GET", "patients/8/medications", Reply::json(QJsonObject{{"current", QJsonArray{}}}));
        MedicationBox box([](const QString&) { return QString(); }, false, false);
        box.set_patient("8");
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
        QCOMPARE(sent("/patients/8/medications").size(), 0);
        QCOMPARE(box.action_button()->text(), QString("Medikation aus Unterlagen anzeigen"));
        QSignalSpy shown(&box, &OverviewBox::shown);
        box.action_button()->click();
        QVERIFY(shown.wait(5000));
        QCOMPARE(box.status_label()->text(), QString("Keine Medikamente in den Dokumenten gefunden."));
        QCOMPARE(box.footer_label()->text(), MedicationBox::hint());
    }

    void sourcesMenu()
    {
        const QJsonArray sources{QJsonObject{{"date", "2024-11-05"}, {"label", "Labor & Co"}, {"file", "a.pdf"}},
                                 QJsonObject{{"file", "b.pdf"}}};
        server.on("GET", "patients/9/problems",
                  Reply::json(QJsonObject{{"chronic", QJsonArray{diagnosis("D", sources), diagnosis("E")}}}));
        QStringList opened;
        QString failure;
        ProblemListBox box([&](const QString& file) {
            opened << file;
            return failure;
        });
        loaded(box, "9");
        const QJsonArray chronic = box.overview().value("chronic").toArray();
        QMenu* menu = box.sources_menu(chronic.at(0).toObject());
        const QList<QAction*> actions = menu->actions();
        QCOMPARE(actions.at(0)->text(), QString("Quelle öffnen:"));
        QVERIFY(!actions.at(0)->isEnabled());
        QCOMPARE(actions.at(2)->text(), QString("05.11.2024  Labor && Co"));
        QCOMPARE(actions.at(3)->text(), QString("b.pdf"));
        actions.at(2)->trigger();
        QCOMPARE(opened, QStringList{"a.pdf"});
        failure = "Dokument nicht gefunden";
        actions.at(3)->trigger();
        QCOMPARE(box.status_label()->text(), QString("Dokument konnte nicht geöffnet werden: Dokument nicht gefunden"));

        QMenu* empty = box.sources_menu(chronic.at(1).toObject());
        QCOMPARE(empty->actions().last()->text(), QString("Keine Quelle"));
        QVERIFY(!empty->actions().last()->isEnabled());
    }

    void planRemoval()
    {
        const QJsonObject scan{{"kind", "bmp"}, {"scan_id", 7}, {"date", "2025-01-02"}};
        const QJsonObject med{{"name", "Metformin"}, {"sources", QJsonArray{scan}}};
        server.on("GET", "patients/11/medications", Reply::json(QJsonObject{{"current", QJsonArray{med}}}));
        server.on("DELETE", "patients/11/medications/bmp/7")
            .sequence({Reply::error(500, "Datenbank"),
                       Reply::json(QJsonObject{{"removed", true}, {"overview", QJsonObject{{"current", QJsonArray{}}}}})});
        MedicationBox box([](const QString&) { return QString(); });
        loaded(box, "11");
        QStringList asked;
        msg::set_hook([&asked](const msg::Request& r) {
            asked << r.text;
            return QMessageBox::Yes;
        });
        QMenu* menu = box.sources_menu(box.overview().value("current").toArray().at(0).toObject());
        QVERIFY(!menu->actions().at(2)->isEnabled()); // a scan has no file
        QAction* remove = menu->actions().last();
        QCOMPARE(remove->text(), QString("Diesen Medikationsplan entfernen"));
        remove->trigger();
        QCOMPARE(box.status_label()->text(), QString("Datenbank"));
        remove->trigger();
        msg::set_hook(nullptr);
        QCOMPARE(asked.size(), 2);
        QVERIFY(asked.first().startsWith("Den eingelesenen Medikationsplan vom 02.01.2025 aus der Übersicht entfernen?"));
        QCOMPARE(box.overview().value("current").toArray().size(), 0);
        QCOMPARE(box.status_label()->text(), QString("Keine Medikamente in den Dokumenten gefunden."));
        QCOMPARE(sent("/patients/11/medications").size(), 1); // the answer's overview, no reload
    }

    void tagging()
    {
        server.on("GET", "patients/10/problems",
                  Reply::json(QJsonObject{{"chronic", QJsonArray{}}, {"documents_unanalyzed", 3}, {"documents_total", 5}}));
        server.on("POST", "ai/batch/start").sequence({Reply::error(409, "busy"),
                                                      Reply::json(QJsonObject{{"file_count", 3}})});
        server.on("GET", "ai/batch/progress")
            .sequence({Reply::json(QJsonObject{{"running", true}, {"patnum", 10}, {"current", 1}, {"total", 3}})
                           .withDelay(3500),
                       Reply::json(QJsonObject{{"running", true}, {"patnum", 99}})});
        ProblemListBox box([](const QString&) { return QString(); });
        loaded(box, "10");
        QCOMPARE(box.status_label()->text(),
                 QString("Keine Diagnosen in den Dokumenten gefunden. 3 von 5 Dokumenten sind noch nicht "
                         "verschlagwortet und fehlen im Überblick."));
        QCOMPARE(box.action_button()->text(), QString("3 Dokumente jetzt verschlagworten"));
        box.action_button()->click();
        QCOMPARE(box.status_label()->text(),
                 QString("Es läuft bereits eine KI-Verschlagwortung. Bitte später erneut versuchen."));
        QVERIFY(box.action_button()->isEnabled());
        QVERIFY(!box.polling());

        box.action_button()->click();
        QCOMPARE(box.status_label()->text(), QString("Verschlagworte 3 Dokumente …"));
        QVERIFY(box.polling());
        // The slow first answer (3.5 s) spans a second tick without a second request.
        QTRY_COMPARE_WITH_TIMEOUT(box.status_label()->text(), QString("Verschlagworte Dokumente … 1/3"), 8000);
        QCOMPARE(sent("/ai/batch/progress").size(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(!box.polling(), 8000);
        QTRY_COMPARE(sent("/patients/10/problems").size(), 2);
        QCOMPARE(sent("/patients/10/problems").last().queryValue("refresh"), QString("true"));
    }
};

QTEST_MAIN(TestOverviewBox)
#include "test_overview_box.moc"
