/*
 * Shows a patient's record entries as cards and lets the user add, edit and delete them on the
 * server. Setting a patient starts a read on a worker, which collects the entries, their colour
 * tags and the author names; the result then comes back to the page, which rebuilds its cards from
 * it. A successful write changes no card directly but starts the same read again. The patient
 * number last shown decides whether old cards may stay visible during a read. Small helpers turn
 * the JSON fields into display text, and two dialogs gather the input.
 */
#include "patient/record/record_card.h"

#include "core/edit/create_once.h"
#include "core/edit/delete_once.h"
#include "core/edit/record_edit.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/net/shared_reads.h"
#include "core/net/urlcodec.h"
#include "core/shell/appearance.h"
#include "core/time/datetime.h"
#include "core/ui/dialogs.h"
#include "core/ui/failure_label.h"
#include "core/ui/load_slot.h"
#include "patient/colortag/colortag.h"

#include <QComboBox>
#include <QDateEdit>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTextLayout>
#include <QTextOption>
#include <QVBoxLayout>

namespace quendal::record_card {

// These German words are the stored values and serve as translation keys. Translation happens
// where a word is displayed, so changing a word here would cut the link to entries already stored
// with it.
const QStringList& categories()
{
    static const QStringList list = {
        QString::fromUtf8(tr_noop("Allgemein")), QString::fromUtf8(tr_noop("Anamnese")),
        QString::fromUtf8(tr_noop("Befund")),    QString::fromUtf8(tr_noop("Therapie")),
        QString::fromUtf8(tr_noop("Labor")),     QString::fromUtf8(tr_noop("Medikation")),
        QString::fromUtf8(tr_noop("Sonstiges")),
    };
    return list;
}

QString category_of(const QJsonObject& entry)
{
    const QString c = json_text(entry.value(QStringLiteral("category")));
    return c.isEmpty() ? QStringLiteral("Allgemein") : c;
}

// An entry without a category counts as "Allgemein" through category_of and therefore gets no
// badge either.
bool shows_badge(const QJsonObject& entry)
{
    return category_of(entry) != QLatin1String("Allgemein");
}

// Text that does not parse as year-month-day is shown as it came, so a damaged date stays visible
// instead of turning into a blank.
QString display_date(const QJsonValue& entry_date)
{
    const QString raw = json_text(entry_date);
    const QDate d = QDate::fromString(raw, QStringLiteral("yyyy-MM-dd"));
    return d.isValid() ? d.toString(QStringLiteral("dd.MM.yyyy")) : raw;
}

// Prefers "patnum" and falls back to "nr". Trimming comes before the test, so a number made of
// blanks also falls through; with neither field the result is empty, which callers treat as no
// patient.
QString patient_number(const QJsonObject& patient)
{
    const QString n = json_text(patient.value(QStringLiteral("patnum"))).trimmed();
    return n.isEmpty() ? json_text(patient.value(QStringLiteral("nr"))).trimmed() : n;
}

// Joins just the parts that have text: name "A" and prename "B" give "A, B", and a missing part
// leaves no stray comma.
QString patient_label(const QJsonObject& patient)
{
    QStringList parts;
    for (const char* key : {"name", "prename"}) {
        const QString v = json_text(patient.value(QLatin1String(key))).trimmed();
        if (!v.isEmpty())
            parts << v;
    }
    return parts.join(QStringLiteral(", "));
}

QString author_name(const QJsonObject& user)
{
    const QString prename = json_text(user.value(QStringLiteral("prename")));
    const QString name = json_text(user.value(QStringLiteral("name")));
    if (!prename.isEmpty() || !name.isEmpty()) {
        // Fields holding nothing but blanks pass the test above yet trim to nothing here, and then
        // the username is tried, with "Unbekannt" as the last resort.
        const QString joined = (prename + QLatin1Char(' ') + name).trimmed();
        if (!joined.isEmpty())
            return joined;
    }
    const QString username = json_text(user.value(QStringLiteral("username"))).trimmed();
    return username.isEmpty() ? QStringLiteral("Unbekannt") : username;
}

// Each item shows the translated word and carries the stored word as its data. Whoever reads the
// choice must go through combo_word, since the visible text depends on the language.
void fill_word_combo(QComboBox* combo, const QStringList& words, const QString& current, const QString& fallback)
{
    combo->clear();
    for (const QString& w : words)
        combo->addItem(quendal::tr(w), w);
    const QString wanted = current.isEmpty() ? fallback : current;
    int index = combo->findData(wanted);
    // A stored word that is not in the list is appended, so opening and saving an entry does not
    // silently change its category. With seven known words the extra one gets index 7.
    if (index < 0 && !wanted.isEmpty()) {
        combo->addItem(wanted, wanted);
        index = combo->count() - 1;
    }
    // With no current word and no fallback the search finds nothing, and the first item is chosen
    // instead of index -1.
    combo->setCurrentIndex(std::max(index, 0));
}

QString combo_word(const QComboBox* combo)
{
    return combo->currentData().toString();
}

} // namespace quendal::record_card

namespace quendal {

namespace {

// The smallest distance between two ruled lines, in pixels; pitch() goes above it for large fonts.
constexpr int kLineSpacing = 25;

QString accent(bool dark)
{
    return dark ? QStringLiteral("rgb(100, 180, 255)") : QStringLiteral("rgb(50, 120, 220)");
}

// Words outside the known categories are shown as stored and are not sent through the translation.
QString translated_word(const QString& word)
{
    return record_card::categories().contains(word) ? quendal::tr(word) : word;
}

QPushButton* icon_button(const QString& glyph, const QString& tip, QWidget* parent)
{
    auto* b = new QPushButton(glyph, parent);
    b->setToolTip(tip);
    // The button's text is just a pictogram, so the tip doubles as the name that a screen reader
    // announces.
    b->setAccessibleName(tip);
    b->setFlat(true);
    b->setFixedSize(30, 30);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

} // namespace

// ---- LinedTextWidget

LinedTextWidget::LinedTextWidget(const QString& text, bool dark, QWidget* parent)
    : QWidget(parent), text_(text), dark_(dark)
{
    QFont f = font();
    f.setPointSize(11);
    setFont(f);
    // The same 100 pixels form the lower bound in heightForWidth, so short texts and empty ones
    // get an equal area.
    setMinimumHeight(100);
    QSizePolicy p(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // A layout asks heightForWidth only when the size policy carries this flag; without it long
    // texts would be cut off at the hint's height.
    p.setHeightForWidth(true);
    setSizePolicy(p);
}

int LinedTextWidget::pitch() const
{
    // The rules' distance, or the font's own line distance where it is more.
    return std::max(kLineSpacing, QFontMetrics(font()).lineSpacing() + 2);
}

// Used for measuring and for painting alike, so the height reserved fits the lines drawn. The
// returned lines refer to `layout`, which the caller must keep alive while using them.
QList<QTextLine> LinedTextWidget::lay_out(QTextLayout& layout, int width) const
{
    // Each line of text sits on the rule below it, one rule per line.
    QString text = text_;
    // QTextLayout does not break at a newline character; the line separator is what forces a new
    // line within one layout.
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    layout.setText(text);
    layout.setFont(font());
    QTextOption option(Qt::AlignLeft | Qt::AlignTop);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QList<QTextLine> lines;
    const int step = pitch();
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // Leaves 10 pixels free at either side, matching the x position below, and keeps a
        // positive width while the widget is still very narrow.
        line.setLineWidth(std::max(width - 20, 10));
        // The list holds the lines placed so far, so the first line gets rule 1. At a step of 25
        // and a line height of 18 it starts at 25 - 2 - 18 = 5, the second at 50 - 2 - 18 = 30.
        const int rule = step * int(lines.size() + 1);
        line.setPosition(QPointF(10, rule - 2 - line.height()));
        lines << line;
    }
    layout.endLayout();
    return lines;
}

int LinedTextWidget::heightForWidth(int width) const
{
    QTextLayout layout;
    const qsizetype lines = text_.isEmpty() ? 0 : lay_out(layout, width).size();
    // At a step of 25, three lines need 85 pixels and are raised to 100, while four lines need 110
    // and get them.
    return std::max(100, int(lines) * pitch() + 10);
}

QSize LinedTextWidget::sizeHint() const
{
    // The width of 400 is a nominal value; the layout later asks heightForWidth with the real
    // width.
    return QSize(400, heightForWidth(400));
}

void LinedTextWidget::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setPen(QColor(dark_ ? 90 : 200, dark_ ? 90 : 200, dark_ ? 90 : 200));
    const int step = pitch();
    // The rules run down the whole widget, also below the last text line. They start at one step
    // and use the same pitch as lay_out; a different start would put the text off its rules.
    for (int y = step; y < height(); y += step)
        p.drawLine(0, y, width(), y);
    p.setPen(dark_ ? Qt::white : Qt::black);
    QTextLayout layout;
    lay_out(layout, width());
    layout.draw(&p, QPointF(0, 0));
}

// ---- NewEntryDialog

NewEntryDialog::NewEntryDialog(const QJsonObject& patient, QWidget* parent) : unsaved::InputDialog(parent)
{
    setWindowTitle(quendal::tr("Neuer Eintrag"));
    setMinimumWidth(500);
    auto* layout = new QVBoxLayout(this);
    auto* heading = new QLabel(quendal::tr("Neuer Eintrag für Patient {0}")
                                   .replace(QStringLiteral("{0}"), record_card::patient_label(patient)),
                               this);
    // The patient's name comes from data, and plain text keeps characters such as < from being
    // read as markup.
    heading->setTextFormat(Qt::PlainText);
    heading->setStyleSheet(QStringLiteral("font-weight: 600;"));
    layout->addWidget(heading);
    text_ = new QPlainTextEdit(this);
    text_->setMinimumHeight(200);
    text_->setPlaceholderText(quendal::tr("Eintrag hier eingeben..."));
    layout->addWidget(text_, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new QPushButton(quendal::tr("Abbrechen"), this);
    save_ = new QPushButton(quendal::tr("Speichern"), this);
    save_->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(save_);
    layout->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(save_, &QPushButton::clicked, this, &QDialog::accept);
    text_->setFocus();
    // Hands the text field to the base dialog's check for unsaved input.
    watch_typed({text_});
}

QString NewEntryDialog::content() const
{
    return text_->toPlainText();
}

// ---- EntryEditDialog

EntryEditDialog::EntryEditDialog(const QJsonObject& entry, QWidget* parent)
    : unsaved::InputDialog(parent), entry_(entry)
{
    const bool dark = appearance::is_dark();
    setWindowTitle(quendal::tr("Eintrag bearbeiten"));
    setMinimumSize(600, 500);
    auto* layout = new QVBoxLayout(this);
    auto* heading = new QLabel(quendal::tr("Eintrag bearbeiten"), this);
    heading->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: 600;"));
    layout->addWidget(heading);

    auto* form = new QFormLayout;
    date_ = new QDateEdit(this);
    date_->setCalendarPopup(true);
    date_->setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
    const QDate stored = QDate::fromString(json_text(entry.value(QStringLiteral("entry_date"))), QStringLiteral("yyyy-MM-dd"));
    // A missing or unreadable date shows today's in the field. body() still sends the stored text
    // unless the user changes the date.
    date_->setDate(stored.isValid() ? stored : dates::today());
    // Connected after the date is filled in, so the initial value does not count as a change by
    // the user.
    connect(date_, &QDateEdit::dateChanged, this, [this] { date_touched_ = true; });
    form->addRow(quendal::tr("Datum:"), date_);

    category_ = new QComboBox(this);
    record_card::fill_word_combo(category_, record_card::categories(),
                                 json_text(entry.value(QStringLiteral("category"))), QStringLiteral("Allgemein"));
    form->addRow(quendal::tr("Kategorie:"), category_);
    layout->addLayout(form);

    layout->addWidget(new QLabel(quendal::tr("Inhalt:"), this));
    text_ = new QPlainTextEdit(this);
    text_->setPlaceholderText(quendal::tr("Eintrag hier eingeben..."));
    text_->setPlainText(json_text(entry.value(QStringLiteral("content"))));
    layout->addWidget(text_, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new QPushButton(quendal::tr("Abbrechen"), this);
    save_ = new QPushButton(quendal::tr("Speichern"), this);
    save_->setDefault(true);
    save_->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 4px;"
                                        " padding: 6px 16px; }")
                             .arg(accent(dark)));
    buttons->addWidget(cancel);
    buttons->addWidget(save_);
    layout->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(save_, &QPushButton::clicked, this, &QDialog::accept);
    // Covers the text field alone; date and category are tracked by this class and join in
    // has_unsaved_input.
    watch_typed({text_});
    // Taken after the combo box is filled, as the value that later choices are compared with.
    category_at_open_ = category_->currentText();
}

// Choosing another category and then the first one again leaves nothing unsaved, whereas the date
// counts as changed from its first edit on, even if it is set back.
bool EntryEditDialog::has_unsaved_input() const
{
    return InputDialog::has_unsaved_input() || date_touched_ || category_->currentText() != category_at_open_;
}

QJsonObject EntryEditDialog::body() const
{
    const QString stored = json_text(entry_.value(QStringLiteral("entry_date")));
    // An untouched date goes back exactly as stored, so a value the date field could not parse is
    // not replaced by the substitute shown there. An entry without a stored date gets the one in
    // the field.
    const QString date =
        !date_touched_ && !stored.isEmpty() ? stored : date_->date().toString(QStringLiteral("yyyy-MM-dd"));
    return QJsonObject{{QStringLiteral("entry_date"), date},
                       {QStringLiteral("content"), text_->toPlainText()},
                       {QStringLiteral("category"), record_card::combo_word(category_)}};
}

// ---- PatientRecordTabUI

PatientRecordTabUI::PatientRecordTabUI(QWidget* parent) : QWidget(parent), dark_(appearance::is_dark())
{
    setObjectName(QStringLiteral("PatientRecordTabUI"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    // The register strip of an index card box; decoration only.
    auto* strip = new QWidget(this);
    strip->setFixedHeight(30);
    auto* strip_layout = new QHBoxLayout(strip);
    strip_layout->setContentsMargins(4, 2, 4, 2);
    strip_layout->setSpacing(1);
    QStringList cells;
    // A to W are 23 cells; the last three letters share one more, which makes 24 of equal width.
    for (char c = 'A'; c <= 'W'; ++c)
        cells << QString(QLatin1Char(c));
    cells << QStringLiteral("XYZ");
    for (const QString& c : cells) {
        auto* cell = new QLabel(c, strip);
        cell->setAlignment(Qt::AlignCenter);
        cell->setStyleSheet(QStringLiteral("QLabel { font-size: 9px; color: %1; background: %2; border-radius: 2px; }")
                                .arg(dark_ ? "#bbbbbb" : "#555555", dark_ ? "#3a3a3a" : "#e4e4e4"));
        strip_layout->addWidget(cell, 1);
    }
    outer->addWidget(strip);
    // Shows failures of the colour tags; a failed read of the list is reported through the slot
    // below, which also offers the retry.
    failure_ = quendal::failure_label(this);
    outer->addWidget(failure_);
    slot_ = new LoadSlot(this);
    slot_->setContentsMargins(12, 6, 12, 0);
    outer->addWidget(slot_);
    connect(slot_, &LoadSlot::retry, this, &PatientRecordTabUI::load_entries);

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    list_ = new QWidget(scroll);
    list_layout_ = new QVBoxLayout(list_);
    list_layout_->setContentsMargins(12, 12, 12, 12);
    list_layout_->setSpacing(12);
    empty_ = new QLabel(list_);
    empty_->setTextFormat(Qt::PlainText);
    empty_->setAlignment(Qt::AlignCenter);
    empty_->setText(quendal::tr("Keine Einträge vorhanden\n\nKlicken Sie auf '+ Neuer Eintrag' um einen Eintrag "
                                "hinzuzufügen"));
    empty_->setStyleSheet(QStringLiteral("color: #888888; font-size: 13px;"));
    empty_->hide();
    // The empty notice and the stretch stay in this layout for good. Cards are inserted in front
    // of both, and the stretch pushes them to the top.
    list_layout_->addWidget(empty_);
    list_layout_->addStretch(1);
    scroll->setWidget(list_);
    outer->addWidget(scroll, 1);

    auto* bottom = new QWidget(this);
    bottom->setFixedHeight(60);
    auto* bottom_layout = new QHBoxLayout(bottom);
    bottom_layout->setContentsMargins(12, 8, 12, 8);
    new_ = new QPushButton(quendal::tr("+ Neuer Eintrag"), bottom);
    refresh_ = new QPushButton(quendal::tr("🔄 Aktualisieren"), bottom);
    bottom_layout->addWidget(new_);
    bottom_layout->addStretch(1);
    bottom_layout->addWidget(refresh_);
    outer->addWidget(bottom);
    connect(new_, &QPushButton::clicked, this, &PatientRecordTabUI::add_new_entry);
    connect(refresh_, &QPushButton::clicked, this, &PatientRecordTabUI::load_entries);
}

void PatientRecordTabUI::set_patient(const QJsonObject& patient)
{
    patient_ = patient;
    // With the old entries gone, a failed read cannot take them for this patient's and hides the
    // empty notice.
    entries_ = QJsonArray();
    load_entries();
}

// Collects the cards from the layout itself, so there is no second list to keep in step. The
// stretch has no widget and is skipped, as is the empty notice.
QList<QWidget*> PatientRecordTabUI::cards() const
{
    QList<QWidget*> out;
    for (int i = 0; i < list_layout_->count(); ++i)
        if (QWidget* w = list_layout_->itemAt(i)->widget(); w && w != empty_)
            out.append(w);
    return out;
}

void PatientRecordTabUI::clear_cards()
{
    // cards() returns a list of its own, so taking widgets out of the layout does not disturb this
    // loop.
    for (QWidget* w : cards()) {
        list_layout_->removeWidget(w);
        w->hide();
        // Deletion waits for the event loop, because a card's own button may still be handling its
        // signal; hiding makes the card vanish at once.
        w->deleteLater();
    }
    empty_->hide();
}

// The list with what its cards show, read together on a worker: the
// colour tags of all entries in one read, one read per author.
struct PatientRecordTabUI::Read {
    QString patnum;
    servcon::ApiReply list;
    // Colour tags by entry id.
    QHash<int, QJsonArray> tags;
    // Display names by the trimmed "created_by" value, the same form show_read looks them up with.
    QHash<QString, QString> authors;
};

// Reads for the patient set at the time of the call. Cards of the same patient remain visible
// until the answer arrives, so a refresh does not blank the page.
void PatientRecordTabUI::load_entries()
{
    const QString n = record_card::patient_number(patient_);
    if (n.isEmpty()) {
        // Without a number there is nothing to ask for, and a read still running for an earlier
        // patient must not fill the page.
        reads_.invalidate();
        slot_->done();
        return;
    }
    // Another patient's entries never stay under this one's name.
    if (n != shown_patnum_) {
        clear_cards();
        entries_ = QJsonArray();
        shown_patnum_ = n;
    }
    slot_->loading();
    read_newest<Read>(
        this, reads_,
        [n] {
            // This part runs on the worker: it works with the copied number and its own result and
            // leaves the widgets to the second function.
            Read r;
            r.patnum = n;
            // The number is encoded as one path segment, so a special character in it cannot
            // change the route.
            r.list = servcon::send_request("GET", QStringLiteral("patients/%1/records").arg(encode_segment(n)))
                         .expect(servcon::Expect::Array);
            // Without the list there are no ids or authors to look up, so the remaining reads are
            // skipped.
            if (!r.list.ok)
                return r;
            QList<int> ids;
            // A missing or non-numeric id becomes 0 and is left out of the tag request.
            for (const QJsonValue& v : r.list.value.toArray())
                if (const int id = v.toObject().value(QStringLiteral("id")).toInt(); id > 0)
                    ids.append(id);
            r.tags = colortag::load_color_tags_for_items(QString::fromLatin1(colortag::RECORD), ids);
            for (const QJsonValue& v : r.list.value.toArray()) {
                const QString by = json_text(v.toObject().value(QStringLiteral("created_by"))).trimmed();
                // Ten entries by two authors cause two user lookups, not ten.
                if (!by.isEmpty() && !r.authors.contains(by))
                    r.authors.insert(by, record_card::author_name(shared::user_by_id(by)));
            }
            return r;
        },
        [this](const Read& r) { show_read(r); });
}

// Runs with the finished read and replaces the cards as a whole. Each way out emits loaded(), also
// after a failure, so a listener waiting for the end of a read is released.
void PatientRecordTabUI::show_read(const Read& r)
{
    const servcon::ApiReply& out = r.list;
    // A patient the route does not know has no entries; any other failure
    // is no empty record: the cards shown stay, and the page says why
    // nothing new came.
    if (!out.ok && out.http_status != 404) {
        // The notice would claim that the patient has no entries, which a failed read cannot tell.
        if (entries_.isEmpty())
            empty_->hide();
        slot_->failed(quendal::tr("Fehler beim Laden: {0}").replace(QStringLiteral("{0}"), out.error()));
        Q_EMIT loaded();
        return;
    }
    slot_->done();
    // The old cards go just now, once there is an answer to put in their place.
    clear_cards();
    failure_->hide();
    // An unknown patient (404) ends up with an empty array and so with the notice instead of an
    // error.
    entries_ = out.ok ? out.value.toArray() : QJsonArray();
    if (entries_.isEmpty()) {
        empty_->show();
        Q_EMIT loaded();
        return;
    }
    int index = 0;
    for (const QJsonValue& v : std::as_const(entries_)) {
        const QJsonObject entry = v.toObject();
        const QString by = json_text(entry.value(QStringLiteral("created_by"))).trimmed();
        const QString author = by.isEmpty() ? QStringLiteral("Unbekannt") : r.authors.value(by, QStringLiteral("Unbekannt"));
        // The index counts up from 0, which keeps the server's order and places the cards ahead of
        // the notice and the stretch.
        list_layout_->insertWidget(index++, make_card(entry, r.tags.value(entry.value(QStringLiteral("id")).toInt()), author));
    }
    Q_EMIT loaded();
}

QWidget* PatientRecordTabUI::make_card(const QJsonObject& entry, const QJsonArray& tags, const QString& author)
{
    auto* card = new QFrame(list_);
    card->setObjectName(QStringLiteral("RecordEntryCard"));
    card->setProperty("entry", entry);
    card->setStyleSheet(QStringLiteral("#RecordEntryCard { background: %1; border: 1px solid %2; border-radius: 6px; }")
                            .arg(dark_ ? "#2b2b2b" : "#fffef8", dark_ ? "#444444" : "#d8d4c4"));
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(10, 8, 10, 8);
    layout->setSpacing(4);

    auto* header = new QHBoxLayout;
    auto* date = new QLabel(record_card::display_date(entry.value(QStringLiteral("entry_date"))), card);
    date->setTextFormat(Qt::PlainText);
    date->setObjectName(QStringLiteral("date"));
    date->setStyleSheet(QStringLiteral("font-weight: 600;"));
    header->addWidget(date);
    if (record_card::shows_badge(entry)) {
        auto* badge = new QLabel(translated_word(record_card::category_of(entry)), card);
        badge->setObjectName(QStringLiteral("category"));
        badge->setTextFormat(Qt::PlainText);
        badge->setStyleSheet(QStringLiteral("QLabel { font-size: 10px; color: white; background: %1; border-radius: 3px;"
                                            " padding: 1px 6px; }")
                                 .arg(accent(dark_)));
        header->addWidget(badge);
    }
    if (!tags.isEmpty()) {
        auto* display = new ColorTagDisplay(QString::fromLatin1(colortag::RECORD),
                                            entry.value(QStringLiteral("id")).toInt(), true, card);
        display->set_tags(tags);
        header->addWidget(display);
    }
    header->addStretch(1);
    // Tags are assigned by id, so an entry without a valid one gets no tag button. The edit and
    // delete buttons still appear; their handlers check the id themselves.
    if (const int id = entry.value(QStringLiteral("id")).toInt(); id > 0) {
        auto* tag_button = new ColorTagAssignButton(QString::fromLatin1(colortag::RECORD), id, tags, card);
        tag_button->setAccessibleName(tag_button->toolTip());
        // Queued because the reload deletes the card that holds this button, which must first
        // finish sending its signal.
        connect(tag_button, &ColorTagAssignButton::tags_changed, this, &PatientRecordTabUI::load_entries,
                Qt::QueuedConnection);
        // A failed tag change shows its message above the list, where it stays until a read
        // succeeds; the card itself is left as it was.
        connect(tag_button, &ColorTagAssignButton::tag_failed, this, [this](const QString& text) {
            failure_->setText(text);
            failure_->show();
        });
        header->addWidget(tag_button);
    }
    auto* edit = icon_button(QStringLiteral("✏️"), quendal::tr("Bearbeiten"), card);
    edit->setObjectName(QStringLiteral("edit"));
    auto* remove = icon_button(QStringLiteral("🗑️"), quendal::tr("Löschen"), card);
    remove->setObjectName(QStringLiteral("delete"));
    header->addWidget(edit);
    header->addWidget(remove);
    auto* by = new QLabel(author, card);
    by->setObjectName(QStringLiteral("author"));
    by->setTextFormat(Qt::PlainText);
    by->setStyleSheet(QStringLiteral("color: #888888; font-size: 11px;"));
    header->addWidget(by);
    layout->addLayout(header);
    layout->addWidget(new LinedTextWidget(json_text(entry.value(QStringLiteral("content"))), dark_, card));

    // Queued: the reload deletes the card whose button was clicked.
    connect(edit, &QPushButton::clicked, this, [this, entry] { edit_entry(entry); }, Qt::QueuedConnection);
    connect(remove, &QPushButton::clicked, this, [this, entry, remove] { delete_entry(entry, remove); }, Qt::QueuedConnection);
    return card;
}

void PatientRecordTabUI::add_new_entry()
{
    // The number is fixed here and copied into the steps below, so the entry goes to this patient
    // even if the page has moved on to another one.
    const QString n = record_card::patient_number(patient_);
    if (n.isEmpty()) {
        msg::warning(this, quendal::tr("Kein Patient ausgewählt."), quendal::tr("Fehler"));
        return;
    }
    // A creation that did not happen opens the dialog again with the text
    // kept; the window stays usable while the server answers.
    QPointer<NewEntryDialog> dialog = new NewEntryDialog(patient_, this);
    // The answer may come after the page was closed; the callbacks test this pointer before they
    // touch any member.
    QPointer<PatientRecordTabUI> self(this);
    edit::create_in_dialog(
        this,
        [dialog, self] {
            if (dialog && dialogs::run_modal(dialog) == QDialog::Accepted) {
                if (self)
                    self->new_->setEnabled(false); // on again with the answer
                return true;
            }
            // Cancelled: the dialog is no longer needed and goes away. After an accept it has to
            // live on, since its text is read next and it may have to open again.
            if (dialog)
                dialog->deleteLater();
            return false;
        },
        [dialog, n] {
            // The date is the day of saving, and the category is fixed because this dialog offers
            // no choice of one.
            const QJsonObject body{{QStringLiteral("patient_number"), n},
                                   {QStringLiteral("entry_date"), dates::today().toString(QStringLiteral("yyyy-MM-dd"))},
                                   {QStringLiteral("content"), dialog ? dialog->content() : QString()},
                                   {QStringLiteral("category"), QStringLiteral("Allgemein")}};
            edit::Creation c;
            c.input = body;
            // The body is copied into the function, so the write does not depend on the dialog
            // still being there.
            c.write = [body](const QString&) {
                servcon::ApiReply out =
                    servcon::send_request("POST", QStringLiteral("patients/records"), QJsonValue(body));
                // Status 200 or 201 alone is not enough: the reply must also carry a non-empty
                // object or array. A 200 with {} counts as not stored.
                const bool stored = out.ok && (out.http_status == 200 || out.http_status == 201)
                                    && ((out.value.isObject() && !out.value.toObject().isEmpty())
                                        || (out.value.isArray() && !out.value.toArray().isEmpty()));
                if (out.ok && !stored) {
                    // Turned into a failure here so that the helper treats it as one and the user
                    // gets a message instead of a success notice.
                    out.ok = false;
                    out.value = QJsonObject{{QStringLiteral("error"), quendal::tr("Eintrag konnte nicht gespeichert werden.")}};
                } else if (!out.ok && !out.unknown()) {
                    // Status 0 comes with an error text of its own, which is shown; other refusals
                    // get a general sentence. A reply whose outcome is unknown skips this branch
                    // and reaches the helper unchanged.
                    const QString text = out.http_status == 0
                                             ? quendal::tr("Fehler beim Speichern: {0}").replace(QStringLiteral("{0}"), out.error())
                                             : quendal::tr("Eintrag konnte nicht gespeichert werden.");
                    out.value = QJsonObject{{QStringLiteral("error"), text}};
                }
                return out;
            };
            c.find = [n] {
                return servcon::send_request("GET", QStringLiteral("patients/%1/records").arg(encode_segment(n)))
                    .expect(servcon::Expect::Array);
            };
            // Recognises the new entry in a fresh list by text, date, category and author. The
            // author matters: a colleague's entry with the same words must not pass for this one.
            // The patient needs no comparison because the list is read for that number.
            c.matches = [body](const QJsonObject& listed) {
                return edit::same_values(listed, body, {QStringLiteral("content"), QStringLiteral("entry_date"),
                                                        QStringLiteral("category")})
                    && edit::made_by_me(listed, QStringLiteral("created_by"));
            };
            return c;
        },
        [self, dialog](const edit::Created& created) {
            if (!self)
                return;
            // Comes before the look at the result, so the button is usable again after a failure
            // as well.
            self->new_->setEnabled(true);
            if (created.result != edit::CreateResult::Created) {
                msg::warning(self, created.reply.error(), quendal::tr("Fehler"));
                // The dialog is not deleted on this path, as it still holds the typed text.
                return;
            }
            if (dialog)
                dialog->deleteLater();
            msg::info(self, quendal::tr("Eintrag wurde gespeichert."), quendal::tr("Erfolg"));
            self->load_entries();
        });
}

void PatientRecordTabUI::edit_entry(const QJsonObject& entry)
{
    const int id = entry.value(QStringLiteral("id")).toInt();
    const QString n = record_card::patient_number(patient_);
    // The route takes the whole entry: the dialog's changes laid onto the
    // entry as stored now, after a look at what a colleague changed meanwhile.
    edit::Route route;
    // Reads the patient's whole list, from which `unwrap` then picks the one entry.
    route.read = [n] {
        return servcon::send_request("GET", QStringLiteral("patients/%1/records").arg(encode_segment(n)))
            .expect(servcon::Expect::Array);
    };
    route.unwrap = [id](const QJsonValue& list) {
        for (const QJsonValue& v : list.toArray())
            if (v.toObject().value(QStringLiteral("id")).toInt() == id)
                return v.toObject();
        // An empty object means the entry is no longer in the list, for example because someone
        // deleted it in the meantime.
        return QJsonObject();
    };
    route.write = [id](const QJsonObject& body) {
        servcon::ApiReply out = servcon::send_request("PUT", QStringLiteral("patients/records/%1").arg(id), QJsonValue(body));
        if (out.ok || out.unknown()) // an unknown write is settled by the save helper
            return out;
        const QString text = out.http_status == 0
                                 ? quendal::tr("Fehler beim Aktualisieren: {0}").replace(QStringLiteral("{0}"), out.error())
                                 : quendal::tr("Eintrag konnte nicht aktualisiert werden.");
        // Replaces the message but keeps the status beside it, so the kind of failure is not lost
        // with the original reply.
        out.value = QJsonObject{{QStringLiteral("error"), text}, {QStringLiteral("status"), out.http_status}};
        return out;
    };
    // Readable names for the fields, keyed as in the entry, for use in messages to the user.
    const edit::Labels labels{{QStringLiteral("entry_date"), quendal::tr("Datum")},
                              {QStringLiteral("content"), quendal::tr("Text")},
                              {QStringLiteral("category"), quendal::tr("Kategorie")}};
    // An entry without a valid id has no address to write to, so this ends before the dialog opens
    // and the user types in vain.
    if (id <= 0) {
        msg::warning(this, quendal::tr("Eintrag konnte nicht aktualisiert werden."), quendal::tr("Fehler"));
        return;
    }
    // Fields this dialog did not change go as stored now; one the server
    // leaves out as the dialog shows it.
    auto typed = std::make_shared<QJsonObject>();
    // `typed` is shared with the editor below, which fills it on saving. If the body holds just
    // "content", then "entry_date" and "category" are added from the stored entry, and the typed
    // value serves for a key missing there.
    route.complete = [typed](QJsonObject& body, const QJsonObject& stored) {
        for (auto it = typed->begin(); it != typed->end(); ++it)
            if (!body.contains(it.key()))
                body.insert(it.key(), stored.contains(it.key()) ? stored.value(it.key()) : it.value());
    };
    QPointer<PatientRecordTabUI> self(this);
    // The save runs on a worker after the dialog closed; a save that did not
    // go through opens it again with the input.
    edit::edit_in_dialog(
        this, entry,
        [self, typed](const QJsonObject& shown) {
            auto* d = new EntryEditDialog(shown, self);
            const QPointer<EntryEditDialog> dialog(d);
            // Holds no object, just a deleter: it runs when the last copy goes, so the dialog
            // lives as long as the editor that carries this pointer and can be opened again with
            // its input.
            const std::shared_ptr<void> keep(nullptr, [dialog](void*) {
                if (dialog)
                    dialog->deleteLater();
            });
            // A dialog already destroyed, for instance along with its parent page, counts as
            // cancelled.
            return edit::Editor{[dialog] { return dialog ? dialogs::run_modal(dialog) : int(QDialog::Rejected); },
                                [dialog, typed] {
                                    // Each call refreshes the shared copy from the dialog; if that
                                    // is gone, the last values taken still stand.
                                    if (dialog)
                                        *typed = dialog->body();
                                    return *typed;
                                },
                                keep};
        },
        route, labels, [self](const edit::Outcome& out) {
            if (!self)
                return;
            // Success reloads the list, failed and unknown saves show the reply's text, and other
            // outcomes end without a message here.
            if (out.result == edit::Result::Saved) {
                msg::info(self, quendal::tr("Eintrag wurde aktualisiert."), quendal::tr("Erfolg"));
                self->load_entries();
            } else if (out.result == edit::Result::Failed || out.result == edit::Result::Unknown) {
                msg::warning(self, out.reply.error(), quendal::tr("Fehler"));
            }
        });
}

void PatientRecordTabUI::delete_entry(const QJsonObject& entry, QWidget* button)
{
    if (edit::deleting(this)) // one delete at a time: a second click sends nothing
        return;
    if (!msg::ask(this, quendal::tr("Eintrag löschen"), quendal::tr("Möchten Sie diesen Eintrag wirklich löschen?")))
        return;
    const int id = entry.value(QStringLiteral("id")).toInt();
    // Missing and non-numeric ids arrive here as 0 and must not end up in the route.
    if (id <= 0) {
        msg::warning(this, quendal::tr("Eintrag konnte nicht gelöscht werden."), quendal::tr("Fehler"));
        return;
    }
    edit::Deletion deletion;
    deletion.remove = [id] { return servcon::send_request("DELETE", QStringLiteral("patients/records/%1").arg(id)); };
    // The number is copied when the deletion is set up, so the later lookup asks for this patient
    // even if the page shows another by then.
    deletion.find = [n = record_card::patient_number(patient_)] {
        return servcon::send_request("GET", QStringLiteral("patients/%1/records").arg(encode_segment(n)))
            .expect(servcon::Expect::Array);
    };
    deletion.id = id;
    QPointer<PatientRecordTabUI> self(this);
    edit::delete_async(
        this, deletion,
        [self](const edit::Deleted& out) {
            if (!self)
                return;
            // After a refusal the cards stay as they are and no new read is started; the two
            // outcomes below both reload.
            if (out.result == edit::Deleted::Result::Refused) {
                msg::warning(self, edit::delete_failure_text(out, quendal::tr("Eintrag konnte nicht gelöscht werden.")),
                             quendal::tr("Fehler"));
                return;
            }
            // Unclear: said so, and the list read again shows what the server holds.
            if (out.result == edit::Deleted::Result::Unknown)
                msg::warning(self, edit::delete_failure_text(out, {}), quendal::tr("Fehler"));
            else
                msg::info(self, quendal::tr("Eintrag wurde gelöscht."), quendal::tr("Erfolg"));
            self->load_entries();
        },
        button);
}

} // namespace quendal
