#pragma once

#include <QImage>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <functional>
#include <optional>

class QWidget;

// The client's side of online forms: the token request, the link, delivery,
// QR codes and the gateway probe. The server makes tokens and sends links.
namespace quendal::forms::online {

// POST "forms/tokens" body. Without a patient `patient_number` is null (the
// key stays); `max_uses` 1 only for a one-shot link.
QJsonObject token_body(const QJsonValue& form_id, const std::optional<QJsonObject>& patient, bool one_shot);
// The same body as the editor sends it: the patient number, never max_uses.
QJsonObject editor_token_body(const QJsonValue& form_id, const QString& patnum);
// POSTs the body to "forms/tokens" on a worker; `done` gets, on the GUI
// thread while `parent` exists, the answer when it holds a token, else
// nullopt after the failure's warning on `parent`.
void request_token(QWidget* parent, const QJsonObject& body, std::function<void(const std::optional<QJsonObject>&)> done);

// The patient's contact data, blanks trimmed; empty when there is none.
QString patient_email(const QJsonObject& patient);
QString patient_mobile(const QJsonObject& patient);
// "<prename> <name>" trimmed, else "Patient/in".
QString patient_to_name(const QJsonObject& patient);

// The form gateway: local gateway_url, else the base address on port 8080,
// else http://127.0.0.1:8080. No trailing "/".
QString gateway_address();

struct Link {
    QString url;
    bool local = false; // built by the client: reachable only inside the practice
};
// The answer's trimmed form_url, else "<gateway>/form/<id>?token=<token>".
Link build_link(const QJsonObject& token_answer, const QJsonValue& form_id, const QString& gateway);

// Black on white, smallest version, level M, 10 px per module and a quiet
// zone of `margin` modules. Null image when the text cannot be encoded.
QImage qr_image(const QString& text, int margin);
// The e-mail delivery's code: PNG, quiet zone 4, standard Base64; empty on failure.
QString qr_png_base64(const QString& text);

// GET "<gateway>/" without the bearer token: true only for a 200 within
// "forms.GATEWAY_TIMEOUT" (3 s).
bool probe_gateway(const QString& gateway);

// POST "forms/tokens/<id>/deliver" body.
QJsonObject delivery_body(const QString& method, const QString& link, const QString& form_title,
                          const QString& to, const QJsonObject& patient);

} // namespace quendal::forms::online
