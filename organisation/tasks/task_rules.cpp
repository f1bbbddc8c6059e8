/*
 * Decides from a task's JSON what the tab shows and which bodies it sends, without widgets or
 * requests. shown_tasks() prepares the user, the group ids and the lower-case search text once per
 * list and runs the tasks through the text, status and assignment filters; passes() gives the same
 * verdict for a single task. The card's buttons build on the origin found by task_source().
 * Nothing is kept between calls, and the caller passes in the current time.
 */
#include "organisation/tasks/task_rules.h"

#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/time/datetime.h"
#include "organisation/booking/appointment_from_task.h"

#include <QDate>
#include <QSet>

#include <algorithm>

namespace quendal::tasks {

namespace {

// The filter reads a few keys of every task: Latin-1 keys, as stored,
// compare without widening.
QString status_of(const QJsonObject& task)
{
    const QJsonValue v = task.value(QLatin1String("status"));
    // Only a missing or null status falls back to open.
    return v.isUndefined() || v.isNull() ? QStringLiteral("Offen") : json_text(v);
}

// Union of both lists with the current ids first: [3, 7] and [7, 9] give [3, 7, 9]. Ids are
// compared by their text and the first occurrence is kept.
QJsonArray merged(const QJsonValue& current, const QJsonValue& added)
{
    QJsonArray out;
    QSet<QString> seen;
    for (const QJsonArray& list : {dashboard::_ids(current), dashboard::_ids(added)})
        for (const QJsonValue& id : list)
            if (!seen.contains(json_text(id))) {
                seen.insert(json_text(id));
                out.append(id);
            }
    return out;
}

} // namespace

QString patient_label(const QJsonObject& task, bool with_birthday)
{
    const QJsonValue patnum = task.value(QStringLiteral("patnum"));
    if (patnum.isUndefined() || patnum.isNull() || json_text(patnum).isEmpty())
        return {};
    const QJsonObject patient = task.value(QStringLiteral("patient")).toObject();
    QStringList parts;
    for (const char* k : {"name", "prename"})
        if (const QString p = json_text(patient, k); !p.isEmpty())
            parts << p;
    QString label = parts.isEmpty() ? quendal::tr("Patient") : parts.join(QStringLiteral(", "));
    if (with_birthday) {
        // Only the first ten characters are parsed, so "1980-05-04T00:00:00" still gives
        // 04.05.1980. An unreadable birthday drops the bracket, not the label.
        const QDate born = QDate::fromString(json_text(patient, "birthday").left(10), Qt::ISODate);
        if (born.isValid())
            label += QStringLiteral(" (geb. ") + born.toString(QStringLiteral("dd.MM.yyyy")) + QLatin1Char(')');
    }
    return label + QStringLiteral(" · Nr. ") + json_text(patnum);
}

QString task_source(const QJsonObject& task)
{
    // A stored source_type wins; the title is looked at only for tasks without one.
    if (const QString type = json_text(task, "source_type"); !type.isEmpty())
        return type;
    const QString title = json_text(task, "title");
    // Received documents share the "Online · " prefix but are no request to answer, so they are
    // excluded here and end with an empty origin.
    if (title.startsWith(QStringLiteral("Online · ")) && !title.startsWith(QStringLiteral("Online · Unterlagen eingegangen")))
        return QStringLiteral("online_request");
    if (title.startsWith(QStringLiteral("Anrufbeantworter · ")) || title.startsWith(QStringLiteral("KI-Telefon · ")))
        return QStringLiteral("voicemail");
    return {};
}

std::optional<QDateTime> deadline_of(const QJsonObject& task)
{
    return dashboard::parse_dt(task.value(QStringLiteral("deadline")));
}

bool is_done(const QJsonObject& task)
{
    return status_of(task) == QLatin1String("Erledigt");
}

bool is_overdue(const QJsonObject& task, const QDateTime& now)
{
    const std::optional<QDateTime> due = deadline_of(task);
    // A deadline equal to the current time is not overdue yet. The status plays no part, so
    // callers test is_done() themselves.
    return due && *due < dates::clock_time(now.date(), now.time());
}

bool is_due_soon(const QJsonObject& task, const QDateTime& now)
{
    const std::optional<QDateTime> due = deadline_of(task);
    // There is no lower bound, so a deadline already passed is true here as well; ask is_overdue()
    // first to tell them apart. At 10:00 on the 4th, 09:59 on the 5th is due soon and 10:00 is
    // not.
    return due && *due < dates::clock_time(now.date(), now.time()).addDays(1);
}

namespace {

struct Me {
    std::optional<qint64> id;
    QString name;
    static Me of(const QJsonObject& user) { return {dashboard::_user_id(user), json_text(user, "username")}; }
};

// The filter asks this of every task, so each member list is read in place
// and found with one search of the keys.
bool assigned_to_me(const QJsonObject& task, const Me& me, const dashboard::GroupIds& group_ids)
{
    // The long keys share their first nine letters: UTF-16 keys compare
    // those faster than Latin-1 ones.
    static constexpr QStringView users_key = u"assigned_users";
    static constexpr QStringView groups_key = u"assigned_groups";
    const auto end = task.constEnd();
    const auto users = task.constFind(users_key);
    if (users != end && dashboard::_same_user_any(*users, me.id, me.name))
        return true;
    if (group_ids.isEmpty())
        return false;
    // The keys are sorted: the groups come just before the users, or with
    // "assigned_to" between them.
    auto groups = end;
    // Steps back two entries at most: from assigned_users over assigned_to to assigned_groups. The
    // test against constBegin() keeps the iterator from leaving the object when the users are its
    // first key.
    if (users != end)
        for (auto it = users; groups == end && it != task.constBegin() && users - it < 2;)
            if ((--it).key() == groups_key)
                groups = it;
    // Full search for the cases the short walk cannot settle: no users key, or other keys in
    // between.
    if (groups == end)
        groups = task.constFind(groups_key);
    return groups != end && dashboard::any_group_in(*groups, group_ids);
}

// needle: the search text in lower case, made once per list
bool passes_for(const QJsonObject& task, const Filters& filters, const QString& needle, const Me& me,
                const dashboard::GroupIds& group_ids, const QDateTime& now)
{
    if (!needle.isEmpty()) {
        // One hit in title, description or patient label is enough. The label includes birthday
        // and number, so "04.05.1980" finds a patient's tasks too.
        if (!json_text(task, "title").toLower().contains(needle) && !json_text(task, "description").toLower().contains(needle)
            && !patient_label(task).toLower().contains(needle))
            return false;
    }
    switch (filters.status) {
    case Open:
        if (status_of(task) != QLatin1String("Offen"))
            return false;
        break;
    case InProgress:
        if (status_of(task) != QLatin1String("In Bearbeitung"))
            return false;
        break;
    case Done:
        if (!is_done(task))
            return false;
        break;
    case Overdue:
        if (is_done(task) || !is_overdue(task, now))
            return false;
        break;
    // AllStates lands here, and so does an index of -1 from an empty box: no status restriction.
    default:
        break;
    }
    switch (filters.assignment) {
    case AssignedToMe:
        return assigned_to_me(task, me, group_ids);
    case CreatedByMe:
        return dashboard::_same_user(task.value(QLatin1String("created_by")), me.id, QString());
    default:
        return true;
    }
}

} // namespace

bool passes(const QJsonObject& task, const Filters& filters, const QJsonObject& user, const dashboard::GroupIds& group_ids,
            const QDateTime& now)
{
    return passes_for(task, filters, filters.search.toLower(), Me::of(user), group_ids, now);
}

QJsonArray shown_tasks(const QJsonArray& tasks, const Filters& filters, const QJsonObject& user, const QJsonArray& groups,
                       const QDateTime& now)
{
    // The group ids are worked out only for the one filter that uses them; the empty set lets
    // assigned_to_me() skip the group search.
    const dashboard::GroupIds group_ids =
        filters.assignment == AssignedToMe ? dashboard::my_group_ids(groups, user) : dashboard::GroupIds();
    const Me me = Me::of(user);
    const QString needle = filters.search.toLower();
    // Two lists keep the given order within each half: done A, open B, done C, open D becomes B,
    // D, A, C.
    QJsonArray open, done;
    for (const QJsonValue& v : tasks) {
        if (!v.isObject())
            continue;
        const QJsonObject task = v.toObject();
        if (!passes_for(task, filters, needle, me, group_ids, now))
            continue;
        (is_done(task) ? done : open).append(v);
    }
    for (const QJsonValue& v : std::as_const(done))
        open.append(v);
    return open;
}

QList<Action> card_actions(const QJsonObject& task)
{
    QList<Action> out{Action::Edit};
    const QString source = task_source(task);
    if (source == QLatin1String("online_request"))
        out << Action::Reply;
    if (source == QLatin1String("voicemail"))
        out << Action::Listen;
    // The question goes to a copy carrying the derived origin, so a task known only by its title
    // is judged by the same source as its other buttons.
    QJsonObject asked = task;
    asked.insert(QStringLiteral("source_type"), source);
    if (booking::wants_appointment(asked))
        out << Action::Book;
    const QJsonValue source_id = task.value(QStringLiteral("source")).toObject().value(QStringLiteral("id"));
    // The document and fax buttons open something by this id, so without one they are left out.
    const bool has_id = !source_id.isUndefined() && !source_id.isNull() && !json_text(source_id).isEmpty();
    if (has_id && source == QLatin1String("followup"))
        out << Action::Document;
    if (has_id && source == QLatin1String("fax"))
        out << Action::Fax;
    out << Action::Share << Action::Toggle << Action::Delete;
    return out;
}

// Both lists go out complete, stored ids plus additions, so nobody is lost if the server replaces
// the field with what it receives.
QJsonObject share_body(const QJsonObject& task, const QJsonObject& share)
{
    return {{QStringLiteral("assigned_users"),
             merged(task.value(QStringLiteral("assigned_users")), share.value(QStringLiteral("assigned_users")))},
            {QStringLiteral("assigned_groups"),
             merged(task.value(QStringLiteral("assigned_groups")), share.value(QStringLiteral("assigned_groups")))}};
}

QJsonObject toggle_body(const QJsonObject& task)
{
    // Whatever is not done becomes done, "In Bearbeitung" included. The way back leads to "Offen",
    // so an earlier "In Bearbeitung" is not restored.
    return {{QStringLiteral("status"), is_done(task) ? QStringLiteral("Offen") : QStringLiteral("Erledigt")}};
}

} // namespace quendal::tasks
