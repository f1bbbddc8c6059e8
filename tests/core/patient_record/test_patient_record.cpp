/*
 * Checks the patient record helpers against tables of German input and expected output: cleaned
 * JSON values, gender codes, birthdays, ages, ratings and the set of changes to send. A slot
 * ending in _data fills a table, and the slot of the same name runs once per row and fetches its
 * columns by name. Helpers that depend on the current day take kToday as an argument, so the
 * results do not move with the calendar. The last test compares edited fields with a stored record
 * and expects just the real differences.
 */
#include "core/patient_record.h"

#include <QTest>

using namespace quendal::patient_record;

namespace {
// The two-digit year pivot, the future check and the ages below are worked out from this day.
// Moving it means recalculating those rows.
const QDate kToday(2026, 12, 15);
}

class TestPatientRecord : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void cleanRule_data()
    {
        QTest::addColumn<QJsonValue>("in");
        QTest::addColumn<QString>("out");
        QTest::newRow("null") << QJsonValue() << "";
        QTest::newRow("blank") << QJsonValue("   ") << "";
        QTest::newRow("None") << QJsonValue(" None ") << "";
        QTest::newRow("NULL") << QJsonValue("NULL") << "";
        QTest::newRow("trimmed") << QJsonValue("  Müller ") << "Müller";
        QTest::newRow("number") << QJsonValue(42) << "42";
        // The words for "no value" must match as a whole after trimming: " None " becomes empty,
        // but a text that merely begins with None is kept.
        QTest::newRow("nonetheless") << QJsonValue("Nonexx") << "Nonexx";
    }
    void cleanRule()
    {
        QFETCH(QJsonValue, in);
        QFETCH(QString, out);
        QCOMPARE(clean(in), out);
    }

    void genderCodes_data()
    {
        QTest::addColumn<QString>("in");
        QTest::addColumn<QString>("out");
        for (const char* s : {"1", "m", "Männlich", "maennlich", "MALE", "mann"})
            QTest::addRow("male %s", s) << QString::fromUtf8(s) << "1";
        for (const char* s : {"2", "W", "f", "weiblich", "female", "Frau"})
            QTest::addRow("female %s", s) << QString::fromUtf8(s) << "2";
        QTest::newRow("d") << "d" << "D";
        QTest::newRow("divers") << "Divers" << "D";
        QTest::newRow("x") << "x" << "X";
        QTest::newRow("unbestimmt") << "unbestimmt" << "X";
        QTest::newRow("u") << "U" << "0";
        // A text that matches no code is kept, trimmed, so an unusual entry in a record is not
        // lost.
        QTest::newRow("unknown kept") << " Sonstiges " << "Sonstiges";
        QTest::newRow("empty") << "none" << "";
    }
    void genderCodes()
    {
        QFETCH(QString, in);
        QFETCH(QString, out);
        QCOMPARE(gender_code(in), out);
    }

    void birthdayReading_data()
    {
        // The columns are the typed text, the expected date and the expected error. A rejected row
        // has an invalid QDate and a message, an accepted one a date and an empty message.
        QTest::addColumn<QString>("text");
        QTest::addColumn<QDate>("date");
        QTest::addColumn<QString>("error");
        const QString form = "Geburtsdatum bitte als TT.MM.JJJJ eingeben.";
        QTest::newRow("dotted") << "03.04.1970" << QDate(1970, 4, 3) << "";
        QTest::newRow("short parts") << "3.4.1970" << QDate(1970, 4, 3) << "";
        QTest::newRow("blank after point") << "3. 4. 1970" << QDate(1970, 4, 3) << "";
        QTest::newRow("slash comma hyphen") << "3/4,1970" << QDate(1970, 4, 3) << "";
        // The pivot follows the current year: with kToday in 2026, "26" is read as 2026, while
        // "27" would lie ahead and becomes 1927.
        QTest::newRow("two-digit this century") << "01.01.26" << QDate(2026, 1, 1) << "";
        QTest::newRow("two-digit last century") << "01.01.27" << QDate(1927, 1, 1) << "";
        QTest::newRow("iso with time") << "1970-4-3T00:00:00" << QDate(1970, 4, 3) << "";
        QTest::newRow("eight digits") << "03041970" << QDate(1970, 4, 3) << "";
        QTest::newRow("no form") << "3 April 1970" << QDate() << form;
        QTest::newRow("no such day") << "30.02.1970" << QDate() << "Dieses Geburtsdatum gibt es nicht.";
        QTest::newRow("future") << "16.12.2026" << QDate() << "Das Geburtsdatum liegt in der Zukunft.";
        QTest::newRow("too old") << "31.12.1879" << QDate() << "Das Geburtsjahr liegt zu weit zurück.";
        // The current day is the last one accepted; the "future" row is one day later and is
        // refused.
        QTest::newRow("today") << "15.12.2026" << kToday << "";
    }
    void birthdayReading()
    {
        QFETCH(QString, text);
        QFETCH(QDate, date);
        QFETCH(QString, error);
        const BirthdayReading r = parse_birthday(text, kToday);
        // A missing date becomes an invalid QDate here, which equals the invalid date in the
        // rejected rows, so one comparison serves both outcomes.
        QCOMPARE(r.date.value_or(QDate()), date);
        QCOMPARE(r.error, error);
        QVERIFY(!r.empty);
        // Empty input is a state of its own, neither a date nor an error. It does not depend on
        // the row and is simply checked again with each one.
        QVERIFY(parse_birthday("  none ", kToday).empty);
    }

    void formatBirthday()
    {
        QCOMPARE(format_birthday(QJsonValue("1970-04-03"), kToday), QString("03.04.1970"));
        QCOMPARE(format_birthday(QJsonValue("01.01.30"), kToday), QString("01.01.1930")); // same pivot as the editor
        QCOMPARE(format_birthday(QJsonValue("01.01.05"), kToday), QString("01.01.2005"));
        // Text that cannot be read as a date is shown as it stands instead of being blanked.
        QCOMPARE(format_birthday(QJsonValue("unbekannt"), kToday), QString("unbekannt"));
    }

    void ageText_data()
    {
        QTest::addColumn<QDate>("birth");
        QTest::addColumn<QString>("out");
        // Born on 16.12.1986, the patient turns 40 the day after kToday, so 39 full years count.
        // One day earlier in the next row gives 40.
        QTest::newRow("day before 40th birthday") << QDate(1986, 12, 16) << "39 Jahre";
        QTest::newRow("40th birthday") << QDate(1986, 12, 15) << "40 Jahre";
        QTest::newRow("two years") << QDate(2024, 12, 15) << "2 Jahre";
        // Below two full years the age is given in months: from 16.12.2024 to 15.12.2026 the 24th
        // month lacks one day, hence 23.
        QTest::newRow("23 months") << QDate(2024, 12, 16) << "23 Monate";
        QTest::newRow("one month") << QDate(2026, 11, 15) << "1 Monat";
        QTest::newRow("newborn") << QDate(2026, 12, 1) << "0 Monate";
        QTest::newRow("future") << QDate(2027, 1, 1) << "";
    }
    void ageText()
    {
        QFETCH(QDate, birth);
        QFETCH(QString, out);
        QCOMPARE(age_text(birth, kToday), out);
    }

    void ratingValue()
    {
        QCOMPARE(rating_value(QJsonValue(3)), 3);
        QCOMPARE(rating_value(QJsonValue("4")), 4);
        // Negative numbers, words and null fall back to 0, so a caller gets a number whatever the
        // record holds.
        QCOMPARE(rating_value(QJsonValue(-2)), 0);
        QCOMPARE(rating_value(QJsonValue("gut")), 0);
        QCOMPARE(rating_value(QJsonValue()), 0);
    }

    void changesSendOnlyWhatChanged()
    {
        const QJsonObject record{{"patnum", 7},       {"name", "Müller"}, {"prename", "Anna"}, {"mail", "None"},
                                 {"gender", "weiblich"}, {"birthday", "1970-04-03T00:00:00"}, {"rating", 2},
                                 {"phone", "0301234"}};
        // Same values in other spellings: nothing to send.
        QCOMPARE(changes(record, QJsonObject{{"name", " Müller "}, {"prename", "Anna"}, {"mail", ""}, {"gender", "2"},
                                              {"birthday", "3.4.1970"}, {"rating", "2"}, {"phone", "0301234"}},
                         kToday),
                 QJsonObject());
        const QJsonObject c = changes(record, QJsonObject{{"name", "Meier"}, {"prename", "Anna"}, {"gender", "D"},
                                                          {"birthday", "04.04.1970"}, {"rating", 5}, {"phone", ""}},
                                      kToday);
        // The unchanged prename is left out, and mail is absent because the edit did not contain
        // it. An emptied phone does count as a change and goes out as "", and the birthday is sent
        // in ISO form whatever form was typed.
        QCOMPARE(c, (QJsonObject{{"name", "Meier"}, {"gender", "D"}, {"birthday", "1970-04-04"}, {"rating", 5},
                                 {"phone", ""}}));
        // An unreadable typed date is not sent.
        QVERIFY(!changes(record, QJsonObject{{"birthday", "31.02.1970"}}, kToday).contains("birthday"));
    }
};

// No widgets are used, so a QCoreApplication without a display is enough. The moc include below is
// needed because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestPatientRecord)
#include "test_patient_record.moc"
