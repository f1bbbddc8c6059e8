/*
 * Exercises the client's update check, from comparing two version strings to the final decision
 * shown to the user. A manifest is fetched from one of two bases, its signature verified, its
 * content parsed into a Release, and that release weighed against the limits of the practice
 * server into a Decision. The tests climb the same path, from plain functions over a lookup on two
 * fake servers to check(), which joins all steps. Key pairs made once per run sign the manifests.
 * Overrides of keys and bases act on the whole process, so the tests that set them reset them at
 * the end.
 */
#include "administration/update/update_check.h"
#include "core/i18n/i18n.h"
#include "tests/support/fakeserver.h"
#include "tools/sign_bundle/bundle_signer.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace quendal;
using namespace quendal::update;
using quendal::test::FakeServer;
using quendal::test::Reply;

namespace {

// RFC 8032, section 7.1, test 1 (empty message).
const char* const kRfcPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// 128 hex digits for 64 bytes, in two literals that the compiler joins. As a published pair it
// tests the verification independently of the signing tool that the other tests use.
const char* const kRfcSignature = "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3"
                                  "9701cf9b46bd25bf5f0595bbe24655141438e7a100b";

// Hex to raw bytes to Base64, the form verify_signature() takes. 64 bytes become 88 characters
// ending in "==", a key of 32 bytes becomes 44.
QString b64hex(const char* hex)
{
    return QString::fromLatin1(QByteArray::fromHex(hex).toBase64());
}

// Builds a manifest that parse_manifest() accepts, with one zip for the architecture of this
// build. The path in it keeps 2.2.0 whatever version is passed.
QByteArray manifest(const QString& version = QStringLiteral("2.2.0"), const QJsonObject& extra = {})
{
    // The sum is written in capitals on purpose; parse() expects it back in small letters.
    QJsonObject zip{{"path", "Files/Quendal-2.2.0.zip"}, {"sha256", QString(64, QLatin1Char('A'))}, {"size", 1234}};
    QJsonObject m{{"schema", 1},
                  {"version", version},
                  {"notes", "Neu"},
                  {"builds", QJsonObject{{build_arch(), QJsonObject{{"zip", zip}}}}}};
    // Merged last, so an entry in extra can add a top-level key or replace one set above.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        m.insert(it.key(), it.value());
    // A signature covers exact bytes. Tests therefore keep the returned array and both sign and
    // serve that one copy.
    return QJsonDocument(m).toJson(QJsonDocument::Compact);
}

// Returns an empty string when there is no log file, the normal state after init() until something
// is logged.
QString read_log()
{
    QFile f(log_path());
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

} // namespace

// key_ is the pair whose signatures should be accepted. The tests hand its public half over as an
// argument or install it through set_public_keys_override().
class TestUpdateCheck : public QObject {
    Q_OBJECT

    signing::KeyPair key_;
    // A real pair too, so its signatures are well formed and fail only because they belong to
    // another key.
    signing::KeyPair other_;
    // The pauses asked for, in milliseconds, as reported by the wait hook. A retry shows up here
    // as one entry.
    QList<int> waits_;

private Q_SLOTS:
    void initTestCase()
    {
        key_ = signing::generate_key();
        other_ = signing::generate_key();
        // Stops here if no key could be made; otherwise every later signature test would fail with
        // a misleading message.
        QVERIFY(!key_.public_b64.isEmpty());
        // Installed for the whole run; the list is emptied before each row by init().
        set_wait_hook([this](int ms) { waits_.append(ms); });
    }
    void init()
    {
        waits_.clear();
        // keyFile() takes the mere existence of the log as proof of an entry, so no file may be
        // left over from an earlier row.
        QFile::remove(log_path());
    }

    void versions_data()
    {
        QTest::addColumn<QString>("remote");
        QTest::addColumn<QString>("local");
        QTest::addColumn<bool>("newer");
        // Missing parts count as zero, so 2.1 equals 2.1.0.
        QTest::newRow("equal padded") << "2.1.0" << "2.1" << false;
        // Parts are compared as numbers: 10 is above 9, while a comparison as text would put "10"
        // first.
        QTest::newRow("two digits") << "2.0.10" << "2.0.9" << true;
        // Everything from the hyphen on is dropped, leaving 0.6.17 against 0.6.16.
        QTest::newRow("suffix ignored") << "0.6.17-1.fc38" << "0.6.16" << true;
        // A remote version that cannot be read is never newer, so it cannot lead to an offer.
        QTest::newRow("unreadable remote") << "2.x" << "1.0" << false;
        // The other way round, an unreadable local version ranks below even 0.0.1, so such a
        // client can still be updated.
        QTest::newRow("unreadable local") << "0.0.1" << "abc" << true;
        QTest::newRow("empty remote") << "" << "" << false;
        QTest::newRow("double point") << "2..1" << "1" << false;
        QTest::newRow("older") << "2.0" << "2.0.1" << false;
        // In many regular expressions "$" also matches before a final newline; the row makes sure
        // that the version pattern does not let one through.
        QTest::newRow("final newline") << "2.2.0\n" << "1.0" << false;
    }
    void versions()
    {
        QFETCH(QString, remote);
        QFETCH(QString, local);
        QFETCH(bool, newer);
        QCOMPARE(is_newer(remote, local), newer);
    }

    void manifestPath()
    {
        QCOMPARE(manifest_path(""), QStringLiteral("Updates/client.json"));
        // The channel name is trimmed and its case ignored. "stable" and the empty name have no
        // folder of their own.
        QCOMPARE(manifest_path(" Stable "), QStringLiteral("Updates/client.json"));
        // Another channel becomes a folder in small letters.
        QCOMPARE(manifest_path("Beta"), QStringLiteral("Updates/beta/client.json"));
        // The test environment points both bases at a closed loopback port.
        QCOMPARE(update_bases(), QStringList({"http://127.0.0.1:9", "http://127.0.0.1:9"}));
    }

    void signature_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("sig");
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<bool>("valid");
        const QString pub = b64hex(kRfcPublic);
        const QString sig = b64hex(kRfcSignature);
        // The signed message of this vector is empty, hence the empty data in most rows below.
        QTest::newRow("rfc 8032 vector 1") << QByteArray() << sig << QStringList{pub} << true;
        // A signature file often ends in a newline, so white space around the text is accepted.
        QTest::newRow("white space around") << QByteArray() << " \n" + sig + "\r\n\t" << QStringList{pub} << true;
        // The first entry decodes to a single byte and the second is empty. Unusable keys are
        // passed over and the search goes on to the third.
        QTest::newRow("second key") << QByteArray() << sig << QStringList{b64hex("00"), "", pub} << true;
        QTest::newRow("other data") << QByteArray("x") << sig << QStringList{pub} << false;
        // Inside the text white space is an error. QByteArray::fromBase64() skips foreign
        // characters by default, so a plain decode would accept this row and the next.
        QTest::newRow("inner blank") << QByteArray() << sig.left(20) + " " + sig.mid(20) << QStringList{pub} << false;
        // Replaces one character and keeps the length of 88, so a check of the length alone would
        // not notice.
        QTest::newRow("star") << QByteArray() << sig.left(20) + "*" + sig.mid(21) << QStringList{pub} << false;
        // Cuts the "==" that ends the encoding of 64 bytes. The bytes would still be complete, but
        // only the exact form counts.
        QTest::newRow("padding missing") << QByteArray() << sig.chopped(2) << QStringList{pub} << false;
        QTest::newRow("padding extra") << QByteArray() << sig + "==" << QStringList{pub} << false;
        // 63 bytes encode to 84 characters without padding: correct Base64 that is one byte too
        // short for a signature.
        QTest::newRow("63 bytes") << QByteArray() << QString::fromLatin1(QByteArray::fromHex(kRfcSignature).left(63).toBase64())
                                  << QStringList{pub} << false;
        QTest::newRow("no keys") << QByteArray() << sig << QStringList{} << false;
        // A key of 31 instead of 32 bytes must give false and not be handed on to the
        // verification.
        QTest::newRow("short key") << QByteArray() << sig
                                   << QStringList{QString::fromLatin1(QByteArray::fromHex(kRfcPublic).left(31).toBase64())}
                                   << false;
        QTest::newRow("empty signature") << QByteArray() << QString() << QStringList{pub} << false;
    }
    void signature()
    {
        QFETCH(QByteArray, data);
        QFETCH(QString, sig);
        QFETCH(QStringList, keys);
        QFETCH(bool, valid);
        // The keys are passed explicitly, so neither the keys of the build nor an override plays a
        // part here.
        QCOMPARE(verify_signature(data, sig, keys), valid);
    }

    void signatureUsesTrustedKeys()
    {
        const QByteArray data = "Manifest";
        const QString sig = signing::sign(data, key_.private_pem);
        QVERIFY(!verify_signature(data, sig)); // the build trusts no key
        // The matching key stands second, so the installed list has to be searched beyond its
        // first entry.
        set_public_keys_override(QStringList{other_.public_b64, key_.public_b64});
        QVERIFY(verify_signature(data, sig));
        // nullopt brings back the keys of the build, on which later tests rely.
        set_public_keys_override(std::nullopt);
    }

    // The key file of QUENDAL_UPDATE_KEYS_FILE counts only when nobody else
    // can change it.
    void keyFile_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("keys"); // 0 none, 2 both
        // {a} and {b} stand for the two public keys and are filled in by keyFile(). A "#" starts a
        // comment at the beginning of a line as well as behind a key. Mode 0644 lets others read
        // but not write.
        QTest::newRow("own file") << QByteArray("# Demo\n{a}\n{b} # zweiter\n") << 0644 << 2;
        QTest::newRow("one line, separated") << QByteArray("{a};{b}") << 0600 << 2;
        // 0664 contains the write bit of the group, 020. The content is fine, so only the mode can
        // be the reason for the empty result.
        QTest::newRow("group may write") << QByteArray("{a}\n") << 0664 << 0;
        // 0646 sets the write bit for others, 002, without that of the group, so both bits are
        // checked separately.
        QTest::newRow("others may write") << QByteArray("{a}\n") << 0646 << 0;
        // The mode -1 tells keyFile() to create no file at all.
        QTest::newRow("missing") << QByteArray() << -1 << 0;
    }
    void keyFile()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, mode);
        QFETCH(int, keys);
        QTemporaryDir dir;
        const QString path = dir.filePath("trusted-update-keys");
        if (mode >= 0) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // The file is complete and closed before its mode changes. replace() works on the
            // row's own fetched copy of the text.
            f.write(text.replace("{a}", key_.public_b64.toLatin1()).replace("{b}", other_.public_b64.toLatin1()));
            f.close();
            // Set by chmod() because the mode at creation is reduced by the umask, which could
            // remove the very write bits that two rows need.
            QVERIFY(::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0);
        }
        const QStringList read = read_key_file(path);
        if (keys == 0) {
            QVERIFY(read.isEmpty());
            // An ignored file must not go unnoticed: init() removed the log, so its existence
            // shows that read_key_file() wrote a reason.
            QVERIFY(QFile(log_path()).exists());
        } else {
            // The keys come back in the order of the file.
            QCOMPARE(read, (QStringList{key_.public_b64, other_.public_b64}));
        }
    }

    void parse_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("error");
        const QString arch = build_arch();
        // Wraps a zip entry into an otherwise valid manifest, so that the entry alone decides
        // which error a row gets.
        auto with_zip = [&](const QJsonObject& zip) {
            return QJsonDocument(QJsonObject{{"schema", 1}, {"version", "2.2.0"},
                                             {"builds", QJsonObject{{arch, QJsonObject{{"zip", zip}}}}}})
                .toJson();
        };
        const QString hex(64, QLatin1Char('a'));
        // An empty error text marks the one row that must parse.
        QTest::newRow("ok") << manifest() << QString();
        // Only the beginning of the message is given, since the reason reported by the parser
        // follows it.
        QTest::newRow("not json") << QByteArray("{") << "Update-Manifest nicht lesbar: ";
        // The byte 0xFF never occurs in UTF-8. The JSON around it is correct, so the row tests the
        // encoding alone.
        QTest::newRow("not utf-8") << QByteArray("{\"schema\":1,\"version\":\"\xff\"}") << "Update-Manifest nicht lesbar: ";
        // Readable JSON, but no object at the top, so this counts as an unknown format and not as
        // unreadable.
        QTest::newRow("array") << QByteArray("[1]") << "Unbekanntes Format des Update-Manifests";
        // The version is valid here, so the schema number alone makes the manifest unknown.
        QTest::newRow("schema 2") << QByteArray("{\"schema\":2,\"version\":\"2.2\"}") << "Unbekanntes Format des Update-Manifests";
        QTest::newRow("bad version") << QByteArray("{\"schema\":1,\"version\":\"zwei\"}")
                                     << "Ungültige Version im Update-Manifest: 'zwei'";
        // A missing version is treated like an empty one and is quoted as such in the message.
        QTest::newRow("missing version") << QByteArray("{\"schema\":1}") << "Ungültige Version im Update-Manifest: ''";
        QTest::newRow("outside Files") << with_zip({{"path", "Other/a.zip"}, {"sha256", hex}, {"size", 1}})
                                       << "Ungültiger Pfad im Update-Manifest: 'Other/a.zip'";
        // The file has to lie directly in "Files/"; a further folder is refused.
        QTest::newRow("slash after Files") << with_zip({{"path", "Files/x/a.zip"}, {"sha256", hex}, {"size", 1}})
                                           << "Ungültiger Pfad im Update-Manifest: 'Files/x/a.zip'";
        QTest::newRow("parent step") << with_zip({{"path", "Files/../a.zip"}, {"sha256", hex}, {"size", 1}})
                                     << "Ungültiger Pfad im Update-Manifest: 'Files/../a.zip'";
        // The zip entry accepts only a name ending in .zip, even if the file is another kind of
        // package.
        QTest::newRow("wrong extension") << with_zip({{"path", "Files/a.dmg"}, {"sha256", hex}, {"size", 1}})
                                         << "Ungültiger Pfad im Update-Manifest: 'Files/a.dmg'";
        // 64 correct digits and a newline, 65 characters in all: the pattern must cover the whole
        // text.
        QTest::newRow("sum with a final newline") << with_zip({{"path", "Files/a.zip"}, {"sha256", hex + "\n"}, {"size", 1}})
                                                  << "Ungültige Prüfsumme im Update-Manifest";
        // The doubled backslash leaves the escape \n in the JSON, and the JSON parser turns it
        // into a real newline.
        QTest::newRow("version with a final newline") << QByteArray("{\"schema\":1,\"version\":\"2.2.0\\n\"}")
                                                      << "Ungültige Version im Update-Manifest: '2.2.0\n'";
        QTest::newRow("short sum") << with_zip({{"path", "Files/a.zip"}, {"sha256", "abc"}, {"size", 1}})
                                   << "Ungültige Prüfsumme im Update-Manifest";
        // The smallest size accepted in these tests is 1, in dotsInAFileName().
        QTest::newRow("size 0") << with_zip({{"path", "Files/a.zip"}, {"sha256", hex}, {"size", 0}})
                                << "Ungültige Größe im Update-Manifest";
        // JSON has a single number type, so a fraction gets through the JSON parser and has to be
        // refused afterwards.
        QTest::newRow("size fraction") << with_zip({{"path", "Files/a.zip"}, {"sha256", hex}, {"size", 1.5}})
                                       << "Ungültige Größe im Update-Manifest";
        // Text that looks like a number is not converted.
        QTest::newRow("size text") << with_zip({{"path", "Files/a.zip"}, {"sha256", hex}, {"size", "12"}})
                                   << "Ungültige Größe im Update-Manifest";
    }
    void parse()
    {
        QFETCH(QByteArray, data);
        QFETCH(QString, error);
        try {
            const Release r = parse_manifest(data, "http://127.0.0.1:1/quendal");
            // Reached only when nothing was thrown, so a row that expects an error fails here.
            QVERIFY2(error.isEmpty(), qPrintable(error));
            QCOMPARE(r.version, QStringLiteral("2.2.0"));
            // parse_manifest() receives no signature and still marks the release as signed.
            // Callers therefore have to verify the bytes before they parse them.
            QVERIFY(r.is_signed);
            QVERIFY(r.zip);
            // The address is the base, a "/" and the path from the manifest.
            QCOMPARE(r.zip->url, QStringLiteral("http://127.0.0.1:1/quendal/Files/Quendal-2.2.0.zip"));
            // The manifest holds 64 capital A; the sum is stored in small letters, so later
            // comparisons need only one form.
            QCOMPARE(r.zip->sha256, QString(64, QLatin1Char('a')));
            QCOMPARE(r.zip->size, 1234);
            QVERIFY(!r.dmg);
            // The JSON form has to keep every compared field, otherwise a release read back would
            // differ.
            QCOMPARE(Release::from_json(r.to_json()), r);
        } catch (const UpdateError& e) {
            // An exception in the row that should parse ends here, with its message as the
            // explanation.
            QVERIFY2(!error.isEmpty(), qPrintable(e.message()));
            QVERIFY2(e.message().startsWith(error), qPrintable(e.message()));
        }
    }

    void parseFields()
    {
        const QByteArray data = QJsonDocument(QJsonObject{{"schema", 1},
                                                          {"version", "3.0"},
                                                          {"channel", "beta"},
                                                          {"notes", QString(5000, QLatin1Char('n'))},
                                                          {"min_server", ""},
                                                          {"min_macos", "14.0"},
                                                          {"published", "2026-01-02"},
                                                          {"builds", QJsonObject{{"other-arch", QJsonObject{}}}}})
                                    .toJson();
        const Release r = parse_manifest(data, "http://127.0.0.1:1/q");
        QCOMPARE(r.channel, QStringLiteral("beta"));
        // Notes are cut to 4000 characters; the manifest offered 5000.
        QCOMPARE(r.notes.size(), 4000);
        // An empty text counts as no requirement, unlike min_macos, which has content.
        QVERIFY(!r.min_server);
        QCOMPARE(r.min_macos.value_or(""), QStringLiteral("14.0"));
        QVERIFY(!r.zip && !r.dmg); // no build for this machine
        QCOMPARE(r.source, QStringLiteral("http://127.0.0.1:1/q"));
    }

    // A file name that begins with dots is no step out of "Files/".
    void dotsInAFileName()
    {
        // A search for ".." anywhere in the path would refuse this name. Only a whole step named
        // ".." leaves the folder, as in the row "parent step" of parse_data().
        const QJsonObject zip{{"path", "Files/..8x.zip"}, {"sha256", QString(64, QLatin1Char('a'))}, {"size", 1}};
        const QByteArray data = QJsonDocument(QJsonObject{{"schema", 1}, {"version", "2.2.0"},
                                                          {"builds", QJsonObject{{build_arch(), QJsonObject{{"zip", zip}}}}}})
                                    .toJson();
        const Release r = parse_manifest(data, "http://127.0.0.1:1/q");
        QVERIFY(r.zip);
        QCOMPARE(r.zip->url, QStringLiteral("http://127.0.0.1:1/q/Files/..8x.zip"));
    }

    // The lookup over two bases, each a logging fake server.
    void roads_data()
    {
        QTest::addColumn<QString>("road");
        QTest::addColumn<QString>("expect");   // "signed", "unsigned", "none", "error"
        QTest::addColumn<int>("firstHits");    // requests at the first base
        QTest::addColumn<int>("secondHits");   // requests at the second base
        QTest::addColumn<int>("waits");
        QTest::addColumn<QString>("logLine");
        // Two requests for a complete answer, the manifest and its signature. The second base is
        // not asked at all.
        QTest::newRow("signed at first") << "signed" << "signed" << 2 << 0 << 0 << "";
        QTest::newRow("second of two keys") << "otherkey" << "signed" << 2 << 0 << 0 << "";
        // After a mismatch there is one pause and then both files are fetched again, 2 + 2
        // requests. This covers a moment in which the manifest is already new and its signature
        // still old.
        QTest::newRow("stale signature then fine") << "stale" << "signed" << 4 << 0 << 1 << "";
        // The second base holds a correct pair, yet it gets no request: a signature that stays
        // wrong after the retry ends the lookup with an error.
        QTest::newRow("bad signature") << "badsig" << "error" << 4 << 0 << 1
                                       << "ungültig oder fehlt";
        // A missing signature is treated like a wrong one, with the same single retry.
        QTest::newRow("signature 404 twice") << "sig404" << "error" << 4 << 0 << 1 << "ungültig oder fehlt";
        // libcurl asks once more on a fresh connection when a reused one closes.
        QTest::newRow("signature unanswered") << "sigdrop" << "signed" << 3 << 2 << 0 << "";
        // The missing manifest leads to the version file on the same base: two requests and an
        // unsigned release.
        QTest::newRow("404 with version file") << "older" << "unsigned" << 2 << 0 << 0 << "";
        // 404 for both files is a valid answer, "nothing published", so the second base is not
        // asked.
        QTest::newRow("404 without version file") << "nothing" << "none" << 2 << 0 << 0 << "";
        // In contrast to a 404, a 503 says nothing about the content. The lookup moves on and gets
        // the signed pair from the second base.
        QTest::newRow("version file 503") << "older503" << "signed" << 2 << 2 << 0 << "";
        // A version file whose text is no version yields no release, and its content is not passed
        // on.
        QTest::newRow("version file unsafe") << "olderbad" << "none" << 2 << 0 << 0 << "";
        // A 503 on the manifest leaves the first base after a single request.
        QTest::newRow("manifest 503") << "manifest503" << "signed" << 1 << 2 << 0 << "";
        // The first server runs but is not addressed; the lookup gets the closed port instead,
        // hence 0 requests there.
        QTest::newRow("first unreachable") << "down" << "signed" << 0 << 2 << 0 << "";
        QTest::newRow("both down") << "bothdown" << "none" << 0 << 0 << 0 << "Update-Server nicht erreichbar: ";
        // The two requests are the manifest and the version file. Without a key the signature is
        // of no use and is not fetched.
        QTest::newRow("no keys in client") << "nokeys" << "unsigned" << 2 << 0 << 0
                                           << "Manifest vorhanden, aber keine Schlüssel im Client: nur DMG-Weg";
    }
    void roads()
    {
        QFETCH(QString, road);
        QFETCH(QString, expect);
        QFETCH(int, firstHits);
        QFETCH(int, secondHits);
        QFETCH(int, waits);
        QFETCH(QString, logLine);

        FakeServer a;
        FakeServer b;
        QVERIFY(a.start());
        QVERIFY(b.start());
        // Built once, because both signatures and all replies must refer to the same bytes.
        const QByteArray m = manifest();
        const QString good = signing::sign(m, key_.private_pem);
        const QString foreign = signing::sign(m, other_.private_pem);
        auto serve_signed = [&](FakeServer& s) {
            s.on("GET", "quendal/Updates/client.json", Reply::raw(m, "application/json"));
            s.on("GET", "quendal/Updates/client.json.sig", Reply::text(good));
        };
        // The second base always serves the good pair. A release that names it as its source thus
        // proves that the lookup moved on.
        serve_signed(b);
        QStringList keys{key_.public_b64};
        if (road == "signed" || road == "nokeys") {
            serve_signed(a);
            if (road == "nokeys") {
                // A list holding only an empty key counts as having no keys.
                keys = QStringList{""};
                // Blanks and the newline around the version are removed before use.
                a.on("GET", "quendal/Updates/version.txt", Reply::text("  2.3.0\n"));
            }
        } else if (road == "otherkey") {
            serve_signed(a);
            // The first key is cut to 10 characters and unusable. The signature fits the second,
            // which must still be tried.
            keys = QStringList{other_.public_b64.left(10), key_.public_b64};
        } else if (road == "stale" || road == "badsig") {
            a.on("GET", "quendal/Updates/client.json", Reply::raw(m));
            // The replies are given out in turn: the first signature is always the foreign one,
            // the second decides between the rows "stale" and "badsig".
            a.on("GET", "quendal/Updates/client.json.sig")
                .sequence({Reply::text(foreign), Reply::text(road == "stale" ? good : foreign)});
        } else if (road == "sig404") {
            a.on("GET", "quendal/Updates/client.json", Reply::raw(m));
            a.on("GET", "quendal/Updates/client.json.sig", Reply::error(404, "weg"));
        } else if (road == "sigdrop") {
            a.on("GET", "quendal/Updates/client.json", Reply::raw(m));
            a.on("GET", "quendal/Updates/client.json.sig", Reply::dropConnection());
        } else if (road.startsWith("older") || road == "nothing") {
            a.on("GET", "quendal/Updates/client.json", Reply::error(404, "nicht da"));
            if (road == "older")
                a.on("GET", "quendal/Updates/version.txt", Reply::text("2.3.0\n"));
            else if (road == "older503")
                a.on("GET", "quendal/Updates/version.txt", Reply::error(503, "später"));
            else if (road == "olderbad")
                a.on("GET", "quendal/Updates/version.txt", Reply::text("2.3;rm -rf ~"));
            else
                a.on("GET", "quendal/Updates/version.txt", Reply::error(404, "nicht da"));
        } else if (road == "manifest503") {
            a.on("GET", "quendal/Updates/client.json", Reply::error(503, "später"));
        }
        QString first = a.url("quendal");
        if (road == "down" || road == "bothdown")
            first = QStringLiteral("http://127.0.0.1:9/quendal/");
        const QString second = road == "bothdown" ? QStringLiteral("http://127.0.0.1:9/quendal") : b.url("quendal");

        // Three outcomes are kept apart: a release, an empty optional for "nothing found", and an
        // UpdateError for a manifest that must not be used.
        std::optional<Release> r;
        QString error;
        try {
            r = fetch_release("stable", build_arch(), keys, QStringList{first, second});
        } catch (const UpdateError& e) {
            error = e.message();
        }
        if (expect == "error") {
            QCOMPARE(error, quendal::tr("Die Signatur der Update-Information ist ungültig. Das Update wird nicht angeboten."));
        } else if (expect == "none") {
            QVERIFY2(error.isEmpty(), qPrintable(error));
            QVERIFY(!r);
        } else {
            QVERIFY2(r, qPrintable(error));
            QCOMPARE(r->is_signed, expect == "signed");
            if (expect == "signed") {
                QCOMPARE(r->version, QStringLiteral("2.2.0"));
                // In these three rows the first base gave a usable answer itself; the other signed
                // rows had to fall back to the second.
                QCOMPARE(r->source, road == "signed" || road == "otherkey" || road == "stale" ? a.url("quendal")
                                                                                             : b.url("quendal"));
            } else {
                // The version file says 2.3.0 and the manifest 2.2.0, so the number shows which of
                // the two files was read.
                QCOMPARE(r->version, QStringLiteral("2.3.0"));
                QVERIFY(!r->zip && !r->dmg); // Linux: the older road names the version only
                QCOMPARE(r->source, a.url("quendal"));
            }
        }
        // The counts reveal retries and fallbacks that the result alone would hide.
        QCOMPARE(a.requestCount(), firstHits);
        QCOMPARE(b.requestCount(), secondHits);
        QCOMPARE(waits_.size(), waits);
        if (waits)
            QCOMPARE(waits_.first(), 2000);
        if (!logLine.isEmpty())
            QVERIFY2(read_log().contains(logLine), qPrintable(read_log()));
    }

    void quietLogsFailures()
    {
        FakeServer a;
        QVERIFY(a.start());
        // The signature made on the next line fits these bytes, so the lookup gets past the
        // verification and fails only at the schema number.
        a.on("GET", "quendal/Updates/client.json", Reply::raw("{\"schema\":2}"));
        a.on("GET", "quendal/Updates/client.json.sig", Reply::text(signing::sign("{\"schema\":2}", key_.private_pem)));
        set_public_keys_override(QStringList{key_.public_b64});
        // The quiet lookup reads the configured bases; the test's point at port 9.
        QVERIFY(!fetch_release_quietly("stable"));
        QVERIFY(read_log().contains("Update-Server nicht erreichbar"));
        try {
            // With nullopt for the keys the lookup uses the override set above. There is only one
            // base, so its error cannot be covered by a second one.
            fetch_release("stable", build_arch(), std::nullopt, QStringList{a.url("quendal")});
            QFAIL("no error");
        } catch (const UpdateError& e) {
            QCOMPARE(e.message(), quendal::tr("Unbekanntes Format des Update-Manifests"));
        }
        set_public_keys_override(std::nullopt);
        // Without the multiline option "^" matches only at the start of the text, so the first
        // entry of the log must begin with date and time.
        const QRegularExpression line("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d Update-Server nicht erreichbar: ");
        QVERIFY(line.match(read_log()).hasMatch());
    }

    void decide_data()
    {
        QTest::addColumn<QString>("local");
        QTest::addColumn<QJsonObject>("release"); // empty: none
        QTest::addColumn<QJsonObject>("server");
        QTest::addColumn<QString>("macos");
        QTest::addColumn<bool>("offer");
        QTest::addColumn<bool>("required");
        QTest::addColumn<QString>("message");
        const QJsonObject zip{{"url", "http://127.0.0.1:1/q/Files/a.zip"}, {"sha256", ""}, {"size", 1}};
        // Signed and with a package: the release that can be offered. The rows add one requirement
        // or take one part away.
        const QJsonObject rel{{"version", "2.1.0"}, {"signed", true}, {"zip", zip}};
        QJsonObject needs_server = rel;
        needs_server["min_server"] = "3.0";
        QJsonObject needs_mac = rel;
        needs_mac["min_macos"] = "15.1";
        // Signed but without a package, as parsing leaves it when the manifest has no build for
        // this architecture.
        QJsonObject bare{{"version", "2.1.0"}, {"signed", true}};
        QJsonObject unsigned_bare{{"version", "2.1.0"}, {"signed", false}};
        // The suffix "-3" is there to check the message of the row "server too old", which must
        // show 2.5.0.
        const QJsonObject up{{"reachable", true}, {"version", "2.5.0-3"}};
        QTest::newRow("no release") << "2.0" << QJsonObject() << up << "" << false << false
                                    << "Der Update-Server ist nicht erreichbar.";
        QTest::newRow("not newer") << "2.1" << rel << up << "" << false << false << "";
        QTest::newRow("newer") << "2.0.9" << rel << up << "" << true << false << "";
        // The practice allows at most 2.0.9 and the release is 2.1.0, so nothing is offered, but
        // the message names both versions.
        QTest::newRow("held back") << "2.0" << rel << QJsonObject{{"reachable", true}, {"client_max", "2.0.9"}} << ""
                                   << false << false
                                   << "Version 2.1.0 ist verfügbar. Ihre Praxis hat Client-Updates bei Version 2.0.9 angehalten.";
        // 2.0 is below the minimum 2.0.5, so the update is required. The limit counts although
        // this row does not mark the server as reachable.
        QTest::newRow("required and offered") << "2.0" << rel << QJsonObject{{"client_min", "2.0.5"}} << "" << true << true
                                              << "";
        // Whether an update is required depends on the local version and the limit only, not on a
        // release being found.
        QTest::newRow("required, nothing newer") << "2.0" << QJsonObject() << QJsonObject{{"client_min", "2.0.5"}} << ""
                                                 << false << true << "Der Update-Server ist nicht erreichbar.";
        // The server answered but gave no version. The need for 3.0 cannot be confirmed, so
        // nothing is offered.
        QTest::newRow("server unknown") << "2.0" << needs_server << QJsonObject{{"reachable", true}} << "" << false << false
                                        << "Version 2.1.0 ist verfügbar und braucht den Praxis-Server ab Version 3.0. Der "
                                           "Praxis-Server ist gerade nicht erreichbar.";
        QTest::newRow("server too old") << "2.0" << needs_server << up << "" << false << false
                                        << "Version 2.1.0 ist verfügbar und braucht den Praxis-Server ab Version 3.0 "
                                           "(installiert: 2.5.0). Kalvoria wird aktualisiert, sobald der Server "
                                           "aktualisiert ist.";
        QTest::newRow("mac too old") << "2.0" << needs_mac << up << "14.6" << false << false
                                     << "Version 2.1.0 braucht macOS 15.1 oder neuer (dieser Mac: 14.6).";
        // An unknown macOS version does not block the offer, the opposite of an unknown server
        // version.
        QTest::newRow("mac unknown") << "2.0" << needs_mac << up << "" << true << false << "";
        QTest::newRow("no build") << "2.0" << bare << up << "" << false << false
                                  << QString("Version 2.1.0 gibt es für diesen Mac (%1) noch nicht.").arg(build_arch());
        // Compare the row above: a signed release without a package gives nothing, while an
        // unsigned one names just a version and is still offered.
        QTest::newRow("unsigned version only") << "2.0" << unsigned_bare << up << "" << true << false << "";
    }
    void decide()
    {
        QFETCH(QString, local);
        QFETCH(QJsonObject, release);
        QFETCH(QJsonObject, server);
        QFETCH(QString, macos);
        QFETCH(bool, offer);
        QFETCH(bool, required);
        QFETCH(QString, message);
        ServerInfo info;
        info.reachable = server.value("reachable").toBool();
        // An absent key leaves the optional unset. An empty string in its place would be a value,
        // and decide() would have to interpret it.
        if (server.contains("version"))
            info.version = server.value("version").toString();
        if (server.contains("client_min"))
            info.client_min = server.value("client_min").toString();
        if (server.contains("client_max"))
            info.client_max = server.value("client_max").toString();
        std::optional<Release> rel;
        if (!release.isEmpty())
            rel = Release::from_json(release);
        // The qualified name is needed: inside this class a plain decide would find the test
        // method.
        const Decision d = update::decide(local, rel, info, macos);
        QCOMPARE(d.offer, offer);
        QCOMPARE(d.required, required);
        QCOMPARE(d.message, message);
        QCOMPARE(d.local, local);
        QVERIFY(!d.can_install()); // not running as a built bundle
    }

    void serverInfo_data()
    {
        QTest::addColumn<QList<Reply>>("replies"); // client-update, then admin/server-version
        QTest::addColumn<QString>("base");        // "" : the fake server
        QTest::addColumn<QJsonObject>("expect");
        QTest::addColumn<int>("requests");
        // The full record for "nothing known": unset values appear as JSON null and the channel
        // falls back to stable. The other expected records are copies with changes.
        const QJsonObject down{{"reachable", false}, {"version", QJsonValue()}, {"client_min", QJsonValue()},
                               {"client_max", QJsonValue()}, {"channel", "stable"}};
        QJsonObject policy = down;
        policy["reachable"] = true;
        policy["version"] = "3.1";
        policy["client_min"] = "2.0";
        policy["client_max"] = "2.4";
        policy["channel"] = "beta";
        QJsonObject version_only = down;
        version_only["reachable"] = true;
        version_only["version"] = "3.0.2";
        // Reachable without any detail: an answer came, but it held nothing usable.
        QJsonObject nothing_known = down;
        nothing_known["reachable"] = true;
        QTest::newRow("policy") << QList<Reply>{Reply::json(QJsonObject{
                                       {"server_version", "3.1"}, {"client_min", "2.0"}, {"client_max", "2.4"}, {"channel", "BETA"}})}
                                << "" << policy << 1;
        // Only known channel names are taken over; "nightly" becomes stable, and the server still
        // counts as reachable.
        QTest::newRow("odd channel") << QList<Reply>{Reply::json(QJsonObject{{"channel", "nightly"}})} << "" << nothing_known << 1;
        // A 404 on the first route leads to a second request that can supply the version only, so
        // the limits stay null.
        QTest::newRow("version only") << QList<Reply>{Reply::error(404, "x"), Reply::json(QJsonObject{{"version", "3.0.2"}})}
                                      << "" << version_only << 2;
        // Error replies on both routes still prove that a server is there.
        QTest::newRow("neither") << QList<Reply>{Reply::error(404, "x"), Reply::error(500, "y")} << "" << nothing_known << 2;
        // A body that is not JSON counts as not reachable, and the second route is not tried.
        QTest::newRow("garbled") << QList<Reply>{Reply::raw("<html>")} << "" << down << 1;
        // "[]" is valid JSON but no object, so it is treated like an unreadable answer.
        QTest::newRow("garbled version") << QList<Reply>{Reply::error(404, "x"), Reply::raw("[]")} << "" << down << 2;
        QTest::newRow("dropped") << QList<Reply>{Reply::dropConnection()} << "" << down << 1;
        // "-" stands for an empty address in serverInfo(), because the empty string already means
        // the fake server.
        QTest::newRow("empty base") << QList<Reply>{} << "-" << down << 0;
        QTest::newRow("0.0.0.0") << QList<Reply>{} << "http://0.0.0.0:8000/" << down << 0;
    }
    void serverInfo()
    {
        QFETCH(QList<Reply>, replies);
        QFETCH(QString, base);
        QFETCH(QJsonObject, expect);
        QFETCH(int, requests);
        FakeServer s;
        QVERIFY(s.start());
        if (!replies.isEmpty())
            s.on("GET", "client-update", replies.at(0));
        if (replies.size() > 1)
            s.on("GET", "admin/server-version", replies.at(1));
        // No trailing "/": the function adds it.
        const QString url = base.isEmpty() ? s.baseUrl().chopped(1) : (base == "-" ? QString() : base);
        const ServerInfo info = fetch_server_info(url);
        // Compares the complete record, so a field filled by mistake fails as well.
        QCOMPARE(info.to_json(), expect);
        QCOMPARE(s.requestCount(), requests);
        // These routes are asked without a token, on the fallback request too.
        for (const auto& r : s.requests())
            QVERIFY(!r.hasHeader("Authorization"));
    }

    void checkWhole()
    {
        // Plays the server of the practice, which sets the channel and the limits; the other one
        // plays the update server.
        FakeServer practice;
        FakeServer updates;
        QVERIFY(practice.start());
        QVERIFY(updates.start());
        set_public_keys_override(QStringList{key_.public_b64});
        const QByteArray beta = manifest("2.3.0", QJsonObject{{"channel", "beta"}});
        updates.on("GET", "Updates/beta/client.json", Reply::raw(beta));
        updates.on("GET", "Updates/beta/client.json.sig", Reply::text(signing::sign(beta, key_.private_pem)));
        // 2.0 is below the minimum of 2.1, so required stays true through all the decisions below,
        // whatever happens to the release.
        practice.on("GET", "client-update", Reply::json(QJsonObject{{"server_version", "3.0"}, {"channel", "beta"}, {"client_min", "2.1"}}));

        // A stable release handed in does not fit the beta channel: fetched
        // anew from the configured bases, which point at nothing here.
        Release stable;
        stable.version = "2.2.0";
        stable.is_signed = true;
        // The handed-in release has no beta channel, while the practice asks for beta. That it is
        // not used shows in the message about the unreachable update server.
        Decision d = check("2.0", practice.baseUrl(), stable);
        QVERIFY(!d.offer);
        QVERIFY(d.required);
        QCOMPARE(d.message, QStringLiteral("Der Update-Server ist nicht erreichbar."));

        // A beta release handed in is used as it is.
        stable.channel = "beta";
        // A signed release without a package would not be offered, as the row "no build" shows.
        stable.zip = Package{"http://127.0.0.1:1/Files/a.zip", {}, 5};
        d = check("2.0", practice.baseUrl(), stable);
        QVERIFY(d.offer);
        QVERIFY(d.required);
        QCOMPARE(d.server.channel, QStringLiteral("beta"));
        // The fitting release was used without a single request to the update server.
        QCOMPARE(updates.requestCount(), 0);

        // Fetched from the bases when none is handed in.
        set_update_bases_override(QStringList{updates.baseUrl()});
        d = check("2.0", practice.baseUrl());
        QVERIFY(d.offer);
        // 2.3.0 can only come from the beta manifest, since the release handed in before was
        // 2.2.0.
        QCOMPARE(d.release->version, QStringLiteral("2.3.0"));

        // A bad signature reaches the decision's message; required stays.
        updates.on("GET", "Updates/beta/client.json.sig", Reply::text(signing::sign("x", key_.private_pem)));
        // The signature is well formed and made with the accepted key, but over other data.
        // check() turns the UpdateError into a message and does not throw.
        d = check("2.0", practice.baseUrl());
        QVERIFY(!d.offer);
        QVERIFY(d.required);
        QVERIFY(!d.release);
        QCOMPARE(d.message, quendal::tr("Die Signatur der Update-Information ist ungültig. Das Update wird nicht angeboten."));
        // Both overrides outlive the test unless they are reset here.
        set_update_bases_override(std::nullopt);
        set_public_keys_override(std::nullopt);
    }
};

// A QCoreApplication is enough: these tests use no widgets and so need no display.
QTEST_GUILESS_MAIN(TestUpdateCheck)
#include "test_update_check.moc"
