#pragma once

#include "core/net/servcon.h"

#include <QWidget>

class QComboBox;
class QLabel;
class QPushButton;

namespace quendal {

// The settings page "KI" (Host::SettingsPage keys::settings::kKi): how many
// years back the server keywords older documents on its own. Loads on a
// worker (the server counts over the whole archive); only administrators
// may change it.
class AiSettingsWidget : public QWidget {
    Q_OBJECT
public:
    explicit AiSettingsWidget(QWidget* parent = nullptr);

    void load();
    void save();

    // The year choices in their order, with their labels.
    static QList<QPair<int, QString>> choices();

    // For tests.
    QComboBox* choice() const { return choice_; }
    QPushButton* save_button() const { return save_; }
    QLabel* status_label() const { return status_; }
    bool is_admin() const { return admin_; }

Q_SIGNALS:
    void loaded();

private:
    struct Loaded {
        servcon::ApiReply settings;
        std::optional<servcon::ApiReply> stats;
    };
    void apply(const Loaded& loaded);

    bool admin_ = false;
    bool saving_ = false;
    QComboBox* choice_ = nullptr;
    QPushButton* save_ = nullptr;
    QLabel* status_ = nullptr;
};

} // namespace quendal
