#include "archive/intake/scanwatch.h"
#include "core/clock.h"
#include "core/session/config.h"
#include "core/net/servcon.h"
#include "core/worker_keeper.h"
#include "scan_fixtures.h"
#include "tests/archive/viewer/pageview/pdf_fixtures.h"
#include "tests/support/fakeserver.h"

#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QMutex>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtEndian>

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <memory>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

Q_DECLARE_METATYPE(quendal::test::Reply)

namespace {

const QString kWs = QStringLiteral("ws-scan-1");

// A writer in a process of its own that pauses with the file open: `cat`
// with the file as its output, fed through a pipe, so the test decides when
// it writes and when it lets go.
class PausedWriter {
public:
    explicit PausedWriter(const QString& path) : path_(path)
    {
        proc_.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("exec cat > \"$1\""),
                                                QStringLiteral("sh"), path});
    }
    ~PausedWriter()
    {
        if (proc_.state() != QProcess::NotRunning) {
            proc_.kill();
            proc_.waitForFinished(5000);
        }
    }
    // Writes and waits until the file holds `size` bytes.
    bool write(const QByteArray& bytes, qint64 size)
    {
        if (!proc_.waitForStarted(5000) || proc_.write(bytes) != bytes.size())
            return false;
        proc_.waitForBytesWritten(5000);
        return QTest::qWaitFor([&] { return QFileInfo(path_).size() == size; }, 10000);
    }
    // Closes the file; true when the writer ended well.
    bool finish()
    {
        proc_.closeWriteChannel();
        return proc_.waitForFinished(10000) && proc_.exitStatus() == QProcess::NormalExit && proc_.exitCode() == 0;
    }

private:
    QString path_;
    QProcess proc_;
};

// A watcher in a process of its own (scanwatch_runner), as a workstation
// runs it, optionally as another user.
class WatcherProcess {
public:
    WatcherProcess(const QStringList& args, const QString& home)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home);
        proc_.setProcessEnvironment(env);
        proc_.setProcessChannelMode(QProcess::SeparateChannels);
        QObject::connect(&proc_, &QProcess::readyReadStandardOutput, &proc_, [this] {
            while (proc_.canReadLine())
                lines_ << QString::fromUtf8(proc_.readLine()).trimmed();
        });
        proc_.start(QStringLiteral(SCANWATCH_RUNNER), args);
    }
    // Ends it at once, as a crash would.
    void kill()
    {
        proc_.kill();
        proc_.waitForFinished(5000);
    }
    ~WatcherProcess()
    {
        if (proc_.state() != QProcess::NotRunning) {
            proc_.kill();
            proc_.waitForFinished(5000);
        }
    }
    const QStringList& lines() const { return lines_; }
    bool said(const QString& start) const
    {
        return std::any_of(lines_.begin(), lines_.end(), [&](const QString& l) { return l.startsWith(start); });
    }
    // Ends it once its uploads are done; true when it ended well.
    bool finish()
    {
        proc_.closeWriteChannel();
        const bool ended = QTest::qWaitFor([this] { return proc_.state() == QProcess::NotRunning; }, 60000);
        return ended && proc_.exitStatus() == QProcess::NormalExit && proc_.exitCode() == 0 && said("[Ende]");
    }

private:
    QProcess proc_;
    QStringList lines_;
};

// Without CAP_LEASE in this thread's effective set, and so in the threads it
// starts from now on, as for a user who does not own the scan's file.
class WithoutLeaseCapability {
public:
    WithoutLeaseCapability()
    {
        if (syscall(SYS_capget, &header_, saved_) != 0)
            return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[0].effective &= ~(1u << CAP_LEASE);
        ok_ = syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~WithoutLeaseCapability()
    {
        if (ok_)
            syscall(SYS_capset, &header_, saved_);
    }
    bool ok() const { return ok_; }

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool ok_ = false;
};

// The errno of a read lease on the file; 0 when it was granted.
int lease_error(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return errno;
    ::fcntl(fd, F_SETSIG, SIGURG);
    const int r = ::fcntl(fd, F_SETLEASE, F_RDLCK);
    const int err = r == 0 ? 0 : errno;
    if (r == 0)
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
    ::close(fd);
    return err;
}

// The practice server's side of uploads, as it behaves: a stored file lands
// in the inbox (under "<n>_<name>" when the name is taken), can be read and
// deleted. `answer` decides what the client hears after a file was stored.
class FakeInbox {
public:
    enum class Answer { Confirm, Late, DropAfterStoring, DropBeforeStoring };
    std::atomic<Answer> answer{Answer::Confirm};
    std::atomic<int> late_ms{1500};

    explicit FakeInbox(FakeServer& server) : server_(server) { install(); }
    // Its routes (again, after a test put others in their place).
    void install()
    {
        FakeServer& server = server_;
        server.on("POST", "patfiles", [this](const RecordedRequest& req) {
            const Answer a = answer.load();
            if (a == Answer::DropBeforeStoring)
                return Reply::dropConnection();
            const auto* part = req.part("files");
            QMutexLocker l(&lock_);
            QString name = part->filename;
            if (docs_.contains(name))
                name = QStringLiteral("%1_%2").arg(next_).arg(name);
            ++next_;
            docs_.insert(name, part->data);
            order_ << name;
            const Reply ok = Reply::json(QJsonObject{{"message", "success"}, {"file", name}});
            if (a == Answer::Late)
                return ok.withDelay(late_ms.load());
            if (a == Answer::DropAfterStoring)
                return Reply::dropConnection();
            return ok;
        });
        server.on("GET", "newfilespaged", [this](const RecordedRequest&) {
            QMutexLocker l(&lock_);
            QJsonArray list;
            for (const QString& name : std::as_const(order_))
                if (!filed_.contains(name))
                    list.append(entry(name));
            return Reply::json(list);
        });
        server.onRegex("GET", "file/(.+)", [this](const RecordedRequest& req) {
            QMutexLocker l(&lock_);
            if (!docs_.contains(req.captures.value(0)))
                return Reply::error(404, "File not found");
            return Reply::raw(docs_.value(req.captures.value(0)), "application/pdf");
        });
        // A document filed to a patient leaves the inbox for the patient's files.
        server.onRegex("GET", "patfiles/([^/]+)", [this](const RecordedRequest& req) {
            QMutexLocker l(&lock_);
            QJsonArray list;
            for (auto it = filed_.constBegin(); it != filed_.constEnd(); ++it)
                if (it.value() == req.captures.value(0))
                    list.append(entry(it.key()));
            return Reply::json(list);
        });
        server.onRegex("GET", "fileinfo/(.+)", [this](const RecordedRequest& req) {
            QMutexLocker l(&lock_);
            const QString name = req.captures.value(0);
            if (!docs_.contains(name))
                return Reply::error(404, "File not found");
            QJsonObject doc = entry(name);
            doc.insert("patnum", filed_.contains(name) ? QJsonValue(filed_.value(name).toInt()) : QJsonValue());
            return Reply::json(doc);
        });
        server.onRegex("DELETE", "pfile/(.+)", [this](const RecordedRequest& req) {
            QMutexLocker l(&lock_);
            if (!docs_.remove(req.captures.value(0)))
                return Reply::error(404, "File not found");
            order_.removeAll(req.captures.value(0));
            return Reply::json(QJsonObject{{"message", "success"}});
        });
    }
    // The documents stored (inbox and patients' files), by name.
    QMap<QString, QByteArray> documents() const
    {
        QMutexLocker l(&lock_);
        return docs_;
    }
    // A colleague files the document to a patient.
    void file_to(const QString& name, const QString& patnum)
    {
        QMutexLocker l(&lock_);
        filed_.insert(name, patnum);
    }

private:
    QJsonObject entry(const QString& name) const
    {
        return QJsonObject{{"file", name}, {"created", QDateTime::currentDateTimeUtc().toString(Qt::ISODate)}};
    }

    FakeServer& server_;
    mutable QMutex lock_;
    QMap<QString, QByteArray> docs_;
    QStringList order_;
    QMap<QString, QString> filed_; // name to patient number
    int next_ = 100;
};

} // namespace

class TestScanwatch : public QObject {
    Q_OBJECT

    FakeServer server;
    QTemporaryDir idDir;
    std::unique_ptr<QTemporaryDir> scan;
    QMutex lock;
    QStringList lines;

    std::unique_ptr<QTemporaryDir> home;

    QString folder() const { return scan->path(); }

    // Arguments for a watcher process on this folder and this server; its
    // files readable and its folder writable for another user.
    QStringList watcherArgs(const QStringList& more)
    {
        for (const QString& dir : {idDir.path(), home->path()})
            ::chmod(QFile::encodeName(dir).constData(), 0777);
        // The test's own temporary folders above them may be private.
        for (const QString& start : {idDir.path(), home->path(), folder()}) {
            for (QDir up = QFileInfo(start).dir(); up.absolutePath().startsWith("/tmp/");
                 up = QFileInfo(up.absolutePath()).dir()) {
                struct stat st {};
                const QByteArray native = QFile::encodeName(up.absolutePath());
                if (::stat(native.constData(), &st) == 0 && (st.st_mode & 0011) != 0011)
                    ::chmod(native.constData(), (st.st_mode & 07777) | 0011);
            }
        }
        ::chmod(QFile::encodeName(idDir.filePath("machine-id")).constData(), 0644);
        ::chmod(QFile::encodeName(folder()).constData(), 0777);
        return QStringList{"--base-url", server.baseUrl(), "--machine-id", idDir.filePath("machine-id"),
                           "--folder", folder(), "--interval-ms", "200", "--recheck-ms", "300"}
            + more;
    }

    int passes() const { return server.requestsTo("GET", "/settings/system/" + kWs).size(); }

    // The watcher cannot know the writer: it leaves the file while the
    // writer rests after `half` bytes (written first when not yet), and
    // sends it once, whole, after the writer finished.
    void heldWhileTheWriterRests(WatcherProcess& watcher, PausedWriter& writer, const QString& path,
                                 const QByteArray& whole, qsizetype half)
    {
        const QString name = QFileInfo(path).fileName();
        if (QFileInfo(path).size() < half)
            QVERIFY(writer.write(whole.left(half), half));
        QTRY_VERIFY_WITH_TIMEOUT(
            watcher.said("[Scanwatch] Schreibzustand nicht erkennbar, Datei muss 8 s ruhen: " + path), 20000);
        const int seen = passes();
        QTRY_VERIFY_WITH_TIMEOUT(passes() >= seen + 2, 20000); // looked at again, and left
        QVERIFY2(uploadsOf(name).isEmpty(), qPrintable(watcher.lines().join('\n')));
        QVERIFY(QFile::exists(path));
        QVERIFY(writer.write(whole.mid(half), whole.size()));
        QVERIFY(writer.finish());
        QTRY_COMPARE_WITH_TIMEOUT(uploadsOf(name).size(), 1, 40000);
        // It stays until it has rested for the quiet period after the upload too.
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(path), 40000);
        QVERIFY(watcher.finish());
        QCOMPARE(uploadsOf(name).size(), 1);
        QCOMPARE(uploadsOf(name)[0].part("files")->data, whole);
    }
    QString file(const QString& name) const { return scan->filePath(name); }

    QStringList console()
    {
        QMutexLocker l(&lock);
        return lines;
    }

    void setScanpath(const QJsonValue& record)
    {
        server.on("GET", "settings/system/" + kWs, Reply::json(record));
    }

    // One whole check: its result, after every upload it started has ended.
    QString runCheck()
    {
        // Shared, not on this frame: a pass the watcher starts by itself
        // later reports to the latest check's callback.
        auto state = std::make_shared<std::pair<QString, bool>>();
        if (!scanwatch::check_for_files_async([state](const QString& r) {
                state->first = r;
                state->second = true;
            }))
            return QStringLiteral("<refused>");
        [&] { QTRY_VERIFY_WITH_TIMEOUT(state->second, 20000); }();
        [&] { QTRY_COMPARE_WITH_TIMEOUT(scanwatch::uploads_in_flight(), 0, 20000); }();
        return state->first;
    }

    QList<RecordedRequest> uploads() const { return server.requestsTo("POST", "/patfiles"); }
    // The uploads of one file name.
    QList<RecordedRequest> uploadsOf(const QString& name) const
    {
        QList<RecordedRequest> out;
        for (const RecordedRequest& r : uploads())
            if (r.part("files") && r.part("files")->filename == name)
                out << r;
        return out;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(server.start());
        QFile id(idDir.filePath("machine-id"));
        QVERIFY(id.open(QIODevice::WriteOnly));
        id.write(kWs.toUtf8() + "\n");
        id.close();
        wsuuid::set_machine_id_files({id.fileName()});
        scanwatch::set_console_sink([this](const QString& line) {
            QMutexLocker l(&lock);
            lines << line;
        });
    }

    void init()
    {
        config::reset_for_tests();
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
        servcon::invalidate_cache();
        set_interval_override(scanwatch::kCheckInterval, 20);
        // Passes are run by hand unless a test wants the watcher's own.
        set_interval_override(scanwatch::kRecheckDelay, 3600 * 1000);
        set_interval_override(scanwatch::kIncompleteRecheckDelay, 3600 * 1000);
        // Writers these tests cannot be seen by are judged by the size check
        // alone here; the quiet period has tests of its own.
        set_interval_override(scanwatch::kQuietPeriod, 0);
        set_interval_override("servcon.FILE_TIMEOUT", 30000);
        scanwatch::set_share_for_tests(false);
        scanwatch::reset_memory();
        home = std::make_unique<QTemporaryDir>();
        server.resetRoutes();
        server.clearLog();
        scan = std::make_unique<QTemporaryDir>();
        setScanpath(QJsonObject{{"scanpath", folder()}});
        server.on("POST", "patfiles", Reply::json(QJsonObject{{"file", "neu.pdf"}}));
        QMutexLocker l(&lock);
        lines.clear();
    }

    // Nothing of one test's uploads reaches the next one's log.
    void cleanup() { QTRY_COMPARE_WITH_TIMEOUT(scanwatch::uploads_in_flight(), 0, 60000); }

    void cleanupTestCase()
    {
        WorkerKeeper::instance().wait_idle(std::chrono::seconds(10));
        scanwatch::set_console_sink(nullptr);
        clear_interval_overrides();
    }

    // What the stability check lets through, by content.
    void stability_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("error"); // start of the failure, empty: passes

        const QByteArray pdf = fixtures::pages_a4(1);
        const QByteArray png = scanfix::make_image("PNG");
        const QByteArray jpg = scanfix::make_image("JPEG");
        const QByteArray gif = scanfix::make_image("GIF");
        const QByteArray docx = scanfix::make_docx("Befund");
        QTest::newRow("pdf") << "a.pdf" << pdf << "";
        QTest::newRow("pdf 50 bytes") << "a.pdf" << pdf.left(50) << "Datei zu klein (möglicherweise unvollständig): ";
        QTest::newRow("pdf truncated") << "a.pdf" << fixtures::truncated() << "PDF-Datei beschädigt: ";
        QTest::newRow("pdf garbage") << "a.pdf" << QByteArray(500, 'x') << "PDF-Datei beschädigt: ";
        QTest::newRow("png") << "a.png" << png << "";
        QTest::newRow("png truncated") << "a.png" << png.left(png.size() / 2) << "Bilddatei beschädigt: ";
        QTest::newRow("png cut before IEND") << "a.png" << png.left(png.size() - 12) << "Bilddatei beschädigt: ";
        QTest::newRow("jpg") << "a.jpg" << jpg << "";
        QTest::newRow("jpeg padded") << "a.jpeg" << jpg + QByteArray(16, '\0') << "";
        QTest::newRow("jpg truncated") << "a.jpg" << jpg.left(jpg.size() / 2) << "Bilddatei beschädigt: ";
        QTest::newRow("gif") << "a.gif" << gif << "";
        QTest::newRow("gif truncated") << "a.gif" << gif.left(gif.size() - 10) << "Bilddatei beschädigt: ";
        // Qt's reader fills the rows a cut BMP lacks: header and size decide.
        const QByteArray bmp = scanfix::make_image("BMP", 200);
        QByteArray bmp_unsized = bmp.left(bmp.size() - 700);
        bmp_unsized.replace(2, 4, QByteArray(4, '\0'));
        QTest::newRow("bmp") << "a.bmp" << bmp << "";
        QTest::newRow("bmp padded") << "a.bmp" << bmp + QByteArray(16, '\0') << "";
        QTest::newRow("bmp cut in half") << "a.bmp" << bmp.left(bmp.size() / 2) << "Bilddatei beschädigt: ";
        QTest::newRow("bmp cut, size field empty") << "a.bmp" << bmp_unsized << "Bilddatei beschädigt: ";
        // TIFF and WebP are decoded where the image plugins are installed.
        for (const char* fmt : {"tiff", "webp"}) {
            if (!QImageReader::supportedImageFormats().contains(fmt))
                continue;
            const QByteArray img = scanfix::make_image(fmt);
            const QString name = QStringLiteral("a.") + fmt;
            QTest::addRow("%s", fmt) << name << img << "";
            QTest::addRow("%s truncated", fmt) << name << img.left(img.size() / 2) << "Bilddatei beschädigt: ";
        }
        QTest::newRow("docx") << "a.docx" << docx << "";
        QTest::newRow("docx crc broken") << "a.docx" << scanfix::crc_broken_docx()
                                         << "Office-Datei beschädigt (ZIP-Fehler): ";
        QTest::newRow("docx truncated") << "a.docx" << docx.left(docx.size() - 30)
                                        << "Office-Datei beschädigt (ZIP-Fehler): ";
        QTest::newRow("odt not a zip") << "a.odt" << QByteArray(300, 'x') << "Office-Datei beschädigt (ZIP-Fehler): ";
        QTest::newRow("txt has no content test") << "a.txt" << QByteArray(300, 'x') << "";
        QTest::newRow("doc has no content test") << "a.doc" << QByteArray(300, 'x') << "";
    }

    void stability()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, data);
        QFETCH(QString, error);
        QVERIFY(scanfix::write(file(name), data));
        const scanwatch::Stability st = scanwatch::check_file_stability(file(name));
        QCOMPARE(st.ok, error.isEmpty());
        if (!error.isEmpty()) {
            QVERIFY2(st.error.startsWith(error), qPrintable(st.error));
            QVERIFY(st.error.contains(file(name)));
        } else {
            QCOMPARE(st.stamp.size, qint64(data.size()));
        }
    }

    // Pages as scanners write them at 600 dpi, each beyond what Qt's image
    // reader may allocate, are taken whole; cut ones and headers that claim
    // more pixels than any page has are refused without decoding them.
    void highResolutionScans_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<bool>("whole");
        const struct {
            const char* format;
            const char* name;
            int width;
            int height;
        } pages[] = {{"JPEG", "scan_a4_600dpi.jpg", 4961, 7016},
                     {"TIFF", "scan_a4_600dpi.tif", 4961, 7016},
                     {"PNG", "scan_6000px.png", 6000, 8485}};
        for (const auto& p : pages) {
            const QByteArray page = scanfix::scanned_page(p.format, p.width, p.height);
            if (page.isEmpty())
                continue;
            QTest::addRow("%s", p.name) << p.name << page << true;
            QTest::addRow("%s cut", p.name) << p.name << page.left(page.size() * 2 / 3) << false;
        }
        // IHDR of 100000 x 100000 RGB with valid CRCs and a few bytes of data.
        const auto chunk = [](const char* type, const QByteArray& body) {
            QByteArray c = QByteArray(type, 4) + body;
            const quint32 crc = quint32(crc32(0, reinterpret_cast<const Bytef*>(c.constData()), uInt(c.size())));
            QByteArray len(4, '\0'), sum(4, '\0');
            qToBigEndian(quint32(body.size()), len.data());
            qToBigEndian(crc, sum.data());
            return len + c + sum;
        };
        QByteArray ihdr(13, '\0');
        qToBigEndian(quint32(100000), ihdr.data());
        qToBigEndian(quint32(100000), ihdr.data() + 4);
        ihdr[8] = 8;
        ihdr[9] = 2;
        const QByteArray idat = qCompress(QByteArray(200, '\0')).mid(4); // zlib stream without Qt's length
        QTest::newRow("png claiming 100000 x 100000")
            << "riesig.png" << QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", idat)
                                   + chunk("IEND", {})
            << false;
    }
    void highResolutionScans()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, data);
        QFETCH(bool, whole);
        QVERIFY(scanfix::write(file(name), data));
        if (!whole) {
            QVERIFY(scanwatch::check_content(file(name)).startsWith("Bilddatei beschädigt: " + file(name)));
            return;
        }
        QImageReader header(file(name));
        const QSize size = header.size();
        QVERIFY(qint64(size.width()) * size.height() * 4 > qint64(QImageReader::allocationLimit()) << 20);
        QCOMPARE(runCheck(), QString("Es wurde 1 Datei gefunden und wird hochgeladen..."));
        QCOMPARE(uploads().size(), 1);
        QCOMPARE(uploads()[0].part("files")->data, data);
        QVERIFY(!QFile::exists(file(name)));
    }

    // A small archive that unpacks to far more than the bound is refused
    // without being unpacked to its end.
    void zipBound()
    {
        const QByteArray bomb = scanfix::make_zip({{"content.xml", QByteArray(4 << 20, '\0')}});
        QVERIFY(bomb.size() < 100000);
        QVERIFY(scanfix::write(file("gross.odt"), bomb));
        QVERIFY(scanwatch::check_content(file("gross.odt")).isEmpty());
        scanwatch::set_max_zip_total(1 << 20);
        const QString error = scanwatch::check_content(file("gross.odt"));
        scanwatch::set_max_zip_total(0);
        QCOMPARE(error, "Office-Datei beschädigt: " + file("gross.odt") + " — entpackter Inhalt zu groß");
    }

    // A writer the watcher cannot see (another user's file, so no lease, and
    // written before the folder was watched): the size decides.
    void growingFileIsLeft()
    {
        if (::geteuid() != 0)
            QSKIP("giving a file to another user needs root");
        // Long enough that a busy machine never stalls the writer for a whole interval.
        set_interval_override(scanwatch::kCheckInterval, 100);
        const QString path = file("wachsend.pdf");
        QVERIFY(scanfix::write(path, fixtures::pages_a4(1)));
        QCOMPARE(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
        WithoutLeaseCapability no_lease;
        QVERIFY(no_lease.ok());
        std::atomic<bool> stop{false};
        std::atomic<int> appends{0};
        std::thread writer([&] {
            QFile f(path);
            f.open(QIODevice::Append);
            while (!stop) {
                f.write(QByteArray(10, ' '));
                f.flush();
                ++appends;
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        });
        const scanwatch::Stability st = scanwatch::check_file_stability(path);
        stop = true;
        writer.join();
        QVERIFY(!st.ok);
        QCOMPARE(st.error, "Dateigröße nach 5 Versuchen instabil: " + path);

        const QString result = runCheck(); // the same file, now at rest, passes
        QCOMPARE(result, QString("Es wurde 1 Datei gefunden und wird hochgeladen..."));
    }

    // A writer that opened the file before the watcher started, watched by
    // another user (no lease on the writer's file, and the folder's watch
    // began after the open): the file is taken only once it has lain still
    // for the quiet period, so the pause of the writer loses nothing.
    void writerBeforeWatcherAsAnotherUser()
    {
        if (::geteuid() != 0)
            QSKIP("a watcher as another user needs root");
        QByteArray whole;
        for (int i = 0; whole.size() < 13090; ++i)
            whole += QStringLiteral("Arztbrief Zeile %1: Befund unauffällig.\n").arg(i, 4).toUtf8();
        whole.truncate(13090);
        const QString path = file("brief.txt");
        PausedWriter writer(path);
        QVERIFY(writer.write(whole.left(6545), 6545));

        WatcherProcess watcher(watcherArgs({"--uid", "65534", "--quiet-ms", "8000"}), home->path());
        heldWhileTheWriterRests(watcher, writer, path, whole, 6545);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(watcher.said("[Upload] Upload erfolgreich: brief.txt"));
    }

    // On a share neither a lease nor the folder's watch sees a writer, even
    // one that starts after the watcher: the quiet period holds the file.
    void shareWriterUnseen()
    {
        WatcherProcess watcher(watcherArgs({"--share", "--quiet-ms", "8000"}), home->path());
        QTRY_VERIFY_WITH_TIMEOUT(watcher.said("[Check] Keine neuen Dateien gefunden."), 20000);
        const QByteArray whole = scanfix::complete_file("csv");
        const QString path = file("labor.csv");
        PausedWriter writer(path);
        heldWhileTheWriterRests(watcher, writer, path, whole, 1000);
    }

    // Two workstations watch one folder: each file reaches the archive once.
    void twoWatchersUploadEachFileOnce()
    {
        // Slow answers, so both watchers find the files while the other sends.
        server.on("POST", "patfiles", Reply::json(QJsonObject{{"file", "neu.pdf"}}).withDelay(1500));
        QMap<QString, QByteArray> files;
        for (int i = 1; i <= 3; ++i) {
            const QString name = QStringLiteral("befund_%1.pdf").arg(i);
            files.insert(name, fixtures::pages_a4(i));
            QVERIFY(scanfix::write(file(name), files.value(name)));
        }
        WatcherProcess first(watcherArgs({}), home->path());
        WatcherProcess second(watcherArgs({}), home->path());
        QTRY_VERIFY_WITH_TIMEOUT(QDir(folder()).entryList(QDir::Files).isEmpty(), 60000);
        QVERIFY(first.finish());
        QVERIFY(second.finish());
        QMap<QString, QByteArray> sent;
        for (const RecordedRequest& r : uploads()) {
            const QString name = r.part("files")->filename;
            QVERIFY2(!sent.contains(name), qPrintable(name + " sent twice"));
            sent.insert(name, r.part("files")->data);
        }
        QCOMPARE(sent, files);
    }

    // A file closed after its first half is refused, then completed by a
    // second open: no folder event reports that, the watcher looks again by
    // itself and sends it once, whole.
    void completedBySecondOpenTakenWhole()
    {
        set_interval_override(scanwatch::kRecheckDelay, 50);
        set_interval_override(scanwatch::kIncompleteRecheckDelay, 100);
        const QByteArray pdf = fixtures::pages_a4(3);
        const QString path = file("stapel.pdf");
        QVERIFY(scanfix::write(path, pdf.left(pdf.size() / 2)));
        auto results = std::make_shared<QStringList>();
        QVERIFY(scanwatch::check_for_files_async([results](const QString& r) { *results << r; }));
        QTRY_VERIFY_WITH_TIMEOUT(results->join('|').contains("stapel.pdf nicht übernommen: PDF unvollständig"), 10000);
        const int told = passes();
        QTRY_VERIFY_WITH_TIMEOUT(passes() >= told + 2, 10000); // still looked at
        QCOMPARE(uploads().size(), 0);
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::Append));
            QCOMPARE(f.write(pdf.mid(pdf.size() / 2)), pdf.size() - pdf.size() / 2);
        }
        QTRY_COMPARE_WITH_TIMEOUT(uploads().size(), 1, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(scanwatch::uploads_in_flight(), 0, 10000);
        QCOMPARE(uploads()[0].part("files")->data, pdf);
        QVERIFY(!QFile::exists(path));
        // Gone: nothing left to look at, the passes stop.
        QTRY_VERIFY_WITH_TIMEOUT(scanwatch::held_back().isEmpty(), 10000);
        set_interval_override(scanwatch::kRecheckDelay, 3600 * 1000);
    }

    // A refused file that stays the same is looked at for a day, not for ever.
    void refusedFileLookedAtForADayOnly()
    {
        set_interval_override(scanwatch::kRecheckDelay, 50);
        set_interval_override(scanwatch::kIncompleteRecheckDelay, 50);
        set_interval_override(scanwatch::kIncompleteWatch, 1500);
        QVERIFY(scanfix::write(file("cut.pdf"), fixtures::pages_a4(1).left(500)));
        auto results = std::make_shared<QStringList>();
        QVERIFY(scanwatch::check_for_files_async([results](const QString& r) { *results << r; }));
        QTRY_VERIFY_WITH_TIMEOUT(results->join('|').contains("cut.pdf nicht übernommen"), 10000);
        // Passes go on while the "day" lasts, then stop.
        QTRY_VERIFY_WITH_TIMEOUT([&] {
            const int before = passes();
            QTest::qWait(500);
            return !scanwatch::check_running() && passes() == before;
        }(), 20000);
        QCOMPARE(scanwatch::held_back(), (QList<scanwatch::HeldBack>{{"cut.pdf", "PDF unvollständig (Dateiende fehlt)"}}));
        set_interval_override(scanwatch::kRecheckDelay, 3600 * 1000);
        set_interval_override(scanwatch::kIncompleteWatch, scanwatch::INCOMPLETE_WATCH_MS);
    }

    void twoFilesUploadedAndDeleted()
    {
        const QByteArray pdf = fixtures::pages_a4(1);
        const QByteArray png = scanfix::make_image("PNG");
        QVERIFY(scanfix::write(file("b befund.pdf"), pdf));
        QVERIFY(scanfix::write(file("a.png"), png));
        QCOMPARE(runCheck(), QString("Es wurden 2 Dateien gefunden und werden hochgeladen..."));
        const QList<RecordedRequest> up = uploads();
        QCOMPARE(up.size(), 2);
        QMap<QString, QByteArray> sent;
        for (const RecordedRequest& r : up) {
            const auto* part = r.part("files");
            QVERIFY(part);
            sent[part->filename] = part->data;
            QVERIFY(r.part("type"));
            QCOMPARE(r.bearerToken(), QString("tok"));
        }
        QCOMPARE(sent.value("b befund.pdf"), pdf);
        QCOMPARE(sent.value("a.png"), png);
        QVERIFY(!QFile::exists(file("b befund.pdf")));
        QVERIFY(!QFile::exists(file("a.png")));
        QVERIFY(console().contains("[Upload] Upload erfolgreich: a.png"));
        QCOMPARE(runCheck(), QString("Keine neuen Dateien gefunden."));
    }

    // Only the server's confirmation lets a file go: a proxy's page or a
    // refusal leaves it for the next check, which sends it once more.
    void unconfirmedUploadKeepsFile_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<QString>("line");
        QTest::newRow("proxy page") << Reply::raw("<!DOCTYPE html><html><body>WLAN-Anmeldung</body></html>", "text/html")
                                    << "[Upload] Fehler beim Upload: Unerwartete Antwort des Servers. (brief.pdf)";
        QTest::newRow("record naming nothing") << Reply::json(QJsonObject{{"message", "success"}})
                                               << "[Upload] Fehler beim Upload: Unerwartete Antwort des Servers. (brief.pdf)";
        QTest::newRow("500") << Reply::error(500, "kaputt") << "[Upload] Fehler beim Upload: kaputt (brief.pdf)";
    }

    void unconfirmedUploadKeepsFile()
    {
        QFETCH(Reply, reply);
        QFETCH(QString, line);
        server.on("POST", "patfiles", reply);
        const QByteArray pdf = fixtures::pages_a4(1);
        QVERIFY(scanfix::write(file("brief.pdf"), pdf));
        QCOMPARE(runCheck(), QString("Es wurde 1 Datei gefunden und wird hochgeladen..."));
        QVERIFY(QFile::exists(file("brief.pdf")));
        QVERIFY2(console().contains(line), qPrintable(console().join('\n')));
        // Not in flight any more: the next check tries again.
        FakeInbox inbox(server);
        QCOMPARE(runCheck(), QString("Es wurde 1 Datei gefunden und wird hochgeladen..."));
        QVERIFY(!QFile::exists(file("brief.pdf")));
        QCOMPARE(inbox.documents(), (QMap<QString, QByteArray>{{"brief.pdf", pdf}}));
    }

    // An upload that got no answer after it had left may have been stored:
    // before it is sent again the inbox is asked, so one scan is one
    // document; one that did not arrive is sent again.
    void unansweredUploadReachesInboxOnce_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("answer");
        QTest::addColumn<int>("sends");
        QTest::newRow("answer after the time-out") << "langsam.pdf" << int(FakeInbox::Answer::Late) << 1;
        QTest::newRow("dropped after storing") << "langsam.pdf" << int(FakeInbox::Answer::DropAfterStoring) << 1;
        QTest::newRow("dropped before storing") << "langsam.pdf" << int(FakeInbox::Answer::DropBeforeStoring) << 2;
        QTest::newRow("no PDF, by its arrival") << "befund.txt" << int(FakeInbox::Answer::Late) << 1;
    }

    void unansweredUploadReachesInboxOnce()
    {
        QFETCH(QString, name);
        QFETCH(int, answer);
        QFETCH(int, sends);
        FakeInbox inbox(server);
        // A scan of that name from earlier is in the inbox already.
        const QByteArray older = name.endsWith(".pdf") ? fixtures::pages_a4(2) : scanfix::complete_file("txt") + "alt";
        QVERIFY(scanfix::write(file(name), older));
        QCOMPARE(runCheck(), QString("Es wurde 1 Datei gefunden und wird hochgeladen..."));
        QVERIFY(!QFile::exists(file(name)));

        const QByteArray scan = name.endsWith(".pdf") ? fixtures::pages_a4(1) : scanfix::complete_file("txt");
        QVERIFY(scanfix::write(file(name), scan));
        set_interval_override("servcon.FILE_TIMEOUT", 400);
        inbox.answer = FakeInbox::Answer(answer);
        QCOMPARE(runCheck(), QString("Es wurde 1 Datei gefunden und wird hochgeladen..."));
        QVERIFY(QFile::exists(file(name)));
        QVERIFY(console().contains(
            "[Upload] Upload ohne Server-Antwort, vor einem neuen Versuch wird im Eingang nachgesehen: " + name));
        inbox.answer = FakeInbox::Answer::Confirm;
        for (int i = 0; i < 3; ++i)
            runCheck();
        QVERIFY(!QFile::exists(file(name)));
        QCOMPARE(uploadsOf(name).size(), 1 + sends);
        QList<QByteArray> copies;
        for (const QByteArray& d : inbox.documents())
            if (d == scan)
                copies << d;
        QCOMPARE(copies.size(), 1);
        QCOMPARE(inbox.documents().size(), 2); // the earlier scan and this one
        if (sends == 1)
            QVERIFY(console().contains("[Upload] Upload bestätigt (im Archiv gefunden): " + name));
    }

    // Where the inbox cannot be read, nothing is sent blindly: the file
    // waits for a check that can look.
    void unansweredUploadWaitsForReadableInbox()
    {
        FakeInbox inbox(server);
        const QByteArray scan = fixtures::pages_a4(1);
        QVERIFY(scanfix::write(file("langsam.pdf"), scan));
        set_interval_override("servcon.FILE_TIMEOUT", 400);
        inbox.answer = FakeInbox::Answer::Late;
        runCheck();
        server.on("GET", "newfilespaged", Reply::raw("<html><body>Proxy</body></html>", "text/html"));
        inbox.answer = FakeInbox::Answer::Confirm;
        runCheck();
        QVERIFY(QFile::exists(file("langsam.pdf")));
        QCOMPARE(uploadsOf("langsam.pdf").size(), 1);
        QVERIFY(console().contains("[Upload] Upload ohne Server-Antwort, Nachsehen fehlgeschlagen (Eingang nicht lesbar: "
                                   "Unerwartete Antwort des Servers.), nächste Prüfung: langsam.pdf"));
        inbox.install();
        runCheck();
        // The late answer had stored it: found, not sent again.
        QVERIFY(!QFile::exists(file("langsam.pdf")));
        QCOMPARE(uploadsOf("langsam.pdf").size(), 1);
    }

    // The watcher killed after the upload left, before its answer: started
    // again, it looks before it sends, and the scan is one document.
    void killedAfterUploadLeftLooksAfterRestart()
    {
        FakeInbox inbox(server);
        inbox.answer = FakeInbox::Answer::Late;
        inbox.late_ms = 20000;
        const QByteArray scan = fixtures::pages_a4(1);
        QVERIFY(scanfix::write(file("absturz.pdf"), scan));
        {
            WatcherProcess first(watcherArgs({}), home->path());
            QVERIFY(server.waitForRequestsTo("POST", "/patfiles", 1, 30000));
            QTest::qWait(1000);
            first.kill();
        }
        QVERIFY(QFile::exists(file("absturz.pdf")));
        QVERIFY(QFile::exists(home->filePath(".quendal/scan_unanswered.json")));
        inbox.answer = FakeInbox::Answer::Confirm;
        WatcherProcess second(watcherArgs({}), home->path());
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(file("absturz.pdf")), 30000);
        QVERIFY(second.finish());
        QVERIFY2(second.said("[Upload] Upload bestätigt (im Archiv gefunden): absturz.pdf"),
                 qPrintable(second.lines().join('\n')));
        QCOMPARE(uploadsOf("absturz.pdf").size(), 1);
        QCOMPARE(inbox.documents(), (QMap<QString, QByteArray>{{"absturz.pdf", scan}}));
        QCOMPARE(QFile::exists(home->filePath(".quendal/scan_unanswered.json")), true);
        QFile list(home->filePath(".quendal/scan_unanswered.json"));
        QVERIFY(list.open(QIODevice::ReadOnly));
        QCOMPARE(QJsonDocument::fromJson(list.readAll()).object(), QJsonObject());
    }

    // The answer dropped, a colleague files the document to a patient before
    // the look: it is found in the patient's files, also under the numbered
    // name an older scan of that name makes the server give it.
    void filedBeforeTheLookFoundWithThePatient_data()
    {
        QTest::addColumn<bool>("older");
        QTest::newRow("own name") << false;
        QTest::newRow("numbered name") << true;
    }

    void filedBeforeTheLookFoundWithThePatient()
    {
        QFETCH(bool, older);
        FakeInbox inbox(server);
        if (older) {
            QVERIFY(scanfix::write(file("befund.pdf"), fixtures::pages_a4(2)));
            runCheck();
            QVERIFY(!QFile::exists(file("befund.pdf")));
            inbox.file_to("befund.pdf", "1001");
        }
        const QByteArray scan = fixtures::pages_a4(1);
        QVERIFY(scanfix::write(file("befund.pdf"), scan));
        inbox.answer = FakeInbox::Answer::DropAfterStoring;
        runCheck();
        QVERIFY(QFile::exists(file("befund.pdf")));
        const QString stored = older ? QStringLiteral("101_befund.pdf") : QStringLiteral("befund.pdf");
        QVERIFY(inbox.documents().contains(stored));
        inbox.file_to(stored, "1001");
        inbox.answer = FakeInbox::Answer::Confirm;
        runCheck();
        QVERIFY2(!QFile::exists(file("befund.pdf")), qPrintable(console().join('\n')));
        QCOMPARE(uploadsOf("befund.pdf").size(), older ? 2 : 1);
        QCOMPARE(inbox.documents().size(), older ? 2 : 1);
        QVERIFY(console().contains("[Upload] Upload bestätigt (im Archiv gefunden): befund.pdf"));
    }

    // A look that cannot be made, for any reason, arms the next one by
    // itself and says what failed: the scan never lies unsent until another
    // file arrives.
    void failedLookArmsTheNext_data()
    {
        QTest::addColumn<QString>("failing");
        QTest::addColumn<QString>("said");
        QTest::newRow("settings unreadable") << "GET settings/system/" + kWs
                                             << "Fehler beim Scan: Arbeitsplatz-Einstellungen nicht lesbar: ";
        QTest::newRow("inbox unreadable") << "GET newfilespaged" << "";
    }

    void failedLookArmsTheNext()
    {
        QFETCH(QString, failing);
        QFETCH(QString, said);
        FakeInbox inbox(server);
        const QByteArray scan = fixtures::pages_a4(1);
        QVERIFY(scanfix::write(file("langsam.pdf"), scan));
        inbox.answer = FakeInbox::Answer::DropAfterStoring;
        runCheck();
        inbox.answer = FakeInbox::Answer::Confirm;
        const QStringList route = failing.split(' ');
        server.on(route[0], route[1], Reply::error(503, "Wartung"));
        set_interval_override(scanwatch::kRecheckDelay, 300);
        set_interval_override(scanwatch::kIncompleteRecheckDelay, 300);
        const QString result = runCheck();
        if (!said.isEmpty())
            QVERIFY2(result.startsWith(said), qPrintable(result));
        else
            QTRY_VERIFY_WITH_TIMEOUT(console().contains("[Upload] Upload ohne Server-Antwort, Nachsehen fehlgeschlagen "
                                                        "(Eingang nicht lesbar: Wartung), nächste Prüfung: langsam.pdf"),
                                     10000);
        QVERIFY(QFile::exists(file("langsam.pdf")));
        // The server is back; nothing in the folder changes, and yet the
        // watcher looks again by itself and finds the scan stored.
        if (failing.contains("settings"))
            setScanpath(QJsonObject{{"scanpath", folder()}});
        else
            inbox.install();
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(file("langsam.pdf")), 20000);
        QCOMPARE(uploadsOf("langsam.pdf").size(), 1);
        QCOMPARE(inbox.documents().size(), 1);
    }

    // A writer nothing here can see (a share; another user's file opened
    // before the watch) that rests longer than the quiet period: the half
    // sent first stays in the folder while the file may still change, the
    // whole file follows, and the half is taken out of the inbox again.
    void writerRestingPastQuietPeriodEndsWhole()
    {
        FakeInbox inbox(server);
        scanwatch::set_share_for_tests(true);
        const auto unshare = qScopeGuard([] { scanwatch::set_share_for_tests(false); });
        set_interval_override(scanwatch::kQuietPeriod, 300);
        const QByteArray whole = scanfix::complete_file("txt");
        const QString path = file("brief.txt");
        PausedWriter writer(path);
        const qsizetype half = whole.size() / 2;
        QVERIFY(writer.write(whole.left(half), half));
        // The writer rests past the quiet period: its first half goes.
        QTRY_VERIFY_WITH_TIMEOUT((runCheck(), uploadsOf("brief.txt").size() == 1), 20000);
        QCOMPARE(uploadsOf("brief.txt")[0].part("files")->data, whole.left(half));
        QVERIFY(QFile::exists(path));
        QVERIFY(console().contains("[Upload] Upload erfolgreich, Datei bleibt, bis sie 0.3 s unverändert ist: brief.txt"));
        QVERIFY(writer.write(whole.mid(half), whole.size()));
        QVERIFY(writer.finish());
        QTRY_VERIFY_WITH_TIMEOUT((runCheck(), !QFile::exists(path)), 20000);
        QCOMPARE(uploadsOf("brief.txt").size(), 2);
        QCOMPARE(inbox.documents().values(), QList<QByteArray>{whole});
        QCOMPARE(server.requestsTo("DELETE", "/pfile/brief.txt").size(), 1);
    }

    // The file changes, or a writer opens it, while it is on its way: it is
    // kept, looked at again by the watcher itself, and sent again whole.
    void changedDuringUploadKeptAndSentAgain_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("new file renamed over it") << "rename";
        QTest::newRow("rewritten in place, same size") << "rewrite";
        QTest::newRow("rewritten, size and time as before") << "rewrite-back";
        QTest::newRow("opened for writing, nothing written yet") << "open";
        QTest::newRow("appended to, the writer pauses") << "append";
    }

    void changedDuringUploadKeptAndSentAgain()
    {
        QFETCH(QString, how);
        set_interval_override(scanwatch::kRecheckDelay, 50);
        const QString path = file("Arztbrief Schmidt.txt");
        const QByteArray first = scanfix::complete_file("txt");
        const QByteArray tail = "Mit freundlichen Grüßen\nDr. med. Muster\n";
        QByteArray last = first + tail;
        if (how == "rename")
            last = scanfix::complete_file("csv");
        if (how.startsWith("rewrite")) {
            last = first;
            last[10] = '*';
        }
        QVERIFY(scanfix::write(path, first));
        std::atomic<int> held{-1}; // a thread of this process holds it open for writing
        const auto close_held = qScopeGuard([&] {
            if (held >= 0)
                ::close(held);
        });
        std::atomic<int> calls{0};
        server.onRegex("DELETE", "pfile/.+").reply(Reply::json(QJsonObject{{"message", "success"}}));
        server.on("POST", "patfiles", [&](const RecordedRequest&) {
            if (calls++ > 0)
                return Reply::json(QJsonObject{{"file", "2_x.pdf"}});
            if (how == "rename") {
                scanfix::write(path + ".tmp", last);
                ::rename(QFile::encodeName(path + ".tmp").constData(), QFile::encodeName(path).constData());
            } else if (how == "rewrite") {
                scanfix::write(path, last);
                QFile f(path);
                f.open(QIODevice::ReadWrite);
                f.setFileTime(QDateTime::currentDateTime().addSecs(5), QFileDevice::FileModificationTime);
            } else if (how == "rewrite-back") {
                // Only the change time, which no one can set, still tells.
                struct stat before {};
                ::stat(QFile::encodeName(path).constData(), &before);
                scanfix::write(path, last);
                const struct timespec times[2] = {before.st_atim, before.st_mtim};
                ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0);
            } else {
                const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
                if (how == "append")
                    (void)!::write(fd, tail.constData(), size_t(tail.size()));
                held = fd;
            }
            return Reply::json(QJsonObject{{"file", "x.pdf"}});
        });
        auto results = std::make_shared<QStringList>();
        QVERIFY(scanwatch::check_for_files_async([results](const QString& r) { *results << r; }));
        const QString kept = how == "open" ? "[Upload] Upload erfolgreich, Datei wird noch geschrieben und bleibt: "
                                           : "[Upload] Upload erfolgreich, Datei wurde inzwischen geändert und bleibt: ";
        QTRY_VERIFY_WITH_TIMEOUT(console().contains(kept + "Arztbrief Schmidt.txt"), 10000);
        QCOMPARE(uploads().size(), 1);
        QCOMPARE(uploads()[0].part("files")->data, first);
        QVERIFY(QFile::exists(path));
        if (held >= 0) {
            // Looked at again and held while the writer rests.
            QTRY_VERIFY_WITH_TIMEOUT(console().contains("[Scanwatch] Datei wird noch geschrieben: " + path), 10000);
            QCOMPARE(uploads().size(), 1);
            if (how == "open")
                QCOMPARE(::write(held, tail.constData(), size_t(tail.size())), ssize_t(tail.size()));
            ::close(held.exchange(-1));
        }
        QTRY_COMPARE_WITH_TIMEOUT(uploads().size(), 2, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(path), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(scanwatch::uploads_in_flight(), 0, 10000);
        QCOMPARE(uploads()[1].part("files")->data, last);
        // What the first upload stored is no document of its own.
        QCOMPARE(server.requestsTo("DELETE", "/pfile/x.pdf").size(), 1);
        set_interval_override(scanwatch::kRecheckDelay, 3600 * 1000);
    }

    // A writer that pauses with the file open, for every type the watcher
    // takes: nothing is sent while it holds the file, however long it rests,
    // and what is sent at last is the whole file. "another user's file" is
    // one no lease can be taken on (a scanner writing over Samba as its own
    // user, a client without CAP_LEASE): the watch on the folder holds it.
    void pausedWriterLosesNothing_data()
    {
        QTest::addColumn<QString>("ext");
        QTest::addColumn<bool>("foreign");
        for (const QString& pattern : scanwatch::patterns()) {
            const QByteArray ext = pattern.mid(2).toLatin1();
            QTest::addRow("%s", ext.constData()) << QString(ext) << false;
            QTest::addRow("%s, another user's file", ext.constData()) << QString(ext) << true;
        }
    }

    void pausedWriterLosesNothing()
    {
        QFETCH(QString, ext);
        QFETCH(bool, foreign);
        const QByteArray whole = scanfix::complete_file(ext);
        if (whole.isEmpty())
            QSKIP("this image format cannot be written here");
        if (foreign && ::geteuid() != 0)
            QSKIP("giving a file to another user needs root");
        // The watcher is at work before the scanner starts.
        QCOMPARE(runCheck(), QString("Keine neuen Dateien gefunden."));
        const QString path = file("Arztbrief Schmidt." + ext);
        PausedWriter writer(path);
        const qsizetype half = whole.size() / 2;
        QVERIFY(writer.write(whole.left(half), half));
        std::optional<WithoutLeaseCapability> no_lease;
        if (foreign) {
            QCOMPARE(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
            no_lease.emplace();
            QVERIFY(no_lease->ok());
            QCOMPARE(lease_error(path), EACCES);
        } else {
            QCOMPARE(lease_error(path), EAGAIN);
        }
        // However often it is looked at while the writer rests.
        for (int pass = 0; pass < 3; ++pass) {
            QCOMPARE(runCheck(), QString("Keine neuen Dateien gefunden."));
            QCOMPARE(uploads().size(), 0);
        }
        QCOMPARE(console().count("[Scanwatch] Datei wird noch geschrieben: " + path), 3);
        QCOMPARE(scanwatch::files_pending(), 0);
        QVERIFY(writer.write(whole.mid(half), whole.size()));
        QVERIFY(writer.finish());
        QCOMPARE(runCheck(), QString("Es wurde 1 Datei gefunden und wird hochgeladen..."));
        QCOMPARE(uploads().size(), 1);
        QCOMPARE(uploads()[0].part("files")->data, whole);
        QVERIFY(!QFile::exists(path));
    }

    // A held file is looked at again on the timer, with no folder event,
    // until its writer lets go; then it goes at once, whole.
    void heldFileLookedAtAgainUntilLetGo()
    {
        set_interval_override(scanwatch::kRecheckDelay, 50);
        const QByteArray whole = scanfix::complete_file("txt");
        const QString path = file("brief.txt");
        PausedWriter writer(path);
        QVERIFY(writer.write(whole.left(1000), 1000));
        auto results = std::make_shared<QStringList>();
        QVERIFY(scanwatch::check_for_files_async([results](const QString& r) { *results << r; }));
        // More passes than a file refused as unchanged ever got.
        QTRY_VERIFY_WITH_TIMEOUT(console().count("[Scanwatch] Datei wird noch geschrieben: " + path) >= 4, 10000);
        QCOMPARE(uploads().size(), 0);
        QVERIFY(writer.write(whole.mid(1000), whole.size()));
        QVERIFY(writer.finish());
        QTRY_VERIFY_WITH_TIMEOUT(results->contains("Es wurde 1 Datei gefunden und wird hochgeladen..."), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(scanwatch::uploads_in_flight(), 0, 10000);
        QCOMPARE(uploads().size(), 1);
        QCOMPARE(uploads()[0].part("files")->data, whole);
        QVERIFY(!QFile::exists(path));
        QVERIFY(!results->join('|').contains("nicht übernommen"));
        set_interval_override(scanwatch::kRecheckDelay, 3600 * 1000);
    }

    // Damaged and unfinished files: the first pass says nothing (the file
    // may still be coming), the next one that finds it unchanged names it
    // once; it is never uploaded and stays in the folder.
    void incompleteFilesNamedOnceAndKept_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("reason");
        const QByteArray pdf = fixtures::pages_a4(3);
        const QByteArray jpg = scanfix::make_image("JPEG", 256);
        const QByteArray png = scanfix::make_image("PNG");
        for (int percent : {10, 50, 90, 99})
            QTest::addRow("pdf cut at %d %%", percent) << "scan.pdf" << pdf.left(pdf.size() * percent / 100)
                                                      << "PDF unvollständig (Dateiende fehlt)";
        QTest::newRow("pdf cut, end marker put after it")
            << "scan.pdf" << pdf.left(pdf.size() / 2) + "\n%%EOF\n" << "PDF beschädigt (Aufbau fehlerhaft)";
        QTest::newRow("page-tree loop") << "scan.pdf" << fixtures::page_tree_loop() << "PDF ohne lesbare Seite";
        QTest::newRow("jpeg cut, end marker put after it")
            << "foto.jpg" << jpg.left(jpg.size() / 2) + "\xff\xd9" << "Bild unvollständig oder beschädigt";
        QTest::newRow("two jpegs in one file") << "foto.jpg" << jpg + jpg << "Bild unvollständig oder beschädigt";
        QTest::newRow("png with data after its end") << "bild.png" << png + "weiter" << "Bild unvollständig oder beschädigt";
        QTest::newRow("too small") << "scan.pdf" << pdf.left(60) << "Datei zu klein";
    }
    void incompleteFilesNamedOnceAndKept()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, data);
        QFETCH(QString, reason);
        QVERIFY(scanfix::write(file(name), data));
        QCOMPARE(runCheck(), QString("Keine neuen Dateien gefunden."));
        QCOMPARE(scanwatch::files_pending(), 1);
        QCOMPARE(runCheck(), "Keine neuen Dateien gefunden. " + name + " nicht übernommen: " + reason);
        QCOMPARE(scanwatch::files_pending(), 0);
        QCOMPARE(runCheck(), QString("Keine neuen Dateien gefunden."));
        QCOMPARE(uploads().size(), 0);
        QCOMPARE(scanfix::read(file(name)), data);
    }

    // Sound files at their edges still pass.
    void completeFilesAtTheirEdges_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("data");
        const QByteArray pdf = fixtures::pages_a4(1);
        QTest::newRow("pdf with 4 KB of padding") << "a.pdf" << pdf + QByteArray(4096, ' ');
        QTest::newRow("pdf padded with line ends and zeros") << "a.pdf" << pdf + QByteArray("\r\n\0\0\n", 5);
        QTest::newRow("jpeg padded") << "a.jpg" << scanfix::make_image("JPEG", 256) + QByteArray(64, '\0');
        QTest::newRow("png padded") << "a.png" << scanfix::make_image("PNG") + QByteArray(8, '\0');
    }
    void completeFilesAtTheirEdges()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, data);
        QVERIFY(scanfix::write(file(name), data));
        QCOMPARE(runCheck(), QString("Es wurde 1 Datei gefunden und wird hochgeladen..."));
        QCOMPARE(uploads().size(), 1);
        QCOMPARE(uploads()[0].part("files")->data, data);
    }

    // A scanner that stops for longer than the check interval: the file is
    // left alone, the watcher looks again by itself, and the whole scan is
    // what arrives.
    void pausingWriterTakenWhenDone()
    {
        set_interval_override(scanwatch::kRecheckDelay, 100);
        const QByteArray pdf = fixtures::pages_a4(3);
        const QString path = file("stapel.pdf");
        QVERIFY(scanfix::write(path, pdf.left(pdf.size() / 4)));
        auto results = std::make_shared<QStringList>();
        QVERIFY(scanwatch::check_for_files_async([results](const QString& r) { *results << r; }));
        QTRY_COMPARE_WITH_TIMEOUT(results->size(), 1, 10000);
        QCOMPARE(results->first(), QString("Keine neuen Dateien gefunden."));
        QCOMPARE(uploads().size(), 0);
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::Append));
            f.write(pdf.mid(pdf.size() / 4));
        }
        QTRY_VERIFY_WITH_TIMEOUT(results->contains("Es wurde 1 Datei gefunden und wird hochgeladen..."), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(scanwatch::uploads_in_flight(), 0, 10000);
        QCOMPARE(uploads().size(), 1);
        QCOMPARE(uploads()[0].part("files")->data, pdf);
        QVERIFY(!QFile::exists(path));
        QVERIFY(!results->join('|').contains("nicht übernommen"));
        set_interval_override(scanwatch::kRecheckDelay, 3600 * 1000);
    }

    // A second name of a file outside the folder is not taken: uploading
    // and removing it would send that file and keep it.
    void hardLinkRefused()
    {
        QTemporaryDir outside;
        const QByteArray pdf = fixtures::pages_a4(1);
        QVERIFY(scanfix::write(outside.filePath("akte.pdf"), pdf));
        QCOMPARE(::link(QFile::encodeName(outside.filePath("akte.pdf")).constData(),
                        QFile::encodeName(file("akte.pdf")).constData()),
                 0);
        QCOMPARE(runCheck(), QString("Keine neuen Dateien gefunden. akte.pdf nicht übernommen: Datei hat mehrere "
                                     "Verweise (harter Link)"));
        QCOMPARE(runCheck(), QString("Keine neuen Dateien gefunden."));
        QCOMPARE(uploads().size(), 0);
        QVERIFY(QFile::exists(file("akte.pdf")));
        QVERIFY(QFile::exists(outside.filePath("akte.pdf")));
    }

    void ignoredEntries()
    {
        const QByteArray pdf = fixtures::pages_a4(1);
        QVERIFY(scanfix::write(file("SCAN.PDF"), pdf));
        QVERIFY(scanfix::write(file("Brief.Pdf"), pdf));
        QVERIFY(scanfix::write(file(".versteckt.pdf"), pdf));
        QVERIFY(scanfix::write(file("notiz.exe"), pdf));
        QVERIFY(QDir(folder()).mkdir("unter"));
        QVERIFY(scanfix::write(file("unter/tief.pdf"), pdf));
        QTemporaryDir outside;
        QVERIFY(scanfix::write(outside.filePath("geheim.pdf"), pdf));
        QVERIFY(QFile::link(outside.filePath("geheim.pdf"), file("link.pdf")));
        QVERIFY(QDir(folder()).mkdir("ordner.pdf"));
        QCOMPARE(::mkfifo(QFile::encodeName(file("fifo.pdf")).constData(), 0600), 0);

        QCOMPARE(runCheck(), QString("Keine neuen Dateien gefunden."));
        QCOMPARE(uploads().size(), 0);
        QVERIFY(QFile::exists(outside.filePath("geheim.pdf")));
        QVERIFY(QFile::exists(file("SCAN.PDF")));
    }

    void scanFolderSettings_data()
    {
        QTest::addColumn<QJsonValue>("record");
        QTest::addColumn<QString>("result");
        QTest::newRow("empty") << QJsonValue(QJsonObject{{"scanpath", ""}}) << "Kein Scanverzeichnis definiert!";
        QTest::newRow("no scanpath") << QJsonValue(QJsonObject{{"bdtpath", "/x"}}) << "Fehler beim Scan: ";
        QTest::newRow("not a record") << QJsonValue(QJsonArray{}) << "Fehler beim Scan: ";
    }

    void scanFolderSettings()
    {
        QFETCH(QJsonValue, record);
        QFETCH(QString, result);
        setScanpath(record);
        QVERIFY(scanfix::write(file("a.pdf"), fixtures::pages_a4(1)));
        QVERIFY(runCheck().startsWith(result));
        QCOMPARE(uploads().size(), 0);
    }

    void scanFolderIsReadAnew()
    {
        QTemporaryDir other;
        QCOMPARE(runCheck(), QString("Keine neuen Dateien gefunden."));
        QVERIFY(scanfix::write(other.filePath("a.pdf"), fixtures::pages_a4(1)));
        setScanpath(QJsonObject{{"scanpath", other.path() + "/"}});
        QCOMPARE(runCheck(), QString("Es wurde 1 Datei gefunden und wird hochgeladen..."));
        QVERIFY(!QFile::exists(other.filePath("a.pdf")));
    }

    void oneCheckAtATimeAndNoDoubleUpload()
    {
        server.on("POST", "patfiles", Reply::json(QJsonObject{{"file", "x.pdf"}}).withDelay(2000));
        QVERIFY(scanfix::write(file("a.pdf"), fixtures::pages_a4(1)));
        QString first;
        QVERIFY(scanwatch::check_for_files_async([&](const QString& r) { first = r; }));
        QVERIFY(scanwatch::check_running());
        QVERIFY(!scanwatch::check_for_files_async([](const QString&) { QFAIL("refused check reported"); }));
        QTRY_COMPARE_WITH_TIMEOUT(first, QString("Es wurde 1 Datei gefunden und wird hochgeladen..."), 10000);
        QVERIFY(scanwatch::upload_in_flight(file("a.pdf")));

        // The upload is still on its way: a second check must not send it again.
        QString second;
        QVERIFY(scanwatch::check_for_files_async([&](const QString& r) { second = r; }));
        QTRY_COMPARE_WITH_TIMEOUT(second, QString("Keine neuen Dateien gefunden."), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(scanwatch::uploads_in_flight(), 0, 10000);
        QCOMPARE(uploads().size(), 1);
        QVERIFY(!QFile::exists(file("a.pdf")));
    }

    void callbackDroppedWithContext()
    {
        auto* context = new QObject;
        bool called = false;
        QVERIFY(scanwatch::check_for_files_async([&](const QString&) { called = true; }, context));
        delete context;
        QTRY_VERIFY_WITH_TIMEOUT(!scanwatch::check_running(), 10000);
        QCoreApplication::processEvents();
        QVERIFY(!called);
    }
};

QTEST_MAIN(TestScanwatch)
#include "test_scanwatch.moc"
