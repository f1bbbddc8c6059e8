/*
 * Checks the exact text that path segments, whole paths and query strings become in a URL. Qt Test
 * runs segment() once per row of segment_data(); path() and query() compare fixed results.
 */
#include "core/net/urlcodec.h"

#include <QTest>

using namespace quendal;

class TestUrlCodec : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void segment_data()
    {
        QTest::addColumn<QString>("in");
        QTest::addColumn<QString>("out");
        QTest::newRow("blank") << "Max Muster" << "Max%20Muster";
        QTest::newRow("slash") << "a/b" << "a%2Fb";
        QTest::newRow("question") << "wer?" << "wer%3F";
        QTest::newRow("hash") << "#1" << "%231";
        QTest::newRow("percent") << "100%" << "100%25";
        QTest::newRow("ampersand") << "A&B" << "A%26B";
        QTest::newRow("plus") << "a+b" << "a%2Bb";
        QTest::newRow("umlauts") << "Müller-Weiß" << "M%C3%BCller-Wei%C3%9F";
        // A bare "." or ".." is a relative step in a URL path, so its dots are escaped although
        // they are unreserved.
        QTest::newRow("dotdot") << ".." << "%2E%2E";
        QTest::newRow("dot") << "." << "%2E";
        QTest::newRow("file name keeps dots") << "scan.2024.pdf" << "scan.2024.pdf";
        QTest::newRow("unreserved") << "A-z_0.9~" << "A-z_0.9~";
        QTest::newRow("empty") << "" << "";
    }

    void segment()
    {
        QFETCH(QString, in);
        QFETCH(QString, out);
        QCOMPARE(encode_segment(in), out);
    }

    // The joining slashes stay literal; the segment rules apply within each part.
    void path() { QCOMPARE(encode_path({"patfiles", "12 3", ".."}), QString("patfiles/12%203/%2E%2E")); }

    void query()
    {
        QueryBuilder q;
        // The invalid QVariant drops "leer" entirely, whereas 0 is a real value and stays as
        // "skip=0".
        q.add("skip", 0).add("limit", 200).add("search", "Müller & Co #1").add("force", true).add("leer", QVariant());
        QCOMPARE(q.toString(), QString("skip=0&limit=200&search=M%C3%BCller%20%26%20Co%20%231&force=true"));
        QCOMPARE(QueryBuilder().withQuestionMark(), QString());
        // Keys are escaped too, otherwise the "=" in "a=b" would read as the separator.
        QCOMPARE(QueryBuilder().add("a=b", "c").withQuestionMark(), QString("?a%3Db=c"));
    }
};

QTEST_GUILESS_MAIN(TestUrlCodec)
#include "test_urlcodec.moc"
