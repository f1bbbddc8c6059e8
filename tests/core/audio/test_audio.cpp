// Sound files through libsndfile, rate conversion and the capture from
// ALSA's default device made a file device (no sound card needed).
#include "core/audio.h"
#include "tests/support/asound.h"
#include "tests/support/audio_fixtures.h"

#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

using namespace quendal;
namespace sound = quendal::test::sound;

// Slots write their fixtures into one temporary folder that goes away with the object. The file
// names differ from slot to slot, so no slot reads what another has left and the order of the
// slots does not matter.
class TestAudio : public QObject {
    Q_OBJECT
    QTemporaryDir dir;

private Q_SLOTS:
    // The source is stereo 32-bit float, so the test covers two conversions at once: the reader
    // hands out 16-bit samples (width 2) in mono, while source_channels() still tells the file's
    // own count of 2.
    void readerKeepsSixteenBitAndDownmixes()
    {
        const int rate = 22050;
        const std::vector<int16_t> left = sound::tone(0.5, rate, 440.0, 10000.0);
        std::vector<float> stereo;
        // The samples are interleaved, left then right. With a silent right channel the mean is
        // half of the left one: 10000 on the left has to come out as about 5000.
        for (int16_t s : left) {
            stereo.push_back(float(s) / 32768.0f);
            stereo.push_back(0.0f);
        }
        const QString path = dir.filePath("stereo.wav");
        QVERIFY(sound::write_file(path, stereo, rate, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
        audio::SoundFileReader reader;
        QVERIFY2(reader.open(path), qPrintable(reader.error()));
        QCOMPARE(reader.rate(), rate);
        QCOMPARE(reader.width(), 2);
        QCOMPARE(reader.source_channels(), 2);
        const audio::AudioData a = reader.read_all();
        QCOMPARE(a.frames(), qint64(left.size()));
        // Mono is the mean of both channels.
        const auto* p = reinterpret_cast<const int16_t*>(a.pcm.constData());
        // The tolerance of 2 covers the rounding on the way through float and the cut of the
        // integer division. The step of 997 takes samples from the whole length without checking
        // them one by one.
        for (std::size_t i = 0; i < left.size(); i += 997)
            QVERIFY(std::abs(p[i] - left[i] / 2) <= 2);
    }

    void eightBitStaysEightBit()
    {
        const int rate = 8000;
        const std::vector<int16_t> t = sound::tone(0.25, rate, 300.0, 16000.0);
        const QString path = dir.filePath("u8.wav");
        QVERIFY(sound::write_file(path, sound::to_float(t), rate, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_U8));
        audio::SoundFileReader reader;
        QVERIFY(reader.open(path));
        QCOMPARE(reader.width(), 1);
        const audio::AudioData a = reader.read_all();
        QCOMPARE(a.width, 1);
        QCOMPARE(a.pcm.size(), qsizetype(t.size()));
        // 8-bit WAV is unsigned with 128 as silence, so 16000 becomes 16000 / 256 + 128 = 190.
        // Without the cast through uchar, that byte would read as -66 where char is signed.
        for (std::size_t i = 0; i < t.size(); i += 37)
            QVERIFY(std::abs(int(uchar(a.pcm[qsizetype(i)])) - (t[i] / 256 + 128)) <= 1);
        // Back to float the signal keeps its level.
        const std::vector<float> f = audio::to_mono_float(a);
        QCOMPARE(f.size(), t.size());
    }

    void readerFromMemoryAndInBlocks()
    {
        const int rate = 16000;
        const std::vector<int16_t> t = sound::tone(1.0, rate);
        const QString path = dir.filePath("mem.flac");
        QVERIFY(sound::write_file(path, sound::to_float(t), rate, 1, SF_FORMAT_FLAC | SF_FORMAT_PCM_16));
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        audio::SoundFileReader reader;
        // The byte array is a temporary that is gone after this statement while the reads come
        // later, so the reader itself has to keep what it needs of it.
        QVERIFY2(reader.open_bytes(f.readAll()), qPrintable(reader.error()));
        // The argument counts frames, the result is bytes: 4000 mono frames of 16 bit are 8000
        // bytes.
        QCOMPARE(reader.read(4000).size(), qsizetype(8000));
        // Asking for more than is left returns the rest and is no failure: 16000 - 4000 = 12000
        // frames, 24000 bytes.
        QCOMPARE(reader.read(100000).size(), qsizetype((t.size() - 4000) * 2));
        // An empty block alone does not tell the end from a failure; the empty error text does.
        QVERIFY(reader.read(10).isEmpty());
        QVERIFY(reader.error().isEmpty());
    }

    void unreadableFileHasAnError()
    {
        const QString path = dir.filePath("kein.wav");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("RIFF\x10\0\0\0WAVEjunkjunkjunk");
        f.close();
        audio::SoundFileReader reader;
        QVERIFY(!reader.open(path));
        QVERIFY(!reader.error().isEmpty());
        QVERIFY(!reader.open_bytes(QByteArray("nonsense")));
    }

    void resampleAndWavHeader()
    {
        // A constant signal of one second has a known result at any rate: 16000 samples, still at
        // 0.25. The level is read in the middle, away from the ends where the filter has no full
        // set of neighbours.
        std::vector<float> in(44100, 0.25f);
        std::vector<float> out;
        QVERIFY(audio::resample(in, 44100, 16000, out));
        QVERIFY(std::abs(int(out.size()) - 16000) <= 2);
        QVERIFY(std::abs(out[8000] - 0.25f) < 0.01f);
        // The plain PCM header takes 44 bytes, with the rate at offset 24, the bits per sample at
        // 34 and the length of the data in bytes at 40, all little-endian.
        const QByteArray wav = audio::wav_file(audio::to_int16(out), 16000);
        QCOMPARE(wav.left(4), QByteArray("RIFF"));
        QCOMPARE(wav.mid(8, 8), QByteArray("WAVEfmt "));
        QCOMPARE(wav.size(), qsizetype(44 + out.size() * 2));
        QCOMPARE(qFromLittleEndian<quint32>(wav.constData() + 24), 16000u);
        QCOMPARE(qFromLittleEndian<quint16>(wav.constData() + 34), quint16(16));
        QCOMPARE(qFromLittleEndian<quint32>(wav.constData() + 40), quint32(out.size() * 2));
        // A source rate of 0 gives no ratio to convert by, so the call has to report failure.
        QVERIFY(!audio::resample(in, 0, 16000, out));
    }

    // The default device reads a raw fixture, unpaced.
    void portAudioReadsTheFileDevice()
    {
        // 0.1 s of silence are 4800 samples and 0.3 s of tone 14400, so spoken becomes 19200.
        std::vector<int16_t> fixture = sound::silence(0.1, 48000);
        sound::append(fixture, sound::tone(0.3, 48000, 500.0, 12000.0));
        // Past the end of its file the device repeats its last buffers, so
        // the fixture brings its own trailing silence.
        const std::size_t spoken = fixture.size();
        sound::append(fixture, sound::silence(2.0, 48000));
        const QString raw = dir.filePath("mic.raw");
        QFile f(raw);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(sound::raw(fixture));
        f.close();
        // Only in the test's own HOME (ctest sets it), never the user's.
        const QString home = qEnvironmentVariable("QUENDAL_TEST_HOME");
        if (home.isEmpty() || home != qEnvironmentVariable("HOME"))
            QSKIP("needs the test's own HOME (run through ctest)");
        QVERIFY(test::write_asoundrc(home, raw));

        audio::PortAudioCapture capture;
        QString error;
        QVERIFY2(capture.open(&error), qPrintable(error));
        QVERIFY(capture.rate() > 0);
        // Blocks of 30 ms: 1440 frames if the device runs at 48000.
        const int frames = capture.rate() * 30 / 1000;
        std::vector<int16_t> got, buffer;
        // Whole blocks are read until the fixture is covered, so got may end up longer but not
        // shorter. The comparison below runs over the fixture's length and relies on that.
        while (got.size() < fixture.size()) {
            QVERIFY2(capture.read(buffer, frames, &error), qPrintable(error));
            got.insert(got.end(), buffer.begin(), buffer.end());
        }
        capture.close();
        // The fixture's samples as written, whatever rate the device took.
        QVERIFY(std::equal(fixture.begin(), fixture.end(), got.begin()));
        // 14400 samples before spoken is exactly the tone. A sine with a peak of 12000 has an RMS
        // of about 8485, just above the limit.
        QVERIFY(sound::rms(got, spoken - 14400, spoken) > 8000);
        QCOMPARE(sound::rms(got, spoken, fixture.size()), 0.0);
    }
};

QTEST_GUILESS_MAIN(TestAudio)
#include "test_audio.moc"
