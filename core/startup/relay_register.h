#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <optional>
#include <stdexcept>

// The relay's write side: this device's key and signing request, its
// registration with the practice server (only from inside the practice
// network), renewal before the certificate runs out, and the practice's
// device list. The files are those of relay_device.h; each is written whole
// beside its target and renamed into place, key and certificate first, the
// state last, so a reader sees either the old or the new identity.
namespace quendal::relay {

inline constexpr int RENEW_BEFORE_DAYS = 30;

// A refusal whose text is shown to the user as it stands.
class RemoteAccessError : public std::runtime_error {
public:
    explicit RemoteAccessError(const QString& message);
    QString message() const { return message_; }

private:
    QString message_;
};

// A new EC P-256 key (unencrypted PKCS#8 PEM) and a request signed with
// SHA-256 whose subject is only the common name: the host name cut to 60
// characters, or "quendal" without one.
struct KeyAndRequest {
    QByteArray key_pem;
    QByteArray csr_pem;
};
KeyAndRequest make_key_and_request(const QString& host_name);
QString host_name();

// Registers this device (C++ reserves `register`). The name defaults to
// "<host name> (<system>)", cut to 100 characters. Returns the new state;
// RemoteAccessError through the relay, without an answer, on 404 and on
// any answer but 201.
QJsonObject register_device(const std::optional<QString>& name = std::nullopt);

// Whether the certificate runs out within RENEW_BEFORE_DAYS of now (UTC);
// false when not registered or without `not_after`, true when it cannot be
// read. A time without offset counts as UTC, one with an offset as written.
bool needs_renewal(const std::optional<QDateTime>& now = std::nullopt);
// Renews key and certificate (through the relay too, where the old
// certificate is presented); the new state, else RemoteAccessError.
QJsonObject renew();
// Renews when needed; writes one line to standard output on either
// outcome and never fails.
void renew_if_needed();

// Revokes this device at the server when it can (every failure ignored)
// and deletes the four files.
void forget();

// GET "remote-access/status": the status, or {"error": text}.
QJsonObject server_status();
// The practice's registered devices; empty on any failure.
QJsonArray list_devices();
// Revokes a device by the server's id; a null string on success, else the
// text to show.
QString revoke(qint64 server_device_id);

} // namespace quendal::relay
