#pragma once

#include "core/edit/record_edit.h"
#include "core/settings_host.h"
#include "core/worker_keeper.h"

#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QVariantMap>
#include <QWidget>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace quendal {

namespace practice_pages {
// "1970-05-31" -> "31.05.1970"; anything but three parts joined by "-" -> "".
QString birthday_shown(const QString& stored);
// "31.05.1970" -> "1970-05-31"; anything but three parts joined by "." -> "".
QString birthday_sent(const QString& typed);
// "#rgb" or "#rrggbb"; anything else is no colour for a style sheet.
bool is_colour_code(const QString& code);
// The scheme's chat bubble colour when the user chose none.
QString default_bubble_color(bool dark);
// Whether the logged-in user may change practice-wide settings.
bool is_admin();
} // namespace practice_pages

// The settings page "User": the own account, password, chat bubble colour
// and display language. The account is read on a worker when built; the
// save stores the display values at once and sends what changed in the
// account on a worker, after a look at the account as stored now.
class UserSettingsPage : public QWidget {
    Q_OBJECT
public:
    UserSettingsPage(QWidget* parent, const QVariantMap& args);

    void usersubmit();
    void choose_bubble_color();
    void reset_bubble_color();
    // Empty, or the German line that the local copy of the language failed.
    QString save_personal_display();

    // For tests.
    bool loaded() const { return loaded_; }
    QLineEdit* field(const QString& key) const { return fields_.value(key); }
    QLineEdit* colour_field() const { return colour_; }
    QComboBox* language_box() const { return language_; }
    QLabel* fact(const QString& key) const { return facts_.value(key); }
    QPushButton* save_button() const { return save_; }
    QString default_colour() const { return default_colour_; }
    // Says why the account could not be read (hidden after a good read).
    QLabel* load_status() const { return load_status_; }
    // The account's fields as the form holds them, in the server's form.
    QJsonObject values() const;

Q_SIGNALS:
    void record_loaded();
    void save_finished(bool ok);

private:
    QWidget* personalDisplayBox();
    void fill(const QJsonObject& record);
    void show_colour(const QString& code);

    settings_host::Look look_;
    bool loaded_ = false;
    edit::RecordEdit edit_;
    QLabel* load_status_ = nullptr;
    QString default_colour_;
    QHash<QString, QLineEdit*> fields_;
    QHash<QString, QLabel*> facts_;
    QLineEdit* colour_ = nullptr;
    QComboBox* language_ = nullptr;
    QPushButton* save_ = nullptr;
};

// The settings page "Praxis": the practice record (id 1) and the data
// printed in forms; read only for users who are not administrators. A save
// sends what changed, after a look at the record as stored now.
class PracticeSettingsPage : public QWidget {
    Q_OBJECT
public:
    PracticeSettingsPage(QWidget* parent, const QVariantMap& args);

    void praxisupdate();
    QJsonObject body() const;

    // For tests.
    bool loaded() const { return loaded_; }
    QLineEdit* field(const QString& key) const { return fields_.value(key); }
    QPushButton* save_button() const { return save_; }
    QLabel* load_status() const { return load_status_; }

Q_SIGNALS:
    void record_loaded();
    void save_finished(bool ok);

private:
    void show_record(const QJsonObject& record);
    void create(const QJsonObject& data);
    void saved(bool created);

    settings_host::Look look_;
    bool loaded_ = false;
    bool exists_ = false;
    edit::RecordEdit edit_;
    QHash<QString, QLineEdit*> fields_;
    QLabel* load_status_ = nullptr;
    QPushButton* save_ = nullptr;
};

// The settings page "Chat": the practice-wide name format, retention and
// right to create rooms, changed by administrators only.
class ChatSettingsPage : public QWidget {
    Q_OBJECT
public:
    ChatSettingsPage(QWidget* parent, const QVariantMap& args);

    void chat_settings_update();

    // For tests.
    bool loaded() const { return loaded_; }
    QComboBox* name_format() const { return name_format_; }
    QLineEdit* retention() const { return retention_; }
    QComboBox* rooms() const { return rooms_; }
    QPushButton* save_button() const { return save_; }

Q_SIGNALS:
    void settings_loaded();
    void save_finished(bool ok);

private:
    void show_values(const QJsonObject& stored);
    QJsonObject values() const;
    settings_host::Look look_;
    bool loaded_ = false;
    QComboBox* name_format_ = nullptr;
    QLineEdit* retention_ = nullptr;
    QComboBox* rooms_ = nullptr;
    QPushButton* save_ = nullptr;
    edit::RecordEdit edit_;
};

} // namespace quendal
