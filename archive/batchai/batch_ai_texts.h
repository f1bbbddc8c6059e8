#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

// The texts of the batch keywording and the AI settings page, built from the
// server's answers.
namespace quendal::batchai {

// "ca. 12,34 €": two decimals, decimal comma, no thousands separator; the
// unit "€" when none is given.
QString amount(double value, const QString& unit = QString());
// The amount of an estimate object, ", vorläufiger Schätzwert" appended when
// asked for and the estimate is provisional.
QString estimate_amount(const QJsonObject& estimate, bool mark_provisional);
// The split of an estimate (tooltip); empty without `cost_ocr`.
QString estimate_split(const QJsonObject& estimate);
// DD.MM.YYYY of an ISO date; the text as it came when it is none.
QString german_date(const QString& iso);

// The statistics group's text and its tooltip.
struct StatsText {
    QString text;
    QString tooltip;
    QString older_check; // the check box text for older documents; empty: hidden
};
StatsText stats_text(const QJsonObject& stats);

// The AI status line, its colour and whether a start is possible.
struct StatusLine {
    QString text;
    QString color;
    bool ai_running = false;
};
StatusLine status_line(const std::optional<QJsonValue>& status);

// The prefix naming a run that is not the dialog's (empty otherwise).
QString run_prefix(const QJsonObject& progress, std::optional<qint64> own_patnum);
// The line while running (with percent and the file's first 40 characters).
QString poll_line(const QJsonObject& progress, const QString& prefix);
// The line of the running state shown at once (no percent, the whole file).
QString running_line(const QJsonObject& progress, const QString& prefix);
// The line when the run has ended ("Abgeschlossen: ..." / "Angehalten: ...").
QString end_line(const QJsonObject& progress);

// The informative text of the "all" question when the server counts manual fields.
QString manual_informative(int with_manual);

} // namespace quendal::batchai
