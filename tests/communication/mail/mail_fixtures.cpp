/*
 * Builds complete mail messages as raw bytes by joining strings, and a minimal PDF to attach to
 * one of them. The functions share no state and the same arguments give the same bytes, so a test
 * can compare what comes back with what it sent. Message lines end in CRLF, and an empty line
 * separates headers from body.
 */
#include "tests/communication/mail/mail_fixtures.h"

#include <QList>

namespace quendal::test::mail {

QByteArray pdf_bytes()
{
    // One empty page; the cross-reference offsets are computed.
    QByteArray out = "%PDF-1.4\n";
    QList<qsizetype> offsets;
    const char* objects[] = {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                             "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>"};
    for (int i = 0; i < 3; ++i) {
        // Taken before the object is appended, so it is the position of its first byte: 9 for the
        // first one, right behind the header line.
        offsets.append(out.size());
        out += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const qsizetype xref = out.size();
    // Entry 0 is the obligatory free one, hence 4 entries for 3 objects. Each entry must be
    // exactly 20 bytes long, which is why a blank precedes the line break; offset 9 is written as
    // 0000000009.
    out += "xref\n0 4\n0000000000 65535 f \n";
    for (qsizetype o : offsets)
        out += QByteArray::number(o).rightJustified(10, '0') + " 00000 n \n";
    out += "trailer\n<< /Size 4 /Root 1 0 R >>\nstartxref\n" + QByteArray::number(xref) + "\n%%EOF\n";
    return out;
}

QByteArray plain_message(const QString& subject, const QString& body, const QByteArray& extra_headers)
{
    // extra_headers must bring its own CRLF after each header, because the "\r\n" behind it is the
    // empty line that ends the headers.
    return "From: Praxis <praxis@example.org>\r\nTo: anna@example.org\r\nSubject: " + subject.toUtf8()
           + "\r\nDate: Tue, 05 Mar 2024 14:07:00 +0100\r\nMIME-Version: 1.0\r\n"
             "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n"
           + extra_headers + "\r\n" + body.toUtf8() + "\r\n";
}

QByteArray html_with_open_link(const QString& subject, const QString& url)
{
    return "From: Gewinnspiel <gewinn@example.net>\r\nTo: anna@example.org\r\nSubject: " + subject.toUtf8()
           + "\r\nDate: Tue, 05 Mar 2024 14:05:00 +0100\r\nMIME-Version: 1.0\r\n"
             "Content-Type: text/html; charset=utf-8\r\n\r\n"
             "<html><body><p>Sie haben gewonnen!</p><p>Jetzt <a href=\""
           + url.toUtf8() + "\">hier klicken\r\n";
}

QByteArray multipart_with_wrong_boundary(const QString& subject, const QByteArray& parameters, const QString& text)
{
    // parameters comes without the leading semicolon. The delimiter in the body is fixed, so only
    // a boundary of ABC would let a parser find the part.
    return "From: Labor <labor@example.org>\r\nTo: anna@example.org\r\nSubject: " + subject.toUtf8()
           + "\r\nDate: Tue, 05 Mar 2024 14:06:00 +0100\r\nMIME-Version: 1.0\r\n"
             "Content-Type: multipart/mixed"
           + (parameters.isEmpty() ? QByteArray() : "; " + parameters)
           + "\r\n\r\n--ABC\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + text.toUtf8()
           + "\r\n--ABC--\r\n";
}

QByteArray latin1_message()
{
    // Everything here is ASCII: =FC stands for the byte 0xFC, "ü" in ISO-8859-1, and in the header
    // words an underscore stands for a blank.
    return "From: =?ISO-8859-1?Q?J=FCrgen_M=FCller?= <jm@example.org>\r\nTo: anna@example.org\r\n"
           "Subject: =?ISO-8859-1?Q?Befund_f=FCr_Frau_K=F6hler?=\r\nDate: Tue, 05 Mar 2024 14:07:00 +0100\r\n"
           "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=ISO-8859-1\r\n"
           "Content-Transfer-Encoding: quoted-printable\r\n\r\nGr=FC=DFe aus der Praxis\r\n";
}

QByteArray html_with_inline_image()
{
    // Two of the three images name the part's Content-ID, with different quotes and letter case;
    // "other" belongs to no part.
    const QByteArray png = QByteArray::fromBase64(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==");
    return "From: praxis@example.org\r\nTo: anna@example.org\r\nSubject: Logo\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/related; boundary=\"rel\"\r\n\r\n"
           "--rel\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
           "<p>Hallo</p><img src=\"cid:logo@praxis\"><img SRC='cid:logo@praxis'><img src=\"cid:other\">\r\n"
           "--rel\r\nContent-Type: image/png\r\nContent-ID: <logo@praxis>\r\nContent-Transfer-Encoding: base64\r\n"
           "Content-Disposition: inline\r\n\r\n"
           + png.toBase64() + "\r\n--rel--\r\n";
}

QByteArray message_with_pdf(const QByteArray& pdf)
{
    QByteArray b64 = pdf.toBase64();
    QByteArray wrapped;
    // MIME limits base64 lines to 76 characters: 200 become 76, 76 and 48. The last line also gets
    // its CRLF, so the closing delimiter starts on a line of its own.
    for (qsizetype i = 0; i < b64.size(); i += 76)
        wrapped += b64.mid(i, 76) + "\r\n";
    return "From: labor@example.org\r\nTo: anna@example.org\r\nSubject: Laborbefund\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"mix\"\r\n\r\n"
           "--mix\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nAnbei der Befund.\r\n"
           "--mix\r\nContent-Type: application/pdf; name=\"befund.pdf\"\r\nContent-Transfer-Encoding: base64\r\n"
           "Content-Disposition: attachment; filename=\"befund.pdf\"\r\n\r\n"
           + wrapped + "--mix--\r\n";
}

} // namespace quendal::test::mail
