/*
 * Supplies tool icons by name for the light and the dark look. werkzeug_symbol first asks a cache;
 * on a miss it renders a built-in SVG drawing, then tries the icon theme, and at last paints a
 * letter or bullet, and it caches whichever result it gets. The cache and the switch that makes
 * SVG rendering fail live in one State object shared by all functions here. Icons are painted into
 * QPixmaps, so calls belong on the GUI thread.
 */
#include "forms/icons/werkzeugsymbole.h"

#include "core/process/logging.h"
#include "core/shell/appearance.h"

#include <QFont>
#include <QHash>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

#include <utility>

namespace quendal {

namespace {

// The logger is created at the first call and shared from then on.
const Logger& werkzeugsymbole_log()
{
    static const Logger logger("quendal.werkzeugsymbole");
    return logger;
}

// Shapes on a 24 x 24 grid. "C" is the base colour, "A" the accent; strokes
// default to no fill, C, 1.8 wide, round caps and joins. FAINT is the fainter
// variant of a line.
#define FAINT "stroke-width=\"1.4\" opacity=\"0.45\""
// A sheet with a folded corner, to start a drawing with. It is a macro because only literals
// standing side by side are joined into one string at compile time.
#define SHEET "<path d=\"M7 3h7l4 4v13a1 1 0 0 1-1 1H7a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1z\"/><path d=\"M14 3v4h4\"/>"

// One drawing: shapes holds only the inner SVG elements, and svg_document adds the frame around
// them. Both pointers refer to string literals, so nothing is owned or freed.
struct Drawing {
    const char* name;
    const char* shapes;
};

// "C" and "A" must stand alone as a whole attribute value, since svg_document replaces them
// together with their quotes; the same letters inside path data stay untouched. Colours written
// out, as in format-stroke-color, are the same in both looks. Names should be unique, because
// drawing_of stops at the first match.
const Drawing kDrawings[] = {
    {"document-open",
     "<path d=\"M3.5 18.5V6a1.5 1.5 0 0 1 1.5-1.5h4l2 2h6a1.5 1.5 0 0 1 1.5 1.5v3\"/>"
     "<path d=\"M3.5 18.5l2.6-6.9a1.5 1.5 0 0 1 1.4-1h13a1 1 0 0 1 .95 1.3l-2.1 6.1a1.5 1.5 0 0 1-1.4 1H5a1.5 1.5 0 0 1-1.5-.5z\"/>"},
    {"document-save",
     "<path d=\"M5 4h11l3 3v12a1 1 0 0 1-1 1H6a1 1 0 0 1-1-1V5a1 1 0 0 1 1-1z\"/>"
     "<path d=\"M8 4v5h7V4\"/><path d=\"M12.5 5.5v2\" stroke-width=\"1.5\"/>"
     "<rect x=\"8\" y=\"13\" width=\"8\" height=\"7\"/><path d=\"M10 16h4\" " FAINT "/>"},
    {"document-save-as",
     "<path d=\"M12 20H6a1 1 0 0 1-1-1V5a1 1 0 0 1 1-1h10l3 3v4\"/>"
     "<path d=\"M8 4v5h7V4\"/><path d=\"M8 20v-6h5\"/>"
     "<path d=\"M14.5 21l.6-2.6 5-5a1.4 1.4 0 0 1 2 2l-5 5z\"/>"},
    {"document-print",
     "<path d=\"M7 9V3.5h10V9\"/><rect x=\"3.5\" y=\"9\" width=\"17\" height=\"8\" rx=\"1.5\"/>"
     "<path d=\"M7 14h10v6.5H7z\"/><path d=\"M9.5 17.3h5\" " FAINT "/>"
     "<path d=\"M17.3 11.7h.01\" stroke-width=\"1.6\"/>"},
    {"document-print-preview",
     "<path d=\"M12 21H7a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1h7l4 4v3\"/><path d=\"M14 3v4h4\"/>"
     "<circle cx=\"15.5\" cy=\"15.5\" r=\"3.2\"/><path d=\"M17.9 17.9l2.8 2.8\"/>"},
    {"application-pdf",
     "<path d=\"M6 10V4a1 1 0 0 1 1-1h7l4 4v3\"/><path d=\"M14 3v4h4\"/>"
     "<path d=\"M6 19v1a1 1 0 0 0 1 1h10a1 1 0 0 0 1-1v-1\"/>"
     "<g stroke=\"A\" stroke-width=\"1.6\">"
     "<path d=\"M3.8 17.5v-5h1.7a1.4 1.4 0 0 1 0 2.8H3.8\"/>"
     "<path d=\"M9.6 12.5v5h1a2.5 2.5 0 0 0 0-5z\"/>"
     "<path d=\"M16 17.5v-5h3.2M16 15h2.6\"/></g>"},
    {"document-properties",
     SHEET "<rect x=\"8.5\" y=\"9.5\" width=\"7\" height=\"2.6\" rx=\"0.5\" fill=\"A\" stroke=\"A\" stroke-width=\"1\"/>"
           "<path d=\"M8.5 15h7M8.5 18h5\" stroke-width=\"1.5\"/>"},
    {"view-refresh", "<path d=\"M19.8 12a7.8 7.8 0 1 1-2.3-5.5\"/><path d=\"M18.3 3.3v3.9h-3.9\"/>"},
    {"media-record",
     "<rect x=\"9\" y=\"3\" width=\"6\" height=\"11\" rx=\"3\" fill=\"A\" stroke=\"A\"/>"
     "<path d=\"M6 11a6 6 0 0 0 12 0\"/><path d=\"M12 17v4M9 21h6\"/>"},
    {"applications-science",
     "<path d=\"M10 3l1.7 5.3L17 10l-5.3 1.7L10 17l-1.7-5.3L3 10l5.3-1.7z\" fill=\"A\" stroke=\"A\" stroke-width=\"1\"/>"
     "<path d=\"M18 14l.9 2.1 2.1.9-2.1.9L18 20l-.9-2.1L15 17l2.1-.9z\" fill=\"A\" stroke=\"A\" stroke-width=\"1\"/>"},
    {"edit-undo", "<path d=\"M9 14L4 9l5-5\"/><path d=\"M4 9h10.5a5.5 5.5 0 0 1 0 11H11\"/>"},
    {"edit-redo", "<path d=\"M15 14l5-5-5-5\"/><path d=\"M20 9H9.5a5.5 5.5 0 0 0 0 11H13\"/>"},
    {"edit-cut",
     "<circle cx=\"6\" cy=\"18\" r=\"2.6\"/><circle cx=\"18\" cy=\"18\" r=\"2.6\"/>"
     "<path d=\"M7.8 16.1L17 3.5\"/><path d=\"M16.2 16.1L7 3.5\"/>"},
    {"edit-copy",
     "<rect x=\"8.5\" y=\"8.5\" width=\"11\" height=\"12\" rx=\"1.5\"/>"
     "<path d=\"M15.5 8.5V5A1.5 1.5 0 0 0 14 3.5H6A1.5 1.5 0 0 0 4.5 5v9A1.5 1.5 0 0 0 6 15.5h2.5\"/>"},
    {"edit-paste",
     "<path d=\"M9 4.5H7A1.5 1.5 0 0 0 5.5 6v13A1.5 1.5 0 0 0 7 20.5h10a1.5 1.5 0 0 0 1.5-1.5V6A1.5 1.5 0 0 0 17 4.5h-2\"/>"
     "<rect x=\"9\" y=\"3\" width=\"6\" height=\"3\" rx=\"1\"/><path d=\"M9 11h6M9 14.5h6M9 18h4\" " FAINT "/>"},
    {"edit-find",
     "<circle cx=\"9.5\" cy=\"13.5\" r=\"5.5\"/><path d=\"M13.6 17.6l4.4 4.4\"/>"
     "<g stroke=\"A\" stroke-width=\"1.5\"><path d=\"M15 4h6M19.5 2.5L21 4l-1.5 1.5\"/>"
     "<path d=\"M21 8.5h-6M16.5 7L15 8.5l1.5 1.5\"/></g>"},
    {"format-text-bold",
     "<g stroke-width=\"2.4\"><path d=\"M7 4.5h5.5a3.75 3.75 0 0 1 0 7.5H7z\"/>"
     "<path d=\"M7 12h6.5a3.75 3.75 0 0 1 0 7.5H7z\"/></g>"},
    {"format-text-italic", "<path d=\"M10.5 4.5h7M6.5 19.5h7M14 4.5l-4 15\"/>"},
    {"format-text-underline", "<path d=\"M7 4v7a5 5 0 0 0 10 0V4\"/><path d=\"M5 20.5h14\"/>"},
    {"format-stroke-color",
     "<path d=\"M7 16L12 3.5 17 16\"/><path d=\"M8.8 11.5h6.4\"/>"
     "<rect x=\"4\" y=\"18.5\" width=\"16\" height=\"3\" rx=\"0.5\" fill=\"#d32f2f\" stroke=\"none\"/>"},
    {"format-fill-color",
     "<path d=\"M5 10.5L10.5 5l6.5 6.5-5.4 5.4a1.5 1.5 0 0 1-2.1 0L5 12.6a1.5 1.5 0 0 1 0-2.1z\"/>"
     "<path d=\"M5.5 11.5h11\"/><path d=\"M8 3l2.5 2\"/>"
     "<path d=\"M19.5 12.5c1 1.4 1.5 2.3 1.5 3a1.5 1.5 0 0 1-3 0c0-.7.5-1.6 1.5-3z\" stroke-width=\"1.5\"/>"
     "<rect x=\"4\" y=\"19\" width=\"16\" height=\"3\" rx=\"0.5\" fill=\"#f9c80e\" stroke=\"none\"/>"},
    {"format-justify-left", "<path d=\"M4 6h16M4 10h10M4 14h16M4 18h10\"/>"},
    {"format-justify-center", "<path d=\"M4 6h16M7 10h10M4 14h16M7 18h10\"/>"},
    {"format-justify-right", "<path d=\"M4 6h16M10 10h10M4 14h16M10 18h10\"/>"},
    {"format-justify-fill", "<path d=\"M4 6h16M4 10h16M4 14h16M4 18h16\"/>"},
    {"format-list-unordered",
     "<g fill=\"C\" stroke=\"none\"><circle cx=\"5\" cy=\"6\" r=\"1.3\"/><circle cx=\"5\" cy=\"12\" r=\"1.3\"/>"
     "<circle cx=\"5\" cy=\"18\" r=\"1.3\"/></g><path d=\"M9 6h11M9 12h11M9 18h11\"/>"},
    {"format-list-ordered",
     "<g stroke-width=\"1.5\"><path d=\"M4.3 4.7L5.8 3.6v5\"/>"
     "<path d=\"M4 11.4a1.6 1.6 0 0 1 3 .7c0 .8-.6 1.3-1.2 1.9L4 16h3.2\"/></g>"
     "<path d=\"M10 6h10M10 12h10M10 18h10\"/>"},
    {"format-indent-more",
     "<path d=\"M4 5h16M11 10h9M11 14h9M4 19h16\"/><path d=\"M4.5 9l3 3-3 3\" stroke=\"A\"/>"},
    {"format-indent-less",
     "<path d=\"M4 5h16M11 10h9M11 14h9M4 19h16\"/><path d=\"M7.5 9l-3 3 3 3\" stroke=\"A\"/>"},
    {"insert-image",
     "<rect x=\"3.5\" y=\"4.5\" width=\"17\" height=\"15\" rx=\"1.5\"/><circle cx=\"9\" cy=\"9.5\" r=\"1.8\"/>"
     "<path d=\"M4 17.5l5-5 3.5 3.5 2.5-2.5 5 5\"/>"},
    {"insert-horizontal-rule", "<path d=\"M3 12h18\"/><path d=\"M5 7h14M5 17h14\" " FAINT "/>"},
};

#undef FAINT
#undef SHEET

// light and dark name the look the colour is meant for, not its shade: the dark entry of
// media-record, #ef5350, is the brighter of its two.
struct Accent {
    const char* name;
    const char* light;
    const char* dark;
};

// Needed only for drawings that use "A"; a new drawing with an accent needs a row here, or the
// accent comes out in the base colour.
const Accent kAccents[] = {
    {"media-record", "#d32f2f", "#ef5350"},
    {"applications-science", "#7b4fd6", "#b39ddb"},
    {"application-pdf", "#c62828", "#ef9a9a"},
    {"document-properties", "#00796b", "#4db6ac"},
    {"edit-find", "#1565c0", "#90caf9"},
    {"format-indent-more", "#1565c0", "#90caf9"},
    {"format-indent-less", "#1565c0", "#90caf9"},
};

// Pale strokes for the dark look, dark grey ones for the light look. glyph_icon uses it too, so
// painted letters match the drawn symbols.
const char* base_colour(bool dark)
{
    return dark ? "#e6e6e6" : "#3a3a3a";
}

// Null means there is no drawing of that name, and the caller moves on to the other sources. The
// comparison is case-sensitive.
const char* drawing_of(const QString& name)
{
    for (const Drawing& d : kDrawings)
        if (name == QLatin1String(d.name))
            return d.shapes;
    return nullptr;
}

// Names without an accent get the base colour, so svg_document can be handed a valid colour for
// any drawing.
QString accent_of(const QString& name, bool dark)
{
    for (const Accent& a : kAccents)
        if (name == QLatin1String(a.name))
            return QLatin1String(dark ? a.dark : a.light);
    return QLatin1String(base_colour(dark));
}

struct State {
    // The key is the icon name plus whether the look is dark. Both variants can stay side by side,
    // and a change of look needs no clearing.
    QHash<std::pair<QString, bool>, QIcon> icons;
    // While this is set, svg_icon fails for every drawing.
    bool svg_failure = false;
};

// Created at first use; callers get a reference to the one object, so a change made through it is
// seen everywhere.
State& state()
{
    static State s;
    return s;
}

// Colours the shapes and wraps them in a complete SVG document on the 24 x 24 grid. For edit-find
// in the light look, stroke="A" becomes stroke="#1565c0", and shapes without a stroke of their own
// inherit base from the surrounding group.
QByteArray svg_document(const char* shapes, const QString& base, const QString& accent)
{
    QString body = QString::fromLatin1(shapes);
    body.replace(QLatin1String("\"C\""), QLatin1Char('"') + base + QLatin1Char('"'));
    body.replace(QLatin1String("\"A\""), QLatin1Char('"') + accent + QLatin1Char('"'));
    return QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" width=\"24\" height=\"24\">"
                          "<g fill=\"none\" stroke=\"%1\" stroke-width=\"1.8\" stroke-linecap=\"round\" "
                          "stroke-linejoin=\"round\">%2</g></svg>")
        .arg(base, body)
        .toUtf8();
}

QPixmap render(QSvgRenderer& renderer, int pixels, qreal ratio)
{
    QPixmap pm(pixels, pixels);
    // A new QPixmap has undefined content, so it has to be cleared before painting.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    renderer.render(&p, QRectF(0, 0, pixels, pixels));
    p.end();
    // The ratio is set only after painting. On a pixmap that already had ratio 2 the painter would
    // count in logical units, and a drawing of 32 x 32 would run past the 32 device pixels.
    pm.setDevicePixelRatio(ratio);
    return pm;
}

// An empty result covers both an unknown name and a drawing the renderer rejects; only the second
// is logged.
std::optional<QIcon> svg_icon(const QString& name, bool dark)
{
    const char* shapes = drawing_of(name);
    if (!shapes)
        return std::nullopt;
    QByteArray svg = svg_document(shapes, QLatin1String(base_colour(dark)), accent_of(name, dark));
    // A cut-off document sends the renderer down the same path as a really broken drawing, warning
    // and fallback included.
    if (state().svg_failure)
        svg = QByteArrayLiteral("<svg");
    QSvgRenderer renderer(svg);
    if (!renderer.isValid()) {
        werkzeugsymbole_log().warning(QStringLiteral("Symbol %1 nicht als SVG darstellbar").arg(name));
        return std::nullopt;
    }
    QIcon icon;
    // Each size is rendered from the vector shapes instead of being scaled: 16 gives a pixmap of
    // 16 pixels at ratio 1 and one of 32 pixels at ratio 2, so high-density screens get sharp
    // lines at the same logical size.
    for (int size : {16, 18, 20, 24}) {
        icon.addPixmap(render(renderer, size, 1));
        icon.addPixmap(render(renderer, size * 2, 2));
    }
    return icon;
}

// Any name without an entry gets a bullet, so the last fallback always has something to paint.
QString glyph_of(const QString& name)
{
    static const QHash<QString, QString> glyphs{
        {QStringLiteral("format-text-bold"), QStringLiteral("B")},
        {QStringLiteral("format-text-italic"), QStringLiteral("I")},
        {QStringLiteral("format-text-underline"), QStringLiteral("U")},
        {QStringLiteral("application-pdf"), QStringLiteral("PDF")},
        {QStringLiteral("edit-undo"), QString(QChar(0x21B6))},
        {QStringLiteral("edit-redo"), QString(QChar(0x21B7))},
    };
    return glyphs.value(name, QString(QChar(0x2022)));
}

QIcon glyph_icon(const QString& name, bool dark)
{
    const QString text = glyph_of(name);
    // Several letters need a smaller font to fit the square. At size 24 a single "B" gets
    // int(14.88), so 14 points, and "PDF" gets int(10.8), so 10.
    const double factor = text.size() > 1 ? 0.45 : 0.62;
    QIcon icon;
    for (int size : {16, 24, 32}) {
        QPixmap pm(size, size);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::TextAntialiasing);
        QFont font(QStringLiteral("Helvetica"));
        // Font sizes must be above zero; the lower bound guards this if a very small size is ever
        // added to the list.
        font.setPointSize(std::max(1, int(size * factor)));
        p.setFont(font);
        p.setPen(QColor(QLatin1String(base_colour(dark))));
        p.drawText(QRect(0, 0, size, size), Qt::AlignCenter, text);
        p.end();
        icon.addPixmap(pm);
    }
    return icon;
}

} // namespace

// The look is read anew at each call, so the same name can give another icon after a switch. Icons
// handed out earlier do not change, and users have to ask again.
QIcon werkzeug_symbol(const QString& name)
{
    const bool dark = appearance::is_dark();
    State& s = state();
    const auto key = std::make_pair(name, dark);
    const auto known = s.icons.constFind(key);
    if (known != s.icons.constEnd())
        return *known;

    QIcon icon;
    if (std::optional<QIcon> drawn = svg_icon(name, dark)) {
        icon = *drawn;
    } else {
        icon = QIcon::fromTheme(name);
        // A theme icon can be non-null and still have no picture to show, so a small pixmap is
        // requested as proof before it is accepted.
        if (icon.isNull() || icon.pixmap(16, 16).isNull())
            icon = glyph_icon(name, dark);
    }
    // Fallback results are stored too. A theme that gains the icon later is therefore noticed only
    // after the cache has been emptied.
    s.icons.insert(key, icon);
    return icon;
}

namespace werkzeugsymbole {

// Lists the built-in drawings in table order; names that only the theme or the glyph table could
// serve are not included.
QStringList namen()
{
    QStringList out;
    for (const Drawing& d : kDrawings)
        out << QLatin1String(d.name);
    return out;
}

// The next request for each icon builds it again. The failure switch keeps its setting.
void cache_leeren()
{
    state().icons.clear();
}

// The cache is emptied on switching either way, or icons built under the old setting would go on
// being returned and hide the change.
void svg_ausfall_fuer_tests(bool on)
{
    state().svg_failure = on;
    state().icons.clear();
}

} // namespace werkzeugsymbole
} // namespace quendal
