// Listing a folder of 1,000 messages against a bare UID FETCH of the same
// messages on the same kind of connection (TLS to a local Dovecot, login
// included in both); and loading a cache file of 5,000 entries against raw
// OpenSSL decryption plus JSON parsing of the same file. BM_ListFolderVsBare
// runs listing and bare fetch in turn in every iteration; its "ratio" holds
// on a shared machine where the separate runs drift apart.
#include "communication/mail/imap_client.h"
#include "communication/mail/mail_cache.h"
#include "communication/mail/mailbox.h"
#include "core/session/secret_store.h"
#include "tests/communication/mail/dovecot_fixture.h"
#include "tests/communication/mail/mail_fixtures.h"
#include "bench/paired.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <memory>
#include <openssl/evp.h>

using namespace quendal;
using namespace quendal::mail;
using quendal::test::Dovecot;

namespace {

// The folder is filled with this many messages, and each listing or fetch must return exactly as
// many, or the benchmark reports an error.
constexpr int kMessages = 1000;
constexpr int kEntries = 5000;

// Started by the first benchmark that needs it, stopped by main() when the
// runs end.
std::unique_ptr<Dovecot> running;

// Starts the server and fills the folder "Bench" on the first call; later calls return the same
// instance. The callers use it before their loops, so none of this is timed.
Dovecot& dovecot()
{
    if (!running) {
        auto dc = std::make_unique<Dovecot>(Dovecot::Options{false, true});
        if (!dc->start()) {
            fprintf(stderr, "%s\n", qPrintable(dc->error()));
            // Needed because std::exit does not run the destructors of local objects such as dc.
            dc.reset(); // stops a Dovecot that started but did not answer
            std::exit(1);
        }
        // Names the CA file for the whole process, while the bare fetch passes the same file in
        // its own options.
        qputenv("QUENDAL_MAIL_CA_FILE", dc->ca_file().toUtf8());
        Dovecot::Session s(dc->imap_port());
        s.run("CREATE \"Bench\"");
        QString body;
        for (int line = 0; line < 30; ++line)
            body += QString("Zeile %1 des Befundberichts mit Umlauten: Grüße, Größe, Übelkeit.\n").arg(line);
        QList<QByteArray> many;
        for (int i = 1; i <= kMessages; ++i)
            many.append(test::mail::plain_message(QString("Befund %1").arg(i), body));
        s.append_many("Bench", many);
        // Handed over only when the folder is full, so a set pointer also means that the messages
        // are there.
        running = std::move(dc);
    }
    return *running;
}

void BM_ListFolder(benchmark::State& state)
{
    const QJsonObject account = dovecot().account("tls");
    for (auto _ : state) {
        const MailReply r = fetch_messages(account, "Bench");
        if (r.list.size() != kMessages)
            state.SkipWithError("listing incomplete");
        benchmark::DoNotOptimize(r);
    }
    state.counters["messages"] = kMessages;
}
// Real time, because much of a listing is waiting for the server, which the CPU time of this
// process would not show.
BENCHMARK(BM_ListFolder)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareUidFetch(benchmark::State& state)
{
    ImapClient::Options o;
    o.host = "127.0.0.1";
    o.port = dovecot().imaps_port();
    o.encryption = Encryption::Tls;
    o.ca_file = dovecot().ca_file();
    for (auto _ : state) {
        ImapClient imap;
        // The checks run in order and stop at the first failure, so the folder is opened only
        // after a successful login.
        if (!imap.connect_to(o) || !imap.login(Dovecot::kUser, Dovecot::kPassword) || !imap.open_folder("Bench", true).ok())
            state.SkipWithError("no connection");
        // "1:*" asks for every UID in the folder. BODY.PEEK[] brings the whole message without
        // setting its \Seen flag, so the rounds do not change the mailbox.
        const QList<FetchRecord> recs = imap.uid_fetch("1:*", "(FLAGS BODY.PEEK[])");
        if (recs.size() != kMessages)
            state.SkipWithError("fetch incomplete");
        benchmark::DoNotOptimize(recs);
        imap.logout();
    }
}
BENCHMARK(BM_BareUidFetch)->UseRealTime()->Unit(benchmark::kMillisecond);

// Both in turn in every iteration: the counter "ratio" is the listing's
// time over the bare fetch's under the same load (goal: at most 1.2).
void BM_ListFolderVsBare(benchmark::State& state)
{
    const QJsonObject account = dovecot().account("tls");
    ImapClient::Options o;
    o.host = "127.0.0.1";
    o.port = dovecot().imaps_port();
    o.encryption = Encryption::Tls;
    o.ca_file = dovecot().ca_file();
    bench::run_paired(
        state,
        [&] {
            // Does the same work and the same count check as BM_ListFolder; keep the two alike, or
            // the ratio describes something else than the separate runs.
            const MailReply r = fetch_messages(account, "Bench");
            if (r.list.size() != kMessages)
                state.SkipWithError("listing incomplete");
            benchmark::DoNotOptimize(r);
        },
        [&] {
            ImapClient imap;
            if (!imap.connect_to(o) || !imap.login(Dovecot::kUser, Dovecot::kPassword)
                || !imap.open_folder("Bench", true).ok())
                state.SkipWithError("no connection");
            const QList<FetchRecord> recs = imap.uid_fetch("1:*", "(FLAGS BODY.PEEK[])");
            if (recs.size() != kMessages)
                state.SkipWithError("fetch incomplete");
            benchmark::DoNotOptimize(recs);
            imap.logout();
        });
    state.counters["messages"] = kMessages;
}
// Manual time, since one iteration holds both sides; the times come from run_paired.
BENCHMARK(BM_ListFolderVsBare)->UseManualTime()->MinTime(2)->Unit(benchmark::kMillisecond);

// Writes one cache file of 5,000 entries that both cache benchmarks read. The folder is declared
// before the cache, so on destruction the cache goes first and its folder is removed after it.
struct CacheFixture {
    QTemporaryDir dir;
    std::unique_ptr<MailCache> cache;
    // The key as the Base64 text found in the key file; BM_RawDecryptParse decodes it.
    QByteArray key;
    CacheFixture()
    {
        auto store = std::make_shared<MemorySecretStore>();
        // Set before the cache is created, so that the cache finds this store and not another one.
        set_secret_store(store);
        cache = std::make_unique<MailCache>(dir.filePath("cache"));
        QJsonArray list;
        // Ids run downwards, from "5000" for i = 0 to "1" for the last entry.
        for (int i = 0; i < kEntries; ++i)
            list.append(QJsonObject{{"id", QString::number(kEntries - i)},
                                    {"subject", QString("Befund %1 für Frau Köhler").arg(i)},
                                    {"from", "Labor Dr. Weiß <labor@example.org>"},
                                    {"to", "praxis@example.org"},
                                    {"date", "Tue, 05 Mar 2024 14:07:00 +0100"},
                                    {"body", QJsonObject{{"type", "text"},
                                                         {"content", QString("Sehr geehrte Kollegen, anbei der Befund. ")
                                                                         .repeated(8)}}},
                                    {"is_read", i % 3 == 0},
                                    {"has_attachments", false},
                                    {"attachments", QJsonArray{}},
                                    {"account_email", "praxis@example.org"}});
        cache->save("praxis@example.org", "INBOX", list);
        // The file must be on disk before the baseline opens it by its path, hence the flush after
        // save().
        cache->flush();
        // Without a keyring service the key is the cache folder's key file.
        QFile key_file(cache->dir() + '/' + MailCache::kKeyFileName);
        if (key_file.open(QIODevice::ReadOnly))
            key = key_file.readAll().trimmed();
    }
};

CacheFixture& cache_fixture()
{
    static CacheFixture f;
    return f;
}

void BM_CacheLoad(benchmark::State& state)
{
    CacheFixture& f = cache_fixture();
    for (auto _ : state) {
        auto list = f.cache->load("praxis@example.org", "INBOX");
        if (!list || list->size() != kEntries)
            state.SkipWithError("cache not read");
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(BM_CacheLoad)->Unit(benchmark::kMillisecond);

// The baseline: read, Base64, AES-128-CBC through EVP, JSON parse; no MAC.
void BM_RawDecryptParse(benchmark::State& state)
{
    CacheFixture& f = cache_fixture();
    // The URL-safe Base64 alphabet is used for the key and the file alike. AES-128 takes 16 bytes
    // starting at offset 16, so the decoded key must have at least 32.
    const QByteArray keybytes = QByteArray::fromBase64(f.key, QByteArray::Base64UrlEncoding);
    const QString path = f.cache->file_path("praxis@example.org", "INBOX");
    for (auto _ : state) {
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        const QByteArray raw = QByteArray::fromBase64(file.readAll(), QByteArray::Base64UrlEncoding);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        // The 16 bytes from offset 9 are the initialization vector, so the encrypted part begins
        // at 25.
        EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(keybytes.constData() + 16),
                           reinterpret_cast<const unsigned char*>(raw.constData() + 9));
        // Leaves out the 25 bytes in front and the last 32, which the baseline does not check. A
        // decoded file of 1,017 bytes gives 960, a multiple of the 16-byte block as CBC needs.
        const int body = int(raw.size() - 25 - 32);
        QByteArray plain(body, Qt::Uninitialized);
        int n1 = 0, n2 = 0;
        // With padding on, the last block is held back until the final call: of 960 bytes this
        // call yields 944.
        EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &n1,
                          reinterpret_cast<const unsigned char*>(raw.constData() + 25), body);
        // Appends after the first n1 bytes and strips the padding. With 6 bytes of padding n2 is
        // 10.
        EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + n1, &n2);
        EVP_CIPHER_CTX_free(ctx);
        // Cuts the buffer to the real text, 954 bytes in this example; the leftover bytes would
        // otherwise make the JSON invalid.
        plain.resize(n1 + n2);
        const QJsonArray list = QJsonDocument::fromJson(plain).object().value("emails").toArray();
        // Also catches a failed decryption: bytes that are not JSON give an empty document and so
        // a list of size 0.
        if (list.size() != kEntries)
            state.SkipWithError("baseline not read");
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(BM_RawDecryptParse)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Without this the server would be stopped only during static destruction, after the
    // QCoreApplication is gone. If only cache benchmarks ran, the pointer is empty and nothing
    // happens.
    running.reset();
    return 0;
}
