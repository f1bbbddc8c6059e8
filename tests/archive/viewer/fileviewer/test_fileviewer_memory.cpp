// A long document must not take the memory of all its rendered pages: the
// viewer keeps the resident size bounded while the user scrolls through it.
#include "archive/archive_register.h"
#include "archive/viewer/fileviewer.h"
#include "archive/viewer/fileviewer_sidebar.h"
#include "core/clock.h"
#include "core/session/config.h"
#include "core/viewer_open.h"
#include "tests/archive/viewer/pageview/pdf_fixtures.h"

#include <QApplication>
#include <QFile>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTest>

using namespace quendal;
using namespace quendal::fileviewer;

namespace {

// VmRSS of this process in MiB.
double resident_mib()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return -1;
}

// AddressSanitizer keeps freed blocks in quarantine (256 MiB by default)
// besides its shadow, so its bound adds the quarantine; both still tell a
// viewer that keeps its page limit from one that holds 500 rendered pages.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kPeakMiB = 400.0 + 256.0;
#else
constexpr double kPeakMiB = 400.0;
#endif

} // namespace

class TestFileViewerMemory : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void five_hundred_pages_stay_under_400_mib()
    {
        set_interval_override("fileviewer.first_render", 1);
        // On a busy machine the opening of 500 pages can pass the time the GUI
        // thread waits for it and go on on a worker; what is checked here is
        // the open view.
        set_interval_override("fileviewer.open_wait", 60000);
        register_archive();
        fileviewer::set_sidebar_factory({}); // the basic sidebar: these tests count viewer requests
        const QByteArray pdf = fixtures::pages_a4(500);
        viewer::open_pdf(pdf, "Lang");
        auto* w = qobject_cast<PdfViewer*>(config::pdfdlg());
        QVERIFY(w);
        auto* view = qobject_cast<NativePdfViewer*>(w->tab_widget()->widget(0));
        QVERIFY(view);
        QTRY_COMPARE_WITH_TIMEOUT(view->page_count(), 500, 60000);
        QTRY_VERIFY_WITH_TIMEOUT(view->page_is_rendered(0), 30000);

        double peak = resident_mib();
        QScrollBar* bar = view->scroll_area()->verticalScrollBar();
        QTRY_VERIFY(bar->maximum() > 0);
        for (int value = 0; value <= bar->maximum(); value += bar->pageStep()) {
            bar->setValue(value);
            QCoreApplication::processEvents();
            peak = std::max(peak, resident_mib());
        }
        bar->setValue(bar->maximum());
        QCoreApplication::processEvents();
        peak = std::max(peak, resident_mib());
        QTRY_VERIFY_WITH_TIMEOUT(view->page_is_rendered(499), 30000);
        peak = std::max(peak, resident_mib());
        QVERIFY2(peak > 0 && peak < kPeakMiB, qPrintable(QStringLiteral("peak %1 MiB").arg(peak)));
        qInfo("peak resident size: %.0f MiB over %d pages rendered", peak, view->pages_rendered_total());
    }
};

int main(int argc, char** argv)
{
    prepare_web_engine();
    QApplication app(argc, argv);
    TestFileViewerMemory t;
    return QTest::qExec(&t, argc, argv);
}

#include "test_fileviewer_memory.moc"
