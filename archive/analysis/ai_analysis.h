#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

namespace quendal::assist {

// The fields the server's AI analyses, in the order the messages name them.
const QStringList& analysed_fields();
// The label of an analysed field in messages; other names as they are.
QString field_label(const QString& field);
// The text a field value shows: codes of an ICD list, trimmed keywords
// joined by ", ", otherwise the trimmed text; empty for null.
QString display_text(const QString& field, const QJsonValue& value);

// The worker's reading of the analysis answer: {"data", ["_values",
// "_kept_manual", "_kept_filled"]} or {"error"}.
QJsonObject map_analysis_answer(const QJsonValue& answer);

// POST "ai/analyze/<file>?mode=<mode>" and its mapping (blocking).
QJsonObject request_analysis(const QString& file, const QString& mode);

// One analysis of one document on a worker thread. Its answer arrives only
// while this object lives: owned by the sidebar that started it, it goes
// with a closed tab, and so does the answer.
class AiAnalysisThread : public QObject {
    Q_OBJECT
public:
    AiAnalysisThread(const QString& file, const QString& mode, QObject* parent);

    void start();
    QString file() const { return file_; }
    QString mode() const { return mode_; }

Q_SIGNALS:
    void result(const QJsonObject& result);
    // The worker failed with an exception.
    void error(const QString& text);

private:
    QString file_;
    QString mode_;
};

}  // namespace quendal::assist
