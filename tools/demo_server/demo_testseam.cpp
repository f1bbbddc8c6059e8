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

const QString kRoute = QStringLiteral("demo-test/answer-html");

struct Switch {
    QString pattern;
    QRegularExpression re;
};

// Keyed by server: tests run several demos in one process.
std::mutex g_mutex;
QHash<const FakeServer*, Switch>& switches()
{
    static QHash<const FakeServer*, Switch> s;
    return s;
}

} // namespace

bool setAnswerHtml(FakeServer& server, const QString& pattern, QString* error)
{
    Switch sw{pattern, QRegularExpression(QRegularExpression::anchoredPattern(pattern))};
    if (!pattern.isEmpty() && !sw.re.isValid()) {
        if (error)
            *error = sw.re.errorString();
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
    return switches().value(&server).pattern;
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
    QRegularExpression re;
    {
        std::lock_guard lock(g_mutex);
        const auto it = switches().constFind(&server);
        if (it == switches().cend())
            return std::nullopt;
        re = it->re;
    }
    if (!re.match(request.method + QLatin1Char(' ') + path).hasMatch() && !re.match(path).hasMatch())
        return std::nullopt;
    return Reply::raw(proxyLoginPage(), "text/html; charset=utf-8");
}

void addAnswerHtmlRoute(FakeServer& server)
{
    server.on(QStringLiteral("POST"), kRoute, [&server](const RecordedRequest& req) {
        if (!test::isLoopbackHost(req.remoteAddress))
            return Reply::error(403, QStringLiteral("Nur von diesem Rechner."));
        const QJsonValue pattern = req.jsonObject().value(QStringLiteral("pattern"));
        if (!req.jsonValid || !(pattern.isString() || pattern.isNull()))
            return Reply::error(400, QStringLiteral("Erwartet: {\"pattern\": \"<Regex>\"}"));
        QString error;
        if (!setAnswerHtml(server, pattern.toString(), &error))
            return Reply::error(400, QStringLiteral("Ungültiger Ausdruck: ") + error);
        return Reply::json(QJsonObject{{QStringLiteral("pattern"), pattern.toString()}});
    });
}

} // namespace quendal::demo
