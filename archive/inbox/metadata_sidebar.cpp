/*
 * Builds the editable side panel of one document and moves its values between server, widgets and
 * save. read() fetches the answers, make() builds the panel from them, and build() does both. From
 * then on edit_ holds the stored record beside the values the widgets gave for it, and records
 * from saves, other tabs and the AI are merged by take_record(), which spares the fields named to
 * it as typed. snapshot_ separately remembers field texts, so that an AI answer does not overwrite
 * unsaved typing. Saves and analyses finish in callbacks; saving_, ai_status_running_ and
 * analysis_ mark the stages still running.
 */
#include "archive/inbox/metadata_sidebar.h"

#include "archive/icd/icd_codes_widget.h"
#include "archive/analysis/ai_analysis.h"
#include "archive/analysis/translate_dialog.h"
#include "archive/followup/followup_widget.h"
#include "core/ui/unsaved_input.h"
#include "core/shell/appearance.h"

#include "archive/inbox/archive_lists.h"
#include "core/session/config.h"
#include "core/edit/open_editors.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/process/logging.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/shell/patient_search.h"
#include "core/net/urlcodec.h"
#include "core/ui/person_choice.h"
#include "core/ui/wrapping_button.h"
#include "core/wheel_guard.h"
#include "core/worker_keeper.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QListWidget>
#include <QComboBox>
#include <QCompleter>
#include <QFrame>
#include <QHBoxLayout>
#include <QJsonValue>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QStringListModel>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QVBoxLayout>

namespace quendal {

namespace sidebar {

// Turns day.month.year into year-month-day: "05.03.2024" becomes "2024-03-05". The shape alone is
// tested, not the calendar, so "99.99.2024" becomes "2024-99-99". Empty text gives a JSON null,
// and text of another shape, such as a date already in wire form, passes through unchanged.
QJsonValue date_to_wire(const QString& text)
{
    if (text.isEmpty())
        return QJsonValue();
    // Ends in \z because $ would also match before a trailing line break.
    static const QRegularExpression german(QStringLiteral("^(\\d{2})\\.(\\d{2})\\.(\\d{4})\\z"));
    const auto m = german.match(text);
    if (m.hasMatch())
        return QStringLiteral("%1-%2-%3").arg(m.captured(3), m.captured(2), m.captured(1));
    return text;
}

// Blank parts are dropped and duplicates stay: "MRT, , Knie," gives ["MRT", "Knie"], and empty
// text gives an empty array.
QJsonArray split_keywords(const QString& text)
{
    QJsonArray out;
    for (const QString& part : text.split(QLatin1Char(','))) {
        const QString word = part.trimmed();
        if (!word.isEmpty())
            out.append(word);
    }
    return out;
}

// Chooses what the "Arzt-Check" box shows when the panel opens; a role that is empty or spelled
// "arzt" gives "Ja".
QString arzt_check_default(const QString& role)
{
    // Compared as the server spells it: only "Arzt" means no check is needed.
    return role == QLatin1String("Arzt") ? QStringLiteral("Nein") : QStringLiteral("Ja");
}

// Both limits belong to the upper colour: 80 is green, 79.9 and 60 are amber, 59.9 is grey.
// show_suggestion() shows nothing below 40, so there grey stands for 40 up to just under 60.
SuggestionLook suggestion_look(double confidence)
{
    if (confidence >= 80)
        return {QStringLiteral("#2e7d32"), QStringLiteral("#388e3c")};
    if (confidence >= 60)
        return {QStringLiteral("#f57f17"), QStringLiteral("#f9a825")};
    return {QStringLiteral("#757575"), QStringLiteral("#9e9e9e")};
}

namespace {

// Index just after the last comma before the cursor, where the keyword being typed begins. In
// "MRT, Kn" with the cursor at 7 the comma is at 3 and the result is 4, so the blank after the
// comma still belongs to the term.
int term_start(const QString& text, int cursor)
{
    cursor = qBound(0, cursor, int(text.size()));
    // Searching from cursor - 1 leaves out a comma directly to the right of the cursor: "MRT,Knie"
    // with the cursor at 3 gives 0, the start of "MRT".
    return text.lastIndexOf(QLatin1Char(','), cursor - 1) + 1;  // 0 when there is no comma
}

// Day by which inbox entries are ordered: `date`, or `created` when `date` is empty or no string.
// Cutting to ten characters reduces a timestamp such as "2024-03-05T10:00" to its day, and
// year-first text compares in calendar order. Without either value the key is empty and sorts
// before every day.
QString date_key(const QJsonValue& date, const QJsonValue& created)
{
    QString d = date.isString() ? date.toString() : QString();
    if (d.isEmpty())
        d = created.isString() ? created.toString() : QString();
    return d.left(10);
}

}  // namespace

// The part of the current keyword left of the cursor, trimmed. "MRT, Knie" with the cursor at 7
// gives "Kn"; what stands to the right is ignored.
QString keyword_term(const QString& text, int cursor)
{
    cursor = qBound(0, cursor, int(text.size()));
    const int start = term_start(text, cursor);
    return text.mid(start, cursor - start).trimmed();
}

// Replaces the term before the cursor by the chosen keyword and returns the new text with the new
// cursor position. "MRT, Kn" with the cursor at 7 and "Knie" chosen keeps "MRT,", adds " Knie" and
// puts the cursor at 4 + 5 = 9. Text right of the cursor is kept behind the keyword.
std::pair<QString, int> apply_keyword(const QString& text, int cursor, const QString& keyword)
{
    cursor = qBound(0, cursor, int(text.size()));
    const int start = term_start(text, cursor);
    // The kept part ends with the comma and the typed blank is replaced along with the term, so
    // one blank is put back. The first keyword gets none.
    const QString insert = (start > 0 ? QStringLiteral(" ") : QString()) + keyword;
    QString out = text.left(start) + insert + text.mid(cursor);
    return {out, int(start + insert.size())};
}

// Picks the document to open after a save: the nearest one before the saved document, ordered by
// day and then file name. After ("2024-03-05", "b.pdf"), the entry ("2024-03-05", "a.pdf") wins
// over ("2024-03-04", "z.pdf"), while one of 2024-03-06 is passed over. If nothing lies before it,
// the first other entry of the inbox is taken; the result is empty when there is no other entry.
std::optional<QJsonObject> next_document(const QJsonArray& inbox, const QString& saved_file,
                                         const QJsonValue& saved_date)
{
    QList<QJsonObject> others;
    for (const QJsonValue& v : inbox) {
        if (!v.isObject())
            continue;
        const QJsonObject doc = v.toObject();
        const QJsonValue file = doc.value(QStringLiteral("file"));
        // The inbox may still list the document just saved, which must not be offered as its own
        // successor.
        if (!file.isString() || file.toString() == saved_file)
            continue;
        others.append(doc);
    }
    if (others.isEmpty())
        return std::nullopt;
    // A null date, which date_to_wire() gives for an empty field, ends up empty here; without a
    // day there is no position to search from, so the first other entry is used.
    const QString saved_day = saved_date.isString() ? saved_date.toString().left(10) : QString();
    if (saved_day.isEmpty())
        return others.first();
    const auto saved_key = std::make_pair(saved_day, saved_file);
    std::optional<QJsonObject> best;
    std::pair<QString, QString> best_key;
    for (const QJsonObject& doc : std::as_const(others)) {
        const auto key = std::make_pair(date_key(doc.value(QStringLiteral("date")), doc.value(QStringLiteral("created"))),
                                        doc.value(QStringLiteral("file")).toString());
        // Looks for the largest key below the saved one. The comparison with best_key is strict,
        // so of two entries with equal keys the one listed first stays.
        if (key < saved_key && (!best || key > best_key)) {
            best = doc;
            best_key = key;
        }
    }
    return best ? best : std::optional<QJsonObject>(others.first());
}

}  // namespace sidebar

namespace {

// A choice as narrow as the sidebar allows: its entries (doctors, specialties)
// may be longer than the sidebar is wide; the open list shows them whole.
QComboBox* narrow_choice(QWidget* parent)
{
    auto* box = new QComboBox(parent);
    // The usual size policies would ask for the width of the entries; this one asks for the six
    // characters set below.
    box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    box->setMinimumContentsLength(6);
    return box;
}

// The text is upper-cased here, so callers pass the heading in its normal, translated spelling.
QLabel* section_heading(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text.toUpper(), parent);
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.8);
    font.setWeight(QFont::DemiBold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
    label->setFont(font);
    // A palette role and not a fixed colour, so the heading follows the palette in use.
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

// populate() also hands this button's style sheet to the translate button, so a change of colour
// here reaches that one too.
QPushButton* indigo_button(const QString& text, const QString& tooltip, QWidget* parent)
{
    auto* b = new QPushButton(text, parent);
    b->setToolTip(tooltip);
    b->setFixedHeight(28);
    b->setStyleSheet(QStringLiteral("QPushButton { background: #6366f1; color: white; border: none; border-radius: 5px;"
                                    " padding: 0 10px; }"
                                    "QPushButton:hover { background: #818cf8; }"
                                    "QPushButton:pressed { background: #4f46e5; }"));
    return b;
}

// A choice that shows `value`, adding it when it is not offered; an empty
// value selects the first entry.
void choose(QComboBox* box, const QString& value)
{
    if (value.isEmpty()) {
        // An index of -1 leaves an empty box without a choice.
        box->setCurrentIndex(box->count() > 0 ? 0 : -1);
        return;
    }
    // findText() compares exactly and with case by default: "scan" is not found beside "Scan" and
    // becomes an entry of its own.
    int index = box->findText(value);
    if (index < 0) {
        // A stored value outside the offered list must stay visible, otherwise the box would show
        // another entry and the next save would send that one.
        box->addItem(value);
        index = box->count() - 1;
    }
    box->setCurrentIndex(index);
}

// Takes a list of plain strings or of objects with a `name`, also mixed. Other elements are
// skipped, and a value that is no array gives an empty list, so the box filled from it keeps its
// fixed entries.
QStringList string_list(const QJsonValue& value)
{
    QStringList out;
    if (!value.isArray())
        return out;
    for (const QJsonValue& v : value.toArray()) {
        if (v.isString())
            out << v.toString();
        else if (v.isObject() && v.toObject().value(QStringLiteral("name")).isString())
            out << v.toObject().value(QStringLiteral("name")).toString();
    }
    return out;
}



}  // namespace

// Makes the empty column alone. The widgets that values() and save() read are created by
// populate(), which therefore has to run before either is used; make() does both steps.
SidebarScrollArea::SidebarScrollArea(const QString& file, QWidget* parent) : fileviewer::DocumentSidebar(file, parent)
{
    setObjectName(QStringLiteral("SidebarScrollArea"));
    setFixedWidth(280);
    setFrameShape(QFrame::NoFrame);
    // With a fixed width and no horizontal bar, content wider than the panel could not be scrolled
    // to. That is why the boxes come from narrow_choice() and the suggestion is a wrapping button.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWidgetResizable(true);  // the content always takes the viewport's width
    auto* content = new QWidget(this);
    layout_ = new QVBoxLayout(content);
    layout_->setContentsMargins(10, 8, 10, 8);
    layout_->setSpacing(4);
    setWidget(content);
}

// Fetches what populate() shows and uses no widget of the panel. The detail comes first because
// its ICD codes and patient number decide the later requests. A SidebarError from the reading goes
// on to the caller; build() turns it into a text.
SidebarScrollArea::Reads SidebarScrollArea::read(const QString& file)
{
    Reads r;
    r.detail = fileviewer::read_detail(file);
    r.specs = string_list(servcon::get_jsonpaged(QStringLiteral("specs")));
    const QJsonValue icd = r.detail.value(QStringLiteral("icd_codes"));
    // The catalogue is asked just for the codes this document carries; `icd_codes` that is no
    // array counts as no codes.
    r.icd_catalogue = icd::IcdCodesWidget::read_catalogue(icd::IcdCodesWidget::codes_of(icd.toArray()));
    r.doc_types = string_list(servcon::get_jsondata(QStringLiteral("doctypes"), QString()));
    r.doctors = servcon::get_jsondata(QStringLiteral("usersrole/arzt"), QString()).toArray();
    // Keyword proposals from the practice list (objects with a name only).
    const QJsonValue keywords = servcon::get_jsondata(QStringLiteral("doc-keywords"), QString());
    for (const QJsonValue& v : keywords.toArray())
        if (v.isObject() && v.toObject().value(QStringLiteral("name")).isString())
            r.keyword_names << v.toObject().value(QStringLiteral("name")).toString();
    // A suggestion is requested only for a document without a patient number, a blank one counting
    // as none. populate() tests the number again before it shows the answer.
    if (json_text(r.detail.value(QStringLiteral("patnum"))).trimmed().isEmpty())
        r.suggestion = servcon::get_jsondata(QStringLiteral("patfiles"),
                                             QJsonValue(encode_segment(file) + QStringLiteral("/suggestion")));
    return r;
}

// For answers that were read beforehand, so the reading can be done elsewhere. This part creates
// widgets and belongs on the GUI thread.
SidebarScrollArea* SidebarScrollArea::make(const QString& file, const Reads& reads, QWidget* parent)
{
    auto* bar = new SidebarScrollArea(file, parent);
    bar->populate(reads);
    return bar;
}

// Reads and builds in one call, waiting for the server in between. When the reading throws a
// SidebarError it returns null and puts the message into *error, if the caller gave one.
SidebarScrollArea* SidebarScrollArea::build(const QString& file, QWidget* parent, QString* error)
{
    Reads reads;
    try {
        reads = read(file);
    } catch (const fileviewer::SidebarError& e) {
        if (error)
            *error = QString::fromUtf8(e.what());
        return nullptr;
    }
    return make(file, reads, parent);
}

// Creates the widgets in the order they are shown and then sets the starting points for later
// comparisons. It is meant to run once per panel: a second run would add the fields and
// connections again. New fields must be filled before snapshot_ and edit_ are set near the end, or
// their loaded value would look like input.
void SidebarScrollArea::populate(const Reads& reads)
{
    const QJsonObject& d = reads.detail;
    QWidget* host = widget();
    // Stacks a small label above its widget; an empty label adds the widget alone.
    auto field = [&](const QString& label, QWidget* w) {
        if (!label.isEmpty()) {
            auto* l = new QLabel(label, host);
            l->setTextFormat(Qt::PlainText);
            QFont f = l->font();
            f.setPointSizeF(f.pointSizeF() * 0.85);
            l->setFont(f);
            layout_->addWidget(l);
        }
        layout_->addWidget(w);
    };
    auto section = [&](const QString& title) {
        layout_->addSpacing(6);
        layout_->addWidget(section_heading(title, host));
        auto* rule = new QFrame(host);
        rule->setFrameShape(QFrame::HLine);
        rule->setFrameShadow(QFrame::Sunken);
        layout_->addWidget(rule);
    };
    auto text_box = [&](const QString& text, int height) {
        auto* box = new QPlainTextEdit(host);
        box->setPlainText(text);
        box->setFixedHeight(height);
        return box;
    };

    section(quendal::tr("Dokument"));
    date_ = new QLineEdit(json_text(d.value(QStringLiteral("date"))), host);
    // Date and file name can be read but not edited here; values() still includes both.
    date_->setEnabled(false);
    field(quendal::tr("Datum"), date_);
    filename_ = new QLineEdit(json_text(d.value(QStringLiteral("file"))), host);
    filename_->setEnabled(false);
    field(quendal::tr("Dateiname"), filename_);
    source_ = narrow_choice(host);
    source_->addItems({QStringLiteral("E-Mail"), QStringLiteral("Scan"), QStringLiteral("FAX")});
    choose(source_, json_text(d.value(QStringLiteral("source"))));
    field(quendal::tr("Quelle"), source_);
    sender_ = narrow_choice(host);
    sender_->addItems({QStringLiteral("An"), QStringLiteral("von")});
    choose(sender_, json_text(d.value(QStringLiteral("sender"))));
    field(quendal::tr("von/an"), sender_);

    section(quendal::tr("Patient"));
    client_ = new QLineEdit(json_text(d.value(QStringLiteral("client"))), host);
    field(quendal::tr("Absender / Empfänger"), client_);
    patnum_ = new QLineEdit(json_text(d.value(QStringLiteral("patnum"))), host);
    patnum_->setPlaceholderText(quendal::tr("Pat.-Nr. eingeben"));
    field(quendal::tr("Patientennummer"), patnum_);
    suggestion_ = new WrappingButton(host);
    suggestion_->setObjectName(QStringLiteral("aiSuggestion"));
    // Stays hidden until show_suggestion() finds a patient worth offering. Its place directly
    // below the number is reserved by the layout order.
    suggestion_->hide();
    layout_->addWidget(suggestion_);

    section(quendal::tr("Medizinisch"));
    specialization_ = narrow_choice(host);
    // Placed first because choose() falls back to the first entry: a document without a specialty
    // shows "Sonstiges".
    specialization_->addItem(QStringLiteral("Sonstiges"));
    specialization_->addItems(reads.specs);
    choose(specialization_, json_text(d.value(QStringLiteral("specialization"))));
    field(quendal::tr("Fachrichtung"), specialization_);
    const QJsonValue icd_value = d.value(QStringLiteral("icd_codes"));
    const bool dark = appearance::is_dark();
    icd_ = new icd::IcdCodesWidget(host, dark);
    icd_->setEntries(icd_value.isArray() ? icd_value.toArray() : QJsonArray(), reads.icd_catalogue);
    field(quendal::tr("ICD-10"), icd_);
    diagnose_ = text_box(json_text(d.value(QStringLiteral("diagnose"))), 44);
    field(quendal::tr("Diagnose"), diagnose_);
    desc_ = text_box(json_text(d.value(QStringLiteral("desc"))), 44);
    field(quendal::tr("Anmerkungen"), desc_);

    section(quendal::tr("Verschlagwortung"));
    doc_type_ = narrow_choice(host);
    // The empty first entry is what a document without a type shows, so opening it does not give
    // it the first real type.
    doc_type_->addItem(QString());
    doc_type_->addItems(reads.doc_types);
    choose(doc_type_, json_text(d.value(QStringLiteral("doc_type"))));
    field(quendal::tr("Dokumenttyp"), doc_type_);
    QStringList words;
    for (const QJsonValue& w : d.value(QStringLiteral("keywords")).toArray())
        if (w.isString())
            words << w.toString();
    keywords_ = new QLineEdit(words.join(QStringLiteral(", ")), host);
    keywords_->setPlaceholderText(quendal::tr("z.B. MRT, Wirbelsäule"));
    keywords_->setToolTip(quendal::tr("Schlagworte, durch Komma getrennt"));
    // Shows the beginning of a long list, which setting the text would otherwise leave scrolled to
    // the end.
    keywords_->setCursorPosition(0);
    field(quendal::tr("Schlagworte"), keywords_);
    summary_ = text_box(json_text(d.value(QStringLiteral("summary"))), 84);
    field(quendal::tr("Zusammenfassung"), summary_);

    const QJsonValue followups = d.value(QStringLiteral("followups"));
    // The follow-up steps are no part of values(), so save() does not send them; after an analysis
    // they are refreshed by a reload of their own.
    followups_ = new followup::FollowupBox(file_name(), followups.isArray() ? followups.toArray() : QJsonArray(), dark,
                                           quendal::tr("Empfohlene Schritte"), host);
    layout_->addSpacing(6);
    layout_->addWidget(followups_);

    section(quendal::tr("Zuweisung"));
    doctors_ = narrow_choice(host);
    const QJsonArray& doctors = reads.doctors;
    for (const QJsonValue& v : people::active(doctors)) {
        const QJsonObject user = v.toObject();
        const QString name = archive_lists::doctor_display_name(user);
        doctors_->addItem(name, json_text(user.value(QStringLiteral("id")))); // by id: names may repeat
    }
    // The doctor the document was assigned to stays, also one who left.
    people::keep_owner(doctors_, d.value(QStringLiteral("doctor_id")), doctors, archive_lists::doctor_display_name,
                       QStringLiteral("id"));
    field(quendal::tr("Arztzuweisung"), doctors_);
    check_ = narrow_choice(host);
    check_->addItems({QStringLiteral("Ja"), QStringLiteral("Nein")});
    // The preselection follows the role of the user, not the stored state of the document.
    // opened_values() accounts for the difference.
    check_->setCurrentText(sidebar::arzt_check_default(config::user().value(QStringLiteral("role")).toString()));
    field(quendal::tr("Arzt-Check"), check_);

    layout_->addSpacing(8);
    auto* ai_row = new QHBoxLayout;
    analyse_ = indigo_button(quendal::tr("KI-Analyse"),
                             quendal::tr("Dokument mit KI analysieren: fehlende Angaben ergänzen"), host);
    reanalyse_ = indigo_button(
        quendal::tr("Neu analysieren"),
        quendal::tr("Dokument komplett neu verschlagworten: vorhandene Angaben durch neue KI-Vorschläge ersetzen (mit Rückfrage)"),
        host);
    ai_row->addWidget(analyse_);
    ai_row->addWidget(reanalyse_);
    layout_->addLayout(ai_row);
    translate_ = assist::make_translate_button(this, file_name(), analyse_->styleSheet());
    layout_->addWidget(translate_);
    connect(analyse_, &QPushButton::clicked, this, [this] { Q_EMIT ai_analysis_requested(false); });
    connect(reanalyse_, &QPushButton::clicked, this, [this] { Q_EMIT ai_analysis_requested(true); });
    // The buttons just emit the request and the panel is one receiver of it, so others can listen
    // to the same signal.
    connect(this, &SidebarScrollArea::ai_analysis_requested, this, &SidebarScrollArea::start_analysis);
    connect(translate_, &QPushButton::clicked, this, [this] { Q_EMIT translate_requested(); });

    auto* save_row = new QHBoxLayout;
    save_ = new QPushButton(quendal::tr("Speichern"), host);
    // "&" would be a mnemonic marker in a button label.
    save_next_ = new QPushButton(quendal::tr("& Nächstes").replace(QStringLiteral("&"), QStringLiteral("&&")), host);
    save_row->addWidget(save_);
    save_row->addWidget(save_next_);
    layout_->addLayout(save_row);
    layout_->addStretch(1);
    connect(save_, &QPushButton::clicked, this, [this] { save(false); });
    connect(save_next_, &QPushButton::clicked, this, [this] { save(true); });

    keyword_names_ = reads.keyword_names;
    proposals_ = new QStringListModel(this);
    completer_ = new QCompleter(proposals_, this);
    // The completer is attached with setWidget() and not with QLineEdit::setCompleter(), which
    // would replace the whole line by the chosen word. The handler below exchanges the single term
    // at the cursor.
    completer_->setWidget(keywords_);
    // on_keywords_edited() has already filtered the proposals by the current term. The completer
    // must not filter again, as it knows nothing of that term.
    completer_->setCompletionMode(QCompleter::UnfilteredPopupCompletion);
    completer_->setCaseSensitivity(Qt::CaseInsensitive);
    // textEdited reports typing but not setText(), so a chosen proposal or an AI result does not
    // open the list again.
    connect(keywords_, &QLineEdit::textEdited, this, [this] { on_keywords_edited(); });
    connect(completer_, qOverload<const QString&>(&QCompleter::activated), this, [this](const QString& chosen) {
        const auto [text, cursor] = sidebar::apply_keyword(keywords_->text(), keywords_->cursorPosition(), chosen);
        keywords_->setText(text);
        keywords_->setCursorPosition(cursor);
    });

    // Taken from the widgets and not from the record, because apply_ai_result() compares with
    // field_text() and the widgets may give a value back in another form.
    for (const QString& f : assist::analysed_fields())
        snapshot_[f] = field_text(f);
    doctor_at_open_ = doctors_->currentData();
    // Keeps the stored record and the values the widgets give back for it. The two can differ
    // without any input: values() trims the summary, for example.
    edit_.open(d, opened_values(d));
    // A save of this document in another tab shows here; what was typed
    // here and not saved stays.
    connect(&edit::SavedRecords::instance(), &edit::SavedRecords::saved, this,
            [this](const QString& key, const QJsonObject& record) {
                // announcing_ is set while this panel sends its own record; that record is merged
                // where it is sent. The fields changed here are passed as typed, so they are left
                // alone.
                if (!announcing_ && key == saved_key(file_name()))
                    take_record(record, edit_.changes(values()));
            });

    if (patnum_->text().trimmed().isEmpty())
        show_suggestion(reads.suggestion);
    guard_wheel(this);
    // Connected only now: a number present at build time starts no search.
    connect(patnum_, &QLineEdit::textChanged, this, [this](const QString& text) {
        Q_EMIT patient_text_changed(text);
        on_patient_text(text);
    });
}

// Offers the patient the server recognised. Nothing is shown unless the answer is an object with a
// non-empty patient and a confidence of at least 40.
void SidebarScrollArea::show_suggestion(const QJsonValue& answer)
{
    if (!answer.isObject())
        return;
    const QJsonObject s = answer.toObject();
    const QJsonObject patient = s.value(QStringLiteral("suggested_patient")).toObject();
    const double confidence = s.value(QStringLiteral("match_confidence")).toDouble();
    // A confidence that is missing or no number reads as 0 and hides the offer; 40 itself still
    // shows it.
    if (patient.isEmpty() || confidence == 0 || confidence < 40)
        return;
    const QString number = json_text(patient.value(QStringLiteral("patnum")));
    // The four texts go in with one arg() call, so a "%1" inside a name is not replaced in turn.
    // Doubling "&" at the end keeps it from becoming a mnemonic marker.
    suggestion_->setText(QStringLiteral("KI-Vorschlag: %1, %2 (Nr. %3) — %4%")
                             .arg(json_text(patient.value(QStringLiteral("name"))),
                                  json_text(patient.value(QStringLiteral("prename"))), number,
                                  json_text(s.value(QStringLiteral("match_confidence"))))
                             .replace(QLatin1Char('&'), QStringLiteral("&&")));
    const QString extracted = json_text(s.value(QStringLiteral("patient_name_extracted")));
    const QString click = quendal::tr("Klicken um Patientennummer zu übernehmen");
    suggestion_->setToolTip(
        (extracted.isEmpty() ? click : quendal::tr("Im Dokument erkannt: {0}").replace(QStringLiteral("{0}"), extracted)
                                           + QLatin1Char('\n') + click)
            .toHtmlEscaped());
    const sidebar::SuggestionLook look = sidebar::suggestion_look(confidence);
    suggestion_->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; font-weight: bold;"
                                              " text-align: left; border: none; border-radius: 5px; padding: 6px; }"
                                              "QPushButton:hover { background: %2; }")
                                   .arg(look.background, look.hover));
    suggestion_->show();
    // Taking the number over is the same as typing it: setText() fires textChanged, which informs
    // listeners and starts the patient search. It is stored with the next save, not by the click.
    connect(suggestion_, &QPushButton::clicked, this, [this, number] {
        patnum_->setText(number);
        suggestion_->hide();
    });
}

// Offers the practice keywords that contain the term at the cursor, in any case and at any
// position: after "MRT, wi" the term "wi" finds "Wirbelsäule". Terms under two characters empty
// and close the list.
void SidebarScrollArea::on_keywords_edited()
{
    if (keyword_names_.isEmpty())
        return;
    const QString term = sidebar::keyword_term(keywords_->text(), keywords_->cursorPosition());
    if (term.size() < 2) {
        completer_->popup()->hide();
        proposals_->setStringList({});
        return;
    }
    QStringList hits;
    for (const QString& name : std::as_const(keyword_names_))
        if (name.contains(term, Qt::CaseInsensitive))
            hits << name;
    // The model is filled before complete() is called, since the popup shows what the model holds
    // at that moment.
    proposals_->setStringList(hits);
    if (hits.isEmpty())
        completer_->popup()->hide();
    else
        completer_->complete();
}

// The text exactly as it stands in the field; values() trims it.
QString SidebarScrollArea::patient_number_text() const
{
    return patnum_->text();
}

QString SidebarScrollArea::remarks_text() const
{
    return desc_->toPlainText();
}

// The hit list is a window of its own and does not vanish with the panel, for instance when
// another tab is shown.
void SidebarScrollArea::hideEvent(QHideEvent* event)
{
    hide_popups();
    fileviewer::DocumentSidebar::hideEvent(event);
}

// May run before the windows exist: hit_window_ is created with the first search and completer_ by
// populate(), hence the tests.
void SidebarScrollArea::hide_popups()
{
    cancel_search();
    if (hit_window_)
        hit_window_->hide();
    if (completer_)
        completer_->popup()->hide();
}

void SidebarScrollArea::cancel_search()
{
    if (search_)
        search_->cancel();
}

// Creates the search and its window with the first number long enough to look for. search_,
// hit_list_, ascending_ and hit_window_ come into being together, and hit_window_ is set last, so
// testing it stands for all four.
void SidebarScrollArea::ensure_hit_window()
{
    if (hit_window_)
        return;
    search_ = new PatientSearch(this);
    connect(search_, &PatientSearch::results, this, &SidebarScrollArea::show_hits);
    auto* w = new QWidget(this, Qt::Tool | Qt::WindowStaysOnTopHint);
    w->setObjectName(QStringLiteral("patientHitWindow"));
    w->setWindowTitle(quendal::tr("Patienten"));
    w->setFixedWidth(340);
    w->setGeometry(150, 150, 340, 600);
    auto* layout = new QVBoxLayout(w);
    hit_list_ = new QListWidget(w);
    hit_list_->setSortingEnabled(true);
    ascending_ = new QCheckBox(quendal::tr("Aufsteigend"), w);
    ascending_->setChecked(true);
    layout->addWidget(hit_list_, 1);
    layout->addWidget(ascending_);
    connect(ascending_, &QCheckBox::toggled, this, [this](bool up) {
        hit_list_->sortItems(up ? Qt::AscendingOrder : Qt::DescendingOrder);
    });
    connect(hit_list_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        // Copied before setText(), which runs on_patient_text(). A number under three characters
        // clears the list there and deletes `item` with it.
        const QString number = hit_patnum(item);
        patnum_->setText(number);
        // setText() has just requested a search for the chosen number. Cancelling and hiding must
        // come after it, or the list would open again.
        cancel_search();
        hit_window_->hide();
    });
    hit_window_ = w;
}

// Runs on each change of the number. Under three characters after trimming ("12 " counts as two)
// it stops the search and closes the list; from three on it opens the list and asks for hits,
// which arrive in show_hits().
void SidebarScrollArea::on_patient_text(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.size() < 3) {
        cancel_search();
        if (hit_list_)
            hit_list_->clear();
        if (hit_window_)
            hit_window_->hide();
        return;
    }
    ensure_hit_window();
    if (hit_window_->isHidden()) {
        hit_window_->show();
        // Showing the list can take the active window away from the viewer. Activation and focus
        // go back, so that typing continues in the field.
        if (QWidget* viewer = window())
            viewer->activateWindow();
    }
    patnum_->setFocus();
    search_->request(trimmed);
}

// An answer can arrive after more was typed: hits for "123" are dropped once the field holds
// "1234". The field is trimmed for the comparison because the request was trimmed too.
void SidebarScrollArea::show_hits(const QString& text, const QJsonArray& hits)
{
    // Only for the field's current text, and only while the list is shown.
    if (!hit_window_ || hit_window_->isHidden() || text != patnum_->text().trimmed())
        return;
    fill_hit_list(
        hit_list_, hits,
        [](const QJsonObject& hit) {
            return json_text(hit.value(QStringLiteral("patnum"))) + QStringLiteral("        ") + patient_name(hit);
        },
        QSize(300, 40), std::nullopt, Qt::AlignCenter);
    hit_list_->sortItems(ascending_->isChecked() ? Qt::AscendingOrder : Qt::DescendingOrder);
}

QStringList SidebarScrollArea::keyword_proposals() const
{
    return proposals_ ? proposals_->stringList() : QStringList();
}

QString SidebarScrollArea::remarks_first_line() const
{
    return desc_->toPlainText().section(QLatin1Char('\n'), 0, 0);
}

// The content of the panel under the server's field names, used both as the starting point for
// comparisons and as what a save sends. `checked` is true when the box says "Nein", meaning no
// check is needed. The doctor is left out on purpose to be noticed here: he is assigned by a
// separate request in saved_record().
QJsonObject SidebarScrollArea::values() const
{
    // A blank number becomes JSON null and not an empty string.
    const QString patnum = patnum_->text().trimmed();
    return QJsonObject{
        {QStringLiteral("date"), sidebar::date_to_wire(date_->text())},
        {QStringLiteral("file"), filename_->text()},
        {QStringLiteral("sender"), sender_->currentText()},
        {QStringLiteral("source"), source_->currentText()},
        {QStringLiteral("client"), client_->text()},
        {QStringLiteral("patnum"), patnum.isEmpty() ? QJsonValue() : QJsonValue(patnum)},
        {QStringLiteral("specialization"), specialization_->currentText()},
        {QStringLiteral("doc_type"), doc_type_->currentText()},
        {QStringLiteral("diagnose"), diagnose_->toPlainText()},
        {QStringLiteral("desc"), desc_->toPlainText()},
        {QStringLiteral("checked"), check_->currentText() == QLatin1String("Nein")},
        {QStringLiteral("icd_codes"), icd_->entries()},
        {QStringLiteral("summary"), summary_->toPlainText().trimmed()},
        {QStringLiteral("keywords"), sidebar::split_keywords(keywords_->text())},
    };
}

namespace {

// The labels are translated at the first call and kept from then on. save() hands them over so the
// fields can be named to the user.
const edit::Labels& field_labels()
{
    static const edit::Labels labels{
        {QStringLiteral("date"), quendal::tr("Datum")},
        {QStringLiteral("source"), quendal::tr("Quelle")},
        {QStringLiteral("sender"), quendal::tr("von/an")},
        {QStringLiteral("client"), quendal::tr("Absender / Empfänger")},
        {QStringLiteral("patnum"), quendal::tr("Patientennummer")},
        {QStringLiteral("specialization"), quendal::tr("Fachrichtung")},
        {QStringLiteral("icd_codes"), quendal::tr("ICD-10")},
        {QStringLiteral("diagnose"), quendal::tr("Diagnose")},
        {QStringLiteral("desc"), quendal::tr("Anmerkungen")},
        {QStringLiteral("doc_type"), quendal::tr("Dokumenttyp")},
        {QStringLiteral("keywords"), quendal::tr("Schlagworte")},
        {QStringLiteral("summary"), quendal::tr("Zusammenfassung")},
        {QStringLiteral("checked"), quendal::tr("Arzt-Check")},
    };
    return labels;
}

}  // namespace

// Key under which saves are announced and recognised. Sender and receiver must both form it here,
// or the tabs of one document would miss each other's saves.
QString SidebarScrollArea::saved_key(const QString& file)
{
    return QStringLiteral("document:") + file;
}

// The values of the widgets, except that `checked` comes from the record. If a user with the role
// "Arzt" opens an unchecked document, the box says "Nein" and values() gives true, while this
// gives false. The preselected answer thus differs from the starting point although nobody touched
// the box.
QJsonObject SidebarScrollArea::opened_values(const QJsonObject& record) const
{
    QJsonObject out = values();
    out.insert(QStringLiteral("checked"), record.value(QStringLiteral("checked")).toBool());
    return out;
}

// Puts one stored value into its widget. Keys without a branch change nothing; `file` is not shown
// anew, and the check box keeps its choice. `sender` is handled before the general branch because
// choose() also accepts an entry that is not offered, while set_field() does not.
void SidebarScrollArea::show_value(const QString& key, const QJsonValue& value)
{
    const QString text = json_text(value);
    if (key == QLatin1String("date")) {
        date_->setText(text);
    } else if (key == QLatin1String("source")) {
        choose(source_, text);
    } else if (key == QLatin1String("sender")) {
        choose(sender_, text);
    } else if (key == QLatin1String("patnum")) {
        const QString number = value.isNull() ? QString() : text;
        // An unchanged number ends here, so listeners are not told of a change that did not
        // happen.
        if (patnum_->text() == number)
            return;
        {
            // Not typed: no patient search for it.
            const QSignalBlocker quiet(patnum_);
            patnum_->setText(number);
        }
        // The blocker above also silenced textChanged, through which listeners learn of the
        // number, so the signal is sent by hand.
        Q_EMIT patient_text_changed(number);
    } else if (key == QLatin1String("icd_codes")) {
        icd_->setEntries(value.isArray() ? value.toArray() : QJsonArray());
    } else if (assist::analysed_fields().contains(key)) {
        // Keywords arrive as an array and need display_text() to become the line the field shows.
        set_field(key, value, key == QLatin1String("keywords") ? assist::display_text(key, value) : text);
    }
}

// Merges a stored record into the panel, leaving out the fields in `typed`. With `diagnose` typed
// and a record holding `diagnose` and `summary`, the summary changes in the widget and in the
// starting values, while the diagnosis keeps its text and its old starting value. An empty `typed`
// lets the record replace unsaved input as well.
void SidebarScrollArea::take_record(const QJsonObject& record, const QJsonObject& typed)
{
    QJsonObject base = edit_.record();
    for (auto it = record.begin(); it != record.end(); ++it) {
        if (typed.contains(it.key()))
            continue;  // its save compares with the document as first read
        base.insert(it.key(), it.value());
        show_value(it.key(), it.value());
    }
    QJsonObject shown = edit_.shown();
    // Read after the widgets were updated, so the new starting values have the form the widgets
    // give back and a mere difference in form does not look like input.
    const QJsonObject now = opened_values(base);
    for (auto it = record.begin(); it != record.end(); ++it)
        if (!typed.contains(it.key()) && now.contains(it.key()))
            shown.insert(it.key(), now.value(it.key()));
    edit_.open(base, shown);
    // A typed field keeps its old snapshot. Its text goes on differing from it, which is how
    // apply_ai_result() recognises unsaved input.
    for (const QString& f : assist::analysed_fields())
        if (record.contains(f) && !typed.contains(f))
            snapshot_[f] = field_text(f);
}

// Locks the panel for the time of a save. A path that ends a save has to call this with false, or
// the buttons and the input stay locked.
void SidebarScrollArea::set_saving(bool on)
{
    saving_ = on;
    save_->setEnabled(!on);
    save_next_->setEnabled(!on);
    // What is sent is what is shown: the tab closes on the answer, and
    // nothing typed meanwhile may go with it.
    unsaved::hold_input(this, on);
}

// Starts a save: waits for a running ICD lookup, checks the doctor if an assignment will follow,
// then sends the record. saved_record() continues with the answer, and `next` travels along to
// decide whether another document is looked up.
void SidebarScrollArea::save(bool next)
{
    // One save of this document at a time: a second click sends nothing.
    if (saving_)
        return;
    if (icd_->looking_up()) {
        // A code typed just now is saved with its catalogue title and check.
        set_saving(true);
        // The lock is released before save() is called again, since its first test would otherwise
        // return at once. The single-shot connection keeps later lookups from starting a save.
        connect(icd_, &icd::IcdCodesWidget::looked_up, this, [this, next] {
            set_saving(false);
            save(next);
        }, Qt::SingleShotConnection);
        return;
    }
    const QJsonObject now = values();
    const QJsonObject changes = edit_.changes(now);
    const QString path = encode_segment(file_name());
    edit::Route route;
    // Both requests capture the path by value and nothing of the panel, so they do not depend on
    // it still existing.
    route.read = [path] {
        return servcon::send_request("GET", QStringLiteral("fileinfo/") + path).expect(servcon::Expect::Object);
    };
    route.write = [path](const QJsonObject& body) {
        return servcon::send_request("PATCH", QStringLiteral("patfile/") + path, QJsonValue(body));
    };
    route.key = QJsonObject{{QStringLiteral("file"), file_name()}};
    // Remembered before the save, because take_record() later replaces the record and with it the
    // doctor that was stored at this point.
    const QJsonValue stored_doctor = edit_.record().value(QStringLiteral("doctor_id"));
    // Assigning the document to a patient hands the patient's unchecked
    // documents to the doctor chosen: only to one who can check them.
    const bool assigns = !now.value(QStringLiteral("patnum")).toString().isEmpty()
        && (changes.contains(QStringLiteral("patnum")) || doctors_->currentData() != doctor_at_open_
            || stored_doctor.isNull() || stored_doctor.isUndefined() || json_text(stored_doctor).isEmpty());
    // saved_record() decides by the same conditions whether to send the doctor; keep the two
    // alike. With no doctor in the list there is nothing to choose, so the save goes on without
    // this check.
    if (assigns && doctors_->count() > 0
        && !people::check_assignable(
            this, doctors_,
            quendal::tr("Bitte wählen Sie unter „Arztzuweisung“ eine aktive Ärztin oder einen aktiven Arzt."))) {
        // The lock was not set yet, so reporting the refusal is enough.
        Q_EMIT save_finished(false);
        return;
    }
    set_saving(true);
    QPointer<SidebarScrollArea> self(this);
    // `now`, `changes` and the stored doctor are captured as they were when sending. By the time
    // the doctor is decided on, the merge has already moved the starting values, and the changes
    // could no longer be worked out from them.
    edit_.save_async(this, now, route, field_labels(), [self, next, now, changes, stored_doctor](const edit::Outcome& out) {
        if (self)
            self->saved_record(out, next, now, changes, stored_doctor);
    });
}

// Second half of save(), run with the outcome. Results without a completed save unlock the panel,
// report false and stop. Otherwise the stored record is merged, then a worker assigns the doctor
// and looks for the next document, and its callback unlocks and reports.
void SidebarScrollArea::saved_record(const edit::Outcome& out, bool next, const QJsonObject& now,
                                     const QJsonObject& changes, const QJsonValue& stored_doctor)
{
    const auto not_saved = [this] {
        set_saving(false);
        Q_EMIT save_finished(false);
    };
    switch (out.result) {
    case edit::Result::Saved:
    case edit::Result::Unchanged:
        // Unchanged goes on as well: the doctor is no part of the compared values, so an
        // assignment or the step to the next document may still be due.
        break;
    case edit::Result::Reload:
        // The empty set of typed fields makes the stored record replace what was entered here.
        take_record(out.record, {});
        not_saved();
        return;
    case edit::Result::Cancelled:
    case edit::Result::Deleted:  // said so by the save; the input stays
        not_saved();
        return;
    case edit::Result::Failed:
        // The tab and everything typed stay; the user can try again.
        Logger("archive").warning(
            QStringLiteral("Speichern von %1 fehlgeschlagen: %2").arg(file_name(), out.reply.error()));
        msg::warning(this, quendal::tr("Das Dokument konnte nicht gespeichert werden.\n{0}")
                               .replace(QStringLiteral("{0}"), out.reply.error()));
        not_saved();
        return;
    case edit::Result::Unknown:
        // It may have arrived: the input stays, and the user looks first.
        Logger("archive").warning(QStringLiteral("Speichern von %1 ohne Antwort").arg(file_name()));
        msg::warning(this, out.reply.error());
        not_saved();
        return;
    }
    if (out.result == edit::Result::Saved) {
        const QJsonObject answer = out.reply.object();
        // Keeps the panel's own listener from merging this record; the merge follows below with
        // the outcome's record.
        announcing_ = true;
        // The reply is announced when it carries a `file` and the outcome is not marked settled;
        // otherwise the outcome's record is used.
        edit::announce(saved_key(file_name()),
                       answer.contains(QStringLiteral("file")) && !out.settled ? answer : out.record);
        announcing_ = false;
        // A sidebar left open shows what is stored now (a colleague's field
        // the write took in), and its next save compares with that; what
        // was typed while the save ran stays.
        take_record(out.record, edit_.changes(values()));
    }
    // The doctor goes with a patient number the user gave, a doctor the user
    // chose, or a document that names none yet; a doctor assigned meanwhile
    // at another workstation is not sent back.
    const QString patnum = now.value(QStringLiteral("patnum")).toString();
    const bool no_doctor = stored_doctor.isNull() || stored_doctor.isUndefined() || json_text(stored_doctor).isEmpty();
    // Stays empty when no assignment is due. With number and doctor unchanged and a doctor already
    // stored, for example, the worker sends no assignment.
    QString doctor;
    if (!patnum.isEmpty()
        && (changes.contains(QStringLiteral("patnum")) || doctors_->currentData() != doctor_at_open_ || no_doctor)) {
        doctor = doctors_->currentData().toString();
        if (doctor.isEmpty())
            Logger("archive").warning(QStringLiteral("Keine Arztzuweisung: keine Ärzte geladen"));
    }
    // Carries the worker's results to the GUI thread. `assigned` is false both when the request
    // failed and when none was needed; empty strings mean that no next document was found.
    struct After {
        bool assigned = false;
        QString next_label, next_file;
    };
    // The widgets are read here because the worker must not touch them. The callback needs the
    // choice as it was sent.
    const QVariant chosen_doctor = doctors_->currentData();
    const QString file = file_name();
    QPointer<SidebarScrollArea> self(this);
    WorkerKeeper::instance().run<After>(
        this,
        [doctor, patnum, next, file, date = now.value(QStringLiteral("date"))] {
            After after;
            if (!doctor.isEmpty()) {
                const servcon::ApiReply assigned = servcon::patch(
                    QStringLiteral("doc_to_pat"),
                    QJsonValue(encode_segment(doctor)
                               + QueryBuilder().add(QStringLiteral("patnum"), patnum).withQuestionMark()));
                // A failed assignment is logged and does not undo the save, which is still
                // reported as finished.
                if (!assigned.ok)
                    Logger("archive").warning(
                        QStringLiteral("Arztzuweisung von %1 fehlgeschlagen: %2").arg(file, assigned.error()));
                after.assigned = assigned.ok;
            }
            if (next) {
                const QJsonValue inbox = servcon::get_jsontruepaged(QStringLiteral("newfilespaged"), 0, 200);
                // Without a list the next document stays empty; the save itself counts as done.
                if (!inbox.isArray()) {
                    Logger("archive").warning(QStringLiteral("Nächstes Dokument konnte nicht geöffnet werden: keine Liste"));
                } else if (const auto found = sidebar::next_document(inbox.toArray(), file, date)) {
                    after.next_label = archive_lists::entry_date_text(*found);
                    after.next_file = found->value(QStringLiteral("file")).toString();
                }
            }
            return after;
        },
        [self, chosen_doctor, file](After after) {
            // The panel may have been closed while the worker ran.
            if (!self)
                return;
            // The starting point for the doctor moves on success alone, so after a failure a newly
            // chosen doctor still counts as changed.
            if (after.assigned)
                self->doctor_at_open_ = chosen_doctor;
            self->set_saving(false);
            Q_EMIT self->save_finished(true);
            // Last: the receiver closes this tab, which may delete this sidebar.
            Q_EMIT self->saved(file, after.next_label, after.next_file);
        });
}

// ---- AI analysis

QString SidebarScrollArea::field_text(const QString& field) const
{
    // These texts are compared with assist::display_text() of a server value, so they must have
    // the same form; a field the AI can fill needs a branch here and one in set_field().
    if (field == QLatin1String("client"))
        return client_->text().trimmed();
    if (field == QLatin1String("sender"))
        return sender_->currentText();
    if (field == QLatin1String("specialization"))
        return specialization_->currentText();
    if (field == QLatin1String("diagnose"))
        return diagnose_->toPlainText().trimmed();
    if (field == QLatin1String("desc"))
        return desc_->toPlainText().trimmed();
    if (field == QLatin1String("icd_codes"))
        return icd_->text();
    if (field == QLatin1String("doc_type"))
        return doc_type_->currentText();
    // Splitting and joining again evens out the spelling: "MRT,Knie" and "MRT, Knie" give the same
    // text and do not count as different.
    if (field == QLatin1String("keywords"))
        return assist::display_text(field, sidebar::split_keywords(keywords_->text()));
    if (field == QLatin1String("summary"))
        return summary_->toPlainText().trimmed();
    return QString();
}

// Must be switched off again on every way an analysis can end: server not running, error and
// result.
void SidebarScrollArea::set_ai_busy(bool busy)
{
    analyse_->setEnabled(!busy);
    reanalyse_->setEnabled(!busy);
    analyse_->setText(busy ? quendal::tr("Analysiere...") : quendal::tr("KI-Analyse"));
}

// Starts an analysis in three steps: the question when existing entries may be replaced, a check
// in a worker whether the AI server runs, then run_analysis(). The mode is "fill" for missing
// entries, "replace" to keep those maintained by hand and "replace_all" for the rest.
void SidebarScrollArea::start_analysis(bool again)
{
    if (analysis_ || ai_status_running_)
        return;
    QString mode = QStringLiteral("fill");
    if (again) {
        msg::Request ask;
        ask.kind = msg::Kind::Question;
        ask.title = quendal::tr("Neu analysieren");
        ask.text = quendal::tr("Dokument komplett neu verschlagworten?");
        ask.informative = quendal::tr(
            "Die KI analysiert das Dokument erneut und ersetzt die vorhandenen Angaben (Absender, Diagnose, ICD-10, "
            "Anmerkungen, Dokumenttyp, Schlagworte, Zusammenfassung). Das Ergebnis wird sofort gespeichert.\n\n"
            "Von Hand gepflegte Angaben können stehen bleiben. Was du hier gerade eingetippt und noch nicht gespeichert "
            "hast, bleibt in jedem Fall stehen.");
        ask.buttons = QMessageBox::Yes | QMessageBox::YesToAll | QMessageBox::Cancel;
        // The default answer is the milder one, which keeps entries maintained by hand.
        ask.default_button = QMessageBox::Yes;
        const QMessageBox::StandardButton answer =
            msg::show(this, ask,
                      {{QMessageBox::Yes, quendal::tr("Von Hand Gepflegtes behalten")},
                       {QMessageBox::YesToAll, quendal::tr("Alles ersetzen")},
                       {QMessageBox::Cancel, quendal::tr("Abbrechen")}});
        if (answer == QMessageBox::Yes)
            mode = QStringLiteral("replace");
        else if (answer == QMessageBox::YesToAll)
            mode = QStringLiteral("replace_all");
        else
            return;
    }
    // Tested again because time passes while the question is open, and another status check may
    // have begun.
    if (ai_status_running_)
        return;
    set_ai_busy(true);
    ai_status_running_ = true;
    WorkerKeeper::instance().run<bool>(
        this,
        [] {
            using namespace std::chrono_literals;
            const std::optional<QJsonValue> status =
                servcon::get_jsondata_long(QStringLiteral("ai/status"), QString(), 30s);
            // No answer within the limit, or one without the field, counts as not running.
            return status && status->toObject().value(QStringLiteral("ollama_running")).toBool();
        },
        [this, mode](bool running) {
            // From here analysis_, set by run_analysis(), keeps a second start out.
            ai_status_running_ = false;
            if (!running) {
                set_ai_busy(false);
                msg::warning(this, quendal::tr("KI-Server nicht erreichbar."), quendal::tr("KI nicht verfügbar"));
                return;
            }
            run_analysis(mode);
        });
}

void SidebarScrollArea::run_analysis(const QString& mode)
{
    // Owned by this sidebar: a closed tab takes the analysis and its answer along.
    auto* run = new assist::AiAnalysisThread(file_name(), mode, this);
    // Stays set until a result or an error arrives; both handlers clear it, which makes the next
    // analysis possible.
    analysis_ = run;
    connect(run, &assist::AiAnalysisThread::result, this, &SidebarScrollArea::on_analysis_result);
    connect(run, &assist::AiAnalysisThread::error, this, &SidebarScrollArea::on_analysis_error);
    // Started after the connections are made, so that no answer is missed.
    run->start();
}

void SidebarScrollArea::on_analysis_error(const QString& text)
{
    // Called from a signal of this very object, so it is deleted later and not in the middle of
    // its own emission.
    if (analysis_)
        analysis_->deleteLater();
    analysis_ = nullptr;
    Q_EMIT front_requested();
    set_ai_busy(false);
    msg::warning(this, text, quendal::tr("KI-Analyse Fehler"));
}

void SidebarScrollArea::on_analysis_result(const QJsonObject& result)
{
    // Read before the analysis is let go. The fallback is "fill", the mode that leaves filled
    // fields alone.
    const QString mode = analysis_ ? analysis_->mode() : QStringLiteral("fill");
    if (analysis_)
        analysis_->deleteLater();
    analysis_ = nullptr;
    Q_EMIT front_requested();
    const auto [title, text] = apply_ai_result(result, mode);
    msg::info(this, text, title);
    // The follow-up box is not among the widgets set_field() fills, so it fetches its entries
    // itself.
    if (!result.contains(QStringLiteral("error")) && followups_)
        followups_->reload();
}

// Writes one analysed field into its widget. `text` is the display form; `value` is needed for ICD
// codes, whose array holds entries and not just a line of text.
void SidebarScrollArea::set_field(const QString& field, const QJsonValue& value, const QString& text)
{
    if (field == QLatin1String("icd_codes")) {
        if (value.isArray())
            icd_->setEntries(value.toArray());
        else
            icd_->setText(text);
    } else if (field == QLatin1String("sender")) {
        // A text that is not offered leaves the choice as it is, unlike choose(), which would add
        // it. apply_ai_result() notices this by reading the field again.
        const int index = sender_->findText(text);
        if (index >= 0)
            sender_->setCurrentIndex(index);
    } else if (field == QLatin1String("specialization") || field == QLatin1String("doc_type")) {
        choose(field == QLatin1String("doc_type") ? doc_type_ : specialization_, text);
    } else if (field == QLatin1String("keywords")) {
        keywords_->setText(text);
        keywords_->setCursorPosition(0);
    } else if (field == QLatin1String("client")) {
        client_->setText(text);
    } else if (field == QLatin1String("diagnose")) {
        diagnose_->setPlainText(text);
    } else if (field == QLatin1String("desc")) {
        desc_->setPlainText(text);
    } else if (field == QLatin1String("summary")) {
        summary_->setPlainText(text);
    }
}

// Takes the AI answer into the fields and returns title and text of the message for the user. With
// `_values` the answer holds what the server has stored; without it, `data` holds proposals that
// are not stored yet. An answer with `error` changes no field.
std::pair<QString, QString> SidebarScrollArea::apply_ai_result(const QJsonObject& result, const QString& mode)
{
    set_ai_busy(false);
    const QString analysis_title = quendal::tr("KI-Analyse");
    if (result.contains(QStringLiteral("error")))
        return {analysis_title, quendal::tr("Hinweis: {0}").replace(QStringLiteral("{0}"),
                                                                      json_text(result.value(QStringLiteral("error"))))};
    const bool fill = mode == QLatin1String("fill");
    const bool server_values = result.value(QStringLiteral("_values")).isObject();
    const QJsonObject source =
        server_values ? result.value(QStringLiteral("_values")).toObject() : result.value(QStringLiteral("data")).toObject();

    QStringList changed, kept;
    QJsonObject stored;  // what the server stored and this sidebar now shows
    for (const QString& field : assist::analysed_fields()) {
        if (!source.contains(field))
            continue;
        const QJsonValue value = source.value(field);
        const QString text = assist::display_text(field, value);
        const QString current = field_text(field);
        if (!server_values) {
            // Only what the AI proposed; in "fill" only where nothing stands yet.
            if (text.isEmpty() || (fill && !current.isEmpty()))
                continue;
        }
        // Nothing to write: an empty value does not clear the widget, and an equal one is already
        // there. Only the equal one is noted as stored and shown.
        if (text.isEmpty() || text == current) {
            snapshot_[field] = text;
            if (text == current)
                stored.insert(field, value);
            continue;
        }
        // snapshot_ holds the text last loaded, so a difference means unsaved typing. With the
        // snapshot "Knie" and the field "Knie links", the proposal "Hüfte" is not applied; if the
        // field still says "Knie", it becomes "Hüfte".
        if (current != snapshot_.value(field)) {
            kept << assist::field_label(field);  // typed and not saved: the user's input stays
            continue;
        }
        set_field(field, value, text);
        // The widget may not have taken the text, such as a sender that is not offered. Such a
        // field must not enter the starting values as if it were shown.
        if (field_text(field) == text)
            stored.insert(field, value);
        // Takes what the widget really shows now, so the next analysis does not mistake it for
        // typing.
        snapshot_[field] = field_text(field);
        if (field_text(field) != current)
            changed << QStringLiteral("%1: %2").arg(assist::field_label(field), text.left(80));
    }

    // Mere proposals are not merged: they stay changes against the starting values, so the next
    // save sends them. The merge can pass an empty typed set because `stored` holds just the
    // fields whose widgets already show the stored value.
    if (server_values && !stored.isEmpty()) {
        // Saved by the analysis: a later save does not send it again, and
        // the other tabs of this document show it.
        take_record(stored, {});
        announcing_ = true;
        edit::announce(saved_key(file_name()), stored);
        announcing_ = false;
    }

    auto labels = [](const QJsonValue& list) {
        QStringList out;
        for (const QJsonValue& v : list.toArray())
            out << assist::field_label(json_text(v));
        return out;
    };
    QStringList blocks;
    if (!changed.isEmpty())
        blocks << quendal::tr("Übernommen und gespeichert:\n") + changed.join(QLatin1Char('\n'));
    const QStringList manual = labels(result.value(QStringLiteral("_kept_manual")));
    if (!manual.isEmpty())
        blocks << quendal::tr("Von Hand gepflegt, nicht ersetzt: ") + manual.join(QStringLiteral(", "));
    const QStringList filled = labels(result.value(QStringLiteral("_kept_filled")));
    // Meaningful in "fill" alone, since the hint points to the button that replaces such entries.
    if (fill && !filled.isEmpty())
        blocks << quendal::tr("Schon ausgefüllt, nicht ersetzt: ") + filled.join(QStringLiteral(", "))
                      + quendal::tr("\n(„Neu analysieren“ ersetzt auch diese)");
    if (!kept.isEmpty())
        blocks << quendal::tr("Deine ungespeicherte Eingabe bleibt stehen: ") + kept.join(QStringLiteral(", "))
                      + quendal::tr("\n(mit „Speichern“ ersetzt sie den KI-Vorschlag)");
    // Entries that were kept are still listed below this line, so the user sees why nothing
    // changed.
    if (changed.isEmpty()) {
        blocks.prepend(quendal::tr("Keine Felder geändert."));
        return {analysis_title, blocks.join(QStringLiteral("\n\n"))};
    }
    return {quendal::tr("KI-Analyse abgeschlossen"), blocks.join(QStringLiteral("\n\n"))};
}

}  // namespace quendal
