#pragma once

#include "core/net/servcon.h"
#include "patient/travel/travel_model.h"

#include <QJsonObject>
#include <QString>

#include <optional>

// The travel consultation's requests ("api/tropenmedizin/..."). They block
// and run on worker threads, except where the tab reads on the GUI thread.
namespace quendal::travel::api {

inline constexpr std::chrono::milliseconds EVALUATE_TIMEOUT{180000};
inline constexpr std::chrono::milliseconds PDF_TIMEOUT{180000};

// GET countries/search?q=<query>.
QJsonValue country_search(const QString& query);
QJsonValue ai_status();
// GET patpaged/<text> (one encoded segment), skip 0, limit 20.
QJsonValue patient_search(const QString& text);
QJsonValue patient_record(const QString& patnum);

// POST evaluate. An object answer, else the error text.
struct Evaluation {
    QJsonObject result;
    QString error; // set: failed
};
Evaluation evaluate(const QJsonObject& request);

// The PDF: POST with the request as JSON, GET without one; "accept:
// application/pdf", the bearer token, 180 s.
PdfAnswer fetch_pdf(const QString& endpoint, const std::optional<QJsonObject>& request);
inline const char* kEvaluatePdf = "api/tropenmedizin/evaluate/pdf";
QString protocol_pdf_endpoint(const QString& id);

// Protocols.
// POST consultations: the stored protocol, or the failed write.
servcon::ApiReply save_consultation(const QJsonObject& body);
// The list, or the failed read (an answer that is not a list among them).
servcon::ApiReply list_consultations(const QString& status);
servcon::ApiReply approve(const QString& id, const QString& username);
QJsonValue consultation(const QString& id);

// Prefill reads: GET with 90 s, no cache.
std::optional<QJsonValue> prefill_read(const QString& patnum, const char* what);

} // namespace quendal::travel::api
