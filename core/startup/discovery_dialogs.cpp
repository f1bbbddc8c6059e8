/*
 * Builds the modal cards through which server discovery asks or informs the user, and packs them
 * into the callbacks of a Chooser. Each constructor lays out its widgets and wires the buttons;
 * exec() then blocks until the dialog is accepted or rejected, and the caller reads the result
 * from the dialog while it is still on the stack. A cancelled choice or entry becomes nullopt. The
 * picker can also switch the client and remember the address itself, while the entry dialog hands
 * out an address only after a probe on a worker thread has confirmed it.
 */
#include "core/startup/discovery_dialogs.h"

#include "core/shell/appearance.h"
#include "core/clock.h"
#include "core/i18n/i18n.h"
#include "core/ui/labels.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSvgRenderer>
#include <QVBoxLayout>

#include <cstdio>

namespace quendal::discovery {
namespace {


QLabel* centred_label(const QString& text, QWidget* parent)
{
    QLabel* l = wrapped_label(text, parent);
    l->setAlignment(Qt::AlignCenter);
    return l;
}

// The 18 px set here is only a starting size: UnreachableDialog enlarges the returned label for
// its heading.
QLabel* subtitle(const QString& text, QWidget* parent)
{
    QLabel* l = wrapped_label(text, parent);
    l->setAlignment(Qt::AlignCenter);
    QFont f = l->font();
    f.setPixelSize(18);
    l->setFont(f);
    return l;
}

// Product name, subtitle and the large logo: the header of the selection
// and entry dialogs.
void big_header(CardDialog* dialog, const QString& sub)
{
    auto* layout = qobject_cast<QVBoxLayout*>(dialog->card()->layout());
    // Index 1 puts the subtitle directly after the first item of the card's own layout, ahead of
    // whatever follows. With another kind of layout the cast gives null and the dialog simply has
    // no subtitle.
    if (layout)
        layout->insertWidget(1, subtitle(sub, dialog->card()));
    const QPixmap pixmap = CardDialog::logo_pixmap(QSize(480, 120), dialog->devicePixelRatioF());
    if (!pixmap.isNull())
        dialog->logo_label()->setPixmap(pixmap);
}

// Works on the frame including the window decoration, because move() positions the frame's corner.
// A 520x580 frame on an available area of 1920x1040 at (0,0) has its centre moved to (959,519), so
// its corner lands at (700,230).
void centre_on_screen(QWidget* w)
{
    QScreen* screen = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    QRect frame = w->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    w->move(frame.topLeft());
}

QString status_style(const char* colour)
{
    return QStringLiteral("color: %1;").arg(QLatin1String(colour));
}

} // namespace

// ---- ServerSelection

ServerSelection::ServerSelection(const QStringList& servers, QWidget* parent, bool apply)
    : CardDialog(parent), apply_(apply)
{
    setWindowTitle(quendal::tr("{app} - Server Auswahl"));
    setModal(true);
    setMinimumSize(520, 580);
    big_header(this, quendal::tr("Server Auswahl"));

    content()->addWidget(centred_label(quendal::tr("Mehrere Server sind verfügbar.\nBitte wählen Sie den Server aus, mit dem\nSie sich verbinden möchten:"), card()));
    content()->addWidget(wrapped_label(quendal::tr("Verfügbare Server:"), card()));
    list_ = new QListWidget(card());
    list_->setMinimumHeight(120);
    list_->addItems(servers);
    // The preselected first row lets Enter connect at once. An empty list has no current item, and
    // on_connect then does nothing.
    if (list_->count() > 0)
        list_->setCurrentRow(0);
    content()->addWidget(list_);

    auto* row = new QHBoxLayout;
    cancel_ = make_button(quendal::tr("Abbrechen"));
    connect_ = make_button(quendal::tr("Verbinden"), true);
    connect_->setDefault(true);
    connect_->setAutoDefault(true);
    // An auto-default button takes over Enter while it has the focus; switching that off keeps
    // Enter on "Verbinden".
    cancel_->setAutoDefault(false);
    row->addWidget(cancel_);
    row->addWidget(connect_);
    content()->addLayout(row);

    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(connect_, &QPushButton::clicked, this, &ServerSelection::on_connect);
}

void ServerSelection::showEvent(QShowEvent* event)
{
    CardDialog::showEvent(event);
    // Done at show time because the constructor only sets a minimum size; the layout may have made
    // the dialog larger by now.
    centre_on_screen(this);
}

void ServerSelection::on_connect()
{
    QListWidgetItem* item = list_->currentItem();
    // Current and selected are separate states in Qt: Ctrl+click can deselect a row that stays
    // current. Such a row does not count as a choice.
    if (!item || !item->isSelected())
        return;
    selected_ = item->text();
    if (apply_) {
        QString error;
        // A failed write is only reported on stdout and the dialog still accepts, since
        // select_server has switched the client anyway. What is lost is the remembered address for
        // the next start.
        if (!select_server(selected_, &error)) {
            std::fputs(QStringLiteral("Could not save server IP: %1\n").arg(error).toUtf8().constData(), stdout);
            std::fflush(stdout);
        }
    }
    accept();
}

// ---- ServerEntryDialog

ServerEntryDialog::ServerEntryDialog(QWidget* parent) : CardDialog(parent)
{
    setWindowTitle(quendal::tr("{app} - Server nicht gefunden"));
    setModal(true);
    setMinimumSize(520, 650);
    big_header(this, quendal::tr("Server nicht gefunden"));

    content()->addWidget(centred_label(quendal::tr("Es konnte kein {app}-Server im\nlokalen Netzwerk gefunden werden.\n\nBitte geben Sie die Server-IP-Adresse\nmanuell ein:"), card()));
    content()->addWidget(wrapped_label(quendal::tr("Server-IP-Adresse:"), card()));
    input_ = new QLineEdit(card());
    input_->setPlaceholderText(quendal::tr("z.B. 192.168.1.100"));
    input_->setMinimumHeight(36);
    content()->addWidget(input_);
    content()->addWidget(wrapped_label(quendal::tr("Standard-Port: {0}").replace(QStringLiteral("{0}"), QString::number(port())), card()));
    status_ = wrapped_label(QString(), card());
    // Hidden until the first message; set_status shows it.
    status_->hide();
    content()->addWidget(status_);

    auto* row = new QHBoxLayout;
    quit_ = make_button(quendal::tr("Beenden"));
    connect_ = make_button(quendal::tr("Verbinden"), true);
    connect_->setDefault(true);
    quit_->setAutoDefault(false);
    row->addWidget(quit_);
    row->addWidget(connect_);
    content()->addLayout(row);

    connect(quit_, &QPushButton::clicked, this, &QDialog::reject);
    connect(connect_, &QPushButton::clicked, this, &ServerEntryDialog::on_connect);
    connect(input_, &QLineEdit::returnPressed, this, &ServerEntryDialog::on_connect);
    input_->setFocus();
}

void ServerEntryDialog::showEvent(QShowEvent* event)
{
    CardDialog::showEvent(event);
    centre_on_screen(this);
    input_->setFocus();
}

void ServerEntryDialog::set_status(const QString& text, const char* colour)
{
    status_->setText(text);
    status_->setStyleSheet(status_style(colour));
    status_->show();
}

// Selects the whole text so that the next keystroke replaces the refused address.
void ServerEntryDialog::refocus()
{
    input_->setFocus();
    input_->selectAll();
}

void ServerEntryDialog::on_connect()
{
    // One probe at a time. Disabling the button does not stop returnPressed of the input field, so
    // the flag has to guard this slot as well.
    if (probing_)
        return;
    const QString host = input_->text().trimmed();
    if (host.isEmpty()) {
        set_status(quendal::tr("⚠️ Bitte geben Sie eine Server-IP-Adresse ein."), "#e67e22");
        input_->setFocus();
        return;
    }
    if (!is_valid_host(host)) {
        set_status(quendal::tr("❌ {0} ist keine gültige Server-Adresse.\nBitte geben Sie eine IP-Adresse oder einen Rechnernamen ein.")
                       .replace(QStringLiteral("{0}"), host),
                   "#e74c3c");
        refocus();
        return;
    }
    set_status(quendal::tr("🔄 Verbindung wird getestet..."), "#3498db");
    probing_ = true;
    connect_->setEnabled(false);
    // The token marks this probe as the latest one; an answer carrying an older token is dropped
    // below.
    const quint64 token = job_.next();
    const auto timeout = std::chrono::milliseconds(interval_ms(MANUAL_PROBE_TIMEOUT, 5000));
    // The first function runs on the worker thread, so it captures only copies of the host and the
    // time-out and must not touch the dialog. The second one updates widgets.
    WorkerKeeper::instance().run<Probe>(
        this, [host, timeout] { return probe_identity(host, timeout); },
        [this, host, token](Probe probe) {
            if (job_.is_current(token))
                on_probe(host, probe);
        });
}

// Ends the state on_connect began, whatever the outcome. Only a confirmed server closes the
// dialog; every other result leaves a message and the input ready for another try.
void ServerEntryDialog::on_probe(const QString& host, const Probe& probe)
{
    probing_ = false;
    connect_->setEnabled(true);
    switch (probe.identity) {
    case Identity::Confirmed:
        set_status(quendal::tr("✅ Server gefunden! Verbinde..."), "#27ae60");
        // Set before accept(), because the caller reads address() as soon as exec() returns.
        address_ = host;
        accept();
        return;
    case Identity::NotQuendal:
        set_status(quendal::tr("❌ Der Server unter {0} ist kein {app}-Server.").replace(QStringLiteral("{0}"), host),
                   "#e74c3c");
        break;
    case Identity::NotJson:
        set_status(quendal::tr("❌ Der Server unter {0} hat keine gültige Antwort gesendet.")
                       .replace(QStringLiteral("{0}"), host),
                   "#e74c3c");
        break;
    case Identity::HttpStatus:
        set_status(quendal::tr("❌ Verbindungsfehler: HTTP Status {0}").replace(QStringLiteral("{0}"), QString::number(probe.status)),
                   "#e74c3c");
        break;
    // Refusal, time-out and other failures share one message; probe.error is not shown.
    case Identity::NoConnection:
    case Identity::Timeout:
    case Identity::Failed:
        set_status(quendal::tr("❌ Keine Verbindung zu {0} möglich.\nIst der Server erreichbar?")
                       .replace(QStringLiteral("{0}"), host),
                   "#e74c3c");
        break;
    }
    refocus();
}

// ---- UnreachableDialog

UnreachableDialog::UnreachableDialog(const QString& local, const QString& vpn, QWidget* parent)
    : CardDialog(parent, false)
{
    setWindowTitle(quendal::tr("{app} - Server nicht erreichbar"));
    setModal(true);
    setMinimumSize(520, 500);

    auto* logo_label = new QLabel(card());
    logo_label->setAlignment(Qt::AlignCenter);
    const QPixmap pixmap = CardDialog::logo_pixmap(QSize(320, 80), devicePixelRatioF());
    if (!pixmap.isNull())
        logo_label->setPixmap(pixmap);
    content()->addWidget(logo_label);

    QLabel* heading = subtitle(quendal::tr("Server nicht erreichbar"), card());
    QFont f = heading->font();
    f.setPixelSize(22);
    f.setWeight(QFont::DemiBold);
    heading->setFont(f);
    content()->addWidget(heading);
    content()->addWidget(wrapped_label(quendal::tr("Beide konfigurierten Server sind nicht erreichbar:"), card()));
    // The addresses are inserted after translation, so a translated text has to keep its {0}.
    for (const QString& line : {quendal::tr("❌  Lokaler Server: {0}").replace(QStringLiteral("{0}"), local),
                                quendal::tr("❌  VPN Server: {0}").replace(QStringLiteral("{0}"), vpn)}) {
        QLabel* l = wrapped_label(line, card());
        l->setStyleSheet(status_style("#e74c3c"));
        content()->addWidget(l);
    }
    content()->addWidget(centred_label(quendal::tr("Es wird nun nach einem Server im\nlokalen Netzwerk gesucht.\n\nSie können die Server-IPs später\nin den Einstellungen anpassen."), card()));
    content()->addStretch(1);
    continue_ = make_button(quendal::tr("Weiter"), true);
    continue_->setDefault(true);
    content()->addWidget(continue_);
    connect(continue_, &QPushButton::clicked, this, &QDialog::accept);
}

void UnreachableDialog::showEvent(QShowEvent* event)
{
    CardDialog::showEvent(event);
    centre_on_screen(this);
}

// ---- the dialogs as discovery's chooser

Chooser dialog_chooser()
{
    Chooser c;
    // apply is false here: the dialog only returns the address, and switching the client is left
    // to the caller.
    c.select = [](const QStringList& servers) -> std::optional<QString> {
        ServerSelection dialog(servers, nullptr, false);
        if (dialog.exec() != QDialog::Accepted)
            return std::nullopt;
        return dialog.selected_server();
    };
    c.warn_unreachable = [](const QString& local, const QString& vpn) {
        UnreachableDialog dialog(local, vpn);
        // The result is ignored, so closing the dialog with Escape continues just like "Weiter".
        dialog.exec();
    };
    c.manual_entry = []() -> std::optional<QString> {
        ServerEntryDialog dialog;
        if (dialog.exec() != QDialog::Accepted)
            return std::nullopt;
        return dialog.address();
    };
    return c;
}

std::optional<QString> choose_server(const QStringList& servers, QWidget* parent)
{
    // apply is true here: on acceptance the client already points at the returned address.
    // Cancelling changes neither the client nor the remembered server.
    ServerSelection dialog(servers, parent, true);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return dialog.selected_server();
}

} // namespace quendal::discovery
