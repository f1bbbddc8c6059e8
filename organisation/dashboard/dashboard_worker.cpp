/*
 * Reads the data of the requested dashboard widgets from the server and returns it as one JSON
 * object with an entry per known key. DashboardDataWorker::start hands a copy of the keys and the
 * user to WorkerKeeper, whose job runs fetch_dashboard_data. That function starts one task per
 * widget on a local pool, and several of these spread their own reads over further pools. A part
 * that could not be read mostly travels as null or with an error text, so that it is not mistaken
 * for an empty result. The outcome returns through deliver or fail, which both clear running_ and
 * finish with finished().
 */
#include "organisation/dashboard/dashboard_worker.h"

#include "communication/mail/mail_mime.h"
#include "core/clock.h"
#include "core/console.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/net/servcon.h"
#include "core/session/config.h"
#include "core/net/shared_reads.h"
#include "core/net/urlcodec.h"
#include "core/worker_keeper.h"
#include "organisation/dashboard/dashboard_logic.h"

#include <QFuture>
#include <QHash>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <functional>
#include <map>

namespace quendal::dashboard {

namespace {

// Each byte becomes one Latin-1 character, so only ASCII keys and paths belong here; a UTF-8
// umlaut would turn into two wrong characters.
const QString k(const char* s)
{
    return QString::fromLatin1(s);
}

// The answer's JSON, or null when the read failed (a proxy's page, a
// refusal, no answer): a widget then says "nicht abrufbar", never "0".
QJsonValue get(const QString& endpoint, const QString& req = QString())
{
    const servcon::ApiReply r = servcon::get_json(endpoint, req);
    return r.ok ? r.value : QJsonValue();
}

// Turns the empty optional of count_of into JSON null, so an answer without a usable count stays
// distinct from a counted 0.
QJsonValue count_value(const QJsonValue& v)
{
    const std::optional<qint64> c = count_of(v);
    return c ? QJsonValue(*c) : QJsonValue();
}

QString today_text()
{
    return quendal::clock().today().toString(Qt::ISODate);
}

QString date_range_query()
{
    // The day is read once and used for both bounds, so the range cannot span two days when
    // midnight falls between the two.
    const QString day = today_text();
    return QueryBuilder().add(k("start_date"), day).add(k("end_date"), day).toString();
}

// A pool whose threads end with it; the global pool is never used, so a
// fetch that waits on its own pool cannot starve another.
struct Pool {
    // An empty list of reads would ask for 0 threads and is raised to 1.
    explicit Pool(int threads) { pool.setMaxThreadCount(std::max(1, threads)); }
    // Leaving the scope blocks until the started tasks have ended, also when an exception passes
    // through, so no task outlives the function that started it.
    ~Pool() { pool.waitForDone(); }
    QThreadPool pool;
};

// The reads of one widget side by side on a pool of their own, so that a
// widget costs its slowest read, not their sum.
QList<QJsonValue> all_of(const QList<std::function<QJsonValue()>>& reads)
{
    Pool pool(int(reads.size()));
    QList<QFuture<QJsonValue>> running;
    for (const auto& read : reads)
        running << QtConcurrent::run(&pool.pool, read);
    // Results are collected in the order of the reads, not of their completion, because callers
    // pick them by index. result() rethrows what a read threw, so one throwing read fails the
    // whole widget.
    QList<QJsonValue> out;
    for (QFuture<QJsonValue>& f : running)
        out << f.result();
    return out;
}

QJsonValue fetch_tasks()
{
    const QList<QJsonValue> r = all_of({[] { return get(k("tasks/all"), k("open=true&mine=true")); },
                                        [] { return get(k("groups/all")); }});
    // A failed task list becomes null, but failed groups become an empty array, so the tasks can
    // still be shown without their groups.
    return QJsonObject{{k("tasks"), _list_or_none(r.at(0))}, {k("groups"), r.at(1).isArray() ? r.at(1) : QJsonArray()}};
}

QJsonValue fetch_appointments()
{
    // An empty array is passed on as a day without appointments; an answer of another shape
    // becomes null.
    const QJsonValue list = get(k("appointments/all"), appointments_query(quendal::clock().today()));
    return _list_or_none(list);
}

QJsonValue fetch_inbox(const QJsonObject& user)
{
    const std::optional<qint64> id = _user_id(user);
    // The id is part of the condition because the first read below dereferences it; a doctor
    // without an id is handled like a user who is no doctor.
    const bool doctor = is_doctor(user) && id;
    const QList<QJsonValue> r = all_of({
        [doctor, id] { return doctor ? count_value(get(k("arztcheckedcount"), QString::number(*id))) : QJsonValue(); },
        // Read with its status: the paged reader's 0 would report a failure
        // as "no new documents".
        [] {
            const servcon::ApiReply files = servcon::send_request("GET", k("newfilescount/"));
            return files.ok ? count_value(files.value) : QJsonValue();
        },
        [] { return count_value(get(k("faxes/count"), k("assigned=false&direction=inbound"))); },
        [] {
            const QJsonValue forms = get(k("forms/submissions/unassigned/all"));
            return forms.isArray() ? QJsonValue(forms.toArray().size()) : QJsonValue();
        },
    });
    QJsonObject out{{k("new_files"), r.at(1)}, {k("faxes"), r.at(2)}, {k("forms"), r.at(3)}};
    // For other users the member is absent, while for a doctor whose read failed it is present and
    // null.
    if (doctor)
        out.insert(k("to_check"), r.at(0));
    return out;
}

QJsonValue fetch_requests()
{
    // Accepts a record only when it is an object holding the expected member. An object carrying
    // failed does not pass and becomes null like a refusal, which is why the raw answers in r are
    // looked at again below.
    auto part = [](const QJsonValue& v, const char* member) -> QJsonValue {
        const QJsonValue rec = _dict_or_none(v);
        return rec.isObject() && rec.toObject().contains(k(member)) ? rec : QJsonValue();
    };
    // Each read with its failure: a refusal or an unknown route (no right,
    // an older server) is told apart from a page or an error in its place.
    const auto read = [](const char* endpoint) {
        const servcon::ApiReply reply = servcon::get_json(k(endpoint), k("days=14"));
        if (reply.ok)
            return reply.value;
        if (reply.http_status == 401 || reply.http_status == 403 || reply.http_status == 404)
            return QJsonValue();
        return QJsonValue(QJsonObject{{k("failed"), reply.error()}});
    };
    const QList<QJsonValue> r = all_of({[read] { return read("online-requests"); }, [read] { return read("voicemails"); }});
    const QJsonValue online = part(r.at(0), "requests");
    const QJsonValue voicemails = part(r.at(1), "voicemails");
    // Only when neither half is usable does the failure reach the widget. With 403 and 404 the
    // result is null; with 500 and 404 it is unavailable with the text of the 500. If one half was
    // read, the other becomes an empty object and its error is dropped. With two failures, the
    // online requests' text wins.
    if (online.isNull() && voicemails.isNull()) {
        for (const QJsonValue& v : r)
            if (v.toObject().contains(k("failed")))
                return QJsonObject{{k("unavailable"), v.toObject().value(k("failed"))}};
        return QJsonValue();
    }
    return QJsonObject{{k("online"), online.isNull() ? QJsonObject() : online},
                       {k("voicemails"), voicemails.isNull() ? QJsonObject() : voicemails}};
}

QJsonValue fetch_alerts()
{
    return _list_or_none(get(k("forms/alerts"), k("unresolved_only=true")));
}

QJsonValue fetch_homevisits()
{
    const QString range = date_range_query();
    const QList<QJsonValue> r = all_of({
        [range] {
            const QJsonValue visits = _list_or_none(get(k("home-visits/date-range"), range));
            // The second route is asked only when the first gave no array. An empty array is a
            // valid answer and ends the search.
            return visits.isNull() ? _list_or_none(get(k("homevisits"), range)) : visits;
        },
        [] { return count_value(get(k("homevisits/needs_check/count"))); },
        [] { return _list_or_none(get(k("reminders"), k("status=offen,fehler&due_to=") + today_text())); },
    });
    // Each of the three parts can be null by itself, so one failed read does not hide the others.
    const QJsonValue visits = r.at(0), needs_check = r.at(1), reminders = r.at(2);
    return QJsonObject{{k("visits"), visits}, {k("needs_check"), needs_check}, {k("reminders"), reminders}};
}

QJsonValue fetch_system()
{
    // This read comes first, on its own, because its answer decides which others are started. If
    // it fails, via_relay is false and the two practice-network reads are tried as well.
    const QJsonValue remote = _dict_or_none(get(k("remote-access/status")));
    const bool via_relay = remote.isObject() && json_truthy(remote.toObject().value(k("via_relay")));
    std::map<QString, QString> asks{{k("ai"), k("ai/status")},
                                    {k("budget"), k("ai/budget")},
                                    {k("fax"), k("fax/status")},
                                    {k("sms"), k("proxy/sms/status")}};
    // Only reachable inside the practice network.
    if (!via_relay) {
        asks.emplace(k("backup"), k("admin/backup/history"));
        asks.emplace(k("update"), k("admin/server-update/overview"));
    }
    QJsonObject out{{k("remote"), remote}, {k("_via_relay"), via_relay}};
    Pool pool(int(asks.size()));
    std::map<QString, QFuture<QJsonValue>> running;
    // The init capture copies the path, since a structured binding cannot be captured directly in
    // C++17.
    for (const auto& [key, path] : asks)
        running.emplace(key, QtConcurrent::run(&pool.pool, [path = path] { return get(path); }));
    for (auto& [key, future] : running) {
        const QJsonValue v = future.result();
        // The backup history is a list and the other answers are objects; testing it with
        // _dict_or_none would turn it into null.
        out.insert(key, key == QLatin1String("backup") ? _list_or_none(v) : _dict_or_none(v));
    }
    return out;
}

QJsonValue fetch_birthdays()
{
    return _list_or_none(get(k("users/all")));
}

// A list read for the mail widget: its entries, or the request layer's text.
struct ListRead {
    // Empty after a failed read too, so look at error before taking it as "nothing there".
    QJsonArray list;
    QString error; // empty when read
};

ListRead read_list(const QString& endpoint, const QString& req = QString())
{
    const servcon::ApiReply r = servcon::get_json(endpoint, req, servcon::Expect::Array);
    if (!r.ok)
        return {{}, r.error()};
    return {r.value.toArray(), {}};
}

ListRead fetch_localmail(const QJsonObject& user)
{
    QString id;
    // The id in the user record saves a round trip; only without it is the user looked up by name.
    if (const auto uid = _user_id(user))
        id = QString::number(*uid);
    else if (const QString name = user.value(k("username")).toString(); !name.isEmpty()) {
        const servcon::ApiReply r = servcon::get_json(k("username"), encode_segment(name), servcon::Expect::Object);
        if (!r.ok)
            return {{}, r.error()};
        id = json_text(r.object().value(k("id")));
    }
    // With neither an id nor a name, or with a reply that has no id, the result is an empty list
    // without an error.
    if (id.isEmpty())
        return {};
    return read_list(k("localmail"), encode_segment(id));
}

ListRead fetch_accounts(const QJsonObject& user)
{
    const std::optional<qint64> id = _user_id(user);
    const bool admin = is_admin(user);
    Pool pool(2);
    QFuture<ListRead> personal = QtConcurrent::run(&pool.pool, [id] {
        // A read that does not apply to this user gives an empty ListRead without an error, so a
        // user who is not an admin sees no failure for the practice accounts.
        return id ? read_list(k("settings/usermail/user"), QString::number(*id)) : ListRead{};
    });
    QFuture<ListRead> practice = QtConcurrent::run(&pool.pool, [admin] {
        return admin ? read_list(k("settings/praxismail/all")) : ListRead{};
    });
    const ListRead a = personal.result(), b = practice.result();
    // Accounts that could be read are returned even when the other list failed. Only one error
    // text fits, and the personal one takes precedence.
    return {accounts_with_password(a.list, b.list), !a.error.isEmpty() ? a.error : b.error};
}

QJsonArray with_sender_names(QJsonArray messages)
{
    // Distinct senders are collected first, so five messages from one sender cost one lookup.
    QStringList senders;
    for (const QJsonValue& m : messages) {
        const QString s = json_text(m.toObject().value(k("sender")));
        if (!s.isEmpty() && !senders.contains(s))
            senders << s;
    }
    QHash<QString, QJsonObject> records;
    if (!senders.isEmpty()) {
        // At most 8 lookups run at once: with 12 senders, 4 wait for a free thread, while 3
        // senders get 3 threads.
        Pool pool(std::min<int>(8, int(senders.size())));
        QHash<QString, QFuture<QJsonObject>> running;
        for (const QString& s : senders)
            running.insert(s, QtConcurrent::run(&pool.pool, [s] { return shared::user_by_id(s); }));
        for (auto it = running.begin(); it != running.end(); ++it) {
            // Caught per sender: a failed lookup leaves no record, and sender_name then falls back
            // to the name in the message.
            try {
                records.insert(it.key(), it.value().result());
            } catch (...) {
                console(QStringLiteral("[Dashboard] Absender %1 nicht gelesen: %2").arg(it.key(), what_of_current()));
            }
        }
    }
    for (qsizetype i = 0; i < messages.size(); ++i) {
        QJsonObject m = messages.at(i).toObject();
        m.insert(k("_sender_name"), sender_name(records.value(json_text(m.value(k("sender")))), m));
        // at() gave a copy, so the changed message has to be written back into the array.
        messages.replace(i, m);
    }
    return messages;
}

} // namespace

const QStringList& WORKER_KEYS()
{
    // Built once on the first call. fetch_dashboard_data does not consult this list, so a new key
    // also needs a fetch there; without one it is skipped and gets no entry in the result.
    static const QStringList keys{k("tasks"),      k("appointments"), k("inbox"),  k("requests"), k("alerts"),
                                  k("homevisits"), k("system"),       k("birthdays"), k("mails"), k("messages")};
    return keys;
}

// An empty array passes, being a real answer with nothing in it.
QJsonValue _list_or_none(const QJsonValue& value)
{
    return value.isArray() ? value : QJsonValue();
}

// Stricter than _list_or_none: [] stays [], but {} becomes null and counts as no answer.
QJsonValue _dict_or_none(const QJsonValue& value)
{
    return value.isObject() && !value.toObject().isEmpty() ? value : QJsonValue();
}

QString sender_name(const QJsonObject& sender, const QJsonObject& message)
{
    // Trimming removes the joining space when one part is missing. With both missing only the
    // space is left, the name becomes empty and the fallback applies.
    const QString name = (mail::repair_text(sender.value(k("prename")).toString()) + QLatin1Char(' ')
                          + mail::repair_text(sender.value(k("name")).toString()))
                             .trimmed();
    if (!name.isEmpty())
        return name;
    const QString fallback = message.value(k("sendername")).toString().trimmed();
    return fallback.isEmpty() ? quendal::tr("Unbekannt") : fallback;
}

QJsonArray unread_internal(const QJsonArray& messages)
{
    QJsonArray out;
    for (const QJsonValue& v : messages) {
        const QJsonObject m = v.toObject();
        // The mere presence of delreceiver drops the message, whatever its value.
        if (!v.isObject() || m.contains(k("delreceiver")))
            continue;
        const QJsonValue read = m.value(k("read"));
        // Unread means that read is null or missing. Another value, even false, counts as read.
        if (read.isNull() || read.isUndefined())
            out.append(m);
    }
    return out;
}

QJsonArray accounts_with_password(const QJsonArray& personal, const QJsonArray& practice)
{
    QJsonArray out;
    for (const QJsonArray* list : {&personal, &practice})
        for (const QJsonValue& v : *list) {
            if (!v.isObject())
                continue;
            QJsonObject a = v.toObject();
            // The IMAP password is preferred and the SMTP one is the substitute. An account with
            // neither is kept, with an empty password. The chosen value replaces a password member
            // already present.
            QString pw = a.value(k("imap_password")).toString();
            if (pw.isEmpty())
                pw = a.value(k("smtp_password")).toString();
            a.insert(k("password"), pw);
            out.append(a);
        }
    return out;
}

// Blocks until the requested reads have ended, so it must not be called on the GUI thread.
QJsonObject fetch_dashboard_data(const QSet<QString>& keys, const QJsonObject& user)
{
    using Fetch = std::function<QJsonValue()>;
    // The reads that wait on an earlier answer go first.
    const QList<std::pair<QString, Fetch>> table{
        {k("system"), fetch_system},
        {k("homevisits"), fetch_homevisits},
        {k("tasks"), fetch_tasks},
        {k("inbox"), [user] { return fetch_inbox(user); }},
        {k("requests"), fetch_requests},
        {k("appointments"), fetch_appointments},
        {k("alerts"), fetch_alerts},
        {k("birthdays"), fetch_birthdays},
    };
    QJsonObject out;
    // A thread for every fetch: a read that waits for a free thread would
    // add a whole round trip to the run.
    Pool pool(int(table.size()) + 2);
    // These two keys share one read of the internal messages and so have no row in the table. The
    // 2 extra threads serve that read and the mail accounts.
    const bool want_mails = keys.contains(k("mails"));
    const bool want_messages = keys.contains(k("messages"));
    // The unread internal messages, and their sender names right after them:
    // the names wait only on the messages, not on the rest of the table.
    struct Internal {
        QJsonArray unread;
        // Stays null when messages were not requested, could not be read, or could not be given
        // their names.
        QJsonValue named;
        QString error; // the read failed: no count of unread messages
    };
    // Both futures stay empty unless started, so the conditions around result() further down must
    // match the ones used here.
    QFuture<Internal> internal_mail;
    QFuture<ListRead> accounts;
    if (want_mails || want_messages)
        internal_mail = QtConcurrent::run(&pool.pool, [user, want_messages] {
            Internal r;
            // Exceptions are turned into error inside the task, which is why the later
            // internal_mail.result() stands outside a try block.
            try {
                const ListRead read = fetch_localmail(user);
                r.error = read.error;
                r.unread = unread_internal(read.list);
            } catch (...) {
                r.error = what_of_current();
                console(QStringLiteral("[Dashboard] interne Nachrichten nicht geladen: %1").arg(r.error));
            }
            // The sender lookups are skipped when only mails was requested, as that entry uses the
            // plain unread list.
            if (want_messages && r.error.isEmpty()) {
                try {
                    r.named = with_sender_names(r.unread);
                } catch (...) {
                    console(QStringLiteral("[Dashboard] messages nicht geladen: %1").arg(what_of_current()));
                }
            }
            return r;
        });
    if (want_mails)
        accounts = QtConcurrent::run(&pool.pool, [user] { return fetch_accounts(user); });
    std::map<QString, QFuture<QJsonValue>> running;
    for (const auto& [key, fetch] : table)
        if (keys.contains(key))
            running.emplace(key, QtConcurrent::run(&pool.pool, fetch));

    // The tasks are already running, so waiting for them one after another lasts about as long as
    // the slowest. A fetch that threw gives null for its own key and leaves the rest intact.
    for (auto& [key, future] : running) {
        try {
            out.insert(key, future.result());
        } catch (...) {
            // Only the key goes to the console, never a record.
            console(QStringLiteral("[Dashboard] %1 nicht geladen: %2").arg(key, what_of_current()));
            out.insert(key, QJsonValue());
        }
    }
    if (want_mails || want_messages) {
        const Internal internal = internal_mail.result();
        if (want_messages)
            out.insert(k("messages"), internal.named);
        if (want_mails) {
            ListRead list;
            try {
                list = accounts.result();
            } catch (...) {
                list.error = what_of_current();
                console(QStringLiteral("[Dashboard] mails nicht geladen: %1").arg(list.error));
            }
            // Both lists are filled in even after an error. If the messages failed but the
            // accounts were read, internal_unread is empty and error is set, so an empty list
            // means "none" only without error.
            QJsonObject mails{{k("accounts"), list.list}, {k("internal_unread"), internal.unread}};
            // Either list unread: the widget keeps what it showed and says why.
            if (const QString error = !internal.error.isEmpty() ? internal.error : list.error; !error.isEmpty())
                mails.insert(k("error"), error);
            out.insert(k("mails"), mails);
        }
    }
    return out;
}

// ---- the worker

DashboardDataWorker::DashboardDataWorker(const QStringList& keys, QObject* parent)
    : QObject(parent)
    , keys_(keys)
    , user_(config::user())
{
}

DashboardDataWorker::~DashboardDataWorker() = default;

void DashboardDataWorker::start()
{
    // A second start during a run is ignored and brings no extra finished(). After the run the
    // same object can be started again with the same keys.
    if (running_)
        return;
    running_ = true;
    struct Result {
        QJsonObject data;
        QString error;
        // Kept apart from error, so that an exception with an empty text still counts as a
        // failure.
        bool ok = true;
    };
    // The job gets its own copies of the keys and the user and does not capture this, so it
    // touches no member of the worker while it runs.
    const QSet<QString> keys(keys_.begin(), keys_.end());
    WorkerKeeper::instance().run<Result>(
        this,
        [keys, user = user_]() {
            Result r;
            try {
                r.data = fetch_dashboard_data(keys, user);
            } catch (...) {
                // Failures of single widgets were already caught in fetch_dashboard_data, so an
                // exception arriving here costs the whole run.
                r.ok = false;
                r.error = what_of_current();
            }
            return r;
        },
        [this](Result r) {
            if (r.ok)
                deliver(r.data);
            else
                fail(r.error);
        });
}

void DashboardDataWorker::deliver(const QJsonObject& data)
{
    // Cleared before the signals, so a slot that runs directly sees the worker as idle and may
    // call start() again.
    running_ = false;
    Q_EMIT data_loaded(data);
    Q_EMIT finished();
}

void DashboardDataWorker::fail(const QString& text)
{
    // Follows the order of deliver, with error_occurred in place of data_loaded; finished() comes
    // last in both, so a listener can rely on it alone to learn that the run is over.
    running_ = false;
    console(QStringLiteral("[Dashboard] Laden fehlgeschlagen: %1").arg(text));
    Q_EMIT error_occurred(text);
    Q_EMIT finished();
}

} // namespace quendal::dashboard
