// The IMAP wire helpers: the response tokenizer, listing lines, modified
// UTF-7 and the quoting of arguments.
#include "communication/mail/imap_client.h"

#include <QTest>

using namespace quendal::mail;

// Checks functions that turn bytes into values and back, without any server. Methods ending in
// _data supply the rows, and the method of the same name without that ending runs once for each
// row.
class TestImapWire : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The line yields three tokens: the number, the word FETCH and a list. That list holds ten
    // items, names and values in turn, so each value sits at an odd index: flags at 3, the literal
    // at 5, NIL at 7 and the date at 9.
    void tokenizer_reads_fetch_answers()
    {
        const QByteArray line = "12 FETCH (UID 34 FLAGS (\\Seen \\Flagged) BODY[HEADER.FIELDS (SUBJECT)] {5}\r\n"
                                "ab)cd BODY[] NIL INTERNALDATE \"17-Jul-1996 02:44:25 -0700\")";
        bool ok = false;
        const QList<ImapToken> t = tokenize(line, &ok);
        QVERIFY(ok);
        QCOMPARE(t.size(), 3);
        QCOMPARE(t.at(0).text, QByteArray("12"));
        const QList<ImapToken>& kv = t.at(2).items;
        QCOMPARE(kv.size(), 10);
        QCOMPARE(kv.at(3).items.size(), 2);
        QCOMPARE(kv.at(3).items.at(0).text, QByteArray("\\Seen"));
        // The section in square brackets keeps its blank and its parentheses and remains one
        // token. Split there, every later pair would be out of step.
        QCOMPARE(kv.at(4).text, QByteArray("BODY[HEADER.FIELDS (SUBJECT)]"));
        QCOMPARE(kv.at(5).kind, ImapToken::Kind::Literal);
        QCOMPARE(kv.at(5).text, QByteArray("ab)cd")); // a parenthesis inside a literal is data
        QVERIFY(kv.at(7).is_nil());
        QCOMPARE(kv.at(9).text, QByteArray("17-Jul-1996 02:44:25 -0700"));
    }

    // Three ways for a line to stop too early: an open list, an open quote, and a literal that
    // announces 10 bytes where only 6 follow. The flag starts as true, so the tokenizer has to
    // clear it itself.
    void tokenizer_marks_cut_lines()
    {
        for (const QByteArray& line : {QByteArray("1 FETCH (UID 3"), QByteArray("LIST () \"/\" \"cut"),
                                      QByteArray("1 FETCH (BODY[] {10}\r\nshort)")}) {
            bool ok = true;
            tokenize(line, &ok);
            QVERIFY2(!ok, line.constData());
        }
    }

    void list_lines_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QByteArray>("delimiter");
        QTest::addColumn<QByteArray>("name");
        QTest::newRow("quoted") << QByteArray("LIST (\\HasNoChildren) \".\" \"INBOX.Sent Items\"") << QByteArray(".")
                                << QByteArray("INBOX.Sent Items");
        QTest::newRow("unquoted name, quoted delimiter")
            << QByteArray("LIST (\\HasChildren) \"/\" Archiv") << QByteArray("/") << QByteArray("Archiv");
        // NIL stands for a folder without hierarchy and comes out as an empty delimiter, not as
        // the word.
        QTest::newRow("NIL delimiter, last word") << QByteArray("LIST (\\Noselect) NIL Public") << QByteArray()
                                                  << QByteArray("Public");
        QTest::newRow("NIL delimiter, quoted name")
            << QByteArray("LSUB () NIL \"Alte Post\"") << QByteArray() << QByteArray("Alte Post");
        QTest::newRow("escaped quote") << QByteArray("LIST () \".\" \"Frau \\\"M\\\" Akte\"") << QByteArray(".")
                                       << QByteArray("Frau \"M\" Akte");
        // C++ doubles the backslashes once more. On the wire the delimiter is a quoted pair of
        // backslashes, which means a single one.
        QTest::newRow("escaped backslash delimiter")
            << QByteArray("LIST () \"\\\\\" \"A\\\\B\"") << QByteArray("\\") << QByteArray("A\\B");
        QTest::newRow("literal name") << QByteArray("LIST () \"/\" {12}\r\nBefund (alt)") << QByteArray("/")
                                      << QByteArray("Befund (alt)");
        // Parsing leaves the name in its wire form. Turning it into readable text is left to
        // decode_mutf7().
        QTest::newRow("modified UTF-7 kept") << QByteArray("LIST () \".\" \"INBOX.Entw&APw-rfe\"") << QByteArray(".")
                                             << QByteArray("INBOX.Entw&APw-rfe");
        // An empty name is a valid result, so ok must be true for it.
        QTest::newRow("empty name") << QByteArray("LIST (\\Noselect) \".\" \"\"") << QByteArray(".") << QByteArray("");
    }

    void list_lines()
    {
        QFETCH(QByteArray, line);
        QFETCH(QByteArray, delimiter);
        QFETCH(QByteArray, name);
        const ListEntry e = parse_list_line(line);
        QVERIFY(e.ok);
        QCOMPARE(e.delimiter, delimiter);
        QCOMPARE(e.name, name);
    }

    // ASCII stays as it is, except that "&" becomes "&-". Other characters are written as UTF-16
    // in base64 between "&" and "-": ü is the bytes 00 FC, which give "APw".
    void modified_utf7_data()
    {
        QTest::addColumn<QString>("plain");
        QTest::addColumn<QByteArray>("wire");
        QTest::newRow("ascii") << QString("INBOX.Sent") << QByteArray("INBOX.Sent");
        QTest::newRow("ampersand") << QString("Fax & Post") << QByteArray("Fax &- Post");
        QTest::newRow("umlaut") << QString("Entwürfe") << QByteArray("Entw&APw-rfe");
        // Neighbouring characters share one run: ö and ß are 00 F6 00 DF, together "APYA3w".
        QTest::newRow("run of three") << QString("Größe") << QByteArray("Gr&APYA3w-e");
        // Modified base64 has a comma in place of the slash, because a slash may be a folder
        // delimiter.
        QTest::newRow("cjk (RFC example)") << QString::fromUtf8("~peter/mail/\xE5\x8F\xB0\xE5\x8C\x97/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E")
                                           << QByteArray("~peter/mail/&U,BTFw-/&ZeVnLIqe-");
    }

    void modified_utf7()
    {
        QFETCH(QString, plain);
        QFETCH(QByteArray, wire);
        QCOMPARE(encode_mutf7(plain), wire);
        QCOMPARE(decode_mutf7(wire), plain);
    }

    // A run that is never closed, or one with a character outside the alphabet, is returned
    // unchanged, so a folder with an odd name still has a name to show.
    void malformed_utf7_stays()
    {
        QCOMPARE(decode_mutf7("Post&AB"), QString("Post&AB"));
        QCOMPARE(decode_mutf7("A&*-B"), QString("A&*-B"));
    }

    void arguments_are_quoted()
    {
        QCOMPARE(quoted("Sent Items"), QByteArray("\"Sent Items\""));
        QCOMPARE(quoted("a\"b\\c"), QByteArray("\"a\\\"b\\\\c\""));
        // Bytes beyond ASCII do not fit into a quoted string here and call for a literal.
        QVERIFY(needs_literal(QString("Müller").toUtf8()));
        QVERIFY(!needs_literal("plain"));
        // Both spellings of the folder end in the same wire name. One that is already encoded must
        // not be encoded again, as its "&" would turn into "&-" and name another folder.
        QCOMPARE(folder_wire_name("INBOX.Entw&APw-rfe"), QByteArray("INBOX.Entw&APw-rfe"));
        QCOMPARE(folder_wire_name("INBOX.Entwürfe"), QByteArray("INBOX.Entw&APw-rfe"));
    }

    void encryption_words_data()
    {
        QTest::addColumn<QString>("word");
        QTest::addColumn<int>("mode");
        QTest::newRow("tls") << "tls" << int(Encryption::Tls);
        // An account without a setting gets TLS, not plain text.
        QTest::newRow("empty") << "" << int(Encryption::Tls);
        QTest::newRow("SSL/TLS") << "SSL/TLS" << int(Encryption::Tls);
        QTest::newRow("starttls") << "starttls" << int(Encryption::StartTls);
        QTest::newRow("STARTTLS") << "STARTTLS" << int(Encryption::StartTls);
        QTest::newRow("none") << "none" << int(Encryption::None);
    }

    void encryption_words()
    {
        QFETCH(QString, word);
        QFETCH(int, mode);
        // Compared as numbers because the column holds an int. The two STARTTLS rows show that
        // case does not matter.
        QCOMPARE(int(encryption_from_word(word)), mode);
    }
};

QTEST_GUILESS_MAIN(TestImapWire)
#include "test_imap_wire.moc"
