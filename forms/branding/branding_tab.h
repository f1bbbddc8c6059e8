#pragma once

#include "forms/look/branding.h"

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
    // `form` outlives the tab (the editor's current form). The tab reads
    // nothing itself: until the editor hands it the practice look (a fresh
    // cached one is taken at once) the colour hint says "Wird geladen …" and
    // the tick is off. With `use_server` the practice settings name the
    // practice when the form does not (set_practice_name).
    BrandingTab(QJsonObject& form, bool use_server, Hooks hooks, QWidget* parent = nullptr);

    // The practice look as read (a failed reading shows the standard colours).
    void set_practice(const PraxisLook& look);
    bool practice_known() const { return practice_known_; }
    // The practice's name from its settings: shown while the input is empty
    // and untouched.
    void set_practice_name(const QString& name);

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

    // The form's own colours where it has none valid: the practice's.
    void take_fallback_colors();

    QJsonObject& form_;
    Hooks hooks_;
    PraxisLook practice_;
    bool practice_known_ = false;
    bool colors_touched_ = false;
    bool name_touched_ = false;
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
