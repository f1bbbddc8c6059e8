#include "core/startup/loading_screen.h"

#include "core/shell/appearance.h"
#include "core/clock.h"
#include "core/session/config.h"
#include "core/i18n/i18n.h"
#include "core/i18n/i18n_base.h"

#include <QCloseEvent>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QSvgRenderer>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quendal {

namespace {

QLabel* line(QWidget* parent, const QString& text, int px, QFont::Weight weight)
{
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setAlignment(Qt::AlignCenter);
    QFont f = l->font();
    f.setPixelSize(px);
    f.setWeight(weight);
    l->setFont(f);
    return l;
}

} // namespace


const QString& LoadingScreen::signs()
{
    static const QString s = QString::fromUtf8("⠋⠙⠹⠸⠼⠴⠦⠧⠇⠏");
    return s;
}

LoadingScreen::LoadingScreen(QWidget* parent) : CardDialog(parent, false)
{
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setAttribute(Qt::WA_TranslucentBackground);
    setMinimumSize(520, 500);
    // The card's blur effect would be recomputed on every spinner step and
    // costs more than the rest of the screen; the shadow is painted below
    // the card instead (paintEvent).
    card()->setGraphicsEffect(nullptr);
    content()->addStretch();
    content()->addWidget(line(card(), QString::fromUtf8(APP_NAME), 36, QFont::Light));
    content()->addWidget(
        line(card(), quendal::tr("Version {0}").replace(QStringLiteral("{0}"), config::version()), 13, QFont::Normal));
    auto* logo = new QLabel(card());
    logo->setAlignment(Qt::AlignCenter);
    logo->setMinimumHeight(120);
    const QPixmap pixmap = CardDialog::logo_pixmap(QSize(120, 120), devicePixelRatioF());
    if (!pixmap.isNull())
        logo->setPixmap(pixmap);
    content()->addWidget(logo);
    status_ = line(card(), quendal::tr("Daten werden geladen..."), 15, QFont::Medium);
    status_->setWordWrap(true);
    content()->addWidget(status_);
    spinner_ = line(card(), QStringLiteral("..."), 24, QFont::Normal);
    content()->addWidget(spinner_);
    content()->addStretch();

    timer_ = new QTimer(this);
    connect(timer_, &QTimer::timeout, this, &LoadingScreen::step);
    timer_->start(interval_ms("loading.spinner", 500));

    resize(minimumSize());
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

void LoadingScreen::set_status(const QString& text)
{
    status_->setText(text);
}

QString LoadingScreen::status() const
{
    return status_->text();
}

QString LoadingScreen::spinner() const
{
    return spinner_->text();
}

bool LoadingScreen::spinning() const
{
    return timer_->isActive();
}

void LoadingScreen::step()
{
    spinner_->setText(signs().at(next_));
    next_ = (next_ + 1) % signs().size();
}

namespace {

constexpr int kRings = 12;
constexpr int kCardRadius = 12;
constexpr int kShadowPad = 20; // beyond the outermost ring and its pen

// A soft shadow: thin rings around the card, fainter outwards, each ring
// 1.6 px wide and 1.5 px further out than the last. The four bands around
// the card are filled from the distance to its rounded outline, each
// pixel's rings mixed as a painter would stroke them; along the straight
// edges a row or pixel repeats the one before. Stroking the rings through
// the painter, or stretching a stroked tile, cost more than everything else
// on the screen.
QList<QImage> ring_shadow(QSize card, bool dark, qreal ratio)
{
    const int w = card.width() + 2 * kShadowPad, h = card.height() + 2 * kShadowPad;
    const int edge = kShadowPad + kCardRadius;
    const int peak = dark ? 60 : 30;
    double alpha[kRings + 1];
    for (int i = 1; i <= kRings; ++i)
        alpha[i] = (peak * (kRings - i + 1) / (kRings * 2)) / 255.0;
    const double r = kCardRadius, reach = kRings * 1.5 + 0.8, half = 0.5 / ratio;
    const auto value = [&](double px, double py) -> QRgb {
        // Distance outside the card's rounded rectangle.
        const double qx = std::max(kShadowPad + r - px, px - (w - kShadowPad - r));
        const double qy = std::max(kShadowPad + r - py, py - (h - kShadowPad - r));
        const double ox = std::max(qx, 0.0), oy = std::max(qy, 0.0);
        const double d = std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0) - r;
        if (d <= -1 || d > reach)
            return 0;
        double clear = 1; // what shows through the rings
        const int first = std::max(1, int(std::ceil((d - 1.3 + 0.75) / 1.5)));
        const int last = std::min(kRings, int(std::floor((d + 1.3 + 0.75) / 1.5)));
        for (int i = first; i <= last; ++i) {
            const double grow = i * 1.5 - 0.75;
            const double cover = std::min(d + half, grow + 0.8) - std::max(d - half, grow - 0.8);
            if (cover > 0)
                clear *= 1 - alpha[i] * std::min(1.0, cover * ratio);
        }
        return qRgba(0, 0, 0, qRound((1 - clear) * 255));
    };
    const auto band = [&](const QRect& area) {
        QImage img(area.size() * ratio, QImage::Format_ARGB32_Premultiplied);
        img.setDevicePixelRatio(ratio);
        for (int y = 0; y < img.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
            const double py = area.top() + (y + 0.5) / ratio;
            if (y > 0 && py - 1 / ratio > edge && py < h - edge) {
                std::memcpy(line, img.constScanLine(y - 1), size_t(img.bytesPerLine()));
                continue;
            }
            for (int x = 0; x < img.width(); ++x) {
                const double px = area.left() + (x + 0.5) / ratio;
                line[x] = x > 0 && px - 1 / ratio > edge && px < w - edge ? line[x - 1] : value(px, py);
            }
        }
        return img;
    };
    return {band(QRect(0, 0, w, edge)), band(QRect(0, h - edge, w, edge)), band(QRect(0, edge, edge, h - 2 * edge)),
            band(QRect(w - edge, edge, edge, h - 2 * edge))};
}

} // namespace

void LoadingScreen::paintEvent(QPaintEvent* event)
{
    CardDialog::paintEvent(event);
    const QSize card_size = card()->size();
    const qreal ratio = devicePixelRatioF();
    if (card_size != shadow_card_ || ratio != shadow_ratio_) {
        shadow_ = ring_shadow(card_size, dark(), ratio);
        shadow_card_ = card_size;
        shadow_ratio_ = ratio;
    }
    // 4 px lower than the card; the bands leave out what lies under it.
    const QPoint at = card()->geometry().topLeft() + QPoint(-kShadowPad, 4 - kShadowPad);
    const int w = card_size.width() + 2 * kShadowPad, h = card_size.height() + 2 * kShadowPad;
    const int edge = kShadowPad + kCardRadius;
    QPainter p(this);
    p.drawImage(at, shadow_.at(0));
    p.drawImage(at + QPoint(0, h - edge), shadow_.at(1));
    p.drawImage(at + QPoint(0, edge), shadow_.at(2));
    p.drawImage(at + QPoint(w - edge, edge), shadow_.at(3));
}

void LoadingScreen::closeEvent(QCloseEvent* event)
{
    timer_->stop();
    CardDialog::closeEvent(event);
}

void LoadingScreen::done(int result)
{
    timer_->stop();
    CardDialog::done(result);
}

} // namespace quendal
