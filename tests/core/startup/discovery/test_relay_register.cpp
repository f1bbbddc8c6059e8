// The relay's write side: key and request, registration from the practice
// network, renewal (through the relay with the old certificate), the files
// and their modes, and the practice's device list. The LAN server is a plain
// fake server; the relay is a TLS fake server that lets in only clients with
// a certificate of its CA and signs the requests the LAN server receives.
#include "core/net/http_client.h"
#include "core/startup/relay_register.h"
#include "discovery_fixtures.h"
#include "tests/support/fakeserver.h"
#include "tests/support/stdout_capture.h"

#include <QTest>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/stat.h>

using namespace quendal;
using namespace discovery_test;
using quendal::test::FakeServer;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

namespace {

int mode_of(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

struct Csr {
    bool verified = false;
    bool p256 = false;
    bool sha256 = false;
    QString common_name;
    int subject_entries = 0;
};

Csr read_csr(const QByteArray& pem)
{
    Csr c;
    BIO* bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!req)
        return c;
    EVP_PKEY* key = X509_REQ_get0_pubkey(req);
    c.verified = key && X509_REQ_verify(req, key) == 1;
    char group[64] = {0};
    size_t len = 0;
    c.p256 = key && EVP_PKEY_get_group_name(key, group, sizeof group, &len) == 1 && QByteArray(group) == "prime256v1";
    c.sha256 = X509_REQ_get_signature_nid(req) == NID_ecdsa_with_SHA256;
    X509_NAME* name = X509_REQ_get_subject_name(req);
    c.subject_entries = X509_NAME_entry_count(name);
    char cn[256] = {0};
    if (X509_NAME_get_text_by_NID(name, NID_commonName, cn, sizeof cn) > 0)
        c.common_name = QString::fromUtf8(cn);
    X509_REQ_free(req);
    return c;
}

} // namespace

class TestRelayRegister : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeServer> lan;
    std::unique_ptr<FakeServer> relay_server;
    QString relay_host;
    QString not_after = "2027-12-01T00:00:00";

    // What the practice server answers a registration or renewal: the relay's
    // CA signs the request.
    Reply device_answer(const RecordedRequest& r, int status)
    {
        const QByteArray cert = relay_server->signCsr(r.json.object().value("csr").toString().toLatin1());
        if (cert.isEmpty())
            return Reply::error(400, "Ungültige Anfrage");
        return Reply::json(QJsonObject{{"certificate", QString::fromLatin1(cert)},
                                       {"ca", "CA-PEM"},
                                       {"app_host", "relay.praxis.test"},
                                       {"device", QJsonObject{{"device_id", "dev-1"},
                                                              {"id", 7},
                                                              {"name", r.json.object().value("name")},
                                                              {"not_after", not_after}}}},
                           status);
    }

    void serve_registration(FakeServer& server, const QString& path, int status)
    {
        server.on("POST", path, [this, status](const RecordedRequest& r) { return device_answer(r, status); });
    }

private Q_SLOTS:
    void initTestCase()
    {
        FakeServer::Options o;
        o.tls = true;
        relay_server = std::make_unique<FakeServer>(o);
        QVERIFY2(relay_server->start(), qPrintable(relay_server->errorString()));
        relay_host = QString("127.0.0.1:%1").arg(relay_server->port());
        qputenv("QUENDAL_RELAY_CA_FILE", relay_server->caCertFile().toUtf8());
        lan = std::make_unique<FakeServer>();
        QVERIFY(lan->start());
        short_timeouts();
    }

    void init()
    {
        fresh_state();
        lan->resetRoutes();
        lan->clearLog();
        relay_server->resetRoutes();
        relay_server->clearLog();
        qputenv("QUENDAL_RELAY_HOST", relay_host.toUtf8());
        config::update_config({{"base_url", lan->baseUrl()}});
        not_after = "2027-12-01T00:00:00";
    }

    void keyAndRequest_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("common_name");
        QTest::newRow("host") << "praxis-pc" << "praxis-pc";
        QTest::newRow("long host cut to 60") << QString(70, 'h') << QString(60, 'h');
        QTest::newRow("no host") << "" << "quendal";
    }
    void keyAndRequest()
    {
        QFETCH(QString, host);
        QFETCH(QString, common_name);
        const relay::KeyAndRequest kr = relay::make_key_and_request(host);
        QVERIFY(kr.key_pem.startsWith("-----BEGIN PRIVATE KEY-----")); // PKCS#8, unencrypted
        const Csr c = read_csr(kr.csr_pem);
        QVERIFY(c.verified);
        QVERIFY(c.p256);
        QVERIFY(c.sha256);
        QCOMPARE(c.common_name, common_name);
        QCOMPARE(c.subject_entries, 1);
    }

    // Registered from the practice network: the request as sent, the files
    // with their modes, the state, and the relay letting the new
    // certificate in.
    void registerThenRenewThroughTheRelay()
    {
        serve_registration(*lan, "remote-access/devices", 201);
        const QJsonObject st = relay::register_device(QString("Empfang"));
        const RecordedRequest sent = lan->lastRequest();
        QCOMPARE(sent.path, QString("/remote-access/devices"));
        QCOMPARE(sent.header("accept"), QByteArray("application/json"));
        QCOMPARE(sent.json.object().value("name").toString(), QString("Empfang"));
        QVERIFY(sent.json.object().value("platform").toString().startsWith("Linux "));
        QVERIFY(sent.json.object().value("platform").toString().size() <= 40);
        QVERIFY(!sent.body.contains("PRIVATE KEY"));

        QCOMPARE(mode_of(relay::device_dir()), 0700);
        QCOMPARE(mode_of(relay::key_file()), 0600);
        QCOMPARE(mode_of(relay::cert_file()), 0644);
        QCOMPARE(mode_of(relay::ca_file()), 0644);
        QCOMPARE(mode_of(relay::state_file()), 0600);
        QVERIFY(!QFile::exists(relay::state_file() + ".tmp"));
        QCOMPARE(read_data_file(relay::ca_file()), QByteArray("CA-PEM"));
        for (const char* key : {"device_id", "name", "app_host", "not_after", "lan_url", "registered", "updated"})
            QVERIFY2(st.contains(key), key);
        QCOMPARE(st.value("server_device_id").toInt(), 7);
        QCOMPARE(st.value("app_host").toString(), QString("relay.praxis.test"));
        QCOMPARE(st.value("lan_url").toString(), lan->baseUrl());
        QCOMPARE(relay::state(), st);
        QVERIFY(relay::is_registered());

        // The relay lets the new certificate in.
        QVERIFY(relay::probe_relay());
        const QByteArray first = relay_server->lastRequest().clientCertSerial;
        QVERIFY(!first.isEmpty());

        // Renewal through the relay presents the old certificate, the next
        // probe the new one.
        QVERIFY(relay::use_relay());
        serve_registration(*relay_server, "remote-access/devices/renew", 200);
        not_after = "2028-12-01T00:00:00";
        const QJsonObject renewed = relay::renew();
        const RecordedRequest renewal = relay_server->lastRequest();
        QCOMPARE(renewal.path, QString("/remote-access/devices/renew"));
        QCOMPARE(renewal.clientCertSerial, first);
        QCOMPARE(renewal.json.object().value("device_id").toString(), QString("dev-1"));
        QCOMPARE(renewed.value("not_after").toString(), not_after);
        QCOMPARE(renewed.value("lan_url").toString(), lan->baseUrl()); // kept from the registration
        QVERIFY(relay::probe_relay());
        const QByteArray second = relay_server->lastRequest().clientCertSerial;
        QVERIFY(!second.isEmpty());
        QVERIFY(second != first);

        // Another host gets no certificate.
        lan->on("GET", "ping", Reply::json(QJsonObject{{"ok", true}}));
        http::Request other;
        other.url = lan->url("ping");
        QCOMPARE(http::perform(other).response.status, 200);
        QVERIFY(!lan->lastRequest().clientCertPresented);
    }

    void registerThroughTheRelayIsRefused()
    {
        register_dummy_device(relay_host);
        config::update_config({{"base_url", "https://" + relay_host + "/"}});
        QVERIFY(relay::using_relay());
        relay_server->clearLog();
        try {
            relay::register_device();
            QFAIL("no error");
        } catch (const relay::RemoteAccessError& e) {
            QCOMPARE(e.message(), QString("Geräte können nur im Praxis-Netz registriert werden."));
        }
        QCOMPARE(relay_server->requestCount(), 0);
        QCOMPARE(lan->requestCount(), 0);
    }

    void refusals_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("register_text");
        QTest::addColumn<QString>("status_text");
        const QString unknown = "Der Kalvoria-Server kennt den Fernzugriff noch nicht. Bitte den Server aktualisieren.";
        QTest::newRow("404") << 404 << QByteArray("{}") << unknown << unknown;
        QTest::newRow("detail") << 403 << QByteArray(R"({"detail":"Nur Administratoren"})") << "Nur Administratoren"
                                << "Nur Administratoren";
        QTest::newRow("empty detail") << 500 << QByteArray(R"({"detail":""})") << "Fehler 500" << "Fehler 500";
        QTest::newRow("not json") << 502 << QByteArray("<html/>") << "Fehler 502" << "Fehler 502";
        QTest::newRow("200 is not 201") << 200 << QByteArray("{}") << "Fehler 200" << QString();
    }
    void refusals()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, register_text);
        QFETCH(QString, status_text);
        lan->on("POST", "remote-access/devices", Reply::raw(body, "application/json", status));
        lan->on("GET", "remote-access/status", Reply::raw(body, "application/json", status));
        lan->on("GET", "remote-access/devices", Reply::raw(body, "application/json", status));
        try {
            relay::register_device();
            QFAIL("no error");
        } catch (const relay::RemoteAccessError& e) {
            QCOMPARE(e.message(), register_text);
        }
        QVERIFY(!QFile::exists(relay::state_file()));
        QVERIFY(!QFile::exists(relay::key_file()));
        QCOMPARE(relay::server_status().value("error").toString(), status_text);
        QCOMPARE(relay::list_devices(), QJsonArray());
    }

    void serverUnreachable()
    {
        const HeldPort refused;
        config::update_config({{"base_url", QString("http://127.0.0.1:%1/").arg(refused.port())}});
        const QString text = "Der Kalvoria-Server ist nicht erreichbar.";
        try {
            relay::register_device();
            QFAIL("no error");
        } catch (const relay::RemoteAccessError& e) {
            QCOMPARE(e.message(), text);
        }
        QCOMPARE(relay::server_status().value("error").toString(), text);
        QCOMPARE(relay::list_devices(), QJsonArray());
        QCOMPARE(relay::revoke(3), text);
    }

    void statusListAndRevoke()
    {
        lan->on("GET", "remote-access/status", Reply::json(QJsonObject{{"enabled", true}, {"relay_ready", false}}));
        const QJsonArray devices{QJsonObject{{"id", 3}, {"name", "Empfang"}, {"revoked", false}}};
        lan->on("GET", "remote-access/devices", Reply::json(devices));
        lan->on("POST", "remote-access/devices/3/revoke", Reply::json(QJsonObject{}));
        lan->on("POST", "remote-access/devices/4/revoke", Reply::error(409, "Schon widerrufen"));
        QCOMPARE(relay::server_status(), (QJsonObject{{"enabled", true}, {"relay_ready", false}}));
        QCOMPARE(relay::list_devices(), devices);
        QCOMPARE(relay::revoke(3), QString());
        QCOMPARE(relay::revoke(4), QString("Schon widerrufen"));
    }

    void needsRenewal_data()
    {
        QTest::addColumn<QString>("not_after"); // null: no entry
        QTest::addColumn<bool>("registered");
        QTest::addColumn<bool>("needed");
        // now: 2027-01-01T12:00:00 UTC
        QTest::newRow("29 days") << "2027-01-30T12:00:00" << true << true;
        QTest::newRow("31 days") << "2027-02-01T12:00:00" << true << false;
        QTest::newRow("31 days, microseconds and Z") << "2027-02-01T12:00:00.123456Z" << true << false;
        QTest::newRow("31 days with a blank") << "2027-02-01 12:00:00" << true << false;
        QTest::newRow("offset read with it") << "2027-01-31T14:30:00+02:00" << true << false; // 12:30 UTC: 30 days 30 min
        QTest::newRow("offset, under 30 days") << "2027-01-31T13:30:00+02:00" << true << true;
        QTest::newRow("offset, far") << "2027-03-01T12:00:00+02:00" << true << false;
        QTest::newRow("run out") << "2026-12-01T00:00:00" << true << true;
        QTest::newRow("unreadable") << "bald" << true << true;
        QTest::newRow("missing") << QString() << true << false;
        QTest::newRow("empty") << "" << true << false;
        QTest::newRow("not registered") << "2027-01-02T00:00:00" << false << false;
    }
    void needsRenewal()
    {
        QFETCH(QString, not_after);
        QFETCH(bool, registered);
        QFETCH(bool, needed);
        if (registered)
            register_dummy_device("relay.praxis.test");
        QJsonObject st = relay::state();
        st.insert("app_host", "relay.praxis.test");
        if (!not_after.isNull())
            st.insert("not_after", not_after);
        write_json_file(relay::state_file(), st);
        const QDateTime now(QDate(2027, 1, 1), QTime(12, 0), Qt::UTC);
        QCOMPARE(relay::needs_renewal(now), needed);
    }

    void renewIfNeededWritesOneLine()
    {
        serve_registration(*lan, "remote-access/devices", 201);
        relay::register_device();
        // Due: renewed with the success line.
        not_after = QDateTime::currentDateTimeUtc().addDays(10).toString(Qt::ISODate);
        serve_registration(*lan, "remote-access/devices/renew", 200);
        write_json_file(relay::state_file(), [&] {
            QJsonObject st = relay::state();
            st.insert("not_after", not_after);
            return st;
        }());
        not_after = QDateTime::currentDateTimeUtc().addDays(400).toString(Qt::ISODate);
        {
            StdoutCapture out;
            relay::renew_if_needed();
            QCOMPARE(QString::fromUtf8(out.text()), QString("[Fernzugriff] Gerätezertifikat verlängert\n"));
        }
        QCOMPARE(relay::state().value("not_after").toString(), not_after);
        QVERIFY(!relay::needs_renewal());
        // Not due: silent, nothing sent.
        lan->clearLog();
        {
            StdoutCapture out;
            relay::renew_if_needed();
            QCOMPARE(QString::fromUtf8(out.text()), QString());
        }
        QCOMPARE(lan->requestCount(), 0);
        // Refused: the line with the server's text; the old files stay.
        write_json_file(relay::state_file(), [&] {
            QJsonObject st = relay::state();
            st.insert("not_after", QDateTime::currentDateTimeUtc().addDays(3).toString(Qt::ISODate));
            return st;
        }());
        const QByteArray cert = read_data_file(relay::cert_file());
        lan->on("POST", "remote-access/devices/renew", Reply::error(403, "Gerät widerrufen"));
        {
            StdoutCapture out;
            relay::renew_if_needed();
            QCOMPARE(QString::fromUtf8(out.text()), QString("[Fernzugriff] Verlängerung nicht möglich: Gerät widerrufen\n"));
        }
        QCOMPARE(read_data_file(relay::cert_file()), cert);
    }

    void forgetRevokesAndDeletes()
    {
        serve_registration(*lan, "remote-access/devices", 201);
        relay::register_device();
        lan->on("POST", "remote-access/devices/7/revoke", Reply::error(500, "kaputt"));
        relay::forget();
        QCOMPARE(lan->requestsTo("POST", "remote-access/devices/7/revoke").size(), 1);
        for (const QString& f : {relay::key_file(), relay::cert_file(), relay::ca_file(), relay::state_file()})
            QVERIFY2(!QFile::exists(f), qPrintable(f));
        QVERIFY(!relay::is_registered());
        // A server id that is not a whole number never enters the path.
        register_dummy_device("relay.praxis.test");
        write_json_file(relay::state_file(), QJsonObject{{"app_host", "relay.praxis.test"}, {"server_device_id", "7/../x"}});
        lan->clearLog();
        relay::forget();
        QCOMPARE(lan->requestCount(), 0);
        QVERIFY(!QFile::exists(relay::state_file()));
    }
};

QTEST_MAIN(TestRelayRegister)
#include "test_relay_register.moc"
