// The windows of forms/ read on workers: a call of one of the forms layer's
// blocking reads (the practice look and details, the letterhead and practice
// data, categories, building blocks, a form's definition, a submission list,
// or effective_branding, praxis_fill and praxis_fill_field without the look
// or details they would read themselves) must lie
// inside the job of a worker run (read_newest, WorkerKeeper::run or start).
// A call anywhere else fails here, named by its file, line and function;
// functions rightly exempt are on gui_reads_exempt.txt beside this test.

#include "tests/support/source_scan.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

namespace {

using namespace quendal::test;

// The files that define the reads themselves.
const QStringList kReadLayer{
    QStringLiteral("forms/look/branding.cpp"),       QStringLiteral("forms/model/praxis_details.cpp"),
    QStringLiteral("forms/letterhead/briefpapier.cpp"), QStringLiteral("forms/api/forms_api.cpp"),
    QStringLiteral("forms/submissions/submission_model.cpp"),
};

const QRegularExpression& blocking_read()
{
    static const QRegularExpression re(
        QStringLiteral(R"(\b(praxis_branding_load|praxis_branding_read|praxis_values|praxisdaten|get_form_categories)"
                       R"(|get_form_presets|read_definition|read_list|get_letterhead)\s*\()"
                       R"(|\b(?:bp|briefpapier)::laden\s*\()"
                       R"(|\b(?:effective_branding|praxis_fill_field|praxis_fill)\s*\((?:[^(),]|\([^()]*\))*\))"));
    return re;
}

// The spans of the code run as a worker's job: the argument lists of
// read_newest<…>(…), WorkerKeeper::instance().run<…>(…) and .start(…).
QList<QPair<qsizetype, qsizetype>> worker_spans(const QString& code)
{
    static const QRegularExpression call(
        QStringLiteral(R"(\b(read_newest\s*<[^;{]*?>|WorkerKeeper::instance\(\)\s*\.\s*(run\s*<[^;{]*?>|start))\s*\()"));
    QList<QPair<qsizetype, qsizetype>> spans;
    for (auto it = call.globalMatch(code); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        int depth = 0;
        for (qsizetype i = m.capturedEnd() - 1; i < code.size(); ++i) {
            if (code[i] == QLatin1Char('('))
                ++depth;
            else if (code[i] == QLatin1Char(')') && --depth == 0) {
                spans.append({m.capturedEnd(), i});
                break;
            }
        }
    }
    return spans;
}

// The name of the function the position lies in: the last definition that
// starts in the first column before it.
QString function_at(const QString& code, qsizetype pos)
{
    static const QRegularExpression head(QStringLiteral(R"((?:^|\n)[A-Za-z][^\n;]*?(?:::)?(~?\w+)\s*\([^;]*?\)[^;]*?\n?\{)"));
    QString name;
    for (auto it = head.globalMatch(code); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        if (m.capturedStart() > pos)
            break;
        name = m.captured(1);
    }
    return name;
}

QSet<QString> exempt()
{
    QSet<QString> out;
    QFile f(source::root() + QStringLiteral("/tests/forms/guard/gui_reads_exempt.txt"));
    if (!f.open(QIODevice::ReadOnly))
        return out;
    for (const QByteArray& raw : f.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const QStringList parts = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (parts.size() >= 3)
            out.insert(parts[0] + QLatin1Char(' ') + parts[1]);
    }
    return out;
}

// "file:line function call" of every blocking read outside a worker's job.
QStringList offences(const QString& rel, const QString& text, const QSet<QString>& allowed)
{
    const QString code = source::code_of(text);
    const auto spans = worker_spans(code);
    QStringList out;
    for (auto it = blocking_read().globalMatch(code); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();

        const qsizetype at = m.capturedStart();
        bool on_worker = false;
        for (const auto& [from, to] : spans)
            on_worker = on_worker || (at >= from && at < to);
        if (on_worker)
            continue;
        const QString function = function_at(code, at);
        if (allowed.contains(rel + QLatin1Char(' ') + function))
            continue;
        out << QStringLiteral("%1:%2 %3 %4").arg(rel).arg(source::line_at(code, at)).arg(function, m.captured().simplified());
    }
    return out;
}

} // namespace

class TestFormsReadGuard : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void windowsReadOnWorkers()
    {
        QVERIFY2(source::present("forms/editor/form_editor.cpp"), qPrintable(source::root()));
        const QSet<QString> allowed = exempt();
        QVERIFY(!allowed.isEmpty());
        const auto files = source::sources([](const QString& rel) {
            return rel.startsWith(QLatin1String("forms/")) && rel.endsWith(QLatin1String(".cpp")) && !kReadLayer.contains(rel);
        });
        QVERIFY(!files.isEmpty());
        QStringList found;
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            QVERIFY2(!it.value().isNull(), qPrintable(it.key()));
            found << offences(it.key(), it.value(), allowed);
        }
        QVERIFY2(found.isEmpty(), qPrintable("blocking reads outside a worker:\n" + found.join(QLatin1Char('\n'))));
    }

    // The check itself: a read in a constructor is caught, the same read as
    // a worker's job is not, and a look given to effective_branding reads nothing.
    void catchesTheWrongForm_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("found");
        QTest::newRow("constructor") << "Win::Win()\n{\n    look_ = praxis_branding_load();\n}\n" << 1;
        QTest::newRow("letterhead") << "void Win::load()\n{\n    rec = bp::laden(true);\n}\n" << 1;
        QTest::newRow("implicit look") << "void Win::show()\n{\n    const auto l = effective_branding(b);\n}\n" << 1;
        QTest::newRow("look given") << "void Win::show()\n{\n    const auto l = effective_branding(b, look_);\n}\n" << 0;
        QTest::newRow("implicit details") << "void Win::card()\n{\n    f = praxis_fill_field(field.at(i)).toObject();\n}\n"
                                          << 1;
        QTest::newRow("details given") << "void Win::card()\n{\n    f = praxis_fill_field(field, details_);\n}\n" << 0;
        QTest::newRow("worker") << "void Win::load()\n{\n    read_newest<QJsonObject>(this, token_, [] { return "
                                   "praxis_values(); }, [this](QJsonObject v) { show(v); });\n}\n"
                                << 0;
        QTest::newRow("keeper") << "void Win::load()\n{\n    WorkerKeeper::instance().run<Rec>(this, [] { return "
                                   "bp::laden(); }, [](Rec) {});\n}\n"
                                << 0;
    }
    void catchesTheWrongForm()
    {
        QFETCH(QString, text);
        QFETCH(int, found);
        QCOMPARE(int(offences("forms/x.cpp", text, {}).size()), found);
    }
};

QTEST_MAIN(TestFormsReadGuard)
#include "test_forms_read_guard.moc"
