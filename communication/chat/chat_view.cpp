/*
 * Draws a chat as a scrolling list of bubbles and supplies the text helpers behind them.
 * ChatMessageView stores an Entry per non-blank message, but has widgets just for the run from
 * first_built_ up to built_end_. Messages come in through _append_chat_message, which builds a
 * bubble at once or, between set_bulk(true) and set_bulk(false), leaves that to the end of the
 * bulk, when at most the newest WINDOW get widgets. load_older extends the run backwards when the
 * reader reaches the top, and keep_anchor_on_range then holds the scroll position. A bubble's text
 * is isolated, made breakable and given patient links on the way in; copied_text takes the added
 * marks out again.
 */
#include "communication/chat/chat_view.h"

#include "core/clock.h"
#include "core/contract.h"
#include "core/i18n/i18n.h"
#include "core/registry.h"
#include "core/registry_keys.h"
#include "core/ui/labels.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QEnterEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMetaMethod>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <zlib.h>

#include <cmath>

namespace quendal::chat {

namespace {

// Monday comes first because format_chat_day indexes with QDate::dayOfWeek() - 1. The entries are
// translated at the point of use, not here.
const char* const kWeekdays[] = {tr_noop("Montag"),  tr_noop("Dienstag"), tr_noop("Mittwoch"), tr_noop("Donnerstag"),
                                  tr_noop("Freitag"), tr_noop("Samstag"),  tr_noop("Sonntag")};

// _name_color picks an index from 0 to 7, so this table and the next must both keep eight entries.
// These darker tones are for light backgrounds and also serve as the avatar's disc under white
// initials.
const char* const kLightNames[] = {"#0369A1", "#7C3AED", "#B45309", "#047857",
                                   "#BE185D", "#4338CA", "#0F766E", "#9A3412"};
const char* const kDarkNames[] = {"#7DD3FC", "#C4B5FD", "#FCD34D", "#6EE7B7",
                                  "#F9A8D4", "#A5B4FC", "#5EEAD4", "#FDBA74"};

// The weight is cast, so plain numbers such as 600 work beside the named weights.
QFont pixel_font(int px, int weight = QFont::Normal)
{
    QFont f;
    f.setPixelSize(px);
    f.setWeight(QFont::Weight(weight));
    return f;
}

// Works through the palette because attach reads WindowText back from it to colour links. It
// therefore has to run before attach.
void set_text_colour(QWidget* w, const QColor& c)
{
    QPalette p = w->palette();
    p.setColor(QPalette::WindowText, c);
    p.setColor(QPalette::Text, c);
    w->setPalette(p);
}

// The rounded bubble; the corner at the top on the sender's side is sharper
// below a header.
class BubbleFrame : public QWidget {
public:
    BubbleFrame(const QColor& bg, bool own, bool header, QWidget* parent)
        : QWidget(parent), bg_(bg), own_(own), header_(header)
    {
        // Maximum keeps the bubble from growing past its size hint; the stretch beside it in the
        // row takes the spare width instead.
        setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF r = rect();
        const qreal big = 14;
        // Only the upper corner facing the sender changes. With a header, an own bubble gets 4 at
        // the top right and 14 at the top left, a foreign one the reverse; without a header all
        // four corners are 14.
        const qreal top_own_side = header_ ? 4 : 14;
        const qreal tl = own_ ? big : top_own_side;
        const qreal tr = own_ ? top_own_side : big;
        QPainterPath path;
        // Runs clockwise from just past the top left corner. The quadTo calls use the corner point
        // itself as the control point, which rounds it.
        path.moveTo(r.left() + tl, r.top());
        path.lineTo(r.right() - tr, r.top());
        path.quadTo(r.right(), r.top(), r.right(), r.top() + tr);
        path.lineTo(r.right(), r.bottom() - big);
        path.quadTo(r.right(), r.bottom(), r.right() - big, r.bottom());
        path.lineTo(r.left() + big, r.bottom());
        path.quadTo(r.left(), r.bottom(), r.left(), r.bottom() - big);
        path.lineTo(r.left(), r.top() + tl);
        path.quadTo(r.left(), r.top(), r.left() + tl, r.top());
        p.fillPath(path, bg_);
    }

private:
    QColor bg_;
    bool own_;
    bool header_;
};

// A disc with the sender's initials. The colour comes from the table for light backgrounds in both
// themes, since the white initials need a dark ground.
class Avatar : public QWidget {
public:
    Avatar(const QString& name, QWidget* parent)
        : QWidget(parent), initials_(_initials(name)), colour_(_name_color(name, false))
    {
        // The bubble's row reserves the same AVATAR_SIZE where no avatar is shown, so grouped
        // bubbles line up below the first one.
        setFixedSize(ChatBubbleWidget::AVATAR_SIZE, ChatBubbleWidget::AVATAR_SIZE);
        // Escaped inside a tag, so the tool tip shows the name as it is.
        setToolTip(QStringLiteral("<span>") + name.toHtmlEscaped() + QStringLiteral("</span>"));
    }
    QString initials() const { return initials_; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(colour_);
        p.drawEllipse(rect());
        p.setPen(Qt::white);
        p.setFont(pixel_font(11, QFont::Bold));
        p.drawText(rect(), Qt::AlignCenter, initials_);
    }

private:
    QString initials_;
    QColor colour_;
};

// The bubble's text. What it shows carries marks for isolation and line
// breaks; a copy (keys, context menu, the selection) gets the text without them.
class BubbleText : public QLabel {
public:
    using QLabel::QLabel;

    // As wide as its widest line up to the bubble's most where there is
    // room; narrower, down to its widest unbreakable piece, where there is not.
    void set_wish(int width)
    {
        // updateGeometry makes the surrounding layout ask for the size hint again; without it a
        // changed wish would have no effect until something else caused a new layout.
        wish_ = width;
        updateGeometry();
    }
    QSize sizeHint() const override
    {
        // Zero means no wish was set, and the label's own hint applies. Otherwise the height
        // follows from wrapping the text at the wished width.
        if (wish_ <= 0)
            return QLabel::sizeHint();
        return {wish_, heightForWidth(wish_)};
    }

protected:
    void keyPressEvent(QKeyEvent* e) override
    {
        // Must be created before the base handler runs: its constructor records the clipboard, and
        // its destructor at the end of this scope cleans what the handler put there.
        const ClipboardWatch watch;
        QLabel::keyPressEvent(e);
    }
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        // Where the platform has a mouse selection, releasing the button can fill it, so that
        // clipboard is compared and cleaned too.
        const ClipboardWatch watch;
        QLabel::mouseReleaseEvent(e);
    }
    void contextMenuEvent(QContextMenuEvent* e) override
    {
        const ClipboardWatch watch;
        QLabel::contextMenuEvent(e);
    }

private:
    int wish_ = 0;

    // Cleans what the label put on the clipboard while it lived.
    class ClipboardWatch {
    public:
        ClipboardWatch()
        {
            QClipboard* cb = QGuiApplication::clipboard();
            before_ = cb->text(QClipboard::Clipboard);
            if (cb->supportsSelection())
                before_selection_ = cb->text(QClipboard::Selection);
        }
        ~ClipboardWatch()
        {
            clean(QClipboard::Clipboard, before_);
            if (QGuiApplication::clipboard()->supportsSelection())
                clean(QClipboard::Selection, before_selection_);
        }

    private:
        static void clean(QClipboard::Mode mode, const QString& before)
        {
            QClipboard* cb = QGuiApplication::clipboard();
            const QString now = cb->text(mode);
            // Unchanged content was not put there by this label, so it stays as it is.
            if (now == before)
                return;
            const QString plain = copied_text(now);
            // Writes back only when there were marks to strip, because setText replaces the
            // clipboard's content with plain text and would drop other formats for nothing.
            if (plain != now)
                cb->setText(plain, mode);
        }
        QString before_;
        QString before_selection_;
    };
};

// A label on a rounded patch: the background is painted first and QLabel then draws its text over
// it. The contents margins give the text its distance from the patch's edge.
class SeparatorLabel : public QLabel {
public:
    SeparatorLabel(const QString& text, const QColor& bg, QWidget* parent) : QLabel(parent), bg_(bg)
    {
        setText(text);
        setTextFormat(Qt::PlainText);
        setFont(pixel_font(11, 600));
        setContentsMargins(12, 4, 12, 4);
    }

protected:
    void paintEvent(QPaintEvent* e) override
    {
        {
            // The inner block ends this painter before QLabel::paintEvent opens its own; two
            // painters must not be active on one widget.
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(Qt::NoPen);
            p.setBrush(bg_);
            p.drawRoundedRect(rect(), 10, 10);
        }
        QLabel::paintEvent(e);
    }

private:
    QColor bg_;
};

// Turns an sRGB channel from 0 to 255 into linear light from 0 to 1. Very dark values take the
// straight part of the curve: 8 gives 0.0314, which is below the limit, so the result is 0.0314 /
// 12.92, about 0.0024.
double linearise(double c)
{
    c /= 255.0;
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// isDigit also accepts digits of other scripts, which toInt could not read as hex, hence the limit
// to code points below 128. An empty string passes here; hex_channels turns it away by its length.
bool is_hex(const QString& s)
{
    for (const QChar c : s) {
        if (!(c.isDigit() && c.unicode() < 128) && !(c.toLower() >= QLatin1Char('a') && c.toLower() <= QLatin1Char('f')))
            return false;
    }
    return true;
}

// The three channels of "#rgb"/"#rrggbb"; nullopt for other forms.
std::optional<std::array<int, 3>> hex_channels(const QString& c)
{
    if (!c.startsWith(QLatin1Char('#')))
        return std::nullopt;
    QString hex = c.mid(1);
    if (!is_hex(hex) || (hex.size() != 3 && hex.size() != 6))
        return std::nullopt;
    // The short form doubles its digits: "#0af" becomes "00aaff" and so 0, 170, 255.
    if (hex.size() == 3)
        hex = QString(hex[0]) + hex[0] + hex[1] + hex[1] + hex[2] + hex[2];
    return std::array<int, 3>{hex.mid(0, 2).toInt(nullptr, 16), hex.mid(2, 2).toInt(nullptr, 16),
                              hex.mid(4, 2).toInt(nullptr, 16)};
}

} // namespace

// ---- times and days ----

namespace {

// The number in t[pos, pos + n) when it is all ASCII digits, else -1.
int digits_at(const QString& t, qsizetype pos, int n)
{
    // A piece that would reach past the end counts as unreadable as well. pos itself is not
    // checked and must not be negative.
    if (pos + n > t.size())
        return -1;
    int v = 0;
    for (int i = 0; i < n; ++i) {
        const char16_t c = t[pos + i].unicode();
        if (c < u'0' || c > u'9')
            return -1;
        v = v * 10 + (c - u'0');
    }
    return v;
}

// "YYYY-MM-DD" at the start, else an invalid date.
QDate date_at_start(const QString& t)
{
    // The length test has to come first, as the two dashes are read by index.
    if (t.size() < 10 || t[4] != u'-' || t[7] != u'-')
        return {};
    return QDate(digits_at(t, 0, 4), digits_at(t, 5, 2), digits_at(t, 8, 2));
}

} // namespace

// Tries the fullest form first: date and time with seconds ("2024-05-03 14:07:09", also with a T),
// then date and minutes after a space, then a clock time alone, which is taken as today. Text in
// none of these forms yields the current time instead of an error.
QDateTime parse_chat_timestamp(const QString& ts)
{
    // Parsed by hand: whole histories go through here.
    const QString t = ts.trimmed();
    const QDate date = date_at_start(t);
    // Sixteen characters cover the fields up to the minutes, which makes the reads at 10 and 13
    // valid. The seconds need 19 and are tested for separately.
    if (date.isValid() && t.size() >= 16 && t[13] == u':') {
        const int h = digits_at(t, 11, 2), m = digits_at(t, 14, 2);
        if (t.size() >= 19 && (t[10] == u' ' || t[10] == u'T') && t[16] == u':') {
            const QTime time(h, m, digits_at(t, 17, 2));
            if (time.isValid())
                return QDateTime(date, time);
        }
        // Also reached when the seconds were unreadable: "2024-05-03 14:07:xx" gives -1 for them,
        // QTime is invalid, and the message still gets 14:07.
        if (t[10] == u' ') {
            const QTime time(h, m);
            if (time.isValid())
                return QDateTime(date, time);
        }
    }
    const QDateTime now = clock().now();
    const qsizetype colon = t.indexOf(u':');
    // A colon at 1 or 2 leaves a one- or two-digit hour before it, as in "9:05". The minutes need
    // two digits, so "9:5" falls through to the current time.
    if (colon == 1 || colon == 2) {
        const int h = digits_at(t, 0, int(colon));
        const int m = digits_at(t, colon + 1, 2);
        const QTime time(h, m);
        if (h >= 0 && m >= 0 && time.isValid())
            return QDateTime(now.date(), time);
    }
    return now;
}

QString format_chat_day(const QDate& day)
{
    // Positive for days gone by. Two to six days back the weekday is unambiguous: on 4 May 2024, 1
    // May reads "Mittwoch, 01.05.". From seven days on the weekday would repeat, so the full date
    // is shown, as it is for days in the future.
    const qint64 days = day.daysTo(clock().today());
    if (days == 0)
        return quendal::tr("Heute");
    if (days == 1)
        return quendal::tr("Gestern");
    if (days >= 2 && days <= 6)
        return quendal::tr(kWeekdays[day.dayOfWeek() - 1]) + QStringLiteral(", ") + day.toString(QStringLiteral("dd.MM."));
    return day.toString(QStringLiteral("dd.MM.yyyy"));
}

// ---- names and colours ----

QString _name_color(const QString& name, bool dark)
{
    // The colour depends on nothing but the name's UTF-8 bytes, so a name keeps its colour across
    // runs and workstations. The index is the same for both themes; dark merely switches to the
    // lighter table.
    const QByteArray utf8 = name.toUtf8();
    const uLong crc = ::crc32(0L, reinterpret_cast<const Bytef*>(utf8.constData()), uInt(utf8.size()));
    const int index = int(crc % 8);
    return QString::fromLatin1(dark ? kDarkNames[index] : kLightNames[index]);
}

// Takes the first letter of the first and the last part, or the first two letters of a single
// part. Dots separate like spaces, so "Dr.Meier" gives "DM" and "Anna Berta Klein" gives "AK". An
// empty name, or one made of punctuation only, gives "?".
QString _initials(const QString& name)
{
    QString n = name.isEmpty() ? QStringLiteral("?") : name;
    n.replace(QLatin1Char('.'), QLatin1Char(' '));
    static const QRegularExpression space(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
    // A bracket or quote is no initial: "Praxisteam (Demo)" reads "PD".
    QStringList parts;
    for (QString part : n.split(space, Qt::SkipEmptyParts)) {
        // Strips from the front only, because just the first letters are used. A part that was all
        // punctuation ends up empty and is dropped, so it cannot count as the last part.
        while (!part.isEmpty() && part.front().isPunct())
            part.remove(0, 1);
        if (!part.isEmpty())
            parts.append(part);
    }
    if (parts.isEmpty())
        return QStringLiteral("?");
    // Whole code points, so an emoji or a letter outside the BMP stays whole.
    const auto first = [](const QString& s, int count) {
        // The count is capped at the length, so a one-letter name yields that one letter.
        const QList<uint> cps = s.toUcs4();
        return QString::fromUcs4(reinterpret_cast<const char32_t*>(cps.constData()), std::min<qsizetype>(count, cps.size()));
    };
    if (parts.size() == 1)
        return first(parts.first(), 2).toUpper();
    return (first(parts.first(), 1) + first(parts.last(), 1)).toUpper();
}

// Relative luminance from 0 for black to 1 for white. A colour that cannot be read gives 0.5,
// which the contrast functions below treat as a light background.
double get_luminance(const QString& color)
{
    const QString c = color.trimmed();
    std::array<int, 3> ch{};
    if (const auto hex = hex_channels(c)) {
        ch = *hex;
    } else if (c.startsWith(QLatin1String("rgb"))) {
        static const QRegularExpression number(QStringLiteral("[0-9]+"));
        // Takes the first three runs of digits, so an "rgba(" form is read as well and its alpha
        // is ignored.
        auto it = number.globalMatch(c);
        for (int i = 0; i < 3; ++i) {
            if (!it.hasNext())
                return 0.5;
            ch[i] = it.next().captured(0).toInt();
        }
    } else {
        return 0.5;
    }
    // The weights add up to 1, with green counting most. "#DCF8C6" comes to about 0.86, while the
    // middle grey "#808080" reaches only about 0.22.
    return 0.2126 * linearise(ch[0]) + 0.7152 * linearise(ch[1]) + 0.0722 * linearise(ch[2]);
}

// White text below 0.5, black from there on: "#DCF8C6" at about 0.86 gets black, "#808080" at
// about 0.22 gets white.
QString get_contrast_color(const QString& background)
{
    return get_luminance(background) < 0.5 ? QStringLiteral("#FFFFFF") : QStringLiteral("#000000");
}

// Softer greys for the time line. The threshold matches get_contrast_color, so the time and the
// message text switch between light and dark together.
QString get_meta_contrast_color(const QString& background)
{
    return get_luminance(background) < 0.5 ? QStringLiteral("#B0B0B0") : QStringLiteral("#505050");
}

// Stricter than get_luminance, since the result becomes a real background: only the two hex forms
// and a complete rgb(r, g, b) count. On nullopt the bubble falls back to its theme colour.
std::optional<QColor> parse_bubble_color(const QString& color)
{
    const QString c = color.trimmed();
    if (const auto hex = hex_channels(c))
        return QColor((*hex)[0], (*hex)[1], (*hex)[2]);
    static const QRegularExpression rgb(
        QStringLiteral("^rgb\\(\\s*([0-9]{1,3})\\s*,\\s*([0-9]{1,3})\\s*,\\s*([0-9]{1,3})\\s*\\)\\z"));
    const auto m = rgb.match(c);
    if (!m.hasMatch())
        return std::nullopt;
    const int r = m.captured(1).toInt(), g = m.captured(2).toInt(), b = m.captured(3).toInt();
    // Three digits allow values up to 999, so "rgb(300, 0, 0)" matches the pattern and is refused
    // here.
    if (r > 255 || g > 255 || b > 255)
        return std::nullopt;
    return QColor(r, g, b);
}

// ---- shown text ----

namespace {

// Unicode direction isolates: the first three open a left-to-right, a right-to-left and a
// first-strong isolate, and kPdi closes the latest one open.
constexpr char16_t kLri = 0x2066, kRli = 0x2067, kFsi = 0x2068, kPdi = 0x2069;
// Zero-width space, an invisible place where a line may break.
constexpr char16_t kZwsp = 0x200B;

} // namespace

// Wraps the text in one isolate so its direction cannot affect what surrounds it. open counts
// isolates begun inside the text: a closing mark without a partner is dropped and missing ones are
// added, so the last kPdi belongs to the first kFsi. "a", kPdi, "b", kRli, "c" becomes kFsi, "ab",
// kRli, "c", kPdi, kPdi. Callers rely on exactly one added mark at either end, even for empty
// text.
QString isolate_text(const QString& text)
{
    QString out;
    out.reserve(text.size() + 2);
    out += QChar(kFsi);
    int open = 0;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == kLri || u == kRli || u == kFsi) {
            ++open;
        } else if (u == kPdi) {
            if (open == 0)
                continue; // would close the message's own isolate
            --open;
        }
        out += c;
    }
    for (; open > 0; --open)
        out += QChar(kPdi);
    out += QChar(kPdi);
    return out;
}

QString break_long_words(const QString& text, const QFontMetrics& fm, int max_width)
{
    return breakable_words(text, fm, max_width);
}

// Undoes what the bubble adds for display. A partial selection may hold the mark of one end or of
// neither, so the ends are tested separately. Just the outermost mark goes; isolates within the
// message stay.
QString copied_text(QString shown)
{
    shown.remove(QChar(kZwsp));
    if (shown.startsWith(QChar(kFsi)))
        shown.remove(0, 1);
    if (shown.endsWith(QChar(kPdi)))
        shown.chop(1);
    return shown;
}

// ---- patient links ----

Linkified linkify(const QString& text, const TextShape& shape)
{
    // Links are located first so that a reference inside one, such as "#P123" in an address, is
    // not turned into a patient link.
    static const QRegularExpression url(QStringLiteral("https?://\\S+"), QRegularExpression::UseUnicodePropertiesOption);
    // Matches "#P1234", "Pat. 1234" and "Pat.-Nr. 1234", in upper or lower case. The lookbehind
    // prevents a match in the middle of a word, and the closing \b makes a run of ten or more
    // digits fail instead of linking its first nine.
    static const QRegularExpression ref(
        QStringLiteral("(?<![\\w#])(?:#P|Pat\\.?\\s?(?:-?\\s?Nr\\.?\\s?)?)(\\d{2,9})\\b"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);

    QList<std::pair<qsizetype, qsizetype>> urls;
    for (auto it = url.globalMatch(text); it.hasNext();) {
        const auto m = it.next();
        urls.append({m.capturedStart(), m.capturedEnd()});
    }
    const auto in_url = [&](qsizetype pos) {
        for (const auto& [s, e] : urls) {
            if (pos >= s && pos < e)
                return true;
        }
        return false;
    };

    // The order matters: shaping works on the raw text, because after escaping it would measure
    // "&amp;" as five characters and could split it. Newlines become tags last, or their brackets
    // would be escaped too. An empty shape leaves the piece as it is.
    const auto escape = [&shape](const QString& piece) {
        return (shape ? shape(piece) : piece).toHtmlEscaped().replace(QLatin1Char('\n'), QLatin1String("<br>"));
    };

    Linkified out;
    QString html;
    qsizetype done = 0;
    for (auto it = ref.globalMatch(text); it.hasNext();) {
        const auto m = it.next();
        if (in_url(m.capturedStart()))
            continue;
        // The pattern's \d also matches digits of other scripts, so digitValue is used to read
        // them. Nine digits at most cannot overflow. Leading zeros vanish from the target:
        // "#P0042" links to 42 but is shown as written.
        qint64 number = 0;
        for (const QChar c : m.capturedView(1))
            number = number * 10 + c.digitValue();
        html += escape(text.mid(done, m.capturedStart() - done));
        html += QStringLiteral("<a href=\"patient:%1\">%2</a>").arg(number).arg(escape(m.captured(0)));
        done = m.capturedEnd();
        out.numbers.append(number);
    }
    // Without a reference html stays null, which attach takes as the sign to leave the label
    // alone.
    if (out.numbers.isEmpty())
        return out;
    html += escape(text.mid(done));
    out.html = html;
    return out;
}

// Returns false with the label untouched when the text holds no reference. Otherwise it replaces
// the label's text, format, interaction flags and tool tip, so the label's colour must be set
// before the call and anything that wraps the text added after it.
bool attach(QLabel* label, const QString& text, const TextShape& shape)
{
    const Linkified l = linkify(text, shape);
    if (l.html.isNull())
        return false;
    // Rich text takes link colours from the application palette; keep the
    // label's own text colour so links stay readable on any bubble.
    QString html = l.html;
    // Only the tags made by linkify can match, as a "<" typed in the message has already become
    // "&lt;". The colour is written into the text and does not follow later palette changes.
    html.replace(QLatin1String("<a href="), QStringLiteral("<a style=\"color:%1\" href=")
                                                .arg(label->palette().color(QPalette::WindowText).name()));
    label->setTextFormat(Qt::RichText);
    label->setText(html);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
    // With external opening off, a click emits linkActivated and reaches the handler below instead
    // of the desktop's URL handling.
    label->setOpenExternalLinks(false);
    label->setToolTip(quendal::tr("Klick auf die Patientennummer öffnet die Akte"));
    // The label is also the connection's context, so the handler goes away with it and the
    // captured pointer cannot outlive the label.
    QObject::connect(label, &QLabel::linkActivated, label, [label](const QString& link) {
        static const QRegularExpression target(QStringLiteral("^patient:([0-9]+)\\z"));
        const auto m = target.match(link);
        if (m.hasMatch())
            open_patient(label, m.captured(1));
    });
    return true;
}

void open_patient(QWidget* widget, const QString& patnum)
{
    // Asks the widget itself and then its parents; the nearest one whose call succeeds ends the
    // search. The registered service is the fallback, and without one the click has no effect.
    for (QWidget* w = widget; w; w = w->parentWidget()) {
        if (contract::call(w, keys::contract::kOpenPatient, patnum))
            return;
    }
    if (const auto fn = Registry::instance().service<std::function<void(const QString&)>>(keys::service::kOpenPatient))
        (*fn)(patnum);
}

// ---- widgets ----

ChatBubbleWidget::ChatBubbleWidget(const QString& name, const QString& text, const QString& time_text,
                                   const QString& workstation, bool own, const QString& bubble_color, QWidget* parent,
                                   bool header, bool dark)
    : QWidget(parent), message_(text), own_(own), header_(header)
{
    // Own messages ignore bubble_color and keep the theme's colour.
    const std::optional<QColor> custom = own ? std::nullopt : parse_bubble_color(bubble_color);
    if (own)
        background_ = QColor(dark ? "#005C4B" : "#DCF8C6");
    else
        background_ = custom ? *custom : QColor(dark ? "#262D31" : "#EEF1F4");
    const QString bg = background_.name();
    const bool dark_bg = get_luminance(bg) < 0.5;
    text_color_ = QColor(get_contrast_color(bg));
    // On a sender's custom background the name gets a neutral colour, since a tone from the table
    // might be unreadable there.
    if (!own && custom)
        name_color_ = QColor(dark_bg ? "#FFFFFF" : "#1F2937");
    else
        name_color_ = QColor(_name_color(name, dark_bg));

    auto* row = new QHBoxLayout(this);
    // A header opens with 8 pixels above it and a grouped bubble with 1, which keeps a sender's
    // run visibly together.
    row->setContentsMargins(8, header ? 8 : 1, 8, 1);
    row->setSpacing(8);

    bubble_ = new BubbleFrame(background_, own, header, this);
    auto* box = new QVBoxLayout(bubble_);
    box->setContentsMargins(12, 7, 12, 6);
    box->setSpacing(2);
    // Holds the bubble at no less than its contents' minimum size, so a tight row cannot squeeze
    // the text out of it.
    box->setSizeConstraint(QLayout::SetMinimumSize);

    if (!own && header) {
        name_ = new QLabel(bubble_);
        name_->setTextFormat(Qt::PlainText);
        name_->setText(name);
        name_->setFont(pixel_font(12, QFont::Bold));
        set_text_colour(name_, name_color_);
        box->addWidget(name_);
    }

    auto* text_label = new BubbleText(bubble_);
    text_ = text_label;
    text_->setTextFormat(Qt::PlainText);
    const QFont text_font = pixel_font(14);
    // Has to be made from the font the label gets below; the line breaks and the measured width
    // both depend on it.
    const QFontMetrics fm(text_font);
    // A word wider than the bubble (a pasted link, a long code) breaks
    // anywhere; one message's direction marks stay inside its own text.
    // Breaking from MIN_TEXT_WIDTH on lets the bubble narrow with the view.
    const TextShape shape = [fm](const QString& piece) { return break_long_words(piece, fm, MIN_TEXT_WIDTH); };
    // Isolating and cutting off the outer pair leaves the text with its inner marks balanced. That
    // version is needed twice: shaped as a whole for plain display, and piece by piece in attach
    // for links.
    const QString isolated = isolate_text(text);
    const QString balanced = isolated.mid(1, isolated.size() - 2);
    text_->setText(isolate_text(shape(balanced)));
    text_->setFont(text_font);
    set_text_colour(text_, text_color_);
    text_->setWordWrap(true);
    // Selectable text makes the label keep a text document of its own, which
    // costs about as much as the rest of the bubble; it is switched on when
    // the pointer first comes near (enterEvent), before anyone can select.
    // Measured once: as wide as the widest line, wrapped at MAX_TEXT_WIDTH
    // or at the width the view leaves.
    int widest = 0;
    for (const QString& line : text.split(QLatin1Char('\n')))
        widest = std::max(widest, fm.horizontalAdvance(line));
    // The 6 pixels of slack leave the widest line room to fit without wrapping. They also keep the
    // wish above zero, so sizeHint does not fall back to the label's own.
    text_label->set_wish(std::min(widest + 6, MAX_TEXT_WIDTH));
    text_->setMaximumWidth(MAX_TEXT_WIDTH);
    // attach works on the text without its outer marks, so they are put around the finished HTML
    // here. It has to follow set_text_colour, from which the links take their colour.
    if (attach(text_, balanced, shape))
        text_->setText(QChar(kFsi) + text_->text() + QChar(kPdi));
    box->addWidget(text_);

    time_ = new QLabel(bubble_);
    time_->setTextFormat(Qt::PlainText);
    time_->setText(workstation.isEmpty() ? time_text : workstation + QStringLiteral("  ·  ") + time_text);
    time_->setFont(pixel_font(10));
    set_text_colour(time_, QColor(get_meta_contrast_color(bg)));
    box->addWidget(time_, 0, Qt::AlignRight);

    if (own) {
        // The stretch sits left of an own bubble and right of a foreign one, which pushes them to
        // opposite sides.
        row->addStretch(1);
        row->addWidget(bubble_);
    } else {
        if (header) {
            avatar_ = new Avatar(name, this);
            row->addWidget(avatar_, 0, Qt::AlignTop);
        } else {
            row->addSpacing(AVATAR_SIZE + row->spacing()); // no spacing is added after a spacer
        }
        row->addWidget(bubble_);
        row->addStretch(1);
    }
}

void ChatBubbleWidget::set_undelivered()
{
    // The label doubles as the flag: once it exists, further calls change nothing.
    if (undelivered_)
        return;
    // Relies on the constructor having given the bubble a QVBoxLayout; the new line goes in below
    // the time.
    auto* box = static_cast<QVBoxLayout*>(bubble_->layout());
    auto* line = new QHBoxLayout;
    line->setSpacing(6);
    undelivered_ = new QLabel(quendal::tr("⚠ nicht zugestellt"), bubble_);
    undelivered_->setObjectName(QStringLiteral("undelivered"));
    undelivered_->setTextFormat(Qt::PlainText);
    undelivered_->setFont(pixel_font(11, QFont::Bold));
    set_text_colour(undelivered_, QColor(get_luminance(background_.name()) < 0.5 ? "#FFB4A9" : "#B3261E"));
    take_back_ = new QPushButton(quendal::tr("Text übernehmen"), bubble_);
    take_back_->setToolTip(quendal::tr("Den Text zum erneuten Senden in die Eingabe übernehmen"));
    take_back_->setFlat(true);
    take_back_->setCursor(Qt::PointingHandCursor);
    // Hands back the message as it was passed in, not the label's text with its added marks.
    connect(take_back_, &QPushButton::clicked, this, [this] { Q_EMIT take_back(message_); });
    line->addWidget(undelivered_);
    line->addStretch(1);
    line->addWidget(take_back_);
    box->addLayout(line);
}

void ChatBubbleWidget::enterEvent(QEnterEvent* event)
{
    // Labels with patient links already have this flag from attach. Setting the flags again would
    // remove LinksAccessibleByMouse and make those links dead.
    if (!(text_->textInteractionFlags() & Qt::TextSelectableByMouse))
        text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QWidget::enterEvent(event);
}

ChatDateSeparator::ChatDateSeparator(const QString& text, QWidget* parent, bool dark) : QWidget(parent)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 12, 0, 6);
    label_ = new SeparatorLabel(text, QColor(dark ? "#2F3437" : "#EEF1F4"), this);
    set_text_colour(label_, QColor(dark ? "#C9CED2" : "#5B6670"));
    // Equal stretches on both sides keep the label centred.
    row->addStretch(1);
    row->addWidget(label_);
    row->addStretch(1);
}

QString ChatDateSeparator::text() const
{
    return label_->text();
}

ChatMessageView::ChatMessageView(bool dark, QWidget* parent) : QScrollArea(parent), dark_(dark)
{
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    content_ = new QWidget;
    list_ = new QVBoxLayout(content_);
    list_->setContentsMargins(6, 8, 6, 10);
    list_->setSpacing(0);
    // Item 0 for the life of the view: it pushes a short chat down to the bottom edge. rows,
    // drop_widgets and load_older all count on the blocks starting at index 1.
    list_->addStretch(1);
    empty_ = new QLabel(quendal::tr("Noch keine Nachrichten in diesem Kanal.") + QLatin1Char('\n') + quendal::tr("Schreib die erste!"),
                        content_);
    empty_->setTextFormat(Qt::PlainText);
    empty_->setAlignment(Qt::AlignCenter);
    set_text_colour(empty_, QColor(dark ? "#8696A0" : "#667781"));
    list_->addWidget(empty_);
    setWidget(content_);

    QScrollBar* bar = verticalScrollBar();
    // Reaching the top fetches the next step of older rows. The second condition ignores a bar
    // without range, whose value is at the minimum all the time; keep_anchor_on_range deals with
    // that case.
    connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) {
        if (value == bar->minimum() && bar->maximum() > bar->minimum())
            load_older();
    });
    connect(bar, &QScrollBar::rangeChanged, this, &ChatMessageView::keep_anchor_on_range);
}

void ChatMessageView::keep_anchor_on_range(int min, int max)
{
    // The anchor is the distance to the bottom, which rows added above do not change. Scrolled to
    // 0 of 1000, load_older stores 1000; when the layout raises the maximum to 1800, the value
    // becomes 800 and the same row stays in view. It is used once, so later growth at the end does
    // not move the reader. The other branch waits for the event loop before it changes the list,
    // as this signal can come from a running layout.
    if (anchor_) {
        verticalScrollBar()->setValue(max - *anchor_);
        anchor_.reset();
    } else if (max == min && first_built_ > 0 && !bulk_) {
        // Everything shown fits: there is no scrolling up to ask for more.
        QTimer::singleShot(0, this, [this] { load_older(); });
    }
}

// Gives the separators and bubbles that currently have widgets, from top to bottom. Older messages
// that are not built yet are missing from it.
QList<QWidget*> ChatMessageView::rows() const
{
    QList<QWidget*> out;
    for (int i = 1; i < list_->count(); ++i) {
        QWidget* block = list_->itemAt(i)->widget();
        // Passes over whatever is not a block, above all the notice for an empty chat.
        if (!block || block == empty_ || !block->layout())
            continue;
        QLayout* rows = block->layout();
        for (int j = 0; j < rows->count(); ++j)
            if (QWidget* w = rows->itemAt(j)->widget())
                out.append(w);
    }
    return out;
}

QWidget* ChatMessageView::new_block(int at)
{
    // Rows live in blocks of their own: a step of older rows is laid out
    // inside its block, and the list moves whole blocks, not every row.
    auto* block = new QWidget(content_);
    auto* rows = new QVBoxLayout(block);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    list_->insertWidget(at, block);
    return block;
}

void ChatMessageView::build(size_t i, QWidget* block)
{
    // A reference into entries_, valid only as long as nothing is appended during the build.
    Entry& e = entries_[i];
    auto* rows = static_cast<QVBoxLayout*>(block->layout());
    // A null separator means the message falls on the same day as the one before it.
    if (!e.separator.isNull()) {
        e.separator_widget = new ChatDateSeparator(e.separator, block, dark_);
        rows->addWidget(e.separator_widget);
    }
    e.bubble = new ChatBubbleWidget(e.name, e.text, e.time_text, e.workstation, e.own, e.colour, block, e.header, dark_);
    // The flag lives in the entry, so a message marked before it had a bubble shows the notice
    // once it is built.
    if (e.undelivered)
        e.bubble->set_undelivered();
    connect(e.bubble, &ChatBubbleWidget::take_back, this, &ChatMessageView::take_back);
    rows->addWidget(e.bubble);
}

ChatBubbleWidget* ChatMessageView::_append_chat_message(const QString& key, const QString& display_name,
                                                        const QString& text, const QString& raw_timestamp,
                                                        const QString& workstation, bool own,
                                                        const QString& bubble_color)
{
    // Blank messages leave no entry and do not affect the grouping. The result is also nullptr in
    // a bulk, where the entry is stored but its bubble comes later.
    if (text.trimmed().isEmpty())
        return nullptr;
    const QDateTime when = parse_chat_timestamp(raw_timestamp);
    // removeWidget only takes the notice out of the layout, so it must be hidden as well.
    if (entries_.empty() && list_->indexOf(empty_) >= 0) {
        list_->removeWidget(empty_);
        empty_->hide();
    }
    Entry e;
    // Compares with the previous message only. A new day also forgets the sender, so the first
    // bubble below a separator has a header again.
    if (!last_day_ || *last_day_ != when.date()) {
        e.separator = format_chat_day(when.date());
        last_day_ = when.date();
        last_sender_.reset();
    }
    // Identity is the key together with own, not the display name, so a changed name does not
    // split a run.
    const std::pair<QString, bool> sender{key, own};
    // The gap is measured from the previous message, not from the start of the run, so a steady
    // run may last longer than GROUP_SECONDS. The absolute value covers timestamps that go
    // backwards.
    const bool grouped = last_sender_ && *last_sender_ == sender && last_time_
                         && std::llabs(last_time_->secsTo(when)) <= GROUP_SECONDS;
    e.name = display_name;
    if (e.name.isEmpty())
        e.name = key;
    if (e.name.isEmpty())
        e.name = quendal::tr("Unbekannt");
    e.text = text;
    e.time_text = when.toString(QStringLiteral("HH:mm"));
    e.workstation = workstation;
    e.own = own;
    e.colour = bubble_color;
    e.header = !grouped;
    last_sender_ = sender;
    last_time_ = when;
    entries_.push_back(std::move(e));
    if (bulk_)
        return nullptr;
    // With nothing built yet the run starts at this entry: for the first message first_built_ is 0
    // and built_end_ becomes 1.
    if (built_end_ == first_built_)
        first_built_ = entries_.size() - 1;
    // tail_rows_ counts messages, without separators. A block filled by a bulk may exceed
    // BLOCK_ROWS; the next message then opens a fresh one.
    if (!tail_ || tail_rows_ >= BLOCK_ROWS) {
        tail_ = new_block(list_->count());
        tail_rows_ = 0;
    }
    build(entries_.size() - 1, tail_);
    ++tail_rows_;
    // Outside a bulk the built run reaches to the newest entry, which set_bulk relies on to count
    // what was added.
    built_end_ = entries_.size();
    return entries_.back().bubble;
}

void ChatMessageView::drop_widgets()
{
    // Removes everything after the leading stretch. takeAt hands the item to the caller, hence the
    // delete, while the widget goes through deleteLater and is hidden so it does not linger on
    // screen. empty_ is kept for reuse.
    while (list_->count() > 1) {
        QLayoutItem* item = list_->takeAt(1);
        if (QWidget* w = item->widget(); w && w != empty_) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    // The entries outlive their widgets, and mark_undelivered tests the bubble pointer before
    // using it, so none may be left dangling.
    for (size_t i = first_built_; i < built_end_; ++i) {
        entries_[i].separator_widget = nullptr;
        entries_[i].bubble = nullptr;
    }
    first_built_ = built_end_ = entries_.size();
    tail_ = nullptr;
    tail_rows_ = 0;
}

bool ChatMessageView::mark_undelivered(const QString& text)
{
    // Searches from the newest message back and skips those already marked. If the same text
    // failed twice, the first call marks the later message and the second call the earlier one.
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if (!it->own || it->undelivered || it->text != text)
            continue;
        it->undelivered = true;
        if (it->bubble)
            it->bubble->set_undelivered();
        return true;
    }
    return false;
}

void ChatMessageView::clear_chat()
{
    // Has to run before entries_ is cleared, because it resets pointers by index. It leaves both
    // bounds at the old entry count, so they are set to zero afterwards.
    drop_widgets();
    entries_.clear();
    first_built_ = built_end_ = 0;
    // A leftover anchor would shift the next content on its first change of range.
    anchor_.reset();
    _reset_bubble_grouping();
    // drop_widgets took the notice out of the list if it was there, so it is not added twice.
    list_->addWidget(empty_);
    empty_->show();
}

void ChatMessageView::_reset_bubble_grouping()
{
    // After this the next message gets a separator and a header, even on the same day and from the
    // same sender.
    last_sender_.reset();
    last_time_.reset();
    last_day_.reset();
}

void ChatMessageView::_scroll_to_bottom()
{
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

void ChatMessageView::scroll_to_bottom_later()
{
    // New rows change the bar's maximum only once they are laid out; scrolling right away would
    // stop at the old end.
    QTimer::singleShot(interval_ms("chat.scroll_delay", 100), this, [this] { _scroll_to_bottom(); });
}

void ChatMessageView::set_bulk(bool on)
{
    if (on == bulk_)
        return;
    bulk_ = on;
    if (on) {
        setUpdatesEnabled(false);
        return;
    }
    const size_t total = entries_.size();
    // built_end_ stands still while messages are appended in a bulk, so the difference is the
    // number still without widgets.
    if (total - built_end_ > size_t(WINDOW)) {
        // Too many new ones: only the newest get widgets, in one run to the end.
        drop_widgets();
        // Moves the empty run back by WINDOW entries, so the loop below builds exactly the newest
        // ones. Those before it remain available to load_older.
        first_built_ = built_end_ = total - size_t(WINDOW);
    }
    if (built_end_ < total) {
        // One block for the whole run, shown once it is filled.
        tail_ = new_block(list_->count());
        tail_rows_ = 0;
        for (size_t i = built_end_; i < total; ++i, ++tail_rows_)
            build(i, tail_);
        // A child created under a visible parent stays hidden until it is shown.
        if (content_->isVisible())
            tail_->show();
    }
    built_end_ = total;
    // Switched on again only after the rows are in place, so the steps in between are not painted.
    setUpdatesEnabled(true);
}

bool ChatMessageView::load_older()
{
    if (first_built_ == 0 || bulk_)
        return false;
    // The comparison avoids wrapping below zero, as size_t is unsigned; the last step is simply
    // shorter.
    const size_t from = first_built_ > size_t(STEP) ? first_built_ - size_t(STEP) : 0;
    QScrollBar* bar = verticalScrollBar();
    // Must be read before the block goes in. keep_anchor_on_range uses it when the new rows change
    // the range.
    anchor_ = bar->maximum() - bar->value();
    QWidget* block = new_block(1); // after the leading stretch
    // Filled before it is shown: one layout pass for the whole step.
    for (size_t i = from; i < first_built_; ++i)
        build(i, block);
    if (content_->isVisible())
        block->show();
    // Moved only after the loop, which uses the old value as its end.
    first_built_ = from;
    return true;
}

} // namespace quendal::chat
