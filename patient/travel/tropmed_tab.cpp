/*
 * Runs the travel consultation tab: a five-step questionnaire that ends in an evaluation, and a
 * second page with the saved protocols. The selected patient, the destinations and the evaluation
 * are members shared by the steps, and questionnaire() gathers them with the widget values. Longer
 * requests run on workers; several callbacks compare a token first, so an answer overtaken by a
 * newer request or a reset is dropped. A PDF or a saved protocol needs an evaluation and a patient
 * first. Changing the patient or starting anew empties the evaluation, which disables both actions
 * again.
 */
#include "patient/travel/tropmed_tab.h"

#include "core/ui/load_slot.h"

#include "core/clock.h"
#include "core/edit/create_once.h"
#include "core/i18n/i18n.h"
#include "core/fileutil.h"
#include "core/messages.h"
#include "core/session/config.h"
#include "core/shell/appearance.h"
#include "core/ui/dialogs.h"
#include "core/ui/window_fit.h"
#include "core/viewer_open.h"
#include "patient/travel/travel_api.h"
#include "patient/vaccination/vaccination_api.h"

#include <QRegularExpression>

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace quendal {

namespace {

// These names are shown untranslated because the check box text doubles as a key:
// show_vaccination_status compares it with the names from protection_ticks, and questionnaire()
// sends it on. Changing a spelling here breaks the match.
const char* const kVaccines[] = {"Hepatitis A", "Hepatitis B", "Typhus", "Tollwut", "Gelbfieber", "Japanische Enzephalitis",
                                 "Meningokokken ACWY", "Cholera", "Masern/Mumps/Röteln", "Influenza", "COVID-19", "FSME"};
// Marked for translation here and translated when the combo box is filled, since a static table is
// built before a language can be applied.
const char* const kTravelTypes[] = {tr_noop("Pauschalreise / Hotel"), tr_noop("Individualreise / Backpacking"),
                                    tr_noop("Geschäftsreise"), tr_noop("Langzeitaufenthalt"),
                                    tr_noop("Hilfseinsatz / Volunteering"), tr_noop("Kreuzfahrt"),
                                    tr_noop("Trekking / Abenteuerreise"), tr_noop("Rundreise"),
                                    tr_noop("Rundreise mit Safari"), tr_noop("Strandurlaub")};

// Builds a style sheet fragment from the parts asked for; a size of 0 adds no font size. For
// example, colour #888 with 11 px gives "color:#888;font-size:11px;".
QString coloured(const QString& colour, bool bold = false, bool italic = false, int px = 0)
{
    QString s = QStringLiteral("color:%1;").arg(colour);
    if (bold)
        s += QStringLiteral("font-weight:bold;");
    if (italic)
        s += QStringLiteral("font-style:italic;");
    if (px)
        s += QStringLiteral("font-size:%1px;").arg(px);
    return s;
}

// Starts on today's date from the program's clock, the same source the age and the consultation
// date use.
QDateEdit* date_field()
{
    auto* d = new QDateEdit(clock().today());
    d->setCalendarPopup(true);
    d->setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
    return d;
}

// The group box takes ownership of the layout, and the caller's addWidget then takes ownership of
// the box.
QGroupBox* card(const QString& title, QLayout* inner)
{
    auto* box = new QGroupBox(title);
    box->setLayout(inner);
    return box;
}

bool dark_look()
{
    return appearance::is_dark();
}

} // namespace

// palette_ is set in the initialiser list because the build functions called below already read
// its colours. The signal connections follow once the widgets they name exist.
TropmedTabUI::TropmedTabUI(QWidget* parent) : QWidget(parent), palette_(travel::palette(dark_look()))
{
    auto* root = new QVBoxLayout(this);
    auto* head = new QHBoxLayout;
    auto* title = new QLabel(quendal::tr("Reise"));
    title->setStyleSheet(QStringLiteral("font-size:18px;font-weight:bold;"));
    head->addWidget(title);
    ai_status = new QLabel(quendal::tr("  ⏳ KI: prüfe..."));
    ai_status->setStyleSheet(coloured(palette_.muted, false, false, 11));
    head->addWidget(ai_status);
    head->addStretch();
    patient_search = new QLineEdit;
    patient_search->setPlaceholderText(quendal::tr("Patient suchen (Name oder Nr.)..."));
    patient_search->setFixedWidth(250);
    head->addWidget(patient_search);
    patient_line = new QLabel(quendal::tr("Kein Patient ausgewählt"));
    patient_line->setStyleSheet(coloured(palette_.warning, false, true));
    head->addWidget(patient_line);
    root->addLayout(head);
    // Over the form below the search field, not in the layout: opened, it
    // must not push the form down under the pointer.
    patient_results = new QListWidget(this);
    // Outside a layout the list gets no geometry by itself; run_patient_search sets its height and
    // position each time it opens.
    patient_results->setFixedWidth(300);
    patient_results->hide();

    inner_tabs = new QTabWidget;
    // The page order matters: showEvent takes index 1 to be the protocols.
    inner_tabs->addTab(build_questionnaire(), quendal::tr("Fragebogen / Live-Beratung"));
    inner_tabs->addTab(build_protocols(), quendal::tr("Protokolle"));
    root->addWidget(inner_tabs, 1);

    connect(patient_search, &QLineEdit::returnPressed, this, &TropmedTabUI::run_patient_search);
    connect(patient_results, &QListWidget::itemClicked, this,
            [this](QListWidgetItem* item) { choose_patient(patient_results->row(item)); });

    search_timer_ = new QTimer(this);
    // Single shot, and restarted on each keystroke by country_text_changed, so fast typing leads
    // to one search after the last key.
    search_timer_->setSingleShot(true);
    search_timer_->setInterval(interval_ms("tropmed.SEARCH_DELAY", 300));
    connect(search_timer_, &QTimer::timeout, this, &TropmedTabUI::start_search);
    // Used by start_search to try again while an earlier search is still running.
    retry_timer_ = new QTimer(this);
    retry_timer_->setSingleShot(true);
    retry_timer_->setInterval(interval_ms("tropmed.SEARCH_RETRY", 100));
    connect(retry_timer_, &QTimer::timeout, this, &TropmedTabUI::start_search);
    // Must come after build_questionnaire, which creates these three fields.
    typed_.watch({health_chronic, health_allergies, health_medications});
}

// Input is unsaved if a watched health field changed or the destinations differ from the marked
// copy. The arrays are compared by value, so adding a destination and removing it again counts as
// unchanged.
bool TropmedTabUI::has_unsaved_input() const
{
    return typed_.changed() || destinations_ != destinations_marked_;
}

// Makes the present state the one has_unsaved_input compares with. It is called after a successful
// save and after a new consultation is started.
void TropmedTabUI::mark_input()
{
    typed_.mark();
    destinations_marked_ = destinations_;
}

// Creates the step pages in the order of the labels above them. Page indexes run from 0 to 4 and
// are used as numbers elsewhere: go_next checks index 0 for destinations and loads the vaccination
// record on reaching index 3.
QWidget* TropmedTabUI::build_questionnaire()
{
    auto* page = new QWidget;
    auto* v = new QVBoxLayout(page);
    auto* bar = new QHBoxLayout;
    for (const char* t : {tr_noop("  1. Reiseziel  "), tr_noop("  2. Zeitraum & Art  "), tr_noop("  3. Gesundheit  "),
                          tr_noop("  4. Impfstatus  "), tr_noop("  5. Auswertung  ")}) {
        auto* l = new QLabel(quendal::tr(t));
        // Kept in page order, since update_step_bar compares the label index with the current page
        // index.
        step_labels_ << l;
        bar->addWidget(l);
    }
    bar->addStretch();
    v->addLayout(bar);
    steps = new QStackedWidget;
    v->addWidget(steps, 1);
    // The steps before the evaluation scroll where the tab is short of room.

    // Step 1: destinations.
    {
        auto* w = new QWidget;
        auto* l = new QVBoxLayout(w);
        l->addWidget(new QLabel(quendal::tr("Reiseziel(e) hinzufügen – Suche nutzt die Tropenmedizin-Länderdatenbank.")));
        auto* row = new QHBoxLayout;
        row->addWidget(new QLabel(quendal::tr("Land:")));
        country_edit = new QLineEdit;
        country_edit->setPlaceholderText(quendal::tr("Land suchen (mind. 2 Zeichen)..."));
        row->addWidget(country_edit);
        l->addLayout(row);
        country_results = new QListWidget;
        country_results->setMaximumHeight(150);
        // Hidden until show_search has an answer to list.
        country_results->hide();
        l->addWidget(country_results);
        auto* form = new QFormLayout;
        chosen_country = new QLabel(QStringLiteral("–"));
        form->addRow(quendal::tr("Land:"), chosen_country);
        arrival = date_field();
        departure = date_field();
        form->addRow(quendal::tr("Ankunft:"), arrival);
        form->addRow(quendal::tr("Abreise:"), departure);
        conditions = new QComboBox;
        // Not translated, as the text of the current entry is stored in the destination itself.
        conditions->addItems({QStringLiteral("einfach"), QStringLiteral("mittel"), QStringLiteral("gehoben")});
        // Preselects "mittel".
        conditions->setCurrentIndex(1);
        form->addRow(quendal::tr("Bedingungen:"), conditions);
        transit = new QCheckBox(quendal::tr("Nur Transit / Durchreise"));
        form->addRow(transit);
        add_destination = new QPushButton(quendal::tr("Reiseziel hinzufügen"));
        form->addRow(add_destination);
        l->addWidget(card(quendal::tr("Reiseziel-Details"), form));
        auto* chosen = new QVBoxLayout;
        destination_list = new QListWidget;
        chosen->addWidget(destination_list);
        remove_destination = new QPushButton(quendal::tr("Markiertes Ziel entfernen"));
        chosen->addWidget(remove_destination);
        l->addWidget(card(quendal::tr("Ausgewählte Reiseziele"), chosen));
        steps->addWidget(scrolling(w));
        connect(country_edit, &QLineEdit::textChanged, this, &TropmedTabUI::country_text_changed);
        connect(country_results, &QListWidget::itemClicked, this,
                [this](QListWidgetItem* i) { choose_country(country_results->row(i)); });
        connect(country_results, &QListWidget::itemDoubleClicked, this,
                [this](QListWidgetItem* i) { choose_country(country_results->row(i)); });
        connect(add_destination, &QPushButton::clicked, this, &TropmedTabUI::add_current_destination);
        connect(remove_destination, &QPushButton::clicked, this, [this] {
            // The list rows and destinations_ run in parallel, so both must lose the same row.
            // currentRow is -1 when nothing is selected.
            const int row = destination_list->currentRow();
            if (row < 0 || row >= destinations_.size())
                return;
            destinations_.removeAt(row);
            // takeItem hands the item over to the caller, so it has to be deleted here.
            delete destination_list->takeItem(row);
        });
    }
    // Step 2: period and kind.
    {
        auto* form = new QFormLayout;
        period_from = date_field();
        period_to = date_field();
        form->addRow(quendal::tr("Reisezeitraum von:"), period_from);
        form->addRow(quendal::tr("bis:"), period_to);
        travel_type = new QComboBox;
        // Free text is allowed besides the listed kinds; questionnaire() takes whatever stands in
        // the field.
        travel_type->setEditable(true);
        for (const char* t : kTravelTypes)
            travel_type->addItem(quendal::tr(t));
        travel_type->setCurrentIndex(0);
        form->addRow(quendal::tr("Art der Reise:"), travel_type);
        auto* w = new QWidget;
        auto* l = new QVBoxLayout(w);
        l->addWidget(card(quendal::tr("Reisezeitraum und Art der Reise"), form));
        l->addStretch();
        steps->addWidget(scrolling(w));
    }
    // Step 3: health.
    {
        auto* w = new QWidget;
        auto* l = new QVBoxLayout(w);
        l->addWidget(new QLabel(quendal::tr(
            "Gesundheitsdaten für die Auswertung. Diese werden verschlüsselt gespeichert und NICHT an externe Dienste übermittelt.")));
        auto* form = new QFormLayout;
        age = new QSpinBox;
        age->setRange(0, 120);
        // The same starting value reset_for_other_patient returns to.
        age->setValue(35);
        form->addRow(quendal::tr("Alter:"), age);
        pregnant = new QCheckBox(quendal::tr("Schwangerschaft"));
        form->addRow(pregnant);
        health_chronic = new QLineEdit;
        health_chronic->setPlaceholderText(quendal::tr("z.B. Diabetes, Asthma, Herzerkrankung (kommagetrennt)"));
        form->addRow(quendal::tr("Vorerkrankungen:"), health_chronic);
        health_allergies = new QLineEdit;
        health_allergies->setPlaceholderText(quendal::tr("z.B. Hühnereiweiß, Penicillin (kommagetrennt)"));
        form->addRow(quendal::tr("Allergien:"), health_allergies);
        health_medications = new QLineEdit;
        health_medications->setPlaceholderText(quendal::tr("z.B. Metformin, L-Thyroxin (kommagetrennt)"));
        form->addRow(quendal::tr("Dauermedikation:"), health_medications);
        prefill_label = new QLabel;
        prefill_label->setWordWrap(true);
        prefill_label->setStyleSheet(coloured(palette_.muted, false, false, 11));
        // Hidden while empty; travel_prefill::apply shows it when there is a hint.
        prefill_label->hide();
        form->addRow(prefill_label);
        l->addWidget(card(quendal::tr("Gesundheitsdaten des Reisenden"), form));
        auto* contra = new QVBoxLayout;
        // The part in brackets after " (" is cut off when apply names a ticked box in its hint, so
        // the label should keep that form.
        health_egg_allergy = new QCheckBox(quendal::tr("Hühnereiweißallergie (relevant für Gelbfieber-Impfstoff)"));
        health_epilepsy = new QCheckBox(quendal::tr("Epilepsie (relevant für Malaria-Prophylaxe: Mefloquin)"));
        health_hiv = new QCheckBox(quendal::tr("HIV / Immunsuppression (relevant für Lebendimpfstoffe)"));
        health_psych = new QCheckBox(quendal::tr("Psychiatrische Vorerkrankung (relevant für Mefloquin)"));
        for (QCheckBox* b : {health_egg_allergy, health_epilepsy, health_hiv, health_psych})
            contra->addWidget(b);
        l->addWidget(card(quendal::tr("Spezifische Kontraindikationen"), contra));
        l->addStretch();
        steps->addWidget(scrolling(w));
    }
    // Step 4: vaccination status.
    {
        auto* w = new QWidget;
        auto* l = new QVBoxLayout(w);
        l->addWidget(new QLabel(quendal::tr("Welche Impfungen hat der Patient bereits erhalten?")));
        vaccination_summary = new QLabel;
        // Rich text is set explicitly, so text from outside must be escaped before it is put in
        // here.
        vaccination_summary->setTextFormat(Qt::RichText);
        vaccination_summary->setWordWrap(true);
        vaccination_summary->hide();
        l->addWidget(vaccination_summary);
        basic_immunisation = new QCheckBox(quendal::tr("Grundimmunisierung vollständig (Tetanus, Diphtherie, Pertussis, Polio)"));
        boosters_current = new QCheckBox(quendal::tr("Auffrischungsimpfungen aktuell"));
        l->addWidget(basic_immunisation);
        l->addWidget(boosters_current);
        auto* grid = new QGridLayout;
        int i = 0;
        for (const char* name : kVaccines) {
            auto* b = new QCheckBox(QString::fromUtf8(name));
            vaccine_boxes << b;
            // Three boxes to a row: the fifth name has i = 4 and lands in row 1, column 1.
            grid->addWidget(b, i / 3, i % 3);
            ++i;
        }
        l->addWidget(card(quendal::tr("Vorhandene Impfungen"), grid));
        l->addStretch();
        steps->addWidget(scrolling(w));
    }
    // Step 5: evaluation.
    {
        auto* w = new QWidget;
        auto* l = new QVBoxLayout(w);
        eval_status = new QLabel(quendal::tr("Bereit zur Auswertung."));
        eval_status->setStyleSheet(coloured(palette_.accent, true));
        l->addWidget(eval_status);
        busy = new QProgressBar;
        // An empty range makes Qt show a moving busy bar instead of a percentage.
        busy->setRange(0, 0);
        busy->hide();
        l->addWidget(busy);
        auto* scroll = new QScrollArea;
        scroll->setWidgetResizable(true);
        auto* inner = new QWidget;
        cards_layout = new QVBoxLayout(inner);
        // This stretch stays the last item of the layout; draw_cards relies on it when it clears
        // and inserts cards.
        cards_layout->addStretch();
        scroll->setWidget(inner);
        l->addWidget(scroll, 1);
        auto* buttons = new QHBoxLayout;
        evaluate_button = new QPushButton(quendal::tr("Auswertung starten"));
        pdf_button = new QPushButton(quendal::tr("PDF-Protokoll erstellen"));
        save_button = new QPushButton(quendal::tr("Beratung speichern"));
        // Both stay off until there is an evaluation to print or save.
        pdf_button->setEnabled(false);
        save_button->setEnabled(false);
        buttons->addWidget(evaluate_button);
        buttons->addWidget(pdf_button);
        buttons->addWidget(save_button);
        l->addLayout(buttons);
        // Added without the scrolling wrapper the other steps get, because the cards have a scroll
        // area of their own and the buttons should stay in view below it.
        steps->addWidget(w);
        connect(evaluate_button, &QPushButton::clicked, this, &TropmedTabUI::start_evaluation);
        connect(pdf_button, &QPushButton::clicked, this, &TropmedTabUI::create_pdf);
        connect(save_button, &QPushButton::clicked, this, &TropmedTabUI::save_consultation);
    }

    auto* nav = new QHBoxLayout;
    new_button = new QPushButton(quendal::tr("Neue Beratung"));
    new_button->setStyleSheet(QStringLiteral("background:%1;color:white;").arg(palette_.warning));
    back_button = new QPushButton(quendal::tr("← Zurück"));
    next_button = new QPushButton(quendal::tr("Weiter →"));
    // The first page has nothing before it; go_next switches the button on.
    back_button->setEnabled(false);
    nav->addWidget(new_button);
    nav->addStretch();
    nav->addWidget(back_button);
    nav->addWidget(next_button);
    v->addLayout(nav);
    connect(next_button, &QPushButton::clicked, this, &TropmedTabUI::go_next);
    connect(back_button, &QPushButton::clicked, this, &TropmedTabUI::go_back);
    connect(new_button, &QPushButton::clicked, this, &TropmedTabUI::new_consultation);
    // Needs both the labels and the page stack, so it runs once the page is complete.
    update_step_bar();
    return page;
}

// Builds the page with the filter, the count line and the table. It loads nothing itself: the rows
// come from load_protocols when the page is opened, the filter changes or the refresh button is
// pressed.
QWidget* TropmedTabUI::build_protocols()
{
    auto* page = new QWidget;
    auto* v = new QVBoxLayout(page);
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(quendal::tr("Status:")));
    status_filter = new QComboBox;
    // The shown label is translated while the value is kept as item data, which load_protocols
    // sends as the filter.
    for (const travel::StatusFilter& f : travel::kStatusFilters)
        status_filter->addItem(quendal::tr(f.label), QString::fromUtf8(f.value));
    row->addWidget(status_filter);
    refresh_button = new QPushButton(quendal::tr("Aktualisieren"));
    row->addWidget(refresh_button);
    row->addStretch();
    count_line = new QLabel;
    count_line->setStyleSheet(coloured(palette_.muted));
    row->addWidget(count_line);
    v->addLayout(row);
    protocol_table = new QTableWidget(0, 7);
    protocol_table->setHorizontalHeaderLabels({quendal::tr("Datum"), quendal::tr("Patient"), quendal::tr("Reiseziel(e)"),
                                               quendal::tr("Zeitraum"), quendal::tr("Status"), quendal::tr("Arzt"),
                                               quendal::tr("Aktionen")});
    protocol_table->setAlternatingRowColors(true);
    protocol_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    protocol_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    QHeaderView* h = protocol_table->horizontalHeader();
    for (int c = 0; c < 7; ++c)
        h->setSectionResizeMode(c, QHeaderView::ResizeToContents);
    // Patient and destinations share the spare width. The last column holds widgets instead of
    // text, so it is fixed here and fill_protocols sets its width by hand.
    h->setSectionResizeMode(1, QHeaderView::Stretch);
    h->setSectionResizeMode(2, QHeaderView::Stretch);
    h->setSectionResizeMode(6, QHeaderView::Fixed);
    v->addWidget(protocol_table, 1);
    // Connected after the filter is filled, because the first addItem changes the current index
    // and would start a read while the tab is still being built.
    connect(status_filter, &QComboBox::currentIndexChanged, this, [this] { load_protocols(); });
    connect(refresh_button, &QPushButton::clicked, this, &TropmedTabUI::load_protocols);
    return page;
}

// Sets up the work that should wait until the tab is first seen. Later shows return early;
// connecting again would load the protocols twice for each change of page.
void TropmedTabUI::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (shown_once_)
        return;
    shown_once_ = true;
    connect(inner_tabs, &QTabWidget::currentChanged, this, [this](int index) {
        if (index == 1)
            load_protocols();
    });
    // Delayed so that the first display does not wait for the status request.
    QTimer::singleShot(interval_ms("tropmed.STATUS_DELAY", 500), this, &TropmedTabUI::check_ai_status);
}

// Asks for the state on a worker, which also picks the message; the second function then puts it
// on the label.
void TropmedTabUI::check_ai_status()
{
    // On a worker: the tab answers while the server is slow.
    read_newest<QString>(
        this, status_token_,
        [] {
            try {
                // An answer that is no object becomes an empty one here and is reported as an
                // unreachable server.
                const QJsonObject o = travel::api::ai_status().toObject();
                if (o.isEmpty())
                    return quendal::tr("  ✗ Server nicht erreichbar");
                // Tested from best to worst: both parts available, then the database alone, then
                // neither case, which is reported as a missing country database.
                if (o.value("db_available").toBool() && o.value("ai_available").toBool())
                    return quendal::tr("  ✓ KI verfügbar");
                if (o.value("db_available").toBool())
                    return quendal::tr("  ⚠ KI nicht konfiguriert (nur Regelwerk)");
                return quendal::tr("  ✗ Länderdatenbank fehlt");
            } catch (const std::exception&) {
                return quendal::tr("  ✗ Verbindung fehlgeschlagen");
            }
        },
        [this](const QString& text) {
            ai_status->setText(text);
            // The colour is chosen by the check mark in the text, so a translation of the success
            // message must keep that mark.
            ai_status->setStyleSheet(coloured(text.contains(QStringLiteral("✓")) ? palette_.success : palette_.warning,
                                              false, false, 11));
        });
}

// ---- patient

void TropmedTabUI::set_patient(const QJsonObject& patient)
{
    // Stored before anything else, because the prefill started at the end is matched against this
    // patient when its answer arrives.
    current_patient = patient;
    // Without a patient the search field comes back, but the form and form_patnum_ stay. Choosing
    // a different patient afterwards therefore still triggers the reset.
    if (patient.isEmpty()) {
        patient_line->setText(quendal::tr("Kein Patient ausgewählt"));
        patient_line->setStyleSheet(coloured(palette_.warning, false, true));
        patient_search->show();
        return;
    }
    const QString number = travel::patient_number(patient);
    // The first patient takes over what was already entered. Reloading the same number keeps the
    // form too; going from number 12 to 15 clears it.
    if (!form_patnum_.isEmpty() && number != form_patnum_)
        reset_for_other_patient();
    form_patnum_ = number;

    const QString birth = travel::birth_date(patient);
    patient_line->setText(travel::fill(quendal::tr("Patient: {0} {1} (geb. {2})"),
                                       {travel::first_name(patient), travel::family_name(patient), travel::display_birth(birth)}));
    patient_line->setStyleSheet(coloured(palette_.success, true));
    patient_search->hide();
    patient_results->hide();
    // Without a usable birth date the age keeps its value.
    if (const auto years = travel::age_on(birth, clock().today()))
        age->setValue(*years);
    const QString g = travel::gender(patient);
    if (!g.isEmpty()) {
        const bool female = travel::is_female(g);
        // Unticked before it is hidden, since questionnaire() reads the box whether or not it can
        // be seen.
        if (!female)
            pregnant->setChecked(false);
        pregnant->setVisible(female);
    }
    // The old hint goes before the new read starts, so it cannot be taken for this patient's.
    prefill_label->hide();
    travel_prefill::start(this, number);
}

// A record of another patient than the form was filled for: their health
// data and evaluation must not go into this patient's PDF or protocol.
void TropmedTabUI::reset_for_other_patient()
{
    // Emptied first, because draw_cards and update_save_button below both work from evaluation_.
    evaluation_ = {};
    draw_cards();
    pdf_button->setEnabled(false);
    update_save_button();
    evaluation_token_.invalidate();
    age->setValue(35);
    pregnant->setChecked(false);
    health_chronic->clear();
    health_allergies->clear();
    health_medications->clear();
    for (QCheckBox* b : {health_epilepsy, health_hiv, health_psych, health_egg_allergy, basic_immunisation, boosters_current})
        b->setChecked(false);
    for (QCheckBox* b : vaccine_boxes)
        b->setChecked(false);
    // The boxes it points to were just cleared. Left filled, the list would make
    // load_vaccination_status untick boxes the user ticks from now on.
    auto_ticked_.clear();
    protection_items_ = {};
    vaccination_summary->clear();
    vaccination_summary->hide();
    eval_status->setText(quendal::tr("Bereit zur Auswertung."));
    eval_status->setStyleSheet(coloured(palette_.accent, true));
}

// Searches from two characters on, shows the hits in a list below the field and hides the list if
// there are none.
void TropmedTabUI::run_patient_search()
{
    const QString text = patient_search->text().trimmed();
    if (text.size() < 2)
        return;
    const QJsonArray hits = travel::api::patient_search(text).toArray();
    // Kept in the order of the list rows, as choose_patient finds the hit by its row number.
    patient_hits_ = hits;
    patient_results->clear();
    for (const QJsonValue& v : hits) {
        const QJsonObject p = v.toObject();
        // The three values go into one arg call, which replaces them in a single pass, so a "%2"
        // inside a name is not treated as a placeholder.
        patient_results->addItem(QStringLiteral("%1, %2 (%3)").arg(json_text(p.value("name")), json_text(p.value("prename")),
                                                                  json_text(p.value("patnum"))));
    }
    if (hits.isEmpty()) {
        patient_results->hide();
        return;
    }
    // Right-aligned under the search field, within the tab.
    const QPoint below = patient_search->mapTo(this, QPoint(patient_search->width(), patient_search->height() + 2));
    // Shows at most eight rows; the list scrolls for more.
    const int rows = std::min(int(hits.size()), 8);
    // The font height is the lower limit for a row in case the size hint is smaller. With 12 hits,
    // rows of 20 px and a frame of 1 px this gives 8 * 20 + 2 = 162.
    const int height = rows * std::max(patient_results->sizeHintForRow(0), fontMetrics().height()) + 2 * patient_results->frameWidth();
    // Limited to the room below the field but not under 60: with 100 px left the 162 become 100,
    // with 30 px left they become 60.
    patient_results->setFixedHeight(std::min(height, std::max(60, this->height() - below.y())));
    // The right edges line up: a field ending at x = 700 puts the 300 px wide list at 400. A field
    // ending at 200 would give -100, which is clamped to 0. The inner max keeps the upper bound
    // from falling below the lower one in a narrow tab.
    patient_results->move(std::clamp(below.x() - patient_results->width(), 0, std::max(0, width() - patient_results->width())), below.y());
    // The list overlaps the tabs, so it has to be brought to the front.
    patient_results->raise();
    patient_results->show();
}

// Fetches the full record for the chosen hit. If the record comes back empty the present patient
// and the list stay as they are.
void TropmedTabUI::choose_patient(int row)
{
    if (row < 0 || row >= patient_hits_.size())
        return;
    const QString patnum = json_text(patient_hits_.at(row).toObject().value("patnum"));
    const QJsonObject record = travel::api::patient_record(patnum).toObject();
    if (record.isEmpty())
        return;
    // Translates the record's field names into the German keys create_pdf looks up first. The
    // number is stored under both "nr" and "patnum", since save_body reads the latter.
    set_patient({{"nr", patnum},
                 {"patnum", patnum},
                 {"vorname", record.value("prename")},
                 {"nachname", record.value("name")},
                 {"geburtsdatum", record.value("birthday")},
                 {"geschlecht", record.value("gender")}});
    patient_search->clear();
    patient_results->hide();
}

// ---- prefill

travel_prefill::Target TropmedTabUI::prefill_target() const
{
    // The box names must match those of the contraindication table in travel_prefill.cpp; a box
    // with a different key here is never ticked.
    return {health_chronic,
            health_allergies,
            health_medications,
            {{"health_epilepsy", health_epilepsy},
             {"health_hiv", health_hiv},
             {"health_psych", health_psych},
             {"health_egg_allergy", health_egg_allergy}},
            prefill_label};
}

void TropmedTabUI::apply_prefill(const QString& patnum, const QJsonObject& result)
{
    // Drops the answer if another patient, or none, has been selected since the read began.
    if (travel::patient_number(current_patient) != patnum)
        return;
    // The prefill is no input; what was typed before it stays input.
    const bool typed = typed_.changed();
    // Writes into watched fields and so would count as a change. Marking afterwards takes that
    // back, but not if something was typed before, as marking would then hide that input as well.
    travel_prefill::apply(prefill_target(), result);
    if (!typed)
        typed_.mark();
}

// Reads the record on a worker and hands the result to apply_prefill. A missing tab or a number
// that is not made of digits starts nothing.
void travel_prefill::start(TropmedTabUI* tab, const QString& patnum)
{
    // \z matches the very end of the text, while $ would also accept a trailing line break. An
    // empty number fails because of the plus sign.
    static const QRegularExpression digits(QStringLiteral("^[0-9]+\\z"));
    if (!tab || !digits.match(patnum).hasMatch())
        return;
    const quint64 token = tab->_prefill_worker.next();
    WorkerKeeper::instance().run<QJsonObject>(
        tab, [patnum] { return collect(patnum); },
        [tab, token, patnum](QJsonObject result) {
            // The token drops answers overtaken by a newer read. The number is passed along as
            // well, because clearing the patient starts no read and so leaves the token current.
            if (tab->_prefill_worker.is_current(token))
                tab->apply_prefill(patnum, result);
        });
}

// ---- wizard

int TropmedTabUI::current_step() const { return steps->currentIndex(); }

// Colours the steps by their place relative to the current page. On page 2 the labels 0 and 1 are
// shown as done, label 2 as current, and 3 and 4 as still to come.
void TropmedTabUI::update_step_bar()
{
    const int current = steps->currentIndex();
    for (int i = 0; i < step_labels_.size(); ++i) {
        QString style;
        if (i < current)
            style = QStringLiteral("background:%1;color:white;font-weight:bold;").arg(palette_.success);
        else if (i == current)
            style = QStringLiteral("background:%1;color:white;font-weight:bold;").arg(palette_.accent);
        else
            style = QStringLiteral("background:%1;color:%2;").arg(palette_.border, palette_.muted);
        step_labels_[i]->setStyleSheet(style);
    }
}

// Moves one page forward, keeps the buttons and the step bar in line, and loads the vaccination
// record when its page is reached.
void TropmedTabUI::go_next()
{
    const int step = steps->currentIndex();
    // The evaluation needs at least one destination, so the first step cannot be left without one.
    if (step == 0 && destinations_.isEmpty()) {
        msg::warning(this, quendal::tr("Bitte fügen Sie mindestens ein Reiseziel hinzu."), quendal::tr("Kein Reiseziel"));
        return;
    }
    if (step >= steps->count() - 1)
        return;
    steps->setCurrentIndex(step + 1);
    back_button->setEnabled(true);
    // With five pages the last index is 4: going from 2 to 3 leaves the button on, since 3 < 4,
    // and going from 3 to 4 switches it off.
    next_button->setEnabled(step + 1 < steps->count() - 1);
    update_step_bar();
    // Loaded here and not earlier, because the record is read for the start date set in step 2.
    // Changing that date and coming forward again reads it anew.
    if (step + 1 == 3)
        load_vaccination_status();
}

// Leaves the entries alone and does not reload the vaccination record, so ticks made there survive
// a look back.
void TropmedTabUI::go_back()
{
    const int step = steps->currentIndex();
    if (step == 0)
        return;
    steps->setCurrentIndex(step - 1);
    next_button->setEnabled(true);
    // Off again once the first page is reached: from page 1 the new index is 0.
    back_button->setEnabled(step - 1 > 0);
    update_step_bar();
}

// Asks first, then drops the destinations and the evaluation and returns to the first step. The
// patient stays selected.
void TropmedTabUI::new_consultation()
{
    if (msg::question(this, quendal::tr("Neue Beratung"),
                      quendal::tr("Aktuelle Beratungsdaten verwerfen und eine neue Beratung starten?")) != QMessageBox::Yes)
        return;
    destinations_ = {};
    // Must be emptied together with destinations_, since rows and entries are matched by index.
    destination_list->clear();
    evaluation_ = {};
    // An evaluation still running would otherwise bring the old result back after the reset.
    evaluation_token_.invalidate();
    draw_cards();
    pdf_button->setEnabled(false);
    update_save_button();
    // The dropped answer's callback returns before it touches the bar and the button, so both are
    // put back here.
    busy->hide();
    evaluate_button->setEnabled(true);
    eval_status->setText(quendal::tr("Bereit zur Auswertung."));
    eval_status->setStyleSheet(coloured(palette_.accent, true));
    steps->setCurrentIndex(0);
    back_button->setEnabled(false);
    next_button->setEnabled(true);
    update_step_bar();
    // Comes last, so that the emptied destinations count as the saved state.
    mark_input();
}

// ---- country search

void TropmedTabUI::country_text_changed(const QString& text)
{
    if (text.trimmed().size() < 2) {
        // Under two characters there is nothing to search: the list goes, both timers stop and the
        // waiting query is forgotten, so a late timer finds no work.
        country_results->hide();
        search_timer_->stop();
        retry_timer_->stop();
        pending_query_.clear();
        return;
    }
    pending_query_ = text;
    // start on a running timer begins the interval again, so the search waits for a pause in
    // typing.
    search_timer_->start();
}

// Called by both timers. Takes the waiting query and sends it off, one search at a time; several
// changes made during a running search end in one search for the latest text.
void TropmedTabUI::start_search()
{
    if (pending_query_.isEmpty())
        return;
    // The query stays in pending_query_ and the retry timer comes back for it.
    if (search_running_) {
        retry_timer_->start();
        return;
    }
    search_running_ = true;
    const QString query = pending_query_;
    // Taken out before the search starts, so a later timer does not send the same query again; new
    // typing fills it anew.
    pending_query_.clear();
    const quint64 token = search_token_.next();
    WorkerKeeper::instance().run<QJsonValue>(
        this, [query] { return travel::api::country_search(query); },
        [this, token](QJsonValue answer) {
            // Cleared before the token is looked at. Behind that check, a dropped answer would
            // leave the flag set and block later searches.
            search_running_ = false;
            if (search_token_.is_current(token))
                show_search(answer);
        });
}

void TropmedTabUI::show_search(const QJsonValue& answer)
{
    const travel::SearchOutcome out = travel::read_country_answer(answer);
    country_results->clear();
    // The records travel with the list as a property, since the rows themselves hold just text;
    // choose_country looks them up by row number.
    country_results->setProperty("records", out.records.toVariantList());
    const auto disabled_line = [this](const QString& text) {
        auto* item = new QListWidgetItem(text);
        // Without flags the line cannot be selected. It is a message and not a country.
        item->setFlags(Qt::NoItemFlags);
        country_results->addItem(item);
    };
    if (!out.error.isEmpty())
        disabled_line(quendal::tr("Suche fehlgeschlagen: ") + out.error);
    else if (out.lines.isEmpty())
        disabled_line(quendal::tr("Keine Ergebnisse gefunden"));
    else
        country_results->addItems(out.lines);
    country_results->show();
}

// Remembers the record as chosen_; it becomes a destination when add_current_destination is
// called.
void TropmedTabUI::choose_country(int row)
{
    const QVariantList records = country_results->property("records").toList();
    // This also covers a click on a message line, which has no record behind it.
    if (row < 0 || row >= records.size())
        return;
    chosen_ = QJsonObject::fromVariantMap(records.at(row).toMap());
    chosen_country->setText(QStringLiteral("%1 (%2)").arg(chosen_.value("name_de").toString(), chosen_.value("iso_code").toString()));
    country_results->hide();
    // Clearing the field must not start a search of its own.
    country_edit->blockSignals(true);
    country_edit->clear();
    country_edit->blockSignals(false);
    // With its signals blocked the field does not reach country_text_changed, which would normally
    // do this for an empty text, so the waiting search is cancelled by hand.
    search_timer_->stop();
    pending_query_.clear();
}

// Turns the chosen country and the detail widgets into one entry, then forgets the country, so a
// second press asks for a new one instead of adding it twice.
void TropmedTabUI::add_current_destination()
{
    if (chosen_.isEmpty()) {
        msg::warning(this, quendal::tr("Bitte wählen Sie zuerst ein Land aus der Suche."), quendal::tr("Kein Land"));
        return;
    }
    // The dates are stored as text in the form the fields display, for example 05.03.2030.
    const QJsonObject entry{{"country", chosen_.value("name_de")},
                            {"iso_code", chosen_.value("iso_code")},
                            {"arrival", arrival->date().toString(QStringLiteral("dd.MM.yyyy"))},
                            {"departure", departure->date().toString(QStringLiteral("dd.MM.yyyy"))},
                            {"conditions", conditions->currentText()},
                            {"transit", transit->isChecked()}};
    // Appended to the array and the list together, which keeps the row numbers equal for the
    // remove button.
    destinations_ << entry;
    destination_list->addItem(travel::destination_line(entry));
    chosen_ = {};
    chosen_country->setText(QStringLiteral("–"));
}

// ---- step 4

void TropmedTabUI::load_vaccination_status()
{
    // Takes back what the last record ticked, so vaccines missing from the new answer do not stay
    // ticked. Boxes ticked by hand are not in this list and keep their state.
    for (QCheckBox* b : auto_ticked_)
        b->setChecked(false);
    auto_ticked_.clear();
    protection_items_ = {};
    bool ok = false;
    // An empty or non-numeric number leaves ok false, which is how a missing patient shows up
    // here.
    const qint64 patnum = travel::patient_number(current_patient).toLongLong(&ok);
    if (!ok) {
        // An answer still on its way would otherwise show the summary again.
        protection_token_.invalidate();
        vaccination_summary->hide();
        return;
    }
    const QDate start = period_from->date();
    // On a worker; the answer for a patient or a start date left meanwhile
    // is dropped (the newest read wins).
    vaccination_summary->show();
    vaccination_summary->setToolTip(QString());
    // Replaces the earlier summary at once, so old results are not read as the answer to this
    // request.
    vaccination_summary->setText(QStringLiteral("<span style=\"color:%1\">%2</span>")
                                     .arg(palette_.muted, LoadSlot::loading_text().toHtmlEscaped()));
    // The start date is handed to the request and again to the display, so both use the same day
    // even if the field is changed in between.
    read_newest<servcon::ApiReply>(
        this, protection_token_, [patnum, start] { return servcon::vaccinations_travel(patnum, start); },
        [this, start](const servcon::ApiReply& reply) { show_vaccination_status(reply, start); });
}

void TropmedTabUI::show_vaccination_status(const servcon::ApiReply& reply, const QDate& start)
{
    // An object without its list of items is no TravelProtection (an older
    // server, a proxy's JSON): unexpected, never "nothing recorded".
    const bool wrong_shape = !reply.is_error() && !reply.object().value(QStringLiteral("items")).isArray();
    if (reply.is_error() || wrong_shape) {
        // In the error case protection_items_ stays empty, as load_vaccination_status left it, and
        // no box is ticked.
        QString text = quendal::tr("Impfpass nicht geladen");
        const QString error = wrong_shape ? servcon::unexpected_answer_text() : reply.error();
        if (!error.isEmpty())
            text += QStringLiteral(": ") + error;
        vaccination_summary->setToolTip(QString());
        // The label shows rich text, so the error message is escaped before it is inserted.
        vaccination_summary->setText(QStringLiteral("<span style=\"color:%1\">%2</span>").arg(palette_.muted, text.toHtmlEscaped()));
        return;
    }
    const QJsonObject protection = reply.object();
    // Kept before the check for an empty record, because questionnaire() passes the items on in
    // either case.
    protection_items_ = protection.value("items").toArray();
    vaccination_summary->setToolTip(protection.value("hint").toString());
    if (!travel::has_record(protection)) {
        vaccination_summary->setText(
            QStringLiteral("<span style=\"color:%1\">%2</span>")
                .arg(palette_.muted, quendal::tr("Im Impfpass dieses Patienten ist noch nichts erfasst (Reiter „Impfpass“).")));
        return;
    }
    const travel::AutoTicks ticks = travel::protection_ticks(protection_items_);
    const auto tick = [this](QCheckBox* b) {
        // A box that is already ticked is left out of auto_ticked_, so the next load does not
        // untick what the user set.
        if (b && !b->isChecked()) {
            b->setChecked(true);
            auto_ticked_ << b;
        }
    };
    for (QCheckBox* b : vaccine_boxes)
        if (ticks.vaccines.contains(b->text()))
            tick(b);
    if (ticks.basic)
        tick(basic_immunisation);
    if (ticks.booster)
        tick(boosters_current);
    vaccination_summary->setText(travel::protection_summary(protection, start, palette_));
}

// ---- evaluation

travel::Questionnaire TropmedTabUI::questionnaire() const
{
    // Takes a snapshot of the form as it stands, together with the items of the last vaccination
    // read. Nothing is checked here; callers make sure there are destinations.
    travel::Questionnaire q;
    q.destinations = destinations_;
    q.from = period_from->date();
    q.to = period_to->date();
    q.travel_type = travel_type->currentText();
    q.age = age->value();
    q.pregnant = pregnant->isChecked();
    q.chronic = health_chronic->text();
    q.allergies = health_allergies->text();
    q.medications = health_medications->text();
    for (QCheckBox* b : vaccine_boxes)
        if (b->isChecked())
            q.existing_vaccinations << b->text();
    q.protection_items = protection_items_;
    return q;
}

// Sends the form to a worker and shows the result as cards. The button is off while it runs, and
// the token decides whether the answer still belongs to this consultation.
void TropmedTabUI::start_evaluation()
{
    if (destinations_.isEmpty()) {
        msg::warning(this, quendal::tr("Bitte durchlaufen Sie zuerst den Fragebogen."), quendal::tr("Keine Daten"));
        return;
    }
    eval_status->setText(quendal::tr("Auswertung läuft – Länderdaten, Reisewarnungen, Empfehlungen..."));
    eval_status->setStyleSheet(coloured(palette_.accent, true));
    busy->show();
    evaluate_button->setEnabled(false);
    // Built before the worker starts and copied into it, so later changes to the form do not reach
    // the running request.
    const QJsonObject request = consultation_request();
    const quint64 token = evaluation_token_.next();
    WorkerKeeper::instance().run<travel::api::Evaluation>(
        this, [request] { return travel::api::evaluate(request); },
        [this, token](travel::api::Evaluation result) {
            // new_consultation or a change of patient invalidates the token; the answer must then
            // change neither the state nor the buttons.
            if (!evaluation_token_.is_current(token))
                return;
            busy->hide();
            evaluate_button->setEnabled(true);
            // A failure reports itself and ends here, so evaluation_ is not replaced by an empty
            // result.
            if (!result.error.isEmpty()) {
                eval_status->setText(quendal::tr("Fehler: ") + result.error);
                eval_status->setStyleSheet(coloured(palette_.danger, true));
                return;
            }
            // Set before update_save_button and draw_cards, which both read it.
            evaluation_ = result.result;
            pdf_button->setEnabled(true);
            update_save_button();
            eval_status->setText(quendal::tr("Auswertung abgeschlossen."));
            eval_status->setStyleSheet(coloured(palette_.success, true));
            draw_cards();
        });
}

// Rebuilds the cards from evaluation_, so it has to be called after each change of that member.
void TropmedTabUI::draw_cards()
{
    // The last item is the stretch from build_questionnaire and stays. With three cards the count
    // goes from 4 down to 1.
    while (cards_layout->count() > 1) {
        QLayoutItem* item = cards_layout->takeAt(0);
        // takeAt gives up the layout item but does not delete its widget, so both are deleted, the
        // widget first because it is reached through the item.
        delete item->widget();
        delete item;
    }
    // Counts up so that the cards keep their order and end up in front of the stretch.
    int at = 0;
    for (const travel::Card& c : travel::evaluation_cards(evaluation_, palette_)) {
        auto* box = new QGroupBox(c.title);
        box->setObjectName(QStringLiteral("travel_card"));
        if (c.alert)
            box->setStyleSheet(QStringLiteral("QGroupBox{border:2px solid %1;}").arg(palette_.danger));
        auto* l = new QVBoxLayout(box);
        for (const QString& html : c.entries) {
            auto* label = new QLabel(html);
            label->setTextFormat(Qt::RichText);
            label->setWordWrap(true);
            label->setStyleSheet(QStringLiteral("font-size:12px;"));
            l->addWidget(label);
        }
        cards_layout->insertWidget(at++, box);
    }
}

// ---- PDF

TropmedTabUI::Offered TropmedTabUI::_offer_pdf(const QByteArray& pdf, const QString& file_name)
{
    // Offers to open or save a finished PDF and reports which of the two happened. Cancelling and
    // a failed attempt both come back as Nothing, so the caller needs no error handling of its
    // own.
    msg::Request r{msg::Kind::Question, quendal::tr("Reiseberatung"), quendal::tr("Das PDF ist fertig."),
                   QMessageBox::Open | QMessageBox::Save | QMessageBox::Cancel, QMessageBox::Open};
    r.informative = quendal::tr("Öffnen zeigt es in {app} an (von dort auch drucken). Speichern legt eine Datei auf diesem Rechner ab.");
    const QMessageBox::StandardButton choice =
        msg::show(this, r,
                  {{QMessageBox::Open, quendal::tr("Öffnen")},
                   {QMessageBox::Save, quendal::tr("Speichern …")},
                   {QMessageBox::Cancel, quendal::tr("Abbrechen")}});
    if (choice == QMessageBox::Open) {
        try {
            viewer::open_pdf(pdf, travel::pdf_label(file_name));
        } catch (const std::exception& e) {
            msg::error(this, quendal::tr("PDF konnte nicht geöffnet werden:") + QLatin1Char('\n') + QString::fromUtf8(e.what()));
            return Offered::Nothing;
        }
        return Offered::Opened;
    }
    if (choice != QMessageBox::Save)
        return Offered::Nothing;
    const QString path = dialogs::save_file(this, quendal::tr("PDF speichern"), file_name, quendal::tr("PDF-Dateien (*.pdf)"));
    // An empty path means that the file dialog was cancelled, which is no error and gives no
    // message.
    if (path.isEmpty())
        return Offered::Nothing;
    QString error;
    if (!write_file_atomic(path, pdf, false, &error)) {
        msg::error(this, quendal::tr("PDF konnte nicht gespeichert werden:") + QLatin1Char('\n') + error);
        return Offered::Nothing;
    }
    return Offered::Saved;
}

// Requests the PDF for the present evaluation and patient on a worker, then hands the bytes to
// _offer_pdf.
void TropmedTabUI::create_pdf()
{
    if (evaluation_.isEmpty())
        return;
    if (current_patient.isEmpty()) {
        msg::warning(this, quendal::tr("Bitte wählen Sie zuerst einen Patienten aus."), quendal::tr("Kein Patient"));
        return;
    }
    // Takes the first key and falls back to the second if it is empty. Records made by
    // choose_patient have the German names, so "nachname" is found before "name" is tried.
    const auto pick = [this](const char* a, const char* b) {
        QString v = json_text(current_patient.value(QLatin1String(a)));
        return v.isEmpty() ? json_text(current_patient.value(QLatin1String(b))) : v;
    };
    QString patnum = json_text(current_patient.value("patnum"));
    if (patnum.isEmpty())
        patnum = json_text(current_patient.value("nr"));
    const QJsonObject request{
        {"consultation_request", consultation_request()},
        {"patient",
         QJsonObject{{"name", pick("nachname", "name")},
                     {"prename", pick("vorname", "prename")},
                     {"title", pick("titel", "title")},
                     {"gender", pick("geschlecht", "gender")},
                     {"birthdate", pick("geburtsdatum", "birthday")},
                     {"address", pick("adresse", "street")},
                     {"patnum", patnum}}},
        {"practice_info", QJsonValue::Null}};
    eval_status->setText(quendal::tr("PDF wird erstellt (KI-Intro + Formatierung)..."));
    busy->show();
    // Off while the request runs, so one click leads to one PDF.
    pdf_button->setEnabled(false);
    const quint64 token = pdf_token_.next();
    WorkerKeeper::instance().run<travel::PdfAnswer>(
        this, [request] { return travel::api::fetch_pdf(QString::fromLatin1(travel::api::kEvaluatePdf), request); },
        [this, token](travel::PdfAnswer answer) {
            if (!pdf_token_.is_current(token))
                return;
            busy->hide();
            // Not simply switched on again: a new consultation may have emptied the evaluation
            // while the PDF was being made.
            pdf_button->setEnabled(!evaluation_.isEmpty());
            if (!answer.ok) {
                eval_status->setText(quendal::tr("PDF-Fehler: ") + answer.error);
                eval_status->setStyleSheet(coloured(palette_.danger, true));
                msg::error(this, quendal::tr("PDF konnte nicht erstellt werden:") + QLatin1Char('\n') + answer.error);
                return;
            }
            // Success without bytes is a valid answer here and is reported as created and
            // assigned; there is nothing to open or save.
            if (answer.bytes.isEmpty()) {
                eval_status->setText(quendal::tr("PDF-Protokoll wurde erstellt und dem Patienten zugeordnet."));
                eval_status->setStyleSheet(coloured(palette_.success, true));
                msg::info(this, quendal::tr("Das Beratungsprotokoll wurde als PDF erstellt."), quendal::tr("PDF erstellt"));
                return;
            }
            switch (_offer_pdf(answer.bytes, answer.name)) {
            case Offered::Saved:
                eval_status->setText(quendal::tr("PDF gespeichert."));
                eval_status->setStyleSheet(coloured(palette_.success, true));
                break;
            case Offered::Opened:
                eval_status->setText(quendal::tr("PDF erstellt und geöffnet."));
                eval_status->setStyleSheet(coloured(palette_.success, true));
                break;
            // The dialog was cancelled or the attempt failed, and _offer_pdf has already shown the
            // reason for a failure.
            case Offered::Nothing:
                eval_status->setText(quendal::tr("PDF erstellt (nicht gespeichert)"));
                break;
            }
        });
}

// ---- protocols

QJsonObject TropmedTabUI::save_body() const
{
    // Builds the body from the present form, patient and evaluation. The doctor's name falls back
    // to the user name, and save_consultation later uses that name to recognise its own protocol.
    const QJsonObject user = config::user();
    QString doctor = json_text(user.value("display_name"));
    if (doctor.isEmpty())
        doctor = json_text(user.value("username"));
    const travel::Questionnaire q = questionnaire();
    return {{"patient_number", json_text(current_patient.value("patnum"))},
            {"patient_name", (travel::first_name(current_patient) + QLatin1Char(' ') + travel::family_name(current_patient)).trimmed()},
            {"consultation_date", clock().today().toString(QStringLiteral("yyyy-MM-dd"))},
            {"destinations", destinations_},
            {"travel_period", travel::travel_period(q.from, q.to)},
            {"travel_type", q.travel_type},
            {"questionnaire_data", travel::consultation_request(q)},
            {"evaluation_result", evaluation_},
            {"status", "ki_entwurf"},
            {"doctor_name", doctor}};
}

// Sends the protocol through the create helper, which gets the write itself plus a way to find the
// record in the list if the answer is lost.
void TropmedTabUI::save_consultation()
{
    if (current_patient.isEmpty()) {
        msg::warning(this, quendal::tr("Bitte wählen Sie zuerst einen Patienten aus."), quendal::tr("Kein Patient"));
        return;
    }
    // Built once and shared by the write and the comparison, so the search looks for exactly what
    // was sent.
    const QJsonObject body = save_body();
    edit::Creation c;
    c.input = body;
    c.write = [body](const QString&) { return travel::api::save_consultation(body); };
    // Lists without a status filter, so a protocol whose status has changed in the meantime can
    // still be found.
    c.find = [] { return travel::api::list_consultations(QString()); };
    // By this user: the doctor's name sent. A protocol this tab saved before
    // with the same form (saving twice saves two) is not the one whose answer
    // was lost.
    c.matches = [body, known = saved_ids_](const QJsonObject& listed) {
        return !known.contains(json_text(listed.value(QStringLiteral("id"))))
            && edit::same_values(listed, body,
                                 {QStringLiteral("patient_number"), QStringLiteral("consultation_date"),
                                  QStringLiteral("travel_period"), QStringLiteral("travel_type"),
                                  QStringLiteral("destinations"), QStringLiteral("doctor_name")})
            && edit::created_recently(listed, QStringLiteral("created_at"));
    };
    if (!edit::create_async(this, c, [this](const edit::Created& created) { consultation_saved(created); }))
        return; // the first one is still out
    // The save is now under way, so this switches the button off until consultation_saved runs.
    update_save_button();
}

void TropmedTabUI::consultation_saved(const edit::Created& created)
{
    // Done before a message box opens, so the button is right again whatever the outcome.
    update_save_button();
    switch (created.result) {
    case edit::CreateResult::Created:
        // Reported as created but without a record: this is shown as not saved, and the input
        // stays marked as unsaved.
        if (created.record.isEmpty()) {
            msg::warning(this, quendal::tr("Beratung konnte nicht gespeichert werden."), quendal::tr("Fehler"));
            return;
        }
        // Remembered so that a later save of the same form does not take this protocol for its
        // own.
        saved_ids_.insert(json_text(created.record.value(QStringLiteral("id"))));
        // From here on the form counts as saved until a health field or a destination changes.
        mark_input();
        msg::info(this,
                  quendal::tr("Die Beratung wurde als KI-Entwurf gespeichert.") + QLatin1Char('\n') +
                      quendal::tr("Sie können sie im Tab 'Protokolle' freigeben."),
                  quendal::tr("Gespeichert"));
        return;
    case edit::CreateResult::Unknown: // may be stored: no "not saved" in front of it
        msg::warning(this, created.reply.error(), quendal::tr("Warnung"));
        return;
    case edit::CreateResult::Refused:
        // The server's no (or a page in its place) as before; a request that
        // never got through says why.
        if (created.reply.http_status == 0)
            msg::error(this, quendal::tr("Fehler beim Speichern:") + QLatin1Char('\n') + created.reply.error());
        else
            msg::warning(this, quendal::tr("Beratung konnte nicht gespeichert werden."), quendal::tr("Fehler"));
        return;
    }
}

// The one place that decides about the button: there must be an evaluation and no save under way.
// It is called whenever either may have changed.
void TropmedTabUI::update_save_button()
{
    save_button->setEnabled(!evaluation_.isEmpty() && !edit::creating(this));
}

void TropmedTabUI::load_protocols()
{
    // Read here because the worker must not touch the combo box.
    const QString status = status_filter->currentData().toString();
    // Switching the filter quickly starts several reads; the token lets just the latest one fill
    // the table.
    const quint64 token = list_token_.next();
    // Carries either the list or an error text back from the worker, so that exceptions too end as
    // text and do not leave the thread.
    struct Loaded {
        QJsonArray list;
        QString error;
    };
    WorkerKeeper::instance().run<Loaded>(
        this,
        [status] {
            Loaded l;
            try {
                // A failed read is no empty list: it ends in the count line
                // and the rows stay.
                const servcon::ApiReply read = travel::api::list_consultations(status);
                if (read.ok)
                    l.list = read.value.toArray();
                else
                    l.error = read.error();
            } catch (const std::exception& e) {
                l.error = QString::fromUtf8(e.what());
            }
            return l;
        },
        [this, token](Loaded l) {
            if (!list_token_.is_current(token))
                return;
            if (!l.error.isEmpty()) {
                count_line->setText(quendal::tr("Fehler: ") + l.error);
                count_line->setStyleSheet(coloured(palette_.danger));
                return;
            }
            fill_protocols(l.list);
        });
}

// Replaces the table with the given list. Columns 0 to 5 are text, column 6 holds the buttons, and
// their width is measured along the way.
void TropmedTabUI::fill_protocols(const QJsonArray& list)
{
    count_line->setText(quendal::tr("{0} Protokoll(e)").replace(QStringLiteral("{0}"), QString::number(list.size())));
    count_line->setStyleSheet(coloured(palette_.muted));
    // Going through zero removes the old rows with their button widgets before the new ones are
    // made.
    protocol_table->setRowCount(0);
    protocol_table->setRowCount(int(list.size()));
    const bool doctor = travel::may_approve(json_text(config::user().value("role")));
    // Starts with the room the heading needs, so the column is wide enough even for an empty list.
    int widest = protocol_table->fontMetrics().horizontalAdvance(quendal::tr("Aktionen")) + 30;
    for (int row = 0; row < list.size(); ++row) {
        const QJsonObject p = list.at(row).toObject();
        const QString status = json_text(p.value("status"));
        const QString cells[] = {travel::protocol_date(p), json_text(p.value("patient_name")),
                                 travel::destinations_text(p.value("destinations")), json_text(p.value("travel_period")),
                                 travel::status_label(status), json_text(p.value("doctor_name"))};
        for (int c = 0; c < 6; ++c)
            protocol_table->setItem(row, c, new QTableWidgetItem(cells[c]));
        protocol_table->item(row, 4)->setForeground(QColor(travel::status_colour(status, palette_)));
        // Each button captures the protocol's id and not its row, so a click still means the same
        // protocol if the list has been reloaded in a different order.
        const QString id = json_text(p.value("id"));
        auto* actions = new QWidget;
        auto* h = new QHBoxLayout(actions);
        h->setContentsMargins(4, 2, 4, 2);
        QFont small = actions->font();
        small.setPixelSize(11);
        const auto button = [&](const QString& text, const QString& colour) {
            auto* b = new QPushButton(text);
            b->setStyleSheet(QStringLiteral("background:%1;color:white;font-size:11px;").arg(colour));
            // The text is measured at the 11 px of the style sheet plus 26 px for the border, and
            // the larger of this and the size hint wins, so labels are not cut off.
            b->setMinimumWidth(std::max(b->sizeHint().width(), QFontMetrics(small).horizontalAdvance(text) + 26));
            h->addWidget(b);
            return b;
        };
        // Approval is offered for drafts; a protocol with another status gets the other two
        // buttons alone.
        if (status == QLatin1String("ki_entwurf")) {
            QPushButton* approve = button(quendal::tr("Freigeben"), palette_.success);
            approve->setEnabled(doctor);
            // The button stays visible but disabled, and the tooltip gives the reason.
            if (!doctor)
                approve->setToolTip(quendal::tr("Protokolle freigeben dürfen nur Ärztinnen und Ärzte."));
            connect(approve, &QPushButton::clicked, this, [this, id] { approve_protocol(id); });
        }
        connect(button(quendal::tr("Ansehen"), palette_.accent), &QPushButton::clicked, this, [this, id] { show_protocol(id); });
        connect(button(quendal::tr("PDF"), palette_.muted), &QPushButton::clicked, this, [this, id] { protocol_pdf(id); });
        protocol_table->setCellWidget(row, 6, actions);
        // At least 40 px: buttons with a hint of 24 would need 38 and get 40, those with a hint of
        // 30 get 44.
        protocol_table->setRowHeight(row, std::max(40, actions->sizeHint().height() + 14));
        widest = std::max(widest, actions->sizeHint().width() + 16);
    }
    // Set after the loop, when the widest set of buttons is known. The column is fixed and would
    // not adapt by itself.
    protocol_table->setColumnWidth(6, widest);
}

void TropmedTabUI::approve_protocol(const QString& id)
{
    // Off the GUI thread, one approval per protocol at a time.
    if (approving_.contains(id))
        return;
    // Asked again although the button is disabled for others, since the button shows the role as
    // it was when the list was filled.
    if (!travel::may_approve(json_text(config::user().value("role")))) {
        msg::warning(this, quendal::tr("Protokolle freigeben dürfen nur Ärztinnen und Ärzte."), quendal::tr("Fehler"));
        return;
    }
    if (msg::question(this, quendal::tr("Protokoll freigeben"),
                      quendal::tr("Möchten Sie dieses KI-generierte Beratungsprotokoll freigeben?") + QStringLiteral("\n\n") +
                          quendal::tr("Nach der Freigabe gilt es als ärztlich geprüft und abgenommen. Das Protokoll wird dann als PDF in der Patientenakte abgelegt.")) !=
        QMessageBox::Yes)
        return;
    // Set after the confirmation, so cancelling the question leaves no entry behind that would
    // block the next attempt.
    approving_.insert(id);
    // Keeps a thrown error apart from the server's answer, as the two lead to different messages.
    struct Approved {
        servcon::ApiReply answer;
        QString exception;
    };
    const QString user = json_text(config::user().value("username"));
    WorkerKeeper::instance().run<Approved>(
        this,
        [id, user] {
            Approved a;
            try {
                a.answer = travel::api::approve(id, user);
            } catch (const std::exception& e) {
                a.exception = QString::fromUtf8(e.what());
            }
            return a;
        },
        [this, id](Approved a) {
            // Removed first and on each path, so a failed approval can be tried again.
            approving_.remove(id);
            if (!a.exception.isEmpty()) {
                msg::error(this, quendal::tr("Fehler bei Freigabe:") + QLatin1Char('\n') + a.exception);
                return;
            }
            const servcon::ApiReply& answer = a.answer;
            // Tested before ok: an approval with an unknown outcome may have arrived and must not
            // be reported as failed.
            if (answer.unknown()) {
                // The list read anew shows whether the approval arrived.
                msg::error(this, answer.error());
                load_protocols();
                return;
            }
            if (!answer.ok) {
                msg::error(this, quendal::tr("Freigabe fehlgeschlagen."));
                return;
            }
            QString text = quendal::tr("Protokoll wurde freigegeben.");
            // The sentence about the PDF is added when the server says that it is archiving.
            if (answer.object().value("archiving").toBool())
                text += QStringLiteral("\n\n")
                    + quendal::tr("Das PDF wird jetzt erstellt und in wenigen Sekunden in der Patientenakte abgelegt.");
            msg::info(this, text, quendal::tr("Freigegeben"));
            load_protocols();
        });
}

// Reads one protocol and shows it in a modal window. Errors and empty answers end in a message and
// no window is opened.
void TropmedTabUI::show_protocol(const QString& id)
{
    QJsonValue answer;
    try {
        answer = travel::api::consultation(id);
    } catch (const std::exception& e) {
        msg::error(this, quendal::tr("Fehler beim Laden:") + QLatin1Char('\n') + QString::fromUtf8(e.what()));
        return;
    }
    if (!answer.isObject() || answer.toObject().isEmpty()) {
        msg::error(this, quendal::tr("Beratungsdaten konnten nicht geladen werden."));
        return;
    }
    // Lives on the stack, which is enough because run_modal returns after the window is closed.
    ConsultationDetailDialog dialog(answer.toObject(), this);
    dialogs::run_modal(&dialog);
}

// Fetches the PDF of a saved protocol, one at a time across the whole table; a click during a
// running request is ignored.
void TropmedTabUI::protocol_pdf(const QString& id)
{
    if (protocol_pdf_running_)
        return;
    protocol_pdf_running_ = true;
    count_line->setText(quendal::tr("PDF wird erstellt …"));
    count_line->setStyleSheet(coloured(palette_.muted));
    const QString endpoint = travel::api::protocol_pdf_endpoint(id);
    WorkerKeeper::instance().run<travel::PdfAnswer>(
        this, [endpoint] { return travel::api::fetch_pdf(endpoint, std::nullopt); },
        [this](travel::PdfAnswer answer) {
            // Reset before the result is looked at, so an error does not block the next request.
            protocol_pdf_running_ = false;
            // The count line served as progress display and is rebuilt from the table: with 12
            // rows it reads "12 Protokoll(e)" again.
            count_line->setText(quendal::tr("{0} Protokoll(e)").replace(QStringLiteral("{0}"), QString::number(protocol_table->rowCount())));
            if (!answer.ok) {
                msg::error(this, quendal::tr("PDF konnte nicht erstellt werden:") + QLatin1Char('\n') + answer.error);
                return;
            }
            // Unlike in create_pdf, an answer without bytes is a problem here, because the PDF
            // itself was asked for.
            if (answer.bytes.isEmpty()) {
                msg::warning(this, quendal::tr("Der Server hat ein leeres PDF geliefert."), quendal::tr("Fehler"));
                return;
            }
            _offer_pdf(answer.bytes, answer.name);
        });
}

// ---- detail window

ConsultationDetailDialog::ConsultationDetailDialog(const QJsonObject& protocol, QWidget* parent) : QDialog(parent)
{
    // Builds the window once from the protocol passed in; it reads nothing further and offers no
    // way to change the data.
    setWindowTitle(travel::detail_title(protocol));
    setMinimumSize(700, 500);
    auto* v = new QVBoxLayout(this);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    auto* body = new QWidget;
    auto* b = new QVBoxLayout(body);
    html_ = travel::detail_html(protocol);
    auto* head = new QLabel(html_);
    head->setTextFormat(Qt::RichText);
    head->setWordWrap(true);
    b->addWidget(head);
    const QString notes = json_text(protocol.value("notes"));
    if (!notes.isEmpty()) {
        b->addWidget(new QLabel(QStringLiteral("<h3>%1</h3>").arg(quendal::tr("Arzt-Notizen"))));
        // Shown as plain text and not inside the HTML above, so characters such as < appear as
        // they were typed.
        auto* text = new QPlainTextEdit(notes);
        text->setReadOnly(true);
        text->setMaximumHeight(150);
        b->addWidget(text);
    }
    // Keeps the content at the top when it is shorter than the window.
    b->addStretch();
    scroll->setWidget(body);
    v->addWidget(scroll);
    auto* buttons = new QDialogButtonBox;
    // The reject role makes the button box send rejected, which the next line connects to closing
    // the window.
    buttons->addButton(quendal::tr("Schließen"), QDialogButtonBox::RejectRole);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    v->addWidget(buttons);
}

} // namespace quendal
