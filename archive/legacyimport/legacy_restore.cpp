/*
 * Copies a dump into the running database container in one pass: restore_dump() finds the
 * container, reads the database name and password from its environment, then streams the rebuilt
 * script into the mysql client there. Both lookups fill one DatabaseAccess, and the environment
 * can only be asked for once the container name is known. Each step reports through Restore, and
 * the first failure ends the run with its own text. The dump is read, rewritten and handed on
 * piece by piece rather than loaded whole.
 */
#include "archive/legacyimport/legacy_restore.h"

#include "archive/legacyimport/restore_script.h"
#include "core/i18n/i18n.h"
#include "core/process/logging.h"

#include <QFile>
#include <QRegularExpression>

namespace quendal::legacy {

namespace {

const Logger legacy_restore_logger("quendal.legacy_import");

Restore failed(const QString& text)
{
    return Restore{false, text};
}

QString docker_missing()
{
    return quendal::tr("Docker nicht gefunden. Bitte stellen Sie sicher, dass Docker läuft.");
}

bool plain_name(const QString& name, const QRegularExpression& pattern)
{
    // hasMatch() is content with a match anywhere in the name, so the patterns passed in must
    // anchor both ends. They end in \z because $ would also accept a trailing newline.
    return pattern.match(name).hasMatch();
}

} // namespace

Restore find_container(ContainerRunner& runner, QString& container)
{
    const ContainerResult r = runner.running_containers(QString::fromLatin1(kDatabaseImage));
    if (r.status == ContainerResult::Status::NoProgram)
        return failed(docker_missing());
    const QString prefix = quendal::tr("Fehler beim Finden des MySQL Containers: {0}");
    if (!r.ok())
        return failed(QString(prefix).replace(QStringLiteral("{0}"), r.reason));
    const QString names = QString::fromUtf8(r.out).trimmed();
    if (names.isEmpty())
        return failed(QString(prefix).replace(
            QStringLiteral("{0}"),
            quendal::tr("Kein laufender MySQL Container gefunden. Bitte starten Sie den {app} Server.")));
    // The output is already trimmed, so a newline still inside it separates two names: "a\nb\n"
    // becomes "a\nb" and is refused rather than one being picked.
    if (names.contains(QLatin1Char('\n')))
        return failed(QString(prefix).replace(QStringLiteral("{0}"),
                                              quendal::tr("Mehr als ein laufender MySQL Container gefunden.")));
    static const QRegularExpression container_name(QStringLiteral("^[A-Za-z0-9_.-]+\\z"));
    if (!plain_name(names, container_name))
        return failed(QString(prefix).replace(QStringLiteral("{0}"), quendal::tr("Ungültiger Containername.")));
    container = names;
    return Restore{true, {}};
}

Restore read_access(ContainerRunner& runner, DatabaseAccess& access)
{
    const QString prefix = quendal::tr("Fehler beim Auslesen der MySQL Credentials: {0}");
    const ContainerResult r = runner.environment(access.container);
    if (r.status == ContainerResult::Status::NoProgram)
        return failed(docker_missing());
    if (!r.ok())
        return failed(QString(prefix).replace(QStringLiteral("{0}"), r.reason));
    QByteArray database;
    QByteArray password;
    for (const QByteArray& line : r.out.split('\n')) {
        // Cutting at the first '=' keeps later ones in the value: MYSQL_ROOT_PASSWORD=a=b yields
        // "a=b". Lines with no '=' or no name before it are skipped, and a repeated name keeps its
        // last value.
        const qsizetype eq = line.indexOf('=');
        if (eq <= 0)
            continue;
        const QByteArray name = line.left(eq);
        if (name == "MYSQL_DATABASE")
            database = line.mid(eq + 1).trimmed();
        else if (name == "MYSQL_ROOT_PASSWORD")
            password = line.mid(eq + 1).trimmed();
    }
    access.database = database.isEmpty() ? QStringLiteral("quendal") : QString::fromUtf8(database);
    access.password = password;
    static const QRegularExpression identifier(QStringLiteral("^[A-Za-z0-9_]+\\z"));
    if (!plain_name(access.database, identifier))
        return failed(QString(prefix).replace(QStringLiteral("{0}"), quendal::tr("Ungültiger Datenbankname.")));
    return Restore{true, {}};
}

Restore restore_dump(ContainerRunner& runner, const QString& dump_path)
{
    DatabaseAccess access;
    if (Restore r = find_container(runner, access.container); !r.ok)
        return r;
    if (Restore r = read_access(runner, access); !r.ok)
        return r;

    QFile dump(dump_path);
    const QString fail_prefix = quendal::tr("Datenbank-Import fehlgeschlagen: {0}");
    if (!dump.open(QIODevice::ReadOnly))
        return failed(QString(fail_prefix).replace(QStringLiteral("{0}"), dump.errorString()));

    legacy_restore_logger.info(QStringLiteral("Datenbank-Import in Container %1, Datenbank %2").arg(access.container, access.database));
    RestoreScriptBuilder builder;
    bool done = false;
    constexpr qint64 kChunk = 1024 * 1024;
    QByteArray piece(kChunk, Qt::Uninitialized);
    // Captures the locals by reference, so it is valid only during this call. It returns false
    // with an error text when reading fails, and false without one once the script is complete.
    const InputSource input = [&](QByteArray& chunk, QString& error) {
        if (done)
            return false;
        const qint64 n = dump.read(piece.data(), kChunk);
        if (n < 0) {
            error = quendal::tr("Backup-Datei nicht lesbar: {0}").replace(QStringLiteral("{0}"), dump.errorString());
            return false;
        }
        if (n == 0) {
            // Only a real end of file reaches finish(), so the script's COMMIT is not sent after a
            // read error.
            builder.finish(chunk);
            done = true;
            return true;
        }
        builder.feed(piece.constData(), std::size_t(n), chunk);
        return true;
    };
    // The database name comes last as a bare argument; read_access() admits only letters, digits
    // and underscores, so it cannot start with a dash and be taken for an option.
    const QStringList command{QStringLiteral("mysql"), QStringLiteral("-u"), QStringLiteral("root"),
                              QStringLiteral("--default-character-set=utf8mb4"), access.database};
    const ContainerResult r = runner.exec(access.container, command, {{QStringLiteral("MYSQL_PWD"), access.password}}, input);
    if (r.status == ContainerResult::Status::NoProgram)
        return failed(docker_missing());
    if (!r.ok())
        return failed(QString(fail_prefix).replace(QStringLiteral("{0}"), r.reason));
    // A successful exit is not enough: if the client ended before the source reached the end of
    // the file, the closing statements were never handed over.
    if (!done)
        return failed(QString(fail_prefix).replace(QStringLiteral("{0}"), quendal::tr("Die Sicherung wurde nicht vollständig übertragen.")));
    return Restore{true, {}};
}

} // namespace quendal::legacy
