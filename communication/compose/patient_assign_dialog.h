#pragma once

#include <QDialog>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include "core/net/servcon.h"

#include <optional>

class QFrame;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;

namespace quendal {

class PatientSearch;

// The patient picker for filing something to a patient: a manual search
// over the practice's patients and, optionally, a suggested patient that
// the user confirms with one click. Opened modally; after exec the caller
// reads selected_patient() (or the property "selected_patient" when built
// through the registry).
class PatientAssignDialog : public QDialog {
    Q_OBJECT
public:
    // With a file name, the server is asked for a suggestion at once (on a
    // worker; it shows when it comes).
    explicit PatientAssignDialog(QWidget* parent = nullptr, const QString& filename = {});
    ~PatientAssignDialog() override;

    // Shows a suggestion found by the caller; a value that is not a record
    // or has no patient number is ignored.
    void show_suggestion(const QJsonValue& patient, const QString& extracted = {}, const QString& note = {});

    // None until the dialog was accepted with a patient.
    std::optional<QJsonObject> selected_patient() const { return selected_; }

    // "<patnum> - <name>, <prename>"
    static QString hit_text(const QJsonObject& hit);
    // "<patnum> — <name>, <prename>" and " (geb. <birthday>)" when known.
    static QString suggestion_text(const QJsonObject& patient);

    QLineEdit* search_field() const { return search_; }
    QListWidget* hit_list() const { return hits_; }
    QFrame* suggestion_box() const { return box_; }
    QLabel* suggestion_patient_line() const { return patient_line_; }
    QLabel* suggestion_extracted_line() const { return extracted_line_; }
    QLabel* suggestion_note_line() const { return note_line_; }
    QLabel* separator_line() const { return separator_; }
    QPushButton* confirm_button() const { return confirm_; }
    QPushButton* assign_button() const { return assign_; }
    PatientSearch* search() const { return search_call_; }
    // Why the last search failed; empty otherwise.
    QLabel* failure_line() const { return failure_; }

Q_SIGNALS:
    // The server's suggestion was read (shown, or there was none).
    void suggestionRead();

private:
    void text_changed(const QString& text);
    void hits_arrived(const QString& text, const QJsonArray& hits);
    void ask_server(const QString& filename);
    void suggestion_read(const QString& filename, const servcon::ApiReply& resp);
    void take(const QJsonObject& patient);
    void assign_selected();
    void show_failure(const QString& text);

    QFrame* box_ = nullptr;
    QLabel* patient_line_ = nullptr;
    QLabel* extracted_line_ = nullptr;
    QLabel* note_line_ = nullptr;
    QLabel* separator_ = nullptr;
    QPushButton* confirm_ = nullptr;
    QLineEdit* search_ = nullptr;
    QListWidget* hits_ = nullptr;
    QLabel* failure_ = nullptr;
    QPushButton* assign_ = nullptr;
    PatientSearch* search_call_ = nullptr;
    QJsonObject suggested_;
    std::optional<QJsonObject> selected_;
};

} // namespace quendal
