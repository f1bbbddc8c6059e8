#pragma once

#include <QJsonObject>
#include <QWidget>

class QComboBox;
class QLabel;
class QLineEdit;
class QTimer;

namespace quendal::booking {

// The patient search of the appointment dialog: a number is looked up as
// such first, then every text as a name; the searches run on the GUI thread
// 350 ms after the last key ("patient_picker.DELAY").
class PatientPicker : public QWidget {
    Q_OBJECT
public:
    explicit PatientPicker(QWidget* parent = nullptr);

    // {patnum, label} or empty.
    const QJsonObject& selected() const { return selected_; }
    void set_patient(const QString& number, const QString& name);
    // The search now, without waiting for the timer.
    void run_search();

    QLineEdit* search() const { return search_; }
    QComboBox* choice() const { return choice_; }
    QLabel* info() const { return info_; }

Q_SIGNALS:
    void selection_changed();

private:
    void choose(int index);
    void reset_choice();

    QJsonObject selected_;
    QLineEdit* search_ = nullptr;
    QComboBox* choice_ = nullptr;
    QLabel* info_ = nullptr;
    QTimer* timer_ = nullptr;
};

} // namespace quendal::booking
