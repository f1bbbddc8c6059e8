#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace quendal::mail {

// What the compose dialog collected (get_email_data): to, cc, subject, body,
// attachments (file paths) and selected_account.
struct OutgoingMail {
    QString from, to, cc, subject, body;
    QStringList attachments;
    static OutgoingMail from_data(const QJsonObject& data);
};

struct SendResult {
    bool ok = false;
    QString error; // German, for "Fehler beim Senden:\n{0}"
    // The message had left and no answer came: it may have been delivered
    // (error says so); it is not sent again on its own.
    bool unknown = false;
    static SendResult success() { return {true, {}, false}; }
    static SendResult failure(const QString& text) { return {false, text, false}; }
    static SendResult maybe_sent(const QString& text) { return {false, text, true}; }
};

// The message as RFC 5322 text with CRLF line ends: multipart/mixed with the
// body as text/plain and every attachment in Base64; Date and Message-ID set,
// long or 8-bit lines transfer-encoded, headers RFC 2047 where needed.
// recipients gets the bare addresses of To and Cc for the envelope.
// Nothing with *error on a CR/LF in a header, no recipient or an
// unreadable attachment.
std::optional<QByteArray> compose_message(const OutgoingMail& mail, QStringList* recipients, QString* error);

// The account's SMTP road: `smtp_server`, `smtp_port` (587), `smtp_user`
// (else `email`), `smtp_password` (else `imap_password`), `smtp_encryption`
// ("tls" TLS from the first byte, "none" plain, else STARTTLS required).
// Peers are verified against the system store plus QUENDAL_MAIL_CA_FILE.
SendResult send_smtp_email(const QJsonObject& data, const QJsonObject& account, int timeout_ms = 10000);

// The connection test of an account dialog: connect (TLS from the first
// byte for "tls", STARTTLS required for "starttls", plain for "none"), log in
// only when user and password are both given, NOOP, QUIT. The same road and
// trust as sending; *error gets the German cause on failure.
bool test_smtp_connection(const QString& host, int port, const QString& user, const QString& password,
                          const QString& encryption, int timeout_ms, QString* error);

// The internal message: attachments uploaded as documents, then POST
// localmail from the logged-in user to the user named in `to`, with `key`
// as its Idempotency-Key when given (the same input sent again keeps it).
SendResult send_internal_email(const QJsonObject& data, const QString& key = {});

// Through the account's Exchange connector.
SendResult send_exchange_email(const QJsonObject& data, const QJsonObject& account);

// Picks the road by `selected_account`: none or the internal pseudo-account,
// internal; `server_type` "exchange", Exchange; otherwise SMTP.
SendResult send_email_by_account(const QJsonObject& data, const QString& key = {});

} // namespace quendal::mail
