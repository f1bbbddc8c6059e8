/*
 * Prints letters through the letterhead functions into PDF files and checks the finished files
 * with poppler's pdfinfo and pdftotext, so that page counts and text come from the output itself
 * and not only from the return value. The print() helper gives each letter its own file in a
 * temporary folder that the whole test object shares. Two further tests stop before any printing:
 * one measures the page area left beside footer and follow-up header, the other the height of a
 * single part. The last one expects an exception when the output file cannot be created.
 */
#include "forms/letterhead/briefpapier.h"
#include "forms/print/druck.h"
#include "forms/print/safe_text_document.h"

#include <QPrinter>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextCursor>
#include <QTest>
#include <QStandardPaths>

using namespace quendal;
namespace bp = quendal::briefpapier;

namespace {

// A failed start, a run longer than 30 seconds and a nonzero exit code all give an empty string.
// Callers don't check for it: the page count then becomes 0 and the text searches find nothing, so
// the comparison fails there.
QString run(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        return QString();
    return QString::fromUtf8(p.readAllStandardOutput());
}

int pdf_pages(const QString& pdf)
{
    const QString info = run("pdfinfo", {pdf});
    // Without a match captured(1) is empty and toInt() gives 0, which no printed letter here is
    // expected to have.
    return QRegularExpression("Pages:\\s+(\\d+)").match(info).captured(1).toInt();
}

QString page_text(const QString& pdf, int page)
{
    // Equal -f and -l limit the output to one page, and the final "-" sends it to standard output,
    // where run() collects it.
    return run("pdftotext", {"-layout", "-f", QString::number(page), "-l", QString::number(page), pdf, "-"});
}

QJsonObject record(const QString& footer, const QString& followup)
{
    // Starts from the empty record, so that only the two parts under test differ from it; insert()
    // replaces a key that is already there.
    QJsonObject r = bp::leer();
    r.insert("footer_html", footer);
    r.insert("followup_html", followup);
    return r;
}

// An image this many millimetres high on the printer (images keep their size in mm).
QString image_mm(double mm)
{
    // The pixel size of the picture itself doesn't matter, since the height attribute sets the
    // size. It is given in CSS pixels at 96 to the inch: 30 mm become 30 / 25.4 * 96 = 113.3858.
    QImage img(8, 8, QImage::Format_ARGB32);
    img.fill(Qt::gray);
    return QStringLiteral("<img src=\"%1\" width=\"10\" height=\"%2\">")
        .arg(bp::bild_zu_data_uri(img))
        .arg(mm / 25.4 * 96.0, 0, 'f', 4);
}

} // namespace

class TestDruck : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    // Counted up before use, so the first letter is brief1.pdf and a later print doesn't overwrite
    // an earlier one.
    int n = 0;

    QString print(const QTextDocument& doc, const QJsonObject& rec, int* pages = nullptr)
    {
        const QString out = dir.filePath(QStringLiteral("brief%1.pdf").arg(++n));
        QPrinter printer(QPrinter::HighResolution);
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(out);
        const int got = bp::dokument_drucken(doc, printer, rec);
        if (pages)
            *pages = got;
        return out;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        // A skip in initTestCase() skips the whole test object, not just this function.
        if (QStandardPaths::findExecutable("pdfinfo").isEmpty())
            QSKIP("poppler-utils missing");
    }

    void emptyLetterOnePageWithFooter()
    {
        SafeTextDocument doc;
        int pages = 0;
        const QString pdf = print(doc, record("<p>Praxisfuß Seite {{SEITE}} von {{SEITEN}}</p>", ""), &pages);
        QCOMPARE(pages, 1);
        QCOMPARE(pdf_pages(pdf), 1);
        QVERIFY(page_text(pdf, 1).contains("Praxisfuß Seite 1 von 1"));
    }

    void pageNumbersAndFollowupHeader()
    {
        SafeTextDocument doc;
        doc.setHtml("<p style=\"page-break-after:always\">Erste Seite Text</p>"
                    "<p style=\"page-break-after:always\">Zweite Seite Text</p>"
                    "<p>Dritte Seite Text</p>");
        const QString before = doc.toHtml();
        int pages = 0;
        const QString pdf =
            print(doc, record("<p>Seite {{SEITE}} von {{SEITEN}}</p>", "<p>Folgekopf Blatt {{SEITE}}</p>"), &pages);
        QCOMPARE(pages, 3);
        QCOMPARE(pdf_pages(pdf), 3);
        const QStringList words{"Erste", "Zweite", "Dritte"};
        for (int i = 1; i <= 3; ++i) {
            const QString text = page_text(pdf, i);
            QVERIFY2(text.contains(QStringLiteral("Seite %1 von 3").arg(i)), qPrintable(text));
            QVERIFY(text.contains(words[i - 1] + " Seite Text"));
            // The follow-up header belongs on pages 2 and 3 only, and there it carries the number
            // of the page it stands on.
            QCOMPARE(text.contains(QStringLiteral("Folgekopf Blatt %1").arg(i)), i >= 2);
            QVERIFY(!text.contains("Folgekopf Blatt 1"));
        }
        QCOMPARE(doc.toHtml(), before); // the editor's document stays as it was
    }

    void marginsMakeRoomForParts_data()
    {
        QTest::addColumn<QString>("footer");
        QTest::addColumn<QString>("followup");
        QTest::addColumn<double>("top_mm");
        QTest::addColumn<double>("bottom_mm");
        // The margins are at least 20 mm. A 5 mm header fits into that, while a 15 mm header moves
        // the top to 25, ten more than its height, and a 30 mm footer moves the bottom to 39, nine
        // more. Parts of white space alone count as absent.
        QTest::newRow("none") << QString() << QString() << 20.0 << 20.0;
        QTest::newRow("blank parts") << QString("  \n ") << QString(" ") << 20.0 << 20.0;
        QTest::newRow("30 mm footer") << image_mm(30) << QString() << 20.0 << 39.0;
        QTest::newRow("5 mm follow-up header") << QString() << image_mm(5) << 20.0 << 20.0;
        QTest::newRow("15 mm follow-up header") << QString() << image_mm(15) << 25.0 << 20.0;
    }

    void marginsMakeRoomForParts()
    {
        QFETCH(QString, footer);
        QFETCH(QString, followup);
        QFETCH(double, top_mm);
        QFETCH(double, bottom_mm);
        SafeTextDocument doc;
        QPrinter printer(QPrinter::HighResolution);
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(dir.filePath("flaeche.pdf"));
        const bp::DruckFlaeche f = bp::druck_flaeche(doc, printer, record(footer, followup));
        QCOMPARE(f.aufloesung, 1200.0);
        QVERIFY(qAbs(f.mm(f.breite) - 210) < 0.2);
        QVERIFY(qAbs(f.mm(f.hoehe) - 297) < 0.2);
        QVERIFY(qAbs(f.mm(f.links) - 25) < 0.01);
        QVERIFY(qAbs(f.mm(f.rechts) - 20) < 0.01);
        // An image line carries the font's descent below it: allow half a millimetre.
        QVERIFY2(qAbs(f.mm(f.oben) - top_mm) < 0.6, qPrintable(QString::number(f.mm(f.oben))));
        QVERIFY2(qAbs(f.mm(f.unten) - bottom_mm) < 0.6, qPrintable(QString::number(f.mm(f.unten))));
        // Compared exactly and in device units: the body gets what the two margins leave, so a
        // rounding difference between the fields would show here.
        QCOMPARE(f.koerper_hoehe, f.hoehe - f.oben - f.unten);
    }

    // px font sizes print at the height they have on screen.
    void pxFooterKeepsScreenHeight()
    {
        const QString footer = "<p style=\"font-size:30px\">Praxis am Markt</p><p style=\"font-size:16px\">Tel.</p>";
        SafeTextDocument screen;
        // The default document margin of 4 px above and below would add 8 px, about 2.1 mm, to the
        // screen height, far more than the half millimetre allowed below.
        screen.setDocumentMargin(0);
        screen.setHtml(footer);
        screen.setTextWidth(600);
        const double screen_mm = screen.size().height() / 96.0 * 25.4;

        QPrinter printer(QPrinter::HighResolution);
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(dir.filePath("px.pdf"));
        const auto part = bp::teil_dokument(footer, screen.defaultFont(), printer, 7000, 1, 1);
        const double print_mm = part->size().height() / printer.resolution() * 25.4;
        QVERIFY2(qAbs(print_mm - screen_mm) <= 0.5,
                 qPrintable(QStringLiteral("%1 mm against %2 mm").arg(print_mm).arg(screen_mm)));
    }

    void noLetterheadIsAPlainPrint()
    {
        SafeTextDocument doc;
        QTextCursor c(&doc);
        // Enough lines to need a second page. The first and the last line are looked up later, so
        // text lost at either end of the letter is noticed.
        for (int i = 0; i < 120; ++i)
            c.insertText(QStringLiteral("Zeile %1 des Befundberichts\n").arg(i));
        int pages = 0;
        const QString pdf = print(doc, QJsonObject(), &pages);
        QVERIFY(pages >= 2);
        QCOMPARE(pdf_pages(pdf), pages);
        QVERIFY(page_text(pdf, 1).contains("Zeile 0 des"));
        QVERIFY(page_text(pdf, pages).contains("Zeile 119 des"));
    }

    void unwritablePrinterThrows()
    {
        SafeTextDocument doc;
        doc.setPlainText("Text");
        QPrinter printer(QPrinter::HighResolution);
        printer.setOutputFormat(QPrinter::PdfFormat);
        // The folders in this path don't exist and Qt doesn't create them, so the printer can't
        // open its file.
        printer.setOutputFileName(dir.filePath("fehlt/ordner/brief.pdf"));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, bp::dokument_drucken(doc, printer, record("<p>F</p>", "")));
    }
};

QTEST_MAIN(TestDruck)
#include "test_druck.moc"
