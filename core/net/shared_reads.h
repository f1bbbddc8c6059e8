#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

// Server reads that subsystems from the patient record to the organisation
// share, so that each does not grow its own copy.
namespace quendal::shared {

// The user directory through the request layer's response cache (one cache
// for every reader): GET "users/all" and GET "userid/<id>". Empty on failure.
QJsonArray users_all();
QJsonObject user_by_id(const QString& id);

// GET "faxes/<id>/pdf" (60 s): the PDF when the answer is 2xx and a PDF;
// otherwise the German text to show: "Unerwartete Antwort des Servers."
// for a 2xx answer that is no PDF, the server's `detail`, else
// "Fehler <code>", else that the server cannot be reached.
struct FaxPdf {
    QByteArray pdf;
    QString error;
    bool ok() const { return error.isEmpty(); }
};
FaxPdf fax_pdf(qint64 fax_id);

// GET "patientnum/<number>" through the response cache. Three outcomes that
// must not be confused: the record; a server that does not know the number
// (404, or the empty record it answers for one): `record` empty, `error`
// empty; a read that failed (a proxy's page, 5xx, no answer): `error` holds
// the request layer's German text, and the caller keeps what it showed.
struct PatientRead {
    QJsonObject record;
    QString error;
    bool failed() const { return !error.isEmpty(); }
    bool known() const { return !failed() && !record.isEmpty(); }
};
PatientRead read_patient(const QString& number);

} // namespace quendal::shared
