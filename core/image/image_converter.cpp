/*
 * Turns HEIC photos into JPEG files by running an external program, and offers a path list in
 * which the results stand in for the originals. PreparedFiles asks the shared converter for each
 * HEIC path and keeps the original path when a conversion fails. The converter sits in one slot
 * behind a mutex, created on first request or replaced from outside.
 */
#include "core/image/image_converter.h"

#include "core/clock.h"
#include "core/process/logging.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSet>

#include <algorithm>
#include <mutex>

#include <signal.h>
#include <unistd.h>

namespace quendal::image {

namespace {

const Logger& image_converter_log()
{
    static const Logger logger("image_converter");
    return logger;
}

std::mutex slot_lock;

// Callers must hold slot_lock while they use the returned reference.
std::shared_ptr<ImageConverter>& slot()
{
    static std::shared_ptr<ImageConverter> c;
    return c;
}

} // namespace

HeifConvertConverter::HeifConvertConverter(QString program) : program_(std::move(program)) {}

bool HeifConvertConverter::heic_to_jpeg(const QString& source, const QString& target)
{
    QProcess proc;
    proc.setProgram(program_);
    proc.setArguments({source, target});
    // Error output is merged in so that readAll below can log it.
    proc.setProcessChannelMode(QProcess::MergedChannels);
    proc.setStandardInputFile(QProcess::nullDevice());
    // Its own group, so a time-out also ends what the program started.
    proc.setChildProcessModifier([] { ::setsid(); });
    proc.start();
    if (!proc.waitForStarted(5000)) {
        image_converter_log().warning(QStringLiteral("%1 startet nicht: %2").arg(program_, proc.errorString()));
        return false;
    }
    // Saved now because processId returns 0 once the process has ended.
    const qint64 pid = proc.processId();
    const bool finished = proc.waitForFinished(interval_ms("image.HEIF_TIMEOUT", 60000));
    // A negative number addresses the whole process group, which setsid gave the child's own pid.
    // This runs after a normal finish too, ending helpers left behind. Without the check, a pid of
    // 0 would signal the client's own group.
    if (pid > 0)
        ::kill(-pid_t(pid), SIGKILL);
    if (!finished) {
        proc.kill();
        proc.waitForFinished(5000);
        image_converter_log().warning(QStringLiteral("%1: Zeitüberschreitung bei %2").arg(program_, QFileInfo(source).fileName()));
        // A half-written target must not be taken for a result.
        QFile::remove(target);
        return false;
    }
    if (proc.exitStatus() != QProcess::NormalExit || proc.exitCode() != 0) {
        image_converter_log().warning(QStringLiteral("%1 fehlgeschlagen (%2): %3")
                          .arg(program_)
                          .arg(proc.exitCode())
                          .arg(QString::fromLocal8Bit(proc.readAll().left(500)).trimmed()));
        QFile::remove(target);
        return false;
    }
    const QFileInfo out(target);
    // An exit code of 0 is not enough: a missing or empty target also counts as failure.
    if (!out.isFile() || out.size() == 0) {
        image_converter_log().warning(QStringLiteral("%1 hat keine Datei geschrieben").arg(program_));
        return false;
    }
    return true;
}

std::shared_ptr<ImageConverter> converter()
{
    std::lock_guard lock(slot_lock);
    if (!slot())
        slot() = std::make_shared<HeifConvertConverter>();
    // Returned as a shared copy, so a running conversion keeps its converter even if set_converter
    // replaces it meanwhile.
    return slot();
}

// Passing null clears the slot, and the next converter() call builds the default again.
void set_converter(std::shared_ptr<ImageConverter> c)
{
    std::lock_guard lock(slot_lock);
    slot() = std::move(c);
}

// Judges by the name alone: "A.HEIC" counts, "a.heif" does not.
bool is_heic(const QString& path)
{
    return path.endsWith(QLatin1String(".heic"), Qt::CaseInsensitive);
}

PreparedFiles::PreparedFiles(const QStringList& paths, const QString& prefix) : paths_(paths)
{
    // Without a HEIC file no folder is created and the paths stay as given.
    if (std::none_of(paths.begin(), paths.end(), is_heic))
        return;
    // QTemporaryDir deletes its folder when destroyed, so the converted paths are valid only while
    // dir_ lives.
    dir_ = std::make_unique<QTemporaryDir>(QDir::temp().filePath(prefix + QStringLiteral("XXXXXX")));
    if (!dir_->isValid()) {
        image_converter_log().warning(QStringLiteral("Temporärer Ordner nicht angelegt: %1").arg(dir_->errorString()));
        dir_.reset();
        return;
    }
    const std::shared_ptr<ImageConverter> c = converter();
    QSet<QString> taken;
    for (QString& path : paths_) {
        if (!is_heic(path))
            continue;
        // Two photos of the same name from different folders keep apart.
        const QString base = QFileInfo(path).completeBaseName();
        QString name = base + QStringLiteral(".jpg");
        // Names are compared in lower case for file systems that ignore case: IMG.heic and
        // img.heic become IMG.jpg and img-2.jpg.
        for (int n = 2; taken.contains(name.toLower()); ++n)
            name = QStringLiteral("%1-%2.jpg").arg(base).arg(n);
        const QString target = QDir(dir_->path()).filePath(name);
        // A name is reserved only after success. On failure the entry keeps its HEIC path, so the
        // list's length and order never change.
        if (c && c->heic_to_jpeg(path, target)) {
            taken.insert(name.toLower());
            path = target;
        }
    }
}

} // namespace quendal::image
