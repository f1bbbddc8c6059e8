#include "core/wheel_guard.h"

#include <QComboBox>
#include <QDateEdit>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <memory>

namespace {

void wheel(QWidget* w, int steps = -1)
{
    const QPoint pos = w->rect().center();
    QWheelEvent e(QPointF(pos), QPointF(w->mapToGlobal(pos)), QPoint(), QPoint(0, 120 * steps), Qt::NoButton,
                  Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(w, &e);
}

QWidget* make_input(const QString& kind)
{
    if (kind == "combo") {
        auto* c = new QComboBox;
        c->addItems({"Kardiologie", "Neurologie", "Pneumologie", "Pädiatrie"});
        c->setCurrentIndex(1);
        return c;
    }
    if (kind == "spin") {
        auto* s = new QSpinBox;
        s->setValue(5);
        return s;
    }
    if (kind == "date")
        return new QDateEdit(QDate(2026, 12, 15));
    auto* s = new QSlider(Qt::Horizontal);
    s->setValue(50);
    return s;
}

QString value_of(QWidget* input)
{
    if (auto* c = qobject_cast<QComboBox*>(input))
        return c->currentText();
    if (auto* d = qobject_cast<QDateEdit*>(input))
        return d->date().toString(Qt::ISODate);
    if (auto* s = qobject_cast<QSpinBox*>(input))
        return QString::number(s->value());
    return QString::number(qobject_cast<QSlider*>(input)->value());
}

// A tall form in a scroll area: a text field, the input, room below.
struct Page {
    QScrollArea area;
    QLineEdit* typing = new QLineEdit;
    QWidget* input;
    explicit Page(const QString& kind) : input(make_input(kind))
    {
        auto* form = new QWidget;
        auto* layout = new QVBoxLayout(form);
        layout->addWidget(typing);
        layout->addWidget(input);
        layout->addSpacing(3000);
        area.setWidget(form);
        area.resize(300, 200);
    }
    bool show()
    {
        area.show();
        return QTest::qWaitForWindowExposed(&area);
    }
};

void add_kinds()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("focused");
    for (const char* kind : {"combo", "spin", "date", "slider"}) {
        QTest::addRow("%s", kind) << QString(kind) << false;
        QTest::addRow("%s with the focus", kind) << QString(kind) << true;
    }
}

} // namespace

class TestWheelGuard : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Over an input in a scrolled page the wheel scrolls the page and leaves
    // the value, also when the user had clicked into the input before (the
    // page then scrolls until the input comes under the pointer, and the
    // next notches must not change it), and gives it no focus.
    void wheelScrollsThePage_data() { add_kinds(); }
    void wheelScrollsThePage()
    {
        QFETCH(QString, kind);
        QFETCH(bool, focused);
        Page page(kind);
        quendal::guard_wheel(&page.area); // the whole area, its own scroll bars included
        QVERIFY(page.show());
        (focused ? page.input : page.typing)->setFocus();
        QCOMPARE(page.input->hasFocus(), focused);

        const QString before = value_of(page.input);
        QScrollBar* bar = page.area.verticalScrollBar();
        QCOMPARE(bar->value(), 0);
        wheel(page.input);
        QCOMPARE(value_of(page.input), before);
        QVERIFY(bar->value() > 0);
        const int scrolled = bar->value();
        wheel(page.input);
        QCOMPARE(value_of(page.input), before);
        QVERIFY(bar->value() > scrolled);
        QCOMPARE(page.input->hasFocus(), focused);
    }

    // Installed for the application, the rule holds for inputs made later
    // without any call of their own, in a page and outside one. Last: the
    // application's guard cannot be taken off again.
    void theApplicationsGuardCoversEveryInput_data() { add_kinds(); }
    void theApplicationsGuardCoversEveryInput()
    {
        QFETCH(QString, kind);
        QFETCH(bool, focused);
        quendal::install_wheel_guard();
        Page page(kind);
        QVERIFY(page.show());
        QCOMPARE(page.input->focusPolicy(), Qt::StrongFocus);
        (focused ? page.input : page.typing)->setFocus();
        const QString before = value_of(page.input);
        wheel(page.input);
        QCOMPARE(value_of(page.input), before);
        QVERIFY(page.area.verticalScrollBar()->value() > 0);

        std::unique_ptr<QWidget> alone(make_input(kind));
        alone->show();
        QVERIFY(QTest::qWaitForWindowExposed(alone.get()));
        alone->setFocus();
        const QString fresh = value_of(alone.get());
        wheel(alone.get(), kind == "slider" ? 1 : -1);
        QCOMPARE(value_of(alone.get()), fresh);
    }
};

QTEST_MAIN(TestWheelGuard)
#include "test_wheel_guard.moc"
