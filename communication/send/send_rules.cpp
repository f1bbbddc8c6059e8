/*
 * Holds the rules of sending that need no window: cleaning phone numbers, choosing texts, building
 * the JSON for the mail relay and for internal messages, and reading the relay's answer. Nearly
 * all functions only turn input into output; internal_message() also reads the clock, and
 * post_internal() talks to the server. text_of() underlies many of them, as it turns loosely typed
 * JSON values into text. An internal message is built by internal_message() and then handed to
 * post_internal(), which relies on its send time.
 */
#include "communication/send/send_rules.h"

#include "core/i18n/i18n.h"
#include "core/i18n/i18n_base.h"
#include "core/fileutil.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"
#include "core/time/datetime.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <cmath>

namespace quendal::send {

namespace {

// Accepts only 0 to 9, not the digits of other scripts, and says no to an empty text.
bool all_digits(const QString& s)
{
    return !s.isEmpty() && std::all_of(s.begin(), s.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

// The first of the keys whose value is not empty, as text.
QString first_of(const QJsonObject& account, std::initializer_list<const char*> names)
{
    for (const char* name : names) {
        const QString v = text_of(account.value(QLatin1String(name)));
        if (!v.isEmpty())
            return v;
    }
    return {};
}

} // namespace

// Null, missing values, arrays and objects all give an empty text, so callers can test for
// "nothing there" with isEmpty().
QString text_of(const QJsonValue& v)
{
    if (v.isString())
        return v.toString();
    if (v.isDouble()) {
        const double d = v.toDouble();
        // Whole numbers are written without exponent or fraction, so an id of 1234567 stays
        // "1234567" and does not become "1.23457e+06". Below the limit a double holds each whole
        // number exactly and the cast cannot overflow.
        if (std::floor(d) == d && std::abs(d) < 1e15)
            return QString::number(static_cast<qint64>(d));
        return QString::number(d);
    }
    if (v.isBool())
        return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    return {};
}

// Gives the number as digits with the country code but no "+", or nothing if other characters
// remain. Both "+49 (0)170 123-45" and "0170 12345" become "4917012345".
std::optional<QString> normalise_number(const QString& typed)
{
    QString n = typed;
    n.remove(QStringLiteral("(0)"));
    n.remove(QLatin1Char(' '));
    n.remove(QLatin1Char('-'));
    n.remove(QLatin1Char('/'));
    // "00" has to be tested before the single "0"; otherwise "0049170" would become "49049170". A
    // number without any of these prefixes is taken as already carrying its country code.
    if (n.startsWith(QLatin1String("00")))
        n.remove(0, 2);
    else if (n.startsWith(QLatin1Char('+')))
        n.remove(0, 1);
    else if (n.startsWith(QLatin1Char('0')))
        n.replace(0, 1, QStringLiteral("49"));
    if (!all_digits(n))
        return std::nullopt;
    return n;
}

QString provider_of(const QString& service)
{
    if (service == QLatin1String("SMS via SMSAPI"))
        return QStringLiteral("smsapi");
    if (service == QLatin1String("SMS via Twilio"))
        return QStringLiteral("twilio");
    return QStringLiteral("auto");
}

// Expects the plain digits from normalise_number(). Only "smsapi" gets them as they are; "twilio"
// and "auto" get a "+" in front.
QString number_for(const QString& digits, const QString& provider)
{
    return provider == QLatin1String("smsapi") ? digits : QLatin1Char('+') + digits;
}

// A status that is empty or no object gives a default line. One with a provider that is not known
// here ends at the text saying that sending is not set up.
RouteLine route_line(const QJsonValue& status)
{
    const QJsonObject o = status.toObject();
    if (o.isEmpty())
        return {};
    const QString provider = o.value(QStringLiteral("provider")).toString();
    if (provider == QLatin1String("quendal")) {
        QString text = quendal::tr("Versand über ") + QString::fromUtf8(APP_NAME);
        // A sender made of digits is shown as a number with "+" and the note about replies, any
        // other as a name in quotes. The placeholder is filled after the translation, so the
        // translated text must keep it.
        const QString sender = text_of(o.value(QStringLiteral("quendal")).toObject().value(QStringLiteral("sender")));
        if (all_digits(sender))
            text += quendal::tr(" · Absender +{0} (Antworten gehen an diese Nummer)").replace(QStringLiteral("{0}"), sender);
        else if (!sender.isEmpty())
            text += quendal::tr(" · Absender „{0}“").replace(QStringLiteral("{0}"), sender);
        return {true, false, text};
    }
    if (provider == QLatin1String("smsapi"))
        return {true, false, quendal::tr("Versand mit eigenen Zugangsdaten (SMSAPI)")};
    if (provider == QLatin1String("twilio"))
        return {true, false, quendal::tr("Versand mit eigenen Zugangsdaten (Twilio)")};
    return {true, true, quendal::tr("SMS-Versand ist nicht eingerichtet. Freischalten unter Einstellungen → SMS.")};
}

// The encryption words differ between the two sides: "tls" in the account becomes "SSL" and
// "starttls" becomes "TLS". Without smtp_encryption the value of "transaction" is used unchanged,
// and other words pass through as they are.
QJsonObject relay_sender(const QJsonObject& account)
{
    QString sec = text_of(account.value(QStringLiteral("smtp_encryption")));
    if (sec.isEmpty()) {
        sec = text_of(account.value(QStringLiteral("transaction")));
    } else if (sec == QLatin1String("tls")) {
        sec = QStringLiteral("SSL");
    } else if (sec == QLatin1String("starttls")) {
        sec = QStringLiteral("TLS");
    }
    return QJsonObject{
        {QStringLiteral("mailuser"), first_of(account, {"smtp_user", "mailuser"})},
        {QStringLiteral("email"), first_of(account, {"email"})},
        {QStringLiteral("smtp"), first_of(account, {"smtp_server", "mailserver"})},
        {QStringLiteral("sec"), sec},
        {QStringLiteral("port"), first_of(account, {"smtp_port", "mailserverport"})},
        {QStringLiteral("password"), first_of(account, {"smtp_password", "mailpw"})},
    };
}

QJsonObject relay_body(const RelayMail& mail, const std::optional<QJsonObject>& sender)
{
    QJsonObject body{
        {QStringLiteral("to"), mail.to},
        {QStringLiteral("cc"), mail.cc},
        {QStringLiteral("bcc"), mail.bcc},
        {QStringLiteral("attachment"), mail.attachment},
        {QStringLiteral("subject"), mail.subject},
        {QStringLiteral("msg"), mail.msg},
    };
    // The sender's fields go in beside the mail's own, and insert() would replace one of the same
    // name. Without a sender they are left out, not sent empty.
    if (sender) {
        for (auto it = sender->begin(); it != sender->end(); ++it)
            body.insert(it.key(), it.value());
    }
    return body;
}

// The exact bytes are accepted without parsing. Otherwise the JSON is compared, so extra spaces do
// no harm, but a further key or another text means not sent.
bool relay_sent(const QByteArray& body)
{
    static const QJsonObject kSent{{QStringLiteral("200"), QStringLiteral("Mail was send!")}};
    if (body == QByteArrayLiteral("{\"200\":\"Mail was send!\"}"))
        return true;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    return error.error == QJsonParseError::NoError && doc.isObject() && doc.object() == kSent;
}

// Text holding a whole number becomes a number, so "7" and " 7 " both give 7. Anything else is
// returned unchanged.
QJsonValue user_id_value(const QJsonValue& id)
{
    if (id.isString()) {
        bool ok = false;
        const qint64 n = id.toString().trimmed().toLongLong(&ok);
        if (ok)
            return QJsonValue(n);
    }
    return id;
}

// The send time is taken here, and post_internal() later finds the message by it, so the object
// must be passed on as built.
QJsonObject internal_message(const InternalPost& post)
{
    return QJsonObject{
        {QStringLiteral("senddate"), dates::now_clock_time().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))},
        {QStringLiteral("fileid"), post.file.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(post.file)},
        {QStringLiteral("textbody"), post.text},
        {QStringLiteral("subject"), post.subject},
        {QStringLiteral("sender"), user_id_value(post.sender)},
        {QStringLiteral("recipient"), user_id_value(post.recipient)},
        {QStringLiteral("recipientrole"), post.role.isEmpty() ? QString::fromLatin1(kNoRole) : post.role},
        {QStringLiteral("priority"), post.priority},
        {QStringLiteral("deadline"), QString::fromLatin1(kDeadline)},
    };
}

QString quoted_text(const QString& textbody)
{
    return QStringLiteral("\n\n\n") + QString(16, QLatin1Char('_')) + QStringLiteral("\n\n") + textbody;
}

// An existing prefix is not looked for: answering "Re: Termin" gives "Re: Re: Termin".
QString reply_subject(const QString& subject)
{
    return QStringLiteral("Re: ") + subject;
}

// Prefers the client's text, then the date as day, month and year; the label is empty when the
// record has neither.
QString document_label(const QJsonObject& record)
{
    const QString client = text_of(record.value(QStringLiteral("client")));
    if (!client.isEmpty())
        return client;
    const std::optional<QDateTime> date = dates::parse_server_datetime(record.value(QStringLiteral("date")));
    return date ? date->toString(QStringLiteral("dd.MM.yyyy")) : QString();
}

QString maybe_delivered_text()
{
    return quendal::tr("Der Server hat nicht geantwortet. Die Nachricht ist möglicherweise schon verschickt worden. "
                       "Bitte fragen Sie beim Empfänger nach, bevor Sie sie noch einmal senden.");
}

QString not_delivered_text()
{
    return quendal::tr("Der Server hat nicht geantwortet, und die Nachricht ist dort nicht angekommen: Sie wurde nicht "
                       "gesendet.");
}

// Hands edit::create_now() the post itself and the means to look for the message among the
// sender's sent ones if the answer is missing.
edit::Created post_internal(const QJsonObject& message, const QString& key)
{
    edit::Creation c;
    c.input = message;
    c.write = [message](const QString&) { return servcon::post_data(QStringLiteral("localmail"), message); };
    const QString sender = json_text(message.value(QStringLiteral("sender")));
    c.find = [sender] {
        return servcon::send_request("GET", QStringLiteral("localmail/sent/") + encode_segment(sender))
            .expect(servcon::Expect::Array);
    };
    c.matches = [message](const QJsonObject& listed) {
        // The recipient is compared too, because the copies for a group's members can otherwise be
        // alike down to the second.
        return edit::same_values(listed, message,
                                 {QStringLiteral("recipient"), QStringLiteral("subject"), QStringLiteral("textbody"),
                                  QStringLiteral("senddate")});
    };
    c.before = QJsonArray(); // the send time tells this message from every older one
    return edit::create_now(c, key.isEmpty() ? servcon::new_idempotency_key() : key);
}

} // namespace quendal::send
