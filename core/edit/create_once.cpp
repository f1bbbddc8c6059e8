/*
 * Creates a server record once per input and finds out what became of a write that got no answer.
 * create_async keeps one entry per window on the GUI thread, picks the key and hands create_now to
 * a worker; create_now notes what the list held, writes, and after a lost answer reads the list
 * again to look for a matching record that was not there before. create_in_dialog repeats dialog
 * and creation until the record is created or the user closes the dialog. same_values, made_by_me
 * and created_recently help a caller's matches test.
 */
#include "core/edit/create_once.h"

#include "core/clock.h"
#include "core/edit/record_edit.h"
#include "core/fileutil.h"
#include "core/process/logging.h"
#include "core/session/config.h"
#include "core/time/datetime.h"
#include "core/worker_keeper.h"

#include <QHash>
#include <QJsonDocument>
#include <QCoreApplication>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <optional>

namespace quendal::edit {

namespace {

const Logger& log_create()
{
    static const Logger logger("edit");
    return logger;
}

// Per window: whether a creation runs, and the key of the last input that
// was not confirmed created (a retry of the same input sends it again).
struct WindowState {
    bool running = false;
    QJsonObject input;
    QString key;
};

// Keyed by the window's address. A null parent is a key as well, so creations without a window
// share one entry and exclude one another.
QHash<const QWidget*, WindowState>& windows()
{
    static QHash<const QWidget*, WindowState> map; // GUI thread only
    return map;
}

QJsonValue value_of(const QJsonObject& record, const QString& key)
{
    // Missing, null and an empty text are the same: servers store one as
    // the other.
    const QJsonValue v = record.value(key);
    // Blanks count as empty: "  " reads as null, while 0 and false stay values of their own.
    if (v.isUndefined() || (v.isString() && v.toString().trimmed().isEmpty()))
        return QJsonValue(QJsonValue::Null);
    return v;
}

} // namespace

QJsonArray listed_items(const QJsonValue& v)
{
    if (v.isArray())
        return v.toArray();
    const QJsonObject o = v.toObject();
    // The first of these names that holds an array wins, even an empty array; a name holding
    // something else is passed over.
    for (const char* key : {"items", "data", "results"})
        if (o.value(QLatin1String(key)).isArray())
            return o.value(QLatin1String(key)).toArray();
    return {};
}

servcon::ApiReply reply_saying(servcon::ApiReply reply, const QString& text)
{
    // A value that is not an object is replaced by one holding just the error; the other fields of
    // the reply, such as its status, stay as they were.
    QJsonObject v = reply.value.toObject();
    v.insert(QStringLiteral("error"), text);
    reply.value = v;
    return reply;
}

servcon::ApiReply found_reply(const QJsonValue& value)
{
    servcon::ApiReply reply;
    reply.ok = true;
    reply.http_status = 200;
    reply.value = value;
    return reply;
}

QString record_identity(const QJsonObject& record)
{
    // The field name is part of the identity: id 7 gives "id:7" and uuid "7" gives "uuid:7", so
    // the two do not meet. An empty id falls through to the uuid.
    for (const char* key : {"id", "uuid"}) {
        const QJsonValue v = record.value(QLatin1String(key));
        if (!v.isUndefined() && !v.isNull() && !json_text(v).isEmpty())
            return QLatin1String(key) + QLatin1Char(':') + json_text(v);
    }
    // Without an id the whole record names it; identical copies are
    // counted, so a second copy is still new.
    return QString::fromUtf8(QJsonDocument(record).toJson(QJsonDocument::Compact));
}

Created create_now(const Creation& creation, const QString& key)
{
    Created c;
    // Both are needed: a list without a test, or a test without a list, cannot settle a lost
    // answer, which then ends as Unknown.
    const bool can_look = creation.find && creation.matches;
    const auto items_of = [&creation](const QJsonValue& v) {
        return creation.items ? creation.items(v) : listed_items(v);
    };
    // What the list held before the write: a record among these is an older
    // one that happens to read the same ("Rezept ausgestellt" twice a day),
    // never the new one. Unreadable: the look cannot tell old from new.
    std::optional<QHash<QString, int>> before;
    // Counts instead of a plain set, because records without an id can be identical: two equal
    // copies are stored as 2, not as one entry.
    const auto remember = [&before](const QJsonArray& items) {
        QHash<QString, int> seen;
        for (const QJsonValue& item : items)
            if (item.isObject())
                ++seen[record_identity(item.toObject())];
        before = seen;
    };
    // The window's own list saves a read, but it has to be current: a record missing from it would
    // later pass for the new one.
    if (can_look && creation.before) {
        remember(*creation.before);
    } else if (can_look) {
        const servcon::ApiReply list = creation.find();
        if (list.ok)
            remember(items_of(list.value));
    }
    {
        // The braces end the key's scope right after the write, so the look further down runs
        // outside it.
        const servcon::IdempotencyKey scope(key);
        c.reply = creation.write(key);
    }
    if (c.reply.ok) {
        c.result = CreateResult::Created;
        c.record = c.reply.value.toObject();
        return c;
    }
    // The server answered and said no, so there is nothing to look up.
    if (!c.reply.unknown()) {
        c.result = CreateResult::Refused;
        return c;
    }
    if (can_look) {
        const servcon::ApiReply list = creation.find();
        if (list.ok) {
            QHash<QString, int> older = before.value_or(QHash<QString, int>());
            bool undecided = false;
            for (const QJsonValue& item : items_of(list.value)) {
                if (!item.isObject() || !creation.matches(item.toObject()))
                    continue;
                // Without the earlier list a match may be an old record. It is neither taken nor
                // ruled out, and the result becomes Unknown below.
                if (!before) {
                    undecided = true;
                    continue;
                }
                // Each older copy uses up one count. With 2 identical records before and 3 now,
                // the first two bring the count to 0 and the third is taken as new. An identity
                // not seen before starts at 0 and is new at once.
                int& left = older[record_identity(item.toObject())];
                if (left > 0) {
                    --left;
                    continue;
                }
                log_create().info(QStringLiteral("Anlegen ohne Antwort: auf dem Server vorgefunden"));
                c.result = CreateResult::Created;
                c.settled = true;
                c.record = item.toObject();
                c.reply = found_reply(item);
                return c;
            }
            // No match at all settles the matter even when the first list could not be read: there
            // is no candidate that could be old or new.
            if (!undecided) {
                log_create().warning(QStringLiteral("Anlegen ohne Antwort: auf dem Server nicht vorgefunden"));
                c.result = CreateResult::Refused;
                c.reply = reply_saying(c.reply, not_created_text());
                return c;
            }
        }
    }
    log_create().warning(QStringLiteral("Anlegen ohne Antwort: Ergebnis unklar"));
    c.result = CreateResult::Unknown;
    c.reply = reply_saying(c.reply, unknown_create_text());
    return c;
}

Creation post_creation(const QString& path, const QJsonObject& body, std::function<servcon::ApiReply()> find,
                       const QStringList& keys)
{
    Creation c;
    c.input = body;
    // Path and body are captured by value because the write runs later on a worker. The key
    // argument is unused here, as create_now has already opened its scope around the call.
    c.write = [path, body](const QString&) { return servcon::send_request("POST", path, QJsonValue(body)); };
    c.find = std::move(find);
    c.matches = [body, keys](const QJsonObject& listed) { return same_values(listed, body, keys); };
    return c;
}

bool creating(const QWidget* parent)
{
    // value() returns a default entry for an unknown window and inserts nothing, so asking leaves
    // the map as it was.
    return windows().value(parent).running;
}

bool create_async(QWidget* parent, const Creation& creation, std::function<void(const Created&)> done)
{
    WindowState& state = windows()[parent];
    if (state.running)
        return false;
    // The key is kept only for a retry of the same, non-empty input. An empty input cannot be
    // recognised as a retry, so it gets a new key each time.
    if (state.key.isEmpty() || state.input != creation.input || creation.input.isEmpty()) {
        state.key = servcon::new_idempotency_key();
        state.input = creation.input;
    }
    state.running = true;
    // The property makes sure the cleanup is connected once per window, however many creations it
    // starts. Without the cleanup a later window at the same address would inherit the old key and
    // running flag.
    if (parent && !parent->property("quendal_create_once").toBool()) {
        parent->setProperty("quendal_create_once", true);
        QObject::connect(parent, &QObject::destroyed, [parent] { windows().remove(parent); });
    }
    const QString key = state.key;
    QObject* receiver = parent ? static_cast<QObject*>(parent) : QCoreApplication::instance();
    WorkerKeeper::instance().run<Created>(
        receiver, [creation, key] { return create_now(creation, key); },
        [parent, done = std::move(done)](Created created) {
            // The state is looked up again because the map may have changed while the worker ran.
            // The flag is cleared before done is called, so done may start the next creation of
            // this window.
            WindowState& s = windows()[parent];
            s.running = false;
            if (created.result == CreateResult::Created) { // a new input gets a new key
                s.key.clear();
                s.input = {};
            }
            if (done)
                done(created);
        });
    return true;
}

namespace {

struct CreateRoad : std::enable_shared_from_this<CreateRoad> {
    QPointer<QWidget> parent;
    bool had_parent = false;
    std::function<bool()> run;
    std::function<Creation()> make;
    std::function<void(const Created&)> done;

    // One pass of dialog and creation. The callback holds a shared pointer to the road and keeps
    // it alive while the worker runs; when a pass ends without a new one, the last pointer goes
    // and the road with it.
    void step()
    {
        // While a creation of this window runs, no second one is begun.
        if ((had_parent && !parent) || creating(parent) || !run())
            return;
        auto self = shared_from_this();
        const bool started = create_async(parent, make(), [self](const Created& created) {
            if (self->done)
                self->done(created);
            if (created.result == CreateResult::Created)
                return;
            // Opened again from the event loop, not from inside the answer.
            QTimer::singleShot(0, self->parent ? static_cast<QObject*>(self->parent.data()) : qApp,
                               [self] { self->step(); });
        });
        Q_ASSERT(started);
        Q_UNUSED(started);
    }
};

} // namespace

void create_in_dialog(QWidget* parent, std::function<bool()> run, std::function<Creation()> make,
                      std::function<void(const Created&)> done)
{
    // Has to be owned by a shared_ptr, since step() calls shared_from_this().
    auto road = std::make_shared<CreateRoad>();
    road->parent = parent;
    road->had_parent = parent != nullptr;
    road->run = std::move(run);
    road->make = std::move(make);
    road->done = std::move(done);
    road->step();
}

bool same_values(const QJsonObject& listed, const QJsonObject& sent, const QStringList& keys)
{
    for (const QString& key : keys) {
        const QJsonValue a = value_of(listed, key);
        const QJsonValue b = value_of(sent, key);
        if (a == b)
            continue;
        // Two nulls were equal above, so here just one side is empty, and that is a difference.
        if (a.isNull() || b.isNull())
            return false;
        // Catches 7 against "7", which differ as JSON values.
        if (json_text(a) == json_text(b))
            continue;
        if (a.isString() && b.isString()) {
            // Both must parse and the listed one must contain a dash, so the comparison as
            // date-times is left to texts that carry a date: "2026-12-22T10:00" equals
            // "2026-12-22T10:00:00".
            const auto da = dates::parse_server_datetime(a);
            const auto db = dates::parse_server_datetime(b);
            if (da && db && a.toString().contains(QLatin1Char('-')) && *da == *db)
                continue;
            if (a.toString().trimmed() == b.toString().trimmed())
                continue;
        }
        return false;
    }
    return true;
}

bool made_by_me(const QJsonObject& listed, const QString& field_name)
{
    const QJsonValue by = listed.value(field_name);
    if (by.isUndefined() || by.isNull())
        return true;
    const QJsonObject me = config::user();
    const QJsonValue id = me.value(QStringLiteral("id"));
    if (by.isObject()) // a nested user record
        return by.toObject().value(QStringLiteral("id")) == id
            || by.toObject().value(QStringLiteral("username")) == me.value(QStringLiteral("username"));
    return json_text(by) == json_text(id) || by == me.value(QStringLiteral("username"));
}

bool created_recently(const QJsonObject& listed, const QString& field_name, std::chrono::minutes within)
{
    const QString text = listed.value(field_name).toString();
    qint64 ago = 0;
    // A time with its zone ("Z", "+01:00") is a moment; one without is the
    // practice's clock time.
    const QDateTime zoned = QDateTime::fromString(text, Qt::ISODateWithMs);
    // Qt reports LocalTime for a text without a zone, which is how the two cases are told apart.
    // The millisecond difference is divided by 1000 to give seconds, as secsTo does in the other
    // branch.
    if (zoned.isValid() && zoned.timeSpec() != Qt::LocalTime) {
        ago = (clock().now_msecs() - zoned.toMSecsSinceEpoch()) / 1000;
    } else {
        const auto at = dates::parse_server_datetime(text);
        if (!at)
            return false;
        ago = at->secsTo(dates::now_clock_time());
    }
    // ago is positive for the past. With the default of 15 minutes the range is -60 to 900
    // seconds; the minute ahead allows for a server clock that runs slightly fast.
    return ago <= qint64(std::chrono::duration_cast<std::chrono::seconds>(within).count()) && ago >= -60;
}

} // namespace quendal::edit
