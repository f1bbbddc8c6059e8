/*
 * Opens AlertRuleDialog over a fixed four-entry field list, with or without a stored rule, and
 * compares what get_rule() hands back. Input and output are plain QJsonObject values, so each test
 * is a round trip through the widgets. Those widgets are found by object name, which ties the
 * tests to rule_field, rule_condition and rule_value.
 */
#include "forms/dialogs/alert_rule_dialog.h"

#include <QComboBox>
#include <QJsonArray>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

using namespace quendal::forms;

class TestAlertRuleDialog : public QObject {
    Q_OBJECT

    const QJsonArray fields{
        QJsonObject{{"id", "kopf"}, {"type", "heading"}, {"label", "Anamnese"}},
        QJsonObject{{"id", "schmerz"}, {"type", "radio"}, {"label", "Brustschmerzen?"}},
        QJsonObject{{"id", "gewicht"}, {"type", "number"}},
        QJsonObject{{"type", "text"}},
    };

private Q_SLOTS:
    void newRuleDefaults()
    {
        AlertRuleDialog dialog(nullptr, fields);
        auto* field = dialog.findChild<QComboBox*>("rule_field");
        // Nothing is filtered: the heading and the entry without an id get a row too.
        QCOMPARE(field->count(), 4);
        QCOMPARE(field->itemText(0), QString("Anamnese"));
        // The row text falls back from label to id, then to a fixed word when both are missing.
        QCOMPARE(field->itemText(2), QString("gewicht"));
        QCOMPARE(field->itemText(3), QString("Unbenannt"));
        QCOMPARE(dialog.get_rule(), (QJsonObject{{"field_id", "kopf"}, {"condition", "equals"}, {"value", ""},
                                                 {"message", ""}, {"severity", "info"}}));
    }

    void editsAStoredRule()
    {
        const QJsonObject rule{{"field_id", "schmerz"}, {"condition", "greater_than"}, {"value", 7},
                               {"message", "Bitte <b>sofort</b> anrufen"}, {"severity", "critical"}};
        AlertRuleDialog dialog(nullptr, fields, rule);
        QJsonObject expected = rule;
        // The number 7 comes back as the string "7"; all other keys return unchanged, markup in
        // the message included.
        expected.insert("value", "7");
        QCOMPARE(dialog.get_rule(), expected);
    }

    void missingFieldSelectsTheFirst()
    {
        // An id that is not in the list falls back to the first row, and an unknown severity to
        // info.
        AlertRuleDialog dialog(nullptr, fields, QJsonObject{{"field_id", "geloescht"}, {"severity", "unbekannt"}});
        QCOMPARE(dialog.get_rule().value("field_id").toString(), QString("kopf"));
        QCOMPARE(dialog.get_rule().value("severity").toString(), QString("info"));
    }

    void emptyConditionsClearTheValue_data()
    {
        QTest::addColumn<QString>("condition");
        QTest::newRow("empty") << "empty";
        QTest::newRow("not_empty") << "not_empty";
    }
    void emptyConditionsClearTheValue()
    {
        QFETCH(QString, condition);
        AlertRuleDialog dialog(nullptr, fields, QJsonObject{{"field_id", "schmerz"}, {"value", "ja"}});
        auto* value = dialog.findChild<QLineEdit*>("rule_value");
        QVERIFY(value->isEnabled());
        auto* cond = dialog.findChild<QComboBox*>("rule_condition");
        cond->setCurrentIndex(cond->findData(condition));
        QVERIFY(!value->isEnabled());
        QCOMPARE(dialog.get_rule().value("value").toString(), QString());
        cond->setCurrentIndex(cond->findData("equals"));
        QVERIFY(value->isEnabled());

        // The value box must also be disabled when the condition comes from a stored rule, with no
        // change of selection by the user; the old text "alt" is then not returned.
        AlertRuleDialog stored(nullptr, fields, QJsonObject{{"condition", condition}, {"value", "alt"}});
        QVERIFY(!stored.findChild<QLineEdit*>("rule_value")->isEnabled());
        QCOMPARE(stored.get_rule().value("value").toString(), QString());
    }
};

QTEST_MAIN(TestAlertRuleDialog)
#include "test_alert_rule_dialog.moc"
