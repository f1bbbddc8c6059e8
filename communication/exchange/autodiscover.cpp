// Exchange autodiscovery (the POX protocol). Credentials go only to https
// endpoints whose certificate verified; the unauthenticated http probe may
// only lead to an https address. No DNS SRV look-up and no walk up to a
// parent domain.
#include "communication/exchange/ews_xml.h"
#include "communication/exchange/exchange_connector.h"
#include "core/process/logging.h"

#include <QUrl>
#include <QXmlStreamWriter>

namespace quendal::exchange {

namespace {

const Logger& autodiscover_log()
{
    static const Logger l("quendal.exchange.autodiscover");
    return l;
}

// One budget for a whole search, shared by HTTP redirects, redirects named in the XML and changes
// of address. The tenth is still followed, the eleventh ends the search.
constexpr int kMaxRedirects = 10;

// The namespace is written before the first element, so it is declared on Autodiscover and holds
// for everything inside. The stream writer escapes the address.
QByteArray request_body(const QString& email)
{
    QByteArray out;
    QXmlStreamWriter w(&out);
    w.writeStartDocument();
    w.writeDefaultNamespace(QStringLiteral("http://schemas.microsoft.com/exchange/autodiscover/outlook/requestschema/2006"));
    w.writeStartElement(QStringLiteral("Autodiscover"));
    w.writeStartElement(QStringLiteral("Request"));
    w.writeTextElement(QStringLiteral("EMailAddress"), email);
    w.writeTextElement(QStringLiteral("AcceptableResponseSchema"),
                       QStringLiteral("http://schemas.microsoft.com/exchange/autodiscover/outlook/responseschema/2006a"));
    w.writeEndElement();
    w.writeEndElement();
    w.writeEndDocument();
    return out;
}

// Also refuses relative redirect targets: "/autodiscover.xml" has neither scheme nor host.
bool is_https(const QString& url)
{
    const QUrl u(url);
    return u.isValid() && u.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 && !u.host().isEmpty();
}

// At most one field is filled. autodiscover tests them in the order redirect_addr, redirect_url,
// ews_url, and reports error when all three are empty.
struct Answer {
    QString ews_url;
    QString redirect_addr;
    QString redirect_url;
    QString error;
};

// Reads one response. Without an Account element it is an error answer; with one, a redirect
// action takes precedence over any Protocol entries.
Answer read_answer(const QByteArray& body)
{
    Answer a;
    QString err;
    const auto root = xml::parse(body, &err);
    if (!root) {
        a.error = err;
        return a;
    }
    const xml::Node* account = root->find(QStringLiteral("Account"));
    if (!account) {
        const xml::Node* e = root->find(QStringLiteral("Error"));
        a.error = e ? e->child_text(QStringLiteral("Message")) : QStringLiteral("keine Kontodaten in der Antwort");
        // An Error element may come without a message; the log and the joined error text still
        // need a reason.
        if (a.error.isEmpty())
            a.error = QStringLiteral("Fehlerantwort");
        return a;
    }
    const QString action = account->child_text(QStringLiteral("Action"));
    if (action == QLatin1String("redirectAddr")) {
        a.redirect_addr = account->child_text(QStringLiteral("RedirectAddr"));
        return a;
    }
    if (action == QLatin1String("redirectUrl")) {
        a.redirect_url = account->child_text(QStringLiteral("RedirectUrl"));
        return a;
    }
    // An EXPR entry wins wherever it stands; otherwise the first other entry with an EWS address
    // is used. With EXCH listed before EXPR, the EXCH address is kept in exch, but the EXPR one is
    // returned.
    QString exch;
    for (const xml::Node* p : account->children_named(QStringLiteral("Protocol"))) {
        const QString type = p->child_text(QStringLiteral("Type"));
        const QString url = p->child_text(QStringLiteral("EwsUrl"));
        if (url.isEmpty())
            continue;
        if (type == QLatin1String("EXPR")) {
            a.ews_url = url;
            return a;
        }
        if (exch.isEmpty())
            exch = url;
    }
    a.ews_url = exch;
    if (a.ews_url.isEmpty())
        a.error = QStringLiteral("keine EWS-Adresse in der Antwort");
    return a;
}

} // namespace

// Tries the candidate addresses in turn and returns the first https EWS address it is given. A
// candidate that fails is noted and the next one tried, so result.error lists the reasons of all
// noted attempts.
Discovery autodiscover(EwsTransport& transport, const QString& email)
{
    Discovery result;
    QString address = email;
    int redirects = 0;
    QStringList errors;
    auto note = [&errors](const QString& url, const QString& why) {
        errors << QStringLiteral("%1: %2").arg(url, why);
        autodiscover_log().info(QStringLiteral("Autodiscover %1: %2").arg(url, why));
    };
// A redirect to another address starts over here, since the new domain needs new candidates. The
// redirect count and the noted errors are deliberately carried along: two addresses that point at
// each other would otherwise loop forever.
restart:
    const qsizetype at = address.lastIndexOf(QLatin1Char('@'));
    const QString domain = at >= 0 ? address.mid(at + 1).trimmed().toLower() : QString();
    if (domain.isEmpty() || domain.contains(QLatin1Char('/')) || domain.contains(QLatin1Char(':'))) {
        result.error = QStringLiteral("keine Domäne in der Adresse");
        return result;
    }
    QStringList candidates{QStringLiteral("https://%1/autodiscover/autodiscover.xml").arg(domain),
                           QStringLiteral("https://autodiscover.%1/autodiscover/autodiscover.xml").arg(domain)};
    // The http probe comes last and may only point at https.
    const QString probe = QStringLiteral("http://autodiscover.%1/autodiscover/autodiscover.xml").arg(domain);
    bool probed = false;
    for (qsizetype i = 0; i < candidates.size() || !probed; ++i) {
        if (i >= candidates.size()) {
            probed = true;
            const EwsReply r = transport.get(probe);
            if (!r.answered) {
                note(probe, r.error);
                break;
            }
            // Only a redirect counts from plain http. A 200 is noted as "keine Weiterleitung" and
            // its body is not read.
            if (r.status < 300 || r.status >= 400 || r.location.isEmpty()) {
                note(probe, QStringLiteral("keine Weiterleitung (HTTP %1)").arg(r.status));
                break;
            }
            if (!is_https(r.location)) {
                note(probe, QStringLiteral("Weiterleitung ohne https abgelehnt"));
                break;
            }
            if (++redirects > kMaxRedirects)
                break;
            candidates << r.location;
            continue;
        }
        const QString url = candidates.at(i);
        // This request may carry the login, so every entry in candidates must be https: the first
        // two are built that way, and redirect targets pass is_https before they are added.
        const EwsReply r = transport.post(url, request_body(address), Auth::NtlmOrBasic);
        if (!r.answered) {
            note(url, r.error);
            continue;
        }
        if (r.status >= 300 && r.status < 400) {
            if (!is_https(r.location)) {
                note(url, QStringLiteral("Weiterleitung ohne https abgelehnt"));
                continue;
            }
            if (++redirects > kMaxRedirects)
                break;
            // Inserted directly behind the current entry, so the target is asked next, before the
            // remaining candidates. url is a copy, which the insertion cannot invalidate.
            candidates.insert(i + 1, r.location);
            continue;
        }
        if (r.status != 200) {
            note(url, QStringLiteral("HTTP %1").arg(r.status));
            continue;
        }
        const Answer a = read_answer(r.body);
        if (!a.redirect_addr.isEmpty()) {
            if (++redirects > kMaxRedirects)
                break;
            // The next requests name the new address in their body as well, not the one the caller
            // passed in.
            address = a.redirect_addr;
            goto restart;
        }
        if (!a.redirect_url.isEmpty()) {
            if (!is_https(a.redirect_url)) {
                note(url, QStringLiteral("Weiterleitung ohne https abgelehnt"));
                continue;
            }
            if (++redirects > kMaxRedirects)
                break;
            candidates.insert(i + 1, a.redirect_url);
            continue;
        }
        if (!a.ews_url.isEmpty()) {
            // The address found must be https too; an answer that names another kind is noted and
            // the search goes on.
            if (!is_https(a.ews_url)) {
                note(url, QStringLiteral("EWS-Adresse ohne https abgelehnt"));
                continue;
            }
            result.ews_url = a.ews_url;
            return result;
        }
        note(url, a.error);
    }
    // The breaks on the redirect limit note nothing themselves; the count, by then 11, tells them
    // apart from the other ways out of the loop.
    if (redirects > kMaxRedirects)
        errors << QStringLiteral("zu viele Weiterleitungen");
    result.error = errors.join(QStringLiteral("; "));
    return result;
}

} // namespace quendal::exchange
