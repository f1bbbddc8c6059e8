// A window creates a server record by POST only through the creation helper
// (core/edit/create_once.h): the POST sits in the `write` of an
// edit::Creation, or in a function that is called only from such a `write`
// or from functions that are themselves. A POST is the method as a literal
// in any request call, a name given to it ("kPost"), or one of the request
// layer's POST functions. Every other one fails here, naming its file,
// unless the file is on create_guard_list.txt beside this test with the
// number of such POSTs and the reason (an action, a search, a login: no
// record made twice by a second try). The list may only shrink.

#include "tests/support/source_scan.h"
#include "tests/support/write_scan.h"

#include <QMap>
#include <QRegularExpression>
#include <QTest>

namespace {

using namespace quendal::test;

const QString kList = QStringLiteral("tests/core/edit/create_guard_list.txt");

const QRegularExpression& post_site()
{
    static const QRegularExpression re(
        R"re("POST"|\b(post_data|post_jsondata|post_jsondata_long|create_jsondata|post_ai)\s*\()re");
    return re;
}

const QRegularExpression& post_constant()
{
    static const QRegularExpression re(
        QStringLiteral("\\b([A-Za-z_]\\w*)\\s*(?:=|\\{)\\s*(?:QStringLiteral|QLatin1String|QByteArrayLiteral|QByteArray|QString)?"
                       "\\s*\\(?\\s*\"POST\""));
    return re;
}

QMap<QString, int> offences(const QMap<QString, QString>& files)
{
    return write_scan::offences(files, post_site(), post_constant());
}

} // namespace

class TestCreateGuard : public QObject {
    Q_OBJECT

    QMap<QString, int> found_;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(source::present(QStringLiteral("core/edit/create_once.h")), "QUENDAL_SOURCE_DIR names no source folder");
        // The request layer, the helpers themselves, and what is no window.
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
        QTest::addColumn<int>("posts");
        const QString api = "ApiReply add_it(const QJsonObject& b) { return servcon::post_data(p, b); }";
        QTest::newRow("direct POST") << "void W::add() { servcon::send_request(\"POST\", p, body()); }" << "" << 1;
        QTest::newRow("post function") << "void W::add() { auto r = servcon::post_jsondata(e, {}, body()); }" << "" << 1;
        QTest::newRow("in a creation") << "void W::add() { edit::Creation c;\n c.write = [b](const QString&) "
                                          "{ return servcon::send_request(\"POST\", p, b); };\n edit::create_async(this, "
                                          "c, done); }"
                                       << "" << 0;
        QTest::newRow("comment only") << "void W::add() { // servcon::post_data(p, b);\n }" << "" << 0;
        QTest::newRow("PATCH") << "void W::save() { servcon::send_request(\"PATCH\", p, body()); }" << "" << 0;
        QTest::newRow("api called from a creation")
            << "#include \"a/api.h\"\nvoid W::add() { edit::Creation c; c.write = [](const QString&) { return "
               "add_it(b); }; }"
            << api << 0;
        QTest::newRow("api called beside a creation")
            << "#include \"a/api.h\"\nvoid W::add() { add_it(body()); }\nvoid W::other() { edit::Creation c; c.write = "
               "[](const QString&) { return add_it(b); }; }"
            << api << 1;
        QTest::newRow("named method") << "namespace { const QString kPost = QStringLiteral(\"POST\"); }\n"
                                         "void W::add() { servcon::_record_api(kPost, p, {}, b); }"
                                      << "" << 1;
    }

    void the_rule_itself()
    {
        QFETCH(QString, window);
        QFETCH(QString, api);
        QFETCH(int, posts);
        QMap<QString, QString> files{{"a/window.cpp", window}};
        if (!api.isEmpty())
            files.insert("a/api.cpp", api);
        int total = 0;
        for (int n : offences(files))
            total += n;
        QCOMPARE(total, posts);
    }

    void no_creation_outside_the_helper()
    {
        const QMap<QString, write_scan::Listed> allowed = write_scan::allowlist(kList);
        QStringList out;
        for (auto it = found_.cbegin(); it != found_.cend(); ++it)
            if (it.value() > allowed.value(it.key()).writes)
                out << QStringLiteral("%1: %2 POST outside the creation helper (core/edit/create_once.h)")
                           .arg(it.key())
                           .arg(it.value() - allowed.value(it.key()).writes);
        for (const QString& line : std::as_const(out)) // the failure text is cut short
            qWarning("%s", qPrintable(line));
        QVERIFY2(out.isEmpty(), qPrintable(QStringLiteral("\n") + out.join(QLatin1Char('\n'))));
    }

    void the_list_only_shrinks()
    {
        QStringList stale;
        const QMap<QString, write_scan::Listed> allowed = write_scan::allowlist(kList);
        for (auto it = allowed.cbegin(); it != allowed.cend(); ++it) {
            if (it->reason.trimmed().isEmpty())
                stale << it.key() + QStringLiteral(": no reason given");
            else if (found_.value(it.key()) < it->writes)
                stale << QStringLiteral("%1: %2 listed, %3 found").arg(it.key()).arg(it->writes).arg(found_.value(it.key()));
        }
        QVERIFY2(stale.isEmpty(), qPrintable(QStringLiteral("lower or remove on create_guard_list.txt:\n")
                                             + stale.join(QLatin1Char('\n'))));
    }
};

QTEST_GUILESS_MAIN(TestCreateGuard)
#include "test_create_guard.moc"
