#pragma once

#include "forms/dictation/dictation.h"

#include <QObject>

#include <memory>

class QCheckBox;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTextEdit;
class QTimer;
class QWidget;

namespace quendal {

// The letter editor's dictation panel: microphone and audio file, the
// queue read every 150 ms on the GUI thread.
class DiktatPanel : public QObject {
    Q_OBJECT
public:
    // Builds its row into `panel`; the recognised text goes into `editor`.
    DiktatPanel(QWidget* panel, QTextEdit* editor);
    ~DiktatPanel() override;

    QPushButton* start_knopf = nullptr;
    QPushButton* stop_knopf = nullptr;
    QPushButton* datei_knopf = nullptr;
    QCheckBox* anhaengen = nullptr;
    QProgressBar* pegel = nullptr;
    QLineEdit* sprache = nullptr;

    void starten();
    void stoppen();
    void datei_transkribieren();
    // Handles every waiting message (the timer's work).
    void verarbeiten();
    void text_einfuegen(const QString& text);
    // At shutdown and when the editor goes: both loops end, a transfer in
    // flight is cancelled.
    void beenden();

    std::shared_ptr<dictation::Kanal> kanal() const { return kanal_; }

private:
    QString sprache_text() const;

    QTextEdit* editor_;
    QTimer* timer_ = nullptr;
    std::shared_ptr<dictation::Kanal> kanal_;
};

} // namespace quendal
