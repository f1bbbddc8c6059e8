/*
 * Builds a signed demo update at startup and serves it as fixed replies. The steps depend on each
 * other: the key signs the app bundle, the zipped bundle's hash and size go into the manifest, and
 * the manifest's bytes are then signed with the same key. Changing any one means redoing those
 * after it. The public half of the key is kept in a process-wide variable, where
 * demoUpdatePublicKey reads it.
 */
#include "tools/demo_server/demo_update.h"

#include "administration/update/update_check.h"
#include "tools/sign_bundle/bundle_signer.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QTemporaryDir>

#include <zip.h>

#include <cstdio>

namespace quendal::demo {
namespace {

using test::Reply;

// Goes into the bundle's Info.plist, the zip's name, the manifest and version.txt, which must all
// agree.
constexpr const char* kVersion = "2.2.0";

QMutex g_lock;
// Guarded by g_lock. Shared by all servers of the process, so the latest addUpdateRoutes call
// decides its value.
QString g_public_key;

void put(const QString& path, const QByteArray& data, bool exec = false)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(data);
    f.close();
    // Qt's permission flags use one hex digit each for owner, user, group and others, so 0x7755 is
    // rwxr-xr-x and 0x6644 is rw-r--r--. Octal values would set other bits.
    f.setPermissions(exec ? QFile::Permissions(0x7755) : QFile::Permissions(0x6644));
}

// A small signed bundle of the new version, zipped.
QByteArray package_zip(const QByteArray& private_pem)
{
    // Bundle and zip live in this directory, which is deleted on return; the result is therefore
    // read back into memory. It is empty if the zip cannot be opened, written or read.
    QTemporaryDir dir;
    const QString app = dir.filePath(QStringLiteral("Quendal.app"));
    put(app + QStringLiteral("/Contents/Info.plist"),
        QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
                   "<key>CFBundleIdentifier</key><string>de.kalvoria.client</string>\n"
                   "<key>CFBundleShortVersionString</key><string>")
            + kVersion + "</string>\n<key>CFBundleExecutable</key><string>Quendal</string>\n</dict></plist>\n");
    put(app + QStringLiteral("/Contents/MacOS/Quendal"), "#!/bin/sh\necho 'Kalvoria Demo-Update'\n", true);
    // After both files are written and before the walk below, so the zip holds the bundle as
    // signing leaves it.
    update::signing::sign_bundle(app, private_pem);
    const QString zip_path = dir.filePath(QStringLiteral("p.zip"));
    int err = 0;
    zip_t* z = zip_open(QFile::encodeName(zip_path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z)
        return {};
    // zip_source_buffer does not copy, and libzip reads the data only in zip_close, so the
    // contents must live until then. Growing the list moves the QByteArray objects but not the
    // bytes they point to.
    QList<QByteArray> keep;
    QDirIterator it(app, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        keep.append(f.readAll());
        zip_source_t* s = zip_source_buffer(z, keep.last().constData(), zip_uint64_t(keep.last().size()), 0);
        // The prefix makes the archive unpack into one Quendal.app directory.
        const QString name = QStringLiteral("Quendal.app/") + QDir(app).relativeFilePath(path);
        const zip_int64_t idx = zip_file_add(z, name.toUtf8().constData(), s, ZIP_FL_OVERWRITE);
        // A regular file's type bits plus its permissions. Unix modes sit in the upper 16 bits of
        // the external attributes, hence the shift: 0100755 is 0x81ED and becomes 0x81ED0000.
        // Without it, unpacking would lose the executable bit of the program.
        const zip_uint32_t mode = QFileInfo(path).isExecutable() ? 0100755 : 0100644;
        zip_file_set_external_attributes(z, zip_uint64_t(idx), 0, ZIP_OPSYS_UNIX, mode << 16);
    }
    if (zip_close(z) != 0)
        return {};
    QFile f(zip_path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

// Empty until addUpdateRoutes has run.
QString demoUpdatePublicKey()
{
    QMutexLocker lock(&g_lock);
    return g_public_key;
}

void addUpdateRoutes(test::FakeServer& server)
{
    // The build's demo key, which the demo client trusts through its key
    // file; without one a key of this run (trusted by nobody).
    update::signing::KeyPair key;
    if (const QString file = qEnvironmentVariable("QUENDAL_DEMO_UPDATE_KEY"); !file.isEmpty()) {
        QFile f(file);
        if (f.open(QIODevice::ReadOnly))
            key = update::signing::key_from_private(f.readAll());
        // An empty `public_b64` means no key so far. That covers a file that cannot be opened as
        // well as one that yields no key; both are reported here and then get a generated key
        // below.
        if (key.public_b64.isEmpty())
            std::fprintf(stderr, "Demo-Update-Schlüssel nicht lesbar: %s\n", qPrintable(file));
    }
    if (key.public_b64.isEmpty())
        key = update::signing::generate_key();
    {
        // The inner block releases the lock before the slower packing and signing.
        QMutexLocker lock(&g_lock);
        g_public_key = key.public_b64;
    }
    // Hash, size and download all come from these same bytes. Packing again for a request could
    // give a different archive that no longer fits the manifest.
    const QByteArray zip = package_zip(key.private_pem);
    const QString zip_name = QStringLiteral("Quendal-%1-%2.zip").arg(QLatin1String(kVersion), update::build_arch());
    // The path is relative to "quendal/", under which the zip is served below.
    const QJsonObject build{{QStringLiteral("zip"),
                             QJsonObject{{QStringLiteral("path"), QStringLiteral("Files/") + zip_name},
                                         {QStringLiteral("sha256"), QString::fromLatin1(test::sha256Hex(zip))},
                                         {QStringLiteral("size"), zip.size()}}}};
    // Kept as bytes because the signature covers exactly this text. Serialising the object a
    // second time elsewhere would risk a mismatch, so the served and the signed manifest are one
    // variable.
    const QByteArray manifest =
        QJsonDocument(QJsonObject{{QStringLiteral("schema"), 1},
                                  {QStringLiteral("version"), QLatin1String(kVersion)},
                                  {QStringLiteral("channel"), QStringLiteral("stable")},
                                  {QStringLiteral("notes"), QStringLiteral("Demo-Version mit neuem Update-Weg.")},
                                  {QStringLiteral("published"), QStringLiteral("2026-12-01")},
                                  {QStringLiteral("builds"), QJsonObject{{update::build_arch(), build}}}})
            .toJson();
    server.on(QStringLiteral("GET"), QStringLiteral("quendal/Updates/client.json"),
              Reply::raw(manifest, "application/json"));
    server.on(QStringLiteral("GET"), QStringLiteral("quendal/Updates/client.json.sig"),
              Reply::text(update::signing::sign(manifest, key.private_pem) + QLatin1Char('\n')));
    server.on(QStringLiteral("GET"), QStringLiteral("quendal/Updates/version.txt"),
              Reply::text(QLatin1String(kVersion) + QLatin1Char('\n')));
    server.on(QStringLiteral("GET"), QStringLiteral("quendal/Files/") + zip_name, Reply::raw(zip, "application/zip"));
    // Hash, two spaces, file name: the line format that sha256sum writes and can check.
    server.on(QStringLiteral("GET"), QStringLiteral("quendal/Files/") + zip_name + QStringLiteral(".sha256"),
              Reply::text(QString::fromLatin1(test::sha256Hex(zip)) + QStringLiteral("  ") + zip_name + QLatin1Char('\n')));
    // The two limits are sent as JSON null, so the keys are present without a value.
    server.on(QStringLiteral("GET"), QStringLiteral("client-update"),
              Reply::json(QJsonObject{{QStringLiteral("server_version"), QStringLiteral("3.0.0")},
                                      {QStringLiteral("client_min"), QJsonValue()},
                                      {QStringLiteral("client_max"), QJsonValue()},
                                      {QStringLiteral("channel"), QStringLiteral("stable")}}));
}

} // namespace quendal::demo
