/*
 * Lets the user pick a patient for one mail attachment and stores the file among that patient's
 * documents. Typing starts a patient search, whose hits carry the whole patient record in their
 * list items. save takes the record of the current item and hands copies of name and bytes to a
 * worker, which converts if needed, writes a temporary file and uploads it. The worker's Upload
 * result comes back to the dialog, which reports it and emits saved. Success closes the dialog; a
 * failure leaves it open for another try.
 */
#include "communication/mailtab/attachment_assign_dialog.h"

#include "archive/intake/pdfconverter.h"
#include "communication/compose/patient_assign_dialog.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/process/logging.h"
#include "core/shell/patient_search.h"
#include "core/worker_keeper.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QVBoxLayout>

namespace quendal::mailtab {

namespace {

const Logger& attachment_assign_dialog_log()
{
    static const Logger l("mailtab");
    return l;
}

// Turns a number into its integer text, so a patnum sent as 815 or as "815" reads the same. Other
// kinds and missing fields give an empty string.
QString text(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isDouble() ? QString::number(v.toInteger()) : v.toString();
}

// What the worker hands back to the dialog. Conversion and Error carry a text to show, while
// Refused has a fixed message and leaves error empty.
struct Upload {
    enum class Outcome { Saved, Refused, Conversion, Error } outcome = Outcome::Error;
    QString error;
};

} // namespace

AttachmentAssignDialog::AttachmentAssignDialog(const QString& name, const QByteArray& data, QWidget* parent)
    : QDialog(parent), name_(name), data_(data)
{
    setWindowTitle(quendal::tr("Anhang Patienten zuordnen"));
    setMinimumSize(600, 500);
    auto* box = new QVBoxLayout(this);
    auto* info = new QLabel(this);
    info->setTextFormat(Qt::RichText);
    // The label renders rich text, so the file name is escaped before it goes in. The size is
    // given in KB with one decimal: 1536 bytes show as 1.5.
    info->setText(quendal::tr("<b>Datei:</b> {0}<br><b>Größe:</b> {1} KB")
                      .replace(QLatin1String("{0}"), name.toHtmlEscaped())
                      .replace(QLatin1String("{1}"), QString::number(double(data.size()) / 1024.0, 'f', 1)));
    box->addWidget(info);
    note_ = new QLabel(quendal::tr("⚠️ Diese Datei wird automatisch in PDF konvertiert"), this);
    // save decides with the same call, so the note appears exactly when a conversion will be done.
    note_->setVisible(PDFConverter::needs_conversion(name));
    box->addWidget(note_);
    box->addWidget(new QLabel(quendal::tr("Patienten suchen:"), this));
    search_ = new QLineEdit(this);
    search_->setPlaceholderText(quendal::tr("Name, Vorname oder Geburtsdatum eingeben..."));
    box->addWidget(search_);
    hits_ = new QListWidget(this);
    box->addWidget(hits_, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new QPushButton(quendal::tr("Abbrechen"), this);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(cancel);
    save_ = new QPushButton(quendal::tr("Als Patientendokument speichern"), this);
    save_->setEnabled(false);
    connect(save_, &QPushButton::clicked, this, [this] { save(); });
    buttons->addWidget(save_);
    box->addLayout(buttons);

    searcher_ = new PatientSearch(this, 50);
    connect(search_, &QLineEdit::textChanged, this, [this](const QString& t) {
        // Counted after trimming: " a " has one character and clears the hits instead of
        // searching.
        if (t.trimmed().size() >= 2) {
            searcher_->request(t.trimmed());
        } else {
            // The request is cancelled together with clearing the list, so that no hits come back
            // for a text already deleted.
            searcher_->cancel();
            hits_->clear();
        }
    });
    connect(searcher_, &PatientSearch::results, this, [this](const QString&, const QJsonArray& hits) {
        // Clearing drops the current item, and through currentItemChanged that disables the save
        // button. A patient from the former hits can thus not be saved to.
        hits_->clear();
        for (const QJsonValue& v : hits) {
            auto* item = new QListWidgetItem(PatientAssignDialog::hit_text(v.toObject()), hits_);
            item->setData(Qt::UserRole, v.toObject());
        }
    });
    connect(hits_, &QListWidget::currentItemChanged, this,
            [this](QListWidgetItem* current) { save_->setEnabled(current != nullptr); });
}

AttachmentAssignDialog::~AttachmentAssignDialog()
{
    // Ends the search while the dialog is still whole. searcher_ is a child and would otherwise be
    // deleted only later, by the base class.
    searcher_->shutdown(1000);
}

void AttachmentAssignDialog::save()
{
    QListWidgetItem* item = hits_->currentItem();
    if (!item)
        return;
    const QJsonObject patient = item->data(Qt::UserRole).toJsonObject();
    const QString patnum = text(patient, "patnum");
    if (patnum.isEmpty()) {
        msg::error(this, quendal::tr("Ungültige Patienten-ID"), quendal::tr("Fehler"));
        return;
    }
    const bool convert = PDFConverter::needs_conversion(name_);
    if (convert)
        msg::info(this, quendal::tr("Die Datei wird jetzt zu PDF konvertiert. Dies kann einen Moment dauern..."),
                  quendal::tr("Konvertierung"));
    // Blocks the whole dialog until the answer is in, so neither a second save nor another patient
    // can be chosen during the upload.
    setEnabled(false);
    // The worker gets copies and does not touch the dialog's members. Both types share their data,
    // so copying a large attachment costs little.
    const QString name = name_;
    const QByteArray data = data_;
    WorkerKeeper::instance().run<Upload>(
        this,
        [name, data, convert, patnum]() -> Upload {
            // An exception becomes an ordinary Error result, so the dialog is enabled again and
            // can show the text.
            try {
                QByteArray bytes = data;
                QString file = safe_base_name(name);
                if (file.isEmpty())
                    file = QStringLiteral("Anhang");
                if (convert) {
                    const PDFConverter::Result r = PDFConverter().convert_to_pdf(data, file);
                    if (!r.ok())
                        return {Upload::Outcome::Conversion, r.error};
                    bytes = *r.pdf;
                    // Cuts only the last extension: "brief.v2.docx" becomes "brief.v2.pdf".
                    file = QFileInfo(file).completeBaseName() + QStringLiteral(".pdf");
                }
                // Lives until this block is left, after the upload has returned, and takes the
                // temporary file with it on each way out.
                QTemporaryDir dir;
                const QString path = dir.filePath(file);
                // Set beforehand for the case that there is no folder: then the write is skipped
                // and cannot supply a text of its own.
                QString error = quendal::tr("Kein temporärer Ordner für den Anhang.");
                if (!dir.isValid() || !write_file_atomic(path, bytes, true, &error))
                    return {Upload::Outcome::Error, error};
                const servcon::UploadReply r = servcon::create_file(
                    QStringLiteral("patfiles"), path,
                    QJsonObject{{QStringLiteral("patnum"), patnum}, {QStringLiteral("source"), QStringLiteral("E-Mail")}});
                if (r.ok)
                    return {Upload::Outcome::Saved, {}};
                // A proxy's page stored nothing: said as such, like an error.
                if (r.http_status >= 200 && r.http_status < 300)
                    return {Upload::Outcome::Error, r.error()};
                // With an unknown outcome the file may have been stored after all, so the text
                // names the place to look. A plain refusal needs no text here.
                return {r.unknown() ? Upload::Outcome::Error : Upload::Outcome::Refused,
                        r.unknown() ? servcon::upload_unknown_text(quendal::tr("in den Dokumenten des Patienten")) : QString()};
            } catch (const std::exception& e) {
                return {Upload::Outcome::Error, QString::fromUtf8(e.what())};
            }
        },
        [this, patient](const Upload& u) {
            // Comes before the messages, since after a failure the user goes on working in this
            // dialog.
            setEnabled(true);
            switch (u.outcome) {
            case Upload::Outcome::Saved:
                msg::info(this,
                          quendal::tr("Datei wurde erfolgreich für Patient {0}, {1} gespeichert!")
                              .replace(QLatin1String("{0}"), text(patient, "name"))
                              .replace(QLatin1String("{1}"), text(patient, "prename")),
                          quendal::tr("Erfolg"));
                // Emitted before accept closes the dialog. The return keeps a success from
                // reaching saved(false) at the end, where the three failures arrive.
                Q_EMIT saved(true);
                accept();
                return;
            case Upload::Outcome::Refused:
                msg::error(this, quendal::tr("Fehler beim Speichern der Datei auf dem Server"), quendal::tr("Fehler"));
                break;
            case Upload::Outcome::Conversion:
                msg::error(this, quendal::tr("Fehler bei PDF-Konvertierung:\n{0}").replace(QLatin1String("{0}"), u.error),
                           quendal::tr("Konvertierungsfehler"));
                break;
            case Upload::Outcome::Error:
                attachment_assign_dialog_log().warning(QStringLiteral("Anhang nicht gespeichert: %1").arg(u.error));
                msg::error(this, quendal::tr("Fehler beim Speichern:\n{0}").replace(QLatin1String("{0}"), u.error),
                           quendal::tr("Fehler"));
                break;
            }
            Q_EMIT saved(false);
        });
}

} // namespace quendal::mailtab
