// What the update server hands over: the release manifest (its signature
// made here, so that the bytes reach the reading) and a bundle's signed
// file list. The first byte chooses which of the two the rest is.

#include "administration/update/bundle_sums.h"
#include "administration/update/update_check.h"
#include "fuzz/fuzz_target.h"
#include "tools/sign_bundle/bundle_signer.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTemporaryDir>

namespace {

using namespace quendal::update;

// Made on first use and kept for the whole run, so signatures and trusted keys match from one
// input to the next.
const signing::KeyPair& key()
{
    static const signing::KeyPair k = [] {
        signing::KeyPair made = signing::generate_key();
        QUENDAL_FUZZ_CHECK(!made.public_b64.isEmpty());
        return made;
    }();
    return k;
}

const QString kBase = QStringLiteral("http://127.0.0.1:9/quendal");
const QString kArch = QStringLiteral("linux-x86_64");

// The bytes are signed here, which lets the fuzzer reach what lies behind the signature check
// without having to guess a signature.
void manifest(const QByteArray& data)
{
    const QStringList keys{key().public_b64};
    // The signature must hold for exactly these bytes; the next check adds one blank and expects a
    // refusal.
    QUENDAL_FUZZ_CHECK(verify_signature(data, signing::sign(data, key().private_pem), keys));
    QUENDAL_FUZZ_CHECK(!verify_signature(data + ' ', signing::sign(data, key().private_pem), keys));
    (void)verify_signature(data, QString::fromUtf8(data.left(200)), keys);
    Release r;
    try {
        r = parse_manifest(data, kBase, kArch);
    } catch (const UpdateError& e) {
        // A refused manifest is a normal outcome, but it must say why. The checks below are for
        // accepted ones.
        QUENDAL_FUZZ_CHECK(!e.message().isEmpty());
        return;
    }
    QUENDAL_FUZZ_CHECK(!version_tuple(r.version).isEmpty());
    QUENDAL_FUZZ_CHECK(r.is_signed && r.source == kBase);
    if (r.zip) {
        // The address must stay below the base. The steps are what follows the base and its slash:
        // "Files/a.zip" gives "Files" and "a.zip".
        QUENDAL_FUZZ_CHECK(r.zip->url.startsWith(kBase + QStringLiteral("/Files/")));
        // No step out of "Files/": a name may begin with dots ("..8x.zip").
        const QStringList steps = r.zip->url.mid(kBase.size() + 1).split(QLatin1Char('/'));
        QUENDAL_FUZZ_CHECK(!steps.contains(QStringLiteral("..")) && !steps.contains(QStringLiteral(".")));
        // The sum must come out in small letters. The default seed gives it as 64 capital A, so an
        // accepted one has to be converted on reading.
        QUENDAL_FUZZ_CHECK(r.zip->sha256.size() == 64 && r.zip->sha256 == r.zip->sha256.toLower());
        QUENDAL_FUZZ_CHECK(r.zip->size > 0);
    }
    // Writing a release out and reading it back must lose nothing; the JSON forms are compared.
    QUENDAL_FUZZ_CHECK(Release::from_json(r.to_json()).to_json() == r.to_json());
    (void)is_newer(r.version, QStringLiteral("2.1.1"));
}

// The bundle the lists are checked against, made once.
const QString& bundle()
{
    // Declared before path, because the function that sets path already needs the folder. The
    // folder is removed with its contents when statics are destroyed.
    static QTemporaryDir dir;
    static const QString path = [] {
        QUENDAL_FUZZ_CHECK(dir.isValid());
        const QDir root(dir.path());
        QUENDAL_FUZZ_CHECK(root.mkpath(QStringLiteral("Contents/MacOS")) && root.mkpath(QStringLiteral("Contents/Resources")));
        // Among ordinary files are one with letters outside ASCII in its name and one without
        // content, two cases in which names and sums easily go wrong.
        const QList<std::pair<QString, QByteArray>> files{
            {QStringLiteral("Contents/Info.plist"), "<plist><dict/></plist>\n"},
            {QStringLiteral("Contents/MacOS/Quendal"), "#!/bin/sh\nexit 0\n"},
            {QStringLiteral("Contents/Resources/Grüße.txt"), "Grüße\n"},
            {QStringLiteral("Contents/Resources/leer"), QByteArray()},
        };
        for (const auto& [name, bytes] : files) {
            QFile f(root.filePath(name));
            QUENDAL_FUZZ_CHECK(f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size());
        }
        return dir.path();
    }();
    return path;
}

// The lists are written anew for each input, so nothing of a longer earlier list may remain. The
// file is closed when the function returns, which brings the bytes to disk before verify_bundle()
// reads them.
void write_file(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    QUENDAL_FUZZ_CHECK(f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size());
}

// Puts the input into the shared bundle as its list, signs it and has the bundle checked. Only the
// two list files change between inputs; the bundle's own files stay as bundle() wrote them.
void sums_list(const QByteArray& list)
{
    const QDir root(bundle());
    write_file(root.filePath(QLatin1String(kSumsFile)), list);
    write_file(root.filePath(QLatin1String(kSumsSigFile)), signing::sign(list, key().private_pem).toUtf8());
    QString signer;
    const QString why = verify_bundle(root.path(), {key().public_b64}, &signer);
    // The signature is good whatever the list says, so the signer must be reported even when the
    // bundle is refused for its contents.
    QUENDAL_FUZZ_CHECK(signer == key().public_b64);
    if (!why.isEmpty())
        return;
    // Passed: the list names exactly the bundle's files, each with its sum.
    const auto files = bundle_files(root.path());
    QUENDAL_FUZZ_CHECK(files.has_value());
    QSet<QString> listed;
    for (const QByteArray& line : list.split('\n')) {
        if (line.isEmpty())
            continue;
        // A line is 64 characters of sum, 2 of separator and then the path. With 66 characters or
        // fewer there would be no path.
        QUENDAL_FUZZ_CHECK(line.size() > 66);
        const QString rel = QString::fromUtf8(line.mid(66));
        QUENDAL_FUZZ_CHECK(files->contains(rel));
        QUENDAL_FUZZ_CHECK(file_sha256(root.filePath(rel)) == line.left(64));
        listed.insert(rel);
    }
    // The loop showed that each listed name is a real file; equal sets show in addition that no
    // file is missing from the list.
    QUENDAL_FUZZ_CHECK(listed == QSet<QString>(files->begin(), files->end()));
    // Signed by a key not trusted: refused.
    QUENDAL_FUZZ_CHECK(!verify_bundle(root.path(), {signing::generate_key().public_b64}).isEmpty());
}

// The lowest bit of the first byte chooses: odd goes to the file list, even to the manifest. An
// input of one byte still tests an empty text, while an empty input has no byte to choose by.
void run(const uint8_t* bytes, size_t size)
{
    if (size == 0)
        return;
    const QByteArray rest(reinterpret_cast<const char*>(bytes + 1), qsizetype(size - 1));
    if (bytes[0] & 1)
        sums_list(rest);
    else
        manifest(rest);
}

// Builds a valid manifest for kArch and then lets the arguments spoil it: a key in extra replaces
// the one of the same name, so {"version", 3} takes the place of "2.2.0", and a given zip replaces
// the whole default entry.
QByteArray manifest_seed(const QJsonObject& extra = {}, const QJsonValue& zip = {})
{
    QJsonObject z{{"path", "Files/Quendal-2.2.0.zip"}, {"sha256", QString(64, QLatin1Char('A'))}, {"size", 1234}};
    QJsonObject m{{"schema", 1},
                  {"version", "2.2.0"},
                  {"notes", "Neu"},
                  {"builds", QJsonObject{{kArch, QJsonObject{{"zip", zip.isUndefined() || zip.isNull() ? QJsonValue(z) : zip}}}}}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        m.insert(it.key(), it.value());
    return QByteArray(1, '\0') + QJsonDocument(m).toJson(QJsonDocument::Compact);
}

QList<quendal::fuzz::Seed> seeds()
{
    const QStringList files = *bundle_files(bundle());
    const QByteArray sums = sums_text(bundle(), files);
    // The list seeds start from the real bundle's list and change one thing each: the marker
    // before a name, all lines but the first dropped, an added path with "..", or the line ends.
    return {
        {QStringLiteral("manifest"), manifest_seed()},
        {QStringLiteral("manifest-full"),
         manifest_seed({{"channel", "beta"}, {"min_server", "3.0"}, {"min_macos", "13.0"}, {"published", "2026-12-01"}})},
        {QStringLiteral("manifest-number-version"), manifest_seed({{"version", 3}})},
        {QStringLiteral("manifest-bad-path"),
         manifest_seed({}, QJsonObject{{"path", "Files/../x.zip"}, {"sha256", QString(64, QLatin1Char('b'))}, {"size", 1}})},
        {QStringLiteral("manifest-not-utf8"), QByteArray(1, '\0') + "{\"schema\":1,\"version\":\"\xff\"}"},
        {QStringLiteral("manifest-schema-2"), QByteArray(1, '\0') + "{\"schema\":2,\"version\":\"2.2\"}"},
        {QStringLiteral("sums"), QByteArray(1, '\1') + sums},
        {QStringLiteral("sums-binary-marker"), QByteArray(1, '\1') + QByteArray(sums).replace("  Contents/Info", " *Contents/Info")},
        {QStringLiteral("sums-missing-file"), QByteArray(1, '\1') + sums.left(sums.indexOf('\n') + 1)},
        {QStringLiteral("sums-dot-dot"), QByteArray(1, '\1') + sums + QByteArray(64, 'a') + "  Contents/../Contents/Info.plist\n"},
        {QStringLiteral("sums-crlf"), QByteArray(1, '\1') + QByteArray(sums).replace("\n", "\r\n")},
    };
}

} // namespace

QUENDAL_FUZZ_TARGET(update_manifest, run, seeds);
