// The page "KBV-Austausch": its export and import tabs against the fake
// server.
#include "archive/exchange/aw_schnittstelle_ui.h"
#include "core/messages.h"
#include "core/session/config.h"
#include "core/ui/dialogs.h"
#include "core/worker_keeper.h"
#include "core/edit/record_edit.h"
#include "tests/support/fakeserver.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <memory>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::Reply;

// Needed for the Reply columns of report_failures_data(), which are stored as QVariant; the macro
// has to stand at global scope.
Q_DECLARE_METATYPE(quendal::test::Reply)

namespace {

// The info reply of an idle server. The first entry of "versions" is the one the page sends when
// the user picks none, and the "job" part decides whether the page finds an export running. Free
// space of 0 against 524288 needed bytes does not keep the start button disabled in these tests.
QJsonObject info()
{
    return QJsonObject{{"versions", QJsonArray{"1.1.0", "1.0.0"}},
                       {"estimate", QJsonObject{{"patients", 3}, {"documents", 12}, {"bytes", 1610612736.0},
                                                {"needed_bytes", 524288}, {"free_bytes", 0}}},
                       {"zip_password", true},
                       {"job", QJsonObject{{"state", "idle"}}},
                       {"privacy_note", "Bitte sicher verwahren."}};
}

// Finds a widget by what the user reads on it, with an exact match. Line edits are found by their
// placeholder, since their text() is what was typed. The first match wins and no match gives
// nullptr. Many callers use the result without a check, so a changed label in the page ends the
// test run there.
template <class W>
W* find(QWidget* root, const QString& text)
{
    for (W* w : root->findChildren<W*>()) {
        if constexpr (std::is_same_v<W, QLineEdit>) {
            if (w->placeholderText() == text)
                return w;
        } else if (w->text() == text) {
            return w;
        }
    }
    return nullptr;
}

} // namespace

// Drives the real page by clicks and inputs and judges it from two sides: the requests the fake
// server recorded and the messages caught in "shown". Message boxes and file dialogs are answered
// by hooks, so no modal window waits for a user.
class TestAwPage : public QObject {
    Q_OBJECT
    FakeServer server;
    // The messages of the running test in the order they came. Several tests index into it, so one
    // additional message shifts the later checks.
    QList<msg::Request> shown;
    // What the message hook returns as the button pressed. It is read at the time of the message,
    // so a test sets it before the click that asks.
    QMessageBox::StandardButton answer = QMessageBox::Yes;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(server.start());
        server.addUser("admin", "pw");
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token(server.issueToken("admin"));
        // Set once for the whole class. Questions and plain messages both pass through here, and a
        // question therefore appears in "shown" even when it is declined.
        msg::set_hook([this](const msg::Request& r) {
            shown << r;
            return answer;
        });
    }

    void init()
    {
        server.resetRoutes();
        server.clearLog();
        shown.clear();
        // Some tests switch to No or Cancel and may stop early at a failed check; the next test
        // starts with Yes again.
        answer = QMessageBox::Yes;
    }

    void patnums_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<qint64>>("numbers"); // empty: refused
        // Commas, semicolons and spaces all separate, and the empty part between two commas is
        // skipped: "12; 15,,20" gives 12, 15 and 20.
        QTest::newRow("mixed") << "12; 15,,20" << QList<qint64>{12, 15, 20};
        QTest::newRow("one") << " 7 " << QList<qint64>{7};
        // One bad part refuses the whole input. Reading it as 12 would export a patient nobody
        // asked for.
        QTest::newRow("letters") << "12a" << QList<qint64>{};
        // Separators alone hold no number and are refused, so they cannot pass for a selection.
        QTest::newRow("nothing") << " ,; " << QList<qint64>{};
        QTest::newRow("sign") << "-3" << QList<qint64>{};
    }

    void patnums()
    {
        QFETCH(QString, text);
        QFETCH(QList<qint64>, numbers);
        const auto got = aw::parse_patnums(text);
        // A refusal and an empty list look the same after value_or(), which is enough here, since
        // the accepted rows expect at least one number.
        QCOMPARE(got.value_or(QList<qint64>{}), numbers);
    }

    // A row with "patnums" tests the patient selection, a row without it the password. The texts
    // are those the user sees in the warning.
    void export_checks_before_sending_data()
    {
        QTest::addColumn<QString>("patnums");
        QTest::addColumn<QString>("pw1");
        QTest::addColumn<QString>("pw2");
        QTest::addColumn<QString>("warning");
        const QString pw = "Das Passwort muss mindestens 8 Zeichen haben und zweimal gleich eingegeben werden.";
        QTest::newRow("letters") << "12a" << "" << "" << "Bitte Patientennummern (nur Ziffern) angeben.";
        // Both entries are equal, so the length of seven is the one reason for the refusal.
        QTest::newRow("short") << "" << "1234567" << "1234567" << pw;
        // Eight characters each, so the length is fine and the differing last digit has to be
        // noticed.
        QTest::newRow("differ") << "" << "12345678" << "12345679" << pw;
        // Four emoji are eight UTF-16 units but four characters.
        QTest::newRow("emoji") << "" << "🔒🔑🗝🛡" << "🔒🔑🗝🛡" << pw;
    }

    void export_checks_before_sending()
    {
        QFETCH(QString, patnums);
        QFETCH(QString, pw1);
        QFETCH(QString, pw2);
        server.on("GET", "/admin/aw/info", Reply::json(info()));
        server.on("GET", "/admin/aw/exports", Reply::json(QJsonObject{{"exports", QJsonArray{}}}));
        aw::AwSchnittstelleUI page;
        page.show();
        auto* start = find<QPushButton>(&page, "Export starten");
        // The page reads the info first. A click on a button that is still disabled does nothing,
        // and the test would then miss its warning.
        QTRY_VERIFY(start->isEnabled());
        if (!patnums.isEmpty()) {
            find<QRadioButton>(&page, "Bestimmte Patienten:")->setChecked(true);
            // The field is found by its placeholder, see find().
            find<QLineEdit>(&page, "Patientennummern, durch Komma getrennt")->setText(patnums);
        } else {
            find<QCheckBox>(&page, "ZIP-Datei mit Passwort schützen (AES-256)")->setChecked(true);
            find<QLineEdit>(&page, "Passwort (mind. 8 Zeichen)")->setText(pw1);
            find<QLineEdit>(&page, "wiederholen")->setText(pw2);
        }
        start->click();
        // Checked without running the event loop in between, so the warning has to come from
        // within the click, before a request could be answered.
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].title, QString("Export"));
        QTEST(shown[0].text, "warning");
        // Gives a request sent by mistake the time to arrive; without the pause the check for no
        // request could pass too early.
        QTest::qWait(50);
        QVERIFY(server.requestsTo("POST", "/admin/aw/export").isEmpty());
        // Lets the page's background requests end before the page is destroyed at the end of the
        // function.
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
    }

    void info_404_disables_export()
    {
        server.on("GET", "/admin/aw/info", Reply::empty(404));
        aw::AwSchnittstelleUI page;
        page.show();
        // The label appears when the reply has been handled. Waiting for it comes first, because
        // the button check below would otherwise say nothing about the 404.
        QTRY_VERIFY(find<QLabel>(&page, "Der Server kennt die Archiv- und Wechselschnittstelle noch nicht. Bitte den Server aktualisieren."));
        QVERIFY(!find<QPushButton>(&page, "Export starten")->isEnabled());
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
    }

    // Takes one export the whole way: start, job status, warnings, privacy note, choice of the
    // file, download. The name "AW 1.zip" links the steps: the job's result gives it, the file
    // dialog proposes it and the download route is built from it.
    void export_runs_to_download()
    {
        QTemporaryDir dir;
        // A little over 1 MiB, so the last part of the file is not a full block of that size.
        const qint64 size = 1024 * 1024 + 77;
        server.on("GET", "/admin/aw/info", Reply::json(info()));
        server.on("GET", "/admin/aw/exports",
                  Reply::json(QJsonObject{{"exports", QJsonArray{QJsonObject{{"name", "AW 1.zip"}, {"by", "admin"}, {"scope", "T"},
                                                                             {"counts", QJsonObject{{"Patienten", 1}}},
                                                                             {"size", size}, {"password", false}}}}}));
        server.on("POST", "/admin/aw/export", Reply::json(QJsonObject{{"ok", true}}));
        // The job is done at the first poll, which spares the test the waiting. The single entry
        // in "warnings" is what makes the first message appear.
        server.on("GET", "/admin/aw/status",
                  Reply::json(QJsonObject{{"kind", "export"}, {"kind_label", "Export"}, {"phase", "fertig"}, {"state", "done"},
                                          {"total", 1}, {"done", 1}, {"warnings", QJsonArray{"W1"}},
                                          {"result", QJsonObject{{"name", "AW 1.zip"}, {"size", size}}}}));
        // The blank in the name has to survive the way through the URL for this route to match.
        server.on("GET", "/admin/aw/exports/AW 1.zip", Reply::generated(size, "application/zip"));
        const QString target = dir.filePath("kopie.zip");
        // Gives a path only if the page proposes the name from the job's result. With another name
        // the empty list acts like a cancelled dialog, and the wait for the "Gespeichert" label
        // fails.
        dialogs::set_file_hook([&](QWidget*, const dialogs::FileRequest& r) {
            return r.proposed == "AW 1.zip" ? QStringList{target} : QStringList{};
        });
        aw::AwSchnittstelleUI page;
        page.show();
        auto* start = find<QPushButton>(&page, "Export starten");
        QTRY_VERIFY(start->isEnabled());
        // The row is the earlier export from the list, not the one started below.
        QTRY_COMPARE(page.export_tab()->findChild<QTableWidget*>()->rowCount(), 1);
        // The column is put together from "scope" and the patient count: "T" and 1 give
        // "Eingeschränkt, 1 Patienten".
        QCOMPARE(page.export_tab()->findChild<QTableWidget*>()->item(0, 2)->text(), QString("Eingeschränkt, 1 Patienten"));
        find<QRadioButton>(&page, "Bestimmte Patienten:")->setChecked(true);
        find<QLineEdit>(&page, "Patientennummern, durch Komma getrennt")->setText("1001");
        start->click();
        // This label comes at the end of the chain, so what is checked below has already happened.
        // The longer limit covers the polling and the download.
        QTRY_VERIFY_WITH_TIMEOUT(find<QLabel>(&page, "Gespeichert: " + target), 10000);
        const auto post = server.requestsTo("POST", "/admin/aw/export");
        QCOMPARE(post.size(), 1);
        // The typed text goes out as an array of numbers, not as a string.
        QCOMPARE(post[0].jsonObject().value("patnums").toArray(), QJsonArray{1001});
        // Nothing was picked in the page, so the first version of the info reply is sent.
        QCOMPARE(post[0].jsonObject().value("version").toString(), QString("1.1.0"));
        // First the warnings of the job, then the privacy note; the file hook does not add to this
        // list.
        QCOMPARE(shown.size(), 2);
        QVERIFY(shown[0].text.contains("1 Hinweise (stehen auch im Report):\nW1"));
        QCOMPARE(shown[1].title, QString("Datenschutz"));
        QFile f(target);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex(), test::generatedSha256(size));
        // The hook holds references to locals of this test and must not outlive them.
        dialogs::set_file_hook({});
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
    }

    // A start whose answer was lost is settled by reading the server's job
    // and exports: a job running is this start (the page follows it); none,
    // it did not start; unreadable, unclear. Never a second start.
    void export_start_without_answer_data()
    {
        // "stored" says whether the server took the job before the connection broke, "readable"
        // whether its info can still be read afterwards. "said" is the message expected; empty
        // means the page follows the job and reports no failed start.
        QTest::addColumn<bool>("stored");
        QTest::addColumn<bool>("readable");
        QTest::addColumn<QString>("said");
        QTest::newRow("started, dropped") << true << true << QString();
        // The info is readable and shows no job, so the page can say for certain that nothing was
        // created.
        QTest::newRow("reset before the server") << false << true << edit::not_created_text();
        // The job does exist here, but the page cannot see it. It may claim neither that the
        // export runs nor that it does not.
        QTest::newRow("job unreadable") << true << false << edit::unknown_create_text();
    }
    void export_start_without_answer()
    {
        QFETCH(bool, stored);
        QFETCH(bool, readable);
        QFETCH(QString, said);
        // The routes stay registered after this function returns, until the next init() clears
        // them, so the handlers share ownership of the flags. As atomics these can be read and set
        // from whatever thread the server calls the handlers on.
        auto running = std::make_shared<std::atomic<bool>>(false);
        auto posted = std::make_shared<std::atomic<bool>>(false);
        // Before the POST the info is readable in every row, or the start button would not become
        // enabled. The failure sets in only once the start has been posted.
        server.on("GET", "/admin/aw/info", [running, posted, readable](const test::RecordedRequest&) {
            if (*posted && !readable)
                return Reply::error(500, "kaputt");
            QJsonObject i = info();
            i.insert("job", QJsonObject{{"state", *running ? "running" : "idle"}});
            return Reply::json(i);
        });
        server.on("GET", "/admin/aw/exports", Reply::json(QJsonObject{{"exports", QJsonArray{}}}));
        // The client sees the same dropped connection in every row; whether a job exists
        // afterwards depends on "stored" alone.
        server.on("POST", "/admin/aw/export", [running, posted, stored](const test::RecordedRequest&) {
            *posted = true;
            if (stored)
                *running = true;
            return Reply::dropConnection();
        });
        // The job keeps running and does not finish in this test. It is enough to see that the
        // page has begun to ask for its status.
        server.on("GET", "/admin/aw/status",
                  Reply::json(QJsonObject{{"kind", "export"}, {"kind_label", "Export"}, {"phase", "läuft"}, {"state", "running"},
                                          {"total", 2}, {"done", 1}}));
        aw::AwSchnittstelleUI page;
        page.show();
        auto* start = find<QPushButton>(&page, "Export starten");
        QTRY_VERIFY(start->isEnabled());
        start->click();
        // Disabled straight after the click, while the outcome is still open, so that a second
        // click cannot start another export.
        QVERIFY(!start->isEnabled());
        if (said.isEmpty()) {
            // A status request proves that the page found the running job in the info and now
            // follows it.
            QTRY_VERIFY_WITH_TIMEOUT(!server.requestsTo("GET", "/admin/aw/status").isEmpty(), 10000);
            // While the job is followed, the button stays disabled.
            QVERIFY(!start->isEnabled());
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(!shown.isEmpty(), 10000);
            QCOMPARE(shown.last().text, said);
        }
        // The general text about an unreachable server would leave open whether the export was
        // started, so it must not appear in any of the cases.
        for (const msg::Request& r : std::as_const(shown))
            QVERIFY2(!r.text.contains("nicht erreichbar"), qPrintable(r.text));
        // Whatever the page found out, the start was sent once and not repeated.
        QCOMPARE(server.requestsTo("POST", "/admin/aw/export").size(), 1);
        // In the first row the page is closed while it still follows a job; the workers have to
        // come to rest even so.
        page.close();
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10)));
    }

    // ---- import tab

    void plan_summary_data()
    {
        QTest::addColumn<QJsonObject>("plan");
        QTest::addColumn<QString>("text");
        const QJsonObject counts{{"Patienten", 2}, {"Anlagen", 5}, {"Weitere Einträge", 14}};
        // The versions are joined in the order given. "Weitere Einträge" is a key of the counts
        // and appears in the sentence with a small letter.
        QTest::newRow("plain") << QJsonObject{{"root", "AW.zip"}, {"versions", QJsonArray{"1.1.0", "1.0.0"}}, {"counts", counts}}
                               << "Ausfuhr AW.zip, Schnittstellenversion 1.1.0, 1.0.0: 2 Patienten, 5 Anlagen, 14 weitere Einträge.";
        QJsonObject missing = counts;
        missing.insert("Anlagen fehlen", 1);
        // "Adressbuch" is taken out of the other areas and gets its own sentence, since it is
        // imported; the remaining two are listed as not imported. Of the four unreadable files all
        // are counted but three are named. Without "versions" a question mark stands in their
        // place, and the version message follows after an empty line.
        QTest::newRow("everything")
            << QJsonObject{{"root", "AW.zip"}, {"source_software", "Alt 7"}, {"counts", missing},
                           {"other_areas", QJsonArray{"Adressbuch", "Abrechnung", "Labor"}},
                           {"errors", QJsonArray{"a.xml", "b.xml", "c.xml", "d.xml"}},
                           {"version_ok", false}, {"version_message", "Version 2.0 wird nicht unterstützt."}}
            << "Ausfuhr AW.zip aus Alt 7, Schnittstellenversion ?: 2 Patienten, 5 Anlagen (1 ohne Datei), 14 weitere Einträge."
               " Das Adressbuch wird übernommen (ohne doppelte Einträge). Nicht übernommen werden: Abrechnung, Labor."
               "\n4 Dateien nicht lesbar: a.xml; b.xml; c.xml\n\nVersion 2.0 wird nicht unterstützt.";
        // Missing counts read as 0. With the address book as the sole other area, the sentence
        // about areas that are not imported is left out.
        QTest::newRow("only addressbook") << QJsonObject{{"root", "X"}, {"other_areas", QJsonArray{"Adressbuch"}}}
                                          << "Ausfuhr X, Schnittstellenversion ?: 0 Patienten, 0 Anlagen, 0 weitere Einträge."
                                             " Das Adressbuch wird übernommen (ohne doppelte Einträge).";
    }

    void plan_summary()
    {
        QFETCH(QJsonObject, plan);
        QTEST(aw::plan_summary(plan), "text");
    }

    void undo_and_import_texts()
    {
        // The numbers of the kept patients are listed so that they can be looked up. In the second
        // case the list is empty and the line disappears together with its line break.
        QCOMPARE(aw::undo_text(QJsonObject{{"removed_files", 5}, {"removed_patients", 1}, {"kept_patients", QJsonArray{1002, 1003}}}),
                 QString("Entfernt: 5 Dokumente, 1 neu angelegte Patienten.\nBehalten (haben inzwischen eigene Daten): 1002, 1003"));
        QCOMPARE(aw::undo_text(QJsonObject{{"removed_files", 0}, {"removed_patients", 0}, {"kept_patients", QJsonArray{}}}),
                 QString("Entfernt: 0 Dokumente, 0 neu angelegte Patienten."));
        // One line per count, then an empty line and the advice to keep the export. QJsonObject
        // orders its keys, hence Dokumente before Patienten. Of the advice just the beginning is
        // compared.
        QVERIFY(aw::import_text(QJsonObject{{"counts", QJsonObject{{"Dokumente", 5}, {"Patienten", 2}}}})
                    .startsWith("Dokumente: 5\nPatienten: 2\n\nBitte bewahren Sie die verwendete Ausfuhr"));
    }

    // Covers both ways to a source: the server's list, which is empty here and must lead to
    // nothing, and the upload of a local file, which makes the check button usable.
    void import_sources_and_upload()
    {
        routeImportBasics(QJsonArray{});
        QTemporaryDir dir;
        const QString zip = dir.filePath("fremd.zip");
        {
            // The inner block closes the file, so its full 2621440 bytes are written before the
            // upload reads it.
            QFile f(zip);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(int(2.5 * 1024 * 1024), 'z'));
        }
        // The id comes as a number here and as a string in other tests; the tab keeps it as text,
        // "17". 2621440 bytes are the 2,5 MB of the source label.
        server.on("PUT", "/admin/aw/import/upload", Reply::json(QJsonObject{{"import_id", 17}, {"bytes", 2621440}})).hashUploads();
        server.on("POST", "/admin/aw/import/from-server", Reply::json(QJsonObject{{"import_id", "x"}}));
        // Title and filter are compared too: a dialog opened with others gets an empty list, and
        // no upload follows.
        dialogs::set_file_hook([&](QWidget*, const dialogs::FileRequest& r) {
            return r.title == "Ausfuhr wählen" && r.filter == "ZIP (*.zip)" ? QStringList{zip} : QStringList{};
        });
        aw::AwSchnittstelleUI page;
        page.show();
        aw::_ImportTab* tab = page.import_tab();
        // Nothing in this test switches to the import tab, so its lists are requested by hand.
        tab->load();
        // The combo box of the server's exports is the first one in the tab.
        auto* sources = tab->findChildren<QComboBox*>().value(0);
        // With no exports a placeholder fills the list. It carries no value, which is why the
        // button below does nothing.
        QTRY_COMPARE(sources->itemText(0), QString("(keine Ausfuhr auf dem Server)"));
        QCOMPARE(sources->count(), 1);
        find<QPushButton>(tab, "Ausfuhr vom Server verwenden")->click(); // no value: nothing happens
        // Time for a wrongly sent request to arrive, before its absence is checked.
        QTest::qWait(50);
        QVERIFY(server.requestsTo("POST", "/admin/aw/import/from-server").isEmpty());
        auto* check = find<QPushButton>(tab, "2. Prüfen");
        // Without a source there is nothing to check. The button becomes usable once the upload
        // has given an id.
        QVERIFY(!check->isEnabled());

        find<QPushButton>(tab, "ZIP-Datei wählen und hochladen …")->click();
        QTRY_VERIFY_WITH_TIMEOUT(find<QLabel>(tab, "Quelle: hochgeladen (2,5 MB)"), 10000);
        QCOMPARE(tab->source(), QString("17"));
        QVERIFY(check->isEnabled());
        QVERIFY(find<QLabel>(tab, "Bereit zum Prüfen."));
        QCOMPARE(server.requestsTo("PUT", "/admin/aw/import/upload").value(0).bodySize, qint64(2.5 * 1024 * 1024));
        dialogs::set_file_hook({});
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
    }

    // Takes one import the whole way: source from the server, check with password, decisions in
    // the plan table, refusal, question, run, report. The id "imp 1" from the first reply has to
    // appear in the path of each later request, blank included.
    void import_check_decide_run_and_report()
    {
        routeImportBasics(QJsonArray{QJsonObject{{"name", "Alt.zip"}}});
        server.on("POST", "/admin/aw/import/from-server", Reply::json(QJsonObject{{"import_id", "imp 1"}, {"bytes", 10}}));
        server.on("POST", "/admin/aw/import/imp 1/analyze", Reply::json(QJsonObject{{"ok", true}}));
        server.on("POST", "/admin/aw/import/imp 1/run", Reply::json(QJsonObject{{"ok", true}}));
        // Two patients for the two kinds of decision. The first is to be assigned but has no
        // number, which blocks the run at first; the second is new. "existing_patients" of 4
        // brings up the question before the run.
        const QJsonObject plan{
            {"root", "Alt.zip"}, {"versions", QJsonArray{"1.1.0"}},
            {"counts", QJsonObject{{"Patienten", 2}, {"Anlagen", 3}}}, {"existing_patients", 4},
            {"patients", QJsonArray{QJsonObject{{"name", "Müller, Anna"}, {"bundle", "P1"}, {"decision", "zuordnen"}, {"patnum", ""},
                                                {"anlagen", 2}, {"eintraege", 7}, {"reason", "Name gleich"}, {"match_label", "Müller (1001)"}},
                                    QJsonObject{{"name", "Vogel, Bernd"}, {"bundle", "P2"}, {"decision", "neu"}, {"patnum", 0},
                                                {"anlagen", 1}, {"eintraege", 0}, {"reason", "neu"}}}}};
        // The check uses up the first two replies and the run the third. Polling has to stop at
        // the first "done", or the import's result would be fetched while the check is still being
        // looked at. "kind" tells the tab what a finished job was.
        server.on("GET", "/admin/aw/status")
            .sequence({Reply::json(QJsonObject{{"kind", "analyze"}, {"kind_label", "Prüfung"}, {"phase", "Lesen"}, {"state", "running"}}),
                       Reply::json(QJsonObject{{"kind", "analyze"}, {"kind_label", "Prüfung"}, {"phase", "Fertig"}, {"state", "done"},
                                               {"result", plan}}),
                       Reply::json(QJsonObject{{"kind", "import"}, {"kind_label", "Import"}, {"phase", "Fertig"}, {"state", "done"},
                                               {"result", QJsonObject{{"import_id", "imp 1"}, {"counts", QJsonObject{{"Dokumente", 3}}}}}})});
        // Of the file name in the header the last part alone is used: "../../etc/Report 1.pdf" is
        // saved as "Report 1.pdf" in the chosen folder. The XML below comes without the header and
        // gets the default name ReportImport.xml.
        server.on("GET", "/admin/aw/import/imp 1/report.pdf",
                  Reply::raw("%PDF-1.4 r", "application/pdf").withHeader("Content-Disposition", "attachment; filename=\"../../etc/Report 1.pdf\""));
        server.on("GET", "/admin/aw/import/imp 1/report.xml", Reply::raw("<r/>", "application/xml"));
        QTemporaryDir dir;
        // The report asks for a folder, not for a file, since two files are saved into it.
        dialogs::set_file_hook([&](QWidget*, const dialogs::FileRequest& r) {
            return r.mode == dialogs::FileRequest::Mode::Folder && r.title == "Ordner für den Report wählen" ? QStringList{dir.path()}
                                                                                                             : QStringList{};
        });
        aw::AwSchnittstelleUI page;
        page.show();
        aw::_ImportTab* tab = page.import_tab();
        tab->load();
        auto* sources = tab->findChildren<QComboBox*>().value(0);
        // The combo box keeps the export's name as its data, and this is what the request below
        // sends.
        QTRY_COMPARE(sources->currentData().toString(), QString("Alt.zip"));
        QVERIFY(sources->toolTip() == "Ausfuhren in /srv/aw auf dem Server");
        find<QPushButton>(tab, "Ausfuhr vom Server verwenden")->click();
        QTRY_VERIFY(find<QLabel>(tab, "Quelle: Alt.zip"));
        QCOMPARE(server.requestsTo("POST", "/admin/aw/import/from-server").value(0).jsonObject().value("name").toString(), QString("Alt.zip"));

        auto* password = find<QLineEdit>(tab, "Passwort der ZIP-Datei (falls geschützt)");
        password->setText("geheim123");
        find<QPushButton>(tab, "2. Prüfen")->click();
        // The rows come from the result of the finished check, one for each patient of the plan.
        QTRY_COMPARE(tab->plan_table()->rowCount(), 2);
        const auto analyze = server.requestsTo("POST", "/admin/aw/import/imp 1/analyze");
        QCOMPARE(analyze.value(0).jsonObject().value("password").toString(), QString("geheim123"));
        // The password is sent with the check and then cleared from the field, so it does not stay
        // in the page.
        QVERIFY(password->text().isEmpty());
        QTableWidget* t = tab->plan_table();
        // The reason and the matched patient are joined by an arrow into one cell.
        QCOMPARE(t->item(0, 5)->text(), QString("Name gleich → Müller (1001)"));
        auto* number = qobject_cast<QSpinBox*>(t->cellWidget(0, 2));
        // QSpinBox shows a special text at its minimum. The empty number of the plan ends up there
        // and reads as "automatisch" instead of a number.
        QCOMPARE(number->text(), QString("automatisch"));
        // The box shows a sentence but carries the plan's short word as data, which the run
        // request sends as "decision".
        QCOMPARE(qobject_cast<QComboBox*>(t->cellWidget(0, 1))->currentText(), QString("vorhandenem Patienten zuordnen"));
        QCOMPARE(qobject_cast<QComboBox*>(t->cellWidget(1, 1))->currentData().toString(), QString("neu"));
        auto* run = find<QPushButton>(tab, "3. Importieren");
        QVERIFY(run->isEnabled());
        QVERIFY(find<QLabel>(tab, "Geprüft. Bitte die Zuordnung kontrollieren, dann importieren."));

        // "zuordnen" without a number blocks, naming the row.
        run->click();
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].title, QString("Import"));
        QCOMPARE(shown[0].text, QString("Für Müller, Anna fehlt die Patientennummer zum Zuordnen."));
        // Existing patients ask first; Cancel sends nothing.
        number->setValue(1001);
        answer = QMessageBox::Cancel;
        run->click();
        QCOMPARE(shown.size(), 2);
        QCOMPARE(shown[1].title, QString("Import in vorhandenen Datenbestand"));
        QVERIFY(shown[1].text.endsWith("gibt es bereits 4 Patienten."));
        QVERIFY(shown[1].informative.endsWith("rückgängig machen.\n\nFortsetzen?"));
        // The buttons are compared as a whole: Yes and Cancel and no other.
        QVERIFY(shown[1].buttons == (QMessageBox::Yes | QMessageBox::Cancel));
        QTest::qWait(50);
        // The declined question must leave the server untouched, so the pause above comes before
        // this check.
        QVERIFY(server.requestsTo("POST", "/admin/aw/import/imp 1/run").isEmpty());

        answer = QMessageBox::Yes;
        run->click();
        // The label appears after the import has finished and both report files are saved, so what
        // follows can be read without further waiting.
        QTRY_VERIFY_WITH_TIMEOUT(find<QLabel>(tab, "Report gespeichert in " + dir.path()), 10000);
        const QJsonObject body = server.requestsTo("POST", "/admin/aw/import/imp 1/run").value(0).jsonObject();
        // Goes along because the user answered Yes to the question about existing patients.
        QCOMPARE(body.value("confirm_existing_data"), QJsonValue(true));
        QCOMPARE(body.value("create_new"), QJsonValue(true));
        // The decisions are keyed by "bundle", not by name or row. A new patient is sent with null
        // as the number, although the plan had 0 there.
        QCOMPARE(body.value("decisions").toObject(),
                 (QJsonObject{{"P1", QJsonObject{{"decision", "zuordnen"}, {"patnum", 1001}}},
                              {"P2", QJsonObject{{"decision", "neu"}, {"patnum", QJsonValue::Null}}}}));
        QCOMPARE(shown.last().title, QString("Import abgeschlossen"));
        QVERIFY(shown.last().text.startsWith("Dokumente: 3\n\n"));
        // Both files lie directly in the chosen folder, the first under the shortened header name
        // and the second under the default.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), (QStringList{"Report 1.pdf", "ReportImport.xml"}));
        QFile pdf(dir.filePath("Report 1.pdf"));
        QVERIFY(pdf.open(QIODevice::ReadOnly));
        QCOMPARE(pdf.readAll(), QByteArray("%PDF-1.4 r"));
        dialogs::set_file_hook({});
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
    }

    // "files" lists what is left in the folder afterwards, "warning" the one message expected; an
    // empty warning means success.
    void report_failures_data()
    {
        QTest::addColumn<Reply>("pdf");
        QTest::addColumn<Reply>("xml");
        QTest::addColumn<QString>("warning");
        QTest::addColumn<QStringList>("files");
        // The XML would be available here, but the PDF is fetched first and its failure ends the
        // saving.
        QTest::newRow("pdf refused") << Reply::error(500, "Report fehlt") << Reply::raw("<r/>") << "Report fehlt" << QStringList{};
        QTest::newRow("pdf status") << Reply::empty(404) << Reply::raw("<r/>") << "Fehler 404" << QStringList{};
        // The name ".." leaves no usable file name, so the default ReportImport.pdf is taken. The
        // PDF is already saved when the XML fails, and it stays.
        QTest::newRow("xml dropped") << Reply::raw("%PDF").withHeader("Content-Disposition", "attachment; filename=\"..\"")
                                     << Reply::dropConnection() << "Der Server ist nicht erreichbar."
                                     << QStringList{"ReportImport.pdf"};
        // After the C++ escapes the header reads C:\\tmp\\Bericht.pdf, so backslashes have to
        // count as separators too. The XML name is unquoted and followed by a blank and a
        // semicolon, which must not end up in the name.
        QTest::newRow("both, names from header")
            << Reply::raw("%PDF").withHeader("Content-Disposition", "attachment; filename=\"C:\\\\tmp\\\\Bericht.pdf\"")
            << Reply::raw("<r/>").withHeader("Content-Disposition", "inline; filename=Bericht.xml ;") << "" << QStringList{"Bericht.pdf", "Bericht.xml"};
    }

    void report_failures()
    {
        QFETCH(Reply, pdf);
        QFETCH(Reply, xml);
        QFETCH(QString, warning);
        QFETCH(QStringList, files);
        routeImportBasics(QJsonArray{});
        // Replaces the empty list set by routeImportBasics(), so it has to come after that call.
        server.on("GET", "/admin/aw/imports",
                  Reply::json(QJsonObject{{"imports", QJsonArray{QJsonObject{{"import_id", "9"}, {"source", "Alt.zip"},
                                                                              {"state", "importiert"}, {"patients", 2}}}}}));
        server.on("GET", "/admin/aw/import/9/report.pdf", pdf);
        server.on("GET", "/admin/aw/import/9/report.xml", xml);
        QTemporaryDir dir;
        dialogs::set_file_hook([&](QWidget*, const dialogs::FileRequest&) { return QStringList{dir.path()}; });
        // The tab is used without the page around it and fills its history with no call of load()
        // here.
        aw::_ImportTab tab;
        tab.show();
        tab.save_selected_report();
        // No row is selected yet, so the request to choose an import comes at once and no folder
        // is asked for.
        QCOMPARE(shown.value(0).text, QString("Bitte einen Import auswählen."));
        // Drops this message, so that the checks below count those of the report alone.
        shown.clear();
        QTRY_COMPARE(tab.history_table()->rowCount(), 1);
        QCOMPARE(tab.history_table()->item(0, 2)->text(), QString("importiert"));
        tab.history_table()->selectRow(0);
        // The selected row stands for import 9, whose id goes into both report paths.
        tab.save_selected_report();
        if (warning.isEmpty()) {
            QTRY_VERIFY(find<QLabel>(&tab, "Report gespeichert in " + dir.path()));
            QVERIFY(shown.isEmpty());
        } else {
            QTRY_COMPARE(shown.size(), 1);
            QCOMPARE(shown[0].title, QString("Report"));
            QCOMPARE(shown[0].text, warning);
        }
        // In the failed rows the label is not waited for; by the time the warning is shown, the
        // files saved so far are in place.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), files);
        if (files.isEmpty()) // a refused PDF stops before the XML
            QVERIFY(server.requestsTo("GET", "/admin/aw/import/9/report.xml").isEmpty());
        dialogs::set_file_hook({});
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
    }

    // Three actions on one import: undo, first declined and then confirmed; a check that fails;
    // deletion. The messages add up over the whole test, and the fixed indexes below count on
    // that.
    void undo_error_and_delete()
    {
        routeImportBasics(QJsonArray{});
        server.on("GET", "/admin/aw/imports",
                  Reply::json(QJsonObject{{"imports", QJsonArray{QJsonObject{{"import_id", "5"}, {"source", "Upload"},
                                                                              {"state", "importiert"}, {"patients", 3}}}}}));
        server.on("POST", "/admin/aw/import/5/undo", Reply::json(QJsonObject{{"ok", true}}));
        server.on("POST", "/admin/aw/import/5/analyze", Reply::json(QJsonObject{{"ok", true}}));
        server.on("DELETE", "/admin/aw/import/5", Reply::json(QJsonObject{{"ok", true}}));
        // The undo uses up the first reply and the failed check the second, so the two jobs have
        // to run in this order.
        server.on("GET", "/admin/aw/status")
            .sequence({Reply::json(QJsonObject{{"kind", "undo"}, {"kind_label", "Rückgängig"}, {"phase", "Fertig"}, {"state", "done"},
                                               {"result", QJsonObject{{"removed_files", 4}, {"removed_patients", 1},
                                                                      {"kept_patients", QJsonArray{1002}}}}}),
                       Reply::json(QJsonObject{{"kind", "analyze"}, {"kind_label", "Prüfung"}, {"state", "error"},
                                               {"error", "Passwort falsch"}})});
        aw::_ImportTab tab;
        tab.show();
        QTRY_COMPARE(tab.history_table()->rowCount(), 1);
        tab.history_table()->selectRow(0);

        // Declining must not send anything; the question itself still counts as the first message.
        answer = QMessageBox::No;
        tab.undo_selected();
        QCOMPARE(shown.value(0).title, QString("Import rückgängig machen"));
        QTest::qWait(50);
        QVERIFY(server.requestsTo("POST", "/admin/aw/import/5/undo").isEmpty());
        answer = QMessageBox::Yes;
        tab.undo_selected();
        // Three messages by now: the declined question, the confirmed one and the result of the
        // undo.
        QTRY_COMPARE_WITH_TIMEOUT(shown.size(), 3, 10000);
        QCOMPARE(shown[2].title, QString("Rückgängig"));
        QCOMPARE(shown[2].text, QString("Entfernt: 4 Dokumente, 1 neu angelegte Patienten.\nBehalten (haben inzwischen eigene Daten): 1002"));

        // A failed check: critical titled with the kind's label.
        tab.set_source("5", "Upload");
        // The source was set directly, which makes the check usable without an upload or a choice
        // from the list.
        find<QPushButton>(&tab, "2. Prüfen")->click();
        QTRY_COMPARE_WITH_TIMEOUT(shown.size(), 4, 10000);
        QCOMPARE(shown[3].kind, msg::Kind::Critical);
        QCOMPARE(shown[3].title, QString("Prüfung"));
        QCOMPARE(shown[3].text, QString("Passwort falsch"));
        QVERIFY(find<QLabel>(&tab, "Abgebrochen."));
        // After a failed check the button works again, so the user can retry, for example with
        // another password.
        QVERIFY(find<QPushButton>(&tab, "2. Prüfen")->isEnabled());

        // Deleting the current source's files forgets it.
        QTRY_COMPARE(tab.history_table()->rowCount(), 1);
        // Selecting a row that is not there selects nothing, hence the wait for the history before
        // it.
        tab.history_table()->selectRow(0);
        tab.delete_selected();
        // The question comes from within the call, so it can be read without waiting. It is
        // answered with Yes, as set before the undo.
        QCOMPARE(shown[4].title, QString("Unterlagen löschen"));
        QVERIFY(shown[4].text.contains("löschen?\nDie übernommenen Dokumente bleiben in den Akten."));
        // The deleted import 5 is also the source set above. Its id would point to files that are
        // gone, so the tab drops it and disables both steps that depend on it.
        QTRY_VERIFY(tab.source().isEmpty());
        QVERIFY(!find<QPushButton>(&tab, "2. Prüfen")->isEnabled());
        QVERIFY(!find<QPushButton>(&tab, "3. Importieren")->isEnabled());
        QCOMPARE(server.requestsTo("DELETE", "/admin/aw/import/5").size(), 1);
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
    }

private:
    // The routes the page and the import tab read on loading, with an idle server and an empty
    // history. Tests that need a history set "/admin/aw/imports" again after calling this. "dir"
    // ends up in the tooltip of the source list.
    void routeImportBasics(const QJsonArray& sources)
    {
        server.on("GET", "/admin/aw/info", Reply::json(info()));
        server.on("GET", "/admin/aw/exports", Reply::json(QJsonObject{{"exports", QJsonArray{}}}));
        server.on("GET", "/admin/aw/import/sources", Reply::json(QJsonObject{{"sources", sources}, {"dir", "/srv/aw"}}));
        server.on("GET", "/admin/aw/imports", Reply::json(QJsonObject{{"imports", QJsonArray{}}}));
    }
};

// Builds a test program of its own, with its own server and hooks. The moc output follows the
// class because Q_OBJECT is used in a .cpp file.
QTEST_MAIN(TestAwPage)
#include "test_aw_page.moc"
