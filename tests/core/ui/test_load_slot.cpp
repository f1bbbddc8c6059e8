// The place for content being read, and the worker read whose answer only
// reaches the newest question of a receiver that still exists.

#include "core/ui/load_slot.h"
#include "core/worker_keeper.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <memory>
#include <semaphore>

using namespace quendal;

namespace {

// A receiver with its token, as a window holds them.
class Reader : public QObject {
public:
    JobToken token;
    QStringList got;
};

} // namespace

class TestLoadSlot : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cleanup() { QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(20))); }

    // Loading, failed with its reason and the button, done; again loading
    // after a retry takes the button away.
    void states()
    {
        QWidget host;
        auto* slot = new LoadSlot(&host);
        host.show();
        QCOMPARE(slot->state(), LoadSlot::State::Idle);
        QVERIFY(!slot->isVisible());

        slot->loading();
        QCOMPARE(slot->state(), LoadSlot::State::Loading);
        QVERIFY(slot->isVisible());
        QCOMPARE(slot->text(), QString("Wird geladen …"));
        QVERIFY(!slot->retry_button()->isVisible());

        // A reason from the server stays text, never markup.
        const QString reason = "Die Verbindung brach vor dem Ende der Antwort ab. <b>x</b>";
        slot->failed(reason);
        QCOMPARE(slot->state(), LoadSlot::State::Failed);
        QCOMPARE(slot->text(), reason);
        QCOMPARE(slot->findChild<QLabel*>()->textFormat(), Qt::PlainText);
        QVERIFY(slot->retry_button()->isVisible());
        QCOMPARE(slot->retry_button()->text(), QString("Erneut laden"));

        QSignalSpy retry(slot, &LoadSlot::retry);
        QTest::mouseClick(slot->retry_button(), Qt::LeftButton);
        QCOMPARE(retry.size(), 1);

        slot->loading("Befunde werden geladen …");
        QCOMPARE(slot->text(), QString("Befunde werden geladen …"));
        QVERIFY(!slot->retry_button()->isVisible());

        slot->done();
        QCOMPARE(slot->state(), LoadSlot::State::Done);
        QVERIFY(!slot->isVisible());
    }

    // Two reads for two patients: the older one answers last and is dropped.
    void newest_read_wins()
    {
        Reader reader;
        std::binary_semaphore release_first(0);
        read_newest<QString>(&reader, reader.token, [&release_first] {
            release_first.acquire();
            return QStringLiteral("1001");
        }, [&reader](QString r) { reader.got << r; });
        read_newest<QString>(&reader, reader.token, [] { return QStringLiteral("1002"); },
                             [&reader](QString r) { reader.got << r; });
        QTRY_COMPARE_WITH_TIMEOUT(reader.got, QStringList{"1002"}, 10000);
        release_first.release();
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(20)));
        QCoreApplication::processEvents();
        QCOMPARE(reader.got, QStringList{"1002"});

        // invalidate() drops a running read's answer too.
        read_newest<QString>(&reader, reader.token, [] { return QStringLiteral("1003"); },
                             [&reader](QString r) { reader.got << r; });
        reader.token.invalidate();
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(20)));
        QCoreApplication::processEvents();
        QCOMPARE(reader.got, QStringList{"1002"});
    }

    // The window closed while its read ran: the answer reaches nothing.
    void deleted_receiver_gets_nothing()
    {
        auto delivered = std::make_shared<std::atomic<int>>(0);
        std::binary_semaphore release(0);
        auto* reader = new Reader;
        read_newest<int>(reader, reader->token, [&release] {
            release.acquire();
            return 1;
        }, [delivered](int) { ++*delivered; });
        delete reader;
        release.release();
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(20)));
        QCoreApplication::processEvents();
        QCOMPARE(delivered->load(), 0);
    }
};

QTEST_MAIN(TestLoadSlot)
#include "test_load_slot.moc"
