#include "archive/intake/scanwatch.h"

#include "core/clock.h"
#include "core/session/config.h"
#include "core/i18n/i18n.h"
#include "core/process/logging.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"
#include "core/worker_keeper.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QJsonObject>
#include <QMutex>
#include <QPointer>
#include <QSet>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <QHash>
#include <QTimer>

#include <csetjmp>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

extern "C" {
#include <jpeglib.h>
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}

namespace quendal::scanwatch {

namespace {

const Logger scanwatch_logger("quendal.scanwatch");

std::atomic<bool> g_check_running{false};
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
QMutex g_memory_lock;
QHash<QString, Pending> g_pending;
QHash<QString, FileStamp> g_told;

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
    bool failure_logged = false;

    void close_watch()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        folder.clear();
        written.clear();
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
                                      IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE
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
}

// True when the watch saw a write to `path` that no close after writing
// followed; false also when nothing is known.
bool written_unclosed(const QString& path)
{
    const QFileInfo fi(path);
    WriteWatch& w = write_watch();
    QMutexLocker lock(&w.lock);
    w.drain();
    return w.fd >= 0 && fi.absolutePath() == w.folder && w.written.contains(fi.fileName());
}

enum class Writers { None, Open, Unknown };

// A read lease is refused with EAGAIN exactly while some process has the
// file open for writing, whoever it is; it needs the file's owner or
// CAP_LEASE. Taken and given back at once: a writer opening the file in
// between waits only for that.
Writers lease_probe(const QString& path)
{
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

// True while some process is known to have the file open for writing.
bool held_by_writer(const QString& path)
{
    switch (lease_probe(path)) {
    case Writers::Open: return true;
    case Writers::None: return false;
    case Writers::Unknown: break;
    }
    return written_unclosed(path);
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
    jpeg_mem_src(&info, data, size);
    jpeg_read_header(&info, TRUE);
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

QString check_image(const QString& path, const QString& ext, const QByteArray& data)
{
    const auto fail = [&](const QString& why) {
        return QStringLiteral("Bilddatei beschädigt: %1 — %2").arg(path, why);
    };
    if (const QString why = image_structure(ext, data); !why.isEmpty())
        return fail(why);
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
    const QJsonValue v = servcon::get_jsondata(endpoint, encode_segment(ws));
    const QJsonObject rec = v.toObject();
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

void arm_recheck();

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

// GUI thread. A sooner wish shortens the wait.
void arm_recheck()
{
    const int delay = interval_ms(kRecheckDelay, RECHECK_DELAY_MS);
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
    bool kept = false; // sent, but changed or held since: to be sent again
};

UploadOutcome upload_outcome(const QString& path, const FileStamp& stamp)
{
    const QString name = QFileInfo(path).fileName();
    // The file must still be the one that was checked (not swapped for a
    // link or a new scan in the meantime).
    const std::optional<FileStamp> before = stamp_of(path);
    if (!before || !(*before == stamp))
        return {QStringLiteral("Datei hat sich vor dem Upload geändert, nächste Prüfung: %1").arg(name), false, true};
    const std::optional<HttpResponse> resp = servcon::create_file(QStringLiteral("patfiles"), path);
    if (!resp)
        return {QStringLiteral("Upload fehlgeschlagen (keine Server-Antwort): %1").arg(name), true};
    const std::optional<FileStamp> now = stamp_of(path);
    if (!now) {
        if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink())
            return {QStringLiteral("Upload erfolgreich (Datei bereits entfernt): %1").arg(name)};
        return {QStringLiteral("Upload erfolgreich, lokale Datei bleibt (keine reguläre Datei mehr): %1").arg(name)};
    }
    // Size and time as checked, and nobody writing: only then is what was
    // sent all there is. Otherwise the file stays and is sent again whole.
    if (!(*now == stamp))
        return {QStringLiteral("Upload erfolgreich, Datei wurde inzwischen geändert und bleibt: %1").arg(name), false, true};
    if (held_by_writer(path))
        return {QStringLiteral("Upload erfolgreich, Datei wird noch geschrieben und bleibt: %1").arg(name), false, true};
    QFile f(path);
    if (!f.remove())
        return {QStringLiteral("Upload erfolgreich, aber lokale Datei konnte nicht gelöscht werden: %1").arg(f.errorString()),
                false};
    return {QStringLiteral("Upload erfolgreich: %1").arg(name)};
}

void start_upload(const QString& path, const FileStamp& stamp)
{
    WorkerKeeper::instance().start(
        [path, stamp] {
            UploadOutcome out;
            try {
                out = upload_outcome(path, stamp);
            } catch (const std::exception& e) {
                out = {QStringLiteral("Fehler beim Upload: %1").arg(QString::fromUtf8(e.what())), true};
            }
            console(QStringLiteral("[Upload] ") + out.message);
            if (out.failed)
                scanwatch_logger.warning(out.message);
            else
                scanwatch_logger.info(out.message);
            release(path);
            // Nothing in the folder changes by itself when a kept file is
            // finished in place.
            if (out.kept)
                WorkerKeeper::post_to_gui([] { arm_recheck(); });
        },
        QStringLiteral("scanwatch-upload"));
}

struct CheckResult {
    QString text;
    bool recheck = false; // files were found incomplete: look again soon
};

// The text for the status bar: a file, its name and why it was not taken.
QString refusal_note(const QString& path, const QString& reason)
{
    return quendal::tr("{0} nicht übernommen: {1}")
        .replace(QLatin1String("{0}"), QFileInfo(path).fileName())
        .replace(QLatin1String("{1}"), reason);
}

CheckResult run_check()
{
    const QString raw = read_scan_folder();
    if (raw.isEmpty())
        return {quendal::tr("Kein Scanverzeichnis definiert!")};
    QString folder = raw;
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');

    CheckResult out;
    QStringList notes;
    watch_writes(folder);
    const QStringList candidates = list_candidates(folder);
    {
        // Files gone since are forgotten.
        QMutexLocker lock(&g_memory_lock);
        const QSet<QString> present(candidates.begin(), candidates.end());
        for (auto it = g_pending.begin(); it != g_pending.end();)
            it = present.contains(it.key()) ? std::next(it) : g_pending.erase(it);
        for (auto it = g_told.begin(); it != g_told.end();)
            it = present.contains(it.key()) ? std::next(it) : g_told.erase(it);
    }
    int started = 0;
    for (const QString& path : candidates) {
        if (stop_requested())
            break;
        if (upload_in_flight(path))
            continue;
        {
            // Told once already and not changed since: nothing new to say.
            QMutexLocker lock(&g_memory_lock);
            const auto told = g_told.constFind(path);
            if (told != g_told.constEnd() && stamp_of(path) == std::optional<FileStamp>(*told))
                continue;
        }
        const Stability st = check_file_stability(path);
        if (!st.ok) {
            console(QStringLiteral("[Scanwatch] ") + st.error);
            QMutexLocker lock(&g_memory_lock);
            if (st.failure == Stability::Failure::Writing) {
                // Never judged while a writer holds it; looked at again
                // until it is let go.
                g_pending.remove(path);
                out.recheck = true;
                continue;
            }
            bool decided = st.failure == Stability::Failure::Refused;
            if (st.failure == Stability::Failure::Incomplete) {
                // Damaged only when the next pass finds it the same.
                const auto seen = g_pending.constFind(path);
                decided = seen != g_pending.constEnd() && seen->stamp == st.stamp;
                if (!decided) {
                    g_pending.insert(path, Pending{st.stamp});
                    out.recheck = true;
                }
            }
            if (decided) {
                g_pending.remove(path);
                g_told.insert(path, st.stamp);
                scanwatch_logger.warning(QStringLiteral("Datei nicht übernommen: %1").arg(st.error));
                notes << refusal_note(path, st.reason);
            }
            continue;
        }
        {
            QMutexLocker lock(&g_memory_lock);
            g_pending.remove(path);
            g_told.remove(path);
        }
        if (!claim(path))
            continue;
        start_upload(path, st.stamp);
        ++started;
    }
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
            g_check_running.store(false);
            WorkerKeeper::post_to_gui([callback, guard, guarded, result] {
                if (guarded && !guard)
                    return;
                if (callback)
                    callback(result.text);
                // A file that is still being written makes no folder event
                // when it grows or is closed; a later pass looks at it again.
                if (result.recheck)
                    arm_recheck();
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
    }
    if (g_recheck_timer)
        g_recheck_timer->stop();
}

std::optional<FileStamp> stamp_of(const QString& path)
{
    struct stat st {};
    const QByteArray native = QFile::encodeName(path);
    if (::lstat(native.constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    FileStamp s;
    s.size = qint64(st.st_size);
    s.mtime_ns = qint64(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    s.device = quint64(st.st_dev);
    s.inode = quint64(st.st_ino);
    s.links = quint64(st.st_nlink);
    return s;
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
            if (held_by_writer(path))
                return writing();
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
            if (held_by_writer(path))
                return writing();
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
    return upload_outcome(path, stamp).message;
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
