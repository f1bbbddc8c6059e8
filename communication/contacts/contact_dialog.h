#pragma once

#include <QDialog>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>

#include <optional>

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QToolButton;
class QWidget;

namespace quendal {

class StarRating;

// Creates a contact, or edits the one given when it carries an id.
class ContactDialog : public QDialog {
    Q_OBJECT
public:
    explicit ContactDialog(QWidget* parent = nullptr, const QJsonObject& contact = {},
                           const QJsonObject& prefill = {});

    // Every field as it would be saved: trimmed text, empty as null; the
    // rating, 0 as null.
    QJsonObject data() const;
    // Fills the fields of a reading; returns the number of fields changed.
    int apply_reading(const QJsonObject& result);
    void show_matches(const QJsonArray& matches);
    bool is_marked(const QString& field) const;
    QString info_text() const;
    QString hint_text() const;
    QWidget* field(const QString& name) const;
    StarRating* rating() const { return rating_; }
    QPushButton* save_button() const { return save_; }

    void save();

Q_SIGNALS:
    void saved(const QJsonObject& record);

private:
    void build();
    void load(const QJsonObject& record);
    QString text_of(const QString& field) const;
    void set_text(const QString& field, const QString& value);
    void mark(const QString& field, bool on);
    void show_info(const QString& text, bool warning);

    QJsonObject contact_;
    std::optional<qint64> id_;
    QMap<QString, QWidget*> fields_;
    QPlainTextEdit* desc_ = nullptr;
    StarRating* rating_ = nullptr;
    QLabel* info_ = nullptr;
    QLabel* hint_ = nullptr;
    QToolButton* private_toggle_ = nullptr;
    QWidget* private_card_ = nullptr;
    QPushButton* save_ = nullptr;
    QSet<QString> marked_;
    bool hint_shown_ = false;
};

// The main window's quick "new contact" window: modeless, deletes itself
// when closed.
class AddContact : public ContactDialog {
    Q_OBJECT
public:
    explicit AddContact(QWidget* parent = nullptr, const QJsonObject& prefill = {});
};

// The failed save's reason: the answer's detail (text, or a validation list
// as "loc.without.first: msg; …"), else the status, else "keine Antwort".
QString save_failure_reason(const std::optional<int>& status, const QByteArray& body);

} // namespace quendal
