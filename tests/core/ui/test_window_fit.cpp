#include "core/ui/screen_fit.h"
#include "core/ui/window_fit.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

using namespace quendal;

namespace {

// A dialog of `rows` lines of 40 px with a button row below.
QDialog* dialog_with(int rows, QDialogButtonBox** box_out = nullptr)
{
    auto* d = new QDialog;
    auto* v = new QVBoxLayout(d);
    for (int i = 0; i < rows; ++i) {
        auto* l = new QLabel(QStringLiteral("Zeile %1").arg(i), d);
        l->setMinimumHeight(40);
        v->addWidget(l);
    }
    auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, d);
    v->addWidget(box);
    if (box_out)
        *box_out = box;
    return d;
}

bool on_screen(QWidget* w)
{
    return w->screen()->availableGeometry().contains(w->frameGeometry());
}

} // namespace

class TestWindowFit : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { install_window_fit(); }

    // Content taller than the screen scrolls; the button row stays below
    // it, in the window and on the screen.
    void tallContentScrollsAndKeepsTheButtons()
    {
        QDialogButtonBox* box = nullptr;
        std::unique_ptr<QDialog> d(dialog_with(40, &box));
        d->show();
        QVERIFY(QTest::qWaitForWindowExposed(d.get()));
        auto* area = d->findChild<QScrollArea*>();
        QVERIFY(area);
        QVERIFY(area->widget()->findChild<QLabel*>());
        QCOMPARE(box->parentWidget(), d.get());
        QTRY_VERIFY(box->isVisible());
        QVERIFY(d->rect().contains(box->geometry()));
        QVERIFY2(on_screen(d.get()), qPrintable(QStringLiteral("%1 × %2").arg(d->width()).arg(d->height())));
        QVERIFY(area->verticalScrollBar()->maximum() > 0);
        // Every line is still there, in order, and shown.
        const QList<QLabel*> lines = area->widget()->findChildren<QLabel*>();
        QCOMPARE(lines.size(), 40);
        QTRY_VERIFY(lines.last()->isVisible());
        QCOMPARE(lines.first()->text(), QStringLiteral("Zeile 0"));
    }

    // What fits is left as it was built.
    void aWindowThatFitsIsLeftAlone()
    {
        std::unique_ptr<QDialog> d(dialog_with(3));
        d->show();
        QVERIFY(QTest::qWaitForWindowExposed(d.get()));
        QVERIFY(!d->findChild<QScrollArea*>());
        QVERIFY(on_screen(d.get()));
    }

    // A fixed minimum beyond the screen gives way to it; a window placed
    // past the edge moves in.
    void aFixedMinimumGivesWayToTheScreen()
    {
        std::unique_ptr<QDialog> d(dialog_with(2));
        d->setMinimumSize(3000, 2000);
        d->move(500, 400);
        d->show();
        QVERIFY(QTest::qWaitForWindowExposed(d.get()));
        const QSize area = window_area(d.get()).size();
        QVERIFY(d->minimumWidth() <= area.width() && d->minimumHeight() <= area.height());
        QVERIFY(on_screen(d.get()));
    }

    // Content that grows once the window is open scrolls too.
    void contentAddedLaterScrolls()
    {
        std::unique_ptr<QDialog> d(dialog_with(2));
        d->show();
        QVERIFY(QTest::qWaitForWindowExposed(d.get()));
        QVERIFY(!d->findChild<QScrollArea*>());
        auto* v = static_cast<QVBoxLayout*>(d->layout());
        for (int i = 0; i < 40; ++i) {
            auto* l = new QLabel(QStringLiteral("später %1").arg(i), d.get());
            l->setMinimumHeight(40);
            v->insertWidget(0, l);
        }
        QTRY_VERIFY(d->findChild<QScrollArea*>());
        QTRY_VERIFY(on_screen(d.get()));
    }
};

QTEST_MAIN(TestWindowFit)
#include "test_window_fit.moc"
