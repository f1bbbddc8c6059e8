#pragma once

#include "core/ui/labels.h"

#include <QLabel>

namespace quendal {

// The red line above a list that says why its last read failed, hidden
// until there is something to say; the rows beneath stay as they were.
inline QLabel* failure_label(QWidget* parent)
{
    QLabel* label = wrapped_label(QString(), parent);
    label->setStyleSheet(QStringLiteral("color: #c62828;"));
    label->hide();
    return label;
}

} // namespace quendal
