/*
 * Shows the practice's calendar record as one long page of fields and writes back what was changed
 * there. load() reads the record and the user list on a worker, show_record() takes the record in
 * and rebuilds the widgets, and save_calendar_settings() gathers the fields through save_body()
 * for the edit helper, whose outcome calendar_saved() deals with. Lists such as the office hours
 * live in JSON arrays beside the widgets, and the two have to change together. Staff colours go to
 * the user records instead, and the week planning, though part of the same record, has a dialog
 * and a save of its own.
 */
#include "organisation/calendar_settings/calendar_settings_page.h"

#include "core/contract.h"
#include "core/edit/record_edit.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/process/logging.h"
#include "core/messages.h"
#include "core/net/api_request.h"
#include "core/net/urlcodec.h"
#include "core/registry_keys.h"
#include "core/session/config.h"
#include "core/time/datetime.h"
#include "core/ui/dialogs.h"
#include "core/ui/load_slot.h"
#include "core/ui/person_choice.h"
#include "core/wheel_guard.h"
#include "organisation/calendar/calendar_rules.h"
#include "organisation/calendar_settings/calendar_settings_rules.h"
#include "organisation/calendar_settings/weekly_planning_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QTimeEdit>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

namespace quendal::calendar_settings {

namespace {

const Logger& calendar_settings_page_log()
{
    static const Logger l("calendar_settings");
    return l;
}

QString fill(QString text, const QString& value)
{
    return text.replace(QStringLiteral("{0}"), value);
}

// Reads "08:30" first and "8:30" second, so an hour without its leading zero still counts. Text
// that fits neither, an empty one included, gives the fallback, which must itself be written
// "HH:mm": a misspelt one would hand the field an invalid time.
QTime read_time(const QString& text, const char* fallback)
{
    QTime t = QTime::fromString(text.trimmed(), QStringLiteral("HH:mm"));
    if (!t.isValid())
        t = QTime::fromString(text.trimmed(), QStringLiteral("H:mm"));
    return t.isValid() ? t : QTime::fromString(QLatin1String(fallback), QStringLiteral("HH:mm"));
}

QTimeEdit* time_field(const QTime& t)
{
    auto* f = new QTimeEdit(t);
    f->setDisplayFormat(QStringLiteral("HH:mm"));
    return f;
}

// The hour gets two digits, so a record that held "8:00" goes back as "08:00".
QString hhmm(const QTimeEdit* f)
{
    return f->time().toString(QStringLiteral("HH:mm"));
}

QLabel* text_label(const QString& text, bool wrap = true)
{
    auto* l = new QLabel(text);
    l->setWordWrap(wrap);
    return l;
}

// Gives the box and, through `layout`, the column its rows go into. build() reuses a single
// pointer for that, so each call moves the target: whatever is added to `box` afterwards lands in
// the newest group.
QGroupBox* group(const QString& title, QVBoxLayout** layout)
{
    // A group title takes "&" as a shortcut mark ("Feiertage & Schließtage").
    auto* g = new QGroupBox(QString(title).replace(QLatin1Char('&'), QStringLiteral("&&")));
    *layout = new QVBoxLayout(g);
    return g;
}

// Seven check boxes "Mo" … "So", Monday to Friday checked unless `days`.
QHBoxLayout* day_boxes(QList<QCheckBox*>* boxes, const QList<bool>& checked = {true, true, true, true, true, false, false})
{
    // The boxes are listed in weekday order because states() turns them into flags by position,
    // and join_days() gets those flags. A `checked` shorter than the week leaves the remaining
    // days unticked, as value() gives false past the end.
    auto* row = new QHBoxLayout;
    for (int i = 0; i < weekdays().size(); ++i) {
        auto* b = new QCheckBox(weekdays().at(i));
        b->setChecked(checked.value(i));
        row->addWidget(b);
        *boxes << b;
    }
    row->addStretch();
    return row;
}

QList<bool> states(const QList<QCheckBox*>& boxes)
{
    QList<bool> out;
    for (const QCheckBox* b : boxes)
        out << b->isChecked();
    return out;
}

QString user_id(const QJsonObject& u)
{
    return calendar::id_key(u.value(QStringLiteral("id")));
}

// One check box per active user, three to a row, the id in the property
// "user_id". A user who left stays only where already ticked, marked
// inactive: nobody new is given an office hour of someone who left.
QGridLayout* doctor_boxes(const QJsonArray& users, QList<QCheckBox*>* boxes, const QJsonArray& checked_ids = {})
{
    // Both sides of the comparison go through id_key, the ticked ids here and the user's own in
    // user_id(); a raw JSON id would not match these keys.
    QSet<QString> checked;
    for (const QJsonValue& id : checked_ids)
        checked << calendar::id_key(id);
    auto* grid = new QGridLayout;
    // Counts the boxes shown, not the users, so someone skipped leaves no gap in the grid: the
    // fifth box has i = 4 and goes to row 1, column 1.
    int i = 0;
    for (const QJsonValue& v : users) {
        const QJsonObject u = v.toObject();
        const bool ticked = checked.contains(user_id(u));
        const bool inactive = people::is_inactive(u);
        if (inactive && !ticked)
            continue;
        auto* b = new QCheckBox(inactive ? people::mark_inactive(display_name(u)) : display_name(u));
        // Kept as the variant of the JSON value, so checked_ids() can turn it back into the JSON
        // type the server gave and not into the text key used for comparing.
        b->setProperty("user_id", u.value(QStringLiteral("id")).toVariant());
        b->setChecked(ticked);
        grid->addWidget(b, i / 3, i % 3);
        ++i;
        *boxes << b;
    }
    return grid;
}

QJsonArray checked_ids(const QList<QCheckBox*>& boxes)
{
    QJsonArray ids;
    for (const QCheckBox* b : boxes)
        if (b->isChecked())
            ids.append(QJsonValue::fromVariant(b->property("user_id")));
    return ids;
}

// A missing role reads as empty text and counts as no administrator. Capitals and blanks around
// the stored word make no difference.
bool is_admin()
{
    return config::user().value(QStringLiteral("role")).toString().trimmed().toLower() == QLatin1String("admin");
}

// Entitlements and the week planning are kept per user and per week: a
// colleague's change to another user or another week is no conflict.
const QStringList& split_keys()
{
    static const QStringList keys{QStringLiteral("max_vacation_days"), QStringLiteral("weekly_assignments")};
    return keys;
}

// The slash marks a split field. Plain keys of the record must hold none, since joined() leaves
// out each key with a slash and puts back just those that belong to split_keys().
QString part_key(const QString& key, const QString& part)
{
    return key + QLatin1Char('/') + part;
}

// The record with those objects split into one field per user or week.
QJsonObject split(QJsonObject record)
{
    // {"max_vacation_days": {"u1": 30, "u2": 28}} becomes "max_vacation_days/u1": 30 and
    // "max_vacation_days/u2": 28, and the object itself is gone. An empty object therefore leaves
    // no trace, and a value that is no object is dropped the same way.
    for (const QString& key : split_keys()) {
        if (!record.contains(key))
            continue;
        const QJsonObject parts = record.take(key).toObject();
        for (auto it = parts.begin(); it != parts.end(); ++it)
            record.insert(part_key(key, it.key()), it.value());
    }
    return record;
}

// The objects of `from` that split() divided, put together again.
QJsonObject joined_part(const QJsonObject& from, const QString& key)
{
    // The prefix is cut off by its length, so a user name with a slash of its own comes back
    // whole. Null entries are left out: in a split record they mark a week that was emptied, not a
    // value.
    QJsonObject out;
    const QString prefix = key + QLatin1Char('/');
    for (auto it = from.begin(); it != from.end(); ++it)
        if (it.key().startsWith(prefix) && !it.value().isNull() && !it.value().isUndefined())
            out.insert(it.key().mid(prefix.size()), it.value());
    return out;
}

// Undoes split() for the page, which reads its fields from a whole record. An object without parts
// stays absent unless the record still names it, so with_defaults() in show_record() sees it as
// missing.
QJsonObject joined(const QJsonObject& split_record)
{
    QJsonObject out;
    for (auto it = split_record.begin(); it != split_record.end(); ++it)
        if (!it.key().contains(QLatin1Char('/')))
            out.insert(it.key(), it.value());
    for (const QString& key : split_keys())
        if (const QJsonObject part = joined_part(split_record, key); !part.isEmpty() || split_record.contains(key))
            out.insert(key, part);
    return out;
}

// The body of a write: split parts changed here laid onto the record read
// just before, the week planning moved along for removed office hours.
void complete_body(QJsonObject& body, const QJsonObject& fresh, const QList<int>& removed)
{
    // Starts from the parts just read and lays the changed ones on top. With u1 = 30 and u2 = 28
    // read and "max_vacation_days/u1" = 25 in the body, max_vacation_days goes out as u1 = 25 and
    // u2 = 28: the days of u2 go along as read, even if a colleague changed them a moment ago.
    for (const QString& key : split_keys()) {
        const QString prefix = key + QLatin1Char('/');
        QJsonObject whole = joined_part(fresh, key);
        bool touched = false;
        // keys() gives a copy of the list, so take() may remove from the body while the loop runs.
        for (const QString& k : body.keys()) {
            if (!k.startsWith(prefix))
                continue;
            touched = true;
            const QJsonValue v = body.take(k);
            if (v.isNull() || v.isUndefined()) // a week emptied here
                whole.remove(k.mid(prefix.size()));
            else
                whole.insert(k.mid(prefix.size()), v);
        }
        // An object without a changed part is not added, so the write leaves it alone.
        if (touched)
            body.insert(key, whole);
    }
    if (!removed.isEmpty()) {
        // Takes the planning put together above when weeks were changed here, else the one just
        // read. Starting from the read one in both cases would lose those changes.
        QJsonObject weekly = body.contains(QStringLiteral("weekly_assignments"))
            ? body.value(QStringLiteral("weekly_assignments")).toObject()
            : joined_part(fresh, QStringLiteral("weekly_assignments"));
        // The positions are applied in the order of removal, because each one counts in the list
        // as the earlier removals left it. Of three entries, removing the first and then the last
        // gives 0 and 1, not 0 and 2. Sorted or merged, they could hit the wrong entries.
        for (int position : removed)
            weekly = renumber_assignments(weekly, position);
        body.insert(QStringLiteral("weekly_assignments"), weekly);
    }
}

// The practice's calendar record through the save helper: read again before
// writing, only what changed sent. A record not stored yet is created whole.
edit::Route calendar_route(bool missing, const QList<int>& removed)
{
    // Without a record there is nothing to read first, so that route has no read step and POSTs
    // the body; otherwise record 1 is read and then PATCHed. `removed` is captured by value, since
    // the page may go on changing its own list while the save runs.
    edit::Route route;
    route.key = QJsonObject{{QStringLiteral("id"), 1}};
    route.complete = [removed](QJsonObject& body, const QJsonObject& fresh) { complete_body(body, fresh, removed); };
    if (missing) {
        route.write = [](const QJsonObject& body) {
            return servcon::send_request("POST", QStringLiteral("settings/calendar"), QJsonValue(body));
        };
        return route;
    }
    route.read = [] {
        return servcon::send_request("GET", QStringLiteral("settings/calendar/1")).expect(servcon::Expect::Object);
    };
    // The record read before writing must be split like the page's own. Otherwise its keys would
    // not line up with those being compared, and complete_body() would find no parts in it.
    route.unwrap = [](const QJsonValue& v) { return split(v.toObject()); };
    route.unwrap_keeps_version = true;
    route.write = [](const QJsonObject& body) {
        return servcon::send_request("PATCH", QStringLiteral("settings/calendar/1"), QJsonValue(body));
    };
    return route;
}

// The rows of a list as the page shows them.
std::function<QString(const QJsonValue&)> rows(QString (*row)(const QJsonObject&))
{
    return [row](const QJsonValue& v) {
        QStringList out;
        for (const QJsonValue& item : v.toArray())
            out << row(item.toObject());
        return out.join(QStringLiteral("; "));
    };
}

QString office_hour_row(const QJsonObject& h)
{
    return json_text(h, "start") + QStringLiteral(" - ") + json_text(h, "end") + QLatin1Char(' ') + json_text(h, "days");
}

// Names the fields for the user, under the same split keys the edit helper gets. A list also
// brings a function that writes its rows as the page shows them, since its raw JSON would be hard
// to read in a message.
edit::Fields calendar_fields(const QJsonArray& users, const QJsonObject& split_now)
{
    edit::Fields out{{QStringLiteral("calendar_start_hour"), quendal::tr("Anzeige von")},
                     {QStringLiteral("calendar_end_hour"), quendal::tr("Anzeige bis")},
                     {QStringLiteral("quarter_shift_days"), quendal::tr("Quartalsverschiebung")},
                     {QStringLiteral("holiday_ical_url"), quendal::tr("Feiertagskalender")},
                     {QStringLiteral("enable_closed_days"), quendal::tr("Schließtage")},
                     {QStringLiteral("closed_periods"), quendal::tr("Schließzeiten"), rows(closed_period_row)},
                     {QStringLiteral("office_hours"), quendal::tr("Sprechzeiten"), rows(office_hour_row)},
                     {QStringLiteral("home_visit_slots"), quendal::tr("Hausbesuchszeiten"), rows(home_visit_row)},
                     {QStringLiteral("closed_day_color"), quendal::tr("Schließtag-Farbe")},
                     {QStringLiteral("office_hours_color"), quendal::tr("Sprechzeiten-Farbe")}};
    for (const QJsonValue& u : users)
        out.append({part_key(QStringLiteral("max_vacation_days"), json_text(u.toObject(), "username")),
                    quendal::tr("Urlaubstage {0}").replace(QStringLiteral("{0}"), display_name(u.toObject()))});
    // Just the weeks with a value in `split_now` get a name. save_body() carries no planning, so
    // for the page's own save this loop adds nothing; it serves the save of the planning dialog.
    for (const QString& week : joined_part(split_now, QStringLiteral("weekly_assignments")).keys())
        out.append({part_key(QStringLiteral("weekly_assignments"), week),
                    quendal::tr("Wochenplanung {0}").replace(QStringLiteral("{0}"), week)});
    out.append({QStringLiteral("appointment_templates"), quendal::tr("Termin-Vorlagen"), rows(template_row)});
    return out;
}

// The record as stored: (record, whether there is none yet, whether read).
struct Read {
    QJsonObject record;
    // Having no record yet is a valid answer, so `ok` is true together with this one.
    bool missing = false;
    bool ok = false;
    QString error; // why it could not be read
};

// Tells three kinds of answer apart. A 404, a null body or an empty object means that there is no
// record yet, and the page may show its defaults; an object with content is the record; anything
// else is an error with its text. Callers must look at `ok` before they use the record, which is
// empty in the first and the last case.
Read read_record()
{
    const servcon::ApiAnswer a = servcon::_api(QStringLiteral("GET"), QStringLiteral("settings/calendar/1"), {}, std::nullopt,
                                               servcon::REQUEST_TIMEOUT);
    if (a.status == 404)
        return {{}, true, true, {}};
    // An answer can succeed and still be of the wrong kind, such as a list. It gets a text of its
    // own, as its status names no error.
    if (!a.ok() || !(a.body.isObject() || a.body.isNull()))
        return {{}, false, false, a.ok() ? servcon::unexpected_answer_text() : servcon::_error_text(a)};
    const QJsonObject o = a.body.toObject();
    return {o, o.isEmpty(), true, {}};
}

} // namespace

// Builds just the loading line; the fields come from build() once the record is there. slot_
// doubles as the sign for this state: while it is set, load() may run and saving is refused.
CalendarSettingsPage::CalendarSettingsPage(QWidget* parent, const QVariantMap& args)
    : QWidget(parent), look_(settings_host::look(args)), admin_(is_admin())
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(20, 20, 20, 20);
    slot_ = new LoadSlot(this);
    outer->addWidget(slot_);
    outer->addStretch();
    connect(slot_, &LoadSlot::retry, this, &CalendarSettingsPage::load);
    load();
}

// Reads the record and then the users in one worker job, so the page is built once with both at
// hand. A failed user list does not stop it: users_read_ is false then, the page comes up without
// user rows, and save_body() keeps the stored entitlements.
void CalendarSettingsPage::load()
{
    if (!slot_)
        return; // the fields are built: what was typed there stays
    loading_ = true;
    slot_->loading();
    struct Both {
        Read read;
        servcon::ApiAnswer users;
    };
    read_newest<Both>(
        this, reads_,
        [] {
            return Both{read_record(), servcon::_api(QStringLiteral("GET"), QStringLiteral("users/"), {}, std::nullopt,
                                                     servcon::REQUEST_TIMEOUT)};
        },
        [this](const Both& both) {
            loading_ = false;
            // Defaults in place of a record that could not be read would be
            // saved over the practice's own.
            if (!both.read.ok) {
                slot_->failed(quendal::tr("Die Kalender-Einstellungen konnten nicht geladen werden: {0}")
                                  .replace(QStringLiteral("{0}"), both.read.error));
                Q_EMIT loaded();
                return;
            }
            users_read_ = both.users.ok() && both.users.body.isArray();
            if (users_read_)
                users_ = both.users.body.toArray();
            // Filled before show_record(), because build() paints the colour buttons from this
            // map.
            for (const QJsonValue& u : std::as_const(users_))
                user_colors_.insert(user_id(u.toObject()), user_color(u.toObject()));
            record_missing_ = both.read.missing;
            show_record(split(both.read.record));
            Q_EMIT loaded();
        });
}

// Gives the edit helper its starting point: the record as stored, and the record as the fields
// give it back. The two can differ before anyone has typed, for instance with "8:00" stored and
// "08:00" shown, or where a default was filled in. With the second copy at hand, such differences
// need not count as input.
void CalendarSettingsPage::open_edit()
{
    // A record not stored yet is sent whole.
    if (record_missing_)
        edit_.open({}, {});
    else
        edit_.open(stored_, split(save_body()));
}

// Replaces the page's state with `stored`, which must come in split form. The lists and colours
// are taken over first because build() reads them, then the old widgets go, and open_edit() comes
// last because it reads the new fields. Input not yet saved is lost, so this is for the first
// load, for a save during which nothing was typed, and for a reload. Staff colours chosen but not
// stored are kept, as their maps are not touched.
void CalendarSettingsPage::show_record(const QJsonObject& stored)
{
    stored_ = stored;
    // stored_ keeps the record bare while record_ has the defaults filled in: the fields show the
    // second, and open_edit() hands over the first as what the server holds.
    record_ = with_defaults(joined(stored));
    office_hours_data_ = record_.value(QStringLiteral("office_hours")).toArray();
    home_visit_data_ = record_.value(QStringLiteral("home_visit_slots")).toArray();
    closed_periods_data_ = record_.value(QStringLiteral("closed_periods")).toArray();
    templates_data_ = record_.value(QStringLiteral("appointment_templates")).toArray();
    closed_day_color_ = json_text(record_, "closed_day_color");
    office_hours_color_ = json_text(record_, "office_hours_color");
    removed_office_hours_.clear();
    // A widget takes no new layout while it still has one, so the old one goes before build() sets
    // its own. Deleting a layout leaves its widgets alive; the next line removes them, direct
    // children only, as those take their own children with them.
    delete layout();
    qDeleteAll(findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly));
    // From here on the page counts as built: load() returns at once, and saving is no longer held
    // back by the loading line.
    slot_ = nullptr;
    // These lists point to widgets that were just deleted. build() appends to them, so leftovers
    // would be read as if they were boxes on the page.
    cards_.clear();
    oh_days_.clear();
    oh_doctors_.clear();
    hv_days_.clear();
    color_buttons_.clear();
    vacation_.clear();
    build();
    open_edit();
}

// A text that is no colour gives a white button. The style sheet gets the name QColor writes, in
// the form "#rrggbb", and not the stored text itself.
void CalendarSettingsPage::set_color_button(QPushButton* button, const QString& color, const char* text_color)
{
    button->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: %2; padding: 4px 12px; }")
                              .arg(QColor(color).isValid() ? QColor(color).name() : QStringLiteral("#ffffff"),
                                   QLatin1String(text_color)));
}

// Lays out the groups from top to bottom with the values in record_ and users_. It expects the
// member lists empty and the page without a layout, as show_record() leaves them. The settings
// themselves are read by save_body(), while the fields for a new office hour, visit slot or
// template are mere input until their add button is pressed.
void CalendarSettingsPage::build()
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(14);
    scroll->setWidget(content);

    auto* heading = new QLabel(quendal::tr("Kalender"));
    heading->setStyleSheet(look_.labelstyle);
    layout->addWidget(heading);

    QVBoxLayout* box = nullptr;
    // Display range
    layout->addWidget(group(quendal::tr("Kalender-Anzeigebereich"), &box));
    box->addWidget(text_label(quendal::tr("Definiere die Zeitspanne, die im Kalender angezeigt werden soll:")));
    {
        auto* row = new QHBoxLayout;
        start_hour_ = time_field(read_time(json_text(record_, "calendar_start_hour"), kDefaultStartHour));
        end_hour_ = time_field(read_time(json_text(record_, "calendar_end_hour"), kDefaultEndHour));
        row->addWidget(new QLabel(quendal::tr("Von:")));
        row->addWidget(start_hour_);
        row->addWidget(new QLabel(quendal::tr("Bis:")));
        row->addWidget(end_hour_);
        row->addStretch();
        box->addLayout(row);
    }

    // Quarter end
    layout->addWidget(group(quendal::tr("Terminsuche: Quartalsende"), &box));
    box->addWidget(text_label(quendal::tr(
        "Bei gesetzlich Versicherten schlägt die Terminsuche in den letzten Tagen eines Quartals Termine erst ab dem neuen "
        "Quartal vor. Der Vorschlag lässt sich im Termindialog übergehen. 0 schaltet die Regel ab.")));
    {
        auto* row = new QHBoxLayout;
        quarter_ = new QSpinBox;
        quarter_->setRange(0, 60);
        quarter_->setSuffix(quendal::tr(" Tage"));
        // A missing value, or one that is no number, reads as 0, which switches the rule off.
        quarter_->setValue(record_.value(QStringLiteral("quarter_shift_days")).toInt());
        row->addWidget(new QLabel(quendal::tr("Tage vor Quartalsende:")));
        row->addWidget(quarter_);
        row->addStretch();
        box->addLayout(row);
    }

    // Holidays and closed days
    layout->addWidget(group(quendal::tr("Feiertage & Schließtage"), &box));
    {
        auto* row = new QHBoxLayout;
        holiday_ = new QComboBox;
        // The label is what the user sees; the value to be stored lies behind it as item data, and
        // save_body() reads it when another entry was picked.
        for (const HolidayChoice& c : holiday_choices())
            holiday_->addItem(QString::fromUtf8(c.label), holiday_value(QString::fromUtf8(c.slug)));
        stored_holiday_ = json_text(record_, "holiday_ical_url").trimmed();
        // Remembered so that save_body() can recognise an untouched box and send stored_holiday_
        // back instead of the list's own spelling of the address.
        holiday_initial_ = holiday_choice_index(stored_holiday_);
        if (holiday_initial_ < 0) {
            // An address of its own stays as it is until someone picks another.
            holiday_->addItem(stored_holiday_, stored_holiday_);
            holiday_initial_ = holiday_->count() - 1;
        }
        holiday_->setCurrentIndex(holiday_initial_);
        row->addWidget(new QLabel(quendal::tr("Feiertagskalender für Bundesland:")));
        row->addWidget(holiday_, 1);
        box->addLayout(row);
    }
    box->addWidget(text_label(quendal::tr("Wähle das Bundesland aus, um die entsprechenden Feiertage im Kalender anzuzeigen.")));
    {
        auto* row = new QHBoxLayout;
        closed_color_button_ = new QPushButton(quendal::tr("Farbe wählen"));
        set_color_button(closed_color_button_, closed_day_color_, "black");
        connect(closed_color_button_, &QPushButton::clicked, this, &CalendarSettingsPage::choose_closed_day_color);
        row->addWidget(text_label(quendal::tr("Farbe für geschlossene Tage (Wochenenden & Feiertage):")), 1);
        row->addWidget(closed_color_button_);
        box->addLayout(row);
    }
    enable_closed_ = new QCheckBox(quendal::tr("Zusätzliche geschlossene Zeiträume markieren"));
    enable_closed_->setChecked(record_.value(QStringLiteral("enable_closed_days")).toBool());
    box->addWidget(enable_closed_);
    closed_list_ = new QListWidget;
    closed_list_->setMaximumHeight(120);
    // The rows follow the order of the array, and they have to: the remove functions use the row
    // number of the list as index into the data. The same holds for the visit slots and the
    // templates below.
    for (const QJsonValue& p : std::as_const(closed_periods_data_))
        closed_list_->addItem(closed_period_row(p.toObject()));
    box->addWidget(closed_list_);
    {
        auto* row = new QHBoxLayout;
        auto* add = new QPushButton(quendal::tr("+ Zeitraum hinzufügen"));
        auto* remove = new QPushButton(quendal::tr("- Zeitraum entfernen"));
        connect(add, &QPushButton::clicked, this, &CalendarSettingsPage::add_closed_period);
        connect(remove, &QPushButton::clicked, this, &CalendarSettingsPage::remove_closed_period);
        row->addWidget(add);
        row->addWidget(remove);
        row->addStretch();
        box->addLayout(row);
    }

    // Office hours
    layout->addWidget(group(quendal::tr("Sprechzeiten"), &box));
    box->addWidget(text_label(quendal::tr("Definiere mehrere Sprechzeiten-Blöcke pro Tag (z.B. Vormittag und Nachmittag mit Pause):")));
    {
        auto* cards_scroll = new QScrollArea;
        cards_scroll->setWidgetResizable(true);
        cards_scroll->setMaximumHeight(300);
        cards_scroll->setFrameShape(QFrame::NoFrame);
        auto* cards = new QWidget;
        cards_layout_ = new QVBoxLayout(cards);
        cards_layout_->setContentsMargins(0, 0, 0, 0);
        // The stretch stays the last item and pushes the cards to the top. It must be there before
        // the first card, because _add_office_hours_card() inserts at count() - 1.
        cards_layout_->addStretch();
        cards_scroll->setWidget(cards);
        box->addWidget(cards_scroll);
        _refresh_office_hours_display();

        auto* form = new QFormLayout;
        auto* times = new QHBoxLayout;
        oh_from_ = time_field(QTime(8, 0));
        oh_to_ = time_field(QTime(12, 0));
        times->addWidget(new QLabel(quendal::tr("Von:")));
        times->addWidget(oh_from_);
        times->addWidget(new QLabel(quendal::tr("Bis:")));
        times->addWidget(oh_to_);
        times->addStretch();
        form->addRow(times);
        form->addRow(quendal::tr("Wochentage:"), day_boxes(&oh_days_));
        form->addRow(quendal::tr("Zuständige Ärzte:"), doctor_boxes(users_, &oh_doctors_));
        box->addLayout(form);
        auto* add = new QPushButton(quendal::tr("➕ Sprechzeit hinzufügen"));
        connect(add, &QPushButton::clicked, this, &CalendarSettingsPage::add_office_hours);
        box->addWidget(add, 0, Qt::AlignLeft);
        auto* hint = text_label(quendal::tr("Hinweis: Die Standard-Zuordnung gilt, solange keine spezifische Wochenplanung existiert."));
        hint->setStyleSheet(QStringLiteral("color: #7f8c8d;"));
        box->addWidget(hint);
        weekly_ = new QPushButton(quendal::tr("Wochenplanung öffnen"));
        connect(weekly_, &QPushButton::clicked, this, &CalendarSettingsPage::open_weekly_planning);
        box->addWidget(weekly_, 0, Qt::AlignLeft);
    }

    // Home visits
    layout->addWidget(group(quendal::tr("Hausbesuch-Zeitfenster"), &box));
    box->addWidget(text_label(quendal::tr("Definiere Hausbesuch-Zeitfenster und ordne sie einzelnen Ärzten zu:")));
    home_list_ = new QListWidget;
    home_list_->setMaximumHeight(120);
    for (const QJsonValue& s : std::as_const(home_visit_data_))
        home_list_->addItem(home_visit_row(s.toObject()));
    box->addWidget(home_list_);
    {
        auto* form = new QFormLayout;
        auto* times = new QHBoxLayout;
        hv_from_ = time_field(QTime(8, 0));
        hv_to_ = time_field(QTime(12, 0));
        times->addWidget(new QLabel(quendal::tr("Von:")));
        times->addWidget(hv_from_);
        times->addWidget(new QLabel(quendal::tr("Bis:")));
        times->addWidget(hv_to_);
        times->addStretch();
        form->addRow(times);
        form->addRow(quendal::tr("Wochentage:"), day_boxes(&hv_days_));
        hv_doctor_ = new QComboBox;
        // No data lies behind this entry. add_home_visit_slot() turns the invalid variant into a
        // null doctor_id, which stands for all doctors.
        hv_doctor_->addItem(quendal::tr("Alle Ärzte"), QVariant());
        // A new slot can go to active users only; slots that already belong to someone else stay
        // in the list above as they are.
        for (const QJsonValue& u : people::active(users_))
            hv_doctor_->addItem(display_name(u.toObject()), u.toObject().value(QStringLiteral("id")).toVariant());
        form->addRow(quendal::tr("Arzt:"), hv_doctor_);
        box->addLayout(form);
        auto* row = new QHBoxLayout;
        auto* add = new QPushButton(quendal::tr("Hinzufügen"));
        auto* remove = new QPushButton(quendal::tr("Entfernen"));
        connect(add, &QPushButton::clicked, this, &CalendarSettingsPage::add_home_visit_slot);
        connect(remove, &QPushButton::clicked, this, &CalendarSettingsPage::remove_home_visit_slot);
        row->addWidget(add);
        row->addWidget(remove);
        row->addStretch();
        box->addLayout(row);
    }

    // Staff colours
    layout->addWidget(group(quendal::tr("Mitarbeiter-Farben für Kalender"), &box));
    box->addWidget(text_label(quendal::tr("Weise jedem Mitarbeiter eine Farbe für Kalendereinträge zu:")));
    {
        auto* grid = new QGridLayout;
        for (int i = 0; i < users_.size(); ++i) {
            const QJsonObject u = users_.at(i).toObject();
            const QString id = user_id(u);
            auto* name = new QLabel(color_row_name(u));
            name->setTextFormat(Qt::PlainText);
            auto* button = new QPushButton(quendal::tr("Farbe wählen"));
            // Painted from user_colors_ and not from the user's record, so a colour chosen but not
            // yet stored survives a rebuild of the page.
            set_color_button(button, user_colors_.value(id), "white");
            // The button goes along so that the chosen colour shows in its row at once. Both
            // captures are copies, since the loop's variables are gone when the click comes.
            connect(button, &QPushButton::clicked, this, [this, id, button] { choose_user_color(id, button); });
            color_buttons_.insert(id, button);
            grid->addWidget(name, i, 0);
            grid->addWidget(button, i, 1);
        }
        grid->setColumnStretch(0, 1);
        box->addLayout(grid);
    }

    // Office-hour colour
    layout->addWidget(group(quendal::tr("Sprechzeiten-Anzeige"), &box));
    box->addWidget(text_label(quendal::tr("Farbe für Sprechzeiten im Kalender:")));
    {
        auto* row = new QHBoxLayout;
        office_color_button_ = new QPushButton(quendal::tr("Farbe wählen"));
        set_color_button(office_color_button_, office_hours_color_, "black");
        connect(office_color_button_, &QPushButton::clicked, this, &CalendarSettingsPage::choose_office_hours_color);
        row->addWidget(new QLabel(quendal::tr("Sprechzeiten-Farbe:")));
        row->addWidget(office_color_button_);
        row->addStretch();
        box->addLayout(row);
    }

    // Vacation entitlements
    layout->addWidget(group(quendal::tr("Urlaubstage-Kontingent"), &box));
    box->addWidget(text_label(quendal::tr("Lege für jeden Mitarbeiter die maximale Anzahl an Urlaubstagen pro Jahr fest:")));
    {
        auto* grid = new QGridLayout;
        auto* who = new QLabel(quendal::tr("Mitarbeiter"));
        auto* max = new QLabel(quendal::tr("Max. Urlaubstage"));
        who->setStyleSheet(QStringLiteral("font-weight: bold;"));
        max->setStyleSheet(QStringLiteral("font-weight: bold;"));
        grid->addWidget(who, 0, 0);
        grid->addWidget(max, 0, 1);
        const QJsonObject stored = record_.value(QStringLiteral("max_vacation_days")).toObject();
        for (int i = 0; i < users_.size(); ++i) {
            const QJsonObject u = users_.at(i).toObject();
            const QString username = json_text(u, "username");
            auto* name = new QLabel(display_name(u));
            name->setTextFormat(Qt::PlainText);
            auto* spin = new QSpinBox;
            const QJsonValue days = stored.value(username);
            // Without a stored number the user gets the default; a stored 0 is a number and stays
            // 0.
            const int value = days.isDouble() ? days.toInt() : kDefaultVacationDays;
            // A larger entitlement stored elsewhere is kept, not cut to 50.
            spin->setRange(0, std::max(kMaxVacationDays, value));
            spin->setSuffix(quendal::tr(" Tage"));
            // Set after the range, because a spin box cuts a value to the range it has at that
            // moment: under its initial upper limit of 99, an entitlement of 120 would become 99.
            spin->setValue(value);
            // Filed under the user name, the same key the stored object uses and split() puts
            // behind the slash.
            vacation_.insert(username, spin);
            grid->addWidget(name, i + 1, 0);
            grid->addWidget(spin, i + 1, 1);
        }
        grid->setColumnStretch(0, 1);
        box->addLayout(grid);
    }

    // Templates
    layout->addWidget(group(quendal::tr("Vordefinierte Termine (Templates)"), &box));
    box->addWidget(text_label(
        quendal::tr("Erstelle Termin-Vorlagen, die beim Anlegen eines neuen Termins schnell ausgewählt werden können:")));
    template_list_ = new QListWidget;
    template_list_->setMaximumHeight(120);
    for (const QJsonValue& t : std::as_const(templates_data_))
        template_list_->addItem(template_row(t.toObject()));
    box->addWidget(template_list_);
    {
        auto* form = new QFormLayout;
        tpl_title_ = new QLineEdit;
        tpl_title_->setPlaceholderText(quendal::tr("z.B. Kontrolluntersuchung"));
        tpl_duration_ = new QSpinBox;
        tpl_duration_->setRange(5, 480);
        tpl_duration_->setValue(15);
        tpl_duration_->setSuffix(quendal::tr(" Min."));
        tpl_description_ = new QLineEdit;
        tpl_description_->setPlaceholderText(quendal::tr("Optional"));
        form->addRow(quendal::tr("Titel:"), tpl_title_);
        form->addRow(quendal::tr("Dauer:"), tpl_duration_);
        form->addRow(quendal::tr("Beschreibung:"), tpl_description_);
        box->addLayout(form);
        auto* row = new QHBoxLayout;
        auto* add = new QPushButton(quendal::tr("+ Template hinzufügen"));
        auto* remove = new QPushButton(quendal::tr("- Template entfernen"));
        connect(add, &QPushButton::clicked, this, &CalendarSettingsPage::add_appointment_template);
        connect(remove, &QPushButton::clicked, this, &CalendarSettingsPage::remove_appointment_template);
        row->addWidget(add);
        row->addWidget(remove);
        row->addStretch();
        box->addLayout(row);
    }

    save_ = new QPushButton(quendal::tr("Kalender-Einstellungen speichern"));
    save_->setMinimumHeight(36);
    connect(save_, &QPushButton::clicked, this, &CalendarSettingsPage::save_calendar_settings);
    // Practice-wide settings are changed by administrators only.
    if (!admin_) {
        // The button is one of two guards: save_calendar_settings() checks admin_ as well, and
        // calendar_saved() uses it to decide whether the button comes back on.
        save_->setEnabled(false);
        save_->setToolTip(quendal::tr("nur für Administratoren"));
    }
    layout->addWidget(save_);
    layout->addStretch();
    guard_wheel(content);
}

// ---- colours

void CalendarSettingsPage::choose_user_color(const QString& user_id, QPushButton* button)
{
    const QColor c = dialogs::choose_color(this, QColor(user_colors_.value(user_id, QLatin1String(kDefaultUserColor))),
                                           quendal::tr("Wähle Kalenderfarbe"));
    // An invalid colour leaves everything as it was, including one chosen earlier.
    if (!c.isValid())
        return;
    user_colors_.insert(user_id, c.name());
    // Marks the colour as picked by hand. The save skips users who are not in this set, so the map
    // can hold a display colour for the others without that being stored.
    chosen_colors_.insert(user_id);
    if (button)
        set_color_button(button, c.name(), "white");
}

void CalendarSettingsPage::choose_closed_day_color()
{
    const QColor c = dialogs::choose_color(this, QColor(closed_day_color_), quendal::tr("Wähle Farbe für geschlossene Tage"));
    if (!c.isValid())
        return;
    // Kept in a member, since the button only shows the colour; save_body() takes it from here,
    // and the server hears of it with the next save.
    closed_day_color_ = c.name();
    set_color_button(closed_color_button_, closed_day_color_, "black");
}

void CalendarSettingsPage::choose_office_hours_color()
{
    const QColor c = dialogs::choose_color(this, QColor(office_hours_color_), quendal::tr("Wähle Farbe für Sprechzeiten"));
    if (!c.isValid())
        return;
    office_hours_color_ = c.name();
    set_color_button(office_color_button_, office_hours_color_, "black");
}

// ---- closed periods

void CalendarSettingsPage::add_closed_period()
{
    // The dialog lives on the stack and owns its fields, so they are read before the function
    // returns. Nothing is sent here: the new period waits in closed_periods_data_ for the next
    // save.
    QDialog d(this);
    d.setWindowTitle(quendal::tr("Geschlossenen Zeitraum hinzufügen"));
    auto* form = new QFormLayout(&d);
    auto* from = new QDateEdit(dates::today());
    auto* to = new QDateEdit(dates::today());
    for (QDateEdit* e : {from, to}) {
        e->setCalendarPopup(true);
        e->setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
    }
    from->setObjectName(QStringLiteral("from"));
    to->setObjectName(QStringLiteral("to"));
    auto* description = new QLineEdit(quendal::tr("Geschlossen"));
    description->setObjectName(QStringLiteral("description"));
    description->setPlaceholderText(quendal::tr("z.B. Betriebsurlaub, Fortbildung, etc."));
    form->addRow(quendal::tr("Von:"), from);
    form->addRow(quendal::tr("Bis:"), to);
    form->addRow(quendal::tr("Beschreibung:"), description);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    connect(buttons, &QDialogButtonBox::accepted, &d, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &d, &QDialog::reject);
    form->addRow(buttons);
    if (dialogs::run_modal(&d) != QDialog::Accepted)
        return;
    QString text = description->text().trimmed();
    if (text.isEmpty())
        text = quendal::tr("Geschlossen");
    // The fields show a date as 24.12.2025, but the record gets it in ISO form, as 2025-12-24.
    const QJsonObject period{{QStringLiteral("start"), from->date().toString(Qt::ISODate)},
                             {QStringLiteral("end"), to->date().toString(Qt::ISODate)},
                             {QStringLiteral("description"), text}};
    closed_periods_data_.append(period);
    closed_list_->addItem(closed_period_row(period));
}

void CalendarSettingsPage::remove_closed_period()
{
    const int row = closed_list_->currentRow();
    // A row can be current without being selected, and then the user sees nothing marked for
    // removal. The row is checked against the array too, because it serves as index for both.
    if (row < 0 || row >= closed_periods_data_.size() || !closed_list_->currentItem()->isSelected())
        return;
    closed_periods_data_.removeAt(row);
    // takeItem() hands the item over to the caller, who has to delete it.
    delete closed_list_->takeItem(row);
}

// ---- office hours

QWidget* CalendarSettingsPage::office_card(int position, const QJsonObject& entry)
{
    // The position is fixed in both buttons when the card is built. It goes stale as soon as an
    // earlier entry is removed, so a removal has to rebuild the cards and not just take one out.
    auto* card = new QFrame;
    card->setObjectName(QStringLiteral("office_hour_card"));
    card->setStyleSheet(QStringLiteral("QFrame#office_hour_card { background-color: %1; border: 1px solid %2; border-radius: 6px; }")
                            .arg(look_.card_bg, look_.border_color));
    auto* layout = new QHBoxLayout(card);
    auto* text = new QVBoxLayout;
    // The heading is rich text, so the stored pieces are escaped: a "<" in them would be taken for
    // markup. The doctors' line below is set to plain text and needs no escaping.
    auto* head = new QLabel(QStringLiteral("<b>%1 - %2</b> <span style=\"color: #7f8c8d;\">%3</span>")
                                .arg(json_text(entry, "start").toHtmlEscaped(), json_text(entry, "end").toHtmlEscaped(),
                                     json_text(entry, "days").toHtmlEscaped()));
    head->setTextFormat(Qt::RichText);
    head->setObjectName(QStringLiteral("heading"));
    auto* doctors = new QLabel(office_hour_doctors(entry, users_));
    doctors->setTextFormat(Qt::PlainText);
    doctors->setObjectName(QStringLiteral("doctors"));
    doctors->setWordWrap(true);
    text->addWidget(head);
    text->addWidget(doctors);
    layout->addLayout(text, 1);
    auto* edit = new QPushButton(quendal::tr("Bearbeiten"));
    auto* remove = new QPushButton(quendal::tr("Entfernen"));
    connect(edit, &QPushButton::clicked, this, [this, position] { edit_office_hours(position); });
    connect(remove, &QPushButton::clicked, this, [this, position] { remove_office_hours(position); });
    layout->addWidget(edit);
    layout->addWidget(remove);
    return card;
}

void CalendarSettingsPage::_add_office_hours_card(int position, const QJsonObject& entry)
{
    QWidget* card = office_card(position, entry);
    // Goes in before the stretch at the end of the layout: with two cards there, count() is 3 and
    // the new one gets index 2.
    cards_layout_->insertWidget(cards_layout_->count() - 1, card);
    cards_ << card;
}

// Throws the cards away and builds them anew from the data, so that the positions in the buttons
// match the array again. add_office_hours() gets by with one new card, since appending moves no
// other entry.
void CalendarSettingsPage::_refresh_office_hours_display()
{
    for (QWidget* card : std::as_const(cards_))
        delete card;
    cards_.clear();
    for (int i = 0; i < office_hours_data_.size(); ++i)
        _add_office_hours_card(i, office_hours_data_.at(i).toObject());
}

// The new entry goes to the end, so the others keep their positions and the week planning, which
// refers to them, needs no renumbering. Afterwards the doctors are unticked, while times and
// weekdays stay as they are for the next block.
void CalendarSettingsPage::add_office_hours()
{
    const QString days = join_days(states(oh_days_));
    if (days.isEmpty()) {
        msg::warning(this, quendal::tr("Bitte mindestens einen Wochentag auswählen"), quendal::tr("Fehler"));
        return;
    }
    const QJsonObject entry{{QStringLiteral("start"), hhmm(oh_from_)},
                            {QStringLiteral("end"), hhmm(oh_to_)},
                            {QStringLiteral("days"), days},
                            {QStringLiteral("default_doctor_ids"), checked_ids(oh_doctors_)}};
    office_hours_data_.append(entry);
    _add_office_hours_card(office_hours_data_.size() - 1, entry);
    for (QCheckBox* b : std::as_const(oh_doctors_))
        b->setChecked(false);
}

// Changes a copy of the entry and puts it back at the same position. Keys the dialog does not show
// are kept that way, and the week planning still refers to the same office hour. Until the next
// save the change exists on this page alone.
void CalendarSettingsPage::edit_office_hours(int position)
{
    if (position < 0 || position >= office_hours_data_.size())
        return;
    QJsonObject entry = office_hours_data_.at(position).toObject();
    QDialog d(this);
    d.setWindowTitle(quendal::tr("Sprechzeit bearbeiten"));
    auto* form = new QFormLayout(&d);
    auto* from = time_field(read_time(json_text(entry, "start"), "08:00"));
    auto* to = time_field(read_time(json_text(entry, "end"), "12:00"));
    from->setObjectName(QStringLiteral("from"));
    to->setObjectName(QStringLiteral("to"));
    form->addRow(quendal::tr("Von:"), from);
    form->addRow(quendal::tr("Bis:"), to);
    QList<QCheckBox*> days;
    form->addRow(quendal::tr("Wochentage:"), day_boxes(&days, split_days(json_text(entry, "days"))));
    QList<QCheckBox*> doctors;
    form->addRow(quendal::tr("Zuständige Ärzte:"),
                 doctor_boxes(users_, &doctors, entry.value(QStringLiteral("default_doctor_ids")).toArray()));
    auto* buttons = new QHBoxLayout;
    auto* cancel = new QPushButton(quendal::tr("Abbrechen"));
    auto* save = new QPushButton(quendal::tr("Speichern"));
    connect(cancel, &QPushButton::clicked, &d, &QDialog::reject);
    connect(save, &QPushButton::clicked, &d, &QDialog::accept);
    buttons->addStretch();
    buttons->addWidget(cancel);
    buttons->addWidget(save);
    form->addRow(buttons);
    if (dialogs::run_modal(&d) != QDialog::Accepted)
        return;
    entry.insert(QStringLiteral("start"), hhmm(from));
    entry.insert(QStringLiteral("end"), hhmm(to));
    entry.insert(QStringLiteral("days"), join_days(states(days)));
    entry.insert(QStringLiteral("default_doctor_ids"), checked_ids(doctors));
    office_hours_data_.replace(position, entry);
    _refresh_office_hours_display();
}

void CalendarSettingsPage::remove_office_hours(int position)
{
    if (position < 0 || position >= office_hours_data_.size())
        return;
    // Asked before anything is touched, so a "no" leaves the data, the noted removals and the
    // cards as they are.
    if (!msg::ask(this, quendal::tr("Bestätigung"), quendal::tr("Möchten Sie diese Sprechzeit wirklich entfernen?")))
        return;
    office_hours_data_.removeAt(position);
    // The week planning refers to positions: the next save moves it along.
    removed_office_hours_ << position;
    _refresh_office_hours_display();
}

// ---- home visits and templates

void CalendarSettingsPage::add_home_visit_slot()
{
    const QString days = join_days(states(hv_days_));
    if (days.isEmpty()) {
        msg::warning(this, quendal::tr("Bitte mindestens einen Wochentag auswählen"), quendal::tr("Fehler"));
        return;
    }
    const QVariant id = hv_doctor_->currentData();
    // The shown name is stored beside the id, so home_visit_row() can write the row from the slot
    // alone, without the user list.
    const QJsonObject slot{{QStringLiteral("start"), hhmm(hv_from_)},
                           {QStringLiteral("end"), hhmm(hv_to_)},
                           {QStringLiteral("days"), days},
                           {QStringLiteral("doctor_id"), id.isValid() ? QJsonValue::fromVariant(id) : QJsonValue()},
                           {QStringLiteral("doctor_name"), hv_doctor_->currentText()}};
    home_visit_data_.append(slot);
    home_list_->addItem(home_visit_row(slot));
}

void CalendarSettingsPage::remove_home_visit_slot()
{
    const int row = home_list_->currentRow();
    if (row < 0 || row >= home_visit_data_.size() || !home_list_->currentItem()->isSelected())
        return;
    home_visit_data_.removeAt(row);
    delete home_list_->takeItem(row);
}

void CalendarSettingsPage::add_appointment_template()
{
    const QString title = tpl_title_->text().trimmed();
    // The title was trimmed above, so one of blanks counts as empty and is refused as well.
    if (title.isEmpty()) {
        msg::warning(this, quendal::tr("Bitte Titel eingeben"), quendal::tr("Fehler"));
        return;
    }
    const QJsonObject t{{QStringLiteral("title"), title},
                        {QStringLiteral("duration"), tpl_duration_->value()},
                        {QStringLiteral("description"), tpl_description_->text().trimmed()}};
    templates_data_.append(t);
    template_list_->addItem(template_row(t));
    // Empties the input for the next template; 15 minutes is also what the duration field starts
    // with.
    tpl_title_->clear();
    tpl_description_->clear();
    tpl_duration_->setValue(15);
}

void CalendarSettingsPage::remove_appointment_template()
{
    const int row = template_list_->currentRow();
    if (row < 0 || row >= templates_data_.size() || !template_list_->currentItem()->isSelected())
        return;
    templates_data_.removeAt(row);
    delete template_list_->takeItem(row);
}

// ---- saving

QJsonObject CalendarSettingsPage::save_body() const
{
    // Gives the record as the page has it now, in joined form; callers split it before they
    // compare. The week planning is not in it, so the page's save touches that just for removed
    // office hours, through complete_body().
    QJsonObject vacation;
    if (users_read_) {
        for (auto it = vacation_.constBegin(); it != vacation_.constEnd(); ++it)
            vacation.insert(it.key(), it.value()->value());
    } else {
        // Without the user list there are no rows: keep what is stored.
        vacation = record_.value(QStringLiteral("max_vacation_days")).toObject();
    }
    const int holiday = holiday_->currentIndex();
    const QString holiday_url = holiday == holiday_initial_ ? stored_holiday_ : holiday_->currentData().toString();
    return QJsonObject{
        {QStringLiteral("id"), 1},
        {QStringLiteral("holiday_ical_url"), holiday_url},
        {QStringLiteral("calendar_start_hour"), hhmm(start_hour_)},
        {QStringLiteral("calendar_end_hour"), hhmm(end_hour_)},
        {QStringLiteral("quarter_shift_days"), quarter_->value()},
        {QStringLiteral("closed_day_color"), closed_day_color_},
        {QStringLiteral("office_hours_color"), office_hours_color_},
        {QStringLiteral("enable_closed_days"), enable_closed_->isChecked()},
        {QStringLiteral("closed_periods"), closed_periods_data_},
        {QStringLiteral("office_hours"), office_hours_data_},
        {QStringLiteral("home_visit_slots"), home_visit_data_},
        {QStringLiteral("max_vacation_days"), vacation},
        {QStringLiteral("appointment_templates"), templates_data_},
    };
}

// Sends the staff colours first, one request per user, and then the calendar record through the
// edit helper. The colour requests are answered within this function, while the outcome of the
// record arrives later in calendar_saved().
void CalendarSettingsPage::save_calendar_settings()
{
    if (!admin_ || slot_)
        return; // nothing to save before the fields are built on the record read
    try {
        // Only colours chosen here and differing from the stored one: a user
        // without a colour keeps the calendar's palette.
        for (int i = 0; i < users_.size(); ++i) {
            QJsonObject u = users_.at(i).toObject();
            const QString id = user_id(u);
            if (!chosen_colors_.contains(id))
                continue;
            const QString color = user_colors_.value(id);
            // Compared without regard to case, because QColor::name() writes small letters and the
            // stored text may not: "#FF8800" and "#ff8800" are one colour.
            if (json_text(u, "calendar_color").compare(color, Qt::CaseInsensitive) == 0)
                continue;
            const servcon::ApiAnswer a = servcon::_api(QStringLiteral("PATCH"), QStringLiteral("username/") + encode_segment(id), {},
                                                       QJsonObject{{QStringLiteral("calendar_color"), color}},
                                                       servcon::REQUEST_TIMEOUT);
            if (a.ok()) {
                // The local copy takes the stored colour over, so the next save finds both equal
                // and skips the user. After a failure the copy stays as it was, and the next save
                // tries again.
                u.insert(QStringLiteral("calendar_color"), color);
                users_.replace(i, u);
            } else {
                // A colour that could not be stored does not hold up the rest: the loop goes on to
                // the next user, and the calendar record is still saved.
                calendar_settings_page_log().warning(QStringLiteral("calendar colour of user %1 not stored: %2").arg(id).arg(a.status));
            }
        }
        // Dropped so that later reads of the users do not show the colours from before.
        servcon::invalidate_cache(QStringLiteral("users"));
        servcon::invalidate_cache(QStringLiteral("userid"));

        if (saving_)
            return;
        // This copy and the one of the removals go with the save: what the user types or removes
        // while it runs belongs to the next one.
        const QJsonObject now = split(save_body());
        const QList<int> removed = removed_office_hours_;
        edit_.describe(calendar_fields(users_, now));
        // Set before the save starts, since calendar_saved() is what takes it back.
        saving_ = true;
        save_->setEnabled(false);
        edit_.save_async(this, now, calendar_route(record_missing_, removed), {},
                         [this, removed](const edit::Outcome& out) { calendar_saved(out, removed); });
    } catch (const std::exception& e) {
        settings_host::show_message(this, quendal::tr("Fehler"),
                                    fill(quendal::tr("Fehler beim Speichern: {0}"), QString::fromUtf8(e.what())),
                                    QStringLiteral("critical"));
    }
}

// Sorts out how the save ended. Saved and Unchanged both count as success, and Reload puts the
// record that came with the outcome on the page. Failed and Unknown say why and leave the fields
// alone, so the user can try again without typing anew. save_finished() follows in each case.
void CalendarSettingsPage::calendar_saved(const edit::Outcome& out, const QList<int>& removed)
{
    saving_ = false;
    save_->setEnabled(admin_);
    if (out.result == edit::Result::Saved || out.result == edit::Result::Unchanged) {
        // The record is taken to exist from now on, so the next save reads it and writes by PATCH
        // instead of creating it.
        record_missing_ = false;
        // Drops just the removals this save carried, which are the oldest in the list. If [2] was
        // sent and the office hour at 0 was removed meanwhile, the list is [2, 0] and becomes [0],
        // which is left for the next save.
        for (int i = 0; i < removed.size() && !removed_office_hours_.isEmpty(); ++i)
            removed_office_hours_.removeFirst();
        if (out.result == edit::Result::Saved) {
            // The page shows what is stored now, a colleague's closed day or
            // entitlement taken in included, and the next save compares with
            // that; input typed while the save ran stays instead.
            if (split(save_body()) == edit_.shown())
                show_record(out.record);
            else
                stored_ = out.record;
        }
        // Comes before the calendar tab loads again below; the other way round, the tab could be
        // given the settings from before the save.
        servcon::invalidate_cache(QStringLiteral("settings/calendar"));
        settings_host::show_message(this, quendal::tr("Erfolg"), quendal::tr("Kalender-Einstellungen gespeichert!"),
                                    QStringLiteral("information"));
        // The tab may be null, and then there is no calendar to refresh.
        if (QObject* tab = look_.calendar_tab.data())
            contract::call(tab, keys::contract::kLoadData);
    } else if (out.result == edit::Result::Reload) {
        show_record(out.record);
    } else if (out.result == edit::Result::Failed) {
        // The reason under the page's own line (a proxy's page, no answer);
        // a refusal says the server's own text.
        const QString reason = out.reply.error();
        // With a reason, the box shows the general line and the reason beneath it; without one,
        // the general line alone. On a 403 the reason stands by itself.
        settings_host::show_message(this, quendal::tr("Fehler"),
                                    out.reply.http_status == 403
                                        ? reason
                                        : quendal::tr("Fehler beim Speichern der Einstellungen")
                                              + (reason.isEmpty() ? QString() : QStringLiteral("\n") + reason),
                                    QStringLiteral("critical"));
    } else if (out.result == edit::Result::Unknown) {
        settings_host::show_message(this, quendal::tr("Warnung"), out.reply.error(), QStringLiteral("warning"));
    }
    // Otherwise ("Abbrechen", deleted meanwhile) the page keeps what was
    // entered.
    Q_EMIT save_finished();
}

// Leads from the button to the dialog in two steps: the record is read on a worker, then
// run_weekly_planning() shows the dialog on it. The office hours come from the stored record and
// not from the page, because the planning refers to positions in the stored list. One that was
// added here but not saved is therefore not offered.
void CalendarSettingsPage::open_weekly_planning()
{
    if (saving_ || opening_weekly_)
        return;
    // The planning opens on the record as stored now, read on a worker; the
    // button waits meanwhile.
    opening_weekly_ = true;
    // The button's state is remembered and put back afterwards, so a button that was off before
    // does not come on through this.
    const bool was_enabled = weekly_ && weekly_->isEnabled();
    if (weekly_)
        weekly_->setEnabled(false);
    WorkerKeeper::instance().run<Read>(this, [] { return read_record(); }, [this, was_enabled](const Read& read) {
        // Cleared first, so that each way out of this answer, the errors included, lets the
        // planning be opened again.
        opening_weekly_ = false;
        if (weekly_)
            weekly_->setEnabled(was_enabled);
        // A record that could not be read is no practice without office hours.
        if (!read.ok) {
            msg::error(this, fill(quendal::tr("Fehler beim Öffnen der Wochenplanung: {0}"), read.error));
            return;
        }
        const QJsonArray office_hours = read.record.value(QStringLiteral("office_hours")).toArray();
        if (office_hours.isEmpty()) {
            msg::warning(this, quendal::tr("Bitte definiere zuerst Sprechzeiten, bevor du die Wochenplanung öffnest."),
                         quendal::tr("Keine Sprechzeiten"));
            return;
        }
        // Only the weeks changed in the dialog are written, onto the record
        // as stored when saving.
        const QJsonObject weekly = read.record.value(QStringLiteral("weekly_assignments")).toObject();
        // The picture of what is shown holds just the weeks, as the dialog presents nothing else
        // that is edited. run_weekly_planning() later goes through its keys to find the weeks that
        // were emptied.
        const QJsonObject shown = split(QJsonObject{{QStringLiteral("weekly_assignments"), weekly}});
        weekly_edit_.open(read.missing ? QJsonObject() : split(read.record), read.missing ? QJsonObject() : shown);
        run_weekly_planning(office_hours, weekly, read.missing);
    });
}

// Shows the dialog and saves what it gives. When the save does not go through, it calls itself
// with the entries just made, so nobody has to plan a week twice. Cancelling the dialog ends this
// without a write.
void CalendarSettingsPage::run_weekly_planning(const QJsonArray& office_hours, const QJsonObject& weekly, bool missing)
{
    WeeklyPlanningDialog dialog(this, office_hours, users_, weekly);
    if (dialogs::run_modal(&dialog) != QDialog::Accepted)
        return;
    const QJsonObject typed = dialog.get_assignments();
    // A week that is merely absent would not be recognised as removed, so it gets a null. With
    // weeks A and B shown and only A returned, "weekly_assignments/B" becomes null, and
    // complete_body() takes B off the planning it has just read.
    QJsonObject now = split(QJsonObject{{QStringLiteral("weekly_assignments"), typed}});
    // A week emptied in the dialog is taken off the stored planning.
    for (const QString& key : weekly_edit_.shown().keys())
        if (!now.contains(key))
            now.insert(key, QJsonValue::Null);
    weekly_edit_.describe(calendar_fields(users_, now));
    saving_ = true;
    // The planning dialog removes no office hours, so the route gets an empty list and nothing is
    // renumbered.
    weekly_edit_.save_async(this, now, calendar_route(missing, {}), {}, [this, office_hours, typed, missing](const edit::Outcome& out) {
        // Must be down before open_weekly_planning() is called below, because that returns at once
        // while a save is running.
        saving_ = false;
        if (out.result == edit::Result::Saved || out.result == edit::Result::Unchanged) {
            servcon::invalidate_cache(QStringLiteral("settings/calendar"));
            msg::info(this, quendal::tr("Wochenplanung gespeichert!"), quendal::tr("Erfolg"));
        } else if (out.result == edit::Result::Reload) {
            open_weekly_planning();
        } else {
            // Failed and Unknown tell the user what happened; for any other outcome that ends up
            // here, the dialog opens again without a message.
            if (out.result == edit::Result::Failed)
                msg::error(this, out.reply.http_status == 403 ? out.reply.error()
                                                              : quendal::tr("Fehler beim Speichern der Wochenplanung"));
            else if (out.result == edit::Result::Unknown)
                msg::warning(this, out.reply.error(), quendal::tr("Warnung"));
            // The planning opens again on what was chosen.
            run_weekly_planning(office_hours, typed, missing);
        }
        Q_EMIT save_finished();
    });
}

} // namespace quendal::calendar_settings
