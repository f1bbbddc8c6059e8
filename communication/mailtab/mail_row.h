#pragma once
// A row of the E-Mail tab's message list, drawn by a delegate from the row's
// entry: for unread mails a blue dot, the sender (bold, semi-bold once
// read) with the attachment clip at the right, the subject below it (in
// the secondary colour once read) and the date. Rows of the internal inbox
// keep their three plain lines.

#include <QColor>
#include <QFont>
#include <QJsonObject>
#include <QList>
#include <QRect>
#include <QString>
#include <QStyledItemDelegate>

namespace quendal::mailtab {

struct RowPart {
    enum Kind { Dot, Sender, Clip, Subject, Date };
    Kind kind;
    QString text;
    QFont font;
    QColor colour;
    QRect rect;
    QString tooltip;
};

struct RowColours {
    QColor text, secondary;
    QColor dot{QStringLiteral("#2f80ed")};
};
RowColours row_colours(bool dark, const QColor& text);

// The parts of a message row laid out in `rect` (the row less its margins).
QList<RowPart> message_row_parts(const QJsonObject& entry, const QRect& rect, const QFont& base,
                                 const RowColours& colours);

class MailRowDelegate : public QStyledItemDelegate {
public:
    MailRowDelegate(int entry_role, bool dark, QObject* parent);

    static constexpr int kMarginX = 6, kMarginY = 4;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // The clip's tooltip over the clip only.
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

    // The parts as `paint` draws them for this row (tests read them).
    QList<RowPart> parts(const QStyleOptionViewItem& option, const QModelIndex& index) const;

private:
    void paint_lines(QPainter* painter, const QStyleOptionViewItem& opt) const;

    int entry_role_;
    bool dark_;
};

} // namespace quendal::mailtab
