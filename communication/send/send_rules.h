#pragma once

#include "core/edit/create_once.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

// What the three send windows decide without widgets: the SMS number and
// route, the route line, the mail relay's request and answer, the internal
// message, the document's tab label.
namespace quendal::send {

// ---- SMS

// Blanks, "-", "/" and "(0)" removed; "00" or "+" dropped in front, a single
// leading "0" becomes "49". Digits only, else nullopt (also for nothing).
std::optional<QString> normalise_number(const QString& typed);

// The route word of a "Dienst" entry: "auto", "twilio" or "smsapi".
QString provider_of(const QString& service);
// What goes into `to`: "+" and the digits, the digits alone for "smsapi".
QString number_for(const QString& digits, const QString& provider);

// The line under "Dienst" from the answer of "proxy/sms/status".
struct RouteLine {
    bool visible = false;
    bool warning = false; // shown in orange
    QString text;
};
RouteLine route_line(const QJsonValue& status);
inline constexpr const char* kWarningColour = "#d97706";

// ---- mail relay

struct RelayMail {
    QString to;
    QString cc;
    QString bcc;
    QJsonValue attachment = QJsonValue::Null; // the server file name, or null
    QString subject;
    QString msg;
};

// The six sender keys of a mail record: the current account keys first,
// the older ones where those are missing or empty, else empty text. The
// relay reads the older security words, so "tls" and "starttls" of the
// current key are written as "SSL" and "TLS".
QJsonObject relay_sender(const QJsonObject& account);
// The request of "email/email"; the sender keys only when given.
QJsonObject relay_body(const RelayMail& mail, const std::optional<QJsonObject>& sender);
// The relay's success answer {"200":"Mail was send!"}, also with other
// blanks between its tokens.
bool relay_sent(const QByteArray& body);

// ---- internal mail

inline constexpr const char* kNoRole = "None";
inline constexpr const char* kDeadline = "2023-07-23T09:55:44.347Z";

struct InternalPost {
    QString subject;
    QString text;
    QJsonValue sender;    // own user id
    QJsonValue recipient; // recipient's user id
    QString role;         // empty: no role
    int priority = 0;
    QString file;         // empty: none
};
// A user id as the records keep it: a number, also when it was read as
// text ("2"); anything else unchanged.
QJsonValue user_id_value(const QJsonValue& id);
// The InternalMessage record; `senddate` is the clock's local time.
QJsonObject internal_message(const InternalPost& post);
// The message field of an answer: a separator line above the quoted text.
QString quoted_text(const QString& textbody);
// "Re: " and the subject.
QString reply_subject(const QString& subject);

// ---- sends without answer

// A message the server got but did not answer may have gone out; where the
// client keeps no list of what it sent, the user asks the recipient before
// sending it again.
QString maybe_delivered_text();
// A message the server did not answer and that its sender's sent messages
// do not hold: it was not sent.
QString not_delivered_text();

// One internal message (POST "localmail") under `key`, through the creation
// helper: a post without answer is looked for among the sender's sent
// messages (GET "localmail/sent/<sender id>") by recipient, subject, text
// and send time (to the second, so an older one never matches). A server
// without that list leaves the outcome unclear. For a worker.
edit::Created post_internal(const QJsonObject& message, const QString& key);

// ---- documents

// The viewer tab of a document: its `client`, else its date as DD.MM.YYYY.
QString document_label(const QJsonObject& record);

// A JSON value as text: strings as they are, numbers without a fraction
// as integers, null and missing as empty.
QString text_of(const QJsonValue& v);

} // namespace quendal::send
