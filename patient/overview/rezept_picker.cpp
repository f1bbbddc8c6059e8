/*
 * A tool button that reads a patient's current medications on a worker and offers them in a
 * checkable menu for a text field. A click and a prefetch share one loading method and differ in
 * whether the menu should open afterwards. The patient number is kept with the loaded list, and
 * comparing it with the number valid now decides between showing the menu and loading again.
 */
#include "patient/overview/rezept_picker.h"

#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "patient/overview/overview_api.h"
#include "patient/overview/overview_box.h"
#include "patient/overview/overview_widgets.h"

#include <QCursor>
#include <QJsonArray>
#include <QLineEdit>
#include <QMenu>

namespace quendal {

namespace {

QString idle_text()
{
    return quendal::tr("Medikation ▾");
}

// What the worker hands back to the GUI thread: the lines in `meds` when `ok` is set, otherwise
// the reply's error text.
struct PickAnswer {
    bool ok = false;
    QStringList meds;
    QString error;
};

} // namespace

RezeptPicker::RezeptPicker(QLineEdit* edit, std::function<QString()> patnum, QWidget* parent)
    : QToolButton(parent), edit_(edit), patnum_(std::move(patnum))
{
    setObjectName(QStringLiteral("rezeptPicker"));
    setText(idle_text());
    setToolTip(quendal::tr("Aktuelle Medikamente aus den Unterlagen übernehmen (Mehrfachauswahl).") +
               QLatin1Char('\n') + MedicationBox::hint());
    setAccessibleName(quendal::tr("Aktuelle Medikamente aus den Unterlagen übernehmen (Mehrfachauswahl)."));
    connect(this, &QToolButton::clicked, this, &RezeptPicker::clicked_);
}

// Asks the callback afresh at each call: " 42 " gives 42, while empty or non-numeric text, or a
// missing callback, gives no number.
std::optional<qint64> RezeptPicker::current() const
{
    bool ok = false;
    const qint64 n = patnum_ ? patnum_().trimmed().toLongLong(&ok) : 0;
    return ok ? std::optional<qint64>(n) : std::nullopt;
}

void RezeptPicker::prefetch()
{
    const std::optional<qint64> n = current();
    if (n && n != loaded_ && !loading_)
        load(false);
}

void RezeptPicker::clicked_()
{
    const std::optional<qint64> n = current();
    if (!n) {
        msg::info(this, quendal::tr("Bitte zuerst einen Patienten auswählen."), quendal::tr("Medikation"));
        return;
    }
    if (n == loaded_) {
        pick_menu()->popup(QCursor::pos());
        return;
    }
    if (!loading_)
        load(true);
}

void RezeptPicker::load(bool menu_wanted)
{
    const std::optional<qint64> n = current();
    if (!n)
        return;
    loading_ = true;
    menu_wanted_ = menu_wanted;
    setText(quendal::tr("lädt …"));
    const quint64 token = loads_.next();
    // The worker gets the number by value and so needs nothing from the widget while it runs.
    const qint64 number = *n;
    WorkerKeeper::instance().run<PickAnswer>(
        this,
        [number] {
            const servcon::ApiReply reply = servcon::patient_medications(number, false);
            PickAnswer a;
            if (reply.is_error() || !reply.value.isObject()) {
                a.error = reply.error();
                return a;
            }
            a.ok = true;
            for (const QJsonValue& v : reply.object().value(QStringLiteral("current")).toArray())
                if (const QString t = overview::med_text(v.toObject()); !t.isEmpty())
                    a.meds << t;
            return a;
        },
        [this, token, number](PickAnswer a) {
            if (!loads_.is_current(token))
                return;
            loading_ = false;
            setText(idle_text());
            // The wish is copied and cleared before the signal goes out, because a slot on
            // loaded() may start another load that sets the member anew.
            const bool wanted = menu_wanted_;
            menu_wanted_ = false;
            // A failure leaves the loaded number and list untouched, so a later click for a
            // patient not yet loaded tries again.
            if (a.ok) {
                loaded_ = number;
                meds_ = a.meds;
            } else if (wanted) {
                msg::warning(this, a.error.isEmpty() ? quendal::tr("Nicht verfügbar") : a.error,
                             quendal::tr("Medikation"));
            }
            Q_EMIT loaded();
            if (!a.ok || !wanted)
                return;
            // The field belongs to the patient chosen now: never offer another one's list.
            if (current() == loaded_)
                pick_menu()->popup(QCursor::pos());
            else
                load(true);
        });
}

QMenu* RezeptPicker::pick_menu()
{
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("rezeptMenu"));
    // Each call builds a new menu that deletes itself on closing, so a caller must not keep the
    // pointer beyond that.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addAction(MedicationBox::hint())->setEnabled(false);
    menu->addSeparator();
    const QString present = edit_ ? edit_->text() : QString();
    for (const QString& med : std::as_const(meds_)) {
        // Qt reads a single ampersand in an action text as a shortcut mark, so it is doubled for
        // display; the lambda passes on the undoubled text.
        QAction* a = menu->addAction(QString(med).replace(QLatin1Char('&'), QStringLiteral("&&")));
        a->setCheckable(true);
        a->setChecked(present.contains(med));
        connect(a, &QAction::triggered, this, [this, med] { choose(med); });
    }
    if (meds_.isEmpty())
        menu->addAction(quendal::tr("Keine aktuelle Medikation in den Unterlagen"))->setEnabled(false);
    return menu;
}

void RezeptPicker::choose(const QString& text)
{
    if (!edit_)
        return;
    const QString present = edit_->text();
    if (present.contains(text))
        return;
    // With "A" in the field, choosing "B" gives "A; B"; an empty field gets the entry without a
    // separator.
    edit_->setText(present.isEmpty() ? text : present + QStringLiteral("; ") + text);
}

} // namespace quendal
