/*
 * Finds scanners, scans pages one at a time into temporary files and turns the pages of each
 * document into a PDF that is uploaded with optional metadata. Control runs in a ring: discovery
 * fills the scanner list, a page scan ends in a countdown or in the next sheet from the feeder,
 * the countdown ends in an upload, and the upload leads to the offer of a further document.
 * Listing, scanning and sending block, so they run on worker threads, while widgets and dialog
 * state are touched on the GUI thread. The flags for a running scan and a running upload gate the
 * steps. The page files belong to the dialog until they are uploaded or discarded, and an upload
 * without a clear answer keeps its PDF and key for the retry.
 */
#include "archive/scanner/scan_dialog.h"

#include "archive/intake/upload_look.h"
#include "archive/intake/upload_tab.h"
#include "archive/scanner/images_to_pdf.h"
#include "archive/scanner/worker_object.h"
#include "core/clock.h"
#include "core/console.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/process/logging.h"
#include "core/ui/dialogs.h"
#include "core/wheel_guard.h"
#include "core/worker_keeper.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <future>

namespace quendal::scan {

namespace {

const Logger scan_dialog_logger("quendal.scanner");

// A text without the mark comes back unchanged. With "Seite {0} gescannt" and "3" the result is
// "Seite 3 gescannt".
QString fill(QString text, const QString& a)
{
    return text.replace(QLatin1String("{0}"), a);
}
// The marks are filled one after the other, so the second pass also runs over the text put in for
// {0}. "{0} Seite(n) — Upload in {1}s..." with 2 and 3 gives "2 Seite(n) — Upload in 3s...".
QString fill(QString text, const QString& a, const QString& b)
{
    return text.replace(QLatin1String("{0}"), a).replace(QLatin1String("{1}"), b);
}
QString n(qsizetype v)
{
    return QString::number(v);
}

// A fresh private folder under the temporary folder; empty on failure.
QString fresh_folder(const QString& prefix)
{
    QTemporaryDir dir(QDir::temp().filePath(prefix + QStringLiteral("XXXXXX")));
    if (!dir.isValid())
        return {};
    // The QTemporaryDir object dies on return and would take the folder with it. From here on the
    // caller owns the folder and has to remove it.
    dir.setAutoRemove(false);
    return dir.path();
}

// Fallback for a scan that names no usable file: the first regular file by name, with symbolic
// links skipped, or an empty string when there is none.
QString first_file_in(const QString& folder)
{
    const QFileInfoList files = QDir(folder).entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& f : files)
        if (f.isFile() && !f.isSymLink())
            return f.absoluteFilePath();
    return {};
}

} // namespace

// ---------------------------------------------------------------- discovery

DiscoveryWorker::DiscoveryWorker(QObject* parent) : QObject(parent)
{
    connect(&timer_, &QTimer::timeout, this, &DiscoveryWorker::tick);
}

// Resets the result and both time marks before the timer starts, then checks once at once instead
// of waiting for the first interval. A first-seen time of -1 means that no scanner has shown up
// yet.
void DiscoveryWorker::start()
{
    found_.clear();
    first_seen_ms_ = -1;
    started_ms_ = quendal::clock().now_msecs();
    searching_ = true;
    timer_.start(interval_ms("scanner.discovery_tick", 300));
    tick();
}

void DiscoveryWorker::tick()
{
    if (!searching_)
        return;
    // The limit is tested before the check for a running listing, so a listing that hangs can't
    // prolong the search. With ticks of 300 ms and a limit of 5000 ms, the tick at about 5100 ms
    // is the first to end it.
    if (quendal::clock().now_msecs() - started_ms_ > interval_ms("scanner.discovery_limit", 5000)) {
        end();
        return;
    }
    // One listing at a time: a slow one may span several ticks, and these pass without starting
    // another.
    if (listing_)
        return;
    listing_ = true;
    struct Listing {
        bool unavailable = false;
        bool failed = false;
        QList<ScanDevice> devices;
    };
    // The platform layer starts up on first use, which may take a moment:
    // not on the GUI thread.
    WorkerKeeper::instance().run<Listing>(
        this,
        []() -> Listing {
            try {
                std::shared_ptr<ScannerBackend> b = backend();
                if (!b->available()) {
                    console(QStringLiteral("Warnung: ") + unavailable_text(*b));
                    return {true, false, {}};
                }
                return {false, false, b->devices()};
            } catch (...) {
                // An exception must not leave the worker function; it is turned into a failed
                // listing, which ends the search with an empty list.
                console(QStringLiteral("Scanner-Erkennung fehlgeschlagen: ") + what_of_current());
                return {false, true, {}};
            }
        },
        [this](Listing l) {
            // Cleared before the check below, so that a listing which outlives its search doesn't
            // block those of the next one.
            listing_ = false;
            // The time limit may have ended the search while the listing ran; its result has then
            // been reported and the late one is dropped.
            if (!searching_)
                return;
            // Further ticks are not tried after a failure: the search ends now and reports no
            // scanners, even if earlier listings had found some.
            if (l.unavailable || l.failed) {
                found_.clear();
                end();
                return;
            }
            arrived(l.devices);
        });
}

// Merges a new listing into the known one. With A, B known and C, B listed, A is dropped, B keeps
// its place and C follows, giving B, C.
void DiscoveryWorker::arrived(const QList<ScanDevice>& now)
{
    // In the order first seen; devices gone since are dropped.
    QList<ScanDevice> kept;
    for (const ScanDevice& d : found_)
        if (now.contains(d))
            kept.append(d);
    for (const ScanDevice& d : now)
        if (!kept.contains(d))
            kept.append(d);
    found_ = kept;
    if (found_.isEmpty())
        return;
    const qint64 t = quendal::clock().now_msecs();
    // The settle time leaves slower scanners a chance to appear after the first. With a first
    // sighting at 600 ms and a settle time of 1000 ms, a listing arriving at 1500 ms goes on and
    // one at 1800 ms ends the search. While nothing is found, only the limit in tick() or a failed
    // listing ends it.
    if (first_seen_ms_ < 0)
        first_seen_ms_ = t;
    else if (t - first_seen_ms_ > interval_ms("scanner.discovery_settle", 1000))
        end();
}

// The timer stops and the flag falls before the signal goes out, so a receiver already sees the
// search as ended.
void DiscoveryWorker::end()
{
    timer_.stop();
    searching_ = false;
    Q_EMIT finished(found_);
}

// ---------------------------------------------------------------- page scan

PageScanWorker::PageScanWorker(ScanDevice device, int dpi, bool color)
    : backend_(backend()), device_(std::move(device)), dpi_(dpi), color_(color)
{
}

// Goes from folder to session, settings, scan and file, and reports the outcome through signals.
// These are emitted on the worker thread, so Qt queues them to the dialog's thread in the order
// sent.
void PageScanWorker::run()
{
    QString folder;
    try {
        const std::shared_ptr<ScannerBackend>& b = backend_;
        if (!b->available()) {
            Q_EMIT error(unavailable_text(*b));
            return;
        }
        folder = fresh_folder(QStringLiteral("quendal_scan_"));
        if (folder.isEmpty())
            throw std::runtime_error("Temporärer Ordner nicht angelegt");
        Q_EMIT progress(10);
        std::unique_ptr<ScannerSession> session = b->open(device_.id, std::chrono::milliseconds(interval_ms("scanner.session_wait", 10000)));
        if (!session) {
            QDir(folder).removeRecursively();
            Q_EMIT error(quendal::tr("Scanner-Session konnte nicht geöffnet werden"));
            return;
        }
        Q_EMIT progress(20);
        PageSettings s;
        s.dpi = dpi_;
        s.color = color_;
        const bool feeder = session->has_feeder();
        // Paper is asked for only where there is a feeder. Without one the state stays Unknown, no
        // feeder signal is sent, and the page is scanned with feeder and duplex off.
        Paper paper = feeder ? session->paper_loaded() : Paper::Unknown;
        if (paper != Paper::Unknown)
            Q_EMIT adfHasDocument(paper == Paper::Yes);
        s.feeder = paper == Paper::Yes;
        // Duplex depends on the feeder being used: a device that supports it still scans one side
        // when the feeder is empty.
        s.duplex = s.feeder && session->supports_duplex();
        if (s.duplex)
            console(QStringLiteral("Duplex-Scanning aktiviert"));
        session->apply(s);
        Q_EMIT progress(30);

        const auto wait = std::chrono::milliseconds(interval_ms("scanner.page_wait", 120000));
        ScannerSession* raw = session.get();
        // The scan blocks without reporting how far it is, so it runs on a second thread while
        // this one moves the progress bar. The raw pointer stays valid because the session is
        // declared before the future, whose destructor waits for the task, and is released only
        // after get().
        auto pending = std::async(std::launch::async, [raw, folder, wait] { return raw->scan_page(folder, wait); });
        const qint64 begun = quendal::clock().now_msecs();
        while (pending.wait_for(std::chrono::milliseconds(300)) != std::future_status::ready) {
            const qint64 secs = (quendal::clock().now_msecs() - begun) / 1000;
            // An estimate from elapsed time, not a measurement: 2 percent per second from 30, so
            // 12 seconds show 54, and from 30 seconds on it rests at 90 until the page is there.
            Q_EMIT progress(int(std::min<qint64>(30 + 2 * secs, 90)));
        }
        const PageResult r = pending.get();
        if (!r.error.isEmpty()) {
            QDir(folder).removeRecursively();
            Q_EMIT error(fill(quendal::tr("Scan-Fehler: {0}"), r.error));
            return;
        }
        // The reported file counts only if it exists on disk; otherwise the scan folder is
        // searched.
        QString file = (!r.file.isEmpty() && QFileInfo(r.file).isFile()) ? r.file : first_file_in(folder);
        if (file.isEmpty()) {
            QDir(folder).removeRecursively();
            Q_EMIT error(quendal::tr("Keine gescannte Datei gefunden"));
            return;
        }
        Q_EMIT progress(95);
        // Asked again after the page, because the sheet just scanned may have been the last. This
        // signal goes out before finished(), so the dialog knows the feeder's state when it
        // decides how to go on.
        if (feeder) {
            paper = session->paper_loaded();
            if (paper != Paper::Unknown)
                Q_EMIT adfHasDocument(paper == Paper::Yes);
        }
        // The session is closed before the page is reported, since the dialog may start the next
        // page, with a session of its own, as soon as it hears of it.
        session.reset();
        Q_EMIT progress(100);
        // With the dialog gone nobody would take over the file, so the worker deletes it itself.
        if (abandoned_) {
            remove_page_file(file);
            return;
        }
        Q_EMIT finished(file);
    } catch (...) {
        if (!folder.isEmpty() && abandoned_)
            QDir(folder).removeRecursively();
        Q_EMIT error(fill(quendal::tr("Scanner-Fehler: {0}"), what_of_current()));
    }
}

void remove_page_file(const QString& file)
{
    const QFileInfo fi(file);
    QFile::remove(file);
    // The folder is removed only if its name carries the prefix that run() gives its folders. A
    // page file lying elsewhere is deleted alone and its surroundings stay.
    if (fi.dir().dirName().contains(QLatin1String("quendal_scan_")))
        QDir(fi.absolutePath()).removeRecursively();
}

// ---------------------------------------------------------------- dialog

ScanProgressDialog::ScanProgressDialog(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(quendal::tr("Scanner"));
    setFixedSize(420, 380);
    setWindowFlag(Qt::WindowStaysOnTopHint, true);

    auto* root = new QVBoxLayout(this);

    setup_ = new QWidget(this);
    auto* sl = new QVBoxLayout(setup_);
    auto* heading = new QLabel(quendal::tr("Scanner auswählen"), setup_);
    QFont hf = heading->font();
    hf.setBold(true);
    hf.setPointSizeF(hf.pointSizeF() * 1.2);
    heading->setFont(hf);
    sl->addWidget(heading);
    scanners_ = new QComboBox(setup_);
    scanners_->addItem(quendal::tr("Suche Scanner..."));
    // The search text is a placeholder and no device; list and start button stay disabled until
    // discovered() has real entries.
    scanners_->setEnabled(false);
    sl->addWidget(scanners_);
    auto* dpi_row = new QHBoxLayout;
    dpi_row->addWidget(new QLabel(quendal::tr("DPI:"), setup_));
    dpi_ = new QComboBox(setup_);
    // The entries must stay plain numbers: the text is converted with toInt() for both the scan
    // and the PDF.
    dpi_->addItems({QStringLiteral("150"), QStringLiteral("200"), QStringLiteral("300"), QStringLiteral("600")});
    dpi_->setCurrentText(QStringLiteral("300"));
    dpi_row->addWidget(dpi_, 1);
    sl->addLayout(dpi_row);
    auto* mode_row = new QHBoxLayout;
    mode_row->addWidget(new QLabel(quendal::tr("Modus:"), setup_));
    mode_ = new QComboBox(setup_);
    // The order matters: scan_page() takes index 0 as colour and anything else as grey.
    mode_->addItems({quendal::tr("Farbe"), quendal::tr("Grau")});
    mode_row->addWidget(mode_, 1);
    sl->addLayout(mode_row);
    sl->addStretch(1);
    start_ = new QPushButton(quendal::tr("Scannen starten"), setup_);
    start_->setEnabled(false);
    sl->addWidget(start_);
    root->addWidget(setup_);

    status_view_ = new QWidget(this);
    auto* vl = new QVBoxLayout(status_view_);
    symbol_ = new QLabel(QStringLiteral("📄"), status_view_);
    QFont big = symbol_->font();
    big.setPointSizeF(big.pointSizeF() * 3);
    symbol_->setFont(big);
    symbol_->setAlignment(Qt::AlignCenter);
    vl->addWidget(symbol_);
    status_ = new QLabel(quendal::tr("Bereit"), status_view_);
    QFont sf = status_->font();
    sf.setBold(true);
    status_->setFont(sf);
    status_->setAlignment(Qt::AlignCenter);
    vl->addWidget(status_);
    detail_ = new QLabel(status_view_);
    detail_->setAlignment(Qt::AlignCenter);
    detail_->setWordWrap(true);
    // The label shows error texts and server responses, which must appear literally and not be
    // read as rich text.
    detail_->setTextFormat(Qt::PlainText);
    vl->addWidget(detail_);
    progress_ = new QProgressBar(status_view_);
    progress_->setRange(0, 100);
    progress_->hide();
    vl->addWidget(progress_);
    countdown_ = new QLabel(status_view_);
    QFont cf = countdown_->font();
    cf.setBold(true);
    cf.setPointSizeF(cf.pointSizeF() * 3);
    countdown_->setFont(cf);
    countdown_->setStyleSheet(QStringLiteral("color: #16a34a;"));
    countdown_->setAlignment(Qt::AlignCenter);
    countdown_->hide();
    vl->addWidget(countdown_);
    feeder_ = new QLabel(status_view_);
    feeder_->setAlignment(Qt::AlignCenter);
    vl->addWidget(feeder_);
    vl->addStretch(1);
    auto* buttons = new QHBoxLayout;
    more_ = new QPushButton(quendal::tr("Weitere Seite"), status_view_);
    more_->hide();
    upload_now_ = new QPushButton(quendal::tr("Jetzt hochladen"), status_view_);
    upload_now_->hide();
    finish_ = new QPushButton(quendal::tr("Beenden"), status_view_);
    buttons->addWidget(more_);
    buttons->addWidget(upload_now_);
    buttons->addWidget(finish_);
    vl->addLayout(buttons);
    status_view_->hide();
    root->addWidget(status_view_);
    guard_wheel(this);

    countdown_timer_.setInterval(interval_ms("scanner.countdown_tick", 1000));
    connect(&countdown_timer_, &QTimer::timeout, this, &ScanProgressDialog::countdown_step);
    connect(&discovery_, &DiscoveryWorker::finished, this, &ScanProgressDialog::discovered);
    connect(start_, &QPushButton::clicked, this, &ScanProgressDialog::start_scanning);
    connect(more_, &QPushButton::clicked, this, &ScanProgressDialog::more_clicked);
    connect(upload_now_, &QPushButton::clicked, this, [this] {
        stop_countdown();
        upload(false);
    });
    connect(finish_, &QPushButton::clicked, this, &ScanProgressDialog::finish_clicked);
}

ScanProgressDialog::~ScanProgressDialog()
{
    // The running scan can't be interrupted here. The worker is held by its own thread's function,
    // outlives the dialog and deletes its page when it sees the mark.
    if (worker_)
        worker_->abandon();
    drop_unanswered();
}

// Forgets the upload without an answer together with its PDF folder. The key goes too, so the next
// upload of these pages counts as a new one.
void ScanProgressDialog::drop_unanswered()
{
    if (unanswered_)
        QDir(unanswered_->folder).removeRecursively();
    unanswered_.reset();
}

void ScanProgressDialog::showEvent(QShowEvent* e)
{
    QDialog::showEvent(e);
    // A dialog can be shown more than once, for instance after being hidden; the search starts
    // only the first time.
    if (discovery_started_)
        return;
    discovery_started_ = true;
    QTimer::singleShot(interval_ms("scanner.discovery_delay", 100), this, [this] { discovery_.start(); });
}

void ScanProgressDialog::discovered(const QList<ScanDevice>& scanners)
{
    // The list and the combo box are filled in the same order, so the box's index also selects the
    // device in start_scanning().
    devices_ = scanners;
    scanners_->clear();
    if (scanners.isEmpty()) {
        scanners_->addItem(quendal::tr("Kein Scanner gefunden"));
        scanners_->setEnabled(false);
        start_->setEnabled(false);
        return;
    }
    for (const ScanDevice& d : scanners)
        scanners_->addItem(d.name);
    scanners_->setEnabled(true);
    start_->setEnabled(true);
}

void ScanProgressDialog::start_scanning()
{
    const int i = scanners_->currentIndex();
    // Covers the placeholder entries, which have an index in the box but no device behind it.
    if (i < 0 || i >= devices_.size())
        return;
    device_ = devices_.at(i);
    setup_->hide();
    status_view_->show();
    new_document();
}

// Starts with no pages and no pending upload. The mode is set before the scan because the
// automatic feeder scan in page_scanned() goes on only while another page is on offer.
void ScanProgressDialog::new_document()
{
    discard_pages();
    set_more(More::AnotherPage);
    scan_page();
}

void ScanProgressDialog::set_status(const QString& symbol, const QString& status, const QString& detail)
{
    symbol_->setText(symbol);
    status_->setText(status);
    detail_->setText(detail);
}

// Label and mode change together, since more_clicked() acts on the mode alone. Showing the button
// is left to the caller.
void ScanProgressDialog::set_more(More mode)
{
    more_mode_ = mode;
    switch (mode) {
    case More::AnotherPage:
        more_->setText(quendal::tr("Weitere Seite anhängen"));
        break;
    case More::Retry:
        more_->setText(quendal::tr("Erneut versuchen"));
        break;
    case More::NextDocument:
        more_->setText(quendal::tr("Nächstes Dokument scannen"));
        break;
    }
}

void ScanProgressDialog::scan_page()
{
    if (scanning_ || uploading_)
        return;
    // Without this the countdown could run out during the scan and upload the document before its
    // new page is in.
    stop_countdown();
    more_->hide();
    upload_now_->hide();
    // Both numbers are one ahead of what is done: with 2 pages held and 1 document uploaded it
    // reads page 3 of document 2.
    set_status(QStringLiteral("🔄"), fill(quendal::tr("Scanne Seite {0}..."), n(pages_.size() + 1)),
               fill(quendal::tr("Dokument {0}"), n(uploaded_ + 1)));
    progress_->setValue(0);
    progress_->show();
    feeder_->clear();
    scanning_ = true;
    // Resolution and colour are read from the boxes for each page, while the device stays the one
    // chosen at the start.
    worker_ = make_worker_object<PageScanWorker>(device_, dpi_->currentText().toInt(), mode_->currentIndex() == 0);
    PageScanWorker* w = worker_.get();
    connect(w, &PageScanWorker::progress, this, [this](int p) { progress_->setValue(p); });
    connect(w, &PageScanWorker::adfHasDocument, this, &ScanProgressDialog::feeder_state);
    connect(w, &PageScanWorker::finished, this, &ScanProgressDialog::page_scanned);
    connect(w, &PageScanWorker::error, this, &ScanProgressDialog::page_failed);
    // This copy keeps the worker alive while run() is under way. The dialog drops its own pointer
    // when the result arrives, or when it is destroyed, which may be before run() has returned.
    std::shared_ptr<PageScanWorker> keep = worker_;
    WorkerKeeper::instance().start([keep] { keep->run(); }, QStringLiteral("scan-page"));
}

void ScanProgressDialog::feeder_state(bool loaded)
{
    feeder_loaded_ = loaded;
    feeder_->setText(loaded ? quendal::tr("📥 Papier im Einzug erkannt") : QString());
}

void ScanProgressDialog::page_scanned(const QString& file)
{
    scanning_ = false;
    worker_.reset();
    pages_.append(file);
    progress_->hide();
    set_status(QStringLiteral("✅"), fill(quendal::tr("Seite {0} gescannt"), n(pages_.size())), QString());
    if (feeder_loaded_) {
        detail_->setText(quendal::tr("Papier im Einzug → scanne nächste Seite..."));
        // After the pause the state is checked anew, as the user can act in the meantime. The next
        // page starts only if no scan or upload is running and another page is still on offer.
        QTimer::singleShot(interval_ms("scanner.feeder_next", 500), this, [this] {
            if (!scanning_ && !uploading_ && more_mode_ == More::AnotherPage)
                scan_page();
        });
        return;
    }
    start_countdown();
}

// The pages scanned so far are kept. They can be uploaded without the failed one, or the retry
// scans again under the same page number.
void ScanProgressDialog::page_failed(const QString& text)
{
    scanning_ = false;
    worker_.reset();
    progress_->hide();
    set_status(QStringLiteral("❌"), quendal::tr("Scan-Fehler"), text);
    if (!pages_.isEmpty()) {
        upload_now_->setText(fill(quendal::tr("PDF mit {0} Seite(n) hochladen"), n(pages_.size())));
        upload_now_->show();
    }
    set_more(More::Retry);
    more_->show();
}

// Gives the user a few seconds to add a page before the document is uploaded by itself. From 3,
// the ticks show 2 and 1, and the third tick starts the upload.
void ScanProgressDialog::start_countdown()
{
    remaining_ = COUNTDOWN_SECONDS;
    countdown_->setText(n(remaining_));
    countdown_->show();
    set_more(More::AnotherPage);
    more_->show();
    upload_now_->setText(quendal::tr("Jetzt hochladen"));
    upload_now_->show();
    detail_->setText(fill(quendal::tr("{0} Seite(n) — Upload in {1}s..."), n(pages_.size()), n(remaining_)));
    countdown_timer_.start();
}

void ScanProgressDialog::countdown_step()
{
    --remaining_;
    if (remaining_ <= 0) {
        stop_countdown();
        upload(false);
        return;
    }
    countdown_->setText(n(remaining_));
    detail_->setText(fill(quendal::tr("{0} Seite(n) — Upload in {1}s..."), n(pages_.size()), n(remaining_)));
}

// Called first by the steps that take over from the countdown; it does no harm when none is
// running.
void ScanProgressDialog::stop_countdown()
{
    countdown_timer_.stop();
    countdown_->hide();
}

void ScanProgressDialog::more_clicked()
{
    switch (more_mode_) {
    // A retry is the same step as a further page, because a failed scan added nothing to the list.
    case More::AnotherPage:
    case More::Retry:
        scan_page();
        return;
    case More::NextDocument:
        // Pages of a document whose upload failed are not dropped unasked.
        if (!pages_.isEmpty()
            && msg::question(this, quendal::tr("Scans verwerfen"),
                             fill(quendal::tr("Die {0} gescannten Seite(n) wurden NICHT hochgeladen und gehen verloren.\n\nWirklich verwerfen?"),
                                  n(pages_.size())),
                             QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
                   != QMessageBox::Yes)
            return;
        new_document();
        return;
    }
}

// Builds the PDF, or takes up the one left by an upload without an answer, and sends it on a
// worker; uploaded() receives the outcome. The wish to close is only passed on and counts there if
// the upload succeeds.
void ScanProgressDialog::upload(bool close_after)
{
    stop_countdown();
    more_->hide();
    upload_now_->hide();
    if (pages_.isEmpty() || uploading_ || scanning_)
        return;
    set_status(QStringLiteral("📤"), fill(quendal::tr("Lade {0} Seite(n) hoch..."), n(pages_.size())),
               quendal::tr("Erstelle PDF und sende an Server..."));
    progress_->setValue(50);
    progress_->show();
    // The same pages again after a send without an answer: the same PDF,
    // name, metadata and key, looked for before it is sent.
    std::optional<Unanswered> before;
    // The old PDF is reused only for exactly the same pages in the same order and while the file
    // still exists. Otherwise key and file no longer belong to this document and are dropped.
    if (unanswered_ && unanswered_->pages == pages_ && QFileInfo::exists(unanswered_->pdf))
        before = unanswered_;
    else
        drop_unanswered();
    QString folder;
    QString pdf;
    QJsonObject metadata;
    if (before) {
        folder = before->folder;
        pdf = before->pdf;
        metadata = before->metadata;
        progress_->setValue(75);
    } else {
        folder = fresh_folder(QStringLiteral("quendal_pdf_"));
        // The name carries the clock's time in whole seconds: 1700000000123 ms gives
        // scan_1700000000.pdf. Two PDFs of the same second don't collide, as each has its own
        // folder.
        pdf = QDir(folder).filePath(QStringLiteral("scan_%1.pdf").arg(quendal::clock().now_msecs() / 1000));
        if (folder.isEmpty() || !images_to_pdf(pages_, pdf, dpi_->currentText().toInt())) {
            if (!folder.isEmpty())
                QDir(folder).removeRecursively();
            set_status(QStringLiteral("❌"), quendal::tr("Fehler beim Erstellen des PDF"), QString());
            progress_->hide();
            return;
        }
        progress_->setValue(75);
        // Metadata is optional: declining the dialog doesn't cancel the upload, which then goes
        // out with an empty object. A retry doesn't ask again, so its metadata stays that of the
        // first send.
        UploadMetadataDialog dialog(pdf, this);
        if (dialogs::run_modal(&dialog) == QDialog::Accepted)
            metadata = dialog.get_metadata().value_or(QJsonObject());
    }
    // A retry keeps the first key and send time; a new upload gets its key and time here, after
    // the metadata dialog has closed. The worker gets a copy and so needs nothing from the
    // dialog's members.
    const Unanswered now = before ? *before
                                  : Unanswered{pages_, folder, pdf, servcon::new_idempotency_key(), metadata,
                                               QDateTime::currentDateTimeUtc()};
    // From here until uploaded() no scan or second upload starts, and the window refuses to close,
    // so the pages can't be discarded while they are being sent.
    uploading_ = true;
    finish_->setEnabled(false);
    // The upload runs on a worker so the window stays responsive.
    struct Answer {
        std::optional<QString> response;
        QString title;
        QString error;
        bool unclear = false;
    };
    WorkerKeeper::instance().run<Answer>(
        this,
        [now, looking = bool(before)]() -> Answer {
          // A retry that fails leaves the first send as unclear as it was.
          Answer answer = [&]() -> Answer {
            const QString place = intake::upload_place(intake::patnum_of(now.metadata));
            const QString unclear_text = servcon::upload_unknown_text(place);
            try {
                if (looking) {
                    QFile f(now.pdf);
                    intake::SentUpload sent{QFileInfo(now.pdf).fileName(), intake::patnum_of(now.metadata),
                                            now.sent_utc, f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray(), {}};
                    const intake::UploadLook look = intake::look_for_upload(sent);
                    // The document from the earlier send is there: it is reported as a success
                    // without sending it again.
                    if (look.found())
                        return {look.file, {}, {}};
                    // If the look itself gives no clear result, nothing is sent, since that could
                    // store the document twice. The upload stays unclear and can be retried.
                    if (look.state == intake::UploadLook::State::Unreadable)
                        return {std::nullopt, quendal::tr("Upload fehlgeschlagen"), unclear_text, true};
                }
                const servcon::IdempotencyKey once(now.key);
                const servcon::UploadReply r = servcon::create_file(QStringLiteral("patfiles"), now.pdf, now.metadata);
                if (r.ok)
                    return {QString::fromUtf8(r.raw), {}, {}};
                // Without an answer after sending it may be there already:
                // the pages stay, and the text says where to look first.
                if (r.unknown())
                    return {std::nullopt, quendal::tr("Upload fehlgeschlagen"), unclear_text, true};
                // The server answered with a success status but not with a usable confirmation, so
                // this gets its own text instead of the one for a missing answer.
                if (r.http_status >= 200 && r.http_status < 300)
                    return {std::nullopt, quendal::tr("Upload-Fehler"), servcon::unexpected_answer_text()};
                return {std::nullopt, quendal::tr("Upload fehlgeschlagen"), quendal::tr("Keine Antwort")};
            } catch (...) {
                return {std::nullopt, quendal::tr("Upload-Fehler"), what_of_current()};
            }
          }();
          // If the first send had no answer and the retry is refused or throws, the first may
          // still have arrived. The result therefore stays unclear until a response is found or
          // received.
          answer.unclear = answer.unclear || (looking && !answer.response);
          return answer;
        },
        [this, folder, close_after, now](Answer a) {
            // The upload is handed back for keeping only when its outcome is unclear; otherwise
            // uploaded() removes the PDF folder.
            uploaded(folder, a.response, a.title, a.error, close_after, a.unclear ? std::optional(now) : std::nullopt);
        });
}

void ScanProgressDialog::uploaded(const QString& pdf_folder, const std::optional<QString>& response, const QString& title,
                                  const QString& error, bool close_after, std::optional<Unanswered> unclear)
{
    uploading_ = false;
    finish_->setEnabled(true);
    progress_->setValue(100);
    progress_->hide();
    // The PDF of an unclear upload is kept for its retry: the same bytes
    // under the same name.
    unanswered_ = std::move(unclear);
    if (!unanswered_)
        QDir(pdf_folder).removeRecursively();
    const int count = int(pages_.size());
    if (response) {
        ++uploaded_;
        set_status(QStringLiteral("✅"), fill(quendal::tr("Dokument {0} hochgeladen!"), n(uploaded_)),
                   fill(quendal::tr("{0} Seite(n) — {1}"), n(count), *response));
        Q_EMIT scanUploaded(*response);
        // Only a confirmed upload deletes the page files; in the failure branch they stay for
        // another attempt.
        discard_pages();
        if (close_after) {
            // The delay leaves the success message readable before the dialog closes. The return
            // skips the offer of a further document.
            QTimer::singleShot(interval_ms("scanner.close_after_upload", 1500), this, [this] { accept(); });
            return;
        }
    } else {
        set_status(QStringLiteral("❌"), title, error);
    }
    // After a failed upload the dialog stays open with the pages, also when
    // it was meant to close.
    QTimer::singleShot(interval_ms("scanner.next_offer", 2000), this, &ScanProgressDialog::offer_next);
}

// Runs after a delay, so it first checks that no scan or upload has begun since. Pages still held
// mean that the upload failed, and the upload button is offered for them again.
void ScanProgressDialog::offer_next()
{
    if (scanning_ || uploading_)
        return;
    // Whether the server holds the pages is unclear: that stays on view
    // rather than a count that may be one short.
    if (!unanswered_)
        set_status(QStringLiteral("📄"), quendal::tr("Bereit für nächstes Dokument"),
                   fill(quendal::tr("{0} Dokument(e) hochgeladen"), n(uploaded_)));
    feeder_->clear();
    set_more(More::NextDocument);
    more_->show();
    if (!pages_.isEmpty()) {
        upload_now_->setText(quendal::tr("Jetzt hochladen"));
        upload_now_->show();
    }
}

// Pages in hand lead to two questions: upload them first, and if not, whether to discard them.
// Anything but a clear Yes to the second, which has No as its default, leaves the dialog open with
// its pages.
void ScanProgressDialog::finish_clicked()
{
    stop_countdown();
    if (uploading_)
        return;
    if (!pages_.isEmpty()) {
        const auto answer = msg::question(
            this, quendal::tr("Scannen beenden"),
            fill(quendal::tr("Es sind noch {0} Seite(n) vorhanden.\nSoll das aktuelle Dokument noch hochgeladen werden?"),
                 n(pages_.size())));
        if (answer == QMessageBox::Yes) {
            upload(true);
            return;
        }
        if (msg::question(this, quendal::tr("Scans verwerfen"),
                          fill(quendal::tr("Die {0} gescannten Seite(n) wurden NICHT hochgeladen und gehen verloren.\n\nWirklich verwerfen?"),
                               n(pages_.size())),
                          QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
            != QMessageBox::Yes)
            return;
    }
    discard_pages();
    accept();
}

void ScanProgressDialog::closeEvent(QCloseEvent* e)
{
    // Stopped before the question, or the countdown could start the upload while the user is still
    // deciding.
    stop_countdown();
    if (uploading_) {
        e->ignore();
        return;
    }
    if (!pages_.isEmpty()
        && msg::question(this, quendal::tr("Scans nicht hochgeladen"),
                         fill(quendal::tr("Es gibt noch {0} nicht hochgeladene Seite(n).\nBeim Schließen gehen diese verloren.\n\nTrotzdem schließen?"),
                              n(pages_.size())),
                         QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
               != QMessageBox::Yes) {
        e->ignore();
        return;
    }
    discard_pages();
    // QDialog::closeEvent() calls reject() on a visible dialog. The flag lets that call through to
    // the base class instead of back into close(), which would come round to this handler again.
    closing_ = true;
    QDialog::closeEvent(e);
    closing_ = false;
}

void ScanProgressDialog::reject()
{
    // Escape goes the way of the window's close button, with its question.
    if (closing_)
        QDialog::reject();
    else
        close();
}

// Deletes the files before the list is cleared, since the list is the only record of where they
// are. A pending upload goes with them, as its retry is tied to these pages.
void ScanProgressDialog::discard_pages()
{
    drop_unanswered();
    for (const QString& f : std::as_const(pages_))
        remove_page_file(f);
    pages_.clear();
}

} // namespace quendal::scan
