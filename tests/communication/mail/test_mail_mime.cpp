// Parsing messages: headers, bodies in their charsets, inline images,
// attachments, and the repair of doubly encoded text.
#include "communication/mail/mail_mime.h"
#include "tests/communication/mail/mail_fixtures.h"

#include <QTest>

using namespace quendal::mail;
namespace fx = quendal::test::mail;

class TestMailMime : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void headers_data()
    {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<QString>("decoded");
        QTest::newRow("plain") << QByteArray("Termin morgen") << QString("Termin morgen");
        QTest::newRow("utf-8 B") << QByteArray("=?UTF-8?B?R3LDvMOfZQ==?=") << QString("Grüße");
        QTest::newRow("latin-1 Q") << QByteArray("=?ISO-8859-1?Q?f=FCr?= Sie") << QString("für Sie");
        QTest::newRow("two words joined") << QByteArray("=?UTF-8?Q?Bef?= =?UTF-8?Q?und?=") << QString("Befund");
        QTest::newRow("windows-1252") << QByteArray("=?windows-1252?Q?=80_50?=") << QString("€ 50");
        QTest::newRow("empty") << QByteArray() << QString();
    }

    void headers()
    {
        QFETCH(QByteArray, raw);
        QFETCH(QString, decoded);
        QCOMPARE(decode_header(raw), decoded);
    }

    void plain_body_and_headers()
    {
        const ParsedMail m = parse_mail(fx::plain_message("Rückruf", "Bitte um Rückruf."));
        QVERIFY(m.ok);
        QCOMPARE(m.subject, QString("Rückruf"));
        QCOMPARE(m.from, QString("Praxis <praxis@example.org>"));
        QCOMPARE(m.to, QString("anna@example.org"));
        QCOMPARE(m.date, QString("Tue, 05 Mar 2024 14:07:00 +0100"));
        QCOMPARE(m.body_type, QString("text"));
        QCOMPARE(m.body.trimmed(), QString("Bitte um Rückruf."));
        QVERIFY(m.attachments.isEmpty());
    }

    // A repeated Subject counts with its last line, as a message takes it;
    // folded and encoded header lines are read whole.
    void repeated_and_folded_headers()
    {
        const QByteArray raw = "From: =?UTF-8?Q?J=C3=BCrgen?=\r\n M\xC3\xBCller <jm@example.org>\r\nTo: anna@example.org\r\n"
                               "Subject: alt\r\nSubject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?=\r\n aus der Praxis\r\n"
                               "Content-Type: text/plain; charset=utf-8\r\n\r\nText\r\n";
        const ParsedMail m = parse_mail(raw);
        QVERIFY(m.ok);
        QCOMPARE(m.subject, QString("Grüße aus der Praxis"));
        QCOMPARE(m.from, QString("Jürgen Müller <jm@example.org>"));
        QCOMPARE(m.body.trimmed(), QString("Text"));
    }

    // The declared charset is used for bodies (umlauts of Latin-1 mail stay).
    void latin1_body_keeps_umlauts()
    {
        const ParsedMail m = parse_mail(fx::latin1_message());
        QCOMPARE(m.subject, QString("Befund für Frau Köhler"));
        QCOMPARE(m.from, QString("Jürgen Müller <jm@example.org>"));
        QCOMPARE(m.body.trimmed(), QString("Grüße aus der Praxis"));
    }

    // 8-bit mail that names no charset, as German mailers write it: UTF-8
    // when the bytes are that, else Windows-1252; headers the same.
    void undeclared_8bit_data()
    {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("body");
        const QByteArray head = "From: Labor <labor@example.org>\r\nTo: praxis@example.org\r\nSubject: Befund\r\n";
        QTest::newRow("latin-1 body, text/plain without charset")
            << head + "Content-Type: text/plain\r\n\r\nF\xFCr Frau M\xFCller: Blutzucker erh\xF6ht\r\n"
            << "Befund" << "Labor <labor@example.org>" << "Für Frau Müller: Blutzucker erhöht";
        QTest::newRow("no content type at all")
            << head + "\r\nGr\xFC\xDF" "e aus der Praxis\r\n" << "Befund" << "Labor <labor@example.org>"
            << "Grüße aus der Praxis";
        QTest::newRow("windows-1252 quotes and euro")
            << head + "Content-Type: text/plain\r\n\r\n\x84Termin\x93 kostet \x80 20\r\n" << "Befund"
            << "Labor <labor@example.org>" << "„Termin“ kostet € 20";
        QTest::newRow("undeclared utf-8 stays utf-8")
            << head + "Content-Type: text/plain\r\n\r\nF\xC3\xBCr Frau M\xC3\xBCller\r\n" << "Befund"
            << "Labor <labor@example.org>" << "Für Frau Müller";
        QTest::newRow("us-ascii declared, latin-1 sent")
            << head + "Content-Type: text/plain; charset=us-ascii\r\n\r\nK\xF6hler\r\n" << "Befund"
            << "Labor <labor@example.org>" << "Köhler";
        QTest::newRow("unknown charset")
            << head + "Content-Type: text/plain; charset=x-unbekannt\r\n\r\nK\xF6hler\r\n" << "Befund"
            << "Labor <labor@example.org>" << "Köhler";
        QTest::newRow("declared utf-8 drops what does not decode")
            << head + "Content-Type: text/plain; charset=utf-8\r\n\r\nGr\xC3\xBC\xFFn\r\n" << "Befund"
            << "Labor <labor@example.org>" << "Grün";
        QTest::newRow("raw latin-1 header words")
            << QByteArray("From: J\xFCrgen M\xFCller <jm@example.org>\r\nSubject: Befund f\xFCr Frau K\xF6hler\r\n"
                          "Content-Type: text/plain\r\n\r\nx\r\n")
            << "Befund für Frau Köhler" << "Jürgen Müller <jm@example.org>" << "x";
        QTest::newRow("raw utf-8 header words")
            << QByteArray("From: J\xC3\xBCrgen <jm@example.org>\r\nSubject: Gr\xC3\xBC\xC3\x9F Gott\r\n\r\nx\r\n")
            << "Grüß Gott" << "Jürgen <jm@example.org>" << "x";
        QTest::newRow("leading mbox separator line")
            << "From labor@example.org Thu Dec 17 09:00:00 2026\r\n" + head + "\r\nKalium 4,1 mmol/l\r\n" << "Befund"
            << "Labor <labor@example.org>" << "Kalium 4,1 mmol/l";
    }

    void undeclared_8bit()
    {
        QFETCH(QByteArray, raw);
        const ParsedMail m = parse_mail(raw);
        QVERIFY(m.ok);
        QTEST(m.subject, "subject");
        QTEST(m.from, "from");
        QTEST(m.body.trimmed(), "body");
    }

    // The note and the raw text of a mail that does not parse.
    void unreadable_body_keeps_the_raw_text()
    {
        const QString body = unreadable_body("Subject kaputt\r\nF\xFCr Frau M\xFCller\r\n");
        QVERIFY(body.startsWith(unreadable_note() + "\n\n"));
        QVERIFY2(body.contains("Für Frau Müller"), qPrintable(body));
        QVERIFY(!body.contains('\r'));
    }

    void inline_images_become_data_uris()
    {
        const ParsedMail m = parse_mail(fx::html_with_inline_image());
        QCOMPARE(m.body_type, QString("html"));
        QCOMPARE(m.body.count(QLatin1String("src=\"data:image/png;base64,iVBOR")), 2);
        QVERIFY(m.body.contains(QLatin1String("src=\"cid:other\""))); // no such image: left alone
        QVERIFY(m.attachments.isEmpty()); // an inline image is no attachment
    }

    void pdf_attachment_is_listed()
    {
        const QByteArray pdf = fx::pdf_bytes();
        const ParsedMail m = parse_mail(fx::message_with_pdf(pdf));
        QCOMPARE(m.body.trimmed(), QString("Anbei der Befund."));
        QCOMPARE(m.attachments.size(), 1);
        QCOMPARE(m.attachments[0].name, QString("befund.pdf"));
        QCOMPARE(m.attachments[0].content_type, QString("application/pdf"));
        QCOMPARE(m.attachments[0].size, qint64(pdf.size()));
        QCOMPARE(m.attachments[0].part, QString("2"));
    }

    void attachment_without_name_does_not_count()
    {
        const QByteArray raw = "Subject: x\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
                               "--b\r\nContent-Type: text/plain\r\n\r\nText\r\n"
                               "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment\r\n\r\n"
                               "xyz\r\n--b--\r\n";
        const ParsedMail m = parse_mail(raw);
        QCOMPARE(m.body.trimmed(), QString("Text"));
        QVERIFY(m.attachments.isEmpty());
    }

    void single_part_html()
    {
        const ParsedMail m = parse_mail("Subject: h\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<b>fett</b>\r\n");
        QCOMPARE(m.body_type, QString("html"));
        QCOMPARE(m.body.trimmed(), QString("<b>fett</b>"));
    }

    // No part to be found: the text that is there, as plain text after a
    // note; a multipart with only an attachment keeps its empty body.
    void malformed_multipart_shows_its_text_data()
    {
        QTest::addColumn<QByteArray>("parameters");
        QTest::newRow("other boundary") << QByteArray("boundary=\"XYZ\"");
        QTest::newRow("no boundary") << QByteArray();
        QTest::newRow("empty boundary") << QByteArray("boundary=\"\"");
    }

    void malformed_multipart_shows_its_text()
    {
        QFETCH(QByteArray, parameters);
        const ParsedMail m = parse_mail(fx::multipart_with_wrong_boundary("Werte", parameters, "Kalium 4,1 mmol/l"));
        QVERIFY(m.ok);
        QCOMPARE(m.body_type, QString("text"));
        QVERIFY2(m.body.startsWith(malformed_note() + "\n\n"), qPrintable(m.body));
        QVERIFY2(m.body.contains("Kalium 4,1 mmol/l"), qPrintable(m.body));
        QVERIFY(m.attachments.isEmpty());

        const ParsedMail only_pdf = parse_mail(
            "From: a@example.org\r\nSubject: PDF\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
            "--b\r\nContent-Type: application/pdf; name=\"x.pdf\"\r\nContent-Disposition: attachment; filename=\"x.pdf\"\r\n"
            "Content-Transfer-Encoding: base64\r\n\r\nJVBERg==\r\n--b--\r\n");
        QCOMPARE(only_pdf.body, QString());
        QCOMPARE(only_pdf.attachments.size(), 1);
    }

    void part_bytes_are_decoded()
    {
        const auto data = decode_part("Content-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n",
                                      "JVBERi0xLjQK\r\n");
        QVERIFY(data);
        QCOMPARE(*data, QByteArray("%PDF-1.4\n"));
    }

    void repair_data()
    {
        QTest::addColumn<QString>("in");
        QTest::addColumn<QString>("out");
        QTest::newRow("latin-1 misread") << QString("FÃ¼r") << QString("Für");
        QTest::newRow("already right") << QString("Für") << QString("Für");
        QTest::newRow("windows-1252 misread") << QString::fromUtf8("Preis 5 â‚¬, GrÃ¼ÃŸe") << QString("Preis 5 €, Grüße");
        QTest::newRow("not repairable") << QString("Ã alone") << QString("Ã alone");
        QTest::newRow("plain") << QString("Hallo") << QString("Hallo");
    }

    void repair()
    {
        QFETCH(QString, in);
        QFETCH(QString, out);
        QCOMPARE(repair_text(in), out);
    }
};

QTEST_GUILESS_MAIN(TestMailMime)
#include "test_mail_mime.moc"
