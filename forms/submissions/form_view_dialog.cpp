/*
 * Shows one submission's answers and lets the user store a choice of them as a preset. The view is
 * built at once from the submission, with field ids as captions, and its last step starts a
 * background read whose result goes through show_definition to replace heading and captions. Photo
 * buttons start a separate request that runs from open_photo to show_photo, which hands the new
 * window to viewers_. The preset dialog works on its own copy of the ordered answers, pairs them
 * with checkboxes by index, and lets only one creation run at a time.
 */
#include "forms/submissions/form_view_dialog.h"

#include "forms/api/forms_api.h"

#include "core/edit/create_once.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"
#include "core/shell/appearance.h"
#include "core/ui/dialogs.h"
#include "forms/submissions/submission_model.h"
#include "core/ui/labels.h"
#include "core/ui/load_slot.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QTextEdit>
#include <QVBoxLayout>

namespace quendal::forms {

using namespace submissions;

namespace {

QString grey(bool dark)
{
    return dark ? QStringLiteral("#a0a0a0") : QStringLiteral("#666666");
}

} // namespace

// Creates every widget before the definition is asked for, because show_definition writes to
// heading_, definition_slot_ and the labels in labels_ without checking them.
FormViewDialog::FormViewDialog(QWidget* parent, const QJsonObject& submission)
    : QDialog(parent), submission_(submission)
{
    setObjectName(QStringLiteral("FormViewDialog"));
    setWindowTitle(quendal::tr("Formular anzeigen"));
    setMinimumSize(600, 500);
    const bool dark = appearance::is_dark();

    auto* root = new QVBoxLayout(this);
    // With no definition yet, the heading is the submission's own title or a number: form_id 7
    // without a title reads "Formular #7" until show_definition runs.
    heading_ = plain_label(view_heading(submission, std::nullopt), this);
    heading_->setObjectName(QStringLiteral("heading"));
    heading_->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 600;"));
    root->addWidget(heading_);
    auto* when = plain_label(quendal::tr("Eingereicht am: {0}")
                                 .replace(QStringLiteral("{0}"), json_text(submission.value(QStringLiteral("submitted_at")))),
                             this);
    when->setObjectName(QStringLiteral("submittedAt"));
    when->setStyleSheet(QStringLiteral("color: %1;").arg(grey(dark)));
    root->addWidget(when);
    definition_slot_ = new LoadSlot(this);
    definition_slot_->setObjectName(QStringLiteral("definitionSlot"));
    root->addWidget(definition_slot_);

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* body = new QWidget(scroll);
    auto* column = new QVBoxLayout(body);
    column->setSpacing(10);
    for (const auto& [id, answer] : ordered_answers(submission)) {
        auto* box = new QFrame(body);
        box->setObjectName(QStringLiteral("answerBox"));
        box->setFrameShape(QFrame::StyledPanel);
        auto* v = new QVBoxLayout(box);
        auto* label = plain_label(id, box);
        // The id serves as the first caption and is kept beside its label, so show_definition can
        // look up the field's name later without searching the widgets.
        labels_.append({id, label});
        label->setObjectName(QStringLiteral("answerLabel"));
        label->setStyleSheet(QStringLiteral("font-weight: bold; color: %1; font-size: 12px;").arg(grey(dark)));
        v->addWidget(label);
        v->addWidget(answer_widget(answer, box));
        column->addWidget(box);
        boxes_ << box;
    }
    // Takes up the spare height, so a few answers stay together at the top instead of being spread
    // over the scroll area.
    column->addStretch(1);
    scroll->setWidget(body);
    root->addWidget(scroll, 1);

    auto* buttons = new QHBoxLayout;
    preset_ = new QPushButton(quendal::tr("Als Preset speichern"), this);
    preset_->setObjectName(QStringLiteral("savePreset"));
    connect(preset_, &QPushButton::clicked, this, [this] {
        // The dialog lives on this lambda's stack and is destroyed when the lambda ends, so
        // run_modal must not return before the dialog is finished.
        SavePresetDialog dialog(this, submission_);
        dialogs::run_modal(&dialog);
    });
    buttons->addWidget(preset_);
    buttons->addStretch(1);
    auto* close = new QPushButton(quendal::tr("Schließen"), this);
    close->setObjectName(QStringLiteral("close"));
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(close);
    root->addLayout(buttons);

    const QString form_id = form_id_of(submission);
    // Without a form id there is nothing to look up: reading() stays false and the ids remain as
    // captions.
    if (form_id.isEmpty())
        return;
    // Set before the read starts, so that the reset in show_definition comes after it however
    // quickly the answer arrives.
    reading_ = true;
    definition_slot_->loading();
    // The reading lambda runs on a worker and therefore captures only a copy of the id; the
    // widgets are touched in the second lambda alone.
    read_newest<std::optional<QJsonObject>>(this, definition_token_, [form_id] { return read_definition(form_id); },
                                            [this](std::optional<QJsonObject> definition) {
                                                show_definition(definition);
                                            });
}

// Ends the loading state in either case, then renames heading and captions only as far as the
// definition allows.
void FormViewDialog::show_definition(const std::optional<QJsonObject>& definition)
{
    // Without a definition (gone, or not read) the answers stay under their ids.
    reading_ = false;
    definition_slot_->done();
    heading_->setText(view_heading(submission_, definition));
    if (!definition)
        return;
    const QHash<QString, QString> labels = field_labels(*definition);
    // A field the definition does not list keeps its id: with labels {"a": "Alter"}, the captions
    // a and b become "Alter" and b.
    for (const auto& [id, label] : std::as_const(labels_))
        label->setText(labels.value(id, id));
}

// Picks the display by the shape of the answer, the special shapes first: answer_text accepts any
// value, so asking it earlier would show photos and signatures as raw text. The widget returned
// belongs to the given parent.
QWidget* FormViewDialog::answer_widget(const QJsonValue& answer, QWidget* parent)
{
    if (is_photo_list(answer)) {
        auto* w = new QWidget(parent);
        w->setObjectName(QStringLiteral("photos"));
        auto* v = new QVBoxLayout(w);
        v->setContentsMargins(0, 0, 0, 0);
        const QJsonArray photos = answer.toArray();
        const int n = int(photos.size());
        // Singular and plural are separate texts because each is translated as a whole. Three
        // photos give one line beginning "3 Fotos" and the buttons "Foto 1 öffnen" to "Foto 3
        // öffnen".
        const QString line = n == 1 ? quendal::tr("{0} Foto – als Dokument in der Akte")
                                    : quendal::tr("{0} Fotos – als Dokument in der Akte");
        auto* text = plain_label(QString(line).replace(QStringLiteral("{0}"), QString::number(n)), w);
        text->setObjectName(QStringLiteral("answerValue"));
        v->addWidget(text);
        for (int i = 0; i < n; ++i) {
            const QString file = json_text(photos.at(i).toObject().value(QStringLiteral("file")));
            auto* b = new QPushButton(quendal::tr("Foto {0} öffnen").replace(QStringLiteral("{0}"), QString::number(i + 1)), w);
            b->setObjectName(QStringLiteral("photoButton"));
            // The file is captured by value, so each button keeps its own photo after the loop has
            // moved on.
            connect(b, &QPushButton::clicked, this, [this, file] { open_photo(file); });
            v->addWidget(b, 0, Qt::AlignLeft);
        }
        return w;
    }
    // A null image means the answer is no image URI or could not be decoded; it then falls through
    // to the text display.
    if (const QImage image = signature_image(answer); !image.isNull()) {
        auto* l = new QLabel(parent);
        l->setObjectName(QStringLiteral("signature"));
        // Transparent parts of the picture would otherwise show the window colour, and dark
        // strokes would be hard to see on a dark theme.
        l->setStyleSheet(QStringLiteral("background: white;"));
        QPixmap pm = QPixmap::fromImage(image);
        // Only shrinks, keeping the proportions: 300 x 240 becomes 150 x 120, while a picture 80
        // high stays as it is.
        if (pm.height() > 120)
            pm = pm.scaledToHeight(120, Qt::SmoothTransformation);
        l->setPixmap(pm);
        return l;
    }
    auto* l = plain_label(answer_text(answer), parent);
    l->setObjectName(QStringLiteral("answerValue"));
    l->setWordWrap(true);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return l;
}

// Counts requests instead of setting a flag, since several photo buttons can be pressed before the
// first answer comes. After two clicks the count is 2, and opening_photo() turns false only when
// both have been answered.
void FormViewDialog::open_photo(const QString& file)
{
    ++photos_asked_;
    WorkerKeeper::instance().run<QJsonValue>(
        this, [file] { return servcon::get_jsondata(QStringLiteral("fileinfo"), encode_segment(file)); },
        [this, file](QJsonValue v) {
            // Counted down before show_photo, so that opening_photo() no longer includes this
            // request while the warning or the viewer is opened.
            --photos_asked_;
            show_photo(file, v);
        });
}

// Anything but a non-empty object counts as an unknown document and ends in a warning; otherwise
// the details become a request for a viewer window of its own.
void FormViewDialog::show_photo(const QString& file, const QJsonValue& v)
{
    const QJsonObject detail = v.toObject();
    if (!v.isObject() || detail.isEmpty()) {
        msg::warning(this,
                     quendal::tr("Das Foto konnte nicht geöffnet werden:") + QLatin1Char('\n')
                         + quendal::tr("Der Server kennt das Dokument nicht."),
                     quendal::tr("Foto"));
        return;
    }
    viewer::OpenRequest request;
    request.kind = viewer::OpenRequest::Kind::Document;
    request.label = json_text(detail.value(QStringLiteral("client")));
    const QString own = json_text(detail.value(QStringLiteral("file")));
    // The file name given in the details takes precedence; the name stored in the answer is used
    // only when they carry none.
    request.file = own.isEmpty() ? file : own;
    request.right = true;
    // The factory behind open_private_viewer may return nullptr, which add() leaves out of the
    // list.
    viewers_.add(open_private_viewer(request));
}

// Adds one checkbox per entry of answers_ in the same order. save() finds the answer by the
// checkbox's index, so the two lists must not be sorted, filtered or extended separately.
SavePresetDialog::SavePresetDialog(QWidget* parent, const QJsonObject& submission)
    : unsaved::InputDialog(parent), answers_(ordered_answers(submission))
{
    setObjectName(QStringLiteral("SavePresetDialog"));
    setWindowTitle(quendal::tr("Preset speichern"));
    setMinimumSize(500, 600);
    auto* root = new QVBoxLayout(this);
    auto* heading = new QLabel(quendal::tr("Formular-Preset speichern"), this);
    heading->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: 600;"));
    root->addWidget(heading);
    root->addWidget(new QLabel(quendal::tr("Preset-Name:"), this));
    name_ = new QLineEdit(this);
    name_->setPlaceholderText(quendal::tr("z.B. Standard-Anamnese"));
    root->addWidget(name_);
    root->addWidget(new QLabel(quendal::tr("Beschreibung (optional):"), this));
    description_ = new QTextEdit(this);
    description_->setAcceptRichText(false);
    description_->setMaximumHeight(80);
    description_->setPlaceholderText(quendal::tr("Kurze Beschreibung des Presets..."));
    root->addWidget(description_);
    auto* pick = new QLabel(quendal::tr("Felder auswählen:"), this);
    pick->setStyleSheet(QStringLiteral("font-weight: bold;"));
    root->addWidget(pick);

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    auto* body = new QWidget(scroll);
    auto* column = new QVBoxLayout(body);
    for (const auto& [id, answer] : answers_) {
        // The caption is a preview cut to 50 characters; the preset takes the full value from
        // answers_. Text answers are shown as they are, so a blank one stays blank here instead of
        // becoming the "-" of answer_text.
        QString shown = answer.isString() ? answer.toString() : answer_text(answer);
        auto* box = new QCheckBox(id + QStringLiteral(": ") + shown.left(50), body);
        box->setProperty("field_id", id);
        box->setChecked(true);
        column->addWidget(box);
        boxes_ << box;
    }
    column->addStretch(1);
    scroll->setWidget(body);
    root->addWidget(scroll, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new QPushButton(quendal::tr("Abbrechen"), this);
    // reject is virtual, so this connection reaches the override below and "Abbrechen" does
    // nothing while a creation runs.
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(cancel);
    save_ = new QPushButton(quendal::tr("Speichern"), this);
    save_->setObjectName(QStringLiteral("save"));
    save_->setDefault(true);
    connect(save_, &QPushButton::clicked, this, &SavePresetDialog::save);
    buttons->addWidget(save_);
    root->addLayout(buttons);
    watch_user_edits();
}

// Checks the name and the choice before anything is sent, then starts the creation and returns;
// the outcome arrives later in the callback, which tells the user and emits save_finished. The
// early returns for missing input emit nothing.
void SavePresetDialog::save()
{
    // The method is public, so the disabled button alone would not keep a second call from
    // starting another creation.
    if (edit::creating(this))
        return;
    const QString name = name_->text().trimmed();
    if (name.isEmpty()) {
        msg::warning(this, quendal::tr("Bitte geben Sie einen Namen ein"), quendal::tr("Fehler"));
        return;
    }
    QJsonObject fields;
    // Inserts the original JSON values under their field ids, so numbers, lists and photo entries
    // keep their type in the preset.
    for (qsizetype i = 0; i < boxes_.size(); ++i)
        if (boxes_.at(i)->isChecked())
            fields.insert(answers_.at(i).first, answers_.at(i).second);
    if (fields.isEmpty()) {
        msg::warning(this, quendal::tr("Bitte wählen Sie mindestens ein Feld aus"), quendal::tr("Fehler"));
        return;
    }
    const QJsonObject body{{QStringLiteral("name"), name},
                           {QStringLiteral("description"), description_->toPlainText().trimmed()},
                           {QStringLiteral("fields"), fields}};
    // Made once, off the GUI thread: a preset whose answer never came is
    // looked for among the presets before anything is said.
    edit::Creation creation;
    creation.input = body;
    creation.write = [body](const QString&) { return servcon::post_data(QStringLiteral("forms/presets"), body); };
    creation.find = [] { return servcon::send_request("GET", QStringLiteral("forms/presets")); };
    // Name, description and fields must all agree: a listed preset that shares only the name is
    // not taken for the one just sent.
    creation.matches = [body](const QJsonObject& listed) {
        return edit::same_values(listed, body, {QStringLiteral("name"), QStringLiteral("description"), QStringLiteral("fields")});
    };
    // A false return means that no creation was started; the button then stays usable and the
    // callback's messages are not to be expected.
    if (!edit::create_async(this, creation, [this](const edit::Created& made) {
            // Comes before the outcomes are told apart, so that a refused or unknown save can be
            // tried again from the same dialog.
            save_->setEnabled(true);
            if (made.result == edit::CreateResult::Unknown) {
                // It may have arrived: the dialog keeps its choice, nothing is offered blindly.
                msg::warning(this, made.reply.error(), quendal::tr("Warnung"));
                Q_EMIT save_finished(false);
                return;
            }
            if (made.result == edit::CreateResult::Refused) {
                // The dialog stays open with its choice.
                msg::warning(this,
                             with_reason(quendal::tr("Das Preset wurde nicht gespeichert. Bitte versuchen Sie es erneut."),
                                         made.reply),
                             quendal::tr("Fehler"));
                Q_EMIT save_finished(false);
                return;
            }
            msg::info(this, quendal::tr("Preset erfolgreich gespeichert!"), quendal::tr("Erfolg"));
            // Listeners hear of the success before accept() closes the dialog, while its fields
            // can still be read.
            Q_EMIT save_finished(true);
            accept();
        }))
        return;
    // Runs after create_async has returned, so the callback has to come later through the event
    // loop; if it ran inside the call, this line would switch the button off for good.
    save_->setEnabled(false);
}

// Once no creation is running, the base class decides how the dialog is left.
void SavePresetDialog::reject()
{
    // Not while the save is out: its answer says whether the preset exists.
    if (!edit::creating(this))
        InputDialog::reject();
}

} // namespace quendal::forms
