// A window that tells the user a message may have gone out keeps its send
// button off until the input changes, through the one SendHold: a window
// with a hold of its own (or none) fails here, named by its file and line.
// Two forms are caught: a window that says a message may have gone out, and
// a window that handles a send whose answer may be lost (it tests unknown()
// or unanswered, says an unclear text, or shows a reply's error() where the
// button comes back) and turns a send button on again. A send button is one
// named send… or labelled „…senden“. Files rightly exempt are listed on
// send_hold_exempt.txt beside this test, each with why.

#include "tests/support/source_scan.h"

#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

namespace {

using namespace quendal::test;
using source::code_of;
using source::line_at;

// The buttons of `text` labelled „…senden“ (the label is a literal, so the
// raw text is read); a check box or a radio button is a choice, not a send.
QSet<QString> labelled_sends(const QString& text)
{
    static const QRegularExpression made(R"(\b(\w+)\s*=\s*[^;=]*?\b(\w*button\w*)\b[^;]*?"[^"\n]*senden[^"\n]*")",
                                         QRegularExpression::CaseInsensitiveOption);
    QSet<QString> out;
    for (auto it = made.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        if (!m.captured(2).contains(QLatin1String("Radio")))
            out.insert(m.captured(1));
    }
    return out;
}

// The line of the first offence in the file's text, or 0.
int offence_line(const QString& text)
{
    const QString code = code_of(text);
    static const QRegularExpression hold(R"(\bSendHold\b)");
    if (hold.match(code).hasMatch())
        return 0;

    // Says that a message may have gone out, in a window.
    static const QRegularExpression says(R"(\b(maybe_sent_text|maybe_delivered_text)\s*\()");
    static const QRegularExpression window(R"(\bQ(Push|Abstract)Button\b)");
    if (const QRegularExpressionMatch m = says.match(code); m.hasMatch() && window.match(code).hasMatch())
        return line_at(code, m.capturedStart());

    // Handles a lost answer somewhere in the file, or shows a reply's error
    // (for a lost answer: the unclear text) in the function at hand.
    static const QRegularExpression lost(
        R"(\bunknown\s*\(\s*\)|\bunanswered\b|\b(unknown_outcome_text|upload_unknown_text|maybe_sent_text|maybe_delivered_text)\s*\()");
    static const QRegularExpression error_shown(R"(\.\s*error\s*\(\s*\)|\berror_text\s*\()");
    const bool file_handles = lost.match(code).hasMatch() || text.contains(QStringLiteral("\"Versand unklar\""));

    const QSet<QString> labelled = labelled_sends(text);
    static const QRegularExpression choice(R"(\b(\w+)\s*=\s*new\s+Q(CheckBox|RadioButton)\b)");
    QSet<QString> choices;
    for (auto it = choice.globalMatch(code); it.hasNext();)
        choices.insert(it.next().captured(1));
    static const QRegularExpression named(R"(send(?!er))", QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression enables(R"(\b(\w+)\s*(?:->|\.)\s*setEnabled\s*\(\s*(?!false\s*\)))");

    // A function: up to a closing brace in the first column.
    static const QRegularExpression function_end(R"(\n\}[^\n]*)");
    qsizetype start = 0;
    while (start < code.size()) {
        const QRegularExpressionMatch e = function_end.match(code, start);
        const qsizetype end = e.hasMatch() ? e.capturedEnd() : code.size();
        const QString function = code.mid(start, end - start);
        if (file_handles || error_shown.match(function).hasMatch()) {
            for (auto it = enables.globalMatch(function); it.hasNext();) {
                const QRegularExpressionMatch m = it.next();
                const QString button = m.captured(1);
                if (choices.contains(button) || !(labelled.contains(button) || named.match(button).hasMatch()))
                    continue;
                return line_at(code, start + m.capturedStart());
            }
        }
        start = end;
    }
    return 0;
}

// send_hold_exempt.txt: "path why", one a line; # starts a comment.
QMap<QString, QString> exempt()
{
    QMap<QString, QString> out;
    QFile f(source::root() + QStringLiteral("/tests/core/ui/send_hold_exempt.txt"));
    if (!f.open(QIODevice::ReadOnly))
        return out;
    for (const QString& raw : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const qsizetype space = line.indexOf(QLatin1Char(' '));
        out.insert(line.left(space), space < 0 ? QString() : line.mid(space + 1).trimmed());
    }
    return out;
}

} // namespace

class TestSendHoldGuard : public QObject {
    Q_OBJECT

    QMap<QString, int> found_; // file → line, over the whole tree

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
        QTest::newRow("lost answer tested, send back on")
            << "void W::done(const ApiReply& r)\n{\n    send_->setEnabled(!sending_);\n    if (r.unknown())\n"
               "        warn(r.error());\n}\n"
            << true;
        QTest::newRow("labelled, lost answer in another function")
            << "W::W()\n{\n    mail_ = new QPushButton(tr(\"Per E-Mail senden\"));\n}\n"
               "void W::sent()\n{\n    mail_->setEnabled(on);\n}\n"
               "void W::told(const ApiReply& r)\n{\n    if (r.unanswered)\n        return;\n}\n"
            << true;
        QTest::newRow("labelled, own unclear title")
            << "void W::build()\n{\n    test_ = new QPushButton(tr(\"Test-SMS senden\"), group);\n"
               "    test_->setEnabled(on);\n}\nvoid W::told()\n{\n    msg::warning(this, t, tr(\"Versand unklar\"));\n}\n"
            << true;
        QTest::newRow("reply's error shown where the button comes back")
            << "void W::send()\n{\n    run([this](ApiReply reply) {\n        send_->setEnabled(contact_ok_);\n"
               "        if (!reply.ok)\n            msg::warning(this, reply.error());\n    });\n}\n"
            << true;
        QTest::newRow("reply's error in another function")
            << "void W::a()\n{\n    send_->setEnabled(true);\n}\nvoid W::b(const ApiReply& r)\n{\n    say(r.error());\n}\n"
            << false;
        QTest::newRow("only turned off")
            << "void W::done(const ApiReply& r)\n{\n    send_->setEnabled(false);\n    if (r.unknown())\n        warn();\n}\n"
            << false;
        QTest::newRow("sender field, no send button")
            << "void W::f(const ApiReply& r)\n{\n    sender_->setEnabled(admin_);\n    if (r.unknown())\n        warn();\n}\n"
            << false;
        QTest::newRow("check box labelled senden")
            << "void W::f(const ApiReply& r)\n{\n    send_ = new QCheckBox(tr(\"Als Aufgabe senden\"));\n"
               "    send_->setEnabled(chosen);\n    if (r.unknown())\n        warn();\n}\n"
            << false;
        QTest::newRow("held, lost answer tested")
            << "void W::done(const ApiReply& r)\n{\n    if (r.unknown())\n        hold_->hold();\n"
               "    send_->setEnabled(true);\n}\nSendHold* hold_;\n"
            << false;
    }

    void the_rule_itself()
    {
        QFETCH(QString, code);
        QFETCH(bool, offence);
        QCOMPARE(offence_line(code) > 0, offence);
    }

    void every_window_holds()
    {
        QVERIFY2(source::present(QStringLiteral("core/ui/send_hold.h")), "QUENDAL_SOURCE_DIR names no source folder");
        const QMap<QString, QString> allowed = exempt();
        QStringList found;
        const auto files = source::sources([](const QString& rel) { return !source::under(rel, {"core/", "tests/", "bench/"}); },
                                           {QStringLiteral("*.cpp")});
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            const QString& rel = it.key();
            QVERIFY2(!it.value().isNull(), qPrintable(rel));
            const int line = offence_line(it.value());
            if (line == 0)
                continue;
            found_.insert(rel, line);
            if (!allowed.contains(rel))
                found << QStringLiteral("%1:%2").arg(rel).arg(line);
        }
        found.sort();
        QVERIFY2(found.isEmpty(),
                 qPrintable(QStringLiteral("handles a send without answer, or says it may have gone out, without SendHold:\n")
                            + found.join(QLatin1Char('\n'))));
    }

    // An exemption whose file no longer offends (or is gone) comes off the list.
    void the_exemptions_hold()
    {
        QStringList stale;
        const QMap<QString, QString> allowed = exempt();
        for (auto it = allowed.cbegin(); it != allowed.cend(); ++it) {
            if (it.value().isEmpty())
                stale << it.key() + QStringLiteral(": no reason given");
            else if (!found_.contains(it.key()))
                stale << it.key() + QStringLiteral(": no longer caught");
        }
        QVERIFY2(stale.isEmpty(), qPrintable(QStringLiteral("send_hold_exempt.txt:\n") + stale.join(QLatin1Char('\n'))));
    }
};

QTEST_GUILESS_MAIN(TestSendHoldGuard)
#include "test_send_hold_guard.moc"
