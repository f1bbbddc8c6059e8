/*
 * Drives the updater end to end against temporary folders: downloading a package, unpacking and
 * checking it, deciding whether an install in place is possible, swapping the app through a
 * generated shell script and clearing leftovers. App bundles are built as small shell scripts with
 * a plist, signed with a key made for the run, packed with libzip and handed to the update
 * functions. The outside world is replaced through overrides: a local HTTP server, a platform
 * object with chosen tool paths, fake command-line tools and a wait hook. The tests share one
 * cache folder and one key, so the overrides must be set before the first test and reset before
 * each row. Many tables name the expected German message, where an empty text means success.
 */
#include "administration/update/bundle_sums.h"
#include "administration/update/update_check.h"
#include "administration/update/update_install.h"
#include "core/clock.h"
#include "core/i18n/i18n.h"
#include "tests/support/fakeserver.h"
#include "tools/sign_bundle/bundle_signer.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QDirIterator>

#include <zip.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

using namespace quendal;
using namespace quendal::update;
using quendal::test::FakeServer;
using quendal::test::Reply;

// QFETCH and addColumn pass values through QVariant, so the element type of the reply lists must
// be known to Qt's meta-type system. The macro has to stand at global scope, outside the anonymous
// namespace.
Q_DECLARE_METATYPE(quendal::test::Reply)

namespace {

// How long a started script may take to show that it ran, with the cores
// shared among many test programs (the checks end as soon as it has).
constexpr int kSlowStart = 30000;

// %1 takes the bundle ID and %2 the version. The LSFlags array holds a boolean and an integer so
// that the plist reader is also tried on nested, non-string values; stageLinux() counts its two
// entries.
const char* const kPlist = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"x\">\n"
                           "<plist version=\"1.0\"><dict>\n"
                           "<key>CFBundleIdentifier</key><string>%1</string>\n"
                           "<key>CFBundleShortVersionString</key><string>%2</string>\n"
                           "<key>CFBundleExecutable</key><string>Quendal</string>\n"
                           "<key>LSFlags</key><array><true/><integer>3</integer></array>\n"
                           "</dict></plist>\n";

// Creates missing parent folders, then replaces the content. A failing QVERIFY leaves only this
// helper: the test is marked as failed, but the caller goes on with its next line.
void write(const QString& path, const QByteArray& data, bool exec = false)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
    f.close();
    // Qt's permission bits are hexadecimal digits for owner, user, group and others, so 0x7700 is
    // mode 0700 and 0x6600 is mode 0600. They are set after close(), once the content has been
    // written out.
    f.setPermissions(exec ? QFile::Permissions(0x7700) : QFile::Permissions(0x6600));
}

// A missing or unreadable file gives an empty array, not an error. The polling checks rely on
// this: they can call it before another process has created the file.
QByteArray read(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A bundle whose program notes its start (version) in `marker`.
void make_bundle(const QString& app, const QString& version, const QString& id = "de.kalvoria.client",
                 const QString& marker = {})
{
    // The two-argument arg() fills both places in one pass, so a percent sign inside the ID could
    // not be taken for the version's place.
    write(app + "/Contents/Info.plist", QString::fromLatin1(kPlist).arg(id, version).toUtf8());
    QByteArray prog = "#!/bin/sh\n";
    // The script appends and does not overwrite, so each start leaves its own line. A marker that
    // reads just "2.2.0" therefore shows one start of the new version and none of the old one.
    if (!marker.isEmpty())
        prog += "echo " + version.toUtf8() + " >> '" + marker.toUtf8() + "'\n";
    write(app + "/Contents/MacOS/Quendal", prog, true);
    write(app + "/Contents/Resources/readme.txt", "Kalvoria " + version.toUtf8());
}

// Zips `dir`'s content (each path relative to it); extra members by name.
bool zip_dir(const QString& dir, const QString& zip_path, const QList<QPair<QString, QByteArray>>& extra = {},
             bool symlink_member = false)
{
    // Opens the archive for a fresh write; ZIP_TRUNCATE drops whatever an existing file of that
    // name held. libzip collects the members first and writes them in zip_close(), which is why
    // the result of that call decides the return value.
    int err = 0;
    zip_t* z = zip_open(QFile::encodeName(zip_path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z)
        return false;
    // zip_source_buffer() does not copy when its last argument is 0, so the bytes must live until
    // zip_close() has read them. When the list grows, the QByteArray objects move but their heap
    // data stays where it is, so pointers taken earlier remain valid.
    QList<QByteArray> keep;
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        keep.append(read(path));
        zip_source_t* s = zip_source_buffer(z, keep.last().constData(), zip_uint64_t(keep.last().size()), 0);
        const zip_int64_t idx = zip_file_add(z, QDir(dir).relativeFilePath(path).toUtf8().constData(), s, ZIP_FL_OVERWRITE);
        // The upper 16 bits of the external attributes carry the Unix mode, file type included:
        // 0100755 is 0x81ED and is stored as 0x81ED0000. Without it the unpacked program would
        // have no execute bit to restore, which stageLinux() checks.
        const mode_t mode = QFileInfo(path).isExecutable() ? 0100755 : 0100644;
        zip_file_set_external_attributes(z, zip_uint64_t(idx), 0, ZIP_OPSYS_UNIX, zip_uint32_t(mode) << 16);
    }
    // These names go into the archive as given, so a test can plant "../x" or an absolute path
    // that no walk through a folder would yield.
    for (const auto& [name, data] : extra) {
        keep.append(data);
        zip_source_t* s = zip_source_buffer(z, keep.last().constData(), zip_uint64_t(keep.last().size()), 0);
        const zip_int64_t idx = zip_file_add(z, name.toUtf8().constData(), s, ZIP_FL_OVERWRITE);
        // 0120777 is the mode of a symbolic link, and the member's data is then the link's target.
        // The flag applies to every extra member of the call.
        if (symlink_member)
            zip_file_set_external_attributes(z, zip_uint64_t(idx), 0, ZIP_OPSYS_UNIX, zip_uint32_t(0120777) << 16);
    }
    return zip_close(z) == 0;
}

// Starts from platform(), so values not replaced here, such as pid, uid and the remaining tool
// paths, stay as that call gives them. The writable check always says yes, which makes the result
// independent of real folder rights; tests that need a refusal set their own function afterwards.
Platform test_platform(ToolSet set, const QString& exe = {})
{
    Platform p = platform();
    p.tools = set;
    p.executable = exe;
    p.writable = [](const QString&) { return true; };
    return p;
}

// A fake macOS tool: a bash script.
void fake_tool(const QString& path, const QByteArray& body)
{
    write(path, "#!/bin/bash\n" + body, true);
}

} // namespace

// Qt Test runs initTestCase() once, then init() before each test and each row of its table; a slot
// with the ending _data supplies the rows for the slot of the same name. The key and the temporary
// folder last for the whole run, while the list of waits and the overrides belong to a single row.
class TestUpdateInstall : public QObject {
    Q_OBJECT

    signing::KeyPair key_;
    // Lengths in milliseconds passed to the wait hook, in order. download() compares them with the
    // pauses expected between attempts.
    QList<int> waits_;
    // Removed when the test object goes. Files put here by one test are still present in the next,
    // so tests that depend on the state of the cache clear or replace what they need first.
    QTemporaryDir tmp_;

    // Gives the path only; the folder is created by whichever test or update function needs it
    // first.
    QString cache() const { return tmp_.filePath("cache"); }

private Q_SLOTS:
    void initTestCase()
    {
        // The public half becomes the one key the updater accepts, and the private half signs the
        // test bundles. A bundle signed with any other key must then be turned down, as the
        // "foreign key" row expects.
        key_ = signing::generate_key();
        set_public_keys_override(QStringList{key_.public_b64});
        set_wait_hook([this](int ms) { waits_.append(ms); });
        // The comparison below stops the run if the environment variable had no effect, since
        // cleanup() deletes files in this folder and must not reach a real cache.
        qputenv("KALVORIA_UPDATE_CACHE", QFile::encodeName(cache()));
        QCOMPARE(cache_dir(), cache());
    }
    void init()
    {
        // Waits left from an earlier row would break the exact comparison in download(). The
        // platform override is dropped as well because test_platform() builds on platform() and
        // would otherwise inherit the fake tool paths of an earlier test.
        waits_.clear();
        set_platform_override(std::nullopt);
        clear_interval_overrides();
    }

    // ---- download

    void download_data()
    {
        QTest::addColumn<QList<Reply>>("replies"); // the package, one per attempt
        QTest::addColumn<QList<Reply>>("sums");    // ".sha256"; empty: the manifest names the sum
        QTest::addColumn<qint64>("size");          // in the manifest; -1: unknown
        QTest::addColumn<QString>("error");        // start of the message, empty on success
        QTest::addColumn<int>("attempts");
        QTest::addColumn<qint64>("total");         // last total reported
        const qint64 n = 600000; // three pieces of 256 KiB, the last one short
        // Checksum of exactly n generated bytes. The rows with a server-side sum send it in
        // different spellings, while the other rows leave it to the package description.
        const QByteArray sum = test::generatedSha256(n);
        QTest::newRow("ok") << QList<Reply>{Reply::generated(n)} << QList<Reply>{} << n << "" << 1 << n;
        // The manifest's size is a hard limit: byte 600001 ends the download with an error after a
        // single attempt, and the reported total stays at 600000.
        QTest::newRow("one byte more") << QList<Reply>{Reply::generated(n + 1)} << QList<Reply>{} << n
                                       << "Die heruntergeladene Datei ist größer als angekündigt." << 1 << n;
        // The transfer itself ends normally here, so it is the checksum that fails. A wrong sum is
        // final and is not tried again, unlike a broken connection.
        QTest::newRow("shorter than announced") << QList<Reply>{Reply::generated(n - 1)} << QList<Reply>{} << n
                                                << "Die heruntergeladene Datei ist beschädigt" << 1 << n;
        // One listed reply has to serve all three requests. The message is compared up to the
        // opening bracket, because the cause that follows depends on the network layer.
        QTest::newRow("three failures") << QList<Reply>{Reply::dropConnection()} << QList<Reply>{} << n
                                        << "Download fehlgeschlagen nach 3 Versuchen (" << 3 << n;
        QTest::newRow("500 then ok") << QList<Reply>{Reply::error(500, "x"), Reply::generated(n)} << QList<Reply>{} << n
                                     << "" << 2 << n;
        // The cut-off reply needs real bytes, so the generated pattern is written out from offset
        // 0; it matches what Reply::generated(n) sends.
        QByteArray whole(n, Qt::Uninitialized);
        test::fillGenerated(whole.data(), 0, n);
        QTest::newRow("truncated then ok") << QList<Reply>{Reply::raw(whole).truncatedAt(1000), Reply::generated(n)}
                                           << QList<Reply>{} << n << "" << 2 << n;
        // The server pauses for 3000 after 300000 bytes, while download() sets the timeout to 500,
        // so each of the three attempts runs into it halfway through the body.
        QTest::newRow("stalling") << QList<Reply>{Reply::generated(n).stallingAfter(300000, 3000)} << QList<Reply>{} << n
                                  << "Download fehlgeschlagen nach 3 Versuchen (" << 3 << n;
        // A chunked body announces no length and the manifest gives none either, so the total is
        // reported as 0. The sum arrives in upper case and followed by a file name, and must still
        // be accepted.
        QTest::newRow("chunked, sum from server")
            << QList<Reply>{Reply::generated(n).chunkedBody()} << QList<Reply>{Reply::text(QString::fromLatin1(sum).toUpper() + "  Quendal.zip\n")}
            << qint64(-1) << "" << 1 << qint64(0);
        // The sum text begins with an empty line, which the reader has to skip. With no size in
        // the manifest, the total of 600000 comes from the response header.
        QTest::newRow("length from header")
            << QList<Reply>{Reply::generated(n)} << QList<Reply>{Reply::text("\n" + QString::fromLatin1(sum))} << qint64(-1)
            << "" << 1 << n;
        // Zero attempts means that the sum is fetched before the package: if it can't be had, the
        // package is not requested at all.
        QTest::newRow("sum 404") << QList<Reply>{Reply::generated(n)} << QList<Reply>{Reply::error(404, "x")} << qint64(-1)
                                 << "Auf dem Update-Server fehlt die Prüfsumme zu diesem Update." << 0 << qint64(0);
        // 64 characters is the right length for a SHA-256 sum, but 'g' is not a hexadecimal digit.
        QTest::newRow("sum garbled") << QList<Reply>{Reply::generated(n)} << QList<Reply>{Reply::text(QString(64, 'g'))}
                                     << qint64(-1) << "Die Prüfsumme auf dem Update-Server ist nicht lesbar." << 0 << qint64(0);
        // All characters are valid here, but there are 65 of them. Cutting the text to 64 would
        // yield the correct sum, so this row makes sure that the length is checked.
        QTest::newRow("sum too long") << QList<Reply>{Reply::generated(n)} << QList<Reply>{Reply::text(QString::fromLatin1(sum) + "a")}
                                      << qint64(-1) << "Die Prüfsumme auf dem Update-Server ist nicht lesbar." << 0 << qint64(0);
        QTest::newRow("sum 500") << QList<Reply>{Reply::generated(n)} << QList<Reply>{Reply::error(500, "x")} << qint64(-1)
                                 << "Die Prüfsumme ließ sich nicht vom Update-Server laden (HTTP 500)." << 0 << qint64(0);
    }
    // Runs one row against a fresh server and then checks the result, the progress reports, the
    // number of requests, the waits and the state of the folder. The last group of checks applies
    // to successful and failing rows alike.
    void download()
    {
        QFETCH(QList<Reply>, replies);
        QFETCH(QList<Reply>, sums);
        QFETCH(qint64, size);
        QFETCH(QString, error);
        QFETCH(int, attempts);
        QFETCH(qint64, total);
        // Keeps the "stalling" row short; init() removes the override again before the next row.
        set_interval_override("update.DOWNLOAD_TIMEOUT", 500);
        FakeServer s;
        QVERIFY(s.start());
        s.on("GET", "Files/Quendal.zip").sequence(replies);
        if (!sums.isEmpty())
            s.on("GET", "Files/Quendal.zip.sha256").sequence(sums);
        const QString dir = tmp_.filePath("dl");
        // An older file already holds the final name. Success has to replace it, and a failure has
        // to leave it as it was.
        write(dir + "/Quendal.zip", "older file");
        // The package names a sum only when the server offers none. The table's -1 becomes 0,
        // which is how the package says that the size is unknown.
        Package pkg{s.url("Files/Quendal.zip"), sums.isEmpty() ? QString::fromLatin1(test::generatedSha256(600000)) : QString(),
                    size < 0 ? 0 : size};
        // Starts at -1 so that a reported total of 0, as in the chunked row, can be told from no
        // report at all.
        qint64 last_total = -1;
        qint64 last_done = -1;
        int reports = 0;
        QString got;
        QString path;
        try {
            path = update::download(pkg, dir, [&](qint64 done, qint64 t) {
                last_done = done;
                last_total = t;
                ++reports;
            });
        } catch (const UpdateError& e) {
            got = e.message();
        }
        if (error.isEmpty()) {
            QVERIFY2(got.isEmpty(), qPrintable(got));
            QCOMPARE(path, dir + "/Quendal.zip");
            QCOMPARE(test::sha256Hex(read(path)), test::generatedSha256(600000));
            QCOMPARE(last_done, 600000);
            // 600000 bytes are 262144 + 262144 + 75712, so three pieces plus the report at the
            // start make four. More reports are allowed because the network may deliver smaller
            // portions.
            QVERIFY(reports >= 4); // the start and each piece
        } else {
            QVERIFY2(got.startsWith(error), qPrintable(got));
            QCOMPARE(read(dir + "/Quendal.zip"), QByteArray("older file"));
        }
        // With zero attempts the download ended before any progress was reported, and last_total
        // still holds -1.
        if (attempts)
            QCOMPARE(last_total, total);
        QVERIFY(!QFile::exists(dir + "/Quendal.zip.part"));
        QCOMPARE(s.requestsTo("GET", "/Files/Quendal.zip").size(), attempts);
        // A pause of 2000 ms lies between two attempts and none follows the last: three attempts
        // give two waits, one gives none. qMax keeps the count from going negative when there was
        // no attempt.
        QCOMPARE(waits_, QList<int>(qMax(0, attempts - 1), 2000));
        // 0x0077 covers the group and other bits in Qt's layout. write() made this folder with
        // ordinary rights, so the download has to tighten an existing folder, even in the rows
        // that fail while fetching the sum.
        QFileInfo info(dir);
        QCOMPARE(int(info.permissions() & 0x0077), 0); // owner only
    }

    // The file name comes from the last part of the URL, which here is empty, ".." or ".". Used as
    // a path, each would mean a folder and not a file in it. The exact message shows that the name
    // is refused, not that the connection failed.
    void downloadRefusesBadNames()
    {
        for (const QString& url : {QString("http://127.0.0.1:9/Files/"), QString("http://127.0.0.1:9/Files/.."),
                                   QString("http://127.0.0.1:9/.")}) {
            try {
                update::download(Package{url, QString(64, 'a'), 1}, tmp_.filePath("names"));
                QFAIL("no error");
            } catch (const UpdateError& e) {
                QCOMPARE(e.message(), quendal::tr("Das Update-Paket hat keinen gültigen Dateinamen."));
            }
        }
        // The link leads to a folder the test itself owns, and it is still refused: the target
        // folder must be a real directory.
        QVERIFY(QFile::link(tmp_.path(), tmp_.filePath("linked")));
        QVERIFY_THROWS_EXCEPTION(UpdateError, update::download(Package{"http://127.0.0.1:9/a.zip", QString(64, 'a'), 1},
                                                               tmp_.filePath("linked")));
    }

    // ---- staging, Linux tool set

    void stageLinux_data()
    {
        // The first column selects the damage done in stageLinux(), the second holds the start of
        // the expected message. What follows that start, such as a path in the temporary folder,
        // differs from run to run.
        QTest::addColumn<QString>("cas");
        QTest::addColumn<QString>("error");
        QTest::newRow("ok") << "ok" << "";
        QTest::newRow("two apps") << "twoapps" << "Im Update-Paket liegt keine (oder mehr als eine) App.";
        QTest::newRow("no app") << "noapp" << "Im Update-Paket liegt keine (oder mehr als eine) App.";
        QTest::newRow("other id") << "otherid" << "Das Update-Paket gehört nicht zu Kalvoria (andere Bundle-ID).";
        QTest::newRow("other version") << "version" << "Das Update-Paket enthält Version 2.2.1, angekündigt war 2.2.0.";
        QTest::newRow("plist garbled") << "plist" << "Info.plist nicht lesbar: ";
        QTest::newRow("unsigned") << "unsigned" << "Die Signatur des Updates ist ungültig: SHA256SUMS fehlt";
        // A checksum list signed with a key that is not accepted counts as no list, hence the same
        // text as for the unsigned bundle.
        QTest::newRow("foreign key") << "foreign" << "Die Signatur des Updates ist ungültig: SHA256SUMS fehlt";
        QTest::newRow("changed after signing") << "changed" << "Die Signatur des Updates ist ungültig: Prüfsumme stimmt nicht";
        QTest::newRow("unlisted file") << "unlisted" << "Die Signatur des Updates ist ungültig: nicht aufgeführte Datei";
        QTest::newRow("dot-dot member") << "dotdot" << "Das Update ließ sich nicht entpacken: unzulässiger Pfad: ../x";
        QTest::newRow("absolute member") << "absolute" << "Das Update ließ sich nicht entpacken: unzulässiger Pfad: /";
        QTest::newRow("link member") << "symlink" << "Das Update ließ sich nicht entpacken: Verknüpfung oder Sonderdatei";
        QTest::newRow("not a zip") << "garbage"
                                   << "Das Update ließ sich nicht entpacken: Die Datei ist kein vollständiges ZIP-Archiv";
        QTest::newRow("cut zip") << "cut"
                                 << "Das Update ließ sich nicht entpacken: Die Datei ist kein vollständiges ZIP-Archiv";
        // Here the package is in order and the installed app lacks the signature. Without a known
        // signer to compare with, the update is refused as coming from a different developer.
        QTest::newRow("running app unsigned") << "rununsigned"
                                              << "Das Update ist von einem anderen Entwickler signiert (";
    }
    // Builds an installed app and an update, damages one of them as the row asks, and stages the
    // archive. The order of the steps matters: damage done before signing is covered by a valid
    // signature, damage done after it is not.
    void stageLinux()
    {
        QFETCH(QString, cas);
        QFETCH(QString, error);
        QTemporaryDir root;
        const QString current = root.filePath("Programme/Quendal.app");
        make_bundle(current, "2.1.0");
        if (cas != "rununsigned")
            QCOMPARE(signing::sign_bundle(current, key_.private_pem), QString());
        const QString src = root.filePath("src");
        make_bundle(src + "/Quendal.app", cas == "version" ? "2.2.1" : "2.2.0",
                    cas == "otherid" ? "de.other.app" : "de.kalvoria.client");
        if (cas == "twoapps")
            make_bundle(src + "/Zweite.app", "2.2.0");
        // Done before signing, so the checksum list fits the broken plist and the error has to
        // come from reading it.
        if (cas == "plist")
            write(src + "/Quendal.app/Contents/Info.plist", "<plist><dict><key>a</key></dict></plist>");
        if (cas == "foreign")
            QCOMPARE(signing::sign_bundle(src + "/Quendal.app", signing::generate_key().private_pem), QString());
        else if (cas != "unsigned")
            QCOMPARE(signing::sign_bundle(src + "/Quendal.app", key_.private_pem), QString());
        // From here on the signature is already in place. One row alters a listed file and the
        // next adds a file the list does not know; the two must be told apart in the message.
        if (cas == "changed")
            write(src + "/Quendal.app/Contents/Resources/readme.txt", "manipuliert");
        if (cas == "unlisted")
            write(src + "/Quendal.app/Contents/Resources/extra.txt", "neu");
        if (cas == "noapp")
            QVERIFY(QDir(src + "/Quendal.app").removeRecursively());
        // A file beside the app must not disturb the search for the single app. It also keeps the
        // archive from being empty in the "no app" row.
        write(src + "/README", "x");
        const QString zip = root.filePath("cache/Quendal-2.2.0.zip");
        QDir().mkpath(root.filePath("cache"));
        QList<QPair<QString, QByteArray>> extra;
        // An absolute member aims at a path of this test's own that must stay
        // absent; a fixed one such as /tmp/x may exist on any machine.
        const QString outside = root.filePath("ausserhalb/x");
        if (cas == "dotdot")
            extra.append(qMakePair(QStringLiteral("../x"), QByteArray("boom")));
        if (cas == "absolute")
            extra.append(qMakePair(outside, QByteArray("boom")));
        if (cas == "symlink")
            extra.append(qMakePair(QStringLiteral("Quendal.app/Contents/link"), QByteArray("/etc/passwd")));
        if (cas == "garbage")
            write(zip, "kein zip");
        else
            QVERIFY(zip_dir(src, zip, extra, cas == "symlink"));
        if (cas == "cut") { // a download that stopped halfway
            QFile f(zip);
            // A ZIP archive keeps its directory at the end, so half of the file has lost it even
            // though the first members are still whole.
            QVERIFY(f.resize(f.size() / 2));
        }

        set_platform_override(test_platform(ToolSet::Linux));
        Release rel;
        rel.version = "2.2.0";
        rel.is_signed = true;
        try {
            const QString app = stage_app(zip, rel, current);
            QVERIFY2(error.isEmpty(), qPrintable(app));
            QVERIFY(QFileInfo(app).dir().dirName().startsWith("neu-"));
            // The staging folder must be closed to group and others, since the app in it is going
            // to be installed after these checks.
            QCOMPARE(QFileInfo(QFileInfo(app).absolutePath()).permissions() & 0x0077, QFile::Permissions());
            QVERIFY(QFileInfo(app + "/Contents/MacOS/Quendal").isExecutable());
            // Together with the line above it shows that modes are restored for each member and
            // not set alike for all: 0755 for the program, 0644 for the plist.
            QVERIFY(!QFileInfo(app + "/Contents/Info.plist").isExecutable());
            QCOMPARE(bundle_info(app).value("LSFlags").toList().size(), 2);
        } catch (const UpdateError& e) {
            // Both branches test whether an error was expected, so a row fails when it succeeds by
            // mistake as well as when it stops with an unexpected message.
            QVERIFY2(!error.isEmpty(), qPrintable(e.message()));
            QVERIFY2(e.message().startsWith(error), qPrintable(e.message()));
        }
        // Holds for every row, whatever the outcome: no member may land outside the staging
        // folder, and the installed app must stay as it was.
        QVERIFY(!QFile::exists(outside));
        QVERIFY(!QFile::exists(root.filePath("cache/../x")));
        QCOMPARE(read(current + "/Contents/Resources/readme.txt"), QByteArray("Kalvoria 2.1.0")); // untouched
    }

    // ---- staging, macOS tool set on fake tools

    void stageMac_data()
    {
        QTest::addColumn<QString>("cas");
        QTest::addColumn<QString>("error");
        QTest::newRow("ok") << "ok" << "";
        QTest::newRow("ditto fails") << "ditto" << "Das Update ließ sich nicht entpacken: kaputt";
        QTest::newRow("two apps") << "twoapps" << "Im Update-Paket liegt keine (oder mehr als eine) App.";
        QTest::newRow("other id") << "otherid" << "Das Update-Paket gehört nicht zu Kalvoria (andere Bundle-ID).";
        QTest::newRow("other version") << "version" << "Das Update-Paket enthält Version 2.2.1, angekündigt war 2.2.0.";
        QTest::newRow("codesign refuses") << "verify" << "Die Signatur des Updates ist ungültig: a sealed resource is missing";
        QTest::newRow("other team") << "team" << "Das Update ist von einem anderen Entwickler signiert (FREMD1, erwartet TEAM42).";
        // codesign prints "not set" when a signature names no team; the updater must treat that as
        // no team and say "ohne" in the message.
        QTest::newRow("no new team") << "noteam" << "Das Update ist von einem anderen Entwickler signiert (ohne, erwartet TEAM42).";
        QTest::newRow("spctl refuses") << "spctl" << "macOS lehnt das Update ab (nicht notarisiert?): rejected";
    }
    // The macOS checks run on any machine here, because ditto, codesign and spctl are shell
    // scripts whose output and exit codes follow the row. The messages expected from the tools are
    // what these scripts print to stderr.
    void stageMac()
    {
        QFETCH(QString, cas);
        QFETCH(QString, error);
        QTemporaryDir root;
        const QString tools = root.filePath("tools");
        const QString src = root.filePath("src");
        make_bundle(src + "/Quendal.app", cas == "version" ? "2.2.1" : "2.2.0",
                    cas == "otherid" ? "de.other.app" : "de.kalvoria.client");
        if (cas == "twoapps")
            make_bundle(src + "/Zweite.app", "2.2.0");
        const QString current = root.filePath("Programme/Quendal.app");
        make_bundle(current, "2.1.0");
        // ditto -x -k <zip> <dest>: the test's prepared tree stands for the zip.
        fake_tool(tools + "/ditto", cas == "ditto" ? "echo kaputt >&2; exit 1\n"
                                                   : ("cp -a '" + src.toUtf8() + "'/. \"$4\"\n"));
        const QByteArray new_team = cas == "team" ? "FREMD1" : (cas == "noteam" ? "not set" : "TEAM42");
        // With --verify the script exits at once with the row's verdict. Any other call asks for
        // the team, with the bundle's path as the third argument: a path below /Programme/ is the
        // installed app and yields TEAM42, any other yields the row's team. The answer goes to
        // stderr, as with the real codesign.
        fake_tool(tools + "/codesign",
                  "if [ \"$1\" = --verify ]; then " + QByteArray(cas == "verify" ? "echo 'a sealed resource is missing' >&2; exit 1" : "exit 0")
                      + "; fi\n"
                        "case \"$3\" in */Programme/*) echo TeamIdentifier=TEAM42 >&2 ;; *) echo TeamIdentifier="
                      + new_team + " >&2 ;; esac\n");
        fake_tool(tools + "/spctl", cas == "spctl" ? "echo rejected >&2; exit 3\n" : "exit 0\n");
        Platform p = test_platform(ToolSet::MacOS);
        p.paths.ditto = tools + "/ditto";
        p.paths.codesign = tools + "/codesign";
        p.paths.spctl = tools + "/spctl";
        set_platform_override(p);
        // The fake ditto copies the prepared tree and does not open this file, so its content
        // plays no part.
        write(root.filePath("cache/Quendal.zip"), "stand-in");
        Release rel;
        rel.version = "2.2.0";
        try {
            const QString app = stage_app(root.filePath("cache/Quendal.zip"), rel, current);
            QVERIFY2(error.isEmpty(), qPrintable(app));
            QCOMPARE(team_id(app).value_or(""), QStringLiteral("TEAM42"));
        } catch (const UpdateError& e) {
            QVERIFY2(!error.isEmpty(), qPrintable(e.message()));
            // Comparing the cut text and not using startsWith() makes a failure print both texts.
            QCOMPARE(e.message().left(error.size()), error);
        }
    }

    void canInstall_data()
    {
        // Each row breaks one condition and leaves the others fulfilled, so the reason returned
        // can be traced to that condition. An empty reason stands for "possible".
        QTest::addColumn<QString>("cas");
        QTest::addColumn<QString>("reason");
        QTest::newRow("no release") << "none" << "Kein signiertes Update-Paket";
        QTest::newRow("unsigned") << "unsigned" << "Kein signiertes Update-Paket";
        QTest::newRow("no zip") << "nozip" << "Kein signiertes Update-Paket";
        QTest::newRow("not a bundle") << "build" << "Läuft nicht als gebaute App";
        QTest::newRow("translocated") << "transloc" << "Kalvoria läuft nicht aus dem Programme-Ordner";
        QTest::newRow("folder read-only") << "readonly" << "Keine Schreibrechte für den Programmordner";
        QTest::newRow("bundle unsigned") << "nosig" << "Die laufende App ist nicht mit einer Developer ID signiert";
        QTest::newRow("possible") << "ok" << "";
    }
    void canInstall()
    {
        QFETCH(QString, cas);
        QFETCH(QString, reason);
        QTemporaryDir root;
        // macOS can run a freshly downloaded app from a temporary read-only path that contains
        // "AppTranslocation". Replacing the app there would not touch the copy the user started.
        const QString folder = root.filePath(cas == "transloc" ? "x/AppTranslocation/y" : "Programme");
        const QString app = folder + "/Quendal.app";
        make_bundle(app, "2.1.0");
        if (cas != "nosig")
            QCOMPARE(signing::sign_bundle(app, key_.private_pem), QString());
        // In the "build" row the program lies in a plain folder and not in an app bundle's
        // Contents/MacOS, so there is no bundle to replace.
        Platform p = test_platform(ToolSet::Linux, cas == "build" ? root.filePath("build/Quendal") : app + "/Contents/MacOS/Quendal");
        // Only the folder around the app is refused, while the bundle itself stays writable. The
        // swap renames entries in that folder, so its rights are the ones that count.
        if (cas == "readonly")
            p.writable = [folder](const QString& path) { return path != folder; };
        set_platform_override(p);
        std::optional<Release> rel;
        if (cas != "none") {
            rel = Release();
            rel->version = "2.2.0";
            rel->is_signed = cas != "unsigned";
            // The sum is left empty, and the "possible" row still passes: a missing sum is no
            // obstacle at this point, since it can come from the server later.
            if (cas != "nozip")
                rel->zip = Package{"http://127.0.0.1:9/Files/a.zip", {}, 1};
        }
        const auto [possible, why] = can_install_in_place(rel);
        QCOMPARE(why, reason);
        QCOMPARE(possible, reason.isEmpty());
        // Decision offers the same answer in shorter form; both ways must agree in every row.
        Decision d;
        d.offer = true;
        d.release = rel;
        QCOMPARE(d.can_install(), reason.isEmpty());
    }

    // ---- the swap helper in real bash

    void helper_data()
    {
        QTest::addColumn<bool>("mac");
        QTest::addColumn<QString>("cas");
        // Both tool sets are run on the same machine. The Linux rows use the platform's own tools,
        // the macOS rows use fake ones that do the copying and starting with ordinary commands.
        for (bool mac : {false, true}) {
            const char* set = mac ? "mac " : "linux ";
            QTest::newRow(QByteArray(set + QByteArray("swap")).constData()) << mac << "swap";
            QTest::newRow(QByteArray(set + QByteArray("rollback")).constData()) << mac << "rollback";
            QTest::newRow(QByteArray(set + QByteArray("set-aside fails")).constData()) << mac << "aside";
        }
    }
    // Runs the generated script in a real shell with a live process to wait for. Three outcomes
    // are covered: the new app is put in place, the new app turns out bad and the old one returns,
    // or the old app can't be set aside and nothing changes.
    void helper()
    {
        QFETCH(bool, mac);
        QFETCH(QString, cas);
        QTemporaryDir root;
        const QString marker = root.filePath("started.txt");
        // The space in the name would split an unquoted path in the script into two words.
        const QString folder = root.filePath("Pro gramme");
        const QString current = folder + "/Quendal.app";
        make_bundle(current, "2.1.0", "de.kalvoria.client", marker);
        const QString cache_folder = root.filePath("cache");
        QDir().mkpath(cache_folder + "/neu-abc");
        const QString new_app = cache_folder + "/neu-abc/Quendal.app";
        make_bundle(new_app, "2.2.0", "de.kalvoria.client", marker);
        // On Linux the script checks the copied app against its signed checksum list, so the
        // bundle must be signed before the rollback row spoils a file.
        QCOMPARE(signing::sign_bundle(new_app, key_.private_pem), QString());
        if (cas == "rollback" && !mac)
            write(new_app + "/Contents/Resources/readme.txt", "kaputt"); // cp works, the check fails
        write(folder + "/.Quendal-vorher-2.1.0.app/stale", "alt");      // an earlier kept copy goes

        Platform p = test_platform(mac ? ToolSet::MacOS : ToolSet::Linux);
        const QString tools = root.filePath("tools");
        if (mac) {
            fake_tool(tools + "/ditto", "cp -a \"$1\" \"$2\"\n");
            fake_tool(tools + "/codesign", cas == "rollback" ? "exit 1\n" : "exit 0\n");
            fake_tool(tools + "/xattr", "exit 0\n");
            // Runs the program inside the bundle directly, so the marker file shows which version
            // was started, just as in the Linux rows.
            fake_tool(tools + "/open", "\"$1/Contents/MacOS/Quendal\"\n");
            p.paths.ditto = tools + "/ditto";
            p.paths.codesign = tools + "/codesign";
            p.paths.xattr = tools + "/xattr";
            p.paths.open = tools + "/open";
        }
        const QString script = root.filePath("kalvoria-update.sh");
        // The cache folder is given when the script is written, while the app paths, the version
        // and the log come as arguments at the start.
        write(script, helper_script(p, cache_folder), true);

        // The program that is to end: a sleeping child, reaped by its own thread.
        const pid_t child = ::fork();
        if (child == 0) {
            ::execl("/bin/sleep", "sleep", "1", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // The helper waits for this PID to vanish. A child that has ended but was not collected
        // stays in the process table, and the main thread is blocked in waitForFinished()
        // meanwhile, so the collecting has to happen in parallel.
        std::thread reaper([child] { ::waitpid(child, nullptr, 0); });
        const QString log = root.filePath("logs/update.log");
        // A target that does not exist can't be renamed, which forces the failure at the first
        // step of the swap.
        const QString target = cas == "aside" ? folder + "/Fehlt.app" : current;
        QProcess helper;
        // The order is fixed by the script: PID to wait for, new app, installed app, installed
        // version, user ID, user name and log file. administratorRoad() expects the same seven
        // values.
        helper.start("/bin/bash", {script, QString::number(child), new_app, target, "2.1.0", QString::number(::getuid()),
                                   "praxis", log});
        QVERIFY(helper.waitForFinished(20000));
        reaper.join();
        const QString log_text = QString::fromUtf8(read(log));
        QVERIFY2(log_text.contains(QString("[Helfer] Warte auf das Ende von Kalvoria (PID %1)").arg(child)), qPrintable(log_text));
        // The started program is detached on Linux: give it a moment (with
        // the cores shared among many test programs, several seconds).
        if (cas != "aside")
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker), 20000);
        // The copy set aside carries the version that was passed in, and the leading dot hides it.
        // cleanup() looks for names of this form.
        const QString kept = folder + "/.Quendal-vorher-2.1.0.app";
        if (cas == "swap") {
            QCOMPARE(helper.exitCode(), 0);
            QVERIFY2(log_text.contains("OK: neue Version eingesetzt, vorige liegt in " + kept), qPrintable(log_text));
            QCOMPARE(read(current + "/Contents/Resources/readme.txt"), QByteArray("Kalvoria 2.2.0"));
            QCOMPARE(read(kept + "/Contents/Resources/readme.txt"), QByteArray("Kalvoria 2.1.0"));
            // The kept copy must be a replacement and not a merge: moving the old app into the
            // existing folder would have left this file behind.
            QVERIFY(!QFile::exists(kept + "/stale"));
            QVERIFY(!QFile::exists(cache_folder + "/neu-abc"));
            QTRY_COMPARE_WITH_TIMEOUT(read(marker).trimmed(), QByteArray("2.2.0"), kSlowStart);
        } else if (cas == "rollback") {
            QCOMPARE(helper.exitCode(), 1);
            QVERIFY(log_text.contains("FEHLER: neue App ließ sich nicht einsetzen, alte Version wird zurückgelegt"));
            QCOMPARE(read(current + "/Contents/Resources/readme.txt"), QByteArray("Kalvoria 2.1.0"));
            // The copy has been moved back to its old place, so nothing may remain under the kept
            // name.
            QVERIFY(!QFile::exists(kept));
            QVERIFY(QFile::exists(new_app)); // the staging folder stays for the cleanup
            QTRY_COMPARE_WITH_TIMEOUT(read(marker).trimmed(), QByteArray("2.1.0"), kSlowStart);
        } else {
            QCOMPARE(helper.exitCode(), 1);
            QVERIFY(log_text.contains("FEHLER: " + target + " ließ sich nicht beiseitelegen, Update abgebrochen"));
            QCOMPARE(read(current + "/Contents/Resources/readme.txt"), QByteArray("Kalvoria 2.1.0"));
        }
        // The whole log is held to one format, so output of a tool that slips into it without time
        // and tag makes the test fail.
        const QRegularExpression line("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\[Helfer\\] ");
        for (const QString& l : log_text.split('\n', Qt::SkipEmptyParts))
            QVERIFY2(line.match(l).hasMatch(), qPrintable(l));
    }

    // A detached start: its own session, only 0-2 open, all on /dev/null.
    void detachedStart()
    {
        QTemporaryDir root;
        const QString probe = root.filePath("probe.sh");
        const QString out = root.filePath("pid");
        // The PID is written to a second name and then renamed, so the awaited file is complete as
        // soon as it exists. exec keeps the process number, which makes the noted PID that of
        // sleep.
        write(probe, "#!/bin/sh\necho $$ > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; exec sleep 60\n", true);
        QVERIFY(start_detached("/bin/sh", {probe, out}));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(out), kSlowStart);
        const QByteArray pid = read(out).trimmed();
        // Until exec has taken place, the shell may still hold the script open as a further
        // descriptor, and the count below would be wrong.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(QString("/proc/%1/exe").arg(QString::fromLatin1(pid))).symLinkTarget().endsWith("sleep"), kSlowStart);
        const QStringList fds = QDir(QString("/proc/%1/fd").arg(QString::fromLatin1(pid))).entryList(QDir::NoDotAndDotDot | QDir::AllEntries);
        QCOMPARE(fds, QStringList({"0", "1", "2"}));
        for (const QString& fd : fds)
            QCOMPARE(QFileInfo(QString("/proc/%1/fd/%2").arg(QString::fromLatin1(pid), fd)).symLinkTarget(), QStringLiteral("/dev/null"));
        // Counting from 0, the fields are PID, name, state, parent, process group and session, so
        // index 5 is the session. Splitting at spaces works because the name "(sleep)" contains
        // none.
        const QList<QByteArray> stat = read(QString("/proc/%1/stat").arg(QString::fromLatin1(pid))).split(' ');
        QVERIFY(stat.size() > 6);
        QVERIFY(stat.at(5).toLongLong() != ::getsid(0)); // its own session
        ::kill(pid.toInt(), SIGTERM);
        // A program that does not exist must be reported to the caller, although the start is
        // detached.
        QVERIFY(!start_detached(root.filePath("missing"), {}));
    }

    // The administrator road passes the seven values byte for byte.
    void administratorRoad()
    {
        QTemporaryDir root;
        // Contains characters that are special to the shell, to AppleScript or to both: space,
        // both quotes, dollar sign, backquote and backslash. The paths pass through two layers of
        // quoting, and a slip in either changes them.
        const QString odd = "A b'c\"d$e`f\\g";
        const QString folder = root.filePath("Pro " + odd);
        const QString current = folder + "/Quendal.app";
        const QString new_app = root.filePath("neu " + odd + "/Quendal.app");
        const QString tools = root.filePath("tools");
        const QString captured = root.filePath("osascript-args");
        fake_tool(tools + "/osascript", "printf '%s\\0' \"$@\" > '" + captured.toUtf8() + "'\n");
        const QString args_out = root.filePath("helper-args");
        // The first argument is the path of the helper script; shift drops it, so only the seven
        // values are recorded. They are separated by NUL, the one byte that an argument can't
        // contain.
        fake_tool(tools + "/bash", "shift; printf '%s\\0' \"$@\" > '" + args_out.toUtf8() + "'\n");
        Platform p = test_platform(ToolSet::MacOS);
        p.paths.osascript = tools + "/osascript";
        p.paths.bash = tools + "/bash";
        p.user = "dr müller";
        p.writable = [](const QString&) { return false; };
        set_platform_override(p);
        // The "$(x)" in the version would be run as a command if it reached a shell unquoted. The
        // return value names the road taken, here because the folder is reported as not writable.
        QCOMPARE(launch_installer(new_app, current, "2.1.0 $(x)"), QStringLiteral("administrator"));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(captured), kSlowStart);
        // The file exists as soon as the shell opens it, before printf has written anything. The
        // final word with its NUL shows that the arguments are complete.
        QTRY_VERIFY_WITH_TIMEOUT(read(captured).endsWith(QByteArray("privileges") + '\0'), kSlowStart);
        const QList<QByteArray> osa = read(captured).split('\0');
        QCOMPARE(osa.size(), 3); // "-e", the script, the end
        QCOMPARE(osa.at(0), QByteArray("-e"));
        const QString script = QString::fromUtf8(osa.at(1));
        const QString head = "do shell script \"";
        const QString foot = "\" with prompt \"Kalvoria möchte ein Update installieren.\" with administrator privileges";
        QVERIFY2(script.startsWith(head) && script.endsWith(foot), qPrintable(script));
        QString command = script.mid(head.size(), script.size() - head.size() - foot.size());
        // AppleScript's string escapes, undone as osascript does.
        QString plain;
        for (int i = 0; i < command.size(); ++i) {
            if (command.at(i) == '\\' && i + 1 < command.size())
                ++i;
            plain += command.at(i);
        }
        QProcess sh;
        // Runs the command as "do shell script" would. The fake bash then records what arrives
        // after the shell's own unquoting.
        sh.start("/bin/sh", {"-c", plain});
        QVERIFY(sh.waitForFinished(5000));
        QList<QByteArray> got = read(args_out).split('\0');
        // Each value ends with a NUL, so the split leaves an empty element at the end.
        got.removeLast();
        const QList<QByteArray> expect{QByteArray::number(p.pid), new_app.toUtf8(), current.toUtf8(), "2.1.0 $(x)",
                                       QByteArray::number(p.uid), "dr müller", log_path().toUtf8()};
        QCOMPARE(got, expect);
        const QString helper = cache() + "/kalvoria-update.sh";
        // The script is going to run with administrator rights, so group and others may neither
        // read nor change it: exactly 0700.
        QCOMPARE(int(QFileInfo(helper).permissions() & 0x7777), 0x7700);
        QVERIFY(read(log_path()).contains("Helfer gestartet (administrator): " + new_app.toUtf8()));

        // Linux has no administrator road.
        p.tools = ToolSet::Linux;
        // The writable check still refuses the folder. Linux must therefore stop with the reason
        // instead of asking for a password.
        set_platform_override(p);
        try {
            launch_installer(new_app, current, "2.1.0");
            QFAIL("no error");
        } catch (const UpdateError& e) {
            QCOMPARE(e.message(), quendal::tr("Keine Schreibrechte für den Programmordner"));
        }
    }

    // With a writable folder the helper is started directly as the current user. The fake bash
    // only has to show that it was called; the interest lies in how the script file gets into the
    // cache.
    void directRoad()
    {
        QTemporaryDir root;
        const QString tools = root.filePath("tools");
        const QString args_out = root.filePath("helper-args");
        fake_tool(tools + "/bash", "printf '%s\\0' \"$@\" > '" + args_out.toUtf8() + "'\n");
        Platform p = test_platform(ToolSet::Linux);
        p.paths.bash = tools + "/bash";
        set_platform_override(p);
        // A planted file or link of that name is replaced, never written through.
        const QString outside = root.filePath("outside");
        write(outside, "fremd");
        QDir().mkpath(cache());
        // An earlier test may have left its script in the shared cache, and QFile::link() does not
        // replace an existing file.
        QFile::remove(cache() + "/kalvoria-update.sh");
        QVERIFY(QFile::link(outside, cache() + "/kalvoria-update.sh"));
        QCOMPARE(launch_installer(root.filePath("n/Q.app"), root.filePath("c/Q.app"), "2.1.0"), QStringLiteral("direkt"));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(args_out), kSlowStart);
        // Had the script been written through the link, this file would now hold it. The next
        // check makes sure that the link itself has given way to a real file.
        QCOMPARE(read(outside), QByteArray("fremd"));
        QVERIFY(!QFileInfo(cache() + "/kalvoria-update.sh").isSymLink());
        QVERIFY(read(cache() + "/kalvoria-update.sh").startsWith("#!/bin/bash"));
    }

    // ---- cleanup

    void cleanup()
    {
        // Sets up kept copies and cache leftovers beside files with similar names, then cleans in
        // two steps: first without the cache, then with it. The last part checks that an
        // unsuitable cache folder stops the cleaning.
        QTemporaryDir root;
        const QString folder = root.filePath("Programme");
        make_bundle(folder + "/Quendal.app", "2.2.0");
        write(folder + "/.Quendal-vorher-2.1.0.app/Contents/x", "alt");
        // The "-1" after the version must be accepted as part of a kept copy's name, too.
        write(folder + "/.Quendal-vorher-2.0.9-1.app/Contents/x", "alt");
        // The next three differ from a kept copy in one point each: a different app name, a
        // further ending, and a missing leading dot. None of them may be deleted.
        write(folder + "/.Other-vorher-1.app/Contents/x", "fremd");
        write(folder + "/.Quendal-vorher-2.1.0.app.bak", "fremd");
        write(folder + "/Quendal-vorher-2.1.0.app", "fremd");
        // The path of the running program decides which folder is searched and which app name the
        // kept copies must carry.
        set_platform_override(test_platform(ToolSet::Linux, folder + "/Quendal.app/Contents/MacOS/Quendal"));

        // Other tests have used this folder. It is made again through prepare_private_dir()
        // because cleanup_after_update() throws when group or others have access.
        QDir(cache()).removeRecursively();
        QVERIFY(prepare_private_dir(cache()));
        write(cache() + "/Quendal.zip.part", "x");
        write(cache() + "/Quendal.zip", "x");
        write(cache() + "/old.dmg", "x");
        write(cache() + "/kalvoria-update.sh", "x");
        write(cache() + "/neu-abc/Quendal.app/x", "x");
        write(cache() + "/notizen.txt", "vom Benutzer");
        const QString outside = root.filePath("outside");
        write(outside + "/keep.txt", "draußen");
        // Both links bear names that would be removed if they were real entries. They must be
        // neither deleted nor followed, otherwise the files outside would be lost.
        QVERIFY(QFile::link(outside, cache() + "/neu-link"));
        QVERIFY(QFile::link(outside + "/keep.txt", cache() + "/link.zip"));

        // The kept copies are removed in this mode as well; only the package files in the cache
        // are spared.
        cleanup_after_update(true); // the cache stays
        QVERIFY(!QFile::exists(folder + "/.Quendal-vorher-2.1.0.app"));
        QVERIFY(!QFile::exists(folder + "/.Quendal-vorher-2.0.9-1.app"));
        QVERIFY(QFile::exists(folder + "/.Other-vorher-1.app/Contents/x"));
        QVERIFY(QFile::exists(folder + "/.Quendal-vorher-2.1.0.app.bak"));
        QVERIFY(QFile::exists(folder + "/Quendal-vorher-2.1.0.app"));
        QVERIFY(QFile::exists(cache() + "/Quendal.zip"));
        QVERIFY(read(log_path()).contains("Vorgängerversion entfernt: " + folder.toUtf8() + "/.Quendal-vorher-2.1.0.app"));

        cleanup_after_update();
        // The hidden and system filters make sure that nothing left behind is overlooked. Of the
        // leftovers only the two links and the user's own note may remain.
        QCOMPARE(QDir(cache()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
                 QStringList({"link.zip", "neu-link", "notizen.txt"}));
        QCOMPARE(read(outside + "/keep.txt"), QByteArray("draußen"));
        QVERIFY(QFile::exists(folder + "/Quendal.app/Contents/Info.plist"));

        // A cache that is a link (or open to others) is not touched.
        QDir(cache()).removeRecursively();
        QVERIFY(QFile::link(outside, cache()));
        QVERIFY_THROWS_EXCEPTION(UpdateError, cleanup_after_update());
        QVERIFY(QFile::exists(outside + "/keep.txt"));
        // Removes the link and not the folder it leads to, so that a real cache folder can take
        // its place.
        QFile::remove(cache());
        QVERIFY(prepare_private_dir(cache()));
        // 0x7755 is mode 0755: others can read and enter the folder but not write to it. Even that
        // is enough for a refusal, and the ZIP file stays.
        QFile::setPermissions(cache(), QFile::Permissions(0x7755));
        write(cache() + "/a.zip", "x");
        QVERIFY_THROWS_EXCEPTION(UpdateError, cleanup_after_update());
        QVERIFY(QFile::exists(cache() + "/a.zip"));
        // On an existing folder the call narrows the rights again, after which the same cleaning
        // goes through and removes the file.
        QVERIFY(prepare_private_dir(cache())); // tightened for the next time
        cleanup_after_update();
        QVERIFY(!QFile::exists(cache() + "/a.zip"));
    }
};

// Supplies main() with an application object that needs no display. The moc output is included
// below because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestUpdateInstall)
#include "test_update_install.moc"
