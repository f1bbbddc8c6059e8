#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace quendal::mail {

// MIME on GMime. Every object of GMime lives and dies inside one call, so
// nothing of it crosses threads; GMime itself is set up once per process.

struct MailAttachment {
    QString name;
    QString content_type;
    qint64 size = 0;  // decoded bytes
    QString part;     // IMAP section ("2", "1.3") to fetch it by
};

struct ParsedMail {
    bool ok = false;
    QString subject, from, to, date;
    QString body_type; // "html" or "text"
    QString body;
    QList<MailAttachment> attachments;
};

ParsedMail parse_mail(const QByteArray& raw);
// The same through GMime's whole object tree, for every message; parse_mail
// reads a plain single-part message without it, to the same result.
ParsedMail parse_mail_mime(const QByteArray& raw);

// The line put before the text of a multipart message in which no part was
// found (a wrong or missing boundary); that text is then the plain body.
QString malformed_note();

// A message that does not parse at all: a note and its raw text, shown
// under the sender, subject and date the mail server knows of it.
QString unreadable_note();
QString unreadable_body(const QByteArray& raw);

// An RFC 2047 header value decoded with each word's declared charset; raw
// 8-bit words as UTF-8 when valid, else as Windows-1252.
QString decode_header(const QByteArray& value);

// Bytes of one part fetched by its section: the part's MIME header
// (BODY[n.MIME]) and its body (BODY[n]), transfer-decoded.
std::optional<QByteArray> decode_part(const QByteArray& mime_header, const QByteArray& body);

// Bytes in the given charset as text. Declared UTF-8 drops what does not
// decode; without a charset, as US-ASCII or in an unknown one the bytes are
// UTF-8 when they are valid UTF-8, else Windows-1252.
QString decode_text(const QByteArray& bytes, const QByteArray& charset);

// UTF-8 that was read as Latin-1 ("FÃ¼r") turned back ("Für"), through
// Latin-1 or else Windows-1252; any other text unchanged.
QString repair_text(const QString& text);

// GMime's one-time set-up; every caller of GMime asks for it first.
void ensure_gmime();

} // namespace quendal::mail
