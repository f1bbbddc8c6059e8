#pragma once

#include <optional>

#include <QJsonArray>
#include <QJsonObject>
#include <QWidget>

#include "core/worker_keeper.h"

namespace quendal::servcon {
struct ApiReply;
}

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace quendal {

class LoadSlot;

// Page "Hausbesuche" of the patient container: all visits of one patient,
// read-only. The read runs on a worker; the newest one wins.
class PatientHomeVisitTabUI : public QWidget {
    Q_OBJECT
public:
    explicit PatientHomeVisitTabUI(QWidget* parent = nullptr);

    // Takes the patient (a PatientRecord with `patnum` and `nr`) and loads.
    Q_INVOKABLE void set_patient(const QJsonObject& patient);
    void load_visits();

    QLabel* info_label() const { return info_; }
    QPushButton* refresh_button() const { return refresh_; }
    // "Wird geladen …" while the visits are read; the reason and "Erneut
    // laden" when the read failed.
    LoadSlot* load_slot() const { return slot_; }
    int row_count() const;
    QWidget* row_at(int index) const;

private:
    void clear_rows();
    void show_visits(const servcon::ApiReply& read);
    QWidget* make_row(const QJsonObject& visit);

    bool dark_ = false;
    QJsonObject patient_;
    QLabel* info_ = nullptr;
    std::optional<qint64> shown_patnum_; // whose visits the rows are
    QPushButton* refresh_ = nullptr;
    QVBoxLayout* rows_ = nullptr;
    LoadSlot* slot_ = nullptr;
    JobToken reads_;
};

} // namespace quendal
