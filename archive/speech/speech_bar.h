#pragma once

#include <QStringList>
#include <QWidget>

class QLabel;
class QProgressBar;
class QToolButton;

namespace quendal::speech {

// The read-aloud bar of one document: shown while the controller reads one
// of its keys ("full:<file>", "summary:<file>") or failed for one.
class SpeechBar : public QWidget {
    Q_OBJECT
public:
    SpeechBar(const QStringList& keys, bool dark, QWidget* parent = nullptr);

    QStringList keys() const { return keys_; }
    void refresh();

    // For tests.
    QProgressBar* progress() const { return progress_; }
    QLabel* title() const { return title_; }
    QLabel* detail() const { return detail_; }
    QLabel* notice() const { return notice_; }
    QToolButton* previous_button() const { return previous_; }
    QToolButton* toggle_button() const { return toggle_; }
    QToolButton* next_button() const { return next_; }
    QToolButton* speed_button() const { return speed_; }
    QToolButton* end_button() const { return end_; }

private:
    QStringList keys_;
    QProgressBar* progress_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* detail_ = nullptr;
    QLabel* notice_ = nullptr;
    QToolButton* previous_ = nullptr;
    QToolButton* toggle_ = nullptr;
    QToolButton* next_ = nullptr;
    QToolButton* speed_ = nullptr;
    QToolButton* end_ = nullptr;
};

} // namespace quendal::speech
