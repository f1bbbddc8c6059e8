/*
 * Shows the server's log of accesses as a filtered table in pages, saves it as CSV and sets how
 * long entries are kept. A request begins on the page, which turns the filter fields into query
 * pairs; a worker then sends it and answer_of reduces the reply to one result struct, which a
 * second function puts into the widgets. The free functions in access_log turn JSON into display
 * text and use no widgets. offset_ links the requests for pages to the range text and the paging
 * buttons, and load_token_ decides which of several overlapping loads may fill the table.
 */
#include "administration/accesslog/access_log_page.h"

#include "core/clock.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/net/direct_api.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"
#include "core/time/datetime.h"
#include "core/ui/dialogs.h"
#include "patient/colortag/colortag.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDir>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>

namespace quendal {

using namespace std::chrono_literals;

namespace {

// Log fields may arrive as text or as numbers, and both become text here. A whole number is
// printed in full digits: 4711 gives "4711". A number with a fraction is no integer for toInteger
// and gives "0".
QString text_of(const QJsonValue& v)
{
    if (v.isString())
        return v.toString();
    if (v.isDouble())
        return QString::number(v.toInteger());
    // Null, a missing key, a bool, an array and an object all end as an empty text, which callers
    // such as row_of use to choose a fallback.
    return {};
}

// What a request of the page came back with: the answer on 200, else the
// message to show.
struct AccessLogPageAnswer {
    // False until the whole reply has been accepted, so a struct that is returned early counts as
    // a failure.
    bool ok = false;
    // Filled for JSON requests; a file request puts its content into bytes and leaves this empty.
    QJsonObject object;
    QByteArray bytes;
    QString error;
    // Set together with error when no reply came at all. The export and the retention save use it
    // to show the translated form of that message.
    bool unreachable = false;
};

// Checks in the order in which the parts of a reply become meaningful: was there an answer, was it
// 200, does the content fit. Each failed check returns at once with its own message, so ok is set
// only after the last one. The json flag chooses between a parsed object and the raw bytes.
AccessLogPageAnswer answer_of(const http::Result& r, bool json)
{
    AccessLogPageAnswer a;
    if (!r.answered()) {
        a.error = QStringLiteral("Der Server ist nicht erreichbar.");
        a.unreachable = true;
        return a;
    }
    // Exactly 200 counts as success. Any other status, even another 2xx, ends here with the text
    // taken from the response.
    if (r.response.status != 200) {
        a.error = direct::detail_text(r.response);
        return a;
    }
    if (!json) {
        // A page in place of the file (a proxy's login) is never saved as it.
        if (!servcon::fits_file(r.response.header("Content-Type"), r.response.content, servcon::FileKind::Any)) {
            a.error = servcon::unexpected_answer_text();
            return a;
        }
        a.ok = true;
        a.bytes = r.response.content;
        return a;
    }
    const auto v = r.response.json();
    // An array or a bare value is valid JSON too, but callers read named fields, so anything
    // except an object is reported as an unexpected answer.
    if (!v || !v->isObject()) {
        a.error = quendal::tr("Unerwartete Antwort des Servers.");
        return a;
    }
    a.ok = true;
    a.object = v->toObject();
    return a;
}

// Text colour for all cells of a row whose access was denied.
const QColor kRefused(0xDC, 0x35, 0x45);

} // namespace

namespace access_log {

// The list is built on the first call and shared afterwards, so the returned reference stays
// valid. Its order is the order in the combo box, and the first entry, with the empty value, is
// therefore the preselected one.
const QList<Category>& categories()
{
    static const QList<Category> list = {{"", "Alle Arten"},         {"akte", "Akte"},
                                         {"suche", "Suche"},         {"eingang", "Eingang"},
                                         {"datenaustausch", "Datenaustausch"}, {"anmeldung", "Anmeldung"},
                                         {"protokoll", "Protokoll"}};
    return list;
}

QString time_text(const QJsonValue& ts)
{
    // Goes through text_of first, so a timestamp sent as a number is still shown, as its digits,
    // when it cannot be parsed.
    const QString text = text_of(ts);
    if (const auto t = dates::parse_server_datetime(text))
        return t->toString(QStringLiteral("dd.MM.yyyy HH:mm:ss"));
    return text;
}

// Builds the eight cells from one log entry. Missing fields lead to empty cells or to a fallback,
// so an incomplete entry still gives a full row.
Row row_of(const QJsonObject& e)
{
    Row row;
    row.denied = e.value(QStringLiteral("denied")).toBool();
    const QString user_name = text_of(e.value(QStringLiteral("user_name")));
    const QString username = text_of(e.value(QStringLiteral("username")));
    // The display name is preferred and the login name is its substitute. When both exist and
    // differ they are joined: "Empfang" and "empf1" give "Empfang (empf1)", while two equal names
    // are shown once.
    QString user = user_name.isEmpty() ? username : user_name;
    if (!user_name.isEmpty() && !username.isEmpty() && user_name != username)
        user = QStringLiteral("%1 (%2)").arg(user_name, username);
    // The detail text has priority; the object field fills the cell when there is none.
    QString object = text_of(e.value(QStringLiteral("detail")));
    if (object.isEmpty())
        object = text_of(e.value(QStringLiteral("object")));
    // A missing status becomes 0, which is below 400 and therefore reads "ok".
    const int status = e.value(QStringLiteral("status")).toInt();
    // The denied flag is tested before the status: a denied entry with 403 reads "abgewiesen", not
    // "Fehler 403". Without the flag, 302 reads "ok" and 500 reads "Fehler 500".
    const QString result = row.denied   ? QStringLiteral("abgewiesen")
                           : status < 400 ? QStringLiteral("ok")
                                          : QStringLiteral("Fehler %1").arg(status);
    QString origin = text_of(e.value(QStringLiteral("ip")));
    if (e.value(QStringLiteral("via")).toString() == QLatin1String("relay"))
        origin += QStringLiteral(" über Fernzugriff");
    // The order must match the header labels set in the constructor. The object text has to stay
    // at index 5, because the stretched column and the route tooltip in _show both use that
    // number.
    row.cells = {time_text(e.value(QStringLiteral("ts"))),
                 user,
                 text_of(e.value(QStringLiteral("patnum"))),
                 text_of(e.value(QStringLiteral("category_label"))),
                 text_of(e.value(QStringLiteral("action"))),
                 object,
                 result,
                 origin};
    row.route = text_of(e.value(QStringLiteral("route")));
    return row;
}

// Turns the zero-based offset into a range counted from 1. Offset 200 with 200 rows of 950 gives
// "201–400 von 950 Einträgen"; an empty first page gives "0–0 von 0 Einträgen".
QString range_text(int offset, int shown, qint64 total)
{
    return QStringLiteral("%1–%2 von %3 Einträgen").arg(shown > 0 ? offset + 1 : 0).arg(offset + shown).arg(total);
}

// Patient number 12 gives "zugriffsprotokoll_patient_12_" followed by the eight digits of the day.
// export_csv calls this after _params has accepted the number, so the part taken from the field
// consists of digits.
QString export_file_name(const QString& patnum, const QDate& today)
{
    QString name = QStringLiteral("zugriffsprotokoll");
    if (!patnum.isEmpty())
        name += QStringLiteral("_patient_") + patnum;
    return name + QLatin1Char('_') + today.toString(QStringLiteral("yyyyMMdd")) + QStringLiteral(".csv");
}

// The result carries its own question mark, so callers append it directly to the path.
QString query_string(const Query& query)
{
    QueryBuilder q;
    for (const auto& [key, value] : query)
        q.add(key, value);
    return q.withQuestionMark();
}

} // namespace access_log

ZugriffsprotokollUI::ZugriffsprotokollUI(QWidget* parent, const QVariantMap& args)
    : QWidget(parent), look_(settings_host::look(args))
{
    auto* outer = new QVBoxLayout(this);
    auto* title = new QLabel(quendal::tr("Zugriffsprotokoll"), this);
    title->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: bold;"));
    outer->addWidget(title);
    auto* note = new QLabel(
        quendal::tr("Wer wann auf welche Patientendaten zugegriffen hat: Akten und Dokumente ansehen und ändern, "
                    "Patientensuchen, Datenaustausch, Anmeldungen und abgewiesene Versuche. Das Protokoll lässt sich "
                    "nicht ändern; Einträge werden nach Ablauf der Aufbewahrungsfrist gelöscht."),
        this);
    note->setWordWrap(true);
    note->setStyleSheet(QStringLiteral("color: grey;"));
    outer->addWidget(note);

    auto* filter = new QGroupBox(quendal::tr("Filter"), this);
    // Two rows: in one, the dates and the check box were squeezed below
    // their text in the settings dialog.
    auto* rows = new QVBoxLayout(filter);
    // Created without a parent; addLayout below hands both rows to the group box layout, which
    // then owns them.
    auto* row = new QHBoxLayout;
    auto* second = new QHBoxLayout;
    rows->addLayout(row);
    rows->addLayout(second);
    patient_ = new QLineEdit(filter);
    patient_->setPlaceholderText(quendal::tr("Patientennr."));
    patient_->setMaximumWidth(110);
    user_ = new QLineEdit(filter);
    user_->setPlaceholderText(quendal::tr("Benutzername"));
    user_->setMaximumWidth(130);
    category_ = new QComboBox(filter);
    // The label is UTF-8 because of the umlauts other labels may need; the sent value is plain
    // Latin-1 and travels as item data, where _params reads it back.
    for (const access_log::Category& c : access_log::categories())
        category_->addItem(QString::fromUtf8(c.label), QString::fromLatin1(c.value));
    // The day comes from the clock object, and both dates start from this one value, so the
    // default range is consistent: from 30 days ago up to today.
    const QDate today = clock().today();
    const auto date_edit = [filter](const QDate& d) {
        auto* e = new QDateEdit(d, filter);
        e->setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
        e->setCalendarPopup(true);
        return e;
    };
    from_ = date_edit(today.addDays(-30));
    to_ = date_edit(today);
    denied_ = new QCheckBox(quendal::tr("nur abgewiesene"), filter);
    show_ = new QPushButton(quendal::tr("Anzeigen"), filter);
    row->addWidget(new QLabel(quendal::tr("Patient:"), filter));
    row->addWidget(patient_);
    row->addWidget(new QLabel(quendal::tr("Benutzer:"), filter));
    row->addWidget(user_);
    row->addWidget(category_);
    row->addStretch();
    second->addWidget(new QLabel(QStringLiteral("von"), filter));
    second->addWidget(from_);
    second->addWidget(new QLabel(QStringLiteral("bis"), filter));
    second->addWidget(to_);
    second->addWidget(denied_);
    second->addWidget(show_);
    second->addStretch();
    outer->addWidget(filter);

    // Eight columns, as many as row_of delivers cells.
    table_ = new QTableWidget(0, 8, this);
    table_->setHorizontalHeaderLabels({quendal::tr("Zeitpunkt"), quendal::tr("Benutzer"), quendal::tr("Patient"),
                                       quendal::tr("Art"), quendal::tr("Tätigkeit"),
                                       quendal::tr("Objekt / Suchbegriff"), quendal::tr("Ergebnis"),
                                       quendal::tr("Von")});
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->verticalHeader()->setVisible(false);
    // Sized to the contents once per page (after filling), not per cell.
    table_->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    // The object column takes the remaining width, since search terms and details vary most in
    // length. It must follow the general call, which would otherwise set this column back to
    // Interactive.
    table_->horizontalHeader()->setSectionResizeMode(5, QHeaderView::Stretch);
    outer->addWidget(table_, 1);

    auto* paging = new QHBoxLayout();
    info_ = new QLabel(this);
    info_->setTextFormat(Qt::PlainText);
    // Wide enough for every page's text, so a new page moves nothing.
    info_->setMinimumWidth(info_->fontMetrics().horizontalAdvance(access_log::range_text(99800, 200, 9999999)) + 8);
    newer_ = new QPushButton(quendal::tr("◀ Neuere"), this);
    older_ = new QPushButton(quendal::tr("Ältere ▶"), this);
    export_ = new QPushButton(quendal::tr("Als CSV speichern …"), this);
    export_->setToolTip(quendal::tr("Mit Filter Patient: Auskunft, wer auf die Daten dieses Patienten zugegriffen hat"));
    // Both stay off until _show knows the offset and the total.
    newer_->setEnabled(false);
    older_->setEnabled(false);
    paging->addWidget(info_);
    paging->addStretch();
    paging->addWidget(newer_);
    paging->addWidget(older_);
    paging->addWidget(export_);
    outer->addLayout(paging);

    auto* keep = new QGroupBox(quendal::tr("Aufbewahrung"), this);
    auto* keep_row = new QHBoxLayout(keep);
    retention_ = new QSpinBox(keep);
    // The same limits apply to values coming from the server: setValue in _show is clamped to 180
    // to 3650 days.
    retention_->setRange(access_log::kRetentionMin, access_log::kRetentionMax);
    retention_->setSuffix(quendal::tr(" Tage"));
    // A placeholder until the first answer brings the server's own number.
    retention_->setValue(access_log::kRetentionDefault);
    save_retention_ = new QPushButton(quendal::tr("Speichern"), keep);
    keep_row->addWidget(new QLabel(quendal::tr("Einträge aufbewahren:"), keep));
    keep_row->addWidget(retention_);
    keep_row->addWidget(save_retention_);
    keep_row->addStretch();
    outer->addWidget(keep);

    // A new search begins at the first page, because the old offset belongs to the list of the
    // previous filter.
    connect(show_, &QPushButton::clicked, this, [this] { load(0); });
    // Clamped at 0, so that stepping back from an offset smaller than one page cannot ask for a
    // negative one.
    connect(newer_, &QPushButton::clicked, this, [this] { load(std::max(0, offset_ - access_log::kPageSize)); });
    connect(older_, &QPushButton::clicked, this, [this] { load(offset_ + access_log::kPageSize); });
    connect(export_, &QPushButton::clicked, this, &ZugriffsprotokollUI::export_csv);
    connect(save_retention_, &QPushButton::clicked, this, &ZugriffsprotokollUI::save_retention);
}

void ZugriffsprotokollUI::warn(const QString& text)
{
    settings_host::show_message(this, quendal::tr("Zugriffsprotokoll"), text, QStringLiteral("warning"));
}

// Reads the widgets and is therefore for the GUI thread; load and export_csv both call it before
// they start a worker. Both dates are always included, the other fields only when they are set, so
// an empty field does not restrict the result.
std::optional<access_log::Query> ZugriffsprotokollUI::_params()
{
    access_log::Query q;
    q.append({QStringLiteral("date_from"), from_->date().toString(QStringLiteral("yyyy-MM-dd"))});
    q.append({QStringLiteral("date_to"), to_->date().toString(QStringLiteral("yyyy-MM-dd"))});
    const QString patnum = patient_->text().trimmed();
    if (!patnum.isEmpty()) {
        // \z demands the real end of the text, whereas $ would also match before a final line
        // break. The static keeps the pattern compiled between calls.
        static const QRegularExpression digits(QStringLiteral("^[0-9]+\\z"));
        if (!digits.match(patnum).hasMatch()) {
            warn(QStringLiteral("Die Patientennummer besteht nur aus Ziffern."));
            return std::nullopt;
        }
        q.append({QStringLiteral("patnum"), patnum});
    }
    const QString user = user_->text().trimmed();
    if (!user.isEmpty())
        q.append({QStringLiteral("username"), user});
    // "Alle Arten" carries an empty value, so choosing it leaves the parameter out.
    const QString category = category_->currentData().toString();
    if (!category.isEmpty())
        q.append({QStringLiteral("category"), category});
    if (denied_->isChecked())
        q.append({QStringLiteral("denied"), QStringLiteral("true")});
    return q;
}

// Requests one page beginning at the given entry. The filter is read first; if it is rejected, the
// table, the offset and a load still running stay as they are.
void ZugriffsprotokollUI::load(int offset)
{
    std::optional<access_log::Query> q = _params();
    if (!q)
        return;
    q->append({QStringLiteral("limit"), QString::number(access_log::kPageSize)});
    q->append({QStringLiteral("offset"), QString::number(offset)});
    // Stored before the answer is there, because _show calculates the range and the paging buttons
    // from it. The token check makes this match: the answer that gets through is that of the load
    // which set the offset last.
    offset_ = offset;
    loading_ = true;
    info_->setText(quendal::tr("Lädt …"));
    // Taking a new token makes the one held by an earlier load outdated.
    const quint64 token = load_token_.next();
    // Put together here, not in the worker, so the worker needs only a copied string and no
    // widget.
    const QString path = QStringLiteral("admin/access-log") + access_log::query_string(*q);
    // The page may be closed while the request runs; the pointer then becomes null and the answer
    // is ignored.
    QPointer<ZugriffsprotokollUI> self(this);
    WorkerKeeper::instance().run<AccessLogPageAnswer>(
        this,
        [path] {
            // Runs on the worker and blocks for up to 60 seconds. The 404 is caught before
            // answer_of, which would show the response's own text instead of the hint that the
            // server needs an update.
            const http::Result r = direct::send("GET", path, std::nullopt, 60s);
            if (r.answered() && r.response.status == 404)
                return AccessLogPageAnswer{false, {}, {},
                              QStringLiteral("Der Server kennt das Zugriffsprotokoll noch nicht. Bitte den Server "
                                             "aktualisieren.")};
            return answer_of(r, true);
        },
        [self, token](AccessLogPageAnswer a) {
            // A newer load supersedes this one: its answer is dropped.
            if (!self || !self->load_token_.is_current(token))
                return;
            // Cleared after the token check on purpose: a superseded answer must not end the
            // loading state of the newer load.
            self->loading_ = false;
            if (!a.ok) {
                // Removes "Lädt …"; the rows of the earlier page stay in the table.
                self->info_->clear();
                self->warn(a.error);
                Q_EMIT self->load_failed();
                return;
            }
            self->_show(a.object);
        });
}

void ZugriffsprotokollUI::_show(const QJsonObject& answer)
{
    // A missing field or one that is no number gives 0, which is treated as "not told" and leaves
    // the spin box alone.
    const int retention = answer.value(QStringLiteral("retention_days")).toInt();
    // The same value again would still redraw the field.
    if (retention != 0 && retention != retention_->value())
        retention_->setValue(retention);
    const QJsonArray items = answer.value(QStringLiteral("items")).toArray();
    // A count below what this page holds (negative, missing, text) is no
    // count: what is known to exist is shown instead.
    const qint64 told = answer.value(QStringLiteral("total")).toInteger(-1);
    // With offset 200, 50 items and no total, the larger of -1 and 250 is taken, so the range
    // reads "201–250 von 250 Einträgen".
    total_ = std::max<qint64>(told, qint64(offset_) + items.size());

    // Only the cells change: the viewport is drawn once after filling, the
    // scroll bars and the frame are not drawn again (the header redraws
    // itself when its sections change).
    table_->viewport()->setUpdatesEnabled(false);
    // Every cell of every row is set anew below: no clearing first (that
    // resets the model and redraws the whole table); the old page's
    // selection goes as it went with the reset.
    table_->selectionModel()->clear();
    // Shrinking deletes the surplus rows with their items; growing adds empty rows that the loop
    // fills.
    table_->setRowCount(int(items.size()));
    for (int r = 0; r < items.size(); ++r) {
        const access_log::Row row = access_log::row_of(items.at(r).toObject());
        for (int c = 0; c < row.cells.size(); ++c) {
            auto* item = new QTableWidgetItem(row.cells.at(c));
            if (row.denied)
                item->setForeground(kRefused);
            if (c == 5 && !row.route.isEmpty())
                item->setToolTip(colortag::plain_tooltip(row.route));
            // The table takes ownership of the item and deletes the one that was in this cell
            // before.
            table_->setItem(r, c, item);
        }
    }
    // Done once all texts are in place and while the viewport is still frozen, so the changed
    // widths appear with the first drawing.
    table_->resizeColumnsToContents();
    table_->viewport()->setUpdatesEnabled(true);

    const int shown = int(items.size());
    info_->setText(access_log::range_text(offset_, shown, total_));
    // Older entries exist while the end of this page lies below the total: offset 200 with 200
    // rows allows a next page for a total of 950, but not for 400.
    newer_->setEnabled(offset_ > 0);
    older_->setEnabled(offset_ + shown < total_);
    // The this-> is needed: the local integer of the same name hides the signal.
    Q_EMIT this->shown();
}

// Exports the whole filter result, without the limit and offset that load adds. The filter and the
// target are settled in the GUI thread first; download and writing then happen in one worker job.
void ZugriffsprotokollUI::export_csv()
{
    const std::optional<access_log::Query> q = _params();
    if (!q)
        return;
    const QString proposed =
        QDir::home().filePath(access_log::export_file_name(patient_->text().trimmed(), clock().today()));
    const QString target =
        dialogs::save_file(this, quendal::tr("Zugriffsprotokoll speichern"), proposed, quendal::tr("CSV (*.csv)"));
    if (target.isEmpty())
        return;
    // Locked after the file dialog, so a cancelled dialog leaves the button usable. The lock also
    // keeps a second click from starting a parallel export, which is why no token is needed here.
    export_->setEnabled(false);
    const QString path = QStringLiteral("admin/access-log/export") + access_log::query_string(*q);
    QPointer<ZugriffsprotokollUI> self(this);
    WorkerKeeper::instance().run<AccessLogPageAnswer>(
        this,
        [path, target] {
            AccessLogPageAnswer a = answer_of(direct::send("GET", path, std::nullopt, 120s), false);
            // Personal data: owner-only, the server's bytes as they came.
            QString error;
            // The file is written while still on the worker, which keeps a large export from
            // blocking the page. A failed write replaces the successful answer, so the final step
            // has a single flag to look at.
            if (a.ok && !write_file_atomic(target, a.bytes, true, &error))
                a = AccessLogPageAnswer{false, {}, {}, quendal::tr("Die Datei konnte nicht gespeichert werden:\n{0}")
                                              .replace(QStringLiteral("{0}"), error)};
            return a;
        },
        [self](AccessLogPageAnswer a) {
            if (!self)
                return;
            self->export_->setEnabled(true);
            if (a.ok)
                settings_host::show_message(self, quendal::tr("Zugriffsprotokoll"),
                                            quendal::tr("Gespeichert.\n\nDie Datei enthält personenbezogene Daten. "
                                                        "Bitte nur an Berechtigte weitergeben."));
            else
                self->warn(a.unreachable ? quendal::tr("Der Server ist nicht erreichbar.") : a.error);
            // Sent after the message for success and failure alike.
            Q_EMIT self->export_finished(a.ok);
        });
}

// Sends the number of days as JSON and locks the button until the answer is there, so two saves
// cannot overlap.
void ZugriffsprotokollUI::save_retention()
{
    // Copied now, since the field stays editable while the request runs and the worker must not
    // read widgets.
    const int days = retention_->value();
    save_retention_->setEnabled(false);
    QPointer<ZugriffsprotokollUI> self(this);
    WorkerKeeper::instance().run<AccessLogPageAnswer>(
        this,
        [days] {
            return answer_of(direct::send("PUT", QStringLiteral("admin/access-log/settings"),
                                          QJsonValue(QJsonObject{{QStringLiteral("retention_days"), days}}), 30s),
                             true);
        },
        [self, days](AccessLogPageAnswer a) {
            if (!self)
                return;
            self->save_retention_->setEnabled(true);
            if (a.ok) {
                // The number reported back by the server is shown in preference to the requested
                // one; if the answer has no such number, the requested one is used.
                const int kept = a.object.value(QStringLiteral("retention_days")).toInt(days);
                settings_host::show_message(self, quendal::tr("Zugriffsprotokoll"),
                                            quendal::tr("Einträge werden {0} Tage aufbewahrt.")
                                                .replace(QStringLiteral("{0}"), QString::number(kept)));
            } else {
                self->warn(a.unreachable ? quendal::tr("Der Server ist nicht erreichbar.") : a.error);
            }
            Q_EMIT self->retention_finished(a.ok);
        });
}

// Delays the first request until the page becomes visible. An empty table is the sign that nothing
// was loaded, so showing the page again also retries after a failed load or an empty result.
// loading_ prevents a second request while one is on its way.
void ZugriffsprotokollUI::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (table_->rowCount() == 0 && !loading_)
        load(0);
}

} // namespace quendal
