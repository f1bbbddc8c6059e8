#pragma once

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

namespace quendal::calendar {

// "Freien Termin suchen": asks the server for the next free times of a
// calendar in its office hours or home-visit windows. After acceptance the
// property "result_slot" holds [start, end, user name]; the calls run on the
// GUI thread.
class FreeSlotDialog : public QDialog {
    Q_OBJECT
    Q_PROPERTY(QVariantList result_slot READ result_slot)
public:
    FreeSlotDialog(QWidget* parent, const QJsonArray& users, const QString& username, int duration = 15,
                   const QDate& start = {}, const QString& kind = QStringLiteral("office"),
                   const QString& patient_number = {});

    QVariantList result_slot() const { return result_; }
    void search();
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

private:
    QString kind_;
    QString patient_;
    bool ignore_quarter_ = false;
    QVariantList result_;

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
