/*
 * Wraps the server's SMS proxy calls and the small rules for reading, checking and formatting the
 * values around them. The request functions hand back the ApiReply for the caller to judge; for
 * the status, status_of() turns it into an object in either case, failed or not. Nothing but
 * compiled patterns is kept between calls.
 */
#include "communication/sms/sms_service.h"

#include "core/i18n/i18n.h"

#include <QRegularExpression>

using namespace std::chrono_literals;

namespace quendal::sms {

servcon::ApiReply sms_status(bool refresh)
{
    QJsonObject params;
    if (refresh)
        params.insert(QStringLiteral("refresh"), QStringLiteral("true"));
    return servcon::_record_api(QStringLiteral("GET"), QStringLiteral("proxy/sms/status"), params, QJsonValue(), 20s).expect(servcon::Expect::Object);
}

// An error reply that still has a provider key passes through whole. Otherwise the result has
// provider null and a text under quendal.message: the reply's own error if its value is an object,
// else a general sentence.
QJsonObject status_of(const servcon::ApiReply& reply)
{
    if (!reply.value.isObject() || (reply.is_error() && !reply.object().contains(QStringLiteral("provider")))) {
        const QString error = reply.value.isObject() ? reply.error() : quendal::tr("Unerwartete Antwort des Servers.");
        return QJsonObject{{QStringLiteral("provider"), QJsonValue()},
                           {QStringLiteral("quendal"), QJsonObject{{QStringLiteral("message"), error}}}};
    }
    return reply.object();
}

servcon::ApiReply sms_activate(const QString& sender, const QJsonValue& terms_version)
{
    return servcon::_record_api(QStringLiteral("POST"), QStringLiteral("proxy/sms/activate"), {},
                                QJsonObject{{QStringLiteral("sender"), sender}, {QStringLiteral("accept_terms"), terms_version}},
                                60s);
}

servcon::ApiReply sms_deactivate()
{
    return servcon::_record_api(QStringLiteral("POST"), QStringLiteral("proxy/sms/deactivate"), {}, QJsonObject(), 40s);
}

servcon::ApiReply send_sms(const QString& to, const QString& message)
{
    return servcon::_record_api(QStringLiteral("POST"), QStringLiteral("proxy/sms"), {},
                                QJsonObject{{QStringLiteral("to"), to},
                                            {QStringLiteral("message"), message},
                                            {QStringLiteral("provider"), QStringLiteral("auto")},
                                            {QStringLiteral("channel"), QStringLiteral("sms")}},
                                40s);
}

std::optional<double> number_of(const QJsonValue& v)
{
    if (v.isDouble())
        return v.toDouble();
    if (v.isString()) {
        bool ok = false;
        const double d = v.toString().trimmed().toDouble(&ok);
        if (ok)
            return d;
    }
    return std::nullopt;
}

QString format_price(double euros)
{
    QString s = QString::number(euros, 'f', 4);
    // Cuts trailing zeros but keeps two decimals: 0.075 starts as "0.0750" and ends as "0.075";
    // 0.1 starts as "0.1000" and stops at "0.10", where size minus point position is 3.
    while (s.endsWith(QLatin1Char('0')) && s.size() - s.indexOf(QLatin1Char('.')) > 3)
        s.chop(1);
    s.replace(QLatin1Char('.'), QLatin1Char(','));
    return s + QStringLiteral(" €");
}

QString format_amount(double euros)
{
    return QString::number(euros, 'f', 2).replace(QLatin1Char('.'), QLatin1Char(',')) + QStringLiteral(" €");
}

QString country_name(const QString& prefix)
{
    if (prefix == QLatin1String("49"))
        return quendal::tr("Deutschland");
    if (prefix == QLatin1String("43"))
        return quendal::tr("Österreich");
    if (prefix == QLatin1String("41"))
        return quendal::tr("Schweiz");
    return QStringLiteral("+") + prefix;
}

bool valid_sender_name(const QString& name)
{
    // The first pattern alone would accept "12345"; the second demands a letter. Blanks at the
    // ends do not count towards the 2 to 11 characters.
    static const QRegularExpression allowed(QStringLiteral("^[A-Za-z0-9 .\\-]{2,11}\\z"));
    static const QRegularExpression letter(QStringLiteral("[A-Za-z]"));
    const QString t = name.trimmed();
    return allowed.match(t).hasMatch() && letter.match(t).hasMatch();
}

std::optional<QString> normalize_number(const QString& typed)
{
    static const QRegularExpression international(QStringLiteral("^\\+[0-9]{8,15}\\z"));
    QString n;
    for (const QChar c : typed)
        if ((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('+'))
            n += c;
    // "00" must be tested before "0", or a number starting 0043 would become +49043. "0171/23456"
    // gives +4917123456; a number with neither "+" nor "0" in front fails the pattern below.
    if (n.startsWith(QLatin1String("00")))
        n = QStringLiteral("+") + n.mid(2);
    else if (n.startsWith(QLatin1Char('0')))
        n = QStringLiteral("+49") + n.mid(1);
    if (!international.match(n).hasMatch())
        return std::nullopt;
    return n;
}

} // namespace quendal::sms
