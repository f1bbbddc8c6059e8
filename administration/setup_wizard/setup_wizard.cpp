/*
 * Leads the first start through one of three roads: creating the first administrator on the
 * server, importing an older installation or restoring an encrypted backup. The index of the
 * stacked page ties the parts together: it picks the caption of the shared action button in
 * show_page and the method that run_action calls. Each road checks its fields, locks the wizard
 * with set_busy, works in the background and comes back through a callback. There it either closes
 * the wizard accepted or goes through fail, which unlocks it for another try; road_ended reports
 * either outcome.
 */
#include "administration/setup_wizard/setup_wizard.h"

#include "administration/backup/backup_transfer.h"
#include "archive/legacyimport/import_thread.h"
#include "core/text_limit.h"
#include "core/ui/screen_fit.h"
#include "core/clock.h"
#include "core/net/direct_api.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/ui/dialogs.h"
#include "core/worker_keeper.h"
#include "core/ui/labels.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace quendal {

namespace {

// The default worker: the document archive's import of an older installation.
class ThreadImportWorker : public SetupImportWorker {
public:
    ThreadImportWorker(const SetupImportParams& p, QObject* parent)
        : SetupImportWorker(parent),
          thread_(new ImportThread(p.pdf_folder, p.import_mode, p.overwrite_existing, p.sql_path, {}, p.old_version,
                                   this))
    {
        // Forwarded one to one, so the wizard deals with SetupImportWorker alone. The thread is
        // started only in start(), which lets import_backup connect its own handlers first.
        connect(thread_, &ImportThread::progress, this, &SetupImportWorker::progress);
        connect(thread_, &ImportThread::finished, this, &SetupImportWorker::finished);
        connect(thread_, &ImportThread::error, this, &SetupImportWorker::error);
    }
    void start() override { thread_->start(); }

private:
    ImportThread* thread_;
};

SetupImportFactory& import_factory()
{
    // Created on first use. As long as it is empty, import_backup makes a ThreadImportWorker.
    static SetupImportFactory f;
    return f;
}

void info_box(QWidget* parent, const QString& title, const QString& text)
{
    msg::Request r;
    r.kind = msg::Kind::Information;
    r.title = title;
    r.text = text;
    msg::show(parent, r);
}

const char* action_text(int page)
{
    // tr_noop only marks the text; show_page translates it for display. The callbacks of the three
    // roads hand the same captions to fail, so a change here has to be made there too, or the
    // button would read differently after an error.
    switch (page) {
    case 1:
        return tr_noop("Administrator-Account erstellen");
    case 2:
        return tr_noop("Altes Backup importieren");
    default:
        return tr_noop("Backup wiederherstellen");
    }
}

QLineEdit* line(const QString& placeholder, QWidget* parent, bool hidden = false)
{
    auto* e = new QLineEdit(parent);
    e->setPlaceholderText(placeholder);
    if (hidden)
        e->setEchoMode(QLineEdit::Password);
    return e;
}

QFormLayout* right_aligned_form(QWidget* page)
{
    auto* form = new QFormLayout(page);
    form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return form;
}

// What the server said about a refused registration: its `detail`, else
// the whole JSON answer, else the status.
QString register_detail(const HttpResponse& response)
{
    // A body that is not JSON leaves only the status, such as "HTTP 502".
    const std::optional<QJsonValue> json = response.json();
    if (!json)
        return QStringLiteral("HTTP %1").arg(response.status);
    if (json->isObject()) {
        // An answer {"detail": "Name vergeben"} gives just that sentence. A blank detail falls
        // through to the whole object, so the user does not get an empty message.
        const QString detail = json_text(json->toObject().value(QStringLiteral("detail")));
        if (!detail.trimmed().isEmpty())
            return detail;
    }
    // Arrays and plain values, which have no detail, come straight here; the status stands in when
    // their text is empty.
    return json_text(*json).isEmpty() ? QStringLiteral("HTTP %1").arg(response.status) : json_text(*json);
}

} // namespace

void set_setup_import_factory(SetupImportFactory factory)
{
    // Takes effect from the next import on; one already running keeps its worker. An empty factory
    // brings back the default.
    import_factory() = std::move(factory);
}

SetupWizard::SetupWizard(QWidget* parent) : CardDialog(parent, false)
{
    setWindowTitle(quendal::tr("{app} Ersteinrichtung"));
    setModal(true);
    setMinimumSize(fit_to_screen(QSize(600, 800), parent));
    if (auto* shadow = qobject_cast<QGraphicsDropShadowEffect*>(card()->graphicsEffect())) {
        shadow->setBlurRadius(30);
        shadow->setOffset(0, 4);
    }
    if (QLayout* inner = card()->layout())
        inner->setContentsMargins(40, 40, 40, 40);
    QVBoxLayout* layout = content();
    layout->setSpacing(20);
    auto* title = new QLabel(quendal::tr("Willkommen bei {app}"), card());
    title->setStyleSheet(QStringLiteral("font-size: 24px; font-weight: bold;"));
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    auto* subtitle = wrapped_label(quendal::tr("Bitte wählen Sie eine Option:"), card());
    subtitle->setAlignment(Qt::AlignCenter);
    layout->addWidget(subtitle);

    // The pages must be added in this order, since the code addresses them by index: 0 the choice,
    // 1 the administrator, 2 the import, 3 the restore. The error label and the two buttons below
    // lie outside the stack and are shared by the roads.
    pages_ = new QStackedWidget(card());
    layout->addWidget(pages_, 1);

    // 0: the choice
    auto* choice = new QWidget(pages_);
    auto* choice_layout = new QVBoxLayout(choice);
    const QString lines[3][2] = {
        {quendal::tr("Neuen Administrator-Account erstellen"),
         quendal::tr("Erstellen Sie einen Admin-Account für die erste Anmeldung")},
        {quendal::tr("Aus altem Backup importieren"), quendal::tr("Importieren Sie Daten aus einer alten {app}-Installation")},
        {quendal::tr("Normales Backup wiederherstellen"), quendal::tr("Stellen Sie ein verschlüsseltes Backup wieder her")}};
    // Button i leads to page i + 1, so the texts above must follow the page order: the last one, i
    // = 2, opens page 3, the restore.
    for (int i = 0; i < 3; ++i) {
        choices_[i] = new QPushButton(lines[i][0] + QStringLiteral("\n\n") + lines[i][1], choice);
        choices_[i]->setMinimumHeight(100);
        style_button(choices_[i], false, dark());
        choices_[i]->setMinimumHeight(100);
        choices_[i]->setMaximumHeight(QWIDGETSIZE_MAX);
        choice_layout->addWidget(choices_[i]);
        connect(choices_[i], &QPushButton::clicked, this, [this, i] { show_page(i + 1); });
    }
    choice_layout->addStretch(1);
    pages_->addWidget(choice);

    // 1: the first administrator
    auto* admin = new QWidget(pages_);
    auto* admin_form = right_aligned_form(admin);
    username_ = line(quendal::tr("z.B. admin"), admin);
    email_ = line(QStringLiteral("admin@praxis.de"), admin);
    password_ = line(quendal::tr("Mindestens 8 Zeichen"), admin, true);
    confirm_ = line(quendal::tr("Passwort wiederholen"), admin, true);
    title_ = line(quendal::tr("z.B. Dr. med."), admin);
    name_ = line(quendal::tr("Nachname"), admin);
    prename_ = line(quendal::tr("Vorname"), admin);
    admin_form->addRow(quendal::tr("Benutzername:"), username_);
    admin_form->addRow(quendal::tr("E-Mail:"), email_);
    admin_form->addRow(quendal::tr("Passwort:"), password_);
    admin_form->addRow(quendal::tr("Passwort bestätigen:"), confirm_);
    admin_form->addRow(quendal::tr("Titel (optional):"), title_);
    admin_form->addRow(quendal::tr("Nachname:"), name_);
    admin_form->addRow(quendal::tr("Vorname:"), prename_);
    pages_->addWidget(admin);

    // 2: the import of an older installation
    auto* import = new QWidget(pages_);
    auto* import_form = right_aligned_form(import);
    import_form->addRow(wrapped_label(quendal::tr("Wählen Sie ein SQL-Backup und optional einen PDF-Ordner") + QLatin1Char('\n')
                                  + quendal::tr("aus Ihrer alten {app}-Installation."),
                              import));
    auto* sql_row = new QHBoxLayout();
    sql_ = line(quendal::tr("Pfad zur .sql Datei"), import);
    sql_->setReadOnly(true);
    auto* sql_browse = make_button(quendal::tr("Durchsuchen"));
    sql_browse->setFixedHeight(34);
    sql_row->addWidget(sql_, 1);
    sql_row->addWidget(sql_browse);
    import_form->addRow(quendal::tr("SQL-Backup:"), sql_row);
    auto* pdf_row = new QHBoxLayout();
    pdf_ = line(quendal::tr("Optional: Ordner mit PDFs"), import);
    pdf_->setReadOnly(true);
    auto* pdf_browse = make_button(quendal::tr("Durchsuchen"));
    pdf_browse->setFixedHeight(34);
    pdf_row->addWidget(pdf_, 1);
    pdf_row->addWidget(pdf_browse);
    import_form->addRow(quendal::tr("PDF-Ordner:"), pdf_row);
    old_version_ = new QCheckBox(quendal::tr("Import aus alter {app} Version (< 1.3)"), import);
    old_version_->setChecked(true);
    import_form->addRow(old_version_);
    pages_->addWidget(import);

    // 3: the restore of a backup
    auto* restore = new QWidget(pages_);
    auto* restore_form = right_aligned_form(restore);
    restore_form->addRow(wrapped_label(quendal::tr("Wählen Sie ein verschlüsseltes Backup aus der aktuellen") + QLatin1Char('\n')
                                   + quendal::tr("{app} Version zum Wiederherstellen."),
                               restore));
    auto* backup_row = new QHBoxLayout();
    backup_file_ = line(quendal::tr("Pfad zur .quendal Backup-Datei"), restore);
    backup_file_->setReadOnly(true);
    auto* backup_browse = make_button(quendal::tr("Durchsuchen"));
    backup_browse->setFixedHeight(34);
    backup_row->addWidget(backup_file_, 1);
    backup_row->addWidget(backup_browse);
    restore_form->addRow(quendal::tr("Backup-Datei:"), backup_row);
    backup_password_ = line(quendal::tr("Backup-Passwort"), restore, true);
    restore_form->addRow(quendal::tr("Passwort:"), backup_password_);
    pages_->addWidget(restore);

    error_ = new QLabel(card());
    // Server answers and other error texts end up here and must not be read as markup.
    error_->setTextFormat(Qt::PlainText);
    error_->setWordWrap(true);
    error_->setStyleSheet(dark() ? QStringLiteral("color: #ff6b6b;") : QStringLiteral("color: #c62828;"));
    error_->hide();
    layout->addWidget(error_);
    action_ = make_button(QString(), true);
    layout->addWidget(action_);
    back_ = make_button(quendal::tr("← Zurück"));
    layout->addWidget(back_);

    connect(action_, &QPushButton::clicked, this, &SetupWizard::run_action);
    connect(back_, &QPushButton::clicked, this, [this] { show_page(0); });
    connect(sql_browse, &QPushButton::clicked, this, &SetupWizard::browse_sql);
    connect(pdf_browse, &QPushButton::clicked, this, &SetupWizard::browse_pdf_folder);
    connect(backup_browse, &QPushButton::clicked, this, &SetupWizard::browse_backup);
    // Has to come last, because show_page uses the error label and both buttons made above.
    show_page(0);
}

SetupWizard::~SetupWizard()
{
    // A restore's upload may still be running on its worker. Its lambda holds a copy of the shared
    // pointer, so the flag outlives the wizard and can be set here without waiting for the worker.
    cancel_->store(true);
}

QLineEdit* SetupWizard::field(const QString& name) const
{
    const QHash<QString, QLineEdit*> fields{{"username", username_}, {"email", email_},   {"password", password_},
                                            {"confirm", confirm_},   {"title", title_},   {"name", name_},
                                            {"prename", prename_},   {"sql", sql_},       {"pdf", pdf_},
                                            {"backup", backup_file_}, {"backup_password", backup_password_}};
    return fields.value(name);
}

void SetupWizard::show_page(int index)
{
    // A road at work keeps its page, since its callbacks set the caption that belongs to that
    // page.
    if (busy_)
        return;
    pages_->setCurrentIndex(index);
    const bool choice = index == 0;
    action_->setVisible(!choice);
    back_->setVisible(!choice);
    if (choice) {
        error_->hide();
        return;
    }
    error_->setVisible(!error_->text().isEmpty() && error_->property("shown").toBool());
    action_->setText(quendal::tr(action_text(index)));
    if (index == 1)
        username_->setFocus();
}

void SetupWizard::run_action()
{
    if (busy_)
        return;
    switch (pages_->currentIndex()) {
    case 1:
        return create_admin();
    case 2:
        return import_backup();
    case 3:
        return restore_backup();
    default:
        return;
    }
}

void SetupWizard::show_error(const QString& text)
{
    error_->setText(text);
    error_->setProperty("shown", true);
    error_->show();
}

void SetupWizard::set_busy(bool busy, const QString& text)
{
    // Locks the action and the way back, while the input fields stay editable. That is why the
    // roads copy their values before the work begins.
    busy_ = busy;
    action_->setEnabled(!busy);
    back_->setEnabled(!busy);
    // Only the start changes the caption. On the way back the caller has to restore it, as fail
    // does; after a success the wizard closes instead.
    if (busy) {
        error_->hide();
        error_->setProperty("shown", false);
        action_->setText(text);
    }
}

void SetupWizard::fail(const QString& text, const QString& button_text)
{
    // Unlocking, caption and error come before the signal, so a listener to road_ended finds the
    // wizard ready for another try.
    set_busy(false);
    action_->setText(button_text);
    show_error(text);
    Q_EMIT road_ended(false);
}

QJsonObject SetupWizard::admin_record() const
{
    const QString title = title_->text().trimmed();
    // The typed texts are trimmed except for the password: blanks at its ends count, and
    // create_admin compares it with the repetition untrimmed as well. An empty title is sent as
    // null, not as an empty string.
    return QJsonObject{{"username", username_->text().trimmed()},
                       {"email", email_->text().trimmed()},
                       {"password", password_->text()},
                       {"name", name_->text().trimmed()},
                       {"prename", prename_->text().trimmed()},
                       {"title", title.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(title)},
                       {"role", "admin"},
                       {"is_active", true}};
}

void SetupWizard::create_admin()
{
    error_->hide();
    error_->setProperty("shown", false);
    const QString username = username_->text().trimmed();
    const QString email = email_->text().trimmed();
    QString problem;
    // The first failing check wins, so the user sees one problem at a time, roughly in the order
    // of the form; the optional title is not checked. The e-mail test asks only for an "@". A
    // password of 7 characters is stopped here, one of 8 goes on to the comparison with the
    // repetition.
    if (username.isEmpty())
        problem = quendal::tr("Bitte geben Sie einen Benutzernamen ein.");
    else if (email.isEmpty())
        problem = quendal::tr("Bitte geben Sie eine E-Mail-Adresse ein.");
    else if (!email.contains(QLatin1Char('@')))
        problem = quendal::tr("Bitte geben Sie eine gültige E-Mail-Adresse ein.");
    else if (text_limit::char_count(password_->text()) < 8)
        problem = quendal::tr("Das Passwort muss mindestens 8 Zeichen lang sein.");
    else if (confirm_->text() != password_->text())
        problem = quendal::tr("Die Passwörter stimmen nicht überein.");
    else if (name_->text().trimmed().isEmpty())
        problem = quendal::tr("Bitte geben Sie einen Nachnamen ein.");
    else if (prename_->text().trimmed().isEmpty())
        problem = quendal::tr("Bitte geben Sie einen Vornamen ein.");
    if (!problem.isEmpty()) {
        show_error(problem);
        return;
    }
    set_busy(true, quendal::tr("Erstelle Account..."));
    // Built before the worker starts, because admin_record reads the widgets; the worker then gets
    // the finished request by value.
    const http::Request request =
        direct::request("POST", QStringLiteral("register/"), QJsonValue(admin_record()),
                        std::chrono::milliseconds(interval_ms("setup_wizard.REGISTER_TIMEOUT", 10000)));
    // The first lambda runs on a worker and touches no widget; the second gets its result and
    // works on the wizard. The user name is captured as it was sent, since the field may have
    // changed by then.
    WorkerKeeper::instance().run<http::Result>(
        this, [request] { return http::perform(request); },
        [this, username](http::Result res) {
            // The failures go from the specific to the general: no connection, no answer in time,
            // no answer for another reason, then an answer whose status is neither 200 nor 201.
            // The response is read only once answered() has held.
            const QString button = quendal::tr("Administrator-Account erstellen");
            if (res.failure == http::Failure::Connect)
                return fail(quendal::tr("Keine Verbindung zum Server.") + QLatin1Char('\n')
                                + quendal::tr("Bitte prüfen Sie, ob der {app} Server läuft."),
                            button);
            if (res.failure == http::Failure::Timeout)
                return fail(quendal::tr("Fehler: {0}")
                                .replace(QStringLiteral("{0}"),
                                         quendal::tr("Der Server hat nicht rechtzeitig geantwortet.")),
                            button);
            if (!res.answered())
                return fail(quendal::tr("Fehler: {0}").replace(QStringLiteral("{0}"), http::failure_text(res)), button);
            if (res.response.status != 200 && res.response.status != 201)
                return fail(quendal::tr("Fehler beim Erstellen des Accounts:") + QLatin1Char('\n')
                                + register_detail(res.response),
                            button);
            set_busy(false);
            info_box(this, quendal::tr("Erfolg"),
                     quendal::tr("Administrator-Account '{0}' wurde erfolgreich erstellt!")
                             .replace(QStringLiteral("{0}"), username)
                         + QStringLiteral("\n\n") + quendal::tr("Sie können sich jetzt anmelden."));
            // Emitted before accept(), so listeners hear of the success before the dialog ends.
            Q_EMIT road_ended(true);
            accept();
        });
}

void SetupWizard::browse_sql()
{
    const QString file = dialogs::open_file(this, quendal::tr("SQL-Backup auswählen"), QDir::homePath(),
                                            quendal::tr("SQL Dateien (*.sql);;Alle Dateien (*)"));
    // An empty name means the file dialog was cancelled; the earlier choice then stays.
    if (!file.isEmpty())
        sql_->setText(file);
}

void SetupWizard::browse_pdf_folder()
{
    const QString folder = dialogs::choose_folder(this, quendal::tr("PDF-Ordner auswählen"), QDir::homePath());
    if (!folder.isEmpty())
        pdf_->setText(folder);
}

void SetupWizard::browse_backup()
{
    // The filter only narrows the view: "Alle Dateien" admits a backup with another extension, and
    // restore_backup tests no more than that the file exists.
    const QString file = dialogs::open_file(this, quendal::tr("Backup-Datei auswählen"), QDir::homePath(),
                                            quendal::tr("{app} Backup (*.quendal *.enc);;Alle Dateien (*)"));
    if (!file.isEmpty())
        backup_file_->setText(file);
}

void SetupWizard::import_backup()
{
    const QString sql = sql_->text();
    const QString pdf = pdf_->text();
    if (sql.isEmpty())
        return show_error(quendal::tr("Bitte wählen Sie eine SQL-Backup Datei aus."));
    // Checked at the start of the import and not only when chosen, because the file may have been
    // moved or its drive removed since.
    if (!QFileInfo(sql).isFile())
        return show_error(quendal::tr("Die ausgewählte SQL-Datei existiert nicht."));
    if (!pdf.isEmpty() && !QFileInfo(pdf).isDir())
        return show_error(quendal::tr("Der ausgewählte PDF-Ordner existiert nicht."));
    set_busy(true, quendal::tr("Importiere Backup..."));
    // Only these three fields are set; import_mode and overwrite_existing keep what
    // SetupImportParams starts them with.
    SetupImportParams params;
    params.pdf_folder = pdf;
    params.sql_path = sql;
    params.old_version = old_version_->isChecked();
    const SetupImportFactory& factory = import_factory();
    import_ = factory ? factory(params, this) : new ThreadImportWorker(params, this);
    // The handlers are connected before start() below, or a worker that reports at once would go
    // unheard. The message "PDFs" with 3 of 12 shows as "PDFs (3/12)".
    connect(import_, &SetupImportWorker::progress, this, [this](int current, int total, const QString& message) {
        action_->setText(QStringLiteral("%1 (%2/%3)").arg(message).arg(current).arg(total));
    });
    connect(import_, &SetupImportWorker::finished, this, [this](const QJsonObject& stats) {
        // deleteLater and not delete, because this runs inside a signal of the worker being
        // released.
        import_->deleteLater();
        import_ = nullptr;
        set_busy(false);
        QString text = quendal::tr("Import abgeschlossen!") + QStringLiteral("\n\n");
        // The database line appears only when the worker reports it restored. The two counts are
        // always listed, and a missing or non-numeric one reads as 0.
        if (json_truthy(stats.value(QStringLiteral("db_restored"))))
            text += quendal::tr("✓ Datenbank wiederhergestellt") + QLatin1Char('\n');
        text += quendal::tr("✓ {0} PDFs kopiert")
                    .replace(QStringLiteral("{0}"), QString::number(stats.value("files_copied").toInteger()))
                + QLatin1Char('\n')
                + quendal::tr("✓ {0} Einträge importiert")
                      .replace(QStringLiteral("{0}"), QString::number(stats.value("imported").toInteger()))
                + QStringLiteral("\n\n") + quendal::tr("Sie können sich jetzt anmelden.");
        info_box(this, quendal::tr("Import erfolgreich"), text);
        Q_EMIT road_ended(true);
        accept();
    });
    // Releases the worker as on success, so another try starts with a new one.
    connect(import_, &SetupImportWorker::error, this, [this](const QString& message) {
        import_->deleteLater();
        import_ = nullptr;
        fail(quendal::tr("Fehler beim Import:") + QLatin1Char('\n') + message,
             quendal::tr("Altes Backup importieren"));
    });
    import_->start();
}

void SetupWizard::restore_backup()
{
    const QString file = backup_file_->text();
    const QString password = backup_password_->text();
    if (file.isEmpty())
        return show_error(quendal::tr("Bitte wählen Sie eine Backup-Datei aus."));
    if (!QFileInfo(file).isFile())
        return show_error(quendal::tr("Die ausgewählte Backup-Datei existiert nicht."));
    // Only the test for blankness trims; the password itself is sent as typed.
    if (password.trimmed().isEmpty())
        return show_error(quendal::tr("Bitte geben Sie das Backup-Passwort ein."));
    set_busy(true, quendal::tr("Stelle Backup wieder her..."));
    // The worker's lambda takes this copy and not the wizard, which may be gone before the upload
    // returns.
    const auto cancel = cancel_;
    WorkerKeeper::instance().run<backup::Answer>(
        this,
        [file, password, cancel] {
            return backup::upload(QStringLiteral("admin/backup/restore"), file, password,
                                  backup::timeout(backup::kRestoreTimeout), QString(), cancel.get());
        },
        [this](backup::Answer a) {
            const QString button = quendal::tr("Backup wiederherstellen");
            // A completed transfer is not enough, the body must report success too. {"success":
            // false, "message": "Passwort falsch"} passes a.ok(), fails here and ends in the next
            // branch with that message.
            if (a.ok() && json_truthy(a.object().value(QStringLiteral("success")))) {
                set_busy(false);
                info_box(this, quendal::tr("Wiederherstellung erfolgreich"),
                         quendal::tr("Das Backup wurde erfolgreich wiederhergestellt.") + QStringLiteral("\n\n")
                             + quendal::tr("Sie können sich jetzt anmelden."));
                Q_EMIT road_ended(true);
                accept();
                return;
            }
            if (a.ok()) {
                QString message = json_text(a.object().value(QStringLiteral("message")));
                if (message.isEmpty())
                    message = quendal::tr("Wiederherstellung fehlgeschlagen");
                return fail(message, button);
            }
            if (a.kind == backup::Answer::Kind::Http)
                return fail(quendal::tr("Wiederherstellung fehlgeschlagen.") + QLatin1Char(' ') + a.error, button);
            fail(quendal::tr("Fehler bei der Wiederherstellung:") + QLatin1Char('\n') + a.error, button);
        });
}

void SetupWizard::reject()
{
    // Esc arrives here as well. While a road is at work the wizard has to stay open to receive its
    // result.
    if (busy_)
        return;
    CardDialog::reject();
}

void SetupWizard::closeEvent(QCloseEvent* event)
{
    // Closing the window by its title bar arrives as an event, which has to be refused itself for
    // the window to stay.
    if (busy_) {
        event->ignore();
        return;
    }
    CardDialog::closeEvent(event);
}

} // namespace quendal
