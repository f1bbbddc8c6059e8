/*
 * Tests reading a document aloud at two levels. The queue is built straight from JSON and checked
 * for its items, jumps between sections and display texts. The controller, one shared instance, is
 * run against a local fake server that delivers the text and a fake engine that each test steps by
 * hand: read_document() fetches the text, the controller hands the engine one sentence, and
 * finish() brings on the next. Speech bars are created beside it to check what the user sees.
 * Because controller, settings and interval overrides outlive a single test, init() and cleanup()
 * put them back around each one.
 */
#include "archive/speech/speech_bar.h"
#include "archive/speech/speech_engine.h"
#include "archive/speech/speech_queue.h"
#include "archive/speech/speech_reader.h"
#include "core/clock.h"
#include "core/fileutil.h"
#include "core/net/servcon.h"
#include "core/paths.h"
#include "core/session/config.h"
#include "core/session/user_prefs.h"
#include "core/worker_keeper.h"
#include "tests/support/fakeserver.h"

#include <QFile>
#include <QJsonArray>
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QToolButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

using namespace quendal;
using namespace quendal::speech;
using quendal::test::FakeServer;
using quendal::test::Reply;

// Lets a Reply travel through QVariant, which Qt Test's data tables are built on; the "reply"
// column in failures_data() needs it.
Q_DECLARE_METATYPE(quendal::test::Reply)

namespace {

// Builds one part in the JSON shape that both the queue's constructor and the served documents
// use, so a fixture can go to either.
QJsonObject part(const QString& label, bool announce, const QStringList& sentences)
{
    return QJsonObject{{"label", label}, {"announce", announce}, {"sentences", QJsonArray::fromStringList(sentences)}};
}

// Flattens the queue to one string per item, "text|part index|h or s", so that a whole queue
// compares in a single check and a mismatch shows text, part and kind at once. The heading
// "Befund." of the first part becomes "Befund.|0|h".
QStringList texts(const SpeechQueue& q)
{
    QStringList out;
    for (const SpeechQueue::Item& i : q.items())
        out << QString("%1|%2|%3").arg(i.text).arg(i.part).arg(i.heading ? "h" : "s");
    return out;
}

// A letter: title, "Befund" announced (4 items with its heading), "Therapie" announced (3).
QJsonObject letter()
{
    // Makes 8 queue items: the title, then 4 and 3. Several tests count on this number and on the
    // order of the texts, so a change here shifts their expected values.
    return QJsonObject{{"title", "Arztbrief"},
                       {"parts", QJsonArray{part("Befund", true, {"Eins.", "Zwei.", "Drei."}),
                                            part("Therapie", true, {"Vier.", "Fünf."})}}};
}

} // namespace

// Qt Test runs the private slots: initTestCase() once, then init() and cleanup() around each test
// and each data row. A slot ending in _data fills the table for the slot of the same name.
class TestSpeechReader : public QObject {
    Q_OBJECT

    FakeServer server;
    // Set by the factory lambda when an engine is made, and null from init() until then. Tests
    // that use it first call read_document(), which makes the engine before it returns.
    FakeSpeechEngine* engine = nullptr; // owned by the controller
    // Both flags are read when the factory runs, not when it is installed. A test has to change
    // them before its first reading; an engine that already exists keeps the values it was made
    // with.
    bool engine_can_pause = true;
    bool engine_german = true;

    SpeechController& controller() { return SpeechController::instance(); }

    void serve(const QString& file, const QJsonValue& text, int delay = 0)
    {
        // The route holds no mode, so "full" and "summary" get the same answer for a file. The
        // delay lets a test have one document arrive after another.
        server.on("GET", "patfiles/" + file + "/speech", Reply::json(text).withDelay(delay));
    }

    // Reads and waits until the first sentence is being spoken.
    bool read(const QString& file, const QString& mode = "full")
    {
        controller().read_document(file, mode);
        // Waits for Loading to end, whatever follows it. A reading that failed and went to Idle
        // also gives true, which failures() relies on, so callers that need speech have to check
        // the state or the engine themselves.
        return QTest::qWaitFor([this] { return controller().state() != SpeechController::State::Loading; }, 5000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The server has to be listening before init() asks for its base URL. The factory
        // installed here stays in place between tests, so a test that swaps it must put it back.
        QVERIFY(server.start());
        install_fake_engine();
    }

    void init()
    {
        // The order matters at the end: reset_for_tests() takes the stored speed from the
        // preferences or settings.json, so both are cleared first. Otherwise a speed chosen in one
        // test would carry over into the next.
        config::update_config({{"base_url", server.baseUrl()}});
        server.resetRoutes();
        server.clearLog();
        engine_can_pause = true;
        engine_german = true;
        engine = nullptr;
        QFile::remove(config_dir() + "/settings.json");
        user_prefs::reset();
        controller().reset_for_tests();
    }

    void cleanup()
    {
        // Overrides are global and would shorten the waits of later tests.
        clear_interval_overrides();
        controller().stop();
        // Lets fetches still under way end here, so that a late answer does not run into the next
        // test. Workers still busy after 10 seconds fail the test.
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10)));
    }

    // ---- the queue

    void queue_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QJsonArray>("parts");
        QTest::addColumn<QStringList>("items");
        // Headings get a full stop, while a sentence stays without one: "Brief" becomes "Brief."
        // but "Alles gut" is kept as it is.
        QTest::newRow("letter") << "Brief" << QJsonArray{part("Befund", true, {"Alles gut"})}
                                << QStringList{"Brief.|0|h", "Befund.|0|h", "Alles gut|0|s"};
        // Sentences are trimmed, and blank ones dropped. A part left with none gives no heading
        // and takes no index either, so "Text", second in the JSON, is part 0.
        QTest::newRow("empty sentences dropped")
            << "" << QJsonArray{part("Leer", true, {"", "  "}), part("Text", false, {" Satz eins. ", "", "Satz zwei."})}
            << QStringList{"Satz eins.|0|s", "Satz zwei.|0|s"};
        // A heading that already ends in "?" or ":" gets no full stop. The title is counted to
        // part 0, and "Plan", which is not announced, still has its own index 1 without a heading
        // item.
        QTest::newRow("heading ending in a question mark")
            << "Was tun?" << QJsonArray{part("Hinweis:", true, {"Ruhe."}), part("Plan", false, {"Schlafen."})}
            << QStringList{"Was tun?|0|h", "Hinweis:|0|h", "Ruhe.|0|s", "Schlafen.|1|s"};
        QTest::newRow("label missing means Text")
            << "" << QJsonArray{QJsonObject{{"announce", true}, {"sentences", QJsonArray{"A"}}}}
            << QStringList{"Text.|0|h", "A|0|s"};
        QTest::newRow("title alone reads nothing") << "Brief" << QJsonArray{part("Leer", true, {" "})} << QStringList{};
    }

    void queue()
    {
        QFETCH(QString, title);
        QFETCH(QJsonArray, parts);
        QFETCH(QStringList, items);
        QCOMPARE(texts(SpeechQueue(title, parts)), items);
    }

    // Positions: 0 the title, 1 "Befund.", 2-4 its sentences, 5-7 the second
    // part's sentences (not announced); 8 the end.
    void sections_data()
    {
        QTest::addColumn<int>("from");
        QTest::addColumn<QString>("op");
        QTest::addColumn<int>("to");
        QTest::addColumn<bool>("moved");
        // The title belongs to the first part, so the next section is the second part at 5, not
        // "Befund." at 1.
        QTest::newRow("next from the title") << 0 << "next" << 5 << true;
        // Without a later part the position stays where it is and the call returns false; it does
        // not jump to the end.
        QTest::newRow("next in the last part") << 6 << "next" << 6 << false;
        QTest::newRow("next at the end") << 8 << "next" << 8 << false;
        // Going back works like a music player's button: from the third item on it returns to the
        // start of the current part, from the first or second item it goes to the part before. In
        // part 2 that means 7 leads to 5, but 6 and 5 lead to 0.
        QTest::newRow("back from the third item of part 2") << 7 << "previous" << 5 << true;
        QTest::newRow("back from the first item of part 2") << 5 << "previous" << 0 << true;
        QTest::newRow("back from the second item of part 2") << 6 << "previous" << 0 << true;
        QTest::newRow("back in part 1") << 2 << "previous" << 0 << true;
        // The end counts as being in the last part, past its second item, so going back starts
        // that part again.
        QTest::newRow("back at the end") << 8 << "previous" << 5 << true;
    }

    void sections()
    {
        QFETCH(int, from);
        QFETCH(QString, op);
        QFETCH(int, to);
        QFETCH(bool, moved);
        const QJsonObject l = letter();
        // Three sentences in the second part, so that its third item exists.
        QJsonArray parts = l.value("parts").toArray();
        // Replaces the announced "Therapie" by one without a heading: 1 title, 4 items of "Befund"
        // and 3 sentences make the 8 items checked below.
        parts[1] = part("Therapie", false, {"Vier.", "Fünf.", "Sechs."});
        SpeechQueue q(l.value("title").toString(), parts);
        QCOMPARE(q.items().size(), 8);
        // Position 8 is one past the last item, so advance() has to be able to step onto the end
        // for the rows that start there.
        while (q.position() < from)
            q.advance();
        // Just one of the two calls runs, and its result says whether the position moved.
        QCOMPARE(op == "next" ? q.next_section() : q.previous_section(), moved);
        QCOMPARE(q.position(), to);
    }

    void texts_of_the_bar_data()
    {
        QTest::addColumn<int>("chars");
        QTest::addColumn<QString>("speed");
        QTest::addColumn<QString>("remaining");
        // The row names give the rate: 600 characters in 40 s is 15 a second at "Normal". 1800
        // characters take 120 s, shown as 2 minutes, and 1815 take 121 s, which is rounded up to
        // 3.
        QTest::newRow("40 s") << 600 << "Normal" << "noch unter 1 Min.";
        QTest::newRow("2 min") << 1800 << "Normal" << "noch etwa 2 Min.";
        QTest::newRow("2 min 1 s") << 1815 << "Normal" << "noch etwa 3 Min.";
        QTest::newRow("faster") << 1800 << "Schnell" << "noch etwa 2 Min."; // 80 s
        // At "Langsam" 600 characters take 50 s, or 12 a second, and 590 take about 49 s. The two
        // rows pin the switch from "unter 1 Min." to "etwa 1 Min." between those times, so it
        // comes before a full minute.
        QTest::newRow("slower, 49 s") << 590 << "Langsam" << "noch unter 1 Min.";
        QTest::newRow("slower, 50 s") << 600 << "Langsam" << "noch etwa 1 Min.";
    }

    void texts_of_the_bar()
    {
        QFETCH(int, chars);
        QFETCH(QString, speed);
        QFETCH(QString, remaining);
        // One sentence without title or heading, so the queue holds exactly this many characters
        // and the expected time follows from them alone.
        SpeechQueue q("", QJsonArray{part("Text", false, {QString(chars, 'a')})});
        QCOMPARE(q.remaining_text(speed_named(speed)->factor), remaining);
    }

    void position_text()
    {
        // A single part needs no section count. With the label "Text" nothing is shown, while a
        // real label such as "Befund" stands alone.
        SpeechQueue one("", QJsonArray{part("Text", false, {"a"})});
        QCOMPARE(one.position_text(), QString());
        SpeechQueue labelled("", QJsonArray{part("Befund", false, {"a"})});
        QCOMPARE(labelled.position_text(), QString("Befund"));
        const QJsonObject l = letter();
        SpeechQueue q(l.value("title").toString(), l.value("parts").toArray());
        QCOMPARE(q.position_text(), QString("Abschnitt 1 von 2 · Befund"));
        q.next_section();
        QCOMPARE(q.position_text(), QString("Abschnitt 2 von 2 · Therapie"));
        // With several parts the count is shown, but the label "Text" is left off after it.
        SpeechQueue plain("", QJsonArray{part("Text", false, {"a"}), part("", false, {"b"})});
        QCOMPARE(plain.position_text(), QString("Abschnitt 1 von 2"));
        // Progress is the share of characters before the position, headings and title included: 32
        // of 51 here, about 0.63. The queue stands at "Therapie.", which is not yet counted as
        // read.
        QCOMPARE(q.progress(), double(QString("Arztbrief.Befund.Eins.Zwei.Drei.").size())
                                   / QString("Arztbrief.Befund.Eins.Zwei.Drei.Therapie.Vier.Fünf.").size());
    }

    // ---- the controller with the scripted engine

    void reads_sentence_by_sentence()
    {
        serve("a.pdf", letter());
        // A bar is given the sources it stands for, each as "mode:file", and shows itself when the
        // controller works on one of them.
        SpeechBar bar({"full:a.pdf", "summary:a.pdf"}, false);
        QVERIFY(bar.isHidden());
        // Called directly instead of through read(), because the Loading state can only be checked
        // before the event loop delivers the answer.
        controller().read_document("a.pdf", "full");
        QCOMPARE(controller().state(), SpeechController::State::Loading);
        QVERIFY(!bar.isHidden());
        QCOMPARE(bar.title()->text(), QString("Text wird geholt …"));
        QVERIFY(bar.toggle_button()->isHidden());
        QTRY_COMPARE(controller().state(), SpeechController::State::Speaking);
        QCOMPARE(server.lastRequest().queryValue("mode"), QString("full"));
        // Only the current sentence is with the engine; the rest stays in the queue. Pausing,
        // changing speed and jumping depend on this.
        QCOMPARE(engine->said, QStringList{"Arztbrief."});
        QCOMPARE(bar.title()->text(), QString("Arztbrief"));
        // While the title is spoken, the bar already names the first part, since the title is
        // counted to it.
        QCOMPARE(bar.detail()->text(), QString("Abschnitt 1 von 2 · Befund · noch unter 1 Min."));
        QVERIFY(bar.notice()->isHidden());
        QCOMPARE(bar.toggle_button()->text(), QString("Pause"));
        QVERIFY(bar.next_button()->isEnabled());
        QCOMPARE(bar.progress()->value(), 0);
        // Seven of the 8 items end here, which leaves the last one being spoken.
        for (int i = 0; i < 7; ++i)
            engine->finish();
        QCOMPARE(engine->said.last(), QString("Fünf."));
        QCOMPARE(engine->said.size(), 8);
        // "Fünf." is in the last part, so there is no section to go on to.
        QVERIFY(!bar.next_button()->isEnabled());
        // 46 of the 51 characters lie before "Fünf.", about 90 percent; on a scale of 1000 that is
        // some 902, and the bound leaves room for rounding.
        QVERIFY(bar.progress()->value() > 800);
        engine->finish();
        QCOMPARE(controller().state(), SpeechController::State::Idle);
        QVERIFY(bar.isHidden());
    }

    void pause_and_resume_data()
    {
        QTest::addColumn<bool>("can_pause");
        QTest::newRow("engine pauses") << true;
        QTest::newRow("engine cannot pause") << false;
    }

    void pause_and_resume()
    {
        QFETCH(bool, can_pause);
        // Set before the reading starts, because the engine is made with this value.
        engine_can_pause = can_pause;
        serve("a.pdf", letter());
        SpeechBar bar({"full:a.pdf"}, false);
        QVERIFY(read("a.pdf"));
        engine->finish(); // the title is read, "Befund." starts
        QCOMPARE(engine->said, (QStringList{"Arztbrief.", "Befund."}));
        bar.toggle_button()->click();
        QCOMPARE(controller().state(), SpeechController::State::Paused);
        QCOMPARE(bar.toggle_button()->text(), QString("Weiter"));
        // An engine that cannot pause is stopped instead and is Ready again. The controller keeps
        // Paused as its own state, so the bar looks the same in both cases.
        QCOMPARE(engine->state(), can_pause ? SpeechEngine::State::Paused : SpeechEngine::State::Ready);
        bar.toggle_button()->click();
        QCOMPARE(controller().state(), SpeechController::State::Speaking);
        if (can_pause) {
            QCOMPARE(engine->resumes, 1);
            QCOMPARE(engine->said.size(), 2); // goes on inside the sentence
        } else {
            QCOMPARE(engine->said, (QStringList{"Arztbrief.", "Befund.", "Befund."})); // from its beginning
        }
        // One finish() after the resume must lead to "Eins.". This shows that neither stopping nor
        // repeating "Befund." moved the queue.
        engine->finish();
        QCOMPARE(engine->said.last(), QString("Eins."));
    }

    void sections_while_paused_and_speaking()
    {
        serve("a.pdf", letter());
        QVERIFY(read("a.pdf"));
        // The title is still being spoken; the jump cuts it short and starts the new part at once.
        controller().next_part();
        QCOMPARE(engine->said.last(), QString("Therapie."));
        controller().pause();
        controller().previous_part(); // first item of part 2: back to the first part
        QCOMPARE(engine->said.last(), QString("Therapie.")); // nothing spoken while paused
        // The position has changed since the pause, so resume() has to speak the new sentence.
        // Letting the engine go on would finish "Therapie.", even though this engine can pause.
        controller().resume();
        QCOMPARE(engine->said.last(), QString("Arztbrief."));
    }

    void faster_speed_repeats_and_is_stored()
    {
        // Routes for loading and saving the preferences of the user set below; init() has removed
        // those of earlier tests.
        server.on("GET", "settings/user-preferences", Reply::json(QJsonObject{{"theme", "hell"}}));
        server.on("PATCH", "settings/user-preferences", Reply::json(QJsonObject{}));
        config::set_user(QJsonObject{{"username", "mfa"}});
        user_prefs::load();
        // An unrelated setting that has to survive when the speed is written to the same file.
        QVERIFY(write_json_file(config_dir() + "/settings.json", QJsonObject{{"language", "de"}}));
        serve("a.pdf", letter());
        SpeechBar bar({"full:a.pdf"}, false);
        QCOMPARE(bar.speed_button()->text(), QString("Normal"));
        QVERIFY(read("a.pdf"));
        // Moves on to "Befund.", so the speed changes in the middle of a sentence other than the
        // first.
        engine->finish();
        QCOMPARE(engine->rates.last(), 0.0);
        const QList<QAction*> speeds = bar.speed_button()->menu()->actions();
        QCOMPARE(speeds.size(), 5);
        speeds.at(3)->trigger(); // "Schnell"
        // The new rate does not wait for the next sentence: the current one is given to the engine
        // again from its beginning.
        QCOMPARE(engine->said, (QStringList{"Arztbrief.", "Befund.", "Befund."}));
        QCOMPARE(engine->rates.last(), 0.4);
        QCOMPARE(bar.speed_button()->text(), QString("Schnell"));
        QCOMPARE(user_prefs::get("speech_speed").toString(), QString("Schnell"));
        // The PATCH goes out in the background, so the request can only be looked up once the sync
        // is done. It carries the changed key alone, not the loaded "theme".
        QVERIFY(user_prefs::wait_synced(std::chrono::seconds(5)));
        QCOMPARE(server.requestsTo("PATCH", "/settings/user-preferences").last().jsonObject(),
                 (QJsonObject{{"speech_speed", "Schnell"}}));
        QCOMPARE(read_json_object(config_dir() + "/settings.json"),
                 (QJsonObject{{"language", "de"}, {"speech_speed", "Schnell"}}));
        // The same speed again changes nothing; the next start reads the preference.
        speeds.at(3)->trigger();
        QCOMPARE(engine->said.size(), 3);
        controller().reset_for_tests();
        QCOMPARE(controller().speed(), QString("Schnell"));
        // With the user's preferences gone, the speed comes from settings.json. "Rasend" further
        // down is no known name and gives "Normal".
        user_prefs::reset();
        QVERIFY(write_json_file(config_dir() + "/settings.json", QJsonObject{{"speech_speed", "Zügig"}}));
        controller().reset_for_tests();
        QCOMPARE(controller().speed(), QString("Zügig"));
        QVERIFY(write_json_file(config_dir() + "/settings.json", QJsonObject{{"speech_speed", "Rasend"}}));
        controller().reset_for_tests();
        QCOMPARE(controller().speed(), QString("Normal"));
    }

    void engine_error_in_the_bar()
    {
        serve("a.pdf", letter());
        SpeechBar bar({"full:a.pdf"}, false);
        // Stands for another document and has to stay hidden, since an error belongs to the source
        // that was being read.
        SpeechBar other({"full:b.pdf"}, false);
        QVERIFY(read("a.pdf"));
        engine->fail("Audiogerät fehlt");
        QCOMPARE(controller().state(), SpeechController::State::Idle);
        // Idle normally hides the bar, but while there is a problem it stays to show the text.
        // Closing it clears the problem as well, so the message does not come back.
        QVERIFY(!bar.isHidden());
        QVERIFY(other.isHidden());
        QCOMPARE(bar.title()->text(), QString("Die Sprachausgabe meldet einen Fehler: Audiogerät fehlt"));
        QVERIFY(bar.toggle_button()->isHidden());
        QVERIFY(bar.progress()->isHidden());
        QCOMPARE(bar.end_button()->text(), QString("Schließen"));
        bar.end_button()->click();
        QVERIFY(bar.isHidden());
        QVERIFY(controller().problem().isEmpty());
    }

    // An engine that takes a sentence and never starts speaking it ends
    // reading with the engine's error once the wait is over; one that
    // speaks, or a pause before it could, is left alone.
    void engine_that_never_starts_data()
    {
        QTest::addColumn<int>("spoken");   // sentences spoken before the engine goes quiet; -1: it never does
        QTest::addColumn<bool>("pause");   // the user pauses before the quiet sentence starts
        QTest::addColumn<bool>("fails");
        QTest::newRow("quiet from the first sentence") << 0 << false << true;
        QTest::newRow("quiet after two sentences") << 2 << false << true;
        QTest::newRow("speaks throughout") << -1 << false << false;
        QTest::newRow("paused before it started") << 0 << true << false;
    }

    void engine_that_never_starts()
    {
        QFETCH(int, spoken);
        QFETCH(bool, pause);
        QFETCH(bool, fails);
        // Long enough to see the sentence start and to pause before the wait
        // ends, also with the machine's cores shared among many programs.
        constexpr int kStartWait = 400;
        // Has to be set before the reading starts for the shortened wait to apply; cleanup()
        // removes it.
        set_interval_override("speech.START_TIMEOUT", kStartWait);
        serve("a.pdf", letter());
        SpeechBar bar({"full:a.pdf"}, false);
        controller().read_document("a.pdf", "full");
        QVERIFY(engine);
        // Works because the engine already exists while the text is still being fetched. The event
        // loop has not run yet, so the title cannot have been handed over before the flag is set.
        engine->never_starts = spoken == 0;
        // Speaking here means that a sentence was handed over. The controller reaches this state
        // even with an engine that stays quiet, and the wait runs from there.
        QTRY_COMPARE(controller().state(), SpeechController::State::Speaking);
        for (int i = 0; i < spoken; ++i) {
            // finish() hands over the next sentence within the call, so the flag must be set
            // before the last one. With 2 spoken, the title and "Befund." end and "Eins." is the
            // quiet one.
            if (i == spoken - 1)
                engine->never_starts = true;
            engine->finish();
        }
        if (pause)
            controller().pause();
        const int said = int(engine->said.size());
        if (fails) {
            QTRY_COMPARE(controller().state(), SpeechController::State::Idle);
            QCOMPARE(controller().problem(), QString("Die Sprachausgabe meldet einen Fehler."));
            QCOMPARE(bar.title()->text(), QString("Die Sprachausgabe meldet einen Fehler."));
            QVERIFY(bar.detail()->isHidden());
            QCOMPARE(bar.end_button()->text(), QString("Schließen"));
            QVERIFY(engine->stops > 0);
        } else {
            // Four times the limit, 1600 ms, so a wait that was wrongly left running would have
            // ended the reading by now.
            QTest::qWait(4 * kStartWait);
            QCOMPARE(controller().state(), pause ? SpeechController::State::Paused : SpeechController::State::Speaking);
            QVERIFY(controller().problem().isEmpty());
        }
        QCOMPARE(engine->said.size(), said); // nothing more handed over after the failure
        // With -1 the loop above does not run and only the title was handed over, hence 1.
        // Otherwise it is the finished sentences plus the quiet one.
        QCOMPARE(engine->said.size(), spoken < 0 ? 1 : spoken + 1);
    }

    // An engine that starts a sentence and then says nothing more (no end,
    // no error) ends reading with the engine's error too, also when the
    // quiet sentence is one resumed after a pause; a pause in between is
    // never counted against it.
    void engine_that_falls_silent_data()
    {
        QTest::addColumn<int>("spoken"); // sentences ended before the quiet one
        QTest::addColumn<bool>("pause"); // paused for longer than the wait, then resumed
        QTest::newRow("in the first sentence") << 0 << false;
        QTest::newRow("after two sentences") << 2 << false;
        QTest::newRow("after a long pause") << 1 << true;
    }

    void engine_that_falls_silent()
    {
        QFETCH(int, spoken);
        QFETCH(bool, pause);
        constexpr int kWait = 400;
        set_interval_override("speech.SENTENCE_TIMEOUT", kWait);
        // Takes the length of the sentence out of the limit, so 400 ms hold for each sentence of
        // the letter.
        set_interval_override("speech.SENTENCE_MS_PER_CHAR", 0);
        serve("a.pdf", letter());
        SpeechBar bar({"full:a.pdf"}, false);
        controller().read_document("a.pdf", "full");
        QVERIFY(engine);
        QTRY_COMPARE(controller().state(), SpeechController::State::Speaking);
        for (int i = 0; i < spoken; ++i)
            engine->finish();
        QCOMPARE(engine->said.size(), spoken + 1);
        if (pause) {
            controller().pause();
            // 1200 ms in the pause, three times the limit: time spent paused must not count as
            // silence.
            QTest::qWait(3 * kWait);
            QCOMPARE(controller().state(), SpeechController::State::Paused);
            QVERIFY(controller().problem().isEmpty());
            controller().resume();
            // The engine speaks again, but finish() is not called from here on, so the limit has
            // to run out for the resumed sentence too.
            QCOMPARE(engine->state(), SpeechEngine::State::Speaking);
        }
        QTRY_COMPARE(controller().state(), SpeechController::State::Idle);
        QCOMPARE(controller().problem(), QString("Die Sprachausgabe meldet einen Fehler."));
        QCOMPARE(bar.title()->text(), QString("Die Sprachausgabe meldet einen Fehler."));
        QCOMPARE(bar.end_button()->text(), QString("Schließen"));
        QCOMPARE(engine->state(), SpeechEngine::State::Ready); // stopped, so nothing speaks on later
        // A sentence that timed out is not skipped in favour of the next one; the reading ends
        // there.
        QCOMPARE(engine->said.size(), spoken + 1);
    }

    // A long sentence gets time in proportion to its length at the chosen
    // speed before it counts as quiet.
    void long_sentence_is_not_cut_off()
    {
        // A small base and a large share per character make the length decide: 205 characters at
        // 20 ms give 4100 ms at the normal speed.
        set_interval_override("speech.SENTENCE_TIMEOUT", 100);
        set_interval_override("speech.SENTENCE_MS_PER_CHAR", 20);
        const QString sentence = QString("Sehr langer Satz ").repeated(12) + "."; // 205 characters: about 4 s
        serve("a.pdf", QJsonObject{{"parts", QJsonArray{part("Text", false, {sentence})}}});
        QVERIFY(read("a.pdf"));
        QCOMPARE(controller().state(), SpeechController::State::Speaking);
        // Ten times the base, yet well below the 4.1 s, so still speaking proves that the length
        // is taken into account.
        QTest::qWait(1000);
        QCOMPARE(controller().state(), SpeechController::State::Speaking);
        // The limit lies close to the 5 seconds QTRY_COMPARE allows by default, so a slow machine
        // gets more time here.
        QTRY_COMPARE_WITH_TIMEOUT(controller().state(), SpeechController::State::Idle, 20000);
        QCOMPARE(controller().problem(), QString("Die Sprachausgabe meldet einen Fehler."));
    }

    void failures_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<QString>("problem");
        // When there is nothing to read, the server's own notice becomes the problem; the next row
        // has none and falls back to the general text.
        QTest::newRow("server's notice") << Reply::json(QJsonObject{{"title", "Scan"}, {"parts", QJsonArray{}}, {"notice", "Kein Text erkannt."}})
                                         << "Kein Text erkannt.";
        QTest::newRow("nothing to read") << Reply::json(QJsonObject{{"parts", QJsonArray{part("Text", false, {" "})}}})
                                         << "Hier gibt es nichts vorzulesen.";
        QTest::newRow("not an object") << Reply::json(QJsonArray{1}) << "Unerwartete Antwort des Servers.";
        QTest::newRow("server error") << Reply::error(500, "Texterkennung fehlgeschlagen") << "Texterkennung fehlgeschlagen";
    }

    void failures()
    {
        QFETCH(Reply, reply);
        QFETCH(QString, problem);
        // Registered directly, because serve() can only wrap JSON and one of the rows is an error
        // reply.
        server.on("GET", "patfiles/a.pdf/speech", reply);
        SpeechBar bar({"summary:a.pdf"}, false);
        QVERIFY(read("a.pdf", "summary"));
        QCOMPARE(controller().state(), SpeechController::State::Idle);
        QCOMPARE(controller().problem(), problem);
        // The problem keeps mode and file of the failed reading, which is how the bar for
        // "summary:a.pdf" knows to show it.
        QCOMPARE(controller().problem_source(), QString("summary:a.pdf"));
        QCOMPARE(bar.title()->text(), problem);
    }

    void notices_and_missing_german_voice()
    {
        engine_german = false;
        QJsonObject text = letter();
        text.insert("notice", "Text per Texterkennung.");
        serve("a.pdf", text);
        SpeechBar bar({"full:a.pdf"}, false);
        QVERIFY(read("a.pdf"));
        // The server's notice comes first and the one about the voice is added after a space. The
        // missing voice is only a notice; the text is read all the same.
        QCOMPARE(bar.notice()->text(), QString("Text per Texterkennung. Auf diesem Rechner ist keine deutsche Stimme "
                                               "eingerichtet; der Text wird mit einer anderen gelesen."));
        QVERIFY(!bar.notice()->isHidden());
    }

    void no_engine_fails_at_once()
    {
        set_engine_factory([]() -> std::unique_ptr<SpeechEngine> { return nullptr; }, false);
        // The reset makes the controller go by the new factory instead of what it knew from the
        // fake engine.
        controller().reset_for_tests();
        QVERIFY(!supported());
        QCOMPARE(document_controls("a.pdf", false, nullptr).button, nullptr);
        controller().read_document("a.pdf", "full");
        // The problem is there when the call returns, without waiting for events. The request
        // count of 0 shows that no text is fetched when there is no engine to read it.
        QCOMPARE(controller().problem(), QString("Auf diesem Rechner ist keine Sprachausgabe eingerichtet."));
        QCOMPARE(server.requestCount(), 0);
        // init() does not touch the factory, so the fake one has to be put back for the tests that
        // follow.
        install_fake_engine();
    }

    // The engine starts beside the text's fetch and finishes after it: the
    // reading waits for it, then speaks (with the voice's notice), or says
    // there is no speech output; one that never finishes ends the reading.
    void engine_that_starts_after_the_text_data()
    {
        QTest::addColumn<int>("outcome"); // 1 ready, 0 fails, -1 never
        QTest::addColumn<QString>("problem");
        QTest::newRow("ready") << 1 << QString();
        QTest::newRow("fails") << 0 << "Auf diesem Rechner ist keine Sprachausgabe eingerichtet.";
        QTest::newRow("never ready") << -1 << "Die Sprachausgabe meldet einen Fehler.";
    }
    void engine_that_starts_after_the_text()
    {
        QFETCH(int, outcome);
        QFETCH(QString, problem);
        // Limits the time an engine may take to get ready as well; the "never ready" row ends
        // through it.
        set_interval_override("speech.START_TIMEOUT", 300);
        engine_german = false;
        set_engine_factory([this]() -> std::unique_ptr<SpeechEngine> {
            auto e = std::make_unique<FakeSpeechEngine>(true, engine_german);
            // Set before the controller receives the engine, so it sees one that is not ready yet
            // from the start.
            e->starting = true;
            engine = e.get();
            return e;
        });
        controller().reset_for_tests();
        serve("a.pdf", letter());
        SpeechBar bar({"full:a.pdf"}, false);
        controller().read_document("a.pdf", "full");
        // Three steps until the text is surely there: the server has the request, the worker is
        // done, and the event loop has run to deliver the result. Only then does Loading mean that
        // the reading is waiting for the engine.
        QVERIFY(server.waitForRequestsTo("GET", "/patfiles/a.pdf/speech", 1));
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
        QTest::qWait(50); // the text's delivery
        QCOMPARE(controller().state(), SpeechController::State::Loading);
        QVERIFY(engine->said.isEmpty());
        // For -1 nothing is reported, and the time limit has to end the reading.
        if (outcome >= 0)
            engine->become_ready(outcome == 1);
        // The text is already waiting, so the first sentence is spoken within become_ready(), with
        // no further wait.
        if (outcome == 1) {
            QCOMPARE(controller().state(), SpeechController::State::Speaking);
            QCOMPARE(engine->said, QStringList{"Arztbrief."});
            QVERIFY(controller().notice().contains("keine deutsche Stimme"));
        } else {
            QTRY_COMPARE(controller().state(), SpeechController::State::Idle);
            QCOMPARE(controller().problem(), problem);
        }
        if (outcome == -1)
            QVERIFY(engine->said.isEmpty());
        if (outcome == 0) {
            // Not tried again in this run: the next reading says so at once.
            controller().read_document("a.pdf", "full");
            QCOMPARE(controller().problem(), problem);
        }
        install_fake_engine();
    }

    // Qt's own engine starts on its thread: making it returns at once, it
    // reports how it started, and its thread ends with it.
    void qt_engine_starts_beside_the_window()
    {
        // An empty factory brings back the engine built on Qt, in place of the fake one.
        set_engine_factory({});
        // A guard, because QSKIP and failed checks leave the function early and the fake engine
        // must be back in those cases too.
        const auto restore = qScopeGuard([this] { install_fake_engine(); });
        if (usable_engines().isEmpty())
            QSKIP("no text-to-speech engine on this computer");
        std::unique_ptr<SpeechEngine> qt = make_engine();
        QVERIFY(qt);
        QVERIFY(!qt->ready()); // still starting: its start is the thread's
        // Connected before wait() runs the event loop, so the report of the start is not missed.
        QSignalSpy ready(qt.get(), &SpeechEngine::ready_changed);
        QVERIFY(ready.wait(30000));
        // The start may have failed on this computer. The test asks only that a report comes and
        // that ready() agrees with it.
        QCOMPARE(qt->ready(), ready.first().first().toBool());
        qt->stop();
        qt.reset();
        // The engine's thread counts as a worker, so idle here means that it ended with the
        // engine.
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10)));
    }

    void second_request_while_loading_wins()
    {
        // Held back so that the first document's answer comes after the second reading has begun.
        serve("a.pdf", QJsonObject{{"parts", QJsonArray{part("Text", false, {"Erstes."})}}}, 400);
        serve("b.pdf", QJsonObject{{"parts", QJsonArray{part("Text", false, {"Zweites."})}}});
        SpeechBar first({"full:a.pdf"}, false);
        controller().read_document("a.pdf", "full");
        controller().read_document("b.pdf", "full");
        // The bar follows the controller's current source, which the second call has already
        // changed to b.pdf.
        QVERIFY(first.isHidden());
        QTRY_COMPARE(controller().state(), SpeechController::State::Speaking);
        // The late answer has to have arrived before the checks, or they would pass without
        // testing that it is dropped.
        QVERIFY(server.waitForRequestsTo("GET", "/patfiles/a.pdf/speech", 1));
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
        QTest::qWait(50); // the first answer's delivery
        QCOMPARE(engine->said, QStringList{"Zweites."});
        QCOMPARE(controller().source(), QString("full:b.pdf"));
    }

    void stop_within_only_the_widget_read()
    {
        serve("a.pdf", letter());
        QWidget reading, other;
        // The parent widget owns the bar and deletes it. stop_within() is given the parent, so the
        // bar has to be found among its children.
        new SpeechBar({"full:a.pdf"}, false, &reading);
        new SpeechBar({"full:b.pdf"}, false, &other);
        QVERIFY(read("a.pdf"));
        // A widget whose bar stands for another document must not end the reading, for example
        // when only that one is closed.
        stop_within(&other);
        QCOMPARE(controller().state(), SpeechController::State::Speaking);
        stop_within(&reading);
        QCOMPARE(controller().state(), SpeechController::State::Idle);
        QVERIFY(engine->stops > 0);
    }

private:
    void install_fake_engine()
    {
        // The lambda runs once per engine made and reads the flags at that moment. The controller
        // gets the ownership; the test keeps a plain pointer to drive the engine, valid only as
        // long as the controller holds it.
        set_engine_factory([this]() -> std::unique_ptr<SpeechEngine> {
            auto e = std::make_unique<FakeSpeechEngine>(engine_can_pause, engine_german);
            engine = e.get();
            return e;
        });
        // Makes the controller start over with this factory, so an engine from an earlier one is
        // not used further.
        controller().reset_for_tests();
    }
};

// Creates the application object that the widgets need and runs the slots. The .moc file is
// included below because the Q_OBJECT class is defined in a source file, not a header.
QTEST_MAIN(TestSpeechReader)
#include "test_speech_reader.moc"
