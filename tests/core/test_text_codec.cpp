// Text of unnamed charset: UTF-8 when valid, else Windows-1252; and no
// other file falls back to plain Latin-1 when UTF-8 fails (which drops
// "€", "„", "“" and "–" to invisible control codes).
#include "core/text_codec.h"
#include "tests/support/source_scan.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

using namespace quendal;

namespace {

// A UTF-8 decoder's failure answered with Latin-1.
const QRegularExpression& latin1_fallback()
{
    // After hasError() and an optional closing parenthesis comes a question mark, or an optional
    // brace and return, then at most 60 characters up to a Latin-1 name. Those characters may not
    // include a semicolon or a brace, which keeps the match within one statement. The expression
    // is static, so the scan over many files builds it once.
    static const QRegularExpression re(
        QStringLiteral(R"(hasError\(\)\s*\)?\s*(\?|\{?\s*(return)?)[^;{}]{0,60}?(fromLatin1|Latin1))"));
    return re;
}

} // namespace

class TestTextCodec : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void decodes_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("utf-8") << QByteArray("Gru\xC3\x9F \xE2\x82\xAC") << QStringLiteral("Gruß €");
        // The bytes 0xDF 0x93 would form a valid UTF-8 pair by themselves, but the lone 0x80 is
        // invalid. One bad byte sends the whole text to Windows-1252, so 0xDF reads as ß and 0x93
        // as the closing quote.
        QTest::newRow("windows-1252") << QByteArray("Preis 5 \x80 \x96 \x84Gru\xDF\x93")
                                      << QStringLiteral("Preis 5 € – „Gruß“");
        // 0x81, 0x8D, 0x8F, 0x90, 0x9D have no sign: kept, not lost
        QTest::newRow("free bytes") << QByteArray("a\x81z\x9D") << QStringLiteral("a\u0081z\u009D");
        // 0xC3 opens a two-byte sequence whose second byte is absent, so the text is not valid
        // UTF-8 and the byte is read as a single character.
        QTest::newRow("cut utf-8 sequence") << QByteArray("\xC3") << QStringLiteral("Ã");
    }
    void decodes()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        QCOMPARE(text::utf8_or_1252(bytes), text);
    }

    // Samples for the pattern itself, so that an empty result of the source scan below means
    // something.
    void the_rule_itself_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("offends");
        QTest::newRow("ternary") << "return utf8.hasError() ? QString::fromLatin1(text).toUtf8() : text;" << true;
        QTest::newRow("branch") << "if (dec.hasError())\n        return QString::fromLatin1(bytes);" << true;
        QTest::newRow("decoder") << "if (d.hasError()) { QStringDecoder l(QStringConverter::Latin1);" << true;
        QTest::newRow("shared helper") << "if (dec.hasError())\n        return text::windows_1252(bytes);" << false;
        // The semicolon after the throw ends the stretch the pattern may cross, so the later,
        // unrelated fromLatin1 is not counted.
        QTest::newRow("refused") << "if (utf8.hasError())\n        throw Error(tr(\"kein UTF-8\"));\nQString::fromLatin1(x);"
                                 << false;
    }
    void the_rule_itself()
    {
        QFETCH(QString, code);
        QFETCH(bool, offends);
        QCOMPARE(latin1_fallback().match(code).hasMatch(), offends);
    }

    void no_latin1_fallback_in_the_sources()
    {
        // Without this check a wrong source folder could leave nothing to scan, and the test would
        // pass unnoticed.
        QVERIFY2(test::source::present(QStringLiteral("core/text_codec.h")), "QUENDAL_SOURCE_DIR names no source folder");
        QStringList found;
        const auto files = test::source::sources([](const QString& rel) {
            return test::source::under(rel, {"core/", "archive/", "patient/", "forms/", "communication/", "organisation/",
                                             "administration/", "app/", "tools/"});
        });
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            // A null text would never match the pattern, so it fails here with its path instead of
            // passing as a file without a fallback.
            QVERIFY2(!it.value().isNull(), qPrintable(it.key()));
            if (latin1_fallback().match(it.value()).hasMatch())
                found << it.key();
        }
        // Offenders are collected first, so one run names them all.
        QVERIFY2(found.isEmpty(), qPrintable(QStringLiteral("Latin-1 statt text::utf8_or_1252: ") + found.join(u", ")));
    }
};

QTEST_GUILESS_MAIN(TestTextCodec)
#include "test_text_codec.moc"
