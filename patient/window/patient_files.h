#pragma once

#include "core/net/servcon.h"

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QMenu;
class QTableWidget;
class QTimer;

namespace quendal::patient_files {

// GET patfiles/<patnum>: the patient's DocumentRecords in the server's
// order (a list), or the failed read. No number is an empty list without a
// request.
servcon::ApiReply fetch(const QString& patnum);

// GET fileinfo/<file>: a document's detail (a record) or the failed read.
servcon::ApiReply read_detail(const QString& filename);

// Column 0: the date part before "T" as DD.MM.YYYY, else the raw value.
QString display_date(const QJsonValue& date);

// The newest `date` that reads as "YYYY-MM-DD HH:MM:SS" once split at "T";
// others are ignored.
std::optional<QDateTime> newest_date(const QJsonArray& documents);

// What a periodic check does with its answer.
struct CheckDecision {
    bool refill = false;
    std::optional<QDateTime> created; // the new newest date, when it moves
};
CheckDecision check_decision(int shown_rows, const QJsonArray& answer, const QDateTime& created);

} // namespace quendal::patient_files

namespace quendal {

// Opens one archived document by its server file name: its detail
// ("fileinfo/<file>") and then the shared viewer, sidebar collapsed. The
// German text of the failure ("Dokument nicht gefunden" when the detail
// names no file or the server has none, else the failed read's text), empty
// when the viewer was asked to open it.
QString open_patfile(const QString& filename);

// Reads one patient's document list on a keeper thread. Deleting the object
// drops its answer, which is how a newer request supersedes it.
class PatientFilesWorker : public QObject {
    Q_OBJECT
public:
    // Asked on the worker with the list: read the documents' colour tags too.
    using TagsWanted = std::function<bool(const QJsonArray& files)>;
    explicit PatientFilesWorker(const QString& patnum, QObject* parent = nullptr, TagsWanted tags_wanted = {});
    const QString& patnum() const { return patnum_; }
    // The tags of the listed documents by id, once files_loaded came.
    const QHash<int, QJsonArray>& tags() const { return tags_; }
    void start();

Q_SIGNALS:
    void files_loaded(const QJsonArray& files);
    // The read failed: its German text.
    void load_failed(const QString& error);

private:
    QString patnum_;
    TagsWanted tags_wanted_;
    QHash<int, QJsonArray> tags_;
};

// The documents of one patient: page 0 of the patient container.
class PatientTabUI : public QWidget {
    Q_OBJECT
public:
    explicit PatientTabUI(QWidget* parent = nullptr);

    // Set by the container and the main window before createPatTable.
    QString patnum;

    // Loads the list of `patnum`; a load still running is superseded. For
    // another patient than the one shown the list is emptied at once.
    void createPatTable();
    // Opens one archived document in the shared viewer (sidebar on).
    void openfile(const QString& filename);
    // One change check now; the 30 s timer calls it. Skipped while one runs.
    void check_for_changes();

    // The tag menu of a row's document, owned by the page; nullptr when the
    // row has no id or no tags are defined.
    QMenu* tag_menu(int row);
    // Routes a click: the tag column opens the tag menu, others the document.
    void cell_clicked(int row, int column);

    QTableWidget* table() const { return table_; }
    // Why the last load or check failed; hidden after a good one.
    QLabel* failure_label() const { return failure_; }
    QDateTime created() const { return created_; }
    QString row_file(int row) const;
    int row_id(int row) const; // 0 without an id
    bool check_running() const { return !check_worker_.isNull(); }
    bool load_running() const { return !load_worker_.isNull(); }
    // The patient whose documents the list holds or is loading.
    QString shown_patient() const { return shown_patnum_; }

    static constexpr int kTagColumn = 8;

Q_SIGNALS:
    // After every load of the table (a failed one too) and after every
    // finished check.
    void filled();
    void check_finished();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void fill(const QJsonArray& documents, const QHash<int, QJsonArray>& tags);
    void on_check_answer(const std::optional<QJsonArray>& answer, const QHash<int, QJsonArray>& tags);
    void show_failure(const QString& text);
    void set_hover_row(int row);
    void paint_row(int row);
    void choose_tag(int document_id, const QAction* action);

    struct Row {
        QString file;
        int id = 0;
        QJsonArray tags;
    };
    QList<Row> rows_;
    QTableWidget* table_ = nullptr;
    QLabel* failure_ = nullptr;
    QTimer* check_timer_ = nullptr;
    QPointer<PatientFilesWorker> load_worker_;
    QPointer<PatientFilesWorker> check_worker_;
    QPointer<QMenu> menu_;
    QDateTime created_;
    int hover_row_ = -1;
    bool dark_ = false;
    QString shown_patnum_;
};

} // namespace quendal
