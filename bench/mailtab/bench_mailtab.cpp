// Selecting a cached folder of 2,000 messages in the E-Mail tab until its
// first 100 rows are laid out, beside MailCache::load of the same folder
// alone in the same run. Goal: the selection within 1.5× the bare load.
#include "communication/mail/mail_cache.h"
#include "communication/mailtab/email_tab.h"
#include "core/messages.h"
#include "core/session/config.h"
#include "core/worker_keeper.h"
#include "tests/support/fakeserver.h"

#include <QApplication>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTreeWidget>

#include <benchmark/benchmark.h>

using namespace quendal;

namespace {

constexpr int kMessages = 2000;
const QString kAddress = QStringLiteral("arzt@praxis.example");

QJsonArray messages()
{
    QJsonArray l;
    for (int i = 0; i < kMessages; ++i)
        l.append(QJsonObject{{"id", QString::number(kMessages - i)},
                             {"subject", QStringLiteral("Befund %1 – Laborwerte vom Vortag").arg(i)},
                             {"from", QStringLiteral("Labor Nord <labor%1@example.org>").arg(i % 7)},
                             {"to", kAddress},
                             {"date", "2026-12-15 08:00:00"},
                             {"is_read", i % 5 != 0},
                             {"has_attachments", i % 3 == 0},
                             {"body", QJsonObject{{"type", "text"},
                                                  {"content", QStringLiteral("Sehr geehrte Kollegen,\nanbei die Werte.\n").repeated(8)}}}});
    return l;
}

struct World {
    test::FakeServer server;
    QTemporaryDir dir;
    std::unique_ptr<mailtab::EmailClientTabUI> tab;
    QTreeWidgetItem* inbox = nullptr;

    World()
    {
        msg::set_hook([](const msg::Request&) { return QMessageBox::Ok; });
        server.start();
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token(server.issueToken("arzt"));
        config::set_user(QJsonObject{{"id", 2}, {"username", "arzt"}, {"role", "arzt"}});
        // The account's server refuses at once, so each fetch ends quickly.
        server.on("GET", "settings/usermail/user/2",
                  test::Reply::json(QJsonArray{QJsonObject{{"email", kAddress}, {"name", "Praxis"},
                                                           {"imap_server", "127.0.0.1"}, {"imap_port", 9},
                                                           {"imap_encryption", "none"}}}));
        tab = std::make_unique<mailtab::EmailClientTabUI>(nullptr, dir.path());
        tab->resize(1200, 800);
        tab->show();
        while (tab->tree()->topLevelItemCount() < 2)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        inbox = tab->tree()->topLevelItem(1)->child(0);
        tab->cache().save(kAddress, "INBOX", messages());
        tab->cache().flush();
    }
};

World& world()
{
    static World* w = new World; // ends with the process, after the application
    return *w;
}

void BM_SelectCachedFolder(benchmark::State& state)
{
    World& w = world();
    for (auto _ : state) {
        w.tab->on_folder_clicked(w.inbox);
        w.tab->list()->doItemsLayout();
        benchmark::DoNotOptimize(w.tab->list()->visualItemRect(w.tab->list()->item(99)));
        state.PauseTiming();
        if (w.tab->list()->count() != 100) {
            state.SkipWithError("no rows");
            break;
        }
        while (w.tab->fetch_running())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SelectCachedFolder)->Unit(benchmark::kMillisecond);

void BM_CacheLoadAlone(benchmark::State& state)
{
    World& w = world();
    for (auto _ : state) {
        auto list = w.tab->cache().load(kAddress, "INBOX");
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(BM_CacheLoadAlone)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    world().tab->sauber_beenden();
    WorkerKeeper::instance().wait_idle(std::chrono::seconds(10));
    benchmark::Shutdown();
    return 0;
}
