#pragma once

#include "core/edit/record_edit.h"
#include "core/net/api_request.h"
#include "core/worker_keeper.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QWidget>

#include <map>
#include <memory>

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QTimer;

namespace quendal::tasks {

// Opens the patient through the main window above `widget`; without one,
// says how to find the patient. A number that is not whole opens nothing.
void open_patient(QWidget* widget, const QJsonValue& patnum);

// The colours of the tab and its dialogs, light or dark.
struct TaskPalette {
    QString background, card, hover, text, secondary, border, accent, button_hover, warning, danger, done, done_bg,
        done_text;
    static TaskPalette pick(bool dark);
};

// The main tab "Aufgaben": the practice's tasks as cards with search,
// status and assignment filters. Loads run on the worker keeper under one
// token (an older list never replaces a newer one); the 20 s refresh skips
// a tick while a load is out. Writes run on the GUI thread.
class TaskTabUI : public QWidget {
    Q_OBJECT
public:
    explicit TaskTabUI(QWidget* parent = nullptr);
    ~TaskTabUI() override;

    Q_INVOKABLE void refresh_tasks();
    Q_INVOKABLE void sauber_beenden();
    void load_data_async();
    void filter_tasks();
    void display_tasks(const QJsonArray& tasks);
    QWidget* create_task_item(const QJsonObject& task);
    QString get_status_color(const QJsonObject& task) const;
    QString get_priority_color(const QString& priority) const;

    void create_task();
    void edit_task(QListWidgetItem* item);
    void edit_task_direct(const QJsonObject& task);
    void share_task(const QJsonObject& task);
    void toggle_task_status(const QJsonObject& task);
    // Through the delete helper; `button`, the one pressed, stays off while it runs.
    void delete_task(const QJsonObject& task, QWidget* button = nullptr);
    void reply_online(const QJsonObject& task);
    void open_voicemail(const QJsonObject& task);
    void book_appointment(const QJsonObject& task);
    void open_source_document(const QJsonObject& task);

    QLineEdit* search_field() const { return search_; }
    QComboBox* status_filter() const { return status_; }
    QComboBox* assignment_filter() const { return assignment_; }
    QListWidget* list() const { return list_; }
    QPushButton* new_button() const { return new_button_; }
    QTimer* timer() const { return timer_; }
    const QJsonArray& tasks() const { return tasks_; }
    const QJsonArray& users() const { return users_; }
    const QJsonArray& groups() const { return groups_; }
    bool loading() const { return loads_ > 0; }
    // Says why the last load failed (hidden after a good one).
    QLabel* load_status() const { return load_status_; }
    // The task of a card row; empty for the placeholder.
    static QJsonObject task_of(const QListWidgetItem* item);

Q_SIGNALS:
    // A load or refresh answered and the list was rebuilt.
    void tasksLoaded();
    // A share ended (saved or not).
    void share_finished();
    // A status change or a delete ended (whatever came of it); the list is read again.
    void status_finished();
    void delete_finished();

private:
    struct Loaded;
    void start_load(bool full);
    void take(quint64 token, const Loaded& loaded);
    void tick();
    void add_placeholder();
    // The write's outcome as the user reads it; true on success.
    bool written(const servcon::ApiAnswer& answer, bool need_body, const char* failure);
    void run_edit(const QJsonObject& task, const QString& success);

    TaskPalette palette_;
    QJsonArray tasks_, users_, groups_;
    JobToken token_;
    int loads_ = 0;
    QLineEdit* search_ = nullptr;
    QComboBox* status_ = nullptr;
    QComboBox* assignment_ = nullptr;
    QListWidget* list_ = nullptr;
    QLabel* load_status_ = nullptr;
    QPushButton* new_button_ = nullptr;
    QTimer* timer_ = nullptr;
    edit::RecordEdit share_edit_;
    std::map<QString, std::unique_ptr<edit::RecordEdit>> status_edits_; // by task id
    bool sharing_ = false;
};

} // namespace quendal::tasks
