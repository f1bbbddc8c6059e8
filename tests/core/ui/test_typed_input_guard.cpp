// A dialog class that holds a text field takes part in the unsaved-input
// question: it derives from unsaved::InputDialog or offers
// has_unsaved_input() itself (and asks in its reject()). One that does
// neither fails here, named by its header and class, unless
// typed_input_exempt.txt beside this test lists it with why. The list may
// only shrink: an entry whose class now takes part, or is gone, fails too.

#include "tests/support/source_scan.h"

#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

namespace {

using namespace quendal::test;
using source::code_of;

struct Dialog {
    QString name;
    bool takes_part = false;
    bool has_text = false;
};

const QRegularExpression& text_field()
{
    static const QRegularExpression re(R"(\bQ(LineEdit|PlainTextEdit|TextEdit)\b)");
    return re;
}

// The dialog classes `header` declares, with what their declaration and
// their constructors in `source` hold.
QList<Dialog> dialogs_of(const QString& header, const QString& source)
{
    const QString code = code_of(header);
    const QString body_code = code_of(source);
    static const QRegularExpression decl(
        R"(\bclass\s+(\w+)\s*(?:final\s*)?:\s*public\s+((?:quendal::)?(?:unsaved::)?InputDialog|QDialog)\b[^{;]*\{)");
    QList<Dialog> out;
    for (auto it = decl.globalMatch(code); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        Dialog d;
        d.name = m.captured(1);
        const qsizetype open = m.capturedEnd() - 1;
        const qsizetype end = source::block_end(code, open);
        const QString body = code.mid(open, end < 0 ? -1 : end - open);
        d.takes_part = m.captured(2).endsWith(QLatin1String("InputDialog"))
            || body.contains(QRegularExpression(QStringLiteral(R"(\bhas_unsaved_input\s*\()")));
        d.has_text = text_field().match(body).hasMatch();
        // The constructors: what they make counts as the class's.
        const QRegularExpression ctor(QStringLiteral(R"(\b%1::%1\s*\()").arg(d.name));
        for (auto c = ctor.globalMatch(body_code); c.hasNext() && !d.has_text;) {
            const qsizetype brace = body_code.indexOf(QLatin1Char('{'), c.next().capturedEnd());
            const qsizetype close = brace < 0 ? -1 : source::block_end(body_code, brace);
            if (close > brace && text_field().match(body_code.mid(brace, close - brace)).hasMatch())
                d.has_text = true;
        }
        out << d;
    }
    return out;
}

// typed_input_exempt.txt: "path:Class why", one a line; # starts a comment.
QMap<QString, QString> exempt()
{
    QMap<QString, QString> out;
    QFile f(source::root() + QStringLiteral("/tests/core/ui/typed_input_exempt.txt"));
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

class TestTypedInputGuard : public QObject {
    Q_OBJECT

    QSet<QString> found_; // "path:Class" of every dialog with text that takes no part

private Q_SLOTS:
    void the_rule_itself_data()
    {
        QTest::addColumn<QString>("header");
        QTest::addColumn<QString>("source");
        QTest::addColumn<bool>("offence");
        QTest::newRow("field member, plain dialog")
            << "class D : public QDialog {\n    QLineEdit* name_ = nullptr;\n};\n" << "" << true;
        QTest::newRow("field made in the constructor")
            << "class D : public QDialog {\n    Q_OBJECT\n};\n"
            << "D::D(QWidget* p) : QDialog(p)\n{\n    auto* t = new QPlainTextEdit(this);\n}\n" << true;
        QTest::newRow("field in another class's constructor")
            << "class D : public QDialog {\n};\n" << "E::E()\n{\n    new QLineEdit(this);\n}\n" << false;
        QTest::newRow("input dialog")
            << "class D : public unsaved::InputDialog {\n    QLineEdit* name_ = nullptr;\n};\n" << "" << false;
        QTest::newRow("own question")
            << "class D final : public QDialog {\n    QTextEdit* t_;\npublic:\n    Q_INVOKABLE bool has_unsaved_input() const;\n};\n"
            << "" << false;
        QTest::newRow("no text field") << "class D : public QDialog {\n    QComboBox* c_;\n};\n" << "" << false;
        QTest::newRow("field only in a comment")
            << "class D : public QDialog {\n    // no QLineEdit here\n};\n" << "" << false;
    }

    void the_rule_itself()
    {
        QFETCH(QString, header);
        QFETCH(QString, source);
        QFETCH(bool, offence);
        const QList<Dialog> found = dialogs_of(header, source);
        QCOMPARE(found.size(), 1);
        QCOMPARE(found.first().has_text && !found.first().takes_part, offence);
    }

    void every_dialog_with_text_takes_part()
    {
        QVERIFY2(source::present(QStringLiteral("core/ui/unsaved_input.h")), "QUENDAL_SOURCE_DIR names no source folder");
        const auto headers = source::sources([](const QString& rel) { return !source::under(rel, {"tests/", "bench/"}); },
                                             {QStringLiteral("*.h")});
        const QMap<QString, QString> allowed = exempt();
        QStringList offending;
        for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
            QVERIFY2(!it.value().isNull(), qPrintable(it.key()));
            QString cpp = it.key();
            cpp.chop(2);
            QFile f(source::root() + QLatin1Char('/') + cpp + QStringLiteral(".cpp"));
            const QString source = f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
            for (const Dialog& d : dialogs_of(it.value(), source)) {
                if (!d.has_text || d.takes_part)
                    continue;
                const QString id = it.key() + QLatin1Char(':') + d.name;
                found_.insert(id);
                if (!allowed.contains(id))
                    offending << id;
            }
        }
        offending.sort();
        for (const QString& o : std::as_const(offending)) // the whole list: the failure text is cut short
            qWarning("%s", qPrintable(o));
        QVERIFY2(offending.isEmpty(),
                 qPrintable(QStringLiteral("a dialog with a text field that asks nothing before its input is thrown "
                                           "away (derive from unsaved::InputDialog):\n")
                            + offending.join(QLatin1Char('\n'))));
    }

    // The list only shrinks: an entry without reason, or whose class takes
    // part now (or is gone), comes off.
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
        QVERIFY2(stale.isEmpty(), qPrintable(QStringLiteral("typed_input_exempt.txt:\n") + stale.join(QLatin1Char('\n'))));
    }
};

QTEST_GUILESS_MAIN(TestTypedInputGuard)
#include "test_typed_input_guard.moc"
