#pragma once

#include "core/net/http_client.h"

#include <QDate>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// The travel consultation's data as pure functions: the questionnaire sent to
// the server, the reading of its answers and the rich text shown of them.
// Every value that came from the server or the patient is HTML-escaped where
// it enters rich text.
namespace quendal::travel {

// "{0}", "{1}", ... filled in one pass, so a value that holds "{1}" stays as it is.
QString fill(const QString& text, const QStringList& values);

struct Palette {
    QString background, card, border, text, secondary, accent, success, warning, danger, muted;
};
Palette palette(bool dark);

// ---- the current patient (the tab's keys first, the server's second)

QString first_name(const QJsonObject& patient);
QString family_name(const QJsonObject& patient);
QString birth_date(const QJsonObject& patient);
QString gender(const QJsonObject& patient);
// `patnum`, else `nr`, as text.
QString patient_number(const QJsonObject& patient);
// "DD.MM.YYYY" for an ISO date (a date-time too), else unchanged.
QString display_birth(const QString& birth);
// Full years on `today` from an ISO or "DD.MM.YYYY" date; nullopt when it
// does not read.
std::optional<int> age_on(const QString& birth, const QDate& today);
bool is_female(const QString& gender);

// ---- the questionnaire

// A text split at commas, parts trimmed, empty parts dropped.
QStringList split_list(const QString& text);
// "<country> – <arrival> bis <departure> [<conditions>]" and " (Transit)".
QString destination_line(const QJsonObject& destination);
// From the travel protection items: vaccines "geschuetzt", "auffrischen" or
// "unvollstaendig", keyed by name.
QJsonObject vaccination_details(const QJsonArray& items);

struct Questionnaire {
    QJsonArray destinations;
    QDate from, to;
    QString travel_type;
    int age = 35;
    bool pregnant = false;
    QString chronic, allergies, medications;
    QStringList existing_vaccinations;
    QJsonArray protection_items;
};
QString travel_period(const QDate& from, const QDate& to);
QJsonObject consultation_request(const Questionnaire& q);

// ---- the country search

struct SearchOutcome {
    QStringList lines;  // shown, at most 10
    QJsonArray records; // the records behind `lines`
    QString error;      // set: the search failed
};
SearchOutcome read_country_answer(const QJsonValue& answer);

// ---- the vaccination status of step 4

struct AutoTicks {
    QStringList vaccines; // names with status "geschuetzt"
    bool basic = false;   // Tetanus, Diphtherie, Poliomyelitis protected or due
    bool booster = false; // Tetanus and Diphtherie protected
};
AutoTicks protection_ticks(const QJsonArray& items);
bool has_record(const QJsonObject& protection);
QString protection_summary(const QJsonObject& protection, const QDate& start, const Palette& p);

// ---- the evaluation's cards

struct Card {
    QString title;
    QStringList entries; // rich text
    bool alert = false;  // danger-coloured border
};
QList<Card> evaluation_cards(const QJsonObject& evaluation, const Palette& p);

// ---- the PDF answer

struct PdfAnswer {
    bool ok = false;
    QByteArray bytes;
    QString name;  // the proposed file name
    QString error; // set when !ok
};
// The name a Content-Disposition header proposes, made safe; "reiseberatung.pdf"
// when there is none.
QString pdf_file_name(const QByteArray& content_disposition);
PdfAnswer read_pdf_answer(const http::Result& result);
// The file name without extension, else "Reiseberatung".
QString pdf_label(const QString& file_name);

// ---- protocols

struct StatusFilter {
    const char* label;
    const char* value; // empty: all
};
extern const StatusFilter kStatusFilters[5];

// "?status=<value>" encoded, empty for all.
QString consultations_query(const QString& status);
QString protocol_date(const QJsonObject& protocol);
// `country` of each destination joined by ", ", a value that is no list as text.
QString destinations_text(const QJsonValue& destinations);
// Shown status word and its colour role.
QString status_label(const QString& status);
QString status_colour(const QString& status, const Palette& p);
QString detail_html(const QJsonObject& protocol);
QString detail_title(const QJsonObject& protocol);
// "arzt", "ärztin" or "admin" may approve.
bool may_approve(const QString& role);

} // namespace quendal::travel
