// Drawing the month and the week view of a month with 2,000 entries, beside
// creating and laying out 2,000 plain QLabels with the same titles in a grid
// in the same run. Goal: each view within 2× the bare labels.
#include "core/clock.h"
#include "core/session/config.h"
#include "organisation/calendar/calendar_tab.h"

#include <QApplication>
#include <QGridLayout>
#include <QJsonArray>
#include <QLabel>
#include <QScrollArea>

#include <benchmark/benchmark.h>

namespace {

constexpr int kEntries = 2000;
constexpr int kUsers = 12;
// Must be the first of a month with 30 days: month_data() adds i % 30 and would otherwise spill
// into the next month or leave days empty. The first 20 days get 67 entries, the other ten 66.
const QDate kMonth(2026, 6, 1);

// The title the calendar gives entry i: patient entries begin with "👤",
// whose colour glyphs cost the most in drawing.
QString title(int i)
{
    const QString own = QStringLiteral("Termin %1 mit längerem Titel").arg(i);
    // Uses the same rule and number as patient_number in month_data(), so the bare labels carry
    // the texts of the views. Change both together: i = 1 is patient 1001 in either place, i = 3
    // has no patient.
    return i % 3 ? QStringLiteral("👤 Pat. %1 – ").arg(1000 + i) + own : own;
}

quendal::calendar::CalendarLoad month_data()
{
    quendal::calendar::CalendarLoad d;
    for (int i = 0; i < kUsers; ++i)
        d.users.append(QJsonObject{{"id", i + 1}, {"username", QStringLiteral("user%1").arg(i)}, {"prename", "Vor"},
                                   {"name", QString::number(i)}, {"role", i < 3 ? "arzt" : "mfa"}});
    for (int i = 0; i < kEntries; ++i) {
        const QDate day = kMonth.addDays(i % 30);
        // The latest start is 17:45, which ends at 18:30 after the 45 minutes added below, so no
        // entry crosses midnight.
        const QTime time(7 + i % 11, (i % 4) * 15);
        const QString start = day.toString(Qt::ISODate) + QLatin1Char('T') + time.toString(QStringLiteral("HH:mm:ss"));
        const QString end = day.toString(Qt::ISODate) + QLatin1Char('T') + time.addSecs(2700).toString(QStringLiteral("HH:mm:ss"));
        // One entry in 40 is all-day, 50 in total. As 40 and 30 share the factor 10, they fall
        // only on the 1st, 11th and 21st.
        d.appointments.append(QJsonObject{{"id", i + 1},
                                          {"title", QStringLiteral("Termin %1 mit längerem Titel").arg(i)}, // shown as title(i)
                                          {"description", QStringLiteral("Beschreibung %1").arg(i)},
                                          {"start_date", start},
                                          {"end_date", end},
                                          {"is_all_day", i % 40 == 0},
                                          {"user", QStringLiteral("user%1").arg(i % kUsers)},
                                          {"patient_number", i % 3 ? QString::number(1000 + i) : QString()}});
    }
    d.settings = QJsonObject{
        {"office_hours", QJsonArray{QJsonObject{{"start", "08:00"}, {"end", "12:00"}, {"days", "Mo,Di,Mi,Do,Fr"},
                                                {"default_doctor_ids", QJsonArray{1}}}}}};
    return d;
}

void draw(benchmark::State& state, const char* view)
{
    // Static, because set_clock() is given its address and both views use the same instant, 15
    // June 2026 at 09:00. What is drawn then does not depend on the day of the run.
    static quendal::FixedClock fixed(QDateTime(kMonth.addDays(14), QTime(9, 0)));
    quendal::set_clock(&fixed);
    // Set before the tab is built, so that a request from the tab cannot reach a real server.
    quendal::config::update_config({{"base_url", "http://127.0.0.1:9/"}}); // nothing answers there
    quendal::calendar::CalendarTabUI tab(nullptr, false);
    // The same size as the scroll area in BM_BareLabels, which keeps the two comparable.
    tab.resize(1400, 900);
    tab.show();
    tab.apply_load(month_data(), QStringLiteral("user0"));
    tab.change_view(QString::fromLatin1(view));
    tab.set_current_date(kMonth.addDays(14));
    for (auto _ : state) {
        tab.render_calendar();
        // Qt posts layout and paint work as events. Without this call the pass would end before
        // the drawing it is meant to time.
        QApplication::processEvents();
    }
    // The fixed clock is taken out while the tab still lives; the tab is destroyed on return.
    quendal::set_clock(nullptr);
}

void BM_MonthView(benchmark::State& state)
{
    draw(state, "month");
}
BENCHMARK(BM_MonthView)->Unit(benchmark::kMillisecond);

void BM_WeekView(benchmark::State& state)
{
    draw(state, "week");
}
BENCHMARK(BM_WeekView)->Unit(benchmark::kMillisecond);

void BM_BareLabels(benchmark::State& state)
{
    QScrollArea area;
    area.setWidgetResizable(true);
    area.resize(1400, 900);
    area.show();
    for (auto _ : state) {
        auto* w = new QWidget;
        auto* g = new QGridLayout(w);
        // Seven columns, like the days of a week: 2,000 labels fill 285 rows and put five into the
        // last.
        for (int i = 0; i < kEntries; ++i)
            g->addWidget(new QLabel(title(i)), i / 7, i % 7);
        // The area takes ownership and deletes the widget of the pass before, so from the second
        // pass on the removal of 2,000 labels is timed too. The grid has to be on the widget
        // before this call.
        area.setWidget(w);
        QApplication::processEvents();
    }
}
BENCHMARK(BM_BareLabels)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // An explicit choice of platform wins. The variable has to be set before QApplication is
    // constructed, since that is where the platform plugin is loaded.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
