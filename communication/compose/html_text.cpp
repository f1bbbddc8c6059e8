/*
 * Turns message bodies into plain text and decides whether a value is HTML in the first place.
 * body_as_text() picks the path and hands HTML to html_to_text(), which feeds libxml2's push
 * parser in chunks. The SAX callbacks collect text and line breaks in one SaxState, whose pieces
 * are joined and tidied at the end. When the parser cannot be created or ends with a fatal error,
 * strip_tags() works on the whole input instead.
 */
#include "communication/compose/html_text.h"

#include "core/fileutil.h"

#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>

#include <cstring>

namespace quendal::compose {

namespace {

struct SaxState {
    QStringList pieces;
    // Holds raw UTF-8 bytes that are decoded only in flush(), so it does not matter where the
    // parser cuts the text between two callbacks.
    QByteArray run; // consecutive character callbacks form one text run
    int skip_depth = 0;
};

// Ends the current text run. The added blank keeps neighbouring elements apart: table cells "A"
// and "B" become "A B". A run of mere white space adds nothing.
void flush(SaxState* s)
{
    if (s->run.isEmpty())
        return;
    const QString text = QString::fromUtf8(s->run).trimmed();
    s->run.clear();
    if (!text.isEmpty())
        s->pieces << text + QLatin1Char(' ');
}

bool is_skipped(const xmlChar* name)
{
    return xmlStrcasecmp(name, BAD_CAST "style") == 0 || xmlStrcasecmp(name, BAD_CAST "script") == 0;
}

// A br breaks once, on its start; p, div and tr break on both sides, and html_to_text() folds the
// surplus.
bool breaks_on_start(const xmlChar* name)
{
    for (const char* tag : {"br", "p", "div", "tr"})
        if (xmlStrcasecmp(name, BAD_CAST tag) == 0)
            return true;
    return false;
}

bool breaks_on_end(const xmlChar* name)
{
    for (const char* tag : {"p", "div", "tr"})
        if (xmlStrcasecmp(name, BAD_CAST tag) == 0)
            return true;
    return false;
}

void on_start(void* ctx, const xmlChar* name, const xmlChar**)
{
    auto* s = static_cast<SaxState*>(static_cast<htmlParserCtxtPtr>(ctx)->_private);
    // Text before the tag must be stored first, or it would land behind the tag's own line break.
    flush(s);
    if (is_skipped(name))
        ++s->skip_depth;
    else if (breaks_on_start(name))
        s->pieces << QStringLiteral("\n");
}

void on_end(void* ctx, const xmlChar* name)
{
    auto* s = static_cast<SaxState*>(static_cast<htmlParserCtxtPtr>(ctx)->_private);
    flush(s);
    if (is_skipped(name)) {
        // A stray end tag must not take the depth below zero, or on_characters() would drop the
        // text that follows.
        if (s->skip_depth > 0)
            --s->skip_depth;
    } else if (breaks_on_end(name)) {
        s->pieces << QStringLiteral("\n");
    }
}

void on_characters(void* ctx, const xmlChar* ch, int len)
{
    auto* s = static_cast<SaxState*>(static_cast<htmlParserCtxtPtr>(ctx)->_private);
    if (s->skip_depth == 0)
        s->run.append(reinterpret_cast<const char*>(ch), len);
}

void quiet(void*, const char*, ...) {}

} // namespace

QString strip_tags(const QString& html)
{
    static const QRegularExpression tags(QStringLiteral("<[^>]*>"));
    static const QRegularExpression space(QStringLiteral("\\s+"));
    QString text = html;
    text.remove(tags);
    text.replace(space, QStringLiteral(" "));
    return text.trimmed();
}

QString html_to_text(const QString& html)
{
    xmlSAXHandler sax;
    std::memset(&sax, 0, sizeof sax);
    sax.startElement = on_start;
    sax.endElement = on_end;
    sax.characters = on_characters;
    // libxml2 can deliver script and style content here, where the same skip_depth test drops it.
    sax.cdataBlock = on_characters;
    sax.warning = quiet;
    sax.error = quiet;

    SaxState state;
    // With null user data the callbacks receive the parser context itself, so the state travels in
    // its _private field, which has to be set before the first chunk.
    htmlParserCtxtPtr ctxt = htmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, nullptr, XML_CHAR_ENCODING_UTF8);
    if (!ctxt)
        return strip_tags(html);
    ctxt->_private = &state;
    // The text is already decoded; a <meta charset> must not re-decode it.
    htmlCtxtUseOptions(ctxt, HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET | HTML_PARSE_IGNORE_ENC);
    const QByteArray bytes = html.toUtf8();
    constexpr int kChunk = 1 << 20;
    bool fatal = false;
    for (qsizetype at = 0; at < bytes.size() && !fatal; at += kChunk) {
        const int n = int(std::min<qsizetype>(kChunk, bytes.size() - at));
        htmlParseChunk(ctxt, bytes.constData() + at, n, 0);
        // A parser that has stopped with input left over counts as failed, since its text would be
        // cut short.
        fatal = ctxt->disableSAX != 0 && ctxt->instate == XML_PARSER_EOF && at + n < bytes.size();
    }
    if (!fatal)
        htmlParseChunk(ctxt, nullptr, 0, 1);
    // The error level has to be read before the context is freed.
    fatal = fatal || ctxt->lastError.level == XML_ERR_FATAL;
    htmlFreeParserCtxt(ctxt);
    if (fatal)
        return strip_tags(html);
    flush(&state);

    QString text = state.pieces.join(QString());
    static const QRegularExpression blanks(QStringLiteral("[ \\t\\r\\x{00A0}]+"));
    // Runs after the blanks are collapsed, as it takes one blank on each side, and before the
    // breaks are folded: "A \n \n \nB" becomes "A\n\n\nB", then "A\n\nB".
    static const QRegularExpression around_breaks(QStringLiteral(" ?\\n ?"));
    static const QRegularExpression many_breaks(QStringLiteral("\\n{2,}"));
    text.replace(blanks, QStringLiteral(" "));
    // A blank left at a line's end by a trimmed run is no part of the text.
    text.replace(around_breaks, QStringLiteral("\n"));
    text.replace(many_breaks, QStringLiteral("\n\n"));
    return text.trimmed();
}

bool looks_like_html(const QString& text)
{
    const QString head = text.trimmed();
    for (const char* start : {"<!DOCTYPE", "<html", "<HTML", "<?xml"})
        if (head.startsWith(QLatin1String(start)))
            return true;
    const QString lower = text.toLower();
    // Needs the opening and the closing tag, so plain text that merely mentions "<body" is left
    // alone.
    return (lower.contains(QLatin1String("<html")) && lower.contains(QLatin1String("</html>")))
           || (lower.contains(QLatin1String("<body")) && lower.contains(QLatin1String("</body>")));
}

QString body_as_text(const QJsonValue& body)
{
    if (body.isObject()) {
        const QJsonObject pair = body.toObject();
        const QString content = json_text(pair.value(QStringLiteral("content")));
        if (pair.value(QStringLiteral("type")).toString() == QLatin1String("html"))
            return html_to_text(content);
        if (pair.contains(QStringLiteral("type")) || pair.contains(QStringLiteral("content")))
            return content;
    }
    if (body.isString()) {
        const QString text = body.toString();
        return looks_like_html(text) ? html_to_text(text) : text;
    }
    return json_text(body);
}

} // namespace quendal::compose
