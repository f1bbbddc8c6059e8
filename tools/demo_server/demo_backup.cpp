/*
 * Builds, opens and serves password-protected demo backups. demoBackupBytes() turns a snapshot
 * into a header line, a body tag, the encrypted body, filler and a closing file tag;
 * demoBackupContent() reads the same layout and returns the snapshot only when both tags fit.
 * addBackupRoutes() puts the HTTP routes on top: they reach users and practice data through the
 * hooks and share a history and a schedule in one BackupState, used under its mutex. Administrator
 * routes call refuse first and stop at its reply; register and restore also ask whether the
 * practice still has no user.
 */
#include "tools/demo_server/demo_backup.h"

#include "tools/demo_server/demo_store.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>
#include <QSaveFile>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>

#include <memory>
#include <optional>

namespace quendal::demo {

using test::FakeServer;
using test::RecordedRequest;
using test::Reply;

namespace {

// 3145851 bytes, which size_mb() shows as 3.0; a snapshot too large for this size makes the file
// grow instead.
constexpr qint64 kBackupSize = 3 * 1024 * 1024 + 123;

// Held by a shared pointer that the route handlers copy, so it lives as long as the last handler
// does.
struct BackupState {
    QMutex mutex;
    QJsonArray history; // newest last
    // These values stand until a schedule is posted, and also when a kept state holds no schedule
    // object.
    QJsonObject schedule{{"enabled", false}, {"schedule_type", "daily_1x"}, {"time", "02:00"}, {"notify_email", ""}};
};

// Local time in whole seconds without a zone offset, the form metadata_text() parses again.
QString now_iso()
{
    return QDateTime::currentDateTime().toString(Qt::ISODate);
}

// Rounds to two decimals by scaling before the rounding: 1572864 bytes are 1.5 MiB, become 150 and
// come back as 1.5.
double size_mb(qint64 bytes)
{
    return qRound64(double(bytes) / (1024.0 * 1024.0) * 100.0) / 100.0;
}

// One JSON value as text, for answers whose key order matters.
QByteArray json_of(const QJsonValue& v)
{
    // QJsonDocument takes only an array or an object at the top, so the value is wrapped in an
    // array and the two brackets are cut off: "[3]" becomes "3". Strings come out quoted and
    // escaped.
    return QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
}

// QJsonObject sorts its keys, so the text is put together by hand in the order of the list. A key
// given twice would appear twice.
QByteArray ordered_object(const QList<QPair<QString, QJsonValue>>& members)
{
    QByteArray out = "{";
    for (const auto& [key, value] : members) {
        // The opening brace alone has size 1; anything longer already holds a member and needs a
        // comma.
        if (out.size() > 1)
            out += ", ";
        out += json_of(key) + ": " + json_of(value);
    }
    return out + "}";
}

// The verify and restore answers' metadata, in the server's key order.
QByteArray metadata_text(const QJsonObject& snapshot)
{
    // A missing or unreadable creation time gives an invalid QDateTime, whose text is empty.
    const QDateTime made = QDateTime::fromString(snapshot.value(QStringLiteral("created")).toString(), Qt::ISODate);
    return ordered_object({{QStringLiteral("praxis"),
                            snapshot.value(QStringLiteral("practice")).toObject().value(QStringLiteral("name")).toString()},
                           {QStringLiteral("erstellt"), made.toString(QStringLiteral("dd.MM.yyyy HH:mm"))},
                           {QStringLiteral("version"), QStringLiteral("3.0.0")},
                           {QStringLiteral("dokumente"), snapshot.value(QStringLiteral("documents")).toInt()}});
}

// The key depends on the password alone, so the writer and the reader arrive at the same 32 bytes
// without storing anything about it in the file.
QByteArray key_of(const QString& password)
{
    return QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Sha256);
}

// The key stream of a password (SHA-256 of key and block counter).
void apply_stream(QByteArray& data, const QByteArray& key)
{
    // Holds the current 32 bytes of key stream; it is filled at index 0 before its first use.
    QByteArray block;
    // XOR undoes itself, so one function both encrypts and decrypts: a second run with the same
    // key restores the data. Byte 70 is combined with byte 6 of block 2.
    for (qsizetype i = 0; i < data.size(); ++i) {
        if (i % 32 == 0) {
            // The block number goes in as four bytes, highest first: block 258 gives 0, 0, 1, 2.
            // Another byte order would make existing backups unreadable.
            QByteArray counter(4, '\0');
            const quint32 n = quint32(i / 32);
            for (int b = 0; b < 4; ++b)
                counter[b] = char((n >> (24 - 8 * b)) & 0xff);
            block = QCryptographicHash::hash(key + counter, QCryptographicHash::Sha256);
        }
        data[i] = char(data[i] ^ block[int(i % 32)]);
    }
}

// "<magic><body length> <file length>\n<body tag>\n<body><filler><file tag>":
// the body tag (hex, over the plain snapshot) tells a wrong password, the
// file tag (32 bytes, over every byte before it) a cut, padded or changed
// file. Both are keyed with the password.
constexpr const char kMagic[] = "QUENDAL-DEMO-BACKUP 3 ";
// Length of a raw HMAC-SHA-256 result. The body tag is written as hex and therefore takes 64
// characters instead.
constexpr qsizetype kTagSize = 32;

// Takes a view so that the reader can pass the file without its last 32 bytes and need not copy
// it.
QByteArray file_tag(QByteArrayView bytes, const QByteArray& key)
{
    QMessageAuthenticationCode mac(QCryptographicHash::Sha256, key);
    mac.addData(bytes.data(), bytes.size());
    return mac.result();
}

} // namespace

// The steps depend on each other: tag the plain body, encrypt it, fix the total length, write the
// header with that length, fill up, and tag everything written so far.
QByteArray demoBackupBytes(const QString& password, const QJsonObject& snapshot)
{
    const QByteArray key = key_of(password);
    QByteArray body = QJsonDocument(snapshot).toJson(QJsonDocument::Compact);
    // Must come before apply_stream(), which changes the body in place; the tag covers the plain
    // text.
    const QByteArray tag = QMessageAuthenticationCode::hash(body, key, QCryptographicHash::Sha256).toHex();
    apply_stream(body, key);
    // The rest of a practice backup (its files), as filler up to a fixed size.
    const QByteArray headOf = QByteArray(kMagic) + QByteArray::number(body.size()) + ' ';
    // Everything but the digits of the total: header start, line break, 64 hex digits, line break,
    // body and file tag.
    const qint64 bare = headOf.size() + 1 + tag.size() + 1 + body.size() + kTagSize;
    // The total stands inside the file it measures, so it is settled before its own digits are
    // written. A qint64 has at most 19 digits, so the reserve of 20 is enough; the filler takes up
    // what is left over.
    const qint64 total = qMax(bare + 20, kBackupSize); // 20: room for the digits of the length
    QByteArray out = headOf + QByteArray::number(total) + '\n' + tag + '\n' + body;
    // End of the body and start of the filler.
    const qint64 head = out.size();
    // Leaves exactly the room of the file tag, so that the finished file has the length its header
    // names: 3145819 bytes here and 32 more make 3145851.
    out.resize(total - kTagSize);
    test::fillGenerated(out.data() + head, 0, out.size() - head);
    return out + file_tag(out, key);
}

// Checks from the outside in: header, lengths, file tag, decryption, body tag, JSON. Each failure
// gives the same empty result, so a caller cannot tell a wrong password from a damaged file.
std::optional<QJsonObject> demoBackupContent(const QByteArray& bytes, const QString& password)
{
    if (!bytes.startsWith(kMagic))
        return std::nullopt;
    // The magic text holds no line break, so the first one found ends the header line.
    const qsizetype line = bytes.indexOf('\n');
    if (line < 0)
        return std::nullopt;
    // sizeof counts the terminating zero of kMagic: 23 minus 1 is the 22 characters to skip. With
    // the header "2048 3145851" after it the line break stands at 34, and the 12 characters from
    // 22 on are split into two lengths.
    const QList<QByteArray> lengths = bytes.mid(qsizetype(sizeof kMagic) - 1, line - qsizetype(sizeof kMagic) + 1).split(' ');
    if (lengths.size() != 2)
        return std::nullopt;
    // A failed conversion returns 0, so the flags are what tells it from a number that was read.
    bool sizeOk = false, totalOk = false;
    const qint64 size = lengths.at(0).toLongLong(&sizeOk);
    // After the line break at index line come 64 hex digits, a second line break at line + 65 and
    // the body from line + 66. The length test stands before the look at line + 65, which keeps
    // that index inside the file.
    const qint64 total = lengths.at(1).toLongLong(&totalOk);
    // Nothing is decrypted before the whole file is the one that was written.
    if (!sizeOk || !totalOk || total != bytes.size() || size <= 0 || line + 1 + 64 + 1 + size + kTagSize > total
        || bytes.at(line + 65) != '\n')
        return std::nullopt;
    const QByteArray key = key_of(password);
    // The closing tag covers all bytes in front of it, header and filler included.
    const QByteArrayView signedPart = QByteArrayView(bytes).first(total - kTagSize);
    if (file_tag(signedPart, key) != QByteArrayView(bytes).last(kTagSize))
        return std::nullopt; // another password, or cut, padded or changed
    // The header's size cuts the body out, so the filler behind it is not decrypted.
    QByteArray body = bytes.mid(line + 66, size);
    apply_stream(body, key);
    // Computed again from the decrypted text, the counterpart of the tag made before encryption.
    const QByteArray tag = QMessageAuthenticationCode::hash(body, key, QCryptographicHash::Sha256).toHex();
    if (tag != bytes.mid(line + 1, 64))
        return std::nullopt;
    // Text that does not parse gives a document that is no object, so broken JSON ends here too.
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (!doc.isObject())
        return std::nullopt;
    return doc.object();
}

// Works on its own copy of the snapshot. The JSON getters return copies as well, so each changed
// part has to be inserted again.
QJsonObject demoOlderSnapshot(QJsonObject snapshot, int days)
{
    QJsonObject practice = snapshot.value(QStringLiteral("practice")).toObject();
    practice.insert(QStringLiteral("phone"), QStringLiteral("0761 555100"));
    snapshot.insert(QStringLiteral("practice"), practice);
    QJsonArray patients = snapshot.value(QStringLiteral("patients")).toArray();
    for (qsizetype i = 0; i < patients.size(); ++i) {
        QJsonObject p = patients.at(i).toObject();
        // Going through QVariant lets the patient number match whether it is stored as a number or
        // as text.
        if (p.value(QStringLiteral("patnum")).toVariant().toString() == QLatin1String("1001")) {
            p.insert(QStringLiteral("street"), QStringLiteral("Wiehrestraße 7"));
            patients.replace(i, p);
        }
    }
    snapshot.insert(QStringLiteral("patients"), patients);
    // metadata_text() shows this time as the day the backup was made.
    snapshot.insert(QStringLiteral("created"),
                    QDateTime::currentDateTime().addDays(-days).toString(Qt::ISODate));
    return snapshot;
}

QString demoSeededBackupPath(const QString& data_dir)
{
    return QDir(data_dir).filePath(QStringLiteral("backups/Praxis-Backup-Vorwoche.enc"));
}

QString demoSeededBackupPassword()
{
    return QStringLiteral("Demo-Sicherung");
}

// Returns false when the file cannot be opened, fully written or committed. The folder is created
// if needed and limited to its owner as well.
bool writeDemoBackupFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    // A folder needs the execute right to be entered, so the owner gets it here but not on the
    // file.
    QFile::setPermissions(QFileInfo(path).absolutePath(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // QSaveFile collects the data in a temporary file; leaving without commit() drops it and keeps
    // a file already at the path.
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        return false;
    // Set before commit(), so the file already has these rights when it takes its final name.
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    return f.commit();
}

// Handlers keep a reference to the server and copies of the hooks, so the server must outlive its
// routes, and so must whatever the hooks point to.
void addBackupRoutes(FakeServer& server, BackupDemoHooks hooks)
{
    auto state = std::make_shared<BackupState>();
    // Together with the failed run below, the statistics of a new demo read 2 backups, 3.0 MB and
    // 50.0 percent.
    state->history.append(QJsonObject{{"timestamp", QDateTime::currentDateTime().addDays(-2).toString(Qt::ISODate)},
                                      {"metadata", QJsonObject{{"type", "scheduled"}}},
                                      {"size_mb", 3.0},
                                      {"success", true}});
    state->history.append(QJsonObject{{"timestamp", QDateTime::currentDateTime().addDays(-1).toString(Qt::ISODate)},
                                      {"metadata", QJsonObject{{"type", "scheduled"}}},
                                      {"size_mb", 0},
                                      {"success", false},
                                      {"error", "Speicherplatz auf dem Server knapp"}});
    // The backups' history and the schedule outlive a restart.
    keepState(
        server, QStringLiteral("backup"),
        [state]() -> QJsonValue {
            QMutexLocker lock(&state->mutex);
            return QJsonObject{{"history", state->history}, {"schedule", state->schedule}};
        },
        [state](const QJsonValue& v) {
            // The kept history replaces the seeded one completely; a schedule that is no object
            // leaves the current one in place.
            QMutexLocker lock(&state->mutex);
            state->history = v["history"].toArray();
            state->schedule = v["schedule"].toObject(state->schedule);
        });
    const QString GET = QStringLiteral("GET"), POST = QStringLiteral("POST");

    // 401 without a valid token, 403 for anyone but an administrator;
    // nothing when the caller may go on.
    const auto refuse = [&server, hooks](const RecordedRequest& req) -> std::optional<Reply> {
        // Looks the caller up in the current user list at each request, so a changed role or a
        // restored user list counts at once. A valid token whose user is not in the list gets 403.
        const QString name = server.authorizedUser(req);
        if (name.isEmpty())
            return Reply::error(401, QStringLiteral("Not authenticated"));
        for (const QJsonValue& u : hooks.users())
            if (u.toObject().value(QStringLiteral("username")).toString() == name)
                return u.toObject().value(QStringLiteral("role")).toString().toLower() == QLatin1String("admin")
                           ? std::nullopt
                           : std::optional<Reply>(Reply::error(403, QStringLiteral("Nur für Administratoren")));
        return Reply::error(403, QStringLiteral("Nur für Administratoren"));
    };
    // Asked anew at each call: the first registration turns it false while the server runs.
    const auto first_run = [hooks] { return hooks.users().isEmpty(); };

    server.on(GET, QStringLiteral("system/setup-required"), [first_run](const RecordedRequest&) {
        return Reply::json(QJsonObject{{QStringLiteral("setup_required"), first_run()}});
    });

    server.on(POST, QStringLiteral("register/"), [&server, hooks, first_run](const RecordedRequest& req) {
        if (!first_run())
            return Reply::error(403, QStringLiteral("Die Ersteinrichtung ist bereits abgeschlossen."));
        const QJsonObject body = req.jsonObject();
        const QString username = body.value(QStringLiteral("username")).toString().trimmed();
        const QString password = body.value(QStringLiteral("password")).toString();
        // The name is trimmed before this test, so one made of blanks is refused as empty.
        if (!req.jsonValid || username.isEmpty() || username.contains(QLatin1Char('/')))
            return Reply::error(422, QStringLiteral("Ungültiger Benutzername"));
        if (password.size() < 8)
            return Reply::error(422, QStringLiteral("Das Passwort ist zu kurz."));
        // The first user is the only one at this point and takes id 1 with the administrator role.
        QJsonObject record{{"id", 1},       {"username", username}, {"role", "admin"},   {"is_active", true},
                           {"number", 0},   {"logins", 0},          {"lastlogin", QJsonValue()}};
        for (const char* key : {"email", "name", "prename", "title"})
            record.insert(QLatin1String(key), body.value(QLatin1String(key)).toString());
        // Filling the user list ends the first run; addUser() gives the server the login with its
        // password.
        hooks.set_users(QJsonArray{record});
        server.addUser(username, password, record);
        return Reply::json(record, 201);
    });

    server.on(POST, QStringLiteral("admin/backup/create"), [state, refuse, hooks](const RecordedRequest& req) {
        if (auto no = refuse(req))
            return *no;
        const QJsonObject body = req.jsonObject();
        const QString password = body.value(QStringLiteral("password")).toString();
        if (password.size() < 8)
            return Reply::error(422, QStringLiteral("Das Backup-Passwort muss mindestens 8 Zeichen lang sein."));
        QJsonObject snapshot = hooks.snapshot ? hooks.snapshot() : QJsonObject();
        // Set after the hook has run, so this time wins over one the snapshot brings along.
        snapshot.insert(QStringLiteral("created"), now_iso());
        const QByteArray bytes = demoBackupBytes(password, snapshot);
        // The lock is taken only now, so neither the snapshot hook nor the encryption runs while
        // other requests wait for the history.
        QMutexLocker lock(&state->mutex);
        state->history.append(QJsonObject{{"timestamp", now_iso()},
                                          {"metadata", QJsonObject{{"type", "manual"}}},
                                          {"size_mb", size_mb(bytes.size())},
                                          {"success", true}});
        // Without download the caller gets the size and a fixed path, not the bytes.
        if (!body.value(QStringLiteral("download")).toBool())
            return Reply::json(QJsonObject{{"success", true},
                                           {"backup_path", "/var/backups/quendal/demo.enc"},
                                           {"size_mb", size_mb(bytes.size())}});
        return Reply::raw(bytes, "application/octet-stream");
    });

    // A backup of this demo opens with the password it was made with; 0
    // when file or password is missing, -1 when it does not open.
    const auto check = [](const RecordedRequest& req, QJsonObject* content) {
        // The content is written only on success, so callers must look at the result before they
        // use it.
        const auto* file = req.part(QStringLiteral("file"));
        const auto* password = req.part(QStringLiteral("password"));
        if (!file || !password)
            return 0;
        const auto opened = demoBackupContent(file->data, QString::fromUtf8(password->data));
        if (!opened)
            return -1;
        *content = *opened;
        return 1;
    };

    server.on(POST, QStringLiteral("admin/backup/verify"), [refuse, check](const RecordedRequest& req) {
        if (auto no = refuse(req))
            return *no;
        QJsonObject content;
        const int ok = check(req, &content);
        if (ok == 0)
            return Reply::error(422, QStringLiteral("Datei und Passwort werden benötigt."));
        // A file that does not open is a normal answer with valid false, not an HTTP error.
        if (ok < 0)
            return Reply::json(QJsonObject{{"valid", false}});
        // Joined as text because a QJsonObject would sort the keys; json_of() keeps the values
        // valid JSON.
        const QByteArray answer = "{\"valid\": true, \"size_mb\": "
                                  + json_of(size_mb(req.part(QStringLiteral("file"))->data.size())) + ", \"files_count\": "
                                  + json_of(content.value(QStringLiteral("documents")).toInt())
                                  + ", \"metadata\": " + metadata_text(content) + "}";
        return Reply::raw(answer, "application/json");
    });

    server.on(POST, QStringLiteral("admin/backup/restore"), [refuse, check, first_run, hooks](const RecordedRequest& req) {
        // A practice without users has nobody who could hold a token; as soon as there is one, the
        // administrator check applies.
        if (!first_run())
            if (auto no = refuse(req))
                return *no;
        QJsonObject content;
        const int ok = check(req, &content);
        if (ok == 0)
            return Reply::error(422, QStringLiteral("Datei und Passwort werden benötigt."));
        if (ok < 0)
            return Reply::json(QJsonObject{{"success", false},
                                           {"message", "Das Backup ist ungültig oder das Passwort ist falsch."}});
        // The practice's data become the backup's.
        const bool restored = hooks.restore && hooks.restore(content);
        // Reached when no restore hook is set as well as when the hook turns the content down.
        if (!restored)
            return Reply::json(QJsonObject{{"success", false},
                                           {"message", "Die Daten des Backups ließen sich nicht übernehmen."}});
        const QByteArray answer = "{\"success\": true, \"database_restored\": true, \"files_restored\": true, "
                                  "\"message\": \"Wiederhergestellt\", \"metadata\": "
                                  + metadata_text(content) + "}";
        return Reply::raw(answer, "application/json");
    });

    server.on(GET, QStringLiteral("admin/backup/statistics"), [state, refuse](const RecordedRequest& req) {
        if (auto no = refuse(req))
            return *no;
        QMutexLocker lock(&state->mutex);
        double total = 0;
        int good = 0;
        // Failed runs count among the backups and add their size, but do not raise the success
        // count.
        for (const QJsonValue& v : std::as_const(state->history)) {
            total += v.toObject().value(QStringLiteral("size_mb")).toDouble();
            good += v.toObject().value(QStringLiteral("success")).toBool() ? 1 : 0;
        }
        const qsizetype n = state->history.size();
        // The rate is a percentage with one decimal: 2 of 3 gives 666.67, rounded to 667, shown as
        // 66.7. An empty history gives 0.0 and no division by zero.
        return Reply::json(QJsonObject{{"total_backups", int(n)},
                                       {"total_size_mb", qRound64(total * 100) / 100.0},
                                       {"success_rate", n ? qRound64(1000.0 * good / double(n)) / 10.0 : 0.0}});
    });

    server.on(GET, QStringLiteral("admin/backup/history"), [state, refuse](const RecordedRequest& req) {
        if (auto no = refuse(req))
            return *no;
        QMutexLocker lock(&state->mutex);
        QJsonArray newest_first;
        // The list is stored oldest first, so it is walked from its end.
        for (qsizetype i = state->history.size() - 1; i >= 0; --i)
            newest_first.append(state->history.at(i));
        return Reply::json(newest_first);
    });

    server.on(POST, QStringLiteral("admin/backup/rotate"), [state, refuse](const RecordedRequest& req) {
        if (auto no = refuse(req))
            return *no;
        // A missing or non-integer count becomes -1 and fails the range test below.
        const int keep = req.jsonObject().value(QStringLiteral("keep_count")).toInt(-1);
        if (keep < 1 || keep > 100)
            return Reply::error(422, QStringLiteral("keep_count muss zwischen 1 und 100 liegen."));
        QMutexLocker lock(&state->mutex);
        int deleted = 0;
        double freed = 0;
        // Removes from the front, where the oldest stand: 5 entries with keep_count 2 lose 3. A
        // count above the size removes nothing.
        while (state->history.size() > keep) {
            freed += state->history.first().toObject().value(QStringLiteral("size_mb")).toDouble();
            state->history.removeFirst();
            ++deleted;
        }
        return Reply::json(
            QJsonObject{{"deleted", deleted}, {"kept", int(state->history.size())}, {"freed_mb", freed}});
    });

    server.on(GET, QStringLiteral("admin/backup/schedule"), [state, refuse](const RecordedRequest& req) {
        if (auto no = refuse(req))
            return *no;
        QMutexLocker lock(&state->mutex);
        return Reply::json(state->schedule);
    });

    server.on(POST, QStringLiteral("admin/backup/schedule"), [state, refuse](const RecordedRequest& req) {
        if (auto no = refuse(req))
            return *no;
        const QJsonObject body = req.jsonObject();
        const bool enabled = body.value(QStringLiteral("enabled")).toBool();
        // The password is needed only when automatic backups are switched on; here just its length
        // is looked at.
        if (enabled && body.value(QStringLiteral("password")).toString().size() < 8)
            return Reply::error(422, QStringLiteral("Für automatische Backups wird ein Passwort benötigt."));
        // The whole schedule is replaced, not merged. A key that the request leaves out is then
        // absent from the stored object too.
        QMutexLocker lock(&state->mutex);
        // The password stays on the server; the schedule answers without it.
        state->schedule = QJsonObject{{"enabled", enabled},
                                      {"schedule_type", body.value(QStringLiteral("schedule_type"))},
                                      {"time", body.value(QStringLiteral("time"))},
                                      {"notify_email", body.value(QStringLiteral("notify_email"))}};
        return Reply::json(QJsonObject{{"success", true}});
    });
}

} // namespace quendal::demo
