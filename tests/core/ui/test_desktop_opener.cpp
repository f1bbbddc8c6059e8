/*
 * Checks which addresses and files are passed on to the desktop and which are refused. A recording
 * opener takes the place of the real one, so nothing is launched and every address that gets
 * through can be read back. init() installs a new recorder before each test and each data row, so
 * counts start at zero; what the functions return has to agree with what was recorded.
 */
#include "core/process/logging.h"
#include "core/ui/desktop_opener.h"

#include <QTemporaryDir>
#include <QTest>

using namespace quendal;

class TestDesktopOpener : public QObject {
    Q_OBJECT

    std::shared_ptr<RecordingDesktopOpener> rec;
    QTemporaryDir dir;

private Q_SLOTS:
    void initTestCase() { logging::set_stderr_enabled(false); }

    void init()
    {
        rec = std::make_shared<RecordingDesktopOpener>();
        set_desktop_opener(rec);
    }

    // Once at the end is enough, since init() replaces the recorder before every test.
    void cleanupTestCase() { set_desktop_opener(nullptr); }

    void outsideAddresses_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("opened");
        QTest::newRow("http") << "http://127.0.0.1/praxis" << true;
        QTest::newRow("https") << "https://127.0.0.1:8443/termin?id=4" << true;
        QTest::newRow("scheme in capitals") << "HTTPS://127.0.0.1/" << true;
        QTest::newRow("mailto") << "mailto:praxis@example.invalid" << true;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("javascript in capitals") << "JavaScript:alert(1)" << false;
        QTest::newRow("data") << "data:text/html,<b>x</b>" << false;
        // No scheme is added on the caller's behalf, so a bare host name is refused.
        QTest::newRow("no scheme") << "www.praxis.invalid" << false;
        QTest::newRow("local path") << "/tmp/x.sh" << false;
        // The third slash starts the path, which leaves the host empty; the right scheme alone is
        // not enough.
        QTest::newRow("http without host") << "http:///etc/passwd" << false;
        QTest::newRow("empty mailto") << "mailto:" << false;
        QTest::newRow("ftp") << "ftp://127.0.0.1/x" << false;
        QTest::newRow("empty") << "" << false;
    }

    void outsideAddresses()
    {
        QFETCH(QString, text);
        QFETCH(bool, opened);
        QCOMPARE(open_outside_url(text), opened);
        // A refused address must not reach the opener at all, not merely return false.
        QCOMPARE(rec->opened.size(), opened ? 1 : 0);
        if (opened)
            QCOMPARE(rec->opened.first().scheme().toLower(), QUrl(text).scheme().toLower());
    }

    void handlerFailureIsReported()
    {
        // Stands for a desktop that could not open the address. The call is still recorded, which
        // tells this failure from a refusal.
        rec->answer = false;
        QVERIFY(!open_outside_url(QStringLiteral("https://127.0.0.1/")));
        QCOMPARE(rec->opened.size(), 1);
    }

    void ownFiles()
    {
        const QString pdf = dir.filePath("export.pdf");
        QFile f(pdf);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("%PDF-1.4");
        f.close();
        QVERIFY(open_own_file(pdf));
        QCOMPARE(rec->opened, QList<QUrl>{QUrl::fromLocalFile(pdf)});

        const QString script = dir.filePath("start.sh");
        QFile s(script);
        QVERIFY(s.open(QIODevice::WriteOnly));
        s.write("#!/bin/sh\n");
        s.close();
        // The file exists and can be read, so it is refused for being a program. Both its ending
        // and its execute bit say so, and this test does not show which one decides.
        QVERIFY(s.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY(!open_own_file(script));
        QVERIFY(!open_own_file(dir.filePath("fehlt.pdf")));
        QVERIFY(!open_own_file(dir.path()));
        QVERIFY(!open_own_file("export.pdf")); // relative: would depend on the working folder
        // Still the one PDF from above: none of the four refused paths reached the opener.
        QCOMPARE(rec->opened.size(), 1);
    }
};

QTEST_MAIN(TestDesktopOpener)
#include "test_desktop_opener.moc"
