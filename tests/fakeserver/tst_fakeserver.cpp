// The fake practice server as later tests use it, driven by plain libcurl.

#include "curlclient.h"
#include "tests/support/fakeserver.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QElapsedTimer>
#include <QTest>

#include <thread>

using namespace quendal::test;

// Runs FakeServer against real HTTP requests sent through curlRequest and compares what the client
// received with what the server recorded. For each test and each row of its data table, init()
// starts a fresh server; the test registers routes on it, sends requests and checks the CurlResult
// and the request log. The redirect, TLS and lifecycle tests also build servers of their own
// beside the shared one. libcurl's global state is set up before the first test and released after
// the last. Reply is declared as a metatype so that whole replies can be stored in a data table
// column.
Q_DECLARE_METATYPE(quendal::test::Reply)

namespace {

// A body that is not JSON, or whose top level is not an object, gives an empty object, so a later
// value() check fails on an undefined value instead of crashing.
QJsonObject jsonOf(const CurlResult &r)
{
    return QJsonDocument::fromJson(r.body).object();
}

} // namespace

// Qt Test runs the private slots; one ending in _data fills the table for the slot of the same
// name. Since the server is replaced between runs, no slot may count on routes, users or log
// entries left by another.
class TestFakeServer : public QObject {
    Q_OBJECT

private:
    // Set by init() and emptied by cleanup(), so routes, users, tokens and the request log last
    // for one data row.
    std::unique_ptr<FakeServer> server;

private Q_SLOTS:
    // Done once on the main thread, before any test starts a client thread of its own, because the
    // global initialisation of libcurl is not thread-safe in general.
    void initTestCase() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    void cleanupTestCase() { curl_global_cleanup(); }

    // When a check fails here, Qt Test skips the test function, so the tests can use the server
    // without asking whether it runs.
    void init()
    {
        server = std::make_unique<FakeServer>();
        QVERIFY2(server->start(), qPrintable(server->errorString()));
    }

    // Qt Test calls this after a failed or early returning test as well, so an early return need
    // not stop the shared server itself.
    void cleanup() { server.reset(); }

    // The expected bodies are compared byte for byte, so they must be written as compact JSON
    // without spaces. All rows run against the same set of routes, registered in
    // routesAndQueryMatching().
    void routesAndQueryMatching_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");

        // The test registers no route for the empty target; the server brings this answer itself,
        // and other tests use it to see that it is still alive.
        QTest::newRow("identity default") << QByteArray("GET") << "" << 200 << QByteArray(R"({"Server":"quenDal"})");
        // Both the pattern and the exact path match patientnum/42; the exact route, registered
        // after the pattern, has to answer.
        QTest::newRow("exact beats earlier regex") << QByteArray("GET") << "patientnum/42" << 200
                                                   << QByteArray(R"({"patnum":42})");
        QTest::newRow("regex capture") << QByteArray("GET") << "patientnum/7" << 200
                                       << QByteArray(R"({"regex":"7"})");
        QTest::newRow("method decides") << QByteArray("POST") << "patientnum/42" << 201
                                        << QByteArray(R"({"created":true})");
        // assigned=true rules out the route that asks for assigned=false, and the one that asks
        // just for direction=inbound does not mind the additional item.
        QTest::newRow("query matches") << QByteArray("GET") << "faxes?direction=inbound&assigned=true" << 200
                                       << QByteArray(R"({"faxes":"inbound"})");
        // outbound fails both narrower routes, so the request falls back to the plain faxes route
        // registered before them.
        QTest::newRow("query differs") << QByteArray("GET") << "faxes?direction=outbound" << 200
                                       << QByteArray(R"({"faxes":"all"})");
        // The items come in another order than in the route and with an extra x=1; neither may
        // prevent the match.
        QTest::newRow("query in route path") << QByteArray("GET") << "faxes?assigned=false&direction=inbound&x=1"
                                             << 200 << QByteArray(R"({"faxes":"unassigned"})");
        QTest::newRow("query present") << QByteArray("GET") << "patfiles/1?force=true" << 409
                                       << QByteArray(R"({"detail":"forced"})");
        QTest::newRow("any method") << QByteArray("DELETE") << "anything" << 204 << QByteArray();
        // %C3%BC is ü in UTF-8 and %2F is a slash, so the path is compared after decoding and fits
        // the route patpaged/Müller/Meier. The query items do not matter to a route without query
        // conditions.
        QTest::newRow("decoded path") << QByteArray("GET") << "patpaged/M%C3%BCller%2FMeier?skip=0&limit=200"
                                      << 200 << QByteArray("[]");
        // Two routes have the same method and path; the first would answer with "alt", the second
        // replaces it with "neu".
        QTest::newRow("later route wins") << QByteArray("GET") << "settings/praxis/1" << 200
                                          << QByteArray(R"({"name":"neu"})");
        QTest::newRow("unmatched") << QByteArray("GET") << "nothing/here" << 404
                                   << QByteArray(R"({"detail":"Not Found"})");
        // A bare number is a complete JSON body too, with no object or array around it.
        QTest::newRow("scalar json") << QByteArray("GET") << "users/count" << 200 << QByteArray("3");
    }

    void routesAndQueryMatching()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, target);
        QFETCH(int, status);
        QFETCH(QByteArray, body);

        // Index 0 of captures is the first group, not the whole match: for patientnum/7 it holds
        // "7".
        server->onRegex("GET", "patientnum/(\\d+)", [](const RecordedRequest &r) {
            return Reply::json(QJsonObject{{"regex", r.captures.value(0)}});
        });
        // The leading slash is optional: this route and the POST route below, written without one,
        // both serve the target patientnum/42.
        server->on("GET", "/patientnum/42", Reply::json(QJsonObject{{"patnum", 42}}));
        server->on("POST", "patientnum/42", Reply::json(QJsonObject{{"created", true}}, 201));
        server->on("GET", "faxes", Reply::json(QJsonObject{{"faxes", "all"}}));
        server->on("GET", "faxes").query("direction", "inbound").reply(Reply::json(QJsonObject{{"faxes", "inbound"}}));
        // Items written into the path become conditions like those set with query(); they are not
        // compared as one literal string.
        server->on("GET", "faxes?direction=inbound&assigned=false", Reply::json(QJsonObject{{"faxes", "unassigned"}}));
        server->on("GET", "patfiles/1").queryPresent("force").reply(Reply::error(409, "forced"));
        server->on("*", "anything", Reply::empty(204));
        server->on("GET", "patpaged/Müller/Meier", Reply::json(QJsonArray()));
        server->on("GET", "settings/praxis/1", Reply::json(QJsonObject{{"name", "alt"}}));
        server->on("GET", "settings/praxis/1", Reply::json(QJsonObject{{"name", "neu"}}));
        server->on("GET", "users/count", Reply::json(3));

        CurlRequest req;
        req.method = method;
        const CurlResult r = curlRequest(server->url(target), req);
        // ok() speaks of the transfer, not of the HTTP status, so the rows expecting 404 or 409
        // pass this check as well.
        QVERIFY2(r.ok(), qPrintable(r.error));
        QCOMPARE(r.status, long(status));
        QCOMPARE(r.body, body);
        // Also holds for the unmatched row: a request without a route is logged like any other.
        QCOMPARE(server->requestCount(), 1);
    }

    // The replies are used up one per request, and the last one stays. Five requests against three
    // replies therefore give 401, 500, 200, 200, 200.
    void sequenceRepeatsLast()
    {
        Route &route = server->on("GET", "settings/system/abc")
                           .sequence({Reply::error(401, "Not authenticated"), Reply::error(500, "kaputt"),
                                      Reply::json(QJsonObject{{"scanpath", "/tmp"}})});
        QList<long> statuses;
        for (int i = 0; i < 5; ++i)
            statuses << curlRequest(server->url("settings/system/abc")).status;
        QCOMPARE(statuses, (QList<long>{401, 500, 200, 200, 200}));
        QCOMPARE(route.hits(), 5);

        // A new sequence starts from its own first reply, although the route already has five
        // hits; otherwise the 401 would be skipped.
        route.sequence({Reply::error(401, "Not authenticated"), Reply::json(QJsonObject())});
        QCOMPARE(curlRequest(server->url("settings/system/abc")).status, 401L);
        QCOMPARE(curlRequest(server->url("settings/system/abc")).status, 200L);
    }

    // Routes that can never answer, as a later one takes all their requests.
    void shadowedRoutes()
    {
        // No request is sent in this test: shadowedRoutes() works from the registered routes
        // alone, so they need no replies.
        server->on("GET", "settings/praxis/1");
        server->on("GET", "settings/praxis/1");     // the first is dead
        server->on("GET", "patientnum/7");
        server->onRegex("GET", "patientnum/(\\d+)"); // takes patientnum/7 too
        server->onRegex("POST", "patientnum/(\\d+)");
        server->onRegex("POST", "patientnum/(\\d+)"); // the same pattern again
        server->on("GET", "faxes");
        server->on("GET", "faxes?direction=inbound"); // a narrower later route: both answer
        server->on("GET", "patfiles/1").queryPresent("force");
        server->on("GET", "patfiles/1");              // takes the forced ones too
        server->on("PATCH", "tasks/1");
        server->on("*", "tasks/1");                   // any method
        server->on("DELETE", "tasks/2");
        server->onRegex("GET", "tasks/(\\d+)");      // another method: both answer
        // The list names the dead route, not the one hiding it, in order of registration. A
        // pattern is marked with "~", and query conditions are left out, so the forced patfiles
        // route appears as plain "GET patfiles/1".
        QCOMPARE(server->shadowedRoutes(), (QStringList{"GET settings/praxis/1", "GET patientnum/7",
                                                        "POST ~patientnum/(\\d+)", "GET patfiles/1",
                                                        "PATCH tasks/1"}));
    }

    void login_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<int>("status");

        const QByteArray form = "application/x-www-form-urlencoded";
        // Decodes to dr.müller and geheim&mehr, the user that login() adds. The & in the password
        // has to travel as %26, or it would end the field.
        QTest::newRow("valid") << QByteArray("username=dr.m%C3%BCller&password=geheim%26mehr") << form << 200;
        QTest::newRow("wrong password") << QByteArray("username=dr.m%C3%BCller&password=falsch") << form << 401;
        // Gives the same status and text as a wrong password, so the client cannot tell the two
        // cases apart.
        QTest::newRow("unknown user") << QByteArray("username=niemand&password=geheim%26mehr") << form << 401;
        QTest::newRow("missing password") << QByteArray("username=dr.m%C3%BCller") << form << 422;
        // The credentials are right here, so the 422 comes from the form of the body alone.
        QTest::newRow("json instead of form")
            << QByteArray(R"({"username":"dr.müller","password":"geheim&mehr"})") << QByteArray("application/json")
            << 422;
    }

    // Follows a token from the login through its use on protected routes to its expiry. Rows that
    // expect another status than 200 end early, as they yield no token.
    void login()
    {
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentType);
        QFETCH(int, status);

        // The additional fields come back later from the username/ address, where role is checked.
        server->addUser("dr.müller", "geheim&mehr", {{"id", 2}, {"role", "arzt"}, {"name", "Müller"}});
        const CurlResult r = curlRequest(server->url("login"), CurlRequest::post(body, contentType));
        QCOMPARE(r.status, long(status));
        const QJsonObject answer = jsonOf(r);
        if (status == 401)
            QCOMPARE(answer.value("detail").toString(), QString("Incorrect username or password"));
        if (status != 200)
            return;

        QCOMPARE(answer.value("token_type").toString(), QString("bearer"));
        const QString token = answer.value("access_token").toString();
        // Two dots separate the three parts of a JWT: header, claims and signature.
        QCOMPARE(token.count('.'), 2);
        const QJsonObject claims = FakeServer::tokenClaims(token);
        QCOMPARE(claims.value("sub").toString(), QString("dr.müller"));
        // A missing exp claim reads as 0 and fails here too.
        QVERIFY(claims.value("exp").toInteger() > QDateTime::currentSecsSinceEpoch());

        // The token opens protected routes until the server expires it.
        server->on("GET", "secure", Reply::json(QJsonObject{{"ok", true}})).requireAuth();
        CurlRequest authed;
        authed.headers << "Authorization: Bearer " + token.toLatin1();
        QCOMPARE(curlRequest(server->url("secure")).status, 401L);
        QCOMPARE(curlRequest(server->url("secure"), authed).status, 200L);
        // lastRequest() must still be the authorised call just made; another request in between,
        // or expireTokens(), would change the outcome.
        QVERIFY(server->isAuthorized(server->lastRequest()));
        QCOMPARE(server->authorizedUser(server->lastRequest()), QString("dr.müller"));

        const CurlResult user = curlRequest(server->url("username/dr.m%C3%BCller"), authed);
        QCOMPARE(user.status, 200L);
        QCOMPARE(jsonOf(user).value("role").toString(), QString("arzt"));
        QCOMPARE(jsonOf(user).value("username").toString(), QString("dr.müller"));
        QVERIFY(!jsonOf(user).contains("password"));
        // With a valid token an unknown name is a 404, which keeps it distinct from the 401 for a
        // missing or expired token.
        QCOMPARE(curlRequest(server->url("username/niemand"), authed).status, 404L);

        // Strikes the tokens issued so far, not later ones: the fresh token at the end of this
        // test is accepted again.
        server->expireTokens();
        QCOMPARE(curlRequest(server->url("secure"), authed).status, 401L);
        QCOMPARE(curlRequest(server->url("username/dr.m%C3%BCller"), authed).status, 401L);

        // Tokens issued directly, already expired or fresh.
        CurlRequest stale;
        // A lifetime of 0 makes the token expired from the start, while the call without a
        // lifetime further down gives a usable one.
        stale.headers << "Authorization: Bearer " + server->issueToken("dr.müller", 0).toLatin1();
        QCOMPARE(curlRequest(server->url("secure"), stale).status, 401L);
        CurlRequest fresh;
        fresh.headers << "Authorization: Bearer " + server->issueToken("dr.müller").toLatin1();
        QCOMPARE(curlRequest(server->url("secure"), fresh).status, 200L);
    }

    // The transport result and the HTTP status are separate columns because they can disagree: a
    // cut transfer still has status 200, since the header arrived before the break.
    void brokenAnswers_data()
    {
        QTest::addColumn<Reply>("reply");
        // Qt Test insists that each value streamed into a row has exactly the type of its column,
        // hence the L suffixes and the int() casts around the curl codes.
        QTest::addColumn<long>("timeoutMs");
        QTest::addColumn<int>("curlCode");
        QTest::addColumn<long>("status");
        QTest::addColumn<QByteArray>("body");

        const QByteArray json = R"({"patients":[{"patnum":1},{"patnum":2}]})";
        QTest::newRow("non-json body") << Reply::raw("<html>Gateway</html>", "application/json", 200) << 5000L
                                       << int(CURLE_OK) << 200L << QByteArray("<html>Gateway</html>");
        // The 20 bytes end inside the first "patnum" but are sent as the whole body, so the
        // transfer succeeds and just a JSON parser would notice.
        QTest::newRow("json cut short") << Reply::raw(json.left(20), "application/json") << 5000L << int(CURLE_OK)
                                        << 200L << json.left(20);
        // Here the connection ends after 10 bytes of a longer announced body. curl reports a
        // partial file, and the bytes received so far, {"patients, are kept.
        QTest::newRow("transfer cut") << Reply::raw(json, "application/json").truncatedAt(10) << 5000L
                                      << int(CURLE_PARTIAL_FILE) << 200L << json.left(10);
        // The expected bytes come from fillGenerated() with offset 0, so the row does not depend
        // on what the generated pattern looks like.
        QTest::newRow("generated transfer cut") << Reply::generated(4096).truncatedAt(100) << 5000L
                                                << int(CURLE_PARTIAL_FILE) << 200L << [] {
                                                       QByteArray b(100, '\0');
                                                       fillGenerated(b.data(), 0, 100);
                                                       return b;
                                                   }();
        // Not even a status line arrives, which leaves the status at 0.
        QTest::newRow("dropped") << Reply::dropConnection() << 5000L << int(CURLE_GOT_NOTHING) << 0L << QByteArray();
        QTest::newRow("slower than time-out") << Reply::json(QJsonObject()).withDelay(1500) << 200L
                                              << int(CURLE_OPERATION_TIMEDOUT) << 0L << QByteArray();
        QTest::newRow("slow within time-out") << Reply::json(QJsonObject()).withDelay(100) << 5000L
                                              << int(CURLE_OK) << 200L << QByteArray("{}");
        // At 5 ms per byte the 40 bytes take about 200 ms, well within the time-out of 20 seconds.
        QTest::newRow("trickled arrives whole") << Reply::raw(json, "application/json").trickling(5) << 20000L
                                                << int(CURLE_OK) << 200L << json;
        // A chunked body announces no total length, so the client finds its end by the last chunk;
        // the decoded bytes must equal those of the row above.
        QTest::newRow("trickled, chunked") << Reply::raw(json, "application/json").trickling(5).chunkedBody() << 20000L
                                           << int(CURLE_OK) << 200L << json;
        QTest::newRow("extra header") << Reply::empty(204).withHeader("X-Quelle", "test") << 5000L << int(CURLE_OK)
                                      << 204L << QByteArray();
    }

    void brokenAnswers()
    {
        QFETCH(Reply, reply);
        QFETCH(long, timeoutMs);
        QFETCH(int, curlCode);
        QFETCH(long, status);
        QFETCH(QByteArray, body);

        server->on("GET", "patients", reply);
        CurlRequest req;
        req.timeoutMs = timeoutMs;
        const CurlResult r = curlRequest(server->url("patients"), req);
        QCOMPARE(int(r.code), curlCode);
        QCOMPARE(r.status, status);
        QCOMPARE(r.body, body);
        // Applies to replies with headers of their own. The header is set as X-Quelle and looked
        // up in lower case, as header names ignore case.
        if (!reply.headers.isEmpty())
            QCOMPARE(r.header("x-quelle"), QByteArray("test"));
        // The server keeps answering after a broken exchange.
        QCOMPARE(curlRequest(server->url("")).status, 200L);
    }

    // A trickle that would take half an hour ends as soon as the server stops.
    void trickleEndsWithTheServer()
    {
        // 10000 bytes at 200 ms each take 2000 seconds, about 33 minutes, so the answer cannot
        // finish by itself during the test.
        server->on("GET", "slow", Reply::raw(QByteArray(10000, 't')).trickling(200));
        // Written by the client thread and read after join(), so it needs no lock.
        CurlResult got;
        std::thread client([this, &got] {
            CurlRequest req;
            req.timeoutMs = 120000;
            got = curlRequest(server->url("slow"), req);
        });
        // stop() must meet an answer in progress; without this wait it could come before the
        // request and prove nothing.
        QVERIFY(server->waitForRequestsTo("GET", "/slow", 1, 10000));
        // Leaves time for the first few bytes, so that the stop falls into the middle of the body.
        QTest::qWait(500);
        QElapsedTimer clock;
        clock.start();
        server->stop();
        client.join();
        // The limit lies far below the client's own time-out of 120 seconds, so a transfer ended
        // by that time-out cannot pass for one ended by the stop.
        QVERIFY2(clock.elapsed() < 30000, qPrintable(QString::number(clock.elapsed())));
        // The client has to see an error, not a short body that looks complete.
        QVERIFY(got.code != CURLE_OK);
        QVERIFY(got.body.size() < 10000);
    }

    // Two servers run side by side, each with its own port, routes and log, so the logs show which
    // of them took which request.
    void redirectToSecondServer()
    {
        FakeServer second;
        QVERIFY(second.start());
        QVERIFY(second.port() != server->port());
        second.on("GET", "target", Reply::json(QJsonObject{{"von", "zwei"}}));
        server->on("GET", "moved", Reply::redirect(second.url("target?x=1"), 307));

        CurlRequest req;
        // Without followRedirects the client stops at the 307 and the second server hears nothing.
        QCOMPARE(curlRequest(server->url("moved"), req).status, 307L);
        req.followRedirects = true;
        const CurlResult r = curlRequest(server->url("moved"), req);
        QCOMPARE(r.status, 200L);
        QCOMPARE(jsonOf(r).value("von").toString(), QString("zwei"));
        // Both calls reached "moved", but just the second went on, so the target is logged once.
        QCOMPARE(server->requestsTo("GET", "moved").size(), 2);
        QCOMPARE(second.requestsTo("GET", "target").size(), 1);
        QCOMPARE(second.lastRequest().queryValue("x"), QString("1"));
    }

    // Checks how the log presents what was sent: raw and decoded query, headers, JSON, form fields
    // and multipart. Most requests here matter for their log entry, not for their answer.
    void requestLogDecoding()
    {
        server->on("POST", "patfiles", Reply::json(QJsonObject{{"status", "ok"}}, 201));

        // JSON body, headers, query items.
        CurlRequest json = CurlRequest::post(R"({"patnum": 42, "name": "Müller"})", "application/json");
        json.headers << "X-Custom: Wert" << "Authorization: Bearer abc.def.ghi";
        QVERIFY(curlRequest(server->url("notes?skip=0&limit=10&q=a+b%26c"), json).ok());
        RecordedRequest r = server->lastRequest();
        QCOMPARE(r.method, QString("POST"));
        QCOMPARE(r.path, QString("/notes"));
        QCOMPARE(r.rawQuery, QByteArray("skip=0&limit=10&q=a+b%26c"));
        // In a query + stands for a space and %26 for &, so a+b%26c becomes "a b&c". Splitting
        // must come before decoding, or the & would start a new item.
        QCOMPARE(r.query, (QueryItems{{"skip", "0"}, {"limit", "10"}, {"q", "a b&c"}}));
        QCOMPARE(r.header("x-custom"), QByteArray("Wert"));
        // The client sent no such header, so the log must not show one.
        QVERIFY(!r.hasHeader("REMOTE_ADDR"));
        QCOMPARE(r.bearerToken(), QString("abc.def.ghi"));
        QVERIFY(r.jsonValid);
        QCOMPARE(r.jsonObject().value("name").toString(), QString("Müller"));
        QCOMPARE(r.jsonObject().value("patnum").toInt(), 42);

        // Broken JSON is kept raw and flagged.
        QVERIFY(curlRequest(server->url("notes"), CurlRequest::post("{\"a\":", "application/json")).ok());
        QVERIFY(!server->lastRequest().jsonValid);
        QCOMPARE(server->lastRequest().body, QByteArray("{\"a\":"));

        // Form fields.
        QVERIFY(curlRequest(server->url("login"), CurlRequest::form({{"username", "a b"}, {"password", "ä=&+"}})).ok());
        r = server->lastRequest();
        QCOMPARE(r.formValue("username"), QString("a b"));
        QCOMPARE(r.formValue("password"), QString("ä=&+"));

        // Multipart in the order sent, a large binary file included.
        QByteArray pdf("%PDF-1.4\r\n\0\r\n--not-a-boundary\r\n", 31);
        pdf.append(QByteArray(300 * 1024, 'x'));
        // Puts a random byte at every 97th position, starting at 0, so the large file holds
        // arbitrary values. The boundary-like text lies within positions 1 to 30 and stays intact.
        for (int i = 0; i < pdf.size(); i += 97)
            pdf[i] = char(QRandomGenerator::global()->bounded(256));
        CurlRequest upload;
        upload.method = "POST";
        // The fields are name, data, file name and content type. The last part has a file name but
        // no content type, and its data merely reads like one.
        upload.parts = {{"patnum", "42", {}, {}},
                        {"icd_codes", R"([{"code":"I10"}])", {}, {}},
                        {"files", pdf, "Befund Müller.pdf", "application/pdf"},
                        {"type", "application/pdf", "type", {}}};
        const CurlResult up = curlRequest(server->url("patfiles"), upload);
        QVERIFY2(up.ok(), qPrintable(up.error));
        QCOMPARE(up.status, 201L);
        r = server->lastRequest();
        QVERIFY(r.contentType().startsWith("multipart/form-data; boundary="));
        QCOMPARE(r.parts.size(), 4);
        QStringList names;
        for (const MultipartPart &p : r.parts)
            names << p.name;
        QCOMPARE(names, (QStringList{"patnum", "icd_codes", "files", "type"}));
        QCOMPARE(r.parts[0].data, QByteArray("42"));
        // Distinguishes a plain field from an uploaded file, which an empty file name alone would
        // not show.
        QVERIFY(!r.parts[0].hasFilename);
        QVERIFY(r.parts[0].contentType.isEmpty());
        QCOMPARE(r.parts[1].data, QByteArray(R"([{"code":"I10"}])"));
        QCOMPARE(r.part("files")->filename, QString("Befund Müller.pdf"));
        QCOMPARE(r.part("files")->contentType, QByteArray("application/pdf"));
        QCOMPARE(r.part("files")->data, pdf);
        QCOMPARE(r.part("type")->filename, QString("type"));
        QCOMPARE(r.part("type")->data, QByteArray("application/pdf"));
        QVERIFY(r.body.contains(pdf));

        // The method is compared without regard to case, and the path with or without a leading
        // slash.
        QCOMPARE(server->requestsTo("post", "/notes").size(), 2);
        QCOMPARE(server->requestsTo("POST", "patfiles").size(), 1);
        // Two requests to notes, one to login and one to patfiles.
        QCOMPARE(server->requestCount(), 4);

        // Waiting for requests sent from another thread.
        server->clearLog();
        QCOMPARE(server->requestCount(), 0);
        // The address is built beforehand and captured by value, so the thread does not touch the
        // server object. The short sleep lets the wait below begin before the first request
        // arrives.
        std::thread sender([url = server->url("later")] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            curlRequest(url);
            curlRequest(url);
        });
        QVERIFY(server->waitForRequestsTo("GET", "later", 2, 5000));
        sender.join();
        // Two requests have come in since clearLog(), so waiting for a third must give up after 50
        // ms and return false. With the four older entries still in the log it would succeed at
        // once.
        QVERIFY(!server->waitForRequests(3, 50));
    }

    // The words in the cert column are no file names; the test turns them into certificate files.
    // An empty one means that the client presents none.
    void tlsRequiresClientCertificate_data()
    {
        QTest::addColumn<QString>("cert");
        QTest::addColumn<bool>("trustServer");
        QTest::addColumn<bool>("accepted");

        QTest::newRow("no client certificate") << "" << true << false;
        QTest::newRow("test client certificate") << "default" << true << true;
        QTest::newRow("further certificate of the test CA") << "issued" << true << true;
        QTest::newRow("certificate of a foreign CA") << "foreign" << true << false;
        // The client certificate is a good one, so this refusal comes from the client, which does
        // not know the server's CA.
        QTest::newRow("server not trusted") << "default" << false << false;
    }

    void tlsRequiresClientCertificate()
    {
        QFETCH(QString, cert);
        QFETCH(bool, trustServer);
        QFETCH(bool, accepted);

        // Needs a server of its own, since the shared one speaks plain HTTP.
        FakeServer tls(FakeServer::Options{.tls = true});
        QVERIFY2(tls.start(), qPrintable(tls.errorString()));
        QVERIFY(tls.isTls());
        QVERIFY(tls.baseUrl().startsWith("https://127.0.0.1:"));
        QVERIFY(QFile::exists(tls.caCertFile()));
        // The private key must be readable by its owner and by neither the group nor others.
        const QFile::Permissions keyPerms = QFileInfo(tls.clientKeyFile()).permissions();
        QVERIFY(keyPerms & QFile::ReadOwner);
        QVERIFY(!(keyPerms & (QFile::ReadGroup | QFile::ReadOther)));

        CurlRequest req;
        if (trustServer)
            req.caFile = tls.caCertFile();
        QString expectedCn = "quendal-test-client";
        if (cert == "default") {
            req.certFile = tls.clientCertFile();
            req.keyFile = tls.clientKeyFile();
        } else if (cert == "issued" || cert == "foreign") {
            expectedCn = "Arbeitsplatz Empfang";
            // The second argument decides who signs: true for the CA the server accepts, false for
            // a foreign one. Both get the same common name, so the signer makes the difference.
            const CertFiles files = tls.issueClientCert(expectedCn, cert == "issued");
            QVERIFY(QFile::exists(files.certFile));
            req.certFile = files.certFile;
            req.keyFile = files.keyFile;
        }
        const CurlResult r = curlRequest(tls.url(""), req);
        if (!accepted) {
            QVERIFY2(!r.ok(), qPrintable(r.error));
            // A refused connection must leave no trace in the request log, whichever side refused
            // it.
            QCOMPARE(tls.requestCount(), 0);
            return;
        }
        QVERIFY2(r.ok(), qPrintable(r.error));
        QCOMPARE(jsonOf(r).value("Server").toString(), QString("quenDal"));
        const RecordedRequest rec = tls.lastRequest();
        QVERIFY(rec.tls);
        QVERIFY(rec.clientCertPresented);
        // The name recorded with the request has to be that of the certificate presented: the
        // standard test client or the one issued above.
        QCOMPARE(rec.clientCertCommonName, expectedCn);
        QVERIFY(rec.clientCertSubject.contains("CN=" + expectedCn));
    }

    // The server may listen on loopback addresses alone. Wildcard addresses, other networks and
    // foreign host names must be refused when it starts.
    void lifecycle_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("allowed");

        QTest::newRow("127.0.0.1") << "127.0.0.1" << true;
        QTest::newRow("127.0.0.2") << "127.0.0.2" << true;
        QTest::newRow("localhost") << "localhost" << true;
        QTest::newRow("any address") << "0.0.0.0" << false;
        QTest::newRow("other network") << "192.0.2.20" << false;
        QTest::newRow("ipv6 any") << "::" << false;
        QTest::newRow("host name") << "praxis.example.org" << false;
    }

    void lifecycle()
    {
        QFETCH(QString, host);
        QFETCH(bool, allowed);

        FakeServer s(FakeServer::Options{.host = host});
        QCOMPARE(s.start(), allowed);
        if (!allowed) {
            // A refused start must leave the server stopped and give a reason.
            QVERIFY(!s.isRunning());
            QVERIFY(!s.errorString().isEmpty());
            return;
        }
        QVERIFY(s.baseUrl().endsWith(QString(":%1/").arg(s.port())));
        // Holds for the localhost row too, so that name ends up as an IPv4 loopback address in the
        // URL.
        QVERIFY(s.baseUrl().startsWith("http://127.0.0."));
        QCOMPARE(curlRequest(s.url("/")).status, 200L);

        // An explicit port in use is refused, not shared.
        FakeServer twin(FakeServer::Options{.host = s.host(), .port = s.port()});
        QVERIFY(!twin.start());

        // After a stop the port is closed; a restart comes back on it.
        const int port = s.port();
        // The port was noted before the stop, as the comparison after the restart needs it. No
        // port was given in the options, so getting the same one again shows that the server
        // remembers it.
        s.stop();
        QVERIFY(!s.isRunning());
        // url() still yields the old address after the stop, and nothing may answer there.
        QCOMPARE(int(curlRequest(s.url("/")).code), int(CURLE_COULDNT_CONNECT));
        QVERIFY(s.start());
        QCOMPARE(s.port(), port);
        QCOMPARE(curlRequest(s.url("/")).status, 200L);
    }
};

// Provides a main() with a QCoreApplication, so the tests run without a display but still have the
// event loop that qWait() uses. The moc file is included below because the Q_OBJECT class is
// defined in a source file, not in a header.
QTEST_GUILESS_MAIN(TestFakeServer)
#include "tst_fakeserver.moc"
