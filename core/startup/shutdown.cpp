/*
 * Runs the steps that end the program and provides two card dialogs, the quit question with its
 * countdown and the about box. run_shutdown_steps() is independent of the dialogs and carries on
 * past a failing step. Both dialogs build their content from top to bottom in the constructor,
 * with add_header() and label() giving them the same look. The quit dialog ends as accepted
 * through its button or the countdown and as rejected when cancelled, and its timer stops in
 * either case.
 */
#include "core/shell/card_look.h"
#include "core/startup/shutdown.h"

#include "core/shell/appearance.h"
#include "core/clock.h"
#include "core/session/config.h"
#include "core/i18n/i18n.h"
#include "core/i18n/i18n_base.h"
#include "core/startup/loading_screen.h"
#include "core/process/logging.h"
#include "core/ui/screen_fit.h"

#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QShortcut>
#include <QSvgRenderer>
#include <QTimer>
#include <QVBoxLayout>

namespace quendal {

namespace {

const Logger& shutdown_log()
{
    static const Logger l("shutdown");
    return l;
}

// Plain text keeps Qt from reading markup into translated or inserted text. An empty colour sets
// no style sheet, so the label keeps the colour it inherits.
QLabel* label(QWidget* parent, const QString& text, int px, int weight = QFont::Normal,
              const QString& colour = {})
{
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setAlignment(Qt::AlignCenter);
    l->setWordWrap(true);
    QFont f = l->font();
    f.setPixelSize(px);
    f.setWeight(QFont::Weight(weight));
    l->setFont(f);
    if (!colour.isEmpty())
        l->setStyleSheet(QStringLiteral("color: %1;").arg(colour));
    return l;
}

// Logo and product title at the top of the card.
void add_header(CardDialog* d)
{
    auto* logo_label = new QLabel(d->card());
    logo_label->setAlignment(Qt::AlignCenter);
    // Reserves the logo's height even when no pixmap can be loaded, so the title below stays in
    // the same place.
    logo_label->setMinimumHeight(120);
    // The pixel ratio goes along with the logical size of 120 by 120, so the logo can be drawn
    // sharply on a scaled display.
    const QPixmap pixmap = CardDialog::logo_pixmap(QSize(120, 120), d->devicePixelRatioF());
    if (!pixmap.isNull())
        logo_label->setPixmap(pixmap);
    d->content()->addWidget(logo_label);
    d->content()->addWidget(label(d->card(), QString::fromUtf8(APP_NAME), 36, QFont::Light));
}

} // namespace

// Each step has its own try block, so a failure does not stop the later ones. If the second of
// three steps throws, the third still runs and the result holds just the second's name. A step
// without a function is skipped and not reported.
QStringList run_shutdown_steps(const std::vector<ShutdownStep>& steps)
{
    QStringList failed;
    for (const ShutdownStep& step : steps) {
        try {
            if (step.run)
                step.run();
        } catch (const std::exception& e) {
            failed << QLatin1String(step.name);
            shutdown_log().warning(QStringLiteral("Beenden, Schritt %1 fehlgeschlagen: %2")
                              .arg(QLatin1String(step.name), QString::fromUtf8(e.what())));
        } catch (...) {
            // Catches whatever does not derive from std::exception; there is no text to log then,
            // but the step still counts as failed.
            failed << QLatin1String(step.name);
            shutdown_log().warning(QStringLiteral("Beenden, Schritt %1 fehlgeschlagen").arg(QLatin1String(step.name)));
        }
    }
    return failed;
}

// ---------------------------------------------------------------- quit dialog

QString QuitDialog::countdown_text(int seconds)
{
    // The number goes in after translation, so a translated sentence can place {0} where its
    // grammar needs it.
    return quendal::tr("⏱  Automatisches Beenden in: {0} Sekunden").replace(QStringLiteral("{0}"), QString::number(seconds));
}

QuitDialog::QuitDialog(QWidget* parent) : CardDialog(parent, false)
{
    setWindowTitle(quendal::tr("{app} - Beenden"));
    setMinimumSize(520, 520);
    setModal(true);
    // Must come before the other widgets, because the content layout stacks them in the order they
    // are added.
    add_header(this);
    const QString secondary = dark() ? QStringLiteral("#b0b0b0") : QStringLiteral("#7f8c8d");
    content()->addWidget(label(card(), quendal::tr("Version {0}").replace(QStringLiteral("{0}"), config::version()),
                               13, QFont::Normal, secondary));
    content()->addSpacing(10);
    content()->addWidget(label(card(), quendal::tr("Möchten Sie {app} wirklich beenden?"), 16, QFont::Medium));
    // Set to 5 at once because the first tick comes a full interval after the timer starts;
    // without it the line would be blank until then.
    countdown_ = label(card(), countdown_text(5), 14, QFont::Medium, QStringLiteral("#e74c3c"));
    countdown_->setObjectName(QStringLiteral("countdown"));
    content()->addWidget(countdown_);
    content()->addStretch();

    auto* buttons = new QHBoxLayout;
    cancel_ = make_button(quendal::tr("Abbrechen"));
    quit_ = make_button(quendal::tr("Beenden"), true);
    buttons->addWidget(cancel_);
    buttons->addWidget(quit_);
    content()->addLayout(buttons);

    timer_ = new QTimer(this);
    connect(timer_, &QTimer::timeout, this, &QuitDialog::tick);
    // Stopping the timer first keeps a later tick from calling accept() on a dialog that has
    // already been answered.
    connect(quit_, &QPushButton::clicked, this, [this] {
        timer_->stop();
        accept();
    });
    connect(cancel_, &QPushButton::clicked, this, [this] {
        timer_->stop();
        reject();
    });
    // Escape or the window's close button cancel like "Abbrechen".
    connect(this, &QDialog::rejected, timer_, &QTimer::stop);
    // Started at the end of the constructor, so the countdown begins when the dialog is built, not
    // when it is shown.
    timer_->start(interval_ms("shutdown.quit_tick", 1000));
}

// True from construction until a button, another way of cancelling or the end of the countdown
// stops the timer.
bool QuitDialog::counting() const
{
    return timer_->isActive();
}

void QuitDialog::tick()
{
    // Counts down before testing: with 2 remaining, this tick shows 1 and the next reaches 0,
    // stops the timer and accepts. Zero is therefore not displayed, and leaving the dialog alone
    // means quitting.
    --remaining_;
    if (remaining_ > 0) {
        countdown_->setText(countdown_text(remaining_));
        return;
    }
    timer_->stop();
    accept();
}

// ---------------------------------------------------------------- about box

QString InfoScreen::feature_text()
{
    // Each sentence is looked up for translation by itself, with the line breaks joined on
    // outside, so changing one bullet leaves the lookups of the others intact. The breaks work
    // because label() shows plain text.
    return quendal::tr("{app} ist Ihre professionelle digitale Praxisverwaltung – entwickelt von Medizinern für "
                       "Mediziner.")
        + QStringLiteral("\n\n") + quendal::tr("• Zentrale Patientenverwaltung mit intelligenter Suche")
        + QLatin1Char('\n') + quendal::tr("• Dokumentenmanagement mit automatischer Archivierung") + QLatin1Char('\n')
        + quendal::tr("• Integrierte Kommunikation (E-Mail, Chat)") + QLatin1Char('\n')
        + quendal::tr("• Automatische Scanerkennung und -verarbeitung") + QLatin1Char('\n')
        + quendal::tr("• Sprach-zu-Text für schnelle Dokumentation") + QLatin1Char('\n')
        + quendal::tr("• BDT-Schnittstelle für nahtlose Praxissoftware-Integration") + QLatin1Char('\n')
        + quendal::tr("• DSGVO-konforme Datenverwaltung") + QStringLiteral("\n\n")
        + quendal::tr("{app} vereinfacht Ihren Praxisalltag und gibt Ihnen mehr Zeit für das Wesentliche: Ihre "
                      "Patienten.");
}

InfoScreen::InfoScreen(QWidget* parent) : CardDialog(parent, false)
{
    setWindowTitle(quendal::tr("Über {app}"));
    // A user cannot shrink a window below its minimum size, so the 820 pixels of height go through
    // fit_to_screen() instead of being set directly.
    setMinimumSize(fit_to_screen(QSize(450, 820), parent));
    setModal(true);
    // QKeySequence::Close stands for the platform's own key for closing a window; it ends the box
    // just as OK does.
    auto* close_shortcut = new QShortcut(QKeySequence::Close, this);
    connect(close_shortcut, &QShortcut::activated, this, &QDialog::accept);

    add_header(this);
    const QString secondary = dark() ? QStringLiteral("#b0b0b0") : QStringLiteral("#7f8c8d");
    const QString rule_colour = dark() ? QStringLiteral("#555555") : QStringLiteral("#bdc3c7");
    // The dividing line is text, 50 horizontal box-drawing characters, so label() can colour it
    // like any other line.
    const QString rule = QString(50, QChar(0x2500));
    content()->addWidget(label(card(), quendal::tr("Version {0}").replace(QStringLiteral("{0}"), config::version()),
                               13, QFont::Normal, secondary));
    content()->addWidget(label(card(), rule, 13, QFont::Normal, rule_colour));
    content()->addWidget(label(card(), quendal::tr("Was ist {app}?"), 18, QFont::Bold));
    QLabel* features = label(card(), feature_text(), 13);
    features->setObjectName(QStringLiteral("features"));
    // Overrides the centring from label(), which would give every bullet a different left edge.
    features->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    content()->addWidget(features);
    content()->addWidget(label(card(), rule, 13, QFont::Normal, rule_colour));
    // Takes up the spare height, so the OK button stays at the bottom when the box is enlarged.
    content()->addStretch();
    QPushButton* ok = make_button(quendal::tr("OK"), true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    content()->addWidget(ok);
}

} // namespace quendal
