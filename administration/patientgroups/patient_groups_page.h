#pragma once

#include "core/edit/create_once.h"
#include "core/ui/unsaved_input.h"

#include "core/edit/record_edit.h"
#include "core/net/servcon.h"
#include "core/settings_host.h"
#include "core/worker_keeper.h"

#include <QDialog>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QVariantMap>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLineEdit;
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;

namespace quendal {

class LoadSlot;

namespace patient_groups {
// "<name>[  |  <address>][  |  <contact person>]".
QString row_text(const QJsonObject& group);
// A trimmed text, or null when it is empty.
QJsonValue optional_text(const QString& text);
} // namespace patient_groups

// Creates or edits one patient group (a nursing home, a residence). With a
// write it closes only once the server confirmed it; a failed write says so
// and keeps the dialog open with what was typed.
class PatientGroupDialog : public unsaved::InputDialog {
    Q_OBJECT
public:
    // The creation of `group` (through the creation helper).
    using Make = std::function<edit::Creation(const QJsonObject& group)>;

    explicit PatientGroupDialog(QWidget* parent = nullptr, const QJsonObject& group = {},
                                const QString& mode = QStringLiteral("create"));

    void load_data();
    // A new group: `make` builds its creation from get_data(); `failure`
    // holds "{0}" for the reason.
    void set_creation(Make make, const QString& failure);
    // An edited group saves through the save helper by `route`: only what
    // changed, after a look at the group as stored.
    void set_route(const edit::Route& route, const QString& failure);
    // With a blank name: a hint. Else accepts, after the write when one is set.
    void save();
    bool busy() const { return busy_; }
    // The record without id: name trimmed, empty optional texts as null.
    QJsonObject get_data() const;

    // For tests.
    QLineEdit* name_field() const { return name_; }
    QLineEdit* address_field() const { return address_; }
    QLineEdit* contact_field() const { return contact_; }
    QLineEdit* phone_field() const { return phone_; }
    QPlainTextEdit* description_field() const { return description_; }

private:
    QJsonObject group_;
    Make make_;
    QString failure_;
    std::optional<edit::Route> route_;
    edit::RecordEdit edit_;
    bool busy_ = false;
    QPushButton* save_ = nullptr;
    QLineEdit* name_ = nullptr;
    QLineEdit* address_ = nullptr;
    QLineEdit* contact_ = nullptr;
    QLineEdit* phone_ = nullptr;
    QPlainTextEdit* description_ = nullptr;
};

// The settings page "Pat.gruppen": the practice's patient groups, which the
// home-visit planning reads. Reads and writes run on workers; the buttons
// wait while one is out.
class PatientGroupsSettingsUI : public QWidget {
    Q_OBJECT
public:
    explicit PatientGroupsSettingsUI(QWidget* parent = nullptr, const QVariantMap& args = {});

    void load_groups();
    void create_group();
    void edit_group();
    void delete_group();

    // For tests.
    QListWidget* list() const { return list_; }
    bool busy() const { return busy_; }
    // Says why the last load failed (hidden after a good one), with "Erneut laden".
    QLabel* load_status() const { return load_status_; }
    LoadSlot* load_slot() const { return slot_; }

Q_SIGNALS:
    void groups_loaded();
    void write_finished(bool ok);

private:
    struct Rows;
    // Adds the rows from `from` on in slices, one per turn of the event loop.
    void fill(quint64 token, std::shared_ptr<Rows> rows, qsizetype from);
    void remove(const QString& endpoint);
    // A confirmed write: the list again and the success card.
    void written(const QString& success);
    void set_busy(bool busy);
    QJsonObject selected() const;

    settings_host::Look look_;
    JobToken load_token_;
    bool busy_ = false;
    QListWidget* list_ = nullptr;
    LoadSlot* slot_ = nullptr;
    QLabel* load_status_ = nullptr; // the slot's text
    QPushButton* new_ = nullptr;
    QPushButton* edit_ = nullptr;
    QPushButton* delete_ = nullptr;
};

} // namespace quendal
