#pragma once

// What the suite's source checks share: the checkout they read
// (QUENDAL_SOURCE_DIR), its files, and their code with comments and string
// literals blanked so that neither counts.

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <functional>

namespace quendal::test::source {

inline QString root()
{
    return qEnvironmentVariable("QUENDAL_SOURCE_DIR");
}

// Whether the checkout is there: `probe`, a path relative to it, exists (a
// moved tree would otherwise pass every check unseen).
inline bool present(const QString& probe)
{
    return !root().isEmpty() && QFile::exists(root() + QLatin1Char('/') + probe);
}

// `text` with what `re` matches turned into spaces, line breaks kept, so that
// positions and line numbers stay; a match `keep` accepts stays as it is.
inline QString blank(const QString& text, const QRegularExpression& re,
                     const std::function<bool(const QString& match)>& keep = {})
{
    QString out = text;
    for (auto it = re.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        if (keep && keep(m.captured()))
            continue;
        for (qsizetype i = m.capturedStart(); i < m.capturedEnd(); ++i)
            if (out[i] != QLatin1Char('\n'))
                out[i] = QLatin1Char(' ');
    }
    return out;
}

// Comments and string literals.
inline const QRegularExpression& noise()
{
    // An ordinary literal: moc, which reads this header too, takes a raw one
    // for the start of a string that never ends.
    static const QRegularExpression re(QStringLiteral("//[^\\n]*|/\\*.*?\\*/|\"(?:[^\"\\\\\\n]|\\\\.)*\""),
                                       QRegularExpression::DotMatchesEverythingOption);
    return re;
}

// `text` with comments and string literals blanked.
inline QString code_of(const QString& text, const std::function<bool(const QString& match)>& keep = {})
{
    return blank(text, noise(), keep);
}

// The line of position `pos` in `text`, from 1.
inline int line_at(const QString& text, qsizetype pos)
{
    return int(QStringView(text).left(pos).count(QLatin1Char('\n'))) + 1;
}

// The end of the block that opens at `open` (a '{'), or -1.
inline qsizetype block_end(const QString& code, qsizetype open)
{
    int depth = 0;
    for (qsizetype i = open; i < code.size(); ++i) {
        if (code[i] == QLatin1Char('{'))
            ++depth;
        else if (code[i] == QLatin1Char('}') && --depth == 0)
            return i;
    }
    return -1;
}

// The build folders and hidden ones, never sources of the tree.
inline bool outside_tree(const QString& rel)
{
    return rel.startsWith(QLatin1String("build")) || rel.startsWith(QLatin1Char('.'));
}

// Whether `rel` begins with one of `prefixes`.
inline bool under(const QString& rel, const QStringList& prefixes)
{
    for (const QString& p : prefixes)
        if (rel.startsWith(p))
            return true;
    return false;
}

// The files of the checkout matching `patterns` that `take` admits, by path
// relative to the checkout, with their text. A file that cannot be read is
// listed with a null text (a check says so).
inline QMap<QString, QString> sources(const std::function<bool(const QString& rel)>& take,
                                      const QStringList& patterns = {QStringLiteral("*.cpp"), QStringLiteral("*.h")})
{
    QMap<QString, QString> files;
    const QDir top(root());
    QDirIterator it(root(), patterns, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString rel = top.relativeFilePath(path);
        if (outside_tree(rel) || !take(rel))
            continue;
        QFile f(path);
        files.insert(rel, f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString());
    }
    return files;
}

} // namespace quendal::test::source
