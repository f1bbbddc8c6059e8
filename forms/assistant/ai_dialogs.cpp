/*
 * Three modal dialogs that collect a text, a template file or a field list, have the form AI work
 * on it and keep the answer object. A shared base owns the input, action button and status line;
 * each derived constructor builds its own content and then calls finish_layout(). The action
 * handler checks the input and passes a blocking job to start(), which runs it on a worker thread.
 * The answer comes back on the GUI thread, where an `error` key leads to a warning and an open
 * dialog, and anything else is stored in result_ and accepts the dialog.
 */
#include "forms/assistant/ai_dialogs.h"

#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/shell/appearance.h"
#include "core/ui/dialogs.h"
#include "core/worker_keeper.h"
#include "forms/assistant/ai_api.h"
#include "forms/model/form_model.h"

#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringDecoder>
#include <QVBoxLayout>

#include <exception>

namespace quendal::forms {
namespace {

// 25 * 1024 * 1024 bytes, the 25 MB named in the refusal text; change both together.
constexpr qint64 kMaxTemplate = 26214400;

// Entries are lower case and carry their dot, because accepted_name() compares them with the end
// of a lower-cased name.
const QStringList& template_extensions()
{
    static const QStringList list{".pdf", ".jpg", ".jpeg", ".png", ".heic", ".tif", ".tiff",
                                  ".webp", ".bmp", ".docx", ".doc", ".odt"};
    return list;
}

// Looks at the name only, not at the content or whether the file exists: "Scan.PDF" becomes
// "scan.pdf" and passes, "pdf" without a dot does not.
bool accepted_name(const QString& path)
{
    const QString lower = QFileInfo(path).fileName().toLower();
    for (const QString& ext : template_extensions())
        if (lower.endsWith(ext))
            return true;
    return false;
}

QLabel* text_label(const QString& text)
{
    auto* l = new QLabel(text);
    // A QLabel otherwise guesses the format and would render text that looks like markup, such as
    // a field label taken from a form.
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    return l;
}

// Builds one text with a heading line and a quoted bullet line per item. The items arrive
// untranslated and are translated here, one by one.
QString examples(std::initializer_list<const char*> items)
{
    QString out = quendal::tr("Beispiele:");
    for (const char* e : items)
        out += QStringLiteral("\n• „") + quendal::tr(e) + QStringLiteral("“");
    return out;
}

} // namespace

// An empty result means the file may be used. The name is tested first, so a wrong type is
// reported before the size. A file of exactly 26214400 bytes still passes, one byte more is
// refused.
QString template_refusal(const QString& path)
{
    if (!accepted_name(path))
        return quendal::tr("Bitte eine PDF-Datei, ein Foto (JPG/PNG/HEIC) oder eine Word-Datei wählen.");
    const QFileInfo info(path);
    if (!info.isFile() || info.size() > kMaxTemplate)
        return quendal::tr("Die Datei ist zu groß (höchstens 25 MB).");
    return {};
}

// ---- common

AIDialogBase::AIDialogBase(QWidget* parent, const QString& title, const QString& action_text) : unsaved::InputDialog(parent)
{
    setWindowTitle(title);
    setModal(true);
    // Built once per dialog, like the other dialogs: light or dark by the
    // appearance at that moment.
    const bool dark = appearance::is_dark();
    // These four and the colour for disabled buttons fill %1 to %5 of the style sheet, in the
    // order of the arg() call.
    const QString background = QLatin1String(dark ? "#1e1e2e" : "#ffffff");
    const QString text = QLatin1String(dark ? "#cdd6f4" : "#1e1e2e");
    const QString field = QLatin1String(dark ? "#313244" : "#f5f5f5");
    const QString border = QLatin1String(dark ? "#45475a" : "#e0e0e0");
    // Every button is styled here: the desktop's palette may stay light
    // while the appearance is dark.
    setStyleSheet(QStringLiteral("QDialog { background: %1; color: %2; }"
                                 "QLabel { color: %2; }"
                                 "QPlainTextEdit { background: %3; color: %2; border: 1px solid %4; border-radius: 6px; }"
                                 "QPushButton { background: %3; color: %2; border: 1px solid %4; border-radius: 6px; padding: 5px 12px; }"
                                 "QPushButton:hover { border-color: #667eea; }"
                                 "QPushButton:disabled { color: %5; }"
                                 "QPushButton#ai_action { background: #667eea; color: #ffffff; border-radius: 6px; padding: 6px 14px; }"
                                 "QPushButton#ai_action:hover { background: #7c8ff2; }"
                                 "QLabel#ai_status { color: #667eea; }")
                      .arg(background, text, field, border, QLatin1String(dark ? "#6c7086" : "#9e9e9e")));
    // The widgets have no parent yet: they belong to the dialog once they sit in its layout. The
    // derived constructor must place input_ in its content, while finish_layout() places the
    // action button and the status line.
    input_ = new QPlainTextEdit;
    action_ = new QPushButton(action_text);
    // The style sheet picks out the accent button and the status line by these object names, so a
    // rename has to be made in both places.
    action_->setObjectName(QStringLiteral("ai_action"));
    status_ = new QLabel;
    status_->setObjectName(QStringLiteral("ai_status"));
    status_->setTextFormat(Qt::PlainText);
    watch_user_edits();
}

// Puts the derived dialog's content on top, then the status line and the button row. Call it once,
// at the end of building the content: it installs the dialog's only top-level layout, and Qt
// refuses a second one on the same widget.
void AIDialogBase::finish_layout(QLayout* content)
{
    auto* col = new QVBoxLayout(this);
    col->addLayout(content);
    col->addWidget(status_);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    auto* cancel = new QPushButton(quendal::tr("Abbrechen"));
    cancel->setObjectName(QStringLiteral("ai_cancel"));
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    for (QPushButton* b : {cancel, action_}) {
        // Push buttons in a QDialog are auto-default unless told otherwise, so the Return key
        // could press one and send a request or close the dialog.
        b->setAutoDefault(false);
        row->addWidget(b);
    }
    col->addLayout(row);
}

// Locks the action button alone. Cancel stays usable during a request, which is why start() has to
// cope with an answer that arrives after the dialog was closed.
void AIDialogBase::set_busy(bool busy)
{
    action_->setEnabled(!busy);
}

// Shows `status`, runs `job` on a worker thread and handles its answer on the GUI thread. The job
// may block, but it must not touch widgets or members of the dialog: it has to bring copies of all
// it needs, since the dialog can be gone before it ends.
void AIDialogBase::start(const QString& status, std::function<servcon::ApiReply()> job)
{
    // Locked before the worker starts, so a second click can't send a second request while the
    // first is running.
    set_busy(true);
    status_->setText(status);
    WorkerKeeper::instance().run<QJsonObject>(
        this,
        [job = std::move(job)]() -> QJsonObject {
            // An exception that left this lambda would end in the worker keeper's crash handler
            // and no result would be delivered: the dialog would stay locked with its status text.
            // Turned into an `error` object, it takes the same way as a refusal by the server.
            try {
                const servcon::ApiReply r = job();
                // The code below looks up keys, so a list, a string or null is reported as an
                // error instead of becoming an empty object that would be accepted as a result.
                if (!r.value.isObject())
                    return QJsonObject{{"error", QStringLiteral("Unerwartete Antwort")}};
                return r.value.toObject();
            } catch (const std::exception& e) {
                return QJsonObject{{"error", QStringLiteral("Unerwarteter Fehler: %1").arg(QString::fromUtf8(e.what()))}};
            }
        },
        [this](QJsonObject result) {
            // The worker keeper drops the answer only when the dialog has been deleted. One that
            // was cancelled is hidden but may still exist, and without this check it could show a
            // warning or change to accepted after the user had left it.
            if (!isVisible())
                return; // cancelled or closed meanwhile
            // Unlocked before the error is shown: the dialog stays open with its input, so the
            // user can change the text and try again.
            set_busy(false);
            status_->clear();
            // The key alone decides, not the HTTP status, which is not carried over from the
            // reply. An answer object that contains `error` is therefore never stored as a result.
            if (result.contains(QLatin1String("error"))) {
                msg::warning(this, result.value(QLatin1String("error")).toString(), quendal::tr("KI-Fehler"));
                return;
            }
            // Stored before accept(), because accept() closes the dialog and whoever reacts to
            // that may read the result at once.
            result_ = result;
            accept();
        });
}

// ---- generate

AIFormGenerateDialog::AIFormGenerateDialog(QWidget* parent)
    : AIDialogBase(parent, quendal::tr("KI-Formular generieren"), quendal::tr("Formular generieren"))
{
    setObjectName(QStringLiteral("ai_generate_dialog"));
    setMinimumSize(540, 460);
    // Without this Qt sends the dialog no drag events, and dragEnterEvent() and dropEvent() would
    // not run.
    setAcceptDrops(true);
    auto* col = new QVBoxLayout;
    col->addWidget(text_label(
        quendal::tr("Beschreiben Sie das gewünschte Formular in natürlicher Sprache – oder lesen Sie eine vorhandene "
                    "Vorlage ein (PDF, Foto oder Scan eines Papierbogens, Word-Datei).")
        + QStringLiteral("\n") + quendal::tr("Die KI erstellt daraus ein komplettes Formular mit passenden Feldern.")));
    col->addWidget(text_label(examples({tr_noop("Aufnahmebogen für kardiologische Patienten mit Anamnese und Vitalwerten"),
                                        tr_noop("Einverständniserklärung für eine Gastroskopie"),
                                        tr_noop("Fragebogen zur Schmerzanamnese mit VAS-Skala")})));
    auto* row = new QHBoxLayout;
    template_button_ = new QPushButton(quendal::tr("📄  Vorlage einlesen …"));
    template_button_->setToolTip(quendal::tr("PDF, Foto/Scan einer Papiervorlage (JPG, PNG, HEIC) oder Word-Datei.")
                                 + QStringLiteral("\n")
                                 + quendal::tr("Sie können die Datei auch einfach in dieses Fenster ziehen."));
    template_button_->setAutoDefault(false);
    file_name_ = new QLabel;
    file_name_->setTextFormat(Qt::PlainText);
    remove_ = new QPushButton(QStringLiteral("✕"));
    remove_->setToolTip(quendal::tr("Vorlage entfernen"));
    remove_->setAccessibleName(quendal::tr("Vorlage entfernen"));
    remove_->setAutoDefault(false);
    row->addWidget(template_button_);
    row->addWidget(file_name_, 1);
    row->addWidget(remove_);
    col->addLayout(row);
    // Left empty here; update_mode() fills it according to whether a template is chosen.
    note_ = text_label(QString());
    QFont f = note_->font();
    f.setPixelSize(11);
    note_->setFont(f);
    col->addWidget(note_);
    input_->setMinimumHeight(150);
    col->addWidget(input_, 1);
    finish_layout(col);
    connect(template_button_, &QPushButton::clicked, this, &AIFormGenerateDialog::choose_template);
    connect(remove_, &QPushButton::clicked, this, &AIFormGenerateDialog::clear_template);
    connect(action_, &QPushButton::clicked, this, &AIFormGenerateDialog::generate);
    // Comes last, since it writes to the file name, remove button, note, input and action button,
    // which all have to exist by then.
    update_mode();
}

// Derives all texts and the remove button's visibility from template_ alone. Whoever changes
// template_ must call this afterwards, or the note on where the data goes would describe the other
// mode.
void AIFormGenerateDialog::update_mode()
{
    const bool with = !template_.isEmpty();
    file_name_->setText(with ? QFileInfo(template_).fileName() : QString());
    remove_->setVisible(with);
    note_->setText(with ? quendal::tr("Bitte nur leere Vorlagen einlesen. Leere Vorlagen wertet ein KI-Dienst in "
                                      "Deutschland aus (mittwald, ohne Speicherung). Sieht ein Bogen ausgefüllt aus, "
                                      "bleibt er auf Ihrem Praxis-Server.")
                        : quendal::tr("Bitte keine Patientendaten in die Beschreibung schreiben. Sie wird von einem "
                                      "KI-Dienst in Deutschland ausgewertet (mittwald, ohne Speicherung)."));
    input_->setPlaceholderText(with ? quendal::tr("Optional: Hinweise zur Vorlage, z. B. „Seite 2 weglassen“ oder "
                                                  "„Unterschrift nicht nötig“")
                                    : quendal::tr("Beschreiben Sie hier Ihr Formular..."));
    action_->setText(with ? quendal::tr("Vorlage auswerten") : quendal::tr("Formular generieren"));
}

// Common way in for the file dialog and for a drop. A refused file leaves an earlier template in
// place: with "a.pdf" chosen, a try with "b.txt" shows the hint and "a.pdf" stays.
bool AIFormGenerateDialog::set_template(const QString& path)
{
    const QString refusal = template_refusal(path);
    if (!refusal.isEmpty()) {
        msg::warning(this, refusal, quendal::tr("Hinweis"));
        return false;
    }
    template_ = path;
    update_mode();
    return true;
}

// The typed text is kept; from here on it counts as the description of the form and no longer as a
// hint on the template.
void AIFormGenerateDialog::clear_template()
{
    template_.clear();
    update_mode();
}

void AIFormGenerateDialog::choose_template()
{
    const QString path = dialogs::open_file(
        this, quendal::tr("Formularvorlage wählen"), QDir::homePath(),
        quendal::tr("Vorlagen (*.pdf *.jpg *.jpeg *.png *.heic *.tif *.tiff *.webp *.docx *.doc *.odt)") + QStringLiteral(";;")
            + quendal::tr("Alle Dateien (*)"));
    // An empty path means the choice was cancelled, and the current template stays. The filter for
    // all files lets other types through, so set_template() checks the name again.
    if (!path.isEmpty())
        set_template(path);
}

void AIFormGenerateDialog::dragEnterEvent(QDragEnterEvent* event)
{
    // Only the number, the place and the name are tested while dragging. Size and existence wait
    // for the drop, where a refusal can be explained in a message.
    const QList<QUrl> urls = event->mimeData()->urls();
    if (urls.size() == 1 && urls.at(0).isLocalFile() && accepted_name(urls.at(0).toLocalFile()))
        event->acceptProposedAction();
    else
        event->ignore();
}

void AIFormGenerateDialog::dropEvent(QDropEvent* event)
{
    // The name is not tested again here because set_template() does it and tells the user. Its
    // result decides whether the drop is accepted, so the source of the drag does not take a
    // refused file for delivered.
    const QList<QUrl> urls = event->mimeData()->urls();
    if (urls.size() != 1 || !urls.at(0).isLocalFile()) {
        event->ignore();
        return;
    }
    if (set_template(urls.at(0).toLocalFile()))
        event->acceptProposedAction();
}

// Adds the template button to what the base locks, so no other file can be picked through it
// during a request.
void AIFormGenerateDialog::set_busy(bool busy)
{
    AIDialogBase::set_busy(busy);
    template_button_->setEnabled(!busy);
}

// A template takes precedence over the text. With one chosen, "Seite 2 weglassen" is sent as the
// hint and may also be empty; without one, the same text is the description and must hold more
// than blanks.
void AIFormGenerateDialog::generate()
{
    const QString text = input_->toPlainText().trimmed();
    if (template_.isEmpty() && text.isEmpty()) {
        msg::warning(this, quendal::tr("Bitte geben Sie eine Beschreibung ein oder lesen Sie eine Vorlage ein."),
                     quendal::tr("Hinweis"));
        return;
    }
    if (!template_.isEmpty()) {
        // The job gets its own copy of the path, so removing the template while the request runs
        // doesn't affect it.
        const QString path = template_;
        start(quendal::tr("Vorlage wird gelesen und ausgewertet … (dauert meist unter einer Minute)"),
              [path, text] { return servcon::ai_form_from_file(path, text); });
    } else {
        start(quendal::tr("KI generiert Formular... (kann einige Sekunden dauern)"),
              [text] { return servcon::ai_generate_form(text); });
    }
}

// ---- alert rules

AIAlertRulesDialog::AIAlertRulesDialog(QWidget* parent, const QJsonArray& fields)
    : AIDialogBase(parent, quendal::tr("KI-Alert-Regeln generieren"), quendal::tr("Regeln generieren")), fields_(fields)
{
    setObjectName(QStringLiteral("ai_alerts_dialog"));
    setMinimumSize(500, 350);
    auto* col = new QVBoxLayout;
    col->addWidget(text_label(quendal::tr("Beschreiben Sie die gewünschten Alarmregeln in natürlicher Sprache.")
                              + QStringLiteral("\n")
                              + quendal::tr("Die KI erstellt daraus automatisch Regeln für Ihre Formularfelder.")));
    // A form without fields gets no field line at all, rather than a heading with nothing after
    // it.
    if (!fields.isEmpty()) {
        QStringList names;
        for (const QJsonValue& v : fields) {
            const QJsonObject f = v.toObject();
            const QString type = json_text(f.value(QLatin1String("type")));
            // These types are left out of the displayed names only: fields_ keeps the full array,
            // and that is what the request sends.
            if (type == QLatin1String("heading") || type == QLatin1String("separator") || type == QLatin1String("image"))
                continue;
            // The label comes first, then the field's id, then "?". A field labelled "Puls"
            // followed by one with neither label nor id gives "Puls, ?".
            QString name = json_text(f.value(QLatin1String("label")));
            if (name.isEmpty())
                name = field_id(f);
            names << (name.isEmpty() ? QStringLiteral("?") : name);
        }
        // The names go in after translation, so the translated sentence decides where they stand.
        col->addWidget(text_label(quendal::tr("Verfügbare Felder: {0}").replace("{0}", names.join(QStringLiteral(", ")))));
    }
    col->addWidget(text_label(examples({tr_noop("Warnung wenn Blutdruck über 140/90"),
                                        tr_noop("Kritischer Alarm wenn Schmerzskala über 8"),
                                        tr_noop("Info wenn Allergien-Feld nicht ausgefüllt")})));
    col->addWidget(text_label(quendal::tr("Bitte keine Patientendaten in die Beschreibung schreiben. Beschreibung und "
                                          "Feldnamen wertet ein KI-Dienst in Deutschland aus (mittwald, ohne Speicherung).")));
    input_->setMinimumHeight(100);
    input_->setPlaceholderText(quendal::tr("Beschreiben Sie die gewünschten Regeln..."));
    col->addWidget(input_, 1);
    finish_layout(col);
    connect(action_, &QPushButton::clicked, this, &AIAlertRulesDialog::generate);
}

// The description is required here, as there is no file that could take its place; blanks alone
// count as empty.
void AIAlertRulesDialog::generate()
{
    const QString text = input_->toPlainText().trimmed();
    if (text.isEmpty()) {
        msg::warning(this, quendal::tr("Bitte geben Sie eine Beschreibung ein."), quendal::tr("Hinweis"));
        return;
    }
    // A copy for the worker: reading fields_ through the dialog would fail if the dialog were
    // deleted while the request runs.
    const QJsonArray fields = fields_;
    start(quendal::tr("KI generiert Regeln..."), [text, fields] { return servcon::ai_generate_alert_rules(text, fields); });
}

// ---- prefill

AIFormPrefillDialog::AIFormPrefillDialog(QWidget* parent, const QJsonArray& fields)
    : AIDialogBase(parent, quendal::tr("KI-Formular befüllen"), quendal::tr("Felder befüllen")), fields_(fields)
{
    setObjectName(QStringLiteral("ai_prefill_dialog"));
    setMinimumSize(550, 450);
    auto* col = new QVBoxLayout;
    col->addWidget(text_label(quendal::tr("Fügen Sie den Text eines Dokuments (Arztbrief, Befund, etc.) ein.")
                              + QStringLiteral("\n")
                              + quendal::tr("Die KI extrahiert automatisch die passenden Werte für die Formularfelder.")));
    input_->setMinimumHeight(200);
    input_->setPlaceholderText(quendal::tr("Dokumenttext hier einfügen oder per Datei laden...") + QStringLiteral("\n\n")
                               + quendal::tr("Beispiel: Patient Max Mustermann, geb. 01.02.1960. Diagnosen: "
                                             "Arterielle Hypertonie, Diabetes mellitus Typ 2."));
    col->addWidget(input_, 1);
    // Local because nothing needs it later: set_busy() does not lock it, and a request that is
    // running works on its own copy of the text.
    auto* load = new QPushButton(quendal::tr("Textdatei laden..."));
    load->setAutoDefault(false);
    connect(load, &QPushButton::clicked, this, &AIFormPrefillDialog::load_file);
    col->addWidget(load, 0, Qt::AlignLeft);
    finish_layout(col);
    connect(action_, &QPushButton::clicked, this, &AIFormPrefillDialog::prefill);
}

// Replaces the whole input with the start of a text file. Nothing is sent from here; the user can
// read and edit the text before starting the request.
void AIFormPrefillDialog::load_file()
{
    const QString path = dialogs::open_file(this, quendal::tr("Textdatei laden"), QDir::homePath(),
                                            quendal::tr("Textdateien (*.txt *.csv *.rtf)") + QStringLiteral(";;")
                                                + quendal::tr("Alle Dateien (*)"));
    // The choice was cancelled, so the text already entered stays.
    if (path.isEmpty())
        return;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        msg::warning(this, quendal::tr("Datei konnte nicht geladen werden: {0}").replace("{0}", f.errorString()),
                     quendal::tr("Fehler"));
        return;
    }
    QStringDecoder decode(QStringDecoder::Utf8); // undecodable bytes become U+FFFD
    const QString text = decode(f.readAll());
    // 10,000 characters, never half of a surrogate pair.
    qsizetype end = 0;
    // Each round advances by one character, which is two UTF-16 units for a surrogate pair and one
    // otherwise. For "a😀b" the steps are 1, 2 and 1, so three characters end at 4; a file of
    // 10,000 emoji is cut at 20,000 units. The test of end + 1 keeps a lone high surrogate at the
    // very end from reading past the text, and it counts as one.
    for (int n = 0; n < 10000 && end < text.size(); ++n)
        end += text.at(end).isHighSurrogate() && end + 1 < text.size() && text.at(end + 1).isLowSurrogate() ? 2 : 1;
    // setPlainText() also clears the undo history, so the text that stood here before can't be
    // brought back by undo.
    input_->setPlainText(text.left(end));
}

void AIFormPrefillDialog::prefill()
{
    const QString text = input_->toPlainText().trimmed();
    // Counted in UTF-16 units after trimming: 19 are refused, 20 are sent, and blanks around the
    // text don't help to reach the limit.
    if (text.size() < 20) {
        msg::warning(this, quendal::tr("Bitte geben Sie ausreichend Dokumenttext ein."), quendal::tr("Hinweis"));
        return;
    }
    // Copied for the same reason as in the alert rules dialog: the job may outlive this one.
    const QJsonArray fields = fields_;
    start(quendal::tr("KI analysiert Dokument..."), [fields, text] { return servcon::ai_prefill_form(fields, text); });
}

} // namespace quendal::forms
