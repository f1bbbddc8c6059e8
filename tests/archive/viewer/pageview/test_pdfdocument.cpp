#include "archive/viewer/pdfdocument.h"

#include "pdf_fixtures.h"

#include <QPainter>
#include <QThread>
#include <QtConcurrent>
#include <QTest>

#include <mupdf/fitz.h>
#include <openjpeg.h>

#include <atomic>
#include <thread>

using namespace quendal;

namespace {

// Page `index` as MuPDF draws it by itself, RGB without alpha.
QImage mupdf_render(const QByteArray& pdf, int index, float scale)
{
    fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
    fz_register_document_handlers(ctx);
    QImage image;
    fz_try(ctx)
    {
        fz_stream* stm = fz_open_memory(ctx, reinterpret_cast<const unsigned char*>(pdf.constData()), size_t(pdf.size()));
        fz_document* doc = fz_open_document_with_stream(ctx, "application/pdf", stm);
        fz_pixmap* pix = fz_new_pixmap_from_page_number(ctx, doc, index, fz_scale(scale, scale), fz_device_rgb(ctx), 0);
        image = QImage(pix->w, pix->h, QImage::Format_RGB888);
        for (int y = 0; y < pix->h; ++y)
            std::memcpy(image.scanLine(y), pix->samples + size_t(y) * pix->stride, size_t(pix->w) * 3);
        fz_drop_pixmap(ctx, pix);
        fz_drop_document(ctx, doc);
        fz_drop_stream(ctx, stm);
    }
    fz_catch(ctx)
    {
        image = QImage();
    }
    fz_drop_context(ctx);
    return image;
}

// A letter as Qt writes it: composite fonts, embedded, with ToUnicode
// tables; two pages share the fonts.
QByteArray letter_pages()
{
    return fixtures::painted_a4(2, [](QPainter& p, int page) {
        p.setFont(QFont(QStringLiteral("DejaVu Sans"), 11));
        for (int line = 0; line < 40; ++line)
            p.drawText(QPointF(50, 60 + line * 18), QStringLiteral("Seite %1, Befund %2: Größe und Lage unauffällig, "
                                                                   "Ø 12 mm – „Kontrolle“ in 6 Monaten")
                                                        .arg(page + 1)
                                                        .arg(line + 1));
        p.setFont(QFont(QStringLiteral("DejaVu Serif"), 14, QFont::Bold));
        p.drawText(QPointF(50, 800), QStringLiteral("Dr. med. Übermann · Praxis für Innere Medizin"));
    });
}

// A lossless JPEG 2000 codestream of a `side` x `side` grey image whose
// pixel (x, y) is `(x + 2y) & 255`.
QByteArray jpx_gradient(int side)
{
    struct Sink {
        QByteArray bytes;
        qint64 at = 0;
    } sink;
    opj_image_cmptparm_t comp{};
    comp.dx = comp.dy = 1;
    comp.w = comp.h = OPJ_UINT32(side);
    comp.prec = 8;
    opj_image_t* image = opj_image_create(1, &comp, OPJ_CLRSPC_GRAY);
    image->x1 = image->y1 = OPJ_UINT32(side);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            image->comps[0].data[y * side + x] = (x + 2 * y) & 255;
    opj_cparameters_t params;
    opj_set_default_encoder_parameters(&params);
    params.tcp_numlayers = 1;
    params.tcp_rates[0] = 0; // lossless
    params.cp_disto_alloc = 1;
    opj_codec_t* codec = opj_create_compress(OPJ_CODEC_J2K);
    opj_stream_t* out = opj_stream_default_create(OPJ_FALSE);
    opj_stream_set_user_data(out, &sink, nullptr);
    opj_stream_set_write_function(out, [](void* buf, OPJ_SIZE_T n, void* user) -> OPJ_SIZE_T {
        auto* s = static_cast<Sink*>(user);
        if (s->at + qint64(n) > s->bytes.size())
            s->bytes.resize(s->at + qint64(n));
        std::memcpy(s->bytes.data() + s->at, buf, n);
        s->at += qint64(n);
        return n;
    });
    opj_stream_set_seek_function(out, [](OPJ_OFF_T to, void* user) -> OPJ_BOOL {
        static_cast<Sink*>(user)->at = to;
        return OPJ_TRUE;
    });
    opj_stream_set_skip_function(out, [](OPJ_OFF_T n, void* user) -> OPJ_OFF_T {
        static_cast<Sink*>(user)->at += n;
        return n;
    });
    const bool ok = opj_setup_encoder(codec, &params, image) && opj_start_compress(codec, image, out) &&
                    opj_encode(codec, out) && opj_end_compress(codec, out);
    opj_stream_destroy(out);
    opj_destroy_codec(codec);
    opj_image_destroy(image);
    return ok ? sink.bytes : QByteArray();
}

// One page of `side` pt covered by that image, as its JPXDecode stream.
QByteArray jpx_page(int side)
{
    const QByteArray code = jpx_gradient(side);
    const QByteArray n = QByteArray::number(side);
    const QByteArray content = "q " + n + " 0 0 " + n + " 0 0 cm /I Do Q";
    return fixtures::assemble(
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + n + " " + n +
             "] /Contents 4 0 R /Resources << /XObject << /I 5 0 R >> >> >>",
         "<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content + "\nendstream",
         "<< /Type /XObject /Subtype /Image /Width " + n + " /Height " + n +
             " /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /JPXDecode /Length " +
             QByteArray::number(code.size()) + " >>\nstream\n" + code + "\nendstream"});
}

} // namespace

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

        // Memory given back is painted white in the background while the
        // next pages are drawn: taken at any moment of that, a page is
        // whole, and nothing of the page before shows through.
        const QImage reference = doc.render_rgb32(0, 1.0).copy();
        for (int round = 0; round < 40; ++round) {
            QImage page = doc.render_rgb32(0, 1.0);
            QVERIFY2(page == reference, qPrintable(QStringLiteral("round %1").arg(round)));
            page.fill(round % 2 ? Qt::blue : Qt::black);
            if (round % 3 == 0)
                QThread::usleep(200);
        }
        // A larger page on the memory of a smaller one, of which only the
        // part the smaller one took was painted white.
        {
            QImage smaller = doc.render_rgb32(0, 1.0);
            smaller.fill(Qt::blue);
        }
        QThread::msleep(20);
        const QImage larger = doc.render_rgb32(0, 1.02);
        QCOMPARE(larger, doc.render(0, 1.02).convertToFormat(QImage::Format_RGB32));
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

    // A tree whose counts lie: the walk finds both pages, and each is drawn
    // as itself (MuPDF's lookup by counts could not reach the second).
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
        QCOMPARE(doc.render_rgb32(1, 1.0).size(), QSize(200, 50));
        // So does a second document that takes the first one's pages.
        const PdfDocument twin(doc.twin());
        QCOMPARE(twin.page_count(), 2);
        QCOMPARE(twin.render_rgb32(1, 1.0).size(), QSize(200, 50));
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

    // A rendering stopped through its cookie leaves the document as it was:
    // the pages drawn afterwards are those drawn before. (A read cut short
    // by the cancel would look like the file's end to MuPDF, which would
    // then rebuild its table of objects from what it could read.)
    void cancelledRenderingLeavesTheDocumentWhole()
    {
        const PdfDocument doc(letter_pages());
        doc.read_all_bounds();
        const QImage second = doc.render_rgb32(1, 1.0);
        doc.read_all_bounds(); // MuPDF reads the objects anew
        RenderCookie cookie;
        cookie.cancel();
        for (int index : {1, 0}) {
            try {
                doc.render_rgb32(index, 1.0, &cookie);
                QFAIL("no error");
            } catch (const PdfError& e) {
                QCOMPARE(e.kind(), PdfErrorKind::Cancelled);
            }
        }
        try {
            QCOMPARE(doc.render_rgb32(1, 1.0), second);
            QVERIFY(!doc.render_rgb32(0, 1.0).isNull());
        } catch (const PdfError& e) {
            QFAIL(qPrintable(e.message()));
        }
    }

    // The leaf form's entry points at a second definition of the page's
    // object: loading the form repairs the file, and the page's number then
    // names a form of another size. The size already given out is kept; the
    // page is refused as damaged, not drawn at another size.
    void pageReplacedByRepairIsRefused()
    {
        QByteArray pdf = fixtures::xobject_fan_out(2);
        QVERIFY(pdf.contains("6 0 obj"));
        pdf.replace("6 0 obj", "3 0 obj");
        const PdfDocument doc(pdf);
        QCOMPARE(doc.page_size(0), QSizeF(595, 842));
        for (int round = 0; round < 2; ++round) {
            try {
                doc.render_rgb32(0, 1.0);
                QFAIL(qPrintable(QStringLiteral("drawn in round %1").arg(round)));
            } catch (const PdfError& e) {
                QCOMPARE(e.kind(), PdfErrorKind::FileData);
                QCOMPARE(e.message(), QStringLiteral("Die Seite ist beschädigt."));
            }
        }
    }

    // MuPDF's allocations for a document are bounded: a damaged file whose
    // repair takes more is refused with its own sentence, and the bound is
    // the document's, not the next one's.
    void memoryLimitRefusesTheOpen()
    {
        const QByteArray cut = fixtures::cut(fixtures::sized_pages(100, 100, 20000), 90);
        PdfDocument::set_memory_limit(1 << 20);
        try {
            PdfDocument doc(cut);
            PdfDocument::set_memory_limit(0);
            QFAIL("no error");
        } catch (const PdfError& e) {
            PdfDocument::set_memory_limit(0);
            QCOMPARE(e.kind(), PdfErrorKind::Limit);
            QCOMPARE(e.message(), QStringLiteral("Das PDF braucht zu viel Speicher und kann nicht angezeigt werden."));
        }
        QCOMPARE(PdfDocument::memory_limit(), PdfDocument::kDefaultMemoryLimit);
        const PdfDocument repaired(cut);
        QVERIFY(repaired.page_count() > 10000);
        QVERIFY(!repaired.render_rgb32(0, 1.0).isNull());
    }

    // Under any bound a sound file either opens whole or is refused for
    // memory: a refusal deep inside a lookup must not read as a damaged file.
    void everyBoundRefusesAsTooBig()
    {
        const QByteArray bytes = fixtures::sized_pages(100, 100, 20000);
        struct Restore {
            ~Restore() { PdfDocument::set_memory_limit(0); }
        } restore;
        int refused = 0;
        for (double limit = 16 * 1024; limit < 16 * 1024 * 1024; limit *= 1.15) {
            PdfDocument::set_memory_limit(size_t(limit));
            try {
                const PdfDocument doc(bytes);
                QCOMPARE(doc.page_count(), 20000);
            } catch (const PdfError& e) {
                QVERIFY2(e.kind() == PdfErrorKind::Limit || e.kind() == PdfErrorKind::Memory, qPrintable(QStringLiteral("%1 bytes: %2").arg(limit).arg(e.message())));
                ++refused;
            }
        }
        QVERIFY(refused > 0);
    }

    // A bound reached among MuPDF's first allocations of an open (where the
    // view's closing cancels the background's open, too) is refused like
    // any other and frees what was taken once: each small bound in turn,
    // for a first document and for a twin.
    void everySmallBoundRefusesTheOpenCleanly()
    {
        const QByteArray bytes = fixtures::pages_a4(2);
        const PdfDocument first(bytes);
        const PdfDocument::Twin twin = first.twin();
        struct Restore {
            ~Restore() { PdfDocument::set_memory_limit(0); }
        } restore;
        for (const bool as_twin : {false, true}) {
            bool opened = false;
            for (size_t limit = 16; !opened && limit < (size_t(4) << 20); limit += 16) {
                PdfDocument::set_memory_limit(limit);
                try {
                    const PdfDocument doc = as_twin ? PdfDocument(twin) : PdfDocument(bytes);
                    QCOMPARE(doc.page_count(), 2);
                    opened = true;
                } catch (const PdfError& e) {
                    QVERIFY2(e.kind() == PdfErrorKind::Limit || e.kind() == PdfErrorKind::Memory,
                             qPrintable(QStringLiteral("%1 bytes: %2").arg(limit).arg(e.message())));
                }
            }
            QVERIFY(opened);
        }
    }

    // The cookie reaches the open too, sound files and repairs alike.
    void cancelledOpenIsAnError_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("sound") << fixtures::pages_a4(3);
        QTest::newRow("cut, repaired") << fixtures::cut(fixtures::sized_pages(100, 100, 2000), 90);
    }

    void cancelledOpenIsAnError()
    {
        QFETCH(QByteArray, bytes);
        RenderCookie cookie;
        cookie.cancel();
        try {
            PdfDocument doc(bytes, &cookie);
            QFAIL("no error");
        } catch (const PdfError& e) {
            QCOMPARE(e.kind(), PdfErrorKind::Cancelled);
            QCOMPARE(e.message(), QStringLiteral("Das PDF braucht zu lange zum Öffnen; das Öffnen wurde abgebrochen."));
        }
        QVERIFY(PdfDocument(bytes).page_count() > 0);
    }

    // Cut at several points: what MuPDF repairs opens with the pages that
    // are whole (Qt writes the fonts last), what it cannot is a German
    // sentence.
    void cutFiles_data()
    {
        QTest::addColumn<int>("percent");
        QTest::addColumn<int>("pages"); // -1: the open fails
        QTest::newRow("10 %") << 10 << -1;
        QTest::newRow("50 %") << 50 << -1;
        QTest::newRow("90 %") << 90 << 20;
        QTest::newRow("99 %") << 99 << 20;
    }

    void cutFiles()
    {
        QFETCH(int, percent);
        QFETCH(int, pages);
        const QByteArray bytes = fixtures::cut(fixtures::pages_a4(20), percent);
        try {
            const PdfDocument doc(bytes);
            QCOMPARE(doc.page_count(), pages);
            QVERIFY(!doc.render_rgb32(0, 1.0).isNull());
        } catch (const PdfError& e) {
            QCOMPARE(-1, pages);
            QVERIFY(e.is_file_data());
            QCOMPARE(e.message(), QStringLiteral("Die PDF-Datei ist beschädigt oder ungültig."));
        }
    }

    // A page's images are weighed from its resources, without decoding; a
    // page beyond the bound is refused at once, not after MuPDF's decode of
    // a minute that no cookie stops.
    void imagesAreWeighedBeforeDrawing()
    {
        const PdfDocument huge(fixtures::flate_image(60000));
        QCOMPARE(huge.image_load(0).samples, 3600000000LL);
        QVERIFY(huge.image_load(0).complete);
        try {
            huge.render_rgb32(0, 1.0);
            QFAIL("no error");
        } catch (const PdfError& e) {
            QCOMPARE(e.kind(), PdfErrorKind::Limit);
            QCOMPARE(e.message(), QStringLiteral("Die Bilder der Seite sind zu groß, um sie darzustellen "
                                                 "(3600 Millionen Bildpunkte)."));
        }

        const PdfDocument small(fixtures::flate_image(300));
        QCOMPARE(small.image_load(0).samples, 90000);
        QCOMPARE(small.render_rgb32(0, 0.5).pixelColor(150, 150), QColor(Qt::black));
        // Forms are followed, each once.
        const PdfDocument forms(fixtures::xobject_fan_out(7));
        QCOMPARE(forms.image_load(0).samples, 0);
        QVERIFY(forms.image_load(0).complete);
    }

    // The fonts' ToUnicode tables are left out where drawing does not need
    // them: every page is the one MuPDF draws by itself, also where MuPDF
    // must replace the font and finds its glyphs through the table, drawn
    // once or again.
    void fontsDrawAsMuPdfDrawsThem_data()
    {
        QTest::addColumn<QByteArray>("pdf");
        QTest::addColumn<double>("scale");
        QTest::newRow("embedded, 1.0") << letter_pages() << 1.0;
        QTest::newRow("embedded, 1.39") << letter_pages() << 1.39;
        QTest::newRow("unusable font file") << fixtures::unusable_composite_font() << 1.0;
    }

    void fontsDrawAsMuPdfDrawsThem()
    {
        QFETCH(QByteArray, pdf);
        QFETCH(double, scale);
        const PdfDocument doc(pdf);
        for (int round = 0; round < 2; ++round)
            for (int page = 0; page < doc.page_count(); ++page) {
                const QImage ours = doc.render(page, scale);
                const QImage theirs = mupdf_render(pdf, page, float(scale));
                QVERIFY2(ours == theirs, qPrintable(QStringLiteral("page %1, round %2").arg(page + 1).arg(round + 1)));
            }
        // Something was drawn: the text is not lost with the table.
        const QImage page = doc.render(0, scale);
        bool ink = false;
        for (int y = 0; y < page.height() && !ink; ++y)
            for (int x = 0; x < page.width() && !ink; ++x)
                ink = page.pixelColor(x, y).lightness() < 100;
        QVERIFY(ink);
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
    // threads at once with the same result as on one, their page memory
    // taken from and given back to the one pool (painted white meanwhile)
    // by all of them.
    void rendersOnSeveralThreadsAtOnce()
    {
        const QByteArray bytes = fixtures::pages_a4(4);
        const QImage reference = PdfDocument(bytes).render(2, 1.5);
        QList<int> runs(8);
        std::iota(runs.begin(), runs.end(), 0);
        const QList<bool> same = QtConcurrent::blockingMapped(runs, [&bytes, &reference](int) {
            PdfDocument doc(bytes);
            bool ok = true;
            for (int round = 0; round < 12; ++round)
                ok = ok && doc.render(2, 1.5) == reference;
            return ok;
        });
        QCOMPARE(same, QList<bool>(8, true));
    }
    // JPEG 2000 pages drawn by documents opened, drawn and closed on several
    // threads at once: each draws whole and right. (The decoder's glue keeps
    // a process-wide context pointer; with the system's openjpeg, which
    // allocates with malloc, nothing reads it.)
    void jpegTwoThousandDecodesOnTwoThreads()
    {
        constexpr int side = 256;
        const QByteArray bytes = jpx_page(side);
        const QImage reference = PdfDocument(bytes).render(0, 1.0);
        QCOMPARE(reference.size(), QSize(side, side));
        // Drawn upright: PDF's image space has its first row at the top.
        for (const QPoint p : {QPoint(0, 0), QPoint(200, 3), QPoint(17, 100), QPoint(255, 255)}) {
            const int expected = (p.x() + 2 * p.y()) & 255;
            const QColor got = reference.pixelColor(p);
            QVERIFY2(qAbs(got.red() - expected) <= 2 && got.red() == got.green() && got.green() == got.blue(),
                     qPrintable(QStringLiteral("(%1,%2): %3, not %4").arg(p.x()).arg(p.y()).arg(got.red()).arg(expected)));
        }
        constexpr int threads = 4;
        std::atomic<int> good{0};
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&] {
                for (int round = 0; round < 40; ++round) {
                    try {
                        const PdfDocument doc(bytes);
                        if (doc.render(0, 1.0) == reference)
                            ++good;
                    } catch (const PdfError&) {
                    }
                }
            });
        for (std::thread& t : pool)
            t.join();
        QCOMPARE(good.load(), threads * 40);
    }
};

QTEST_MAIN(TestPdfDocument)
#include "test_pdfdocument.moc"
