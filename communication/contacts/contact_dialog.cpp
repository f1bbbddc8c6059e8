/*
 * Lets a user enter or edit one contact, fill it from a picture of a business card or letter, and
 * save it to the server. The form widgets hold the working state: data() turns them into JSON,
 * while load() and apply_reading() write into them. A save validates first, looks for duplicates
 * when the contact is new, then creates or patches the record and emits saved before closing.
 * Readings, duplicate checks and saves run one at a time behind busy_, and each carries a token
 * from jobs_ so that an answer arriving after done() is ignored.
 */
#include "communication/contacts/contact_dialog.h"
#include "core/edit/create_once.h"

#include "communication/contacts/contact_api.h"
#include "communication/contacts/star_rating.h"
#include "core/ui/screen_fit.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/shell/appearance.h"
#include "core/ui/dialogs.h"

#include <QApplication>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace quendal {

namespace {

// The leading empty entry is what a new contact shows and lets the user clear a title again. The
// box is editable, so titles outside this list can be typed as well.
const QStringList& title_choices()
{
    static const QStringList list{"", "Dr. med.", "Dr. med. dent.", "Prof. Dr. med.", "PD Dr. med.",
                                  "Dr.", "Dipl.-Psych.", "Dipl.-Med."};
    return list;
}

const QStringList& specialization_choices()
{
    static const QStringList list{
        "", "Allgemeinmedizin", "Innere Medizin", "Kardiologie", "Gastroenterologie", "Pneumologie",
        "Nephrologie", "Endokrinologie", "Hämatologie/Onkologie", "Rheumatologie", "Chirurgie",
        "Orthopädie/Unfallchirurgie", "Gynäkologie", "Urologie", "Dermatologie", "HNO", "Augenheilkunde",
        "Neurologie", "Psychiatrie", "Psychotherapie", "Pädiatrie", "Radiologie", "Nuklearmedizin",
        "Labormedizin", "Pathologie", "Anästhesie/Schmerztherapie", "Zahnmedizin", "Physiotherapie",
        "Apotheke", "Pflegedienst", "Krankenhaus", "Krankenkasse", "Sonstiges"};
    return list;
}

// These names must match the ones build() forms by adding "_privat" to the business fields. They
// decide when the collapsed private section has to open: after loading, after a reading and when
// validation rejects one of them.
const QStringList& private_fields()
{
    static const QStringList list{"street_privat", "location_privat", "phone_privat",
                                  "mobil_privat",  "fax_privat",      "email_privat"};
    return list;
}

// Looked up at the moment a field is marked, so a field that is already marked keeps its colour if
// the appearance changes afterwards.
QString mark_colour()
{
    return appearance::is_dark() ? QStringLiteral("#4a3f12") : QStringLiteral("#fff3c4");
}

// Supplies the middle of the sentence apply_reading() shows, as in "3 Felder mit dem Bildmodell
// gelesen. …". The constructor passes "regeln" for a prefill; an unknown engine gives an empty
// string.
QString engine_text(const QString& engine)
{
    if (engine == QLatin1String("extern"))
        return quendal::tr("mit dem Bildmodell gelesen");
    if (engine == QLatin1String("lokal"))
        return quendal::tr("auf dem Praxis-Server gelesen");
    if (engine == QLatin1String("regeln"))
        return quendal::tr("aus dem erkannten Text übernommen");
    return {};
}

// Returns a frame without a parent; adding it to a layout gives it one. The grid reference is
// redirected to the new card's grid, which is why build() can reuse a single pointer for one card
// after another, as long as it fills each card before making the next.
QFrame* card(const QString& heading, QGridLayout*& grid)
{
    auto* frame = new QFrame;
    frame->setObjectName(QStringLiteral("contactCard"));
    frame->setFrameShape(QFrame::StyledPanel);
    auto* box = new QVBoxLayout(frame);
    if (!heading.isEmpty()) {
        auto* title = new QLabel(heading);
        QFont f = title->font();
        f.setBold(true);
        title->setFont(f);
        box->addWidget(title);
    }
    grid = new QGridLayout;
    box->addLayout(grid);
    return frame;
}

} // namespace

// Tries the most specific explanation first and falls back step by step to the bare status number.
// No status at all means that nothing came back, so the body is not looked at.
QString save_failure_reason(const std::optional<int>& status, const QByteArray& body)
{
    if (!status)
        return quendal::tr("keine Antwort");
    // A body that is not a JSON object, such as an HTML error page, yields an undefined detail
    // here. It passes all the branches below and ends at the status number, for example "502".
    const QJsonValue detail = QJsonDocument::fromJson(body).object().value(QStringLiteral("detail"));
    if (detail.isString() && !detail.toString().isEmpty())
        return detail.toString();
    if (detail.isArray()) {
        QStringList entries;
        for (const QJsonValue& v : detail.toArray()) {
            const QJsonObject e = v.toObject();
            QStringList loc;
            const QJsonArray parts = e.value(QStringLiteral("loc")).toArray();
            // Starts at 1 to leave out the first part of the location. With loc ["body", "phones",
            // 0] and msg "ungültig" the entry becomes "phones.0: ungültig"; numeric parts need
            // their own conversion because toString() on a JSON number returns an empty string.
            for (int i = 1; i < parts.size(); ++i)
                loc << (parts.at(i).isDouble() ? QString::number(parts.at(i).toInteger()) : parts.at(i).toString());
            entries << loc.join(QLatin1Char('.')) + QStringLiteral(": ") + e.value(QStringLiteral("msg")).toString();
        }
        return entries.join(QStringLiteral("; "));
    }
    // QJsonDocument can only hold an array or an object, so the value is wrapped in an array and
    // the outer brackets are cut off again: {"a":1} is written as [{"a":1}] and returned as
    // {"a":1}.
    if (!detail.isUndefined() && !detail.isNull())
        return QString::fromUtf8(QJsonDocument(QJsonArray{detail}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
    return QString::number(*status);
}

// Status 0 stands for a request without an HTTP answer. The unanswered case has to be tested
// first, since the plain status test after it would swallow it and lose the request layer's own
// text.
QString save_failure_reason(const servcon::ApiReply& reply)
{
    if (reply.http_status == 0 && reply.unanswered) // looked for after no answer: not there
        return reply.error();
    if (reply.http_status == 0)
        return quendal::tr("keine Antwort");
    if (reply.http_status >= 400)
        return save_failure_reason(reply.http_status, reply.raw);
    return reply.error(); // a 2xx that is not the server's record
}

// The order matters: id_ decides the heading in build(), and build() must have created the widgets
// before anything is loaded, watched or prefilled. Only a numeric id switches to editing; without
// one the given contact is not loaded into the fields and saving creates a new record.
ContactDialog::ContactDialog(QWidget* parent, const QJsonObject& contact, const QJsonObject& prefill)
    : unsaved::InputDialog(parent), contact_(contact)
{
    if (contact.value(QStringLiteral("id")).isDouble())
        id_ = contact.value(QStringLiteral("id")).toInteger();
    const QString heading = id_ ? quendal::tr("Kontakt bearbeiten") : quendal::tr("Kontakt erstellen");
    setWindowTitle(quendal::tr("{app} – ") + heading);
    setMinimumSize(fit_to_screen(QSize(720, 560), parent));
    resize(fit_to_screen(QSize(820, 780), parent));
    setAcceptDrops(true);
    build();
    if (id_) {
        load(contact);
        // Comes after load() because data() reads the widgets. Taken earlier, the starting state
        // would be all nulls and every filled field would look changed.
        edit_.open(contact, data());
    }
    // A reading handed in is input too: closing would lose it.
    watch_values([this] { return data(); });
    // Wrapped like a picture result so that prefilled fields get the same marking and info line.
    // When an existing contact is edited and its fields differ, the overwrite question can appear
    // here, before the dialog itself is shown.
    if (!prefill.isEmpty())
        apply_reading(QJsonObject{{QStringLiteral("contact"), prefill}, {QStringLiteral("engine"), "regeln"}});
    new QShortcut(QKeySequence(QStringLiteral("Ctrl+W")), this, this, &QDialog::reject);
    fields_.value(QStringLiteral("name"))->setFocus();
}

// Builds the form and fills the two maps the other methods rely on: fields_ from field name to
// input widget, and labels_ from field name to visible caption. Field names double as object names
// and as JSON keys, so renaming one changes what is loaded and saved.
void ContactDialog::build()
{
    auto* outer = new QVBoxLayout(this);
    auto* heading = new QLabel(id_ ? quendal::tr("Kontakt bearbeiten") : quendal::tr("Kontakt erstellen"));
    heading->setStyleSheet(QStringLiteral("font-size: 20px;"));
    outer->addWidget(heading);

    auto* drop = new QFrame;
    drop->setObjectName(QStringLiteral("dropZone"));
    drop->setStyleSheet(QStringLiteral("QFrame#dropZone { border: 1px dashed palette(mid); border-radius: 6px; }"));
    auto* drop_row = new QHBoxLayout(drop);
    auto* drop_hint = new QLabel(quendal::tr("Visitenkarte oder Briefkopf hierher ziehen – die Felder werden ausgefüllt."));
    drop_hint->setWordWrap(true);
    drop_row->addWidget(drop_hint, 1);
    auto* card_button = new QPushButton(quendal::tr("Visitenkarte …"));
    card_button->setObjectName(QStringLiteral("readCard"));
    card_button->setToolTip(quendal::tr("Foto oder Scan einer Visitenkarte lesen"));
    // Push buttons in a dialog are auto-default and take over the Enter key when they have the
    // focus. Switched off here and on the other secondary buttons, so Enter stays with the save
    // button.
    card_button->setAutoDefault(false);
    connect(card_button, &QPushButton::clicked, this, [this] { read_file(QStringLiteral("visitenkarte")); });
    auto* letter_button = new QPushButton(quendal::tr("Briefkopf …"));
    letter_button->setObjectName(QStringLiteral("readLetter"));
    letter_button->setToolTip(quendal::tr(
        "Absender aus einem Brief oder Briefpapier lesen (bleibt auf dem Praxis-Server, weil Briefe Patientendaten enthalten)"));
    letter_button->setAutoDefault(false);
    connect(letter_button, &QPushButton::clicked, this, [this] { read_file(QStringLiteral("brief")); });
    drop_row->addWidget(card_button);
    drop_row->addWidget(letter_button);
    outer->addWidget(drop);

    info_ = new QLabel;
    info_->setObjectName(QStringLiteral("infoLine"));
    info_->setWordWrap(true);
    // This line can show error text from a reading result, so it is displayed literally instead of
    // being interpreted as markup.
    info_->setTextFormat(Qt::PlainText);
    info_->hide();
    outer->addWidget(info_);
    hint_ = new QLabel;
    hint_->setObjectName(QStringLiteral("duplicateHint"));
    hint_->setWordWrap(true);
    // The duplicate hint is the opposite case: it uses bold text and line breaks, so
    // show_matches() has to escape each value it inserts.
    hint_->setTextFormat(Qt::RichText);
    hint_->hide();
    outer->addWidget(hint_);

    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    // textEdited fires for typing but not for setText(). A field filled by a reading therefore
    // keeps its mark until the user changes it by hand.
    auto line = [this](const QString& name, const QString& placeholder = {}) {
        auto* e = new QLineEdit;
        e->setObjectName(name);
        e->setPlaceholderText(placeholder);
        connect(e, &QLineEdit::textEdited, this, [this, name] { mark(name, false); });
        fields_.insert(name, e);
        return e;
    };
    // activated, too, reports only a user's choice and not setCurrentIndex(). An editable box
    // needs the second connection for typed text; a fixed one has no line edit, so lineEdit()
    // would be null there.
    auto choice = [this](const QString& name, const QStringList& items, bool editable) {
        auto* c = new QComboBox;
        c->setObjectName(name);
        c->setEditable(editable);
        c->addItems(items);
        connect(c, &QComboBox::activated, this, [this, name] { mark(name, false); });
        if (editable)
            connect(c->lineEdit(), &QLineEdit::textEdited, this, [this, name] { mark(name, false); });
        fields_.insert(name, c);
        return c;
    };
    // Each form row takes two grid rows, the caption above its input: row 2 uses grid rows 4 and
    // 5. The widget needs its object name before it gets here, because the caption is stored under
    // that name.
    auto put = [this](QGridLayout* g, int row, int col, const QString& label, QWidget* w, int span = 1) {
        labels_.insert(w->objectName(), label);
        g->addWidget(new QLabel(label), row * 2, col, 1, span);
        g->addWidget(w, row * 2 + 1, col, 1, span);
    };

    QGridLayout* g = nullptr;
    column->addWidget(card(quendal::tr("Person"), g));
    put(g, 0, 0, quendal::tr("Titel"), choice(QStringLiteral("title"), title_choices(), true));
    put(g, 0, 1, quendal::tr("Geschlecht"),
        choice(QStringLiteral("gender"), {"", "weiblich", "männlich", "divers"}, false));
    put(g, 1, 0, quendal::tr("Vorname"), line(QStringLiteral("prename")));
    put(g, 1, 1, quendal::tr("Name"), line(QStringLiteral("name")));
    put(g, 2, 0, quendal::tr("Geburtstag"), line(QStringLiteral("birthday"), quendal::tr("TT.MM.JJJJ")));

    column->addWidget(card(quendal::tr("Praxis / Einrichtung"), g));
    put(g, 0, 0, quendal::tr("Praxis, Klinik oder Einrichtung"), line(QStringLiteral("name_praxis")), 2);
    put(g, 1, 0, quendal::tr("Fachgebiet"), choice(QStringLiteral("specialization"), specialization_choices(), true));
    put(g, 1, 1, quendal::tr("Website"), line(QStringLiteral("web"), quendal::tr("www.…")));

    // Lays out the same six inputs for both address cards. The suffix keeps their names apart:
    // "phone" for the business card, "phone_privat" for the private one.
    auto address = [&](QGridLayout* grid, const QString& suffix) {
        put(grid, 0, 0, quendal::tr("Straße"), line(QStringLiteral("street") + suffix));
        put(grid, 0, 1, quendal::tr("PLZ und Ort"), line(QStringLiteral("location") + suffix));
        put(grid, 1, 0, quendal::tr("Telefon"), line(QStringLiteral("phone") + suffix));
        put(grid, 1, 1, quendal::tr("Fax"), line(QStringLiteral("fax") + suffix));
        put(grid, 2, 0, quendal::tr("Mobil"), line(QStringLiteral("mobil") + suffix));
        put(grid, 2, 1, quendal::tr("E-Mail"), line(QStringLiteral("email") + suffix));
    };
    column->addWidget(card(quendal::tr("Geschäftlich"), g));
    address(g, QString());

    private_toggle_ = new QToolButton;
    private_toggle_->setObjectName(QStringLiteral("privateToggle"));
    private_toggle_->setText(quendal::tr("Private Angaben"));
    private_toggle_->setCheckable(true);
    private_toggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    private_toggle_->setArrowType(Qt::RightArrow);
    column->addWidget(private_toggle_);
    private_card_ = card(QString(), g);
    address(g, QStringLiteral("_privat"));
    private_card_->hide();
    column->addWidget(private_card_);
    // Checking the button is all it takes to show the card and turn the arrow, so other methods
    // just call setChecked(true) when a private field needs to be seen.
    connect(private_toggle_, &QToolButton::toggled, this, [this](bool open) {
        private_card_->setVisible(open);
        private_toggle_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    });

    column->addWidget(card(quendal::tr("Notizen"), g));
    // Kept outside fields_, as is the rating. Both are handled separately in load() and data(),
    // and apply_reading() passes over them, so a reading neither fills nor marks them.
    desc_ = new QPlainTextEdit;
    desc_->setObjectName(QStringLiteral("desc"));
    desc_->setFixedHeight(72);
    desc_->setPlaceholderText(quendal::tr("z. B. Sprechzeiten, Durchwahl, Besonderheiten"));
    put(g, 0, 0, quendal::tr("Bemerkung"), desc_, 2);
    rating_ = new StarRating;
    put(g, 1, 0, quendal::tr("Bewertung"), rating_);
    // put() stores captions by object name, and the rating is given none here. The entry under
    // "rating" is added by hand to match the key data() uses.
    labels_.insert(QStringLiteral("rating"), quendal::tr("Bewertung"));
    column->addStretch();

    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setWidget(body);
    outer->addWidget(scroll, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* cancel = new QPushButton(quendal::tr("Abbrechen"));
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    save_ = new QPushButton(quendal::tr("Speichern"));
    save_->setObjectName(QStringLiteral("saveButton"));
    save_->setDefault(true);
    save_->setMinimumWidth(110);
    connect(save_, &QPushButton::clicked, this, &ContactDialog::save);
    buttons->addWidget(cancel);
    buttons->addWidget(save_);
    outer->addLayout(buttons);
}

// Gives null for an unknown name and for "rating", which has its own accessor, so callers have to
// test the result.
QWidget* ContactDialog::field(const QString& name) const
{
    if (name == QLatin1String("desc"))
        return desc_;
    return fields_.value(name);
}

// Trims, so a field holding only spaces counts as empty in every comparison made with it. Names
// not in fields_, including "desc" and "rating", also give an empty string.
QString ContactDialog::text_of(const QString& name) const
{
    QWidget* w = fields_.value(name);
    if (auto* e = qobject_cast<QLineEdit*>(w))
        return e->text().trimmed();
    if (auto* c = qobject_cast<QComboBox*>(w))
        return c->currentText().trimmed();
    return {};
}

void ContactDialog::set_text(const QString& name, const QString& value)
{
    QWidget* w = fields_.value(name);
    if (auto* e = qobject_cast<QLineEdit*>(w)) {
        e->setText(value);
    } else if (auto* c = qobject_cast<QComboBox*>(w)) {
        // MatchFixedString ignores case, so "dr. med." selects the entry "Dr. med." and takes on
        // the spelling of the list.
        int i = c->findText(value, Qt::MatchFixedString);
        // A fixed list cannot show a value it does not contain. The value is appended and selected
        // instead, otherwise a record with an unlisted gender would lose it at the next save. With
        // four entries the new one gets index 3 + 1 = 4.
        if (i < 0 && !c->isEditable()) {
            c->addItem(value);
            i = c->count() - 1;
        }
        if (i >= 0)
            c->setCurrentIndex(i);
        else
            c->setEditText(value);
    }
}

// Overwrites every input with the record, so a field the record leaves empty is cleared and typed
// text is replaced. The private section is opened when one of its fields has content, but never
// closed here.
void ContactDialog::load(const QJsonObject& record)
{
    for (const QString& name : fields_.keys())
        set_text(name, contacts::field_text(record, name));
    desc_->setPlainText(contacts::field_text(record, QStringLiteral("desc")));
    rating_->set_value(record.value(QStringLiteral("rating")).toVariant());
    for (const QString& name : private_fields())
        if (!text_of(name).isEmpty()) {
            private_toggle_->setChecked(true);
            break;
        }
}

// Each name from field_names() gets a key, so a cleared field appears as an explicit null instead
// of being absent. Saving, the comparison with the opened record and the search for a created
// contact all work on this form.
QJsonObject ContactDialog::data() const
{
    QJsonObject out;
    for (const QString& name : contacts::field_names()) {
        QString value;
        if (name == QLatin1String("desc"))
            value = desc_->toPlainText().trimmed();
        else if (name == QLatin1String("rating"))
            value = rating_->value() > 0 ? QString::number(rating_->value()) : QString();
        else
            value = text_of(name);
        // The string is only used to test for emptiness. The rating is inserted from the widget
        // again so that it stays a JSON number: 4 is stored as 4, not as "4".
        if (value.isEmpty())
            out.insert(name, QJsonValue::Null);
        else if (name == QLatin1String("rating"))
            out.insert(name, rating_->value());
        else
            out.insert(name, value);
    }
    return out;
}

// Unmarking a field that was not marked returns early, since this runs on each keystroke and
// resetting the style sheet would be wasted work. Names without a widget in fields_ are ignored,
// so marked_ holds only names that have one.
void ContactDialog::mark(const QString& name, bool on)
{
    QWidget* w = fields_.value(name);
    if (!w)
        return;
    if (on)
        marked_.insert(name);
    else if (!marked_.remove(name))
        return;
    w->setStyleSheet(on ? QStringLiteral("background: %1;").arg(mark_colour()) : QString());
}

bool ContactDialog::is_marked(const QString& name) const
{
    return marked_.contains(name);
}

void ContactDialog::show_info(const QString& text, bool warning)
{
    const bool dark = appearance::is_dark();
    const QString colour = warning ? (dark ? "#4a2f12" : "#fdf0e1") : (dark ? "#1f3a52" : "#e8f1fb");
    info_->setStyleSheet(QStringLiteral("background: %1; padding: 6px; border-radius: 4px;").arg(colour));
    info_->setText(text);
    info_->setVisible(!text.isEmpty());
}

// isHidden() tells whether the label itself was hidden. isVisible() would also be false while the
// dialog has not been shown yet, and the text would seem to be missing.
QString ContactDialog::info_text() const
{
    return info_->isHidden() ? QString() : info_->text();
}

QString ContactDialog::hint_text() const
{
    return hint_->isHidden() ? QString() : hint_->text();
}

// Works in two passes so that the user is asked at most once: the first collects the values that
// differ from the form, the second writes them. Suppose the name is "Meier", the phone is empty,
// and the reading brings "Müller" and a phone number. Answering no fills only the phone and
// returns 1; answering yes changes both and returns 2.
int ContactDialog::apply_reading(const QJsonObject& result)
{
    const QJsonObject found = result.value(QStringLiteral("contact")).toObject();
    QStringList take;
    bool differs = false;
    for (const QString& name : contacts::field_names()) {
        if (!fields_.contains(name))
            continue;
        const QString value = contacts::field_text(found, name).trimmed();
        // Empty values are skipped, so a reading can add or replace text but never erase it. Equal
        // values are skipped too and therefore stay unmarked and uncounted.
        if (value.isEmpty() || value == text_of(name))
            continue;
        if (!text_of(name).isEmpty())
            differs = true;
        take << name;
    }
    bool overwrite = true;
    if (differs)
        overwrite = msg::ask(this, windowTitle(),
                             quendal::tr("Einige Felder sind schon ausgefüllt. Mit den gelesenen Angaben überschreiben?") +
                                 QLatin1Char('\n') + quendal::tr("(Nein: nur leere Felder füllen)"),
                             QMessageBox::Yes);
    int changed = 0;
    for (const QString& name : take) {
        if (!overwrite && !text_of(name).isEmpty())
            continue;
        set_text(name, contacts::field_text(found, name).trimmed());
        mark(name, true);
        ++changed;
    }
    if (changed > 0) {
        QString text = QString::number(changed) + quendal::tr(" Felder ") +
                       engine_text(result.value(QStringLiteral("engine")).toString()) +
                       quendal::tr(". Gelb markierte bitte prüfen.");
        if (result.value(QStringLiteral("kept_local")).toBool())
            text += quendal::tr(" Das Bild sah nach einem Brief aus und blieb deshalb auf dem Praxis-Server.");
        show_info(text, false);
        // Without this, newly filled private fields could stay hidden in the collapsed section
        // although the message asks the user to check them.
        for (const QString& name : private_fields())
            if (marked_.contains(name))
                private_toggle_->setChecked(true);
    } else {
        show_info(quendal::tr("Keine neuen Angaben gefunden."), true);
    }
    // Runs even when no field changed. A result without matches removes an earlier hint and resets
    // hint_shown_, so the next save of a new contact looks for duplicates again.
    show_matches(result.value(QStringLiteral("matches")).toArray());
    return changed;
}

// Also sets hint_shown_, which tells save() that the user has already seen possible duplicates. At
// most three matches are listed, while any number above zero sets the flag.
void ContactDialog::show_matches(const QJsonArray& matches)
{
    hint_shown_ = !matches.isEmpty();
    if (matches.isEmpty()) {
        hint_->clear();
        hint_->hide();
        return;
    }
    const QString colour = appearance::is_dark() ? QStringLiteral("#4a2f12") : QStringLiteral("#fdf0e1");
    hint_->setStyleSheet(QStringLiteral("background: %1; padding: 6px; border-radius: 4px;").arg(colour));
    QString html = quendal::tr("Vielleicht schon im Adressbuch:").toHtmlEscaped();
    for (int i = 0; i < matches.size() && i < 3; ++i) {
        const QJsonObject m = matches.at(i).toObject();
        html += QStringLiteral("<br><b>") + m.value(QStringLiteral("label")).toString().toHtmlEscaped() +
                QStringLiteral("</b>");
        const QString praxis = m.value(QStringLiteral("praxis")).toString();
        if (!praxis.isEmpty())
            html += QStringLiteral(" (") + praxis.toHtmlEscaped() + QLatin1Char(')');
        QStringList why;
        for (const QJsonValue& w : m.value(QStringLiteral("why")).toArray())
            why << w.toString();
        html += QStringLiteral(" – ") + why.join(QStringLiteral(", ")).toHtmlEscaped();
    }
    hint_->setText(html);
    hint_->show();
}

// Validates, then takes one of two ways: directly to send_save(), or through a duplicate search on
// a worker first. The values are captured once in d, so what was checked is exactly what is sent.
void ContactDialog::save()
{
    if (busy_)
        return;
    const QJsonObject d = data();
    if (const auto problem = contacts::check(d)) {
        msg::warning(this, problem->message, windowTitle());
        // The section is opened before the focus is set, so the user can see the rejected field.
        if (private_fields().contains(problem->field))
            private_toggle_->setChecked(true);
        if (QWidget* w = field(problem->field))
            w->setFocus();
        return;
    }
    // An existing contact needs no duplicate search, and neither does one whose hint is already on
    // screen. This also means that after answering no to the question below, pressing save again
    // sends the contact without asking a second time.
    if (id_ || hint_shown_) {
        send_save(d);
        return;
    }
    set_busy(true);
    const quint64 token = jobs_.next();
    WorkerKeeper::instance().run<QJsonArray>(
        this, [d] { return contacts::contact_matches(d); },
        [this, token, d](QJsonArray found) {
            if (!jobs_.is_current(token))
                return;
            // The form is released before the question is asked, which removes the wait cursor and
            // lets the user work on after a no. send_save() makes it busy again.
            set_busy(false);
            if (!found.isEmpty()) {
                show_matches(found);
                if (!msg::ask(this, windowTitle(),
                              quendal::tr("Dieser Kontakt ist vielleicht schon im Adressbuch (siehe Hinweis oben). "
                                          "Trotzdem neu anlegen?")))
                    return;
            }
            send_save(d);
        });
}

// Requires id_ to be set, as it is dereferenced without a test; send_save() ensures that. The
// route's two functions capture the id by value and do not touch the dialog.
void ContactDialog::send_changes(const QJsonObject& d)
{
    set_busy(true);
    const quint64 token = jobs_.next();
    const qint64 id = *id_;
    edit::Route route;
    route.read = [id] {
        return servcon::send_request("GET", QStringLiteral("cont/%1").arg(id)).expect(servcon::Expect::Object);
    };
    route.write = [id](const QJsonObject& body) {
        return servcon::send_request("PATCH", QStringLiteral("contact/%1").arg(id), body).expect(servcon::Expect::Object);
    };
    edit_.save_async(this, d, route, labels_, [this, token, id](const edit::Outcome& o) {
        if (!jobs_.is_current(token))
            return;
        set_busy(false);
        switch (o.result) {
        case edit::Result::Saved:
        case edit::Result::Unchanged: {
            QJsonObject record = o.record;
            // Receivers of saved get the id in any case, whether or not the returned record
            // carries one.
            record.insert(QStringLiteral("id"), id);
            contact_ = record;
            Q_EMIT saved(record);
            accept();
            return;
        }
        // The form now shows the record from the outcome, and that becomes the new starting state.
        // load() has to run before open() for the same reason as in the constructor. The dialog
        // stays open, and a further save is measured against this record.
        case edit::Result::Reload:
            contact_ = o.record;
            load(o.record);
            edit_.open(o.record, data());
            return;
        case edit::Result::Failed:
            msg::critical(this, windowTitle(),
                          quendal::tr("Der Kontakt wurde nicht gespeichert:") + QLatin1Char('\n') +
                              save_failure_reason(o.reply));
            return;
        case edit::Result::Unknown: // it may have arrived: said so, what was typed stays
            msg::warning(this, o.reply.error(), windowTitle());
            return;
        case edit::Result::Cancelled:
        case edit::Result::Deleted:
            return; // what was typed stays
        }
    });
}

void ContactDialog::send_save(const QJsonObject& d)
{
    if (id_) {
        send_changes(d);
        return;
    }
    set_busy(true);
    const quint64 token = jobs_.next();
    // Made once: a creation without answer looks in the address book for
    // what was sent before it says anything.
    edit::Creation creation;
    creation.input = d;
    creation.write = [d](const QString&) {
        return servcon::send_request("POST", QStringLiteral("contact/"), d).expect(servcon::Expect::Object);
    };
    creation.find = [] { return servcon::send_request("GET", QStringLiteral("contacts/")).expect(servcon::Expect::Array); };
    // Passes all keys of d, so fields left empty take part in the comparison as nulls and not just
    // the filled ones.
    creation.matches = [d](const QJsonObject& listed) { return edit::same_values(listed, d, d.keys()); };
    edit::create_async(this, creation, [this, token, d](const edit::Created& made) {
        if (!jobs_.is_current(token))
            return;
        set_busy(false);
        if (made.result == edit::CreateResult::Unknown) {
            msg::warning(this, made.reply.error(), windowTitle());
            return;
        }
        // A page that is not the server's JSON confirms no save.
        if (made.result != edit::CreateResult::Created) {
            msg::critical(this, windowTitle(),
                          quendal::tr("Der Kontakt wurde nicht gespeichert:") + QLatin1Char('\n') +
                              save_failure_reason(made.reply));
            return;
        }
        // If the creation succeeded without a record in hand, the values that were sent are passed
        // on, so receivers of saved still get the contact's content.
        const QJsonObject record = made.record.isEmpty() ? d : made.record;
        Q_EMIT saved(record);
        accept();
    });
}

// Cancelling the file dialog returns before anything has changed. The worker receives copies of
// path, kind and id, and its answer comes back through finish_reading() only while the token is
// current.
void ContactDialog::read_file(const QString& kind, const QString& given)
{
    if (busy_)
        return;
    QString path = given;
    if (path.isEmpty()) {
        const QString title = kind == QLatin1String("brief") ? quendal::tr("Briefkopf") : quendal::tr("Visitenkarte");
        path = dialogs::open_file(this, title, QString(),
                                  quendal::tr("Fotos und Scans (*.jpg *.jpeg *.png *.heic *.webp *.pdf *.tif *.tiff)"));
        if (path.isEmpty())
            return;
    }
    show_info(quendal::tr("Wird gelesen …"), false);
    set_busy(true);
    const quint64 token = jobs_.next();
    const std::optional<qint64> id = id_;
    WorkerKeeper::instance().run<QJsonObject>(
        this, [path, kind, id] { return contacts::read_picture(path, kind, id); },
        [this, token](QJsonObject result) {
            if (!jobs_.is_current(token))
                return;
            set_busy(false);
            finish_reading(result);
        });
}

void ContactDialog::finish_reading(const QJsonObject& result)
{
    const QString error = result.value(QStringLiteral("error")).toString();
    // Covers three failures: an error text, an empty result, and an error key that is not a
    // string. For {"error": 500} the text is empty although the key exists, so the general message
    // is shown. In each case the fields and the duplicate hint stay as they were.
    if (!error.isEmpty() || result.isEmpty() || result.contains(QStringLiteral("error"))) {
        show_info(error.isEmpty() ? quendal::tr("Keine Antwort vom Server.") : error, true);
        return;
    }
    apply_reading(result);
}

// Stops at the first usable file, so of several dropped pictures just one is read. True means that
// the reading was handed to read_file(), not that it has finished.
bool ContactDialog::take_dropped(const QList<QUrl>& urls)
{
    for (const QUrl& url : urls) {
        if (!url.isLocalFile() || !contacts::readable_picture(url.toLocalFile()))
            continue;
        const QString path = url.toLocalFile();
        read_file(contacts::kind_for(path), path);
        return true;
    }
    return false;
}

// Qt delivers a drop only if the drag was accepted on entering, so this applies the same
// conditions as dropEvent().
void ContactDialog::dragEnterEvent(QDragEnterEvent* event)
{
    const QList<QUrl> urls = event->mimeData()->urls();
    const bool any = std::any_of(urls.begin(), urls.end(), [](const QUrl& u) {
        return u.isLocalFile() && contacts::readable_picture(u.toLocalFile());
    });
    if (any && !busy_)
        event->acceptProposedAction();
    else
        event->ignore();
}

void ContactDialog::dropEvent(QDropEvent* event)
{
    // busy_ is tested again because work may have started after the drag entered. The test comes
    // first, so a busy dialog does not take the file and reports the drop as ignored.
    if (!busy_ && take_dropped(event->mimeData()->urls()))
        event->acceptProposedAction();
    else
        event->ignore();
}

// Override cursors form a stack for the whole application, so each one set must be restored
// exactly once. The early return guarantees that, however often done() and the destructor call
// this. Disabling the direct children covers everything inside them, while the dialog itself stays
// enabled and its Ctrl+W shortcut can still call reject() during a job.
void ContactDialog::set_busy(bool on)
{
    if (busy_ == on)
        return;
    busy_ = on;
    // Disabled, but the window keeps painting while the worker runs.
    for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        child->setEnabled(!on);
    if (on)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    else
        QApplication::restoreOverrideCursor();
}

void ContactDialog::done(int result)
{
    // A running reading or save no longer reaches this dialog.
    jobs_.invalidate();
    // The answer that would normally end the busy state is now ignored, so the wait cursor has to
    // be taken back here.
    set_busy(false);
    QDialog::done(result);
}

// Covers destruction without done(), for instance when the parent is deleted during a job; the
// wait cursor would otherwise stay on for the whole application. The child widgets still exist at
// this point, so set_busy() can reach them.
ContactDialog::~ContactDialog()
{
    set_busy(false);
}

// Passes an empty contact, so id_ stays unset and saving creates a record. Because closing deletes
// the window, it must be allocated with new, and a pointer kept elsewhere is invalid after that.
AddContact::AddContact(QWidget* parent, const QJsonObject& prefill) : ContactDialog(parent, {}, prefill)
{
    setModal(false);
    setAttribute(Qt::WA_DeleteOnClose);
}

} // namespace quendal
