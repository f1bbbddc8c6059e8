/*
 * Shows one patient's vaccinations, image evaluations and suggestions, and carries out changes to
 * them. What is drawn comes from one JSON object, overview_: load(), poll() and the answers to
 * writes replace it through apply(), and fill() rebuilds tables, cards and buttons from it.
 * applied_ counts the replacements, so a poll begun earlier is recognised as stale. Loads, polls,
 * uploads and entry saves run on workers, while the other requests wait under a wait cursor. Table
 * rows follow the order of the JSON arrays, so a changed overview_ has to be followed by fill()
 * before a selection is read.
 */
#include "patient/vaccination/vaccination_tab.h"

#include "core/ui/load_slot.h"

#include "core/clock.h"
#include "core/edit/create_once.h"
#include "core/edit/record_edit.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/image/image_converter.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/registry.h"
#include "core/registry_keys.h"
#include "core/session/config.h"
#include "core/shell/appearance.h"
#include "core/ui/confirmed_save.h"
#include "core/ui/dialogs.h"
#include "core/worker_keeper.h"
#include "patient/reminder/reminder_api.h"
#include "patient/reminder/reminder_tab.h"
#include "patient/timeline/timeline_tab.h"
#include "patient/vaccination/vaccination_api.h"
#include "patient/window/patient_container.h"
#include "patient/window/patient_files.h"
#include "core/ui/labels.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QSplitter>
#include <QTableWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace quendal::vaccination {

namespace {

// Ties a value as the server sends it to its display text. The label is stored untranslated and
// translated at lookup, so the tables can be built before a language is set.
struct Pair {
    const char* wire;
    const char* label;
};

// Compares exactly, including case. A value without a row comes back unchanged, so a status the
// table does not know still shows as its raw word instead of an empty cell.
template <std::size_t N>
QString lookup(const Pair (&table)[N], const QString& value)
{
    for (const Pair& p : table)
        if (value == QLatin1String(p.wire))
            return quendal::tr(p.label);
    return value;
}

const Pair kSources[] = {{"praxis", tr_noop("Praxis")},
                         {"ios", tr_noop("iPhone")},
                         {"patient", tr_noop("Patient (Link)")},
                         {"akte", tr_noop("aus der Akte")}};
const Pair kStatuses[] = {{"wartet", tr_noop("wartet auf Auswertung")}, {"laeuft", tr_noop("wird gelesen …")},
                          {"fertig", tr_noop("ausgewertet")},           {"teilweise", tr_noop("teilweise ausgewertet")},
                          {"fehler", tr_noop("Fehler")},                {"entfernt", tr_noop("entfernt")}};
const Pair kEngines[] = {
    {"extern", tr_noop("Bildmodell (mittwald)")}, {"lokal", tr_noop("eigener KI-Server")}, {"gemischt", tr_noop("beide")}};
// Short captions for the checkbox grid. A code that is not listed keeps the name from the
// catalogue.
const Pair kShortNames[] = {{"Hib", tr_noop("Hib")},
                            {"MenC", tr_noop("Meningok. C")},
                            {"MenACWY", tr_noop("Meningok. ACWY")},
                            {"MenB", tr_noop("Meningok. B")},
                            {"JE", tr_noop("Jap. Enzephalitis")}};

// Endings accepted for a drop. The filter text of the file dialog in add_files() repeats them, so
// both have to be changed together.
const char* const kImageSuffixes[] = {".jpg", ".jpeg", ".png", ".heic", ".webp", ".pdf"};
// Endings for documents already in the record. The list differs from the one above: tif, tiff and
// bmp are in, heic is not.
const char* const kAkteSuffixes[] = {".pdf", ".jpg", ".jpeg", ".png", ".tif", ".tiff", ".webp", ".bmp"};

// A value that is not an array counts as an empty one, so a missing field gives an empty list.
QStringList texts_of(const QJsonValue& list)
{
    QStringList out;
    for (const QJsonValue& v : list.toArray())
        out << json_text(v);
    return out;
}

} // namespace

// The first ten characters are the date, so "2024-03-05T10:15:00" becomes "05.03.2024". An empty
// or unreadable date gives an empty string, which the callers test for.
QString _de(const QString& iso)
{
    const QDate d = QDate::fromString(iso.left(10), QStringLiteral("yyyy-MM-dd"));
    return d.isValid() ? d.toString(QStringLiteral("dd.MM.yyyy")) : QString();
}

// The error is asked for only if the reply holds an object; a reply of another kind, or one with
// an empty error, gets the general text. The result has two lines, such as "Nicht entfernt:" and
// the reason below.
QString _err(const QString& action, const servcon::ApiReply& reply)
{
    QString error = reply.value.isObject() ? reply.error() : QString();
    if (error.isEmpty())
        error = quendal::tr("Keine Antwort vom Server.");
    return action + QStringLiteral(":\n") + error;
}

bool _is_doctor(const QString& role)
{
    const QString r = role.trimmed().toLower();
    // "ärztin" needs the UTF-16 literal: QLatin1String would read the two UTF-8 bytes of the
    // umlaut as two characters and the comparison would fail.
    return r == QLatin1String("arzt") || r == QStringLiteral("ärztin") || r == QLatin1String("admin");
}

// Three outcomes: "05.03.2024" for a valid date, "? (Mai 98)" if there is just the text that was
// read, and a lone "?" if there is neither.
QString date_cell(const QJsonObject& e)
{
    const QString date = _de(json_text(e, "date"));
    if (!date.isEmpty())
        return date;
    const QString read = json_text(e, "date_text").trimmed();
    return read.isEmpty() ? QStringLiteral("?") : QStringLiteral("? (%1)").arg(read);
}

// Entry by hand is tested first, so such an entry shows no page even if it has one. The page
// number is shown only if the server gave one.
QString source_cell(const QJsonObject& e)
{
    if (json_text(e, "source") == QLatin1String("manuell"))
        return quendal::tr("von Hand");
    const QString page = json_text(e, "page");
    if (!page.isEmpty())
        return quendal::tr("Bild S. {0}").replace(QStringLiteral("{0}"), page);
    return quendal::tr("Bild");
}

QString scan_source_label(const QString& source) { return lookup(kSources, source); }
QString scan_status_label(const QString& status) { return lookup(kStatuses, status); }
QString engine_label(const QString& engine) { return lookup(kEngines, engine); }

// Joins what a user should know about an evaluation. Two pages left out and an error give "Nicht
// ausgewertet: S. 2: unscharf; S. 4: leer · Zeitlimit". The engine is named only if there is
// nothing else to tell.
QString scan_hint(const QJsonObject& scan)
{
    QString hint;
    QStringList kept;
    for (const QJsonValue& v : scan.value(QStringLiteral("pages_kept")).toArray()) {
        const QJsonObject p = v.toObject();
        const QString page = json_text(p, "page");
        const QString reason = json_text(p, "reason");
        // Without a page number the reason stands alone, so no "S. :" appears.
        kept << (page.isEmpty() ? reason : QStringLiteral("S. %1: %2").arg(page, reason));
    }
    if (!kept.isEmpty())
        hint = quendal::tr("Nicht ausgewertet: ") + kept.join(QStringLiteral("; "));
    const QString error = json_text(scan, "error");
    if (!error.isEmpty())
        hint = hint.isEmpty() ? error : hint + QStringLiteral(" · ") + error;
    const QString engine = json_text(scan, "engine");
    if (hint.isEmpty() && !engine.isEmpty())
        hint = quendal::tr("gelesen mit {0}").replace(QStringLiteral("{0}"), engine_label(engine));
    return hint;
}

// Counts evaluations that are waiting or running. Both the status line and the poll timer go by
// this number, so a further unfinished status would have to be added here to be polled for.
int pending_scans(const QJsonObject& overview)
{
    int k = 0;
    for (const QJsonValue& v : overview.value(QStringLiteral("scans")).toArray()) {
        const QString s = json_text(v.toObject(), "status");
        if (s == QLatin1String("wartet") || s == QLatin1String("laeuft"))
            ++k;
    }
    return k;
}

// Builds the line from parts that are left out when they do not apply: 3 entries, 1 to check and 2
// waiting images give "3 Impfungen · ⚠ 1 zu prüfen (gelb) · 2 Bilder in Auswertung …". The number
// of entries is always there, also as "0 Impfungen".
QString status_line(const QJsonObject& overview)
{
    QStringList parts;
    const qsizetype n = overview.value(QStringLiteral("vaccinations")).toArray().size();
    parts << (n == 1 ? quendal::tr("1 Impfung") : quendal::tr("{0} Impfungen").replace(QStringLiteral("{0}"), QString::number(n)));
    // Taken from the server's own count, not added up from the entries.
    const int review = overview.value(QStringLiteral("review_count")).toInt();
    if (review > 0)
        parts << quendal::tr("⚠ {0} zu prüfen (gelb)").replace(QStringLiteral("{0}"), QString::number(review));
    const int k = pending_scans(overview);
    if (k == 1)
        parts << quendal::tr("1 Bild in Auswertung …");
    else if (k > 1)
        parts << quendal::tr("{0} Bilder in Auswertung …").replace(QStringLiteral("{0}"), QString::number(k));
    if (json_text(overview.value(QStringLiteral("ai")).toObject(), "mode") == QLatin1String("off"))
        parts << quendal::tr("Bildauswertung ist auf dem Server abgeschaltet");
    return parts.join(QStringLiteral(" · "));
}

// The version text starts with a blank because it is appended to the hint. An empty overview gives
// an empty string, which clears the label under the suggestions.
QString rules_hint(const QJsonObject& overview)
{
    QString hint = json_text(overview, "hint");
    const QString version = json_text(overview, "rules_version");
    if (!version.isEmpty())
        hint += quendal::tr(" Stand: {0}.").replace(QStringLiteral("{0}"), version);
    return hint;
}

QString antigen_label(const QString& code, const QString& name)
{
    for (const Pair& p : kShortNames)
        if (code == QLatin1String(p.wire))
            return quendal::tr(p.label);
    return name;
}

// Names an entry in the question before removal. The product goes first, the diseases stand in for
// a missing one: "05.03.2024 Tetanus, Diphtherie". An entry without date, product and diseases
// gives an empty text.
QString entry_label(const QJsonObject& e)
{
    QStringList parts;
    const QString date = _de(json_text(e, "date"));
    if (!date.isEmpty())
        parts << date;
    QString what = json_text(e, "product").trimmed();
    if (what.isEmpty())
        what = texts_of(e.value(QStringLiteral("antigen_names"))).join(QStringLiteral(", "));
    if (!what.isEmpty())
        parts << what;
    return parts.join(QLatin1Char(' '));
}

// Used by drag enter, drag move and drop alike, so what the cursor promises is what the drop
// takes. Unsuitable files are left out silently: of "a.jpg" and "b.txt" just the first is
// returned.
QStringList droppable_files(const QMimeData* mime)
{
    QStringList out;
    if (!mime || !mime->hasUrls())
        return out;
    for (const QUrl& url : mime->urls()) {
        if (!url.isLocalFile())
            continue;
        const QString path = url.toLocalFile();
        // A folder can carry a name such as "Scans.pdf" and would pass the test of the ending.
        if (QFileInfo(path).isDir())
            continue;
        for (const char* suffix : kImageSuffixes)
            if (path.endsWith(QLatin1String(suffix), Qt::CaseInsensitive)) {
                out << path;
                break;
            }
    }
    return out;
}

// Accepts three shapes of answer: a bare array, an object with "items" and an object with "files".
// Another shape ends as an empty list, which the caller reports as a record without suitable
// documents.
QJsonArray akte_documents(const QJsonValue& answer)
{
    QJsonArray all = answer.toArray();
    if (answer.isObject()) {
        const QJsonObject o = answer.toObject();
        // The presence of "items" decides, not its content: an empty "items" is not replaced by
        // "files".
        all = o.contains(QStringLiteral("items")) ? o.value(QStringLiteral("items")).toArray()
                                                  : o.value(QStringLiteral("files")).toArray();
    }
    QList<QJsonObject> kept;
    for (const QJsonValue& v : all) {
        const QJsonObject d = v.toObject();
        const QString file = json_text(d, "file");
        if (std::any_of(std::begin(kAkteSuffixes), std::end(kAkteSuffixes),
                        [&](const char* s) { return file.endsWith(QLatin1String(s), Qt::CaseInsensitive); }))
            kept << d;
    }
    // Vaccination passes go first, then the older date before the newer. ISO dates can be compared
    // as text, as "2023-12-31" < "2024-01-02"; an empty date sorts to the front of its group.
    // Equal documents keep the server's order.
    std::stable_sort(kept.begin(), kept.end(), [](const QJsonObject& a, const QJsonObject& b) {
        const bool pa = json_text(a, "doc_type") == QLatin1String("Impfpass");
        const bool pb = json_text(b, "doc_type") == QLatin1String("Impfpass");
        // Dates may be compared only within the same group; otherwise the comparison would
        // contradict itself and the sort would be undefined.
        if (pa != pb)
            return pa;
        return json_text(a, "date") < json_text(b, "date");
    });
    QJsonArray out;
    for (const QJsonObject& d : kept)
        out.append(d);
    return out;
}

// A description of blanks counts as missing and gives way to the file name. The final trim removes
// the gap that a missing date leaves at the start.
QString akte_line(const QJsonObject& d)
{
    QString what = json_text(d, "desc");
    if (what.trimmed().isEmpty())
        what = json_text(d, "file");
    return QStringList{_de(json_text(d, "date")), json_text(d, "doc_type"), what}.join(QStringLiteral("  ")).trimmed();
}

} // namespace quendal::vaccination

namespace quendal {

using namespace vaccination;

namespace {

// Shows the wait cursor for the length of a block. Qt stacks override cursors, so each set needs
// exactly one restore; a copy would restore twice, hence no copying. The blocks using it end
// before a message box opens, so the box has the normal cursor.
class WaitCursor {
public:
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

QPushButton* button(const QString& text, QWidget* parent, const QString& tooltip = {})
{
    auto* b = new QPushButton(text, parent);
    b->setCursor(Qt::PointingHandCursor);
    if (!tooltip.isEmpty())
        b->setToolTip(tooltip);
    return b;
}

// Must run after the heading labels are set, since it copies their text into tooltips and walks
// the existing columns. Single row selection is what lets selected_entry() and selected_scan()
// take the row of the first selected cell.
void set_up_table(QTableWidget* t, int stretch)
{
    t->setSelectionBehavior(QAbstractItemView::SelectRows);
    t->setSelectionMode(QAbstractItemView::SingleSelection);
    t->setEditTriggers(QAbstractItemView::NoEditTriggers);
    t->verticalHeader()->setVisible(false);
    t->setWordWrap(false);
    // A column narrowed by a short window shows its heading cut, and whole as tooltip.
    for (int c = 0; c < t->columnCount(); ++c)
        if (QTableWidgetItem* h = t->horizontalHeaderItem(c))
            h->setToolTip(h->text());
    for (int c = 0; c < t->columnCount(); ++c)
        t->horizontalHeader()->setSectionResizeMode(c, c == stretch ? QHeaderView::Stretch
                                                                     : QHeaderView::ResizeToContents);
}

// Blank input becomes JSON null instead of an empty string. The key stays in the object, so a
// field the user has emptied is told apart from one that is not sent.
QJsonValue text_or_null(const QString& text)
{
    const QString t = text.trimmed();
    return t.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(t);
}

constexpr auto kRed = "#c0392b";

} // namespace

// ---- VaccinationDialog

VaccinationDialog::VaccinationDialog(QWidget* parent, const QJsonObject& e, const QJsonObject& catalog)
    : unsaved::InputDialog(parent), catalog_(catalog)
{
    // An empty entry stands for a new vaccination; title, date preset and the "Datum unbekannt"
    // box depend on it.
    setWindowTitle(e.isEmpty() ? quendal::tr("Impfung eintragen") : quendal::tr("Impfung bearbeiten"));
    setMinimumWidth(640);
    auto* layout = new QVBoxLayout(this);

    const QStringList reasons = [&] {
        QStringList r;
        for (const QJsonValue& v : e.value(QStringLiteral("review_reasons")).toArray())
            r << json_text(v);
        return r;
    }();
    if (!reasons.isEmpty()) {
        auto* warn = plain_label(quendal::tr("Beim Lesen aufgefallen: ") + reasons.join(QStringLiteral("; ")), this);
        warn->setWordWrap(true);
        warn->setStyleSheet(QStringLiteral("color: #b45309;"));
        layout->addWidget(warn);
    }

    auto* form = new QFormLayout;
    layout->addLayout(form);

    const QDate today = clock().today();
    date_ = new QDateEdit(this);
    date_->setCalendarPopup(true);
    date_->setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
    unknown_ = new QCheckBox(quendal::tr("Datum unbekannt"), this);
    const QDate given = QDate::fromString(json_text(e, "date").left(10), QStringLiteral("yyyy-MM-dd"));
    // A date field cannot be empty, so an entry without a readable date shows today, greyed out,
    // with "Datum unbekannt" ticked, and data() then sends null. A new entry also starts with
    // today, but unticked and ready to edit.
    date_->setDate(given.isValid() ? given : today);
    unknown_->setChecked(!e.isEmpty() && !given.isValid());
    date_->setEnabled(!unknown_->isChecked());
    connect(unknown_, &QCheckBox::toggled, date_, [this](bool on) { date_->setEnabled(!on); });
    auto* date_row = new QHBoxLayout;
    date_row->addWidget(date_);
    date_row->addWidget(unknown_);
    const QString read = json_text(e, "date_text");
    // Shown for scans, so the user can compare the date with the words that were read from the
    // image.
    if (json_text(e, "source") == QLatin1String("scan") && !read.isEmpty()) {
        auto* note = plain_label(quendal::tr("gelesen: „{0}“").replace(QStringLiteral("{0}"), read), this);
        note->setStyleSheet(QStringLiteral("color: gray;"));
        date_row->addWidget(note);
    }
    date_row->addStretch(1);
    form->addRow(quendal::tr("Datum:"), date_row);

    product_ = new QComboBox(this);
    product_->setEditable(true);
    // Free text is allowed but is not added to the list of products.
    product_->setInsertPolicy(QComboBox::NoInsert);
    // The blank first row lets the user go back to no product.
    product_->addItem(QString());
    QStringList names;
    for (const QJsonValue& v : catalog_.value(QStringLiteral("products")).toArray())
        names << json_text(v.toObject(), "name");
    product_->addItems(names);
    auto* completer = new QCompleter(names, product_);
    completer->setCaseSensitivity(Qt::CaseInsensitive);
    // Finds a product by a piece from the middle of its name, not just by its beginning.
    completer->setFilterMode(Qt::MatchContains);
    product_->setCompleter(completer);
    // As the box is editable, this also shows a stored product that the catalogue does not list.
    product_->setCurrentText(json_text(e, "product"));
    form->addRow(quendal::tr("Impfstoff:"), product_);

    auto* grid = new QGridLayout;
    const QStringList ticked = [&] {
        QStringList t;
        for (const QJsonValue& v : e.value(QStringLiteral("antigens")).toArray())
            t << json_text(v);
        return t;
    }();
    int i = 0;
    for (const QJsonValue& v : catalog_.value(QStringLiteral("antigens")).toArray()) {
        const QJsonObject a = v.toObject();
        const QString code = json_text(a, "code");
        const QString name = json_text(a, "name");
        auto* box = new QCheckBox(antigen_label(code, name), this);
        box->setToolTip(name);
        // The code goes along as a property because the caption may be a translated short name;
        // antigen_box() and data() read the property, not the caption.
        box->setProperty("code", code);
        box->setChecked(ticked.contains(code));
        // Four boxes to a row: the sixth box, i = 5, lands in row 1, column 1.
        grid->addWidget(box, i / 4, i % 4);
        antigens_ << box;
        ++i;
    }
    form->addRow(quendal::tr("Gegen:"), grid);

    batch_ = new QLineEdit(json_text(e, "batch"), this);
    batch_->setMaxLength(80);
    form->addRow(quendal::tr("Charge:"), batch_);
    doctor_ = new QLineEdit(json_text(e, "doctor"), this);
    doctor_->setMaxLength(300);
    doctor_->setPlaceholderText(quendal::tr("Praxis / Arzt laut Stempel"));
    form->addRow(quendal::tr("Geimpft von:"), doctor_);
    note_ = new QLineEdit(json_text(e, "note"), this);
    note_->setMaxLength(1000);
    form->addRow(quendal::tr("Notiz:"), note_);

    // Connected after presetting, so an entry's own antigens stay as stored.
    connect(product_, &QComboBox::currentTextChanged, this, &VaccinationDialog::product_changed);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    // Placed last because data() dereferences the fields created above.
    watch_values([this] { return data(); });
}

// Gives null for a code without a box, which happens when a product names an antigen missing from
// the catalogue's own list. The caller has to test for it.
QCheckBox* VaccinationDialog::antigen_box(const QString& code) const
{
    for (QCheckBox* b : antigens_)
        if (b->property("code").toString() == code)
            return b;
    return nullptr;
}

// Ticks the diseases of a chosen product, but just while none is ticked, so a choice already made
// is not overwritten. It runs on each change of the text; a half-typed name matches no product and
// does nothing.
void VaccinationDialog::product_changed(const QString& text)
{
    const QString wanted = text.trimmed();
    if (wanted.isEmpty() || std::any_of(antigens_.begin(), antigens_.end(), [](QCheckBox* b) { return b->isChecked(); }))
        return;
    for (const QJsonValue& v : catalog_.value(QStringLiteral("products")).toArray()) {
        const QJsonObject p = v.toObject();
        // The whole name has to match, apart from case and outer blanks. The first product that
        // matches ends the search.
        if (json_text(p, "name").trimmed().compare(wanted, Qt::CaseInsensitive) != 0)
            continue;
        for (const QJsonValue& code : p.value(QStringLiteral("antigens")).toArray())
            if (QCheckBox* b = antigen_box(json_text(code)))
                b->setChecked(true);
        return;
    }
}

// Gives the body for create and update and also serves as the state that unsaved changes are
// measured by. The date is called "vaccinated_on" here, while the overview calls it "date";
// run_entry_dialog() bridges the two.
QJsonObject VaccinationDialog::data() const
{
    QJsonArray codes;
    for (QCheckBox* b : antigens_)
        if (b->isChecked())
            codes.append(b->property("code").toString());
    return {{QStringLiteral("vaccinated_on"), unknown_->isChecked()
                                                  ? QJsonValue(QJsonValue::Null)
                                                  : QJsonValue(date_->date().toString(QStringLiteral("yyyy-MM-dd")))},
            {QStringLiteral("product"), text_or_null(product_->currentText())},
            {QStringLiteral("antigens"), codes},
            {QStringLiteral("batch"), text_or_null(batch_->text())},
            {QStringLiteral("doctor"), text_or_null(doctor_->text())},
            {QStringLiteral("note"), text_or_null(note_->text())}};
}

// Lets an entry through if it has a product or at least one disease; the other fields may stay
// empty. With on_save set, the dialog does not close here but after the save has reported success.
void VaccinationDialog::accept()
{
    const bool any = std::any_of(antigens_.begin(), antigens_.end(), [](QCheckBox* b) { return b->isChecked(); });
    if (product_->currentText().trimmed().isEmpty() && !any) {
        msg::warning(this, quendal::tr("Bitte den Impfstoff oder mindestens eine Krankheit angeben."), windowTitle());
        return;
    }
    // Without a save function this is an ordinary dialog whose caller reads data() after it
    // closes.
    if (!on_save) {
        if (!busy_)
            QDialog::accept();
        return;
    }
    // One write at a time; a save that failed said why and keeps what was typed.
    dialogs::accept_once_saved(this, busy_, [this](bool on) { set_busy(on); },
                               [this](std::function<void(bool)> finished) { on_save(data(), std::move(finished)); });
}

// Cancel and Escape end up here. While a save is out they are ignored, because its answer refers
// to variables in run_entry_dialog(), which live only until the dialog has ended.
void VaccinationDialog::reject()
{
    if (!busy_) // its answer is still told here
        InputDialog::reject();
}

void VaccinationDialog::set_busy(bool on)
{
    // The flag holds back reject(), the second call the buttons; both have to change together, or
    // the dialog could be closed during a save or stay locked after it.
    busy_ = on;
    dialogs::set_buttons_busy(this, on);
}

// ---- SuggestionReminderDialog

SuggestionReminderDialog::SuggestionReminderDialog(QWidget* parent, const QJsonObject& s, const QJsonObject& consent)
    : QDialog(parent)
{
    setWindowTitle(quendal::tr("Erinnerung aus Impfvorschlag"));
    setMinimumWidth(480);
    auto* layout = new QVBoxLayout(this);
    auto* title = plain_label(json_text(s, "title"), this);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    title->setWordWrap(true);
    layout->addWidget(title);
    auto* reason = plain_label(json_text(s, "reason"), this);
    reason->setWordWrap(true);
    reason->setStyleSheet(QStringLiteral("color: gray;"));
    layout->addWidget(reason);

    auto* form = new QFormLayout;
    layout->addLayout(form);
    const QDate today = clock().today();
    QDate due = QDate::fromString(json_text(s, "due_date").left(10), QStringLiteral("yyyy-MM-dd"));
    // A suggestion may be overdue or have no date. With today 05.03.2024, a due date of 10.01.2024
    // becomes 05.03.2024, while 20.03.2024 stays.
    if (!due.isValid() || due < today)
        due = today;
    due_ = new QDateEdit(this);
    due_->setCalendarPopup(true);
    due_->setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
    due_->setMinimumDate(today);
    due_->setDate(due);
    form->addRow(quendal::tr("Fällig am:"), due_);

    target_ = new QComboBox(this);
    // The second argument is the value sent to the server; the first is just the translated text,
    // so the wording can change freely.
    target_->addItem(quendal::tr("Patient (SMS/E-Mail, sonst Anruf durch MFA)"), QStringLiteral("patient"));
    target_->addItem(quendal::tr("Mich (Aufgabe)"), QStringLiteral("arzt"));
    target_->addItem(quendal::tr("Praxis (Aufgabe an alle)"), QStringLiteral("praxis"));
    form->addRow(quendal::tr("Wer wird erinnert:"), target_);

    lead_ = new QSpinBox(this);
    lead_->setRange(0, 120);
    lead_->setSuffix(quendal::tr(" Tage vorher"));
    lead_->setValue(14);
    form->addRow(quendal::tr("Auslösen:"), lead_);

    // Compared with a real JSON true. A missing key, null and the empty object passed on after a
    // failed consent request therefore all bring up the note, which informs and does not block the
    // reminder.
    if (consent.value(QStringLiteral("consent")) != QJsonValue(true)) {
        note_ = plain_label(quendal::tr("Der Patient hat Erinnerungen per E-Mail/SMS nicht zugestimmt. Dann rufen die MFA "
                                        "an (Reiter „Erinnerungen“)."),
                            this);
        note_->setWordWrap(true);
        note_->setStyleSheet(QStringLiteral("color: #b45309;"));
        layout->addWidget(note_);
    }

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    // The accept role ties this button to the accepted signal, so it needs no connection of its
    // own.
    create_ = buttons->addButton(quendal::tr("Erinnerung anlegen"), QDialogButtonBox::AcceptRole);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

QJsonObject SuggestionReminderDialog::data() const
{
    // currentData() gives the stored value such as "patient", not the visible text. The lead time
    // goes out in days.
    return {{QStringLiteral("due_date"), due_->date().toString(QStringLiteral("yyyy-MM-dd"))},
            {QStringLiteral("target"), target_->currentData().toString()},
            {QStringLiteral("lead_days"), lead_->value()}};
}

// ---- AkteFileDialog

AkteFileDialog::AkteFileDialog(QWidget* parent, const QJsonArray& documents) : QDialog(parent), documents_(documents)
{
    setWindowTitle(quendal::tr("Impfpass aus der Akte auswerten"));
    setMinimumSize(520, 360);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(plain_label(quendal::tr("Welches Dokument enthält die Impfseiten?"), this));
    list_ = new QListWidget(this);
    // List rows and documents_ share the same index, which chosen() relies on; the list must not
    // be sorted or filtered by itself.
    int preselect = -1;
    for (int i = 0; i < documents_.size(); ++i) {
        const QJsonObject d = documents_.at(i).toObject();
        list_->addItem(akte_line(d));
        // The first vaccination pass is preselected. Without one nothing is selected, and
        // accepting then gives no document.
        if (preselect < 0 && json_text(d, "doc_type") == QLatin1String("Impfpass"))
            preselect = i;
    }
    if (preselect >= 0)
        list_->setCurrentRow(preselect);
    connect(list_, &QListWidget::itemDoubleClicked, this, &QDialog::accept);
    layout->addWidget(list_, 1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    buttons->addButton(quendal::tr("Auswerten"), QDialogButtonBox::AcceptRole);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

QJsonObject AkteFileDialog::chosen() const
{
    const int row = list_->currentRow();
    // A list can have a current row that is not selected, for instance after a deselection, so
    // both are tested. The empty object tells from_akte() to stop without a request.
    if (row < 0 || row >= documents_.size() || !list_->currentItem() || !list_->currentItem()->isSelected())
        return {};
    return documents_.at(row).toObject();
}

// ---- PatientVaccinationTabUI

PatientVaccinationTabUI::PatientVaccinationTabUI(QWidget* parent)
    : QWidget(parent), container_(qobject_cast<PatientContainerTabUI*>(parent)), dark_(appearance::is_dark())
{
    // Without this the widget gets no drag and drop events and the handlers below stay silent.
    setAcceptDrops(true);
    timer_ = new QTimer(this);
    // Only the interval is set here, 4000 ms unless configured otherwise. update_poll() starts the
    // timer once there is something to wait for.
    timer_->setInterval(interval_ms("vaccination.POLL", 4000));
    connect(timer_, &QTimer::timeout, this, &PatientVaccinationTabUI::poll);

    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    status_ = plain_label(QString(), this);
    status_->setWordWrap(true);
    status_->setStyleSheet(QStringLiteral("color: gray;"));
    top->addWidget(status_, 1);
    add_ = button(quendal::tr("Fotos/Scans hinzufügen …"), this,
                  quendal::tr("Fotos oder Scans der Impfseiten hochladen. Sie kommen als Dokument „Impfpass“ in die Akte "
                              "und werden automatisch gelesen. Dateien lassen sich auch hierher ziehen."));
    akte_ = button(quendal::tr("Aus der Akte …"), this,
                   quendal::tr("Ein Dokument, das schon in der Akte liegt, als Impfpass auswerten"));
    request_ = button(quendal::tr("Beim Patienten anfordern …"), this,
                      quendal::tr("Dem Patienten einen sicheren Link schicken, um Fotos seines Impfpasses hochzuladen"));
    new_ = button(quendal::tr("Impfung eintragen …"), this);
    for (QPushButton* b : {add_, akte_, request_, new_})
        top->addWidget(b);
    layout->addLayout(top);

    auto* splitter = new QSplitter(Qt::Horizontal, this);
    splitter->setChildrenCollapsible(false);
    layout->addWidget(splitter, 1);

    auto* left = new QWidget(splitter);
    auto* l = new QVBoxLayout(left);
    l->setContentsMargins(0, 0, 0, 0);
    table_ = new QTableWidget(0, 6, left);
    table_->setHorizontalHeaderLabels({quendal::tr("Datum"), quendal::tr("Impfstoff"), quendal::tr("Gegen"),
                                       quendal::tr("Charge"), quendal::tr("Geimpft von"), quendal::tr("Quelle")});
    // Column 2, the diseases, takes the spare width; the others fit their content.
    set_up_table(table_, 2);
    l->addWidget(table_, 1);
    auto* entry_row = new QHBoxLayout;
    edit_ = button(quendal::tr("Bearbeiten"), left);
    checked_ = button(quendal::tr("Geprüft"), left,
                      quendal::tr("Die gelbe Markierung entfernen: Eintrag stimmt mit dem Impfpass überein"));
    remove_ = button(quendal::tr("Entfernen"), left);
    entry_image_ = button(quendal::tr("Bild öffnen"), left, quendal::tr("Das Foto/den Scan dazu öffnen"));
    for (QPushButton* b : {edit_, checked_, remove_, entry_image_})
        entry_row->addWidget(b);
    entry_row->addStretch(1);
    l->addLayout(entry_row);
    auto* heading = plain_label(quendal::tr("Auswertungen der Bilder"), left);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    l->addWidget(heading);
    scans_ = new QTableWidget(0, 5, left);
    scans_->setHorizontalHeaderLabels({quendal::tr("Hinzugefügt"), quendal::tr("Von"), quendal::tr("Stand"),
                                       quendal::tr("Einträge"), quendal::tr("Hinweis")});
    set_up_table(scans_, 4);
    scans_->setMaximumHeight(150);
    l->addWidget(scans_);
    auto* scan_row = new QHBoxLayout;
    retry_ = button(quendal::tr("Erneut auswerten"), left);
    scan_image_ = button(quendal::tr("Bild öffnen"), left);
    remove_scan_ = button(quendal::tr("Auswertung entfernen"), left,
                          quendal::tr("Die Auswertung und daraus gelesene, nicht bearbeitete Einträge entfernen. Das "
                                      "Dokument bleibt in der Akte."));
    for (QPushButton* b : {retry_, scan_image_, remove_scan_})
        scan_row->addWidget(b);
    scan_row->addStretch(1);
    l->addLayout(scan_row);

    auto* right = new QWidget(splitter);
    auto* r = new QVBoxLayout(right);
    r->setContentsMargins(0, 0, 0, 0);
    auto* head_row = new QHBoxLayout;
    auto* sugg_head = plain_label(quendal::tr("Vorschläge nach STIKO"), right);
    sugg_head->setFont(bold);
    head_row->addWidget(sugg_head);
    head_row->addStretch(1);
    show_hidden_ = new QCheckBox(quendal::tr("Ausgeblendete zeigen"), right);
    head_row->addWidget(show_hidden_);
    r->addLayout(head_row);
    auto* scroll = new QScrollArea(right);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* column = new QWidget(scroll);
    cards_ = new QVBoxLayout(column);
    cards_->setContentsMargins(0, 0, 0, 0);
    // This stretch stays the last item and pushes the cards to the top. fill_suggestions() inserts
    // in front of it and counts on it being there.
    cards_->addStretch(1);
    scroll->setWidget(column);
    r->addWidget(scroll, 1);
    rules_ = plain_label(QString(), right);
    rules_->setWordWrap(true);
    rules_->setStyleSheet(QStringLiteral("color: gray; font-size: 11px;"));
    r->addWidget(rules_);

    splitter->addWidget(left);
    splitter->addWidget(right);
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 2);
    splitter->setSizes({640, 380});

    // The lambda swallows the signal's bool. Called without files, add_files() opens the file
    // dialog; a drop passes its files instead.
    connect(add_, &QPushButton::clicked, this, [this] { add_files(); });
    connect(akte_, &QPushButton::clicked, this, &PatientVaccinationTabUI::from_akte);
    connect(request_, &QPushButton::clicked, this, &PatientVaccinationTabUI::request_from_patient);
    connect(new_, &QPushButton::clicked, this, &PatientVaccinationTabUI::create);
    connect(edit_, &QPushButton::clicked, this, &PatientVaccinationTabUI::edit);
    connect(checked_, &QPushButton::clicked, this, &PatientVaccinationTabUI::mark_checked);
    connect(remove_, &QPushButton::clicked, this, &PatientVaccinationTabUI::remove_entry);
    connect(entry_image_, &QPushButton::clicked, this, &PatientVaccinationTabUI::open_entry_image);
    connect(retry_, &QPushButton::clicked, this, &PatientVaccinationTabUI::retry_scan);
    connect(scan_image_, &QPushButton::clicked, this, &PatientVaccinationTabUI::open_scan_image);
    connect(remove_scan_, &QPushButton::clicked, this, &PatientVaccinationTabUI::remove_scan);
    connect(table_, &QTableWidget::itemSelectionChanged, this, &PatientVaccinationTabUI::update_buttons);
    connect(scans_, &QTableWidget::itemSelectionChanged, this, &PatientVaccinationTabUI::update_buttons);
    connect(table_, &QTableWidget::cellDoubleClicked, this, &PatientVaccinationTabUI::edit);
    connect(scans_, &QTableWidget::cellDoubleClicked, this, &PatientVaccinationTabUI::open_scan_image);
    // Showing hidden suggestions needs no request: the dismissed ones are in overview_ already and
    // are merely skipped while drawing.
    connect(show_hidden_, &QCheckBox::toggled, this, &PatientVaccinationTabUI::fill_suggestions);
    // Draws the empty state, which also switches off the buttons that need a patient or a
    // selection.
    fill();
}

bool PatientVaccinationTabUI::poll_running() const
{
    return timer_->isActive();
}

// The layout also holds the stretch, which has no widget, and at times the "no suggestions" label.
// A QLabel is a QFrame too, so the cast alone would let the label through; the object name
// decides.
QList<QFrame*> PatientVaccinationTabUI::suggestion_cards() const
{
    QList<QFrame*> out;
    for (int i = 0; i < cards_->count(); ++i)
        if (auto* f = qobject_cast<QFrame*>(cards_->itemAt(i)->widget()); f && f->objectName() == QLatin1String("suggestionCard"))
            out << f;
    return out;
}

void PatientVaccinationTabUI::set_patient(const QJsonObject& patient)
{
    patient_ = patient;
    patnum_ = timeline::patient_number(patient);
    // Cleared before the new read begins, so the former patient's entries are not on show under
    // the new one while the answer is awaited.
    clear_overview();
    // A hidden tab sends no request here and is just redrawn empty.
    if (isVisible())
        load();
    else
        fill();
}

void PatientVaccinationTabUI::clear_overview()
{
    overview_ = QJsonObject();
    // Counted up although nothing new has come, so that a poll still out for the former state is
    // dropped when it answers.
    ++applied_;
}

void PatientVaccinationTabUI::load()
{
    if (!patnum_) {
        // Makes the answer of a read still under way count for nothing, as there is no patient to
        // show it for.
        loads_.invalidate();
        loading_ = false;
        clear_overview();
        fill();
        return;
    }
    // Catalogue and overview on a worker; the answer for a patient left
    // meanwhile is dropped (the newest read wins).
    struct Read {
        // Stays empty if the catalogue was not asked for or could not be read; the overview is
        // shown in either case.
        std::optional<QJsonObject> catalog;
        servcon::ApiReply overview;
    };
    // Copied, because the worker must not touch members of the widget and patnum_ may change
    // before the answer.
    const qint64 patnum = *patnum_;
    // The catalogue is read until it has arrived once and then kept across patients. A failed read
    // is tried again on the next load.
    const bool want_catalog = !catalog_;
    loading_ = true;
    status_->setText(LoadSlot::loading_text());
    status_->setStyleSheet(QString());
    read_newest<Read>(
        this, loads_,
        [patnum, want_catalog] {
            Read r;
            if (want_catalog) {
                const servcon::ApiReply c = servcon::vaccine_catalog();
                if (!c.is_error() && c.value.isObject() && !c.object().contains(QStringLiteral("error")))
                    r.catalog = c.object();
            }
            r.overview = servcon::vaccinations(patnum);
            return r;
        },
        [this, patnum](const Read& r) {
            loading_ = false;
            if (!patnum_ || *patnum_ != patnum)
                return;
            if (r.catalog && !catalog_)
                catalog_ = r.catalog;
            // The answer is drawn before the signal goes out, so a receiver of loaded() finds the
            // new state in place.
            take_load_answer(r.overview);
            Q_EMIT loaded();
        });
}

// Shared by load and poll. On an error the old entries are cleared rather than left standing as if
// they were current.
void PatientVaccinationTabUI::take_load_answer(const servcon::ApiReply& reply)
{
    if (reply.is_error() || !reply.value.isObject() || reply.object().contains(QStringLiteral("error"))) {
        clear_overview();
        // Has to come before the error text, because fill() empties the status line when there is
        // no overview.
        fill();
        const QString error = reply.value.isObject() ? reply.error() : QString();
        status_->setText(error.isEmpty() ? quendal::tr("Keine Antwort vom Server.") : error);
        status_->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(kRed)));
        return;
    }
    apply(reply.value);
}

// Takes an answer as the new overview only if it has the key "vaccinations". Anything else, such
// as a missing "overview" in the answer to a write, leaves the current one in place and just
// redraws it.
void PatientVaccinationTabUI::apply(const QJsonValue& answer)
{
    if (answer.isObject() && answer.toObject().contains(QStringLiteral("vaccinations"))) {
        overview_ = answer.toObject();
        ++applied_;
    }
    fill();
}

// Rebuilds the whole display from overview_. Row n of a table shows element n of its array, and
// entries are not skipped, since the selection is turned back into JSON by row number. The
// selection is lost here; callers that want it back use select_entry().
void PatientVaccinationTabUI::fill()
{
    // Emptying and filling would otherwise fire selection signals and run update_buttons() on
    // half-built tables. It is called once at the end instead.
    const QSignalBlocker block_entries(table_);
    const QSignalBlocker block_scans(scans_);
    const QColor review_bg(dark_ ? QStringLiteral("#4a3b12") : QStringLiteral("#fff4d6"));

    table_->setRowCount(0);
    const QJsonArray entries = overview_.value(QStringLiteral("vaccinations")).toArray();
    for (const QJsonValue& v : entries) {
        const QJsonObject e = v.toObject();
        const bool review = e.value(QStringLiteral("review")).toBool();
        const int row = table_->rowCount();
        table_->insertRow(row);
        QStringList names;
        for (const QJsonValue& n : e.value(QStringLiteral("antigen_names")).toArray())
            names << json_text(n);
        const QString cells[6] = {(review ? QStringLiteral("⚠ ") : QString()) + date_cell(e), json_text(e, "product"),
                                  names.join(QStringLiteral(", ")), json_text(e, "batch"), json_text(e, "doctor"),
                                  source_cell(e)};
        QStringList reasons;
        for (const QJsonValue& rv : e.value(QStringLiteral("review_reasons")).toArray())
            reasons << json_text(rv);
        for (int c = 0; c < 6; ++c) {
            auto* item = new QTableWidgetItem(cells[c]);
            if (review) {
                // Each cell of the row is coloured and carries the reasons, so the tooltip appears
                // wherever the mouse rests.
                item->setBackground(review_bg);
                item->setToolTip(quendal::tr("Bitte prüfen: ") + reasons.join(QStringLiteral("; ")));
            }
            table_->setItem(row, c, item);
        }
        // The id sits in the first column, where select_entry() looks for it.
        table_->item(row, 0)->setData(Qt::UserRole, e.value(QStringLiteral("id")).toVariant());
    }

    scans_->setRowCount(0);
    for (const QJsonValue& v : overview_.value(QStringLiteral("scans")).toArray()) {
        const QJsonObject s = v.toObject();
        const QString status = json_text(s, "status");
        const int row = scans_->rowCount();
        scans_->insertRow(row);
        // Entries are counted only for an evaluation that finished at least in part. A waiting or
        // failed one has an empty cell, as a 0 would look like a result.
        const bool counted = status == QLatin1String("fertig") || status == QLatin1String("teilweise");
        const QString hint = scan_hint(s);
        const QString cells[5] = {_de(json_text(s, "created")), scan_source_label(json_text(s, "source")),
                                  scan_status_label(status),
                                  counted ? QString::number(s.value(QStringLiteral("entries")).toInt()) : QString(), hint};
        for (int c = 0; c < 5; ++c) {
            auto* item = new QTableWidgetItem(cells[c]);
            if (status == QLatin1String("fehler"))
                item->setForeground(QColor(QLatin1String(kRed)));
            scans_->setItem(row, c, item);
        }
        // The hint column is cut in a narrow window, so the full text is also given as a tooltip.
        scans_->item(row, 4)->setToolTip(hint);
        scans_->item(row, 0)->setData(Qt::UserRole, s.value(QStringLiteral("id")).toVariant());
    }

    // Without a patient or an overview the line stays blank instead of claiming "0 Impfungen".
    if (patnum_ && !overview_.isEmpty()) {
        status_->setText(status_line(overview_));
        status_->setStyleSheet(overview_.value(QStringLiteral("review_count")).toInt() > 0
                                   ? QStringLiteral("color: #b45309;")
                                   : QStringLiteral("color: gray;"));
    } else {
        status_->clear();
        status_->setStyleSheet(QStringLiteral("color: gray;"));
    }
    // Each new overview may have begun or finished an evaluation, so the timer is set anew from
    // here.
    update_poll();
    rules_->setText(rules_hint(overview_));
    fill_suggestions();
    update_buttons();
}

// Polling needs a patient, an unfinished evaluation and a visible tab; if one of them is missing,
// the timer stops.
void PatientVaccinationTabUI::update_poll()
{
    if (patnum_ && pending_scans(overview_) > 0 && isVisible()) {
        // start() on a running timer would begin the interval again, and frequent refills could
        // then keep putting off the next poll.
        if (!timer_->isActive())
            timer_->start();
    } else {
        timer_->stop();
    }
}

void PatientVaccinationTabUI::fill_suggestions()
{
    // suggestion_cards() returns its own list, so cards can be taken out of the layout during the
    // loop.
    for (QFrame* card : suggestion_cards()) {
        cards_->removeWidget(card);
        // Out of the layout, the card is still a child of the column until the event loop deletes
        // it, and would be painted over the new cards.
        card->hide();
        card->deleteLater(); // its button may be the one whose click refills
    }
    if (no_suggestions_) {
        cards_->removeWidget(no_suggestions_);
        // Can be deleted at once, as no click handler of this label can be running. The pointer is
        // cleared because the test above goes by it.
        delete no_suggestions_;
        no_suggestions_ = nullptr;
    }
    const bool doctor = _is_doctor(json_text(config::user(), "role"));
    const bool show_hidden = show_hidden_->isChecked();
    int shown = 0;
    for (const QJsonValue& v : overview_.value(QStringLiteral("suggestions")).toArray()) {
        const QJsonObject s = v.toObject();
        const bool dismissed = s.value(QStringLiteral("dismissed")).toBool();
        if (dismissed && !show_hidden)
            continue;
        auto* card = new QFrame;
        card->setObjectName(QStringLiteral("suggestionCard"));
        card->setStyleSheet(QStringLiteral("QFrame#suggestionCard { border: 1px solid %1; border-radius: 6px; }")
                                .arg(dark_ ? QStringLiteral("#555") : QStringLiteral("#ddd")));
        auto* c = new QVBoxLayout(card);
        auto* title = plain_label(json_text(s, "title"), card);
        QFont bold = title->font();
        bold.setBold(true);
        title->setFont(bold);
        title->setWordWrap(true);
        c->addWidget(title);
        // "faellig" occurs as a kind and again as a status below. The kind decides whether a card
        // has a due date and buttons; other kinds show a title and a reason.
        const bool due_kind = json_text(s, "kind") == QLatin1String("faellig");
        const QString due = _de(json_text(s, "due_date"));
        if (due_kind && !due.isEmpty()) {
            const QString status = json_text(s, "status");
            // An unknown status keeps this neutral wording in grey. "ueberfaellig" with 10.01.2024
            // reads "überfällig seit 10.01.2024" in red.
            QString word = quendal::tr("fällig am");
            QString colour = QStringLiteral("gray");
            if (status == QLatin1String("ueberfaellig")) {
                word = quendal::tr("überfällig seit");
                colour = QLatin1String(kRed);
            } else if (status == QLatin1String("faellig")) {
                colour = QStringLiteral("#d35400");
            } else if (status == QLatin1String("geplant")) {
                colour = QStringLiteral("#7f8c8d");
            }
            auto* line = plain_label(word + QLatin1Char(' ') + due, card);
            line->setObjectName(QStringLiteral("suggestionDue"));
            line->setFont(bold);
            line->setStyleSheet(QStringLiteral("color: %1;").arg(colour));
            c->addWidget(line);
        }
        auto* reason = plain_label(json_text(s, "reason"), card);
        reason->setWordWrap(true);
        reason->setStyleSheet(QStringLiteral("color: gray; font-size: 12px;"));
        c->addWidget(reason);
        if (due_kind) {
            auto* row = new QHBoxLayout;
            const QJsonObject reminder = s.value(QStringLiteral("reminder")).toObject();
            // An existing reminder replaces both buttons, so no second one can be set from this
            // card and the card cannot be hidden.
            if (s.contains(QStringLiteral("reminder")) && s.value(QStringLiteral("reminder")).isObject()) {
                auto* done = plain_label(quendal::tr("✓ Erinnerung für {0} ({1})")
                                             .replace(QStringLiteral("{0}"), _de(json_text(reminder, "due_date")))
                                             .replace(QStringLiteral("{1}"), json_text(reminder, "status")),
                                         card);
                done->setStyleSheet(QStringLiteral("color: #27ae60;"));
                row->addWidget(done);
            } else {
                auto* make = button(quendal::tr("Erinnerung anlegen …"), card);
                make->setObjectName(QStringLiteral("suggestionReminder"));
                // The button stays visible for other roles, with a tooltip that gives the reason.
                make->setEnabled(doctor);
                if (!doctor)
                    make->setToolTip(quendal::tr("Impfvorschläge bestätigen dürfen nur Ärztinnen und Ärzte."));
                // The suggestion is captured by value: overview_ may be replaced while its dialog
                // is open.
                connect(make, &QPushButton::clicked, this, [this, s] { confirm_suggestion(s); });
                row->addWidget(make);
                row->addStretch(1);
                auto* hide = button(dismissed ? quendal::tr("Wieder zeigen") : quendal::tr("Ausblenden"), card);
                hide->setObjectName(QStringLiteral("suggestionHide"));
                hide->setFlat(true);
                if (!dismissed)
                    hide->setToolTip(quendal::tr(
                        "Bis sich die Fälligkeit ändert (z. B. durch eine neue Impfung) nicht mehr zeigen"));
                // The present state is passed as the restore flag: a dismissed suggestion is
                // brought back with true, a visible one hidden with false.
                connect(hide, &QPushButton::clicked, this, [this, s, dismissed] { dismiss(s, dismissed); });
                row->addWidget(hide);
            }
            c->addLayout(row);
        }
        // With two cards and the stretch the count is 3, so the new card goes to index 2, behind
        // the cards and before the stretch.
        cards_->insertWidget(cards_->count() - 1, card);
        ++shown;
    }
    // Dismissed suggestions that are not shown do not count, so the text also appears when there
    // are only hidden ones.
    if (patnum_ && !overview_.isEmpty() && shown == 0) {
        no_suggestions_ = plain_label(quendal::tr("Zurzeit keine Vorschläge."), nullptr);
        no_suggestions_->setStyleSheet(QStringLiteral("color: gray;"));
        cards_->insertWidget(0, no_suggestions_);
    }
}

// Looks up the selected row in overview_ and returns a copy, or an empty object without a
// selection. Callers can keep the copy while overview_ is replaced.
QJsonObject PatientVaccinationTabUI::selected_entry() const
{
    const QList<QTableWidgetItem*> items = table_->selectedItems();
    if (items.isEmpty())
        return {};
    return overview_.value(QStringLiteral("vaccinations")).toArray().at(items.first()->row()).toObject();
}

QJsonObject PatientVaccinationTabUI::selected_scan() const
{
    const QList<QTableWidgetItem*> items = scans_->selectedItems();
    if (items.isEmpty())
        return {};
    return overview_.value(QStringLiteral("scans")).toArray().at(items.first()->row()).toObject();
}

// An empty result means that the evaluation is no longer listed, as after its removal; its entries
// may still name it.
QJsonObject PatientVaccinationTabUI::scan_by_id(qint64 id) const
{
    for (const QJsonValue& v : overview_.value(QStringLiteral("scans")).toArray())
        if (v.toObject().value(QStringLiteral("id")).toInteger() == id)
            return v.toObject();
    return {};
}

// Restores a selection by id, since row numbers shift when entries come or go. If the id is gone,
// nothing is selected. Selecting a row triggers update_buttons().
void PatientVaccinationTabUI::select_entry(std::optional<qint64> id)
{
    if (!id)
        return;
    for (int row = 0; row < table_->rowCount(); ++row)
        if (table_->item(row, 0)->data(Qt::UserRole).toLongLong() == *id) {
            table_->selectRow(row);
            return;
        }
}

// Sets the buttons from patient, selection and a running upload. It must run after a change of any
// of these; selection changes call it by signal, fill() and the end of an upload directly.
void PatientVaccinationTabUI::update_buttons()
{
    const bool patient = patnum_.has_value();
    for (QPushButton* b : {add_, akte_, request_, new_})
        b->setEnabled(patient && !(b == add_ && uploading_));
    const QJsonObject e = selected_entry();
    edit_->setEnabled(!e.isEmpty());
    remove_->setEnabled(!e.isEmpty());
    checked_->setEnabled(!e.isEmpty() && e.value(QStringLiteral("review")).toBool());
    const QJsonValue scan_id = e.value(QStringLiteral("scan_id"));
    // The entry must name an evaluation and that evaluation must still be in the list, as the file
    // name is taken from there.
    entry_image_->setEnabled(!e.isEmpty() && scan_id.isDouble() && !scan_by_id(scan_id.toInteger()).isEmpty());
    const QJsonObject s = selected_scan();
    const QString status = json_text(s, "status");
    // An evaluation that waits or runs cannot be started again. Without a selection the status is
    // empty and the button is off as well.
    retry_->setEnabled(status == QLatin1String("fertig") || status == QLatin1String("teilweise")
                       || status == QLatin1String("fehler"));
    scan_image_->setEnabled(!s.isEmpty() && !json_text(s, "file").isEmpty());
    remove_scan_->setEnabled(!s.isEmpty());
}

// Returns true after telling the user, so callers just return. A reply without an error that is
// not an object also counts as failed, because the callers read fields from it next.
bool PatientVaccinationTabUI::failed(const QString& action, const servcon::ApiReply& reply)
{
    if (!reply.is_error() && reply.value.isObject())
        return false;
    msg::warning(this, _err(action, reply), quendal::tr("Impfpass"));
    return true;
}

void PatientVaccinationTabUI::poll()
{
    // A second guard beside update_poll(): the timer also stops here if the tab or its patient has
    // gone in the meantime.
    if (!isVisible() || !patnum_) {
        timer_->stop();
        return;
    }
    // If the server needs longer than one interval, later ticks are passed over instead of piling
    // up reads.
    if (polling_)
        return; // the last read is still out
    polling_ = true;
    const qint64 patnum = *patnum_;
    // Remembers the state the poll started from. If it is 7 and a deletion raises applied_ to 8
    // before the answer, the older list is dropped and the deleted entry does not come back.
    const quint64 started = applied_;
    const QJsonValue id = selected_entry().value(QStringLiteral("id"));
    // The answer rebuilds the tables and loses the selection, so the id is kept for
    // select_entry(). An entry without a numeric id is not selected again.
    const std::optional<qint64> keep = id.isDouble() ? std::optional<qint64>(id.toInteger()) : std::nullopt;
    WorkerKeeper::instance().run<servcon::ApiReply>(
        this, [patnum] { return servcon::vaccinations(patnum); },
        [this, patnum, started, keep](servcon::ApiReply reply) {
            // Reset ahead of the early return; otherwise one dropped answer would end polling for
            // good.
            polling_ = false;
            // Another patient, or a newer overview from an action or load.
            if (!patnum_ || *patnum_ != patnum || applied_ != started)
                return;
            take_load_answer(reply);
            select_entry(keep);
        });
}

// Takes up polling again when an evaluation is still open. The base class goes first; the decision
// itself rests on isVisible().
void PatientVaccinationTabUI::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    update_poll();
}

void PatientVaccinationTabUI::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    timer_->stop();
}

// Refused without a patient or a usable file, so the cursor shows that a drop would do nothing.
void PatientVaccinationTabUI::dragEnterEvent(QDragEnterEvent* event)
{
    if (patnum_ && !droppable_files(event->mimeData()).isEmpty())
        event->acceptProposedAction();
    else
        event->ignore();
}

void PatientVaccinationTabUI::dragMoveEvent(QDragMoveEvent* event)
{
    if (patnum_ && !droppable_files(event->mimeData()).isEmpty())
        event->acceptProposedAction();
    else
        event->ignore();
}

// Files are worked out anew from the event. A mixed drop is accepted as soon as one file fits, and
// the rest is ignored.
void PatientVaccinationTabUI::dropEvent(QDropEvent* event)
{
    const QStringList files = droppable_files(event->mimeData());
    if (!patnum_ || files.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    add_files(files);
}

void PatientVaccinationTabUI::add_files(const QStringList& given)
{
    // The disabled button does not stop a drop, so a running upload has to be tested here too.
    if (!patnum_ || uploading_)
        return;
    QStringList paths = given;
    // Also empty when the user cancels the dialog, in which case the next check ends the call.
    if (paths.isEmpty())
        paths = dialogs::open_files(this, quendal::tr("Fotos oder Scans des Impfpasses"), QString(),
                                    quendal::tr("Fotos und Scans (*.jpg *.jpeg *.png *.heic *.webp *.pdf)"));
    if (paths.isEmpty())
        return;
    // Converted and uploaded on a worker, one upload at a time: the button
    // stays off until the answer.
    uploading_ = true;
    add_->setEnabled(false);
    const qint64 patnum = *patnum_;
    WorkerKeeper::instance().run<servcon::ApiReply>(
        this,
        [paths, patnum] {
            // The converted copies and their folder go when this ends.
            const image::PreparedFiles prepared(paths, QStringLiteral("kalvoria_impfpass_"));
            // The prepared files are read from disk during this call, so the object that owns them
            // has to outlive it.
            return servcon::vaccination_upload(patnum, prepared.paths(), QStringLiteral("praxis"));
        },
        [this, patnum](servcon::ApiReply reply) {
            // Reset before the check of the patient: after a switch the answer is ignored, but the
            // upload button must come back.
            uploading_ = false;
            update_buttons();
            if (!patnum_ || *patnum_ != patnum) // another patient is shown meanwhile
                return;
            if (failed(quendal::tr("Bilder nicht hochgeladen"), reply))
                return;
            apply(reply.object().value(QStringLiteral("overview")));
        });
}

void PatientVaccinationTabUI::from_akte()
{
    if (!patnum_)
        return;
    servcon::ApiReply files;
    {
        // The cursor is restored at the end of the block, before a message or the dialog appears.
        WaitCursor wait;
        files = servcon::get_json(QStringLiteral("patfiles/%1").arg(*patnum_), QString());
    }
    // A record that could not be read is no record without documents.
    if (!files.ok) {
        msg::warning(this, files.error(), quendal::tr("Impfpass"));
        return;
    }
    const QJsonArray documents = akte_documents(files.value);
    if (documents.isEmpty()) {
        msg::info(this, quendal::tr("In der Akte liegen keine PDFs oder Bilder."), quendal::tr("Impfpass"));
        return;
    }
    AkteFileDialog dialog(this, documents);
    if (dialogs::run_modal(&dialog) != QDialog::Accepted)
        return;
    // Empty if the dialog was accepted without a selection; then nothing is started.
    const QString file = json_text(dialog.chosen(), "file");
    if (file.isEmpty())
        return;
    servcon::ApiReply reply;
    {
        WaitCursor wait;
        reply = servcon::vaccination_scan_from_file(*patnum_, file);
    }
    if (failed(quendal::tr("Auswertung nicht gestartet"), reply))
        return;
    // The answer carries the new overview, in which a waiting evaluation sets off the polling by
    // way of fill().
    apply(reply.object().value(QStringLiteral("overview")));
}

void PatientVaccinationTabUI::request_from_patient()
{
    if (!patnum_)
        return;
    // The window is created through the registry by its key, with the values it needs passed as
    // named arguments.
    const QVariantMap args{{keys::arg::kKind, QStringLiteral("upload")},
                           {keys::arg::kPatnum, QVariant::fromValue<qint64>(*patnum_)},
                           {keys::arg::kLabel, reminder::patient_label(patient_)},
                           {keys::arg::kPurpose, QStringLiteral("impfpass")}};
    dialogs::run_window_modal(Registry::instance().create(Host::Window, keys::window::kDocumentShare, this, args),
                              this);
    // Read anew when the window closes, whatever its outcome, as no result is taken from it.
    load();
}

// Runs the dialog for a new entry, given as an empty object, or an existing one, and returns true
// once it has been stored. The caller has to make sure that there is a patient. Callbacks write to
// local variables, which are looked at after the dialog ends.
bool PatientVaccinationTabUI::run_entry_dialog(const QJsonObject& entry)
{
    const qint64 patnum = *patnum_;
    const qint64 id = entry.value(QStringLiteral("id")).toInteger();
    // An edit sends what the dialog changed, after a look at the entry as
    // stored now; "Neu laden" opens the dialog again on the stored entry.
    edit::Route route;
    route.read = [patnum] { return servcon::vaccinations(patnum); };
    // The read returns the whole overview, so the entry is picked out by id. An empty object means
    // that the entry is not in the list any more.
    route.unwrap = [id](const QJsonValue& overview) {
        for (const QJsonValue& v : overview.toObject().value(QStringLiteral("vaccinations")).toArray())
            if (v.toObject().value(QStringLiteral("id")).toInteger() == id)
                return v.toObject();
        return QJsonObject();
    };
    route.write = [id](const QJsonObject& body) { return servcon::vaccination_update(id, body); };
    edit::RecordEdit edit;
    QJsonObject shown = entry;
    // One turn for each dialog shown. A second turn comes only after "Neu laden", with the stored
    // record in place of the first one.
    for (bool fresh = true;;) {
        VaccinationDialog dialog(this, shown, catalog_.value_or(QJsonObject()));
        // Takes the dialog's first values as the starting point, before the user can type. What
        // the fields themselves reshape, such as trimmed blanks, is then not seen as a change.
        if (fresh && !entry.isEmpty())
            edit.open(shown, dialog.data());
        fresh = false;
        // Both belong to this turn and are filled by the callbacks during run_modal(): select for
        // the row to mark, reload for the record to open next.
        std::optional<qint64> select;
        std::optional<QJsonObject> reload;
        // The write runs on a worker while the dialog stays open (this frame
        // lives as long as the dialog does).
        const auto stored = [&, this](const servcon::ApiReply& reply, std::function<void(bool)> finished) {
            if (failed(entry.isEmpty() ? quendal::tr("Impfung nicht gespeichert") : quendal::tr("Änderung nicht gespeichert"),
                       reply)) {
                // Reports the failure so that the dialog becomes usable again with the input still
                // in it.
                finished(false);
                return;
            }
            const QJsonValue made = reply.object().value(QStringLiteral("vaccination")).toObject().value(QStringLiteral("id"));
            // A new entry gets its id from the answer, and without a number there nothing is
            // selected. For an edit the id is known already.
            select = entry.isEmpty() ? (made.isDouble() ? std::optional<qint64>(made.toInteger()) : std::nullopt)
                                     : std::optional<qint64>(id);
            // The tables are rebuilt before finished(true) lets the dialog close, so
            // select_entry() after it finds the new row.
            apply(reply.object().value(QStringLiteral("overview")));
            finished(true);
        };
        dialog.on_save = [&, this](const QJsonObject& data, std::function<void(bool)> finished) {
            if (entry.isEmpty()) {
                edit::Creation c;
                c.input = data;
                c.write = [patnum, data](const QString&) { return servcon::vaccination_create(patnum, data); };
                c.find = [patnum] { return servcon::vaccinations(patnum); };
                c.items = [](const QJsonValue& overview) {
                    return overview.toObject().value(QStringLiteral("vaccinations")).toArray();
                };
                // Decides whether a listed entry is the one just sent, for a write whose answer
                // was lost. Date, product, batch and doctor are compared; diseases and note are
                // not.
                c.matches = [data](const QJsonObject& listed) {
                    // The list names the date "date".
                    QJsonObject entry = listed;
                    if (!entry.contains(QStringLiteral("vaccinated_on")))
                        entry.insert(QStringLiteral("vaccinated_on"), listed.value(QStringLiteral("date")));
                    return edit::same_values(entry, data,
                                             {QStringLiteral("vaccinated_on"), QStringLiteral("product"),
                                              QStringLiteral("batch"), QStringLiteral("doctor")});
                };
                // finished is copied into the callback, as it is needed after on_save has
                // returned.
                edit::create_async(&dialog, c, [&, this, finished](const edit::Created& created) {
                    if (created.settled) { // found after a write without answer: the list is read anew
                        select = created.record.value(QStringLiteral("id")).toInteger();
                        load();
                        finished(true);
                    } else if (created.reply.unknown()) {
                        msg::warning(this, created.reply.error(), windowTitle());
                        finished(false);
                    } else {
                        stored(created.reply, finished);
                    }
                });
                return;
            }
            edit.save_async(&dialog, data, route,
                            {{QStringLiteral("vaccinated_on"), quendal::tr("Datum:").chopped(1)},
                             {QStringLiteral("product"), quendal::tr("Impfstoff:").chopped(1)},
                             {QStringLiteral("antigens"), quendal::tr("Gegen:").chopped(1)},
                             {QStringLiteral("batch"), quendal::tr("Charge:").chopped(1)},
                             {QStringLiteral("doctor"), quendal::tr("Geimpft von:").chopped(1)},
                             {QStringLiteral("note"), quendal::tr("Notiz:").chopped(1)}},
                            [&, this, finished](const edit::Outcome& out) {
                                switch (out.result) {
                                case edit::Result::Saved:
                                    if (out.settled) { // no answer to read the overview from
                                        select = id;
                                        load();
                                        finished(true);
                                    } else {
                                        stored(out.reply, finished);
                                    }
                                    return;
                                // Nothing had to be written, so the dialog closes as after a save
                                // and the entry is selected again.
                                case edit::Result::Unchanged:
                                    select = id;
                                    finished(true);
                                    return;
                                case edit::Result::Unknown:
                                    msg::warning(this, out.reply.error(), windowTitle());
                                    finished(false);
                                    return;
                                // Goes through stored() as well, whose call of failed() shows the
                                // message and keeps the dialog open.
                                case edit::Result::Failed:
                                    stored(out.reply, finished);
                                    return;
                                case edit::Result::Reload:
                                    reload = out.record;
                                    // Ends the save first, because reject() is ignored while the
                                    // dialog is busy. The record in reload then makes the loop
                                    // open a new dialog.
                                    finished(false);
                                    dialog.discard(); // "Neu laden" chose the stored record
                                    return;
                                // Both end the save without storing; what was typed remains in the
                                // dialog.
                                case edit::Result::Cancelled:
                                case edit::Result::Deleted:
                                    finished(false);
                                    return;
                                }
                            });
        };
        if (dialogs::run_modal(&dialog) == QDialog::Accepted) {
            select_entry(select);
            return true;
        }
        // Cancelled by the user: without a record to reload the loop ends and nothing was stored.
        if (!reload)
            return false;
        shown = *reload;
        fresh = true;
    }
}

void PatientVaccinationTabUI::create()
{
    if (patnum_)
        run_entry_dialog({});
}

void PatientVaccinationTabUI::edit()
{
    const QJsonObject e = selected_entry();
    // The check is needed for the double click, which arrives without the button's enabled state.
    if (patnum_ && !e.isEmpty())
        run_entry_dialog(e);
}

void PatientVaccinationTabUI::mark_checked()
{
    const QJsonObject e = selected_entry();
    if (e.isEmpty())
        return;
    const qint64 id = e.value(QStringLiteral("id")).toInteger();
    servcon::ApiReply reply;
    {
        WaitCursor wait;
        // Sends the one field, so the rest of the entry is left out of the request.
        reply = servcon::vaccination_update(id, QJsonObject{{QStringLiteral("reviewed"), true}});
    }
    if (failed(quendal::tr("Nicht gespeichert"), reply))
        return;
    apply(reply.object().value(QStringLiteral("overview")));
    // fill() has dropped the selection; marking the row again lets the user go on from the same
    // place.
    select_entry(id);
}

void PatientVaccinationTabUI::remove_entry()
{
    const QJsonObject e = selected_entry();
    if (e.isEmpty())
        return;
    // Asked before the request, and the entry is named so that a wrong selection is noticed.
    if (!msg::ask(this, quendal::tr("Impfpass"),
                  quendal::tr("Impfung „{0}“ entfernen?").replace(QStringLiteral("{0}"), entry_label(e))))
        return;
    servcon::ApiReply reply;
    {
        WaitCursor wait;
        reply = servcon::vaccination_delete(e.value(QStringLiteral("id")).toInteger());
    }
    if (failed(quendal::tr("Nicht entfernt"), reply))
        return;
    apply(reply.object().value(QStringLiteral("overview")));
}

// Does nothing without a file name or without a patient window around the tab; container_ is null
// if the parent is of another type.
void PatientVaccinationTabUI::open_file(const QString& file)
{
    if (file.isEmpty() || !container_ || !container_->patwidget)
        return;
    container_->patwidget->openfile(file);
}

void PatientVaccinationTabUI::open_entry_image()
{
    // An entry does not hold a file name itself. The way leads from its scan_id to the evaluation
    // and from there to the file.
    const QJsonValue id = selected_entry().value(QStringLiteral("scan_id"));
    if (id.isDouble())
        open_file(json_text(scan_by_id(id.toInteger()), "file"));
}

void PatientVaccinationTabUI::open_scan_image()
{
    open_file(json_text(selected_scan(), "file"));
}

// On success the evaluation in the returned overview can be waiting again, which starts the poll
// timer through fill().
void PatientVaccinationTabUI::retry_scan()
{
    const QJsonObject s = selected_scan();
    if (s.isEmpty())
        return;
    servcon::ApiReply reply;
    {
        WaitCursor wait;
        reply = servcon::vaccination_scan_retry(s.value(QStringLiteral("id")).toInteger());
    }
    if (failed(quendal::tr("Nicht neu gestartet"), reply))
        return;
    apply(reply.object().value(QStringLiteral("overview")));
}

void PatientVaccinationTabUI::remove_scan()
{
    const QJsonObject s = selected_scan();
    if (s.isEmpty())
        return;
    // The question tells what goes along: entries read from the image that nobody has edited are
    // removed too, while the document stays in the record.
    if (!msg::ask(this, quendal::tr("Impfpass"),
                  quendal::tr("Diese Auswertung entfernen? Daraus gelesene Impfungen, die noch niemand bearbeitet hat, "
                              "werden mit entfernt. Das Bild bleibt in der Akte.")))
        return;
    servcon::ApiReply reply;
    {
        WaitCursor wait;
        reply = servcon::vaccination_scan_delete(s.value(QStringLiteral("id")).toInteger());
    }
    if (failed(quendal::tr("Nicht entfernt"), reply))
        return;
    apply(reply.object().value(QStringLiteral("overview")));
}

void PatientVaccinationTabUI::confirm_suggestion(const QJsonObject& s)
{
    if (!patnum_)
        return;
    QJsonObject consent;
    {
        WaitCursor wait;
        const servcon::ApiReply c = servcon::reminder_consent(*patnum_);
        // A failed request leaves the object empty. The dialog then shows the note on missing
        // consent instead of assuming that consent was given.
        if (!c.is_error())
            consent = c.object();
    }
    SuggestionReminderDialog dialog(this, s, consent);
    if (dialogs::run_modal(&dialog) != QDialog::Accepted)
        return;
    servcon::ApiReply reply;
    {
        WaitCursor wait;
        // The dialog is closed but still exists on the stack, so its fields can be read here.
        reply = servcon::vaccination_suggestion_reminder(*patnum_, json_text(s, "key"), dialog.data());
    }
    if (failed(quendal::tr("Erinnerung nicht angelegt"), reply))
        return;
    apply(reply.object().value(QStringLiteral("overview")));
}

// Hides a suggestion or brings it back, depending on the flag. It is called from a button on a
// card that the refill replaces, which is why cards are deleted later and not at once.
void PatientVaccinationTabUI::dismiss(const QJsonObject& s, bool restore)
{
    if (!patnum_)
        return;
    servcon::ApiReply reply;
    {
        WaitCursor wait;
        reply = servcon::vaccination_suggestion_dismiss(*patnum_, json_text(s, "key"), restore);
    }
    if (failed(quendal::tr("Nicht gespeichert"), reply))
        return;
    // Here the reply itself is taken as the overview, unlike the other writes, which carry it
    // under the key "overview".
    apply(reply.value);
}

} // namespace quendal
