#pragma once
// Seeded demo practice on top of the fake server: users of every role, the
// practice and workstation records, patients and their documents as real
// PDFs. Used by the demo server program and by tests that want a full server.

#include "tests/support/fakeserver.h"

#include <QByteArray>
#include <QDate>
#include <QJsonObject>
#include <QString>

namespace quendal::demo {

struct DemoOptions {
    QString dataDir;  // the workstation's scan and BDT folders are created below it
    QString password; // of every demo user
    bool fresh = false; // a practice without users: the first-run setup
    // The calendar's "today"; invalid: QUENDAL_DEMO_TODAY (YYYY-MM-DD), else the real date.
    QDate today{};
    // The practice's changes kept in dataDir/state: read at start (unless
    // `fresh`), written before a change is answered (demo_store.h). The caller
    // ends the store (setStore(server, nullptr)) before the server ends.
    bool keepState = false;
};

// Demo default of the user password; not a secret of the product.
QString defaultDemoPassword();
// "~/quendal-demo"
QString defaultDataDir();

// The seed records, kept in one place: users, practice, workstation template,
// patients, documents. Endpoints added later extend it here.
QJsonObject demoSeed();

// A multi-page PDF for one seed document (needs a QGuiApplication).
QByteArray renderDocumentPdf(const QJsonObject &document, const QJsonObject &patient,
                             const QJsonObject &practice);

// Adds the demo users, records and routes to server. Creates the folders
// below options.dataDir and renders the documents, so a QGuiApplication must
// exist. False with *error on failure.
bool seedDemoServer(test::FakeServer &server, const DemoOptions &options, QString *error = nullptr);

} // namespace quendal::demo
