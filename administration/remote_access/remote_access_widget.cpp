/*
 * Shows the remote access state of this device and the practice's registered devices, and lets the
 * user register, renew, sign off or revoke. The remote_access functions turn JSON into texts and
 * button states without touching a widget. refresh() reads a Snapshot on a worker and passes it to
 * show(), which keeps it in last_, from where set_busy(false) derives the buttons. Every change
 * goes through act(), which runs it on a worker, hands its error text to a callback and then
 * refreshes. token_ drops the result of a refresh overtaken by a later refresh or action.
 */
#include "administration/remote_access/remote_access_widget.h"

#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/process/logging.h"
#include "core/startup/relay_device.h"
#include "core/startup/relay_register.h"
#include "core/time/datetime.h"
#include "core/ui/dialogs.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <memory>

namespace quendal {

namespace {

// Built on the first call; the language guarantees a single initialisation even if two threads
// make that call at once.
const Logger& remote_access_widget_log()
{
    static const Logger l("quendal.remote_access");
    return l;
}

QString what_text(const std::exception& e)
{
    return QString::fromUtf8(e.what());
}

} // namespace

namespace remote_access {

// Puts at most one line about the server before the lines about the device. The error is tested
// first because the status that refresh() builds after an exception holds nothing but "error", so
// "enabled" would be missing there. Example: an error "x" on an unregistered device gives "Server:
// x" and below it the line that the device is not registered.
QString status_text(const QJsonObject& info, const QJsonObject& status)
{
    QStringList lines;
    if (status.contains(QStringLiteral("error")))
        lines << QStringLiteral("Server: ") + json_text(status.value(QStringLiteral("error")));
    else if (!json_truthy(status.value(QStringLiteral("enabled"))))
        lines << QStringLiteral("Fernzugriff ist in dieser Praxis abgeschaltet (Admin).");
    else if (!json_truthy(status.value(QStringLiteral("relay_ready"))))
        lines << QStringLiteral("Der Praxis-Server ist noch nicht mit dem Relay verbunden.");
    if (info.value(QStringLiteral("registered")).toBool()) {
        // Both values go into one arg() call, so a device name that itself contains "%2" is not
        // replaced by the date.
        lines << QStringLiteral("Dieses Gerät ist registriert als „%1“, Zertifikat gültig bis %2.")
                     .arg(json_text(info.value(QStringLiteral("name"))),
                          date_shown(info.value(QStringLiteral("not_after"))));
        lines << (info.value(QStringLiteral("via_relay")).toBool() ? QStringLiteral("Verbunden über den Relay (unterwegs).")
                                                                   : QStringLiteral("Verbunden im Praxis-Netz."));
    } else {
        lines << QStringLiteral("Dieses Gerät ist nicht registriert.");
    }
    return lines.join(QLatin1Char('\n'));
}

// Registering needs a device that is not yet registered, is not connected over the relay and got a
// server status without an error. Renewing and signing off depend on the local registration alone,
// so they stay available when the server status could not be read.
ButtonStates button_states(const QJsonObject& info, const QJsonObject& status)
{
    const bool registered = info.value(QStringLiteral("registered")).toBool();
    ButtonStates b;
    b.register_device = !registered && !info.value(QStringLiteral("via_relay")).toBool()
        && !status.contains(QStringLiteral("error"));
    b.renew = registered;
    b.forget = registered;
    return b;
}

// Revoked wins over "this device", so the own device shows as "gesperrt" once it is revoked.
// Sharing is added to whichever state was chosen: revoked and shared gives "gesperrt, gemeinsam".
QString row_state(const QJsonObject& device, const QJsonValue& own_server_device_id)
{
    QString state;
    // The ids are compared as text. An empty own id matches nothing; otherwise a device without an
    // id would be marked as this one.
    const QString own = json_text(own_server_device_id);
    if (json_truthy(device.value(QStringLiteral("revoked"))))
        state = QStringLiteral("gesperrt");
    else if (!own.isEmpty() && json_text(device.value(QStringLiteral("id"))) == own)
        state = QStringLiteral("dieses Gerät");
    else
        state = QStringLiteral("aktiv");
    if (json_truthy(device.value(QStringLiteral("shared"))))
        state += QStringLiteral(", gemeinsam");
    return state;
}

QString date_shown(const QJsonValue& value)
{
    const QString text = json_text(value);
    if (text.isEmpty())
        return {};
    if (const std::optional<QDateTime> t = dates::parse_server_datetime(text))
        return t->toString(QStringLiteral("dd.MM.yyyy HH:mm"));
    // A text that does not parse is still shown, cut to date and minutes: "2031-04-05T14:30:00"
    // would become "2031-04-05T14:30".
    return text.left(16);
}

} // namespace remote_access

RemoteAccessWidget::RemoteAccessWidget(QWidget* parent, const QString& button_style) : QWidget(parent)
{
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    auto* heading = new QLabel(quendal::tr("Fernzugriff ohne VPN"), this);
    heading->setStyleSheet(QStringLiteral("font-size: 14px; font-weight: 600;"));
    v->addWidget(heading);
    auto* note = new QLabel(
        quendal::tr("Einmal im Praxis-Netz registrieren. Danach verbindet sich {app} außerhalb der Praxis automatisch "
                    "über den gesicherten Relay – ohne VPN. Nur registrierte Geräte kommen durch, Ihre Anmeldung "
                    "bleibt zusätzlich nötig."),
        this);
    note->setWordWrap(true);
    note->setStyleSheet(QStringLiteral("color: grey; font-size: 11px;"));
    v->addWidget(note);
    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("remoteAccessStatus"));
    status_->setTextFormat(Qt::PlainText); // device names come from the server
    status_->setWordWrap(true);
    v->addWidget(status_);

    // Buttons start disabled and are released by set_busy(false) after the first read. Capturing
    // the style by reference is fine because the lambda is used only inside the constructor.
    const auto button = [this, &button_style](const QString& text) {
        auto* b = new QPushButton(text, this);
        if (!button_style.isEmpty())
            b->setStyleSheet(button_style);
        b->setEnabled(false);
        return b;
    };
    auto* actions = new QHBoxLayout();
    register_ = button(QStringLiteral("Dieses Gerät registrieren"));
    renew_ = button(QStringLiteral("Zertifikat verlängern"));
    forget_ = button(QStringLiteral("Gerät hier abmelden"));
    for (QPushButton* b : {register_, renew_, forget_})
        actions->addWidget(b);
    actions->addStretch();
    v->addLayout(actions);

    table_ = new QTableWidget(0, 5, this);
    table_->setHorizontalHeaderLabels({quendal::tr("Gerät"), quendal::tr("Benutzer"), quendal::tr("Zuletzt"),
                                       quendal::tr("Gültig bis"), quendal::tr("Stand")});
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    // do_revoke() acts on one row, so no more than one can be selected.
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->verticalHeader()->setVisible(false);
    table_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    for (int c = 1; c < 5; ++c)
        table_->horizontalHeader()->setSectionResizeMode(c, QHeaderView::ResizeToContents);
    table_->setMaximumHeight(160);
    v->addWidget(table_);

    auto* list_actions = new QHBoxLayout();
    refresh_btn_ = button(QStringLiteral("Aktualisieren"));
    revoke_ = button(QStringLiteral("Ausgewähltes Gerät sperren"));
    list_actions->addWidget(refresh_btn_);
    list_actions->addWidget(revoke_);
    list_actions->addStretch();
    v->addLayout(list_actions);

    connect(register_, &QPushButton::clicked, this, &RemoteAccessWidget::do_register);
    connect(renew_, &QPushButton::clicked, this, &RemoteAccessWidget::do_renew);
    connect(forget_, &QPushButton::clicked, this, &RemoteAccessWidget::do_forget);
    connect(refresh_btn_, &QPushButton::clicked, this, &RemoteAccessWidget::refresh);
    connect(revoke_, &QPushButton::clicked, this, &RemoteAccessWidget::do_revoke);

    // Has to come last: refresh() disables all five buttons at once, so each must exist by now.
    refresh();
}

// Leaving the busy state computes the buttons from last_, so last_ must hold the new snapshot
// before this is called with false. Revoking is enabled even without a selection; do_revoke()
// checks for that itself.
void RemoteAccessWidget::set_busy(bool busy)
{
    busy_ = busy;
    if (busy) {
        for (QPushButton* b : {register_, renew_, forget_, refresh_btn_, revoke_})
            b->setEnabled(false);
        return;
    }
    const remote_access::ButtonStates b = remote_access::button_states(last_.info, last_.status);
    register_->setEnabled(b.register_device);
    renew_->setEnabled(b.renew);
    forget_->setEnabled(b.forget);
    refresh_btn_->setEnabled(true);
    revoke_->setEnabled(true);
}

void RemoteAccessWidget::refresh()
{
    set_busy(true);
    // Makes earlier refreshes stale, so of two that overlap only the later one reaches show(),
    // whichever finishes first.
    const quint64 token = token_.next();
    QPointer<RemoteAccessWidget> self(this);
    WorkerKeeper::instance().run<Snapshot>(
        this,
        [] {
            Snapshot s;
            // The order matters on failure: info is read first, so the device lines remain correct
            // when a server call throws. If only list_devices() throws, the status already read is
            // replaced by the error and the list stays empty.
            try {
                s.info = relay::info();
                s.status = relay::server_status();
                s.devices = relay::list_devices();
            } catch (const std::exception& e) {
                remote_access_widget_log().warning(QStringLiteral("Fernzugriff nicht lesbar: %1").arg(what_text(e)));
                s.status = QJsonObject{{QStringLiteral("error"), what_text(e)}};
            }
            return s;
        },
        [self, token](Snapshot s) {
            // A dropped result leaves the buttons disabled; the newer refresh, or the one that
            // follows the action, releases them.
            if (!self || !self->token_.is_current(token))
                return;
            self->show(s);
        });
}

void RemoteAccessWidget::show(const Snapshot& s)
{
    last_ = s;
    status_->setText(remote_access::status_text(s.info, s.status));
    const QJsonValue own = s.info.value(QStringLiteral("server_device_id"));
    // Removes the old rows with their items, and with them the selection.
    table_->setRowCount(0);
    for (const QJsonValue& v : s.devices) {
        const QJsonObject d = v.toObject();
        const int row = table_->rowCount();
        table_->insertRow(row);
        const QStringList cells{json_text(d.value(QStringLiteral("name"))),
                                json_text(d.value(QStringLiteral("user_name"))),
                                remote_access::date_shown(d.value(QStringLiteral("last_seen"))),
                                remote_access::date_shown(d.value(QStringLiteral("not_after"))),
                                remote_access::row_state(d, own)};
        for (int c = 0; c < cells.size(); ++c)
            table_->setItem(row, c, new QTableWidgetItem(cells[c]));
        // The id travels hidden in the first column, where do_revoke() picks it up.
        table_->item(row, 0)->setData(Qt::UserRole, d.value(QStringLiteral("id")).toVariant());
    }
    set_busy(false);
    Q_EMIT refreshed();
}

// The action reports success as an empty string and failure as a text or an exception. Exceptions
// are turned into texts on the worker, so done sees only a string.
void RemoteAccessWidget::act(std::function<QString()> action, std::function<void(const QString&)> done)
{
    set_busy(true);
    token_.invalidate(); // a refresh still out shows the state from before the action
    QPointer<RemoteAccessWidget> self(this);
    WorkerKeeper::instance().run<QString>(
        this,
        [action = std::move(action)] {
            try {
                return action();
            } catch (const relay::RemoteAccessError& e) {
                return e.message();
            } catch (const std::exception& e) {
                // An exception without a text needs a substitute, because an empty string would
                // count as success.
                return what_text(e).isEmpty() ? QStringLiteral("Unbekannter Fehler") : what_text(e);
            } catch (...) {
                return QStringLiteral("Unbekannter Fehler");
            }
        },
        [self, done = std::move(done)](QString error) {
            if (!self)
                return;
            done(error);
            // Checked again because done may show a message, and the widget can be destroyed
            // before it returns. The refresh runs after failures too and releases the buttons.
            if (self)
                self->refresh();
        });
}

void RemoteAccessWidget::do_register()
{
    auto* ask = new QInputDialog(this);
    ask->setWindowTitle(quendal::tr("Gerät registrieren"));
    ask->setLabelText(quendal::tr("Name dieses Geräts (z.B. „Laptop Dr. Weber“):"));
    ask->setTextValue(relay::host_name());
    // Deletes the dialog on each return; as a mere child it would stay until the widget itself
    // goes.
    const std::unique_ptr<QInputDialog> owner(ask);
    if (dialogs::run_modal(ask) != QDialog::Accepted)
        return;
    const QString name = ask->textValue().trimmed();
    // A blank name is passed on as no name at all, not as an empty string.
    std::optional<QString> given;
    if (!name.isEmpty())
        given = name;
    QPointer<RemoteAccessWidget> self(this);
    act(
        [given] {
            relay::register_device(given);
            return QString();
        },
        [self](const QString& error) {
            if (!error.isEmpty())
                msg::warning(self, error, quendal::tr("Fernzugriff"));
            else
                msg::info(self,
                          quendal::tr("Gerät registriert. Außerhalb der Praxis verbindet sich {app} ab dem nächsten "
                                      "Start automatisch über den Relay."),
                          quendal::tr("Fernzugriff"));
        });
}

void RemoteAccessWidget::do_renew()
{
    QPointer<RemoteAccessWidget> self(this);
    act(
        [] {
            relay::renew();
            return QString();
        },
        [self](const QString& error) {
            if (!error.isEmpty())
                msg::warning(self, quendal::tr("Verlängerung nicht möglich: {0}").replace(QStringLiteral("{0}"), error),
                             quendal::tr("Fernzugriff"));
            else
                msg::info(self, quendal::tr("Zertifikat verlängert."), quendal::tr("Fernzugriff"));
        });
}

// A failure is only logged; the refresh after the action then shows whether the device is still
// registered. The callback touches no widget and so needs no guarded pointer.
void RemoteAccessWidget::do_forget()
{
    if (!msg::ask(this, quendal::tr("Fernzugriff"),
                  quendal::tr("Dieses Gerät abmelden? Der Fernzugriff von hier aus ist danach gesperrt und muss im "
                              "Praxis-Netz neu registriert werden.")))
        return;
    act(
        [] {
            relay::forget();
            return QString();
        },
        [](const QString& error) {
            if (!error.isEmpty())
                remote_access_widget_log().warning(QStringLiteral("Abmelden fehlgeschlagen: %1").arg(error));
        });
}

void RemoteAccessWidget::do_revoke()
{
    const QList<QTableWidgetItem*> selected = table_->selectedItems();
    if (selected.isEmpty())
        return;
    // Whole rows are selected, so all selected items share one row and the first is enough.
    const int row = selected.first()->row();
    const QVariant id_value = table_->item(row, 0)->data(Qt::UserRole);
    // A missing or non-numeric id would convert to 0; the flag tells that apart from a real number
    // and stops the call.
    bool numeric = false;
    const qint64 id = id_value.toLongLong(&numeric);
    if (!numeric) {
        remote_access_widget_log().warning(QStringLiteral("Gerät ohne gültige Kennung: %1").arg(id_value.toString()));
        return;
    }
    const QString name = table_->item(row, 0)->text();
    if (!msg::ask(this, quendal::tr("Fernzugriff"), quendal::tr("Gerät „{0}“ sperren?").replace(QStringLiteral("{0}"), name)))
        return;
    QPointer<RemoteAccessWidget> self(this);
    // The text returned by revoke() serves directly as the error. Success brings no message, only
    // the refreshed table.
    act([id] { return relay::revoke(id); },
        [self](const QString& error) {
            if (!error.isEmpty())
                msg::warning(self, error, quendal::tr("Fernzugriff"));
        });
}

} // namespace quendal
