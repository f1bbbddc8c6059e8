/*
 * Finds a patient by number or name and holds the one selected. Typing restarts a delay timer;
 * when it runs out, the old selection is dropped and a worker reads the hits, which come back to
 * the GUI thread to fill the choice. A job token shared by searching and presetting makes results
 * of an overtaken search fall away. The list is refilled with its signals blocked, so the
 * selection and its signal are handled explicitly at those places.
 */
#include "organisation/booking/patient_picker.h"

#include "core/clock.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/net/servcon.h"
#include "core/net/shared_reads.h"
#include "core/net/urlcodec.h"
#include "core/ui/load_slot.h"
#include "core/patient_record.h"
#include "core/wheel_guard.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QTimer>
#include <QVBoxLayout>

namespace quendal::booking {

namespace {

// Limits the rows in the choice, not the count in the info line: 60 hits give 50 rows and "60
// Treffer".
constexpr int kMaxRows = 50;

QString patient_picker_text_of(const QJsonObject& o, const char* key)
{
    return json_text(o.value(QLatin1String(key))).trimmed();
}

// Joins the non-empty parts, so a missing first or last name leaves no stray comma.
QString label_of(const QJsonObject& hit)
{
    QStringList parts;
    for (const char* k : {"name", "prename"})
        if (const QString p = patient_picker_text_of(hit, k); !p.isEmpty())
            parts << p;
    return parts.join(QStringLiteral(", "));
}

} // namespace

PatientPicker::PatientPicker(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* row = new QHBoxLayout;
    search_ = new QLineEdit(this);
    search_->setPlaceholderText(quendal::tr("Patientennummer oder Name (mind. 3 Zeichen) …"));
    choice_ = new QComboBox(this);
    choice_->setMinimumWidth(260);
    guard_wheel(choice_);
    row->addWidget(search_, 1);
    row->addWidget(choice_);
    layout->addLayout(row);
    info_ = new QLabel(this);
    // The label also shows error texts from the server; as plain text, markup in them is displayed
    // and not interpreted.
    info_->setTextFormat(Qt::PlainText);
    info_->setStyleSheet(QStringLiteral("color: gray; font-size: 11px;"));
    layout->addWidget(info_);
    reset_choice();

    timer_ = new QTimer(this);
    timer_->setObjectName(QStringLiteral("patient_picker.delay"));
    timer_->setSingleShot(true);
    timer_->setInterval(interval_ms("patient_picker.DELAY", 350));
    connect(timer_, &QTimer::timeout, this, &PatientPicker::run_search);
    // Starting a running timer restarts it, so a search begins once typing pauses. The overload
    // without arguments is picked because start() also exists with an interval.
    connect(search_, &QLineEdit::textChanged, timer_, qOverload<>(&QTimer::start));
    connect(choice_, &QComboBox::currentIndexChanged, this, &PatientPicker::choose);
}

void PatientPicker::reset_choice()
{
    // clear() and the first addItem() both change the current index. Unblocked, each would run
    // choose() and emit selection_changed; the callers take care of selected_ themselves.
    QSignalBlocker block(choice_);
    choice_->clear();
    choice_->addItem(QStringLiteral("—"));
}

void PatientPicker::choose(int index)
{
    // The "—" row has no item data, so choosing it gives an empty object, which means no patient.
    selected_ = choice_->itemData(index).toJsonObject();
    Q_EMIT selection_changed();
}

namespace {

// What a search found, read on a worker.
struct Found {
    QList<QJsonObject> hits;
    // When set, the search failed and empty hits do not mean that nobody was found.
    QString error;
};

Found find_patients(const QString& text)
{
    Found out;
    static const QRegularExpression digits(QStringLiteral("^[0-9]+\\z"));
    // A text of digits is first read as a patient number. A known number ends the search there, an
    // unknown one goes on to the general search below, and a failed read is reported at once.
    if (digits.match(text).hasMatch()) {
        const shared::PatientRead known = shared::read_patient(text);
        if (known.failed()) {
            out.error = known.error;
            return out;
        }
        if (known.known()) {
            QJsonObject hit = known.record;
            // The selection is built from patnum, so a record without it gets the number it was
            // found by.
            if (patient_picker_text_of(hit, "patnum").isEmpty())
                hit.insert(QStringLiteral("patnum"), text);
            out.hits << hit;
        }
    }
    if (out.hits.isEmpty()) {
        // One path segment, so that "&" or "=" in a name never makes a query.
        const servcon::ApiReply found = servcon::get_json(QStringLiteral("pat"), encode_segment(text));
        if (!found.ok) {
            out.error = found.error();
            return out;
        }
        // The answer may be a list or a single record. An empty object counts as no hit, and list
        // entries that are not objects are skipped.
        if (found.value.isArray()) {
            for (const QJsonValue& v : found.value.toArray())
                if (v.isObject())
                    out.hits << v.toObject();
        } else if (found.value.isObject() && !found.object().isEmpty()) {
            out.hits << found.object();
        }
    }
    return out;
}

} // namespace

void PatientPicker::run_search()
{
    const QString text = search_->text().trimmed();
    reset_choice();
    // Cleared and announced before the new search, so that the previous patient is not kept while
    // the text already names another.
    selected_ = {};
    Q_EMIT selection_changed();
    if (text.size() < 3) {
        searches_.invalidate(); // a running search's hits are for another text
        // The invalidated search no longer reaches show_hits(), which would have reset this flag.
        searching_ = false;
        info_->setText(text.isEmpty() ? QString() : quendal::tr("Mindestens 3 Zeichen eingeben"));
        return;
    }
    searching_ = true;
    info_->setText(LoadSlot::loading_text());
    // The text is copied into the worker's job, which therefore touches no widget; the hits are
    // shown by the second function.
    read_newest<Found>(this, searches_, [text] { return find_patients(text); },
                       [this](const Found& found) { show_hits(found.hits, found.error); });
}

void PatientPicker::show_hits(const QList<QJsonObject>& hits, const QString& error)
{
    searching_ = false;
    // A search that could not be read is said as such, never "Kein Patient gefunden".
    if (!error.isEmpty()) {
        info_->setText(quendal::tr("Suche fehlgeschlagen: {0}").replace(QStringLiteral("{0}"), error));
        Q_EMIT search_done();
        return;
    }
    {
        QSignalBlocker block(choice_);
        for (int i = 0; i < hits.size() && i < kMaxRows; ++i) {
            const QJsonObject& hit = hits.at(i);
            const QString label = label_of(hit);
            const QString number = patient_picker_text_of(hit, "patnum");
            const QString born = patient_record::format_birthday(hit.value(QStringLiteral("dob")), clock().today());
            choice_->addItem(label + QStringLiteral(" (geb. ") + born + QStringLiteral(") – Nr. ") + number,
                             QJsonObject{{QStringLiteral("patnum"), number}, {QStringLiteral("label"), label}});
        }
    }
    info_->setText(hits.isEmpty() ? quendal::tr("Kein Patient gefunden")
                                  : quendal::tr("{0} Treffer").replace(QStringLiteral("{0}"), QString::number(hits.size())));
    // A single hit is selected right away: row 0 is "—", so it sits in row 1. This happens after
    // the blocker is gone, so choose() runs and sets selected_. With several hits "—" stays
    // current until the user picks.
    if (hits.size() == 1)
        choice_->setCurrentIndex(1);
    Q_EMIT search_done();
}

void PatientPicker::set_patient(const QString& number, const QString& name)
{
    if (number.isEmpty() && name.isEmpty())
        return;
    // A search still running would otherwise replace the preset patient with its hits.
    searches_.invalidate();
    searching_ = false;
    selected_ = QJsonObject{{QStringLiteral("patnum"), number}, {QStringLiteral("label"), name}};
    {
        QSignalBlocker block(choice_);
        choice_->clear();
        // This row takes the place of "—" and carries the patient as its data, so row 0 is a real
        // patient here. A missing number shows as "?", while the stored patnum stays empty.
        choice_->addItem(name + QStringLiteral(" – Nr. ") + (number.isEmpty() ? QStringLiteral("?") : number),
                         selected_);
    }
    info_->clear();
    Q_EMIT selection_changed();
}

} // namespace quendal::booking
