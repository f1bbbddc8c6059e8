/*
 * Tests atomic file writing, the JSON helpers, file name cleaning and folder lookup on real files,
 * and scans the project's own sources for code that writes files by itself. The write tests mostly
 * share one pattern: put an old file in place, complete or break off another write, then check the
 * content and the folder listing. The listing includes hidden entries, so a leftover temporary
 * shows up as one entry too many. The source scan passes a text through code_of and then
 * local_write_in, and holds the hits against kOwnWriters in both directions. Some tests also write
 * below config_dir(), which depends on HOME, so the test that changes HOME has to put it back.
 */
#include "core/fileutil.h"
#include "core/paths.h"
#include "tests/support/full_disk.h"
#include "tests/support/source_scan.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace quendal;

namespace {

// Files that still write around write_file_atomic / AtomicFileWriter, each
// with the reason it must. The list may only shrink: a file that no longer
// needs its entry fails the check too.
const QMap<QString, QString> kOwnWriters = {
    {"core/process/logging.cpp", "the log is appended line by line"},
    {"core/process/crash.cpp", "the crash log is appended, also from the signal handler"},
    {"administration/update/update_check.cpp", "the update log is appended line by line"},
    {"core/startup/relay_register.cpp", "the device key and certificate are staged together and renamed as a pair"},
    {"communication/mail/mail_cache.cpp", "the cache key is linked into place and never replaces one another client wrote"},
    {"administration/update/update_install.cpp",
     "the update stages its files with O_EXCL | O_NOFOLLOW against links planted in the install folder"},
    {"archive/legacyimport/import_thread.cpp", "a finished copy is opened only to set its timestamps"},
};

// Comments and string literals blanked, so that neither counts; the null
// device is no file of ours.
QString code_of(const QString& text)
{
    // The predicate picks out string literals that mention /dev/null. local_write_in looks for
    // that text inside the matched call, so if it were blanked like other literals, opening the
    // null device would count as a local write. The leading quote keeps a comment that mentions
    // the device from being picked as well.
    return test::source::code_of(text, [](const QString& m) { return m.startsWith('"') && m.contains("/dev/null"); });
}

// What in `code` writes a file without the helper; empty when nothing.
QString local_write_in(const QString& code)
{
    // [^;]* keeps the search for the flags inside one statement, so an O_WRONLY in a later call is
    // not charged to an earlier read-only ::open. The mk...temp part matches mktemp, mkstemp and
    // mkostemp, but not mkdtemp, which makes a folder and no file.
    static const QRegularExpression direct(
        "\\bQSaveFile\\b|\\bstd::ofstream\\b|\\bmk(?:o?s)?temp\\s*\\(|::open\\s*\\([^;]*\\bO_(?:WRONLY|RDWR)\\b");
    if (const auto m = direct.match(code); m.hasMatch()) {
        if (!code.mid(m.capturedStart(), m.capturedLength()).contains("/dev/null"))
            return m.captured().simplified();
    }
    // An object opened for writing that is no QBuffer of the same file.
    static const QRegularExpression opened("(\\w+)\\s*(?:\\.|->)\\s*open\\s*\\([^;]*\\b(?:QIODevice|QFile|QFileDevice)::(?:WriteOnly|Append|ReadWrite)\\b");
    auto it = opened.globalMatch(code);
    while (it.hasNext()) {
        const auto m = it.next();
        // The regular expression cannot see types, so the variable name decides:
        // buffer.open(QIODevice::WriteOnly) captures "buffer", and a "QBuffer buffer" in the same
        // text clears it. The name is escaped because it becomes part of a new pattern.
        const QRegularExpression buffer("\\bQBuffer\\s+" + QRegularExpression::escape(m.captured(1)) + "\\b");
        if (!buffer.match(code).hasMatch())
            return m.captured().simplified();
    }
    return {};
}

} // namespace

// Qt Test runs the private slots as tests. A slot ending in _data fills a table first, and the
// slot of the same name without the suffix then runs once per row, so the two names must stay in
// step.
class TestFileUtil : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void atomicWriteReplacesOwnerOnly()
    {
        QTemporaryDir dir;
        // The folder sub does not exist yet, so the first write also has to create it.
        const QString path = dir.path() + "/sub/state.json";
        QVERIFY(write_file_atomic(path, "eins"));
        QVERIFY(write_file_atomic(path, "zwei"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("zwei"));
        struct stat st{};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
        // The mask strips the file type bits and leaves the permissions. The comparison is exact:
        // one read bit for group or others would already fail it.
        QCOMPARE(st.st_mode & 0777, 0600u);
        QCOMPARE(QDir(dir.path() + "/sub").entryList(QDir::Files | QDir::Hidden).size(), 1); // no temp left
    }

    void failedWriteKeepsOldFile()
    {
        if (::geteuid() == 0)
            QSKIP("root writes into read-only folders");
        // The folder loses its write permission while the file keeps its own. A writer that opened
        // the old file in place would therefore succeed and destroy "alt"; one that needs a new
        // temporary beside it must fail and report why.
        QTemporaryDir dir;
        const QString path = dir.path() + "/keys";
        QVERIFY(write_file_atomic(path, "alt"));
        QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::ExeOwner);
        QString error;
        QVERIFY(!write_file_atomic(path, "neu", true, &error));
        QVERIFY(!error.isEmpty());
        // Write permission has to come back before the test ends, or QTemporaryDir could not
        // delete the file inside the folder.
        QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("alt"));
    }

    void failedRenameKeepsOldFileAndLeavesNoTemp()
    {
        // A folder in place of the target makes the final rename fail (also as root).
        QTemporaryDir dir;
        const QString path = dir.path() + "/target";
        QVERIFY(QDir().mkpath(path + "/inner"));
        QString error;
        QVERIFY(!write_file_atomic(path, "neu", true, &error));
        QVERIFY(QFileInfo(path + "/inner").isDir());
        // The filter lists files only, so the folder standing at the target does not count, and 0
        // means that the temporary was removed after the failed rename.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 0);
    }

    void jsonDumpLooksLikeOurFiles()
    {
        // The keys are given unsorted and expected sorted, because QJsonObject orders them itself.
        // The expected text also fixes that an empty object stays on one line, whole numbers have
        // no decimal point and umlauts are written as UTF-8 instead of being escaped.
        QJsonObject o{{"name", "Müller"}, {"n", 3}, {"x", 1.5}, {"list", QJsonArray{1, "a\"b"}},
                      {"empty", QJsonObject()}, {"none", QJsonValue()}};
        QCOMPARE(QString::fromUtf8(json_dump(o, 2)),
                 QString("{\n  \"empty\": {},\n  \"list\": [\n    1,\n    \"a\\\"b\"\n  ],\n  \"n\": 3,\n"
                         "  \"name\": \"Müller\",\n  \"none\": null,\n  \"x\": 1.5\n}"));
        // Indent 0 means a single line with a space after the comma, not the compact form without
        // spaces.
        QCOMPARE(QString::fromUtf8(json_dump(QJsonArray{1, 2}, 0)), QString("[1, 2]"));
        QCOMPARE(json_dump(QJsonValue("\x01\n")), QByteArray("\"\\u0001\\n\""));
    }

    void jsonFileRoundTripKeepsOtherKeys()
    {
        QTemporaryDir dir;
        const QString path = dir.path() + "/settings.json";
        // A missing file gives a result that tests as false, as does the broken file further down.
        // read_json_object hides that difference and returns an empty object, so a caller that
        // must tell "empty" from "unreadable" needs read_json_file.
        QVERIFY(!read_json_file(path));
        QVERIFY(write_json_file(path, QJsonObject{{"language", "de"}, {"pdf_layout", "vertical"}}));
        // Only the named key may change; the language written before must survive the rewrite of
        // the file.
        QVERIFY(update_json_file(path, "pdf_layout", "horizontal"));
        const QJsonObject o = read_json_object(path);
        QCOMPARE(o.value("language").toString(), QString("de"));
        QCOMPARE(o.value("pdf_layout").toString(), QString("horizontal"));

        QFile bad(dir.path() + "/bad.json");
        QVERIFY(bad.open(QIODevice::WriteOnly));
        bad.write("{kaputt");
        bad.close();
        QVERIFY(!read_json_file(bad.fileName()));
        QVERIFY(read_json_object(bad.fileName()).isEmpty());
    }

    // Numbers from a server as text, those beyond qint64 included (their
    // conversion would be undefined).
    void jsonNumbers_data()
    {
        // The row 2^63 sits exactly on the edge: the greatest qint64 is 9223372036854775807, one
        // less. Numbers out of range come out with 17 significant digits, which is why 3.6e82
        // reads 3.6000000000000001e+82. A value that is already text passes through without
        // quotes.
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("whole") << QJsonValue(42) << "42";
        QTest::newRow("fraction") << QJsonValue(-2.5) << "-2.5";
        QTest::newRow("beyond qint64") << QJsonValue(3.6e82) << "3.6000000000000001e+82";
        QTest::newRow("2^63") << QJsonValue(9223372036854775808.0) << "9.2233720368547758e+18";
        QTest::newRow("text") << QJsonValue("7") << "7";
    }
    void jsonNumbers()
    {
        QFETCH(QJsonValue, value);
        QTEST(json_text(value), "text");
    }

    void safeBaseName_data()
    {
        // Both slash and backslash separate folders, whatever the platform, so a Windows path is
        // reduced to scan.pdf here too. When no usable last part remains, as with ".." or "dir/",
        // the result is empty and the caller has to handle that.
        QTest::addColumn<QString>("in");
        QTest::addColumn<QString>("out");
        QTest::newRow("plain") << "brief.pdf" << "brief.pdf";
        QTest::newRow("path") << "../../etc/passwd" << "passwd";
        QTest::newRow("windows") << "C:\\Users\\a\\scan.pdf" << "scan.pdf";
        QTest::newRow("dotdot") << ".." << "";
        QTest::newRow("trailing slash") << "dir/" << "";
    }

    void safeBaseName()
    {
        QFETCH(QString, in);
        QFETCH(QString, out);
        QCOMPARE(safe_base_name(in), out);
    }

    // On a full disk neither a small write (which a buffered writer would
    // keep back until its commit) nor a stream counts as done: the German
    // reason, the file that was there unchanged, no temporary left.
    void fullDiskFailsWithReasonAndKeepsOldFile_data()
    {
        // The streamed row hands over its 409600 bytes in pieces of 8192, so up to 50 calls of
        // write; the other two rows use a single write_file_atomic call.
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("streamed");
        QTest::newRow("small") << 3000 << false;
        QTest::newRow("large") << 400 * 1024 << false;
        QTest::newRow("streamed") << 400 * 1024 << true;
    }
    void fullDiskFailsWithReasonAndKeepsOldFile()
    {
        QFETCH(int, size);
        QFETCH(bool, streamed);
        QUENDAL_FULL_DISK(disk);
        const QString path = disk.file("bericht.pdf");
        // The old file has to be written before fill(), since afterwards there is no room left for
        // it.
        QVERIFY(write_file_atomic(path, "alt"));
        disk.fill();
        const QByteArray data(size, 'p');
        QString error;
        if (streamed) {
            AtomicFileWriter out(path, false);
            QVERIFY(out.open());
            bool ok = true;
            for (int at = 0; ok && at < size; at += 8192)
                ok = out.write(data.mid(at, 8192));
            // The lack of space may show in one of the writes or not until commit. Both are
            // accepted, but one of them must report it. The loop stops at the first failed write,
            // and commit is then not called.
            QVERIFY(!ok || !out.commit());
            error = out.error();
            // A failed writer must already have closed itself, while the object is still alive.
            QVERIFY(!out.is_open());
        } else {
            QVERIFY(!write_file_atomic(path, data, false, &error));
        }
        QCOMPARE(error, QString("Auf dem Datenträger ist kein Platz mehr."));
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("alt"));
        QCOMPARE(disk.entries(), QStringList{"bericht.pdf"});
    }

    void streamedWriteReplacesOnlyAtCommit()
    {
        QTemporaryDir dir;
        const QString path = dir.path() + "/download.zip";
        QVERIFY(write_file_atomic(path, "alt"));
        {
            AtomicFileWriter out(path);
            QVERIFY(out.open());
            QVERIFY(out.write("neu-"));
            QVERIFY(out.write(QByteArray("teil")));
            // size() counts over all writes so far: 4 bytes of "neu-" plus 4 of "teil".
            QCOMPARE(out.size(), qint64(8));
            // Two entries while the write is under way: the untouched old file and the temporary
            // beside it.
            QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 2);
            // Given up (a cancelled download): the old file stays.
        }
        // Leaving the block destroyed the writer without a commit, and that alone must remove the
        // temporary.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"download.zip"});
        AtomicFileWriter out(path);
        QVERIFY(out.open() && out.write("neu") && out.commit());
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("neu"));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
        // The unfinished-writes folder must be empty as well, both after the writer that was given
        // up and after the one that committed.
        QVERIFY(QDir(config_dir() + "/unfinished-writes").entryList(QDir::Files).isEmpty());
    }

    // A name the file system just allows must still be writable: its
    // temporary is shortened, never the file's own name.
    void longestNamesAreWritten_data()
    {
        // An umlaut takes two bytes in UTF-8, so the names have 251 + 4 = 255, 250 + 4 = 254 and 1
        // + 250 + 3 = 254 bytes. The single "a" in the last row shifts the umlauts by one byte, so
        // a cut that would fall between two characters in the second row falls inside one here.
        QTest::addColumn<QString>("name");
        QTest::newRow("255 ASCII bytes") << QString(251, 'a') + ".pdf";
        QTest::newRow("254 bytes of umlauts") << QString(125, QChar(0xFC)) + ".pdf";
        QTest::newRow("cut falls inside a character") << "a" + QString(125, QChar(0xFC)) + ".pd";
    }

    void longestNamesAreWritten()
    {
        QFETCH(QString, name);
        // Guards the test data: with a shorter name the temporary would fit without being
        // shortened, and the test would prove nothing.
        QVERIFY(QFile::encodeName(name).size() >= 254);
        QTemporaryDir dir;
        const QString path = dir.filePath(name);
        AtomicFileWriter out(path, false);
        QVERIFY2(out.open(), qPrintable(out.error()));
        // Taken between open and commit, when the temporary is the only file in the folder because
        // no old file was written.
        const QStringList during = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
        QCOMPARE(during.size(), 1);
        QVERIFY(during.first().contains(".tmp-"));
        QVERIFY(QFile::encodeName(during.first()).size() <= 255);
        // Half an umlaut is not valid UTF-8 and would come back from the listing as the
        // replacement character.
        QVERIFY(!during.first().contains(QChar::ReplacementCharacter));
        QVERIFY(out.write("inhalt") && out.commit());
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{name});
    }

    void missingFolderIsSaidInGerman()
    {
        QTemporaryDir dir;
        QVERIFY(write_file_atomic(dir.path() + "/datei", "x"));
        QString error;
        // A file where a folder of the path should be.
        QVERIFY(!write_file_atomic(dir.path() + "/datei/unter/neu.txt", "x", true, &error));
        QVERIFY2(error.startsWith("Der Ordner für "), qPrintable(error));
    }

    // A client killed mid-write leaves its temporaries, in a folder of the
    // user's choice and in its own folders; the next start removes them,
    // but not the temporary of a writer that is still running.
    void killedWritesLeftoversGoAtNextStart()
    {
        // One target lies in a folder unrelated to the client, the other below config_dir(), so
        // the cleanup has to find leftovers in both kinds of place.
        QTemporaryDir chosen;
        const QString export_target = chosen.path() + "/export.pdf";
        const QString cache_target = config_dir() + "/mail_cache/konto_inbox.cache";
        QVERIFY(write_file_atomic(export_target, "alt"));
        QVERIFY(write_file_atomic(cache_target, "alt"));

        // A real process has to die here. SIGKILL cannot be caught, so no destructor gets the
        // chance to remove the temporaries, as would happen if the writers simply went out of
        // scope.
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            // Allocated with new and not deleted, so that no path through the child cleans up. If
            // a write fails, _exit(3) ends the child without running the exit handlers inherited
            // from the test, and the parent sees a normal exit instead of a signal.
            auto* a = new AtomicFileWriter(export_target);
            auto* b = new AtomicFileWriter(cache_target);
            if (a->open() && a->write("halb") && b->open() && b->write("halb"))
                ::raise(SIGKILL);
            ::_exit(3);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY2(WIFSIGNALED(status), "the writer was not killed mid-write");
        // Confirms the starting point: in both folders the old file and one half-written
        // temporary.
        QCOMPARE(QDir(chosen.path()).entryList(QDir::Files | QDir::Hidden).size(), 2);
        QCOMPARE(QDir(config_dir() + "/mail_cache").entryList(QDir::Files | QDir::Hidden).size(), 2);

        AtomicFileWriter running(chosen.path() + "/laufend.pdf");
        QVERIFY(running.open());
        // Three temporaries exist now, but only the two of the dead child may be counted and
        // removed; the one of the running writer belongs to a live process.
        QCOMPARE(remove_stale_temporaries(), 2);

        QCOMPARE(QDir(config_dir() + "/mail_cache").entryList(QDir::Files | QDir::Hidden),
                 QStringList{"konto_inbox.cache"});
        QStringList left = QDir(chosen.path()).entryList(QDir::Files | QDir::Hidden);
        // What is left is export.pdf and the temporary of laufend.pdf, which has not been
        // committed yet.
        QCOMPARE(left.size(), 2);
        QVERIFY(left.contains("export.pdf"));
        // The running writer must still be able to finish after the cleanup, which shows that its
        // temporary was really left alone.
        QVERIFY(running.write("fertig") && running.commit());
        QFile f(export_target);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("alt"));
        QCOMPARE(remove_stale_temporaries(), 0);
        QVERIFY(QDir(config_dir() + "/unfinished-writes").entryList(QDir::Files).isEmpty());
    }

    // The check's own rule on small pieces of code.
    void localWriteRule_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("offends");
        QTest::newRow("save file") << "QSaveFile f(path); f.open(QIODevice::WriteOnly);" << true;
        QTest::newRow("file for writing") << "QFile f(path);\nif (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))" << true;
        QTest::newRow("append") << "QFile out(p); out.open(QFile::Append);" << true;
        QTest::newRow("buffer") << "QBuffer buffer(&png);\nbuffer.open(QIODevice::WriteOnly);" << false;
        QTest::newRow("reading") << "QFile f(path); f.open(QIODevice::ReadOnly);" << false;
        QTest::newRow("posix write") << "int fd = ::open(p, O_WRONLY | O_CREAT, 0600);" << true;
        QTest::newRow("posix read") << "int fd = ::open(p, O_RDONLY | O_CLOEXEC);" << false;
        QTest::newRow("null device") << "int fd = ::open(\"/dev/null\", O_RDWR);" << false;
        QTest::newRow("own temporary") << "const int fd = ::mkstemp(tmpl.data());" << true;
        QTest::newRow("in a comment") << "// QSaveFile keeps a write back\nwrite_file_atomic(p, d);" << false;
        // The helper's open() takes no open mode, so the pattern for objects opened for writing
        // finds nothing to match.
        QTest::newRow("the helper") << "AtomicFileWriter out(target); out.open();" << false;
    }
    void localWriteRule()
    {
        QFETCH(QString, code);
        QFETCH(bool, offends);
        // Runs code_of first, as the scan does, because the rows with the comment and the null
        // device depend on what it blanks and keeps.
        QCOMPARE(!local_write_in(code_of(code)).isEmpty(), offends);
    }

    // Every local write goes through the one helper, which says why it
    // failed and leaves nothing half written; the few exceptions are listed.
    void localWritesGoThroughTheHelper()
    {
        QVERIFY2(test::source::present("core/fileutil.h"), "QUENDAL_SOURCE_DIR names no source folder");
        // Offences are gathered and reported together, so one run names every file concerned
        // instead of stopping at the first.
        QStringList offences;
        QSet<QString> needed;
        const auto files = test::source::sources([](const QString& rel) {
            // The helper's own source is left out, as somebody has to do the actual writing.
            return rel != "core/fileutil.cpp"
                && test::source::under(rel, {"core/", "archive/", "patient/", "forms/", "communication/",
                                             "organisation/", "administration/", "app/", "tessaro/"});
        });
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            const QString& rel = it.key();
            // A null text must fail here, or it would pass as code that writes nothing.
            QVERIFY2(!it.value().isNull(), qPrintable(rel));
            const QString what = local_write_in(code_of(it.value()));
            if (what.isEmpty())
                continue;
            if (kOwnWriters.contains(rel))
                needed.insert(rel);
            else
                offences << rel + ": " + what;
        }
        QVERIFY2(offences.isEmpty(), qPrintable("writes a file around write_file_atomic / AtomicFileWriter:\n"
                                                + offences.join('\n')));
        // The reverse direction: needed holds only listed files in which a write was found. An
        // entry whose file was renamed or deleted therefore fails too, not just one whose file now
        // uses the helper.
        for (auto it = kOwnWriters.cbegin(); it != kOwnWriters.cend(); ++it)
            QVERIFY2(needed.contains(it.key()), qPrintable(it.key() + " writes through the helper now: "
                                                           "take it off the list of own writers"));
    }

    void homeFromEnvironmentElseAccount()
    {
        // HOME applies to the whole process and other tests reach config_dir() through it, so the
        // old value is kept and put back at the end.
        const QByteArray saved = qgetenv("HOME");
        qputenv("HOME", "/srv/praxis");
        QCOMPARE(config_dir(), QString("/srv/praxis/.quendal"));
        QCOMPARE(data_dir(), QString("/srv/praxis/quendal"));
        qunsetenv("HOME");
        // Without HOME the result depends on the machine, so the test can only demand that there
        // is a folder and that it does not lie under /tmp.
        QVERIFY(!home_dir().isEmpty());
        QVERIFY(!home_dir().startsWith("/tmp"));
        qputenv("HOME", saved);
    }
};

// Provides a main with a QCoreApplication, so the tests run without a display.
QTEST_GUILESS_MAIN(TestFileUtil)
#include "test_fileutil.moc"
