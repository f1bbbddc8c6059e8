#pragma once

#include "core/ui/unsaved_input.h"

#include "core/edit/record_edit.h"
#include "core/net/servcon.h"
#include "core/worker_keeper.h"

#include <QDialog>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QTextEdit>

#include <functional>

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QPrinter;
class QProgressBar;
class QSpinBox;
class QTabWidget;
class QTextCharFormat;
class QTextDocument;

namespace quendal {

class LoadSlot;

class SafeTextDocument;

// One letterhead part on a strip of A4 paper at its true width.
class PapierEditor : public QTextEdit {
    Q_OBJECT
public:
    PapierEditor(double min_hoehe_mm, double oben_mm, double unten_mm, QWidget* parent = nullptr);

    // Replaces the content; white text at the end (a template for dark
    // paper) turns black so it stays visible.
    void html_setzen(const QString& html);
    // The content with every image embedded as a data URI.
    QString html() const;

    int mm(double millimetres) const;
    // Where the text lies on the paper, in the editor's pixels; on paper it
    // lies where the print puts it.
    QRect text_rect() const;

private:
    void hoehe_anpassen();

    SafeTextDocument* dokument_;
    double min_hoehe_mm_, oben_mm_, unten_mm_;
};

// Runs one AI request on a worker thread held by the keeper; `fertig`
// comes once on the GUI thread with the record or an ErrorReply. Deleted
// with its dialog, a late answer is dropped.
class KIArbeiter : public QObject {
    Q_OBJECT
public:
    using Anfrage = std::function<servcon::ApiReply()>;
    explicit KIArbeiter(Anfrage anfrage, QObject* parent = nullptr);
    void start();

    // The record of what a request function gave or threw.
    static QJsonObject ergebnis(const Anfrage& anfrage);

Q_SIGNALS:
    void fertig(const QJsonObject& record);

private:
    Anfrage anfrage_;
};

// The description for the AI designs.
class EntwurfsDialog : public unsaved::InputDialog {
    Q_OBJECT
public:
    EntwurfsDialog(const QJsonObject& praxisdaten, QWidget* parent = nullptr);
    QString beschreibung() const;
    int anzahl() const;

    QPlainTextEdit* text = nullptr;
    QSpinBox* zahl = nullptr;
    QLabel* daten_zeile = nullptr;
};

// The AI's designs as thumbnails, one to pick.
class EntwurfAuswahlDialog : public QDialog {
    Q_OBJECT
public:
    EntwurfAuswahlDialog(const QJsonArray& entwuerfe, QWidget* parent = nullptr);
    // The chosen design; empty unless accepted with a selection.
    QJsonObject gewaehlt() const { return gewaehlt_; }

    // A white 600 x 600 picture with header and footer of a design.
    static QImage vorschau(const QJsonObject& entwurf);

    QListWidget* liste = nullptr;

    void uebernehmen();

private:
    QJsonArray entwuerfe_;
    QJsonObject gewaehlt_;
};

// The letterhead designer: three parts on paper, templates, the AI, a
// sample letter in print preview; ends accepted only after a save.
class BriefpapierDesignerDialog : public QDialog {
    Q_OBJECT
public:
    explicit BriefpapierDesignerDialog(QWidget* parent = nullptr);

    // The letterhead record of the current content.
    QJsonObject daten() const;

    // The sample letter of the print preview.
    std::unique_ptr<QTextDocument> beispielbrief() const;
    // Draws the sample letter with the current letterhead on `printer`.
    void vorschau_zeichnen(QPrinter* printer) const;

    void reject() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

    // Actions of the panel and the tool bar (also for tests).
    void vorlage_uebernehmen();
    void logo_waehlen();
    void bild_einfuegen();
    void linie_einfuegen();
    void spalten_einfuegen();
    void platzhalter_einfuegen();
    void farbe_waehlen();
    void ki_einlesen();
    void ki_entwerfen();
    void druckvorschau();
    void bereich_leeren();
    void speichern();

    bool geaendert() const { return geaendert_; }
    bool sichert() const { return sichert_; }
    bool ki_laeuft() const { return !arbeiter_.isNull(); }
    // The practice's letterhead and practice data are read on workers when
    // the designer opens: "Speichern" and the templates wait for them; the
    // slot above the parts says "Wird geladen …", or why the letterhead could
    // not be read, with "Erneut laden".
    bool laedt() const { return liest_ || praxis_liest_; }
    LoadSlot* lade_platz = nullptr;
    PapierEditor* editor(int i) const { return editoren_[i]; }
    PapierEditor* aktueller_editor() const;
    QAction* aktion(const QString& text) const;

    QListWidget* vorlagen_liste = nullptr;
    QLabel* logo_label = nullptr;
    QLabel* status = nullptr;
    QLabel* quelle = nullptr;
    QProgressBar* busy = nullptr;
    QCheckBox* credit = nullptr;
    QTabWidget* tabs = nullptr;
    QComboBox* schrift = nullptr;
    QSpinBox* groesse = nullptr;
    QString logo() const { return logo_; }

private:
    void bauen();
    QWidget* werkzeugleiste();
    void laden();
    void geladen(const QJsonObject& rec, const QString& fehler);
    void praxis_lesen();
    void knoepfe_freigeben();
    void record_setzen(const QJsonObject& record);
    void vorlagen_bauen();
    // Each template row as high as its name and wrapped description need.
    void vorlagen_hoehen();
    void ki_starten(const QString& meldung, KIArbeiter::Anfrage anfrage,
                    std::function<void(const QJsonObject&)> weiter);
    void eingelesen(const QJsonObject& record);
    void entworfen(const QJsonObject& record);
    void format_anwenden(const QTextCharFormat& format);
    void format_zeigen();
    bool ersetzen_erlaubt(const QString& titel, const QString& frage);
    // Says what a save came to; closes the designer once the practice has it.
    void melden(const QJsonObject& ergebnis);

    PapierEditor* editoren_[3] = {nullptr, nullptr, nullptr};
    QPointer<KIArbeiter> arbeiter_;
    QString logo_;
    QJsonObject praxis_;
    bool liest_ = false;
    bool praxis_liest_ = false;
    JobToken lese_token_;
    JobToken praxis_token_;
    QPushButton* sichern_ = nullptr;
    QJsonArray vorlagen_;
    bool geaendert_ = false;
    bool still_ = false; // while content is put in by code
    // The letterhead as read and shown: a save sends the parts changed here
    // onto the one stored then.
    edit::RecordEdit edit_;
    bool sichert_ = false;
};

namespace designer {
// Installs the designer behind the letter editor's tool-bar button.
void install();
} // namespace designer

} // namespace quendal
