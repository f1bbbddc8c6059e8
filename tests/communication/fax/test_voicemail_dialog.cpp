/*
 * Drives the voicemail dialog end to end against an in-process fake HTTP server, with message
 * boxes captured by a hook and sound sent to a fake sink. A test first registers the server's
 * answers, then opens the dialog for a task id and waits for its record to load, then clicks
 * buttons and compares texts, captured boxes or samples. Routes must be in place before the dialog
 * opens, because opening it triggers the request. Server, configuration, hook, player and registry
 * are shared across tests, so per-test setup and teardown reset what would leak.
 */
#include "communication/fax/voicemail_dialog.h"
#include "core/audio.h"
#include "core/messages.h"
#include "core/registry.h"
#include "core/registry_keys.h"
#include "core/session/config.h"
#include "core/worker_keeper.h"
#include "communication/communication_register.h"
#include "tests/support/audio_fixtures.h"
#include "tests/support/fakeserver.h"

#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTest>
#include <QSignalSpy>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::Reply;
namespace sound = quendal::test::sound;

namespace {

// Base record that tests serve as it is or with some keys replaced. Topic and caller name contain
// markup characters so that missing escaping would show, and the null transcript with an error
// exercises the fallback text. Its id 7, not the task id, appears in the transcribe and audio
// routes.
QJsonObject message_record()
{
    return QJsonObject{{"id", 7},
                       {"received", "2026-03-02T14:05:33"},
                       {"topic_label", "<b>Rezept</b> & mehr"},
                       {"duration", 21},
                       {"caller", "0761 5551001"},
                       {"caller_name", "Müller <Anna>"},
                       {"match_note", "Name genannt"},
                       {"summary", "Braucht ein Rezept."},
                       {"transcript", QJsonValue()},
                       {"status", "fehler"},
                       {"error", "Zeitüberschreitung"},
                       {"audio", true},
                       {"details", QJsonObject{}}};
}

} // namespace

class TestVoicemailDialog : public QObject {
    Q_OBJECT

    FakeServer server;
    QTemporaryDir dir;
    // Message boxes requested during the current test, in order of appearance.
    QList<msg::Request> boxes;

    // Returns the dialog once loading has ended. QTRY_VERIFY leaves its function with a bare
    // return on failure, which a function returning a pointer can't contain, hence the void
    // lambda. After a timeout the failure is recorded, but the dialog is still returned and the
    // calling test carries on.
    std::unique_ptr<VoicemailDialog> open(qint64 task)
    {
        auto d = std::make_unique<VoicemailDialog>(nullptr, task);
        [&] { QTRY_VERIFY(d->loaded()); }();
        return d;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(server.start());
        config::update_config({{"base_url", server.baseUrl()}});
    }

    // Qt Test runs this before each test function and again before each data row, so routes,
    // request log and boxes start empty every time.
    void init()
    {
        server.resetRoutes();
        server.clearLog();
        boxes.clear();
        // Answering Ok from the hook lets the dialog code continue without a user.
        msg::set_hook([this](const msg::Request& r) {
            boxes << r;
            return QMessageBox::Ok;
        });
    }

    // Runs after failed tests as well. Playback ends before the sink factory is replaced, and
    // waiting for idle workers keeps a late request from reaching the next test's routes.
    void cleanup()
    {
        audio::player::stop();
        audio::set_sink_factory({});
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10)));
    }

    void recordShownLiterally()
    {
        server.on("GET", "voicemails/by-task/41", Reply::json(message_record()));
        auto d = open(41);
        QCOMPARE(d->windowTitle(), QString("Nachricht auf dem Anrufbeantworter"));
        // The label is rich text: the bold tags come from the dialog, while those in the record
        // arrive escaped. The timestamp 2026-03-02T14:05:33 becomes 02.03.2026 14:05, dropping the
        // seconds.
        QCOMPARE(d->heading()->text(),
                 QString("<b>&lt;b&gt;Rezept&lt;/b&gt; &amp; mehr</b> · 02.03.2026 14:05 · 21 s · Rufnummer 0761 5551001 "
                         "(Müller &lt;Anna&gt;)"));
        QCOMPARE(d->transcript()->toPlainText(), QString("Nicht transkribiert: Zeitüberschreitung"));
        QVERIFY(d->listen_button()->isEnabled());
        QVERIFY(d->transcribe_button()->isEnabled());
        // These labels are found by searching the child widgets, so the checks depend on their
        // text but not on their position.
        QStringList texts;
        for (QLabel* l : d->findChildren<QLabel*>())
            texts << l->text();
        QVERIFY(texts.contains("Zuordnung: Name genannt"));
        QVERIFY(texts.contains("Kurz: Braucht ein Rezept."));
        QVERIFY(texts.contains("Maschinell transkribiert. Namen, Zahlen und Medikamente bitte beim Anhören prüfen."));
    }

    void variants_data()
    {
        QTest::addColumn<QJsonObject>("changes");
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("listen");
        QTest::addColumn<bool>("transcribe"); // present and enabled
        QTest::addColumn<QStringList>("warnings");
        QTest::addColumn<QString>("transcript");
        // Each of the three entries, the emergency flag, the aborted status and the note, yields
        // one warning, in the order the row below expects.
        const QJsonObject ki{{"source", "ki-telefon"}, {"ki", QJsonObject{{"emergency_hint", true}, {"status", "aborted"}}}, {"ki_note", "Rückruf erbeten"}};
        QTest::newRow("no audio") << QJsonObject{{"audio", false}, {"status", "leer"}} << "Nachricht auf dem Anrufbeantworter"
                                  << false << false << QStringList{} << "Es wurde nichts gesprochen.";
        QTest::newRow("new") << QJsonObject{{"status", "neu"}} << "Nachricht auf dem Anrufbeantworter" << true << true << QStringList{}
                             << "Die Transkription folgt, sobald der KI-Server erreichbar ist.";
        QTest::newRow("ki conversation")
            << QJsonObject{{"details", ki}, {"transcript", "KI: Guten Tag"}} << "Gespräch mit dem KI-Telefon" << true << false
            << QStringList{"Der Anrufer hat etwas gesagt, das nach einem Notfall klingen kann. Das KI-Telefon hat auf 112 und 116117 hingewiesen.",
                           "Das Gespräch wurde vor dem Ende abgebrochen (aufgelegt oder Störung).", "Rückruf erbeten"}
            << "KI: Guten Tag";
    }

    void variants()
    {
        QFETCH(QJsonObject, changes);
        QFETCH(QString, title);
        QFETCH(bool, listen);
        QFETCH(bool, transcribe);
        QFETCH(QStringList, warnings);
        QFETCH(QString, transcript);
        QJsonObject r = message_record();
        // Replaces top-level keys only: a row that sets details swaps the whole object, and keys
        // it omits keep the base value, such as the status "fehler" in the conversation row.
        for (auto it = changes.begin(); it != changes.end(); ++it)
            r.insert(it.key(), it.value());
        server.on("GET", "voicemails/by-task/42", Reply::json(r));
        auto d = open(42);
        QCOMPARE(d->windowTitle(), title);
        // The listen button must exist in every row, disabled when there is no audio. The
        // transcribe button may be null, so its check tests the pointer first.
        QCOMPARE(d->listen_button()->isEnabled(), listen);
        if (!listen)
            QCOMPARE(d->listen_button()->toolTip(), QString("Die Aufnahme ist nach Ablauf der Aufbewahrungsfrist gelöscht."));
        QCOMPARE(d->transcribe_button() && d->transcribe_button()->isEnabled(), transcribe);
        QCOMPARE(d->warnings(), warnings);
        QCOMPARE(d->transcript()->toPlainText(), transcript);
    }

    // A failed request also counts as loaded, otherwise open() would time out. For a 404 the
    // dialog shows its own text instead of the server's "weg", and creates no listen button.
    void unreadableRecord()
    {
        server.on("GET", "voicemails/by-task/43", Reply::error(404, "weg"));
        auto d = open(43);
        QCOMPARE(d->error_text(), QString("Der Kalvoria-Server kennt diese Funktion noch nicht. Bitte den Server aktualisieren."));
        QVERIFY(!d->listen_button());
    }

    void transcribeAnswers()
    {
        server.on("GET", "voicemails/by-task/44", Reply::json(message_record()));
        // The first answer carries a message to display; the second is an empty object, which
        // leads to the default text "Beauftragt.".
        server.on("POST", "voicemails/7/transcribe").sequence({Reply::json(QJsonObject{{"message", "Läuft."}}), Reply::json(QJsonObject{})});
        auto d = open(44);
        QSignalSpy done(d.get(), &VoicemailDialog::transcribe_finished);
        d->transcribe_button()->click();
        // Waiting for the first answer before clicking again keeps the two replies in sequence.
        QTRY_COMPARE(done.size(), 1);
        d->transcribe_button()->click();
        QTRY_COMPARE(done.size(), 2);
        QCOMPARE(boxes.size(), 2);
        QCOMPARE(boxes[0].text, QString("Läuft."));
        QCOMPARE(boxes[0].title, QString("Nachricht auf dem Anrufbeantworter"));
        QCOMPARE(boxes[1].text, QString("Beauftragt."));
    }

    // The recording plays in the client: downloaded, decoded, converted to
    // the device's rate; closing the dialog stops it.
    void listenPlaysAndCloseStops()
    {
        const QString wav = dir.filePath("call.wav");
        QVERIFY(sound::write_wav16(wav, sound::tone(30.0, 8000, 300.0), 8000));
        QFile f(wav);
        QVERIFY(f.open(QIODevice::ReadOnly));
        server.on("GET", "voicemails/by-task/45", Reply::json(message_record()));
        server.on("GET", "voicemails/7/audio", Reply::raw(f.readAll(), "audio/wav"));
        auto shared = std::make_shared<audio::FakeAudioSink::Shared>();
        audio::set_sink_factory([shared] {
            return std::make_unique<audio::FakeAudioSink>(shared, 48000, QString(), std::chrono::milliseconds(20));
        });
        auto d = open(45);
        QSignalSpy ended(d.get(), &VoicemailDialog::playback_ended);
        d->listen_button()->click();
        // More than 4800 samples at 48 kHz means over 0.1 s has been played. The lock is held just
        // for each poll, so the sink can keep writing in between.
        QTRY_VERIFY([&] {
            std::lock_guard lock(shared->lock);
            return shared->samples.size() > 4800;
        }());
        QVERIFY(audio::player::playing());
        d->reject(); // closing stops the playback
        // Checked without waiting, so reject() has to stop the player before it returns.
        QVERIFY(!audio::player::playing());
        {
            std::lock_guard lock(shared->lock);
            // 8 kHz converted to 48 kHz on the way, stopped long before the end.
            QVERIFY(shared->samples.size() < std::size_t(30 * 48000 / 2));
            // A level check, since a sample count alone would also pass for silence.
            QVERIFY(sound::rms(shared->samples, 0, shared->samples.size()) > 3000);
        }
        QVERIFY(boxes.isEmpty());
    }

    void listenWarnings_data()
    {
        QTest::addColumn<bool>("device");
        QTest::addColumn<QString>("text");
        QTest::newRow("no output device") << false << "Kein Ausgabegerät gefunden.";
        QTest::newRow("download refused") << true << "Aufnahme gelöscht";
    }

    // Covers two failures that end in the same kind of box. With a device, the download is refused
    // with 410 and the server's own text is shown; without one, a valid half-second recording
    // arrives and the sink's error text is shown.
    void listenWarnings()
    {
        QFETCH(bool, device);
        QFETCH(QString, text);
        server.on("GET", "voicemails/by-task/46", Reply::json(message_record()));
        if (device)
            server.on("GET", "voicemails/7/audio", Reply::error(410, "Aufnahme gelöscht"));
        else
            server.on("GET", "voicemails/7/audio", Reply::raw(audio::wav_file(sound::raw(sound::tone(0.5, 8000)), 8000), "audio/wav"));
        auto shared = std::make_shared<audio::FakeAudioSink::Shared>();
        audio::set_sink_factory([shared, device] {
            return std::make_unique<audio::FakeAudioSink>(shared, 44100, device ? QString() : QString("Kein Ausgabegerät gefunden."));
        });
        auto d = open(46);
        d->listen_button()->click();
        QTRY_COMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].title, QString("Anhören"));
        QCOMPARE(boxes[0].kind, msg::Kind::Warning);
        QCOMPARE(boxes[0].text, text);
    }

    void registeredWindow()
    {
        // The registry is a process-wide singleton, so it is emptied first and holds just what
        // register_communication() adds.
        Registry::instance().clear();
        register_communication();
        server.on("GET", "voicemails/by-task/47", Reply::json(message_record()));
        // Created without a parent, so the unique_ptr owns the widget. The task id is stored
        // explicitly as qint64, the type the dialog's constructor takes.
        std::unique_ptr<QWidget> w(Registry::instance().create(Host::Window, keys::window::kVoicemail, nullptr,
                                                               {{keys::arg::kTaskId, QVariant::fromValue<qint64>(47)}}));
        auto* d = qobject_cast<VoicemailDialog*>(w.get());
        QVERIFY(d);
        QTRY_VERIFY(d->loaded());
        // Exactly one request shows that the id from the arguments reached the dialog and that the
        // record was not fetched twice.
        QCOMPARE(server.requestsTo("GET", "/voicemails/by-task/47").size(), 1);
    }
};

// Supplies main() with the application object widgets need. The moc include follows because the
// Q_OBJECT class is defined in this source file rather than in a header.
QTEST_MAIN(TestVoicemailDialog)
#include "test_voicemail_dialog.moc"
