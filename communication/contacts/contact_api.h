#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <chrono>
#include <optional>

// The address book's server calls and the rules of a contact record.
namespace quendal::contacts {

// The 22 fields of a contact in the order the server keeps them.
const QStringList& field_names();

// A field as shown: null, "None" and "null" are empty; a birthday
// "YYYY-MM-DD…" becomes "DD.MM.YYYY".
QString field_text(const QJsonObject& record, const QString& field);

// The business-card reading (POST "contacts/extract", multipart: the file
// under its base name with a type from its extension, "kind", "exclude_id"
// when editing). The reading result, or {"error": message}. A 401 runs the
// silent re-login once.
QJsonObject contact_extract(const QString& path, const QString& kind = QStringLiteral("visitenkarte"),
                            const std::optional<qint64>& exclude_id = std::nullopt,
                            std::chrono::milliseconds timeout = std::chrono::seconds(120));

// The kind of reading for a file: a ".pdf" is a letterhead ("brief"),
// anything else a business card ("visitenkarte").
QString kind_for(const QString& path);
// A file the dialog can read: one of the photo and scan extensions, any case.
bool readable_picture(const QString& path);

// The reading of a picked or dropped file. A HEIC photo is first converted
// through the image converter into "karte.jpg" of a private temporary
// folder named "kalvoria_karte_…", removed after the reading; when that
// fails the file goes as picked.
QJsonObject read_picture(const QString& path, const QString& kind, const std::optional<qint64>& exclude_id,
                         std::chrono::milliseconds timeout = std::chrono::seconds(120));

// Possible duplicates (POST "contacts/matches", 15 s); empty on any failure.
QJsonArray contact_matches(const QJsonObject& contact, const std::optional<qint64>& exclude_id = std::nullopt);

// The e-mail rule of the contact dialog: one "@" with text before it and,
// after it, text, a point and text; no white space.
bool email_ok(const QString& email);
// "D.M.YYYY" with one or two digits for day and month.
bool birthday_ok(const QString& birthday);
// A birthday of that form that names a day of the calendar (no 31.02.).
bool birthday_exists(const QString& birthday);

// The first problem of the data to be saved, in the dialog's order: the
// message and the field to focus; nullopt when the data may be saved.
struct Problem {
    QString message;
    QString field;
};
std::optional<Problem> check(const QJsonObject& data);

} // namespace quendal::contacts
