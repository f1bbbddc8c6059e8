#pragma once

#include <QDialog>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>

class QComboBox;
class QPushButton;
class QSpinBox;
class QVBoxLayout;

namespace quendal::calendar_settings {

// "Wochenplanung - Arzt-Zuordnung": the doctor on duty per office hour for
// single weeks, kept in a map of week keys ("2026-W01") to {"oh_<i>": user
// id}. Edits stay in the dialog; the caller stores get_assignments() after
// acceptance.
class WeeklyPlanningDialog : public QDialog {
    Q_OBJECT
public:
    WeeklyPlanningDialog(QWidget* parent, const QJsonArray& office_hours, const QJsonArray& users,
                         const QJsonObject& weekly_assignments);

    void load_week();
    void save_and_accept();
    void delete_week();
    QJsonObject get_assignments() const { return assignments_; }

    QSpinBox* week_field() const { return week_; }
    QSpinBox* year_field() const { return year_; }
    QPushButton* save_button() const { return save_; }
    QPushButton* delete_button() const { return delete_; }
    QPushButton* load_button() const { return load_; }
    // The choice of office hour i's row ("-- Standard verwenden --" first).
    QComboBox* row_choice(int i) const { return choices_.value(i); }

private:
    QString current_key() const;

    QJsonArray office_hours_;
    QJsonArray users_;
    QJsonObject assignments_;
    QSpinBox* week_ = nullptr;
    QSpinBox* year_ = nullptr;
    QPushButton* load_ = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* delete_ = nullptr;
    QVBoxLayout* rows_ = nullptr;
    QList<QComboBox*> choices_;
};

} // namespace quendal::calendar_settings
