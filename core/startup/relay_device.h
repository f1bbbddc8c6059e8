#pragma once

#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <chrono>

// The remote-access relay as seen from this device: its registration files
// in "~/quendal/device", the relay host, the switch of the client to the
// relay, and the hook that makes every request to the relay host present
// the device certificate. Reading only; registration and renewal write
// these files elsewhere.
//
// QUENDAL_RELAY_HOST, when set, replaces the registered relay host
// ("host" or "host:port"), so tests and the demo reach a relay on loopback;
// QUENDAL_RELAY_CA_FILE, when set, is the trust file for the relay's server
// certificate instead of the system's.
namespace quendal::relay {

inline constexpr const char* PROBE_TIMEOUT = "relay.PROBE_TIMEOUT"; // 6000 ms, see core/clock.h

// "~/quendal/device" and its files.
QString device_dir();
QString key_file();   // "device.key"
QString cert_file();  // "device.pem"
QString ca_file();    // "praxis-ca.pem"
QString state_file(); // "state.json"

// The device state; empty when missing or not JSON.
QJsonObject state();

// The state names a relay host and both key and certificate exist.
bool is_registered();
// The relay host of a registered device, else a null string.
QString app_host();
// app_host split for peers that take host and port apart (the chat's relay
// socket): the host name (null when not registered) and the port (443
// unless the relay host names one).
QString relay_host_name();
int relay_port();
// "https://<app_host>/", or a null string.
QString relay_base_url();
// Whether url goes to the relay: same host name, and the same port when the
// relay host names one. False when not registered or the host can't be read.
bool is_relay_url(const QUrl& url);
// The current base address goes to the relay.
bool using_relay();
// QUENDAL_RELAY_CA_FILE, or empty for the system's trust store.
QString trust_file();
// The state plus "registered" (is_registered) and "via_relay" (using_relay).
QJsonObject info();

// Installs the certificate hook once per process: from then on every
// request to the relay host presents "device.pem" with "device.key".
void install_requests_hook();

// GET "https://<app_host>/": true when it answers as the practice server.
bool probe_relay();
// When probe_relay succeeds, the client's serverip and base_url point at the
// relay; true then.
bool use_relay();

} // namespace quendal::relay
