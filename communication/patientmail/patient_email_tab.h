#pragma once

#include "core/worker_keeper.h"

#include <QHash>
#include <QSet>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace quendal {

class ColorTagAssignButton;
class ColorTagDisplay;
class LoadSlot;

namespace mailtab {
class ImageLoadingTextBrowser;
}

namespace patientmail {

// "DD.MM.YYYY HH:MM" for an ISO date-time (a trailing "Z" or an offset is
// read and shown in local time); any other text as it stands.
QString shown_date(const QString& date);

// The list row's lines: the sender's first 50 characters, the subject's
// first 80 ("(Kein Betreff)" without one).
QString row_sender(const QJsonObject& mail);
QString row_subject(const QJsonObject& mail);

// The personal account a reply or forward is sent from: the first marked
// `is_default`, else the first; empty without accounts.
QJsonObject sending_account(const QJsonArray& accounts);

// What the compose dialog quotes: a filing of an HTML mail has no plain
// `body`, so its HTML is quoted as text.
QJsonObject quoted_mail(const QJsonObject& mail);

// How a composed mail leaves the page: the "email.send" service's type.
using SendService = std::function<bool(const QJsonObject& mail, const QString& mode)>;

} // namespace patientmail

// "E-Mails" of the patient container: the mails filed to the current
// patient, one shown with header, body, colour tags and notes; reply,
// forward and removal of the filing. The list, the tags and the accounts
// for a reply are read on workers; notes and removal are written there too.
class PatientEmailTabUI : public QWidget {
    Q_OBJECT
public:
    explicit PatientEmailTabUI(QWidget* parent = nullptr);
    // Notes still waiting for their save go out now.
    ~PatientEmailTabUI() override;

    // A record with `patnum` (or `nr`), `name`, `prename`; an empty one
    // means no patient.
    Q_INVOKABLE void set_patient(const QJsonObject& patient);
    void refresh_emails();

    // The mail of that row in the details (-1: none).
    void show_email(int row);
    void reply_to_email() { compose(QStringLiteral("reply")); }
    void forward_email() { compose(QStringLiteral("forward")); }
    void remove_assignment();
    // The tag button's report: tags of every listed filing read again.
    void on_tags_changed(const QString& item_type, int item_id);

    // Saves notes typed and not yet sent, at once.
    void save_pending_notes();
    bool notes_pending() const { return pending_.has_value(); }
    // Notes the server did not take, by filing id; sent again until it does.
    bool notes_unsaved(int id) const { return unsaved_.contains(id); }
    QLabel* notes_state() const { return notes_state_; }

    QString status_text() const;
    // "Wird geladen …" while the list is read; the reason and "Erneut laden"
    // when it could not be.
    LoadSlot* load_slot() const { return slot_; }
    QListWidget* list() const { return list_; }
    int row_count() const { return int(emails_.size()); }
    QJsonObject email_at(int row) const { return emails_.value(row); }
    // The compact badges of a row (nullptr when the filing has no tags).
    ColorTagDisplay* row_tags(int row) const;
    QWidget* row_widget(int row) const;
    const QJsonObject& current_email() const { return current_; }
    QLabel* from_label() const { return from_; }
    QLabel* to_label() const { return to_; }
    QLabel* subject_label() const { return subject_; }
    QLabel* date_label() const { return date_; }
    QPlainTextEdit* notes_field() const { return notes_; }
    mailtab::ImageLoadingTextBrowser* body() const { return body_; }
    ColorTagDisplay* tag_display() const { return tag_display_; }
    ColorTagAssignButton* tag_button() const { return tag_button_; }
    QPushButton* refresh_button() const { return refresh_; }
    QPushButton* reply_button() const { return reply_; }
    QPushButton* forward_button() const { return forward_; }
    QPushButton* remove_button() const { return remove_; }

Q_SIGNALS:
    // A list read was put up (or emptied).
    void emails_loaded();
    // The tags read after a change were put up.
    void tags_loaded();

private:
    struct ListRead {
        bool ok = false;
        QJsonArray list;
        QHash<int, QJsonArray> tags;
        QString error; // why the list could not be read
    };
    struct PendingNotes {
        int id = 0;
        QString text;
        QString patnum; // whose list holds the filing
        // The notes this text was typed over (as read or last saved here);
        // stored otherwise now, a colleague changed them: the user is asked.
        // nullopt: written over whatever is stored (the user said so).
        std::optional<QString> base;
        // Sent before without an answer: found stored, it is this
        // workstation's own, not a colleague's.
        std::optional<QString> unsettled;
    };
    // What became of notes sent: taken, not taken (sent again later),
    // unknown (no answer and no read settled it: read before sending again),
    // or not sent because the stored notes changed since they were read.
    enum class NotesSent { Saved, Failed, Unknown, Changed };
    static ListRead read_list(const QString& patnum);
    void show_list(const ListRead& read);
    void rebuild_rows();
    void clear_details();
    void compose(const QString& mode);
    void compose_with(const QString& mode, const QJsonArray& accounts);
    void notes_edited();
    // On a worker. `settle_first`: the last write got no answer, so the
    // stored notes are read before writing again.
    static NotesSent send_notes(const PendingNotes& notes, bool settle_first = false);
    // The notes the server holds for that filing; nullopt when unreadable.
    static std::optional<QString> stored_notes(const PendingNotes& notes);
    void notes_saved(const PendingNotes& notes, NotesSent sent);
    // A colleague's notes meanwhile: the save helper's question.
    void ask_about_notes(const PendingNotes& notes);
    void retry_unsaved_notes();
    void show_notes_state();
    QString patnum() const;
    // "Patient: <number> - <name>, <first name>".
    QString patient_heading() const;

    QJsonObject patient_;
    QList<QJsonObject> emails_;
    QHash<int, QJsonArray> tags_;
    QJsonObject current_;
    std::optional<PendingNotes> pending_;
    QHash<int, QString> unsaved_;
    QHash<int, QString> unsaved_patnum_; // whose list holds each owed filing
    QSet<int> uncertain_;                // owed notes whose last write got no answer
    QHash<int, QString> notes_base_;     // the notes each filing's typing started from
    QHash<int, QString> notes_unsettled_; // notes sent without answer, per filing
    bool retry_running_ = false;
    bool notes_running_ = false; // a save of typed notes runs
    bool closing_ = false;
    bool removing_ = false; // a removal of the filing runs
    bool filling_notes_ = false;
    JobToken token_;
    JobToken tags_token_;
    bool composing_ = false; // the accounts for a reply or forward are read

    QLabel* status_ = nullptr;
    LoadSlot* slot_ = nullptr;
    QString shown_patnum_; // the patient whose rows are shown
    QPushButton* refresh_ = nullptr;
    QListWidget* list_ = nullptr;
    QLabel *from_ = nullptr, *to_ = nullptr, *subject_ = nullptr, *date_ = nullptr;
    ColorTagDisplay* tag_display_ = nullptr;
    ColorTagAssignButton* tag_button_ = nullptr;
    QPlainTextEdit* notes_ = nullptr;
    mailtab::ImageLoadingTextBrowser* body_ = nullptr;
    QPushButton *reply_ = nullptr, *forward_ = nullptr, *remove_ = nullptr;
    QTimer* notes_timer_ = nullptr;
    QTimer* retry_timer_ = nullptr;
    QLabel* notes_state_ = nullptr;
};

} // namespace quendal
