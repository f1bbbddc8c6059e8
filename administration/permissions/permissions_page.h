#pragma once

#include "administration/permissions/permission_tree.h"
#include "core/edit/record_edit.h"
#include "core/settings_host.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QVariantMap>
#include <QWidget>

class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace quendal {

// The settings page "permissions": which patient-data functions, tabs,
// menu entries and toolbar icons the members of each role group and user
// group may use. Read on a worker when built, saved on a worker; then the
// client's permission cache is dropped.
class PermissionsSettingsUI : public QWidget {
    Q_OBJECT
public:
    struct Group {
        QString id;        // "system_arzt" ..., or the user group's id as text
        QJsonValue raw_id; // the user group's id as the server sent it
        QString name;
        QString description;
        QJsonObject permissions;
        bool role_group = false;
    };

    explicit PermissionsSettingsUI(QWidget* parent = nullptr, const QVariantMap& args = {});

    static const QList<permissions::Category>& get_permissions_structure();
    void load_groups();
    void on_group_changed(int index);
    void load_permissions_for_group(const Group& group);
    QGroupBox* create_category_group(const permissions::Category& category, const QJsonObject& tree);
    void create_permission_items(QVBoxLayout* layout, QWidget* box, const QList<permissions::Entry>& entries,
                                 const QJsonObject& tree);
    static bool get_permission_value(const QJsonObject& tree, const QString& key);
    void save_permissions();
    QJsonObject collect_permissions_from_widget(const QWidget* widget) const;
    // Each right's key with its box's state.
    QJsonObject shown_rights() const;
    static void set_permission_value(QJsonObject& tree, const QString& key, bool value);

    // For tests.
    bool loaded() const { return loaded_; }
    QComboBox* group_box() const { return groups_box_; }
    QPushButton* save_button() const { return save_; }
    QWidget* categories() const { return categories_; }
    const QList<Group>& groups() const { return groups_; }
    // Says which groups could not be read (hidden when all were).
    QLabel* load_status() const { return load_status_; }

    // The dotted key a check box stands for.
    static constexpr const char* kKeyProperty = "permission_key";

Q_SIGNALS:
    void groups_loaded();
    void save_finished(bool saved);

private:
    settings_host::Look look_;
    bool loaded_ = false;
    QList<Group> groups_;
    QComboBox* groups_box_ = nullptr;
    QLabel* load_status_ = nullptr;
    QWidget* categories_ = nullptr;
    QVBoxLayout* categories_layout_ = nullptr;
    QPushButton* save_ = nullptr;
    // The shown group's rights as read and as shown, one field per right.
    edit::RecordEdit edit_;
};

} // namespace quendal
