/*
 * Plays the part of a practice's fax and voicemail line with two fixed calls and synthesised
 * audio. Settings, credential flags and the greeting live in one VoicemailState, which the route
 * handlers and the returned status function share under its mutex and which is handed to keepState
 * for saving and loading. The calls themselves are not state: record() builds them anew for each
 * request, and tone_wav() makes their sound. The call list is registered separately and meets the
 * other routes only through the numbering, where task 500 + id belongs to call id.
 */
#include "tools/demo_server/demo_voicemail.h"

#include "tools/demo_server/demo_store.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QtEndian>

#include <cmath>
#include <memory>

namespace quendal::demo {

using test::FakeServer;
using test::RecordedRequest;
using test::Reply;

namespace {

// A 16-bit mono WAV of a tone with a short pause every half second.
QByteArray tone_wav(double seconds, int rate, double freq)
{
    // The greeting's 3.0 s at 8000 Hz make 24000 frames, so 48000 bytes at two bytes per frame.
    const int frames = int(seconds * rate);
    QByteArray pcm(frames * 2, Qt::Uninitialized);
    for (int i = 0; i < frames; ++i) {
        // At 8000 Hz the pattern repeats every 4000 frames: positions 0 to 3200 sound, 3201 to
        // 3999 are silent, so about 0.4 s of tone and 0.1 s of pause.
        const bool pause = (i % (rate / 2)) > rate * 2 / 5;
        // An amplitude of 9000 stays well inside the 16-bit range of ±32767, so the narrowing
        // cannot overflow.
        const auto s = qint16(pause ? 0 : std::lround(9000.0 * std::sin(2.0 * M_PI * freq * i / rate)));
        // WAV samples are little-endian whatever the host's byte order is; the header fields below
        // are converted for the same reason.
        qToLittleEndian(s, pcm.data() + 2 * i);
    }
    QByteArray wav;
    auto put32 = [&wav](quint32 v) {
        char b[4];
        qToLittleEndian(v, b);
        wav.append(b, 4);
    };
    auto put16 = [&wav](quint16 v) {
        char b[2];
        qToLittleEndian(v, b);
        wav.append(b, 2);
    };
    wav.append("RIFF", 4);
    // The RIFF size counts what follows this field: 36 more header bytes and the samples. For
    // 48000 bytes of samples it is 48036, and the whole file has 48044 bytes.
    put32(quint32(36 + pcm.size()));
    wav.append("WAVEfmt ", 8);
    // The format block has 16 bytes: PCM, one channel, frame rate, bytes per second, bytes per
    // frame, bits per sample. With 16-bit mono a frame is two bytes, hence rate * 2; a change to
    // the sample format must change these fields together with the buffer size above.
    put32(16);
    put16(1);
    put16(1);
    put32(quint32(rate));
    put32(quint32(rate * 2));
    put16(2);
    put16(16);
    wav.append("data", 4);
    put32(quint32(pcm.size()));
    wav.append(pcm);
    return wav;
}

// Handlers hold this through a shared_ptr, so it lives as long as any of them. The mutex guards
// all the other fields. The three flags only say that a credential was once given; its text is not
// stored here.
struct VoicemailState {
    QMutex mutex;
    QJsonObject config;
    bool sip_password = false;
    bool api_key = false;
    bool vm_password = false;
    QByteArray greeting;
    QString greeting_source = QStringLiteral("standard");
};

// Local time without an offset, which addVoicemailList parses back as local time. It is worked out
// per call, so the recordings keep the same age however long the server runs.
QString ago(int minutes)
{
    return QDateTime::currentDateTime().addSecs(-60 * minutes).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
}

// Any id other than 2 yields the first call, so callers must check the id before they ask. The two
// differ on purpose of display: call 2 has a summary and AI details, call 1 has a null summary and
// empty details.
QJsonObject record(qint64 id)
{
    if (id == 2)
        return {{"id", 2},
                {"received", ago(95)},
                {"topic_label", "Terminanfrage"},
                {"duration", 48},
                {"caller", "0761 5551003"},
                {"caller_name", "Yilmaz, Fatma"},
                {"match_note", "Rufnummer passt zu Patientin 1003"},
                {"summary", "Möchte einen Termin zur Blutabnahme in der nächsten Woche."},
                {"transcript", "KI: Praxis Berg, Sie sprechen mit einer künstlichen Intelligenz. …\nAnruferin: Ich hätte "
                               "gern einen Termin zur Blutabnahme."},
                {"status", "neu"},
                {"error", QJsonValue()},
                {"audio", true},
                {"details", QJsonObject{{"source", "ki-telefon"},
                                        {"ki", QJsonObject{{"emergency_hint", false}, {"status", "done"}}},
                                        {"ki_note", QJsonValue()}}}};
    return {{"id", 1},
            {"received", ago(30)},
            {"topic_label", "Rezept"},
            {"duration", 21},
            {"caller", "0761 5551001"},
            {"caller_name", "Müller, Anna"},
            {"match_note", "Name und Geburtsdatum genannt"},
            {"summary", QJsonValue()},
            {"transcript", "Guten Tag, hier ist Anna Müller, geboren am 14. März 1958. Ich brauche ein neues Rezept für "
                           "mein Blutdruckmittel. Bitte rufen Sie mich zurück."},
            {"status", "neu"},
            {"error", QJsonValue()},
            {"audio", true},
            {"details", QJsonObject{}}};
}

} // namespace

std::function<QJsonObject()> addVoicemailRoutes(FakeServer& server)
{
    auto state = std::make_shared<VoicemailState>();
    state->config = QJsonObject{{"provider", "sip"},
                                {"sip_server", "fritz.box"},
                                {"sip_port", 5060},
                                {"sip_username", "quendalfax"},
                                {"fax_number", "0761 555129"},
                                {"header_info", "Praxis Dr. Berg"},
                                {"vm_enabled", true},
                                {"vm_username", "quendalab"},
                                {"vm_mode", "aufnahme"}};
    state->greeting = tone_wav(3.0, 8000, 440.0);
    // The line's settings (credentials only as "set") and the greeting
    // outlive a restart.
    std::weak_ptr<DemoStore> weak = storeOf(server);
    // Both callbacks hold the store weakly, so they do not keep it alive. With the store gone,
    // saving writes an empty greeting key and loading leaves the greeting alone.
    keepState(
        server, QStringLiteral("voicemail"),
        [state, weak]() -> QJsonValue {
            const auto kept = weak.lock();
            QMutexLocker lock(&state->mutex);
            return QJsonObject{{"config", state->config},
                               {"sip_password_set", state->sip_password},
                               {"api_key_set", state->api_key},
                               {"vm_password_set", state->vm_password},
                               {"greeting", kept ? kept->putBlob(state->greeting) : QString()},
                               {"greeting_source", state->greeting_source}};
        },
        [state, weak](const QJsonValue& v) {
            const auto kept = weak.lock();
            QMutexLocker lock(&state->mutex);
            // A missing config keeps the seeded one, whereas a missing flag is read as false.
            state->config = v["config"].toObject(state->config);
            state->sip_password = v["sip_password_set"].toBool();
            state->api_key = v["api_key_set"].toBool();
            state->vm_password = v["vm_password_set"].toBool();
            const QByteArray greeting = kept ? kept->blob(v["greeting"].toString()) : QByteArray();
            // Audio and source change only together, so a greeting that cannot be loaded leaves
            // the standard tone with its matching source.
            if (!greeting.isEmpty()) {
                state->greeting = greeting;
                state->greeting_source = v["greeting_source"].toString(state->greeting_source);
            }
        });

    server.on("GET", "fax/config", [state](const RecordedRequest&) {
        QMutexLocker lock(&state->mutex);
        // Works on a copy: the defaults and flags belong to the answer and must not get into the
        // stored config.
        QJsonObject c = state->config;
        c.insert("defaults", QJsonObject{{"sip_port", 5060}, {"rtp_start", 20000}, {"rtp_end", 20099},
                                         {"udptl_start", 20100}, {"udptl_end", 20199}});
        // Set after the copy, so the real flags win even if a client saved a whole earlier answer
        // back and these keys landed in config.
        c.insert("sip_password_set", state->sip_password);
        c.insert("api_key_set", state->api_key);
        c.insert("vm_password_set", state->vm_password);
        return Reply::json(c);
    });
    server.on("PUT", "fax/config", [state](const RecordedRequest& req) {
        QJsonObject body = req.jsonObject();
        // Checked before anything is touched, so a refused request leaves flags and settings as
        // they were.
        if (!body.contains("provider"))
            return Reply::error(422, "provider fehlt");
        QMutexLocker lock(&state->mutex);
        // Credentials are kept as flags only; an empty one keeps what is stored.
        const auto take = [&body](const char* key, bool& flag) {
            if (!body.value(key).toString().isEmpty())
                flag = true;
            // Removed whether empty or not: the loop below copies whatever is left in the body
            // into config, which is both answered by the GET and saved.
            body.remove(key);
        };
        take("sip_password", state->sip_password);
        take("api_key", state->api_key);
        take("vm_password", state->vm_password);
        // Merges key by key, so settings absent from the body stay. A body of just {"provider":
        // "off"} keeps the fax number and turns the reported state to "stopped".
        for (auto it = body.begin(); it != body.end(); ++it)
            state->config.insert(it.key(), it.value());
        return Reply::json(QJsonObject{{"ok", true}});
    });
    // Reads the config at each call, so the caller that was given this function sees a saved
    // change at once. It takes the mutex itself.
    auto status = [state]() -> QJsonObject {
        QMutexLocker lock(&state->mutex);
        // "off" is stopped and cannot send, "sip" runs and can send; any other provider counts as
        // running but cannot send.
        const QString provider = state->config.value("provider").toString();
        return QJsonObject{
            {"provider", provider},
            {"state", provider == "off" ? "stopped" : "running"},
            {"message", QJsonValue()},
            {"registration", "Registered"},
            {"queue", QJsonObject{{"waiting", 0}, {"sending", 0}, {"failed", 0}}},
            {"can_send", provider == "sip"},
            {"cover_default", state->config.value("cover_default").toBool()},
            {"fax_number", state->config.value("fax_number")},
            {"last_tx", QJsonValue()},
            {"voicemail", QJsonObject{{"registration", "Registered"}, {"mode", state->config.value("vm_mode").toString("aufnahme")},
                                      {"voice_available", false}, {"ki_running", false}}}};
    };
    server.on("GET", "voicemail/voice", Reply::json(QJsonObject{{"available", false}}));
    server.on("GET", "voicemail/voice/preview", [](const RecordedRequest&) {
        return Reply::raw(tone_wav(1.5, 16000, 523.0), "audio/wav");
    });
    server.on("GET", "voicemail/greeting", [state](const RecordedRequest&) {
        QMutexLocker lock(&state->mutex);
        // The length takes off the 44 header bytes and divides by 16000 bytes per second, which is
        // 8000 Hz 16-bit mono as tone_wav makes the greeting: (48044 - 44) / 16000 = 3.0.
        return Reply::json(QJsonObject{{"exists", !state->greeting.isEmpty()},
                                       {"pending", false},
                                       {"source", state->greeting_source},
                                       {"seconds", double(state->greeting.size() - 44) / 16000.0}});
    });
    server.on("GET", "voicemail/greeting/audio", [state](const RecordedRequest&) {
        QMutexLocker lock(&state->mutex);
        return Reply::raw(state->greeting, "audio/wav");
    });
    server.on("POST", "voicemail/greeting", [state](const RecordedRequest& req) {
        const auto* part = req.part("file");
        if (!part)
            return Reply::error(422, "Datei fehlt");
        QMutexLocker lock(&state->mutex);
        // The bytes are kept as received, and the audio route plays back exactly these.
        state->greeting = part->data;
        state->greeting_source = QStringLiteral("upload");
        return Reply::json(QJsonObject{{"ok", true}});
    });
    server.on("DELETE", "voicemail/greeting", [state](const RecordedRequest&) {
        QMutexLocker lock(&state->mutex);
        // Deleting goes back to the starting tone instead of leaving nothing, so the greeting
        // still exists afterwards.
        state->greeting = tone_wav(3.0, 8000, 440.0);
        state->greeting_source = QStringLiteral("standard");
        return Reply::empty(204);
    });
    // Tasks 501 and 502 of the demo are a recorded call and an AI-telephone conversation.
    server.onRegex("GET", "voicemails/by-task/(\\d+)", [](const RecordedRequest& req) {
        // The pattern admits digits only; a number too large for 64 bits converts to 0 and so ends
        // in the 404 as well.
        const qint64 task = req.captures.value(0).toLongLong();
        if (task != 501 && task != 502)
            return Reply::error(404, "Keine Nachricht zu dieser Aufgabe.");
        return Reply::json(record(task - 500));
    });
    server.onRegex("GET", "voicemails/(\\d+)/audio", [](const RecordedRequest& req) {
        const qint64 id = req.captures.value(0).toLongLong();
        if (id != 1 && id != 2)
            return Reply::error(404, "Aufnahme nicht gefunden");
        // Call 1 is 2 s at 330 Hz and call 2 is 3 s at 392 Hz, so they can be told apart by ear.
        // The "duration" in record() is independent of this.
        return Reply::raw(tone_wav(id == 1 ? 2.0 : 3.0, 8000, id == 1 ? 330.0 : 392.0), "audio/wav");
    });
    // Only acknowledges the request, for any number; no record changes.
    server.onRegex("POST", "voicemails/(\\d+)/transcribe", [](const RecordedRequest&) {
        return Reply::json(QJsonObject{{"message", "Transkription beauftragt."}});
    });
    return status;
}

// Needs none of the shared state and therefore no lock. `task_status` is asked on every request;
// without such a function both tasks count as "Offen".
void addVoicemailList(FakeServer& server, std::function<QString(qint64)> task_status)
{
    server.on("GET", "voicemails", [task_status](const RecordedRequest& req) {
              bool ok = false;
              int days = req.queryValue("days").toInt(&ok);
              // A missing, non-numeric, zero or negative value falls back to 14 days.
              if (!ok || days <= 0)
                  days = 14;
              const QDateTime since = QDateTime::currentDateTime().addDays(-days);
              QJsonArray out;
              for (const qint64 id : {1, 2}) {
                  QJsonObject r = record(id);
                  // Calls 30 and 95 minutes old pass even with days=1; the filter matters once a
                  // record is older than that.
                  if (QDateTime::fromString(r.value("received").toString(), Qt::ISODate) < since)
                      continue;
                  const qint64 task = 500 + id;
                  const QString status = task_status ? task_status(task) : QStringLiteral("Offen");
                  // The list goes without the full text, which the by-task route still answers.
                  r.remove("transcript");
                  // An empty status means the task is gone; id and status then both become null
                  // while the call itself stays listed.
                  r.insert("task_id", status.isEmpty() ? QJsonValue() : QJsonValue(task));
                  r.insert("task_status", status.isEmpty() ? QJsonValue() : QJsonValue(status));
                  r.insert("patnum", id == 1 ? 1001 : 1003);
                  out.append(r);
              }
              return Reply::json(QJsonObject{{"voicemails", out}});
          })
        .requireAuth();
}

} // namespace quendal::demo
