#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

// The fax tab's and the send dialog's rules without widgets: row texts,
// status words, the list signature, the service lines, the suggestion texts
// and the fax number rule.
namespace quendal::fax {

inline constexpr int kPageSize = 40;
inline constexpr int kMaxRecipients = 50;

// Label and colour of a status word; an unknown word as it stands in grey.
struct StatusLook {
    QString label;
    QString colour;
};
StatusLook status_look(const QString& status);

// Pages of a count of `kPageSize`, rounded up (0 for no fax).
int page_count(int count);

// The faxes of a list answer: a list, or an object holding it under `data`,
// else `items`, else `faxes`. nullopt-like: `ok` false for anything else.
struct FaxList {
    bool ok = false;
    QJsonArray faxes;
    QString error; // why the list could not be read, for the tab's line
};
FaxList fax_list(const QJsonValue& answer);

// (id, status, error_message) of each row, to see whether a page changed.
using Signature = QList<QStringList>;
Signature signature(const QJsonArray& faxes);

// The texts of one row.
struct RowTexts {
    QString date;   // "DD.MM.YYYY" [" HH:MM" outbound], "Unbekannt"
    QString text;   // "An: …" / "Von: …"
    QString status; // empty: no status label
    QString status_colour;
    QString tooltip; // error_message
    QString pages;   // "<n> Seiten"
};
RowTexts row_texts(const QJsonObject& fax, bool outbound);

// The fax's id as text when it is one (a number, or a text of digits).
QString fax_id(const QJsonObject& fax);
// The first 10 characters of `date`, the context menu's date.
QString short_date(const QJsonObject& fax);
// "Fax an <number> (<date>)" / "Fax von <number> (<date>)".
QString viewer_label(const QJsonObject& fax, const QString& date);

// The tab's service line and its tooltip from a fax_status answer.
struct ServiceLine {
    QString text;
    QString tooltip;
};
ServiceLine service_line(const QJsonValue& answer, bool ok);

// The send dialog's status line; `sendable` false when `can_send` is false.
struct DialogService {
    QString text;
    bool sendable = true;
    bool cover = false;
    bool cover_known = false;
};
DialogService dialog_service(const QJsonValue& answer, bool ok);

// Suggestions (the server's reading of a received fax).
QString patient_text(const QJsonObject& patient);
QString summary_line(const QJsonValue& suggestion);
// Rich-text tooltip of a suggestion label, every outside text escaped;
// empty unless the status is "ok".
QString label_tooltip(const QJsonValue& suggestion);
// The plain text of the details box.
QString details_text(const QJsonObject& suggestion);
// Whether a suggestion exists that the details can show at once.
bool has_usable_suggestion(const QJsonValue& suggestion);
// The proposed task, empty when there is none.
QJsonObject proposed_task(const QJsonObject& suggestion);
// The patient to preselect when filing: the sure one, else the first
// listed (`sure` says which); empty without listed patients.
QJsonObject suggested_patient(const QJsonObject& suggestion, bool* sure);

// Fax numbers: an optional "+", then 3 to 30 of digits, blanks, "/", "(",
// ")", "-", "."; at least 3 of them digits.
bool valid_fax_number(const QString& text);
// Digits and "+" only, to compare two numbers.
QString number_key(const QString& text);
bool same_fax_number(const QString& a, const QString& b);

// The plain text of a JSON value (numbers without a fraction as integers).
QString text_of(const QJsonValue& value);

} // namespace quendal::fax
