// No window saves on the GUI thread: the save helper's blocking save holds
// every window of the client while the server takes its time, so windows
// save with RecordEdit::save_async. The files still on the blocking save are
// listed in blocking_save_callers.txt beside this test; the list may only
// shrink.

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

namespace {

QString source_dir()
{
    return qEnvironmentVariable("QUENDAL_SOURCE_DIR");
}

bool skipped(const QString& rel)
{
    return rel.startsWith(QLatin1String("core/edit/")) || rel.startsWith(QLatin1String("tests/"))
        || rel.startsWith(QLatin1String("bench/")) || rel.startsWith(QLatin1String("build"))
        || rel.startsWith(QLatin1Char('.'));
}

// Comments and string literals blanked, so that neither counts.
QString code_of(const QString& text)
{
    static const QRegularExpression noise("//[^\\n]*|/\\*.*?\\*/|\"(?:[^\"\\\\\\n]|\\\\.)*\"",
                                          QRegularExpression::DotMatchesEverythingOption);
    QString out = text;
    out.replace(noise, QStringLiteral(" "));
    return out;
}

// The names a file (with its header) gives to save helpers: members,
// locals and parameters of type RecordEdit.
QSet<QString> edit_names(const QString& code)
{
    static const QRegularExpression decl(R"(\bRecordEdit\s*[&*]?\s*(?:const\s+)?([A-Za-z_]\w*)\s*[;{=,)(])");
    QSet<QString> names;
    for (auto it = decl.globalMatch(code); it.hasNext();)
        names.insert(it.next().captured(1));
    names.remove(QStringLiteral("save_async"));
    return names;
}

// Whether the code calls the blocking save of one of `names` (or of a
// temporary).
bool calls_blocking_save(const QString& code, const QSet<QString>& names)
{
    static const QRegularExpression temporary(R"(\bRecordEdit\s*(\(\s*\)|\{\s*\})\s*\.\s*save\s*\()");
    if (temporary.match(code).hasMatch())
        return true;
    for (const QString& n : names) {
        const QRegularExpression call(QStringLiteral(R"(\b%1\s*(\.|->)\s*save\s*\()").arg(QRegularExpression::escape(n)));
        if (call.match(code).hasMatch())
            return true;
    }
    return false;
}

QString read(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? code_of(QString::fromUtf8(f.readAll())) : QString();
}

QSet<QString> allowlist()
{
    QFile f(source_dir() + QStringLiteral("/tests/core/edit/blocking_save_callers.txt"));
    QSet<QString> out;
    if (!f.open(QIODevice::ReadOnly))
        return out;
    for (const QString& line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'))) {
        const QString path = line.section(QLatin1Char('#'), 0, 0).trimmed();
        if (!path.isEmpty())
            out.insert(path);
    }
    return out;
}

} // namespace

class TestBlockingSave : public QObject {
    Q_OBJECT

    QSet<QString> offenders_;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(!source_dir().isEmpty() && QFile::exists(source_dir() + QStringLiteral("/core/edit/record_edit.h")),
                 "QUENDAL_SOURCE_DIR names no source folder");
        const QDir root(source_dir());
        QDirIterator it(source_dir(), {QStringLiteral("*.cpp")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QString rel = root.relativeFilePath(path);
            if (skipped(rel))
                continue;
            const QString code = read(path);
            if (!code.contains(QLatin1String("save")))
                continue;
            const QFileInfo info(path);
            const QString header = read(info.path() + QLatin1Char('/') + info.completeBaseName() + QStringLiteral(".h"));
            if (calls_blocking_save(code, edit_names(header + QLatin1Char('\n') + code)))
                offenders_.insert(rel);
        }
    }

    void the_rule_itself_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("offends");
        QTest::newRow("member") << "edit::RecordEdit edit_;\nvoid f() { auto o = edit_.save(this, now, route); }"
                                << true;
        QTest::newRow("local") << "edit::RecordEdit edit;\nconst edit::Outcome out = edit.save(tab_, now, r, l);"
                               << true;
        QTest::newRow("pointer") << "void f(edit::RecordEdit* e) { e->save(p, n, r); }" << true;
        QTest::newRow("temporary") << "edit::RecordEdit().save(p, n, r);" << true;
        QTest::newRow("async") << "edit::RecordEdit edit_;\nedit_.save_async(this, now, route, labels, done);"
                               << false;
        QTest::newRow("another save") << "edit::RecordEdit edit_;\nimage.save(&buffer, \"PNG\"); painter.save();"
                                      << false;
        QTest::newRow("comment") << "edit::RecordEdit edit_;\n// edit_.save(this, now, route) was here" << false;
    }

    void the_rule_itself()
    {
        QFETCH(QString, code);
        QFETCH(bool, offends);
        const QString c = code_of(code);
        QCOMPARE(calls_blocking_save(c, edit_names(c)), offends);
    }

    void no_window_saves_blocking()
    {
        const QSet<QString> allowed = allowlist();
        QStringList found;
        for (const QString& rel : offenders_)
            if (!allowed.contains(rel))
                found << rel + QStringLiteral(": calls the blocking RecordEdit::save; use save_async");
        found.sort();
        QVERIFY2(found.isEmpty(), qPrintable(QStringLiteral("\n") + found.join(QLatin1Char('\n'))));
    }

    void the_list_only_shrinks()
    {
        QStringList stale;
        for (const QString& path : allowlist())
            if (!offenders_.contains(path))
                stale << path;
        stale.sort();
        QVERIFY2(stale.isEmpty(),
                 qPrintable(QStringLiteral("no longer on the blocking save, take them off blocking_save_callers.txt:\n")
                            + stale.join(QLatin1Char('\n'))));
    }
};

QTEST_GUILESS_MAIN(TestBlockingSave)
#include "test_blocking_save.moc"
