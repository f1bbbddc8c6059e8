/*
 * Loads a patient's timeline from the server, shows it as a searchable table and opens a
 * double-clicked entry. set_patient() stores the number and clears the old list; load() then
 * requests the chosen filter's kinds through a worker, and apply() turns a good answer into items_
 * and the parallel shown_rows_. fill() draws the matching rows from shown_rows_ alone, so typing
 * in the search field sends no request. A row carries its index into items_, by which row_item()
 * finds the entry for open_item() and route(). The free functions in front only format and parse
 * and touch no widget.
 */
#include "patient/timeline/timeline_tab.h"

#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/net/shared_reads.h"
#include "core/registry.h"
#include "core/registry_keys.h"
#include "core/shell/appearance.h"
#include "core/ui/dialogs.h"
#include "core/viewer_open.h"
#include "patient/timeline/timeline_api.h"
#include "patient/window/patient_container.h"
#include "patient/window/patient_files.h"

#include <QComboBox>
#include <QDate>
#include <QDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTableWidget>
#include <QVBoxLayout>

#include <memory>

namespace quendal::timeline {

namespace {

// The labels are the practice's own words for its records and stay German.
const QHash<QString, QString>& labels()
{
    // Built on the first call and kept from then on. A kind without an entry here still appears,
    // under its raw name, through the fallback in kind_label().
    static const QHash<QString, QString> map = {
        {QStringLiteral("document"), QStringLiteral("Dokument")},
        {QStringLiteral("fax"), QStringLiteral("Fax")},
        {QStringLiteral("email"), QStringLiteral("E-Mail")},
        {QStringLiteral("form"), QStringLiteral("Formular")},
        {QStringLiteral("note"), QStringLiteral("Notiz")},
        {QStringLiteral("record"), QStringLiteral("Karteieintrag")},
        {QStringLiteral("appointment"), QStringLiteral("Termin")},
        {QStringLiteral("homevisit"), QStringLiteral("Hausbesuch")},
        {QStringLiteral("task"), QStringLiteral("Aufgabe")},
        {QStringLiteral("voicemail"), QStringLiteral("Anruf")},
        {QStringLiteral("online_request"), QStringLiteral("Online-Anfrage")},
        {QStringLiteral("reminder"), QStringLiteral("Erinnerung")},
        {QStringLiteral("share"), QStringLiteral("Dokument-Link")},
        {QStringLiteral("travel"), QStringLiteral("Reiseberatung")},
        {QStringLiteral("bmp"), QStringLiteral("Medikationsplan")},
    };
    return map;
}

} // namespace

QString kind_label(const QString& kind)
{
    return labels().value(kind, kind);
}

// The position in this list is the combo's index: the constructor adds the labels in this order,
// and load() looks up the kinds by currentIndex(). A kind may stand in more than one filter, as
// fax does.
const QList<Filter>& filters()
{
    static const QList<Filter> list = {
        {QStringLiteral("Alles"), {}},
        {QStringLiteral("Dokumente und Befunde"),
         {QStringLiteral("document"), QStringLiteral("fax"), QStringLiteral("bmp"), QStringLiteral("travel")}},
        {QStringLiteral("Kommunikation"),
         {QStringLiteral("email"), QStringLiteral("fax"), QStringLiteral("voicemail"), QStringLiteral("online_request"),
          QStringLiteral("share")}},
        {QStringLiteral("Termine, Hausbesuche, Aufgaben"),
         {QStringLiteral("appointment"), QStringLiteral("homevisit"), QStringLiteral("task"),
          QStringLiteral("reminder")}},
        {QStringLiteral("Notizen, Karteieinträge, Formulare"),
         {QStringLiteral("note"), QStringLiteral("record"), QStringLiteral("form")}},
    };
    return list;
}

QString format_when(const QString& iso)
{
    if (iso.isEmpty())
        return {};
    // Only the first ten characters count as the date: 2024-03-05T14:30:00 gives 05.03.2024.
    const QDate d = QDate::fromString(iso.left(10), QStringLiteral("yyyy-MM-dd"));
    if (!d.isValid())
        return iso;
    QString out = d.toString(QStringLiteral("dd.MM.yyyy"));
    // Sixteen characters are the least that hold a date, one separator and HH:MM. The time is cut
    // out as text from position 11, 14:30 in the example above, with no time zone conversion;
    // seconds are dropped.
    if (iso.size() >= 16) {
        const QString time = iso.mid(11, 5);
        if (time != QLatin1String("00:00"))
            out += QLatin1Char(' ') + time;
    }
    return out;
}

bool matches(const QJsonObject& item, const QString& search)
{
    const QString needle = search.trimmed().toLower();
    if (needle.isEmpty())
        return true;
    // The three texts are joined by blanks, so a search can run across their borders: title
    // "Befund" with detail "Labor" matches "befund labor". The kind's label is compared on its
    // own. fill() makes the same comparison on texts prepared by apply(), so a change to the rule
    // belongs in both places.
    const QString hay =
        (json_text(item, "title") + QLatin1Char(' ') + json_text(item, "detail") + QLatin1Char(' ') + json_text(item, "status"))
            .toLower();
    return hay.contains(needle) || kind_label(json_text(item, "kind")).toLower().contains(needle);
}

QString info_for(const QJsonObject& answer)
{
    const QJsonArray items = answer.value(QStringLiteral("items")).toArray();
    const QJsonValue t = answer.value(QStringLiteral("total"));
    // A missing or non-numeric total falls back to the number of items received, which also keeps
    // the second part of the line away. With a total of 812 and 500 items the line reads "812
    // Einträge, die neuesten 500 angezeigt".
    const qint64 total = t.isDouble() ? t.toInteger(items.size()) : items.size();
    QString line = QStringLiteral("%1 Einträge").arg(total);
    if (total > items.size())
        line += QStringLiteral(", die neuesten %1 angezeigt").arg(items.size());
    QStringList skipped;
    for (const QJsonValue& k : answer.value(QStringLiteral("skipped")).toArray())
        skipped << kind_label(json_text(k));
    if (!skipped.isEmpty())
        line += QStringLiteral(" · nicht gelesen: ") + skipped.join(QStringLiteral(", "));
    return line;
}

QString info_for_error(const servcon::ApiReply& reply)
{
    // This status is decided before the body is looked at, so an error text sent along with a 404
    // is not shown.
    if (reply.http_status == 404)
        return QStringLiteral("Der Praxis-Server kennt den Verlauf noch nicht (Update nötig).");
    const QString error = reply.value.isObject() ? json_text(reply.value.toObject().value(QStringLiteral("error"))) : QString();
    return error.isEmpty() ? QStringLiteral("Verlauf nicht geladen.") : error;
}

QString summary(const QJsonObject& item)
{
    // An appointment dated 2024-03-05T14:30 starts with "Termin · 05.03.2024 14:30", then a blank
    // line and the title. Detail and status take a line only when they have text. The closing hint
    // names the tab where the entry is handled, since route() shows this text for entries it
    // cannot open.
    const QString kind = json_text(item, "kind");
    QStringList lines;
    lines << kind_label(kind) + QStringLiteral(" · ") + format_when(json_text(item, "date"));
    lines << QString();
    lines << json_text(item, "title");
    if (const QString detail = json_text(item, "detail"); !detail.isEmpty())
        lines << detail;
    if (const QString status = json_text(item, "status"); !status.isEmpty())
        lines << QStringLiteral("Stand: ") + status;
    if (kind == QLatin1String("task"))
        lines << QString() << QStringLiteral("Bearbeiten im Reiter „Aufgaben“.");
    else if (kind == QLatin1String("appointment"))
        lines << QString() << QStringLiteral("Bearbeiten im Reiter „Kalender“.");
    else if (kind == QLatin1String("travel"))
        lines << QString() << QStringLiteral("Protokoll im Reiter „Reisemedizin“.");
    return lines.join(QLatin1Char('\n'));
}

std::optional<qint64> patient_number(const QJsonObject& patient)
{
    // The field "nr" is asked only when "patnum" gives no text.
    QString n = json_text(patient.value(QStringLiteral("patnum")));
    if (n.isEmpty())
        n = json_text(patient.value(QStringLiteral("nr")));
    n = n.trimmed();
    if (n.isEmpty())
        return std::nullopt;
    // toLongLong() would also take a sign, so the characters are checked first: " 123 " gives 123,
    // while "-5" and "12a" give nothing.
    for (const QChar c : n)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    bool ok = false;
    const qint64 v = n.toLongLong(&ok);
    // Digits alone can still exceed 64 bits; such a number yields no value instead of a wrong
    // patient.
    return ok ? std::optional<qint64>(v) : std::nullopt;
}

} // namespace quendal::timeline

namespace quendal {

namespace {

// The values are the table's column numbers and also index Shown::cells, whose size of 5 is
// written out in the header. A new column needs that array, the header labels and apply() to
// follow.
enum Column { Date = 0, Kind, What, Details, State, ColumnCount };

// An id in a reference: a number, or a text of digits.
std::optional<qint64> ref_id(const QJsonObject& ref, const char* key)
{
    const QJsonValue v = ref.value(QLatin1String(key));
    if (v.isDouble())
        return v.toInteger();
    // Empty text does not parse, so an absent key ends as no value and route() goes on to its next
    // rule.
    bool ok = false;
    const qint64 n = json_text(v).trimmed().toLongLong(&ok);
    return ok ? std::optional<qint64>(n) : std::nullopt;
}

} // namespace

// The container is found by casting the parent; under any other parent container_ stays null and
// route() shows a summary instead of switching pages. The colour scheme is read once, here, and
// used for the info line and the planned rows.
PatientTimelineTabUI::PatientTimelineTabUI(QWidget* parent)
    : QWidget(parent), container_(qobject_cast<PatientContainerTabUI*>(parent)), dark_(appearance::is_dark())
{
    setObjectName(QStringLiteral("PatientTimelineTabUI"));
    auto* layout = new QVBoxLayout(this);
    auto* bar = new QHBoxLayout;
    bar->addWidget(new QLabel(quendal::tr("Zeigen:"), this));
    filter_ = new QComboBox(this);
    for (const timeline::Filter& f : timeline::filters())
        filter_->addItem(f.label);
    bar->addWidget(filter_);
    search_ = new QLineEdit(this);
    search_->setPlaceholderText(quendal::tr("In der Liste suchen …"));
    search_->setClearButtonEnabled(true);
    bar->addWidget(search_, 1);
    refresh_ = new QPushButton(quendal::tr("Aktualisieren"), this);
    bar->addWidget(refresh_);
    layout->addLayout(bar);

    info_ = new QLabel(this);
    info_->setTextFormat(Qt::PlainText);
    info_->setStyleSheet(QStringLiteral("font-size: 12px; color: %1;").arg(dark_ ? "#a0a0a0" : "#666666"));
    layout->addWidget(info_);

    table_ = new QTableWidget(0, ColumnCount, this);
    table_->setHorizontalHeaderLabels({quendal::tr("Datum"), quendal::tr("Art"), quendal::tr("Was"),
                                       quendal::tr("Details"), quendal::tr("Stand")});
    table_->verticalHeader()->hide();
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setAlternatingRowColors(true);
    table_->setWordWrap(false);
    table_->setToolTip(quendal::tr("Doppelklick öffnet den Eintrag"));
    QHeaderView* h = table_->horizontalHeader();
    // Date, kind and state fit their contents; fill() measures them while it
    // has the texts, which is far cheaper than the header asking every
    // cell's delegate after each keystroke.
    h->setSectionResizeMode(Date, QHeaderView::Fixed);
    h->setSectionResizeMode(Kind, QHeaderView::Fixed);
    h->setSectionResizeMode(What, QHeaderView::Interactive);
    h->setSectionResizeMode(Details, QHeaderView::Stretch);
    h->setSectionResizeMode(State, QHeaderView::Fixed);
    table_->setColumnWidth(What, 320);
    layout->addWidget(table_, 1);

    // Connected only after the combo has been filled, because adding the first label changes the
    // current index and would otherwise start a load. A filter change needs the server, since the
    // kinds are part of the request; a search change only redraws what is already here.
    connect(filter_, &QComboBox::currentIndexChanged, this, [this] { load(true); });
    connect(refresh_, &QPushButton::clicked, this, [this] { load(true); });
    connect(search_, &QLineEdit::textChanged, this, [this] { fill(); });
    connect(table_, &QTableWidget::cellDoubleClicked, this, [this](int row, int) {
        const QJsonObject item = row_item(row);
        if (!item.isEmpty())
            open_item(item);
    });
}

void PatientTimelineTabUI::set_patient(const QJsonObject& patient)
{
    patnum_ = timeline::patient_number(patient);
    // An answer still on its way belongs to the patient before.
    token_.invalidate();
    // With no key in shown_, the next load() runs even for the same patient and filter. items_,
    // shown_rows_ and the table are emptied together, because the rows hold indexes into the
    // lists.
    shown_.reset();
    items_ = QJsonArray();
    shown_rows_.clear();
    table_->setRowCount(0);
    info_->clear();
}

void PatientTimelineTabUI::load(bool force)
{
    if (!patnum_)
        return;
    // An empty combo selection reports -1, which is taken as the first filter, the one for all
    // kinds.
    const int f = std::max(filter_->currentIndex(), 0);
    const Key key{*patnum_, timeline::filters().value(f).kinds};
    if (!force && shown_ && *shown_ == key)
        return;
    info_->setText(quendal::tr("Verlauf wird geladen …"));
    // Taking a new token makes the earlier ones stale, so of two quick filter changes only the
    // second answer reaches apply(), whichever arrives first. The worker function captures just a
    // copy of the key and reads no member of the widget.
    const quint64 token = token_.next();
    WorkerKeeper::instance().run<servcon::ApiReply>(
        this, [key] { return servcon::patient_timeline(key.first, key.second); },
        [this, token, key](servcon::ApiReply reply) {
            if (token_.is_current(token))
                apply(key, reply);
        });
}

void PatientTimelineTabUI::apply(const Key& key, const servcon::ApiReply& reply)
{
    // A failure replaces only the info line: the old rows stay, and so does shown_, which still
    // names the patient and filter those rows belong to. Choosing another key later therefore
    // loads again without force.
    if (reply.is_error() || !reply.value.isObject()) {
        info_->setText(timeline::info_for_error(reply));
        Q_EMIT answered();
        return;
    }
    const QJsonObject answer = reply.object();
    // The key is the one the request was made with, not what the combo says now, so it describes
    // the stored items exactly.
    shown_ = key;
    items_ = answer.value(QStringLiteral("items")).toArray();
    shown_rows_.clear();
    shown_rows_.reserve(items_.size());
    // One Shown is appended per item, even for an item with empty fields, so index i means the
    // same entry in items_ and shown_rows_. fill() and row_item() rely on this; skipping an item
    // here would make rows open the wrong entry.
    for (const QJsonValue& v : std::as_const(items_)) {
        const QJsonObject item = v.toObject();
        Shown r;
        r.cells[Date] = timeline::format_when(json_text(item.value(QStringLiteral("date"))));
        r.cells[Kind] = timeline::kind_label(json_text(item.value(QStringLiteral("kind"))));
        r.cells[What] = json_text(item.value(QStringLiteral("title")));
        r.cells[Details] = json_text(item.value(QStringLiteral("detail")));
        r.cells[State] = json_text(item.value(QStringLiteral("status")));
        r.text = (r.cells[What] + QLatin1Char(' ') + r.cells[Details] + QLatin1Char(' ') + r.cells[State]).toLower();
        r.label = r.cells[Kind].toLower();
        // The status is compared exactly, before lowering; a match tints the whole row in fill().
        r.planned = r.cells[State] == QLatin1String("geplant");
        shown_rows_.append(r);
    }
    info_->setText(timeline::info_for(answer));
    // The table is filled before answered() goes out, so a listener finds items, rows and info
    // line of the same answer.
    fill();
    Q_EMIT answered();
}

void PatientTimelineTabUI::fill()
{
    const QString needle = search_->text().trimmed().toLower();
    const QBrush future(dark_ ? QColor(0x1f, 0x3a, 0x2a) : QColor(0xea, 0xf6, 0xee));
    // Painting is held back while the rows are rebuilt and must be switched on again at the end,
    // so an early return in between would leave the table frozen.
    table_->setUpdatesEnabled(false);
    table_->setRowCount(0);
    QList<int> kept;
    kept.reserve(shown_rows_.size());
    for (int i = 0; i < shown_rows_.size(); ++i) {
        const Shown& r = shown_rows_.at(i);
        if (needle.isEmpty() || r.text.contains(needle) || r.label.contains(needle))
            kept.append(i);
    }
    // The matches are collected first so that the row count is set once, not grown row by row.
    table_->setRowCount(int(kept.size()));
    const QFontMetrics fm(table_->font());
    // Starts at zero and covers only the kept rows, so the fixed columns can get narrower or wider
    // with the search.
    int widest[ColumnCount] = {};
    int row = 0;
    for (int i : std::as_const(kept)) {
        const Shown& r = shown_rows_.at(i);
        for (int c : {Date, Kind, State})
            widest[c] = std::max(widest[c], fm.horizontalAdvance(r.cells[c]));
        for (int c = 0; c < ColumnCount; ++c) {
            auto* cell = new QTableWidgetItem(r.cells[c]);
            if ((c == What || c == Details) && !r.cells[c].isEmpty())
                cell->setToolTip(r.cells[c]);
            if (r.planned)
                cell->setBackground(future);
            // The index into items_ travels in the date cell, because after a search the table row
            // no longer equals it: if only items 2 and 7 match, row 1 carries 7.
            if (c == Date)
                cell->setData(Qt::UserRole, i);
            // From here the table owns the cell and deletes it when the row count drops.
            table_->setItem(row, c, cell);
        }
        ++row;
    }
    // The delegate's margins around the text, as its size hint counts them.
    const int pad = 2 * (table_->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, table_) + 1) + 2;
    // The header's own hint is the lower bound, so titles stay readable when no row is left. For
    // example, a focus margin of 2 gives a pad of 2 * (2 + 1) + 2 = 8, and a widest text of 70
    // asks for 78.
    for (int c : {Date, Kind, State})
        table_->setColumnWidth(c, std::max(widest[c] + pad, table_->horizontalHeader()->sectionSizeHint(c)));
    table_->setUpdatesEnabled(true);
}

QJsonObject PatientTimelineTabUI::row_item(int row) const
{
    // A row outside the table has no cell and gives an empty object, which the double-click
    // handler ignores.
    const QTableWidgetItem* cell = table_->item(row, Date);
    if (!cell)
        return {};
    bool ok = false;
    const int i = cell->data(Qt::UserRole).toInt(&ok);
    return ok ? items_.at(i).toObject() : QJsonObject();
}

void PatientTimelineTabUI::open_item(const QJsonObject& item)
{
    const QString error = route(item);
    if (!error.isEmpty())
        msg::warning(this, quendal::tr("Der Eintrag lässt sich nicht öffnen:\n{0}").replace(QStringLiteral("{0}"), error),
                     quendal::tr("Verlauf"));
}

// The first rule that matches decides; the failure text, empty when done.
QString PatientTimelineTabUI::route(const QJsonObject& item)
{
    // The order matters because kinds overlap: a stored file wins over fetching a fax, and a task
    // is judged by its source before the general fallback. A rule whose reference is missing does
    // not fail but lets the entry fall through, in the end to the summary.
    const QString kind = json_text(item.value(QStringLiteral("kind")));
    const QJsonObject ref = item.value(QStringLiteral("ref")).toObject();
    const QString source = json_text(ref.value(QStringLiteral("source_type")));
    const QString file = json_text(ref.value(QStringLiteral("file")));

    if (!file.isEmpty()
        && (kind == QLatin1String("document") || kind == QLatin1String("fax") || kind == QLatin1String("share")))
        return open_patfile(file);

    // Reached by a fax without a file. The PDF is fetched by its id right here, so the viewer
    // opens only after that call returns; a failed fetch ends the route with its error text.
    if (kind == QLatin1String("fax")) {
        if (const std::optional<qint64> fax = ref_id(ref, "fax_id")) {
            const shared::FaxPdf pdf = shared::fax_pdf(*fax);
            if (!pdf.ok())
                return pdf.error;
            const QString title = json_text(item.value(QStringLiteral("title")));
            viewer::open_pdf(pdf.pdf, title.isEmpty() ? QStringLiteral("Fax") : title, false);
            return {};
        }
    }

    // Voicemails and online requests open in the same dialogs whether they come as their own kind
    // or as a task made from one, and both ways need the task id.
    const std::optional<qint64> task = ref_id(ref, "task_id");
    const bool is_task = kind == QLatin1String("task");
    if (task && (kind == QLatin1String("voicemail") || (is_task && source == QLatin1String("voicemail")))) {
        run_task_dialog(keys::window::kVoicemail, *task);
        return {};
    }
    if (task && (kind == QLatin1String("online_request") || (is_task && source == QLatin1String("online_request")))) {
        run_task_dialog(keys::window::kOnlineReply, *task);
        return {};
    }
    // A follow-up task points to its document by source_id, which is opened like a patient file.
    if (is_task && source == QLatin1String("followup")) {
        const QString document = json_text(ref.value(QStringLiteral("source_id"))).trimmed();
        if (!document.isEmpty())
            return open_patfile(document);
    }

    // These kinds open a page of the container, not the single entry. The QPointer turns null if
    // the container is destroyed, which leads to the summary as well.
    if (container_) {
        if (kind == QLatin1String("form")) {
            container_->show_patient_forms();
            return {};
        }
        if (kind == QLatin1String("email")) {
            container_->show_patient_emails();
            return {};
        }
        if (kind == QLatin1String("note") || kind == QLatin1String("record")) {
            container_->show_patient_record();
            return {};
        }
        if (kind == QLatin1String("homevisit")) {
            container_->show_patient_homevisits();
            return {};
        }
        if (kind == QLatin1String("reminder")) {
            container_->show_patient_reminders();
            return {};
        }
    }

    // Appointments, travel consultations, medication plans and tasks without a usable source end
    // here. Showing the summary counts as done, hence the empty result.
    msg::info(this, timeline::summary(item), quendal::tr("Verlauf"));
    return {};
}

void PatientTimelineTabUI::run_task_dialog(QLatin1String key, qint64 task_id)
{
    // The id is wrapped explicitly as qint64, so the variant holds that type for the window that
    // reads it.
    dialogs::run_window_modal(Registry::instance().create(Host::Window, key, this,
                                                          {{keys::arg::kTaskId, QVariant::fromValue<qint64>(task_id)}}),
                              this);
}

} // namespace quendal
