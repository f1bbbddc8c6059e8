/*
 * Holds a process-wide table, under one mutex, of the servers whose answers are switched to a
 * login page. The two setAnswerHtml overloads and the POST route write it, with the route going
 * through the same checks as direct calls. answerHtmlReply reads it for a request and returns the
 * page or nothing, where nothing means the request is to be answered normally. The key is the
 * server's address, so an entry stays until an empty pattern removes it.
 */
#include "tools/demo_server/demo_testseam.h"

#include <QHash>
#include <QJsonObject>
#include <QRegularExpression>

#include <mutex>

namespace quendal::demo {

using test::FakeServer;
using test::RecordedRequest;
using test::Reply;

namespace {

// Without the leading "/", the form in which answerHtmlReply compares paths. The route is
// registered under the same constant, so the exemption and the route cannot drift apart.
const QString kRoute = QStringLiteral("demo-test/answer-html");

// `pattern` keeps the text as given, for reading back; `re` is its anchored form. The default
// status is what answerHtmlStatus reports for a server without an entry.
struct Switch {
    QString pattern;
    QRegularExpression re;
    int status = 200;
};

// Keyed by server: tests run several demos in one process.
std::mutex g_mutex;
// Callers must hold g_mutex for as long as they use the returned reference.
QHash<const FakeServer*, Switch>& switches()
{
    static QHash<const FakeServer*, Switch> s;
    return s;
}

} // namespace

bool setAnswerHtml(FakeServer& server, const QString& pattern, QString* error)
{
    return setAnswerHtml(server, pattern, 200, error);
}

bool setAnswerHtml(FakeServer& server, const QString& pattern, int status, QString* error)
{
    // Anchoring makes the pattern cover the whole text: "tasks" does not match "tasks/all", but
    // "tasks/.*" does. It also groups alternatives, so "a|b" is anchored on both sides.
    Switch sw{pattern, QRegularExpression(QRegularExpression::anchoredPattern(pattern)), status};
    if (!pattern.isEmpty() && !sw.re.isValid()) {
        if (error)
            *error = sw.re.errorString();
        return false;
    }
    // Like the pattern check, this runs before the table is touched, so a refused call leaves the
    // earlier switch in force.
    if (status < 200 || status > 599) {
        if (error)
            *error = QStringLiteral("Status %1 ist kein HTTP-Status einer Antwort").arg(status);
        return false;
    }
    std::lock_guard lock(g_mutex);
    if (pattern.isEmpty())
        switches().remove(&server);
    else
        switches().insert(&server, sw);
    return true;
}

QString answerHtml(const FakeServer& server)
{
    std::lock_guard lock(g_mutex);
    // value() returns a default Switch for an unknown server, hence an empty pattern while off.
    return switches().value(&server).pattern;
}

int answerHtmlStatus(const FakeServer& server)
{
    std::lock_guard lock(g_mutex);
    return switches().value(&server).status;
}

QByteArray proxyLoginPage()
{
    return QByteArrayLiteral("<!DOCTYPE html>\n<html lang=\"de\"><head><meta charset=\"utf-8\">"
                             "<title>Anmeldung erforderlich</title></head>\n<body><h1>Anmeldung am Proxy</h1>"
                             "<form method=\"post\" action=\"/proxy-login\">"
                             "<label>Benutzer <input name=\"user\"></label>"
                             "<label>Passwort <input type=\"password\" name=\"password\"></label>"
                             "<button>Anmelden</button></form></body></html>\n");
}

std::optional<Reply> answerHtmlReply(const FakeServer& server, const RecordedRequest& request)
{
    const QString path = request.path.mid(1);
    if (path == kRoute)
        return std::nullopt; // the switch never locks itself out
    // Copied under the lock and matched after it is released, so a slow regex does not hold up
    // other requests or a change of the switch.
    Switch sw;
    {
        std::lock_guard lock(g_mutex);
        const auto it = switches().constFind(&server);
        if (it == switches().cend())
            return std::nullopt;
        sw = *it;
    }
    // Two tries, so a pattern can name a method or ignore it: "GET tasks/all" covers that one
    // request, "tasks/all" covers it for every method.
    if (!sw.re.match(request.method + QLatin1Char(' ') + path).hasMatch() && !sw.re.match(path).hasMatch())
        return std::nullopt;
    return Reply::raw(proxyLoginPage(), "text/html; charset=utf-8", sw.status);
}

void addAnswerHtmlRoute(FakeServer& server)
{
    // The handler keeps a reference, so the server must outlive its route.
    server.on(QStringLiteral("POST"), kRoute, [&server](const RecordedRequest& req) {
        if (!test::isLoopbackHost(req.remoteAddress))
            return Reply::error(403, QStringLiteral("Nur von diesem Rechner."));
        const QJsonValue pattern = req.jsonObject().value(QStringLiteral("pattern"));
        const QJsonValue status = req.jsonObject().value(QStringLiteral("status"));
        // A missing pattern is undefined and refused, while an explicit null is let through and
        // becomes the empty pattern that switches off. toInt() gives 0 for a number with a
        // fraction, so 500.5 fails the comparison and 500 passes; the range is checked in
        // setAnswerHtml.
        if (!req.jsonValid || !(pattern.isString() || pattern.isNull())
            || !(status.isUndefined() || status.isNull() || (status.isDouble() && status.toDouble() == status.toInt())))
            return Reply::error(400, QStringLiteral("Erwartet: {\"pattern\": \"<Regex>\", \"status\": <HTTP-Status>}"));
        QString error;
        const int code = status.isDouble() ? status.toInt() : 200;
        if (!setAnswerHtml(server, pattern.toString(), code, &error))
            return Reply::error(400, QStringLiteral("Ungültiger Ausdruck: ") + error);
        return Reply::json(QJsonObject{{QStringLiteral("pattern"), pattern.toString()}, {QStringLiteral("status"), code}});
    });
}

} // namespace quendal::demo
