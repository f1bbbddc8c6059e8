// A 20-page letter with footer and follow-up header through dokument_drucken
// into a PDF, against QTextDocument::print of the same letter into a PDF in
// the same run; "ratio" is our time over Qt's.
#include "forms/letterhead/briefpapier.h"
#include "forms/print/druck.h"
#include "forms/print/safe_text_document.h"

#include <QApplication>
#include <QPrinter>
#include <QTemporaryDir>
#include <QTextCursor>

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

namespace bp = quendal::briefpapier;
using Clock = std::chrono::steady_clock;

// The first section has no forced break and follows the title on page 1; the other 19 each start a
// new page. That makes 20 pages as long as the six paragraphs of a section fit on one. A break
// before the first section too would leave the title alone on a page.
QString letter_html()
{
    QString html = QStringLiteral("<p style=\"font-size:12pt;\"><b>Arztbrief</b></p>");
    for (int i = 0; i < 20; ++i) {
        html += QStringLiteral("<p style=\"page-break-before:%1\"><b>Befund %2</b></p>")
                    .arg(i == 0 ? QStringLiteral("auto") : QStringLiteral("always"))
                    .arg(i + 1);
        for (int p = 0; p < 6; ++p)
            html += QStringLiteral("<p>Die Patientin stellte sich am %1. März zur Kontrolle vor. Anamnestisch keine "
                                   "neuen Beschwerden, Blutdruck im Zielbereich, Labor unauffällig. Wir empfehlen die "
                                   "Fortführung der Medikation und eine Wiedervorstellung in drei Monaten.</p>")
                        .arg(p + 1);
    }
    return html;
}

// Starts from the record of leer() and takes over only the footer and follow-up header of the
// second template, so any other field stays as leer() gives it.
QJsonObject letterhead()
{
    const QJsonObject d{{"name", "Hausarztpraxis am Lindenhof"}, {"fach", "Allgemeinmedizin"},
                        {"arzt", "Dr. med. Anna Kern"}, {"strasse", "Lindenstraße 12"},
                        {"ort", "79098 Freiburg"}, {"telefon", "0761 555120"}, {"fax", ""},
                        {"email", "praxis@example.org"}, {"web", ""}};
    const QJsonObject t = bp::vorlagen(d).at(1).toObject();
    QJsonObject r = bp::leer();
    r.insert("footer_html", t.value("footer_html"));
    r.insert("followup_html", t.value("followup_html"));
    return r;
}

void BM_LetterToPdf(benchmark::State& state)
{
    QTemporaryDir dir;
    quendal::SafeTextDocument doc;
    // The HTML is parsed once outside the loop; both printing ways get the same document.
    doc.setHtml(letter_html());
    const QJsonObject rec = letterhead();
    double ours = 0, qt = 0;
    int pages = 0;
    for (auto _ : state) {
        // Each way has its printer in an inner block, so creating and destroying it falls between
        // its own two time stamps.
        const auto t0 = Clock::now();
        {
            QPrinter printer(QPrinter::HighResolution);
            printer.setOutputFormat(QPrinter::PdfFormat);
            printer.setOutputFileName(dir.filePath("ours.pdf"));
            pages = bp::dokument_drucken(doc, printer, rec);
        }
        const auto t1 = Clock::now();
        {
            QPrinter printer(QPrinter::HighResolution);
            printer.setOutputFormat(QPrinter::PdfFormat);
            printer.setOutputFileName(dir.filePath("qt.pdf"));
            printer.setPageSize(QPageSize(QPageSize::A4));
            doc.print(&printer);
        }
        const auto t2 = Clock::now();
        ours += std::chrono::duration<double, std::milli>(t1 - t0).count();
        qt += std::chrono::duration<double, std::milli>(t2 - t1).count();
        // Only our part is reported as iteration time, so the two seconds of MinTime count without
        // Qt's share and the run lasts longer than that.
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    const double n = double(state.iterations());
    state.counters["pages"] = pages;
    state.counters["ours_ms"] = ours / n;
    state.counters["qt_print_ms"] = qt / n;
    // Made from the sums over all rounds, not from a mean of single ratios: 300 ms against 200 ms
    // gives 1.5. Without any measured Qt time it is 0 instead of a division by zero.
    state.counters["ratio"] = qt > 0 ? ours / qt : 0;
}
BENCHMARK(BM_LetterToPdf)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

int main(int argc, char** argv)
{
    // Here a variable that is set but empty is left as it is; only a missing one becomes
    // "offscreen".
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // Initialize takes out the flags it knows; any argument left over ends the program with 1
    // before a benchmark runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
