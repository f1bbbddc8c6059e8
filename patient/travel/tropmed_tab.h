/*
 * Declares a Qt widget that takes a patient, collects travel and health answers, and turns them
 * into request bodies for evaluation and saving. Answers flow from the input widgets and
 * destinations_ through questionnaire() into consultation_request(), while evaluation_ holds the
 * result the tab keeps. Searches, evaluation, PDFs and lists have separate tokens or flags, so
 * their progress is tracked apart. A small dialog exposes a saved protocol as HTML, and a free
 * function starts the prefill, which works on the tab through its public members.
 */
#pragma once

#include "core/edit/create_once.h"
#include "core/net/servcon.h"
#include "core/ui/unsaved_input.h"
#include "core/worker_keeper.h"
#include "patient/travel/travel_model.h"
#include "patient/travel/travel_prefill.h"

#include <QDialog>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QWidget>

// Forward declarations are enough because the header only holds pointers to these classes. An
// inline method that calls into one of them, or a member held by value, would need the full Qt
// header here.
class QCheckBox;
class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QStackedWidget;
class QTabWidget;
class QTableWidget;
class QTimer;
class QVBoxLayout;

namespace quendal {

// The main-window tab "Reise": the five-step travel questionnaire, its
// evaluation by the server, the PDF protocol and the saved protocols.
class TropmedTabUI : public QWidget {
    Q_OBJECT
public:
    explicit TropmedTabUI(QWidget* parent = nullptr);

    // Q_INVOKABLE lets callers reach this by name through the meta-object without including the
    // header. Such callers aren't checked by the compiler, so a changed name or parameter type
    // fails only at run time.
    Q_INVOKABLE void set_patient(const QJsonObject& patient);
    // Destinations or health data entered since the form was new or saved
    // (keys::contract::kHasUnsavedInput).
    Q_INVOKABLE bool has_unsaved_input() const;

    enum class Offered { Nothing, Opened, Saved };
    // Offers a PDF to open in the viewer or to save.
    Offered _offer_pdf(const QByteArray& pdf, const QString& file_name);

    // What the prefill and the tests reach.
    QJsonObject current_patient;
    QLabel* prefill_label = nullptr;
    QLineEdit* health_chronic = nullptr;
    QLineEdit* health_allergies = nullptr;
    QLineEdit* health_medications = nullptr;
    QCheckBox* health_epilepsy = nullptr;
    QCheckBox* health_hiv = nullptr;
    QCheckBox* health_psych = nullptr;
    QCheckBox* health_egg_allergy = nullptr;
    JobToken _prefill_worker;

    QLabel* ai_status = nullptr;
    QLineEdit* patient_search = nullptr;
    QListWidget* patient_results = nullptr;
    QLabel* patient_line = nullptr;
    QTabWidget* inner_tabs = nullptr;
    QStackedWidget* steps = nullptr;
    QPushButton* back_button = nullptr;
    QPushButton* next_button = nullptr;
    QPushButton* new_button = nullptr;
    QLineEdit* country_edit = nullptr;
    QListWidget* country_results = nullptr;
    QLabel* chosen_country = nullptr;
    QDateEdit* arrival = nullptr;
    QDateEdit* departure = nullptr;
    QComboBox* conditions = nullptr;
    QCheckBox* transit = nullptr;
    QPushButton* add_destination = nullptr;
    QListWidget* destination_list = nullptr;
    QPushButton* remove_destination = nullptr;
    QDateEdit* period_from = nullptr;
    QDateEdit* period_to = nullptr;
    QComboBox* travel_type = nullptr;
    QSpinBox* age = nullptr;
    QCheckBox* pregnant = nullptr;
    QLabel* vaccination_summary = nullptr;
    QCheckBox* basic_immunisation = nullptr;
    QCheckBox* boosters_current = nullptr;
    QList<QCheckBox*> vaccine_boxes;
    QLabel* eval_status = nullptr;
    QProgressBar* busy = nullptr;
    QVBoxLayout* cards_layout = nullptr;
    QPushButton* evaluate_button = nullptr;
    QPushButton* pdf_button = nullptr;
    QPushButton* save_button = nullptr;
    // Protocols.
    QComboBox* status_filter = nullptr;
    QPushButton* refresh_button = nullptr;
    QLabel* count_line = nullptr;
    QTableWidget* protocol_table = nullptr;

    // Returns a value, so changing the returned array leaves the tab's own list as it was.
    QJsonArray destinations() const { return destinations_; }
    QJsonObject evaluation() const { return evaluation_; }
    travel::Questionnaire questionnaire() const;
    // Built anew on each call and not cached. If the form changes between two calls the results
    // can differ, so keep the returned object where the same request is needed twice.
    QJsonObject consultation_request() const { return travel::consultation_request(questionnaire()); }
    QJsonObject save_body() const;
    int current_step() const;
    bool search_running() const { return search_running_; }

    void load_protocols();
    // patnum travels with the result because the prefill is started separately, and another
    // patient may have been chosen by the time its result is applied.
    void apply_prefill(const QString& patnum, const QJsonObject& result);
    travel_prefill::Target prefill_target() const;

protected:
    // Qt sends a show event each time the tab comes back into view, not just the first time, so
    // one-time work needs a flag such as shown_once_.
    void showEvent(QShowEvent* event) override;

private:
    QWidget* build_questionnaire();
    QWidget* build_protocols();
    void update_step_bar();
    void go_next();
    void go_back();
    void new_consultation();
    void country_text_changed(const QString& text);
    void start_search();
    void show_search(const QJsonValue& answer);
    void choose_country(int row);
    void add_current_destination();
    void load_vaccination_status();
    void show_vaccination_status(const servcon::ApiReply& reply, const QDate& start);
    void start_evaluation();
    void draw_cards();
    void create_pdf();
    void save_consultation();
    void consultation_saved(const edit::Created& created);
    void update_save_button();
    void reset_for_other_patient();
    void run_patient_search();
    // A row number means something only against the list as it was shown. Qt's list widgets report
    // -1 when no row is current.
    void choose_patient(int row);
    void check_ai_status();
    void fill_protocols(const QJsonArray& list);
    void approve_protocol(const QString& id);
    void show_protocol(const QString& id);
    void protocol_pdf(const QString& id);

    travel::Palette palette_;
    QList<QLabel*> step_labels_;
    QJsonArray destinations_;
    QJsonArray destinations_marked_;
    unsaved::TypedText typed_;
    void mark_input();
    QJsonObject chosen_;
    QJsonArray protection_items_;
    // Holds plain pointers and owns nothing: clearing the list doesn't delete the boxes, and
    // deleting a box leaves a dangling entry here.
    QList<QCheckBox*> auto_ticked_;
    QJsonObject evaluation_;
    QString form_patnum_;
    QString pending_query_;
    QTimer* search_timer_ = nullptr;
    QTimer* retry_timer_ = nullptr;
    bool search_running_ = false;
    JobToken search_token_;
    JobToken evaluation_token_;
    JobToken pdf_token_;
    JobToken list_token_;
    JobToken status_token_;
    JobToken protection_token_;
    QSet<QString> approving_; // protocols whose approval is out
    QSet<QString> saved_ids_; // protocols this tab saved
    // One flag for the whole tab, unlike approving_, which works per id: with approvals out for
    // two protocols the set holds two entries, while this flag can't tell which protocol a running
    // PDF belongs to.
    bool protocol_pdf_running_ = false;
    QJsonArray patient_hits_;
    bool shown_once_ = false;
};

// A saved protocol's details.
class ConsultationDetailDialog : public QDialog {
    Q_OBJECT
public:
    ConsultationDetailDialog(const QJsonObject& protocol, QWidget* parent = nullptr);
    QString html() const { return html_; }

private:
    QString html_;
};

namespace travel_prefill {
// Starts the prefill for the tab (digits only); an older one is cut off.
void start(TropmedTabUI* tab, const QString& patnum);
} // namespace travel_prefill

} // namespace quendal
