// Streamed and cancellable transfers of the request layer against the fake
// server: multipart parts as received, bodies of gigabytes in bounded
// memory, caps, cancels, short bodies, anonymous requests.
#include "core/net/http_client.h"
#include "core/net/servcon.h"
#include "core/process/logging.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "tests/support/fakeserver.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <QJsonArray>
#include <QTest>

#include <openssl/evp.h>

#include <atomic>
#include <thread>

using namespace quendal;
using namespace quendal::servcon;
using quendal::test::FakeServer;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

// Both types are columns of the data-driven tests below, so QVariant has to know them.
Q_DECLARE_METATYPE(quendal::test::Reply)
Q_DECLARE_METATYPE(quendal::http::Failure)

namespace {

constexpr qint64 kMiB = 1024 * 1024;
// 2048 * 1048576 = 2147483648, one more than a signed 32-bit integer can hold. A length kept in an
// int anywhere along the way would overflow in the tests of this size.
constexpr qint64 kTwoGiB = 2048 * kMiB;
// The resident size a streamed body of 2 GiB may reach. AddressSanitizer
// keeps freed blocks in quarantine (256 MiB by default) besides its shadow;
// the bound there still tells a stream from a body held whole.
#if defined(__SANITIZE_ADDRESS__)
constexpr qint64 kStreamedPeak = 400 * kMiB;
#else
// Set against a body of 2048 MiB, this leaves room for the process and its buffers but not for a
// body held whole.
constexpr qint64 kStreamedPeak = 100 * kMiB;
#endif

// Resident memory of this process (server included) in bytes.
qint64 resident_bytes()
{
    QFile f(QStringLiteral("/proc/self/statm"));
    // Without a readable statm the result is 0. The big transfers check peak > 0, so a missing
    // measurement fails there instead of passing as a small one.
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = f.readAll().split(' ');
    // The second field counts resident pages, not bytes: 5000 pages of 4096 bytes are 20480000
    // bytes.
    return fields.value(1).toLongLong() * sysconf(_SC_PAGESIZE);
}

// Digest fed piece by piece, so a body can be hashed without being kept. It owns its OpenSSL
// context from construction to destruction. hex() finalises the context, so it comes once, after
// the last add().
class Sha256 {
public:
    Sha256() : ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx); }
    void add(const char* data, qint64 size) { EVP_DigestUpdate(ctx, data, size_t(size)); }
    QByteArray hex()
    {
        // The buffer has room for the longest digest OpenSSL knows; len then tells how much was
        // written, 32 bytes for SHA-256, which makes 64 hex characters.
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx, out, &len);
        return QByteArray(reinterpret_cast<const char*>(out), int(len)).toHex();
    }

private:
    EVP_MD_CTX* ctx;
};

QByteArray file_sha256(const QString& path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    Sha256 h;
    // One buffer of 4 MiB serves the whole file, so hashing 2 GiB does not itself push up the
    // resident size that the tests measure. Each round hashes n bytes, not the buffer's size,
    // because the last piece may be shorter.
    QByteArray buffer(4 * kMiB, Qt::Uninitialized);
    for (qint64 n; (n = f.read(buffer.data(), buffer.size())) > 0;)
        h.add(buffer.constData(), n);
    return h.hex();
}

// A file of `size` bytes that takes almost no disk: sparse, with generated
// blocks at the start, the middle and the end so that order matters.
bool make_sparse_file(const QString& path, qint64 size)
{
    // The size must be at least 1 MiB, since the last block starts at size - kMiB. For 32 MiB the
    // blocks start at 0, 16 MiB and 31 MiB; resize() sets the length first, and what is not
    // written reads as zeros.
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || !f.resize(size))
        return false;
    QByteArray block(kMiB, Qt::Uninitialized);
    for (const qint64 at : {qint64(0), size / 2, size - kMiB}) {
        // The offset goes into the generator along with the length, the same way the content's
        // place in the file does.
        test::fillGenerated(block.data(), at, block.size());
        if (!f.seek(at) || f.write(block) != block.size())
            return false;
    }
    return true;
}

} // namespace

// A test registers routes on the shared server, runs a transfer and looks at both ends: the
// Outcome the caller gets and, where it matters, the request the server recorded. The server and
// the folder live through the whole run; init() sets back the configuration, routes, log, handler
// and hook, but not the folder.
class TestTransfers : public QObject {
    Q_OBJECT

    FakeServer server;
    // Files stay here from one test or data row to the next. A test that checks whether its target
    // exists must therefore remove it before the transfer.
    QTemporaryDir dir;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        QVERIFY(dir.isValid());
        set_secret_store(std::make_shared<MemorySecretStore>());
        logging::set_stderr_enabled(false);
    }

    void init()
    {
        config::reset_for_tests();
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
        server.resetRoutes();
        server.clearLog();
        // The handler and the hook outlive the test that set them and hold references to its local
        // variables. A failed QCOMPARE leaves a test early, before its own clean-up, so both are
        // cleared again here.
        set_unauthorized_handler({});
        http::set_request_hook({});
    }

    // ------------------------------------------------------------ multipart

    void typedPartsAsReceived()
    {
        const QString path = dir.filePath("foto.jpg");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The dash ends the last hex escape. A "b" directly after \xFF would be read as one more
        // hex digit.
        f.write("\xFF\xD8\xFF-bild");
        f.close();
        auto body = std::make_shared<http::MultipartBody>();
        body->add_field("patnum", "42");
        body->add_file("audio", "diktat.wav", "RIFF....WAVE", "audio/wav");
        QVERIFY(body->add_file_from_disk("photo", "foto.jpg", path, "image/jpeg"));
        body->add_file("vcard", "k.vcf", "BEGIN:VCARD", "text/vcard\r\nX-Evil: 1");
        // A file that cannot be opened gives false and adds no part: five add calls, four parts at
        // the server.
        QVERIFY(!body->add_file_from_disk("missing", "x", dir.filePath("gibt-es-nicht")));
        server.on("POST", "upload", Reply::json(QJsonObject{{"ok", true}}, 201));

        const Outcome out = send_multipart("POST", "upload", body);
        QVERIFY2(out.ok(), qPrintable(out.error));
        QCOMPARE(out.response->status, 201);
        const RecordedRequest r = server.lastRequest();
        QCOMPARE(r.bearerToken(), QString("tok"));
        // The length is known before the first byte goes out and is announced, although one part
        // is read from disk during the sending.
        QCOMPARE(r.header("Content-Length").toLongLong(), body->size());
        // finish() builds the same bytes in memory after the body has been sent, so sending does
        // not use the body up, and the boundary stays the same.
        QCOMPARE(r.body, body->finish());
        QCOMPARE(r.parts.size(), 4);
        QCOMPARE(r.parts[0].name, QString("patnum"));
        QVERIFY(r.parts[0].contentType.isEmpty());
        QCOMPARE(r.parts[0].data, QByteArray("42"));
        QCOMPARE(r.parts[1].contentType, QByteArray("audio/wav"));
        QCOMPARE(r.parts[1].filename, QString("diktat.wav"));
        QCOMPARE(r.parts[2].contentType, QByteArray("image/jpeg"));
        QCOMPARE(r.parts[2].data, QByteArray("\xFF\xD8\xFF-bild"));
        // A line break in a type stays inside its header line.
        QCOMPARE(r.parts[3].headers.size(), 2);
        // The carriage return and the line feed become one space each, which is why two spaces
        // stand here. Left as they were, they would start a third header in this part.
        QCOMPARE(r.parts[3].contentType, QByteArray("text/vcard  X-Evil: 1"));
    }

    void multipartAcrossRenewal()
    {
        const QString path = dir.filePath("vorlage.pdf");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(300 * 1024, 'v'));
        f.close();
        server.addUser("anna", "pw");
        const QString fresh = server.issueToken("anna");
        // This token is unknown to the server, so the protected route refuses the first attempt.
        // The handler then runs, and its Renewed makes send_multipart send the same body again:
        // one call of the handler, two requests.
        config::set_access_token("abgelaufen");
        int road = 0;
        // The new token has to be stored before Renewed is returned, because the second attempt
        // takes its token from the configuration.
        set_unauthorized_handler([&] {
            ++road;
            config::set_access_token(fresh);
            return AuthResult::Renewed;
        });
        server.on("POST", "forms/template", Reply::json(QJsonObject{{"id", 7}})).requireAuth();
        auto body = std::make_shared<http::MultipartBody>();
        QVERIFY(body->add_file_from_disk("file", "vorlage.pdf", path, "application/pdf"));

        const Outcome out = send_multipart("POST", "forms/template", body);
        QVERIFY2(out.ok(), qPrintable(out.error));
        QCOMPARE(road, 1);
        const QList<RecordedRequest> sent = server.requestsTo("POST", "forms/template");
        QCOMPARE(sent.size(), 2);
        QCOMPARE(sent[1].bearerToken(), fresh);
        // 300 * 1024 = 307200 bytes must arrive in the second attempt too. A part that went on
        // from where the first attempt stopped reading would come up short.
        QCOMPARE(sent[1].part("file")->data.size(), 300 * 1024); // the file read again from its start
    }

    void multipartKeepsTheAnswerOnFailure()
    {
        server.on("POST", "upload", Reply::error(422, "Datei zu groß"));
        auto body = std::make_shared<http::MultipartBody>();
        body->add_file("f", "a.bin", "x");
        const Outcome out = send_multipart("POST", "upload", body);
        QVERIFY(!out.ok());
        // failure speaks of the transport alone. A 422 is a complete exchange, so failure stays
        // None while ok() is false because of the status, and the caller can still read the detail
        // from the response.
        QCOMPARE(out.failure, http::Failure::None);
        QCOMPARE(out.response->status, 422);
        QCOMPARE(out.response->json()->toObject().value("detail").toString(), QString("Datei zu groß"));
    }

    // An upload's answer under the answer rule: a proxy's page or another
    // 2xx that is not the route's JSON never passes for taken.
    void uploadReadByTheRule_data()
    {
        QTest::addColumn<Reply>("answer");
        // The enum travels as an int and is cast back in the test, which spares it a metatype
        // declaration.
        QTest::addColumn<int>("empty"); // EmptyBody
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("error");
        const int failure = int(EmptyBody::Failure);
        const int success = int(EmptyBody::Success);
        QTest::newRow("record") << Reply::json(QJsonObject{{"file", "a.pdf"}}) << failure << true << "";
        // The row allows an empty body on purpose: that permission covers a body of no bytes, not
        // a page that fails to parse as JSON.
        QTest::newRow("proxy page") << Reply::raw("<html><body>Anmeldung</body></html>", "text/html") << success
                                    << false << "Unerwartete Antwort des Servers.";
        // An empty list is valid JSON, but the test asks for Expect::Object, so the shape alone
        // makes it an unexpected answer.
        QTest::newRow("list for a record") << Reply::json(QJsonArray{}) << failure << false
                                           << "Unerwartete Antwort des Servers.";
        QTest::newRow("empty where allowed") << Reply::empty(200) << success << true << "";
        QTest::newRow("empty where not") << Reply::empty(200) << failure << false << "Unerwartete Antwort des Servers.";
        QTest::newRow("refused") << Reply::error(413, "Datei zu groß") << failure << false << "Datei zu groß";
    }

    void uploadReadByTheRule()
    {
        QFETCH(Reply, answer);
        QFETCH(int, empty);
        QFETCH(bool, ok);
        QFETCH(QString, error);
        server.on("POST", "upload", answer);
        auto body = std::make_shared<http::MultipartBody>();
        body->add_file("f", "a.bin", "x");
        const UploadReply r = send_upload("POST", "upload", body, {}, Expect::Object, EmptyBody(empty));
        QCOMPARE(r.ok, ok);
        QCOMPARE(r.error(), error);
        // The server answered in all of these rows, so even a refused upload has a known result.
        QVERIFY(!r.unknown());
        // The row with an allowed empty body is ok as well but has no object, so a file name can
        // be expected for "record" alone.
        if (ok && !r.object().isEmpty())
            QCOMPARE(r.file, QString("a.pdf"));
    }

    void fileShrinkingWhileSent()
    {
        const QString path = dir.filePath("schrumpft.bin");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(4096, 's'));
        f.close();
        auto body = std::make_shared<http::MultipartBody>();
        QVERIFY(body->add_file_from_disk("f", "s.bin", path));
        // The part was added while the file had 4096 bytes, and that length counts for the body.
        // With 10 bytes left at sending time the announced length cannot be met, and the transfer
        // has to fail with a message instead of passing a shorter file off as whole.
        QVERIFY(QFile::resize(path, 10));
        server.on("POST", "upload", Reply::json(QJsonObject{}));
        const Outcome out = send_multipart("POST", "upload", body);
        QCOMPARE(out.failure, http::Failure::Other);
        QVERIFY2(out.error.contains("kürzer"), qPrintable(out.error));
    }

    // ------------------------------------------------------------ big bodies

    void uploadTwoGigabytesStreamed()
    {
        const QString path = dir.filePath("sicherung.bin");
        QVERIFY(make_sparse_file(path, kTwoGiB));
        const QByteArray expected = file_sha256(path);
        // The server runs in this process, so a body it kept would count towards the measured
        // peak. With hashed uploads the test compares the recorded size and digest instead of the
        // data.
        server.on("POST", "backup/upload", Reply::json(QJsonObject{{"ok", true}})).hashUploads();
        auto body = std::make_shared<http::MultipartBody>();
        body->add_field("name", "sicherung");
        QVERIFY(body->add_file_from_disk("file", "sicherung.bin", path, "application/octet-stream"));

        qint64 peak = 0;
        TransferOptions options;
        // Measured while the bytes are moving: memory taken for the transfer and given back at its
        // end would not show in a reading afterwards.
        options.progress = [&peak](qint64, qint64) { peak = std::max(peak, resident_bytes()); };
        const Outcome out = send_multipart("POST", "backup/upload", body, options);
        QVERIFY2(out.ok(), qPrintable(out.error));
        const RecordedRequest r = server.lastRequest();
        QCOMPARE(r.bodySize, body->size());
        QCOMPARE(r.parts.size(), 2);
        QCOMPARE(r.parts[1].size, kTwoGiB);
        QCOMPARE(r.parts[1].sha256, expected);
        QVERIFY(peak > 0);
        QVERIFY2(peak < kStreamedPeak, qPrintable(QString::number(peak / kMiB) + " MiB"));
    }

    void downloadTwoGigabytesStreamed()
    {
        server.on("GET", "backup/download", Reply::generated(kTwoGiB));
        Sha256 hash;
        qint64 count = 0;
        qint64 peak = 0;
        const http::BodySink sink = [&](const char* data, qsizetype size) {
            hash.add(data, size);
            count += size;
            // The masked value is count modulo 64 MiB, and it is below size just when this piece
            // reached or crossed such a mark. With pieces of 16384 bytes the sum 67108864 leaves 0
            // and is measured, the next one leaves 16384 and is not. That gives 32 readings over 2
            // GiB instead of opening statm for every piece.
            if ((count & (64 * kMiB - 1)) < size)
                peak = std::max(peak, resident_bytes());
            return true;
        };
        const Outcome out = download("backup/download", sink);
        QVERIFY2(out.ok(), qPrintable(out.error));
        // What went to the sink is not kept a second time in the response.
        QVERIFY(out.response->content.isEmpty());
        QCOMPARE(count, kTwoGiB);
        QCOMPARE(hash.hex(), test::generatedSha256(kTwoGiB));
        QVERIFY(peak > 0);
        QVERIFY2(peak < kStreamedPeak, qPrintable(QString::number(peak / kMiB) + " MiB"));
    }

    void chunkedBodyIntoFile()
    {
        // 5243003 bytes, so the body does not end on a MiB boundary and the last piece is an odd
        // one.
        const qint64 size = 5 * kMiB + 123;
        server.on("GET", "export", Reply::generated(size).chunkedBody());
        const QString target = dir.filePath("export.bin");
        const Outcome out = download_to_file("export", target);
        QVERIFY2(out.ok(), qPrintable(out.error));
        QCOMPARE(QFileInfo(target).size(), size);
        QCOMPARE(file_sha256(target), test::generatedSha256(size));
    }

    // ------------------------------------------------------------ failure kinds

    void failureKinds_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<qint64>("cap");
        QTest::addColumn<bool>("refuse");
        QTest::addColumn<http::Failure>("failure");
        const Reply big = Reply::generated(8 * kMiB);
        QTest::newRow("over the cap, length announced") << big << kMiB << false << http::Failure::TooLarge;
        // Chunked, the body announces no length, so the cap can be kept only by counting what
        // arrives. The result has to be the same as with an announced length.
        QTest::newRow("over the cap, chunked") << big.chunkedBody() << kMiB << false << http::Failure::TooLarge;
        // The cap is inclusive: 1048576 bytes under a cap of 1048576 pass, and a single byte more
        // would be too large.
        QTest::newRow("exactly the cap") << Reply::generated(kMiB) << kMiB << false << http::Failure::None;
        // The cap of -1 sets no limit. Here 40000 of 100000 bytes arrive, which must not pass for
        // a complete body.
        QTest::newRow("short body") << Reply::raw(QByteArray(100000, 'k')).truncatedAt(40000) << qint64(-1) << false
                                    << http::Failure::Truncated;
        // There is no total to compare with here; a chunked body is complete only with its closing
        // chunk, and that one is missing.
        QTest::newRow("chunked body cut") << Reply::generated(kMiB).chunkedBody().stallingAfter(1000, 0) << qint64(-1)
                                          << false << http::Failure::Truncated;
        QTest::newRow("sink refuses") << big << qint64(-1) << true << http::Failure::Refused;
        // The sink is set to refuse, yet the transfer does not fail as Refused: the body of an
        // error status goes into the response and not to the sink.
        QTest::newRow("error body stays in memory") << Reply::error(404, "Nicht gefunden") << qint64(-1) << true
                                                    << http::Failure::None;
    }

    void failureKinds()
    {
        QFETCH(Reply, reply);
        QFETCH(qint64, cap);
        QFETCH(bool, refuse);
        QFETCH(http::Failure, failure);
        server.on("GET", "feed", reply);
        qint64 got = 0;
        TransferOptions options;
        options.max_body = cap;
        const Outcome out = download("feed", [&](const char*, qsizetype size) {
            got += size;
            // Accepts the first 2 MiB and then, if the row says so, returns false, which ends the
            // transfer as Refused. The body of 8 MiB is long enough to get there.
            return !(refuse && got > 2 * kMiB);
        }, options);
        QCOMPARE(out.failure, failure);
        // Going over the cap must show before the excess is handed on, so the sink has seen at
        // most cap bytes even when the transfer fails.
        if (cap >= 0)
            QVERIFY(got <= cap);
        if (reply.status == 404) {
            QCOMPARE(got, 0);
            QCOMPARE(out.response->status, 404);
            QVERIFY(out.response->content.contains("Nicht gefunden"));
        }
    }

    void failedDownloadLeavesTheTarget_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::newRow("short") << Reply::raw(QByteArray(100000, 'n')).truncatedAt(5000);
        QTest::newRow("404") << Reply::error(404, "weg");
        QTest::newRow("cap") << Reply::generated(4 * kMiB);
    }

    void failedDownloadLeavesTheTarget()
    {
        QFETCH(Reply, reply);
        // A folder of its own, so that the listing at the end can demand exactly one file.
        QTemporaryDir folder;
        const QString target = folder.filePath("backup.zip");
        QFile old(target);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("alte Sicherung");
        old.close();
        server.on("GET", "backup", reply);
        TransferOptions options;
        // Reached by the "cap" row alone, with 4 MiB against 1 MiB. The other two bodies are far
        // smaller and fail for their own reasons.
        options.max_body = kMiB;
        const Outcome out = download_to_file("backup", target, options);
        QVERIFY(!out.ok());
        QFile again(target);
        QVERIFY(again.open(QIODevice::ReadOnly));
        QCOMPARE(again.readAll(), QByteArray("alte Sicherung"));
        // Hidden files are listed too, so a partial file left beside the target would show up even
        // with a leading dot in its name.
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"backup.zip"});
    }

    // ------------------------------------------------------------ cancel

    void cancelDuringStalledBody_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("flag") << "flag";
        QTest::newRow("thread interruption") << "interrupt";
        QTest::newRow("shutdown") << "shutdown";
    }

    void cancelDuringStalledBody()
    {
        QFETCH(QString, how);
        // The server sends 256 KiB of the 8 MiB and then goes quiet, so the cancel meets a
        // transfer that is waiting for data and has no arriving bytes to wake it.
        server.on("GET", "backup", Reply::generated(8 * kMiB).stallingAfter(256 * 1024));
        const QString target = dir.filePath("abgebrochen.zip");
        QFile::remove(target);
        std::atomic<bool> cancel{false};
        std::atomic<bool> stalled{false};
        std::atomic<qint64> returned_after{-1};
        Outcome out;
        QElapsedTimer since_cancel;
        // The worker holds references to the local variables above, so they have to stay alive
        // until wait() has seen it end.
        QThread* worker = QThread::create([&] {
            TransferOptions options;
            options.cancel = &cancel;
            options.progress = [&](qint64 received, qint64) {
                // Signals that the bytes sent before the stall are in; the main thread cancels
                // only after this.
                if (received >= 256 * 1024)
                    stalled = true;
            };
            out = download_to_file("backup", target, options);
            returned_after = since_cancel.elapsed();
        });
        worker->start();
        QTRY_VERIFY_WITH_TIMEOUT(stalled.load(), 5000);
        QTest::qWait(100); // well inside the stall
        // Started before the cancel goes out, since the worker reads this timer as soon as its
        // call returns.
        since_cancel.start();
        // Three ways to the same end: the flag handed over in the options, the interruption of the
        // QThread the transfer runs in, and the call that needs neither the options nor the
        // thread. All must come back as Cancelled.
        if (how == "flag")
            cancel = true;
        else if (how == "interrupt")
            worker->requestInterruption();
        else
            http::cancel_running();
        // Only after wait() may out be read here: it is a plain object that the worker writes.
        QVERIFY(worker->wait(5000));
        delete worker;
        QCOMPARE(out.failure, http::Failure::Cancelled);
        // Far inside the no-data time-out (the figure itself is the bench's
        // to measure; under load a test must not fail on milliseconds).
        QVERIFY2(returned_after < 1000, qPrintable(QString::number(returned_after) + " ms"));
        QVERIFY(!QFile::exists(target));
        // The pattern also finds a partial file whose name merely begins like the target's.
        QCOMPARE(QDir(dir.path()).entryList({"abgebrochen*"}, QDir::Files | QDir::Hidden), QStringList());
        // A shutdown's cancel ends only what ran: the next request goes out.
        server.on("GET", "ping", Reply::json(QJsonObject{}));
        QVERIFY(send_request("GET", "ping").ok);
    }

    // ------------------------------------------------------------ time-outs

    void connectTimeoutApartFromWaitForData()
    {
        // A short connect time-out does not cut a slow answer short.
        server.on("GET", "slow", Reply::json(QJsonObject{}).withDelay(400));
        TransferOptions options;
        // The answer takes 400 ms, more than these 100 ms and less than the 3000 ms for data. If
        // the connect limit also covered the wait for the answer, this download would fail.
        options.connect_timeout = std::chrono::milliseconds(100);
        options.timeout = std::chrono::milliseconds(3000);
        QVERIFY(download("slow", [](const char*, qsizetype) { return true; }, options).ok());
        // The wait for data is its own limit.
        options.timeout = std::chrono::milliseconds(150);
        // The same delay of 400 ms now exceeds a wait of 150 ms, so the kind must be Timeout.
        QCOMPARE(download("slow", [](const char*, qsizetype) { return true; }, options).failure,
                 http::Failure::Timeout);
    }

    // An upload the server reads slowly takes far longer than the wait for
    // data, but its bytes keep going out: it is not cut off.
    void uploadProgressCountsAsActivity()
    {
        const QString path = dir.filePath("langsam.bin");
        QVERIFY(make_sparse_file(path, 32 * kMiB));
        // About 2.5 s in all; what sits in the socket buffers at the end is
        // read well inside the time-out.
        server.on("POST", "backup/slow", Reply::json(QJsonObject{{"ok", true}})).throttleUploads(5);
        auto body = std::make_shared<http::MultipartBody>();
        QVERIFY(body->add_file_from_disk("file", "langsam.bin", path, "application/octet-stream"));
        TransferOptions options;
        // Less than half of the expected duration. A limit on the whole transfer would cut this
        // upload off; a limit on the time without movement does not.
        options.timeout = std::chrono::milliseconds(1000);
        QElapsedTimer took;
        took.start();
        const Outcome out = send_multipart("POST", "backup/slow", body, options);
        QVERIFY2(out.ok(), qPrintable(out.error));
        // Proves that the upload really outlasted the time-out of 1000 ms. Had the throttle not
        // worked, the test would pass without testing anything.
        QVERIFY2(took.elapsed() > 1500, qPrintable(QString::number(took.elapsed()) + " ms"));
        // value(0) yields an empty part if none was recorded, so the comparison fails where an
        // index would run out of range.
        QCOMPARE(server.lastRequest().parts.value(0).sha256, file_sha256(path));
    }

    // ------------------------------------------------------------ anonymous

    void anonymousAcrossOrigins()
    {
        // A second server listens on a port of its own, which makes it another origin than the
        // first.
        FakeServer other;
        QVERIFY(other.start());
        // The road is start on the other server, then seite and ende on the first one: one hop
        // across origins, then one within, given as a bare path.
        other.on("GET", "start", Reply::redirect(server.url("seite")));
        server.on("GET", "seite", Reply::redirect("/ende", 301));
        server.on("GET", "ende", Reply::text("Praxis-Webseite"));
        // The hook is where the device certificate enters a request: an
        // anonymous one never reaches it.
        int hooked = 0;
        http::set_request_hook([&hooked](void*, const QUrl&) { ++hooked; });

        http::Request r;
        r.url = other.url("start");
        r.anonymous = true;
        // Set by hand on purpose: anonymous has to drop even a header the caller supplied, on the
        // first request as well as after a redirect.
        r.headers = {{"Authorization", "Bearer tok"}};
        const http::Result res = http::perform(r);
        QCOMPARE(res.failure, http::Failure::None);
        QCOMPARE(res.response.text(), QString("Praxis-Webseite"));
        QCOMPARE(hooked, 0);
        QList<RecordedRequest> all = other.requests() + server.requests();
        // One request at the other server and two at the first; fewer would mean that a redirect
        // was not followed.
        QCOMPARE(all.size(), 3);
        for (const RecordedRequest& hop : all)
            QVERIFY(!hop.hasHeader("Authorization"));

        // The same road with the token is refused at the first foreign hop.
        r.anonymous = false;
        QCOMPARE(http::perform(r).failure, http::Failure::Other);
        // The anonymous run left the count at 0. The first request of this run passes the hook,
        // and the redirect to the foreign origin is refused before a second one would.
        QCOMPARE(hooked, 1);

        // A redirect loop ends at the cap.
        other.on("GET", "kreis", Reply::redirect(other.url("kreis")));
        r.url = other.url("kreis");
        r.anonymous = true;
        // Three redirects may be followed after the first request, which makes the four requests
        // counted below.
        r.max_redirects = 3;
        // Without this the two earlier requests to start would be in the count as well.
        other.clearLog();
        const http::Result loop = http::perform(r);
        QCOMPARE(loop.failure, http::Failure::Other);
        QCOMPARE(other.requestCount(), 4);
        // The hook refers to the local counter, so it must not stay set after this function.
        http::set_request_hook({});
    }
    // ------------------------------------------------------------ the file asked for

    void fileAskedFor_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("ok");
        const QByteArray pdf = "%PDF-1.7\n" + QByteArray(5000, 'p');
        const QByteArray page = "<!DOCTYPE html><html><body>Anmeldung</body></html>";
        const int any = int(FileKind::Any), asPdf = int(FileKind::Pdf);
        QTest::newRow("pdf") << Reply::raw(pdf, "application/pdf") << asPdf << true;
        // The opening bytes may be spread over several pieces. They have to be held until the kind
        // is clear and then passed on, since the sink must end up with the whole body.
        QTest::newRow("pdf, streamed in small pieces") << Reply::raw(pdf, "application/pdf").chunkedBody() << asPdf
                                                       << true;
        // Ten bytes in all: a check that gathers an opening before deciding must also decide when
        // the body ends early.
        QTest::newRow("short pdf") << Reply::raw("%PDF-1.4 x", "application/pdf") << asPdf << true;
        QTest::newRow("login page") << Reply::raw(page, "text/html; charset=utf-8") << asPdf << false;
        QTest::newRow("login page, long") << Reply::raw(page + QByteArray(4000, ' '), "text/html") << asPdf << false;
        // Recognised by its content, behind white space and in capitals, and refused even where
        // any file will do.
        QTest::newRow("page without its type") << Reply::raw("\n  <HTML><p>Proxy</p></HTML>") << any << false;
        QTest::newRow("the server's JSON") << Reply::json(QJsonObject{{"detail", "x"}}) << any << false;
        // Neither a page nor JSON, so it is the demand for a PDF that refuses it. The same bytes
        // pass in the last row, which takes any file.
        QTest::newRow("not a pdf") << Reply::raw(QByteArray(3000, 'z')) << asPdf << false;
        QTest::newRow("empty where a pdf belongs") << Reply::raw(QByteArray()) << asPdf << false;
        QTest::newRow("any file") << Reply::raw(QByteArray(3000, 'z'), "audio/wav") << any << true;
    }

    // The same rule for a file read whole, streamed to a sink and written to
    // disk: a page in place of the file fails as an unexpected answer and
    // never reaches the sink or the target.
    void fileAskedFor()
    {
        QFETCH(Reply, reply);
        QFETCH(int, kind);
        QFETCH(bool, ok);
        server.on("GET", "doc", reply);
        const FileKind k = FileKind(kind);
        const QString unexpected = QStringLiteral("Unerwartete Antwort des Servers.");

        const FileReply whole = get_bytes("doc", k);
        QCOMPARE(whole.ok, ok);
        QCOMPARE(whole.error, ok ? QString() : unexpected);
        // A refused body is not handed out beside the error, so a caller that looks at the bytes
        // alone does not get the page.
        QCOMPARE(whole.bytes, ok ? reply.body : QByteArray());

        QByteArray sunk;
        TransferOptions options;
        options.file = k;
        const Outcome streamed = download("doc", [&](const char* data, qsizetype size) {
            sunk.append(data, size);
            return true;
        }, options);
        QCOMPARE(streamed.ok(), ok);
        QCOMPARE(transfer_error(streamed), ok ? QString() : unexpected);
        QCOMPARE(sunk, ok ? reply.body : QByteArray());

        const QString target = dir.filePath("doc.bin");
        // The rows share the folder: a file left by a row that succeeded would make the check for
        // a missing target fail in the next one.
        QFile::remove(target);
        const Outcome filed = download_to_file("doc", target, options);
        QCOMPARE(filed.ok(), ok);
        QCOMPARE(QFile::exists(target), ok);
        if (ok)
            QCOMPARE(QFileInfo(target).size(), qint64(reply.body.size()));
    }

    void fileRefusedByTheServer()
    {
        // The error body is JSON, which as a file would count as an unexpected answer. The status
        // is judged first, so the server's own detail reaches the caller, both read whole and
        // streamed.
        server.on("GET", "doc", Reply::error(404, "Dokument nicht gefunden"));
        QCOMPARE(get_bytes("doc", FileKind::Pdf).error, QString("Dokument nicht gefunden"));
        TransferOptions options;
        options.file = FileKind::Pdf;
        QCOMPARE(transfer_error(download("doc", [](const char*, qsizetype) { return true; }, options)),
                 QString("Dokument nicht gefunden"));
    }
};

// Starts a QCoreApplication without a GUI, which is enough for threads and network and needs no
// display.
QTEST_GUILESS_MAIN(TestTransfers)
#include "test_transfers.moc"
