// Typed input of a window: what counts as typed, and the question before it
// is dropped by closing.

#include "core/messages.h"
#include "core/ui/unsaved_input.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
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

    // A dialog's three ways out (Escape, "Abbrechen", the close button) ask
    // while it holds input; "Weiter bearbeiten" keeps it and its text,
    // "Verwerfen" closes. A choice counts as input through watch_values().
    void dialogAsks_data()
    {
        QTest::addColumn<QString>("way");
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("closes");
        for (const char* way : {"Escape", "Abbrechen", "close"}) {
            QTest::addRow("%s, Weiter bearbeiten", way) << QString::fromLatin1(way) << int(QMessageBox::Cancel) << false;
            QTest::addRow("%s, Verwerfen", way) << QString::fromLatin1(way) << int(QMessageBox::Discard) << true;
        }
    }

    void dialogAsks()
    {
        QFETCH(QString, way);
        QFETCH(int, answer);
        QFETCH(bool, closes);
        int asked = 0;
        msg::set_hook([&](const msg::Request&) {
            ++asked;
            return QMessageBox::StandardButton(answer);
        });
        unsaved::InputDialog dialog;
        auto* text = new QPlainTextEdit(QStringLiteral("vorbelegt"), &dialog);
        auto* cancel = new QPushButton(QStringLiteral("Abbrechen"), &dialog);
        QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
        new QVBoxLayout(&dialog);
        dialog.layout()->addWidget(text);
        dialog.layout()->addWidget(cancel);
        dialog.watch_typed({text});
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        const auto leave = [&] {
            if (way == QLatin1String("Escape"))
                QTest::keyClick(text, Qt::Key_Escape);
            else if (way == QLatin1String("Abbrechen"))
                cancel->click();
            else
                dialog.close();
        };
        leave(); // nothing typed: no question
        QCOMPARE(asked, 0);
        QVERIFY(!dialog.isVisible());
        dialog.show();
        text->setFocus();
        text->moveCursor(QTextCursor::End);
        QTest::keyClicks(text, QStringLiteral(" Befund"));
        QVERIFY(dialog.has_unsaved_input());
        leave();
        QCOMPARE(asked, 1);
        QCOMPARE(dialog.isVisible(), !closes);
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QCOMPARE(text->toPlainText(), QStringLiteral("vorbelegt Befund"));
    }

    void valuesCount()
    {
        unsaved::InputDialog dialog;
        auto* box = new QComboBox(&dialog);
        box->addItems({QStringLiteral("Allgemein"), QStringLiteral("Labor")});
        dialog.watch_values([box] { return QJsonObject{{QStringLiteral("category"), box->currentText()}}; });
        QVERIFY(!dialog.has_unsaved_input());
        box->setCurrentIndex(1);
        QVERIFY(dialog.has_unsaved_input());
        dialog.mark_typed(); // as after a reload shown
        QVERIFY(!dialog.has_unsaved_input());
    }

    // A hold makes what is shown what is sent: text fields and spin boxes
    // read-only, choices off; release() gives back only what it took (a
    // field read-only or off before stays so).
    void fieldHold()
    {
        QWidget window;
        auto* line = new QLineEdit(&window);
        auto* fixed = new QLineEdit(&window);
        fixed->setReadOnly(true);
        auto* plain = new QPlainTextEdit(&window);
        auto* spin = new QSpinBox(&window);
        auto* combo = new QComboBox(&window);
        auto* off = new QCheckBox(&window);
        off->setEnabled(false);
        unsaved::hold_input(&window, true);
        unsaved::hold_input(&window, true); // a second hold takes nothing more
        QVERIFY(line->isReadOnly() && plain->isReadOnly() && spin->isReadOnly());
        QVERIFY(!combo->isEnabled());
        window.show();
        line->setFocus();
        QTest::keyClicks(line, QStringLiteral("XY"));
        QCOMPARE(line->text(), QString());
        unsaved::hold_input(&window, false);
        QVERIFY(!line->isReadOnly() && !plain->isReadOnly() && !spin->isReadOnly());
        QVERIFY(combo->isEnabled());
        QVERIFY(fixed->isReadOnly());
        QVERIFY(!off->isEnabled());
    }

    // Only the user's hand touches a page: a read filling it does not.
    void userEdits()
    {
        QWidget page;
        auto* line = new QLineEdit(&page);
        auto* combo = new QComboBox(&page);
        combo->addItems({QStringLiteral("a"), QStringLiteral("b")});
        auto* edits = new unsaved::UserEdits(&page);
        page.show();
        line->setText(QStringLiteral("vom Server"));
        combo->setCurrentIndex(1);
        QVERIFY(!edits->touched());
        line->setFocus();
        QTest::keyClicks(line, QStringLiteral("XY"));
        QVERIFY(edits->touched());
        edits->reset();
        QVERIFY(!edits->touched());
    }
};

QTEST_MAIN(TestUnsavedInput)
#include "test_unsaved_input.moc"
