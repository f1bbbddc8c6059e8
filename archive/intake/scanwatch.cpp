#include "archive/intake/scanwatch.h"
#include "archive/intake/upload_look.h"

#include "core/clock.h"
#include "core/fileutil.h"
#include "core/paths.h"
#include "core/session/config.h"
#include "core/i18n/i18n.h"
#include "core/process/logging.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"
#include "core/time/datetime.h"
#include "core/worker_keeper.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QPointer>
#include <QRegularExpression>
#include <QJsonArray>
#include <QDateTime>
#include <QSet>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <QHash>
#include <QTimer>

#include <csetjmp>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <png.h>
#include <tiffio.h>

extern "C" {
#include <jpeglib.h>
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}

namespace quendal::scanwatch {

namespace {

const Logger scanwatch_logger("quendal.scanwatch");

std::atomic<bool> g_check_running{false};
std::atomic<bool> g_share_for_tests{false};
std::atomic<qint64> g_max_zip_total{MAX_ZIP_TOTAL};

// The in-flight set: extended by the check thread, shrunk by upload threads.
QMutex g_inflight_lock;
QSet<QString> g_inflight;

QMutex g_console_lock;
ConsoleSink g_console_sink;

// What earlier passes found, so that an incomplete file is decided on only
// when it is found so a second time unchanged, and a refused one is told
// once. Touched by the one running check.
struct Pending {
    FileStamp stamp;
};
struct Told {
    FileStamp stamp;
    QString reason;
    qint64 since_ms = 0; // steady clock
};
// Files whose writers cannot be known: since when they lie still.
struct Quiet {
    FileStamp stamp;
    qint64 since_ms = 0;
};
QMutex g_memory_lock;
QHash<QString, Pending> g_pending;
QHash<QString, Told> g_told;
QHash<QString, Quiet> g_quiet;
QMap<QString, QString> g_held; // file name to reason, as the last pass left it

void console(const QString& line)
{
    ConsoleSink sink;
    {
        QMutexLocker lock(&g_console_lock);
        sink = g_console_sink;
    }
    if (sink) {
        sink(line);
        return;
    }
    const QByteArray bytes = line.toUtf8() + '\n';
    QMutexLocker lock(&g_console_lock);
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

// Test-and-add as one step, so one path never gets two uploads.
bool claim(const QString& path)
{
    QMutexLocker lock(&g_inflight_lock);
    if (g_inflight.contains(path))
        return false;
    g_inflight.insert(path);
    return true;
}

void release(const QString& path)
{
    QMutexLocker lock(&g_inflight_lock);
    g_inflight.remove(path);
}

void wait_interval()
{
    const int ms = interval_ms(kCheckInterval, FILE_CHECK_INTERVAL_MS);
    // Sleep in slices so a shutdown does not wait out a whole interval.
    for (int slept = 0; slept < ms && !stop_requested(); slept += 50)
        QThread::msleep(ulong(qMin(50, ms - slept)));
}

QString lower_suffix(const QString& path)
{
    return QFileInfo(path).suffix().toLower();
}

// ---- writers that still hold a file open

// Names in the scan folder that were written to since they were last closed
// after writing, as inotify reports them. Only asked where a lease cannot
// tell (a file of another user, e.g. one a scanner put there over Samba);
// the watch must exist before the writer starts, so the folder is watched
// from the first check on.
struct WriteWatch {
    QMutex lock;
    int fd = -1;
    QString folder; // absolute, without trailing slash
    QSet<QString> written;
    // Created in the folder while it was watched: every write to these was
    // seen. A file that was there before, or was moved in, may have a
    // writer that opened it unseen.
    QSet<QString> born;
    // A network file system: writes from other machines make no event.
    bool remote = false;
    bool failure_logged = false;

    void close_watch()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        folder.clear();
        written.clear();
        born.clear();
        remote = false;
    }

    // Reads what arrived; lock held.
    void drain()
    {
        if (fd < 0)
            return;
        alignas(inotify_event) char buf[16 * 1024];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0)
                return; // EAGAIN: nothing more for now
            for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
                at += ssize_t(sizeof(inotify_event) + ev->len);
                if (ev->mask & IN_Q_OVERFLOW) {
                    // Events were lost: what was known may be wrong either way.
                    written.clear();
                    born.clear();
                    continue;
                }
                if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
                    // The folder itself went: watch it anew at the next check.
                    close_watch();
                    return;
                }
                if (ev->len == 0)
                    continue;
                const QString name = QFile::decodeName(ev->name);
                if (ev->mask & IN_CREATE)
                    born.insert(name);
                if (ev->mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE))
                    born.remove(name);
                if (ev->mask & IN_MODIFY)
                    written.insert(name);
                if (ev->mask & (IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE))
                    written.remove(name);
            }
        }
    }
};

WriteWatch& write_watch()
{
    static WriteWatch w;
    return w;
}

// File systems whose files other machines write: neither a lease (the
// client refuses or grants it for its own opens only) nor inotify sees
// those writers.
bool remote_fs(quint32 type)
{
    static const quint32 types[] = {
        quint32(NFS_SUPER_MAGIC), quint32(SMB_SUPER_MAGIC), quint32(CIFS_SUPER_MAGIC), quint32(SMB2_SUPER_MAGIC),
        quint32(CODA_SUPER_MAGIC), quint32(AFS_SUPER_MAGIC), quint32(V9FS_MAGIC), quint32(FUSE_SUPER_MAGIC),
        quint32(CEPH_SUPER_MAGIC), 0x6b414653u /* kAFS */, 0x47504653u /* GPFS */, 0x013111a8u /* IBRIX */,
        0x0bd00bd0u /* Lustre */, 0x7461636fu /* OCFS2 */, 0x01161970u /* GFS2 */,
    };
    return std::find(std::begin(types), std::end(types), type) != std::end(types);
}

bool folder_is_remote(const QByteArray& native)
{
    struct statfs fs {};
    return ::statfs(native.constData(), &fs) == 0 && remote_fs(quint32(fs.f_type));
}

// Watches `folder` from now on (a different one replaces the last).
void watch_writes(const QString& folder)
{
    const QString abs = QDir(folder).absolutePath();
    WriteWatch& w = write_watch();
    QMutexLocker lock(&w.lock);
    if (w.fd >= 0 && w.folder == abs) {
        w.drain();
        return;
    }
    w.close_watch();
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    const QByteArray native = QFile::encodeName(abs);
    if (fd < 0 || ::inotify_add_watch(fd, native.constData(),
                                      IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE
                                          | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK)
                       < 0) {
        const int err = errno;
        if (fd >= 0)
            ::close(fd);
        if (!w.failure_logged)
            scanwatch_logger.warning(QStringLiteral("Scan-Ordner kann nicht beobachtet werden (%1): %2")
                               .arg(QString::fromLocal8Bit(std::strerror(err)), abs));
        w.failure_logged = true;
        return;
    }
    w.fd = fd;
    w.folder = abs;
    w.remote = g_share_for_tests.load() || folder_is_remote(native);
}

enum class Writers { None, Open, Unknown };

// What the folder's watch knows of writers to `path`: Open for a write that
// no close after writing followed; None when every write to the file was
// seen (a local folder, the file created while watched); else Unknown.
Writers watched_writers(const QString& path)
{
    // The writer of a test's share is on another machine: no event at all.
    if (g_share_for_tests.load())
        return Writers::Unknown;
    const QFileInfo fi(path);
    WriteWatch& w = write_watch();
    QMutexLocker lock(&w.lock);
    w.drain();
    if (w.fd < 0 || fi.absolutePath() != w.folder)
        return Writers::Unknown;
    if (w.written.contains(fi.fileName()))
        return Writers::Open;
    return !w.remote && w.born.contains(fi.fileName()) ? Writers::None : Writers::Unknown;
}

// A read lease is refused with EAGAIN exactly while some process has the
// file open for writing, whoever it is; it needs the file's owner or
// CAP_LEASE. Taken and given back at once: a writer opening the file in
// between waits only for that.
Writers lease_probe(const QString& path)
{
    if (g_share_for_tests.load())
        return Writers::Unknown;
    const QByteArray native = QFile::encodeName(path);
    // Not blocking: a writer's own lease (a Samba share with kernel oplocks)
    // answers EWOULDBLOCK instead of keeping us waiting.
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return errno == EWOULDBLOCK ? Writers::Open : Writers::Unknown;
    const auto close_fd = qScopeGuard([fd] { ::close(fd); });
    // The break of a lease is signalled; SIGIO would end the program,
    // SIGURG is ignored unless handled.
    ::fcntl(fd, F_SETSIG, SIGURG);
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
        return Writers::None;
    }
    if (errno != EAGAIN)
        return Writers::Unknown; // not ours, or a file system without leases
    // The SMB client refuses every lease the server gave no oplock for,
    // writer or not.
    struct statfs fs {};
    if (::fstatfs(fd, &fs) == 0
        && (quint32(fs.f_type) == quint32(CIFS_SUPER_MAGIC) || quint32(fs.f_type) == quint32(SMB2_SUPER_MAGIC)))
        return Writers::Unknown;
    return Writers::Open;
}

// Whether some process has the file open for writing, as far as it can be
// known here.
Writers writers_of(const QString& path)
{
    const Writers lease = lease_probe(path);
    return lease != Writers::Unknown ? lease : watched_writers(path);
}

// True while some process is known to have the file open for writing.
bool held_by_writer(const QString& path)
{
    return writers_of(path) == Writers::Open;
}

// ---- content tests

void on_mupdf_message(void*, const char* message)
{
    scanwatch_logger.debug(QStringLiteral("MuPDF: %1").arg(QString::fromUtf8(message)));
}

QString mupdf_text(fz_context* ctx)
{
    const char* m = fz_caught_message(ctx);
    return (m && *m) ? QString::fromUtf8(m) : QStringLiteral("unbekannt");
}

// Each MuPDF step in its own frame: fz_try is setjmp underneath.
int open_pdf(fz_context* ctx, fz_stream* stm, pdf_document** doc)
{
    fz_try(ctx)
    {
        *doc = pdf_open_document_with_stream(ctx, stm);
    }
    fz_catch(ctx)
    {
        return fz_caught(ctx);
    }
    return FZ_ERROR_NONE;
}

int count_pages(fz_context* ctx, pdf_document* doc, int* pages)
{
    fz_try(ctx)
    {
        *pages = pdf_count_pages(ctx, doc);
    }
    fz_catch(ctx)
    {
        return fz_caught(ctx);
    }
    return FZ_ERROR_NONE;
}

int load_page(fz_context* ctx, pdf_document* doc, int index)
{
    pdf_page* page = nullptr;
    fz_var(page);
    fz_try(ctx)
    {
        page = pdf_load_page(ctx, doc, index);
    }
    fz_always(ctx)
    {
        fz_drop_page(ctx, reinterpret_cast<fz_page*>(page));
    }
    fz_catch(ctx)
    {
        return fz_caught(ctx);
    }
    return FZ_ERROR_NONE;
}

bool pdf_whitespace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\0';
}

// Complete: ends with its end-of-file marker, opens without repair (MuPDF
// would otherwise make a document of whatever part arrived) and has a page
// that loads. Only the first pages are tried, whatever the tree claims.
ContentVerdict check_pdf(const QString& path, const QByteArray& data)
{
    const auto fail = [&](const QString& why, const char* reason) {
        return ContentVerdict{QStringLiteral("PDF-Datei beschädigt: %1 — %2").arg(path, why), quendal::tr(reason)};
    };
    qsizetype end = data.size();
    while (end > 0 && pdf_whitespace(data.at(end - 1)))
        --end;
    if (!QByteArrayView(data.constData(), end).endsWith("%%EOF"))
        return fail(QStringLiteral("Dateiende-Marke fehlt"), tr_noop("PDF unvollständig (Dateiende fehlt)"));

    fz_context* ctx = fz_new_context(nullptr, nullptr, 32 << 20);
    if (!ctx)
        throw std::runtime_error("MuPDF-Kontext fehlt");
    const auto drop_ctx = qScopeGuard([ctx] { fz_drop_context(ctx); });
    fz_set_warning_callback(ctx, on_mupdf_message, nullptr);
    fz_set_error_callback(ctx, on_mupdf_message, nullptr);
    fz_stream* stm = nullptr;
    fz_try(ctx)
    {
        // Up to the marker: MuPDF seeks its startxref in the last kilobyte
        // and would "repair" a file with more padding than that.
        stm = fz_open_memory(ctx, reinterpret_cast<const unsigned char*>(data.constData()), size_t(end));
    }
    fz_catch(ctx)
    {
        throw std::runtime_error(mupdf_text(ctx).toStdString());
    }
    const auto drop_stm = qScopeGuard([ctx, stm] { fz_drop_stream(ctx, stm); });
    pdf_document* doc = nullptr;
    if (open_pdf(ctx, stm, &doc) != FZ_ERROR_NONE)
        return fail(mupdf_text(ctx), tr_noop("PDF beschädigt"));
    const auto drop_doc = qScopeGuard([ctx, doc] { pdf_drop_document(ctx, doc); });
    const auto repaired = [&] { return pdf_was_repaired(ctx, doc) != 0; };
    if (repaired())
        return fail(QStringLiteral("muss repariert werden"), tr_noop("PDF beschädigt (Aufbau fehlerhaft)"));
    int pages = 0;
    if (count_pages(ctx, doc, &pages) != FZ_ERROR_NONE)
        return fail(mupdf_text(ctx), tr_noop("PDF ohne lesbare Seite"));
    if (pages < 1)
        return fail(QStringLiteral("keine Seiten"), tr_noop("PDF ohne Seiten"));
    QString last_error = QStringLiteral("keine Seite lesbar");
    bool loaded = false;
    for (int i = 0; i < std::min(pages, 8) && !loaded; ++i) {
        if (load_page(ctx, doc, i) == FZ_ERROR_NONE)
            loaded = true;
        else
            last_error = mupdf_text(ctx);
    }
    // Loading may have needed a repair the opening did not.
    if (repaired())
        return fail(QStringLiteral("muss repariert werden"), tr_noop("PDF beschädigt (Aufbau fehlerhaft)"));
    if (!loaded)
        return fail(last_error, tr_noop("PDF ohne lesbare Seite"));
    return {};
}

// libjpeg, unlike Qt's reader, says when the data ran out or met a marker
// too early (a cut image with an end marker put after it).
struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

void jpeg_fail(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}

void jpeg_quiet(j_common_ptr) {}

// 0: complete; 1: not decodable; 2: data ran short; 3: bytes after the end.
// Plain data only in this frame (longjmp skips destructors).
int jpeg_state(const unsigned char* data, unsigned long size)
{
    jpeg_decompress_struct info;
    JpegError err;
    info.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_fail;
    err.mgr.output_message = jpeg_quiet;
    jpeg_create_decompress(&info);
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&info);
        return 1;
    }
    // A progressive image keeps all its coefficients: beyond the bound
    // libjpeg stops with an error instead of allocating.
    info.mem->max_memory_to_use = long(kMaxImageMemory);
    jpeg_mem_src(&info, data, size);
    jpeg_read_header(&info, TRUE);
    if (quint64(info.image_width) * info.image_height > quint64(kMaxImagePixels)) {
        jpeg_destroy_decompress(&info);
        return 4;
    }
    // Every coefficient is still decoded, only the pixels come out smaller.
    info.scale_num = 1;
    info.scale_denom = 8;
    jpeg_start_decompress(&info);
    JSAMPARRAY row = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                               info.output_width * JDIMENSION(info.output_components), 1);
    while (info.output_scanline < info.output_height)
        jpeg_read_scanlines(&info, row, 1);
    jpeg_finish_decompress(&info);
    const long warnings = err.mgr.num_warnings;
    const JOCTET* rest = info.src->next_input_byte;
    size_t left = info.src->bytes_in_buffer;
    jpeg_destroy_decompress(&info);
    if (warnings > 0)
        return 2;
    for (; left > 0; --left, ++rest) {
        if (*rest != 0)
            return 3;
    }
    return 0;
}

quint32 be32(const char* p)
{
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (quint32(u[0]) << 24) | (quint32(u[1]) << 16) | (quint32(u[2]) << 8) | quint32(u[3]);
}

quint32 le32(const char* p)
{
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return quint32(u[0]) | (quint32(u[1]) << 8) | (quint32(u[2]) << 16) | (quint32(u[3]) << 24);
}

quint16 le16(const char* p)
{
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return quint16(u[0] | (u[1] << 8));
}

// The file size in the header and the pixel array the header describes must
// lie within the file: Qt's reader fills the missing rows of a cut BMP.
QString bmp_structure(const QByteArray& d)
{
    if (d.size() < 26 || !d.startsWith("BM"))
        return QStringLiteral("keine BMP-Signatur");
    const qint64 size = d.size();
    const char* p = d.constData();
    // Some writers leave the size field at 0.
    if (qint64(le32(p + 2)) > size)
        return QStringLiteral("BMP-Datei abgeschnitten (%1 von %2 Bytes)").arg(size).arg(le32(p + 2));
    const qint64 offset = le32(p + 10);
    if (offset >= size)
        return QStringLiteral("BMP-Bilddaten fehlen");
    const quint32 header = le32(p + 14);
    qint64 width = 0;
    qint64 height = 0;
    int bits = 0;
    quint32 compression = 0;
    qint64 compressed = 0;
    if (header == 12) {
        width = le16(p + 18);
        height = le16(p + 20);
        bits = le16(p + 24);
    } else if (header >= 40 && size >= 14 + 40) {
        width = qint32(le32(p + 18));
        height = qint32(le32(p + 22));
        bits = le16(p + 28);
        compression = le32(p + 30);
        compressed = le32(p + 34);
    } else {
        return QStringLiteral("BMP-Kopf unbekannt");
    }
    height = qAbs(height); // negative: rows from the top
    if (width <= 0 || height == 0)
        return QStringLiteral("BMP-Maße ungültig");
    qint64 pixels = 0;
    // BI_RGB, BI_BITFIELDS, BI_ALPHABITFIELDS: rows of 4-byte units.
    if (compression == 0 || compression == 3 || compression == 6) {
        if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
            return QStringLiteral("BMP-Farbtiefe ungültig");
        const qint64 stride = (width * bits + 31) / 32 * 4;
        if (height > (size - offset) / stride)
            return QStringLiteral("BMP-Bilddaten abgeschnitten");
        pixels = stride * height;
    } else {
        // Run-length or embedded data: the header gives its length.
        pixels = compressed;
    }
    if (offset + pixels > size)
        return QStringLiteral("BMP-Bilddaten abgeschnitten");
    return {};
}

// Every chunk present with a matching CRC, up to IEND.
QString png_structure(const QByteArray& d)
{
    static const QByteArray sig("\x89PNG\r\n\x1a\n", 8);
    if (!d.startsWith(sig))
        return QStringLiteral("keine PNG-Signatur");
    qsizetype pos = 8;
    while (pos + 12 <= d.size()) {
        const quint32 len = be32(d.constData() + pos);
        if (len > quint32(d.size() - pos - 12))
            return QStringLiteral("PNG-Block abgeschnitten");
        const char* type = d.constData() + pos + 4;
        const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(type), uInt(len + 4));
        if (crc != be32(type + 4 + len))
            return QStringLiteral("PNG-Prüfsumme falsch");
        if (QByteArray(type, 4) == "IEND") {
            for (qsizetype i = pos + 12 + len; i < d.size(); ++i) {
                if (d.at(i) != '\0')
                    return QStringLiteral("Daten nach dem PNG-Ende");
            }
            return {};
        }
        pos += 12 + len;
    }
    return QStringLiteral("PNG-Ende fehlt");
}

// Scanners pad some formats with zero bytes after their end marker.
QByteArray without_zero_padding(const QByteArray& d)
{
    qsizetype n = d.size();
    while (n > 0 && d.at(n - 1) == '\0')
        --n;
    return d.left(n);
}

// libjpeg and Qt's GIF reader fill a cut image silently, so the end markers
// are checked here.
QString image_structure(const QString& ext, const QByteArray& d)
{
    if (ext == QLatin1String("png"))
        return png_structure(d);
    if (ext == QLatin1String("jpg") || ext == QLatin1String("jpeg")) {
        if (!d.startsWith("\xff\xd8"))
            return QStringLiteral("keine JPEG-Signatur");
        if (!without_zero_padding(d).endsWith("\xff\xd9"))
            return QStringLiteral("JPEG-Ende fehlt");
        switch (jpeg_state(reinterpret_cast<const unsigned char*>(d.constData()), (unsigned long)d.size())) {
        case 1: return QStringLiteral("JPEG nicht lesbar");
        case 2: return QStringLiteral("JPEG-Daten unvollständig");
        case 3: return QStringLiteral("Daten nach dem JPEG-Ende");
        case 4: return QStringLiteral("JPEG zu groß");
        default: break;
        }
    } else if (ext == QLatin1String("gif")) {
        if (!d.startsWith("GIF8"))
            return QStringLiteral("keine GIF-Signatur");
        if (!without_zero_padding(d).endsWith(';'))
            return QStringLiteral("GIF-Ende fehlt");
    } else if (ext == QLatin1String("webp")) {
        if (d.size() < 12 || !d.startsWith("RIFF") || d.mid(8, 4) != "WEBP")
            return QStringLiteral("keine WebP-Signatur");
        if (qint64(le32(d.constData() + 4)) + 8 > d.size())
            return QStringLiteral("WebP-Datei abgeschnitten");
    } else if (ext == QLatin1String("bmp")) {
        return bmp_structure(d);
    } else if (ext == QLatin1String("tif") || ext == QLatin1String("tiff")) {
        if (!d.startsWith("II*\0") && !d.startsWith(QByteArray("MM\0*", 4)))
            return QStringLiteral("keine TIFF-Signatur");
    }
    return {};
}

// ---- images decoded in bounded pieces: a whole page at 600 dpi is more
// than Qt's reader may allocate, and a crafted header must not make us
// allocate what it claims.

struct PngCheck {
    const unsigned char* data = nullptr;
    size_t size = 0;
    size_t pos = 0;
    unsigned char* row = nullptr;
    char message[256] = {};
};

void png_fail(png_structp png, png_const_charp message)
{
    auto* c = static_cast<PngCheck*>(png_get_error_ptr(png));
    std::snprintf(c->message, sizeof c->message, "%s", message ? message : "");
    png_longjmp(png, 1);
}

void png_quiet(png_structp, png_const_charp) {}

void png_read_memory(png_structp png, png_bytep out, size_t n)
{
    auto* c = static_cast<PngCheck*>(png_get_io_ptr(png));
    if (n > c->size - c->pos)
        png_error(png, "PNG-Daten abgeschnitten");
    std::memcpy(out, c->data + c->pos, n);
    c->pos += n;
}

// Every row of every pass through one row buffer; 0 when whole. Plain data
// only in this frame (libpng leaves by longjmp).
int png_rows(PngCheck* c)
{
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, c, png_fail, png_quiet);
    if (!png)
        return 1;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return 1;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::free(c->row);
        c->row = nullptr;
        return 1;
    }
    png_set_read_fn(png, c, png_read_memory);
    png_set_chunk_malloc_max(png, 16u << 20); // text and profile chunks
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    if (quint64(width) * height > quint64(kMaxImagePixels)) {
        std::snprintf(c->message, sizeof c->message, "PNG zu groß (%ux%u)", unsigned(width), unsigned(height));
        png_destroy_read_struct(&png, &info, nullptr);
        return 2;
    }
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    c->row = static_cast<unsigned char*>(std::malloc(png_get_rowbytes(png, info)));
    if (!c->row)
        png_error(png, "kein Speicher");
    for (int pass = 0; pass < passes; ++pass) {
        for (png_uint_32 y = 0; y < height; ++y)
            png_read_row(png, c->row, nullptr);
    }
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::free(c->row);
    c->row = nullptr;
    return 0;
}

QString png_decode(const QByteArray& d)
{
    PngCheck c;
    c.data = reinterpret_cast<const unsigned char*>(d.constData());
    c.size = size_t(d.size());
    if (png_rows(&c) == 0)
        return {};
    return c.message[0] ? QString::fromUtf8(c.message) : QStringLiteral("PNG nicht lesbar");
}

struct TiffCheck {
    QString first_error;
};

int tiff_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap)
{
    auto* c = static_cast<TiffCheck*>(user);
    if (c->first_error.isEmpty()) {
        char text[512];
        std::vsnprintf(text, sizeof text, fmt, ap);
        c->first_error = QString::fromUtf8(module ? module : "TIFF") + QStringLiteral(": ") + QString::fromUtf8(text);
    }
    return 1; // handled: nothing to standard error
}

int tiff_quiet(TIFF*, void*, const char*, const char*, va_list)
{
    return 1;
}

// Every strip or tile of every page decoded into one buffer of its size.
QString tiff_decode(const QString& path)
{
    TiffCheck c;
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetMaxSingleMemAlloc(opts, tmsize_t(kMaxImageMemory));
    TIFFOpenOptionsSetErrorHandlerExtR(opts, tiff_error, &c);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, tiff_quiet, nullptr);
    const QByteArray native = QFile::encodeName(path);
    TIFF* tif = TIFFOpenExt(native.constData(), "r", opts);
    TIFFOpenOptionsFree(opts);
    if (!tif)
        return c.first_error.isEmpty() ? QStringLiteral("TIFF nicht lesbar") : c.first_error;
    const auto close = qScopeGuard([tif] { TIFFClose(tif); });
    int pages = 0;
    do {
        if (stop_requested())
            return QStringLiteral("abgebrochen");
        uint32_t width = 0;
        uint32_t height = 0;
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
        if (width == 0 || height == 0)
            return QStringLiteral("TIFF-Maße ungültig");
        if (quint64(width) * height > quint64(kMaxImagePixels))
            return QStringLiteral("TIFF zu groß (%1x%2)").arg(width).arg(height);
        const bool tiled = TIFFIsTiled(tif);
        const uint64_t piece = tiled ? uint64_t(TIFFTileSize64(tif)) : uint64_t(TIFFStripSize64(tif));
        const uint32_t count = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
        if (piece == 0 || piece > uint64_t(kMaxImageMemory) || count == 0)
            return c.first_error.isEmpty() ? QStringLiteral("TIFF-Aufbau ungültig") : c.first_error;
        QByteArray buffer(qsizetype(piece), Qt::Uninitialized);
        for (uint32_t i = 0; i < count; ++i) {
            const tmsize_t got = tiled ? TIFFReadEncodedTile(tif, i, buffer.data(), tmsize_t(piece))
                                       : TIFFReadEncodedStrip(tif, i, buffer.data(), tmsize_t(piece));
            if (got < 0)
                return c.first_error.isEmpty() ? QStringLiteral("TIFF-Bilddaten nicht lesbar") : c.first_error;
        }
        ++pages;
    } while (pages < 1000 && TIFFReadDirectory(tif));
    // A page that follows but cannot be read: the file was cut.
    if (!c.first_error.isEmpty())
        return c.first_error;
    return {};
}

QString check_image(const QString& path, const QString& ext, const QByteArray& data)
{
    const auto fail = [&](const QString& why) {
        return QStringLiteral("Bilddatei beschädigt: %1 — %2").arg(path, why);
    };
    if (const QString why = image_structure(ext, data); !why.isEmpty())
        return fail(why);
    // libjpeg decoded every coefficient in the structure test.
    if (ext == QLatin1String("jpg") || ext == QLatin1String("jpeg"))
        return {};
    if (ext == QLatin1String("png")) {
        const QString why = png_decode(data);
        return why.isEmpty() ? QString() : fail(why);
    }
    if (ext == QLatin1String("tif") || ext == QLatin1String("tiff")) {
        const QString why = tiff_decode(path);
        return why.isEmpty() ? QString() : fail(why);
    }
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    reader.setAutoTransform(false);
    if (reader.format().isEmpty()) {
        // No decoder for this format here (a missing image plugin): the
        // structure test above is all that can be said, and refusing a sound
        // scan would keep it in the folder for ever.
        scanwatch_logger.warning(QStringLiteral("Kein Bildleser für %1, nur Strukturprüfung").arg(ext));
        return {};
    }
    // Qt's reader refuses images beyond its allocation limit; the structure
    // test above is what can be said of those (BMP, GIF, WebP from a
    // scanner are rare and never that large).
    const QSize size = reader.size();
    if (size.isValid()
        && qint64(size.width()) * size.height() * 4 > qint64(QImageReader::allocationLimit()) * 1024 * 1024) {
        scanwatch_logger.info(QStringLiteral("Bild zu groß für den Bildleser, nur Strukturprüfung: %1").arg(path));
        return {};
    }
    // Decode every frame fully; a cut or broken image fails here.
    int frames = 0;
    do {
        const QImage img = reader.read();
        if (img.isNull())
            return frames == 0 ? fail(reader.errorString()) : QString();
        ++frames;
    } while (reader.jumpToNextImage() && frames < 1000);
    return {};
}

// Reads every member to its end: libzip compares each CRC once a member is
// read completely.
QString check_zip(const QString& path)
{
    const QString zip_error = QStringLiteral("Office-Datei beschädigt (ZIP-Fehler): %1").arg(path);
    int err = 0;
    const QByteArray native = QFile::encodeName(path);
    zip_t* za = zip_open(native.constData(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (!za)
        return zip_error;
    const auto close = qScopeGuard([za] { zip_discard(za); });
    const zip_int64_t n = zip_get_num_entries(za, 0);
    if (n <= 0)
        return zip_error;
    const qint64 limit = g_max_zip_total.load();
    qint64 total = 0;
    QByteArray buf(64 * 1024, Qt::Uninitialized);
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_file_t* zf = zip_fopen_index(za, zip_uint64_t(i), 0);
        if (!zf)
            return zip_error;
        const auto fclose = qScopeGuard([zf] { zip_fclose(zf); });
        for (;;) {
            const zip_int64_t got = zip_fread(zf, buf.data(), zip_uint64_t(buf.size()));
            if (got < 0)
                return zip_error;
            if (got == 0)
                break;
            total += got;
            if (total > limit)
                return QStringLiteral("Office-Datei beschädigt: %1 — %2")
                    .arg(path, QStringLiteral("entpackter Inhalt zu groß"));
            if (stop_requested())
                return QStringLiteral("Office-Datei beschädigt: %1 — %2").arg(path, QStringLiteral("abgebrochen"));
        }
    }
    return {};
}

bool is_image_ext(const QString& ext)
{
    static const QStringList exts{"png", "webp", "gif", "tif", "jpeg", "jpg", "bmp", "tiff"};
    return exts.contains(ext);
}

bool is_zip_ext(const QString& ext)
{
    static const QStringList exts{"odt", "pptx", "ods", "odp", "docx", "xlsx"};
    return exts.contains(ext);
}

QByteArray read_all(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error(f.errorString().toStdString());
    QByteArray data = f.readAll();
    if (f.error() != QFileDevice::NoError)
        throw std::runtime_error(f.errorString().toStdString());
    return data;
}

// The workstation's scan folder, read anew from the server.
QString read_scan_folder()
{
    const QString ws = wsuuid::p();
    const QString endpoint = QStringLiteral("settings/system");
    // The settings dialog may just have changed the folder.
    servcon::invalidate_cache(endpoint);
    const servcon::ApiReply reply = servcon::get_json(endpoint, encode_segment(ws), servcon::Expect::Object);
    if (!reply.ok)
        throw std::runtime_error(
            QStringLiteral("Arbeitsplatz-Einstellungen nicht lesbar: %1").arg(reply.error()).toStdString());
    const QJsonObject rec = reply.value.toObject();
    if (!rec.contains(QStringLiteral("scanpath")))
        throw std::runtime_error("Arbeitsplatz-Einstellungen ohne scanpath");
    return rec.value(QStringLiteral("scanpath")).toString();
}

// Top level only, pattern by pattern; no hidden files, no links, no devices
// or sockets.
QStringList list_candidates(const QString& folder)
{
    QStringList found;
    QDir dir(folder);
    for (const QString& pattern : patterns()) {
        const QFileInfoList list =
            dir.entryInfoList({pattern}, QDir::Files | QDir::NoSymLinks | QDir::CaseSensitive, QDir::Name);
        for (const QFileInfo& fi : list) {
            if (fi.fileName().startsWith(QLatin1Char('.')))
                continue;
            found << fi.absoluteFilePath();
        }
    }
    return found;
}

// A pass the watcher starts by itself reports to the caller of the latest
// check. One timer on the GUI thread serves every reason to look again.
struct Recheck {
    Callback callback;
    QPointer<QObject> guard;
    bool guarded = false;
};
QMutex g_recheck_lock;
Recheck g_recheck;
QPointer<QTimer> g_recheck_timer; // GUI thread only

void arm_recheck(int delay_ms = -1);

void run_recheck()
{
    Recheck r;
    {
        QMutexLocker lock(&g_recheck_lock);
        r = g_recheck;
    }
    if (r.guarded && !r.guard)
        return;
    // A check still running may have passed the file by while its upload
    // was in flight: look again after it.
    if (!check_for_files_async(r.callback, r.guard.data()))
        arm_recheck();
}

// GUI thread. A sooner wish shortens the wait; -1: the usual delay.
void arm_recheck(int delay_ms)
{
    const int delay = delay_ms >= 0 ? delay_ms : interval_ms(kRecheckDelay, RECHECK_DELAY_MS);
    if (!g_recheck_timer) {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app)
            return;
        g_recheck_timer = new QTimer(app);
        g_recheck_timer->setSingleShot(true);
        QObject::connect(g_recheck_timer, &QTimer::timeout, app, [] { run_recheck(); });
    }
    if (!g_recheck_timer->isActive() || g_recheck_timer->remainingTime() > delay)
        g_recheck_timer->start(delay);
}

struct UploadOutcome {
    QString message;
    bool failed = false;
    bool kept = false; // still in the folder with more to do: looked at again by the watcher
    int recheck_ms = -1; // when kept: look again after this; -1: the usual delay
};

// An upload that got no answer after it had left: the server may hold it.
// Before the file is sent again the inbox is asked for it.
struct Unsure {
    FileStamp stamp;     // the file as it was sent
    QDateTime sent_utc;
    QString key;         // sent again under the same key: a server that knows it stores it once
};
// A file the server confirmed that stays in the folder until it is known to
// be finished: changed or still written since its upload, or no writer
// could be known and it has not yet rested for the quiet period after it.
struct Sent {
    FileStamp stamp;  // the file as it was sent
    QString stored;   // the server's name for what it stored
    qint64 since_ms = 0; // steady clock, when the confirmation came
};
QHash<QString, Unsure> g_unsure; // guarded by g_memory_lock
QHash<QString, Sent> g_sent;     // guarded by g_memory_lock
// The names the server confirmed to this watcher lately: an inbox entry
// among them is an earlier scan, never the one that got no answer.
QStringList g_confirmed;         // guarded by g_memory_lock
constexpr qsizetype kConfirmedKept = 500;

// The unanswered uploads outlive the process: a client killed while one was
// under way looks for it after the restart before it sends the file again.
// Written before every send, so even a kill before the answer leaves it.
QMutex g_unsure_file_lock;
bool g_unsure_loaded = false; // guarded by g_unsure_file_lock

QString unsure_file()
{
    return config_dir() + QStringLiteral("/scan_unanswered.json");
}

QJsonObject unsure_record(const Unsure& u)
{
    return QJsonObject{{QStringLiteral("key"), u.key},
                       {QStringLiteral("sent"), u.sent_utc.toString(Qt::ISODateWithMs)},
                       {QStringLiteral("size"), QString::number(u.stamp.size)},
                       {QStringLiteral("mtime_ns"), QString::number(u.stamp.mtime_ns)},
                       {QStringLiteral("ctime_ns"), QString::number(u.stamp.ctime_ns)},
                       {QStringLiteral("device"), QString::number(u.stamp.device)},
                       {QStringLiteral("inode"), QString::number(u.stamp.inode)},
                       {QStringLiteral("links"), QString::number(u.stamp.links)}};
}

std::optional<Unsure> unsure_from(const QJsonObject& o)
{
    Unsure u;
    u.key = o.value(QStringLiteral("key")).toString();
    u.sent_utc = QDateTime::fromString(o.value(QStringLiteral("sent")).toString(), Qt::ISODateWithMs);
    const auto num = [&](const char* k) { return o.value(QLatin1String(k)).toString(); };
    bool ok[6] = {};
    u.stamp.size = num("size").toLongLong(&ok[0]);
    u.stamp.mtime_ns = num("mtime_ns").toLongLong(&ok[1]);
    u.stamp.ctime_ns = num("ctime_ns").toLongLong(&ok[2]);
    u.stamp.device = num("device").toULongLong(&ok[3]);
    u.stamp.inode = num("inode").toULongLong(&ok[4]);
    u.stamp.links = num("links").toULongLong(&ok[5]);
    if (u.key.isEmpty() || !u.sent_utc.isValid() || !std::all_of(std::begin(ok), std::end(ok), [](bool b) { return b; }))
        return std::nullopt;
    return u;
}

// Reads the list a former process left, once.
void load_unsure()
{
    QMutexLocker file_lock(&g_unsure_file_lock);
    if (g_unsure_loaded)
        return;
    g_unsure_loaded = true;
    QFile f(unsure_file());
    if (!f.exists() || f.size() > (1 << 20) || !f.open(QIODevice::ReadOnly))
        return;
    const QJsonObject all = QJsonDocument::fromJson(f.readAll()).object();
    QMutexLocker lock(&g_memory_lock);
    for (auto it = all.begin(); it != all.end(); ++it)
        if (const std::optional<Unsure> u = unsure_from(it.value().toObject()); u && !g_unsure.contains(it.key()))
            g_unsure.insert(it.key(), *u);
}

// Writes the list as it is now.
void save_unsure()
{
    QMutexLocker file_lock(&g_unsure_file_lock);
    QJsonObject all;
    {
        QMutexLocker lock(&g_memory_lock);
        for (auto it = g_unsure.constBegin(); it != g_unsure.constEnd(); ++it)
            all.insert(it.key(), unsure_record(it.value()));
    }
    if (all.isEmpty() && !QFile::exists(unsure_file()))
        return;
    QString error;
    if (!ensure_private_dir(config_dir())
        || !write_file_atomic(unsure_file(), QJsonDocument(all).toJson(QJsonDocument::Compact), true, &error))
        scanwatch_logger.warning(QStringLiteral("Liste der unbeantworteten Uploads nicht geschrieben: %1").arg(error));
}

bool any_unsure()
{
    QMutexLocker lock(&g_memory_lock);
    return !g_unsure.isEmpty();
}

void note_confirmed(const QString& stored)
{
    QMutexLocker lock(&g_memory_lock);
    g_confirmed.append(stored);
    if (g_confirmed.size() > kConfirmedKept)
        g_confirmed.removeFirst();
}

qint64 steady_ms();
int quiet_period_ms();

// What the check hands an upload worker.
struct UploadJob {
    QString path;
    FileStamp stamp;
    bool writer_known = true;
    // The file was already confirmed and lay still since: only its deletion is left.
    bool finish_only = false;
};

// The archive's document that is the file sent without an answer (in the
// inbox, or filed to a patient meanwhile), by the name the server gives it
// (as sent, or "<number>_<name>" where that name was taken) and by its
// content where both are PDFs, else by the time it arrived; empty when
// none is. nullopt when the look could not be done (`why` says what
// failed): then nothing is sent again.
std::optional<QString> find_sent(const QString& path, const Unsure& unsure, bool same_file, QString& why)
{
    intake::SentUpload sent;
    sent.name = QFileInfo(path).fileName();
    sent.sent_utc = unsure.sent_utc;
    if (same_file && lower_suffix(path) == QLatin1String("pdf")) {
        QFile f(path);
        if (f.open(QIODevice::ReadOnly))
            sent.content = f.readAll();
    }
    {
        QMutexLocker lock(&g_memory_lock);
        sent.known = g_confirmed;
    }
    const intake::UploadLook look = intake::look_for_upload(sent);
    if (look.state == intake::UploadLook::State::Unreadable) {
        why = look.reason;
        scanwatch_logger.warning(QStringLiteral("%1: %2").arg(look.reason, sent.name));
        return std::nullopt;
    }
    return look.file;
}

// Removes what an earlier upload of this file stored once the whole file
// has arrived, so the inbox never keeps its first part as a document.
QString drop_earlier(const QString& earlier, const QString& stored)
{
    if (earlier.isEmpty() || earlier == stored)
        return {};
    const servcon::ApiReply r = servcon::delete_item(QStringLiteral("pfile"), encode_segment(earlier));
    if (r.ok)
        return QStringLiteral(" (frühere Teilfassung %1 im Eingang entfernt)").arg(earlier);
    scanwatch_logger.warning(QStringLiteral("Frühere Teilfassung %1 nicht entfernt: %2").arg(earlier, r.error()));
    return QStringLiteral(" (frühere Teilfassung %1 bitte im Eingang löschen)").arg(earlier);
}

UploadOutcome upload_outcome(const UploadJob& job)
{
    const QString& path = job.path;
    const FileStamp& stamp = job.stamp;
    const QString name = QFileInfo(path).fileName();
    // Another workstation (or another client on this one) may watch the same
    // folder: the one that holds the file's lock sends it, from before the
    // upload until its deletion, so each file reaches the archive once.
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return {QStringLiteral("Datei bereits übernommen (nicht mehr vorhanden): %1").arg(name)};
        return {QStringLiteral("Datei hat sich vor dem Upload geändert, nächste Prüfung: %1").arg(name), false, true};
    }
    const auto close_fd = qScopeGuard([fd] { ::close(fd); });
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return {QStringLiteral("Datei wird bereits von einem anderen Arbeitsplatz hochgeladen: %1").arg(name)};
        // No locks on this file system: the checks below still hold.
        scanwatch_logger.warning(QStringLiteral("Datei kann nicht gesperrt werden (%1): %2")
                                     .arg(QString::fromLocal8Bit(std::strerror(errno)), name));
    }
    // The file must still be the one that was checked (not swapped for a
    // link or a new scan in the meantime, not taken by the lock's last
    // holder), under its name and as opened.
    const std::optional<FileStamp> before = stamp_of(path);
    if (!before || !(*before == stamp) || !(stamp_of_fd(fd) == before))
        return {QStringLiteral("Datei hat sich vor dem Upload geändert, nächste Prüfung: %1").arg(name), false, true};

    std::optional<Unsure> unsure;
    std::optional<Sent> sent;
    {
        QMutexLocker lock(&g_memory_lock);
        if (g_unsure.contains(path))
            unsure = g_unsure.value(path);
        if (g_sent.contains(path))
            sent = g_sent.value(path);
    }
    QString stored;
    QString earlier = sent && !(sent->stamp == stamp) ? sent->stored : QString();
    QString prefix = QStringLiteral("Upload erfolgreich");
    if (job.finish_only && sent && sent->stamp == stamp) {
        stored = sent->stored;
        earlier.clear();
    } else {
        if (unsure) {
            const bool same = unsure->stamp == stamp;
            QString why;
            const std::optional<QString> found = find_sent(path, *unsure, same, why);
            if (!found)
                return {QStringLiteral("Upload ohne Server-Antwort, Nachsehen fehlgeschlagen (%1), nächste Prüfung: %2")
                            .arg(why, name),
                        true, true};
            if (!found->isEmpty() && same) {
                stored = *found;
                prefix = QStringLiteral("Upload bestätigt (im Archiv gefunden)");
            } else if (!found->isEmpty()) {
                earlier = *found; // what arrived then was an earlier state of the file
            }
        }
        if (stored.isEmpty()) {
            const QDateTime sent_at = QDateTime::currentDateTimeUtc();
            const bool again = unsure && unsure->stamp == stamp;
            const QString key = again ? unsure->key : servcon::new_idempotency_key();
            if (!again) {
                // Noted before it leaves: a kill before the answer must not
                // let the next start send it blind.
                {
                    QMutexLocker lock(&g_memory_lock);
                    g_unsure.insert(path, Unsure{stamp, sent_at, key});
                }
                save_unsure();
            }
            const servcon::UploadReply reply = [&] {
                const servcon::IdempotencyKey once(key);
                return servcon::create_file(QStringLiteral("patfiles"), path);
            }();
            if (!reply.ok && !reply.unknown() && !again) {
                // Refused, or it never left: nothing to look for. An
                // earlier send without an answer stays the one to look for.
                {
                    QMutexLocker lock(&g_memory_lock);
                    if (unsure)
                        g_unsure.insert(path, *unsure);
                    else
                        g_unsure.remove(path);
                }
                save_unsure();
            }
            if (!reply.ok) {
                if (reply.unknown()) {
                    return {QStringLiteral("Upload ohne Server-Antwort, vor einem neuen Versuch wird im Eingang "
                                           "nachgesehen: %1")
                                .arg(name),
                            true, true};
                }
                // Tried again by the watcher itself, as no folder event may
                // come: a proxy's page or a server that is down must not
                // leave the scan lying until someone drops another file.
                const int again = interval_ms(kIncompleteRecheckDelay, INCOMPLETE_RECHECK_DELAY_MS);
                if (reply.http_status == 0)
                    return {QStringLiteral("Upload fehlgeschlagen (keine Server-Antwort): %1").arg(name), true, true,
                            again};
                return {QStringLiteral("Fehler beim Upload: %1 (%2)").arg(reply.error(), name), true, true, again};
            }
            stored = !reply.file.isEmpty() ? reply.file : servcon::req_text(reply.id);
        }
        note_confirmed(stored);
        {
            QMutexLocker lock(&g_memory_lock);
            g_unsure.remove(path);
            g_sent.remove(path);
        }
        save_unsure();
    }
    const QString dropped = drop_earlier(earlier, stored);

    const std::optional<FileStamp> now = stamp_of(path);
    if (!now) {
        if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink())
            return {QStringLiteral("%1 (Datei bereits entfernt): %2%3").arg(prefix, name, dropped)};
        return {QStringLiteral("%1, lokale Datei bleibt (keine reguläre Datei mehr): %2%3").arg(prefix, name, dropped)};
    }
    const auto keep = [&](const QString& why, int recheck_ms) {
        QMutexLocker lock(&g_memory_lock);
        const qint64 since = job.finish_only && sent ? sent->since_ms : steady_ms();
        g_sent.insert(path, Sent{stamp, stored, since});
        return UploadOutcome{QStringLiteral("%1, %2: %3%4").arg(prefix, why, name, dropped), false, true, recheck_ms};
    };
    // Size and time as checked, and nobody writing: only then is what was
    // sent all there is. Otherwise the file stays and is sent again whole,
    // and what this upload stored is removed once that has arrived.
    if (!(*now == stamp))
        return keep(QStringLiteral("Datei wurde inzwischen geändert und bleibt"), -1);
    if (held_by_writer(path))
        return keep(QStringLiteral("Datei wird noch geschrieben und bleibt"), -1);
    if (!job.writer_known) {
        // No one here can see whether its writer still holds it: it stays
        // until it has rested for the quiet period after the upload too, so
        // a writer that pauses longer than the quiet period before the
        // upload still has its file sent again whole.
        const int quiet_ms = quiet_period_ms();
        const qint64 rested = job.finish_only && sent ? steady_ms() - sent->since_ms : 0;
        if (rested < quiet_ms)
            return keep(QStringLiteral("Datei bleibt, bis sie %1 s unverändert ist").arg(quiet_ms / 1000.0),
                        int(std::min<qint64>(quiet_ms - rested + 50, interval_ms(kRecheckDelay, RECHECK_DELAY_MS))));
    }
    QFile f(path);
    if (!f.remove()) {
        // Sent and finished: a later pass only tries the deletion again.
        QMutexLocker lock(&g_memory_lock);
        g_sent.insert(path, Sent{stamp, stored, steady_ms()});
        return {QStringLiteral("Upload erfolgreich, aber lokale Datei konnte nicht gelöscht werden: %1").arg(f.errorString())};
    }
    {
        QMutexLocker lock(&g_memory_lock);
        g_sent.remove(path);
    }
    return {QStringLiteral("%1: %2%3").arg(prefix, name, dropped)};
}

void start_upload(const UploadJob& job)
{
    WorkerKeeper::instance().start(
        [job] {
            UploadOutcome out;
            try {
                out = upload_outcome(job);
            } catch (const std::exception& e) {
                out = {QStringLiteral("Fehler beim Upload: %1").arg(QString::fromUtf8(e.what())), true};
            }
            console(QStringLiteral("[Upload] ") + out.message);
            if (out.failed)
                scanwatch_logger.warning(out.message);
            else
                scanwatch_logger.info(out.message);
            release(job.path);
            // Nothing in the folder changes by itself when a kept file is
            // finished in place.
            if (out.kept)
                WorkerKeeper::post_to_gui([ms = out.recheck_ms] { arm_recheck(ms); });
        },
        QStringLiteral("scanwatch-upload"));
}

struct CheckResult {
    QString text;
    bool recheck = false; // files were found incomplete: look again soon
    int recheck_ms = -1;  // sooner or later than the usual delay; -1: usual

    void again(int ms = -1)
    {
        const int wish = ms >= 0 ? ms : interval_ms(kRecheckDelay, RECHECK_DELAY_MS);
        recheck_ms = recheck ? std::min(recheck_ms, wish) : wish;
        recheck = true;
    }
};

qint64 steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// How long a file whose writers cannot be known must lie still before it
// is taken: "scan_quiet_seconds" of the workstation's local settings, else
// 30 s; tests set kQuietPeriod.
int quiet_period_ms()
{
    int ms = QUIET_PERIOD_MS;
    QFile f(i18n::settings_file());
    if (f.size() < (1 << 20) && f.open(QIODevice::ReadOnly)) {
        const QJsonValue v = QJsonDocument::fromJson(f.readAll()).object().value(QStringLiteral("scan_quiet_seconds"));
        if (v.isDouble() && v.toDouble() >= 0 && v.toDouble() <= 24 * 3600)
            ms = int(v.toDouble() * 1000);
    }
    return interval_ms(kQuietPeriod, ms);
}

void set_held_back(QMap<QString, QString> held)
{
    {
        QMutexLocker lock(&g_memory_lock);
        if (held == g_held)
            return;
        g_held = std::move(held);
    }
    WorkerKeeper::post_to_gui([] { Q_EMIT events()->held_back_changed(); });
}

// The text for the status bar: a file, its name and why it was not taken.
QString refusal_note(const QString& path, const QString& reason)
{
    return quendal::tr("{0} nicht übernommen: {1}")
        .replace(QLatin1String("{0}"), QFileInfo(path).fileName())
        .replace(QLatin1String("{1}"), reason);
}

CheckResult run_check()
{
    load_unsure();
    const QString raw = read_scan_folder();
    if (raw.isEmpty())
        return {quendal::tr("Kein Scanverzeichnis definiert!")};
    QString folder = raw;
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');

    CheckResult out;
    QStringList notes;
    QMap<QString, QString> held; // file name to why it stays
    watch_writes(folder);
    const QStringList candidates = list_candidates(folder);
    bool unsure_gone = false;
    {
        // Files gone since are forgotten.
        QMutexLocker lock(&g_memory_lock);
        const QSet<QString> present(candidates.begin(), candidates.end());
        for (auto it = g_pending.begin(); it != g_pending.end();)
            it = present.contains(it.key()) ? std::next(it) : g_pending.erase(it);
        for (auto it = g_told.begin(); it != g_told.end();)
            it = present.contains(it.key()) ? std::next(it) : g_told.erase(it);
        for (auto it = g_quiet.begin(); it != g_quiet.end();)
            it = present.contains(it.key()) ? std::next(it) : g_quiet.erase(it);
        for (auto it = g_unsure.begin(); it != g_unsure.end();) {
            if (present.contains(it.key())) {
                ++it;
            } else {
                it = g_unsure.erase(it);
                unsure_gone = true;
            }
        }
        for (auto it = g_sent.begin(); it != g_sent.end();)
            it = present.contains(it.key()) ? std::next(it) : g_sent.erase(it);
    }
    if (unsure_gone)
        save_unsure();
    const int quiet_ms = quiet_period_ms();
    const int watch_told_ms = interval_ms(kIncompleteWatch, INCOMPLETE_WATCH_MS);
    int started = 0;
    for (const QString& path : candidates) {
        if (stop_requested())
            break;
        const QString name = QFileInfo(path).fileName();
        if (upload_in_flight(path))
            continue;
        {
            // Told once already and not changed since: nothing new to say.
            // It may still be finished in place, which no folder event
            // reports: looked at again until it has rested for a day.
            QMutexLocker lock(&g_memory_lock);
            const auto told = g_told.constFind(path);
            if (told != g_told.constEnd() && stamp_of(path) == std::optional<FileStamp>(told->stamp)) {
                held.insert(name, told->reason);
                if (steady_ms() - told->since_ms < watch_told_ms)
                    out.again(interval_ms(kIncompleteRecheckDelay, INCOMPLETE_RECHECK_DELAY_MS));
                continue;
            }
        }
        const Stability st = check_file_stability(path);
        if (!st.ok) {
            console(QStringLiteral("[Scanwatch] ") + st.error);
            QMutexLocker lock(&g_memory_lock);
            g_quiet.remove(path);
            held.insert(name, st.reason);
            if (st.failure == Stability::Failure::Writing) {
                // Never judged while a writer holds it; looked at again
                // until it is let go.
                g_pending.remove(path);
                out.again();
                continue;
            }
            bool decided = st.failure == Stability::Failure::Refused;
            if (st.failure == Stability::Failure::Incomplete) {
                // Damaged only when the next pass finds it the same.
                const auto seen = g_pending.constFind(path);
                decided = seen != g_pending.constEnd() && seen->stamp == st.stamp;
                if (!decided) {
                    g_pending.insert(path, Pending{st.stamp});
                    out.again();
                }
            }
            if (decided) {
                g_pending.remove(path);
                g_told.insert(path, Told{st.stamp, st.reason, steady_ms()});
                if (st.failure == Stability::Failure::Incomplete)
                    out.again(interval_ms(kIncompleteRecheckDelay, INCOMPLETE_RECHECK_DELAY_MS));
                scanwatch_logger.warning(QStringLiteral("Datei nicht übernommen: %1").arg(st.error));
                notes << refusal_note(path, st.reason);
            }
            continue;
        }
        bool finish_only = false;
        {
            QMutexLocker lock(&g_memory_lock);
            g_pending.remove(path);
            g_told.remove(path);
            // Confirmed already and unchanged since: only the deletion is
            // left, once its upload worker finds it finished.
            const auto sent = g_sent.constFind(path);
            finish_only = sent != g_sent.constEnd() && sent->stamp == st.stamp;
            if (finish_only) {
                g_quiet.remove(path);
                const qint64 rested = steady_ms() - sent->since_ms;
                if (!st.writer_known && rested < quiet_ms) {
                    held.insert(name, quendal::tr("wartet nach dem Upload, bis die Datei unverändert bleibt"));
                    out.again(int(std::min<qint64>(quiet_ms - rested + 50, interval_ms(kRecheckDelay, RECHECK_DELAY_MS))));
                    continue;
                }
            } else if (!st.writer_known) {
                // Nothing here can see whether a writer still holds it (a
                // share, another user's file opened before the watch): it is
                // taken only once it has lain still for the quiet period.
                const auto quiet = g_quiet.constFind(path);
                const qint64 now = steady_ms();
                if (quiet == g_quiet.constEnd() || !(quiet->stamp == st.stamp)) {
                    g_quiet.insert(path, Quiet{st.stamp, now});
                    console(QStringLiteral("[Scanwatch] Schreibzustand nicht erkennbar, Datei muss %1 s ruhen: %2")
                                .arg(quiet_ms / 1000.0)
                                .arg(path));
                }
                const qint64 still = now - g_quiet.value(path).since_ms;
                if (still < quiet_ms) {
                    held.insert(name, quendal::tr("wartet, bis die Datei unverändert bleibt"));
                    // Looked at on the usual timer meanwhile: a change
                    // starts the period anew.
                    out.again(int(std::min<qint64>(quiet_ms - still + 50,
                                                   interval_ms(kRecheckDelay, RECHECK_DELAY_MS))));
                    continue;
                }
            }
            g_quiet.remove(path);
        }
        if (!claim(path))
            continue;
        start_upload(UploadJob{path, st.stamp, st.writer_known, finish_only});
        if (!finish_only)
            ++started;
    }
    set_held_back(std::move(held));
    if (started == 1)
        out.text = quendal::tr("Es wurde 1 Datei gefunden und wird hochgeladen...");
    else if (started > 1)
        out.text = quendal::tr("Es wurden {n} Dateien gefunden und werden hochgeladen...")
                       .replace(QLatin1String("{n}"), QString::number(started));
    else
        out.text = quendal::tr("Keine neuen Dateien gefunden.");
    if (!notes.isEmpty())
        out.text += QLatin1Char(' ') + notes.join(QStringLiteral("; "));
    return out;
}

} // namespace

const QStringList& patterns()
{
    static const QStringList p{"*.pdf", "*.odt", "*.ods", "*.odp", "*.docx", "*.doc", "*.xlsx",
                               "*.xls", "*.pptx", "*.ppt", "*.jpg", "*.jpeg", "*.png", "*.gif",
                               "*.bmp", "*.tiff", "*.tif", "*.webp", "*.txt", "*.rtf", "*.csv"};
    return p;
}

bool check_running()
{
    return g_check_running.load();
}

bool check_for_files_async(Callback callback, QObject* context)
{
    bool expected = false;
    if (!g_check_running.compare_exchange_strong(expected, true))
        return false;
    const bool guarded = context != nullptr;
    QPointer<QObject> guard(context);
    {
        QMutexLocker lock(&g_recheck_lock);
        g_recheck = Recheck{callback, guard, guarded};
    }
    WorkerKeeper::instance().start(
        [callback = std::move(callback), guard, guarded] {
            CheckResult result;
            try {
                result = run_check();
            } catch (const std::exception& e) {
                result.text = quendal::tr("Fehler beim Scan: {0}").replace(QLatin1String("{0}"), QString::fromUtf8(e.what()));
            } catch (...) {
                result.text = quendal::tr("Fehler beim Scan: {0}").replace(QLatin1String("{0}"), QStringLiteral("unbekannt"));
            }
            // An upload without an answer waits for a look; a pass that could
            // not even start must not leave it until another file arrives.
            if (!result.recheck && any_unsure())
                result.again(interval_ms(kIncompleteRecheckDelay, INCOMPLETE_RECHECK_DELAY_MS));
            g_check_running.store(false);
            WorkerKeeper::post_to_gui([callback, guard, guarded, result] {
                if (guarded && !guard)
                    return;
                if (callback)
                    callback(result.text);
                // A file that is still being written makes no folder event
                // when it grows or is closed; a later pass looks at it again.
                if (result.recheck)
                    arm_recheck(result.recheck_ms);
            });
        },
        QStringLiteral("scanwatch-check"));
    return true;
}

int files_pending()
{
    QMutexLocker lock(&g_memory_lock);
    return int(g_pending.size());
}

void reset_memory()
{
    {
        QMutexLocker lock(&g_memory_lock);
        g_pending.clear();
        g_told.clear();
        g_quiet.clear();
        g_unsure.clear();
        g_sent.clear();
        g_confirmed.clear();
        g_held.clear();
    }
    {
        QMutexLocker file_lock(&g_unsure_file_lock);
        QFile::remove(unsure_file());
        g_unsure_loaded = false;
    }
    if (g_recheck_timer)
        g_recheck_timer->stop();
}

namespace {

std::optional<FileStamp> stamp_from(const struct stat& st)
{
    if (!S_ISREG(st.st_mode))
        return std::nullopt;
    FileStamp s;
    s.size = qint64(st.st_size);
    s.mtime_ns = qint64(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    // Every write and every setting of the times moves it, and no one can
    // set it back: a rewrite that restores size and time still shows.
    s.ctime_ns = qint64(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    s.device = quint64(st.st_dev);
    s.inode = quint64(st.st_ino);
    s.links = quint64(st.st_nlink);
    return s;
}

} // namespace

std::optional<FileStamp> stamp_of(const QString& path)
{
    struct stat st {};
    const QByteArray native = QFile::encodeName(path);
    if (::lstat(native.constData(), &st) != 0)
        return std::nullopt;
    return stamp_from(st);
}

std::optional<FileStamp> stamp_of_fd(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::nullopt;
    return stamp_from(st);
}

QList<HeldBack> held_back()
{
    QMutexLocker lock(&g_memory_lock);
    QList<HeldBack> out;
    for (auto it = g_held.cbegin(); it != g_held.cend(); ++it)
        out.append(HeldBack{it.key(), it.value()});
    return out;
}

ScanEvents* events()
{
    static ScanEvents* e = [] {
        auto* o = new ScanEvents;
        // Lives on the GUI thread, whoever asks first.
        if (QCoreApplication* app = QCoreApplication::instance())
            o->moveToThread(app->thread());
        return o;
    }();
    return e;
}

void set_share_for_tests(bool share)
{
    g_share_for_tests.store(share);
    WriteWatch& w = write_watch();
    QMutexLocker lock(&w.lock);
    w.close_watch(); // watched anew, with the new kind, at the next check
}

ContentVerdict check_content_verdict(const QString& path)
{
    const QString ext = lower_suffix(path);
    if (ext == QLatin1String("pdf"))
        return check_pdf(path, read_all(path));
    if (is_image_ext(ext)) {
        const QString error = check_image(path, ext, read_all(path));
        return {error, error.isEmpty() ? QString() : quendal::tr("Bild unvollständig oder beschädigt")};
    }
    if (is_zip_ext(ext)) {
        const QString error = check_zip(path);
        return {error, error.isEmpty() ? QString() : quendal::tr("Office-Datei beschädigt")};
    }
    return {};
}

QString check_content(const QString& path)
{
    return check_content_verdict(path).error;
}

Stability check_file_stability(const QString& path)
{
    Stability r;
    const auto fail = [&](Stability::Failure failure, const QString& text, const char* reason) {
        r.ok = false;
        r.failure = failure;
        r.error = text;
        r.reason = quendal::tr(reason);
        return r;
    };
    const auto incomplete = [&](const QString& text, const char* reason) {
        return fail(Stability::Failure::Incomplete, text, reason);
    };
    // Not taken while held, whatever its type and however long it holds
    // still: a scanner or a program may pause with the file open.
    const auto writing = [&] {
        return fail(Stability::Failure::Writing, QStringLiteral("Datei wird noch geschrieben: %1").arg(path),
                    tr_noop("Datei wird noch geschrieben"));
    };
    try {
        int attempt = 0;
        for (;;) {
            if (stop_requested())
                return incomplete(QStringLiteral("Prüfung abgebrochen: %1").arg(path), tr_noop("Prüfung abgebrochen"));
            const std::optional<FileStamp> first = stamp_of(path);
            if (!first) {
                if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink())
                    return incomplete(QStringLiteral("Datei existiert nicht mehr: %1").arg(path),
                                      tr_noop("Datei existiert nicht mehr"));
                return fail(Stability::Failure::Refused, QStringLiteral("Keine reguläre Datei: %1").arg(path),
                            tr_noop("keine reguläre Datei"));
            }
            r.stamp = *first;
            // A second name of a file elsewhere: uploading and removing it
            // would send that file and leave it, under a name not ours.
            if (first->links != 1)
                return fail(Stability::Failure::Refused,
                            QStringLiteral("Datei hat %1 Verweise (harter Link): %2").arg(first->links).arg(path),
                            tr_noop("Datei hat mehrere Verweise (harter Link)"));
            switch (writers_of(path)) {
            case Writers::Open: return writing();
            case Writers::Unknown: r.writer_known = false; break;
            case Writers::None: break;
            }
            {
                QFile f(path);
                char byte = 0;
                if (!f.open(QIODevice::ReadOnly) || f.read(&byte, 1) < 0) {
                    if (attempt < MAX_FILE_CHECK_RETRIES) {
                        ++attempt;
                        wait_interval();
                        continue;
                    }
                    return incomplete(QStringLiteral("Datei nach %1 Versuchen noch gesperrt: %2")
                                          .arg(MAX_FILE_CHECK_RETRIES)
                                          .arg(path),
                                      tr_noop("Datei gesperrt"));
                }
            }
            wait_interval();
            const std::optional<FileStamp> second = stamp_of(path);
            if (!second)
                return incomplete(QStringLiteral("Datei existiert nicht mehr: %1").arg(path),
                                  tr_noop("Datei existiert nicht mehr"));
            r.stamp = *second;
            if (second->size != first->size) {
                if (attempt < MAX_FILE_CHECK_RETRIES) {
                    ++attempt;
                    continue;
                }
                return incomplete(QStringLiteral("Dateigröße nach %1 Versuchen instabil: %2")
                                      .arg(MAX_FILE_CHECK_RETRIES)
                                      .arg(path),
                                  tr_noop("Datei wird noch geschrieben"));
            }
            if (second->size < MIN_FILE_SIZE)
                return incomplete(QStringLiteral("Datei zu klein (möglicherweise unvollständig): %1 (%2 Bytes)")
                                      .arg(path)
                                      .arg(second->size),
                                  tr_noop("Datei zu klein"));
            if (const ContentVerdict bad = check_content_verdict(path); !bad.error.isEmpty()) {
                r.ok = false;
                r.failure = Stability::Failure::Incomplete;
                r.error = bad.error;
                r.reason = bad.reason;
                return r;
            }
            // The content test read the file; it must not have changed since.
            const std::optional<FileStamp> after = stamp_of(path);
            if (!after || !(*after == *second)) {
                if (attempt < MAX_FILE_CHECK_RETRIES) {
                    ++attempt;
                    continue;
                }
                return incomplete(QStringLiteral("Dateigröße nach %1 Versuchen instabil: %2")
                                      .arg(MAX_FILE_CHECK_RETRIES)
                                      .arg(path),
                                  tr_noop("Datei wird noch geschrieben"));
            }
            // Opened for writing since, without a write yet.
            switch (writers_of(path)) {
            case Writers::Open: return writing();
            case Writers::Unknown: r.writer_known = false; break;
            case Writers::None: break;
            }
            r.ok = true;
            r.failure = Stability::Failure::None;
            r.stamp = *second;
            return r;
        }
    } catch (const std::exception& e) {
        return incomplete(QStringLiteral("Fehler beim Prüfen der Datei %1: %2").arg(path, QString::fromUtf8(e.what())),
                          tr_noop("Datei nicht prüfbar"));
    }
}

QString upload_and_remove(const QString& path, const FileStamp& stamp)
{
    return upload_outcome(UploadJob{path, stamp}).message;
}

int uploads_in_flight()
{
    QMutexLocker lock(&g_inflight_lock);
    return int(g_inflight.size());
}

bool upload_in_flight(const QString& path)
{
    QMutexLocker lock(&g_inflight_lock);
    return g_inflight.contains(path);
}

void set_max_zip_total(qint64 bytes)
{
    g_max_zip_total.store(bytes > 0 ? bytes : MAX_ZIP_TOTAL);
}

void set_console_sink(ConsoleSink sink)
{
    QMutexLocker lock(&g_console_lock);
    g_console_sink = std::move(sink);
}

} // namespace quendal::scanwatch
