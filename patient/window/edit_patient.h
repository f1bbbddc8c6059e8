#pragma once

#include "core/edit/record_edit.h"
#include "core/worker_keeper.h"

#include <QDialog>
#include <QJsonObject>
#include <QMap>
#include <QString>

#include <optional>

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace quendal {

class LoadSlot;

// The master-data editor: sends only what changed (always with `rating`,
// which the server resets otherwise), checks names, birth date and e-mail
// first, and asks before it throws changes away.
class EditPatient : public QDialog {
    Q_OBJECT
public:
    // Without a record the editor reads GET patientnum/<patnum> itself, on
    // a worker: its fields stay off until the record is there.
    explicit EditPatient(const QString& patnum, QWidget* parent = nullptr,
                         const std::optional<QJsonObject>& record = std::nullopt);

    bool found() const { return found_; }
    const QJsonObject& record() const { return record_; }

    // The entries as `patient_record::changes` reads them.
    QJsonObject entries() const;
    // What a save would send (without the added rating).
    QJsonObject pending_changes() const;
    // Validates; marks failing fields, shows the first message. True when valid.
    bool validate();
    // Saves on a worker (save_button() off until the answer).
    void save();
    // Typed input that is neither saved nor discarded (keys::contract::kHasUnsavedInput).
    Q_INVOKABLE bool has_unsaved_input() const;
    bool saving() const { return edit_.saving(); }
    // "Abbrechen" and Escape: asks first when changes are pending.
    void reject() override;
    void setVisible(bool visible) override;

    // Fields by record key ("title", "prename", ..., "gender", "birthday",
    // "rating"); the widgets tests type into.
    QWidget* field(const QString& key) const { return fields_.value(key); }
    QLineEdit* line(const QString& key) const;
    QComboBox* gender_box() const { return gender_; }
    QComboBox* rating_box() const { return rating_; }
    QComboBox* title_box() const { return title_; }
    QPlainTextEdit* desc_box() const { return desc_; }
    QPushButton* save_button() const { return save_; }
    QLabel* message_label() const { return message_; }
    QLabel* header_label() const { return header_; }
    QLabel* info_label() const { return info_; }
    // "Wird geladen …" while the record is read; the reason and "Erneut
    // laden" after a read that failed.
    LoadSlot* load_slot() const { return slot_; }
    bool is_marked(const QString& key) const { return marked_.contains(key); }

Q_SIGNALS:
    void saved(const QJsonObject& record);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void finish_save(const edit::Outcome& out);
    void read_record();
    void take_record(const QJsonObject& record, const QString& read_error);
    void set_fields_enabled(bool on);
    void build();
    void fill();
    void update_header();
    void mark(const QString& key, bool on);
    void show_message(const QString& text, bool error);
    bool may_close();
    QString birthday_shown() const;

    QString patnum_;
    QJsonObject record_;
    edit::RecordEdit edit_;
    edit::Labels labels_;
    bool found_ = false;
    JobToken reads_;
    LoadSlot* slot_ = nullptr;
    bool done_ = false;
    bool dark_ = false;

    QMap<QString, QWidget*> fields_;
    QComboBox* title_ = nullptr;
    QComboBox* gender_ = nullptr;
    QComboBox* rating_ = nullptr;
    QPlainTextEdit* desc_ = nullptr;
    QLabel* header_ = nullptr;
    QLabel* info_ = nullptr;
    QLabel* message_ = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QStringList marked_;
};

} // namespace quendal
