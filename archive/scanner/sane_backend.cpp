/*
 * Drives real scanners through SANE. Callers queue tasks for one lifelong thread that makes the
 * device calls in order; the exception is the cancel that a timed-out page scan sends directly.
 * Short queries wait until their answer is there, while opening a device and scanning a page wait
 * for a limited time. Those two share their state with the task by shared_ptr, so it survives a
 * caller who gives up. A scan collects raw frames, converts them to one image and saves it as a
 * PNG before the result is reported.
 */
#include "archive/scanner/sane_backend.h"

#include "core/i18n/i18n.h"
#include "core/process/logging.h"

#include <QDir>
#include <QImage>

#include <sane/sane.h>
#include <sane/saneopts.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace quendal::scan {

namespace {

const Logger sane_backend_logger("quendal.scanner");

// The one thread on which every SANE call of the process runs.
class SaneThread {
public:
    static SaneThread& instance()
    {
        // Never destroyed: a device call may still block at exit, and a
        // joined thread would hold the exit up.
        static SaneThread* t = new SaneThread;
        return *t;
    }

    // Returns without waiting. Tasks run in the order posted, so a long scan holds up whatever is
    // queued behind it.
    void post(std::function<void()> task)
    {
        {
            std::lock_guard lock(m_);
            q_.push_back(std::move(task));
        }
        cv_.notify_one();
    }

    // Runs `task` on the SANE thread and waits for it without a bound (calls
    // that SANE answers from memory).
    template <class F>
    auto call(F task) -> decltype(task())
    {
        using R = decltype(task());
        // These live on the caller's stack and the task refers to them, which works because call()
        // does not return before `done` is set. A task must not use call() itself: it would wait
        // for the very thread it runs on.
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        std::optional<R> result;
        post([&] {
            R r = task();
            // Notifying under the lock matters: the waiter cannot return and destroy the condition
            // variable until this task has let go of the mutex.
            std::lock_guard lock(m);
            result = std::move(r);
            done = true;
            cv.notify_one();
        });
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return done; });
        return std::move(*result);
    }

    // Needs no lock, since the constructor returns only after the value has been set.
    bool initialised() const { return init_ok_; }

private:
    // Blocks until sane_init() has returned, so whoever uses the instance first pays for the
    // start-up.
    SaneThread()
    {
        std::mutex m;
        std::condition_variable cv;
        bool started = false;
        thread_ = std::thread([this, &m, &cv, &started] {
            SANE_Int version = 0;
            const SANE_Status s = sane_init(&version, nullptr);
            {
                std::lock_guard lock(m);
                init_ok_ = s == SANE_STATUS_GOOD;
                started = true;
            }
            cv.notify_one();
            if (s != SANE_STATUS_GOOD)
                sane_backend_logger.warning(QStringLiteral("SANE nicht initialisiert: %1").arg(QString::fromUtf8(sane_strstatus(s))));
            // Runs even after a failed start, so that posted tasks are still answered; the backend
            // checks initialised() before it queues work.
            loop();
        });
        thread_.detach();
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return started; });
    }

    void loop()
    {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(m_);
                cv_.wait(lock, [this] { return !q_.empty(); });
                // Takes the task out and drops the lock before running it, otherwise post() would
                // block for the length of a scan.
                task = std::move(q_.front());
                q_.pop_front();
            }
            task();
        }
    }

    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> q_;
    bool init_ok_ = false;
};

// The state of one call a caller may stop waiting for.
template <class R>
struct Pending {
    // Guards the fields below, which the waiting caller and the SANE thread both use.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // Set by a caller that gave up, telling the task to dispose of what it obtained.
    bool abandoned = false;
    // Holds an answer only once `done` is set.
    R result{};
};

// Text for the user, in the user's language; the log gets SANE's own wording instead. Statuses
// without a case of their own share the general message.
QString status_text(SANE_Status s)
{
    switch (s) {
    case SANE_STATUS_DEVICE_BUSY:
        return quendal::tr("Der Scanner ist belegt.");
    case SANE_STATUS_JAMMED:
        return quendal::tr("Papierstau im Scanner.");
    case SANE_STATUS_NO_DOCS:
        return quendal::tr("Kein Papier im Einzug.");
    case SANE_STATUS_COVER_OPEN:
        return quendal::tr("Die Abdeckung des Scanners ist offen.");
    case SANE_STATUS_IO_ERROR:
        return quendal::tr("Fehler bei der Übertragung vom Scanner.");
    case SANE_STATUS_NO_MEM:
        return quendal::tr("Nicht genug Arbeitsspeicher für den Scan.");
    case SANE_STATUS_ACCESS_DENIED:
        return quendal::tr("Kein Zugriff auf den Scanner.");
    case SANE_STATUS_CANCELLED:
        return quendal::tr("Der Scan wurde abgebrochen.");
    case SANE_STATUS_INVAL:
    case SANE_STATUS_UNSUPPORTED:
        return quendal::tr("Der Scanner unterstützt diese Einstellung nicht.");
    default:
        return quendal::tr("Der Scanner meldet einen Fehler.");
    }
}

// ---- options, all on the SANE thread

struct Option {
    SANE_Int index = -1;
    // Belongs to SANE and is not freed here. Null means that the device lacks the option.
    const SANE_Option_Descriptor* d = nullptr;
    explicit operator bool() const { return d != nullptr; }
};

Option find_option(SANE_Handle h, const char* name)
{
    // Option 0 holds the number of options, itself included, so the search runs from 1 to count -
    // 1.
    SANE_Int count = 0;
    const SANE_Option_Descriptor* d0 = sane_get_option_descriptor(h, 0);
    if (!d0 || sane_control_option(h, 0, SANE_ACTION_GET_VALUE, &count, nullptr) != SANE_STATUS_GOOD)
        return {};
    for (SANE_Int i = 1; i < count; ++i) {
        const SANE_Option_Descriptor* d = sane_get_option_descriptor(h, i);
        if (d && d->name && std::strcmp(d->name, name) == 0)
            return {i, d};
    }
    return {};
}

bool settable(const Option& o)
{
    // An option can exist and still be inactive under the present settings of others, so being
    // found is not enough to write to it.
    return o && SANE_OPTION_IS_ACTIVE(o.d->cap) && SANE_OPTION_IS_SETTABLE(o.d->cap);
}

// Empty if the option is missing, is not a string or has no list of values. The list ends with a
// null pointer.
QStringList string_choices(const Option& o)
{
    QStringList out;
    if (o && o.d->type == SANE_TYPE_STRING && o.d->constraint_type == SANE_CONSTRAINT_STRING_LIST)
        for (const SANE_String_Const* s = o.d->constraint.string_list; s && *s; ++s)
            out << QString::fromUtf8(*s);
    return out;
}

bool set_string(SANE_Handle h, const char* name, const QString& value)
{
    const Option o = find_option(h, name);
    if (!settable(o) || o.d->type != SANE_TYPE_STRING)
        return false;
    QByteArray buf = value.toUtf8();
    // SANE reads a buffer of the option's declared size, so a short value is padded with zeros:
    // "Gray" needs 5 bytes but gets 30 if the option declares 30. A longer value keeps its own
    // length plus the terminator.
    buf.resize(std::max<qsizetype>(buf.size() + 1, o.d->size), '\0');
    return sane_control_option(h, o.index, SANE_ACTION_SET_VALUE, buf.data(), nullptr) == SANE_STATUS_GOOD;
}

// The first choice of `name` that one of `wanted` names (case-insensitive
// part), or empty.
QString choose(const QStringList& choices, std::initializer_list<const char*> wanted, const char* avoid = nullptr)
{
    // The wanted words are the outer loop, so their order decides before the order of the device's
    // list does.
    for (const char* w : wanted)
        for (const QString& c : choices)
            if (c.contains(QLatin1String(w), Qt::CaseInsensitive)
                && !(avoid && c.contains(QLatin1String(avoid), Qt::CaseInsensitive)))
                return c;
    return {};
}

// Without a duplex source a duplex wish falls back to a one-sided feeder. From "Flatbed", "ADF
// Front" and "ADF Duplex" it picks "ADF Duplex" for duplex and "ADF Front" otherwise, as the last
// argument rules out the duplex entry.
QString feeder_source(const QStringList& sources, bool duplex)
{
    if (duplex) {
        const QString d = choose(sources, {"duplex"});
        if (!d.isEmpty())
            return d;
    }
    return choose(sources, {"automatic document feeder", "feeder", "adf"}, "duplex");
}

bool set_resolution(SANE_Handle h, int dpi)
{
    const Option o = find_option(h, SANE_NAME_SCAN_RESOLUTION);
    if (!settable(o))
        return false;
    const bool fixed = o.d->type == SANE_TYPE_FIXED;
    if (!fixed && o.d->type != SANE_TYPE_INT)
        return false;
    // Fixed-point options count in 1/65536, so 300 dpi is passed as 19660800.
    SANE_Word v = fixed ? SANE_FIX(double(dpi)) : SANE_Word(dpi);
    if (o.d->constraint_type == SANE_CONSTRAINT_WORD_LIST) {
        // The listed value nearest to the wish.
        const SANE_Word* list = o.d->constraint.word_list;
        // Stays at the wish if the list is empty.
        SANE_Word best = v;
        double best_gap = -1;
        // Element 0 is the length of the list. On a tie the earlier entry stays: for a wish of 300
        // and the values 150, 200 and 400, the gaps are 150, 100 and 100, and 200 is chosen.
        for (SANE_Word i = 1; i <= list[0]; ++i) {
            const double value = fixed ? SANE_UNFIX(list[i]) : double(list[i]);
            const double gap = std::abs(value - dpi);
            if (best_gap < 0 || gap < best_gap) {
                best_gap = gap;
                best = list[i];
            }
        }
        v = best;
    } else if (o.d->constraint_type == SANE_CONSTRAINT_RANGE) {
        // The limits are in the same unit as `v`, fixed-point or whole, so they compare directly.
        v = std::clamp(v, o.d->constraint.range->min, o.d->constraint.range->max);
    }
    return sane_control_option(h, o.index, SANE_ACTION_SET_VALUE, &v, nullptr) == SANE_STATUS_GOOD;
}

// Unknown covers a missing or inactive sensor as well as a failed reading, so No is reported only
// when the sensor itself says so.
Paper read_paper(SANE_Handle h)
{
    const Option o = find_option(h, SANE_NAME_PAGE_LOADED);
    if (!o || o.d->type != SANE_TYPE_BOOL || !SANE_OPTION_IS_ACTIVE(o.d->cap))
        return Paper::Unknown;
    SANE_Bool v = SANE_FALSE;
    if (sane_control_option(h, o.index, SANE_ACTION_GET_VALUE, &v, nullptr) != SANE_STATUS_GOOD)
        return Paper::Unknown;
    return v ? Paper::Yes : Paper::No;
}

// ---- reading one page

struct Frame {
    // Describes the layout of the raw bytes in `data`, which hold the lines one after another.
    SANE_Parameters p{};
    QByteArray data;
};

// Reads frames until the last one (three-pass scanners deliver one per
// colour). Stops with the device's status on an error.
SANE_Status read_page(SANE_Handle h, std::vector<Frame>& frames, bool started)
{
    for (;;) {
        // `started` skips the first sane_start() for a scan that is already running; later frames
        // need their own start.
        if (!started) {
            const SANE_Status s = sane_start(h);
            if (s != SANE_STATUS_GOOD)
                return s;
        }
        started = false;
        Frame f;
        // Asked after the start, because before it SANE gives only an estimate.
        SANE_Status s = sane_get_parameters(h, &f.p);
        if (s != SANE_STATUS_GOOD)
            return s;
        // Just saves reallocations. The line count is -1 if the device does not know the length in
        // advance.
        if (f.p.lines > 0 && f.p.bytes_per_line > 0)
            f.data.reserve(qsizetype(f.p.lines) * f.p.bytes_per_line);
        QByteArray chunk(256 * 1024, Qt::Uninitialized);
        for (;;) {
            SANE_Int n = 0;
            s = sane_read(h, reinterpret_cast<SANE_Byte*>(chunk.data()), SANE_Int(chunk.size()), &n);
            // The regular end of a frame, not an error.
            if (s == SANE_STATUS_EOF)
                break;
            if (s != SANE_STATUS_GOOD)
                return s;
            // A read may deliver fewer bytes than the buffer holds, so only `n` of them are taken.
            f.data.append(chunk.constData(), n);
        }
        const bool last = f.p.last_frame;
        frames.push_back(std::move(f));
        if (last)
            return SANE_STATUS_GOOD;
    }
}

// Gives a null image if there are no frames, no usable sizes or not one complete line; the caller
// reports that as a missing picture.
QImage to_image(const std::vector<Frame>& frames)
{
    if (frames.empty())
        return {};
    const SANE_Parameters& p = frames.front().p;
    const int w = p.pixels_per_line;
    const int bpl = p.bytes_per_line;
    if (w <= 0 || bpl <= 0)
        return {};
    const int lines = p.lines > 0 ? p.lines : int(frames.front().data.size() / bpl);
    // Uses only lines that really arrived. With 100 bytes per line and 25050 bytes of data, an
    // announced 300 lines shrink to 250 and the half line is dropped.
    const int h = std::min<qsizetype>(lines, frames.front().data.size() / bpl);
    if (h <= 0)
        return {};
    const uchar* src = reinterpret_cast<const uchar*>(frames.front().data.constData());

    if (p.format == SANE_FRAME_GRAY) {
        if (p.depth == 1) {
            // SANE's line art: a set bit is black.
            QImage img(w, h, QImage::Format_Mono);
            img.setColorTable({qRgb(255, 255, 255), qRgb(0, 0, 0)});
            // Line by line, because QImage aligns its lines to four bytes and the scanner may pad
            // differently; the shorter length limits the copy.
            for (int y = 0; y < h; ++y)
                std::memcpy(img.scanLine(y), src + qsizetype(y) * bpl, std::min<qsizetype>(bpl, img.bytesPerLine()));
            return img;
        }
        QImage img(w, h, QImage::Format_Grayscale8);
        for (int y = 0; y < h; ++y) {
            uchar* dst = img.scanLine(y);
            const uchar* line = src + qsizetype(y) * bpl;
            if (p.depth == 16) {
                // SANE delivers 16-bit samples in the machine's byte order, so they can be read as
                // numbers. The shift keeps the high byte: 0xABCD becomes 0xAB.
                const auto* l16 = reinterpret_cast<const quint16*>(line);
                for (int x = 0; x < w; ++x)
                    dst[x] = uchar(l16[x] >> 8);
            } else {
                std::memcpy(dst, line, std::min(w, bpl));
            }
        }
        return img;
    }

    QImage img(w, h, QImage::Format_RGB888);
    if (p.format == SANE_FRAME_RGB) {
        for (int y = 0; y < h; ++y) {
            uchar* dst = img.scanLine(y);
            const uchar* line = src + qsizetype(y) * bpl;
            if (p.depth == 16) {
                const auto* l16 = reinterpret_cast<const quint16*>(line);
                // Three samples per pixel, already in the order red, green, blue that RGB888 uses.
                for (int x = 0; x < 3 * w; ++x)
                    dst[x] = uchar(l16[x] >> 8);
            } else {
                std::memcpy(dst, line, std::min(3 * w, bpl));
            }
        }
        return img;
    }
    // One frame per colour.
    img.fill(Qt::black);
    for (const Frame& f : frames) {
        // The channel is the byte's place within an RGB888 pixel: green of pixel 2 goes to byte 3
        // * 2 + 1 = 7. Frames of another kind are skipped.
        const int channel = f.p.format == SANE_FRAME_RED ? 0 : f.p.format == SANE_FRAME_GREEN ? 1 : f.p.format == SANE_FRAME_BLUE ? 2 : -1;
        if (channel < 0 || f.p.bytes_per_line <= 0)
            continue;
        const uchar* s = reinterpret_cast<const uchar*>(f.data.constData());
        // A colour frame may be shorter than the first one; the rows it lacks keep the 0 of the
        // black fill in that channel.
        const int fh = std::min<qsizetype>(h, f.data.size() / f.p.bytes_per_line);
        for (int y = 0; y < fh; ++y) {
            uchar* dst = img.scanLine(y);
            const uchar* line = s + qsizetype(y) * f.p.bytes_per_line;
            for (int x = 0; x < w; ++x)
                dst[3 * x + channel] = f.p.depth == 16 ? uchar(reinterpret_cast<const quint16*>(line)[x] >> 8) : line[x];
        }
    }
    return img;
}

// Owns an open device handle. Tasks get copies of the handle and the settings instead of the
// session itself, so they may still run after the session is gone.
class SaneSession : public ScannerSession {
public:
    explicit SaneSession(SANE_Handle h) : h_(h) {}
    ~SaneSession() override
    {
        SANE_Handle h = h_;
        // Posted without waiting, so destroying a session does not block on the device. The queue
        // order puts the close behind a scan that is still running, which therefore keeps a valid
        // handle.
        SaneThread::instance().post([h] {
            sane_cancel(h);
            sane_close(h);
        });
    }

    Paper paper_loaded() override
    {
        SANE_Handle h = h_;
        return SaneThread::instance().call([h] { return read_paper(h); });
    }

    bool has_feeder() override
    {
        SANE_Handle h = h_;
        return SaneThread::instance().call([h] {
            // A paper sensor counts as proof of a feeder, even if the source list names none.
            return find_option(h, SANE_NAME_PAGE_LOADED)
                   || !feeder_source(string_choices(find_option(h, SANE_NAME_SCAN_SOURCE)), false).isEmpty();
        });
    }

    bool supports_duplex() override
    {
        SANE_Handle h = h_;
        return SaneThread::instance().call(
            [h] { return !choose(string_choices(find_option(h, SANE_NAME_SCAN_SOURCE)), {"duplex"}).isEmpty(); });
    }

    void apply(const PageSettings& s) override
    {
        SANE_Handle h = h_;
        // Remembered for scan_page(), which must know whether to keep the batch open after a page.
        feeder_ = s.feeder;
        SaneThread::instance().call([h, s] {
            // Source first: it may change the other options' ranges.
            const QStringList sources = string_choices(find_option(h, SANE_NAME_SCAN_SOURCE));
            // If no source matches, the choice is empty and the device keeps its present one.
            const QString source = s.feeder ? feeder_source(sources, s.duplex)
                                            : choose(sources, {"flatbed", "normal"}, "duplex");
            if (!source.isEmpty() && set_string(h, SANE_NAME_SCAN_SOURCE, source) && s.duplex
                && source.contains(QLatin1String("duplex"), Qt::CaseInsensitive))
                sane_backend_logger.info(QStringLiteral("Duplex-Scanning aktiviert"));
            // Looked up after the source was set, since that may have changed the list.
            const QStringList modes = string_choices(find_option(h, SANE_NAME_SCAN_MODE));
            const QString mode = s.color ? choose(modes, {SANE_VALUE_SCAN_MODE_COLOR, "colour", "rgb"})
                                         : choose(modes, {SANE_VALUE_SCAN_MODE_GRAY, "grey"});
            if (!mode.isEmpty())
                set_string(h, SANE_NAME_SCAN_MODE, mode);
            // A refusal is not reported; the scan then runs at the resolution the device has.
            set_resolution(h, s.dpi);
            // call() stores the task's result and so cannot take a void one; the value itself is
            // unused.
            return true;
        });
    }

    PageResult scan_page(const QString& folder, std::chrono::milliseconds wait) override
    {
        auto st = std::make_shared<Pending<PageResult>>();
        SANE_Handle h = h_;
        const bool feeder = feeder_;
        // The number rises with each request, failed ones included, so names do not repeat within
        // a session but may have gaps. The first is page_001.png.
        const QString file = QDir(folder).filePath(QStringLiteral("page_%1.png").arg(++pages_, 3, 10, QLatin1Char('0')));
        SaneThread::instance().post([st, h, feeder, file] {
            PageResult r;
            std::vector<Frame> frames;
            // Saving also happens in this task, so a reported file name stands for a finished PNG.
            const SANE_Status s = read_page(h, frames, false);
            if (s == SANE_STATUS_NO_DOCS) {
                r.no_documents = true;
            } else if (s != SANE_STATUS_GOOD) {
                r.error = status_text(s);
                sane_backend_logger.warning(QStringLiteral("Scan-Fehler: %1").arg(QString::fromUtf8(sane_strstatus(s))));
            } else {
                const QImage img = to_image(frames);
                if (img.isNull())
                    r.error = quendal::tr("Der Scanner hat kein Bild geliefert.");
                else if (!img.save(file, "PNG"))
                    r.error = quendal::tr("Die gescannte Seite konnte nicht gespeichert werden.");
                else
                    r.file = file;
            }
            // A flatbed page ends its scan; a feeder batch goes on with the
            // next sane_start.
            if (!feeder || !r.error.isEmpty() || r.no_documents)
                sane_cancel(h);
            std::lock_guard lock(st->m);
            st->result = std::move(r);
            st->done = true;
            st->cv.notify_one();
        });
        std::unique_lock lock(st->m);
        // The limit includes the time the task spends queued behind others.
        if (!st->cv.wait_for(lock, wait, [&] { return st->done; })) {
            // sane_cancel is the one call SANE allows from another thread.
            sane_cancel(h);
            // The cancel makes a blocked read return, and this gives the task ten seconds to wind
            // up. The answer is a timeout either way, even if a page still arrives.
            st->cv.wait_for(lock, std::chrono::seconds(10), [&] { return st->done; });
            PageResult r;
            r.timed_out = true;
            return r;
        }
        return st->result;
    }

private:
    SANE_Handle h_;
    bool feeder_ = false;
    int pages_ = 0;
};

} // namespace

bool SaneBackend::available()
{
    // The first call starts the SANE thread and waits for its initialisation.
    return SaneThread::instance().initialised();
}

QList<ScanDevice> SaneBackend::devices()
{
    if (!available())
        return {};
    return SaneThread::instance().call([] {
        QList<ScanDevice> out;
        const SANE_Device** list = nullptr;
        // The list belongs to SANE and holds until the next such call, so its texts are copied
        // within this task. SANE_FALSE includes network devices.
        const SANE_Status s = sane_get_devices(&list, SANE_FALSE);
        if (s != SANE_STATUS_GOOD || !list) {
            sane_backend_logger.warning(QStringLiteral("Scanner-Liste nicht lesbar: %1").arg(QString::fromUtf8(sane_strstatus(s))));
            return out;
        }
        for (const SANE_Device** d = list; *d; ++d) {
            const QString id = QString::fromUtf8((*d)->name);
            const QString label = (QString::fromUtf8((*d)->vendor) + QLatin1Char(' ') + QString::fromUtf8((*d)->model)).trimmed();
            // The id in brackets tells two devices of the same model apart. A device without
            // vendor and model shows its id alone.
            out.append({id, label.isEmpty() ? id : label + QStringLiteral(" (") + id + QLatin1Char(')')});
        }
        return out;
    });
}

std::unique_ptr<ScannerSession> SaneBackend::open(const QString& device_id, std::chrono::milliseconds wait)
{
    if (!available())
        return nullptr;
    struct Opened {
        SANE_Handle h = nullptr;
        // Starts as a failure, so a result that was not filled in cannot pass for an open device.
        SANE_Status status = SANE_STATUS_INVAL;
    };
    auto st = std::make_shared<Pending<Opened>>();
    const QByteArray id = device_id.toUtf8();
    SaneThread::instance().post([st, id] {
        SANE_Handle h = nullptr;
        const SANE_Status s = sane_open(id.constData(), &h);
        std::lock_guard lock(st->m);
        // Checked under the mutex the caller holds when it gives up, so the handle has exactly one
        // owner: either the caller receives it or it is closed here.
        if (st->abandoned) {
            if (s == SANE_STATUS_GOOD)
                sane_close(h);
            return;
        }
        st->result = {h, s};
        st->done = true;
        st->cv.notify_one();
    });
    std::unique_lock lock(st->m);
    if (!st->cv.wait_for(lock, wait, [&] { return st->done; })) {
        // wait_for() returns with the lock held, so the task cannot slip its result in between the
        // timeout and this mark.
        st->abandoned = true;
        sane_backend_logger.warning(QStringLiteral("Scanner-Sitzung nicht rechtzeitig geöffnet: %1").arg(device_id));
        return nullptr;
    }
    if (st->result.status != SANE_STATUS_GOOD) {
        sane_backend_logger.warning(QStringLiteral("Scanner %1 nicht geöffnet: %2")
                           .arg(device_id, QString::fromUtf8(sane_strstatus(st->result.status))));
        return nullptr;
    }
    // From here on the session owns the handle and closes it.
    return std::make_unique<SaneSession>(st->result.h);
}

} // namespace quendal::scan
