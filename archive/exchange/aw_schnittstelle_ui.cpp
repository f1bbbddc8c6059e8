#include "archive/exchange/aw_schnittstelle_ui.h"

#include "archive/exchange/aw_api.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/net/urlcodec.h"
#include "core/registry.h"
#include "core/registry_keys.h"
#include "core/settings_host.h"
#include "core/ui/dialogs.h"
#include "core/worker_keeper.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

namespace quendal::aw {

namespace {

QString fill(QString text, const QString& a, const QString& b = {}, const QString& c = {})
{
    text.replace(QStringLiteral("{0}"), a);
    if (!b.isNull())
        text.replace(QStringLiteral("{1}"), b);
    if (!c.isNull())
        text.replace(QStringLiteral("{2}"), c);
    return text;
}

QLabel* grey(const QString& text)
{
    auto* l = new QLabel(text);
    l->setWordWrap(true);
    l->setStyleSheet(QStringLiteral("color: grey;"));
    return l;
}

} // namespace

std::optional<QList<qint64>> parse_patnums(const QString& text)
{
    QString t = text;
    t.replace(QLatin1Char(';'), QLatin1Char(','));
    QList<qint64> out;
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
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

QString password_problem(const QString& first, const QString& second)
{
    if (first.size() < 8 || first != second)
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
    purpose_->addItem(quendal::tr("Archivierung"), QStringLiteral("archivierung"));
    purpose_->addItem(quendal::tr("Wechsel des Praxissystems"), QStringLiteral("wechsel"));
    fl->addRow(quendal::tr("Zweck:"), purpose_);
    version_ = new QComboBox;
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
    table_->horizontalHeader()->setStretchLastSection(true);
    dl->addWidget(table_);
    auto* brow = new QHBoxLayout;
    auto* save = new QPushButton(quendal::tr("Speichern unter …"));
    auto* del = new QPushButton(quendal::tr("Auf dem Server löschen"));
    brow->addWidget(save);
    brow->addWidget(del);
    brow->addStretch();
    dl->addLayout(brow);
    lay->addWidget(done);

    watcher_ = new _JobWatcher(this, bar_, status_, [this](const QJsonObject& s) { job_done(s); });
    connect(start_, &QPushButton::clicked, this, &_ExportTab::start_export);
    connect(save, &QPushButton::clicked, this, &_ExportTab::save_selected);
    connect(del, &QPushButton::clicked, this, &_ExportTab::delete_selected);
}

void _ExportTab::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!info_loaded_)
        load_info();
}

void _ExportTab::load_info()
{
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
             QString::number(qint64(est.value(QStringLiteral("patients")).toDouble(0))),
             QString::number(qint64(est.value(QStringLiteral("documents")).toDouble(0))), _mb(est.value(QStringLiteral("bytes"))))
        + QLatin1Char(' ')
        + fill(quendal::tr("Platz auf dem Server: nötig etwa {0}, frei {1}."), _mb(est.value(QStringLiteral("needed_bytes"))),
               _mb(est.value(QStringLiteral("free_bytes")))));
    const bool zip = info.value(QStringLiteral("zip_password")).toBool(false);
    protect_->setEnabled(zip);
    protect_->setToolTip(zip ? QString() : quendal::tr("Dem Server fehlt die Komponente für verschlüsselte ZIP-Dateien."));
    load_list();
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
            table_->setRowCount(0);
            if (!r.ok)
                return;
            for (const QJsonValue& v : r.data.value(QStringLiteral("exports")).toArray()) {
                const QJsonObject e = v.toObject();
                QString scope = e.value(QStringLiteral("scope")).toString() == QLatin1String("V") ? quendal::tr("Vollständig")
                                                                                                 : quendal::tr("Eingeschränkt");
                const QJsonValue n = e.value(QStringLiteral("counts")).toObject().value(QStringLiteral("Patienten"));
                if (!n.isUndefined() && !n.isNull())
                    scope += fill(quendal::tr(", {0} Patienten"), QString::number(qint64(n.toDouble(0))));
                const int row = table_->rowCount();
                table_->insertRow(row);
                const QStringList cells{e.value(QStringLiteral("name")).toString(), e.value(QStringLiteral("by")).toString(), scope,
                                        _mb(e.value(QStringLiteral("size"))),
                                        e.value(QStringLiteral("password")).toBool() ? quendal::tr("ja") : quendal::tr("nein")};
                for (int c = 0; c < cells.size(); ++c)
                    table_->setItem(row, c, new QTableWidgetItem(cells[c]));
            }
        });
}

std::optional<QJsonObject> _ExportTab::export_body()
{
    QJsonObject body{{QStringLiteral("addressbook"), addressbook_->isChecked()},
                     {QStringLiteral("purpose"), purpose_->currentData().toString()},
                     {QStringLiteral("version"), version_->currentText()}};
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
    const std::optional<QJsonObject> body = export_body();
    if (!body)
        return;
    // The password leaves the page with the request; nothing keeps it.
    pw1_->clear();
    pw2_->clear();
    start_->setEnabled(false);
    WorkerKeeper::instance().run<CallResult>(
        this, [b = *body] { return _call("POST", QStringLiteral("admin/aw/export"), QJsonValue(b)); },
        [this](CallResult r) {
            if (!r.ok) {
                start_->setEnabled(true);
                settings_host::show_message(this, quendal::tr("Export"), r.error, QStringLiteral("warning"));
                return;
            }
            watcher_->start();
        });
}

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
        text += QStringLiteral("\n\n") + fill(quendal::tr("{0} Hinweise (stehen auch im Report):"), QString::number(warnings.size()));
        for (int i = 0; i < warnings.size() && i < 8; ++i)
            text += QLatin1Char('\n') + warnings[i].toString();
    }
    settings_host::show_message(this, quendal::tr("Export"), text);
    settings_host::show_message(this, quendal::tr("Datenschutz"), info_.value(QStringLiteral("privacy_note")).toString());
    save_export(name);
}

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
    bar_->setRange(0, 0);
    bar_->show();
    auto* d = new _Download(QStringLiteral("admin/aw/exports/") + encode_segment(name), target, this);
    connect(d, &_Download::progress, this,
            [this](qint64 mib) { status_->setText(fill(quendal::tr("Speichern … {0} MB"), QString::number(mib))); });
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
    WorkerKeeper::instance().run<CallResult>(
        this, [name] { return _call("DELETE", QStringLiteral("admin/aw/exports/") + encode_segment(name)); },
        [this](CallResult r) {
            if (!r.ok)
                settings_host::show_message(this, quendal::tr("Export löschen"), r.error, QStringLiteral("warning"));
            load_list();
        });
}

// ---- the page

AwSchnittstelleUI::AwSchnittstelleUI(QWidget* parent) : QWidget(parent)
{
    auto* lay = new QVBoxLayout(this);
    auto* title = new QLabel(quendal::tr("Archiv- und Wechselschnittstelle (KBV)"));
    title->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: bold;"));
    lay->addWidget(title);
    auto* tabs = new QTabWidget;
    export_ = new _ExportTab;
    tabs->addTab(export_, quendal::tr("Export"));
    lay->addWidget(tabs, 1);
}

void register_exchange()
{
    Registry::instance().add(Host::SettingsPage, keys::settings::kDatenaustausch,
                             [](QWidget* parent, const QVariantMap&) -> QWidget* { return new AwSchnittstelleUI(parent); });
}

} // namespace quendal::aw
