#pragma once

#include "core/net/servcon.h"
#include "core/worker_keeper.h"

#include "core/ui/unsaved_input.h"

#include <QDialog>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

class QCheckBox;
class QComboBox;
class QDateEdit;
class QFrame;
class QLabel;
class QLineEdit;
class QListWidget;
class QMimeData;
class QPushButton;
class QSpinBox;
class QTableWidget;
class QTimer;
class QVBoxLayout;

namespace quendal {

class PatientContainerTabUI;

namespace vaccination {

// "DD.MM.YYYY" of the first ten characters; empty when they do not read.
QString _de(const QString& iso);
// "<action>:\n<error>", or "Keine Antwort vom Server." for an answer that is
// no object.
QString _err(const QString& action, const servcon::ApiReply& reply);
// "arzt", "ärztin" or "admin", trimmed, any case.
bool _is_doctor(const QString& role);

QString date_cell(const QJsonObject& entry);
QString source_cell(const QJsonObject& entry);
QString scan_source_label(const QString& source);
QString scan_status_label(const QString& status);
QString engine_label(const QString& engine);
QString scan_hint(const QJsonObject& scan);
// Scans waiting or being read.
int pending_scans(const QJsonObject& overview);
QString status_line(const QJsonObject& overview);
QString rules_hint(const QJsonObject& overview);
// The short label of an antigen box.
QString antigen_label(const QString& code, const QString& name);
// "<date> <product or antigens>" of the remove question.
QString entry_label(const QJsonObject& entry);
// The local image and PDF files of a drag; folders and other types left out.
QStringList droppable_files(const QMimeData* mime);
// The documents of a "patfiles" answer that can be evaluated, "Impfpass"
// first, then oldest first.
QJsonArray akte_documents(const QJsonValue& answer);
QString akte_line(const QJsonObject& document);

} // namespace vaccination

// Enters or edits one vaccination. Save runs `on_save` with `data()` (its
// write on a worker) and closes only when it finishes with true, so a failed
// save keeps what was typed; meanwhile its buttons are off (busy()).
class VaccinationDialog : public unsaved::InputDialog {
    Q_OBJECT
public:
    VaccinationDialog(QWidget* parent, const QJsonObject& entry, const QJsonObject& catalog);

    QJsonObject data() const;
    std::function<void(const QJsonObject&, std::function<void(bool saved)> finished)> on_save;
    bool busy() const { return busy_; }
    void reject() override;

    QDateEdit* date_field() const { return date_; }
    QCheckBox* unknown_box() const { return unknown_; }
    QComboBox* product_box() const { return product_; }
    QCheckBox* antigen_box(const QString& code) const;
    QList<QCheckBox*> antigen_boxes() const { return antigens_; }
    QLineEdit* batch_field() const { return batch_; }
    QLineEdit* doctor_field() const { return doctor_; }
    QLineEdit* note_field() const { return note_; }

    void accept() override;

private:
    void product_changed(const QString& text);
    void set_busy(bool on);

    bool busy_ = false;
    QJsonObject catalog_;
    QDateEdit* date_ = nullptr;
    QCheckBox* unknown_ = nullptr;
    QComboBox* product_ = nullptr;
    QList<QCheckBox*> antigens_;
    QLineEdit* batch_ = nullptr;
    QLineEdit* doctor_ = nullptr;
    QLineEdit* note_ = nullptr;
};

// A reminder from a due suggestion: date (not before today), who, lead days.
class SuggestionReminderDialog : public QDialog {
    Q_OBJECT
public:
    SuggestionReminderDialog(QWidget* parent, const QJsonObject& suggestion, const QJsonObject& consent);

    QJsonObject data() const;
    QDateEdit* due_field() const { return due_; }
    QComboBox* target_box() const { return target_; }
    QSpinBox* lead_field() const { return lead_; }
    QLabel* consent_note() const { return note_; }
    QPushButton* create_button() const { return create_; }

private:
    QDateEdit* due_ = nullptr;
    QComboBox* target_ = nullptr;
    QSpinBox* lead_ = nullptr;
    QLabel* note_ = nullptr;
    QPushButton* create_ = nullptr;
};

// Picks the archive document that holds the vaccination pages.
class AkteFileDialog : public QDialog {
    Q_OBJECT
public:
    AkteFileDialog(QWidget* parent, const QJsonArray& documents);

    QJsonObject chosen() const;
    QListWidget* list() const { return list_; }

private:
    QJsonArray documents_;
    QListWidget* list_ = nullptr;
};

// "Impfpass": page 8 of the patient container.
class PatientVaccinationTabUI : public QWidget {
    Q_OBJECT
public:
    explicit PatientVaccinationTabUI(QWidget* parent = nullptr);

    Q_INVOKABLE void set_patient(const QJsonObject& patient);
    Q_INVOKABLE void load();
    // A load's read is running (on a worker).
    bool loading() const { return loading_; }

    std::optional<qint64> patient() const { return patnum_; }
    const QJsonObject& overview() const { return overview_; }
    bool has_catalog() const { return catalog_.has_value(); }
    bool poll_running() const;
    bool poll_in_flight() const { return polling_; }

    QLabel* status_label() const { return status_; }
    QTableWidget* vaccination_table() const { return table_; }
    QTableWidget* scan_table() const { return scans_; }
    QLabel* rules_label() const { return rules_; }
    QCheckBox* show_hidden_box() const { return show_hidden_; }
    QList<QFrame*> suggestion_cards() const;
    QLabel* empty_suggestions_label() const { return no_suggestions_; }
    QPushButton* add_button() const { return add_; }
    QPushButton* akte_button() const { return akte_; }
    QPushButton* request_button() const { return request_; }
    QPushButton* new_button() const { return new_; }
    QPushButton* edit_button() const { return edit_; }
    QPushButton* checked_button() const { return checked_; }
    QPushButton* remove_button() const { return remove_; }
    QPushButton* entry_image_button() const { return entry_image_; }
    QPushButton* retry_button() const { return retry_; }
    QPushButton* scan_image_button() const { return scan_image_; }
    QPushButton* remove_scan_button() const { return remove_scan_; }

    // The actions; public for the tests.
    void add_files(const QStringList& paths = {});
    void from_akte();
    void request_from_patient();
    void create();
    void edit();
    void mark_checked();
    void remove_entry();
    void open_entry_image();
    void open_scan_image();
    void retry_scan();
    void remove_scan();
    void confirm_suggestion(const QJsonObject& suggestion);
    void dismiss(const QJsonObject& suggestion, bool restore);
    void poll();

Q_SIGNALS:
    // A load's answer was shown.
    void loaded();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void clear_overview();
    void take_load_answer(const servcon::ApiReply& reply);
    void apply(const QJsonValue& answer);
    void fill();
    void fill_suggestions();
    void update_buttons();
    void update_poll();
    bool failed(const QString& action, const servcon::ApiReply& reply);
    QJsonObject selected_entry() const;
    QJsonObject selected_scan() const;
    QJsonObject scan_by_id(qint64 id) const;
    void select_entry(std::optional<qint64> id);
    void open_file(const QString& file);
    bool run_entry_dialog(const QJsonObject& entry);

    QPointer<PatientContainerTabUI> container_;
    QJsonObject patient_;
    std::optional<qint64> patnum_;
    QJsonObject overview_;
    std::optional<QJsonObject> catalog_;
    bool dark_ = false;
    QTimer* timer_ = nullptr;
    bool polling_ = false;
    bool uploading_ = false;
    JobToken loads_;
    bool loading_ = false;
    quint64 applied_ = 0; // counts overviews applied, so a late poll answer knows it is stale

    QLabel* status_ = nullptr;
    QPushButton* add_ = nullptr;
    QPushButton* akte_ = nullptr;
    QPushButton* request_ = nullptr;
    QPushButton* new_ = nullptr;
    QTableWidget* table_ = nullptr;
    QPushButton* edit_ = nullptr;
    QPushButton* checked_ = nullptr;
    QPushButton* remove_ = nullptr;
    QPushButton* entry_image_ = nullptr;
    QTableWidget* scans_ = nullptr;
    QPushButton* retry_ = nullptr;
    QPushButton* scan_image_ = nullptr;
    QPushButton* remove_scan_ = nullptr;
    QCheckBox* show_hidden_ = nullptr;
    QVBoxLayout* cards_ = nullptr;
    QLabel* no_suggestions_ = nullptr;
    QLabel* rules_ = nullptr;
};

} // namespace quendal
