/*
 * Protects typed input from being lost on closing and from being altered while a save runs.
 * InputDialog combines three tests, a text comparison, a comparison of JSON values and a flag set
 * by user signals, and reject() asks as soon as one of them reports a change. Other windows get
 * the same question through an event filter. Separately, hold_input() locks a window's fields
 * through a FieldHold kept as a child of the window.
 */
#include "core/ui/unsaved_input.h"

#include "core/i18n/i18n.h"
#include "core/messages.h"

#include <QAbstractSpinBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QAbstractButton>
#include <QLineEdit>
#include <QMap>
#include <QPlainTextEdit>
#include <QTextEdit>

namespace quendal::unsaved {

bool ask_discard(QWidget* parent, const QString& title)
{
    msg::Request q;
    q.kind = msg::Kind::Question;
    q.title = title;
    q.text = quendal::tr("Die Änderungen sind noch nicht gespeichert.");
    q.buttons = QMessageBox::Discard | QMessageBox::Cancel;
    q.default_button = QMessageBox::Cancel;
    const QMap<QMessageBox::StandardButton, QString> texts{{QMessageBox::Discard, quendal::tr("Verwerfen")},
                                                           {QMessageBox::Cancel, quendal::tr("Weiter bearbeiten")}};
    // Only an explicit discard gives true; every other result counts as going on with editing.
    return msg::show(parent, q, texts) == QMessageBox::Discard;
}

namespace {

// A child of the window it filters, so it goes away with it and window_ can be a plain pointer.
// open_ is called on later closes, so whatever it captures must live as long as the window.
class CloseQuestion : public QObject {
public:
    CloseQuestion(QWidget* window, std::function<bool()> open) : QObject(window), window_(window), open_(std::move(open))
    {
        window->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // A window that is not visible closes without a question, and open_ is not even asked
        // then.
        if (watched != window_ || event->type() != QEvent::Close || !window_->isVisible() || !open_())
            return false;
        if (ask_discard(window_, window_->windowTitle()))
            return false;
        // Ignoring the event keeps the window open; returning true keeps it from the window's own
        // closeEvent, which could accept it again.
        event->ignore();
        return true;
    }

private:
    QWidget* window_;
    std::function<bool()> open_;
};

} // namespace

void ask_before_close(QWidget* window, std::function<bool()> open)
{
    new CloseQuestion(window, std::move(open));
}

void TypedText::watch(const QList<QWidget*>& fields)
{
    fields_.clear();
    for (QWidget* f : fields)
        fields_ << QPointer<QWidget>(f);
    mark();
}

void TypedText::mark()
{
    // marked_ runs parallel to fields_ by index. A destroyed field still adds an empty text, so
    // the entries after it keep their places.
    marked_.clear();
    for (const QPointer<QWidget>& f : fields_)
        marked_ << text_of(f);
}

bool TypedText::changed() const
{
    // Destroyed fields are skipped: they would read as empty and look like a change.
    for (int i = 0; i < fields_.size(); ++i)
        if (fields_.at(i) && text_of(fields_.at(i)) != marked_.value(i))
            return true;
    return false;
}

void FieldHold::hold(QWidget* root)
{
    // A second hold() before release() does nothing, so the two lists keep naming exactly what the
    // first one changed.
    if (!root || holding())
        return;
    for (QWidget* w : root->findChildren<QWidget*>()) {
        if (auto* line = qobject_cast<QLineEdit*>(w)) {
            // A field that is already read-only is not recorded, otherwise release() would make it
            // editable.
            if (!line->isReadOnly()) {
                line->setReadOnly(true);
                read_only_ << w;
            }
        } else if (auto* plain = qobject_cast<QPlainTextEdit*>(w)) {
            if (!plain->isReadOnly()) {
                plain->setReadOnly(true);
                read_only_ << w;
            }
        } else if (auto* rich = qobject_cast<QTextEdit*>(w)) {
            if (!rich->isReadOnly()) {
                rich->setReadOnly(true);
                read_only_ << w;
            }
        } else if (auto* spin = qobject_cast<QAbstractSpinBox*>(w)) {
            if (!spin->isReadOnly()) {
                spin->setReadOnly(true);
                read_only_ << w;
            }
        } else if (w->inherits("QComboBox") || w->inherits("QCheckBox") || w->inherits("QRadioButton")) {
            // An editable combo's own line edit is held above; the box itself goes off.
            if (w->isEnabled()) {
                w->setEnabled(false);
                disabled_ << w;
            }
        }
    }
}

void FieldHold::release()
{
    // The casts give null for a destroyed widget, so it falls through all branches.
    for (const QPointer<QWidget>& w : std::as_const(read_only_)) {
        if (auto* line = qobject_cast<QLineEdit*>(w))
            line->setReadOnly(false);
        else if (auto* plain = qobject_cast<QPlainTextEdit*>(w))
            plain->setReadOnly(false);
        else if (auto* rich = qobject_cast<QTextEdit*>(w))
            rich->setReadOnly(false);
        else if (auto* spin = qobject_cast<QAbstractSpinBox*>(w))
            spin->setReadOnly(false);
    }
    for (const QPointer<QWidget>& w : std::as_const(disabled_))
        if (w)
            w->setEnabled(true);
    // Empty lists make holding() false, which lets the next hold() work.
    read_only_.clear();
    disabled_.clear();
}

// Connects to the widgets found under root at this moment; fields added later need a new
// UserEdits. touched_ stays set even when the user restores the old text.
UserEdits::UserEdits(QWidget* root) : QObject(root)
{
    const auto touch = [this] { touched_ = true; };
    for (QWidget* w : root->findChildren<QWidget*>()) {
        // Only the signals a user's hand gives (or a text changing while the
        // field has the focus): a read filling the page counts not.
        if (auto* line = qobject_cast<QLineEdit*>(w)) {
            // textEdited is not emitted by setText(), so a prefill leaves touched_ alone.
            connect(line, &QLineEdit::textEdited, this, touch);
        } else if (auto* plain = qobject_cast<QPlainTextEdit*>(w)) {
            // This editor has no signal for user edits alone, so the focus decides. Text set by
            // code while the field has the focus counts as well.
            connect(plain, &QPlainTextEdit::textChanged, this, [this, plain] {
                if (plain->hasFocus())
                    touched_ = true;
            });
        } else if (auto* rich = qobject_cast<QTextEdit*>(w)) {
            connect(rich, &QTextEdit::textChanged, this, [this, rich] {
                if (rich->hasFocus())
                    touched_ = true;
            });
        } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
            // activated comes from a user's choice, not from setCurrentIndex(), and also when the
            // same entry is picked again.
            connect(combo, &QComboBox::activated, this, touch);
        } else if (auto* button = qobject_cast<QAbstractButton*>(w); button && button->isCheckable()) {
            connect(button, &QAbstractButton::clicked, this, touch);
        }
    }
}

namespace {

class HeldFields : public QObject {
public:
    using QObject::QObject;
    FieldHold hold;
};

} // namespace

void hold_input(QWidget* window, bool on)
{
    if (!window)
        return;
    // No meta-object of its own: found by its type, not by findChild.
    HeldFields* held = nullptr;
    for (QObject* child : window->children())
        if (auto* h = dynamic_cast<HeldFields*>(child))
            held = h;
    if (!held) {
        if (!on)
            return;
        // Created at the first hold and kept as a child for later ones; releasing a window that
        // was never held creates nothing.
        held = new HeldFields(window);
    }
    if (on)
        held->hold.hold(window);
    else
        held->hold.release();
}

InputDialog::InputDialog(QWidget* parent, Qt::WindowFlags flags) : QDialog(parent, flags) {}

void InputDialog::watch_values(std::function<QJsonObject()> values)
{
    values_ = std::move(values);
    // The baseline is read at once, so this call belongs after the prefill. With an empty function
    // the JSON test is left out.
    opened_ = values_ ? values_() : QJsonObject();
}

void InputDialog::watch_user_edits()
{
    // The old watcher's connections go with it, and the new one starts untouched and covers the
    // fields there are now.
    delete edits_;
    edits_ = new UserEdits(this);
}

// Renews the baselines of all three tests together; one left out would go on reporting the old
// input as unsaved.
void InputDialog::mark_typed()
{
    typed_.mark();
    if (edits_)
        edits_->reset();
    if (values_)
        opened_ = values_();
}

bool InputDialog::has_unsaved_input() const
{
    // The tests differ on undone edits: "abc" typed to "abcd" and back is unchanged for typed_ and
    // values_, but edits_ still reports it.
    return typed_.changed() || (values_ && values_() != opened_) || (edits_ && edits_->touched());
}

void InputDialog::reject()
{
    // The question goes through the virtual has_unsaved_input(), so an override decides here too.
    // A hidden dialog is rejected without asking.
    if (isVisible() && has_unsaved_input() && !ask_discard(this, windowTitle()))
        return;
    QDialog::reject();
}

// A null field or one of another kind reads as empty and thus never counts as changed. Rich text
// is compared as HTML, so a change of formatting alone counts.
QString TypedText::text_of(const QWidget* field)
{
    if (auto* line = qobject_cast<const QLineEdit*>(field))
        return line->text();
    if (auto* plain = qobject_cast<const QPlainTextEdit*>(field))
        return plain->toPlainText();
    if (auto* rich = qobject_cast<const QTextEdit*>(field))
        return rich->toHtml();
    return {};
}

} // namespace quendal::unsaved
