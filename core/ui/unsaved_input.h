#pragma once

#include <QDialog>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

// Typed input that is neither saved nor discarded. A window that holds it
// offers has_unsaved_input() (keys::contract::kHasUnsavedInput): a re-login
// as another person then waits, and quitting asks first.
namespace quendal::unsaved {

// "Die Änderungen sind noch nicht gespeichert." with "Verwerfen" and
// "Weiter bearbeiten" (the default). True when the user discards.
bool ask_discard(QWidget* parent, const QString& title);

// A window that is no dialog: closing it while `open` holds asks
// ask_discard() first, and "Weiter bearbeiten" keeps it open.
void ask_before_close(QWidget* window, std::function<bool()> open);

// The text fields (line and plain-text edits) of a window as they stood
// when marked: changed() tells whether any now reads otherwise.
class TypedText {
public:
    void watch(const QList<QWidget*>& fields);
    // The texts as they stand now count as not typed (after a prefill).
    void mark();
    bool changed() const;

private:
    static QString text_of(const QWidget* field);

    QList<QPointer<QWidget>> fields_;
    QStringList marked_;
};

// The input fields under a window held while its save runs: what is sent is
// what is shown, and nothing typed meanwhile is dropped by the save's
// settling. Text fields and spin boxes turn read-only, other inputs off;
// release() gives back exactly what hold() took.
class FieldHold {
public:
    void hold(QWidget* root);
    void release();
    bool holding() const { return !read_only_.isEmpty() || !disabled_.isEmpty(); }

private:
    QList<QPointer<QWidget>> read_only_;
    QList<QPointer<QWidget>> disabled_;
};

// What the user changed by hand under a page (typed, chosen, ticked), as
// against what a read filled in: touched() from the first such edit until
// reset(). Watches the fields the page holds when made.
class UserEdits : public QObject {
public:
    explicit UserEdits(QWidget* root);
    bool touched() const { return touched_; }
    void reset() { touched_ = false; }

private:
    bool touched_ = false;
};

// The input fields of `window` held (on) or given back (off) while its save
// runs; one hold per window, kept with the window.
void hold_input(QWidget* window, bool on);

// A dialog that holds typed input: Escape, "Abbrechen" and the close button
// (all of them reject()) ask ask_discard() first while has_unsaved_input()
// holds, and "Weiter bearbeiten" keeps the dialog and its text.
class InputDialog : public QDialog {
    Q_OBJECT
public:
    explicit InputDialog(QWidget* parent = nullptr, Qt::WindowFlags flags = {});

    // The fields whose text counts, as they read now (after the prefill).
    void watch_typed(const QList<QWidget*>& fields) { typed_.watch(fields); }
    // What the dialog would save, read now and again later: any difference
    // counts as input (choices and dates as well as text).
    void watch_values(std::function<QJsonObject()> values);
    void mark_typed();
    // What the user types, chooses or ticks by hand in the fields there are
    // now counts, never what a read fills in later (UserEdits).
    void watch_user_edits();

    // keys::contract::kHasUnsavedInput; by default the watched fields.
    Q_INVOKABLE virtual bool has_unsaved_input() const;
    void reject() override;
    // Closed without the question: the user already chose to drop the
    // input (as with "Neu laden", which opens the stored record anew).
    void discard() { QDialog::reject(); }

private:
    TypedText typed_;
    std::function<QJsonObject()> values_;
    QJsonObject opened_;
    QPointer<UserEdits> edits_;
};

} // namespace quendal::unsaved
