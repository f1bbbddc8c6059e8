/*
 * Drives ProblemListBox and MedicationBox against a local fake server and reads the outcome from
 * their labels, buttons and menus. A test stages a route, calls set_patient() and waits for the
 * shown signal, after which body() holds the new entries. The requests run on workers, so tests
 * either wait for a signal, retry a comparison or wait until WorkerKeeper is idle. The server's
 * request log shows whether a box loaded again, and with which refresh value. Routes and log are
 * cleared before each row, and workers are waited for after it.
 */
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/worker_keeper.h"
#include "patient/overview/overview_box.h"
#include "patient/overview/overview_widgets.h"
#include "tests/support/fakeserver.h"

#include <QAction>
#include <QJsonArray>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTextDocument>
#include <QToolButton>
#include <QTest>
#include <QSignalSpy>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::Reply;

namespace {

// A diagnosis as the problems route delivers it; without the second argument it has no sources.
QJsonObject diagnosis(const QString& name, const QJsonArray& sources = {})
{
    return {{"name", name}, {"codes", QJsonArray{}}, {"count", 1}, {"sources", sources}};
}

// Numbers the names from 0: diagnoses(2, "A") gives A0 and A1.
QJsonArray diagnoses(int n, const QString& stem)
{
    QJsonArray out;
    for (int i = 0; i < n; ++i)
        out.append(diagnosis(stem + QString::number(i)));
    return out;
}

// Collects the texts of labels and push buttons below the body, leaving out hidden widgets.
QStringList texts(QWidget* body)
{
    QStringList out;
    for (QObject* o : body->findChildren<QObject*>()) {
        // isHidden() and not !isVisible(): most boxes here are never shown, so none of their
        // children would be visible, while isHidden() is true only for those hidden themselves.
        if (auto* w = qobject_cast<QWidget*>(o); w && w->isHidden())
            continue;
        if (auto* l = qobject_cast<QLabel*>(o))
            out << l->text();
        else if (auto* b = qobject_cast<QPushButton*>(o))
            out << b->text();
    }
    return out;
}

// Counts the entry frames that are not hidden themselves; the bool adds 0 or 1.
int entries(QWidget* body)
{
    int n = 0;
    for (QWidget* w : body->findChildren<QWidget*>(QStringLiteral("overviewEntry")))
        n += !w->isHidden();
    return n;
}

// The rich text of a label as its lines.
QStringList lines_of(const QString& html)
{
    // Going through a document removes the tags and decodes escaped characters once. Escaped
    // server text thus comes back as it was written, whereas unescaped markup would vanish.
    QTextDocument doc;
    doc.setHtml(html);
    // U+2028 is Qt's line separator within a paragraph. Turning it into a newline makes line
    // breaks and paragraph ends split alike.
    return doc.toPlainText().replace(QChar(0x2028), QLatin1Char('\n')).split(QLatin1Char('\n'));
}

} // namespace

Q_DECLARE_METATYPE(QJsonObject)

class TestOverviewBox : public QObject {
    Q_OBJECT

    FakeServer server;

    // Compares the end of the path, so pass it with its leading slash: "/patients/1/problems" does
    // not match patient 11. A DELETE on "/patients/11/medications/bmp/7" does not count for
    // "/patients/11/medications" either.
    QList<quendal::test::RecordedRequest> sent(const QString& path) const
    {
        QList<quendal::test::RecordedRequest> out;
        for (const auto& r : server.requests())
            if (r.path.endsWith(path))
                out << r;
        return out;
    }

    // Loads a patient and returns once the box has shown the result. The number must not be the
    // one already loaded, for which set_patient() sends no new request, see ordering().
    void loaded(OverviewBox& box, const QString& patnum)
    {
        // The spy has to exist before set_patient(), or an early signal would be missed.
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

    // Runs after each row, when the boxes on the test's stack are gone. A request still under way
    // would otherwise end up in the log or the routes of the next row.
    void cleanup() { QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10))); }

    void sectionsAndLimits()
    {
        // "chronic" is empty and "past" is missing, which the box treats differently below.
        server.on("GET", "patients/1/problems",
                  Reply::json(QJsonObject{{"chronic", QJsonArray{}}, {"acute", diagnoses(2, "A")}}));
        server.on("GET", "patients/2/problems",
                  Reply::json(QJsonObject{{"chronic", diagnoses(5, "C")}, {"past", diagnoses(1, "P")}}));
        ProblemListBox box([](const QString&) { return QString(); });
        loaded(box, "1");
        QStringList shown = texts(box.body());
        // The chronic section is shown even when empty, with "keine" under it. The past section
        // does not appear at all.
        QVERIFY(shown.contains("Chronisch (0)"));
        QVERIFY(shown.contains("keine"));
        QVERIFY(shown.contains("Akut (2)"));
        QVERIFY(!shown.join('|').contains("Früher"));
        QCOMPARE(entries(box.body()), 2);
        QCOMPARE(box.footer_label()->text(), QString("KI-Zusammenfassung, keine Diagnose – bitte prüfen."));

        loaded(box, "2");
        // Five chronic entries are cut to four, and the one past entry is not counted while its
        // section is closed.
        QCOMPARE(entries(box.body()), 4); // "Früher" is closed
        // The buttons are found by object name, made of a prefix and the section's key in the
        // JSON.
        auto* more = box.body()->findChild<QPushButton*>("more_chronic");
        QVERIFY(more);
        QCOMPARE(more->text(), QString("+ 1 weitere"));
        more->click();
        QCoreApplication::processEvents();
        QCOMPARE(entries(box.body()), 5);
        // Looked up again instead of using the old pointer, since the click may have replaced the
        // body and its buttons.
        QCOMPARE(box.body()->findChild<QPushButton*>("more_chronic")->text(), QString("weniger"));
        auto* past = box.body()->findChild<QPushButton*>("section_past");
        QCOMPARE(past->text(), QString("▸ Früher (1)"));
        past->click();
        QCoreApplication::processEvents();
        // Five expanded chronic entries and the one past entry.
        QCOMPARE(entries(box.body()), 6);

        // Another patient: the expansion goes, the open section stays open.
        server.on("GET", "patients/3/problems",
                  Reply::json(QJsonObject{{"chronic", diagnoses(5, "D")}, {"past", diagnoses(2, "Q")}}));
        loaded(box, "3");
        // Four of the five chronic entries, as the limit applies again, and both past entries, as
        // that section is still open.
        QCOMPARE(entries(box.body()), 6);
        QCOMPARE(box.body()->findChild<QPushButton*>("section_past")->text(), QString("▾ Früher (2)"));
    }

    // Reported conditions are joined into one line with a limit, and text from the server must not
    // act as markup.
    void reportedAndEscaping()
    {
        QJsonArray conditions;
        // K0 to K14, three more than the line takes. Date and source are the same for all of them.
        for (int i = 0; i < 15; ++i)
            conditions.append(QJsonObject{{"text", QString("K%1").arg(i)}, {"date", "2024-03-05T10:00:00"},
                                          {"source", QJsonObject{{"label", "Anamnese"}}}});
        QJsonObject bold = diagnosis("<b>X</b>");
        // The wording is set as well, since the tooltip needs escaping just as the label does.
        bold["wording"] = QJsonArray{"<b>X</b>"};
        server.on("GET", "patients/4/problems",
                  Reply::json(QJsonObject{{"chronic", QJsonArray{bold}},
                                          {"patient_reported", QJsonObject{{"conditions", conditions}}}}));
        ProblemListBox box([](const QString&) { return QString(); });
        loaded(box, "4");
        auto* line = box.body()->findChild<QLabel*>("reportedConditions");
        QVERIFY(line);
        QVERIFY(line->text().startsWith("Vorerkrankungen: K0, K1"));
        // K11 is the twelfth and last condition shown; the date they share follows it once.
        QVERIFY(line->text().contains("K11  (05.03.2024)"));
        QVERIFY(!line->text().contains("K12"));
        // No allergies were reported, so there is no label for them, not even an empty one.
        QVERIFY(!box.body()->findChild<QLabel*>("reportedAllergies"));
        QWidget* entry = box.body()->findChild<QWidget*>("overviewEntry");
        auto* label = entry->findChild<QLabel*>();
        QVERIFY(label->text().contains("&lt;b&gt;X&lt;/b&gt;"));
        QVERIFY(label->toolTip().contains("&lt;b&gt;X&lt;/b&gt;"));
        QVERIFY(!label->toolTip().contains("<b>"));
    }

    void ordering()
    {
        // The 600 ms delay makes the answer for patient 5 arrive after the one for patient 6,
        // which was asked for later.
        server.on("GET", "patients/5/problems",
                  Reply::json(QJsonObject{{"chronic", diagnoses(1, "Alt")}}).withDelay(600));
        server.on("GET", "patients/6/problems", Reply::json(QJsonObject{{"chronic", diagnoses(2, "Neu")}}));
        ProblemListBox box([](const QString&) { return QString(); });
        // Not waited for: the box has to switch patients while this request is still running.
        box.set_patient("5");
        loaded(box, "6");
        // Waits for the late answer, too. The event rounds that follow deliver it to the box, so
        // the check sees what the box did with it.
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        // Two entries belong to patient 6. A single one would mean that the late answer had
        // replaced them.
        QCOMPARE(entries(box.body()), 2);

        // The same number: again after a failure, not after a good load.
        server.on("GET", "patients/7/problems").sequence({Reply::error(500, "kaputt"),
                                                          Reply::json(QJsonObject{{"chronic", QJsonArray{}}})});
        box.set_patient("7");
        QTRY_COMPARE(box.status_label()->text(), QString("kaputt"));
        // The failed request has to be over before the same number is set again, so that this
        // counts as a new try.
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
        box.set_patient("7");
        QTRY_COMPARE(sent("/patients/7/problems").size(), 2);
        // The overview is filled only after the good load, so the next set_patient() meets a
        // loaded patient.
        QTRY_VERIFY(!box.overview().isEmpty());
        box.set_patient("7");
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
        // Still two requests, the failed one and the good one. Waiting for the workers first gives
        // a wrong third request time to show up in the log.
        QCOMPARE(sent("/patients/7/problems").size(), 2);
    }

    void withoutAutoload()
    {
        server.on("GET", "patients/8/medications", Reply::json(QJsonObject{{"current", QJsonArray{}}}));
        // The last argument switches loading off: set_patient() sends nothing, and the action
        // button offers to load instead.
        MedicationBox box([](const QString&) { return QString(); }, false, false);
        box.set_patient("8");
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
        QCOMPARE(sent("/patients/8/medications").size(), 0);
        QCOMPARE(box.action_button()->text(), QString("Medikation aus Unterlagen anzeigen"));
        QSignalSpy shown(&box, &OverviewBox::shown);
        box.action_button()->click();
        QVERIFY(shown.wait(5000));
        QCOMPARE(box.status_label()->text(), QString("Keine Medikamente in den Dokumenten gefunden."));
        // The answer has no hint of its own, so the footer shows the box's standard one.
        QCOMPARE(box.footer_label()->text(), MedicationBox::hint());
    }

    void sourcesMenu()
    {
        // One source with date, label and file, one with a file only. The ampersand tests the menu
        // text.
        const QJsonArray sources{QJsonObject{{"date", "2024-11-05"}, {"label", "Labor & Co"}, {"file", "a.pdf"}},
                                 QJsonObject{{"file", "b.pdf"}}};
        server.on("GET", "patients/9/problems",
                  Reply::json(QJsonObject{{"chronic", QJsonArray{diagnosis("D", sources), diagnosis("E")}}}));
        QStringList opened;
        QString failure;
        // Opened files and the failure text are captured by reference, so the test can change the
        // callback's result between two clicks.
        ProblemListBox box([&](const QString& file) {
            opened << file;
            return failure;
        });
        loaded(box, "9");
        const QJsonArray chronic = box.overview().value("chronic").toArray();
        QMenu* menu = box.sources_menu(chronic.at(0).toObject());
        const QList<QAction*> actions = menu->actions();
        // The first action is a disabled heading; the sources begin at index 2.
        QCOMPARE(actions.at(0)->text(), QString("Quelle öffnen:"));
        QVERIFY(!actions.at(0)->isEnabled());
        // The ampersand is doubled, because a single one in a menu text would mark a shortcut
        // letter.
        QCOMPARE(actions.at(2)->text(), QString("05.11.2024  Labor && Co"));
        // Without date and label the file name is the text.
        QCOMPARE(actions.at(3)->text(), QString("b.pdf"));
        actions.at(2)->trigger();
        QCOMPARE(opened, QStringList{"a.pdf"});
        failure = "Dokument nicht gefunden";
        actions.at(3)->trigger();
        // What the callback returns as failure is shown in the status line after a fixed
        // beginning.
        QCOMPARE(box.status_label()->text(), QString("Dokument konnte nicht geöffnet werden: Dokument nicht gefunden"));

        // A diagnosis without sources still gets a menu, which ends in a disabled note.
        QMenu* empty = box.sources_menu(chronic.at(1).toObject());
        QCOMPARE(empty->actions().last()->text(), QString("Keine Quelle"));
        QVERIFY(!empty->actions().last()->isEnabled());
    }

    // One medication entry per row, in its section: first line, second line
    // and tooltip as the box shows them.
    void medicationEntries_data()
    {
        QTest::addColumn<QString>("section");
        QTest::addColumn<QJsonObject>("entry");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QStringList>("tooltip");
        // These two lines close the tooltip in each row below.
        const QString click = "Klick: Quellen anzeigen und Dokument öffnen";
        const QString hint = MedicationBox::hint();
        // The dosage starts the second line here, while overview::med_text() puts everything on
        // one. The tooltip gives the range of mentions and drops the time from the last date.
        QTest::newRow("product contains the name, dosage below")
            << "current"
            << QJsonObject{{"name", "Ramipril"}, {"product", "Ramipril-ratiopharm"}, {"strength", "5 mg"},
                           {"form", "Tabl."}, {"dosage", "1-0-0"}, {"reason", "Blutdruck"}, {"note", "morgens"},
                           {"first", "2024-02-01"}, {"last", "2024-03-03T08:00:00"}}
            << QStringList{"Ramipril-ratiopharm 5 mg Tabl.", "1-0-0 · Blutdruck · morgens"}
            << QStringList{"Erwähnt 01.02.2024 bis 03.03.2024", "Quelle: Dokument", click, hint};
        // Ingredients supplied by the AI are marked as such on the second line, and the tooltip
        // explains the mark. First and last mention fall on the same day, so one date is given.
        QTest::newRow("name in brackets, ingredients from the AI")
            << "current"
            << QJsonObject{{"name", "Metformin"}, {"product", "Glucophage"}, {"ingredients", QJsonArray{"Metformin"}},
                           {"ingredient_source", "ki"}, {"origin", "bmp"}, {"first", "2024-05-06"}, {"last", "2024-05-06"}}
            << QStringList{"Glucophage (Metformin)", "Wirkstoff laut KI: Metformin"}
            << QStringList{"Erwähnt 06.05.2024",
                           "Wirkstoff laut KI (nicht im Dokument genannt, aus dem Wirkstoffverzeichnis bestätigt): Metformin",
                           "Quelle: eingescannter Medikationsplan", click, hint};
        // Ingredients without the AI mark appear in the tooltip only, so the entry has just one
        // line.
        QTest::newRow("named ingredients, patient's form")
            << "current"
            << QJsonObject{{"name", "ASS"}, {"ingredients", QJsonArray{"Acetylsalicylsäure"}}, {"origin", "patient"}}
            << QStringList{"ASS"}
            << QStringList{"Wirkstoff: Acetylsalicylsäure",
                           "Quelle: Angabe des Patienten im Formular (Reiter „Formulare“)", click, hint};
        // The note takes the place of dosage and reason, but the ingredients from the AI are still
        // added after it.
        QTest::newRow("stopped note replaces dosage and reason")
            << "stopped"
            << QJsonObject{{"name", "Simvastatin"}, {"dosage", "0-0-1"}, {"reason", "Cholesterin"},
                           {"stopped_note", "abgesetzt wegen Myalgie"}, {"ingredients", QJsonArray{"Simvastatin"}},
                           {"ingredient_source", "ki"}}
            << QStringList{"Simvastatin", "abgesetzt wegen Myalgie · Wirkstoff laut KI: Simvastatin"}
            << QStringList{"Wirkstoff laut KI (nicht im Dokument genannt, aus dem Wirkstoffverzeichnis bestätigt): "
                           "Simvastatin",
                           "Quelle: Dokument", click, hint};
        QTest::newRow("stopped without note keeps its dosage")
            << "stopped" << QJsonObject{{"name", "Ibuprofen"}, {"dosage", "bei Bedarf"}}
            << QStringList{"Ibuprofen", "bei Bedarf"} << QStringList{"Quelle: Dokument", click, hint};
        // In this section the last mention is added as month and year, 2023-11-20 as 11/2023. With
        // no first date the tooltip has no line about mentions.
        QTest::newRow("not mentioned: last mention")
            << "not_mentioned" << QJsonObject{{"name", "Pantoprazol"}, {"dosage", "1-0-0"}, {"last", "2023-11-20"}}
            << QStringList{"Pantoprazol", "1-0-0 · zuletzt 11/2023"} << QStringList{"Quelle: Dokument", click, hint};
        // The expected lines contain the tags as plain characters. lines_of() decodes once, so
        // this holds only if the box escaped the text.
        QTest::newRow("server text stays text")
            << "current" << QJsonObject{{"name", "<i>Bold</i> & Co"}, {"note", "<b>x</b>"}}
            << QStringList{"<i>Bold</i> & Co", "<b>x</b>"} << QStringList{"Quelle: Dokument", click, hint};
    }
    void medicationEntries()
    {
        QFETCH(QString, section);
        QFETCH(QJsonObject, entry);
        QFETCH(QStringList, lines);
        QFETCH(QStringList, tooltip);
        // The row's section name is the JSON key, so the entry is the only one in the overview.
        server.on("GET", "patients/20/medications", Reply::json(QJsonObject{{section, QJsonArray{entry}}}));
        MedicationBox box([](const QString&) { return QString(); });
        loaded(box, "20");
        // A section that starts closed has a button as its header and must be opened first. If no
        // such button is found, the entry is already on view.
        if (auto* header = box.body()->findChild<QPushButton*>("section_" + section)) {
            header->click();
            QCoreApplication::processEvents();
        }
        QWidget* frame = box.body()->findChild<QWidget*>("overviewEntry");
        QVERIFY(frame);
        auto* label = frame->findChild<QLabel*>();
        QCOMPARE(lines_of(label->text()), lines);
        QCOMPARE(lines_of(label->toolTip()), tooltip);
        // Entries of the first section shown: "Aktuell (0)" with "keine" when it is empty.
        QCOMPARE(texts(box.body()).contains("Aktuell (0)"), section != "current");
    }

    void medicationNotes_data()
    {
        QTest::addColumn<QJsonObject>("overview");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("footer");
        const QJsonArray one{QJsonObject{{"name", "Ramipril"}}};
        const QString hint = MedicationBox::hint();
        // A basis of kind "bmp" has a fixed name; only its date comes from the answer.
        QTest::newRow("plan as basis")
            << QJsonObject{{"current", one}, {"basis", QJsonObject{{"kind", "bmp"}, {"date", "2025-01-02"}}}}
            << "Stand: Medikationsplan (BMP) vom 02.01.2025" << "" << hint;
        // Another kind of basis is named by the label of its source. The pending documents add a
        // second line and bring up the action button, and the server's hint replaces the standard
        // one.
        QTest::newRow("document as basis, pending documents, own hint")
            << QJsonObject{{"current", one}, {"hint", "Bitte mit dem Patienten abgleichen."},
                           {"basis", QJsonObject{{"kind", "brief"}, {"date", "2024-12-12"},
                                                 {"source", QJsonObject{{"label", "Arztbrief"}}}}},
                           {"documents_pending", 3}}
            << "Stand: Arztbrief vom 12.12.2024\n3 Dokumente noch nicht gelesen."
            << "Weitere Dokumente lesen" << "Bitte mit dem Patienten abgleichen.";
        // The source label is missing, so the basis is called "Dokument". With both budget_reserve
        // and a false ai_used, only the note on the reserve appears.
        QTest::newRow("basis without label, reserve before the AI note")
            << QJsonObject{{"basis", QJsonObject{{"kind", "x"}, {"date", "2024-01-05"}}}, {"budget_reserve", true},
                           {"ai_used", false}}
            << "Stand: Dokument vom 05.01.2024\nKeine Medikamente in den Dokumenten gefunden. KI-Guthaben bis auf "
               "die Reserve (Diktat, Eingang) verbraucht: weitere Dokumente werden erst nach Aufladen gelesen."
            << "" << hint;
        // The same false ai_used without the reserve gives the note that the AI server cannot be
        // reached.
        QTest::newRow("AI not reachable")
            << QJsonObject{{"current", one}, {"ai_used", false}}
            << "KI-Server nicht erreichbar: nur bereits gelesene Dokumente und eingescannte Pläne." << "" << hint;
        QTest::newRow("nothing to say") << QJsonObject{{"current", one}, {"ai_used", true}} << "" << "" << hint;
    }
    void medicationNotes()
    {
        QFETCH(QJsonObject, overview);
        QFETCH(QString, status);
        QFETCH(QString, action);
        QFETCH(QString, footer);
        server.on("GET", "patients/21/medications", Reply::json(overview));
        MedicationBox box([](const QString&) { return QString(); });
        // Before the first load the footer has an extra sentence; after it, only the hint of the
        // server or the standard one.
        QCOMPARE(box.footer_label()->text(),
                 MedicationBox::hint() + " Keine Verordnung, keine Wechselwirkungs- oder Dosisprüfung.");
        loaded(box, "21");
        QCOMPARE(box.status_label()->text(), status);
        // An empty status hides its label, so it takes no room in the card.
        QCOMPARE(box.status_label()->isHidden(), status.isEmpty());
        QCOMPARE(box.action_button()->isHidden(), action.isEmpty());
        QCOMPARE(box.footer_label()->text(), footer);
        // Only the row with pending documents has an action; the rest of the test is for that one.
        if (action.isEmpty())
            return;
        QCOMPARE(box.action_button()->text(), action);
        box.action_button()->click();
        // The first request came from loaded(), the second comes from the click.
        QTRY_COMPARE(sent("/patients/21/medications").size(), 2);
        // The button reads the remaining documents without asking for a full refresh.
        QCOMPARE(sent("/patients/21/medications").last().queryValue("refresh"), QString("false"));
    }

    // Built for the dark appearance, every colour of the family is its dark one.
    void darkColours_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QStringList>("colours"); // text, chronic, acute, menu, highlight, border
        QTest::newRow("light") << false << QStringList{"#1a1a1a", "#b26b00", "#c9302c", "white", "#e8e8fb", "#ccc"};
        QTest::newRow("dark") << true << QStringList{"#e0e0e0", "#c98a20", "#d9534f", "#2d2d2d", "#3a3a5a", "#444"};
    }
    void darkColours()
    {
        QFETCH(bool, dark);
        QFETCH(QStringList, colours);
        // One chronic and one acute entry and one allergy, so that each coloured part exists once.
        server.on("GET", "patients/22/problems",
                  Reply::json(QJsonObject{{"chronic", diagnoses(1, "C")}, {"acute", diagnoses(1, "A")},
                                          {"patient_reported", QJsonObject{{"allergies", QJsonArray{QJsonObject{{"text", "Nuss"}}}}}}}));
        ProblemListBox box([](const QString&) { return QString(); }, dark);
        loaded(box, "22");
        const QList<QWidget*> frames = box.body()->findChildren<QWidget*>("overviewEntry");
        // Sections are built in order, so frame 0 is the chronic entry and frame 1 the acute one.
        QCOMPARE(frames.size(), 2);
        QVERIFY(frames.at(0)->findChild<QLabel*>()->styleSheet().contains(colours[0]));
        QVERIFY(frames.at(0)->styleSheet().contains("border-left: 3px solid " + colours[1]));
        QVERIFY(frames.at(1)->styleSheet().contains("border-left: 3px solid " + colours[2]));
        QVERIFY(box.body()->findChild<QLabel*>("section_chronic")->styleSheet().contains(colours[1]));
        QVERIFY(box.body()->findChild<QLabel*>("reportedAllergies")->styleSheet().contains(colours[0]));
        QVERIFY(box.refresh_button()->styleSheet().contains(colours[0]));
        // The diagnosis has no sources, but its menu is coloured all the same.
        QMenu* menu = box.sources_menu(box.overview().value("chronic").toArray().at(0).toObject());
        QVERIFY(menu->styleSheet().contains("background: " + colours[3]));
        QVERIFY(menu->styleSheet().contains("background: " + colours[4]));
        QCOMPARE(OverviewBox::border_colour(dark), colours[5]);
    }

    // In the patient card's 250 px the whole title shows beside the tool buttons.
    void titleFitsTheCard()
    {
        auto* box = new MedicationBox([](const QString&) { return QString(); }, false, false);
        // The card takes the box as its child, so deleting the card also deletes the box.
        std::unique_ptr<QGroupBox> c(card(box, 250, "#ffffff", OverviewBox::border_colour(false)));
        c->show();
        QVERIFY(QTest::qWaitForWindowExposed(c.get()));
        QCoreApplication::processEvents();
        auto* title = box->findChild<QLabel*>("overviewTitle");
        QCOMPARE(title->text(), QString("MEDIKATION (aus Unterlagen)"));
        // Measures the wrapped title at the width the label really has. The height of 1000 is
        // merely ample room, so the result is the height the text needs.
        const QRect need = title->fontMetrics().boundingRect(QRect(0, 0, title->contentsRect().width(), 1000),
                                                            Qt::TextWordWrap, title->text());
        // Too wide means that a single word does not fit, which wrapping cannot help; the next
        // check catches lines cut off at the bottom.
        QVERIFY2(need.width() <= title->contentsRect().width(), qPrintable(QString::number(need.width())));
        QVERIFY2(need.height() <= title->contentsRect().height(),
                 qPrintable(QString("%1 > %2").arg(need.height()).arg(title->contentsRect().height())));
        // Wider than its room in one line: then it wraps.
        QVERIFY(title->fontMetrics().horizontalAdvance(title->text()) <= title->contentsRect().width() ||
                title->wordWrap());
        // Button positions are relative to their parent, so they are mapped to the box before
        // checking that no button sticks out.
        for (QToolButton* b : box->findChildren<QToolButton*>())
            QVERIFY(box->rect().contains(QRect(b->mapTo(box, QPoint(0, 0)), b->size())));
    }

    void planRemoval()
    {
        // A scan has a scan_id and no file, so it cannot be opened but can be removed.
        const QJsonObject scan{{"kind", "bmp"}, {"scan_id", 7}, {"date", "2025-01-02"}};
        const QJsonObject med{{"name", "Metformin"}, {"sources", QJsonArray{scan}}};
        server.on("GET", "patients/11/medications", Reply::json(QJsonObject{{"current", QJsonArray{med}}}));
        // The first removal fails, the second succeeds and brings the new overview along.
        server.on("DELETE", "patients/11/medications/bmp/7")
            .sequence({Reply::error(500, "Datenbank"),
                       Reply::json(QJsonObject{{"removed", true}, {"overview", QJsonObject{{"current", QJsonArray{}}}}})});
        MedicationBox box([](const QString&) { return QString(); });
        loaded(box, "11");
        QStringList asked;
        // Answers the question with Yes in place of a dialog, which would block the test, and
        // keeps its text.
        msg::set_hook([&asked](const msg::Request& r) {
            asked << r.text;
            return QMessageBox::Yes;
        });
        QMenu* menu = box.sources_menu(box.overview().value("current").toArray().at(0).toObject());
        QVERIFY(!menu->actions().at(2)->isEnabled()); // a scan has no file
        // The removal is the last action, after the sources.
        QAction* remove = menu->actions().last();
        QCOMPARE(remove->text(), QString("Diesen Medikationsplan entfernen"));
        remove->trigger();
        QTRY_COMPARE(box.status_label()->text(), QString("Datenbank"));
        // The same action works again, as the failure left overview and menu in place.
        remove->trigger();
        QTRY_COMPARE(box.overview().value("current").toArray().size(), 0);
        // The hook holds a reference to the local list, so it has to go before the test ends.
        msg::set_hook(nullptr);
        // The question is asked anew for each attempt, also after a failure.
        QCOMPARE(asked.size(), 2);
        QVERIFY(asked.first().startsWith("Den eingelesenen Medikationsplan vom 02.01.2025 aus der Übersicht entfernen?"));
        QCOMPARE(box.status_label()->text(), QString("Keine Medikamente in den Dokumenten gefunden."));
        QCOMPARE(sent("/patients/11/medications").size(), 1); // the answer's overview, no reload
    }

    void tagging()
    {
        server.on("GET", "patients/10/problems",
                  Reply::json(QJsonObject{{"chronic", QJsonArray{}}, {"documents_unanalyzed", 3}, {"documents_total", 5}}));
        // The first start is refused because a run is already going, the second is accepted.
        server.on("POST", "ai/batch/start").sequence({Reply::error(409, "busy"),
                                                      Reply::json(QJsonObject{{"file_count", 3}})});
        // Three progress answers in order: a slow one for this patient, a web page with status
        // 200, and a run that belongs to another patient.
        server.on("GET", "ai/batch/progress")
            .sequence({Reply::json(QJsonObject{{"running", true}, {"patnum", 10}, {"current", 1}, {"total", 3}})
                           .withDelay(3500),
                       Reply::text("<html><body>Anmeldung</body></html>", 200).withHeader("Content-Type", "text/html"),
                       Reply::json(QJsonObject{{"running", true}, {"patnum", 99}})});
        ProblemListBox box([](const QString&) { return QString(); });
        loaded(box, "10");
        QCOMPARE(box.status_label()->text(),
                 QString("Keine Diagnosen in den Dokumenten gefunden. 3 von 5 Dokumenten sind noch nicht "
                         "verschlagwortet und fehlen im Überblick."));
        QCOMPARE(box.action_button()->text(), QString("3 Dokumente jetzt verschlagworten"));
        {
            // In a narrow card the text wraps onto a second line, whole.
            box.resize(140, 500);
            box.show();
            QVERIFY(QTest::qWaitForWindowExposed(&box));
            // Carries out the pending layout at once, so the button has its final height when it
            // is measured.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            QPushButton* action = box.action_button();
            // A precondition: if the text fitted on one line, the height check below would prove
            // nothing about wrapping.
            QVERIFY2(action->fontMetrics().horizontalAdvance(action->text()) > action->width(), "the card is not narrow");
            QVERIFY2(action->height() >= 2 * action->fontMetrics().height(),
                     qPrintable(QString("%1 px high").arg(action->height())));
            box.hide();
        }
        box.action_button()->click();
        // Compared without waiting, so the start request has to be finished when click() returns.
        QCOMPARE(box.status_label()->text(),
                 QString("Es läuft bereits eine KI-Verschlagwortung. Bitte später erneut versuchen."));
        // After the refusal the user can try again, and no polling has begun for a run that is not
        // this patient's.
        QVERIFY(box.action_button()->isEnabled());
        QVERIFY(!box.polling());

        box.action_button()->click();
        QCOMPARE(box.status_label()->text(), QString("Verschlagworte 3 Dokumente …"));
        QVERIFY(box.polling());
        // The slow first answer (3.5 s) spans a second tick without a second request.
        QTRY_COMPARE_WITH_TIMEOUT(box.status_label()->text(), QString("Verschlagworte Dokumente … 1/3"), 8000);
        // A second request in the log would mean that a tick did not wait for the answer still
        // under way.
        QCOMPARE(sent("/ai/batch/progress").size(), 1);
        // A proxy's page in place of the progress is no finished run.
        QTRY_COMPARE_WITH_TIMEOUT(box.status_label()->text(), QString("Unerwartete Antwort des Servers."), 8000);
        // The unexpected page only changes the status text; the box keeps asking, since the run
        // may still be going.
        QVERIFY(box.polling());
        // The third answer names patient 99, so the run for patient 10 is taken as over and
        // polling stops.
        QTRY_VERIFY_WITH_TIMEOUT(!box.polling(), 8000);
        QTRY_COMPARE(sent("/patients/10/problems").size(), 2);
        // The reload after the run asks for a refresh, so that the newly tagged documents enter
        // the overview.
        QCOMPARE(sent("/patients/10/problems").last().queryValue("refresh"), QString("true"));
    }
};

// The boxes need a QApplication and its event loop, which the main function made here provides.
QTEST_MAIN(TestOverviewBox)
#include "test_overview_box.moc"
