#pragma once

#include <QFont>
#include <QJsonArray>
#include <QJsonObject>
#include <QLineEdit>
#include <QListWidgetItem>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QListWidget;

namespace quendal {

namespace detail {
struct SearchCall;
}

// The patient quick search behind the toolbar field, the viewer's patient
// field and the task dialog: a request waits `delay_ms` after the last one,
// at most one server call runs at a time, texts typed meanwhile collapse
// into the newest, and only answers to the current text are reported.
// GUI thread only; the calls run on worker threads.
class PatientSearch : public QObject {
    Q_OBJECT
public:
    explicit PatientSearch(QObject* parent = nullptr, int limit = 200, int delay_ms = 180);
    ~PatientSearch() override;

    // The text to search for once typing pauses.
    void request(const QString& text);
    // Forgets the current text; an answer still on its way is dropped.
    void cancel();
    // cancel(), then waits at most wait_ms for a running call (shutdown of
    // the owner window only).
    void shutdown(int wait_ms = 3000);

    int limit() const { return limit_; }
    int delay_ms() const { return delay_ms_; }
    std::optional<QString> current_text() const { return current_; }
    bool call_in_flight() const { return bool(in_flight_); }

Q_SIGNALS:
    // The hits (PatientHit records) for `text`, which is still current.
    void results(const QString& text, const QJsonArray& hits);
    // The search for `text` (still current) failed: `error` says why, in
    // German. No results follow, so a list keeps what it showed.
    void failed(const QString& text, const QString& error);

private:
    void on_timer();
    void start_call(const QString& text);
    void call_done(const std::shared_ptr<detail::SearchCall>& call, const QString& text, const QJsonArray& hits,
                   const QString& error);

    int limit_;
    int delay_ms_;
    std::optional<QString> current_;
    std::optional<QString> wanted_;
    std::shared_ptr<detail::SearchCall> in_flight_;
    QTimer timer_;
};

// Calls still running in the whole process, also those whose search is
// gone (they are kept until their thread has finished).
int running_search_calls();

// One hit of a hit list: carries the patient number as text, also under
// Qt::UserRole, and sorts by it as plain text ("100" before "20").
class PatientHitItem : public QListWidgetItem {
public:
    static constexpr int Type = QListWidgetItem::UserType + 114;
    PatientHitItem(const QString& patnum, const QString& text);
    QString patnum() const { return patnum_; }
    bool operator<(const QListWidgetItem& other) const override;

private:
    QString patnum_;
};

// The patient number of a list item: a PatientHitItem's own, else the
// user-role value as text, else the item's text.
QString hit_patnum(const QListWidgetItem* item);

// "<name>, <prename>", a missing or null part left empty.
QString patient_name(const QJsonObject& hit);

using HitText = std::function<QString(const QJsonObject& hit)>;

// Refills `list` with one PatientHitItem per hit that is a record with a
// patient number, painting suspended meanwhile.
void fill_hit_list(QListWidget* list, const QJsonArray& hits, const HitText& text_of, const QSize& size,
                   const std::optional<QFont>& font = std::nullopt,
                   const std::optional<Qt::Alignment>& alignment = std::nullopt);

// The floating hit list below the toolbar's search field.
class QuickSearchPopup : public QWidget {
    Q_OBJECT
public:
    explicit QuickSearchPopup(QWidget* parent = nullptr);
    QListWidget* list() const { return list_; }
    QCheckBox* ascending() const { return ascending_; }
    // As high as its hits need (one row at least), 600 px at most.
    void fit_to_hits();

private:
    QListWidget* list_;
    QCheckBox* ascending_;
};

// Binds the toolbar's search field to a PatientSearch and the popup.
// Wiring for the main window: construct it with the window, attach the
// field (again after the toolbar was rebuilt), connect patient_chosen to
// open_patient, and call shutdown() in the clean shutdown.
class QuickSearch : public QObject {
    Q_OBJECT
public:
    explicit QuickSearch(QWidget* window, QLineEdit* field = nullptr, int limit = 200);
    ~QuickSearch() override;

    void attach(QLineEdit* field);
    QLineEdit* field() const { return field_; }
    QuickSearchPopup* popup() const { return popup_; }
    PatientSearch* search() const { return search_; }
    // Stops the search (bounded wait) and closes the popup.
    void shutdown();

    // The text of a hit in the toolbar's list.
    static QString item_text(const QJsonObject& hit);
    // Minimum length of a search text: 1 for digits only, else 2.
    static int minimum_length(const QString& trimmed);

Q_SIGNALS:
    void patient_chosen(const QString& patnum);

private:
    void text_changed(const QString& text);
    void hits_arrived(const QString& text, const QJsonArray& hits);
    void search_failed(const QString& text, const QString& error);
    void item_clicked(QListWidgetItem* item);
    void sort_changed(bool ascending);

    QPointer<QWidget> window_;
    QPointer<QLineEdit> field_;
    QPointer<QuickSearchPopup> popup_;
    PatientSearch* search_;
};

} // namespace quendal
