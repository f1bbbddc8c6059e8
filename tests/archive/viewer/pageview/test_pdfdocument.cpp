#include "archive/viewer/pdfdocument.h"

#include "pdf_fixtures.h"

#include <QtConcurrent>
#include <QtTest>

using namespace quendal;

class TestPdfDocument : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Sizes are read without loading the page; the rendered image must still
    // have exactly the size announced for it.
    void pageSizesInPoints_data()
    {
        QTest::addColumn<QByteArray>("pdf");
        QTest::addColumn<int>("page");
        QTest::addColumn<QSizeF>("expected");
        const QStringList qt_names{"A4", "A5 landscape", "Letter"};
        for (int i = 0; i < 3; ++i)
            QTest::addRow("%s", qPrintable(qt_names[i])) << fixtures::three_pages() << i
                                                        << fixtures::three_page_sizes_pt()[i];
        const QStringList boxed_names{"rotated", "cropped", "inherited", "user unit"};
        for (int i = 0; i < 4; ++i)
            QTest::addRow("%s", qPrintable(boxed_names[i])) << fixtures::boxed_pages() << i
                                                           << fixtures::boxed_page_sizes_pt()[i];
    }

    void pageSizesInPoints()
    {
        QFETCH(QByteArray, pdf);
        QFETCH(int, page);
        QFETCH(QSizeF, expected);
        const PdfDocument doc(pdf);
        const QSizeF got = doc.page_size(page);
        QVERIFY2(qAbs(got.width() - expected.width()) < 1 && qAbs(got.height() - expected.height()) < 1,
                 qPrintable(QStringLiteral("%1x%2").arg(got.width()).arg(got.height())));
        for (double scale : {1.0, 0.73})
            QCOMPARE(doc.render_rgb32(page, scale).size(), doc.pixel_size(page, scale));
    }

    // Odd widths catch a copy that ignores MuPDF's row stride; the red square
    // catches swapped channels.
    void renderCopiesRowsAndChannels_data()
    {
        QTest::addColumn<double>("scale");
        QTest::newRow("1.0") << 1.0;
        QTest::newRow("0.73") << 0.73;
        QTest::newRow("print") << 300.0 / 72.0;
    }

    void renderCopiesRowsAndChannels()
    {
        QFETCH(double, scale);
        const PdfDocument doc(fixtures::three_pages());
        for (int page = 0; page < doc.page_count(); ++page) {
            const QImage img = doc.render(page, scale);
            QCOMPARE(img.format(), QImage::Format_RGB888);
            QCOMPARE(img.size(), doc.pixel_size(page, scale));
            const QPoint inside(qRound(150 * scale), qRound(150 * scale));
            QCOMPARE(img.pixelColor(inside), QColor(255, 0, 0));
            QCOMPARE(img.pixelColor(img.width() - 3, img.height() - 3), QColor(255, 255, 255));
        }
    }

    // The screen image is the print image in the screen's format; the memory
    // of a dropped page image serves the next page, never one still shown.
    void screenRenderMatchesAndReusesDroppedMemory()
    {
        const PdfDocument doc(fixtures::three_pages());
        for (int page = 0; page < doc.page_count(); ++page) {
            const QImage screen = doc.render_rgb32(page, 0.73);
            QCOMPARE(screen.format(), QImage::Format_RGB32);
            QCOMPARE(screen, doc.render(page, 0.73).convertToFormat(QImage::Format_RGB32));
        }

        QImage shown = doc.render_rgb32(0, 1.0);
        shown.fill(Qt::blue); // drawn on in place: the memory is the image's own
        const uchar* memory = shown.constBits();
        const QImage second = doc.render_rgb32(0, 1.0);
        QVERIFY(second.constBits() != memory);
        QCOMPARE(shown.pixelColor(3, 3), QColor(Qt::blue));

        shown = QImage();
        const QImage next = PdfDocument(fixtures::pages_a4(1)).render_rgb32(0, 1.0);
        QCOMPARE(next.constBits(), memory);
        QCOMPARE(next.pixelColor(3, 3), QColor(255, 255, 255));
        QCOMPARE(next.pixelColor(150, 150), QColor(255, 0, 0));
    }

    void badBytesAreFileDataErrors_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("garbage") << fixtures::garbage();
        QTest::newRow("header only") << QByteArray("%PDF-1.7\n%\xe2\xe3\xcf\xd3\n");
    }

    void badBytesAreFileDataErrors()
    {
        QFETCH(QByteArray, bytes);
        QVERIFY(!is_valid_pdf(bytes));
        try {
            PdfDocument doc(bytes);
            QFAIL("no error");
        } catch (const PdfError& e) {
            QVERIFY2(e.is_file_data(), qPrintable(e.message()));
            QVERIFY(!e.message().isEmpty());
        }
    }

    // What the user is told about files that are hostile or damaged: pages
    // are the ones that exist, and every error is a German sentence.
    void hostileFiles_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("pages"); // -1: the open fails
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("message");
        const int file_data = int(PdfErrorKind::FileData);
        QTest::newRow("claimed 2^31-1 pages") << fixtures::claimed_count() << 1 << 0 << QString();
        QTest::newRow("page-tree loop") << fixtures::page_tree_loop() << -1 << file_data
                                        << QStringLiteral("Das Seitenverzeichnis des PDFs verweist auf sich selbst.");
        QTest::newRow("no page tree")
            << fixtures::assemble({"<< /Type /Catalog >>"}) << -1 << file_data
            << QStringLiteral("Das PDF hat kein Seitenverzeichnis.");
        QTest::newRow("garbage") << fixtures::garbage() << -1 << file_data
                                 << QStringLiteral("Die PDF-Datei ist beschädigt oder ungültig.");
        const QByteArray locked = fixtures::encrypted();
        QVERIFY2(!locked.isEmpty(), "qpdf (scripts/install-deps.sh) builds the encrypted fixture");
        QTest::newRow("password") << locked << -1 << int(PdfErrorKind::Password)
                                  << QStringLiteral("Das PDF ist kennwortgeschützt.");
    }

    void hostileFiles()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, pages);
        QFETCH(int, kind);
        QFETCH(QString, message);
        try {
            const PdfDocument doc(bytes);
            QCOMPARE(doc.page_count(), pages);
            for (int i = 0; i < pages; ++i)
                QVERIFY(!doc.render_rgb32(i, 1.0).isNull());
        } catch (const PdfError& e) {
            QCOMPARE(-1, pages);
            QCOMPARE(int(e.kind()), kind);
            QCOMPARE(e.message(), message);
        }
    }

    // A tree whose counts lie: the walk finds both pages, MuPDF's lookup by
    // counts cannot reach the second, which is then an error, never the
    // wrong page.
    void lyingCountsNeverGiveAnotherPage()
    {
        const QByteArray bytes = fixtures::assemble(
            {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>",
             "<< /Type /Pages /Parent 2 0 R /Kids [4 0 R] /Count 5 >>",
             "<< /Type /Page /Parent 3 0 R /MediaBox [0 0 100 100] >>",
             "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 50] >>"});
        const PdfDocument doc(bytes);
        QCOMPARE(doc.page_count(), 2);
        QCOMPARE(doc.page_size(1), QSizeF(200, 50));
        QCOMPARE(doc.render_rgb32(0, 1.0).size(), QSize(100, 100));
        try {
            doc.render_rgb32(1, 1.0);
            QFAIL("no error");
        } catch (const PdfError& e) {
            QCOMPARE(e.message(), QStringLiteral("Die Seite ist beschädigt."));
        }
    }

    // The cookie stops a page that takes long; the error says so.
    void cancelledRenderingIsAnError()
    {
        const PdfDocument doc(fixtures::xobject_fan_out(7));
        RenderCookie cookie;
        cookie.cancel();
        try {
            doc.render_rgb32(0, 1.0, &cookie);
            QFAIL("no error");
        } catch (const PdfError& e) {
            QCOMPARE(e.kind(), PdfErrorKind::Cancelled);
        }
    }

    void validity_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("valid");
        QTest::newRow("three pages") << fixtures::three_pages() << true;
        QTest::newRow("no pages") << fixtures::no_pages() << false;
        QTest::newRow("garbage") << fixtures::garbage() << false;
        // MuPDF repairs it into a document without pages.
        QTest::newRow("truncated") << fixtures::truncated() << false;
    }

    void validity()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, valid);
        QCOMPARE(is_valid_pdf(bytes), valid);
    }

    void pageOutOfRangeIsNoFileDataError()
    {
        const PdfDocument doc(fixtures::three_pages());
        for (int index : {-1, 3}) {
            try {
                doc.render(index, 1.0);
                QFAIL("no error");
            } catch (const PdfError& e) {
                QCOMPARE(e.kind(), PdfErrorKind::Other);
            }
        }
    }

    // Each document has its own context, so documents render on several
    // threads at once with the same result as on one.
    void rendersOnSeveralThreadsAtOnce()
    {
        const QByteArray bytes = fixtures::pages_a4(4);
        const QImage reference = PdfDocument(bytes).render(2, 1.5);
        QList<int> runs(8);
        std::iota(runs.begin(), runs.end(), 0);
        const QList<bool> same = QtConcurrent::blockingMapped(runs, [&bytes, &reference](int) {
            PdfDocument doc(bytes);
            bool ok = true;
            for (int round = 0; round < 3; ++round)
                ok = ok && doc.render(2, 1.5) == reference;
            return ok;
        });
        QCOMPARE(same, QList<bool>(8, true));
    }
};

QTEST_MAIN(TestPdfDocument)
#include "test_pdfdocument.moc"
