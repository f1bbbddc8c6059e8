#include "forms/letter/speech_tab.h"

#include "forms/letter/texteditor.h"

#include <QVBoxLayout>

namespace quendal {

SpeechTabUI::SpeechTabUI(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    textfield = new TextEditorWidget(this);
    layout->addWidget(textfield);
}

void SpeechTabUI::sauber_beenden()
{
    // Nothing runs in the background yet; the dictation will stop here.
}

} // namespace quendal
