// A whole history of 10,000 messages: parsed alone (the baseline) against
// parsed, appended as bubbles and laid out; and one receive tick of a burst.
#include "communication/chat_connection.h"
#include "communication/chat_protocol.h"
#include "communication/chat_view.h"

#include <QApplication>
#include <QJsonArray>
#include <QScrollBar>

#include <benchmark/benchmark.h>

using namespace quendal::chat;

namespace {

constexpr int kHistory = 10'000;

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
            t = t.addSecs(i % 7 == 0 ? 900 : 60);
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
        view.set_bulk(true);
        for (const Record& r : records)
            view._append_chat_message(r.user, r.user, r.text, r.timestamp, r.client, r.user == "mfa1", r.colour);
        view.set_bulk(false);
        QApplication::processEvents(); // layout of the whole list
        view._scroll_to_bottom();
        benchmark::DoNotOptimize(view.verticalScrollBar()->value());
        state.PauseTiming();
        view.hide();
        view.clear_chat();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
    state.counters["messages"] = kHistory;
}
BENCHMARK(BM_HistoryAppendedAndLaidOut)->Unit(benchmark::kMillisecond)->Iterations(3);

// Scrolling up through that history: one step of older bubbles.
void BM_HistoryScrollUpStep(benchmark::State& state)
{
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
    qint64 send(const QByteArray& d) override { return d.size(); }
    IoStatus recv(QByteArray* out, qint64 max) override
    {
        if (data.isEmpty())
            return IoStatus::WouldBlock;
        *out = data.left(max);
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
    QByteArray burst;
    for (int i = 0; i < 500; ++i)
        burst += encode_message({{"type", "message"}, {"username", "arzt1"}, {"message", QString("Nachricht %1").arg(i)},
                                 {"timestamp", "2025-03-06 10:00:00"}, {"channel", "global"}});
    for (auto _ : state) {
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
        view.clear_chat();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_BurstTick)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
