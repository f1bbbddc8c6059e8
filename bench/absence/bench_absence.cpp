// The team year plan for 60 users with 20 absences each, beside a bare
// QTableWidget of the same size filled with plain items, in the same run.
// Goal: the year plan within 1.5× the bare table. BM_YearPlanVsBare fills
// both in turn in every iteration; its counter "ratio" is the figure to
// compare.
#include "bench/paired.h"
#include "core/clock.h"
#include "core/session/config.h"
#include "organisation/absence/team_absence_dialog.h"

#include <QApplication>
#include <QJsonArray>
#include <QTableWidget>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

constexpr int kUsers = 60;
constexpr int kAbsences = 20;
constexpr int kYear = 2026;

QJsonObject report()
{
    QJsonArray users;
    const QDate first(kYear, 1, 1);
    for (int u = 0; u < kUsers; ++u) {
        QJsonArray entries;
        for (int a = 0; a < kAbsences; ++a) {
            const QDate from = first.addDays((a * 18 + u) % 360);
            entries.append(QJsonObject{{"id", u * 100 + a},
                                       {"title", "Urlaub"},
                                       {"vacation_type", a % 3 ? "Urlaub" : "Fortbildung"},
                                       {"absence_status", a % 4 ? "Genehmigt" : "Beantragt"},
                                       {"start_date", from.toString(Qt::ISODate) + "T00:00:00"},
                                       {"end_date", from.addDays(a % 5).toString(Qt::ISODate) + "T23:59:59"}});
        }
        users.append(QJsonObject{{"user", QStringLiteral("user%1").arg(u)}, {"name", QStringLiteral("Mitarbeiter %1").arg(u)},
                                 {"entries", entries}});
    }
    return {{"users", users}, {"can_approve", true}};
}

// The dialog, shown and ready to take the report again and again.
struct YearPlan {
    quendal::FixedClock fixed{QDateTime(QDate(kYear, 6, 1), QTime(9, 0))};
    std::unique_ptr<quendal::absence::TeamAbsenceDialog> dialog;
    const QJsonObject data = report();
    YearPlan()
    {
        quendal::set_clock(&fixed);
        quendal::config::update_config({{"base_url", "http://127.0.0.1:9/"}}); // nothing answers there
        dialog = std::make_unique<quendal::absence::TeamAbsenceDialog>(nullptr, nullptr, kYear); // no server: an empty report first
        dialog->resize(1200, 640);
        dialog->show();
    }
    ~YearPlan()
    {
        dialog.reset();
        quendal::set_clock(nullptr);
    }
    void fill()
    {
        dialog->fill_plan(data);
        QApplication::processEvents();
    }
};

struct BareTable {
    QTableWidget table;
    BareTable()
    {
        table.resize(1200, 560);
        table.show();
    }
    void fill()
    {
        table.setUpdatesEnabled(false);
        table.clear();
        table.setColumnCount(365);
        table.setRowCount(kUsers);
        for (int r = 0; r < kUsers; ++r)
            for (int c = 0; c < 365; ++c)
                table.setItem(r, c, new QTableWidgetItem);
        table.setUpdatesEnabled(true);
        QApplication::processEvents();
    }
};

void BM_YearPlan(benchmark::State& state)
{
    YearPlan plan;
    for (auto _ : state)
        plan.fill();
}
BENCHMARK(BM_YearPlan)->Unit(benchmark::kMillisecond);

void BM_BareTable(benchmark::State& state)
{
    BareTable bare;
    for (auto _ : state)
        bare.fill();
}
BENCHMARK(BM_BareTable)->Unit(benchmark::kMillisecond);

void BM_YearPlanVsBare(benchmark::State& state)
{
    YearPlan plan;
    BareTable bare;
    QApplication::processEvents();
    quendal::bench::run_paired(state, [&] { plan.fill(); }, [&] { bare.fill(); });
}
BENCHMARK(BM_YearPlanVsBare)->UseManualTime()->Unit(benchmark::kMillisecond);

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
