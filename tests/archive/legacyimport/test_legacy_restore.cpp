// The restore through the docker CLI: a fake `docker` script answers `ps`
// and `env` and hands `exec -i … mysql` to a real MariaDB server that the
// test starts on a private data folder and socket (no TCP).
#include "archive/legacyimport/container_runner.h"
#include "archive/legacyimport/import_thread.h"
#include "archive/legacyimport/legacy_restore.h"
#include "tests/archive/legacyimport/dump_fixture.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

#include <unistd.h>

using namespace quendal;
using namespace quendal::legacy;

namespace {

// Runs the restore of a dump from the docker calls to the rows in the database. initTestCase puts
// the fake CLI first on PATH, writes the dump and, where MariaDB is installed, starts a private
// server; without it the tests that need a database skip and the others still run. Each test sets
// the fake's replies through answer(), calls restore_dump() or run_import(), and then checks the
// error text, the tables through sql(), and the calls recorded in argv.log. The database tests
// seed the old content first, so they don't depend on each other's order.
const QByteArray kPassword = "g3h eim=!";

// True means that the file was opened and took all the bytes. Truncate matters because the reply
// files are rewritten from test to test, and a shorter reply must not keep the end of a longer
// one.
bool write(const QString& path, const QByteArray& data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// A missing file and an empty one both give an empty array. start_server() relies on that to
// report a missing SQL file, and dockerFailures to read a log that was not written.
QByteArray read(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString tmp_base()
{
    // The server's files live in memory where possible: it starts faster.
    return QFileInfo(QStringLiteral("/dev/shm")).isWritable() ? QStringLiteral("/dev/shm") : QDir::tempPath();
}

} // namespace

// Members are destroyed in reverse order, so server goes before dir: the process is gone before
// its data folder is removed.
class TestLegacyRestore : public QObject {
    Q_OBJECT
    QTemporaryDir dir{tmp_base() + "/quendal-restore-XXXXXX"};
    QString docker; // the fake CLI
    // Both stay empty if the programs are not installed.
    QString mariadbd, client;
    QProcess server;
    // Set once, after the server has accepted the root password; the tests that need a real
    // database skip while it is false.
    bool server_up = false;
    QString dump;

    QString fake(const QString& name) const { return dir.filePath("fake/" + name); }

    // Writes the whole reply to one docker call, as three files for output, error text and exit
    // code. The defaults are written too, so answer("ps", "db\n") also clears an error text and an
    // exit code left by an earlier reply.
    void answer(const QString& name, const QByteArray& out, const QByteArray& err = {}, int rc = 0)
    {
        write(fake(name + "_out"), out);
        write(fake(name + "_err"), err);
        write(fake(name + "_rc"), QByteArray::number(rc));
    }

    // SQL as root over the socket; the root password once it is set.
    QByteArray sql(const QByteArray& statements, const QString& database = {}, QString* error = nullptr)
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The client reads the password from this variable, so it does not have to stand among the
        // arguments.
        env.insert("MYSQL_PWD", QString::fromUtf8(kPassword));
        p.setProcessEnvironment(env);
        // -N leaves out the column names and -B separates the columns by tabs, which gives plain
        // results such as "2\nadmin\narzt\n" to compare with.
        QStringList args{"--no-defaults", "--socket=" + dir.filePath("sock"), "-u", "root", "-N", "-B"};
        if (!database.isEmpty())
            args << database;
        p.start(client, args);
        p.write(statements);
        // The client reads statements until its input ends; without this it would wait for more
        // until the timeout below.
        p.closeWriteChannel();
        p.waitForFinished(30000);
        // Failed statements show up here and not in the return value, so callers that must notice
        // them pass error and check that it is empty.
        if (error)
            *error = QString::fromUtf8(p.readAllStandardError());
        return p.readAllStandardOutput();
    }

    // Works in two stages: a bootstrap run creates the system tables in an empty data folder and
    // exits, then the real server starts on the same folder. On failure it returns false and why
    // holds the reason, with the end of the server's output where there is some.
    bool start_server(QString& why)
    {
        const QString data = dir.filePath("data");
        QDir().mkpath(data);
        // The options give up crash protection and large buffers for speed, which is fine for data
        // that is thrown away after the run. Both stages share them, so that they work on the same
        // files with the same log size.
        QStringList common{"--no-defaults", "--datadir=" + data, "--innodb-buffer-pool-size=16M",
                           "--innodb-log-file-size=4M", "--innodb-flush-method=nosync",
                           "--innodb-flush-log-at-trx-commit=0", "--innodb-doublewrite=0", "--skip-log-bin"};
        // mariadbd refuses to run as root unless told so explicitly, and tests in containers often
        // run as root.
        if (::geteuid() == 0)
            common << "--user=root";
        // The system tables only (no help tables, no sys schema): enough for
        // users with passwords.
        QByteArray boot = "create database if not exists mysql;\nuse mysql;\nSET @auth_root_socket=NULL;\n";
        // The order counts: the first file creates the tables that the second one fills.
        for (const char* f : {"mysql_system_tables.sql", "mysql_system_tables_data.sql"}) {
            const QByteArray part = read(QStringLiteral("/usr/share/mysql/") + f);
            if (part.isEmpty()) {
                why = QStringLiteral("/usr/share/mysql/%1 fehlt").arg(f);
                return false;
            }
            boot += part;
        }
        QProcess bootstrap;
        bootstrap.setProcessChannelMode(QProcess::MergedChannels);
        // In bootstrap mode the server executes the SQL from its standard input and exits at the
        // end of it, so closing the write channel below is what ends this stage.
        bootstrap.start(mariadbd, common + QStringList{"--bootstrap", "--log-warnings=0"});
        bootstrap.write(boot);
        bootstrap.closeWriteChannel();
        if (!bootstrap.waitForFinished(60000) || bootstrap.exitCode() != 0) {
            why = "bootstrap: " + QString::fromUtf8(bootstrap.readAll().right(2000));
            return false;
        }
        server.setProcessChannelMode(QProcess::MergedChannels);
        // Without networking the socket is the one way in, so the test can't collide with another
        // server on the machine's port.
        server.start(mariadbd, common + QStringList{"--skip-networking", "--socket=" + dir.filePath("sock"),
                                                     "--pid-file=" + dir.filePath("pid"),
                                                     "--log-error=" + dir.filePath("server.log")});
        if (!server.waitForStarted(10000)) {
            why = "mariadbd startet nicht";
            return false;
        }
        QProcess ping;
        // Up to 600 attempts with pauses of 50 ms give the server about 30 seconds, plus the time
        // the clients take.
        for (int i = 0; i < 600; ++i) {
            // The statement is both the test for readiness and the setting of the root password.
            // Until it succeeds root gets in without a password; afterwards the same call would be
            // refused, so the loop has to end at the first success.
            ping.start(client, {"--no-defaults", "--socket=" + dir.filePath("sock"), "-u", "root", "-e",
                                "ALTER USER root@localhost IDENTIFIED BY '" + QString::fromUtf8(kPassword) + "'"});
            ping.waitForFinished(10000);
            // The exit code is meaningful only after a normal exit, so a crashed client must not
            // pass as a success.
            if (ping.exitCode() == 0 && ping.exitStatus() == QProcess::NormalExit)
                return true;
            // A server that has ended won't become ready, so its log is reported at once instead
            // of after all the attempts.
            if (server.state() != QProcess::Running)
                break;
            QThread::msleep(50);
        }
        why = "Server nicht bereit: " + QString::fromUtf8(read(dir.filePath("server.log")).right(2000));
        return false;
    }

    // The server's own database before a restore: old rows in the nine
    // tables and in a table of another feature.
    void seed_server_database()
    {
        QByteArray s = "DROP DATABASE IF EXISTS praxis; CREATE DATABASE praxis; USE praxis;\n";
        // Each table gets a row 99, a column `old` and the character set latin1. None of the three
        // fits the restored state, so later checks can tell a replaced table from one left alone.
        for (const char* t : {"patient", "patfiles", "documents", "users", "user_groups", "communication", "forms",
                              "form_submissions", "form_tokens"})
            s += QByteArray("CREATE TABLE `") + t + "` (`id` int NOT NULL PRIMARY KEY, `old` varchar(10)) "
                 "DEFAULT CHARSET=latin1; INSERT INTO `" + t + "` VALUES (99,'alt');\n";
        // tasks is not among the restored tables, so its two rows have to come through the restore
        // unchanged.
        s += "CREATE TABLE tasks (id int NOT NULL PRIMARY KEY, title varchar(100)); "
             "INSERT INTO tasks VALUES (1,'Rezept'),(2,'Rückruf');\n";
        QString error;
        sql(s, {}, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        QVERIFY(QDir().mkpath(dir.filePath("fake")));
        QVERIFY(QDir().mkpath(dir.filePath("bin")));
        docker = dir.filePath("bin/docker");
        // The script is copied so that it can carry the name docker and the right to be executed,
        // without touching the source folder.
        QVERIFY(QFile::copy(qEnvironmentVariable("QUENDAL_SOURCE_DIR") + "/tests/archive/legacyimport/fake_docker.sh", docker));
        QVERIFY(QFile::setPermissions(docker, QFileDevice::ReadOwner | QFileDevice::ExeOwner | QFileDevice::WriteOwner));
        qputenv("FAKE_DOCKER_DIR", dir.filePath("fake").toLocal8Bit());
        // The test's folder comes first, so a plain "docker" finds the fake even where a real one
        // is installed; the rest of PATH stays for the other programs.
        qputenv("PATH", dir.filePath("bin").toLocal8Bit() + ":" + qgetenv("PATH"));
        write(fake("socket"), dir.filePath("sock").toUtf8());
        dump = dir.filePath("backup.sql");
        QVERIFY(write(dump, fixture::dump()));

        // The server is often in an sbin folder that a normal user's PATH lacks, so the folders
        // are named here, while the client is looked up on PATH.
        mariadbd = QStandardPaths::findExecutable("mariadbd", {"/usr/sbin", "/usr/local/sbin", "/usr/bin"});
        client = QStandardPaths::findExecutable("mariadb");
        if (mariadbd.isEmpty() || client.isEmpty())
            return; // the real restore skips; the docker failures run
        QString why;
        server_up = start_server(why);
        // An installed server that does not start is a failure, not a reason to skip.
        QVERIFY2(server_up, qPrintable(why));
    }

    void cleanupTestCase()
    {
        if (server.state() == QProcess::Running) {
            // The server first gets 20 seconds to shut down in order; kill() is for one that does
            // not react.
            server.terminate();
            if (!server.waitForFinished(20000))
                server.kill();
            server.waitForFinished(5000);
        }
    }

    void init()
    {
        // The log would otherwise still hold the calls of earlier tests, and the checks for absent
        // calls and for the password would look at those too.
        QFile::remove(fake("argv.log"));
        answer("ps", "praxis-db\n");
        // The blanks around praxis have to be trimmed: the restore is expected to name the
        // database without them. The password contains a blank and an equal sign, so the value has
        // to be taken whole, from the first equal sign to the end of the line.
        answer("env", "PATH=/usr/bin\nMYSQL_DATABASE= praxis \nMYSQL_ROOT_PASSWORD=" + kPassword + "\nHOME=/root\n");
    }

    // The CLI's arguments: the image filter, and the password only by name.
    void arguments()
    {
        QCOMPARE(DockerRunner::ps_arguments("mysql:8.0"),
                 (QStringList{"ps", "--filter", "ancestor=mysql:8.0", "--format", "{{.Names}}"}));
        // With -e and a bare name docker passes on the value from its own environment, so the
        // value geheim must not turn up in the list.
        QCOMPARE(DockerRunner::exec_arguments("db", {"mysql", "-u", "root", "quendal"}, {{"MYSQL_PWD", "geheim"}}),
                 (QStringList{"exec", "-i", "-e", "MYSQL_PWD", "db", "mysql", "-u", "root", "quendal"}));
    }

    void dockerFailures_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QByteArray>("ps_out");
        QTest::addColumn<QByteArray>("ps_err");
        QTest::addColumn<int>("ps_rc");
        QTest::addColumn<QByteArray>("env_err");
        QTest::addColumn<int>("env_rc");
        QTest::addColumn<QByteArray>("env_out");
        QTest::addColumn<QString>("error");

        // A valid reply for the rows that fail earlier, so that their error can't come from the
        // environment.
        const QByteArray env = "MYSQL_DATABASE=praxis\n";
        const QString find = "Fehler beim Finden des MySQL Containers: ";
        QTest::newRow("no program") << "/nonexistent/docker" << QByteArray("db\n") << QByteArray() << 0 << QByteArray() << 0 << env
                                    << "Docker nicht gefunden. Bitte stellen Sie sicher, dass Docker läuft.";
        // The output is one empty line, which must count as no container and not as one with an
        // empty name.
        QTest::newRow("no container") << "" << QByteArray("\n") << QByteArray() << 0 << QByteArray() << 0 << env
                                      << find + "Kein laufender MySQL Container gefunden. Bitte starten Sie den Kalvoria Server.";
        QTest::newRow("two containers") << "" << QByteArray("db1\ndb2\n") << QByteArray() << 0 << QByteArray() << 0 << env
                                        << find + "Mehr als ein laufender MySQL Container gefunden.";
        // The message carries the CLI's own error text, without its newline at the end.
        QTest::newRow("no daemon") << "" << QByteArray() << QByteArray("Cannot connect to the Docker daemon\n") << 1 << QByteArray()
                                   << 0 << env << find + "Cannot connect to the Docker daemon";
        // The name has characters that mean something to a shell, so it is refused before it
        // becomes an argument of another call.
        QTest::newRow("odd name") << "" << QByteArray("db;rm -rf /\n") << QByteArray() << 0 << QByteArray() << 0 << env
                                  << find + "Ungültiger Containername.";
        QTest::newRow("env failing") << "" << QByteArray("db\n") << QByteArray() << 0 << QByteArray("Error: No such container: db\n")
                                     << 1 << QByteArray()
                                     << "Fehler beim Auslesen der MySQL Credentials: Error: No such container: db";
        // The database name goes into the client's arguments, so one with a semicolon and blanks
        // is refused too.
        QTest::newRow("database name not plain") << "" << QByteArray("db\n") << QByteArray() << 0 << QByteArray() << 0
                                                 << QByteArray("MYSQL_DATABASE=x; DROP DATABASE y\n")
                                                 << "Fehler beim Auslesen der MySQL Credentials: Ungültiger Datenbankname.";
    }

    void dockerFailures()
    {
        QFETCH(QString, program);
        QFETCH(QByteArray, ps_out);
        QFETCH(QByteArray, ps_err);
        QFETCH(int, ps_rc);
        QFETCH(QByteArray, env_err);
        QFETCH(int, env_rc);
        QFETCH(QByteArray, env_out);
        QFETCH(QString, error);
        answer("ps", ps_out, ps_err, ps_rc);
        answer("env", env_out, env_err, env_rc);
        DockerRunner runner(program.isEmpty() ? QStringLiteral("docker") : program); // found on PATH
        const Restore r = restore_dump(runner, dump);
        QVERIFY(!r.ok);
        QCOMPARE(r.error, error);
        // The client call would be logged as "exec … mysql …" with a blank before mysql. The image
        // filter of ps has an equal sign there, so it does not match, and the check proves that no
        // failure got as far as the database.
        QVERIFY(!read(fake("argv.log")).contains(" mysql"));
    }

    // The nine tables hold the dump's rows, another table keeps its own; the
    // password reached the client only through the environment.
    void restoresIntoMariaDb()
    {
        if (!server_up)
            QSKIP("mariadb-server and mariadb-client are not installed (scripts/install-deps.sh)");
        seed_server_database();
        DockerRunner runner(docker);
        const Restore r = restore_dump(runner, dump);
        QVERIFY2(r.ok, qPrintable(r.error));

        // IFNULL turns NULL into visible text, so a missing date can be told from an empty one.
        // The name of patient 1003 contains lock statements, which have to survive as data.
        QCOMPARE(sql("SELECT id, name, IFNULL(birthday,'NULL'), IFNULL(created,'NULL') FROM patient ORDER BY id;", "praxis"),
                 QByteArray("1001\tMüller\t1970-01-02\t2020-05-06 07:08:09\n1002\tSchmidt\tNULL\tNULL\n"
                            "1003\tUNLOCK TABLES; LOCK TABLES x\t1980-03-04\tNULL\n"));
        // Comparing as hex shows any changed byte of the stored PDF. HEX() gives capital letters
        // and toHex() small ones, hence toUpper().
        QCOMPARE(sql("SELECT HEX(file) FROM documents;", "praxis").trimmed(), fixture::binary_pdf().toHex().toUpper());
        QCOMPARE(sql("SELECT COUNT(*) FROM patfiles; SELECT username FROM users ORDER BY id;", "praxis"),
                 QByteArray("2\nadmin\narzt\n"));
        // One row with the id 1 means that the seeded row 99 is gone and the dump's row is there;
        // a restore on top of the old table would give 2 and 99.
        for (const char* t : {"user_groups", "communication", "forms", "form_submissions", "form_tokens"})
            QCOMPARE(sql(QByteArray("SELECT COUNT(*), MAX(id) FROM `") + t + "`;", "praxis"), QByteArray("1\t1\n"));
        QCOMPARE(sql("SELECT title FROM tasks ORDER BY id;", "praxis"), QByteArray("Rezept\nRückruf\n"));
        QList<QByteArray> tables = sql("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA='praxis';").trimmed().split('\n');
        // The query has no ORDER BY, so the names are sorted here by their bytes, which puts
        // form_submissions before forms.
        std::sort(tables.begin(), tables.end());
        QCOMPARE(tables, (QList<QByteArray>{"communication", "documents", "form_submissions", "form_tokens", "forms", "patfiles",
                                            "patient", "tasks", "user_groups", "users"}));
        // The table was seeded as latin1, so this collation shows that the conversion at the end
        // of the script ran.
        QCOMPARE(sql("SELECT TABLE_COLLATION FROM information_schema.TABLES WHERE TABLE_SCHEMA='praxis' AND TABLE_NAME='patient';"),
                 QByteArray("utf8mb4_unicode_ci\n"));

        const QByteArray argv = read(fake("argv.log"));
        QVERIFY2(!argv.contains(kPassword), argv.constData());
        // The password's variable appears by name in the arguments, and the fake's next line
        // records that it was set in the environment.
        QVERIFY2(argv.contains("exec -i -e MYSQL_PWD praxis-db mysql -u root --default-character-set=utf8mb4 praxis\n"
                               "MYSQL_PWD=set\n"),
                 argv.constData());
    }

    // A wrong password and a statement the server refuses: the client's own
    // error output in the message.
    void clientErrors()
    {
        if (!server_up)
            QSKIP("mariadb-server and mariadb-client are not installed (scripts/install-deps.sh)");
        seed_server_database();
        DockerRunner runner(docker);
        answer("env", "MYSQL_DATABASE=praxis\nMYSQL_ROOT_PASSWORD=falsch\n");
        Restore r = restore_dump(runner, dump);
        QVERIFY(!r.ok);
        QVERIFY2(r.error.startsWith("Datenbank-Import fehlgeschlagen: ERROR 1045 (28000): Access denied for user 'root'@'localhost'"),
                 qPrintable(r.error));

        answer("env", "MYSQL_DATABASE=praxis\nMYSQL_ROOT_PASSWORD=" + kPassword + "\n");
        const QString bad = dir.filePath("bad.sql");
        // The header comment is needed, since lines before the first table block are dropped.
        // Nothing here recreates users, so the seeded table with its two columns stands, and four
        // values give error 1136 for the wrong column count.
        QVERIFY(write(bad, "-- Table structure for table `users`\nINSERT INTO `users` VALUES (1,2,3,4);\n"));
        r = restore_dump(runner, bad);
        QVERIFY(!r.ok);
        QVERIFY2(r.error.startsWith("Datenbank-Import fehlgeschlagen: ") && r.error.contains("ERROR 1136 (21S01)"),
                 qPrintable(r.error));
        QVERIFY(!r.error.contains(QString::fromUtf8(kPassword)));
    }

    // The worker's restore: progress 0 and 25, `db_restored` in the statistics.
    void workerRestores()
    {
        if (!server_up)
            QSKIP("mariadb-server and mariadb-client are not installed (scripts/install-deps.sh)");
        seed_server_database();
        set_container_runner(std::make_shared<DockerRunner>(docker));
        QList<int> positions;
        QJsonObject stats;
        QString error;
        ImportEvents events;
        // The callbacks write into locals, which can be read right after run_import() because it
        // returns after the work is done.
        events.progress = [&](int current, int, const QString&) { positions << current; };
        events.finished = [&](const QJsonObject& s) { stats = s; };
        events.error = [&](const QString& e) { error = e; };
        // The folder is empty, so the run consists of the restore alone and the total number of
        // files stays 0.
        run_import({QString(), "patfiles", dump}, events);
        // The runner is shared beyond this test, so it is taken back before the first check that
        // could leave the function.
        set_container_runner(nullptr);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(positions, (QList<int>{0, 25, 100}));
        QCOMPARE(stats.value("db_restored").toBool(), true);
        QCOMPARE(stats.value("total").toInt(), 0);
        // Three patients come from the dump; the seeded table had one.
        QCOMPARE(sql("SELECT COUNT(*) FROM patient;", "praxis"), QByteArray("3\n"));
    }
};

// No widgets are involved, so a QCoreApplication is enough and the test runs without a display.
QTEST_GUILESS_MAIN(TestLegacyRestore)
#include "test_legacy_restore.moc"
