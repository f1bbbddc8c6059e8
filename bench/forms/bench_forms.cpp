// One preview rebuild of the form editor for a 150-field form (every type,
// a block of 20 at the end) beside the same widget tree built bare (frames,
// labels, tool buttons under the same style sheet) in the same run. Compare
// BM_PreviewRebuild with BM_BareTree/1: goal within 1.25x. BM_BareTree/0 adds the
// cards to the visible column, /1 builds them hidden and shows them once, as
// the editor does. The practice details
// and look come from their caches: the counter "requests" must stay 0.
// BM_PreviewRebuildVsBare rebuilds both (the bare tree as /1) in turn in
// every iteration; its counter "ratio" is the figure to compare.
#include "bench/paired.h"
#include "core/clock.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "forms/editor/form_editor.h"
#include "forms/look/editor_palette.h"
#include "forms/model/form_model.h"
#include "tests/support/fakeserver.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <benchmark/benchmark.h>

namespace {

using quendal::test::FakeServer;
using quendal::test::Reply;

FakeServer& server()
{
    static FakeServer* s = [] {
        auto* fs = new FakeServer;
        if (!fs->start())
            std::abort();
        fs->on("GET", "forms/categories", Reply::json(QJsonArray()));
        fs->on("GET", "forms/presets", Reply::json(QJsonArray()));
        fs->on("GET", "forms/praxis-angaben", Reply::json(QJsonObject{{"praxis_name", "Praxis am Lindenhof"}}));
        fs->on("GET", "forms/branding", Reply::json(QJsonObject{{"primary_color", "#0a7e8c"}}));
        quendal::set_secret_store(std::make_shared<quendal::MemorySecretStore>());
        quendal::config::update_config({{"base_url", fs->baseUrl()}});
        // A fixed clock: the caches do not run out during the run.
        static quendal::FixedClock clock(QDateTime(QDate(2025, 1, 20), QTime(8, 0)));
        quendal::set_clock(&clock);
        return fs;
    }();
    return *s;
}

QJsonObject big_form()
{
    QJsonArray fields;
    QStringList types = quendal::forms::FIELD_TYPES;
    types.removeAll("block");
    for (int i = 0; i < 129; ++i) {
        const QString type = types.at(i % types.size());
        QJsonObject f{{"id", QString("f%1").arg(i)}, {"type", type}, {"label", QString("Frage %1 bei {{praxis_name}}").arg(i)},
                      {"required", i % 3 == 0}, {"placeholder", "Beispiel"}, {"default", ""}};
        if (type == "select" || type == "radio" || type == "checkbox")
            f.insert("options", QJsonArray{"Ja", "Nein", "Weiß nicht"});
        if (type == "textbaustein")
            f.insert("content", "Bitte lesen Sie die Hinweise der {{praxis_name}} sorgfältig.");
        if (i % 7 == 0)
            f.insert("show_if", QJsonObject{{"field", "f0"}, {"operator", "equals"}, {"value", "Ja"}});
        fields.append(f);
    }
    fields.append(QJsonObject{{"id", "block"}, {"type", "block"}, {"block_title", "Gesundheit"}, {"label", ""}});
    for (int i = 0; i < 20; ++i)
        fields.append(QJsonObject{{"id", QString("m%1").arg(i)}, {"type", "text"}, {"label", QString("Mitglied %1").arg(i)}});
    return QJsonObject{{"title", "Großer Bogen"}, {"description", "150 Felder"}, {"fields", fields}};
}

void settle()
{
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void BM_PreviewRebuild(benchmark::State& state)
{
    server();
    quendal::forms::FormEditorWindow editor(nullptr, big_form(), {}, 1, true);
    editor.show();
    settle();
    server().clearLog();
    for (auto _ : state) {
        editor.refresh_preview();
        settle();
    }
    state.counters["requests"] = server().requestCount();
}
BENCHMARK(BM_PreviewRebuild)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same cards built bare into a column of their own window.
struct BareTree {
    QWidget window;
    QWidget* sheet = new QWidget;
    QVBoxLayout* column = new QVBoxLayout(sheet);
    BareTree()
    {
        window.setObjectName("editor_root");
        window.setStyleSheet(quendal::forms::_editor_stylesheet_for(quendal::forms::_editor_colors(false)));
        auto* root = new QVBoxLayout(&window);
        auto* scroll = new QScrollArea;
        scroll->setWidgetResizable(true);
        scroll->setWidget(sheet);
        root->addWidget(scroll);
        window.resize(1200, 780);
        window.show();
        settle();
    }
    void rebuild(bool hidden)
    {
        if (hidden)
            sheet->hide();
        while (QLayoutItem* item = column->takeAt(0)) {
            if (QWidget* w = item->widget()) {
                w->hide();
                w->deleteLater();
            }
            delete item;
        }
        for (int i = 0; i < 150; ++i) {
            auto* card = new QFrame;
            card->setProperty("role", "field_card");
            auto* col = new QVBoxLayout(card);
            auto* top = new QHBoxLayout;
            top->addWidget(new QLabel(QString("Frage %1").arg(i)), 1);
            auto* badge = new QLabel("Text-Eingabe");
            badge->setProperty("role", "badge");
            top->addWidget(badge);
            for (const char* t : {"↑", "↓", "⧉", "✎", "✕"}) {
                auto* b = new QToolButton;
                b->setText(QString::fromUtf8(t));
                top->addWidget(b);
            }
            col->addLayout(top);
            auto* body = new QFrame;
            body->setProperty("role", "mock");
            auto* bl = new QVBoxLayout(body);
            bl->addWidget(new QLabel("Beispiel"));
            col->addWidget(body);
            column->addWidget(card);
        }
        if (hidden)
            sheet->show();
        settle();
    }
};

void BM_BareTree(benchmark::State& state)
{
    BareTree bare;
    const bool hidden = state.range(0) != 0;
    for (auto _ : state)
        bare.rebuild(hidden);
}
BENCHMARK(BM_BareTree)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_PreviewRebuildVsBare(benchmark::State& state)
{
    server();
    quendal::forms::FormEditorWindow editor(nullptr, big_form(), {}, 1, true);
    editor.show();
    settle();
    BareTree bare;
    server().clearLog();
    quendal::bench::run_paired(
        state,
        [&] {
            editor.refresh_preview();
            settle();
        },
        [&] { bare.rebuild(true); });
    state.counters["requests"] = server().requestCount();
}
BENCHMARK(BM_PreviewRebuildVsBare)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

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
