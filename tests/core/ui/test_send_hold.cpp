// The send button held after a send without answer: every kind of input it
// watches ends the hold when it changes, and the button's own tool tip
// comes back.

#include "core/ui/send_hold.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QWidget>

#include <functional>

using namespace quendal;

class TestSendHold : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void each_input_ends_the_hold_data()
    {
        QTest::addColumn<int>("kind");
        QTest::newRow("line") << 0;
        QTest::newRow("text") << 1;
        QTest::newRow("choice") << 2;
        QTest::newRow("typed into a choice") << 3;
        QTest::newRow("check box") << 4;
    }

    void each_input_ends_the_hold()
    {
        QFETCH(int, kind);
        QWidget window;
        auto* send = new QPushButton(QStringLiteral("Senden"), &window);
        send->setToolTip(QStringLiteral("Eigener Tipp"));
        QWidget* input = nullptr;
        std::function<void()> change;
        switch (kind) {
        case 0: {
            auto* w = new QLineEdit(&window);
            change = [w] { w->setText(QStringLiteral("0170 1")); };
            input = w;
            break;
        }
        case 1: {
            auto* w = new QPlainTextEdit(&window);
            change = [w] { w->setPlainText(QStringLiteral("Neu")); };
            input = w;
            break;
        }
        case 2: {
            auto* w = new QComboBox(&window);
            w->addItems({QStringLiteral("A"), QStringLiteral("B")});
            change = [w] { w->setCurrentIndex(1); };
            input = w;
            break;
        }
        case 3: {
            auto* w = new QComboBox(&window);
            w->setEditable(true);
            w->addItem(QStringLiteral("a@praxis.de"));
            change = [w] { w->setEditText(QStringLiteral("b@praxis.de")); };
            input = w;
            break;
        }
        default: {
            auto* w = new QCheckBox(&window);
            change = [w] { w->setChecked(true); };
            input = w;
        }
        }
        bool ready = true;
        SendHold hold(send, {input}, [&ready] { return ready; });
        hold.hold();
        QVERIFY(hold.held());
        QVERIFY(!send->isEnabled());
        QCOMPARE(send->toolTip(), SendHold::held_tip());
        change();
        QVERIFY(!hold.held());
        QVERIFY(send->isEnabled());
        QCOMPARE(send->toolTip(), QStringLiteral("Eigener Tipp"));
        // Released, the window's own conditions still decide.
        ready = false;
        hold.update();
        QVERIFY(!send->isEnabled());
    }
};

QTEST_MAIN(TestSendHold)
#include "test_send_hold.moc"
