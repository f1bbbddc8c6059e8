#include "archive/speech/speech_engine.h"

#include "core/process/logging.h"

#include <QLocale>
#include <QMutex>
#include <QTextToSpeech>
#include <QVoice>

#include <optional>

namespace quendal::speech {

namespace {

const Logger& speech_engine_log()
{
    static const Logger l("quendal.speech.engine");
    return l;
}

struct FactoryState {
    QMutex mutex;
    EngineFactory factory;
    bool tests_supported = true;
};

FactoryState& factory_state()
{
    static FactoryState s;
    return s;
}

SpeechEngine::State map_state(QTextToSpeech::State s)
{
    switch (s) {
    case QTextToSpeech::Speaking:
        return SpeechEngine::State::Speaking;
    case QTextToSpeech::Paused:
        return SpeechEngine::State::Paused;
    case QTextToSpeech::Error:
        return SpeechEngine::State::Error;
    default:
        return SpeechEngine::State::Ready;
    }
}

} // namespace

class QtSpeechEngine : public SpeechEngine {
public:
    explicit QtSpeechEngine(QTextToSpeech* tts) : tts_(tts)
    {
        tts_->setParent(this);
        // speech-dispatcher pauses only at index marks, which Qt 6.4 does not
        // send, so a pause there would end the sentence; flite and the
        // others pause in the audio stream.
        can_pause_ = tts_->engine() != QLatin1String("speechd");
        const QList<QLocale> locales = tts_->availableLocales();
        std::optional<QLocale> german;
        for (const QLocale& l : locales) {
            if (l.language() != QLocale::German)
                continue;
            if (!german || l.territory() == QLocale::Germany)
                german = l;
            if (l.territory() == QLocale::Germany)
                break;
        }
        if (german) {
            tts_->setLocale(*german);
            german_ = true;
        }
        connect(tts_, &QTextToSpeech::stateChanged, this,
                [this](QTextToSpeech::State s) { Q_EMIT state_changed(map_state(s)); });
    }

    State state() const override { return map_state(tts_->state()); }
    QString error_text() const override { return tts_->errorString(); }
    bool can_pause() const override { return can_pause_; }
    bool has_german_voice() const override { return german_; }
    void say(const QString& text) override { tts_->say(text); }
    void stop() override { tts_->stop(); }
    void pause() override { tts_->pause(); }
    void resume() override { tts_->resume(); }
    void set_rate(double rate) override { tts_->setRate(rate); }

private:
    QTextToSpeech* tts_;
    bool can_pause_ = false;
    bool german_ = false;
};

QStringList usable_engines()
{
    QStringList engines = QTextToSpeech::availableEngines();
    engines.removeAll(QStringLiteral("mock"));
    return engines;
}

std::unique_ptr<SpeechEngine> make_engine()
{
    {
        QMutexLocker lock(&factory_state().mutex);
        if (factory_state().factory)
            return factory_state().factory();
    }
    if (usable_engines().isEmpty())
        return nullptr;
    auto* tts = new QTextToSpeech();
    if (tts->engine() == QLatin1String("mock") || tts->state() == QTextToSpeech::Error) {
        speech_engine_log().warning(QStringLiteral("Sprachausgabe nicht verfügbar: %1").arg(tts->errorString()));
        delete tts;
        return nullptr;
    }
    return std::make_unique<QtSpeechEngine>(tts);
}

void set_engine_factory(EngineFactory factory, bool tests_supported)
{
    QMutexLocker lock(&factory_state().mutex);
    factory_state().factory = std::move(factory);
    factory_state().tests_supported = tests_supported;
}

bool supported()
{
    {
        QMutexLocker lock(&factory_state().mutex);
        if (factory_state().factory)
            return factory_state().tests_supported;
    }
    return !usable_engines().isEmpty();
}

// ---- FakeSpeechEngine

void FakeSpeechEngine::set_state(State s)
{
    if (state_ == s)
        return;
    state_ = s;
    Q_EMIT state_changed(s);
}

void FakeSpeechEngine::say(const QString& text)
{
    said << text;
    if (!never_starts)
        set_state(State::Speaking);
}

void FakeSpeechEngine::stop()
{
    ++stops;
    if (!slow_stop)
        set_state(State::Ready);
}

void FakeSpeechEngine::pause()
{
    ++pauses;
    if (can_pause_ && state_ == State::Speaking)
        set_state(State::Paused);
}

void FakeSpeechEngine::resume()
{
    ++resumes;
    if (state_ == State::Paused)
        set_state(State::Speaking);
}

void FakeSpeechEngine::finish()
{
    set_state(State::Ready);
}

void FakeSpeechEngine::fail(const QString& text)
{
    error_ = text;
    set_state(State::Error);
}

} // namespace quendal::speech
