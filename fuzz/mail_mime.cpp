// A message as an IMAP server hands it over: parsed whole, its first header
// line decoded as a header value, and split at the first empty line into a
// part's MIME header and body as a fetched section is.

#include "communication/mail/mail_mime.h"
#include "fuzz/fuzz_target.h"
#include "tests/communication/mail/mail_fixtures.h"

namespace {

using namespace quendal::mail;
namespace fx = quendal::test::mail;

// Runs four readers over the same bytes, each on its own cut of them, so an input that
// parse_mail() refuses still exercises the others.
void run(const uint8_t* bytes, size_t size)
{
    const QByteArray raw(reinterpret_cast<const char*>(bytes), qsizetype(size));
    const ParsedMail m = parse_mail(raw);
    if (m.ok) {
        // Holds only for a message that was parsed: whoever shows it has just these two kinds of
        // body to tell apart.
        QUENDAL_FUZZ_CHECK(m.body_type == QLatin1String("html") || m.body_type == QLatin1String("text"));
        for (const MailAttachment& a : m.attachments)
            QUENDAL_FUZZ_CHECK(a.size >= 0);
    }

    // Without a line feed the whole input is the header value. With CRLF line ends the carriage
    // return stays at the end of the value.
    const qsizetype eol = raw.indexOf('\n');
    (void)decode_header(eol < 0 ? raw : raw.left(eol));

    // Looks for a CRLF blank line first and for a bare one only if there is none. In "a\r\n\r\nb"
    // cut is 1 and skip 4, so the header keeps its blank line and the body is "b".
    qsizetype cut = raw.indexOf("\r\n\r\n");
    qsizetype skip = 4;
    if (cut < 0) {
        cut = raw.indexOf("\n\n");
        skip = 2;
    }
    if (cut >= 0) {
        const QByteArray header = raw.left(cut + skip);
        const QByteArray body = raw.mid(cut + skip);
        if (const auto decoded = decode_part(header, body))
            (void)decode_text(*decoded, QByteArray());
        // The charset named by the header line, as a body would be decoded.
        const qsizetype at = header.indexOf("charset=");
        // The 8 skips "charset=", and at most 24 bytes are taken up to a semicolon:
        // "charset=windows-1252; x" gives "windows-1252". split() returns at least one piece, so
        // first() is valid even when nothing follows the equals sign.
        if (at >= 0)
            (void)decode_text(body, header.mid(at + 8, 24).split(';').first().trimmed());
    }

    // Latin-1 turns each byte into the character of the same value, so any input gives a text. The
    // cut at 4096 bytes limits the work per input.
    const QString latin1 = QString::fromLatin1(raw.left(4096));
    const QString repaired = repair_text(latin1);
    // Plain ASCII is never changed.
    bool ascii = true;
    for (const QChar c : latin1)
        ascii = ascii && c.unicode() < 0x80;
    // Other texts are only run through the repair, since a change to them may be right.
    if (ascii)
        QUENDAL_FUZZ_CHECK(repaired == latin1);
}

// The last seed is "ü" encoded twice: its UTF-8 bytes C3 BC, read as Latin-1 and encoded again,
// become C3 83 C2 BC.
QList<quendal::fuzz::Seed> seeds()
{
    return {
        {QStringLiteral("plain"), fx::plain_message(QStringLiteral("Rückruf"), QStringLiteral("Bitte um Rückruf."))},
        {QStringLiteral("latin1"), fx::latin1_message()},
        {QStringLiteral("inline-image"), fx::html_with_inline_image()},
        {QStringLiteral("pdf-attachment"), fx::message_with_pdf(fx::pdf_bytes())},
        {QStringLiteral("open-link"), fx::html_with_open_link(QStringLiteral("Link"), QStringLiteral("https://example.org/a"))},
        {QStringLiteral("wrong-boundary"),
         fx::multipart_with_wrong_boundary(QStringLiteral("Grenze"), "boundary=\"XYZ\"", QStringLiteral("Text"))},
        {QStringLiteral("no-boundary"), fx::multipart_with_wrong_boundary(QStringLiteral("Ohne"), {}, QStringLiteral("Text"))},
        {QStringLiteral("encoded-words"),
         "Subject: =?UTF-8?B?R3LDvMOfZQ==?= =?ISO-8859-1?Q?f=FCr?= =?windows-1252?Q?=80_50?=\r\n"
         "Content-Type: text/plain; charset=windows-1252\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
         "=80 f=FCr Sie=\r\n weiter\r\n"},
        {QStringLiteral("base64-part"),
         "Content-Type: application/octet-stream; name=\"a.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
         "R3LDvMOfZQ==\r\n"},
        {QStringLiteral("nested"),
         "Subject: x\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=a\r\n\r\n--a\r\n"
         "Content-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
         "Hallo\r\n--b\r\nContent-Type: text/html\r\n\r\n<p>Hallo</p>\r\n--b--\r\n--a\r\n"
         "Content-Type: text/plain; name=\"=?UTF-8?Q?Bef=C3=BCnd.txt?=\"\r\nContent-Disposition: attachment\r\n\r\n"
         "x\r\n--a--\r\n"},
        {QStringLiteral("double-utf8"), QByteArray("F\xc3\x83\xc2\xbcr Sie")},
    };
}

} // namespace

QUENDAL_FUZZ_TARGET(mail_mime, run, seeds);
