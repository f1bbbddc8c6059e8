#include "core/clock.h"
#include "core/edit/record_edit.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/worker_keeper.h"
#include "tests/support/fakeserver.h"
#include "tests/support/record_store.h"

#include <QDialog>
#include <QJsonArray>
#include <QScopeGuard>
#include <QTest>

#include <atomic>
#include <optional>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::RecordStore;
using quendal::test::Reply;

namespace {

const QJsonObject kStored{{"id", 7}, {"title", "Kontrolle"}, {"phone", "0761 1"}, {"desc", QJsonValue::Null}};

edit::Route route_to(const QString& path, bool whole = false)
{
    edit::Route r;
    r.read = [path] { return servcon::send_request("GET", path).expect(servcon::Expect::Object); };
    r.write = [path, whole](const QJsonObject& body) {
        const QByteArray method = whole ? "PUT" : "PATCH";
        return servcon::send_request(method, path, QJsonValue(body));
    };
    r.whole = whole;
    r.key = {{"id", 7}};
    return r;
}

// A save as a window makes it, waited for here.
edit::Outcome save_now(edit::RecordEdit& edit, const QJsonObject& now, const edit::Route& route,
                       const edit::Labels& labels = {})
{
    std::optional<edit::Outcome> got;
    edit.save_async(nullptr, now, route, labels, [&](const edit::Outcome& o) { got = o; });
    if (!QTest::qWaitFor([&] { return got.has_value(); }, 60000))
        qFatal("the save did not finish");
    return *got;
}

} // namespace

class TestRecordEdit : public QObject {
    Q_OBJECT

    FakeServer server;
    QList<msg::Request> asked;
    QMessageBox::StandardButton answer = QMessageBox::Cancel;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        set_secret_store(std::make_shared<MemorySecretStore>());
        msg::set_hook([this](const msg::Request& r) {
            asked.append(r);
            return answer;
        });
    }
    void cleanupTestCase() { msg::set_hook({}); }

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

    // What counts as a change and as a colleague's change.
    void fields()
    {
        const QJsonObject shown{{"title", "A"}, {"desc", ""}, {"tags", QJsonArray{"x"}}};
        QCOMPARE(edit::changed_fields(shown, shown), QJsonObject());
        QCOMPARE(edit::changed_fields(shown, {{"title", "B"}, {"desc", ""}, {"tags", QJsonArray{"x", "y"}}}),
                 (QJsonObject{{"title", "B"}, {"tags", QJsonArray{"x", "y"}}}));
        // A field the window did not show before is a change once it has a value.
        QCOMPARE(edit::changed_fields({}, {{"note", QJsonValue::Null}, {"n", 0}}), (QJsonObject{{"n", 0}}));

        const QJsonObject opened{{"title", "A"}, {"desc", QJsonValue::Null}};
        const QJsonObject changes{{"title", "B"}, {"desc", "neu"}};
        QCOMPARE(edit::conflicting_fields(opened, opened, changes), QStringList());
        // A server that leaves an empty field out changed nothing.
        QCOMPARE(edit::conflicting_fields(opened, {{"title", "A"}}, changes), QStringList());
        QCOMPARE(edit::conflicting_fields(opened, {{"title", "C"}, {"desc", "x"}}, changes),
                 (QStringList{"desc", "title"}));
        // The colleague typed the same: nothing to ask.
        QCOMPARE(edit::conflicting_fields(opened, {{"title", "B"}}, changes), QStringList());
        // Fields this save does not write are never asked about.
        QCOMPARE(edit::conflicting_fields(opened, {{"title", "A"}, {"phone", "1"}}, {{"desc", "x"}}), QStringList());
    }

    // The question names the fields in the window's order and shows their
    // values as the window does.
    void question_reads_like_the_window()
    {
        const QJsonObject changes{{"start", "2026-12-22T12:00:00"},
                                  {"day", "2026-12-22"},
                                  {"title", "2026-12-22 ist kein Datum hier"},
                                  {"doctors", QJsonArray{2, 5}},
                                  {"zzz", "x"}};
        const edit::Fields fields{{"title", "Titel"},
                                  {"start", "Beginn"},
                                  {"day", "Tag"},
                                  {"doctors", "Ärzte", [](const QJsonValue& v) {
                                       return QString("%1 Ärzte").arg(v.toArray().size());
                                   }}};
        QCOMPARE(edit::input_text_in(changes, fields),
                 QString("Ihre ungespeicherten Eingaben:\nTitel: 2026-12-22 ist kein Datum hier\n"
                         "Beginn: 22.12.2026 12:00\nTag: 22.12.2026\nÄrzte: 2 Ärzte\nzzz: x"));
        QCOMPARE(edit::conflict_text_in({"zzz", "start", "title"}, fields),
                 QString("Dieser Eintrag wurde inzwischen an einem anderen Arbeitsplatz geändert (Titel, Beginn, zzz). "
                         "Ihre Änderung trotzdem speichern?"));
        // By labels alone the dates read German as well.
        QCOMPARE(edit::input_text({{"start", "2026-12-22T12:00:00"}}, edit::Labels{{"start", "Beginn"}}),
                 QString("Ihre ungespeicherten Eingaben:\nBeginn: 22.12.2026 12:00"));
    }

    void second_writer_data()
    {
        QTest::addColumn<bool>("whole");
        QTest::addColumn<QString>("other_field"); // what the colleague changes meanwhile
        QTest::addColumn<int>("answer");
        QTest::addColumn<int>("result");
        QTest::addColumn<QJsonObject>("on_server");

        const QJsonObject both = [] {
            QJsonObject r = kStored;
            r.insert("title", "Nachsorge");
            r.insert("phone", "0761 2");
            return r;
        }();
        QJsonObject colleague = kStored;
        colleague.insert("title", "Nachsorge (Kollege)");
        QJsonObject mine = kStored;
        mine.insert("title", "Nachsorge");

        QTest::newRow("PATCH, another field") << false << "phone" << int(QMessageBox::NoButton)
                                              << int(edit::Result::Saved) << both;
        QTest::newRow("PUT, another field") << true << "phone" << int(QMessageBox::NoButton)
                                            << int(edit::Result::Saved) << both;
        QTest::newRow("same field, Speichern") << false << "title" << int(QMessageBox::Save)
                                               << int(edit::Result::Saved) << mine;
        QTest::newRow("same field, Neu laden") << false << "title" << int(QMessageBox::Reset)
                                               << int(edit::Result::Reload) << colleague;
        QTest::newRow("same field, Abbrechen") << false << "title" << int(QMessageBox::Cancel)
                                               << int(edit::Result::Cancelled) << colleague;
        QTest::newRow("PUT, same field, Speichern") << true << "title" << int(QMessageBox::Save)
                                                    << int(edit::Result::Saved) << mine;
    }

    // A colleague saves between opening and saving: both changes stay, or the
    // question comes and each answer does what it says.
    void second_writer()
    {
        QFETCH(bool, whole);
        QFETCH(QString, other_field);
        QFETCH(int, answer);
        QFETCH(int, result);
        QFETCH(QJsonObject, on_server);
        this->answer = QMessageBox::StandardButton(answer);

        RecordStore store(server, kStored, "item/7");
        edit::RecordEdit edit;
        const QJsonObject shown{{"title", "Kontrolle"}, {"phone", "0761 1"}, {"desc", ""}};
        edit.open(kStored, shown);
        store.change(other_field, other_field == "phone" ? QJsonValue("0761 2") : QJsonValue("Nachsorge (Kollege)"));

        QJsonObject now = shown;
        now.insert("title", "Nachsorge");
        const edit::Outcome out =
            save_now(edit, now, route_to("item/7", whole), {{"title", "Titel"}, {"phone", "Telefon"}});
        QCOMPARE(int(out.result), result);
        QCOMPARE(store.record(), on_server);
        if (other_field == "phone") {
            QVERIFY(asked.isEmpty());
            QCOMPARE(store.last_body(), whole ? on_server : QJsonObject({{"id", 7}, {"title", "Nachsorge"}}));
        } else {
            QCOMPARE(asked.size(), 1);
            QCOMPARE(asked[0].text, QString("Dieser Eintrag wurde inzwischen an einem anderen Arbeitsplatz geändert "
                                            "(Titel). Ihre Änderung trotzdem speichern?"));
            QCOMPARE(asked[0].informative, QString("Ihre ungespeicherten Eingaben:\nTitel: Nachsorge"));
            QVERIFY(asked[0].buttons == (QMessageBox::Save | QMessageBox::Reset | QMessageBox::Cancel));
        }
        if (out.result == edit::Result::Reload)
            QCOMPARE(out.record, on_server); // the window shows the server's record
        if (out.result == edit::Result::Saved) {
            QCOMPARE(out.record, on_server);
            QCOMPARE(edit.changes(now), QJsonObject());
            // The window still shows the phone it read: sending that later is
            // a change of what it showed, not of the colleague's value.
            QCOMPARE(edit.record().value("title"), on_server.value("title"));
            QCOMPARE(edit.record().value("phone"), kStored.value("phone"));
        } else {
            QCOMPARE(store.writes(), 0);
        }
    }

    // A window that keeps its values after a save: a colleague's phone the
    // write took in is not sent back when the window's (older) phone is
    // changed next; that asks.
    void next_save_compares_with_what_the_window_shows()
    {
        RecordStore store(server, kStored, "item/7");
        edit::RecordEdit edit;
        const QJsonObject shown{{"title", "Kontrolle"}, {"phone", "0761 1"}};
        edit.open(kStored, shown);
        store.change("phone", "0761 2");
        QJsonObject now = shown;
        now.insert("title", "Nachsorge");
        QCOMPARE(int(save_now(edit, now, route_to("item/7")).result), int(edit::Result::Saved));
        QVERIFY(asked.isEmpty());
        now.insert("phone", "0761 3");
        answer = QMessageBox::Cancel;
        QCOMPARE(int(save_now(edit, now, route_to("item/7")).result), int(edit::Result::Cancelled));
        QCOMPARE(asked.size(), 1);
        QCOMPARE(store.record().value("phone").toString(), QString("0761 2"));
    }

    // The version of the look goes with the write; a colleague's save in
    // between makes the server refuse it (412) and the helper looks again.
    void conditional_write_data()
    {
        QTest::addColumn<bool>("whole");
        QTest::addColumn<QString>("theirs");
        QTest::addColumn<int>("result");
        QTest::addColumn<QJsonObject>("on_server");
        QJsonObject both = kStored;
        both.insert("title", "Nachsorge");
        both.insert("phone", "0761 2");
        QJsonObject kept = kStored;
        kept.insert("title", "Kollege");
        QTest::newRow("PATCH, another field") << false << "phone" << int(edit::Result::Saved) << both;
        QTest::newRow("PUT, another field") << true << "phone" << int(edit::Result::Saved) << both;
        QTest::newRow("PATCH, same field: asks") << false << "title" << int(edit::Result::Cancelled) << kept;
        QTest::newRow("PUT, same field: asks") << true << "title" << int(edit::Result::Cancelled) << kept;
    }
    void conditional_write()
    {
        QFETCH(bool, whole);
        QFETCH(QString, theirs);
        QFETCH(int, result);
        QFETCH(QJsonObject, on_server);
        answer = QMessageBox::Cancel;
        RecordStore store(server, kStored, "item/7");
        store.versioned();
        store.before_write([theirs](RecordStore& s) { s.change(theirs, theirs == "phone" ? "0761 2" : "Kollege"); });
        edit::RecordEdit edit;
        edit.open(kStored, kStored);
        QJsonObject now = kStored;
        now.insert("title", "Nachsorge");
        const edit::Outcome out = save_now(edit, now, route_to("item/7", whole), {{"title", "Titel"}});
        QCOMPARE(int(out.result), result);
        QCOMPARE(store.refused(), 1);
        QCOMPARE(store.record(), on_server);
        QCOMPARE(asked.size(), theirs == "title" ? 1 : 0);
        const QList<test::RecordedRequest> writes = server.requestsTo(whole ? "PUT" : "PATCH", "/item/7");
        QVERIFY(!writes.isEmpty());
        QCOMPARE(writes.first().header("If-Match"), QByteArray("\"1\""));
    }

    // A server that keeps refusing (colleagues saving again and again): after
    // a few rounds the user is told, nothing is lost.
    void refused_again_and_again()
    {
        RecordStore store(server, kStored, "item/7");
        server.on("PATCH", "item/7", Reply::error(412, "Precondition Failed"));
        edit::RecordEdit edit;
        edit.open(kStored, kStored);
        QJsonObject now = kStored;
        now.insert("title", "Nachsorge");
        const edit::Outcome out = save_now(edit, now, route_to("item/7"));
        QCOMPARE(int(out.result), int(edit::Result::Failed));
        QCOMPARE(out.reply.error(), edit::version_conflict_text());
        QCOMPARE(server.requestsTo("PATCH", "/item/7").size(), 4);
        QCOMPARE(edit.changes(now).value("title").toString(), QString("Nachsorge")); // still to be saved
    }

    // A server without versions sends no ETag: the write carries no If-Match.
    void no_version_no_precondition()
    {
        RecordStore store(server, kStored, "item/7");
        edit::RecordEdit edit;
        edit.open(kStored, kStored);
        QJsonObject now = kStored;
        now.insert("title", "Nachsorge");
        QCOMPARE(int(save_now(edit, now, route_to("item/7")).result), int(edit::Result::Saved));
        QVERIFY(!server.requestsTo("PATCH", "/item/7").value(0).hasHeader("If-Match"));
    }

    // A read of a list that holds the record names the list's version, not
    // the record's: the write goes without a precondition.
    void list_read_sends_no_version()
    {
        RecordStore store(server, kStored, "item/7");
        server.on("GET", "items", Reply::json(QJsonArray{kStored}).withHeader("ETag", "\"list-3\""));
        edit::Route route = route_to("item/7");
        route.read = [] { return servcon::send_request("GET", "items"); };
        route.unwrap = [](const QJsonValue& v) { return v.toArray().first().toObject(); };
        edit::RecordEdit edit;
        edit.open(kStored, kStored);
        QJsonObject now = kStored;
        now.insert("title", "Nachsorge");
        QCOMPARE(int(save_now(edit, now, route).result), int(edit::Result::Saved));
        QVERIFY(!server.requestsTo("PATCH", "/item/7").value(0).hasHeader("If-Match"));
    }

    void nothing_changed_sends_nothing()
    {
        edit::RecordEdit edit;
        edit.open(kStored, {{"title", "Kontrolle"}});
        const edit::Outcome out = save_now(edit, {{"title", "Kontrolle"}}, route_to("item/7"));
        QCOMPARE(int(out.result), int(edit::Result::Unchanged));
        QCOMPARE(server.requestCount(), 0);
    }

    void deleted_meanwhile_or_unreadable_writes_nothing()
    {
        RecordStore store(server, kStored, "item/7");
        store.remove();
        edit::RecordEdit edit;
        edit.open(kStored, {{"title", "Kontrolle"}});
        edit::Outcome out = save_now(edit, {{"title", "Neu"}}, route_to("item/7"));
        QCOMPARE(int(out.result), int(edit::Result::Deleted));
        QCOMPARE(asked.size(), 1);
        QCOMPARE(int(asked[0].kind), int(msg::Kind::Warning));
        QCOMPARE(asked[0].text, edit::deleted_text());
        QCOMPARE(server.requestsTo("PATCH", "/item/7").size(), 0);

        // A proxy's page in place of the record: no write on a guess.
        server.resetRoutes();
        server.on("GET", "item/7", Reply::text("<html>Anmeldung</html>"));
        auto& patch = server.on("PATCH", "item/7", Reply::json(kStored));
        out = save_now(edit, {{"title", "Neu"}}, route_to("item/7"));
        QCOMPARE(int(out.result), int(edit::Result::Failed));
        QCOMPARE(out.reply.error(), servcon::unexpected_answer_text());
        QCOMPARE(patch.hits(), 0);

        // A refused write is a failure, and the window's copy stays as it was.
        server.resetRoutes();
        server.on("GET", "item/7", Reply::json(kStored));
        server.on("PATCH", "item/7", Reply::error(500, "kaputt"));
        out = save_now(edit, {{"title", "Neu"}}, route_to("item/7"));
        QCOMPARE(int(out.result), int(edit::Result::Failed));
        QCOMPARE(edit.changes({{"title", "Neu"}}), (QJsonObject{{"title", "Neu"}}));
    }

    // An editor that closes before the save and keeps its input: a write the
    // server did not confirm is told to the caller and the editor opens again
    // on what was typed, until the user closes it.
    void editor_opens_again_after_a_failed_write()
    {
        server.on("GET", "item/7", Reply::json(kStored));
        server.on("PATCH", "item/7", Reply::text("<html>Anmeldung</html>"));
        QList<QJsonObject> opened;
        QList<edit::Result> told;
        QJsonObject typed;
        edit::edit_in_dialog(
            nullptr, kStored,
            [&](const QJsonObject& shown) {
                opened << shown;
                auto values = std::make_shared<QJsonObject>(QJsonObject{{"title", shown.value("title")}});
                const bool first = opened.size() == 1;
                return edit::Editor{[values, first] {
                                        if (first)
                                            values->insert("title", "Neu");
                                        return int(first ? QDialog::Accepted : QDialog::Rejected);
                                    },
                                    [values] { return *values; }, values};
            },
            route_to("item/7"), {}, [&](const edit::Outcome& out) {
                told << out.result;
                if (out.result == edit::Result::Failed)
                    typed = QJsonObject{{"error", out.reply.error()}};
            });
        // The editor closed and the save runs on a worker: the call is back.
        QTRY_COMPARE_WITH_TIMEOUT(opened.size(), 2, 10000);
        QCOMPARE(opened[1].value("title").toString(), QString("Neu"));
        QCOMPARE(told, (QList<edit::Result>{edit::Result::Failed, edit::Result::Cancelled}));
        QCOMPARE(typed.value("error").toString(), servcon::unexpected_answer_text());
    }

    void unanswered_write_data()
    {
        QTest::addColumn<bool>("stored");   // the server applied the write before it fell silent
        QTest::addColumn<bool>("readable"); // the read after it gets an answer
        QTest::addColumn<bool>("late");     // the answer comes after the time-out (else: dropped)
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("text");
        QTest::newRow("stored, dropped") << true << true << false << int(edit::Result::Saved) << QString();
        QTest::newRow("stored, late") << true << true << true << int(edit::Result::Saved) << QString();
        QTest::newRow("not stored") << false << true << false << int(edit::Result::Failed) << edit::not_arrived_text();
        QTest::newRow("read fails too") << true << false << false << int(edit::Result::Unknown)
                                        << edit::unknown_save_text();
    }

    // A write without answer is settled by a read before the window is told;
    // a later save does not take this window's own values for a colleague's.
    void unanswered_write()
    {
        QFETCH(bool, stored);
        QFETCH(bool, readable);
        QFETCH(bool, late);
        QFETCH(int, result);
        QFETCH(QString, text);
        set_interval_override("servcon.REQUEST_TIMEOUT", 500);
        const auto restore = qScopeGuard([] { clear_interval_overrides(); });
        RecordStore store(server, kStored, "item/7");
        std::atomic<int> writes{0};
        server.on("PATCH", "item/7", [&, stored, late](const test::RecordedRequest& req) {
            ++writes;
            const QJsonObject body = req.jsonObject();
            if (stored)
                for (auto it = body.begin(); it != body.end(); ++it)
                    store.change(it.key(), it.value());
            return late ? Reply::json(store.record()).withDelay(2500) : Reply::dropConnection();
        });
        if (!readable)
            server.on("GET", "item/7").sequence({Reply::json(kStored), Reply::dropConnection()});

        edit::RecordEdit edit;
        edit.open(kStored, {{"title", "Kontrolle"}});
        QWidget owner;
        std::optional<edit::Outcome> got;
        edit.save_async(&owner, {{"title", "Neu"}}, route_to("item/7"), {}, [&](const edit::Outcome& o) { got = o; });
        QVERIFY(edit.saving());
        // A second click while it runs sends nothing.
        edit.save_async(&owner, {{"title", "Neu"}}, route_to("item/7"), {}, [&](const edit::Outcome&) {
            QFAIL("a second save ran");
        });
        QTRY_VERIFY_WITH_TIMEOUT(got.has_value(), 10000);
        QVERIFY(!edit.saving());
        QVERIFY2(int(got->result) == result, qPrintable(got->reply.error()));
        QCOMPARE(got->settled, result == int(edit::Result::Saved));
        // A settled save answers as a saved one does: no failure left in it.
        QCOMPARE(got->reply.ok, result == int(edit::Result::Saved));
        if (got->settled)
            QVERIFY(got->reply.error().isEmpty());
        QCOMPARE(writes.load(), 1);
        if (!text.isEmpty())
            QCOMPARE(got->reply.error(), text);
        QVERIFY(asked.isEmpty());

        // The next save changes the same field again: the server holds this
        // window's unsettled value, which is no colleague's change.
        server.resetRoutes();
        RecordStore again(server, store.record(), "item/7");
        got.reset();
        edit.save_async(&owner, {{"title", "Neuer"}}, route_to("item/7"), {}, [&](const edit::Outcome& o) { got = o; });
        QTRY_VERIFY_WITH_TIMEOUT(got.has_value(), 10000);
        QCOMPARE(int(got->result), int(edit::Result::Saved));
        QVERIFY2(asked.isEmpty(), asked.isEmpty() ? "" : qPrintable(asked[0].text));
        QCOMPARE(again.record().value("title").toString(), QString("Neuer"));
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10)));
    }

    // The same road with the requests on workers and the question on the GUI thread.
    void on_workers()
    {
        RecordStore store(server, kStored, "item/7");
        edit::RecordEdit edit;
        edit.open(kStored, {{"title", "Kontrolle"}, {"phone", "0761 1"}});
        store.change("title", "Kollege");
        answer = QMessageBox::Save;
        QWidget owner;
        std::optional<edit::Outcome> got;
        edit.save_async(&owner, {{"title", "Ich"}, {"phone", "0761 1"}}, route_to("item/7"), {},
                        [&](const edit::Outcome& o) { got = o; });
        QTRY_VERIFY_WITH_TIMEOUT(got.has_value(), 10000);
        QCOMPARE(int(got->result), int(edit::Result::Saved));
        QCOMPARE(asked.size(), 1);
        QVERIFY(asked[0].text.contains("(title)")); // a field without label is named by its key
        QCOMPARE(store.record().value("title").toString(), QString("Ich"));
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10)));
    }
};

QTEST_MAIN(TestRecordEdit)
#include "test_record_edit.moc"
