// The first-run wizard: the order of the checks, the registration without
// token, the import through a scripted worker and the restore upload.
#include "administration/setup_wizard/setup_wizard.h"
#include "core/messages.h"
#include "core/process/logging.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/ui/dialogs.h"
#include "core/worker_keeper.h"
#include "tests/support/fakeserver.h"

#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QSignalSpy>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::Reply;

// Lets Reply serve as a test data column, as adminRefused_data() and restoreRoad_data() use it.
// The macro must stand at global scope and name the type in full, so it cannot move into the
// namespace below.
Q_DECLARE_METATYPE(quendal::test::Reply)

namespace {

// Stands in for the import worker: the test sends its signals.
class ScriptedImport : public SetupImportWorker {
public:
    using SetupImportWorker::SetupImportWorker;
    // Does no work, so the wizard stays in its running state until the test emits progress,
    // finished or error. The flag shows that the wizard really called start() and did not just
    // create the worker.
    void start() override { started = true; }
    bool started = false;
};

} // namespace

// The hooks installed in initTestCase() capture this object and write into its members: message
// boxes go to boxes, import parameters to made, and file dialogs are answered from chosen. A test
// sets chosen, clicks through a wizard of its own and then reads what the hooks collected.
class TestSetupWizard : public QObject {
    Q_OBJECT

    QTemporaryDir home;
    // Shared by the whole run through the configured base_url. A test that points base_url
    // elsewhere has to put this address back.
    FakeServer server;
    // The message boxes in the order in which the wizard asked for them; the tests read the last
    // one.
    QList<msg::Request> boxes;
    // The path that the next file or folder dialog returns. Empty means that the dialog was
    // cancelled.
    QString chosen;
    // One entry for each worker created, so an empty list proves that no import was begun.
    QList<SetupImportParams> made;
    // The worker gets its parent from the wizard and can be destroyed along with it. The QPointer
    // then turns null instead of dangling.
    QPointer<ScriptedImport> worker;

    // Values are matched to the fields by position. value(i) yields an empty string past the end
    // of the list, so a shorter list clears the remaining fields.
    void fill_admin(SetupWizard& w, const QStringList& values)
    {
        // This order is the layout of every value list in the administrator tests: a row ending in
        // "", "N", "V" has no title, the last name N and the first name V.
        const QStringList names{"username", "email", "password", "confirm", "title", "name", "prename"};
        for (int i = 0; i < names.size(); ++i)
            w.field(names[i])->setText(values.value(i));
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Set before the other steps, so that whatever looks up the home directory later finds the
        // temporary one.
        qputenv("HOME", home.path().toUtf8());
        logging::set_stderr_enabled(false);
        set_secret_store(std::make_shared<MemorySecretStore>());
        QVERIFY(server.start());
        // The address is read only after start(), once the server is running.
        config::update_config({{"base_url", server.baseUrl()}});
        // Answers at once with Ok. A real modal box would wait for a click that no one makes in
        // the test.
        msg::set_hook([this](const msg::Request& r) {
            boxes << r;
            return QMessageBox::Ok;
        });
        dialogs::set_file_hook([this](QWidget*, const dialogs::FileRequest&) {
            return chosen.isEmpty() ? QStringList() : QStringList{chosen};
        });
        // Records the parameters before the worker exists and passes the wizard's parent on to it,
        // so the worker's lifetime follows the Qt object tree.
        set_setup_import_factory([this](const SetupImportParams& p, QObject* parent) -> SetupImportWorker* {
            made << p;
            worker = new ScriptedImport(parent);
            return worker;
        });
    }

    // Qt Test runs this before every test function and again before each data row, so request
    // counts and the collected lists start from zero in each row.
    void init()
    {
        server.resetRoutes();
        server.clearLog();
        boxes.clear();
        chosen.clear();
        made.clear();
        // With an empty token stored, the registration and the restore run as they would on a
        // machine where nobody has signed in.
        config::set_access_token(QString());
    }

    // Waits up to ten seconds for the background work to end. Otherwise a late request of one row
    // could turn up in the server log of the next.
    void cleanup() { QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10))); }

    void choicePageHidesTheActions()
    {
        // isVisible() is true only for children of a shown window, hence the show() here; tests
        // that compare only texts do without it.
        SetupWizard w;
        w.show();
        QCOMPARE(w.windowTitle(), QString("Kalvoria Ersteinrichtung"));
        QVERIFY(!w.action_button()->isVisible() && !w.back_button()->isVisible());
        // The choice buttons count from 0 and the pages from 1 behind the choice page: button 0
        // opens page 1, button 2 opens page 3.
        w.choice_button(0)->click();
        QCOMPARE(w.pages()->currentIndex(), 1);
        QCOMPARE(w.action_button()->text(), QString("Administrator-Account erstellen"));
        // All fields are still empty, so the first check, the one for the user name, fails and
        // fills the error line.
        w.action_button()->click();
        QVERIFY(w.error_label()->isVisible());
        // The error line stays with the roads, not with the choice.
        w.back_button()->click();
        QVERIFY(!w.error_label()->isVisible());
        w.choice_button(2)->click();
        QCOMPARE(w.action_button()->text(), QString("Backup wiederherstellen"));
        // Going back only hid the label and kept its text. The message of the failed administrator
        // page therefore shows again on the restore page.
        QVERIFY(w.error_label()->isVisible());
        QCOMPARE(w.error_label()->text(), QString("Bitte geben Sie einen Benutzernamen ein."));
    }

    // ------------------------------------------------------------ the first administrator

    void adminChecksInOrder_data()
    {
        // A row may break several rules at once. The expected message is that of the earliest
        // check, and this pins the order down.
        QTest::addColumn<QStringList>("values");
        QTest::addColumn<QString>("error");
        // Two blanks count as empty, so the value is trimmed before the check.
        QTest::newRow("user name blank") << QStringList{"  ", "a@b.de", "12345678", "12345678", "", "N", "V"}
                                         << "Bitte geben Sie einen Benutzernamen ein.";
        QTest::newRow("e-mail blank") << QStringList{"admin", " ", "12345678", "12345678", "", "N", "V"}
                                      << "Bitte geben Sie eine E-Mail-Adresse ein.";
        // Breaks the address, the password length, the confirmation and both names together; only
        // the address may be reported.
        QTest::newRow("no @ before the password") << QStringList{"admin", "praxis.de", "kurz", "anders", "", "", ""}
                                                  << "Bitte geben Sie eine gültige E-Mail-Adresse ein.";
        // One below the limit of 8, with a matching confirmation, so nothing but the length can
        // fail.
        QTest::newRow("password of 7") << QStringList{"admin", "a@b.de", "1234567", "1234567", "", "N", "V"}
                                       << "Das Passwort muss mindestens 8 Zeichen lang sein.";
        // Each emoji takes two UTF-16 units, so QString::size() gives 8 for these four. The row
        // still expects "too short": the length counts characters, not units.
        QTest::newRow("four emoji") << QStringList{"admin", "a@b.de", "😀😀😀😀", "😀😀😀😀", "", "N", "V"}
                                    << "Das Passwort muss mindestens 8 Zeichen lang sein.";
        // The confirmation is one emoji short. Getting the mismatch message shows that eight
        // characters passed the length check before it.
        QTest::newRow("eight emoji pass the length")
            << QStringList{"admin", "a@b.de", "😀😀😀😀😀😀😀😀", "😀😀😀😀😀😀😀", "", "N", "V"}
            << "Die Passwörter stimmen nicht überein.";
        QTest::newRow("mismatch") << QStringList{"admin", "a@b.de", "12345678", "12345679", "", "N", "V"}
                                  << "Die Passwörter stimmen nicht überein.";
        // The title is empty in this row and no message mentions it: the field is optional. The
        // blank last name is what gets reported.
        QTest::newRow("last name") << QStringList{"admin", "a@b.de", "12345678", "12345678", "", " ", "V"}
                                   << "Bitte geben Sie einen Nachnamen ein.";
        QTest::newRow("first name") << QStringList{"admin", "a@b.de", "12345678", "12345678", "", "N", ""}
                                    << "Bitte geben Sie einen Vornamen ein.";
    }

    void adminChecksInOrder()
    {
        QFETCH(QStringList, values);
        QFETCH(QString, error);
        SetupWizard w;
        w.show_page(1);
        fill_admin(w, values);
        w.action_button()->click();
        QCOMPARE(w.error_label()->text(), error);
        // A failed check must leave the button usable, so that the user can correct the field and
        // try again.
        QVERIFY(w.action_button()->isEnabled());
        // Runs the event loop for a moment, so that a request started by the click could still
        // arrive before the count is read.
        QTest::qWait(20);
        QCOMPARE(server.requestCount(), 0);
    }

    void adminRecordSentWithoutToken()
    {
        server.on("POST", "register/", Reply::json(QJsonObject{{"id", 1}}, 201));
        SetupWizard w;
        w.show();
        w.show_page(1);
        // Blanks surround the values on purpose. The names and the address must arrive trimmed,
        // the password unchanged. " pw 1234 " has 9 characters, but trimmed it would have 7 and
        // fail the minimum of 8, so the length check must also see the untrimmed text.
        fill_admin(w, {" praxisadmin ", " chef@praxis.de ", " pw 1234 ", " pw 1234 ", "  ", " Muster ", " Maria "});
        // The spy has to exist before the click, or an early end of the road would go unnoticed.
        QSignalSpy ended(&w, &SetupWizard::road_ended);
        w.action_button()->click();
        // Read straight after the click, before the event loop has run again: the request is still
        // open and the button shows the running state.
        QCOMPARE(w.action_button()->text(), QString("Erstelle Account..."));
        QVERIFY(!w.action_button()->isEnabled());
        QVERIFY(ended.wait(5000));
        QCOMPARE(ended.first().value(0).toBool(), true);
        QCOMPARE(w.result(), int(QDialog::Accepted));
        const test::RecordedRequest r = server.lastRequest();
        // Compares the whole object, so a missing or an additional key fails too. A title of
        // blanks is sent as JSON null, not as an empty string. The test fills no field for role
        // and is_active; the wizard adds both.
        QCOMPARE(r.jsonObject(), (QJsonObject{{"username", "praxisadmin"},
                                              {"email", "chef@praxis.de"},
                                              {"password", " pw 1234 "},
                                              {"name", "Muster"},
                                              {"prename", "Maria"},
                                              {"title", QJsonValue(QJsonValue::Null)},
                                              {"role", "admin"},
                                              {"is_active", true}}));
        QVERIFY(!r.hasHeader("Authorization"));
        QCOMPARE(boxes.last().title, QString("Erfolg"));
        QCOMPARE(boxes.last().text,
                 QString("Administrator-Account 'praxisadmin' wurde erfolgreich erstellt!\n\nSie können sich jetzt anmelden."));
    }

    void adminRefused_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<QString>("detail");
        QTest::newRow("400 detail") << Reply::error(400, "Benutzer existiert bereits") << "Benutzer existiert bereits";
        // Without a "detail" key the whole JSON body, in compact form, becomes the message.
        QTest::newRow("400 without detail") << Reply::json(QJsonObject{{"x", 1}}, 400) << "{\"x\":1}";
        // A body that is not JSON is not shown to the user; the status takes its place.
        QTest::newRow("502 HTML") << Reply::raw("<html><b>Bad Gateway</b></html>", "text/html", 502) << "HTTP 502";
    }

    void adminRefused()
    {
        QFETCH(Reply, reply);
        QFETCH(QString, detail);
        server.on("POST", "register/", reply);
        SetupWizard w;
        w.show_page(1);
        fill_admin(w, {"admin", "a@b.de", "12345678", "12345678", "Dr.", "N", "V"});
        QSignalSpy ended(&w, &SetupWizard::road_ended);
        w.action_button()->click();
        QVERIFY(ended.wait(5000));
        QCOMPARE(w.error_label()->text(), "Fehler beim Erstellen des Accounts:\n" + detail);
        // The label repeats text that came from the server. As plain text, tags in it stay visible
        // characters and are not rendered.
        QCOMPARE(w.error_label()->textFormat(), Qt::PlainText);
        QCOMPARE(w.action_button()->text(), QString("Administrator-Account erstellen"));
        QVERIFY(w.action_button()->isEnabled());
        // 0 is QDialog::Rejected and also the initial value: the failure did not accept the
        // dialog.
        QCOMPARE(w.result(), 0);
        // The counterpart to the null title above: a title with content goes out as a string.
        QCOMPARE(server.lastRequest().jsonObject().value("title").toString(), QString("Dr."));
    }

    void adminWithoutServer()
    {
        FakeServer gone;
        // Started only to obtain an address. Once it is stopped nobody listens there, so the
        // connection fails, in contrast to an HTTP error reply.
        QVERIFY(gone.start());
        config::update_config({{"base_url", gone.baseUrl()}});
        gone.stop();
        SetupWizard w;
        w.show_page(1);
        fill_admin(w, {"admin", "a@b.de", "12345678", "12345678", "", "N", "V"});
        QSignalSpy ended(&w, &SetupWizard::road_ended);
        w.action_button()->click();
        QVERIFY(ended.wait(10000));
        // Put back before the comparison, because a failing QCOMPARE leaves the function at once
        // and later tests would then talk to the stopped server.
        config::update_config({{"base_url", server.baseUrl()}});
        QCOMPARE(w.error_label()->text(),
                 QString("Keine Verbindung zum Server.\nBitte prüfen Sie, ob der Kalvoria Server läuft."));
    }

    // ------------------------------------------------------------ the import of an older installation

    void importChecks_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("pdf");
        QTest::addColumn<QString>("error");
        QTest::newRow("no SQL") << "" << "" << "Bitte wählen Sie eine SQL-Backup Datei aus.";
        QTest::newRow("SQL missing") << "weg.sql" << "" << "Die ausgewählte SQL-Datei existiert nicht.";
        // The folder exists when it is chosen and is gone at the click, so the wizard has to look
        // again when the action starts.
        QTest::newRow("PDF folder deleted") << "dump.sql" << "geloescht" << "Der ausgewählte PDF-Ordner existiert nicht.";
    }

    void importChecks()
    {
        QFETCH(QString, sql);
        QFETCH(QString, pdf);
        QFETCH(QString, error);
        QTemporaryDir dir;
        QFile dump(dir.filePath("dump.sql"));
        QVERIFY(dump.open(QIODevice::WriteOnly));
        dump.close();
        QVERIFY(QDir(dir.path()).mkdir("geloescht"));
        SetupWizard w;
        w.show_page(2);
        // An empty name means that the user never opened the dialog, so the field stays as the
        // wizard created it.
        if (!sql.isEmpty()) {
            chosen = dir.filePath(sql);
            w.browse_sql();
        }
        if (!pdf.isEmpty()) {
            chosen = dir.filePath(pdf);
            w.browse_pdf_folder();
            // Removed only after browsing, which gives the row its stale path.
            QVERIFY(QDir(dir.filePath(pdf)).removeRecursively());
        }
        w.action_button()->click();
        QCOMPARE(w.error_label()->text(), error);
        // The factory was not called: the checks stop the import before any worker is made.
        QVERIFY(made.isEmpty());
    }

    void importRoad_data()
    {
        QTest::addColumn<bool>("with_pdfs");
        QTest::addColumn<QString>("outcome");
        // Two rows are enough to see each of the two folder cases and each of the two outcomes
        // once.
        QTest::newRow("without PDFs, finished") << false << "finished";
        QTest::newRow("with PDFs, error") << true << "error";
    }

    void importRoad()
    {
        QFETCH(bool, with_pdfs);
        QFETCH(QString, outcome);
        QTemporaryDir dir;
        QFile dump(dir.filePath("dump.sql"));
        QVERIFY(dump.open(QIODevice::WriteOnly));
        dump.close();
        SetupWizard w;
        w.show();
        w.choice_button(1)->click();
        // The file hook answers both dialogs from the same member, so it is set anew before each
        // browse call.
        chosen = dump.fileName();
        w.browse_sql();
        if (with_pdfs) {
            chosen = dir.path();
            w.browse_pdf_folder();
        }
        w.old_version_box()->setChecked(false);
        w.action_button()->click();
        QCOMPARE(made.size(), 1);
        // The PDF folder is optional; without one the worker gets an empty path.
        QCOMPARE(made[0].pdf_folder, with_pdfs ? dir.path() : QString());
        QCOMPARE(made[0].sql_path, dump.fileName());
        // The test touches no control for the mode or for overwriting, so both values are the
        // wizard's own. Only old_version follows the box cleared above.
        QCOMPARE(made[0].import_mode, QString("patfiles"));
        QVERIFY(made[0].overwrite_existing);
        QVERIFY(!made[0].old_version);
        QVERIFY(worker && worker->started);
        QCOMPARE(w.action_button()->text(), QString("Importiere Backup..."));

        // While the import runs no other road can start and the wizard stays.
        Q_EMIT worker->progress(40, 100, "Importiere PDFs");
        // The button carries the worker's text followed by the done and total counts.
        QCOMPARE(w.action_button()->text(), QString("Importiere PDFs (40/100)"));
        QVERIFY(!w.back_button()->isEnabled() && !w.action_button()->isEnabled());
        w.show_page(3);
        QCOMPARE(w.pages()->currentIndex(), 2);
        // Called directly, past the disabled button: run_action() itself has to refuse a second
        // start, seen in made still holding one entry.
        w.run_action();
        QCOMPARE(made.size(), 1);
        // Both ways out of a dialog are tried, reject() as for the Escape key and close() as for
        // the window's button.
        w.reject();
        w.close();
        QVERIFY(w.isVisible());
        QCOMPARE(w.result(), 0);

        if (outcome == "finished") {
            // The signal arrives synchronously, so the result can be read on the next line. With
            // db_restored false the summary drops the database line, while zero copied PDFs are
            // still reported.
            Q_EMIT worker->finished(QJsonObject{{"db_restored", false}, {"files_copied", 0}, {"imported", 17}});
            QCOMPARE(w.result(), int(QDialog::Accepted));
            QCOMPARE(boxes.last().title, QString("Import erfolgreich"));
            QCOMPARE(boxes.last().text, QString("Import abgeschlossen!\n\n✓ 0 PDFs kopiert\n✓ 17 Einträge importiert\n\n"
                                                "Sie können sich jetzt anmelden."));
        } else {
            Q_EMIT worker->error("Kritischer Fehler: Datenbank nicht erreichbar");
            QCOMPARE(w.error_label()->text(), QString("Fehler beim Import:\nKritischer Fehler: Datenbank nicht erreichbar"));
            QVERIFY(w.error_label()->isVisible());
            QCOMPARE(w.action_button()->text(), QString("Altes Backup importieren"));
            QVERIFY(w.action_button()->isEnabled() && w.back_button()->isEnabled());
            // The same call that was ignored during the import now closes the window: the lock
            // ends with the error.
            w.reject();
            QVERIFY(!w.isVisible());
        }
    }

    void importReportsTheRestoredDatabase()
    {
        QTemporaryDir dir;
        QFile dump(dir.filePath("dump.sql"));
        QVERIFY(dump.open(QIODevice::WriteOnly));
        dump.close();
        SetupWizard w;
        w.show_page(2);
        // Fills the field directly instead of browsing; the road reads the path from the field.
        w.field("sql")->setText(dump.fileName());
        w.action_button()->click();
        QVERIFY(worker);
        Q_EMIT worker->finished(QJsonObject{{"db_restored", true}, {"files_copied", 3}, {"imported", 3}});
        // Only the beginning is compared: the database line must come first, before the PDF count.
        QVERIFY(boxes.last().text.startsWith("Import abgeschlossen!\n\n✓ Datenbank wiederhergestellt\n✓ 3 PDFs kopiert"));
    }

    // ------------------------------------------------------------ the restore of a backup

    void restoreChecks_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("error");
        QTest::newRow("no file") << "" << "pw" << "Bitte wählen Sie eine Backup-Datei aus.";
        QTest::newRow("missing file") << "weg.quendal" << "pw" << "Die ausgewählte Backup-Datei existiert nicht.";
        // Blanks alone count as no password, although restoreRoad() shows that blanks around a
        // real password are sent.
        QTest::newRow("blanks only") << "da.quendal" << "   " << "Bitte geben Sie das Backup-Passwort ein.";
    }

    void restoreChecks()
    {
        QFETCH(QString, file);
        QFETCH(QString, password);
        QFETCH(QString, error);
        // Created for every row, so that the password row gets past both file checks.
        QFile da(home.filePath("da.quendal"));
        QVERIFY(da.open(QIODevice::WriteOnly));
        da.close();
        SetupWizard w;
        w.show_page(3);
        // filePath("") would give the directory itself, which exists, so the empty case needs its
        // own branch.
        w.field("backup")->setText(file.isEmpty() ? QString() : home.filePath(file));
        w.field("backup_password")->setText(password);
        w.action_button()->click();
        QCOMPARE(w.error_label()->text(), error);
        QTest::qWait(20);
        QCOMPARE(server.requestCount(), 0);
    }

    void restoreRoad_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<QString>("error"); // empty: accepted
        QTest::newRow("success") << Reply::json(QJsonObject{{"success", true}, {"message", "ok"}}) << "";
        // Status 200 does not suffice; "success" has to be true. With no message in the reply a
        // fixed text is shown.
        QTest::newRow("200 without success") << Reply::json(QJsonObject{{"success", false}})
                                             << "Wiederherstellung fehlgeschlagen";
        // A missing "success" counts as failure, and the server's message is shown alone, without
        // a prefix.
        QTest::newRow("200 with message") << Reply::json(QJsonObject{{"message", "Passwort falsch"}})
                                          << "Passwort falsch";
        QTest::newRow("500 detail") << Reply::error(500, "Entschlüsselung fehlgeschlagen")
                                    << "Wiederherstellung fehlgeschlagen. HTTP 500: Entschlüsselung fehlgeschlagen";
        // A plain text body is left out of the message; compare the row above, where the JSON
        // detail follows the status.
        QTest::newRow("503 plain") << Reply::text("weg", 503) << "Wiederherstellung fehlgeschlagen. HTTP 503";
    }

    void restoreRoad()
    {
        QFETCH(Reply, reply);
        QFETCH(QString, error);
        server.on("POST", "admin/backup/restore", reply);
        const QString file = home.filePath("praxis.quendal");
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The umlaut takes two bytes in UTF-8, so a conversion of the content on its way would
        // show in the comparison below.
        f.write("verschlüsselte Daten");
        f.close();
        SetupWizard w;
        w.show();
        w.choice_button(2)->click();
        chosen = file;
        w.browse_backup();
        w.field("backup_password")->setText(" pw ");
        QSignalSpy ended(&w, &SetupWizard::road_ended);
        w.action_button()->click();
        QCOMPARE(w.action_button()->text(), QString("Stelle Backup wieder her..."));
        QVERIFY(!w.back_button()->isEnabled());
        QVERIFY(ended.wait(5000));
        const test::RecordedRequest r = server.lastRequest();
        QCOMPARE(r.part("password")->data, QByteArray(" pw "));
        // Only the file name is sent, not the local path.
        QCOMPARE(r.part("file")->filename, QString("praxis.quendal"));
        QCOMPARE(r.part("file")->contentType, QByteArray("application/octet-stream"));
        QCOMPARE(r.part("file")->data, QByteArray("verschlüsselte Daten"));
        if (error.isEmpty()) {
            QCOMPARE(w.result(), int(QDialog::Accepted));
            QCOMPARE(boxes.last().text,
                     QString("Das Backup wurde erfolgreich wiederhergestellt.\n\nSie können sich jetzt anmelden."));
        } else {
            QCOMPARE(w.error_label()->text(), error);
            QCOMPARE(w.action_button()->text(), QString("Backup wiederherstellen"));
            QVERIFY(w.action_button()->isEnabled() && w.back_button()->isEnabled());
            // The password stays in its field after a failure, so the user can try again without
            // typing it anew.
            QCOMPARE(w.field("backup_password")->text(), QString(" pw "));
        }
    }
};

// Creates a full QApplication, which the wizard's widgets need.
QTEST_MAIN(TestSetupWizard)
#include "test_setup_wizard.moc"
