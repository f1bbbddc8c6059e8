#include "archive/viewer/fileviewer_pageview.h"
#include "archive/viewer/fileviewer_print.h"
#include "archive/viewer/pdfdocument.h"
#include "core/clock.h"
#include "core/fileutil.h"
#include "core/messages.h"
#include "core/paths.h"
#include "core/worker_keeper.h"

#include "pdf_fixtures.h"

#include <QJsonObject>
#include <QLabel>
#include <QPrinter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QHBoxLayout>
#include <QTest>

#include <optional>

using namespace quendal;
using namespace quendal::fileviewer;

namespace {

class FakePrefs : public PdfLayoutPreferences {
public:
    bool is_loaded = true;
    QJsonObject values;
    int writes = 0;
    bool loaded() const override { return is_loaded; }
    QJsonValue get(const QString& key) const override { return values.value(key); }
    void set(const QString& key, const QJsonValue& value) override
    {
        values.insert(key, value);
        ++writes;
    }
};

constexpr int kResizeMs = 200;

// A shown host whose child is the page view, so resizes arrive at once.
struct Shown {
    QWidget host;
    NativePdfViewer* view;
    explicit Shown(const QByteArray& pdf, QSize size = {600, 500})
    {
        host.resize(size + QSize(100, 100));
        view = new NativePdfViewer(pdf, &host);
        view->setGeometry(QRect(QPoint(0, 0), size));
        host.show();
    }
};

} // namespace

class TestPageView : public QObject {
    Q_OBJECT

    QList<msg::Request> boxes_;

private Q_SLOTS:
    void init()
    {
        clear_interval_overrides();
        set_interval_override("fileviewer.first_render", 1);
        set_interval_override("fileviewer.resize_render", kResizeMs);
        // On a busy machine an ordinary page can pass the GUI thread's
        // budget and go to the background, and an ordinary file the time the
        // GUI thread waits for its opening; the checks of what is there at
        // once would take that for a fault. The tests of those roads set
        // their own.
        set_interval_override("fileviewer.render_budget", 60000);
        set_interval_override("fileviewer.open_wait", 60000);
        set_layout_preferences(nullptr);
        set_print_dialog_step({});
        QFile::remove(local_settings_path());
        boxes_.clear();
        msg::set_hook([this](const msg::Request& r) {
            boxes_ << r;
            return QMessageBox::Ok;
        });
    }

    void cleanup()
    {
        QFile::remove(local_settings_path()); // a layout left behind would change later runs of the viewer
        msg::set_hook({});
        set_layout_preferences(nullptr);
        set_print_dialog_step({});
    }

    // What the user sees of a file, hostile ones included: the label counts
    // the pages that exist; an error is one German sentence.
    void labelsAndNavigation_data()
    {
        QTest::addColumn<QByteArray>("pdf");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("error"); // empty: pages are shown
        QTest::newRow("three pages") << fixtures::three_pages() << "Seite 1-3 von 3" << QString();
        QTest::newRow("one page") << fixtures::pages_a4(1) << "Seite 1-1 von 1" << QString();
        QTest::newRow("no pages") << fixtures::no_pages() << "Keine Seiten" << QString();
        QTest::newRow("claims 2^31-1 pages") << fixtures::claimed_count() << "Seite 1-1 von 1" << QString();
        QTest::newRow("damaged") << fixtures::garbage() << "Keine Seiten"
                                 << QStringLiteral("Die PDF-Datei ist beschädigt oder ungültig.");
        QTest::newRow("page-tree loop") << fixtures::page_tree_loop() << "Keine Seiten"
                                        << QStringLiteral("Das Seitenverzeichnis des PDFs verweist auf sich selbst.");
        QTest::newRow("password") << fixtures::encrypted() << "Keine Seiten"
                                  << QStringLiteral("Das PDF ist kennwortgeschützt.");
    }

    void labelsAndNavigation()
    {
        QFETCH(QByteArray, pdf);
        QFETCH(QString, label);
        QFETCH(QString, error);
        QVERIFY(!pdf.isEmpty());
        Shown s(pdf);
        QTRY_VERIFY(!s.view->is_opening()); // a password check may take a moment
        QCOMPARE(s.view->page_label()->text(), label);
        QVERIFY(!s.view->prev_button()->isEnabled());
        QVERIFY(!s.view->next_button()->isEnabled());
        const QList<QPair<QPushButton*, QString>> buttons{{s.view->prev_button(), "‹"},
                                                          {s.view->next_button(), "›"},
                                                          {s.view->zoom_out_button(), "−"},
                                                          {s.view->zoom_in_button(), "+"}};
        for (const auto& [button, text] : buttons) {
            QCOMPARE(button->text(), text);
            QCOMPARE(button->size(), QSize(28, 28));
        }
        QCOMPARE(s.view->error_label() != nullptr, !error.isEmpty());
        if (!error.isEmpty()) {
            QCOMPARE(s.view->error_label()->text(), "Fehler beim Laden des PDFs:\n" + error);
            s.view->toggle_layout(); // must not crash without a document
            QTest::qWait(20);
            QCOMPARE(s.view->render_pass_count(), 0);
        } else {
            QTRY_COMPARE(s.view->render_pass_count(), 1);
        }
    }

    void controlsForTheCallersToolbar()
    {
        auto* toolbar = new QWidget;
        {
            NativePdfViewer view(fixtures::three_pages(), nullptr, false);
            QVERIFY(!view.prev_button()->parent());
            auto* row = new QHBoxLayout(toolbar);
            row->addWidget(view.prev_button());
            row->addWidget(view.page_label());
            QCOMPARE(view.prev_button()->parentWidget(), toolbar);
        } // the view leaves the toolbar's controls alone and frees the rest
        QCOMPARE(toolbar->findChildren<QPushButton*>().size(), 1);
        QCOMPARE(toolbar->findChild<QLabel*>()->text(), QStringLiteral("Seite 1-3 von 3"));
        delete toolbar;
    }

    void zoomStepsWithoutDrift_data()
    {
        QTest::addColumn<QString>("steps"); // '+' zoom in, '-' zoom out
        QTest::addColumn<QList<double>>("levels");
        QTest::newRow("ten in") << "++++++++++" << QList<double>{1.2, 1.4, 1.6, 1.8, 2.0, 2.2, 2.4, 2.6, 2.8, 3.0};
        QTest::newRow("past the top") << "+++++++++++" << QList<double>{1.2, 1.4, 1.6, 1.8, 2.0, 2.2, 2.4, 2.6, 2.8, 3.0, 3.0};
        QTest::newRow("out to the bottom and back")
            << "----+++" << QList<double>{0.8, 0.6, 0.5, 0.5, 0.7, 0.9, 1.1};
    }

    void zoomStepsWithoutDrift()
    {
        QFETCH(QString, steps);
        QFETCH(QList<double>, levels);
        NativePdfViewer view(fixtures::three_pages());
        QCOMPARE(view.zoom_level(), 1.0);
        for (int i = 0; i < steps.size(); ++i) {
            steps[i] == '+' ? view.zoom_in() : view.zoom_out();
            // Exact comparison on purpose: repeated adding of 0.2 would drift.
            QVERIFY2(view.zoom_level() == levels[i], qPrintable(QString::number(view.zoom_level(), 'g', 17)));
        }
    }

    void zoomRendersAtOnceAndScalesPages()
    {
        Shown s(fixtures::three_pages());
        QTRY_COMPARE(s.view->render_pass_count(), 1);
        const int width = s.view->page_rect(0).width() - 22;
        s.view->zoom_in();
        QCOMPARE(s.view->render_pass_count(), 2);
        QVERIFY(qAbs(s.view->page_rect(0).width() - 22 - width * 1.2) <= 1);
        // At the limit a step changes nothing and renders nothing.
        for (int i = 0; i < 12; ++i)
            s.view->zoom_out();
        const int passes = s.view->render_pass_count();
        s.view->zoom_out();
        QCOMPARE(s.view->render_pass_count(), passes);
    }

    // The fitted page fills the width left beside the vertical bar, whose
    // room was reserved before it appeared: one rendering, no horizontal bar.
    void fitsWidthReservingTheScrollBar()
    {
        Shown s(fixtures::pages_a4(3));
        QTRY_COMPARE(s.view->render_pass_count(), 1);
        QScrollArea* area = s.view->scroll_area();
        QTRY_VERIFY(area->verticalScrollBar()->isVisible());
        QVERIFY(!area->horizontalScrollBar()->isVisible());
        QVERIFY(qAbs(s.view->page_rect(0).width() + 40 - area->viewport()->width()) <= 1);
        QCOMPARE(s.view->render_pass_count(), 1);
    }

    void resizeDebounce_data()
    {
        QTest::addColumn<QList<int>>("steps"); // width changes, one after the other
        QTest::addColumn<int>("renders");
        QTest::newRow("2 px") << QList<int>{2} << 0;
        QTest::newRow("10 px") << QList<int>{10} << 1;
        QTest::newRow("10 px in steps") << QList<int>{4, 4, 2} << 1;
        QTest::newRow("there and back") << QList<int>{40, -40} << 0;
    }

    void resizeDebounce()
    {
        QFETCH(QList<int>, steps);
        QFETCH(int, renders);
        Shown s(fixtures::three_pages());
        QTRY_COMPARE(s.view->render_pass_count(), 1);
        for (int dw : steps) {
            s.view->resize(s.view->width() + dw, s.view->height());
            QTest::qWait(kResizeMs / 10); // well within the interval: the timer restarts
            QCOMPARE(s.view->render_pass_count(), 1);
        }
        QTest::qWait(kResizeMs * 2);
        QCOMPARE(s.view->render_pass_count(), 1 + renders);
    }

    void horizontalIgnoresLaterResizes()
    {
        QVERIFY(write_json_file(local_settings_path(), QJsonObject{{"pdf_layout", "horizontal"}}));
        Shown s(fixtures::three_pages());
        QCOMPARE(s.view->layout_mode(), QStringLiteral("horizontal"));
        QTRY_COMPARE(s.view->render_pass_count(), 1);
        // Fitted to the height: pages of different sizes come out equally
        // high and fill the height beside the horizontal bar.
        QScrollArea* area = s.view->scroll_area();
        QTRY_VERIFY(area->horizontalScrollBar()->isVisible());
        QVERIFY(!area->verticalScrollBar()->isVisible());
        for (int i = 0; i < 3; ++i)
            QVERIFY(qAbs(s.view->page_rect(i).height() + 40 - area->viewport()->height()) <= 1);
        s.view->resize(s.view->width() + 50, s.view->height() + 50);
        QTest::qWait(kResizeMs * 2);
        QCOMPARE(s.view->render_pass_count(), 1);
    }

    void layoutPreference_data()
    {
        QTest::addColumn<bool>("loaded");
        QTest::addColumn<QString>("pref");
        QTest::addColumn<QString>("file"); // empty: no file
        QTest::addColumn<QString>("mode");
        QTest::newRow("file when not loaded") << false << "vertical" << "horizontal" << "horizontal";
        QTest::newRow("no file") << false << "" << "" << "vertical";
        QTest::newRow("other word in file") << false << "" << "diagonal" << "vertical";
        QTest::newRow("loaded wins") << true << "horizontal" << "vertical" << "horizontal";
        QTest::newRow("loaded without the key") << true << "" << "horizontal" << "horizontal";
    }

    void layoutPreference()
    {
        QFETCH(bool, loaded);
        QFETCH(QString, pref);
        QFETCH(QString, file);
        QFETCH(QString, mode);
        FakePrefs prefs;
        prefs.is_loaded = loaded;
        if (!pref.isEmpty())
            prefs.values.insert("pdf_layout", pref);
        set_layout_preferences(&prefs);
        const QJsonObject others{{"language", "de"}, {"speech_speed", 1.25}};
        if (!file.isEmpty()) {
            QJsonObject o = others;
            o.insert("pdf_layout", file);
            QVERIFY(write_json_file(local_settings_path(), o));
        }

        NativePdfViewer view(fixtures::three_pages());
        QCOMPARE(view.layout_mode(), mode);

        view.toggle_layout();
        const QString other = mode == "vertical" ? "horizontal" : "vertical";
        QCOMPARE(view.layout_mode(), other);
        QJsonObject expected = file.isEmpty() ? QJsonObject{} : others;
        expected.insert("pdf_layout", other);
        QCOMPARE(read_json_object(local_settings_path()), expected);
        QCOMPARE(prefs.writes, loaded ? 1 : 0);
        if (loaded)
            QCOMPARE(prefs.values.value("pdf_layout").toString(), other);
    }

    void toggleRebuildsAndRenders()
    {
        Shown s(fixtures::three_pages());
        QTRY_COMPARE(s.view->render_pass_count(), 1);
        const int vertical_width = s.view->page_rect(0).width();
        s.view->toggle_layout();
        QCOMPARE(s.view->render_pass_count(), 2);
        QVERIFY(s.view->page_is_rendered(0));
        QVERIFY(s.view->page_rect(0).width() != vertical_width);
        // Side by side, 20 px apart.
        QTRY_COMPARE(s.view->page_rect(1).x(), s.view->page_rect(0).x() + s.view->page_rect(0).width() + 20);
    }

    void failedWriteOfTheSettingsFileIsIgnored()
    {
        // A folder in place of the file makes the write fail.
        QVERIFY(QDir().mkpath(local_settings_path()));
        NativePdfViewer view(fixtures::three_pages());
        view.toggle_layout();
        QCOMPARE(view.layout_mode(), QStringLiteral("horizontal"));
        QVERIFY(boxes_.isEmpty());
        QVERIFY(QDir().rmdir(local_settings_path()));
    }

    // Pages come into view as images; the rest hold placeholders of their
    // final size, and the images held stay within the budget while scrolling.
    void rendersLazilyWithBoundedCache()
    {
        Shown s(fixtures::pages_a4(60), {500, 400});
        QTRY_COMPARE(s.view->render_pass_count(), 1);
        QVERIFY2(s.view->pages_rendered_total() <= 3, qPrintable(QString::number(s.view->pages_rendered_total())));
        QVERIFY(s.view->page_is_rendered(0));
        QVERIFY(!s.view->page_is_rendered(59));

        const QSize page = s.view->page_rect(0).size();
        QCOMPARE(s.view->page_image(0).size() + QSize(22, 22), page);
        QCOMPARE(s.view->page_rect(59).size(), page);
        // The placeholders give the full scroll extent once laid out.
        QTRY_COMPARE(s.view->scroll_area()->widget()->height(), 20 + 60 * page.height() + 59 * 10 + 20);

        const qint64 one_page = s.view->cached_bytes() / s.view->cached_page_count();
        s.view->set_cache_budget(2 * one_page);
        QScrollBar* bar = s.view->scroll_area()->verticalScrollBar();
        QWidget* viewport = s.view->scroll_area()->viewport();
        for (int value = 0; value <= bar->maximum(); value += viewport->height() / 2) {
            bar->setValue(value);
            QCoreApplication::processEvents();
            for (int i = 0; i < 60; ++i) {
                const QRect sheet = s.view->page_rect(i);
                const QRect in_view(s.view->scroll_area()->widget()->mapTo(viewport, sheet.topLeft()), sheet.size());
                if (in_view.intersects(viewport->rect()))
                    QVERIFY2(s.view->page_is_rendered(i), qPrintable(QStringLiteral("page %1 at %2").arg(i).arg(value)));
            }
            // In reach: the view, a screen and two pages on either side;
            // beyond those, the budget of two.
            QVERIFY2(s.view->cached_page_count() <= 8, qPrintable(QString::number(s.view->cached_page_count())));
        }
        QVERIFY(s.view->pages_rendered_total() >= 60);
        QVERIFY(!s.view->page_is_rendered(0));
    }

    // Pages too large for the pixel budget are drawn smaller and say so;
    // the images held, scrolled from first page to last, stay within the
    // cache budget but for what is on screen.
    void hugePagesKeepTheBudgets_data()
    {
        QTest::addColumn<QByteArray>("pdf");
        QTest::addColumn<int>("pages");
        QTest::addColumn<bool>("reduced");
        QTest::newRow("A4") << fixtures::pages_a4(3) << 3 << false;
        QTest::newRow("10 x 14,400 pt") << fixtures::sized_pages(10, 14400) << 1 << true;
        QTest::newRow("40 of 10 x 14,400 pt") << fixtures::sized_pages(10, 14400, 40) << 40 << true;
        QTest::newRow("20,000 pt square, fitted") << fixtures::sized_pages(20000, 20000) << 1 << false;
    }

    void hugePagesKeepTheBudgets()
    {
        QFETCH(QByteArray, pdf);
        QFETCH(int, pages);
        QFETCH(bool, reduced);
        Shown s(pdf, {900, 700});
        QTRY_COMPARE(s.view->render_pass_count(), 1);
        QCOMPARE(s.view->page_count(), pages);
        // A page at the pixel budget takes seconds to draw on a busy machine
        // (more than five under the sanitizers there).
        QTRY_VERIFY_WITH_TIMEOUT(s.view->page_is_rendered(0), 20000);
        QCOMPARE(s.view->page_is_reduced(0), reduced);
        const QImage first = s.view->page_image(0);
        QVERIFY(qint64(first.width()) * first.height() <= NativePdfViewer::kMaxPagePixels);
        if (reduced) // the fixture's red corner: the page itself, only smaller
            QCOMPARE(first.pixelColor(3, first.height() - 4), QColor(255, 0, 0));

        const qint64 budget = 48LL << 20;
        s.view->set_cache_budget(budget);
        QScrollBar* bar = s.view->scroll_area()->verticalScrollBar();
        QWidget* viewport = s.view->scroll_area()->viewport();
        for (int value = 0; value <= bar->maximum(); value += std::max(1, bar->maximum() / 60)) {
            bar->setValue(value);
            QCoreApplication::processEvents();
            qint64 on_screen = 0;
            for (int i = 0; i < pages; ++i) {
                const QRect sheet = s.view->page_rect(i);
                const QRect in_view(s.view->scroll_area()->widget()->mapTo(viewport, sheet.topLeft()), sheet.size());
                if (in_view.intersects(viewport->rect()))
                    on_screen += s.view->page_image(i).sizeInBytes();
            }
            QVERIFY2(s.view->cached_bytes() <= std::max(budget, on_screen),
                     qPrintable(QStringLiteral("%1 MB at %2").arg(s.view->cached_bytes() >> 20).arg(value)));
        }
    }

    // A page past the GUI thread's time budget goes to the background; past
    // the background's budget too, it shows the red error, and the pages
    // after it are drawn all the same.
    void slowPageIsCancelledWithItsError()
    {
        set_interval_override("fileviewer.render_budget", 1);
        set_interval_override("fileviewer.render_budget_ahead", 30);
        Shown s(fixtures::xobject_fan_out(7), {600, 500});
        QTRY_COMPARE(s.view->render_pass_count(), 1);
        QVERIFY(!s.view->page_is_rendered(0));
        QTRY_COMPARE_WITH_TIMEOUT(s.view->page_error(0),
                                  QStringLiteral("Fehler beim Rendern von Seite 1:\nDie Seite braucht zu lange und "
                                                 "wurde nicht fertig dargestellt."),
                                  10000);
    }

    // A file that takes longer to open than the view waits (a damaged one
    // MuPDF repairs) is opened by the worker: the view says so and stays
    // responsive, then shows the pages, or past the worker's budget why
    // there are none.
    void opensInTheBackground_data()
    {
        QTest::addColumn<int>("budget_ms");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("error");
        // generous: an instrumented build repairs far more slowly
        QTest::newRow("repaired") << 120000 << "Seite 1-200000 von 200000" << QString();
        QTest::newRow("past the budget")
            << 1 << "Keine Seiten"
            << QStringLiteral("Fehler beim Laden des PDFs:\nDas PDF braucht zu lange zum Öffnen; das Öffnen wurde "
                              "abgebrochen.");
    }

    void opensInTheBackground()
    {
        QFETCH(int, budget_ms);
        QFETCH(QString, label);
        QFETCH(QString, error);
        set_interval_override("fileviewer.open_wait", 0);
        set_interval_override("fileviewer.open_budget", budget_ms);
        static const QByteArray cut = fixtures::cut(fixtures::sized_pages(100, 100, 200000), 90);
        Shown s(cut);
        QVERIFY(s.view->is_opening());
        QCOMPARE(s.view->page_label()->text(), QStringLiteral("Wird geöffnet …"));
        QCOMPARE(s.view->opening_label()->text(), QStringLiteral("Das PDF wird geöffnet …"));
        s.view->zoom_in(); // the controls work meanwhile
        s.view->toggle_layout();
        s.view->toggle_layout();
        QTRY_VERIFY_WITH_TIMEOUT(!s.view->is_opening(), 130000);
        QVERIFY(!s.view->opening_label());
        QCOMPARE(s.view->page_label()->text(), label);
        if (error.isEmpty()) {
            QTRY_VERIFY(s.view->page_is_rendered(0));
        } else {
            QCOMPARE(s.view->error_label()->text(), error);
        }
    }

    // Closing while the worker opens does not wait for it.
    void closesWhileOpening()
    {
        set_interval_override("fileviewer.open_wait", 0);
        static const QByteArray cut = fixtures::cut(fixtures::sized_pages(100, 100, 200000), 90);
        for (int round = 0; round < 3; ++round) {
            auto* s = new Shown(cut);
            QVERIFY(s->view->is_opening());
            if (round == 1)
                s->view->cleanup();
            delete s;
        }
        QTest::qWait(50);
    }

    // A page whose images MuPDF would decode for longer than the GUI
    // thread's budget (deaf to the cookie) is drawn in the background only;
    // one beyond any budget shows why at once.
    void heavyImagesAreNeverDrawnOnTheGuiThread_data()
    {
        QTest::addColumn<int>("side");
        QTest::addColumn<QString>("error");
        QTest::newRow("5,000 px") << 5000 << QString();
        QTest::newRow("60,000 px") << 60000
                                   << QStringLiteral("Fehler beim Rendern von Seite 1:\nDie Bilder der Seite sind zu "
                                                     "groß, um sie darzustellen (3600 Millionen Bildpunkte).");
    }

    void heavyImagesAreNeverDrawnOnTheGuiThread()
    {
        QFETCH(int, side);
        QFETCH(QString, error);
        Shown s(fixtures::flate_image(side));
        QTRY_COMPARE(s.view->render_pass_count(), 1);
        if (error.isEmpty()) {
            // Drawn by the background (counted as rendered ahead), not by the
            // pass: on a busy machine the background may be done before this
            // test looks, so "not drawn yet" is no check of it.
            QTRY_VERIFY_WITH_TIMEOUT(s.view->page_is_rendered(0), 20000);
            QCOMPARE(s.view->pages_rendered_ahead(), 1);
            const QImage page = s.view->page_image(0);
            QCOMPARE(page.pixelColor(page.width() / 2, page.height() / 2), QColor(Qt::black));
        } else {
            QTRY_COMPARE(s.view->page_error(0), error);
        }
    }

    // Closing while the background decodes such an image leaves it to
    // finish alone; its thread is deleted when it is done.
    void closesWhileDecodingAhead()
    {
        set_interval_override("fileviewer.close_wait", 0);
        auto* s = new Shown(fixtures::flate_image(9000));
        QTRY_COMPARE(s->view->render_pass_count(), 1);
        QTest::qWait(100); // the background is in the decode now
        delete s;
        QTest::qWait(3000); // long enough for the decode, the thread's end and its deletion
    }

    // Longer than a widget may be: the bar's range stands for the pages', and
    // its end shows the last page, its middle the middle ones.
    void scrollsToTheEndOfAVeryLongDocument_data()
    {
        QTest::addColumn<bool>("horizontal");
        QTest::newRow("vertical") << false;
        QTest::newRow("horizontal") << true;
    }

    void scrollsToTheEndOfAVeryLongDocument()
    {
        QFETCH(bool, horizontal);
        constexpr int n = 200000;
        // A loaded machine may need longer than the user's bound to read
        // 200,000 pages; this test is about scrolling, not that bound.
        set_interval_override("fileviewer.open_budget", 120000);
        struct Restore {
            ~Restore() { set_interval_override("fileviewer.open_budget", 30000); }
        } restore;
        Shown s(fixtures::sized_pages(100, 100, n), {600, 500});
        if (horizontal)
            s.view->toggle_layout();
        // The worker reads 200,000 pages; a refused open ends the wait at once.
        QTRY_VERIFY_WITH_TIMEOUT(s.view->page_count() == n || s.view->error_label(), 120000);
        if (QLabel* error = s.view->error_label())
            QFAIL(qPrintable(error->text()));
        QTRY_VERIFY(s.view->page_is_rendered(0));
        QScrollArea* area = s.view->scroll_area();
        QScrollBar* bar = horizontal ? area->horizontalScrollBar() : area->verticalScrollBar();
        QTRY_VERIFY(bar->maximum() > 1000000);
        auto shown = [&](int index) {
            const QRect sheet = s.view->page_rect(index);
            const QRect in_view(area->widget()->mapTo(area->viewport(), sheet.topLeft()), sheet.size());
            return in_view.intersects(area->viewport()->rect());
        };
        bar->setValue(bar->maximum() / 2);
        QTRY_VERIFY(s.view->page_is_rendered(n / 2) || s.view->page_is_rendered(n / 2 - 1));
        QVERIFY(shown(n / 2) || shown(n / 2 - 1));
        bar->setValue(bar->maximum());
        QTRY_VERIFY(s.view->page_is_rendered(n - 1));
        QVERIFY(shown(n - 1));
        QVERIFY(!shown(n - 3));
    }

    // The pages after the view are drawn in the background; what arrives
    // from there after a zoom is of the old size and is not shown.
    void rendersAheadInTheBackground()
    {
        Shown s(fixtures::pages_a4(12), {500, 400});
        QTRY_COMPARE(s.view->render_pass_count(), 1);
        QTRY_VERIFY(s.view->page_is_rendered(2));
        QVERIFY(s.view->pages_rendered_ahead() >= 1);
        QVERIFY(!s.view->page_is_rendered(11));

        for (int round = 0; round < 3; ++round) {
            s.view->zoom_in();
            s.view->scroll_area()->verticalScrollBar()->setValue(round * 300);
            QCoreApplication::processEvents();
        }
        QTRY_VERIFY(s.view->cached_page_count() >= 3);
        QTest::qWait(50);
        for (int i = 0; i < 12; ++i)
            if (s.view->page_is_rendered(i))
                QCOMPARE(s.view->page_image(i).size() + QSize(22, 22), s.view->page_rect(i).size());
    }

    // Closing while the background draws waits for that one page only.
    void closesWhileDrawingAhead()
    {
        const QByteArray pdf = fixtures::pages_a4(40);
        for (int round = 0; round < 5; ++round) {
            auto* s = new Shown(pdf, {500, 400});
            QTRY_COMPARE(s->view->render_pass_count(), 1);
            s->view->scroll_area()->verticalScrollBar()->setValue(2000 + round * 500);
            if (round % 2)
                s->view->cleanup();
            delete s;
        }
    }

    void cleanupStopsTimerAndClosesDocument()
    {
        Shown s(fixtures::pages_a4(10));
        s.view->cleanup();
        QTest::qWait(30);
        QCOMPARE(s.view->render_pass_count(), 0);
        QVERIFY(!s.view->has_document());
        s.view->zoom_in();
        s.view->scroll_area()->verticalScrollBar()->setValue(100);
    }

    void printsEveryPage()
    {
        QTemporaryDir dir;
        const QString out = dir.filePath("druck.pdf");
        set_print_dialog_step([&](QPrinter& printer, QWidget*) {
            printer.setOutputFormat(QPrinter::PdfFormat);
            printer.setOutputFileName(out);
            return true;
        });
        QString asked;
        std::optional<bool> printed;
        print_file("brief.pdf", [&](const QString& f) {
            asked = f;
            return FetchResult{200, fixtures::three_pages(), {}};
        }, nullptr, [&](bool ok) { printed = ok; });
        QTRY_VERIFY(printed.has_value()); // fetched on a worker
        QVERIFY(*printed);
        QCOMPARE(asked, QStringLiteral("brief.pdf"));
        QVERIFY(boxes_.isEmpty());

        QFile f(out);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const PdfDocument doc(f.readAll());
        QCOMPARE(doc.page_count(), 3);
        // The page was painted, not left blank: the red square shows.
        const QImage first = doc.render(0, 0.5);
        bool red = false;
        for (int y = 0; y < first.height() && !red; y += 2)
            for (int x = 0; x < first.width() && !red; x += 2) {
                const QColor c = first.pixelColor(x, y);
                red = c.red() > 200 && c.green() < 60 && c.blue() < 60;
            }
        QVERIFY(red);
    }

    void printFailures_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("transport");
        QTest::addColumn<bool>("writable");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        const int critical = int(msg::Kind::Critical);
        const int warning = int(msg::Kind::Warning);
        QTest::newRow("damaged") << 200 << fixtures::garbage() << "" << true << critical << "Ungültiges PDF"
                                 << "Die PDF-Datei ist beschädigt oder ungültig.";
        QTest::newRow("truncated") << 200 << fixtures::truncated() << "" << true << critical << "Ungültiges PDF"
                                   << "Die PDF-Datei ist beschädigt oder ungültig.";
        QTest::newRow("no pages") << 200 << fixtures::no_pages() << "" << true << critical << "Ungültiges PDF"
                                  << "Die PDF-Datei ist beschädigt oder ungültig.";
        QTest::newRow("404") << 404 << QByteArray("{\"detail\":\"weg\"}") << "" << true << warning << "Fehler"
                             << "PDF konnte nicht geladen werden.\nStatus: 404";
        QTest::newRow("transport") << 0 << QByteArray() << "Verbindung abgelehnt" << true << critical << "Druckfehler"
                                   << "Fehler beim Drucken des PDFs:\nVerbindung abgelehnt";
        QTest::newRow("printer fails") << 200 << fixtures::three_pages() << "" << false << critical << "Druckfehler"
                                       << "Fehler beim Drucken des PDFs:\nDer Drucker konnte nicht gestartet werden.";
    }

    void printFailures()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, transport);
        QFETCH(bool, writable);
        QFETCH(int, kind);
        QFETCH(QString, title);
        QFETCH(QString, text);
        QTemporaryDir dir;
        const QString out = writable ? dir.filePath("druck.pdf") : dir.filePath("fehlt/druck.pdf");
        set_print_dialog_step([&](QPrinter& printer, QWidget*) {
            printer.setOutputFormat(QPrinter::PdfFormat);
            printer.setOutputFileName(out);
            return true;
        });
        std::optional<bool> printed;
        print_file("x.pdf", [&](const QString&) { return FetchResult{status, body, transport}; }, nullptr,
                   [&](bool ok) { printed = ok; });
        QTRY_VERIFY(printed.has_value());
        QVERIFY(!*printed);
        QCOMPARE(boxes_.size(), 1);
        QCOMPARE(int(boxes_[0].kind), kind);
        QCOMPARE(boxes_[0].title, title);
        QCOMPARE(boxes_[0].text, text);
        QVERIFY(!QFile::exists(out)); // no print job was started
    }

    void cancelledDialogDoesNothing()
    {
        set_print_dialog_step([](QPrinter&, QWidget*) { return false; });
        bool fetched = false;
        std::optional<bool> printed;
        print_file("x.pdf", [&](const QString&) {
            fetched = true;
            return FetchResult{200, fixtures::three_pages(), {}};
        }, nullptr, [&](bool ok) { printed = ok; });
        QCOMPARE(printed, std::optional<bool>(false)); // at once
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
        QVERIFY(!fetched);
        QVERIFY(boxes_.isEmpty());
    }
};

QTEST_MAIN(TestPageView)
#include "test_pageview.moc"
