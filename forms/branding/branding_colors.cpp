/*
 * Suggests brand colours from a web page or an image, turns a logo file into a data URL and saves
 * the branding on the server. A web page is fetched up to a size cap and scanned for styles, sheet
 * links and theme colours; its sheets are fetched too, and the colour notations in the joined CSS
 * are counted. Images are counted pixel by pixel. Both paths end in rank_colors, which relies on
 * the counts being in first-seen order to settle ties. A successful save also replaces the cached
 * look, and one left without an answer is settled by reading the branding back.
 */
#include "forms/branding/branding_colors.h"

#include "core/clock.h"
#include "core/i18n/i18n.h"
#include "core/net/http_client.h"
#include "core/edit/create_once.h"
#include "core/edit/record_edit.h"
#include "core/net/servcon.h"
#include "core/process/logging.h"
#include "forms/look/branding.h"

#include <QBuffer>
#include <QColor>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QImage>
#include <QImageReader>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

namespace quendal::forms {
namespace {

constexpr const char* kUserAgent = "Mozilla/5.0 (Quendal Formular-Editor)";

const Logger& branding_colors_log()
{
    static const Logger l("quendal.forms.branding");
    return l;
}
constexpr int kMaxRedirects = 5;

QString hex_of(QRgb c)
{
    return QStringLiteral("#%1%2%3")
        .arg(qRed(c), 2, 16, QLatin1Char('0'))
        .arg(qGreen(c), 2, 16, QLatin1Char('0'))
        .arg(qBlue(c), 2, 16, QLatin1Char('0'));
}

bool is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_value(char c)
{
    if (c <= '9')
        return c - '0';
    return (c | 0x20) - 'a' + 10;
}

bool is_alnum(char c)
{
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// HSL saturation and lightness of a colour, both 0..1.
void saturation_lightness(QRgb c, double& s, double& l)
{
    const double r = qRed(c) / 255.0, g = qGreen(c) / 255.0, b = qBlue(c) / 255.0;
    const double hi = std::max({r, g, b}), lo = std::min({r, g, b});
    l = (hi + lo) / 2.0;
    // Greys leave here, since for black and white the divisor below would be 0.
    if (hi == lo) {
        s = 0.0;
        return;
    }
    const double d = hi - lo;
    s = l <= 0.5 ? d / (hi + lo) : d / (2.0 - hi - lo);
}

// Counts colours keeping the order they were first seen.
class Counter {
public:
    void add(QRgb c)
    {
        // Alpha is masked off so that equal RGB values count as one colour; the stored key
        // therefore has alpha 0.
        const QRgb key = c & 0xffffff;
        auto it = index_.constFind(key);
        if (it == index_.constEnd()) {
            index_.insert(key, int(counts_.size()));
            counts_.append({key, 1});
        } else {
            ++counts_[*it].second;
        }
    }
    // Ends the counter's use: `index_` still holds positions in the list that is moved out, so
    // add() must not be called afterwards.
    ColorCounts take() { return std::move(counts_); }

private:
    QHash<QRgb, int> index_;
    ColorCounts counts_;
};

// "#rgb" or "#rrggbb" as a colour; false for anything else.
bool parse_hash_color(QByteArrayView text, QRgb& out)
{
    const QByteArrayView t = text.trimmed();
    if (t.size() != 4 && t.size() != 7)
        return false;
    if (t.at(0) != '#')
        return false;
    for (qsizetype i = 1; i < t.size(); ++i)
        if (!is_hex(t.at(i)))
            return false;
    if (t.size() == 7) {
        out = qRgb(hex_value(t.at(1)) * 16 + hex_value(t.at(2)), hex_value(t.at(3)) * 16 + hex_value(t.at(4)),
                   hex_value(t.at(5)) * 16 + hex_value(t.at(6)));
    } else {
        // A short digit stands for itself doubled, and 17 * d is 16 * d + d: "#f80" becomes 255,
        // 136, 0.
        out = qRgb(hex_value(t.at(1)) * 17, hex_value(t.at(2)) * 17, hex_value(t.at(3)) * 17);
    }
    return true;
}

// ---- fetching

struct Fetched {
    bool ok = false;
    QString error;
    QByteArray body; // at most the cap
    QString url;     // the final address
};

// An anonymous GET for an address outside the practice: no token, no device
// certificate, redirects to any http(s) address (at most five). The body is
// cut at `cap`; an error page is not read beyond it either.
Fetched fetch_outside(const QString& url, std::chrono::milliseconds timeout, qint64 cap)
{
    Fetched out;
    std::atomic<bool> cancel{false};
    bool cut = false;
    http::Request r;
    r.url = url;
    r.headers = {{"User-Agent", kUserAgent}};
    r.timeout = timeout;
    r.anonymous = true;
    r.max_redirects = kMaxRedirects;
    r.cancel = &cancel;
    r.sink = [&](const char* data, qsizetype size) {
        // With a cap of 100 and 90 bytes held, a chunk of 30 adds 10 and stops the transfer. A
        // body of exactly `cap` bytes is not a cut.
        const qint64 room = cap - out.body.size();
        out.body.append(data, qsizetype(std::min<qint64>(room, size)));
        if (size > room) {
            cut = true;
            return false;
        }
        return true;
    };
    r.progress = [&](qint64 received, qint64) {
        if (received > cap + 65536)
            cancel = true; // an error page larger than any page we would read
    };
    const http::Result res = http::perform(r);
    out.url = res.response.url;
    // The sink's own stop at the cap arrives as a failure too. `cut` tells it apart from other
    // refusals, and the first `cap` bytes then count as a successful answer, since styles near the
    // top are still useful.
    if (res.failure == http::Failure::Refused && cut) {
        out.ok = true;
        return out;
    }
    if (!res.answered()) {
        // libcurl's and OpenSSL's wording is for the log; the user reads a sentence.
        branding_colors_log().info(QStringLiteral("%1 nicht geladen: %2").arg(url, res.error));
        // Within this function `cancel` is set only by the progress handler, so a cancelled
        // request is reported as an answer that is too large.
        out.error = res.failure == http::Failure::Cancelled ? quendal::tr("Die Antwort ist zu groß.")
                                                            : http::failure_text(res);
        out.body.clear();
        return out;
    }
    if (res.response.status < 200 || res.response.status >= 300) {
        out.error = quendal::tr("Die Seite antwortet mit Fehler {0}.")
                        .replace(QStringLiteral("{0}"), QString::number(res.response.status));
        out.body.clear();
        return out;
    }
    out.ok = true;
    return out;
}

// ---- HTML scanning

bool rel_is_stylesheet(const QByteArray& rel)
{
    for (const QByteArray& token : rel.simplified().split(' '))
        if (token.compare("stylesheet", Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

QByteArray attribute(xmlNode* node, const char* name)
{
    xmlChar* v = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    if (!v)
        return {};
    QByteArray out(reinterpret_cast<const char*>(v));
    xmlFree(v);
    return out;
}

bool named(xmlNode* node, const char* name)
{
    return node->name && xmlStrcasecmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

void walk(xmlNode* node, PageStyles& out)
{
    // Iterative over siblings, recursive into children: pages nest deep but
    // not wide enough to matter; libxml2 caps the depth itself.
    for (xmlNode* n = node; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE)
            continue;
        if (named(n, "style")) {
            xmlChar* text = xmlNodeGetContent(n);
            if (text) {
                out.style.append(reinterpret_cast<const char*>(text));
                // The line break keeps pieces apart: "#fff" followed directly by "a{" would read
                // as "#fffa" and no longer count.
                out.style.append('\n');
                xmlFree(text);
            }
        } else if (named(n, "link")) {
            if (out.sheets.size() < kMaxSheets && rel_is_stylesheet(attribute(n, "rel"))) {
                const QByteArray href = attribute(n, "href").trimmed();
                out.sheets.append(QString::fromUtf8(href));
            }
        } else if (named(n, "meta")) {
            const QByteArray name = attribute(n, "name").trimmed();
            if (name.compare("theme-color", Qt::CaseInsensitive) == 0
                || name.compare("msapplication-TileColor", Qt::CaseInsensitive) == 0) {
                QRgb c;
                // Only hash notations are taken; a named or rgb() theme colour is skipped. hex_of
                // brings "#F80" and "#ff8800" to one spelling, so the duplicate test catches both.
                if (parse_hash_color(attribute(n, "content"), c)) {
                    const QString hex = hex_of(c);
                    if (!out.theme_colors.contains(hex))
                        out.theme_colors.append(hex);
                }
            }
        }
        const QByteArray inline_style = attribute(n, "style");
        if (!inline_style.isEmpty()) {
            out.style.append(inline_style);
            out.style.append('\n');
        }
        if (n->children)
            walk(n->children, out);
    }
}

} // namespace

// ---- save

BrandingSave praxis_branding_save(const QJsonObject& data)
{
    BrandingSave out;
    const servcon::ApiReply r =
        servcon::send_request("PUT", QStringLiteral("forms/branding"), QJsonValue(data),
                              std::chrono::milliseconds(interval_ms("forms.BRANDING_SAVE_TIMEOUT", 20000)))
            .expect(servcon::Expect::Object);
    out.reply = r;
    if (r.ok) {
        // An empty answer: the server took what was sent.
        out.look = r.raw.trimmed().isEmpty() ? data : r.object();
        out.ok = true;
        praxis_branding_replace_cache(out.look);
        return out;
    }
    if (r.unknown()) {
        // Without answer the look read again says whether the server took it.
        const servcon::ApiReply read =
            servcon::send_request("GET", QStringLiteral("forms/branding")).expect(servcon::Expect::Object);
        // If reading fails as well, the outcome stays open and the user gets the error of the PUT,
        // not that of the GET.
        if (!read.ok) {
            out.message = r.error();
            return out;
        }
        // The comparison is given only the keys that were sent, so further keys in the server's
        // copy do not make the save look lost. On a match that copy becomes the new look.
        if (!edit::same_values(read.object(), data, data.keys())) {
            out.message = edit::not_arrived_text();
            return out;
        }
        out.look = read.object();
        out.ok = true;
        praxis_branding_replace_cache(out.look);
        return out;
    }
    const int status = r.http_status;
    if (status == 0) {
        out.message = quendal::tr("Server nicht erreichbar: {0}").replace(QStringLiteral("{0}"), r.error());
    } else if (status >= 200 && status < 300) {
        out.message = r.error(); // a 2xx that is not the server's JSON (a proxy's page)
    } else if (status == 401 || status == 403) {
        out.message = quendal::tr("Die Gestaltung der Praxis kann nur ein Administrator ändern.");
    } else if (status == 404 || status == 405) {
        out.message = quendal::tr("Der Server kennt das Praxis-Branding noch nicht. Bitte den Server aktualisieren.");
    } else {
        QString detail;
        // `detail` may be text or structured JSON, which is shown in compact form. If neither
        // yields anything, the first 200 characters of the raw answer stand in.
        const QJsonValue d = r.refusal.toObject().value(QLatin1String("detail"));
        if (d.isString())
            detail = d.toString();
        else if (d.isObject())
            detail = QString::fromUtf8(QJsonDocument(d.toObject()).toJson(QJsonDocument::Compact));
        else if (d.isArray())
            detail = QString::fromUtf8(QJsonDocument(d.toArray()).toJson(QJsonDocument::Compact));
        if (detail.isEmpty())
            detail = QString::fromUtf8(r.raw).left(200);
        // {1} is filled last, so a "{0}" inside the server's text is not replaced by the status.
        out.message = quendal::tr("Fehler {0}: {1}")
                          .replace(QStringLiteral("{0}"), QString::number(status))
                          .replace(QStringLiteral("{1}"), detail);
    }
    return out;
}

// ---- logo files

LogoFile image_file_to_data_url(const QString& filename, int max_w, int max_h)
{
    LogoFile out;
    const QString unreadable = quendal::tr("Die Datei ist kein lesbares Bild.");
    const QFileInfo info(filename);
    if (!info.isFile()) {
        out.error = unreadable;
        return out;
    }
    // The suffix alone decides. An SVG is embedded byte for byte, so max_w and max_h have no
    // effect on it.
    if (info.suffix().compare(QLatin1String("svg"), Qt::CaseInsensitive) == 0) {
        QFile f(filename);
        if (!f.open(QIODevice::ReadOnly)) {
            out.error = unreadable;
            return out;
        }
        out.data_url = QStringLiteral("data:image/svg+xml;base64,") + QString::fromLatin1(f.readAll().toBase64());
        return out;
    }
    QImageReader reader(filename);
    // Applies the orientation stored in photos while reading. This has to come before the size
    // check, because a quarter turn swaps width and height.
    reader.setAutoTransform(true);
    QImage image = reader.read();
    if (image.isNull()) {
        out.error = unreadable;
        return out;
    }
    // Shrinks but does not enlarge: 1000 x 500 with limits of 400 x 400 becomes 400 x 200.
    if (image.width() > max_w || image.height() > max_h)
        image = image.scaled(max_w, max_h, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) {
        out.error = unreadable;
        return out;
    }
    out.data_url = QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
    return out;
}

// ---- colours

QStringList rank_colors(const ColorCounts& counts, int limit)
{
    ColorCounts sorted = counts;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    QList<QRgb> taken;
    QStringList out;
    for (const auto& entry : sorted) {
        const QRgb c = entry.first;
        if (out.size() >= limit)
            break;
        double s = 0, l = 0;
        saturation_lightness(c, s, l);
        // Drops greys and colours close to white or black: #f5f5f5 fails with s = 0, while (200,
        // 40, 40) passes with s = 0.67 and l = 0.47.
        if (s < 0.22 || l > 0.93 || l < 0.08)
            continue;
        // The distance is the sum of the channel differences, measured only against colours
        // already taken, so the higher-ranked shade stays. With (200, 40, 40) taken, (216, 56, 56)
        // is 48 away and dropped; (220, 60, 60) is 60 away and kept.
        const bool near = std::any_of(taken.begin(), taken.end(), [c](QRgb t) {
            return std::abs(qRed(c) - qRed(t)) + std::abs(qGreen(c) - qGreen(t)) + std::abs(qBlue(c) - qBlue(t)) < 60;
        });
        if (near)
            continue;
        taken.append(c);
        out.append(hex_of(c));
    }
    return out;
}

QStringList extract_colors_from_image(const QString& source, int limit)
{
    QImage image = read_image(source, QSize(80, 80));
    if (image.isNull())
        return {};
    // Keeps the loop below at 6400 pixels at most, even if read_image returns more than the size
    // it was given.
    if (image.width() > 80 || image.height() > 80)
        image = image.scaled(80, 80, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // The loop reads each scan line as QRgb, which needs 32-bit pixels whose colours are not
    // multiplied by alpha.
    image = image.convertToFormat(QImage::Format_ARGB32);
    Counter counter;
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = line[x];
            if (qAlpha(p) < 128)
                continue;
            // Each channel moves to the middle of a step 16 wide: 192 to 207 give 200, 208 gives
            // 216. Soft edges and gradients thus gather in few entries, and the colour reported is
            // the middle of a step, not necessarily one found in the image.
            counter.add(qRgb(qRed(p) / 16 * 16 + 8, qGreen(p) / 16 * 16 + 8, qBlue(p) / 16 * 16 + 8));
        }
    }
    return rank_colors(counter.take(), limit);
}

ColorCounts count_color_notations(QByteArrayView style)
{
    Counter counter;
    const char* s = style.data();
    const qsizetype n = style.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char c = s[i];
        if (c == '#') {
            qsizetype k = 0;
            // Reads up to seven digits so that longer runs show up as such: "#11223344" stops at k
            // = 7 and is not counted, nor is "#fade" with k = 4.
            while (k < 7 && i + 1 + k < n && is_hex(s[i + 1 + k]))
                ++k;
            const bool ends = i + 1 + k >= n || !is_alnum(s[i + 1 + k]);
            if (ends && (k == 6 || k == 3)) {
                QRgb col;
                parse_hash_color(QByteArrayView(s + i, k + 1), col);
                counter.add(col);
            }
            i += k;
        } else if ((c == 'r' || c == 'R') && i + 4 < n && (s[i + 1] | 0x20) == 'g' && (s[i + 2] | 0x20) == 'b') {
            qsizetype j = i + 3;
            if (j < n && (s[j] | 0x20) == 'a')
                ++j;
            if (j >= n || s[j] != '(')
                continue;
            ++j;
            int v[3] = {0, 0, 0};
            bool good = true;
            for (int part = 0; part < 3 && good; ++part) {
                while (j < n && is_space(s[j]))
                    ++j;
                qsizetype digits = 0;
                int value = 0;
                while (j < n && s[j] >= '0' && s[j] <= '9') {
                    // Clamping at each digit turns "300" into 255 and keeps long runs of digits
                    // from overflowing int.
                    value = std::min(255, value * 10 + (s[j] - '0'));
                    ++j;
                    ++digits;
                }
                while (j < n && is_space(s[j]))
                    ++j;
                if (digits == 0) {
                    good = false;
                    break;
                }
                v[part] = value;
                // Commas are required between the parts, so "rgb(1 2 3)" and "rgb(10%, 0%, 0%)"
                // are not counted.
                if (part < 2) {
                    if (j < n && s[j] == ',')
                        ++j;
                    else
                        good = false;
                } else if (j >= n || (s[j] != ',' && s[j] != ')' && s[j] != '/')) {
                    good = false; // "rgb(1, 2, 3.5)" is not three whole numbers
                }
            }
            if (good)
                counter.add(qRgb(v[0], v[1], v[2]));
            // The loop's ++i then continues at j, where reading stopped, so a notation that begins
            // right there is still found.
            i = j - 1;
        }
    }
    return counter.take();
}

PageStyles scan_page(const QByteArray& html)
{
    static std::once_flag init;
    // call_once runs libxml2's global set-up a single time; threads that arrive meanwhile wait
    // until it is done.
    std::call_once(init, [] { xmlInitParser(); });
    PageStyles out;
    if (html.isEmpty())
        return out;
    htmlParserCtxtPtr ctxt = htmlNewParserCtxt();
    if (!ctxt)
        return out;
    // NONET keeps the parser from loading anything over the network itself; RECOVER yields a tree
    // even from broken markup.
    const int options = HTML_PARSE_NONET | HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING;
    htmlDocPtr doc = htmlCtxtReadMemory(ctxt, html.constData(), int(html.size()), nullptr, nullptr, options);
    if (doc) {
        // walk copies what it keeps, so the tree can be freed right after it. Freeing the parser
        // context does not free the document, hence the two calls.
        walk(xmlDocGetRootElement(doc), out);
        xmlFreeDoc(doc);
    }
    htmlFreeParserCtxt(ctxt);
    return out;
}

WebsiteColors extract_colors_from_website(const QString& url, int limit)
{
    WebsiteColors out;
    QString address = url.trimmed();
    if (address.isEmpty()) {
        out.error = quendal::tr("Bitte eine Adresse eingeben.");
        return out;
    }
    if (!address.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)
        && !address.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
        address.prepend(QStringLiteral("https://"));

    const Fetched page =
        fetch_outside(address, std::chrono::milliseconds(interval_ms("forms.WEBSITE_TIMEOUT", 8000)), kPageCap);
    if (!page.ok) {
        out.error = quendal::tr("Seite nicht erreichbar: {0}").replace(QStringLiteral("{0}"), page.error);
        return out;
    }
    const PageStyles styles = scan_page(page.body);
    QByteArray style = styles.style;
    // Relative sheet links count from the address after redirects: under /a/index.html,
    // "css/x.css" means /a/css/x.css. If no final address is given, the requested one serves.
    const QUrl base(page.url.isEmpty() ? address : page.url);
    for (const QString& href : styles.sheets) {
        const QUrl sheet = base.resolved(QUrl(href));
        // Only web addresses: a page must never make the client read a local file.
        const QString scheme = sheet.scheme().toLower();
        if ((scheme != QLatin1String("http") && scheme != QLatin1String("https")) || sheet.host().isEmpty())
            continue;
        const Fetched got = fetch_outside(sheet.toString(QUrl::FullyEncoded),
                                          std::chrono::milliseconds(interval_ms("forms.SHEET_TIMEOUT", 6000)), kSheetCap);
        // A sheet that cannot be loaded is left out; the colours found elsewhere still count.
        if (!got.ok)
            continue;
        style.append('\n');
        style.append(got.body);
    }

    const QStringList ranked = rank_colors(count_color_notations(style), limit);
    // Theme colours bypass the filters of rank_colors and go in front, unless the ranking already
    // has them, in which case they keep their place there. With a limit of 3, ranked A, B, C and a
    // theme colour T, the result is T, A, B.
    for (const QString& c : styles.theme_colors)
        if (!ranked.contains(c))
            out.colors.append(c);
    out.colors.append(ranked);
    if (out.colors.size() > limit)
        out.colors.resize(limit);
    if (out.colors.isEmpty())
        out.error = quendal::tr("Auf der Seite wurden keine passenden Farben gefunden.");
    return out;
}

} // namespace quendal::forms
