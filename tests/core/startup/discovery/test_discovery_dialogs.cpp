// The discovery dialogs, driven headless.
#include "core/startup/discovery_dialogs.h"
#include "discovery_fixtures.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/fakeserver.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <QTest>

using namespace quendal;
using namespace quendal::discovery;
using namespace discovery_test;
using quendal::test::FakeServer;
using quendal::test::Reply;

Q_DECLARE_METATYPE(quendal::test::Reply)

class TestDiscoveryDialogs : public QObject {
    Q_OBJECT

    HeldPort held_;
    // The dialogs build their addresses from QUENDAL_SERVER_PORT, so the fakes have to listen on
    // this same port.
    int port_ = 0;

    // Searches all nested widgets too. Tests should look for a text with contains() and not by
    // position, which depends on how the dialog is built.
    static QStringList label_texts(QWidget* w)
    {
        QStringList texts;
        for (QLabel* l : w->findChildren<QLabel*>())
            texts << l->text();
        return texts;
    }

private Q_SLOTS:
    void initTestCase()
    {
        qputenv("QUENDAL_SCAN_SUBNET", "127.0.0");
        port_ = held_.port();
        qputenv("QUENDAL_SERVER_PORT", QByteArray::number(port_));
        short_timeouts();
    }

    // Leaves no remembered server behind, so a test can tell from the file whether its own dialog
    // wrote it.
    void init() { fresh_state(); }

    // ---------------------------------------------------------------- selection

    void selectionConnectsToChosenServer()
    {
        ServerSelection d({"127.0.0.2", "127.0.0.3"});
        QCOMPARE(d.windowTitle(), QString("Kalvoria - Server Auswahl"));
        QCOMPARE(d.list()->count(), 2);
        QCOMPARE(d.list()->item(0)->text(), QString("127.0.0.2"));
        // The first server is preselected and the connect button is the default, so pressing
        // Return is enough to take it.
        QVERIFY(d.list()->item(0)->isSelected());
        QVERIFY(d.connect_button()->isDefault());
        QVERIFY(d.minimumWidth() >= 520 && d.minimumHeight() >= 580);

        d.list()->setCurrentRow(1);
        // click() runs the connected slots before it returns, so the result can be checked without
        // an event loop, even though the dialog was never shown.
        d.connect_button()->click();
        QCOMPARE(d.result(), int(QDialog::Accepted));
        QCOMPARE(d.selected_server(), QString("127.0.0.3"));
        QCOMPARE(config::serverip(), QString("127.0.0.3"));
        QCOMPARE(config::base_url(), QString("http://127.0.0.3:%1/").arg(port_));
        QCOMPARE(read_data_file(remembered_server_file()), QByteArray("127.0.0.3"));
    }

    void selectionWithoutChoiceDoesNothing()
    {
        ServerSelection d({"127.0.0.2"});
        d.show();
        // Undoes the preselection, the only way to reach the button with nothing chosen. The
        // dialog then has to stay open and save nothing.
        d.list()->clearSelection();
        d.connect_button()->click();
        QVERIFY(d.isVisible());
        QVERIFY(d.selected_server().isEmpty());
        QVERIFY(!QFile::exists(remembered_server_file()));
        d.cancel_button()->click();
        QCOMPARE(d.result(), int(QDialog::Rejected));
    }

    void selectionReportsUnwritableFile()
    {
        // "~/quendal/server" as a folder: the file can't be written.
        QDir().mkpath(remembered_server_file() + "/x");
        ServerSelection d({"127.0.0.2"});
        StdoutCapture out;
        d.connect_button()->click();
        // Only the start is compared, as the reason that follows is not fixed by this test.
        QVERIFY(out.text().startsWith("Could not save server IP: "));
        // Failing to save costs only the memory for the next start. The chosen server is still
        // used now.
        QCOMPARE(d.result(), int(QDialog::Accepted));
        QCOMPARE(config::serverip(), QString("127.0.0.2"));
    }

    void chooseServerRunsTheModalDialog()
    {
        // choose_server() blocks in the dialog's own event loop. The timer is therefore started
        // first; it fires inside that loop, when the dialog is already the active modal widget.
        QTimer::singleShot(0, [] {
            auto* d = qobject_cast<ServerSelection*>(QApplication::activeModalWidget());
            QVERIFY(d);
            d->list()->setCurrentRow(1);
            d->connect_button()->click();
        });
        QCOMPARE(choose_server({"127.0.0.2", "127.0.0.3"}), std::optional<QString>("127.0.0.3"));
        QCOMPARE(read_data_file(remembered_server_file()), QByteArray("127.0.0.3"));

        // Closing the window counts as cancelling and gives an empty result, not the preselected
        // server.
        QTimer::singleShot(0, [] { QApplication::activeModalWidget()->close(); });
        QCOMPARE(choose_server({"127.0.0.2", "127.0.0.3"}), std::nullopt);
    }

    // ---------------------------------------------------------------- manual entry

    void manualEntry_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("kind"); // what answers at 127.0.0.2
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("colour");
        QTest::addColumn<bool>("accepted");
        // Blanks alone count as no input. That gets an orange hint, while real errors are red.
        QTest::newRow("empty") << "   " << "" << "⚠️ Bitte geben Sie eine Server-IP-Adresse ein." << "#e67e22" << false;
        QTest::newRow("blank inside") << "127.0. 0.2" << ""
                                      << "❌ 127.0. 0.2 ist keine gültige Server-Adresse.\nBitte geben Sie eine IP-Adresse oder einen Rechnernamen ein."
                                      << "#e74c3c" << false;
        QTest::newRow("with path") << "127.0.0.2/admin" << ""
                                   << "❌ 127.0.0.2/admin ist keine gültige Server-Adresse.\nBitte geben Sie eine IP-Adresse oder einen Rechnernamen ein."
                                   << "#e74c3c" << false;
        // The blanks around the address are removed before it is checked and returned, whereas a
        // blank inside makes it invalid.
        QTest::newRow("practice server") << " 127.0.0.2 " << "server" << "✅ Server gefunden! Verbinde..." << "#27ae60" << true;
        QTest::newRow("other server") << "127.0.0.2" << "other" << "❌ Der Server unter 127.0.0.2 ist kein Kalvoria-Server."
                                      << "#e74c3c" << false;
        QTest::newRow("html") << "127.0.0.2" << "html" << "❌ Der Server unter 127.0.0.2 hat keine gültige Antwort gesendet."
                              << "#e74c3c" << false;
        QTest::newRow("http error") << "127.0.0.2" << "error" << "❌ Verbindungsfehler: HTTP Status 503" << "#e74c3c" << false;
        QTest::newRow("refused") << "127.0.0.2" << "" << "❌ Keine Verbindung zu 127.0.0.2 möglich.\nIst der Server erreichbar?"
                                 << "#e74c3c" << false;
        // A silent server gets the same message as a refused connection, because the user can do
        // the same about both.
        QTest::newRow("silent") << "127.0.0.2" << "silent"
                                << "❌ Keine Verbindung zu 127.0.0.2 möglich.\nIst der Server erreichbar?" << "#e74c3c" << false;
    }
    void manualEntry()
    {
        QFETCH(QString, input);
        QFETCH(QString, kind);
        QFETCH(QString, status);
        QFETCH(QString, colour);
        QFETCH(bool, accepted);
        FakeServer::Options o;
        o.host = "127.0.0.2";
        o.port = port_;
        // Only created here and bound by start(). In the "silent" row it is never started, which
        // leaves the address free for the Blackhole.
        FakeServer server(o);
        std::unique_ptr<Blackhole> silent;
        if (kind == "silent") {
            silent = std::make_unique<Blackhole>("127.0.0.2", port_);
        } else if (!kind.isEmpty()) {
            QVERIFY(server.start());
            if (kind == "other")
                server.on("GET", "", Reply::json(QJsonObject{{"Server", "Fritz"}}));
            else if (kind == "html")
                server.on("GET", "", Reply::raw("<html/>", "text/html"));
            else if (kind == "error")
                server.on("GET", "", Reply::error(503, "wartung"));
        }

        ServerEntryDialog d;
        d.show();
        QCOMPARE(d.windowTitle(), QString("Kalvoria - Server nicht gefunden"));
        QVERIFY(!d.status()->isVisible());
        QVERIFY(label_texts(&d).contains(QString("Standard-Port: %1").arg(port_)));
        d.input()->setText(input);
        QTest::keyClick(d.input(), Qt::Key_Return);
        // The probe runs while the event loop turns, and QTRY_VERIFY keeps it turning until the
        // probe ends. Rejected input never starts one and passes at once.
        QTRY_VERIFY(!d.probing());
        QCOMPARE(d.status()->text(), status);
        QVERIFY(d.status()->styleSheet().contains(colour));
        QCOMPARE(d.result() == QDialog::Accepted, accepted);
        // The address stays empty unless the probe succeeded, so a caller can't pick up an
        // untested one.
        QCOMPARE(d.address(), accepted ? input.trimmed() : QString());
        if (!accepted)
            QVERIFY(d.isVisible());
    }

    void manualEntryShowsProgressAndIgnoresRepeats()
    {
        FakeServer::Options o;
        o.host = "127.0.0.3";
        o.port = port_;
        FakeServer server(o);
        QVERIFY(server.start());
        // The 200 ms keep the probe running long enough to send a second try, and stay below the
        // 400 ms that short_timeouts() allows for it.
        server.on("GET", "", Reply::json(QJsonObject{{"Server", "quenDal"}}).withDelay(200));
        ServerEntryDialog d;
        d.show();
        d.input()->setText("127.0.0.3");
        d.connect_button()->click();
        // Checked right after the click, before the event loop can deliver the reply and replace
        // the text.
        QCOMPARE(d.status()->text(), QString("🔄 Verbindung wird getestet..."));
        QVERIFY(d.status()->styleSheet().contains("#3498db"));
        QVERIFY(!d.connect_button()->isEnabled());
        // Return in the input field doesn't go through the disabled button, so the dialog itself
        // has to ignore it. The single request counted below shows that it does.
        QTest::keyClick(d.input(), Qt::Key_Return); // a second try while the first runs
        QTRY_COMPARE(d.result(), int(QDialog::Accepted));
        QCOMPARE(server.requestCount(), 1);
    }

    void quitRejects()
    {
        ServerEntryDialog d;
        d.show();
        d.quit_button()->click();
        QCOMPARE(d.result(), int(QDialog::Rejected));
    }

    // ---------------------------------------------------------------- warning

    void unreachableWarning()
    {
        // The dialog only displays the two addresses it is given, so neither has to exist.
        UnreachableDialog d("127.0.0.20", "vpn.praxis.test");
        QCOMPARE(d.windowTitle(), QString("Kalvoria - Server nicht erreichbar"));
        const QStringList texts = label_texts(&d);
        QVERIFY(texts.contains("❌  Lokaler Server: 127.0.0.20"));
        QVERIFY(texts.contains("❌  VPN Server: vpn.praxis.test"));
        QVERIFY(texts.contains("Server nicht erreichbar"));
        QVERIFY(d.continue_button()->isDefault());
        d.show();
        d.continue_button()->click();
        QCOMPARE(d.result(), int(QDialog::Accepted));
    }

    void dialogChooserManualEntry()
    {
        FakeServer::Options o;
        o.host = "127.0.0.4";
        o.port = port_;
        FakeServer server(o);
        // A real answer is needed here, because the entry dialog accepts an address only after a
        // successful probe.
        QVERIFY(server.start());
        // Started before the blocking call, so that it fires inside the modal dialog's event loop.
        // The click only starts the probe, and the dialog closes by itself once it succeeds.
        QTimer::singleShot(0, [] {
            auto* d = qobject_cast<ServerEntryDialog*>(QApplication::activeModalWidget());
            QVERIFY(d);
            d->input()->setText("127.0.0.4");
            d->connect_button()->click();
        });
        QCOMPARE(dialog_chooser().manual_entry(), std::optional<QString>("127.0.0.4"));
    }
};

// The dialogs are widgets and need a QApplication, which QTEST_MAIN creates before the first test
// when Qt Widgets is in use.
QTEST_MAIN(TestDiscoveryDialogs)
#include "test_discovery_dialogs.moc"
