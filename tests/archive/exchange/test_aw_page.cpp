// The page "KBV-Austausch": its export tab against the fake server.
#include "archive/exchange/aw_schnittstelle_ui.h"
#include "core/messages.h"
#include "core/session/config.h"
#include "core/ui/dialogs.h"
#include "core/worker_keeper.h"
#include "tests/support/fakeserver.h"

#include <QCheckBox>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::Reply;

namespace {

QJsonObject info()
{
    return QJsonObject{{"versions", QJsonArray{"1.1.0", "1.0.0"}},
                       {"estimate", QJsonObject{{"patients", 3}, {"documents", 12}, {"bytes", 1610612736.0},
                                                {"needed_bytes", 524288}, {"free_bytes", 0}}},
                       {"zip_password", true},
                       {"job", QJsonObject{{"state", "idle"}}},
                       {"privacy_note", "Bitte sicher verwahren."}};
}

template <class W>
W* find(QWidget* root, const QString& text)
{
    for (W* w : root->findChildren<W*>()) {
        if constexpr (std::is_same_v<W, QLineEdit>) {
            if (w->placeholderText() == text)
                return w;
        } else if (w->text() == text) {
            return w;
        }
    }
    return nullptr;
}

} // namespace

class TestAwPage : public QObject {
    Q_OBJECT
    FakeServer server;
    QList<msg::Request> shown;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(server.start());
        server.addUser("admin", "pw");
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token(server.issueToken("admin"));
        msg::set_hook([this](const msg::Request& r) {
            shown << r;
            return QMessageBox::Yes;
        });
    }

    void init()
    {
        server.resetRoutes();
        server.clearLog();
        shown.clear();
    }

    void patnums_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<qint64>>("numbers"); // empty: refused
        QTest::newRow("mixed") << "12; 15,,20" << QList<qint64>{12, 15, 20};
        QTest::newRow("one") << " 7 " << QList<qint64>{7};
        QTest::newRow("letters") << "12a" << QList<qint64>{};
        QTest::newRow("nothing") << " ,; " << QList<qint64>{};
        QTest::newRow("sign") << "-3" << QList<qint64>{};
    }

    void patnums()
    {
        QFETCH(QString, text);
        QFETCH(QList<qint64>, numbers);
        const auto got = aw::parse_patnums(text);
        QCOMPARE(got.value_or(QList<qint64>{}), numbers);
    }

    void export_checks_before_sending_data()
    {
        QTest::addColumn<QString>("patnums");
        QTest::addColumn<QString>("pw1");
        QTest::addColumn<QString>("pw2");
        QTest::addColumn<QString>("warning");
        const QString pw = "Das Passwort muss mindestens 8 Zeichen haben und zweimal gleich eingegeben werden.";
        QTest::newRow("letters") << "12a" << "" << "" << "Bitte Patientennummern (nur Ziffern) angeben.";
        QTest::newRow("short") << "" << "1234567" << "1234567" << pw;
        QTest::newRow("differ") << "" << "12345678" << "12345679" << pw;
    }

    void export_checks_before_sending()
    {
        QFETCH(QString, patnums);
        QFETCH(QString, pw1);
        QFETCH(QString, pw2);
        server.on("GET", "/admin/aw/info", Reply::json(info()));
        server.on("GET", "/admin/aw/exports", Reply::json(QJsonObject{{"exports", QJsonArray{}}}));
        aw::AwSchnittstelleUI page;
        page.show();
        auto* start = find<QPushButton>(&page, "Export starten");
        QTRY_VERIFY(start->isEnabled());
        if (!patnums.isEmpty()) {
            find<QRadioButton>(&page, "Bestimmte Patienten:")->setChecked(true);
            find<QLineEdit>(&page, "Patientennummern, durch Komma getrennt")->setText(patnums);
        } else {
            find<QCheckBox>(&page, "ZIP-Datei mit Passwort schützen (AES-256)")->setChecked(true);
            find<QLineEdit>(&page, "Passwort (mind. 8 Zeichen)")->setText(pw1);
            find<QLineEdit>(&page, "wiederholen")->setText(pw2);
        }
        start->click();
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].title, QString("Export"));
        QTEST(shown[0].text, "warning");
        QTest::qWait(50);
        QVERIFY(server.requestsTo("POST", "/admin/aw/export").isEmpty());
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
    }

    void info_404_disables_export()
    {
        server.on("GET", "/admin/aw/info", Reply::empty(404));
        aw::AwSchnittstelleUI page;
        page.show();
        QTRY_VERIFY(find<QLabel>(&page, "Der Server kennt die Archiv- und Wechselschnittstelle noch nicht. Bitte den Server aktualisieren."));
        QVERIFY(!find<QPushButton>(&page, "Export starten")->isEnabled());
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
    }

    void export_runs_to_download()
    {
        QTemporaryDir dir;
        const qint64 size = 1024 * 1024 + 77;
        server.on("GET", "/admin/aw/info", Reply::json(info()));
        server.on("GET", "/admin/aw/exports",
                  Reply::json(QJsonObject{{"exports", QJsonArray{QJsonObject{{"name", "AW 1.zip"}, {"by", "admin"}, {"scope", "T"},
                                                                             {"counts", QJsonObject{{"Patienten", 1}}},
                                                                             {"size", size}, {"password", false}}}}}));
        server.on("POST", "/admin/aw/export", Reply::json(QJsonObject{{"ok", true}}));
        server.on("GET", "/admin/aw/status",
                  Reply::json(QJsonObject{{"kind", "export"}, {"kind_label", "Export"}, {"phase", "fertig"}, {"state", "done"},
                                          {"total", 1}, {"done", 1}, {"warnings", QJsonArray{"W1"}},
                                          {"result", QJsonObject{{"name", "AW 1.zip"}, {"size", size}}}}));
        server.on("GET", "/admin/aw/exports/AW 1.zip", Reply::generated(size, "application/zip"));
        const QString target = dir.filePath("kopie.zip");
        dialogs::set_file_hook([&](QWidget*, const dialogs::FileRequest& r) {
            return r.proposed == "AW 1.zip" ? QStringList{target} : QStringList{};
        });
        aw::AwSchnittstelleUI page;
        page.show();
        auto* start = find<QPushButton>(&page, "Export starten");
        QTRY_VERIFY(start->isEnabled());
        QTRY_COMPARE(page.findChild<QTableWidget*>()->rowCount(), 1);
        QCOMPARE(page.findChild<QTableWidget*>()->item(0, 2)->text(), QString("Eingeschränkt, 1 Patienten"));
        find<QRadioButton>(&page, "Bestimmte Patienten:")->setChecked(true);
        find<QLineEdit>(&page, "Patientennummern, durch Komma getrennt")->setText("1001");
        start->click();
        QTRY_VERIFY_WITH_TIMEOUT(find<QLabel>(&page, "Gespeichert: " + target), 10000);
        const auto post = server.requestsTo("POST", "/admin/aw/export");
        QCOMPARE(post.size(), 1);
        QCOMPARE(post[0].jsonObject().value("patnums").toArray(), QJsonArray{1001});
        QCOMPARE(post[0].jsonObject().value("version").toString(), QString("1.1.0"));
        QCOMPARE(shown.size(), 2);
        QVERIFY(shown[0].text.contains("1 Hinweise (stehen auch im Report):\nW1"));
        QCOMPARE(shown[1].title, QString("Datenschutz"));
        QFile f(target);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex(), test::generatedSha256(size));
        dialogs::set_file_hook({});
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
    }
};

QTEST_MAIN(TestAwPage)
#include "test_aw_page.moc"
