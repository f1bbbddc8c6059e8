#pragma once

#include <QDialog>

class QLineEdit;
class QListWidget;
class QPushButton;

namespace quendal {

// The practice keyword list the AI prefers and the document sidebar proposes
// ("doc-keywords"). A new keyword is created on a worker through the
// creation helper; every change drops the request layer's cached lists.
class DocKeywordsDialog : public QDialog {
    Q_OBJECT
public:
    explicit DocKeywordsDialog(QWidget* parent = nullptr);

    void reload(int select_row = -1, qint64 select_id = -1);
    void add_keyword();
    void remove_selected();

    // For tests.
    QListWidget* list() const { return list_; }
    QLineEdit* input() const { return input_; }
    QPushButton* add_button() const { return add_; }
    QPushButton* remove_button() const { return remove_; }

private:
    void update_buttons();

    QListWidget* list_ = nullptr;
    QLineEdit* input_ = nullptr;
    QPushButton* add_ = nullptr;
    QPushButton* remove_ = nullptr;
};

} // namespace quendal
