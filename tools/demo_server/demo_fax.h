#pragma once

#include "tests/support/fakeserver.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <functional>

namespace quendal::demo {

// What the fax routes need of the rest of the demo practice.
struct FaxDemoHooks {
    // The patient record of a number, empty when unknown.
    std::function<QJsonObject(const QString& patnum)> patient;
    // Whether an archived document of that server file name exists.
    std::function<bool(const QString& file)> document_exists;
    // The PDF of an archived document, empty when unknown (a fax of it sends these pages).
    std::function<QByteArray(const QString& file)> document_pdf;
    // Files a received fax into the patient's documents; the new file name.
    std::function<QString(const QString& patnum, const QJsonObject& fax, const QByteArray& pdf)> file_fax;
    // Renders a PDF of a fax (needs a QGuiApplication).
    std::function<QByteArray(const QJsonObject& fax, const QString& summary)> render;
    // The service's settings part of "fax/status" (provider, voicemail …);
    // the routes add the queue of their faxes.
    std::function<QJsonObject()> service_status;
};

// The demo practice's fax service on a SIP line: three received faxes not
// yet filed (one incomplete), two sent ones (one failed), their PDFs, the
// server's suggestions, filing, retry, cancel and sending. Rules: ids are
// integers, filing needs an integer patient number of a known patient,
// only failed or cancelled faxes are sent again, only queued or retrying
// ones are cancelled (409 otherwise), an unknown fax is 404. A sent fax
// has the pages of its PDF (422 for one MuPDF cannot read).
void addFaxRoutes(test::FakeServer& server, FaxDemoHooks hooks);

} // namespace quendal::demo
