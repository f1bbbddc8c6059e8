#pragma once

#include "core/settings_host.h"
#include "core/worker_keeper.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QVariantMap>
#include <QWidget>

class QGroupBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace quendal {

namespace health {
// The checks of one category; rank 0 holds an error, 1 a warning, 2 neither.
struct Group {
    QString category;
    int rank = 2;
    QJsonArray checks;
};
// Grouped by category in the order of first appearance, then ranked
// error → warning → rest, keeping that order within a rank.
QList<Group> group_checks(const QJsonArray& checks);
// A check's status; "unknown" when it has none.
QString status_of(const QJsonObject& check);
// "<total> Prüfungen: <ok> OK, <warnings> Warnungen, <errors> Fehler  —  <time>".
QString summary_text(const QJsonObject& report);
// The dot's colour of a status in the scheme.
QString dot_color(const QString& status, bool dark);
} // namespace health

// The settings page "System-Status": the server's health check, grouped by
// category, worst first. The check runs on a worker 500 ms after the page
// is built and on each press of the button.
class HealthCheckTabUI : public QWidget {
    Q_OBJECT
public:
    explicit HealthCheckTabUI(QWidget* parent = nullptr, const QVariantMap& args = {});

    void run_check();
    void _do_check();
    void _show_error(const QString& text);
    void _clear_results();
    void _display_results(const QJsonObject& report);

    // For tests.
    QLabel* badge() const { return badge_; }
    QLabel* summary() const { return summary_; }
    QPushButton* check_button() const { return button_; }
    QList<QGroupBox*> category_boxes() const;
    const QJsonObject& report() const { return report_; }

Q_SIGNALS:
    void check_finished(bool answered);

private:
    QGroupBox* _create_category_group(const health::Group& group);
    QWidget* _create_check_row(const QJsonObject& check, QWidget* parent);
    void set_badge(const QString& text, const QString& background, const QString& color);
    void finish(bool answered);

    settings_host::Look look_;
    bool dark_ = false;
    JobToken token_;
    QJsonObject report_;
    QLabel* badge_ = nullptr;
    QLabel* summary_ = nullptr;
    QPushButton* button_ = nullptr;
    QWidget* results_ = nullptr;
    QVBoxLayout* results_layout_ = nullptr;
};

} // namespace quendal
