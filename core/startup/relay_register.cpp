/*
 * Creates this device's key and signing request, trades them with the practice server for a
 * certificate and stores the result. register_device() and renew() share one path:
 * make_key_and_request(), a POST through direct::send(), a status check, then save_answer(), which
 * stages the files and renames them. The new key stays in memory until the server has answered, so
 * a refused request leaves the stored files as they were. needs_renewal() decides from the stored
 * not_after, and renew_if_needed() turns the outcome into a line of output. The remaining
 * functions ask the server for its status and device list or revoke devices.
 */
#include "core/startup/relay_register.h"

#include "core/clock.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/net/direct_api.h"
#include "core/net/servcon.h"
#include "core/process/logging.h"
#include "core/session/config.h"
#include "core/startup/relay_device.h"

#include <QDir>
#include <QFile>
#include <QSysInfo>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace quendal::relay {
namespace {

const Logger& relay_register_log()
{
    static const Logger l("quendal.relay");
    return l;
}

struct PKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct ReqFree {
    void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};

// The memory BIO still owns the bytes behind data; QByteArray copies them by length, so the text
// outlives the BIO.
QByteArray bio_text(BIO* bio)
{
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, int(size));
}

QString text_not_in_practice()
{
    return quendal::tr("Geräte können nur im Praxis-Netz registriert werden.");
}

QString text_no_remote_access()
{
    return quendal::tr("Der {app}-Server kennt den Fernzugriff noch nicht. Bitte den Server aktualisieren.");
}

struct System {
    QString name;    // "Linux"
    QString release; // the kernel's release
};

System system_info()
{
    struct utsname u {};
    // When uname fails, Qt's own kernel type and version stand in, so a name for the device and
    // platform is still available.
    if (uname(&u) != 0)
        return {QSysInfo::kernelType(), QSysInfo::kernelVersion()};
    return {QString::fromLocal8Bit(u.sysname), QString::fromLocal8Bit(u.release)};
}

QString now_text()
{
    return clock().now().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
}

// Written whole with its mode and synced, beside the target; renamed later.
bool write_staged(const QString& path, const QByteArray& data, mode_t mode)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    // open() filters the mode through the umask and ignores it for a file that already exists.
    // With umask 077, 0644 would become 0600; fchmod sets the exact mode either way.
    bool ok = ::fchmod(fd, mode) == 0;
    // write() may take fewer bytes than offered, so the loop goes on from done: of 300 bytes with
    // 200 taken, the next call offers the last 100. An interrupted call is repeated, and a result
    // of 0 ends the loop as a failure.
    for (qsizetype done = 0; ok && done < data.size();) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += ok ? n : 0;
    }
    // Synced before the caller renames it, so the final name does not come to stand for data that
    // has not reached the disk.
    ok = ok && ::fsync(fd) == 0;
    // close() stands on the left of && so that the descriptor is closed even when an earlier step
    // failed; its own error counts too.
    ok = ::close(fd) == 0 && ok;
    if (!ok)
        ::unlink(name.constData());
    return ok;
}

bool private_dir()
{
    const QString dir = device_dir();
    if (!QDir().mkpath(dir))
        return false;
    // mkpath also succeeds for a folder that already exists, so the mode is set each time; 0700
    // leaves access to the owner alone.
    return ::chmod(QFile::encodeName(dir).constData(), 0700) == 0;
}

// An id that may enter a path: a whole, positive number.
std::optional<qint64> whole_number(const QJsonValue& v)
{
    if (v.isDouble()) {
        const double d = v.toDouble();
        // Below 9e15 a double still holds whole numbers exactly and the cast to qint64 is defined.
        // 12.0 gives 12; 12.5 is cast to 12, differs from the original and is refused.
        if (d >= 1 && d < 9e15 && d == double(qint64(d)))
            return qint64(d);
        return std::nullopt;
    }
    const QString text = v.toString().trimmed();
    // Fifteen digits fit a qint64, so toLongLong() cannot overflow below.
    if (text.isEmpty() || text.size() > 15)
        return std::nullopt;
    // isDigit() also accepts digits of other scripts, hence the second test. A sign fails here as
    // well, so "-5" is refused, and "0" falls to the final check.
    for (QChar c : text)
        if (!c.isDigit() || c.unicode() > '9')
            return std::nullopt;
    const qint64 n = text.toLongLong();
    return n >= 1 ? std::optional<qint64>(n) : std::nullopt;
}

// Every file is staged whole before any is renamed; key, certificate and CA
// go into place first, the state last.
QJsonObject save_answer(const QJsonObject& answer, const QByteArray& key_pem, const QJsonObject& extra)
{
    // Checked before the folder or a file is touched, so an answer without a certificate leaves
    // the stored identity alone.
    const QString certificate = answer.value(QStringLiteral("certificate")).toString();
    if (certificate.trimmed().isEmpty())
        throw RemoteAccessError(quendal::tr("Der Server hat kein Zertifikat geliefert."));
    if (!private_dir())
        throw RemoteAccessError(quendal::tr("Der Geräte-Ordner kann nicht angelegt werden."));

    // Starting from the stored state keeps entries the answer does not mention. After a renewal,
    // lan_url and registered therefore survive although renew() passes no extra values.
    QJsonObject st = state();
    const QJsonObject device = answer.value(QStringLiteral("device")).toObject();
    // Copies a field only when the server sent a value; a missing or null one must not wipe what
    // is stored.
    auto keep = [&](const char* state_key, const char* device_key) {
        const QJsonValue v = device.value(QLatin1String(device_key));
        if (!v.isUndefined() && !v.isNull())
            st.insert(QLatin1String(state_key), v);
    };
    keep("device_id", "device_id");
    keep("server_device_id", "id");
    keep("name", "name");
    const QString host = answer.value(QStringLiteral("app_host")).toString();
    if (!host.isEmpty())
        st.insert(QStringLiteral("app_host"), host);
    st.insert(QStringLiteral("not_after"), device.value(QStringLiteral("not_after")).toString());
    st.insert(QStringLiteral("updated"), now_text());
    // Inserted last, so the caller's values win over those from the answer.
    for (auto it = extra.constBegin(); it != extra.constEnd(); ++it)
        st.insert(it.key(), it.value());

    struct Staged {
        QString target;
        QByteArray data;
        mode_t mode;
    };
    // The order here is the order of the renames. On a first registration is_registered() stays
    // false until the state arrives, by which time key and certificate are in place. Key and state
    // are readable by the owner alone.
    const Staged files[] = {
        {key_file(), key_pem, 0600},
        {cert_file(), certificate.toUtf8(), 0644},
        {ca_file(), answer.value(QStringLiteral("ca")).toString().toUtf8(), 0644},
        {state_file(), json_dump(st, 2), 0600},
    };
    // If one file cannot be staged, all the .tmp files are removed and the targets stay untouched,
    // because no rename has happened yet.
    for (const Staged& f : files) {
        if (!write_staged(f.target + QStringLiteral(".tmp"), f.data, f.mode)) {
            for (const Staged& g : files)
                QFile::remove(g.target + QStringLiteral(".tmp"));
            throw RemoteAccessError(quendal::tr("Die Gerätedateien können nicht geschrieben werden."));
        }
    }
    // Each .tmp lies in the same folder as its target, so rename replaces the target in one step
    // without copying.
    for (const Staged& f : files) {
        const QByteArray from = QFile::encodeName(f.target + QStringLiteral(".tmp"));
        const QByteArray to = QFile::encodeName(f.target);
        if (::rename(from.constData(), to.constData()) != 0)
            throw RemoteAccessError(quendal::tr("Die Gerätedateien können nicht geschrieben werden."));
    }
    return st;
}

QDateTime read_not_after(const QString& text)
{
    // The date takes positions 0 to 9, so position 10 holds the separator; a blank there becomes
    // the ISO "T".
    QString t = text.trimmed();
    if (t.size() > 10 && t.at(10) == QLatin1Char(' '))
        t[10] = QLatin1Char('T');
    QDateTime when = QDateTime::fromString(t, Qt::ISODateWithMs);
    // setTimeSpec relabels the time without shifting it: 08:00 without an offset becomes 08:00
    // UTC, whatever zone the machine is in.
    if (when.isValid() && when.timeSpec() == Qt::LocalTime)
        when.setTimeSpec(Qt::UTC); // without offset: UTC
    return when;
}

} // namespace

// The text is kept twice: as UTF-8 for what(), so plain std::exception handlers work, and as a
// QString for message(), which needs no conversion before display.
RemoteAccessError::RemoteAccessError(const QString& message)
    : std::runtime_error(message.toStdString()), message_(message)
{
}

QString host_name()
{
    return QSysInfo::machineHostName();
}

KeyAndRequest make_key_and_request(const QString& host)
{
    std::unique_ptr<EVP_PKEY, PKeyFree> key(EVP_EC_gen("P-256"));
    std::unique_ptr<X509_REQ, ReqFree> req(X509_REQ_new());
    if (!key || !req)
        throw RemoteAccessError(quendal::tr("Der Geräteschlüssel kann nicht erzeugt werden."));
    // OpenSSL limits a common name to 64 characters; a longer host name would make adding the
    // entry fail, and with it the whole request.
    const QByteArray cn = (host.isEmpty() ? QStringLiteral("quendal") : host.left(60)).toUtf8();
    // The name belongs to the request and must not be freed here.
    X509_NAME* name = X509_REQ_get_subject_name(req.get());
    // Version 0 is how PKCS#10 encodes version 1. Signing comes last because the signature covers
    // the subject and public key set before it, and it returns the signature's length, hence > 0
    // instead of == 1.
    bool ok = X509_REQ_set_version(req.get(), 0) == 1
        && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.constData()),
                                      int(cn.size()), -1, 0) == 1
        && X509_REQ_set_pubkey(req.get(), key.get()) == 1 && X509_REQ_sign(req.get(), key.get(), EVP_sha256()) > 0;
    std::unique_ptr<BIO, BioFree> key_bio(BIO_new(BIO_s_mem()));
    std::unique_ptr<BIO, BioFree> req_bio(BIO_new(BIO_s_mem()));
    // ok and both BIOs are tested first, so nothing is written to a null BIO. A null cipher gives
    // an unencrypted key, which is why save_answer() stores it with mode 0600.
    ok = ok && key_bio && req_bio
        && PEM_write_bio_PKCS8PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1
        && PEM_write_bio_X509_REQ(req_bio.get(), req.get()) == 1;
    if (!ok)
        throw RemoteAccessError(quendal::tr("Der Geräteschlüssel kann nicht erzeugt werden."));
    return {bio_text(key_bio.get()), bio_text(req_bio.get())};
}

QJsonObject register_device(const std::optional<QString>& name)
{
    // Refused before a key is made when the base address is the relay, since registration belongs
    // in the practice network.
    if (using_relay())
        throw RemoteAccessError(text_not_in_practice());
    const QString host = host_name();
    const KeyAndRequest kr = make_key_and_request(host);
    const System sys = system_info();
    // A name that is passed in is used as given, even an empty one. Without a name, host "box" on
    // Linux gives "box (Linux)".
    const QString device_name = name ? *name : QStringLiteral("%1 (%2)").arg(host, sys.name);
    const QJsonObject body{{QStringLiteral("csr"), QString::fromLatin1(kr.csr_pem)},
                           {QStringLiteral("name"), device_name.left(100)},
                           {QStringLiteral("platform"), (sys.name + QLatin1Char(' ') + sys.release).left(40)}};
    const QString lan_url = config::base_url();
    const http::Result r = direct::send("POST", QStringLiteral("remote-access/devices"), body, 30s);
    if (!r.answered())
        throw RemoteAccessError(direct::unreachable_text());
    if (r.response.status == 404)
        throw RemoteAccessError(text_no_remote_access());
    if (r.response.status != 201)
        throw RemoteAccessError(direct::detail_text(r.response));
    // A body that is not JSON becomes an empty object here, which save_answer() then refuses for
    // want of a certificate.
    const QJsonObject st = save_answer(r.response.json().value_or(QJsonValue()).toObject(), kr.key_pem,
                                       {{QStringLiteral("lan_url"), lan_url}, {QStringLiteral("registered"), now_text()}});
    relay_register_log().info(QStringLiteral("Gerät registriert"));
    return st;
}

bool needs_renewal(const std::optional<QDateTime>& now)
{
    if (!is_registered())
        return false;
    const QJsonValue value = state().value(QStringLiteral("not_after"));
    if (value.isUndefined() || value.isNull() || value.toString().trimmed().isEmpty())
        return false;
    const QDateTime not_after = read_not_after(value.toString());
    // An expiry that is present but unreadable asks for renewal, which can replace it with a
    // readable one.
    if (!not_after.isValid())
        return true;
    const QDateTime current = (now ? *now : clock().now()).toUTC();
    // The limit is 30 * 24 * 3600 = 2592000 seconds. Exactly 30 days left is not yet due, one
    // second less is, and an expired certificate gives a negative number and is due too.
    return current.secsTo(not_after.toUTC()) < qint64(RENEW_BEFORE_DAYS) * 24 * 3600;
}

// Makes a fresh key each time instead of signing with the stored one. The old pair stays on disk
// during the request, so the relay hook can still present it.
QJsonObject renew()
{
    const KeyAndRequest kr = make_key_and_request(host_name());
    const QJsonObject body{{QStringLiteral("csr"), QString::fromLatin1(kr.csr_pem)},
                           {QStringLiteral("device_id"), state().value(QStringLiteral("device_id"))}};
    const http::Result r = direct::send("POST", QStringLiteral("remote-access/devices/renew"), body, 30s);
    if (!r.answered())
        throw RemoteAccessError(direct::unreachable_text());
    if (r.response.status != 200)
        throw RemoteAccessError(direct::detail_text(r.response));
    return save_answer(r.response.json().value_or(QJsonValue()).toObject(), kr.key_pem, {});
}

void renew_if_needed()
{
    QByteArray line;
    // RemoteAccessError must be caught before std::exception, its base, or its QString message
    // would be lost to the more general conversion.
    try {
        if (!needs_renewal())
            return;
        renew();
        line = quendal::tr("[Fernzugriff] Gerätezertifikat verlängert").toUtf8();
    } catch (const RemoteAccessError& e) {
        line = quendal::tr("[Fernzugriff] Verlängerung nicht möglich: {0}").replace(QStringLiteral("{0}"), e.message()).toUtf8();
    } catch (const std::exception& e) {
        line = quendal::tr("[Fernzugriff] Verlängerung nicht möglich: {0}")
                   .replace(QStringLiteral("{0}"), QString::fromLocal8Bit(e.what()))
                   .toUtf8();
    }
    std::fputs(line.append('\n').constData(), stdout);
    // Standard output may be buffered when it is not a terminal; flushing brings the line out at
    // once.
    std::fflush(stdout);
}

void forget()
{
    // The id comes from the state file, so the revocation has to precede the deletion below, as
    // does any use of the certificate through the relay. The result is not looked at: a refusal or
    // a missing answer does not keep the files.
    if (const std::optional<qint64> id = whole_number(state().value(QStringLiteral("server_device_id"))))
        direct::send("POST", QStringLiteral("remote-access/devices/%1/revoke").arg(*id), QJsonObject(), 15s);
    for (const QString& f : {key_file(), cert_file(), ca_file(), state_file()})
        QFile::remove(f);
}

QJsonObject server_status()
{
    const http::Result r = direct::send("GET", QStringLiteral("remote-access/status"), std::nullopt, 10s);
    // Failures come back as an object with "error" instead of an exception, so callers look for
    // that key.
    if (!r.answered())
        return {{QStringLiteral("error"), direct::unreachable_text()}};
    if (r.response.status == 404)
        return {{QStringLiteral("error"), text_no_remote_access()}};
    if (r.response.status != 200)
        return {{QStringLiteral("error"), direct::detail_text(r.response)}};
    const servcon::ApiReply read = servcon::read_json(r.response, servcon::Expect::Object);
    if (!read.ok)
        return {{QStringLiteral("error"), read.error()}};
    return read.object();
}

QJsonArray list_devices()
{
    const http::Result r = direct::send("GET", QStringLiteral("remote-access/devices"), std::nullopt, 10s);
    // An empty array may mean no devices or a failed request; callers cannot tell the two apart.
    if (!r.answered() || r.response.status != 200)
        return {};
    return servcon::read_json(r.response, servcon::Expect::Array).value.toArray();
}

// Touches no local file, even when the id is this device's own; forget() is the call that also
// clears the folder.
QString revoke(qint64 server_device_id)
{
    const http::Result r = direct::send(
        "POST", QStringLiteral("remote-access/devices/%1/revoke").arg(server_device_id), QJsonObject(), 15s);
    if (!r.answered())
        return direct::unreachable_text();
    if (r.response.status == 200)
        return {};
    return direct::detail_text(r.response);
}

} // namespace quendal::relay
