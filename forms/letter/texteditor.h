#pragma once

#include <QDialog>
#include <QJsonObject>
#include <QPointer>
#include <QTextEdit>
#include <QTextListFormat>
#include <QWidget>

#include "core/worker_keeper.h"

#include <functional>

class QAction;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QPrinter;
class QScrollArea;
class QSpinBox;
class QTextDocument;
class QToolBar;

namespace quendal {

class DiktatPanel;
class LoadSlot;
class KiBriefPanel;
class SafeTextDocument;

// The find-and-replace dialog of the letter editor (not modal, kept once made).
class SuchenErsetzenDialog : public QDialog {
    Q_OBJECT
public:
    SuchenErsetzenDialog(QTextEdit* editor, QWidget* parent = nullptr);

    QLineEdit* such_feld = nullptr;
    QLineEdit* ersetz_feld = nullptr;
    QCheckBox* gross_klein = nullptr;
    QCheckBox* ganze_woerter = nullptr;

    // The next match from the cursor, else from the top; false when none.
    bool weitersuchen();
    // Replaces the selection when it is exactly the search text, then goes on.
    void ersetzen();
    // Every match from the top; the number replaced (also told the user).
    int alle_ersetzen();

private:
    QTextDocument::FindFlags flags() const;
    QTextEdit* editor_;
};

// The letter editor: a sheet of A4 on a grey desk, the formatting tool bar,
// printing with the letterhead and "PDF" into the workstation's scan folder.
class TextEditorWidget : public QWidget {
    Q_OBJECT
public:
    explicit TextEditorWidget(QWidget* parent = nullptr);

    QTextEdit* editor = nullptr;
    QToolBar* werkzeugleiste = nullptr;
    QWidget* diktat_panel = nullptr; // filled by the dictation
    QWidget* ki_panel = nullptr;     // filled by the AI letter assistant
    DiktatPanel* diktat = nullptr;
    KiBriefPanel* ki = nullptr;
    SafeTextDocument* dokument = nullptr;
    QComboBox* schrift_liste = nullptr;
    QSpinBox* groesse_feld = nullptr;

    // The tool-bar action with this label.
    QAction* aktion(const QString& label) const;
    SuchenErsetzenDialog* suchen_dialog() const { return such_dialog_; }

    // The letterhead's header, else the Word letterhead, else five lines.
    // The letterhead is read on a worker (`neu`: past the cache); the sheet
    // takes no typing meanwhile, and the slot above it says "Wird geladen …",
    // or why the practice's letterhead could not be read, with "Erneut laden".
    void briefkopf_einfuegen(bool neu = false);
    bool briefkopf_laedt() const { return briefkopf_liest_; }
    LoadSlot* briefkopf_platz = nullptr;
    void briefkopf_neu_laden();
    void designer_oeffnen();
    void drucken();
    // The print routine: with the letterhead, plainly when that fails.
    void drucke_auf(QPrinter* printer);
    // PDF into the scan folder; true when the file is there and valid.
    bool als_pdf();
    // Written since the letterhead went in and neither printed nor in the
    // scan folder as PDF since.
    bool has_unsaved_input() const;
    void suchen_ersetzen();
    void liste(QTextListFormat::Style style);
    void einzug(int schritt);
    void format_mischen(const QTextCharFormat& format);

    // Tests: the letterhead print, so it can fail.
    using DruckFunktion = std::function<int(const QTextDocument&, QPrinter&, const QJsonObject&)>;
    static void set_druck_funktion(DruckFunktion f);

private:
    void build_toolbar();
    void build_paper(QScrollArea* desk);
    void fit_paper();
    QAction* add_action(const QString& label, const char* icon);

    void briefkopf_setzen(const QJsonObject& rec);

    QPointer<SuchenErsetzenDialog> such_dialog_;
    JobToken briefkopf_token_;
    bool briefkopf_liest_ = false;
};

} // namespace quendal
