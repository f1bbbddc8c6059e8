#pragma once

#include "core/settings_host.h"
#include "core/worker_keeper.h"

#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QWidget>

#include <optional>

class QCheckBox;
class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTableWidget;

namespace quendal {

namespace access_log {

inline constexpr int kPageSize = 200;
inline constexpr int kRetentionMin = 180;
inline constexpr int kRetentionMax = 3650;
inline constexpr int kRetentionDefault = 730;

using Query = QList<QPair<QString, QString>>;

// The category filter: the value sent and the label shown ("" = no filter).
struct Category {
    const char* value;
    const char* label;
};
const QList<Category>& categories();

// One row of the table.
struct Row {
    QStringList cells; // the 8 columns
    QString route;     // tooltip of the object cell
    bool denied = false;
};
Row row_of(const QJsonObject& entry);
// "dd.MM.yyyy HH:mm:ss"; a text that is no ISO date-time as it stands.
QString time_text(const QJsonValue& ts);
// "<first>–<last> von <total> Einträgen".
QString range_text(int offset, int shown, qint64 total);
// "zugriffsprotokoll[_patient_<patnum>]_<yyyyMMdd>.csv".
QString export_file_name(const QString& patnum, const QDate& today);
// The query string of a filter, every value encoded.
QString query_string(const Query& query);

} // namespace access_log

// The settings page "Zugriffe": the server's log of accesses to patient
// data, filtered and paged by 200, its CSV export and retention. Every
// request runs on a worker; only the newest load's answer is shown.
class ZugriffsprotokollUI : public QWidget {
    Q_OBJECT
public:
    explicit ZugriffsprotokollUI(QWidget* parent = nullptr, const QVariantMap& args = {});

    // The filter as query parameters; nullopt (after the warning) when the
    // patient number is not all digits.
    std::optional<access_log::Query> _params();
    void load(int offset);
    void _show(const QJsonObject& answer);
    void export_csv();
    void save_retention();

    // For tests and the benchmark.
    QLineEdit* patient_field() const { return patient_; }
    QLineEdit* user_field() const { return user_; }
    QComboBox* category_box() const { return category_; }
    QDateEdit* from_date() const { return from_; }
    QDateEdit* to_date() const { return to_; }
    QCheckBox* denied_box() const { return denied_; }
    QTableWidget* table() const { return table_; }
    QLabel* info_label() const { return info_; }
    QPushButton* newer_button() const { return newer_; }
    QPushButton* older_button() const { return older_; }
    QPushButton* export_button() const { return export_; }
    QSpinBox* retention_field() const { return retention_; }
    QPushButton* retention_button() const { return save_retention_; }
    bool loading() const { return loading_; }
    int offset() const { return offset_; }

Q_SIGNALS:
    void shown();          // an answer is in the table
    void load_failed();    // a load ended in a message
    void export_finished(bool ok);
    void retention_finished(bool ok);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void warn(const QString& text);

    settings_host::Look look_;
    JobToken load_token_;
    bool loading_ = false;
    int offset_ = 0;
    qint64 total_ = 0;
    QLineEdit* patient_ = nullptr;
    QLineEdit* user_ = nullptr;
    QComboBox* category_ = nullptr;
    QDateEdit* from_ = nullptr;
    QDateEdit* to_ = nullptr;
    QCheckBox* denied_ = nullptr;
    QPushButton* show_ = nullptr;
    QTableWidget* table_ = nullptr;
    QLabel* info_ = nullptr;
    QPushButton* newer_ = nullptr;
    QPushButton* older_ = nullptr;
    QPushButton* export_ = nullptr;
    QSpinBox* retention_ = nullptr;
    QPushButton* save_retention_ = nullptr;
};

} // namespace quendal
