/*
 * Three kinds of notifier watch for new mail, each running one long loop on a WorkerKeeper thread:
 * IDLE for IMAP, a folder count for Exchange and an unread count for the internal inbox. Each loop
 * works on copies of the settings and shares just the stop and running flags with its object, so
 * the object can be deleted while the loop is still ending. News goes back through post(), which
 * raises the notifier's signal on the GUI thread. EmailPushService keeps at most one current
 * notifier per address, plus one internal poller, and turns their signals into
 * new_email_notification. Replacing or stopping a notifier sets its flag and deletes the object
 * later, without waiting for the thread.
 */
#include "communication/mail/mail_push.h"

#include "communication/exchange/exchange_connector.h"
#include "communication/mail/imap_client.h"
#include "communication/mail/mailbox.h"
#include "core/clock.h"
#include "core/i18n/i18n.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"
#include "core/process/logging.h"
#include "core/worker_keeper.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QThread>

namespace quendal::mail {

namespace {

const Logger& mail_push_log()
{
    // Built at the first call; C++ initialises a local static once even when several notifier
    // threads get here together.
    static const Logger l("quendal.mail.push");
    return l;
}

// Sleeps in small steps; false when the stop flag came first.
bool pause(const std::atomic<bool>& stop, int ms)
{
    // The steps are at most 100 ms long, so a stop is noticed soon even in a long wait. With ms =
    // 250 the sleeps are about 100, 100 and 50 ms. The lower bound of 1 keeps the loop from
    // spinning when less than a millisecond is left.
    const QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        if (stop)
            return false;
        QThread::msleep(quint32(std::clamp<qint64>(deadline.remainingTime(), 1, 100)));
    }
    // Asked once more because the flag may have been set during the last sleep; with ms = 0 this
    // is the only look at it.
    return !stop;
}

// The guard is tested inside the posted function, on the GUI thread where the notifier is also
// deleted, so it cannot vanish between the test and the call. Testing it on the worker thread
// would leave that gap open.
template <class Obj, class Fn>
void post(const QPointer<Obj>& guard, Fn fn)
{
    WorkerKeeper::post_to_gui([guard, fn = std::move(fn)] {
        if (guard)
            fn(guard.data());
    });
}

} // namespace

Notifier::~Notifier()
{
    // The running loop holds its own shared_ptr to the state, so the flag stays valid for it after
    // this object is gone.
    state_->stop = true;
}

bool Notifier::wait(int ms) const
{
    // Looks at `running` every 5 ms. A notifier that was never started gives true at once; one
    // still running when the time is up gives false, and its thread goes on regardless.
    const QDeadlineTimer deadline(ms);
    while (state_->running) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(5);
    }
    return true;
}

// ---- IDLE

IMAPIdleThread::IMAPIdleThread(const QJsonObject& account, const QString& folder, QObject* parent)
    : Notifier(parent), account_(account), folder_(folder)
{
}

QString IMAPIdleThread::address() const
{
    return account_.value(QStringLiteral("email")).toString();
}

bool IMAPIdleThread::start()
{
    // exchange() sets the flag and returns the old value in one step, so a second start() while
    // the loop runs returns false and starts no second thread. `stop` is not reset here: a stopped
    // notifier would end again soon after a new start, which is why the service creates a new
    // object each time.
    if (state_->running.exchange(true))
        return false;
    QPointer<IMAPIdleThread> self(this);
    // Account and folder are captured as copies and the state as a shared_ptr; the object itself
    // is reached only through `self` in post(). Anything new the loop needs must be captured in
    // the same way.
    WorkerKeeper::instance().start(
        [self, state = state_, account = account_, folder = folder_] {
            const std::atomic<bool>& stop = state->stop;
            const QString address = account.value(QStringLiteral("email")).toString();
            const int timeout = interval_ms("mail.fetch_timeout", 30000);
            // Gives a logged-in client with the folder opened, or null with *err filled. An empty
            // status means that no final answer came, so the client's own error is used; otherwise
            // the text of the server's refusal is. The first connection and each reconnect go
            // through here.
            auto open = [&](ImapError* err) -> std::unique_ptr<ImapClient> {
                auto imap = get_imap_connection(account, timeout, &stop, err);
                if (!imap)
                    return nullptr;
                const ImapResponse r = imap->open_folder(folder_wire_name(folder), true);
                if (!r.ok()) {
                    *err = r.status.isEmpty() ? imap->error()
                                              : ImapError{ImapError::Kind::Protocol, QString::fromUtf8(r.text)};
                    imap->logout();
                    return nullptr;
                }
                return imap;
            };
            // An account without a server ends quietly here. Left to open(), it would fail there
            // as not configured and raise error_occurred.
            if (account.value(QStringLiteral("imap_server")).toString().trimmed().isEmpty()) {
                state->running = false;
                return;
            }
            ImapError err;
            std::unique_ptr<ImapClient> imap = open(&err);
            if (!imap) {
                // A connection that failed because of a stop is no error to report. Only this
                // first attempt raises error_occurred; failures after it are logged and tried
                // again.
                if (!stop) {
                    const QString text = QStringLiteral("IMAP IDLE Fehler: %1").arg(err.text);
                    post(self, [text](IMAPIdleThread* t) { Q_EMIT t->error_occurred(text); });
                }
                state->running = false;
                return;
            }
            // Tells whether the server is in IDLE. It must be right on every way out of the loop,
            // because the end of the job decides by it whether DONE has to go out before LOGOUT.
            bool idling = false;
            while (!stop) {
                bool failed = false;
                idling = imap->idle_begin();
                if (!idling && imap->error().kind == ImapError::Kind::Stopped) {
                    // Stopped before the server's go-ahead: IDLE is out, so the
                    // server idles and takes nothing but DONE before LOGOUT.
                    idling = true;
                    break;
                }
                if (!idling) {
                    failed = true;
                } else if (imap->idle_wait(interval_ms("mail.idle_window", 300000))) {
                    // DONE ends the IDLE first, since the server accepts no other command during
                    // it. The signal follows even if the connection broke on the DONE; the
                    // connected() test then sends the loop to the reconnect below.
                    imap->idle_done();
                    idling = false;
                    post(self, [address, folder](IMAPIdleThread* t) { Q_EMIT t->new_email(address, folder); });
                    failed = !imap->connected();
                } else if (imap->error().kind == ImapError::Kind::Stopped) {
                    // Leaves `idling` true, so that DONE is sent after the loop.
                    break;
                } else if (imap->error().kind == ImapError::Kind::Timeout) {
                    imap->idle_done(); // the window ended without news
                    idling = false;
                } else {
                    failed = true;
                }
                // A NOOP between two IDLE rounds shows whether the connection still answers
                // commands. If it does not, the round counts as failed and a new connection is
                // opened, instead of idling on a dead one.
                if (!failed && !stop) {
                    const ImapResponse noop = imap->command("NOOP");
                    failed = !noop.ok();
                }
                // With `stop` set, `continue` leads to the loop condition and out of the loop, so
                // a failure during a stop is neither logged nor followed by a reconnect.
                if (!failed || stop)
                    continue;
                mail_push_log().error(QStringLiteral("IMAP IDLE Fehler: %1").arg(imap->error().text));
                // The broken connection is dropped without a LOGOUT, and `idling` is cleared
                // because no DONE is owed on it any more.
                imap->abort();
                idling = false;
                if (!pause(stop, interval_ms("mail.idle_retry", 10000)))
                    break;
                ImapError again;
                auto fresh = open(&again);
                // Tries again without limit until a connection stands or a stop comes. The pause
                // between tries keeps an unreachable server from being asked in a tight loop, and
                // the old client is replaced only once a new one is ready.
                while (!fresh && !stop) {
                    mail_push_log().error(QStringLiteral("IMAP Reconnect fehlgeschlagen: %1").arg(again.text));
                    if (!pause(stop, interval_ms("mail.idle_reconnect_pause", 30000)))
                        break;
                    fresh = open(&again);
                }
                // No new client at this point means that a stop ended the tries.
                if (!fresh)
                    break;
                imap = std::move(fresh);
            }
            if (imap && imap->connected()) {
                // Fire and forget: the reads behind them end at once.
                if (idling)
                    imap->idle_done();
                imap->logout();
            }
            // Cleared last, after DONE and LOGOUT, so wait() does not report the end before they
            // have been sent. The early returns above clear it too; a new way out must do the
            // same, or start() would refuse from then on.
            state->running = false;
        },
        QStringLiteral("mail-idle"));
    return true;
}

// ---- Exchange poller

bool push_count_rises(int& last, int count)
{
    // Compares before it overwrites `last`. With counts 5, 4, 5 the second call gives false and
    // lowers `last` to 4, so the third gives true; keeping the highest count instead would miss
    // that message.
    const bool rises = count > last;
    last = count;
    return rises;
}

ExchangePushThread::ExchangePushThread(const QJsonObject& account, const QString& folder, QObject* parent)
    : Notifier(parent), account_(account), folder_(folder)
{
}

QString ExchangePushThread::address() const
{
    return account_.value(QStringLiteral("email")).toString();
}

bool ExchangePushThread::start()
{
    if (state_->running.exchange(true))
        return false;
    QPointer<ExchangePushThread> self(this);
    WorkerKeeper::instance().start(
        [self, state = state_, account = account_, folder = folder_] {
            const std::atomic<bool>& stop = state->stop;
            const QString address = account.value(QStringLiteral("email")).toString();
            // Turns milliseconds into whole seconds, at least one: 15000 gives 15, while 500 would
            // round down to 0 and is raised to 1.
            const int connect_s = std::max(1, interval_ms("mail.exchange_push_connect", 15000) / 1000);
            // The connector gets a pointer to the stop flag, which lives in the shared state held
            // by this job and so outlives every connector made here. A failed connect gives null
            // and discards the connector.
            auto open = [&]() -> std::unique_ptr<exchange::ExchangeConnector> {
                auto c = std::make_unique<exchange::ExchangeConnector>(
                    address, account.value(QStringLiteral("imap_password")).toString(),
                    account.value(QStringLiteral("exchange_url")).toString());
                c->set_stop(&stop);
                return c->connect(connect_s) ? std::move(c) : nullptr;
            };
            // A folder that is not found gives no value instead of 0. As a 0 it would become the
            // last count, and the next good reading would look like a rise.
            auto count_of = [&folder](exchange::ExchangeConnector& c) -> std::optional<int> {
                const auto f = c._find_folder_by_name(folder);
                if (!f)
                    return std::nullopt;
                return f->value(QStringLiteral("total_count")).toInt();
            };
            std::unique_ptr<exchange::ExchangeConnector> c = open();
            if (!c) {
                if (!stop)
                    post(self, [](ExchangePushThread* t) {
                        Q_EMIT t->error_occurred(quendal::tr("Exchange-Verbindung fehlgeschlagen"));
                    });
                state->running = false;
                return;
            }
            // When this first look-up works, its count is the baseline, so items already in the
            // folder are not announced as new.
            int last = count_of(*c).value_or(0);
            while (pause(stop, interval_ms("mail.exchange_poll", 30000))) {
                // A reading without a value leaves `last` alone and goes on to the retry below, so
                // a short outage does not shift the baseline.
                const std::optional<int> count = c ? count_of(*c) : std::nullopt;
                if (count) {
                    if (push_count_rises(last, *count))
                        post(self, [address, folder](ExchangePushThread* t) { Q_EMIT t->new_email(address, folder); });
                    continue;
                }
                if (stop)
                    break;
                mail_push_log().error(QStringLiteral("Exchange Push Fehler: Ordner '%1' nicht lesbar").arg(folder));
                if (!pause(stop, interval_ms("mail.exchange_retry", 10000)))
                    break;
                // The old connector is replaced only by one that connected. If none did, the next
                // round asks the old one again and comes back here if it still cannot read the
                // folder.
                if (auto fresh = open())
                    c = std::move(fresh);
            }
            state->running = false;
        },
        QStringLiteral("mail-exchange-push"));
    return true;
}

// ---- internal poller

int unread_internal_count(const QJsonValue& answer)
{
    int n = 0;
    for (const QJsonValue& v : answer.toArray()) {
        const QJsonObject m = v.toObject();
        const QJsonValue read = m.value(QStringLiteral("read"));
        // Null, a missing key, an empty string and false mean unread; any other value counts as
        // read. A value that is no array gives an empty list and so a count of 0, which is why the
        // poller checks for an array before it calls this.
        const bool is_read = !read.isNull() && !read.isUndefined() && !(read.isString() && read.toString().isEmpty())
                             && !(read.isBool() && !read.toBool());
        if (!m.value(QStringLiteral("delreceiver")).toBool() && !is_read)
            ++n;
    }
    return n;
}

InternalMailPushThread::InternalMailPushThread(const QString& user_id, QObject* parent)
    : Notifier(parent), user_id_(user_id)
{
}

bool InternalMailPushThread::start()
{
    if (state_->running.exchange(true))
        return false;
    QPointer<InternalMailPushThread> self(this);
    WorkerKeeper::instance().start(
        [self, state = state_, id = user_id_] {
            const std::atomic<bool>& stop = state->stop;
            auto read = [&id] { return servcon::get_jsondata(QStringLiteral("localmail"), encode_segment(id)); };
            int last = 0;
            // The first reading only sets the baseline. Exceptions are caught inside the job
            // because one that left it would skip the reset of `running` at the end.
            try {
                const QJsonValue first = read();
                if (first.isArray())
                    last = unread_internal_count(first);
            } catch (const std::exception& e) {
                mail_push_log().error(QStringLiteral("Internal Mail Push Fehler: %1").arg(QString::fromUtf8(e.what())));
            }
            while (pause(stop, interval_ms("mail.internal_poll", 10000))) {
                try {
                    const QJsonValue answer = read();
                    if (!answer.isArray())
                        continue; // a failed read keeps the count
                    // push_count_rises also stores the new count, so it must be called exactly
                    // once for each good answer.
                    if (push_count_rises(last, unread_internal_count(answer)))
                        post(self, [](InternalMailPushThread* t) { Q_EMIT t->new_email(); });
                } catch (const std::exception& e) {
                    mail_push_log().error(QStringLiteral("Internal Mail Push Fehler: %1").arg(QString::fromUtf8(e.what())));
                    if (!pause(stop, interval_ms("mail.internal_retry", 10000)))
                        break;
                }
            }
            state->running = false;
        },
        QStringLiteral("mail-internal-push"));
    return true;
}

// ---- the service

PushKind push_kind_for(const QJsonObject& account, const QString& folder)
{
    // The order matters: the internal mailbox is known by its address whatever its server type,
    // and an Exchange account gets its notifier for every folder. Only what is left is tested by
    // folder name, and that in full: "INBOX" matches, "INBOX.Sent" does not.
    if (is_internal(account))
        return PushKind::Internal;
    if (account.value(QStringLiteral("server_type")).toString() == QLatin1String("exchange"))
        return PushKind::Exchange;
    const QString f = folder.toLower();
    return f == QLatin1String("inbox") || f == QLatin1String("posteingang") ? PushKind::Imap : PushKind::None;
}

EmailPushService::EmailPushService(QObject* parent) : QObject(parent) {}

EmailPushService::~EmailPushService()
{
    // The notifiers are children of this object and are deleted with it, so they need no further
    // turn of the event loop; their threads end on their own by the flag.
    stop_all();
}

void EmailPushService::start_imap_push(const QJsonObject& account, const QString& folder)
{
    const QString address = account.value(QStringLiteral("email")).toString();
    // One notifier per address: choosing another folder of the same account replaces the old one.
    // Without this, insert() would overwrite the entry and leave the old thread running with
    // nobody to stop it.
    stop_imap_push(address);
    auto* t = new IMAPIdleThread(account, folder, this);
    connect(t, &IMAPIdleThread::new_email, this, [this](const QString& a, const QString& f) {
        Q_EMIT new_email_notification(a, f, QStringLiteral("imap"));
    });
    // Errors end in the log and are not passed on to the service's listeners. All connections are
    // made before start(), so no signal of the new thread can be missed.
    connect(t, &Notifier::error_occurred, this,
            [](const QString& text) { mail_push_log().error(QStringLiteral("IMAP Push Error: %1").arg(text)); });
    imap_.insert(address, t);
    t->start();
}

void EmailPushService::start_exchange_push(const QJsonObject& account, const QString& folder)
{
    const QString address = account.value(QStringLiteral("email")).toString();
    // Works like the IMAP side with its own map, so the same address may have an IMAP and an
    // Exchange notifier at once.
    stop_exchange_push(address);
    auto* t = new ExchangePushThread(account, folder, this);
    connect(t, &ExchangePushThread::new_email, this, [this](const QString& a, const QString& f) {
        Q_EMIT new_email_notification(a, f, QStringLiteral("exchange"));
    });
    connect(t, &Notifier::error_occurred, this,
            [](const QString& text) { mail_push_log().error(QStringLiteral("Exchange Push Error: %1").arg(text)); });
    exchange_.insert(address, t);
    t->start();
}

void EmailPushService::start_internal_push(const QString& user_id)
{
    // There is a single internal poller, not one per user, so a new user id replaces the one
    // before.
    stop_internal_push();
    auto* t = new InternalMailPushThread(user_id, this);
    connect(t, &InternalMailPushThread::new_email, this, [this] {
        Q_EMIT new_email_notification(QString::fromLatin1(kInternal), QStringLiteral("inbox"),
                                      QStringLiteral("internal"));
    });
    connect(t, &Notifier::error_occurred, this,
            [](const QString& text) { mail_push_log().error(QStringLiteral("Internal Mail Push Error: %1").arg(text)); });
    internal_ = t;
    t->start();
}

void EmailPushService::start_push_for(const QJsonObject& account, const QString& folder, const QString& user_id)
{
    switch (push_kind_for(account, folder)) {
    case PushKind::Internal:
        // Without a user id there is nothing to poll, and a poller that is already running stays
        // as it is.
        if (!user_id.isEmpty())
            start_internal_push(user_id);
        break;
    case PushKind::Imap:
        start_imap_push(account, folder);
        break;
    case PushKind::Exchange:
        start_exchange_push(account, folder);
        break;
    case PushKind::None:
        break;
    }
}

void EmailPushService::stop_imap_push(const QString& address)
{
    // The GUI thread never waits for a notifier: the flag is set, the object
    // goes, and the thread (held by the WorkerKeeper) ends within a second.
    if (QPointer<IMAPIdleThread> t = imap_.take(address)) {
        // take() has already removed the entry, so imap_notifier() no longer finds the object
        // although it lives until the event loop deletes it. An unknown address yields a null
        // pointer and nothing happens.
        t->stop();
        t->deleteLater();
    }
}

void EmailPushService::stop_exchange_push(const QString& address)
{
    if (QPointer<ExchangePushThread> t = exchange_.take(address)) {
        t->stop();
        t->deleteLater();
    }
}

void EmailPushService::stop_internal_push()
{
    if (internal_) {
        internal_->stop();
        internal_->deleteLater();
    }
    // The object still exists until the event loop deletes it; clearing the pointer keeps
    // internal_notifier() from handing out a stopped poller.
    internal_ = nullptr;
}

void EmailPushService::stop_all()
{
    // keys() returns a list of its own, which is needed because each stop call removes an entry
    // from the map being walked.
    const QStringList addresses = imap_.keys();
    for (const QString& a : addresses)
        stop_imap_push(a);
    const QStringList exchange = exchange_.keys();
    for (const QString& a : exchange)
        stop_exchange_push(a);
    stop_internal_push();
}

} // namespace quendal::mail
