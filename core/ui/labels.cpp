/*
 * Builds plain-text labels, makes overlong words breakable and remembers label sizes. The three
 * size methods of MeasuredLabel go through measured(), which looks up a key made from the label's
 * state and calls QLabel only on a miss. The cache is shared by all such labels and has no lock,
 * so it must stay on the GUI thread.
 */
#include "core/ui/labels.h"

#include <QFontMetrics>
#include <QHash>
#include <QLabel>
#include <QMargins>
#include <QMovie>
#include <QTextBoundaryFinder>

#include <functional>

namespace quendal {

namespace {

enum class Measure { Hint, Minimum, HeightForWidth };

// Everything a remembered size may depend on. A property left out would let two different labels
// share one size, so a new one belongs here, in operator== and in the key built by measured().
struct MeasureKey {
    QString text;
    QFont font;
    QMargins contents;
    QSize minimum;
    QSize maximum;
    Measure measure;
    int width;
    int alignment;
    int interaction;
    int indent;
    int margin;
    int frame;
    int dpi;
    bool wrap;
    bool right_to_left;

    bool operator==(const MeasureKey& o) const
    {
        // Cheap numbers first, text and font last, so that most unequal keys are told apart early.
        return measure == o.measure && width == o.width && alignment == o.alignment && interaction == o.interaction
            && indent == o.indent && margin == o.margin && frame == o.frame && dpi == o.dpi && wrap == o.wrap
            && right_to_left == o.right_to_left && contents == o.contents && minimum == o.minimum
            && maximum == o.maximum && text == o.text && font == o.font;
    }
};

// Hashes only part of the key. That is enough, since equal keys still hash alike and operator==
// separates the rest.
size_t qHash(const MeasureKey& k, size_t seed = 0)
{
    return qHashMulti(seed, k.text, k.font, int(k.measure), k.width, k.alignment, k.wrap, k.contents.left(),
                      k.contents.top(), k.minimum.width(), k.maximum.width());
}

// Widgets live in the GUI thread only; bounded so a long session's texts
// do not pile up.
QHash<MeasureKey, QSize>& measures()
{
    static QHash<MeasureKey, QSize> cache;
    return cache;
}
constexpr qsizetype kMaxMeasures = 8192;

QSize measured(const QLabel* label, Measure measure, int width, const std::function<QSize()>& compute)
{
    label->ensurePolished(); // the style sheet's font first, as QLabel does
    // Only labels set to PlainText are remembered. QLabel's default is AutoText, so a
    // MeasuredLabel gains nothing until its format is set.
    if (label->textFormat() != Qt::PlainText || label->buddy() || label->movie() || !label->pixmap().isNull()
        || !label->picture().isNull())
        return compute();
    MeasureKey key{label->text(),
                   label->font(),
                   label->contentsMargins(),
                   label->minimumSize(),
                   label->maximumSize(),
                   measure,
                   width,
                   int(label->alignment()),
                   int(label->textInteractionFlags()),
                   label->indent(),
                   label->margin(),
                   label->frameWidth(),
                   label->logicalDpiY(),
                   label->wordWrap(),
                   label->layoutDirection() == Qt::RightToLeft};
    QHash<MeasureKey, QSize>& cache = measures();
    if (const auto known = cache.constFind(key); known != cache.constEnd())
        return *known;
    const QSize size = compute();
    // A full cache is emptied as a whole, with no record of which entries are old; labels still in
    // use are simply measured again.
    if (cache.size() >= kMaxMeasures)
        cache.clear();
    cache.insert(std::move(key), size);
    return size;
}

} // namespace

QSize MeasuredLabel::sizeHint() const
{
    // Width -1 stands for no width, as the hints do not depend on one.
    return measured(this, Measure::Hint, -1, [this] { return QLabel::sizeHint(); });
}

QSize MeasuredLabel::minimumSizeHint() const
{
    return measured(this, Measure::Minimum, -1, [this] { return QLabel::minimumSizeHint(); });
}

int MeasuredLabel::heightForWidth(int width) const
{
    // The height travels in a QSize of width 0 because the cache holds only that type.
    return measured(this, Measure::HeightForWidth, width, [this, width] { return QSize(0, QLabel::heightForWidth(width)); })
        .height();
}

void MeasuredLabel::clear_measures()
{
    measures().clear();
}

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

QString breakable_words(const QString& text, const QFontMetrics& metrics, int max_width)
{
    if (metrics.horizontalAdvance(text) <= max_width)
        return text;
    QString out;
    out.reserve(text.size());
    qsizetype i = 0;
    while (i < text.size()) {
        qsizetype j = i;
        const bool space = text.at(i).isSpace();
        // The character at i always matches itself, so each run has at least one character and the
        // loop moves on. Runs of blanks and of other characters alternate.
        while (j < text.size() && text.at(j).isSpace() == space)
            ++j;
        const QString run = text.mid(i, j - i);
        if (space || metrics.horizontalAdvance(run) <= max_width) {
            out += run;
        } else {
            // Between characters as the user sees them, never inside one.
            QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, run);
            qsizetype from = 0;
            while (graphemes.toNextBoundary() >= 0) {
                const qsizetype to = graphemes.position();
                // Skips the first character, so separators stand only between characters: an
                // overlong "abc" has boundaries 1, 2 and 3 and gets two of them. The result is for
                // display, as it no longer equals the text passed in.
                if (from > 0)
                    out += QChar(0x200B);
                out += QStringView(run).mid(from, to - from);
                from = to;
            }
        }
        i = j;
    }
    return out;
}

} // namespace quendal
