#pragma once

#include "core/net/servcon.h"
#include "core/worker_keeper.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <optional>
#include <utility>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

namespace quendal {
class PatientContainerTabUI;
}

namespace quendal::timeline {

// The label of a kind, the raw kind when it has none.
QString kind_label(const QString& kind);

// The filters of the combo, in their order, with the kinds they ask for
// (none: all kinds).
struct Filter {
    QString label;
    QStringList kinds;
};
const QList<Filter>& filters();

// A date or date-time as DD.MM.YYYY, with " HH:MM" when a time other than
// midnight follows; the raw text when the date does not read.
QString format_when(const QString& iso);

// Whether an item stays in the list for a search text (any case, blanks
// around it ignored): in title, detail and status, or in its kind's label.
bool matches(const QJsonObject& item, const QString& search);

// The info line after a good answer: "<total> Einträge", how many of them
// came, and the kinds the server could not read.
QString info_for(const QJsonObject& answer);
// The info line after a failed one.
QString info_for_error(const servcon::ApiReply& reply);

// The information shown for an item that opens nowhere.
QString summary(const QJsonObject& item);

// The patient number of a record when it is all digits.
std::optional<qint64> patient_number(const QJsonObject& patient);

} // namespace quendal::timeline

namespace quendal {

// "Verlauf": everything the server knows about a patient, by date. Page 7
// of the patient container; entries open where they live.
class PatientTimelineTabUI : public QWidget {
    Q_OBJECT
public:
    explicit PatientTimelineTabUI(QWidget* parent = nullptr);

    Q_INVOKABLE void set_patient(const QJsonObject& patient);
    // Without force nothing happens when the list shown has the patient and
    // filter of now. The newest request's answer wins.
    Q_INVOKABLE void load() { load(false); }
    void load(bool force);
    void open_item(const QJsonObject& item);

    std::optional<qint64> patient() const { return patnum_; }
    const QJsonArray& items() const { return items_; }
    // The item behind a table row.
    QJsonObject row_item(int row) const;

    QComboBox* filter_combo() const { return filter_; }
    QLineEdit* search_field() const { return search_; }
    QPushButton* refresh_button() const { return refresh_; }
    QLabel* info_line() const { return info_; }
    QTableWidget* table() const { return table_; }

Q_SIGNALS:
    // After an answer was applied (good or not); superseded ones are dropped.
    void answered();

private:
    using Key = std::pair<qint64, QStringList>;
    void apply(const Key& key, const servcon::ApiReply& reply);
    void fill();
    QString route(const QJsonObject& item);
    void run_task_dialog(QLatin1String key, qint64 task_id);

    QPointer<PatientContainerTabUI> container_;
    std::optional<qint64> patnum_;
    std::optional<Key> shown_;
    QJsonArray items_;
    // What the table shows of each item, and what the search looks in,
    // made once per answer so that a keystroke only compares texts.
    struct Shown {
        QString cells[5];
        QString text;  // title, detail, status, lower case
        QString label; // the kind's label, lower case
        bool planned = false;
    };
    QList<Shown> shown_rows_;
    JobToken token_;

    QComboBox* filter_ = nullptr;
    QLineEdit* search_ = nullptr;
    QPushButton* refresh_ = nullptr;
    QLabel* info_ = nullptr;
    QTableWidget* table_ = nullptr;
    bool dark_ = false;
};

} // namespace quendal
