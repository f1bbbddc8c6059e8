/*
 * Plays a scripted scanner from memory. Tests fill one record per device id with sheets, sensor
 * readings and failures, and the sessions handed out by open() read and update those same records
 * through a pointer back to the backend. One mutex in the backend guards the script and the
 * counters, so a test may change them while another thread scans. Pages are drawn here and saved
 * as PNGs, and the counters let a test check what was requested.
 */
#include "archive/scanner/fake_scanner_backend.h"

#include "core/clock.h"

#include <QDir>
#include <QImage>

#include <thread>

namespace quendal::scan {

class FakeSession : public ScannerSession {
public:
    // Keeps a plain pointer, so the backend must outlive its sessions.
    FakeSession(FakeScannerBackend* b, QString id) : b_(b), id_(std::move(id)) {}

    Paper paper_loaded() override
    {
        std::lock_guard lock(b_->m_);
        const auto& s = b_->states_[id_];
        // A missing sensor wins over a held reading, which in turn wins over the sheet count.
        if (!s.d.sensor)
            return Paper::Unknown;
        if (s.held)
            return *s.held ? Paper::Yes : Paper::No;
        return s.sheets > 0 ? Paper::Yes : Paper::No;
    }
    bool has_feeder() override
    {
        std::lock_guard lock(b_->m_);
        return b_->states_[id_].d.feeder;
    }
    bool supports_duplex() override
    {
        std::lock_guard lock(b_->m_);
        return b_->states_[id_].d.duplex;
    }
    void apply(const PageSettings& settings) override
    {
        std::lock_guard lock(b_->m_);
        // The backend's list is the record for tests; the session's own copy is what scan_page()
        // goes by.
        b_->states_[id_].applied.append(settings);
        settings_ = settings;
    }
    PageResult scan_page(const QString& folder, std::chrono::milliseconds) override
    {
        std::chrono::milliseconds delay;
        PageResult r;
        int n = 0;
        {
            std::lock_guard lock(b_->m_);
            auto& s = b_->states_[id_];
            // Counts before the outcome is known, so the first request is number 1 and a failing
            // one uses up its number too. A scripted failure takes no sheet from the feeder.
            n = ++s.requests;
            delay = b_->delay_;
            if (s.failures.contains(n)) {
                r.error = s.failures.value(n);
            } else if (settings_.feeder && s.d.feeder) {
                if (s.sheets > 0)
                    --s.sheets;
                else
                    r.no_documents = true;
            }
        }
        // Sleeps after the lock is released, so other threads can use the backend during a slow
        // scan.
        if (delay.count() > 0)
            std::this_thread::sleep_for(delay);
        if (!r.error.isEmpty() || r.no_documents)
            return r;
        QImage img(60, 80, settings_.color ? QImage::Format_RGB888 : QImage::Format_Grayscale8);
        img.fill(QColor(FakeScannerBackend::page_color(n)));
        const QString file = QDir(folder).filePath(QStringLiteral("fake_%1.png").arg(n, 3, 10, QLatin1Char('0')));
        if (img.save(file, "PNG"))
            r.file = file;
        else
            r.error = QStringLiteral("Seite nicht gespeichert");
        return r;
    }

private:
    FakeScannerBackend* b_;
    QString id_;
    PageSettings settings_;
};

FakeScannerBackend::FakeScannerBackend() : start_ms_(quendal::clock().now_msecs()) {}

bool FakeScannerBackend::available()
{
    std::lock_guard lock(m_);
    return available_;
}

QList<ScanDevice> FakeScannerBackend::devices()
{
    std::lock_guard lock(m_);
    ++listings_;
    const qint64 t = quendal::clock().now_msecs() - start_ms_;
    QList<ScanDevice> out;
    for (const QString& id : order_) {
        const Device& d = states_[id].d;
        // The start is inclusive and the end exclusive: with 1000 and 5000 the device is listed at
        // 1000 ms and gone at 5000 ms.
        if (t >= d.appears_ms && (d.gone_ms < 0 || t < d.gone_ms))
            out.append(d.device);
    }
    return out;
}

std::unique_ptr<ScannerSession> FakeScannerBackend::open(const QString& device_id, std::chrono::milliseconds)
{
    std::lock_guard lock(m_);
    if (!available_ || !states_.contains(device_id) || !states_[device_id].d.opens)
        return nullptr;
    // Refused openings return above and are not counted.
    ++states_[device_id].sessions;
    return std::make_unique<FakeSession>(this, device_id);
}

void FakeScannerBackend::set_available(bool on)
{
    std::lock_guard lock(m_);
    available_ = on;
}

void FakeScannerBackend::add(const Device& d)
{
    std::lock_guard lock(m_);
    // Adding a known id again replaces its description but keeps its place in the list, its sheets
    // and its counters.
    if (!states_.contains(d.device.id))
        order_.append(d.device.id);
    states_[d.device.id].d = d;
}

void FakeScannerBackend::load_paper(const QString& id, int sheets)
{
    std::lock_guard lock(m_);
    states_[id].sheets = sheets;
}

void FakeScannerBackend::hold_sensor(const QString& id, std::optional<bool> reading)
{
    std::lock_guard lock(m_);
    states_[id].held = reading;
}

void FakeScannerBackend::fail_request(const QString& id, int n, const QString& error)
{
    std::lock_guard lock(m_);
    states_[id].failures.insert(n, error);
}

void FakeScannerBackend::set_scan_delay(std::chrono::milliseconds d)
{
    std::lock_guard lock(m_);
    delay_ = d;
}

int FakeScannerBackend::requests(const QString& id) const
{
    std::lock_guard lock(m_);
    // value() gives a default record for an unknown id, so the answer is 0 and nothing is
    // inserted.
    return states_.value(id).requests;
}

int FakeScannerBackend::sessions(const QString& id) const
{
    std::lock_guard lock(m_);
    return states_.value(id).sessions;
}

int FakeScannerBackend::sheets(const QString& id) const
{
    std::lock_guard lock(m_);
    return states_.value(id).sheets;
}

QList<PageSettings> FakeScannerBackend::applied(const QString& id) const
{
    std::lock_guard lock(m_);
    return states_.value(id).applied;
}

int FakeScannerBackend::device_listings() const
{
    std::lock_guard lock(m_);
    return listings_;
}

QRgb FakeScannerBackend::page_color(int n)
{
    // Page 1 gives (40, 215, 128) and page 7, with 280 % 256, gives (24, 231, 128). The colours
    // repeat after 32 pages.
    return qRgb((n * 40) % 256, 255 - (n * 40) % 256, 128);
}

} // namespace quendal::scan
