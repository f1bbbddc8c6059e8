#pragma once

#include "core/worker_keeper.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QWidget>

class QComboBox;
class QLabel;
class QTimer;
class QVBoxLayout;
class QPushButton;

namespace quendal {

// Page "Hausbesuche" of the archive tab: the visits whose check flag is set,
// 40 to a page, each with "✓ Geprüft". The count is polled every 3 s; count
// and pages are read on workers, a newer read supersedes an older one.
class HomeVisitCheckTabUI : public QWidget {
    Q_OBJECT
public:
    static constexpr int PAGE_SIZE = 40;
    explicit HomeVisitCheckTabUI(QWidget* parent = nullptr);

    int last_count() const { return last_count_; }
    int offset() const { return offset_; }
    int row_count() const;
    QWidget* row_at(int index) const;
    QComboBox* page_chooser() const { return chooser_; }
    QWidget* page_bar() const { return bar_; }
    // Why the last read failed; hidden after a good one.
    QLabel* failure_label() const { return failure_; }
    // One count poll now (tests; the timer calls it every 3 s).
    void poll();

    // Rows carry their visit as the property "visit" and the button
    // "checkButton".
    static QString details_text(const QJsonObject& visit);

Q_SIGNALS:
    void page_loaded();
    void poll_done();

private:
    void read_count_then_rebuild();
    void rebuild_pages(int count);
    void on_page_chosen();
    void load_page();
    void show_rows(const QJsonArray& visits);
    void show_failure(const QString& text);
    QWidget* make_row(const QJsonObject& visit);
    void mark_checked(const QJsonObject& visit, QPushButton* button);

    bool dark_ = false;
    int last_count_ = 0;
    int offset_ = 0;
    bool polling_ = false;
    QLabel* failure_ = nullptr;
    QVBoxLayout* rows_ = nullptr;
    QWidget* bar_ = nullptr;
    QLabel* before_ = nullptr;
    QComboBox* chooser_ = nullptr;
    QLabel* after_ = nullptr;
    QTimer* timer_ = nullptr;
    JobToken count_job_;
    JobToken page_job_;
    QSet<qint64> checking_; // visits whose check is on its way
};

} // namespace quendal
