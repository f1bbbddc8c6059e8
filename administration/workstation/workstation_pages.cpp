/*
 * Builds three settings pages: this workstation's record, its automatic scanning and the server
 * addresses. The first two share one server record, read and written through read_record_fresh()
 * and write_record() on a worker; the answer comes back to a callback that first checks whether
 * the page still exists. Their save buttons stay off until the record was read and while a save
 * runs. The server page keeps its addresses in local files and mirrors them into the
 * configuration, so it can be used without a server.
 */
#include "administration/workstation/workstation_pages.h"

#include "administration/remote_access/remote_access_widget.h"
#include "archive/scanner/scan_dialog.h"
#include "core/edit/create_once.h"
#include "core/edit/record_edit.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"
#include "core/process/logging.h"
#include "core/registry.h"
#include "core/registry_keys.h"
#include "core/session/config.h"
#include "core/clock.h"
#include "core/shell/appearance.h"
#include "core/ui/dialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSvgRenderer>
#include <QPainter>
#include <QSysInfo>
#include <QUrl>
#include <QVBoxLayout>

namespace quendal {

namespace {

const Logger& workstation_pages_log()
{
    static const Logger l("quendal.settings");
    return l;
}

// Path of the workstation record, used for reading and writing and also for dropping the cached
// answers, so the three can't drift apart.
const char kSystem[] = "settings/system";

QLabel* heading(const QString& text, const settings_host::Look& look, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    l->setStyleSheet(look.labelstyle);
    l->setFixedHeight(60);
    l->setMinimumWidth(200);
    return l;
}

QPushButton* folder_button(const settings_host::Look& look, QWidget* parent)
{
    auto* b = new QPushButton(parent);
    b->setFixedSize(30, 30);
    b->setIcon(QIcon(config::resource_path(QStringLiteral("img/%1/book.svg").arg(look.iconpath))));
    b->setToolTip(quendal::tr("Ziel-Verzeichnis wählen"));
    // The button shows an icon and no text, so screen readers need this name.
    b->setAccessibleName(quendal::tr("Ziel-Verzeichnis wählen"));
    return b;
}

// Replaces the label's whole style sheet. Bold type from an earlier message is therefore gone
// unless it is asked for again.
void set_coloured(QLabel* label, const QString& text, const QString& color, bool bold = false)
{
    label->setText(text);
    label->setStyleSheet(QStringLiteral("color: %1;%2").arg(color, bold ? QStringLiteral(" font-weight: bold;") : QString()));
}

QString fail_reason(const std::exception& e)
{
    return QString::fromUtf8(e.what());
}

} // namespace

namespace workstation {

// Reads this workstation's record from the server, blocking, so it belongs on a worker. An empty
// object means there is no workstation id or the answer held no object; write_record() takes an
// empty record as one still to be created.
QJsonObject read_record_fresh()
{
    const QString id = wsuuid::p();
    if (id.isEmpty())
        return {};
    // A record written a moment ago (by this dialog or the one before) must
    // not come back from the cache.
    servcon::invalidate_cache(QString::fromLatin1(kSystem));
    return servcon::get_jsondata(QString::fromLatin1(kSystem), encode_segment(id)).toObject();
}

// Creates or changes the workstation record and returns true when the server confirmed the write
// or a second read shows the values in place. `existing` decides between the two and should come
// from a read made just before. `failure` is filled only after an unanswered write; in the other
// false cases it keeps its content, so callers need a text of their own.
bool write_record(const QJsonObject& existing, const QJsonObject& body, QString* failure)
{
    const QString id = wsuuid::p();
    if (id.isEmpty())
        return false;
    // With an empty `existing` the body is posted and must carry the uuid itself. Otherwise it is
    // sent as a patch to the path with the encoded id.
    const servcon::ApiReply response = existing.isEmpty()
        ? servcon::post_data(QString::fromLatin1(kSystem), body)
        : servcon::patch_jsondata(QString::fromLatin1(kSystem), encode_segment(id), body);
    if (response.ok) {
        // Cached answers still hold the record as it was before the write, so they have to go
        // before another page reads it.
        servcon::invalidate_cache(QString::fromLatin1(kSystem));
        return true;
    }
    // A definite refusal needs no second look: the write did not take place.
    if (!response.unknown())
        return false;
    // No answer: the record as stored now says whether the write arrived.
    servcon::invalidate_cache(QString::fromLatin1(kSystem));
    const servcon::ApiReply read =
        servcon::send_request("GET", QString::fromLatin1(kSystem) + QLatin1Char('/') + encode_segment(id))
            .expect(servcon::Expect::Object);
    // Compares just the fields that were sent. Others in the stored record, such as the autoscan
    // values after a save of the workstation page, don't count as a difference.
    if (read.ok && edit::same_values(read.object(), body, body.keys()))
        return true;
    // A record with other values, or a 404 for a record that was to be created, proves that the
    // write did not arrive. If the read failed in another way the outcome stays open, and the
    // error of the write itself is reported.
    if (failure)
        *failure = read.ok || read.http_status == 404 ? edit::not_arrived_text() : response.error();
    return false;
}

QString host_name()
{
    return QSysInfo::machineHostName();
}

// Maps the outcome of a connection test to the text and colour shown under the address. Only a
// confirmed server is green and bold. Failed leaves the switch and takes the general line at the
// end, which carries the probe's own error text.
StatusLine test_result(const discovery::Probe& probe)
{
    const QString red = QStringLiteral("#e74c3c");
    switch (probe.identity) {
    case discovery::Identity::Confirmed:
        return {quendal::tr("Verbindung erfolgreich! {app}-Server gefunden."), QStringLiteral("#27ae60"), true};
    case discovery::Identity::NotQuendal:
        return {quendal::tr("Server gefunden, aber es ist kein {app}-Server."), red};
    case discovery::Identity::NotJson:
        return {quendal::tr("Ungültige Serverantwort."), red};
    case discovery::Identity::HttpStatus:
        // The number goes in after the translation, so the text looked up is the same for every
        // status. A status of 404 turns "(HTTP {0})" into "(HTTP 404)".
        return {quendal::tr("Verbindung fehlgeschlagen (HTTP {0}).").replace(QStringLiteral("{0}"), QString::number(probe.status)),
                red};
    case discovery::Identity::Timeout:
        return {quendal::tr("Zeitüberschreitung - Server antwortet nicht."), red};
    case discovery::Identity::NoConnection:
        return {quendal::tr("Verbindungsfehler - Server nicht erreichbar."), red};
    case discovery::Identity::Failed:
        break;
    }
    return {quendal::tr("Fehler: {0}").replace(QStringLiteral("{0}"), probe.error), red};
}

// Shared by the connection test and by saving, so an address turned down in one place reads the
// same in the other.
StatusLine refused_address()
{
    return {quendal::tr("Ungültige Adresse. Bitte nur eine IP-Adresse oder einen Rechnernamen eingeben, ohne Port, "
                        "Pfad oder Benutzer."),
            QStringLiteral("#e74c3c")};
}

// Shortens the base URL to what the user should recognise. With http, host "praxis" and port 8001
// it gives "praxis:8001"; with https just "praxis". A URL that names no port shows the default
// one. A URL without a host gives an empty string, which the server page shows as no connection.
QString connection_shown(const QString& base_url)
{
    const QUrl url(base_url);
    const QString host = url.host();
    if (host.isEmpty())
        return {};
    // QUrl::host() returns an IPv6 address without its brackets. They are put back so the port can
    // be told from the address: "::1" becomes "[::1]".
    const QString shown = host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    // The relay is reached on its own standard port; only the practice
    // server's port says something.
    if (url.scheme() == QLatin1String("https"))
        return shown;
    return shown + QLatin1Char(':') + QString::number(url.port(discovery::DEFAULT_PORT));
}

// Writes one server address to its file, trimmed. It does not check the form of the address;
// serverupdate() has done so before calling. `error` is handed on to the file write.
bool store_address(const QString& file, const QString& address, QString* error)
{
    const QString host = address.trimmed();
    if (host.isEmpty()) {
        // An emptied field means that no address is stored. The file is removed instead of being
        // left blank, and having no file to begin with counts as success.
        if (QFileInfo(file).isFile())
            QFile::remove(file);
        return true;
    }
    // Has to come before the write, which needs the folder to exist.
    discovery::ensure_data_dir();
    return write_file_atomic(file, host.toUtf8(), true, error);
}

} // namespace workstation

// ---- workstation page ----

WorkstationPage::WorkstationPage(QWidget* parent, const QVariantMap& args)
    : QWidget(parent), look_(settings_host::look(args))
{
    auto* outer = new QVBoxLayout(this);
    // The object name doubles as the key by which field() finds the edit, so it must stay in step
    // with the names callers ask for.
    const auto line = [this](const char* key) {
        auto* e = new QLineEdit(this);
        e->setObjectName(QLatin1String(key));
        return e;
    };
    outer->addWidget(heading(quendal::tr("Arbeitsplatz"), look_, this));
    auto* station = new QFormLayout();
    name_ = line("name");
    descr_ = line("descr");
    client_id_ = new QLabel(this);
    client_id_->setObjectName(QStringLiteral("uuid"));
    // The id may come from the server's record; as plain text, markup in it is shown and not
    // rendered.
    client_id_->setTextFormat(Qt::PlainText);
    client_id_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    station->addRow(quendal::tr("Name"), name_);
    station->addRow(quendal::tr("Beschreibung"), descr_);
    station->addRow(quendal::tr("Client ID"), client_id_);
    outer->addLayout(station);

    // Puts a folder button beside a path edit. The target is copied into the click handler,
    // because the handler runs long after this constructor has returned. "bdtpath" gives a button
    // named "bdtpathButton" and makes browse_dest() write to that edit.
    const auto path_row = [this](QLineEdit* edit, const QString& target) {
        auto* row = new QHBoxLayout();
        row->addWidget(edit);
        QPushButton* b = folder_button(look_, this);
        b->setObjectName(target + QStringLiteral("Button"));
        connect(b, &QPushButton::clicked, this, [this, target] { browse_dest(target); });
        row->addWidget(b);
        return row;
    };
    outer->addWidget(heading(quendal::tr("BDT - Datei"), look_, this));
    auto* bdt = new QFormLayout();
    bdtpath_ = line("bdtpath");
    bdtfile_ = line("bdtfile");
    bdt->addRow(quendal::tr("Pfad zur Patientendatei"), path_row(bdtpath_, QStringLiteral("bdtpath")));
    bdt->addRow(quendal::tr("Name, der Patientendatei"), bdtfile_);
    outer->addLayout(bdt);

    outer->addWidget(heading(quendal::tr("Scans"), look_, this));
    auto* scans = new QFormLayout();
    scanpath_ = line("scanpath");
    scans->addRow(quendal::tr("Pfad zu den Scandateien"), path_row(scanpath_, QStringLiteral("scanpath")));
    outer->addLayout(scans);

    save_ = new QPushButton(QStringLiteral("speichern"), this);
    // Stays off until the record has arrived. Saving earlier would send the still empty fields and
    // overwrite the stored paths and description.
    save_->setEnabled(false);
    connect(save_, &QPushButton::clicked, this, &WorkstationPage::lokalupdate);
    outer->addWidget(save_, 0, Qt::AlignRight);
    outer->addStretch();

    // Shows the computer's name and the own id at once, while the record is still being read.
    fill(QJsonObject());
    // The page can be closed while the worker waits for the server. The guarded pointer turns null
    // then, and the callback returns without touching a widget.
    QPointer<WorkstationPage> self(this);
    WorkerKeeper::instance().run<QJsonObject>(
        this, [] { return workstation::read_record_fresh(); },
        [self](QJsonObject record) {
            if (!self)
                return;
            self->fill(record);
            self->loaded_ = true;
            self->save_->setEnabled(true);
            Q_EMIT self->record_loaded();
        });
}

// Finds an edit by the object name set in the constructor; a key that matches none of the five
// gives null, which callers have to expect.
QLineEdit* WorkstationPage::field(const QString& key) const
{
    for (QLineEdit* e : {name_, descr_, bdtpath_, bdtfile_, scanpath_})
        if (e->objectName() == key)
            return e;
    return nullptr;
}

// Puts a record into the form. It is called first with an empty record and again with the stored
// one, so text typed in between is replaced. Missing values empty their field, apart from the name
// and the id, which have local substitutes.
void WorkstationPage::fill(const QJsonObject& record)
{
    const QString name = json_text(record.value(QStringLiteral("name")));
    // A workstation without a stored name is offered the computer's name. It is just a suggestion
    // in the field until the user saves.
    name_->setText(name.isEmpty() ? workstation::host_name() : name);
    descr_->setText(json_text(record.value(QStringLiteral("descr"))));
    const QString uuid = json_text(record.value(QStringLiteral("uuid")));
    client_id_->setText(uuid.isEmpty() ? wsuuid::p() : uuid);
    bdtpath_->setText(json_text(record.value(QStringLiteral("bdtpath"))));
    bdtfile_->setText(json_text(record.value(QStringLiteral("bdtfile"))));
    scanpath_->setText(json_text(record.value(QStringLiteral("scanpath"))));
}

// Lets the user pick a folder, starting from the path already entered. A target other than
// "bdtpath" means the scan path, so a third path row would need a branch of its own here.
void WorkstationPage::browse_dest(const QString& target)
{
    QLineEdit* edit = target == QLatin1String("bdtpath") ? bdtpath_ : scanpath_;
    const QString chosen = dialogs::choose_folder(this, quendal::tr("Ziel-Verzeichnis wählen"), edit->text());
    // An empty result means the dialog was cancelled; the path entered before stays.
    if (!chosen.isEmpty())
        edit->setText(chosen);
}

// The values to be sent, taken from the fields as they stand. The uuid comes from this workstation
// and not from the label, so a differing id in the stored record is not sent back. Fields of the
// other pages are left out.
QJsonObject WorkstationPage::body() const
{
    return QJsonObject{{QStringLiteral("bdtpath"), bdtpath_->text()}, {QStringLiteral("bdtfile"), bdtfile_->text()},
                       {QStringLiteral("scanpath"), scanpath_->text()}, {QStringLiteral("name"), name_->text()},
                       {QStringLiteral("descr"), descr_->text()},      {QStringLiteral("uuid"), wsuuid::p()}};
}

// Saves the form. The fields are read here, before the worker starts, because widgets may be used
// only on the GUI thread. On success the dialog is accepted; on failure the page stays open with
// the entries in it.
void WorkstationPage::lokalupdate()
{
    const QJsonObject data = body();
    // Stops a second click from starting another save, which could also find no record yet and
    // create it twice.
    save_->setEnabled(false);
    QPointer<WorkstationPage> self(this);
    struct Written {
        bool ok = false;
        QString failure; // why it was not saved, when known
    };
    WorkerKeeper::instance().run<Written>(
        this,
        [data] {
            Written out;
            try {
                // The record is read again right before the write, since it may have been created
                // after the page was opened, and its existence decides between post and patch.
                out.ok = workstation::write_record(workstation::read_record_fresh(), data, &out.failure);
            } catch (const std::exception& e) {
                // The exception ends here on the worker. `out` keeps ok = false and an empty
                // failure text, so the user sees the general message and the details go to the
                // log.
                workstation_pages_log().warning(QStringLiteral("Arbeitsplatz nicht gespeichert: %1").arg(fail_reason(e)));
            }
            return out;
        },
        [self](const Written& w) {
            if (!self)
                return;
            self->save_->setEnabled(true);
            if (w.ok)
                settings_host::accept_dialog(self);
            else
                settings_host::show_message(self, quendal::tr("Fehler"),
                                            w.failure.isEmpty() ? QStringLiteral("Keine Antwort vom Server") : w.failure,
                                            QStringLiteral("critical"));
            // The page may be gone once the dialog was accepted or the message was shown, so the
            // guard is tested again before the signal.
            if (self)
                Q_EMIT self->save_finished(w.ok);
        });
}

// ---- auto-scan page ----

namespace {

const QString kGreen = QStringLiteral("#2d8a2d");
const QString kGrey = QStringLiteral("grey");
const QString kRed = QStringLiteral("#e74c3c");

// Selects a stored number if the box offers it. Otherwise the preset stays: a stored 240 dpi is
// not among the choices, findText() gives -1 and the box remains at 300. Saving then writes the
// preset.
void select_number(QComboBox* box, const QJsonValue& stored)
{
    const QString text = json_text(stored);
    const int i = text.isEmpty() ? -1 : box->findText(text);
    if (i >= 0)
        box->setCurrentIndex(i);
}

} // namespace

// Builds the form with its presets and starts reading the stored settings last, because the answer
// is written into these widgets. An unreadable or empty record leaves the presets standing.
AutoScanPage::AutoScanPage(QWidget* parent, const QVariantMap& args)
    : QWidget(parent), look_(settings_host::look(args))
{
    auto* outer = new QVBoxLayout(this);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* inner = new QWidget(scroll);
    auto* v = new QVBoxLayout(inner);
    v->setSpacing(16);

    auto* intro = new QLabel(
        quendal::tr("Automatisches Scannen erkennt eingelegtes Papier im Scanner (ADF) und scannt, erstellt ein PDF "
                    "und lädt es automatisch an den Server hoch. Die KI-Verschlagwortung (Diagnose, ICD-10, "
                    "Dokumenttyp) erfolgt serverseitig."),
        inner);
    intro->setWordWrap(true);
    intro->setStyleSheet(QStringLiteral("color: grey; font-size: 12px;"));
    v->addWidget(intro);

    auto* activation = new QGroupBox(quendal::tr("Auto-Scan Aktivierung"), inner);
    auto* av = new QVBoxLayout(activation);
    enabled_ = new QCheckBox(quendal::tr("Auto-Scan aktivieren"), activation);
    status_ = new QLabel(activation);
    status_->setWordWrap(true);
    set_status(quendal::tr("Status: Nicht aktiv"), kGrey);
    av->addWidget(enabled_);
    av->addWidget(status_);
    v->addWidget(activation);

    auto* scanner_box = new QGroupBox(quendal::tr("Scanner"), inner);
    auto* sh = new QHBoxLayout(scanner_box);
    scanner_ = new QComboBox(scanner_box);
    // This entry must stay at index 0. Loading, searching and saving all take index 0 as "no
    // particular scanner", whatever the translated text says.
    scanner_->addItem(quendal::tr("Automatisch (erster verfügbarer Scanner)"));
    scanner_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    scanner_->setMinimumContentsLength(20);
    refresh_ = new QPushButton(quendal::tr("Aktualisieren"), scanner_box);
    connect(refresh_, &QPushButton::clicked, this, &AutoScanPage::_autoscan_refresh_scanners);
    sh->addWidget(new QLabel(quendal::tr("Scanner:"), scanner_box));
    sh->addWidget(scanner_, 1);
    sh->addWidget(refresh_);
    v->addWidget(scanner_box);

    auto* params = new QGroupBox(quendal::tr("Scan-Parameter"), inner);
    auto* pf = new QFormLayout(params);
    dpi_ = new QComboBox(params);
    for (const char* d : {"150", "200", "300", "600"})
        dpi_->addItem(QLatin1String(d));
    // Presets 300 dpi, the third entry; a change to the list above has to keep this index in step.
    dpi_->setCurrentIndex(2);
    color_ = new QComboBox(params);
    color_->addItem(quendal::tr("Farbe"));
    color_->addItem(quendal::tr("Graustufen"));
    interval_ = new QComboBox(params);
    for (const char* s : {"1", "2", "3", "5", "10"})
        interval_->addItem(QLatin1String(s));
    // Presets three seconds, again by position in the list.
    interval_->setCurrentIndex(2);
    pf->addRow(quendal::tr("Auflösung (DPI):"), dpi_);
    pf->addRow(quendal::tr("Farbmodus:"), color_);
    auto* interval_col = new QVBoxLayout();
    interval_col->addWidget(interval_);
    auto* hint = new QLabel(quendal::tr("Wie oft der Scanner auf eingelegtes Papier geprüft wird"), params);
    hint->setStyleSheet(QStringLiteral("color: grey; font-size: 11px;"));
    hint->setWordWrap(true);
    interval_col->addWidget(hint);
    pf->addRow(quendal::tr("Prüf-Intervall (Sek.):"), interval_col);
    v->addWidget(params);

    auto* ai = new QGroupBox(quendal::tr("KI-Verschlagwortung (serverseitig)"), inner);
    auto* aiv = new QVBoxLayout(ai);
    auto* ai_text = new QLabel(
        quendal::tr("Nach dem Upload analysiert der Server das Dokument automatisch:\n"
                    "• OCR-Texterkennung (Tesseract, Deutsch + Englisch)\n"
                    "• KI-Analyse über den KI-Server — Zusammenfassung, Diagnose, ICD-10 Codes\n"
                    "• Automatische Dokumenttyp-Erkennung\n"
                    "Wie weit zurück ältere Dokumente nachgeholt werden: Einstellungen → Praxis → KI.\n"
                    "\n"
                    "Die Dokumente werden ohne Patientenzuordnung hochgeladen und können\n"
                    "später im Archiv einem Patienten zugewiesen werden."),
        ai);
    ai_text->setWordWrap(true);
    aiv->addWidget(ai_text);
    v->addWidget(ai);
    v->addStretch();
    scroll->setWidget(inner);
    outer->addWidget(scroll, 1);

    save_ = new QPushButton(QStringLiteral("speichern"), this);
    // Enabled by the load callback, so the presets can't be saved over stored settings that are
    // still on their way.
    save_->setEnabled(false);
    connect(save_, &QPushButton::clicked, this, &AutoScanPage::_autoscan_save);
    outer->addWidget(save_, 0, Qt::AlignRight);

    _autoscan_load_settings();
}

void AutoScanPage::set_status(const QString& text, const QString& color)
{
    set_coloured(status_, text, color);
}

// Fills the form from the workstation record. The callback sets loaded_ and enables the save
// button before it emits settings_loaded(), so a listener finds the page ready for use.
void AutoScanPage::_autoscan_load_settings()
{
    QPointer<AutoScanPage> self(this);
    WorkerKeeper::instance().run<QJsonObject>(
        this,
        [] {
            try {
                return workstation::read_record_fresh();
            } catch (const std::exception& e) {
                workstation_pages_log().warning(QStringLiteral("Auto-Scan-Einstellungen nicht lesbar: %1").arg(fail_reason(e)));
                // A failed read is treated like a record without settings: the form keeps its
                // presets and becomes usable. Saving reads the record anew, so this empty object
                // is not what gets written back.
                return QJsonObject();
            }
        },
        [self](QJsonObject record) {
            if (!self)
                return;
            const bool enabled = json_truthy(record.value(QStringLiteral("autoscan_enabled")));
            self->enabled_->setChecked(enabled);
            select_number(self->dpi_, record.value(QStringLiteral("autoscan_dpi")));
            select_number(self->interval_, record.value(QStringLiteral("autoscan_poll_interval")));
            const QJsonValue color = record.value(QStringLiteral("autoscan_color"));
            // Colour is the default: a missing or null value selects index 0. Just a value that is
            // present and counts as false, such as false itself, selects greyscale at index 1.
            self->color_->setCurrentIndex(color.isUndefined() || color.isNull() || json_truthy(color) ? 0 : 1);
            const QString scanner = json_text(record.value(QStringLiteral("autoscan_scanner")));
            if (!scanner.isEmpty()) {
                // No search has run yet, so the stored scanner is not in the list. It is put right
                // after the automatic entry and selected; otherwise saving without a search would
                // lose the choice.
                self->scanner_->insertItem(1, scanner);
                self->scanner_->setCurrentIndex(1);
            }
            // For a disabled scan the grey status set by the constructor is already right.
            if (enabled)
                self->set_status(quendal::tr("Status: Aktiviert"), kGreen);
            self->loaded_ = true;
            self->save_->setEnabled(true);
            Q_EMIT self->settings_loaded();
        });
}

// Starts the scanner search in the background. The button stays off and shows the search text
// until _autoscan_on_scanners_found() sets it back, which keeps two searches from running side by
// side.
void AutoScanPage::_autoscan_refresh_scanners()
{
    refresh_->setEnabled(false);
    refresh_->setText(quendal::tr("Suche..."));
    try {
        auto* worker = new scan::DiscoveryWorker(this);
        // With the page as context object the connection ends when the page is destroyed, so the
        // handler does not run on a dead page.
        connect(worker, &scan::DiscoveryWorker::finished, this,
                [this, worker](const QList<scan::ScanDevice>& found) {
                    QList<QPair<QString, QString>> pairs;
                    for (const scan::ScanDevice& d : found)
                        pairs.append({d.name, d.id});
                    // The worker is the sender of the signal being handled, so it must not be
                    // deleted on the spot; deleteLater() waits until control is back in the event
                    // loop.
                    worker->deleteLater();
                    _autoscan_on_scanners_found(pairs);
                });
        worker->start();
    } catch (const std::exception& e) {
        workstation_pages_log().warning(QStringLiteral("Scanner-Suche nicht gestartet: %1").arg(fail_reason(e)));
        // The search did not start, so no result will come to release the button; it has to be
        // done here.
        refresh_->setEnabled(true);
        refresh_->setText(quendal::tr("Aktualisieren"));
    }
}

// Replaces the listed scanners with those found and keeps the selection where possible. It works
// by name because the settings store the name and not the device id.
void AutoScanPage::_autoscan_on_scanners_found(const QList<QPair<QString, QString>>& scanners)
{
    // Taken before the list is cleared. Empty stands for the automatic entry, which is then
    // selected again.
    const QString before = scanner_->currentIndex() > 0 ? scanner_->currentText() : QString();
    // Removes from index 1 on, so the automatic entry at the top survives.
    while (scanner_->count() > 1)
        scanner_->removeItem(1);
    int chosen = 0;
    for (const auto& [name, device] : scanners) {
        scanner_->addItem(name, device);
        // The first match wins. With "B" selected before and A, B, B found, the first B brings the
        // count to 3 and is chosen at index 2; the second finds `chosen` already set. If the name
        // is not found, `chosen` stays 0 and the automatic entry is selected.
        if (!before.isEmpty() && name == before && chosen == 0)
            chosen = scanner_->count() - 1;
    }
    scanner_->setCurrentIndex(chosen);
    refresh_->setEnabled(true);
    refresh_->setText(quendal::tr("Aktualisieren"));
    if (scanners.isEmpty())
        set_status(quendal::tr("Status: Kein Scanner gefunden"), kRed);
    Q_EMIT scanners_listed();
}

// The five settings in the form in which they are stored: resolution and interval as numbers, so
// "300" becomes 300, and colour as true for the first entry. _autoscan_load_settings() reads the
// same keys back, so a change to one needs the other.
QJsonObject AutoScanPage::values() const
{
    // The automatic entry is stored as the empty name, whatever language
    // shows it.
    return QJsonObject{
        {QStringLiteral("autoscan_enabled"), enabled_->isChecked()},
        {QStringLiteral("autoscan_scanner"), scanner_->currentIndex() > 0 ? scanner_->currentText() : QString()},
        {QStringLiteral("autoscan_dpi"), dpi_->currentText().toInt()},
        {QStringLiteral("autoscan_poll_interval"), interval_->currentText().toInt()},
        {QStringLiteral("autoscan_color"), color_->currentIndex() == 0},
    };
}

// Saves the five scan settings into the workstation record, which also holds the name and paths of
// the workstation page. The worker reads the record, merges the values into it and writes it; the
// callback tells saved, not confirmed and failed with an exception apart.
void AutoScanPage::_autoscan_save()
{
    // Copied before the worker starts, which must not touch the widgets. The callback uses the
    // same copy, so the status line reports what was sent even if the box was clicked meanwhile.
    const QJsonObject five = values();
    enum Outcome { Saved, NoAnswer, Failed };
    struct Result {
        int outcome = NoAnswer;
        QString error;
    };
    save_->setEnabled(false);
    QPointer<AutoScanPage> self(this);
    WorkerKeeper::instance().run<Result>(
        this,
        [five] {
            try {
                const QJsonObject existing = workstation::read_record_fresh();
                // Starts from the stored record so that its other fields are sent back unchanged
                // and only the five values differ.
                QJsonObject body = existing;
                // A record about to be created has to carry the id under which it will be looked
                // up later; an existing one already has it.
                if (body.isEmpty())
                    body.insert(QStringLiteral("uuid"), wsuuid::p());
                for (auto it = five.begin(); it != five.end(); ++it)
                    body.insert(it.key(), it.value());
                QString failure;
                const bool saved = workstation::write_record(existing, body, &failure);
                // The failure text may be empty here; the callback then shows its general message.
                return Result{saved ? int(Saved) : int(NoAnswer), failure};
            } catch (const std::exception& e) {
                // Kept apart from a write that was merely not confirmed, so the message can name
                // the cause of the exception.
                return Result{int(Failed), fail_reason(e)};
            }
        },
        [self, five](Result r) {
            if (!self)
                return;
            self->save_->setEnabled(true);
            if (r.outcome == Saved) {
                if (five.value(QStringLiteral("autoscan_enabled")).toBool())
                    self->set_status(quendal::tr("Status: Aktiviert — wird beim nächsten App-Start wirksam"), kGreen);
                else
                    self->set_status(quendal::tr("Status: Deaktiviert"), kGrey);
                settings_host::show_message(
                    self, quendal::tr("Auto-Scan"),
                    quendal::tr("Einstellungen gespeichert.\n\nÄnderungen werden beim nächsten App-Start wirksam."));
            } else if (r.outcome == NoAnswer) {
                settings_host::show_message(self, quendal::tr("Fehler"),
                                            r.error.isEmpty() ? QStringLiteral("Keine Antwort vom Server") : r.error,
                                            QStringLiteral("critical"));
            } else {
                settings_host::show_message(
                    self, quendal::tr("Fehler"),
                    quendal::tr("Speichern fehlgeschlagen: {0}").replace(QStringLiteral("{0}"), r.error),
                    QStringLiteral("critical"));
            }
            // The page may have been closed while a message was open, so the pointer is checked
            // once more.
            if (self)
                Q_EMIT self->save_finished(r.outcome == Saved);
        });
}

// ---- server page ----

namespace {

// Returns the address stored in a file, or an empty string when the file is missing or can't be
// opened. Trimming drops a line break at the end, which would otherwise become part of the host
// name.
QString read_address(const QString& file)
{
    QFile f(file);
    if (!QFileInfo(file).isFile() || !f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll()).trimmed();
}

// Draws the logo that fits the current look. When the drawing can't be loaded it returns null, and
// the caller leaves the logo out.
QLabel* logo_label(const settings_host::Look& look, QWidget* parent)
{
    QSvgRenderer svg(config::resource_path(QStringLiteral("img/%1/logo.svg").arg(look.iconpath)));
    if (!svg.isValid())
        return nullptr;
    QSize size = svg.defaultSize();
    // Fits the logo into 80 by 80 and keeps its proportions. The pixmap gets twice that size and a
    // pixel ratio of 2, so it stays sharp on dense screens: a drawing of 160 by 40 is shown at 80
    // by 20 and held in 160 by 40 pixels.
    size.scale(80, 80, Qt::KeepAspectRatio);
    QPixmap pixmap(size * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    svg.render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
    // The painter must be finished with the pixmap before the pixmap is handed to the label.
    painter.end();
    auto* l = new QLabel(parent);
    l->setPixmap(pixmap);
    l->setAlignment(Qt::AlignCenter);
    return l;
}

} // namespace

// Builds the page from local data: the configuration and the two address files. Nothing has to be
// fetched first, so the save button is usable from the start, unlike on the other two pages.
ServerPage::ServerPage(QWidget* parent, const QVariantMap& args)
    : QWidget(parent), look_(settings_host::look(args))
{
    const bool dark = look_.iconpath == QLatin1String("dark");
    const QString text_color = dark ? QStringLiteral("#e0e0e0") : QStringLiteral("#2c3e50");
    auto* outer = new QVBoxLayout(this);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* inner = new QWidget(scroll);
    auto* v = new QVBoxLayout(inner);

    if (QLabel* logo = logo_label(look_, inner))
        v->addWidget(logo);
    auto* title = new QLabel(quendal::tr("{app} Server Konfiguration"), inner);
    title->setAlignment(Qt::AlignCenter);
    title->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: bold; color: %1;").arg(text_color));
    v->addWidget(title);
    auto* hint = new QLabel(quendal::tr("Hier können Sie Server-IP-Adressen für lokale und VPN-Verbindungen hinterlegen.\n"
                                        "Diese werden beim Start automatisch geprüft."),
                            inner);
    hint->setAlignment(Qt::AlignCenter);
    hint->setWordWrap(true);
    hint->setStyleSheet(QStringLiteral("color: #7f8c8d;"));
    v->addWidget(hint);

    // Holds text_color by reference, which is fine because it is called only while this
    // constructor runs.
    const auto section = [inner, v, &text_color](const QString& text) {
        auto* l = new QLabel(text, inner);
        l->setStyleSheet(QStringLiteral("font-weight: 600; color: %1;").arg(text_color));
        v->addWidget(l);
    };
    section(quendal::tr("Aktuelle Verbindung"));
    connection_ = new QLabel(inner);
    connection_->setObjectName(QStringLiteral("currentConnection"));
    connection_->setTextFormat(Qt::PlainText);
    // Taken from the configured base URL, as it was when the page was opened; the label is not
    // updated by the tests below.
    const QString shown = workstation::connection_shown(config::base_url());
    if (!shown.isEmpty()) {
        connection_->setText(QStringLiteral("🟢 Verbunden mit: ") + shown);
        connection_->setStyleSheet(QStringLiteral("color: #27ae60; font-weight: bold; background: %1; padding: 8px; "
                                                  "border-radius: 6px;")
                                       .arg(dark ? QStringLiteral("#1e2a1e") : QStringLiteral("#e8f5e9")));
    } else {
        connection_->setText(QStringLiteral("🔴 Keine Verbindung"));
        connection_->setStyleSheet(QStringLiteral("color: #e74c3c; font-weight: bold; background: %1; padding: 8px; "
                                                  "border-radius: 6px;")
                                       .arg(dark ? QStringLiteral("#2a1e1e") : QStringLiteral("#ffebee")));
    }
    v->addWidget(connection_);

    const QString test_style = QStringLiteral(
        "QPushButton { background: #555555; color: white; font-size: 13px; font-weight: 600; border-radius: 6px;"
        " padding: 6px 14px; } QPushButton:hover { background: #666666; } QPushButton:pressed { background: #444444; }"
        " QPushButton:disabled { background: #999999; }");
    // Builds the row for one address and stores its widgets in the given Kind, through which the
    // test and the save find them later. It captures by reference and is used only within the
    // constructor; the click handler gets its own copy of `kind`, since it outlives both.
    const auto address_block = [&](Kind& k, const QString& kind, const QString& heading_text, const QString& label,
                                   const QString& placeholder, const QString& file, const char* config_key) {
        section(heading_text);
        auto* row = new QHBoxLayout();
        row->addWidget(new QLabel(label, inner));
        k.edit = new QLineEdit(inner);
        k.edit->setObjectName(kind + QStringLiteral("Address"));
        k.edit->setPlaceholderText(placeholder);
        const QString stored = read_address(file);
        if (!stored.isEmpty()) {
            k.edit->setText(stored);
            // Brings the configuration in line with the file. Without a stored address the
            // configured value is left as it is.
            config::update_config({{QString::fromLatin1(config_key), stored}});
        }
        row->addWidget(k.edit, 1);
        k.test = new QPushButton(quendal::tr("Verbindung testen"), inner);
        k.test->setStyleSheet(test_style);
        connect(k.test, &QPushButton::clicked, this, [this, kind] { test_server_connection(kind); });
        row->addWidget(k.test);
        v->addLayout(row);
        k.status = new QLabel(inner);
        k.status->setObjectName(kind + QStringLiteral("Status"));
        k.status->setWordWrap(true);
        v->addWidget(k.status);
    };
    address_block(local_, QStringLiteral("local"), quendal::tr("Lokale Verbindung"),
                  quendal::tr("Server-IP-Adresse (Lokal)"), quendal::tr("z.B. 192.168.1.100"),
                  discovery::local_server_file(), "local_server_ip");
    address_block(vpn_, QStringLiteral("vpn"), quendal::tr("VPN Verbindung (nur falls kein Fernzugriff)"),
                  quendal::tr("Server-IP-Adresse (VPN)"), quendal::tr("z.B. 10.0.0.100"), discovery::vpn_server_file(),
                  "vpn_server_ip");

    auto* port = new QLabel(quendal::tr("Standard-Port: 8000"), inner);
    port->setStyleSheet(QStringLiteral("font-size: 11px; font-style: italic; color: #7f8c8d;"));
    v->addWidget(port);

    // Remote access is an extra on this page. If its widget can't be built, remote_ stays null and
    // the addresses can still be edited and saved.
    try {
        remote_ = new RemoteAccessWidget(inner);
        v->addSpacing(12);
        v->addWidget(remote_);
    } catch (const std::exception& e) {
        remote_ = nullptr;
        workstation_pages_log().warning(QStringLiteral("[Settings] Fernzugriff-Bereich nicht verfügbar: ") + fail_reason(e));
    }
    v->addStretch();
    scroll->setWidget(inner);
    outer->addWidget(scroll, 1);

    save_ = new QPushButton(quendal::tr("Speichern"), this);
    connect(save_, &QPushButton::clicked, this, &ServerPage::serverupdate);
    outer->addWidget(save_, 0, Qt::AlignRight);
}

// Everything but "vpn" means the local address, so a misspelt kind ends up there without an error.
const ServerPage::Kind& ServerPage::kind_of(const QString& kind) const
{
    return kind == QLatin1String("vpn") ? vpn_ : local_;
}

QLineEdit* ServerPage::address(const QString& kind) const
{
    return kind_of(kind).edit;
}

QLabel* ServerPage::status(const QString& kind) const
{
    return kind_of(kind).status;
}

QPushButton* ServerPage::test_button(const QString& kind) const
{
    return kind_of(kind).test;
}

void ServerPage::show_status(const QString& kind, const workstation::StatusLine& line)
{
    set_coloured(kind_of(kind).status, line.text, line.color, line.bold);
}

// Tests the address as typed, saved or not. An empty or refused one ends at once; otherwise a
// worker asks the host and the callback shows the result. test_finished() is emitted on all these
// ways, so a listener isn't left waiting while the page exists.
void ServerPage::test_server_connection(const QString& kind)
{
    const Kind& k = kind_of(kind);
    const QString host = k.edit->text().trimmed();
    if (host.isEmpty()) {
        show_status(kind, {quendal::tr("Bitte geben Sie eine IP-Adresse ein."), QStringLiteral("#e67e22")});
        Q_EMIT test_finished(kind);
        return;
    }
    // Only a bare address goes into the URL.
    if (!discovery::is_valid_host(host)) {
        show_status(kind, workstation::refused_address());
        Q_EMIT test_finished(kind);
        return;
    }
    show_status(kind, {quendal::tr("Verbindung wird getestet..."), QStringLiteral("#3498db")});
    // Locks just the button of this address; the other one can be tested at the same time.
    k.test->setEnabled(false);
    const std::chrono::milliseconds timeout(interval_ms(workstation::CONNECTION_TEST_TIMEOUT, 5000));
    QPointer<ServerPage> self(this);
    WorkerKeeper::instance().run<discovery::Probe>(
        this, [host, timeout] { return discovery::probe_identity(host, timeout, discovery::port()); },
        [self, kind](discovery::Probe probe) {
            if (!self)
                return;
            // Fetched again through `self`, as the reference `k` belongs to a call that has long
            // returned.
            self->kind_of(kind).test->setEnabled(true);
            self->show_status(kind, workstation::test_result(probe));
            Q_EMIT self->test_finished(kind);
        });
}

// Saves both addresses in two passes: first both are checked, then each is written to its file and
// copied into the configuration. An empty field is allowed and clears the stored address. The
// dialog is accepted only when both writes succeeded.
void ServerPage::serverupdate()
{
    const QString local = local_.edit->text().trimmed();
    const QString vpn = vpn_.edit->text().trimmed();
    // Both checked before either is written: nothing half saved.
    bool refused = false;
    // Goes on after a refused address, so that with two bad ones both rows show the reason.
    for (const auto& [kind, host] : {std::pair{QStringLiteral("local"), local}, std::pair{QStringLiteral("vpn"), vpn}}) {
        if (!host.isEmpty() && !discovery::is_valid_host(host)) {
            show_status(kind, workstation::refused_address());
            refused = true;
        }
    }
    if (refused)
        return;

    struct Entry {
        QString host;
        QString file;
        const char* config_key;
        const char* failure;
    };
    // The failure texts are only marked for translation here and translated when shown, after
    // which the error takes the place of {0}.
    const Entry entries[] = {
        {local, discovery::local_server_file(), "local_server_ip",
         tr_noop("Fehler beim Speichern der lokalen Server-IP:\n{0}")},
        {vpn, discovery::vpn_server_file(), "vpn_server_ip", tr_noop("Fehler beim Speichern der VPN Server-IP:\n{0}")},
    };
    for (const Entry& e : entries) {
        QString error;
        if (!workstation::store_address(e.file, e.host, &error)) {
            settings_host::show_message(this, quendal::tr("Fehler"),
                                        quendal::tr(e.failure).replace(QStringLiteral("{0}"), error),
                                        QStringLiteral("critical"));
            return;
        }
        // Follows the file, so after a failed write the configuration keeps its former value.
        config::update_config({{QString::fromLatin1(e.config_key), e.host}});
    }
    settings_host::show_message(this, quendal::tr("Server-Konfiguration"),
                                quendal::tr("Server-IPs erfolgreich lokal gespeichert!"));
    settings_host::accept_dialog(this);
}

// Makes the three pages known under their settings keys. The registry gets factories, so a page
// and its server read begin only when it is opened.
void register_workstation_pages()
{
    Registry& r = Registry::instance();
    r.add(Host::SettingsPage, keys::settings::kLokal,
          [](QWidget* parent, const QVariantMap& args) -> QWidget* { return new WorkstationPage(parent, args); });
    r.add(Host::SettingsPage, keys::settings::kAutoscan,
          [](QWidget* parent, const QVariantMap& args) -> QWidget* { return new AutoScanPage(parent, args); });
    r.add(Host::SettingsPage, keys::settings::kServer,
          [](QWidget* parent, const QVariantMap& args) -> QWidget* { return new ServerPage(parent, args); });
}

} // namespace quendal
