#pragma once

#include "core/ui/unsaved_input.h"

#include <QDialog>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTextLayout>
#include <QWidget>

#include "core/worker_keeper.h"

#include <optional>

class QComboBox;
class QDateEdit;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace quendal::record_card {

// The categories of the edit dialog in their order; they travel as these
// German words, the combo shows their translation.
const QStringList& categories();
// The category of an entry: "Allgemein" when missing.
QString category_of(const QJsonObject& entry);
// Whether the header shows the category badge.
bool shows_badge(const QJsonObject& entry);

// "YYYY-MM-DD" as DD.MM.YYYY, else the raw text.
QString display_date(const QJsonValue& entry_date);

// The patient number of a page's record: `patnum`, else `nr`; empty when
// neither names one.
QString patient_number(const QJsonObject& patient);

// "<name>, <prename>" without a stray comma when a part is missing.
QString patient_label(const QJsonObject& patient);

// The author shown under an entry from a user record: prename and name,
// else the username, else "Unbekannt".
QString author_name(const QJsonObject& user);

// Fills a combo with the German words as item data and their translation
// as text; a stored word not in the list becomes an extra entry, so saving
// an untouched field keeps it. Selects `current` (or `fallback` when empty).
void fill_word_combo(QComboBox* combo, const QStringList& words, const QString& current, const QString& fallback);
// The word of the current entry.
QString combo_word(const QComboBox* combo);

} // namespace quendal::record_card

namespace quendal {

// An entry's text on ruled lines, like an index card.
class LinedTextWidget : public QWidget {
    Q_OBJECT
public:
    explicit LinedTextWidget(const QString& text, bool dark, QWidget* parent = nullptr);
    const QString& text() const { return text_; }
    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    // Distance of the rules, and of the lines of text on them.
    int pitch() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QList<QTextLine> lay_out(QTextLayout& layout, int width) const;
    QString text_;
    bool dark_ = false;
};

// "Neuer Eintrag": the text of a new record-card entry.
class NewEntryDialog : public unsaved::InputDialog {
    Q_OBJECT
public:
    NewEntryDialog(const QJsonObject& patient, QWidget* parent = nullptr);
    QString content() const;
    QPlainTextEdit* editor() const { return text_; }
    QPushButton* save_button() const { return save_; }

private:
    QPlainTextEdit* text_ = nullptr;
    QPushButton* save_ = nullptr;
};

// "Eintrag bearbeiten": date, category and text of one entry.
class EntryEditDialog : public unsaved::InputDialog {
    Q_OBJECT
public:
    explicit EntryEditDialog(const QJsonObject& entry, QWidget* parent = nullptr);
    // The change body: {entry_date, content, category}. A date the user did
    // not touch goes back as it was stored.
    QJsonObject body() const;
    bool has_unsaved_input() const override;

    QDateEdit* date_edit() const { return date_; }
    QComboBox* category_combo() const { return category_; }
    QPlainTextEdit* editor() const { return text_; }
    QPushButton* save_button() const { return save_; }

private:
    QJsonObject entry_;
    QString category_at_open_;
    QDateEdit* date_ = nullptr;
    QComboBox* category_ = nullptr;
    QPlainTextEdit* text_ = nullptr;
    QPushButton* save_ = nullptr;
    bool date_touched_ = false;
};

class LoadSlot;

// The record card ("Akte"): a patient's dated entries, page 3 of the
// patient container. Reads and writes on workers; the newest read wins.
class PatientRecordTabUI : public QWidget {
    Q_OBJECT
public:
    explicit PatientRecordTabUI(QWidget* parent = nullptr);

    Q_INVOKABLE void set_patient(const QJsonObject& patient);
    void load_entries();
    void add_new_entry();
    void edit_entry(const QJsonObject& entry);
    void delete_entry(const QJsonObject& entry, QWidget* button);

    const QJsonArray& entries() const { return entries_; }
    // The cards in list order, each with its entry under the property "entry".
    QList<QWidget*> cards() const;
    QLabel* empty_label() const { return empty_; }
    // Says why a colour tag was not assigned or removed.
    QLabel* failure_label() const { return failure_; }
    QPushButton* new_button() const { return new_; }
    QPushButton* refresh_button() const { return refresh_; }
    // "Wird geladen …" while the list is read, the reason and "Erneut laden"
    // when the read failed.
    LoadSlot* load_slot() const { return slot_; }

Q_SIGNALS:
    // A read's answer was shown (the list or why it failed).
    void loaded();

private:
    struct Read;
    void show_read(const Read& read);
    QWidget* make_card(const QJsonObject& entry, const QJsonArray& tags, const QString& author);
    void clear_cards();

    QJsonObject patient_;
    QJsonArray entries_;
    QString shown_patnum_; // whose entries the cards are
    JobToken reads_;
    LoadSlot* slot_ = nullptr;
    QWidget* list_ = nullptr;
    QVBoxLayout* list_layout_ = nullptr;
    QLabel* empty_ = nullptr;
    QLabel* failure_ = nullptr;
    QPushButton* new_ = nullptr;
    QPushButton* refresh_ = nullptr;
    bool dark_ = false;
};

} // namespace quendal
