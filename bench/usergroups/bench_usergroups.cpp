// The settings page "Gruppen" showing 2,000 and 200,001 groups, beside a
// bare QListView over a QStringListModel with the same texts, in the same
// run. Goal: the page within 1.5× the bare view. BM_GroupsVsBare fills,
// lays out and paints both in turn in every iteration; its counter "ratio"
// is the figure to compare. BM_ScrollToEnd shows the page's last rows.
#include "administration/usergroups/usergroup_rules.h"
#include "administration/usergroups/usergroups_page.h"
#include "bench/paired.h"
#include "core/session/config.h"

#include <QApplication>
#include <QJsonArray>
#include <QListView>
#include <QStringListModel>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

QJsonArray practice_users()
{
    QJsonArray users;
    const char* roles[] = {"admin", "arzt", "mfa", "verwaltung"};
    for (int i = 0; i < 40; ++i)
        users.append(QJsonObject{{"id", i + 1}, {"username", QStringLiteral("user%1").arg(i)}, {"role", roles[i % 4]}});
    return users;
}

QJsonArray groups(int n)
{
    QJsonArray out;
    for (int i = 0; i < n; ++i) {
        QJsonObject g{{"id", i + 1}, {"name", QStringLiteral("Gruppe %1").arg(i)},
                      {"members", QJsonArray{i % 40 + 1, (i + 7) % 40 + 1, (i + 13) % 40 + 1}}};
        if (i % 3)
            g.insert("description", QStringLiteral("Team für die Sprechstunde %1 am Standort Süd").arg(i).repeated(1 + i % 4));
        out.append(g);
    }
    return out;
}

// The texts the page shows, one entry per row.
QStringList texts(const QJsonArray& users, const QJsonArray& custom)
{
    QStringList out;
    const auto add = [&out](const QJsonObject& g) {
        QString t = g.value("name").toString();
        if (const QString d = g.value("description").toString(); !d.isEmpty())
            t += QLatin1Char('\n') + d;
        out << t + QStringLiteral("\n%1 Mitglied(er)").arg(g.value("members").toArray().size());
    };
    for (const QJsonValue& g : quendal::usergroups::role_groups(users))
        add(g.toObject());
    for (const QJsonValue& g : custom)
        add(g.toObject());
    return out;
}

void finish(QListView* view)
{
    view->doItemsLayout();
    view->viewport()->repaint();
    QApplication::processEvents();
}

struct Page {
    std::unique_ptr<quendal::UserGroupsSettingsUI> page;
    const QJsonArray users = practice_users();
    QJsonArray custom;
    explicit Page(int n) : custom(groups(n))
    {
        quendal::config::update_config({{"base_url", "http://127.0.0.1:9/"}}); // nothing answers there
        page = std::make_unique<quendal::UserGroupsSettingsUI>();
        page->resize(800, 600);
        page->show();
        // Its own first read fails at once (no server); its answer must
        // not empty the rows in the middle of a measurement.
        while (!page->loaded())
            QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    void fill()
    {
        page->show_groups(users, custom);
        finish(page->list());
    }
};

struct Bare {
    QListView view;
    QStringListModel model;
    QStringList rows;
    explicit Bare(const Page& page) : rows(texts(page.users, page.custom))
    {
        view.setModel(&model);
        view.resize(800, 560);
        view.show();
        QApplication::processEvents();
    }
    void fill()
    {
        model.setStringList(rows);
        finish(&view);
    }
};

void BM_Groups(benchmark::State& state)
{
    Page page(int(state.range(0)));
    for (auto _ : state)
        page.fill();
}
BENCHMARK(BM_Groups)->ArgName("groups")->Arg(2000)->Arg(200001)->Unit(benchmark::kMillisecond);

void BM_BareListView(benchmark::State& state)
{
    Page page(int(state.range(0)));
    Bare bare(page);
    for (auto _ : state)
        bare.fill();
}
BENCHMARK(BM_BareListView)->ArgName("groups")->Arg(2000)->Arg(200001)->Unit(benchmark::kMillisecond);

void BM_GroupsVsBare(benchmark::State& state)
{
    Page page(int(state.range(0)));
    Bare bare(page);
    quendal::bench::run_paired(state, [&] { page.fill(); }, [&] { bare.fill(); });
}
BENCHMARK(BM_GroupsVsBare)->ArgName("groups")->Arg(2000)->Arg(200001)->UseManualTime()->Unit(benchmark::kMillisecond);

// Responsive once shown: jumping to the last rows and painting them.
void BM_ScrollToEnd(benchmark::State& state)
{
    Page page(int(state.range(0)));
    page.fill();
    bool end = false;
    for (auto _ : state) {
        end ? page.page->list()->scrollToTop() : page.page->list()->scrollToBottom();
        end = !end;
        page.page->list()->viewport()->repaint();
        QApplication::processEvents();
    }
}
BENCHMARK(BM_ScrollToEnd)->ArgName("groups")->Arg(200001)->Unit(benchmark::kMillisecond);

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
