// The home-visit list with 1,000 visits: a whole table fill beside a bare
// QTableWidget with the same texts and two buttons per row, in the same run.
// Goal: the window within 1.5 times the bare table.
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "patient/homevisit/homevisit_window.h"
#include "tests/support/fakeserver.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QPushButton>
#include <QTableWidget>

#include <benchmark/benchmark.h>

namespace {

using quendal::test::FakeServer;
using quendal::test::Reply;

// Sets how many records visits() makes and how many rows the window must show before its timing
// starts. The bare table takes its row count from the same list.
constexpr int kVisits = 1000;

// The array is built on the first call and kept. Returning it by value is cheap, because
// QJsonArray shares its data until one copy is changed.
QJsonArray visits()
{
    static const QJsonArray list = [] {
        static const char* status[] = {"Geplant", "In Bearbeitung", "Abgeschlossen", "Abgesagt"};
        static const char* todo[] = {"Rezept", "", "Blutabnahme", "", "Verbandswechsel"};
        QJsonArray a;
        for (int i = 0; i < kVisits; ++i)
            a.append(QJsonObject{{"id", i + 1},
                                 {"patient_number", QString::number(1000 + i)},
                                 {"patient_name", QStringLiteral("Name%1").arg(i)},
                                 {"patient_prename", QStringLiteral("Vorname%1").arg(i)},
                                 {"doctor_id", 2 + i % 2},
                                 {"visit_date", QStringLiteral("2026-%1-%2")
                                                    .arg(1 + i % 12, 2, 10, QLatin1Char('0'))
                                                    .arg(1 + i % 28, 2, 10, QLatin1Char('0'))},
                                 {"visit_time", i % 3 ? QJsonValue(QStringLiteral("%1:30").arg(8 + i % 10, 2, 10, QLatin1Char('0')))
                                                      : QJsonValue()},
                                 {"reason", QStringLiteral("Kontrolle nach Krankenhausaufenthalt, Wundversorgung %1").arg(i)},
                                 {"status", status[i % 4]},
                                 {"priority", i % 7 ? "Normal" : "Dringend"},
                                 {"estimated_duration", 30},
                                 {"todo_status", *todo[i % 5] ? QJsonValue(todo[i % 5]) : QJsonValue()}});
        return a;
    }();
    return list;
}

FakeServer& server()
{
    // Set up once and never deleted, so no server destructor runs after main() has destroyed its
    // QApplication.
    static FakeServer* s = [] {
        auto* fs = new FakeServer;
        if (!fs->start())
            std::abort();
        fs->on("GET", "home-visits", Reply::json(visits()));
        // The ids 2 and 3 are the two values that doctor_id takes in visits(); change both
        // together.
        fs->on("GET", "users/all",
               Reply::json(QJsonArray{QJsonObject{{"id", 2}, {"prename", "Thomas"}, {"name", "Berger"}, {"role", "arzt"}},
                                      QJsonObject{{"id", 3}, {"prename", "Sabine"}, {"name", "Krüger"}, {"role", "arzt"}}}));
        quendal::set_secret_store(std::make_shared<quendal::MemorySecretStore>());
        quendal::config::update_config({{"base_url", fs->baseUrl()}});
        return fs;
    }();
    return *s;
}

void BM_HomeVisitWindowFill(benchmark::State& state)
{
    server();
    quendal::HomeVisitWindow w;
    w.resize(1200, 800);
    w.show();
    // This first click runs before the timing and shows that the full list arrives. With fewer
    // rows the loop would time a smaller table than the bare one, so the run ends with an error
    // instead.
    w.all_button()->click();
    QApplication::processEvents();
    if (w.table()->rowCount() != kVisits) {
        state.SkipWithError("visits not loaded");
        return;
    }
    for (auto _ : state) {
        w.all_button()->click(); // filters and fills the whole table again
        // Event handling is timed here and in the bare loop, so pending layout and paint work
        // counts on both sides.
        QApplication::processEvents();
    }
}
BENCHMARK(BM_HomeVisitWindowFill)->Unit(benchmark::kMillisecond);

void BM_BareTableFill(benchmark::State& state)
{
    // The texts are put together before the loop, so the baseline times only the table work.
    QList<QStringList> rows;
    for (const QJsonValue& v : visits()) {
        const QJsonObject o = v.toObject();
        // A null time gives an empty string: visit 0 reads "2026-01-01" and two spaces, visit 1
        // "2026-02-02  09:30". The reason is cut inside its last word, before the running number,
        // so that column has the same text in every row.
        rows.append({o["visit_date"].toString() + "  " + o["visit_time"].toString(),
                     o["patient_prename"].toString() + ' ' + o["patient_name"].toString(), QStringLiteral("Thomas Berger"),
                     o["reason"].toString().left(50) + "...", o["todo_status"].toString(), o["status"].toString(),
                     o["priority"].toString(), QStringLiteral("30 min")});
    }
    QTableWidget t(0, 9);
    t.resize(1200, 800);
    t.show();
    QApplication::processEvents();
    for (auto _ : state) {
        // With updates off the table does not repaint for each item; turning them on again leaves
        // one repaint for processEvents().
        t.setUpdatesEnabled(false);
        // Dropping to no rows discards the items and cell widgets of the round before, so each
        // round fills an empty table and pays for the clearing too.
        t.setRowCount(0);
        t.setRowCount(int(rows.size()));
        for (int r = 0; r < rows.size(); ++r) {
            for (int c = 0; c < 8; ++c)
                t.setItem(r, c, new QTableWidgetItem(rows[r][c]));
            auto* cell = new QWidget(&t);
            auto* h = new QHBoxLayout(cell);
            h->addWidget(new QPushButton(QStringLiteral(" Bearbeiten"), cell));
            h->addWidget(new QPushButton(QStringLiteral(" Löschen"), cell));
            t.setCellWidget(r, 8, cell);
        }
        t.setUpdatesEnabled(true);
        QApplication::processEvents();
    }
}
BENCHMARK(BM_BareTableFill)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // Must come before QApplication, which picks its platform plugin when constructed. An empty
    // variable counts as unset.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
