#include "administration/update_ui/update_dialog.h"

#include "administration/update/update_check.h"
#include "administration/update/update_install.h"
#include "administration/update/update_platform.h"
#include "core/clock.h"
#include "core/console.h"
#include "core/i18n/i18n.h"
#include "core/i18n/i18n_base.h"
#include "core/messages.h"
#include "core/session/config.h"
#include "core/worker_keeper.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QShortcut>
#include <QVBoxLayout>

#include <algorithm>
#include <mutex>

#include <unistd.h>

namespace quendal::update {
namespace {

std::mutex g_lock;
std::optional<Ending> g_ending;

bool close_all_windows(QWidget* except)
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w != except && w->isVisible())
            w->close();
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w != except && w->isVisible())
            return false;
    return true;
}

Ending ending()
{
    Ending e;
    {
        std::lock_guard lock(g_lock);
        if (g_ending)
            e = *g_ending;
    }
    if (!e.exit_now)
        e.exit_now = [](int code) { ::_exit(code); };
    if (!e.close_windows)
        e.close_windows = close_all_windows;
    if (!e.quit_loop)
        e.quit_loop = [] { QCoreApplication::exit(0); };
    return e;
}

QString fill(QString text, const QString& a)
{
    return text.replace(QStringLiteral("{0}"), a);
}

QString app_name()
{
    return QString::fromUtf8(APP_NAME);
}

// "rgb(…)" / "rgba(…, alpha)" of the palette as a QColor (for the shadow).
QColor css_color(const QString& css)
{
    static const QRegularExpression rule(QStringLiteral("rgba?\\((\\d+),\\s*(\\d+),\\s*(\\d+)(?:,\\s*([\\d.]+))?\\)"));
    const auto m = rule.match(css);
    if (!m.hasMatch())
        return QColor(css);
    QColor c(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    if (!m.captured(4).isEmpty())
        c.setAlphaF(float(m.captured(4).toDouble()));
    return c;
}

QFont pixel_font(int px, int weight)
{
    QFont f = QApplication::font();
    f.setPixelSize(px);
    f.setWeight(QFont::Weight(weight));
    return f;
}

} // namespace

void set_ending_override(std::optional<Ending> e)
{
    std::lock_guard lock(g_lock);
    g_ending = std::move(e);
}

// ---------------------------------------------------------------- worker

UpdateWorker::UpdateWorker(const Release& release, bool in_place, QObject* parent)
    : QObject(parent), release_(release), in_place_(in_place)
{
}

UpdateWorker::~UpdateWorker()
{
    cancel();
}

void UpdateWorker::start()
{
    running_ = true;
    QPointer<UpdateWorker> self(this);
    // Every report is checked on the GUI thread: after cancel() nothing
    // reaches the dialog, however late the worker ends.
    auto post = [self](std::function<void(UpdateWorker*)> fn) {
        WorkerKeeper::post_to_gui([self, fn = std::move(fn)] {
            if (self && self->running_)
                fn(self.data());
        });
    };
    const Release rel = release_;
    const bool in_place = in_place_;
    thread_ = WorkerKeeper::instance().start(
        [post, rel, in_place] {
            qint64 last_total = -1;
            const Progress progress = [&](qint64 done, qint64 total) {
                if (total != last_total) {
                    last_total = total;
                    const int t = kib(total);
                    post([t](UpdateWorker* w) { Q_EMIT w->setTotalProgress(t); });
                }
                const int d = kib(done);
                post([d](UpdateWorker* w) { Q_EMIT w->setCurrentProgress(d); });
            };
            try {
                QString path;
                if (in_place) {
                    if (!rel.zip)
                        throw UpdateError(quendal::tr("Kein signiertes Update-Paket"));
                    const QString zip = download(*rel.zip, cache_dir(), progress);
                    const auto bundle = running_bundle();
                    if (!bundle)
                        throw UpdateError(quendal::tr("Läuft nicht als gebaute App"));
                    path = stage_app(zip, rel, *bundle);
                } else {
                    if (!rel.dmg)
                        throw UpdateError(quendal::tr("Kein signiertes Update-Paket"));
                    path = download(*rel.dmg, QDir::home().filePath(QStringLiteral("Downloads")), progress);
                }
                post([path](UpdateWorker* w) {
                    w->running_ = false;
                    Q_EMIT w->succeeded(path);
                });
            } catch (const UpdateError& e) {
                const QString text = e.message();
                log(QStringLiteral("Update fehlgeschlagen: ") + text);
                post([text](UpdateWorker* w) {
                    w->running_ = false;
                    Q_EMIT w->failed(text);
                });
            } catch (...) {
                const QString text = what_of_current();
                log(QStringLiteral("Update fehlgeschlagen: ") + text);
                post([text](UpdateWorker* w) {
                    w->running_ = false;
                    Q_EMIT w->failed(fill(quendal::tr("Unerwarteter Fehler: {0}"), text));
                });
            }
        },
        QStringLiteral("update-download"));
}

void UpdateWorker::cancel()
{
    running_ = false;
    if (thread_)
        thread_->requestInterruption();
}

// ---------------------------------------------------------------- disk image

QString mount_disk_image(const QString& image)
{
    const Platform p = platform();
    const auto missing = [] { return UpdateError(quendal::tr("Der Befehl 'hdiutil' wurde nicht gefunden.")); };
    if (!QFileInfo(p.paths.hdiutil).isExecutable())
        throw missing();
    const ToolRunner runner;
    const ToolRunner& run = p.runner ? *p.runner : runner;
    const ToolResult r = run.run(p.paths.hdiutil, {QStringLiteral("attach"), image}, interval_ms("update.MOUNT_TIMEOUT", 30000));
    if (!r.started)
        throw missing();
    if (r.timed_out)
        throw UpdateError(quendal::tr("Timeout beim Mounten des DMG."));
    if (r.exit_code != 0)
        throw UpdateError(quendal::tr("Fehler beim Mounten des DMG:") + QLatin1Char('\n') + r.err.trimmed());
    for (const QString& line : r.out.split(QLatin1Char('\n'))) {
        if (line.contains(QLatin1String("/Volumes/")))
            return line.section(QLatin1Char('\t'), -1).trimmed();
    }
    throw UpdateError(quendal::tr("Konnte den Mount-Punkt nicht finden."));
}

// ---------------------------------------------------------------- dialog

UpdateCheck::UpdateCheck(QWidget* parent, const std::optional<Decision>& decision, bool at_startup)
    : QDialog(parent), at_startup_(at_startup), colors_(ColorScheme::from_appearance())
{
    setWindowTitle(quendal::tr("{app} Update"));
    setFixedWidth(650);
    setMinimumHeight(520);
    setObjectName(QStringLiteral("UpdateCheck"));
    setStyleSheet(QStringLiteral("QDialog#UpdateCheck { background: %1; border-radius: 16px; }").arg(colors_.bg_color));
    auto* close_key = new QShortcut(QKeySequence(QStringLiteral("Ctrl+W")), this);
    connect(close_key, &QShortcut::activated, this, &QDialog::reject);

    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(20, 20, 20, 20);
    layout_->setSpacing(20);
    build_header(layout_);

    if (decision) {
        show_decision(*decision);
        return;
    }
    // The check may take the practice server's and the update server's
    // time-outs: the header stands meanwhile, the card follows.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    waiting_ = true;
    WorkerKeeper::instance().run<Decision>(
        this,
        [] {
            try {
                return check(config::version(), config::base_url());
            } catch (...) {
                Decision d;
                d.local = config::version();
                d.message = fill(quendal::tr("Unerwarteter Fehler: {0}"), what_of_current());
                return d;
            }
        },
        [this](Decision d) {
            restore_cursor();
            show_decision(d);
        });
}

UpdateCheck::~UpdateCheck()
{
    stop_worker();
    restore_cursor();
}

void UpdateCheck::restore_cursor()
{
    if (waiting_) {
        waiting_ = false;
        QApplication::restoreOverrideCursor();
    }
}

void UpdateCheck::done(int result)
{
    stop_worker();
    QDialog::done(result);
}

void UpdateCheck::stop_worker()
{
    if (worker_) {
        worker_->cancel();
        delete worker_.data();
    }
}

QLabel* UpdateCheck::label(const QString& text, int px, bool bold, const QString& color, bool wrap)
{
    auto* l = new QLabel(text);
    l->setTextFormat(Qt::PlainText);
    l->setAlignment(Qt::AlignCenter);
    l->setFont(pixel_font(px, bold ? 600 : 400));
    l->setStyleSheet(QStringLiteral("color: %1; padding: 5px; background: transparent;").arg(color));
    if (wrap) {
        l->setWordWrap(true);
        const QRect need = QFontMetrics(l->font()).boundingRect(QRect(0, 0, 520, 100000), Qt::TextWordWrap, text);
        l->setMinimumHeight(need.height() + 10);
    }
    return l;
}

void UpdateCheck::build_header(QVBoxLayout* layout)
{
    auto* header = new QFrame(this);
    header->setObjectName(QStringLiteral("updateHeader"));
    header->setStyleSheet(QStringLiteral("QFrame#updateHeader { border-radius: 16px; background: qlineargradient(x1:0, y1:0, "
                                         "x2:1, y2:1, stop:0 %1, stop:1 %2); }")
                              .arg(colors_.header_gradient_start, colors_.header_gradient_end));
    auto* h = new QVBoxLayout(header);
    h->setContentsMargins(30, 30, 30, 30);
    h->setSpacing(8);
    h->addWidget(label(quendal::tr("{app} Update"), 28, true, colors_.text_color));
    h->addWidget(label(quendal::tr("Halten Sie Ihre Software aktuell"), 13, false, colors_.text_secondary));
    layout->addWidget(header);
}

QFrame* UpdateCheck::make_card()
{
    auto* card = new QFrame(this);
    card->setObjectName(QStringLiteral("updateCard"));
    card->setStyleSheet(QStringLiteral("QFrame#updateCard { background: %1; border-radius: 16px; }").arg(colors_.card_bg));
    auto* shadow = new QGraphicsDropShadowEffect(card);
    shadow->setBlurRadius(20);
    shadow->setOffset(0, 4);
    shadow->setColor(css_color(colors_.shadow_color));
    card->setGraphicsEffect(shadow);
    auto* v = new QVBoxLayout(card);
    v->setContentsMargins(35, 35, 35, 35);
    v->setSpacing(20);
    return card;
}

void UpdateCheck::show_decision(const Decision& d)
{
    decision_ = d;
    const auto in_place = d.offer && d.release ? can_install_in_place(d.release)
                                               : std::pair<bool, QString>{false, quendal::tr("Kein signiertes Update-Paket")};
    card_ = card_for(d, in_place, platform().tools == ToolSet::MacOS);
    if (!card_.log_line.isEmpty())
        log(card_.log_line);
    if (card_.update_card)
        build_update_card();
    else
        build_up_to_date_card();
    layout_->addStretch(1);
    // The explicit minimum would otherwise let the card's rows overlap.
    setMinimumHeight(std::max(520, layout_->totalMinimumSize().height()));
    if (height() < minimumHeight())
        resize(width(), minimumHeight());
    card_shown_ = true;
    Q_EMIT card_ready();
}

void UpdateCheck::build_up_to_date_card()
{
    QFrame* card = make_card();
    auto* v = static_cast<QVBoxLayout*>(card->layout());
    badge_ = label(card_.held_back ? QStringLiteral("i") : QStringLiteral("✓"), 64, false, colors_.success_color);
    badge_->setFixedSize(80, 80);
    badge_->setStyleSheet(QStringLiteral("color: %1; background: %2; border-radius: 40px; padding: 0px;")
                              .arg(colors_.success_color, colors_.success_bg));
    v->addWidget(badge_, 0, Qt::AlignHCenter);
    card_title_ = label(card_.held_back ? quendal::tr("Update noch nicht möglich") : quendal::tr("Ihre Software ist aktuell!"),
                        22, true, colors_.text_color);
    v->addWidget(card_title_);
    v->addWidget(label(fill(quendal::tr("Version {0}"), card_.local), 18, false, colors_.text_secondary));
    message_ = label(card_.message, 14, false, colors_.text_muted, true);
    v->addWidget(message_);
    if (!card_.required_line.isEmpty()) {
        required_ = label(card_.required_line, 14, true, colors_.error_color, true);
        v->addWidget(required_);
    }
    layout_->addWidget(card);
}

QWidget* UpdateCheck::version_badge(const QString& caption, const QString& version, const QString& caption_color,
                                    const QString& number_color)
{
    auto* box = new QWidget;
    box->setMinimumSize(120, 80);
    box->setMaximumWidth(140);
    auto* v = new QVBoxLayout(box);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(2);
    v->addWidget(label(caption, 11, false, caption_color));
    QLabel* number = label(version.isEmpty() ? QStringLiteral("N/A") : version, 26, false, number_color);
    number->setFont(pixel_font(26, 700));
    v->addWidget(number);
    return box;
}

void UpdateCheck::build_update_card()
{
    QFrame* card = make_card();
    auto* v = static_cast<QVBoxLayout*>(card->layout());
    card_title_ = label(quendal::tr("Update verfügbar!"), 22, true, colors_.text_color);
    card_title_->setMinimumHeight(80);
    v->addWidget(card_title_);

    auto* compare = new QWidget;
    compare->setMinimumHeight(100);
    auto* row = new QHBoxLayout(compare);
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(20);
    row->addStretch(1);
    row->addWidget(version_badge(quendal::tr("Aktuelle Version"), card_.local, colors_.text_muted, colors_.text_secondary));
    QLabel* arrow = label(QStringLiteral("→"), 32, false, colors_.text_secondary);
    arrow->setFixedWidth(40);
    row->addWidget(arrow);
    row->addWidget(version_badge(quendal::tr("Neue Version"), card_.offered, colors_.text_secondary, colors_.text_color));
    row->addStretch(1);
    v->addWidget(compare);

    if (card_.required) {
        required_ = label(quendal::tr("Ihr Praxis-Server setzt eine neuere Version voraus. Bitte jetzt aktualisieren."), 14, true,
                          colors_.error_color, true);
        v->addWidget(required_);
    }
    if (!card_.notes.isEmpty()) {
        notes_ = label(card_.notes, 13, false, colors_.text_secondary, true);
        notes_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        notes_->setMinimumHeight(std::min(notes_->minimumHeight(), 160));
        notes_->setMaximumHeight(160);
        v->addWidget(notes_);
    }
    status_ = label(QString(), 14, false, colors_.text_secondary);
    status_->setMinimumHeight(32);
    v->addWidget(status_);

    bar_ = new QProgressBar;
    bar_->setTextVisible(false);
    bar_->setFixedHeight(50);
    bar_->setRange(0, 0);
    bar_->setValue(0);
    bar_->setStyleSheet(QStringLiteral("QProgressBar { background: %1; border: none; border-radius: 10px; }"
                                       "QProgressBar::chunk { border-radius: 10px; background: qlineargradient(x1:0, "
                                       "y1:0, x2:1, y2:0, stop:0 %2, stop:1 %3); }")
                            .arg(colors_.progress_bg, colors_.progress_gradient_start, colors_.progress_gradient_end));
    bar_->hide();
    v->addWidget(bar_);

    button_ = new QPushButton(card_.in_place ? quendal::tr("Installieren und neu starten") : quendal::tr("Update herunterladen"));
    button_->setFixedHeight(56);
    button_->setFont(pixel_font(16, 600));
    button_->setStyleSheet(
        QStringLiteral("QPushButton { color: white; border: none; border-radius: 12px; background: qlineargradient(x1:0, y1:0, "
                       "x2:1, y2:0, stop:0 %1, stop:1 %2); }"
                       "QPushButton:hover { background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 %3, stop:1 %4); }"
                       "QPushButton:disabled { background: %5; color: %6; }")
            .arg(colors_.button_gradient_start, colors_.button_gradient_end, colors_.button_hover_start,
                 colors_.button_hover_end, colors_.border_color, colors_.text_muted));
    connect(button_, &QPushButton::clicked, this, &UpdateCheck::start_download);
    v->addWidget(button_);

    later_ = new QPushButton(quendal::tr("Später"));
    later_->setFixedHeight(44);
    later_->setFlat(true);
    later_->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; background: transparent; font-size: 14px; }")
                              .arg(colors_.text_secondary));
    connect(later_, &QPushButton::clicked, this, &QDialog::reject);
    v->addWidget(later_);
    layout_->addWidget(card);

    set_status(card_.in_place ? quendal::tr("{app} wird danach neu gestartet") : quendal::tr("Bereit zum Herunterladen"));
}

void UpdateCheck::set_status(const QString& text, const QString& color, bool bold, bool show_bar)
{
    if (!status_)
        return;
    status_->setText(text);
    status_->setFont(pixel_font(14, bold ? 600 : 500));
    status_->setStyleSheet(QStringLiteral("color: %1; padding: 5px; background: transparent;")
                               .arg(color.isEmpty() ? colors_.text_secondary : color));
    bar_->setVisible(show_bar);
}

void UpdateCheck::start_download()
{
    if (!decision_.release || worker_)
        return;
    button_->setText(quendal::tr("Wird heruntergeladen..."));
    button_->setEnabled(false);
    bar_->setRange(0, 0);
    bar_->setValue(0);
    rule_.reset();
    set_status(quendal::tr("Download läuft..."), colors_.accent_color, true, true);
    auto* worker = new UpdateWorker(*decision_.release, card_.in_place, this);
    worker_ = worker;
    connect(worker, &UpdateWorker::setTotalProgress, this, &UpdateCheck::on_total);
    connect(worker, &UpdateWorker::setCurrentProgress, this, &UpdateCheck::on_current);
    connect(worker, &UpdateWorker::succeeded, this, &UpdateCheck::on_succeeded);
    connect(worker, &UpdateWorker::failed, this, &UpdateCheck::on_failed);
    worker->start();
}

void UpdateCheck::on_total(int total)
{
    bar_->setMaximum(std::max(0, total));
}

void UpdateCheck::on_current(int value)
{
    bar_->setValue(bar_->maximum() > 0 ? std::min(value, bar_->maximum()) : 0);
    if (const auto p = rule_.next(value, bar_->maximum()))
        set_status(fill(quendal::tr("Download läuft... {0}%"), QString::number(*p)), colors_.accent_color, true, true);
}

void UpdateCheck::finish_worker()
{
    if (worker_)
        worker_->deleteLater();
    worker_ = nullptr;
}

void UpdateCheck::on_succeeded(const QString& path)
{
    finish_worker();
    bar_->setValue(bar_->maximum());
    button_->setText(quendal::tr("✓ Bereit"));
    button_->setEnabled(false);
    set_status(quendal::tr("✓ Update geladen und geprüft"), colors_.success_color, true, true);
    if (card_.in_place)
        install_in_place(path);
    else
        install_disk_image(path);
}

void UpdateCheck::on_failed(const QString& message)
{
    finish_worker();
    bar_->setValue(0);
    button_->setText(quendal::tr("Erneut versuchen"));
    button_->setEnabled(true);
    set_status(quendal::tr("✗ Update fehlgeschlagen"), colors_.error_color, true, false);
    msg::Request r;
    r.kind = msg::Kind::Critical;
    r.title = quendal::tr("Update-Fehler");
    r.text = quendal::tr("Das Update konnte nicht installiert werden:") + QStringLiteral("\n\n") + message + QStringLiteral("\n\n")
        + quendal::tr("{app} bleibt unverändert. Bitte versuchen Sie es später erneut.");
    r.buttons = QMessageBox::Ok;
    msg::show(this, r);
}

void UpdateCheck::error_box(const QString& text)
{
    msg::Request r;
    r.kind = msg::Kind::Critical;
    r.title = quendal::tr("Update Fehler");
    r.text = text;
    r.buttons = QMessageBox::Ok;
    msg::show(this, r);
}

void UpdateCheck::install_in_place(const QString& new_app)
{
    msg::Request q;
    q.kind = msg::Kind::Question;
    q.title = quendal::tr("Update installieren");
    q.text = fill(quendal::tr("{app} {0} ist bereit."), card_.offered) + QStringLiteral("\n\n")
        + quendal::tr("{app} wird jetzt beendet, aktualisiert und neu gestartet. Bitte speichern Sie vorher offene Eingaben.")
        + QStringLiteral("\n\n") + quendal::tr("Jetzt installieren?");
    q.buttons = QMessageBox::Yes | QMessageBox::No;
    q.default_button = QMessageBox::Yes;
    if (msg::show(this, q) != QMessageBox::Yes) {
        set_status(quendal::tr("Das Update wird beim nächsten Start erneut angeboten."), {}, false, true);
        return;
    }
    QString how;
    try {
        const auto current = running_bundle();
        if (!current)
            throw UpdateError(quendal::tr("Läuft nicht als gebaute App"));
        how = launch_installer(new_app, *current, card_.local);
    } catch (const UpdateError& e) {
        error_box(quendal::tr("Das Update ließ sich nicht starten:") + QLatin1Char('\n') + e.message());
        return;
    } catch (...) {
        error_box(quendal::tr("Das Update ließ sich nicht starten:") + QLatin1Char('\n') + what_of_current());
        return;
    }
    if (how == QLatin1String("administrator"))
        msg::info(this,
                  quendal::tr("Für den Programme-Ordner sind Administratorrechte nötig. macOS fragt gleich nach Name und "
                              "Kennwort eines Administrators."),
                  quendal::tr("Update installieren"));
    end_for_update();
}

void UpdateCheck::install_disk_image(const QString& image)
{
    msg::Request q;
    q.kind = msg::Kind::Question;
    q.title = quendal::tr("Update Installation");
    q.text = quendal::tr("Um das Update zu installieren, muss {app} geschlossen werden.") + QStringLiteral("\n\n")
        + quendal::tr("Wollen Sie {app} jetzt schließen und das Update installieren?");
    q.buttons = QMessageBox::Yes | QMessageBox::No;
    q.default_button = QMessageBox::Yes;
    if (msg::show(this, q) != QMessageBox::Yes) {
        reject();
        return;
    }
    try {
        const QString mount = mount_disk_image(image);
        const Platform p = platform();
        const ToolRunner runner;
        const ToolRunner& run = p.runner ? *p.runner : runner;
        const ToolResult r = run.run(p.paths.open, {mount}, 30000);
        if (!r.ok())
            throw std::runtime_error(
                (r.err.trimmed().isEmpty() ? QStringLiteral("open: Exit-Code %1").arg(r.exit_code) : r.err.trimmed())
                    .toStdString());
    } catch (const UpdateError& e) {
        error_box(e.message());
        return;
    } catch (...) {
        error_box(quendal::tr("Unerwarteter Fehler:") + QLatin1Char('\n') + what_of_current());
        return;
    }
    end_for_update();
}

void UpdateCheck::end_for_update()
{
    hide();
    const Ending e = ending();
    if (at_startup_ || !QCoreApplication::instance()) {
        log(app_name() + QStringLiteral(" wird für das Update beendet (Start)"));
        e.exit_now(0);
        return;
    }
    if (!e.close_windows(this)) {
        // The helper waits for the program's end.
        msg::info(nullptr, quendal::tr("Das Update wird installiert, sobald {app} beendet wird."), quendal::tr("Update"));
        return;
    }
    log(app_name() + QStringLiteral(" wird für das Update beendet"));
    e.quit_loop();
}

} // namespace quendal::update
