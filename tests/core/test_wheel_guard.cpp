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

namespace {

void wheel(QWidget* w, int steps = -1)
{
    const QPoint pos = w->rect().center();
    QWheelEvent e(QPointF(pos), QPointF(w->mapToGlobal(pos)), QPoint(), QPoint(0, 120 * steps), Qt::NoButton,
                  Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(w, &e);
}

} // namespace

class TestWheelGuard : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Over an input without focus the wheel scrolls the form and leaves the
    // value; once the user clicked into it, the wheel changes it as usual.
    void wheelScrollsPastInputsWithoutFocus_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("combo box") << "combo";
        QTest::newRow("spin box") << "spin";
        QTest::newRow("date edit") << "date";
        QTest::newRow("slider") << "slider";
    }

    void wheelScrollsPastInputsWithoutFocus()
    {
        QFETCH(QString, kind);
        QScrollArea area;
        auto* form = new QWidget;
        auto* layout = new QVBoxLayout(form);
        QWidget* input = nullptr;
        const auto value = [&]() -> QString {
            if (auto* c = qobject_cast<QComboBox*>(input))
                return c->currentText();
            if (auto* d = qobject_cast<QDateEdit*>(input))
                return d->date().toString(Qt::ISODate);
            if (auto* s = qobject_cast<QSpinBox*>(input))
                return QString::number(s->value());
            return QString::number(qobject_cast<QSlider*>(input)->value());
        };
        if (kind == "combo") {
            auto* c = new QComboBox;
            c->addItems({"Kardiologie", "Neurologie", "Pneumologie"});
            input = c;
        } else if (kind == "spin") {
            auto* s = new QSpinBox;
            s->setValue(5);
            input = s;
        } else if (kind == "date") {
            input = new QDateEdit(QDate(2026, 12, 15));
        } else {
            auto* s = new QSlider(Qt::Horizontal);
            s->setValue(50);
            input = s;
        }
        auto* typing = new QLineEdit; // where the user's focus is
        layout->addWidget(typing);
        layout->addWidget(input);
        layout->addSpacing(3000);
        area.setWidget(form);
        area.resize(300, 200);
        quendal::guard_wheel(&area); // the whole area, its own scroll bars included
        area.show();
        QVERIFY(QTest::qWaitForWindowExposed(&area));
        typing->setFocus();

        const QString before = value();
        QScrollBar* bar = area.verticalScrollBar();
        QCOMPARE(bar->value(), 0);
        wheel(input);
        QCOMPARE(value(), before);
        QVERIFY(bar->value() > 0);
        QVERIFY(!input->hasFocus());

        input->setFocus();
        QVERIFY(input->hasFocus());
        wheel(input, kind == "slider" ? 1 : -1);
        QVERIFY(value() != before);
    }
};

QTEST_MAIN(TestWheelGuard)
#include "test_wheel_guard.moc"
