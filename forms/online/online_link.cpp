/*
 * Builds what an online form needs outside its dialogs: request bodies, the link, its QR code and
 * the contact data taken from a patient's record. A token request runs on a worker, and its answer
 * is turned into a usable token or a warning before the caller's callback sees it. The caller then
 * passes that token with the gateway address to the link builder, and the finished link goes into
 * the delivery body, for e-mail together with its QR image. The functions keep no state between
 * calls, so the caller has to hold token, link and patient together.
 */
#include "forms/online/online_link.h"

#include "forms/api/forms_api.h"

#include "core/clock.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/net/http_client.h"
#include "core/net/servcon.h"
#include "core/worker_keeper.h"
#include "core/net/urlcodec.h"
#include "core/session/config.h"

#include <QBuffer>
#include <QPainter>
#include <QPointer>
#include <QUrl>

#include <qrencode.h>

namespace quendal::forms::online {

namespace {

// Going through QVariant lets a number pass as text too; a missing key or a null gives an empty
// string.
QString trimmed(const QJsonObject& o, const char* key)
{
    return o.value(QLatin1String(key)).toVariant().toString().trimmed();
}

QString patnum_text(const QJsonObject& patient)
{
    return patient.value(QLatin1String("patnum")).toVariant().toString();
}

} // namespace

QJsonObject token_body(const QJsonValue& form_id, const std::optional<QJsonObject>& patient, bool one_shot)
{
    // The patient number is sent as text even when the record holds a number: 4711 becomes "4711".
    QJsonObject body{{QStringLiteral("form_id"), form_id},
                     {QStringLiteral("patient_number"), patient ? QJsonValue(patnum_text(*patient)) : QJsonValue()},
                     {QStringLiteral("expires_days"), 30}};
    if (one_shot)
        body.insert(QStringLiteral("max_uses"), 1);
    return body;
}

QJsonObject editor_token_body(const QJsonValue& form_id, const QString& patnum)
{
    return QJsonObject{{QStringLiteral("form_id"), form_id},
                       {QStringLiteral("patient_number"), patnum},
                       {QStringLiteral("expires_days"), 30}};
}

namespace {

// The order of the checks matters: an unknown outcome is told first, then a 2xx answer that could
// not be read, then a refusal, and last a good answer without a token. Each failure warns once and
// returns nullopt.
std::optional<QJsonObject> token_of(QWidget* parent, const servcon::ApiReply& answer)
{
    if (answer.unknown()) {
        // A token may have been made, but its link is not known here: a new
        // one is made on the next try.
        msg::warning(parent, answer.error(), quendal::tr("Warnung"));
        return std::nullopt;
    }
    if (!answer.ok && answer.http_status >= 200 && answer.http_status < 300) {
        // An answer that cannot be read (a proxy's page in place of the server).
        msg::warning(parent,
                     quendal::tr("Token konnte nicht auf Server generiert werden.") + QStringLiteral("\n\n")
                         + quendal::tr("Fehler: {0}").replace(QStringLiteral("{0}"), answer.error()),
                     quendal::tr("Fehler"));
        return std::nullopt;
    }
    if (!answer.ok) {
        msg::warning(parent, with_reason(quendal::tr("Token konnte nicht generiert werden."), answer),
                     quendal::tr("Fehler"));
        return std::nullopt;
    }
    QJsonObject token = answer.object();
    // A successful status is not enough: without a token no link can be built, so this counts as a
    // failure too.
    if (token.value(QLatin1String("token")).toVariant().toString().isEmpty()) {
        msg::warning(parent, quendal::tr("Token konnte nicht generiert werden."), quendal::tr("Fehler"));
        return std::nullopt;
    }
    return token;
}

} // namespace

void request_token(QWidget* parent, const QJsonObject& body, std::function<void(const std::optional<QJsonObject>&)> done)
{
    // The callback usually captures the dialog, so it must not run once the dialog is gone;
    // QPointer turns null when the widget is destroyed.
    QPointer<QWidget> guard(parent);
    WorkerKeeper::instance().run<servcon::ApiReply>(
        parent, [body] { return servcon::post_data(QStringLiteral("forms/tokens"), body); },
        [guard, done = std::move(done)](const servcon::ApiReply& answer) {
            if (guard)
                done(token_of(guard, answer));
        });
}

QString patient_email(const QJsonObject& patient)
{
    QString mail = trimmed(patient, "mail");
    return mail.isEmpty() ? trimmed(patient, "email") : mail;
}

QString patient_mobile(const QJsonObject& patient)
{
    // The first key with a non-blank value wins, so "mobil" goes before the other two.
    for (const char* key : {"mobil", "phone_mobile", "mobile"}) {
        const QString v = trimmed(patient, key);
        if (!v.isEmpty())
            return v;
    }
    return {};
}

QString patient_to_name(const QJsonObject& patient)
{
    // The outer trim removes the joining blank when one part is missing: an empty prename and
    // "Muster" give "Muster".
    const QString name = (trimmed(patient, "prename") + QLatin1Char(' ') + trimmed(patient, "name")).trimmed();
    return name.isEmpty() ? QStringLiteral("Patient/in") : name;
}

QString gateway_address()
{
    QString configured = config::local().value(QLatin1String("gateway_url")).toString().trimmed();
    if (!configured.isEmpty()) {
        while (configured.endsWith(QLatin1Char('/')))
            configured.chop(1);
        return configured;
    }
    QUrl base(config::base_url());
    // The setting itself is tested as well as the parsed address; without a host there is nothing
    // to put the port on.
    if (config::value(QStringLiteral("base_url")).isEmpty() || !base.isValid() || base.host().isEmpty())
        return QStringLiteral("http://127.0.0.1:8080");
    base.setPort(8080);
    base.setQuery(QString());
    base.setFragment(QString());
    QString out = base.toString();
    while (out.endsWith(QLatin1Char('/')))
        out.chop(1);
    return out;
}

Link build_link(const QJsonObject& token_answer, const QJsonValue& form_id, const QString& gateway)
{
    const QString public_url = token_answer.value(QLatin1String("form_url")).toString().trimmed();
    if (!public_url.isEmpty())
        return {public_url, false};
    const QString id = form_id.toVariant().toString();
    const QString token = token_answer.value(QLatin1String("token")).toVariant().toString();
    // Encoding keeps special characters of the token from being read as query syntax: "a+b" is
    // sent as "a%2Bb".
    return {gateway + QStringLiteral("/form/") + encode_segment(id) + QStringLiteral("?token=")
                + QString::fromLatin1(QUrl::toPercentEncoding(token)),
            true};
}

QImage qr_image(const QString& text, int margin)
{
    const QByteArray data = text.toUtf8();
    // Version 0 lets the library take the smallest size that fits. It returns null for empty or
    // too long text; otherwise the code belongs to the caller and has to be freed.
    QRcode* code = QRcode_encodeString8bit(data.constData(), 0, QR_ECLEVEL_M);
    if (!code)
        return {};
    constexpr int scale = 10;
    const int modules = code->width;
    // The margin counts on both sides: 21 modules with margin 4 give (21 + 8) * 10 = 290 pixels.
    const int side = (modules + 2 * margin) * scale;
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    for (int y = 0; y < modules; ++y)
        for (int x = 0; x < modules; ++x)
            if (code->data[y * modules + x] & 1)
                p.fillRect((x + margin) * scale, (y + margin) * scale, scale, scale, Qt::black);
    // Painting has to end before the image is handed out.
    p.end();
    QRcode_free(code);
    return image;
}

QString qr_png_base64(const QString& text)
{
    const QImage image = qr_image(text, 4);
    if (image.isNull())
        return {};
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG"))
        return {};
    return QString::fromLatin1(png.toBase64());
}

bool probe_gateway(const QString& gateway)
{
    http::Request request;
    request.url = gateway + QLatin1Char('/');
    request.anonymous = true;
    request.timeout = std::chrono::milliseconds(interval_ms("forms.GATEWAY_TIMEOUT", 3000));
    // The answer's body is not used, so it is capped at 1 MiB.
    request.max_body = 1 << 20;
    const http::Result result = http::perform(request);
    return result.answered() && result.response.status == 200;
}

QJsonObject delivery_body(const QString& method, const QString& link, const QString& form_title,
                          const QString& to, const QJsonObject& patient)
{
    QJsonObject body{{QStringLiteral("method"), method},
                     {QStringLiteral("form_url"), link.trimmed()},
                     {QStringLiteral("form_name"), form_title.isEmpty() ? QStringLiteral("Formular") : form_title},
                     {QStringLiteral("to"), to},
                     {QStringLiteral("to_name"), patient_to_name(patient)}};
    // The picture encodes the same trimmed link as form_url. If encoding fails, the key is still
    // sent with an empty text.
    if (method == QLatin1String("email"))
        body.insert(QStringLiteral("qr_code_b64"), qr_png_base64(link.trimmed()));
    return body;
}

} // namespace quendal::forms::online
