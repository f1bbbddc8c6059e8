#pragma once

#include "core/settings_host.h"
#include "core/worker_keeper.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QVariantMap>
#include <QWidget>

class QListWidget;
class QPushButton;

namespace quendal {

// The settings page "usergroups": the four role groups computed from the
// users' roles, and the practice's own groups, created, edited and deleted
// through UserGroupDialog. Reads and writes run on workers.
class UserGroupsSettingsUI : public QWidget {
    Q_OBJECT
public:
    explicit UserGroupsSettingsUI(QWidget* parent = nullptr, const QVariantMap& args = {});

    void load_groups();
    void load_system_groups(const QJsonArray& users);
    void add_group_to_list(const QJsonObject& group, bool is_system);
    void add_group();
    void edit_group(const QJsonObject& group);
    void save_new_group(const QJsonObject& data);
    void update_group(qint64 id, const QJsonObject& data);
    void delete_group(const QJsonObject& group);

    // For tests.
    QListWidget* list() const { return list_; }
    QPushButton* add_button() const { return add_; }
    bool loaded() const { return loaded_; }

Q_SIGNALS:
    void groups_loaded();
    void change_finished(bool ok);

private:
    enum class Write { Create, Update, Delete };
    void write(Write kind, const QString& method, const QString& path, const QJsonValue& body);

    settings_host::Look look_;
    bool loaded_ = false;
    JobToken load_token_;
    QListWidget* list_ = nullptr;
    QPushButton* add_ = nullptr;
};

} // namespace quendal
