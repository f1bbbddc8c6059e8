/*
 * Writes the ALSA configuration of a test's home directory, either with files in place of a sound
 * card or with a card that does not exist. Both functions replace an existing `.asoundrc`.
 */
#include "tests/support/asound.h"

#include <QDir>
#include <QFile>

namespace quendal::test {

namespace {

QString quoted(const QString& path)
{
    QString p = path;
    // Backslashes go first; the other way round, those put before the quotes would be doubled
    // again. The path a"b becomes a\"b.
    p.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('"'), QStringLiteral("\\\""));
    return QLatin1Char('"') + p + QLatin1Char('"');
}

} // namespace

bool write_asoundrc(const QString& home, const QString& infile, const QString& outfile)
{
    // Both paths go into one arg() call, so a "%2" inside the first path is not taken for a
    // placeholder.
    const QString text = QStringLiteral("pcm.!default {\n"
                                        "    type file\n"
                                        "    slave.pcm \"null\"\n"
                                        "    file %1\n"
                                        "    infile %2\n"
                                        "    format \"raw\"\n"
                                        "}\n")
                             .arg(quoted(outfile.isEmpty() ? QStringLiteral("/dev/null") : outfile), quoted(infile));
    QFile f(QDir(home).filePath(QStringLiteral(".asoundrc")));
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // A short write counts as failure too.
    return f.write(text.toUtf8()) == text.toUtf8().size();
}

bool write_asoundrc_without_device(const QString& home)
{
    const QByteArray text = "pcm.!default {\n    type hw\n    card 31\n}\nctl.!default {\n    type hw\n    card 31\n}\n";
    QFile f(QDir(home).filePath(QStringLiteral(".asoundrc")));
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(text) == text.size();
}

} // namespace quendal::test
