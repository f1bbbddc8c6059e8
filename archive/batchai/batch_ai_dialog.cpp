/*
 * Shows the window for a keywording run on the server and follows the run while the window is
 * open. Opening it loads AI status, progress and statistics on a worker; apply() spreads them over
 * the labels and decides whether a start is possible. A start passes from start_batch() with its
 * questions through send_start() to started(), which reads the answer by HTTP status and may send
 * once more with a limit. set_running() switches between the idle and running look and drives the
 * poll timer; when a poll reports the end, the statistics are loaded again. The flags loading_,
 * starting_ and poll_busy_ keep one request of each kind out at a time and are touched on the GUI
 * thread only.
 */
#include "archive/batchai/batch_ai_dialog.h"

#include "archive/batchai/batch_ai_texts.h"
#include "archive/batchai/doc_keywords_dialog.h"
#include "core/fileutil.h"
#include "core/ui/screen_fit.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/worker_keeper.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QScreen>
#include <QScrollArea>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>

namespace quendal {

namespace {

// Replaces each "{0}" in the text; a text without the marker comes back unchanged.
QString fill1(QString text, const QString& value)
{
    return text.replace(QStringLiteral("{0}"), value);
}

} // namespace

// Builds the widgets in their idle state and schedules the first load. A patient number fixes the
// window to that patient for its whole life; without one it covers the archive and gets the
// keyword list button as well.
BatchAiDialog::BatchAiDialog(QWidget* parent, std::optional<qint64> patnum, const QString& label)
    : QDialog(parent), patnum_(patnum)
{
    setWindowTitle(quendal::tr("KI-Verschlagwortung"));
    resize(480, 400);
    setMinimumHeight(400);
    auto* outer = new QVBoxLayout(this);
    // The statistics run to some seventeen lines: the body scrolls where
    // the screen is too small for them.
    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setWidgetResizable(true);
    body_ = new QWidget(scroll_);
    auto* layout = new QVBoxLayout(body_);
    layout->setContentsMargins(0, 0, 0, 0);
    scroll_->setWidget(body_);
    outer->addWidget(scroll_, 1);
    QString header;
    if (patnum_) {
        const QString who = label.isEmpty() ? fill1(quendal::tr("Patient Nr. {0}"), QString::number(*patnum_)) : label;
        header = quendal::tr("KI-Verschlagwortung: ") + who;
    } else {
        header = quendal::tr("KI-Verschlagwortung aller Dateien");
    }
    // Plain text, so that a label containing angle brackets is shown as written and not read as
    // markup.
    auto* title = new QLabel(header, this);
    title->setTextFormat(Qt::PlainText);
    title->setStyleSheet(QStringLiteral("font-size: 15px; font-weight: bold;"));
    layout->addWidget(title);
    auto* intro = new QLabel(quendal::tr("Analysiert Dokumente mit OCR + KI auf dem Server und füllt fehlende Metadaten "
                                         "automatisch aus (Diagnose, ICD-Codes, Zusammenfassung, Dokumenttyp, Schlagworte)"),
                             this);
    intro->setWordWrap(true);
    layout->addWidget(intro);

    auto* stats_box = new QGroupBox(quendal::tr("Dateien-Status"), this);
    auto* stats_layout = new QVBoxLayout(stats_box);
    stats_ = new QLabel(quendal::tr("Lade Statistiken..."), stats_box);
    stats_->setTextFormat(Qt::PlainText);
    stats_->setWordWrap(true);
    stats_layout->addWidget(stats_);
    layout->addWidget(stats_box);

    auto* mode_box = new QGroupBox(quendal::tr("Analyse-Modus"), this);
    auto* mode_layout = new QVBoxLayout(mode_box);
    missing_ = new QRadioButton(quendal::tr("Nur fehlende Felder ausfüllen (empfohlen)"), mode_box);
    all_ = new QRadioButton(quendal::tr("Alle Dateien neu analysieren (mit Rückfrage)"), mode_box);
    missing_->setChecked(true);
    auto* group = new QButtonGroup(mode_box);
    group->addButton(missing_);
    group->addButton(all_);
    // Hidden and without a text until the statistics bring a cutoff date; see apply_stats().
    older_ = new QCheckBox(mode_box);
    older_->setVisible(false);
    mode_layout->addWidget(missing_);
    mode_layout->addWidget(all_);
    mode_layout->addWidget(older_);
    layout->addWidget(mode_box);

    bar_ = new QProgressBar(this);
    bar_->setVisible(false);
    layout->addWidget(bar_);
    progress_line_ = new QLabel(this);
    progress_line_->setTextFormat(Qt::PlainText);
    progress_line_->setWordWrap(true);
    progress_line_->setVisible(false);
    layout->addWidget(progress_line_);
    ai_status_ = new QLabel(this);
    ai_status_->setTextFormat(Qt::PlainText);
    ai_status_->setWordWrap(true);
    layout->addWidget(ai_status_);
    layout->addStretch(1);

    auto* buttons = new QHBoxLayout();
    start_ = new QPushButton(quendal::tr("Analyse starten"), this);
    start_->setStyleSheet(QStringLiteral("background-color: #4a9e4a; color: white; padding: 6px 14px;"));
    // Off until the first load has answered, because only then is it known whether the AI runs and
    // the server can serve this scope.
    start_->setEnabled(false);
    stop_ = new QPushButton(quendal::tr("Stoppen"), this);
    stop_->setStyleSheet(QStringLiteral("background-color: #c94040; color: white; padding: 6px 14px;"));
    stop_->setVisible(false);
    buttons->addWidget(start_);
    buttons->addWidget(stop_);
    // keywords_ stays null in a patient's window, so keywords_button() can return null.
    if (!patnum_) {
        keywords_ = new QPushButton(quendal::tr("Schlagwortliste…"), this);
        keywords_->setToolTip(quendal::tr("Begriffe pflegen, aus denen die KI bevorzugt Schlagworte wählt"));
        buttons->addWidget(keywords_);
        connect(keywords_, &QPushButton::clicked, this, [this] {
            DocKeywordsDialog d(this);
            d.exec();
        });
    }
    buttons->addStretch(1);
    auto* close = new QPushButton(quendal::tr("Schließen"), this);
    buttons->addWidget(close);
    outer->addLayout(buttons);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    connect(start_, &QPushButton::clicked, this, &BatchAiDialog::start_batch);
    connect(stop_, &QPushButton::clicked, this, &BatchAiDialog::stop_batch);

    poll_timer_ = new QTimer(this);
    poll_timer_->setInterval(2000);
    connect(poll_timer_, &QTimer::timeout, this, &BatchAiDialog::poll);
    // The short delay lets the window appear before the load begins. The timer is tied to the
    // dialog, so nothing fires once the dialog is gone.
    QTimer::singleShot(200, this, &BatchAiDialog::load_statistics);
}

bool BatchAiDialog::polling() const
{
    return poll_timer_->isActive();
}

// Fetches the three replies one after the other on a worker, which can take up to 30 s each, and
// hands them to apply() together. A call while a load is out is dropped, not queued.
void BatchAiDialog::load_statistics()
{
    if (loading_)
        return;
    loading_ = true;
    // Copied so that the worker holds its own value and never reaches into the dialog.
    const std::optional<qint64> patnum = patnum_;
    WorkerKeeper::instance().run<Loaded>(
        this,
        [patnum] {
            Loaded l;
            l.status = batchai::ai_status();
            l.progress = batchai::batch_progress();
            l.stats = batchai::batch_status(patnum);
            return l;
        },
        [this](Loaded l) {
            // Cleared before apply() and the signal, so that a listener of statistics_loaded() can
            // start the next load at once.
            loading_ = false;
            apply(l);
            Q_EMIT statistics_loaded();
        });
}

// Takes over one load. The AI status comes first and the statistics second, since the start button
// needs both ai_running_ and stats_ok_ up to date.
void BatchAiDialog::apply(const Loaded& loaded)
{
    const batchai::StatusLine line = batchai::status_line(loaded.status);
    ai_status_->setText(line.text);
    ai_status_->setStyleSheet(QStringLiteral("color: %1;").arg(line.color));
    ai_running_ = line.ai_running;
    const QJsonObject progress = loaded.progress ? loaded.progress->toObject() : QJsonObject();
    // A run may already be going when the window opens, for instance one left running when it was
    // closed. The window then joins it and polls.
    const bool running = progress.value(QStringLiteral("running")).toBool();
    if (running)
        show_running(progress);
    apply_stats(loaded.stats);
    // During a run the start button is hidden, and apply_poll() sets its state when the run ends.
    if (!running)
        start_->setEnabled(ai_running_ && stats_ok_);
    fit_to_content();
}

// Makes the window taller when the new texts need it, never smaller, and stops at the height of
// the screen area; beyond that the body scrolls. A window not yet shown is left alone.
void BatchAiDialog::fit_to_content()
{
    if (!isVisible())
        return;
    // The new texts' sizes reach the body's layout through posted layout
    // requests, one level at a time.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    const int width = scroll_->viewport()->width();
    // Wrapped labels need more height the narrower they are, so the height is asked for at the
    // viewport's present width.
    const int body = body_->hasHeightForWidth() ? body_->heightForWidth(width) : body_->sizeHint().height();
    // Everything outside the viewport (margins, button row) keeps its height. With a window of
    // 400, a viewport of 330 and a body of 500 the result is 400 - 330 + 500 = 570.
    const int want = height() - scroll_->viewport()->height() + body;
    const QRect area = window_area(this);
    if (!area.isValid() || want <= height())
        return;
    resize(this->width(), std::min(want, area.height()));
    // Growing downwards can push the lower edge off the screen. The window then moves up by the
    // excess, but not above the top of the area.
    if (isVisible() && geometry().bottom() > area.bottom())
        move(x(), std::max(area.top(), area.bottom() - height()));
}

// Fills the statistics label and settles three things that start_batch() and the start button
// depend on: with_manual_, stats_ok_ and whether the checkbox for older documents is offered.
void BatchAiDialog::apply_stats(const std::optional<QJsonValue>& stats)
{
    // Only the check of the patient number below turns this off. Statistics that could not be read
    // leave the decision to the AI status alone, so a start stays possible without them.
    stats_ok_ = true;
    stats_->setToolTip(QString());
    const QJsonObject s = stats ? stats->toObject() : QJsonObject();
    // An "error" beside a "total" still counts as statistics; without "total" there is nothing to
    // show.
    if (!stats || !stats->isObject() || (s.contains(QStringLiteral("error")) && !s.contains(QStringLiteral("total")))) {
        stats_->setText(quendal::tr("Statistiken konnten nicht geladen werden"));
        return;
    }
    try {
        const QJsonValue w = s.value(QStringLiteral("with_manual"));
        // Stays empty when the server gives no number. start_batch() then asks the simple
        // question, because it cannot say how many files hold manual entries.
        with_manual_ = w.isDouble() ? std::optional<int>(w.toInt()) : std::nullopt;
        if (patnum_) {
            const QJsonValue p = s.value(QStringLiteral("patnum"));
            // The reply has to repeat the patient number that was asked for. In a window for
            // patient 12, a reply without "patnum" or with another number is not taken as that
            // patient's figures, and the start is blocked so that no run begins with the wrong
            // scope.
            if (!p.isDouble() || qint64(p.toDouble()) != *patnum_) {
                stats_->setText(quendal::tr("Der Server unterstützt die Verschlagwortung einzelner Patienten noch nicht. "
                                            "Bitte den Server aktualisieren."));
                stats_ok_ = false;
                start_->setEnabled(false);
                return;
            }
        }
        const batchai::StatsText t = batchai::stats_text(s);
        stats_->setText(t.text);
        stats_->setToolTip(t.tooltip);
        // Only a run over the archive can take in older documents, and only when the server
        // reports a limit in years; otherwise older_check is empty.
        if (!patnum_ && !t.older_check.isEmpty()) {
            older_->setText(t.older_check);
            older_->setVisible(true);
        } else {
            older_->setVisible(false);
        }
    } catch (const std::exception& e) {
        stats_->setText(quendal::tr("Fehler: ") + QString::fromUtf8(e.what()));
    }
}

// Switches the window between idle and running. The bar and the progress line are shown in both
// cases, so that the result of a finished run stays readable.
void BatchAiDialog::set_running(bool running)
{
    bar_->setVisible(true);
    progress_line_->setVisible(true);
    start_->setVisible(!running);
    stop_->setVisible(running);
    // stop_batch() turns the button off; it is turned on again here, ready for the next run.
    stop_->setEnabled(true);
    missing_->setEnabled(!running);
    all_->setEnabled(!running);
    older_->setEnabled(!running);
    // Starting an active QTimer again would restart its interval and put off the next poll, hence
    // the check.
    if (running && !poll_timer_->isActive())
        poll_timer_->start();
    if (!running)
        poll_timer_->stop();
}

// Shows a run found while loading. Without "total" the bar and the line keep what they had until
// the next poll fills them.
void BatchAiDialog::show_running(const QJsonObject& progress)
{
    set_running(true);
    if (progress.contains(QStringLiteral("total"))) {
        bar_->setMaximum(progress.value(QStringLiteral("total")).toInt());
        bar_->setValue(progress.value(QStringLiteral("current")).toInt());
        progress_line_->setText(batchai::running_line(progress, batchai::run_prefix(progress, patnum_)));
    }
}

// Turns the choices in the window into a request. Filling missing fields starts without a
// question; analysing everything anew asks first, and any answer other than an explicit yes or no
// sends nothing.
void BatchAiDialog::start_batch()
{
    batchai::StartRequest request;
    request.patnum = patnum_;
    // Visibility counts too: a tick set earlier stays in the box when later statistics hide it,
    // and must not widen the run then.
    request.all_years = !patnum_ && older_->isVisible() && older_->isChecked();
    if (all_->isChecked()) {
        request.mode = QStringLiteral("all");
        const QString scope = patnum_ ? quendal::tr("allen Dateien dieses Patienten") : quendal::tr("allen Dateien");
        // Without a count of manual entries there is a plain yes or no question, and yes replaces
        // manual entries as well. With a count, the user chooses between keeping and replacing
        // them.
        if (!with_manual_) {
            const QString text = fill1(quendal::tr("Dies ersetzt bei {0} die vorhandenen Angaben durch das Ergebnis der KI "
                                                   "(Absender, Fachrichtung, Diagnose, Anmerkungen, ICD-Codes, "
                                                   "Zusammenfassung, Dokumenttyp, Schlagworte).\nAuch von Hand eingetragene "
                                                   "oder korrigierte Angaben werden ersetzt.\n\nFortfahren?"),
                                       scope);
            if (!msg::ask(this, quendal::tr("Alle Dateien neu analysieren?"), text))
                return;
            request.keep_manual = false;
        } else {
            msg::Request box;
            box.kind = msg::Kind::Question;
            box.title = quendal::tr("Alle Dateien neu analysieren?");
            box.text = fill1(quendal::tr("Bei {0} werden die Angaben der KI neu erzeugt (Absender, Fachrichtung, Diagnose, "
                                         "Anmerkungen, ICD-Codes, Zusammenfassung, Dokumenttyp, Schlagworte).\n\nWas soll "
                                         "mit Angaben geschehen, die von Hand eingetragen oder korrigiert wurden?"),
                             scope);
            box.informative = batchai::manual_informative(*with_manual_);
            box.buttons = QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
            box.default_button = QMessageBox::Yes;
            // The buttons carry their own labels here: Yes means keeping manual entries, No means
            // replacing them as well. Both start a run, and only Cancel or closing the box gives
            // up.
            const auto answer = msg::show(this, box,
                                          {{QMessageBox::Yes, quendal::tr("Von Hand Gepflegtes behalten")},
                                           {QMessageBox::No, quendal::tr("Alles neu analysieren")},
                                           {QMessageBox::Cancel, quendal::tr("Abbrechen")}});
            if (answer == QMessageBox::Yes)
                request.keep_manual = true;
            else if (answer == QMessageBox::No)
                request.keep_manual = false;
            else
                return;
        }
    }
    // True marks the first attempt, the only one in which a 402 leads to the offer of a smaller
    // run.
    send_start(request, true);
}

// Sends the start on a worker and passes the answer to started() on the GUI thread. The request is
// taken by value, so the worker and the later answer each have their own copy, whatever is changed
// in the window meanwhile.
void BatchAiDialog::send_start(batchai::StartRequest request, bool first)
{
    // Off the GUI thread; the button stays off until the answer.
    if (starting_)
        return;
    starting_ = true;
    start_->setEnabled(false);
    WorkerKeeper::instance().run<servcon::ApiReply>(
        this, [request] { return batchai::batch_start(request); },
        [this, request, first](servcon::ApiReply out) {
            // Has to be cleared before started(), which may call send_start() again for a limited
            // run; with the flag still set, that second call would return without sending.
            starting_ = false;
            start_->setEnabled(true);
            started(request, first, out);
        });
}

// Sorts the answer to a start: outcome unknown, no connection, not enough credit (402), accepted
// (2xx), already running (409), AI unavailable (503), and anything else as a server error. Only
// accepted, already running and unknown lead to polling.
void BatchAiDialog::started(batchai::StartRequest request, bool first, const servcon::ApiReply& out)
{
    if (out.unknown()) {
        // The run may have begun: its progress shows whether it did.
        msg::warning(this, out.error(), quendal::tr("Fehler"));
        set_running(true);
        return;
    }
    if (out.http_status == 0) {
        msg::warning(this, quendal::tr("Verbindungsfehler: ") + out.error(), quendal::tr("Fehler"));
        return;
    }
    const int status = out.http_status;
    const QJsonObject body = out.refusal.toObject();
    // Only the first attempt gets the offer. If the limited run is refused with 402 too, it ends
    // in the general error message below instead of asking again and again.
    if (status == 402 && first) {
        const QJsonObject detail = body.value(QStringLiteral("detail")).toObject();
        const QJsonObject estimate = detail.value(QStringLiteral("estimate")).toObject();
        QString message = detail.value(QStringLiteral("message")).toString();
        if (message.isEmpty())
            message = quendal::tr("Das KI-Guthaben reicht nicht für alle Dokumente.");
        const QJsonValue docs = estimate.value(QStringLiteral("documents"));
        const QString documents = docs.isDouble() ? QString::number(qint64(docs.toDouble())) : QStringLiteral("?");
        // A missing "affordable" reads as 0. The box then offers nothing but Cancel.
        const qint64 affordable = qint64(estimate.value(QStringLiteral("affordable")).toDouble());
        msg::Request box;
        box.kind = msg::Kind::Question;
        box.title = quendal::tr("KI-Guthaben");
        box.text = message;
        box.informative = quendal::tr("Alle {0} Dokumente: {1}.\nDie neuesten Dokumente kommen zuerst dran. Guthaben lässt sich "
                                      "bei Havrel nachbuchen.")
                              .replace(QStringLiteral("{0}"), documents)
                              .replace(QStringLiteral("{1}"), batchai::estimate_amount(estimate, false));
        QMap<QMessageBox::StandardButton, QString> texts{{QMessageBox::Cancel, quendal::tr("Abbrechen")}};
        box.buttons = QMessageBox::Cancel;
        if (affordable > 0) {
            box.buttons |= QMessageBox::Yes;
            box.default_button = QMessageBox::Yes;
            texts.insert(QMessageBox::Yes,
                         fill1(quendal::tr("Nur die neuesten {0} verarbeiten"), QString::number(affordable)));
        }
        if (msg::show(this, box, texts) != QMessageBox::Yes || affordable <= 0)
            return;
        // Only the number of files changes; mode, scope and keep_manual stay as the user chose
        // them. With an affordable count of 40 the second request carries max_files=40.
        request.max_files = affordable;
        send_start(request, false);
        return;
    }
    if (status >= 200 && status < 300) {
        // A start the server did not confirm (a proxy's page) starts nothing.
        const servcon::ApiReply read = out.expect(servcon::Expect::Object);
        if (!read.ok) {
            msg::warning(this, read.error(), quendal::tr("Fehler"));
            return;
        }
        const int count = read.object().value(QStringLiteral("file_count")).toInt();
        // A first display from the server's count; the next poll replaces it with real progress.
        bar_->setMaximum(count);
        bar_->setValue(0);
        progress_line_->setText(fill1(quendal::tr("Starte Analyse von {0} Dateien..."), QString::number(count)));
        set_running(true);
        return;
    }
    // The run already going may belong to another scope. Polling shows it, and run_prefix() names
    // the patient or the archive it works on.
    if (status == 409) {
        msg::info(this, quendal::tr("Es läuft bereits eine Batch-Analyse."), quendal::tr("Info"));
        set_running(true);
        return;
    }
    if (status == 503) {
        msg::warning(this, quendal::tr("Der KI-Server ist nicht erreichbar."), quendal::tr("KI nicht verfügbar"));
        return;
    }
    // A refusal that is a plain string is shown as it is, anything else as JSON text.
    msg::warning(this, quendal::tr("Server-Fehler: ") + (out.refusal.isString() ? out.refusal.toString() : json_text(out.refusal)),
                 quendal::tr("Fehler"));
}

// Asks the server to stop and does not wait for the answer. The window stays in its running state
// until a poll reports the end, because the server may still be working on a file; the button
// stays off so that the request isn't repeated.
void BatchAiDialog::stop_batch()
{
    WorkerKeeper::instance().start([] { batchai::batch_stop(); });
    progress_line_->setText(quendal::tr("Wird gestoppt..."));
    stop_->setEnabled(false);
}

// Called by the timer every 2 s. A request may take up to 30 s, so ticks that fall into an open
// one are skipped and slow answers cannot pile up.
void BatchAiDialog::poll()
{
    if (poll_busy_)
        return;
    poll_busy_ = true;
    WorkerKeeper::instance().run<std::optional<QJsonValue>>(
        this, [] { return batchai::batch_progress(); },
        [this](std::optional<QJsonValue> p) {
            poll_busy_ = false;
            // An answer can arrive after the timer was stopped, by closing the window or by the
            // end of the run. It is dropped then, so that it cannot change the display again.
            if (poll_timer_->isActive())
                apply_poll(p);
            Q_EMIT polled();
        });
}

// Takes over one poll. Missing, empty or error answers are ignored and the timer goes on, so a
// short interruption doesn't end the display. Only a valid answer without "running" counts as the
// end of the run.
void BatchAiDialog::apply_poll(const std::optional<QJsonValue>& value)
{
    if (!value || !value->isObject())
        return;
    const QJsonObject p = value->toObject();
    if (p.isEmpty() || p.contains(QStringLiteral("error")))
        return;
    const int total = p.value(QStringLiteral("total")).toInt();
    const int current = p.value(QStringLiteral("current")).toInt();
    if (p.value(QStringLiteral("running")).toBool()) {
        bar_->setMaximum(total);
        bar_->setValue(current);
        progress_line_->setText(batchai::poll_line(p, batchai::run_prefix(p, patnum_)));
        return;
    }
    poll_timer_->stop();
    // A QProgressBar whose minimum and maximum are both 0 shows an endless busy animation. With at
    // least 1 the bar is full even after a run over no files.
    bar_->setMaximum(qMax(total, 1));
    bar_->setValue(qMax(total, 1));
    progress_line_->setText(batchai::end_line(p));
    set_running(false);
    // Uses what the last load found. The reload below, half a second later, checks the AI status
    // again and brings the new counts.
    start_->setEnabled(ai_running_ && stats_ok_);
    QTimer::singleShot(500, this, &BatchAiDialog::load_statistics);
}

// Close button and Escape both end here through reject(). Stopping the timer also makes poll()
// discard an answer still on its way; no stop request goes to the server.
void BatchAiDialog::done(int result)
{
    poll_timer_->stop();
    QDialog::done(result);
}

} // namespace quendal
