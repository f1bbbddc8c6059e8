#pragma once

#include "core/worker_keeper.h"

#include <QJsonObject>
#include <QList>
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
    // The search now, without waiting for the timer; its hits come later
    // (search_done()).
    void run_search();
    bool searching() const { return searching_; }

    QLineEdit* search() const { return search_; }
    QComboBox* choice() const { return choice_; }
    QLabel* info() const { return info_; }

Q_SIGNALS:
    void selection_changed();
    // The newest search's hits or its error are shown.
    void search_done();

private:
    void show_hits(const QList<QJsonObject>& hits, const QString& error);
    void choose(int index);
    void reset_choice();

    QJsonObject selected_;
    QLineEdit* search_ = nullptr;
    QComboBox* choice_ = nullptr;
    QLabel* info_ = nullptr;
    QTimer* timer_ = nullptr;
    JobToken searches_;
    bool searching_ = false;
};

} // namespace quendal::booking
