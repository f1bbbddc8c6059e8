#pragma once

#include "core/worker_keeper.h"

#include <QLineEdit>
#include <QPointer>
#include <QStringList>
#include <QToolButton>

#include <functional>
#include <optional>

class QMenu;

namespace quendal {

// Offers the patient's current medications from the documents as a pick
// list for a text field: a chosen entry is appended to the field.
class RezeptPicker : public QToolButton {
    Q_OBJECT
public:
    // `patnum` gives the current patient number (read as an integer).
    RezeptPicker(QLineEdit* edit, std::function<QString()> patnum, QWidget* parent = nullptr);

    // Loads the list in the background when the patient changed.
    void prefetch();

    bool loading() const { return loading_; }
    std::optional<qint64> loaded_patnum() const { return loaded_; }
    const QStringList& medications() const { return meds_; }
    // The pick menu for the loaded list (owned by the button, deleted on close).
    QMenu* pick_menu();

Q_SIGNALS:
    // A load has ended (good or not); for tests and callers.
    void loaded();

private:
    std::optional<qint64> current() const;
    void clicked_();
    void load(bool menu_wanted);
    void choose(const QString& text);

    QPointer<QLineEdit> edit_;
    std::function<QString()> patnum_;
    std::optional<qint64> loaded_;
    QStringList meds_;
    bool loading_ = false;
    bool menu_wanted_ = false;
    JobToken loads_;
};

} // namespace quendal
