#pragma once

#include "archive/speech/speech_engine.h"
#include "archive/speech/speech_queue.h"
#include "core/net/servcon.h"
#include "core/worker_keeper.h"

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <memory>

class QToolButton;
class QWidget;

namespace quendal::speech {

class SpeechBar;

// GET "patfiles/<file>/speech" with mode "full" or "summary" (300 s: the
// server may recognise the text first); POST "speech/text" {text, label}
// (30 s). Both answer {title, parts, notice} or an ErrorReply.
servcon::ApiReply fetch_document(const QString& file, const QString& mode);
servcon::ApiReply fetch_text(const QString& text, const QString& label);

// The one reader of the program: it speaks one text at a time, sentence by
// sentence, so that it can pause, skip sections and change speed between
// sentences. Lives on the GUI thread; the text is fetched on a worker.
class SpeechController : public QObject {
    Q_OBJECT
public:
    // How long a sentence may wait for the engine to start speaking before
    // reading ends with the engine's error ("speech.START_TIMEOUT").
    static constexpr int START_TIMEOUT_MS = 5000;
    // How long a started sentence may take before reading ends the same way:
    // at least "speech.SENTENCE_TIMEOUT", and "speech.SENTENCE_MS_PER_CHAR"
    // for each character at the chosen speed (about four times what the
    // remaining-time estimate allows, so a slow voice is never cut off).
    static constexpr int SENTENCE_TIMEOUT_MS = 15000;
    static constexpr int SENTENCE_MS_PER_CHAR = 250;

    enum class State { Idle, Loading, Speaking, Paused };

    static SpeechController& instance();
    // The controller if it was made, else nullptr (closing a window must not make one).
    static SpeechController* existing();

    State state() const { return state_; }
    bool active() const { return state_ != State::Idle; }
    const SpeechQueue& queue() const { return queue_; }
    QString source() const { return source_; }
    QString notice() const { return notice_; }
    QString problem() const { return problem_; }
    QString problem_source() const { return problem_source_; }
    QString speed() const { return speed_; }
    double speed_factor() const;

    // Reads a document ("full") or its summary ("summary"), replacing
    // whatever was read before.
    void read_document(const QString& file, const QString& mode);
    void toggle();
    void pause();
    void resume();
    void stop();
    void clear_problem();
    void next_part();
    void previous_part();
    void set_speed(const QString& name);

    // For tests: drops the engine (the next reading makes a new one) and
    // reads the speed preference again.
    void reset_for_tests();
    SpeechEngine* engine() const { return engine_.get(); }

Q_SIGNALS:
    void changed();

private:
    SpeechController();
    SpeechEngine* ensure_engine();
    void start(const QJsonObject& text);
    void speak_current();
    void on_engine_state(SpeechEngine::State state);
    void on_engine_ready(bool ok);
    // By value: callers pass source_, which reset() clears.
    void fail(QString source, const QString& message);
    void reset();
    void jump();
    // Watches for the engine's start of the sentence just handed to it, then
    // for its end: an engine that goes quiet must not hold the bar for ever.
    void await_start();
    void await_end();
    void on_watch_overdue();
    static QString initial_speed();

    State state_ = State::Idle;
    SpeechQueue queue_;
    QString source_;
    QString notice_;
    QString problem_;
    QString problem_source_;
    QString speed_;
    std::unique_ptr<SpeechEngine> engine_;
    bool engine_tried_ = false;
    bool german_ = false;
    bool started_ = false;
    bool restart_ = false;
    // The text arrived before the engine had started.
    bool text_waiting_ = false;
    QJsonObject waiting_text_;
    QTimer* watch_ = nullptr;
    JobToken job_;
};

// The toolbar's "Vorlesen" with its menu and the bar for one document.
struct DocumentControls {
    QToolButton* button = nullptr;
    SpeechBar* bar = nullptr;
};
// Nothing (both nullptr) when this computer cannot read aloud.
DocumentControls document_controls(const QString& file, bool dark, QWidget* parent);

// Stops reading when a bar inside `widget` (or the widget itself) belongs
// to what is read or to the last problem; for closing tabs and windows.
void stop_within(QWidget* widget);

} // namespace quendal::speech
