/*
 * Feeds stored inputs to the fuzz targets as ordinary Qt tests, so that a plain test run covers
 * them without a fuzzer. Qt Test calls a _data() slot before the slot it belongs to and runs that
 * slot once per row. Rows carry the target's name as text, and find_target() turns it back into
 * the target whose run() gets the bytes.
 */
#include "fuzz/fuzz_target.h"

#include <QDir>
#include <QFile>
#include <QTest>

using quendal::fuzz::Target;

namespace {

const Target* find_target(const QString& name)
{
    // The returned pointer is used after this loop ends, so targets() must hand out storage that
    // outlives the call.
    for (const Target& t : quendal::fuzz::targets()) {
        if (name == QLatin1String(t.name))
            return &t;
    }
    return nullptr;
}

} // namespace

// A fuzz target that breaks aborts this program, naming the input.
class TestFuzzReplay : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The targets still run on what they start from.
    void seeds_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QByteArray>("input");
        for (const Target& t : quendal::fuzz::targets()) {
            const QList<quendal::fuzz::Seed> seeds = t.seeds();
            // A target without seeds would add no rows and go unnoticed; here it fails.
            QVERIFY2(!seeds.isEmpty(), t.name);
            for (const quendal::fuzz::Seed& s : seeds)
                QTest::newRow(qPrintable(QStringLiteral("%1/%2").arg(QLatin1String(t.name), s.name))) << t.name << s.data;
        }
    }
    void seeds()
    {
        QFETCH(QString, target);
        QFETCH(QByteArray, input);
        const Target* t = find_target(target);
        QVERIFY(t);
        t->run(reinterpret_cast<const uint8_t*>(input.constData()), size_t(input.size()));
    }

    // Every crash the fuzzer found stays mended.
    void findings_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("file");
        // A finding's directory names its target: file x in directory t becomes the row "t/x".
        const QDir root(QStringLiteral(QUENDAL_FUZZ_FINDINGS));
        int rows = 0;
        for (const QString& dir : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            for (const QString& file : QDir(root.filePath(dir)).entryList(QDir::Files)) {
                QTest::newRow(qPrintable(dir + QLatin1Char('/') + file)) << dir << root.filePath(dir + QLatin1Char('/') + file);
                ++rows;
            }
        }
        // QFETCH needs a row to read from, so an empty directory still gets one; its empty file
        // name makes findings() return at once.
        if (rows == 0)
            QTest::newRow("none yet") << QString() << QString();
    }
    void findings()
    {
        QFETCH(QString, target);
        QFETCH(QString, file);
        if (file.isEmpty())
            return;
        const Target* t = find_target(target);
        QVERIFY2(t, qPrintable(QStringLiteral("no fuzz target %1 for %2").arg(target, file)));
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray input = f.readAll();
        t->run(reinterpret_cast<const uint8_t*>(input.constData()), size_t(input.size()));
    }
};

QTEST_MAIN(TestFuzzReplay)
#include "test_fuzz_replay.moc"
