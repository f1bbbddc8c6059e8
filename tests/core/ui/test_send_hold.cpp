// The send button held after a send without answer: every kind of input it
// watches ends the hold when it differs from what was sent, and the
// button's own tool tip comes back; changed and changed back, it stays held.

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
    // The number selects the case that builds the input; the widgets need the window as parent, so
    // they are made in the test itself.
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
        // Set before the hold begins, so that there is a tip to bring back afterwards.
        send->setToolTip(QStringLiteral("Eigener Tipp"));
        QWidget* input = nullptr;
        std::function<void()> change;
        std::function<void()> and_back; // a change that ends on what was sent
        switch (kind) {
        case 0: {
            auto* w = new QLineEdit(QStringLiteral("0170 12"), &window);
            change = [w] { w->setText(QStringLiteral("0170 1")); };
            and_back = [w] { // the last digit deleted and typed again
                w->setText(QStringLiteral("0170 1"));
                w->setText(QStringLiteral("0170 12"));
            };
            input = w;
            break;
        }
        case 1: {
            auto* w = new QPlainTextEdit(QStringLiteral("Alt"), &window);
            change = [w] { w->setPlainText(QStringLiteral("Neu")); };
            and_back = [w] {
                w->setPlainText(QStringLiteral("Al"));
                w->setPlainText(QStringLiteral("Alt"));
            };
            input = w;
            break;
        }
        // The first item added becomes current, so index 0 is what was sent.
        case 2: {
            auto* w = new QComboBox(&window);
            w->addItems({QStringLiteral("A"), QStringLiteral("B")});
            change = [w] { w->setCurrentIndex(1); };
            and_back = [w] {
                w->setCurrentIndex(1);
                w->setCurrentIndex(0);
            };
            input = w;
            break;
        }
        // setEditText() changes the text and leaves the current index at 0, so watching the index
        // alone would miss this input.
        case 3: {
            auto* w = new QComboBox(&window);
            w->setEditable(true);
            w->addItem(QStringLiteral("a@praxis.de"));
            change = [w] { w->setEditText(QStringLiteral("b@praxis.de")); };
            and_back = [w] {
                w->setEditText(QStringLiteral("a@praxis.d"));
                w->setEditText(QStringLiteral("a@praxis.de"));
            };
            input = w;
            break;
        }
        // Takes kind 4, and as the default it leaves no path on which input stays null.
        default: {
            auto* w = new QCheckBox(&window);
            change = [w] { w->setChecked(true); };
            and_back = [w] {
                w->setChecked(true);
                w->setChecked(false);
            };
            input = w;
        }
        }
        // Declared before the hold, whose condition refers to it: locals go in reverse order, so
        // the flag outlives the hold, as do the window and its button.
        bool ready = true;
        SendHold hold(send, {input}, [&ready] { return ready; });
        // The input's content at this call is what later content is compared with, for the line
        // edit "0170 12".
        hold.hold();
        QVERIFY(hold.held());
        QVERIFY(!send->isEnabled());
        QCOMPARE(send->toolTip(), SendHold::held_tip());
        // Passes through a differing value, such as "0170 1", before returning; the checks look at
        // the end state only.
        and_back();
        QVERIFY(hold.held());
        QVERIFY(!send->isEnabled());
        // Ends the hold but must not forget what was sent, or the second and_back() could not
        // bring it back.
        change();
        QVERIFY(!hold.held());
        QVERIFY(send->isEnabled());
        QCOMPARE(send->toolTip(), QStringLiteral("Eigener Tipp"));
        // What was sent, typed again: held again.
        and_back();
        QVERIFY(hold.held());
        QVERIFY(!send->isEnabled());
        // The input still equals what was sent here, so it is release() and no difference in the
        // input that frees the button.
        hold.release();
        QVERIFY(send->isEnabled());
        QCOMPARE(send->toolTip(), QStringLiteral("Eigener Tipp"));
        // Released, the window's own conditions still decide.
        ready = false;
        // Changing the flag sends no signal; update() makes the hold ask the condition again,
        // which reads the flag by reference and now gets false.
        hold.update();
        QVERIFY(!send->isEnabled());
    }
};

QTEST_MAIN(TestSendHold)
#include "test_send_hold.moc"
