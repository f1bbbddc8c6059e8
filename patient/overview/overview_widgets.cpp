/*
 * Turns one medication object into a display line and supplies two layout aids: a wrapping label
 * and a framed box of fixed width. The label measures itself after construction, a text change and
 * a resize, and these three paths meet in one method that sets the minimum height.
 */
#include "patient/overview/overview_widgets.h"

#include "core/fileutil.h"

#include <QResizeEvent>
#include <QStringList>
#include <QVBoxLayout>

namespace quendal::overview {

QString med_text(const QJsonObject& item)
{
    const QString name = json_text(item.value(QStringLiteral("name"))).trimmed();
    const QString product = json_text(item.value(QStringLiteral("product"))).trimmed();
    QString base = product.isEmpty() ? name : product;
    // The comparison ignores case: product "Abc 400" with name "abc" stays as it is, while product
    // "Foo" with name "Bar" becomes "Foo (Bar)".
    if (!product.isEmpty() && !name.isEmpty() && !product.contains(name, Qt::CaseInsensitive))
        base = product + QStringLiteral(" (") + name + QLatin1Char(')');
    QStringList parts;
    for (const QString& p : {base, json_text(item.value(QStringLiteral("strength"))).trimmed(),
                             json_text(item.value(QStringLiteral("form"))).trimmed(),
                             json_text(item.value(QStringLiteral("dosage"))).trimmed()})
        if (!p.isEmpty())
            parts << p;
    return parts.join(QLatin1Char(' '));
}

} // namespace quendal::overview

namespace quendal {

WrapLabel::WrapLabel(const QString& text, QWidget* parent) : QLabel(text, parent)
{
    setWordWrap(true);
    fit();
}

// QLabel::setText is not virtual, so a call through a QLabel pointer bypasses this version and its
// new measurement.
void WrapLabel::setText(const QString& text)
{
    QLabel::setText(text);
    fit();
}

void WrapLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    fit();
}

void WrapLabel::fit()
{
    // Only at a width it was given or is shown at: the size a new label
    // starts with would wrap its text into a far taller column than it
    // ends up in.
    if (!testAttribute(Qt::WA_Resized) && !isVisible())
        return;
    const int h = heightForWidth(std::max(width(), 1));
    // Setting the height just when it differs keeps resize, new minimum and relayout from chasing
    // each other.
    if (h > 0 && h != minimumHeight())
        setMinimumHeight(h);
}

QGroupBox* card(QWidget* box, int width, const QString& background, const QString& border)
{
    auto* group = new QGroupBox;
    group->setFixedWidth(width);
    group->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Minimum);
    if (!background.isEmpty() || !border.isEmpty()) {
        QString style = QStringLiteral("QGroupBox { border-radius: 12px; padding: 10px;");
        if (!background.isEmpty())
            style += QStringLiteral(" background: %1;").arg(background);
        style += border.isEmpty() ? QStringLiteral(" border: none;") : QStringLiteral(" border: 1px solid %1;").arg(border);
        group->setStyleSheet(style + QStringLiteral(" }"));
    }
    auto* layout = new QVBoxLayout(group);
    layout->setContentsMargins(4, 2, 4, 2);
    // The layout reparents the box to the group, so deleting the group deletes the box too.
    layout->addWidget(box);
    return group;
}

} // namespace quendal
