#pragma once

#include <QDate>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

// The AI letter without widgets: prompt, request, placeholders, the dated
// place line and the contact's texts.
namespace quendal::kibrief {

// A contact field as text: missing or null count as empty.
QString feld(const QJsonObject& record, const char* key);
// Empty for "0", "none" and "null" in any case, else trimmed.
QString titel(const QJsonValue& value);
// Title, prename and name joined by blanks (the cleared title left out).
QString anzeigename(const QJsonObject& contact);
// The address block: display name, practice, street, place; only the lines
// that are not empty.
QString adressblock(const QJsonObject& contact);

// "Neutral" → "neutral", ...; anything else "neutral".
QString ton_text(const QString& ton);
// Empty unless gender and surname are known and the gender names a woman or
// a man; then the block asking for exactly this salutation.
QString anrede_block(const QString& gender, const QString& title, const QString& name);
QString prompt(const QString& typ, const QString& sprache, const QString& ton, const QString& stichpunkte,
               const QString& gender, const QString& title, const QString& name);

// One AI request (a worker-keeper job): the fields are set before it runs.
struct KIWorkerThread {
    QString typ;
    QString sprache;
    QString ton;
    QString stichpunkte;
    QString empfaenger_gender;
    QString empfaenger_title;
    QString empfaenger_name;
    std::optional<QString> patnum;
    bool include_context = false;

    QJsonObject body() const;

    struct Ergebnis {
        bool ok = false;
        QString text;        // the draft, or the German message
        QJsonObject praxis;  // practice settings for placeholders and the place line
    };
    // POST "ai/letter", "proxy/ollama/chat" when that endpoint is missing.
    Ergebnis run() const;
};

// The draft with the patient's, doctor's and practice's placeholders filled.
QString platzhalter_ersetzen(QString text, const QJsonObject& patient, const QJsonObject& arzt,
                             const QJsonObject& praxis);
// "<place>, den 5. März 2026" (the place without a leading five-digit
// postcode), "den 5. März 2026" without a place.
QString datumszeile(const QJsonObject& praxis, const QDate& heute);

} // namespace quendal::kibrief
