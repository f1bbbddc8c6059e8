#pragma once

#include "core/worker_keeper.h"

#include <QDialog>
#include <QJsonArray>
#include <QJsonObject>

#include <optional>

class QLineEdit;
class QListWidget;
class QPushButton;

namespace quendal {

// "Kontakt aus Adressbuch wählen": the address book, searched as one types.
class KontaktAuswahlDialog : public QDialog {
    Q_OBJECT
public:
    explicit KontaktAuswahlDialog(QWidget* parent = nullptr);

    QLineEdit* suche = nullptr;
    QListWidget* liste = nullptr;
    QPushButton* auswaehlen = nullptr;

    // The chosen contact after accept().
    std::optional<QJsonObject> kontakt() const { return kontakt_; }
    // Reads the list for the search text (on a worker; the newest wins).
    void laden();
    // The list read (also the failure's warning).
    void anzeigen(const QJsonValue& answer, bool ok, const QString& error);

private:
    void waehlen();

    JobToken token_;
    std::optional<QJsonObject> kontakt_;
};

} // namespace quendal
