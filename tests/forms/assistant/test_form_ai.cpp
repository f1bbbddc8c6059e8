/*
 * Drives the AI assistant dialogs, the form editor's handling of their results and the file upload
 * request against a local fake server. A test first registers a server route, then scripts the
 * user through `modal` (what happens in a dialog) and `answers` (replies to questions), and last
 * calls the editor or dialog. Hooks installed once in initTestCase() put these scripts in place of
 * real modal windows and record each message box in `boxes`. Requests run in workers, so tests
 * wait for a result or for WorkerKeeper to become idle before they compare.
 */
#include "core/clock.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/shell/appearance.h"
#include "core/ui/dialogs.h"
#include "core/worker_keeper.h"
#include "forms/assistant/ai_api.h"
#include "forms/assistant/ai_dialogs.h"
#include "forms/assistant/ai_takeover.h"
#include "forms/editor/form_editor.h"
#include "forms/look/branding.h"
#include "forms/model/praxis_details.h"
#include "tests/support/fakeserver.h"

#include <QDragEnterEvent>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>

using namespace quendal;
using namespace quendal::forms;
using quendal::test::FakeServer;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

namespace {

// Builds a text field whose label equals its id, so a test needs to name only what matters to it.
QJsonObject field(const QString& id, const QJsonObject& extra = {})
{
    QJsonObject f{{"id", id}, {"type", "text"}, {"label", id}};
    // Runs after the defaults are set; insert() replaces an existing key, so `extra` can override
    // even type or label.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        f.insert(it.key(), it.value());
    return f;
}

// Keeps one entry per array element, with an empty string for a missing id, so comparing the lists
// checks number, order and names at once.
QStringList ids(const QJsonArray& fields)
{
    QStringList out;
    for (const QJsonValue& f : fields)
        out << f.toObject().value("id").toString();
    return out;
}

} // namespace

// One object serves all tests, so its members outlive a single test. init() clears the scripts and
// the log, but `dir` keeps its files until the end; tests that expect a missing file need a name
// that nobody creates.
class TestFormAi : public QObject {
    Q_OBJECT

    FakeServer server;
    QTemporaryDir dir;
    // Message boxes in the order they were requested, across the whole test; a test that looks at
    // the first entry of a later step has to clear the list before it.
    QList<msg::Request> boxes;
    // Replies used up from the front, one per question box. Boxes of other kinds do not consume an
    // entry.
    QList<QMessageBox::StandardButton> answers;
    // Plays the user in a dialog the editor runs modally; the returned int is what the editor gets
    // as the dialog's result code. Unset, the dialog counts as rejected.
    std::function<int(QDialog*)> modal;

    // Creates a file of exactly `size` bytes. The content starts with the PDF signature whatever
    // the name says, so tests can tell whether a decision rests on the name or on the content.
    QString file(const QString& name, qint64 size = 10)
    {
        QFile f(dir.path() + "/" + name);
        f.open(QIODevice::WriteOnly);
        f.write(QByteArray("%PDF-1.4\n"));
        // The signature takes 9 bytes; resize() fills the rest with zero bytes. The default of 10
        // therefore adds one, and 26214400 needs no buffer of that size.
        f.resize(size);
        return f.fileName();
    }

    // Runs the dialog the editor opens: fills it, starts it and waits for it.
    void answer_dialog(const QString& text)
    {
        // The text is captured by value because the lambda runs after answer_dialog() has
        // returned. It stays installed until replaced, so one call can serve several dialogs in a
        // row.
        modal = [text](QDialog* d) {
            auto* dialog = qobject_cast<AIDialogBase*>(d);
            dialog->show();
            dialog->input()->setPlainText(text);
            dialog->action_button()->click();
            // Processes events while waiting, which lets the worker's answer reach the dialog. The
            // wait ends with a result, with the dialog closing, or after 10 seconds, which counts
            // as rejected.
            if (!QTest::qWaitFor([&] { return dialog->result().has_value() || !dialog->isVisible(); }, 10000))
                return int(QDialog::Rejected);
            return dialog->result() ? int(QDialog::Accepted) : int(QDialog::Rejected);
        };
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        set_secret_store(std::make_shared<MemorySecretStore>());
        // A question with nothing queued gets Ok, which is none of the Yes, No or Cancel answers
        // the take-over tests use. Tests must therefore queue their answer before the call that
        // asks.
        msg::set_hook([this](const msg::Request& r) {
            boxes << r;
            if (r.kind == msg::Kind::Question && !answers.isEmpty())
                return answers.takeFirst();
            return QMessageBox::Ok;
        });
        dialogs::set_modal_hook([this](QDialog* d) { return modal ? modal(d) : int(QDialog::Rejected); });
    }

    void init()
    {
        config::reset_for_tests();
        // Has to follow the reset, and is needed each time because fromFileFailures() leaves an
        // unreachable address behind.
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
        // The handler set by fromFileRetriesAfter401WithTheFileReadAgain() refers to local
        // variables of that test and must not be called once the test is over.
        quendal::servcon::set_unauthorized_handler(nullptr);
        // Drops shortened timeouts, such as the 300 ms from fromFileFailures(), which would make
        // slower answers in later tests fail.
        clear_interval_overrides();
        server.resetRoutes();
        server.clearLog();
        // Empty data for these GET addresses, registered after the old routes are gone. Tests add
        // their POST routes on top.
        server.on("GET", "forms/categories", Reply::json(QJsonArray()));
        server.on("GET", "forms/presets", Reply::json(QJsonArray()));
        server.on("GET", "forms/branding", Reply::json(QJsonObject()));
        server.on("GET", "forms/praxis-angaben", Reply::json(QJsonObject()));
        reset_praxis_values();
        reset_praxis_branding();
        boxes.clear();
        answers.clear();
        modal = nullptr;
    }

    // A worker still running would deliver its answer into the next test, for example the one
    // delayed by 1500 ms in fromFileFailures(). The test fails if workers are not done after 10
    // seconds.
    void cleanup() { QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10))); }

    void renumbering()
    {
        // The highest number in use is 3, so new ids start at field_4. The gap at 1 and 2 is not
        // filled, and "name" carries no number and does not count.
        const QJsonArray existing{field("field_0"), field("field_3"), field("name")};
        QJsonObject ref_a{{"field", "a"}, {"operator", "equals"}, {"value", "x"}};
        // The middle field refers to others in three shapes: directly, nested in "all" and "not",
        // and inside "any". The id "b" occurs twice to show which new id a reference to a
        // duplicate gets.
        const QJsonArray fresh{
            field("a"),
            field("b", {{"show_if", ref_a},
                        {"required_if", QJsonObject{{"all", QJsonArray{QJsonObject{{"field", "b"}},
                                                                       QJsonObject{{"not", QJsonObject{{"field", "a"}}}}}}}},
                        {"enable_if", QJsonObject{{"any", QJsonArray{QJsonObject{{"field", "name"}}}}}}}),
            field("b")};
        const QJsonArray out = _renumber_fields(fresh, existing);
        QCOMPARE(ids(out), QStringList({"field_4", "field_5", "field_6"}));
        const QJsonObject b = out.at(1).toObject();
        QCOMPARE(b.value("show_if").toObject().value("field").toString(), QString("field_4"));
        const QJsonArray all = b.value("required_if").toObject().value("all").toArray();
        QCOMPARE(all.at(0).toObject().value("field").toString(), QString("field_6")); // the later "b" wins
        // References are followed through "all" and "not": "a" was the first new field and became
        // field_4.
        QCOMPARE(all.at(1).toObject().value("not").toObject().value("field").toString(), QString("field_4"));
        // "name" is not among the new fields, so the reference stays as it is and points to the
        // field already in the form.
        QCOMPARE(b.value("enable_if").toObject().value("any").toArray().at(0).toObject().value("field").toString(),
                 QString("name"));
        // With no numbered id in the form, counting starts at 0.
        QCOMPARE(ids(_renumber_fields(QJsonArray{field("x")}, QJsonArray{field("name")})), QStringList{"field_0"});
    }

    void templateNote_data()
    {
        QTest::addColumn<QJsonObject>("result");
        QTest::addColumn<QString>("note");
        // Without a "template" object there is no note, even though other keys are present.
        QTest::newRow("none") << QJsonObject{{"hint_applied", true}} << "";
        // The note begins with an empty line because it is appended to another message.
        QTest::newRow("one page") << QJsonObject{{"template", QJsonObject{{"pages", 1}}}} << "\n\nGelesen: 1 Seite.";
        QTest::newRow("extern, truncated")
            << QJsonObject{{"template", QJsonObject{{"pages", 3}, {"engine", "extern"}, {"truncated", true}}}}
            << "\n\nGelesen: 3 Seiten, ausgewertet vom KI-Dienst (mittwald).\nDie Vorlage war sehr lang; der hintere "
               "Teil wurde nicht berücksichtigt.";
        // No "pages" key counts as one page. Filled-in signals win over "external_failed": the
        // note explains that the evaluation stayed local because the form looks filled in, and
        // leaves out the sentence about the unreachable service. The hint sentence needs an
        // explicit false; the rows without "hint_applied" do not get it.
        QTest::newRow("ocr, filled, hint refused")
            << QJsonObject{{"template", QJsonObject{{"source", "ocr"}, {"filled_signals", QJsonArray{"Name", "Datum"}},
                                                    {"external_failed", true}}},
                           {"hint_applied", false}}
            << "\n\nGelesen: 1 Seite per Texterkennung (Foto/Scan). Bitte Beschriftungen und Auswahlwerte prüfen.\nDie "
               "Vorlage sieht ausgefüllt aus (Name; Datum). Sie wurde deshalb nur auf Ihrem Praxis-Server "
               "ausgewertet.\nIhre Hinweise konnten nicht angewendet werden – bitte die Felder von Hand anpassen.";
        // The same "external_failed" as in the row above, but with no signals, now yields the
        // sentence about the unreachable service.
        QTest::newRow("pdf fields, service down")
            << QJsonObject{{"template", QJsonObject{{"pages", 2}, {"pdf_fields", 7}, {"external_failed", true}}}}
            << "\n\nGelesen: 2 Seiten, 7 ausfüllbare PDF-Felder berücksichtigt.\nDer KI-Dienst war nicht erreichbar; "
               "ausgewertet auf Ihrem Praxis-Server.";
    }
    void templateNote()
    {
        QFETCH(QJsonObject, result);
        QFETCH(QString, note);
        QCOMPARE(template_note(result), note);
    }

    void templateChecks()
    {
        AIFormGenerateDialog d(nullptr);
        // 25 × 1024 × 1024 = 26214400 bytes is the largest size accepted; one byte more is refused
        // below.
        QVERIFY(d.set_template(file("max.pdf", 26214400)));
        QCOMPARE(d.action_button()->text(), QString("Vorlage auswerten"));
        QVERIFY(!d.set_template(file("big.pdf", 26214401)));
        QCOMPARE(boxes.last().text, QString("Die Datei ist zu groß (höchstens 25 MB)."));
        // Refused for its name alone: file() gives it the PDF signature like the others.
        QVERIFY(!d.set_template(file("brief.txt")));
        QCOMPARE(boxes.last().text, QString("Bitte eine PDF-Datei, ein Foto (JPG/PNG/HEIC) oder eine Word-Datei wählen."));
        QCOMPARE(d.template_path(), dir.path() + "/max.pdf"); // refused files keep the previous one
        // The extension is compared without regard to case, and BMP is accepted although the
        // message above does not list it.
        QVERIFY(d.set_template(file("X.BMP")));
        // Without a template the dialog falls back to generating from the description, which the
        // button text shows.
        d.clear_template();
        QCOMPARE(d.action_button()->text(), QString("Formular generieren"));

        QMimeData two;
        two.setUrls({QUrl::fromLocalFile(file("a.pdf")), QUrl::fromLocalFile(file("b.pdf"))});
        // The event is built by hand and sent straight to the dialog, so no real drag is needed.
        // Two files are refused because the dialog takes one template; the same drag with a single
        // PDF is accepted below.
        QDragEnterEvent refused(QPoint(1, 1), Qt::CopyAction, &two, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&d, &refused);
        QVERIFY(!refused.isAccepted());
        QMimeData one;
        one.setUrls({QUrl::fromLocalFile(file("a.pdf"))});
        QDragEnterEvent taken(QPoint(1, 1), Qt::CopyAction, &one, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&d, &taken);
        QVERIFY(taken.isAccepted());
    }

    void fromFileAsSent()
    {
        server.on("POST", "forms/ai/from-file", Reply::json(QJsonObject{{"fields", QJsonArray()}}));
        const QString path = file("Bogen.pdf", 300);
        const quendal::servcon::ApiReply r = forms::servcon::ai_form_from_file(path);
        QVERIFY(r.ok);
        // value(0) gives an empty record if nothing was sent, so the comparisons fail instead of
        // at(0) asserting. The check of parts.size() has to come before the parts are indexed.
        const RecordedRequest req = server.requestsTo("POST", "/forms/ai/from-file").value(0);
        QCOMPARE(req.bearerToken(), QString("tok"));
        QCOMPARE(req.header("Accept"), QByteArray("application/json"));
        QCOMPARE(req.parts.size(), 2);
        QCOMPARE(req.parts.at(0).name, QString("file"));
        QCOMPARE(req.parts.at(0).filename, QString("Bogen.pdf"));
        QCOMPARE(req.parts.at(0).contentType, QByteArray("application/pdf"));
        QCOMPARE(req.parts.at(0).data.size(), 300);
        // The hint part is sent even when the caller gives no hint; the server then gets an empty
        // value, not a missing one.
        QCOMPARE(req.parts.at(1).name, QString("hint"));
        QVERIFY(req.parts.at(1).data.isEmpty());

        // Empties the log so that value(0) below is the second upload.
        server.clearLog();
        // An unknown extension falls back to the generic type, although the content begins like a
        // PDF.
        forms::servcon::ai_form_from_file(file("vorlage.unbekannt"), "Seite 2 weglassen");
        const RecordedRequest other = server.requestsTo("POST", "/forms/ai/from-file").value(0);
        QCOMPARE(other.parts.at(0).contentType, QByteArray("application/octet-stream"));
        QCOMPARE(other.parts.at(1).data, QByteArray("Seite 2 weglassen"));
    }

    void fromFileRetriesAfter401WithTheFileReadAgain()
    {
        const QString path = file("neu.pdf", 50);
        // Atomic, so the count holds whichever thread calls the handler.
        std::atomic<int> renewals{0};
        quendal::servcon::set_unauthorized_handler([&] {
            ++renewals;
            QFile f(path); // the second try must send what is on disk now
            // Appends one byte, 50 to 51, so the sizes show whether the second upload reused the
            // old content. The file closes at the end of the handler and is complete before the
            // retry reads it.
            f.open(QIODevice::Append);
            f.write("x");
            config::set_access_token("tok2");
            return quendal::servcon::AuthResult::Renewed;
        });
        // The first request gets the 401, the repeated one the success.
        server.on("POST", "forms/ai/from-file")
            .sequence({Reply::error(401, "Not authenticated"), Reply::json(QJsonObject{{"fields", QJsonArray()}})});
        QVERIFY(forms::servcon::ai_form_from_file(path).ok);
        // Exactly one renewal: the retry must not ask for a new token again.
        QCOMPARE(renewals.load(), 1);
        const auto sent = server.requestsTo("POST", "/forms/ai/from-file");
        QCOMPARE(sent.size(), 2);
        QCOMPARE(sent.at(0).parts.at(0).data.size(), 50);
        QCOMPARE(sent.at(1).parts.at(0).data.size(), 51);
        QCOMPARE(sent.at(1).bearerToken(), QString("tok2"));
    }

    void fromFileFailures()
    {
        const QString path = file("f.pdf");
        // A 404 means here that the server lacks this function, so its own detail is replaced by a
        // request to update it. The detail of the 422 below is shown as it is.
        server.on("POST", "forms/ai/from-file", Reply::error(404, "Not Found"));
        QCOMPARE(forms::servcon::ai_form_from_file(path).error(),
                 QString("Der Server kann noch keine Vorlagen einlesen. Bitte den Server aktualisieren."));
        server.on("POST", "forms/ai/from-file", Reply::error(422, "Vorlage leer"));
        QCOMPARE(forms::servcon::ai_form_from_file(path).error(), QString("Vorlage leer"));
        server.on("POST", "forms/ai/from-file", Reply::json(QJsonObject()).withDelay(1500));
        // 300 ms is well under the 1500 ms delay, so the request runs into its timeout, which has
        // a sentence of its own.
        set_interval_override("forms.AI_FILE_TIMEOUT", 300);
        QCOMPARE(forms::servcon::ai_form_from_file(path).error(),
                 QString("Die Auswertung der Vorlage hat zu lange gedauert. Bitte eine kürzere Vorlage versuchen."));
        // Only the start is compared, because the reason after it comes from reading the file and
        // may differ between systems.
        QVERIFY(forms::servcon::ai_form_from_file(dir.path() + "/fehlt.pdf").error().startsWith(
            "Die Datei konnte nicht gelesen werden: "));
        // Comes last because the steps above need the fake server. The path still names a readable
        // file, so the error comes from the connection.
        config::update_config({{"base_url", "http://127.0.0.1:9/"}});
        QCOMPARE(forms::servcon::ai_form_from_file(path).error(), QString("Der Server ist nicht erreichbar."));
    }

    void cancelDropsTheLateAnswer()
    {
        // The delay of 800 ms leaves time to cancel while the request is still running.
        server.on("POST", "forms/ai/generate",
                  Reply::json(QJsonObject{{"fields", QJsonArray{field("spaet")}}}).withDelay(800));
        FormEditorWindow w(nullptr, QJsonObject{{"title", "Bogen"}, {"fields", QJsonArray{field("alt")}}}, {}, {}, false);
        modal = [](QDialog* d) {
            auto* dialog = qobject_cast<AIDialogBase*>(d);
            dialog->show();
            dialog->input()->setPlainText("Aufnahmebogen");
            dialog->action_button()->click();
            // Read before reject(), while the request is under way. The result is only logged
            // afterwards, since QVERIFY contains a plain return and cannot be used in a lambda
            // that returns int.
            const bool busy = !dialog->action_button()->isEnabled();
            dialog->reject();
            if (!busy)
                qWarning("the action button stayed enabled");
            return int(QDialog::Rejected);
        };
        w.ai_generate_form();
        // First the worker has to finish, then the event loop runs for 50 ms so that a queued
        // answer would be delivered. Comparing at once would pass even if the late answer were
        // still taken over.
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
        QTest::qWait(50);
        QCOMPARE(ids(w.current_form().value("fields").toArray()), QStringList{"alt"});
        QVERIFY(boxes.isEmpty());

        // The dialog (and the editor) gone while the request runs.
        auto* editor = new FormEditorWindow(nullptr, QJsonObject{{"title", "B"}, {"fields", QJsonArray()}}, {}, {}, false);
        // A child of the editor, so deleting the editor below also destroys the dialog while its
        // request is running.
        auto* dialog = new AIFormGenerateDialog(editor);
        dialog->show();
        dialog->input()->setPlainText("Aufnahmebogen");
        dialog->action_button()->click();
        delete editor;
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
        // There is nothing left to compare. The point is that delivering the late answer does not
        // touch the deleted dialog or editor.
        QTest::qWait(50);
    }

    void generateTakeOver_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<QStringList>("fields");
        // Replacing takes the ids as the server sent them, since no old field is left to collide
        // with.
        QTest::newRow("Yes replaces") << int(QMessageBox::Yes) << QStringList{"a", "b"};
        // Appending renumbers: field_1 is taken, so "a" and "b" become field_2 and field_3.
        QTest::newRow("No appends") << int(QMessageBox::No) << QStringList{"field_1", "field_2", "field_3"};
        QTest::newRow("Cancel keeps") << int(QMessageBox::Cancel) << QStringList{"field_1"};
    }
    void generateTakeOver()
    {
        QFETCH(int, answer);
        QFETCH(QStringList, fields);
        server.on("POST", "forms/ai/generate",
                  Reply::json(QJsonObject{{"title", "KI-Titel"}, {"description", "KI-Text"},
                                          {"fields", QJsonArray{field("a"), field("b")}}}));
        // The title is set and the description empty, to show that the take-over fills gaps but
        // does not overwrite the user's own text.
        FormEditorWindow w(nullptr, QJsonObject{{"title", "Eigener"}, {"description", ""}, {"fields", QJsonArray{field("field_1")}}},
                           {}, {}, false);
        // Queued before the call, because the question comes up inside ai_generate_form().
        answers << QMessageBox::StandardButton(answer);
        answer_dialog("Aufnahmebogen");
        w.ai_generate_form();
        QCOMPARE(ids(w.current_form().value("fields").toArray()), fields);
        QCOMPARE(boxes.at(0).title, QString("Formular ersetzen?"));
        // After Cancel the question stays the only box; no success message may follow.
        if (answer == QMessageBox::Cancel) {
            QCOMPARE(boxes.size(), 1);
            return;
        }
        // Holds for Yes as well as No: even when the fields are replaced, a title that is already
        // there stays.
        QCOMPARE(w.current_form().value("title").toString(), QString("Eigener"));
        QCOMPARE(w.current_form().value("description").toString(), QString("KI-Text"));
        // The input widget has to show the new description too, not only the form data.
        QCOMPARE(w.description_input->toPlainText(), QString("KI-Text"));
        QCOMPARE(boxes.last().title, QString("KI-Formular generiert"));
        QCOMPARE(boxes.last().text, QString("Die KI hat 2 Felder generiert.\nSie können die Felder jetzt manuell anpassen."));
        const QJsonObject body = server.requestsTo("POST", "/forms/ai/generate").at(0).jsonObject();
        // Compares the whole body, so any additional key sent to the server would fail the test.
        QCOMPARE(body, QJsonObject({{"description", "Aufnahmebogen"}}));
    }

    void aiErrorKeepsTheDialogOpen()
    {
        server.on("POST", "forms/ai/generate", Reply::error(500, "kaputt"));
        AIFormGenerateDialog d(nullptr);
        d.show();
        // With neither text nor template the dialog asks for input first; this box is also what
        // boxes.last() returns until the error below arrives.
        d.generate();
        QCOMPARE(boxes.last().text, QString("Bitte geben Sie eine Beschreibung ein oder lesen Sie eine Vorlage ein."));
        d.input()->setPlainText("Bogen");
        d.generate();
        // Repeats the comparison while processing events, because the error comes from a worker.
        // generate() returns before the answer is there.
        QTRY_COMPARE(boxes.last().title, QString("KI-Fehler"));
        // The server's detail "kaputt" is not shown; the user reads a general sentence.
        QCOMPARE(boxes.last().text, QString("Verbindungsfehler zum Server"));
        // The dialog stays usable after the error, with the text kept and the button enabled, so
        // the user can simply try again.
        QVERIFY(d.isVisible());
        QVERIFY(d.action_button()->isEnabled());
        QCOMPARE(d.input()->toPlainText(), QString("Bogen"));
    }

    void alertRulesTakeOver()
    {
        const QJsonArray rules{QJsonObject{{"id", "r1"}}, QJsonObject{{"id", "r2"}}};
        server.on("POST", "forms/ai/alert-rules", Reply::json(QJsonObject{{"rules", rules}}));
        FormEditorWindow w(nullptr, QJsonObject{{"title", "B"}, {"fields", QJsonArray{field("bp")}},
                                                {"alert_rules", QJsonArray{QJsonObject{{"id", "alt"}}}}},
                           {}, {}, false);
        // The first pass declines, so the one existing rule must remain untouched.
        answers << QMessageBox::No;
        answer_dialog("Warnung bei hohem Blutdruck");
        w.ai_generate_alerts();
        QCOMPARE(boxes.last().title, QString("Regeln hinzufügen?"));
        QCOMPARE(w.current_form().value("alert_rules").toArray().size(), 1);

        answers << QMessageBox::Yes;
        // Runs the script from answer_dialog() a second time. With Yes the two new rules join the
        // old one, 1 + 2 = 3.
        w.ai_generate_alerts();
        QCOMPARE(w.current_form().value("alert_rules").toArray().size(), 3);
        QCOMPARE(boxes.last().title, QString("Alert-Regeln generiert"));
        const QJsonObject body = server.requestsTo("POST", "/forms/ai/alert-rules").at(0).jsonObject();
        // The form's fields go along with the request, so the rules can refer to them.
        QCOMPARE(body.value("fields").toArray(), QJsonArray{field("bp")});

        FormEditorWindow empty(nullptr, QJsonObject{{"title", "B"}, {"fields", QJsonArray()}}, {}, {}, false);
        // Cleared so that the first box belongs to the call on the empty form.
        boxes.clear();
        empty.ai_generate_alerts();
        QCOMPARE(boxes.value(0).title, QString("Keine Felder"));
    }

    void prefillSetsDefaultsOfMatchingIds()
    {
        // "fremd" matches no field and "alter" gets no value, which leads to the "1 von 2" in the
        // message.
        server.on("POST", "forms/ai/prefill",
                  Reply::json(QJsonObject{{"values", QJsonObject{{"name", "Erika"}, {"fremd", "x"}}}}));
        FormEditorWindow w(nullptr, QJsonObject{{"title", "B"}, {"fields", QJsonArray{field("name"), field("alter")}}},
                           {}, {}, false);
        // 21 characters as typed but 19 once trimmed, so one short of the 20 required.
        answer_dialog(" Patientin Erika 40J ");
        w.ai_prefill_form();
        QCOMPARE(boxes.last().text, QString("Bitte geben Sie ausreichend Dokumenttext ein."));
        answer_dialog("  Patientin Erika 40 J  "); // 20 characters once trimmed
        w.ai_prefill_form();
        const QJsonArray f = w.current_form().value("fields").toArray();
        QCOMPARE(f.at(0).toObject().value("default").toString(), QString("Erika"));
        // A field without a value gets no "default" key at all, not an empty one.
        QVERIFY(!f.at(1).toObject().contains("default"));
        QCOMPARE(boxes.last().text, QString("Die KI hat 1 von 2 Feldern mit Werten aus dem Dokument befüllt.\nDie Werte "
                                            "sind als Standardwerte eingetragen."));
        // The first request recorded is the second attempt, so the short text was refused before
        // anything was sent. The text goes out trimmed.
        QCOMPARE(server.requestsTo("POST", "/forms/ai/prefill").at(0).jsonObject().value("document_text").toString(),
                 QString("Patientin Erika 40 J"));
    }

    void prefillLoadsATextFile_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        // The literals are split because "b" and "d" are hexadecimal digits and would otherwise be
        // read as part of the \x escapes.
        QTest::newRow("UTF-8") << QByteArray("Befund: \xc3\x9c" "belkeit, \xc3\x96" "dem") << QString::fromUtf8("Befund: Übelkeit, Ödem");
        // 0xff cannot occur in UTF-8. It becomes the replacement character and loading goes on.
        QTest::newRow("undecodable byte") << QByteArray("a\xff" "b") << (QString("a") + QChar(0xfffd) + "b");
        QTest::newRow("first 10,000 characters") << QByteArray(10005, 'x') << QString(10000, 'x');
        // The emoji takes four bytes in UTF-8 and two units in a QString. The limit counts it as
        // one character: 9999 + 1 = 10000, so the first is kept whole and the second dropped.
        QTest::newRow("no half character at the cut") << QByteArray(9999, 'x') + QByteArray("\xf0\x9f\x98\x80\xf0\x9f\x98\x80")
                                                      << QString(9999, 'x') + QString::fromUtf8("\xf0\x9f\x98\x80");
    }
    void prefillLoadsATextFile()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        QFile f(dir.filePath("befund.txt"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        // Closes the file so that its content is on disk before the dialog reads it.
        f.close();
        QList<dialogs::FileRequest> asked;
        // Replaces the file chooser. The lambda refers to local variables, so it is removed right
        // after the click, ahead of comparisons that could leave the test early.
        dialogs::set_file_hook([&](QWidget*, const dialogs::FileRequest& r) {
            asked << r;
            return QStringList{f.fileName()};
        });
        AIFormPrefillDialog d(nullptr, QJsonArray{field("name")});
        // Text that must be gone afterwards: loading replaces the input, it does not append.
        d.input()->setPlainText("vorher");
        QPushButton* load = nullptr;
        // Finds the button by its caption. If the caption changes, `load` stays null and the check
        // below fails before the click.
        for (QPushButton* b : d.findChildren<QPushButton*>())
            if (b->text() == "Textdatei laden...")
                load = b;
        QVERIFY(load);
        load->click();
        dialogs::set_file_hook(nullptr);
        QCOMPARE(d.input()->toPlainText(), text);
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked[0].title, QString("Textdatei laden"));
        QCOMPARE(asked[0].filter, QString("Textdateien (*.txt *.csv *.rtf);;Alle Dateien (*)"));
        QVERIFY(boxes.isEmpty());
    }

    void prefillTextFileFailures()
    {
        QStringList chosen;
        // `chosen` is captured by reference, so changing it later changes what the next
        // load_file() gets. While it is empty, the chooser counts as cancelled.
        dialogs::set_file_hook([&](QWidget*, const dialogs::FileRequest&) { return chosen; });
        AIFormPrefillDialog d(nullptr, QJsonArray{field("name")});
        d.input()->setPlainText("vorher");
        d.load_file(); // cancelled
        QCOMPARE(d.input()->toPlainText(), QString("vorher"));
        QVERIFY(boxes.isEmpty());
        chosen = {dir.filePath("gibt-es-nicht.txt")};
        d.load_file();
        dialogs::set_file_hook(nullptr);
        QCOMPARE(d.input()->toPlainText(), QString("vorher"));
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].title, QString("Fehler"));
        // The prefix is 35 characters long, so more than 36 means that a reason of at least two
        // characters follows it.
        QVERIFY2(boxes[0].text.startsWith("Datei konnte nicht geladen werden: ") && boxes[0].text.size() > 36,
                 qPrintable(boxes[0].text));
    }

    // The three dialogs follow the appearance they are opened in.
    void dialogColours_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<int>("dialog");
        QTest::addColumn<QString>("background");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("input");
        // Three dialogs in two appearances give six rows; `kind` selects the class in
        // dialogColours().
        for (int kind = 0; kind < 3; ++kind) {
            const QByteArray name = QByteArray::number(kind);
            QTest::newRow("light " + name) << false << kind << "#ffffff" << "#1e1e2e" << "#f5f5f5";
            QTest::newRow("dark " + name) << true << kind << "#1e1e2e" << "#cdd6f4" << "#313244";
        }
    }
    void dialogColours()
    {
        QFETCH(bool, dark);
        QFETCH(int, dialog);
        QFETCH(QString, background);
        QFETCH(QString, text);
        QFETCH(QString, input);
        appearance::set_override(dark ? appearance::Theme::Dark : appearance::Theme::Light);
        std::unique_ptr<AIDialogBase> d;
        if (dialog == 0)
            d = std::make_unique<AIFormGenerateDialog>(nullptr);
        else if (dialog == 1)
            d = std::make_unique<AIAlertRulesDialog>(nullptr, QJsonArray{field("bp")});
        else
            d = std::make_unique<AIFormPrefillDialog>(nullptr, QJsonArray{field("bp")});
        // Lifted as soon as the dialog exists, so its colours must already be settled by then. A
        // failing comparison further down cannot carry the override into the next row.
        appearance::set_override(std::nullopt);
        d->resize(600, 500);
        d->show();
        QVERIFY(QTest::qWaitForWindowExposed(d.get()));
        const QImage shot = d->grab().toImage();
        // A pixel near the corner, taken from the painted window, so it shows the background that
        // is really drawn and not only the palette.
        QCOMPARE(shot.pixelColor(2, 2).name(), background);
        QCOMPARE(d->input()->palette().color(QPalette::Text).name(), text);
        QCOMPARE(d->input()->palette().color(QPalette::Base).name(), input);
        const QList<QLabel*> labels = d->findChildren<QLabel*>();
        QVERIFY(!labels.isEmpty());
        // The status label is left out because its colour may differ from that of normal text.
        for (QLabel* l : labels)
            if (l->objectName() != "ai_status")
                QCOMPARE(l->palette().color(QPalette::WindowText).name(), text);
    }
};

// Supplies main() with a QApplication, which widgets need. The .moc file is included after the
// class because a Q_OBJECT class defined in a .cpp file needs its generated code in the same unit.
QTEST_MAIN(TestFormAi)
#include "test_form_ai.moc"
