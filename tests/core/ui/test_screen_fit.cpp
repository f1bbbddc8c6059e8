/*
 * Checks fit_to_screen against the work area of the screen the test runs on, both for a whole
 * geometry and for a bare size.
 */
#include "core/ui/screen_fit.h"

#include <QTest>

using namespace quendal;

class TestScreenFit : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // An opening geometry keeps what the screen holds; a window too large
    // shrinks to the area, one that would reach past an edge moves inside.
    void geometryLiesInsideTheArea_data()
    {
        // The rows are built relative to this area, so the expected values hold on any screen
        // size.
        const QRect a = window_area();
        QTest::addColumn<QRect>("wanted");
        QTest::addColumn<QRect>("fitted");
        const QRect small(a.left() + 20, a.top() + 20, a.width() / 2, a.height() / 2);
        QTest::newRow("fits: unchanged") << small << small;
        // Cutting the height alone is not enough: at top + 60 the full height would still reach 60
        // below the area, so the top moves up too.
        QTest::newRow("too tall at its place: shorter and up")
            << QRect(a.left() + 10, a.top() + 60, a.width() / 2, a.height() + 200)
            << QRect(a.left() + 10, a.top(), a.width() / 2, a.height());
        // QRect::right() is left() + width() - 1, hence the sum: in an area from 0 with width
        // 1000, a width of 200 starts at 800.
        QTest::newRow("past the lower right: moved back")
            << QRect(a.right() - 50, a.bottom() - 50, 200, 100)
            << QRect(a.left() + a.width() - 200, a.top() + a.height() - 100, 200, 100);
        QTest::newRow("left of and above the area: moved in")
            << QRect(a.left() - 300, a.top() - 300, 200, 100) << QRect(a.left(), a.top(), 200, 100);
        QTest::newRow("larger both ways: the area")
            << QRect(a.left() + 100, a.top() + 100, a.width() * 2, a.height() * 2) << a;
    }

    void geometryLiesInsideTheArea()
    {
        QFETCH(QRect, wanted);
        QFETCH(QRect, fitted);
        QCOMPARE(fit_to_screen(wanted), fitted);
        QCOMPARE(fit_to_screen(wanted.size()), fitted.size());
    }
};

QTEST_MAIN(TestScreenFit)
#include "test_screen_fit.moc"
