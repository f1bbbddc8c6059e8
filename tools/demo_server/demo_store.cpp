#include "tools/demo_server/demo_store.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSaveFile>
#include <QSet>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quendal::demo {

namespace {

using Clock = std::chrono::steady_clock;
// A burst of requests (a form saved field by field, an upload and its
// metadata) gives one write; a steady stream still writes once a second.
constexpr auto kQuiet = std::chrono::milliseconds(200);
constexpr auto kAtMost = std::chrono::milliseconds(1000);

bool write_file(const QString& path, const QByteArray& bytes)
{
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        return false;
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    return f.commit();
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
    std::mutex writing;            // one write at a time (writer thread, flush)
    QSet<QString> used;            // files named by the write running (under `writing`)
    std::thread writer;

    QString stateFile() const { return folder + QStringLiteral("/state.json"); }
    QString filesDir() const { return folder + QStringLiteral("/files"); }

    bool write()
    {
        std::lock_guard w(writing);
        QList<Section> all;
        {
            std::lock_guard lock(mutex);
            if (!pending)
                return true;
            pending = false;
            all = sections;
        }
        used.clear();
        QJsonObject out{{QStringLiteral("version"), 1}};
        for (const Section& s : std::as_const(all))
            out.insert(s.name, s.save());
        const bool ok = write_file(stateFile(), QJsonDocument(out).toJson(QJsonDocument::Compact));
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
    }
    d->wake.notify_all();
}

bool DemoStore::flush()
{
    return d->write();
}

QString DemoStore::putBlob(const QByteArray& bytes)
{
    const QString name = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    const QString path = d->filesDir() + QLatin1Char('/') + name;
    d->used.insert(name);
    // Same name, same bytes: written once; before the JSON that names it.
    if (!QFile::exists(path) && !write_file(path, bytes))
        qWarning("Demo-Datei nicht geschrieben: %s", qPrintable(path));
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
