/*
 * Draws a row of five star buttons and keeps the rating they stand for. Clicks and set_value both
 * write value_ and repaint, but only a click emits changed, so loading a stored value does not
 * look like user input.
 */
#include "communication/contacts/star_rating.h"

#include "core/i18n/i18n.h"

#include <QHBoxLayout>
#include <QToolButton>

#include <algorithm>

namespace quendal {

StarRating::StarRating(QWidget* parent) : QWidget(parent)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(2);
    for (int n = 1; n <= 5; ++n) {
        auto* b = new QToolButton(this);
        b->setAutoRaise(true);
        const QString tip = quendal::tr("{0} von 5").replace(QStringLiteral("{0}"), QString::number(n));
        b->setToolTip(tip);
        b->setAccessibleName(tip);
        connect(b, &QToolButton::clicked, this, [this, n] { clicked(n); });
        row->addWidget(b);
        stars_[std::size_t(n - 1)] = b;
    }
    row->addStretch(1);
    paint();
}

void StarRating::set_value(const QVariant& value)
{
    bool ok = false;
    const double v = value.toDouble(&ok);
    // Fractions are cut, not rounded: 3.9 gives 3, while 7 gives 5 and -2 gives 0.
    value_ = ok ? std::clamp(int(v), 0, 5) : 0;
    paint();
}

void StarRating::clicked(int n)
{
    // With 3 stars set, a click on star 3 gives 0 and one on star 2 gives 2.
    value_ = n == value_ ? 0 : n;
    paint();
    Q_EMIT changed(value_);
}

void StarRating::paint()
{
    for (int n = 1; n <= 5; ++n) {
        QToolButton* b = stars_[std::size_t(n - 1)];
        const bool on = n <= value_;
        b->setText(on ? QStringLiteral("★") : QStringLiteral("☆"));
        b->setStyleSheet(QStringLiteral("QToolButton { font-size: 18px; color: %1; border: none; }")
                             .arg(on ? QStringLiteral("#e0a800") : QStringLiteral("#9a9a9a")));
    }
}

} // namespace quendal
