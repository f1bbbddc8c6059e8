/*
 * Builds a dialog as nested parts: an outer layout, the card frame with its shadow, and an inner
 * layout holding the optional header above the content layout. The constructor creates them all,
 * and later calls change the header or add to it. Without a header the title and logo pointers
 * stay null, which those calls check. The logo is drawn from an SVG at the size asked for.
 */
#include "core/shell/card_look.h"

#include "core/shell/appearance.h"
#include "core/i18n/i18n_base.h"

#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QSvgRenderer>
#include <QVBoxLayout>

namespace quendal {
namespace {

constexpr int kLogoHeight = 72;


}  // namespace

QPixmap CardDialog::logo_pixmap(const QSize& box, qreal ratio)
{
    QSvgRenderer renderer(appearance::themed_image(QStringLiteral("logo.svg")));
    if (!renderer.isValid())
        return {};
    QSize size = renderer.defaultSize();
    // An SVG without a usable size of its own is treated as a square of the box's height.
    if (size.isEmpty())
        size = QSize(box.height(), box.height());
    // Fits by the tighter side, enlarging too: a 200 x 100 logo in a 288 x 72 box becomes 144 x
    // 72.
    size = size.scaled(box, Qt::KeepAspectRatio);
    // The pixmap is sized in device pixels: 144 x 72 at ratio 2 gives 288 x 144. The ratio is set
    // after painting, so the painter works in those pixels while the label still shows 144 x 72.
    QPixmap pixmap(size * ratio);
    // A new pixmap's content is undefined, so it must be cleared before the logo is painted over
    // it.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    renderer.render(&painter);
    painter.end();
    pixmap.setDevicePixelRatio(ratio);
    return pixmap;
}

QString CardDialog::card_colour(bool dark)
{
    return dark ? QStringLiteral("#2d2d30") : QStringLiteral("#ffffff");
}

QString CardDialog::background_colour(bool dark)
{
    return dark ? QStringLiteral("#1e1e1e") : QStringLiteral("#f5f5f5");
}

CardDialog::CardDialog(QWidget* parent, bool with_header) : QDialog(parent), dark_(appearance::is_dark())
{
    const QString text_colour = dark_ ? QStringLiteral("#f0f0f0") : QStringLiteral("#202020");
    setObjectName(QStringLiteral("cardDialog"));
    // The rules match by object name, so renaming "cardDialog" or "card" drops the look. The names
    // also keep the backgrounds off other dialogs and frames below this one, while the label rule
    // reaches labels that callers add to the card.
    setStyleSheet(QStringLiteral("QDialog#cardDialog { background: %1; }"
                                 "QFrame#card { background: %2; border-radius: 12px; }"
                                 "QFrame#card QLabel { color: %3; background: transparent; }")
                      .arg(background_colour(dark_), card_colour(dark_), text_colour));

    auto* outer = new QVBoxLayout(this);
    // The shadow is painted outside the frame, and this margin gives it room; without it the
    // window edge would cut it off.
    outer->setContentsMargins(24, 24, 24, 24);
    auto* frame = new QFrame(this);
    frame->setObjectName(QStringLiteral("card"));
    auto* shadow = new QGraphicsDropShadowEffect(frame);
    shadow->setBlurRadius(24);
    shadow->setOffset(0, 4);
    shadow->setColor(QColor(0, 0, 0, dark_ ? 120 : 50));
    frame->setGraphicsEffect(shadow);
    outer->addWidget(frame);
    card_ = frame;

    auto* inner = new QVBoxLayout(frame);
    inner->setContentsMargins(32, 28, 32, 28);
    inner->setSpacing(14);
    if (with_header) {
        title_ = new QLabel(QString::fromUtf8(APP_NAME), frame);
        title_->setTextFormat(Qt::PlainText);
        title_->setAlignment(Qt::AlignCenter);
        QFont font = title_->font();
        font.setPixelSize(36);
        font.setWeight(QFont::Light);
        title_->setFont(font);
        inner->addWidget(title_);

        logo_ = new QLabel(frame);
        logo_->setAlignment(Qt::AlignCenter);
        const QPixmap pixmap = logo_pixmap(QSize(kLogoHeight * 4, kLogoHeight), devicePixelRatioF());
        // If the image can't be read, the empty label stays in the header, and set_logo_height()
        // can still fill it.
        if (!pixmap.isNull())
            logo_->setPixmap(pixmap);
        inner->addWidget(logo_);
    }
    // Created without a parent; addLayout() hands it to the inner layout. Being separate, it keeps
    // callers' widgets below the header whatever index they insert at.
    content_ = new QVBoxLayout;
    content_->setSpacing(10);
    inner->addLayout(content_);
}

void CardDialog::set_logo_height(int height)
{
    if (!logo_)
        return;
    // Drawn anew from the SVG rather than scaled, so it stays sharp: height 120 gives a box of 480
    // x 120. A failed render keeps the old picture.
    const QPixmap pixmap = logo_pixmap(QSize(height * 4, height), devicePixelRatioF());
    if (!pixmap.isNull())
        logo_->setPixmap(pixmap);
}

void CardDialog::add_under_title(QWidget* widget)
{
    auto* inner = qobject_cast<QVBoxLayout*>(card_->layout());
    const int at = title_ && inner ? inner->indexOf(title_) : -1;
    // Both branches insert at the top of their place, so of two widgets added in turn the second
    // stands above the first.
    if (at < 0) {
        content_->insertWidget(0, widget);
        return;
    }
    inner->insertWidget(at + 1, widget);
}

QPushButton* CardDialog::make_button(const QString& text, bool primary)
{
    // The card owns the button, but the caller still has to put it into a layout.
    auto* button = new QPushButton(text, card_);
    style_button(button, primary, dark_);
    return button;
}

void CardDialog::style_button(QPushButton* button, bool primary, bool dark)
{
    button->setFixedHeight(48);
    button->setCursor(Qt::PointingHandCursor);
    if (primary) {
        // The accent colours are the same in both themes; `dark` matters just for the other
        // buttons.
        button->setStyleSheet(QStringLiteral(
            "QPushButton { background: #0a84ff; color: white; border: none; border-radius: 8px;"
            " padding: 0 18px; font-weight: 600; }"
            "QPushButton:hover { background: #0070e0; } QPushButton:disabled { background: #7fb6f0; }"));
    } else {
        button->setStyleSheet(QStringLiteral(
            "QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 8px; padding: 0 18px; }"
            "QPushButton:hover { background: %4; }")
                                  .arg(dark ? QStringLiteral("#3a3a3d") : QStringLiteral("#ffffff"),
                                       dark ? QStringLiteral("#f0f0f0") : QStringLiteral("#202020"),
                                       dark ? QStringLiteral("#505055") : QStringLiteral("#d0d0d0"),
                                       dark ? QStringLiteral("#46464a") : QStringLiteral("#f0f0f0")));
    }
}

}  // namespace quendal
