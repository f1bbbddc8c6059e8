// A window writes a record that several workstations edit (PATCH or PUT)
// only through the save helper: the write sits in the `write` of an
// edit::Route, or in a function that is called only from such a `write` or
// from functions that are themselves (a wrapper of a wrapper). A write is
// the method as a literal in any request call, a name given to it
// ("kPatch"), or one of the request layer's write functions.
// A POST to a route that replaces a shared record or list (the table
// replacing_posts below) counts as a write the same way.
// Every other PATCH or PUT fails here, naming its file, unless the file is
// on save_guard_list.txt beside this test with the number of such writes and
// the reason (a write of one flag that cannot erase a colleague's change).
// The list may only shrink.

#include "tests/support/source_scan.h"
#include "tests/support/write_scan.h"

#include <QMap>
#include <QRegularExpression>
#include <QStringList>
#include <QTest>

namespace {

using namespace quendal::test;


// The routes whose POST replaces what several workstations share: a
// statement that posts to one of them is a write.
const QStringList& replacing_posts()
{
    static const QStringList routes{QStringLiteral("chatchoose"), QStringLiteral("settings/config/task_reminder"),
                                    QStringLiteral("admin/backup/schedule"), QStringLiteral("settings/calendar")};
    return routes;
}

// The ways a write leaves a window: the method as a literal (any request
// function of the request layer, `_api`, `_record_api`, `_fax_api`,
// `_impfpass_api`, `send_request`, a subsystem's own wrapper taking the
// method), the request layer's write functions, and a POST to a route that
// replaces a shared record or list.
const QRegularExpression& write_site()
{
    static const QRegularExpression re = [] {
        QStringList alternatives;
        for (const QString& r : replacing_posts())
            alternatives << QRegularExpression::escape(r);
        return QRegularExpression(
            QStringLiteral(R"re("(PATCH|PUT)"|\b(patch_jsondata|patch_data|patch2|put_jsondata)\s*\(|\bservcon::patch\s*\()re")
            + QStringLiteral(R"re(|("POST"|\bpost_data\s*\(|\bpost_jsondata\s*\(|\bpost_json\s*\(|\bcreate_jsondata\s*\()[^;{}]*"(%1)/?")re")
                  .arg(alternatives.join(QLatin1Char('|'))));
    }();
    return re;
}

// A name given to a write method ("const QString kPatch =
// QStringLiteral("PATCH");"): its definition sends nothing, each use does.
const QRegularExpression& method_constant()
{
    static const QRegularExpression re(
        QStringLiteral("\\b([A-Za-z_]\\w*)\\s*(?:=|\\{)\\s*(?:QStringLiteral|QLatin1String|QByteArrayLiteral|QByteArray|QString)?"
                       "\\s*\\(?\\s*\"(?:PATCH|PUT)\""));
    return re;
}

QMap<QString, int> offences(const QMap<QString, QString>& files)
{
    return write_scan::offences(files, write_site(), method_constant());
}

} // namespace

class TestSaveGuard : public QObject {
    Q_OBJECT

    QMap<QString, int> found_;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(source::present(QStringLiteral("core/edit/record_edit.h")), "QUENDAL_SOURCE_DIR names no source folder");
        // The request layer, the save helper itself, and what is no window:
        // the tests, the demo server and tools, the benchmarks.
        const QMap<QString, QString> files = source::sources([](const QString& rel) {
            return !source::under(rel, {"core/net/", "core/edit/", "tests/", "tools/", "bench/"});
        });
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            QVERIFY2(!it.value().isNull(), qPrintable(it.key()));
        found_ = offences(files);
    }

    void the_rule_itself_data()
    {
        QTest::addColumn<QString>("window");
        QTest::addColumn<QString>("api"); // a/api.cpp, included by the window as a/api.h
        QTest::addColumn<int>("writes");
        const QString api_patch = "ApiReply put_it(const QJsonObject& b) { return servcon::send_request(\"PUT\", p, b); }";
        QTest::newRow("direct PATCH") << "void W::save() { servcon::send_request(\"PATCH\", p, body()); }" << "" << 1;
        QTest::newRow("patch function") << "void W::save() { auto r = servcon::patch_jsondata(e, id, body()); }" << ""
                                        << 1;
        QTest::newRow("in a route") << "void W::save() { edit::Route route;\n route.write = [p](const QJsonObject& b) "
                                       "{ return servcon::send_request(\"PATCH\", p, b); };\n edit_.save_async(this, "
                                       "now, route, {}, done); }"
                                    << "" << 0;
        QTest::newRow("comment only") << "void W::save() { // servcon::send_request(\"PATCH\", p, b);\n }" << "" << 0;
        QTest::newRow("POST") << "void W::add() { servcon::send_request(\"POST\", p, body()); }" << "" << 0;
        QTest::newRow("POST replacing a list") << "void W::save() { servcon::post_data(QStringLiteral(\"chatchoose\"), rows()); }"
                                               << "" << 1;
        QTest::newRow("POST replacing a list, in a route")
            << "void W::save() { edit::Route route;\n route.write = [](const QJsonObject& b) { return "
               "servcon::send_request(\"POST\", QStringLiteral(\"settings/config/task_reminder\"), b); }; }"
            << "" << 0;
        QTest::newRow("api called from a route")
            << "#include \"a/api.h\"\nvoid W::save() { edit::Route route; route.write = [](const QJsonObject& b) { "
               "return put_it(b); }; }"
            << api_patch << 0;
        QTest::newRow("api called beside a route")
            << "#include \"a/api.h\"\nvoid W::save() { put_it(body()); }\nvoid W::other() { edit::Route r; r.write = "
               "[](const QJsonObject& b) { return put_it(b); }; }"
            << api_patch << 1;
        QTest::newRow("api never called") << "void W::save() {}" << api_patch << 1;
        // The method named once and used in the wrappers.
        const QString api_named = "namespace { const QString kPut = QStringLiteral(\"PUT\"); }\n"
                                  "ApiReply put_it(const QJsonObject& b) { return servcon::_record_api(kPut, p, {}, b); }";
        QTest::newRow("named method beside a route") << "#include \"a/api.h\"\nvoid W::save() { put_it(body()); }"
                                                     << api_named << 1;
        QTest::newRow("named method in a route")
            << "#include \"a/api.h\"\nvoid W::save() { edit::Route r; r.write = [](const QJsonObject& b) { return "
               "put_it(b); }; }"
            << api_named << 0;
        // A wrapper of the wrapper: bound where its own calls are.
        const QString api_wrapped = api_patch + "\nApiReply save_all(const QJsonObject& b) { return put_it(b); }";
        QTest::newRow("wrapper called from a route")
            << "#include \"a/api.h\"\nvoid W::save() { edit::Route r; r.write = [](const QJsonObject& b) { return "
               "save_all(b); }; }"
            << api_wrapped << 0;
        QTest::newRow("wrapper called beside a route") << "#include \"a/api.h\"\nvoid W::save() { save_all(body()); }"
                                                       << api_wrapped << 1;
        QTest::newRow("the request layer's own") << "void W::save() { servcon::_fax_api(QStringLiteral(\"PUT\"), p, b); }"
                                                 << "" << 1;
    }

    void the_rule_itself()
    {
        QFETCH(QString, window);
        QFETCH(QString, api);
        QFETCH(int, writes);
        QMap<QString, QString> files{{"a/window.cpp", window}};
        if (!api.isEmpty())
            files.insert("a/api.cpp", api);
        const QMap<QString, int> found = offences(files);
        int total = 0;
        for (int n : found)
            total += n;
        QCOMPARE(total, writes);
    }

    void no_write_outside_the_helper()
    {
        const QMap<QString, write_scan::Listed> allowed = write_scan::allowlist(QStringLiteral("tests/core/edit/save_guard_list.txt"));
        QStringList out;
        for (auto it = found_.cbegin(); it != found_.cend(); ++it)
            if (it.value() > allowed.value(it.key()).writes)
                out << QStringLiteral("%1: %2 PATCH/PUT outside the save helper (core/edit/record_edit.h)")
                           .arg(it.key())
                           .arg(it.value() - allowed.value(it.key()).writes);
        for (const QString& line : std::as_const(out)) // the failure text is cut short
            qWarning("%s", qPrintable(line));
        QVERIFY2(out.isEmpty(), qPrintable(QStringLiteral("\n") + out.join(QLatin1Char('\n'))));
    }

    void the_list_only_shrinks()
    {
        QStringList stale;
        const QMap<QString, write_scan::Listed> allowed = write_scan::allowlist(QStringLiteral("tests/core/edit/save_guard_list.txt"));
        for (auto it = allowed.cbegin(); it != allowed.cend(); ++it) {
            if (it->reason.trimmed().isEmpty())
                stale << it.key() + QStringLiteral(": no reason given");
            else if (found_.value(it.key()) < it->writes)
                stale << QStringLiteral("%1: %2 listed, %3 found").arg(it.key()).arg(it->writes).arg(found_.value(it.key()));
        }
        QVERIFY2(stale.isEmpty(), qPrintable(QStringLiteral("lower or remove on save_guard_list.txt:\n")
                                             + stale.join(QLatin1Char('\n'))));
    }
};

QTEST_GUILESS_MAIN(TestSaveGuard)
#include "test_save_guard.moc"
