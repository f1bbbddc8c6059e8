#pragma once

#include "core/edit/record_edit.h"
#include "core/worker_keeper.h"

#include <QDialog>
#include <QJsonValue>
#include <QListWidget>
#include <QString>
#include <QStringList>

class QLabel;
class QPushButton;
class QTableWidget;

namespace quendal::chat {

// The options of a choice template: added texts become checkable,
// unchecked items.
class CheckBoxListWidget : public QListWidget {
    Q_OBJECT
public:
    explicit CheckBoxListWidget(QWidget* parent = nullptr);
    void add_option(const QString& text);
    void add_options(const QStringList& texts);
    // The texts of the checked items, in list order.
    QStringList getCheckedItems() const;
};

namespace templates {

// A template's choice group: "{::Blut::Urin}" gives the options and the
// text with every occurrence of that group reduced to "{::}".
struct Choice {
    QStringList options;
    QString text;
};
// nullopt when the text holds no complete "{::…}" group.
std::optional<Choice> split_choice(const QString& text);

// The texts of an answer of "chatchoose/"; nullopt unless it is a list.
// Null and non-text entries are skipped.
std::optional<QStringList> texts_of(const QJsonValue& answer);

// Brings `list` in step with `answer`: new texts added, texts no longer
// answered removed. Any answer that is not a list leaves it unchanged.
// True when the answer was a list.
bool merge(QListWidget* list, const QJsonValue& answer);

// "Anna Berg (1042)" from a patient record; empty when the record has none
// of the three.
QString patient_label(const QJsonValue& record);

// The hand-over patient as the chat names it, read through the BDT link and
// GET "patientnum/<n>"; empty without a patient. Blocks: workers only.
QString current_patient_label();

} // namespace templates

// The editor of the practice's template list: a non-modal window, loaded
// from GET "chatchoose/" and saved whole with POST "chatchoose". The save
// lays this window's changes (templates changed, removed, added) onto the
// list as stored when saving, so a colleague's template saved meanwhile
// stays; a template changed here that was changed there too asks.
class ChatChooser : public QDialog {
    Q_OBJECT
public:
    explicit ChatChooser(QWidget* parent = nullptr);

    void add_row();
    void copy_row();
    void remove_row();
    void save();

    // The rows as sent: texts in table order, an empty cell as null.
    QJsonValue rows_as_json() const;

    // For tests.
    QTableWidget* table() const { return table_; }
    QPushButton* save_button() const { return save_; }
    bool loaded() const { return loaded_; }
    // Why the list could not be read (then it cannot be saved); empty when read.
    QString failure_text() const;

Q_SIGNALS:
    void list_loaded();
    void save_finished(bool ok);

private:
    void show_list(const QStringList& texts);
    // The rows as the save helper compares them: one field per template
    // read ("t<i>": its text, null when emptied, false when removed) and
    // "new" for rows added here.
    QJsonObject values() const;

    QTableWidget* table_ = nullptr;
    QPushButton* save_ = nullptr;
    QLabel* failure_ = nullptr;
    bool loaded_ = false;
    QStringList read_; // the templates as read, by their place when read
    edit::RecordEdit edit_;
};

} // namespace quendal::chat
