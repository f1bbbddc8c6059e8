/*
 * Shows form submissions as a column of cards on two pages, one for a selected patient and one for
 * forms not yet assigned to anybody, on top of a shared base page. A page's load_forms hands a
 * blocking read to a worker, and its callback passes the result to show_list, which rebuilds the
 * cards with the buttons the page supplies. Deleting and assigning go through write, which blocks
 * a second write while one runs, reports the outcome and reads the list again when it may have
 * changed. Three pieces of state tie this together: the writing flag, the read token that
 * identifies outdated answers, and the pointer to the current status line.
 */
#include "forms/submissions/submission_pages.h"

#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"
#include "core/registry.h"
#include "core/registry_keys.h"
#include "core/shell/appearance.h"
#include "core/ui/dialogs.h"
#include "forms/api/forms_api.h"
#include "forms/submissions/form_view_dialog.h"
#include "core/ui/labels.h"
#include "core/ui/load_slot.h"

#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QVBoxLayout>

namespace quendal::forms {

using namespace submissions;

namespace {

// The name put into the delete question. The title is tested trimmed but returned as it is, so "
// " gives "Unbekannt" while " Anamnese" keeps its blank.
QString delete_name(const QJsonObject& submission)
{
    const QString t = json_text(submission.value(QStringLiteral("form_title")));
    return t.trimmed().isEmpty() ? quendal::tr("Unbekannt") : t;
}

} // namespace

// ---- SubmissionListPage

SubmissionListPage::SubmissionListPage(QWidget* parent) : QWidget(parent), dark_(appearance::is_dark())
{
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(20, 20, 20, 20);
    auto* top = new QHBoxLayout;
    header_ = plain_label(QString(), this);
    header_->setObjectName(QStringLiteral("header"));
    header_->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: 600;"));
    top->addWidget(header_, 1);
    refresh_ = new QPushButton(QStringLiteral("🔄"), this);
    refresh_->setObjectName(QStringLiteral("refresh"));
    refresh_->setFixedSize(36, 36);
    refresh_->setToolTip(quendal::tr("Aktualisieren"));
    refresh_->setAccessibleName(quendal::tr("Aktualisieren"));
    // load_forms is looked up when the button is clicked, by which time the page is fully
    // constructed and its own version runs. A direct call in this constructor would not reach the
    // subclass.
    connect(refresh_, &QPushButton::clicked, this, [this] { load_forms(); });
    top->addWidget(refresh_);
    root->addLayout(top);

    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    column_ = new QWidget(scroll);
    auto* v = new QVBoxLayout(column_);
    v->setContentsMargins(0, 0, 0, 0);
    // The cards get a layout of their own, apart from the stretch that pushes them to the top.
    // That way cards_ holds nothing but cards and the status line, and its indexes and count() can
    // be used without allowing for a spacer.
    cards_ = new QVBoxLayout;
    cards_->setSpacing(15);
    v->addLayout(cards_);
    v->addStretch(1);
    scroll->setWidget(column_);
    root->addWidget(scroll, 1);
}

// The status line sits in the same layout, so cards are told apart by their object name. Cards
// removed by clear_cards have left the layout at once and are no longer counted, even while their
// deletion is pending.
QList<QWidget*> SubmissionListPage::cards() const
{
    QList<QWidget*> out;
    for (int i = 0; i < cards_->count(); ++i)
        if (QWidget* w = cards_->itemAt(i)->widget(); w && w->objectName() == QLatin1String("submissionCard"))
            out << w;
    return out;
}

// Null for a null card and for a button the card does not have. set_writing relies on the latter,
// since patient cards have no "assign" button.
QPushButton* SubmissionListPage::card_button(QWidget* card, const char* name)
{
    return card ? card->findChild<QPushButton*>(QLatin1String(name)) : nullptr;
}

// takeAt gives up the layout item but not its widget, so both have to be released here. The widget
// is hidden right away because deleteLater keeps it alive until control is back in the event loop.
// status_ may point to one of these widgets and must be reset, or the next show_line would touch a
// deleted label.
void SubmissionListPage::clear_cards()
{
    while (QLayoutItem* item = cards_->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    status_ = nullptr;
}

// Keeps at most one status line on the page. With keep_cards the previous line is replaced and the
// new one goes to index 0, above the cards; otherwise the whole column is emptied first and the
// line stands alone.
void SubmissionListPage::show_line(const QString& text, bool error, bool keep_cards)
{
    if (keep_cards) {
        if (status_) {
            cards_->removeWidget(status_);
            status_->hide();
            status_->deleteLater();
        }
    } else {
        clear_cards();
    }
    status_ = plain_label(text, column_);
    status_->setObjectName(QStringLiteral("statusLine"));
    status_->setAlignment(Qt::AlignCenter);
    status_->setStyleSheet(error ? QStringLiteral("color: #e74c3c;")
                                 : QStringLiteral("color: %1;").arg(dark_ ? "#a0a0a0" : "#888888"));
    cards_->insertWidget(keep_cards ? 0 : cards_->count(), status_);
}

// Turns a read into one of four views: failed, broken, empty or cards. Each path emits loaded
// once, after the widgets are in place. Old cards survive a failed read only if the caller left
// them there: the unassigned page does, the patient page has already cleared its column in
// load_forms.
void SubmissionListPage::show_list(const ListRead& read, const QString& empty_text,
                                   const std::function<QString(const QJsonObject&)>& title)
{
    if (!read.answered) {
        // A failed read is no empty list: the cards shown stay, a red line
        // above them says why they were not read again.
        show_line(quendal::tr("Fehler beim Laden der Formulare") + QLatin1Char('\n') + read.error, true, true);
        Q_EMIT loaded();
        return;
    }
    clear_cards();
    if (read.broken) {
        show_line(quendal::tr("Fehler beim Laden der Formulare"), true);
        Q_EMIT loaded();
        return;
    }
    if (read.list.isEmpty()) {
        show_line(empty_text, false);
        Q_EMIT loaded();
        return;
    }
    const QString border = dark_ ? QStringLiteral("#3a3a3c") : QStringLiteral("#e0e0e0");
    const QString background = dark_ ? QStringLiteral("#2d2d30") : QStringLiteral("#ffffff");
    for (const QJsonValue& v : read.list) {
        const QJsonObject submission = v.toObject();
        auto* card = new QFrame(column_);
        card->setObjectName(QStringLiteral("submissionCard"));
        card->setProperty("submission_id", id_of(submission));
        card->setFixedHeight(50);
        card->setStyleSheet(QStringLiteral("QFrame#submissionCard { background: %1; border: 1px solid %2; border-radius: 6px; }")
                                .arg(background, border));
        auto* row = new QHBoxLayout(card);
        row->setContentsMargins(10, 4, 10, 4);
        auto* name = plain_label(title(submission), card);
        name->setObjectName(QStringLiteral("title"));
        name->setStyleSheet(QStringLiteral("font-weight: bold; border: none;"));
        row->addWidget(name, 1);
        const QString when = json_text(submission.value(QStringLiteral("submitted_at")));
        if (!when.isEmpty()) {
            auto* time = plain_label(when, card);
            time->setObjectName(QStringLiteral("submittedAt"));
            time->setStyleSheet(QStringLiteral("font-size: 11px; color: %1; border: none;").arg(dark_ ? "#a0a0a0" : "#888888"));
            row->addWidget(time);
        }
        // The buttons are created with the card as parent, so they are deleted together with it.
        // They appear in the row in the order the page returns them.
        for (QPushButton* b : card_buttons(submission, card))
            row->addWidget(b);
        cards_->addWidget(card);
    }
    Q_EMIT loaded();
}

// The object name given here is the key under which card_button finds the button again; renaming
// "assign" or "delete" would leave them enabled during a write.
QPushButton* SubmissionListPage::make_button(const QString& glyph, const QString& tip, const char* name, QWidget* card)
{
    auto* b = new QPushButton(glyph, card);
    b->setObjectName(QLatin1String(name));
    b->setFixedSize(32, 32);
    b->setToolTip(tip);
    b->setAccessibleName(tip);
    return b;
}

// True means that a deletion was started, not that it succeeded; the outcome arrives later through
// write_finished. A declined question, a missing id or a write already running gives false.
bool SubmissionListPage::delete_submission(const QJsonObject& submission)
{
    if (writing_)
        return false;
    const QString question = quendal::tr("Möchten Sie das Formular '{0}' wirklich löschen?")
                                 .replace(QStringLiteral("{0}"), delete_name(submission));
    if (!msg::ask(this, quendal::tr("Löschen bestätigen"), question, QMessageBox::No))
        return false;
    const QString id = id_of(submission);
    if (id.isEmpty()) {
        msg::warning(this, quendal::tr("Formular-ID nicht gefunden"), quendal::tr("Fehler"));
        return false;
    }
    // The job holds its own copy of the id and does not touch the page, which belongs to the GUI
    // thread.
    write([id] { return servcon::delete_item(QStringLiteral("forms/submissions"), encode_segment(id)); },
          [](const servcon::ApiReply& r) { return confirmed(r); }, quendal::tr("Formular wurde erfolgreich gelöscht."),
          quendal::tr("Formular konnte nicht gelöscht werden."));
    return true;
}

// Runs one write and sorts its reply into unknown, refused or accepted. Callers must have checked
// the writing flag, as it is not tested here. The unknown case is handled before accepted is
// asked, because such a reply proves neither success nor failure. An ordinary refusal leaves the
// list as it is, without a new read.
void SubmissionListPage::write(std::function<servcon::ApiReply()> job,
                               std::function<bool(const servcon::ApiReply&)> accepted, const QString& done_text,
                               const QString& failed_text)
{
    set_writing(true);
    WorkerKeeper::instance().run<servcon::ApiReply>(
        this, std::move(job), [this, accepted = std::move(accepted), done_text, failed_text](servcon::ApiReply r) {
            // Released before any message box opens, so the buttons do not stay disabled while the
            // user reads the message.
            set_writing(false);
            if (r.unknown()) {
                // It may have happened: the list read again shows whether.
                msg::warning(this, r.error(), quendal::tr("Warnung"));
                load_forms();
                Q_EMIT write_finished(false);
                return;
            }
            if (!accepted(r)) {
                // assign's job sets this flag when the form has disappeared from the unassigned
                // list. The reply then carries a ready sentence that is appended to the failure
                // text, and the outdated card is removed by reading again.
                const bool gone = r.object().value(QStringLiteral("gone")).toBool();
                msg::warning(this,
                             gone ? failed_text + QLatin1Char(' ') + r.error() : with_reason(failed_text, r),
                             quendal::tr("Fehler"));
                if (gone)
                    load_forms();
                Q_EMIT write_finished(false);
                return;
            }
            msg::info(this, done_text, quendal::tr("Erfolg"));
            load_forms();
            Q_EMIT write_finished(true);
        });
}

// Viewing and PDF export stay available during a write. The flag is the actual guard: a card built
// while a write runs has enabled buttons, but delete_submission and assign still return false.
void SubmissionListPage::set_writing(bool on)
{
    writing_ = on;
    for (QWidget* card : cards())
        for (const char* name : {"assign", "delete"})
            if (QPushButton* b = card_button(card, name))
                b->setEnabled(!on);
}

void SubmissionListPage::view_submission(const QJsonObject& submission)
{
    FormViewDialog dialog(this, submission);
    dialogs::run_modal(&dialog);
}

// ---- PatientFormTabUI

PatientFormTabUI::PatientFormTabUI(QWidget* parent) : SubmissionListPage(parent)
{
    setObjectName(QStringLiteral("PatientFormTabUI"));
    header()->setText(quendal::tr("Kein Patient ausgewählt"));
}

// An empty object means that no patient is selected. Loading is started in that case too, because
// load_forms is what clears the previous patient's cards.
void PatientFormTabUI::set_patient(const QJsonObject& patient)
{
    if (patient.isEmpty()) {
        patient_.reset();
        header()->setText(quendal::tr("Kein Patient ausgewählt"));
    } else {
        patient_ = patient;
        // Trimming removes the joining blank when one part is missing: no prename and the name
        // "Muster" give "Muster", not " Muster".
        const QString name = (json_text(patient.value(QStringLiteral("prename"))) + QLatin1Char(' ')
                              + json_text(patient.value(QStringLiteral("name"))))
                                 .trimmed();
        header()->setText(quendal::tr("Formulare für: {0}").replace(QStringLiteral("{0}"), name));
    }
    load_forms();
}

// Runs inside the worker job and therefore uses no page members. Besides the list it fetches form
// definitions, but just for submissions without a title of their own and once per form id: three
// untitled submissions of forms 7, 7 and 9 cause two extra reads.
PatientFormTabUI::Read PatientFormTabUI::read(const QString& number)
{
    Read r;
    r.list = read_list(QStringLiteral("forms/submissions/") + encode_segment(number));
    QSet<QString> asked;
    for (const QJsonValue& v : std::as_const(r.list.list)) {
        const QJsonObject s = v.toObject();
        const QString fid = form_id_of(s);
        if (fid.isEmpty() || !json_text(s.value(QStringLiteral("form_title"))).trimmed().isEmpty() || asked.contains(fid))
            continue;
        // Noted before the read, so a definition that cannot be read is not requested again for
        // the next submission of the same form.
        asked.insert(fid);
        if (stop_requested())
            break;
        if (const std::optional<QJsonObject> d = read_definition(fid))
            r.titles.insert(fid, json_text(d->value(QStringLiteral("title"))));
    }
    return r;
}

// The token is advanced before the early returns. Otherwise an answer still under way for the
// previous patient would count as current and fill the page after the selection was cleared.
// Without a patient or a number the column stays empty and loaded is not emitted.
void PatientFormTabUI::load_forms()
{
    // Whatever is still on its way belongs to the list being replaced.
    const quint64 token = token_.next();
    clear_cards();
    if (!patient_)
        return;
    const QString number = patient_number(*patient_);
    if (number.isEmpty())
        return;
    WorkerKeeper::instance().run<Read>(
        this, [number] { return read(number); },
        [this, token](Read r) {
            if (!token_.is_current(token))
                return;
            const QHash<QString, QString> titles = r.titles;
            show_list(r.list, quendal::tr("Keine ausgefüllten Formulare vorhanden"),
                      [titles](const QJsonObject& s) { return patient_card_title(s, titles); });
        });
}

QList<QPushButton*> PatientFormTabUI::card_buttons(const QJsonObject& submission, QWidget* card)
{
    QPushButton* view = make_button(QStringLiteral("👁"), quendal::tr("Anzeigen"), "view", card);
    // The lambda keeps its own copy of the submission, since the reference passed in ends with
    // show_list's loop.
    connect(view, &QPushButton::clicked, this, [this, submission] { view_submission(submission); });
    QPushButton* pdf = make_button(QStringLiteral("📄"), quendal::tr("Exportieren"), "pdf", card);
    connect(pdf, &QPushButton::clicked, this, [this, submission] { export_pdf(submission); });
    QPushButton* del = make_button(QStringLiteral("🗑"), quendal::tr("Löschen"), "delete", card);
    connect(del, &QPushButton::clicked, this, [this, submission] { delete_submission(submission); });
    return {view, pdf, del};
}

// Exports are independent of the writing flag and of the read token: several can run at once, and
// a PDF still opens if another patient was selected meanwhile. exports_ counts those still
// running.
void PatientFormTabUI::export_pdf(const QJsonObject& submission)
{
    const QString id = id_of(submission);
    if (id.isEmpty()) {
        msg::warning(this, quendal::tr("Formular-ID nicht gefunden"), quendal::tr("Fehler"));
        return;
    }
    ++exports_;
    WorkerKeeper::instance().run<PdfResult>(
        this,
        [id] {
            return pdf_from_answer(servcon::get_jsondata(
                QStringLiteral("forms/submissions/") + encode_segment(id) + QStringLiteral("/pdf"), QString()));
        },
        [this](PdfResult r) {
            --exports_;
            show_pdf(r);
        });
}

// A PdfResult starts out as NotLoaded, so a result nobody filled in is reported as a failed load
// instead of opening an empty viewer.
void PatientFormTabUI::show_pdf(const PdfResult& r)
{
    if (r.kind == PdfResult::Kind::NotLoaded) {
        msg::warning(this, quendal::tr("PDF konnte nicht vom Server geladen werden"), quendal::tr("Fehler"));
        return;
    }
    if (r.kind == PdfResult::Kind::Broken) {
        msg::warning(this, quendal::tr("PDF konnte nicht geöffnet werden:") + QLatin1Char('\n') + r.reason,
                     quendal::tr("Fehler"));
        return;
    }
    viewer::OpenRequest request;
    request.kind = viewer::OpenRequest::Kind::Pdf;
    request.pdf = r.pdf;
    request.label = QStringLiteral("Blank");
    viewers_.add(open_private_viewer(request));
}

// ---- UnassignedFormsTabUI

UnassignedFormsTabUI::UnassignedFormsTabUI(QWidget* parent) : SubmissionListPage(parent)
{
    setObjectName(QStringLiteral("UnassignedFormsTabUI"));
    header()->setText(quendal::tr("Nicht zugeordnete Formulare"));
    load_forms();
}

void UnassignedFormsTabUI::load_forms()
{
    // The loading text appears only on a page without cards. On a refresh the old cards stay
    // visible until the answer comes, which lets show_list keep them if the read fails.
    if (cards().isEmpty())
        show_line(LoadSlot::loading_text(), false);
    loading_ = true;
    read_newest<ListRead>(this, token_, [] { return read_list(QStringLiteral("forms/submissions/unassigned/all")); },
                          [this](ListRead read) {
                              loading_ = false;
                              show_list(read, quendal::tr("Keine nicht zugeordneten Formulare vorhanden"),
                                        &unassigned_card_title);
                          });
}

QList<QPushButton*> UnassignedFormsTabUI::card_buttons(const QJsonObject& submission, QWidget* card)
{
    QPushButton* view = make_button(QStringLiteral("👁"), quendal::tr("Anzeigen"), "view", card);
    connect(view, &QPushButton::clicked, this, [this, submission] { view_submission(submission); });
    QPushButton* to = make_button(QStringLiteral("👤"), quendal::tr("Patient zuordnen"), "assign", card);
    connect(to, &QPushButton::clicked, this, [this, submission] { assign(submission); });
    QPushButton* del = make_button(QStringLiteral("🗑"), quendal::tr("Löschen"), "delete", card);
    connect(del, &QPushButton::clicked, this, [this, submission] { delete_submission(submission); });
    return {view, to, del};
}

// Lets the user pick a patient and starts the assignment. As with deletion, true means that the
// write was started; cancelling, a missing picker or a missing number gives false.
bool UnassignedFormsTabUI::assign(const QJsonObject& submission)
{
    if (writing())
        return false;
    QWidget* w = Registry::instance().create(Host::Window, keys::window::kPatientAssign, this);
    if (!w)
        return false;
    auto* dialog = qobject_cast<QDialog*>(w);
    if (!dialog) {
        // The picker's stand-in until its subsystem is built.
        w->setParent(this, Qt::Dialog);
        // This window is shown without waiting for it, so it has to delete itself on closing; the
        // dialog path below releases its picker explicitly.
        w->setAttribute(Qt::WA_DeleteOnClose);
        w->resize(460, 220);
        w->show();
        return false;
    }
    const int result = dialogs::run_modal(dialog);
    // The choice is copied out of the dialog before the dialog is released.
    const QVariant chosen = dialog->property(keys::contract::kSelectedPatientProperty);
    dialog->deleteLater();
    if (result != QDialog::Accepted || !chosen.isValid())
        return false;
    // The picker may deliver a QJsonObject or a variant map. Any other type converts to an empty
    // map, which leaves the number empty and ends the assignment below.
    QJsonObject patient;
    if (chosen.metaType() == QMetaType::fromType<QJsonObject>())
        patient = chosen.value<QJsonObject>();
    else
        patient = QJsonObject::fromVariantMap(chosen.toMap());
    const QString patnum = json_text(patient.value(QStringLiteral("patnum"))).trimmed();
    const QString id = id_of(submission);
    if (patnum.isEmpty() || id.isEmpty())
        return false;
    // Checked a second time because the picker was open since the first check, and another write
    // could have started in the meantime.
    if (writing())
        return false;
    write(
        [id, patnum] {
            servcon::ApiReply r =
                servcon::patch(QStringLiteral("forms/submissions/") + encode_segment(id) + QStringLiteral("/assign"),
                               encode_segment(patnum) + QLatin1Char('/'));
            if (!r.ok && r.http_status == 404) {
                // Not found is the form or the patient: the list read again
                // tells. A form deleted meanwhile is said in German.
                const ListRead now = read_list(QStringLiteral("forms/submissions/unassigned/all"));
                // Starts as true when the second read failed, so the form is called deleted only
                // if a proper list lacks its id. For id 7, a list with 4 and 9 sets gone; a list
                // containing 7 keeps the server's own error, as the form still exists. r.ok stays
                // false either way, so write treats both as refused.
                bool listed = !now.answered || now.broken;
                for (const QJsonValue& v : now.list)
                    listed = listed || id_of(v.toObject()) == id;
                if (!listed)
                    r.value = QJsonObject{
                        {QStringLiteral("error"),
                         quendal::tr("Das Formular wurde inzwischen an einem anderen Arbeitsplatz gelöscht.")},
                        {QStringLiteral("gone"), true}};
            }
            return r;
        },
        [](const servcon::ApiReply& r) { return r.ok; },
        quendal::tr("Formular wurde Patient {0} zugeordnet.").replace(QStringLiteral("{0}"), patnum),
        quendal::tr("Zuordnung konnte nicht gespeichert werden."));
    return true;
}

} // namespace quendal::forms
