/*
 * Edits one patient's master data in a dialog: the record is handed in or read on a worker, shown
 * in the fields, and a save sends the differences from it. A read ends in take_record, which
 * decides whether saving is possible; save validates, works out the changes and passes them to
 * edit_, whose outcome comes back to finish_save. record_ is the baseline that filling, validation
 * and the unsaved-input check compare with, so while the dialog stays open it has to change
 * together with the fields. Once done_ is set, save does nothing and closing asks nothing.
 */
#include "patient/window/edit_patient.h"

#include "core/ui/load_slot.h"

#include "core/shell/appearance.h"
#include "core/clock.h"
#include "core/edit/open_editors.h"
#include "core/edit/record_edit.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/patient_record.h"
#include "core/net/servcon.h"
#include "core/net/shared_reads.h"
#include "core/net/urlcodec.h"
#include "core/ui/unsaved_input.h"
#include "core/wheel_guard.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

namespace quendal {

using patient_record::clean;

namespace {

// Suggestions only: the title box is editable, so a stored or typed title need not be among them.
const char* const kTitles[] = {"", "Dr.", "Dr. med.", "Prof.", "Prof. Dr.", "Prof. Dr. med."};
// Label shown and code stored. The code becomes the item's data, which fill searches and entries
// sends; the label itself is never sent.
const std::pair<const char*, const char*> kGenders[] = {
    {"–", ""}, {"männlich", "1"}, {"weiblich", "2"}, {"divers", "D"}, {"unbestimmt", "X"}, {"unbekannt", "0"},
};

bool mail_complete(const QString& mail)
{
    static const QRegularExpression form(QStringLiteral("^[^\\s@]+@([^\\s@]+)\\z"));
    const auto m = form.match(mail);
    if (!m.hasMatch())
        return false;
    // A dot inside the domain, with neither side of it empty.
    const QString domain = m.captured(1);
    // The search starts at index 1, so a dot in first place is not found: for ".de" the result is
    // -1 and the address counts as incomplete.
    const qsizetype dot = domain.indexOf(QLatin1Char('.'), 1);
    return dot > 0 && dot < domain.size() - 1;
}

QString error_colour(bool dark)
{
    return dark ? QStringLiteral("#f87171") : QStringLiteral("#dc2626");
}

} // namespace

// build has to run before the record is taken or read, since both paths use the widgets it
// creates. With a record given nothing is read, and the dialog is filled before it is first shown.
EditPatient::EditPatient(const QString& patnum, QWidget* parent, const std::optional<QJsonObject>& record)
    : QDialog(parent), patnum_(patnum.trimmed()), dark_(appearance::is_dark())
{
    setWindowTitle(quendal::tr("{app} – Patient bearbeiten"));
    setFixedWidth(620);
    build();
    guard_wheel(this);
    if (record)
        take_record(*record, {});
    else
        read_record();
}

void EditPatient::read_record()
{
    // On a worker: the window opens at once, its fields off until the
    // record is there (nothing typed meanwhile is overwritten).
    set_fields_enabled(false);
    // The save button is not in fields_, so it is switched off separately; take_record decides
    // whether it comes back on.
    save_->setEnabled(false);
    slot_->loading();
    // The number is copied into the reading lambda, so that part uses no member of the dialog
    // while it runs on the worker.
    read_newest<shared::PatientRead>(
        this, reads_, [n = patnum_] { return shared::read_patient(n); },
        [this](const shared::PatientRead& read) { take_record(read.record, read.error); });
}

void EditPatient::set_fields_enabled(bool on)
{
    for (QWidget* w : std::as_const(fields_))
        w->setEnabled(on);
}

void EditPatient::take_record(const QJsonObject& record, const QString& read_error)
{
    // Only the server's "no such patient" is one; a read that failed says
    // why with "Erneut laden", and nothing can be saved over a record never
    // read.
    record_ = record;
    // A record counts as found only with a patient number that is not blank. save and
    // has_unsaved_input both stop at found_, so without it nothing is sent and closing never asks.
    found_ = record_.contains(QStringLiteral("patnum")) && !clean(record_.value(QStringLiteral("patnum"))).isEmpty();
    // From here on the record's own spelling of the number is used, in the header, the request
    // path and the announcement after a save.
    if (found_)
        patnum_ = clean(record_.value(QStringLiteral("patnum")));
    fill();
    set_fields_enabled(true);
    // The error is tested before found_: a failed read that brings an empty record would otherwise
    // be reported as a patient missing from the database.
    if (!read_error.isEmpty()) {
        save_->setEnabled(false);
        slot_->failed(read_error);
        show_message(QString(), false);
    } else if (!found_) {
        slot_->done();
        save_->setEnabled(false);
        show_message(QStringLiteral("Dieser Patient ist nicht in der Datenbank."), true);
    } else {
        slot_->done();
        save_->setEnabled(true);
        show_message(QString(), false);
        // The changes are reckoned against the record itself (the entries
        // carry no form of their own), so the window's values stay empty.
        edit_.open(record_, {});
    }
    // Needed when the record arrives after the window was shown: the fields were disabled then,
    // and a disabled widget takes no focus. For a record given to the constructor the dialog is
    // still hidden, and setVisible places the cursor instead.
    if (isVisible())
        if (QLineEdit* name = line(QStringLiteral("name"))) {
            name->setFocus();
            name->setCursorPosition(int(name->text().size()));
        }
}

// Gives the line edit behind a key; for the title that is the one inside the combo box. Keys of
// other widgets and unknown keys give null, so only keys that build creates as line edits may be
// used without a test.
QLineEdit* EditPatient::line(const QString& key) const
{
    if (key == QLatin1String("title"))
        return title_->lineEdit();
    return qobject_cast<QLineEdit*>(fields_.value(key));
}

void EditPatient::build()
{
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(20, 16, 20, 16);
    header_ = new QLabel(this);
    header_->setTextFormat(Qt::PlainText);
    header_->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: 600;"));
    info_ = new QLabel(this);
    info_->setTextFormat(Qt::PlainText);
    info_->setStyleSheet(QStringLiteral("font-size: 12px;"));
    root->addWidget(header_);
    root->addWidget(info_);

    QGridLayout* grid = nullptr;
    int row = 0, col = 0;
    // Starts a headed block with its own grid and resets row and col. It must be called before the
    // first add, because grid is null until then.
    const auto section = [&](const char* heading) {
        auto* head = new QHBoxLayout();
        auto* text = new QLabel(QString::fromUtf8(heading).toUpper(), this);
        text->setStyleSheet(QStringLiteral("font-size: 11px; font-weight: 600; letter-spacing: 1px;"));
        auto* line = new QFrame(this);
        line->setFrameShape(QFrame::HLine);
        line->setFrameShadow(QFrame::Plain);
        line->setStyleSheet(QStringLiteral("color: rgba(128, 128, 128, 0.4);"));
        head->addWidget(text);
        head->addWidget(line, 1);
        root->addSpacing(8);
        root->addLayout(head);
        grid = new QGridLayout();
        grid->setHorizontalSpacing(10);
        grid->setVerticalSpacing(2);
        // Twelve equal columns in every section, so that spans line up from one block to the next.
        for (int c = 0; c < 12; ++c)
            grid->setColumnStretch(c, 1);
        root->addLayout(grid);
        row = 0;
        col = 0;
    };
    // Places a label with its field below it, so each line of fields takes two grid rows. Titel 3,
    // Vorname 4 and Name 5 fill the 12 columns; Geschlecht with 3 would reach 15, so it moves to
    // row 2, column 0. The key registered here is what line, mark and the record's fields go by.
    const auto add = [&](const char* label, const QString& key, QWidget* w, int span) {
        if (col + span > 12) {
            row += 2;
            col = 0;
        }
        grid->addWidget(new QLabel(QString::fromUtf8(label), this), row, col, 1, span);
        grid->addWidget(w, row + 1, col, 1, span);
        col += span;
        fields_.insert(key, w);
        labels_.insert(key, QString::fromUtf8(label));
    };
    // A length of 0 leaves the line edit's own limit in place.
    const auto edit = [&](int max_length = 0) {
        auto* e = new QLineEdit(this);
        if (max_length > 0)
            e->setMaxLength(max_length);
        return e;
    };

    section("Person");
    title_ = new QComboBox(this);
    title_->setEditable(true);
    // Pressing Enter on a typed title must not add it to the list of suggestions.
    title_->setInsertPolicy(QComboBox::NoInsert);
    for (const char* t : kTitles)
        title_->addItem(QString::fromUtf8(t));
    title_->lineEdit()->setMaxLength(20);
    add("Titel", QStringLiteral("title"), title_, 3);
    add("Vorname", QStringLiteral("prename"), edit(), 4);
    add("Name", QStringLiteral("name"), edit(), 5);
    gender_ = new QComboBox(this);
    for (const auto& [label, code] : kGenders)
        gender_->addItem(QString::fromUtf8(label), QString::fromLatin1(code));
    add("Geschlecht", QStringLiteral("gender"), gender_, 3);
    QLineEdit* birthday = edit();
    birthday->setPlaceholderText(quendal::tr("TT.MM.JJJJ"));
    add("Geburtsdatum", QStringLiteral("birthday"), birthday, 4);
    QLineEdit* nationality = edit(20);
    nationality->setPlaceholderText(quendal::tr("z. B. D"));
    add("Nationalität", QStringLiteral("nationality"), nationality, 5);

    section("Versicherung");
    add("Krankenversicherung", QStringLiteral("insurance"), edit(), 12);

    section("Anschrift");
    add("Straße und Hausnummer", QStringLiteral("street"), edit(), 7);
    add("PLZ und Ort", QStringLiteral("location"), edit(), 5);

    section("Kontakt");
    add("Telefon", QStringLiteral("phone"), edit(), 6);
    add("Mobil", QStringLiteral("mobil"), edit(), 6);
    add("Fax", QStringLiteral("fax"), edit(), 6);
    add("E-Mail", QStringLiteral("mail"), edit(), 6);

    section("Sonstiges");
    desc_ = new QPlainTextEdit(this);
    desc_->setMinimumHeight(48);
    desc_->setMaximumHeight(76);
    // Tab moves on to the rating instead of putting a tab character into the remark.
    desc_->setTabChangesFocus(true);
    add("Bemerkung", QStringLiteral("desc"), desc_, 9);
    rating_ = new QComboBox(this);
    // The number is stored as item data as well as text, since fill looks it up and entries reads
    // it as an int.
    for (int i = 0; i <= 5; ++i)
        rating_->addItem(QString::number(i), i);
    add("Bewertung", QStringLiteral("rating"), rating_, 3);

    slot_ = new LoadSlot(this);
    root->addWidget(slot_);
    // Retrying runs the whole read again, including switching the fields off until the answer.
    connect(slot_, &LoadSlot::retry, this, &EditPatient::read_record);

    auto* footer = new QHBoxLayout();
    message_ = new QLabel(this);
    message_->setTextFormat(Qt::PlainText);
    message_->setWordWrap(true);
    footer->addWidget(message_, 1);
    cancel_ = new QPushButton(quendal::tr("Abbrechen"), this);
    save_ = new QPushButton(quendal::tr("Speichern"), this);
    // Enter in a line edit triggers save. Cancel gives up autoDefault so that it does not become
    // the default button when it has the focus.
    save_->setDefault(true);
    save_->setAutoDefault(true);
    cancel_->setAutoDefault(false);
    save_->setStyleSheet(QStringLiteral("QPushButton { background: #6366f1; color: white; border: none;"
                                        " border-radius: 6px; padding: 6px 16px; }"
                                        "QPushButton:disabled { background: #a5a6f6; }"));
    footer->addWidget(cancel_);
    footer->addWidget(save_);
    root->addSpacing(8);
    root->addLayout(footer);
    connect(cancel_, &QPushButton::clicked, this, &EditPatient::reject);
    connect(save_, &QPushButton::clicked, this, &EditPatient::save);

    setStyleSheet(QStringLiteral("QLineEdit:focus, QComboBox:focus, QPlainTextEdit:focus { border: 1px solid #6366f1; }"));

    // These are the four fields validate can mark. textEdited fires for typing only, so the red
    // border goes as soon as the user corrects the field, while setText in fill does not touch it.
    for (const char* key : {"prename", "name", "birthday", "mail"}) {
        const QString k = QString::fromLatin1(key);
        connect(line(k), &QLineEdit::textEdited, this, [this, k] { mark(k, false); });
    }
    // textChanged, unlike textEdited, also fires for setText, so the header follows both typing
    // and filling.
    for (const char* key : {"prename", "name", "birthday"})
        connect(line(QString::fromLatin1(key)), &QLineEdit::textChanged, this, &EditPatient::update_header);
    connect(title_, &QComboBox::currentTextChanged, this, &EditPatient::update_header);
}

// The stored birthday in the form the field shows. fill writes it, and validate and
// has_unsaved_input compare with it, so an untouched field counts as unchanged even if the stored
// value is not a readable date.
QString EditPatient::birthday_shown() const
{
    return patient_record::format_birthday(QJsonValue(clean(record_.value(QStringLiteral("birthday")))),
                                           clock().today());
}

// Puts record_ into the fields and replaces whatever was typed. Gender, birthday and rating are
// handled after the loop because they need a code lookup or formatting.
void EditPatient::fill()
{
    for (const QString& key : patient_record::text_fields()) {
        const QString v = clean(record_.value(key));
        if (key == QLatin1String("desc"))
            desc_->setPlainText(v);
        else if (key == QLatin1String("title"))
            title_->setEditText(v);
        else if (QLineEdit* e = line(key))
            e->setText(v);
    }
    const QString code = patient_record::gender_code(record_.value(QStringLiteral("gender")));
    int g = gender_->findData(code);
    // A stored code outside the list gets an entry of its own, so that it stays selected and an
    // unrelated save does not change the gender.
    if (g < 0) {
        gender_->addItem(code, code);
        g = gender_->count() - 1;
    }
    gender_->setCurrentIndex(g);
    line(QStringLiteral("birthday"))->setText(birthday_shown());
    const int rating = patient_record::rating_value(record_.value(QStringLiteral("rating")));
    int r = rating_->findData(rating);
    // The same for ratings: if the value is 7, findData gives -1, "7" is appended after the six
    // entries 0 to 5 and index 6 is selected.
    if (r < 0) {
        rating_->addItem(QString::number(rating), rating);
        r = rating_->count() - 1;
    }
    rating_->setCurrentIndex(r);
    update_header();
}

// Builds the header from what is in the fields now, not from record_. Blank parts are dropped, so
// "Dr.", "Anna" and an empty name give "Dr. Anna", and with all three blank it reads "Patient".
// The age appears only while the birthday reads as a date.
void EditPatient::update_header()
{
    QStringList parts;
    for (const QString& v : {title_->currentText(), line(QStringLiteral("prename"))->text(),
                             line(QStringLiteral("name"))->text()})
        if (const QString c = clean(v); !c.isEmpty())
            parts << c;
    header_->setText(parts.isEmpty() ? QStringLiteral("Patient") : parts.join(QLatin1Char(' ')));
    QString info = QStringLiteral("Patientennummer %1").arg(patnum_);
    const auto reading = patient_record::parse_birthday(line(QStringLiteral("birthday"))->text(), clock().today());
    if (reading.date)
        if (const QString age = patient_record::age_text(*reading.date, clock().today()); !age.isEmpty())
            info += QStringLiteral("  ·  ") + age;
    info_->setText(info);
}

// The fields as typed, without cleaning. Each key of text_fields other than "desc" must have a
// line edit created in build, since its pointer is used without a test.
QJsonObject EditPatient::entries() const
{
    QJsonObject e;
    for (const QString& key : patient_record::text_fields()) {
        if (key == QLatin1String("desc"))
            e.insert(key, desc_->toPlainText());
        else
            e.insert(key, line(key)->text());
    }
    e.insert(QStringLiteral("gender"), gender_->currentData().toString());
    e.insert(QStringLiteral("birthday"), line(QStringLiteral("birthday"))->text());
    e.insert(QStringLiteral("rating"), rating_->currentData().toInt());
    return e;
}

// Compares the entries with record_. An empty object means there is nothing to send; save then
// closes at once, and has_unsaved_input goes on to look at the birthday.
QJsonObject EditPatient::pending_changes() const
{
    return patient_record::changes(record_, entries(), clock().today());
}

// Sets or clears the error border of one field; an unknown key is ignored. Clearing empties the
// widget's own style sheet, which lets the dialog's focus style apply again.
void EditPatient::mark(const QString& key, bool on)
{
    QWidget* w = fields_.value(key);
    if (!w)
        return;
    if (on) {
        if (!marked_.contains(key))
            marked_.append(key);
        w->setStyleSheet(QStringLiteral("border: 1px solid %1;").arg(error_colour(dark_)));
    } else {
        marked_.removeAll(key);
        w->setStyleSheet(QString());
    }
}

void EditPatient::show_message(const QString& text, bool error)
{
    message_->setText(text);
    message_->setStyleSheet(error ? QStringLiteral("color: %1;").arg(error_colour(dark_)) : QString());
}

// Collects all failures before marking, so every wrong field is marked at once. The order of the
// tests matters: the first failure supplies the message and gets the focus. With an empty name and
// an incomplete address, the text asks for the name, adds the hint about the other fields, and the
// cursor goes to the name.
bool EditPatient::validate()
{
    struct Failure {
        QString key;
        QString text;
    };
    QList<Failure> failures;
    if (clean(line(QStringLiteral("prename"))->text()).isEmpty())
        failures.append({QStringLiteral("prename"), QStringLiteral("Bitte den Vornamen eintragen.")});
    if (clean(line(QStringLiteral("name"))->text()).isEmpty())
        failures.append({QStringLiteral("name"), QStringLiteral("Bitte den Namen eintragen.")});
    const QString birthday = line(QStringLiteral("birthday"))->text();
    // Only a changed birthday is checked, so an unreadable one already stored does not block
    // saving other fields. Emptying the field is refused with its own message.
    if (birthday != birthday_shown()) {
        const auto r = patient_record::parse_birthday(birthday, clock().today());
        if (r.empty)
            failures.append({QStringLiteral("birthday"),
                             QStringLiteral("Das Geburtsdatum lässt sich nicht leeren – bitte ein Datum eintragen.")});
        else if (!r.date)
            failures.append({QStringLiteral("birthday"), r.error});
    }
    const QString mail = clean(line(QStringLiteral("mail"))->text());
    // The mail address may be empty, and a stored one that was not changed passes even if it is
    // incomplete.
    if (!mail.isEmpty() && mail != clean(record_.value(QStringLiteral("mail"))) && !mail_complete(mail))
        failures.append({QStringLiteral("mail"), QStringLiteral("Die E-Mail-Adresse ist nicht vollständig.")});

    // Old marks are cleared first, so a field corrected since the last attempt does not stay red.
    for (const QString& key : {QStringLiteral("prename"), QStringLiteral("name"), QStringLiteral("birthday"),
                               QStringLiteral("mail")})
        mark(key, false);
    if (failures.isEmpty())
        return true;
    for (const Failure& f : failures)
        mark(f.key, true);
    QString text = failures.first().text;
    if (failures.size() > 1)
        text += QStringLiteral(" Bitte auch die anderen markierten Felder prüfen.");
    show_message(text, true);
    fields_.value(failures.first().key)->setFocus();
    return false;
}

void EditPatient::save()
{
    // Stops a second save while one is running, and any save without a found record or after the
    // dialog is finished.
    if (done_ || !found_ || edit_.saving())
        return;
    if (!validate())
        return;
    QJsonObject changes = pending_changes();
    // Nothing changed: the dialog closes as accepted, with no request, no saved signal and no
    // announcement.
    if (changes.isEmpty()) {
        done_ = true;
        accept();
        return;
    }
    save_->setEnabled(false);
    show_message(QStringLiteral("Speichere …"), false);
    // Encoded once and copied into both route lambdas, so that they do not refer to the dialog
    // when they run.
    const QString path = encode_segment(patnum_);
    edit::Route route;
    route.read = [path] {
        return servcon::send_request("GET", QStringLiteral("patientnum/") + path).expect(servcon::Expect::Object);
    };
    route.write = [path](const QJsonObject& body) {
        return servcon::send_request("PATCH", QStringLiteral("patient/") + path, body);
    };
    // The server resets a rating the body leaves out: the one stored now.
    route.complete = [](QJsonObject& body, const QJsonObject& fresh) {
        if (!body.contains(QStringLiteral("rating")))
            body.insert(QStringLiteral("rating"), patient_record::rating_value(fresh.value(QStringLiteral("rating"))));
    };
    // On a worker: the window stays usable, its save button off until the
    // answer; a second click meanwhile sends nothing.
    edit_.open(record_, {});
    // What is sent is what is shown: the fields are held until the answer,
    // so a save that closes the editor takes nothing typed meanwhile.
    unsaved::hold_input(this, true);
    // The dialog may be destroyed before the answer comes; the pointer is then null and the
    // outcome is dropped.
    QPointer<EditPatient> self(this);
    edit_.save_async(this, changes, route, labels_, [self](const edit::Outcome& out) {
        if (self)
            self->finish_save(out);
    });
}

// Takes the outcome of save_async. Input and save button are released first, whatever the result,
// so every branch that returns leaves a dialog that can be used again. Only Saved and Unchanged go
// on to the end and close it.
void EditPatient::finish_save(const edit::Outcome& out)
{
    unsaved::hold_input(this, false);
    save_->setEnabled(true);
    switch (out.result) {
    case edit::Result::Saved:
    case edit::Result::Unchanged:
        break;
    // The new record becomes the baseline and fill shows it at once; without fill, the old field
    // values would count as changes against the new record.
    case edit::Result::Reload:
        record_ = out.record;
        fill();
        show_message(QString(), false);
        return;
    // The dialog stays open with the typed values; only the "Speichere …" message is taken away.
    case edit::Result::Cancelled:
    case edit::Result::Deleted:
        show_message(QString(), false);
        return;
    case edit::Result::Unknown: // maybe stored: never "nicht gespeichert"
        show_message(out.reply.error(), true);
        return;
    case edit::Result::Failed:
        show_message(QStringLiteral("Nicht gespeichert: Der Server hat die Änderung nicht angenommen oder ist nicht "
                                    "erreichbar. Die Eingaben stehen noch da – bitte noch einmal versuchen."),
                     true);
        return;
    }
    const QJsonObject answer = out.reply.value.toObject();
    // The server's answer is used as the stored record only if it carries a patient number;
    // otherwise the record from the outcome is used.
    const QJsonObject stored = answer.contains(QStringLiteral("patnum")) ? answer : out.record;
    record_ = stored;
    // Set before the signal, so a receiver that closes the dialog or asks for unsaved input is not
    // met with the discard question.
    done_ = true;
    Q_EMIT saved(stored);
    edit::announce(QStringLiteral("patient:") + patnum_, stored);
    accept();
}

// The birthday is looked at separately: text that differs from the one shown but gives no date is
// still something typed, even where pending_changes does not report it.
bool EditPatient::has_unsaved_input() const
{
    if (done_ || !found_)
        return false;
    if (!pending_changes().isEmpty())
        return true;
    const QString birthday = line(QStringLiteral("birthday"))->text();
    return birthday != birthday_shown() && !patient_record::parse_birthday(birthday, clock().today()).date;
}

// Asks only if something would be lost. Agreeing sets done_, so a further close step does not ask
// a second time.
bool EditPatient::may_close()
{
    if (!has_unsaved_input())
        return true;
    if (!unsaved::ask_discard(this, quendal::tr("Patient bearbeiten")))
        return false;
    done_ = true;
    return true;
}

// The cancel button and the Escape key both arrive here.
void EditPatient::reject()
{
    if (may_close())
        QDialog::reject();
}

void EditPatient::closeEvent(QCloseEvent* event)
{
    if (may_close()) {
        // QDialog::closeEvent calls reject, which runs may_close again; with done_ set, that
        // second pass goes through without a question.
        done_ = true;
        QDialog::closeEvent(event);
    } else {
        event->ignore();
    }
}

void EditPatient::setVisible(bool visible)
{
    // QDialog gives its focus widget a tab focus when it shows, and a line
    // edit selects all on that: the first key typed would replace the name.
    // So the cursor goes to the end only after the dialog's own showing.
    QDialog::setVisible(visible);
    if (!visible)
        return;
    // While a read is still running the name field is disabled and takes no focus; take_record
    // then repeats this step when the record arrives.
    if (QLineEdit* name = line(QStringLiteral("name"))) {
        name->setFocus();
        name->deselect();
        name->setCursorPosition(int(name->text().size()));
    }
}

} // namespace quendal
