/*
 * Builds the two dialogs through which a user sends a bug report, a wish or a crash report, and
 * hands their content to submit_report. Each dialog copies its widgets into a plain form on the
 * GUI thread; a callable holding that copy and the report sources builds the JSON on a worker
 * later, so the worker touches no widget. Both send slots end in send_and_close, which locks the
 * input, waits for the result and then closes the dialog or gives the input back. The SendHold
 * made in each constructor takes part in deciding when the button comes on again.
 */
#include "administration/bugreport/bug_report_dialog.h"

#include "administration/bugreport/submit_report.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/paths.h"
#include "core/ui/send_hold.h"
#include "core/wheel_guard.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace quendal {

namespace {

const char* const kGrey = "color: #6c757d;";

QLabel* grey_label(const QString& text, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    // Fixed to plain text because QLabel otherwise guesses the format, and a "<" in a translation
    // or a path could turn into markup.
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    l->setStyleSheet(QString::fromLatin1(kGrey));
    return l;
}

// Without a colour no colour rule is added and the label keeps the one it inherits; the caller
// sets the text afterwards.
QLabel* heading(QWidget* parent, const char* colour = nullptr)
{
    auto* l = new QLabel(parent);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    QString style = QStringLiteral("font-size: 18px; font-weight: bold;");
    if (colour)
        style += QStringLiteral(" color: %1;").arg(QLatin1String(colour));
    l->setStyleSheet(style);
    return l;
}

QPushButton* coloured_button(QWidget* parent, const char* normal, const char* hover, const char* disabled)
{
    auto* b = new QPushButton(parent);
    // Enter in a single-line field of the dialog presses this button.
    b->setDefault(true);
    // The disabled state needs its own colour: the rule for the normal state would otherwise paint
    // a locked button as if it could be pressed. All three places are filled by one arg call, in
    // the order normal, hover, disabled.
    b->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: white; font-weight: bold;"
                                    " padding: 6px 16px; border: none; border-radius: 4px; }"
                                    " QPushButton:hover { background-color: %2; }"
                                    " QPushButton:disabled { background-color: %3; }")
                         .arg(QLatin1String(normal), QLatin1String(hover), QLatin1String(disabled)));
    return b;
}

// Sends the report on a worker; the button stays disabled until the answer,
// and a report on its way closes the dialog. One that may have arrived keeps
// the dialog with its input, and the button off until the input changes.
void send_and_close(QDialog* dialog, QPushButton* button, SendHold* hold, std::function<QJsonObject()> make_report,
                    const QString& subject)
{
    // Switched off before the worker starts, because the event loop keeps running meanwhile and
    // both send slots test isEnabled to keep a second report out.
    button->setEnabled(false);
    // What is sent is what is shown: a report on its way closes the dialog.
    unsaved::hold_input(dialog, true);
    // Guarded pointers, since the dialog may be destroyed while the worker runs or while the
    // result message is open; Qt sets them to null then.
    QPointer<QDialog> self(dialog);
    QPointer<SendHold> held(hold);
    bugreport::submit_report(dialog, std::move(make_report), subject, [self, held](bugreport::Submitted result) {
        // Runs after finish_report has returned, so the user has already closed the message when
        // the input is unlocked or the dialog goes.
        if (!self)
            return;
        // Undone for each result before the hold is touched: after NotSent and MaybeArrived the
        // user goes on editing in the same dialog.
        unsaved::hold_input(self, false);
        if (held) {
            if (result == bugreport::Submitted::MaybeArrived)
                held->hold();
            else
                held->update();
        }
        // NotSent and MaybeArrived leave the dialog open with its text. For example, a refused
        // report comes back as NotSent: the input is unlocked, the hold is updated and accept is
        // not reached.
        if (result == bugreport::Submitted::OnItsWay)
            self->accept();
    });
}

} // namespace

// ---------------------------------------------------------------- BugReportDialog

BugReportDialog::BugReportDialog(QWidget* parent, const QString& kind)
    : unsaved::InputDialog(parent), sources_(bugreport::default_sources())
{
    setModal(true);
    setMinimumSize(600, 650);
    auto* layout = new QVBoxLayout(this);

    header_ = heading(this);
    layout->addWidget(header_);

    auto* choices = new QHBoxLayout;
    // Both radio buttons share the dialog as parent, which makes them exclusive in Qt without a
    // button group.
    bug_choice_ = new QRadioButton(quendal::tr("Fehler melden"), this);
    wish_choice_ = new QRadioButton(quendal::tr("Wunsch / Idee"), this);
    choices->addWidget(bug_choice_);
    choices->addWidget(wish_choice_);
    choices->addStretch();
    layout->addLayout(choices);

    info_ = grey_label(QString(), this);
    layout->addWidget(info_);

    auto* details = new QGroupBox(quendal::tr("Details"), this);
    details_layout_ = new QFormLayout(details);
    category_ = new QComboBox(details);
    // The list shows the translation but stores the untranslated name as item data, so the report
    // does not depend on the language of the user interface.
    for (const QString& c : bugreport::categories())
        category_->addItem(quendal::tr(c), c);
    summary_ = new QLineEdit(details);
    // QLineEdit cuts typed and pasted text at this length, so form() needs no length check of its
    // own.
    summary_->setMaxLength(bugreport::kSummaryMax);
    contact_ = new QLineEdit(details);
    contact_->setMaxLength(bugreport::kContactMax);
    contact_->setPlaceholderText(quendal::tr("Name und Telefon für Rückfragen (optional)"));
    details_layout_->addRow(quendal::tr("Kategorie:"), category_);
    details_layout_->addRow(quendal::tr("Betreff:"), summary_);
    details_layout_->addRow(quendal::tr("Rückfragen an:"), contact_);
    layout->addWidget(details);

    text_group_ = new QGroupBox(this);
    auto* text_layout = new QVBoxLayout(text_group_);
    hint_ = new QLabel(text_group_);
    hint_->setTextFormat(Qt::PlainText);
    hint_->setWordWrap(true);
    description_ = new QPlainTextEdit(text_group_);
    description_->setMinimumHeight(150);
    text_layout->addWidget(hint_);
    text_layout->addWidget(description_);
    // The stretch factor gives spare height to the description when the window grows; the other
    // rows have none.
    layout->addWidget(text_group_, 1);

    attach_logs_ = new QCheckBox(quendal::tr("Log-Dateien anhängen (empfohlen)"), this);
    attach_system_ = new QCheckBox(quendal::tr("Systeminfos anhängen (OS, Version, etc.)"), this);
    attach_logs_->setChecked(true);
    attach_system_->setChecked(true);
    layout->addWidget(attach_logs_);
    layout->addWidget(attach_system_);

    layout->addWidget(grey_label(quendal::tr("Bitte keine Patientennamen oder Gesundheitsdaten in Betreff und "
                                             "Beschreibung. Fehlerberichte sieht bei Havrel nur das Entwicklerteam."),
                                 this));

    auto* buttons = new QHBoxLayout;
    auto* cancel = new QPushButton(quendal::tr("Abbrechen"), this);
    // Push buttons in a QDialog are auto-default, so a focused Cancel would take the default role
    // from the send button without this.
    cancel->setAutoDefault(false);
    send_ = coloured_button(this, "#0d6efd", "#0b5ed7", "#8fb3f5");
    buttons->addStretch();
    buttons->addWidget(cancel);
    buttons->addWidget(send_);
    layout->addLayout(buttons);

    guard_wheel(this);
    // Lists the inputs whose change can release a held button. bug_choice_ stands for the pair,
    // because choosing the wish flips it too.
    hold_ = new SendHold(send_, {bug_choice_, category_, summary_, contact_, description_, attach_logs_, attach_system_});
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(send_, &QPushButton::clicked, this, &BugReportDialog::send);
    (kind == QLatin1String(bugreport::kKindWish) ? wish_choice_ : bug_choice_)->setChecked(true);
    // Connected after the initial choice, so that setting it does not run apply_kind early. One
    // button's signal is enough: it toggles whichever of the two is chosen.
    connect(bug_choice_, &QRadioButton::toggled, this, &BugReportDialog::apply_kind);
    // The first call fills the header, info, hint and button, which have no text until now.
    apply_kind();
    watch_typed({summary_, contact_, description_});
}

bool BugReportDialog::is_wish() const
{
    return wish_choice_->isChecked();
}

// Rewrites everything that depends on the kind and leaves what the user typed alone, so switching
// back and forth loses nothing.
void BugReportDialog::apply_kind()
{
    const bool wish = is_wish();
    setWindowTitle(wish ? quendal::tr("Wunsch äußern — {app}") : quendal::tr("Fehler melden — {app}"));
    header_->setText(wish ? quendal::tr("Wunsch oder Idee an Havrel") : quendal::tr("Fehler oder Problem melden"));
    info_->setText(wish ? quendal::tr("Was fehlt Ihnen in {app}, was könnte einfacher gehen? Wir lesen jeden Wunsch.")
                        : quendal::tr("Beschreiben Sie das Problem so genau wie möglich. Systemdaten und Logs werden "
                                      "automatisch angehängt."));
    summary_->setPlaceholderText(wish ? quendal::tr("z.B. Termine per Drag & Drop verschieben")
                                      : quendal::tr("Kurze Zusammenfassung des Problems"));
    text_group_->setTitle(wish ? quendal::tr("Beschreibung") : quendal::tr("Was ist passiert?"));
    hint_->setText(wish ? quendal::tr("Wofür bräuchten Sie es, und wie stellen Sie es sich vor?")
                        : quendal::tr("Bitte beschreiben Sie Schritt für Schritt, was Sie getan haben, bevor der "
                                      "Fehler auftrat:"));
    description_->setPlaceholderText(wish ? quendal::tr("Beim Planen der Woche wäre es praktisch, wenn ...")
                                          : quendal::tr("1. Ich habe auf ... geklickt\n2. Dann habe ich ...\n"
                                                        "3. Es kam folgende Fehlermeldung: ..."));
    send_->setText(wish ? quendal::tr("Wunsch senden") : quendal::tr("Fehlerbericht senden"));
    // Hides the label "Kategorie:" together with its field; hiding category_ alone would be a
    // matter for the widget, not the row.
    details_layout_->setRowVisible(category_, !wish);
    attach_logs_->setVisible(!wish);
    attach_system_->setVisible(!wish);
}

// Takes a snapshot by value on the GUI thread. Nothing is checked here; send() does that before it
// calls this.
bugreport::BugForm BugReportDialog::form() const
{
    bugreport::BugForm f;
    f.kind = QString::fromLatin1(is_wish() ? bugreport::kKindWish : bugreport::kKindBug);
    // The stored name, not the translated text on screen.
    f.category = category_->currentData().toString();
    f.summary = summary_->text();
    f.description = description_->toPlainText();
    f.contact = contact_->text();
    // Read for a wish as well, although the boxes are hidden then: an untouched wish form still
    // carries both flags as true, so a reader of the form has to look at the kind.
    f.attach_logs = attach_logs_->isChecked();
    f.attach_system = attach_system_->isChecked();
    return f;
}

void BugReportDialog::send()
{
    // The slot is public and can be called without a click, so a disabled button alone would not
    // stop a second send.
    if (!send_->isEnabled())
        return;
    // Checked before anything is locked, so the user can correct the subject at once.
    if (!bugreport::summary_acceptable(summary_->text())) {
        msg::warning(this, quendal::tr("Bitte geben Sie einen Betreff ein."), quendal::tr("Pflichtfeld"));
        return;
    }
    // One snapshot feeds both the report and its subject, so they cannot differ. The sources are
    // copied into the callable as well, which keeps it independent of the dialog's lifetime.
    const bugreport::BugForm f = form();
    send_and_close(this, send_, hold_, [f, sources = sources_] { return bugreport::bug_report(f, sources); },
                   bugreport::bug_subject(f));
}

// ---------------------------------------------------------------- CrashDialog

CrashDialog::CrashDialog(const QString& exc_type, const QString& exc_value, const QString& tb_text, QWidget* parent)
    : unsaved::InputDialog(parent), type_(exc_type), message_(exc_value), sources_(bugreport::default_sources())
{
    setModal(true);
    setMinimumSize(600, 500);
    setWindowTitle(quendal::tr("{app} — Unerwarteter Fehler"));
    auto* layout = new QVBoxLayout(this);

    QLabel* header = heading(this, "#dc3545");
    header->setText(quendal::tr("Ein unerwarteter Fehler ist aufgetreten"));
    layout->addWidget(header);

    // The line combines type and message, while both stay in their own members for the report.
    error_line_ = new QLabel(bugreport::crash_summary(type_, message_), this);
    // Error texts often hold angle brackets: "vector<int>" must appear as written and not be read
    // as a tag.
    error_line_->setTextFormat(Qt::PlainText);
    error_line_->setWordWrap(true);
    error_line_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(error_line_);

    auto* details = new QGroupBox(quendal::tr("Technische Details"), this);
    auto* details_layout = new QVBoxLayout(details);
    traceback_ = new QPlainTextEdit(details);
    // Read-only but still selectable, so the user can copy the trace; form() relies on the text
    // being unchanged.
    traceback_->setReadOnly(true);
    traceback_->setPlainText(tb_text);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(11);
    traceback_->setFont(mono);
    traceback_->setMinimumHeight(150);
    details_layout->addWidget(traceback_);
    layout->addWidget(details, 1);

    auto* question = new QLabel(quendal::tr("Was haben Sie getan, als der Fehler auftrat? (optional)"), this);
    question->setStyleSheet(QStringLiteral("font-weight: bold;"));
    layout->addWidget(question);
    description_ = new QPlainTextEdit(this);
    description_->setMaximumHeight(80);
    description_->setPlaceholderText(quendal::tr("Beschreiben Sie kurz, was Sie gemacht haben..."));
    layout->addWidget(description_);

    // The path goes in after the translation, so the translated text has to keep the "{0}".
    layout->addWidget(grey_label(quendal::tr("Der Fehler wurde automatisch in der Log-Datei gespeichert.\nLogs: {0}")
                                     .replace(QStringLiteral("{0}"), log_dir()),
                                 this));

    auto* buttons = new QHBoxLayout;
    auto* close = new QPushButton(quendal::tr("Schließen"), this);
    close->setAutoDefault(false);
    send_ = coloured_button(this, "#dc3545", "#c82333", "#e88d96");
    send_->setText(quendal::tr("Fehlerbericht senden"));
    buttons->addStretch();
    buttons->addWidget(close);
    buttons->addWidget(send_);
    layout->addLayout(buttons);

    // Only the description can change here, so it is the one input that can release a held button.
    hold_ = new SendHold(send_, {description_});
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    connect(send_, &QPushButton::clicked, this, &CrashDialog::send);
    watch_typed({description_});
}

// Reads the trace back from its widget, which holds the only copy; the members are filled in the
// order of CrashForm.
bugreport::CrashForm CrashDialog::form() const
{
    return bugreport::CrashForm{type_, message_, traceback_->toPlainText(), description_->toPlainText()};
}

// Needs no check of the input, because the description is optional and the error data came with
// the constructor.
void CrashDialog::send()
{
    if (!send_->isEnabled())
        return;
    // Copied before send_and_close so that the worker never reads the widgets.
    const bugreport::CrashForm f = form();
    send_and_close(this, send_, hold_, [f, sources = sources_] { return bugreport::crash_report(f, sources); },
                   bugreport::crash_subject(f));
}

} // namespace quendal
