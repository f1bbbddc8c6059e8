/*
 * Builds the settings form of the online reception, fills it from a server answer and sends back
 * what was changed. Inputs are registered under the name of their JSON setting, and that key links
 * the constructor, show_answer() and save_body(). The first show starts load(); its answer goes to
 * show_answer(), which fills the fields and ends by giving edit_ the baseline for a later save.
 * save() builds a fresh body and hands it to edit_, which calls back with the outcome. loaded_,
 * admin_ and saving_ together decide in update_enabled() whether the form can be edited.
 */
#include "communication/online/reception_settings_page.h"

#include "communication/online/online_api.h"
#include "communication/online/reception_rules.h"
#include "core/text_limit.h"
#include "core/i18n/i18n.h"
#include "core/process/logging.h"
#include "core/messages.h"
#include "core/session/config.h"
#include "core/ui/desktop_opener.h"
#include "core/worker_keeper.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QSpinBox>
#include <QUrl>
#include <QVBoxLayout>

namespace quendal {

namespace {

// The function-local static is built on first use, so the logger does not depend on the order of
// static initialisation.
const Logger& reception_settings_page_log()
{
    static const Logger l("quendal.online_reception");
    return l;
}

const char* const kHintStyle = "color: #7f8c8d; font-size: 11px;";
const char* const kRed = "#c0392b";

// A function rather than a constant, so tr() runs when the text is needed and not during static
// initialisation.
QString reception_settings_page_title_text()
{
    return quendal::tr("Online-Rezeption");
}

// Stands in where a failure brings no error text of its own or a reply has the wrong shape.
QString no_answer()
{
    return quendal::tr("Keine Antwort vom Server.");
}

// Plain text format matters because the booking hint carries doctor names from the server: with
// automatic detection, markup in a name would be rendered instead of shown.
QLabel* hint(const QString& text, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    l->setStyleSheet(QLatin1String(kHintStyle));
    return l;
}

// Returns the box and hands its new layout back through form. The constructor reuses one form
// variable for this, so rows added after a call land in the group created last.
QGroupBox* group(const QString& title, QWidget* parent, QFormLayout** form)
{
    auto* g = new QGroupBox(title, parent);
    *form = new QFormLayout(g);
    (*form)->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    return g;
}

// Read-only, but the text can still be selected and copied by hand. The fixed-width font keeps
// code readable, and the fixed height makes long snippets scroll inside the field.
QPlainTextEdit* code_field(QWidget* parent)
{
    auto* e = new QPlainTextEdit(parent);
    e->setReadOnly(true);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(11);
    e->setFont(mono);
    e->setFixedHeight(70);
    return e;
}

QString trimmed_text(const QJsonValue& v)
{
    return online::text_of(v).trimmed();
}

// A key counts as missing when absent, null or an empty text.
bool missing(const QJsonValue& v)
{
    // The number 0 and the value false are not missing, so a stored 0 for reminder_hours or a
    // stored false for booking_doctor_choice wins over the default in show_answer(). A text of
    // blanks is not missing either.
    return v.isUndefined() || v.isNull() || (v.isString() && v.toString().isEmpty());
}

// Selects the entry whose data equals the value, both compared as text, so a stored 7 finds an
// entry holding "7". Entries without data are skipped, and of several matches the last one wins. A
// missing or unknown value leaves index at -1, which the max turns into 0, the first entry; the
// order of entries in the constructor therefore sets the default.
void set_choice(QComboBox* box, const QJsonValue& value)
{
    int index = -1;
    if (!missing(value))
        for (int i = 0; i < box->count(); ++i)
            if (box->itemData(i).isValid() && online::text_of(QJsonValue::fromVariant(box->itemData(i))) == online::text_of(value))
                index = i;
    box->setCurrentIndex(std::max(0, index));
}

// Form ids serve as map keys in this text form, so the id 7 and the id "7" name the same check
// box.
QString form_id_text(const QJsonValue& id)
{
    return online::text_of(id);
}

} // namespace

// Creates the widgets but no content that depends on the server: check boxes for topics and forms,
// the codes and the knob list are filled by show_answer(). Each setting's widget must be
// registered with the type that its accessor casts to, since show_answer() and save_body() use the
// result without a null test.
OnlineReceptionSettingsWidget::OnlineReceptionSettingsWidget(QWidget* parent, const QVariantMap& args) : QWidget(parent)
{
    look_ = settings_host::look(args);
    admin_ = config::user().value(QStringLiteral("role")).toString().toLower() == QLatin1String("admin");

    auto* outer = new QVBoxLayout(this);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* inner = new QWidget(scroll);
    auto* column = new QVBoxLayout(inner);

    auto* title = new QLabel(reception_settings_page_title_text(), inner);
    title->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: bold;"));
    column->addWidget(title);
    auto* intro = new QLabel(
        quendal::tr("Ein Fenster für die Homepage der Praxis. Patienten wählen ihr Anliegen und füllen ein kurzes Formular "
                    "aus; jede Anfrage landet als Aufgabe bei der Rezeption, zugeordnet zum Patienten, wenn Name und "
                    "Geburtsdatum eindeutig passen.\nRezept, Krankmeldung, Überweisung, Befund und Hausbesuch nimmt das "
                    "Fenster nur von Patienten der Praxis an. Jede Aufgabe sagt, ob die Identität per Code bestätigt ist. "
                    "Alles Weitere unten ist optional."),
        inner);
    intro->setTextFormat(Qt::PlainText);
    intro->setWordWrap(true);
    intro->setStyleSheet(QStringLiteral("font-size: 12px; color: #7f8c8d;"));
    column->addWidget(intro);

    auto* enabled = new QCheckBox(quendal::tr("Online-Rezeption einschalten"), inner);
    register_input(QStringLiteral("enabled"), enabled);
    column->addWidget(enabled);

    auto* topics = new QGroupBox(quendal::tr("Anliegen im Fenster"), inner);
    topics_layout_ = new QVBoxLayout(topics);
    column->addWidget(topics);

    // These helpers create an input and register it in one step. A field made without them, such
    // as a check box or the knob list, needs its own register_input() call, or update_enabled()
    // will not lock it.
    auto line = [this](const QString& key, QWidget* parent, const QString& placeholder = {}) {
        auto* e = new QLineEdit(parent);
        e->setPlaceholderText(placeholder);
        register_input(key, e);
        return e;
    };
    auto spin = [this](const QString& key, QWidget* parent, int min, int max, const QString& suffix) {
        auto* s = new QSpinBox(parent);
        s->setRange(min, max);
        s->setSuffix(suffix);
        register_input(key, s);
        return s;
    };
    auto choice = [this](const QString& key, QWidget* parent, const QList<QPair<QString, QString>>& entries) {
        auto* c = new QComboBox(parent);
        // Long choices must not widen the page past the dialog.
        c->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        c->setMinimumContentsLength(24);
        // The stored value is the item data and the label is only for display, so labels can be
        // translated or reworded without changing what is saved.
        for (const auto& [value, label] : entries)
            c->addItem(label, value);
        register_input(key, c);
        return c;
    };
    auto lines = [this](const QString& key, QWidget* parent, const QString& placeholder) {
        auto* e = new QPlainTextEdit(parent);
        e->setPlaceholderText(placeholder);
        e->setFixedHeight(70);
        register_input(key, e);
        return e;
    };
    QFormLayout* form = nullptr;

    // Angaben im Fenster
    auto* window_group = group(quendal::tr("Angaben im Fenster"), inner, &form);
    form->addRow(quendal::tr("Praxisname:"), line(QStringLiteral("praxis_name"), window_group));
    form->addRow(quendal::tr("Telefon:"), line(QStringLiteral("praxis_phone"), window_group, quendal::tr("z. B. 0761 123 45 67")));
    form->addRow(quendal::tr("Hinweistext:"),
                 line(QStringLiteral("intro_text"), window_group,
                      quendal::tr("optional, z. B. „Anfragen bearbeiten wir werktags bis 12 Uhr am selben Tag.“")));
    form->addRow(quendal::tr("Datenschutzerklärung:"),
                 line(QStringLiteral("privacy_url"), window_group, QStringLiteral("https://www.praxis-beispiel.de/datenschutz")));
    auto* color = line(QStringLiteral("accent_color"), window_group, quendal::tr("#RRGGBB (leer = Farbe aus dem Branding)"));
    // Seven characters are exactly "#RRGGBB": the hash sign and six digits.
    text_limit::limit_chars(color, 7);
    form->addRow(quendal::tr("Farbe:"), color);
    column->addWidget(window_group);

    // Auf der Homepage einbinden
    auto* embed_group = group(quendal::tr("Auf der Homepage einbinden"), inner, &form);
    form->addRow(quendal::tr("Adresse des Formular-Dienstes:"),
                 line(QStringLiteral("public_url"), embed_group, QStringLiteral("https://formulare.praxis-beispiel.de")));
    form->addRow(quendal::tr("Homepages (eine je Zeile):"),
                 lines(QStringLiteral("allowed_origins"), embed_group,
                       QStringLiteral("https://www.praxis-beispiel.de\nhttps://praxis-beispiel.de")));
    form->addRow(hint(quendal::tr("Nur diese Homepages dürfen das Fenster einbetten. Ohne Eintrag lässt es sich nur als "
                                  "eigene Seite verlinken."),
                      embed_group));
    embed_ = code_field(embed_group);
    form->addRow(quendal::tr("Im Seiteninhalt:"), embed_);
    overlay_ = code_field(embed_group);
    form->addRow(quendal::tr("Als Overlay:"), overlay_);
    form->addRow(hint(quendal::tr("Das Overlay ist ein schwebender Knopf „Online-Rezeption“ unten rechts, der das Fenster "
                                  "über der Homepage öffnet. Eigene Knöpfe oder Menüeinträge öffnen es direkt mit einem "
                                  "Anliegen über einen Link wie „#online-rezeption-rezept“ (auch in Baukästen wie WordPress "
                                  "oder Jimdo). Ein leeres Attribut data-button blendet den schwebenden Knopf aus."),
                      embed_group));
    auto* code_buttons = new QHBoxLayout;
    copy_ = new QPushButton(quendal::tr("Code kopieren"), embed_group);
    copy_overlay_ = new QPushButton(quendal::tr("Overlay-Code kopieren"), embed_group);
    open_ = new QPushButton(quendal::tr("Fenster öffnen"), embed_group);
    // These buttons are not registered as inputs, so update_enabled() leaves them alone.
    // show_answer() enables each one when its code or address is present, which lets a user
    // without admin rights copy the codes too.
    for (QPushButton* b : {copy_, copy_overlay_, open_}) {
        b->setEnabled(false);
        code_buttons->addWidget(b);
    }
    code_buttons->addStretch(1);
    form->addRow(code_buttons);
    connect(copy_, &QPushButton::clicked, this, &OnlineReceptionSettingsWidget::copy_embed_code);
    connect(copy_overlay_, &QPushButton::clicked, this, &OnlineReceptionSettingsWidget::copy_overlay_code);
    connect(open_, &QPushButton::clicked, this, &OnlineReceptionSettingsWidget::open_window);
    form->addRow(quendal::tr("Knopf:"),
                 choice(QStringLiteral("widget_style"), embed_group,
                        {{QStringLiteral("karte"), quendal::tr("Knopf mit Text – öffnet eine Karte mit allen Anliegen")},
                         {QStringLiteral("rund"), quendal::tr("Runder Knopf – Anliegen fächern sich auf (platzsparend, bis 5)")}}));
    form->addRow(quendal::tr("Ecke:"), choice(QStringLiteral("widget_position"), embed_group,
                                              {{QStringLiteral("rechts"), quendal::tr("unten rechts")},
                                               {QStringLiteral("links"), quendal::tr("unten links")}}));
    auto* label = line(QStringLiteral("widget_label"), embed_group, quendal::tr("Online-Rezeption"));
    text_limit::limit_chars(label, 40);
    form->addRow(quendal::tr("Text des Knopfes:"), label);
    knob_list_ = new QListWidget(embed_group);
    // Dragging moves rows within the list, and save_body() reads the rows from top to bottom, so
    // the visible order is the saved order.
    knob_list_->setDragDropMode(QAbstractItemView::InternalMove);
    knob_list_->setDefaultDropAction(Qt::MoveAction);
    knob_list_->setMinimumHeight(120);
    register_input(QStringLiteral("widget_topics"), knob_list_);
    form->addRow(quendal::tr("Anliegen im Knopf:"), knob_list_);
    form->addRow(hint(quendal::tr("Häkchen: im Knopf zeigen. Reihenfolge per Ziehen. Ohne Häkchen erscheinen alle "
                                  "freigegebenen Anliegen. Farbe: siehe „Angaben im Fenster“. Die Änderungen gelten auf der "
                                  "Homepage ohne neuen Code (nach spätestens 10 Minuten)."),
                      embed_group));
    column->addWidget(embed_group);

    // Bearbeitung in der Praxis
    auto* work_group = group(quendal::tr("Bearbeitung in der Praxis"), inner, &form);
    form->addRow(quendal::tr("Aufgaben an Gruppe:"), line(QStringLiteral("group"), work_group, quendal::tr("Rezeption")));
    form->addRow(hint(quendal::tr("Gibt es die Gruppe nicht, gehen die Aufgaben an alle MFA, mit Hinweis im Chat."), work_group));
    form->addRow(quendal::tr("Höchstens:"), spin(QStringLiteral("daily_limit"), work_group, 1, 2000, quendal::tr(" Anfragen je Tag")));
    column->addWidget(work_group);

    // Termine
    auto* booking_group = group(quendal::tr("Termine"), inner, &form);
    auto* mode = choice(QStringLiteral("termin_mode"), booking_group,
                        {{QStringLiteral("wunsch"), quendal::tr("Nur Terminwunsch – die Praxis meldet sich mit einem Termin")},
                         {QStringLiteral("buchung"), quendal::tr("Online buchen – freie Zeiten aus dem {app}-Kalender")}});
    form->addRow(quendal::tr("Terminanfragen:"), mode);
    auto* types = lines(QStringLiteral("booking_types"), booking_group, QString());
    form->addRow(quendal::tr("Terminarten (Name; Minuten):"), types);
    auto* days = spin(QStringLiteral("booking_days"), booking_group, 1, 180, quendal::tr(" Tage im Voraus"));
    form->addRow(quendal::tr("Buchbar:"), days);
    auto* lead = spin(QStringLiteral("booking_lead_hours"), booking_group, 0, 168, quendal::tr(" Stunden Vorlauf"));
    form->addRow(quendal::tr("Frühestens:"), lead);
    auto* doctor = new QCheckBox(quendal::tr("Patient darf die Ärztin oder den Arzt wählen"), booking_group);
    register_input(QStringLiteral("booking_doctor_choice"), doctor);
    form->addRow(doctor);
    auto* waitlist = new QCheckBox(quendal::tr("Warteliste anbieten (SMS, wenn ein früherer Termin frei wird)"), booking_group);
    register_input(QStringLiteral("waitlist"), waitlist);
    form->addRow(waitlist);
    // These widgets are also in inputs_; this second list names those that make sense only while
    // termin_mode is "buchung". Reminders are left out because they can cover appointments not
    // booked online.
    booking_inputs_ = {types, days, lead, doctor, waitlist};
    booking_hint_ = hint(QString(), booking_group);
    form->addRow(booking_hint_);
    auto* reminder = spin(QStringLiteral("reminder_hours"), booking_group, 0, 168, quendal::tr(" Stunden vorher"));
    // Qt shows the special text in place of the minimum, so here 0 reads as "aus" while value()
    // still returns 0.
    reminder->setSpecialValueText(quendal::tr("aus"));
    form->addRow(quendal::tr("Erinnerung:"), reminder);
    form->addRow(quendal::tr("Erinnern an:"),
                 choice(QStringLiteral("reminder_scope"), booking_group,
                        {{QStringLiteral("online"), quendal::tr("nur online gebuchte Termine")},
                         {QStringLiteral("alle"), quendal::tr("auch Praxis-Termine (mit Einwilligung)")}}));
    form->addRow(hint(quendal::tr("Erinnerungen gehen tagsüber (8–20 Uhr) per SMS, sonst E-Mail, je Termin einmal. Für "
                                  "Praxis-Termine zählt das Häkchen „Erinnerungen per E-Mail/SMS“ im Patienten."),
                      booking_group));
    // Connected after the entries were added, since adding the first entry already changes the
    // index. update_enabled() uses save_, which is created further down, so the mode must not
    // change before the constructor has got that far.
    connect(mode, &QComboBox::currentIndexChanged, this, [this] { update_enabled(); });
    column->addWidget(booking_group);

    // Fragebögen
    auto* forms_group = new QGroupBox(quendal::tr("Fragebögen (z. B. Anamnesebogen)"), inner);
    auto* forms_column = new QVBoxLayout(forms_group);
    forms_layout_ = new QVBoxLayout;
    forms_column->addLayout(forms_layout_);
    forms_empty_ = hint(quendal::tr("Noch kein aktives Formular."), forms_group);
    // Hidden until the first answer tells whether there are forms; otherwise the page would claim
    // there are none while still loading.
    forms_empty_->hide();
    forms_column->addWidget(forms_empty_);
    auto* after_booking = new QFormLayout;
    auto* booking_form = choice(QStringLiteral("booking_form_id"), forms_group, {});
    // This entry carries no data. set_choice() skips it when comparing but lands on it as index 0
    // when no id is stored, and save_body() turns the absent data into a JSON null.
    booking_form->addItem(quendal::tr("– keinen –"));
    after_booking->addRow(quendal::tr("Nach einer Online-Buchung mitschicken:"), booking_form);
    forms_column->addLayout(after_booking);
    forms_column->addWidget(hint(quendal::tr("Formulare mit Status „Aktiv“ aus dem Reiter Formulare. Angekreuzte bietet das "
                                             "Fenster zum Ausfüllen an; die Antworten landen unter „Nicht zugeordnete "
                                             "Formulare“ bzw. beim Patienten, wenn er nach einer Buchung zugeordnet ist."),
                                 forms_group));
    column->addWidget(forms_group);

    // Bestätigung per Code und Antworten
    auto* confirm_group = group(quendal::tr("Bestätigung per Code und Antworten"), inner, &form);
    form->addRow(quendal::tr("Code anfordern:"),
                 choice(QStringLiteral("confirm"), confirm_group,
                        {{QStringLiteral("aus"), quendal::tr("Aus")},
                         {QStringLiteral("sensibel"), quendal::tr("Für Rezept, Krankmeldung, Überweisung, Befund (empfohlen)")},
                         {QStringLiteral("alle"), quendal::tr("Für alle Anliegen")}}));
    form->addRow(hint(quendal::tr("Der Code geht an die Handynummer oder E-Mail-Adresse aus der Patientenakte; wer ihn "
                                  "eingibt, bestätigt seine Identität. Ohne solchen Eintrag erreicht die Anfrage die Praxis "
                                  "unbestätigt. Online-Buchungen brauchen den Code immer, wenn hier nicht „Aus“ gewählt ist "
                                  "(dann an die angegebene Nummer); ohne ihn werden sie zum Terminwunsch."),
                      confirm_group));
    // Filled from the server's answer by show_answer(); it reports a state and is not an input, so
    // save_body() does not read it.
    sending_ = new QLabel(confirm_group);
    sending_->setTextFormat(Qt::PlainText);
    sending_->setWordWrap(true);
    form->addRow(quendal::tr("Versand:"), sending_);
    form->addRow(quendal::tr("Antwortvorlagen:"),
                 lines(QStringLiteral("reply_templates"), confirm_group, quendal::tr("Eine Vorlage je Zeile")));
    form->addRow(hint(quendal::tr("Antworten schreiben Sie im Aufgaben-Tab über „Antworten“. Keine Befunde oder Diagnosen "
                                  "per SMS oder E-Mail."),
                      confirm_group));
    column->addWidget(confirm_group);

    // Demo-Modus
    auto* demo_group = group(quendal::tr("Demo-Modus"), inner, &form);
    auto* demo = new QCheckBox(quendal::tr("Als Demo betreiben (Vorführung, z. B. auf der Webseite von Havrel)"), demo_group);
    register_input(QStringLiteral("demo"), demo);
    form->addRow(demo);
    form->addRow(quendal::tr("Demo-Anfragen:"),
                 spin(QStringLiteral("demo_keep_hours"), demo_group, 1, 168, quendal::tr(" Stunden, dann löschen")));
    form->addRow(hint(quendal::tr("Im Demo-Modus ordnet das Fenster keine Patienten zu und verschickt weder SMS noch E-Mail "
                                  "(Code und Bestätigungen erscheinen im Fenster). Besucher sehen zum Schluss, wie die "
                                  "Aufgabe in der Praxis aussieht. Demo-Anfragen und ihre Aufgaben werden automatisch "
                                  "gelöscht. Der Modus ist nicht für den echten Praxisbetrieb gedacht."),
                      demo_group));
    column->addWidget(demo_group);

    status_ = new QLabel(inner);
    status_->setTextFormat(Qt::PlainText);
    status_->setWordWrap(true);
    status_->setStyleSheet(QStringLiteral("color: #7f8c8d;"));
    column->addWidget(status_);
    column->addStretch(1);
    scroll->setWidget(inner);
    outer->addWidget(scroll, 1);

    // Placed in the outer layout below the scroll area, so the button stays in view however far
    // the page is scrolled.
    save_ = new QPushButton(quendal::tr("speichern"), this);
    if (!admin_)
        save_->setToolTip(quendal::tr("Nur Administratoren können das ändern."));
    connect(save_, &QPushButton::clicked, this, &OnlineReceptionSettingsWidget::save);
    outer->addWidget(save_, 0, Qt::AlignRight);
    // Has to come last, as it touches the mode box, the booking inputs and the save button. The
    // page starts out locked, because loaded_ is set only once an answer has arrived.
    update_enabled();
}

// The key must equal the JSON name of the setting. Registering a second widget under the same key
// would replace the first in the lookup, and update_enabled() would no longer reach the first one.
void OnlineReceptionSettingsWidget::register_input(const QString& key, QWidget* w)
{
    inputs_.insert(key, w);
}

// Like the four accessors after it, this returns null when the key is unknown or belongs to a
// widget of another type. Callers dereference the result directly, so a key used in show_answer()
// or save_body() must be registered in the constructor with the matching widget class.
QCheckBox* OnlineReceptionSettingsWidget::check(const QString& key) const
{
    return qobject_cast<QCheckBox*>(inputs_.value(key));
}

QLineEdit* OnlineReceptionSettingsWidget::field(const QString& key) const
{
    return qobject_cast<QLineEdit*>(inputs_.value(key));
}

QSpinBox* OnlineReceptionSettingsWidget::spin(const QString& key) const
{
    return qobject_cast<QSpinBox*>(inputs_.value(key));
}

QComboBox* OnlineReceptionSettingsWidget::combo(const QString& key) const
{
    return qobject_cast<QComboBox*>(inputs_.value(key));
}

QPlainTextEdit* OnlineReceptionSettingsWidget::text(const QString& key) const
{
    return qobject_cast<QPlainTextEdit*>(inputs_.value(key));
}

// Loading waits for the first show, so a page that is never opened costs no request. Later shows
// do not load again, which keeps entries not yet saved when the page is hidden and shown once
// more.
void OnlineReceptionSettingsWidget::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!load_started_)
        load();
}

// Fetches the settings through WorkerKeeper and continues in the second lambda. The flag is set
// before the request starts, so a show event arriving meanwhile does not start another. save()
// also calls this when an outcome asks for a reload.
void OnlineReceptionSettingsWidget::load()
{
    load_started_ = true;
    status_->setText(quendal::tr("Einstellungen werden geladen …"));
    WorkerKeeper::instance().run<servcon::ApiReply>(this, [] { return online::reception_settings(); },
                                                    [this](servcon::ApiReply reply) {
                                                        // A reply without an error but with something other
                                                        // than an object counts as failed too; its error
                                                        // text may then be empty, which load_failed()
                                                        // covers.
                                                        if (reply.is_error() || !reply.value.isObject()) {
                                                            load_failed(reply.error());
                                                            return;
                                                        }
                                                        // Must be set before show_answer(), whose closing
                                                        // update_enabled() reads it; in the other order the
                                                        // filled page would stay locked.
                                                        loaded_ = true;
                                                        show_answer(reply.object());
                                                        Q_EMIT settings_loaded(true);
                                                    });
}

// Leaves loaded_ as it is. After a failed first load the page therefore stays locked, while after
// a failed reload the earlier content remains and can still be edited. The red style lasts until
// the next show_answer() sets the grey one again.
void OnlineReceptionSettingsWidget::load_failed(const QString& error)
{
    status_->setText(error.isEmpty() ? no_answer() : error);
    status_->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(kRed)));
    update_enabled();
    Q_EMIT settings_loaded(false);
}

// Fills the page from one answer, both after a load and after a save, so it must be repeatable
// without doubling widgets or entries. The order matters: forms must be in the booking_form_id box
// before the stored id is selected, and the baseline for edit_ is taken last, because a body read
// from half-filled fields would later make untouched settings look changed.
void OnlineReceptionSettingsWidget::show_answer(const QJsonObject& answer)
{
    const QJsonObject s = answer.value(QStringLiteral("settings")).toObject();
    const QJsonArray topics = answer.value(QStringLiteral("topics")).toArray();
    const QJsonArray stored_topics = s.value(QStringLiteral("topics")).toArray();
    const QJsonArray public_forms = s.value(QStringLiteral("public_forms")).toArray();

    // 1. Check boxes from the first answer; later ones only tick.
    if (first_answer_) {
        // Cleared at once so that check boxes and combo entries are created a single time. A topic
        // or form that first appears in a later answer gets no box on this page. Empty and
        // repeated keys are skipped.
        first_answer_ = false;
        for (const QJsonValue& v : topics) {
            const QJsonObject t = v.toObject();
            const QString key = t.value(QStringLiteral("key")).toString();
            if (key.isEmpty() || topic_boxes_.contains(key))
                continue;
            const QString summary = t.value(QStringLiteral("summary")).toString();
            QString label = t.value(QStringLiteral("label")).toString();
            if (!summary.isEmpty())
                label += QStringLiteral(" – ") + summary;
            auto* box = new QCheckBox(label, topics_layout_->parentWidget());
            topics_layout_->addWidget(box);
            topic_boxes_.insert(key, box);
            topic_keys_.append(key);
        }
        // The raw entries are kept because save_body() sends ids back in their original JSON type;
        // the map keys hold only their text form.
        forms_ = answer.value(QStringLiteral("forms")).toArray();
        QComboBox* booking_form = combo(QStringLiteral("booking_form_id"));
        for (const QJsonValue& v : forms_) {
            const QJsonObject f = v.toObject();
            const QString id = form_id_text(f.value(QStringLiteral("id")));
            if (id.isEmpty() || form_boxes_.contains(id))
                continue;
            auto* box = new QCheckBox(f.value(QStringLiteral("title")).toString(), forms_layout_->parentWidget());
            box->setToolTip(f.value(QStringLiteral("description")).toString());
            forms_layout_->addWidget(box);
            form_boxes_.insert(id, box);
            // The id is stored as item data in its own type, so a numeric id goes back to the
            // server as a number and not as text.
            booking_form->addItem(f.value(QStringLiteral("title")).toString(), f.value(QStringLiteral("id")).toVariant());
        }
        forms_empty_->setVisible(form_boxes_.isEmpty());
    }
    QSet<QString> ticked_topics;
    for (const QJsonValue& v : stored_topics)
        ticked_topics.insert(v.toString());
    // Ticks are set in both directions: a box whose key is absent from the stored list is cleared,
    // even if the user had ticked it. Stored keys without a box are ignored.
    for (auto it = topic_boxes_.begin(); it != topic_boxes_.end(); ++it)
        it.value()->setChecked(ticked_topics.contains(it.key()));
    QSet<QString> ticked_forms;
    for (const QJsonValue& v : public_forms)
        ticked_forms.insert(form_id_text(v));
    for (auto it = form_boxes_.begin(); it != form_boxes_.end(); ++it)
        it.value()->setChecked(ticked_forms.contains(it.key()));

    // 2. Fields with the defaults of the table.
    auto set_check = [&](const char* key, bool fallback) {
        // The fallback applies only to a missing value. A stored value that is not a boolean gives
        // false through toBool(), not the fallback.
        const QJsonValue v = s.value(QLatin1String(key));
        check(QLatin1String(key))->setChecked(missing(v) ? fallback : v.toBool());
    };
    auto set_line = [&](const char* key) { field(QLatin1String(key))->setText(online::text_of(s.value(QLatin1String(key)))); };
    auto set_spin = [&](const char* key, int fallback) {
        const QJsonValue v = s.value(QLatin1String(key));
        // A number is taken directly, and a number stored as text goes through the inner toInt():
        // " 30 " becomes 30. Text that is no number yields 0, which the spin box then clamps to
        // its range, so daily_limit would show 1. The fallback is used only for a missing value.
        spin(QLatin1String(key))->setValue(missing(v) ? fallback : v.toInt(trimmed_text(v).toInt()));
    };
    auto set_lines = [&](const char* key) {
        QStringList lines;
        for (const QJsonValue& v : s.value(QLatin1String(key)).toArray())
            lines << online::text_of(v);
        text(QLatin1String(key))->setPlainText(lines.join(QLatin1Char('\n')));
    };
    set_check("enabled", false);
    for (const char* key : {"praxis_name", "praxis_phone", "intro_text", "privacy_url", "accent_color", "public_url",
                            "widget_label", "group"})
        set_line(key);
    // With its own field empty, the page shows the practice name the server reports under
    // "effective" as a grey placeholder. It is not part of the text, so a save still sends an
    // empty name.
    field(QStringLiteral("praxis_name"))
        ->setPlaceholderText(answer.value(QStringLiteral("effective")).toObject().value(QStringLiteral("praxis_name")).toString());
    set_lines("allowed_origins");
    set_lines("reply_templates");
    // Selecting termin_mode can fire update_enabled() in the middle of filling; the call near the
    // end settles the final state once the rest is in place.
    for (const char* key : {"widget_style", "widget_position", "termin_mode", "reminder_scope", "confirm", "booking_form_id"})
        set_choice(combo(QLatin1String(key)), s.value(QLatin1String(key)));
    set_spin("daily_limit", 100);
    set_spin("booking_days", 28);
    set_spin("booking_lead_hours", 0);
    set_spin("reminder_hours", 0);
    set_spin("demo_keep_hours", 24);
    set_check("booking_doctor_choice", true);
    set_check("waitlist", false);
    set_check("demo", false);
    // Written in the same "name; minutes" form that parse_booking_types() reads, so an untouched
    // field gives the stored types back on save.
    text(QStringLiteral("booking_types"))->setPlainText(online::booking_types_text(s.value(QStringLiteral("booking_types")).toArray()));

    // 3. Booking hint.
    QString stored_mode = s.value(QStringLiteral("termin_mode")).toString();
    // Anything but "buchung" is treated as "wunsch", matching set_choice(), which falls back to
    // the first entry. The hint judges the stored mode, so changing the box does not alter it
    // until the next answer.
    if (stored_mode != QLatin1String("buchung"))
        stored_mode = QStringLiteral("wunsch");
    const online::Hint h = online::booking_hint(answer.value(QStringLiteral("booking_doctors")).toArray(), stored_mode);
    booking_hint_->setText(h.text);
    booking_hint_->setStyleSheet(h.red ? QStringLiteral("color: %1; font-size: 11px;").arg(QLatin1String(kRed))
                                       : QLatin1String(kHintStyle));

    // 4. Sending.
    sending_->setText(online::sending_line(answer.value(QStringLiteral("sending")).toObject()));

    // 5. Codes.
    embed_code_ = answer.value(QStringLiteral("embed_code")).toString();
    // The codes are kept apart from the text fields, because the embed field shows an instruction
    // when there is no code. Copying reads the members, so that instruction never reaches the
    // clipboard.
    overlay_code_ = answer.value(QStringLiteral("overlay_code")).toString();
    page_url_ = answer.value(QStringLiteral("page_url")).toString();
    embed_->setPlainText(embed_code_.isEmpty() ? quendal::tr("Erst die Adresse des Formular-Dienstes eintragen und speichern.")
                                               : embed_code_);
    overlay_->setPlainText(overlay_code_);
    copy_->setEnabled(!embed_code_.isEmpty());
    copy_overlay_->setEnabled(!overlay_code_.isEmpty());
    open_->setEnabled(!page_url_.isEmpty());

    // 6. The knob's topics.
    knob_list_->clear();
    // The list was cleared just before, so an answer after a save replaces the rows instead of
    // adding to them. The row order comes from knob_topics(): ticked topics in stored order, then
    // the rest.
    for (const online::KnobTopic& t : online::knob_topics(topics, s.value(QStringLiteral("widget_topics")).toArray())) {
        auto* item = new QListWidgetItem(t.label, knob_list_);
        item->setData(Qt::UserRole, t.key);
        // The drop flag is left out on purpose of the drag: a row can then be dropped between
        // others but not onto one, which would overwrite it.
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemIsDragEnabled);
        item->setCheckState(t.checked ? Qt::Checked : Qt::Unchecked);
    }

    // 7. Status line.
    status_->setText(online::status_text(s));
    // Restores the grey that load_failed() may have replaced with red.
    status_->setStyleSheet(QStringLiteral("color: #7f8c8d;"));

    // 8. Enabled states.
    update_enabled();

    // What a save compares with: the settings as stored and as shown now.
    edit_.open(s, save_body(nullptr).value_or(QJsonObject()));
}

// The single place that decides what can be edited. Call it after a change to loaded_ or saving_;
// it is cheap and can run any number of times. It covers the registered inputs, the boxes made
// from the answer and the save button.
void OnlineReceptionSettingsWidget::update_enabled()
{
    // Nothing is typed while a save is out: its answer refills the page.
    const bool editable = loaded_ && admin_ && !saving_;
    for (QWidget* w : std::as_const(inputs_))
        w->setEnabled(editable);
    for (QCheckBox* b : std::as_const(topic_boxes_))
        b->setEnabled(editable);
    for (QCheckBox* b : std::as_const(form_boxes_))
        b->setEnabled(editable);
    QComboBox* mode = combo(QStringLiteral("termin_mode"));
    // Runs after the loop over inputs_, which has just set the mode box and also enabled the
    // booking inputs. Testing isEnabled() keeps those inputs locked when the page is locked, and
    // the second loop overrides the first; swapped, the booking fields would be enabled in the
    // mode "wunsch" too.
    const bool booking = mode->isEnabled() && mode->currentData().toString() == QLatin1String("buchung");
    for (QWidget* w : std::as_const(booking_inputs_))
        w->setEnabled(booking);
    save_->setEnabled(editable);
}

// Reads the whole form into one JSON object, or returns nullopt when the booking types do not
// parse. It changes nothing, so show_answer() can use it for the baseline, passing null since
// nobody reads the message there. A setting added to the form needs a line here and one in
// show_answer().
std::optional<QJsonObject> OnlineReceptionSettingsWidget::save_body(QString* error) const
{
    QJsonObject body;
    auto line = [this](const char* key) { return field(QLatin1String(key))->text().trimmed(); };
    auto choice = [this](const char* key) { return combo(QLatin1String(key))->currentData().toString(); };
    const online::BookingTypes types = online::parse_booking_types(text(QStringLiteral("booking_types"))->toPlainText());
    // Checked before the body is filled, so a bad line gives no partial result. The number counts
    // blank lines as well and thus matches the line seen in the field.
    if (types.bad_line > 0) {
        if (error)
            *error = quendal::tr("Terminarten, Zeile {n}: bitte „Name; Minuten“, z. B. „Kontrolltermin; 15“.")
                         .replace(QStringLiteral("{n}"), QString::number(types.bad_line));
        return std::nullopt;
    }
    body.insert(QStringLiteral("enabled"), check(QStringLiteral("enabled"))->isChecked());
    QJsonArray topics;
    // topic_keys_ holds the order in which the server listed the topics, so ticking boxes in a
    // different sequence gives the same array and no apparent change.
    for (const QString& key : topic_keys_) {
        if (topic_boxes_.value(key)->isChecked())
            topics.append(key);
    }
    body.insert(QStringLiteral("topics"), topics);
    for (const char* key : {"praxis_name", "praxis_phone", "intro_text", "privacy_url", "accent_color", "public_url"})
        body.insert(QLatin1String(key), line(key));
    body.insert(QStringLiteral("allowed_origins"), online::lines_of(text(QStringLiteral("allowed_origins"))->toPlainText()));
    body.insert(QStringLiteral("widget_style"), choice("widget_style"));
    body.insert(QStringLiteral("widget_position"), choice("widget_position"));
    const QString label = line("widget_label");
    // A blank label is replaced by the fixed text, which is not passed through tr(), so the saved
    // value does not depend on the language of the program.
    body.insert(QStringLiteral("widget_label"), label.isEmpty() ? QStringLiteral("Online-Rezeption") : label);
    QJsonArray knob;
    // Goes by the current row order, including rows the user has dragged. Unticked rows are left
    // out, so their position is not saved.
    for (int i = 0; i < knob_list_->count(); ++i)
        if (knob_list_->item(i)->checkState() == Qt::Checked)
            knob.append(knob_list_->item(i)->data(Qt::UserRole).toString());
    body.insert(QStringLiteral("widget_topics"), knob);
    body.insert(QStringLiteral("group"), line("group"));
    body.insert(QStringLiteral("daily_limit"), spin(QStringLiteral("daily_limit"))->value());
    const QString mode = choice("termin_mode");
    body.insert(QStringLiteral("termin_mode"), mode);
    // An empty list is sent only in the mode "buchung". In other modes the key is left out, so
    // clearing the field there does not remove the stored types; a non-empty list is sent in
    // either mode.
    if (!types.types.isEmpty() || mode == QLatin1String("buchung"))
        body.insert(QStringLiteral("booking_types"), types.types);
    for (const char* key : {"booking_days", "booking_lead_hours", "reminder_hours"})
        body.insert(QLatin1String(key), spin(QLatin1String(key))->value());
    body.insert(QStringLiteral("booking_doctor_choice"), check(QStringLiteral("booking_doctor_choice"))->isChecked());
    body.insert(QStringLiteral("waitlist"), check(QStringLiteral("waitlist"))->isChecked());
    body.insert(QStringLiteral("reminder_scope"), choice("reminder_scope"));
    QJsonArray forms;
    for (const QJsonValue& v : forms_) {
        const QJsonValue id = v.toObject().value(QStringLiteral("id"));
        // The box is looked up by text, but the original id is appended. Entries skipped in
        // show_answer() because of an empty id have no box, hence the null test.
        if (QCheckBox* box = form_boxes_.value(form_id_text(id)); box && box->isChecked())
            forms.append(id);
    }
    body.insert(QStringLiteral("public_forms"), forms);
    const QVariant booking_form = combo(QStringLiteral("booking_form_id"))->currentData();
    // The entry without data must become an explicit null; leaving the key out would keep the
    // stored form instead of removing it.
    body.insert(QStringLiteral("booking_form_id"), booking_form.isValid() ? QJsonValue::fromVariant(booking_form) : QJsonValue());
    body.insert(QStringLiteral("confirm"), choice("confirm"));
    body.insert(QStringLiteral("reply_templates"), online::lines_of(text(QStringLiteral("reply_templates"))->toPlainText()));
    body.insert(QStringLiteral("demo"), check(QStringLiteral("demo"))->isChecked());
    body.insert(QStringLiteral("demo_keep_hours"), spin(QStringLiteral("demo_keep_hours"))->value());
    return body;
}

// Runs in two halves: checks and the request here, the outcome in the callback. The guard repeats
// the conditions of update_enabled(), so a call that does not come from the button is held to the
// same rules, and a second save cannot start while one is out.
void OnlineReceptionSettingsWidget::save()
{
    if (!loaded_ || !admin_ || saving_)
        return;
    // The question comes up only when the window is switched on without a privacy address.
    // Declining returns before any state has changed, so the entries stay as they are.
    if (check(QStringLiteral("enabled"))->isChecked() && field(QStringLiteral("privacy_url"))->text().trimmed().isEmpty()
        && !msg::ask(this, reception_settings_page_title_text(),
                     quendal::tr("Es ist keine Datenschutzerklärung eingetragen. Das Fenster verlinkt dann keine "
                                 "Datenschutzhinweise. Trotzdem speichern?")))
        return;
    QString error;
    // The error text is set only when no body comes back; it names the faulty line of the booking
    // types.
    const std::optional<QJsonObject> body = save_body(&error);
    if (!body) {
        settings_host::show_message(this, reception_settings_page_title_text(), error, QStringLiteral("warning"));
        return;
    }
    // Set before update_enabled(), which reads it to lock the page, and before the request, so
    // that the callback cannot find it unset.
    saving_ = true;
    update_enabled();
    // Only what was changed here, onto the settings as stored now (keys
    // left out keep their stored value).
    edit::Route route;
    route.read = [] { return online::reception_settings().expect(servcon::Expect::Object); };
    // Must pick out the same object that show_answer() gave to edit_.open(), the inner "settings"
    // and not the whole answer; otherwise stored and freshly read settings would have different
    // shapes and could not be compared.
    route.unwrap = [](const QJsonValue& answer) { return answer.toObject().value(QStringLiteral("settings")).toObject(); };
    route.write = [](const QJsonObject& changes) { return online::save_reception_settings(changes); };
    edit_.save_async(this, *body, route, {}, [this](const edit::Outcome& out) {
        // Cleared before the branches, so whichever outcome arrives, the update_enabled() calls
        // below unlock the page again. show_answer() needs this as well, since it ends with such a
        // call.
        saving_ = false;
        // Unchanged also counts as success: the user sees the same confirmation, and
        // save_finished(true) is emitted although there is no new answer to show.
        if (out.result == edit::Result::Saved || out.result == edit::Result::Unchanged) {
            // Settled by a read after a write without answer: there is no
            // answer to show, and the page already shows what is stored.
            const bool answered = out.result == edit::Result::Saved && !out.settled;
            // The write was reported as saved, but the reply holds no settings to display. The
            // page is unlocked with its entries kept, and the save is reported as not finished
            // properly.
            if (answered && !out.reply.value.isObject()) {
                update_enabled();
                settings_host::show_message(this, reception_settings_page_title_text(), no_answer(), QStringLiteral("warning"));
                Q_EMIT save_finished(false);
                return;
            }
            // Showing the answer also renews the baseline in edit_, so the next save is compared
            // with the values just stored, including any the server has adjusted.
            if (answered)
                show_answer(out.reply.object());
            update_enabled();
            settings_host::show_message(this, reception_settings_page_title_text(), quendal::tr("Gespeichert."));
            Q_EMIT save_finished(true);
            return;
        }
        // From here on nothing was confirmed as saved. The fields are unlocked first, so the user
        // can correct the entries once the message is closed.
        update_enabled();
        if (out.result == edit::Result::Reload) {
            // Fetches the settings anew; when that succeeds, show_answer() replaces what was
            // typed. save_finished(false) is emitted below without waiting for the load, which
            // reports its own end through settings_loaded().
            load();
        } else if (out.result == edit::Result::Failed) {
            settings_host::show_message(this, reception_settings_page_title_text(),
                                        out.reply.error().isEmpty() ? no_answer() : out.reply.error(), QStringLiteral("warning"));
        } else if (out.result == edit::Result::Unknown) {
            // Shows the error text of the reply unchanged, unlike the failed case above, which
            // falls back to no_answer() when that text is empty.
            settings_host::show_message(this, reception_settings_page_title_text(), out.reply.error(),
                                        QStringLiteral("warning"));
        }
        // Otherwise the page keeps what was entered.
        Q_EMIT save_finished(false);
    });
}

// The button is disabled without a code, and the test here covers calls from elsewhere, which
// would otherwise replace the user's clipboard with an empty text.
void OnlineReceptionSettingsWidget::copy_embed_code()
{
    if (embed_code_.isEmpty())
        return;
    QGuiApplication::clipboard()->setText(embed_code_);
    status_->setText(quendal::tr("Einbettungscode kopiert. Auf der Homepage an der gewünschten Stelle einfügen."));
}

void OnlineReceptionSettingsWidget::copy_overlay_code()
{
    if (overlay_code_.isEmpty())
        return;
    QGuiApplication::clipboard()->setText(overlay_code_);
    // Only the label at the foot of the page confirms the copy; the message stays until the next
    // load, answer or copy replaces it.
    status_->setText(quendal::tr("Overlay-Code kopiert. Auf der Homepage vor </body> einfügen."));
}

void OnlineReceptionSettingsWidget::open_window()
{
    if (page_url_.isEmpty())
        return;
    // The address comes from the server: a browser may open it, nothing else.
    const QUrl url(page_url_, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) || url.host().isEmpty()
        || !open_outside_url(url)) {
        // Logs no more than the first 20 characters of the scheme, so the rest of the address,
        // with its path and query, stays out of the log and an overlong scheme cannot flood it.
        reception_settings_page_log().warning(QStringLiteral("Fenster-Adresse abgelehnt (Schema \"%1\")").arg(url.scheme().left(20)));
        settings_host::show_message(this, reception_settings_page_title_text(),
                                    quendal::tr("Die Adresse des Fensters ist keine Web-Adresse (http oder https) und "
                                                "wird nicht geöffnet."),
                                    QStringLiteral("warning"));
    }
}

} // namespace quendal
