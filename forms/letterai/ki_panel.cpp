/*
 * Builds the controls of the AI letter panel and carries a draft from the key points into the
 * editor. generieren() checks the input, reads the patient from the server if asked to, and hands
 * a filled kibrief::KIWorkerThread to the WorkerKeeper; its result comes back to auf_fertig() or
 * auf_fehler(). On success the placeholders are filled, the recipient's name is put in, and
 * address block, date line and text go to the end of the document. These steps share the
 * remembered patient_ and the recipient fields that kontakt_setzen() sets.
 */
#include "forms/letterai/ki_panel.h"

#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"
#include "core/process/logging.h"
#include "core/session/config.h"
#include "core/shell/mainwindow.h"
#include "core/time/datetime.h"
#include "core/ui/dialogs.h"
#include "core/worker_keeper.h"
#include "forms/letter/texteditor.h"
#include "forms/letterai/kontakt_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>

namespace quendal {

namespace {

const Logger& ki_panel_log()
{
    static const Logger logger("quendal.kibrief");
    return logger;
}

KiBriefPanel::PatientQuelle& patient_quelle()
{
    static KiBriefPanel::PatientQuelle q;
    return q;
}

QString patnum_of(const QJsonObject& patient)
{
    return kibrief::feld(patient, "patnum");
}

} // namespace

// One source serves all panels, since it lives in a function-local static. Passing an empty
// function brings the main window back as the source.
void KiBriefPanel::set_patient_quelle(PatientQuelle quelle)
{
    patient_quelle() = std::move(quelle);
}

// The widgets and this object all have panel as parent, so they are destroyed together with it.
// editor_ is only pointed to, not owned.
KiBriefPanel::KiBriefPanel(QWidget* panel, TextEditorWidget* editor) : QObject(panel), editor_(editor)
{
    auto* col = new QVBoxLayout(panel);
    col->setContentsMargins(6, 4, 6, 4);
    auto* row1 = new QHBoxLayout;
    typ = new QComboBox(panel);
    for (const char* t : {tr_noop("Überweisung"), tr_noop("Arztbrief"), tr_noop("Befundbericht"),
                          tr_noop("Entlassungsbrief"), tr_noop("Attest")})
        typ->addItem(quendal::tr(t));
    sprache = new QComboBox(panel);
    sprache->addItem(QStringLiteral("Deutsch"));
    sprache->addItem(QStringLiteral("English"));
    ton = new QComboBox(panel);
    // The shown text is translated, the item data keeps the German word. ton_text() turns a name
    // it does not know into "neutral", so a translated tone would be lost; generieren() therefore
    // reads the data and not the text.
    for (const char* t : {tr_noop("Neutral"), tr_noop("Höflich"), tr_noop("Sachlich"), tr_noop("Einfach")})
        ton->addItem(quendal::tr(t), QString::fromUtf8(t));
    ohne_briefkopf = new QCheckBox(quendal::tr("Ohne Briefkopf"), panel);
    ohne_briefkopf->setToolTip(quendal::tr("Aktiviert: Brief ohne Briefkopf erstellen"));
    patientendaten = new QCheckBox(quendal::tr("Patientendaten einfügen"), panel);
    patientendaten->setToolTip(
        quendal::tr("Aktiviert: Platzhalter wie [Patientenname], [Geburtsdatum] werden mit echten Patientendaten ersetzt"));
    empfaenger_knopf = new QPushButton(quendal::tr("📋 Empfänger"), panel);
    empfaenger_knopf->setToolTip(quendal::tr("Empfänger aus Adressbuch wählen"));
    empfaenger_label = new QLabel(panel);
    // The label shows address book text; as plain text a "<" in a name is displayed and not read
    // as markup.
    empfaenger_label->setTextFormat(Qt::PlainText);
    empfaenger_label->setStyleSheet(QStringLiteral("color: grey; font-size: 11px;"));
    lade_label = new QLabel(quendal::tr("⏳ Generiere..."), panel);
    lade_label->setStyleSheet(QStringLiteral("color: #2196F3; font-weight: bold;"));
    lade_label->hide();
    generieren_knopf = new QPushButton(quendal::tr("Generieren"), panel);
    row1->addWidget(new QLabel(quendal::tr("Typ:"), panel));
    row1->addWidget(typ);
    row1->addWidget(new QLabel(quendal::tr("Sprache:"), panel));
    row1->addWidget(sprache);
    row1->addWidget(new QLabel(quendal::tr("Ton:"), panel));
    row1->addWidget(ton);
    row1->addWidget(ohne_briefkopf);
    row1->addWidget(patientendaten);
    row1->addWidget(empfaenger_knopf);
    row1->addWidget(empfaenger_label);
    row1->addWidget(lade_label);
    row1->addStretch(1);
    row1->addWidget(generieren_knopf);
    auto* row2 = new QHBoxLayout;
    stichpunkte = new QLineEdit(panel);
    stichpunkte->setPlaceholderText(quendal::tr("Stichpunkte (z. B. Diagnose, Befunde, Therapie, Bitte um ...)"));
    row2->addWidget(new QLabel(quendal::tr("Stichpunkte:"), panel));
    row2->addWidget(stichpunkte, 1);
    col->addLayout(row1);
    col->addLayout(row2);

    connect(empfaenger_knopf, &QPushButton::clicked, this, [this] { empfaenger_waehlen(); });
    connect(generieren_knopf, &QPushButton::clicked, this, [this] { generieren(); });
}

void KiBriefPanel::empfaenger_waehlen()
{
    KontaktAuswahlDialog dialog(editor_);
    if (dialogs::run_modal(&dialog) == QDialog::Accepted && dialog.kontakt())
        kontakt_setzen(*dialog.kontakt());
}

// Keeps the whole record for the address block and, beside it, the three fields needed for the
// request and for "[Name]". All are replaced together, so they describe the same contact.
void KiBriefPanel::kontakt_setzen(const QJsonObject& contact)
{
    kontakt_ = contact;
    gender_ = kibrief::feld(contact, "gender");
    title_ = kibrief::titel(contact.value(QStringLiteral("title")));
    name_ = kibrief::feld(contact, "name");
    empfaenger_label->setText(QStringLiteral("✓ ") + kibrief::anzeigename(contact));
}

// An installed source has the last word: if it returns no patient, the main window is not asked.
std::optional<QJsonObject> KiBriefPanel::aktueller_patient()
{
    if (patient_quelle())
        return patient_quelle()(editor_);
    MainWindowApi* main = find_main_window(editor_);
    if (!main)
        return std::nullopt;
    return main->get_current_patient();
}

// Takes only the number from the current patient and reads the record anew by it. No patient, no
// number, a failed request and an empty record all end as nullopt, which generieren() answers with
// the question whether to go on.
std::optional<QJsonObject> KiBriefPanel::patient_suchen()
{
    const std::optional<QJsonObject> current = aktueller_patient();
    const QString patnum = current ? patnum_of(*current) : QString();
    if (patnum.isEmpty())
        return std::nullopt;
    const servcon::ApiReply r =
        servcon::send_request("GET", QStringLiteral("patientnum/") + encode_segment(patnum)).expect(servcon::Expect::Object);
    if (!r.ok) {
        ki_panel_log().log(LogLevel::Warning, QStringLiteral("patientnum: %1 %2").arg(r.http_status).arg(r.error()));
        return std::nullopt;
    }
    const QJsonObject record = r.object();
    if (record.isEmpty())
        return std::nullopt;
    return record;
}

void KiBriefPanel::generieren()
{
    const QString punkte = stichpunkte->text().trimmed();
    if (punkte.isEmpty()) {
        msg::warning(editor_, quendal::tr("Bitte geben Sie Stichpunkte ein."), quendal::tr("KI Brief"));
        return;
    }
    kibrief::KIWorkerThread job;
    if (patientendaten->isChecked()) {
        // The lookup runs before the button is disabled, so answering the question with no can
        // simply return with nothing to reset.
        const std::optional<QJsonObject> found = patient_suchen();
        if (!found) {
            if (!msg::ask(editor_, quendal::tr("Keine Patientendaten"),
                          quendal::tr("Es wurden keine Patientendaten gefunden.\n\nMöchten Sie trotzdem fortfahren?")))
                return;
        } else {
            patient_ = found;
        }
        // Only while the box is ticked may the server add this patient's letters.
        if (patient_ && !patnum_of(*patient_).isEmpty()) {
            job.patnum = patnum_of(*patient_);
            job.include_context = true;
        }
    }
    // Stays off until the answer arrives, so a second click cannot start another request
    // meanwhile. auf_fertig() and auf_fehler() must both restore the button and the label.
    generieren_knopf->setEnabled(false);
    lade_label->show();
    job.typ = typ->currentText();
    job.sprache = sprache->currentText();
    job.ton = ton->currentData().toString();
    job.stichpunkte = punkte;
    job.empfaenger_gender = gender_;
    job.empfaenger_title = title_;
    job.empfaenger_name = name_;
    // The worker's function holds its own copy of the job and reaches no widget through it; only
    // the second function, which gets the result, touches the panel.
    WorkerKeeper::instance().run<kibrief::KIWorkerThread::Ergebnis>(
        this, [job] { return job.run(); },
        [this](kibrief::KIWorkerThread::Ergebnis e) {
            if (e.ok)
                auf_fertig(e.text, e.praxis);
            else
                auf_fehler(e.text);
        });
}

void KiBriefPanel::auf_fertig(const QString& draft, const QJsonObject& praxis)
{
    // The draft is kept as it came, before placeholders and names are filled in.
    entwurf_ = draft;
    generieren_knopf->setEnabled(true);
    lade_label->hide();
    QString text = draft;

    std::optional<QJsonObject> patient;
    // With the box ticked the record fetched for the request is used; otherwise it is the patient
    // who is current when the draft arrives, not when it was asked for.
    if (patientendaten->isChecked()) {
        patient = patient_;
    } else {
        patient = aktueller_patient();
        if (patient)
            patient_ = patient;
    }
    // Without a patient the draft is still inserted after the warning, with its placeholders left
    // standing.
    if (patient)
        text = kibrief::platzhalter_ersetzen(text, *patient, config::user(), praxis);
    else
        msg::warning(editor_,
                     quendal::tr("Es konnten keine Patientendaten geladen werden.\nBitte wählen Sie zuerst einen "
                                 "Patienten aus."),
                     quendal::tr("Keine Patientendaten"));

    if (kontakt_) {
        // With the title "Dr." and the name "Berg" this is "Dr. Berg". "Dr. [Name]" is replaced as
        // a whole first, then a bare "[Name]"; the other way round the text would read "Dr. Dr.
        // Berg". If both are empty, the marker stays.
        const QString salutation = (title_.isEmpty() ? QString() : title_ + QLatin1Char(' ')) + name_;
        if (!salutation.trimmed().isEmpty()) {
            // The AI was asked for "<title> [Name]": the title must not stand twice.
            if (!title_.isEmpty())
                text.replace(title_ + QStringLiteral(" [Name]"), salutation);
            text.replace(QStringLiteral("[Name]"), salutation);
        }
    }

    QTextEdit* edit = editor_->editor;
    QTextCursor c(edit->document());
    // clear() also drops the undo history, so the former text cannot be brought back by undo.
    if (ohne_briefkopf->isChecked())
        edit->clear();
    c = QTextCursor(edit->document());
    c.movePosition(QTextCursor::End);
    // All inserts up to endEditBlock() count as one undo step.
    c.beginEditBlock();
    if (!c.block().text().isEmpty())
        c.insertBlock();
    // Each newline starts a paragraph, so the two after the block leave one blank line before the
    // date.
    if (kontakt_) {
        const QString block = kibrief::adressblock(*kontakt_);
        if (!block.isEmpty())
            c.insertText(block + QStringLiteral("\n\n"));
    }
    const QString line = kibrief::datumszeile(praxis, dates::today());
    if (!line.isEmpty()) {
        // insertBlock() takes over the paragraph format, so the next paragraph must be set back to
        // left or the whole letter would be right-aligned. The second insertBlock() leaves a blank
        // line between date and text.
        QTextBlockFormat right = c.blockFormat();
        right.setAlignment(Qt::AlignRight);
        c.setBlockFormat(right);
        c.insertText(line);
        c.insertBlock();
        QTextBlockFormat left = c.blockFormat();
        left.setAlignment(Qt::AlignLeft);
        c.setBlockFormat(left);
        c.insertBlock();
    }
    c.insertText(text);
    c.endEditBlock();
    msg::info(editor_,
              quendal::tr("Der Briefentwurf der KI wurde eingefügt.\n\nBitte vor dem Versand vollständig prüfen und "
                          "ergänzen: Er ist ein Vorschlag, keine ärztliche Aussage."),
              quendal::tr("KI Brief"));
}

void KiBriefPanel::auf_fehler(const QString& message)
{
    generieren_knopf->setEnabled(true);
    lade_label->hide();
    msg::critical(editor_, quendal::tr("KI Brief - Fehler"), message);
}

} // namespace quendal
