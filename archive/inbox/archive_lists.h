#pragma once

#include "core/worker_keeper.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QWidget>

#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace quendal {

namespace archive_lists {

// "DD.MM.YYYY" from `date`, else from `created`; empty when it has no three parts.
QString entry_date_text(const QJsonObject& entry);
// A doctor as the choices show it: title, first name and name joined by
// blanks (also when the title is empty).
QString doctor_display_name(const QJsonObject& user);
// Number of pages for a count (rounded up).
int page_count(int count, int per_page);

struct MatchIcon {
    QString symbol;
    QString tooltip;
};
MatchIcon match_icon(const QJsonObject& entry);

}  // namespace archive_lists

// A paged list of documents that polls the server: the page chooser between
// "Aktuell Seite " and " von N Seiten!", rows that open the document in the
// viewer, and the poll on the count and the first entry's `created`.
// Reads run in workers; a newer read supersedes an older one.
class PagedDocumentList : public QWidget {
    Q_OBJECT
public:
    explicit PagedDocumentList(int per_page, QWidget* parent = nullptr);

    int per_page() const { return per_page_; }
    int offset() const { return offset_; }
    int last_count() const { return last_count_; }
    int row_count() const;
    QComboBox* page_chooser() const { return chooser_; }
    QLabel* pages_before_label() const { return before_label_; }
    QLabel* pages_after_label() const { return after_label_; }
    // Says why the list could not be read (hidden after a good read), with
    // "Erneut laden" beside it.
    QLabel* load_status() const { return load_status_; }
    QPushButton* retry_button() const { return retry_; }
    QWidget* row_at(int index) const;
    // One poll now (tests; the timer calls it every 3 s).
    void poll();

Q_SIGNALS:
    void page_loaded();
    void pages_rebuilt();
    void poll_done();

protected:
    // Runs on a worker: the current list's count and its entries from `offset`.
    struct Source {
        bool none = false;  // no list chosen (check list without doctors)
        QString count_endpoint;
        QString page_endpoint;
        QString req;        // path part after the endpoint ("" for none)
        bool via_req = false;
        bool read_patients = false;  // each row's patient is read with the page
    };
    virtual Source source() const = 0;
    virtual QWidget* make_row(const QJsonObject& entry, const QJsonObject& extra) = 0;
    // The inbox shows page 1 again when its count changes; the check list
    // reloads the page it shows.
    virtual bool rebuild_on_count_change() const { return true; }
    // Called on the GUI thread when the count of the current list is known.
    virtual void count_known(int count) {}

    QVBoxLayout* header_layout() const { return header_; }
    // Reads count and first entry, remembers them, rebuilds the chooser and loads page 1.
    void restart();
    void rebuild_pages(int count);
    void load_page();
    void open_entry(const QJsonObject& entry);
    void start_polling();

    // A failed read sets *error (German, for the page) and answers 0 or
    // nothing: the caller keeps what it shows instead.
    static int read_count(const Source& source, QString* error = nullptr);
    static std::optional<QJsonObject> read_first(const Source& source, QString* error = nullptr);
    static QJsonArray read_page(const Source& source, int offset, int limit, QString* error = nullptr);
    static QJsonObject read_patient(const QJsonObject& entry);
    // What the start and every poll read: the count and the first entry.
    struct Head {
        int count = 0;
        std::optional<QJsonObject> first;
        QString error; // the read failed: nothing above is the server's
    };
    static Head read_head(const Source& source);

private:
    void take_head(const Head& head);
    void on_page_chosen();
    void show_load_failure(const QString& error);
    void show_rows(const QJsonArray& entries, const QList<QJsonObject>& extras);

    int per_page_;
    int offset_ = 0;
    int last_count_ = 0;
    std::optional<QJsonObject> first_;
    QVBoxLayout* header_ = nullptr;
    QVBoxLayout* rows_ = nullptr;
    QComboBox* chooser_ = nullptr;
    QLabel* before_label_ = nullptr;
    QLabel* after_label_ = nullptr;
    QLabel* load_status_ = nullptr;
    QPushButton* retry_ = nullptr;
    QTimer* timer_ = nullptr;
    JobToken page_job_;
    JobToken start_job_;
    bool polling_ = false;
    // The count and first entry of the current list were read (since the
    // last restart).
    bool head_known_ = false;
};

// The inbox of new, unassigned documents ("Scans").
class ScanTabUI : public PagedDocumentList {
    Q_OBJECT
public:
    explicit ScanTabUI(QWidget* parent = nullptr);

protected:
    Source source() const override;
    QWidget* make_row(const QJsonObject& entry, const QJsonObject& extra) override;
};

// The doctors' check list ("Check").
class CheckTabUI : public PagedDocumentList {
    Q_OBJECT
public:
    explicit CheckTabUI(QWidget* parent = nullptr);

    QCheckBox* all_box() const { return all_box_; }
    QComboBox* doctor_chooser() const { return doctors_; }
    QLabel* heading() const { return heading_; }
    // Sends the acknowledgement; the row drops out on a later poll.
    void check_file(const QString& file);

Q_SIGNALS:
    void doctors_loaded();
    void check_sent(bool ok);

protected:
    Source source() const override;
    QWidget* make_row(const QJsonObject& entry, const QJsonObject& extra) override;
    bool rebuild_on_count_change() const override { return false; }
    void count_known(int count) override;

private:
    void set_doctors(const QJsonArray& users);
    void selection_changed();

    QLabel* heading_ = nullptr;
    QCheckBox* all_box_ = nullptr;
    QComboBox* doctors_ = nullptr;
    bool doctors_running_ = false;
};

}  // namespace quendal
