/*
 * Builds the three steps of creating an account, write, find and matches, and hands them to
 * edit::create_async. The steps share one Attempt through a shared_ptr, so a worker can still use
 * it after the AccountCreation is gone, and a retry of the same record still knows which ids were
 * listed earlier. The list has to be read before the POST, because matches excludes the ids found
 * then. The final callback turns the result into a message on the dialog and then runs done.
 */
#include "communication/mailsettings/account_creation.h"

#include "communication/mailsettings/mail_accounts_api.h"
#include "core/edit/create_once.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/net/servcon.h"
#include "core/settings_host.h"

#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QWidget>

#include <exception>
#include <mutex>

namespace quendal::mailsettings {

// What the attempts of one input share on their workers: the ids listed
// before the first one (the list tells no creation time: an account listed
// then, with the same values, is not the new one) and a failure raised while
// sending.
struct AccountCreation::Attempt {
    // Guards the members below: write touches them on a worker, while start() and the final
    // callback use raised too.
    std::mutex lock;
    // Set only after a successful read; until then before is empty and excludes nothing.
    bool listed = false;
    QSet<QString> before;
    QString raised;
};

namespace {

// What identifies an account in the list; passwords, the default mark and
// the visibility choices are not compared.
const QStringList& account_identifying_keys()
{
    static const QStringList keys{
        QStringLiteral("name"),          QStringLiteral("email"),          QStringLiteral("server_type"),
        QStringLiteral("smtp_server"),   QStringLiteral("smtp_port"),      QStringLiteral("smtp_user"),
        QStringLiteral("smtp_encryption"), QStringLiteral("imap_server"),  QStringLiteral("imap_port"),
        QStringLiteral("imap_user"),     QStringLiteral("imap_encryption"), QStringLiteral("exchange_url"),
    };
    return keys;
}

QSet<QString> listed_account_ids(const QJsonValue& list)
{
    // Ids are turned into text by json_text here and again in matches, so both sides compare in
    // the same form.
    QSet<QString> ids;
    for (const QJsonValue& v : edit::listed_items(list))
        ids.insert(json_text(v.toObject().value(QStringLiteral("id"))));
    return ids;
}

} // namespace

AccountCreation::AccountCreation() = default;
AccountCreation::~AccountCreation() = default;

bool AccountCreation::start(QWidget* dialog, bool practice, const QJsonObject& record,
                            std::function<void(bool created)> done)
{
    // Checked before attempt_ and input_ change, so a refused call leaves the state of the running
    // creation alone.
    if (edit::creating(dialog))
        return false;
    // The same record keeps its Attempt. If a POST gets no answer and the user saves again
    // unchanged, the account it may have stored is still absent from before and can be matched; a
    // port changed from 587 to 465 starts a new Attempt.
    if (!attempt_ || input_ != record) {
        attempt_ = std::make_shared<Attempt>();
        input_ = record;
    }
    const std::shared_ptr<Attempt> attempt = attempt_;
    const QString list = account_list_endpoint(practice);
    const QString endpoint = account_endpoint(practice);
    const auto read_list = [list] { return servcon::send_request("GET", list).expect(servcon::Expect::Array); };

    edit::Creation creation;
    creation.input = record;
    creation.write = [attempt, record, endpoint, list, read_list](const QString&) {
        try {
            if (!list.isEmpty()) {
                // The guard ends with this block, so the lock is not held during the POST, which
                // goes out even if the list could not be read.
                const std::lock_guard guard(attempt->lock);
                if (!attempt->listed) {
                    const servcon::ApiReply before = read_list();
                    if (before.ok) {
                        attempt->before = listed_account_ids(before.value);
                        attempt->listed = true;
                    }
                }
            }
            return servcon::send_request(QByteArrayLiteral("POST"), endpoint, record);
        } catch (const std::exception& e) {
            // Unwinding has already released the guard taken in the try block, so locking again
            // cannot deadlock. The empty reply carries no cause, hence the text in raised.
            const std::lock_guard guard(attempt->lock);
            attempt->raised = QString::fromUtf8(e.what());
            return servcon::ApiReply();
        }
    };
    if (!list.isEmpty()) { // without a user id there is no list to look in
        creation.find = read_list;
        QStringList keys;
        for (const QString& key : account_identifying_keys())
            if (record.contains(key))
                keys << key;
        creation.matches = [attempt, record, keys](const QJsonObject& listed) {
            {
                const std::lock_guard guard(attempt->lock);
                if (attempt->before.contains(json_text(listed.value(QStringLiteral("id")))))
                    return false;
            }
            return edit::made_by_me(listed, QStringLiteral("userid")) && edit::same_values(listed, record, keys);
        };
    }
    {
        // A reused Attempt may hold the text of an earlier exception, which would otherwise hide
        // the reply of a later refusal.
        const std::lock_guard guard(attempt->lock);
        attempt->raised.clear();
    }
    QPointer<QWidget> guard(dialog);
    return edit::create_async(dialog, creation, [guard, attempt, done = std::move(done)](const edit::Created& made) {
        // With the dialog gone, neither a message nor done follows.
        if (!guard)
            return;
        if (made.result == edit::CreateResult::Unknown) {
            settings_host::show_message(guard, quendal::tr("Warnung"), made.reply.error(), QStringLiteral("warning"));
        } else if (made.result == edit::CreateResult::Refused) {
            QString raised;
            {
                const std::lock_guard lock(attempt->lock);
                raised = attempt->raised;
            }
            settings_host::show_message(guard, quendal::tr("Fehler"), raised.isEmpty() ? reply_text(made.reply) : raised,
                                        QStringLiteral("critical"));
        }
        if (done)
            done(made.result == edit::CreateResult::Created);
    });
}

} // namespace quendal::mailsettings
