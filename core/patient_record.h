#pragma once

#include <QDate>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

// Pure helpers over a patient's master data, shared by the master-data
// editor, the BDT/GDT link and every reader of PatientRecords.
namespace quendal::patient_record {

// The empty rule: null, blank after trimming, or "none"/"null" in any case
// count as empty. Otherwise the trimmed text (numbers as their text).
QString clean(const QJsonValue& value);
QString clean(const QString& value);

// Normalised gender code ("1", "2", "D", "X", "0"); an unknown value stays
// as its cleaned text.
QString gender_code(const QJsonValue& value);

struct BirthdayReading {
    std::optional<QDate> date; // set when the text read as a valid date
    QString error;             // German message when it did not; empty for empty text
    bool empty = false;        // the cleaned text was empty (no date, no error)
};

// Reads a typed birth date: ISO "YYYY-M-D[T…]", "D.M.YY[YY]" with point,
// comma, slash, hyphen or blank as separators, or "DDMMYYYY".
BirthdayReading parse_birthday(const QString& text, const QDate& today);

// A stored birth date as DD.MM.YYYY; a value that does not read stays as it is.
QString format_birthday(const QJsonValue& stored, const QDate& today);

// "<n> Jahre" from two years on, "1 Monat"/"<m> Monate" below; empty for a
// date in the future.
QString age_text(const QDate& birthday, const QDate& today);

// The rating as a whole number, at least 0; 0 when it is not a number.
int rating_value(const QJsonValue& value);

// Keys of the text fields that the editor sends when they changed.
const QStringList& text_fields();

// What an edit changes: `entries` holds the text fields, `gender` (code),
// `birthday` (typed text) and `rating` as entered.
QJsonObject changes(const QJsonObject& record, const QJsonObject& entries, const QDate& today);

} // namespace quendal::patient_record
