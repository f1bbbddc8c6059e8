// A whole history of 10,000 messages: parsed alone (the baseline) against
// parsed, appended as bubbles and laid out; and one receive tick of a burst.
#include "communication/chat/chat_connection.h"
#include "communication/chat/chat_protocol.h"
#include "communication/chat/chat_tab.h"
#include "communication/chat/chat_view.h"
#include "communication/desktop_notifier.h"
#include "core/clock.h"
#include "core/process/logging.h"

#include <QElapsedTimer>

#include <QApplication>
#include <QJsonArray>
#include <QScrollBar>

#include <benchmark/benchmark.h>

using namespace quendal::chat;

namespace {

constexpr int kHistory = 10'000;

// Built once; the returned copy shares its bytes with the static one, so a call costs next to
// nothing after the first.
QByteArray framed_history()
{
    static const QByteArray framed = [] {
        const char* users[] = {"arzt1", "mfa1", "mfa2", "verwaltung", "admin"};
        const char* texts[] = {"Guten Morgen zusammen!", "Bitte Pat.-Nr. 00123 zurückrufen, Befund liegt vor.", "Okay",
                               "Die Lieferung kommt heute Nachmittag. Könnt ihr jemanden an die Tür schicken, der die "
                               "Kartons annimmt? Danke!",
                               "Kommst du?"};
        QJsonArray records;
        QDateTime t(QDate(2025, 1, 1), QTime(7, 0));
        for (int i = 0; i < kHistory; ++i) {
            // Each seventh message follows after a quarter of an hour, the others after a minute,
            // so seven messages take 21 minutes. Times strictly increase and the history runs from
            // 1 to 22 January, crossing many midnights.
            t = t.addSecs(i % 7 == 0 ? 900 : 60);
            // User and text both depend on i % 5 alone, so a sender always writes the same text: i
            // = 1 is mfa1 with text 3, the long one that has to wrap. The colour alternates
            // between a set one and an empty string.
            records.append(QJsonObject{{"user", users[i % 5]},
                                       {"client", "Empfang"},
                                       {"message", texts[(i * 3) % 5]},
                                       {"timestamp", t.toString("yyyy-MM-dd HH:mm:ss")},
                                       {"bubble_color", i % 2 ? "#7C3AED" : ""}});
        }
        return encode_message(QJsonObject{{"type", "history"}, {"messages", records}});
    }();
    return framed;
}

struct Record {
    QString user, client, text, timestamp, colour;
};

// Needs one complete history frame as framed_history() builds it. Frame decoding and JSON parsing
// are both done here, so each benchmark that calls it in its loop pays for both.
QList<Record> parse_history(const QByteArray& framed)
{
    FrameDecoder d;
    d.feed(framed);
    QByteArray body;
    d.next(&body);
    const QJsonArray list = parse_body(body)->value("messages").toArray();
    QList<Record> out;
    out.reserve(list.size());
    for (const QJsonValue& v : list) {
        const QJsonObject r = v.toObject();
        out.append({r.value("user").toString(), r.value("client").toString(), r.value("message").toString(),
                    r.value("timestamp").toString(), r.value("bubble_color").toString()});
    }
    return out;
}

void BM_ParseHistory(benchmark::State& state)
{
    const QByteArray framed = framed_history();
    for (auto _ : state) {
        QList<Record> records = parse_history(framed);
        // Reading the timestamps belongs to the baseline, so the difference to the next benchmark
        // is not made up of date parsing.
        for (const Record& r : records)
            benchmark::DoNotOptimize(parse_chat_timestamp(r.timestamp));
        benchmark::DoNotOptimize(records);
    }
    state.counters["messages"] = kHistory;
}
BENCHMARK(BM_ParseHistory)->Unit(benchmark::kMillisecond);

void BM_HistoryAppendedAndLaidOut(benchmark::State& state)
{
    const QByteArray framed = framed_history();
    for (auto _ : state) {
        ChatMessageView view;
        view.resize(900, 700);
        view.show();
        const QList<Record> records = parse_history(framed);
        // Bulk mode brackets the appending and has to be switched off again before the layout and
        // the scroll below are measured.
        view.set_bulk(true);
        for (const Record& r : records)
            view._append_chat_message(r.user, r.user, r.text, r.timestamp, r.client, r.user == "mfa1", r.colour);
        view.set_bulk(false);
        QApplication::processEvents(); // layout of the whole list
        view._scroll_to_bottom();
        benchmark::DoNotOptimize(view.verticalScrollBar()->value());
        // Clearing is not part of the figure. What still goes out of scope at the end of the pass,
        // the emptied view and the records, is destroyed after timing has resumed.
        state.PauseTiming();
        view.hide();
        view.clear_chat();
        // No event loop runs in this program, and processEvents() alone does not carry out
        // deleteLater() calls made outside one. Without this line such widgets would pile up from
        // pass to pass.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
    state.counters["messages"] = kHistory;
}
BENCHMARK(BM_HistoryAppendedAndLaidOut)->Unit(benchmark::kMillisecond)->Iterations(3);

// Scrolling up through that history: one step of older bubbles.
void BM_HistoryScrollUpStep(benchmark::State& state)
{
    // The view is filled once, outside the timing, and not reset between passes: each step
    // continues where the last one stopped, on a list that has grown.
    const QList<Record> records = parse_history(framed_history());
    ChatMessageView view;
    view.resize(900, 700);
    view.show();
    view.set_bulk(true);
    for (const Record& r : records)
        view._append_chat_message(r.user, r.user, r.text, r.timestamp, r.client, r.user == "mfa1", r.colour);
    view.set_bulk(false);
    QApplication::processEvents();
    for (auto _ : state) {
        // The fixed 20 passes need a history long enough for 20 steps. If it runs out, the result
        // is marked as an error instead of averaging in steps that load nothing. SkipWithError()
        // does not leave the loop itself, hence the break.
        if (!view.load_older()) {
            state.SkipWithError("history exhausted");
            break;
        }
        QApplication::processEvents();
    }
}
BENCHMARK(BM_HistoryScrollUpStep)->Unit(benchmark::kMillisecond)->Iterations(20);

// Received bytes from memory, as a socket hands them over.
class MemorySocket : public ChatSocket {
public:
    QByteArray data;
    // Reports everything as sent and drops it, so the code under test never sees a partial write.
    qint64 send(const QByteArray& d) override { return d.size(); }
    IoStatus recv(QByteArray* out, qint64 max) override
    {
        // An empty buffer means "nothing yet", as on an open non-blocking socket, and not a closed
        // connection.
        if (data.isEmpty())
            return IoStatus::WouldBlock;
        *out = data.left(max);
        // Removes just what was handed out, so the next call goes on from there: 10 bytes read
        // with a max of 4 come as 4, 4 and 2, then WouldBlock.
        data.remove(0, out->size());
        return IoStatus::Ok;
    }
    void close() override {}
    void move_to_thread(QThread*) override {}
};

// One tick during a burst of 500 messages: read up to 50, show them.
void BM_BurstTick(benchmark::State& state)
{
    ChatMessageView view;
    view.resize(900, 700);
    view.show();
    // Whole frames one after the other in a single buffer, as they pile up on a connection during
    // a burst.
    QByteArray burst;
    for (int i = 0; i < 500; ++i)
        burst += encode_message({{"type", "message"}, {"username", "arzt1"}, {"message", QString("Nachricht %1").arg(i)},
                                 {"timestamp", "2025-03-06 10:00:00"}, {"channel", "global"}});
    for (auto _ : state) {
        // Each pass gets a fresh connection with the full burst. The messages beyond the first 50
        // are dropped with it, so a pass never starts on a half-read buffer.
        state.PauseTiming();
        auto socket = std::make_unique<MemorySocket>();
        socket->data = burst;
        ChatConnection conn(std::move(socket));
        state.ResumeTiming();
        const QList<QJsonObject> batch = conn.receive_available(50);
        for (const QJsonObject& m : batch)
            view._append_chat_message(m.value("username").toString(), {}, m.value("message").toString(),
                                      m.value("timestamp").toString(), {}, false, {});
        QApplication::processEvents();
        state.PauseTiming();
        // Empties the view, so that each tick is measured against the same starting state and not
        // on a growing list.
        view.clear_chat();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_BurstTick)->Unit(benchmark::kMillisecond);

// The tab itself during a burst of 500 messages, half in the open channel
// (bubbles) and half elsewhere (feed, counter, notification): ticks until
// all are handled. "longest_tick_ms" is the longest the window is held by one
// tick; with 50 messages a tick it stays far below a frame's worth of
// input delay users would notice, against the whole burst at once.
void BM_TabBurst(benchmark::State& state)
{
    // Intervals far longer than the run keep the tab's own timers quiet, so the ticks come only
    // from the loop below. They are set before the tab is created.
    quendal::set_interval_override("chat.receive_tick", 3'600'000);
    quendal::set_interval_override("chat.online_users", 3'600'000);
    QByteArray burst;
    // Odd i goes to "global", even i to "dm:mfa1", 250 each. The sender changes with i % 3, so
    // both channels get messages from both senders.
    for (int i = 0; i < 500; ++i)
        burst += encode_message({{"type", "message"}, {"username", i % 3 ? "arzt1" : "mfa2"},
                                 {"message", QString("Nachricht %1 zu Pat.-Nr. 00%2").arg(i).arg(100 + i)},
                                 {"timestamp", "2025-03-06 10:00:00"}, {"channel", i % 2 ? "global" : "dm:mfa1"}});
    double longest = 0;
    int ticks = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ChatEnvironment env;
        auto notifier = std::make_shared<RecordingNotifier>();
        auto tab = std::make_unique<ChatTabUI>(env, notifier, nullptr, false);
        tab->resize(1200, 800);
        tab->show();
        auto socket = std::make_unique<MemorySocket>();
        socket->data = burst;
        tab->take_connection(std::make_shared<ChatConnection>(std::move(socket)), true, "mfa1", "Empfang", {});
        // Shows and lays out the empty tab before timing resumes; otherwise the first tick would
        // carry that cost and spoil the longest one.
        QApplication::processEvents();
        state.ResumeTiming();
        // The recorded notifications serve as the count of handled messages. The loop ends only
        // once 500 are posted, so it relies on each message posting one, those in the open channel
        // included. A change to when the tab notifies can keep it from ending.
        while (notifier->posted.size() < 500) {
            QElapsedTimer t;
            t.start();
            tab->receive_tick();
            QApplication::processEvents();
            // Covers the tick and the events it causes, as the window is blocked for both. The
            // maximum is kept over all ticks of all passes, not per burst; nanoseconds / 1e6 gives
            // milliseconds.
            longest = std::max(longest, t.nsecsElapsed() / 1e6);
            ++ticks;
        }
        state.PauseTiming();
        // The tab goes first, then the deletions it may have left pending, all before the next
        // pass builds its own.
        tab.reset();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
    state.counters["longest_tick_ms"] = longest;
    // The ticks are summed over all passes, hence the division. At 50 messages a tick, a burst of
    // 500 takes 10.
    state.counters["ticks_per_burst"] = double(ticks) / double(state.iterations());
}
BENCHMARK(BM_TabBurst)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same burst handled in one go: the baseline a tick is measured against.
void BM_TabBurstAtOnce(benchmark::State& state)
{
    QByteArray burst;
    for (int i = 0; i < 500; ++i)
        burst += encode_message({{"type", "message"}, {"username", i % 3 ? "arzt1" : "mfa2"},
                                 {"message", QString("Nachricht %1 zu Pat.-Nr. 00%2").arg(i).arg(100 + i)},
                                 {"timestamp", "2025-03-06 10:00:00"}, {"channel", i % 2 ? "global" : "dm:mfa1"}});
    for (auto _ : state) {
        state.PauseTiming();
        auto notifier = std::make_shared<RecordingNotifier>();
        auto tab = std::make_unique<ChatTabUI>(ChatEnvironment(), notifier, nullptr, false);
        tab->resize(1200, 800);
        tab->show();
        auto socket = std::make_unique<MemorySocket>();
        socket->data = burst;
        // The connection is kept here as well as in the tab, so that the loop below can read from
        // it directly and bypass receive_tick().
        auto conn = std::make_shared<ChatConnection>(std::move(socket));
        tab->take_connection(conn, true, "mfa1", "Empfang", {});
        QApplication::processEvents();
        state.ResumeTiming();
        // Events are processed only after all 500 messages, so the window is held for the whole
        // time. That is the difference to BM_TabBurst, whose burst is built the same way.
        for (const QJsonObject& m : conn->receive_available(500))
            tab->handle_message(m);
        QApplication::processEvents();
        state.PauseTiming();
        tab.reset();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_TabBurstAtOnce)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same history handed to the tab as the service sends it: every name is
// known from the channel list, so no look-up runs; the tab splits the older
// combined texts, appends with screen updates off and lays out.
void BM_TabHistory(benchmark::State& state)
{
    quendal::set_interval_override("chat.receive_tick", 3'600'000);
    quendal::set_interval_override("chat.online_users", 3'600'000);
    const QByteArray framed = framed_history();
    QJsonArray dms;
    // These have to be the senders used in framed_history(); a name missing here would no longer
    // be known to the tab and would change what is measured.
    for (const char* u : {"arzt1", "mfa1", "mfa2", "verwaltung", "admin"})
        dms.append(QJsonObject{{"username", u}, {"display_name", QString(u).toUpper()}, {"online", true}});
    const QJsonObject channels{{"dms", dms}, {"groups", QJsonArray()}, {"roles", QJsonArray()}};
    auto tab = std::make_unique<ChatTabUI>(ChatEnvironment(), std::make_shared<RecordingNotifier>(), nullptr, false);
    tab->resize(1200, 800);
    tab->show();
    // The socket is empty, so nothing arrives through the connection. The history goes to
    // handle_message() directly.
    tab->take_connection(std::make_shared<ChatConnection>(std::make_unique<MemorySocket>()), true, "mfa1", "Empfang",
                         QJsonObject{{"channels", channels}});
    QApplication::processEvents();
    // One tab serves all passes, so the second and third hand the history to a tab that has
    // already taken it.
    for (auto _ : state) {
        // A new decoder for each pass. Decoding and parsing stay inside the timing, as in
        // BM_ParseHistory, so the two figures can be set against each other.
        FrameDecoder d;
        d.feed(framed);
        QByteArray body;
        d.next(&body);
        tab->handle_message(*parse_body(body));
        QApplication::processEvents();
        benchmark::DoNotOptimize(tab->view()->message_count());
    }
    state.counters["messages"] = kHistory;
}
BENCHMARK(BM_TabHistory)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace


int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Log lines written during the run would cost time and mix with the results on the terminal.
    quendal::logging::set_stderr_enabled(false);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
