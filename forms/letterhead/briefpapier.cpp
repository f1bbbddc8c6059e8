/*
 * Keeps the practice's letterhead, a record of header, footer and follow-up header as HTML, on the
 * server and as a copy on this computer. laden() asks the cache, then the server, then the local
 * copy, and notes in "quelle" where the result came from; a filled server record refreshes the
 * local copy. After a save gespeichert() empties the cache and turns both outcomes into one
 * message. Records pass through normalisieren() on the way in and out. The rest converts images to
 * data URIs and builds ready-made templates from the practice data.
 */
#include "forms/letterhead/briefpapier.h"

#include "core/clock.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/paths.h"
#include "core/process/logging.h"
#include "core/session/config.h"
#include "forms/api/forms_api.h"
#include "forms/print/safe_text_document.h"

#include <QBuffer>
#include <QMutex>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <exception>

namespace quendal::briefpapier {

namespace {

const Logger& briefpapier_log()
{
    static const Logger logger("quendal.briefpapier");
    return logger;
}

const QString kHeader = QStringLiteral("header_html");
const QString kFooter = QStringLiteral("footer_html");
const QString kFollowup = QStringLiteral("followup_html");
const QString kFlag = QStringLiteral("show_kalvoria_credit");
const QString kVersion = QStringLiteral("version");
const QString kQuelle = QStringLiteral("quelle");

// The one cached letterhead; GUI thread only.
struct Cache {
    // Empty until the first laden() and after cache_leeren().
    std::optional<QJsonObject> record;
    // Time at which the stored laden() began, so the age includes the duration of the request.
    qint64 stored_ms = 0;
    QString fehler; // why the server's letterhead is not in `record`
};
// Read on workers and the GUI thread alike.
QMutex& cache_lock()
{
    static QMutex m;
    return m;
}
// The reference may be used only while cache_lock() is held.
Cache& cache()
{
    static Cache c;
    return c;
}

// Strings pass unchanged, null and missing become empty, and other JSON types become their text,
// so a part is a string in any case.
QString part_text(const QJsonValue& v)
{
    if (v.isString())
        return v.toString();
    if (v.isNull() || v.isUndefined())
        return QString();
    return json_text(v);
}

QJsonObject error_object(const QString& text)
{
    return QJsonObject{{QStringLiteral("error"), text}};
}

// Builds a failed answer in the shape of a server refusal, a record with "error", so that callers
// read the message in the same way.
servcon::ApiReply error_reply(const QString& text, int status)
{
    servcon::ApiReply r;
    r.value = error_object(text);
    r.http_status = status;
    return r;
}

// The answers of both letterhead calls. send_request has already made the
// second attempt after a 401.
servcon::ApiReply read_answer(const servcon::ApiReply& out, bool put)
{
    const int status = out.http_status;
    // Status 0 means that no HTTP answer came.
    if (status == 0) {
        briefpapier_log().error(QStringLiteral("Briefpapier: keine Antwort vom Server: %1").arg(out.error()));
        servcon::ApiReply r = error_reply(QStringLiteral("Der Server ist nicht erreichbar."), 0);
        r.unanswered = out.unanswered; // sent without answer: the save helper settles it by reading
        return r;
    }
    if (status == 401)
        return error_reply(QStringLiteral("Die Anmeldung ist abgelaufen. Bitte neu anmelden."), status);
    // The "forbidden" mark lets a caller tell the missing right from other failures without
    // comparing texts. A 403 while reading does not come here and ends in ai_refusal() below.
    if (status == 403 && put) {
        servcon::ApiReply r =
            error_reply(QStringLiteral("Das Briefpapier der Praxis darf nur ein Administrator ändern."), status);
        QJsonObject o = r.object();
        o.insert(QStringLiteral("forbidden"), true);
        r.value = o;
        return r;
    }
    if (status == 404)
        return error_reply(
            QStringLiteral("Der Server kennt noch kein praxisweites Briefpapier. Bitte den Server aktualisieren."),
            status);
    // A 2xx that is not a record (a proxy's page) is the failure it names.
    if (status >= 200 && status < 300)
        return out.expect(servcon::Expect::Object);
    return forms::ai_refusal(out);
}

QString trimmed_text(const QJsonObject& o, const char* key)
{
    return json_text(o.value(QLatin1String(key))).trimmed();
}

// The order of the keys is their rank: the first one with text after trimming wins, and the result
// is empty if none has any.
QString first_filled(const QJsonObject& o, std::initializer_list<const char*> keys)
{
    for (const char* k : keys) {
        const QString v = trimmed_text(o, k);
        if (!v.isEmpty())
            return v;
    }
    return QString();
}

QString or_default(const QString& v, const QString& fallback)
{
    return v.isEmpty() ? fallback : v;
}

// Undoes esc() for an attribute value. "&amp;" must come last: "&amp;lt;" stands for the text
// "&lt;", and if the ampersand were replaced first, the next step would turn it into "<".
QString unescape_attribute(QString s)
{
    s.replace(QLatin1String("&quot;"), QLatin1String("\""));
    s.replace(QLatin1String("&#39;"), QLatin1String("'"));
    s.replace(QLatin1String("&#x27;"), QLatin1String("'"));
    s.replace(QLatin1String("&lt;"), QLatin1String("<"));
    s.replace(QLatin1String("&gt;"), QLatin1String(">"));
    s.replace(QLatin1String("&amp;"), QLatin1String("&"));
    return s;
}

const QString P0 = QStringLiteral("margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px;");
// Built from P0 when the program starts. Constants of one source file are initialised from top to
// bottom, so P0 has to stay above this line.
const QString kEmptyParagraph = QStringLiteral("<p style=\"-qt-paragraph-type:empty; ") + P0 + QStringLiteral("\"><br /></p>");
const QString kTable = QStringLiteral("<table width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\">");

// body is inserted as HTML, so plain text must have gone through esc() before. The three values
// are set by one arg() call on purpose: chained calls would take a "%2" inside a practice name for
// a place marker and fill it.
QString para(const QString& extra_style, const QString& body, const QString& align = QString())
{
    QString open = QStringLiteral("<p");
    if (!align.isEmpty())
        open += QStringLiteral(" align=\"%1\"").arg(align);
    return open + QStringLiteral(" style=\"%1%2\">%3</p>").arg(P0, extra_style, body);
}

QString span(const QString& style, const QString& body)
{
    return QStringLiteral("<span style=\"%1\">%2</span>").arg(style, body);
}

// Gives the shortest form for a style value: 1.5 becomes "1.5" and 2.0 becomes "2", with a point
// in any locale.
QString number(double v)
{
    return QString::number(v, 'g', 6);
}

} // namespace

// normalisieren() and ist_leer() both run over this list, so a part added here is carried along
// and counted by both.
const QStringList& TEILE()
{
    static const QStringList parts{kHeader, kFooter, kFollowup};
    return parts;
}

// ---------------------------------------------------------------- record

QJsonObject leer()
{
    // The base of each normalised record: the credit flag is on unless a record says otherwise.
    return QJsonObject{{kVersion, 1}, {kHeader, QString()}, {kFooter, QString()}, {kFollowup, QString()}, {kFlag, true}};
}

// Starts from leer() and takes over only the parts and the flag. Unknown keys such as "quelle" are
// dropped, and the version is the one from leer().
QJsonObject normalisieren(const QJsonObject& record)
{
    QJsonObject out = leer();
    for (const QString& part : TEILE())
        out.insert(part, part_text(record.value(part)));
    if (record.contains(kFlag))
        out.insert(kFlag, json_truthy(record.value(kFlag)));
    return out;
}

// Decides whether a part would show something. An image counts as content without any text, and
// this test comes first because it spares building a document. Markup without visible text, such
// as an empty paragraph, counts as empty.
bool teil_gefuellt(const QString& html)
{
    if (html.contains(QLatin1String("<img"), Qt::CaseInsensitive))
        return true;
    if (html.trimmed().isEmpty())
        return false;
    SafeTextDocument doc;
    doc.setHtml(html);
    // Non-breaking spaces count as blank, so a part holding only a rule is empty.
    return !doc.toPlainText().replace(QChar::Nbsp, QLatin1Char(' ')).trimmed().isEmpty();
}

// The flag and the version play no part here: a record with three blank parts is empty whatever
// else it holds.
bool ist_leer(const QJsonObject& record)
{
    for (const QString& part : TEILE())
        if (teil_gefuellt(part_text(record.value(part))))
            return false;
    return true;
}

// ---------------------------------------------------------------- local copy

QString ordner()
{
    // The folder of the configured letterhead file is used only if it exists already; it is not
    // created. The configuration folder is the second choice and is created if necessary. An empty
    // result means that there is no place for a local copy, and the callers must check for it
    // before they build a path.
    const QString own = QFileInfo(config::letterhead_file()).absolutePath();
    if (QFileInfo(own).isDir())
        return own;
    const QString fallback = config_dir();
    if (QFileInfo(fallback).isDir() || ensure_private_dir(fallback))
        return fallback;
    briefpapier_log().error(QStringLiteral("Briefpapier-Ordner nicht verfügbar: %1").arg(fallback));
    return QString();
}

QString lokale_datei()
{
    const QString dir = ordner();
    return dir.isEmpty() ? QString() : dir + QStringLiteral("/briefpapier.json");
}

QString alte_html_datei()
{
    const QString dir = ordner();
    return dir.isEmpty() ? QString() : dir + QStringLiteral("/briefpapier.html");
}

// Tries the JSON record first, then the HTML file, which holds a header only, and ends with the
// empty record. An unreadable JSON file is logged and does not end the search, so the header can
// still come from the HTML file. The caller gets a usable record in each case and learns of a
// failure only through the log.
QJsonObject lokal_laden()
{
    const QString json_path = lokale_datei();
    if (json_path.isEmpty())
        return leer();
    if (QFileInfo::exists(json_path)) {
        const std::optional<QJsonValue> v = read_json_file(json_path);
        if (v && v->isObject())
            return normalisieren(v->toObject());
        briefpapier_log().warning(QStringLiteral("Lokales Briefpapier nicht lesbar: %1").arg(json_path));
    }
    const QString html_path = alte_html_datei();
    QFile html(html_path);
    if (html.exists()) {
        if (html.open(QIODevice::ReadOnly)) {
            QJsonObject out = leer();
            out.insert(kHeader, QString::fromUtf8(html.readAll()));
            return out;
        }
        briefpapier_log().warning(QStringLiteral("Lokaler Briefkopf nicht lesbar: %1 - %2").arg(html_path, html.errorString()));
    }
    return leer();
}

// Writes the complete record as JSON and its header once more as HTML, the file lokal_laden()
// falls back to. It returns true only if both were written; if the second write fails, the JSON
// file already holds the new record. why may be null and is set only on failure.
bool lokal_speichern(const QJsonObject& record, QString* why)
{
    const QString json_path = lokale_datei();
    if (json_path.isEmpty()) {
        if (why)
            *why = quendal::tr("Kein Ordner für das Briefpapier auf diesem Rechner.");
        return false;
    }
    // Normalising here keeps "quelle", which laden() has added, out of the file.
    const QJsonObject rec = normalisieren(record);
    QString error;
    if (!write_file_atomic(json_path, json_dump(rec, 0), false, &error)) {
        briefpapier_log().error(QStringLiteral("Briefpapier nicht gespeichert: %1 - %2").arg(json_path, error));
        if (why)
            *why = error;
        return false;
    }
    const QString html_path = alte_html_datei();
    if (!write_file_atomic(html_path, rec.value(kHeader).toString().toUtf8(), false, &error)) {
        briefpapier_log().error(QStringLiteral("Briefkopf nicht gespeichert: %1 - %2").arg(html_path, error));
        if (why)
            *why = error;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- server

servcon::ApiReply get_letterhead()
{
    return read_answer(servcon::send_request("GET", QStringLiteral("letterhead"), std::nullopt,
                                             std::chrono::milliseconds(interval_ms("briefpapier.GET_TIMEOUT", 8000))),
                       false);
}

// The write is handed 30000 ms where the read gets 8000. With put set, a 403 becomes the message
// about the administrator.
servcon::ApiReply save_letterhead(const QJsonObject& record)
{
    return read_answer(servcon::send_request("PUT", QStringLiteral("letterhead"), QJsonValue(record),
                                             std::chrono::milliseconds(interval_ms("briefpapier.PUT_TIMEOUT", 30000))),
                       true);
}

// ---------------------------------------------------------------- loading, saving

void cache_leeren()
{
    QMutexLocker lock(&cache_lock());
    cache() = Cache{};
}

// Returns a record in any case; whether the server's state is known shows in fehler alone. neu
// skips the cache but still refills it. A failed read is cached as well, together with its
// message, so an unreachable server is not asked again on each call until CACHE_SEKUNDEN have
// passed.
QJsonObject laden(bool neu, QString* fehler)
{
    const qint64 now = clock().now_msecs();
    {
        // The lock covers only the look into the cache and is free again before the request, so a
        // slow server does not hold up other callers. Two calls may therefore both ask the server,
        // and the later one to finish fills the cache.
        QMutexLocker lock(&cache_lock());
        const Cache& c = cache();
        if (!neu && c.record && now - c.stored_ms < qint64(CACHE_SEKUNDEN) * 1000) {
            if (fehler)
                *fehler = c.fehler;
            return *c.record;
        }
    }

    servcon::ApiReply answer;
    // An exception is turned into an answer with status 0, so it takes the same way to the local
    // copy as a server that does not answer.
    try {
        answer = get_letterhead();
    } catch (const std::exception& e) {
        answer = error_reply(QString::fromUtf8(e.what()), 0);
    }

    QJsonObject result;
    QString why;
    // A record with "error" counts as a failure even if the status was good.
    if (answer.ok && answer.value.isObject() && !answer.object().contains(QStringLiteral("error"))) {
        result = normalisieren(answer.object());
        if (!ist_leer(result)) {
            result.insert(kQuelle, QStringLiteral("server"));
            // Only a filled record is written to the local copy; an empty answer never overwrites
            // it.
            lokal_speichern(result);
        } else {
            // The server answered but has nothing to show: a filled local copy is preferred,
            // marked "lokal", and fehler stays empty.
            const QJsonObject local = lokal_laden();
            if (!ist_leer(local)) {
                result = local;
                result.insert(kQuelle, QStringLiteral("lokal"));
            } else {
                result.insert(kQuelle, QStringLiteral("leer"));
            }
        }
    } else {
        if (answer.is_error())
            briefpapier_log().warning(QStringLiteral("Briefpapier vom Server nicht geladen: %1").arg(answer.error()));
        // None on the server yet is an answer; anything else leaves the
        // practice's letterhead unknown.
        if (answer.http_status != 404) {
            why = answer.error();
            if (why.isEmpty())
                why = quendal::tr("Keine Antwort vom Server");
        }
        // lokal_laden() returns a normalised record without "quelle", so the source must be set
        // after it.
        result = lokal_laden();
        result.insert(kQuelle, ist_leer(result) ? QStringLiteral("leer") : QStringLiteral("lokal"));
    }
    QMutexLocker lock(&cache_lock());
    Cache& c = cache();
    c.record = result;
    c.stored_ms = now;
    c.fehler = why;
    // Also set on success, to an empty text, so that a message from an earlier call does not
    // remain in the caller's variable.
    if (fehler)
        *fehler = why;
    return result;
}

// Describes to the edit helper how the letterhead is read, unpacked and written. The functions
// capture nothing, so the route can be copied and kept.
edit::Route letterhead_route()
{
    edit::Route route;
    route.read = [] {
        servcon::ApiReply r = get_letterhead();
        // No letterhead on the server yet is an empty one, not one deleted.
        if (!r.ok && r.http_status == 404) {
            r.ok = true;
            r.value = leer();
        }
        return r;
    };
    // A value that is not a record becomes the empty letterhead, because toObject() then yields an
    // empty object.
    route.unwrap = [](const QJsonValue& v) { return normalisieren(v.toObject()); };
    route.unwrap_keeps_version = true;
    route.whole = true;
    // Extra keys in the body are dropped before the write, so only the known fields reach the
    // server.
    route.write = [](const QJsonObject& body) { return save_letterhead(normalisieren(body)); };
    return route;
}

// Three outcomes are possible. If the server accepted, ok and server are true and "lokal" tells
// about the copy. If only the local copy succeeded, ok is true but server is false, so a caller
// that needs the practice-wide state must look at server. If neither worked, both are false.
QJsonObject gespeichert(const servcon::ApiReply& answer, bool local_ok, const QString& local_error)
{
    // Emptied on failure too: the local copy may have changed, and the next laden() has to read
    // anew.
    cache_leeren();
    if (answer.ok && !(answer.value.isObject() && answer.object().contains(QStringLiteral("error")))) {
        QString meldung = quendal::tr("Das Briefpapier wurde für die ganze Praxis gespeichert.");
        // Printing without a server uses the local copy: that it is still
        // the previous letterhead must not go unsaid.
        if (!local_ok)
            meldung += QLatin1Char('\n')
                       + quendal::tr("Die Kopie auf diesem Rechner wurde nicht geschrieben: {0}")
                             .replace(QStringLiteral("{0}"), local_error);
        return QJsonObject{{QStringLiteral("ok"), true},
                           {QStringLiteral("server"), true},
                           {QStringLiteral("lokal"), local_ok},
                           {QStringLiteral("meldung"), meldung}};
    }
    QString f = answer.error();
    if (f.isEmpty())
        f = quendal::tr("unbekannter Fehler");
    // From here on the server has not accepted the record; the local copy alone decides between a
    // partial success and a failure.
    if (local_ok)
        return QJsonObject{
            {QStringLiteral("ok"), true},
            {QStringLiteral("server"), false},
            // The server answered that this copy is the one to keep (no right
            // to change the practice's letterhead, or none on the server yet).
            {QStringLiteral("nur_lokal"), answer.http_status == 403 || answer.http_status == 404},
            {QStringLiteral("meldung"),
             quendal::tr("Das Briefpapier wurde nur auf diesem Rechner gespeichert.\n({0})").replace(QStringLiteral("{0}"), f)}};
    return QJsonObject{
        {QStringLiteral("ok"), false},
        {QStringLiteral("server"), false},
        {QStringLiteral("meldung"),
         quendal::tr("Das Briefpapier konnte nicht gespeichert werden: {0}").replace(QStringLiteral("{0}"), f)}};
}

// ---------------------------------------------------------------- images

QString bild_zu_data_uri(const QImage& image, int max_breite)
{
    if (image.isNull())
        return QString();
    const QImage scaled =
        image.width() > max_breite ? image.scaledToWidth(max_breite, Qt::SmoothTransformation) : image;
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!scaled.save(&buffer, "PNG"))
        return QString();
    return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
}

// Accepts only base64 data of an image type written directly after "data:"; a "data:text/html" URI
// or a plain file name gives a null image. So does a payload that cannot be decoded.
QImage data_uri_zu_bild(const QString& uri)
{
    static const QRegularExpression form(QStringLiteral("^data:image/[A-Za-z0-9.+-]+;base64,"),
                                         QRegularExpression::CaseInsensitiveOption);
    if (!form.match(uri).hasMatch())
        return {};
    QByteArray payload;
    if (!decode_data_url(uri, &payload))
        return {};
    return QImage::fromData(payload);
}

// Makes the HTML independent of the document's image store: each image with a name as source is
// embedded as a data URI. The text between the matches is copied unchanged, with last marking how
// far the copy has come.
QString html_mit_bildern(const SafeTextDocument& document)
{
    // Group 1 is the tag up to and including the equals sign, group 2 the value with its quotes,
    // groups 3 and 4 the value inside double or single quotes. Only the value is exchanged, so
    // width and other attributes survive.
    static const QRegularExpression img(
        QStringLiteral("(<img\\b[^>]*?\\bsrc\\s*=\\s*)(\"([^\"]*)\"|'([^']*)')"),
        QRegularExpression::CaseInsensitiveOption);
    const QString html = document.toHtml();
    QString out;
    out.reserve(html.size());
    qsizetype last = 0;
    QRegularExpressionMatchIterator it = img.globalMatch(html);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        const QString raw = m.captured(2).startsWith(QLatin1Char('"')) ? m.captured(3) : m.captured(4);
        // The document knows the image by its real name: the source "a&amp;b.png" in the HTML has
        // to be looked up as "a&b.png".
        const QString src = unescape_attribute(raw);
        out += QStringView(html).mid(last, m.capturedStart(0) - last);
        last = m.capturedEnd(0);
        QString uri;
        if (!src.isEmpty() && !src.startsWith(QLatin1String("data:"), Qt::CaseInsensitive))
            uri = bild_zu_data_uri(document.image_for(src));
        // Images that are data URIs already, have an empty source or cannot be converted keep
        // their tag as it was.
        if (uri.isEmpty())
            out += m.captured(0);
        else
            out += m.captured(1) + QLatin1Char('"') + uri + QLatin1Char('"');
    }
    // Adds the rest after the last image, or the whole text if there was none.
    out += QStringView(html).mid(last);
    return out;
}

// No logo gives an empty string, and vorlagen() takes that as the sign to leave out the logo and
// its spacing.
QString logo_html(const QString& data_uri, int breite)
{
    if (data_uri.isEmpty())
        return QString();
    return QStringLiteral("<img src=\"%1\" width=\"%2\" />").arg(esc(data_uri)).arg(breite);
}

// ---------------------------------------------------------------- practice data

QString esc(const QString& text)
{
    // Each character is looked at once, so the ampersands written here are not escaped again. A
    // second call on the result would do it, turning "&amp;" into "&amp;amp;"; text must pass
    // through here exactly once.
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '&': out += QLatin1String("&amp;"); break;
        case '<': out += QLatin1String("&lt;"); break;
        case '>': out += QLatin1String("&gt;"); break;
        case '"': out += QLatin1String("&quot;"); break;
        case '\'': out += QLatin1String("&#x27;"); break;
        default: out += c;
        }
    }
    return out;
}

// Joins only the filled fields, so a missing title leaves no leading blank. With none filled, a
// sample name shows where the real one belongs.
QString arztname()
{
    const QJsonObject user = config::user();
    QStringList parts;
    for (const char* key : {"title", "prename", "name"}) {
        const QString v = trimmed_text(user, key);
        if (!v.isEmpty())
            parts << v;
    }
    return or_default(parts.join(QLatin1Char(' ')), QStringLiteral("Dr. med. Vorname Nachname"));
}

// Collects unescaped texts; the escaping happens later in v(). Reads from the server, once for the
// practice and, if that record has no e-mail address, a second time for the mail accounts, of
// which only the first is looked at.
QJsonObject praxisdaten()
{
    const QJsonValue practice_value = servcon::get_jsondata(QStringLiteral("settings/praxis"), QStringLiteral("1"));
    const QJsonObject p = practice_value.isObject() ? practice_value.toObject() : QJsonObject();
    QString email = trimmed_text(p, "email");
    if (email.isEmpty()) {
        const QJsonValue accounts = servcon::get_jsondata(QStringLiteral("settings/praxismail/all"), QString());
        const QJsonArray list = accounts.toArray();
        if (!list.isEmpty() && list.first().isObject())
            email = trimmed_text(list.first().toObject(), "email");
    }
    // Postcode and place become one line: "12345" and "Musterstadt" give "12345 Musterstadt", and
    // one of them alone stands without a blank.
    QStringList ort;
    for (const char* key : {"plz", "location"}) {
        const QString v = trimmed_text(p, key);
        if (!v.isEmpty())
            ort << v;
    }
    // Fields that a letterhead needs get a visible sample text when they are empty. "fach", "fax"
    // and "web" stay empty instead, so that the templates can leave them out.
    return QJsonObject{
        {QStringLiteral("name"), or_default(trimmed_text(p, "name"), QStringLiteral("Praxis/Klinik Name"))},
        {QStringLiteral("fach"), first_filled(p, {"specialization", "fachrichtung"})},
        {QStringLiteral("arzt"), arztname()},
        {QStringLiteral("strasse"), or_default(trimmed_text(p, "street"), QStringLiteral("Straße und Hausnummer"))},
        {QStringLiteral("ort"), or_default(ort.join(QLatin1Char(' ')), QStringLiteral("PLZ Ort"))},
        {QStringLiteral("telefon"), or_default(trimmed_text(p, "phone"), QStringLiteral("[Telefon]"))},
        {QStringLiteral("fax"), trimmed_text(p, "fax")},
        {QStringLiteral("email"), or_default(email, QStringLiteral("[E-Mail]"))},
        {QStringLiteral("web"), first_filled(p, {"web", "website"})},
    };
}

// ---------------------------------------------------------------- templates

namespace {

// Escaped value of the practice data.
QString v(const QJsonObject& d, const char* key)
{
    return esc(d.value(QLatin1String(key)).toString());
}

} // namespace

// Returns finished HTML: the values are escaped already, and trenner is inserted as it is, so it
// may be "<br>" for lines or " · " for a single row. Phone and e-mail are listed in any case, fax
// and web only if filled.
QString kontakt_zeilen(const QJsonObject& d, const QString& trenner)
{
    QStringList lines{QStringLiteral("Telefon ") + v(d, "telefon")};
    if (!v(d, "fax").isEmpty())
        lines << QStringLiteral("Fax ") + v(d, "fax");
    lines << QStringLiteral("E-Mail ") + v(d, "email");
    if (!v(d, "web").isEmpty())
        lines << v(d, "web");
    return lines.join(trenner);
}

QString linie_html(const QString& farbe, double dicke_pt, int abstand_px)
{
    // Qt's rich text draws <hr> without colour; a one-cell table does.
    return QStringLiteral("<table width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" "
                          "style=\"margin-top:%1px;\"><tr><td style=\"background-color:%2; font-size:%3pt;\">"
                          "&nbsp;</td></tr></table>")
        .arg(abstand_px)
        .arg(farbe, number(dicke_pt));
}

// The short header for the pages after the first: name, specialty if known and phone on the left,
// page count on the right. {{SEITE}} and {{SEITEN}} pass through unchanged as markers for the page
// numbers.
QString folgekopf_html(const QJsonObject& d, const QString& farbe)
{
    QStringList left{v(d, "name")};
    if (!v(d, "fach").isEmpty())
        left << v(d, "fach");
    left << QStringLiteral("Tel. ") + v(d, "telefon");
    const QString style = QStringLiteral("font-size:9pt; color:%1;").arg(farbe);
    return kTable + QStringLiteral("<tr><td style=\"%1\">%2</td><td align=\"right\" style=\"%1\">"
                                   "Seite {{SEITE}} von {{SEITEN}}</td></tr></table>")
                        .arg(style, left.join(QStringLiteral(" · ")));
}

// Three cells: address, office hours and bank details. The last two hold bracketed sample text,
// because the practice data has no fields for them. An empty linien_farbe leaves out the line
// above the footer and its padding.
QString fusszeile_html(const QJsonObject& d, const QString& farbe, const QString& linien_farbe)
{
    QString style = QStringLiteral("font-size:8pt; color:%1;").arg(farbe);
    if (!linien_farbe.isEmpty())
        style += QStringLiteral(" border-top:1px solid %1; padding-top:4px;").arg(linien_farbe);
    // Filled with both values in one call, for the same reason as in para().
    const QString cell = QStringLiteral("<td style=\"%1\">%2</td>");
    return kTable + QStringLiteral("<tr>") +
           cell.arg(style, v(d, "name") + QStringLiteral("<br>") + v(d, "strasse") + QStringLiteral(" · ") +
                               v(d, "ort")) +
           cell.arg(style, QStringLiteral("Sprechzeiten<br>[Mo–Fr 8–12 Uhr, Mo/Di/Do 15–18 Uhr]")) +
           QStringLiteral("<td align=\"right\" style=\"%1\">Bankverbindung<br>[Bank · IBAN]</td>").arg(style) +
           QStringLiteral("</tr></table>");
}

// Returns six templates as records with name, description and the three parts. Without daten the
// practice data is read from the server first, so a caller that has it should pass it. The records
// carry neither version nor flag; normalisieren() adds both and drops name and description.
QJsonArray vorlagen(const std::optional<QJsonObject>& daten, const QString& logo_uri)
{
    const QJsonObject d = daten ? *daten : praxisdaten();
    const QString logo = logo_html(logo_uri, 150);
    const bool has_logo = !logo.isEmpty();
    // From here on these values are escaped HTML and are put together without another esc().
    const QString name = v(d, "name");
    const QString fach = v(d, "fach");
    const QString arzt = v(d, "arzt");
    const QString strasse = v(d, "strasse");
    const QString ort = v(d, "ort");
    const QString br = QStringLiteral("<br>");
    const QString dot = QStringLiteral(" · ");
    const QString nb = QStringLiteral("&nbsp;");
    // A pattern, filled per template with the distance above the line: hr.arg(10) gives
    // "margin-top:10px".
    const QString hr = QStringLiteral("<hr style=\"margin-top:%1px;\" />");

    QJsonArray out;
    // The shared ending of all templates: translates the texts marked with tr_noop and closes each
    // header with an empty paragraph, so that a header ending in a table is followed by one.
    const auto add = [&](const char* name_text, const char* beschreibung, const QString& header,
                         const QString& footer, const QString& followup) {
        out.append(QJsonObject{{QStringLiteral("name"), quendal::tr(name_text)},
                               {QStringLiteral("beschreibung"), quendal::tr(beschreibung)},
                               {kHeader, header + kEmptyParagraph},
                               {kFooter, footer},
                               {kFollowup, followup}});
    };

    // 1
    {
        QString h;
        if (has_logo)
            h += para(QString(), logo, QStringLiteral("center"));
        h += para(QStringLiteral(" font-size:18pt; font-weight:bold;"), name, QStringLiteral("center"));
        // The separator belongs to the specialty: without one, the line starts directly with the
        // doctor's name.
        h += para(QStringLiteral(" font-size:10pt; color:#555555;"), (fach.isEmpty() ? QString() : fach + dot) + arzt,
                  QStringLiteral("center"));
        h += QStringLiteral("<p align=\"center\" style=\"margin-top:4px; margin-bottom:0px; margin-left:0px; "
                            "margin-right:0px; font-size:9pt;\">%1</p>")
                 .arg(strasse + dot + ort + dot + kontakt_zeilen(d, dot));
        h += hr.arg(10);
        add(tr_noop("Klassisch zentriert"), tr_noop("Praxisname mittig, Anschrift darunter, schwarze Linie"), h,
            fusszeile_html(d, QStringLiteral("#555555"), QStringLiteral("#000000")),
            folgekopf_html(d, QStringLiteral("#555555")));
    }
    // 2
    {
        // Two table cells stand side by side, as rich text in Qt has no floating blocks. The
        // contact lines use a line break here as separator, to match the lines above them.
        QString left = (has_logo ? logo + br : QString()) +
                       span(QStringLiteral("font-size:16pt; font-weight:bold; color:#1a4d8f;"), name) + br +
                       span(QStringLiteral("font-size:10pt; color:#555555;"), fach);
        QString right = QStringList{arzt, strasse, ort, kontakt_zeilen(d, br)}.join(br);
        QString h = kTable + QStringLiteral("<tr><td width=\"55%\" valign=\"top\">%1</td>"
                                            "<td valign=\"top\" align=\"right\" style=\"font-size:9pt;\">%2</td>"
                                            "</tr></table>")
                                 .arg(left, right);
        h += linie_html(QStringLiteral("#1a4d8f"), 1.5);
        add(tr_noop("Zweispaltig, Logo links"), tr_noop("Logo/Praxisname links, Anschrift und Kontakt rechts, blaue Linie"),
            h, fusszeile_html(d, QStringLiteral("#555555"), QStringLiteral("#1a4d8f")),
            folgekopf_html(d, QStringLiteral("#1a4d8f")));
    }
    // 3
    {
        QString left = (has_logo ? logo + nb : QString()) +
                       span(QStringLiteral("font-size:15pt; font-weight:bold; color:#2e7d32;"), name);
        if (!fach.isEmpty())
            left += nb + nb + span(QStringLiteral("font-size:9pt; color:#555555;"), fach);
        const QString right = strasse + dot + ort + br + kontakt_zeilen(d, dot);
        QString h = kTable + QStringLiteral("<tr><td valign=\"bottom\">%1</td>"
                                            "<td valign=\"bottom\" align=\"right\" style=\"font-size:8pt; "
                                            "color:#555555;\">%2</td></tr></table>")
                                 .arg(left, right);
        // Gives a green line of 2pt with a margin of 4px above it.
        h += linie_html(QStringLiteral("#2e7d32"), 2, 4);
        add(tr_noop("Schmal mit Akzentlinie"), tr_noop("Eine Zeile Praxisname, Kontakt rechts klein, grüne Linie"), h,
            fusszeile_html(d, QStringLiteral("#555555"), QStringLiteral("#2e7d32")),
            folgekopf_html(d, QStringLiteral("#2e7d32")));
    }
    // 4
    {
        // The empty left cell takes half of the width and keeps that side free, while name,
        // address and contact stand below each other on the right.
        const QString right = (has_logo ? logo + br : QString()) +
                              span(QStringLiteral("font-size:14pt; font-weight:bold;"), name) + br +
                              span(QStringLiteral("font-size:9pt; color:#555555;"), fach) + br +
                              span(QStringLiteral("font-size:9pt;"),
                                   QStringList{arzt, strasse, ort, kontakt_zeilen(d, br)}.join(br));
        const QString h = kTable + QStringLiteral("<tr><td width=\"50%\"></td>"
                                                  "<td valign=\"top\" align=\"right\">%1</td></tr></table>")
                                       .arg(right);
        add(tr_noop("Rechtsbündiger Block"), tr_noop("Alle Angaben rechts untereinander, Platz links für das Anschriftfeld"),
            h, fusszeile_html(d, QStringLiteral("#555555"), QStringLiteral("#999999")),
            folgekopf_html(d, QStringLiteral("#555555")));
    }
    // 5
    {
        QString left = (has_logo ? logo + br : QString()) +
                       span(QStringLiteral("font-size:17pt; font-weight:bold; color:#ffffff;"), name);
        if (!fach.isEmpty())
            left += br + span(QStringLiteral("font-size:10pt; color:#dbe6f5;"), fach);
        const QString right = arzt + br + strasse + dot + ort + br + kontakt_zeilen(d, dot);
        // The text in the band is light, so its colours depend on the dark background; changing
        // one means changing the other.
        const QString h =
            QStringLiteral("<table width=\"100%\" cellpadding=\"8\" cellspacing=\"0\" border=\"0\" "
                           "bgcolor=\"#123b6d\" style=\"background-color:#123b6d;\"><tr>"
                           "<td style=\"color:#ffffff;\">%1</td>"
                           "<td valign=\"bottom\" align=\"right\" style=\"font-size:9pt; color:#ffffff;\">%2</td>"
                           "</tr></table>")
                .arg(left, right);
        add(tr_noop("Farbiges Band"), tr_noop("Dunkelblaues Band mit weißem Praxisnamen, Kontakt darunter"), h,
            fusszeile_html(d, QStringLiteral("#555555"), QStringLiteral("#123b6d")),
            folgekopf_html(d, QStringLiteral("#123b6d")));
    }
    // 6
    {
        // The font name is in single quotes because the style attribute itself is enclosed in
        // double quotes. The leading blank separates it from the margins that para() puts before
        // it.
        const QString font = QStringLiteral(" font-family:'Times New Roman', serif;");
        QString h = para(font + QStringLiteral(" font-size:20pt;"), (has_logo ? logo + nb : QString()) + name);
        h += para(font + QStringLiteral(" font-size:10pt; font-style:italic; color:#444444;"),
                  (fach.isEmpty() ? QString() : fach + QStringLiteral(" – ")) + arzt);
        h += QStringLiteral("<p style=\"margin-top:6px; margin-bottom:0px; margin-left:0px; margin-right:0px;%1 "
                            "font-size:9pt;\">%2</p>")
                 .arg(font, strasse + QStringLiteral(", ") + ort + dot + kontakt_zeilen(d, dot));
        h += hr.arg(8);
        add(tr_noop("Serife, ruhig"), tr_noop("Times-Schrift, Praxisname groß links, Kontakt darunter, dünne Linie"), h,
            fusszeile_html(d, QStringLiteral("#444444"), QStringLiteral("#444444")),
            folgekopf_html(d, QStringLiteral("#444444")));
    }
    return out;
}

} // namespace quendal::briefpapier
