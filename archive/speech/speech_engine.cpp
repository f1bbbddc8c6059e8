/*
 * Speaks through Qt's text to speech on a thread of its own and decides which engine the program
 * gets. Commands go from QtSpeechEngine through EngineLink into the event queue of that thread;
 * start result and state changes come back through post_to_gui() into take_start() and
 * take_state(). Those two fill the members that the getters return, so asking for the state never
 * waits for the engine. make_engine() and supported() share a factory setting that tests can
 * replace. The fake engine at the end runs without a thread.
 */
#include "archive/speech/speech_engine.h"

#include "core/process/logging.h"
#include "core/worker_keeper.h"

#include <QLocale>
#include <QMutex>
#include <QTextToSpeech>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <QVoice>

#include <atomic>
#include <memory>
#include <optional>

namespace quendal::speech {

namespace {

const Logger& speech_engine_log()
{
    static const Logger l("quendal.speech.engine");
    return l;
}

// The mutex guards both other members. tests_supported counts only while a factory is set.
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
    // Any other state of Qt's counts as Ready.
    default:
        return SpeechEngine::State::Ready;
    }
}

} // namespace

// What the GUI side and the engine's thread share. The QTextToSpeech lives
// and dies on that thread; calls reach it queued.
struct EngineLink {
    QMutex mutex;
    QTextToSpeech* tts = nullptr; // while it takes calls; under the mutex
    std::atomic<bool> quit{false};

    // Drops the command when tts is null, that is before the start has finished and after the loop
    // has ended. The lock is held while posting, so run() can't destroy the object between the
    // test and the post. With t as context, f runs on the engine's thread.
    template <class F> void call(F f)
    {
        QMutexLocker lock(&mutex);
        if (QTextToSpeech* t = tts)
            QMetaObject::invokeMethod(t, [t, f] { f(t); });
    }
};

// The members below link_ are touched only on the GUI thread, which is why they need no lock; the
// engine's thread sees only the link.
class QtSpeechEngine : public SpeechEngine {
public:
    QtSpeechEngine() : link_(std::make_shared<EngineLink>())
    {
        // The thread holds its own reference to the link, so the link outlives this object if the
        // thread ends later. The QPointer turns null when this object is deleted, and reports that
        // arrive afterwards are ignored.
        const std::shared_ptr<EngineLink> link = link_;
        const QPointer<QtSpeechEngine> self(this);
        WorkerKeeper::instance().start([link, self] { run(link, self); }, QStringLiteral("speech-engine"));
    }

    // Doesn't wait for the thread. Speech is told to stop at once, and the loop in run() notices
    // quit at its next tick, within about 100 ms. If the engine is still starting, the stop is
    // dropped, but quit is still seen once the loop runs.
    ~QtSpeechEngine() override
    {
        link_->call([](QTextToSpeech* t) { t->stop(); });
        link_->quit = true;
    }

    bool ready() const override { return ready_; }
    State state() const override { return state_; }
    QString error_text() const override { return error_; }
    bool can_pause() const override { return can_pause_; }
    bool has_german_voice() const override { return german_; }
    // Text given before ready_changed(true) can be lost, as the link keeps no commands for later.
    void say(const QString& text) override
    {
        call([text](QTextToSpeech* t) { t->say(text); });
    }
    void stop() override
    {
        call([](QTextToSpeech* t) { t->stop(); });
    }
    void pause() override
    {
        call([](QTextToSpeech* t) { t->pause(); });
    }
    void resume() override
    {
        call([](QTextToSpeech* t) { t->resume(); });
    }
    void set_rate(double rate) override
    {
        call([rate](QTextToSpeech* t) { t->setRate(rate); });
    }

private:
    struct Started {
        bool ok = false;
        bool can_pause = false;
        bool german = false;
    };

    // The engine's thread: makes the engine, reports how it started, and
    // runs its events until the GUI side lets it go or the program ends.
    static void run(const std::shared_ptr<EngineLink>& link, const QPointer<QtSpeechEngine>& self)
    {
        QTextToSpeech tts;
        Started started;
        // Both cases count as having no engine: link->tts stays null and take_start() gets ok
        // false.
        if (tts.engine() == QLatin1String("mock") || tts.state() == QTextToSpeech::Error) {
            speech_engine_log().warning(QStringLiteral("Sprachausgabe nicht verfügbar: %1").arg(tts.errorString()));
        } else {
            started.ok = true;
            // speech-dispatcher pauses only at index marks, which Qt 6.4
            // does not send, so a pause there would end the sentence; flite
            // and the others pause in the audio stream.
            started.can_pause = tts.engine() != QLatin1String("speechd");
            // Germany's locale is preferred, otherwise the first German one found is used. With
            // de_AT, de_DE, de_CH, de_AT is taken first, then replaced by de_DE, and the search
            // ends; with de_AT and de_CH alone, de_AT stays.
            std::optional<QLocale> german;
            for (const QLocale& l : tts.availableLocales()) {
                if (l.language() != QLocale::German)
                    continue;
                if (!german || l.territory() == QLocale::Germany)
                    german = l;
                if (l.territory() == QLocale::Germany)
                    break;
            }
            if (german) {
                tts.setLocale(*german);
                started.german = true;
            }
            // Runs on the engine's thread, the right place to read errorString(); only copies
            // travel to the GUI thread, where self is tested.
            QObject::connect(&tts, &QTextToSpeech::stateChanged, &tts, [&tts, self](QTextToSpeech::State st) {
                const QString error = st == QTextToSpeech::Error ? tts.errorString() : QString();
                WorkerKeeper::post_to_gui([self, st, error] {
                    if (self)
                        self->take_state(map_state(st), error);
                });
            });
            // Published last, after locale and signal are set up, and before the start is
            // reported: a say() in answer to ready_changed finds the engine.
            QMutexLocker lock(&link->mutex);
            link->tts = &tts;
        }
        WorkerKeeper::post_to_gui([self, started] {
            if (self)
                self->take_start(started);
        });
        if (!started.ok)
            return;
        QEventLoop loop;
        QTimer watch;
        // quit is set from another thread and doesn't wake this loop, hence the timer that looks
        // at it.
        QObject::connect(&watch, &QTimer::timeout, &loop, [&loop, &link] {
            if (link->quit || stop_requested())
                loop.quit();
        });
        watch.start(100);
        loop.exec();
        // Waits for a call() in progress, then cuts off later ones. The lock is declared last, so
        // it is released before tts is destroyed.
        QMutexLocker lock(&link->mutex);
        link->tts = nullptr;
    }

    // A failed start sets state_ without state_changed; ready_changed(false) alone reports it.
    void take_start(const Started& started)
    {
        ready_ = started.ok;
        can_pause_ = started.can_pause;
        german_ = started.german;
        if (!started.ok)
            state_ = State::Error;
        Q_EMIT ready_changed(started.ok);
    }

    void take_state(State st, const QString& error)
    {
        // Stored before the signal, so listeners can read error_text(). The text stays after the
        // state has moved on.
        if (st == State::Error)
            error_ = error;
        state_ = st;
        Q_EMIT state_changed(st);
    }

    template <class F> void call(F f) { link_->call(std::move(f)); }

    std::shared_ptr<EngineLink> link_;
    bool ready_ = false;
    State state_ = State::Ready;
    QString error_;
    bool can_pause_ = false;
    bool german_ = false;
};

QStringList usable_engines()
{
    QStringList engines = QTextToSpeech::availableEngines();
    engines.removeAll(QStringLiteral("mock"));
    return engines;
}

// An installed factory goes first, even if Qt has no engine. It runs with the mutex held, so it
// must not call make_engine(), supported() or set_engine_factory() itself.
std::unique_ptr<SpeechEngine> make_engine()
{
    {
        QMutexLocker lock(&factory_state().mutex);
        if (factory_state().factory)
            return factory_state().factory();
    }
    if (usable_engines().isEmpty())
        return nullptr;
    return std::make_unique<QtSpeechEngine>();
}

void set_engine_factory(EngineFactory factory, bool tests_supported)
{
    // Both values change under one lock, so supported() can't see a new factory with the old
    // answer.
    QMutexLocker lock(&factory_state().mutex);
    factory_state().factory = std::move(factory);
    factory_state().tests_supported = tests_supported;
}

// Asks in the same order as make_engine(): the installed factory first, then Qt's engines.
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
    // No signal without a change: stopping an engine that is already Ready only raises the
    // counter.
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
    // Counted even when nothing comes of it, so a test can tell a pause that was asked for from
    // one that took effect.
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

void FakeSpeechEngine::become_ready(bool ok)
{
    starting = false;
    if (!ok)
        state_ = State::Error; // as Qt's: said by ready_changed alone
    Q_EMIT ready_changed(ok);
}

void FakeSpeechEngine::finish()
{
    set_state(State::Ready);
}

void FakeSpeechEngine::fail(const QString& text)
{
    // Set before the state, so a listener of state_changed already reads the new text.
    error_ = text;
    set_state(State::Error);
}

} // namespace quendal::speech
