#pragma once

#include <QLabel>
#include <QString>

class QFontMetrics;
class QWidget;

namespace quendal {

// A label that shows its text as plain text, never as rich text: for text
// from the server, a file or another user.
QLabel* plain_label(const QString& text, QWidget* parent);
// The same, word-wrapped.
QLabel* wrapped_label(const QString& text, QWidget* parent);

// `text` with every word wider than `max_width` made breakable between its
// characters (a zero-width space after each), so that a word-wrapped label
// of it is never held wider than that; shorter words are left alone.
QString breakable_words(const QString& text, const QFontMetrics& metrics, int max_width);

// A label whose size hints and heights for a width are remembered across
// labels, keyed by everything they depend on (text, font, wrapping,
// alignment, margins, size bounds, resolution): a view rebuilt from the same
// texts measures each text once, not again for every new label and every
// layout pass. Rich text, pictures and buddies are measured as QLabel does.
class MeasuredLabel : public QLabel {
public:
    using QLabel::QLabel;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    int heightForWidth(int width) const override;

    // For tests: forgets every remembered size.
    static void clear_measures();
};

} // namespace quendal
