/*
 * Wraps the calls to the document-shares endpoints and translates between their JSON and display
 * text. contact, shares, create and revoke hand back the server's reply unexamined. contact_line
 * interprets a contact reply, link_body shapes the object for a new link, and share_row turns one
 * listed share into a row whose `id` can go back to revoke. Nothing is stored between calls.
 */
#include "archive/share/document_share_api.h"

#include "core/i18n/i18n.h"
#include "core/net/urlcodec.h"

#include <QJsonArray>

namespace quendal::share {

using namespace std::chrono_literals;

namespace {

// toString on a JSON number yields an empty string, so numeric ids are converted explicitly: 42
// becomes "42", while a string id passes unchanged.
QString id_text(const QJsonValue& id)
{
    return id.isDouble() ? QString::number(id.toInteger()) : id.toString();
}

// Null, missing, blank text and false count as absent; a number counts as present, even 0.
bool present(const QJsonValue& v)
{
    if (v.isNull() || v.isUndefined())
        return false;
    if (v.isString())
        return !v.toString().trimmed().isEmpty();
    if (v.isBool())
        return v.toBool();
    return true;
}

} // namespace

servcon::ApiReply contact(qint64 patnum)
{
    return servcon::_record_api(QStringLiteral("GET"),
                                QStringLiteral("document-shares/contact/") + encode_segment(QString::number(patnum)), {},
                                QJsonValue(), 15s);
}

servcon::ApiReply shares(qint64 patnum)
{
    return servcon::_record_api(QStringLiteral("GET"), QStringLiteral("document-shares"),
                                QJsonObject{{QStringLiteral("patnum"), QString::number(patnum)}}, QJsonValue(), 15s);
}

servcon::ApiReply create(const QJsonObject& link)
{
    return servcon::_record_api(QStringLiteral("POST"), QStringLiteral("document-shares"), {}, link, 30s);
}

servcon::ApiReply revoke(const QJsonValue& id)
{
    return servcon::_record_api(QStringLiteral("POST"),
                                QStringLiteral("document-shares/%1/revoke").arg(encode_segment(id_text(id))), {},
                                QJsonObject(), 15s);
}

// The order of the checks decides which problem is reported: failed or non-object reply, service
// not ready, missing birthday, then no channel. An error reply with an empty message gets the
// generic text.
ContactLine contact_line(const servcon::ApiReply& reply)
{
    if (reply.is_error() || !reply.value.isObject()) {
        const QString e = reply.is_error() ? reply.error() : QString();
        return {false, e.isEmpty() ? quendal::tr("Keine Antwort vom Server.") : e};
    }
    const QJsonObject c = reply.object();
    // toBool is true only for a JSON true, so a missing field or the number 1 counts as not ready.
    if (!c.value(QStringLiteral("ready")).toBool())
        return {false, quendal::tr("In den Einstellungen der Online-Rezeption fehlt die Adresse des Formular-Dienstes "
                                   "(Einstellungen → Praxis → Online-Rezeption).")};
    if (!present(c.value(QStringLiteral("birthday"))))
        return {false, quendal::tr("In der Akte fehlt das Geburtsdatum (wird zur Prüfung gebraucht).")};
    const QString channel = c.value(QStringLiteral("channel")).toString();
    if (channel.trimmed().isEmpty())
        return {false, quendal::tr("In der Akte steht keine Handynummer und keine E-Mail-Adresse, oder SMS- und "
                                   "Mailversand sind nicht eingerichtet.")};
    const QString to = c.value(QStringLiteral("to")).toString();
    if (channel == QLatin1String("sms"))
        return {true, quendal::tr("SMS an {0} (aus der Akte)").replace(QStringLiteral("{0}"), to)};
    return {true, quendal::tr("E-Mail an {0} (aus der Akte)").replace(QStringLiteral("{0}"), to)};
}

QString channel_text(const QString& channel)
{
    return channel == QLatin1String("sms") ? quendal::tr("SMS") : quendal::tr("E-Mail");
}

QString kind_text(const QString& kind)
{
    if (kind == QLatin1String("download"))
        return quendal::tr("Dokument");
    if (kind == QLatin1String("upload"))
        return quendal::tr("Upload");
    return kind;
}

QJsonObject link_body(const LinkRequest& request)
{
    // qBound takes minimum, value and maximum: 0 days goes out as 1, 90 as 30, and 7 unchanged.
    QJsonObject body{{QStringLiteral("kind"), request.kind},
                     {QStringLiteral("patnum"), request.patnum},
                     {QStringLiteral("days"), qBound(1, request.days, 30)}};
    if (request.kind == QLatin1String("download")) {
        body.insert(QStringLiteral("file"), request.file);
        // Trimming comes before cutting, so leading blanks do not use up the 200 characters.
        body.insert(QStringLiteral("title"), request.label.trimmed().left(200));
    } else if (request.purpose == QLatin1String("impfpass")) {
        // The message is left out for this purpose. The title is a fixed, untranslated value;
        // share_row recognises such a link by `purpose` and translates the title for display.
        body.insert(QStringLiteral("purpose"), QStringLiteral("impfpass"));
        body.insert(QStringLiteral("title"), QStringLiteral("Impfpass"));
    } else {
        body.insert(QStringLiteral("message"), request.message.trimmed().left(300));
        body.insert(QStringLiteral("title"), QStringLiteral("Unterlagen"));
    }
    return body;
}

ShareRow share_row(const QJsonObject& share)
{
    ShareRow row;
    const QString kind = share.value(QStringLiteral("kind")).toString();
    row.kind = kind_text(kind);
    row.title = share.value(QStringLiteral("purpose")).toString() == QLatin1String("impfpass")
                    ? quendal::tr("Impfpass")
                    : share.value(QStringLiteral("title")).toString();
    const QJsonArray uploads = share.value(QStringLiteral("uploads")).toArray();
    // Tests the raw kind because row.kind already holds display text. Two uploads add " (2
    // hochgeladen)".
    if (kind == QLatin1String("upload") && !uploads.isEmpty())
        row.title += quendal::tr(" ({0} hochgeladen)").replace(QStringLiteral("{0}"), QString::number(uploads.size()));
    const QString created = share.value(QStringLiteral("created")).toString();
    // Cuts by position and relies on year, month, day order: "2024-03-05T08:15" gives
    // "05.03.2024". An empty value leaves `sent` empty.
    if (!created.isEmpty())
        row.sent = created.mid(8, 2) + QLatin1Char('.') + created.mid(5, 2) + QLatin1Char('.') + created.left(4);
    row.state = share.value(QStringLiteral("state")).toString();
    // Compares the server's raw state, so only exactly "aktiv" makes a row revocable.
    row.revocable = row.state == QLatin1String("aktiv");
    // Kept as a JSON value so that a number or string id reaches id_text in its original type.
    row.id = share.value(QStringLiteral("id"));
    return row;
}

} // namespace quendal::share
