#pragma once

#include "core/worker_keeper.h"

#include <QDate>
#include <QDialog>
#include <QJsonArray>
#include <QVariantList>

class QComboBox;
class QDateEdit;
class QLabel;
class QListWidget;
class QPushButton;
class QSpinBox;

namespace quendal {
class LoadSlot;
namespace servcon {
struct ApiAnswer;
}
} // namespace quendal

namespace quendal::calendar {

// "Freien Termin suchen": asks the server for the next free times of a
// calendar in its office hours or home-visit windows. After acceptance the
// property "result_slot" holds [start, end, user name]. The search runs on a
// worker ("Wird geladen …" where the times will be, the reason with "Erneut
// laden" when it failed); only the newest search's times show and
// "Übernehmen" is off until there is one.
class FreeSlotDialog : public QDialog {
    Q_OBJECT
    Q_PROPERTY(QVariantList result_slot READ result_slot)
public:
    FreeSlotDialog(QWidget* parent, const QJsonArray& users, const QString& username, int duration = 15,
                   const QDate& start = {}, const QString& kind = QStringLiteral("office"),
                   const QString& patient_number = {});

    QVariantList result_slot() const { return result_; }
    // Starts the search; its answer comes later (searched()).
    void search();
    bool searching() const { return searching_; }
    // "Übernehmen": the selected slot, if any.
    void take();

    QComboBox* user_choice() const { return users_; }
    QSpinBox* duration_field() const { return duration_; }
    QDateEdit* start_field() const { return start_; }
    QPushButton* search_button() const { return search_button_; }
    QPushButton* quarter_button() const { return quarter_; }
    QLabel* hint_line() const { return hint_; }
    QListWidget* slot_list() const { return list_; }
    QPushButton* take_button() const { return take_; }
    LoadSlot* load_slot() const { return slot_; }

Q_SIGNALS:
    // The newest search's times or its reason are shown.
    void searched();

private:
    void show_slots(const servcon::ApiAnswer& answer);

    QString kind_;
    QString patient_;
    bool ignore_quarter_ = false;
    QVariantList result_;
    JobToken searches_;
    bool searching_ = false;
    LoadSlot* slot_ = nullptr;

    QComboBox* users_ = nullptr;
    QSpinBox* duration_ = nullptr;
    QDateEdit* start_ = nullptr;
    QPushButton* search_button_ = nullptr;
    QLabel* hint_ = nullptr;
    QPushButton* quarter_ = nullptr;
    QListWidget* list_ = nullptr;
    QPushButton* take_ = nullptr;
};

} // namespace quendal::calendar
