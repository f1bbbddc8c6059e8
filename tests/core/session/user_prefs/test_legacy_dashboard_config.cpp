/*
 * Checks how the old dashboard file is read into one user's settings. Each row writes a file to
 * the home directory, loads it for a fixed user key and compares the whole result, so a key too
 * many fails as well. The user's own record comes first, then the top level of the file; unusable
 * content gives an empty object.
 */
#include "core/session/legacy_dashboard_config.h"
#include "core/paths.h"

#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

using namespace quendal;

class TestLegacyDashboardConfig : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void readsTheUsersRecord_data()
    {
        QTest::addColumn<QByteArray>("file"); // empty: no file
        QTest::addColumn<QByteArray>("expected");
        const QByteArray top = R"("widgets": {"scans": true, "tasks": false}, "gradient_colors": {"start": "blau"})";
        // The own record stands alone: neither "tasks" nor the gradient colours of the top level
        // are mixed in.
        QTest::newRow("own record of the user") << QByteArray(R"({"users": {"ANNA": {"widgets": {"chat": true}}}, )" + top + "}")
                                           << QByteArray(R"({"widgets": {"chat": true}})");
        QTest::newRow("other user: top level, scans become inbox")
            << QByteArray(R"({"users": {"bert": {"widgets": {}}}, )" + top + "}")
            << QByteArray(R"({"widgets": {"scans": true, "inbox": true, "tasks": false}, "gradient_colors": {"start": "blau"}})");
        // "inbox" is copied from "scans" only where it is missing, so true stays although "scans"
        // is false.
        QTest::newRow("inbox already there") << QByteArray(R"({"widgets": {"scans": false, "inbox": true}})")
                                             << QByteArray(R"({"widgets": {"scans": false, "inbox": true}})");
        // Values of the wrong type are left out one by one and do not make the load fail.
        QTest::newRow("records only") << QByteArray(R"({"widgets": [1], "gradient_colors": "rot", "users": []})")
                                      << QByteArray("{}");
        QTest::newRow("user entry not a record") << QByteArray(R"({"users": {"ANNA": 5}, "widgets": {}})")
                                                 << QByteArray(R"({"widgets": {}})");
        QTest::newRow("missing file") << QByteArray() << QByteArray("{}");
        QTest::newRow("not JSON") << QByteArray("{ widgets") << QByteArray("{}");
        QTest::newRow("not an object") << QByteArray("[1, 2]") << QByteArray("{}");
    }

    void readsTheUsersRecord()
    {
        QFETCH(QByteArray, file);
        QFETCH(QByteArray, expected);
        const QString path = home_dir() + "/.quendal_dashboard_config.json";
        QFile::remove(path);
        if (!file.isEmpty()) {
            // Leaving this block closes the file, so its content is on disk before it is loaded.
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // The key holds "//", which moc misreads inside raw strings.
            f.write(QByteArray(file).replace("ANNA", "anna@http://127.0.0.1:8000"));
        }
        QCOMPARE(legacy_dashboard_config_file(), path);
        QCOMPARE(load_user_config_from_file("anna@http://127.0.0.1:8000"), QJsonDocument::fromJson(expected).object());
    }

    void readsAGivenPath()
    {
        QTemporaryDir dir;
        QFile f(dir.path() + "/dash.json");
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(R"({"users": {"anna": {"widgets": {"fax": true}}}})");
        // This file object lives on, so it must be closed by hand before the load reads the path.
        f.close();
        QCOMPARE(load_user_config_from_file("anna", f.fileName()),
                 (QJsonObject{{"widgets", QJsonObject{{"fax", true}}}}));
    }
};

QTEST_GUILESS_MAIN(TestLegacyDashboardConfig)
#include "test_legacy_dashboard_config.moc"
