/*
 * Edits a list of ICD-10 codes: a row per code with title, origin and remove button, and an input
 * line for new ones. entries_ holds the list as JSON objects with normalised, unique codes;
 * loading, typing and removing change it and then redraw the rows from it. Catalogue data is
 * fetched on a worker and merged by code, as the list may have changed meanwhile. A caller that
 * fetches on its own uses codes_of, read_catalogue and the setEntries overload with a catalogue,
 * in that order. changed reports the user's edits, not lists set from code.
 */
#include "archive/icd/icd_codes_widget.h"

#include "core/i18n/i18n.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"
#include "core/ui/load_slot.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

namespace quendal::icd {

namespace {

// Keys with a leading underscore are the widget's own notes, and entries() strips them. The last
// two are absent until the catalogue has answered, which is a different state from false.
const QString kManual = QStringLiteral("_manual");
const QString kLegacy = QStringLiteral("_legacy");
const QString kTerminal = QStringLiteral("_terminal");
const QString kInCatalog = QStringLiteral("_in_catalog");

}  // namespace

QString normalize_code(const QString& text)
{
    QString code = text.trimmed().toUpper();
    static const QString suffixes = QStringLiteral("-GVAZ!*+ ");
    // Cuts from the end, one character at a time: "j06.9 g" is upper-cased, loses the G and then
    // the blank, leaving "J06.9". Text made only of these characters ends up empty, so callers
    // must expect an empty code.
    while (!code.isEmpty() && suffixes.contains(code.back()))
        code.chop(1);
    // Adds a missing dot: "J069" becomes "J06.9" and "F3200" becomes "F32.00". "I10" has too few
    // digits and stays as it is.
    static const QRegularExpression bare(QStringLiteral("^[A-Z]\\d{3,4}\\z"));
    if (bare.match(code).hasMatch())
        code.insert(3, QLatin1Char('.'));
    return code;
}

bool is_code(const QString& code)
{
    // Accepts "I10", "J06.9" and "F32.00" but not "J069", so text has to be normalised first. \z
    // matches only at the very end, whereas $ would let a trailing newline pass.
    static const QRegularExpression pattern(QStringLiteral("^[A-Z]\\d{2}(\\.\\d{1,2})?\\z"));
    return pattern.match(code).hasMatch();
}

IcdCodesWidget::IcdCodesWidget(QWidget* parent, bool dark) : QWidget(parent), dark_(dark)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(3);
    rows_ = new QVBoxLayout;
    rows_->setSpacing(3);
    layout->addLayout(rows_);
    input_ = new QLineEdit(this);
    input_->setPlaceholderText(quendal::tr("Code hinzufügen, z.B. J06.9 (Enter)"));
    layout->addWidget(input_);
    connect(input_, &QLineEdit::returnPressed, this, &IcdCodesWidget::add_from_input);
    redraw();
}

QJsonArray IcdCodesWidget::entries() const
{
    QJsonArray out;
    for (const QJsonValue& v : entries_) {
        QJsonObject entry = v.toObject();
        // keys() returns a list of its own, so removing from the entry inside the loop is fine.
        for (const QString& key : entry.keys())
            if (key.startsWith(QLatin1Char('_')))
                entry.remove(key);
        out.append(entry);
    }
    return out;
}

bool IcdCodesWidget::has_code(const QString& code) const
{
    // Compares exactly; callers pass a normalised code, or "j06.9" would not be found beside
    // "J06.9".
    for (const QJsonValue& v : entries_)
        if (v.toObject().value(QStringLiteral("code")).toString() == code)
            return true;
    return false;
}

void IcdCodesWidget::setEntries(const QJsonArray& list, bool lookup)
{
    entries_ = QJsonArray();
    for (const QJsonValue& v : list) {
        QJsonObject entry;
        if (v.isObject()) {
            entry = v.toObject();
            // Only the code is rewritten; the other fields stay, including the underscore notes on
            // entries that setText hands back.
            entry[QStringLiteral("code")] = normalize_code(entry.value(QStringLiteral("code")).toString());
        } else if (v.isString()) {
            // A bare string carries no origin, so it gets a middling confidence and the legacy
            // mark, which origin() shows as "Herkunft unbekannt".
            entry = QJsonObject{{QStringLiteral("code"), normalize_code(v.toString())},
                                {QStringLiteral("titel"), QString()},
                                {QStringLiteral("konfidenz"), 50},
                                {QStringLiteral("begründung"), QString()},
                                {kLegacy, true}};
        } else {
            continue;
        }
        const QString code = entry.value(QStringLiteral("code")).toString();
        // The first entry of a code wins; later duplicates are dropped along with their title and
        // reason.
        if (code.isEmpty() || has_code(code))
            continue;
        entries_.append(entry);
    }
    // The lookup reads entries_, so it starts after the list is complete. The redraw does not wait
    // for it: codes appear at once and titles follow.
    if (lookup)
        lookup_titles();
    redraw();
}

QString IcdCodesWidget::text() const
{
    QStringList codes;
    for (const QJsonValue& v : entries_)
        codes << v.toObject().value(QStringLiteral("code")).toString();
    return codes.join(QStringLiteral(", "));
}

void IcdCodesWidget::setText(const QString& text)
{
    QJsonArray list;
    QStringList seen;
    // Splits at commas only and does not ask is_code, so text that is no valid code is kept as an
    // entry. add_from_input is stricter.
    for (const QString& piece : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString code = normalize_code(piece);
        if (code.isEmpty() || seen.contains(code))
            continue;
        seen << code;
        QJsonObject held;
        // A code already in the list keeps its title, confidence and reason; only a new one is
        // entered as typed by hand. Passing text() back in therefore loses nothing.
        for (const QJsonValue& v : entries_)
            if (v.toObject().value(QStringLiteral("code")).toString() == code)
                held = v.toObject();
        if (held.isEmpty())
            held = QJsonObject{{QStringLiteral("code"), code},        {QStringLiteral("titel"), QString()},
                               {QStringLiteral("konfidenz"), 100},     {QStringLiteral("begründung"), QString::fromUtf8(MANUAL_REASON)},
                               {QStringLiteral("verified"), false},    {kManual, true}};
        list.append(held);
    }
    setEntries(list, true);
}

void IcdCodesWidget::setStyleSheet(const QString& sheet)
{
    // The sheet reaches the input line only, as the rows get their own in redraw. QWidget's method
    // is not virtual, so a call through a QWidget pointer does not come here.
    input_->setStyleSheet(sheet);
}

void IcdCodesWidget::add_from_input()
{
    // Blanks separate too: "J06.9 G; I10" gives "J06.9", "G" and "I10". The lone "G" normalises to
    // an empty text, fails is_code and is skipped.
    static const QRegularExpression separators(QStringLiteral("[,;\\s]+"));
    const QStringList pieces = input_->text().split(separators, Qt::SkipEmptyParts);
    input_->clear();
    bool added = false;
    for (const QString& piece : pieces) {
        const QString code = normalize_code(piece);
        if (!is_code(code) || has_code(code))
            continue;
        entries_.append(QJsonObject{{QStringLiteral("code"), code},
                                    {QStringLiteral("titel"), QString()},
                                    {QStringLiteral("konfidenz"), 100},
                                    {QStringLiteral("begründung"), QString::fromUtf8(MANUAL_REASON)},
                                    {QStringLiteral("verified"), false},
                                    {kManual, true}});
        added = true;
    }
    // The input is cleared even if nothing in it was usable, but without a new code there is no
    // lookup, redraw or signal.
    if (!added)
        return;
    lookup_titles();
    redraw();
    Q_EMIT changed();
}

QStringList IcdCodesWidget::codes_to_look_up() const
{
    QStringList wanted;
    for (const QJsonValue& v : entries_) {
        const QJsonObject e = v.toObject();
        // An entry with a title is still asked for while its catalogue mark is missing, because
        // the warnings in its row depend on that mark.
        if (e.value(QStringLiteral("titel")).toString().isEmpty() || !e.contains(kInCatalog))
            wanted << e.value(QStringLiteral("code")).toString();
    }
    return wanted;
}

QStringList IcdCodesWidget::codes_of(const QJsonArray& list)
{
    QStringList codes;
    for (const QJsonValue& v : list) {
        // Normalises as setEntries does, so the codes asked for are the ones apply_catalogue later
        // searches by. Values that are neither object nor string give an empty code and drop out.
        const QString code = normalize_code(v.isObject() ? v.toObject().value(QStringLiteral("code")).toString()
                                                         : v.toString());
        if (!code.isEmpty() && !codes.contains(code))
            codes << code;
    }
    return codes;
}

QJsonObject IcdCodesWidget::read_catalogue(const QStringList& codes)
{
    if (codes.isEmpty())
        return {};
    // Codes are checked against the pattern or normalised; the query is
    // still built with encoding so no text can change the request.
    QueryBuilder query;
    query.add(QStringLiteral("codes"), codes.join(QLatin1Char(',')));
    const QJsonValue answer = servcon::get_jsondata(QStringLiteral("icd/lookup"), query.toString());
    // An answer of another shape becomes an empty object here, which apply_catalogue treats as no
    // information.
    return answer.toObject().value(QStringLiteral("codes")).toObject();
}

void IcdCodesWidget::setEntries(const QJsonArray& list, const QJsonObject& catalogue)
{
    // The list is set without a lookup because the catalogue data is already at hand; the second
    // redraw then shows the merged titles and marks.
    setEntries(list, false);
    apply_catalogue(catalogue);
    redraw();
}

void IcdCodesWidget::lookup_titles()
{
    const QStringList wanted = codes_to_look_up();
    // With nothing to ask, looked_up is not emitted, so a caller must not wait for it after every
    // change.
    if (wanted.isEmpty())
        return;
    // On a worker; the answer fills the entries of those codes still shown.
    looking_up_ = true;
    read_newest<QJsonObject>(this, lookup_job_, [wanted] { return read_catalogue(wanted); },
                             [this](const QJsonObject& codes) {
                                 // The flag is cleared and looked_up emitted for an empty answer
                                 // as well, so a failed read does not leave the widget in the
                                 // looking-up state.
                                 looking_up_ = false;
                                 if (!codes.isEmpty()) {
                                     apply_catalogue(codes);
                                     redraw();
                                 }
                                 Q_EMIT looked_up();
                             });
}

void IcdCodesWidget::apply_catalogue(const QJsonObject& codes)
{
    for (qsizetype i = 0; i < entries_.size(); ++i) {
        QJsonObject e = entries_.at(i).toObject();
        const QJsonObject info = codes.value(e.value(QStringLiteral("code")).toString()).toObject();
        // Without a catalogue nothing can be said about the code. The marks stay absent, so no
        // warning appears and the next lookup asks again.
        if (!info.value(QStringLiteral("catalog_available")).toBool())
            continue;
        // A title that came with the entry is kept; the catalogue only fills a gap.
        if (e.value(QStringLiteral("titel")).toString().isEmpty())
            e[QStringLiteral("titel")] = info.value(QStringLiteral("title")).toString();
        e[kTerminal] = info.value(QStringLiteral("terminal")).toBool();
        e[kInCatalog] = info.value(QStringLiteral("in_catalog")).toBool();
        // Only codes typed by hand take their "verified" from the catalogue; other entries keep
        // the value they came with.
        if (e.value(kManual).toBool())
            e[QStringLiteral("verified")] = e.value(kInCatalog).toBool();
        // at() returned a copy, so the changed object has to be written back.
        entries_[i] = e;
    }
}

QString IcdCodesWidget::origin(const QJsonObject& e)
{
    const QString reason = e.value(QStringLiteral("begründung")).toString();
    QString out;
    // The order decides: the legacy mark comes before the reason text. The reason is checked
    // besides the manual mark because entries() strips the mark, while the reason survives storing
    // and loading.
    if (e.value(kLegacy).toBool())
        out = quendal::tr("Herkunft unbekannt");
    else if (reason.startsWith(QString::fromUtf8(MANUAL_REASON)) || e.value(kManual).toBool())
        out = quendal::tr("von Hand");
    else if (reason.startsWith(QStringLiteral("Im Dokument genannt")))
        out = quendal::tr("aus dem Dokument");
    else {
        // A confidence of 87.4 shows as 87 %; a missing or zero one is left out instead of being
        // shown as 0 %.
        const int confidence = qRound(e.value(QStringLiteral("konfidenz")).toDouble());
        out = confidence == 0 ? quendal::tr("KI-Vorschlag")
                              : quendal::tr("KI-Vorschlag · %1 %").arg(confidence);
    }
    // The warnings are added to whichever origin was chosen. An absent mark counts as unknown and
    // gives none.
    if (reason.contains(QStringLiteral("nicht endständig"))
        || (e.contains(kTerminal) && !e.value(kTerminal).toBool()))
        out += quendal::tr(" · nicht endständig");
    if (e.contains(kInCatalog) && !e.value(kInCatalog).toBool())
        out += quendal::tr(" · nicht im Katalog");
    return out;
}

void IcdCodesWidget::redraw()
{
    // A remove button calls redraw from its own click handler, so its row must outlive that call;
    // deleteLater postpones the deletion until then.
    while (QLayoutItem* item = rows_->takeAt(0)) {
        if (QWidget* w = item->widget())
            w->deleteLater();
        delete item;
    }
    row_texts_.clear();
    row_frames_.clear();
    if (entries_.isEmpty()) {
        auto* none = new QLabel(quendal::tr("Keine ICD-10-Codes"), this);
        none->setStyleSheet(QStringLiteral("color: #888;"));
        rows_->addWidget(none);
        return;
    }
    for (const QJsonValue& v : std::as_const(entries_)) {
        const QJsonObject e = v.toObject();
        const QString code = e.value(QStringLiteral("code")).toString();
        const bool not_in_catalog = e.contains(kInCatalog) && !e.value(kInCatalog).toBool();
        const bool flagged = not_in_catalog || (e.contains(kTerminal) && !e.value(kTerminal).toBool());
        const QString frame = flagged ? QStringLiteral("#c98a20") : (dark_ ? QStringLiteral("#444") : QStringLiteral("#ddd"));
        QString title = e.value(QStringLiteral("titel")).toString();
        // Overrides even a title that the entry brought along, since the catalogue does not
        // confirm the code.
        if (not_in_catalog)
            title = quendal::tr("Titel unbekannt");
        // The label renders HTML, so all inserted texts are escaped. The three-argument arg()
        // fills the places in one pass, so a "%1" inside a title is not replaced again.
        const QString rich = QStringLiteral("<b>%1</b> %2<br><span style=\"color:#888; font-size:11px;\">%3</span>")
                                 .arg(code.toHtmlEscaped(), title.toHtmlEscaped(), origin(e).toHtmlEscaped());
        auto* row = new QFrame(this);
        row->setObjectName(QStringLiteral("icdRow"));
        row->setStyleSheet(QStringLiteral("QFrame#icdRow { border: 1px solid %1; border-radius: 4px; }").arg(frame));
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(6, 3, 3, 3);
        auto* label = new QLabel(rich, row);
        label->setTextFormat(Qt::RichText);
        label->setWordWrap(true);
        row->setToolTip(e.value(QStringLiteral("begründung")).toString().toHtmlEscaped());
        h->addWidget(label, 1);
        auto* remove = new QPushButton(QStringLiteral("×"), row);
        remove->setToolTip(quendal::tr("%1 entfernen").arg(code));
        remove->setAccessibleName(remove->toolTip());
        remove->setFixedWidth(24);
        connect(remove, &QPushButton::clicked, this, [this, code] {
            // Searches by code instead of keeping a row number; codes are unique, so the first hit
            // is the right one. It returns right after the signal, as the array has changed under
            // the loop.
            for (qsizetype i = 0; i < entries_.size(); ++i)
                if (entries_.at(i).toObject().value(QStringLiteral("code")).toString() == code) {
                    entries_.removeAt(i);
                    redraw();
                    Q_EMIT changed();
                    return;
                }
        });
        h->addWidget(remove);
        rows_->addWidget(row);
        row_texts_ << rich;
        row_frames_ << frame;
    }
}

QStringList IcdCodesWidget::row_texts() const { return row_texts_; }
QStringList IcdCodesWidget::row_frames() const { return row_frames_; }

}  // namespace quendal::icd
