/*
 * Table-driven checks of the rules behind sending, without a window or a server: how a typed
 * number becomes `to`, how an account record becomes the relay's sender keys, what the relay's
 * body and answer look like, and how an internal message is built. A slot ending in `_data` fills
 * rows, and Qt Test calls the slot of the same name once per row, which fetches its columns by
 * name and compares the rule's result with them. The one piece of shared state is the clock, which
 * the last test swaps and puts back.
 */
#include "communication/send/send_rules.h"
#include "core/clock.h"

#include <QJsonDocument>
#include <QTest>

using namespace quendal;

class TestSendRules : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The typed number, the "Dienst" entry and what goes into `to` (empty:
    // refused, nothing is sent).
    void numbers_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("service");
        QTest::addColumn<QString>("to");
        // Two steps are at work: normalising drops the blank and turns the leading 0 into 49,
        // giving 491711234567, then number_for adds the plus for this service.
        QTest::newRow("leading 0, SMS") << "0171 1234567" << "SMS" << "+491711234567";
        QTest::newRow("+49 and blanks, Twilio") << "+49 171 1234567" << "SMS via Twilio" << "+491711234567";
        // SMSAPI gets the digits without a plus; a leading 00 counts as the international prefix,
        // so 0049171... becomes 49171...
        QTest::newRow("0049 and slashes, SMSAPI") << "0049/171/1234567" << "SMS via SMSAPI" << "491711234567";
        // The 0 in brackets must vanish along with the separators: kept, it would give
        // 4901711234567, a different number.
        QTest::newRow("+49 (0) and hyphen, SMS") << "+49 (0)171-1234567" << "SMS" << "+491711234567";
        QTest::newRow("+49 (0), SMSAPI bare") << "+49 (0)171-1234567" << "SMS via SMSAPI" << "491711234567";
        // Four digits without a leading 0 get no country code, yet the plus still depends on the
        // service, as the next row shows.
        QTest::newRow("short stays") << "1234" << "SMS via SMSAPI" << "1234";
        QTest::newRow("short stays, with +") << "1234" << "SMS" << "+1234";
        // One letter refuses the whole input. Skipping it would leave 0171123457, which may be
        // somebody else's number.
        QTest::newRow("letters") << "0171 12345a7" << "SMS" << "";
        QTest::newRow("a name") << "Müller" << "SMS" << "";
        QTest::newRow("empty") << "" << "SMS" << "";
        // Separators and a plus are accepted characters, but with no digit left there is nothing
        // to send to.
        QTest::newRow("only separators") << " - / " << "SMS" << "";
        QTest::newRow("plus alone") << "+" << "SMS" << "";
        QTest::newRow("second plus") << "+49+171" << "SMS" << "";
    }

    void numbers()
    {
        QFETCH(QString, typed);
        QFETCH(QString, service);
        QFETCH(QString, to);
        // A refusal comes back as an optional without a value, so an empty `to` in a row stands
        // for it. number_for runs just when there is a value, since dereferencing an empty
        // optional is undefined.
        const std::optional<QString> digits = send::normalise_number(typed);
        QCOMPARE(digits.has_value(), !to.isEmpty());
        if (digits)
            QCOMPARE(send::number_for(*digits, send::provider_of(service)), to);
    }

    void providers()
    {
        QCOMPARE(send::provider_of("SMS"), QString("auto"));
        QCOMPARE(send::provider_of("SMS via Twilio"), QString("twilio"));
        QCOMPARE(send::provider_of("SMS via SMSAPI"), QString("smsapi"));
    }

    // An account record and the sender keys the relay gets from it.
    void relaySender_data()
    {
        QTest::addColumn<QJsonObject>("account");
        QTest::addColumn<QJsonObject>("expected");
        // The port is a JSON number here while the relay expects text, so 587 must come out as
        // "587". The next two rows copy this record and change the encryption alone.
        const QJsonObject current{{"email", "praxis@example.test"}, {"smtp_user", "praxis"},
                                  {"smtp_server", "smtp.example.test"}, {"smtp_encryption", "starttls"},
                                  {"smtp_port", 587}, {"smtp_password", "geheim"}};
        QTest::newRow("current keys, starttls as TLS")
            << current
            << QJsonObject{{"mailuser", "praxis"}, {"email", "praxis@example.test"}, {"smtp", "smtp.example.test"},
                           {"sec", "TLS"}, {"port", "587"}, {"password", "geheim"}};
        QJsonObject tls = current;
        // The two sides use the words differently: the account's "tls" is the relay's "SSL", and
        // its "starttls" is the relay's "TLS".
        tls.insert("smtp_encryption", "tls");
        QTest::newRow("tls as SSL") << tls
                                    << QJsonObject{{"mailuser", "praxis"}, {"email", "praxis@example.test"},
                                                   {"smtp", "smtp.example.test"}, {"sec", "SSL"}, {"port", "587"},
                                                   {"password", "geheim"}};
        QJsonObject none = current;
        none.insert("smtp_encryption", "none");
        QTest::newRow("other words unchanged")
            << none
            << QJsonObject{{"mailuser", "praxis"}, {"email", "praxis@example.test"}, {"smtp", "smtp.example.test"},
                           {"sec", "none"}, {"port", "587"}, {"password", "geheim"}};
        // The word under `transaction` is already the relay's, so "TLS" stays "TLS" and is not
        // translated like the current keys.
        const QJsonObject older{{"email", "alt@example.test"}, {"mailuser", "alt"}, {"mailserver", "mail.example.test"},
                                {"transaction", "TLS"}, {"mailserverport", "465"}, {"mailpw", "altpw"}};
        QTest::newRow("older keys, their words as they are")
            << older
            << QJsonObject{{"mailuser", "alt"}, {"email", "alt@example.test"}, {"smtp", "mail.example.test"},
                           {"sec", "TLS"}, {"port", "465"}, {"password", "altpw"}};
        // The fallback works key by key: an empty string and a null count as missing, so the user
        // comes from `mailuser` ("alt"), while the filled `smtp_password` ("neu") wins over
        // `mailpw`.
        QJsonObject mixed = older;
        mixed.insert("smtp_user", "");
        mixed.insert("smtp_server", QJsonValue::Null);
        mixed.insert("smtp_password", "neu");
        QTest::newRow("empty current keys fall back")
            << mixed
            << QJsonObject{{"mailuser", "alt"}, {"email", "alt@example.test"}, {"smtp", "mail.example.test"},
                           {"sec", "TLS"}, {"port", "465"}, {"password", "neu"}};
        // Missing values become empty strings and the six keys stay present; a key the rule
        // doesn't know, like `name`, is not passed on.
        QTest::newRow("practice record: address only")
            << QJsonObject{{"email", "info@praxis.test"}, {"name", "Praxis"}}
            << QJsonObject{{"mailuser", ""}, {"email", "info@praxis.test"}, {"smtp", ""}, {"sec", ""}, {"port", ""},
                           {"password", ""}};
    }

    void relaySender()
    {
        QFETCH(QJsonObject, account);
        QFETCH(QJsonObject, expected);
        QCOMPARE(send::relay_sender(account), expected);
    }

    void relayBody()
    {
        send::RelayMail mail{"a@b.test", "", "c@d.test", QJsonValue::Null, "Befund", "Text"};
        const QJsonObject bare = send::relay_body(mail, std::nullopt);
        // QJsonObject::keys() is sorted, hence the alphabetical list. The attachment must be there
        // as null, because isNull() is false for a missing key.
        QCOMPARE(bare.keys(), (QStringList{"attachment", "bcc", "cc", "msg", "subject", "to"}));
        QVERIFY(bare.value("attachment").isNull());
        const QJsonObject full = send::relay_body(mail, send::relay_sender(QJsonObject{{"email", "x@y.test"}}));
        // Six mail keys and six sender keys make 12, so no sender key overwrites a mail key:
        // `email` is who sends, `to` who receives.
        QCOMPARE(full.size(), 12);
        QCOMPARE(full.value("email").toString(), QString("x@y.test"));
        QCOMPARE(full.value("to").toString(), QString("a@b.test"));
    }

    void relaySent_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("sent");
        QTest::newRow("exact") << QByteArray(R"({"200":"Mail was send!"})") << true;
        // The answer is judged as parsed JSON, not byte by byte, so blanks and a line break change
        // nothing.
        QTest::newRow("blanks and line break") << QByteArray("{ \"200\" : \"Mail was send!\" }\n") << true;
        // A single differing letter is already no success, and neither is a further key beside the
        // right one in the next row.
        QTest::newRow("other text") << QByteArray(R"({"200":"Mail was sent!"})") << false;
        QTest::newRow("more keys") << QByteArray(R"({"200":"Mail was send!","warn":1})") << false;
        QTest::newRow("error") << QByteArray(R"({"error":"SMTP login failed"})") << false;
        QTest::newRow("plain text") << QByteArray("Mail was send!") << false;
        QTest::newRow("empty") << QByteArray() << false;
        // The closing brace is missing, so the right text inside doesn't help: what can't be
        // parsed counts as not sent.
        QTest::newRow("broken") << QByteArray(R"({"200":"Mail was send!")") << false;
    }

    void relaySent()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, sent);
        QCOMPARE(send::relay_sent(body), sent);
    }

    void documentLabel_data()
    {
        QTest::addColumn<QJsonObject>("record");
        QTest::addColumn<QString>("label");
        QTest::newRow("client") << QJsonObject{{"client", "Labor Süd"}, {"date", "2024-03-05T10:11:12"}}
                                << "Labor Süd";
        // Without a usable client the label falls back to the day of `date`, written as dd.MM.yyyy
        // with the time dropped.
        QTest::newRow("empty client") << QJsonObject{{"client", ""}, {"date", "2024-03-05T10:11:12"}} << "05.03.2024";
        QTest::newRow("null client") << QJsonObject{{"client", QJsonValue::Null}, {"date", "2024-12-31T23:59:59"}}
                                     << "31.12.2024";
    }

    void documentLabel()
    {
        QFETCH(QJsonObject, record);
        QFETCH(QString, label);
        QCOMPARE(send::document_label(record), label);
    }

    void internalMessage()
    {
        FixedClock fixed(QDateTime(QDate(2025, 2, 3), QTime(8, 5, 9)));
        set_clock(&fixed);
        // An id read as text goes out as the number the records hold.
        send::InternalPost post{"Betreff", "Text", QJsonValue("7"), 12, "", 2, ""};
        const QJsonObject m = send::internal_message(post);
        // The clock is put back before the comparison, because a failing QCOMPARE leaves the
        // function at once and the global clock would then point to the destroyed local one.
        set_clock(nullptr);
        // The two empty strings of the post come out differently, as a null `fileid` and as the
        // role "None"; `senddate` comes from the fixed clock, padded to two digits (8:05:09 gives
        // 08:05:09).
        QCOMPARE(m, (QJsonObject{{"senddate", "2025-02-03 08:05:09"}, {"fileid", QJsonValue::Null},
                                 {"textbody", "Text"}, {"subject", "Betreff"}, {"sender", 7}, {"recipient", 12},
                                 {"recipientrole", "None"}, {"priority", 2},
                                 {"deadline", "2023-07-23T09:55:44.347Z"}}));
        QCOMPARE(send::quoted_text("Hallo"), QString("\n\n\n________________\n\nHallo"));
    }
};

// No widget is used, so a main without a GUI application is enough. The moc file is included below
// because the Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(TestSendRules)
#include "test_send_rules.moc"
