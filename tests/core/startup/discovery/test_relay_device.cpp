// The relay's read side: registration files, relay host, the certificate
// hook and the switch to the relay, against a TLS fake server that lets in
// only clients with a certificate of its CA.
#include "core/net/http_client.h"
#include "discovery_fixtures.h"
#include "tests/support/fakeserver.h"

#include <QTest>

using namespace quendal;
using namespace discovery_test;
using quendal::test::FakeServer;
using quendal::test::Reply;

class TestRelayDevice : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeServer> relay_server;
    QString relay_host;

private Q_SLOTS:
    void initTestCase()
    {
        qputenv("QUENDAL_SCAN_SUBNET", "127.0.0");
        FakeServer::Options o;
        o.tls = true;
        relay_server = std::make_unique<FakeServer>(o);
        QVERIFY2(relay_server->start(), qPrintable(relay_server->errorString()));
        relay_host = QString("127.0.0.1:%1").arg(relay_server->port());
        qputenv("QUENDAL_RELAY_CA_FILE", relay_server->caCertFile().toUtf8());
        short_timeouts();
    }

    void init()
    {
        fresh_state();
        relay_server->resetRoutes();
        relay_server->clearLog();
        qputenv("QUENDAL_RELAY_HOST", relay_host.toUtf8());
    }

    void registration_data()
    {
        QTest::addColumn<bool>("key");
        QTest::addColumn<bool>("cert");
        QTest::addColumn<QString>("app_host"); // null: no state file
        QTest::addColumn<bool>("registered");
        QTest::newRow("complete") << true << true << "relay.praxis.test" << true;
        QTest::newRow("no state") << true << true << QString() << false;
        QTest::newRow("state without relay host") << true << true << "" << false;
        QTest::newRow("key missing") << false << true << "relay.praxis.test" << false;
        QTest::newRow("certificate missing") << true << false << "relay.praxis.test" << false;
    }
    void registration()
    {
        QFETCH(bool, key);
        QFETCH(bool, cert);
        QFETCH(QString, app_host);
        QFETCH(bool, registered);
        QDir().mkpath(relay::device_dir());
        if (key)
            QVERIFY(write_data_file(relay::key_file(), "key"));
        if (cert)
            QVERIFY(write_data_file(relay::cert_file(), "cert"));
        if (!app_host.isNull())
            QVERIFY(write_json_file(relay::state_file(), QJsonObject{{"app_host", app_host}}));
        qunsetenv("QUENDAL_RELAY_HOST");
        QCOMPARE(relay::is_registered(), registered);
        QCOMPARE(relay::app_host(), registered ? app_host : QString());
        QCOMPARE(relay::relay_base_url(), registered ? "https://" + app_host + "/" : QString());
        QCOMPARE(relay::info().value("registered").toBool(), registered);
        // The environment only redirects a registered device.
        qputenv("QUENDAL_RELAY_HOST", "127.0.0.9");
        QCOMPARE(relay::app_host(), registered ? QString("127.0.0.9") : QString());
    }

    void relayUrlRecognition_data()
    {
        QTest::addColumn<QString>("relay");
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("is_relay");
        QTest::newRow("same host") << "relay.praxis.test" << "https://relay.praxis.test/patients" << true;
        QTest::newRow("host in other case") << "relay.praxis.test" << "https://RELAY.praxis.test/" << true;
        QTest::newRow("same host, any port") << "relay.praxis.test" << "https://relay.praxis.test:8443/" << true;
        QTest::newRow("other host") << "relay.praxis.test" << "https://praxis.test/" << false;
        QTest::newRow("host as prefix") << "relay.praxis.test" << "https://relay.praxis.test.evil.test/" << false;
        QTest::newRow("host in the path") << "relay.praxis.test" << "https://127.0.0.2/relay.praxis.test" << false;
        QTest::newRow("host as user part") << "relay.praxis.test" << "https://relay.praxis.test@127.0.0.2/" << false;
        QTest::newRow("no host") << "relay.praxis.test" << "relay.praxis.test" << false;
        QTest::newRow("port named, same") << "127.0.0.1:8443" << "https://127.0.0.1:8443/x" << true;
        QTest::newRow("port named, other") << "127.0.0.1:8443" << "http://127.0.0.1:8000/" << false;
        QTest::newRow("port named, default") << "127.0.0.1:443" << "https://127.0.0.1/" << true;
        QTest::newRow("relay host not an address") << "relay/x" << "https://relay/x" << false;
    }
    void relayUrlRecognition()
    {
        QFETCH(QString, relay);
        QFETCH(QString, url);
        QFETCH(bool, is_relay);
        register_device(relay_server->clientCertFile(), relay_server->clientKeyFile(), "relay.praxis.test");
        qputenv("QUENDAL_RELAY_HOST", relay.toUtf8());
        QCOMPARE(relay::is_relay_url(QUrl(url)), is_relay);
    }

    void relayHostParts()
    {
        register_device(relay_server->clientCertFile(), relay_server->clientKeyFile(), "relay.praxis.test");
        QCOMPARE(relay::relay_host_name(), QString("127.0.0.1"));
        QCOMPARE(relay::relay_port(), relay_server->port());
        qunsetenv("QUENDAL_RELAY_HOST");
        QCOMPARE(relay::relay_host_name(), QString("relay.praxis.test"));
        QCOMPARE(relay::relay_port(), 443);
    }

    void usingRelayFollowsBaseAddress()
    {
        register_device(relay_server->clientCertFile(), relay_server->clientKeyFile(), "relay.praxis.test");
        config::update_config({{"base_url", "http://127.0.0.2:8000/"}});
        QVERIFY(!relay::using_relay());
        config::update_config({{"base_url", "https://" + relay_host + "/"}});
        QVERIFY(relay::using_relay());
        QVERIFY(relay::info().value("via_relay").toBool());
        QFile::remove(relay::key_file()); // a half identity is no relay
        QVERIFY(!relay::using_relay());
    }

    void useRelayPresentsDeviceCertificate()
    {
        register_device(relay_server->clientCertFile(), relay_server->clientKeyFile(), "relay.praxis.test");
        QVERIFY(relay::use_relay());
        QCOMPARE(config::base_url(), "https://" + relay_host + "/");
        QCOMPARE(config::serverip(), relay_host);
        const auto req = relay_server->lastRequest();
        QVERIFY(req.clientCertPresented);
        QCOMPARE(req.path, QString("/"));

        // Later requests of the request layer to the relay carry it too.
        relay_server->on("GET", "ping", Reply::json(QJsonObject{{"ok", true}}));
        http::Request r;
        r.url = config::base_url() + "ping";
        QCOMPARE(http::perform(r).response.status, 200);
        QVERIFY(relay_server->lastRequest().clientCertPresented);
    }

    void relayProbeFailures_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("other identity") << "other";
        QTest::newRow("not json") << "html";
        QTest::newRow("certificate not trusted") << "foreign-cert";
        QTest::newRow("not registered") << "unregistered";
    }
    void relayProbeFailures()
    {
        QFETCH(QString, kind);
        register_device(relay_server->clientCertFile(), relay_server->clientKeyFile(), "relay.praxis.test");
        if (kind == "other")
            relay_server->on("GET", "", Reply::json(QJsonObject{{"Server", "relay"}}));
        else if (kind == "html")
            relay_server->on("GET", "", Reply::raw("<html/>", "text/html"));
        else if (kind == "foreign-cert") {
            const auto foreign = relay_server->issueClientCert("fremd", false);
            register_device(foreign.certFile, foreign.keyFile, "relay.praxis.test");
        } else if (kind == "unregistered")
            QFile::remove(relay::cert_file());
        const QString before = config::base_url();
        QVERIFY(!relay::probe_relay());
        QVERIFY(!relay::use_relay());
        QCOMPARE(config::base_url(), before);
        if (kind == "unregistered")
            QCOMPARE(relay_server->requestCount(), 0); // nothing is sent without a registration
    }
};

QTEST_MAIN(TestRelayDevice)
#include "test_relay_device.moc"
