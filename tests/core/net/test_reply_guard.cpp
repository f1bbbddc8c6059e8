// Outside the request layer nothing reads a JSON route's raw answer: every
// caller gets an ApiReply whose success already holds the body rule, and an
// upload an UploadReply whose success is the server's confirmation. Only
// the downloads keep the raw answer. The files still on the raw functions
// of before are listed in legacy_callers.txt beside this test; the list may
// only shrink.

#include "tests/support/source_scan.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

namespace {

using namespace quendal::test;
using source::code_of;

// Files whose raw answers are downloads (a streamed file), relative to the
// source folder.
const QStringList kByteTransfers = {
    QStringLiteral("communication/fax/fax_settings_api.cpp"),
    QStringLiteral("bench/servcon/bench_servcon.cpp"),
};

// Matches servcon::legacy whatever follows it, or a bare legacy:: before one of the listed
// functions and an opening bracket. The second form catches files that import the namespace, as in
// legacy::send_request("GET", p). A function missing from the list is found only when servcon::
// stands in front of legacy.
const QRegularExpression& legacy_use()
{
    static const QRegularExpression re(
        R"(\bservcon::legacy\b|\blegacy::(send_request_once|send_request|send_form|post_data|patch_jsondata|)"
        R"(create_jsondata|put_jsondata|patch2|patch_data|patch|delete_data|delete_item|delete_file|get_data|)"
        R"(get_file|send_mail)\s*\()");
    return re;
}

// Three signs of a raw answer: the qualified type, an optional HttpResponse, and access through
// .response->. A bare Outcome is left out here, because other code has types of that name; offence
// handles it.
const QRegularExpression& raw_answer()
{
    static const QRegularExpression re(R"(\bservcon::Outcome\b|std::optional<\s*HttpResponse\s*>|\.response->)");
    return re;
}

// Tells whether a file opens the servcon namespace or imports it, which is where an unqualified
// Outcome may mean the request layer's type.
const QRegularExpression& in_servcon()
{
    static const QRegularExpression re(R"(namespace\s+quendal::servcon\b|using\s+namespace\s+(quendal::)?servcon\b)");
    return re;
}

// What a file does that only the request layer may: empty when nothing.
const QRegularExpression& raw_upload()
{
    static const QRegularExpression re(R"(\bsend_multipart\s*\()");
    return re;
}

// Returns the first reason that applies, or an empty string. The order is part of the rule: the
// legacy and send_multipart checks stand before the exit for kByteTransfers, so a download file is
// excused only from the raw answer checks. In fax_settings_api.cpp a servcon::Outcome passes, but
// servcon::legacy::get_data(e) is still reported. The code must have gone through code_of, or a
// comment that mentions a legacy function would count as a use.
QString offence(const QString& rel, const QString& code)
{
    if (legacy_use().match(code).hasMatch())
        return QStringLiteral("uses the raw request functions of before");
    // Not even a download's file: an upload is judged by its confirmation.
    if (raw_upload().match(code).hasMatch())
        return QStringLiteral("uploads with the raw send_multipart, not send_upload or create_file");
    if (kByteTransfers.contains(rel))
        return {};
    if (raw_answer().match(code).hasMatch())
        return QStringLiteral("reads a raw answer of the request layer");
    // "Outcome o = run_backup();" passes in a file that never names the servcon namespace. The
    // same word counts once in_servcon matches anywhere in the file, not just around that line.
    static const QRegularExpression bare_outcome(R"(\bOutcome\b)");
    if (in_servcon().match(code).hasMatch() && bare_outcome.match(code).hasMatch())
        return QStringLiteral("reads a raw answer of the request layer");
    return {};
}

// Reads one path per line and skips blank lines and those starting with #. Paths are compared as
// exact strings with the keys of the scan, so they must be relative to the source folder and
// spelled the same way.
QSet<QString> allowlist()
{
    QFile f(source::root() + QStringLiteral("/tests/core/net/legacy_callers.txt"));
    QSet<QString> out;
    // Without the file there are no exceptions, so no_raw_answers_outside_the_list reports every
    // offence the scan found.
    if (!f.open(QIODevice::ReadOnly))
        return out;
    for (const QString& line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'))) {
        const QString path = line.trimmed();
        if (!path.isEmpty() && !path.startsWith(QLatin1Char('#')))
            out.insert(path);
    }
    return out;
}

} // namespace

// The sources are scanned once in initTestCase, and the two list tests compare the result with the
// allowlist in opposite directions. the_rule_itself checks offence on short snippets and does not
// use the scan.
class TestReplyGuard : public QObject {
    Q_OBJECT

    QHash<QString, QString> offences_; // relative path -> what it does

private Q_SLOTS:
    void initTestCase()
    {
        // A wrong source folder could yield no files at all, and the guard would then pass without
        // having looked at anything.
        QVERIFY2(source::present(QStringLiteral("core/net/servcon.h")), "QUENDAL_SOURCE_DIR names no source folder");
        // The request layer and the tests in this folder are left out of the scan, as the rule is
        // about the code outside them.
        const auto files
            = source::sources([](const QString& rel) { return !source::under(rel, {"core/net/", "tests/core/net/"}); });
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            // A null text fails the test here instead of passing as a file without offences.
            QVERIFY2(!it.value().isNull(), qPrintable(it.key()));
            if (const QString what = offence(it.key(), code_of(it.value())); !what.isEmpty())
                offences_.insert(it.key(), what);
        }
    }

    // The file column matters only for paths in kByteTransfers; the files are not opened, only the
    // snippet is judged. Several rows are pairs that differ in one point, such as create_file read
    // into an optional HttpResponse and into an UploadReply.
    void the_rule_itself_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("offends");
        QTest::newRow("legacy call") << "a/b.cpp" << "auto r = servcon::legacy::post_data(x, y);" << true;
        QTest::newRow("legacy unqualified") << "a/b.cpp" << "const Outcome o = legacy::send_request(\"GET\", p);"
                                            << true;
        QTest::newRow("reply") << "a/b.cpp" << "const servcon::ApiReply r = servcon::post_data(x, y); if (r.ok) {}"
                               << false;
        QTest::newRow("raw type") << "a/b.cpp" << "std::optional<HttpResponse> r = f();" << true;
        QTest::newRow("raw outcome") << "a/b.cpp" << "if (out.response->ok) {}" << true;
        QTest::newRow("servcon outcome") << "a/b.cpp" << "servcon::Outcome o = g();" << true;
        QTest::newRow("own outcome type") << "a/b.cpp" << "Outcome o = run_backup();" << false;
        QTest::newRow("outcome inside servcon") << "a/b.cpp" << "namespace quendal::servcon {\nOutcome o = g();" << true;
        QTest::newRow("comment only") << "a/b.cpp" << "// servcon::legacy::post_data( was here" << false;
        QTest::newRow("download") << "communication/fax/fax_settings_api.cpp"
                                  << "const servcon::Outcome out = servcon::download(p, sink, o);" << false;
        QTest::newRow("download file on legacy")
            << "communication/fax/fax_settings_api.cpp" << "servcon::legacy::get_data(e);" << true;
        QTest::newRow("upload read raw") << "archive/intake/upload_tab.cpp"
                                         << "const std::optional<HttpResponse> r = servcon::create_file(a, b);" << true;
        QTest::newRow("upload reply") << "archive/intake/scanwatch.cpp"
                                      << "const servcon::UploadReply r = servcon::create_file(a, b); if (r.ok) {}"
                                      << false;
        QTest::newRow("raw multipart") << "patient/vaccination/vaccination_api.cpp"
                                       << "out = send_multipart(\"POST\", endpoint, body, options);" << true;
        QTest::newRow("raw multipart beside a download")
            << "communication/fax/fax_settings_api.cpp" << "servcon::send_multipart(\"POST\", e, body);" << true;
        QTest::newRow("upload with reply") << "communication/contacts/contact_api.cpp"
                                           << "const servcon::UploadReply r = servcon::send_upload(\"POST\", e, b);"
                                           << false;
    }

    void the_rule_itself()
    {
        QFETCH(QString, file);
        QFETCH(QString, code);
        QFETCH(bool, offends);
        // The snippet passes through code_of just as a scanned file does, which the "comment only"
        // row depends on. Only whether there is an offence is compared, not which reason was
        // given.
        QCOMPARE(!offence(file, code_of(code)).isEmpty(), offends);
    }

    void no_raw_answers_outside_the_list()
    {
        const QSet<QString> allowed = allowlist();
        QStringList found;
        for (auto it = offences_.cbegin(); it != offences_.cend(); ++it)
            if (!allowed.contains(it.key()))
                found << it.key() + QStringLiteral(": ") + it.value();
        // A QHash has no fixed order, so sorting keeps the failure message the same from run to
        // run.
        found.sort();
        QVERIFY2(found.isEmpty(), qPrintable(QStringLiteral("\n") + found.join(QLatin1Char('\n'))));
    }

    // A listed path without an offence fails the test, whether the file was moved to the new
    // functions, renamed or deleted. If the entry stayed, a later return to the raw functions
    // under that path would go unnoticed.
    void the_list_only_shrinks()
    {
        QStringList stale;
        for (const QString& path : allowlist())
            if (!offences_.contains(path))
                stale << path;
        stale.sort();
        QVERIFY2(stale.isEmpty(),
                 qPrintable(QStringLiteral("no longer on the raw functions, take them off legacy_callers.txt:\n")
                            + stale.join(QLatin1Char('\n'))));
    }
};

QTEST_GUILESS_MAIN(TestReplyGuard)
#include "test_reply_guard.moc"
