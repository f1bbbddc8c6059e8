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

} // namespace quendal::shared
