#pragma once

#include "core/edit/record_edit.h"
#include "core/settings_host.h"
#include "core/worker_keeper.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QVariantMap>
#include <QWidget>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QToolButton;

namespace quendal {

// The settings page "Admin": the practice's user accounts (list, form,
// create, edit, delete with the last administrator and the own account
// protected), the task-reminder mail account and clearing this
// workstation's mail cache. Every server call runs on a worker; the save
// and delete buttons wait for their answer.
class AdminTabUI : public QWidget {
    Q_OBJECT
public:
    enum class Mode { Edit, Create };

    explicit AdminTabUI(QWidget* parent = nullptr, const QVariantMap& args = {});

    void create_list();
    void onchooseSorted(bool descending);
    void get_user_detail(QListWidgetItem* item);
    void add_User();
    void delete_user();
    void deluserid(qint64 id);
    void patch_user(bool create);
    void clear_email_cache();

    // For tests.
    bool loaded() const { return loaded_; }
    bool busy() const { return busy_; }
    Mode mode() const { return mode_; }
    QListWidget* user_list() const { return list_; }
    QCheckBox* sort_box() const { return sort_; }
    QLineEdit* field(const QString& key) const { return fields_.value(key); }
    QComboBox* role_box() const { return role_; }
    QComboBox* reminder_box() const { return reminder_; }
    QLabel* logins_label() const { return logins_; }
    QLabel* lastlogin_label() const { return lastlogin_; }
    QPushButton* save_button() const { return save_; }
    QToolButton* reload_button() const { return reload_; }
    QToolButton* delete_button() const { return delete_; }
    QToolButton* new_button() const { return new_; }
    QPushButton* cache_button() const { return cache_; }

    // The steps of a save (defined beside it).
    struct SaveInput;
    struct SaveOutcome;
    struct Message;

    // A row's login name and id, as the list keeps them.
    static constexpr int kUsernameRole = Qt::UserRole;
    static constexpr int kIdRole = Qt::UserRole + 1;

Q_SIGNALS:
    void list_loaded();
    void detail_shown();
    void save_finished(bool saved);
    void delete_finished(bool deleted);

private:
    struct Initial;
    void fill_list(const QJsonArray& users);
    void fill_roles(const QStringList& roles);
    void select_role(const QString& role);
    void fill_form(const QJsonObject& record);
    void fill_reminder(const Initial& initial);
    void set_busy(bool busy);
    void message(const QString& title, const QString& text, const QString& kind);
    void save_edit(const SaveInput& in, const SaveOutcome& checked);
    // The reminder choice through its own save helper when it was changed;
    // `done` learns whether the setting holds the choice.
    void save_reminder_then(const SaveInput& in, std::function<void(bool)> done);
    // After the user's write (`wrote`: something was sent), the reminder,
    // then the message and the record read back.
    void after_user_write(const SaveInput& in, const servcon::ApiReply& written, bool wrote, bool create);
    void create_user(const SaveInput& in, const SaveOutcome& checked);
    void saved(const SaveOutcome& out, bool create);
    // The save helper opened on the user as shown.
    void open_edit();

    settings_host::Look look_;
    bool loaded_ = false;
    bool busy_ = false;
    Mode mode_ = Mode::Edit;
    // The user the form edits: set by showing a user, kept while editing.
    QJsonObject shown_;
    edit::RecordEdit edit_;
    JobToken detail_token_;
    JobToken list_token_;
    // The stored reminder choice could not be shown (read failed, account
    // not listed): saving leaves it alone unless the user picks one.
    bool reminder_unshown_ = false;
    int reminder_initial_ = 0;
    // The practice-wide reminder setting as read and as chosen.
    edit::RecordEdit reminder_edit_;
    QJsonValue reminder_stored_;

    QListWidget* list_ = nullptr;
    QCheckBox* sort_ = nullptr;
    QToolButton* reload_ = nullptr;
    QToolButton* delete_ = nullptr;
    QToolButton* new_ = nullptr;
    QHash<QString, QLineEdit*> fields_;
    QComboBox* role_ = nullptr;
    QLabel* logins_ = nullptr;
    QLabel* lastlogin_ = nullptr;
    QComboBox* reminder_ = nullptr;
    QPushButton* cache_ = nullptr;
    QPushButton* save_ = nullptr;
};

} // namespace quendal
