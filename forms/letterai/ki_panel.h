/*
 * Joins the input widgets of the AI letter with the editor that receives it. kontakt_setzen()
 * fixes the recipient, generieren() starts the request on a worker, and auf_fertig() or
 * auf_fehler() ends it. The patient and the unfilled draft stay readable afterwards.
 */
#pragma once

#include "forms/letterai/ki_brief.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace quendal {

class TextEditorWidget;

// The letter editor's AI letter panel ("KI Brief").
class KiBriefPanel : public QObject {
    Q_OBJECT
public:
    KiBriefPanel(QWidget* panel, TextEditorWidget* editor);

    QComboBox* typ = nullptr;
    QComboBox* sprache = nullptr;
    QComboBox* ton = nullptr;
    QCheckBox* ohne_briefkopf = nullptr;
    QCheckBox* patientendaten = nullptr;
    QPushButton* empfaenger_knopf = nullptr;
    QLabel* empfaenger_label = nullptr;
    QLabel* lade_label = nullptr;
    QPushButton* generieren_knopf = nullptr;
    QLineEdit* stichpunkte = nullptr;

    void empfaenger_waehlen();
    void kontakt_setzen(const QJsonObject& contact);
    void generieren();
    void auf_fertig(const QString& text, const QJsonObject& praxis);
    void auf_fehler(const QString& message);

    std::optional<QJsonObject> gemerkter_patient() const { return patient_; }
    QString letzter_entwurf() const { return entwurf_; }

    // The current patient of the main window; tests put their own in.
    using PatientQuelle = std::function<std::optional<QJsonObject>(QWidget*)>;
    static void set_patient_quelle(PatientQuelle quelle);

private:
    std::optional<QJsonObject> aktueller_patient();
    std::optional<QJsonObject> patient_suchen();

    TextEditorWidget* editor_;
    // Set by the lookup in generieren() or, with the box unticked, when a draft arrives.
    std::optional<QJsonObject> patient_;
    std::optional<QJsonObject> kontakt_;
    // Derived from kontakt_ in kontakt_setzen() and empty until a recipient is chosen.
    QString gender_, title_, name_;
    QString entwurf_;
};

} // namespace quendal
