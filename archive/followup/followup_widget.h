#pragma once

#include "core/net/servcon.h"

#include <QFrame>
#include <QJsonArray>
#include <QJsonObject>

class QLabel;
class QVBoxLayout;

namespace quendal::followup {

// The follow-up steps the server derived from a document: each can become a
// task for the user or be dismissed (and brought back). One call at a time.
class FollowupBox : public QFrame {
    Q_OBJECT
public:
    FollowupBox(const QString& file, const QJsonArray& followups, bool dark, const QString& title = QString(),
                QWidget* parent = nullptr);

    // Keeps the suggestions with an action; the box shows only with one left.
    void set_followups(const QJsonArray& followups);
    // Reads the suggestions from the server again; `message` is then shown as
    // a warning.
    void reload(const QString& message = QString());
    bool has_items() const { return !items_.isEmpty(); }
    void create_task(int index);
    void dismiss(int index, bool dismissed);

    bool busy() const { return busy_; }
    const QJsonArray& items() const { return items_; }
    QLabel* message_line() const { return message_; }
    // The first and second line of each row (for tests).
    QStringList row_actions() const;
    QStringList row_due_texts() const;

Q_SIGNALS:
    // A call or reload ended and its answer is shown.
    void call_finished();

private:
    void rebuild();
    void show_message(const QString& text, bool success);
    void on_reply(const servcon::ApiReply& reply, bool task);

    QString file_;
    bool dark_;
    bool busy_ = false;
    QJsonArray items_;
    QLabel* title_ = nullptr;
    QVBoxLayout* rows_ = nullptr;
    QLabel* message_ = nullptr;
    QStringList row_actions_;
    QStringList row_due_texts_;
};

// "2025-02-05" -> "05.02.2025"; text that is no date stays as it is.
QString german_date(const QString& iso);

}  // namespace quendal::followup
