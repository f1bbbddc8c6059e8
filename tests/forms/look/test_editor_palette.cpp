/*
 * Checks the editor's colours and the style sheet built from them: both themes must offer the same
 * keys with lower-case six-digit hex values, and the pictures the sheet names must load from the
 * program's resources. A colour table goes from _editor_colors into _editor_stylesheet_for, and
 * the url() paths found in the result are opened as images. The theme override is shared state, so
 * cleanup() clears it after each test; the temporary folder is redirected once, before the first.
 */
#include "core/shell/appearance.h"
#include "forms/look/editor_palette.h"

#include <QDir>
#include <QIcon>
#include <QImage>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace quendal;
using namespace quendal::forms;

class TestEditorPalette : public QObject {
    Q_OBJECT
    QTemporaryDir tmp; // a temporary folder of this test's own: others write beside it

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(tmp.isValid());
        qputenv("TMPDIR", tmp.path().toLocal8Bit());
        // Proves that Qt took over the redirected folder; the listings below would otherwise look
        // at a place other programs write to.
        QCOMPARE(QDir::tempPath(), tmp.path());
    }

    void cleanup() { appearance::set_override(std::nullopt); }

    void palettesFollowTheAppearance()
    {
        appearance::set_override(appearance::Theme::Dark);
        const EditorPalette dark = _editor_colors();
        appearance::set_override(appearance::Theme::Light);
        const EditorPalette light = _editor_colors();
        QCOMPARE(light.size(), 21);
        // A colour added to one theme only fails here.
        QCOMPARE(dark.keys(), light.keys());
        QCOMPARE(light.value("text2"), QString("#6b7280"));
        QCOMPARE(dark.value("text2"), QString("#a1a1a6"));
        QCOMPARE(light.value("accent"), QString("#2563eb"));
        QCOMPARE(dark.value("warn"), QString("#fbbf24"));
        static const QRegularExpression hex("^#[0-9a-f]{6}$");
        for (const QString& c : light.values() + dark.values())
            QVERIFY2(hex.match(c).hasMatch(), qPrintable(c));
    }

    // The style sheet's images ship with the program: every url() names a
    // resource that loads as a picture of its size, and nothing is written
    // to the temporary folder.
    void styleSheetImagesLoadAndNothingIsWritten_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void styleSheetImagesLoadAndNothingIsWritten()
    {
        QFETCH(bool, dark);
        // Listed before the palette and the sheet are made, so a file written by either shows up
        // as a difference.
        const QStringList before = QDir::temp().entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        const EditorPalette palette = _editor_colors(dark);
        const QString css = _editor_stylesheet_for(palette);
        QCOMPARE(QDir::temp().entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), before);

        // A percent sign left over would be a place marker that got no value.
        QVERIFY(!css.contains('%'));
        QVERIFY(css.contains(palette.value("accent")));
        static const QRegularExpression url("url\\(([^)]+)\\)");
        QStringList images;
        for (auto it = url.globalMatch(css); it.hasNext();)
            images << it.next().captured(1);
        // Counts url() entries, not distinct paths.
        QCOMPARE(images.size(), 2);
        for (const QString& path : images) {
            QVERIFY2(path.startsWith(":/"), qPrintable(path));
            const QImage image(path);
            QVERIFY2(!image.isNull(), qPrintable(path));
        }
        const QString arrow = editor_arrow_image(palette.value("text2"));
        QVERIFY(images.contains(arrow));
        QCOMPARE(QImage(arrow).size(), QSize(12, 12));
        QCOMPARE(QImage(editor_check_image()).size(), QSize(16, 16));
        // The arrow is an SVG, so its colour can be read as text in the resource itself.
        QFile svg(arrow);
        QVERIFY(svg.open(QIODevice::ReadOnly));
        QVERIFY(svg.readAll().contains(palette.value("text2").toLatin1()));
    }

    void unknownArrowColourHasNoImage() { QVERIFY(editor_arrow_image("#123456").isEmpty()); }
};

QTEST_MAIN(TestEditorPalette)
#include "test_editor_palette.moc"
