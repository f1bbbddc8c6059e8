#pragma once

#include "core/net/servcon.h"
#include "core/worker_keeper.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QWidget>

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QToolButton;

namespace quendal {

// The address book: list and search on the left, the chosen contact's
// details on the right.
class Contacts : public QWidget {
    Q_OBJECT
public:
    explicit Contacts(QWidget* parent = nullptr);

    QLineEdit* search_field() const { return search_; }
    QListWidget* list() const { return list_; }
    QCheckBox* ascending_box() const { return ascending_; }
    // The details' value labels by field name ("name_line", "phone", …).
    QLabel* detail(const QString& field) const;
    QToolButton* edit_button() const { return edit_; }
    QToolButton* add_button() const { return add_; }
    QToolButton* delete_button() const { return delete_; }

    // The list (all contacts, or the search's matches) and a contact's
    // details are read on a worker; only the newest read's answer is shown.
    void fill_list();
    void show_details(qint64 id);
    // A read runs: the list, the details or the record for the editor.
    bool loading() const { return list_reads_ + detail_reads_ + editor_reads_ > 0; }
    // Reads the current contact on a worker, then opens its editor; a click
    // while that read runs opens nothing more.
    void edit_current();
    void add_new();
    // Asks, then deletes the current contact on a worker, one delete at a
    // time; a delete without answer is settled by reading the list again.
    void delete_current();
    // The id of the contact in `row` of the list.
    qint64 id_at(int row) const;
    // Why the last read failed; empty after a read that worked.
    QString failure_text() const;

Q_SIGNALS:
    // A list read ended and its answer is shown (rows, or the failure line).
    void list_loaded();
    // A details read ended and its answer is shown.
    void details_loaded();

private:
    void show_list(const servcon::ApiReply& r);
    void open_editor(qint64 id, const servcon::ApiReply& r);
    void show_record(const QJsonObject& record);
    void show_failure(const QString& text);

    QLineEdit* search_ = nullptr;
    QListWidget* list_ = nullptr;
    QCheckBox* ascending_ = nullptr;
    QToolButton* reload_ = nullptr;
    QToolButton* delete_ = nullptr;
    QToolButton* add_ = nullptr;
    QToolButton* edit_ = nullptr;
    QPlainTextEdit* desc_ = nullptr;
    QLabel* failure_ = nullptr;
    QMap<QString, QLabel*> details_;
    JobToken list_token_;
    JobToken detail_token_;
    int list_reads_ = 0;
    int detail_reads_ = 0;
    int editor_reads_ = 0;
    bool opening_ = true; // the first list shown opens its first entry's details
};

// "title prename name" with the title only when present.
QString contact_name_line(const QJsonObject& record);

} // namespace quendal
