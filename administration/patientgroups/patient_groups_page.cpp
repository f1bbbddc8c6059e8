/*
 * Lists the patient groups and lets the user create, edit and delete them. A worker reads the list
 * and prepares its rows, which the page then adds in portions across turns of the event loop;
 * load_token_ stops a read or a filling that a newer one has replaced. Creating and editing run
 * through a modal PatientGroupDialog, which performs the write itself and is accepted when that
 * succeeds, while deleting is sent by the page. After a successful write, written() reads the list
 * again, so the rows always come from the server and are not patched locally. The dialog has to be
 * given set_creation() or set_route() before it is shown, otherwise saving merely closes it.
 */
#include "administration/patientgroups/patient_groups_page.h"
#include "core/ui/load_slot.h"

#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/net/direct_api.h"
#include "core/net/servcon.h"
#include "core/ui/confirmed_save.h"
#include "core/ui/dialogs.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace quendal {

namespace {

// A number is written as an integer, so 12 gives "12"; null, a missing key, booleans, arrays and
// objects give an empty text.
QString text_of(const QJsonValue& v)
{
    if (v.isString())
        return v.toString();
    if (v.isDouble())
        return QString::number(v.toInteger());
    return {};
}

// The answer of a write: whether it succeeded and, if not, what to show.
struct WriteResult {
    bool ok = false;
    QString error;
};

// Only a confirmed write counts; a refusal shows the server's detail (else
// "Fehler <status>"), anything else the request layer's text.
WriteResult write_result(const servcon::ApiReply& out)
{
    if (out.ok)
        return {true, {}};
    // The order of the tests matters: status 0 means no answer at all and must be handled before
    // the test for values below 400, which it would also pass.
    if (out.http_status == 0)
        return {false, direct::unreachable_text()};
    // A status below 400 that is still not ok is no refusal, so there is no server detail to look
    // for.
    if (out.http_status < 400)
        return {false, out.error()};
    // detail_text() takes an HttpResponse, so status and raw body are put back into one.
    HttpResponse refused;
    refused.status = out.http_status;
    refused.content = out.raw;
    return {false, direct::detail_text(refused)};
}

} // namespace

namespace patient_groups {

// Empty parts leave no separator behind: name "Haus A", address "Weg 1" and a blank contact give
// "Haus A  |  Weg 1".
QString row_text(const QJsonObject& group)
{
    QString text = text_of(group.value(QStringLiteral("name")));
    for (const char* key : {"address", "contact_person"}) {
        const QString part = text_of(group.value(QLatin1String(key))).trimmed();
        if (!part.isEmpty())
            text += QStringLiteral("  |  ") + part;
    }
    return text;
}

// Blank input becomes JSON null instead of "", so clearing a field sends an explicit null; "  Weg
// 1 " is sent as "Weg 1".
QJsonValue optional_text(const QString& text)
{
    const QString t = text.trimmed();
    return t.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(t);
}

} // namespace patient_groups

// ---- dialog ----

PatientGroupDialog::PatientGroupDialog(QWidget* parent, const QJsonObject& group, const QString& mode)
    : unsaved::InputDialog(parent), group_(group)
{
    setWindowTitle(quendal::tr("Patientengruppe ")
                   + (mode == QLatin1String("edit") ? QStringLiteral("bearbeiten") : QStringLiteral("erstellen")));
    setModal(true);
    setMinimumWidth(500);
    auto* outer = new QVBoxLayout(this);
    auto* form = new QFormLayout();
    const auto line = [this](const QString& placeholder) {
        auto* e = new QLineEdit(this);
        e->setPlaceholderText(placeholder);
        return e;
    };
    name_ = line(quendal::tr("z.B. Altenheim Sonnenschein"));
    address_ = line(quendal::tr("Adresse der Einrichtung"));
    contact_ = line(quendal::tr("Ansprechpartner"));
    phone_ = line(quendal::tr("Telefonnummer"));
    description_ = new QPlainTextEdit(this);
    description_->setPlaceholderText(quendal::tr("Beschreibung / Notizen"));
    description_->setMaximumHeight(100);
    form->addRow(quendal::tr("Name:"), name_);
    form->addRow(quendal::tr("Adresse:"), address_);
    form->addRow(quendal::tr("Kontakt:"), contact_);
    form->addRow(quendal::tr("Telefon:"), phone_);
    form->addRow(quendal::tr("Beschreibung:"), description_);
    outer->addLayout(form);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    auto* cancel = new QPushButton(quendal::tr("Abbrechen"), this);
    save_ = new QPushButton(quendal::tr("Speichern"), this);
    save_->setDefault(true);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(save_, &QPushButton::clicked, this, &PatientGroupDialog::save);
    buttons->addWidget(cancel);
    buttons->addWidget(save_);
    outer->addLayout(buttons);
    // The fields are filled before watch_user_edits() starts, so this filling is not among the
    // edits it watches.
    load_data();
    watch_user_edits();
}

// Fills the fields from group_, both when the dialog is built and when save() receives the stored
// record; whoever replaces group_ must call this afterwards.
void PatientGroupDialog::load_data()
{
    name_->setText(text_of(group_.value(QStringLiteral("name"))));
    address_->setText(text_of(group_.value(QStringLiteral("address"))));
    contact_->setText(text_of(group_.value(QStringLiteral("contact_person"))));
    phone_->setText(text_of(group_.value(QStringLiteral("contact_phone"))));
    description_->setPlainText(text_of(group_.value(QStringLiteral("description"))));
}

void PatientGroupDialog::save()
{
    // A name of nothing but spaces counts as empty, since get_data() would trim it away.
    if (name_->text().trimmed().isEmpty()) {
        msg::error(this, quendal::tr("Bitte geben Sie einen Namen ein."), quendal::tr("Fehler"));
        return;
    }
    // Without set_creation() or set_route() there is nothing to write: the dialog just closes as
    // accepted and the caller can read get_data().
    if (!make_) {
        accept();
        return;
    }
    // A second save during a running write would send the data twice.
    if (busy_)
        return;
    // Has to come before the creation below, because set_route() fills make_ too.
    if (route_) {
        // Pairs each key of get_data() with the label shown to the user; a new field needs an
        // entry here as well as in get_data() and load_data().
        const edit::Fields fields{{QStringLiteral("name"), quendal::tr("Name")},
                                  {QStringLiteral("address"), quendal::tr("Adresse")},
                                  {QStringLiteral("contact_person"), quendal::tr("Ansprechpartner")},
                                  {QStringLiteral("contact_phone"), quendal::tr("Telefon")},
                                  {QStringLiteral("description"), quendal::tr("Beschreibung")}};
        dialogs::accept_when_edited(
            this, edit_, get_data(), *route_, fields,
            [this](bool busy) {
                busy_ = busy;
                save_->setEnabled(!busy);
            },
            [this](const QJsonObject& stored) {
                // The order is fixed: load_data() reads group_, and get_data() reads the fields
                // that load_data() has just filled. The editing thus starts again from the stored
                // record.
                group_ = stored;
                load_data();
                edit_.open(group_, get_data());
            },
            [this](const servcon::ApiReply& reply) {
                // Works on a copy, because replace() changes the string in place and failure_ must
                // keep its {0} for the next failed attempt.
                msg::critical(this, quendal::tr("Fehler"),
                              QString(failure_).replace(QStringLiteral("{0}"), write_result(reply).error));
            });
        return;
    }
    // The creation is built anew from the current fields on each save, so input corrected after a
    // failure is what gets sent.
    dialogs::accept_when_created(
        this, make_(get_data()),
        [this](bool busy) {
            busy_ = busy;
            save_->setEnabled(!busy);
        },
        [this](const servcon::ApiReply& reply) {
            msg::critical(this, quendal::tr("Fehler"), QString(failure_).replace(QStringLiteral("{0}"), write_result(reply).error));
        });
}

void PatientGroupDialog::set_creation(Make make, const QString& failure)
{
    make_ = std::move(make);
    failure_ = failure;
}

// Call it after the constructor has filled the fields and before the user types, because the state
// of the fields at this moment is taken as the starting point.
void PatientGroupDialog::set_route(const edit::Route& route, const QString& failure)
{
    route_ = route;
    // Never used for writing, but it must not be empty: save() treats an empty make_ as a dialog
    // that writes nothing.
    make_ = [](const QJsonObject&) { return edit::Creation{}; }; // the route writes
    failure_ = failure;
    // get_data() trims and turns blanks into null, so it can differ from group_ although nobody
    // typed; that is why both are handed over.
    edit_.open(group_, get_data());
}

// The name is always sent as a string, which save() has checked for content; the other four may be
// null.
QJsonObject PatientGroupDialog::get_data() const
{
    return QJsonObject{{QStringLiteral("name"), name_->text().trimmed()},
                       {QStringLiteral("address"), patient_groups::optional_text(address_->text())},
                       {QStringLiteral("contact_person"), patient_groups::optional_text(contact_->text())},
                       {QStringLiteral("contact_phone"), patient_groups::optional_text(phone_->text())},
                       {QStringLiteral("description"), patient_groups::optional_text(description_->toPlainText())}};
}

// ---- page ----

PatientGroupsSettingsUI::PatientGroupsSettingsUI(QWidget* parent, const QVariantMap& args)
    : QWidget(parent), look_(settings_host::look(args))
{
    auto* outer = new QVBoxLayout(this);
    auto* head = new QHBoxLayout();
    auto* title = new QLabel(quendal::tr("Patientengruppen"), this);
    title->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: bold;"));
    auto* subtitle = new QLabel(quendal::tr("(Altenheime, Pflegeeinrichtungen, etc.)"), this);
    subtitle->setStyleSheet(QStringLiteral("color: grey;"));
    new_ = new QPushButton(quendal::tr("+ Neue Gruppe"), this);
    head->addWidget(title);
    head->addWidget(subtitle);
    head->addStretch();
    head->addWidget(new_);
    outer->addLayout(head);

    // "Wird geladen …" until the first list came; a failed read says why
    // with "Erneut laden", and the rows shown stay.
    slot_ = new LoadSlot(this);
    load_status_ = slot_->findChild<QLabel*>();
    outer->addWidget(slot_);
    // A retry takes the same way as any other reload.
    connect(slot_, &LoadSlot::retry, this, &PatientGroupsSettingsUI::load_groups);
    list_ = new QListWidget(this);
    list_->setUniformItemSizes(true); // one line each: no row measured on its own
    outer->addWidget(list_, 1);

    auto* foot = new QHBoxLayout();
    edit_ = new QPushButton(quendal::tr("Bearbeiten"), this);
    delete_ = new QPushButton(quendal::tr("Löschen"), this);
    delete_->setStyleSheet(QStringLiteral("color: #DC3545;"));
    foot->addStretch();
    foot->addWidget(edit_);
    foot->addWidget(delete_);
    outer->addLayout(foot);

    connect(new_, &QPushButton::clicked, this, &PatientGroupsSettingsUI::create_group);
    connect(edit_, &QPushButton::clicked, this, &PatientGroupsSettingsUI::edit_group);
    connect(delete_, &QPushButton::clicked, this, &PatientGroupsSettingsUI::delete_group);
    // The signal's item argument is dropped; edit_group() works on the current row.
    connect(list_, &QListWidget::itemDoubleClicked, this, &PatientGroupsSettingsUI::edit_group);
    // Last, since load_groups() uses list_ and slot_.
    load_groups();
}

namespace {

// Rows added per turn of the event loop: a practice with a great many groups
// fills its list without holding the window.
constexpr int kRowsPerTurn = 500;

} // namespace

// Passed as a shared pointer from the worker to the page and on through the turns of fill(), so a
// long list is not copied on the way.
struct PatientGroupsSettingsUI::Rows {
    servcon::ApiReply read;
    QList<QPair<QString, QJsonObject>> rows; // text and group, made on the worker
};

void PatientGroupsSettingsUI::load_groups()
{
    // Taking a new token outdates both an earlier read still under way and an earlier filling not
    // yet finished.
    const quint64 token = load_token_.next();
    // A reload over rows already shown runs quietly; the loading text appears for an empty list or
    // to replace an earlier failure.
    if (list_->count() == 0 || slot_->state() == LoadSlot::State::Failed)
        slot_->loading();
    QPointer<PatientGroupsSettingsUI> self(this);
    WorkerKeeper::instance().run<std::shared_ptr<Rows>>(
        this,
        [] {
            auto out = std::make_shared<Rows>();
            out->read = servcon::send_request("GET", QStringLiteral("patient-groups")).expect(servcon::Expect::Array);
            if (out->read.ok) {
                const QJsonArray groups = out->read.value.toArray();
                // An upper bound, as entries that are not objects are skipped.
                out->rows.reserve(groups.size());
                for (const QJsonValue& v : groups)
                    if (v.isObject())
                        out->rows.append({patient_groups::row_text(v.toObject()), v.toObject()});
                out->read.value = QJsonValue(); // the rows hold it now
            }
            return out;
        },
        [self, token](std::shared_ptr<Rows> read) {
            // Covers a closed page as well as an answer that a newer load_groups() has overtaken.
            if (!self || !self->load_token_.is_current(token))
                return;
            // A failed read keeps the rows shown and says so.
            if (!read->read.ok) {
                self->slot_->failed(read->read.error());
                // Sent after a failure too, so a listener waiting for the end of the read is not
                // left hanging.
                Q_EMIT self->groups_loaded();
                return;
            }
            self->slot_->done();
            // The old rows stay visible until the new ones are here.
            self->list_->clear();
            self->fill(token, std::move(read), 0);
        });
}

// Adds one portion and schedules the next. With 1200 rows the turns cover 0–499, 500–999 and
// 1000–1199, and the third emits groups_loaded; an empty list emits it in the first turn.
void PatientGroupsSettingsUI::fill(quint64 token, std::shared_ptr<Rows> rows, qsizetype from)
{
    // Checked on every turn, because a reload can start between two of them; without it, old rows
    // would be mixed into the newly cleared list.
    if (!load_token_.is_current(token))
        return; // a newer read fills the list
    const qsizetype to = std::min<qsizetype>(rows->rows.size(), from + kRowsPerTurn);
    for (qsizetype i = from; i < to; ++i) {
        // Constructed with list_ as parent, the item is appended to the list and owned by it.
        auto* item = new QListWidgetItem(rows->rows.at(i).first, list_);
        // The whole group travels with its row, so selected() needs no lookup by index or name.
        item->setData(Qt::UserRole, rows->rows.at(i).second);
    }
    if (to < rows->rows.size()) {
        // A zero timer lets pending input and painting go first. The page is its context object,
        // so no further turn runs once the page is gone.
        QTimer::singleShot(0, this, [this, token, rows = std::move(rows), to]() mutable { fill(token, std::move(rows), to); });
        return;
    }
    Q_EMIT groups_loaded();
}

// Gives an empty object when no row is current; callers test isEmpty() for that.
QJsonObject PatientGroupsSettingsUI::selected() const
{
    const QListWidgetItem* item = list_->currentItem();
    return item ? item->data(Qt::UserRole).toJsonObject() : QJsonObject();
}

void PatientGroupsSettingsUI::set_busy(bool busy)
{
    busy_ = busy;
    for (QPushButton* b : {new_, edit_, delete_})
        b->setEnabled(!busy);
}

// The dialog lives on the stack while run_modal() runs; its result tells whether the creation was
// confirmed.
void PatientGroupsSettingsUI::create_group()
{
    PatientGroupDialog dialog(this, {}, QStringLiteral("create"));
    dialog.set_creation(
        [](const QJsonObject& group) {
            // The POST data comes from the dialog; the list read and the two key names go to the
            // creation helper along with it.
            return edit::post_creation(
                QStringLiteral("patient-groups"), group,
                [] { return servcon::send_request("GET", QStringLiteral("patient-groups")).expect(servcon::Expect::Array); },
                {QStringLiteral("name"), QStringLiteral("address")});
        },
        quendal::tr("Fehler beim Erstellen:\n{0}"));
    if (dialogs::run_modal(&dialog) != QDialog::Accepted) {
        load_groups(); // a creation left unclear may be there
        return;
    }
    written(quendal::tr("Patientengruppe wurde erstellt."));
}

void PatientGroupsSettingsUI::edit_group()
{
    const QJsonObject group = selected();
    if (group.isEmpty()) {
        settings_host::show_message(this, quendal::tr("Hinweis"), quendal::tr("Bitte wählen Sie eine Gruppe aus."));
        return;
    }
    PatientGroupDialog dialog(this, group, QStringLiteral("edit"));
    // The id becomes part of the path: 7 gives "patient-groups/7". The route below receives the
    // same id as its raw JSON value, next to the list it belongs to.
    const QString endpoint = QStringLiteral("patient-groups/%1").arg(group.value(QStringLiteral("id")).toInteger());
    dialog.set_route(dialogs::listed_record_route(QStringLiteral("patient-groups"), group.value(QStringLiteral("id")), endpoint),
                     quendal::tr("Fehler beim Aktualisieren:\n{0}"));
    if (dialogs::run_modal(&dialog) != QDialog::Accepted)
        return;
    written(quendal::tr("Patientengruppe wurde aktualisiert."));
}

// Shared ending of all three writes. The reload is merely started here, so write_finished does not
// mean that the list is up to date; groups_loaded tells that.
void PatientGroupsSettingsUI::written(const QString& success)
{
    load_groups();
    settings_host::show_message(this, quendal::tr("Erfolg"), success);
    Q_EMIT write_finished(true);
}

void PatientGroupsSettingsUI::delete_group()
{
    const QJsonObject group = selected();
    if (group.isEmpty()) {
        settings_host::show_message(this, quendal::tr("Hinweis"), quendal::tr("Bitte wählen Sie eine Gruppe aus."));
        return;
    }
    // The name is put in after translation, so the lookup key stays the same for every group.
    const QString question = quendal::tr("Möchten Sie die Gruppe '{0}' wirklich löschen?\nDie Patienten-Zuordnung "
                                         "wird entfernt.")
                                 .replace(QStringLiteral("{0}"), text_of(group.value(QStringLiteral("name"))));
    if (!msg::ask(this, quendal::tr("Gruppe löschen"), question, QMessageBox::NoButton))
        return;
    remove(QStringLiteral("patient-groups/%1").arg(group.value(QStringLiteral("id")).toInteger()));
}

void PatientGroupsSettingsUI::remove(const QString& endpoint)
{
    set_busy(true);
    QPointer<PatientGroupsSettingsUI> self(this);
    // The endpoint is captured by value and nothing of the page is touched on the worker, as the
    // page may be gone before the DELETE ends.
    WorkerKeeper::instance().run<WriteResult>(
        this, [endpoint] { return write_result(servcon::send_request("DELETE", endpoint)); },
        [self](WriteResult r) {
            if (!self)
                return;
            // The buttons are released on both outcomes, and before any message is shown.
            self->set_busy(false);
            if (r.ok) {
                self->written(quendal::tr("Patientengruppe wurde gelöscht."));
                return;
            }
            // After a failure the list is left as it is and the server's reason is shown in place
            // of {0}.
            settings_host::show_message(self, quendal::tr("Fehler"),
                                        quendal::tr("Fehler beim Löschen:\n{0}").replace(QStringLiteral("{0}"), r.error),
                                        QStringLiteral("critical"));
            Q_EMIT self->write_finished(false);
        });
}

} // namespace quendal
