// The calendar's load and day rules against parsing the server's answer of
// 20,000 appointments in the same run. Goals: preparing the records (dates
// read once into the by-day index) within 1× the parse; every cell of a
// week view (7 days × the hour rows: entries, holiday, closed day, office
// hour with its doctor) within 0.05×.
#include "organisation/calendar/calendar_model.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <benchmark/benchmark.h>

namespace {

using quendal::calendar::CalendarLoad;
using quendal::calendar::CalendarModel;

constexpr int kRecords = 20000;
constexpr int kUsers = 20;

// Wraps at kUsers, so a record index of any size names one of the users that load_data() lists.
// The i + 1 used for created_by goes from user19 back to user0.
QString user_name(int i)
{
    return QStringLiteral("user%1").arg(i % kUsers);
}

// Built on the first call and kept for the whole run, so each benchmark works on the same bytes.
// The callers reach it before their timing loops, which keeps the building out of the figures.
const QByteArray& answer()
{
    static const QByteArray bytes = [] {
        QJsonArray a;
        const QDate first(2026, 1, 1);
        for (int i = 0; i < kRecords; ++i) {
            // 730 days from 1 January 2026 end on 31 December 2027. 20,000 records over them make
            // 27 or 28 starting on each day.
            const QDate day = first.addDays(i % 730);
            // Starts lie between 07:00 and 18:45, so the half hour added for the end never passes
            // midnight. 4 divides 12, so an hour always comes with the same minute: i = 1 gives
            // 08:15, and so does i = 13.
            const QTime time(7 + i % 12, (i % 4) * 15);
            // Every 25th record, 800 in all, is an absence of five calendar days, as its end is
            // the last second of the fourth day after the start. A by-day index has to find it on
            // each of them.
            const bool absence = i % 25 == 0;
            const QString start = day.toString(Qt::ISODate) + QLatin1Char('T') + time.toString(QStringLiteral("HH:mm:ss"));
            const QString end = absence ? day.addDays(4).toString(Qt::ISODate) + QStringLiteral("T23:59:59")
                                        : day.toString(Qt::ISODate) + QLatin1Char('T') + time.addSecs(1800).toString(QStringLiteral("HH:mm:ss"));
            // The invited id (i % kUsers) + 1 is the id load_data() gives to user_name(i), so a
            // record invites its own user. Every third record has an empty patient number and
            // name.
            QJsonObject r{{"id", i + 1},
                          {"title", absence ? QStringLiteral("Urlaub") : QStringLiteral("Termin %1").arg(i)},
                          {"description", QStringLiteral("Beschreibung des Termins %1").arg(i)},
                          {"start_date", start},
                          {"end_date", end},
                          {"is_private", i % 9 == 0},
                          {"is_all_day", absence},
                          {"is_vacation", absence},
                          {"user", user_name(i)},
                          {"created_by", user_name(i + 1)},
                          {"patient_number", i % 3 ? QString::number(1000 + i) : QString()},
                          {"patient_name", i % 3 ? QStringLiteral("Name%1, Vorname").arg(i) : QString()},
                          {"invited_users", QJsonArray{(i % kUsers) + 1}},
                          {"invited_groups", QJsonArray{}}};
            // The key exists on absences only. Their indexes are multiples of 25 and so alternate
            // between even and odd: 0 is "Genehmigt", 25 is "Beantragt", 50 "Genehmigt" again.
            if (absence)
                r.insert("absence_status", i % 2 ? "Beantragt" : "Genehmigt");
            a.append(r);
        }
        return QJsonDocument(a).toJson(QJsonDocument::Compact);
    }();
    return bytes;
}

CalendarLoad load_data()
{
    CalendarLoad d;
    d.appointments = QJsonDocument::fromJson(answer()).array();
    for (int i = 0; i < kUsers; ++i)
        d.users.append(QJsonObject{{"id", i + 1}, {"username", user_name(i)}, {"prename", "Vor"}, {"name", QString::number(i)}});
    // 2026-W24 is the ISO week that starts on Monday 8 June 2026, the week BM_WeekViewCells asks
    // for. The assignment and that week must be moved together. The closed period in December lies
    // outside it.
    d.settings = QJsonObject{
        {"office_hours",
         QJsonArray{QJsonObject{{"start", "08:00"}, {"end", "12:00"}, {"days", "Mo,Di,Mi,Do,Fr"}, {"default_doctor_ids", QJsonArray{1}}},
                    QJsonObject{{"start", "15:00"}, {"end", "18:00"}, {"days", "Mo,Di,Do"}, {"default_doctor_ids", QJsonArray{2, 3}}}}},
        {"weekly_assignments", QJsonObject{{"2026-W24", QJsonObject{{"oh_0", 4}}}}},
        {"enable_closed_days", true},
        {"closed_periods", QJsonArray{QJsonObject{{"start", "2026-12-24"}, {"end", "2026-12-31"}}}}};
    return d;
}

void BM_ParseAnswer(benchmark::State& state)
{
    const QByteArray& bytes = answer();
    for (auto _ : state) {
        // The array is also destroyed within the pass, so freeing the parsed answer counts towards
        // the baseline.
        const QJsonArray a = QJsonDocument::fromJson(bytes).array();
        benchmark::DoNotOptimize(a.size());
    }
}
BENCHMARK(BM_ParseAnswer)->Unit(benchmark::kMillisecond);

void BM_PrepareRecords(benchmark::State& state)
{
    // Parsed once before the loop, so only load() and the count are timed. The model is reused:
    // from the second pass on, load() meets one that already holds the same records.
    const CalendarLoad d = load_data();
    CalendarModel m;
    for (auto _ : state) {
        m.load(d, QStringLiteral("user0"));
        benchmark::DoNotOptimize(m.prepared_count());
    }
}
BENCHMARK(BM_PrepareRecords)->Unit(benchmark::kMillisecond);

void BM_WeekViewCells(benchmark::State& state)
{
    CalendarModel m;
    m.load(load_data(), QStringLiteral("user0"));
    for (int i = 0; i < kUsers; ++i)
        m.selection.users.insert(user_name(i));
    const QDate monday(2026, 6, 8);
    const auto [from, to] = m._hour_range();
    for (auto _ : state) {
        // Adding up the results and handing over the sum keeps the compiler from dropping the
        // queries.
        int cells = 0;
        for (int d = 0; d < 7; ++d) {
            const QDate day = monday.addDays(d);
            cells += int(m._get_appointments_for_day(day).size());
            cells += m._is_holiday(day) + m._is_closed_day(day);
            // The last hour is included: a range of 8 to 18 would give 11 rows a day and 77
            // look-ups for the week.
            for (int h = from; h <= to; ++h)
                cells += m.office_hour_for_row(day, h).has_value();
        }
        benchmark::DoNotOptimize(cells);
    }
}
BENCHMARK(BM_WeekViewCells)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
