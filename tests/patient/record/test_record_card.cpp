/*
 * Drives the patient record page and its two entry dialogs against a fake HTTP server, then checks
 * the cards, the requests sent and the messages shown. The tests share one server, one fixed
 * clock, a message hook and a modal-dialog hook; init() puts routes, logs and canned answers back
 * before a test runs. A typical test registers routes, builds a page, calls set_patient() and
 * waits in settled(), because reads answer asynchronously, before it looks at the page or the
 * request log. Routes must be in place before the call that triggers the read. Dialogs are worked
 * by the modal lambda, which fills in the fields and returns the result code.
 */
#include "core/clock.h"
#include "core/edit/delete_once.h"
#include "core/worker_keeper.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/ui/dialogs.h"
#include "core/ui/load_slot.h"
#include "patient/colortag/colortag.h"
#include "patient/record/record_card.h"
#include "tests/support/fakeserver.h"

#include <QComboBox>
#include <QDateEdit>
#include <QJsonArray>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::Reply;

namespace {

// Passing QJsonValue::Undefined for category or by leaves the key out altogether, which is how a
// row stands for an entry without a category or author. The patient number matches patient().
QJsonObject entry(int id, const QString& date, const QJsonValue& category, const QJsonValue& by,
                  const QString& content = "Text")
{
    QJsonObject e{{"id", id}, {"patient_number", "42"}, {"entry_date", date}, {"content", content}};
    if (!category.isUndefined())
        e.insert("category", category);
    if (!by.isUndefined())
        e.insert("created_by", by);
    return e;
}

// The page's read answered (or none was started).
bool settled(const PatientRecordTabUI& page)
{
    // A failed read also counts as settled, so a test that cares about the outcome checks the
    // state afterwards. The wait runs the event loop, which lets answers reach the page. It
    // returns at once if the slot is not Loading, so it works after set_patient() or
    // load_entries() only because those switch the slot to Loading before they return.
    return QTest::qWaitFor([&] { return page.load_slot()->state() != LoadSlot::State::Loading; }, 10000);
}

QString child_text(QWidget* card, const char* name)
{
    auto* l = card->findChild<QLabel*>(name);
    return l ? l->text() : QStringLiteral("<none>");
}

} // namespace

class TestRecordCard : public QObject {
    Q_OBJECT

    FakeServer server;
    // This is "today" for the tests: a new entry is dated 2025-03-14, and the edit dialog falls
    // back to that day when a stored date can't be read.
    FixedClock fixed{QDateTime(QDate(2025, 3, 14), QTime(9, 30))};
    QList<msg::Request> messages;
    // Given for questions only; other kinds of message get Ok from the hook.
    QMessageBox::StandardButton answer = QMessageBox::Yes;
    // Runs per modal dialog; returns its result.
    std::function<int(QDialog*)> modal;
    // Raised before modal is called, so a lambda sees 1 during its first run. newEntry() uses this
    // to tell the reopened dialog from the first.
    int modal_runs = 0;

    // The patnum is a JSON number here, while answerForAPatientLeftIsDropped() passes it as a
    // string.
    QJsonObject patient() const { return {{"patnum", 42}, {"nr", "42"}, {"name", "Lang"}, {"prename", "Eva"}}; }

private Q_SLOTS:
    // Runs once for the whole class. The hooks capture this and the clock is handed over by
    // address, so both rely on the test object living until the last page is gone.
    void initTestCase()
    {
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        set_secret_store(std::make_shared<MemorySecretStore>());
        set_clock(&fixed);
        // Requests are appended in the order they are raised, so messages[0] is the question and
        // messages[1] the outcome where a test expects both.
        msg::set_hook([this](const msg::Request& r) {
            messages << r;
            return r.kind == msg::Kind::Question ? answer : QMessageBox::Ok;
        });
        // With no lambda set a dialog counts as cancelled, so a test that opens one by surprise
        // goes on instead of waiting for input.
        dialogs::set_modal_hook([this](QDialog* d) {
            ++modal_runs;
            return modal ? modal(d) : int(QDialog::Rejected);
        });
    }

    // Qt Test calls this before each test function and again before each data row, so rows don't
    // see each other's routes or messages.
    void init()
    {
        config::reset_for_tests();
        servcon::invalidate_cache();
        // Set afresh each time because unreachableServerSaysSo() points it elsewhere.
        config::update_config({{"base_url", server.baseUrl()}});
        server.resetRoutes();
        server.clearLog();
        messages.clear();
        modal = nullptr;
        modal_runs = 0;
        answer = QMessageBox::Yes;
        // Defaults for tests that don't care about tags or entries. Registering the same method
        // and path again replaces the reply, also in the middle of a test.
        server.on("POST", "color-tags/items/bulk", Reply::json(QJsonObject{}));
        server.on("GET", "patients/42/records", Reply::json(QJsonArray{}));
    }

    void loadsCardsInOrder()
    {
        // Each entry stands for one case: a normal one, the category "Allgemein", no category and
        // no author, an author without a real name, and a date that can't be read together with an
        // author the server doesn't know.
        server.on("GET", "patients/42/records",
                  Reply::json(QJsonArray{entry(1, "2024-03-07", "Befund", 7), entry(2, "2024-03-01", "Allgemein", 7),
                                         entry(3, "2024-02-01", QJsonValue::Undefined, QJsonValue::Undefined),
                                         entry(4, "2024-01-05", "Labor", 8), entry(5, "gestern", "Freitext", 9)}));
        server.on("GET", "userid/7", Reply::json(QJsonObject{{"prename", "Eva"}, {"name", "Lang"}, {"username", "el"}}));
        // An empty first name and a surname of one blank leave nothing to show, so the card of
        // entry 4 falls back to the username "mfa".
        server.on("GET", "userid/8", Reply::json(QJsonObject{{"prename", ""}, {"name", " "}, {"username", "mfa"}}));
        server.on("GET", "userid/9", Reply::error(404, "User not found"));
        // The answer is keyed by entry id as a string. Entries 2 to 5 have no key in it and must
        // end up with no badge, not with an error.
        server.on("POST", "color-tags/items/bulk",
                  Reply::json(QJsonObject{{"1", QJsonArray{QJsonObject{{"id", 3}, {"name", "Dringend"}, {"color", "#ff0000"}}}}}));

        PatientRecordTabUI page;
        page.set_patient(patient());
        // Nothing below waits again, so author names and tags must already be on the cards when
        // the slot leaves Loading.
        QVERIFY(settled(page));

        struct Row {
            const char* date;
            const char* badge; // "<none>": no badge
            const char* author;
            int tags;
        };
        // Readable dates turn from 2024-03-07 into 07.03.2024, while "gestern" is shown as stored.
        // "Allgemein" and a missing category both give no badge. A missing author and a failed
        // user read both give "Unbekannt".
        const Row expected[] = {{"07.03.2024", "Befund", "Eva Lang", 1},
                                {"01.03.2024", "<none>", "Eva Lang", 0},
                                {"01.02.2024", "<none>", "Unbekannt", 0},
                                {"05.01.2024", "Labor", "mfa", 0},
                                {"gestern", "Freitext", "Unbekannt", 0}};
        const QList<QWidget*> cards = page.cards();
        QCOMPARE(cards.size(), 5);
        for (int i = 0; i < 5; ++i) {
            QCOMPARE(child_text(cards[i], "date"), QString::fromUtf8(expected[i].date));
            QCOMPARE(child_text(cards[i], "category"), QString::fromUtf8(expected[i].badge));
            QCOMPARE(child_text(cards[i], "author"), QString::fromUtf8(expected[i].author));
            QCOMPARE(cards[i]->findChildren<ColorTagBadge*>().size(), expected[i].tags);
            // The card carries its entry as a property. The ids were served as 1 to 5, so card i
            // must hold id i + 1; this ties the card to its data and not just to its texts.
            QCOMPARE(cards[i]->property("entry").toJsonObject().value("id").toInt(), i + 1);
        }
        QVERIFY(page.empty_label()->isHidden());

        // The tags of all entries in one read; one read per author.
        const auto bulk = server.requestsTo("POST", "/color-tags/items/bulk");
        QCOMPARE(bulk.size(), 1);
        QCOMPARE(bulk[0].jsonObject().value("item_type").toString(), QString("record"));
        QCOMPARE(bulk[0].jsonObject().value("item_ids").toArray(), (QJsonArray{1, 2, 3, 4, 5}));
        // Entries 1 and 2 share author 7, yet the name is asked for once. User 9 answers 404 and
        // is not asked for a second time either.
        QCOMPARE(server.requestsTo("GET", "/userid/7").size(), 1);
        QCOMPARE(server.requestsTo("GET", "/userid/9").size(), 1);
    }

    // An empty list is a good answer: the page shows its hint, raises no message and skips the tag
    // read, as there are no ids to ask about.
    void emptyState()
    {
        server.on("GET", "patients/42/records", Reply::raw("[]", "application/json", 200));
        PatientRecordTabUI page;
        page.set_patient(patient());
        QVERIFY(settled(page));
        QVERIFY(page.cards().isEmpty());
        QVERIFY(!page.empty_label()->isHidden());
        // Only the first line and the blank line after it are pinned; the wording that follows is
        // free to change.
        QVERIFY(page.empty_label()->text().startsWith("Keine Einträge vorhanden\n\n"));
        QVERIFY(messages.isEmpty());
        QCOMPARE(server.requestsTo("POST", "/color-tags/items/bulk").size(), 0);
    }

    // A failed read is no empty record: the cards shown stay and the user
    // is told why, never "Keine Einträge vorhanden".
    void failedReadKeepsTheCards_data()
    {
        // The why column is what follows "Fehler beim Laden: " in the load slot.
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QString>("why");
        // The status is 200 in this row and the next, so the page can't go by the status alone:
        // HTML, or a JSON object where a list belongs, must count as a failed read.
        QTest::newRow("proxy page") << 200 << QByteArray("<html><body>Anmeldung</body></html>") << QByteArray("text/html")
                                    << QString("Unerwartete Antwort des Servers.");
        QTest::newRow("not a list") << 200 << QByteArray("{\"items\": []}") << QByteArray("application/json")
                                    << QString("Unerwartete Antwort des Servers.");
        // Here the server gives a reason in "detail", and that text is shown in place of the
        // general one.
        QTest::newRow("server error") << 500 << QByteArray("{\"detail\": \"kaputt\"}") << QByteArray("application/json")
                                      << QString("kaputt");
    }
    void failedReadKeepsTheCards()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, type);
        QFETCH(QString, why);
        const QJsonArray one{QJsonObject{{"id", 1}, {"entry_date", "2024-03-07"}, {"content", "Befund besprochen"}}};
        server.on("GET", "patients/42/records", Reply::json(one));
        PatientRecordTabUI page;
        page.set_patient(patient());
        QVERIFY(settled(page));
        QCOMPARE(page.cards().size(), 1);

        // The first read put one card up. Only now does the route turn bad, so the second read has
        // something to lose.
        server.on("GET", "patients/42/records", Reply::raw(body, type, status));
        page.load_entries();
        QVERIFY(settled(page));
        QCOMPARE(page.cards().size(), 1);
        QVERIFY(page.empty_label()->isHidden());
        // Said where the entries are, with "Erneut laden", which reads again.
        QVERIFY(messages.isEmpty());
        QCOMPARE(page.load_slot()->state(), LoadSlot::State::Failed);
        QCOMPARE(page.load_slot()->text(), "Fehler beim Laden: " + why);
        // The retry meets a good but empty list. Now the card does go and the hint appears, which
        // is the difference between an empty record and a failed read.
        server.on("GET", "patients/42/records", Reply::json(QJsonArray{}));
        page.load_slot()->retry_button()->click();
        QVERIFY(settled(page));
        QCOMPARE(page.load_slot()->state(), LoadSlot::State::Done);
        QVERIFY(page.cards().isEmpty());
        QVERIFY(!page.empty_label()->isHidden());
    }

    // A colour tag the server did not assign: the page says why above the
    // cards (the next good read takes it away).
    void refusedTagIsSaid()
    {
        // The tag route in init() answers {}, so the card starts without a tag and the menu offers
        // "Labor" from the list registered next.
        server.on("GET", "patients/42/records", Reply::json(QJsonArray{entry(5, "2024-03-07", "Befund", QJsonValue::Undefined)}));
        server.on("GET", "color-tags", Reply::json(QJsonArray{QJsonObject{{"id", 2}, {"name", "Labor"}, {"color", "#00aa00"}}}));
        server.on("POST", "color-tags/assign", Reply::error(403, "Farbtags darf nur die Praxisleitung vergeben."));
        PatientRecordTabUI page;
        page.set_patient(patient());
        QVERIFY(settled(page));
        QCOMPARE(page.cards().size(), 1);
        QVERIFY(page.failure_label()->isHidden());
        auto* tags = page.cards().first()->findChild<ColorTagAssignButton*>();
        QVERIFY(tags);
        // The menu is built but not opened, so the test can trigger an action without a popup
        // waiting for the mouse.
        QMenu* menu = tags->build_menu();
        QVERIFY(menu);
        QAction* labor = nullptr;
        // Actions that carry no data are passed over; the tag's action is known by its valid data.
        // One tag is served, so one match is expected.
        for (QAction* a : menu->actions())
            if (a->data().isValid())
                labor = a;
        QVERIFY(labor);
        labor->trigger();
        // The refusal arrives after trigger() has returned, hence the retrying check. The text
        // must be the server's own, and the card must stay.
        QTRY_VERIFY(!page.failure_label()->isHidden());
        QCOMPARE(page.failure_label()->text(), QString("Farbtags darf nur die Praxisleitung vergeben."));
        QCOMPARE(page.cards().size(), 1);
        QVERIFY(messages.isEmpty());
        page.load_entries();
        QVERIFY(settled(page));
        QVERIFY(page.failure_label()->isHidden());
    }

    void unreachableServerSaysSo()
    {
        // No server of this test listens there, so the connection itself fails and no HTTP status
        // exists. Only the prefix is checked, because the rest comes from the network layer and
        // can differ between platforms.
        config::update_config({{"base_url", "http://127.0.0.1:9/"}});
        PatientRecordTabUI page;
        page.set_patient(patient());
        QVERIFY(settled(page));
        QVERIFY(page.load_slot()->text().startsWith("Fehler beim Laden: "));
    }

    // The newest question wins: the entries of a patient left while they
    // were read never show under the next one.
    void answerForAPatientLeftIsDropped()
    {
        Reply slow = Reply::json(QJsonArray{entry(1, "2024-03-07", "Befund", QJsonValue::Undefined)});
        // Long enough for the first read to be still open when the second patient is set.
        slow.delayMs = 1000;
        server.on("GET", "patients/42/records", slow);
        server.on("GET", "patients/43/records", Reply::json(QJsonArray{}));
        PatientRecordTabUI page;
        page.set_patient(patient());
        // The slot is Loading as soon as set_patient() returns, before the event loop runs.
        // settled() depends on that.
        QCOMPARE(page.load_slot()->state(), LoadSlot::State::Loading);
        QCOMPARE(page.load_slot()->text(), LoadSlot::loading_text());
        page.set_patient({{"patnum", "43"}});
        QVERIFY(settled(page));
        // The page has settled on patient 43 by now, but the worker for 42 may still be waiting
        // for its delayed reply.
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10)));
        // Runs the event loop so that a result the late worker posted would reach the page.
        // Without this the check could pass merely because the old answer had not been delivered
        // yet.
        QTest::qWait(50);
        QVERIFY(page.cards().isEmpty());
        QVERIFY(!page.empty_label()->isHidden());
        // Shows that the first read really went out, so an answer did exist that had to be
        // dropped.
        QCOMPARE(server.requestsTo("GET", "/patients/42/records").size(), 1);
    }

    void noPatientNoRequest_data()
    {
        QTest::addColumn<QJsonObject>("record");
        QTest::newRow("empty") << QJsonObject{};
        // A name alone is not enough: an empty patnum and a null nr both count as no number.
        QTest::newRow("names only") << QJsonObject{{"name", "Lang"}, {"patnum", ""}, {"nr", QJsonValue()}};
    }
    void noPatientNoRequest()
    {
        QFETCH(QJsonObject, record);
        PatientRecordTabUI page;
        page.set_patient(record);
        QVERIFY(settled(page));
        page.load_entries();
        QVERIFY(settled(page));
        page.add_new_entry();
        // Setting the patient, reloading and adding an entry together send no request, open no
        // dialog and raise a single message.
        QCOMPARE(server.requestCount(), 0);
        QCOMPARE(modal_runs, 0);
        QCOMPARE(messages.size(), 1);
        QCOMPARE(messages[0].text, QString("Kein Patient ausgewählt."));
    }

    void newEntry_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("stored");
        // Success needs both a status of 200 or 201 and an entry in the body. A 201 with {} or a
        // 202 with an id is reported as not saved.
        QTest::newRow("201 with the entry") << 201 << QByteArray("{\"id\": 9}") << true;
        QTest::newRow("200 with the entry") << 200 << QByteArray("{\"id\": 9}") << true;
        QTest::newRow("201 with {}") << 201 << QByteArray("{}") << false;
        QTest::newRow("202 with the entry") << 202 << QByteArray("{\"id\": 9}") << false;
        QTest::newRow("422") << 422 << QByteArray("{\"detail\": \"x\"}") << false;
    }
    void newEntry()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, stored);
        server.on("POST", "patients/records", Reply::raw(body, "application/json", status));
        PatientRecordTabUI page;
        page.set_patient(patient());
        QVERIFY(settled(page));
        // Drops the page's first list read from the log, so the GET count below covers only what
        // add_new_entry() causes.
        server.clearLog();
        QString heading;
        modal = [&](QDialog* d) {
            auto* dialog = qobject_cast<NewEntryDialog*>(d);
            if (!dialog || modal_runs > 1) // a failure opens it again: cancel then
                return int(QDialog::Rejected);
            // The texts of all labels are joined, so the comparison with the heading also shows
            // that no other label in the dialog carries text.
            for (QLabel* l : dialog->findChildren<QLabel*>())
                heading += l->text();
            dialog->editor()->setPlainText("RR 130/80");
            return int(QDialog::Accepted);
        };
        page.add_new_entry();
        // The entry is made on a worker: the card is back at once.
        QTRY_COMPARE_WITH_TIMEOUT(messages.size(), 1, 10000);
        QCOMPARE(heading, QString("Neuer Eintrag für Patient Lang, Eva"));
        const auto posts = server.requestsTo("POST", "/patients/records");
        QCOMPARE(posts.size(), 1);
        // The date comes from the fixed clock and the category is the dialog's default, since the
        // lambda sets only the text. The whole body is compared, so an extra key fails as well.
        QCOMPARE(posts[0].jsonObject(), (QJsonObject{{"patient_number", "42"}, {"entry_date", "2025-03-14"},
                                                     {"content", "RR 130/80"}, {"category", "Allgemein"}}));
        QCOMPARE(messages.size(), 1);
        QCOMPARE(messages[0].title, stored ? QString("Erfolg") : QString("Fehler"));
        QCOMPARE(messages[0].text, stored ? QString("Eintrag wurde gespeichert.")
                                          : QString("Eintrag konnte nicht gespeichert werden."));
        // The look before the write, and the reload after a stored one.
        QCOMPARE(server.requestsTo("GET", "/patients/42/records").size(), stored ? 2 : 1);
        QTRY_COMPARE_WITH_TIMEOUT(modal_runs, stored ? 1 : 2, 10000); // the text is offered again after a failure
    }

    void editKeepsWhatWasNotTouched_data()
    {
        QTest::addColumn<QString>("date");
        QTest::addColumn<QJsonValue>("category");
        QTest::addColumn<QString>("newDate");     // empty: leave the date
        QTest::addColumn<QString>("newCategory"); // empty: leave the combo
        QTest::addColumn<QString>("sentDate");
        QTest::addColumn<QString>("sentCategory");
        // The text is changed in each row, so a PUT is due each time; "untouched" refers to the
        // date and the category.
        QTest::newRow("untouched") << "2024-02-29" << QJsonValue("Befund") << "" << "" << "2024-02-29" << "Befund";
        QTest::newRow("unknown category survives")
            << "2024-02-29" << QJsonValue("Befundbericht") << "" << "" << "2024-02-29" << "Befundbericht";
        // The word must go back in the case it was stored in.
        QTest::newRow("upper-case word survives") << "2024-02-29" << QJsonValue("DRINGEND") << "" << "" << "2024-02-29"
                                                  << "DRINGEND";
        // A date field can't hold "gestern" and shows some day instead. As the user didn't touch
        // it, the stored word is sent and not the day shown.
        QTest::newRow("unreadable date kept") << "gestern" << QJsonValue("Labor") << "" << "" << "gestern" << "Labor";
        // The one row where something not stored is sent: without a category the entry is saved as
        // "Allgemein".
        QTest::newRow("missing category") << "2024-02-29" << QJsonValue(QJsonValue::Undefined) << "" << ""
                                          << "2024-02-29" << "Allgemein";
        QTest::newRow("changed") << "2024-02-29" << QJsonValue("Befundbericht") << "2024-03-01" << "Therapie"
                                 << "2024-03-01" << "Therapie";
    }
    void editKeepsWhatWasNotTouched()
    {
        QFETCH(QString, date);
        QFETCH(QJsonValue, category);
        QFETCH(QString, newDate);
        QFETCH(QString, newCategory);
        QFETCH(QString, sentDate);
        QFETCH(QString, sentCategory);
        server.on("PUT", "patients/records/5", Reply::json(QJsonObject{{"id", 5}}));
        server.on("GET", "patients/42/records", Reply::json(QJsonArray{entry(5, date, category, 7, "Alter Text")}));
        PatientRecordTabUI page;
        page.set_patient(patient());
        QVERIFY(settled(page));
        server.clearLog();
        modal = [&](QDialog* d) {
            auto* dialog = qobject_cast<EntryEditDialog*>(d);
            if (!dialog)
                return int(QDialog::Rejected);
            dialog->editor()->setPlainText("Neuer Text");
            if (!newDate.isEmpty())
                dialog->date_edit()->setDate(QDate::fromString(newDate, Qt::ISODate));
            // The entry is looked up by its item data, not by its visible text; the data is the
            // word sent to the server.
            if (!newCategory.isEmpty())
                dialog->category_combo()->setCurrentIndex(dialog->category_combo()->findData(newCategory));
            return int(QDialog::Accepted);
        };
        page.edit_entry(entry(5, date, category, 7, "Alter Text"));
        QTRY_VERIFY_WITH_TIMEOUT(!messages.isEmpty(), 10000); // saved on a worker
        const auto puts = server.requestsTo("PUT", "/patients/records/5");
        QCOMPARE(puts.size(), 1);
        // Compares the whole body: the id is only in the path, and neither the author nor the
        // patient number is sent along.
        QCOMPARE(puts[0].jsonObject(),
                 (QJsonObject{{"entry_date", sentDate}, {"content", "Neuer Text"}, {"category", sentCategory}}));
        QCOMPARE(messages.size(), 1);
        QCOMPARE(messages[0].text, QString("Eintrag wurde aktualisiert."));
    }

    // An edit that changes nothing sends nothing and claims no update.
    void editWithoutAChangeSaysNothing()
    {
        server.on("GET", "patients/42/records", Reply::json(QJsonArray{entry(5, "2024-02-29", "Labor", 7, "Alter Text")}));
        PatientRecordTabUI page;
        page.set_patient(patient());
        QVERIFY(settled(page));
        server.clearLog();
        messages.clear();
        // Accepts the dialog as it opened, so date, category and text still equal the stored
        // entry.
        modal = [&](QDialog* d) { return qobject_cast<EntryEditDialog*>(d) ? int(QDialog::Accepted) : int(QDialog::Rejected); };
        page.edit_entry(entry(5, "2024-02-29", "Labor", 7, "Alter Text"));
        QCOMPARE(server.requestsTo("PUT", "/patients/records/5").size(), 0);
        QCOMPARE(messages.size(), 0);
    }

    void editDialogStartsAtTheEntry()
    {
        EntryEditDialog known(entry(5, "2024-02-29", "Labor", 7));
        QCOMPARE(known.date_edit()->date(), QDate(2024, 2, 29));
        QCOMPARE(known.date_edit()->displayFormat(), QString("dd.MM.yyyy"));
        QCOMPARE(record_card::combo_word(known.category_combo()), QString("Labor"));
        // Seven choices are the fixed list. The second dialog below has eight, because a category
        // not in that list is added as a further item and selected; otherwise saving would replace
        // it.
        QCOMPARE(known.category_combo()->count(), 7);
        EntryEditDialog unreadable(entry(5, "gestern", "Befundbericht", 7));
        // An unreadable date starts the field at today's date from the fixed clock. This is why
        // saving has to know whether the field was touched.
        QCOMPARE(unreadable.date_edit()->date(), QDate(2025, 3, 14));
        QCOMPARE(unreadable.category_combo()->count(), 8);
        QCOMPARE(unreadable.category_combo()->currentText(), QString("Befundbericht"));
    }

    void deleteEntry_data()
    {
        QTest::addColumn<bool>("yes");
        QTest::addColumn<QString>("reply"); // ok, refused, dropped (after deleting), kept (dropped, not deleted)
        QTest::addColumn<QString>("result"); // the message after the question
        // -1 means the number is not checked. A plain delete reads once, for the reload; a dropped
        // connection that did delete reads twice, to look whether the entry is gone and then to
        // reload.
        QTest::addColumn<int>("reads");      // list reads after the question
        // An empty result means that the question is the only message.
        QTest::newRow("No sends nothing") << false << "ok" << "" << 0;
        QTest::newRow("deleted") << true << "ok" << "Eintrag wurde gelöscht." << 1;
        QTest::newRow("refused") << true << "refused" << "Eintrag konnte nicht gelöscht werden." << 0;
        // No answer after the server deleted: the look finds it gone.
        QTest::newRow("dropped after deleting") << true << "dropped" << "Eintrag wurde gelöscht." << 2;
        // The look finds the entry still listed, so the page reports that it was not deleted and
        // does not reload.
        QTest::newRow("dropped, still listed") << true << "kept" << edit::not_deleted_text() << 1;
        // The look fails as well, so the page can claim neither outcome and has a text of its own
        // for that.
        QTest::newRow("dropped, list unreadable") << true << "unreadable" << edit::unknown_delete_text() << -1;
    }
    void deleteEntry()
    {
        QFETCH(bool, yes);
        QFETCH(QString, reply);
        QFETCH(QString, result);
        QFETCH(int, reads);
        // The delay on the good reply keeps the delete running while the button state and the
        // second call are checked. "dropped" keeps the empty list from init(), which is what makes
        // entry 5 look deleted.
        if (reply == "ok")
            server.on("DELETE", "patients/records/5", Reply::json(QJsonObject{{"message", "success"}}).withDelay(300));
        else if (reply == "refused")
            server.on("DELETE", "patients/records/5", Reply::error(404, "nope"));
        else
            server.on("DELETE", "patients/records/5", Reply::dropConnection());
        if (reply == "kept")
            server.on("GET", "patients/42/records", Reply::json(QJsonArray{entry(5, "2024-02-29", "Labor", 7)}));
        if (reply == "unreadable")
            server.on("GET", "patients/42/records", Reply::dropConnection());
        PatientRecordTabUI page;
        page.set_patient(patient());
        // In the "unreadable" row this first read fails too, which still counts as settled.
        QVERIFY(settled(page));
        server.clearLog();
        messages.clear();
        answer = yes ? QMessageBox::Yes : QMessageBox::No;
        // Takes the place of the card's delete button. It is handed to delete_entry() directly, so
        // no card has to be clicked.
        QPushButton button;
        page.delete_entry(entry(5, "2024-02-29", "Labor", 7), &button);
        if (yes) {
            QVERIFY(!button.isEnabled()); // off while the delete runs
            page.delete_entry(entry(5, "2024-02-29", "Labor", 7), &button); // a second click sends nothing
        }
        // One message for the question, and a second for the outcome where one is expected.
        QTRY_VERIFY_WITH_TIMEOUT(messages.size() >= (result.isEmpty() ? 1 : 2), 20000);
        // Lets the reload finish too, so that the request counts below are final.
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(20)));
        QCOMPARE(messages[0].title, QString("Eintrag löschen"));
        // Pressing Enter by habit must not delete.
        QCOMPARE(messages[0].default_button, QMessageBox::No);
        QCOMPARE(server.requestsTo("DELETE", "/patients/records/5").size(), yes ? 1 : 0);
        if (result.isEmpty())
            QCOMPARE(messages.size(), 1);
        else
            QCOMPARE(messages[1].text, result);
        if (reads >= 0)
            QCOMPARE(server.requestsTo("GET", "/patients/42/records").size(), reads);
        // Holds for each row, the refused question and the failed deletes included.
        QVERIFY(button.isEnabled());
    }

    // The text sits on the ruled lines: one rule per line, whether the line
    // ends in the text or is wrapped.
    void textFollowsTheRules_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("lines");
        // The column lines is the exact count, or -1 where wrapping depends on the font at hand.
        QTest::newRow("six lines") << "RR 130/80\nPuls 72\nTemp 36,8\nSpO2 98 %\nGewicht 81 kg\nBZ 104" << 400 << 6;
        QTest::newRow("wrapped")
            << QString("Patient klagt seit drei Wochen über zunehmende Belastungsdyspnoe und nächtlichen Husten. ").repeated(4)
            << 300 << -1;
    }

    void textFollowsTheRules()
    {
        QFETCH(QString, text);
        QFETCH(int, width);
        QFETCH(int, lines);
        LinedTextWidget w(text, false);
        const int step = w.pitch();
        // A pitch below the font's line spacing would let the text run off its rules.
        QVERIFY(step >= QFontMetrics(w.font()).lineSpacing());
        const int height = w.heightForWidth(width);
        // The height is a whole number of rules plus 10 pixels. With a pitch of 20, six lines give
        // 6 * 20 + 10 = 130, and (130 - 10) % 20 is 0.
        QCOMPARE((height - 10) % step, 0);
        // The widget is at least 100 pixels high, so the floor applies when the lines need less.
        if (lines > 0)
            QCOMPARE(height, std::max(100, lines * step + 10));
        else
            QVERIFY((height - 10) / step >= 5);
    }

    // Category and content come from stored data and may hold characters that look like markup;
    // they must appear as typed.
    void contentIsPlainText()
    {
        server.on("GET", "patients/42/records",
                  Reply::json(QJsonArray{entry(1, "2024-03-07", "<b>Befund</b>", QJsonValue::Undefined, "<img src=x>")}));
        PatientRecordTabUI page;
        page.set_patient(patient());
        QVERIFY(settled(page));
        QCOMPARE(page.cards().size(), 1);
        auto* lined = page.cards()[0]->findChild<LinedTextWidget*>();
        QVERIFY(lined);
        QCOMPARE(lined->text(), QString("<img src=x>"));
        auto* badge = page.cards()[0]->findChild<QLabel*>("category");
        QCOMPARE(badge->text(), QString("<b>Befund</b>"));
        // text() returns the raw string whatever the format, and a QLabel left on its default
        // guesses rich text from such a string. Only the format shows that the tags are not
        // interpreted.
        QCOMPARE(badge->textFormat(), Qt::PlainText);
    }
};

// The test class is declared in this .cpp, so the moc output has to be included after it for
// Q_OBJECT to link.
QTEST_MAIN(TestRecordCard)
#include "test_record_card.moc"
