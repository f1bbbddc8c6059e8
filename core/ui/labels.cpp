#include "core/ui/labels.h"

#include <QLabel>

namespace quendal {

QLabel* plain_label(const QString& text, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    return l;
}

QLabel* wrapped_label(const QString& text, QWidget* parent)
{
    QLabel* l = plain_label(text, parent);
    l->setWordWrap(true);
    return l;
}

} // namespace quendal
