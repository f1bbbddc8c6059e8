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
class QSpinBox;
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

// The decisions a plan row can take, in the order offered.
struct Decision {
    const char* key;
    const char* label;
};
extern const Decision DECISIONS[3];

// The summary line above the plan table of a check's result.
QString plan_summary(const QJsonObject& plan);
// The message of a finished undo.
QString undo_text(const QJsonObject& result);
// The message of a finished import (its counts and the two notes).
QString import_text(const QJsonObject& result);

class _ImportTab : public QWidget {
    Q_OBJECT
public:
    explicit _ImportTab(QWidget* parent = nullptr);
    // Sources and history, as each showing of the tab does.
    void load();
    void upload();
    void use_server_source();
    void set_source(const QString& import_id, const QString& label);
    void analyze();
    // The request body of "3. Importieren", or nullopt (after the warning
    // or when the user did not go on).
    std::optional<QJsonObject> run_body();
    void run_import();
    void save_selected_report();
    void save_report(const QString& import_id);
    void undo_selected();
    void delete_selected();

    QString source() const { return source_; }
    QTableWidget* plan_table() const { return plan_table_; }
    QTableWidget* history_table() const { return history_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void load_sources();
    void load_history();
    void job_done(const QJsonObject& status);
    void show_plan(const QJsonObject& plan);
    QString selected_import() const;
    void forget_source();
    bool plan_usable() const;

    QString source_;
    QJsonObject plan_;
    QPushButton* upload_;
    QComboBox* sources_;
    QPushButton* from_server_;
    QLineEdit* password_;
    QPushButton* analyze_;
    QLabel* source_label_;
    QLabel* summary_;
    QTableWidget* plan_table_;
    QPushButton* run_;
    QLabel* status_;
    QProgressBar* bar_;
    QTableWidget* history_;
    _JobWatcher* watcher_;
    int report_token_ = 0;
};

// The settings page "KBV-Austausch" (administrators only).
class AwSchnittstelleUI : public QWidget {
    Q_OBJECT
public:
    explicit AwSchnittstelleUI(QWidget* parent = nullptr);
    _ExportTab* export_tab() const { return export_; }
    _ImportTab* import_tab() const { return import_; }

private:
    _ExportTab* export_;
    _ImportTab* import_;
};

void register_exchange();

} // namespace quendal::aw
