#include "communication/mail/mail_cache.h"

#include "communication/mail/fernet.h"
#include "core/clock.h"
#include "core/fileutil.h"
#include "core/process/logging.h"
#include "core/session/secret_store.h"
#include "core/worker_keeper.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quendal::mail {

namespace {

const Logger& mail_cache_log()
{
    static const Logger l("quendal.mail.cache");
    return l;
}

struct Pending {
    QString account, folder;
    QJsonArray emails;
};

// The ".key" file of the cache folder: a Fernet key, or nothing when it is
// missing, unreadable or damaged (*damaged: read, but no key). Its mode is
// kept at owner-only.
std::optional<QByteArray> read_key_file(const QString& path, bool* damaged = nullptr)
{
    if (damaged)
        *damaged = false;
    QFile f(path);
    if (!f.exists())
        return std::nullopt;
    if (!f.open(QIODevice::ReadOnly)) {
        mail_cache_log().warning(QStringLiteral("Mail-Cache-Schlüsseldatei nicht lesbar: %1").arg(f.errorString()));
        return std::nullopt;
    }
    const QByteArray key = f.read(256).trimmed();
    f.close();
    if (!Fernet(key).valid()) {
        mail_cache_log().warning(QStringLiteral("Mail-Cache-Schlüsseldatei ungültig"));
        if (damaged)
            *damaged = true;
        return std::nullopt;
    }
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
                                            | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    if (QFile::permissions(path) & others)
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return key;
}

// Writes the key as ".key" (0600, whole or not at all) unless a file is
// there already, which is never replaced: what it holds comes back (another
// client of this user may have written it first).
std::optional<QByteArray> write_key_file(const QString& dir, const QByteArray& key)
{
    const QString path = dir + u'/' + QLatin1String(MailCache::kKeyFileName);
    QByteArray tmpl = QFile::encodeName(path) + ".tmp-XXXXXX";
    const int fd = ::mkstemp(tmpl.data()); // created 0600
    if (fd < 0) {
        mail_cache_log().error(QStringLiteral("Mail-Cache-Schlüssel nicht gespeichert: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
        return std::nullopt;
    }
    // Held like every temporary of ours, so a start-up's sweep leaves it alone.
    ::flock(fd, LOCK_EX | LOCK_NB);
    bool ok = ::fchmod(fd, 0600) == 0;
    for (qsizetype done = 0; ok && done < key.size();) {
        const ssize_t n = ::write(fd, key.constData() + done, size_t(key.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += n > 0 ? n : 0;
    }
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    const QByteArray target = QFile::encodeName(path);
    const bool linked = ok && ::link(tmpl.constData(), target.constData()) == 0;
    const int link_errno = errno;
    ::unlink(tmpl.constData());
    if (linked) {
        if (const int d = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY); d >= 0) {
            ::fsync(d);
            ::close(d);
        }
        return key;
    }
    if (ok && link_errno == EEXIST)
        return read_key_file(path);
    mail_cache_log().error(QStringLiteral("Mail-Cache-Schlüssel nicht gespeichert: %1")
                       .arg(QString::fromLocal8Bit(std::strerror(link_errno))));
    return std::nullopt;
}

bool has_cache_files(const QString& dir)
{
    return !QDir(dir).entryList({QStringLiteral("*.cache")}, QDir::Files | QDir::Hidden).isEmpty();
}

// The cache key. A ".key" file in the folder is the key (it is written
// where no keyring keeps one and then stays); else the keyring's entry;
// a keyring that answers "no entry" gets a new key. Where no keyring
// service runs, or the keyring cannot store the key, a new key goes into
// ".key". A keyring that runs but cannot be read now (locked, no answer)
// may hold the key of the files already there: they are left for a later
// run and this run uses a key of its own.
QByteArray load_or_make_key(const QString& dir)
{
    const QString key_path = dir + u'/' + QLatin1String(MailCache::kKeyFileName);
    bool key_file_damaged = false;
    if (const std::optional<QByteArray> file = read_key_file(key_path, &key_file_damaged))
        return *file;

    auto store = secret_store();
    const bool keyring = store->backend() != QLatin1String("memory");
    const QString service = QString::fromLatin1(MailCache::kKeyService);
    const QString account = QString::fromLatin1(MailCache::kKeyAccount);
    SecretResult got;
    if (keyring) {
        got = store->get(service, account);
        if (got.ok() && Fernet(got.value.toLatin1()).valid())
            return got.value.toLatin1();
    }
    const QByteArray key = Fernet::generate_key();
    // Only a keyring that answered "no entry" (or an entry that is no key)
    // gets a new key: overwriting a key we merely could not read would lose
    // every file for good.
    const bool answered = keyring && (got.status == SecretResult::Status::NotFound || got.ok());
    if (answered && !key_file_damaged) {
        const SecretResult put = store->set(service, account, QString::fromLatin1(key));
        if (put.ok())
            return key;
        mail_cache_log().warning(QStringLiteral("Mail-Cache-Schlüssel nicht im Schlüsselbund gespeichert: %1").arg(put.error));
    } else if (keyring && !answered && has_cache_files(dir)) {
        mail_cache_log().warning(QStringLiteral("Mail-Cache-Schlüssel nicht lesbar (%1), Schlüssel gilt nur für diesen Lauf")
                             .arg(got.error));
        return key;
    }
    if (key_file_damaged) {
        // Nothing can be read with a damaged key; the file makes way.
        QFile::remove(key_path);
    }
    if (const std::optional<QByteArray> written = write_key_file(dir, key))
        return *written;
    mail_cache_log().warning(QStringLiteral("Mail-Cache-Schlüssel gilt nur für diesen Lauf"));
    return key;
}

QByteArray build_plain(const Pending& p)
{
    QJsonArray kept;
    const qsizetype n = std::min<qsizetype>(p.emails.size(), MailCache::kMaxEntries);
    for (qsizetype i = 0; i < n; ++i) {
        QJsonObject e = p.emails.at(i).toObject();
        e.remove(QStringLiteral("message"));
        kept.append(e);
    }
    // Local time with microseconds, as the files have always carried it.
    const QString stamp = clock().now().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QStringLiteral("000");
    const QJsonObject doc{{QStringLiteral("timestamp"), stamp},
                          {QStringLiteral("account_email"), p.account},
                          {QStringLiteral("folder"), p.folder},
                          {QStringLiteral("emails"), kept}};
    return QJsonDocument(doc).toJson(QJsonDocument::Compact);
}

} // namespace

struct MailCache::State {
    QString dir;
    std::unique_ptr<Fernet> fernet;

    std::mutex lock;
    std::condition_variable idle;
    // Per file: a save being written, and the newest one waiting behind it.
    QHash<QString, bool> writing;
    QHash<QString, Pending> waiting;
    QHash<QString, Pending> inflight;
    QHash<QString, bool> drop_after; // invalidated while a write ran

    void start_worker(const std::shared_ptr<State>& self, const QString& path)
    {
        WorkerKeeper::instance().start([self, path] { self->drain(path); }, QStringLiteral("mail-cache-save"));
    }

    // Runs on a worker: writes the waiting lists of one file until none is left.
    void drain(const QString& path)
    {
        for (;;) {
            Pending p;
            {
                std::lock_guard g(lock);
                auto it = waiting.find(path);
                inflight.remove(path);
                if (it == waiting.end()) {
                    writing.remove(path);
                    if (drop_after.take(path))
                        QFile::remove(path);
                    idle.notify_all();
                    return;
                }
                p = *it;
                inflight.insert(path, p);
                waiting.erase(it);
            }
            QString error;
            const QByteArray token = fernet->encrypt(build_plain(p));
            if (token.isEmpty())
                error = QStringLiteral("Verschlüsselung fehlgeschlagen");
            else
                write_file_atomic(path, token, true, &error);
            if (!error.isEmpty())
                mail_cache_log().error(QStringLiteral("Fehler beim Speichern des Mail-Cache: %1").arg(error));
        }
    }
};

MailCache::MailCache(const QString& dir) : d(std::make_shared<State>())
{
    d->dir = dir.isEmpty() ? QDir::homePath() + QStringLiteral("/.quendal/mail_cache") : dir;
    if (!QDir().mkpath(d->dir))
        mail_cache_log().error(QStringLiteral("Mail-Cache-Ordner nicht angelegt: %1").arg(d->dir));
    QFile::setPermissions(d->dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    d->fernet = std::make_unique<Fernet>(load_or_make_key(d->dir));
}

MailCache::~MailCache() = default; // running saves keep the state alive

QString MailCache::dir() const
{
    return d->dir;
}

QString MailCache::file_name(const QString& account, const QString& folder)
{
    QString a;
    a.reserve(account.size());
    for (const QChar c : account) {
        // Path separators and control characters never reach the name.
        if (c == u'/' || c == u'\\' || c.category() == QChar::Other_Control)
            continue;
        a.append(c);
    }
    a.replace(u'@', QStringLiteral("_at_")).replace(u'.', u'_');
    QString f = folder;
    for (QChar& c : f)
        if (c == u'/' || c == u'\\' || c == u':' || c == u' ')
            c = u'_';
    f = f.toLower();
    return a + u'_' + f + QStringLiteral(".cache");
}

QString MailCache::file_path(const QString& account, const QString& folder) const
{
    return d->dir + u'/' + file_name(account, folder);
}

void MailCache::save(const QString& account, const QString& folder, const QJsonArray& emails)
{
    const QString path = file_path(account, folder);
    bool start = false;
    {
        std::lock_guard g(d->lock);
        d->waiting.insert(path, Pending{account, folder, emails});
        d->drop_after.remove(path);
        if (!d->writing.value(path)) {
            d->writing.insert(path, true);
            start = true;
        }
    }
    if (start)
        d->start_worker(d, path);
}

std::optional<QJsonArray> MailCache::load(const QString& account, const QString& folder)
{
    const QString path = file_path(account, folder);
    {
        // A list still on its way to the file is the newest one.
        std::lock_guard g(d->lock);
        const Pending* p = nullptr;
        if (auto it = d->waiting.constFind(path); it != d->waiting.constEnd())
            p = &*it;
        else if (auto in = d->inflight.constFind(path); in != d->inflight.constEnd())
            p = &*in;
        if (p && p->account == account && p->folder == folder) {
            const Pending* it = p;
            QJsonArray out;
            const qsizetype n = std::min<qsizetype>(it->emails.size(), kMaxEntries);
            for (qsizetype i = 0; i < n; ++i) {
                QJsonObject e = it->emails.at(i).toObject();
                e.remove(QStringLiteral("message"));
                out.append(e);
            }
            return out;
        }
    }
    QFile file(path);
    if (!file.exists())
        return std::nullopt;
    auto fail = [](const QString& why) -> std::optional<QJsonArray> {
        mail_cache_log().error(QStringLiteral("Fehler beim Laden des Mail-Cache: %1").arg(why));
        return std::nullopt;
    };
    if (!file.open(QIODevice::ReadOnly))
        return fail(file.errorString());
    const auto plain = d->fernet->decrypt(file.readAll()); // handed over: decrypted in place
    file.close();
    if (!plain)
        return fail(QStringLiteral("Token ungültig oder mit anderem Schlüssel"));
    QJsonParseError perr;
    const QJsonDocument doc = QJsonDocument::fromJson(*plain, &perr);
    if (!doc.isObject())
        return fail(perr.error != QJsonParseError::NoError ? perr.errorString() : QStringLiteral("kein Objekt"));
    const QJsonObject o = doc.object();
    const QString got_account = o.value(QStringLiteral("account_email")).toString();
    const QString got_folder = o.value(QStringLiteral("folder")).toString();
    const QJsonArray emails = o.value(QStringLiteral("emails")).toArray();
    if (got_account.isEmpty() || got_folder.isEmpty()) {
        if (emails.isEmpty())
            return std::nullopt;
        return emails;
    }
    if (got_account != account || got_folder != folder) {
        // Two mailboxes share the file name: neither may see the other's list.
        QFile::remove(path);
        return std::nullopt;
    }
    return emails;
}

void MailCache::invalidate(const QString& account, const QString& folder)
{
    const QString path = file_path(account, folder);
    {
        std::lock_guard g(d->lock);
        d->waiting.remove(path);
        d->inflight.remove(path);
        if (d->writing.value(path))
            d->drop_after.insert(path, true);
    }
    if (QFile::exists(path) && !QFile::remove(path))
        mail_cache_log().error(QStringLiteral("Mail-Cache nicht gelöscht: %1").arg(path));
}

bool MailCache::flush(std::chrono::milliseconds bound)
{
    std::unique_lock g(d->lock);
    return d->idle.wait_for(g, bound, [this] { return d->writing.isEmpty(); });
}

} // namespace quendal::mail
