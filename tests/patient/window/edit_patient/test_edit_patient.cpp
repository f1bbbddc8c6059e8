/*
 * Drives the dialog for editing one patient against a fake HTTP server and checks what it shows,
 * what it sends and when it closes. Many tests hand the dialog a ready record, so it opens filled
 * without a read; others let it load on a worker and poll until its state changes. Before each
 * test the configuration, cache, routes and request log are put back, so request counts start at
 * zero. Questions to the user go to a hook that records them and returns a preset button, and a
 * fixed clock keeps ages and date limits stable.
 */
#include "core/clock.h"
#include "core/session/config.h"
#include "core/messages.h"
#include "core/session/secret_store.h"
#include "core/net/servcon.h"
#include "patient/window/edit_patient.h"
#include "core/ui/load_slot.h"
#include "tests/support/fakeserver.h"
#include "tests/support/record_store.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QSignalSpy>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::RecordStore;
using quendal::test::Reply;

namespace {

// The phone holds the word "none" to prove that it is shown as an empty field. The rating of 3
// turns up again in the PATCH bodies expected below, even where only another field was edited.
const QJsonObject kRecord{{"patnum", 42},        {"name", "Muster"},     {"prename", "Erika"},
                          {"title", "Dr."},      {"gender", "weiblich"}, {"birthday", "1977-04-19T00:00:00"},
                          {"phone", "none"},     {"mail", "erika@example.org"}, {"rating", 3},
                          {"desc", "Allergie"}, {"insurance", "AOK"}};

} // namespace

// Qt Test runs the private slots in the order they are declared, all on one object. Whatever a
// test leaves in these members is therefore seen by the next one unless init() puts it back.
class TestEditPatient : public QObject {
    Q_OBJECT

    FakeServer server;
    // Today, as far as the dialog knows. A birthday on 19.04.1977 gives 49 years, and 16.12.2026
    // is the first day that lies in the future.
    FixedClock fixed{QDateTime(QDate(2026, 12, 15), QTime(9, 0))};
    // Kept in the order the questions came up. Tests address them by index, so one extra question
    // shifts the later ones.
    QList<msg::Request> asked;
    // The hook reads this at the moment of the question, so a test has to set it before the step
    // that asks.
    QMessageBox::StandardButton answer = QMessageBox::Cancel;

private Q_SLOTS:
    // Runs once before the first test. If the server does not start, the failure here keeps Qt
    // Test from running the tests at all.
    void initTestCase()
    {
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        set_secret_store(std::make_shared<MemorySecretStore>());
        set_clock(&fixed);
        // Answers at once, so no message box waits for a click that would never come. It captures
        // this and not a copy of the answer, which lets a test change the button between two
        // questions.
        msg::set_hook([this](const msg::Request& r) {
            asked.append(r);
            return answer;
        });
    }

    // The clock and the hook both refer to members of this object, so they are detached before it
    // is destroyed.
    void cleanupTestCase()
    {
        set_clock(nullptr);
        msg::set_hook({});
    }

    // Called before each test function and again before each data row. The reset comes before
    // update_config(), because the server address written there has to survive it; the cache is
    // emptied so that an answer from an earlier test cannot stand in for a new read.
    void init()
    {
        config::reset_for_tests();
        servcon::invalidate_cache();
        config::update_config({{"base_url", server.baseUrl()}});
        server.resetRoutes();
        server.clearLog();
        asked.clear();
        answer = QMessageBox::Cancel;
    }

    // Covers both ways to fill the form: loading by number, then passing a record as the third
    // argument. The loading state can be checked right after construction because the result is
    // only taken over once the event loop runs, which happens in the QTRY line.
    void fillsFromRecord()
    {
        server.on("GET", "patientnum/42", Reply::json(kRecord));
        EditPatient e("42");
        // Read on a worker: the fields are off until the record is there.
        QCOMPARE(e.load_slot()->text(), LoadSlot::loading_text());
        QVERIFY(!e.line("name")->isEnabled());
        QVERIFY(!e.save_button()->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(e.found(), 10000);
        QVERIFY(e.line("name")->isEnabled());
        QVERIFY(e.save_button()->isEnabled());
        QVERIFY(e.load_slot()->isHidden());
        QCOMPARE(e.windowTitle(), QString("Kalvoria – Patient bearbeiten"));
        QCOMPARE(e.line("phone")->text(), QString()); // the word none counts as empty
        QCOMPARE(e.line("birthday")->text(), QString("19.04.1977"));
        QCOMPARE(e.gender_box()->currentText(), QString("weiblich"));
        QCOMPARE(e.rating_box()->currentData().toInt(), 3);
        QCOMPARE(e.title_box()->currentText(), QString("Dr."));
        QCOMPARE(e.desc_box()->toPlainText(), QString("Allergie"));
        QCOMPARE(e.header_label()->text(), QString("Dr. Erika Muster"));
        QCOMPARE(e.info_label()->text(), QString("Patientennummer 42  ·  49 Jahre"));
        QVERIFY(e.pending_changes().isEmpty()); // unchanged gender word is not sent

        // Values outside the lists are kept as extra entries.
        QJsonObject odd = kRecord;
        // "k" is none of the usual gender words and "9" arrives as a string, not a number. Both
        // must be displayed and must not count as a change, or opening and saving a patient would
        // rewrite them.
        odd.insert("gender", "k");
        odd.insert("rating", "9");
        EditPatient o("42", nullptr, odd);
        QCOMPARE(o.gender_box()->currentText(), QString("k"));
        QCOMPARE(o.rating_box()->currentText(), QString("9"));
        QVERIFY(o.pending_changes().isEmpty());

        // Header and info line follow the fields while they are edited, without a save. From
        // 01.06.2026 to the fixed 15.12.2026 six full months have passed, so the age is given in
        // months here.
        o.line("birthday")->setText("01.06.2026");
        QCOMPARE(o.info_label()->text(), QString("Patientennummer 42  ·  6 Monate"));
        o.line("prename")->clear();
        o.line("name")->clear();
        // With title, first name and last name all empty, the header falls back to a general word.
        o.title_box()->setEditText("");
        QCOMPARE(o.header_label()->text(), QString("Patient"));
    }

    // Each row gives the four checked fields, the message expected and the marked fields. The
    // first entry in "marked" must be the field that gets the focus, since validation() relies on
    // that order.
    void validation_data()
    {
        QTest::addColumn<QString>("prename");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("birthday");
        QTest::addColumn<QString>("mail");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QStringList>("marked");

        // Valid values for the fields a row is not about, so that only the intended field can
        // fail.
        const QString same = "19.04.1977", mail = "erika@example.org";
        // The last name is a single blank and counts as empty. With two fields marked, the message
        // names the first problem and adds a general sentence about the others.
        QTest::newRow("both names empty")
            << "" << " " << same << mail
            << "Bitte den Vornamen eintragen. Bitte auch die anderen markierten Felder prüfen."
            << QStringList{"prename", "name"};
        // The word null is treated like an empty name, much as "none" is for the phone.
        QTest::newRow("name empty") << "Erika" << "null" << same << mail << "Bitte den Namen eintragen."
                                    << QStringList{"name"};
        QTest::newRow("no such day") << "Erika" << "Muster" << "31.02.1990" << mail
                                     << "Dieses Geburtsdatum gibt es nicht." << QStringList{"birthday"};
        QTest::newRow("too far back") << "Erika" << "Muster" << "01.01.1879" << mail
                                      << "Das Geburtsjahr liegt zu weit zurück." << QStringList{"birthday"};
        // One day after the fixed clock, so this row checks the exact limit.
        QTest::newRow("future") << "Erika" << "Muster" << "16.12.2026" << mail
                                << "Das Geburtsdatum liegt in der Zukunft." << QStringList{"birthday"};
        QTest::newRow("bad form") << "Erika" << "Muster" << "19/4" << mail
                                  << "Geburtsdatum bitte als TT.MM.JJJJ eingeben." << QStringList{"birthday"};
        QTest::newRow("cleared") << "Erika" << "Muster" << "" << mail
                                 << "Das Geburtsdatum lässt sich nicht leeren – bitte ein Datum eintragen."
                                 << QStringList{"birthday"};
        QTest::newRow("mail without dot") << "Erika" << "Muster" << same << "erika@example"
                                          << "Die E-Mail-Adresse ist nicht vollständig." << QStringList{"mail"};
        QTest::newRow("mail two at signs") << "Erika" << "Muster" << same << "a@b@c.de"
                                           << "Die E-Mail-Adresse ist nicht vollständig." << QStringList{"mail"};
        QTest::newRow("mail with blank") << "Erika" << "Muster" << same << "er ika@example.org"
                                         << "Die E-Mail-Adresse ist nicht vollständig." << QStringList{"mail"};
        QTest::newRow("name and mail") << "Erika" << "" << same << "x@"
                                       << "Bitte den Namen eintragen. Bitte auch die anderen markierten Felder prüfen."
                                       << QStringList{"name", "mail"};
        // A day and month without leading zeros, a two-digit year and a mail domain with several
        // dots are all accepted.
        QTest::newRow("valid") << "Erika" << "Muster" << "19.4.77" << "e@mail.example.org" << "" << QStringList{};
    }
    // Calls validate() directly, without a save. The record is passed in, so the request count of
    // zero at the end proves that checking the fields never goes to the server.
    void validation()
    {
        QFETCH(QString, prename);
        QFETCH(QString, name);
        QFETCH(QString, birthday);
        QFETCH(QString, mail);
        QFETCH(QString, message);
        QFETCH(QStringList, marked);
        EditPatient e("42", nullptr, kRecord);
        e.line("prename")->setText(prename);
        e.line("name")->setText(name);
        e.line("birthday")->setText(birthday);
        e.line("mail")->setText(mail);
        QCOMPARE(e.validate(), marked.isEmpty());
        QCOMPARE(e.message_label()->text(), message);
        for (const char* key : {"prename", "name", "birthday", "mail"})
            QCOMPARE(e.is_marked(key), marked.contains(key));
        // focusWidget() of the dialog is used, not that of the application, because the dialog is
        // not shown here and cannot hold the real keyboard focus.
        if (!marked.isEmpty())
            QCOMPARE(e.focusWidget(), e.field(marked.first()));
        QCOMPARE(server.requestCount(), 0);
    }

    // The name field has the focus on opening, but its text must not be selected: a selection
    // would be replaced by the first key, leaving "n" instead of "Mustern".
    void typingRightAfterOpeningKeepsTheName()
    {
        EditPatient e("42", nullptr, kRecord);
        e.show();
        QVERIFY(QTest::qWaitForWindowExposed(&e));
        QLineEdit* name = e.line("name");
        QCOMPARE(QApplication::focusWidget(), name);
        QVERIFY(!name->hasSelectedText());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_N);
        QCOMPARE(name->text(), QString("Mustern"));
    }

    // Typing takes the mark from the edited field alone. The bad mail address stays marked until
    // it is edited itself.
    void editingRemovesTheMark()
    {
        EditPatient e("42", nullptr, kRecord);
        e.line("prename")->clear();
        e.line("mail")->setText("kaputt");
        QVERIFY(!e.validate());
        QTest::keyClicks(e.line("prename"), "E");
        QVERIFY(!e.is_marked("prename"));
        QVERIFY(e.is_marked("mail"));
    }

    void saveSendsChangesWithRating()
    {
        QJsonObject stored = kRecord;
        stored.insert("phone", "030 1");
        // The dialog already has its record; this route serves the read of the current state that
        // a save makes before it sends the PATCH.
        server.on("GET", "patientnum/42", Reply::json(kRecord));
        auto& patch = server.on("PATCH", "patient/42", Reply::json(stored));
        EditPatient e("42", nullptr, kRecord);
        QSignalSpy saved(&e, &EditPatient::saved);
        // The blanks around the number are trimmed before sending, so the body below holds "030
        // 1".
        e.line("phone")->setText(" 030 1 ");
        e.save();
        QTRY_VERIFY_WITH_TIMEOUT(!e.saving(), 10000); // on a worker
        QCOMPARE(patch.hits(), 1);
        // The body carries the changed field plus the rating, which goes along although nobody
        // touched it. Unchanged fields such as the name must stay out.
        QCOMPARE(server.lastRequest().jsonObject(), (QJsonObject{{"phone", "030 1"}, {"rating", 3}}));
        QCOMPARE(saved.count(), 1);
        QCOMPARE(saved.first().first().toJsonObject(), stored);
        QCOMPARE(e.result(), int(QDialog::Accepted));
        e.save(); // done: nothing more is sent
        QTRY_VERIFY_WITH_TIMEOUT(!e.saving(), 10000); // on a worker
        QCOMPARE(patch.hits(), 1);
    }

    // Saving an untouched form closes it as accepted, but emits no saved signal, so listeners are
    // not told about a change that never happened.
    void saveWithoutChangesSendsNothing()
    {
        EditPatient e("42", nullptr, kRecord);
        QSignalSpy saved(&e, &EditPatient::saved);
        e.show();
        e.save();
        QTRY_VERIFY_WITH_TIMEOUT(!e.saving(), 10000); // on a worker
        QVERIFY(e.isHidden());
        QCOMPARE(e.result(), int(QDialog::Accepted));
        QCOMPARE(saved.count(), 0);
        QCOMPARE(server.requestCount(), 0);
    }

    // The first PATCH is refused and the second accepted. In between, the dialog must stay open
    // with the typed text as it was, so that the user can simply save again.
    void refusedSaveKeepsEntries()
    {
        server.on("GET", "patientnum/42", Reply::json(kRecord));
        auto& patch = server.on("PATCH", "patient/42");
        patch.sequence({Reply::error(500, "kaputt"), Reply::empty(204)});
        EditPatient e("42", nullptr, kRecord);
        QSignalSpy saved(&e, &EditPatient::saved);
        e.show();
        // The two-digit year is read as 2005 and sent as "2005-01-01", while the field keeps the
        // text as typed.
        e.line("birthday")->setText("01.01.05");
        e.gender_box()->setCurrentIndex(e.gender_box()->findData("D"));
        e.save();
        QTRY_VERIFY_WITH_TIMEOUT(!e.saving(), 10000); // on a worker
        QVERIFY(e.message_label()->text().startsWith("Nicht gespeichert: Der Server hat die Änderung nicht angenommen"));
        QVERIFY(e.isVisible());
        QVERIFY(e.save_button()->isEnabled());
        QCOMPARE(e.line("birthday")->text(), QString("01.01.05"));
        QCOMPARE(saved.count(), 0);

        // Once more: an answer without a body still counts as saved.
        e.save();
        QTRY_VERIFY_WITH_TIMEOUT(!e.saving(), 10000); // on a worker
        QCOMPARE(patch.hits(), 2);
        QCOMPARE(server.lastRequest().jsonObject(),
                 (QJsonObject{{"birthday", "2005-01-01"}, {"gender", "D"}, {"rating", 3}}));
        QCOMPARE(saved.count(), 1);
        // The 204 brings no record, so the one handed to the listeners is the known record with
        // the sent changes laid over it: new birthday, old name.
        const QJsonObject record = saved.first().first().toJsonObject();
        QCOMPARE(record.value("birthday").toString(), QString("2005-01-01"));
        QCOMPARE(record.value("name").toString(), QString("Muster"));
        QVERIFY(e.isHidden());
    }

    // A colleague saved the same patient meanwhile: another field stays, the
    // same field asks first, a deleted patient keeps the entries.
    void colleagueSavedMeanwhile()
    {
        RecordStore store(server, kRecord, "patientnum/42", "patient/42");
        EditPatient e("42", nullptr, kRecord);
        e.show();
        // Changes the server's copy behind the dialog's back; the dialog still holds phone "none"
        // and rating 3.
        store.change("phone", "0761 99");
        store.change("rating", 5);
        e.line("name")->setText("Muster-Berg");
        e.save();
        QTRY_VERIFY_WITH_TIMEOUT(!e.saving(), 10000); // on a worker
        QVERIFY(asked.isEmpty());
        // The rating sent is the colleague's 5 and not the 3 the dialog was opened with. Sending
        // the old value along would silently undo the colleague's change.
        QCOMPARE(store.last_body(), (QJsonObject{{"name", "Muster-Berg"}, {"rating", 5}}));
        QCOMPARE(store.record().value("phone").toString(), QString("0761 99"));
        QVERIFY(e.isHidden());

        EditPatient f("42", nullptr, kRecord);
        f.show();
        // Now both sides change the mail address, which is a real conflict and leads to the
        // question.
        store.change("mail", "neu@example.org");
        f.line("mail")->setText("erika.m@example.org");
        // Reset drops the user's own entry and fills the form from the server, which is why the
        // phone from the first part shows up as well.
        answer = QMessageBox::Reset;
        f.save();
        QTRY_VERIFY_WITH_TIMEOUT(!f.saving(), 10000); // on a worker
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked[0].text, QString("Dieser Eintrag wurde inzwischen an einem anderen Arbeitsplatz geändert "
                                        "(E-Mail). Ihre Änderung trotzdem speichern?"));
        QVERIFY(asked[0].informative.contains("erika.m@example.org"));
        QCOMPARE(f.line("mail")->text(), QString("neu@example.org")); // the server's record is shown
        QCOMPARE(f.line("phone")->text(), QString("0761 99"));
        QVERIFY(f.isVisible());
        f.line("mail")->setText("erika.m@example.org");
        f.save(); // compared with the record now shown: no question
        QTRY_VERIFY_WITH_TIMEOUT(!f.saving(), 10000); // on a worker
        QCOMPARE(asked.size(), 1);
        QCOMPARE(store.record().value("mail").toString(), QString("erika.m@example.org"));

        EditPatient g("42", nullptr, kRecord);
        g.show();
        // The patient is gone when the save looks for it. The dialog reports this with a warning
        // and keeps the entry, so the typed text is not lost.
        store.remove();
        g.line("prename")->setText("Erika Maria");
        g.save();
        QTRY_VERIFY_WITH_TIMEOUT(!g.saving(), 10000); // on a worker
        QCOMPARE(asked.size(), 2);
        QCOMPARE(int(asked[1].kind), int(msg::Kind::Warning));
        QVERIFY(g.isVisible());
        QCOMPARE(g.line("prename")->text(), QString("Erika Maria"));
    }

    // Separates two outcomes: the server knows no such patient, or the read itself failed. An
    // empty record counts as unknown just like a 404.
    void unknownPatient_data()
    {
        QTest::addColumn<Reply>("answer");
        QTest::addColumn<QString>("message");
        const QString unknown("Dieser Patient ist nicht in der Datenbank.");
        QTest::newRow("empty record") << Reply::json(QJsonObject{}) << unknown;
        QTest::newRow("404") << Reply::error(404, "Patient not found") << unknown;
        // A failed read is no unknown patient.
        QTest::newRow("proxy page") << Reply::text("<html>Anmeldung</html>").withHeader("Content-Type", "text/html")
                                    << QString("Unerwartete Antwort des Servers.");
        QTest::newRow("500") << Reply::error(500, "Datenbank gesperrt") << QString("Datenbank gesperrt");
    }
    void unknownPatient()
    {
        // This local variable hides the member of the same name; the hook still uses the member,
        // which init() has set to Cancel.
        QFETCH(Reply, answer);
        QFETCH(QString, message);
        servcon::invalidate_cache();
        server.on("GET", "patientnum/99", answer);
        EditPatient e("99");
        QTRY_VERIFY_WITH_TIMEOUT(e.load_slot()->state() != LoadSlot::State::Loading, 10000);
        QVERIFY(!e.found());
        // A failed read says why where the record would be, with "Erneut laden".
        const bool failed = e.load_slot()->state() == LoadSlot::State::Failed;
        QCOMPARE(failed ? e.load_slot()->text() : e.message_label()->text(), message);
        QVERIFY(!e.save_button()->isEnabled());
        e.show();
        // Text set in the field must lead neither to a PATCH nor to a question on closing, because
        // there is no record it could belong to.
        e.line("name")->setText("Neu");
        e.save();
        QTRY_VERIFY_WITH_TIMEOUT(!e.saving(), 10000); // on a worker
        QCOMPARE(server.requestsTo("PATCH", "/patient/99").size(), 0);
        e.reject();
        QVERIFY(e.isHidden());
        QVERIFY(asked.isEmpty());
        if (failed) {
            // After a failed read a retry must bring the form to life: the route now answers
            // properly, and the cache is emptied so that the click really asks again.
            server.on("GET", "patientnum/99", Reply::json(QJsonObject{{"patnum", 99}, {"name", "Neu"}, {"prename", "Ida"}}));
            servcon::invalidate_cache();
            e.load_slot()->retry_button()->click();
            QTRY_VERIFY_WITH_TIMEOUT(e.found(), 10000);
            QCOMPARE(e.line("name")->text(), QString("Neu"));
            QVERIFY(e.save_button()->isEnabled());
            QVERIFY(e.load_slot()->isHidden());
        }
    }

    // An untouched form closes without a question. With pending changes the answer decides: Cancel
    // keeps the dialog open, Discard closes it, and neither sends anything.
    void closingAsksAboutPendingChanges()
    {
        EditPatient e("42", nullptr, kRecord);
        e.show();
        e.reject();
        QVERIFY(e.isHidden()); // nothing pending: closes at once
        QVERIFY(asked.isEmpty());

        EditPatient f("42", nullptr, kRecord);
        f.show();
        f.line("birthday")->setText("irgendwann"); // unreadable text counts as pending
        answer = QMessageBox::Cancel;
        f.reject();
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked[0].title, QString("Patient bearbeiten"));
        QCOMPARE(asked[0].text, QString("Die Änderungen sind noch nicht gespeichert."));
        QCOMPARE(asked[0].default_button, QMessageBox::Cancel);
        QVERIFY(f.isVisible());
        // Closing the window takes the same path as reject(), so a second question is recorded and
        // Cancel holds the dialog open again.
        f.close();
        QCOMPARE(asked.size(), 2);
        QVERIFY(f.isVisible());

        answer = QMessageBox::Discard;
        f.close();
        QVERIFY(f.isHidden());
        QCOMPARE(server.requestCount(), 0);
    }
};

QTEST_MAIN(TestEditPatient)
#include "test_edit_patient.moc"
