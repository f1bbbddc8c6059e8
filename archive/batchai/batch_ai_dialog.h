#pragma once

#include "archive/batchai/batch_ai_api.h"

#include <QDialog>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QScrollArea;
class QTimer;

namespace quendal {

// The server-side keywording run over the whole archive or one patient's
// documents (window "BatchAiDialog"): statistics with the cost estimate, the
// start with its questions, the running state polled every 2 s. Statistics
// and polls run on the worker keeper (a poll is skipped while one is out);
// start and stop are short requests on the GUI thread. Closing stops only the
// polling: the run goes on on the server and shows again next time.
class BatchAiDialog : public QDialog {
    Q_OBJECT
public:
    BatchAiDialog(QWidget* parent = nullptr, std::optional<qint64> patnum = std::nullopt,
                  const QString& label = QString());

    void load_statistics();
    void start_batch();
    void stop_batch();
    void poll();

    // For tests.
    QLabel* stats_label() const { return stats_; }
    QLabel* status_label() const { return ai_status_; }
    QLabel* progress_label() const { return progress_line_; }
    QProgressBar* progress_bar() const { return bar_; }
    QPushButton* start_button() const { return start_; }
    QPushButton* stop_button() const { return stop_; }
    QPushButton* keywords_button() const { return keywords_; }
    QRadioButton* missing_radio() const { return missing_; }
    QRadioButton* all_radio() const { return all_; }
    QCheckBox* older_check() const { return older_; }
    bool polling() const;

Q_SIGNALS:
    void statistics_loaded();
    void polled();

protected:
    void done(int result) override;

private:
    struct Loaded {
        std::optional<QJsonValue> status;
        std::optional<QJsonValue> progress;
        std::optional<QJsonValue> stats;
    };
    void apply(const Loaded& loaded);
    void apply_stats(const std::optional<QJsonValue>& stats);
    // Grows to show the whole body, as far as the screen allows.
    void fit_to_content();
    void show_running(const QJsonObject& progress);
    void apply_poll(const std::optional<QJsonValue>& progress);
    void set_running(bool running);
    void send_start(batchai::StartRequest request, bool first);
    void started(batchai::StartRequest request, bool first, const servcon::ApiReply& out);

    std::optional<qint64> patnum_;
    std::optional<int> with_manual_;
    bool ai_running_ = false;
    bool stats_ok_ = true;
    bool loading_ = false;
    bool poll_busy_ = false;
    bool starting_ = false;
    QScrollArea* scroll_ = nullptr;
    QWidget* body_ = nullptr;
    QLabel* stats_ = nullptr;
    QLabel* ai_status_ = nullptr;
    QLabel* progress_line_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QRadioButton* missing_ = nullptr;
    QRadioButton* all_ = nullptr;
    QCheckBox* older_ = nullptr;
    QPushButton* start_ = nullptr;
    QPushButton* stop_ = nullptr;
    QPushButton* keywords_ = nullptr;
    QTimer* poll_timer_ = nullptr;
};

} // namespace quendal
