// Typed input of a window: what counts as typed, and the question before it
// is dropped by closing.

#include "core/messages.h"
#include "core/ui/unsaved_input.h"

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <QVBoxLayout>

using namespace quendal;

class TestUnsavedInput : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cleanup() { msg::set_hook({}); }

    // A marked prefill is no input; a change is, until the text reads as
    // marked again; a field that is gone counts no more.
    void typedText()
    {
        QWidget window;
        auto* line = new QLineEdit(QStringLiteral("Re: Befund"), &window);
        auto* plain = new QPlainTextEdit(QStringLiteral("> zitiert"), &window);
        unsaved::TypedText typed;
        typed.watch({line, plain});
        QVERIFY(!typed.changed());
        plain->setPlainText(QStringLiteral("Danke\n> zitiert"));
        QVERIFY(typed.changed());
        plain->setPlainText(QStringLiteral("> zitiert"));
        QVERIFY(!typed.changed());
        line->setText(QStringLiteral("Re: Befund vom Montag"));
        QVERIFY(typed.changed());
        typed.mark(); // sent
        QVERIFY(!typed.changed());
        line->setText(QStringLiteral("x"));
        delete line;
        QVERIFY(!typed.changed());
    }

    // Closing with input asks; "Weiter bearbeiten" keeps the window and its
    // text, "Verwerfen" closes it; without input nothing is asked.
    void closeAsks_data()
    {
        QTest::addColumn<bool>("typed");
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("closes");
        QTest::addColumn<int>("questions");
        QTest::newRow("Weiter bearbeiten") << true << int(QMessageBox::Cancel) << false << 1;
        QTest::newRow("Verwerfen") << true << int(QMessageBox::Discard) << true << 1;
        QTest::newRow("nothing typed") << false << int(QMessageBox::Cancel) << true << 0;
    }

    void closeAsks()
    {
        QFETCH(bool, typed);
        QFETCH(int, answer);
        QFETCH(bool, closes);
        QFETCH(int, questions);
        QStringList asked;
        msg::set_hook([&](const msg::Request& r) {
            asked << r.text;
            return QMessageBox::StandardButton(answer);
        });
        QWidget window;
        window.setWindowTitle(QStringLiteral("SMS senden"));
        auto* field = new QPlainTextEdit(&window);
        unsaved::TypedText text;
        text.watch({field});
        unsaved::ask_before_close(&window, [&text] { return text.changed(); });
        window.show();
        if (typed)
            field->setPlainText(QStringLiteral("Ihr Termin ist bestätigt."));
        QCOMPARE(window.close(), closes);
        QCOMPARE(window.isVisible(), !closes);
        QCOMPARE(asked.size(), questions);
        if (questions)
            QCOMPARE(asked.first(), QStringLiteral("Die Änderungen sind noch nicht gespeichert."));
        if (typed)
            QCOMPARE(field->toPlainText(), QStringLiteral("Ihr Termin ist bestätigt."));
    }
};

QTEST_MAIN(TestUnsavedInput)
#include "test_unsaved_input.moc"
