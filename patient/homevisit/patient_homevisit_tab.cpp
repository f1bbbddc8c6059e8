/*
 * Shows the home visits of one patient as a read-only list of row widgets. A new patient, the
 * refresh button or the retry of the load slot leads to load_visits, which starts a read on a
 * worker; show_visits then replaces the rows or passes on why the read failed. The row layout ends
 * in a stretch item, and the code that counts, clears and inserts rows depends on it staying last.
 * The number of the patient whose rows are on screen is kept, so reloading the same patient leaves
 * them visible until the answer comes.
 */
#include "patient/homevisit/patient_homevisit_tab.h"

#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/process/logging.h"
#include "core/shell/appearance.h"
#include "patient/homevisit/homevisit_api.h"
#include "patient/homevisit/homevisit_record.h"
#include "core/ui/labels.h"
#include "core/ui/load_slot.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace quendal {

namespace {

const Logger& patient_homevisit_tab_log()
{
    static const Logger logger("quendal.patientHomeVisitTabUI");
    return logger;
}

// The fixed width makes badges with words of different length line up from row to row.
QLabel* badge(const QString& text, const homevisit::Colours& c, QWidget* parent)
{
    QLabel* l = plain_label(text, parent);
    l->setAlignment(Qt::AlignCenter);
    l->setFixedWidth(110);
    l->setStyleSheet(QStringLiteral("background: %1; color: %2; border-radius: 4px; padding: 3px 6px; font-weight: bold;")
                         .arg(c.background, c.text));
    return l;
}

// `patnum`, else `nr`, as a whole number.
std::optional<qint64> number_of(const QJsonObject& patient)
{
    // The first key whose text converts wins. A blank or non-numeric `patnum` fails the conversion
    // and falls through to `nr`: "" and " 42 " give 42. Zero and negative numbers are accepted.
    for (const char* key : {"patnum", "nr"}) {
        bool ok = false;
        const qint64 n = json_text(patient.value(QLatin1String(key))).trimmed().toLongLong(&ok);
        if (ok)
            return n;
    }
    return std::nullopt;
}

} // namespace

PatientHomeVisitTabUI::PatientHomeVisitTabUI(QWidget* parent) : QWidget(parent), dark_(appearance::is_dark())
{
    setObjectName(QStringLiteral("PatientHomeVisitTabUI"));
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(15, 15, 15, 15);
    auto* header = new QHBoxLayout();
    auto* title = plain_label(quendal::tr("Hausbesuche (Archiv)"), this);
    QFont f = title->font();
    f.setPointSize(16);
    f.setBold(true);
    title->setFont(f);
    header->addWidget(title);
    header->addStretch(1);
    refresh_ = new QPushButton(quendal::tr("Aktualisieren"), this);
    connect(refresh_, &QPushButton::clicked, this, &PatientHomeVisitTabUI::load_visits);
    header->addWidget(refresh_);
    v->addLayout(header);

    info_ = new QLabel(this);
    info_->setObjectName(QStringLiteral("homeVisitInfo"));
    info_->setTextFormat(Qt::PlainText);
    info_->setStyleSheet(QStringLiteral("color: grey; font-style: italic;"));
    v->addWidget(info_);
    slot_ = new LoadSlot(this);
    v->addWidget(slot_);
    connect(slot_, &LoadSlot::retry, this, &PatientHomeVisitTabUI::load_visits);

    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("homeVisitList"));
    scroll->setWidgetResizable(true);
    scroll->setStyleSheet(QStringLiteral("#homeVisitList { border: 1px solid %1; border-radius: 12px; }")
                              .arg(dark_ ? QStringLiteral("#444") : QStringLiteral("#ccc")));
    auto* holder = new QWidget(scroll);
    rows_ = new QVBoxLayout(holder);
    rows_->setContentsMargins(6, 6, 6, 6);
    rows_->setSpacing(4);
    // The stretch takes the free height, so a few rows sit at the top instead of spreading out.
    rows_->addStretch(1);
    scroll->setWidget(holder);
    v->addWidget(scroll, 1);
}

int PatientHomeVisitTabUI::row_count() const
{
    // One item is the stretch: an empty list holds 1 item and gives 0 rows.
    return rows_->count() - 1;
}

QWidget* PatientHomeVisitTabUI::row_at(int index) const
{
    // Besides bad indexes this rules out the stretch, which sits at index row_count() and has no
    // widget.
    if (index < 0 || index >= row_count())
        return nullptr;
    return rows_->itemAt(index)->widget();
}

void PatientHomeVisitTabUI::set_patient(const QJsonObject& patient)
{
    patient_ = patient;
    load_visits();
}

// Takes items from the front until only the stretch is left. takeAt hands the layout item over, so
// it is deleted here; the widget is not part of the item and goes separately, hidden at once and
// destroyed when control is back in the event loop.
void PatientHomeVisitTabUI::clear_rows()
{
    while (rows_->count() > 1) {
        QLayoutItem* item = rows_->takeAt(0);
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
}

void PatientHomeVisitTabUI::load_visits()
{
    // Stays empty without a usable number. A refresh while patient 12 is shown keeps the rows; a
    // change from 12 to 15, or to a patient without a number, clears them.
    const std::optional<qint64> patnum = patient_.isEmpty() ? std::nullopt : number_of(patient_);
    // Another patient's visits never stay under this one's name.
    if (!patnum || patnum != shown_patnum_)
        clear_rows();
    shown_patnum_ = patnum;
    // show_visits may have left the line red or bold, so each load starts from the plain style.
    info_->setStyleSheet(QStringLiteral("color: grey; font-style: italic;"));
    if (patient_.isEmpty() || !patnum) {
        // A read still running for the earlier patient must not fill the list again after it was
        // cleared. As its answer is dropped, the loading display has to be ended here.
        reads_.invalidate();
        slot_->done();
        info_->setText(patient_.isEmpty() ? quendal::tr("Kein Patient ausgewählt")
                                          : quendal::tr("Keine Patientennummer vorhanden"));
        return;
    }
    info_->clear();
    slot_->loading();
    // The worker gets its own copy of the number and touches no member of the widget, whose
    // patient may change during the read.
    read_newest<servcon::ApiReply>(
        this, reads_, [n = *patnum] { return servcon::patient_home_visits(n); },
        [this](const servcon::ApiReply& read) { show_visits(read); });
}

void PatientHomeVisitTabUI::show_visits(const servcon::ApiReply& read)
{
    // A failed read is no "no visits": it says why, the rows stay.
    if (!read.ok) {
        slot_->failed(read.error());
        return;
    }
    slot_->done();
    // The old rows go only now, after a good answer, so a refresh does not blank the list while it
    // waits.
    clear_rows();
    const QJsonArray visits = read.value.toArray();
    if (visits.isEmpty()) {
        info_->setText(quendal::tr("Keine Hausbesuche für diesen Patienten vorhanden"));
        return;
    }
    // If building a row throws, the rows made so far are removed too: half a list could be taken
    // for the whole one.
    try {
        // Each row goes in just before the stretch, which keeps the order of the answer: with two
        // rows the layout counts 3 items and the next row gets index 2.
        for (const QJsonValue& v : visits)
            rows_->insertWidget(rows_->count() - 1, make_row(v.toObject()));
    } catch (const std::exception& e) {
        patient_homevisit_tab_log().error(QStringLiteral("Hausbesuche nicht angezeigt: %1").arg(QString::fromUtf8(e.what())));
        clear_rows();
        info_->setText(quendal::tr("Fehler beim Laden der Hausbesuche"));
        info_->setStyleSheet(QStringLiteral("color: red; font-style: italic;"));
        return;
    }
    info_->setText(quendal::tr("{0} Hausbesuch(e) gefunden").replace(QStringLiteral("{0}"), QString::number(visits.size())));
    info_->setStyleSheet(QStringLiteral("color: grey; font-style: italic; font-weight: bold;"));
}

QWidget* PatientHomeVisitTabUI::make_row(const QJsonObject& visit)
{
    auto* row = new QFrame(rows_->parentWidget());
    row->setObjectName(QStringLiteral("homeVisitRow"));
    // The row carries a copy of its record, so the visit can be read from the widget without a
    // parallel list.
    row->setProperty("visit", visit);
    row->setFixedHeight(60);
    const QString background = homevisit::row_background(visit, dark_);
    row->setProperty("rowBackground", background);
    // The selector with the object name limits the background to the frame; a bare rule would also
    // reach the labels inside it.
    row->setStyleSheet(QStringLiteral("#homeVisitRow { background: %1; border-radius: 8px; }")
                           .arg(background.isEmpty() ? QStringLiteral("transparent") : background));
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(10, 4, 10, 4);
    QLabel* date = plain_label(homevisit::date_text(visit), row);
    date->setObjectName(QStringLiteral("visitDate"));
    date->setFixedWidth(100);
    date->setStyleSheet(QStringLiteral("font-weight: bold;"));
    h->addWidget(date);
    const QString status = homevisit::status_of(visit);
    QLabel* s = badge(status, homevisit::status_badge(status, dark_), row);
    s->setObjectName(QStringLiteral("statusBadge"));
    h->addWidget(s);
    if (const QString todo = homevisit::todo_of(visit); !todo.isEmpty()) {
        QLabel* t = badge(todo, homevisit::todo_badge(status, dark_), row);
        t->setObjectName(QStringLiteral("todoBadge"));
        h->addWidget(t);
    }
    QString reason = json_text(visit.value(QStringLiteral("reason"))).trimmed();
    // A reason of 60 characters stays whole; one of 75 is cut to its first 60 plus three dots, 63
    // in all.
    if (reason.size() > 60)
        reason = reason.left(60) + QStringLiteral("...");
    QLabel* r = plain_label(reason, row);
    r->setObjectName(QStringLiteral("visitReason"));
    h->addWidget(r, 1);
    QLabel* doctor = plain_label(homevisit::doctor_text(visit), row);
    doctor->setObjectName(QStringLiteral("visitDoctor"));
    doctor->setFixedWidth(140);
    doctor->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    doctor->setStyleSheet(QStringLiteral("color: grey;"));
    h->addWidget(doctor);
    return row;
}

} // namespace quendal
