#pragma once

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <memory>
#include <optional>

class QLabel;
class QPushButton;

namespace quendal {

// The bar "Anliegen erkennen" in the details of an external message: sends
// the shown message to the server's reading only on the user's click,
// shows the reading, keeps the last readings by the AI and turns the
// proposal into a task. Requests run on the worker keeper; a token decides
// which answers may still change the panel.
class EmailTriagePanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int MAX_CACHE = 100;

    explicit EmailTriagePanel(bool dark = false, QWidget* parent = nullptr);
    ~EmailTriagePanel() override;

    // The message the E-Mail tab shows (id, subject, from, date, internal),
    // the plain text of its body and the scope "<account>|<folder>".
    void set_email(const QJsonValue& email, const QString& body = {}, const QString& scope = {});

    void start_triage();
    void create_task();

    // "<scope>|<id>|<subject>|<from>|<date>|<16 hex digits of SHA-256(body)>"
    static QString message_key(const QJsonObject& email, const QString& body, const QString& scope);
    static QString describe_patient(const QJsonObject& patient);
    // The patients line; empty without candidates.
    static QString patients_text(const QJsonObject& reading);
    static QString details_text(const QJsonObject& reading);
    static QString notice_text(const QJsonObject& reading);

    int cache_size() const { return int(cache_order_.size()); }
    bool is_cached(const QString& key) const { return cache_.contains(key); }
    QString current_key() const { return message_ ? message_->key : QString(); }
    int token() const { return token_; }

    QPushButton* start_button() const { return start_; }
    QPushButton* task_button() const { return task_; }
    QLabel* chip() const { return chip_; }
    QLabel* status_line() const { return status_; }
    QLabel* summary_line() const { return summary_; }
    QLabel* details_line() const { return details_; }
    QLabel* patients_line() const { return patients_; }
    QLabel* notice_line() const { return notice_; }

private:
    struct Reading {
        QJsonObject data;
        bool creating = false;
    };
    struct Message {
        QString key;
        QString subject;
        QString sender;
        QString date;
        QString body;
    };
    enum class Tone { None, Muted, Ok, Warn };

    void reset_view();
    void show_reading(const std::shared_ptr<Reading>& reading);
    void set_status(const QString& text, Tone tone);
    void remember(const QString& key, const std::shared_ptr<Reading>& reading);
    void reading_arrived(int token, const QString& key, const QJsonValue& answer);
    void task_arrived(int token, const std::shared_ptr<Reading>& reading, const QJsonValue& answer);

    bool dark_;
    int token_ = 0;
    std::optional<Message> message_;
    QHash<QString, std::shared_ptr<Reading>> cache_;
    QStringList cache_order_;
    std::shared_ptr<Reading> shown_;

    QPushButton* start_ = nullptr;
    QLabel* chip_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* task_ = nullptr;
    QLabel* summary_ = nullptr;
    QLabel* details_ = nullptr;
    QLabel* patients_ = nullptr;
    QLabel* notice_ = nullptr;
};

} // namespace quendal
