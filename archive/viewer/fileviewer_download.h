#pragma once

#include "archive/viewer/fileviewer_print.h"

#include <QByteArray>
#include <QString>

namespace quendal::fileviewer {

// The outcome of fetching one archived document as PDF.
struct DownloadResult {
    bool ok = false;
    QByteArray pdf;
    QString message; // German, ready for the user, when !ok
    int status = 0;  // HTTP status; 0 when the server did not answer
    // The message is the server's own `detail`: only then does a refusal
    // speak about the file itself (a proxy's or a crashed server's page
    // says nothing about it).
    bool server_detail = false;
    QString file;
    QString label;
};

// Downloads of the viewer: the tab download, the save and the print copy
// on a worker thread, the mail copy on the GUI thread. Each asks the configured server
// for "file/<name>" (the name percent-encoded), with the bearer token when
// one is held; redirects stay on the server's origin, so the token never
// leaves it. Connecting and every wait for data are bounded by
// "fileviewer.DOWNLOAD_TIMEOUT" (30 s).
class PdfDownloadWorker {
public:
    static QString url(const QString& file);
    // Blocking; callable from any thread.
    static DownloadResult fetch(const QString& file, const QString& label = QString());
    // For printing: status and body as they came, or the transport error.
    static FetchResult fetch_raw(const QString& file);
};

} // namespace quendal::fileviewer
