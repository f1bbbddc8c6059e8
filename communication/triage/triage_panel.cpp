/*
 * Drives a bar that sends the shown message to the server on a click, displays the reading that
 * comes back and turns its proposal into a task. set_email picks the message and raises token_;
 * start_triage and create_task give copies of their data to a worker, and reading_arrived and
 * task_arrived touch the widgets only while the token they carry is current. A reading is one
 * shared object held by cache_, shown_ and a running task request, so a task id stored through one
 * holder is seen by the others. The text builders at the end depend on nothing but the JSON passed
 * in.
 */
#include "communication/triage/triage_panel.h"

#include "communication/triage/triage_api.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/worker_keeper.h"

#include <QCryptographicHash>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <exception>

namespace quendal {

namespace {

// colors() fills this by position, so the order of the fields must match both of its lists.
struct Colors {
    const char* text;
    const char* muted;
    const char* border;
    const char* button;
    const char* chip;
    const char* chip_text;
    const char* ok;
    const char* warn;
};

Colors colors(bool dark)
{
    if (dark)
        return {"#e0e0e0", "#999", "#555", "#3a3a3a", "#3b3f73", "#dfe2ff", "#7fce7f", "#ffb454"};
    return {"#1a1a1a", "#777", "#ccc", "#fff", "#e7e9ff", "#2b2f8f", "#2d8a2d", "#b25e00"};
}

// A missing field and a null one both give an empty string, so callers need just one isEmpty test.
QString text_of(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isNull() || v.isUndefined() ? QString() : json_text(v);
}

// Any failure inside a call becomes an error record, never an exception
// on the worker.
template <class Call>
QJsonValue guarded(Call call)
{
    try {
        const servcon::ApiReply reply = call();
        return reply.value;
    } catch (const std::exception& e) {
        // The catch branches build the same `error` field that reading_arrived and task_arrived
        // look for, so a thrown failure takes the path of a failed request.
        return QJsonObject{{QStringLiteral("error"), quendal::tr("Unerwarteter Fehler: {0}")
                                                         .replace(QStringLiteral("{0}"), QString::fromUtf8(e.what()))}};
    } catch (...) {
        return QJsonObject{{QStringLiteral("error"), quendal::tr("Unerwarteter Fehler: {0}")
                                                         .replace(QStringLiteral("{0}"), QStringLiteral("unbekannt"))}};
    }
}

QLabel* line(int px, QWidget* parent)
{
    auto* l = new QLabel(parent);
    // Plain text keeps Qt from reading tags or angle brackets in message and server text as
    // markup.
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont f = l->font();
    f.setPixelSize(px);
    l->setFont(f);
    // Stays hidden until show_reading has something to put in it.
    l->hide();
    return l;
}

} // namespace

// Builds all child widgets first, then wires the two buttons and puts the panel into its empty
// state.
EmailTriagePanel::EmailTriagePanel(bool dark, QWidget* parent) : QWidget(parent), dark_(dark)
{
    const Colors c = colors(dark_);
    setStyleSheet(QStringLiteral("QLabel { color: %1; }"
                                 "QPushButton { background: %2; color: %1; border: 1px solid %3; border-radius: 4px;"
                                 " padding: 3px 10px; }"
                                 "QPushButton:hover { border-color: #6366f1; }")
                      .arg(QLatin1String(c.text), QLatin1String(c.button), QLatin1String(c.border)));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 4, 0, 4);
    auto* row = new QHBoxLayout;
    start_ = new QPushButton(quendal::tr("Anliegen erkennen"), this);
    start_->setToolTip(quendal::tr("Die KI auf dem Praxis-Server liest diese Nachricht und schlägt vor, worum es "
                                   "geht und zu welchem Patienten sie gehört"));
    chip_ = new QLabel(this);
    chip_->setTextFormat(Qt::PlainText);
    chip_->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; border-radius: 8px; padding: 2px 8px;"
                                        " font-weight: bold; }")
                             .arg(QLatin1String(c.chip), QLatin1String(c.chip_text)));
    status_ = new QLabel(this);
    status_->setTextFormat(Qt::PlainText);
    status_->setWordWrap(true);
    task_ = new QPushButton(quendal::tr("Aufgabe anlegen"), this);
    task_->setToolTip(quendal::tr("Legt aus dem Vorschlag eine Aufgabe für mich an"));
    row->addWidget(start_);
    row->addWidget(chip_);
    row->addWidget(status_, 1);
    row->addWidget(task_);
    layout->addLayout(row);
    summary_ = line(13, this);
    details_ = line(12, this);
    patients_ = line(12, this);
    notice_ = line(11, this);
    notice_->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(QLatin1String(c.muted)));
    for (QLabel* l : {summary_, details_, patients_, notice_})
        layout->addWidget(l);

    connect(start_, &QPushButton::clicked, this, &EmailTriagePanel::start_triage);
    connect(task_, &QPushButton::clicked, this, &EmailTriagePanel::create_task);
    // reset_view touches each button and label, so it has to come after their creation. The hide
    // below keeps the bar out of sight until set_email receives an external message.
    reset_view();
    hide();
}

EmailTriagePanel::~EmailTriagePanel() = default;

// Identifies a message for the cache. Because the digest covers the body, the same mail with a
// different body text gets a new key and does not pick up the old reading; 16 hex digits are the
// first 8 bytes of the hash.
QString EmailTriagePanel::message_key(const QJsonObject& email, const QString& body, const QString& scope)
{
    // toUtf8 replaces what cannot be encoded (lone surrogates).
    const QByteArray digest = QCryptographicHash::hash(body.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    return QStringList{scope,
                       text_of(email, "id"),
                       text_of(email, "subject"),
                       text_of(email, "from"),
                       text_of(email, "date"),
                       QString::fromLatin1(digest)}
        .join(QLatin1Char('|'));
}

// Switches the panel to another message. Anything that is not an object, or is marked internal,
// clears and hides the panel; otherwise a cached reading is shown at once or the bar returns to
// its start state. Nothing is sent from here.
void EmailTriagePanel::set_email(const QJsonValue& email, const QString& body, const QString& scope)
{
    if (!email.isObject() || email.toObject().value(QStringLiteral("internal")).toBool()) {
        // Raising the token also cuts off answers still on their way for the message that was
        // shown before.
        ++token_;
        message_.reset();
        shown_.reset();
        hide();
        return;
    }
    const QJsonObject record = email.toObject();
    const QString key = message_key(record, body, scope);
    // The same message set again keeps its display, and a request already running for it stays
    // valid because the token does not change.
    if (message_ && message_->key == key)
        return;
    ++token_;
    message_ = Message{key, text_of(record, "subject"), text_of(record, "from"), text_of(record, "date"), body};
    show();
    if (const auto cached = cache_.value(key))
        show_reading(cached);
    else
        reset_view();
}

// Returns the bar to "nothing read yet": the start button is usable and the rest is hidden.
// Dropping shown_ also makes create_task do nothing until a new reading is shown.
void EmailTriagePanel::reset_view()
{
    shown_.reset();
    chip_->hide();
    task_->hide();
    for (QLabel* l : {summary_, details_, patients_, notice_})
        l->hide();
    start_->show();
    start_->setEnabled(true);
    start_->setText(quendal::tr("Anliegen erkennen"));
    set_status(QString(), Tone::None);
}

// Colours the status line by tone and also leaves the tone on the label as a property: "ok",
// "warn", "muted" or empty.
void EmailTriagePanel::set_status(const QString& text, Tone tone)
{
    const Colors c = colors(dark_);
    const char* color = tone == Tone::Ok ? c.ok : tone == Tone::Warn ? c.warn : tone == Tone::Muted ? c.muted : c.text;
    status_->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(QLatin1String(color)));
    status_->setProperty("tone", tone == Tone::Ok     ? QStringLiteral("ok")
                                 : tone == Tone::Warn ? QStringLiteral("warn")
                                 : tone == Tone::Muted ? QStringLiteral("muted")
                                                       : QString());
    status_->setText(text);
}

// Stores a reading under its key and keeps at most MAX_CACHE of them, dropping the one whose key
// was added first. cache_order_ holds each cached key once, in the order of first insertion.
void EmailTriagePanel::remember(const QString& key, const std::shared_ptr<Reading>& reading)
{
    // A known key gets the new reading but keeps its place in the order; appending it again would
    // let a later eviction remove an entry that is still listed.
    if (cache_.contains(key)) {
        cache_.insert(key, reading);
        return;
    }
    // With 100 keys stored, adding the 101st removes the first one before the new key goes in, so
    // both containers stay at 100.
    if (cache_order_.size() >= MAX_CACHE)
        cache_.remove(cache_order_.takeFirst());
    cache_order_.append(key);
    cache_.insert(key, reading);
}

// Sends the current message to the server unless a reading for it is already cached. The disabled
// start button doubles as the mark of a running request, so a second call does nothing.
void EmailTriagePanel::start_triage()
{
    if (!message_ || !start_->isEnabled())
        return;
    // Subject and body are counted together after trimming: "Hi" with an empty body has 2
    // characters and is refused, "Hi" with body "a" has 3 and is sent.
    if ((message_->subject.trimmed() + message_->body.trimmed()).size() < 3) {
        set_status(quendal::tr("Die Nachricht hat keinen Text."), Tone::Warn);
        return;
    }
    // This hits when the user left the message during a request and came back before the answer:
    // the answer then went into the cache without being shown, and a click displays it without
    // asking again.
    if (const auto cached = cache_.value(message_->key)) {
        show_reading(cached);
        return;
    }
    start_->setEnabled(false);
    set_status(quendal::tr("Nachricht wird gelesen …"), Tone::Muted);
    // Token and message are copied here because token_ and message_ may belong to another message
    // by the time the worker runs or answers.
    const int token = token_;
    const Message m = *message_;
    WorkerKeeper::instance().run<QJsonValue>(
        this,
        [m] { return guarded([&m] { return triage::triage_message(m.subject, m.body, m.sender, m.date); }); },
        [this, token, key = m.key](const QJsonValue& answer) { reading_arrived(token, key, answer); });
}

// Takes the answer to start_triage. A usable reading is cached under the key it was requested for,
// even if another message is shown by now; the display changes only for the current token.
void EmailTriagePanel::reading_arrived(int token, const QString& key, const QJsonValue& answer)
{
    const QJsonObject o = answer.toObject();
    // An answer counts as a reading when it is an object without `error` and with a non-empty
    // category; anything else is reported as a failure.
    const bool usable = answer.isObject() && !o.contains(QStringLiteral("error"))
                        && !text_of(o, "category").isEmpty();
    std::shared_ptr<Reading> reading;
    if (usable) {
        reading = std::make_shared<Reading>();
        reading->data = o;
        // Keyword readings are not kept, so a later click asks the AI again.
        if (text_of(o, "source") != QLatin1String("rules"))
            remember(key, reading);
    }
    // Checked after the caching on purpose, so an answer that comes too late for the display is
    // still there when the user returns to its message.
    if (token != token_)
        return;
    if (usable) {
        show_reading(reading);
        return;
    }
    // Re-enables the button that start_triage disabled, so the user can try again.
    start_->setEnabled(true);
    const QString error = text_of(o, "error");
    set_status(error.isEmpty() ? quendal::tr("Das hat nicht geklappt.") : error, Tone::Warn);
}

// Fills the bar from a reading, whether fresh or cached. The same reading can be shown again
// later, so each widget is set according to its current data, including a task created in the
// meantime.
void EmailTriagePanel::show_reading(const std::shared_ptr<Reading>& reading)
{
    shown_ = reading;
    const QJsonObject& r = reading->data;
    const bool rules = text_of(r, "source") == QLatin1String("rules");
    start_->setText(quendal::tr("Erneut versuchen"));
    start_->setEnabled(true);
    // The retry button appears just for keyword readings, where asking again may bring a reading
    // by the AI.
    start_->setVisible(rules);
    const QString label = text_of(r, "label");
    chip_->setText(label.isEmpty() ? quendal::tr("Sonstiges") : label);
    chip_->show();
    // A task_id that is present and not null marks the task as created; task_arrived writes it
    // into this record.
    const bool has_task = r.contains(QStringLiteral("task_id")) && !r.value(QStringLiteral("task_id")).isNull();
    if (has_task) {
        set_status(quendal::tr("✓ Aufgabe angelegt"), Tone::Ok);
    } else if (rules) {
        QString text = quendal::tr("Nur nach Stichwörtern sortiert");
        // The hint about the AI server needs an explicit false; when the field is missing or not a
        // boolean, the reason is left open.
        const QJsonValue ai = r.value(QStringLiteral("ai_available"));
        if (ai.isBool() && !ai.toBool())
            text += quendal::tr(" (KI-Server nicht erreichbar)");
        set_status(text, Tone::Warn);
    } else {
        set_status(QString(), Tone::None);
    }
    task_->setVisible(!has_task);
    // A reading shown again while its task request is still running gets a disabled button, which
    // prevents a second task.
    task_->setEnabled(!reading->creating);
    const auto fill = [](QLabel* l, const QString& text) {
        l->setText(text);
        l->setVisible(!text.isEmpty());
    };
    fill(summary_, text_of(r, "summary"));
    fill(details_, details_text(r));
    fill(patients_, patients_text(r));
    // Needs no test for emptiness, since notice_text ends with a standard sentence when the server
    // sends none.
    notice_->setText(notice_text(r));
    notice_->show();
}

// Sends the proposal of the shown reading as a task. It returns silently when nothing is shown, a
// request is running, the proposal has no title or the task exists already.
void EmailTriagePanel::create_task()
{
    if (!shown_ || shown_->creating)
        return;
    const QJsonObject& r = shown_->data;
    const QJsonValue proposal = r.value(QStringLiteral("task"));
    if (!proposal.isObject() || text_of(proposal.toObject(), "title").isEmpty())
        return;
    if (r.contains(QStringLiteral("task_id")) && !r.value(QStringLiteral("task_id")).isNull())
        return;
    const QJsonObject task = proposal.toObject();
    // A missing patnum is sent as an explicit null, so the key is present in the body either way.
    const QJsonObject body{{QStringLiteral("title"), task.value(QStringLiteral("title"))},
                           {QStringLiteral("description"), text_of(task, "description")},
                           {QStringLiteral("patnum"), r.value(QStringLiteral("patnum")).isUndefined()
                                                          ? QJsonValue(QJsonValue::Null)
                                                          : r.value(QStringLiteral("patnum"))}};
    // The flag sits in the shared reading, not in the panel, so it survives switching to another
    // message and back.
    shown_->creating = true;
    task_->setEnabled(false);
    const int token = token_;
    // This copy keeps the reading alive until the answer arrives, even if the panel shows another
    // one or the cache has evicted it.
    const std::shared_ptr<Reading> reading = shown_;
    WorkerKeeper::instance().run<QJsonValue>(
        this, [body] { return guarded([&body] { return triage::triage_task(body); }); },
        [this, token, reading](const QJsonValue& answer) { task_arrived(token, reading, answer); });
}

// Takes the answer to create_task. The reading is updated first, whatever message is shown; the
// widgets follow only if the token is still current.
void EmailTriagePanel::task_arrived(int token, const std::shared_ptr<Reading>& reading, const QJsonValue& answer)
{
    reading->creating = false;
    const QJsonObject o = answer.toObject();
    const QJsonValue id = o.value(QStringLiteral("task_id"));
    // Success needs a task_id that is neither missing nor null and no `error` beside it.
    const bool created = !id.isUndefined() && !id.isNull() && !o.contains(QStringLiteral("error"));
    // The cached reading is the same object, so the message keeps its task.
    if (created)
        reading->data.insert(QStringLiteral("task_id"), id);
    if (token != token_)
        return;
    if (created) {
        task_->hide();
        set_status(quendal::tr("✓ Aufgabe angelegt"), Tone::Ok);
        return;
    }
    // After a failure the button works again, because `creating` was cleared above and no task_id
    // was stored.
    task_->setEnabled(true);
    const QString error = text_of(o, "error");
    set_status(error.isEmpty() ? quendal::tr("Die Aufgabe konnte nicht angelegt werden.") : error, Tone::Warn);
}

// Builds one line of text from name, birth date, number and reasons. Missing names become the word
// for patient, while a missing birth date or missing reasons are left out.
QString EmailTriagePanel::describe_patient(const QJsonObject& patient)
{
    QStringList names;
    for (const char* key : {"name", "prename"}) {
        const QString part = text_of(patient, key);
        if (!part.isEmpty())
            names << part;
    }
    QString text = names.isEmpty() ? quendal::tr("Patient") : names.join(QStringLiteral(", "));
    // The first 10 characters cut off a time of day: "1980-05-07T00:00" becomes "1980-05-07" and
    // is shown as 07.05.1980. Text that does not split into three parts adds no date.
    const QStringList ymd = text_of(patient, "birthday").left(10).split(QLatin1Char('-'));
    if (ymd.size() == 3)
        text += quendal::tr(", geb. {0}").replace(QStringLiteral("{0}"), ymd[2] + QLatin1Char('.') + ymd[1] + QLatin1Char('.') + ymd[0]);
    text += quendal::tr(" (Nr. {0})").replace(QStringLiteral("{0}"), text_of(patient, "patnum"));
    QStringList reasons;
    for (const QJsonValue& v : patient.value(QStringLiteral("reasons")).toArray()) {
        const QString reason = json_text(v);
        if (!reason.isEmpty())
            reasons << reason;
    }
    if (!reasons.isEmpty())
        text += QStringLiteral(" — ") + reasons.join(QStringLiteral(", "));
    return text;
}

// Lists the candidate patients, with the one named by the reading's patnum first. Without a
// patnum, or with one that matches no candidate, the heading says that the patient is not certain.
QString EmailTriagePanel::patients_text(const QJsonObject& reading)
{
    QList<QJsonObject> candidates;
    for (const QJsonValue& v : reading.value(QStringLiteral("patients")).toArray())
        if (v.isObject())
            candidates << v.toObject();
    if (candidates.isEmpty())
        return {};
    const QJsonValue sure = reading.value(QStringLiteral("patnum"));
    int likely = -1;
    if (!sure.isNull() && !sure.isUndefined()) {
        // The numbers are compared as text, and the first match wins if a number occurs twice.
        for (int i = 0; i < candidates.size() && likely < 0; ++i)
            if (text_of(candidates[i], "patnum") == json_text(sure))
                likely = i;
    }
    QStringList lines;
    if (likely >= 0) {
        lines << quendal::tr("Vermutlich: ") + describe_patient(candidates[likely]);
        if (candidates.size() > 1)
            lines << quendal::tr("Weitere Hinweise:");
    } else if (candidates.size() == 1) {
        lines << quendal::tr("Patient nicht eindeutig. In Frage kommt:");
    } else {
        lines << quendal::tr("Patient nicht eindeutig. In Frage kommen:");
    }
    // The likely patient already stands in the first line and is skipped here; with likely at -1
    // all candidates are listed.
    for (int i = 0; i < candidates.size(); ++i)
        if (i != likely)
            lines << QStringLiteral("• ") + describe_patient(candidates[i]);
    return lines.join(QLatin1Char('\n'));
}

// Gives up to two lines, the requested items and the callback number; with neither the result is
// empty and show_reading hides the label.
QString EmailTriagePanel::details_text(const QJsonObject& reading)
{
    QStringList lines;
    QStringList items;
    for (const QJsonValue& v : reading.value(QStringLiteral("items")).toArray()) {
        const QString item = json_text(v);
        if (!item.isEmpty())
            items << item;
    }
    if (!items.isEmpty())
        lines << quendal::tr("Gewünscht: ") + items.join(QStringLiteral(" · "));
    const QString callback = text_of(reading, "callback");
    if (!callback.isEmpty())
        lines << quendal::tr("Rückruf unter: ") + callback;
    return lines.join(QLatin1Char('\n'));
}

// Joins up to three lines: a note on the sender, a hint that quoted history was left out, and the
// notice itself, which is always the last line.
QString EmailTriagePanel::notice_text(const QJsonObject& reading)
{
    QStringList lines;
    const QString sender_note = text_of(reading, "sender_note");
    if (!sender_note.isEmpty())
        lines << sender_note;
    if (reading.value(QStringLiteral("quoted_removed")).toBool())
        lines << quendal::tr("Der zitierte frühere Verlauf wurde nicht mitgelesen.");
    const QString notice = text_of(reading, "notice");
    lines << (notice.isEmpty() ? quendal::tr("Vorschlag der KI. Er bewertet nicht, wie dringend die Nachricht ist.")
                               : notice);
    return lines.join(QLatin1Char('\n'));
}

} // namespace quendal
