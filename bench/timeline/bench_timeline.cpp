// The patient timeline with 500 items: the whole fill and the refill per
// search keystroke, each beside a bare QTableWidget filled with the same
// texts in the same run. Goal: the page within 1.5 times the bare table.
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "patient/timeline/timeline_tab.h"
#include "tests/support/fakeserver.h"

#include <QApplication>
#include <QHeaderView>
#include <QJsonArray>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTableWidget>

#include <benchmark/benchmark.h>

namespace {

using quendal::test::FakeServer;
using quendal::test::Reply;

// Used for the data, for the reply's total and for the row count that Page waits to see.
constexpr int kItems = 500;
// Typing "labor 1" letter by letter, then clearing the field.
const QStringList kKeystrokes = {"l", "la", "lab", "labo", "labor", "labor ", "labor 1", ""};

// The list is made once, from i alone. For i = 30 it gives kind "task", title "Rezeptwunsch 30",
// date 2025-07-03T06:15:00 and, as 30 divides by 5, status "geplant". Days stop at 28, so every
// month has them.
QJsonArray items()
{
    static const QJsonArray list = [] {
        static const char* kinds[] = {"document", "fax", "email", "note", "record", "appointment", "task", "voicemail"};
        static const char* titles[] = {"Laborbefund", "Arztbrief Kardiologie", "Rückruf erbeten", "Kontrolle",
                                       "Überweisung", "Impfung", "Rezeptwunsch", "Befund Radiologie"};
        QJsonArray a;
        for (int i = 0; i < kItems; ++i)
            a.append(QJsonObject{{"kind", kinds[i % 8]},
                                 {"date", QStringLiteral("2025-%1-%2T%3:15:00")
                                              .arg(1 + i % 12, 2, 10, QLatin1Char('0'))
                                              .arg(1 + i % 28, 2, 10, QLatin1Char('0'))
                                              .arg(i % 24, 2, 10, QLatin1Char('0'))},
                                 {"title", QStringLiteral("%1 %2").arg(QString::fromUtf8(titles[i % 8])).arg(i)},
                                 {"detail", QStringLiteral("Labor Dr. Sommer, Eintrag %1 mit etwas längerem Text").arg(i)},
                                 {"status", i % 5 == 0 ? QStringLiteral("geplant") : QStringLiteral("erledigt")},
                                 {"ref", QJsonObject{{"file", QStringLiteral("f%1.pdf").arg(i)}}}});
        return a;
    }();
    return list;
}

// The texts the page shows, for the bare table.
struct Row {
    QString cells[5];
    // Lower-case search text, prepared ahead so that a bare refill has no case conversion to do
    // per row.
    QString hay;
};
QList<Row> rows()
{
    QList<Row> out;
    for (const QJsonValue& v : items()) {
        const QJsonObject i = v.toObject();
        Row r{{quendal::timeline::format_when(i["date"].toString()), quendal::timeline::kind_label(i["kind"].toString()),
               i["title"].toString(), i["detail"].toString(), i["status"].toString()},
              {}};
        // Title, detail and status are joined by spaces, the kind label follows after a line
        // break. A single-line search text holds no line break, so a match cannot run from the
        // status into the label.
        r.hay = (r.cells[2] + ' ' + r.cells[3] + ' ' + r.cells[4]).toLower() + '\n' + r.cells[1].toLower();
        out.append(r);
    }
    return out;
}

FakeServer& server()
{
    static FakeServer* s = [] {
        auto* fs = new FakeServer;
        if (!fs->start())
            std::abort();
        // The path carries patient number 42, the same one Page sets; another number would not
        // reach this reply.
        fs->on("GET", "patients/42/timeline", Reply::json(QJsonObject{{"items", items()}, {"total", kItems}}));
        quendal::set_secret_store(std::make_shared<quendal::MemorySecretStore>());
        quendal::config::update_config({{"base_url", fs->baseUrl()}});
        return fs;
    }();
    return *s;
}

// A loaded page, shown.
struct Page {
    quendal::PatientTimelineTabUI page;
    bool ok = false;
    Page()
    {
        // Sets base_url before the page sends its request.
        server();
        page.resize(1200, 800);
        page.show();
        page.set_patient({{"patnum", 42}});
        // The spy is connected before load(), so an answer that comes quickly is still recorded.
        QSignalSpy spy(&page, &quendal::PatientTimelineTabUI::answered);
        page.load(true);
        // Waits up to five seconds. A timeout or a row count other than 500 leaves ok false, and
        // the benchmarks then skip.
        ok = spy.wait(5000) && page.table()->rowCount() == kItems;
        QApplication::processEvents();
    }
};

// Refills the table with the rows that contain the search text. The trimmed "labor " becomes
// "labor", which is in every detail text, so all 500 rows stay; an empty text keeps all rows too.
// Painting is off during the fill, so the caller's processEvents() paints the finished table once.
void bare_fill(QTableWidget& t, const QList<Row>& all, const QString& search)
{
    const QString needle = search.trimmed().toLower();
    t.setUpdatesEnabled(false);
    // Dropping all rows deletes their old items; the table also takes ownership of the new ones
    // passed to setItem.
    t.setRowCount(0);
    // Holds pointers into the caller's list, which stays unchanged during the call, so no texts
    // are copied while filtering.
    QList<const Row*> kept;
    for (const Row& r : all)
        if (needle.isEmpty() || r.hay.contains(needle))
            kept.append(&r);
    t.setRowCount(int(kept.size()));
    for (int i = 0; i < kept.size(); ++i)
        for (int c = 0; c < 5; ++c)
            t.setItem(i, c, new QTableWidgetItem(kept[i]->cells[c]));
    t.setUpdatesEnabled(true);
}

struct Bare {
    QTableWidget table{0, 5};
    // The texts are formatted here, before timing starts; the bare loops measure just filtering,
    // filling and painting.
    QList<Row> all = rows();
    Bare()
    {
        table.resize(1200, 800);
        table.show();
        QApplication::processEvents();
    }
};

void BM_TimelineFill(benchmark::State& state)
{
    Page p;
    if (!p.ok) {
        state.SkipWithError("timeline not loaded");
        return;
    }
    int round = 0;
    for (auto _ : state) {
        // QLineEdit reports a change only when the text differs, so setting the same text again
        // would refill nothing. The odd rounds set a space, the even ones an empty text.
        p.page.search_field()->setText(++round % 2 ? QStringLiteral(" ") : QString()); // both keep every item
        QApplication::processEvents();
    }
}
BENCHMARK(BM_TimelineFill)->Unit(benchmark::kMillisecond);

void BM_BareTableFill(benchmark::State& state)
{
    Bare b;
    for (auto _ : state) {
        bare_fill(b.table, b.all, QString());
        // Handles the pending repaint inside the timed loop, as the page's benchmark does.
        QApplication::processEvents();
    }
}
BENCHMARK(BM_BareTableFill)->Unit(benchmark::kMillisecond);

void BM_TimelineKeystrokes(benchmark::State& state)
{
    Page p;
    if (!p.ok) {
        state.SkipWithError("timeline not loaded");
        return;
    }
    for (auto _ : state) {
        // One iteration is all eight texts, so the reported time covers eight refills. The last
        // one is empty, so the next round starts from the full list and its "l" is a change again.
        for (const QString& text : kKeystrokes) {
            p.page.search_field()->setText(text);
            QApplication::processEvents();
        }
    }
}
BENCHMARK(BM_TimelineKeystrokes)->Unit(benchmark::kMillisecond);

void BM_BareTableKeystrokes(benchmark::State& state)
{
    Bare b;
    for (auto _ : state) {
        for (const QString& text : kKeystrokes) {
            bare_fill(b.table, b.all, text);
            QApplication::processEvents();
        }
    }
}
BENCHMARK(BM_BareTableKeystrokes)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // Just a default: a platform already set in the environment stays, for instance to watch the
    // windows. It must be set before QApplication is built, which picks the platform.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
