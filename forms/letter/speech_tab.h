#pragma once

#include <QWidget>

namespace quendal {

class TextEditorWidget;

// The main window's tab "Diktieren": the letter editor alone.
class SpeechTabUI : public QWidget {
    Q_OBJECT
public:
    explicit SpeechTabUI(QWidget* parent = nullptr);

    TextEditorWidget* textfield = nullptr;

    // Called by the main window at shutdown; the dictation stops here.
    Q_INVOKABLE void sauber_beenden();
    // A letter neither printed nor filed as PDF (keys::contract::kHasUnsavedInput).
    Q_INVOKABLE bool has_unsaved_input() const;
};

} // namespace quendal
