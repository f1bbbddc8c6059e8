#include "core/fileutil.h"
#include "core/paths.h"

#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace quendal;

class TestFileUtil : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void atomicWriteReplacesOwnerOnly()
    {
        QTemporaryDir dir;
        const QString path = dir.path() + "/sub/state.json";
        QVERIFY(write_file_atomic(path, "eins"));
        QVERIFY(write_file_atomic(path, "zwei"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("zwei"));
        struct stat st{};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, 0600u);
        QCOMPARE(QDir(dir.path() + "/sub").entryList(QDir::Files | QDir::Hidden).size(), 1); // no temp left
    }

    void failedWriteKeepsOldFile()
    {
        if (::geteuid() == 0)
            QSKIP("root writes into read-only folders");
        QTemporaryDir dir;
        const QString path = dir.path() + "/keys";
        QVERIFY(write_file_atomic(path, "alt"));
        QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::ExeOwner);
        QString error;
        QVERIFY(!write_file_atomic(path, "neu", true, &error));
        QVERIFY(!error.isEmpty());
        QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("alt"));
    }

    void failedRenameKeepsOldFileAndLeavesNoTemp()
    {
        // A folder in place of the target makes the final rename fail (also as root).
        QTemporaryDir dir;
        const QString path = dir.path() + "/target";
        QVERIFY(QDir().mkpath(path + "/inner"));
        QString error;
        QVERIFY(!write_file_atomic(path, "neu", true, &error));
        QVERIFY(QFileInfo(path + "/inner").isDir());
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 0);
    }

    void jsonDumpLooksLikeOurFiles()
    {
        QJsonObject o{{"name", "Müller"}, {"n", 3}, {"x", 1.5}, {"list", QJsonArray{1, "a\"b"}},
                      {"empty", QJsonObject()}, {"none", QJsonValue()}};
        QCOMPARE(QString::fromUtf8(json_dump(o, 2)),
                 QString("{\n  \"empty\": {},\n  \"list\": [\n    1,\n    \"a\\\"b\"\n  ],\n  \"n\": 3,\n"
                         "  \"name\": \"Müller\",\n  \"none\": null,\n  \"x\": 1.5\n}"));
        QCOMPARE(QString::fromUtf8(json_dump(QJsonArray{1, 2}, 0)), QString("[1, 2]"));
        QCOMPARE(json_dump(QJsonValue("\x01\n")), QByteArray("\"\\u0001\\n\""));
    }

    void jsonFileRoundTripKeepsOtherKeys()
    {
        QTemporaryDir dir;
        const QString path = dir.path() + "/settings.json";
        QVERIFY(!read_json_file(path));
        QVERIFY(write_json_file(path, QJsonObject{{"language", "de"}, {"pdf_layout", "vertical"}}));
        QVERIFY(update_json_file(path, "pdf_layout", "horizontal"));
        const QJsonObject o = read_json_object(path);
        QCOMPARE(o.value("language").toString(), QString("de"));
        QCOMPARE(o.value("pdf_layout").toString(), QString("horizontal"));

        QFile bad(dir.path() + "/bad.json");
        QVERIFY(bad.open(QIODevice::WriteOnly));
        bad.write("{kaputt");
        bad.close();
        QVERIFY(!read_json_file(bad.fileName()));
        QVERIFY(read_json_object(bad.fileName()).isEmpty());
    }

    // Numbers from a server as text, those beyond qint64 included (their
    // conversion would be undefined).
    void jsonNumbers_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("whole") << QJsonValue(42) << "42";
        QTest::newRow("fraction") << QJsonValue(-2.5) << "-2.5";
        QTest::newRow("beyond qint64") << QJsonValue(3.6e82) << "3.6000000000000001e+82";
        QTest::newRow("2^63") << QJsonValue(9223372036854775808.0) << "9.2233720368547758e+18";
        QTest::newRow("text") << QJsonValue("7") << "7";
    }
    void jsonNumbers()
    {
        QFETCH(QJsonValue, value);
        QTEST(json_text(value), "text");
    }

    void safeBaseName_data()
    {
        QTest::addColumn<QString>("in");
        QTest::addColumn<QString>("out");
        QTest::newRow("plain") << "brief.pdf" << "brief.pdf";
        QTest::newRow("path") << "../../etc/passwd" << "passwd";
        QTest::newRow("windows") << "C:\\Users\\a\\scan.pdf" << "scan.pdf";
        QTest::newRow("dotdot") << ".." << "";
        QTest::newRow("trailing slash") << "dir/" << "";
    }

    void safeBaseName()
    {
        QFETCH(QString, in);
        QFETCH(QString, out);
        QCOMPARE(safe_base_name(in), out);
    }

    void homeFromEnvironmentElseAccount()
    {
        const QByteArray saved = qgetenv("HOME");
        qputenv("HOME", "/srv/praxis");
        QCOMPARE(config_dir(), QString("/srv/praxis/.quendal"));
        QCOMPARE(data_dir(), QString("/srv/praxis/quendal"));
        qunsetenv("HOME");
        QVERIFY(!home_dir().isEmpty());
        QVERIFY(!home_dir().startsWith("/tmp"));
        qputenv("HOME", saved);
    }
};

QTEST_GUILESS_MAIN(TestFileUtil)
#include "test_fileutil.moc"
