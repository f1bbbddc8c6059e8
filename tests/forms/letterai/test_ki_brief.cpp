// The AI letter: prompt and request against the fake server, placeholders,
// the dated place line, insertion into the letter and the contact chooser.
#include "core/clock.h"
#include "core/messages.h"
#include "core/session/config.h"
#include "core/ui/dialogs.h"
#include "core/worker_keeper.h"
#include "forms/letter/texteditor.h"
#include "forms/letterai/ki_brief.h"
#include "forms/letterai/ki_panel.h"
#include "forms/letterai/kontakt_dialog.h"
#include "tests/support/fakeserver.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTextBlock>
#include <QTextEdit>
#include <QTest>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

namespace {

// A complete contact. The gender selects the form of address, and name, practice, street and town
// become the address lines in insertion().
QJsonObject albrecht()
{
    return QJsonObject{{"id", 1},
                       {"title", "Dr. med."},
                       {"prename", "Claudia"},
                       {"name", "Albrecht"},
                       {"gender", "weiblich"},
                       {"name_praxis", "Kardiologische Praxis am Münster"},
                       {"specialization", "Kardiologie"},
                       {"street", "Münsterplatz 12"},
                       {"location", "79098 Freiburg im Breisgau"}};
}

// The title "none" stands for no title: the finished letter must read "Anna Müller". The birthday
// is stored as year, month, day and appears as 15.03.1980 in the letter.
QJsonObject patient()
{
    return QJsonObject{{"patnum", 1001}, {"title", "none"}, {"prename", "Anna"}, {"name", "Müller"},
                       {"birthday", "1980-03-15"}};
}

} // namespace

// The tests come in three layers: the text functions in kibrief called directly, the worker run in
// the test's own thread, and the panel inside a real editor. For the panel a click starts the job,
// the worker asks the fake server, and the result is inserted into the letter and reported in a
// message box. User, patient, clock and dialogs are replaced by values held here, and init()
// restores the defaults before each test.
class TestKiBrief : public QObject {
    Q_OBJECT
    FakeServer server;
    QList<msg::Request> messages;
    QMessageBox::StandardButton answer = QMessageBox::Yes;
    // Gives "5. März 2026" in the dated line of the letter; insertion() compares that text
    // literally.
    FixedClock fixed{QDateTime(QDate(2026, 3, 5), QTime(9, 30))};
    // The patient chosen in the main window. Empty means none is chosen, which is the state each
    // test starts with.
    std::optional<QJsonObject> current;

    // The panel disables its button while a draft is being made, so the button coming back marks
    // the end. The macro keeps processing events while it waits, which lets the worker's result
    // arrive.
    void wait_idle(KiBriefPanel* p) { QTRY_VERIFY_WITH_TIMEOUT(p->generieren_knopf->isEnabled(), 10000); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(server.start());
        server.addUser("arzt", "pw");
        config::update_config({{"base_url", server.baseUrl()}});
        // The token is issued by the fake server, so the user has to be added first.
        config::set_access_token(server.issueToken("arzt"));
        set_clock(&fixed);
        msg::set_hook([this](const msg::Request& r) {
            messages << r;
            return r.kind == msg::Kind::Question ? answer : QMessageBox::Ok;
        });
        // The lambda reads current when it is called, so a test can set the patient at any time
        // before the click.
        KiBriefPanel::set_patient_quelle([this](QWidget*) { return current; });
    }

    void cleanupTestCase()
    {
        KiBriefPanel::set_patient_quelle({});
        msg::set_hook({});
        dialogs::set_modal_hook({});
        set_clock(nullptr);
        // Workers still running could use the server, which is a member of this object, so they
        // are waited for before it goes away.
        WorkerKeeper::instance().wait_idle(std::chrono::seconds(10));
    }

    void init()
    {
        server.resetRoutes();
        server.clearLog();
        messages.clear();
        answer = QMessageBox::Yes;
        current.reset();
        // The signed-in user supplies the name of the signing doctor in place of [Arztname].
        config::set_user(QJsonObject{{"id", 2}, {"username", "arzt"}, {"title", "Dr. med."}, {"prename", "Thomas"},
                                     {"name", "Berger"}});
        server.on("GET", "settings/praxis/1",
                  Reply::json(QJsonObject{{"name", "Hausarztpraxis am Lindenhof"}, {"location", "Neustadt"}}));
        server.on("GET", "patientnum/1001", Reply::json(patient()));
        // The draft has blanks at both ends to show that it is trimmed, and carries the
        // placeholders that the panel fills in. The [Datum] at its end is meant to survive,
        // because the date is written in a line of its own.
        server.on("POST", "ai/letter", [](const RecordedRequest&) {
            return Reply::json(QJsonObject{
                {"success", true},
                {"content", "  Betreff: Überweisung\n\nSehr geehrte Frau Dr. med. [Name],\n\nich überweise "
                            "[Patientenname], geb. [Geburtsdatum] ([Patientennummer]).\n\n[Arztname]\n[Arztpraxis/Klinik] [Datum]  "}});
        });
    }

    void promptGolden()
    {
        // The complete prompt, compared character by character. Any change of wording or blank
        // lines in kibrief::prompt() has to be repeated here.
        const QString expected = QStringList{
            "Erstelle einen professionellen medizinischen Brief auf Deutsch.",
            "",
            "Typ des Briefes: Überweisung",
            "Tonalität: höflich und professionell",
            "Wichtige Informationen: Belastungsdyspnoe, Bitte um Echo",
            "",
            "EMPFÄNGER-ANREDE (verwende genau diese Anrede):",
            "\"Sehr geehrte/r Frau Dr. med. [Name],\"",
            "",
            "WICHTIG: Erstelle NUR den reinen Briefinhalt OHNE:",
            "- Absenderadresse (keine Praxis-/Klinikinformationen oben)",
            "- Empfängeradresse (keine Adresszeilen)",
            "- Briefkopf oder Header",
            "",
            "Der Brief sollte folgende Struktur haben und direkt beginnen mit:",
            "",
            "1. Betreff zum Brieftyp (z.B. \"Betreff: Überweisung zur...\")",
            "2. Angemessene professionelle Begrüßung (z.B. \"Sehr geehrte Frau Dr./Herr Dr. [Name]\")",
            "3. Einleitungssatz mit Patientenerwähnung",
            "4. Strukturierte Darstellung der medizinischen Informationen basierend auf den angegebenen Stichpunkten",
            "5. Zusammenfassung mit Anamnese, klinischen Befunden, Diagnosen und Therapie – nur soweit in den "
            "Stichpunkten genannt; keine eigenen Diagnosen oder Therapievorschläge ergänzen",
            "6. Passender Schlusssatz",
            "7. Professionelle Grußformel (z.B. \"Mit freundlichen kollegialen Grüßen\")",
            "",
            "WICHTIG - Verwende EXAKT diese Platzhalter (nicht abwandeln!):",
            "- Für Patientennamen: [Patientenname]",
            "- Für Geburtsdatum: [Geburtsdatum]",
            "- Für Patientennummer: [Patientennummer]",
            "- Für absendenden Arzt in Unterschrift: [Arztname]",
            "- Für Empfänger in Anrede: [Name] (wird automatisch ersetzt, z.B. \"Sehr geehrte Frau Dr. [Name]\")",
            "- Für Datum: [Datum]",
            "- Für sonstige fehlende Infos: [Befund], [Diagnose], etc.",
            "",
            "Beispiel für Anrede: \"Sehr geehrte Frau Dr. [Name],\" oder \"Sehr geehrter Herr [Name],\"",
            "",
            "Beispiel für Einleitung: \"Ich überweise Ihnen die Patientin/den Patienten [Patientenname], geb. "
            "[Geburtsdatum], zur weiteren Diagnostik.\"",
            "",
            "Beispiel für Unterschrift: \"Mit freundlichen kollegialen Grüßen",
            "",
            "[Arztname]\"",
            "",
            "Verwende diese Platzhalter konsistent im gesamten Brief."}
                                     .join('\n');
        // The surname is passed in but does not appear in the expected text, which has [Name] in
        // its place. It is put in only after the draft has come back.
        QCOMPARE(kibrief::prompt("Überweisung", "Deutsch", "Höflich", "Belastungsdyspnoe, Bitte um Echo", "W",
                                 "Dr. med.", "Albrecht"),
                 expected);
        // An unknown tone falls back to "neutral". Without a gender the block for the form of
        // address is left out, and a single blank line remains before the next section.
        QVERIFY(kibrief::prompt("Attest", "English", "?", "x", "", "", "")
                    .startsWith("Erstelle einen professionellen medizinischen Brief auf English.\n\nTyp des Briefes: "
                                "Attest\nTonalität: neutral\nWichtige Informationen: x\n\nWICHTIG"));
    }

    void salutation_data()
    {
        QTest::addColumn<QString>("gender");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("line"); // empty: no block
        QTest::newRow("W with title") << "W" << "Dr." << "Berg" << "Sehr geehrte/r Frau Dr. [Name],";
        // With an empty title there must be one blank between "Frau" and "[Name]", not two.
        QTest::newRow("weiblich") << "weiblich" << "" << "Berg" << "Sehr geehrte/r Frau [Name],";
        QTest::newRow("female") << "female" << "" << "Berg" << "Sehr geehrte/r Frau [Name],";
        // Blanks around the value are ignored, and the next row shows that upper case does not
        // matter either.
        QTest::newRow("f") << " f " << "" << "Berg" << "Sehr geehrte/r Frau [Name],";
        QTest::newRow("Männlich") << "Männlich" << "Prof." << "Berg" << "Sehr geehrte/r Herr Prof. [Name],";
        QTest::newRow("maennlich") << "maennlich" << "" << "Berg" << "Sehr geehrte/r Herr [Name],";
        QTest::newRow("male") << "male" << "" << "Berg" << "Sehr geehrte/r Herr [Name],";
        // Neither "Frau" nor "Herr" fits, so no form of address is prescribed and the model is
        // left to the general rules of the prompt.
        QTest::newRow("divers") << "divers" << "" << "Berg" << "";
        // The surname never appears in the line, yet without one there is no block: [Name] could
        // not be filled in later.
        QTest::newRow("no surname") << "w" << "" << "" << "";
        QTest::newRow("no gender") << "" << "Dr." << "Berg" << "";
    }

    void salutation()
    {
        QFETCH(QString, gender);
        QFETCH(QString, title);
        QFETCH(QString, name);
        QFETCH(QString, line);
        const QString block = kibrief::anrede_block(gender, title, name);
        // The block brings its own two line breaks in front, so the prompt can append it directly,
        // and an empty result leaves no gap.
        QCOMPARE(block, line.isEmpty() ? QString()
                                       : "\n\nEMPFÄNGER-ANREDE (verwende genau diese Anrede):\n\"" + line + "\"");
    }

    void placeholders_data()
    {
        QTest::addColumn<QJsonObject>("patient");
        QTest::addColumn<QJsonObject>("doctor");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        // Two spellings for the patient's name and two for the doctor's are accepted. [Datum] and
        // [Befund] are included because they must come through unchanged.
        const QString all = "[Patientenname]|[Patient/in Name]|[Geburtsdatum]|[Patientennummer]|[Arztname]|[Ihr "
                            "Name]|[Arztpraxis/Klinik]|[Datum]|[Befund]";
        const QJsonObject doc{{"title", "Dr. med."}, {"prename", "Thomas"}, {"name", "Berger"}};
        QTest::newRow("everything") << QJsonObject{{"patnum", 1001}, {"title", "Dr."}, {"prename", "Anna"},
                                                   {"name", "Müller"}, {"birthday", "1980-03-15"}}
                                    << doc << all
                                    << "Dr. Anna Müller|Dr. Anna Müller|15.03.1980|1001|Dr. med. Thomas Berger|Dr. "
                                       "med. Thomas Berger|Praxis Linde|[Datum]|[Befund]";
        // The texts "NULL" and "0" count as a missing title, whatever the case of the letters.
        // Names are trimmed, the patient number may be a string, and the absent birthday leaves
        // its placeholder standing for the user to see.
        QTest::newRow("title null, doctor without title")
            << QJsonObject{{"patnum", "1002"}, {"title", "NULL"}, {"prename", " Jonas "}, {"name", "Weber"}}
            << QJsonObject{{"title", "0"}, {"prename", "Thomas"}, {"name", "Berger"}} << all
            << "Jonas Weber|Jonas Weber|[Geburtsdatum]|1002|Thomas Berger|Thomas Berger|Praxis Linde|[Datum]|[Befund]";
        // A birthday that is not in year-month-day form is taken over as it is. Without a name the
        // patient placeholders stay, while a doctor's surname alone is enough.
        QTest::newRow("odd birthday, doctor name only")
            << QJsonObject{{"birthday", "15.03.1980"}} << QJsonObject{{"name", "Berger"}} << all
            << "[Patientenname]|[Patient/in Name]|15.03.1980|[Patientennummer]|Berger|Berger|Praxis Linde|[Datum]|[Befund]";
        // A first name alone does not make a signature, so the placeholder is kept at both places.
        QTest::newRow("doctor without surname") << QJsonObject() << QJsonObject{{"prename", "Thomas"}}
                                                << "[Arztname] [Arztname]" << "[Arztname] [Arztname]";
    }

    void placeholders()
    {
        QFETCH(QJsonObject, patient);
        QFETCH(QJsonObject, doctor);
        QFETCH(QString, text);
        QFETCH(QString, expected);
        // The practice name has blanks around it here and must be trimmed before it is inserted.
        QCOMPARE(kibrief::platzhalter_ersetzen(text, patient, doctor, QJsonObject{{"name", " Praxis Linde "}}), expected);
    }

    void datedLine_data()
    {
        QTest::addColumn<QJsonValue>("location");
        QTest::addColumn<QString>("line");
        QTest::newRow("Neustadt") << QJsonValue("Neustadt") << "Neustadt, den 5. März 2026";
        // The leading postcode is cut off, but not simply the first word: the next row starts with
        // a letter and keeps all its words.
        QTest::newRow("postcode dropped") << QJsonValue("79104 Freiburg im Breisgau")
                                          << "Freiburg im Breisgau, den 5. März 2026";
        QTest::newRow("two words kept") << QJsonValue(" Freiburg im Breisgau ") << "Freiburg im Breisgau, den 5. März 2026";
        // "None" and "0" are texts that stand for an empty value. The line then starts with "den",
        // without a town or a comma.
        QTest::newRow("None") << QJsonValue("None") << "den 5. März 2026";
        QTest::newRow("0") << QJsonValue("0") << "den 5. März 2026";
        QTest::newRow("missing") << QJsonValue() << "den 5. März 2026";
    }

    void datedLine()
    {
        QFETCH(QJsonValue, location);
        QFETCH(QString, line);
        QJsonObject praxis;
        // The default QJsonValue in the last row is null, so the key is left out altogether and
        // the missing location is tested.
        if (!location.isUndefined() && !location.isNull())
            praxis.insert("location", location);
        QCOMPARE(kibrief::datumszeile(praxis, QDate(2026, 3, 5)), line);
    }

    void notFoundGoesToTheProxyWithTheSameBody()
    {
        // A 404 from the first address means that the server does not offer it, and the same
        // request then goes to the proxy address.
        server.on("POST", "ai/letter", Reply::error(404, "Not Found"));
        server.on("POST", "proxy/ollama/chat", Reply::json(QJsonObject{{"success", true}, {"content", " Entwurf "}}));
        kibrief::KIWorkerThread job;
        job.typ = "Arztbrief";
        job.sprache = "Deutsch";
        job.ton = "Neutral";
        job.stichpunkte = "Kontrolle";
        // run() is called directly and not as a thread, so the result is there on return and
        // nothing has to be waited for.
        const auto e = job.run();
        QVERIFY(e.ok);
        QCOMPARE(e.text, QString("Entwurf"));
        const auto first = server.requestsTo("POST", "/ai/letter");
        const auto second = server.requestsTo("POST", "/proxy/ollama/chat");
        QCOMPARE(first.size(), 1);
        QCOMPARE(second.size(), 1);
        // The raw bytes are compared, so the second request has to carry the same body and not
        // merely similar fields.
        QCOMPARE(second[0].body, first[0].body);
        const QJsonObject body = first[0].jsonObject();
        QCOMPARE(body.value("max_tokens").toInt(), 2000);
        QCOMPARE(body.value("temperature").toDouble(), 0.4);
        QCOMPARE(body.value("context_count").toInt(), 5);
        // For a key that is absent, value() gives "undefined" and isNull() is false. The check
        // therefore demands that patnum is sent, with null as its value.
        QVERIFY(body.value("patnum").isNull());
        QCOMPARE(body.value("include_context").toBool(), false);
        QVERIFY(body.value("system_prompt").toString().startsWith("Du bist ein professioneller Assistent"));
        // The practice data travel back with the draft, since the dated line needs the town.
        QCOMPARE(e.praxis.value("location").toString(), QString("Neustadt"));
    }

    void failureTexts_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<QString>("message");
        const QString prefix = "Der Brief konnte nicht erstellt werden:\n";
        // Status 200 and success are not enough: content made of blanks counts as no answer.
        // Without an error text the general message appears, and without the usual prefix.
        QTest::newRow("blank content") << 200 << QJsonObject{{"success", true}, {"content", "  "}}
                                       << "Keine Antwort vom Kalvoria-Server. Bitte die Verbindung prüfen und es "
                                          "erneut versuchen.";
        // If the reply names an error, that text is shown after the prefix instead of the general
        // message.
        QTest::newRow("blank content with error")
            << 200 << QJsonObject{{"success", true}, {"content", ""}, {"error", "Modell leer"}} << prefix + "Modell leer";
        // The server's explanation may come under "error" or, as in the next row, under "detail";
        // both lead to the same form of message.
        QTest::newRow("error") << 500 << QJsonObject{{"error", "KI ausgelastet"}} << prefix + "KI ausgelastet";
        QTest::newRow("detail") << 422 << QJsonObject{{"detail", "prompt zu lang"}} << prefix + "prompt zu lang";
    }

    void failureTexts()
    {
        QFETCH(int, status);
        QFETCH(QJsonObject, reply);
        QFETCH(QString, message);
        // The row's status is sent along with the JSON body, so the same path is tested for a
        // successful status and for error statuses.
        server.on("POST", "ai/letter", Reply::json(reply, status));
        kibrief::KIWorkerThread job;
        job.stichpunkte = "x";
        const auto e = job.run();
        QVERIFY(!e.ok);
        QCOMPARE(e.text, message);
    }

    // The panel from "Generieren" to the letter.
    void insertion_data()
    {
        QTest::addColumn<bool>("without_header");
        QTest::addColumn<bool>("addressee");
        // With the header kept, the draft goes below what is already in the editor; without it the
        // draft replaces the old text.
        QTest::newRow("after the header, with addressee") << false << true;
        QTest::newRow("alone, with addressee") << true << true;
        QTest::newRow("alone, no addressee") << true << false;
    }

    void insertion()
    {
        QFETCH(bool, without_header);
        QFETCH(bool, addressee);
        current = patient();
        TextEditorWidget editor;
        QTRY_VERIFY_WITH_TIMEOUT(!editor.briefkopf_laedt(), 10000);
        // Puts one known line in place of the loaded header, so the whole text can be compared.
        // Done before loading has ended, it could be overwritten.
        editor.editor->setPlainText("Briefkopf der Praxis");
        KiBriefPanel* p = editor.ki;
        p->ohne_briefkopf->setChecked(without_header);
        p->patientendaten->setChecked(true);
        if (addressee) {
            // Takes the place of the running dialog: it fills the list, chooses the first entry
            // and presses the button. Other dialogs are rejected, so an unexpected one cannot
            // block the test.
            dialogs::set_modal_hook([](QDialog* d) {
                auto* k = qobject_cast<KontaktAuswahlDialog*>(d);
                if (!k)
                    return int(QDialog::Rejected);
                k->anzeigen(QJsonArray{albrecht()}, true, {});
                k->liste->setCurrentRow(0);
                k->auswaehlen->click();
                return k->result();
            });
            // The chooser loads the contacts by itself when it is created, so this route has to
            // exist before the button is clicked.
            server.on("GET", "contacts/", Reply::json(QJsonArray{albrecht()}));
            p->empfaenger_knopf->click();
            dialogs::set_modal_hook({});
            QCOMPARE(p->empfaenger_label->text(), QString("✓ Dr. med. Claudia Albrecht"));
        }
        p->stichpunkte->setText("  Verdacht auf KHK ");
        p->generieren_knopf->click();
        // Checked right after the click: the button must be off before control returns, so that a
        // second click cannot start another job.
        QVERIFY(!p->generieren_knopf->isEnabled());
        QVERIFY(!p->lade_label->isHidden());
        wait_idle(p);
        QVERIFY(p->lade_label->isHidden());

        QStringList lines;
        if (!without_header)
            lines << "Briefkopf der Praxis";
        // Four address lines and an empty one, which sets the block apart from the dated line
        // below.
        if (addressee)
            lines << "Dr. med. Claudia Albrecht" << "Kardiologische Praxis am Münster" << "Münsterplatz 12"
                  << "79098 Freiburg im Breisgau" << "";
        // [Name] is filled from the chosen contact; without one it stays in the letter. The
        // [Datum] behind the practice name also stays, since the date is already in the line at
        // the top.
        lines << "Neustadt, den 5. März 2026" << "" << "Betreff: Überweisung" << ""
              << (addressee ? "Sehr geehrte Frau Dr. med. Albrecht," : "Sehr geehrte Frau Dr. med. [Name],") << ""
              << "ich überweise Anna Müller, geb. 15.03.1980 (1001)." << "" << "Dr. med. Thomas Berger"
              << "Hausarztpraxis am Lindenhof [Datum]";
        QCOMPARE(editor.editor->toPlainText(), lines.join('\n'));
        // The dated line is right-aligned, the draft left.
        QTextDocument* doc = editor.editor->document();
        // Alignment belongs to the paragraph, so the blocks are walked one by one. The second
        // check makes sure that the right alignment of the dated line does not carry over to the
        // draft.
        for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
            if (b.text().startsWith("Neustadt"))
                QVERIFY(b.blockFormat().alignment() & Qt::AlignRight);
            if (b.text().startsWith("Betreff"))
                QVERIFY(!(b.blockFormat().alignment() & Qt::AlignRight));
        }
        QCOMPARE(messages.size(), 1);
        QCOMPARE(messages[0].title, QString("KI Brief"));
        QVERIFY(messages[0].text.startsWith("Der Briefentwurf der KI wurde eingefügt."));
        const QJsonObject body = server.requestsTo("POST", "/ai/letter").value(0).jsonObject();
        // The patient record holds the number 1001 as a number, but the request carries it as a
        // string.
        QCOMPARE(body.value("patnum").toString(), QString("1001"));
        QCOMPARE(body.value("include_context").toBool(), true);
        QVERIFY(body.value("prompt").toString().contains("Wichtige Informationen: Verdacht auf KHK"));
        // Holds in both directions: the block is in the prompt when a contact was chosen and
        // absent when none was.
        QCOMPARE(body.value("prompt").toString().contains("EMPFÄNGER-ANREDE"), addressee);
    }

    void emptyKeyPointsSendNothing()
    {
        TextEditorWidget editor;
        QTRY_VERIFY_WITH_TIMEOUT(!editor.briefkopf_laedt(), 10000);
        // Blanks alone count as no key points. The warning has to come before the button is
        // disabled and before anything is sent.
        editor.ki->stichpunkte->setText("   ");
        editor.ki->generieren_knopf->click();
        QCOMPARE(messages.size(), 1);
        QCOMPARE(messages[0].kind, msg::Kind::Warning);
        QCOMPARE(messages[0].title, QString("KI Brief"));
        QCOMPARE(messages[0].text, QString("Bitte geben Sie Stichpunkte ein."));
        QVERIFY(editor.ki->generieren_knopf->isEnabled());
        QCOMPARE(server.requestsTo("POST", "/ai/letter").size(), 0);
    }

    void tickedWithoutPatientAsks()
    {
        TextEditorWidget editor;
        QTRY_VERIFY_WITH_TIMEOUT(!editor.briefkopf_laedt(), 10000);
        const QString before = editor.editor->toPlainText();
        KiBriefPanel* p = editor.ki;
        // The box asks for patient data while current is empty, which is what leads to the
        // question.
        p->patientendaten->setChecked(true);
        p->stichpunkte->setText("Kontrolle");
        answer = QMessageBox::No;
        p->generieren_knopf->click();
        QCOMPARE(messages.size(), 1);
        QCOMPARE(messages[0].title, QString("Keine Patientendaten"));
        QCOMPARE(messages[0].text, QString("Es wurden keine Patientendaten gefunden.\n\nMöchten Sie trotzdem fortfahren?"));
        QVERIFY(p->generieren_knopf->isEnabled());
        QCOMPARE(server.requestsTo("POST", "/ai/letter").size(), 0);

        // Yes: the draft keeps its placeholders after the warning.
        messages.clear();
        answer = QMessageBox::Yes;
        p->generieren_knopf->click();
        wait_idle(p);
        // The three boxes are the question, the warning that no data could be loaded, and the
        // notice after the insertion.
        QCOMPARE(messages.size(), 3);
        QCOMPARE(messages[1].title, QString("Keine Patientendaten"));
        QCOMPARE(messages[1].text, QString("Es konnten keine Patientendaten geladen werden.\nBitte wählen Sie zuerst "
                                           "einen Patienten aus."));
        QVERIFY(editor.editor->toPlainText().contains("[Patientenname]"));
        // The letter's earlier text must still stand in front of the draft.
        QVERIFY(editor.editor->toPlainText().startsWith(before));
    }

    // A patient remembered by a ticked run goes out no more once unticked.
    void untickedAfterTickedSendsNoPatient()
    {
        current = patient();
        TextEditorWidget editor;
        QTRY_VERIFY_WITH_TIMEOUT(!editor.briefkopf_laedt(), 10000);
        KiBriefPanel* p = editor.ki;
        p->patientendaten->setChecked(true);
        p->stichpunkte->setText("Kontrolle");
        p->generieren_knopf->click();
        wait_idle(p);
        // The ticked run leaves the patient stored in the panel. This makes sure there is
        // something that the next run could send by mistake.
        QVERIFY(p->gemerkter_patient());
        p->patientendaten->setChecked(false);
        p->generieren_knopf->click();
        wait_idle(p);
        const auto reqs = server.requestsTo("POST", "/ai/letter");
        QCOMPARE(reqs.size(), 2);
        QCOMPARE(reqs[0].jsonObject().value("patnum").toString(), QString("1001"));
        // Null and not "1001": the box decides on each run what is sent, not the stored patient.
        QVERIFY(reqs[1].jsonObject().value("patnum").isNull());
        QCOMPARE(reqs[1].jsonObject().value("include_context").toBool(), false);
        // Unticked, the main window's patient still fills the placeholders.
        QVERIFY(editor.editor->toPlainText().contains("ich überweise Anna Müller"));
    }

    void failureShowsCriticalAndKeepsTheLetter()
    {
        server.on("POST", "ai/letter", Reply::json(QJsonObject{{"detail", "Überlastet"}}, 503));
        TextEditorWidget editor;
        QTRY_VERIFY_WITH_TIMEOUT(!editor.briefkopf_laedt(), 10000);
        const QString before = editor.editor->toPlainText();
        editor.ki->stichpunkte->setText("Kontrolle");
        editor.ki->generieren_knopf->click();
        // The button must come back after a failure too, or the user could not try again.
        wait_idle(editor.ki);
        QCOMPARE(messages.size(), 1);
        QCOMPARE(messages[0].kind, msg::Kind::Critical);
        QCOMPARE(messages[0].title, QString("KI Brief - Fehler"));
        QCOMPARE(messages[0].text, QString("Der Brief konnte nicht erstellt werden:\nÜberlastet"));
        // A failed request must not leave an address, a dated line or any other part of a draft
        // behind.
        QCOMPARE(editor.editor->toPlainText(), before);
    }

    void contactChooser()
    {
        // The second contact has little more than a name, and the text "null" as its title, so the
        // list must cope with missing fields.
        server.on("GET", "contacts/", Reply::json(QJsonArray{albrecht(), QJsonObject{{"name", "Labor"}, {"title", "null"}}}));
        server.onRegex("GET", "contactssearch/(.+)").reply(Reply::json(QJsonArray{albrecht()}));
        KontaktAuswahlDialog d;
        QCOMPARE(d.windowTitle(), QString("Kontakt aus Adressbuch wählen"));
        // The dialog starts loading when it is created and the entries arrive later, so the count
        // is waited for.
        QTRY_COMPARE(d.liste->count(), 2);
        d.suche->setText("Dr/ Mü");
        QTRY_COMPARE(d.liste->count(), 1);
        const auto reqs = server.requestsTo("GET", "/contactssearch/Dr/ Mü");
        QCOMPARE(reqs.size(), 1);
        // The slash inside the search text must be sent as %2F, or it would split the path into
        // two parts. The blank becomes %20 and "ü" its two UTF-8 bytes.
        QCOMPARE(reqs[0].rawPath, QByteArray("/contactssearch/Dr%2F%20M%C3%BC"));
        // The entry: practice | specialty, bold name, street, town.
        QWidget* entry = d.liste->itemWidget(d.liste->item(0));
        QStringList texts;
        // The labels are found in the order they hang in the widget tree, so the comparison below
        // fixes their order as well as their text.
        for (QLabel* l : entry->findChildren<QLabel*>())
            texts << l->text();
        QCOMPARE(texts, (QStringList{"Kardiologische Praxis am Münster | Kardiologie", "Dr. med. Claudia Albrecht",
                                     "Münsterplatz 12, 79098 Freiburg im Breisgau"}));
        d.liste->setCurrentRow(0);
        d.auswaehlen->click();
        QCOMPARE(d.result(), int(QDialog::Accepted));
        QCOMPARE(d.kontakt()->value("name").toString(), QString("Albrecht"));

        // Answers from now on with an error. A new dialog is needed, as the first one has already
        // loaded its list.
        server.on("GET", "contacts/", Reply::error(500, "DB weg"));
        KontaktAuswahlDialog failing;
        // The first dialog must not have produced a box, so this one is the first in the list. It
        // passes on the server's own text after the fixed sentence.
        QTRY_COMPARE(messages.size(), 1);
        QCOMPARE(messages[0].title, QString("Fehler"));
        QCOMPARE(messages[0].text, QString("Kontakte konnten nicht geladen werden:\nDB weg"));
        QCOMPARE(failing.liste->count(), 0);
    }
};

// Supplies main() with an application object for the widgets. The include below brings in the
// meta-object code of the class declared in this .cpp file.
QTEST_MAIN(TestKiBrief)
#include "test_ki_brief.moc"
