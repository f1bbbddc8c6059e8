// Encoding helpers on the hot path of every request and settings write.
#include "core/fileutil.h"
#include "core/net/urlcodec.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <benchmark/benchmark.h>

namespace {

QJsonObject sample()
{
    QJsonArray patients;
    for (int i = 0; i < 200; ++i)
        patients.append(QJsonObject{{"patnum", i}, {"name", "Müller"}, {"prename", "Jörg"}, {"birthday", "1970-01-01"}});
    return QJsonObject{{"items", patients}, {"total", 200}};
}

void BM_EncodeSegment(benchmark::State& state)
{
    const QString text = QStringLiteral("Müller-Lüdenscheidt, Hans-Jürgen");
    for (auto _ : state)
        benchmark::DoNotOptimize(quendal::encode_segment(text));
}
BENCHMARK(BM_EncodeSegment);

// Our writer against Qt's own (4-blank indent) on the same record.
void BM_JsonDump(benchmark::State& state)
{
    const QJsonObject o = sample();
    for (auto _ : state)
        benchmark::DoNotOptimize(quendal::json_dump(o, 2));
}
BENCHMARK(BM_JsonDump);

void BM_QtJsonIndented(benchmark::State& state)
{
    const QJsonDocument d(sample());
    for (auto _ : state)
        benchmark::DoNotOptimize(d.toJson(QJsonDocument::Indented));
}
BENCHMARK(BM_QtJsonIndented);

} // namespace

BENCHMARK_MAIN();
