#pragma once

#include "core/edit/create_once.h"
#include "core/ui/unsaved_input.h"

#include "core/edit/record_edit.h"
#include "core/net/servcon.h"

#include <QDialog>
#include <QJsonObject>
#include <QList>

#include <functional>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace quendal {

// Creates or edits a user group: name, description and the members, one
// check box per user of "users/all" (read on a worker). "Speichern" waits
// for that list, so an edit never drops members it could not show. With a
// write it closes only once the server confirmed it; a failed write says so
// and keeps the dialog open with what was typed.
class UserGroupDialog : public unsaved::InputDialog {
    Q_OBJECT
public:
    // The creation of `group` (through the creation helper).
    using Make = std::function<edit::Creation(const QJsonObject& group)>;

    explicit UserGroupDialog(QWidget* parent = nullptr, const QJsonObject& group = {});

    // A new group: `make` builds its creation from get_group_data();
    // `failure` is the message's first line, the reason follows.
    void set_creation(Make make, const QString& failure);
    // An edited group saves through the save helper by `route`: only what
    // changed, after a look at the group as stored (a member a colleague
    // added meanwhile stays).
    void set_route(const edit::Route& route, const QString& failure);
    void save();
    bool busy() const { return busy_; }

    void load_group_data();
    // {name, description, members}: the ids of the checked users in list order.
    QJsonObject get_group_data() const;

    // For tests.
    bool users_loaded() const { return users_loaded_; }
    QLineEdit* name_field() const { return name_; }
    QPlainTextEdit* description_field() const { return description_; }
    const QList<QCheckBox*>& member_boxes() const { return boxes_; }
    QPushButton* save_button() const { return save_; }

Q_SIGNALS:
    void users_arrived();

private:
    void fill_users(const QJsonArray& users, bool read);
    void show_group(const QJsonObject& stored);
    QString member_names(const QJsonValue& ids) const;

    QJsonObject group_;
    Make make_;
    QString failure_;
    std::optional<edit::Route> route_;
    edit::RecordEdit edit_;
    bool busy_ = false;
    bool users_loaded_ = false;
    QLineEdit* name_ = nullptr;
    QPlainTextEdit* description_ = nullptr;
    QVBoxLayout* members_layout_ = nullptr;
    QLabel* members_note_ = nullptr;
    QList<QCheckBox*> boxes_;
    QPushButton* save_ = nullptr;
};

} // namespace quendal
