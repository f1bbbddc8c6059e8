// A window that tells the user a message may have gone out keeps its send
// button off until the input changes, through the one SendHold: a window
// with a hold of its own (or none) fails here, named by its file.

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

namespace {

QString source_dir()
{
    return qEnvironmentVariable("QUENDAL_SOURCE_DIR");
}

bool skipped(const QString& rel)
{
    return rel.startsWith(QLatin1String("core/")) || rel.startsWith(QLatin1String("tests/"))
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

// True when the code is a window that says "may have gone out" without the hold.
bool offends(const QString& code)
{
    static const QRegularExpression says(R"(\b(maybe_sent_text|maybe_delivered_text)\s*\()");
    static const QRegularExpression window(R"(\bQ(Push|Abstract)Button\b)");
    static const QRegularExpression hold(R"(\bSendHold\b)");
    return says.match(code).hasMatch() && window.match(code).hasMatch() && !hold.match(code).hasMatch();
}

} // namespace

class TestSendHoldGuard : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void the_rule_itself_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("offence");
        QTest::newRow("own flag") << "QPushButton* b; maybe_sent = true; msg::warning(this, edit::maybe_sent_text(w));"
                                  << true;
        QTest::newRow("held") << "QPushButton* b; hold_->hold(); msg::warning(this, maybe_delivered_text()); "
                                 "SendHold* hold_;"
                              << false;
        QTest::newRow("no window") << "return SendResult::maybe_sent(send::maybe_delivered_text());" << false;
        QTest::newRow("comment only") << "QPushButton* b; // edit::maybe_sent_text(w) is said elsewhere" << false;
    }

    void the_rule_itself()
    {
        QFETCH(QString, code);
        QFETCH(bool, offence);
        QCOMPARE(offends(code_of(code)), offence);
    }

    void every_window_holds()
    {
        QVERIFY2(!source_dir().isEmpty() && QFile::exists(source_dir() + QStringLiteral("/core/ui/send_hold.h")),
                 "QUENDAL_SOURCE_DIR names no source folder");
        const QDir root(source_dir());
        QStringList found;
        QDirIterator it(source_dir(), {QStringLiteral("*.cpp")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QString rel = root.relativeFilePath(path);
            if (skipped(rel))
                continue;
            QFile f(path);
            QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(rel));
            if (offends(code_of(QString::fromUtf8(f.readAll()))))
                found << rel;
        }
        found.sort();
        QVERIFY2(found.isEmpty(), qPrintable(QStringLiteral("says a message may have gone out without SendHold:\n")
                                             + found.join(QLatin1Char('\n'))));
    }
};

QTEST_GUILESS_MAIN(TestSendHoldGuard)
#include "test_send_hold_guard.moc"
