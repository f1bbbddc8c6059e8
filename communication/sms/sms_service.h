#pragma once

#include "core/net/servcon.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

// The SMS route of the practice server and the maker's SMS service: its
// status (SmsServiceStatus), ordering, cancelling and a test SMS, with the
// texts the SMS page builds from them.
namespace quendal::sms {

// GET "proxy/sms/status" (20 s), with refresh=true after a change.
servcon::ApiReply sms_status(bool refresh);
// The status as the page shows it: a non-object answer, or an ErrorReply
// without `provider`, becomes a status without provider whose service
// message is the error text.
QJsonObject status_of(const servcon::ApiReply& reply);
// POST "proxy/sms/activate" (60 s) {sender, accept_terms}.
servcon::ApiReply sms_activate(const QString& sender, const QJsonValue& terms_version);
// POST "proxy/sms/deactivate" (40 s) {}.
servcon::ApiReply sms_deactivate();
// POST "proxy/sms" (40 s) {to, message, provider "auto", channel "sms"}.
servcon::ApiReply send_sms(const QString& to, const QString& message);

// A number of a JSON value (also a numeric text); nullopt otherwise.
std::optional<double> number_of(const QJsonValue& v);
// "0,075 €": four decimals, trailing zeros cut to at least two, decimal comma.
QString format_price(double euros);
// "12,40 €".
QString format_amount(double euros);
// 49 → "Deutschland", 43 → "Österreich", 41 → "Schweiz", else "+<prefix>".
QString country_name(const QString& prefix);
// 2 to 11 of ASCII letters, digits, blank, "." and "-", one letter at least
// (the name trimmed).
bool valid_sender_name(const QString& name);
// Digits and "+" only; "00" → "+", "0" → "+49"; "+" and 8 to 15 digits,
// else nullopt.
std::optional<QString> normalize_number(const QString& typed);

} // namespace quendal::sms
