#pragma once

#include "core/ui/unsaved_input.h"

#include <QDialog>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QSet>
#include <QUrl>

#include "core/edit/record_edit.h"
#include "core/worker_keeper.h"

#include <optional>

class QComboBox;
class QDragEnterEvent;
class QDropEvent;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QToolButton;
class QWidget;

namespace quendal {

class StarRating;

// Creates a contact, or edits the one given when it carries an id.
class ContactDialog : public unsaved::InputDialog {
    Q_OBJECT
public:
    explicit ContactDialog(QWidget* parent = nullptr, const QJsonObject& contact = {},
                           const QJsonObject& prefill = {});
    ~ContactDialog() override;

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

    // Reads a business card ("visitenkarte") or letterhead ("brief") on a
    // worker; without a path the file dialog asks for one.
    void read_file(const QString& kind, const QString& path = {});
    // Dropped files: the first local one of a readable kind is read; false
    // when none is.
    bool take_dropped(const QList<QUrl>& urls);
    // A reading, duplicate check or save is running.
    bool busy() const { return busy_; }

Q_SIGNALS:
    void saved(const QJsonObject& record);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void done(int result) override;

private:
    void build();
    void set_busy(bool on);
    void finish_reading(const QJsonObject& result);
    void send_save(const QJsonObject& data);
    void send_changes(const QJsonObject& data);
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
    // The edited contact as read and shown at opening: a save sends what changed.
    edit::RecordEdit edit_;
    edit::Labels labels_;
    bool hint_shown_ = false;
    bool busy_ = false;
    // Answers of a dialog that was closed meanwhile are dropped.
    JobToken jobs_;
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
// The same for a reply of the request layer; a 2xx answer that is not the
// server's JSON gives the request layer's text.
QString save_failure_reason(const servcon::ApiReply& reply);

} // namespace quendal
