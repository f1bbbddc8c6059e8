/*
 * Lets the user pick local files in a tree and sends them to the server one at a time, each after
 * a dialog for optional metadata. upload_paths() fills queue_ and next() works it off: it passes
 * over files it cannot send, starts a worker for the first one it can and returns. The worker's
 * result reaches uploaded(), which reports it and calls next() again. running_ stays true along
 * this whole chain and keeps a second one out. A file whose earlier send got no answer is looked
 * for on the server first and sent again only if it is absent there.
 */
#include "archive/intake/upload_tab.h"

#include "archive/intake/scanwatch.h"
#include "archive/intake/upload_look.h"

#include "core/console.h"
#include "core/clock.h"
#include "core/i18n/i18n.h"
#include "core/process/logging.h"
#include "core/messages.h"
#include "core/registry.h"
#include "core/net/servcon.h"
#include "core/registry_keys.h"
#include "core/ui/dialogs.h"
#include "core/wheel_guard.h"

#include <QComboBox>
#include <QDateTime>
#include <QHash>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLocale>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSet>
#include <QTreeView>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <cstdio>

namespace quendal {

// What the worker of one upload found.
struct UploadResult {
    // Keeps its default when the look ended the upload, since nothing was sent then; uploaded()
    // therefore reads found and look_error beside it.
    servcon::UploadReply reply;
    QString found;      // the look found it stored under this name
    QString look_error; // the look could not be made: nothing was sent
    QString patnum;     // where it went (or was looked for)
};

namespace {

const Logger upload_tab_logger("quendal.upload");


// The status bar is reached through a registered service; while none is registered the text is
// dropped and the upload goes on.
void show_status(const QString& text)
{
    if (const auto fn = Registry::instance().service<std::function<void(const QString&)>>(
            keys::service::kStatusMessage))
        (*fn)(status_message(text));
}

// Sizes and dates in the interface's language: the plain model writes them
// in the system's ("586 bytes", "16 Dec 2026") beside translated headers.
class LocalisedFileModel : public QFileSystemModel {
public:
    using QFileSystemModel::QFileSystemModel;

    // Only the display text of column 1 (size) and column 3 (date modified) is replaced; other
    // roles and columns come from the base class. A folder gets an empty size.
    QVariant data(const QModelIndex& index, int role) const override
    {
        if (role == Qt::DisplayRole && index.isValid() && (index.column() == 1 || index.column() == 3)) {
            const QLocale locale = i18n::current_locale();
            if (index.column() == 1)
                return isDir(index) ? QString() : locale.formattedDataSize(size(index));
            return locale.toString(lastModified(index), QLocale::ShortFormat);
        }
        return QFileSystemModel::data(index, role);
    }

    // A heading cut by a narrow tree is shown whole as tooltip.
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        if (role == Qt::ToolTipRole)
            role = Qt::DisplayRole;
        return QFileSystemModel::headerData(section, orientation, role);
    }
};

// Turns "pdf" into "*.pdf". The tree and the check in next() draw on the same list, so a type
// added to accepted_extensions() is both shown and let through.
QStringList name_filters()
{
    QStringList filters;
    for (const QString& ext : accepted_extensions())
        filters << QStringLiteral("*.") + ext;
    return filters;
}

} // namespace

const QStringList& accepted_extensions()
{
    static const QStringList exts{"pdf", "odt", "ods", "odp", "docx", "doc", "xlsx", "xls", "pptx", "ppt", "jpg",
                                  "jpeg", "png", "gif", "bmp", "tiff", "tif", "webp", "txt", "rtf", "csv"};
    return exts;
}

// ---- metadata dialog

UploadMetadataDialog::UploadMetadataDialog(const QString& file_path, QWidget* parent) : unsaved::InputDialog(parent)
{
    setWindowTitle(quendal::tr("Upload: {0}").replace(QLatin1String("{0}"), QFileInfo(file_path).fileName()));
    setMinimumWidth(420);
    setModal(true);

    auto* layout = new QVBoxLayout(this);
    auto* heading = new QLabel(quendal::tr("Metadaten (optional)"), this);
    QFont f = heading->font();
    f.setBold(true);
    heading->setFont(f);
    layout->addWidget(heading);

    auto* grid = new QGridLayout;
    int row = 0;
    // Puts a label and its field into the next grid row. row is captured by reference and moves on
    // with each call, so the order of the calls is the order on screen.
    const auto add = [&](const QString& label, QWidget* w) {
        auto* l = new QLabel(label, this);
        l->setTextFormat(Qt::PlainText);
        grid->addWidget(l, row, 0, Qt::AlignTop);
        grid->addWidget(w, row, 1);
        ++row;
    };

    direction_ = new QComboBox(this);
    direction_->addItems({quendal::tr("von"), quendal::tr("An")});
    // The visible text follows the interface's language, the item data does not. collect() sends
    // the data, so the record holds the same word in each language.
    direction_->setItemData(0, QStringLiteral("von"));
    direction_->setItemData(1, QStringLiteral("An"));
    add(quendal::tr("von/an"), direction_);

    source_ = new QComboBox(this);
    source_->addItems({QStringLiteral("E-Mail"), QStringLiteral("Scan"), QStringLiteral("FAX")});
    add(quendal::tr("Quelle"), source_);

    client_ = new QLineEdit(this);
    client_->setPlaceholderText(quendal::tr("z.B. Kardiologische Praxis Dr. Beispiel"));
    add(quendal::tr("Absender/\nEmpfänger"), client_);

    patnum_ = new QLineEdit(this);
    patnum_->setPlaceholderText(quendal::tr("Optional"));
    add(quendal::tr("Patientennr."), patnum_);

    specialty_ = new QComboBox(this);
    // The blank entry comes first and is thereby the current one; left alone, it makes collect()
    // omit the specialty.
    specialty_->addItem(QString());
    specialty_->addItem(QStringLiteral("Sonstiges"));
    add(quendal::tr("Fachrichtung"), specialty_);

    diagnosis_ = new QPlainTextEdit(this);
    diagnosis_->setMaximumHeight(60);
    diagnosis_->setPlaceholderText(quendal::tr("Diagnose(n)..."));
    add(quendal::tr("Diagnose"), diagnosis_);

    icd_ = new QLineEdit(this);
    icd_->setPlaceholderText(quendal::tr("z.B. J06.9, I10, E11.90 (kommasepariert)"));
    add(quendal::tr("ICD-10"), icd_);

    notes_ = new QPlainTextEdit(this);
    notes_->setMaximumHeight(60);
    notes_->setPlaceholderText(quendal::tr("Kurzbeschreibung..."));
    add(quendal::tr("Anmerkungen"), notes_);
    layout->addLayout(grid);

    auto* buttons = new QHBoxLayout;
    info_ = new QPushButton(quendal::tr("KI-Info"), this);
    info_->setToolTip(quendal::tr("KI-Verschlagwortung erfolgt automatisch nach Upload auf dem Server"));
    without_ = new QPushButton(quendal::tr("Ohne Metadaten"), this);
    without_->setToolTip(quendal::tr("Datei ohne Metadaten hochladen"));
    with_ = new QPushButton(quendal::tr("Mit Metadaten hochladen"), this);
    with_->setDefault(true);
    buttons->addWidget(info_);
    buttons->addStretch();
    buttons->addWidget(without_);
    buttons->addWidget(with_);
    layout->addLayout(buttons);

    connect(info_, &QPushButton::clicked, this, [this] {
        msg::info(this,
                  quendal::tr("Die KI-Analyse erfolgt automatisch nach dem Upload auf dem Server.\n\n"
                              "Leere Felder werden dabei automatisch ausgefüllt.\n"
                              "Sie können hier vorab Metadaten manuell eintragen — diese werden nicht von der KI "
                              "überschrieben."),
                  quendal::tr("KI-Verschlagwortung"));
    });
    // Accepts with no record, which ask_metadata() passes on as "upload without metadata". Closing
    // the dialog is something else: it is not accepted, and the file is not sent.
    connect(without_, &QPushButton::clicked, this, [this] {
        chosen_.reset();
        accept();
    });
    // The record is taken at the click; get_metadata() returns this copy and does not read the
    // fields again.
    connect(with_, &QPushButton::clicked, this, [this] {
        chosen_ = collect();
        accept();
    });

    // The specialties arrive from the server without holding up the dialog.
    WorkerKeeper::instance().run<QJsonValue>(
        this, [] { return servcon::get_jsonpaged(QStringLiteral("specs/")); },
        [this](QJsonValue v) { specialtiesArrived(v); });
    guard_wheel(this);
    watch_user_edits();
}

// Adds the server's specialties to the two fixed entries, from plain strings or from objects with
// a "name". An answer that is no array leaves the box as it is, so the dialog stays usable without
// the list.
void UploadMetadataDialog::specialtiesArrived(const QJsonValue& value)
{
    if (!value.isArray())
        return;
    for (const QJsonValue& v : value.toArray()) {
        const QString name = v.isString() ? v.toString() : v.toObject().value(QStringLiteral("name")).toString();
        // findText() gives -1 for a name not yet in the box; this keeps "Sonstiges" and repeated
        // names from appearing twice.
        if (!name.trimmed().isEmpty() && specialty_->findText(name) < 0)
            specialty_->addItem(name);
    }
}

// Splits at commas, trims and drops empty pieces: "J06.9, I10," gives "J06.9", "I10" and an empty
// rest, so two entries. The codes are not checked against a catalogue; each is marked as entered
// by hand and not verified.
QJsonArray UploadMetadataDialog::icd_entries(const QString& text)
{
    QJsonArray list;
    for (const QString& piece : text.split(QLatin1Char(','))) {
        const QString code = piece.trimmed();
        if (code.isEmpty())
            continue;
        list.append(QJsonObject{{QStringLiteral("code"), code},
                                {QStringLiteral("titel"), QString()},
                                {QStringLiteral("konfidenz"), 100},
                                {QStringLiteral("begründung"), QStringLiteral("Manuell eingegeben")},
                                {QStringLiteral("verified"), false}});
    }
    return list;
}

// Builds the record from the fields as they stand. Direction and source always have a value and
// are always in it; the other keys appear only when their field yields one, so an empty field
// sends no key rather than an empty text.
QJsonObject UploadMetadataDialog::collect() const
{
    QJsonObject rec;
    rec.insert(QStringLiteral("sender"), direction_->currentData().toString());
    rec.insert(QStringLiteral("source"), source_->currentText());
    if (const QString client = client_->text().trimmed(); !client.isEmpty())
        rec.insert(QStringLiteral("client"), client);
    bool whole = false;
    // An empty field does not convert either, so whole stays false and the key is left out;
    // patnum_of() then reads no number and the upload counts as one for the inbox. "0042" is sent
    // as the number 42.
    const qlonglong patnum = patnum_->text().trimmed().toLongLong(&whole);
    if (whole)
        rec.insert(QStringLiteral("patnum"), patnum);
    if (const QString spec = specialty_->currentText(); !spec.isEmpty())
        rec.insert(QStringLiteral("specialization"), spec);
    if (const QString d = diagnosis_->toPlainText().trimmed(); !d.isEmpty())
        rec.insert(QStringLiteral("diagnose"), d);
    if (const QString d = notes_->toPlainText().trimmed(); !d.isEmpty())
        rec.insert(QStringLiteral("desc"), d);
    if (const QJsonArray icd = icd_entries(icd_->text()); !icd.isEmpty())
        rec.insert(QStringLiteral("icd_codes"), icd);
    return rec;
}

std::optional<QJsonObject> UploadMetadataDialog::get_metadata() const
{
    return chosen_;
}

// ---- upload page

UploadTabUI::UploadTabUI(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    auto* header = new QHBoxLayout;
    auto* title = new QLabel(quendal::tr("Dokumente & Bilder hochladen"), this);
    QFont f = title->font();
    f.setPointSizeF(f.pointSizeF() * 1.3);
    f.setBold(true);
    title->setFont(f);
    counter_ = new QLabel(this);
    header->addWidget(title);
    header->addStretch();
    header->addWidget(counter_);
    layout->addLayout(header);

    auto* body = new QHBoxLayout;
    tree_ = new QTreeView(this);
    // Needs tree_ and gives it the model and the selection model that selected_paths() and the
    // counter read, so it must run before either is used.
    install_model();
    tree_->setAlternatingRowColors(true);
    tree_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    tree_->setSelectionBehavior(QAbstractItemView::SelectRows);
    body->addWidget(tree_, 1);

    auto* side = new QVBoxLayout;
    refresh_ = new QPushButton(quendal::tr("  Aktualisieren"), this);
    scan_ = new QPushButton(quendal::tr("  Dokument scannen"), this);
    scan_->setToolTip(quendal::tr("Dokument mit lokalem Scanner digitalisieren"));
    upload_ = new QPushButton(quendal::tr("  Dokument hochladen"), this);
    upload_->setToolTip(quendal::tr(
        "Lädt ausgewählte Dateien hoch (PDF, Bilder, TXT, DOCX)\nNicht-PDF Dateien werden automatisch konvertiert"));
    side->addWidget(refresh_);
    side->addWidget(scan_);
    side->addWidget(upload_);
    side->addStretch();
    body->addLayout(side);
    layout->addLayout(body, 1);

    // What the scan-folder watcher left in the folder, and why, until the
    // file is taken or removed: a status line is gone within seconds.
    held_box_ = new QWidget(this);
    held_box_->setObjectName(QStringLiteral("heldBackBox"));
    auto* held_layout = new QVBoxLayout(held_box_);
    held_layout->setContentsMargins(0, 0, 0, 0);
    auto* held_title = new QLabel(quendal::tr("Im Scan-Ordner zurückgehalten:"), held_box_);
    held_title->setTextFormat(Qt::PlainText);
    held_layout->addWidget(held_title);
    held_ = new QTreeWidget(held_box_);
    held_->setObjectName(QStringLiteral("heldBackList"));
    held_->setColumnCount(2);
    held_->setHeaderLabels({quendal::tr("Datei"), quendal::tr("Grund")});
    held_->setRootIsDecorated(false);
    held_->setMaximumHeight(140);
    held_->header()->setSectionResizeMode(0, QHeaderView::Interactive);
    held_->header()->setStretchLastSection(true);
    held_->setColumnWidth(0, 300);
    held_layout->addWidget(held_);
    layout->addWidget(held_box_);
    connect(scanwatch::events(), &scanwatch::ScanEvents::held_back_changed, this, &UploadTabUI::update_held_back);
    // The signal tells of changes only; files held back before this page was built are shown by
    // this first call.
    update_held_back();

    connect(refresh_, &QPushButton::clicked, this, &UploadTabUI::refresh);
    connect(scan_, &QPushButton::clicked, this, &UploadTabUI::open_scan_dialog);
    connect(upload_, &QPushButton::clicked, this, &UploadTabUI::upload_selected);
    update_counter();
}

// Rebuilds the list from scratch on each change, so a file taken or removed from the folder leaves
// no row behind. With nothing held back the whole box is hidden, title included.
void UploadTabUI::update_held_back()
{
    const QList<scanwatch::HeldBack> files = scanwatch::held_back();
    held_->clear();
    for (const scanwatch::HeldBack& f : files) {
        auto* item = new QTreeWidgetItem(held_, {f.name, f.reason});
        // Tooltips take text that looks like markup as rich text; escaped, an angle bracket in a
        // file name is shown as itself.
        item->setToolTip(0, f.name.toHtmlEscaped());
        item->setToolTip(1, f.reason.toHtmlEscaped());
    }
    held_box_->setVisible(!files.isEmpty());
}

// Gives the tree a new model, at construction and on each refresh. The old model is let go only
// after the view has switched to the new one; on the first call there is none.
void UploadTabUI::install_model()
{
    QFileSystemModel* old = model_;
    model_ = new LocalisedFileModel(this);
    model_->setFilter(QDir::AllDirs | QDir::Files | QDir::NoDotAndDotDot);
    model_->setNameFilters(name_filters()); // any case: the filter is not case-sensitive
    // Files that fail the filter are hidden; with true they would stay in the tree, greyed out.
    model_->setNameFilterDisables(false);
    model_->setRootPath(QStringLiteral("/"));
    // setModel() makes a new selection model for the view but does not delete the former one, so
    // its pointer is fetched before the switch and deleted after it.
    QItemSelectionModel* old_selection = tree_->selectionModel();
    tree_->setModel(model_);
    tree_->setRootIndex(model_->index(QStringLiteral("/")));
    tree_->setColumnWidth(0, 300);
    delete old_selection;
    // The connection hangs on the selection model, not on the tree, and has to be made anew for
    // each model; otherwise the counter would stand still after a refresh.
    connect(tree_->selectionModel(), &QItemSelectionModel::selectionChanged, this, &UploadTabUI::update_counter);
    if (old)
        old->deleteLater();
}

// The tree selects whole rows, and selectedIndexes() gives one index per column, so a file comes
// up several times. The set keeps the first of each path, the list keeps the order.
QStringList UploadTabUI::selected_paths() const
{
    QStringList paths;
    QSet<QString> seen;
    for (const QModelIndex& idx : tree_->selectionModel()->selectedIndexes()) {
        const QString path = model_->filePath(idx);
        if (!path.isEmpty() && !seen.contains(path)) {
            seen.insert(path);
            paths << path;
        }
    }
    return paths;
}

QStringList UploadTabUI::selected_files() const
{
    QStringList files;
    for (const QString& p : selected_paths())
        if (!QFileInfo(p).isDir())
            files << p;
    return files;
}

void UploadTabUI::update_counter()
{
    const int n = int(selected_files().size());
    if (n == 0)
        counter_->setText(quendal::tr("Keine Dateien ausgewählt"));
    else if (n == 1)
        counter_->setText(quendal::tr("1 Datei ausgewählt"));
    else
        counter_->setText(quendal::tr("{n} Dateien ausgewählt").replace(QLatin1String("{n}"), QString::number(n)));
}

void UploadTabUI::refresh()
{
    // QFileSystemModel has no re-read of its own: a fresh model reads the
    // folders anew.
    install_model();
    // The new selection model starts empty without sending selectionChanged, so the counter would
    // still show the old number.
    update_counter();
}

void UploadTabUI::open_scan_dialog()
{
    QWidget* w = Registry::instance().create(Host::Window, keys::window::kScanProgress, this);
    auto* dialog = qobject_cast<QDialog*>(w);
    if (!dialog) {
        // No scan dialog registered: show the placeholder in a dialog of its own.
        dialog = new QDialog(this);
        auto* l = new QVBoxLayout(dialog);
        w->setParent(dialog);
        l->addWidget(w);
    }
    // The dialog comes from the registry and its class is not known here, so its signal is looked
    // up by name. The text-based connect also needs scan_uploaded to be declared as a slot. The
    // placeholder dialog has no such signal and is left unconnected.
    if (dialog->metaObject()->indexOfSignal("scanUploaded(QString)") >= 0)
        connect(dialog, SIGNAL(scanUploaded(QString)), this, SLOT(scan_uploaded(QString)));
    dialog->setModal(true);
    dialogs::run_modal(dialog);
    dialog->deleteLater();
}

void UploadTabUI::scan_uploaded(const QString& response)
{
    console(QStringLiteral("[Upload] Scan hochgeladen: ") + response);
}

// The outer optional says whether to upload at all, the inner one whether there is a record. Tests
// can override it to answer without a dialog.
std::optional<std::optional<QJsonObject>> UploadTabUI::ask_metadata(const QString& path)
{
    UploadMetadataDialog dialog(path, this);
    if (dialogs::run_modal(&dialog) != QDialog::Accepted)
        return std::nullopt;
    // A nullopt from get_metadata() becomes the inner value, and the outer optional is still set:
    // next() reads that as an upload with an empty record, not as a cancelled one.
    return dialog.get_metadata();
}

void UploadTabUI::upload_selected()
{
    // Passes folders on as well, so that next() can warn about them, although the counter counts
    // files only.
    upload_paths(selected_paths());
}

void UploadTabUI::upload_paths(const QStringList& paths)
{
    // A call during a running sequence is ignored. The disabled button does not cover this alone,
    // because upload_paths() is public and queue_ would be replaced under the running sequence.
    if (running_)
        return;
    queue_ = paths;
    running_ = true;
    upload_->setEnabled(false);
    next();
}

// Runs until one upload has been started or the queue is empty. Files that cannot be sent, or
// whose dialog is closed, are passed over within the loop; after a start the function returns, and
// uploaded() calls it for the rest.
void UploadTabUI::next()
{
    while (!queue_.isEmpty()) {
        const QString path = queue_.takeFirst();
        const QFileInfo fi(path);
        if (fi.isDir()) {
            msg::warning(this, quendal::tr("Es darf kein Verzeichnis gewählt sein."), quendal::tr("Error"));
            continue;
        }
        // suffix() is the part after the last dot, and the list is in lower case: "Befund.2.PDF"
        // gives "pdf" and is accepted.
        const QString ext = fi.suffix().toLower();
        if (!accepted_extensions().contains(ext)) {
            msg::warning(this,
                         quendal::tr("Dateityp {0} wird nicht unterstützt: {1}")
                             .replace(QLatin1String("{0}"), QLatin1Char('.') + ext)
                             .replace(QLatin1String("{1}"), fi.fileName()),
                         quendal::tr("Warnung"));
            continue;
        }
        // QFileInfo also gives size 0 for a file that no longer exists, so one deleted since it
        // was selected ends here too.
        if (fi.size() == 0) {
            msg::warning(this,
                         quendal::tr("Die Datei \"{0}\" ist leer (0 Bytes) und wird übersprungen.")
                             .replace(QLatin1String("{0}"), fi.fileName()),
                         quendal::tr("Warnung"));
            continue;
        }
        const std::optional<std::optional<QJsonObject>> choice = ask_metadata(path);
        // Closing the dialog skips this file only; the others in the queue still get theirs.
        if (!choice)
            continue;
        const QJsonObject metadata = choice->value_or(QJsonObject());
        // The same file again after a send without an answer: looked for
        // where it was sent, and sent again only under the first key.
        const std::optional<intake::Unanswered> before = intake::unanswered_for(path);
        // A repeated send takes over the key of the first one, so that both carry the same key; a
        // file with nothing remembered gets a new one. Size and time are kept so that
        // unanswered_for() can later tell whether the file has changed.
        intake::Unanswered now{before ? before->key : servcon::new_idempotency_key(), intake::patnum_of(metadata),
                       QDateTime::currentDateTimeUtc(), fi.size(), fi.lastModified()};
        // The upload runs on a worker so the window stays responsive; the
        // next file follows once its answer is in.
        WorkerKeeper::instance().run<UploadResult>(
            this,
            [path, metadata, before, key = now.key] {
                // Runs off the interface thread and therefore works on copies alone: it captures
                // neither the page nor a widget and hands everything back in the result.
                UploadResult out;
                out.patnum = intake::patnum_of(metadata);
                if (before) {
                    // Looks with the patient number and time of the earlier send, not with those
                    // just entered, since that is where the document would be.
                    intake::SentUpload sent{QFileInfo(path).fileName(), before->patnum, before->sent_utc, {}, {}};
                    // Bytes are compared for PDFs only; other types are converted on the way, so
                    // the stored document need not equal the local file. If the PDF cannot be
                    // opened, content stays empty and the time of arrival decides.
                    if (QFileInfo(path).suffix().compare(QLatin1String("pdf"), Qt::CaseInsensitive) == 0) {
                        QFile f(path);
                        if (f.open(QIODevice::ReadOnly))
                            sent.content = f.readAll();
                    }
                    const intake::UploadLook look = intake::look_for_upload(sent);
                    // Found or Unreadable: nothing is sent. The place reported is that of the
                    // earlier send, because that is where the user has to look.
                    if (look.state != intake::UploadLook::State::Absent) {
                        out.found = look.file;
                        out.look_error = look.reason;
                        out.patnum = before->patnum;
                        return out;
                    }
                }
                // The key is not an argument of create_file(); the object has to be in place
                // before the call and live until it returns.
                const servcon::IdempotencyKey once(key);
                out.reply = servcon::create_file(QStringLiteral("patfiles"), path, metadata);
                return out;
            },
            [this, path, now, before](const UploadResult& result) {
                // Stored for certain: forget it. No answer on a first send: remember it. With
                // before set, the existing entry is left alone, so after a failed look or another
                // send without an answer the next look still reaches back to the first send.
                if (result.reply.ok || !result.found.isEmpty())
                    intake::forget_unanswered(path);
                else if (result.reply.unknown() && !before)
                    intake::remember_unanswered(path, now);
                uploaded(path, result);
            });
        // running_ stays true here and the button stays disabled until the queue has been worked
        // off.
        return;
    }
    // The state is reset before the signal goes out, so a slot on sequenceFinished may start the
    // next sequence at once.
    running_ = false;
    upload_->setEnabled(true);
    Q_EMIT sequenceFinished();
}

// Reports one result and moves the queue on. A document the look found counts as uploaded for the
// user; the log tells the two cases apart and names the server's file.
void UploadTabUI::uploaded(const QString& path, const UploadResult& result)
{
    const servcon::UploadReply& reply = result.reply;
    const QString name = QFileInfo(path).fileName();
    if (reply.ok || !result.found.isEmpty()) {
        upload_tab_logger.info(reply.ok ? QStringLiteral("Hochgeladen: %1 - %2").arg(name, QString::fromUtf8(reply.raw))
                                        : QStringLiteral("Bereits gespeichert: %1 als %2").arg(name, result.found));
        show_status(quendal::tr("Dokument an Server gesendet: {0}").replace(QLatin1String("{0}"), name));
        msg::info(this, quendal::tr("\"{0}\" wurde erfolgreich hochgeladen.").replace(QLatin1String("{0}"), name),
                  quendal::tr("Info"));
    } else {
        // Without an answer after sending it may well be there: say where
        // to look rather than invite a second copy.
        const bool foreign = reply.http_status >= 200 && reply.http_status < 300;
        // A look that could not be made sent nothing: the earlier send is
        // still unclear.
        const bool unclear = reply.unknown() || !result.look_error.isEmpty();
        // The order matters: an unclear outcome comes first and names the place to look. Next
        // comes a 2xx status whose reply is still not ok, an answer that was not understood. What
        // is left is reported as no answer from the server.
        const QString why = unclear   ? servcon::upload_unknown_text(intake::upload_place(result.patnum))
                            : foreign ? servcon::unexpected_answer_text()
                                      : quendal::tr("Keine Antwort vom Server");
        // After a failed look reply holds nothing of use, so the look's own reason is logged
        // instead.
        upload_tab_logger.warning(QStringLiteral("Upload fehlgeschlagen: %1 - %2")
                                      .arg(name, result.look_error.isEmpty() ? reply.error() : result.look_error));
        msg::critical(this, quendal::tr("Fehler"),
                      quendal::tr("Fehler beim Hochladen:\n{0}").replace(QLatin1String("{0}"), why));
    }
    Q_EMIT uploadFinished(path, reply.ok);
    // Comes last, so that this file's message and signal precede the next file's dialog or, with
    // an empty queue, sequenceFinished.
    next();
}

} // namespace quendal
