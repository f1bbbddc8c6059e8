#pragma once

#include "core/net/servcon.h"
#include "core/worker_keeper.h"
#include "forms/submissions/private_viewer.h"
#include "forms/submissions/submission_model.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace quendal::forms {

// What both pages share: the header with "🔄", a frameless scrolling column
// of cards (one per submission, in the server's order) and the empty or
// error line.
class SubmissionListPage : public QWidget {
    Q_OBJECT
public:
    QLabel* header() const { return header_; }
    QPushButton* refresh_button() const { return refresh_; }
    // The cards shown (object name "submissionCard"; property "submission_id").
    QList<QWidget*> cards() const;
    // The empty or error line, nullptr while cards are shown.
    QLabel* status_line() const { return status_; }
    // The button of a card by its object name ("view", "pdf", "assign", "delete").
    static QPushButton* card_button(QWidget* card, const char* name);

    // Asks, then deletes on a worker and reloads. False when nothing was
    // sent (not confirmed, no id, or another change of the page still runs).
    bool delete_submission(const QJsonObject& submission);
    // A delete or an assignment of this page runs: its card buttons are off.
    bool writing() const { return writing_; }
    void view_submission(const QJsonObject& submission);

    virtual void load_forms() = 0;

Q_SIGNALS:
    // After a list (or its empty or error line) was put up.
    void loaded();
    // The answer to a delete or an assignment was told; done: it happened.
    void write_finished(bool done);

protected:
    explicit SubmissionListPage(QWidget* parent);
    void clear_cards();
    // keep_cards: the line goes above the cards shown instead of replacing them.
    void show_line(const QString& text, bool error, bool keep_cards = false);
    // Shows the answer of a list read; `title` names each card.
    void show_list(const submissions::ListRead& read, const QString& empty_text,
                   const std::function<QString(const QJsonObject&)>& title);
    virtual QList<QPushButton*> card_buttons(const QJsonObject& submission, QWidget* card) = 0;
    QPushButton* make_button(const QString& glyph, const QString& tip, const char* name, QWidget* card);
    // Runs one change of a submission on a worker, one at a time (the cards'
    // buttons are off meanwhile); `done_text` is told when it was confirmed,
    // `failed_text` with the reason when it was refused. A change without
    // answer is told as such and the list is read again to show the truth.
    void write(std::function<servcon::ApiReply()> job, std::function<bool(const servcon::ApiReply&)> accepted,
               const QString& done_text, const QString& failed_text);

    bool dark_ = false;

private:
    void set_writing(bool on);

    bool writing_ = false;
    QLabel* header_ = nullptr;
    QPushButton* refresh_ = nullptr;
    QWidget* column_ = nullptr;
    QVBoxLayout* cards_ = nullptr;
    QLabel* status_ = nullptr;
};

// "Formulare" of the patient container: the current patient's submissions,
// each with view, PDF and delete. Its reads run on a worker; an answer for
// a patient shown before is dropped.
class PatientFormTabUI : public SubmissionListPage {
    Q_OBJECT
public:
    explicit PatientFormTabUI(QWidget* parent = nullptr);

    Q_INVOKABLE void set_patient(const QJsonObject& patient);
    void load_forms() override;
    const std::optional<QJsonObject>& patient() const { return patient_; }

    // Reads the PDF on a worker and opens it in a viewer of its own.
    void export_pdf(const QJsonObject& submission);
    bool exporting() const { return exports_ > 0; }
    QList<QWidget*> viewers() const { return viewers_.open(); }

protected:
    QList<QPushButton*> card_buttons(const QJsonObject& submission, QWidget* card) override;

private:
    struct Read {
        submissions::ListRead list;
        QHash<QString, QString> titles; // form id -> title, for cards without form_title
    };
    static Read read(const QString& number);

    void show_pdf(const submissions::PdfResult& r);

    std::optional<QJsonObject> patient_;
    JobToken token_;
    int exports_ = 0;
    submissions::ViewerList viewers_;
};

// Page "Formulare" of the archive tab: submissions without a patient, each
// with view, assign and delete. Loads when built and on "🔄".
class UnassignedFormsTabUI : public SubmissionListPage {
    Q_OBJECT
public:
    explicit UnassignedFormsTabUI(QWidget* parent = nullptr);
    // Reads on a worker ("Wird geladen …" while no cards are shown); the
    // newest read's answer is shown.
    void load_forms() override;
    bool loading() const { return loading_; }
    // Runs the patient picker and assigns on a worker. False when nothing
    // was sent.
    bool assign(const QJsonObject& submission);

protected:
    QList<QPushButton*> card_buttons(const QJsonObject& submission, QWidget* card) override;

private:
    JobToken token_;
    bool loading_ = false;
};

} // namespace quendal::forms
