// Filtering and ordering 10,000 tasks with "Mir zugewiesen" (member lists
// as JSON text, 50 groups), beside a bare pass that reads title and status
// of the same array, in the same run. Goal: within 1.5× the bare pass.
// BM_FilterVsBare runs both in turn in every iteration; its counter "ratio"
// is the figure to compare.
#include "bench/paired.h"
#include "core/time/datetime.h"
#include "organisation/tasks/task_rules.h"

#include <QJsonArray>
#include <QJsonObject>

#include <benchmark/benchmark.h>

namespace {

constexpr int kTasks = 10000;
// Group ids run from 100 to 149, and the tasks below name ids from the same range, so every task's
// group exists.
constexpr int kGroups = 50;

// Built on the first call and shared afterwards, so both sides of the comparison read the same
// array. The contents follow from i alone and are equal in every run.
const QJsonArray& tasks()
{
    static const QJsonArray all = [] {
        QJsonArray out;
        static const char* states[] = {"Offen", "In Bearbeitung", "Erledigt"};
        for (int i = 0; i < kTasks; ++i) {
            // Two users per task, spread over 40 ids: i = 9 gives 9 and 63 % 40 = 23, stored as
            // the text "[9, 23]". User 7 is named where i % 40 is 7 or 1, which is 500 of the
            // 10,000 tasks.
            const int a = i % 40, b = (i * 7) % 40;
            out.append(QJsonObject{
                {"id", i},
                {"title", QStringLiteral("Aufgabe %1").arg(i)},
                {"description", QStringLiteral("Rückruf wegen Befund %1").arg(i)},
                {"status", states[i % 3]},
                {"priority", "Mittel"},
                {"created_by", i % 9},
                {"deadline", QStringLiteral("2026-03-%1T10:00:00").arg(1 + i % 28, 2, 10, QLatin1Char('0'))},
                {"assigned_users", QStringLiteral("[%1, %2]").arg(a).arg(b)},
                {"assigned_groups", QStringLiteral("[\"%1\"]").arg(100 + i % kGroups)},
            });
        }
        return out;
    }();
    return all;
}

// Members are kept as JSON text, as in the tasks. Group 107 has "[7, 57, 67]" and is the one group
// containing user 7; 200 tasks are assigned to it.
const QJsonArray& groups()
{
    static const QJsonArray all = [] {
        QJsonArray out;
        for (int g = 0; g < kGroups; ++g)
            out.append(QJsonObject{{"id", 100 + g},
                                   {"name", QStringLiteral("Gruppe %1").arg(g)},
                                   {"members", QStringLiteral("[%1, %2, %3]").arg(g).arg(g + 50).arg(g + 60)}});
        return out;
    }();
    return all;
}

// User, filter and time are built once, so the loop measures the call to shown_tasks. The clock is
// fixed at 10 March 2026, 09:00, between deadlines from 1 to 28 March, so the result does not
// depend on the day of the run.
qsizetype filter_assigned_to_me()
{
    static const QJsonObject me{{"id", "7"}, {"username", "mfa1"}, {"role", "mfa"}};
    static const quendal::tasks::Filters f = [] {
        quendal::tasks::Filters f;
        f.assignment = quendal::tasks::AssignedToMe;
        return f;
    }();
    static const QDateTime now = quendal::dates::clock_time(QDate(2026, 3, 10), QTime(9, 0));
    const QJsonArray out = quendal::tasks::shown_tasks(tasks(), f, me, groups(), now);
    benchmark::DoNotOptimize(out.size());
    return out.size();
}

// The least work a pass over the array needs: turn each entry into an object and read two strings.
// The summed lengths are handed to DoNotOptimize so that the reads are not removed.
void bare_title_and_status()
{
    qsizetype n = 0;
    for (const QJsonValue& v : tasks()) {
        const QJsonObject t = v.toObject();
        n += t.value(QLatin1String("title")).toString().size() + t.value(QLatin1String("status")).toString().size();
    }
    benchmark::DoNotOptimize(n);
}

void BM_FilterAssignedToMe(benchmark::State& state)
{
    qsizetype shown = 0;
    for (auto _ : state)
        shown = filter_assigned_to_me();
    // The number of tasks kept in the last pass. If it changes between runs, the filter is doing
    // different work and the times no longer compare.
    state.counters["shown"] = double(shown);
}
BENCHMARK(BM_FilterAssignedToMe)->Unit(benchmark::kMillisecond);

void BM_BareTitleAndStatus(benchmark::State& state)
{
    for (auto _ : state)
        bare_title_and_status();
}
BENCHMARK(BM_BareTitleAndStatus)->Unit(benchmark::kMillisecond);

void BM_FilterVsBare(benchmark::State& state)
{
    quendal::bench::run_paired(state, [] { filter_assigned_to_me(); }, [] { bare_title_and_status(); });
}
BENCHMARK(BM_FilterVsBare)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
