#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QWidget;

namespace quendal::mail {

// The message in the reading pane with the mailbox it was read from: what
// is done to it goes there, whatever mailbox the list shows meanwhile.
struct ShownMail {
    QJsonObject entry;
    QJsonObject account;
    QString folder;
    bool empty() const { return entry.isEmpty(); }
};

// What the operations need of the E-Mail tab: the shown mailbox, its rows
// and the tree. Everything is called on the GUI thread.
class MailOpsView {
public:
    virtual ~MailOpsView() = default;
    virtual QWidget* ops_widget() = 0;
    virtual QJsonObject ops_account() const = 0;   // the shown mailbox's account
    virtual QString ops_folder() const = 0;        // the shown folder
    virtual ShownMail ops_shown() const = 0;       // the message in the details, empty without one
    virtual QList<QJsonObject> ops_selected_entries() const = 0;
    virtual QJsonObject ops_entry(const QString& id) const = 0; // a row's entry, empty when not listed
    // The rows of those ids, only while that mailbox is shown (a UID names
    // another message in every other folder); the pane too when it shows one.
    virtual void ops_remove_rows(const QJsonObject& account, const QString& folder, const QSet<QString>& ids) = 0;
    virtual void ops_set_read(const QString& id, bool read) = 0; // restyles the row
    virtual void ops_reload(bool force) = 0;                      // the shown folder or the internal inbox
    virtual void ops_rebuild_account(const QJsonObject& account) = 0;
    virtual void ops_invalidate_cache(const QString& account, const QString& folder) = 0;
    virtual void ops_set_status(const QString& text) = 0;
};

// The message and folder operations of the E-Mail tab: each asks what it
// must on the GUI thread, runs its mail-server or practice-server work on a
// worker (so the window never freezes for a slow server) and shows its
// outcome when the answer arrives. One operation runs at a time.
class MailOperations : public QObject {
    Q_OBJECT
public:
    explicit MailOperations(MailOpsView* view, QObject* parent = nullptr);

    // The typed folder name and the target choice; tests answer them.
    using TextHook = std::function<std::optional<QString>(QWidget* parent, const QString& title, const QString& label,
                                                          const QString& preset)>;
    using ItemHook = std::function<std::optional<QString>(QWidget* parent, const QString& title,
                                                          const QString& label, const QStringList& items)>;
    static void set_input_hooks(TextHook text, ItemHook item);

    bool busy() const { return busy_; }

    void mark_email(const QJsonObject& entry, bool read);
    void delete_email();
    void delete_selected_emails();
    void move_emails_to_folder(const QStringList& ids, const QJsonObject& node);

    void mark_folder(const QJsonObject& node, bool read);
    void create_new_folder(const QJsonObject& node);
    void rename_folder(const QJsonObject& node);
    void move_folder(const QJsonObject& node);
    void delete_folder(const QJsonObject& node);

    // Sends what the compose dialog collected and tells the outcome.
    void send(const QJsonObject& data, const QString& mode);

Q_SIGNALS:
    // After each operation's outcome was shown (tests, the road).
    void finished();
    // A send failed (after its message box): data is what was to go out,
    // so the sender can bring it back to the user.
    void send_failed(const QJsonObject& data, const QString& mode);

private:
    bool begin();
    void end();
    bool shows(const QJsonObject& account, const QString& folder) const; // that mailbox is the listed one
    template <class R, class Job, class Done>
    void run(Job job, Done done);

    MailOpsView* view_;
    bool busy_ = false;
    // The Idempotency-Key of the message last sent without a confirmed answer.
    QString send_key_;
    QJsonObject send_input_;
};

} // namespace quendal::mail
