#pragma once
// A switch for tests, off unless set: chosen requests are answered 200 with
// a proxy's login page (text/html) in place of the demo's JSON, as a
// captive or authenticating proxy in front of a practice server does.

#include "tests/support/fakeserver.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace quendal::demo {

// Requests whose "METHOD path" or path (without the leading "/", no query)
// fully matches `pattern` get the proxy page; an empty pattern switches it
// off. False with *error for a pattern that is not a valid regex (the switch
// then stays as it was). Safe while the server runs.
bool setAnswerHtml(test::FakeServer& server, const QString& pattern, QString* error = nullptr);
// The same with another status than 200 (a proxy's error page, 500 or 502);
// a status outside 200..599 is refused like a bad pattern.
bool setAnswerHtml(test::FakeServer& server, const QString& pattern, int status, QString* error = nullptr);
inline void clearAnswerHtml(test::FakeServer& server) { setAnswerHtml(server, QString()); }
QString answerHtml(const test::FakeServer& server);
int answerHtmlStatus(const test::FakeServer& server); // 200 while off

// The proxy's reply for this request, when the switch covers it.
std::optional<test::Reply> answerHtmlReply(const test::FakeServer& server, const test::RecordedRequest& request);

// The page itself.
QByteArray proxyLoginPage();

// "POST demo-test/answer-html" with {"pattern": "..."} (and "status", 200
// when left out) sets the switch at run time (loopback callers only); the
// program adds it only with --answer-html.
void addAnswerHtmlRoute(test::FakeServer& server);

} // namespace quendal::demo
