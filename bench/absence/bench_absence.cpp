// The team year plan for 60 users with 20 absences each, beside a bare
// QTableWidget of the same size filled with plain items, in the same run.
// Goal: the year plan within 1.5× the bare table.
#include "core/clock.h"
#include "core/session/config.h"
#include "organisation/absence/team_absence_dialog.h"

#include <QApplication>
#include <QJsonArray>
#include <QTableWidget>

#include <benchmark/benchmark.h>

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

void BM_YearPlan(benchmark::State& state)
{
    static quendal::FixedClock fixed(QDateTime(QDate(kYear, 6, 1), QTime(9, 0)));
    quendal::set_clock(&fixed);
    quendal::config::update_config({{"base_url", "http://127.0.0.1:9/"}}); // nothing answers there
    quendal::absence::TeamAbsenceDialog d(nullptr, nullptr, kYear); // no server: an empty report first
    d.resize(1200, 640);
    d.show();
    const QJsonObject r = report();
    for (auto _ : state) {
        d.fill_plan(r);
        QApplication::processEvents();
    }
    quendal::set_clock(nullptr);
}
BENCHMARK(BM_YearPlan)->Unit(benchmark::kMillisecond);

void BM_BareTable(benchmark::State& state)
{
    QTableWidget t;
    t.resize(1200, 560);
    t.show();
    for (auto _ : state) {
        t.setUpdatesEnabled(false);
        t.clear();
        t.setColumnCount(365);
        t.setRowCount(kUsers);
        for (int r = 0; r < kUsers; ++r)
            for (int c = 0; c < 365; ++c)
                t.setItem(r, c, new QTableWidgetItem);
        t.setUpdatesEnabled(true);
        QApplication::processEvents();
    }
}
BENCHMARK(BM_BareTable)->Unit(benchmark::kMillisecond);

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
