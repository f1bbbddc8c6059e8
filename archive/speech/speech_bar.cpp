/*
 * Shows how the reading of one document stands and passes clicks on to the shared
 * SpeechController. The bar keeps no reading state of its own: the controller's changed signal
 * runs refresh(), which reads everything anew and sets all widgets from it. keys_ ties the bar to
 * its document, so a bar whose keys don't match the controller's source or problem source stays
 * hidden.
 */
#include "archive/speech/speech_bar.h"

#include "archive/speech/speech_reader.h"
#include "core/i18n/i18n.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace quendal::speech {

SpeechBar::SpeechBar(const QStringList& keys, bool dark, QWidget* parent) : QWidget(parent), keys_(keys)
{
    setObjectName(QStringLiteral("speechBar"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 0, 8, 4);
    layout->setSpacing(2);
    progress_ = new QProgressBar(this);
    // In thousandths, to match the fraction that refresh() multiplies by 1000.
    progress_->setRange(0, 1000);
    progress_->setTextVisible(false);
    progress_->setFixedHeight(3);
    progress_->setStyleSheet(QStringLiteral("QProgressBar { border: none; background: %1; }"
                                            "QProgressBar::chunk { background: #2563eb; }")
                                 .arg(dark ? QStringLiteral("#3a3a3c") : QStringLiteral("#e5e7eb")));
    layout->addWidget(progress_);

    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    title_ = new QLabel(this);
    // Titles and error messages come from outside the bar; as plain text, any markup in them is
    // shown literally.
    title_->setTextFormat(Qt::PlainText);
    title_->setStyleSheet(QStringLiteral("font-weight: bold;"));
    detail_ = new QLabel(this);
    detail_->setTextFormat(Qt::PlainText);
    detail_->setStyleSheet(QStringLiteral("color: %1;").arg(dark ? QStringLiteral("#a1a1aa") : QStringLiteral("#6b7280")));
    texts->addWidget(title_);
    texts->addWidget(detail_);
    row->addLayout(texts, 1);

    const auto button = [this, row](const QString& text, const QString& tip) {
        auto* b = new QToolButton(this);
        b->setText(text);
        b->setToolTip(tip);
        b->setAccessibleName(tip);
        row->addWidget(b);
        return b;
    };
    SpeechController& c = SpeechController::instance();
    previous_ = button(QStringLiteral("⏮"), quendal::tr("Abschnitt zurück"));
    toggle_ = button(quendal::tr("Pause"), quendal::tr("Anhalten / weiter vorlesen"));
    toggle_->setMinimumWidth(64);
    next_ = button(QStringLiteral("⏭"), quendal::tr("Nächster Abschnitt"));
    speed_ = button(QString(), quendal::tr("Tempo"));
    speed_->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(speed_);
    for (const Speed& s : SPEEDS()) {
        // The menu shows the translated name, but the controller gets the untranslated one, which
        // is what speed_named() compares with.
        const QString name = QString::fromUtf8(s.name);
        QAction* a = menu->addAction(quendal::tr(s.name));
        connect(a, &QAction::triggered, this, [name] { SpeechController::instance().set_speed(name); });
    }
    speed_->setMenu(menu);
    end_ = button(quendal::tr("Beenden"), quendal::tr("Vorlesen beenden"));
    layout->addLayout(row);

    notice_ = new QLabel(this);
    notice_->setTextFormat(Qt::PlainText);
    notice_->setWordWrap(true);
    notice_->setStyleSheet(QStringLiteral("color: #d97706;"));
    layout->addWidget(notice_);

    connect(previous_, &QToolButton::clicked, this, [] { SpeechController::instance().previous_part(); });
    connect(toggle_, &QToolButton::clicked, this, [] { SpeechController::instance().toggle(); });
    connect(next_, &QToolButton::clicked, this, [] { SpeechController::instance().next_part(); });
    // One button with two jobs: it stops a reading of this document, or dismisses the failure
    // shown. The key check matters because the controller is shared: a reading of another document
    // is not stopped from here.
    connect(end_, &QToolButton::clicked, this, [this] {
        SpeechController& c = SpeechController::instance();
        if (c.active() && keys_.contains(c.source()))
            c.stop();
        else
            c.clear_problem();
    });
    connect(&c, &SpeechController::changed, this, &SpeechBar::refresh);
    // Picks up a reading or failure that already existed before the bar was connected.
    refresh();
}

// Ends in one of three ways: failure view, hidden, or reading view. A running reading takes
// precedence over an old problem.
void SpeechBar::refresh()
{
    const SpeechController& c = SpeechController::instance();
    const bool reading = c.active() && keys_.contains(c.source());
    const bool failed = !reading && !c.problem().isEmpty() && keys_.contains(c.problem_source());
    setVisible(reading || failed);
    // A speed name that is not in SPEEDS() is shown as "Normal".
    speed_->setText(quendal::tr(speed_named(c.speed()) ? speed_named(c.speed())->name : "Normal"));
    if (failed) {
        title_->setText(c.problem());
        // Leaves only the message and the end button. Whatever is hidden here has to be shown
        // again by the reading branch below, so a widget added to this list needs its counterpart
        // there.
        for (QWidget* w : {static_cast<QWidget*>(detail_), static_cast<QWidget*>(notice_),
                           static_cast<QWidget*>(progress_), static_cast<QWidget*>(previous_),
                           static_cast<QWidget*>(toggle_), static_cast<QWidget*>(next_), static_cast<QWidget*>(speed_)})
            w->hide();
        end_->setText(quendal::tr("Schließen"));
        return;
    }
    // The bar is hidden by now; its old texts may stay, since the next reading sets them again.
    if (!reading)
        return;
    end_->setText(quendal::tr("Beenden"));
    const bool loading = c.state() == SpeechController::State::Loading;
    const SpeechQueue& q = c.queue();
    progress_->show();
    // A progress of 0.256 gives 256; the cast cuts off any remainder.
    progress_->setValue(int(q.progress() * 1000));
    title_->setText(loading ? quendal::tr("Text wird geholt …")
                            : (q.title().isEmpty() ? quendal::tr("Vorlesen") : q.title()));
    QStringList detail;
    // While the text is being fetched there is no position or remaining time to give, so the line
    // stays empty and is hidden.
    if (!loading) {
        if (const QString p = q.position_text(); !p.isEmpty())
            detail << p;
        detail << q.remaining_text(c.speed_factor());
    }
    detail_->setText(detail.join(QStringLiteral(" · ")));
    detail_->setVisible(!detail.isEmpty());
    notice_->setText(c.notice());
    notice_->setVisible(!c.notice().isEmpty());
    // While loading, only the end button is left, so the reading can still be cancelled.
    for (QWidget* w : {static_cast<QWidget*>(previous_), static_cast<QWidget*>(toggle_),
                       static_cast<QWidget*>(next_), static_cast<QWidget*>(speed_)})
        w->setVisible(!loading);
    toggle_->setText(c.state() == SpeechController::State::Paused ? quendal::tr("Weiter") : quendal::tr("Pause"));
    // Off in the last section. The button for going back stays on, since
    // SpeechQueue::previous_section() can return to the start even in the first section.
    next_->setEnabled(q.has_next_section());
}

} // namespace quendal::speech
