/*
 * Shows the notes of one patient as cards and opens a modal dialog to write or change one. The tab
 * reads the notes together with their colour tags on a worker and rebuilds the cards from a good
 * answer. After an accepted dialog, a tag change or a delete that was not refused, it reads the
 * list again instead of patching single cards. The dialog turns its fields into one JSON body,
 * which serves as the request, as the state to compare edits with and as the mark by which a new
 * note is recognised in the server's list. In the card layout the cards come first, then the hint
 * for an empty list, then a stretch.
 */
#include "patient/notes/notes_tab.h"

#include "core/console.h"
#include "core/edit/create_once.h"
#include "core/edit/delete_once.h"
#include "core/edit/record_edit.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/ui/load_slot.h"
#include "core/ui/failure_label.h"
#include "core/net/urlcodec.h"
#include "core/shell/appearance.h"
#include "core/time/datetime.h"
#include "core/ui/confirmed_save.h"
#include "core/ui/dialogs.h"
#include "core/worker_keeper.h"
#include "patient/colortag/colortag.h"
#include "patient/record/record_card.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace quendal::notes {

// The words stay untranslated here, because they are compared with the values stored in the notes;
// shown_word translates them for display. The first one is also the default category of a new
// note, so the order matters.
const QStringList& categories()
{
    static const QStringList list = {
        QString::fromUtf8(tr_noop("Allgemein")), QString::fromUtf8(tr_noop("Behandlung")),
        QString::fromUtf8(tr_noop("Anamnese")),  QString::fromUtf8(tr_noop("Labor")),
        QString::fromUtf8(tr_noop("Diagnostik")), QString::fromUtf8(tr_noop("Medikation")),
    };
    return list;
}

// A changed word here also has to be changed in priority_color, which compares with the lower-case
// form, and in NoteDialog, which names "Normal" as its default.
const QStringList& priorities()
{
    static const QStringList list = {
        QString::fromUtf8(tr_noop("Niedrig")),
        QString::fromUtf8(tr_noop("Normal")),
        QString::fromUtf8(tr_noop("Hoch")),
        QString::fromUtf8(tr_noop("Dringend")),
    };
    return list;
}

// Case does not matter: "HOCH" and "Hoch" give the same orange. "Normal", an empty text and
// unknown words all end in the blue of the last line.
QString priority_color(const QString& priority)
{
    const QString p = priority.toLower();
    if (p == QLatin1String("dringend"))
        return QStringLiteral("#F44336");
    if (p == QLatin1String("hoch"))
        return QStringLiteral("#FF9800");
    if (p == QLatin1String("niedrig"))
        return QStringLiteral("#9E9E9E");
    return QStringLiteral("#2196F3");
}

// A time ending in Z is UTC and is converted to local time: 23:30Z shows as 00:30 of the next day
// where the clock is one hour ahead. A text without Z goes through the server parser and gets no
// conversion here. What cannot be parsed is shown as it came, so the user still sees something.
QString display_created(const QJsonValue& created_at)
{
    const QString raw = json_text(created_at).trimmed();
    if (raw.endsWith(QLatin1Char('Z'), Qt::CaseInsensitive)) {
        QDateTime utc = QDateTime::fromString(raw, Qt::ISODateWithMs);
        if (!utc.isValid())
            utc = QDateTime::fromString(raw, Qt::ISODate);
        if (utc.isValid())
            return utc.toLocalTime().toString(QStringLiteral("dd.MM.yyyy HH:mm"));
        return raw;
    }
    const std::optional<QDateTime> t = dates::parse_server_datetime(raw);
    return t ? t->toString(QStringLiteral("dd.MM.yyyy HH:mm")) : raw;
}

// A missing title and one of blanks only are treated alike. The dialog sends a blank title as
// null, so such notes are normal.
QString title_of(const QJsonObject& note)
{
    const QString t = json_text(note.value(QStringLiteral("title"))).trimmed();
    return t.isEmpty() ? QStringLiteral("Ohne Titel") : t;
}

} // namespace quendal::notes

namespace quendal {

namespace {

// Only words from the given list are looked up for translation; any other stored word is shown
// unchanged.
QString shown_word(const QStringList& words, const QString& word)
{
    return words.contains(word) ? quendal::tr(word) : word;
}

QPushButton* icon_button(const QString& glyph, const QString& tip, QWidget* parent)
{
    auto* b = new QPushButton(glyph, parent);
    b->setToolTip(tip);
    // The button's text is just a symbol, so a screen reader needs the tip as a name.
    b->setAccessibleName(tip);
    b->setFlat(true);
    b->setFixedSize(30, 30);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

// Null, texts, numbers, {} and [] all count as empty. NoteDialog::save uses this to tell whether a
// reply really contains a note.
bool non_empty_json(const QJsonValue& json)
{
    return (json.isObject() && !json.toObject().isEmpty()) || (json.isArray() && !json.toArray().isEmpty());
}

} // namespace

// ---- NoteDialog

NoteDialog::NoteDialog(const QString& patient_number, const QJsonObject& note, QWidget* parent)
    : unsaved::InputDialog(parent), patient_number_(patient_number), note_(note)
{
    // An empty object means a new note; save() makes the same test on note_ to choose between
    // creating and changing.
    const bool editing = !note.isEmpty();
    setWindowTitle(editing ? quendal::tr("Notiz bearbeiten") : quendal::tr("Neue Notiz"));
    setModal(true);
    setMinimumSize(600, 500);
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    title_ = new QLineEdit(this);
    title_->setPlaceholderText(quendal::tr("Titel (optional)"));
    form->addRow(QStringLiteral("Titel:"), title_);
    category_ = new QComboBox(this);
    form->addRow(QStringLiteral("Kategorie:"), category_);
    priority_ = new QComboBox(this);
    form->addRow(QStringLiteral("Priorität:"), priority_);
    layout->addLayout(form);
    pinned_ = new QCheckBox(quendal::tr("Notiz anheften"), this);
    layout->addWidget(pinned_);
    layout->addWidget(new QLabel(quendal::tr("Inhalt:"), this));
    text_ = new QPlainTextEdit(this);
    text_->setPlaceholderText(quendal::tr("Notizinhalt eingeben..."));
    text_->setMinimumHeight(200);
    layout->addWidget(text_, 1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons_ = buttons;
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &NoteDialog::save);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    record_card::fill_word_combo(category_, notes::categories(),
                                 editing ? json_text(note.value(QStringLiteral("category"))) : QString(),
                                 notes::categories().first());
    record_card::fill_word_combo(priority_, notes::priorities(),
                                 editing ? json_text(note.value(QStringLiteral("priority"))) : QString(),
                                 QStringLiteral("Normal"));
    if (editing) {
        title_->setText(json_text(note.value(QStringLiteral("title"))));
        pinned_->setChecked(note.value(QStringLiteral("is_pinned")).toBool());
        text_->setPlainText(json_text(note.value(QStringLiteral("content"))));
        // Must come after the fields are filled, as body() reads them back. The starting state
        // thus went through the same trimming as the one taken at saving: a stored title with a
        // trailing blank gives the same value both times if nobody touched it.
        edit_.open(note, body());
    }
    // Taken last, once the combos and texts have their starting values; an earlier snapshot would
    // already differ from a dialog nobody has typed in.
    opened_ = body();
}

// Replaces the fields with the given note and takes both snapshots afresh, so later edits are
// measured against this state. save_changes hands it over as the callback for the stored note;
// what was typed before is overwritten.
void NoteDialog::show_note(const QJsonObject& note)
{
    note_ = note;
    record_card::fill_word_combo(category_, notes::categories(), json_text(note.value(QStringLiteral("category"))),
                                 notes::categories().first());
    record_card::fill_word_combo(priority_, notes::priorities(), json_text(note.value(QStringLiteral("priority"))),
                                 QStringLiteral("Normal"));
    title_->setText(json_text(note.value(QStringLiteral("title"))));
    pinned_->setChecked(note.value(QStringLiteral("is_pinned")).toBool());
    text_->setPlainText(json_text(note.value(QStringLiteral("content"))));
    edit_.open(note, body());
    opened_ = body();
}

// Describes the change as a set of functions for dialogs::accept_when_edited: how to read the
// note, pick it from the answer, write it and fill up the body. The functions hold copies of the
// id, the patient number and the body, so they need no widget.
void NoteDialog::save_changes(int id)
{
    if (busy_)
        return;
    // Fixed at this moment: typing that goes on during the request does not change what is sent.
    const QJsonObject now = body();
    const QString patient = patient_number_;
    edit::Route route;
    // The read fetches all notes of the patient, and unwrap then picks out the one with this id.
    // An empty object means that the id is no longer in the list.
    route.read = [patient] {
        return servcon::send_request("GET", QStringLiteral("patients/%1/notes/all").arg(encode_segment(patient)))
            .expect(servcon::Expect::Array);
    };
    route.unwrap = [id](const QJsonValue& list) {
        for (const QJsonValue& v : list.toArray())
            if (v.toObject().value(QStringLiteral("id")).toInt() == id)
                return v.toObject();
        return QJsonObject();
    };
    route.write = [id](const QJsonObject& note) {
        return servcon::send_request("PUT", QStringLiteral("patients/notes/%1").arg(id), QJsonValue(note));
    };
    // The change call takes the whole body: the fields not changed here go
    // as stored now.
    route.complete = [now](QJsonObject& note, const QJsonObject& stored) {
        // If only the priority was changed, title, content, category and pin are filled in from
        // the stored note, so somebody else's newer content is not overwritten by the older text
        // in this dialog. A key the stored note lacks comes from the dialog's own body.
        for (auto it = now.begin(); it != now.end(); ++it)
            if (!note.contains(it.key()))
                note.insert(it.key(), stored.contains(it.key()) ? stored.value(it.key()) : it.value());
    };
    // The keys the user can edit, with their labels; patient_number is left out because the dialog
    // has no field for it. The pin brings a function of its own, since a bare true or false is no
    // text for the user.
    const edit::Fields fields{{QStringLiteral("title"), quendal::tr("Titel")},
                              {QStringLiteral("category"), quendal::tr("Kategorie")},
                              {QStringLiteral("priority"), quendal::tr("Priorität")},
                              {QStringLiteral("is_pinned"), quendal::tr("Notiz anheften"),
                               [](const QJsonValue& v) { return v.toBool() ? quendal::tr("ja") : quendal::tr("nein"); }},
                              {QStringLiteral("content"), quendal::tr("Inhalt")}};
    dialogs::accept_when_edited(
        this, edit_, now, route, fields,
        [this](bool busy) {
            busy_ = busy;
            buttons_->setEnabled(!busy);
        },
        [this](const QJsonObject& stored) { show_note(stored); },
        [this](const servcon::ApiReply& reply) {
            // Without an HTTP status the reply's own reason is shown; with one, such as 500, the
            // user gets the general sentence.
            msg::warning(this,
                         reply.http_status == 0
                             ? quendal::tr("Fehler beim Speichern: {0}").replace(QStringLiteral("{0}"), reply.error())
                             : quendal::tr("Notiz konnte nicht aktualisiert werden."),
                         quendal::tr("Fehler"));
        });
}

// Used for sending, for comparing and for the snapshots, so a change to the trimming here affects
// all three. A blank title becomes null, not an empty text.
QJsonObject NoteDialog::body() const
{
    const QString title = title_->text().trimmed();
    return QJsonObject{{QStringLiteral("patient_number"), patient_number_},
                       {QStringLiteral("title"), title.isEmpty() ? QJsonValue() : QJsonValue(title)},
                       {QStringLiteral("content"), text_->toPlainText().trimmed()},
                       {QStringLiteral("category"), record_card::combo_word(category_)},
                       {QStringLiteral("priority"), record_card::combo_word(priority_)},
                       {QStringLiteral("is_pinned"), pinned_->isChecked()}};
}

// Checks content, patient number and id in this order, then hands over to save_changes or creates
// the note. Each failed check warns and leaves the dialog open with its input.
void NoteDialog::save()
{
    // Trimmed like in body(): spaces and line breaks alone would be sent as an empty content.
    if (text_->toPlainText().trimmed().isEmpty()) {
        msg::warning(this, quendal::tr("Bitte geben Sie einen Inhalt ein."), quendal::tr("Fehler"));
        return;
    }
    if (patient_number_.trimmed().isEmpty()) {
        msg::warning(this, quendal::tr("Patientennummer nicht gefunden."), quendal::tr("Fehler"));
        return;
    }
    const bool editing = !note_.isEmpty();
    // toInt gives 0 when the id is missing or not a whole number; without a positive id there is
    // no address for the change request.
    const int id = note_.value(QStringLiteral("id")).toInt();
    if (editing && id <= 0) {
        msg::warning(this, quendal::tr("Notiz konnte nicht aktualisiert werden."), quendal::tr("Fehler"));
        return;
    }
    // The write runs on a worker; the dialog stays open and usable, its
    // buttons off until the answer is there.
    if (editing) {
        save_changes(id);
        return;
    }
    // One copy serves the request and the later comparison, so both speak of the same note even if
    // typing goes on meanwhile.
    const QJsonObject sent = body();
    set_busy(true);
    // The dialog can be gone before the answer arrives; the pointer is then null and the callback
    // returns without touching it.
    QPointer<NoteDialog> self(this);
    edit::Creation c;
    c.input = sent;
    c.write = [sent](const QString&) {
        servcon::ApiReply out = servcon::send_request("POST", QStringLiteral("patients/notes"), QJsonValue(sent));
        // Success needs both a status of 200 or 201 and a filled object or array. A 204, or a 200
        // with {}, is turned into a failure.
        if (out.ok && !((out.http_status == 200 || out.http_status == 201) && non_empty_json(out.value)))
            out.ok = false; // no note in the answer: not made
        return out;
    };
    // Supplies the patient's stored notes, in which matches can recognise the one just sent.
    c.find = [n = patient_number_] {
        return servcon::send_request("GET", QStringLiteral("patients/%1/notes/all").arg(encode_segment(n)));
    };
    // The texts alone are not enough, as an older note may have the same ones; it must also have
    // been created recently. The pin is not compared, so a note that differs only there still
    // matches.
    c.matches = [sent](const QJsonObject& listed) {
        return edit::same_values(listed, sent,
                                 {QStringLiteral("title"), QStringLiteral("content"), QStringLiteral("category"),
                                  QStringLiteral("priority")})
            && edit::created_recently(listed, QStringLiteral("created_at"));
    };
    edit::create_async(this, c, [self](const edit::Created& created) {
        if (!self)
            return;
        // Before any message or accept(), so that after a failure the buttons work again for
        // another attempt.
        self->set_busy(false);
        // Only Created closes the dialog. An unknown or settled outcome shows the reply's own
        // text, a reply without an HTTP status adds its reason to the save error, and the rest
        // gets the general sentence.
        if (created.result == edit::CreateResult::Created) {
            self->accept();
            return;
        }
        // Every failure keeps the dialog open with what was typed.
        if (created.result == edit::CreateResult::Unknown || created.settled || created.reply.unknown())
            msg::warning(self, created.reply.error(), quendal::tr("Fehler"));
        else if (created.reply.http_status == 0)
            msg::warning(self, quendal::tr("Fehler beim Speichern: {0}").replace(QStringLiteral("{0}"), created.reply.error()),
                         quendal::tr("Fehler"));
        else
            msg::warning(self, quendal::tr("Notiz konnte nicht erstellt werden."), quendal::tr("Fehler"));
    });
}

// Used for creating only; a change sets busy_ and the button box through the callback in
// save_changes.
void NoteDialog::set_busy(bool on)
{
    busy_ = on;
    dialogs::set_buttons_busy(this, on);
}

// ---- PatientNotesTabUI

PatientNotesTabUI::PatientNotesTabUI(QWidget* parent) : QWidget(parent), dark_(appearance::is_dark())
{
    setObjectName(QStringLiteral("PatientNotesTabUI"));
    auto* outer = new QVBoxLayout(this);
    auto* head = new QHBoxLayout;
    auto* heading = new QLabel(quendal::tr("Notizen"), this);
    heading->setStyleSheet(QStringLiteral("font-size: 24px; font-weight: bold;"));
    head->addWidget(heading);
    head->addStretch(1);
    new_ = new QPushButton(quendal::tr("+ Neue Notiz"), this);
    new_->setStyleSheet(QStringLiteral("QPushButton { background: #4CAF50; color: white; border: none; border-radius: 4px;"
                                       " padding: 6px 14px; font-weight: 600; }"));
    head->addWidget(new_);
    outer->addLayout(head);
    failure_ = quendal::failure_label(this);
    outer->addWidget(failure_);

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    list_ = new QWidget(scroll);
    list_layout_ = new QVBoxLayout(list_);
    list_layout_->setSpacing(12);
    // Made once and kept in the same layout as the cards, which is why cards() has to leave it
    // out.
    empty_ = new QWidget(list_);
    auto* empty_layout = new QVBoxLayout(empty_);
    auto* glyph = new QLabel(QStringLiteral("📝"), empty_);
    glyph->setAlignment(Qt::AlignCenter);
    glyph->setStyleSheet(QStringLiteral("font-size: 60px;"));
    auto* none = new QLabel(quendal::tr("Keine Notizen vorhanden"), empty_);
    none->setAlignment(Qt::AlignCenter);
    none->setStyleSheet(QStringLiteral("color: #888888;"));
    empty_layout->addWidget(glyph);
    empty_layout->addWidget(none);
    // Hidden until a good read has found no notes; before that the tab cannot say that there are
    // none.
    empty_->hide();
    list_layout_->addWidget(empty_);
    list_layout_->addStretch(1);
    scroll->setWidget(list_);
    outer->addWidget(scroll, 1);
    connect(new_, &QPushButton::clicked, this, &PatientNotesTabUI::show_add_note_dialog);
}

QString PatientNotesTabUI::patient_number() const
{
    return record_card::patient_number(patient_);
}

void PatientNotesTabUI::set_patient(const QJsonObject& patient)
{
    // Another patient's notes never stay under this one's name, not even
    // when this one's read fails.
    if (record_card::patient_number(patient) != patient_number()) {
        // Only for a different patient number. With the same number the cards stay until the new
        // answer replaces them.
        clear_cards();
        empty_->hide();
        notes_ = QJsonArray();
    }
    // Set after the comparison, which needs the old patient, and before load_notes, which takes
    // its number from here.
    patient_ = patient;
    load_notes();
}

void PatientNotesTabUI::clear_cards()
{
    // cards() returns a list of its own, so removing widgets from the layout does not disturb the
    // loop. deleteLater leaves a button on the card time to finish the event it is handling.
    for (QWidget* w : cards()) {
        list_layout_->removeWidget(w);
        w->hide();
        w->deleteLater();
    }
}

// The stretch has no widget and drops out by itself; the hint for an empty list is excluded by
// name. What remains is in display order.
QList<QWidget*> PatientNotesTabUI::cards() const
{
    QList<QWidget*> out;
    for (int i = 0; i < list_layout_->count(); ++i)
        if (QWidget* w = list_layout_->itemAt(i)->widget(); w && w != empty_)
            out.append(w);
    return out;
}

// Reads notes and tags in one job and shows them in one step. A newer call replaces a running one,
// so quick changes of patient end with the last one's notes.
void PatientNotesTabUI::load_notes()
{
    const QString n = patient_number();
    if (n.isEmpty()) {
        // A read still running for the earlier patient must not bring its notes back. No read
        // starts, and loaded is not emitted on this path.
        reads_.invalidate();
        return;
    }
    // Carries both answers across from the worker, so each card can be built complete with its
    // tags.
    struct Read {
        servcon::ApiReply list;
        QHash<int, QJsonArray> tags;
    };
    read_newest<Read>(
        this, reads_,
        [n] {
            Read r;
            r.list = servcon::send_request("GET", QStringLiteral("patients/%1/notes/all").arg(encode_segment(n)))
                         .expect(servcon::Expect::Array);
            // Without a list there are no ids to ask tags for.
            if (!r.list.ok)
                return r;
            QList<int> ids;
            // A missing or non-numeric id reads as 0 and is left out: ids 7, 0 and 9 ask for the
            // tags of 7 and 9. The note itself still gets a card.
            for (const QJsonValue& v : r.list.value.toArray())
                if (const int id = v.toObject().value(QStringLiteral("id")).toInt(); id > 0)
                    ids.append(id);
            // One call for all ids, still on the worker, instead of one for each card.
            r.tags = colortag::load_color_tags_for_items(QString::fromLatin1(colortag::NOTE), ids);
            return r;
        },
        [this](const Read& r) {
            // A failed read is no "no notes": it says why and the cards stay.
            if (!r.list.ok) {
                console(QStringLiteral("Fehler beim Laden der Notizen: %1").arg(r.list.error()));
                failure_->setText(r.list.error());
                failure_->show();
                Q_EMIT loaded();
                return;
            }
            // Also removes a message left by a failed tag change, which uses the same label.
            failure_->hide();
            clear_cards();
            notes_ = r.list.value.toArray();
            empty_->setVisible(notes_.isEmpty());
            // Counting from 0 puts the cards in the order of the answer and ahead of the fixed
            // items: three notes take 0 to 2, the empty hint moves to 3 and the stretch to 4. An
            // id without an entry in the tags gives an empty array, and the card then shows no
            // tags.
            int index = 0;
            for (const QJsonValue& v : std::as_const(notes_)) {
                const QJsonObject note = v.toObject();
                list_layout_->insertWidget(index++, make_card(note, r.tags.value(note.value(QStringLiteral("id")).toInt())));
            }
            Q_EMIT loaded();
        });
}

// Builds a card of three parts: header with pin, title, priority and tags, then the content, then
// a footer with category, time and buttons. Parts that do not apply, such as the pin, are not
// created at all.
QWidget* PatientNotesTabUI::make_card(const QJsonObject& note, const QJsonArray& tags)
{
    auto* card = new QFrame(list_);
    card->setObjectName(QStringLiteral("NoteCard"));
    card->setProperty("note", note);
    // The selector with the object name keeps background and border on the card itself; a bare
    // rule would also frame the labels inside.
    card->setStyleSheet(QStringLiteral("#NoteCard { background: %1; border: 1px solid %2; border-radius: 8px; }"
                                       "#NoteCard:hover { background: %3; }")
                            .arg(dark_ ? "#2d2d30" : "#ffffff", dark_ ? "#444444" : "#dddddd",
                                 dark_ ? "#353538" : "#f7f9fc"));
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(12, 10, 12, 10);

    auto* header = new QHBoxLayout;
    if (note.value(QStringLiteral("is_pinned")).toBool()) {
        auto* pin = new QLabel(QStringLiteral("📌"), card);
        pin->setObjectName(QStringLiteral("pin"));
        header->addWidget(pin);
    }
    auto* title = new QLabel(notes::title_of(note), card);
    title->setObjectName(QStringLiteral("title"));
    // Titles are free text. Without this QLabel would guess the format and render something like
    // "<b>" as markup instead of showing it; the other labels with stored text do the same.
    title->setTextFormat(Qt::PlainText);
    title->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: bold;"));
    header->addWidget(title);
    header->addStretch(1);
    const QString priority = json_text(note.value(QStringLiteral("priority")));
    auto* badge = new QLabel(shown_word(notes::priorities(), priority), card);
    badge->setObjectName(QStringLiteral("priority"));
    badge->setTextFormat(Qt::PlainText);
    // Keeps the colour readable without parsing the style sheet.
    badge->setProperty("color", notes::priority_color(priority));
    badge->setStyleSheet(QStringLiteral("QLabel { color: white; background: %1; border-radius: 4px; padding: 2px 8px;"
                                        " font-size: 11px; }")
                             .arg(notes::priority_color(priority)));
    header->addWidget(badge);
    const int id = note.value(QStringLiteral("id")).toInt();
    if (!tags.isEmpty()) {
        auto* display = new ColorTagDisplay(QString::fromLatin1(colortag::NOTE), id, false, card);
        display->set_tags(tags);
        header->addWidget(display);
    }
    // Tags are attached by id, so a note without a positive one gets no button.
    if (id > 0) {
        auto* tag_button = new ColorTagAssignButton(QString::fromLatin1(colortag::NOTE), id, tags, card);
        tag_button->setAccessibleName(tag_button->toolTip());
        // Queued because load_notes ends in replacing the cards, this button included; the signal
        // has returned by the time the reload starts.
        connect(tag_button, &ColorTagAssignButton::tags_changed, this, &PatientNotesTabUI::load_notes,
                Qt::QueuedConnection);
        // Here the cards stay as they are; the message remains until the next good read hides it.
        connect(tag_button, &ColorTagAssignButton::tag_failed, this, [this](const QString& text) {
            failure_->setText(text);
            failure_->show();
        });
        header->addWidget(tag_button);
    }
    layout->addLayout(header);

    auto* content = new QLabel(json_text(note.value(QStringLiteral("content"))), card);
    content->setObjectName(QStringLiteral("content"));
    content->setTextFormat(Qt::PlainText);
    content->setWordWrap(true);
    content->setStyleSheet(QStringLiteral("font-size: 14px;"));
    layout->addWidget(content);

    auto* footer = new QHBoxLayout;
    auto* category = new QLabel(shown_word(notes::categories(), json_text(note.value(QStringLiteral("category")))), card);
    category->setObjectName(QStringLiteral("category"));
    category->setTextFormat(Qt::PlainText);
    category->setStyleSheet(QStringLiteral("QLabel { color: #2196F3; background: rgba(33, 150, 243, 30); border-radius: 4px;"
                                           " padding: 2px 8px; font-size: 11px; }"));
    footer->addWidget(category);
    auto* created = new QLabel(notes::display_created(note.value(QStringLiteral("created_at"))), card);
    created->setObjectName(QStringLiteral("created"));
    created->setTextFormat(Qt::PlainText);
    created->setStyleSheet(QStringLiteral("color: #888888; font-size: 11px;"));
    footer->addWidget(created);
    footer->addStretch(1);
    auto* edit = icon_button(QStringLiteral("✏️"), quendal::tr("Bearbeiten"), card);
    edit->setObjectName(QStringLiteral("edit"));
    auto* remove = icon_button(QStringLiteral("🗑️"), quendal::tr("Löschen"), card);
    remove->setObjectName(QStringLiteral("delete"));
    footer->addWidget(edit);
    footer->addWidget(remove);
    layout->addLayout(footer);
    // The note is captured by value, as a reload may replace the card and notes_ before the
    // handler runs. Queued, so the click is finished before a dialog with its own event loop
    // opens; the same goes for deleting.
    connect(edit, &QPushButton::clicked, this, [this, note] { edit_note(note); }, Qt::QueuedConnection);
    connect(remove, &QPushButton::clicked, this, [this, note, remove] { delete_note(note, remove); }, Qt::QueuedConnection);
    return card;
}

void PatientNotesTabUI::show_add_note_dialog()
{
    // The empty note puts the dialog into its mode for new notes.
    NoteDialog dialog(patient_number(), {}, this);
    // Cancel changes nothing on the server, so only an accepted dialog costs a new read.
    if (dialogs::run_modal(&dialog) == QDialog::Accepted)
        load_notes();
}

void PatientNotesTabUI::edit_note(const QJsonObject& note)
{
    // Opens with the note as it was when the card was built, which may be older than the stored
    // one; save_changes therefore supplies a fresh read.
    NoteDialog dialog(patient_number(), note, this);
    if (dialogs::run_modal(&dialog) == QDialog::Accepted)
        load_notes();
}

// Asks first, then deletes on a worker. The card is not removed here: it disappears when the
// reload brings a list without the note.
void PatientNotesTabUI::delete_note(const QJsonObject& note, QWidget* button)
{
    if (edit::deleting(this)) // one delete at a time: a second click sends nothing
        return;
    if (!msg::ask(this, quendal::tr("Notiz löschen"), quendal::tr("Möchten Sie diese Notiz wirklich löschen?")))
        return;
    // As in the dialog, 0 stands for a missing or unusable id, and no request is sent for it.
    const int id = note.value(QStringLiteral("id")).toInt();
    if (id <= 0) {
        msg::warning(this, quendal::tr("Notiz konnte nicht gelöscht werden."), quendal::tr("Fehler"));
        return;
    }
    // remove sends the request; find supplies the patient's current notes, where id shows whether
    // the note is still there. All of them work on copies, so another patient chosen meanwhile
    // does not redirect the delete.
    edit::Deletion deletion;
    deletion.remove = [id] { return servcon::send_request("DELETE", QStringLiteral("patients/notes/%1").arg(id)); };
    deletion.find = [n = patient_number()] {
        return servcon::send_request("GET", QStringLiteral("patients/%1/notes/all").arg(encode_segment(n)))
            .expect(servcon::Expect::Array);
    };
    deletion.id = id;
    QPointer<PatientNotesTabUI> self(this);
    edit::delete_async(
        this, deletion,
        [self](const edit::Deleted& out) {
            // The tab may have been closed while the request was running.
            if (!self)
                return;
            // An outcome that is neither Deleted nor Refused gets both the warning and the reload;
            // a refusal only warns, because the list is still right.
            if (out.result != edit::Deleted::Result::Deleted)
                msg::warning(self, edit::delete_failure_text(out, quendal::tr("Notiz konnte nicht gelöscht werden.")),
                             quendal::tr("Fehler"));
            if (out.result != edit::Deleted::Result::Refused) // unclear: the list shows what the server holds
                self->load_notes();
        },
        button);
}

} // namespace quendal
