#pragma once

#include "core/settings_host.h"
#include "core/worker_keeper.h"

#include <QAbstractListModel>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QStyledItemDelegate>
#include <QVariantMap>
#include <QWidget>

class QLabel;
class QListView;
class QPushButton;

namespace quendal {

namespace usergroups {

// The page's rows: the role groups, then the practice's own groups, each
// read from its record as it is painted; nothing is built per group, so
// the page takes any number of them.
class GroupModel : public QAbstractListModel {
    Q_OBJECT
public:
    // Display: the name; DescriptionRole: the description or empty;
    // MembersRole: "<n> Mitglied(er)"; SystemRole: a role group.
    enum Role { GroupRole = Qt::UserRole + 1, DescriptionRole, MembersRole, SystemRole };

    using QAbstractListModel::QAbstractListModel;
    // The role groups, then the custom groups but those marked as role groups.
    void set_groups(const QJsonArray& role_groups, const QJsonArray& custom);
    void append(const QJsonObject& group, bool is_system);
    void clear();
    QJsonObject group(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    struct Row {
        QJsonObject group;
        bool system = false;
    };
    QList<Row> rows_;
};

// Paints one row: name, description, member count, and "🔒 System" or the
// round buttons "✏️" and "🗑️", which it answers by signal.
class GroupRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int kButton = 36;

    using QStyledItemDelegate::QStyledItemDelegate;
    QRect edit_rect(const QRect& row) const;
    QRect delete_rect(const QRect& row) const;
    QRect lock_rect(const QRect& row, const QFont& font) const;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // Width 600, the height of row_height(description).
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
    // The tooltips of the lock and the buttons.
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

Q_SIGNALS:
    void edit_clicked(const QJsonObject& group);
    void delete_clicked(const QJsonObject& group);

private:
    QPoint hover_{-1, -1};
};

} // namespace usergroups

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
    // The rows of one answer at once: the role groups of `users`, then `custom`.
    void show_groups(const QJsonArray& users, const QJsonArray& custom);
    void add_group();
    void edit_group(const QJsonObject& group);
    void delete_group(const QJsonObject& group);

    // For tests.
    QListView* list() const { return list_; }
    // Says why the last load failed (hidden after a good one).
    QLabel* load_status() const { return load_status_; }
    usergroups::GroupModel* model() const { return model_; }
    usergroups::GroupRowDelegate* delegate() const { return delegate_; }
    QPushButton* add_button() const { return add_; }
    bool loaded() const { return loaded_; }

Q_SIGNALS:
    void groups_loaded();
    void change_finished(bool ok);

private:
    // A write the dialog had confirmed: the card and the list again.
    void written(const QString& success);
    enum class Write { Create, Update, Delete };
    void write(Write kind, const QString& method, const QString& path, const QJsonValue& body);

    settings_host::Look look_;
    bool loaded_ = false;
    JobToken load_token_;
    QListView* list_ = nullptr;
    QLabel* load_status_ = nullptr;
    usergroups::GroupModel* model_ = nullptr;
    usergroups::GroupRowDelegate* delegate_ = nullptr;
    QPushButton* add_ = nullptr;
};

} // namespace quendal
