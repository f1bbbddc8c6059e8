/*
 * Runs the PDF converter against small shell scripts that take the place of soffice and unoconv,
 * then checks the returned bytes, the arguments the tools received and what is left on disk.
 * init() points the converter at programs that do not exist, so a test opts in to a tool by
 * writing it with script() and registering the path. The scripts find their log through the
 * environment, and logText() reads it back after the conversion. cleanup() undoes the process-wide
 * settings before the next row. The last test uses an installed LibreOffice instead and is skipped
 * without one.
 */
#include "archive/intake/pdfconverter.h"
#include "archive/viewer/pdfdocument.h"
#include "core/clock.h"
#include "fake_programs.h"
#include "scan_fixtures.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>

using namespace quendal;

namespace {

// Reads the one-letter state from the process's stat entry; an entry that cannot be opened counts
// as ended.
bool alive(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray s = stat.readAll();
    // The program name stands in parentheses and may itself contain spaces or ')', so the search
    // runs from the end. In "123 (sleep) Z 1" the last ')' is at 10 and the state at 12. An empty
    // read gives -1 and also counts as ended.
    const qsizetype close = s.lastIndexOf(')');
    return close > 0 && s.mid(close + 2, 1) != "Z"; // a zombie has ended
}

} // namespace

// The time-out in the rows whose tool hangs (for 60 s): the tool is cut
// there, and the one tried after it has as long.
constexpr int kHangTimeoutMs = 8000;

class TestPdfConverter : public QObject {
    Q_OBJECT

    QTemporaryDir bin;
    // Replaced for each row, so tmpEmpty() sees only what the current conversion left, while bin
    // keeps its scripts for the whole run.
    std::unique_ptr<QTemporaryDir> tmp; // TMPDIR of the converter
    QString log;
    QString childFile;

    QString script(const QString& name, const char* text)
    {
        const QString path = bin.filePath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(text);
        // Closing writes out the buffered text, which must be on disk before the converter starts
        // the script.
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }

    // Yields an empty string when no fake has written a log.
    QString logText() const
    {
        QFile f(log);
        f.open(QIODevice::ReadOnly);
        return QString::fromUtf8(f.readAll());
    }

    // Hidden entries count too, so a leftover dot file or profile directory fails the check.
    bool tmpEmpty() const { return QDir(tmp->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty(); }

private Q_SLOTS:
    void init()
    {
        tmp = std::make_unique<QTemporaryDir>();
        qputenv("TMPDIR", QFile::encodeName(tmp->path()));
        log = bin.filePath("log.txt");
        childFile = bin.filePath("child.txt");
        // The fakes append and bin outlives the row, so an old log would mix with the new one.
        QFile::remove(log);
        qputenv("FAKE_LOG", QFile::encodeName(log));
        qputenv("FAKE_CHILD", QFile::encodeName(childFile));
        // Long enough for a script to start and answer with the cores shared
        // among many test programs; the rows with a hanging tool shorten it
        // to kHangTimeoutMs, which still lets the next tool run.
        set_interval_override("pdfconverter.TIMEOUT", 30000);
        PDFConverter::set_office_candidates({bin.filePath("missing-soffice")});
        PDFConverter::set_unoconv_program(bin.filePath("missing-unoconv"));
    }

    void cleanup()
    {
        // Must be gone before init() creates the next directory: otherwise that one would be made
        // inside the old one and deleted with it when tmp is reassigned.
        qunsetenv("TMPDIR");
        clear_interval_overrides();
        PDFConverter::set_office_candidates({});
        PDFConverter::set_unoconv_program({});
    }

    void extensions_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("convertible");
        QTest::addColumn<bool>("needs");
        QTest::newRow("pdf") << "a.pdf" << true << false;
        QTest::newRow("PDF upper") << "A.PDF" << true << false;
        QTest::newRow("docx") << "Brief.DOCX" << true << true;
        QTest::newRow("odt") << "x.odt" << true << true;
        QTest::newRow("rtf") << "x.rtf" << true << true;
        QTest::newRow("txt") << "x.txt" << false << false;
        QTest::newRow("png") << "x.png" << false << false;
        QTest::newRow("no extension") << "docx" << false << false;
        // Only the last suffix decides: this is an .xls that needs converting, despite the ".pdf"
        // before it.
        QTest::newRow("double") << "x.pdf.xls" << true << true;
    }

    void extensions()
    {
        QFETCH(QString, name);
        QFETCH(bool, convertible);
        QFETCH(bool, needs);
        QCOMPARE(PDFConverter::is_convertible(name), convertible);
        QCOMPARE(PDFConverter::needs_conversion(name), needs);
    }

    void pdfAndUnsupported()
    {
        const PDFConverter c;
        // No tool is available here, so a PDF has to come back byte for byte without any program
        // being run.
        const PDFConverter::Result pdf = c.convert_to_pdf("%PDF-1.4 x", "a.pdf");
        QCOMPARE(pdf.pdf.value_or(QByteArray()), QByteArray("%PDF-1.4 x"));
        QVERIFY(pdf.error.isEmpty());
        const PDFConverter::Result txt = c.convert_to_pdf("text", "notiz.txt");
        QVERIFY(!txt.ok());
        QCOMPARE(txt.error, QString("Dateityp .txt wird nicht unterstützt"));
    }

    void officeSuccess()
    {
        PDFConverter::set_office_candidates({script("soffice", kSofficeOk)});
        // A hostile received name must not reach the command line.
        const QString name = QStringLiteral("../../--evil; rm -rf ~ $(id).DOCX");
        const PDFConverter::Result r = PDFConverter().convert_to_pdf("WORDDATA", name);
        QVERIFY(r.ok());
        // The prefix comes from the fake and the rest from its input file, so this proves both
        // that the data was written out and that the output was read back.
        QCOMPARE(*r.pdf, QByteArray("%PDF-1.4 soffice WORDDATA"));
        const QStringList args = logText().split('\n', Qt::SkipEmptyParts);
        QVERIFY(args.contains("--headless"));
        QVERIFY(args.contains("--convert-to"));
        QVERIFY(args.contains("pdf"));
        QVERIFY(args.value(0).startsWith("-env:UserInstallation=file:///"));
        QVERIFY(args.value(0).contains(tmp->path()));
        // The log ends with the input path and then "--", which makes the path the second last
        // entry. Skipping empty parts matters, as the final newline would otherwise add one more.
        QVERIFY(args.value(args.size() - 2).endsWith("/input.docx"));
        QVERIFY(!logText().contains("evil"));
        QVERIFY(tmpEmpty());
    }

    // Every way the office suite can fail hands over to unoconv.
    void fallbackToUnoconv_data()
    {
        QTest::addColumn<QByteArray>("soffice");
        QTest::addColumn<QString>("marker");
        QTest::newRow("non-zero exit") << QByteArray(kSofficeFail) << "soffice-fail";
        QTest::newRow("no output") << QByteArray(kSofficeNoOutput) << "soffice-silent";
        QTest::newRow("time-out") << QByteArray(kSofficeHang) << "soffice-hang";
        // An empty script means none is registered, so the missing path from init() stays in
        // force.
        QTest::newRow("not installed") << QByteArray() << "";
    }

    void fallbackToUnoconv()
    {
        QFETCH(QByteArray, soffice);
        QFETCH(QString, marker);
        if (soffice == kSofficeHang)
            set_interval_override("pdfconverter.TIMEOUT", kHangTimeoutMs);
        if (!soffice.isEmpty())
            PDFConverter::set_office_candidates({script("soffice", soffice.constData())});
        PDFConverter::set_unoconv_program(script("unoconv", kUnoconvOk));
        // The path is shared between rows; a process id left by an earlier one must not be taken
        // for this row's child.
        QFile::remove(childFile);

        QElapsedTimer t;
        t.start();
        const PDFConverter::Result r = PDFConverter().convert_to_pdf("ODTDATA", "brief.odt");
        QVERIFY(r.ok());
        QCOMPARE(*r.pdf, QByteArray("%PDF-1.4 unoconv ODTDATA"));
        QVERIFY(logText().contains(marker));
        // Drops the office fake's line, leaving unoconv's arguments. Its version check exits
        // before logging, so "-f" comes first.
        const QStringList args = logText().section(marker, 1).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(args.mid(0, 3), (QStringList{"-f", "pdf", "-o"}));
        QVERIFY(args.value(3).endsWith("/input.pdf"));
        QVERIFY(args.value(4).endsWith("/input.odt"));
        if (marker == "soffice-hang") {
            // Cut at the time-out: the hanging tool would take 60 s.
            QVERIFY2(t.elapsed() < 30000, qPrintable(QString::number(t.elapsed())));
            QFile child(childFile);
            QVERIFY(child.open(QIODevice::ReadOnly));
            const qint64 pid = child.readAll().trimmed().toLongLong();
            QVERIFY(pid > 0);
            // The recorded process is the script's background sleep, not the script itself, so it
            // disappears early only if the kill reaches the whole group. Waiting 5 s cannot hide a
            // survivor, which would sleep for 60 s.
            QTRY_VERIFY_WITH_TIMEOUT(!alive(pid), 5000); // the whole group went
        }
        QVERIFY(tmpEmpty());
    }

    void nothingWorks_data()
    {
        QTest::addColumn<QByteArray>("soffice");
        QTest::addColumn<QByteArray>("unoconv");
        QTest::newRow("neither installed") << QByteArray() << QByteArray();
        // This unoconv fails its version check as well, so it never gets as far as a conversion.
        QTest::newRow("both fail") << QByteArray(kSofficeFail) << QByteArray(kUnoconvNoVersion);
        QTest::newRow("time-out, no unoconv") << QByteArray(kSofficeHang) << QByteArray();
    }

    // All rows must end in the same message, whether the tools are absent, fail or hang.
    void nothingWorks()
    {
        QFETCH(QByteArray, soffice);
        QFETCH(QByteArray, unoconv);
        if (soffice == kSofficeHang)
            set_interval_override("pdfconverter.TIMEOUT", kHangTimeoutMs);
        if (!soffice.isEmpty())
            PDFConverter::set_office_candidates({script("soffice", soffice.constData())});
        if (!unoconv.isEmpty())
            PDFConverter::set_unoconv_program(script("unoconv", unoconv.constData()));
        const PDFConverter::Result r = PDFConverter().convert_to_pdf("DATA", "tabelle.xlsx");
        QVERIFY(!r.ok());
        QCOMPARE(r.error, QString("Keine PDF-Konvertierungs-Software gefunden (LibreOffice/unoconv benötigt)"));
        // unoconv's conversion runs only after its version check succeeded.
        QVERIFY(!logText().contains("-f\npdf"));
        QVERIFY(tmpEmpty());
    }

    void realLibreOffice()
    {
        PDFConverter::set_office_candidates({});
        // With no fallback available, a success can only come from the office suite.
        PDFConverter::set_unoconv_program(bin.filePath("missing-unoconv"));
        bool found = false;
        for (const QString& p : PDFConverter::office_candidates())
            found = found || QFileInfo(p).isExecutable();
        if (!found)
            QSKIP("LibreOffice (soffice) is not installed; scripts/install-deps.sh installs it");
        // A first start with a fresh profile is slow on a busy machine.
        set_interval_override("pdfconverter.TIMEOUT", 180000);
        const PDFConverter::Result r =
            PDFConverter().convert_to_pdf(scanfix::make_docx("Befundbericht Musterpatient"), "Befund.docx");
        QVERIFY2(r.ok(), qPrintable(r.error));
        QVERIFY(is_valid_pdf(*r.pdf));
        QCOMPARE(PdfDocument(*r.pdf).page_count(), 1);
        QVERIFY(tmpEmpty());
    }
};

// The Q_OBJECT class lives in a .cpp file, so its moc output has to be included here after the
// class definition.
QTEST_MAIN(TestPdfConverter)
#include "test_pdfconverter.moc"
