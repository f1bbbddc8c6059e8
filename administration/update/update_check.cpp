/*
 * Finds out whether a newer client release exists and whether this installation may take it. check
 * asks the practice server for its version, limits and channel, gets the release for that channel
 * through fetch_release, and decide weighs both into an offer or a message. fetch_release goes
 * through the update bases in order, verifies the manifest's Ed25519 signature before
 * parse_manifest reads it, and falls back to a plain version file where there is no manifest or no
 * key. Overrides for bases and keys and the wait hook are shared state behind one mutex; the
 * configured bases and keys are worked out once per process.
 */
#include "administration/update/update_check.h"

#include "core/clock.h"
#include "core/i18n/i18n.h"
#include "core/net/http_client.h"
#include "core/paths.h"
#include "core/worker_keeper.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QSysInfo>
#include <QThread>

#include <openssl/evp.h>

#include <cmath>
#include <mutex>

#include <unistd.h>

#ifndef QUENDAL_UPDATE_PUBLIC_KEYS
#define QUENDAL_UPDATE_PUBLIC_KEYS ""
#endif
#ifndef QUENDAL_UPDATE_BASE
#define QUENDAL_UPDATE_BASE ""
#endif
#ifndef QUENDAL_UPDATE_BASE_2
#define QUENDAL_UPDATE_BASE_2 ""
#endif

namespace quendal::update {
namespace {

constexpr int kUpdateTimeoutMs = 15000;
constexpr int kServerTimeoutMs = 5000;
constexpr int kRetryWaitMs = 2000;
// Manifests and signatures are small; anything far larger is not one.
constexpr qint64 kManifestLimit = 4 * 1024 * 1024;
constexpr qint64 kSmallLimit = 64 * 1024;

// Guards both overrides and the wait hook. Readers copy the value while holding it and work on the
// copy after release, so no network access or hook runs under the lock.
std::mutex g_lock;
std::optional<QStringList> g_keys_override;
WaitHook g_wait;

// answered means that an HTTP response arrived, whatever its status. error is filled in that case
// too, for example "HTTP 503", so a caller that rejects the status has a text for the log.
struct Got {
    bool answered = false;
    bool cancelled = false;
    int status = 0;
    QByteArray body;
    QString error; // the failure, for the log
};

// Update servers are outside the practice: no token, no device certificate.
Got get(const QString& url, int timeout_ms, qint64 limit, bool anonymous)
{
    http::Request r;
    r.url = url;
    r.timeout = std::chrono::milliseconds(timeout_ms);
    r.max_body = limit;
    r.anonymous = anonymous;
    const http::Result res = http::perform(r);
    Got g;
    g.cancelled = res.failure == http::Failure::Cancelled;
    if (!res.answered()) {
        g.error = http::failure_text(res);
        return g;
    }
    g.answered = true;
    g.status = res.response.status;
    g.body = res.response.content;
    g.error = QStringLiteral("HTTP %1").arg(g.status);
    return g;
}

// Accepts only padded standard Base64 that decodes to exactly the expected size. A 64-byte
// signature is 88 characters ending in "==", a 32-byte key 44 characters ending in "=". Whitespace
// around the text is dropped, inside it is refused.
std::optional<QByteArray> strict_base64(const QString& text, int expected_bytes)
{
    const QString t = text.trimmed();
    static const QRegularExpression alphabet(QStringLiteral("^[A-Za-z0-9+/]*={0,2}\\z"));
    // Qt's strict mode still takes a missing "=", so the length is checked here.
    if (t.isEmpty() || t.size() % 4 != 0 || !alphabet.match(t).hasMatch())
        return std::nullopt;
    const auto decoded =
        QByteArray::fromBase64Encoding(t.toLatin1(), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != expected_bytes)
        return std::nullopt;
    return decoded.decoded;
}

// Ed25519 takes no separate digest, so the digest argument stays null and the whole message goes
// through one EVP_DigestVerify call. That call can return 0 or a negative value on failure, hence
// the comparison with 1. The key and the context are freed on the way out whatever the result.
bool ed25519_verify(const QByteArray& key, const QByteArray& sig, const QByteArray& data)
{
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                 reinterpret_cast<const unsigned char*>(key.constData()), key.size());
    if (!pkey)
        return false;
    bool ok = false;
    if (EVP_MD_CTX* ctx = EVP_MD_CTX_new()) {
        if (EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1)
            ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.constData()), sig.size(),
                                  reinterpret_cast<const unsigned char*>(data.constData()), data.size())
                == 1;
        EVP_MD_CTX_free(ctx);
    }
    EVP_PKEY_free(pkey);
    return ok;
}

// Callers append "/" and a path themselves, so every trailing slash goes. A base made only of
// slashes becomes empty, and the callers skip empty ones.
QString trim_base(QString b)
{
    b = b.trimmed();
    while (b.endsWith(QLatin1Char('/')))
        b.chop(1);
    return b;
}

// A variable that is set but empty wins over the fallback. Because update_bases drops empty
// entries, this is how a built-in base can be switched off.
QString env_or(const char* name, const char* fallback)
{
    const QByteArray v = qgetenv(name);
    return qEnvironmentVariableIsSet(name) ? QString::fromUtf8(v) : QString::fromUtf8(fallback);
}

// An empty string counts as absent, so a blank limit in the JSON restricts nothing. Numbers are
// taken as well, but the number 1.10 arrives as "1.1"; a version whose trailing zero matters has
// to be a string.
std::optional<QString> text_or_none(const QJsonValue& v)
{
    if (v.isString())
        return v.toString().isEmpty() ? std::nullopt : std::optional<QString>(v.toString());
    if (v.isDouble())
        return QString::number(v.toDouble());
    return std::nullopt;
}

QString short_version(const QString& v)
{
    return v.section(QLatin1Char('-'), 0, 0);
}

bool is_macos_form()
{
#ifdef Q_OS_MACOS
    return true;
#else
    return false;
#endif
}

// An entry that is missing, null or an empty object means there is no such package and gives
// nullopt. Anything else has to be complete: a bad path, checksum or size throws and thereby
// rejects the whole manifest, not just this package.
std::optional<Package> parse_package(const QJsonValue& entry, const QString& base, const QString& ext)
{
    if (entry.isNull() || entry.isUndefined())
        return std::nullopt;
    const QJsonObject o = entry.toObject();
    if (entry.isObject() && o.isEmpty())
        return std::nullopt;
    const QString path = o.value(QStringLiteral("path")).toString();
    // Allows a single name directly under Files/ with no further slash. \z is used because $ would
    // also match before a trailing newline.
    static const QRegularExpression path_rule(QStringLiteral("^Files/[A-Za-z0-9._-]+\\z"));
    if (!path_rule.match(path).hasMatch() || !path.endsWith(ext))
        throw UpdateError(quendal::tr("Ungültiger Pfad im Update-Manifest: '{0}'").replace(QStringLiteral("{0}"), path));
    const QString sum = o.value(QStringLiteral("sha256")).toString();
    static const QRegularExpression hex(QStringLiteral("^[0-9A-Fa-f]{64}\\z"));
    if (!hex.match(sum).hasMatch())
        throw UpdateError(quendal::tr("Ungültige Prüfsumme im Update-Manifest"));
    const QJsonValue size = o.value(QStringLiteral("size"));
    // JSON numbers are doubles. The bound of 9.0e15 lies just below 2^53 (about 9.007e15), so
    // whole sizes up to it are exact and the cast to qint64 cannot overflow. A value that is not a
    // number becomes -1 and is refused.
    const double d = size.toDouble(-1);
    if (!size.isDouble() || d <= 0 || std::floor(d) != d || d > 9.0e15)
        throw UpdateError(quendal::tr("Ungültige Größe im Update-Manifest"));
    // Either case is accepted above; lowercase is the form toHex produces, so the stored sum can
    // be compared with it directly.
    return Package{base + QLatin1Char('/') + path, sum.toLower(), static_cast<qint64>(d)};
}

// The older road: the version file at the base. `failed` says the base did
// not answer properly (next base); otherwise the result stands.
std::optional<Release> older_road(const QString& base, bool& failed, QString& failure)
{
    failed = false;
    const Got g = get(base + QStringLiteral("/Updates/version.txt"), kUpdateTimeoutMs, kSmallLimit, true);
    // No answer or a 5xx status sends fetch_release to the next base. A cancelled request leaves
    // failed false, so the search ends there instead of trying further bases.
    if (!g.answered || g.status >= 500) {
        failed = !g.cancelled;
        failure = g.error;
        return std::nullopt;
    }
    // Statuses such as 404 are a real answer: there is no release here, and the next base is not
    // asked. Unusable version text below is treated the same way.
    if (g.status != 200)
        return std::nullopt;
    const QString version = QString::fromUtf8(g.body).trimmed();
    // The version becomes part of a download path, so slashes and spaces are kept out before
    // version_tuple checks that it can be compared.
    static const QRegularExpression allowed(QStringLiteral("^[0-9A-Za-z.+-]+\\z"));
    if (!allowed.match(version).hasMatch() || version_tuple(version).isEmpty())
        return std::nullopt;
    Release r;
    r.version = version;
    r.channel = QStringLiteral("stable");
    // The file gives nothing but a version, so the image's path is built from it, and checksum and
    // size stay empty.
    if (is_macos_form())
        r.dmg = Package{base + QStringLiteral("/Files/quendal-") + version + QStringLiteral(".dmg"), {}, 0};
    r.is_signed = false;
    r.source = base;
    return r;
}

} // namespace

// Returns the numeric parts before the first "-": "1.4.2-beta" gives 1, 4, 2. An empty list means
// the text cannot be compared, as for "", "1.x" or a part too large for int; is_newer, older_road
// and parse_manifest all rely on that meaning.
QList<int> version_tuple(const QString& v)
{
    const QString head = v.section(QLatin1Char('-'), 0, 0);
    static const QRegularExpression rule(QStringLiteral("^[0-9]+(\\.[0-9]+)*\\z"));
    if (head.isEmpty() || !rule.match(head).hasMatch())
        return {};
    QList<int> out;
    for (const QString& part : head.split(QLatin1Char('.'))) {
        bool ok = false;
        const int n = part.toInt(&ok);
        if (!ok)
            return {}; // beyond int: not a version we can compare
        out.append(n);
    }
    return out;
}

// Shorter versions are padded with zeros and compared part by part as numbers: 1.4 equals 1.4.0,
// and 1.10 is newer than 1.9. Suffixes do not count, so 1.4.0 is not newer than 1.4.0-beta. An
// unreadable remote version is never newer, while an unreadable local one counts as all zeros.
bool is_newer(const QString& remote, const QString& local)
{
    QList<int> r = version_tuple(remote);
    if (r.isEmpty())
        return false;
    QList<int> l = version_tuple(local);
    const qsizetype n = std::max(r.size(), l.size());
    r.resize(n, 0);
    l.resize(n, 0);
    return r > l;
}

// Anything that is not ARM counts as x86_64. An aarch64 Linux machine gives "linux-arm64", an ARM
// Mac plain "arm64".
QString build_arch()
{
    const QString machine = QSysInfo::currentCpuArchitecture().toLower();
    const bool arm = machine == QLatin1String("arm64") || machine == QLatin1String("aarch64");
    const QString arch = arm ? QStringLiteral("arm64") : QStringLiteral("x86_64");
    return is_macos_form() ? arch : QStringLiteral("linux-") + arch;
}

// Empty outside macOS, which makes decide skip its min_macos test.
QString macos_version()
{
    return is_macos_form() ? QSysInfo::productVersion() : QString();
}

QString log_path()
{
    if (qEnvironmentVariableIsSet("KALVORIA_UPDATE_LOG"))
        return qEnvironmentVariable("KALVORIA_UPDATE_LOG");
    return QDir(home_dir()).filePath(QStringLiteral(".quendal/logs/update.log"));
}

// The file is opened and closed for each line. If it cannot be opened the line is dropped without
// a word, so a full disk or missing rights do not stop an update check.
void log(const QString& msg)
{
    const QString path = log_path();
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::Append | QIODevice::Text))
        return;
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QString line = clock().now().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QLatin1Char(' ') + msg
        + QLatin1Char('\n');
    f.write(line.toUtf8());
}

// Guarded by g_lock. An empty list still counts as an override and leaves no base at all; nullopt
// brings the configured bases back.
std::optional<QStringList> g_bases_override;

void set_update_bases_override(std::optional<QStringList> bases)
{
    std::lock_guard lock(g_lock);
    g_bases_override = std::move(bases);
}

QStringList update_bases()
{
    {
        std::lock_guard lock(g_lock);
        if (g_bases_override)
            return *g_bases_override;
    }
    // Worked out on the first call that finds no override; later changes to the environment have
    // no effect. The order matters, since fetch_release asks the bases in this sequence.
    static const QStringList bases = [] {
        QStringList out;
        for (const QString& b : {env_or("QUENDAL_UPDATE_URL", QUENDAL_UPDATE_BASE),
                                 env_or("QUENDAL_UPDATE_URL_2", QUENDAL_UPDATE_BASE_2)}) {
            const QString t = trim_base(b);
            if (!t.isEmpty())
                out.append(t);
        }
        return out;
    }();
    return bases;
}

// The stable channel sits directly in Updates/, others in a folder of their own: " Beta" gives
// "Updates/beta/client.json". The signature is expected at the same path with ".sig" appended.
QString manifest_path(const QString& channel)
{
    const QString c = channel.trimmed().toLower();
    if (c.isEmpty() || c == QLatin1String("stable"))
        return QStringLiteral("Updates/client.json");
    return QStringLiteral("Updates/") + c + QStringLiteral("/client.json");
}

// Each refusal is logged and returns an empty list, so public_keys carries on with the built-in
// keys alone.
QStringList read_key_file(const QString& path)
{
    const QFileInfo info(path);
    // A key file decides which code may replace this program: only one that
    // nobody else can change counts.
    if (!info.exists() || !info.isFile()) {
        log(QStringLiteral("Schlüsseldatei %1 fehlt, nur die eingebauten Schlüssel gelten").arg(path));
        return {};
    }
    // The owner must be the current user or root, and neither group nor others may have write
    // permission. Otherwise another account could add a key of its own and have its releases
    // accepted.
    const uint owner = info.ownerId();
    if ((owner != ::getuid() && owner != 0)
        || (info.permissions() & (QFileDevice::WriteGroup | QFileDevice::WriteOther))) {
        log(QStringLiteral("Schlüsseldatei %1 ist für andere schreibbar oder gehört jemand anderem: nicht benutzt")
                .arg(path));
        return {};
    }
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        log(QStringLiteral("Schlüsseldatei %1 nicht lesbar: %2").arg(path, f.errorString()));
        return {};
    }
    QStringList out;
    static const QRegularExpression sep(QStringLiteral("[\\s,;]+"));
    // A line may hold several keys separated by blanks, commas or semicolons, and everything after
    // "#" is a comment. Reading stops at 64 KiB.
    for (const QByteArray& line : f.read(kSmallLimit).split('\n')) {
        const QString text = QString::fromLatin1(line).section(QLatin1Char('#'), 0, 0);
        for (const QString& k : text.split(sep, Qt::SkipEmptyParts))
            out.append(k);
    }
    return out;
}

QStringList public_keys()
{
    {
        std::lock_guard lock(g_lock);
        if (g_keys_override)
            return *g_keys_override;
    }
    // Built once, on the first call without an override. Built-in keys come first, and the key
    // file can only add to them; keys already present are not repeated.
    static const QStringList trusted = [] {
        QStringList out;
        static const QRegularExpression sep(QStringLiteral("[\\s,;]+"));
        for (const QString& k : QString::fromLatin1(QUENDAL_UPDATE_PUBLIC_KEYS).split(sep, Qt::SkipEmptyParts))
            out.append(k);
        if (const QString file = qEnvironmentVariable("QUENDAL_UPDATE_KEYS_FILE"); !file.isEmpty())
            for (const QString& k : read_key_file(file))
                if (!out.contains(k))
                    out.append(k);
        return out;
    }();
    return trusted;
}

void set_public_keys_override(std::optional<QStringList> keys)
{
    std::lock_guard lock(g_lock);
    g_keys_override = std::move(keys);
}

// A given key list replaces public_keys() entirely, so an empty list verifies nothing. One
// matching key is enough. A malformed key is passed over, so it does not keep the keys after it
// from being tried.
bool verify_signature(const QByteArray& data, const QString& sig_text, const std::optional<QStringList>& keys)
{
    const auto sig = strict_base64(sig_text, 64);
    if (!sig)
        return false;
    for (const QString& k : keys ? *keys : public_keys()) {
        if (k.trimmed().isEmpty())
            continue;
        const auto raw = strict_base64(k, 32);
        if (raw && ed25519_verify(*raw, *sig, data))
            return true;
    }
    return false;
}

// Turns manifest bytes into a Release or throws UpdateError. It checks no signature itself:
// fetch_release calls it only after verification, and the result is marked as signed on that
// ground. Callers must keep that order.
Release parse_manifest(const QByteArray& data, const QString& base, const QString& arch)
{
    // Decoding serves only to detect invalid UTF-8 and report it with its own message; the JSON
    // parser below works on the original bytes.
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString decoded = utf8.decode(data);
    if (utf8.hasError())
        throw UpdateError(quendal::tr("Update-Manifest nicht lesbar: {0}")
                              .replace(QStringLiteral("{0}"), QStringLiteral("kein gültiges UTF-8")));
    Q_UNUSED(decoded);
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(data, &err);
    if (err.error != QJsonParseError::NoError)
        throw UpdateError(quendal::tr("Update-Manifest nicht lesbar: {0}").replace(QStringLiteral("{0}"), err.errorString()));
    const QJsonObject m = doc.object();
    const QJsonValue schema = m.value(QStringLiteral("schema"));
    // A document that is an array yields an empty object above, so isObject is tested as well. Any
    // schema other than 1 is refused before further fields are interpreted.
    if (!doc.isObject() || !schema.isDouble() || schema.toDouble() != 1.0)
        throw UpdateError(quendal::tr("Unbekanntes Format des Update-Manifests"));
    const QJsonValue v = m.value(QStringLiteral("version"));
    const QString version = v.isString() ? v.toString() : (v.isDouble() ? QString::number(v.toDouble()) : QString());
    if (version_tuple(version).isEmpty())
        throw UpdateError(
            quendal::tr("Ungültige Version im Update-Manifest: '{0}'").replace(QStringLiteral("{0}"), version));

    Release r;
    r.version = version;
    r.channel = m.value(QStringLiteral("channel")).toString(QStringLiteral("stable"));
    r.notes = m.value(QStringLiteral("notes")).toString().left(4000);
    r.min_server = text_or_none(m.value(QStringLiteral("min_server")));
    r.min_macos = text_or_none(m.value(QStringLiteral("min_macos")));
    r.published = m.value(QStringLiteral("published")).toString();
    // Missing levels turn into empty objects, so a manifest without a build for this architecture
    // simply gives no packages. decide later turns that into a message.
    const QJsonObject build = m.value(QStringLiteral("builds")).toObject().value(arch).toObject();
    r.zip = parse_package(build.value(QStringLiteral("zip")), base, QStringLiteral(".zip"));
    // Linux releases have no disk image; one listed is not ours to judge.
    if (is_macos_form())
        r.dmg = parse_package(build.value(QStringLiteral("dmg")), base, QStringLiteral(".dmg"));
    r.is_signed = true;
    r.source = base;
    return r;
}

// The first base that gives a usable answer settles the result; unreachable or failing ones are
// passed over. nullopt stands for cancelled, no release found, or no base reachable, and only the
// last is logged here. A manifest whose signature fails twice throws UpdateError instead.
std::optional<Release> fetch_release(const QString& channel, const QString& arch,
                                     const std::optional<QStringList>& keys, const std::optional<QStringList>& bases)
{
    const QStringList key_list = keys ? *keys : public_keys();
    // Without a single non-blank key no manifest can be verified, so the loop below uses the
    // version file instead.
    bool any_key = false;
    for (const QString& k : key_list)
        any_key = any_key || !k.trimmed().isEmpty();
    QString last_failure = QStringLiteral("keine Update-Adresse eingestellt");
    for (const QString& raw_base : bases ? *bases : update_bases()) {
        const QString base = trim_base(raw_base);
        if (base.isEmpty() || stop_requested())
            continue;
        const QString url = base + QLatin1Char('/') + manifest_path(channel);
        Got manifest = get(url, kUpdateTimeoutMs, kManifestLimit, true);
        if (manifest.cancelled)
            return std::nullopt;
        if (!manifest.answered) {
            last_failure = manifest.error;
            continue;
        }
        // A 404 means this base publishes no manifest. With a key at hand, other error statuses do
        // not lead to the version file but to the next base.
        if (manifest.status == 404 || !any_key) {
            if (manifest.status == 200 && !any_key)
                log(QStringLiteral("Manifest vorhanden, aber keine Schlüssel im Client: nur DMG-Weg"));
            bool failed = false;
            auto older = older_road(base, failed, last_failure);
            if (failed)
                continue;
            return older;
        }
        if (manifest.status != 200) {
            last_failure = manifest.error;
            continue;
        }
        Got sig = get(url + QStringLiteral(".sig"), kUpdateTimeoutMs, kSmallLimit, true);
        if (sig.cancelled)
            return std::nullopt;
        if (!sig.answered) {
            last_failure = sig.error;
            continue;
        }
        // The signature covers the exact bytes received, and those same bytes go to
        // parse_manifest. Decoding or reformatting them in between would make a valid signature
        // fail.
        bool valid = sig.status == 200 && verify_signature(manifest.body, QString::fromUtf8(sig.body), key_list);
        if (!valid) {
            // A manifest published a moment before its signature: one more look.
            wait_ms(kRetryWaitMs);
            if (stop_requested())
                return std::nullopt;
            // Both files are fetched again, not just the signature: a signature that has appeared
            // meanwhile may belong to a newer manifest than the one already held.
            manifest = get(url, kUpdateTimeoutMs, kManifestLimit, true);
            if (!manifest.answered) {
                if (manifest.cancelled)
                    return std::nullopt;
                last_failure = manifest.error;
                continue;
            }
            sig = get(url + QStringLiteral(".sig"), kUpdateTimeoutMs, kSmallLimit, true);
            if (!sig.answered) {
                if (sig.cancelled)
                    return std::nullopt;
                last_failure = sig.error;
                continue;
            }
            valid = manifest.status == 200 && sig.status == 200
                && verify_signature(manifest.body, QString::fromUtf8(sig.body), key_list);
            // A second mismatch ends the search with an error; later bases are not asked.
            if (!valid) {
                log(QStringLiteral("Signatur des Manifests von %1 ungültig oder fehlt").arg(base));
                throw UpdateError(quendal::tr("Die Signatur der Update-Information ist ungültig. Das Update wird nicht angeboten."));
            }
        }
        return parse_manifest(manifest.body, base, arch);
    }
    // A stop request makes the loop skip the remaining bases and arrive here. Returning first
    // keeps a cancelled check from being logged as an unreachable server.
    if (stop_requested())
        return std::nullopt;
    log(QStringLiteral("Update-Server nicht erreichbar: ") + last_failure);
    return std::nullopt;
}

// Turns every exception into a log line and nullopt. The caller therefore cannot tell a bad
// signature from an unreachable server; check calls fetch_release directly because it shows that
// message.
std::optional<Release> fetch_release_quietly(const QString& channel)
{
    try {
        return fetch_release(channel);
    } catch (const UpdateError& e) {
        log(QStringLiteral("Update-Prüfung: ") + e.message());
    } catch (const std::exception& e) {
        log(QStringLiteral("Update-Prüfung: ") + QString::fromUtf8(e.what()));
    } catch (...) {
        log(QStringLiteral("Update-Prüfung: unbekannter Fehler"));
    }
    return std::nullopt;
}

ServerInfo fetch_server_info(const QString& base_url)
{
    ServerInfo info;
    if (base_url.trimmed().isEmpty() || base_url.contains(QLatin1String("0.0.0.0")))
        return info;
    QString server = base_url.trimmed();
    if (!server.endsWith(QLatin1Char('/')))
        server += QLatin1Char('/');
    // Before the login: no token. The practice server may sit behind the
    // relay, so the device certificate still goes along.
    const Got g = get(server + QStringLiteral("client-update"), kServerTimeoutMs, kSmallLimit, false);
    if (!g.answered)
        return info;
    if (g.status == 200) {
        const QJsonDocument doc = QJsonDocument::fromJson(g.body);
        if (!doc.isObject())
            return info;
        const QJsonObject o = doc.object();
        info.reachable = true;
        info.version = text_or_none(o.value(QStringLiteral("server_version")));
        info.client_min = text_or_none(o.value(QStringLiteral("client_min")));
        info.client_max = text_or_none(o.value(QStringLiteral("client_max")));
        const QString c = o.value(QStringLiteral("channel")).toString().toLower();
        // Anything but "beta" becomes "stable", so text sent by the server cannot put an arbitrary
        // folder into manifest_path.
        info.channel = c == QLatin1String("beta") ? c : QStringLiteral("stable");
        return info;
    }
    const Got v = get(server + QStringLiteral("admin/server-version"), kServerTimeoutMs, kSmallLimit, false);
    if (!v.answered)
        return info;
    if (v.status == 200) {
        const QJsonDocument doc = QJsonDocument::fromJson(v.body);
        if (!doc.isObject())
            return info;
        info.version = text_or_none(doc.object().value(QStringLiteral("version")));
    }
    // Any HTTP answer to the second request counts as reachable, even an error status; the version
    // then stays unset, and decide holds back releases that need a minimum server version.
    info.reachable = true;
    return info;
}

// Runs through the obstacles in order and returns at the first one with its message; offer is set
// only when none applies. The function does no network access, so its result depends on the
// arguments and, where macos is not given, on the system version.
Decision decide(const QString& local, const std::optional<Release>& release, const ServerInfo& server,
                const std::optional<QString>& macos)
{
    Decision d;
    d.release = release;
    d.server = server;
    d.local = local;
    // Set before the early returns, so it is reported even when no release can be offered. With
    // client_min 2.1 and local 2.0.5 it is true; without client_min it is false.
    d.required = server.client_min && is_newer(*server.client_min, local);
    const QString mac = macos ? *macos : macos_version();
    if (!release) {
        d.message = quendal::tr("Der Update-Server ist nicht erreichbar.");
        return d;
    }
    const QString v = release->version;
    // Already up to date: no offer and no message.
    if (!is_newer(v, local))
        return d;
    // The limit itself is still allowed: with client_max 2.3, release 2.3.0 passes and 2.4 is held
    // back.
    if (server.client_max && is_newer(v, *server.client_max)) {
        d.message = quendal::tr("Version {0} ist verfügbar. Ihre Praxis hat Client-Updates bei Version {1} angehalten.")
                        .replace(QStringLiteral("{0}"), v)
                        .replace(QStringLiteral("{1}"), *server.client_max);
        return d;
    }
    // An unknown server version cannot satisfy a minimum, so nothing is offered. This return also
    // guarantees that the next test may dereference server.version.
    if (release->min_server && !server.version) {
        d.message = quendal::tr("Version {0} ist verfügbar und braucht den Praxis-Server ab Version {1}. Der Praxis-Server ist gerade nicht erreichbar.")
                        .replace(QStringLiteral("{0}"), v)
                        .replace(QStringLiteral("{1}"), *release->min_server);
        return d;
    }
    if (release->min_server && is_newer(*release->min_server, *server.version)) {
        d.message = quendal::tr("Version {0} ist verfügbar und braucht den Praxis-Server ab Version {1} (installiert: {2}). {app} wird aktualisiert, sobald der Server aktualisiert ist.")
                        .replace(QStringLiteral("{0}"), v)
                        .replace(QStringLiteral("{1}"), *release->min_server)
                        .replace(QStringLiteral("{2}"), short_version(*server.version));
        return d;
    }
    if (release->min_macos && !mac.isEmpty() && is_newer(*release->min_macos, mac)) {
        d.message = quendal::tr("Version {0} braucht macOS {1} oder neuer (dieser Mac: {2}).")
                        .replace(QStringLiteral("{0}"), v)
                        .replace(QStringLiteral("{1}"), *release->min_macos)
                        .replace(QStringLiteral("{2}"), mac);
        return d;
    }
    // Only a signed manifest lists builds, so only there does the absence of both packages mean
    // that this platform has none.
    if (release->is_signed && !release->zip && !release->dmg) {
        d.message = quendal::tr("Version {0} gibt es für diesen Mac ({1}) noch nicht.")
                        .replace(QStringLiteral("{0}"), v)
                        .replace(QStringLiteral("{1}"), build_arch());
        return d;
    }
    d.offer = true;
    return d;
}

// The server is asked first because its channel decides whether the release passed in can be used:
// a stable release is dropped and fetched anew when the server says beta. An UpdateError from that
// fetch becomes the decision's message, with required still worked out; an absent release goes on
// to decide.
Decision check(const QString& local, const QString& server_base_url, const std::optional<Release>& release)
{
    const ServerInfo server = fetch_server_info(server_base_url);
    std::optional<Release> rel = release;
    if (!rel || rel->channel.trimmed().toLower() != server.channel) {
        try {
            rel = fetch_release(server.channel);
        } catch (const UpdateError& e) {
            Decision d;
            d.server = server;
            d.local = local;
            d.required = server.client_min && is_newer(*server.client_min, local);
            d.message = e.message();
            return d;
        }
    }
    return decide(local, rel, server);
}

void set_wait_hook(WaitHook hook)
{
    std::lock_guard lock(g_lock);
    g_wait = std::move(hook);
}

// The hook is copied under the lock and called after release, so it may itself call functions that
// take g_lock. When set, it replaces the sleep completely.
void wait_ms(int ms)
{
    WaitHook hook;
    {
        std::lock_guard lock(g_lock);
        hook = g_wait;
    }
    if (hook) {
        hook(ms);
        return;
    }
    // Sleeping in slices of at most 50 ms lets a stop request end the wait early. A wait of 120 ms
    // sleeps 50, 50 and 20.
    for (int slept = 0; slept < ms && !stop_requested(); slept += 50)
        QThread::msleep(static_cast<unsigned long>(std::min(50, ms - slept)));
}

} // namespace quendal::update
