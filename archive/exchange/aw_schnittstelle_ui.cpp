/*
 * Builds the settings page for exporting and importing patient records, with one tab for each
 * direction. Requests run on workers and their answers come back to the tab, which changes its
 * widgets only there. Longer work is a job on the server: a POST merely starts it, the tab's
 * _JobWatcher follows it, and job_done() takes the result and decides by its kind what comes next.
 * An import must go through its steps in order, from source over check to run, and the buttons are
 * unlocked accordingly. The server's job is shared, so either tab can be told the end of a job
 * that the other one started.
 */
#include "archive/exchange/aw_schnittstelle_ui.h"

#include "archive/exchange/aw_api.h"
#include "core/edit/create_once.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/net/direct_api.h"
#include "core/net/urlcodec.h"
#include "core/registry.h"
#include "core/registry_keys.h"
#include "core/settings_host.h"
#include "core/text_limit.h"
#include "core/ui/dialogs.h"
#include "core/worker_keeper.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDir>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

namespace quendal::aw {

namespace {

// A null argument means "not given" and leaves its placeholder standing, while an empty but
// non-null string replaces it with nothing.
QString fill(QString text, const QString& a, const QString& b = {}, const QString& c = {})
{
    text.replace(QStringLiteral("{0}"), a);
    if (!b.isNull())
        text.replace(QStringLiteral("{1}"), b);
    if (!c.isNull())
        text.replace(QStringLiteral("{2}"), c);
    return text;
}

// The label has no parent yet; the layout it is put into gives it one.
QLabel* grey(const QString& text)
{
    auto* l = new QLabel(text);
    l->setWordWrap(true);
    l->setStyleSheet(QStringLiteral("color: grey;"));
    return l;
}

} // namespace

// Accepts commas and semicolons and skips empty parts: "12; 34,,7" gives 12, 34 and 7. One bad
// part rejects the whole input, and so does a text without any number, so a caller never gets an
// empty list.
std::optional<QList<qint64>> parse_patnums(const QString& text)
{
    QString t = text;
    t.replace(QLatin1Char(';'), QLatin1Char(','));
    QList<qint64> out;
    // toLongLong() alone would take "-5" and "+5". The pattern refuses signs, and `ok` refuses
    // digits too large for 64 bits.
    static const QRegularExpression digits(QStringLiteral("^[0-9]+\\z"));
    for (const QString& raw : t.split(QLatin1Char(','))) {
        const QString part = raw.trimmed();
        if (part.isEmpty())
            continue;
        bool ok = false;
        const qint64 n = part.toLongLong(&ok);
        if (!digits.match(part).hasMatch() || !ok)
            return std::nullopt;
        out << n;
    }
    if (out.isEmpty())
        return std::nullopt;
    return out;
}

// Returns an empty text when the password is acceptable. Two empty fields are equal but fail the
// length test, so ticking the protection without typing anything is refused.
QString password_problem(const QString& first, const QString& second)
{
    if (text_limit::char_count(first) < 8 || first != second)
        return quendal::tr("Das Passwort muss mindestens 8 Zeichen haben und zweimal gleich eingegeben werden.");
    return {};
}

// ---- export tab

_ExportTab::_ExportTab(QWidget* parent) : QWidget(parent)
{
    auto* lay = new QVBoxLayout(this);
    auto* intro = new QLabel(quendal::tr("Exportiert Patientenakten nach der Archiv- und Wechselschnittstelle der KBV (FHIR, XML) – zur Archivierung oder für den Wechsel in ein anderes Praxissystem. Die Dokumente werden entschlüsselt und im Original mitgenommen (Ordner Anlage), sie sind also auch ohne {app} lesbar."));
    intro->setWordWrap(true);
    lay->addWidget(intro);

    auto* scope = new QGroupBox(quendal::tr("Umfang"));
    auto* sl = new QVBoxLayout(scope);
    all_ = new QRadioButton(quendal::tr("Alle Patienten (vollständiger Export)"));
    all_->setChecked(true);
    some_ = new QRadioButton(quendal::tr("Bestimmte Patienten:"));
    patnums_ = new QLineEdit;
    patnums_->setPlaceholderText(quendal::tr("Patientennummern, durch Komma getrennt"));
    auto* row = new QHBoxLayout;
    row->addWidget(some_);
    row->addWidget(patnums_, 1);
    sl->addWidget(all_);
    sl->addLayout(row);
    dated_ = new QCheckBox(quendal::tr("Nur Dokumente und Einträge von"));
    // The last year is only a proposal; export_body() sends the dates just when the box in front
    // of them is ticked.
    from_ = new QDateEdit(QDate::currentDate().addYears(-1));
    to_ = new QDateEdit(QDate::currentDate());
    for (QDateEdit* d : {from_, to_}) {
        d->setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
        d->setCalendarPopup(true);
    }
    auto* drow = new QHBoxLayout;
    drow->addWidget(dated_);
    drow->addWidget(from_);
    drow->addWidget(new QLabel(quendal::tr("bis")));
    drow->addWidget(to_);
    drow->addStretch();
    sl->addLayout(drow);
    addressbook_ = new QCheckBox(quendal::tr("Adressbuch mit exportieren"));
    addressbook_->setChecked(true);
    sl->addWidget(addressbook_);
    lay->addWidget(scope);

    auto* settings = new QGroupBox(quendal::tr("Einstellungen"));
    auto* fl = new QFormLayout(settings);
    purpose_ = new QComboBox;
    // The item data is what the server receives; the visible text is translated and must not be
    // sent.
    purpose_->addItem(quendal::tr("Archivierung"), QStringLiteral("archivierung"));
    purpose_->addItem(quendal::tr("Wechsel des Praxissystems"), QStringLiteral("wechsel"));
    fl->addRow(quendal::tr("Zweck:"), purpose_);
    version_ = new QComboBox;
    // Stays empty until apply_info() fills in the versions the server offers.
    fl->addRow(quendal::tr("Schnittstellenversion:"), version_);
    protect_ = new QCheckBox(quendal::tr("ZIP-Datei mit Passwort schützen (AES-256)"));
    pw1_ = new QLineEdit;
    pw1_->setEchoMode(QLineEdit::Password);
    pw1_->setPlaceholderText(quendal::tr("Passwort (mind. 8 Zeichen)"));
    pw2_ = new QLineEdit;
    pw2_->setEchoMode(QLineEdit::Password);
    pw2_->setPlaceholderText(quendal::tr("wiederholen"));
    auto* prow = new QHBoxLayout;
    prow->addWidget(protect_);
    prow->addWidget(pw1_);
    prow->addWidget(pw2_);
    fl->addRow(prow);
    estimate_ = grey(QString());
    fl->addRow(estimate_);
    fl->addRow(grey(quendal::tr("Anlagen: {app} legt die Dokumente selbst ab und exportiert sie deshalb immer vollständig in die Ausfuhr (nicht nur als Verweis).")));
    lay->addWidget(settings);

    start_ = new QPushButton(quendal::tr("Export starten"));
    // Locked until apply_info() has a good answer, because the version and the estimate come from
    // there.
    start_->setEnabled(false);
    status_ = new QLabel;
    status_->setWordWrap(true);
    auto* srow = new QHBoxLayout;
    srow->addWidget(start_);
    srow->addWidget(status_, 1);
    lay->addLayout(srow);
    bar_ = new QProgressBar;
    bar_->hide();
    lay->addWidget(bar_);

    auto* done = new QGroupBox(quendal::tr("Fertige Exporte auf dem Server"));
    auto* dl = new QVBoxLayout(done);
    table_ = new QTableWidget(0, 5);
    table_->setHorizontalHeaderLabels({quendal::tr("Export"), quendal::tr("Erstellt von"), quendal::tr("Umfang"),
                                       quendal::tr("Größe"), quendal::tr("Passwort")});
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    // The export's name takes the free width, the short columns their text's.
    table_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // The call without an index sets all columns, so the exception for column 0 has to come after
    // it.
    table_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    dl->addWidget(table_);
    auto* brow = new QHBoxLayout;
    auto* save = new QPushButton(quendal::tr("Speichern unter …"));
    auto* del = new QPushButton(quendal::tr("Auf dem Server löschen"));
    brow->addWidget(save);
    brow->addWidget(del);
    brow->addStretch();
    dl->addLayout(brow);
    lay->addWidget(done);

    // The watcher writes to the same bar and status label that save_export() uses for its
    // download.
    watcher_ = new _JobWatcher(this, bar_, status_, [this](const QJsonObject& s) { job_done(s); });
    connect(start_, &QPushButton::clicked, this, &_ExportTab::start_export);
    connect(save, &QPushButton::clicked, this, &_ExportTab::save_selected);
    connect(del, &QPushButton::clicked, this, &_ExportTab::delete_selected);
}

// The information is fetched when the tab is first shown, not when it is built. After a failed
// load info_loaded_ is still false, so the next show tries again.
void _ExportTab::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!info_loaded_)
        load_info();
}

void _ExportTab::load_info()
{
    // Showing the tab again while the request is out must not send a second one. The flag is
    // cleared for either outcome.
    if (info_loading_)
        return;
    info_loading_ = true;
    WorkerKeeper::instance().run<CallResult>(
        this, [] { return _call("GET", QStringLiteral("admin/aw/info"), std::nullopt, std::chrono::seconds(120)); },
        [this](CallResult r) {
            info_loading_ = false;
            apply_info(r.ok, r.data, r.error);
        });
}

// Runs after the first show and again after a start whose outcome stayed unclear, so it has to
// replace what an earlier answer left in the widgets.
void _ExportTab::apply_info(bool ok, const QJsonObject& info, const QString& error)
{
    if (!ok) {
        status_->setText(error);
        start_->setEnabled(false);
        return;
    }
    info_loaded_ = true;
    info_ = info;
    start_->setEnabled(true);
    version_->clear();
    for (const QJsonValue& v : info.value(QStringLiteral("versions")).toArray())
        version_->addItem(v.toString());
    const QJsonObject est = info.value(QStringLiteral("estimate")).toObject();
    estimate_->setText(
        fill(quendal::tr("{0} Patienten, {1} Dokumente ({2})."),
             QString::number(json_whole(est.value(QStringLiteral("patients")))),
             QString::number(json_whole(est.value(QStringLiteral("documents")))), _mb(est.value(QStringLiteral("bytes"))))
        + QLatin1Char(' ')
        + fill(quendal::tr("Platz auf dem Server: nötig etwa {0}, frei {1}."), _mb(est.value(QStringLiteral("needed_bytes"))),
               _mb(est.value(QStringLiteral("free_bytes")))));
    // A server that doesn't report zip_password as true gets the box disabled, with the reason in
    // the tooltip.
    const bool zip = info.value(QStringLiteral("zip_password")).toBool(false);
    protect_->setEnabled(zip);
    protect_->setToolTip(zip ? QString() : quendal::tr("Dem Server fehlt die Komponente für verschlüsselte ZIP-Dateien."));
    load_list();
    // A job may already be running when the page opens. The button unlocked above is locked again
    // and the watcher takes over; job_done() unlocks it at the end.
    if (info.value(QStringLiteral("job")).toObject().value(QStringLiteral("state")).toString() == QLatin1String("running")) {
        start_->setEnabled(false);
        watcher_->start();
    }
}

void _ExportTab::load_list()
{
    WorkerKeeper::instance().run<CallResult>(
        this, [] { return _call("GET", QStringLiteral("admin/aw/exports")); },
        [this](CallResult r) {
            // Emptied before the result is checked, so a failed request shows an empty table and
            // no outdated exports.
            table_->setRowCount(0);
            if (!r.ok)
                return;
            for (const QJsonValue& v : r.data.value(QStringLiteral("exports")).toArray()) {
                const QJsonObject e = v.toObject();
                // Only the value "V" counts as a full export; any other value, also a missing one,
                // is shown as restricted.
                QString scope = e.value(QStringLiteral("scope")).toString() == QLatin1String("V") ? quendal::tr("Vollständig")
                                                                                                 : quendal::tr("Eingeschränkt");
                const QJsonValue n = e.value(QStringLiteral("counts")).toObject().value(QStringLiteral("Patienten"));
                // A count of 0 is shown, a missing or null one is not. With scope "V" and 3
                // patients the cell reads "Vollständig, 3 Patienten".
                if (!n.isUndefined() && !n.isNull())
                    scope += fill(quendal::tr(", {0} Patienten"), QString::number(json_whole(n)));
                const int row = table_->rowCount();
                table_->insertRow(row);
                // The name must stand unchanged in column 0: selected_name() reads it back from
                // there and it becomes part of the request path.
                const QStringList cells{e.value(QStringLiteral("name")).toString(), e.value(QStringLiteral("by")).toString(), scope,
                                        _mb(e.value(QStringLiteral("size"))),
                                        e.value(QStringLiteral("password")).toBool() ? quendal::tr("ja") : quendal::tr("nein")};
                for (int c = 0; c < cells.size(); ++c)
                    table_->setItem(row, c, new QTableWidgetItem(cells[c]));
            }
        });
}

// Collects the form into the request. nullopt means that the input was refused and the user has
// already been told, so the caller just returns.
std::optional<QJsonObject> _ExportTab::export_body()
{
    QJsonObject body{{QStringLiteral("addressbook"), addressbook_->isChecked()},
                     {QStringLiteral("purpose"), purpose_->currentData().toString()},
                     {QStringLiteral("version"), version_->currentText()}};
    // "patnums" is sent only for a selection; with "Alle Patienten" the key is absent instead of
    // holding an empty list.
    if (some_->isChecked()) {
        const auto nums = parse_patnums(patnums_->text());
        if (!nums) {
            settings_host::show_message(this, quendal::tr("Export"), quendal::tr("Bitte Patientennummern (nur Ziffern) angeben."),
                                        QStringLiteral("warning"));
            return std::nullopt;
        }
        QJsonArray list;
        for (qint64 n : *nums)
            list.append(n);
        body.insert(QStringLiteral("patnums"), list);
    }
    if (dated_->isChecked()) {
        // ISO dates for the server, independent of the German format shown in the fields.
        body.insert(QStringLiteral("date_from"), from_->date().toString(QStringLiteral("yyyy-MM-dd")));
        body.insert(QStringLiteral("date_to"), to_->date().toString(QStringLiteral("yyyy-MM-dd")));
    }
    if (protect_->isChecked()) {
        const QString problem = password_problem(pw1_->text(), pw2_->text());
        if (!problem.isEmpty()) {
            settings_host::show_message(this, quendal::tr("Export"), problem, QStringLiteral("warning"));
            return std::nullopt;
        }
        body.insert(QStringLiteral("password"), pw1_->text());
    }
    return body;
}

void _ExportTab::start_export()
{
    // Built before the password fields are cleared below. If the input is refused, the fields keep
    // their text and can be corrected.
    const std::optional<QJsonObject> body = export_body();
    if (!body)
        return;
    // The password leaves the page with the request; nothing keeps it.
    pw1_->clear();
    pw2_->clear();
    // The export is a job: a start without answer is settled by reading the
    // server's job and its exports (a running job or an export not there
    // before is this start), through the creation helper.
    edit::Creation c;
    c.input = *body;
    // Translates the CallResult into the reply type the creation helper works with. `unanswered`
    // has to be carried over, as it separates a refused start from one whose outcome is open. The
    // body is captured by value because this runs after start_export() has returned.
    c.write = [b = *body](const QString&) {
        const CallResult r = _call("POST", QStringLiteral("admin/aw/export"), QJsonValue(b));
        servcon::ApiReply out;
        out.ok = r.ok;
        out.value = r.ok ? QJsonValue(r.data) : QJsonValue(QJsonObject{{QStringLiteral("error"), r.error}});
        out.unanswered = r.unanswered;
        return out;
    };
    // Returns the finished exports and, if a job is running, one more entry for it. That way a
    // start shows up in the list whether its job is still at work or already through.
    c.find = [] {
        servcon::ApiReply out;
        const CallResult info = _call("GET", QStringLiteral("admin/aw/info"));
        // The second request is sent only if the first succeeded; otherwise the default CallResult
        // stands for a failed one.
        const CallResult made = info.ok ? _call("GET", QStringLiteral("admin/aw/exports")) : CallResult{};
        // An answer without an "exports" array counts as a failure. Taken as an empty list, it
        // would look as if the server held no exports.
        if (!info.ok || !made.ok || !made.data.value(QStringLiteral("exports")).isArray()) {
            out.value = QJsonObject{{QStringLiteral("error"), info.ok ? made.error : info.error}};
            return out;
        }
        QJsonArray jobs = made.data.value(QStringLiteral("exports")).toArray();
        const QJsonObject job = info.data.value(QStringLiteral("job")).toObject();
        // Only a running job is added; one that has ended is not, as its export is looked for in
        // the list itself.
        if (job.value(QStringLiteral("state")).toString() == QLatin1String("running"))
            jobs.append(QJsonObject{{QStringLiteral("job"), job}});
        out.ok = true;
        out.value = jobs;
        return out;
    };
    // The request holds no name that an export could be compared with, so any entry offered here
    // is accepted.
    c.matches = [](const QJsonObject&) { return true; };
    QPointer<_ExportTab> self(this);
    if (!edit::create_async(this, c, [self](const edit::Created& made) {
            if (!self)
                return;
            if (made.result == edit::CreateResult::Created) {
                // The start button stays locked here; job_done() unlocks it when the watcher sees
                // the end.
                self->watcher_->start();
                return;
            }
            self->start_->setEnabled(true);
            settings_host::show_message(self, quendal::tr("Export"), made.reply.error(), QStringLiteral("warning"));
            if (made.result == edit::CreateResult::Unknown) { // the page shows what the server holds now
                // load_info() fetches the job's state as well. If the start did get through and is
                // still running, apply_info() locks the button again and starts the watcher.
                self->info_loaded_ = false;
                self->load_info();
            }
        }))
        return;
    // Reached only when create_async() has taken the creation; its callback or job_done() unlocks
    // the button later.
    start_->setEnabled(false);
}

// Button and list are refreshed for every kind of job, because an import followed from here has
// blocked the export too. The messages after that are for exports only.
void _ExportTab::job_done(const QJsonObject& s)
{
    start_->setEnabled(true);
    load_list();
    if (s.value(QStringLiteral("kind")).toString() != QLatin1String("export"))
        return;
    if (s.value(QStringLiteral("state")).toString() == QLatin1String("error")) {
        status_->setText(quendal::tr("Export fehlgeschlagen."));
        msg::critical(this, quendal::tr("Export fehlgeschlagen"),
                      s.value(QStringLiteral("error")).toString() + QStringLiteral("\n\n")
                          + quendal::tr("Es wurden keine Dateien zurückgelassen."));
        return;
    }
    const QJsonObject result = s.value(QStringLiteral("result")).toObject();
    const QString name = result.value(QStringLiteral("name")).toString();
    status_->setText(fill(quendal::tr("Fertig: {0} ({1})"), name, _mb(result.value(QStringLiteral("size")))));
    QString text = fill(quendal::tr("Der Export {0} ist fertig."), name);
    const QJsonArray warnings = s.value(QStringLiteral("warnings")).toArray();
    if (!warnings.isEmpty()) {
        // The heading gives the full number, the loop at most eight texts: with 12 warnings it
        // says 12 and lists the first 8.
        text += QStringLiteral("\n\n") + fill(quendal::tr("{0} Hinweise (stehen auch im Report):"), QString::number(warnings.size()));
        for (int i = 0; i < warnings.size() && i < 8; ++i)
            text += QLatin1Char('\n') + warnings[i].toString();
    }
    settings_host::show_message(this, quendal::tr("Export"), text);
    // The note comes from the information loaded by apply_info(), not from the job's result.
    settings_host::show_message(this, quendal::tr("Datenschutz"), info_.value(QStringLiteral("privacy_note")).toString());
    // Offers to store the file right away. If the user cancels the file dialog, the export stays
    // in the table and can be saved from there later.
    save_export(name);
}

// Empty when no row is selected; the callers then ask for a selection.
QString _ExportTab::selected_name() const
{
    const auto rows = table_->selectionModel()->selectedRows();
    if (rows.isEmpty())
        return {};
    QTableWidgetItem* item = table_->item(rows.first().row(), 0);
    return item ? item->text() : QString();
}

void _ExportTab::save_selected()
{
    const QString name = selected_name();
    if (name.isEmpty()) {
        settings_host::show_message(this, quendal::tr("Export"), quendal::tr("Bitte einen Export auswählen."));
        return;
    }
    save_export(name);
}

void _ExportTab::save_export(const QString& name)
{
    const QString target = dialogs::save_file(this, quendal::tr("Export speichern"), name, quendal::tr("ZIP (*.zip)"));
    if (target.isEmpty())
        return;
    // The bar stays busy throughout, since the download reports only the MiB written and no total.
    bar_->setRange(0, 0);
    bar_->show();
    // The name is encoded as a single path segment, so a slash or space in it can't change the
    // path. The tab is the parent, so closing the page destroys the download and thereby cancels
    // it.
    auto* d = new _Download(QStringLiteral("admin/aw/exports/") + encode_segment(name), target, this);
    connect(d, &_Download::progress, this,
            [this](qint64 mib) { status_->setText(fill(quendal::tr("Speichern … {0} MB"), QString::number(mib))); });
    // The object is released with deleteLater() because this function runs inside one of its own
    // signals. The failure handler below does the same.
    connect(d, &_Download::done, this, [this, d](const QString& path) {
        bar_->hide();
        status_->setText(fill(quendal::tr("Gespeichert: {0}"), path));
        d->deleteLater();
    });
    connect(d, &_Download::failed, this, [this, d](const QString& message) {
        bar_->hide();
        settings_host::show_message(this, quendal::tr("Speichern"), message, QStringLiteral("warning"));
        d->deleteLater();
    });
    d->start();
}

void _ExportTab::delete_selected()
{
    const QString name = selected_name();
    if (name.isEmpty()) {
        settings_host::show_message(this, quendal::tr("Export"), quendal::tr("Bitte einen Export auswählen."));
        return;
    }
    if (!msg::ask(this, quendal::tr("Export löschen"),
                  fill(quendal::tr("{0} auf dem Server löschen?"), name) + QStringLiteral("\n\n")
                      + quendal::tr("Gespeicherte Kopien bleiben erhalten.")))
        return;
    // The name is copied into the worker's function; the selection may have changed by the time it
    // runs.
    WorkerKeeper::instance().run<CallResult>(
        this, [name] { return _call("DELETE", QStringLiteral("admin/aw/exports/") + encode_segment(name)); },
        [this](CallResult r) {
            if (!r.ok)
                settings_host::show_message(this, quendal::tr("Export löschen"), r.error, QStringLiteral("warning"));
            // Fetched after a failure too, so that the table shows what the server really holds.
            load_list();
        });
}


// ---- import tab

const Decision DECISIONS[3] = {
    {"zuordnen", "vorhandenem Patienten zuordnen"},
    {"neu", "neu anlegen"},
    {"auslassen", "auslassen"},
};

namespace {

QString count_text(const QJsonValue& v)
{
    return QString::number(json_whole(v));
}

// The plan table as a whole stays editable, so its text cells are locked one by one; the combo and
// spin boxes are cell widgets and not affected by this.
QTableWidgetItem* read_only(const QString& text)
{
    auto* item = new QTableWidgetItem(text);
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    return item;
}

// A proposed patient number as the number field takes it; 0 is "automatisch".
int proposed_patnum(const QJsonValue& v)
{
    // The limit equals the upper end of the spin box in show_plan(). "1234" gives 1234, while
    // "abc", "-5" and "3000000000" all give 0 and so "automatisch".
    const QString text = json_text(v).trimmed();
    bool ok = false;
    const qint64 n = text.toLongLong(&ok);
    return ok && n > 0 && n <= 2000000000 ? int(n) : 0;
}

struct ReportOutcome {
    QString error; // empty: both files written
};

// Fetches the PDF and the XML report one after the other and writes each
// into the folder; the first failure stops (a file already written stays).
ReportOutcome fetch_reports(const QString& import_id, const QString& folder)
{
    const QString base = QStringLiteral("admin/aw/import/") + encode_segment(import_id) + QStringLiteral("/report.");
    for (const char* ext : {"pdf", "xml"}) {
        const http::Result r = direct::send("GET", base + QLatin1String(ext), std::nullopt, std::chrono::seconds(120));
        if (!r.answered())
            return {unreachable_text()};
        if (r.response.status != 200)
            return {direct::detail_text(r.response)};
        // The name the server suggests is preferred; without one the files are called
        // ReportImport.pdf and ReportImport.xml.
        QString name = disposition_file_name(r.response.header("Content-Disposition"));
        if (name.isEmpty())
            name = QStringLiteral("ReportImport.") + QLatin1String(ext);
        const QString path = QDir(folder).filePath(name);
        QString why;
        if (!write_file_atomic(path, r.response.content, true, &why))
            return {fill(quendal::tr("Die Datei {0} lässt sich nicht speichern: {1}"), path, why)};
    }
    return {};
}

} // namespace

// Builds the text from the plan alone, without touching a widget. Parts with nothing to tell are
// left out, such as the software's name or the missing files.
QString plan_summary(const QJsonObject& plan)
{
    const QJsonObject counts = plan.value(QStringLiteral("counts")).toObject();
    QString text = fill(quendal::tr("Ausfuhr {0}"), plan.value(QStringLiteral("root")).toString());
    const QString software = plan.value(QStringLiteral("source_software")).toString();
    if (!software.isEmpty())
        text += fill(quendal::tr(" aus {0}"), software);
    QStringList versions;
    // Without any version the text shows "?" in its place.
    for (const QJsonValue& v : plan.value(QStringLiteral("versions")).toArray())
        versions << json_text(v);
    text += fill(quendal::tr(", Schnittstellenversion {0}: {1} Patienten, {2} Anlagen"),
                 versions.isEmpty() ? QStringLiteral("?") : versions.join(QStringLiteral(", ")),
                 count_text(counts.value(QStringLiteral("Patienten"))), count_text(counts.value(QStringLiteral("Anlagen"))));
    // These keys are part of the server's answer and therefore not translated. With 10 attachments
    // of which 2 are missing the text reads "10 Anlagen (2 ohne Datei)".
    const qint64 missing = json_whole(counts.value(QStringLiteral("Anlagen fehlen")));
    if (missing > 0)
        text += fill(quendal::tr(" ({0} ohne Datei)"), QString::number(missing));
    text += fill(quendal::tr(", {0} weitere Einträge."), count_text(counts.value(QStringLiteral("Weitere Einträge"))));
    QStringList others;
    bool addressbook = false;
    for (const QJsonValue& v : plan.value(QStringLiteral("other_areas")).toArray()) {
        const QString area = v.toString();
        // The address book is the one extra area that is taken over, so it gets its own sentence;
        // the others are listed as not taken over.
        if (area == QLatin1String("Adressbuch"))
            addressbook = true;
        else if (!area.isEmpty())
            others << area;
    }
    if (addressbook)
        text += quendal::tr(" Das Adressbuch wird übernommen (ohne doppelte Einträge).");
    if (!others.isEmpty())
        text += fill(quendal::tr(" Nicht übernommen werden: {0}."), others.join(QStringLiteral(", ")));
    const QJsonArray errors = plan.value(QStringLiteral("errors")).toArray();
    if (!errors.isEmpty()) {
        QStringList first;
        // Three examples at most; the number in front counts all unreadable files.
        for (int i = 0; i < errors.size() && i < 3; ++i)
            first << json_text(errors[i]);
        text += QLatin1Char('\n') + fill(quendal::tr("{0} Dateien nicht lesbar: "), QString::number(errors.size()))
            + first.join(QStringLiteral("; "));
    }
    // A missing version_ok counts as fine. plan_usable() uses the same default, so this warning
    // and the locked import button appear together.
    if (!plan.value(QStringLiteral("version_ok")).toBool(true))
        text += QStringLiteral("\n\n") + plan.value(QStringLiteral("version_message")).toString();
    return text;
}

// The line about patients that were kept appears only if there are any; each is named as the
// server sent it.
QString undo_text(const QJsonObject& result)
{
    QString text = fill(quendal::tr("Entfernt: {0} Dokumente, {1} neu angelegte Patienten."),
                        count_text(result.value(QStringLiteral("removed_files"))),
                        count_text(result.value(QStringLiteral("removed_patients"))));
    QStringList kept;
    for (const QJsonValue& v : result.value(QStringLiteral("kept_patients")).toArray())
        kept << json_text(v);
    if (!kept.isEmpty())
        text += QLatin1Char('\n') + fill(quendal::tr("Behalten (haben inzwischen eigene Daten): {0}"), kept.join(QStringLiteral(", ")));
    return text;
}

QString import_text(const QJsonObject& result)
{
    QStringList lines;
    const QJsonObject counts = result.value(QStringLiteral("counts")).toObject();
    // The server's keys serve as labels here, one line each, so a new count shows up without a
    // change to this function.
    for (auto it = counts.begin(); it != counts.end(); ++it)
        lines << it.key() + QStringLiteral(": ") + json_text(it.value());
    // The last sentence announces the folder question that job_done() asks directly after this
    // message.
    lines << QString()
          << quendal::tr("Bitte bewahren Sie die verwendete Ausfuhr (ZIP-Datei bzw. Ordner) sicher auf: Damit lassen sich später mögliche Fehler im Datenbestand nachvollziehen.")
          << QString() << quendal::tr("Im nächsten Schritt können Sie den Report (PDF und XML) an einem Ort Ihrer Wahl speichern.");
    return lines.join(QLatin1Char('\n'));
}

_ImportTab::_ImportTab(QWidget* parent) : QWidget(parent)
{
    auto* lay = new QVBoxLayout(this);
    auto* intro = new QLabel(
        quendal::tr("Übernimmt eine Ausfuhr der Archiv- und Wechselschnittstelle aus einem anderen Praxissystem (oder aus {app}). Dokumente kommen verschlüsselt in die Akten; alles, was {app} nicht in eigene Felder übernehmen kann (Diagnosen, Befunde, Begegnungen, Medikation …), steht vollständig in einer PDF-Anlage \"Übernommene Akte\". Erst wird geprüft, dann importiert."));
    intro->setWordWrap(true);
    lay->addWidget(intro);

    auto* source = new QGroupBox(quendal::tr("1. Quelle"));
    auto* sl = new QVBoxLayout(source);
    auto* row = new QHBoxLayout;
    upload_ = new QPushButton(quendal::tr("ZIP-Datei wählen und hochladen …"));
    sources_ = new QComboBox;
    sources_->setMinimumContentsLength(20);
    from_server_ = new QPushButton(quendal::tr("Ausfuhr vom Server verwenden"));
    row->addWidget(upload_);
    row->addWidget(sources_, 1);
    row->addWidget(from_server_);
    sl->addLayout(row);
    auto* prow = new QHBoxLayout;
    password_ = new QLineEdit;
    password_->setEchoMode(QLineEdit::Password);
    password_->setPlaceholderText(quendal::tr("Passwort der ZIP-Datei (falls geschützt)"));
    analyze_ = new QPushButton(quendal::tr("2. Prüfen"));
    // Unlocked by set_source() once there is an import id to check.
    analyze_->setEnabled(false);
    source_label_ = new QLabel;
    prow->addWidget(password_, 1);
    prow->addWidget(analyze_);
    prow->addWidget(source_label_, 1);
    sl->addLayout(prow);
    lay->addWidget(source);

    summary_ = new QLabel;
    summary_->setWordWrap(true);
    lay->addWidget(summary_);
    plan_table_ = new QTableWidget(0, 6);
    plan_table_->setHorizontalHeaderLabels({quendal::tr("Patient aus der Ausfuhr"), quendal::tr("Übernehmen als"),
                                            quendal::tr("Patientennr."), quendal::tr("Anlagen"), quendal::tr("Einträge"),
                                            quendal::tr("Begründung")});
    // Columns as wide as their heading and cells; the reason takes the rest.
    plan_table_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    plan_table_->horizontalHeader()->setStretchLastSection(true);
    // Nothing acts on a selected row here; decisions are made in the cell widgets, and run_body()
    // reads all rows.
    plan_table_->setSelectionMode(QAbstractItemView::NoSelection);
    lay->addWidget(plan_table_, 1);

    auto* rrow = new QHBoxLayout;
    run_ = new QPushButton(quendal::tr("3. Importieren"));
    // Unlocked by show_plan() if the checked plan can be imported.
    run_->setEnabled(false);
    status_ = new QLabel;
    status_->setWordWrap(true);
    rrow->addWidget(run_);
    rrow->addWidget(status_, 1);
    lay->addLayout(rrow);
    bar_ = new QProgressBar;
    bar_->hide();
    lay->addWidget(bar_);

    auto* past = new QGroupBox(quendal::tr("Bisherige Importe"));
    auto* hl = new QVBoxLayout(past);
    history_ = new QTableWidget(0, 4);
    history_->setHorizontalHeaderLabels({quendal::tr("Import"), quendal::tr("Quelle"), quendal::tr("Stand"), quendal::tr("Patienten")});
    history_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    history_->setSelectionBehavior(QAbstractItemView::SelectRows);
    history_->setSelectionMode(QAbstractItemView::SingleSelection);
    history_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // As in the export table, the single column is set after the call that covers all of them.
    history_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    history_->setMaximumHeight(150);
    hl->addWidget(history_);
    auto* brow = new QHBoxLayout;
    auto* report = new QPushButton(quendal::tr("Report speichern …"));
    auto* undo = new QPushButton(quendal::tr("Import rückgängig machen"));
    auto* del = new QPushButton(quendal::tr("Unterlagen auf dem Server löschen"));
    brow->addWidget(report);
    brow->addWidget(undo);
    brow->addWidget(del);
    brow->addStretch();
    hl->addLayout(brow);
    lay->addWidget(past);

    watcher_ = new _JobWatcher(this, bar_, status_, [this](const QJsonObject& s) { job_done(s); });
    connect(upload_, &QPushButton::clicked, this, &_ImportTab::upload);
    connect(from_server_, &QPushButton::clicked, this, &_ImportTab::use_server_source);
    connect(analyze_, &QPushButton::clicked, this, &_ImportTab::analyze);
    connect(run_, &QPushButton::clicked, this, &_ImportTab::run_import);
    connect(report, &QPushButton::clicked, this, &_ImportTab::save_selected_report);
    connect(undo, &QPushButton::clicked, this, &_ImportTab::undo_selected);
    connect(del, &QPushButton::clicked, this, &_ImportTab::delete_selected);
}

// Unlike the export tab, this one fetches its lists at every show. The chosen source and a checked
// plan are left as they are.
void _ImportTab::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    load();
}

void _ImportTab::load()
{
    load_sources();
    load_history();
}

void _ImportTab::load_sources()
{
    WorkerKeeper::instance().run<CallResult>(
        this, [] { return _call("GET", QStringLiteral("admin/aw/import/sources")); },
        [this](CallResult r) {
            sources_->clear();
            if (r.ok) {
                for (const QJsonValue& v : r.data.value(QStringLiteral("sources")).toArray()) {
                    // The name is stored as item data as well, which sets real sources apart from
                    // the placeholder entry below.
                    const QString name = v.toObject().value(QStringLiteral("name")).toString();
                    if (!name.isEmpty())
                        sources_->addItem(name, name);
                }
                sources_->setToolTip(fill(quendal::tr("Ausfuhren in {0} auf dem Server"), r.data.value(QStringLiteral("dir")).toString()));
            }
            // Also reached after a failed request. The placeholder has no item data, so
            // use_server_source() returns when it is chosen.
            if (sources_->count() == 0)
                sources_->addItem(quendal::tr("(keine Ausfuhr auf dem Server)"));
        });
}

void _ImportTab::load_history()
{
    WorkerKeeper::instance().run<CallResult>(
        this, [] { return _call("GET", QStringLiteral("admin/aw/imports")); },
        [this](CallResult r) {
            // Read before the rows are removed. The selection is restored by import id, as the
            // row's position may have changed.
            const QString selected = selected_import();
            history_->setRowCount(0);
            if (!r.ok)
                return;
            for (const QJsonValue& v : r.data.value(QStringLiteral("imports")).toArray()) {
                const QJsonObject e = v.toObject();
                const int row = history_->rowCount();
                history_->insertRow(row);
                const QStringList cells{json_text(e.value(QStringLiteral("import_id"))), json_text(e.value(QStringLiteral("source"))),
                                        json_text(e.value(QStringLiteral("state"))), json_text(e.value(QStringLiteral("patients")))};
                for (int c = 0; c < cells.size(); ++c)
                    history_->setItem(row, c, new QTableWidgetItem(cells[c]));
                if (!selected.isEmpty() && cells[0] == selected)
                    history_->selectRow(row);
            }
        });
}

void _ImportTab::upload()
{
    const QString file = dialogs::open_file(this, quendal::tr("Ausfuhr wählen"), QString(), quendal::tr("ZIP (*.zip)"));
    if (file.isEmpty())
        return;
    bar_->setRange(0, 0);
    bar_->show();
    // Locked for the whole transfer so that a second upload can't start beside it; `finish`
    // unlocks it for either outcome.
    upload_->setEnabled(false);
    auto* up = new _Upload(file, this);
    connect(up, &_Upload::progress, this, [this](qint64 sent, qint64 total) {
        status_->setText(fill(quendal::tr("Hochladen … {0} von {1} MB"), QString::number(sent), QString::number(total)));
    });
    // Shared by both outcomes and run first, so the bar is gone and the button free before a
    // message box opens.
    const auto finish = [this, up] {
        bar_->hide();
        upload_->setEnabled(true);
        up->deleteLater();
    };
    // The import id in the answer becomes the current source; the steps that follow address the
    // upload by it.
    connect(up, &_Upload::done, this, [this, finish](const QJsonObject& answer) {
        finish();
        set_source(json_text(answer.value(QStringLiteral("import_id"))),
                   fill(quendal::tr("hochgeladen ({0})"), _mb(answer.value(QStringLiteral("bytes")))));
    });
    connect(up, &_Upload::failed, this, [this, finish](const QString& message) {
        finish();
        settings_host::show_message(this, quendal::tr("Hochladen"), message, QStringLiteral("warning"));
    });
    up->start();
}

void _ImportTab::use_server_source()
{
    const QString name = sources_->currentData().toString();
    // The placeholder entry for an empty list ends here.
    if (name.isEmpty())
        return;
    from_server_->setEnabled(false);
    // The ZIP isn't transferred: the server gets only the name and answers with an import id, just
    // as after an upload.
    WorkerKeeper::instance().run<CallResult>(
        this,
        [name] {
            return _call("POST", QStringLiteral("admin/aw/import/from-server"), QJsonValue(QJsonObject{{QStringLiteral("name"), name}}));
        },
        [this, name](CallResult r) {
            from_server_->setEnabled(true);
            if (!r.ok) {
                settings_host::show_message(this, quendal::tr("Import"), r.error, QStringLiteral("warning"));
                return;
            }
            set_source(json_text(r.data.value(QStringLiteral("import_id"))), name);
        });
}

// Makes another import the current one. The old plan must go along with its table and the import
// button, or decisions made for the previous source could be sent under the new id.
void _ImportTab::set_source(const QString& import_id, const QString& label)
{
    source_ = import_id;
    plan_ = QJsonObject();
    plan_table_->setRowCount(0);
    summary_->clear();
    run_->setEnabled(false);
    // An answer without an import id leaves the check locked.
    analyze_->setEnabled(!source_.isEmpty());
    source_label_->setText(fill(quendal::tr("Quelle: {0}"), label));
    status_->setText(quendal::tr("Bereit zum Prüfen."));
    load_history();
}

// Takes back what set_source() set up, with no new source in its place. Both buttons that need a
// source are locked.
void _ImportTab::forget_source()
{
    source_.clear();
    plan_ = QJsonObject();
    plan_table_->setRowCount(0);
    summary_->clear();
    source_label_->clear();
    analyze_->setEnabled(false);
    run_->setEnabled(false);
}

void _ImportTab::analyze()
{
    if (source_.isEmpty())
        return;
    const QString password = password_->text();
    // The password leaves the page with the request; nothing keeps it.
    password_->clear();
    // An empty field is sent as JSON null, so the server sees "no password" and not an empty one.
    const QJsonValue pw = password.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(password);
    // Unlocked again by job_done(), or below if the server refuses the start.
    analyze_->setEnabled(false);
    WorkerKeeper::instance().run<CallResult>(
        this,
        [id = source_, pw] {
            return _call("POST", QStringLiteral("admin/aw/import/") + encode_segment(id) + QStringLiteral("/analyze"),
                         QJsonValue(QJsonObject{{QStringLiteral("password"), pw}}));
        },
        [this](CallResult r) {
            if (!r.ok) {
                analyze_->setEnabled(!source_.isEmpty());
                settings_host::show_message(this, quendal::tr("Prüfen"), r.error, QStringLiteral("warning"));
                return;
            }
            // The answer only confirms the start. The plan itself arrives with the job's final
            // status and reaches show_plan() through job_done().
            watcher_->start();
        });
}

// Ends the jobs of this tab: a check fills the plan table, an import leads on to its report, and
// an undo shows what was removed. The import button isn't unlocked here; after an import it takes
// a new check to do that.
void _ImportTab::job_done(const QJsonObject& s)
{
    analyze_->setEnabled(!source_.isEmpty());
    load_history();
    const QString kind = s.value(QStringLiteral("kind")).toString();
    if (kind == QLatin1String("export"))
        return; // the export tab's
    // Comes before the split by kind, so that no result of a failed job is evaluated. Missing
    // label or error texts are replaced by general ones.
    if (s.value(QStringLiteral("state")).toString() == QLatin1String("error")) {
        const QString label = s.value(QStringLiteral("kind_label")).toString();
        const QString error = s.value(QStringLiteral("error")).toString();
        msg::critical(this, label.isEmpty() ? quendal::tr("Import") : label, error.isEmpty() ? quendal::tr("Fehler") : error);
        status_->setText(quendal::tr("Abgebrochen."));
        return;
    }
    const QJsonObject result = s.value(QStringLiteral("result")).toObject();
    if (kind == QLatin1String("analyze")) {
        show_plan(result);
    } else if (kind == QLatin1String("import")) {
        settings_host::show_message(this, quendal::tr("Import abgeschlossen"), import_text(result));
        const QString id = json_text(result.value(QStringLiteral("import_id")));
        // The id in the result is preferred, as the job may belong to another import than the one
        // chosen here.
        save_report(id.isEmpty() ? source_ : id);
    } else if (kind == QLatin1String("undo")) {
        settings_host::show_message(this, quendal::tr("Rückgängig"), undo_text(result));
    }
}

// Replaces the shown plan with one row per patient. Decision and number start with the server's
// proposal and can be changed; run_body() later reads them back from the cell widgets in columns 1
// and 2.
void _ImportTab::show_plan(const QJsonObject& plan)
{
    plan_ = plan;
    summary_->setText(plan_summary(plan));
    plan_table_->setRowCount(0);
    const QJsonArray patients = plan.value(QStringLiteral("patients")).toArray();
    for (const QJsonValue& v : patients) {
        const QJsonObject p = v.toObject();
        const int row = plan_table_->rowCount();
        plan_table_->insertRow(row);
        QTableWidgetItem* name = read_only(p.value(QStringLiteral("name")).toString());
        // The bundle identifies the patient towards the server and isn't shown. run_body() uses it
        // as the key of the decision.
        name->setData(Qt::UserRole, json_text(p.value(QStringLiteral("bundle"))));
        plan_table_->setItem(row, 0, name);
        auto* decision = new QComboBox;
        // The combo box follows the order of DECISIONS, and the fallback index 2 below relies on
        // "auslassen" being its third entry.
        for (const Decision& d : DECISIONS)
            decision->addItem(quendal::tr(d.label), QString::fromLatin1(d.key));
        const int proposed = decision->findData(p.value(QStringLiteral("decision")).toString());
        // An unknown proposal takes nothing over until someone decides.
        decision->setCurrentIndex(proposed >= 0 ? proposed : 2);
        plan_table_->setCellWidget(row, 1, decision);
        auto* number = new QSpinBox;
        number->setRange(0, 2000000000);
        // A spin box shows this text at its minimum, so here 0 appears as "automatisch".
        number->setSpecialValueText(quendal::tr("automatisch"));
        number->setValue(proposed_patnum(p.value(QStringLiteral("patnum"))));
        plan_table_->setCellWidget(row, 2, number);
        plan_table_->setItem(row, 3, read_only(count_text(p.value(QStringLiteral("anlagen")))));
        plan_table_->setItem(row, 4, read_only(count_text(p.value(QStringLiteral("eintraege")))));
        QString reason = p.value(QStringLiteral("reason")).toString();
        const QString match = p.value(QStringLiteral("match_label")).toString();
        // With the reason "Name gleich" and the match "Nr. 12" the cell reads "Name gleich → Nr.
        // 12".
        if (!match.isEmpty())
            reason += QStringLiteral(" → ") + match;
        plan_table_->setItem(row, 5, read_only(reason));
    }
    plan_table_->resizeColumnsToContents();
    run_->setEnabled(plan_usable());
    status_->setText(quendal::tr("Geprüft. Bitte die Zuordnung kontrollieren, dann importieren."));
}

// False for an empty plan too, because "patients" is then missing. Used after a check and again
// when the server refuses the start of an import.
bool _ImportTab::plan_usable() const
{
    return !plan_.value(QStringLiteral("patients")).toArray().isEmpty() && plan_.value(QStringLiteral("version_ok")).toBool(true);
}

// Turns the table into the request for the import. nullopt means that a number is missing or the
// user declined; in both cases the user has been spoken to and nothing is sent.
std::optional<QJsonObject> _ImportTab::run_body()
{
    QJsonObject decisions;
    for (int row = 0; row < plan_table_->rowCount(); ++row) {
        QTableWidgetItem* name = plan_table_->item(row, 0);
        auto* decision = qobject_cast<QComboBox*>(plan_table_->cellWidget(row, 1));
        auto* number = qobject_cast<QSpinBox*>(plan_table_->cellWidget(row, 2));
        if (!name || !decision || !number)
            continue;
        const QString key = decision->currentData().toString();
        // Assigning needs a patient to assign to, and 0 stands for "automatisch". The first such
        // row stops the whole import, and the message names the patient.
        if (key == QLatin1String("zuordnen") && number->value() == 0) {
            settings_host::show_message(this, quendal::tr("Import"),
                                        fill(quendal::tr("Für {0} fehlt die Patientennummer zum Zuordnen."), name->text()),
                                        QStringLiteral("warning"));
            return std::nullopt;
        }
        // A new patient without a chosen number is sent as decision "neu" with patnum null; with
        // 1234 in the spin box the patnum is 1234.
        decisions.insert(name->data(Qt::UserRole).toString(),
                         QJsonObject{{QStringLiteral("decision"), key},
                                     {QStringLiteral("patnum"), number->value() == 0 ? QJsonValue(QJsonValue::Null)
                                                                                     : QJsonValue(qint64(number->value()))}});
    }
    bool confirm = false;
    const qint64 existing = json_whole(plan_.value(QStringLiteral("existing_patients")));
    // Asked only if the plan reports patients already on the server. Without any, the request goes
    // out with confirm_existing_data false.
    if (existing > 0) {
        msg::Request q;
        q.kind = msg::Kind::Warning;
        q.title = quendal::tr("Import in vorhandenen Datenbestand");
        q.text = fill(quendal::tr("In {app} gibt es bereits {0} Patienten."), QString::number(existing));
        q.informative = quendal::tr("Übernommene Dokumente kommen zu den Akten der zugeordneten Patienten hinzu; für die übrigen entstehen neue Patienten. Vorhandene Daten werden nicht geändert. Der Import lässt sich rückgängig machen.")
            + QStringLiteral("\n\n") + quendal::tr("Fortsetzen?");
        q.buttons = QMessageBox::Yes | QMessageBox::Cancel;
        // Cancel is the default, so pressing Return by habit doesn't start the import.
        q.default_button = QMessageBox::Cancel;
        if (msg::show(this, q) != QMessageBox::Yes)
            return std::nullopt;
        confirm = true;
    }
    return QJsonObject{{QStringLiteral("decisions"), decisions},
                       {QStringLiteral("create_new"), true},
                       {QStringLiteral("confirm_existing_data"), confirm}};
}

void _ImportTab::run_import()
{
    if (source_.isEmpty())
        return;
    const std::optional<QJsonObject> body = run_body();
    if (!body)
        return;
    // Locked before the request leaves, so a second click can't start the same import again.
    run_->setEnabled(false);
    // The worker gets copies of id and body, because source_ may change while the request is out.
    WorkerKeeper::instance().run<CallResult>(
        this,
        [id = source_, b = *body] {
            return _call("POST", QStringLiteral("admin/aw/import/") + encode_segment(id) + QStringLiteral("/run"), QJsonValue(b));
        },
        [this](CallResult r) {
            if (!r.ok) {
                // The start was refused and the plan is unchanged, so the same test as after the
                // check decides about the button.
                run_->setEnabled(plan_usable());
                settings_host::show_message(this, quendal::tr("Import"), r.error, QStringLiteral("warning"));
                return;
            }
            watcher_->start();
        });
}

// Column 0 holds the import id as the server sent it; the report, undo and delete requests use it
// in their paths.
QString _ImportTab::selected_import() const
{
    const auto rows = history_->selectionModel()->selectedRows();
    if (rows.isEmpty())
        return {};
    QTableWidgetItem* item = history_->item(rows.first().row(), 0);
    return item ? item->text() : QString();
}

void _ImportTab::save_selected_report()
{
    const QString id = selected_import();
    if (id.isEmpty()) {
        settings_host::show_message(this, quendal::tr("Import"), quendal::tr("Bitte einen Import auswählen."));
        return;
    }
    save_report(id);
}

// Serves both the end of an import and the button in the history. The folder is asked for first,
// and cancelling there sends no request.
void _ImportTab::save_report(const QString& import_id)
{
    if (import_id.isEmpty())
        return;
    const QString folder = dialogs::choose_folder(this, quendal::tr("Ordner für den Report wählen"), QDir::homePath());
    if (folder.isEmpty())
        return;
    // Each call gets a new number, and only the latest may report back. If call 2 starts while
    // call 1 is out, the answer with token 1 is ignored, although its files are still written.
    const int token = ++report_token_;
    WorkerKeeper::instance().run<ReportOutcome>(
        this, [import_id, folder] { return fetch_reports(import_id, folder); },
        [this, folder, token](ReportOutcome r) {
            if (token != report_token_)
                return;
            if (!r.error.isEmpty()) {
                settings_host::show_message(this, quendal::tr("Report"), r.error, QStringLiteral("warning"));
                return;
            }
            status_->setText(fill(quendal::tr("Report gespeichert in {0}"), folder));
        });
}

void _ImportTab::undo_selected()
{
    const QString id = selected_import();
    if (id.isEmpty()) {
        settings_host::show_message(this, quendal::tr("Import"), quendal::tr("Bitte einen Import auswählen."));
        return;
    }
    if (!msg::ask(this, quendal::tr("Import rückgängig machen"),
                  quendal::tr("Alle Dokumente dieses Imports entfernen und dabei neu angelegte Patienten löschen, sofern sie inzwischen keine eigenen Daten haben?")))
        return;
    WorkerKeeper::instance().run<CallResult>(
        this, [id] { return _call("POST", QStringLiteral("admin/aw/import/") + encode_segment(id) + QStringLiteral("/undo")); },
        [this](CallResult r) {
            if (!r.ok) {
                settings_host::show_message(this, quendal::tr("Rückgängig"), r.error, QStringLiteral("warning"));
                return;
            }
            // The undo is a job as well; its outcome is shown by job_done() under the kind "undo".
            watcher_->start();
        });
}

void _ImportTab::delete_selected()
{
    const QString id = selected_import();
    if (id.isEmpty()) {
        settings_host::show_message(this, quendal::tr("Import"), quendal::tr("Bitte einen Import auswählen."));
        return;
    }
    if (!msg::ask(this, quendal::tr("Unterlagen löschen"),
                  quendal::tr("Hochgeladene Ausfuhr, Prüfergebnis und Report dieses Imports auf dem Server löschen?") + QLatin1Char('\n')
                      + quendal::tr("Die übernommenen Dokumente bleiben in den Akten. Danach lässt sich der Import nicht mehr rückgängig machen.")))
        return;
    WorkerKeeper::instance().run<CallResult>(
        this, [id] { return _call("DELETE", QStringLiteral("admin/aw/import/") + encode_segment(id)); },
        [this, id](CallResult r) {
            // If the deleted import is the current source, the tab must let go of it; a check or
            // an import would otherwise address an id whose documents are gone.
            if (!r.ok)
                settings_host::show_message(this, quendal::tr("Unterlagen löschen"), r.error, QStringLiteral("warning"));
            else if (id == source_)
                forget_source();
            load_history();
        });
}

// ---- the page

AwSchnittstelleUI::AwSchnittstelleUI(QWidget* parent) : QWidget(parent)
{
    // Both tabs fetch their data when they are shown, so building the page sends no request, and
    // the import tab sends none until it is opened.
    auto* lay = new QVBoxLayout(this);
    auto* title = new QLabel(quendal::tr("Archiv- und Wechselschnittstelle (KBV)"));
    title->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: bold;"));
    lay->addWidget(title);
    auto* tabs = new QTabWidget;
    export_ = new _ExportTab;
    tabs->addTab(export_, quendal::tr("Export"));
    import_ = new _ImportTab;
    tabs->addTab(import_, quendal::tr("Import"));
    lay->addWidget(tabs, 1);
}

// Makes the page known under its settings key. The registry gets a factory, so each call of it
// builds a fresh page for the given parent; the parameters are not used.
void register_exchange()
{
    Registry::instance().add(Host::SettingsPage, keys::settings::kDatenaustausch,
                             [](QWidget* parent, const QVariantMap&) -> QWidget* { return new AwSchnittstelleUI(parent); });
}

} // namespace quendal::aw
