/*
 * Reads a document or its summary aloud, one sentence at a time, through a single shared
 * controller. The text is fetched on a worker, turned into a SpeechQueue and spoken item by item:
 * speak_current() hands a sentence to the engine, and the engine's return to Ready moves the queue
 * on. The flags started_ and restart_ tell why the engine became Ready, and one timer guards first
 * the start and then the end of a sentence. reset() is the common way back to Idle. The functions
 * at the end tie the controller to a viewer's button and bar.
 */
#include "archive/speech/speech_reader.h"

#include "archive/speech/speech_bar.h"
#include "core/clock.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/net/urlcodec.h"
#include "core/paths.h"
#include "core/process/logging.h"
#include "core/session/user_prefs.h"

#include <QAction>
#include <QMenu>
#include <QToolButton>

#include <algorithm>
#include <exception>
#include <limits>

namespace quendal::speech {

using namespace std::chrono_literals;

namespace {

const Logger speech_reader_logger("quendal.speech");

const QString kSpeedKey = QStringLiteral("speech_speed");

QString settings_path()
{
    return config_dir() + QStringLiteral("/settings.json");
}

SpeechController* g_controller = nullptr;

struct Fetched {
    servcon::ApiReply reply;
    QString exception;
};

} // namespace

servcon::ApiReply fetch_document(const QString& file, const QString& mode)
{
    return servcon::_record_api(QStringLiteral("GET"), QStringLiteral("patfiles/%1/speech").arg(encode_segment(file)),
                                QJsonObject{{QStringLiteral("mode"), mode}}, QJsonValue(), 300s).expect(servcon::Expect::Object);
}

servcon::ApiReply fetch_text(const QString& text, const QString& label)
{
    return servcon::_record_api(QStringLiteral("POST"), QStringLiteral("speech/text"), {},
                                QJsonObject{{QStringLiteral("text"), text}, {QStringLiteral("label"), label}}, 30s);
}

// ---- SpeechController

SpeechController& SpeechController::instance()
{
    if (!g_controller)
        g_controller = new SpeechController(); // lives as long as the program
    return *g_controller;
}

SpeechController* SpeechController::existing()
{
    return g_controller;
}

SpeechController::SpeechController() : speed_(initial_speed())
{
    // One single-shot timer serves both waits, so starting it for a sentence's end replaces the
    // wait for its start.
    watch_ = new QTimer(this);
    watch_->setSingleShot(true);
    connect(watch_, &QTimer::timeout, this, &SpeechController::on_watch_overdue);
}

void SpeechController::await_start()
{
    watch_->start(interval_ms("speech.START_TIMEOUT", START_TIMEOUT_MS));
}

// The limit grows with the sentence and shrinks with the speed. With the default values and factor
// 1.0, 100 characters get 100 * 250 = 25000 ms, while 40 characters would get 10000 ms and are
// raised to the floor of 15000 ms.
void SpeechController::await_end()
{
    const SpeechQueue::Item* item = queue_.current();
    const qint64 chars = item ? item->text.size() : 0;
    const double per_char = interval_ms("speech.SENTENCE_MS_PER_CHAR", SENTENCE_MS_PER_CHAR) / std::max(0.1, speed_factor());
    const qint64 allowed = std::max<qint64>(interval_ms("speech.SENTENCE_TIMEOUT", SENTENCE_TIMEOUT_MS),
                                            qint64(double(chars) * per_char));
    // QTimer takes an int, so a longer allowance is capped instead of overflowing.
    watch_->start(int(std::min<qint64>(allowed, std::numeric_limits<int>::max())));
}

void SpeechController::on_watch_overdue()
{
    // An engine that takes sentences and never speaks them, or starts one and
    // never ends it (speech-dispatcher without its audio output says nothing
    // about either), would hold the bar on that sentence for ever.
    if (state_ == State::Loading && text_waiting_) {
        // The engine did not finish starting in time.
        speech_reader_logger.warning(QStringLiteral("Sprachausgabe nach %1 ms nicht bereit").arg(watch_->interval()));
        fail(source_, quendal::tr("Die Sprachausgabe meldet einen Fehler") + QStringLiteral("."));
        return;
    }
    if (state_ != State::Speaking || !engine_)
        return;
    const QString detail = engine_->error_text().trimmed();
    speech_reader_logger.warning(QStringLiteral("Sprachausgabe %1 nach %2 ms%3")
                       .arg(started_ ? QStringLiteral("hat einen Satz nicht beendet")
                                     : QStringLiteral("hat nicht zu sprechen begonnen"))
                       .arg(watch_->interval())
                       .arg(detail.isEmpty() ? QString() : QStringLiteral(": ") + detail));
    fail(source_, quendal::tr("Die Sprachausgabe meldet einen Fehler")
                      + (detail.isEmpty() ? QStringLiteral(".") : QStringLiteral(": ") + detail));
    engine_->stop(); // a late start must not speak what is no longer read
}

// Takes the first name that speed_named() knows: from the user's preferences when they are loaded,
// then from the local settings file, else "Normal". A missing or unknown name falls through to the
// next place.
QString SpeechController::initial_speed()
{
    if (user_prefs::is_loaded()) {
        const QString v = user_prefs::get(kSpeedKey).toString();
        if (speed_named(v))
            return v;
    }
    const QString local = read_json_object(settings_path()).value(kSpeedKey).toString();
    if (speed_named(local))
        return local;
    return QStringLiteral("Normal");
}

void SpeechController::reset_for_tests()
{
    reset();
    problem_.clear();
    problem_source_.clear();
    engine_.reset();
    engine_tried_ = false;
    german_ = false;
    speed_ = initial_speed();
}

double SpeechController::speed_factor() const
{
    const Speed* s = speed_named(speed_);
    return s ? s->factor : 1.0;
}

// Makes the engine once. engine_tried_ is set before the attempt, so a failed one is not repeated
// and later readings get nullptr at once; reset_for_tests() allows another try.
SpeechEngine* SpeechController::ensure_engine()
{
    if (!engine_tried_) {
        engine_tried_ = true;
        try {
            engine_ = make_engine();
        } catch (const std::exception& e) {
            speech_reader_logger.warning(QStringLiteral("Sprachausgabe nicht eingerichtet: %1").arg(QString::fromUtf8(e.what())));
            engine_.reset();
        }
        if (engine_) {
            german_ = engine_->ready() && engine_->has_german_voice();
            connect(engine_.get(), &SpeechEngine::state_changed, this, &SpeechController::on_engine_state);
            connect(engine_.get(), &SpeechEngine::ready_changed, this, &SpeechController::on_engine_ready);
        }
    }
    return engine_.get();
}

void SpeechController::read_document(const QString& file, const QString& mode)
{
    // Must keep the form of the keys that document_controls() gives to the bar, such as
    // "full:a.pdf", because stop_within() matches a bar to a reading by this string.
    const QString key = mode + QLatin1Char(':') + file;
    reset();
    problem_.clear();
    problem_source_.clear();
    if (!ensure_engine()) {
        fail(key, quendal::tr("Auf diesem Rechner ist keine Sprachausgabe eingerichtet."));
        return;
    }
    state_ = State::Loading;
    source_ = key;
    // Taken after reset(), which invalidates the token. A later reading or a stop makes this
    // number stale, and the reply below is then dropped.
    const quint64 job = job_.next();
    Q_EMIT changed();
    WorkerKeeper::instance().run<Fetched>(
        this,
        [file, mode] {
            Fetched f;
            try {
                f.reply = fetch_document(file, mode);
            } catch (const std::exception& e) {
                f.exception = QString::fromUtf8(e.what());
            }
            return f;
        },
        [this, job, key](Fetched f) {
            if (!job_.is_current(job) || state_ != State::Loading)
                return;
            if (!f.exception.isEmpty()) {
                fail(key, quendal::tr("Der Text ließ sich nicht holen: {0}").replace(QStringLiteral("{0}"), f.exception));
                return;
            }
            if (f.reply.is_error()) {
                fail(key, f.reply.error());
                return;
            }
            if (!f.reply.value.isObject()) {
                fail(key, quendal::tr("Unerwartete Antwort des Servers."));
                return;
            }
            if (engine_ && !engine_->ready()) {
                // Spoken once the engine has started (it starts beside the fetch).
                waiting_text_ = f.reply.object();
                text_waiting_ = true;
                await_start();
                return;
            }
            start(f.reply.object());
        });
}

// On failure the engine is let go with deleteLater(), because it is the sender of this signal and
// must not be destroyed while emitting. On success a waiting text is started; while the fetch
// still runs only the voice is noted, and the fetch callback starts the text itself.
void SpeechController::on_engine_ready(bool ok)
{
    if (!ok) {
        // Gone for this run of the program: the next reading says so at once.
        if (engine_)
            engine_.release()->deleteLater();
        german_ = false;
        if (state_ == State::Loading)
            fail(source_, quendal::tr("Auf diesem Rechner ist keine Sprachausgabe eingerichtet."));
        return;
    }
    german_ = engine_ && engine_->has_german_voice();
    if (state_ == State::Loading && text_waiting_) {
        text_waiting_ = false;
        watch_->stop();
        start(std::exchange(waiting_text_, {}));
    }
}

// Turns the server's answer into a queue and begins with its first item. A text without items ends
// as a problem, worded by the server's notice if there is one; otherwise the notice is kept beside
// the reading.
void SpeechController::start(const QJsonObject& text)
{
    const QString key = source_;
    SpeechQueue queue(text.value(QStringLiteral("title")).toString(), text.value(QStringLiteral("parts")).toArray());
    const QString notice = text.value(QStringLiteral("notice")).toString().trimmed();
    if (queue.empty()) {
        fail(key, notice.isEmpty() ? quendal::tr("Hier gibt es nichts vorzulesen.") : notice);
        return;
    }
    queue_ = queue;
    notice_ = notice;
    if (!german_) {
        const QString voice =
            quendal::tr("Auf diesem Rechner ist keine deutsche Stimme eingerichtet; der Text wird mit einer anderen gelesen.");
        notice_ = notice_.isEmpty() ? voice : notice_ + QLatin1Char(' ') + voice;
    }
    state_ = State::Speaking;
    speak_current();
    Q_EMIT changed();
}

// Speaks the current sentence from its beginning. An engine that is still busy is only told to
// stop; restart_ then makes its Ready report call this method again, and that second pass speaks.
// Skips and speed changes during speech rely on this detour.
void SpeechController::speak_current()
{
    const SpeechQueue::Item* item = queue_.current();
    if (!engine_ || !item) {
        stop();
        return;
    }
    started_ = false;
    // Started before the state check, so an engine that never gets back to Ready is caught as
    // well.
    await_start();
    if (engine_->state() != SpeechEngine::State::Ready) {
        // Spoken once the engine reports it is ready.
        restart_ = true;
        engine_->stop();
        return;
    }
    restart_ = false;
    const Speed* s = speed_named(speed_);
    engine_->set_rate(s ? s->rate : 0.0);
    engine_->say(item->text);
}

// Ready can mean a requested stop (restart_), the end of a begun sentence (started_) or nothing to
// act on. With two items, Speaking then Ready moves to position 1 and speaks it; the next Speaking
// then Ready makes advance() return false, and stop() ends the reading.
void SpeechController::on_engine_state(SpeechEngine::State state)
{
    switch (state) {
    case SpeechEngine::State::Error:
        if (active()) {
            const QString detail = engine_ ? engine_->error_text().trimmed() : QString();
            fail(source_, quendal::tr("Die Sprachausgabe meldet einen Fehler")
                              + (detail.isEmpty() ? QStringLiteral(".") : QStringLiteral(": ") + detail));
        }
        return;
    case SpeechEngine::State::Speaking:
        started_ = true;
        if (state_ == State::Speaking)
            await_end();
        return;
    case SpeechEngine::State::Paused:
        // The pause took effect only after resume() had set the state back to Speaking, so it is
        // undone here.
        if (state_ == State::Speaking && engine_)
            engine_->resume();
        return;
    case SpeechEngine::State::Ready:
        break;
    }
    // reset() empties the queue before it stops the engine, so the Ready that follows ends here.
    if (queue_.empty())
        return;
    if (state_ == State::Speaking) {
        if (restart_) {
            speak_current();
            return;
        }
        // A Ready without a begun sentence must not move the queue, or a sentence would be skipped
        // unheard.
        if (!started_)
            return;
        started_ = false;
        if (queue_.advance()) {
            speak_current();
            Q_EMIT changed();
        } else {
            stop();
        }
    } else if (state_ == State::Paused) {
        // The sentence ended by itself although a pause was asked for. The queue moves on so that
        // resume() begins with the next one, and after the last the reading ends. With restart_
        // set the position stays, because the sentence was cut off on purpose.
        if (started_ && !restart_ && !queue_.advance()) {
            stop();
            return;
        }
        started_ = false;
        restart_ = true;
        Q_EMIT changed();
    }
}

void SpeechController::toggle()
{
    if (state_ == State::Speaking)
        pause();
    else if (state_ == State::Paused)
        resume();
}

void SpeechController::pause()
{
    if (state_ != State::Speaking || !engine_)
        return;
    state_ = State::Paused;
    // A pause may last as long as the user likes, so no time limit runs during it.
    watch_->stop();
    if (engine_->can_pause()) {
        engine_->pause();
    } else {
        restart_ = true;
        engine_->stop();
    }
    Q_EMIT changed();
}

void SpeechController::resume()
{
    if (state_ != State::Paused || !engine_)
        return;
    state_ = State::Speaking;
    // A paused engine goes on in mid-sentence, unless a skip or a speed change has set restart_.
    // In that case, or when the engine has stopped, the current item is spoken from its beginning.
    if (engine_->state() == SpeechEngine::State::Paused && !restart_)
        engine_->resume();
    else if (engine_->state() != SpeechEngine::State::Speaking)
        speak_current();
    else
        await_end(); // still ending what it spoke before the pause
    Q_EMIT changed();
}

// Applies a new position in the queue. While paused the engine is stopped without speaking, and
// restart_ makes resume() begin at the new item.
void SpeechController::jump()
{
    if (state_ == State::Speaking) {
        speak_current();
    } else if (state_ == State::Paused && engine_) {
        restart_ = true;
        engine_->stop();
    }
    Q_EMIT changed();
}

void SpeechController::next_part()
{
    if ((state_ == State::Speaking || state_ == State::Paused) && queue_.next_section())
        jump();
}

void SpeechController::previous_part()
{
    if ((state_ == State::Speaking || state_ == State::Paused) && queue_.previous_section())
        jump();
}

// Stores the speed in the local file even when the preferences take it too, because
// initial_speed() falls back to that file. The current sentence starts over at the new rate, at
// once or on resume().
void SpeechController::set_speed(const QString& name)
{
    if (!speed_named(name) || name == speed_)
        return;
    speed_ = name;
    if (user_prefs::is_loaded())
        user_prefs::set(kSpeedKey, name);
    ensure_private_dir(config_dir());
    if (!update_json_file(settings_path(), kSpeedKey, name))
        speech_reader_logger.debug(QStringLiteral("speech_speed konnte nicht lokal gespeichert werden"));
    if (state_ == State::Speaking) {
        speak_current();
    } else if (state_ == State::Paused && engine_) {
        restart_ = true;
        engine_->stop();
    }
    Q_EMIT changed();
}

void SpeechController::stop()
{
    const bool was_active = active();
    reset();
    if (was_active)
        Q_EMIT changed();
}

void SpeechController::clear_problem()
{
    if (problem_.isEmpty() && problem_source_.isEmpty())
        return;
    problem_.clear();
    problem_source_.clear();
    Q_EMIT changed();
}

// Goes back to Idle without emitting changed(), which is left to the callers. The problem text is
// not touched, so a plain stop() keeps it.
void SpeechController::reset()
{
    job_.invalidate();
    queue_ = SpeechQueue();
    source_.clear();
    notice_.clear();
    started_ = false;
    restart_ = false;
    text_waiting_ = false;
    waiting_text_ = {};
    state_ = State::Idle;
    if (watch_)
        watch_->stop();
    if (engine_ && engine_->state() != SpeechEngine::State::Ready && engine_->state() != SpeechEngine::State::Error)
        engine_->stop();
}

void SpeechController::fail(QString source, const QString& message)
{
    reset();
    problem_ = message;
    problem_source_ = std::move(source);
    Q_EMIT changed();
}

// ---- the viewer's controls

DocumentControls document_controls(const QString& file, bool dark, QWidget* parent)
{
    if (!supported())
        return {};
    DocumentControls c;
    c.button = new QToolButton(parent);
    c.button->setObjectName(QStringLiteral("speech"));
    c.button->setText(quendal::tr("Vorlesen"));
    c.button->setToolTip(quendal::tr("Dokument oder Zusammenfassung vorlesen"));
    c.button->setFixedHeight(28);
    c.button->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(c.button);
    QAction* full = menu->addAction(quendal::tr("Dokument vorlesen"));
    QAction* summary = menu->addAction(quendal::tr("Zusammenfassung vorlesen"));
    QObject::connect(full, &QAction::triggered, c.button,
                     [file] { SpeechController::instance().read_document(file, QStringLiteral("full")); });
    QObject::connect(summary, &QAction::triggered, c.button,
                     [file] { SpeechController::instance().read_document(file, QStringLiteral("summary")); });
    c.button->setMenu(menu);
    c.bar = new SpeechBar({QStringLiteral("full:") + file, QStringLiteral("summary:") + file}, dark, parent);
    return c;
}

void stop_within(QWidget* widget)
{
    SpeechController* c = SpeechController::existing();
    if (!c || !widget)
        return;
    QList<SpeechBar*> bars = widget->findChildren<SpeechBar*>();
    if (auto* self = qobject_cast<SpeechBar*>(widget))
        bars << self;
    for (SpeechBar* bar : std::as_const(bars)) {
        const bool reading = !c->source().isEmpty() && bar->keys().contains(c->source());
        const bool failed = !c->problem_source().isEmpty() && bar->keys().contains(c->problem_source());
        if (reading || failed) {
            // stop() leaves the problem standing, so both calls are needed to cover either match.
            c->stop();
            c->clear_problem();
            return;
        }
    }
}

} // namespace quendal::speech
