// The fax family's server calls against the fake server: what goes out and
// which text comes back on each refusal.
#include "communication/fax/fax_api.h"
#include "core/net/servcon.h"
#include "core/net/shared_reads.h"
#include "core/session/config.h"
#include "tests/support/fakeserver.h"

#include <QTest>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::Reply;

namespace {

// Names one server call per table row, so request_table can repeat the same call against a
// changing server answer. The five values match the five cases in run().
enum class Call { Status, Send, Retry, Cancel, Archive };

// Makes the call with fixed arguments. The bodies expected in request_table_data are written
// against exactly these values, so a changed argument here needs the matching row changed too.
servcon::ApiReply run(Call call)
{
    switch (call) {
    case Call::Status:
        return fax::fax_status();
    case Call::Send: {
        fax::FaxSendRequest r;
        // The second recipient has a null name on purpose: it has to go out as "recipient":null,
        // while the first keeps its name.
        r.recipients = {{QStringLiteral("0761 123456"), QStringLiteral("Dr. Lorenz")}, {QStringLiteral("+49 30 1"), {}}};
        r.filename = QStringLiteral("brief.pdf");
        r.pdf_bytes = QByteArray("%PDF-1.4");
        r.patnum = QStringLiteral("1007");
        // An empty cover is still a cover. It goes out as an object with an empty subject and
        // message, whereas send_body_keys shows that an unset cover leaves no key at all.
        r.cover = fax::FaxCover{};
        return fax::fax_send(r);
    }
    case Call::Retry:
        return fax::fax_retry(17);
    case Call::Cancel:
        return fax::fax_cancel(17);
    case Call::Archive:
        // The blanks around the number are part of the case: the row expects {"patnum":1007}, so
        // the text is trimmed and sent as a JSON number.
        return fax::fax_archive(17, QStringLiteral(" 1007 "));
    }
    // Reached only by a value outside the enumerators; it gives the function a result on that path
    // as well.
    return {};
}

} // namespace

// The macro specialises a Qt template, so it stands at global scope, outside the unnamed
// namespace. It lets addColumn and QFETCH carry a Call.
Q_DECLARE_METATYPE(Call)

class TestFaxApi : public QObject {
    Q_OBJECT
    FakeServer server;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(server.start());
        server.addUser("mfa", "pw");
        config::update_config({{"base_url", server.baseUrl()}});
    }

    // Qt Test runs this before each data row too, not just before each test function. The request
    // counts below rely on the log being empty here, and each row gets a fresh token whatever the
    // 401 step of the row before did to the old one.
    void init()
    {
        server.resetRoutes();
        server.clearLog();
        config::set_access_token(server.issueToken("mfa"));
        // With no handler set, the 401 step in request_table is judged by its returned text alone.
        servcon::set_unauthorized_handler({});
    }

    void request_table_data()
    {
        QTest::addColumn<Call>("call");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body"); // compact JSON; empty: no body
        QTest::addColumn<QString>("not_found"); // the text of a bare 404
        const QString unknown = "Der Kalvoria-Server kennt diese Funktion noch nicht. Bitte den Server aktualisieren.";
        // A bare 404 on the status call is taken to mean that the server does not know the
        // function. The other calls act on a fax or patient, so they get the general text instead.
        QTest::newRow("status") << Call::Status << "GET" << "/fax/status" << QByteArray() << unknown;
        // The keys stand in alphabetical order because QJsonObject sorts them, and the comparison
        // is made on text. "JVBERi0xLjQ=" is the base64 form of the eight bytes "%PDF-1.4".
        QTest::newRow("send") << Call::Send << "POST" << "/faxes/send"
                              << QByteArray(R"({"cover":{"message":"","subject":""},"fax_numbers":[{"number":"0761 123456","recipient":"Dr. Lorenz"},{"number":"+49 30 1","recipient":null}],"filename":"brief.pdf","patnum":"1007","pdf_base64":"JVBERi0xLjQ="})")
                              << "Fehler 404 vom Server.";
        QTest::newRow("retry") << Call::Retry << "POST" << "/faxes/17/retry" << QByteArray("{}") << "Fehler 404 vom Server.";
        QTest::newRow("cancel") << Call::Cancel << "POST" << "/faxes/17/cancel" << QByteArray("{}") << "Fehler 404 vom Server.";
        QTest::newRow("archive") << Call::Archive << "POST" << "/faxes/17/archive" << QByteArray(R"({"patnum":1007})")
                                 << "Fehler 404 vom Server.";
    }

    void request_table()
    {
        QFETCH(Call, call);
        QFETCH(QString, method);
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        QFETCH(QString, not_found);

        // The success answer is the same for all calls, since only the ok flag is looked at.
        server.on(method, path, Reply::json(QJsonObject{{"faxes", QJsonArray{QJsonObject{{"id", 1}}}}}));
        servcon::ApiReply ok = run(call);
        QVERIFY(ok.ok);
        // Has to come before the refusals below, because each further run() adds a request to the
        // log.
        QCOMPARE(server.requestCount(), 1);
        const auto sent = server.lastRequest();
        QCOMPARE(sent.method, method);
        QCOMPARE(sent.path, path);
        QVERIFY(sent.bearerToken().size() > 0);
        // An empty expectation means no body whatever. The calls without data still send "{}", so
        // their rows say so.
        if (body.isEmpty()) {
            QVERIFY(sent.body.isEmpty());
        } else {
            QVERIFY(sent.jsonValid);
            QCOMPARE(sent.json.toJson(QJsonDocument::Compact), body);
        }

        // Setting the same method and path again replaces the answer. The server's own text
        // "verboten" must not show up: a 403 has a fixed text.
        server.on(method, path, Reply::error(403, "verboten"));
        QCOMPARE(run(call).value.toObject().value("error").toString(),
                 QString("Dafür fehlt die Berechtigung (nur Administratoren)."));
        // Plain text carries no detail to show, so the text depends on the call and comes from the
        // row.
        server.on(method, path, Reply::raw("nope", "text/plain", 404));
        QCOMPARE(run(call).value.toObject().value("error").toString(), not_found);
        server.on(method, path, Reply::error(404, "Fax nicht gefunden"));
        const QString detail = run(call).value.toObject().value("error").toString();
        // Only "/fax/status" starts with "/fax/"; "/faxes/17/retry" does not, because of the
        // slash. The status call keeps its own text even when the 404 has a detail, while the
        // others pass the detail on.
        QCOMPARE(detail, path.startsWith("/fax/") ? not_found : QString("Fax nicht gefunden"));
        // Unlike a 403, a 409 passes the server's detail on for all calls, the status call
        // included.
        server.on(method, path, Reply::error(409, "Fax ist schon unterwegs"));
        QCOMPARE(run(call).value.toObject().value("error").toString(), QString("Fax ist schon unterwegs"));
        server.on(method, path, Reply::raw("nope", "text/plain", 401));
        QCOMPARE(run(call).value.toObject().value("error").toString(),
                 QString("Die Sitzung ist abgelaufen. Bitte neu anmelden."));
    }

    // Builds the body without a server, to see which keys appear for which fields.
    void send_body_keys()
    {
        fax::FaxSendRequest one;
        one.fax_number = "0761 123456";
        const QJsonObject plain = fax::fax_send_body(one);
        // Fields that were never set leave no key, not even a null one.
        QCOMPARE(plain.keys(), QStringList{"fax_number"});
        one.recipient = "Praxis Lorenz";
        one.cover = fax::FaxCover{"Befund", "Bitte anrufen"};
        const QJsonObject named = fax::fax_send_body(one);
        QCOMPARE(named.value("recipient").toString(), QString("Praxis Lorenz"));
        QCOMPARE(named.value("cover").toObject().value("subject").toString(), QString("Befund"));
    }

    void archive_refuses_other_patient_numbers_data()
    {
        QTest::addColumn<QString>("patnum");
        QTest::newRow("empty") << "";
        QTest::newRow("letters") << "12a";
        QTest::newRow("negative") << "-5";
        QTest::newRow("path") << "1/../2";
        // 19 nines are also more than a signed 64-bit number can hold, whose largest value is
        // 9223372036854775807.
        QTest::newRow("too long") << QString(19, '9');
    }

    void archive_refuses_other_patient_numbers()
    {
        QFETCH(QString, patnum);
        // The route would accept the request, so a refusal can only come from the client itself.
        // The request count of 0 at the end confirms that nothing was sent.
        server.on("POST", "faxes/17/archive", Reply::json(QJsonObject{}));
        const servcon::ApiReply r = fax::fax_archive(17, patnum);
        QVERIFY(!r.ok);
        QCOMPARE(r.value.toObject().value("error").toString(), QString("Ungültige Patientennummer."));
        QCOMPARE(server.requestCount(), 0);
    }

    void pdf_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QString>("error"); // empty: the PDF comes back
        QTest::newRow("pdf") << 200 << QByteArray("%PDF-1.4 rest") << QByteArray("application/pdf") << "";
        // Status 200 alone is not enough: a web page in place of the PDF has to end as an error,
        // not as document bytes.
        QTest::newRow("200 not a pdf") << 200 << QByteArray("<html>") << QByteArray("text/html")
                                       << "Unerwartete Antwort des Servers.";
        QTest::newRow("404 detail") << 404 << QByteArray(R"({"detail":"Fax nicht gefunden"})")
                                    << QByteArray("application/json") << "Fax nicht gefunden";
        QTest::newRow("500 bare") << 500 << QByteArray("boom") << QByteArray("text/plain") << "Fehler 500";
    }

    void pdf()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, type);
        QFETCH(QString, error);
        server.on("GET", "faxes/23/pdf", Reply::raw(body, type, status));
        const shared::FaxPdf r = shared::fax_pdf(23);
        QCOMPARE(r.error, error);
        // Error and PDF exclude each other: with an error text the bytes are empty, even though
        // the server did send a body.
        QCOMPARE(r.pdf, error.isEmpty() ? body : QByteArray());
        QCOMPARE(server.lastRequest().path, QString("/faxes/23/pdf"));
        QVERIFY(!server.lastRequest().bearerToken().isEmpty());
    }

    void unreachable()
    {
        // Nothing is expected to listen on this loopback port, so the connection fails without any
        // answer. Both ways to the server, the PDF read and the fax calls, must give the same
        // text.
        config::update_config({{"base_url", "http://127.0.0.1:9/"}});
        QCOMPARE(shared::fax_pdf(1).error, QString("Der Kalvoria-Server ist nicht erreichbar."));
        QCOMPARE(fax::fax_retry(1).value.toObject().value("error").toString(),
                 QString("Der Kalvoria-Server ist nicht erreichbar."));
        // The address lives in the shared configuration and outlasts this test, so it is put back.
        config::update_config({{"base_url", server.baseUrl()}});
    }
};

// These tests make calls and need no windows, so an application object without a GUI is enough.
QTEST_GUILESS_MAIN(TestFaxApi)
#include "test_fax_api.moc"
