/*
 * Reads folders and mails from an Exchange account and moves single items, with a fresh connector
 * for each call or job. In both worker classes start() hands launch() two functions: the first
 * connects and fills a local Out struct from copies of the object's fields, the second turns that
 * Out into a signal. A failure travels as text in Out.error, and a non-empty text wins over
 * whatever the list already holds. Connector records pass through the two entry functions, so the
 * receivers of the signals see one fixed set of keys.
 */
#include "communication/mail/exchange_mailbox.h"

#include "core/clock.h"
#include "core/i18n/i18n.h"
#include "core/process/logging.h"

namespace quendal::mail {

using exchange::ExchangeConnector;

namespace {

const Logger& exchange_mailbox_log()
{
    static const Logger l("quendal.mail.exchange");
    return l;
}

// A missing key or a value that is not a string gives an empty string, so an incomplete account
// shows up as a failed connect and not here.
QString text_of(const QJsonObject& o, const char* key)
{
    return o.value(QLatin1String(key)).toString();
}

} // namespace

std::unique_ptr<ExchangeConnector> get_exchange_connector(const QJsonObject& account, int timeout, QString* error,
                                                          const std::atomic<bool>* stop)
{
    auto c = std::make_unique<ExchangeConnector>(text_of(account, "email"), text_of(account, "imap_password"),
                                                 text_of(account, "exchange_url"));
    // The connector gets the pointer itself, so the flag has to outlive the returned connector. It
    // is set before connect() so that it is already in place while connecting.
    c->set_stop(stop);
    if (c->connect(timeout))
        return c;
    // error may be null here, unlike in move_exchange_email().
    if (error)
        *error = quendal::tr("Verbindung zu Exchange fehlgeschlagen");
    return nullptr;
}

QJsonObject exchange_list_entry(const QJsonObject& r)
{
    // The text fields become empty strings when missing. importance is handed on with the type it
    // has, and since QJsonObject drops undefined values, a record without it gives an entry
    // without that key.
    return QJsonObject{{QStringLiteral("id"), r.value(QStringLiteral("id")).toString()},
                       {QStringLiteral("subject"), r.value(QStringLiteral("subject")).toString()},
                       {QStringLiteral("from"), r.value(QStringLiteral("from")).toString()},
                       {QStringLiteral("to"), r.value(QStringLiteral("to")).toString()},
                       {QStringLiteral("cc"), r.value(QStringLiteral("cc")).toString()},
                       {QStringLiteral("date"), r.value(QStringLiteral("date")).toString()},
                       {QStringLiteral("body"), r.value(QStringLiteral("body")).toString()},
                       {QStringLiteral("is_read"), r.value(QStringLiteral("is_read")).toBool()},
                       {QStringLiteral("has_attachments"), r.value(QStringLiteral("has_attachments")).toBool(false)},
                       {QStringLiteral("importance"), r.value(QStringLiteral("importance"))}};
}

QJsonObject exchange_folder_entry(const QJsonObject& r)
{
    const QString name = r.value(QStringLiteral("name")).toString();
    const QJsonValue parent = r.value(QStringLiteral("parent"));
    // A parent that is null or missing becomes an empty string: a record with only the name
    // "Inbox" gives name and original_name "Inbox", parent "" and unread_count 0.
    return QJsonObject{{QStringLiteral("name"), name},
                       {QStringLiteral("original_name"), name},
                       {QStringLiteral("delimiter"), QStringLiteral("/")},
                       {QStringLiteral("parent"), parent.isString() ? parent.toString() : QString()},
                       {QStringLiteral("unread_count"), r.value(QStringLiteral("unread_count")).toInt(0)}};
}

// Blocks the calling thread through connect and move, and has no stop flag. error must not be
// null, because each early return writes to it.
bool move_exchange_email(const QJsonObject& account, const QString& id, const QString& target_folder,
                         const QString& current_folder, QString* error)
{
    // Trimmed first, so that a URL of blanks counts as not configured and is refused before any
    // connect.
    const QString url = text_of(account, "exchange_url").trimmed();
    if (url.isEmpty()) {
        *error = quendal::tr("Exchange-Server nicht konfiguriert");
        return false;
    }
    ExchangeConnector c(text_of(account, "email"), text_of(account, "imap_password"), url);
    // The interval is in milliseconds and connect() counts seconds: 30000 becomes 30.
    if (!c.connect(interval_ms("mail.exchange_connect", 30000) / 1000)) {
        *error = quendal::tr("Verbindung zu Exchange fehlgeschlagen");
        return false;
    }
    return c.move_item(id, target_folder, current_folder, error);
}

ExchangeFolderFetchThread::ExchangeFolderFetchThread(const QJsonObject& account, QObject* parent)
    : MailWorker(parent), account_(account)
{
}

bool ExchangeFolderFetchThread::start()
{
    struct Out {
        QJsonArray list;
        QString error;
    };
    // The job works on its own copy of the account and does not touch this object. Only the second
    // function uses this, and it asks stopped() before it emits.
    return launch<Out>(
        QStringLiteral("exchange-folders"),
        [account = account_](const std::atomic<bool>& stop) {
            Out out;
            QString error;
            auto c = get_exchange_connector(account, interval_ms("mail.exchange_connect", 30000) / 1000, &error, &stop);
            if (!c) {
                out.error = error;
                return out;
            }
            for (const QJsonValue& f : c->get_folders())
                out.list.append(exchange_folder_entry(f.toObject()));
            return out;
        },
        [this](Out out) {
            if (stopped())
                return;
            if (out.error.isEmpty())
                Q_EMIT folders_fetched(out.list);
            else {
                // Logged as well as emitted, while ExchangeFetchThread only emits its errors.
                exchange_mailbox_log().error(out.error);
                Q_EMIT error_occurred(out.error);
            }
        });
}

ExchangeFetchThread::ExchangeFetchThread(const QJsonObject& account, const QString& folder, int offset, int limit,
                                         QObject* parent)
    : MailWorker(parent), account_(account), folder_(folder), offset_(offset), limit_(limit)
{
}

bool ExchangeFetchThread::start()
{
    struct Out {
        QJsonArray list;
        QString error;
    };
    return launch<Out>(
        QStringLiteral("exchange-fetch"),
        [account = account_, folder = folder_, limit = limit_](const std::atomic<bool>& stop) {
            Out out;
            // Connects by itself instead of through get_exchange_connector(), with an interval of
            // its own and a message that names the timeout.
            auto c = std::make_unique<ExchangeConnector>(text_of(account, "email"),
                                                         text_of(account, "imap_password"),
                                                         text_of(account, "exchange_url"));
            c->set_stop(&stop);
            if (!c->connect(interval_ms("mail.exchange_fetch_connect", 15000) / 1000)) {
                out.error = quendal::tr("Verbindung zu Exchange fehlgeschlagen (Timeout oder Fehler)");
                return out;
            }
            try {
                // Any negative limit asks for 100 mails; 0 is passed on as 0.
                for (const QJsonValue& e : c->get_emails(folder, limit < 0 ? 100 : limit)) {
                    // Leaves with a partial list and no error. Whether it is delivered is decided
                    // by stopped() in the second function.
                    if (stop)
                        break;
                    out.list.append(exchange_list_entry(e.toObject()));
                }
            } catch (const std::exception& e) {
                // Mails collected before the exception stay in out.list but are not delivered,
                // since a non-empty error selects error_occurred.
                out.error = quendal::tr("Exchange-Fehler: ") + QString::fromUtf8(e.what());
            }
            return out;
        },
        [this](Out out) {
            if (stopped()) // a stopped fetch delivers nothing
                return;
            if (out.error.isEmpty())
                Q_EMIT emails_fetched(out.list);
            else
                Q_EMIT error_occurred(out.error);
        });
}

} // namespace quendal::mail
