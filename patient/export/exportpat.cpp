/*
 * Dialog that finds a patient, takes a target folder and runs the export behind a progress window.
 * Typing a number or name fills the hit table, and a click on a hit loads its record.
 * start_export() goes ahead only if that record belongs to the number now in the field, since the
 * record names the sub-folder. It then creates the folder and starts an ExportThread, whose
 * signals drive the progress window. on_finished() clears both away and, after a success,
 * remembers the folder and closes the dialog.
 */
#include "patient/export/exportpat.h"

#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/net/shared_reads.h"
#include "core/ui/failure_label.h"
#include "core/net/urlcodec.h"
#include "core/shell/appearance.h"
#include "core/ui/dialogs.h"
#include "patient/export/export_run.h"

#include <QCheckBox>
#include <QDate>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QIcon>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QShortcut>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace quendal {

namespace {

// The birth date of a hit as DD.MM.YYYY; empty when it does not split into
// year, month and day.
QString hit_birthday(const QJsonValue& value)
{
    // "1980-03-07T00:00:00" loses everything from the "T" on, splits into three numbers and
    // becomes "07.03.1980".
    const QStringList parts = json_text(value).section(QLatin1Char('T'), 0, 0).split(QLatin1Char('-'));
    if (parts.size() != 3)
        return {};
    bool y = false, m = false, d = false;
    const int year = parts[0].toInt(&y), month = parts[1].toInt(&m), day = parts[2].toInt(&d);
    if (!y || !m || !d)
        return {};
    return QStringLiteral("%1.%2.%3")
        .arg(day, 2, 10, QLatin1Char('0'))
        .arg(month, 2, 10, QLatin1Char('0'))
        .arg(year, 4, 10, QLatin1Char('0'));
}

// The item has no parent; the table takes ownership with setItem(). Leaving out the editable flag
// keeps the cell read-only.
QTableWidgetItem* cell(const QString& text, Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter)
{
    auto* item = new QTableWidgetItem(text);
    item->setTextAlignment(align);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    return item;
}

bool is_digits(const QString& text)
{
    // Without this test the loop would run zero times and call an empty text a number.
    if (text.isEmpty())
        return false;
    for (const QChar c : text)
        if (!c.isDigit())
            return false;
    return true;
}

} // namespace

ExportPatient::ExportPatient(const QString& patnum, QWidget* parent) : QDialog(parent)
{
    // close() also destroys the dialog, so it has to live on the heap, and nothing may use it once
    // the deferred deletion has run.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(quendal::tr("{app} - Patienten exportieren"));
    setMinimumWidth(800);
    setMaximumHeight(700);

    auto* layout = new QVBoxLayout(this);
    auto* header = new QLabel(quendal::tr("Patienten exportieren"), this);
    QFont hf = header->font();
    hf.setPointSize(hf.pointSize() + 6);
    hf.setBold(true);
    header->setFont(hf);
    layout->addWidget(header);

    auto* grid = new QGridLayout;
    number_ = new QLineEdit(this);
    number_->setPlaceholderText(quendal::tr("Nummer eingeben..."));
    name_ = new QLineEdit(this);
    name_->setReadOnly(true);
    prename_ = new QLineEdit(this);
    prename_->setReadOnly(true);
    folder_ = new QLineEdit(this);
    folder_->setReadOnly(true);
    folder_->setPlaceholderText(quendal::tr("Pfad wählen..."));
    folder_button_ = new QToolButton(this);
    folder_button_->setFixedSize(40, 40);
    folder_button_->setIcon(QIcon(appearance::themed_image(QStringLiteral("book.svg"))));
    folder_button_->setToolTip(quendal::tr("Ziel-Verzeichnis wählen"));
    folder_button_->setAccessibleName(quendal::tr("Ziel-Verzeichnis wählen"));
    grid->addWidget(new QLabel(quendal::tr("Patientenummer"), this), 0, 0);
    grid->addWidget(number_, 0, 1, 1, 2);
    grid->addWidget(new QLabel(quendal::tr("Name"), this), 1, 0);
    grid->addWidget(name_, 1, 1, 1, 2);
    grid->addWidget(new QLabel(quendal::tr("Vorname"), this), 2, 0);
    grid->addWidget(prename_, 2, 1, 1, 2);
    grid->addWidget(new QLabel(quendal::tr("Zielverzeichnis"), this), 3, 0);
    grid->addWidget(folder_, 3, 1);
    grid->addWidget(folder_button_, 3, 2);
    layout->addLayout(grid);

    auto* group = new QGroupBox(quendal::tr("Suchergebnisse"), this);
    auto* gl = new QVBoxLayout(group);
    hits_ = new QTableWidget(0, 3, group);
    hits_->setMinimumHeight(250);
    hits_->horizontalHeader()->hide();
    hits_->verticalHeader()->hide();
    hits_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    hits_->setSelectionBehavior(QAbstractItemView::SelectRows);
    hits_->setSelectionMode(QAbstractItemView::SingleSelection);
    hits_->setColumnWidth(0, 100);
    hits_->setColumnWidth(2, 120);
    hits_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    ascending_ = new QCheckBox(quendal::tr("Aufsteigend sortieren"), group);
    ascending_->setChecked(true);
    search_failure_ = quendal::failure_label(group);
    gl->addWidget(search_failure_);
    gl->addWidget(hits_);
    gl->addWidget(ascending_);
    layout->addWidget(group);

    export_ = new QPushButton(quendal::tr("Exportieren"), this);
    export_->setFixedHeight(42);
    layout->addWidget(export_);

    // textChanged also fires for setText(), so a number set by code starts a search too unless the
    // signals are blocked, as load_patient() does.
    connect(number_, &QLineEdit::textChanged, this, &ExportPatient::search);
    connect(hits_, &QTableWidget::cellClicked, this, [this](int row, int) { choose_hit(row); });
    connect(ascending_, &QCheckBox::clicked, this, [this](bool checked) {
        hits_->sortItems(0, checked ? Qt::AscendingOrder : Qt::DescendingOrder);
    });
    connect(folder_button_, &QToolButton::clicked, this, &ExportPatient::choose_folder);
    connect(export_, &QPushButton::clicked, this, &ExportPatient::start_export);
    auto* close = new QShortcut(QKeySequence(QStringLiteral("Ctrl+W")), this);
    connect(close, &QShortcut::activated, this, &QDialog::close);

    folder_->setText(QDir::toNativeSeparators(patient_export::load_last_path()));
    // A dialog opened without a number starts with empty fields and waits for a search.
    if (!patnum.trimmed().isEmpty())
        load_patient(patnum.trimmed());
}

void ExportPatient::search(const QString& text)
{
    // Cleared before any early return, so a text that is too short or a failed search never leaves
    // the hits of an earlier text on show.
    hits_->setRowCount(0);
    // A single digit such as "7" already searches, while a name needs two characters.
    const qsizetype minimum = is_digits(text) ? 1 : 2;
    if (text.size() < minimum)
        return;
    const servcon::ApiReply answer =
        servcon::send_request("GET", QStringLiteral("pat/") + encode_segment(text)).expect(servcon::Expect::Array);
    // A failed search is no "nobody of that name".
    search_failure_->setVisible(!answer.ok);
    if (!answer.ok) {
        search_failure_->setText(answer.error());
        return;
    }
    // With sorting on, the table could move the row as soon as column 0 is set, and name and birth
    // date would land in a different row.
    hits_->setSortingEnabled(false);
    for (const QJsonValue& v : answer.value.toArray()) {
        const QJsonObject p = v.toObject();
        const int row = hits_->rowCount();
        hits_->insertRow(row);
        hits_->setItem(row, 0, cell(json_text(p.value(QStringLiteral("patnum")))));
        hits_->setItem(row, 1,
                       cell(json_text(p.value(QStringLiteral("name"))) + QStringLiteral(", ") +
                            json_text(p.value(QStringLiteral("prename")))));
        const QString birthday = hit_birthday(p.value(QStringLiteral("birthday")));
        hits_->setItem(row, 2,
                       cell(birthday.isEmpty() ? quendal::tr("Geburtsdatum falsch") : birthday,
                            Qt::AlignRight | Qt::AlignVCenter));
    }
    // One sort after the last row. The checkbox later sorts the same rows again without another
    // request.
    hits_->sortItems(0, ascending_->isChecked() ? Qt::AscendingOrder : Qt::DescendingOrder);
}

void ExportPatient::choose_hit(int row)
{
    const QTableWidgetItem* item = hits_->item(row, 0);
    if (!item)
        return;
    // The text is copied first because setText() below triggers search(), which empties the table
    // and deletes `item`.
    const QString patnum = item->text();
    number_->setText(patnum);
    load_patient(patnum);
}

void ExportPatient::load_patient(const QString& patnum)
{
    const shared::PatientRead read = shared::read_patient(patnum);
    // A failed read is no unknown patient: it says why (nothing can be
    // exported under a name never read).
    search_failure_->setVisible(read.failed());
    if (read.failed())
        search_failure_->setText(read.error);
    const QJsonObject record = read.record;
    if (number_->text() != patnum) {
        // Without the block, setting the number would start a search. This matters for the
        // constructor; choose_hit() has already put the number into the field.
        QSignalBlocker block(number_);
        number_->setText(patnum);
    }
    record_ = record;
    // Remembers which number `record_` belongs to. It stays empty when no record came back, and as
    // start_export() refuses an empty number, the two can never match then.
    record_patnum_ = record.isEmpty() ? QString() : patnum;
    name_->setText(json_text(record.value(QStringLiteral("name"))));
    prename_->setText(json_text(record.value(QStringLiteral("prename"))));
}

void ExportPatient::choose_folder()
{
    const QString chosen = dialogs::choose_folder(this, quendal::tr("Ziel-Verzeichnis wählen"), folder_->text());
    // An empty result leaves the folder chosen before in place.
    if (!chosen.isEmpty())
        folder_->setText(QDir::toNativeSeparators(chosen));
}

void ExportPatient::start_export()
{
    // There is one `worker_` and one `progress_`; a second run would overwrite both while the
    // first still reports to them.
    if (running())
        return;
    const QString patnum = number_->text().trimmed();
    if (patnum.isEmpty()) {
        msg::critical(this, quendal::tr("Fehler"), quendal::tr("Patientennummer darf nicht leer sein."));
        return;
    }
    if (folder_->text().isEmpty()) {
        msg::critical(this, quendal::tr("Fehler"), quendal::tr("Verzeichnis darf nicht leer sein."));
        return;
    }
    // The sub-folder is named from the record read for this very number.
    const QString sub = record_patnum_ == patnum ? patient_export::subfolder_name(record_) : QString();
    // Also reached when the number was edited after loading: with a record read for "12" and "123"
    // in the field, the export stops here instead of putting the files of one patient into the
    // folder of another.
    if (sub.isEmpty()) {
        msg::critical(this, quendal::tr("Fehler"), quendal::tr("Bitte zuerst einen Patienten auswählen."));
        return;
    }
    // The field shows the path with native separators, whereas Qt paths use "/".
    const QString folder = QDir::fromNativeSeparators(folder_->text());
    const QString target = QDir(folder).filePath(sub);
    const QFileInfo info(target);
    if (info.isDir()) {
        const QString text = quendal::tr("Das Verzeichnis \"{0}\" existiert bereits.").replace(QStringLiteral("{0}"), sub) +
                             QLatin1Char('\n') + quendal::tr("Möchten Sie die Dateien dort hinzufügen/überschreiben?");
        // Agreeing means that documents of the same name are replaced, because run() keeps names
        // apart only within one run. Other files in the folder stay.
        if (!msg::ask(this, quendal::tr("Verzeichnis existiert"), text, QMessageBox::No))
            return;
    } else if (info.exists() || info.isSymLink()) {
        // isSymLink() catches a link whose target is gone, for which exists() is false although
        // the name is in use.
        msg::critical(this, quendal::tr("Fehler"),
                      quendal::tr("Ein Datei mit dem Namen \"{0}\" existiert bereits.").replace(QStringLiteral("{0}"), sub));
        return;
    } else if (!QDir().mkpath(target)) {
        // mkpath() creates missing parents as well, so a chosen folder that has disappeared
        // meanwhile is made again and is no error by itself.
        msg::critical(this, quendal::tr("Fehler"),
                      quendal::tr("Das Verzeichnis \"{0}\" konnte nicht angelegt werden.").replace(QStringLiteral("{0}"), sub));
        return;
    }

    // The parent is kept, not `target`; otherwise the next patient's folder would be proposed
    // inside this one.
    export_folder_ = folder;
    auto* progress = new QProgressDialog(this);
    progress_ = progress;
    progress->setWindowTitle(quendal::tr("Export läuft"));
    progress->setLabelText(quendal::tr("Export wird vorbereitet..."));
    progress->setCancelButtonText(QStringLiteral("Abbrechen"));
    progress->setWindowModality(Qt::WindowModal);
    progress->setMinimumWidth(400);
    // By default the window resets and hides when the value reaches the maximum, which happens
    // after the last file and before `finished` is handled.
    progress->setAutoClose(false);
    progress->setAutoReset(false);
    progress->setMinimumDuration(0);
    // A range of 0 to 0 shows a busy bar until the first progress signal brings the real total.
    progress->setRange(0, 0);
    progress->show();

    // As a child of the dialog the object goes away with it, and signals still under way are
    // dropped; the copy job holds its own data.
    auto* worker = new ExportThread(target, patnum, record_, this);
    worker_ = worker;
    connect(worker, &ExportThread::progress, this, [this](int current, int total) {
        if (progress_) {
            // The maximum comes first: at the first call the range is still 0 to 0, and a value of
            // 1 would lie outside it.
            progress_->setMaximum(total);
            // In a modal progress window setValue() processes pending events, so other slots may
            // run inside this call; nothing uses `progress_` after it.
            progress_->setValue(current);
        }
    });
    connect(worker, &ExportThread::status, this, [this](const QString& text) {
        if (progress_)
            progress_->setLabelText(text);
    });
    connect(worker, &ExportThread::finished, this, &ExportPatient::on_finished);
    connect(progress, &QProgressDialog::canceled, worker, &ExportThread::cancel);
    // run() turns exceptions into a message, so a failure too comes back through `finished`, where
    // the button is enabled again.
    export_->setEnabled(false);
    worker->start();
}

void ExportPatient::on_finished(bool success, const QString& message)
{
    // This slot runs inside a signal of the worker, so deleting it directly would destroy the
    // sender during its own emit.
    if (worker_)
        worker_->deleteLater();
    worker_ = nullptr;
    if (progress_) {
        // Closing a QProgressDialog emits canceled(), which reaches the worker's cancel(). That
        // has no effect, as the run is over and the worker lives until the event loop deletes it.
        progress_->close();
        progress_->deleteLater();
    }
    export_->setEnabled(true);
    // A cancelled run or one with failed files arrives here as well; the message carries the
    // details, and the dialog closes all the same.
    if (success) {
        patient_export::save_last_path(export_folder_);
        msg::info(this, message, quendal::tr("Abgeschlossen"));
        // Emitted before close(), which starts the deletion of the dialog.
        Q_EMIT export_finished(true);
        close();
        return;
    }
    // The dialog stays open with its entries for another try, and the folder is not remembered.
    msg::critical(this, quendal::tr("Fehler"), message);
    Q_EMIT export_finished(false);
}

} // namespace quendal
