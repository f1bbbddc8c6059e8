// Parsing messages: headers, bodies in their charsets, inline images,
// attachments, and the repair of doubly encoded text.
#include "communication/mail/mail_mime.h"
#include "tests/communication/mail/mail_fixtures.h"

#include <QTest>

using namespace quendal::mail;
namespace fx = quendal::test::mail;

// Most tests compare parse_mail with values written out here. The single-part comparison further
// down instead uses parse_mail_mime as its reference, so it shows that both agree, while the
// written-out values show that the result is right.
class TestMailMime : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void headers_data()
    {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<QString>("decoded");
        QTest::newRow("plain") << QByteArray("Termin morgen") << QString("Termin morgen");
        // The base64 gives the bytes 47 72 C3 BC C3 9F 65, which is "Grüße" in UTF-8.
        QTest::newRow("utf-8 B") << QByteArray("=?UTF-8?B?R3LDvMOfZQ==?=") << QString("Grüße");
        // =FC is "ü" in Latin-1. The blank between an encoded word and plain text belongs to the
        // text and stays.
        QTest::newRow("latin-1 Q") << QByteArray("=?ISO-8859-1?Q?f=FCr?= Sie") << QString("für Sie");
        // Blanks between two adjacent encoded words only separate them and are dropped, so a word
        // split in two closes up again.
        QTest::newRow("two words joined") << QByteArray("=?UTF-8?Q?Bef?= =?UTF-8?Q?und?=") << QString("Befund");
        // Byte 80 is the euro sign in Windows-1252 but a control code in Latin-1. In Q encoding
        // "_" stands for a blank.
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
        // body_type holds a short word, "text" or "html", not the MIME type.
        QCOMPARE(m.body_type, QString("text"));
        // The body keeps the line end that closes the message, hence the trimming here and in the
        // tests below.
        QCOMPARE(m.body.trimmed(), QString("Bitte um Rückruf."));
        QVERIFY(m.attachments.isEmpty());
    }

    // A repeated Subject counts with its last line, as a message takes it;
    // folded and encoded header lines are read whole.
    void repeated_and_folded_headers()
    {
        // The From field mixes an encoded word with raw UTF-8 on its folded line. Line break and
        // leading blank together come out as one space.
        const QByteArray raw = "From: =?UTF-8?Q?J=C3=BCrgen?=\r\n M\xC3\xBCller <jm@example.org>\r\nTo: anna@example.org\r\n"
                               "Subject: alt\r\nSubject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?=\r\n aus der Praxis\r\n"
                               "Content-Type: text/plain; charset=utf-8\r\n\r\nText\r\n";
        const ParsedMail m = parse_mail(raw);
        QVERIFY(m.ok);
        QCOMPARE(m.subject, QString("Grüße aus der Praxis"));
        QCOMPARE(m.from, QString("Jürgen Müller <jm@example.org>"));
        QCOMPARE(m.body.trimmed(), QString("Text"));
    }

    // A blank before the colon is read past for every field alike.
    void blank_before_the_colon()
    {
        // To has a tab before its colon, the other three address, date and subject fields a space,
        // so both kinds of blank are covered.
        const QByteArray raw = "From : Praxis <a@b.example>\r\nTo\t: anna@example.org\r\nDate : Tue, 05 Mar 2024 14:07:00 +0100\r\n"
                               "Subject : Befund\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nText\r\n";
        const ParsedMail m = parse_mail(raw);
        QVERIFY(m.ok);
        QCOMPARE(m.from, QString("Praxis <a@b.example>"));
        QCOMPARE(m.to, QString("anna@example.org"));
        QCOMPARE(m.date, QString("Tue, 05 Mar 2024 14:07:00 +0100"));
        QCOMPARE(m.subject, QString("Befund"));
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
        // Plain ASCII and without a Content-Type or the closing blank line, so each row adds its
        // own type and ends the head itself.
        const QByteArray head = "From: Labor <labor@example.org>\r\nTo: praxis@example.org\r\nSubject: Befund\r\n";
        // FC, E4 or F6 followed by an ASCII letter is no valid UTF-8, which is what sends such a
        // body to Windows-1252.
        QTest::newRow("latin-1 body, text/plain without charset")
            << head + "Content-Type: text/plain\r\n\r\nF\xFCr Frau M\xFCller: Blutzucker erh\xF6ht\r\n"
            << "Befund" << "Labor <labor@example.org>" << "Für Frau Müller: Blutzucker erhöht";
        // The literal is split after \xDF because the "e" would otherwise be read as a further hex
        // digit.
        QTest::newRow("no content type at all")
            << head + "\r\nGr\xFC\xDF" "e aus der Praxis\r\n" << "Befund" << "Labor <labor@example.org>"
            << "Grüße aus der Praxis";
        // 84, 93 and 80 are the quotes and the euro sign in Windows-1252 but control codes in
        // Latin-1, so Latin-1 would not do as the fallback.
        QTest::newRow("windows-1252 quotes and euro")
            << head + "Content-Type: text/plain\r\n\r\n\x84Termin\x93 kostet \x80 20\r\n" << "Befund"
            << "Labor <labor@example.org>" << "„Termin“ kostet € 20";
        // UTF-8 has to be tried first: Windows-1252 would accept these bytes too and show "FÃ¼r".
        QTest::newRow("undeclared utf-8 stays utf-8")
            << head + "Content-Type: text/plain\r\n\r\nF\xC3\xBCr Frau M\xC3\xBCller\r\n" << "Befund"
            << "Labor <labor@example.org>" << "Für Frau Müller";
        // F6 lies outside ASCII, so the declaration cannot be right and the body is read as if it
        // named no charset.
        QTest::newRow("us-ascii declared, latin-1 sent")
            << head + "Content-Type: text/plain; charset=us-ascii\r\n\r\nK\xF6hler\r\n" << "Befund"
            << "Labor <labor@example.org>" << "Köhler";
        QTest::newRow("unknown charset")
            << head + "Content-Type: text/plain; charset=x-unbekannt\r\n\r\nK\xF6hler\r\n" << "Befund"
            << "Labor <labor@example.org>" << "Köhler";
        // A declared UTF-8 is kept even with a bad byte: FF is dropped. Falling back for the whole
        // body would turn the good "ü" into "Ã¼".
        QTest::newRow("declared utf-8 drops what does not decode")
            << head + "Content-Type: text/plain; charset=utf-8\r\n\r\nGr\xC3\xBC\xFFn\r\n" << "Befund"
            << "Labor <labor@example.org>" << "Grün";
        // Headers follow the same rule as bodies, without any encoded words: UTF-8 if valid, else
        // Windows-1252.
        QTest::newRow("raw latin-1 header words")
            << QByteArray("From: J\xFCrgen M\xFCller <jm@example.org>\r\nSubject: Befund f\xFCr Frau K\xF6hler\r\n"
                          "Content-Type: text/plain\r\n\r\nx\r\n")
            << "Befund für Frau Köhler" << "Jürgen Müller <jm@example.org>" << "x";
        QTest::newRow("raw utf-8 header words")
            << QByteArray("From: J\xC3\xBCrgen <jm@example.org>\r\nSubject: Gr\xC3\xBC\xC3\x9F Gott\r\n\r\nx\r\n")
            << "Grüß Gott" << "Jürgen <jm@example.org>" << "x";
        // This first line starts with "From" and a blank, not a colon. It must neither be taken
        // for the sender nor end the head.
        QTest::newRow("leading mbox separator line")
            << "From labor@example.org Thu Dec 17 09:00:00 2026\r\n" + head + "\r\nKalium 4,1 mmol/l\r\n" << "Befund"
            << "Labor <labor@example.org>" << "Kalium 4,1 mmol/l";
    }

    void undeclared_8bit()
    {
        QFETCH(QByteArray, raw);
        const ParsedMail m = parse_mail(raw);
        QVERIFY(m.ok);
        // QTEST compares with the named column of the current row, so the expected values need no
        // QFETCH.
        QTEST(m.subject, "subject");
        QTEST(m.from, "from");
        QTEST(m.body.trimmed(), "body");
    }

    // The note and the raw text of a mail that does not parse.
    void unreadable_body_keeps_the_raw_text()
    {
        // The bytes FC are no valid UTF-8 here, so the raw text goes through the same Windows-1252
        // fallback as a body. Its CRLF line ends lose the CR.
        const QString body = unreadable_body("Subject kaputt\r\nF\xFCr Frau M\xFCller\r\n");
        QVERIFY(body.startsWith(unreadable_note() + "\n\n"));
        QVERIFY2(body.contains("Für Frau Müller"), qPrintable(body));
        QVERIFY(!body.contains('\r'));
    }

    void inline_images_become_data_uris()
    {
        const ParsedMail m = parse_mail(fx::html_with_inline_image());
        QCOMPARE(m.body_type, QString("html"));
        // A PNG starts with fixed signature bytes, whose base64 begins with "iVBOR". The count of
        // 2 shows that more than the first reference is replaced.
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
        // The size is that of the file itself, not of its longer form in the message if that is
        // base64.
        QCOMPARE(m.attachments[0].size, qint64(pdf.size()));
        QCOMPARE(m.attachments[0].part, QString("2"));
    }

    void attachment_without_name_does_not_count()
    {
        // The second part is marked as an attachment but has neither a filename nor a name
        // parameter, so there is nothing to list it under. Its "xyz" must not end up in the body
        // either.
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
        // With no multipart around it, the message's own Content-Type decides that the body is
        // HTML. The markup is handed on unchanged.
        const ParsedMail m = parse_mail("Subject: h\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<b>fett</b>\r\n");
        QCOMPARE(m.body_type, QString("html"));
        QCOMPARE(m.body.trimmed(), QString("<b>fett</b>"));
    }

    // No part to be found: the text that is there, as plain text after a
    // note; a multipart with only an attachment keeps its empty body.
    void malformed_multipart_shows_its_text_data()
    {
        // Three ways in which the Content-Type parameters leave no part to be found.
        QTest::addColumn<QByteArray>("parameters");
        QTest::newRow("other boundary") << QByteArray("boundary=\"XYZ\"");
        QTest::newRow("no boundary") << QByteArray();
        QTest::newRow("empty boundary") << QByteArray("boundary=\"\"");
    }

    void malformed_multipart_shows_its_text()
    {
        QFETCH(QByteArray, parameters);
        const ParsedMail m = parse_mail(fx::multipart_with_wrong_boundary("Werte", parameters, "Kalium 4,1 mmol/l"));
        // A broken structure is no parse failure: ok stays true and the note in the body tells the
        // reader.
        QVERIFY(m.ok);
        QCOMPARE(m.body_type, QString("text"));
        QVERIFY2(m.body.startsWith(malformed_note() + "\n\n"), qPrintable(m.body));
        QVERIFY2(m.body.contains("Kalium 4,1 mmol/l"), qPrintable(m.body));
        QVERIFY(m.attachments.isEmpty());

        // The counterpart: the structure is sound and simply has no text part. The body has to be
        // empty without the note, and the PDF, whose base64 is the four bytes "%PDF", is still
        // listed.
        const ParsedMail only_pdf = parse_mail(
            "From: a@example.org\r\nSubject: PDF\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
            "--b\r\nContent-Type: application/pdf; name=\"x.pdf\"\r\nContent-Disposition: attachment; filename=\"x.pdf\"\r\n"
            "Content-Transfer-Encoding: base64\r\n\r\nJVBERg==\r\n--b--\r\n");
        QCOMPARE(only_pdf.body, QString());
        QCOMPARE(only_pdf.attachments.size(), 1);
    }

    // A single-part message is read without GMime's object tree; every
    // field must come out as the full MIME parse gives it, down to the
    // whitespace, for the kinds of head and body mailers write.
    void single_part_reads_as_the_full_parse_data()
    {
        QTest::addColumn<QByteArray>("raw");
        const QByteArray from = "From: Labor <labor@example.org>\r\n";
        const QByteArray head = from + "To: praxis@example.org\r\nSubject: Befund\r\n";
        QTest::newRow("plain utf-8 8bit") << fx::plain_message("Befund 1", "Grüße, Größe.\nZeile 2\n");
        QTest::newRow("latin-1 fixture") << fx::latin1_message();
        // Blanks before, inside and after the values; untrimmed comparison shows any that one
        // parser keeps and the other drops.
        QTest::newRow("subject spaces kept or dropped as by the parser")
            << QByteArray("Subject:   Befund  vom  Labor   \r\nFrom:  a@example.org  \r\n\r\nx");
        // An empty value, no blank after the colon, and a tab with a blank after it.
        QTest::newRow("empty and missing colon space")
            << QByteArray("Subject:\r\nFrom:a@example.org\r\nTo:\t b@example.org\r\n\r\nx\r\n");
        QTest::newRow("folded with tab and spaces")
            << QByteArray("Subject: Befund\r\n\tvom\r\n   Labor\r\nFrom: =?UTF-8?Q?J=C3=BCrgen?=\r\n <j@example.org>\r\n\r\nx");
        // The blank between the first two encoded words separates them and goes, the others stay.
        // The last word has a lower-case charset and "q", and starts with "_", a blank of its own.
        QTest::newRow("encoded words and plain words")
            << QByteArray("Subject: Re: =?UTF-8?B?R3LDvMOfZQ==?= =?ISO-8859-1?Q?f=FCr?= Sie =?utf-8?q?_x?=\r\n\r\nx");
        // The first encoded word is never closed, the second names a charset that does not exist.
        QTest::newRow("broken encoded word") << QByteArray("Subject: =?UTF-8?Q?kaputt\r\nTo: =?x?Q?a?=\r\n\r\nx");
        // The mail standard allows no encoded words inside quotes, yet mailers write them, so both
        // parsers have to treat them alike.
        QTest::newRow("quoted encoded name")
            << QByteArray("From: \"=?UTF-8?Q?M=C3=BCller?=\" <m@example.org>\r\nSubject: x\r\n\r\nx");
        // The subject holds valid UTF-8 and then a lone E4, so as a whole it is not UTF-8.
        QTest::newRow("raw 8-bit header words")
            << QByteArray("From: J\xFCrgen <j@example.org>\r\nSubject: Gr\xC3\xBC\xC3\x9F Gott \xE4\r\n\r\nx");
        QTest::newRow("repeated fields") << QByteArray(
            "Subject: eins\r\nFrom: a@example.org\r\nSubject: zwei\r\nFrom: b@example.org\r\nTo: c\r\nTo: d\r\n\r\nx");
        // Field names, type, charset and transfer encoding vary in case, and the charset is
        // quoted. The body ends in "=", a soft line break with nothing after it.
        QTest::newRow("names in any case") << QByteArray(
            "SUBJECT: gross\r\nfrom: klein@example.org\r\ncontent-type: TEXT/HTML; CHARSET=\"ISO-8859-1\"\r\n"
            "CONTENT-TRANSFER-ENCODING: Quoted-Printable\r\n\r\n<p>K=F6hler</p>=\r\n");
        QTest::newRow("date with comment") << head + "Date: Tue, 05 Mar 2024 14:07:00 +0100 (CET)\r\n\r\nx";
        // Blanks around "=" and a trailing ";" test the reading of parameters. The body line ends
        // in a blank, which matters with format=flowed.
        QTest::newRow("parameters besides charset")
            << head + "Content-Type: text/plain; format=flowed; delsp=yes; charset = \"utf-8\" ;\r\n\r\nGr\xC3\xBC\xC3\x9F \r\n";
        QTest::newRow("content type folded") << head + "Content-Type: text/plain;\r\n\tcharset=windows-1252\r\n\r\n\x80 5\r\n";
        // A4 is the euro sign in ISO-8859-15 but "¤" in ISO-8859-1, so taking one charset for the
        // other would show.
        QTest::newRow("iso-8859-15 euro") << head + "Content-Type: text/plain; charset=iso-8859-15\r\n\r\n\xA4 5\r\n";
        QTest::newRow("unknown charset") << head + "Content-Type: text/plain; charset=x-unbekannt\r\n\r\nK\xF6hler";
        QTest::newRow("charset with comment") << head + "Content-Type: text/plain; charset=utf-8 (Unicode)\r\n\r\nx";
        // "Pra=" at the line end joins with "xis", =3D is "=", =20 a blank at the line end and =0A
        // a line feed within the line. =XY is no valid escape, and the final "=" has no line to
        // join.
        QTest::newRow("quoted-printable soft breaks")
            << head + "Content-Transfer-Encoding: quoted-printable\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                      "Gr=C3=BC=C3=9Fe aus der Pra=\r\nxis =3D gut=20\r\nZeile=0Azwei =XY=\r\n";
        // The two lines decode to "Grüße aus " and "der Praxis". The "!!" after the padding is not
        // base64.
        QTest::newRow("base64 lines and junk")
            << head + "Content-Transfer-Encoding: base64\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                      "R3LDvMOfZSBhdXMg\r\nZGVyIFByYXhpcw==\r\n!!\r\n";
        // Eight characters are two full groups, giving the six bytes of "Grüß" without "=", with
        // no line end and no charset declared.
        QTest::newRow("base64 without padding") << head + "Content-Transfer-Encoding: BASE64\r\n\r\nR3LDvMOf";
        // The blank after the value must not keep the name from being recognised.
        QTest::newRow("7bit upper case") << head + "Content-Transfer-Encoding: 7BIT \r\n\r\nText\r\n";
        QTest::newRow("unknown transfer encoding") << head + "Content-Transfer-Encoding: x-uuencode\r\n\r\nText\r\n";
        QTest::newRow("line feeds only") << QByteArray("Subject: lf\nFrom: a@example.org\n\nZeile 1\nZeile 2\n");
        QTest::newRow("empty body") << head + "\r\n";
        // The length is given because a plain literal would end at the NUL; a, NUL, b, CR and LF
        // make 5.
        QTest::newRow("body with NUL") << head + "\r\n" + QByteArray("a\0b\r\n", 5);
        // The blank line that ends the head is missing, so the head runs to the end of the
        // message.
        QTest::newRow("head only") << QByteArray("Subject: nur Kopf\r\nFrom: a@example.org\r\n");
        QTest::newRow("line without colon") << QByteArray("Subject: x\r\nkein Feld\r\n\r\nText");
        QTest::newRow("space before colon") << QByteArray("Subject : x\r\nFrom: a@example.org\r\n\r\nText");
        // A continuation line with no field before it to continue.
        QTest::newRow("first line folded") << QByteArray(" Subject: x\r\n\r\nText");
        // One part only, yet marked as a file: this row and the next reach past plain text bodies,
        // where the number of attachments matters too.
        QTest::newRow("attachment disposition")
            << head + "Content-Type: text/plain\r\nContent-Disposition: attachment; filename=\"a.txt\"\r\n\r\nText";
        QTest::newRow("other type") << head + "Content-Type: application/pdf\r\n\r\n%PDF";
        QTest::newRow("mbox separator") << "From labor@example.org Thu Dec 17 09:00:00 2026\r\n" + head + "\r\nText\r\n";
    }

    void single_part_reads_as_the_full_parse()
    {
        QFETCH(QByteArray, raw);
        // The same bytes go through both parsers. Nothing is trimmed before comparing, so a
        // difference of one blank or line end fails the row; attachments are compared by number
        // only.
        const ParsedMail fast = parse_mail(raw), full = parse_mail_mime(raw);
        QCOMPARE(fast.ok, full.ok);
        QCOMPARE(fast.subject, full.subject);
        QCOMPARE(fast.from, full.from);
        QCOMPARE(fast.to, full.to);
        QCOMPARE(fast.date, full.date);
        QCOMPARE(fast.body_type, full.body_type);
        QCOMPARE(fast.body, full.body);
        QCOMPARE(fast.attachments.size(), full.attachments.size());
    }

    void part_bytes_are_decoded()
    {
        // Head and content of the part are passed separately, and the encoding is taken from the
        // head. The twelve base64 characters give nine bytes, and the line end after them is no
        // data.
        const auto data = decode_part("Content-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n",
                                      "JVBERi0xLjQK\r\n");
        QVERIFY(data);
        QCOMPARE(*data, QByteArray("%PDF-1.4\n"));
    }

    void repair_data()
    {
        QTest::addColumn<QString>("in");
        QTest::addColumn<QString>("out");
        // The "ü" of "Für" is C3 BC in UTF-8; read as Latin-1 these two bytes show as "Ã¼".
        // Turning the characters back into bytes and decoding them as UTF-8 restores the word.
        QTest::newRow("latin-1 misread") << QString("FÃ¼r") << QString("Für");
        // Correct text turned back gives 46 FC 72, which is no valid UTF-8, so it is left alone.
        QTest::newRow("already right") << QString("Für") << QString("Für");
        // The euro sign is E2 82 AC. Its middle byte shows as "‚" and the 9F of "ß" as "Ÿ",
        // characters that Latin-1 lacks, so the way back has to go through Windows-1252.
        QTest::newRow("windows-1252 misread") << QString::fromUtf8("Preis 5 â‚¬, GrÃ¼ÃŸe") << QString("Preis 5 €, Grüße");
        // "Ã" turns back into C3, which needs a continuation byte but is followed by a blank, so
        // the text stays as it is.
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
