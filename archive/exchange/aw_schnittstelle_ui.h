#pragma once

#include <QJsonObject>
#include <QWidget>

#include <optional>

class QCheckBox;
class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QTableWidget;

namespace quendal::aw {

class _JobWatcher;

// Patient numbers typed as "12; 15,,20": the numbers, or nullopt when a
// part is not all digits or nothing is left.
std::optional<QList<qint64>> parse_patnums(const QString& text);
// Empty when the two entries make a usable ZIP password, else the message.
QString password_problem(const QString& first, const QString& second);

class _ExportTab : public QWidget {
    Q_OBJECT
public:
    explicit _ExportTab(QWidget* parent = nullptr);
    // The request body of "Export starten", or nullopt (after the warning).
    std::optional<QJsonObject> export_body();
    void start_export();
    void load_info();
    void save_selected();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void apply_info(bool ok, const QJsonObject& info, const QString& error);
    void load_list();
    void job_done(const QJsonObject& status);
    void save_export(const QString& name);
    void delete_selected();
    QString selected_name() const;

    bool info_loaded_ = false;
    bool info_loading_ = false;
    QJsonObject info_;
    QRadioButton* all_;
    QRadioButton* some_;
    QLineEdit* patnums_;
    QCheckBox* dated_;
    QDateEdit* from_;
    QDateEdit* to_;
    QCheckBox* addressbook_;
    QComboBox* purpose_;
    QComboBox* version_;
    QCheckBox* protect_;
    QLineEdit* pw1_;
    QLineEdit* pw2_;
    QLabel* estimate_;
    QPushButton* start_;
    QLabel* status_;
    QProgressBar* bar_;
    QTableWidget* table_;
    _JobWatcher* watcher_;
};

// The settings page "KBV-Austausch" (administrators only).
class AwSchnittstelleUI : public QWidget {
    Q_OBJECT
public:
    explicit AwSchnittstelleUI(QWidget* parent = nullptr);
    _ExportTab* export_tab() const { return export_; }

private:
    _ExportTab* export_;
};

void register_exchange();

} // namespace quendal::aw
