/*
 * Plays sounds through audio::player and compares what arrived at the output with what went in.
 * With the real device the path is: encoded bytes, decoding and rate conversion, PortAudio, ALSA's
 * file device, then the raw file named by played, which is read back as 16-bit samples. The ALSA
 * configuration has to be written before the first playback, and after each test the worker
 * threads must have ended, since the player, its sink factory and the output file are shared by
 * all tests. Results come back through a callback, so the tests have to keep the event loop
 * running while they wait. Further tests replace the device by a fake sink, drive the converting
 * stream directly, and scan the source tree for Qt's media classes.
 */
#include "core/audio.h"
#include "core/worker_keeper.h"
#include "tests/support/asound.h"
#include "tests/support/audio_fixtures.h"
#include "tests/support/source_scan.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QSignalSpy>

#include <sndfile.h>

using namespace quendal;
namespace sound = quendal::test::sound;

namespace {

// A file that cannot be opened gives an empty array, the same as an empty file; the checks of
// length and level in the callers fail on both.
QByteArray read_all(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Takes the bytes as 16-bit samples in the machine's byte order. An odd last byte is dropped by
// the division, and the copy avoids reading the buffer through a pointer that may not be aligned
// for int16_t.
std::vector<int16_t> samples_of(const QByteArray& raw)
{
    std::vector<int16_t> out(std::size_t(raw.size() / 2));
    std::memcpy(out.data(), raw.constData(), out.size() * 2);
    return out;
}

} // namespace

// Real playback through PortAudio into ALSA's file device of the test's
// own HOME: what was played is read back from that file.
class TestPlayback : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    // The file the default device writes to, set once for all tests. They compare its whole length
    // with a single playback, so it has to hold the latest one only.
    QString played;

    // Plays and waits for the end; the result as the caller gets it.
    audio::PlaybackResult play(const QByteArray& bytes)
    {
        audio::PlaybackResult result;
        bool done = false;
        // The callback writes to result and done by reference. The owner is declared after them
        // and so is destroyed first, which keeps the three lifetimes in the right order.
        QObject owner;
        audio::player::play(bytes, &owner, [&](const audio::PlaybackResult& r) {
            result = r;
            done = true;
        });
        // On a timeout the QTRY macro executes a plain return, which would not compile in a
        // function with a result. Inside the lambda it ends just the lambda: the test is marked as
        // failed and play() returns a default result.
        [&] { QTRY_VERIFY_WITH_TIMEOUT(done, 20000); }();
        return result;
    }

    // Returns the encoded bytes of a tone, or nothing if libsndfile cannot write the format. The
    // file name has only the format's number and no extension, so nothing but the content tells
    // what it is.
    QByteArray fixture(int format, double seconds, int rate, int channels = 1)
    {
        const QString path = dir.filePath(QStringLiteral("fixture-%1").arg(format));
        std::vector<float> frames = sound::to_float(sound::tone(seconds, rate, 440.0, 12000.0), channels);
        if (!sound::write_file(path, frames, rate, channels, format))
            return {};
        return read_all(path);
    }

private Q_SLOTS:
    // A skip here skips all tests of the class, so without the test's own HOME no playback starts
    // at all.
    void initTestCase()
    {
        const QString home = qEnvironmentVariable("QUENDAL_TEST_HOME");
        if (home.isEmpty() || home != qEnvironmentVariable("HOME"))
            QSKIP("needs the test's own HOME (run through ctest)");
        // PortAudio may probe JACK when it starts, and JACK's client library would then launch a
        // server. The variable has to be set before that first start.
        qputenv("JACK_NO_START_SERVER", "1");
        played = dir.filePath("played.raw");
        QFile silence(dir.filePath("silence.raw"));
        QVERIFY(silence.open(QIODevice::WriteOnly));
        // The capture side of the device needs a file to read as well: 96000 zero bytes are 48000
        // silent 16-bit samples.
        silence.write(QByteArray(96000, '\0'));
        silence.close();
        QVERIFY(test::write_asoundrc(home, silence.fileName(), played));
    }

    // Runs after every test and data row. A worker still busy from one test could otherwise write
    // to the output file while the next test reads it.
    void cleanup() { QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10))); }

    void formatsFromTheBytes_data()
    {
        QTest::addColumn<int>("format");
        QTest::addColumn<int>("channels");
        QTest::newRow("wav") << int(SF_FORMAT_WAV | SF_FORMAT_PCM_16) << 1;
        QTest::newRow("mp3") << int(SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III) << 1;
        QTest::newRow("ogg stereo") << int(SF_FORMAT_OGG | SF_FORMAT_VORBIS) << 2;
        QTest::newRow("flac") << int(SF_FORMAT_FLAC | SF_FORMAT_PCM_16) << 1;
    }

    void formatsFromTheBytes()
    {
        QFETCH(int, format);
        QFETCH(int, channels);
        const QByteArray bytes = fixture(format, 1.0, 22050, channels);
        // Which encoders libsndfile has depends on how it was built, MP3 above all, so a format
        // that cannot be written is skipped and not failed.
        if (bytes.isEmpty())
            QSKIP("libsndfile writes no such file here");
        const audio::PlaybackResult r = play(bytes);
        QVERIFY2(r.error.isEmpty(), qPrintable(r.error));
        QVERIFY(r.device_rate > 0);
        const std::vector<int16_t> out = samples_of(read_all(played));
        // What PortAudio took reached the device (a last period may be padded).
        QVERIFY(std::abs(qint64(out.size()) - r.frames) <= r.device_rate / 10);
        // About one second at the device's rate (MP3 brings its own padding).
        QVERIFY2(std::abs(double(out.size()) - r.device_rate) < r.device_rate * 0.1, qPrintable(QString::number(out.size())));
        // The middle half leaves out the padding and fades that codecs add at the ends. A sine
        // with a peak of 12000 has an RMS of about 8485, so 6000 leaves room for lossy formats.
        QVERIFY(sound::rms(out, out.size() / 4, out.size() * 3 / 4) > 6000);
    }

    void eightKilohertzWholeAtDeviceRate()
    {
        const std::vector<int16_t> call = sound::tone(2.5, 8000, 300.0, 10000.0);
        const audio::PlaybackResult r = play(audio::wav_file(sound::raw(call), 8000));
        QVERIFY2(r.error.isEmpty(), qPrintable(r.error));
        const std::vector<int16_t> out = samples_of(read_all(played));
        // 20000 source samples last 2.5 s. At a device rate of 48000 that makes 120000 samples,
        // give or take 2400; samples passed on without conversion would be only 20000 and fail.
        const double expected = 2.5 * r.device_rate;
        QVERIFY2(std::abs(double(out.size()) - expected) <= r.device_rate / 20.0,
                 qPrintable(QStringLiteral("%1 of %2").arg(out.size()).arg(expected)));
        QVERIFY(sound::rms(out, out.size() / 10, out.size() * 9 / 10) > 6000);
    }

    void notSoundIsAnError()
    {
        const audio::PlaybackResult r = play("this is no sound file at all");
        QVERIFY(r.error.startsWith("Die Aufnahme lässt sich nicht abspielen"));
        QCOMPARE(r.frames, 0);
    }

    void stopLeavesNoThread()
    {
        // Ten minutes of sound, so that stop() has a good chance to meet a playback that is still
        // running.
        const QByteArray long_call = audio::wav_file(sound::raw(sound::tone(600.0, 8000)), 8000);
        bool done = false;
        audio::PlaybackResult result;
        QObject owner;
        audio::player::play(long_call, &owner, [&](const audio::PlaybackResult& r) {
            result = r;
            done = true;
        });
        QTest::qWait(50);
        audio::player::stop();
        // playing() has to turn false at once, before the worker has ended; the wait for the
        // thread comes afterwards.
        QVERIFY(!audio::player::playing());
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
        QCOMPARE(WorkerKeeper::instance().running(), 0);
        // The result is delivered through the event loop, which has not run since the stop, so it
        // may arrive only after the thread has gone.
        QTRY_VERIFY(done);
        // The file device is not bound to real time and may have taken all ten minutes before the
        // stop. Both ends are therefore right: stopped, or complete with 600 s at the device's
        // rate.
        QVERIFY(result.stopped || result.frames == qint64(600) * result.device_rate);
    }

    // A new playback replaces the running one; one owner's stop spares another's.
    void onePlaybackPerProcess()
    {
        auto shared = std::make_shared<audio::FakeAudioSink::Shared>();
        // The fake sink keeps this test off the device. The factory is global to the process, so
        // it is put back at the end for the tests that need the real output.
        audio::set_sink_factory([shared] {
            return std::make_unique<audio::FakeAudioSink>(shared, 16000, QString(), std::chrono::milliseconds(10));
        });
        const QByteArray bytes = audio::wav_file(sound::raw(sound::tone(60.0, 16000)), 16000);
        QObject first, second;
        QList<audio::PlaybackResult> ends;
        audio::player::play(bytes, &first, [&](const audio::PlaybackResult& r) { ends << r; });
        audio::player::play(bytes, &second, [&](const audio::PlaybackResult& r) { ends << r; });
        // One result only: the first playback has ended because the second took its place, and the
        // second is still running.
        QTRY_COMPARE(ends.size(), 1);
        QVERIFY(ends[0].stopped);
        audio::player::stop_for(&first); // not its playback any more
        QVERIFY(audio::player::playing());
        audio::player::stop_for(&second);
        QVERIFY(!audio::player::playing());
        QTRY_COMPARE(ends.size(), 2);
        // Both playbacks opened a sink, so the first had really begun before it was replaced.
        QCOMPARE(shared->opened, 2);
        audio::set_sink_factory({});
    }

    void streamConvertsBlockwise()
    {
        audio::PlaybackStream stream;
        QString error;
        QVERIFY(stream.open(audio::wav_file(sound::raw(sound::tone(1.0, 8000)), 8000), &error));
        QCOMPARE(stream.source_rate(), 8000);
        // The target rate can only be set after open(), because the ratio needs the source rate
        // found there, and it has to be set before the first block is taken.
        QVERIFY(stream.set_target_rate(44100, &error));
        qint64 total = 0;
        int blocks = 0;
        for (;;) {
            const auto block = stream.next(400, &error);
            // An empty block ends the loop on failure as well as at the end, so the error text is
            // checked after it.
            if (block.empty())
                break;
            total += qint64(block.size());
            ++blocks;
        }
        QVERIFY(error.isEmpty());
        // 8000 / 400 = 20 is the least number of blocks; a stream that converted everything in one
        // go would fail here.
        QVERIFY(blocks >= 20);
        QVERIFY2(std::abs(total - 44100) <= 2, qPrintable(QString::number(total)));
    }
    // Every sound of the client plays through this module. Qt's media classes
    // load a GStreamer backend that crashes the process where GStreamer's
    // plugins are missing, so none of them is used or linked anywhere.
    void no_qt_media_playback_in_the_code_base()
    {
        // Without a source folder the scan would find no files and pass without having looked at
        // anything, so this is checked first.
        QVERIFY2(test::source::present("core/audio.h"), "QUENDAL_SOURCE_DIR names no source folder");
        static const QRegularExpression cpp_comments("//[^\\n]*|/\\*.*?\\*/", QRegularExpression::DotMatchesEverythingOption);
        static const QRegularExpression cmake_comments("#[^\\n]*");
        static const QRegularExpression media(
            "\\b(QMediaPlayer|QSoundEffect|QAudioOutput|QAudioSink|QMediaDevices|QtMultimedia|Multimedia)\\b");
        QStringList offenders;
        // This file is left out because its own pattern holds the forbidden names.
        const auto files = test::source::sources([](const QString& rel) { return rel != "tests/core/audio/test_playback.cpp"; },
                                                 {"*.cpp", "*.h", "CMakeLists.txt", "*.cmake"});
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            const QString& rel = it.key();
            QVERIFY2(!it.value().isNull(), qPrintable(rel));
            // Comments may mention the classes, so they are blanked before the search. The pattern
            // has to fit the language: the CMake one applied to C++ would blank every #include
            // line, the very place where such a class shows up.
            const QString code
                = test::source::blank(it.value(), rel.endsWith(".cpp") || rel.endsWith(".h") ? cpp_comments : cmake_comments);
            if (const QRegularExpressionMatch m = media.match(code); m.hasMatch())
                offenders << rel + ": " + m.captured(1);
        }
        QVERIFY2(offenders.isEmpty(), qPrintable("plays sound around core/audio: " + offenders.join(", ")));
    }
};

QTEST_GUILESS_MAIN(TestPlayback)
#include "test_playback.moc"
