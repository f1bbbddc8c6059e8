#pragma once

#include <QJsonObject>
#include <QString>
#include <QWidget>

#include <functional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace quendal::forms {

class ColorField;

// The editor's tab "Branding": the form's own logo and colours over the
// practice look. Changes reach the form only by apply_look(), which writes
// its branding object and calls `changed` (the editor rebuilds its preview).
class BrandingTab : public QWidget {
    Q_OBJECT
public:
    struct Hooks {
        std::function<void()> changed;               // after the form's branding was written
        std::function<void()> refresh;               // the practice look changed, the form did not
        std::function<void(const QString&)> status;  // a line for the editor's status bar
    };
    // `form` outlives the tab (the editor's current form). With `use_server`
    // the practice settings name the practice when the form does not.
    BrandingTab(QJsonObject& form, bool use_server, Hooks hooks, QWidget* parent = nullptr);

    QCheckBox* own_colors_box() const { return own_box_; }
    ColorField* primary_field() const { return primary_; }
    ColorField* secondary_field() const { return secondary_; }
    QLineEdit* name_input() const { return name_; }
    QLabel* logo_line() const { return logo_line_; }
    QPushButton* remove_logo_button() const { return remove_logo_; }

public Q_SLOTS:
    void apply_look();
    void choose_logo();
    void remove_logo();
    void suggest_colors();
    void edit_praxis_look();

private:
    void own_colors_toggled(bool on);
    void color_edited(bool primary, const QString& value);
    void show_colors();
    void show_logo();

    QJsonObject& form_;
    Hooks hooks_;
    QString own_logo_;
    QString own_primary_;
    QString own_secondary_;
    QLineEdit* name_ = nullptr;
    QLabel* thumb_ = nullptr;
    QLabel* logo_line_ = nullptr;
    QPushButton* remove_logo_ = nullptr;
    QCheckBox* own_box_ = nullptr;
    ColorField* primary_ = nullptr;
    ColorField* secondary_ = nullptr;
    QLabel* color_hint_ = nullptr;
    QPushButton* suggest_ = nullptr;
};

} // namespace quendal::forms
