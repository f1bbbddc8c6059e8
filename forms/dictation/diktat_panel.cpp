/*
 * Builds the dictation controls and connects them to the background loops. A start or a chosen
 * file launches a worker that shares only the message queue and its flags with the panel. A timer
 * on the GUI thread empties that queue and turns the messages into inserted text, level changes,
 * dialogs and button states. Stopping only sets flags, so the workers end by themselves and may
 * outlive the panel.
 */
#include "forms/dictation/diktat_panel.h"

#include "core/clock.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/ui/dialogs.h"
#include "core/worker_keeper.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>

#include <algorithm>

namespace quendal {

// Being a child of the panel widget, this object is deleted along with it. The timer runs from
// here on, not only during dictation, so late messages from a loop that is finishing are still
// handled.
DiktatPanel::DiktatPanel(QWidget* panel, QTextEdit* editor)
    : QObject(panel), editor_(editor), kanal_(std::make_shared<dictation::Kanal>())
{
    auto* row = new QHBoxLayout(panel);
    row->setContentsMargins(6, 4, 6, 4);
    start_knopf = new QPushButton(quendal::tr("🎙️ Start"), panel);
    stop_knopf = new QPushButton(quendal::tr("⏹️ Stop"), panel);
    stop_knopf->setEnabled(false);
    datei_knopf = new QPushButton(quendal::tr("📁 Datei transkribieren"), panel);
    anhaengen = new QCheckBox(quendal::tr("Anhängen"), panel);
    anhaengen->setToolTip(quendal::tr("Aktiviert: Am Ende anhängen | Deaktiviert: An Cursor-Position einfügen"));
    pegel = new QProgressBar(panel);
    pegel->setRange(0, 100);
    pegel->setValue(0);
    pegel->setTextVisible(false);
    pegel->setFixedHeight(10);
    sprache = new QLineEdit(panel);
    sprache->setPlaceholderText(quendal::tr("Sprache (z.B. de-DE)"));
    sprache->setFixedWidth(90);
    sprache->setText(QStringLiteral("de-DE"));
    row->addWidget(start_knopf);
    row->addWidget(stop_knopf);
    row->addSpacing(12);
    row->addWidget(datei_knopf);
    row->addStretch(1);
    row->addWidget(anhaengen);
    row->addWidget(new QLabel(quendal::tr("Pegel:"), panel));
    row->addWidget(pegel, 1);
    row->addWidget(sprache);

    connect(start_knopf, &QPushButton::clicked, this, [this] { starten(); });
    connect(stop_knopf, &QPushButton::clicked, this, [this] { stoppen(); });
    connect(datei_knopf, &QPushButton::clicked, this, [this] { datei_transkribieren(); });
    timer_ = new QTimer(this);
    timer_->setInterval(interval_ms("dictation.queue_tick", 150));
    connect(timer_, &QTimer::timeout, this, [this] { verarbeiten(); });
    timer_->start();
}

// Only signals the loops and does not wait for them. They hold their own reference to the queue,
// so it stays valid until the last one ends.
DiktatPanel::~DiktatPanel()
{
    beenden();
}

void DiktatPanel::beenden()
{
    kanal_->stop = true;
    kanal_->cancel = true;
}

QString DiktatPanel::sprache_text() const
{
    const QString s = sprache->text().trimmed();
    return s.isEmpty() ? QStringLiteral("de-DE") : s;
}

void DiktatPanel::starten()
{
    // After a stop the old loop may still be finishing its phrase. Starting now would clear the
    // stop flag it has yet to see.
    if (kanal_->mic_running)
        return;
    std::unique_ptr<audio::AudioSource> source = audio::make_source();
    QString error;
    // Opening the microphone before any state changes means a failure needs only the dialog and no
    // rollback.
    if (!source->open(&error)) {
        msg::critical(editor_, quendal::tr("Diktieren"),
                      quendal::tr("Mikrofon nicht verfügbar:\n{0}").replace(QStringLiteral("{0}"), error));
        return;
    }
    // Both flags are set before the worker starts: the loop tests stop at once, and a second start
    // must be refused even before the thread runs.
    kanal_->stop = false;
    kanal_->mic_running = true;
    start_knopf->setEnabled(false);
    stop_knopf->setEnabled(true);
    std::shared_ptr<dictation::Kanal> kanal = kanal_;
    std::shared_ptr<audio::AudioSource> mic(std::move(source));
    // The worker captures copies and not the panel, so it can outlive it. The language is read
    // here because widgets belong to the GUI thread.
    WorkerKeeper::instance().start(
        [kanal, mic, language = sprache_text()] { dictation::mikrofon_schleife(kanal, mic, language); },
        QStringLiteral("Diktat-Mikrofon"));
}

// Serves both the button and the "ende" message. The text of a phrase still being recorded arrives
// later through the timer.
void DiktatPanel::stoppen()
{
    kanal_->stop = true;
    start_knopf->setEnabled(true);
    stop_knopf->setEnabled(false);
}

void DiktatPanel::datei_transkribieren()
{
    const QString path = dialogs::open_file(editor_, quendal::tr("Audio-Datei wählen"), QString(),
                                            quendal::tr("Audio-Dateien (*.wav *.aiff *.flac *.mp3);;Alle Dateien (*)"));
    if (path.isEmpty())
        return;
    // Stays disabled until "datei_fertig" arrives, which keeps the button from starting a second
    // file meanwhile.
    datei_knopf->setEnabled(false);
    datei_knopf->setText(quendal::tr("Transkribiere…"));
    kanal_->file_running = true;
    std::shared_ptr<dictation::Kanal> kanal = kanal_;
    WorkerKeeper::instance().start([kanal, path, language = sprache_text()] {
        dictation::datei_schleife(kanal, path, language);
    }, QStringLiteral("Diktat-Datei"));
}

void DiktatPanel::verarbeiten()
{
    // The whole batch is taken first, so messages posted while it is being handled wait for a
    // later call.
    for (const dictation::Kanal::Nachricht& m : kanal_->take_all()) {
        if (m.art == QLatin1String("text")) {
            text_einfuegen(m.wert.toString());
        } else if (m.art == QLatin1String("pegel")) {
            pegel->setValue(std::clamp(m.wert.toInt(), 0, 100));
        } else if (m.art == QLatin1String("fehler")) {
            msg::warning(editor_, m.wert.toString(), quendal::tr("Diktieren"));
        } else if (m.art == QLatin1String("info")) {
            msg::info(editor_, m.wert.toString(), quendal::tr("Diktieren"));
        } else if (m.art == QLatin1String("ende")) {
            // The loop sends this when it ends on an error of its own, so the buttons must be
            // reset without a click.
            stoppen();
        } else if (m.art == QLatin1String("datei_fertig")) {
            datei_knopf->setEnabled(true);
            datei_knopf->setText(quendal::tr("📁 Datei transkribieren"));
        }
    }
}

void DiktatPanel::text_einfuegen(const QString& text)
{
    if (anhaengen->isChecked()) {
        // A separate cursor on the document leaves the selection in the editor from being
        // replaced.
        QTextCursor c(editor_->document());
        c.movePosition(QTextCursor::End);
        const QString all = editor_->toPlainText();
        // Starts a new paragraph only when the text ends in neither a space nor a line break. Each
        // insertion ends with a space, so "eins" followed by "zwei" stays on one line as "eins
        // zwei ".
        if (!all.isEmpty() && !all.endsWith(QLatin1Char(' ')) && !all.endsWith(QLatin1Char('\n')))
            c.insertBlock();
        c.insertText(text + QLatin1Char(' '));
        return;
    }
    // The editor hands out a copy of its cursor. Inserting replaces a selection, and setting the
    // copy back puts the caret behind the new text, ready for the next phrase.
    QTextCursor c = editor_->textCursor();
    c.insertText(text + QLatin1Char(' '));
    editor_->setTextCursor(c);
}

} // namespace quendal
