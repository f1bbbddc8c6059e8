/*
 * Serves a practice's forms from memory through a JSON API on the given server, and runs a second
 * server, the gateway, with the HTML pages on which a patient fills a form in. The handlers of
 * both servers share one FormState and take its lock before touching it. A link starts at POST
 * forms/tokens, which stores the hash of a new token. The gateway's GET checks that token and
 * draws the form; its POST checks it again, turns the fields into JSON answers, counts the use and
 * hands the result to the submission sink. keepState saves and restores the shared state around
 * restarts.
 */
#include "tools/demo_server/demo_forms.h"
#include "tools/demo_server/demo_versions.h"

#include "tools/demo_server/demo_store.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>

#include <algorithm>
#include <memory>

namespace quendal::demo {

using test::FakeServer;
using test::RecordedRequest;
using test::Reply;

namespace {

// Seed ids stay far below 100, where the counters in FormState begin, so a new entry can't collide
// with a seeded one. The "fields" of a preset come in two shapes: a list of field definitions
// (preset 1) or an object from field id to answer (preset 2). Presets are stored and returned
// unchanged, so code that reads them has to accept both.
const char kFormSeed[] = R"json({
  "categories": [
    {"id": 1, "name": "Anamnese", "description": "Vor dem ersten Termin", "icon": "🩺", "color": "#2563eb", "sort_order": 1},
    {"id": 2, "name": "Einwilligungen", "description": "", "icon": "✍️", "color": "#16a34a", "sort_order": 2}
  ],
  "forms": [
    {"id": 1, "title": "Anamnesebogen Erwachsene", "description": "Bitte vor dem ersten Termin ausfüllen.",
     "status": "Aktiv", "category_id": 1, "must_be_completed": true, "is_important": true,
     "fields": [
       {"id": "kopf", "type": "heading", "label": "Willkommen in der {{praxis_name}}", "heading_level": "h2",
        "required": false, "placeholder": "", "default": ""},
       {"id": "name", "type": "text", "label": "Name, Vorname", "required": true, "placeholder": "Mustermann, Erika", "default": ""},
       {"id": "geburt", "type": "date", "label": "Geburtsdatum", "required": true, "placeholder": "", "default": ""},
       {"id": "block_gesundheit", "type": "block", "label": "", "block_title": "Gesundheit",
        "block_description": "Angaben zu Vorerkrankungen", "required": false, "placeholder": "", "default": ""},
       {"id": "allergien", "type": "radio", "label": "Haben Sie Allergien?", "options": ["Ja", "Nein"],
        "required": true, "placeholder": "", "default": ""},
       {"id": "allergien_welche", "type": "textarea", "label": "Welche Allergien?", "required": false,
        "placeholder": "z. B. Penicillin", "default": "",
        "show_if": {"field": "allergien", "operator": "equals", "value": "Ja"}},
       {"id": "gewicht", "type": "number", "label": "Gewicht (kg)", "required": false, "placeholder": "70", "default": ""}
     ],
     "alert_rules": [
       {"field_id": "allergien", "condition": "equals", "value": "Ja", "message": "Allergien im Befund prüfen",
        "severity": "warning"}
     ]},
    {"id": 2, "title": "Einwilligung Datenschutz", "description": "", "status": "Aktiv", "category_id": 2,
     "must_be_completed": true, "is_important": false,
     "fields": [
       {"id": "text", "type": "textbaustein", "label": "Hinweis", "content": "Die {{praxis_name}} verarbeitet Ihre Daten nach DSGVO.",
        "required": false, "placeholder": "", "default": ""},
       {"id": "zustimmung", "type": "checkbox", "label": "Einverständnis", "options": [], "max_selections": 0,
        "required": true, "placeholder": "Ich stimme zu", "default": ""},
       {"id": "unterschrift", "type": "signature", "label": "Unterschrift", "required": true, "placeholder": "", "default": ""}
     ]},
    {"id": 3, "title": "Reiseanamnese", "description": "Vor der reisemedizinischen Beratung", "status": "Entwurf",
     "category_id": 1, "must_be_completed": false, "is_important": false,
     "fields": [
       {"id": "ziel", "type": "text", "label": "Reiseziel", "required": true, "placeholder": "", "default": ""}
     ]},
    {"id": 4, "title": "Rückmeldebogen", "description": "Wie zufrieden waren Sie?", "status": "Entwurf",
     "category_id": null, "must_be_completed": false, "is_important": false,
     "fields": [
       {"id": "zufrieden", "type": "select", "label": "Wie zufrieden waren Sie?", "options": ["Sehr", "Etwas", "Nicht"],
        "required": false, "placeholder": "Bitte wählen …", "default": ""}
     ]}
  ],
  "presets": [
    {"id": 1, "name": "Kontaktdaten", "description": "Telefon und E-Mail für Rückfragen",
     "fields": [
       {"id": "q1", "type": "radio", "label": "Dürfen wir Sie anrufen?", "options": ["Ja", "Nein"],
        "required": false, "placeholder": "", "default": ""},
       {"id": "q2", "type": "text", "label": "Telefonnummer", "required": false, "placeholder": "", "default": "",
        "show_if": {"field": "q1", "operator": "equals", "value": "Ja"}}
     ]},
    {"id": 2, "name": "Standardantworten Anamnese", "description": "Antwortvorlage für Rückmeldungen",
     "fields": {"allergien": "Nein", "gewicht": "70"}}
  ],
  "praxis": {"praxis_name": "Hausarztpraxis am Lindenhof", "telefon": "0761 555120", "fax": "0761 555129",
             "strasse": "Lindenstraße 12", "ort": "79098 Freiburg im Breisgau"}
})json";

// Shared by the API handlers, the gateway handlers and the save and load functions given to
// keepState. The lock guards every other member. It is not recursive, so code that holds it must
// not call anything that takes it again.
struct FormState {
    QMutex lock;
    QJsonArray categories;
    QJsonArray forms;
    QJsonArray presets;
    QJsonObject praxis;
    // The counters only go up, so the id of a deleted form is not given out again. They are saved
    // with the state, which keeps this true after a restart.
    int next_form = 100;
    int next_category = 100;
    int next_preset = 100;
    int next_token = 1;
    QSet<int> tokens; // ids of the tokens made, for delivery
    struct Token {
        int form_id = 0;
        QString patient_number; // empty: a general link
        QDateTime expires;
        int max_uses = 0; // 0: no limit
        // Goes up when a filled-in form is accepted. Opening the page or sending an incomplete
        // form doesn't count.
        int uses = 0;
    };
    QHash<QString, Token> by_token; // by token_key(): the links themselves are not kept
};

// SHA-256 as 64 hex digits. Creating a link and looking one up must both go through here, and the
// saved state uses the same keys, so a change to the hash would make the links already given out
// unfindable.
QString token_key(const QString& token)
{
    return QString::fromLatin1(QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// The gateways of the seeded servers, for formGatewayUrl.
QMutex g_gateway_lock;
// Keyed by the address of the API server. The weak pointer doesn't keep a gateway alive: once its
// owner is gone, lock() gives null and the entry counts as absent.
QHash<const FakeServer*, std::weak_ptr<FakeServer>> g_gateways;

// toHtmlEscaped also replaces double quotes, so the result fits both between tags and inside the
// double-quoted attributes used below.
QString html_esc(const QString& text)
{
    return text.toHtmlEscaped();
}

// "{{key}}" in a form's texts: the practice details.
QString with_details(QString text, const QJsonObject& praxis)
{
    // "Willkommen in der {{praxis_name}}" becomes "Willkommen in der Hausarztpraxis am Lindenhof".
    // A key that the details lack stays in the text as written. The result is plain text, so
    // callers escape it afterwards, which covers the inserted values too.
    for (auto it = praxis.begin(); it != praxis.end(); ++it)
        text.replace(QStringLiteral("{{") + it.key() + QStringLiteral("}}"), it.value().toString());
    return text;
}

// These three types only show text and carry no answer. An unknown type counts as input, which
// matches form_body, where it ends up as a text box.
bool is_input(const QString& type)
{
    return type != QLatin1String("heading") && type != QLatin1String("textbaustein") && type != QLatin1String("block");
}

// The title is plain text and is escaped here; the body must already be finished HTML.
QByteArray html_page(const QString& title, const QString& body)
{
    // Both values go into one arg() call, which fills the markers in a single pass. With two
    // chained calls, a "%2" inside the title would be taken for the place of the body. The "100%;"
    // in the style is left alone, as no digit follows the percent sign.
    return QStringLiteral("<!DOCTYPE html><html lang=\"de\"><head><meta charset=\"utf-8\">"
                          "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                          "<title>%1</title><style>body{font-family:sans-serif;max-width:40em;margin:2em auto;padding:0 1em}"
                          "label{display:block;font-weight:bold;margin-top:1em}input[type=text],input[type=date],"
                          "input[type=number],textarea,select{width:100%;box-sizing:border-box;padding:.4em}"
                          ".opt{font-weight:normal}.fehler{color:#c0392b}canvas{border:1px solid #888;touch-action:none}"
                          "</style></head><body>%2</body></html>")
        .arg(html_esc(title), body)
        .toUtf8();
}

Reply page_reply(const QString& title, const QString& body, int status = 200)
{
    return Reply::raw(html_page(title, body), "text/html; charset=utf-8", status);
}

// Takes plain text and escapes it, so callers must not escape it first.
Reply message_page(const QString& text, int status)
{
    return page_reply(QStringLiteral("Formular"), QStringLiteral("<h1>Formular</h1><p>%1</p>").arg(html_esc(text)), status);
}

// The fill-in page: every text escaped; the signature pad writes its
// picture into a hidden field.
QString form_body(const QJsonObject& form, const QJsonObject& praxis, const QString& action,
                  const QHash<QString, QStringList>& values, const QString& error)
{
    // On a first visit values and error are empty. After an incomplete submission they hold what
    // was sent and which fields are missing, so the patient doesn't have to type it all again.
    QString out = QStringLiteral("<p>%1</p><h1>%2</h1>")
                      .arg(html_esc(praxis.value(QStringLiteral("praxis_name")).toString()),
                           html_esc(form.value(QStringLiteral("title")).toString()));
    if (const QString d = form.value(QStringLiteral("description")).toString(); !d.isEmpty())
        out += QStringLiteral("<p>%1</p>").arg(html_esc(with_details(d, praxis)));
    if (!error.isEmpty())
        out += QStringLiteral("<p class=\"fehler\">%1</p>").arg(html_esc(error));
    out += QStringLiteral("<form method=\"post\" action=\"%1\">").arg(html_esc(action));
    bool signature = false;
    for (const QJsonValue& v : form.value(QStringLiteral("fields")).toArray()) {
        const QJsonObject f = v.toObject();
        const QString id = f.value(QStringLiteral("id")).toString();
        const QString type = f.value(QStringLiteral("type")).toString();
        // Ready-made HTML: details are filled in first, then the text is escaped, then the star
        // for a required field is added. Escaping it again further down would show the entities as
        // text.
        const QString label = html_esc(with_details(f.value(QStringLiteral("label")).toString(), praxis))
                              + (f.value(QStringLiteral("required")).toBool() ? QStringLiteral(" *") : QString());
        // value() gives an empty list for an unknown id and an empty string for an empty list, so
        // a field without an answer needs no check of its own.
        const QString value = values.value(id).value(0);
        const QString name = html_esc(id);
        if (type == QLatin1String("heading")) {
            // Reads the label afresh, since the prepared one may end in the star for required
            // fields.
            out += QStringLiteral("<h2>%1</h2>").arg(html_esc(with_details(f.value(QStringLiteral("label")).toString(), praxis)));
        } else if (type == QLatin1String("block")) {
            out += QStringLiteral("<h2>%1</h2><p>%2</p>")
                       .arg(html_esc(f.value(QStringLiteral("block_title")).toString()),
                            html_esc(f.value(QStringLiteral("block_description")).toString()));
        } else if (type == QLatin1String("textbaustein")) {
            out += QStringLiteral("<p>%1</p>").arg(html_esc(with_details(f.value(QStringLiteral("content")).toString(), praxis)));
        } else if (type == QLatin1String("textarea")) {
            out += QStringLiteral("<label for=\"%1\">%2</label><textarea id=\"%1\" name=\"%1\" rows=\"4\">%3</textarea>")
                       .arg(name, label, html_esc(value));
        } else if (type == QLatin1String("radio") || type == QLatin1String("select")
                   || (type == QLatin1String("checkbox") && !f.value(QStringLiteral("options")).toArray().isEmpty())) {
            const QJsonArray options = f.value(QStringLiteral("options")).toArray();
            out += QStringLiteral("<label>%1</label>").arg(label);
            // The first entry shows the placeholder and has an empty value. If it stays selected,
            // the field arrives as an empty string and counts as unanswered.
            if (type == QLatin1String("select"))
                out += QStringLiteral("<select name=\"%1\"><option value=\"\">%2</option>")
                           .arg(name, html_esc(f.value(QStringLiteral("placeholder")).toString()));
            for (const QJsonValue& o : options) {
                const QString option = html_esc(o.toString());
                // Compares the raw option with the raw answer. The escaped text would not match
                // for an option such as "A & B". contains() also covers several ticked boxes.
                const bool chosen = values.value(id).contains(o.toString());
                if (type == QLatin1String("select"))
                    out += QStringLiteral("<option%2>%1</option>").arg(option, chosen ? QStringLiteral(" selected") : QString());
                else
                    out += QStringLiteral("<span class=\"opt\"><input type=\"%4\" name=\"%1\" value=\"%2\"%3> %2</span><br>")
                               .arg(name, option, chosen ? QStringLiteral(" checked") : QString(),
                                    type == QLatin1String("radio") ? QStringLiteral("radio") : QStringLiteral("checkbox"));
            }
            if (type == QLatin1String("select"))
                out += QStringLiteral("</select>");
        } else if (type == QLatin1String("checkbox")) {
            // A checkbox without options is a single yes. Its placeholder is the sentence beside
            // the box, so the seeded consent field reads "Einverständnis *: Ich stimme zu". A
            // browser sends nothing for an unticked box, so here any non-empty value means ticked.
            out += QStringLiteral("<label class=\"opt\"><input type=\"checkbox\" name=\"%1\" value=\"ja\"%3> %2</label>")
                       .arg(name, label + QStringLiteral(": ") + html_esc(f.value(QStringLiteral("placeholder")).toString()),
                            value.isEmpty() ? QString() : QStringLiteral(" checked"));
        } else if (type == QLatin1String("signature")) {
            // Remembered so that the script is added once after the form, however many pads there
            // are.
            signature = true;
            // The canvas itself is not submitted. data-for names the hidden input that the script
            // fills. That input starts out empty even when the page is shown again after an error,
            // so the signature then has to be drawn anew.
            out += QStringLiteral("<label>%2</label><canvas class=\"pad\" data-for=\"%1\" width=\"360\" height=\"120\"></canvas>"
                                  "<input type=\"hidden\" id=\"%1\" name=\"%1\" value=\"\">")
                       .arg(name, label);
        } else {
            // Only date and number are passed on as the input's type; any other type name becomes
            // a text box.
            const QString input = type == QLatin1String("date") || type == QLatin1String("number") ? type : QStringLiteral("text");
            out += QStringLiteral("<label for=\"%1\">%2</label><input type=\"%5\" id=\"%1\" name=\"%1\" value=\"%3\" placeholder=\"%4\">")
                       .arg(name, label, html_esc(value), html_esc(f.value(QStringLiteral("placeholder")).toString()), input);
        }
    }
    out += QStringLiteral("<p><button type=\"submit\">Absenden</button></p></form>");
    // The script runs after the pads are in the page, so its query finds them. Pointer positions
    // are made relative to the canvas: at clientX 150 with the canvas starting at 100, the line
    // goes to x = 50. Each lift of the pointer writes the whole picture, so a signature of several
    // strokes ends up complete.
    if (signature)
        out += QStringLiteral(
            "<script>document.querySelectorAll('canvas.pad').forEach(function(c){var x=c.getContext('2d'),d=false;"
            "x.lineWidth=2;function p(e){var r=c.getBoundingClientRect();return[e.clientX-r.left,e.clientY-r.top];}"
            "c.onpointerdown=function(e){d=true;x.beginPath();x.moveTo.apply(x,p(e));};"
            "c.onpointermove=function(e){if(d){x.lineTo.apply(x,p(e));x.stroke();}};"
            "c.onpointerup=function(){d=false;document.getElementById(c.dataset.for).value=c.toDataURL('image/png');};});"
            "</script>");
    return out;
}

// One answer as JSON text: choices as a list, a single box as a flag, a
// number field as a number when it reads as one, a signature only as a picture.
QByteArray answer_json(const QJsonObject& f, const QStringList& sent)
{
    const QString type = f.value(QStringLiteral("type")).toString();
    QJsonValue v;
    if (type == QLatin1String("checkbox")) {
        // No options means one box and a true or false answer. With options the answer is a list,
        // which is empty if nothing was ticked.
        if (f.value(QStringLiteral("options")).toArray().isEmpty())
            v = !sent.value(0).isEmpty();
        else
            v = QJsonArray::fromStringList(sent);
    } else if (type == QLatin1String("number")) {
        bool ok = false;
        // A decimal comma is accepted: "70,5" becomes "70.5" and is stored as the number 70.5.
        // Text that doesn't parse, such as "1.234,5", which turns into "1.234.5", is kept as the
        // trimmed text instead of being lost.
        const double n = sent.value(0).trimmed().replace(QLatin1Char(','), QLatin1Char('.')).toDouble(&ok);
        v = ok ? QJsonValue(n) : QJsonValue(sent.value(0).trimmed());
    } else if (type == QLatin1String("signature")) {
        // The pattern covers the whole value, so only a base64 PNG or JPEG data URL gets through.
        // Anything else becomes an empty string, which a required signature field then reports as
        // missing.
        static const QRegularExpression picture(QStringLiteral("^data:image/(png|jpeg);base64,[A-Za-z0-9+/=]+$"));
        v = picture.match(sent.value(0)).hasMatch() ? sent.value(0) : QString();
    } else {
        // Longer text is cut to its first 10000 UTF-16 units without an error.
        v = sent.value(0).left(10000);
    }
    // A QJsonDocument holds a list or an object, not a bare value. So the value is wrapped in a
    // list and the brackets are cut off again: ["Ja"] becomes "Ja", still with its quotes.
    return QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
}

// The sink arrives by reference, but the POST handler captures a copy, so the caller's object need
// not outlive this call.
void add_gateway_routes(FakeServer& gateway, const std::shared_ptr<FormState>& state, const SubmissionSink& file)
{
    gateway.on("GET", "", [state](const RecordedRequest&) {
        QMutexLocker l(&state->lock);
        return page_reply(QStringLiteral("Formular-Dienst"),
                          QStringLiteral("<h1>Formular-Dienst</h1><p>%1</p>")
                              .arg(html_esc(state->praxis.value(QStringLiteral("praxis_name")).toString())));
    });
    // The token of a request for form `id`, when it may still be used.
    const auto check = [state](const RecordedRequest& req, int id, QString* why) -> FormState::Token* {
        // The caller must hold the lock, and may use the returned pointer only while holding it,
        // since it points into by_token. An unknown token and one made for another form get the
        // same message, so the reply doesn't tell which of the two it was.
        const auto it = state->by_token.find(token_key(req.queryValue(QStringLiteral("token"))));
        if (it == state->by_token.end() || it->form_id != id) {
            *why = QStringLiteral("Dieser Link ist ungültig.");
            return nullptr;
        }
        // With max_uses 1 the link still works at 0 uses and is refused at 1. With max_uses 0 only
        // the expiry counts.
        if (QDateTime::currentDateTimeUtc() > it->expires || (it->max_uses > 0 && it->uses >= it->max_uses)) {
            *why = QStringLiteral("Dieser Link ist abgelaufen oder wurde bereits verwendet. Bitte wenden Sie sich an die Praxis.");
            return nullptr;
        }
        return &*it;
    };
    // An empty object stands for "not found", which callers test with isEmpty(). The caller must
    // hold the lock.
    const auto form_of = [state](int id) -> QJsonObject {
        for (const QJsonValue& v : std::as_const(state->forms))
            if (v.toObject().value(QStringLiteral("id")).toInt(-1) == id)
                return v.toObject();
        return {};
    };
    // The page posts back to its own address and must carry the token along, or the POST would
    // fail the check. The token is filled in last, so percent signs from its encoding can't be
    // mistaken for markers.
    const auto action = [](const RecordedRequest& req, int id) {
        return QStringLiteral("/form/%1?token=%2")
            .arg(id)
            .arg(QString::fromLatin1(QUrl::toPercentEncoding(req.queryValue(QStringLiteral("token")))));
    };
    gateway.onRegex("GET", "form/([0-9]+)", [state, check, form_of, action](const RecordedRequest& req) {
        const int id = req.captures.value(0).toInt();
        QMutexLocker l(&state->lock);
        QString why;
        if (!check(req, id, &why))
            return message_page(why, 403);
        const QJsonObject form = form_of(id);
        // Deleting a form leaves its tokens in place, so a link that passes the check can still
        // lead to a form that is gone.
        if (form.isEmpty())
            return message_page(QStringLiteral("Dieses Formular gibt es nicht mehr."), 404);
        return page_reply(form.value(QStringLiteral("title")).toString(),
                          form_body(form, state->praxis, action(req, id), {}, QString()));
    });
    gateway.onRegex("POST", "form/([0-9]+)", [state, check, form_of, action, file](const RecordedRequest& req) {
        const int id = req.captures.value(0).toInt();
        // A group of checkboxes sends the same key once per ticked box. They are collected under
        // one key, so a=x&a=y gives the list x, y.
        QHash<QString, QStringList> values;
        for (const auto& [key, value] : req.form)
            values[key].append(value);
        QJsonObject head;
        // The answers are joined as text, which keeps them in the order of the form's fields; a
        // QJsonObject would sort them by key. The closing brace is added when the sink is called.
        QByteArray data = "{";
        {
            // Held from the check of the link to the counting of its use. Two submissions arriving
            // together therefore can't both take the last use of a link. The block ends before the
            // sink is called.
            QMutexLocker l(&state->lock);
            QString why;
            FormState::Token* token = check(req, id, &why);
            if (!token)
                return message_page(why, 403);
            const QJsonObject form = form_of(id);
            if (form.isEmpty())
                return message_page(QStringLiteral("Dieses Formular gibt es nicht mehr."), 404);
            QStringList missing;
            for (const QJsonValue& v : form.value(QStringLiteral("fields")).toArray()) {
                const QJsonObject f = v.toObject();
                const QString fid = f.value(QStringLiteral("id")).toString();
                // Only fields defined in the form are read from what was sent, so extra keys in
                // the request never reach the answers.
                if (fid.isEmpty() || !is_input(f.value(QStringLiteral("type")).toString()))
                    continue;
                const QByteArray answer = answer_json(f, values.value(fid));
                // The three ways answer_json writes "nothing": an empty text, an unticked box and
                // an empty choice. The number 0 is written as 0 and so satisfies a required field.
                const bool empty = answer == "\"\"" || answer == "false" || answer == "[]";
                if (empty && f.value(QStringLiteral("required")).toBool())
                    missing << with_details(f.value(QStringLiteral("label")).toString(), state->praxis);
                // The text starts as a lone "{", so a size above 1 means that an answer is already
                // there and a comma is due.
                if (data.size() > 1)
                    data += ',';
                // The id goes through the same list trick as the answer, so quotes or backslashes
                // in it are escaped.
                data += QJsonDocument(QJsonArray{fid}).toJson(QJsonDocument::Compact).mid(1).chopped(1) + ':' + answer;
            }
            // Returns before the use is counted, so an incomplete form doesn't use up a link that
            // works only once.
            if (!missing.isEmpty())
                return page_reply(form.value(QStringLiteral("title")).toString(),
                                  form_body(form, state->praxis, action(req, id), values,
                                            QStringLiteral("Bitte füllen Sie noch aus: ") + missing.join(QStringLiteral(", "))),
                                  422);
            // Also comes before the count: without a sink nobody receives the form, and the link
            // stays usable.
            if (!file)
                return message_page(QStringLiteral("Das Formular kann gerade nicht angenommen werden."), 503);
            ++token->uses;
            // The patient number goes out as a JSON number, "1042" as 1042, and as null for a
            // general link.
            head = QJsonObject{{QStringLiteral("patnum"), token->patient_number.isEmpty()
                                                              ? QJsonValue()
                                                              : QJsonValue(token->patient_number.toLongLong())},
                               {QStringLiteral("form_id"), id},
                               {QStringLiteral("form_title"), form.value(QStringLiteral("title"))}};
        }
        // Called without the lock, so a slow sink doesn't hold up other requests, and one that
        // reaches this state again doesn't deadlock. A form without input fields yields "{}".
        file(head, data + '}');
        return message_page(QStringLiteral("Vielen Dank! Ihre Angaben sind in der Praxis angekommen."), 200);
    });
}

// Gives the position or -1. An entry without an id reads as -1 and so can't match an id from a
// request path, which is made of digits. The position holds only while the lock is held, because a
// removal shifts the entries behind it.
qsizetype find_by_id(const QJsonArray& list, int id)
{
    for (qsizetype i = 0; i < list.size(); ++i)
        if (list.at(i).toObject().value(QStringLiteral("id")).toInt(-1) == id)
            return i;
    return -1;
}

} // namespace

QString formGatewayUrl(const FakeServer& server)
{
    QMutexLocker l(&g_gateway_lock);
    // Empty for a server without an entry, for a gateway already destroyed and for one that isn't
    // running. chopped(1) takes off the slash at the end of the base URL.
    const std::shared_ptr<FakeServer> gateway = g_gateways.value(&server).lock();
    return gateway && gateway->isRunning() ? gateway->baseUrl().chopped(1) : QString();
}

void addFormRoutes(FakeServer& server, SubmissionSink file_submission)
{
    // The handlers and the keepState functions each hold a shared pointer, so the state lives as
    // long as the last of them.
    auto state = std::make_shared<FormState>();
    // The seed is in place before keepState is called; loading it afterwards could overwrite
    // restored data.
    const QJsonObject seed = QJsonDocument::fromJson(kFormSeed).object();
    state->categories = seed.value(QStringLiteral("categories")).toArray();
    state->forms = seed.value(QStringLiteral("forms")).toArray();
    state->presets = seed.value(QStringLiteral("presets")).toArray();
    state->praxis = seed.value(QStringLiteral("praxis")).toObject();
    // Forms, their parts and the links given out outlive a restart (a
    // patient's link still opens its form); a kept state replaces the seed.
    keepState(
        server, QStringLiteral("forms"),
        [state]() -> QJsonValue {
            // Saving takes the lock itself, so a save must not be started by code that already
            // holds it.
            QMutexLocker l(&state->lock);
            QJsonArray ids;
            for (int id : std::as_const(state->tokens))
                ids.append(id);
            QJsonObject links;
            // The keys are the token hashes, so the saved data can recognise a link but not
            // rebuild it. The expiry is written in ISO form to whole seconds.
            for (auto it = state->by_token.cbegin(); it != state->by_token.cend(); ++it)
                links.insert(it.key(), QJsonObject{{QStringLiteral("form_id"), it->form_id},
                                                   {QStringLiteral("patient_number"), it->patient_number},
                                                   {QStringLiteral("expires"), it->expires.toString(Qt::ISODate)},
                                                   {QStringLiteral("max_uses"), it->max_uses},
                                                   {QStringLiteral("uses"), it->uses}});
            return QJsonObject{{QStringLiteral("categories"), state->categories},
                               {QStringLiteral("forms"), state->forms},
                               {QStringLiteral("presets"), state->presets},
                               {QStringLiteral("praxis"), state->praxis},
                               {QStringLiteral("token_ids"), ids},
                               {QStringLiteral("links"), links},
                               {QStringLiteral("next"), QJsonObject{{QStringLiteral("form"), state->next_form},
                                                                    {QStringLiteral("category"), state->next_category},
                                                                    {QStringLiteral("preset"), state->next_preset},
                                                                    {QStringLiteral("token"), state->next_token}}}};
        },
        [state](const QJsonValue& v) {
            QMutexLocker l(&state->lock);
            state->categories = v[QStringLiteral("categories")].toArray();
            state->forms = v[QStringLiteral("forms")].toArray();
            state->presets = v[QStringLiteral("presets")].toArray();
            // Missing practice details leave the present ones in place, whereas a missing list of
            // categories, forms or presets becomes empty.
            state->praxis = v[QStringLiteral("praxis")].toObject(state->praxis);
            // Cleared first, as is by_token below, so that loading replaces the tokens and doesn't
            // mix them with earlier ones.
            state->tokens.clear();
            for (const QJsonValue& id : v[QStringLiteral("token_ids")].toArray())
                state->tokens.insert(id.toInt());
            state->by_token.clear();
            const QJsonObject links = v[QStringLiteral("links")].toObject();
            for (auto it = links.begin(); it != links.end(); ++it) {
                const QJsonObject o = it.value().toObject();
                FormState::Token t;
                t.form_id = o.value(QStringLiteral("form_id")).toInt();
                t.patient_number = o.value(QStringLiteral("patient_number")).toString();
                t.expires = QDateTime::fromString(o.value(QStringLiteral("expires")).toString(), Qt::ISODate);
                t.max_uses = o.value(QStringLiteral("max_uses")).toInt();
                t.uses = o.value(QStringLiteral("uses")).toInt();
                // An entry whose expiry can't be read is dropped, and its link is then answered as
                // invalid.
                if (t.expires.isValid())
                    state->by_token.insert(it.key(), t);
            }
            const QJsonObject next = v[QStringLiteral("next")].toObject();
            // A counter missing from the saved data keeps its current value, 100 for a fresh
            // state, which is still above the seed ids.
            state->next_form = next.value(QStringLiteral("form")).toInt(state->next_form);
            state->next_category = next.value(QStringLiteral("category")).toInt(state->next_category);
            state->next_preset = next.value(QStringLiteral("preset")).toInt(state->next_preset);
            state->next_token = next.value(QStringLiteral("token")).toInt(state->next_token);
        });
    const QString GET = QStringLiteral("GET"), POST = QStringLiteral("POST"), PATCH = QStringLiteral("PATCH"),
                  DEL = QStringLiteral("DELETE");

    server.on(GET, QStringLiteral("forms/"), [state](const RecordedRequest&) {
              QMutexLocker l(&state->lock);
              return Reply::json(state->forms);
          }).requireAuth();
    server.on(POST, QStringLiteral("forms/"), [state](const RecordedRequest& req) {
              QJsonObject form = req.jsonObject();
              QMutexLocker l(&state->lock);
              // insert() overwrites an id sent by the client, so ids come only from the counter.
              // The first form created on a fresh state gets 100.
              form.insert(QStringLiteral("id"), state->next_form++);
              state->forms.append(form);
              return Reply::json(form);
          }).requireAuth();
    server.onRegex(GET, QStringLiteral("forms/([0-9]+)"), [state](const RecordedRequest& req) {
                  QMutexLocker l(&state->lock);
                  const qsizetype i = find_by_id(state->forms, req.captures.value(0).toInt());
                  return i < 0 ? Reply::error(404, QStringLiteral("Formular nicht gefunden")) : versioned(state->forms.at(i));
              }).requireAuth();
    server.onRegex(PATCH, QStringLiteral("forms/([0-9]+)"), [state](const RecordedRequest& req) {
                  QMutexLocker l(&state->lock);
                  const int id = req.captures.value(0).toInt();
                  const qsizetype i = find_by_id(state->forms, id);
                  if (i < 0)
                      return Reply::error(404, QStringLiteral("Formular nicht gefunden"));
                  // Checked under the same lock as the replacement below, so no other write can
                  // slip in between the comparison and the change.
                  if (const auto stale = staleWrite(req, state->forms.at(i)))
                      return *stale;
                  // The body takes the place of the stored form as a whole, so a key left out of
                  // the request is gone afterwards. The id is set from the path, whatever the body
                  // says.
                  QJsonObject form = req.jsonObject();
                  form.insert(QStringLiteral("id"), id);
                  state->forms.replace(i, form);
                  return versioned(form);
              }).requireAuth();
    server.onRegex(DEL, QStringLiteral("forms/([0-9]+)"), [state](const RecordedRequest& req) {
                  QMutexLocker l(&state->lock);
                  const qsizetype i = find_by_id(state->forms, req.captures.value(0).toInt());
                  if (i < 0)
                      return Reply::error(404, QStringLiteral("Formular nicht gefunden"));
                  // Tokens of the form stay behind; the gateway answers their links with 404 from
                  // now on.
                  state->forms.removeAt(i);
                  return Reply::json(QJsonObject{{QStringLiteral("ok"), true}});
              }).requireAuth();
    server.on(GET, QStringLiteral("forms/categories"), [state](const RecordedRequest&) {
              QMutexLocker l(&state->lock);
              return Reply::json(state->categories);
          }).requireAuth();
    server.on(POST, QStringLiteral("forms/categories"), [state](const RecordedRequest& req) {
              QJsonObject c = req.jsonObject();
              QMutexLocker l(&state->lock);
              c.insert(QStringLiteral("id"), state->next_category++);
              // Overrides any value sent. The seeded categories have 1 and 2, so a new one sorts
              // behind them.
              c.insert(QStringLiteral("sort_order"), 999);
              state->categories.append(c);
              return Reply::json(c);
          }).requireAuth();
    server.on(GET, QStringLiteral("forms/presets"), [state](const RecordedRequest&) {
              QMutexLocker l(&state->lock);
              return Reply::json(state->presets);
          }).requireAuth();
    server.on(POST, QStringLiteral("forms/presets"), [state](const RecordedRequest& req) {
              QJsonObject p = req.jsonObject();
              QMutexLocker l(&state->lock);
              p.insert(QStringLiteral("id"), state->next_preset++);
              state->presets.append(p);
              return Reply::json(p);
          }).requireAuth();
    server.on(GET, QStringLiteral("forms/praxis-angaben"), [state](const RecordedRequest&) {
              QMutexLocker l(&state->lock);
              return Reply::json(state->praxis);
          }).requireAuth();
    // The form gateway: where the client's rule looks (port 8080) when this
    // server has a port of its own, else a free one that the links name.
    // A form sent through the gateway (a use of its link, a new submission)
    // is on disk before the sender is told it arrived, as a change through
    // the server is.
    const auto routes = [state, &file_submission, weak = std::weak_ptr<DemoStore>(storeOf(server))](FakeServer& gw) {
        // The sink is captured by reference, which is enough because this lambda is only called
        // before addFormRoutes returns. The store is held weakly, so the gateway doesn't keep it
        // alive.
        add_gateway_routes(gw, state, file_submission);
        gw.setAnswerFilter([weak](const RecordedRequest& req, Reply& reply) {
            // Opening a page or a refused submission changes nothing that needs saving.
            if (req.method != QLatin1String("POST") || reply.status >= 400)
                return;
            // If the store is already gone, the reply goes out unchanged. If saving fails, the
            // thank-you page is replaced by a 507, so the sender isn't told that the form arrived.
            if (const auto kept = weak.lock(); kept && !kept->commit())
                reply = Reply::error(507, QStringLiteral("Das Formular konnte nicht gespeichert werden."));
        });
    };
    auto gateway = std::make_shared<FakeServer>(
        FakeServer::Options{.host = server.host(), .port = server.port() > 0 ? 8080 : 0});
    routes(*gateway);
    // Port 8080 may be taken, for example by a second demo server. Then a new gateway is made on a
    // free port, and the routes have to be added again because they belong to the discarded
    // object. If that fails too, the API still works, but formGatewayUrl gives an empty string.
    if (!gateway->start() && server.port() > 0) {
        gateway = std::make_shared<FakeServer>(FakeServer::Options{.host = server.host(), .port = 0});
        routes(*gateway);
        gateway->start();
    }
    {
        QMutexLocker l(&g_gateway_lock);
        // The map holds only a weak pointer. What keeps the gateway alive is the shared pointer
        // captured by the forms/tokens handler below, so that capture must stay although the
        // handler's body never uses it.
        g_gateways.insert(&server, gateway);
    }
    // Empty on port 8080, and also when the gateway isn't running. The token answer then has no
    // form_url.
    const QString public_base = gateway->isRunning() && gateway->port() != 8080 ? gateway->baseUrl() : QString();

    // Online links: a token per request, a token of 128 random bits; the
    // link's address only when the gateway is not where the client looks.
    server.on(POST, QStringLiteral("forms/tokens"), [state, gateway, public_base](const RecordedRequest& req) {
              const QJsonObject body = req.jsonObject();
              QMutexLocker l(&state->lock);
              // A missing form_id becomes -1 and ends in the 404 below, so no token is made for
              // it.
              const int form_id = body.value(QStringLiteral("form_id")).toInt(-1);
              if (find_by_id(state->forms, form_id) < 0)
                  return Reply::error(404, QStringLiteral("Formular nicht gefunden"));
              // The id and the token are separate: the id names the request in the deliver route,
              // while the token is what opens the form.
              const int id = state->next_token++;
              state->tokens.insert(id);
              // Two 64-bit values are 16 bytes, which makes 22 characters of base64 without
              // padding. They come from the system's random source, and the URL alphabet lets the
              // token stand in a link without further encoding.
              quint64 bits[2];
              QRandomGenerator::system()->fillRange(bits);
              const QString token = QString::fromLatin1(
                  QByteArray(reinterpret_cast<const char*>(bits), sizeof bits).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
              // No value gives 30 days, 0 gives 1 and 400 gives 365. The answer reports the number
              // actually used.
              const int days = std::clamp(body.value(QStringLiteral("expires_days")).toInt(30), 1, 365);
              FormState::Token record;
              record.form_id = form_id;
              // Going through QVariant accepts a number as well as a text, so 1042 and "1042" give
              // the same result. A missing or null value gives an empty string, which means a
              // general link.
              record.patient_number = body.value(QStringLiteral("patient_number")).toVariant().toString().trimmed();
              record.expires = QDateTime::currentDateTimeUtc().addDays(days);
              // A negative limit becomes 0 and so means no limit.
              record.max_uses = std::max(0, body.value(QStringLiteral("max_uses")).toInt(0));
              // From here on only the hash is kept. The answer below is the one place where the
              // token itself appears, so a lost link can't be looked up and needs a new token.
              state->by_token.insert(token_key(token), record);
              QJsonObject answer{{QStringLiteral("id"), id}, {QStringLiteral("token"), token},
                                 {QStringLiteral("expires_days"), days}};
              if (!public_base.isEmpty())
                  answer.insert(QStringLiteral("form_url"), QStringLiteral("%1form/%2?token=%3").arg(public_base).arg(form_id).arg(token));
              return Reply::json(answer, 201);
          }).requireAuth();
    server.onRegex(POST, QStringLiteral("forms/tokens/([0-9]+)/deliver"), [state](const RecordedRequest& req) {
              const QJsonObject body = req.jsonObject();
              QMutexLocker l(&state->lock);
              // Ids stay in this set after their link has expired or been used up, so this only
              // tells whether such a token was ever made.
              if (!state->tokens.contains(req.captures.value(0).toInt()))
                  return Reply::error(404, QStringLiteral("Token nicht gefunden"));
              const QString method = body.value(QStringLiteral("method")).toString();
              // Delivery needs one of the two methods, a recipient and the link. The link has to
              // come from the client, since the server no longer has the token. A complete request
              // is answered with success; nothing is sent or stored here.
              if ((method != QLatin1String("email") && method != QLatin1String("sms"))
                  || body.value(QStringLiteral("to")).toString().isEmpty()
                  || body.value(QStringLiteral("form_url")).toString().isEmpty())
                  return Reply::error(400, QStringLiteral("Ungültige Versandangaben"));
              return Reply::json(QJsonObject{{QStringLiteral("success"), true}});
          }).requireAuth();
}

} // namespace quendal::demo
