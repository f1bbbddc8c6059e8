/*
 * Tests how a list of files is prepared when some are HEIC images: these are converted to JPEG in
 * a temporary folder, the others are passed through. Shell scripts play the converter to force
 * success, failure, missing output and a hang, a counting stub shows that no conversion runs
 * without HEIC, and the real tools are used if installed. The converter is set process-wide, so
 * cleanup() resets it after each test. A PreparedFiles object owns its folder, which disappears
 * with it.
 */
#include "core/clock.h"
#include "core/image/image_converter.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace quendal;

class TestImageConverter : public QObject {
    Q_OBJECT

    QTemporaryDir dir;

    // Returns the full path, or an empty text if the file cannot be opened. The execute permission
    // is needed for scripts, which are started directly by their path.
    QString write(const QString& name, const QByteArray& content, bool executable = false)
    {
        const QString path = dir.filePath(name);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            return {};
        f.write(content);
        f.close();
        if (executable)
            f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
        return path;
    }

private Q_SLOTS:
    // Runs after a failed row too, so no script or stub is left for the next test.
    void cleanup() { image::set_converter(nullptr); }

    // Scripts in place of heif-convert: the HEIC in the middle is the only
    // one converted, the order stays, and the folder goes with its copies.
    void scriptedConverter_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<bool>("converted");
        // The converter is called with the HEIC as first argument and the target as second; a
        // plain copy is enough, as the test checks only that the file exists.
        QTest::newRow("succeeds") << QByteArray("#!/bin/sh\ncp \"$1\" \"$2\"\n") << true;
        QTest::newRow("fails") << QByteArray("#!/bin/sh\necho kaputt >&2\nexit 3\n") << false;
        // An exit code of 0 is not enough: without an output file the conversion counts as failed.
        QTest::newRow("writes nothing") << QByteArray("#!/bin/sh\nexit 0\n") << false;
        // The background sleep inherits the output channels and can outlive the shell, so waiting
        // for them to close could take the full 30 seconds.
        QTest::newRow("hangs") << QByteArray("#!/bin/sh\nsleep 30 & \nsleep 30\n") << false;
        QTest::newRow("does not exist") << QByteArray() << false;
    }
    void scriptedConverter()
    {
        QFETCH(QByteArray, script);
        QFETCH(bool, converted);
        // A short limit lets the hanging row end long before its sleep does.
        set_interval_override("image.HEIF_TIMEOUT", 400);
        // The row's tag goes into the file name with its spaces replaced: "writes nothing" becomes
        // conv-writes_nothing.sh. An empty script stands for a program that is not there.
        const QString program = script.isEmpty() ? dir.filePath("missing-tool")
                                                 : write(QString("conv-%1.sh").arg(QTest::currentDataTag()).replace(' ', '_'),
                                                         script, true);
        image::set_converter(std::make_shared<image::HeifConvertConverter>(program));
        const QString jpg = write("a.jpg", "jpeg");
        const QString heic = write("IMG_0001.HEIC", "heic bytes");
        const QString pdf = write("c.pdf", "%PDF");

        QString folder;
        QElapsedTimer clock;
        clock.start();
        {
            // Lives only in this block; its end deletes the folder, which is checked below.
            const image::PreparedFiles prepared({jpg, heic, pdf}, "kalvoria_impfpass_");
            folder = prepared.folder();
            QVERIFY(QFileInfo(folder).fileName().startsWith("kalvoria_impfpass_"));
            QCOMPARE(QFileInfo(folder).absolutePath(), QFileInfo(QDir::tempPath()).absoluteFilePath());
            const QStringList paths = prepared.paths();
            QCOMPARE(paths.size(), 3);
            QCOMPARE(paths.at(0), jpg);
            QCOMPARE(paths.at(2), pdf);
            if (converted) {
                QCOMPARE(paths.at(1), QDir(folder).filePath("IMG_0001.jpg"));
                QVERIFY(QFile::exists(paths.at(1)));
            } else {
                // A failed conversion keeps the HEIC's own path in its place, so the list still
                // has three entries.
                QCOMPARE(paths.at(1), heic);
            }
        }
        QVERIFY(clock.elapsed() < 10000); // the hanging one was killed
        QVERIFY(!QFileInfo::exists(folder));
        QVERIFY(QFile::exists(heic)); // the original is never touched
        clear_interval_overrides();
    }

    void withoutHeicNothingIsMade()
    {
        int calls = 0;
        struct Counting : image::ImageConverter {
            // Points to the test's local counter, so calls can be counted after the stub has been
            // handed over.
            int* calls;
            explicit Counting(int* c) : calls(c) {}
            bool heic_to_jpeg(const QString&, const QString&) override { return ++*calls, true; }
        };
        image::set_converter(std::make_shared<Counting>(&calls));
        const image::PreparedFiles prepared({"/x/a.png", "/x/b.pdf"}, "kalvoria_impfpass_");
        QCOMPARE(prepared.paths(), QStringList({"/x/a.png", "/x/b.pdf"}));
        QVERIFY(prepared.folder().isEmpty());
        QCOMPARE(calls, 0);
    }

    // A real photo: a PNG made into HEIC by heif-enc, back to JPEG by heif-convert.
    void realHeicBecomesJpeg()
    {
        if (QStandardPaths::findExecutable("heif-enc").isEmpty() || QStandardPaths::findExecutable("heif-convert").isEmpty())
            QSKIP("libheif-examples is not installed (scripts/install-deps.sh)");
        QImage picture(64, 48, QImage::Format_RGB32);
        picture.fill(QColor(30, 120, 200));
        const QString png = dir.filePath("card.png");
        QVERIFY(picture.save(png));
        const QString heic = dir.filePath("Impfpass Seite 1.heic");
        QCOMPARE(QProcess::execute("heif-enc", {"-o", heic, png}), 0);
        const image::PreparedFiles prepared({heic}, "kalvoria_impfpass_");
        // value(0) gives an empty text for an empty list, so the name check fails where at(0)
        // would abort.
        const QString jpg = prepared.paths().value(0);
        QCOMPARE(QFileInfo(jpg).fileName(), QString("Impfpass Seite 1.jpg"));
        QImage back;
        QVERIFY(back.load(jpg, "JPEG"));
        QCOMPARE(back.size(), QSize(64, 48));
        const QColor centre = back.pixelColor(32, 24);
        // Both formats are lossy, so the colour may drift: blue 171 to 229 and red 1 to 59 pass.
        QVERIFY(qAbs(centre.blue() - 200) < 30 && qAbs(centre.red() - 30) < 30);
    }
};

QTEST_GUILESS_MAIN(TestImageConverter)
#include "test_image_converter.moc"
