// The record search's hit list: 500 hits appended in ten pages of 50, then
// one window resize that re-fits every item, beside the same rich texts in
// bare word-wrapped QLabels laid out at the same widths in the same run.
// Compare BM_HitList with BM_BareLabels: goal within 1.3x (on a busy machine
// run with --benchmark_enable_random_interleaving=true).
#include "archive/search/record_search_dialog.h"
#include "archive/search/record_search_render.h"

#include <QApplication>
#include <QJsonArray>
#include <QLabel>
#include <QListWidget>
#include <QScrollArea>
#include <QVBoxLayout>

#include <benchmark/benchmark.h>

namespace {

constexpr int kPages = 10;
constexpr int kPerPage = 50;

QJsonObject hit(int i)
{
    static const char* types[] = {"Laborbefund", "Arztbrief", "Überweisung", "Entlassbrief", "Befund"};
    static const char* clients[] = {"Labor Dr. Sommer & Kollegen", "Kardiologische Gemeinschaftspraxis Dr. Lorenz",
                                    "Klinikum Freiburg-Nord, Innere Medizin", "Augenarztpraxis Dr. Vogel"};
    const QString text = QStringLiteral("Diabetes mellitus Typ 2, HbA1c %1 %, Nüchternglukose 142 mg/dl, "
                                        "Nierenwerte im Normbereich; Kontrolle in drei Monaten empfohlen.")
                             .arg(6 + i % 3);
    QJsonArray snippets{QJsonObject{{"page", 1 + i % 4}, {"text", text},
                                    {"highlights", QJsonArray{QJsonArray{0, 8}, QJsonArray{33, 38}}}}};
    if (i % 3 == 0)
        snippets.append(QJsonObject{{"zone", "meta"}, {"text", "Diabetes mellitus Typ 2"},
                                    {"highlights", QJsonArray{QJsonArray{0, 8}}}});
    return {{"kind", "document"},
            {"file", QStringLiteral("doc_%1.pdf").arg(i)},
            {"date", "2024-11-05"},
            {"doc_type", QString::fromUtf8(types[i % 5])},
            {"client", QString::fromUtf8(clients[i % 4])},
            {"patnum", 1000 + i % 40},
            {"patient", QJsonObject{{"name", "Müller"}, {"prename", "Anna"}}},
            {"indexed", i % 7 != 0},
            {"snippets", snippets}};
}

QList<QJsonObject> pages()
{
    QList<QJsonObject> out;
    for (int p = 0; p < kPages; ++p) {
        QJsonArray results;
        for (int i = 0; i < kPerPage; ++i)
            results.append(hit(p * kPerPage + i));
        QJsonObject page{{"results", results}, {"scanned", 120}, {"complete", p == kPages - 1}};
        if (p < kPages - 1)
            page.insert("next_before_id", 10000 - p * 120);
        out.append(page);
    }
    return out;
}

const QList<QJsonObject>& all_pages()
{
    static const QList<QJsonObject> list = pages();
    return list;
}

void BM_HitList(benchmark::State& state)
{
    int items = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto dialog = std::make_unique<quendal::RecordSearchDialog>();
        dialog->resize(760, 640);
        dialog->show();
        QApplication::processEvents();
        state.ResumeTiming();
        for (const QJsonObject& page : all_pages()) {
            quendal::servcon::ApiReply reply;
            reply.ok = true;
            reply.value = page;
            dialog->apply_search(reply);
            QApplication::processEvents();
        }
        dialog->resize(1000, 640);
        QApplication::processEvents();
        items = dialog->hit_list()->count();
        state.PauseTiming();
        dialog.reset();
        QApplication::processEvents();
        state.ResumeTiming();
    }
    state.counters["items"] = items;
}
BENCHMARK(BM_HitList)->Unit(benchmark::kMillisecond);

// The same texts, each in a bare word-wrapped label stacked by hand in a
// column as wide as the dialog's list items, before and after the resize.
void BM_BareLabels(benchmark::State& state)
{
    const auto& c = quendal::record_search::colors(false);
    QStringList texts;
    for (const QJsonObject& page : all_pages())
        for (const QJsonValue& v : page.value("results").toArray())
            texts << quendal::record_search::hit_html(v.toObject(), true, c);
    // The widths the dialog's items get, measured once.
    int before = 0;
    int after = 0;
    {
        quendal::RecordSearchDialog probe;
        probe.resize(760, 640);
        probe.show();
        QApplication::processEvents();
        before = probe.hit_list()->viewport()->width() - 4;
        probe.resize(1000, 640);
        QApplication::processEvents();
        after = probe.hit_list()->viewport()->width() - 4;
    }
    // Lays out labels[from...] below y; answers the new bottom.
    const auto stack = [](const QList<QLabel*>& labels, qsizetype from, int y, int width) {
        for (QLabel* l : labels.mid(from)) {
            l->setFixedWidth(width);
            const int h = l->heightForWidth(width);
            l->setGeometry(0, y, width, h);
            y += h;
        }
        return y;
    };
    for (auto _ : state) {
        state.PauseTiming();
        auto area = std::make_unique<QScrollArea>();
        auto* column = new QWidget;
        area->setWidget(column);
        area->resize(before + 30, 560);
        area->show();
        QApplication::processEvents();
        state.ResumeTiming();
        QList<QLabel*> labels;
        int bottom = 0;
        for (int p = 0; p < kPages; ++p) {
            const qsizetype from = labels.size();
            for (int i = 0; i < kPerPage; ++i) {
                auto* l = new QLabel(column);
                l->setTextFormat(Qt::RichText);
                l->setWordWrap(true);
                l->setText(texts.at(p * kPerPage + i));
                l->show();
                labels.append(l);
            }
            bottom = stack(labels, from, bottom, before);
            column->resize(before, bottom);
            QApplication::processEvents();
        }
        area->resize(after + 30, 560);
        column->resize(after, stack(labels, 0, 0, after));
        QApplication::processEvents();
        state.PauseTiming();
        area.reset();
        QApplication::processEvents();
        state.ResumeTiming();
    }
    state.counters["items"] = texts.size();
}
BENCHMARK(BM_BareLabels)->Unit(benchmark::kMillisecond);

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
