#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// The rules of the online reception page that need no widget.
namespace quendal::online {

struct BookingTypes {
    QJsonArray types;   // {name, minutes}
    int bad_line = 0;   // 1-based, counted over all lines; 0 when all parse
};
// "<name>; <minutes>" per line: split at the last ";", the name trimmed and
// not blank, the minutes ASCII digits; blank lines are skipped but counted.
BookingTypes parse_booking_types(const QString& text);
// The stored types one per line as "<name>; <minutes>".
QString booking_types_text(const QJsonArray& types);

// Non-blank lines, trimmed.
QJsonArray lines_of(const QString& text);

struct KnobTopic {
    QString key;
    QString label;
    bool checked = false;
};
// The knob's list: the stored keys that are known topics, in stored order
// and ticked; then every other topic in the server's order, unticked.
QList<KnobTopic> knob_topics(const QJsonArray& topics, const QJsonArray& stored);

// The hint under "Termine" and whether it shows in red.
struct Hint {
    QString text;
    bool red = false;
};
Hint booking_hint(const QJsonArray& doctors, const QString& stored_mode);
// "SMS eingerichtet · E-Mail nicht eingerichtet" and the note without either.
QString sending_line(const QJsonObject& sending);
// "Online-Rezeption ist eingeschaltet (Demo-Modus)." and the like.
QString status_text(const QJsonObject& settings);

// A JSON value as text (numbers without a fraction as integers).
QString text_of(const QJsonValue& value);

} // namespace quendal::online
