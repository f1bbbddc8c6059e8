#pragma once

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

} // namespace quendal::unsaved
