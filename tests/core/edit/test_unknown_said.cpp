// A window that says why a save, a creation or a delete failed also says one whose
// arrival stayed unclear. The save helper hands the window Result::Unknown
// after a write without answer that no read could settle; a window that
// tests only Result::Failed stays silent then, and the user, told nothing,
// saves again what may already be stored.
// Every function or lambda outside the save helper that takes an
// edit::Outcome (an edit::Created, an edit::Deleted) and tests Result::Failed
// (Refused) tests Result::Unknown too; each one that does not fails here,
// named by file and line.

#include "tests/support/source_scan.h"

#include <QRegularExpression>
#include <QTest>

namespace {

using namespace quendal::test;
using source::code_of;

using source::block_end;

struct Silent {
    int line = 0;
    QString what;
};

// The handlers in `code` that say a failure but not an unclear arrival.
QList<Silent> silent_handlers(const QString& code)
{
    // A parameter list naming the outcome of a save or a creation, then the body.
    static const QRegularExpression handler(
        QStringLiteral("\\(([^()]*\\bedit::(Outcome|Created|CreateResult|Deleted)\\s*&[^()]*)\\)\\s*(?:const\\s*)?"
                       "(?:mutable\\s*)?(?:noexcept\\s*)?(?:->\\s*[\\w:<>]+\\s*)?\\{"));
    // A branch of its own for the failure ("== …Failed", "case …Failed:"); a
    // handler that says every outcome but success ("!= …Saved") says all.
    static const QRegularExpression failed(R"((==\s*|\bcase\s+)[\w:]*Result::(Failed|Refused)\b)");
    static const QRegularExpression unknown(R"(Result::Unknown\b)");
    QList<Silent> out;
    for (auto it = handler.globalMatch(code); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const qsizetype open = m.capturedEnd() - 1;
        const qsizetype end = block_end(code, open);
        if (end < 0)
            continue;
        const QString body = code.mid(open, end - open + 1);
        if (failed.match(body).hasMatch() && !unknown.match(body).hasMatch())
            out.append({int(code.left(m.capturedStart()).count(QLatin1Char('\n'))) + 1, m.captured(2)});
    }
    return out;
}

} // namespace

class TestUnknownSaid : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void the_rule_itself_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<int>("silent");
        QTest::newRow("failed only")
            << "edit_.save_async(this, now, r, {}, [this](const edit::Outcome& out) {\n"
               "  if (out.result == edit::Result::Failed) say(out.reply.error());\n});"
            << 1;
        QTest::newRow("switch with default")
            << "void W::saved(const edit::Outcome& out, bool next) {\n switch (out.result) {\n"
               " case edit::Result::Failed: say(); break;\n default: break; }\n}"
            << 1;
        QTest::newRow("both") << "[self](const edit::Outcome& out) { if (out.result == edit::Result::Failed) a();\n"
                                 " else if (out.result == edit::Result::Unknown) b(); }"
                              << 0;
        QTest::newRow("creation refused only")
            << "edit::create_async(this, c, [this](const edit::Created& made) {\n"
               " if (made.result == edit::Created::Result::Refused) say(); });"
            << 1;
        QTest::newRow("any non-saved outcome") << "[this](const edit::Outcome& out) { if (out.result != edit::Result::Saved) "
                                                  "say(out.reply.error()); }"
                                               << 0;
        QTest::newRow("handed on") << "[self](const edit::Outcome& out) { if (self) self->saved(out); }" << 0;
        QTest::newRow("in a comment") << "[this](const edit::Outcome& out) { if (out.result == edit::Result::Failed) a();\n"
                                         " // Result::Unknown stays silent\n}"
                                      << 1;
        QTest::newRow("all but refused") << "[self](const edit::Deleted& out) { if (out.result != edit::Deleted::Result::Deleted) "
                                            "say(out.reply.error());\n if (out.result != edit::Deleted::Result::Refused) load(); }"
                                         << 0;
        QTest::newRow("declaration") << "void saved(const edit::Outcome& out);\nint x = Result::Failed;" << 0;
        QTest::newRow("nested lambda")
            << "[this](const edit::Outcome& out) {\n run([this] { if (a) { b(); } });\n"
               " if (out.result == edit::Result::Failed) c();\n}\nvoid next() { edit::Result::Unknown; }"
            << 1;
    }

    void the_rule_itself()
    {
        QFETCH(QString, code);
        QFETCH(int, silent);
        QCOMPARE(silent_handlers(code_of(code)).size(), silent);
    }

    void every_window_says_an_unclear_save()
    {
        QVERIFY2(source::present(QStringLiteral("core/edit/record_edit.h")), "QUENDAL_SOURCE_DIR names no source folder");
        QStringList found;
        int handlers_seen = 0;
        const auto files = source::sources(
            [](const QString& rel) { return !source::under(rel, {"core/edit/", "tests/", "tools/", "bench/"}); });
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            const QString code = code_of(it.value());
            if (code.contains(QLatin1String("edit::Outcome")) || code.contains(QLatin1String("edit::Created")))
                ++handlers_seen;
            for (const Silent& s : silent_handlers(code))
                found << QStringLiteral("%1:%2: tests Result::Failed of an edit::%3 but leaves Result::Unknown "
                                        "silent; say it (out.reply.error() holds the text)")
                             .arg(it.key())
                             .arg(s.line)
                             .arg(s.what);
        }
        // The walk found the windows at all (a moved tree would pass unseen).
        QVERIFY2(handlers_seen > 10, qPrintable(QString::number(handlers_seen)));
        found.sort();
        QVERIFY2(found.isEmpty(), qPrintable(QStringLiteral("\n") + found.join(QLatin1Char('\n'))));
    }
};

QTEST_GUILESS_MAIN(TestUnknownSaid)
#include "test_unknown_said.moc"
