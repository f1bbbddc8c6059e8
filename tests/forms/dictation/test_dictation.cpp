// Dictation: the cut-point search, the section and microphone loops, the
// speech request against the fake server and the panel in the editor.
#include "core/audio.h"
#include "core/clock.h"
#include "core/messages.h"
#include "core/session/config.h"
#include "core/ui/dialogs.h"
#include "core/worker_keeper.h"
#include "forms/dictation/diktat_panel.h"
#include "forms/dictation/dictation.h"
#include "forms/dictation/transcription.h"
#include "forms/letter/texteditor.h"
#include "tests/support/audio_fixtures.h"
#include "tests/support/fakeserver.h"

#include <QCheckBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTest>
#include <QtEndian>

#include <atomic>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::RecordedRequest;
using quendal::test::Reply;
namespace sound = quendal::test::sound;

namespace {

QByteArray pcm16(const std::vector<int16_t>& s)
{
    return sound::raw(s);
}

// Works backwards from the byte count, so it holds for mono 16-bit sound at 16 kHz behind a
// 44-byte header: 1,600,044 bytes give 800,000 samples and thus 50.0 s.
double wav_seconds(const QByteArray& wav)
{
    return double(wav.size() - 44) / 2.0 / 16000.0;
}

// Keeps order and repeats, so a comparison with a list also checks the sequence in which a loop
// reported its messages.
QStringList kinds(const std::vector<dictation::Kanal::Nachricht>& all)
{
    QStringList out;
    for (const auto& m : all)
        out << m.art;
    return out;
}

// Filters by kind and turns each value into text, which lets numeric values such as the level be
// compared as strings ("5") next to real texts.
QStringList payloads(const std::vector<dictation::Kanal::Nachricht>& all, const char* kind)
{
    QStringList out;
    for (const auto& m : all)
        if (m.art == QLatin1String(kind))
            out << m.wert.toString();
    return out;
}

} // namespace

// One fake server, one temporary directory and one list of recorded message boxes serve all the
// tests. Some tests call the loops directly and read their messages from a Kanal; others click the
// buttons of a real editor and look at the letter, the buttons and the recorded boxes. A slot
// ending in _data feeds the slot of the same name row by row, and init() runs before each row.
// Routes, log and messages are therefore fresh every time, while hooks, the source factory and
// files stay until something replaces them.
class TestDictation : public QObject {
    Q_OBJECT
    FakeServer server;
    // Files written here outlive the test that wrote them, so each test or data row uses a name of
    // its own.
    QTemporaryDir dir;
    // Filled by the hook from initTestCase() in place of real boxes; init() empties it, and a test
    // with several stages clears it itself between them.
    QList<msg::Request> messages;

    std::vector<dictation::Kanal::Nachricht> drain(dictation::Kanal& k)
    {
        return k.take_all();
    }

private Q_SLOTS:
    // The order matters: the base URL is known once the server runs, and the token is issued for a
    // user added before it.
    void initTestCase()
    {
        QVERIFY(server.start());
        server.addUser("arzt", "pw");
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token(server.issueToken("arzt"));
        // Answers each box with Ok at once, since a modal box would stop the run with nobody there
        // to close it. The lambda holds this, so cleanupTestCase() takes the hook out again.
        msg::set_hook([this](const msg::Request& r) {
            messages << r;
            return QMessageBox::Ok;
        });
        set_interval_override("dictation.retry_wait", 20);
    }

    // Removes the global hooks first, then gives workers started by the tests up to 10 s to finish
    // before the fixture and its server go away.
    void cleanupTestCase()
    {
        audio::set_source_factory({});
        msg::set_hook({});
        dialogs::set_file_hook({});
        WorkerKeeper::instance().wait_idle(std::chrono::seconds(10));
    }

    // Without this reset a route or a logged request from the previous row would count in the next
    // one, and the exact request and message counts below would fail.
    void init()
    {
        server.resetRoutes();
        server.clearLog();
        messages.clear();
    }

    // ---- the cut point

    void cutPoint_data()
    {
        // The width is in bytes per sample and the expected cut is a byte offset, not a sample
        // index, hence the factor 2 in the 16-bit rows.
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("width");
        QTest::addColumn<qsizetype>("expected");
        // At 1000 Hz one sample is one millisecond, so the window and step sizes below can be read
        // directly as times.
        const int r = 1000;
        // 20 s of tone with a silent gap at 15.0–15.5 s: the latest silent
        // window (0.3 s) inside the gap wins; its middle is the cut.
        std::vector<int16_t> gap = sound::tone(15.0, r, 50.0);
        sound::append(gap, sound::silence(0.5, r));
        sound::append(gap, sound::tone(4.5, r, 50.0));
        // window 300, step 75, span 8000 from n − span = 12000: starts 12000 + 75 k;
        // the last start with the window inside [15000, 15500) is 15150.
        QTest::newRow("quiet gap") << pcm16(gap) << r << 2 << qsizetype((15150 + 150) * 2);
        // Pure silence at the end: the latest window wins.
        std::vector<int16_t> quiet = sound::tone(12.0, r, 50.0);
        sound::append(quiet, sound::silence(8.0, r));
        // The 20000 samples leave room for a window start up to 19700. The last step that fits is
        // 12000 + 75 · 102 = 19650, which puts the cut at sample 19800, byte 39600.
        QTest::newRow("silent tail") << pcm16(quiet) << r << 2 << qsizetype((19650 + 150) * 2);
        // Samples that are not 16 bits wide are not searched: the result is the full length,
        // meaning no cut, although this data is silent throughout.
        QTest::newRow("8-bit") << QByteArray(20000, char(128)) << r << 1 << qsizetype(20000);
        // A rate of 0 gives no window length to work with; here too the answer is the full length,
        // 40000 bytes.
        QTest::newRow("rate 0") << pcm16(gap) << 0 << 2 << qsizetype(pcm16(gap).size());
        // Span n/2 = 250 samples is shorter than two windows of 300.
        QTest::newRow("too short") << pcm16(sound::tone(0.5, r)) << r << 2 << qsizetype(1000);
        // One stray byte makes 40001 bytes. The half sample must not shift the search, so the
        // expected cut is the same even offset as in the first row.
        QByteArray odd = pcm16(gap);
        odd.append('\x01');
        QTest::newRow("odd last byte") << odd << r << 2 << qsizetype((15150 + 150) * 2);
    }

    // The comparison is exact, with no tolerance, because the search moves in fixed steps and its
    // result can be worked out by hand.
    void cutPoint()
    {
        QFETCH(QByteArray, data);
        QFETCH(int, rate);
        QFETCH(int, width);
        QFETCH(qsizetype, expected);
        QCOMPARE(dictation::stt_schnittstelle(data, rate, width), expected);
    }

    // ---- the speech request

    void transcribeStatus_data()
    {
        QTest::addColumn<int>("kind"); // 0 scripted reply, 1 time-out, 2 server down
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        QTest::newRow("200 no JSON") << 0 << 200 << QByteArray("<html>") << "Unerwartete Antwort der Spracherkennung.";
        QTest::newRow("401") << 0 << 401 << QByteArray("{}") << "Die Sitzung ist abgelaufen. Bitte neu anmelden.";
        // The server's own detail is not passed on here: a 404 gets a fixed text about the
        // server's age, unlike the 500 row below, where the detail becomes the message.
        QTest::newRow("404") << 0 << 404 << QByteArray("{\"detail\":\"Not Found\"}")
                             << "Der Kalvoria-Server unterstützt die Spracherkennung noch nicht. Bitte den Server "
                                "aktualisieren.";
        QTest::newRow("413") << 0 << 413 << QByteArray("{}") << "Die Aufnahme ist zu lang für eine Anfrage.";
        QTest::newRow("503") << 0 << 503 << QByteArray("{}")
                             << "Der KI-Server ist nicht erreichbar. Diktieren ist gerade nicht möglich.";
        QTest::newRow("500 detail") << 0 << 500 << QByteArray("{\"detail\":\"Modell nicht geladen\"}")
                                    << "Modell nicht geladen";
        // The body is not JSON, so there is no detail to show and the message falls back to the
        // bare status number.
        QTest::newRow("500 bare") << 0 << 500 << QByteArray("oops") << "Spracherkennung fehlgeschlagen (Fehler 500).";
        QTest::newRow("time-out") << 1 << 200 << QByteArray() << "Die Spracherkennung hat nicht rechtzeitig geantwortet.";
        QTest::newRow("server down") << 2 << 0 << QByteArray() << "Der Kalvoria-Server ist nicht erreichbar.";
    }

    // Sets up one kind of failure, sends a short recording and compares the text of the exception.
    // If nothing is thrown, got stays empty and the comparison fails, since every row expects a
    // text.
    void transcribeStatus()
    {
        QFETCH(int, kind);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        if (kind == 0)
            server.on("POST", "ai/transcribe", Reply::raw(body, "application/json", status));
        // The reply is a valid one but comes after 2000 ms, well past the 300 ms the call below
        // allows, so the time limit has to end the request.
        if (kind == 1)
            server.on("POST", "ai/transcribe", Reply::json(QJsonObject{{"text", "spät"}}).withDelay(2000));
        if (kind == 2)
            config::update_config({{"base_url", "http://127.0.0.1:9/"}});
        QString got;
        try {
            // 320 zero bytes are 160 samples, 10 ms of silence; the content is irrelevant because
            // the reply is scripted.
            servcon::transcribe_audio(audio::wav_file(QByteArray(320, 0), 16000), "de-DE", std::chrono::milliseconds(300));
        } catch (const servcon::TranscriptionError& e) {
            got = e.message();
        }
        // Put back before the comparison, because a failing QCOMPARE leaves the method at once and
        // later tests would then still talk to the dead address.
        config::update_config({{"base_url", server.baseUrl()}});
        QCOMPARE(got, message);
    }

    // Checks both directions of one successful request: the recording must arrive byte for byte
    // with its part names and types, and the recognised text must come back without the blanks
    // around it.
    void transcribeSendsPartsAsRecorded()
    {
        server.on("POST", "ai/transcribe", Reply::json(QJsonObject{{"text", "  Guten Morgen  "}}));
        const QByteArray wav = audio::wav_file(QByteArray(3200, 1), 16000);
        QCOMPARE(servcon::transcribe_audio(wav, "  "), QString("Guten Morgen"));
        const RecordedRequest req = server.lastRequest();
        QCOMPARE(req.bearerToken().isEmpty(), false);
        QCOMPARE(req.header("Accept"), QByteArray("application/json"));
        QCOMPARE(req.parts.size(), 2);
        QCOMPARE(req.parts[0].name, QString("file"));
        QCOMPARE(req.parts[0].filename, QString("diktat.wav"));
        QCOMPARE(req.parts[0].contentType, QByteArray("audio/wav"));
        QCOMPARE(req.parts[0].data, wav);
        QCOMPARE(req.parts[1].name, QString("language"));
        QCOMPARE(req.parts[1].data, QByteArray("de-DE")); // blank → the default
        // The language travels as a plain form field; a file name would turn it into an upload.
        QVERIFY(req.parts[1].filename.isEmpty());
    }

    // ---- conversion of what libsndfile reads

    void wavBytesFromFiles_data()
    {
        // A libsndfile format value, the container combined with the sample encoding by a bitwise
        // or.
        QTest::addColumn<int>("format");
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::newRow("44.1 kHz stereo float") << int(SF_FORMAT_WAV | SF_FORMAT_FLOAT) << 44100 << 2;
        QTest::newRow("8-bit mono") << int(SF_FORMAT_WAV | SF_FORMAT_PCM_U8) << 11025 << 1;
        QTest::newRow("FLAC") << int(SF_FORMAT_FLAC | SF_FORMAT_PCM_16) << 48000 << 1;
        QTest::newRow("MP3") << int(SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III) << 44100 << 2;
        QTest::newRow("AIFF") << int(SF_FORMAT_AIFF | SF_FORMAT_PCM_24) << 32000 << 1;
    }

    // Sends a known two-second pattern through the whole chain: written in the row's format, read
    // back by SoundFileReader, then converted. Whatever the source was, the result must be mono,
    // 16 kHz and 16-bit, with the length and the pause preserved.
    void wavBytesFromFiles()
    {
        QFETCH(int, format);
        QFETCH(int, rate);
        QFETCH(int, channels);
        // 1 s of tone, 0.5 s quiet, 0.5 s tone.
        std::vector<int16_t> mono = sound::tone(1.0, rate, 440.0, 12000.0);
        sound::append(mono, sound::silence(0.5, rate));
        sound::append(mono, sound::tone(0.5, rate, 440.0, 12000.0));
        // The name carries no extension, so the reader has to recognise the format from the
        // content.
        const QString path = dir.filePath(QString("fixture_%1").arg(QTest::currentDataTag()).replace(' ', '_'));
        QVERIFY2(sound::write_file(path, sound::to_float(mono, channels), rate, channels, format), "libsndfile refused");
        audio::SoundFileReader reader;
        QVERIFY2(reader.open(path), qPrintable(reader.error()));
        const QByteArray wav = servcon::audio_to_wav_bytes(reader.read_all());
        QCOMPARE(wav.left(4), QByteArray("RIFF"));
        // The offsets are those of the standard WAV header: channel count at byte 22, sample rate
        // at 24, bits per sample at 34, all little-endian.
        QCOMPARE(qFromLittleEndian<quint16>(wav.constData() + 22), quint16(1));   // mono
        QCOMPARE(qFromLittleEndian<quint32>(wav.constData() + 24), 16000u);       // rate
        QCOMPARE(qFromLittleEndian<quint16>(wav.constData() + 34), quint16(16));  // bits
        // MP3 adds encoder delay and padding; the others keep the length.
        QVERIFY2(std::abs(wav_seconds(wav) - 2.0) < (format & SF_FORMAT_MPEG ? 0.2 : 0.01),
                 qPrintable(QString::number(wav_seconds(wav))));
        // After conversion the first tone fills samples 0 to 16000 and the pause 16000 to 24000,
        // whatever rate the file had.
        const std::vector<int16_t> s = sound::wav_samples(wav);
        const std::size_t shift = format & SF_FORMAT_MPEG ? 1600 : 0;
        QVERIFY(sound::rms(s, 1600 + shift, 14400 + shift) > 5000);  // the tone
        QVERIFY(sound::rms(s, 17600 + shift, 22400 + shift) < 300);  // the pause
    }

    // ---- the section loop

    void sectionLoopCutsAtQuietPoints()
    {
        const int r = 8000;
        std::vector<int16_t> audio = sound::tone(57.0, r, 300.0);
        sound::append(audio, sound::silence(0.5, r));
        sound::append(audio, sound::tone(57.5, r, 300.0));  // to 115 s
        sound::append(audio, sound::silence(0.5, r));
        sound::append(audio, sound::tone(34.5, r, 300.0));  // to 150 s
        const QString path = dir.filePath("150s.wav");
        QVERIFY(sound::write_wav16(path, audio, r));
        // Numbers the replies in the order the requests arrive, so the texts in the channel also
        // show that the sections were sent and reported in sequence.
        std::atomic<int> n{0};
        server.on("POST", "ai/transcribe", [&n](const RecordedRequest&) {
            return Reply::json(QJsonObject{{"text", QString("Teil %1").arg(++n)}});
        });
        auto kanal = std::make_shared<dictation::Kanal>();
        // Called directly instead of on a worker, so it returns when the file is done and
        // take_all() below finds every message.
        dictation::datei_schleife(kanal, path, "de-DE");
        const auto all = kanal->take_all();
        QCOMPARE(payloads(all, "text"), (QStringList{"Teil 1", "Teil 2", "Teil 3"}));
        QCOMPARE(kinds(all).last(), QString("datei_fertig"));
        const auto reqs = server.requestsTo("POST", "/ai/transcribe");
        QCOMPARE(reqs.size(), 3);
        const double a = wav_seconds(reqs[0].part("file")->data);
        const double b = wav_seconds(reqs[1].part("file")->data);
        const double c = wav_seconds(reqs[2].part("file")->data);
        // Each cut must fall inside its silent gap. The second is checked as a sum because b
        // counts from the first cut, not from the start of the file.
        QVERIFY2(a > 57.0 && a < 57.5, qPrintable(QString::number(a)));
        QVERIFY2(a + b > 115.0 && a + b < 115.5, qPrintable(QString::number(a + b)));
        // The three lengths add up to the whole file, so no sound is lost or sent twice at the
        // cuts.
        QVERIFY(std::abs(a + b + c - 150.0) < 0.01);
        QVERIFY(!kanal->file_running);
    }

    void sectionLoopCases_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<int>("format");
        QTest::addColumn<QString>("answer");
        // Expected length in seconds of each request, in order; the number of entries is also the
        // expected number of requests.
        QTest::addColumn<QList<double>>("sections");
        // The info message expected at the end; empty means that none may appear.
        QTest::addColumn<QString>("last");
        QTest::newRow("50 s whole") << 50.0 << int(SF_FORMAT_WAV | SF_FORMAT_PCM_16) << "Text"
                                    << QList<double>{50.0} << "";
        // 8-bit sound has no quiet-point search (see the 8-bit row of cutPoint), so the cuts fall
        // on the full limit: 130 s become 60, 60 and 10.
        QTest::newRow("8-bit at section ends") << 130.0 << int(SF_FORMAT_WAV | SF_FORMAT_PCM_U8) << "Text"
                                               << QList<double>{60.0, 60.0, 10.0} << "";
        // An empty text is a valid reply, not an error; when no section yields any text, the user
        // is told so by an info message.
        QTest::newRow("nothing understood") << 20.0 << int(SF_FORMAT_WAV | SF_FORMAT_PCM_16) << ""
                                            << QList<double>{20.0} << "Audio konnte nicht verstanden werden.";
    }

    void sectionLoopCases()
    {
        QFETCH(double, seconds);
        QFETCH(int, format);
        QFETCH(QString, answer);
        QFETCH(QList<double>, sections);
        QFETCH(QString, last);
        // A low rate keeps files of up to 130 s small; the lengths are measured after conversion
        // to 16 kHz and do not depend on it.
        const int r = 4000;
        const QString path = dir.filePath(QString("case_%1.wav").arg(QTest::currentDataTag()).replace(' ', '_'));
        QVERIFY(sound::write_file(path, sound::to_float(sound::tone(seconds, r, 200.0)), r, 1, format));
        server.on("POST", "ai/transcribe", Reply::json(QJsonObject{{"text", answer}}));
        auto kanal = std::make_shared<dictation::Kanal>();
        dictation::datei_schleife(kanal, path, "en-US");
        const auto all = kanal->take_all();
        const auto reqs = server.requestsTo("POST", "/ai/transcribe");
        // Must come before the loop, which indexes the requests by the expected sections.
        QCOMPARE(reqs.size(), sections.size());
        for (int i = 0; i < sections.size(); ++i)
            QVERIFY(std::abs(wav_seconds(reqs[i].part("file")->data) - sections[i]) < 0.01);
        QCOMPARE(reqs[0].part("language")->data, QByteArray("en-US"));
        QCOMPARE(payloads(all, "info"), last.isEmpty() ? QStringList() : QStringList{last});
    }

    // Covers a failure before anything is sent and one in the middle of a file. In both cases
    // "datei_fertig" still comes last, which is what a listener can rely on to end its waiting
    // state.
    void sectionLoopFailures()
    {
        // A file libsndfile cannot read.
        const QString bad = dir.filePath("kaputt.mp3");
        QFile f(bad);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("kein Audio");
        f.close();
        auto kanal = std::make_shared<dictation::Kanal>();
        dictation::datei_schleife(kanal, bad, "de-DE");
        auto all = kanal->take_all();
        QCOMPARE(kinds(all), (QStringList{"fehler", "datei_fertig"}));
        // Only the heading is checked here; the reasons that follow it are the subject of
        // unreadableFilesSayWhy().
        QVERIFY(payloads(all, "fehler").value(0).startsWith("Fehler beim Transkribieren:\n"));
        // A refused second section ends the loop; the first text stays.
        const QString path = dir.filePath("zwei.wav");
        // 100 s is more than one section holds, so there is a second request to refuse.
        QVERIFY(sound::write_wav16(path, sound::tone(100.0, 4000, 200.0), 4000));
        std::atomic<int> n{0};
        server.on("POST", "ai/transcribe", [&n](const RecordedRequest&) {
            return ++n == 1 ? Reply::json(QJsonObject{{"text", "Erster Teil"}}) : Reply::error(413, "zu lang");
        });
        // The same channel is used again; take_all() emptied it above, so the exact list below
        // holds messages of this run alone.
        dictation::datei_schleife(kanal, path, "de-DE");
        all = kanal->take_all();
        QCOMPARE(kinds(all), (QStringList{"text", "fehler", "datei_fertig"}));
        // The text is the fixed one for status 413, not the "zu lang" the server sent.
        QCOMPARE(payloads(all, "fehler"), QStringList{"Die Aufnahme ist zu lang für eine Anfrage."});
    }

    // A file that cannot be read says why in German; libsndfile's own
    // wording ("Format not recognised.") stays in the log. Through the
    // panel the same text reaches the warning.
    void unreadableFilesSayWhy_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content"); // null: no file at all
        QTest::addColumn<QString>("reason");
        const QString unknown = "Das Format der Audio-Datei wird nicht erkannt.";
        const QString unreadable = "Die Audio-Datei lässt sich nicht lesen.";
        QTest::newRow("text named .wav") << "text.wav" << QByteArray("kein Audio, nur Text") << unknown;
        // An empty but non-null array: the file is created with zero bytes, whereas the null array
        // in the last row creates none.
        QTest::newRow("empty file") << "leer.wav" << QByteArray("") << unknown;
        QTest::newRow("random bytes") << "rauschen.flac" << QByteArray(2000, '\x5a') << unknown;
        // The same bytes as in the first row give a different reason under this extension, so the
        // name plays a part in how the file is judged.
        QTest::newRow("text named .mp3") << "text.mp3" << QByteArray("kein Audio, nur Text") << unreadable;
        // The length is given explicitly because the header contains zero bytes; without it the
        // array would end after the fifth byte.
        QTest::newRow("WAV header without data") << "kopf.wav" << QByteArray("RIFF\x10\0\0\0WAVEfmt ", 16) << unreadable;
        QTest::newRow("missing file") << "fehlt.wav" << QByteArray() << "Die Audio-Datei lässt sich nicht öffnen.";
    }

    // Runs each file twice, first through the loop alone and then through the panel's button, and
    // expects the same text in the channel and in the message box.
    void unreadableFilesSayWhy()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(QString, reason);
        const QString path = dir.filePath(name);
        if (!content.isNull()) {
            // The file object ends with this block, which flushes and closes the file before the
            // loop opens it.
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content);
        }
        const QString shown = "Fehler beim Transkribieren:\n" + reason;
        auto kanal = std::make_shared<dictation::Kanal>();
        dictation::datei_schleife(kanal, path, "de-DE");
        const auto all = kanal->take_all();
        QCOMPARE(kinds(all), (QStringList{"fehler", "datei_fertig"}));
        QCOMPARE(payloads(all, "fehler"), QStringList{shown});
        // A file that cannot be read must fail before anything goes to the server.
        QCOMPARE(server.requestsTo("POST", "/ai/transcribe").size(), 0);

        // Stands in for the file dialog and picks the prepared path.
        dialogs::set_file_hook([path](QWidget*, const dialogs::FileRequest&) { return QStringList{path}; });
        TextEditorWidget editor;
        // The editor loads something in the background after it is created; the test waits for
        // that to end before using the panel.
        QTRY_VERIFY_WITH_TIMEOUT(!editor.briefkopf_laedt(), 10000);
        editor.diktat->datei_knopf->click();
        // The click starts the work and returns; the button becoming usable again marks the end,
        // and until then the message may not have arrived.
        QTRY_VERIFY_WITH_TIMEOUT(editor.diktat->datei_knopf->isEnabled(), 10000);
        // Removed before the comparisons, since a failing one would leave the method with the hook
        // still set.
        dialogs::set_file_hook({});
        QCOMPARE(messages.size(), 1);
        QCOMPARE(messages[0].title, QString("Diktieren"));
        QCOMPARE(messages[0].text, shown);
    }

    // ---- the microphone loop with the fake microphone

    void microphoneLoopTranscribesPhrases()
    {
        const int r = 16000;
        std::vector<int16_t> mic = sound::silence(1.0, r); // calibration, then a wait
        sound::append(mic, sound::tone(1.0, r, 440.0, 9000.0));
        sound::append(mic, sound::silence(1.2, r));
        // The samples end with this tone, so the pause that closes the second phrase has to come
        // from what the source delivers after its list is used up.
        sound::append(mic, sound::tone(0.6, r, 440.0, 9000.0));
        server.on("POST", "ai/transcribe", [](const RecordedRequest& req) {
            const auto s = sound::wav_samples(req.part("file")->data);
            // At 16 kHz sixteen samples are one millisecond: a phrase of 32000 samples comes back
            // as "2000".
            return Reply::json(QJsonObject{{"text", QString::number(s.size() / 16)}});
        });
        auto source = std::make_shared<audio::FakeAudioSource>(mic, r);
        auto kanal = std::make_shared<dictation::Kanal>();
        // Set before the worker starts, so the wait for false further down cannot succeed before
        // the loop has really cleared it.
        kanal->mic_running = true;
        // The lambda holds shared pointers by value, so channel and source stay alive for the
        // worker even if a failed check ends this method early.
        WorkerKeeper::instance().start([kanal, source] { dictation::mikrofon_schleife(kanal, source, "de-DE"); });
        std::vector<dictation::Kanal::Nachricht> all;
        QTRY_VERIFY_WITH_TIMEOUT((
            [&] {
                // The condition is evaluated again and again, and take_all() hands over each
                // message once, so they are collected in all rather than counted per call.
                for (auto& m : kanal->take_all())
                    all.push_back(m);
                return payloads(all, "text").size() >= 2;
            }()),
            10000);
        kanal->stop = true;
        QTRY_VERIFY_WITH_TIMEOUT(!kanal->mic_running, 5000);
        // Fetches what the loop still sent between the last poll and its end, above all the
        // closing level of 0 checked below.
        for (auto& m : kanal->take_all())
            all.push_back(m);
        const QStringList texts = payloads(all, "text");
        // Each phrase (in ms): the quiet read before it (at most 0.3 s), the
        // tone and the 0.8 s pause that ended it.
        const int first = texts.value(0).toInt();
        const int second = texts.value(1).toInt();
        // The lower limit is 1000 ms of tone plus the 800 ms pause; up to 300 ms of quiet before
        // it make 2100, and the rest is slack for the block size. The second phrase starts
        // likewise from 600 + 800 = 1400.
        QVERIFY2(first >= 1800 && first <= 2130, qPrintable(texts.value(0)));
        QVERIFY2(second >= 1400 && second <= 1800, qPrintable(texts.value(1)));
        QVERIFY(payloads(all, "pegel").contains("5")); // no speech within 1 s after the last phrase
        QCOMPARE(all.back().art, QString("pegel"));
        QCOMPARE(all.back().wert.toInt(), 0);
    }

    void microphoneLoopEnds_data()
    {
        QTest::addColumn<int>("case_"); // 0: 401 after a phrase at the limit, 1: read failure
        QTest::addColumn<QStringList>("fehler");
        QTest::newRow("401") << 0 << QStringList{"Die Sitzung ist abgelaufen. Bitte neu anmelden."};
        QTest::newRow("microphone fails") << 1 << QStringList{"Mikrofon nicht verfügbar:\nGerät entfernt"};
    }

    // Both rows must end the loop from within, without anybody setting stop; that is why it can be
    // called directly here. Each leaves one error, an "ende" message and a cleared mic_running.
    void microphoneLoopEnds()
    {
        QFETCH(int, case_);
        QFETCH(QStringList, fehler);
        const int r = 16000;
        std::vector<int16_t> mic = sound::silence(1.0, r);
        // A tone without a pause never ends a phrase by itself, so the length limit has to.
        sound::append(mic, sound::tone(20.0, r)); // longer than a phrase may be
        auto source = std::make_shared<audio::FakeAudioSource>(mic, r);
        if (case_ == 1)
            source->fail_after_reads(40, "Gerät entfernt");
        server.on("POST", "ai/transcribe", Reply::error(401, "expired"));
        auto kanal = std::make_shared<dictation::Kanal>();
        kanal->mic_running = true;
        dictation::mikrofon_schleife(kanal, source, "de-DE");
        const auto all = kanal->take_all();
        QCOMPARE(payloads(all, "fehler"), fehler);
        QVERIFY(kinds(all).contains("ende"));
        QVERIFY(!kanal->mic_running);
        if (case_ == 0) {
            // The phrase stopped at the 8 s limit (plus the quiet read before it).
            const auto reqs = server.requestsTo("POST", "/ai/transcribe");
            // One request, although 20 s of tone would give more phrases: the expired session
            // stops the loop instead of sending the next one.
            QCOMPARE(reqs.size(), 1);
            const double seconds = wav_seconds(reqs[0].part("file")->data);
            QVERIFY2(seconds >= 8.0 && seconds <= 8.35, qPrintable(QString::number(seconds)));
        }
    }

    // ---- the panel in the editor

    void panelInsertion_data()
    {
        QTest::addColumn<QString>("letter");
        QTest::addColumn<bool>("append");
        QTest::addColumn<QString>("expected");
        // Appending after text adds a line break first; after a blank or an existing line break,
        // or in an empty letter, nothing is put in between. Each insertion ends with a blank so
        // the next phrase can follow directly.
        QTest::newRow("append after colon") << "Befund:" << true << "Befund:\nkein Infekt ";
        QTest::newRow("append after blank") << "Befund: " << true << "Befund: kein Infekt ";
        QTest::newRow("append after line break") << "Befund:\n" << true << "Befund:\nkein Infekt ";
        QTest::newRow("append to empty") << "" << true << "kein Infekt ";
        QTest::newRow("at cursor") << "AB" << false << "Akein Infekt B";
    }

    void panelInsertion()
    {
        QFETCH(QString, letter);
        QFETCH(bool, append);
        QFETCH(QString, expected);
        TextEditorWidget editor;
        QTRY_VERIFY_WITH_TIMEOUT(!editor.briefkopf_laedt(), 10000);
        editor.editor->setPlainText(letter);
        QTextCursor c = editor.editor->textCursor();
        // The cursor stands after the first character in the append rows too, which shows that
        // appending ignores it.
        c.setPosition(letter.isEmpty() ? 0 : 1);
        editor.editor->setTextCursor(c);
        editor.diktat->anhaengen->setChecked(append);
        editor.diktat->text_einfuegen("kein Infekt");
        QCOMPARE(editor.editor->toPlainText(), expected);
        // The cursor must end up behind the inserted text, 1 + 12 = 13, so that a further phrase
        // continues there and not before it.
        if (!append)
            QCOMPARE(editor.editor->textCursor().position(), 1 + int(QString("kein Infekt ").size()));
    }

    // Takes one panel through three recordings in turn: a microphone that does not open, one that
    // fails while running and one that works. Using the same panel shows that a failure leaves it
    // ready for the next start.
    void panelMicrophoneRoundTrip()
    {
        // Open failure: the message, the buttons stay idle.
        audio::set_source_factory([] {
            auto s = std::make_unique<audio::FakeAudioSource>(std::vector<int16_t>{}, 16000);
            s->fail_open("kein Gerät");
            return s;
        });
        TextEditorWidget editor;
        QTRY_VERIFY_WITH_TIMEOUT(!editor.briefkopf_laedt(), 10000);
        DiktatPanel* p = editor.diktat;
        // A failed opening is reported during the click itself, so the box can be checked without
        // waiting; it is Critical, while a failure inside the loop below is a Warning.
        p->start_knopf->click();
        QCOMPARE(messages.size(), 1);
        QCOMPARE(messages[0].kind, msg::Kind::Critical);
        QCOMPARE(messages[0].title, QString("Diktieren"));
        QCOMPARE(messages[0].text, QString("Mikrofon nicht verfügbar:\nkein Gerät"));
        QVERIFY(p->start_knopf->isEnabled());
        QVERIFY(!p->stop_knopf->isEnabled());

        // A microphone failing inside the loop brings the buttons back.
        messages.clear();
        audio::set_source_factory([] {
            auto s = std::make_unique<audio::FakeAudioSource>(sound::silence(1.0, 16000), 16000);
            s->fail_after_reads(50, "Überlauf");
            return s;
        });
        p->start_knopf->click();
        // Checked straight after the click, before the event loop can deliver the failure and
        // switch the buttons back.
        QVERIFY(!p->start_knopf->isEnabled());
        QVERIFY(p->stop_knopf->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(p->start_knopf->isEnabled(), 5000);
        QVERIFY(!p->stop_knopf->isEnabled());
        QCOMPARE(messages.size(), 1);
        QCOMPARE(messages[0].kind, msg::Kind::Warning);
        QCOMPARE(messages[0].text, QString("Mikrofon nicht verfügbar:\nÜberlauf"));
        // The buttons may be back before the worker has finished, so the test waits for the flag
        // before it starts the next recording.
        QTRY_VERIFY(!p->kanal()->mic_running);

        // Recognised text lands in the letter.
        messages.clear();
        std::vector<int16_t> mic = sound::silence(1.0, 16000);
        sound::append(mic, sound::tone(1.0, 16000));
        audio::set_source_factory([mic] { return std::make_unique<audio::FakeAudioSource>(mic, 16000); });
        server.on("POST", "ai/transcribe", Reply::json(QJsonObject{{"text", "Blutdruck gut eingestellt"}}));
        editor.editor->clear();
        p->start_knopf->click();
        QTRY_VERIFY_WITH_TIMEOUT(editor.editor->toPlainText().contains("Blutdruck gut eingestellt"), 10000);
        p->stop_knopf->click();
        // Stopping switches the buttons at once; the worker follows a little later, hence the
        // separate wait on the next line.
        QVERIFY(p->start_knopf->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!p->kanal()->mic_running, 5000);
        QVERIFY(messages.isEmpty());
        // Back to the default source, so that no later test records from this prepared sound.
        audio::set_source_factory({});
    }

    void panelFileButton()
    {
        const QString path = dir.filePath("knopf.wav");
        QVERIFY(sound::write_wav16(path, sound::tone(3.0, 8000), 8000));
        dialogs::set_file_hook([path](QWidget*, const dialogs::FileRequest&) { return QStringList{path}; });
        // The delay keeps the request open long enough to see the button locked and relabelled.
        server.on("POST", "ai/transcribe", Reply::json(QJsonObject{{"text", "Aus der Datei"}}).withDelay(300));
        TextEditorWidget editor;
        QTRY_VERIFY_WITH_TIMEOUT(!editor.briefkopf_laedt(), 10000);
        editor.editor->clear();
        DiktatPanel* p = editor.diktat;
        p->datei_knopf->click();
        QVERIFY(!p->datei_knopf->isEnabled());
        QCOMPARE(p->datei_knopf->text(), QString("Transkribiere…"));
        QTRY_VERIFY_WITH_TIMEOUT(p->datei_knopf->isEnabled(), 10000);
        QCOMPARE(p->datei_knopf->text(), QString("📁 Datei transkribieren"));
        QCOMPARE(editor.editor->toPlainText(), QString("Aus der Datei "));
        dialogs::set_file_hook({});
    }

    // The editor goes while a transcription waits on the server.
    void destroyingTheEditorCancelsTheTransfer()
    {
        const QString path = dir.filePath("lang.wav");
        QVERIFY(sound::write_wav16(path, sound::tone(5.0, 8000), 8000));
        dialogs::set_file_hook([path](QWidget*, const dialogs::FileRequest&) { return QStringList{path}; });
        server.on("POST", "ai/transcribe", Reply::json(QJsonObject{{"text", "zu spät"}}).withDelay(60000));
        auto editor = std::make_unique<TextEditorWidget>();
        QTRY_VERIFY_WITH_TIMEOUT(!editor->briefkopf_laedt(), 10000);
        // A copy of the shared pointer, because the panel is gone when file_running is read below.
        std::shared_ptr<dictation::Kanal> kanal = editor->diktat->kanal();
        editor->diktat->datei_knopf->click();
        // Waits until the request has reached the server; otherwise the editor might be destroyed
        // before there is a transfer to cancel.
        QVERIFY(server.waitForRequestsTo("POST", "/ai/transcribe", 1, 10000));
        editor.reset();
        QTRY_VERIFY_WITH_TIMEOUT(!kanal->file_running, 2000);
        dialogs::set_file_hook({});
    }
};

// Supplies main() with the application object the widgets need. The moc output is included below
// because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_MAIN(TestDictation)
#include "test_dictation.moc"
