/*
 * Counts and cuts text with one shared step width, so both agree on what a character is, and
 * applies them to a line edit whenever its text changes.
 */
#include "core/text_limit.h"

#include <QLineEdit>

namespace quendal::text_limit {

namespace {

// The UTF-16 length of the code point at `i`.
qsizetype unit_length(const QString& text, qsizetype i)
{
    // A lone surrogate counts as one, so a step never passes the end.
    return text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate() ? 2 : 1;
}

} // namespace

int char_count(const QString& text)
{
    int n = 0;
    for (qsizetype i = 0; i < text.size(); i += unit_length(text, i))
        ++n;
    return n;
}

QString first_chars(const QString& text, int n)
{
    qsizetype i = 0;
    for (int taken = 0; taken < n && i < text.size(); ++taken)
        i += unit_length(text, i);
    return text.left(i);
}

void limit_chars(QLineEdit* edit, int max)
{
    QObject::connect(edit, &QLineEdit::textChanged, edit, [edit, max](const QString& text) {
        if (char_count(text) <= max)
            return;
        // The cursor is saved because setText moves it to the end. setText also emits textChanged
        // again; that nested call returns at the check above.
        const int cursor = edit->cursorPosition();
        const QString cut = first_chars(text, max);
        edit->setText(cut);
        edit->setCursorPosition(std::min<int>(cursor, cut.size()));
    });
}

} // namespace quendal::text_limit
