// Counting the colour notations of 1,000,000 characters of style text (as
// a practice website's sheets hold them) beside a bare QRegularExpression
// global match of the same notations over the same text in the same run.
// Compare BM_CountNotations with BM_BareRegex: goal within 2x.
#include "forms/branding/branding_colors.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QString>

#include <benchmark/benchmark.h>

namespace {

const QByteArray& style_text()
{
    static const QByteArray text = [] {
        // Rules with hex colours (six and three digits), rgb()/rgba(), ids
        // and plain declarations, in varying colours.
        QByteArray out;
        out.reserve(1000100);
        int i = 0;
        while (out.size() < 1000000) {
            const int c = (i * 2654435761u) & 0xffffff;
            out += ".block-" + QByteArray::number(i) + " #nav-" + QByteArray::number(i % 97) + " { color: #"
                + QByteArray::number(c, 16).rightJustified(6, '0') + "; margin: 0 auto; border: 1px solid #"
                + QByteArray::number(c & 0xfff, 16).rightJustified(3, '0') + "; background: rgba("
                + QByteArray::number(c & 0xff) + ", " + QByteArray::number((c >> 8) & 0xff) + ", "
                + QByteArray::number(i % 300) + ", .5); font: 14px/1.4 sans-serif; }\n";
            ++i;
        }
        out.truncate(1000000);
        return out;
    }();
    return text;
}

void BM_CountNotations(benchmark::State& state)
{
    const QByteArray& text = style_text();
    qsizetype colors = 0;
    for (auto _ : state) {
        const quendal::forms::ColorCounts counts = quendal::forms::count_color_notations(text);
        colors = counts.size();
        benchmark::DoNotOptimize(counts.data());
    }
    state.counters["colors"] = double(colors);
    state.SetBytesProcessed(int64_t(state.iterations()) * text.size());
}
BENCHMARK(BM_CountNotations)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Only the matching, no counting: the baseline.
void BM_BareRegex(benchmark::State& state)
{
    const QString text = QString::fromLatin1(style_text());
    static const QRegularExpression re(
        QStringLiteral("#(?:[0-9a-fA-F]{6}|[0-9a-fA-F]{3})(?![0-9a-zA-Z])|rgba?\\(\\s*(\\d+)\\s*,\\s*(\\d+)\\s*,\\s*(\\d+)"),
        QRegularExpression::CaseInsensitiveOption);
    re.optimize();
    qsizetype matches = 0;
    for (auto _ : state) {
        matches = 0;
        QRegularExpressionMatchIterator it = re.globalMatch(text);
        while (it.hasNext()) {
            benchmark::DoNotOptimize(it.next().capturedStart());
            ++matches;
        }
    }
    state.counters["matches"] = double(matches);
    state.SetBytesProcessed(int64_t(state.iterations()) * text.size());
}
BENCHMARK(BM_BareRegex)->Unit(benchmark::kMillisecond)->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
