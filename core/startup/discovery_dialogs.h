#pragma once

#include "core/shell/card_look.h"
#include "core/startup/discovery.h"
#include "core/worker_keeper.h"

#include <QStringList>

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

// The dialogs of server discovery, in the card look of the windows before
// the main window. All modal and centred on the screen.
namespace quendal::discovery {

// Several servers answered: the user picks one. "Verbinden" with a selected
// address accepts; with `apply` the client is switched to it and it is
// remembered in "~/quendal/server" first.
class ServerSelection : public CardDialog {
    Q_OBJECT
public:
    explicit ServerSelection(const QStringList& servers, QWidget* parent = nullptr, bool apply = true);

    QString selected_server() const { return selected_; }
    QListWidget* list() const { return list_; }
    QPushButton* connect_button() const { return connect_; }
    QPushButton* cancel_button() const { return cancel_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void on_connect();

    bool apply_;
    QString selected_;
    QListWidget* list_ = nullptr;
    QPushButton* connect_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

// Nothing was found: the user types an address, which is checked (as an
// address, then by the identity probe on a worker thread) before the dialog
// accepts it.
class ServerEntryDialog : public CardDialog {
    Q_OBJECT
public:
    explicit ServerEntryDialog(QWidget* parent = nullptr);

    // The confirmed address after acceptance.
    QString address() const { return address_; }
    QLineEdit* input() const { return input_; }
    QLabel* status() const { return status_; }
    QPushButton* connect_button() const { return connect_; }
    QPushButton* quit_button() const { return quit_; }
    bool probing() const { return probing_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void on_connect();
    void on_probe(const QString& host, const Probe& probe);
    void set_status(const QString& text, const char* colour);
    void refocus();

    QString address_;
    bool probing_ = false;
    JobToken job_;
    QLineEdit* input_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* connect_ = nullptr;
    QPushButton* quit_ = nullptr;
};

// Both configured servers failed: says so before the network is searched.
class UnreachableDialog : public CardDialog {
    Q_OBJECT
public:
    UnreachableDialog(const QString& local, const QString& vpn, QWidget* parent = nullptr);

    QPushButton* continue_button() const { return continue_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QPushButton* continue_ = nullptr;
};

} // namespace quendal::discovery
