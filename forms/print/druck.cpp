/*
 * Prints a letter on A4 with an optional footer on every page and an optional header from the
 * second page on. The printer is set up and measured first, because the space left for the body
 * depends on the laid-out height of header and footer. The body is then a copy of the letter
 * broken into pages of that size, and its page count feeds the page numbers in the other parts.
 * Everything is laid out in the printer's own pixels, which is why pixel font sizes are turned
 * into points beforehand.
 */
#include "forms/print/druck.h"

#include "forms/print/safe_text_document.h"

#include <QAbstractTextDocumentLayout>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPrinter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <stdexcept>

namespace quendal::briefpapier {

namespace {

bool non_blank(const QString& s)
{
    return !s.trimmed().isEmpty();
}

// The closing braces keep the two marks apart, so neither replacement touches the other: page 2 of
// 3 turns "{{SEITE}}/{{SEITEN}}" into "2/3".
QString filled(QString html, int seite, int seiten)
{
    html.replace(QLatin1String("{{SEITEN}}"), QString::number(seiten));
    html.replace(QLatin1String("{{SEITE}}"), QString::number(seite));
    return html;
}

// A pixel size would be taken as printer dots: 16 px at 1200 dpi is about 0.3 mm. At 96 px and 72
// pt to the inch, 16 px become 12 pt. A size of zero or less is only removed, so the default
// font's size applies. True means the caller has to write the format back.
bool convert_format(QTextCharFormat& f)
{
    if (!f.hasProperty(QTextFormat::FontPixelSize))
        return false;
    const int px = f.intProperty(QTextFormat::FontPixelSize);
    f.clearProperty(QTextFormat::FontPixelSize);
    if (px > 0)
        f.setFontPointSize(px * 0.75);
    return true;
}

// One part document per distinct text: a footer without {{SEITE}} is laid
// out once for the whole letter.
class PartCache {
public:
    PartCache(QString html, const QFont& font, QPrinter& printer, double width)
        : html_(std::move(html)), font_(font), printer_(printer), width_(width)
    {
    }
    // The reference holds until a call with different text, which replaces the document.
    QTextDocument& get(int page, int pages)
    {
        const QString text = filled(html_, page, pages);
        if (!doc_ || text != text_) {
            // The unfilled HTML is passed on because teil_dokument() fills in the numbers itself.
            doc_ = teil_dokument(html_, font_, printer_, width_, page, pages);
            text_ = text;
        }
        return *doc_;
    }

private:
    QString html_;
    QFont font_;
    QPrinter& printer_;
    double width_;
    QString text_;
    std::unique_ptr<QTextDocument> doc_;
};

void draw_at(QPainter& painter, QTextDocument& doc, double x, double y)
{
    painter.save();
    painter.translate(x, y);
    QAbstractTextDocumentLayout::PaintContext ctx;
    // The default palette follows the application, so a dark theme could otherwise print light
    // text.
    ctx.palette.setColor(QPalette::Text, Qt::black);
    doc.documentLayout()->draw(&painter, ctx);
    painter.restore();
}

} // namespace

void px_in_punkte(QTextDocument& document)
{
    QTextCursor cursor(&document);
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        // The block's own format is handled apart from its fragments, because an empty paragraph
        // has no fragment but still takes its height from it.
        QTextCharFormat bf = block.charFormat();
        if (convert_format(bf)) {
            cursor.setPosition(block.position());
            cursor.setBlockCharFormat(bf);
        }
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment frag = it.fragment();
            if (!frag.isValid())
                continue;
            QTextCharFormat f = frag.charFormat();
            if (!convert_format(f))
                continue;
            cursor.setPosition(frag.position());
            cursor.setPosition(frag.position() + frag.length(), QTextCursor::KeepAnchor);
            cursor.setCharFormat(f);
        }
    }
}

std::unique_ptr<QTextDocument> teil_dokument(const QString& html, const QFont& font, QPrinter& printer,
                                             double breite, int seite, int seiten)
{
    auto doc = std::make_unique<SafeTextDocument>();
    doc->setDefaultFont(font);
    // The printer is set as paint device so that point sizes are measured at its resolution, not
    // the screen's.
    doc->documentLayout()->setPaintDevice(&printer);
    doc->setDocumentMargin(0);
    doc->setHtml(filled(html, seite, seiten));
    px_in_punkte(*doc);
    // The line width comes after the fonts are final; callers read the height that results from
    // it.
    doc->setTextWidth(breite);
    return doc;
}

DruckFlaeche druck_flaeche(const QTextDocument& brief, QPrinter& printer, const QJsonObject& briefpapier,
                           const Rand& rand)
{
    printer.setPageSize(QPageSize(QPageSize::A4));
    printer.setPageOrientation(QPageLayout::Portrait);
    // Without printer margins and with the full page in use, the origin is the corner of the
    // sheet, and the margins are worked out here alone.
    printer.setPageMargins(QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter);
    printer.setFullPage(true);

    DruckFlaeche f;
    f.aufloesung = printer.resolution();
    const QRect sheet = printer.pageLayout().fullRectPixels(printer.resolution());
    f.breite = sheet.width();
    f.hoehe = sheet.height();
    // At 600 dpi, 20 mm are 600 * 20 / 25.4, about 472 pixels.
    const auto px = [&](double mm) { return f.aufloesung * mm / 25.4; };
    f.oben = px(rand.oben);
    f.unten = px(rand.unten);
    f.links = px(rand.links);
    f.rechts = px(rand.rechts);
    f.koerper_breite = f.breite - f.links - f.rechts;

    const QString footer = briefpapier.value(QStringLiteral("footer_html")).toString();
    const QString followup = briefpapier.value(QStringLiteral("followup_html")).toString();
    if (non_blank(footer)) {
        // Measured with 999 for both numbers, so the reserved height allows for page numbers of
        // three digits.
        const double h = teil_dokument(footer, brief.defaultFont(), printer, f.koerper_breite, 999, 999)->size().height();
        f.unten = std::max(f.unten, h + px(FUSS_ABSTAND_MM + LUECKE_MM));
    }
    if (non_blank(followup)) {
        const double h =
            teil_dokument(followup, brief.defaultFont(), printer, f.koerper_breite, 999, 999)->size().height();
        // The larger top margin applies to the first page too, although it shows no header,
        // because the body is laid out with one height for all pages.
        f.oben = std::max(f.oben, h + px(FOLGE_ABSTAND_MM + LUECKE_MM));
    }
    f.koerper_hoehe = f.hoehe - f.oben - f.unten;
    return f;
}

int dokument_drucken(const QTextDocument& brief, QPrinter& printer, const QJsonObject& briefpapier, const Rand& rand)
{
    // This also sets up the printer, so it has to come before the layout and before painting
    // begins.
    const DruckFlaeche f = druck_flaeche(brief, printer, briefpapier, rand);
    const QString footer = briefpapier.value(QStringLiteral("footer_html")).toString();
    const QString followup = briefpapier.value(QStringLiteral("followup_html")).toString();

    // The clone's parent keeps it from reading files its images name.
    SafeTextDocument owner;
    QTextDocument* body = SafeTextDocument::safe_clone(brief, &owner);
    // Works on the copy, so the caller's letter keeps its pixel sizes.
    px_in_punkte(*body);
    body->documentLayout()->setPaintDevice(&printer);
    body->setDocumentMargin(0);
    // The page size breaks the body into pages; the count is needed before drawing, since the
    // first footer may already name the total.
    body->setPageSize(QSizeF(f.koerper_breite, f.koerper_hoehe));
    const int pages = std::max(1, body->pageCount());

    PartCache foot(footer, brief.defaultFont(), printer, f.koerper_breite);
    PartCache head(followup, brief.defaultFont(), printer, f.koerper_breite);
    const double mm = f.aufloesung / 25.4;

    QPainter painter;
    if (!painter.begin(&printer))
        throw std::runtime_error("Der Drucker kann nicht beschrieben werden.");
    try {
        for (int i = 0; i < pages; ++i) {
            // A new page is asked for only between pages, so no blank sheet follows the last one.
            if (i > 0 && !printer.newPage())
                throw std::runtime_error("Der Drucker nimmt keine weitere Seite an.");
            painter.save();
            // The layout is one long strip. With a top of 500 and a body height of 6000, the third
            // page is moved by 500 - 12000 = -11500, so its start at 12000 lands on 500.
            painter.translate(f.links, f.oben - i * f.koerper_hoehe);
            // The clip is in the strip's coordinates and keeps neighbouring pages out of the
            // margins; restore() lifts it before header and footer are drawn.
            const QRectF clip(0, i * f.koerper_hoehe, f.koerper_breite, f.koerper_hoehe);
            painter.setClipRect(clip);
            QAbstractTextDocumentLayout::PaintContext ctx;
            ctx.clip = clip;
            ctx.palette.setColor(QPalette::Text, Qt::black);
            body->documentLayout()->draw(&painter, ctx);
            painter.restore();

            if (non_blank(followup) && i >= 1)
                draw_at(painter, head.get(i + 1, pages), f.links, FOLGE_ABSTAND_MM * mm);
            if (non_blank(footer)) {
                QTextDocument& doc = foot.get(i + 1, pages);
                // Placed by its own height from the bottom edge, so a taller footer grows upwards.
                draw_at(painter, doc, f.links, f.hoehe - FUSS_ABSTAND_MM * mm - doc.size().height());
            }
        }
    } catch (...) {
        // Painting on the caller's printer is ended before the error leaves.
        painter.end();
        throw;
    }
    painter.end();
    return pages;
}

} // namespace quendal::briefpapier
