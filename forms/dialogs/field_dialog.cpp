/*
 * Edits one form field and rebuilds it as a JSON object when the dialog is accepted. The
 * constructor collects the other fields that conditions may refer to, builds the widgets for every
 * type at once and fills them from the stored object; apply_type then only shows or hides them, so
 * entries survive a change of type. On accept, validate checks the entries, build_field gathers
 * the keys of the chosen type, and the result is kept before the dialog closes. ConditionRow edits
 * one of the three conditions; a compound condition it cannot show is set aside and written back
 * unless a simple one replaces it.
 */
#include "forms/dialogs/field_dialog.h"

#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/ui/dialogs.h"
#include "core/wheel_guard.h"
#include "forms/look/branding.h"
#include "forms/model/form_model.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>

namespace quendal::forms {
namespace {

// Dynamic property that marks a widget's part in the layout, with values such as "card", "hint",
// "error" or "primary".
constexpr const char* kFieldDialogRole = "role";

// Plain text is forced because QLabel would otherwise guess the format, and a text with angle
// brackets in it could be drawn as markup.
QLabel* make_label(const QString& text, const char* role = nullptr, QWidget* parent = nullptr)
{
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    if (role)
        l->setProperty(kFieldDialogRole, QString::fromLatin1(role));
    return l;
}

// `special` is shown in place of the lowest value: make_spin(0, 99, "unbegrenzt") displays
// "unbegrenzt" at 0 and plain numbers from 1 on.
QSpinBox* make_spin(int min, int max, const QString& special = {})
{
    auto* s = new QSpinBox;
    s->setRange(min, max);
    s->setButtonSymbols(QAbstractSpinBox::NoButtons);
    if (!special.isEmpty())
        s->setSpecialValueText(special);
    return s;
}

// Tells a missing key from a wrong one: a missing value takes `fallback`, a number is fitted into
// the range, and anything else, null included, takes the minimum. For the range 0 to 99 a stored
// 150 becomes 99 and a stored null becomes 0.
void set_spin(QSpinBox* spin, const QJsonValue& v, int fallback)
{
    int value = fallback;
    // The limits are applied while the value is still a double, since casting one outside the int
    // range is undefined. The cast then cuts decimals off, so 2.7 becomes 2.
    if (v.isDouble())
        value = int(std::clamp(v.toDouble(), double(spin->minimum()), double(spin->maximum())));
    else if (!v.isUndefined())
        value = spin->minimum();
    spin->setValue(std::clamp(value, spin->minimum(), spin->maximum()));
}

// The height is fixed so that several text boxes fit under each other in the scrolling column, and
// Tab leaves the box instead of being typed into it.
QPlainTextEdit* make_plain(const QString& placeholder = {}, int height = 70)
{
    auto* e = new QPlainTextEdit;
    e->setPlaceholderText(placeholder);
    e->setTabChangesFocus(true);
    e->setFixedHeight(height);
    return e;
}

// Trims each line and drops the empty ones while keeping order and duplicates: "Ja", a blank line
// and " Nein " give the two entries "Ja" and "Nein".
QStringList lines_of(const QString& text)
{
    QStringList out;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        const QString t = line.trimmed();
        if (!t.isEmpty())
            out << t;
    }
    return out;
}

// The JSON text of a score map as stored, indented by two blanks.
QString shown_json(const QJsonValue& v)
{
    // Only a missing key gives an empty box. A stored null or an empty object is written out, so
    // the user sees that something is stored.
    if (v.isUndefined())
        return {};
    return QString::fromUtf8(json_dump(v, 2));
}

// Parses any JSON value, scalars at the top included.
std::optional<QJsonValue> parse_any(const QString& text, QString* error)
{
    QJsonParseError e;
    // The text is wrapped in brackets so that a single number or string parses too: "3" becomes
    // "[3]" and yields 3. Text such as "1, 2" parses as two elements and is refused by the size
    // check. `error` is filled only on failure.
    const QJsonDocument doc = QJsonDocument::fromJson("[" + text.toUtf8() + "]", &e);
    if (e.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1) {
        *error = e.error != QJsonParseError::NoError ? e.errorString() : quendal::tr("Mehr als ein JSON-Wert");
        return std::nullopt;
    }
    return doc.array().at(0);
}

// Goes by the file ending alone, in any case of letters; an ending that is not listed is declared
// as image/png.
QString mime_for(const QString& path)
{
    const QString ext = QFileInfo(path).suffix().toLower();
    if (ext == QLatin1String("png"))
        return QStringLiteral("image/png");
    if (ext == QLatin1String("jpg") || ext == QLatin1String("jpeg"))
        return QStringLiteral("image/jpeg");
    if (ext == QLatin1String("gif"))
        return QStringLiteral("image/gif");
    if (ext == QLatin1String("svg"))
        return QStringLiteral("image/svg+xml");
    if (ext == QLatin1String("webp"))
        return QStringLiteral("image/webp");
    return QStringLiteral("image/png");
}

QString entry_text(const QJsonObject& field)
{
    QString label = json_text(field.value(QLatin1String("label"))).trimmed();
    if (label.isEmpty())
        label = field_id(field).trimmed();
    // Labels up to 40 characters stay whole. A longer one is cut to 38 plus the ellipsis, so 45
    // characters turn into 39.
    if (label.size() > 40)
        label = label.left(38) + QStringLiteral("…");
    // The id is added so that two fields with the same label can be told apart.
    // ConditionRow::field_text compares against this same text to find its way back to the id.
    return label + QStringLiteral("  ·  ") + field_id(field);
}

bool is_list_operator(const QString& op)
{
    return op == QLatin1String("in_list") || op == QLatin1String("not_in_list");
}

} // namespace

// Turns typed text into the JSON type it looks like: "3" becomes the integer 3, "3,5" the number
// 3.5, and "ja" stays text. For the list operators the text is kept whole, so "1,2" is not misread
// as 1.2.
QJsonValue read_condition_value(const QString& text, const QString& op)
{
    const QString t = text.trimmed();
    if (t.isEmpty() || is_list_operator(op))
        return t;
    bool ok = false;
    // A comma counts as the decimal sign and is swapped for a point before conversion. A text with
    // both, such as "1.000,5", then holds two points, fails to convert and is kept as typed.
    if (t.contains(QLatin1Char('.')) || t.contains(QLatin1Char(','))) {
        QString number = t;
        number.replace(QLatin1Char(','), QLatin1Char('.'));
        const double d = number.toDouble(&ok);
        return ok ? QJsonValue(d) : QJsonValue(t);
    }
    // Digits beyond the 64-bit range make the conversion fail, and the text is kept rather than a
    // wrong number.
    const qint64 n = t.toLongLong(&ok, 10);
    return ok ? QJsonValue(n) : QJsonValue(t);
}

// ---- ConditionRow

ConditionRow::ConditionRow(int slot, const QJsonArray& others, QWidget* parent)
    : QWidget(parent), slot_(slot), others_(others)
{
    // `slot` is the position in LOGIC_SLOTS, which supplies label and tooltip. It must be a valid
    // index, as the array is accessed without a check; the dialog passes 0 to 2.
    const LogicSlot& s = LOGIC_SLOTS[size_t(slot)];
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 4, 0, 4);
    layout->setSpacing(4);
    QLabel* title = make_label(quendal::tr(s.label));
    title->setToolTip(quendal::tr(s.tooltip));
    layout->addWidget(title);

    auto* inputs = new QHBoxLayout;
    field_ = new QComboBox;
    // Editable so that an id can be typed that is not in the list. NoInsert stops such text from
    // being added as an entry when Enter is pressed.
    field_->setEditable(true);
    field_->setInsertPolicy(QComboBox::NoInsert);
    // The blank first entry stands for no field. field_text and show_condition rely on it sitting
    // at index 0 and count real fields from 1.
    field_->addItem(QString(), QString());
    for (const QJsonValue& v : others_) {
        const QJsonObject f = v.toObject();
        field_->addItem(entry_text(f), field_id(f));
    }
    field_->lineEdit()->setPlaceholderText(quendal::tr("Feld wählen …"));
    field_->setMinimumWidth(200);

    operator_ = new QComboBox;
    // The empty key means that no condition is set; operator_chosen, update_state and read all
    // test for it.
    operator_->addItem(quendal::tr("(keine Bedingung)"), QString());
    for (const LabelledKey& op : LOGIC_OPERATORS)
        operator_->addItem(quendal::tr(op.label), QString::fromLatin1(op.key));

    value_ = new QComboBox;
    value_->setEditable(true);
    value_->setInsertPolicy(QComboBox::NoInsert);
    value_->lineEdit()->setPlaceholderText(quendal::tr("Wert"));
    value_->setMinimumWidth(120);

    inputs->addWidget(field_, 3);
    inputs->addWidget(operator_, 2);
    inputs->addWidget(value_, 2);
    layout->addLayout(inputs);

    note_ = make_label(quendal::tr("Hier ist eine zusammengesetzte Bedingung hinterlegt. Sie bleibt erhalten, solange "
                                   "Sie oben keine einfache Bedingung auswählen."),
                       "note");
    note_->hide();
    layout->addWidget(note_);

    // Reacts to the text and not to the index, so the suggested values also follow while an id is
    // being typed.
    connect(field_, &QComboBox::currentTextChanged, this, [this] { refill_values(); });
    connect(operator_, &QComboBox::currentIndexChanged, this, [this] { update_state(); });
    // The first operator was selected before the connection existed, so the enabled state has to
    // be set by hand once.
    update_state();
}

bool ConditionRow::operator_chosen() const
{
    return !operator_->currentData().toString().isEmpty();
}

// Looks the visible text up among the entries and returns the id stored with it. The text is
// compared instead of using the current index, because in an editable box the index need not match
// what was typed. Text that matches no entry counts as an id itself: typing "alter" returns
// "alter".
QString ConditionRow::field_text() const
{
    const QString text = field_->currentText().trimmed();
    for (int i = 1; i < field_->count(); ++i)
        if (field_->itemText(i) == text)
            return field_->itemData(i).toString();
    return text;
}

void ConditionRow::update_state()
{
    const QString op = operator_->currentData().toString();
    const bool chosen = !op.isEmpty();
    field_->setEnabled(chosen);
    value_->setEnabled(chosen);
    // "empty" and "not_empty" need no value, so the box disappears for them. With no operator
    // chosen it stays visible but disabled.
    value_->setVisible(op != QLatin1String("empty") && op != QLatin1String("not_empty"));
}

// Offers the options of the chosen field as suggestions for the value. The typed text is saved
// first and restored at the end, since clearing the box would lose it; a change of field therefore
// leaves the value as it was.
void ConditionRow::refill_values()
{
    const QString typed = value_->currentText();
    const QString id = field_text();
    QStringList options;
    for (const QJsonValue& v : others_) {
        const QJsonObject f = v.toObject();
        // The fields in others_ have an id, so an empty selection matches none of them and leaves
        // the list of suggestions empty.
        if (field_id(f) == id) {
            for (const QJsonValue& o : f.value(QLatin1String("options")).toArray())
                options << json_text(o);
            break;
        }
    }
    // The box passes through an empty state before the old text returns, and its signals are held
    // back meanwhile so that listeners do not see that state.
    const QSignalBlocker block(value_);
    value_->clear();
    value_->addItems(options);
    value_->setEditText(typed);
}

// A simple condition is spread over the three inputs. A compound one leaves them untouched and
// shows only the note with the JSON as its tooltip; the dialog itself keeps the stored value.
void ConditionRow::show_condition(const QJsonValue& condition)
{
    if (is_simple_condition(condition)) {
        const QJsonObject c = condition.toObject();
        const QString id = json_text(c.value(QLatin1String("field")));
        const int at = id.isEmpty() ? -1 : field_->findData(id);
        // An id without an entry, such as that of a deleted field, is put in as text, so it
        // remains visible and is returned unchanged by read.
        if (at > 0)
            field_->setCurrentIndex(at);
        else
            field_->setEditText(id);
        // An unknown operator gives -1 and lands on index 0, "(keine Bedingung)".
        operator_->setCurrentIndex(std::max(0, operator_->findData(c.value(QLatin1String("operator")).toString())));
        if (c.contains(QLatin1String("value")))
            value_->setEditText(json_text(c.value(QLatin1String("value"))));
    } else if (is_condition_set(condition)) {
        // Converted to HTML with the white space kept, as a tooltip would otherwise take brackets
        // for markup or lose the indentation of the JSON.
        note_->setToolTip(Qt::convertFromPlainText(QString::fromUtf8(json_dump(condition, 2)), Qt::WhiteSpacePre));
        note_->show();
    }
    // Called directly because selecting an operator that is already current emits no signal.
    update_state();
}

// Gives nothing when the operator or the field is missing. The dialog's validate reports an
// operator without a field beforehand, so the user does not lose a half-filled row unnoticed.
std::optional<QJsonObject> ConditionRow::read() const
{
    const QString op = operator_->currentData().toString();
    if (op.isEmpty())
        return std::nullopt;
    const QString id = field_text();
    if (id.isEmpty())
        return std::nullopt;
    // These operators are stored without a "value" key, even if text is still left in the hidden
    // box.
    if (op == QLatin1String("empty") || op == QLatin1String("not_empty"))
        return QJsonObject{{"field", id}, {"operator", op}};
    return QJsonObject{{"field", id}, {"operator", op}, {"value", read_condition_value(value_->currentText(), op)}};
}

// ---- FormFieldDialog

FormFieldDialog::FormFieldDialog(QWidget* parent, const QJsonObject& field_data, const FormFieldSource* source)
    : unsaved::InputDialog(parent), field_(field_data), palette_(_editor_colors())
{
    setWindowTitle(quendal::tr("Feld bearbeiten"));
    setMinimumWidth(620);
    setStyleSheet(_editor_stylesheet_for(palette_));

    const QString own_id = field_id(field_);
    // The source may be null, in which case the conditions have no fields to offer. Skipped are
    // fields without an id, which nothing could refer to, the field being edited and decorative
    // fields.
    if (source) {
        for (const QJsonValue& v : source->form_fields()) {
            const QJsonObject f = v.toObject();
            const QString id = field_id(f);
            if (id.isEmpty() || id == own_id || is_decorative(json_text(f.value(QLatin1String("type")))))
                continue;
            others_.append(f);
        }
    }

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(16, 16, 16, 12);
    root->setSpacing(10);
    build_header();
    // build_header adds no widget to the dialog itself. Adding the icon to the card's layout made
    // the card its parent, which is how the card is reached here.
    root->addWidget(head_icon_->parentWidget());

    scroll_ = new QScrollArea;
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* column_widget = new QWidget;
    column_ = new QVBoxLayout(column_widget);
    column_->setContentsMargins(0, 0, 4, 0);
    column_->setSpacing(10);
    build_sections();
    // The stretch has to follow the last section; it takes up the spare height and keeps the cards
    // together at the top.
    column_->addStretch(1);
    scroll_->setWidget(column_widget);
    root->addWidget(scroll_, 1);

    auto* footer = new QHBoxLayout;
    error_ = make_label(QString(), "error");
    footer->addWidget(error_, 1);
    auto* cancel = new QPushButton(quendal::tr("Abbrechen"));
    // Push buttons in a dialog are auto-default and could answer the Enter key once focused. This
    // is turned off here and on the other side buttons, which leaves Enter to "Übernehmen".
    cancel->setAutoDefault(false);
    accept_button_ = new QPushButton(quendal::tr("Übernehmen"));
    accept_button_->setObjectName(QStringLiteral("accept_button"));
    accept_button_->setProperty(kFieldDialogRole, QStringLiteral("primary"));
    accept_button_->setDefault(true);
    footer->addWidget(cancel);
    footer->addWidget(accept_button_);
    root->addLayout(footer);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(accept_button_, &QPushButton::clicked, this, &FormFieldDialog::accept);

    // Connected after all sections exist, since apply_type touches widgets from each of them. The
    // type was already selected in build_header, so the first call has to be made directly.
    connect(type_choice_, &QComboBox::currentIndexChanged, this, [this] { apply_type(); });
    apply_type();
    guard_wheel(this);
    // Must follow apply_type: only then are the cards of the other types hidden and left out of
    // the measured height.
    size_to_content();
    label_input_->setFocus();
    watch_user_edits();
}

FormFieldDialog::~FormFieldDialog()
{
    // Frees the Section records that add_section allocated. The widgets they point to belong to
    // Qt's parent tree and are deleted with it.
    qDeleteAll(sections_);
}

QString FormFieldDialog::current_type() const
{
    return type_choice_->currentData().toString();
}

void FormFieldDialog::build_header()
{
    auto* card = new QFrame;
    card->setProperty(kFieldDialogRole, QStringLiteral("card"));
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(14, 12, 14, 12);
    head_icon_ = make_label(QString());
    QFont big = head_icon_->font();
    big.setPointSizeF(big.pointSizeF() * 2);
    head_icon_->setFont(big);
    head_icon_->setWordWrap(false);
    row->addWidget(head_icon_);
    auto* texts = new QVBoxLayout;
    head_name_ = make_label(QString());
    QFont bold = head_name_->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.2);
    head_name_->setFont(bold);
    head_description_ = make_label(QString(), "hint");
    texts->addWidget(head_name_);
    texts->addWidget(head_description_);
    row->addLayout(texts, 1);

    auto* choice = new QVBoxLayout;
    choice->addWidget(make_label(quendal::tr("Feldtyp"), "hint"));
    type_choice_ = new QComboBox;
    type_choice_->setObjectName(QStringLiteral("type_choice"));
    type_choice_->setMinimumWidth(190);
    for (const QString& t : FIELD_TYPES) {
        // The pointer is used without a check, so each name in FIELD_TYPES must be known to
        // field_type_info; a new type has to be entered in both.
        const FieldTypeInfo* info = field_type_info(t);
        type_choice_->addItem(QString::fromUtf8(info->icon) + QStringLiteral("  ") + quendal::tr(info->dialog_name), t);
    }
    // A field stored without a type is treated as a text field.
    QString type = json_text(field_.value(QLatin1String("type")));
    if (type.isEmpty())
        type = QStringLiteral("text");
    int at = type_choice_->findData(type);
    // An unknown type gets an entry of its own. Otherwise the box would fall back to another type,
    // and accepting the dialog would change the field.
    if (at < 0) {
        type_choice_->addItem(QStringLiteral("•  ") + type, type);
        at = type_choice_->count() - 1;
    }
    type_choice_->setCurrentIndex(at);
    choice->addWidget(type_choice_);
    row->addLayout(choice);
}

// Appends a card to the column and returns its parts. The record lives on the heap, so the
// returned reference and the pointer held by the click handler stay valid while sections_ grows. A
// foldable section has no title text until set_folded is called for it.
FormFieldDialog::Section& FormFieldDialog::add_section(const QString& title, bool foldable)
{
    auto* s = new Section;
    s->title = title;
    s->card = new QFrame;
    s->card->setProperty(kFieldDialogRole, QStringLiteral("card"));
    auto* outer = new QVBoxLayout(s->card);
    outer->setContentsMargins(14, 10, 14, 12);
    outer->setSpacing(6);
    if (foldable) {
        s->fold = new QPushButton;
        s->fold->setProperty(kFieldDialogRole, QStringLiteral("card_title"));
        s->fold->setFlat(true);
        s->fold->setAutoDefault(false);
        s->fold->setCursor(Qt::PointingHandCursor);
        outer->addWidget(s->fold);
        // isVisibleTo asks whether the body itself is hidden. isVisible would also be false
        // whenever the card or the dialog is not on screen and would give the wrong direction.
        connect(s->fold, &QPushButton::clicked, this, [this, s] { set_folded(*s, !s->body->isVisibleTo(s->card)); });
    } else {
        outer->addWidget(make_label(title.toUpper(), "card_title"));
    }
    s->body = new QWidget;
    s->layout = new QVBoxLayout(s->body);
    s->layout->setContentsMargins(0, 0, 0, 0);
    s->layout->setSpacing(6);
    outer->addWidget(s->body);
    column_->addWidget(s->card);
    sections_.append(s);
    return *s;
}

// `open` true shows the body, contrary to what the name suggests. Only for sections created as
// foldable, because the others have no fold button to label.
void FormFieldDialog::set_folded(Section& s, bool open)
{
    s.body->setVisible(open);
    s.fold->setText((open ? QStringLiteral("▾  ") : QStringLiteral("▸  ")) + s.title.toUpper());
}

void FormFieldDialog::build_sections()
{
    // The cards appear in the order of the add_section calls below. others_ must be complete by
    // now, as the id hints and the condition rows are filled from it once and not refreshed later.
    const QJsonObject& f = field_;

    // Grundlagen
    basics_ = &add_section(quendal::tr("Grundlagen"), false);
    label_title_ = make_label(QString());
    label_input_ = new QLineEdit(json_text(f, "label"));
    label_input_->setObjectName(QStringLiteral("label_input"));
    label_input_->setPlaceholderText(quendal::tr("z. B. Haben Sie Allergien?"));
    label_hint_ = make_label(QString(), "hint");
    required_ = new QCheckBox(quendal::tr("Pflichtfeld – muss ausgefüllt werden"));
    required_->setObjectName(QStringLiteral("required"));
    // Only a real JSON true sets the tick; a text such as "true" counts as false.
    required_->setChecked(f.value(QLatin1String("required")).toBool(false));
    basics_->layout->addWidget(label_title_);
    basics_->layout->addWidget(label_input_);
    basics_->layout->addWidget(label_hint_);
    basics_->layout->addWidget(required_);

    // Title, input and hint share one container so that apply_type can hide them together. The
    // default value, the selection limit and the text template are wrapped in the same way.
    placeholder_box_ = new QWidget;
    auto* pl = new QVBoxLayout(placeholder_box_);
    pl->setContentsMargins(0, 4, 0, 0);
    placeholder_title_ = make_label(QString());
    placeholder_input_ = new QLineEdit(json_text(f, "placeholder"));
    placeholder_input_->setObjectName(QStringLiteral("placeholder_input"));
    placeholder_hint_ = make_label(QString(), "hint");
    pl->addWidget(placeholder_title_);
    pl->addWidget(placeholder_input_);
    pl->addWidget(placeholder_hint_);
    basics_->layout->addWidget(placeholder_box_);

    default_box_ = new QWidget;
    auto* dl = new QVBoxLayout(default_box_);
    dl->setContentsMargins(0, 4, 0, 0);
    dl->addWidget(make_label(quendal::tr("Vorbelegung")));
    default_input_ = new QLineEdit(json_text(f, "default"));
    default_input_->setObjectName(QStringLiteral("default_input"));
    dl->addWidget(default_input_);
    basics_->layout->addWidget(default_box_);

    // Auswahlmöglichkeiten
    choices_ = &add_section(quendal::tr("Auswahlmöglichkeiten"), false);
    choices_->layout->addWidget(make_label(quendal::tr("Eine Option pro Zeile."), "hint"));
    QStringList options;
    // Options become lines of text here and are saved as strings again, whatever JSON type they
    // had before.
    for (const QJsonValue& o : f.value(QLatin1String("options")).toArray())
        options << json_text(o);
    options_ = make_plain(QString(), 110);
    options_->setObjectName(QStringLiteral("options_input"));
    options_->setPlainText(options.join(QLatin1Char('\n')));
    choices_->layout->addWidget(options_);
    max_selections_box_ = new QWidget;
    auto* ml = new QHBoxLayout(max_selections_box_);
    ml->setContentsMargins(0, 0, 0, 0);
    ml->addWidget(make_label(quendal::tr("Höchstens auswählbar")));
    // 0 is the lowest value and is shown as "unbegrenzt"; build_field saves that 0 for a checkbox.
    max_selections_ = make_spin(0, 99, quendal::tr("unbegrenzt"));
    max_selections_->setObjectName(QStringLiteral("max_selections"));
    set_spin(max_selections_, f.value(QLatin1String("max_selections")), 0);
    ml->addWidget(max_selections_);
    ml->addStretch(1);
    choices_->layout->addWidget(max_selections_box_);
    checkbox_hint_ = make_label(quendal::tr("Ohne Optionen erscheint ein einzelnes Häkchen; der Platzhalter ist dann "
                                            "sein Text (z. B. „Ich stimme zu“)."),
                                "hint");
    choices_->layout->addWidget(checkbox_hint_);

    // Text
    text_ = &add_section(quendal::tr("Text"), false);
    text_->layout->addWidget(make_label(quendal::tr("Wird im Formular angezeigt, ohne Eingabe. {{praxis_name}} und "
                                                    "weitere Praxisangaben werden eingesetzt."),
                                        "hint"));
    content_ = make_plain(QString(), 120);
    content_->setObjectName(QStringLiteral("content_input"));
    content_->setPlainText(json_text(f, "content"));
    text_->layout->addWidget(content_);

    // Darstellung
    look_ = &add_section(quendal::tr("Darstellung"), false);
    look_->layout->addWidget(make_label(quendal::tr("Größe der Überschrift")));
    heading_level_ = new QComboBox;
    heading_level_->setObjectName(QStringLiteral("heading_level"));
    heading_level_->addItem(quendal::tr("Sehr groß (H1)"), QStringLiteral("h1"));
    heading_level_->addItem(quendal::tr("Groß (H2)"), QStringLiteral("h2"));
    heading_level_->addItem(quendal::tr("Mittel (H3)"), QStringLiteral("h3"));
    heading_level_->addItem(quendal::tr("Klein (H4)"), QStringLiteral("h4"));
    const int level = heading_level_->findData(json_text(f, "heading_level"));
    // A missing or unknown size falls back to index 1, "Groß (H2)".
    heading_level_->setCurrentIndex(level < 0 ? 1 : level);
    look_->layout->addWidget(heading_level_);

    // Bild
    image_ = &add_section(quendal::tr("Bild"), false);
    auto* image_row = new QHBoxLayout;
    image_preview_ = make_label(QString(), "hint");
    image_preview_->setObjectName(QStringLiteral("image_preview"));
    image_preview_->setFixedSize(96, 72);
    image_preview_->setAlignment(Qt::AlignCenter);
    image_preview_->setWordWrap(false);
    image_row->addWidget(image_preview_);
    auto* choose = new QPushButton(quendal::tr("Bilddatei wählen …"));
    choose->setObjectName(QStringLiteral("choose_image"));
    choose->setAutoDefault(false);
    image_row->addWidget(choose);
    image_row->addStretch(1);
    image_->layout->addLayout(image_row);
    image_->layout->addWidget(make_label(
        quendal::tr("Das Bild wird ins Formular eingebettet. Alternativ unten eine Web-Adresse eintragen."), "hint"));
    image_->layout->addWidget(make_label(quendal::tr("Bild-Adresse")));
    image_url_ = make_plain(quendal::tr("https://www.beispiel-praxis.de/bilder/lageplan.png"), 56);
    image_url_->setObjectName(QStringLiteral("image_url"));
    image_url_->setPlainText(json_text(f, "image_url"));
    image_->layout->addWidget(image_url_);
    image_->layout->addWidget(make_label(quendal::tr("Alternativtext")));
    image_alt_ = new QLineEdit(json_text(f, "image_alt"));
    image_alt_->setObjectName(QStringLiteral("image_alt"));
    image_alt_->setPlaceholderText(quendal::tr("Kurze Beschreibung, z. B. für Screenreader"));
    image_->layout->addWidget(image_alt_);
    auto* width_row = new QHBoxLayout;
    width_row->addWidget(make_label(quendal::tr("Breite in Pixel")));
    image_width_ = make_spin(0, 2000, quendal::tr("automatisch"));
    image_width_->setObjectName(QStringLiteral("image_width"));
    // 0 is shown as "automatisch", and build_field then leaves the key out altogether.
    set_spin(image_width_, f.value(QLatin1String("image_width")), 0);
    width_row->addWidget(image_width_);
    width_row->addStretch(1);
    image_->layout->addLayout(width_row);
    connect(choose, &QPushButton::clicked, this, [this] { choose_image(); });
    // Also covers choose_image, which only sets the text of this box and leaves the preview to
    // this signal. The stored address was put in before the connection, hence the direct call that
    // follows.
    connect(image_url_, &QPlainTextEdit::textChanged, this, [this] { update_image_preview(); });
    update_image_preview();

    // Fotos
    photos_ = &add_section(quendal::tr("Fotos"), false);
    auto* photos_row = new QHBoxLayout;
    photos_row->addWidget(make_label(quendal::tr("Höchstens so viele Fotos")));
    max_photos_ = make_spin(1, 12);
    max_photos_->setObjectName(QStringLiteral("max_photos"));
    // A missing key gives 10, while a stored 20 is cut to 12 and a stored 0 is raised to 1.
    set_spin(max_photos_, f.value(QLatin1String("max_photos")), 10);
    photos_row->addWidget(max_photos_);
    photos_row->addStretch(1);
    photos_->layout->addLayout(photos_row);
    photos_->layout->addWidget(make_label(quendal::tr("Was passiert mit den Fotos?")));
    purpose_ = new QComboBox;
    purpose_->setObjectName(QStringLiteral("purpose"));
    purpose_->addItem(quendal::tr("In der Akte ablegen"), QString());
    purpose_->addItem(quendal::tr("Impfpass: Impfungen auslesen und in den Reiter Impfpass übernehmen"),
                      QStringLiteral("impfpass"));
    // An unknown purpose falls back to the first entry, whose key is empty; build_field then
    // writes no "purpose".
    purpose_->setCurrentIndex(std::max(0, purpose_->findData(json_text(f, "purpose"))));
    photos_->layout->addWidget(purpose_);
    photos_->layout->addWidget(make_label(
        quendal::tr("Der Patient fotografiert mit dem Handy oder wählt vorhandene Bilder aus; der Browser verkleinert "
                    "sie vor dem Hochladen. Jedes Foto wird ein Dokument der Akte – im Posteingang, solange das "
                    "Formular keinem Patienten zugeordnet ist, in der Akte, sobald es zugeordnet ist. Impfpässe "
                    "werden danach automatisch ausgelesen."),
        "hint"));

    // Block
    block_ = &add_section(quendal::tr("Block"), false);
    block_->layout->addWidget(
        make_label(quendal::tr("Ein Block fasst alle folgenden Felder bis zum nächsten Block zusammen."), "hint"));
    block_->layout->addWidget(make_label(quendal::tr("Titel")));
    block_title_ = new QLineEdit(json_text(f, "block_title"));
    block_title_->setObjectName(QStringLiteral("block_title"));
    block_title_->setPlaceholderText(quendal::tr("z. B. Persönliche Daten, Anamnese …"));
    block_->layout->addWidget(block_title_);
    block_->layout->addWidget(make_label(quendal::tr("Beschreibung")));
    block_description_ = make_plain(quendal::tr("Optional"), 60);
    block_description_->setObjectName(QStringLiteral("block_description"));
    block_description_->setPlainText(json_text(f, "block_description"));
    block_->layout->addWidget(block_description_);

    // Berechnung
    calculation_ = &add_section(quendal::tr("Berechnung"), false);
    calculation_->layout->addWidget(make_label(quendal::tr("Formel")));
    formula_ = new QLineEdit(json_text(f, "formula"));
    formula_->setObjectName(QStringLiteral("formula"));
    formula_->setPlaceholderText(quendal::tr("z. B. gewicht / ((groesse / 100) ** 2)"));
    calculation_->layout->addWidget(formula_);
    calculation_->layout->addWidget(make_label(quendal::tr("Feld-IDs als Variablen. Erlaubt: + − * / ** % //, abs, "
                                                           "min, max, round, pow, Vergleiche und (a if b else c)."),
                                               "hint"));
    QLabel* formula_ids = make_label(id_hint(FORMULA_SOURCE_TYPES), "hint");
    formula_ids->setObjectName(QStringLiteral("formula_ids"));
    calculation_->layout->addWidget(formula_ids);
    auto* calc_row = new QHBoxLayout;
    calc_row->addWidget(make_label(quendal::tr("Nachkommastellen")));
    decimals_ = make_spin(0, 6);
    decimals_->setObjectName(QStringLiteral("decimals"));
    // One decimal place when nothing is stored; an explicit 0 is kept.
    set_spin(decimals_, f.value(QLatin1String("decimals")), 1);
    calc_row->addWidget(decimals_);
    calc_row->addSpacing(16);
    calc_row->addWidget(make_label(quendal::tr("Einheit")));
    unit_ = new QLineEdit(json_text(f, "unit"));
    unit_->setObjectName(QStringLiteral("unit"));
    unit_->setPlaceholderText(quendal::tr("z. B. kg/m²"));
    calc_row->addWidget(unit_, 1);
    calculation_->layout->addLayout(calc_row);

    // Score
    score_ = &add_section(quendal::tr("Score"), false);
    score_->layout->addWidget(make_label(quendal::tr("Quellfelder (eine Feld-ID pro Zeile)")));
    QStringList sources;
    for (const QJsonValue& s : f.value(QLatin1String("sources")).toArray())
        sources << json_text(s);
    sources_ = make_plain(QString(), 80);
    sources_->setObjectName(QStringLiteral("sources"));
    sources_->setPlainText(sources.join(QLatin1Char('\n')));
    score_->layout->addWidget(sources_);
    QLabel* score_ids = make_label(id_hint(SCORE_SOURCE_TYPES), "hint");
    score_ids->setObjectName(QStringLiteral("score_ids"));
    score_->layout->addWidget(score_ids);
    score_->layout->addWidget(make_label(quendal::tr("Antwort → Punkte (JSON)")));
    value_map_ = make_plain(quendal::tr("{\"Nie\": 0, \"An einzelnen Tagen\": 1, \"An mehr als der Hälfte der Tage\": "
                                        "2, \"Beinahe jeden Tag\": 3}"),
                            90);
    value_map_->setObjectName(QStringLiteral("value_map"));
    // The map is shown as raw JSON and parsed again only in build_field, so a typing error comes
    // up on accepting and not while typing.
    value_map_->setPlainText(shown_json(f.value(QLatin1String("value_map"))));
    score_->layout->addWidget(value_map_);
    score_->layout->addWidget(make_label(quendal::tr("Zahlenfelder ohne Zuordnung werden direkt addiert."), "hint"));
    score_->layout->addWidget(make_label(quendal::tr("Auswertung nach Punkten (JSON)")));
    interpretation_ = make_plain(quendal::tr("[{\"min\": 0, \"max\": 4, \"label\": \"Minimal\"}, {\"min\": 5, \"max\": "
                                             "9, \"label\": \"Leicht\"}, {\"min\": 10, \"max\": 27, \"label\": "
                                             "\"Ausgeprägt\"}]"),
                                 90);
    interpretation_->setObjectName(QStringLiteral("interpretation"));
    interpretation_->setPlainText(shown_json(f.value(QLatin1String("interpretation"))));
    score_->layout->addWidget(interpretation_);

    // Bedingungen
    conditions_ = &add_section(quendal::tr("Bedingungen"), true);
    conditions_->layout->addWidget(make_label(
        quendal::tr("Optional: das Feld abhängig von einer anderen Antwort anzeigen, verlangen oder freigeben."), "hint"));
    bool any_condition = false;
    for (int i = 0; i < 3; ++i) {
        const QJsonValue stored = f.value(QLatin1String(LOGIC_SLOTS[size_t(i)].key));
        rows_[size_t(i)] = new ConditionRow(i, others_);
        rows_[size_t(i)]->setObjectName(QStringLiteral("condition_") + QLatin1String(LOGIC_SLOTS[size_t(i)].key));
        rows_[size_t(i)]->show_condition(stored);
        // Only compound conditions are set aside here. A simple one is fully held by the row, and
        // a second copy would bring it back after the user had removed it.
        if (!is_simple_condition(stored) && is_condition_set(stored))
            kept_compound_[size_t(i)] = stored;
        any_condition = any_condition || is_condition_set(stored);
        conditions_->layout->addWidget(rows_[size_t(i)]);
    }
    // Opens the section if at least one condition is stored, so that a folded card does not hide
    // it.
    set_folded(*conditions_, any_condition);

    // Erweitert
    advanced_ = &add_section(quendal::tr("Erweitert"), true);
    advanced_->layout->addWidget(make_label(quendal::tr("Feld-ID")));
    id_input_ = new QLineEdit(field_id(f));
    id_input_->setObjectName(QStringLiteral("id_input"));
    advanced_->layout->addWidget(id_input_);
    advanced_->layout->addWidget(make_label(
        quendal::tr("Technischer Name. Wird in Bedingungen, Formeln, Scores und Alarm-Regeln verwendet – nach dem "
                    "Veröffentlichen möglichst nicht mehr ändern."),
        "hint"));
    hidden_text_box_ = new QWidget;
    auto* hl = new QVBoxLayout(hidden_text_box_);
    hl->setContentsMargins(0, 4, 0, 0);
    hl->addWidget(make_label(quendal::tr("Fließtext-Vorlage")));
    hidden_text_ = new QLineEdit(json_text(f, "hidden_text"));
    hidden_text_->setObjectName(QStringLiteral("hidden_text"));
    hidden_text_->setPlaceholderText(quendal::tr("z. B. Der Patient gibt an: {value}."));
    hl->addWidget(hidden_text_);
    hl->addWidget(make_label(quendal::tr("Für den automatisch erzeugten Fließtext. {value} steht für die Antwort."),
                             "hint"));
    advanced_->layout->addWidget(hidden_text_box_);
    // Starts open only if a text template is stored; blanks alone do not count.
    set_folded(*advanced_, !json_text(f, "hidden_text").trimmed().isEmpty());
}

// Lists the ids of the other fields whose type is in `types`. At most twelve are shown: with 15
// matches the text names the first 12 and ends in an ellipsis.
QString FormFieldDialog::id_hint(const QStringList& types) const
{
    QStringList ids;
    for (const QJsonValue& v : others_) {
        const QJsonObject f = v.toObject();
        if (types.contains(json_text(f.value(QLatin1String("type")))))
            ids << field_id(f);
    }
    if (ids.isEmpty())
        return quendal::tr("Noch keine passenden Felder im Formular.");
    QString text = quendal::tr("Verfügbare Feld-IDs: ") + ids.mid(0, 12).join(QStringLiteral(", "));
    if (ids.size() > 12)
        text += QStringLiteral(" …");
    return text;
}

// Adapts the dialog to the selected type by visibility, titles and example texts alone. No entry
// is cleared, so switching to another type and back loses nothing; build_field later picks the
// entries that belong to the type.
void FormFieldDialog::apply_type()
{
    const QString t = current_type();
    const FieldTypeInfo* info = field_type_info(t);
    // A type without an info record shows a bullet and its raw name, and the description line is
    // hidden.
    head_icon_->setText(info ? QString::fromUtf8(info->icon) : QStringLiteral("•"));
    head_name_->setText(info ? quendal::tr(info->dialog_name) : t);
    head_description_->setText(info ? quendal::tr(info->description) : QString());
    head_description_->setVisible(info != nullptr);

    auto is = [&t](std::initializer_list<const char*> types) {
        for (const char* x : types)
            if (t == QLatin1String(x))
                return true;
        return false;
    };

    // These two have no label of their own: a block carries its title in its own section and a
    // separator shows no text.
    basics_->card->setVisible(!is({"separator", "block"}));
    QString label_title = quendal::tr("Beschriftung");
    QString label_hint;
    if (is({"heading"})) {
        label_title = quendal::tr("Text der Überschrift");
    } else if (is({"textbaustein", "image"})) {
        label_title = quendal::tr("Bezeichnung");
        label_hint = quendal::tr("Nur intern – erscheint nicht im Formular.");
    } else if (is({"calculation"})) {
        label_hint = quendal::tr("Wird neben dem berechneten Wert angezeigt.");
    } else if (is({"score"})) {
        label_hint = quendal::tr("Wird neben der Punktzahl angezeigt.");
    }
    label_title_->setText(label_title);
    label_hint_->setText(label_hint);
    label_hint_->setVisible(!label_hint.isEmpty());
    required_->setVisible(is_input(t));

    // The same lists decide here and in build_field, so a hidden placeholder or default value is
    // saved as an empty string and not with its old text.
    placeholder_box_->setVisible(PLACEHOLDER_TYPES.contains(t));
    // Starts with the general wording and replaces it for the types where the placeholder key
    // holds something other than grey sample text. A hint that has been emptied also hides its
    // label.
    QString ph_title = quendal::tr("Platzhalter");
    QString ph_example = quendal::tr("z. B. Mustermann, Erika");
    QString ph_hint = quendal::tr("Grauer Beispieltext im leeren Feld.");
    if (is({"photo"})) {
        ph_title = quendal::tr("Hinweis für den Patienten");
        ph_example = quendal::tr("z. B. Bitte Vorder- und Rückseite fotografieren");
        ph_hint = quendal::tr("Steht über dem Knopf zum Fotografieren. Beim Impfpass gibt es einen festen Hinweis.");
    } else if (is({"select"})) {
        ph_title = quendal::tr("Text vor der Auswahl");
        ph_example = quendal::tr("z. B. Bitte wählen …");
        ph_hint.clear();
    } else if (is({"checkbox"})) {
        ph_title = quendal::tr("Text des Häkchens");
        ph_example = quendal::tr("z. B. Ich stimme zu");
        ph_hint = quendal::tr("Nur bei einer Checkbox ohne Optionen.");
    }
    placeholder_title_->setText(ph_title);
    placeholder_input_->setPlaceholderText(ph_example);
    placeholder_hint_->setText(ph_hint);
    placeholder_hint_->setVisible(!ph_hint.isEmpty());

    default_box_->setVisible(DEFAULT_TYPES.contains(t));
    QString def_example = quendal::tr("Wert, der beim Öffnen schon eingetragen ist (optional)");
    if (is({"date"}))
        def_example = quendal::tr("TT.MM.JJJJ oder „heute“ (optional)");
    else if (is({"number"}))
        def_example = quendal::tr("Zahl, z. B. 70 (optional)");
    else if (is({"select", "radio"}))
        def_example = quendal::tr("Vorausgewählte Option, genau wie oben geschrieben (optional)");
    else if (is({"checkbox"}))
        def_example = quendal::tr("Vorausgewählte Optionen, mit ; getrennt – ohne Optionen: „ja“ (optional)");
    default_input_->setPlaceholderText(def_example);

    choices_->card->setVisible(is({"checkbox", "radio", "select"}));
    max_selections_box_->setVisible(is({"checkbox"}));
    checkbox_hint_->setVisible(is({"checkbox"}));
    text_->card->setVisible(is({"textbaustein"}));
    look_->card->setVisible(is({"heading"}));
    image_->card->setVisible(is({"image"}));
    photos_->card->setVisible(is({"photo"}));
    block_->card->setVisible(is({"block"}));
    calculation_->card->setVisible(is({"calculation"}));
    score_->card->setVisible(is({"score"}));
    // The second condition makes sense only for fields that take an answer. validate and
    // slot_condition test the same index 1, so the order of LOGIC_SLOTS and these places must
    // change together.
    rows_[1]->setVisible(is_input(t));
    // Locks the input only; the id it shows is still written by build_field.
    id_input_->setEnabled(!is({"separator", "block", "heading", "image"}));
    hidden_text_box_->setVisible(!is({"separator"}));
}

void FormFieldDialog::update_image_preview()
{
    const QString source = image_url_->toPlainText().trimmed();
    // The picture is fitted into 92 x 68, which leaves two pixels on each side within the 96 x 72
    // label.
    const QPixmap pixmap = display_image(source, QSize(92, 68));
    if (!pixmap.isNull()) {
        image_preview_->setPixmap(pixmap);
        return;
    }
    image_preview_->setPixmap(QPixmap());
    // The prefix "http" covers https as well. Any other source without a picture, an empty box
    // included, reads "kein Bild".
    image_preview_->setText(source.startsWith(QLatin1String("http")) ? quendal::tr("Web-Bild") : quendal::tr("kein Bild"));
}

void FormFieldDialog::choose_image()
{
    const QString path = dialogs::open_file(this, quendal::tr("Bild wählen"), QDir::homePath(),
                                            quendal::tr("Bilder (*.png *.jpg *.jpeg *.gif *.svg *.webp)"));
    if (path.isEmpty())
        return;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        msg::warning(this, quendal::tr("Bild konnte nicht gelesen werden: {0}").replace("{0}", file.errorString()),
                     quendal::tr("Fehler"));
        return;
    }
    const QByteArray data = file.readAll();
    // readAll can return part of the data when reading breaks off, so the error state is checked
    // before anything is embedded.
    if (file.error() != QFileDevice::NoError) {
        msg::warning(this, quendal::tr("Bild konnte nicht gelesen werden: {0}").replace("{0}", file.errorString()),
                     quendal::tr("Fehler"));
        return;
    }
    // The picture becomes part of the field as a data URI, so the form does not depend on the
    // local file afterwards. Setting the text also refreshes the preview.
    image_url_->setPlainText(QStringLiteral("data:") + mime_for(path) + QStringLiteral(";base64,")
                             + QString::fromLatin1(data.toBase64()));
    // An alternative text the user has entered is kept. Otherwise the name without its last ending
    // is proposed: "plan.neu.png" gives "plan.neu".
    if (image_alt_->text().isEmpty())
        image_alt_->setText(QFileInfo(path).completeBaseName());
}

// Takes the content height plus 170, but no more than 85 percent of the usable screen height and
// no less than 560. With 1000 pixels of screen, a content of 700 gives 870 and is cut to 850,
// while a content of 300 gives 470 and is raised to 560.
void FormFieldDialog::size_to_content()
{
    const int content = scroll_->widget()->sizeHint().height();
    // Measured on the screen of the parent window, since the dialog is not shown yet; without any
    // screen the limit is 820.
    QScreen* screen = parentWidget() ? parentWidget()->screen() : QGuiApplication::primaryScreen();
    const int cap = screen ? int(screen->availableGeometry().height() * 0.85) : 820;
    const int height = std::max(560, std::min(content + 170, cap));
    resize(680, height);
}

// Leaves out the second condition for types without an answer, even if its hidden row still holds
// entries from an earlier type.
std::optional<QJsonObject> FormFieldDialog::slot_condition(int slot) const
{
    if (slot == 1 && !is_input(current_type()))
        return std::nullopt;
    return rows_[size_t(slot)]->read();
}

// Stops at the first problem, writes it into the footer and moves the focus to the input
// concerned. The JSON of a score is not checked here but in build_field.
bool FormFieldDialog::validate()
{
    const QString t = current_type();
    auto fail = [this](const QString& message, QWidget* focus) {
        error_->setText(message);
        focus->setFocus();
        return false;
    };
    const QStringList unlabelled{"separator", "block", "textbaustein", "image"};
    if (!unlabelled.contains(t) && label_input_->text().trimmed().isEmpty())
        return fail(quendal::tr("Bitte eine Beschriftung eingeben."), label_input_);
    // Checkbox is left out on purpose: without options it is a single tick, which is a valid
    // field.
    if ((t == QLatin1String("select") || t == QLatin1String("radio")) && lines_of(options_->toPlainText()).isEmpty())
        return fail(quendal::tr("Bitte mindestens eine Auswahlmöglichkeit eintragen."), options_);
    if (t == QLatin1String("calculation") && formula_->text().trimmed().isEmpty())
        return fail(quendal::tr("Bitte eine Formel eintragen."), formula_);
    for (int i = 0; i < 3; ++i) {
        if (i == 1 && !is_input(t))
            continue;
        ConditionRow* row = rows_[size_t(i)];
        // An operator without a field would be dropped silently by read, so it is refused here. A
        // field without an operator cannot be typed in and passes as no condition.
        if (row->operator_chosen() && row->field_text().isEmpty()) {
            // The section has to be opened first, because a widget inside a hidden body cannot
            // receive the focus.
            set_folded(*conditions_, true);
            return fail(quendal::tr("Bedingung „{0}“: bitte ein Feld wählen.")
                            .replace("{0}", quendal::tr(LOGIC_SLOTS[size_t(i)].label)),
                        row->field_choice());
        }
    }
    return true;
}

// Builds a new object from the widgets instead of changing the stored one, so keys of a former
// type are not carried along unnoticed. Returns nothing only if one of the score texts is not
// valid JSON; the user has then already seen the message.
std::optional<QJsonObject> FormFieldDialog::build_field()
{
    const QString t = current_type();
    QJsonObject out;
    const QString label = label_input_->text();
    QString id = id_input_->text().trimmed();
    // An empty id is derived from the label: "Haben Sie Allergien?" becomes
    // "haben_sie_allergien?". Only blanks are replaced, and with an empty label the id stays
    // empty.
    if (id.isEmpty())
        id = label.trimmed().toLower().replace(QLatin1Char(' '), QLatin1Char('_'));
    out.insert("type", t);
    out.insert("label", label);
    out.insert("id", id);
    // These keys are written for every type, with false or an empty string where the type does not
    // use them.
    out.insert("required", is_input(t) && required_->isChecked());
    out.insert("placeholder", PLACEHOLDER_TYPES.contains(t) ? placeholder_input_->text() : QString());
    out.insert("default", DEFAULT_TYPES.contains(t) ? default_input_->text() : QString());

    if (t == QLatin1String("checkbox") || t == QLatin1String("radio") || t == QLatin1String("select")) {
        out.insert("options", QJsonArray::fromStringList(lines_of(options_->toPlainText())));
        if (t == QLatin1String("checkbox"))
            out.insert("max_selections", max_selections_->value());
    } else if (t == QLatin1String("textbaustein")) {
        out.insert("content", content_->toPlainText());
    } else if (t == QLatin1String("heading")) {
        out.insert("heading_level", heading_level_->currentData().toString());
    } else if (t == QLatin1String("image")) {
        out.insert("image_url", image_url_->toPlainText().trimmed());
        out.insert("image_alt", image_alt_->text());
        if (image_width_->value() > 0)
            out.insert("image_width", image_width_->value());
    } else if (t == QLatin1String("photo")) {
        out.insert("max_photos", max_photos_->value());
        const QString purpose = purpose_->currentData().toString();
        if (!purpose.isEmpty())
            out.insert("purpose", purpose);
    } else if (t == QLatin1String("block")) {
        const QString title = block_title_->text();
        // A title of blanks alone is replaced by "Block"; any other title is saved as typed.
        out.insert("block_title", title.trimmed().isEmpty() ? QStringLiteral("Block") : title);
        out.insert("block_description", block_description_->toPlainText());
    } else if (t == QLatin1String("calculation")) {
        const QString formula = formula_->text().trimmed();
        if (!formula.isEmpty())
            out.insert("formula", formula);
        out.insert("decimals", decimals_->value());
        const QString unit = unit_->text().trimmed();
        if (!unit.isEmpty())
            out.insert("unit", unit);
        // Overwrites the value entered above: the result is calculated and not filled in, so it
        // cannot be demanded from the patient.
        out.insert("required", false);
    } else if (t == QLatin1String("score")) {
        out.insert("sources", QJsonArray::fromStringList(lines_of(sources_->toPlainText())));
        QString error;
        const QString map_text = value_map_->toPlainText().trimmed();
        // An empty box is saved as an empty object. Otherwise only the syntax is checked, so any
        // JSON value is accepted, a list or a number included.
        QJsonValue map = QJsonObject();
        if (!map_text.isEmpty()) {
            const auto parsed = parse_any(map_text, &error);
            if (!parsed) {
                msg::warning(this,
                             quendal::tr("Antwort→Punkte muss gültiges JSON sein.\n\nFehler: {0}").replace("{0}", error),
                             quendal::tr("value_map JSON-Fehler"));
                // Giving up here makes accept return early, so the dialog stays open with the
                // faulty text still in its box.
                return std::nullopt;
            }
            map = *parsed;
        }
        out.insert("value_map", map);
        const QString bands_text = interpretation_->toPlainText().trimmed();
        // An empty box is saved as an empty list, matching the list form shown in the example
        // text.
        QJsonValue bands = QJsonArray();
        if (!bands_text.isEmpty()) {
            const auto parsed = parse_any(bands_text, &error);
            if (!parsed) {
                msg::warning(
                    this,
                    quendal::tr("Schwellen-Interpretation muss gültiges JSON sein.\n\nFehler: {0}").replace("{0}", error),
                    quendal::tr("interpretation JSON-Fehler"));
                return std::nullopt;
            }
            bands = *parsed;
        }
        out.insert("interpretation", bands);
        out.insert("required", false);
    }

    if (t != QLatin1String("separator")) {
        const QString hidden = hidden_text_->text().trimmed();
        if (!hidden.isEmpty())
            out.insert("hidden_text", hidden);
    }

    for (int i = 0; i < 3; ++i) {
        const QString key = QLatin1String(LOGIC_SLOTS[size_t(i)].key);
        // A simple condition chosen in the row takes precedence. Only when the row gives nothing
        // does the compound condition set aside at the start go back in, which is what the note in
        // the row promises.
        if (const auto c = slot_condition(i))
            out.insert(key, *c);
        else if (is_condition_set(kept_compound_[size_t(i)]))
            out.insert(key, kept_compound_[size_t(i)]);
    }

    // Carries over keys this dialog does not know, so that it does not strip them from the field.
    // A key in MANAGED_KEYS that is absent from `out` stays absent; a new key that is written only
    // at times must be added to that list, or clearing it would bring the old value back.
    for (auto it = field_.begin(); it != field_.end(); ++it)
        if (!MANAGED_KEYS.contains(it.key()) && !out.contains(it.key()))
            out.insert(it.key(), it.value());
    return out;
}

// The message of an earlier attempt is removed first. result_ is set only after validate and
// build_field have both succeeded, so a refused attempt leaves it as it was and the dialog open.
void FormFieldDialog::accept()
{
    error_->clear();
    if (!validate())
        return;
    const auto built = build_field();
    if (!built)
        return;
    result_ = built;
    QDialog::accept();
}

} // namespace quendal::forms
