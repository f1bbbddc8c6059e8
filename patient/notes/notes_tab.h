#pragma once

#include "core/worker_keeper.h"

#include "core/edit/record_edit.h"

#include "core/ui/unsaved_input.h"

#include <QDialog>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>

class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace quendal::notes {

// The words as stored; the combos show their translation.
const QStringList& categories();
const QStringList& priorities();
// The badge colour of a priority, compared in lower case.
QString priority_color(const QString& priority);
// `created_at` as DD.MM.YYYY HH:MM: an ending "Z" is UTC and shown in local
// time, a time without zone as it stands; the raw text when it does not read.
QString display_created(const QJsonValue& created_at);
// The note's title, "Ohne Titel" when it has none.
QString title_of(const QJsonObject& note);

} // namespace quendal::notes

namespace quendal {

// "Neue Notiz" / "Notiz bearbeiten". Saves itself: the dialog stays open
// on every failure.
class NoteDialog : public unsaved::InputDialog {
    Q_OBJECT
public:
    // An empty `note` makes a new one.
    NoteDialog(const QString& patient_number, const QJsonObject& note = {}, QWidget* parent = nullptr);

    // The create or change body.
    QJsonObject body() const;
    // Checks and sends on a worker; accepts the dialog once the server
    // confirmed (or a look found the new note). While it runs, busy().
    void save();
    bool busy() const { return busy_; }
    // What differs from the note as opened (or from the empty new one).
    bool has_unsaved_input() const override { return body() != opened_; }
    // Not closed while its write runs (its answer is still told here).
    void reject() override
    {
        if (!busy_)
            InputDialog::reject();
    }

    QLineEdit* title_edit() const { return title_; }
    QComboBox* category_combo() const { return category_; }
    QComboBox* priority_combo() const { return priority_; }
    QCheckBox* pin_box() const { return pinned_; }
    QPlainTextEdit* editor() const { return text_; }

private:
    // A changed note: what the dialog changed goes onto the note as stored,
    // after a look at it; accepted once stored.
    void save_changes(int id);
    void show_note(const QJsonObject& note);

    QString patient_number_;
    QJsonObject note_;
    QJsonObject opened_;
    edit::RecordEdit edit_;
    bool busy_ = false;
    QDialogButtonBox* buttons_ = nullptr;
    QLineEdit* title_ = nullptr;
    QComboBox* category_ = nullptr;
    QComboBox* priority_ = nullptr;
    QCheckBox* pinned_ = nullptr;
    QPlainTextEdit* text_ = nullptr;
    void set_busy(bool on);
};

// The notes of a patient: page 4 of the container, never shown there but
// told every patient. Reads and writes on workers; the newest read wins.
class PatientNotesTabUI : public QWidget {
    Q_OBJECT
public:
    explicit PatientNotesTabUI(QWidget* parent = nullptr);

    Q_INVOKABLE void set_patient(const QJsonObject& patient);
    void load_notes();
    void show_add_note_dialog();
    void edit_note(const QJsonObject& note);
    void delete_note(const QJsonObject& note, QWidget* button);

    const QJsonArray& notes() const { return notes_; }
    // The cards in list order, each with its note under the property "note".
    QList<QWidget*> cards() const;
    QWidget* empty_state() const { return empty_; }
    // Why the last read, tag change or delete failed; hidden after a good read.
    QLabel* failure_label() const { return failure_; }
    QPushButton* new_button() const { return new_; }

Q_SIGNALS:
    void loaded();

private:
    void clear_cards();
    QWidget* make_card(const QJsonObject& note, const QJsonArray& tags);
    QString patient_number() const;

    QJsonObject patient_;
    QJsonArray notes_;
    JobToken reads_;
    QWidget* list_ = nullptr;
    QVBoxLayout* list_layout_ = nullptr;
    QWidget* empty_ = nullptr;
    QLabel* failure_ = nullptr;
    QPushButton* new_ = nullptr;
    bool dark_ = false;
};

} // namespace quendal
