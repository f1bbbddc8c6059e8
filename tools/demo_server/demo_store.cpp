#include "tools/demo_server/demo_store.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSet>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace quendal::demo {

namespace {

using Clock = std::chrono::steady_clock;
// A burst of requests (a form saved field by field, an upload and its
// metadata) gives one write; a steady stream still writes once a second.
constexpr auto kQuiet = std::chrono::milliseconds(200);
constexpr auto kAtMost = std::chrono::milliseconds(1000);

bool write_whole(int fd, const char* data, qsizetype size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

// A rename is on disk only once its folder is.
bool sync_folder(const QString& dir)
{
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Temporary file, flushed, renamed over the target; the caller syncs the
// folder (once for several files).
bool write_file(const QString& path, const QByteArray& bytes)
{
    QByteArray temp = QFile::encodeName(path) + ".tmp-XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC); // created 0600
    if (fd < 0)
        return false;
    bool ok = write_whole(fd, bytes.constData(), bytes.size()) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.constData(), QFile::encodeName(path).constData()) == 0;
    if (!ok)
        ::unlink(temp.constData());
    return ok;
}

} // namespace

struct DemoStore::Impl {
    QString folder;
    QString readError;
    bool hadState = false;
    QJsonObject saved; // as read at start

    std::mutex mutex;
    std::condition_variable wake;
    struct Section {
        QString name;
        Save save;
    };
    QList<Section> sections;
    bool pending = false;
    bool quit = false;
    Clock::time_point first, last; // of the pending changes
    quint64 changes = 0;           // counts changed()/commit(); under `mutex`
    quint64 written = 0;           // the count the last complete write held; under `writing`
    std::mutex writing;            // one write at a time (writer thread, flush, commit)
    QSet<QString> used;            // files named by the write running (under `writing`)
    bool newBlobs = false;         // a file written by the write running (under `writing`)
    bool blobFailed = false;       // a file the write running could not write (under `writing`)
    // The name of bytes already hashed, by their data (kept alive here, so
    // that the address is not reused by other bytes); under `writing`.
    struct Named {
        QByteArray bytes;
        QString name;
    };
    QHash<const char*, Named> names;
    std::thread writer;

    QString stateFile() const { return folder + QStringLiteral("/state.json"); }
    QString filesDir() const { return folder + QStringLiteral("/files"); }

    bool write()
    {
        std::lock_guard w(writing);
        QList<Section> all;
        quint64 upTo = 0;
        {
            std::lock_guard lock(mutex);
            if (!pending || written >= changes)
                return true; // a write that began after the change held it
            pending = false;
            all = sections;
            upTo = changes;
        }
        used.clear();
        newBlobs = false;
        blobFailed = false;
        QJsonObject out{{QStringLiteral("version"), 1}};
        for (const Section& s : std::as_const(all))
            out.insert(s.name, s.save());
        // The files first: a state on disk never names bytes that are not.
        bool ok = !blobFailed && (!newBlobs || sync_folder(filesDir()));
        ok = ok && write_file(stateFile(), QJsonDocument(out).toJson(QJsonDocument::Compact)) && sync_folder(folder);
        for (auto it = names.begin(); it != names.end();)
            it = used.contains(it->name) ? std::next(it) : names.erase(it);
        if (ok) // the bytes of deleted documents go once no state names them
            for (const QString& name : QDir(filesDir()).entryList(QDir::Files))
                if (!used.contains(name))
                    QFile::remove(filesDir() + QLatin1Char('/') + name);
        if (!ok) {
            qWarning("Demo-Stand nicht geschrieben: %s", qPrintable(stateFile()));
            std::lock_guard lock(mutex);
            pending = true; // tried again at the next change or the end
            return false;
        }
        written = upTo;
        return true;
    }

    void run()
    {
        std::unique_lock lock(mutex);
        while (true) {
            wake.wait(lock, [this] { return quit || pending; });
            if (quit)
                return;
            // Until the changes pause, or for a second at most.
            while (!quit && pending) {
                const auto due = std::min(last + kQuiet, first + kAtMost);
                if (Clock::now() >= due)
                    break;
                wake.wait_until(lock, due);
            }
            if (quit)
                return;
            lock.unlock();
            write();
            lock.lock();
        }
    }
};

DemoStore::DemoStore(const QString& folder, bool fresh) : d(std::make_unique<Impl>())
{
    d->folder = QDir(folder).absolutePath();
    QDir().mkpath(d->filesDir());
    // Patients' records and documents: for the owner alone.
    for (const QString& dir : {d->folder, d->filesDir()})
        QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile f(d->stateFile());
    if (!fresh && f.exists()) {
        QJsonParseError err{};
        const QJsonDocument doc = f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll(), &err) : QJsonDocument();
        f.close();
        if (doc.isObject()) {
            d->saved = doc.object();
            d->hadState = true;
        } else {
            d->readError = err.error != QJsonParseError::NoError ? err.errorString() : f.errorString();
            const QString aside = d->stateFile() + QStringLiteral(".unlesbar");
            QFile::remove(aside);
            QFile::rename(d->stateFile(), aside);
        }
    }
    d->writer = std::thread([impl = d.get()] { impl->run(); });
}

DemoStore::~DemoStore()
{
    {
        std::lock_guard lock(d->mutex);
        d->quit = true;
    }
    d->wake.notify_all();
    d->writer.join();
    d->write();
}

QString DemoStore::readError() const
{
    return d->readError;
}

bool DemoStore::hadState() const
{
    return d->hadState;
}

QString DemoStore::folder() const
{
    return d->folder;
}

void DemoStore::keep(const QString& name, Save save, Load load)
{
    if (const auto it = d->saved.constFind(name); it != d->saved.constEnd() && load)
        load(*it);
    std::lock_guard lock(d->mutex);
    d->sections.append({name, std::move(save)});
}

void DemoStore::changed()
{
    {
        std::lock_guard lock(d->mutex);
        const auto now = Clock::now();
        if (!d->pending)
            d->first = now;
        d->last = now;
        d->pending = true;
        ++d->changes;
    }
    d->wake.notify_all();
}

bool DemoStore::commit()
{
    {
        std::lock_guard lock(d->mutex);
        d->pending = true;
        ++d->changes;
    }
    return d->write();
}

bool DemoStore::flush()
{
    return d->write();
}

QString DemoStore::putBlob(const QByteArray& bytes)
{
    // Every write names every document: its bytes are hashed once.
    if (const auto it = d->names.constFind(bytes.constData());
        it != d->names.cend() && it->bytes.size() == bytes.size() && !bytes.isEmpty()) {
        d->used.insert(it->name);
        return it->name;
    }
    const QString name = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    const QString path = d->filesDir() + QLatin1Char('/') + name;
    d->used.insert(name);
    // Same name, same bytes: written once; before the JSON that names it.
    if (!QFile::exists(path)) {
        if (write_file(path, bytes))
            d->newBlobs = true;
        else {
            qWarning("Demo-Datei nicht geschrieben: %s", qPrintable(path));
            d->blobFailed = true;
            return name;
        }
    }
    if (!bytes.isEmpty())
        d->names.insert(bytes.constData(), {bytes, name});
    return name;
}

QByteArray DemoStore::blob(const QString& name) const
{
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.startsWith(QLatin1Char('.')))
        return {};
    QFile f(d->filesDir() + QLatin1Char('/') + name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

namespace {

std::mutex g_stores_mutex;
QHash<const test::FakeServer*, std::shared_ptr<DemoStore>>& stores()
{
    static QHash<const test::FakeServer*, std::shared_ptr<DemoStore>> s;
    return s;
}

} // namespace

std::shared_ptr<DemoStore> storeOf(const test::FakeServer& server)
{
    std::lock_guard lock(g_stores_mutex);
    return stores().value(&server);
}

void setStore(const test::FakeServer& server, std::shared_ptr<DemoStore> store)
{
    std::shared_ptr<DemoStore> old;
    {
        std::lock_guard lock(g_stores_mutex);
        old = stores().take(&server);
        if (store)
            stores().insert(&server, std::move(store));
    }
    // `old` ends here, outside the lock: its last write runs now.
}

void keepState(const test::FakeServer& server, const QString& name, DemoStore::Save save, DemoStore::Load load)
{
    if (const auto store = storeOf(server))
        store->keep(name, std::move(save), std::move(load));
}

bool flushDemoState(const test::FakeServer& server)
{
    const auto store = storeOf(server);
    return !store || store->flush();
}

namespace keep {

QJsonObject of(const QHash<QString, QJsonObject>& map)
{
    QJsonObject out;
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        out.insert(it.key(), it.value());
    return out;
}

QHash<QString, QJsonObject> objects(const QJsonValue& v)
{
    QHash<QString, QJsonObject> out;
    const QJsonObject o = v.toObject();
    for (auto it = o.begin(); it != o.end(); ++it)
        out.insert(it.key(), it.value().toObject());
    return out;
}

QJsonArray of(const QList<QJsonObject>& list)
{
    QJsonArray out;
    for (const QJsonObject& o : list)
        out.append(o);
    return out;
}

QList<QJsonObject> list(const QJsonValue& v)
{
    QList<QJsonObject> out;
    for (const QJsonValue& o : v.toArray())
        out.append(o.toObject());
    return out;
}

QJsonObject of(const QMap<qint64, QJsonObject>& map)
{
    QJsonObject out;
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        out.insert(QString::number(it.key()), it.value());
    return out;
}

QMap<qint64, QJsonObject> idMap(const QJsonValue& v)
{
    QMap<qint64, QJsonObject> out;
    const QJsonObject o = v.toObject();
    for (auto it = o.begin(); it != o.end(); ++it)
        out.insert(it.key().toLongLong(), it.value().toObject());
    return out;
}

QJsonObject of(const QHash<qint64, QJsonObject>& map)
{
    QJsonObject out;
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        out.insert(QString::number(it.key()), it.value());
    return out;
}

QHash<qint64, QJsonObject> idHash(const QJsonValue& v)
{
    QHash<qint64, QJsonObject> out;
    const QJsonObject o = v.toObject();
    for (auto it = o.begin(); it != o.end(); ++it)
        out.insert(it.key().toLongLong(), it.value().toObject());
    return out;
}

} // namespace keep

} // namespace quendal::demo
