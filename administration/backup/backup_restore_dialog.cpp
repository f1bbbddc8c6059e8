/*
 * Lets the user pick an encrypted backup file and a password, sends both to the server's restore
 * path from a worker and shows the outcome in message boxes. The constructor builds the card and
 * wires its buttons. restore() checks the input, asks for confirmation, enters the running state
 * and hands the upload to WorkerKeeper; the completion handler leaves that state, shows the result
 * and closes the card on success. The running_ flag ties this together: it stops a second restore
 * and makes the card refuse to close during the upload. The cancel flag is shared with the worker,
 * so it can outlive the dialog object.
 */
#include "administration/backup/backup_restore_dialog.h"

#include "administration/backup/backup_transfer.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/shell/card_look.h"
#include "core/ui/dialogs.h"
#include "core/worker_keeper.h"

#include <QCloseEvent>
#include <QFormLayout>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <functional>

namespace quendal {

using backup::Answer;

namespace {

// A card that cannot be closed while `busy` says a restore is being sent:
// the server would get half a file while it is replacing the practice's data.
class GuardedCard : public CardDialog {
public:
    // The predicate is asked at each attempt to close, not once, so the card follows its owner's
    // state without being told of changes. Whatever it captures has to live as long as the card.
    GuardedCard(QWidget* parent, std::function<bool()> busy) : CardDialog(parent, false), busy_(std::move(busy)) {}
    void reject() override
    {
        if (!busy_())
            CardDialog::reject();
    }

protected:
    // The window's close button arrives here as an event, while Escape and the cancel button go
    // through reject(), so both ways need the same guard.
    void closeEvent(QCloseEvent* e) override
    {
        if (busy_())
            e->ignore();
        else
            CardDialog::closeEvent(e);
    }

private:
    std::function<bool()> busy_;
};

} // namespace

// Ok here means a 200 whose body did not confirm success, so the reason is taken from the body's
// `message`. For Http the text is in `error`, for example "HTTP 500: <detail>". A timeout does not
// tell whether the server applied the restore, hence the hint to check its status.
void backup::show_restore_failure(QWidget* parent, const Answer& a)
{
    if (a.ok()) {
        QString message = json_text(a.object().value(QStringLiteral("message")));
        if (message.isEmpty())
            message = quendal::tr("Unbekannter Fehler");
        msg::critical(parent, quendal::tr("Wiederherstellung fehlgeschlagen"), message);
    } else if (a.kind == Answer::Kind::Http) {
        msg::critical(parent, quendal::tr("Fehler"),
            quendal::tr("Wiederherstellung fehlgeschlagen.") + QLatin1Char('\n') + a.error);
    } else if (a.kind == Answer::Kind::NotFound) {
        msg::critical(parent, quendal::tr("Fehler"), a.error);
    } else if (a.kind == Answer::Kind::Timeout) {
        msg::critical(parent, quendal::tr("Timeout"),
            quendal::tr("Die Wiederherstellung dauert zu lange.") + QLatin1Char('\n')
                + quendal::tr("Bitte prüfen Sie den Server-Status."));
    } else {
        // Unreachable and Error end up here, with the transfer's own text put into the translated
        // sentence.
        msg::critical(parent, quendal::tr("Fehler"),
            quendal::tr("Wiederherstellungs-Fehler: {0}").replace(QStringLiteral("{0}"), a.error));
    }
}

// The QWidget base gets no parent, so Qt's parent ownership does not delete this object: its
// creator has to. Only the card is attached to `parent`.
BackupRestoreDialog::BackupRestoreDialog(QWidget* parent) : QWidget(nullptr)
{
    // Capturing `this` works because the destructor deletes the card while running_ still exists.
    dialog_ = new GuardedCard(parent, [this] { return running_; });
    dialog_->setWindowTitle(quendal::tr("Backup wiederherstellen"));
    dialog_->setModal(true);
    dialog_->setMinimumSize(600, 500);
    // The cast gives null when the card has no effect or one of another type; the shadow is then
    // left alone.
    if (auto* shadow = qobject_cast<QGraphicsDropShadowEffect*>(dialog_->card()->graphicsEffect())) {
        shadow->setBlurRadius(30);
        shadow->setOffset(0, 4);
    }
    QVBoxLayout* layout = dialog_->content();
    auto* title = new QLabel(quendal::tr("Backup wiederherstellen"), dialog_->card());
    title->setStyleSheet(QStringLiteral("font-size: 22px; font-weight: bold;"));
    layout->addWidget(title);
    auto* text = new QLabel(quendal::tr("Wählen Sie eine verschlüsselte Backup-Datei und geben Sie") + QLatin1Char('\n')
                                + quendal::tr("das Backup-Passwort ein, um Ihre Daten wiederherzustellen."),
                            dialog_->card());
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    layout->addWidget(text);

    auto* form = new QFormLayout();
    auto* row = new QHBoxLayout();
    file_ = new QLineEdit(dialog_->card());
    file_->setReadOnly(true);
    file_->setPlaceholderText(quendal::tr("Keine Datei ausgewählt"));
    auto* browse_button = new QPushButton(quendal::tr("Durchsuchen"), dialog_->card());
    CardDialog::style_button(browse_button, false, dialog_->dark());
    browse_button->setFixedHeight(34);
    row->addWidget(file_, 1);
    row->addWidget(browse_button);
    form->addRow(quendal::tr("Backup-Datei:"), row);
    password_ = new QLineEdit(dialog_->card());
    password_->setEchoMode(QLineEdit::Password);
    password_->setPlaceholderText(quendal::tr("Backup-Passwort eingeben"));
    form->addRow(quendal::tr("Passwort:"), password_);
    layout->addLayout(form);

    busy_ = new QProgressBar(dialog_->card());
    // A range of 0 to 0 turns the bar into a moving busy indicator, as the upload announces only
    // that sending began, not how far it is.
    busy_->setRange(0, 0);
    busy_->setTextVisible(false);
    busy_->hide();
    layout->addWidget(busy_);
    status_ = new QLabel(dialog_->card());
    status_->setTextFormat(Qt::PlainText);
    status_->hide();
    layout->addWidget(status_);
    layout->addStretch(1);

    auto* buttons = new QHBoxLayout();
    cancel_button_ = dialog_->make_button(quendal::tr("Abbrechen"));
    restore_ = dialog_->make_button(quendal::tr("Wiederherstellen"), true);
    cancel_button_->setFixedHeight(48);
    restore_->setFixedHeight(48);
    buttons->addWidget(cancel_button_);
    buttons->addWidget(restore_);
    layout->addLayout(buttons);

    connect(browse_button, &QPushButton::clicked, this, &BackupRestoreDialog::browse);
    connect(cancel_button_, &QPushButton::clicked, dialog_, &QDialog::reject);
    connect(restore_, &QPushButton::clicked, this, &BackupRestoreDialog::restore);
}

BackupRestoreDialog::~BackupRestoreDialog()
{
    // The worker holds its own share of the flag, so it can still read it after this object is
    // gone and stop the upload.
    cancel_->store(true);
    delete dialog_;
}

QDialog* BackupRestoreDialog::dialog() const
{
    return dialog_;
}

int BackupRestoreDialog::exec()
{
    return dialogs::run_modal(dialog_);
}

void BackupRestoreDialog::browse()
{
    const QString file = dialogs::open_file(dialog_, quendal::tr("Backup-Datei auswählen"), backup::default_folder(),
                                            quendal::tr("Backup Files (*.quendal *.enc);;All Files (*)"));
    // A dismissed file picker returns an empty path, which keeps the earlier choice.
    if (!file.isEmpty())
        file_->setText(file);
}

void BackupRestoreDialog::set_running(bool running)
{
    // The flag and the widgets change together here, so the close guard and the buttons cannot
    // disagree.
    running_ = running;
    restore_->setEnabled(!running);
    cancel_button_->setEnabled(!running);
    busy_->setVisible(running);
    status_->setVisible(running);
    restore_->setText(running ? quendal::tr("Wiederherstellung läuft...") : quendal::tr("Wiederherstellen"));
}

void BackupRestoreDialog::restore()
{
    // restore() is public, so the disabled button alone would not keep out a second call.
    if (running_)
        return;
    if (file_->text().isEmpty())
        return msg::warning(dialog_, quendal::tr("Bitte wählen Sie eine Backup-Datei aus."), quendal::tr("Fehler"));
    if (password_->text().isEmpty())
        return msg::warning(dialog_, quendal::tr("Bitte geben Sie das Backup-Passwort ein."), quendal::tr("Fehler"));
    if (!msg::ask(dialog_, quendal::tr("Backup wiederherstellen"),
                  quendal::tr("Möchten Sie das Backup wirklich wiederherstellen?") + QStringLiteral("\n\n")
                      + quendal::tr("Achtung: Alle aktuellen Daten werden überschrieben!"),
                  QMessageBox::NoButton))
        return;
    // Set before the worker starts, so the card cannot be closed between the confirmation and the
    // first byte sent.
    set_running(true);
    status_->setText(quendal::tr("Backup wird wiederhergestellt..."));
    // The worker gets copies because widgets may only be read on the GUI thread.
    const QString file = file_->text(), password = password_->text();
    const auto cancel = cancel_;
    QPointer<QLabel> status(status_);
    QPointer<BackupRestoreDialog> self(this);
    WorkerKeeper::instance().run<Answer>(
        this,
        [file, password, cancel, status, self] {
            return backup::upload(QStringLiteral("admin/backup/restore"), file, password,
                                  backup::timeout(backup::kRestoreTimeout), QStringLiteral("backup.quendal"),
                                  cancel.get(), [status, self] {
                                      WorkerKeeper::post_to_gui([status, self] {
                                          // This closure may run late, after the answer has been
                                          // handled or the dialog deleted; the checks keep it from
                                          // touching a dead label or overwriting the text of a
                                          // finished run.
                                          if (self && status && self->running())
                                              status->setText(quendal::tr("Daten werden hochgeladen..."));
                                      });
                                  });
        },
        [this](Answer a) {
            // Leaving the running state first lets the user close the card again after either
            // result.
            set_running(false);
            // Status 200 is not enough: a body such as {"success": false, "message": "..."} goes
            // on to the failure box.
            if (a.ok() && json_truthy(a.object().value(QStringLiteral("success")))) {
                msg::info(dialog_, backup::restore_success_text(a, false), quendal::tr("Erfolgreich"));
                Q_EMIT finished();
                dialog_->accept();
                return;
            }
            // After a failure the card stays open with file and password still filled in, ready
            // for another try.
            backup::show_restore_failure(dialog_, a);
            Q_EMIT finished();
        });
}

} // namespace quendal
