/*
 * Checks that a choice offering active users can still show and hand back a stored person who is
 * inactive or unknown. Both tests fill a widget from people::active(kUsers), pass the stored value
 * to people::keep_owner or people::keep_ticked, and read the widget again. The item data carries
 * the id or the user name, so the text shown and the value behind it are checked separately.
 */
#include "core/ui/person_choice.h"

#include "core/fileutil.h"

#include <QComboBox>
#include <QListWidget>
#include <QTest>

using namespace quendal;

namespace {

// The second user has no is_active, yet the tests expect two active users: a missing flag counts
// as active, and an explicit false excludes.
const QJsonArray kUsers{
    QJsonObject{{"id", 1}, {"username", "weber"}, {"prename", "Anna"}, {"name", "Weber"}, {"is_active", true}},
    QJsonObject{{"id", 2}, {"username", "hoffmann"}, {"prename", "Petra"}, {"name", "Hoffmann"}},
    QJsonObject{{"id", 3}, {"username", "kurz"}, {"prename", "Jan"}, {"name", "Kurz"}, {"is_active", false}},
};

// trimmed() removes the blank left at one end when either name is empty.
QString label(const QJsonObject& u)
{
    return (json_text(u, "prename") + ' ' + json_text(u, "name")).trimmed();
}

} // namespace

class TestPersonChoice : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void keeps_the_stored_person_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("stored");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<int>("count"); // entries of the choice afterwards

        QTest::newRow("active by name") << "username" << QJsonValue("hoffmann") << "Petra Hoffmann" << 2;
        // The text "2" has to find the row holding the number 2; a strict comparison would add a
        // third entry.
        QTest::newRow("active by id as text") << "id" << QJsonValue("2") << "Petra Hoffmann" << 2;
        QTest::newRow("inactive by name") << "username" << QJsonValue("kurz") << "Jan Kurz (inaktiv)" << 3;
        QTest::newRow("inactive by id") << "id" << QJsonValue(3) << "Jan Kurz (inaktiv)" << 3;
        QTest::newRow("unknown name") << "username" << QJsonValue("berg") << "berg (unbekannt)" << 3;
        QTest::newRow("unknown id, stored name") << "id" << QJsonValue(9) << "Dr. Berg (unbekannt)" << 3;
        // QComboBox selects its first item by itself, so with nothing stored Anna Weber is shown
        // without being a match.
        QTest::newRow("empty") << "id" << QJsonValue(QJsonValue::Null) << "Anna Weber" << 2;
        QTest::newRow("empty text") << "username" << QJsonValue("") << "Anna Weber" << 2;
    }

    // New entries offer active users only; an edited one reads back the
    // stored value unless somebody picks another.
    void keeps_the_stored_person()
    {
        QFETCH(QString, key);
        QFETCH(QJsonValue, stored);
        QFETCH(QString, shown);
        QFETCH(int, count);

        QComboBox choice;
        for (const QJsonValue& v : people::active(kUsers))
            choice.addItem(label(v.toObject()), v.toObject().value(key).toVariant());
        QCOMPARE(choice.count(), 2);
        // The id 9 tells a reader nothing, so this row alone passes a name for the label.
        const bool unknown_by_id = key == "id" && stored == QJsonValue(9);
        const int at = people::keep_owner(&choice, stored, kUsers, label, key, unknown_by_id ? "Dr. Berg" : "");
        QCOMPARE(choice.count(), count);
        QCOMPARE(choice.currentText(), shown);
        if (stored.isNull() || json_text(stored).isEmpty()) {
            QCOMPARE(at, -1);
            return;
        }
        // people::same because an existing row keeps the type from the user list: stored "2" meets
        // the number 2.
        QVERIFY(people::same(QJsonValue::fromVariant(choice.currentData()), stored));
        if (count == 3) // an added entry hands back exactly what was stored
            QCOMPARE(QJsonValue::fromVariant(choice.currentData()), stored);
    }

    void ticks_stored_rows()
    {
        QListWidget list;
        for (const QJsonValue& v : people::active(kUsers)) {
            auto* item = new QListWidgetItem(label(v.toObject()), &list);
            item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
            item->setCheckState(Qt::Unchecked);
            item->setData(Qt::UserRole, v.toObject().value("id").toVariant());
        }
        // The text "1" ticks the row already there, 3 and 9 each gain a ticked row, and null adds
        // none.
        people::keep_ticked(&list, {"1", 3, 9, QJsonValue::Null}, Qt::UserRole, [](const QJsonValue& id) {
            return people::stored_label(id, kUsers, label, "id");
        });
        QStringList ticked;
        for (int i = 0; i < list.count(); ++i)
            if (list.item(i)->checkState() == Qt::Checked)
                ticked << list.item(i)->text() + '=' + json_text(QJsonValue::fromVariant(list.item(i)->data(Qt::UserRole)));
        QCOMPARE(ticked, (QStringList{"Anna Weber=1", "Jan Kurz (inaktiv)=3", "9 (unbekannt)=9"}));
    }
};

QTEST_MAIN(TestPersonChoice)
#include "test_person_choice.moc"
