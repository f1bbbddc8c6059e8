#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

// Images that a mail body links: fetched without token, cookies or client
// certificate, 5 s, at most 10 MB. A mail must not make the workstation
// send requests into the practice network, so the host's resolved addresses
// must all be public (no loopback, private, link-local, unique-local or the
// practice server's own), and the connection goes to the address checked.
namespace quendal::mailtab {

struct RemoteImage {
    QByteArray data;
    QString error; // empty on success
};

// Blocking; for workers. Redirects are followed (3 at most), each hop
// checked the same way.
RemoteImage fetch_remote_image(const QUrl& url, int timeout_ms = 5000, qint64 max_bytes = 10 * 1024 * 1024);

// Whether an address may be reached from a mail body.
bool is_public_address(const QString& address);

// Tests serve images from loopback.
void allow_loopback_images_for_tests(bool allow);

} // namespace quendal::mailtab
