/*
 * Prints a PDF in three stages: the print dialog (or its replacement step) runs on the caller's
 * thread, a worker fetches the document, and a callback paints the bytes page by page with one
 * QPainter. Each stage starts only when the one before it succeeded. Failures become a message box
 * and a false result, so callers have nothing to catch for a PdfError. The replacement step is
 * shared by the whole process and guarded by a mutex.
 */
#include "archive/viewer/fileviewer_print.h"

#include "core/i18n/i18n.h"
#include "archive/viewer/pdfdocument.h"
#include "core/process/logging.h"
#include "core/messages.h"
#include "core/worker_keeper.h"

#include <QCoreApplication>
#include <QMutex>
#include <QPointer>
#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>

#include <cmath>
#include <memory>
#include <optional>

namespace quendal::fileviewer {

namespace {

const Logger& fileviewer_print_log()
{
    static const Logger l("fileviewer");
    return l;
}

// Guards the slot behind dialog_step(). That function hands out a bare reference, so callers hold
// this lock for as long as they use it.
QMutex step_lock;
PrintDialogStep& dialog_step()
{
    static PrintDialogStep step;
    return step;
}

bool run_dialog(QPrinter& printer, QWidget* parent)
{
    PrintDialogStep step;
    {
        // The step is copied under the lock and called after its release. It may block for long,
        // and one that called set_print_dialog_step itself would otherwise deadlock on this
        // non-recursive mutex.
        QMutexLocker lock(&step_lock);
        step = dialog_step();
    }
    if (step)
        return step(printer, parent);
    QPrintDialog dialog(&printer, parent);
    return dialog.exec() == QDialog::Accepted;
}

void report_print_error(QWidget* parent, const QString& error)
{
    fileviewer_print_log().warning(QStringLiteral("Druckfehler: %1").arg(error));
    msg::critical(parent, quendal::tr("Druckfehler"), quendal::tr("Fehler beim Drucken des PDFs:\n%1").arg(error));
}

void report_invalid(QWidget* parent)
{
    msg::critical(parent, quendal::tr("Ungültiges PDF"), quendal::tr("Die PDF-Datei ist beschädigt oder ungültig."));
}

} // namespace

void set_print_dialog_step(PrintDialogStep step)
{
    QMutexLocker lock(&step_lock);
    dialog_step() = std::move(step);
}

bool print_pdf_bytes(QPrinter& printer, const QByteArray& pdf, QWidget* parent)
{
    // An optional lets the document be constructed inside the try block and still be alive for the
    // painting below.
    std::optional<PdfDocument> doc;
    try {
        doc.emplace(pdf);
    } catch (const PdfError& e) {
        if (e.is_file_data())
            report_invalid(parent);
        else
            report_print_error(parent, e.message());
        return false;
    }
    // A PDF without pages would come out as one blank sheet.
    if (doc->page_count() < 1) {
        report_invalid(parent);
        return false;
    }

    QPainter painter;
    // Starts the print job, and with it the first sheet. The document was opened and counted
    // before, so a broken file starts no job.
    if (!painter.begin(&printer)) {
        report_print_error(parent, quendal::tr("Der Drucker konnte nicht gestartet werden."));
        return false;
    }
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);

    // PDF units are 1/72 inch, so this renders at 300 dpi: an A4 page of 595 x 842 units becomes
    // about 2480 x 3509 pixels, far below the cap.
    constexpr double kPrintScale = 300.0 / 72.0;
    constexpr double kMaxPrintPixels = 48.0 * 1024 * 1024; // RGB888: 144 MB
    try {
        for (int i = 0; i < doc->page_count(); ++i) {
            // begin() has already opened the first sheet, so only later pages ask for a new one.
            if (i > 0 && !printer.newPage())
                throw PdfError(PdfErrorKind::Other, quendal::tr("Neue Druckseite nicht möglich."));
            // A huge page is printed from fewer pixels, never from gigabytes.
            double scale = kPrintScale;
            const QSize pixels = doc->pixel_size(i, scale);
            // Multiplied as double, since the product of two large ints could overflow.
            const double area = double(pixels.width()) * pixels.height();
            // Area grows with the square of the scale, hence the root. 10000 x 10000 pixels give a
            // factor of about 0.709, so roughly 7088 x 7088; the 0.999 leaves room for sizes being
            // rounded up.
            if (area > kMaxPrintPixels)
                scale *= std::sqrt(kMaxPrintPixels / area) * 0.999;
            const QImage image = doc->render(i, scale);
            // A page without area renders to a null image. Its sheet has been started already and
            // stays blank.
            if (image.isNull())
                continue;
            // The painter scales (smoothly) while drawing; scaling the image
            // itself to the printer's resolution would need hundreds of MB.
            const QRect view = painter.viewport();
            // Fits the image into the printable area and centres it: 2000 x 2000 on a 4000 x 6000
            // viewport becomes 4000 x 4000 at x = 0, y = 1000.
            const QSize target = image.size().scaled(view.size(), Qt::KeepAspectRatio);
            const int x = (view.width() - target.width()) / 2;
            const int y = (view.height() - target.height()) / 2;
            painter.drawImage(QRect(QPoint(x, y), target), image);
        }
    } catch (const PdfError& e) {
        painter.end();
        if (e.is_file_data())
            report_invalid(parent);
        else
            report_print_error(parent, e.message());
        return false;
    }
    if (!painter.end()) {
        report_print_error(parent, quendal::tr("Der Druckauftrag konnte nicht abgeschlossen werden."));
        return false;
    }
    return true;
}

void print_file(const QString& file_name, const FileFetcher& fetch, QWidget* parent, PrintDone done)
{
    const auto finish = [done](bool printed) {
        if (done)
            done(printed);
    };
    // Shared because the callback paints after this function has returned, with the settings
    // chosen in the dialog.
    auto printer = std::make_shared<QPrinter>(QPrinter::HighResolution);
    if (!run_dialog(*printer, parent)) {
        finish(false);
        return;
    }
    // The document is read on a worker; a window closed meanwhile prints nothing.
    QObject* receiver = parent ? static_cast<QObject*>(parent) : QCoreApplication::instance();
    const QPointer<QWidget> window(parent);
    // A null QPointer alone cannot tell a closed window from a call without a parent. For a closed
    // one the callback returns without calling `done`.
    const bool had_window = parent != nullptr;
    WorkerKeeper::instance().run<FetchResult>(
        receiver,
        [fetch, file_name] {
            try {
                return fetch(file_name);
            } catch (const std::exception& e) {
                // Turns an exception into the status 0 answer of a transport error, so that the
                // callback has one error path.
                return FetchResult{0, {}, QString::fromUtf8(e.what())};
            }
        },
        [printer, window, had_window, finish](FetchResult answer) {
            if (had_window && !window)
                return;
            QWidget* parent = window.data();
            // Checked before the status, or a transport error would be reported as "Status: 0"
            // without its text.
            if (!answer.error.isEmpty()) {
                report_print_error(parent, answer.error);
                finish(false);
                return;
            }
            if (answer.status < 200 || answer.status > 299) {
                msg::warning(parent, quendal::tr("PDF konnte nicht geladen werden.\nStatus: %1").arg(answer.status),
                             quendal::tr("Fehler"));
                finish(false);
                return;
            }
            finish(print_pdf_bytes(*printer, answer.body, parent));
        });
}

} // namespace quendal::fileviewer
