// No window waits for its save. There is no blocking save any more (the
// compiler keeps it so); what it cannot see is a window that starts an
// asynchronous save, creation or delete and then spins an event loop of its
// own until the answer came: the window seems alive, yet its code is held
// and every click queued meanwhile runs inside the wait.

#include "tests/support/source_scan.h"

#include <QRegularExpression>
#include <QTest>

namespace {

using namespace quendal::test;

// Whether the code starts an asynchronous write of the save helper and waits
// for it in a loop of its own.
bool waits_for_async_write(const QString& code)
{
    static const QRegularExpression starts(R"(\b(save_async|create_async|create_in_dialog|edit_in_dialog|delete_async)\s*\()");
    static const QRegularExpression waits(R"(\bQEventLoop\b|\bprocessEvents\s*\(|\bqWaitFor\s*\()");
    return starts.match(code).hasMatch() && waits.match(code).hasMatch();
}

} // namespace

class TestBlockingSave : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void the_rule_itself_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("offends");
        QTest::newRow("loop after save") << "edit_.save_async(this, now, r, l, done);\nQEventLoop loop; loop.exec();"
                                         << true;
        QTest::newRow("events after create") << "edit::create_async(this, c, done);\nwhile (!got) qApp->processEvents();"
                                             << true;
        QTest::newRow("async only") << "edit_.save_async(this, now, route, labels, done);" << false;
        QTest::newRow("loop without save") << "QEventLoop loop; loop.exec();" << false;
        QTest::newRow("comment") << "edit_.save_async(this, now, r, l, done);\n// QEventLoop loop; was here" << false;
    }

    void the_rule_itself()
    {
        QFETCH(QString, code);
        QFETCH(bool, offends);
        QCOMPARE(waits_for_async_write(source::code_of(code)), offends);
    }

    void no_window_waits_for_its_save()
    {
        QVERIFY2(source::present(QStringLiteral("core/edit/record_edit.h")), "QUENDAL_SOURCE_DIR names no source folder");
        QStringList found;
        const auto files = source::sources(
            [](const QString& rel) { return !source::under(rel, {"core/edit/", "tests/", "bench/"}); },
            {QStringLiteral("*.cpp")});
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            if (waits_for_async_write(source::code_of(it.value())))
                found << it.key() + QStringLiteral(": waits for its save in an event loop of its own; answer in the callback");
        found.sort();
        QVERIFY2(found.isEmpty(), qPrintable(QStringLiteral("\n") + found.join(QLatin1Char('\n'))));
    }
};

QTEST_GUILESS_MAIN(TestBlockingSave)
#include "test_blocking_save.moc"
