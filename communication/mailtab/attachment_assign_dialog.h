#pragma once

#include <QByteArray>
#include <QDialog>
#include <QJsonObject>

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace quendal {
class PatientSearch;

namespace mailtab {

// "Anhang Patienten zuordnen": files one attachment as a document of a
// patient (converted to PDF first when it is an office file). The search
// runs through PatientSearch, the conversion and the upload on a worker.
class AttachmentAssignDialog : public QDialog {
    Q_OBJECT
public:
    AttachmentAssignDialog(const QString& name, const QByteArray& data, QWidget* parent = nullptr);
    ~AttachmentAssignDialog() override;

    QLineEdit* search_field() const { return search_; }
    QListWidget* hit_list() const { return hits_; }
    QPushButton* save_button() const { return save_; }
    QLabel* conversion_note() const { return note_; }

Q_SIGNALS:
    void saved(bool ok);

private:
    void save();

    QString name_;
    QByteArray data_;
    QLabel* note_ = nullptr;
    QLineEdit* search_ = nullptr;
    QListWidget* hits_ = nullptr;
    QPushButton* save_ = nullptr;
    PatientSearch* searcher_ = nullptr;
};

} // namespace mailtab
} // namespace quendal
