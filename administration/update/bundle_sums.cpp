/*
 * Lists, hashes and checks the files of a bundle directory against a signed checksum list.
 * verify_bundle has sums_signer find the key that fits the list, parses the list, then compares it
 * in both directions with what bundle_files finds on disk before it accepts the hashes. sums_text
 * writes the same line format that the check reads. No state is kept between calls, and failures
 * come back as nullopt or as a German reason.
 */
#include "administration/update/bundle_sums.h"

#include "administration/update/update_check.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>

#include <sys/stat.h>

namespace quendal::update {

std::optional<QStringList> bundle_files(const QString& bundle, QString* why)
{
    QStringList out;
    const QDir root(bundle);
    QDirIterator it(bundle, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st {};
        // lstat does not follow links, so a symbolic link is seen as itself and ends the walk even
        // when it points to a regular file.
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
            if (why)
                *why = QStringLiteral("kein gewöhnlicher Eintrag: ") + root.relativeFilePath(path);
            return std::nullopt;
        }
        if (S_ISDIR(st.st_mode))
            continue;
        const QString rel = root.relativeFilePath(path);
        // The list cannot hold its own hash, and the signature is made over the finished list.
        // Since both are skipped here, verify_bundle would report either as a missing file if it
        // were listed.
        if (rel == QLatin1String(kSumsFile) || rel == QLatin1String(kSumsSigFile))
            continue;
        out.append(rel);
    }
    // Directory order is not fixed; sorting gives the same bundle the same sums_text.
    out.sort();
    return out;
}

QByteArray file_sha256(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash h(QCryptographicHash::Sha256);
    if (!h.addData(&f))
        return {};
    return h.result().toHex();
}

QByteArray sums_text(const QString& bundle, const QStringList& files)
{
    QByteArray out;
    for (const QString& rel : files)
        out += file_sha256(QDir(bundle).filePath(rel)) + "  " + rel.toUtf8() + '\n';
    return out;
}

std::optional<QString> sums_signer(const QString& bundle, const QStringList& keys)
{
    QFile list(QDir(bundle).filePath(QLatin1String(kSumsFile)));
    QFile sig(QDir(bundle).filePath(QLatin1String(kSumsSigFile)));
    if (!list.open(QIODevice::ReadOnly) || !sig.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray data = list.readAll();
    const QString sig_text = QString::fromUtf8(sig.read(4096));
    // Keys are tried one by one because the caller wants to know which of them matched.
    for (const QString& k : keys)
        if (!k.trimmed().isEmpty() && verify_signature(data, sig_text, QStringList{k}))
            return k.trimmed();
    return std::nullopt;
}

QString verify_bundle(const QString& bundle, const QStringList& keys, QString* signer)
{
    const auto key = sums_signer(bundle, keys);
    if (!key)
        return QStringLiteral("SHA256SUMS fehlt oder ist nicht gültig signiert");
    if (signer)
        *signer = *key;
    QFile list(QDir(bundle).filePath(QLatin1String(kSumsFile)));
    if (!list.open(QIODevice::ReadOnly))
        return QStringLiteral("SHA256SUMS nicht lesbar");
    QMap<QString, QByteArray> listed;
    static const QRegularExpression line_rule(QStringLiteral("^([0-9a-f]{64}) [ *](.+)\\z"));
    for (const QByteArray& raw : list.readAll().split('\n')) {
        if (raw.isEmpty())
            continue;
        const auto m = line_rule.match(QString::fromUtf8(raw));
        if (!m.hasMatch())
            return QStringLiteral("SHA256SUMS: Zeile nicht lesbar");
        const QString rel = m.captured(2);
        const QString clean = QDir::cleanPath(rel);
        // cleanPath alters "a//b", "./a" and "a/../b", so they differ from rel and are refused;
        // "../a" is already clean and needs its own test. A duplicate is refused so that a path
        // has one hash.
        if (rel.startsWith(QLatin1Char('/')) || clean != rel || rel == QLatin1String("..")
            || rel.startsWith(QLatin1String("../")) || rel.contains(QLatin1Char('\\')) || listed.contains(rel))
            return QStringLiteral("SHA256SUMS: ungültiger Pfad ") + rel;
        listed.insert(rel, m.captured(1).toLatin1());
    }
    QString why;
    const auto files = bundle_files(bundle, &why);
    if (!files)
        return why;
    // This direction finds files the list does not mention; the loop after it finds listed files
    // that are absent or changed.
    for (const QString& rel : *files)
        if (!listed.contains(rel))
            return QStringLiteral("nicht aufgeführte Datei: ") + rel;
    for (auto it = listed.cbegin(); it != listed.cend(); ++it) {
        if (!files->contains(it.key()))
            return QStringLiteral("fehlende Datei: ") + it.key();
        if (file_sha256(QDir(bundle).filePath(it.key())) != it.value())
            return QStringLiteral("Prüfsumme stimmt nicht: ") + it.key();
    }
    return {};
}

} // namespace quendal::update
