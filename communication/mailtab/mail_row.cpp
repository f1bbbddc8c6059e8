/*
 * Lays out and paints the rows of a message list and gives their height and tooltips. A row's
 * entry is first turned into placed, styled parts; painting draws these and the tooltip test looks
 * up the pointer in them, so both agree on where the clip is. A row with an empty or internal
 * entry has no parts and is drawn as plain text lines. The height is worked out separately from
 * the same pixel sizes, gaps and margins, so a change to the layout has to be made in both places.
 */
#include "communication/mailtab/mail_row.h"

#include "communication/mailtab/mail_tab_rules.h"
#include "core/i18n/i18n.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>

namespace quendal::mailtab {

namespace {

// A pixel size is set, so the row's text does not follow the base font's own size; the family
// stays.
QFont sized(const QFont& base, int px, int weight)
{
    QFont f = base;
    f.setPixelSize(px);
    f.setWeight(QFont::Weight(weight));
    return f;
}

// One line of the row: header words may carry line breaks.
QString one_line(QString t)
{
    // The pair goes first so that it becomes one space; the loop below alone would turn it into
    // two.
    t.replace(QLatin1String("\r\n"), QLatin1String(" "));
    for (const QChar c : {QChar(u'\r'), QChar(u'\n'), QChar(QChar::LineSeparator), QChar(QChar::ParagraphSeparator)})
        t.replace(c, QLatin1Char(' '));
    return t;
}

// An index without data under the entry role reads as an empty object and so counts as a plain
// row.
bool is_message_row(const QJsonObject& entry)
{
    return !entry.isEmpty() && !entry.value(QStringLiteral("internal")).toBool();
}

constexpr int kGap = 6;
constexpr int kLineGap = 2;

} // namespace

RowColours row_colours(bool dark, const QColor& text)
{
    RowColours c;
    c.text = text;
    c.secondary = QColor(dark ? QStringLiteral("#9e9e9e") : QStringLiteral("#757575"));
    return c;
}

// Works inward from both edges on the first line: dot left, clip right, sender in what remains.
// With a 200 px wide rect starting at 0, an 8 px dot and a 16 px clip, the sender runs from 14 to
// 178 and gets 164 px.
QList<RowPart> message_row_parts(const QJsonObject& entry, const QRect& rect, const QFont& base, const RowColours& colours)
{
    // An entry without "is_read" is shown as read.
    const bool unread = entry.contains(QStringLiteral("is_read")) && !entry.value(QStringLiteral("is_read")).toBool();
    QList<RowPart> parts;
    const QFont sender_font = sized(base, 13, unread ? 700 : 600);
    const QFont subject_font = sized(base, 12, QFont::Normal);
    const QFont date_font = sized(base, 11, QFont::Normal);
    const QFont dot_font = sized(base, 10, QFont::Normal);
    const QFontMetrics sm(sender_font), um(subject_font), dm(date_font);
    int y = rect.top();
    int left = rect.left();
    // QRect::right() is left + width - 1; the extra 1 gives the edge just past the last pixel, so
    // widths are plain differences.
    int right = rect.right() + 1;
    const int first_height = sm.height();
    if (unread) {
        const QFontMetrics fm(dot_font);
        const QString dot = QStringLiteral("●");
        const int w = fm.horizontalAdvance(dot);
        parts.append({RowPart::Dot, dot, dot_font, colours.dot, QRect(left, y, w, first_height), {}});
        left += w + kGap;
    }
    if (entry.value(QStringLiteral("has_attachments")).toBool()) {
        const QString clip = QStringLiteral("📎");
        const int w = sm.horizontalAdvance(clip);
        parts.append({RowPart::Clip, clip, sender_font, colours.text, QRect(right - w, y, w, first_height),
                      quendal::tr("Diese E-Mail enthält Anhänge")});
        right -= w + kGap;
    }
    const QString from = one_line(entry.value(QStringLiteral("from")).toString().left(50));
    // In a very narrow row dot and clip can use up the line; the width then stops at 0 instead of
    // going negative.
    const int sender_width = std::max(0, right - left);
    parts.append({RowPart::Sender, sm.elidedText(from, Qt::ElideRight, sender_width), sender_font, colours.text,
                  QRect(left, y, sender_width, first_height), {}});
    y += first_height + kLineGap;
    QString subject = one_line(entry.value(QStringLiteral("subject")).toString().left(80));
    if (subject.isEmpty())
        subject = quendal::tr("(Kein Betreff)");
    parts.append({RowPart::Subject, um.elidedText(subject, Qt::ElideRight, rect.width()), subject_font,
                  unread ? colours.text : colours.secondary, QRect(rect.left(), y, rect.width(), um.height()), {}});
    y += um.height() + kLineGap;
    parts.append({RowPart::Date, list_date_text(entry.value(QStringLiteral("date")).toString()), date_font,
                  colours.secondary, QRect(rect.left(), y, rect.width(), dm.height()), {}});
    return parts;
}

MailRowDelegate::MailRowDelegate(int entry_role, bool dark, QObject* parent)
    : QStyledItemDelegate(parent), entry_role_(entry_role), dark_(dark)
{
}

QList<RowPart> MailRowDelegate::parts(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const QJsonObject entry = index.data(entry_role_).toJsonObject();
    if (!is_message_row(entry))
        return {};
    const QPalette::ColorGroup group = (option.state & QStyle::State_Enabled) ? QPalette::Normal : QPalette::Disabled;
    const bool selected = option.state & QStyle::State_Selected;
    RowColours colours = row_colours(dark_, option.palette.color(group, QPalette::Text));
    if (selected) // readable on the selection; the dot keeps its blue
        colours.text = colours.secondary = option.palette.color(group, QPalette::HighlightedText);
    return message_row_parts(entry, option.rect.adjusted(kMarginX, kMarginY, -kMarginX, -kMarginY), option.font, colours);
}

void MailRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const QString text = opt.text;
    // The style would draw the text as well, so it is taken out first and put back only for plain
    // rows.
    opt.text.clear();
    const QWidget* widget = opt.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget); // background, selection, focus
    // Takes the untouched `option`, as helpEvent does; initStyleOption may have put the item's own
    // font into `opt`.
    const QList<RowPart> row = parts(option, index);
    if (row.isEmpty()) {
        opt.text = text;
        paint_lines(painter, opt);
        return;
    }
    painter->save();
    // The date is not elided, so the clip keeps it inside the row.
    painter->setClipRect(opt.rect);
    for (const RowPart& p : row) {
        painter->setFont(p.font);
        painter->setPen(p.colour);
        painter->drawText(p.rect, Qt::AlignLeft | Qt::AlignVCenter, p.text);
    }
    painter->restore();
}

// Internal rows: each line elided on its own (the style would elide the
// text as one and drop every line after the first that is too wide).
void MailRowDelegate::paint_lines(QPainter* painter, const QStyleOptionViewItem& opt) const
{
    QString text = opt.text;
    // The base delegate's display text has its newlines turned into line separators; they are
    // turned back for the split.
    text.replace(QChar::LineSeparator, QLatin1Char('\n'));
    const QRect area = opt.rect.adjusted(kMarginX, kMarginY, -kMarginX, -kMarginY);
    const QFontMetrics fm(opt.font);
    const QPalette::ColorGroup group = (opt.state & QStyle::State_Enabled) ? QPalette::Normal : QPalette::Disabled;
    painter->save();
    painter->setFont(opt.font);
    painter->setPen(opt.palette.color(group, (opt.state & QStyle::State_Selected) ? QPalette::HighlightedText : QPalette::Text));
    painter->setClipRect(opt.rect);
    int y = area.top();
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        if (y + fm.height() > opt.rect.bottom() + 1)
            break;
        painter->drawText(QRect(area.left(), y, area.width(), fm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                          fm.elidedText(line, Qt::ElideRight, area.width()));
        y += fm.lineSpacing();
    }
    painter->restore();
}

QSize MailRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const QVariant fixed = index.data(Qt::SizeHintRole);
    if (fixed.isValid())
        return fixed.toSize();
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    if (is_message_row(index.data(entry_role_).toJsonObject())) {
        // Measures the sender in bold whether or not the mail is unread, so a row keeps its height
        // once read. Line heights of 16, 15 and 14 px give 45 + 4 + 8 = 57 px.
        const int h = QFontMetrics(sized(opt.font, 13, 700)).height() + QFontMetrics(sized(opt.font, 12, QFont::Normal)).height()
                      + QFontMetrics(sized(opt.font, 11, QFont::Normal)).height() + 2 * kLineGap + 2 * kMarginY;
        return {QFontMetrics(opt.font).averageCharWidth() * 20, h};
    }
    const QFontMetrics fm(opt.font);
    const int lines = int(opt.text.count(QLatin1Char('\n')) + opt.text.count(QChar::LineSeparator)) + 1;
    return {fm.averageCharWidth() * 20, lines * fm.lineSpacing() + 2 * kMarginY};
}

bool MailRowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                const QModelIndex& index)
{
    // Message rows answer each tooltip request here, so the item's own tooltip text is not shown
    // for them.
    if (event && event->type() == QEvent::ToolTip && is_message_row(index.data(entry_role_).toJsonObject())) {
        for (const RowPart& p : parts(option, index))
            if (!p.tooltip.isEmpty() && p.rect.contains(event->pos())) {
                QToolTip::showText(event->globalPos(), p.tooltip.toHtmlEscaped(), view);
                return true;
            }
        // Takes away a clip tooltip still showing after the pointer has left the clip.
        QToolTip::hideText();
        event->ignore();
        return true;
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}

} // namespace quendal::mailtab
