/*
 * Lets the user create an encrypted backup, verify or restore one, and look after the server's
 * automatic backups, each on its own tab. Input is checked and confirmed in the GUI thread; the
 * request runs in the background, and its result comes back to update widgets and show a message.
 * While an action runs its buttons are locked, which keeps it from being started twice. The
 * schedule tab also remembers the plan as it was last shown, because a save compares the fields
 * with it. Signals at the end of each action report that it is over, whatever the outcome.
 */
#include "administration/backup/backup_page.h"
#include "administration/backup/backup_restore_dialog.h"

#include "core/text_limit.h"
#include "core/clock.h"
#include "core/console.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/session/config.h"
#include "core/shell/appearance.h"
#include "core/time/datetime.h"
#include "core/ui/dialogs.h"
#include "core/wheel_guard.h"
#include "core/ui/labels.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimeEdit>
#include <QTimer>
#include <QVBoxLayout>

namespace quendal {

using backup::Answer;

namespace backup {

// The labels are only marked for translation here and translated where they are shown, so the
// static list does not hold on to one language. The position in the list is also the index in the
// combo box.
const QList<ScheduleType>& schedule_types()
{
    static const QList<ScheduleType> types{{tr_noop("Täglich (1x pro Tag)"), "daily_1x"},
                                           {tr_noop("Täglich (3x pro Tag)"), "daily_3x"},
                                           {tr_noop("Wöchentlich"), "weekly"},
                                           {tr_noop("Monatlich"), "monthly"}};
    return types;
}

// Finds the combo box position of a stored value: "weekly" gives 2. An unknown or empty value
// gives 0, the daily backup, so the box has a valid selection in any case.
int schedule_index(const QString& value)
{
    const auto& types = schedule_types();
    for (int i = 0; i < types.size(); ++i)
        if (value == QLatin1String(types[i].value))
            return i;
    return 0;
}

// A timestamp that is absent, null or empty shows "-"; one that cannot be parsed is shown as it
// came, so that the information is not lost.
QString history_date(const QJsonValue& timestamp)
{
    if (timestamp.isUndefined() || timestamp.isNull())
        return QStringLiteral("-");
    const QString text = json_text(timestamp);
    if (text.isEmpty())
        return QStringLiteral("-");
    if (const std::optional<QDateTime> t = dates::parse_server_datetime(text))
        return t->toString(QStringLiteral("dd.MM.yyyy HH:mm"));
    return text;
}

} // namespace backup

namespace {

// Returns void, which lets the void methods below write "return warn(...)" to report and leave in
// one step.
void warn(QWidget* parent, const QString& text)
{
    msg::warning(parent, text, quendal::tr("Fehler"));
}

// No is the default button, and any result other than Yes counts as refusal, so pressing Enter
// without reading does not confirm.
bool ask_critical(QWidget* parent, const QString& title, const QString& text)
{
    msg::Request r;
    r.kind = msg::Kind::Critical;
    r.title = title;
    r.text = text;
    r.buttons = QMessageBox::Yes | QMessageBox::No;
    r.default_button = QMessageBox::No;
    return msg::show(parent, r) == QMessageBox::Yes;
}

QLabel* title_label(const QString& text, const settings_host::Look& look, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    // A style handed over by the settings window wins; the built-in heading style is the
    // substitute.
    l->setStyleSheet(look.labelstyle.isEmpty() ? QStringLiteral("font-size: 18px; font-weight: bold;")
                                               : look.labelstyle);
    return l;
}

// The line that says why a group's load failed; hidden while empty.
QLabel* load_status_line(QWidget* parent)
{
    QLabel* l = wrapped_label(QString(), parent);
    l->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(appearance::is_dark() ? "#ff8a80" : "#b00020"));
    l->hide();
    return l;
}

// Text and visibility change together: a message shows the line, an empty text hides it again
// after a successful load.
void show_load_failure(QLabel* line, const QString& text)
{
    line->setText(text);
    line->setVisible(!text.isEmpty());
}

// The framed note: our own fixed text with its <b> heading.
QLabel* note_label(const QString& html, bool warning, QWidget* parent)
{
    auto* l = new QLabel(html, parent);
    // Markup is interpreted here, so text from the server or the user does not belong in this
    // label.
    l->setTextFormat(Qt::RichText);
    l->setWordWrap(true);
    const bool dark = appearance::is_dark();
    const QString bg = warning ? (dark ? "#4a2326" : "#f8d7da") : (dark ? "#4a3f1e" : "#fff3cd");
    const QString border = warning ? (dark ? "#a94442" : "#f5c2c7") : (dark ? "#8a6d3b" : "#ffe69c");
    const QString fg = dark ? "#f0f0f0" : "#333333";
    l->setStyleSheet(QStringLiteral("QLabel { background: %1; border: 1px solid %2; border-radius: 6px; "
                                    "padding: 10px; color: %3; }")
                         .arg(bg, border, fg));
    return l;
}

// The colours are chosen when the button is made; a button that already exists does not follow a
// later change between light and dark.
QPushButton* grey_button(const QString& text, QWidget* parent)
{
    auto* b = new QPushButton(text, parent);
    const bool dark = appearance::is_dark();
    b->setMinimumHeight(34);
    b->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; "
                                    "border-radius: 6px; padding: 6px 14px; }"
                                    "QPushButton:disabled { color: %4; }")
                         .arg(dark ? "#3a3a3c" : "#e9e9eb", dark ? "#f0f0f0" : "#222222",
                              dark ? "#555555" : "#c8c8cc", dark ? "#777777" : "#9a9a9a"));
    return b;
}

QLineEdit* hidden_field(const QString& placeholder, QWidget* parent)
{
    auto* e = new QLineEdit(parent);
    e->setEchoMode(QLineEdit::Password);
    e->setPlaceholderText(placeholder);
    return e;
}

// A count or size as the server sent it, without binary noise ("91.7").
QString number_text(const QJsonValue& v)
{
    // Anything that is not a number goes through the general text conversion.
    if (!v.isDouble())
        return json_text(v);
    const double d = v.toDouble();
    // A value that survives the trip through qint64 is whole and printed without decimals: 5.0
    // gives "5". Otherwise twelve significant digits are kept, which is few enough to hide the
    // rounding noise of a double, so 91.7 stays "91.7".
    return d == double(qint64(d)) ? QString::number(qint64(d)) : QString::number(d, 'g', 12);
}

// Two decimals in every case; a missing or non-numeric value counts as 0 and gives "0.00".
QString mb_text(const QJsonValue& v)
{
    return QString::number(v.toDouble(), 'f', 2);
}

} // namespace

// ============================================================ create

BackupCreateTab::BackupCreateTab(const settings_host::Look& look, QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(title_label(quendal::tr("Backup erstellen"), look, this));
    layout->addWidget(wrapped_label(quendal::tr("Erstellen Sie verschlüsselte Backups Ihrer Datenbank und Dateien.")
                                      + QLatin1Char('\n')
                                      + quendal::tr("Alle Backups sind mit AES-256 verschlüsselt und durch Ihr "
                                                    "Passwort geschützt."),
                                  this));
    layout->addWidget(note_label(quendal::tr("<b>Wichtig:</b> Bewahren Sie Ihr Backup-Passwort sicher auf! Ohne das "
                                             "korrekte Passwort können Backups nicht wiederhergestellt werden."),
                                 false, this));
    auto* group = new QGroupBox(quendal::tr("Verschlüsselung"), this);
    auto* form = new QFormLayout(group);
    password_ = hidden_field(quendal::tr("Mindestens 8 Zeichen"), group);
    confirm_ = hidden_field(quendal::tr("Passwort wiederholen"), group);
    form->addRow(quendal::tr("Backup-Passwort:"), password_);
    form->addRow(quendal::tr("Passwort bestätigen:"), confirm_);
    button_ = grey_button(quendal::tr("Backup erstellen und herunterladen"), group);
    form->addRow(button_);
    layout->addWidget(group);
    layout->addStretch(1);
    connect(button_, &QPushButton::clicked, this, &BackupCreateTab::create_backup);
}

// Checks the password, asks, lets the user pick the target and then starts the download worker.
// Every early return comes before the button is locked, so nothing needs to be undone on those
// paths.
void BackupCreateTab::create_backup()
{
    // worker_ doubles as the busy flag: it is set while a backup runs and reset_button puts it
    // back to null.
    if (worker_)
        return;
    const QString password = password_->text();
    if (password.isEmpty())
        return warn(this, quendal::tr("Bitte geben Sie ein Passwort ein."));
    // Counts characters through the helper, since QString::size would count UTF-16 units and take
    // one emoji for two.
    if (text_limit::char_count(password) < 8)
        return warn(this, quendal::tr("Das Passwort muss mindestens 8 Zeichen lang sein."));
    if (confirm_->text() != password)
        return warn(this, quendal::tr("Die Passwörter stimmen nicht überein."));
    if (!msg::ask(this, quendal::tr("Backup erstellen"),
            quendal::tr("Möchten Sie jetzt ein verschlüsseltes Backup erstellen?") + QStringLiteral("\n\n")
                + quendal::tr("Dies kann einige Minuten dauern."),
            QMessageBox::NoButton))
        return;
    const QString target = dialogs::save_file(this, quendal::tr("Backup speichern"), backup::default_file_path(),
                                              quendal::tr("Verschlüsselte Backup-Dateien (*.enc)"));
    if (target.isEmpty())
        return;
    button_->setEnabled(false);
    button_->setText(quendal::tr("Erstelle Backup … (bei vielen Dokumenten dauert das)"));
    // The worker receives everything it needs as values, including the login headers, so later
    // edits in the fields do not affect a running backup.
    worker_ = new BackupDownloadWorker(config::base_url() + QStringLiteral("admin/backup/create"),
                                       servcon::_auth_headers(), password, target, this);
    // Connected before start, so that not even an immediate failure is missed.
    connect(worker_, &BackupDownloadWorker::progress, this, &BackupCreateTab::on_progress);
    connect(worker_, &BackupDownloadWorker::done, this, &BackupCreateTab::on_done);
    connect(worker_, &BackupDownloadWorker::failed, this, &BackupCreateTab::on_failed);
    worker_->start();
}

// Replaces the waiting text from create_backup as soon as data arrives; until then the server is
// still building the backup.
void BackupCreateTab::on_progress(int mib)
{
    button_->setText(quendal::tr("Lade Backup herunter … {0} MB").replace(QStringLiteral("{0}"), QString::number(mib)));
}

// Common end of on_done and on_failed. It makes the tab ready for another backup.
void BackupCreateTab::reset_button()
{
    // deleteLater instead of delete, because this runs in a slot called by a signal of that same
    // worker. The pointer is cleared at once, so a new backup need not wait for the deletion.
    if (worker_)
        worker_->deleteLater();
    worker_ = nullptr;
    button_->setEnabled(true);
    button_->setText(quendal::tr("Backup erstellen und herunterladen"));
}

void BackupCreateTab::on_done(const QJsonObject& result)
{
    // Comes before the message, so the button is usable again even while the message is open.
    reset_button();
    const QString size = quendal::tr("Größe: {0} MB").replace(QStringLiteral("{0}"), mb_text(result.value("size_mb")));
    const QString keep = quendal::tr("Wichtig: Bewahren Sie das Backup-Passwort sicher auf!");
    // Two kinds of success: with "file" the backup was saved at the chosen place, without it the
    // backup lies on the server and its path there is shown.
    if (result.contains(QStringLiteral("file"))) {
        msg::info(this,
            quendal::tr("Backup erfolgreich erstellt!") + QStringLiteral("\n\n")
                + quendal::tr("Datei: {0}").replace(QStringLiteral("{0}"), result.value("file").toString())
                + QLatin1Char('\n') + size + QStringLiteral("\n\n") + keep,
            quendal::tr("Erfolg"));
    } else {
        msg::info(this,
            quendal::tr("Das Backup wurde auf dem Server erstellt.") + QStringLiteral("\n\n")
                + quendal::tr("Server-Pfad: {0}").replace(QStringLiteral("{0}"), result.value("server_path").toString())
                + QLatin1Char('\n') + size + QStringLiteral("\n\n") + keep,
            quendal::tr("Backup auf Server erstellt"));
    }
    // The passwords are emptied after success; on_failed leaves them, so a retry needs no new
    // typing.
    password_->clear();
    confirm_->clear();
    Q_EMIT finished();
}

// The kind selects the wording. A timeout is described separately because it does not prove that
// the backup failed: the server may still finish it. Kinds other than "timeout" and "http" share
// the general error text.
void BackupCreateTab::on_failed(const QString& kind, const QString& message)
{
    reset_button();
    if (kind == QLatin1String("timeout"))
        msg::critical(this, quendal::tr("Timeout"),
            quendal::tr("Der Server hat zu lange nicht geantwortet.") + QLatin1Char('\n')
                + quendal::tr("Möglicherweise läuft das Backup dort weiter; es liegt dann auf dem Server und steht "
                              "unter Zeitplan in der Liste der Backups."));
    else if (kind == QLatin1String("http"))
        msg::critical(this, quendal::tr("Fehler"),
            quendal::tr("Backup-Erstellung fehlgeschlagen.") + QLatin1Char('\n') + message);
    else
        msg::critical(
            this, quendal::tr("Fehler"), quendal::tr("Backup-Fehler: {0}").replace(QStringLiteral("{0}"), message));
    Q_EMIT finished();
}

// ============================================================ restore

BackupRestoreTab::BackupRestoreTab(const settings_host::Look& look, QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(title_label(quendal::tr("Backup wiederherstellen"), look, this));
    layout->addWidget(wrapped_label(quendal::tr("Stellen Sie ein verschlüsseltes Backup wieder her.") + QLatin1Char('\n')
                                      + quendal::tr("Alle aktuellen Daten werden durch die Backup-Daten ersetzt."),
                                  this));
    layout->addWidget(note_label(quendal::tr("<b>Achtung:</b> Durch die Wiederherstellung werden alle aktuellen Daten "
                                             "in der Datenbank und im Dateisystem unwiderruflich überschrieben!"),
                                 true, this));
    auto* group = new QGroupBox(quendal::tr("Backup-Datei auswählen"), this);
    auto* form = new QFormLayout(group);
    auto* row = new QHBoxLayout();
    file_ = new QLineEdit(group);
    // The path can be chosen with the browse button but not typed, so the checks need to deal only
    // with an empty field.
    file_->setReadOnly(true);
    file_->setPlaceholderText(quendal::tr("Keine Datei ausgewählt"));
    auto* browse_button = grey_button(quendal::tr("Durchsuchen..."), group);
    row->addWidget(file_, 1);
    row->addWidget(browse_button);
    form->addRow(quendal::tr("Backup-Datei:"), row);
    password_ = hidden_field(quendal::tr("Passwort zum Entschlüsseln"), group);
    form->addRow(quendal::tr("Backup-Passwort:"), password_);
    auto* buttons = new QHBoxLayout();
    verify_ = grey_button(quendal::tr("Backup verifizieren"), group);
    restore_ = grey_button(quendal::tr("Backup wiederherstellen"), group);
    buttons->addWidget(verify_);
    buttons->addWidget(restore_);
    form->addRow(buttons);
    layout->addWidget(group);
    layout->addStretch(1);
    connect(browse_button, &QPushButton::clicked, this, &BackupRestoreTab::browse);
    connect(verify_, &QPushButton::clicked, this, &BackupRestoreTab::verify_backup);
    connect(restore_, &QPushButton::clicked, this, &BackupRestoreTab::restore_backup);
}

BackupRestoreTab::~BackupRestoreTab()
{
    // Tells a running upload to stop when the tab goes away. The jobs hold their own copy of the
    // shared flag, so it still exists when they read it after this object is gone.
    cancel_->store(true);
}

void BackupRestoreTab::browse()
{
    const QString file = dialogs::open_file(this, quendal::tr("Backup-Datei auswählen"), backup::default_folder(),
                                            quendal::tr("Verschlüsselte Backup-Dateien (*.enc);;Alle Dateien (*)"));
    // A cancelled dialog returns an empty name and keeps the earlier choice.
    if (!file.isEmpty())
        file_->setText(file);
}

// Shared by verifying and restoring. It reports the first missing input and stops there, so the
// user sees one message at a time.
bool BackupRestoreTab::inputs_ok()
{
    if (file_->text().isEmpty()) {
        warn(this, quendal::tr("Bitte wählen Sie eine Backup-Datei aus."));
        return false;
    }
    if (password_->text().isEmpty()) {
        warn(this, quendal::tr("Bitte geben Sie das Backup-Passwort ein."));
        return false;
    }
    return true;
}

// Verifying and restoring lock each other, since both buttons change together. The callers set
// their progress text after set_busy(true); set_busy(false) restores both captions, whichever
// action was running.
void BackupRestoreTab::set_busy(bool busy)
{
    verify_->setEnabled(!busy);
    restore_->setEnabled(!busy);
    if (!busy) {
        verify_->setText(quendal::tr("Backup verifizieren"));
        restore_->setText(quendal::tr("Backup wiederherstellen"));
    }
}

void BackupRestoreTab::verify_backup()
{
    // A disabled button sends no clicks, so this test is for calls that do not come from the
    // button. It also stops a verification while a restore is running.
    if (!verify_->isEnabled() || !inputs_ok())
        return;
    set_busy(true);
    verify_->setText(quendal::tr("Verifiziere..."));
    // File name and password are copied for the worker, which must not read the fields itself.
    const QString file = file_->text(), password = password_->text();
    // Copies the shared pointer, not the flag: the destructor's store(true) is seen by the worker
    // through this copy.
    const auto cancel = cancel_;
    WorkerKeeper::instance().run<Answer>(
        this,
        [file, password, cancel] {
            return backup::upload(QStringLiteral("admin/backup/verify"), file, password,
                                  backup::timeout(backup::kVerifyTimeout), QString(), cancel.get());
        },
        [this](Answer a) {
            set_busy(false);
            // Two questions are kept apart: whether the request worked and whether the backup is
            // valid. A successful reply with "valid" false or missing therefore gets the message
            // about a damaged backup or a wrong password, not a connection error.
            if (a.ok() && json_truthy(a.object().value(QStringLiteral("valid"))))
                msg::info(this, backup::verify_success_text(a), quendal::tr("Verifikation erfolgreich"));
            else if (a.ok())
                msg::critical(this, quendal::tr("Verifikation fehlgeschlagen"),
                    quendal::tr("Das Backup ist ungültig oder das Passwort ist falsch."));
            else if (a.kind == Answer::Kind::Http)
                msg::critical(this, quendal::tr("Fehler"),
                    quendal::tr("Verifikation fehlgeschlagen.") + QLatin1Char('\n') + a.error);
            else if (a.kind == Answer::Kind::NotFound)
                msg::critical(this, quendal::tr("Fehler"), a.error);
            else
                msg::critical(this, quendal::tr("Fehler"),
                    quendal::tr("Verifikations-Fehler: {0}").replace(QStringLiteral("{0}"), a.error));
            Q_EMIT finished();
        });
}

// Overwrites all current data, so two separate confirmations must be passed before anything is
// sent. Refusing either one leaves the tab unchanged.
void BackupRestoreTab::restore_backup()
{
    if (!restore_->isEnabled() || !inputs_ok())
        return;
    if (!msg::ask(this, quendal::tr("WARNUNG"),
            quendal::tr("ACHTUNG: Durch die Wiederherstellung werden ALLE aktuellen Daten") + QLatin1Char('\n')
                + quendal::tr("in der Datenbank und im Dateisystem UNWIDERRUFLICH ÜBERSCHRIEBEN!")
                + QStringLiteral("\n\n") + quendal::tr("Möchten Sie wirklich fortfahren?"),
            QMessageBox::No))
        return;
    if (!ask_critical(this, quendal::tr("LETZTE WARNUNG"),
                      quendal::tr("Dies ist Ihre letzte Chance!") + QStringLiteral("\n\n")
                          + quendal::tr("Alle aktuellen Daten gehen verloren.") + QLatin1Char('\n')
                          + quendal::tr("Haben Sie ein aktuelles Backup erstellt?") + QStringLiteral("\n\n")
                          + quendal::tr("Wirklich fortfahren?")))
        return;
    // Locks the buttons after the second confirmation, so a refusal needs no unlocking.
    set_busy(true);
    restore_->setText(quendal::tr("Stelle wieder her..."));
    const QString file = file_->text(), password = password_->text();
    const auto cancel = cancel_;
    WorkerKeeper::instance().run<Answer>(
        this,
        [file, password, cancel] {
            // Same upload as for verifying, but with its own path and its own time limit.
            return backup::upload(QStringLiteral("admin/backup/restore"), file, password,
                                  backup::timeout(backup::kRestoreTimeout), QString(), cancel.get());
        },
        [this](Answer a) {
            set_busy(false);
            // A reply that arrives without a true "success" field is handled as a failure,
            // although the request itself went through.
            if (a.ok() && json_truthy(a.object().value(QStringLiteral("success")))) {
                msg::info(this, backup::restore_success_text(a, true), quendal::tr("Wiederherstellung erfolgreich"));
                // Emptied after success, so that another restore needs a deliberate new choice;
                // after a failure both inputs stay for the next attempt.
                file_->clear();
                password_->clear();
            } else {
                backup::show_restore_failure(this, a);
            }
            Q_EMIT finished();
        });
}

// ============================================================ schedule and history

BackupScheduleTab::BackupScheduleTab(const settings_host::Look& look, QWidget* parent) : QWidget(parent)
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    // Lets the content follow the width of the tab; without it the inner widget would keep its own
    // size.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto* content = new QWidget(scroll);
    scroll->setWidget(content);
    auto* layout = new QVBoxLayout(content);
    layout->addWidget(title_label(quendal::tr("Automatisierung & Historie"), look, content));

    auto* stats = new QGroupBox(quendal::tr("Statistiken"), content);
    auto* stats_form = new QFormLayout(stats);
    // These zeros are starting values that stay until the first statistics arrive.
    total_ = wrapped_label(quendal::tr("0 Backups"), stats);
    size_ = wrapped_label(QStringLiteral("0 MB"), stats);
    rate_ = wrapped_label(QStringLiteral("0%"), stats);
    stats_form->addRow(quendal::tr("Gesamt:"), total_);
    stats_form->addRow(quendal::tr("Größe:"), size_);
    stats_form->addRow(quendal::tr("Erfolgsrate:"), rate_);
    statistics_status_ = load_status_line(stats);
    stats_form->addRow(statistics_status_);
    auto* refresh = grey_button(quendal::tr("Aktualisieren"), stats);
    stats_form->addRow(refresh);
    layout->addWidget(stats);

    auto* automatic = new QGroupBox(quendal::tr("Automatische Backups"), content);
    auto* auto_form = new QFormLayout(automatic);
    auto* rotation = new QHBoxLayout();
    keep_ = new QSpinBox(automatic);
    // The lower limit of 1 means that a rotation started here asks to keep at least one backup.
    keep_->setRange(1, 100);
    keep_->setValue(30);
    keep_->setSuffix(quendal::tr(" Backups behalten"));
    rotate_ = grey_button(quendal::tr("Jetzt rotieren"), automatic);
    rotation->addWidget(keep_, 1);
    rotation->addWidget(rotate_);
    auto_form->addRow(quendal::tr("Backup-Rotation:"), rotation);
    // Stands in the rotation group but belongs to the plan: show_schedule fills it, and it is sent
    // with "Zeitplan speichern", not by rotating.
    notify_ = new QLineEdit(automatic);
    notify_->setPlaceholderText(quendal::tr("E-Mail-Adresse für Backup-Benachrichtigungen"));
    auto_form->addRow(quendal::tr("Benachrichtigung:"), notify_);
    layout->addWidget(automatic);

    auto* history = new QGroupBox(quendal::tr("Backup-Historie"), content);
    auto* history_layout = new QVBoxLayout(history);
    history_ = new QTableWidget(0, 5, history);
    history_->setHorizontalHeaderLabels({quendal::tr("Datum"), quendal::tr("Typ"), quendal::tr("Größe (MB)"),
                                         quendal::tr("Status"), quendal::tr("Fehler")});
    history_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    history_->setSelectionBehavior(QAbstractItemView::SelectRows);
    history_->verticalHeader()->setVisible(false);
    history_->setMinimumHeight(200);
    QHeaderView* header = history_->horizontalHeader();
    // Date and error text share the free width, while the three short columns in between take what
    // their contents need.
    for (int c = 0; c < 5; ++c)
        header->setSectionResizeMode(c, c == 0 || c == 4 ? QHeaderView::Stretch : QHeaderView::ResizeToContents);
    history_layout->addWidget(history_);
    history_status_ = load_status_line(history);
    history_layout->addWidget(history_status_);
    auto* history_refresh = grey_button(quendal::tr("Historie aktualisieren"), history);
    history_layout->addWidget(history_refresh);
    layout->addWidget(history);

    auto* schedule = new QGroupBox(quendal::tr("Automatische Backups konfigurieren"), content);
    auto* schedule_form = new QFormLayout(schedule);
    schedule_form->addRow(
        wrapped_label(quendal::tr("Konfiguriere automatische Backups, die zu festgelegten Zeiten ausgeführt werden."),
                    schedule));
    enabled_ = new QCheckBox(quendal::tr("Aktiviert"), schedule);
    schedule_form->addRow(quendal::tr("Automatische Backups:"), enabled_);
    type_ = new QComboBox(schedule);
    // Each entry pairs the translated label with the value the server knows; schedule_values sends
    // the latter.
    for (const backup::ScheduleType& t : backup::schedule_types())
        type_->addItem(quendal::tr(t.label), QString::fromLatin1(t.value));
    schedule_form->addRow(quendal::tr("Zeitplan:"), type_);
    time_ = new QTimeEdit(QTime(2, 0), schedule);
    time_->setDisplayFormat(QStringLiteral("HH:mm"));
    schedule_form->addRow(quendal::tr("Uhrzeit:"), time_);
    password_ = hidden_field(quendal::tr("Passwort für automatische Backups"), schedule);
    schedule_form->addRow(quendal::tr("Backup-Passwort:"), password_);
    schedule_status_ = load_status_line(schedule);
    schedule_form->addRow(schedule_status_);
    save_ = grey_button(quendal::tr("Zeitplan speichern"), schedule);
    save_->setEnabled(false); // until the plan was read: a save compares with it
    schedule_form->addRow(save_);
    layout->addWidget(schedule);
    layout->addStretch(1);
    guard_wheel(content);

    connect(refresh, &QPushButton::clicked, this, &BackupScheduleTab::load_statistics);
    connect(history_refresh, &QPushButton::clicked, this, &BackupScheduleTab::load_history);
    connect(rotate_, &QPushButton::clicked, this, &BackupScheduleTab::rotate_backups);
    connect(save_, &QPushButton::clicked, this, &BackupScheduleTab::save_schedule);
    // The three loads start from timers, so the constructor returns before any request is made.
    // With this as receiver, a timer that has not fired is dropped when the tab is destroyed.
    QTimer::singleShot(interval_ms("backup.statistics_delay", 100), this, &BackupScheduleTab::load_statistics);
    QTimer::singleShot(interval_ms("backup.history_delay", 200), this, &BackupScheduleTab::load_history);
    QTimer::singleShot(interval_ms("backup.schedule_delay", 300), this, &BackupScheduleTab::load_schedule);
}

// Runs after opening, on the refresh button and after a rotation. All three labels change together
// or not at all, so figures from different answers are not mixed.
void BackupScheduleTab::load_statistics()
{
    WorkerKeeper::instance().run<Answer>(
        this, [] { return backup::get(QStringLiteral("admin/backup/statistics")); },
        [this](Answer a) {
            // Each value given is a number: a record of other types (a
            // proxy's JSON) is no statistics, and the values shown stay. A
            // value left out counts 0.
            const QJsonObject o = a.object();
            // One wrong type spoils the whole record: a text in "success_rate" keeps the other two
            // values from being shown as well. A missing key passes this test.
            bool numbers = true;
            for (const char* key : {"total_backups", "total_size_mb", "success_rate"}) {
                const QJsonValue v = o.value(QLatin1String(key));
                numbers = numbers && (v.isUndefined() || v.isDouble());
            }
            // Missing keys become 0 here, and number_text drops needless decimals, so 12.0 backups
            // read "12 Backups".
            const auto value = [&o](const char* key) { return number_text(o.value(QLatin1String(key)).toDouble(0)); };
            // Needs a successful request, an object and usable numbers. The numbers test alone
            // would also pass for an array, because object() then has no such keys to object to.
            if (a.ok() && a.json.isObject() && numbers) {
                show_load_failure(statistics_status_, {});
                total_->setText(quendal::tr("{0} Backups").replace(QStringLiteral("{0}"), value("total_backups")));
                size_->setText(value("total_size_mb") + QStringLiteral(" MB"));
                rate_->setText(value("success_rate") + QStringLiteral("%"));
            } else {
                // The values shown stay; the line says they are not the server's.
                const QString text = QStringLiteral("Fehler beim Laden der Statistiken: ")
                                     + (a.ok() ? servcon::unexpected_answer_text() : a.error);
                console(text);
                show_load_failure(statistics_status_, text);
            }
            // Sent after a failed load too; the status line tells the two cases apart.
            Q_EMIT statistics_loaded();
        });
}

// Replaces the table with the server's list in the order received. The rows change only when an
// array came; otherwise the old ones stay and the line below the table gives the reason.
void BackupScheduleTab::load_history()
{
    WorkerKeeper::instance().run<Answer>(
        this, [] { return backup::get(QStringLiteral("admin/backup/history")); },
        [this](Answer a) {
            if (a.ok() && a.json.isArray()) {
                show_load_failure(history_status_, {});
                const QJsonArray entries = a.json.toArray();
                // Going through 0 deletes the old items first, so no cell of the earlier list can
                // remain.
                history_->setRowCount(0);
                history_->setRowCount(int(entries.size()));
                for (int row = 0; row < entries.size(); ++row) {
                    // An element that is no object turns into an empty one and still takes up a
                    // row: "-", "manual", "0.00", the failure mark and "-".
                    const QJsonObject e = entries.at(row).toObject();
                    const QJsonObject meta = e.value(QStringLiteral("metadata")).toObject();
                    QString type = json_text(meta.value(QStringLiteral("type")));
                    // The substitute applies when the key is missing altogether; a type that is
                    // present is shown as sent.
                    if (!meta.contains(QStringLiteral("type")))
                        type = QStringLiteral("manual");
                    QString error = json_text(e.value(QStringLiteral("error")));
                    if (error.isEmpty())
                        error = QStringLiteral("-");
                    const QStringList cells{
                        backup::history_date(e.value(QStringLiteral("timestamp"))), type,
                        mb_text(e.value(QStringLiteral("size_mb"))),
                        json_truthy(e.value(QStringLiteral("success"))) ? quendal::tr("✓ Erfolg")
                                                                        : quendal::tr("✗ Fehler"),
                        error};
                    for (int c = 0; c < cells.size(); ++c)
                        history_->setItem(row, c, new QTableWidgetItem(cells[c]));
                }
            } else {
                const QString text = QStringLiteral("Fehler beim Laden der Historie: ")
                                     + (a.ok() ? servcon::unexpected_answer_text() : a.error);
                console(text);
                show_load_failure(history_status_, text);
            }
            Q_EMIT history_loaded();
        });
}

// Fetches the stored plan and passes it to show_schedule, which fills the fields and also records
// the state that a later save is compared with. When the load fails, the fields keep what they
// show.
void BackupScheduleTab::load_schedule()
{
    WorkerKeeper::instance().run<Answer>(
        this, [] { return backup::get(QStringLiteral("admin/backup/schedule")); },
        [this](Answer a) {
            save_->setEnabled(true);
            if (a.ok() && a.json.isObject()) {
                show_load_failure(schedule_status_, {});
                show_schedule(a.object());
            } else {
                // The fields are no stored plan: saving them unseen would
                // overwrite the server's.
                const QString text = QStringLiteral("Fehler beim Laden des Zeitplans: ")
                                     + (a.ok() ? servcon::unexpected_answer_text() : a.error);
                console(text);
                show_load_failure(schedule_status_, text);
            }
            Q_EMIT schedule_loaded();
        });
}

// Has the server delete the oldest backups beyond the chosen number, after a confirmation that
// names this number.
void BackupScheduleTab::rotate_backups()
{
    if (!rotate_->isEnabled())
        return;
    // Read once before the question, so the number confirmed is the number sent, even if the field
    // changes in the meantime.
    const int keep = keep_->value();
    if (!msg::ask(this, quendal::tr("Backup-Rotation"),
            quendal::tr("Möchten Sie alte Backups löschen?") + QStringLiteral("\n\n")
                + quendal::tr("Es werden die neuesten {0} Backups behalten.")
                      .replace(QStringLiteral("{0}"), QString::number(keep))
                + QLatin1Char('\n') + quendal::tr("Ältere Backups werden unwiderruflich gelöscht."),
            QMessageBox::NoButton))
        return;
    rotate_->setEnabled(false);
    WorkerKeeper::instance().run<Answer>(
        this,
        [keep] {
            return backup::post_json(QStringLiteral("admin/backup/rotate"), QJsonObject{{"keep_count", keep}},
                                     backup::timeout(backup::kWriteTimeout));
        },
        [this](Answer a) {
            rotate_->setEnabled(true);
            // Counts missing from the answer are shown as 0, and a missing size as "0.00".
            if (a.ok()) {
                const QJsonObject o = a.object();
                msg::info(this,
                    quendal::tr("Backups rotiert!") + QStringLiteral("\n\n")
                        + quendal::tr("Gelöscht: {0} Backups")
                              .replace(QStringLiteral("{0}"), QString::number(o.value("deleted").toInteger(0)))
                        + QLatin1Char('\n')
                        + quendal::tr("Behalten: {0} Backups")
                              .replace(QStringLiteral("{0}"), QString::number(o.value("kept").toInteger(0)))
                        + QLatin1Char('\n')
                        + quendal::tr("Freigegeben: {0} MB")
                              .replace(QStringLiteral("{0}"), mb_text(o.value("freed_mb"))),
                    quendal::tr("Rotation erfolgreich"));
                // Deleting backups changes both the totals and the list, so both are fetched
                // again.
                load_statistics();
                load_history();
            } else if (a.kind == Answer::Kind::Http) {
                // An HTTP failure shows the status number alone, other failures their error text.
                msg::critical(this, quendal::tr("Fehler"),
                    quendal::tr("Rotation fehlgeschlagen: HTTP {0}")
                        .replace(QStringLiteral("{0}"), QString::number(a.status)));
            } else {
                msg::critical(this, quendal::tr("Fehler"),
                    quendal::tr("Rotation fehlgeschlagen: {0}").replace(QStringLiteral("{0}"), a.error));
            }
            Q_EMIT rotated();
        });
}

namespace {

// The request layer's answer of the backup calls as the save helper reads
// it; a failure carries the page's text.
servcon::ApiReply schedule_reply(const backup::Answer& a, bool write)
{
    // The write flag separates the two uses. For a read, a 404 is turned into status 0, so the
    // save helper does not take it for a deleted record; for a write the status is passed on
    // unchanged.
    servcon::ApiReply r;
    // A plan is never deleted: a read that finds none is a failure.
    r.http_status = !write && a.status == 404 ? 0 : a.status;
    // A write is content with a successful status, whereas a read must deliver an object, because
    // the changes are applied on top of it.
    r.ok = a.ok() && (write || a.json.isObject());
    r.unanswered = a.unanswered; // a plan written without answer is settled by reading it
    if (r.ok) {
        r.value = a.json;
        return r;
    }
    // The texts speak of saving even when a read failed, since this read happens as a step of a
    // save.
    QString text;
    if (a.ok())
        text = quendal::tr("Fehler beim Speichern: {0}").replace(QStringLiteral("{0}"), servcon::unexpected_answer_text());
    else if (a.kind == backup::Answer::Kind::Http)
        text = quendal::tr("Speichern fehlgeschlagen.") + QLatin1Char('\n') + a.error;
    else
        text = quendal::tr("Fehler beim Speichern: {0}").replace(QStringLiteral("{0}"), a.error);
    // The message travels in an "error" field of the value; save_schedule shows it through the
    // reply's error().
    r.value = QJsonObject{{QStringLiteral("error"), text}};
    return r;
}

// The plan with the server's defaults for what it leaves out (there is
// always one).
QJsonObject plan_of(QJsonObject o)
{
    // The time and type match what show_schedule falls back to. The password has no default, so a
    // plan without one is not given an empty one here.
    const QJsonObject defaults{{"enabled", false}, {"schedule_type", "daily_1x"}, {"time", "02:00"}, {"notify_email", ""}};
    // Null is treated like a missing key. A plan holding just "enabled": true comes out with
    // "daily_1x", "02:00" and an empty address added; values that are present are not touched.
    for (auto it = defaults.begin(); it != defaults.end(); ++it)
        if (!o.contains(it.key()) || o.value(it.key()).isNull())
            o.insert(it.key(), it.value());
    return o;
}

} // namespace

// Fills the fields from a plan and then makes this state the new base for comparison. It is used
// after loading, after a save and when a save ends with a reload, so input not yet saved is
// replaced.
void BackupScheduleTab::show_schedule(const QJsonObject& o)
{
    enabled_->setChecked(json_truthy(o.value(QStringLiteral("enabled"))));
    // A missing type is read as "daily_1x"; an unknown one ends at the first entry through
    // schedule_index, which is the same choice.
    type_->setCurrentIndex(backup::schedule_index(o.contains(QStringLiteral("schedule_type"))
                                                      ? json_text(o.value(QStringLiteral("schedule_type")))
                                                      : QStringLiteral("daily_1x")));
    // The first five characters are enough, so "02:30:00" is read as 02:30. A text that gives no
    // valid time falls back to 02:00.
    QTime t = QTime::fromString(json_text(o.value(QStringLiteral("time"))).left(5), QStringLiteral("HH:mm"));
    if (!t.isValid())
        t = QTime(2, 0);
    time_->setTime(t);
    notify_->setText(json_text(o.value(QStringLiteral("notify_email"))));
    // Emptied before schedule_values is taken for the base below, so a password typed later shows
    // up as a change.
    password_->clear();
    // What a save compares with: the plan as stored and as shown.
    schedule_edit_.open(plan_of(o), schedule_values());
}

// The fields under the same keys as the stored plan. It serves both as the base in show_schedule
// and as the new state in save_schedule, so the two can be compared key by key.
QJsonObject BackupScheduleTab::schedule_values() const
{
    // While automatic backups are off, the password counts as empty, so one left in the field is
    // not sent along.
    const bool enabled = enabled_->isChecked();
    return QJsonObject{{"enabled", enabled},
                       {"schedule_type", type_->currentData().toString()},
                       {"time", time_->time().toString(QStringLiteral("HH:mm"))},
                       {"password", enabled ? password_->text() : QString()},
                       {"notify_email", notify_->text()}};
}

// Checks the input, describes how the plan is read and written, and leaves comparing and merging
// to the edit helper. The result arrives later in the function at the end.
void BackupScheduleTab::save_schedule()
{
    if (!save_->isEnabled())
        return;
    const bool enabled = enabled_->isChecked();
    const QString password = password_->text();
    // Required for each save of an active plan, because show_schedule empties the field and a
    // stored password is not displayed.
    if (enabled && password.isEmpty())
        return warn(this, quendal::tr("Bitte geben Sie ein Backup-Passwort für automatische Backups ein."));
    if (enabled && text_limit::char_count(password) < 8)
        return warn(this, quendal::tr("Das Passwort muss mindestens 8 Zeichen lang sein."));
    // Time and type are remembered as text for the success message, since the fields may have
    // changed by the time the answer arrives.
    const QString time = time_->time().toString(QStringLiteral("HH:mm"));
    const QString shown = type_->currentText();
    // The plan is written whole: what was changed here goes onto the plan as
    // stored now, so that a colleague's change of another field stays.
    edit::Route route;
    route.whole = true;
    // The three functions of the route capture nothing and use no widgets, so they do not depend
    // on the tab or on the thread they run in. unwrap adds the defaults, which gives the freshly
    // read plan the same form as the base from show_schedule.
    route.read = [] { return schedule_reply(backup::get(QStringLiteral("admin/backup/schedule")), false); };
    route.unwrap = [](const QJsonValue& answer) { return plan_of(answer.toObject()); };
    route.write = [](const QJsonObject& plan) {
        const bool on = plan.value(QStringLiteral("enabled")).toBool();
        // Builds the body from five named fields, so other keys in the stored plan are not sent
        // back. A plan that is off goes out with an empty password, whatever the merged record
        // contains.
        const QJsonObject body{{"enabled", on},
                               {"schedule_type", plan.value(QStringLiteral("schedule_type"))},
                               {"time", plan.value(QStringLiteral("time"))},
                               {"password", on ? plan.value(QStringLiteral("password")).toString() : QString()},
                               {"notify_email", plan.value(QStringLiteral("notify_email"))}};
        return schedule_reply(backup::post_json(QStringLiteral("admin/backup/schedule"), body,
                                                backup::timeout(backup::kWriteTimeout)),
                              true);
    };
    // Names the fields for messages about the plan and says how to print values that are not plain
    // text. The password appears as a row of dots of constant length, which reveals neither its
    // content nor its size.
    schedule_edit_.describe({{QStringLiteral("enabled"), quendal::tr("Automatische Backups"),
                              [](const QJsonValue& v) { return v.toBool() ? quendal::tr("Aktiviert") : quendal::tr("Deaktiviert"); }},
                             {QStringLiteral("schedule_type"), quendal::tr("Zeitplan")},
                             {QStringLiteral("time"), quendal::tr("Uhrzeit")},
                             {QStringLiteral("password"), quendal::tr("Backup-Passwort"),
                              [](const QJsonValue& v) { return v.toString().isEmpty() ? quendal::tr("(leer)") : QStringLiteral("••••••"); }},
                             {QStringLiteral("notify_email"), quendal::tr("Benachrichtigung")}});
    // Locked until the outcome is known, so a second save cannot start from a base that is about
    // to change.
    save_->setEnabled(false);
    schedule_edit_.save_async(this, schedule_values(), route, {}, [this, enabled, shown, time](const edit::Outcome& out) {
        save_->setEnabled(true);
        switch (out.result) {
        // Unchanged is reported like Saved, because in both cases the server holds what the user
        // sees.
        case edit::Result::Saved:
        case edit::Result::Unchanged:
            msg::info(this,
                quendal::tr("Zeitplan erfolgreich gespeichert!") + QStringLiteral("\n\n")
                    + (enabled ? quendal::tr("Status: Aktiviert") : quendal::tr("Status: Deaktiviert"))
                    + QLatin1Char('\n') + quendal::tr("Zeitplan: {0}").replace(QStringLiteral("{0}"), shown)
                    + QLatin1Char('\n') + quendal::tr("Uhrzeit: {0}").replace(QStringLiteral("{0}"), time),
                quendal::tr("Erfolg"));
            // After a real save the returned record becomes the new base, and with it other
            // people's changes appear in the fields. Unchanged keeps the existing base.
            if (out.result == edit::Result::Saved) {
                QJsonObject stored = out.record;
                stored.remove(QStringLiteral("password")); // stays on the server only
                show_schedule(stored);
            }
            break;
        case edit::Result::Reload:
            // The fields take over the delivered record, and the next save is compared with it.
            show_schedule(out.record);
            break;
        case edit::Result::Failed:
            msg::critical(this, quendal::tr("Fehler"), out.reply.error());
            break;
        case edit::Result::Unknown: // may have arrived: said so, the fields keep their input
            msg::warning(this, out.reply.error(), quendal::tr("Warnung"));
            break;
        default: // cancelled: the fields keep their input
            break;
        }
        // Reached by every branch, including the cancelled one, so a listener learns of the end in
        // any case.
        Q_EMIT schedule_saved();
    });
}

// ============================================================ page

BackupTabUI::BackupTabUI(QWidget* parent, const QVariantMap& args) : QWidget(parent)
{
    // Read once and handed to all three tabs, so their headings look the same.
    const settings_host::Look look = settings_host::look(args);
    auto* layout = new QVBoxLayout(this);
    tabs_ = new QTabWidget(this);
    create_ = new BackupCreateTab(look, tabs_);
    restore_ = new BackupRestoreTab(look, tabs_);
    // Creating this tab already starts its timers, so statistics, history and plan are requested
    // even if the user stays on the first tab.
    schedule_ = new BackupScheduleTab(look, tabs_);
    tabs_->addTab(create_, quendal::tr("Backup"));
    tabs_->addTab(restore_, quendal::tr("Wiederherstellen"));
    // "&" would mark a shortcut in a tab label.
    tabs_->addTab(schedule_, quendal::tr("Planung & Historie").replace(QLatin1Char('&'), QStringLiteral("&&")));
    layout->addWidget(tabs_);
}

} // namespace quendal
