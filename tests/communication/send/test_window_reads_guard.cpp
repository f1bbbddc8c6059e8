// A window of the communication subsystem opens at once: its constructor
// asks the server nothing itself. A read there holds every window of the
// client until its answer (10 s and more on a slow server); the constructor
// starts the read on a worker instead (LoadSlot and read_newest, or
// WorkerKeeper::run) and shows "Wird geladen …" meanwhile. A read inside a
// lambda counts for nothing here: it runs on the worker it is handed to, or
// later on an event. An offending constructor fails here, named by its file
// and line.

#include "tests/support/source_scan.h"

#include <QList>
#include <QPair>
#include <QRegularExpression>
#include <QTest>

namespace {

using namespace quendal::test;
using source::block_end;
using source::code_of;
using source::line_at;

// The request layer's reads, and the shared reads built on them. String
// literals are blanked, so a GET through send_request is caught by its
// call with the method's literal kept.
const QRegularExpression& read_call()
{
    static const QRegularExpression re(
        R"(\bservcon\s*::\s*(get_json|get_jsondata|get_jsonpaged|get_jsontruepaged|get_truepaged|get_data)\s*\()"
        R"(|\bservcon\s*::\s*send_request\s*\(\s*"GET")"
        R"(|\bshared\s*::\s*(read_patient|users_all|user_by_id)\s*\()"
        R"(|\bload_color_tags_for_items\s*\()");
    return re;
}

// The ranges of the lambdas' bodies inside `code` from `from` to `to`.
QList<QPair<qsizetype, qsizetype>> lambda_bodies(const QString& code, qsizetype from, qsizetype to)
{
    static const QRegularExpression opens(R"(\]\s*(\([^()]*\))?\s*(mutable\s*)?(->\s*[\w:<>, ]+\s*)?\{)");
    QList<QPair<qsizetype, qsizetype>> out;
    for (auto it = opens.globalMatch(code, from); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        if (m.capturedStart() >= to)
            break;
        const qsizetype open = m.capturedEnd() - 1;
        out.append({open, block_end(code, open)});
    }
    return out;
}

// "line: read" of every read a constructor in `text` makes itself.
QStringList offences(const QString& text)
{
    // Keep "GET" so that send_request("GET", …) stays recognisable.
    const QString code = code_of(text, [](const QString& m) { return m == QLatin1String("\"GET\""); });
    static const QRegularExpression ctor(R"((?:^|\n)(?:[\w:]+::)?(\w+)::\1\s*\()");
    QStringList out;
    for (auto it = ctor.globalMatch(code); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        // The body: the first '{' after the parameters and the initialisers.
        qsizetype open = code.indexOf(QLatin1Char('{'), m.capturedEnd());
        if (open < 0)
            continue;
        const qsizetype semicolon = code.indexOf(QLatin1Char(';'), m.capturedEnd());
        if (semicolon >= 0 && semicolon < open)
            continue; // a declaration or a call, no definition
        const qsizetype close = block_end(code, open);
        if (close < 0)
            continue;
        const auto lambdas = lambda_bodies(code, open + 1, close);
        for (auto r = read_call().globalMatch(code, open); r.hasNext();) {
            const QRegularExpressionMatch read = r.next();
            if (read.capturedStart() >= close)
                break;
            const bool deferred = std::any_of(lambdas.begin(), lambdas.end(), [&](const QPair<qsizetype, qsizetype>& l) {
                return read.capturedStart() > l.first && (l.second < 0 || read.capturedStart() < l.second);
            });
            if (!deferred)
                out << QStringLiteral("%1: %2 in %3::%3")
                           .arg(line_at(code, read.capturedStart()))
                           .arg(read.captured(0).simplified(), m.captured(1));
        }
    }
    return out;
}

} // namespace

class TestWindowReadsGuard : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY2(source::present("communication/send/email_send.cpp"), qPrintable(source::root())); }

    // The form that is caught, and the forms that are not.
    void recognises_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("caught");
        QTest::newRow("read in the constructor")
            << "W::W(QWidget* p) : QWidget(p)\n{\n    practice_ = servcon::get_jsondata(\"settings/praxis/1\", QString());\n}\n"
            << 1;
        QTest::newRow("GET through send_request")
            << "W::W()\n{\n    auto r = servcon::send_request(\"GET\", \"proxy/sms/status\");\n}\n" << 1;
        QTest::newRow("shared read") << "ns::W::W()\n{\n    p_ = shared::read_patient(n);\n}\n" << 1;
        QTest::newRow("on a worker")
            << "W::W()\n{\n    WorkerKeeper::instance().run<R>(this, [] { return servcon::get_json(\"roles\", {}); },\n"
               "        [this](R r) { take(r); });\n}\n"
            << 0;
        QTest::newRow("in a connected lambda")
            << "W::W()\n{\n    connect(b, &B::clicked, this, [this]() mutable { servcon::get_jsondata(\"x\", {}); });\n}\n" << 0;
        QTest::newRow("a write") << "W::W()\n{\n    servcon::send_request(\"POST\", \"x\", body);\n}\n" << 0;
        QTest::newRow("outside a constructor") << "void W::load()\n{\n    servcon::get_json(\"x\", {});\n}\n" << 0;
        QTest::newRow("in a comment") << "W::W()\n{\n    // servcon::get_json(\"x\", {}) on a worker\n}\n" << 0;
    }
    void recognises()
    {
        QFETCH(QString, text);
        QFETCH(int, caught);
        QCOMPARE(offences(text).size(), caught);
    }

    void constructors_read_nothing()
    {
        const auto files = source::sources([](const QString& rel) { return rel.startsWith(QLatin1String("communication/")); },
                                           {QStringLiteral("*.cpp")});
        QVERIFY(!files.isEmpty());
        QStringList found;
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            if (it.value().isNull()) {
                found << it.key() + ": not readable";
                continue;
            }
            for (const QString& o : offences(it.value()))
                found << it.key() + ":" + o;
        }
        QVERIFY2(found.isEmpty(), qPrintable("reads in a constructor, on the GUI thread:\n" + found.join(QLatin1Char('\n'))));
    }
};

QTEST_GUILESS_MAIN(TestWindowReadsGuard)
#include "test_window_reads_guard.moc"
