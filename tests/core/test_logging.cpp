/*
 * Tests the log file, its rotation, the crash log and the forwarding of signals, with real files,
 * exceptions and signals. The log file tests point setup_logging at a temporary folder and call
 * shutdown_logging before they read the result. The program has two roles: normally main runs the
 * tests inside a QuendalApplication, but with QUENDAL_TEST_TERMINATE set it throws and terminates,
 * which is how terminateOffersNoDialog uses it as a child process. The crash dialog hook is shared
 * by the whole process, so a test that sets it must clear it again.
 */
#include "core/process/crash.h"
#include "core/process/logging.h"
#include "core/process/signals.h"

#include <csignal>

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QSignalSpy>

using namespace quendal;

// readLog stands outside the private slots, so Qt Test does not run it as a test.
class TestLogging : public QObject {
    Q_OBJECT

    QString readLog(const QString& dir)
    {
        QFile f(dir + "/quendal.log");
        f.open(QIODevice::ReadOnly);
        return QString::fromUtf8(f.readAll());
    }

private Q_SLOTS:
    // Runs once before the other slots and keeps the messages logged on purpose out of the test
    // output.
    void initTestCase() { logging::set_stderr_enabled(false); }

    void lineFormat()
    {
        // Single digits in every field show the padding: 89 milliseconds must become ",089", not
        // ",89".
        const QDateTime when(QDate(2026, 3, 4), QTime(5, 6, 7, 89));
        QCOMPARE(logging::format_line(when, LogLevel::Error, "servcon", "HTTP-Fehler bei get_jsondata: users - 500"),
                 QString("2026-03-04 05:06:07,089 [ERROR] servcon: HTTP-Fehler bei get_jsondata: users - 500"));
    }

    void levelsAndStartLine()
    {
        QTemporaryDir dir;
        logging::setup_logging(dir.path());
        // The two names fall under different thresholds. "servcon" is recorded from WARNING up,
        // while "quendal" and names below it, such as "quendal.sub", are recorded from INFO up.
        // Qt's own messages arrive under "root", where qDebug is dropped.
        static const Logger servcon("servcon");
        static const Logger child("quendal.sub");
        servcon.info("unit info is below WARNING");
        servcon.warning("unit warning");
        servcon.error("unit error");
        app_logger().info("app info");
        app_logger().debug("app debug");
        child.info("child info");
        app_logger().critical("app critical");
        qWarning("qt warning");
        qDebug("qt debug");
        logging::shutdown_logging();

        const QStringList lines = readLog(dir.path()).split('\n', Qt::SkipEmptyParts);
        const QRegularExpression shape(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[[A-Z]+\] [\w.]+: .*$)");
        for (const QString& l : lines)
            QVERIFY2(shape.match(l).hasMatch(), qPrintable(l));
        QStringList tails;
        // Cuts off the time, which differs from run to run: 23 characters such as "2026-03-04
        // 05:06:07,089" and the space after them.
        for (const QString& l : lines)
            tails << l.mid(24);
        // The first line comes from setup_logging itself; the test does not log it.
        QCOMPARE(tails, QStringList({"[INFO] quendal: Kalvoria Client gestartet", "[WARNING] servcon: unit warning",
                                     "[ERROR] servcon: unit error", "[INFO] quendal: app info",
                                     "[INFO] quendal.sub: child info", "[CRITICAL] quendal: app critical",
                                     "[WARNING] root: qt warning"}));
    }

    void rotation_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("rotated");
        // The bound is 2 * 1024 * 1024 = 2097152 bytes and still belongs to the allowed size; one
        // byte more moves the log away.
        QTest::newRow("at bound kept") << qint64(2097152) << false;
        QTest::newRow("one byte over moved") << qint64(2097153) << true;
    }

    void rotation()
    {
        QFETCH(qint64, size);
        QFETCH(bool, rotated);
        QTemporaryDir dir;
        QFile log(dir.path() + "/quendal.log");
        QVERIFY(log.open(QIODevice::WriteOnly));
        log.write(QByteArray(size, 'x'));
        log.close();
        // An older log is already there, so the test also shows that rotation replaces it.
        QFile old(dir.path() + "/quendal.log.old");
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("older");
        old.close();

        logging::setup_logging(dir.path());
        logging::shutdown_logging();

        // After a rotation .old has the 2097153 bytes of the former log; otherwise it still has
        // the 5 bytes of "older".
        QCOMPARE(QFileInfo(dir.path() + "/quendal.log.old").size(), rotated ? size : qint64(5));
        const qint64 now = QFileInfo(dir.path() + "/quendal.log").size();
        // A fresh log holds little more than the start line. Without rotation that line is
        // appended, so the file must have grown beyond its old size.
        QVERIFY(rotated ? now < 200 : now > size);
    }

    void crashBlocksAppend()
    {
        QTemporaryDir dir;
        crash::write_crash_block("std::runtime_error", "eins", crash::render("std::runtime_error", "eins", "  #0 f\n"),
                                 dir.path());
        crash::write_crash_block("std::logic_error", "zwei", "std::logic_error: zwei", dir.path());
        QFile f(dir.path() + "/crash.log");
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(f.readAll()).split('\n');
        const QString rule(70, '=');
        QCOMPARE(lines.at(0), QString());
        QCOMPARE(lines.at(1), rule);
        QVERIFY(QRegularExpression(R"(^CRASH: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$)").match(lines.at(2)).hasMatch());
        QCOMPARE(lines.at(3), rule);
        QCOMPARE(lines.at(4), QString("Exception: std::runtime_error: eins"));
        QCOMPARE(lines.at(5), QString());
        QCOMPARE(lines.at(6), QString("Stack (most recent call first):"));
        QCOMPARE(lines.at(7), QString("  #0 f"));
        QCOMPARE(lines.at(8), QString("std::runtime_error: eins"));
        QCOMPARE(lines.at(9), QString());
        // the second block begins with its own empty line and rule
        QCOMPARE(lines.at(10), QString());
        QCOMPARE(lines.at(11), rule);
        QCOMPARE(lines.at(14), QString("Exception: std::logic_error: zwei"));
        QCOMPARE(lines.at(16), QString("std::logic_error: zwei"));
        QCOMPARE(lines.at(17), QString());
        QCOMPARE(lines.size(), 19); // trailing line break
    }

    void exceptionInEventHandlerIsCaughtAndLogged()
    {
        // The application object of this test is a QuendalApplication (see main below).
        QFile::remove(QString::fromLocal8Bit(qgetenv("HOME")) + "/.quendal/logs/crash.log");
        QString seenType, seenMessage;
        // The hook writes to local variables by reference, so it has to be cleared before this
        // function returns.
        crash::set_crash_dialog([&](const QString& t, const QString& m, const QString&) {
            seenType = t;
            seenMessage = m;
        });
        QTimer::singleShot(0, [] { throw std::runtime_error("kaputt"); });
        // The timer fires only once the event loop runs, which this macro does while it waits. The
        // exception is thrown there and must be caught by the application object, or it would end
        // the test program.
        QTRY_COMPARE(seenMessage, QString("kaputt"));
        QCOMPARE(seenType, QString("std::runtime_error"));
        QFile f(QString::fromLocal8Bit(qgetenv("HOME")) + "/.quendal/logs/crash.log");
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY(f.readAll().contains("Exception: std::runtime_error: kaputt"));
        crash::set_crash_dialog({});
    }

    // An exception that reaches std::terminate is written to the crash log,
    // but no dialog is offered: the process is ending.
    void terminateOffersNoDialog()
    {
        QTemporaryDir home;
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // With a home of its own, the child's crash log and dialog mark cannot be confused with
        // those of the other tests.
        env.insert("HOME", home.path());
        env.insert("QUENDAL_TEST_TERMINATE", "1");
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForFinished(20000));
        // CrashExit means the child died by a signal, as std::terminate does through abort; a
        // normal return from main would fail here.
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        QFile crash(home.filePath(".quendal/logs/crash.log"));
        QVERIFY(crash.open(QIODevice::ReadOnly));
        QVERIFY(crash.readAll().contains("Exception: std::runtime_error: ende"));
        QVERIFY(!QFile::exists(home.filePath("dialog-shown")));
    }

    void termSignalReachesEventLoop()
    {
        // Must come before the signals are raised, since their default action would end the test
        // program.
        SignalRouter* router = SignalRouter::install();
        QVERIFY(router);
        QSignalSpy spy(router, &SignalRouter::terminationRequested);
        ::raise(SIGTERM);
        ::raise(SIGINT);
        // Both signals are raised before the event loop runs, yet they must arrive as two separate
        // emissions in the order raised.
        QTRY_COMPARE(spy.count(), 2);
        QCOMPARE(spy.at(0).at(0).toInt(), int(SIGTERM));
        QCOMPARE(spy.at(1).at(0).toInt(), int(SIGINT));
    }
};

// Written by hand instead of using a QTEST macro, because the exception test needs a
// QuendalApplication and the child role must branch off before the tests start.
int main(int argc, char** argv)
{
    quendal::QuendalApplication app(argc, argv);
    if (qEnvironmentVariableIsSet("QUENDAL_TEST_TERMINATE")) {
        // The child of terminateOffersNoDialog: a dialog hook that leaves a mark.
        logging::set_stderr_enabled(false);
        crash::install_crash_hook();
        crash::set_crash_dialog([](const QString&, const QString&, const QString&) {
            // QDir::home() follows HOME, so the mark lands in the temporary folder where the
            // parent looks for it.
            QFile mark(QDir::home().filePath("dialog-shown"));
            mark.open(QIODevice::WriteOnly);
        });
        try {
            throw std::runtime_error("ende");
        } catch (...) {
            // Called inside the handler, where the exception is still the current one, so its type
            // and message can still be read for the crash log.
            std::terminate();
        }
    }
    TestLogging t;
    return QTest::qExec(&t, argc, argv);
}

#include "test_logging.moc"
