#include "core/startup/loading_screen.h"

#include "core/shell/appearance.h"
#include "core/clock.h"
#include "core/session/config.h"
#include "core/i18n/i18n.h"
#include "core/i18n/i18n_base.h"

#include <QCloseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QSvgRenderer>
#include <QTimer>
#include <QVBoxLayout>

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

// A soft shadow: thin rings around a card, fainter outwards; only the rings
// are painted, the card covers the inside. Drawn once around a small card and
// stretched by its edges: stroking the rings around the whole card costs more
// than everything else on the screen, and the spinner repaints beneath it.
QPixmap ring_shadow(bool dark, qreal ratio)
{
    const int side = 2 * (kShadowPad + kCardRadius) + 1;
    QPixmap tile(QSize(side, side) * ratio);
    tile.setDevicePixelRatio(ratio);
    tile.fill(Qt::transparent);
    QPainter p(&tile);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(Qt::NoBrush);
    const QRectF card(kShadowPad, kShadowPad, 2 * kCardRadius + 1, 2 * kCardRadius + 1);
    const int peak = dark ? 60 : 30;
    for (int i = 1; i <= kRings; ++i) {
        const qreal grow = i * 1.5 - 0.75;
        p.setPen(QPen(QColor(0, 0, 0, peak * (kRings - i + 1) / (kRings * 2)), 1.6));
        p.drawRoundedRect(card.adjusted(-grow, -grow, grow, grow), kCardRadius + grow, kCardRadius + grow);
    }
    return tile;
}

} // namespace

void LoadingScreen::paintEvent(QPaintEvent* event)
{
    CardDialog::paintEvent(event);
    if (shadow_.isNull())
        shadow_ = ring_shadow(dark(), devicePixelRatioF());
    QPainter p(this);
    // 4 px lower than the card.
    const QRect target = card()->geometry().translated(0, 4).adjusted(-kShadowPad, -kShadowPad, kShadowPad, kShadowPad);
    // The eight edge pieces only: the middle of the tile is empty and lies
    // under the card, and stretching it over the card was most of the cost.
    const int edge = kShadowPad + kCardRadius;
    const qreal r = shadow_.devicePixelRatio();
    const int side = 2 * edge + 1;
    const int xs[] = {target.left(), target.left() + edge, target.right() + 1 - edge, target.right() + 1};
    const int ys[] = {target.top(), target.top() + edge, target.bottom() + 1 - edge, target.bottom() + 1};
    const int src[] = {0, edge, edge + 1, side};
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) {
            if (row == 1 && col == 1)
                continue;
            const QRect to(QPoint(xs[col], ys[row]), QPoint(xs[col + 1] - 1, ys[row + 1] - 1));
            const QRectF from(src[col] * r, src[row] * r, (src[col + 1] - src[col]) * r, (src[row + 1] - src[row]) * r);
            if (to.isValid())
                p.drawPixmap(QRectF(to), shadow_, from);
        }
    }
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
