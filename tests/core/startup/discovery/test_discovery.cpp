// Server discovery against fake practice servers on loopback aliases.
#include "discovery_fixtures.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/fakeserver.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QTest>
#include <QJsonArray>

#include <memory>

using namespace quendal;
using namespace quendal::discovery;
using namespace discovery_test;
using quendal::test::FakeServer;
using quendal::test::Reply;

// QTest::addColumn and QFETCH carry these types through Qt's meta-type system, so both must be
// declared before identityProbe_data() uses them.
Q_DECLARE_METATYPE(quendal::discovery::Identity)
Q_DECLARE_METATYPE(quendal::test::Reply)

namespace {

// Answers the discovery's questions as scripted and counts them.
struct ScriptedChooser {
    // One entry per question, so a test can check how often it was asked as well as which hosts
    // were offered and in which order.
    QList<QStringList> selections;
    QList<QPair<QString, QString>> warnings;
    int manual_calls = 0;
    // Both answers start empty, which stands for a user who cancels. A test that sets nothing
    // therefore ends as cancelled as soon as a question comes up.
    std::optional<QString> select_answer;
    std::optional<QString> manual_answer;

    // The lambdas capture this object and read the answers when called. It must therefore outlive
    // the returned Chooser and stay at its address, which is why the tests keep it as a local next
    // to discover().
    Chooser chooser()
    {
        Chooser c;
        c.select = [this](const QStringList& servers) {
            selections << servers;
            return select_answer;
        };
        c.warn_unreachable = [this](const QString& l, const QString& v) { warnings << qMakePair(l, v); };
        c.manual_entry = [this] {
            ++manual_calls;
            return manual_answer;
        };
        return c;
    }
};

} // namespace

class TestDiscovery : public QObject {
    Q_OBJECT

    HeldPort held_;
    // Set once in initTestCase() and also published as QUENDAL_SERVER_PORT. The two must agree, or
    // discovery would look for the fakes on another port.
    int port_ = 0;
    // Held by pointer so that the references server() hands out stay valid when the vector grows.
    std::vector<std::unique_ptr<FakeServer>> servers_;

    // Starts a fake on host:port_ that lives until cleanup(). Without an identity it keeps its
    // default reply, which discovery accepts as a practice server. A failed start aborts the whole
    // run, because a function that returns a reference can't leave through QVERIFY.
    FakeServer& server(const QString& host, const std::optional<Reply>& identity = std::nullopt)
    {
        FakeServer::Options o;
        o.host = host;
        o.port = port_;
        servers_.push_back(std::make_unique<FakeServer>(o));
        FakeServer& s = *servers_.back();
        if (!s.start())
            qFatal("fake server on %s:%d: %s", qPrintable(host), port_, qPrintable(s.errorString()));
        // The empty path stands for the root page, the one the identity probe asks for.
        if (identity)
            s.on("GET", "", *identity);
        return s;
    }

    // A null string leaves the file out, that is, "not configured". An empty but non-null string
    // would still write a file. A failing QVERIFY here marks the test as failed but returns only
    // from this helper, not from the test that called it.
    static void configure(const QString& local, const QString& vpn)
    {
        if (!local.isNull())
            QVERIFY(write_data_file(local_server_file(), local.toUtf8()));
        if (!vpn.isNull())
            QVERIFY(write_data_file(vpn_server_file(), vpn.toUtf8()));
    }

private Q_SLOTS:
    void initTestCase()
    {
        qputenv("QUENDAL_SCAN_SUBNET", "127.0.0");
        qputenv("QUENDAL_RELAY_HOST", "127.0.0.1");
        port_ = held_.port();
        QVERIFY(port_ > 0);
        qputenv("QUENDAL_SERVER_PORT", QByteArray::number(port_));
        short_timeouts();
    }

    // Runs before each data row too, so no row sees the server file an earlier one left behind.
    void init() { fresh_state(); }

    void cleanup()
    {
        // The next test binds the same addresses on the same port, so these servers have to be
        // gone first.
        servers_.clear();
        // Several tests change these two variables. Resetting them here also works when a failed
        // check leaves the test early.
        qputenv("QUENDAL_SCAN_SUBNET", "127.0.0");
        qputenv("QUENDAL_RELAY_HOST", "127.0.0.1");
    }

    // ---------------------------------------------------------------- addresses

    void hostValidation_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("valid");
        QTest::newRow("ipv4") << "192.168.1.100" << true;
        QTest::newRow("loopback alias") << "127.0.0.5" << true;
        QTest::newRow("name") << "praxis-server" << true;
        QTest::newRow("dotted name") << "server.praxis.local" << true;
        QTest::newRow("ipv6") << "fe80::1" << true;
        QTest::newRow("empty") << "" << false;
        // Digits and dots alone must form a complete IPv4 address. Otherwise this row and the next
        // two would pass as host names, since each part is a well-formed label.
        QTest::newRow("incomplete dotted number") << "192.168.1" << false;
        QTest::newRow("octet too large") << "192.168.1.256" << false;
        QTest::newRow("five octets") << "1.2.3.4.5" << false;
        QTest::newRow("blank inside") << "192.168. 1.1" << false;
        QTest::newRow("with port") << "server:8000" << false;
        QTest::newRow("with scheme") << "http://server" << false;
        QTest::newRow("with path") << "server/admin" << false;
        QTest::newRow("user part") << "user@server" << false;
        QTest::newRow("query") << "server?x=1" << false;
        QTest::newRow("hyphen first") << "-server" << false;
        QTest::newRow("empty label") << "a..b" << false;
        // 64 characters, one more than the 63 that DNS allows for a label.
        QTest::newRow("label too long") << QString(64, 'a') << false;
    }
    void hostValidation()
    {
        QFETCH(QString, host);
        QFETCH(bool, valid);
        QCOMPARE(is_valid_host(host), valid);
    }

    void baseAddressUsesConfiguredPort()
    {
        QCOMPARE(base_url_for("127.0.0.5"), QString("http://127.0.0.5:%1/").arg(port_));
        // An IPv6 address needs brackets, because its colons could not be told from the one before
        // the port.
        QCOMPARE(base_url_for("::1"), QString("http://[::1]:%1/").arg(port_));
        // A missing value and one that is not a number both lead to the default port 8000.
        qunsetenv("QUENDAL_SERVER_PORT");
        QCOMPARE(port(), 8000);
        qputenv("QUENDAL_SERVER_PORT", "kein port");
        QCOMPARE(port(), 8000);
        // cleanup() doesn't touch this variable, and the later tests need it to match the port of
        // their fakes.
        qputenv("QUENDAL_SERVER_PORT", QByteArray::number(port_));
    }

    void scanRange()
    {
        const QStringList hosts = scan_hosts("192.168.0");
        // Last octets 0 to 254 make 255 hosts; 255, the broadcast address of a /24, is left out.
        QCOMPARE(hosts.size(), 255);
        QCOMPARE(hosts.first(), QString("192.168.0.0"));
        QCOMPARE(hosts.last(), QString("192.168.0.254"));
        // Without an own address the scan covers the fallback's /24.
        QCOMPARE(get_ip("keine adresse"), QString(FALLBACK_IP));
        QCOMPARE(prefix_of(get_ip("keine adresse")), QString("192.168.0"));
        QCOMPARE(get_ip("127.0.0.1"), QString("127.0.0.1"));
    }

    void scanSubnetFromEnvironment_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QString>("prefix"); // null: nothing is scanned
        QTest::newRow("three octets") << QByteArray("127.0.0") << "127.0.0";
        QTest::newRow("blanks around") << QByteArray(" 127.0.0 ") << "127.0.0";
        // A prefix is exactly three octets from 0 to 255. Anything else gives no prefix at all,
        // rather than a guess or the machine's own subnet.
        QTest::newRow("two octets") << QByteArray("127.0") << QString();
        QTest::newRow("four octets") << QByteArray("127.0.0.1") << QString();
        QTest::newRow("octet too large") << QByteArray("127.0.300") << QString();
        QTest::newRow("empty") << QByteArray("") << QString();
    }
    void scanSubnetFromEnvironment()
    {
        QFETCH(QByteArray, value);
        QFETCH(QString, prefix);
        qputenv("QUENDAL_SCAN_SUBNET", value);
        const std::optional<QString> got = scan_prefix();
        // Relies on QString() being null in the rows that expect no prefix. The presence is
        // compared first, so the value is read only when there is one.
        QCOMPARE(got.has_value(), !prefix.isNull());
        if (got)
            QCOMPARE(*got, prefix);
    }

    // ---------------------------------------------------------------- identity probe

    void identityProbe_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<Identity>("identity");
        QTest::addColumn<int>("status");
        QTest::newRow("practice server") << Reply::json(QJsonObject{{"Server", "quenDal"}}) << Identity::Confirmed << 200;
        QTest::newRow("other server name") << Reply::json(QJsonObject{{"Server", "nginx"}}) << Identity::NotQuendal << 200;
        // The marker is compared exactly, including upper and lower case, and must be a JSON
        // string in an object.
        QTest::newRow("marker in other case") << Reply::json(QJsonObject{{"Server", "quendal"}}) << Identity::NotQuendal << 200;
        QTest::newRow("marker not text") << Reply::json(QJsonObject{{"Server", 1}}) << Identity::NotQuendal << 200;
        QTest::newRow("json list") << Reply::json(QJsonArray{"quenDal"}) << Identity::NotQuendal << 200;
        // A body that is not JSON is told apart from JSON without the marker, as the manual entry
        // dialog has a message of its own for each.
        QTest::newRow("html page") << Reply::raw("<html><body>Router</body></html>", "text/html") << Identity::NotJson << 200;
        QTest::newRow("empty body") << Reply::raw("", "text/plain") << Identity::NotJson << 200;
        // The status counts before the body: even the right marker is not accepted with a 404.
        QTest::newRow("marker with other status") << Reply::json(QJsonObject{{"Server", "quenDal"}}, 404) << Identity::HttpStatus << 404;
        QTest::newRow("server error") << Reply::error(500, "kaputt") << Identity::HttpStatus << 500;
        // The connection ends before a reply arrives, so there is no HTTP status to report and it
        // stays 0.
        QTest::newRow("hang-up") << Reply::dropConnection() << Identity::NoConnection << 0;
    }
    void identityProbe()
    {
        QFETCH(Reply, reply);
        QFETCH(Identity, identity);
        QFETCH(int, status);
        FakeServer& s = server("127.0.0.2", reply);
        const Probe p = probe_identity("127.0.0.2", std::chrono::milliseconds(1000));
        QCOMPARE(p.identity, identity);
        QCOMPARE(p.status, status);
        QCOMPARE(s.lastRequest().path, QString("/"));
        // At this point nobody knows who answers at the address, so the probe must not send any
        // credentials along.
        QVERIFY(!s.lastRequest().hasHeader("Authorization"));
    }

    void identityProbeFailures()
    {
        QCOMPARE(probe_identity("127.0.0.3", std::chrono::milliseconds(500)).identity, Identity::NoConnection);
        Blackhole silent("127.0.0.4", port_);
        QVERIFY(silent.ok());
        QElapsedTimer t;
        t.start();
        QCOMPARE(probe_identity("127.0.0.4", std::chrono::milliseconds(300)).identity, Identity::Timeout);
        // Ten times the 300 ms allowed, so a slow machine passes while a probe that falls back to
        // a long default time-out does not.
        QVERIFY2(t.elapsed() < 3000, "the probe's own time-out must end the wait");
        QCOMPARE(probe_identity("127.0.0.4/x", std::chrono::milliseconds(300)).identity, Identity::Failed);
    }

    void tcpAttempt()
    {
        server("127.0.0.2");
        QVERIFY(tcp_connects("127.0.0.2", port_, std::chrono::milliseconds(100)));
        QVERIFY(!tcp_connects("127.0.0.3", port_, std::chrono::milliseconds(100)));
        // A name that can't be resolved counts as "does not connect" like a refused port.
        QVERIFY(!tcp_connects("kein-host", port_, std::chrono::milliseconds(100)));
    }

    void scanProbesOnTheScannedPort()
    {
        // Servers on another port than the configured one: the scan's port
        // serves both the TCP attempt and the identity probe.
        FakeServer::Options o;
        o.host = "127.0.0.2";
        // No port is set yet, so the first server brings its own, and the second is then put on
        // the same port at another address.
        FakeServer a(o);
        QVERIFY(a.start());
        o.host = "127.0.0.3";
        o.port = a.port();
        FakeServer b(o);
        QVERIFY(b.start());
        QCOMPARE(scan_network({"127.0.0.2", "127.0.0.3", "127.0.0.4"}, a.port()).size(), 2);
    }

    // ---------------------------------------------------------------- configured servers

    void configuredLocalServerWins()
    {
        FakeServer& local = server("127.0.0.2");
        FakeServer& scanned = server("127.0.0.3");
        FakeServer relay_server;
        QVERIFY(relay_server.start());
        // The dummy files are enough for is_registered(). Together with the reachable relay server
        // they make the relay a real alternative, so the zero requests below mean it was passed
        // over and not just unavailable.
        register_dummy_device("relay.praxis.test");
        QVERIFY(relay::is_registered());
        qputenv("QUENDAL_RELAY_HOST", QString("127.0.0.1:%1").arg(relay_server.port()).toUtf8());
        // The blank and the line break must be stripped on reading; the checks below expect the
        // bare address.
        configure(" 127.0.0.2\n", QString());

        ScriptedChooser ask;
        const DiscoveryResult r = discover(ask.chooser());
        QCOMPARE(r.servers, QStringList{"127.0.0.2"});
        QVERIFY(!r.cancelled && !r.via_relay && r.single_server() && !r.needs_choice());
        QCOMPARE(config::base_url(), QString("http://127.0.0.2:%1/").arg(port_));
        QCOMPARE(config::serverip(), QString("127.0.0.2"));
        QCOMPARE(config::value("local_server_ip"), QString("127.0.0.2"));
        // The one request is the identity probe. Its result is used directly and the server is not
        // asked again.
        QCOMPARE(local.requestCount(), 1);
        QCOMPARE(scanned.requestCount(), 0); // no scan
        QCOMPARE(relay_server.requestCount(), 0); // no relay probe
        QVERIFY(ask.selections.isEmpty() && ask.warnings.isEmpty() && ask.manual_calls == 0);
        // A server taken straight from the configuration is not remembered, unlike one that was
        // chosen, found by the scan or typed in.
        QVERIFY(!QFile::exists(remembered_server_file()));
    }

    void twoReachableConfiguredServersAsk_data()
    {
        QTest::addColumn<QString>("answer"); // null: cancelled
        QTest::newRow("local chosen") << "127.0.0.2";
        QTest::newRow("vpn chosen") << "127.0.0.3";
        QTest::newRow("cancelled") << QString();
    }
    void twoReachableConfiguredServersAsk()
    {
        QFETCH(QString, answer);
        server("127.0.0.2");
        server("127.0.0.3");
        FakeServer& scanned = server("127.0.0.4");
        configure("127.0.0.2", "127.0.0.3");

        ScriptedChooser ask;
        if (!answer.isNull())
            ask.select_answer = answer;
        const DiscoveryResult r = discover(ask.chooser());
        // The local server is offered first and the VPN server second, whichever probe finishes
        // earlier.
        QCOMPARE(ask.selections, QList<QStringList>{QStringList({"127.0.0.2", "127.0.0.3"})});
        QCOMPARE(scanned.requestCount(), 0);
        if (answer.isNull()) {
            QVERIFY(r.cancelled);
            // Cancelling ends the discovery: it neither falls back to one of the two servers nor
            // goes on to scan.
            QVERIFY(r.servers.isEmpty());
            return;
        }
        QVERIFY(!r.cancelled);
        QCOMPARE(r.servers, QStringList{answer});
        QCOMPARE(config::base_url(), base_url_for(answer));
        QCOMPARE(read_data_file(remembered_server_file()), answer.toUtf8());
    }

    void bothConfiguredUnreachableWarnThenScan()
    {
        server("127.0.0.7");
        configure("127.0.0.20", "127.0.0.21"); // nothing listens there
        ScriptedChooser ask;
        const DiscoveryResult r = discover(ask.chooser());
        // Exactly one warning, naming the local server first and the VPN server second. It only
        // informs, and the scan still follows.
        QCOMPARE(ask.warnings, (QList<QPair<QString, QString>>{{"127.0.0.20", "127.0.0.21"}}));
        QCOMPARE(r.servers, QStringList{"127.0.0.7"});
        QCOMPARE(config::base_url(), base_url_for("127.0.0.7"));
        QCOMPARE(read_data_file(remembered_server_file()), QByteArray("127.0.0.7"));
    }

    void oneConfiguredUnreachableScansWithoutWarning()
    {
        server("127.0.0.7");
        configure("127.0.0.20", QString());
        ScriptedChooser ask;
        const DiscoveryResult r = discover(ask.chooser());
        // The warning is for the case that both servers are configured and both fail. With a
        // single one the scan starts without a word.
        QVERIFY(ask.warnings.isEmpty());
        QCOMPARE(r.servers, QStringList{"127.0.0.7"});
    }

    void silentConfiguredServerDoesNotStall()
    {
        // The probe would wait 5 s; discovery waits for it only as long as allowed
        // and counts it neither way (so no warning although the other one failed).
        set_interval_override(CONFIGURED_PROBE_TIMEOUT, 5000);
        // With 300 ms of waiting against a 5000 ms probe, the limit of 4000 ms below can only be
        // met if discovery moves on while the probe is still running.
        set_interval_override(CONFIGURED_WAIT, 300);
        Blackhole silent("127.0.0.22", port_);
        QVERIFY(silent.ok());
        server("127.0.0.7");
        configure("127.0.0.22", "127.0.0.21");
        ScriptedChooser ask;
        QElapsedTimer t;
        t.start();
        const DiscoveryResult r = discover(ask.chooser());
        const qint64 took = t.elapsed();
        // Put back before the first check, because a failed check would return and leave the long
        // time-out to the tests that follow.
        short_timeouts();
        // The silent host also accepts the scan's connection and costs one scan probe.
        QVERIFY2(took < 4000, qPrintable(QString("discovery took %1 ms").arg(took)));
        QVERIFY(ask.warnings.isEmpty());
        QCOMPARE(r.servers, QStringList{"127.0.0.7"});
    }

    void invalidConfiguredAddressIsNotProbed()
    {
        configure("127.0.0.2/../x", QString());
        // Listens at the host part of the bad address, so it would notice if the path were cut off
        // and the rest probed.
        FakeServer& s = server("127.0.0.2");
        qputenv("QUENDAL_SCAN_SUBNET", "127.0"); // no scan either
        ScriptedChooser ask;
        const DiscoveryResult r = discover(ask.chooser());
        QVERIFY(r.cancelled);
        QCOMPARE(s.requestCount(), 0);
        // With no usable configuration, no scan and no remembered server, manual entry is the last
        // resort. It has no scripted answer here, so the result is cancelled.
        QCOMPARE(ask.manual_calls, 1);
    }

    // ---------------------------------------------------------------- the scan

    void scanFindsSeveralAndSkipsImpostors()
    {
        server("127.0.0.9");
        server("127.0.0.30");
        // These two accept the connection like real servers and are only ruled out by the identity
        // probe, one by its marker and one by its body.
        FakeServer& other = server("127.0.0.10", Reply::json(QJsonObject{{"Server", "Router"}}));
        FakeServer& html = server("127.0.0.11", Reply::raw("<html>NAS</html>", "text/html"));
        Blackhole silent("127.0.0.12", port_);
        QVERIFY(silent.ok());
        // Nothing listens at this address. The scan finds other servers, so the entry has to be
        // replaced by the first of them.
        QVERIFY(write_data_file(remembered_server_file(), "127.0.0.40"));

        ScriptedChooser ask;
        QElapsedTimer t;
        t.start();
        const DiscoveryResult r = discover(ask.chooser());
        const qint64 took = t.elapsed();
        QVERIFY2(took < 5000, qPrintable(QString("scan took %1 ms").arg(took)));

        // Compared as sets, so the test does not depend on the order in which the scan reports its
        // hits.
        QCOMPARE(QSet<QString>(r.servers.begin(), r.servers.end()), (QSet<QString>{"127.0.0.9", "127.0.0.30"}));
        QVERIFY(r.needs_choice());
        QVERIFY(!r.single_server());
        // With several hits the first one is set up and remembered provisionally, so the
        // configuration is usable before the user has made the choice.
        QCOMPARE(config::serverip(), r.servers.first());
        QCOMPARE(config::base_url(), base_url_for(r.servers.first()));
        QCOMPARE(read_data_file(remembered_server_file()), r.servers.first().toUtf8());
        QCOMPARE(other.requestCount(), 1);
        QCOMPARE(html.requestCount(), 1);
        QVERIFY(ask.selections.isEmpty() && ask.manual_calls == 0); // the choice comes later
    }

    void rememberedServerIsWrittenAtomically()
    {
        server("127.0.0.9");
        QVERIFY(write_data_file(remembered_server_file(), "alter-server"));
        ScriptedChooser ask;
        QCOMPARE(discover(ask.chooser()).servers, QStringList{"127.0.0.9"});
        QCOMPARE(read_data_file(remembered_server_file()), QByteArray("127.0.0.9"));
        // In Qt's permission flags 0x0070 is the group and 0x0007 everybody else. The mask 0x0077
        // must come out empty, so only the owner has access to the file.
        QCOMPARE(QFileInfo(remembered_server_file()).permissions() & 0x0077, QFileDevice::Permissions());
        // Nothing but the file itself is left in the folder.
        QCOMPARE(QDir(data_dir()).entryList(QDir::Files | QDir::Hidden), QStringList{"server"});
    }

    // ---------------------------------------------------------------- nothing found

    void nothingFoundTriesRememberedServer_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("taken");
        QTest::addColumn<bool>("file_kept");
        QTest::newRow("answers") << "server" << true << true;
        QTest::newRow("refuses") << "none" << false << false;
        // A remembered server that refuses or stays silent is forgotten: its file is deleted, and
        // the next start doesn't wait for it again.
        QTest::newRow("times out") << "silent" << false << false;
        // Something answers here, but with the wrong marker. The server is not taken, yet its file
        // stays.
        QTest::newRow("other identity") << "other" << false << true;
    }
    void nothingFoundTriesRememberedServer()
    {
        QFETCH(QString, kind);
        QFETCH(bool, taken);
        QFETCH(bool, file_kept);
        // The remembered host lies outside the scanned /24.
        qputenv("QUENDAL_SCAN_SUBNET", "127.0.1");
        const QString host = "127.0.0.5";
        // Only the "silent" row needs it. As a pointer it can stay empty in the other rows, and it
        // closes its socket when the row ends.
        std::unique_ptr<Blackhole> silent;
        if (kind == "server")
            server(host);
        else if (kind == "other")
            server(host, Reply::json(QJsonObject{{"Server", "Drucker"}}));
        else if (kind == "silent")
            silent = std::make_unique<Blackhole>(host, port_);
        QVERIFY(write_data_file(remembered_server_file(), host.toUtf8()));

        ScriptedChooser ask;
        const DiscoveryResult r = discover(ask.chooser());
        QCOMPARE(QFile::exists(remembered_server_file()), file_kept);
        if (taken) {
            QCOMPARE(r.servers, QStringList{host});
            QCOMPARE(config::base_url(), base_url_for(host));
            QCOMPARE(ask.manual_calls, 0);
        } else {
            QCOMPARE(ask.manual_calls, 1);
            QVERIFY(r.cancelled);
        }
    }

    void manualEntryAfterNothingFound()
    {
        qputenv("QUENDAL_SCAN_SUBNET", "127.0.1");
        ScriptedChooser ask;
        // Nothing listens at this address, and it is taken all the same: testing the connection is
        // the job of ServerEntryDialog, before it hands the address over.
        ask.manual_answer = "127.0.0.33";
        const DiscoveryResult r = discover(ask.chooser());
        QVERIFY(!r.cancelled);
        QCOMPARE(r.servers, QStringList{"127.0.0.33"});
        QCOMPARE(config::serverip(), QString("127.0.0.33"));
        QCOMPARE(config::base_url(), base_url_for("127.0.0.33"));
        QCOMPARE(read_data_file(remembered_server_file()), QByteArray("127.0.0.33"));
    }

    void unreadableSubnetScansNothing()
    {
        // Would be found if an unreadable prefix made the scan fall back to the loopback subnet.
        FakeServer& s = server("127.0.0.9");
        qputenv("QUENDAL_SCAN_SUBNET", "127.0");
        ScriptedChooser ask;
        QVERIFY(discover(ask.chooser()).cancelled);
        QCOMPARE(s.requestCount(), 0);
    }

    // ---------------------------------------------------------------- relay

    void relayWhenConfiguredServersFail()
    {
        FakeServer::Options o;
        o.tls = true;
        FakeServer relay_server(o);
        QVERIFY2(relay_server.start(), qPrintable(relay_server.errorString()));
        // A scan would find this server, so its zero requests show that the relay comes before the
        // scan.
        FakeServer& scanned = server("127.0.0.8");
        // The fake's own client certificate is needed here, because the relay connection really
        // has to succeed, unlike in the tests with a dummy device.
        register_device(relay_server.clientCertFile(), relay_server.clientKeyFile(), "relay.praxis.test");
        const QString relay_host = QString("127.0.0.1:%1").arg(relay_server.port());
        qputenv("QUENDAL_RELAY_HOST", relay_host.toUtf8());
        // The fake relay's certificate is signed by a CA of its own, which the client must be told
        // about to accept it.
        qputenv("QUENDAL_RELAY_CA_FILE", relay_server.caCertFile().toUtf8());
        configure("127.0.0.20", "127.0.0.21");

        ScriptedChooser ask;
        // Has to exist before discover() runs, since the message is printed during the call.
        StdoutCapture out;
        const DiscoveryResult r = discover(ask.chooser());
        const QByteArray printed = out.text();
        // Removed before the first check, as cleanup() doesn't do it and a failed check would
        // return early.
        qunsetenv("QUENDAL_RELAY_CA_FILE");

        QVERIFY(r.via_relay);
        QCOMPARE(r.servers, QStringList{relay_host});
        QCOMPARE(config::base_url(), "https://" + relay_host + "/");
        // For the relay the server address includes the port, unlike for servers in the practice
        // network, where it is the host alone.
        QCOMPARE(config::serverip(), relay_host);
        QVERIFY(relay::using_relay());
        QVERIFY(ask.warnings.isEmpty()); // no warning when the relay takes over
        QCOMPARE(scanned.requestCount(), 0);
        QVERIFY(relay_server.lastRequest().clientCertPresented);
        QVERIFY2(printed.contains(("[Server] Praxis-Netz nicht erreichbar, verbunden über Relay: " + relay_host).toUtf8()),
                 printed.constData());
    }

    void unreachableRelayFallsBackToScan()
    {
        FakeServer& scanned = server("127.0.0.8");
        // No working certificate is needed, since this relay connection is not meant to succeed.
        register_dummy_device("relay.praxis.test");
        qputenv("QUENDAL_RELAY_HOST", QString("127.0.0.1:%1").arg(port_).toUtf8()); // refused
        ScriptedChooser ask;
        const DiscoveryResult r = discover(ask.chooser());
        QVERIFY(!r.via_relay);
        QCOMPARE(r.servers, QStringList{"127.0.0.8"});
        QCOMPARE(scanned.requestCount(), 1);
    }
};

// The class with Q_OBJECT is defined in a .cpp file, so its moc file has to be included here,
// after the definition.
QTEST_MAIN(TestDiscovery)
#include "test_discovery.moc"
