#pragma once

#include <QJsonObject>
#include <QMap>
#include <QString>

class QCheckBox;
class QLabel;
class QLineEdit;

// Fills the travel questionnaire's empty health fields from what the record
// already says (diagnoses, medication, the patient's own form entries).
namespace quendal::travel_prefill {

inline constexpr int MAX_ITEMS = 12;

struct Target {
    QLineEdit* chronic = nullptr;
    QLineEdit* allergies = nullptr;
    QLineEdit* medications = nullptr;
    QMap<QString, QCheckBox*> boxes; // by the names of the contraindication table
    QLabel* label = nullptr;
};

// Runs on a worker thread: the three reads, touching no widget.
QJsonObject collect(const QString& patnum);
// The contraindication boxes the texts point to, in table order.
QStringList contraindications(const QStringList& texts);
// Fills only empty fields, ticks named boxes; the hint (also set on the
// label), empty when nothing was filled or reported.
QString apply(const Target& target, const QJsonObject& result);

} // namespace quendal::travel_prefill
