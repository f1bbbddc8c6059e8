#pragma once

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

    void fill_list();
    void show_details(qint64 id);
    void edit_current();
    void add_new();
    // Asks, then deletes the current contact on a worker, one delete at a
    // time; a delete without answer is settled by reading the list again.
    void delete_current();
    // The id of the contact in `row` of the list.
    qint64 id_at(int row) const;
    // Why the last read failed; empty after a read that worked.
    QString failure_text() const;

private:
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
};

// "title prename name" with the title only when present.
QString contact_name_line(const QJsonObject& record);

} // namespace quendal
