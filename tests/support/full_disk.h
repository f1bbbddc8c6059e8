#pragma once
// A full disk for a test: a small tmpfs mounted in the test program's own
// mount namespace, so nothing outside the program sees it. The namespace is
// made while the program is still single-threaded (a static object of this
// header, before main); that needs root. Where it cannot be made, ready() is
// false and why_not() says why, for a QSKIP.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace quendal::test {

namespace full_disk_detail {
inline QString namespace_error()
{
    static const QString error = [] {
        if (::geteuid() != 0)
            return QStringLiteral("a full disk needs root (a tmpfs in a private mount namespace)");
        if (::unshare(CLONE_NEWNS) != 0)
            return QStringLiteral("no private mount namespace: ") + QString::fromLocal8Bit(std::strerror(errno));
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return QStringLiteral("mounts not private: ") + QString::fromLocal8Bit(std::strerror(errno));
        return QString();
    }();
    return error;
}
// Before main: later the program has threads and unshare refuses.
inline const bool namespace_made = namespace_error().isEmpty();
} // namespace full_disk_detail

class FullDisk {
public:
    // Mounted at `at` when given (a folder the code under test uses, which
    // then shows empty), else in a temporary folder of its own.
    explicit FullDisk(qint64 bytes = 256 * 1024, const QString& at = {})
    {
        why_ = full_disk_detail::namespace_error();
        if (!why_.isEmpty())
            return;
        if (at.isEmpty() && !base_.isValid()) {
            why_ = QStringLiteral("no temporary folder");
            return;
        }
        path_ = at.isEmpty() ? base_.path() + QStringLiteral("/disk") : at;
        QDir().mkpath(path_);
        const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0777";
        if (::mount("tmpfs", QFile::encodeName(path_).constData(), "tmpfs", 0, options.constData()) != 0) {
            why_ = QStringLiteral("tmpfs not mounted: ") + QString::fromLocal8Bit(std::strerror(errno));
            return;
        }
        mounted_ = true;
    }
    ~FullDisk()
    {
        if (mounted_)
            ::umount2(QFile::encodeName(path_).constData(), MNT_DETACH);
    }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

    bool ready() const { return mounted_; }
    QString why_not() const { return why_; }
    // The mounted folder.
    QString path() const { return path_; }
    QString file(const QString& name) const { return path_ + QLatin1Char('/') + name; }

    // Fills the disk so that at most `room` bytes are left.
    void fill(qint64 room = 0)
    {
        const QByteArray native = QFile::encodeName(file(QStringLiteral(".filler")));
        FILE* f = std::fopen(native.constData(), "ab");
        if (!f)
            return;
        const QByteArray block(4096, 'x');
        for (;;) {
            if (room > 0 && free_bytes() <= room)
                break;
            if (std::fwrite(block.constData(), 1, size_t(block.size()), f) != size_t(block.size())
                || std::fflush(f) != 0)
                break;
        }
        std::fclose(f);
    }
    // Gives the space back.
    void clear() { QFile::remove(file(QStringLiteral(".filler"))); }

    qint64 free_bytes() const
    {
        struct statvfs s{};
        if (::statvfs(QFile::encodeName(path_).constData(), &s) != 0)
            return 0;
        return qint64(s.f_bavail) * qint64(s.f_frsize);
    }

    // The files on the disk but the filler.
    QStringList entries() const
    {
        QStringList out = QDir(path_).entryList(QDir::Files | QDir::Hidden | QDir::System);
        out.removeAll(QStringLiteral(".filler"));
        return out;
    }

private:
    QTemporaryDir base_;
    QString path_;
    QString why_;
    bool mounted_ = false;
};

} // namespace quendal::test

// Skips the test function where no full disk can be made here.
#define QUENDAL_FULL_DISK(disk, ...)                                                                                   \
    ::quendal::test::FullDisk disk{__VA_ARGS__};                                                                       \
    if (!disk.ready())                                                                                                 \
        QSKIP(qPrintable(QStringLiteral("no full disk here: ") + disk.why_not()));
