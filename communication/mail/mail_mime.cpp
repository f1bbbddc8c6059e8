#include "communication/mail/mail_mime.h"
#include "core/text_codec.h"

#include "core/i18n/i18n.h"

#include <QHash>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QVarLengthArray>

#include <gmime/gmime.h>

#include <cstring>
#include <mutex>

namespace quendal::mail {

void ensure_gmime()
{
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); }); // counted by GMime, so a second init elsewhere is harmless
}

namespace {

template <class T>
struct Unref {
    T* p;
    explicit Unref(T* x) : p(x) {}
    ~Unref()
    {
        if (p)
            g_object_unref(p);
    }
    Unref(const Unref&) = delete;
    Unref& operator=(const Unref&) = delete;
};

QString utf8_dropping(const QByteArray& bytes)
{
    QString s = QString::fromUtf8(bytes);
    s.remove(QChar::ReplacementCharacter);
    return s;
}

using text::utf8_or_1252;
using text::utf8_strict;
using text::windows_1252;

// The parser's options: header words in raw 8-bit are read as UTF-8 when
// they are that, else as Windows-1252, as bodies are.
GMimeParserOptions* parser_options()
{
    static GMimeParserOptions* const options = [] {
        ensure_gmime();
        GMimeParserOptions* o = g_mime_parser_options_new();
        const char* charsets[] = {"UTF-8", "windows-1252", nullptr};
        g_mime_parser_options_set_fallback_charsets(o, charsets);
        return o;
    }();
    return options;
}

// Transfer-decoded content of a leaf part; -1 in *size on failure.
QByteArray part_bytes(GMimeObject* obj)
{
    if (!GMIME_IS_PART(obj))
        return {};
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(obj));
    if (!content)
        return {};
    Unref<GMimeStream> mem(g_mime_stream_mem_new());
    if (g_mime_data_wrapper_write_to_stream(content, mem.p) < 0)
        return {};
    GByteArray* arr = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.p));
    return QByteArray(reinterpret_cast<const char*>(arr->data), qsizetype(arr->len));
}

qint64 decoded_size(GMimeObject* obj)
{
    Unref<GMimeStream> null(g_mime_stream_null_new());
    if (GMIME_IS_PART(obj)) {
        GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(obj));
        return content ? qint64(g_mime_data_wrapper_write_to_stream(content, null.p)) : 0;
    }
    if (GMIME_IS_MESSAGE_PART(obj)) {
        GMimeMessage* m = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj));
        return m ? qint64(g_mime_object_write_to_stream(GMIME_OBJECT(m), nullptr, null.p)) : 0;
    }
    return 0;
}

QString owned(char* s)
{
    QString out = QString::fromUtf8(s);
    g_free(s);
    return out;
}

QString mime_type(GMimeObject* obj)
{
    GMimeContentType* ct = g_mime_object_get_content_type(obj);
    if (!ct)
        return QStringLiteral("text/plain");
    return owned(g_mime_content_type_get_mime_type(ct)).toLower();
}

QString header(GMimeObject* obj, const char* name)
{
    const char* v = g_mime_object_get_header(obj, name);
    return v ? QString::fromUtf8(v).trimmed() : QString();
}

// The decoded value of the last header of that name, as a message takes its
// subject; empty when there is none.
QString last_header_value(GMimeObject* obj, const char* name)
{
    GMimeHeaderList* list = g_mime_object_get_header_list(obj);
    const int n = list ? g_mime_header_list_get_count(list) : 0;
    for (int i = n - 1; i >= 0; --i) {
        GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
        if (h && g_ascii_strcasecmp(g_mime_header_get_name(h), name) == 0) {
            const char* v = g_mime_header_get_value(h);
            return v ? QString::fromUtf8(v) : QString();
        }
    }
    return {};
}

struct Walk {
    QString text, html;
    bool have_text = false, have_html = false;
    QHash<QString, QString> cids;
    QList<MailAttachment> attachments;

    void leaf(GMimeObject* obj, const QString& path)
    {
        const QString type = mime_type(obj);
        const char* disp = g_mime_object_get_disposition(obj);
        const bool attachment = disp && QByteArray(disp).toLower().contains("attachment");
        if (attachment) {
            const char* fn = g_mime_object_get_content_disposition_parameter(obj, "filename");
            if (!fn || !*fn)
                fn = g_mime_object_get_content_type_parameter(obj, "name");
            if (fn && *fn)
                attachments.append({QString::fromUtf8(fn), type, decoded_size(obj), path});
            return;
        }
        if (!GMIME_IS_PART(obj))
            return;
        if (type.startsWith(QLatin1String("image/"))) {
            const char* cid = g_mime_object_get_content_id(obj);
            if (cid && *cid)
                cids.insert(QString::fromUtf8(cid), QStringLiteral("data:%1;base64,%2")
                                                        .arg(type, QString::fromLatin1(part_bytes(obj).toBase64())));
            return;
        }
        const bool is_text = type == QLatin1String("text/plain"), is_html = type == QLatin1String("text/html");
        if ((is_text && have_text) || (is_html && have_html) || (!is_text && !is_html))
            return;
        const QString body =
            decode_text(part_bytes(obj), QByteArray(g_mime_object_get_content_type_parameter(obj, "charset")));
        if (is_text) {
            text = body;
            have_text = true;
        } else {
            html = body;
            have_html = true;
        }
    }

    void walk(GMimeObject* obj, const QString& path)
    {
        if (GMIME_IS_MULTIPART(obj)) {
            GMimeMultipart* mp = GMIME_MULTIPART(obj);
            const int n = g_mime_multipart_get_count(mp);
            for (int i = 0; i < n; ++i) {
                const QString sub = path.isEmpty() ? QString::number(i + 1) : path + u'.' + QString::number(i + 1);
                walk(g_mime_multipart_get_part(mp, i), sub);
            }
            return;
        }
        leaf(obj, path.isEmpty() ? QStringLiteral("1") : path);
    }
};

// The text of a multipart without parts: GMime's preamble, else the raw
// body after the header.
QString malformed_text(GMimeMultipart* mp, const QByteArray& raw)
{
    QByteArray bytes;
    if (const char* prologue = g_mime_multipart_get_prologue(mp))
        bytes = QByteArray(prologue);
    if (bytes.trimmed().isEmpty()) {
        qsizetype at = raw.indexOf("\r\n\r\n");
        qsizetype skip = 4;
        const qsizetype lf = raw.indexOf("\n\n");
        if (lf >= 0 && (at < 0 || lf < at)) {
            at = lf;
            skip = 2;
        }
        bytes = at >= 0 ? raw.mid(at + skip) : QByteArray();
    }
    QString text = utf8_or_1252(bytes);
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return text.trimmed().isEmpty() ? QString() : text.trimmed();
}

// ---- single-part messages without GMime's objects
//
// Most listed mail is one text part. Building GMime's object tree for it
// (a GObject per header, the content type, the part, its data wrapper and
// streams) costs several times what reading the few fields takes, so such a
// message is read here with the same decoding functions; anything this
// reader is not sure of goes to GMime.

bool field_name_char(char c)
{
    return c > 32 && c < 127 && c != ':';
}

struct Field {
    QByteArrayView name, value; // value: after the colon, folded lines included
};

// The head's fields and where the body starts; false where the head is not
// plain "Name: value" lines ended by an empty line.
bool split_head(QByteArrayView raw, QVarLengthArray<Field, 16>* fields, qsizetype* body_at)
{
    const char* const d = raw.data();
    const qsizetype n = raw.size();
    qsizetype at = 0;
    while (at < n) {
        if (d[at] == '\n') {
            *body_at = at + 1;
            return true;
        }
        if (d[at] == '\r') {
            if (at + 1 < n && d[at + 1] == '\n') {
                *body_at = at + 2;
                return true;
            }
            return false;
        }
        qsizetype colon = at;
        while (colon < n && field_name_char(d[colon]))
            ++colon;
        if (colon == at || colon >= n || d[colon] != ':')
            return false;
        const qsizetype value_at = colon + 1;
        qsizetype end = value_at;
        for (;;) {
            while (end < n && d[end] != '\n' && d[end] != '\r' && d[end] != '\0')
                ++end;
            if (end >= n || d[end] == '\0')
                return false; // no empty line after the head, or a NUL in it
            if (d[end] == '\r' && (end + 1 >= n || d[end + 1] != '\n'))
                return false;
            const qsizetype next = end + (d[end] == '\r' ? 2 : 1);
            if (next < n && (d[next] == ' ' || d[next] == '\t')) {
                end = next; // a folded line continues the field
                continue;
            }
            fields->append({raw.sliced(at, colon - at), raw.sliced(value_at, end - value_at)});
            at = next;
            break;
        }
    }
    return false;
}

bool plain_ascii(QByteArrayView v)
{
    for (const char c : v)
        if (uchar(c) < 32 || uchar(c) > 126)
            return false;
    return true;
}

// A field's value as GMime gives it: unfolded, encoded words decoded, raw
// 8-bit words read as its parser reads them.
QString field_text(QByteArrayView raw)
{
    // One line of printable ASCII without an encoded word: unfolding only
    // trims it and decoding leaves it as it stands.
    if (plain_ascii(raw) && !raw.contains("=?"))
        return QString::fromLatin1(raw.trimmed());
    const QByteArray z = raw.toByteArray(); // NUL-terminated for GMime
    char* unfolded = g_mime_utils_header_unfold(z.constData());
    char* decoded = g_mime_utils_header_decode_text(parser_options(), unfolded);
    g_free(unfolded);
    return owned(decoded);
}

// "type/subtype" and the charset of a Content-Type value of plain tokens;
// false for comments, encoded or continued parameters, escapes and
// anything else left to GMime.
bool simple_content_type(QByteArrayView v, QByteArray* type, QByteArray* charset)
{
    const auto token_char = [](char c) {
        return c > 32 && c < 127 && !std::strchr("()<>@,;:\\\"/[]?=", c);
    };
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    qsizetype i = 0;
    const qsizetype n = v.size();
    const auto skip = [&] {
        while (i < n && blank(v[i]))
            ++i;
    };
    const auto token = [&] {
        const qsizetype from = i;
        while (i < n && token_char(v[i]))
            ++i;
        return v.sliced(from, i - from);
    };
    skip();
    const QByteArrayView major = token();
    if (major.isEmpty() || i >= n || v[i] != '/')
        return false;
    ++i;
    const QByteArrayView minor = token();
    if (minor.isEmpty())
        return false;
    *type = (major.toByteArray() + '/' + minor.toByteArray()).toLower();
    bool have_charset = false;
    for (;;) {
        skip();
        if (i >= n)
            return true;
        if (v[i] != ';')
            return false;
        ++i;
        skip();
        if (i >= n)
            return true;
        const QByteArrayView name = token();
        if (name.isEmpty() || name.contains('*'))
            return false;
        skip();
        if (i >= n || v[i] != '=')
            return false;
        ++i;
        skip();
        QByteArrayView value;
        if (i < n && v[i] == '"') {
            const qsizetype from = ++i;
            while (i < n && v[i] != '"' && v[i] != '\\' && uchar(v[i]) >= 32 && uchar(v[i]) < 127)
                ++i;
            if (i >= n || v[i] != '"')
                return false;
            value = v.sliced(from, i - from);
            ++i;
        } else {
            value = token();
            if (value.isEmpty())
                return false;
        }
        if (value.contains("=?"))
            return false;
        if (name.compare("charset", Qt::CaseInsensitive) == 0) {
            if (have_charset)
                return false;
            have_charset = true;
            *charset = value.toByteArray();
        }
    }
}

// The transfer-decoded bytes of a body in one of the encodings GMime's
// basic filter decodes; nullopt for any other encoding.
std::optional<QByteArray> transfer_decoded(QByteArrayView body, QByteArrayView encoding)
{
    const QByteArray e = encoding.trimmed().toByteArray().toLower();
    if (e.isEmpty() || e == "7bit" || e == "8bit" || e == "binary")
        return body.toByteArray();
    GMimeContentEncoding kind;
    if (e == "quoted-printable")
        kind = GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE;
    else if (e == "base64")
        kind = GMIME_CONTENT_ENCODING_BASE64;
    else
        return std::nullopt;
    GMimeEncoding state;
    g_mime_encoding_init_decode(&state, kind);
    QByteArray out(qsizetype(g_mime_encoding_outlen(&state, size_t(body.size()))), Qt::Uninitialized);
    const size_t len = g_mime_encoding_flush(&state, body.data(), size_t(body.size()), out.data());
    out.truncate(qsizetype(len));
    return out;
}

std::optional<ParsedMail> parse_single_part(const QByteArray& raw)
{
    QVarLengthArray<Field, 16> fields;
    qsizetype body_at = 0;
    if (!split_head(raw, &fields, &body_at))
        return std::nullopt;
    const Field *subject = nullptr, *from = nullptr, *to = nullptr, *date = nullptr, *type = nullptr,
                *encoding = nullptr;
    const auto is = [](const Field& f, const char* name) { return f.name.compare(name, Qt::CaseInsensitive) == 0; };
    for (const Field& f : fields) {
        if (is(f, "Subject"))
            subject = &f; // the last one counts
        else if (is(f, "From"))
            from = from ? from : &f;
        else if (is(f, "To"))
            to = to ? to : &f;
        else if (is(f, "Date"))
            date = date ? date : &f;
        else if (is(f, "Content-Type")) {
            if (type)
                return std::nullopt;
            type = &f;
        } else if (is(f, "Content-Transfer-Encoding")) {
            if (encoding)
                return std::nullopt;
            encoding = &f;
        } else if (is(f, "Content-Disposition") || is(f, "Content-Id"))
            return std::nullopt;
    }
    QByteArray mime = "text/plain", charset;
    if (type && !simple_content_type(type->value, &mime, &charset))
        return std::nullopt;
    const bool html = mime == "text/html";
    if (!html && mime != "text/plain")
        return std::nullopt;
    const std::optional<QByteArray> bytes =
        transfer_decoded(QByteArrayView(raw).sliced(body_at), encoding ? encoding->value : QByteArrayView());
    if (!bytes)
        return std::nullopt;
    ParsedMail out;
    if (subject)
        out.subject = field_text(subject->value);
    if (from)
        out.from = field_text(from->value).trimmed();
    if (to)
        out.to = field_text(to->value).trimmed();
    if (date)
        out.date = field_text(date->value).trimmed();
    out.body_type = html ? QStringLiteral("html") : QStringLiteral("text");
    out.body = decode_text(*bytes, charset);
    out.ok = true;
    return out;
}

} // namespace

QString unreadable_note()
{
    return quendal::tr("[Hinweis: Diese Nachricht konnte nicht gelesen werden und wird als Rohtext angezeigt.]");
}

QString unreadable_body(const QByteArray& raw)
{
    QString text = utf8_or_1252(raw);
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return unreadable_note() + QStringLiteral("\n\n") + text;
}

QString malformed_note()
{
    return quendal::tr("[Hinweis: Diese Nachricht ist fehlerhaft aufgebaut und wird unformatiert als Text angezeigt.]");
}

QString decode_text(const QByteArray& bytes, const QByteArray& charset)
{
    const QByteArray cs = charset.trimmed().toLower();
    if (cs == "utf-8" || cs == "utf8")
        return utf8_dropping(bytes);
    // No charset, or ASCII (which has no byte above 0x7F): the bytes tell.
    if (cs.isEmpty() || cs == "us-ascii" || cs == "ascii")
        return utf8_or_1252(bytes);
    ensure_gmime();
    const char* canon = g_mime_charset_iconv_name(cs.constData());
    gsize written = 0;
    GError* err = nullptr;
    gchar* out = g_convert(bytes.constData(), gssize(bytes.size()), "UTF-8", canon ? canon : cs.constData(), nullptr,
                           &written, &err);
    if (!out) {
        if (err)
            g_error_free(err);
        return utf8_or_1252(bytes);
    }
    QString s = QString::fromUtf8(out, qsizetype(written));
    g_free(out);
    return s;
}

QString decode_header(const QByteArray& value)
{
    if (value.isEmpty())
        return {};
    char* d = g_mime_utils_header_decode_text(parser_options(), value.constData());
    return owned(d);
}

namespace {

// A message stored from an mbox file may still begin with its separator
// line ("From sender date"), which is no header; "From : sender" is one.
QByteArray without_mbox_line(const QByteArray& raw)
{
    if (!raw.startsWith("From "))
        return raw;
    qsizetype after = 5;
    while (after < raw.size() && (raw.at(after) == ' ' || raw.at(after) == '\t'))
        ++after;
    if (after < raw.size() && raw.at(after) == ':')
        return raw;
    const qsizetype eol = raw.indexOf('\n');
    return eol < 0 ? QByteArray() : raw.mid(eol + 1);
}

ParsedMail parse_with_gmime(const QByteArray& raw);

} // namespace

ParsedMail parse_mail(const QByteArray& raw_message)
{
    ensure_gmime();
    const QByteArray raw = without_mbox_line(raw_message);
    if (auto simple = parse_single_part(raw))
        return *simple;
    return parse_with_gmime(raw);
}

ParsedMail parse_mail_mime(const QByteArray& raw_message)
{
    ensure_gmime();
    return parse_with_gmime(without_mbox_line(raw_message));
}

namespace {

ParsedMail parse_with_gmime(const QByteArray& raw)
{
    ParsedMail out;
    Unref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.constData(), size_t(raw.size())));
    Unref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.p));
    // The message is read as one MIME part with all its headers: a
    // GMimeMessage would also parse every address list and the date into
    // objects of their own (a third of the parse), and none of them is used.
    Unref<GMimeObject> msg(g_mime_parser_construct_part(parser.p, parser_options()));
    if (!msg.p)
        return out;
    GMimeObject* top = msg.p;
    out.subject = last_header_value(top, "Subject");
    out.from = header(top, "From");
    out.to = header(top, "To");
    out.date = header(top, "Date");

    Walk w;
    GMimeObject* body = top;
    if (body) {
        if (GMIME_IS_MULTIPART(body)) {
            w.walk(body, QString());
            if (!w.have_text && !w.have_html && w.attachments.isEmpty() && w.cids.isEmpty()) {
                // No part at all (a boundary that never occurs, or none
                // declared): what the message holds is shown as it stands.
                const QString found = malformed_text(GMIME_MULTIPART(body), raw);
                if (!found.isEmpty()) {
                    w.text = malformed_note() + QStringLiteral("\n\n") + found;
                    w.have_text = true;
                }
            }
        } else if (GMIME_IS_PART(body)) {
            // A single part is the body whatever its disposition says.
            const QString type = mime_type(body);
            const QString text =
                decode_text(part_bytes(body), QByteArray(g_mime_object_get_content_type_parameter(body, "charset")));
            const char* disp = g_mime_object_get_disposition(body);
            const bool attachment = disp && QByteArray(disp).toLower().contains("attachment");
            if (attachment)
                w.leaf(body, QStringLiteral("1"));
            else if (type == QLatin1String("text/html")) {
                w.html = text;
                w.have_html = true;
            } else {
                w.text = text;
                w.have_text = true;
            }
        } else {
            w.leaf(body, QStringLiteral("1"));
        }
    }
    if (w.have_html) {
        QString html = w.html;
        for (auto it = w.cids.constBegin(); it != w.cids.constEnd(); ++it) {
            const QRegularExpression re(QStringLiteral("src=([\"'])cid:%1\\1").arg(QRegularExpression::escape(it.key())),
                                        QRegularExpression::CaseInsensitiveOption);
            html.replace(re, QStringLiteral("src=\"%1\"").arg(it.value()));
        }
        out.body_type = QStringLiteral("html");
        out.body = html;
    } else {
        out.body_type = QStringLiteral("text");
        out.body = w.text;
    }
    out.attachments = w.attachments;
    out.ok = true;
    return out;
}

} // namespace

std::optional<QByteArray> decode_part(const QByteArray& mime_header, const QByteArray& body)
{
    ensure_gmime();
    QByteArray raw = mime_header;
    if (!raw.endsWith("\r\n\r\n") && !raw.endsWith("\n\n"))
        raw.append("\r\n");
    raw.append(body);
    Unref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.constData(), size_t(raw.size())));
    Unref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.p));
    Unref<GMimeObject> part(g_mime_parser_construct_part(parser.p, nullptr));
    if (!part.p)
        return std::nullopt;
    if (GMIME_IS_PART(part.p))
        return part_bytes(part.p);
    return body; // message/rfc822 and the like: the bytes as they stand
}

QString repair_text(const QString& text)
{
    if (!text.contains(QChar(0xC3)))
        return text;
    bool latin1 = true;
    for (const QChar c : text)
        if (c.unicode() > 0xff) {
            latin1 = false;
            break;
        }
    if (latin1)
        if (auto s = utf8_strict(text.toLatin1()))
            return *s;
    ensure_gmime();
    const QByteArray u = text.toUtf8();
    gsize written = 0;
    GError* err = nullptr;
    gchar* cp = g_convert(u.constData(), gssize(u.size()), "WINDOWS-1252", "UTF-8", nullptr, &written, &err);
    if (!cp) {
        if (err)
            g_error_free(err);
        return text;
    }
    const QByteArray bytes(cp, qsizetype(written));
    g_free(cp);
    if (auto s = utf8_strict(bytes))
        return *s;
    return text;
}

} // namespace quendal::mail
