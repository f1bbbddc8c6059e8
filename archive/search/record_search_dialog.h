#pragma once

#include "archive/search/record_search_render.h"
#include "core/net/servcon.h"
#include "core/worker_keeper.h"

#include <QDialog>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <functional>

class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QTabWidget;
class QTextBrowser;

namespace quendal {

// Opens one document found by the search: server file name and label.
using DocumentOpener = std::function<void(const QString& file, const QString& label)>;

// The record search window: "Suchen" over the archive, the inbox or one
// patient; for a patient also "Fragen" and "Überblick". Every call runs on
// a worker; only the newest answer per tab is shown, and none after the
// window was closed.
class RecordSearchDialog : public QDialog {
    Q_OBJECT
public:
    // Without `opener` documents open in the viewer with the sidebar collapsed.
    explicit RecordSearchDialog(QWidget* parent = nullptr, const QString& patnum = {}, const QString& label = {},
                                DocumentOpener opener = {});

    const QString& patnum() const { return patnum_; }
    const QString& label() const { return label_; }

    void start_search();
    void search_more();
    void start_ask();
    void start_briefing();
    // Opens a hit, source or item when it is a document with a file; the
    // same file again within 1.0 s is ignored (a double click also activates).
    void open_entry(const QJsonObject& entry, const QString& label);

    // Shows one answer of "search/documents" as the worker's delivery does:
    // hits appended, counts summed, the marker kept.
    void apply_search(const servcon::ApiReply& reply);

    QTabWidget* tabs() const { return tabs_; }
    QLabel* header() const { return header_; }
    QLabel* notice() const { return notice_; }
    QLineEdit* search_field() const { return search_field_; }
    QComboBox* scope_box() const { return scope_; }
    QPushButton* search_button() const { return search_button_; }
    QPushButton* more_button() const { return more_; }
    QLabel* status_line() const { return status_; }
    QListWidget* hit_list() const { return hits_; }
    QLineEdit* question_field() const { return question_; }
    QPushButton* ask_button() const { return ask_button_; }
    QTextBrowser* ask_answer() const { return ask_answer_; }
    QLabel* ask_heading() const { return ask_heading_; }
    QListWidget* ask_sources() const { return ask_sources_; }
    QDateEdit* since_edit() const { return since_; }
    QPushButton* briefing_button() const { return briefing_button_; }
    QTextBrowser* briefing_answer() const { return briefing_answer_; }
    QLabel* briefing_heading() const { return briefing_heading_; }
    QListWidget* briefing_list() const { return briefing_list_; }
    // The record behind a list item and its opening label.
    static QJsonObject item_record(const QListWidgetItem* item);
    static QString item_label(const QListWidgetItem* item);

    void done(int result) override;

Q_SIGNALS:
    // After an answer was applied; superseded and dropped ones say nothing.
    void search_answered();
    void ask_answered();
    void briefing_answered();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    QWidget* build_search_tab();
    QWidget* build_ask_tab();
    QWidget* build_briefing_tab();
    QListWidget* make_list();
    void add_entry(QListWidget* list, const QString& html, const QString& tooltip, const QJsonObject& record,
                   const QString& label);
    void refit(QListWidget* list);
    void run_search(const QJsonValue& before_id);
    void apply_ask(const servcon::ApiReply& reply);
    void apply_briefing(const servcon::ApiReply& reply, const QString& since);
    void drop_pending();

    QString patnum_;
    QString label_;
    DocumentOpener opener_;
    const record_search::Colors& colors_;

    JobToken search_token_;
    JobToken ask_token_;
    JobToken briefing_token_;

    // The search being shown.
    QString query_;
    QString scope_value_;
    record_search::SearchStatus counts_;
    QJsonValue next_;

    QString last_file_;
    qint64 last_open_ms_ = 0;

    QTabWidget* tabs_ = nullptr;
    QLabel* header_ = nullptr;
    QLabel* notice_ = nullptr;
    QLineEdit* search_field_ = nullptr;
    QComboBox* scope_ = nullptr;
    QPushButton* search_button_ = nullptr;
    QPushButton* more_ = nullptr;
    QLabel* status_ = nullptr;
    QListWidget* hits_ = nullptr;
    QLineEdit* question_ = nullptr;
    QPushButton* ask_button_ = nullptr;
    QTextBrowser* ask_answer_ = nullptr;
    QLabel* ask_heading_ = nullptr;
    QListWidget* ask_sources_ = nullptr;
    QDateEdit* since_ = nullptr;
    QPushButton* briefing_button_ = nullptr;
    QTextBrowser* briefing_answer_ = nullptr;
    QLabel* briefing_heading_ = nullptr;
    QListWidget* briefing_list_ = nullptr;
};

// One search window per owner: the visible one for the same patient (none
// for the archive) is raised and returned; any other is closed and a new
// one, a child of `owner`, is shown.
RecordSearchDialog* show_record_search(QWidget* owner, const QString& patnum = {}, const QString& label = {},
                                       DocumentOpener opener = {});

} // namespace quendal
