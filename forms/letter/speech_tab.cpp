/*
 * Fills the tab with one letter editor without margins and passes the unsaved-input question and
 * the shutdown call on to it, the latter to its dictation panel.
 */
#include "forms/letter/speech_tab.h"

#include "forms/dictation/diktat_panel.h"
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

bool SpeechTabUI::has_unsaved_input() const
{
    return textfield->has_unsaved_input();
}

void SpeechTabUI::sauber_beenden()
{
    textfield->diktat->beenden();
}

} // namespace quendal
