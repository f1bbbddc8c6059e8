/*
 * Shows one recorded call behind a task: the dialog opens with a waiting line, fetches the record
 * on a worker, and builds its real content once the reply arrives. The functions in voicemail_view
 * turn the record's JSON into display text without touching a widget. The record is kept in the
 * dialog because the listen and transcribe actions later take its id from there. Playback is tied
 * to the dialog as its owner and is stopped both on closing and on destruction.
 */
#include "communication/fax/voicemail_dialog.h"

#include "communication/fax/fax_settings_api.h"
#include "communication/fax/voicemail_settings.h"
#include "core/audio.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/worker_keeper.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

namespace quendal {

namespace {

// A missing key, a null or a number gives an empty string, so callers need only one isEmpty check
// to leave a line out.
QString text_of(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? v.toString() : QString();
}

// Plain text format matters here: with Qt's automatic detection, a server text containing tags
// could be rendered as markup. An empty color keeps the palette's own.
QLabel* plain_label(const QString& text, const QString& color, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    if (!color.isEmpty())
        l->setStyleSheet(QStringLiteral("color: %1;").arg(color));
    return l;
}

} // namespace

namespace voicemail_view {

// Records without details or source count as ordinary voicemail, because the missing values read
// as an empty object and an empty string.
bool is_ki(const QJsonObject& record)
{
    return record.value(QStringLiteral("details")).toObject().value(QStringLiteral("source")).toString()
        == QLatin1String("ki-telefon");
}

// The result is shown as rich text, so each string taken from the record is escaped before it goes
// in; a new field needs the same treatment.
QString heading_html(const QJsonObject& r)
{
    QString topic = text_of(r, "topic_label");
    if (topic.isEmpty())
        topic = quendal::tr("Nachricht");
    const QString received = text_of(r, "received");
    QString when = received;
    // Rearranges YYYY-MM-DDTHH:MM by position into DD.MM.YYYY HH:MM: day from index 8, month from
    // 5, year from 0, time from 11. The last character used is index 15, hence the minimum of 16;
    // a shorter text is shown as it came.
    if (received.size() >= 16)
        when = received.mid(8, 2) + QLatin1Char('.') + received.mid(5, 2) + QLatin1Char('.') + received.left(4)
            + QLatin1Char(' ') + received.mid(11, 5);
    QString html = QStringLiteral("<b>%1</b> · %2 · %3 s").arg(topic.toHtmlEscaped(), when.toHtmlEscaped())
                       .arg(r.value(QStringLiteral("duration")).toInteger());
    html += quendal::tr(" · Rufnummer ").toHtmlEscaped() + text_of(r, "caller").toHtmlEscaped();
    const QString name = text_of(r, "caller_name");
    if (!name.isEmpty())
        html += QStringLiteral(" (%1)").arg(name.toHtmlEscaped());
    return html;
}

// An existing transcript wins over any status. A status other than the three handled here gives an
// empty text, which leaves the transcript field blank.
QString transcript_text(const QJsonObject& r)
{
    const QString t = text_of(r, "transcript");
    if (!t.isEmpty())
        return t;
    const QString status = text_of(r, "status");
    if (status == QLatin1String("neu"))
        return quendal::tr("Die Transkription folgt, sobald der KI-Server erreichbar ist.");
    if (status == QLatin1String("leer"))
        return quendal::tr("Es wurde nichts gesprochen.");
    if (status == QLatin1String("fehler"))
        return quendal::tr("Nicht transkribiert: ") + text_of(r, "error");
    return {};
}

} // namespace voicemail_view

VoicemailDialog::VoicemailDialog(QWidget* parent, qint64 task_id) : QDialog(parent)
{
    setWindowTitle(quendal::tr("Nachricht auf dem Anrufbeantworter"));
    setMinimumWidth(560);
    layout_ = new QVBoxLayout(this);
    auto* waiting = plain_label(quendal::tr("Wird geladen …"), QString(), this);
    // show_record finds the waiting line by this object name, so both places must use the same
    // string.
    waiting->setObjectName(QStringLiteral("voicemail_waiting"));
    layout_->addWidget(waiting);
    // The worker gets only a copy of the id; widgets are touched solely in the second function,
    // which receives the reply.
    WorkerKeeper::instance().run<servcon::ApiReply>(this, [task_id] { return fax::voicemail_by_task(task_id); },
                                                    [this](servcon::ApiReply reply) { show_record(reply); });
}

VoicemailDialog::~VoicemailDialog()
{
    audio::player::stop_for(this);
}

// Accepting and rejecting both end here, so the sound stops when the dialog closes, even if the
// object lives on for a while. The destructor covers a dialog destroyed without being closed.
void VoicemailDialog::done(int result)
{
    audio::player::stop_for(this);
    QDialog::done(result);
}

// Meant to run once per dialog, since it appends to the layout and to warnings_. After a failed
// load heading_, transcript_, listen_ and transcribe_ stay null; transcribe_ also stays null for
// an AI conversation.
void VoicemailDialog::show_record(const servcon::ApiReply& reply)
{
    delete findChild<QLabel*>(QStringLiteral("voicemail_waiting"));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    if (reply.is_error() || !reply.value.isObject()) {
        error_text_ = reply.error().isEmpty() ? quendal::tr("Keine Antwort vom Server.") : reply.error();
        layout_->addWidget(plain_label(error_text_, QString(), this));
        layout_->addWidget(buttons);
        // Set before the signal, so that a connected slot already sees loaded() as true. The same
        // order holds at the end of the successful path.
        loaded_ = true;
        Q_EMIT record_loaded();
        return;
    }
    record_ = reply.object();
    const bool ki = voicemail_view::is_ki(record_);
    if (ki)
        setWindowTitle(quendal::tr("Gespräch mit dem KI-Telefon"));
    heading_ = new QLabel(this);
    heading_->setTextFormat(Qt::RichText);
    heading_->setWordWrap(true);
    heading_->setText(voicemail_view::heading_html(record_));
    layout_->addWidget(heading_);

    const QString match = text_of(record_, "match_note");
    if (!match.isEmpty())
        layout_->addWidget(plain_label(quendal::tr("Zuordnung: {0}").replace(QStringLiteral("{0}"), match),
                                       QStringLiteral("#7f8c8d"), this));
    const QString summary = text_of(record_, "summary");
    // {0} is filled before {1}, so a summary that itself contains "{0}" is shown unchanged. The
    // remark about the AI appears only for AI conversations.
    if (!summary.isEmpty())
        layout_->addWidget(plain_label(quendal::tr("Kurz{0}: {1}")
                                           .replace(QStringLiteral("{0}"), ki ? quendal::tr(" (von der KI zusammengefasst)")
                                                                             : QString())
                                           .replace(QStringLiteral("{1}"), summary),
                                       QString(), this));
    const QJsonObject details = record_.value(QStringLiteral("details")).toObject();
    const QJsonObject kiinfo = details.value(QStringLiteral("ki")).toObject();
    if (kiinfo.value(QStringLiteral("emergency_hint")).toBool())
        warnings_ << quendal::tr("Der Anrufer hat etwas gesagt, das nach einem Notfall klingen kann. Das KI-Telefon hat auf "
                                 "112 und 116117 hingewiesen.");
    // The test for ki is needed: an ordinary voicemail has no such status, and its empty value
    // would otherwise be reported as a call broken off early.
    if (ki && kiinfo.value(QStringLiteral("status")).toString() != QLatin1String("done"))
        warnings_ << quendal::tr("Das Gespräch wurde vor dem Ende abgebrochen (aufgelegt oder Störung).");
    const QString ki_note = text_of(details, "ki_note");
    if (!ki_note.isEmpty())
        warnings_ << ki_note;
    for (const QString& w : warnings_)
        layout_->addWidget(plain_label(w, QStringLiteral("#b45309"), this));

    transcript_ = new QTextEdit(this);
    transcript_->setReadOnly(true);
    transcript_->setAcceptRichText(false);
    transcript_->setMinimumHeight(150);
    transcript_->setPlainText(voicemail_view::transcript_text(record_));
    layout_->addWidget(transcript_);
    layout_->addWidget(plain_label(
        ki ? quendal::tr("Gesprächsverlauf maschinell verschriftet. Namen, Geburtsdatum und Medikamente bitte prüfen, im "
                         "Zweifel anhören.")
           : quendal::tr("Maschinell transkribiert. Namen, Zahlen und Medikamente bitte beim Anhören prüfen."),
        QStringLiteral("#b45309"), this));

    const bool audio = record_.value(QStringLiteral("audio")).toBool();
    listen_ = buttons->addButton(quendal::tr("Anhören"), QDialogButtonBox::ActionRole);
    // Without a stored recording there is nothing to play or to transcribe again, so both buttons
    // are disabled while the text remains readable.
    listen_->setEnabled(audio);
    if (!audio)
        listen_->setToolTip(quendal::tr("Die Aufnahme ist nach Ablauf der Aufbewahrungsfrist gelöscht."));
    connect(listen_, &QPushButton::clicked, this, &VoicemailDialog::listen);
    if (!ki) {
        transcribe_ = buttons->addButton(quendal::tr("Neu transkribieren"), QDialogButtonBox::ActionRole);
        transcribe_->setEnabled(audio);
        connect(transcribe_, &QPushButton::clicked, this, &VoicemailDialog::transcribe);
    }
    layout_->addWidget(buttons);
    loaded_ = true;
    Q_EMIT record_loaded();
}

void VoicemailDialog::listen()
{
    const qint64 id = record_.value(QStringLiteral("id")).toInteger();
    // Stays disabled until download_and_play reports the end, whether by error or after playback,
    // so a second click cannot start a parallel download.
    listen_->setEnabled(false);
    download_and_play(this, fax::voicemail_audio_path(id), [this](const QString& error) {
        listen_->setEnabled(true);
        Q_EMIT playback_ended(error);
    });
}

void VoicemailDialog::transcribe()
{
    const qint64 id = record_.value(QStringLiteral("id")).toInteger();
    transcribe_->setEnabled(false);
    WorkerKeeper::instance().run<servcon::ApiReply>(
        this, [id] { return fax::voicemail_transcribe(id); },
        [this](servcon::ApiReply reply) {
            transcribe_->setEnabled(true);
            // Shows the error, or else the server's message, or else a fixed confirmation, so the
            // box is never empty.
            QString text = reply.is_error() ? reply.error() : reply.object().value(QStringLiteral("message")).toString();
            if (text.isEmpty())
                text = quendal::tr("Beauftragt.");
            msg::info(this, text, windowTitle());
            Q_EMIT transcribe_finished();
        });
}

} // namespace quendal
