#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

class QPrinter;
class QWidget;

namespace quendal::fileviewer {

// The answer to fetching a document for printing: the HTTP status and body,
// or a transport error (status 0).
struct FetchResult {
    int status = 0;
    QByteArray body;
    QString error;
};
using FileFetcher = std::function<FetchResult(const QString& file)>;

// Lets the user set up the printer; false when the dialog was cancelled.
using PrintDialogStep = std::function<bool(QPrinter& printer, QWidget* parent)>;
// Replaces the system print dialog (tests print to a PDF file); an empty
// step restores the dialog.
void set_print_dialog_step(PrintDialogStep step);

// Paints every page of the PDF onto the printer at print resolution, one
// page at a time. Errors are shown to the user; true when all pages went out.
bool print_pdf_bytes(QPrinter& printer, const QByteArray& pdf, QWidget* parent);

// Prints an archived document: the print dialog first (cancel: nothing
// happens), then the document is fetched on a worker and printed when it
// came, unless `parent` was closed meanwhile. `done` tells whether all pages
// went out (false at once for a cancelled dialog).
using PrintDone = std::function<void(bool printed)>;
void print_file(const QString& file_name, const FileFetcher& fetch, QWidget* parent, PrintDone done = {});

} // namespace quendal::fileviewer
