/*
 * Measures a window and its visible widgets and returns one readable line for each distinct
 * finding: text that doesn't fit, characters without a font, overlaps, and buttons out of reach.
 * check_window() builds a Checker, whose run() first tests the frame and the way to close the
 * window, then sends the visible widgets to a check by type, and last follows the buttons up
 * through their parents. The checks append to one shared list, which loses its duplicates at the
 * end. They read current geometry and visibility, so the window must be shown and laid out
 * beforehand. Most comparisons of sizes allow one pixel for rounding.
 */
#include "tests/app/layout/layout_check.h"

#include "core/ui/fit.h"

#include <QAbstractButton>
#include <QAbstractItemModel>
#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QCalendarWidget>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHash>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSizeGrip>
#include <QSplitter>
#include <QStyle>
#include <QStyleOption>
#include <QTabBar>
#include <QTabWidget>
#include <QTextDocument>
#include <QToolBar>
#include <QToolButton>

#include <algorithm>
#include <cmath>

namespace quendal::layout {

namespace {

// The protected measures of Qt's own widgets, read through a derived view.
// The protected measuring members, reached through member pointers (no cast
// of a widget to a class it is not).
struct TabBarView : QTabBar {
    // Naming the member through the derived struct satisfies the protected access rule, but the
    // pointer's type belongs to QTabBar. It can therefore be called on a plain QTabBar, as
    // check_tabs() does.
    static constexpr auto init_style_option = &TabBarView::initStyleOption;
};
// The same way in to QHeaderView, used by check_header().
struct HeaderView : QHeaderView {
    static constexpr auto section_size = &HeaderView::sectionSizeFromContents;
};

// Gives for example "QPushButton#save". Names starting with "qt_" are Qt's internal ones and are
// left out.
QString describe(const QWidget* w)
{
    QString out = QString::fromLatin1(w->metaObject()->className());
    if (!w->objectName().isEmpty() && !w->objectName().startsWith(QLatin1String("qt_")))
        out += QLatin1Char('#') + w->objectName();
    return out;
}

QString shown(QString text)
{
    text.replace(QLatin1Char('\n'), QLatin1String("⏎"));
    // The result stays within 60 characters: a text of 61 is cut to 57 plus three dots.
    return text.size() > 60 ? text.left(57) + QStringLiteral("...") : text;
}

// The text as drawn with a mnemonic: single "&" gone, "&&" one "&".
QString without_mnemonic(const QString& text)
{
    // "Save && &Close" becomes "Save & Close". A single "&" at the very end is dropped too.
    QString out;
    for (int i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('&')) {
            if (i + 1 < text.size() && text[i + 1] == QLatin1Char('&'))
                out += QLatin1Char('&'), ++i;
            continue;
        }
        out += text[i];
    }
    return out;
}

// The widest line gives the width and the number of lines the height. An empty text still counts
// as one line.
QSize text_size(const QFontMetrics& fm, const QString& text)
{
    int width = 0;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString& line : lines)
        width = std::max(width, fm.horizontalAdvance(line));
    return {width, fm.height() * int(lines.size())};
}

// A tooltip with the whole text excuses a shortened one. Callers leave blank texts out first,
// since an empty string would be found in whatever tooltip there is.
bool tooltip_shows(const QString& tooltip, const QString& text)
{
    return !tooltip.isEmpty() && tooltip.contains(text.trimmed());
}

// Made for a single pass over one window: the findings gather in out_, and a second run() would
// add to them.
class Checker {
public:
    Checker(QWidget* window, const QRect& available) : window_(window), available_(available) {}

    QStringList run()
    {
        // The frame includes the title bar and borders. One that is too large is reported by size
        // alone, as no position could make it fit. The position message adds 1 to right() and
        // bottom(), because QRect counts the last pixel inside: left 0 and width 800 give right()
        // 799, printed as 800.
        const QRect frame = window_->frameGeometry();
        if (frame.width() > available_.width() || frame.height() > available_.height())
            out_ << QStringLiteral("window: %1 × %2 px is larger than the screen's available %3 × %4 px")
                        .arg(frame.width())
                        .arg(frame.height())
                        .arg(available_.width())
                        .arg(available_.height());
        else if (!available_.contains(frame))
            out_ << QStringLiteral("window: its frame at (%1, %2) to (%3, %4) reaches past the screen's available area "
                                   "(%5, %6) to (%7, %8)")
                        .arg(frame.left())
                        .arg(frame.top())
                        .arg(frame.right() + 1)
                        .arg(frame.bottom() + 1)
                        .arg(available_.left())
                        .arg(available_.top())
                        .arg(available_.right() + 1)
                        .arg(available_.bottom() + 1);
        check_closable();
        // findChildren() doesn't return the window itself, so it gets its own call.
        check_widget(window_);
        // The search goes through the whole tree and also finds the contents of child dialogs,
        // which the window() test drops. Pages hidden behind another tab aren't visible and so
        // aren't measured.
        for (QWidget* w : window_->findChildren<QWidget*>())
            if (w->window() == window_ && w->isVisible() && w->width() > 0 && w->height() > 0)
                check_widget(w);
        // No test for size here, unlike above: a visible button squashed to nothing must still
        // reach check_reachable() to be reported.
        for (QAbstractButton* b : window_->findChildren<QAbstractButton*>())
            if (b->window() == window_ && b->isVisible())
                check_reachable(b);
        // Equal widgets with equal faults give equal lines, and a character repeated in a text is
        // reported each time it occurs.
        out_.removeDuplicates();
        return out_;
    }

private:
    void report(const QWidget* w, const QString& what) { out_ << describe(w) + QStringLiteral(": ") + what; }

    void cut(const QWidget* w, const QString& text, QSize need, QSize has)
    {
        report(w, QStringLiteral("\"%1\" needs %2 × %3 px, has %4 × %5")
                      .arg(shown(text))
                      .arg(need.width())
                      .arg(need.height())
                      .arg(has.width())
                      .arg(has.height()));
    }

    // A button the user can get at: whole on screen once every scroll area
    // around it is scrolled to it; only a button larger than a scroll area's
    // view may fill the view instead.
    void check_reachable(QAbstractButton* b)
    {
        // A button placed directly on a scroll area, outside its viewport, belongs to the area's
        // own parts.
        if (b->objectName().startsWith(QLatin1String("qt_")) || qobject_cast<const QAbstractScrollArea*>(b->parentWidget()))
            return; // the corner of a table and the like
        for (const QWidget* p = b->parentWidget(); p && p != window_; p = p->parentWidget())
            if (places_own_buttons(p))
                return; // a part Qt's own widget places and reaches itself
        // A button without text is named by its tooltip, so that the message still tells which one
        // is meant.
        const QString label = text_of(b).isEmpty() && !b->toolTip().isEmpty()
                                  ? QStringLiteral(" (\"%1\")").arg(shown(b->toolTip()))
                                  : text_of(b);
        if (b->width() < 4 || b->height() < 4) {
            report(b, QStringLiteral("button squashed to %1 × %2 px%3").arg(b->width()).arg(b->height()).arg(label));
            return;
        }
        // The rectangle starts in the button's own coordinates. Each step up adds the position
        // within the parent, so r is always relative to the widget reached.
        QRect r = b->rect();
        const QWidget* w = b;
        while (w != window_) {
            const QWidget* p = w->parentWidget();
            if (!p)
                return;
            r.translate(w->pos());
            // Being outside the view is no fault if the area can scroll there. Example: a button
            // 80 × 24 at (10, 500) in a view of 300 × 200 is moved to top 176, as if scrolled to,
            // and the way up goes on from there.
            if (const QAbstractScrollArea* area = viewport_of(p)) {
                const bool wide = r.left() < 0 || r.right() >= p->width();
                const bool tall = r.top() < 0 || r.bottom() >= p->height();
                // Only the direction in which the button sticks out matters. A switched-off
                // horizontal bar does no harm to a button that is merely too far down.
                if ((wide && area->horizontalScrollBarPolicy() == Qt::ScrollBarAlwaysOff)
                    || (tall && area->verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOff)) {
                    report(b, QStringLiteral("button outside its scroll area's view, which cannot scroll there%1").arg(label));
                    return;
                }
                // Scrolled to: as much of it inside the view as fits.
                r.setSize(r.size().boundedTo(p->size()));
                // The size was bounded to the view first, so the upper limit can't fall below the
                // lower one, which std::clamp requires.
                r.moveLeft(std::clamp(r.left(), 0, p->width() - r.width()));
                r.moveTop(std::clamp(r.top(), 0, p->height() - r.height()));
            } else if (!p->rect().contains(r)) {
                // Outside a viewport nothing can bring the hidden part into view, so a single
                // missing pixel is reported.
                const QRect inside = r.intersected(p->rect());
                report(b, QStringLiteral("button cut by %1 (%2 × %3 of %4 × %5 px visible)%6")
                              .arg(p == window_ ? QStringLiteral("the window") : describe(p))
                              .arg(std::max(0, inside.width()))
                              .arg(std::max(0, inside.height()))
                              .arg(r.width())
                              .arg(r.height())
                              .arg(label));
                return;
            }
            w = p;
        }
        // r is now relative to the window and includes the pretended scrolling. The available area
        // is in screen coordinates, hence the mapping.
        const QRect global(window_->mapToGlobal(r.topLeft()), r.size());
        if (!available_.contains(global))
            report(b, QStringLiteral("button off the screen's available area%1").arg(label));
    }

    // Narrower than composite(): scroll areas, tab widgets and splitters are missing here, because
    // the buttons inside them are the application's own and have to be reachable. The web view is
    // recognised by its class name, which needs no link to that module.
    static bool places_own_buttons(const QWidget* w)
    {
        return qobject_cast<const QAbstractSpinBox*>(w) || qobject_cast<const QComboBox*>(w)
               || qobject_cast<const QTabBar*>(w) || qobject_cast<const QToolBar*>(w)
               || qobject_cast<const QLineEdit*>(w) || qobject_cast<const QCalendarWidget*>(w)
               || qobject_cast<const QMenuBar*>(w) || qobject_cast<const QScrollBar*>(w)
               || QByteArray(w->metaObject()->className()).startsWith("QWebEngine");
    }

    // Scroll bars and corner widgets are children of the area too, so the parent alone isn't
    // enough: w must be the viewport itself.
    static const QAbstractScrollArea* viewport_of(const QWidget* w)
    {
        auto* area = w->parentWidget() ? qobject_cast<const QAbstractScrollArea*>(w->parentWidget()) : nullptr;
        return area && area->viewport() == w ? area : nullptr;
    }

    void glyphs(const QWidget* w, const QString& text)
    {
        const QFontMetrics fm(w->font());
        // Works on whole code points, so a character stored as a surrogate pair is looked up once
        // and not as two halves.
        for (const char32_t c : text.toUcs4()) {
            // Spaces, control and format characters and these marks have no separate glyph that
            // could be missing.
            const QChar::Category cat = QChar::category(c);
            if (QChar::isSpace(c) || cat == QChar::Other_Control || cat == QChar::Other_Format
                || cat == QChar::Mark_NonSpacing || cat == QChar::Mark_Enclosing)
                continue;
            // Qt falls back to other families when the widget's font lacks a character, so it
            // counts as missing only if no installed family has it.
            if (fm.inFontUcs4(c) || drawable(c))
                continue;
            report(w, QStringLiteral("U+%1 in \"%2\" has no installed font")
                          .arg(uint(c), 4, 16, QLatin1Char('0'))
                          .arg(shown(text)));
        }
    }

    // Looks for a way out of the window: the title bar's close button, or else a button inside.
    void check_closable()
    {
        const Qt::WindowFlags f = window_->windowFlags();
        const Qt::WindowType type = window_->windowType();
        if (type == Qt::Popup || type == Qt::ToolTip || type == Qt::SplashScreen)
            return;
        // A frameless window has no title bar. With CustomizeWindowHint the default title bar
        // buttons are gone, and the close button has to be asked for by its own flag.
        const bool hint = !(f & Qt::FramelessWindowHint)
                          && (!(f & Qt::CustomizeWindowHint) || (f & Qt::WindowCloseButtonHint));
        if (hint)
            return;
        // A visible, enabled button with a text is accepted as the way out. The test doesn't look
        // at what it does.
        for (QAbstractButton* b : window_->findChildren<QAbstractButton*>())
            if (b->isVisible() && b->isEnabled() && !b->text().isEmpty())
                return;
        for (QDialogButtonBox* box : window_->findChildren<QDialogButtonBox*>())
            if (box->isVisible() && !box->buttons().isEmpty())
                return;
        report(window_, QStringLiteral("no close button and no close hint"));
    }

    // The type decides which measure applies, while the children are checked for every widget,
    // even one that has a text of its own.
    void check_widget(QWidget* w)
    {
        if (auto* l = qobject_cast<QLabel*>(w))
            check_label(l);
        else if (auto* b = qobject_cast<QAbstractButton*>(w))
            check_button(b);
        else if (auto* g = qobject_cast<QGroupBox*>(w))
            check_group(g);
        else if (auto* t = qobject_cast<QTabBar*>(w))
            check_tabs(t);
        else if (auto* h = qobject_cast<QHeaderView*>(w))
            check_header(h);
        else if (auto* c = qobject_cast<QComboBox*>(w))
            check_combo(c);
        check_children(w);
    }

    void check_label(QLabel* l)
    {
        // A label with a picture or an animation has no text to measure.
        if (!l->pixmap().isNull() || l->movie())
            return;
        const QString text = l->text();
        if (text.trimmed().isEmpty())
            return;
        // The room for the text is what the frame and the margin leave.
        QRect cr = l->contentsRect().adjusted(l->margin(), l->margin(), -l->margin(), -l->margin());
        // A negative indent means automatic. QLabel then uses half the width of an "x" if the
        // label has a frame, and this follows it.
        int indent = l->indent();
        if (indent < 0 && l->frameWidth() > 0)
            indent = l->fontMetrics().horizontalAdvance(QLatin1Char('x')) / 2;
        if (indent > 0)
            cr.setWidth(cr.width() - indent);
        const bool rich =
            l->textFormat() == Qt::RichText || (l->textFormat() == Qt::AutoText && Qt::mightBeRichText(text));
        // A heading cut to "…" no longer says what the window shows, its
        // tooltip notwithstanding.
        if (auto* e = qobject_cast<ElidingLabel*>(l); e && e->heading() && e->cut()) {
            // full_text() is what the heading should say and text what is left of it, so the
            // message gives both.
            report(l, QStringLiteral("heading \"%1\" cut to \"%2\"").arg(shown(e->full_text()), shown(text)));
            return;
        }
        // A label class of our own that paints its text elided keeps the
        // whole in its tooltip.
        if (l->metaObject() != &QLabel::staticMetaObject && tooltip_shows(l->toolTip(), text)) {
            // The shortened text is accepted, but its characters still need a font. A plain QLabel
            // doesn't come here: it can't elide by itself, so its tooltip is no excuse.
            glyphs(l, text);
            return;
        }
        QSize need;
        QString plain = text;
        if (l->wordWrap()) {
            // A wrapped label can only be too low, so its height at the present width is compared.
            // At 30 px, a need of 31 passes and one of 32 is reported.
            const int h = l->heightForWidth(l->width());
            if (h > l->height() + 1)
                need = QSize(l->width(), h);
            // Without this the tags would turn up in the message and in the check of the
            // characters.
            if (rich) {
                QTextDocument doc;
                doc.setDefaultFont(l->font());
                doc.setHtml(text);
                plain = doc.toPlainText();
            }
            // need stays invalid, and nothing is reported, when the text fits.
            if (need.isValid())
                cut(l, plain, need, l->size());
        } else {
            if (rich) {
                QTextDocument doc;
                doc.setDefaultFont(l->font());
                // A QTextDocument has a margin by default, which would be counted as text.
                doc.setDocumentMargin(0);
                doc.setHtml(text);
                need = QSize(int(std::ceil(doc.idealWidth())), int(std::ceil(doc.size().height())));
                plain = doc.toPlainText();
            } else {
                // QLabel treats "&" as a mnemonic only if it has a buddy. Otherwise the sign is
                // drawn and has to be measured.
                plain = l->buddy() ? without_mnemonic(text) : text;
                // The rectangle is far larger than a label, so it doesn't limit the text and the
                // result is the size the text needs.
                need = l->fontMetrics()
                           .boundingRect(QRect(0, 0, 100000, 100000), int(l->alignment()) | Qt::TextExpandTabs, plain)
                           .size();
            }
            if (need.width() > cr.width() + 1 || need.height() > cr.height() + 1)
                cut(l, plain, need, cr.size());
        }
        glyphs(l, plain);
    }

    void check_button(QAbstractButton* b)
    {
        // A button with just an icon has no text to be cut and ends here.
        const QString text = without_mnemonic(b->text());
        if (text.trimmed().isEmpty())
            return;
        glyphs(b, text);
        const QSize need_text = text_size(b->fontMetrics(), text);
        // The icon takes its width plus 4 px of space beside the text.
        const int icon = b->icon().isNull() ? 0 : b->iconSize().width() + 4;
        QRect contents;
        if (auto* p = qobject_cast<QPushButton*>(b)) {
            // Filled in by hand because the button's initStyleOption() is protected. The flags
            // matter, since a style may leave less room inside a default button than in a flat
            // one.
            QStyleOptionButton opt;
            opt.initFrom(p);
            opt.text = p->text();
            opt.icon = p->icon();
            opt.iconSize = p->iconSize();
            if (p->isDefault())
                opt.features |= QStyleOptionButton::DefaultButton;
            if (p->autoDefault())
                opt.features |= QStyleOptionButton::AutoDefaultButton;
            if (p->isFlat())
                opt.features |= QStyleOptionButton::Flat;
            contents = p->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, p);
            // The arrow of a menu button takes its room from the text.
            if (p->menu())
                contents.setWidth(contents.width() - p->style()->pixelMetric(QStyle::PM_MenuButtonIndicator, &opt, p));
            if (p->hasHeightForWidth()) {
                // A button of our own that wraps its text onto more lines.
                const int room = std::max(1, contents.width() - icon);
                // Wrapped at the width that is really there, the text has to fit in height. A
                // single word wider than the room shows up as too wide. The return keeps the
                // one-line measure below from reporting a text that wraps as intended.
                const QSize need = p->fontMetrics()
                                       .boundingRect(QRect(0, 0, room, 1 << 20), Qt::TextWordWrap, text)
                                       .size();
                if (need.width() > room + 1 || need.height() > contents.height() + 1)
                    cut(b, text, QSize(need.width() + icon, need.height()), contents.size());
                return;
            }
        } else if (qobject_cast<QCheckBox*>(b) || qobject_cast<QRadioButton*>(b)) {
            QStyleOptionButton opt;
            opt.initFrom(b);
            opt.text = b->text();
            opt.icon = b->icon();
            opt.iconSize = b->iconSize();
            // The two kinds have separate style elements. The contents leave out the box or the
            // circle, so only the room for the text is compared.
            const bool check = qobject_cast<QCheckBox*>(b);
            contents = b->style()->subElementRect(check ? QStyle::SE_CheckBoxContents : QStyle::SE_RadioButtonContents, &opt, b);
        } else if (auto* t = qobject_cast<QToolButton*>(b)) {
            // These tool buttons are taken to show their icon alone, so their text needs no room.
            if (t->toolButtonStyle() == Qt::ToolButtonIconOnly
                || (t->toolButtonStyle() == Qt::ToolButtonFollowStyle && !t->icon().isNull())
                || t->objectName().startsWith(QLatin1String("qt_")))
                return;
            // The size hint already includes icon, text and padding. Only the width is compared.
            const QSize hint = t->sizeHint();
            if (hint.width() > t->width() + 1)
                cut(t, text, hint, t->size());
            return;
        } else {
            return;
        }
        // Text of 70 px and an icon of 16 need 90. Contents of 89 px still pass, 88 are reported.
        // The height is held against the whole button, because text that runs into the padding is
        // still visible.
        const QSize need(need_text.width() + icon, need_text.height());
        if (need.width() > contents.width() + 1 || need.height() > b->height())
            cut(b, text, need, contents.size());
    }

    void check_group(QGroupBox* g)
    {
        const QString title = without_mnemonic(g->title());
        if (title.trimmed().isEmpty())
            return;
        glyphs(g, title);
        // The style works out where the title goes from this option, so alignment, check box and
        // flatness must be set as on the real box. A check box, for one, moves the title aside.
        QStyleOptionGroupBox opt;
        opt.initFrom(g);
        opt.text = g->title();
        opt.lineWidth = 1;
        opt.midLineWidth = 0;
        opt.textAlignment = Qt::Alignment(g->alignment());
        opt.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
        if (g->isCheckable())
            opt.subControls |= QStyle::SC_GroupBoxCheckBox;
        if (g->isFlat())
            opt.features |= QStyleOptionFrame::Flat;
        const QRect label = g->style()->subControlRect(QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxLabel, g);
        const int need = g->fontMetrics().horizontalAdvance(title);
        // The title is cut if its rectangle leaves the box on either side or is narrower than the
        // text. The room reported runs from the title's start to the right edge: a box of 120 with
        // the title at 9 has 111.
        if (label.left() < 0 || label.right() >= g->width() || label.width() < need)
            cut(g, title, QSize(need, label.height()), QSize(g->width() - std::max(0, label.left()), label.height()));
    }

    void check_tabs(QTabBar* bar)
    {
        // Vertical bars are left out, as the measures below run from left to right.
        if (bar->shape() != QTabBar::RoundedNorth && bar->shape() != QTabBar::RoundedSouth
            && bar->shape() != QTabBar::TriangularNorth && bar->shape() != QTabBar::TriangularSouth)
            return;
        // The visible width: without the scroll buttons when they are shown.
        int right = bar->width();
        // The scroll arrows are direct children of the bar and cover its end. In a bar of 400 px
        // with the first arrow at 360, a tab that ends at 380 counts as outside.
        for (QToolButton* arrow : bar->findChildren<QToolButton*>(Qt::FindDirectChildrenOnly))
            if (arrow->isVisible())
                right = std::min(right, arrow->x());
        for (int i = 0; i < bar->count(); ++i) {
            if (!bar->isTabVisible(i))
                continue;
            const QString text = without_mnemonic(bar->tabText(i));
            if (text.trimmed().isEmpty())
                continue;
            glyphs(bar, text);
            QStyleOptionTab opt;
            (bar->*TabBarView::init_style_option)(&opt, i);
            const QRect rect = bar->tabRect(i);
            // What initStyleOption leaves is the elided text; measure the whole.
            opt.text = bar->tabText(i);
            const QRect text_rect = bar->style()->subElementRect(QStyle::SE_TabBarTabText, &opt, bar);
            const int need = bar->fontMetrics().horizontalAdvance(text);
            // A shortened tab text is accepted if eliding is switched on and the tooltip gives the
            // whole. Being outside the visible bar, tested last, has no such excuse.
            const bool elided_on_purpose =
                bar->elideMode() != Qt::ElideNone && tooltip_shows(bar->tabToolTip(i), text);
            if (need > text_rect.width() + 1 && !elided_on_purpose)
                report(bar, QStringLiteral("tab \"%1\" needs %2 px of text, has %3").arg(shown(text)).arg(need).arg(text_rect.width()));
            if (rect.left() < 0 || rect.right() >= right)
                report(bar, QStringLiteral("tab \"%1\" lies outside the visible bar").arg(shown(text)));
        }
    }

    void check_header(QHeaderView* h)
    {
        // Only column titles are measured, and their texts come from the model.
        if (h->orientation() != Qt::Horizontal || !h->model())
            return;
        for (int logical = 0; logical < h->count(); ++logical) {
            // A hidden column or one of no width shows no title.
            if (h->isSectionHidden(logical) || h->sectionSize(logical) <= 0)
                continue;
            const QString text = h->model()->headerData(logical, Qt::Horizontal, Qt::DisplayRole).toString();
            if (text.trimmed().isEmpty())
                continue;
            glyphs(h, text);
            const QString tip = h->model()->headerData(logical, Qt::Horizontal, Qt::ToolTipRole).toString();
            // Qt's own measure of the section's contents, so the space around the title counts and
            // not just the letters.
            const QSize need = (h->*HeaderView::section_size)(logical);
            if (need.width() > h->sectionSize(logical) + 1 && !tooltip_shows(tip, text))
                report(h, QStringLiteral("column \"%1\" needs %2 px, has %3").arg(shown(text)).arg(need.width()).arg(h->sectionSize(logical)));
        }
    }

    void check_combo(QComboBox* c)
    {
        const QString text = c->currentText();
        // An editable box lets the user move through its text, so a long one is no fault. For the
        // others only the current entry is measured, not the rest of the list.
        if (c->isEditable() || text.trimmed().isEmpty())
            return;
        glyphs(c, text);
        QStyleOptionComboBox opt;
        opt.initFrom(c);
        opt.editable = false;
        opt.frame = c->hasFrame();
        opt.currentText = text;
        opt.currentIcon = c->itemIcon(c->currentIndex());
        opt.iconSize = c->iconSize();
        opt.subControls = QStyle::SC_All;
        // The edit field is the part left for the text once frame and arrow are taken off.
        const QRect field = c->style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, c);
        const int icon = opt.currentIcon.isNull() ? 0 : opt.iconSize.width() + 4;
        const int need = c->fontMetrics().horizontalAdvance(text) + icon;
        // Need and room are given the same height, so the message is about the width alone.
        if (need > field.width() + 1 && !tooltip_shows(c->toolTip(), text))
            cut(c, text, QSize(need, field.height()), field.size());
    }

    // Qt's own composite widgets place their parts themselves.
    static bool composite(const QWidget* w)
    {
        // Only their direct children are exempt in check_children(). What lies deeper, such as a
        // form on a tab page, is still reached, because run() visits every visible widget of the
        // window.
        return qobject_cast<const QAbstractSpinBox*>(w) || qobject_cast<const QComboBox*>(w)
               || qobject_cast<const QTabBar*>(w) || qobject_cast<const QAbstractScrollArea*>(w)
               || qobject_cast<const QToolBar*>(w) || qobject_cast<const QLineEdit*>(w)
               || qobject_cast<const QCalendarWidget*>(w) || qobject_cast<const QMenuBar*>(w)
               || qobject_cast<const QTabWidget*>(w) || qobject_cast<const QSplitter*>(w)
               || qobject_cast<const QScrollBar*>(w)
               || QByteArray(w->metaObject()->className()).startsWith("QWebEngine");
    }

    // Kinds of widget for which being cut by the parent loses something readable. A bare container
    // that sticks out isn't reported itself.
    static bool shows_text(const QWidget* w)
    {
        return qobject_cast<const QLabel*>(w) || qobject_cast<const QAbstractButton*>(w)
               || qobject_cast<const QGroupBox*>(w) || qobject_cast<const QComboBox*>(w)
               || qobject_cast<const QLineEdit*>(w);
    }

    void check_children(QWidget* parent)
    {
        if (composite(parent))
            return;
        // Just the children that take up room in the parent: no separate windows, nothing hidden
        // or empty, none of Qt's internal parts, and no size grip, which lies over a corner by
        // design.
        QList<QWidget*> kids;
        for (QObject* o : parent->children()) {
            auto* w = qobject_cast<QWidget*>(o);
            if (!w || w->isWindow() || !w->isVisible() || w->width() <= 0 || w->height() <= 0
                || qobject_cast<QSizeGrip*>(w) || w->objectName().startsWith(QLatin1String("qt_")))
                continue;
            kids << w;
        }
        const bool viewport = parent->parentWidget() && qobject_cast<QAbstractScrollArea*>(parent->parentWidget())
                              && static_cast<QAbstractScrollArea*>(parent->parentWidget())->viewport() == parent;
        if (viewport) {
            // Content that cannot be scrolled to where the scroll bar is off.
            auto* area = static_cast<QAbstractScrollArea*>(parent->parentWidget());
            for (QWidget* k : kids) {
                // Without a scroll bar in that direction, whatever reaches past the view by more
                // than a pixel can't be brought into sight.
                const bool wide = area->horizontalScrollBarPolicy() == Qt::ScrollBarAlwaysOff && k->x() + k->width() > parent->width() + 1;
                const bool tall = area->verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOff && k->y() + k->height() > parent->height() + 1;
                if (wide || tall)
                    report(k, QStringLiteral("%1 × %2 px in a %3 × %4 px scroll area without that scroll bar")
                                  .arg(k->width())
                                  .arg(k->height())
                                  .arg(parent->width())
                                  .arg(parent->height()));
            }
        }
        for (int i = 0; i < kids.size(); ++i) {
            const QRect a = kids[i]->geometry();
            // In a viewport, lying outside the parent is normal, and the case without scroll bars
            // was dealt with above.
            if (!viewport && shows_text(kids[i]) && !parent->rect().contains(a)) {
                const QRect inside = a.intersected(parent->rect());
                if (inside.width() < a.width() - 1 || inside.height() < a.height() - 1)
                    report(kids[i], QStringLiteral("cut by its parent %1 (%2 × %3 of %4 × %5 px visible)")
                                        .arg(describe(parent))
                                        .arg(inside.width())
                                        .arg(inside.height())
                                        .arg(a.width())
                                        .arg(a.height()));
            }
            // Starting at i + 1 compares each pair once and no widget with itself.
            for (int j = i + 1; j < kids.size(); ++j) {
                const QRect both = a.intersected(kids[j]->geometry());
                // Both directions must overlap by more than a pixel, so neighbours that touch are
                // fine. Two boxes 100 px wide at x 0 and 99 pass; at 0 and 98 they are reported.
                if (both.width() > 1 && both.height() > 1)
                    report(kids[i], QStringLiteral("overlaps its sibling %1 by %2 × %3 px")
                                        .arg(describe(kids[j]) + text_of(kids[j]))
                                        .arg(both.width())
                                        .arg(both.height()) + text_of(kids[i]));
            }
        }
    }

    // The result brings its own leading space and brackets, so it can be appended directly, and it
    // is empty for widgets without a text.
    static QString text_of(const QWidget* w)
    {
        QString t;
        if (auto* l = qobject_cast<const QLabel*>(w))
            t = l->text();
        else if (auto* b = qobject_cast<const QAbstractButton*>(w))
            t = b->text();
        else if (auto* g = qobject_cast<const QGroupBox*>(w))
            t = g->title();
        return t.isEmpty() ? QString() : QStringLiteral(" (\"%1\")").arg(shown(t));
    }

    QWidget* window_;
    // In screen coordinates, like the frame it is compared with.
    QRect available_;
    QStringList out_;
};

} // namespace

// Going through all families is slow, so the answer for a character is kept for the life of the
// process. Fonts the application brings along must be loaded before the first call, as a "no" is
// remembered too.
bool drawable(char32_t ucs4)
{
    static QHash<char32_t, bool> known;
    if (const auto it = known.constFind(ucs4); it != known.cend())
        return *it;
    bool found = false;
    for (const QString& family : QFontDatabase::families()) {
        if (QFontMetrics(QFont(family)).inFontUcs4(ucs4)) {
            found = true;
            break;
        }
    }
    known.insert(ucs4, found);
    return found;
}

// A fresh Checker per call keeps the findings of different windows apart. An empty list means
// nothing was found.
QStringList check_window(QWidget* window, const QRect& available)
{
    return Checker(window, available).run();
}

} // namespace quendal::layout
