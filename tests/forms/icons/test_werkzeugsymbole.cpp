/*
 * Renders the icons that werkzeug_symbol returns and counts or compares their pixels. The outcome
 * depends on state shared by the whole process: the appearance override, the switch that turns SVG
 * drawing off, the icon cache and Qt's icon theme settings. init puts these back to a known start,
 * and a test then changes what it needs before it asks for an icon. Three outcomes are told apart:
 * a drawing in the colours of the appearance, an icon out of the theme, and a painted glyph, which
 * the helper glyph paints a second time as the expected image.
 */
#include "core/shell/appearance.h"
#include "forms/icons/werkzeugsymbole.h"

#include <QDir>
#include <QFile>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>

using namespace quendal;
using appearance::Theme;

namespace {

// How many pixels of each opaque colour an image holds.
QHash<QRgb, int> opaque_colours(const QImage& image)
{
    QHash<QRgb, int> out;
    const QImage img = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            // Partly transparent pixels, such as those at antialiased edges, are left out, so the
            // counts stand for solid areas.
            const QRgb p = img.pixel(x, y);
            if (qAlpha(p) == 255)
                ++out[p | 0xff000000u];
        }
    return out;
}

// One pixel with an alpha above 0 is enough. A null pixmap gives an image of height 0, so the
// loops don't run and the answer is false.
bool has_ink(const QPixmap& pm)
{
    const QImage img = pm.toImage().convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (qAlpha(img.pixel(x, y)) > 0)
                return true;
    return false;
}

// The point size is cut to a whole number: size 24 with factor 0.62 gives 14.88 and so 14, size 32
// with 0.45 gives 14.4 and also 14. Font, render hints and alignment must match the icon's own
// painting, because the tests compare the images for equality.
QImage glyph(const QString& text, int size, QColor colour, double factor)
{
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    QFont font("Helvetica");
    font.setPointSize(int(size * factor));
    p.setFont(font);
    p.setPen(colour);
    p.drawText(QRect(0, 0, size, size), Qt::AlignCenter, text);
    // The painter has to be finished before the pixmap it paints on is read.
    p.end();
    return pm.toImage();
}

// Sorted and without duplicates, so that a test can compare with a plain list whatever order the
// icon reports its sizes in.
QList<int> widths(const QIcon& icon)
{
    QList<int> out;
    for (const QSize& s : icon.availableSizes())
        out << s.width();
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

} // namespace

class TestWerkzeugsymbole : public QObject {
    Q_OBJECT
    QTemporaryDir themes;

private Q_SLOTS:
    void initTestCase()
    {
        // A fixture icon theme with one red 16 px go-home.
        const QString dir = themes.path() + "/testthema";
        QVERIFY(QDir().mkpath(dir + "/16x16/actions"));
        QFile index(dir + "/index.theme");
        QVERIFY(index.open(QIODevice::WriteOnly));
        // Qt looks for icons in the folders named under Directories, so this entry must match the
        // folder the PNG is saved in.
        index.write("[Icon Theme]\nName=testthema\nDirectories=16x16/actions\n\n"
                    "[16x16/actions]\nSize=16\nType=Fixed\n");
        // Closing writes out the buffered text before Qt reads the index.
        index.close();
        QImage red(16, 16, QImage::Format_ARGB32);
        red.fill(Qt::red);
        QVERIFY(red.save(dir + "/16x16/actions/go-home.png"));
    }

    // Qt Test calls this before each test function and each data row, so nothing a row has
    // switched carries over to the next.
    void init()
    {
        appearance::set_override(Theme::Light);
        werkzeugsymbole::svg_ausfall_fuer_tests(false);
        // Emptied so that an icon made under an earlier row's settings can't answer for this one.
        werkzeugsymbole::cache_leeren();
        // The fixture directory is the whole search path, which keeps the themes in the machine's
        // usual theme folders out of the results.
        QIcon::setThemeSearchPaths({themes.path()});
        QIcon::setThemeName(QString());
        QIcon::setFallbackThemeName(QString());
    }

    void cleanupTestCase() { appearance::set_override(std::nullopt); }

    // Copies of one QIcon share a cache key and icons built separately have different ones, so
    // equal keys prove that the second call returned the stored icon.
    void cachedPerNameAndAppearance()
    {
        const QIcon a = werkzeug_symbol("document-save");
        QCOMPARE(werkzeug_symbol("document-save").cacheKey(), a.cacheKey());
        appearance::set_override(Theme::Dark);
        const QIcon dark = werkzeug_symbol("document-save");
        QVERIFY(dark.cacheKey() != a.cacheKey());
        QCOMPARE(werkzeug_symbol("document-save").cacheKey(), dark.cacheKey());
    }

    void coloursFollowAppearance_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QColor>("colour");
        QTest::newRow("light base") << "format-justify-fill" << false << QColor("#3a3a3a");
        QTest::newRow("dark base") << "format-justify-fill" << true << QColor("#e6e6e6");
        QTest::newRow("light accent") << "media-record" << false << QColor("#d32f2f");
        QTest::newRow("dark accent") << "media-record" << true << QColor("#ef5350");
        QTest::newRow("science accent") << "applications-science" << false << QColor("#7b4fd6");
        // The bar is expected in #d32f2f under the dark appearance, although the dark accent of
        // media-record is #ef5350: its colour is not the accent of the appearance.
        QTest::newRow("stroke colour bar") << "format-stroke-color" << true << QColor("#d32f2f");
        QTest::newRow("fill colour bar") << "format-fill-color" << false << QColor("#f9c80e");
    }

    void coloursFollowAppearance()
    {
        QFETCH(QString, name);
        QFETCH(bool, dark);
        QFETCH(QColor, colour);
        appearance::set_override(dark ? Theme::Dark : Theme::Light);
        // 24 px at a ratio of 2 gives 48 x 48 pixels, which leaves enough solid area to count.
        const QHash<QRgb, int> colours = opaque_colours(werkzeug_symbol(name).pixmap(QSize(24, 24), 2.0).toImage());
        QVERIFY2(colours.value(colour.rgb()) > 10, qPrintable(name));
        // The base colour of the opposite appearance must not occur at all, which would show an
        // icon drawn or cached for the wrong one.
        const QColor other(dark ? "#3a3a3a" : "#e6e6e6");
        QCOMPARE(colours.value(other.rgb()), 0);
    }

    void everyDrawingAtEverySize()
    {
        const QStringList names = werkzeugsymbole::namen();
        QCOMPARE(names.size(), 31);
        // The set drops duplicates, so a name listed twice would make it smaller than 31.
        QCOMPARE(QSet<QString>(names.begin(), names.end()).size(), 31);
        for (const bool dark : {false, true}) {
            appearance::set_override(dark ? Theme::Dark : Theme::Light);
            for (const QString& name : names) {
                const QIcon icon = werkzeug_symbol(name);
                // The four sizes 16, 18, 20 and 24 and their doubles for a ratio of 2.
                QCOMPARE(widths(icon), (QList<int>{16, 18, 20, 24, 32, 36, 40, 48}));
                for (int size : {16, 18, 20, 24}) {
                    for (const qreal ratio : {1.0, 2.0}) {
                        const QPixmap pm = icon.pixmap(QSize(size, size), ratio);
                        // The pixmap's size counts device pixels: 18 at a ratio of 2 must be 36 x
                        // 36.
                        QCOMPARE(pm.size(), QSize(size, size) * ratio);
                        QVERIFY2(has_ink(pm), qPrintable(QStringLiteral("%1 at %2").arg(name).arg(size)));
                    }
                }
            }
        }
    }

    void unknownNameTakesThemeIcon()
    {
        QIcon::setThemeName("testthema");
        const QImage img = werkzeug_symbol("go-home").pixmap(QSize(16, 16)).toImage();
        QCOMPARE(img.pixelColor(8, 8), QColor(Qt::red));
    }

    void unknownNameWithoutThemeIsADot()
    {
        const QIcon icon = werkzeug_symbol("go-home");
        QCOMPARE(widths(icon), (QList<int>{16, 24, 32}));
        // Both sides are brought to ARGB32 because QImage treats images of different formats as
        // unequal.
        QCOMPARE(icon.pixmap(QSize(24, 24)).toImage().convertToFormat(QImage::Format_ARGB32),
                 glyph(QString(QChar(0x2022)), 24, QColor("#3a3a3a"), 0.62).convertToFormat(QImage::Format_ARGB32));
    }

    void withoutSvgBoldIsAGlyph_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("factor");
        QTest::newRow("bold") << "format-text-bold" << "B" << 0.62;
        QTest::newRow("pdf") << "application-pdf" << "PDF" << 0.45;
        QTest::newRow("undo") << "edit-undo" << QString(QChar(0x21B6)) << 0.62;
        // A name without a glyph of its own gets the bullet, the same sign as an unknown name
        // without a theme.
        QTest::newRow("other") << "insert-image" << QString(QChar(0x2022)) << 0.62;
    }

    void withoutSvgBoldIsAGlyph()
    {
        QFETCH(QString, name);
        QFETCH(QString, text);
        QFETCH(double, factor);
        // Set before the icon is asked for; init has emptied the cache, so no earlier SVG drawing
        // can be returned.
        werkzeugsymbole::svg_ausfall_fuer_tests(true);
        appearance::set_override(Theme::Dark);
        const QIcon icon = werkzeug_symbol(name);
        QCOMPARE(widths(icon), (QList<int>{16, 24, 32}));
        QCOMPARE(icon.pixmap(QSize(32, 32)).toImage().convertToFormat(QImage::Format_ARGB32),
                 glyph(text, 32, QColor("#e6e6e6"), factor).convertToFormat(QImage::Format_ARGB32));
        QVERIFY(has_ink(icon.pixmap(QSize(16, 16))));
    }
};

QTEST_MAIN(TestWerkzeugsymbole)
#include "test_werkzeugsymbole.moc"
