#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

// HomeVisitRecord: the words that travel and are stored (status, priority,
// ToDo), how the lists show a visit, and the badge and row colours.
namespace quendal::homevisit {

// Stored words, in the order the dialogs offer them.
QStringList status_words();   // "Geplant", "In Bearbeitung", "Abgeschlossen", "Abgesagt"
QStringList priority_words(); // "Niedrig", "Normal", "Hoch", "Dringend"
QStringList todo_words();     // "Blutabnahme" … "Sonstiges"
// A stored word as a choice shows it (through tr); lists show the word itself.
QString label(const QString& word);
// The choice that stands for no ToDo (null on the wire).
QString no_todo_label();

// A missing status reads as "Geplant", a missing priority as "Normal".
QString status_of(const QJsonObject& visit);
QString priority_of(const QJsonObject& visit);
QString todo_of(const QJsonObject& visit); // empty when none

// "DD.MM.YYYY" of `visit_date` (the part before a "T"); the raw text when it
// does not read; "Kein Datum" when empty.
QString date_text(const QJsonObject& visit);
// "Dr. <doctor_prename> <doctor_name>"
QString doctor_text(const QJsonObject& visit);
// "<patient_prename> <patient_name> (<patient_number>)"
QString patient_text(const QJsonObject& visit);

struct Colours {
    QString background;
    QString text = QStringLiteral("white");
};
// The patient page's status badge.
Colours status_badge(const QString& status, bool dark);
// The ToDo badge, coloured by the visit's status.
Colours todo_badge(const QString& status, bool dark);
// The check list's priority badge.
Colours priority_badge(const QString& priority);
// The patient page's row background; empty for none.
QString row_background(const QJsonObject& visit, bool dark);

// A record's text field, trimmed; "<prename> <name>" of a person record.
QString text_of(const QJsonObject& o, const char* key);
QString full_name(const QJsonObject& o);

} // namespace quendal::homevisit
