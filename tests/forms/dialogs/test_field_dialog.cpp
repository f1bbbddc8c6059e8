/*
 * Drives FormFieldDialog the way a user would: fill widgets found by object name, click
 * accept_button, then compare get_field_data() with the expected JSON. A Fields object stands in
 * for the surrounding form and supplies the other fields that conditions and id hints refer to.
 * Message boxes and file choosers are answered by hooks, so no test waits for a person; the
 * message hook is set once, while the recorded boxes, the form and the file hook are reset before
 * each test. Data-driven tests cover the output per type, the typing of condition values and the
 * order of validation.
 */
#include "core/messages.h"
#include "core/ui/dialogs.h"
#include "forms/dialogs/field_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QJsonDocument>

using namespace quendal;
using namespace quendal::forms;

namespace {

class Fields : public FormFieldSource {
public:
    // Public so that a test can swap the list. Dialogs receive a pointer to this object, so it is
    // declared before them and outlives them.
    QJsonArray fields;
    QJsonArray form_fields() const override { return fields; }
};

// Sets inputs by object name: texts, numbers, ticks and choices by data.
void apply_edits(QWidget* root, const QVariantMap& edits)
{
    // QVariantMap iterates in key order, not in the order written in a test. With {type_choice:
    // calculation, formula: ...} the formula is entered first, while the old type is still
    // selected, and it has to survive the type change that follows.
    for (auto it = edits.begin(); it != edits.end(); ++it) {
        QWidget* w = root->findChild<QWidget*>(it.key());
        // QVERIFY2 returns from this helper only. The failure is recorded, but the calling test
        // function carries on with its next line.
        QVERIFY2(w, qPrintable(it.key()));
        if (auto* combo = qobject_cast<QComboBox*>(w)) {
            // Combos are chosen by their stored data, not by the visible text; findData() gives -1
            // for an unknown key, which is reported as key=value.
            const int at = combo->findData(it.value().toString());
            QVERIFY2(at >= 0, qPrintable(it.key() + "=" + it.value().toString()));
            combo->setCurrentIndex(at);
        } else if (auto* line = qobject_cast<QLineEdit*>(w)) {
            line->setText(it.value().toString());
        } else if (auto* plain = qobject_cast<QPlainTextEdit*>(w)) {
            plain->setPlainText(it.value().toString());
        } else if (auto* spin = qobject_cast<QSpinBox*>(w)) {
            spin->setValue(it.value().toInt());
        } else if (auto* check = qobject_cast<QCheckBox*>(w)) {
            check->setChecked(it.value().toBool());
        } else {
            QFAIL(qPrintable("cannot edit " + it.key()));
        }
    }
}

// Slots are named after the JSON keys show_if, required_if and enable_if, so "show_if" looks up
// the object condition_show_if.
ConditionRow* row(QWidget* dialog, const char* slot)
{
    return dialog->findChild<ConditionRow*>(QString("condition_") + slot);
}

void set_condition(QWidget* dialog, const char* slot, const QString& field, const QString& op, const QString& value)
{
    ConditionRow* r = row(dialog, slot);
    // The operator goes first, as it does for a user: the field box is disabled until an operator
    // is chosen. Field and value are then entered as text, without picking a list entry, so any id
    // can be used, even an empty one.
    r->operator_choice()->setCurrentIndex(r->operator_choice()->findData(op));
    r->field_choice()->setEditText(field);
    r->value_choice()->setEditText(value);
}

QPushButton* accept_button(QWidget* dialog)
{
    return dialog->findChild<QPushButton*>("accept_button");
}

} // namespace

class TestFieldDialog : public QObject {
    Q_OBJECT

    Fields form;
    // Requests caught by the message hook, in order. Cleared before each test, so sizes and
    // indexes count from the start of that test.
    QList<msg::Request> boxes;

private Q_SLOTS:
    void initTestCase()
    {
        // Set once for the whole run. It records the request and answers Ok at once, so a test can
        // check title and text afterwards.
        msg::set_hook([this](const msg::Request& r) {
            boxes << r;
            return QMessageBox::Ok;
        });
    }

    void init()
    {
        // Qt Test calls init() before each test function and before each data row, so no row sees
        // boxes or fields left by another.
        boxes.clear();
        // Each entry serves a case: a choice with options, a number, a heading that no condition
        // may refer to, a label too long to show in full, and a field without an id.
        form.fields = QJsonArray{
            QJsonObject{{"id", "raucher"}, {"type", "radio"}, {"label", "Rauchen Sie?"}, {"options", QJsonArray{"Ja", "Nein"}}},
            QJsonObject{{"id", "gewicht"}, {"type", "number"}, {"label", "Gewicht"}},
            QJsonObject{{"id", "kopf"}, {"type", "heading"}, {"label", "Anamnese"}},
            QJsonObject{{"id", "lang"}, {"type", "text"},
                        {"label", "Eine sehr lange Frage, die länger als vierzig Zeichen ist"}},
            QJsonObject{{"type", "text"}, {"label", "ohne id"}},
        };
        // Drops a hook left by an earlier test. Those in imageFileIsEmbedded capture its local
        // variables by reference and must not be called once it has returned.
        dialogs::set_file_hook(nullptr);
    }

    void build_data()
    {
        QTest::addColumn<QJsonObject>("field");
        QTest::addColumn<QVariantMap>("edits");
        QTest::addColumn<QJsonObject>("expected"); // these keys with these values
        // Keys that must be missing from the result altogether; an empty value would not do.
        QTest::addColumn<QStringList>("absent");

        // The options go with the old type, but the stored text key is carried over untouched.
        // required is written even when it is false.
        QTest::newRow("select to text drops options, keeps text")
            << QJsonObject{{"id", "farbe"}, {"type", "select"}, {"label", "Farbe"},
                           {"options", QJsonArray{"rot", "blau"}}, {"text", "aus Vorlage"}}
            << QVariantMap{{"type_choice", "text"}}
            << QJsonObject{{"type", "text"}, {"id", "farbe"}, {"text", "aus Vorlage"}, {"required", false}}
            << QStringList{"options", "max_selections"};
        // The stored required and default belong to the number type: true turns into false and
        // "70" into an empty string. The formula is trimmed, decimals starts at 1, and unit is
        // left out when nothing was entered.
        QTest::newRow("calculation is never required")
            << QJsonObject{{"id", "bmi"}, {"type", "number"}, {"label", "BMI"}, {"required", true}, {"default", "70"}}
            << QVariantMap{{"type_choice", "calculation"}, {"formula", " gewicht / 2 "}}
            << QJsonObject{{"required", false}, {"formula", "gewicht / 2"}, {"decimals", 1}, {"default", ""},
                           {"placeholder", ""}}
            << QStringList{"unit"};
        // Sources are read one per line: "raucher\n\n gewicht \n" gives two ids, without the blank
        // line or the spaces. Empty JSON editors yield an empty object and an empty array, not a
        // parse error.
        QTest::newRow("score is never required, empty maps")
            << QJsonObject{{"id", "phq"}, {"type", "checkbox"}, {"label", "PHQ"}, {"required", true}}
            << QVariantMap{{"type_choice", "score"}, {"sources", "raucher\n\n gewicht \n"}}
            << QJsonObject{{"required", false}, {"sources", QJsonArray{"raucher", "gewicht"}},
                           {"value_map", QJsonObject()}, {"interpretation", QJsonArray()}}
            << QStringList{"options"};
        // A checkbox may stand without options, whereas a select is refused without them. A
        // max_selections of 0 means no limit.
        QTest::newRow("checkbox without options")
            << QJsonObject{{"id", "ok"}, {"type", "checkbox"}, {"label", "Einverstanden"}} << QVariantMap()
            << QJsonObject{{"options", QJsonArray()}, {"max_selections", 0}} << QStringList();
        QTest::newRow("options trimmed, empty lines dropped")
            << QJsonObject{{"id", "r"}, {"type", "radio"}, {"label", "R"}}
            << QVariantMap{{"options_input", " eins \n\n zwei\n"}}
            << QJsonObject{{"options", QJsonArray{"eins", "zwei"}}} << QStringList{"max_selections"};
        QTest::newRow("block title defaults to Block")
            << QJsonObject{{"id", "b"}, {"type", "block"}} << QVariantMap{{"block_title", "  "}}
            << QJsonObject{{"block_title", "Block"}, {"block_description", ""}, {"required", false}}
            << QStringList();
        // A width of 0 stands for automatic, so the stored 300 has to disappear rather than be
        // written as 0 or kept.
        QTest::newRow("image width absent when automatic")
            << QJsonObject{{"id", "i"}, {"type", "image"}, {"image_width", 300}}
            << QVariantMap{{"image_width", 0}, {"image_url", " https://127.0.0.1:9/a.png "}}
            << QJsonObject{{"image_url", "https://127.0.0.1:9/a.png"}, {"image_alt", ""}} << QStringList{"image_width"};
        QTest::newRow("image width when set")
            << QJsonObject{{"id", "i"}, {"type", "image"}} << QVariantMap{{"image_width", 320}}
            << QJsonObject{{"image_width", 320}} << QStringList();
        QTest::newRow("photo without purpose")
            << QJsonObject{{"id", "p"}, {"type", "photo"}, {"label", "Fotos"}, {"purpose", "impfpass"}}
            << QVariantMap{{"purpose", ""}} << QJsonObject{{"max_photos", 10}} << QStringList{"purpose"};
        // The purpose changes the limit: the stored 40 comes back as 12, while the row above,
        // without a purpose, ends at 10.
        QTest::newRow("photo for the vaccination card")
            << QJsonObject{{"id", "p"}, {"type", "photo"}, {"label", "Impfpass"}, {"max_photos", 40}}
            << QVariantMap{{"purpose", "impfpass"}} << QJsonObject{{"purpose", "impfpass"}, {"max_photos", 12}}
            << QStringList();
        // Blank hidden text removes the key, even though one was stored. That differs from
        // placeholder, which is written even when empty.
        QTest::newRow("hidden text only when set")
            << QJsonObject{{"id", "t"}, {"type", "text"}, {"label", "T"}, {"hidden_text", "alt"}}
            << QVariantMap{{"hidden_text", "   "}} << QJsonObject() << QStringList{"hidden_text"};
        QTest::newRow("hidden text trimmed")
            << QJsonObject{{"id", "t"}, {"type", "text"}, {"label", "T"}}
            << QVariantMap{{"hidden_text", " Raucher: {value}. "}}
            << QJsonObject{{"hidden_text", "Raucher: {value}."}} << QStringList();
        // There is no edit here: opening and accepting is enough to drop a stored hidden_text from
        // a separator.
        QTest::newRow("separator has no hidden text")
            << QJsonObject{{"id", "s"}, {"type", "separator"}, {"label", "Trennlinie"}, {"hidden_text", "x"}}
            << QVariantMap() << QJsonObject{{"label", "Trennlinie"}} << QStringList{"hidden_text"};
        // A blank id is rebuilt from the label, in lower case with underscores for spaces. The
        // earlier field_3 is not restored.
        QTest::newRow("id from the label")
            << QJsonObject{{"id", "field_3"}, {"type", "text"}}
            << QVariantMap{{"label_input", "Haben Sie Allergien"}, {"id_input", "  "}}
            << QJsonObject{{"id", "haben_sie_allergien"}, {"label", "Haben Sie Allergien"}} << QStringList();
        // A type the dialog does not know must not lose data: its name and its own rows key pass
        // through, and the common keys are added.
        QTest::newRow("unknown type kept")
            << QJsonObject{{"id", "m"}, {"type", "matrix"}, {"label", "Matrix"}, {"rows", QJsonArray{1, 2}}}
            << QVariantMap()
            << QJsonObject{{"type", "matrix"}, {"rows", QJsonArray{1, 2}}, {"placeholder", ""}, {"required", false}}
            << QStringList();
        // A heading level that is not offered falls back to h2.
        QTest::newRow("heading level")
            << QJsonObject{{"id", "h"}, {"type", "heading"}, {"label", "Kopf"}, {"heading_level", "h9"}}
            << QVariantMap() << QJsonObject{{"heading_level", "h2"}} << QStringList();
        // Braces and line breaks in the content must come back exactly as typed.
        QTest::newRow("textbaustein content")
            << QJsonObject{{"id", "tb"}, {"type", "textbaustein"}}
            << QVariantMap{{"content_input", "Bei {{praxis_name}}\nZeile 2"}}
            << QJsonObject{{"content", "Bei {{praxis_name}}\nZeile 2"}, {"label", ""}} << QStringList();
    }
    void build()
    {
        QFETCH(QJsonObject, field);
        QFETCH(QVariantMap, edits);
        QFETCH(QJsonObject, expected);
        QFETCH(QStringList, absent);
        FormFieldDialog dialog(nullptr, field, &form);
        apply_edits(&dialog, edits);
        accept_button(&dialog)->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        // Accepted alone would not show that a warning appeared on the way, so the list of boxes
        // has to be empty too.
        QVERIFY(boxes.isEmpty());
        // The result can be dereferenced only after a successful accept; until then
        // get_field_data() holds nothing.
        const QJsonObject out = *dialog.get_field_data();
        // Only the listed keys are compared, so a row need not spell out the whole field. On
        // failure the complete output is printed.
        for (auto it = expected.begin(); it != expected.end(); ++it)
            QVERIFY2(out.value(it.key()) == it.value(),
                     qPrintable(it.key() + ": " + QJsonDocument(out).toJson(QJsonDocument::Compact)));
        for (const QString& key : absent)
            QVERIFY2(!out.contains(key), qPrintable(key));
        // These six keys are written for every type in the table, blank or not.
        for (const char* always : {"label", "id", "type", "required", "placeholder", "default"})
            QVERIFY2(out.contains(always), always);
    }

    void conditionValue_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QJsonValue>("value");
        // A German decimal comma is read like a point: "1,5" becomes the number 1.5.
        QTest::newRow("decimal comma") << "greater_than" << "1,5" << QJsonValue(1.5);
        QTest::newRow("decimal point") << "less_than" << "0.25" << QJsonValue(0.25);
        QTest::newRow("whole number") << "equals" << " 12 " << QJsonValue(12);
        QTest::newRow("negative") << "equals" << "-3" << QJsonValue(-3);
        // Text that is not one whole number stays a string, and so does empty input, which must
        // not turn into 0.
        QTest::newRow("two points stay text") << "equals" << "1.2.3" << QJsonValue("1.2.3");
        QTest::newRow("nothing typed") << "equals" << "" << QJsonValue("");
        QTest::newRow("text") << "contains" << "abc" << QJsonValue("abc");
        // For the list operators a comma separates entries, so "1,5" has to stay text and must not
        // become 1.5. Even a lone "7" is kept as a string.
        QTest::newRow("in_list stays a list") << "in_list" << "1,5" << QJsonValue("1,5");
        QTest::newRow("not_in_list stays a list") << "not_in_list" << "7" << QJsonValue("7");
        // The typed text is ignored here; Undefined marks a key that must not be written.
        QTest::newRow("empty has no value") << "empty" << "ignored" << QJsonValue(QJsonValue::Undefined);
    }
    void conditionValue()
    {
        QFETCH(QString, op);
        QFETCH(QString, typed);
        QFETCH(QJsonValue, value);
        FormFieldDialog dialog(nullptr, QJsonObject{{"id", "f"}, {"type", "text"}, {"label", "F"}}, &form);
        set_condition(&dialog, "show_if", "gewicht", op, typed);
        accept_button(&dialog)->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        const QJsonObject c = dialog.get_field_data()->value("show_if").toObject();
        QCOMPARE(c.value("field").toString(), QString("gewicht"));
        QCOMPARE(c.value("operator").toString(), op);
        QCOMPARE(c.value("value"), value);
        // value() returns Undefined for a missing key, so contains() confirms that the key itself
        // is absent.
        QCOMPARE(c.contains("value"), !value.isUndefined());
    }

    void conditionRowShowsTheOtherFields()
    {
        const QJsonObject own{{"id", "gewicht"}, {"type", "number"}, {"label", "Gewicht"}};
        FormFieldDialog dialog(nullptr, own, &form);
        ConditionRow* r = row(&dialog, "show_if");
        QComboBox* fields = r->field_choice();
        QStringList ids;
        // Entry 0 is not one of the form's fields, so the ids are collected from 1.
        for (int i = 1; i < fields->count(); ++i)
            ids << fields->itemData(i).toString();
        QCOMPARE(ids, (QStringList{"raucher", "lang"})); // not itself, no heading, none without id
        QCOMPARE(fields->itemText(1), QString("Rauchen Sie?  ·  raucher"));
        // A long label is cut and gets an ellipsis, but the id after the dot stays complete, so
        // entries can still be told apart.
        QCOMPARE(fields->itemText(2), QString("Eine sehr lange Frage, die länger als …  ·  lang"));
        QVERIFY(!fields->isEnabled());

        r->operator_choice()->setCurrentIndex(r->operator_choice()->findData("equals"));
        QVERIFY(fields->isEnabled());
        // The value is typed before the field is chosen. Choosing raucher then fills the list with
        // its options Ja and Nein, which must not overwrite the text already there.
        r->value_choice()->setEditText("Ja");
        fields->setCurrentIndex(1);
        QCOMPARE(r->value_choice()->count(), 2);
        QCOMPARE(r->value_choice()->itemText(1), QString("Nein"));
        QCOMPARE(r->value_choice()->currentText(), QString("Ja"));
        r->operator_choice()->setCurrentIndex(r->operator_choice()->findData("not_empty"));
        QVERIFY(!r->value_choice()->isVisibleTo(&dialog));
        // An operator without an operand leaves the value key out, although "Ja" was entered
        // before.
        QCOMPARE(r->read(), (QJsonObject{{"field", "raucher"}, {"operator", "not_empty"}}));

        // The entry's text gives its id; a typed id is taken as it is.
        QCOMPARE(r->field_text(), QString("raucher"));
        fields->setEditText("anderes_feld");
        QCOMPARE(r->field_text(), QString("anderes_feld"));
    }

    void unknownIdIsKept()
    {
        // The id is not in the form, and the value is a number. It is displayed as "3" and read
        // back as 3, so the condition survives an accept without edits, type included.
        const QJsonObject cond{{"field", "geloescht"}, {"operator", "equals"}, {"value", 3}};
        FormFieldDialog dialog(nullptr, QJsonObject{{"id", "f"}, {"type", "text"}, {"label", "F"}, {"show_if", cond}},
                               &form);
        ConditionRow* r = row(&dialog, "show_if");
        QCOMPARE(r->field_choice()->currentText(), QString("geloescht"));
        QCOMPARE(r->value_choice()->currentText(), QString("3"));
        QVERIFY(r->compound_note()->isHidden());
        accept_button(&dialog)->click();
        QCOMPARE(dialog.get_field_data()->value("show_if").toObject(), cond);
    }

    void compoundConditions()
    {
        // A condition with several parts under "any" does not fit the row's single field, operator
        // and value. The row shows a note instead, with the stored parts in its tooltip.
        const QJsonObject compound{
            {"any", QJsonArray{QJsonObject{{"field", "raucher"}, {"operator", "equals"}, {"value", "Ja"}},
                               QJsonObject{{"field", "gewicht"}, {"operator", "greater_than"}, {"value", 100}}}}};
        const QJsonObject simple{{"field", "raucher"}, {"operator", "equals"}, {"value", "Ja"}};
        const QJsonObject field{{"id", "f"}, {"type", "text"}, {"label", "F"}, {"show_if", compound},
                                {"required_if", compound}, {"enable_if", simple}};
        {
            FormFieldDialog dialog(nullptr, field, &form);
            // isHidden() asks for the widget's own state, so it works although this dialog is
            // never shown; isVisible() would be false throughout.
            QVERIFY(!row(&dialog, "show_if")->compound_note()->isHidden());
            QVERIFY(row(&dialog, "show_if")->compound_note()->toolTip().contains("greater_than"));
            QVERIFY(row(&dialog, "show_if")->isVisibleTo(&dialog)); // the section starts open
            // Accepting without touching the rows must give back both compound conditions
            // unchanged, beside the simple one.
            accept_button(&dialog)->click();
            const QJsonObject out = *dialog.get_field_data();
            QCOMPARE(out.value("show_if").toObject(), compound);
            QCOMPARE(out.value("required_if").toObject(), compound);
            QCOMPARE(out.value("enable_if").toObject(), simple);
        }
        {   // a simple condition chosen for the slot replaces the compound one
            FormFieldDialog dialog(nullptr, field, &form);
            // The compound condition is given up only because an operator was chosen here. The
            // typed "50" is stored as the number 50.
            set_condition(&dialog, "show_if", "gewicht", "less_than", "50");
            accept_button(&dialog)->click();
            QCOMPARE(dialog.get_field_data()->value("show_if").toObject(),
                     (QJsonObject{{"field", "gewicht"}, {"operator", "less_than"}, {"value", 50}}));
        }
        {   // a heading has no required_if row: the simple one goes, a compound one stays
            QJsonObject h = field;
            h.insert("required_if", simple);
            FormFieldDialog dialog(nullptr, h, &form);
            apply_edits(&dialog, {{"type_choice", "heading"}});
            QVERIFY(!row(&dialog, "required_if")->isVisibleTo(&dialog));
            accept_button(&dialog)->click();
            QVERIFY(!dialog.get_field_data()->contains("required_if"));
        }
        {
            // The same switch to heading, this time with the compound required_if still in place:
            // what the dialog cannot edit is not thrown away, even when the type has no row for
            // it.
            FormFieldDialog dialog(nullptr, field, &form);
            apply_edits(&dialog, {{"type_choice", "heading"}});
            accept_button(&dialog)->click();
            QCOMPARE(dialog.get_field_data()->value("required_if").toObject(), compound);
        }
    }

    void validation_data()
    {
        QTest::addColumn<QJsonObject>("field");
        QTest::addColumn<QVariantMap>("edits");
        QTest::addColumn<QString>("message");
        // Object name of the input that must have the focus after the refusal. An empty name tells
        // validation() to set up the condition case instead.
        QTest::addColumn<QString>("focus");
        // This field also lacks options, so the row shows that the label is checked before them.
        QTest::newRow("label first") << QJsonObject{{"id", "r"}, {"type", "radio"}, {"label", " "}} << QVariantMap()
                                     << "Bitte eine Beschriftung eingeben." << "label_input";
        QTest::newRow("then options") << QJsonObject{{"id", "r"}, {"type", "select"}, {"label", "R"}}
                                      << QVariantMap{{"options_input", " \n "}}
                                      << "Bitte mindestens eine Auswahlmöglichkeit eintragen." << "options_input";
        QTest::newRow("then formula") << QJsonObject{{"id", "c"}, {"type", "calculation"}, {"label", "C"}}
                                      << QVariantMap() << "Bitte eine Formel eintragen." << "formula";
        // Label and type are in order, so the check gets as far as the conditions, which
        // validation() fills in without a field.
        QTest::newRow("then a condition without field")
            << QJsonObject{{"id", "t"}, {"type", "text"}, {"label", "T"}} << QVariantMap()
            << "Bedingung „Pflicht, wenn“: bitte ein Feld wählen." << "";
    }
    void validation()
    {
        QFETCH(QJsonObject, field);
        QFETCH(QVariantMap, edits);
        QFETCH(QString, message);
        QFETCH(QString, focus);
        FormFieldDialog dialog(nullptr, field, &form);
        dialog.show();
        // QApplication::focusWidget() is null while no window of the application is active, so the
        // focus checks below need this wait.
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        apply_edits(&dialog, edits);
        if (focus.isEmpty()) {
            // Both conditions lack a field, yet the message must name required_if: it is checked
            // before enable_if.
            set_condition(&dialog, "required_if", "", "equals", "x");
            set_condition(&dialog, "enable_if", "", "equals", "x");
        }
        accept_button(&dialog)->click();
        // A refused accept leaves the dialog open and yields no data.
        QVERIFY(dialog.isVisible());
        QVERIFY(!dialog.get_field_data());
        QLabel* error = nullptr;
        // The error label is recognised by its dynamic property role, not by an object name.
        for (QLabel* l : dialog.findChildren<QLabel*>())
            if (l->property("role").toString() == "error")
                error = l;
        QCOMPARE(error->text(), message);
        if (!focus.isEmpty())
            QCOMPARE(QApplication::focusWidget()->objectName(), focus);
        else {
            QWidget* combo = row(&dialog, "required_if")->field_choice();
            QWidget* focused = QApplication::focusWidget();
            // An editable combo box contains a line edit, so the focus may be on the combo itself
            // or on that child.
            QVERIFY(focused == combo || focused->parentWidget() == combo);
            QVERIFY(combo->isVisibleTo(&dialog)); // the folded section opened
        }
    }

    // Labels are optional where the online form shows none.
    void decorativeTypesNeedNoLabel()
    {
        // Apart from the label, image has no address and textbaustein no content here; neither
        // stops the accept.
        for (const char* type : {"separator", "block", "textbaustein", "image"}) {
            FormFieldDialog dialog(nullptr, QJsonObject{{"id", "d"}, {"type", type}}, &form);
            accept_button(&dialog)->click();
            QVERIFY2(dialog.get_field_data(), type);
        }
    }

    void badScoreJsonWarnsAndKeepsTheDialog()
    {
        const QJsonObject field{{"id", "phq"}, {"type", "score"}, {"label", "PHQ-9"},
                                {"value_map", QJsonObject{{"Nie", 0}}}};
        FormFieldDialog dialog(nullptr, field, &form);
        dialog.show();
        auto* map = dialog.findChild<QPlainTextEdit*>("value_map");
        // The stored map is shown with two spaces of indent and no final newline. QJsonDocument's
        // indented output uses four spaces and ends with a newline, so it would not match as it
        // is.
        QCOMPARE(map->toPlainText(), QString("{\n  \"Nie\": 0\n}"));
        // The closing brace is missing. The dialog must stay open and leave the broken text in
        // place, so that it can be corrected.
        map->setPlainText("{\"Nie\": 0,");
        accept_button(&dialog)->click();
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].title, QString("value_map JSON-Fehler"));
        QVERIFY(boxes[0].text.startsWith("Antwort→Punkte muss gültiges JSON sein.\n\nFehler: "));
        QVERIFY(dialog.isVisible());
        QVERIFY(!dialog.get_field_data());
        QCOMPARE(map->toPlainText(), QString("{\"Nie\": 0,"));

        // With the map now valid, the accept gets as far as the interpretation, whose closing
        // bracket is missing. The boxes add up within the test, hence a count of 2 below.
        map->setPlainText("{\"Nie\": 0, \"Oft\": 2}");
        dialog.findChild<QPlainTextEdit*>("interpretation")->setPlainText("[{\"min\": 0}");
        accept_button(&dialog)->click();
        QCOMPARE(boxes.size(), 2);
        QCOMPARE(boxes[1].title, QString("interpretation JSON-Fehler"));
        QVERIFY(dialog.isVisible());

        // The same dialog accepts once both texts parse, so earlier refusals leave no state behind
        // that blocks it.
        dialog.findChild<QPlainTextEdit*>("interpretation")->setPlainText("[{\"min\": 0, \"max\": 9, \"label\": \"leicht\"}]");
        accept_button(&dialog)->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(dialog.get_field_data()->value("value_map").toObject(), (QJsonObject{{"Nie", 0}, {"Oft", 2}}));
        QCOMPARE(dialog.get_field_data()->value("interpretation").toArray().size(), 1);
    }

    void typeDecidesWhatIsShown()
    {
        FormFieldDialog dialog(nullptr, QJsonObject{{"id", "f"}, {"type", "text"}, {"label", "F"}}, &form);
        // The dialog is never shown, so isVisible() would be false for every widget. isVisibleTo()
        // tells whether the widget would appear if the dialog did, which takes folded sections
        // into account.
        auto shown = [&](const char* name) { return dialog.findChild<QWidget*>(name)->isVisibleTo(&dialog); };
        QVERIFY(shown("required"));
        QVERIFY(shown("placeholder_input"));
        QVERIFY(!shown("options_input"));
        QVERIFY(!row(&dialog, "show_if")->isVisibleTo(&dialog)); // "Bedingungen" starts folded
        QVERIFY(!shown("id_input"));                              // so does "Erweitert"
        auto* id = dialog.findChild<QLineEdit*>("id_input");
        // A heading has neither a required tick nor a placeholder, and its id cannot be edited.
        // The switch to checkbox below has to undo the lock on the id.
        apply_edits(&dialog, {{"type_choice", "heading"}, {"label_input", "Kopf"}});
        QVERIFY(!shown("required"));
        QVERIFY(!shown("placeholder_input"));
        QVERIFY(shown("heading_level"));
        QVERIFY(!id->isEnabled());
        apply_edits(&dialog, {{"type_choice", "checkbox"}});
        QVERIFY(shown("options_input"));
        QVERIFY(shown("max_selections"));
        // With no stored limit the spin box shows a word in place of its number.
        QCOMPARE(dialog.findChild<QSpinBox*>("max_selections")->text(), QString("unbegrenzt"));
        QCOMPARE(dialog.findChild<QLineEdit*>("label_input")->text(), QString("Kopf")); // typed text survives
        QVERIFY(id->isEnabled());
        QVERIFY(dialog.height() >= 560);
        QCOMPARE(dialog.width(), 680);

        // Stored hidden text makes the "Erweitert" section start open, so id_input is visible
        // there without a click.
        FormFieldDialog advanced(nullptr, QJsonObject{{"id", "f"}, {"type", "text"}, {"hidden_text", "x {value}"}}, &form);
        QVERIFY(advanced.findChild<QWidget*>("id_input")->isVisibleTo(&advanced));
    }

    void storedNumbersOfTheWrongKind()
    {
        // A string where a number belongs is read as 1; it neither stops the dialog from opening
        // nor gets carried into the spin box.
        FormFieldDialog dialog(nullptr,
                               QJsonObject{{"id", "p"}, {"type", "photo"}, {"label", "P"}, {"max_photos", "viele"}},
                               &form);
        QCOMPARE(dialog.findChild<QSpinBox*>("max_photos")->value(), 1);
        // A number outside the range is limited: 99999 becomes 2000.
        FormFieldDialog clamped(nullptr, QJsonObject{{"type", "image"}, {"image_width", 99999}}, &form);
        QCOMPARE(clamped.findChild<QSpinBox*>("image_width")->value(), 2000);
    }

    void imageFileIsEmbedded()
    {
        QTemporaryDir dir;
        // The dot inside the name matters: only the last suffix is removed for the alternative
        // text, which leaves "Lageplan.Praxis".
        const QString path = dir.filePath("Lageplan.Praxis.png");
        QImage image(40, 20, QImage::Format_RGB32);
        image.fill(Qt::blue);
        QVERIFY(image.save(path));
        QList<dialogs::FileRequest> asked;
        // Stands in for the file chooser: keeps the request for the checks below and returns the
        // picture just saved.
        dialogs::set_file_hook([&](QWidget*, const dialogs::FileRequest& r) {
            asked << r;
            return QStringList{path};
        });
        FormFieldDialog dialog(nullptr, QJsonObject{{"id", "i"}, {"type", "image"}}, &form);
        auto* preview = dialog.findChild<QLabel*>("image_preview");
        QCOMPARE(preview->text(), QString("kein Bild"));
        dialog.findChild<QPushButton*>("choose_image")->click();
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked[0].title, QString("Bild wählen"));
        QCOMPARE(asked[0].proposed, QDir::homePath());
        QCOMPARE(asked[0].filter, QString("Bilder (*.png *.jpg *.jpeg *.gif *.svg *.webp)"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString url = dialog.findChild<QPlainTextEdit*>("image_url")->toPlainText();
        // The file's bytes are embedded as they are, without encoding the picture again, so the
        // address equals the Base64 of the file read here.
        QCOMPARE(url, "data:image/png;base64," + QString::fromLatin1(file.readAll().toBase64()));
        QCOMPARE(dialog.findChild<QLineEdit*>("image_alt")->text(), QString("Lageplan.Praxis"));
        // The preview is scaled with its proportions kept: 40 x 20 times 2.3 gives 92 x 46.
        QCOMPARE(preview->pixmap().size(), QSize(92, 46));

        // The preview follows edits of the address at once and shows a word, not a picture, for a
        // web address.
        dialog.findChild<QPlainTextEdit*>("image_url")->setPlainText("https://127.0.0.1:9/bild.png");
        QCOMPARE(preview->text(), QString("Web-Bild"));

        // An unreadable file is reported and leaves the address alone.
        dialogs::set_file_hook([&](QWidget*, const dialogs::FileRequest&) { return QStringList{dir.filePath("fehlt.png")}; });
        dialog.findChild<QPushButton*>("choose_image")->click();
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].title, QString("Fehler"));
        QVERIFY(boxes[0].text.startsWith("Bild konnte nicht gelesen werden: "));
        QCOMPARE(dialog.findChild<QPlainTextEdit*>("image_url")->toPlainText(), QString("https://127.0.0.1:9/bild.png"));
    }

    void idHints()
    {
        FormFieldDialog dialog(nullptr, QJsonObject{{"id", "c"}, {"type", "calculation"}}, &form);
        // The heading and the field without an id are missing from both lists. The text field lang
        // is offered for a formula but not for a score.
        QCOMPARE(dialog.findChild<QLabel*>("formula_ids")->text(), QString("Verfügbare Feld-IDs: raucher, gewicht, lang"));
        QCOMPARE(dialog.findChild<QLabel*>("score_ids")->text(), QString("Verfügbare Feld-IDs: raucher, gewicht"));
        Fields many;
        // Fourteen fields, n0 to n13: the hint stops after twelve ids, at n11, and marks the rest
        // with an ellipsis.
        for (int i = 0; i < 14; ++i)
            many.fields.append(QJsonObject{{"id", QString("n%1").arg(i)}, {"type", "number"}});
        FormFieldDialog full(nullptr, QJsonObject{{"id", "c"}, {"type", "calculation"}}, &many);
        QVERIFY(full.findChild<QLabel*>("formula_ids")->text().endsWith("n11 …"));
        // The form source is optional; without one the hint says that there are no suitable
        // fields.
        FormFieldDialog none(nullptr, QJsonObject{{"id", "c"}, {"type", "calculation"}});
        QCOMPARE(none.findChild<QLabel*>("formula_ids")->text(), QString("Noch keine passenden Felder im Formular."));
    }

    void readConditionValue()
    {
        QCOMPARE(read_condition_value("1,5", "equals"), QJsonValue(1.5));
        // Only a single comma can be a decimal comma; with two of them the text is kept.
        QCOMPARE(read_condition_value("1,234,5", "equals"), QJsonValue("1,234,5"));
        // Leading digits are not enough: the whole text has to be a number.
        QCOMPARE(read_condition_value("12abc", "equals"), QJsonValue("12abc"));
        // As a double these twenty digits would round to 1e20, so the text is kept to preserve
        // what was typed.
        QCOMPARE(read_condition_value("99999999999999999999", "equals"), QJsonValue("99999999999999999999"));
    }
};

QTEST_MAIN(TestFieldDialog)
#include "test_field_dialog.moc"
