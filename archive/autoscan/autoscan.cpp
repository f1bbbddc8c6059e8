/*
 * Runs an unattended scan loop: it looks for a scanner, watches its feeder, turns the inserted
 * sheets into one PDF and uploads that. AutoScanService holds the state on the GUI thread, and
 * three workers do the slow parts, each run by WorkerKeeper and reporting back through signals. A
 * detection leads from the watch to the scan, from the finished scan to the upload, and after a
 * pause back to the watch. A detected document waits until the watch has ended before its scan
 * starts. A scan under way is carried through to its upload even if the service is stopped
 * meanwhile.
 */
#include "archive/autoscan/autoscan.h"
#include "archive/intake/upload_look.h"

#include "archive/scanner/images_to_pdf.h"
#include "archive/scanner/worker_object.h"
#include "core/clock.h"
#include "core/console.h"
#include "core/i18n/i18n.h"
#include "core/net/servcon.h"
#include "core/paths.h"
#include "core/worker_keeper.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>

#include <thread>

namespace quendal::scan {

namespace {

// Takes the text by value, so the caller's copy stays as it is. All "{0}" marks get the same
// value: "Scanne Seite {0}..." with "3" becomes "Scanne Seite 3...". A text without the mark comes
// back unchanged.
QString fill(QString text, const QString& a)
{
    return text.replace(QLatin1String("{0}"), a);
}

void say(const QString& line)
{
    console(QStringLiteral("[AutoScan] ") + line);
}

std::chrono::milliseconds ms(const char* name, int fallback)
{
    return std::chrono::milliseconds(interval_ms(name, fallback));
}

} // namespace

// ---------------------------------------------------------------- feeder watch

AdfPollingWorker::AdfPollingWorker(std::shared_ptr<ScannerBackend> backend, ScanDevice device, int poll_interval_s)
    : backend_(std::move(backend)), device_(std::move(device)), poll_interval_s_(std::max(1, poll_interval_s))
{
}

// Returns true as soon as ended_ is set, false if the bound passes first. The predicate also
// covers a watch that ended before the call, which then returns at once. run() sets ended_ after
// its last use of the device but before it emits finishedRunning, so true means the sensor is no
// longer read, not that the thread is gone.
bool AdfPollingWorker::wait_ended(std::chrono::milliseconds bound)
{
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, bound, [this] { return ended_.load(); });
}

// Opens a fresh session for each check, reads the sensor once and closes it again. Apart from a
// missing sensor, a stop is what ends the loop. Whichever way it ends, even with an unavailable
// backend, ended_ is set and finishedRunning follows, because the service starts a waiting scan or
// a new watch on that signal.
void AdfPollingWorker::run()
{
    const std::shared_ptr<ScannerBackend>& b = backend_;
    const auto step = ms("autoscan.poll_step", 100);
    const auto session_wait = ms("autoscan.session_wait", 5000);
    if (!b->available()) {
        Q_EMIT error(unavailable_text(*b));
    } else {
        Q_EMIT statusUpdate(quendal::tr("Überwache Scanner auf eingelegtes Papier..."));
        // Starting from No means that paper already lying in the feeder at the first check counts
        // as a new document.
        Paper last = Paper::No;
        bool sensor = true;
        while (running_ && !stop_requested()) {
            try {
                std::unique_ptr<ScannerSession> s = b->open(device_.id, session_wait);
                if (s) {
                    const Paper p = s->paper_loaded();
                    // Closed before the pause, so the session is not held between two checks.
                    s.reset();
                    // Without a usable reading there is nothing to watch for; the loop ends and
                    // noSensor is emitted below, which makes the service switch itself off.
                    if (p == Paper::Unknown) {
                        sensor = false;
                        break;
                    }
                    // Only the change from No to Yes counts. The readings No, Yes, Yes, No, Yes
                    // give two detections, so a stack that stays in the feeder is reported once.
                    if (p == Paper::Yes && last == Paper::No) {
                        Q_EMIT statusUpdate(quendal::tr("Papier im Einzug erkannt!"));
                        Q_EMIT documentDetected();
                    }
                    last = p;
                } else {
                    say(QStringLiteral("Scanner-Sitzung nicht geöffnet: ") + device_.name);
                }
            } catch (...) {
                // One failed check does not end the watch. last keeps its value, so paper that was
                // already reported is not reported again after a failure in between.
                say(QStringLiteral("Prüfung des Einzugs fehlgeschlagen: ") + what_of_current());
            }
            // The pause is cut into short steps so that a stop is noticed within about one step.
            // With an interval of 3 s, pause_steps() is 30, and 30 steps of 100 ms make the 3 s.
            for (int i = 0; i < pause_steps() && running_ && !stop_requested(); ++i)
                std::this_thread::sleep_for(step);
        }
        if (!sensor)
            Q_EMIT noSensor();
    }
    {
        // ended_ is atomic, yet it is set under the mutex: otherwise wait_ended() could test it,
        // miss the notification and sleep until its bound.
        std::lock_guard lock(m_);
        ended_ = true;
    }
    cv_.notify_all();
    Q_EMIT finishedRunning();
}

// ---------------------------------------------------------------- scanning

AutoScanWorker::AutoScanWorker(std::shared_ptr<ScannerBackend> backend, ScanDevice device, int dpi, bool color)
    : backend_(std::move(backend)), device_(std::move(device)), dpi_(dpi), color_(color)
{
}

// Collects page images in a temporary folder until the feeder is empty, a page fails or a round
// brings no file, then joins them into a PDF in the same folder. Each path reports either finished
// or error; the service relies on this, since without an answer scanning_ would stay set and later
// detections would be ignored.
void AutoScanWorker::run()
{
    QStringList pages;
    bool pdf_made = false;
    try {
        const std::shared_ptr<ScannerBackend>& b = backend_;
        if (!b->available()) {
            Q_EMIT error(unavailable_text(*b));
            return;
        }
        QTemporaryDir tmp(QDir::temp().filePath(QStringLiteral("quendal_autoscan_XXXXXX")));
        if (!tmp.isValid())
            throw std::runtime_error(tmp.errorString().toStdString());
        // The folder has to outlive this function, because the PDF in it is handed to the upload
        // worker. In return, the paths below that end without a page remove the folder themselves.
        tmp.setAutoRemove(false);
        const QString folder = tmp.path();

        std::unique_ptr<ScannerSession> session = b->open(device_.id, ms("autoscan.scan_session_wait", 10000));
        if (!session) {
            QDir(folder).removeRecursively();
            Q_EMIT error(quendal::tr("Scanner-Session konnte nicht geöffnet werden"));
            return;
        }
        PageSettings s;
        s.dpi = dpi_;
        s.color = color_;
        s.feeder = true;
        s.duplex = session->supports_duplex();
        session->apply(s);

        const auto wait = ms("autoscan.page_wait", 120000);
        QSet<QString> collected;
        for (int n = 1;; ++n) {
            Q_EMIT statusUpdate(fill(quendal::tr("Scanne Seite {0}..."), QString::number(n)));
            const PageResult r = session->scan_page(folder, wait);
            if (!r.error.isEmpty()) {
                // Pages already scanned are not thrown away for a later error: if page 3 fails,
                // the PDF is made from the 2 pages before it. Only a failure on the very first
                // page makes the whole scan fail.
                if (!pages.isEmpty()) {
                    Q_EMIT statusUpdate(quendal::tr("Scan-Fehler bei Seite {0}, erstelle PDF mit {1} Seite(n)...")
                                            .replace(QLatin1String("{0}"), QString::number(n))
                                            .replace(QLatin1String("{1}"), QString::number(pages.size())));
                    break;
                }
                session.reset();
                QDir(folder).removeRecursively();
                Q_EMIT error(r.error);
                return;
            }
            QString page;
            // If the result names no existing file, the folder is searched in name order for the
            // first file not yet collected, leaving out links and PDFs. With page 1 in collected
            // and two images in the folder, the second one is taken.
            if (!r.file.isEmpty() && QFileInfo(r.file).isFile()) {
                page = r.file;
            } else {
                const QFileInfoList files = QDir(folder).entryInfoList(QDir::Files, QDir::Name);
                for (const QFileInfo& f : files)
                    if (!f.isSymLink() && !collected.contains(f.absoluteFilePath())
                        && f.suffix().compare(QLatin1String("pdf"), Qt::CaseInsensitive) != 0) {
                        page = f.absoluteFilePath();
                        break;
                    }
            }
            // A round without a page ends the document: a sensor that keeps
            // reading paper would otherwise scan an empty feeder for ever.
            if (page.isEmpty())
                break;
            pages.append(page);
            collected.insert(page);
            Q_EMIT pageScanned(n);
            // Only a clear Yes leads to another round. An Unknown reading ends the document just
            // as No does, so without a sensor reading one page is scanned.
            if (session->paper_loaded() != Paper::Yes)
                break;
        }
        // The scanner is let go before the PDF is built, since that step needs only the image
        // files.
        session.reset();
        if (pages.isEmpty()) {
            QDir(folder).removeRecursively();
            Q_EMIT error(quendal::tr("Keine Seiten gescannt"));
            return;
        }
        Q_EMIT statusUpdate(fill(quendal::tr("Erstelle PDF aus {0} Seite(n)..."), QString::number(pages.size())));
        // The name carries the time in whole seconds: 1700000000123 ms gives
        // autoscan_1700000000.pdf.
        const QString pdf =
            QDir(folder).filePath(QStringLiteral("autoscan_%1.pdf").arg(quendal::clock().now_msecs() / 1000));
        // On failure the page images stay in the folder, as they are then the only copy of the
        // document.
        if (!images_to_pdf(pages, pdf, dpi_)) {
            Q_EMIT error(quendal::tr("Fehler beim Erstellen des PDF"));
            return;
        }
        // Set only after the PDF was written; the catch block uses it to decide whether the images
        // may be deleted.
        pdf_made = true;
        say(QStringLiteral("PDF erstellt: ") + pdf);
        for (const QString& p : std::as_const(pages))
            QFile::remove(p);
        Q_EMIT finished(pdf);
    } catch (...) {
        // Page images go only once their PDF exists.
        if (pdf_made)
            for (const QString& p : std::as_const(pages))
                QFile::remove(p);
        Q_EMIT error(fill(quendal::tr("AutoScan-Fehler: {0}"), what_of_current()));
    }
}

// ---------------------------------------------------------------- upload

QString autoscan_keep_dir()
{
    // Only builds the path; the upload worker calls ensure_private_dir() on it before moving a PDF
    // there.
    return QDir(config_dir()).filePath(QStringLiteral("autoscan"));
}

AutoUploadWorker::AutoUploadWorker(QString pdf) : pdf_(std::move(pdf)) {}

// Sends the PDF and deletes it once the reply is ok. Other replies and exceptions go through
// keep(), which moves the file to the keep folder and reports failure with the place where it
// lies.
void AutoUploadWorker::run()
{
    const QFileInfo fi(pdf_);
    const QString name = fi.fileName();
    // Made before the request and outside the try block, so that keep() can store the very key the
    // upload was sent with.
    const QString key = servcon::new_idempotency_key();
    // Taken before sending, so the noted time does not lie after the moment the server could have
    // received the file.
    const QDateTime sent_utc = QDateTime::currentDateTimeUtc();
    auto keep = [&](QString message, bool unanswered = false) {
        // Not left in a temporary folder: the document waits here for the
        // staff, named in the message.
        const QString dir = autoscan_keep_dir();
        const QString target = QDir(dir).filePath(name);
        // Copy and delete step in where a rename fails. Neither overwrites an existing target, so
        // a PDF of the same name kept earlier is left whole. If no way works, the new PDF stays
        // where it is and the message names that path instead.
        if (ensure_private_dir(dir) && (QFile::rename(pdf_, target) || (QFile::copy(pdf_, target) && QFile::remove(pdf_)))) {
            QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
            // Uploaded from there by hand, it is looked for first and sent
            // under the same key: the server may hold it already.
            if (unanswered) {
                // Size and modification time are read from the target after the move, because a
                // copy can carry a different time than the source.
                const QFileInfo kept(target);
                intake::remember_unanswered(target, intake::Unanswered{key, QString(), sent_utc, kept.size(),
                                                                       kept.lastModified()});
            }
            // A folder is deleted with its contents only if its name carries the scan worker's
            // temporary prefix. A PDF handed in from another place leaves its folder alone; the
            // success path makes the same check.
            if (fi.dir().dirName().contains(QLatin1String("quendal_autoscan_")))
                QDir(fi.absolutePath()).removeRecursively();
            message += fill(quendal::tr(" — PDF gespeichert unter {0}"), target);
        } else {
            message += fill(quendal::tr(" — PDF liegt unter {0}"), pdf_);
        }
        say(message);
        Q_EMIT finished(false, message);
    };
    try {
        // Only the server's confirmation lets the PDF go; any other answer
        // keeps it for the staff, an unanswered one with where to look first.
        const servcon::UploadReply r = [&] {
            // The lambda limits the life of this object to the one create_file call.
            const servcon::IdempotencyKey once(key);
            return servcon::create_file(QStringLiteral("patfiles"), pdf_);
        }();
        if (!r.ok) {
            // Checked first, because only the unanswered case passes true to keep() and so leaves
            // a record for the later search. A reply with status 200 that is still not ok falls
            // into the second branch, as an answer of unexpected form.
            if (r.unknown())
                keep(fill(quendal::tr("Upload ohne Server-Antwort: {0}"), name) + QStringLiteral(" — ")
                         + servcon::upload_unknown_text(intake::upload_place(QString())),
                     true);
            else if (r.http_status >= 200 && r.http_status < 300)
                keep(fill(quendal::tr("Upload fehlgeschlagen: {0}"), name) + QStringLiteral(" — ")
                     + servcon::unexpected_answer_text());
            else
                keep(fill(quendal::tr("Upload fehlgeschlagen (keine Server-Antwort): {0}"), name));
            return;
        }
        QFile::remove(pdf_);
        if (fi.dir().dirName().contains(QLatin1String("quendal_autoscan_")))
            QDir(fi.absolutePath()).removeRecursively();
        say(QStringLiteral("Upload erfolgreich: ") + name);
        Q_EMIT finished(true, fill(quendal::tr("Auto-Scan Upload erfolgreich: {0}"), name));
    } catch (...) {
        keep(fill(quendal::tr("Upload-Fehler: {0}"), what_of_current()));
    }
}

// ---------------------------------------------------------------- service

AutoScanService::AutoScanService(QObject* parent) : QObject(parent)
{
    // Limits the whole search and fires once. The repeated listings in between are started by
    // separate single shots in listed().
    discovery_timer_.setSingleShot(true);
    connect(&discovery_timer_, &QTimer::timeout, this, &AutoScanService::discovery_timeout);
}

// Asks the watch to end but does not wait for it. The thread function holds its own shared pointer
// to the worker, so the worker can outlive the service.
AutoScanService::~AutoScanService()
{
    if (poller_)
        poller_->stop();
}

// Blank names and non-positive numbers are normalised here: a dpi of 0 becomes 300, and an empty
// name later accepts the first scanner listed. Running workers keep the values they were built
// with; the next watch or scan takes the new ones.
void AutoScanService::configure(const std::optional<QString>& scanner_name, int dpi, bool color, int poll_interval)
{
    scanner_name_ = scanner_name.value_or(QString()).trimmed();
    dpi_ = dpi > 0 ? dpi : 300;
    color_ = color;
    poll_interval_ = poll_interval > 0 ? poll_interval : 3;
}

void AutoScanService::start()
{
    if (active_)
        return;
    // Fetched once per start and handed to the listing, the watch and the scan of this run.
    backend_ = backend();
    active_ = true;
    ++generation_;
    state_ = State::Discovering;
    seen_.clear();
    selected_.reset();
    Q_EMIT statusChanged(quendal::tr("Suche Scanner..."));
    discovery_timer_.start(interval_ms("autoscan.discovery_limit", 10000));
    list_devices();
}

void AutoScanService::list_devices()
{
    if (listing_)
        return;
    listing_ = true;
    const quint64 gen = generation_;
    struct Listing {
        QList<ScanDevice> devices;
        QString error;
        bool unavailable = false;
    };
    // The platform layer starts up on first use: not on the GUI thread.
    WorkerKeeper::instance().run<Listing>(
        this,
        [b = backend_]() -> Listing {
            try {
                if (!b->available())
                    return {{}, unavailable_text(*b), true};
                return {b->devices(), {}};
            } catch (...) {
                return {{}, what_of_current()};
            }
        },
        [this, gen](Listing l) {
            listing_ = false;
            if (gen != generation_ || !active_)
                return;
            if (!l.error.isEmpty()) {
                // An unavailable backend brings a complete sentence of its own; other errors are
                // wrapped into the search message. Either way the run ends here, and the raised
                // generation cancels retries still waiting.
                Q_EMIT errorOccurred(l.unavailable ? l.error : fill(quendal::tr("Scanner-Suche fehlgeschlagen: {0}"), l.error));
                active_ = false;
                ++generation_;
                discovery_timer_.stop();
                state_ = State::Off;
                return;
            }
            listed(gen, l.devices);
        });
}

// Compares the new listing with seen_ and passes only newcomers to found(). With A and B seen and
// B and C listed, A is dropped, B is skipped and C is added and offered for selection.
void AutoScanService::listed(quint64 gen, const QList<ScanDevice>& now)
{
    // Runs backwards, so removing an entry does not shift those still to be checked.
    for (qsizetype i = seen_.size() - 1; i >= 0; --i)
        if (!now.contains(seen_.at(i))) {
            say(QStringLiteral("Scanner entfernt: ") + seen_.at(i).name);
            seen_.removeAt(i);
        }
    for (const ScanDevice& d : now) {
        if (seen_.contains(d))
            continue;
        seen_.append(d);
        say(QStringLiteral("Scanner gefunden: ") + d.name);
        found(d);
    }
    // found() may just have selected a scanner, so this is tested anew. Otherwise another listing
    // follows after a short pause, until a scanner is chosen or the search ends.
    if (active_ && !selected_ && state_ == State::Discovering)
        QTimer::singleShot(interval_ms("autoscan.discovery_poll", 500), this, [this, gen] {
            if (gen == generation_ && active_ && !selected_)
                list_devices();
        });
}

void AutoScanService::found(const ScanDevice& d)
{
    if (!active_ || selected_)
        return;
    // A part of the name is enough, in any case: "flur" matches "Scanner Flur 2". Devices that do
    // not match stay in seen_ as candidates for discovery_timeout().
    if (!scanner_name_.isEmpty() && !d.name.toLower().contains(scanner_name_.toLower()))
        return;
    discovery_timer_.stop();
    select(d);
}

// If scanners were seen but none matched the configured name, the first one is taken after all.
// Only when none was seen does the run end with an error.
void AutoScanService::discovery_timeout()
{
    if (!active_ || selected_)
        return;
    if (seen_.isEmpty()) {
        Q_EMIT errorOccurred(quendal::tr("Kein Scanner gefunden"));
        active_ = false;
        ++generation_;
        state_ = State::Off;
        return;
    }
    select(seen_.first());
}

void AutoScanService::select(const ScanDevice& d)
{
    selected_ = d;
    say(QStringLiteral("Scanner gewählt: ") + d.name);
    Q_EMIT statusChanged(fill(quendal::tr("Auto-Scan aktiv: {0}"), d.name));
    start_monitoring();
}

void AutoScanService::start_monitoring()
{
    if (!active_ || !selected_)
        return;
    state_ = State::Monitoring;
    if (poller_ && !poller_->ended()) {
        // The old watch ends after its current check; the new one follows.
        poller_->stop();
        monitor_pending_ = true;
        return;
    }
    launch_poller();
}

// The handlers compare p with poller_ before acting, because a queued signal of a replaced watch
// can still arrive. p serves only for this comparison there and is not dereferenced.
void AutoScanService::launch_poller()
{
    poller_ = make_worker_object<AdfPollingWorker>(backend_, *selected_, poll_interval_);
    AdfPollingWorker* p = poller_.get();
    connect(p, &AdfPollingWorker::documentDetected, this, [this, p] {
        if (poller_.get() == p)
            detected();
    });
    connect(p, &AdfPollingWorker::statusUpdate, this, &AutoScanService::statusChanged);
    connect(p, &AdfPollingWorker::error, this, &AutoScanService::errorOccurred);
    connect(p, &AdfPollingWorker::noSensor, this, [this, p] {
        if (poller_.get() != p || !active_)
            return;
        Q_EMIT errorOccurred(quendal::tr("Auto-Scan nicht möglich: Der Scanner hat keinen Papiersensor."));
        active_ = false;
        ++generation_;
        selected_.reset();
        state_ = State::Off;
    });
    connect(p, &AdfPollingWorker::finishedRunning, this, [this, p] {
        if (poller_.get() != p)
            return;
        // The waiting scan comes first and starts even when the service was stopped; a waiting
        // watch starts only if the service is still active and no scan runs.
        if (scan_pending_) {
            scan_pending_ = false;
            launch_scan();
        } else if (monitor_pending_) {
            monitor_pending_ = false;
            if (active_ && selected_ && !scanning_)
                launch_poller();
        }
    });
    // Keeps the worker alive while run() is working, even if poller_ is replaced meanwhile.
    std::shared_ptr<AdfPollingWorker> keep = poller_;
    WorkerKeeper::instance().start([keep] { keep->run(); }, QStringLiteral("autoscan-poll"));
}

void AutoScanService::detected()
{
    // scanning_ stays set from the detection until the scan fails or the upload has reported, so a
    // detection in that span starts no second scan.
    if (scanning_) {
        say(QStringLiteral("Erkennung während eines Scans ignoriert"));
        return;
    }
    scanning_ = true;
    state_ = State::Scanning;
    // Once detected, the document is scanned even if a stop follows.
    scan_device_ = *selected_;
    Q_EMIT statusChanged(quendal::tr("Papier erkannt — starte automatischen Scan..."));
    monitor_pending_ = false;
    if (poller_ && !poller_->ended()) {
        // One talks to the device at a time: the scan waits for the watch.
        poller_->stop();
        scan_pending_ = true;
        return;
    }
    launch_scan();
}

// Uses scan_device_ rather than selected_, because stop() clears selected_ while a detected
// document may still be waiting for its scan.
void AutoScanService::launch_scan()
{
    auto w = make_worker_object<AutoScanWorker>(backend_, scan_device_, dpi_, color_);
    connect(w.get(), &AutoScanWorker::statusUpdate, this, &AutoScanService::statusChanged);
    connect(w.get(), &AutoScanWorker::pageScanned, this, [this](int n) {
        Q_EMIT statusChanged(fill(quendal::tr("Seite {0} gescannt..."), QString::number(n)));
    });
    connect(w.get(), &AutoScanWorker::finished, this, &AutoScanService::scan_finished);
    connect(w.get(), &AutoScanWorker::error, this, &AutoScanService::scan_failed);
    WorkerKeeper::instance().start([w] { w->run(); }, QStringLiteral("autoscan-scan"));
}

void AutoScanService::scan_finished(const QString& pdf)
{
    state_ = State::Uploading;
    Q_EMIT statusChanged(quendal::tr("Scan abgeschlossen — lade hoch..."));
    auto w = make_worker_object<AutoUploadWorker>(pdf);
    connect(w.get(), &AutoUploadWorker::finished, this, &AutoScanService::upload_finished);
    WorkerKeeper::instance().start([w] { w->run(); }, QStringLiteral("autoscan-upload"));
}

void AutoScanService::scan_failed(const QString& text)
{
    scanning_ = false;
    Q_EMIT errorOccurred(fill(quendal::tr("Scan-Fehler: {0}"), text));
    // After a stop, this is where the state finally becomes Off, since stop() leaves it unchanged
    // while scanning_ is set. upload_finished() does the same.
    if (active_)
        wait_then_monitor(interval_ms("autoscan.after_error", 5000));
    else
        state_ = State::Off;
}

// Counts successful uploads only, and start() does not reset the count: two successes and one
// failure leave it at 2. A failed upload does not end the service; the watch resumes after the
// pause.
void AutoScanService::upload_finished(bool success, const QString& message)
{
    scanning_ = false;
    if (success) {
        ++scan_count_;
        Q_EMIT statusChanged(
            fill(quendal::tr("Auto-Scan #{0} erfolgreich hochgeladen — KI-Analyse läuft serverseitig"), QString::number(scan_count_)));
        Q_EMIT scanCompleted(message);
    } else {
        Q_EMIT errorOccurred(message);
    }
    if (active_)
        wait_then_monitor(interval_ms("autoscan.after_upload", 2000));
    else
        state_ = State::Off;
}

void AutoScanService::wait_then_monitor(int delay)
{
    state_ = State::Waiting;
    // Keeps a timer from an earlier run from acting. Set in generation 1, it finds 3 after a stop
    // and a new start and does nothing, although active_ is true again.
    const quint64 gen = generation_;
    QTimer::singleShot(delay, this, [this, gen] {
        if (gen == generation_ && active_)
            start_monitoring();
    });
}

// Ends the search and the watch but not a scan or upload under way. monitor_pending_ is cleared so
// that no new watch follows, while scan_pending_ is left alone so that a detected document still
// gets scanned.
void AutoScanService::stop()
{
    active_ = false;
    ++generation_;
    discovery_timer_.stop();
    monitor_pending_ = false;
    if (poller_) {
        poller_->stop();
        // Blocks the caller for at most 3 s. A check still inside a scanner call notices the stop
        // only afterwards and may take longer; it then ends on its own.
        if (!poller_->wait_ended(std::chrono::milliseconds(3000)))
            say(QStringLiteral("Die Überwachung des Einzugs endet verspätet."));
    }
    selected_.reset();
    if (!scanning_)
        state_ = State::Off;
    Q_EMIT statusChanged(quendal::tr("Auto-Scan gestoppt"));
}

} // namespace quendal::scan
