#pragma once

#include "core/settings_host.h"
#include "core/ui/unsaved_input.h"

#include <QDialog>
#include <QHash>
#include <QPointer>
#include <QString>
#include <QStringList>

class QPushButton;
class QStackedWidget;
class QLabel;
class QVBoxLayout;

namespace quendal {

// One entry of the settings menu.
struct SettingsPageEntry {
    const char* group;
    QLatin1String key;
    const char* label;
    const char* icon;
    bool admins_only;
};

// The settings dialog: a menu of collapsible groups on the left, one page
// at a time on the right. Pages come from the registry (Host::SettingsPage)
// on their first choice and stay for the dialog's life; each gets the
// dialog as parent and its look as args (core/settings_host.h).
class CustomDialog : public unsaved::InputDialog {
    Q_OBJECT
public:
    explicit CustomDialog(QWidget* parent = nullptr, QObject* calendar_tab = nullptr);

    // The whole table in menu order, before the administrator test.
    static const QList<SettingsPageEntry>& page_table();
    // Administrators are exactly the role "admin", in any case.
    static bool is_admin_role(const QString& role);

    // The dialog's own message card; the kind is accepted and not shown.
    Q_INVOKABLE void show_modern_messagebox(const QString& title, const QString& message, const QString& icon_type);
    // A page whose save ends the dialog ends it accepted, unless another
    // page holds input: then it stays and says the page was saved.
    Q_INVOKABLE void accept_dialog(QWidget* page);
    // Input on any page built (typed, chosen or ticked by hand, or what the
    // page itself reports) that no save took.
    bool has_unsaved_input() const override;

    // Ending the dialog stops a playback one of its pages started.
    void done(int result) override;

    void switch_content(const QString& key);
    // The built page of the key, else the factory's; null when it failed.
    QWidget* _page(const QString& key);

    bool is_admin() const { return admin_; }
    const settings_host::Look& look() const { return look_; }
    QStringList group_titles() const { return group_order_; }
    QStringList keys() const { return key_order_; }
    QWidget* built(const QString& key) const { return content_widgets_.value(key); }
    int built_count() const { return int(content_widgets_.size()); }
    QWidget* current_page() const;
    QPushButton* menu_button(const QString& key) const { return menu_buttons_.value(key); }
    QPushButton* group_header(const QString& group) const;
    bool group_open(const QString& group) const;

private:
    void build_menu(QVBoxLayout* menu);
    void toggle_group(const QString& group);

    settings_host::Look look_;
    bool dark_ = false;
    bool admin_ = false;
    bool profile_ = false;
    QStackedWidget* content_stack_ = nullptr;
    QHash<QWidget*, QWidget*> page_areas_; // page → the scroll area it sits in
    QHash<QString, QPointer<QWidget>> content_widgets_;
    QHash<QWidget*, QPointer<unsaved::UserEdits>> edits_;
    bool page_holds_input(const QString& key) const;
    QHash<QString, QPushButton*> menu_buttons_;
    struct Group {
        QString title;
        QPushButton* header = nullptr;
        QWidget* container = nullptr;
    };
    QHash<QString, Group> groups_;
    QStringList group_order_;
    QStringList key_order_;
};

// The message card of the settings dialog, run modally through
// dialogs::run_modal (tests answer it there).
class SettingsMessageCard : public QDialog {
    Q_OBJECT
public:
    SettingsMessageCard(QWidget* parent, const QString& title, const QString& message, bool dark);
    QString title_text() const;
    QString message_text() const;

private:
    QLabel* title_ = nullptr;
    QLabel* message_ = nullptr;
};

} // namespace quendal
