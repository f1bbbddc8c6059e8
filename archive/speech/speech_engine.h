#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace quendal::speech {

// The computer's speech output as read-aloud needs it: one sentence at a
// time, its state reported by signal. QtSpeechEngine speaks through Qt's
// text to speech; FakeSpeechEngine is scripted by tests.
class SpeechEngine : public QObject {
    Q_OBJECT
public:
    enum class State { Ready, Speaking, Paused, Error };

    using QObject::QObject;

    // The engine has finished starting (Qt's connects to the speech service
    // first, which takes a second or more); until then it speaks nothing
    // and has_german_voice() is not known. ready_changed(ok) tells the end.
    virtual bool ready() const { return true; }
    virtual State state() const = 0;
    virtual QString error_text() const = 0;
    // The engine can pause within a sentence and resume there.
    virtual bool can_pause() const = 0;
    // A German voice was found and chosen.
    virtual bool has_german_voice() const = 0;
    virtual void say(const QString& text) = 0;
    virtual void stop() = 0;
    virtual void pause() = 0;
    virtual void resume() = 0;
    // -1 to 1, 0 the voice's normal rate.
    virtual void set_rate(double rate) = 0;

Q_SIGNALS:
    void state_changed(quendal::speech::SpeechEngine::State state);
    // Starting ended: `ok` false when there is no usable engine after all.
    void ready_changed(bool ok);
};

// Qt's default engine, made and run on a thread of its own so that neither
// its start nor a call into it holds a window. Qt 6.4 says neither whether
// an engine can pause nor when it is still synthesising, so pausing is
// decided by the engine's name.
class QtSpeechEngine;

// Qt's engines other than the test engine "mock".
QStringList usable_engines();

// Makes the program's engine: Qt's default one (still starting: it reports
// ready_changed, false when it reports an error), or nullptr when there is
// none. Tests install a factory of their own (an
// empty one restores Qt's); `supported` then answers `tests_supported`.
using EngineFactory = std::function<std::unique_ptr<SpeechEngine>()>;
std::unique_ptr<SpeechEngine> make_engine();
void set_engine_factory(EngineFactory factory, bool tests_supported = true);
// Whether this computer can read aloud at all (the toolbar's "Vorlesen").
bool supported();

// Scripted engine: records what it is told and changes state only when
// told to, so tests step through sentences.
class FakeSpeechEngine : public SpeechEngine {
    Q_OBJECT
public:
    explicit FakeSpeechEngine(bool can_pause = true, bool german = true) : can_pause_(can_pause), german_(german) {}

    State state() const override { return state_; }
    QString error_text() const override { return error_; }
    bool can_pause() const override { return can_pause_; }
    bool has_german_voice() const override { return german_; }
    void say(const QString& text) override;
    void stop() override;
    void pause() override;
    void resume() override;
    void set_rate(double rate) override { rates << rate; }
    bool ready() const override { return !starting; }

    // Made still starting (ready() false) until become_ready().
    bool starting = false;
    void become_ready(bool ok);

    // The sentence spoken to its end.
    void finish();
    // The engine fails.
    void fail(const QString& text);
    // Stop leaves the engine speaking until finish(), as a busy engine does.
    bool slow_stop = false;
    // Say takes the text and never starts speaking, as speech-dispatcher
    // does when it cannot open its audio output.
    bool never_starts = false;

    QStringList said;
    QList<double> rates;
    int pauses = 0;
    int resumes = 0;
    int stops = 0;

private:
    void set_state(State s);
    bool can_pause_;
    bool german_;
    State state_ = State::Ready;
    QString error_;
};

} // namespace quendal::speech
