/*
 * Checks docx::import_docx from the outside: a test writes a file, imports it into an empty
 * SafeTextDocument and reads back the blocks, character formats and images. Well-formed packages
 * come from write_docx, defective ones from write_zip or a plain file, and one comes out of
 * LibreOffice where it is installed. The tests call the importer through the method import, which
 * also records where the cursor ended.
 */
#include "forms/letter/docx_import.h"
#include "forms/print/safe_text_document.h"
#include "tests/forms/letter/docx_fixtures.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFragment>
#include <QTextImageFormat>
#include <QTest>
#include <QStandardPaths>

using namespace quendal;
using namespace quendal::test;

namespace {

// A run with one inline drawing that points to its image by relationship id. The extent of 1 x 1
// is a mere filler: the tests expect sizes that follow from the image's pixels.
QString drawing(const QString& rid)
{
    return QStringLiteral("<w:r><w:drawing><wp:inline><wp:extent cx=\"1\" cy=\"1\"/><a:graphic><a:graphicData>"
                          "<pic:pic><pic:blipFill><a:blip r:embed=\"%1\"/></pic:blipFill></pic:pic>"
                          "</a:graphicData></a:graphic></wp:inline></w:drawing></w:r>")
        .arg(rid);
}

QList<QTextImageFormat> images_of(const QTextDocument& doc)
{
    QList<QTextImageFormat> out;
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it)
            if (it.fragment().charFormat().isImageFormat())
                for (int i = 0; i < it.fragment().length(); ++i)
                    out << it.fragment().charFormat().toImageFormat();
    return out;
}

// Returns the first block that contains the text, or an invalid block, whose text is empty, if
// there is none.
QTextBlock block_with(const QTextDocument& doc, const QString& text)
{
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next())
        if (b.text().contains(text))
            return b;
    return {};
}

// Qt marks a horizontal rule by this property on the block format. Its presence alone is tested,
// so the width of the rule doesn't matter.
bool is_rule(const QTextBlock& b)
{
    return b.blockFormat().hasProperty(QTextFormat::BlockTrailingHorizontalRulerWidth);
}

} // namespace

// The temporary directory is shared by all tests of the class, so each document needs a file name
// of its own.
class TestDocxImport : public QObject {
    Q_OBJECT
    QTemporaryDir dir;

    // The cursor starts at the beginning of the document. Its position is read after the import,
    // because import_docx moves it as it inserts.
    docx::ImportResult import(const QString& file, SafeTextDocument& doc)
    {
        QTextCursor c(&doc);
        const docx::ImportResult r = docx::import_docx(file, c);
        end_position = c.position();
        return r;
    }
    // Holds -1 until the first import and is overwritten by each further one, so it must be read
    // before the next call.
    int end_position = -1;

private Q_SLOTS:
    void paragraphsAndRuns()
    {
        const QString file = dir.filePath("formate.docx");
        // Each paragraph carries its own case: centred, a bottom border, a border switched off
        // together with indents and two differing runs, then the alignments both, distribute and
        // start.
        QVERIFY(write_docx(
            file,
            "<w:p><w:pPr><w:jc w:val=\"center\"/></w:pPr><w:r><w:t>Praxis am Markt</w:t></w:r></w:p>"
            "<w:p><w:pPr><w:pBdr><w:bottom w:val=\"single\" w:sz=\"6\"/></w:pBdr></w:pPr>"
            "<w:r><w:t>unter der Linie verschwindet</w:t></w:r></w:p>"
            "<w:p><w:pPr><w:pBdr><w:bottom w:val=\"nil\"/></w:pBdr><w:jc w:val=\"right\"/>"
            "<w:ind w:left=\"720\" w:right=\"360\" w:firstLine=\"240\"/></w:pPr>"
            "<w:r><w:rPr><w:rFonts w:ascii=\"Georgia\"/><w:b/><w:i/><w:u w:val=\"single\"/><w:sz w:val=\"28\"/>"
            "<w:color w:val=\"C00000\"/></w:rPr><w:t xml:space=\"preserve\">Dr. Kern </w:t></w:r>"
            "<w:r><w:rPr><w:b w:val=\"0\"/></w:rPr><w:t>Tel.</w:t><w:tab/><w:t>0761</w:t><w:br/><w:t>Fax</w:t></w:r></w:p>"
            "<w:p><w:pPr><w:jc w:val=\"both\"/><w:ind w:hanging=\"200\"/></w:pPr><w:r><w:t>Blocksatz</w:t></w:r></w:p>"
            "<w:p><w:pPr><w:jc w:val=\"distribute\"/></w:pPr><w:r><w:t>Verteilt</w:t></w:r></w:p>"
            "<w:p><w:pPr><w:jc w:val=\"start\"/></w:pPr><w:r><w:t>Anfang</w:t></w:r></w:p>"));
        SafeTextDocument doc;
        const docx::ImportResult r = import(file, doc);
        QVERIFY2(r.ok, qPrintable(r.error + " " + r.details));

        QCOMPARE(block_with(doc, "Praxis am Markt").blockFormat().alignment() & Qt::AlignHorizontal_Mask,
                 Qt::AlignHCenter);
        // A paragraph with a bottom border turns into a rule and its text is dropped. The rule
        // takes its place, directly after the centred line.
        QVERIFY(!doc.toPlainText().contains("unter der Linie"));
        const QTextBlock rule = block_with(doc, "Praxis am Markt").next();
        QVERIFY(is_rule(rule));
        // A rule made from a border has a margin of 5, which tells it from the closing rule with
        // 10.
        QCOMPARE(rule.blockFormat().topMargin(), 5.0);

        const QTextBlock kern = block_with(doc, "Dr. Kern");
        QVERIFY(!is_rule(kern)); // "nil" is no border
        QCOMPARE(kern.blockFormat().alignment() & Qt::AlignHorizontal_Mask, Qt::AlignRight);
        // Word gives indents in twentieths of a point: 720 / 20 = 36, 360 / 20 = 18 and 240 / 20 =
        // 12.
        QCOMPARE(kern.blockFormat().leftMargin(), 36.0);
        QCOMPARE(kern.blockFormat().rightMargin(), 18.0);
        QCOMPARE(kern.blockFormat().textIndent(), 12.0);
        // Both runs land in one block, w:tab becomes a tab character, and the space after "Kern"
        // is kept, as xml:space asks.
        QCOMPARE(kern.text(), QString("Dr. Kern Tel.\t0761"));
        QCOMPARE(kern.next().text(), QString("Fax")); // a break is a "\n"
        const QTextCharFormat first = kern.begin().fragment().charFormat();
        QCOMPARE(first.fontFamilies().toStringList(), QStringList{"Georgia"});
        QCOMPARE(first.fontWeight(), int(QFont::Bold));
        QVERIFY(first.fontItalic());
        QVERIFY(first.fontUnderline());
        // w:sz counts half points, so 28 means 14 pt.
        QCOMPARE(first.fontPointSize(), 14.0);
        QCOMPARE(first.foreground().color(), QColor("#c00000"));
        // The runs differ in format and so form separate fragments. The second must be normal and
        // black, which shows that the bold and the colour of the first don't carry over.
        auto second = kern.begin();
        ++second;
        QCOMPARE(second.fragment().charFormat().fontWeight(), int(QFont::Normal));
        QCOMPARE(second.fragment().charFormat().foreground().color(), QColor(Qt::black));

        QCOMPARE(block_with(doc, "Blocksatz").blockFormat().alignment() & Qt::AlignHorizontal_Mask, Qt::AlignJustify);
        // A hanging indent becomes a negative first-line indent: 200 / 20 = 10, hence -10.
        QCOMPARE(block_with(doc, "Blocksatz").blockFormat().textIndent(), -10.0);
        // Qt has no alignment of its own for "distribute", so justified text is expected.
        QCOMPARE(block_with(doc, "Verteilt").blockFormat().alignment() & Qt::AlignHorizontal_Mask, Qt::AlignJustify);
        QCOMPARE(block_with(doc, "Anfang").blockFormat().alignment() & Qt::AlignHorizontal_Mask, Qt::AlignLeft);

        // The end: a line break, a rule with 10 px margins, two line breaks, the cursor after them.
        QTextBlock last = doc.lastBlock();
        QCOMPARE(end_position, last.position());
        QVERIFY(last.text().isEmpty() && last.previous().text().isEmpty());
        const QTextBlock end_rule = last.previous().previous();
        QVERIFY(is_rule(end_rule));
        QCOMPARE(end_rule.blockFormat().topMargin(), 10.0);
    }

    void drawingRunsTakeTheirOwnImages()
    {
        const QString file = dir.filePath("bilder.docx");
        // The second paragraph holds the awkward cases: one drawing that refers to the logo twice,
        // an image 8001 px wide, and an id that has no relationship.
        QVERIFY(write_docx(file,
                           "<w:p>" + drawing("rIdLogo") + "<w:r><w:t>Mitte</w:t></w:r>" + drawing("rIdSiegel") +
                               "</w:p><w:p><w:r><w:drawing><a:blip r:embed=\"rIdLogo\"/><a:blip r:embed=\"rIdLogo\"/>"
                               "</w:drawing></w:r>" + drawing("rIdRiesig") + drawing("rIdFehlt") + "</w:p>",
                           {{"rIdLogo", "word/media/logo.png", png_bytes(800, 200)},
                            {"rIdSiegel", "word/media/siegel.png", png_bytes(120, 120, 0xffc00000)},
                            {"rIdRiesig", "word/media/riesig.png", png_bytes(8001, 2)}}));
        SafeTextDocument doc;
        QVERIFY(import(file, doc).ok);
        const QList<QTextImageFormat> images = images_of(doc);
        QStringList names;
        for (const QTextImageFormat& f : images)
            names << f.name();
        // The drawing with two references to the logo adds it once. The oversized image and the
        // unknown id add nothing, and neither makes the import fail.
        QCOMPARE(names, (QStringList{"word/media/logo.png", "word/media/siegel.png", "word/media/logo.png"}));
        // The images stand where their runs stood, before and after the word, and are not
        // collected at one end of the paragraph.
        QCOMPARE(block_with(doc, "Mitte").text(), QString(QChar::ObjectReplacementCharacter) + "Mitte" +
                                                      QChar::ObjectReplacementCharacter);
        const QImage logo = doc.image_for("word/media/logo.png");
        // The 800 x 200 logo is stored at 400 x 100, with its proportions kept, and the image
        // format carries the reduced width too. The seal of 120 x 120 stays as it is.
        QCOMPARE(logo.size(), QSize(400, 100));
        QCOMPARE(images.first().width(), 400.0);
        QCOMPARE(doc.image_for("word/media/siegel.png").size(), QSize(120, 120));
        // The refused image isn't stored in the document either.
        QVERIFY(doc.image_for("word/media/riesig.png").isNull());
    }

    void tablesAsLines()
    {
        const QString file = dir.filePath("tabelle.docx");
        const auto cell = [](const QString& t) { return "<w:tc><w:p><w:r><w:t>" + t + "</w:t></w:r></w:p></w:tc>"; };
        QVERIFY(write_docx(file, "<w:p><w:r><w:t>Kopf</w:t></w:r></w:p><w:tbl><w:tr>" + cell(" Sprechzeiten ") +
                                     cell("Mo–Fr 8–12") + "</w:tr><w:tr>" + cell("Telefon") + cell("0761 555") +
                                     "</w:tr></w:tbl>"));
        SafeTextDocument doc;
        QVERIFY(import(file, doc).ok);
        // A row becomes a line with a tab between its cells, and the spaces around " Sprechzeiten
        // " are gone. Only the start is compared, because the import adds its closing rule and
        // line breaks after the table.
        QVERIFY(doc.toPlainText().startsWith("Kopf\nSprechzeiten\tMo–Fr 8–12\nTelefon\t0761 555\n\n"));
    }

    void failures_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<Members>("members");
        QTest::addColumn<QString>("error");
        // 25 MiB of zeros compress to a small archive, so the size of the file on disk doesn't
        // reveal how much it unpacks to.
        const QByteArray zeros(25 * 1024 * 1024, '\0');
        QTest::newRow("bomb") << "bombe.docx" << Members{{"word/document.xml", zeros}} << "Das Word-Dokument ist zu groß.";
        // A proper zip without word/document.xml gets the same message as a file that isn't a zip
        // at all.
        QTest::newRow("no document part") << "leer.docx" << Members{{"x.txt", "x"}}
                                          << "Die Datei ist kein lesbares Word-Dokument.";
        // The elements are left open, so the XML ends too early for the parser.
        QTest::newRow("broken XML") << "kaputt.docx" << Members{{"word/document.xml", "<w:document><w:body><w:p>"}}
                                    << "Das Word-Dokument ist beschädigt.";
    }

    void failures()
    {
        QFETCH(QString, name);
        QFETCH(Members, members);
        QFETCH(QString, error);
        const QString file = dir.filePath(name);
        // write_docx would add a complete main part, so these packages are written member by
        // member.
        QVERIFY(write_zip(file, members));
        SafeTextDocument doc;
        const docx::ImportResult r = import(file, doc);
        QVERIFY(!r.ok);
        QCOMPARE(r.error, error);
        // The message must match word for word, while the details only have to be there.
        QVERIFY(!r.details.isEmpty());
    }

    void notAZip()
    {
        const QString file = dir.filePath("text.docx");
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("kein zip");
        // Closed first, so that the importer finds the text on disk and not in this object's
        // buffer.
        f.close();
        SafeTextDocument doc;
        QCOMPARE(import(file, doc).error, QString("Die Datei ist kein lesbares Word-Dokument."));
        // A file that can't be opened as a package must leave the document without any content,
        // the closing rule included.
        QVERIFY(doc.isEmpty());
    }

    // A file as an office suite writes it.
    void convertedByLibreOffice()
    {
        if (QStandardPaths::findExecutable("soffice").isEmpty())
            QSKIP("LibreOffice missing");
        const QString fodt = dir.filePath("briefkopf.fodt");
        QFile f(fodt);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // A flat OpenDocument text with three paragraphs: one centred and bold, one plain, and one
        // with a bottom border.
        f.write(
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\"\n"
            " xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\"\n"
            " xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"\n"
            " xmlns:fo=\"urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0\"\n"
            " office:version=\"1.2\" office:mimetype=\"application/vnd.oasis.opendocument.text\">\n"
            " <office:automatic-styles>\n"
            "  <style:style style:name=\"P1\" style:family=\"paragraph\"><style:paragraph-properties fo:text-align=\"center\"/>\n"
            "   <style:text-properties fo:font-weight=\"bold\" fo:font-size=\"16pt\"/></style:style>\n"
            "  <style:style style:name=\"P2\" style:family=\"paragraph\">\n"
            "   <style:paragraph-properties fo:border-bottom=\"0.5pt solid #000000\" fo:padding=\"0.05cm\"/></style:style>\n"
            " </office:automatic-styles>\n"
            " <office:body><office:text>\n"
            "  <text:p text:style-name=\"P1\">Hausarztpraxis am Lindenhof</text:p>\n"
            "  <text:p>Lindenstraße 12 · 79098 Freiburg</text:p>\n"
            "  <text:p text:style-name=\"P2\">Telefon 0761 555120</text:p>\n"
            " </office:text></office:body></office:document>\n");
        f.close();
        QProcess soffice;
        soffice.setWorkingDirectory(dir.path());
        // A profile of its own inside the temporary directory keeps the conversion apart from the
        // user's settings and from a LibreOffice that is already running, which would hold the
        // lock on its profile.
        soffice.start("soffice", {"-env:UserInstallation=file://" + dir.filePath("profil"), "--headless",
                                  "--convert-to", "docx", "--outdir", dir.path(), fodt});
        // Seconds alone, minutes on a busy machine: the wait lasts until the
        // conversion ends, within the program's own time-out.
        QVERIFY(soffice.waitForFinished(-1));
        // A normal exit only means that the process didn't crash. Whether the conversion worked is
        // settled by the output file, which takes the base name of the input.
        QCOMPARE(soffice.exitStatus(), QProcess::NormalExit);
        const QString docx_file = dir.filePath("briefkopf.docx");
        QVERIFY2(QFile::exists(docx_file), soffice.readAllStandardError().constData());

        SafeTextDocument doc;
        const docx::ImportResult r = import(docx_file, doc);
        QVERIFY2(r.ok, qPrintable(r.error + " " + r.details));
        const QTextBlock name = block_with(doc, "Hausarztpraxis am Lindenhof");
        QVERIFY(name.isValid());
        QCOMPARE(name.blockFormat().alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
        QVERIFY(doc.toPlainText().contains("Lindenstraße 12 · 79098 Freiburg"));
        QVERIFY(!doc.toPlainText().contains("Telefon 0761")); // the bordered paragraph became a rule
        // The rule must follow the address line directly, in the place where the bordered
        // paragraph stood.
        QVERIFY(is_rule(block_with(doc, "79098 Freiburg").next()));
    }
};

QTEST_MAIN(TestDocxImport)
#include "test_docx_import.moc"
