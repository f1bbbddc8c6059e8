/*
 * Builds the import page and drives one import at a time from it. start_import() checks the
 * inputs, asks for confirmation and hands the values to a new ImportThread, whose signals then
 * lead back into on_progress(), on_finished() or on_error(). The two buttons mirror the running
 * state through set_running(), and a run is over for the page only when the finished or error
 * signal arrives. The registration function at the end makes the page available to the settings
 * host.
 */
#include "archive/legacyimport/quendal_import_tool.h"

#include "archive/legacyimport/import_thread.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/registry.h"
#include "core/registry_keys.h"
#include "core/settings_host.h"
#include "core/shell/appearance.h"
#include "core/ui/dialogs.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace quendal {

namespace {

// Colours that differ between the dark and light theme, as text that goes straight into the style
// sheet.
struct Palette {
    const char* background;
    const char* card;
    const char* text;
    const char* secondary;
    const char* border;
};

QString style_sheet(bool dark)
{
    const Palette p = dark ? Palette{"#1e1e1e", "#2d2d30", "#e0e0e0", "#b0b0b0", "#555555"}
                           : Palette{"#f5f5f5", "#ffffff", "#000000", "#666666", "#d0d0d0"};
    // The five values are filled in together, so their order in arg() is binding: %1 background,
    // %2 card, %3 text, %4 secondary, %5 border. The cancel button needs its own :disabled rule,
    // because its selector with the extra object name outranks the general QPushButton:disabled
    // one and would otherwise keep it red.
    return QStringLiteral(
               "#import_page { background: %1; }"
               "#import_page QLabel, #import_page QRadioButton, #import_page QCheckBox { color: %3; }"
               "#import_page QLabel[role=\"note\"] { color: %4; }"
               "#import_page QGroupBox { background: %2; color: %3; border: 1px solid %5; border-radius: 6px;"
               " margin-top: 14px; padding: 10px; font-weight: bold; }"
               "#import_page QGroupBox::title { subcontrol-origin: margin; left: 10px; padding: 0 4px; }"
               "#import_page QLineEdit, #import_page QPlainTextEdit { background: %2; color: %3;"
               " border: 1px solid %5; border-radius: 4px; padding: 4px; }"
               "#import_page QPushButton { background: #555555; color: #ffffff; border: none; border-radius: 4px;"
               " padding: 6px 14px; }"
               "#import_page QPushButton:hover { background: #666666; }"
               "#import_page QPushButton#import_cancel { background: #d32f2f; }"
               "#import_page QPushButton#import_cancel:hover { background: #b71c1c; }"
               "#import_page QPushButton:disabled { background: %5; color: %4; }"
               "#import_page QPushButton#import_cancel:disabled { background: #e8a09d; color: #ffffff; }")
        .arg(QLatin1String(p.background), QLatin1String(p.card), QLatin1String(p.text), QLatin1String(p.secondary),
             QLatin1String(p.border));
}

QLabel* note(const QString& text)
{
    auto* label = new QLabel(text);
    // The style sheet's QLabel[role="note"] rule selects on this property and gives the label the
    // secondary colour; a different value would leave it in the normal text colour.
    label->setProperty("role", QStringLiteral("note"));
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QString count_line(const char* text, const QJsonObject& stats, const char* key)
{
    // Callers pass the text untranslated through tr_noop() and the lookup happens here, before the
    // number goes in. A key that is absent or not a number counts as 0.
    return quendal::tr(text).replace(QStringLiteral("{0}"), QString::number(stats.value(QLatin1String(key)).toInt()));
}

} // namespace

QuendalImportTool::QuendalImportTool(QWidget* parent) : QWidget(parent)
{
    // The selectors in style_sheet() all start with this name, so renaming the widget alone would
    // switch off the page's styling.
    setObjectName(QStringLiteral("import_page"));
    // A plain QWidget subclass does not paint a style sheet background by itself; this attribute
    // makes it do so.
    setAttribute(Qt::WA_StyledBackground, true);
    // The theme is read once, while the page is built; nothing here restyles it afterwards.
    setStyleSheet(style_sheet(appearance::is_dark()));

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("import_page_content"));
    // Lets the page's own background show through the scroll area. The name in the selector
    // confines the rule to this widget, so the group boxes and fields inside keep their colours.
    content->setStyleSheet(QStringLiteral("#import_page_content { background: transparent; }"));
    scroll->setWidget(content);
    auto* lay = new QVBoxLayout(content);
    lay->setContentsMargins(20, 20, 20, 20);
    lay->setSpacing(12);

    auto* title = new QLabel(quendal::tr("{app} PDF Import Tool"));
    title->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: bold;"));
    lay->addWidget(title);
    auto* description = new QLabel(quendal::tr("Importieren Sie Daten aus einem alten {app}-System:") + QLatin1Char('\n')
                                   + quendal::tr("Patienten, PDFs, Benutzer, Gruppen, Interne Mails, Formulare"));
    description->setWordWrap(true);
    lay->addWidget(description);

    auto* db_group = new QGroupBox(quendal::tr("Datenbank-Backup (optional)"));
    auto* db_lay = new QVBoxLayout(db_group);
    db_lay->addWidget(note(quendal::tr("Unverschlüsseltes MariaDB/MySQL Backup (.sql) aus altem System:") + QLatin1Char('\n')
                           + quendal::tr("Importiert: Patienten, PDFs, User, Gruppen, Mails, Mail-Config, Formulare")));
    auto* db_row = new QHBoxLayout;
    // Widgets made without a parent here are adopted by the group box or content widget whose
    // layout they end up in, so the member pointers live as long as the page.
    dump_ = new QLineEdit;
    dump_->setPlaceholderText(quendal::tr("SQL-Backup-Datei auswählen..."));
    auto* dump_browse = new QPushButton(quendal::tr("Durchsuchen"));
    db_row->addWidget(dump_, 1);
    db_row->addWidget(dump_browse);
    db_lay->addLayout(db_row);
    lay->addWidget(db_group);
    connect(dump_browse, &QPushButton::clicked, this, &QuendalImportTool::choose_dump);

    auto* pdf_group = new QGroupBox(quendal::tr("PDF-Verzeichnis"));
    auto* pdf_row = new QHBoxLayout(pdf_group);
    folder_ = new QLineEdit;
    folder_->setPlaceholderText(quendal::tr("Verzeichnis mit PDF-Dateien auswählen..."));
    auto* folder_browse = new QPushButton(quendal::tr("Durchsuchen"));
    pdf_row->addWidget(folder_, 1);
    pdf_row->addWidget(folder_browse);
    lay->addWidget(pdf_group);
    connect(folder_browse, &QPushButton::clicked, this, &QuendalImportTool::choose_folder);

    auto* mode_group = new QGroupBox(quendal::tr("Import-Modus"));
    auto* mode_lay = new QVBoxLayout(mode_group);
    patfiles_ = new QRadioButton(quendal::tr("Als Patfiles (in Scan-Ordner kopieren)"));
    patfiles_->setChecked(true);
    documents_ = new QRadioButton(quendal::tr("Als Documents (Binary in Datenbank)"));
    // The group keeps the two modes exclusive, and since one is checked from the start,
    // start_import() needs to look at only one of them.
    auto* modes = new QButtonGroup(this);
    modes->addButton(patfiles_);
    modes->addButton(documents_);
    mode_lay->addWidget(patfiles_);
    mode_lay->addWidget(note(quendal::tr("PDFs werden in den Patientenfiles-Ordner (gleicher Ordner wie Scans) kopiert.")));
    mode_lay->addWidget(documents_);
    mode_lay->addWidget(note(quendal::tr("PDFs werden in die Datenbank importiert (größere DB, aber portable).")));
    lay->addWidget(mode_group);

    auto* options_group = new QGroupBox(quendal::tr("Optionen"));
    auto* options_lay = new QVBoxLayout(options_group);
    overwrite_ = new QCheckBox(quendal::tr("Existierende Dateien überschreiben"));
    old_version_ = new QCheckBox(quendal::tr("Import aus alter {app} Version (< 1.3)"));
    old_version_->setChecked(true);
    options_lay->addWidget(overwrite_);
    options_lay->addWidget(old_version_);
    options_lay->addWidget(note(quendal::tr("Für Backups aus Versionen vor 1.3 aktiviert lassen.")));
    lay->addWidget(options_group);

    auto* progress_group = new QGroupBox(quendal::tr("Fortschritt"));
    auto* progress_lay = new QVBoxLayout(progress_group);
    status_ = new QLabel(quendal::tr("Bereit zum Import"));
    bar_ = new QProgressBar;
    // The bar counts in percent, whatever the number of files; on_progress() converts to this
    // range.
    bar_->setRange(0, 100);
    bar_->setValue(0);
    log_ = new QPlainTextEdit;
    log_->setReadOnly(true);
    log_->setMaximumHeight(150);
    log_->setStyleSheet(QStringLiteral("font-family: monospace; font-size: 11px;"));
    progress_lay->addWidget(status_);
    progress_lay->addWidget(bar_);
    progress_lay->addWidget(log_);
    lay->addWidget(progress_group);

    auto* buttons = new QHBoxLayout;
    start_ = new QPushButton(quendal::tr("Import starten"));
    start_->setObjectName(QStringLiteral("import_start"));
    cancel_ = new QPushButton(quendal::tr("Abbrechen"));
    cancel_->setObjectName(QStringLiteral("import_cancel"));
    // Matches the state set_running(false) produces: no import is running yet, so there is nothing
    // to cancel.
    cancel_->setEnabled(false);
    buttons->addStretch(1);
    buttons->addWidget(start_);
    buttons->addWidget(cancel_);
    lay->addLayout(buttons);
    lay->addStretch(1);
    connect(start_, &QPushButton::clicked, this, &QuendalImportTool::start_import);
    connect(cancel_, &QPushButton::clicked, this, &QuendalImportTool::cancel_import);
}

void QuendalImportTool::choose_dump()
{
    const QString file = dialogs::open_file(this, quendal::tr("SQL-Backup-Datei auswählen"), QString(),
                                            quendal::tr("SQL Files (*.sql);;All Files (*)"));
    // An empty answer leaves the path already in the field untouched, whether it was typed or
    // chosen before.
    if (!file.isEmpty())
        dump_->setText(file);
}

void QuendalImportTool::choose_folder()
{
    const QString folder = dialogs::choose_folder(this, quendal::tr("Import-Verzeichnis auswählen"), QString());
    if (!folder.isEmpty())
        folder_->setText(folder);
}

void QuendalImportTool::start_import()
{
    // The method is public and can be called without the button, so the disabled start button
    // alone would not keep a second import from starting.
    if (worker_ && worker_->is_running())
        return;
    const QString dump = dump_->text().trimmed();
    const QString folder = folder_->text().trimmed();
    const QString error_title = quendal::tr("Fehler");
    // Either input alone is enough for an import; each of the checks below applies only to a field
    // that is filled in.
    if (dump.isEmpty() && folder.isEmpty()) {
        settings_host::show_message(this, error_title,
                                    quendal::tr("Bitte wählen Sie mindestens eine Datenbank-Datei oder ein PDF-Verzeichnis aus."),
                                    QStringLiteral("warning"));
        return;
    }
    if (!folder.isEmpty() && !QFileInfo(folder).isDir()) {
        settings_host::show_message(this, error_title, quendal::tr("Das angegebene PDF-Verzeichnis ist ungültig."),
                                    QStringLiteral("warning"));
        return;
    }
    if (!dump.isEmpty() && !QFileInfo(dump).isFile()) {
        settings_host::show_message(this, error_title, quendal::tr("Die angegebene Datenbank-Backup-Datei existiert nicht."),
                                    QStringLiteral("warning"));
        return;
    }
    // These words are the values handed to ImportThread, and they also appear untranslated in the
    // confirmation text.
    const QString mode = patfiles_->isChecked() ? QStringLiteral("patfiles") : QStringLiteral("documents");
    QStringList summary{quendal::tr("Import-Übersicht:"), QString()};
    if (!dump.isEmpty())
        summary << quendal::tr("Datenbank-Backup: {0}").replace(QStringLiteral("{0}"), QFileInfo(dump).fileName());
    // The mode concerns PDF files only, so it is listed together with the folder and left out when
    // just a dump is restored.
    if (!folder.isEmpty()) {
        summary << quendal::tr("PDF-Verzeichnis: {0}").replace(QStringLiteral("{0}"), folder);
        summary << quendal::tr("Import-Modus: {0}").replace(QStringLiteral("{0}"), mode);
    }
    summary << QString() << quendal::tr("Möchten Sie fortfahren?");
    if (!msg::ask(this, quendal::tr("Import bestätigen"), summary.join(QLatin1Char('\n')), QMessageBox::No))
        return;

    // Nothing on the page has changed up to here, so declining the question leaves the previous
    // run's log and progress in view.
    set_running(true);
    bar_->setValue(0);
    log_->clear();
    log(quendal::tr("Import gestartet..."));
    // A finished worker is kept until the next start, so worker() can still return it.
    // deleteLater() postpones the deletion to the event loop, and the pointer is set to the new
    // worker right away, so the two do not interfere.
    if (worker_)
        worker_->deleteLater();
    worker_ = new ImportThread(folder, mode, overwrite_->isChecked(), dump, {}, old_version_->isChecked(), this);
    // The signals are connected before start(), otherwise early ones could be lost. With the page
    // as receiver, signals emitted from another thread are queued and handled in the page's
    // thread, where touching widgets is allowed.
    connect(worker_, &ImportThread::progress, this, &QuendalImportTool::on_progress);
    connect(worker_, &ImportThread::finished, this, &QuendalImportTool::on_finished);
    connect(worker_, &ImportThread::error, this, &QuendalImportTool::on_error);
    worker_->start();
}

void QuendalImportTool::cancel_import()
{
    if (!worker_ || !worker_->is_running())
        return;
    // This only passes the request on. The buttons stay as they are until the worker reports
    // finished or error, so a new import cannot be started from the button while the old one winds
    // down.
    worker_->stop();
    log(quendal::tr("Import wird abgebrochen..."));
}

void QuendalImportTool::on_progress(int current, int total, const QString& message)
{
    // The multiplication is done in 64 bits, since 30000000 * 100 would already overflow an int.
    // The division rounds down, so 7 of 30 gives 23, and a total of 0 gives 0 instead of dividing
    // by zero.
    const int percent = total > 0 ? int(qint64(current) * 100 / total) : 0;
    bar_->setValue(percent);
    status_->setText(QStringLiteral("%1 %").arg(percent));
    log(message);
}

void QuendalImportTool::on_finished(const QJsonObject& stats)
{
    set_running(false);
    // Set outright, because the last progress signal may have stopped lower, or there may have
    // been none at all.
    bar_->setValue(100);
    status_->setText(QStringLiteral("100 %"));
    const bool restored = stats.value(QStringLiteral("db_restored")).toBool();
    log(QString());
    log(QString(50, QLatin1Char('=')));
    log(quendal::tr("Import abgeschlossen!"));
    if (restored)
        log(quendal::tr("Datenbank erfolgreich wiederhergestellt"));
    log(count_line(tr_noop("PDF-Dateien - Gesamt: {0}"), stats, "total"));
    log(count_line(tr_noop("PDF-Dateien - Importiert: {0}"), stats, "imported"));
    log(count_line(tr_noop("PDF-Dateien - In Scan-Ordner kopiert: {0}"), stats, "files_copied"));
    log(count_line(tr_noop("PDF-Dateien - Übersprungen: {0}"), stats, "skipped"));
    log(count_line(tr_noop("PDF-Dateien - Fehler: {0}"), stats, "errors"));
    // A missing entry turns into an empty array, and the whole problem section is then left out.
    const QJsonArray problems = stats.value(QStringLiteral("error_files")).toArray();
    if (!problems.isEmpty()) {
        log(QString());
        log(quendal::tr("Dateien/Vorgänge mit Fehlern:"));
        for (int i = 0; i < problems.size() && i < 10; ++i)
            log(QStringLiteral("  - ") + problems[i].toString());
        // The log names at most ten problems and counts the rest: with 13 entries, ten are listed
        // and "... und 3 weitere" follows.
        if (problems.size() > 10)
            log(QStringLiteral("  ") + quendal::tr("... und {0} weitere").replace(QStringLiteral("{0}"), QString::number(problems.size() - 10)));
    }

    // The message box carries a shorter version of the log; skipped files and errors are mentioned
    // only when there were some.
    QStringList box{quendal::tr("Import erfolgreich abgeschlossen!"), QString()};
    if (restored)
        box << quendal::tr("Datenbank wiederhergestellt");
    box << count_line(tr_noop("PDF-Dateien importiert: {0}"), stats, "imported");
    box << count_line(tr_noop("In Scan-Ordner kopiert: {0}"), stats, "files_copied");
    if (stats.value(QStringLiteral("skipped")).toInt() > 0)
        box << count_line(tr_noop("Übersprungen: {0}"), stats, "skipped");
    if (stats.value(QStringLiteral("errors")).toInt() > 0)
        box << count_line(tr_noop("Fehler: {0}"), stats, "errors");
    settings_host::show_message(this, quendal::tr("Import abgeschlossen"), box.join(QLatin1Char('\n')));
}

void QuendalImportTool::on_error(const QString& message)
{
    // The buttons are released before the message is shown. The bar and the percentage keep their
    // last values and so show how far the import got.
    set_running(false);
    log(quendal::tr("FEHLER: {0}").replace(QStringLiteral("{0}"), message));
    settings_host::show_message(this, quendal::tr("Import-Fehler"), message, QStringLiteral("critical"));
}

void QuendalImportTool::set_running(bool running)
{
    // The two buttons are always opposites. The input fields stay editable during a run, which
    // does no harm to it because start_import() has already read their values.
    start_->setEnabled(!running);
    cancel_->setEnabled(running);
}

void QuendalImportTool::log(const QString& line)
{
    log_->appendPlainText(line);
    // Jumps to the newest line after each append, even if the user has scrolled up in the
    // meantime.
    log_->verticalScrollBar()->setValue(log_->verticalScrollBar()->maximum());
}

void register_legacy_import()
{
    // Only a factory is stored here; a page is created when it is called, and belongs to the
    // parent passed in. The parameter map is ignored.
    Registry::instance().add(Host::SettingsPage, keys::settings::kImport,
                             [](QWidget* parent, const QVariantMap&) -> QWidget* { return new QuendalImportTool(parent); });
}

} // namespace quendal
