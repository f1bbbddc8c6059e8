// A document upload (create_file) is sent again only after a look for the
// unanswered one and under one Idempotency-Key per document: a file that
// uploads must use both (look_for_upload, IdempotencyKey), or be on
// upload_guard_list.txt beside this test with the reason. The list may only
// shrink: a line whose file meets the rule or no longer uploads fails too.

#include "tests/support/source_scan.h"

#include <QFile>
#include <QSet>
#include <QRegularExpression>
#include <QTest>

using namespace quendal::test;

// Judges the text of the sources, not what they do at run time. Faults are collected first and
// reported together, so one run shows the whole list.
class TestUploadGuard : public QObject {
    Q_OBJECT

    QMap<QString, QString> listed()
    {
        QMap<QString, QString> out;
        QFile f(QStringLiteral(UPLOAD_GUARD_LIST));
        // An unreadable list comes back as an empty map. The test refuses that, so a wrong path is
        // not taken for a list without exceptions.
        if (!f.open(QIODevice::ReadOnly))
            return out;
        for (const QString& line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'))) {
            const QString t = line.trimmed();
            if (t.isEmpty() || t.startsWith(QLatin1Char('#')))
                continue;
            const qsizetype space = t.indexOf(QLatin1Char(' '));
            // The first space ends the path, so a listed path cannot contain one. For a line
            // "a/b.cpp" indexOf gives -1, left(-1) returns the whole line and the reason stays
            // empty, which the test reports. A path listed twice keeps the later reason.
            out.insert(t.left(space), space < 0 ? QString() : t.mid(space + 1).trimmed());
        }
        return out;
    }

private Q_SLOTS:
    void uploadsLookAndKeepOneKey()
    {
        QVERIFY2(source::present(QStringLiteral("archive/intake/upload_look.h")), qPrintable(source::root()));
        const QMap<QString, QString> allowed = listed();
        QVERIFY(!allowed.isEmpty());
        for (auto it = allowed.constBegin(); it != allowed.constEnd(); ++it)
            QVERIFY2(!it.value().isEmpty(), qPrintable(it.key() + ": no reason given"));
        // The keys must be spelled like the paths in the list, since both are compared as plain
        // strings.
        const QMap<QString, QString> files = source::sources([](const QString& rel) {
            return !source::under(rel, {QStringLiteral("tests/"), QStringLiteral("tools/"), QStringLiteral("core/net/")});
        });
        // The word boundary keeps a name such as recreate_file( from matching, and the bracket
        // keeps a bare mention out.
        static const QRegularExpression upload(QStringLiteral("\\bcreate_file\\s*\\("));
        static const QRegularExpression look(QStringLiteral("\\blook_for_upload\\s*\\("));
        static const QRegularExpression key(QStringLiteral("\\bIdempotencyKey\\b"));
        QStringList faults;
        QSet<QString> uploading;
        for (auto it = files.constBegin(); it != files.constEnd(); ++it) {
            if (it.value().isNull()) {
                faults << it.key() + ": not readable";
                continue;
            }
            const QString code = source::code_of(it.value());
            const QRegularExpressionMatch m = upload.match(code);
            if (!m.hasMatch())
                continue;
            uploading.insert(it.key());
            // Both names must occur in the same file; their order, or the function they stand in,
            // is not checked.
            const bool sound = look.match(code).hasMatch() && key.match(code).hasMatch();
            if (!sound && !allowed.contains(it.key()))
                faults << QStringLiteral("%1:%2: create_file without look_for_upload and an IdempotencyKey scope")
                              .arg(it.key())
                              .arg(source::line_at(code, m.capturedStart()));
            if (sound && allowed.contains(it.key()))
                faults << it.key() + ": meets the rule now; take it off upload_guard_list.txt";
        }
        // The other direction: a listed file that was renamed, removed or lost its call is missing
        // from uploading.
        for (auto it = allowed.constBegin(); it != allowed.constEnd(); ++it)
            if (!uploading.contains(it.key()))
                faults << it.key() + ": uploads nothing any more; take it off upload_guard_list.txt";
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
    }
};

QTEST_GUILESS_MAIN(TestUploadGuard)
#include "test_upload_guard.moc"
