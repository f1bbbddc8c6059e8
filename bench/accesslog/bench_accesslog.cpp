// The access log's table: one page of 200 entries shown by the page (row
// texts, red refused rows, escaped route tooltips, columns sized to their
// contents once), beside a bare QTableWidget filled with the same 1,600
// texts and sized once, in the same run. Compare BM_AccessLogPage with
// BM_BareTable: goal within 1.25x.
#include "administration/accesslog/access_log_page.h"

#include <QApplication>
#include <QHeaderView>
#include <QJsonArray>
#include <QTableWidget>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

// Builds log entries whose fields depend only on their index, so every run shows the same data,
// and times two ways of putting them into a table. page() bundles entries into one answer object,
// and page_a() and page_b() each keep one such object for the whole process. BM_AccessLogPage
// hands these objects to the widget's _show(), while BM_BareTable first turns the same entries
// into cell texts with row_of(). Both swap the two pages on each pass and let Qt process its
// events within the measured time.
QJsonObject entry(int i)
{
    static const char* users[] = {"Dr. med. Thomas Berger", "Julia Schneider", "Dr. med. Sabine Krüger",
                                  "Petra Hoffmann"};
    static const char* logins[] = {"arzt", "mfa", "krueger", "admin"};
    static const char* actions[] = {"Akte angesehen", "Dokument geöffnet", "Patientensuche", "Karteikarte geändert"};
    // The remainders keep the time stamp valid: day 1 to 27 fits February, the hour runs from 7 to
    // 17. Entry 200 gives day 1 + 11, hour 7 + 2 and minute 20, hence 2026-02-12T09:20:17.
    QJsonObject e{{"ts", QStringLiteral("2026-02-%1T%2:%3:17").arg(1 + i % 27, 2, 10, QLatin1Char('0'))
                             .arg(7 + i % 11, 2, 10, QLatin1Char('0')).arg(i % 60, 2, 10, QLatin1Char('0'))},
                  {"user_name", QString::fromUtf8(users[i % 4])},
                  {"username", QString::fromLatin1(logins[i % 4])},
                  {"patnum", QString::number(1000 + i % 97)},
                  {"category_label", "Akte"},
                  {"action", QString::fromUtf8(actions[i % 4])},
                  {"detail", QStringLiteral("Laborbefund vom 05.11.2024, Kardiologische Gemeinschaftspraxis %1").arg(i)},
                  {"route", QStringLiteral("/patfile/%1_20241105_laborbefund.pdf").arg(1000 + i % 97)},
                  {"denied", i % 13 == 0},
                  {"status", i % 13 == 0 ? 403 : 200},
                  {"ip", QStringLiteral("192.168.178.%1").arg(20 + i % 7)}};
    if (i % 9 == 0)
        e.insert("via", "relay");
    return e;
}

QJsonObject page(int first)
{
    QJsonArray items;
    for (int i = 0; i < quendal::access_log::kPageSize; ++i)
        items.append(entry(first + i));
    return QJsonObject{{"items", items}, {"total", 4000}, {"retention_days", 730}};
}

const QJsonObject& page_a()
{
    static const QJsonObject p = page(0);
    return p;
}

const QJsonObject& page_b()
{
    // With 200 entries a page this continues where page_a() ends. Refused rows therefore sit
    // elsewhere: row 0 is the first in page_a(), row 8 (entry 208 = 16 x 13) here.
    static const QJsonObject p = page(200);
    return p;
}

void BM_AccessLogPage(benchmark::State& state)
{
    quendal::ZugriffsprotokollUI ui;
    ui.resize(1200, 800);
    ui._show(page_b()); // rows in the table: the first show loads nothing
    ui.show();
    QApplication::processEvents();
    // page_b() is already in the table, so starting with page_a() makes the first pass a real
    // change too.
    bool flip = false;
    for (auto _ : state) {
        ui._show(flip ? page_b() : page_a());
        QApplication::processEvents();
        flip = !flip;
    }
    state.counters["rows"] = ui.table()->rowCount();
}
BENCHMARK(BM_AccessLogPage)->Unit(benchmark::kMillisecond);

void BM_BareTable(benchmark::State& state)
{
    // The texts are taken out of the JSON before the loop, so the baseline pays for filling and
    // sizing only.
    QList<QStringList> a, b;
    for (const QJsonValue& v : page_a().value("items").toArray())
        a.append(quendal::access_log::row_of(v.toObject()).cells);
    for (const QJsonValue& v : page_b().value("items").toArray())
        b.append(quendal::access_log::row_of(v.toObject()).cells);
    QTableWidget table(0, 8);
    table.resize(1200, 640);
    table.show();
    QApplication::processEvents();
    bool flip = false;
    for (auto _ : state) {
        const QList<QStringList>& rows = flip ? b : a;
        table.setRowCount(int(rows.size()));
        // The table owns its items and deletes the old one when setItem() replaces it. Each row
        // must bring at least eight cells.
        for (int r = 0; r < rows.size(); ++r)
            for (int c = 0; c < 8; ++c)
                table.setItem(r, c, new QTableWidgetItem(rows[r][c]));
        table.resizeColumnsToContents();
        QApplication::processEvents();
        flip = !flip;
    }
    state.counters["rows"] = table.rowCount();
}
BENCHMARK(BM_BareTable)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // Has to precede the QApplication, which picks its platform plugin while it is constructed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
