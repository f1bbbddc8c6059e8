/*
 * Converts office documents held in memory to PDF by running an external program on a temporary
 * copy. The public entry point filters by extension, then tries one installed office program and,
 * if that yields no PDF, unoconv. Each attempt builds its own workspace folder, runs the program
 * there through a shared process helper and reads the result back before the folder is deleted.
 * The only state shared between calls is the pair of program overrides, guarded by one mutex.
 */
#include "archive/intake/pdfconverter.h"

#include "core/fileutil.h"

#include "core/clock.h"
#include "core/i18n/i18n.h"
#include "core/process/logging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

#include <exception>

#include <signal.h>
#include <unistd.h>

namespace quendal {

namespace {

const Logger pdfconverter_logger("quendal.pdfconverter");

constexpr int kTimeoutMs = 30'000;

// Guards both overrides below; an empty value means no override is set.
QMutex g_programs_lock;
QStringList g_office_override;
QString g_unoconv_override;

// Yields the last suffix with its dot, so "Brief.DOCX" gives ".docx" and "a.tar.gz" gives ".gz". A
// name without a suffix gives an empty string, which matches no supported extension.
QString lower_ext(const QString& name)
{
    const QString suffix = QFileInfo(name).suffix();
    return suffix.isEmpty() ? QString() : QLatin1Char('.') + suffix.toLower();
}

// Runs one program in its own process group; on a time-out the whole group
// is killed (soffice forks soffice.bin, which would otherwise linger).
// True when it ended by itself with exit code 0.
bool run_program(const QString& program, const QStringList& args, const QString& home)
{
    QProcess proc;
    proc.setProgram(program);
    proc.setArguments(args);
    // Error output joins standard output, so the readAll() in the failure warning below includes
    // both.
    proc.setProcessChannelMode(QProcess::MergedChannels);
    // A program that asks for input reads end-of-file at once instead of waiting until the
    // time-out.
    proc.setStandardInputFile(QProcess::nullDevice());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home); // unoconv's office keeps its profile there
    proc.setProcessEnvironment(env);
    // Runs in the child before the program starts. setsid() makes it leader of a new group whose
    // id equals its pid, which is what lets the kill(-pid) below reach its helpers and not our own
    // process.
    proc.setChildProcessModifier([] { ::setsid(); });
    proc.start();
    if (!proc.waitForStarted(5000)) {
        pdfconverter_logger.warning(QStringLiteral("%1 startet nicht: %2").arg(program, proc.errorString()));
        return false;
    }
    const qint64 pid = proc.processId();
    // The outcome is stored before the group is killed, so that kill does not turn a normal end
    // into a time-out.
    const bool finished = proc.waitForFinished(interval_ms("pdfconverter.TIMEOUT", kTimeoutMs));
    // Also after a normal end: helpers the program left behind go with it.
    if (pid > 0)
        ::kill(-pid_t(pid), SIGKILL);
    if (!finished) {
        proc.kill();
        // Waits once more so the killed child is reaped before proc is destroyed.
        proc.waitForFinished(5000);
        pdfconverter_logger.warning(QStringLiteral("%1: Zeitüberschreitung").arg(program));
        return false;
    }
    if (proc.exitStatus() != QProcess::NormalExit || proc.exitCode() != 0) {
        pdfconverter_logger.warning(QStringLiteral("%1 endete mit Code %2: %3")
                           .arg(program)
                           .arg(proc.exitCode())
                           .arg(QString::fromLocal8Bit(proc.readAll().left(500)).trimmed()));
        return false;
    }
    return true;
}

// Exit code 0 alone does not prove a result: a missing or unreadable file, or one that does not
// begin with "%PDF", gives nullopt and counts as a failed attempt.
std::optional<QByteArray> read_pdf(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray data = f.readAll();
    if (!data.startsWith("%PDF"))
        return std::nullopt;
    return data;
}

// Owns the temporary folder of one attempt. Its destructor deletes everything inside, so it must
// stay alive until the PDF has been read into memory.
struct Workspace {
    QTemporaryDir dir;
    QString input;

    // Reports folder and write failures by throwing, not by returning false; convert_to_pdf
    // catches them.
    bool prepare(const QByteArray& data, const QString& ext)
    {
        if (!dir.isValid())
            throw std::runtime_error(dir.errorString().toStdString());
        // Owner-only access (0700), set before the document is written into the folder.
        QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        input = dir.filePath(QStringLiteral("input") + ext);
        QString error;
        if (!write_file_atomic(input, data, true, &error))
            throw std::runtime_error(error.toStdString());
        QDir(dir.path()).mkdir(QStringLiteral("home"));
        return true;
    }
    QString home() const { return dir.filePath(QStringLiteral("home")); }
};

std::optional<QByteArray> with_office(const QString& program, const QByteArray& data, const QString& ext)
{
    Workspace ws;
    ws.prepare(data, ext);
    const QString out = ws.dir.filePath(QStringLiteral("output"));
    // The office expects its profile location as a file URL, not a plain path. A profile per run
    // keeps it from handing the job to an office instance already open on the user's profile.
    const QString profile = QUrl::fromLocalFile(ws.dir.filePath(QStringLiteral("profile"))).toString();
    const QStringList args{QStringLiteral("-env:UserInstallation=") + profile,
                           QStringLiteral("--headless"),
                           QStringLiteral("--norestore"),
                           QStringLiteral("--convert-to"),
                           QStringLiteral("pdf"),
                           QStringLiteral("--outdir"),
                           out,
                           ws.input};
    if (!run_program(program, args, ws.home()))
        return std::nullopt;
    // With --outdir the office names its result after the input's base name, so "input.docx"
    // becomes "output/input.pdf".
    return read_pdf(QDir(out).filePath(QStringLiteral("input.pdf")));
}

std::optional<QByteArray> with_unoconv(const QString& program, const QByteArray& data, const QString& ext)
{
    Workspace ws;
    ws.prepare(data, ext);
    // A cheap trial run: an installation that cannot even report its version is given up before
    // the conversion. Both runs have their own time-out.
    if (!run_program(program, {QStringLiteral("--version")}, ws.home()))
        return std::nullopt;
    const QString out = ws.dir.filePath(QStringLiteral("input.pdf"));
    if (!run_program(program, {QStringLiteral("-f"), QStringLiteral("pdf"), QStringLiteral("-o"), out, ws.input},
                     ws.home()))
        return std::nullopt;
    return read_pdf(out);
}

QStringList default_office_candidates()
{
#if defined(Q_OS_MACOS)
    QStringList list{QStringLiteral("/Applications/LibreOffice.app/Contents/MacOS/soffice"),
                     QStringLiteral("/usr/local/bin/soffice")};
#elif defined(Q_OS_WIN)
    QStringList list{QStringLiteral("C:\\Program Files\\LibreOffice\\program\\soffice.exe"),
                     QStringLiteral("C:\\Program Files (x86)\\LibreOffice\\program\\soffice.exe")};
#else
    QStringList list{QStringLiteral("/usr/bin/libreoffice"), QStringLiteral("/usr/bin/soffice")};
#endif
    for (const char* name : {"soffice", "libreoffice"}) {
        const QString found = QStandardPaths::findExecutable(QString::fromLatin1(name));
        // Skips a PATH hit that is already listed as a usual location.
        if (!found.isEmpty() && !list.contains(found))
            list << found;
    }
    return list;
}

} // namespace

const QStringList& PDFConverter::extensions()
{
    static const QStringList exts{".odt", ".xls", ".pptx", ".ods", ".doc", ".ppt",
                                  ".odp", ".docx", ".rtf", ".xlsx", ".pdf"};
    return exts;
}

bool PDFConverter::is_convertible(const QString& name)
{
    return extensions().contains(lower_ext(name));
}

bool PDFConverter::needs_conversion(const QString& name)
{
    const QString ext = lower_ext(name);
    return ext != QLatin1String(".pdf") && extensions().contains(ext);
}

QStringList PDFConverter::office_candidates()
{
    {
        // Copied under the lock, which is released before the defaults are searched for on disk.
        QMutexLocker lock(&g_programs_lock);
        if (!g_office_override.isEmpty())
            return g_office_override;
    }
    return default_office_candidates();
}

void PDFConverter::set_office_candidates(const QStringList& programs)
{
    QMutexLocker lock(&g_programs_lock);
    g_office_override = programs;
}

QString PDFConverter::unoconv_program()
{
    {
        QMutexLocker lock(&g_programs_lock);
        if (!g_unoconv_override.isEmpty())
            return g_unoconv_override;
    }
    return QStandardPaths::findExecutable(QStringLiteral("unoconv"));
}

void PDFConverter::set_unoconv_program(const QString& program)
{
    QMutexLocker lock(&g_programs_lock);
    g_unoconv_override = program;
}

PDFConverter::Result PDFConverter::convert_to_pdf(const QByteArray& data, const QString& name) const
{
    const QString ext = lower_ext(name);
    // A PDF is returned unchanged; its content is not examined here.
    if (ext == QLatin1String(".pdf"))
        return {data, {}};
    if (!extensions().contains(ext))
        return {std::nullopt,
                quendal::tr("Dateityp {ext} wird nicht unterstützt").replace(QLatin1String("{ext}"), ext)};
    try {
        for (const QString& program : office_candidates()) {
            const QFileInfo fi(program);
            if (!fi.isFile() || !fi.isExecutable())
                continue;
            // If this attempt gives no PDF, the loop ends and unoconv gets its turn with a fresh
            // workspace.
            if (std::optional<QByteArray> pdf = with_office(program, data, ext))
                return {std::move(pdf), {}};
            break; // only the first program found is tried
        }
        const QString unoconv = unoconv_program();
        if (!unoconv.isEmpty() && QFileInfo(unoconv).isFile() && QFileInfo(unoconv).isExecutable()) {
            if (std::optional<QByteArray> pdf = with_unoconv(unoconv, data, ext))
                return {std::move(pdf), {}};
        }
    } catch (const std::exception& e) {
        // An exception from the office attempt also lands here, so unoconv is not tried after it.
        pdfconverter_logger.error(QStringLiteral("PDF-Konvertierung: %1").arg(QString::fromUtf8(e.what())));
        return {std::nullopt, quendal::tr("Fehler bei PDF-Konvertierung: {0}")
                                  .replace(QLatin1String("{0}"), QString::fromUtf8(e.what()))};
    }
    return {std::nullopt, quendal::tr("Keine PDF-Konvertierungs-Software gefunden (LibreOffice/unoconv benötigt)")};
}

} // namespace quendal
