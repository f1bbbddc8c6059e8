/*
 * Turns a form's JSON into one HTML page. generate_form_html settles the colours, builds the
 * header and asks field_html for the markup of each field; fill then puts these pieces into the
 * fixed page text. The form also goes into the page as JSON, and the page's script walks that
 * definition to validate and collect, finding each input by prefix plus field id. The ids written
 * into the markup and those computed by the script therefore have to agree. Form texts are escaped
 * where they enter markup, because fill inserts its values as they are.
 */
#include "forms/export/html_export.h"

#include "core/fileutil.h"
#include "forms/look/branding.h"
#include "forms/model/form_model.h"
#include "forms/model/praxis_details.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>

namespace quendal::forms {
namespace {

// A field's element carries its id behind this prefix (id and name), so no
// field id can take one of the page's own ids or shadow a property of the
// form element ("submit", "addEventListener").
const char* const kFieldPrefix = "feld-";

// The page; @@NAME@@ marks are filled in one pass over this text only, so
// a form text can never bring in a mark of its own.
const char* const kPage = R"html(<!DOCTYPE html>
<html lang="de">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>@@TITLE@@</title>
<style>
* { box-sizing: border-box; }
body { margin: 0; padding: 24px 12px; font-family: -apple-system, "Segoe UI", Roboto, Helvetica, Arial, sans-serif;
       background: linear-gradient(135deg, @@PRIMARY@@ 0%, @@SECONDARY@@ 100%); min-height: 100vh; color: #1f2328; }
.card { max-width: 800px; margin: 0 auto; background: #ffffff; border-radius: 12px; overflow: hidden;
        box-shadow: 0 10px 30px rgba(0,0,0,0.2); }
.header { background: linear-gradient(135deg, @@PRIMARY@@ 0%, @@SECONDARY@@ 100%); color: #ffffff; text-align: center; padding: 28px 20px; }
.header img { max-height: 80px; max-width: 200px; margin-bottom: 12px; }
.header h1 { margin: 0 0 8px 0; font-size: 26px; }
.header p { margin: 4px 0; opacity: 0.95; white-space: pre-wrap; }
form { padding: 24px; }
.field { margin-bottom: 18px; }
.field > label.caption { display: block; font-weight: 600; margin-bottom: 6px; }
.req { color: #dc3545; margin-left: 3px; }
input[type=text], input[type=number], input[type=date], textarea, select {
  width: 100%; padding: 10px; border: 1px solid #d0d7de; border-radius: 6px; font-size: 15px; font-family: inherit; }
textarea { min-height: 90px; resize: vertical; }
input:focus, textarea:focus, select:focus { outline: none; border-color: @@PRIMARY@@; box-shadow: 0 0 0 2px @@PRIMARY@@; }
.invalid { border-color: #dc3545 !important; }
.choice { display: block; margin: 4px 0; }
.textblock { margin-bottom: 18px; background: #f6f8fa; border-left: 4px solid @@PRIMARY@@; padding: 12px 14px; border-radius: 4px; white-space: pre-wrap; }
hr { border: none; border-top: 1px solid #d0d7de; margin: 20px 0; }
.buttons { display: flex; gap: 12px; flex-wrap: wrap; margin-top: 24px; }
.buttons button { padding: 12px 20px; border: none; border-radius: 6px; font-size: 15px; cursor: pointer; }
#download { background: @@PRIMARY@@; color: #ffffff; }
#reset { background: #e9ecef; color: #1f2328; }
.note { display: none; margin-top: 16px; padding: 12px; border-radius: 6px; }
#error-note { background: #f8d7da; color: #842029; }
#success-note { background: #d1e7dd; color: #0f5132; }
</style>
</head>
<body>
<div class="card">
<div class="header">
@@HEADER@@
</div>
<form id="quendal-form">
@@FIELDS@@
<div class="buttons">
<button type="submit" id="download">Als JSON herunterladen</button>
<button type="reset" id="reset">Zuruecksetzen</button>
</div>
<div class="note" id="error-note">Bitte fuellen Sie alle Pflichtfelder aus.</div>
<div class="note" id="success-note">Daten erfolgreich als JSON heruntergeladen!</div>
</form>
</div>
<script type="application/json" id="form-definition">@@DEFINITION@@</script>
<script>
(function () {
  "use strict";
  var FIELD_PREFIX = "@@FIELD_PREFIX@@";
  var FORM = JSON.parse(document.getElementById("form-definition").textContent);
  var fields = Array.isArray(FORM.fields) ? FORM.fields : [];
  var form = document.getElementById("quendal-form");
  var errorNote = document.getElementById("error-note");
  var successNote = document.getElementById("success-note");
  var timers = {};
  function idOf(f) { return f && f.id !== undefined && f.id !== null ? String(f.id) : ""; }
  function elementOf(f) { return document.getElementById(FIELD_PREFIX + idOf(f)); }
  function typeOf(f) { return f && typeof f.type === "string" ? f.type : ""; }
  function show(note) {
    note.style.display = "block";
    clearTimeout(timers[note.id]);
    timers[note.id] = setTimeout(function () { note.style.display = "none"; }, 5000);
  }
  function radios(f) {
    return Array.prototype.filter.call(document.getElementsByName(FIELD_PREFIX + idOf(f)), function (e) {
      return e.type === "radio";
    });
  }
  function validate() {
    var ok = true;
    fields.forEach(function (f) {
      if (!f.required) return;
      var t = typeOf(f);
      if (t === "text" || t === "textarea") {
        var el = elementOf(f);
        if (!el) return;
        if (el.value.trim() === "") { el.classList.add("invalid"); ok = false; }
        else el.classList.remove("invalid");
      } else if (t === "radio") {
        var group = radios(f);
        if (group.length && !group.some(function (r) { return r.checked; })) ok = false;
      }
    });
    return ok;
  }
  function collect() {
    var data = {};
    fields.forEach(function (f) {
      var t = typeOf(f), id = idOf(f), el;
      if (t === "text" || t === "textarea" || t === "number" || t === "date" || t === "select") {
        el = elementOf(f);
        if (el) data[id] = el.value;
      } else if (t === "checkbox") {
        el = elementOf(f);
        if (el) data[id] = el.checked;
      } else if (t === "radio") {
        var chosen = radios(f).filter(function (r) { return r.checked; });
        data[id] = chosen.length ? chosen[0].value : null;
      }
    });
    return data;
  }
  form.addEventListener("submit", function (event) {
    event.preventDefault();
    if (!validate()) { show(errorNote); return; }
    var now = new Date();
    var answer = { form_title: FORM.title, timestamp: now.toISOString(), data: collect() };
    var name = String(FORM.title || "").replace(/[^a-zA-Z0-9]/g, "_") + "_" + now.toISOString().slice(0, 10) + ".json";
    var blob = new Blob([JSON.stringify(answer, null, 2)], { type: "application/json" });
    var link = document.createElement("a");
    link.href = URL.createObjectURL(blob);
    link.download = name;
    document.body.appendChild(link);
    link.click();
    document.body.removeChild(link);
    errorNote.style.display = "none";
    show(successNote);
  });
  form.addEventListener("reset", function () {
    errorNote.style.display = "none";
    successNote.style.display = "none";
    Array.prototype.forEach.call(document.querySelectorAll(".invalid"), function (e) { e.classList.remove("invalid"); });
  });
})();
</script>
</body>
</html>
)html";

// Copies the page from left to right and swaps known marks for their values; pos is the first
// character not yet copied. With the page a@@TITLE@@b and TITLE set to X, start is 1, end is 8 and
// pos moves to 10, which gives aXb.
QString fill(const QString& page, const QHash<QString, QString>& values)
{
    QString out;
    // Twice the page size is only a reserve against repeated reallocation; the string still grows
    // past it for a long form.
    out.reserve(page.size() * 2);
    qsizetype pos = 0;
    while (true) {
        const qsizetype start = page.indexOf(QLatin1String("@@"), pos);
        if (start < 0)
            break;
        // The search for the closing pair starts behind the opening one, or it would find the same
        // two characters again. An opening pair without a closing one ends the loop and is copied
        // with the tail.
        const qsizetype end = page.indexOf(QLatin1String("@@"), start + 2);
        if (end < 0)
            break;
        const QString name = page.mid(start + 2, end - start - 2);
        const auto it = values.constFind(name);
        // For an unknown name only the text up to and including the opening pair is copied, so the
        // closing pair can still open the next mark. With just TITLE known, @@X@@TITLE@@ becomes
        // @@X followed by the title.
        if (it == values.constEnd()) {
            out += page.mid(pos, start + 2 - pos);
            pos = start + 2;
            continue;
        }
        out += page.mid(pos, start - pos);
        out += *it;
        pos = end + 2;
    }
    // Copies what follows the last mark, or the whole page if there was none.
    out += page.mid(pos);
    return out;
}

// A missing key reaches json_text as an undefined value, so callers need no check of their own.
QString text(const QJsonObject& o, const char* key)
{
    return json_text(o.value(QLatin1String(key)));
}

// An option may be a plain value or an object. In an object the key "value" wins as soon as it
// exists, even when it holds null or an empty string; "label" is read only when that key is
// absent. field_html uses the result both as the value of the choice and as its visible text.
QString option_text(const QJsonValue& option)
{
    if (option.isObject()) {
        const QJsonObject o = option.toObject();
        return json_text(o.contains(QLatin1String("value")) ? o.value(QLatin1String("value"))
                                                            : o.value(QLatin1String("label")));
    }
    return json_text(option);
}

// dom_id must arrive already escaped, while the label is escaped here.
QString caption(const QJsonObject& f, const QString& dom_id, bool required)
{
    // Both texts go into one arg call, which replaces all places in a single pass. With two
    // chained calls a label containing %2 would be taken for a place to fill.
    QString out = QStringLiteral("<label class=\"caption\" for=\"%1\">%2").arg(dom_id, html_escape(text(f, "label")));
    if (required)
        out += QStringLiteral("<span class=\"req\">*</span>");
    return out + QStringLiteral("</label>\n");
}

// Gives the markup of one field. Headings, text blocks and separators are returned bare, inputs
// are wrapped in a div of class field, and a type without a branch here gives an empty string, so
// that field does not appear on the page.
QString field_html(const QJsonObject& f)
{
    const QString type = text(f, "type");
    // The prefix is added first and the whole id escaped after it. The browser undoes the escaping
    // when it reads the attribute, so the script can look the element up by prefix plus the raw
    // id. This holds as long as field_id gives the same text as idOf in the script.
    const QString id = html_escape(QLatin1String(kFieldPrefix) + field_id(f));
    // toBool is true only for the JSON value true; a missing key, the number 1 or the string
    // "true" gives false.
    const bool required = f.value(QLatin1String("required")).toBool();
    // The leading space lets the word follow the previous attribute directly. With it the browser
    // holds back the submit event while a field is empty; the script's validate adds the case of a
    // text made only of blanks, which the browser accepts.
    const QString req = required ? QStringLiteral(" required") : QString();
    const QString label = html_escape(text(f, "label"));
    const QString placeholder = html_escape(text(f, "placeholder"));

    if (type == QLatin1String("heading")) {
        QString level = text(f, "heading_level");
        // The level becomes the tag name and is not escaped, so only fixed values may pass.
        // Everything other than h1, h3 and h4, such as a missing level or h7, ends up as h2.
        if (level != QLatin1String("h1") && level != QLatin1String("h3") && level != QLatin1String("h4"))
            level = QStringLiteral("h2");
        return QStringLiteral("<%1>%2</%1>\n").arg(level, label);
    }
    if (type == QLatin1String("textbaustein"))
        return QStringLiteral("<div class=\"textblock\">%1</div>\n").arg(html_escape(text(f, "content")));
    if (type == QLatin1String("separator"))
        return QStringLiteral("<hr>\n");

    QString body;
    // These three types share their names with HTML input types, which is why type can be written
    // into the tag below without a mapping or escaping.
    if (type == QLatin1String("text") || type == QLatin1String("number") || type == QLatin1String("date")) {
        body = caption(f, id, required);
        // Only text inputs get a placeholder; for number and date the argument stays empty and
        // leaves no trace in the tag.
        const QString ph = type == QLatin1String("text") ? QStringLiteral(" placeholder=\"%1\"").arg(placeholder) : QString();
        body += QStringLiteral("<input type=\"%1\" id=\"%2\" name=\"%2\"%3%4>\n").arg(type, id, ph, req);
    } else if (type == QLatin1String("textarea")) {
        body = caption(f, id, required);
        body += QStringLiteral("<textarea id=\"%1\" name=\"%1\" placeholder=\"%2\"%3></textarea>\n").arg(id, placeholder, req);
    } else if (type == QLatin1String("checkbox")) {
        // One tick whatever options the field has.
        body = QStringLiteral("<label class=\"choice\"><input type=\"checkbox\" id=\"%1\" name=\"%1\"> %2</label>\n")
                   .arg(id, label);
    } else if (type == QLatin1String("radio")) {
        // The caption has no for attribute, because a radio group has no single element to point
        // to. The buttons below carry a name but no id, and the script gathers them by that name.
        body = QStringLiteral("<label class=\"caption\">%1%2</label>\n")
                   .arg(label, required ? QStringLiteral("<span class=\"req\">*</span>") : QString());
        // toArray gives an empty array when options is missing or not an array. The group then has
        // no buttons, validate lets it pass even if it is required, and collect records null.
        for (const QJsonValue& o : f.value(QLatin1String("options")).toArray()) {
            const QString v = html_escape(option_text(o));
            // Each button gets the required attribute; the browser judges the group by its shared
            // name, so one chosen button satisfies them all.
            body += QStringLiteral("<label class=\"choice\"><input type=\"radio\" name=\"%1\" value=\"%2\"%3> %2</label>\n")
                        .arg(id, v, req);
        }
    } else if (type == QLatin1String("select")) {
        body = caption(f, id, required);
        // The first option has an empty value, and this makes required work on a select: the
        // browser treats the field as unanswered until another option is chosen. The script's
        // validate does not look at selects. An optional select left alone is collected as an
        // empty string.
        body += QStringLiteral("<select id=\"%1\" name=\"%1\"%2>\n<option value=\"\">Bitte waehlen...</option>\n").arg(id, req);
        for (const QJsonValue& o : f.value(QLatin1String("options")).toArray()) {
            const QString v = html_escape(option_text(o));
            body += QStringLiteral("<option value=\"%1\">%1</option>\n").arg(v);
        }
        body += QStringLiteral("</select>\n");
    } else {
        return {}; // image, block, signature, photo, calculation, score
    }
    return QStringLiteral("<div class=\"field\">\n%1</div>\n").arg(body);
}

} // namespace

// Works character by character, so the ampersand of a replacement is never escaped again. A second
// call on the result would escape it, so a value must pass through here exactly once.
QString html_escape(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '&': out += QLatin1String("&amp;"); break;
        case '<': out += QLatin1String("&lt;"); break;
        case '>': out += QLatin1String("&gt;"); break;
        case '"': out += QLatin1String("&quot;"); break;
        case '\'': out += QLatin1String("&#39;"); break;
        default: out += c;
        }
    }
    return out;
}

// Browsers do not decode HTML entities inside a script element, so html_escape would change the
// data here. JSON escapes are decoded by JSON.parse and give back the original characters.
QString script_safe_json(const QJsonObject& value)
{
    const QString json = QString::fromUtf8(QJsonDocument(value).toJson(QJsonDocument::Compact));
    QString out;
    out.reserve(json.size());
    for (const QChar c : json) {
        const char16_t u = c.unicode();
        if (u == '<' || u == '>' || u == '&' || u == 0x2028 || u == 0x2029)
            out += QStringLiteral("\\u%1").arg(int(u), 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

// Only the start of the trimmed source is tested, without regard to case; the rest is returned
// unchanged, so the caller still has to escape it.
QString exportable_logo(const QString& source)
{
    const QString s = source.trimmed();
    if (s.startsWith(QLatin1String("data:image/"), Qt::CaseInsensitive))
        return s;
    if (s.startsWith(QLatin1String("https://"), Qt::CaseInsensitive) || s.startsWith(QLatin1String("http://"), Qt::CaseInsensitive))
        return s;
    return {};
}

QString proposed_html_name(const QString& title)
{
    QString name;
    // The title is trimmed first, so blanks, tabs and line breaks at its ends vanish, while a tab
    // inside becomes an underscore. "A/B" gives A_B.html.
    for (const QChar c : title.trimmed())
        name += (c == QLatin1Char('/') || c.category() == QChar::Other_Control) ? QLatin1Char('_') : c;
    // A title of blanks only is empty after trimming, and the two directory names are no use as a
    // file name either; all three become Formular.html.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        name = QStringLiteral("Formular");
    return name + QStringLiteral(".html");
}

// look supplies colours and logo, details the values for the shown fields; title, description and
// practice name come from the form itself.
QString generate_form_html(const QJsonObject& form, const QJsonObject& look, const QJsonObject& details)
{
    QString primary = valid_color(look.value(QLatin1String("primary_color")));
    QString secondary = valid_color(look.value(QLatin1String("secondary_color")));
    // Each colour falls back on its own, so a look with one accepted colour keeps it. The colours
    // enter the style sheet unescaped and depend on the check in valid_color.
    if (primary.isEmpty())
        primary = QString::fromLatin1(LEGACY_PRIMARY);
    if (secondary.isEmpty())
        secondary = QString::fromLatin1(LEGACY_SECONDARY);

    const QString title = text(form, "title");
    const QString description = text(form, "description");
    // toObject gives an empty object when branding is missing or of another type, so the lookup
    // needs no test before it.
    const QString praxis_name = json_text(form.value(QLatin1String("branding")).toObject().value(QLatin1String("praxis_name")));

    QString header;
    const QString logo = exportable_logo(json_text(look.value(QLatin1String("logo"))));
    // exportable_logo answers a refused source with an empty string, and the image is then left
    // out altogether.
    if (!logo.isEmpty())
        header += QStringLiteral("<img id=\"logo\" src=\"%1\" alt=\"Logo\">\n").arg(html_escape(logo));
    header += QStringLiteral("<h1>%1</h1>\n").arg(html_escape(title));
    if (!description.isEmpty())
        header += QStringLiteral("<p class=\"description\">%1</p>\n").arg(html_escape(description));
    if (!praxis_name.isEmpty())
        header += QStringLiteral("<p class=\"praxis\">%1</p>\n").arg(html_escape(praxis_name));

    QString fields;
    // Entries that are not objects are skipped. Each field is filled from the practice details
    // just before it is rendered, and form itself stays unchanged.
    for (const QJsonValue& v : form.value(QLatin1String("fields")).toArray()) {
        if (v.isObject())
            fields += field_html(praxis_fill_field(v, details).toObject());
    }

    // HEADER and FIELDS are finished markup and must not be escaped again. DEFINITION takes the
    // form as passed in, not the filled copies, so filling a field must leave its id alone or the
    // script will not find the input. FIELD_PREFIX hands the script the same constant that
    // field_html uses.
    return fill(QString::fromUtf8(kPage), {{QStringLiteral("TITLE"), html_escape(title)},
                                            {QStringLiteral("PRIMARY"), primary},
                                            {QStringLiteral("SECONDARY"), secondary},
                                            {QStringLiteral("HEADER"), header},
                                            {QStringLiteral("FIELDS"), fields},
                                            {QStringLiteral("DEFINITION"), script_safe_json(form)},
                                            {QStringLiteral("FIELD_PREFIX"), QLatin1String(kFieldPrefix)}});
}

} // namespace quendal::forms
