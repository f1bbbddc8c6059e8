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
};

} // namespace quendal
