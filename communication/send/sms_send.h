#pragma once

#include "core/net/servcon.h"
#include "core/worker_keeper.h"

#include <QFrame>
#include <QJsonArray>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "core/ui/unsaved_input.h"

class QComboBox;
namespace quendal {
class LoadSlot;
class SendHold;
}
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace quendal::send {

// One patient of the search pop-up; a click anywhere on it takes the number.
class PatientCard : public QFrame {
    Q_OBJECT
public:
    PatientCard(const QString& name, const QString& mobil, QWidget* parent);
    QString mobil() const { return mobil_; }

Q_SIGNALS:
    void chosen(const QString& mobil);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QString mobil_;
};

// "SMS senden": one text message through the practice server's SMS route.
// The route status (read on a worker from the window's start, "Wird
// geladen …" meanwhile), the patient search and the send run on workers.
class SMSSend : public QWidget {
    Q_OBJECT
public:
    explicit SMSSend(const QString& mobil = {}, QWidget* parent = nullptr);
    ~SMSSend() override;

    QLineEdit* to_field() const { return to_; }
    QComboBox* service_box() const { return service_; }
    QLabel* route_label() const { return route_; }
    LoadSlot* route_slot() const { return route_slot_; }
    // Reads the route status again ("Erneut laden").
    void load_route();
    QPlainTextEdit* message_field() const { return message_; }
    QPushButton* send_button() const { return send_; }
    QWidget* search_popup() const { return popup_; }
    QLabel* search_count() const { return count_; }

    // "Senden": the POST runs on a worker, the button is off meanwhile, and
    // after a send without answer until "An" or "Nachricht" changes.
    void send();
    bool sending() const { return sending_; }
    // Typed text not yet sent (keys::contract::kHasUnsavedInput); closing asks first.
    Q_INVOKABLE bool has_unsaved_input() const { return typed_.changed(); }

Q_SIGNALS:
    // The answer to "Senden" was told.
    void sendFinished();
    // The search pop-up shows the answer to the newest text.
    void searchShown();
    // The route status read ended (the line, or the reason it is missing).
    void routeShown();

protected:
    // Escape in "An" closes the search pop-up.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void text_edited(const QString& text);
    void show_hits(const QJsonArray& hits);
    void take(const QString& mobil);
    void hide_popup();
    // The focus left "An" for another field or window: the pop-up goes.
    void focus_moved();
    void answered(const servcon::ApiReply& answer, const QString& raised, const QString& provider);

    JobToken search_token_;
    JobToken route_token_;
    LoadSlot* route_slot_ = nullptr;
    QLineEdit* to_ = nullptr;
    QComboBox* service_ = nullptr;
    QLabel* route_ = nullptr;
    QPlainTextEdit* message_ = nullptr;
    QPushButton* send_ = nullptr;
    QPointer<QWidget> popup_;
    QLabel* count_ = nullptr;
    bool sending_ = false;
    SendHold* hold_ = nullptr;
    unsaved::TypedText typed_;
    QVBoxLayout* cards_ = nullptr;
};

} // namespace quendal::send
