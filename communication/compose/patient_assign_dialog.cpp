/*
 * Builds the patient picker and leads its ways of choosing, a confirmed suggestion, a double click
 * on a hit or the assign button, into take(), which stores the record and closes the dialog.
 * Typing starts a search through PatientSearch; its answers come back by signal and count only
 * while their text still equals the search field. The suggestion comes from the caller or from the
 * server and is kept in suggested_, where the caller's own takes precedence over a later server
 * reply.
 */
#include "communication/compose/patient_assign_dialog.h"

#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"
#include "core/process/logging.h"
#include "core/registry_keys.h"
#include "core/shell/patient_search.h"
#include "core/worker_keeper.h"
#include "core/ui/failure_label.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace quendal {

namespace {

const Logger& patient_assign_dialog_log()
{
    static const Logger l("quendal.patient_assign");
    return l;
}

// The item data role under which hits_arrived() stores the hit's full record for take().
constexpr int kHitRole = Qt::UserRole + 1;

// Missing, null and the empty string count as no value; 0 and false do count as values.
bool has_value(const QJsonValue& v)
{
    return !v.isUndefined() && !v.isNull() && !(v.isString() && v.toString().isEmpty());
}

} // namespace

PatientAssignDialog::PatientAssignDialog(QWidget* parent, const QString& filename) : QDialog(parent)
{
    setWindowTitle(quendal::tr("Patient zuordnen"));
    setMinimumSize(550, 500);
    auto* layout = new QVBoxLayout(this);

    box_ = new QFrame(this);
    box_->setObjectName(QStringLiteral("suggestion_box"));
    box_->setFrameShape(QFrame::StyledPanel);
    auto* box_layout = new QVBoxLayout(box_);
    auto* heading = new QLabel(quendal::tr("KI-Vorschlag"), box_);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    patient_line_ = new QLabel(box_);
    patient_line_->setFont(bold);
    extracted_line_ = new QLabel(box_);
    note_line_ = new QLabel(box_);
    // These lines show text from records and from the caller, so plain format keeps a "<" in a
    // name from being read as markup.
    for (QLabel* l : {patient_line_, extracted_line_, note_line_}) {
        l->setTextFormat(Qt::PlainText);
        l->setWordWrap(true);
    }
    confirm_ = new QPushButton(quendal::tr("Vorschlag bestätigen"), box_);
    box_layout->addWidget(heading);
    box_layout->addWidget(patient_line_);
    box_layout->addWidget(extracted_line_);
    box_layout->addWidget(note_line_);
    box_layout->addWidget(confirm_);
    // The box and the separator stay hidden until show_suggestion() accepts a patient.
    box_->hide();
    layout->addWidget(box_);

    separator_ = new QLabel(quendal::tr("— oder manuell suchen —"), this);
    separator_->setAlignment(Qt::AlignCenter);
    separator_->hide();
    layout->addWidget(separator_);

    layout->addWidget(new QLabel(quendal::tr("Patient suchen:"), this));
    search_ = new QLineEdit(this);
    search_->setPlaceholderText(quendal::tr("Patientennummer oder Name eingeben"));
    layout->addWidget(search_);
    failure_ = failure_label(this);
    failure_->setObjectName(QStringLiteral("searchFailure"));
    layout->addWidget(failure_);
    hits_ = new QListWidget(this);
    layout->addWidget(hits_, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* cancel = new QPushButton(quendal::tr("Abbrechen"), this);
    assign_ = new QPushButton(quendal::tr("Zuordnen"), this);
    // Enter in the search field triggers this button; without a selected hit, assign_selected()
    // then shows its hint.
    assign_->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(assign_);
    layout->addLayout(buttons);

    search_call_ = new PatientSearch(this, 50);
    connect(search_call_, &PatientSearch::results, this, &PatientAssignDialog::hits_arrived);
    // A failure that belongs to an earlier text is dropped, just as hits_arrived() drops late
    // hits.
    connect(search_call_, &PatientSearch::failed, this, [this](const QString& text, const QString& error) {
        if (text == search_->text())
            show_failure(error);
    });
    connect(search_, &QLineEdit::textChanged, this, &PatientAssignDialog::text_changed);
    connect(hits_, &QListWidget::itemDoubleClicked, this,
            [this](QListWidgetItem* item) { take(item->data(kHitRole).toJsonObject()); });
    // suggested_ is empty until a suggestion was accepted, and an empty record must not become the
    // selection.
    connect(confirm_, &QPushButton::clicked, this, [this] {
        if (!suggested_.isEmpty())
            take(suggested_);
    });
    connect(assign_, &QPushButton::clicked, this, &PatientAssignDialog::assign_selected);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    // Comes last, so that the widgets and connections exist whenever the reply arrives.
    if (!filename.isEmpty())
        ask_server(filename);
}

PatientAssignDialog::~PatientAssignDialog() = default;

QString PatientAssignDialog::hit_text(const QJsonObject& hit)
{
    return json_text(hit.value(QStringLiteral("patnum"))) + QStringLiteral(" - ") + patient_name(hit);
}

QString PatientAssignDialog::suggestion_text(const QJsonObject& patient)
{
    QString text = json_text(patient.value(QStringLiteral("patnum"))) + QStringLiteral(" — ") + patient_name(patient);
    const QJsonValue birthday = patient.value(QStringLiteral("birthday"));
    // The birthday is put in after translation, so a translated text can place "{0}" where its
    // grammar needs it.
    if (has_value(birthday))
        text += quendal::tr(" (geb. {0})").replace(QStringLiteral("{0}"), json_text(birthday));
    return text;
}

// Filling suggested_ also tells ask_server() to leave a later server reply unused. A patient that
// is refused here leaves an earlier suggestion as it is, while an accepted one replaces it.
void PatientAssignDialog::show_suggestion(const QJsonValue& patient, const QString& extracted, const QString& note)
{
    if (!patient.isObject() || !has_value(patient.toObject().value(QStringLiteral("patnum"))))
        return;
    suggested_ = patient.toObject();
    patient_line_->setText(suggestion_text(suggested_));
    extracted_line_->setText(extracted);
    note_line_->setText(note);
    box_->show();
    separator_->show();
}

void PatientAssignDialog::ask_server(const QString& filename)
{
    // The suggestion is a help only: without it the manual search stays. It
    // is read on a worker and shown when it comes, unless the caller showed
    // its own meanwhile.
    WorkerKeeper::instance().run<servcon::ApiReply>(
        this,
        [filename] {
            // Runs on the worker, so it works on its own copy of the file name and touches no
            // member or widget. Encoding the name as one segment keeps a "/" or "?" in it from
            // changing the request path.
            return servcon::get_data(QStringLiteral("patfiles/") + encode_segment(filename) + QStringLiteral("/suggestion"))
                .expect(servcon::Expect::Object);
        },
        [this, filename](servcon::ApiReply resp) {
            // Tested when the reply arrives, not when the request starts, because the caller may
            // have shown a suggestion in between. The signal below follows in either case, also
            // after a failed read.
            if (suggested_.isEmpty())
                suggestion_read(filename, resp);
            Q_EMIT suggestionRead();
        });
}

// Turns the server's answer into the three lines of the box. A failed request is only logged, with
// no message to the user, since the manual search does not depend on it.
void PatientAssignDialog::suggestion_read(const QString& filename, const servcon::ApiReply& resp)
{
    if (!resp.ok) {
        patient_assign_dialog_log().warning(QStringLiteral("suggestion for %1 not loaded (status %2): %3")
                                                .arg(filename)
                                                .arg(resp.http_status)
                                                .arg(resp.error()));
        return;
    }
    const QJsonObject answer = resp.object();
    const QJsonValue patient = answer.value(QStringLiteral("suggested_patient"));
    const QJsonValue confidence = answer.value(QStringLiteral("match_confidence"));
    // A suggestion without its confidence is not shown, as the note line would have no figure to
    // give.
    if (!has_value(patient) || !has_value(confidence))
        return;
    // Only the values present are joined: name "Muster" and birthday "01.02.1980" give "Erkannt:
    // Muster | Geb.: 01.02.1980", a single value stands without the bar, and none leaves the line
    // empty.
    QStringList parts;
    const QJsonValue name = answer.value(QStringLiteral("patient_name_extracted"));
    if (has_value(name))
        parts << quendal::tr("Erkannt: {0}").replace(QStringLiteral("{0}"), json_text(name));
    const QJsonValue birthday = answer.value(QStringLiteral("patient_birthday_extracted"));
    if (has_value(birthday))
        parts << quendal::tr("Geb.: {0}").replace(QStringLiteral("{0}"), json_text(birthday));
    // The number is shown unscaled: 87.5 becomes "87.5%" and 92.0 becomes "92%".
    const QString conf = confidence.isDouble() ? QString::number(confidence.toDouble()) : json_text(confidence);
    show_suggestion(patient, parts.join(QStringLiteral(" | ")),
                    quendal::tr("Übereinstimmung: {0}%").replace(QStringLiteral("{0}"), conf));
}

// An empty text clears the line and hides it, which is how the other methods reset it.
void PatientAssignDialog::show_failure(const QString& text)
{
    failure_->setText(text);
    failure_->setVisible(!text.isEmpty());
}

// The old hits go at once, so a patient found for the previous text cannot be assigned while the
// new search runs. Below two characters a pending search is cancelled: "M" asks nothing, "Ma"
// starts a request.
void PatientAssignDialog::text_changed(const QString& text)
{
    show_failure({});
    hits_->clear();
    if (text.size() < 2) {
        search_call_->cancel();
        return;
    }
    search_call_->request(text);
}

void PatientAssignDialog::hits_arrived(const QString& text, const QJsonArray& hits)
{
    // The user may have typed on since the request; hits for another text would not fit the field.
    if (text != search_->text())
        return;
    show_failure({});
    hits_->clear();
    for (const QJsonValue& v : hits) {
        if (!v.isObject())
            continue;
        const QJsonObject hit = v.toObject();
        // Passing the list as parent appends the item and makes the list its owner.
        auto* item = new QListWidgetItem(hit_text(hit), hits_);
        item->setData(kHitRole, hit);
    }
}

void PatientAssignDialog::assign_selected()
{
    QListWidgetItem* item = hits_->currentItem();
    // An item can be current without being selected, so both are tested before its record is
    // taken.
    if (!item || !item->isSelected()) {
        msg::info(this, quendal::tr("Bitte wählen Sie einen Patienten aus."), quendal::tr("Hinweis"));
        return;
    }
    take(item->data(kHitRole).toJsonObject());
}

// Both results are set before accept(), because accept() ends exec() and the caller reads them
// right after.
void PatientAssignDialog::take(const QJsonObject& patient)
{
    selected_ = patient;
    setProperty(keys::contract::kSelectedPatientProperty, patient);
    accept();
}

} // namespace quendal
