/*
 * Checks the form model's helpers without a window: the id given to a new field, the tables of
 * field types, and the sorting of conditions into unset, set and simple. The id and condition
 * tests run over data rows, while the table test compares the constants with the functions that
 * look types up. The tests share no state.
 */
#include "forms/model/form_model.h"

#include <QJsonArray>
#include <QSet>
#include <QTest>

using namespace quendal::forms;

class TestFormModel : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void uniqueFieldId_data()
    {
        QTest::addColumn<QJsonArray>("fields");
        QTest::addColumn<QString>("id");
        // Builds a field list from bare ids; an Undefined entry becomes a field that has a type
        // but no id.
        auto with = [](std::initializer_list<QJsonValue> ids) {
            QJsonArray a;
            for (const QJsonValue& id : ids)
                a.append(id.isUndefined() ? QJsonObject{{"type", "text"}} : QJsonObject{{"id", id}});
            return a;
        };
        QTest::newRow("empty form") << QJsonArray() << "field_0";
        // The rows fit a number that starts at the count of distinct ids and goes up until it is
        // free: two ids start at field_2, then 2 and 3 are taken, which leaves field_4.
        QTest::newRow("field_2, field_3") << with({"field_2", "field_3"}) << "field_4";
        QTest::newRow("a, field_1") << with({"a", "field_1"}) << "field_2";
        // Both missing ids count as one and the same, hence 1 and not 2.
        QTest::newRow("two without id") << with({QJsonValue::Undefined, QJsonValue::Undefined}) << "field_1";
        // Two ids start the search at field_2, which is free; the unused field_1 below it is not
        // looked for.
        QTest::newRow("gap stays free") << with({"field_0", "field_5"}) << "field_2";
        QTest::newRow("duplicate ids count once") << with({"x", "x", "field_1"}) << "field_2";
        // The number 2 counts as an id of its own: two ids, field_2 is taken, so field_3. Were it
        // skipped, the result would be field_1.
        QTest::newRow("numeric id counts as text") << with({2, "field_2"}) << "field_3";
    }
    void uniqueFieldId()
    {
        QFETCH(QJsonArray, fields);
        QFETCH(QString, id);
        QCOMPARE(_unique_field_id(fields), id);
    }

    // The tables are read by every window of the designer: each type of the
    // dialog's order has its info, sits in exactly one palette group, and
    // the type classes do not overlap where they must not.
    void tablesAgree()
    {
        QCOMPARE(FIELD_TYPES.size(), 16);
        QSet<QString> in_palette;
        for (const PaletteGroup& g : FIELD_PALETTE_GROUPS)
            for (const QString& t : g.types) {
                // Asked before the insert, so a type listed twice, in one group or in two, fails
                // by name.
                QVERIFY2(!in_palette.contains(t), qPrintable(t));
                in_palette.insert(t);
            }
        for (const QString& t : FIELD_TYPES) {
            QVERIFY2(field_type_info(t), qPrintable(t));
            QVERIFY2(in_palette.contains(t), qPrintable(t));
            QVERIFY2(!(is_decorative(t) && is_input(t)), qPrintable(t));
        }
        // Computed fields are neither filled in nor mere decoration, so both tests must say no.
        for (const char* computed : {"calculation", "score"}) {
            QVERIFY(!is_input(computed));
            QVERIFY(!is_decorative(computed));
        }
        QCOMPARE(MANAGED_KEYS.size(), 27);
        // The set drops duplicates; the same size as the list means no key is listed twice.
        QCOMPARE(QSet<QString>(MANAGED_KEYS.begin(), MANAGED_KEYS.end()).size(), 27);
        QVERIFY(!field_type_info("matrix"));
    }

    void conditionKinds_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<bool>("set");
        QTest::addColumn<bool>("simple");
        QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << false << false;
        QTest::newRow("null") << QJsonValue() << false << false;
        QTest::newRow("empty object") << QJsonValue(QJsonObject()) << false << false;
        QTest::newRow("simple") << QJsonValue(QJsonObject{{"field", "a"}, {"operator", "equals"}, {"value", 1}}) << true
                                << true;
        // Set but not simple: the shape is right, yet the operator is not a known one.
        QTest::newRow("unknown operator")
            << QJsonValue(QJsonObject{{"field", "a"}, {"operator", "matches"}}) << true << false;
        QTest::newRow("all")
            << QJsonValue(QJsonObject{{"all", QJsonArray{QJsonObject{{"field", "a"}, {"operator", "empty"}}}}})
            << true << false;
    }
    void conditionKinds()
    {
        QFETCH(QJsonValue, value);
        QFETCH(bool, set);
        QFETCH(bool, simple);
        QCOMPARE(is_condition_set(value), set);
        QCOMPARE(is_simple_condition(value), simple);
    }
};

QTEST_GUILESS_MAIN(TestFormModel)
#include "test_form_model.moc"
