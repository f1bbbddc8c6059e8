/*
 * Builds the form editor window around one JSON object, current_form_, which the palette, settings
 * tabs, rule list and AI dialogs change and from which refresh_preview draws the sheet. A field is
 * addressed by its index in the "fields" array, and a block is an entry of type "block" together
 * with the entries up to the next one. Unsaved changes are found by comparing the form's compact
 * JSON with a snapshot renewed at opening, saving and reloading. Look, practice details,
 * categories and presets are read in the background behind pending flags. save_form updates or
 * creates the form on the server or writes a local file, and successful saves meet in saved().
 */
#include "forms/editor/form_editor.h"

#include "core/clock.h"
#include "core/edit/record_edit.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/session/connection_monitor.h"
#include "core/shell/mainwindow.h"
#include "core/ui/dialogs.h"
#include "core/ui/fit.h"
#include "core/ui/labels.h"
#include "core/ui/load_slot.h"
#include "core/ui/screen_fit.h"
#include "core/ui/window_fit.h"
#include "core/wheel_guard.h"
#include "forms/api/forms_api.h"
#include "forms/branding/branding_tab.h"
#include "forms/dialogs/alert_rule_dialog.h"
#include "forms/export/html_export.h"
#include "forms/icons/werkzeugsymbole.h"
#include "forms/assistant/ai_dialogs.h"
#include "forms/assistant/ai_takeover.h"
#include "forms/look/branding.h"
#include "forms/model/form_model.h"
#include "forms/model/praxis_details.h"
#include "forms/online/editor_link.h"
#include "forms/online/online_link.h"
#include "core/ui/desktop_opener.h"

#include <QBuffer>
#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QCloseEvent>
#include <QShowEvent>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QSplitter>
#include <QStyle>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace quendal::forms {
namespace {

// Dynamic property that carries a widget's visual role, such as card, hint or mock. Qt evaluates
// property selectors of a style sheet when a widget is polished, so a role is set right after
// construction; one changed later needs unpolish and polish, as the hover property of _FieldCard
// shows.
constexpr const char* kRole = "role";
// Wider words in a card's label break anywhere.
constexpr int kLongestWord = 160;
// Item data that tells the "create a category" entry from real ones. The leading control character
// keeps it apart from an id the server could plausibly send. The hex escape ends at the "n"; a
// text going on with a digit or a letter from a to f would be swallowed into the escape.
const QString kNewCategory = QStringLiteral("\x01new-category");

// The label is made without a parent and belongs to nobody until a layout or widget takes it. With
// a null role the property stays unset, so the label looks like ordinary text.
QLabel* label(const QString& text, const char* role = nullptr, bool wrap = true)
{
    // The preview is rebuilt from mostly the same texts at every change: each
    // is measured once.
    auto* l = new MeasuredLabel(text);
    // Titles, options and descriptions come from the form. Left on automatic detection, QLabel
    // would render a text such as "<b>Name</b>" as markup; as plain text it appears as typed.
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(wrap);
    if (role)
        l->setProperty(kRole, QString::fromLatin1(role));
    return l;
}

QString type_of(const QJsonObject& f)
{
    return json_text(f, "type");
}

// Decides whether a form counts as stored on the server, and with it whether save_form updates or
// creates. The test goes through json_text because QJsonValue::toString gives an empty string for
// a numeric id, which would make a stored form look new.
bool has_id(const QJsonValue& id)
{
    return !id.isNull() && !id.isUndefined() && !json_text(id).isEmpty();
}

// Translates for display only. The form keeps the German key, which the status box holds as item
// data beside the translated text; a status outside the three known ones is shown as it is.
QString shown_status(const QString& status)
{
    if (status == QLatin1String("Aktiv"))
        return quendal::tr("Aktiv");
    if (status == QLatin1String("Archiviert"))
        return quendal::tr("Archiviert");
    if (status == QLatin1String("Entwurf"))
        return quendal::tr("Entwurf");
    return status;
}

// Draws an input that cannot be typed into. Grey text stands for a placeholder, normal text for a
// value, and a max_width of zero or less leaves the width open.
QFrame* mock(const QString& text, bool grey, int min_height = 34, int max_width = -1)
{
    auto* frame = new QFrame;
    frame->setProperty(kRole, QStringLiteral("mock"));
    frame->setMinimumHeight(min_height);
    if (max_width > 0)
        frame->setMaximumWidth(max_width);
    auto* l = new QVBoxLayout(frame);
    l->setContentsMargins(10, 6, 10, 6);
    // Mock inputs show one line: wrapping labels make every layout pass ask
    // them for their height at each width.
    QLabel* t = label(text, grey ? "hint" : nullptr, false);
    // Above 40 pixels the box counts as multi-line: a textarea of 72 has its text at the top with
    // the stretch below, while the usual 34 centres its one line.
    l->addWidget(t, 0, min_height > 40 ? Qt::AlignTop : Qt::AlignVCenter);
    if (min_height > 40)
        l->addStretch(1);
    return frame;
}

// Stands in where there is no input line to draw: photo, signature, an image that is missing or
// unreadable, and the empty form. The height is a minimum, so text of several lines can still grow
// the box.
QFrame* dashed(const QString& text, int height)
{
    auto* frame = new QFrame;
    frame->setProperty(kRole, QStringLiteral("dashed"));
    frame->setMinimumHeight(height);
    auto* l = new QVBoxLayout(frame);
    QLabel* t = label(text, "hint", false);
    t->setAlignment(Qt::AlignCenter);
    l->addWidget(t);
    return frame;
}

} // namespace

// Turns a title into a file name for the save dialog. The title is trimmed first, then slashes and
// control characters become underscores, since a slash would be read as a folder: "
// Anamnese/Kinder " gives "Anamnese_Kinder.json". An empty title, "." and ".." would not name a
// usable file and give "Formular.json".
QString proposed_file_name(const QString& title)
{
    QString name;
    for (const QChar c : title.trimmed())
        name += (c == QLatin1Char('/') || c.category() == QChar::Other_Control) ? QLatin1Char('_') : c;
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        name = QStringLiteral("Formular");
    return name + QStringLiteral(".json");
}

// ---- _FieldCard

_FieldCard::_FieldCard(std::function<void()> action, QWidget* parent) : QFrame(parent), action_(std::move(action))
{
    setProperty(kRole, QStringLiteral("field_card"));
    // Makes Qt repaint the card when the pointer enters or leaves it, which goes with the hover
    // property set in the two handlers below.
    setAttribute(Qt::WA_Hover);
}

// Only a left double click on a card with an action is taken; other buttons go on to QFrame, so
// the event keeps its normal handling there.
void _FieldCard::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || !action_) {
        QFrame::mouseDoubleClickEvent(event);
        return;
    }
    event->accept();
    // The action waits for the event loop because it ends in refresh_preview, which discards this
    // very card; run directly, it would pull the card away under its own handler. The timer holds
    // a copy of the function, so the card may be gone by then, and with the window as context
    // nothing runs once the window is destroyed.
    QTimer::singleShot(0, window(), action_);
}

// A changed dynamic property does not restyle a widget by itself. Taking the style off and putting
// it on again makes the style sheet look at "hover" anew; leaveEvent does the same with the
// property off.
void _FieldCard::enterEvent(QEnterEvent* event)
{
    setProperty("hover", true);
    style()->unpolish(this);
    style()->polish(this);
    QFrame::enterEvent(event);
}

void _FieldCard::leaveEvent(QEvent* event)
{
    setProperty("hover", false);
    style()->unpolish(this);
    style()->polish(this);
    QFrame::leaveEvent(event);
}

// ---- FormEditorWindow

FormEditorWindow::FormEditorWindow(QWidget* parent, const QJsonObject& form_data, const QString& form_file,
                                   const QJsonValue& form_id, std::optional<bool> use_server)
    : QWidget(parent, Qt::Window), current_file_(form_file), form_id_(form_id), opener_(parent),
      palette_(_editor_colors())
{
    // An accepted close deletes the window. Code that may run after that therefore holds it
    // through a QPointer or uses it as the context object of a timer or connection.
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("editor_root"));
    // Empty form_data means a new form. It starts with these three keys already present, so they
    // belong to the first snapshot and do not count as a change.
    current_form_ = form_data.isEmpty()
        ? QJsonObject{{"title", QString()}, {"description", QString()}, {"fields", QJsonArray()}}
        : form_data;
    // A choice passed by the caller wins; otherwise the connection state at the moment of opening
    // decides whether the form is saved on the server or in a file.
    use_server_ = use_server ? *use_server : connection::is_connection_available();
    setStyleSheet(_editor_stylesheet_for(palette_));
    // Qt replaces "[*]" with its mark for unsaved changes when setWindowModified is on, which
    // _update_header takes care of. Without the placeholder the title could not show that state.
    setWindowTitle(quendal::tr("Formular-Editor") + QStringLiteral("[*]"));
    // 1200 x 780, or the screen's free area where that is smaller (a window
    // taller than the screen hides its status line and buttons).
    const QSize opening = fit_to_screen(QSize(1200, 780), parent);
    setMinimumSize(opening);
    resize(opening);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(12, 12, 12, 6);
    root->setSpacing(8);
    root->addWidget(build_header());
    auto* splitter = new QSplitter(Qt::Horizontal);
    splitter->setChildrenCollapsible(false);
    QWidget* palette_panel = build_palette();
    palette_panel->setMinimumWidth(240);
    palette_panel->setMaximumWidth(340);
    // The settings are built before the preview and the status line exist. A signal reaching
    // apply_general at this point would end in refresh_preview and use widgets not yet made, so
    // the inputs get their values before they are connected.
    QWidget* settings = build_settings();
    settings->setMinimumWidth(300);
    settings->setMaximumWidth(440);
    splitter->addWidget(palette_panel);
    splitter->addWidget(build_preview());
    splitter->addWidget(settings);
    splitter->setStretchFactor(1, 1);
    // The preview takes what the two side panels leave at the opening width,
    // so that they keep their starting widths.
    const int handles = 2 * splitter->handleWidth();
    const int inner = opening.width() - root->contentsMargins().left() - root->contentsMargins().right() - handles;
    // With a width of 1200, margins of 12 on both sides and two handles of 5 pixels, inner is 1166
    // and the preview gets 1166 - 270 - 350 = 546. On a narrow screen it asks for at least 400,
    // and the splitter then shares out what there is.
    splitter->setSizes({270, std::max(400, inner - 270 - 350), 350});
    splitter_ = splitter;
    root->addWidget(splitter, 1);
    status_line_ = label(QString(), "hint", false);
    status_line_->setObjectName(QStringLiteral("status_line"));
    root->addWidget(status_line_);
    status_timer_ = new QTimer(this);
    status_timer_->setSingleShot(true);
    connect(status_timer_, &QTimer::timeout, status_line_, &QLabel::clear);

    auto* save = new QShortcut(QKeySequence::Save, this);
    // The shortcut does not go through the button, so it checks the button's state itself.
    // Otherwise Ctrl+S could save while the practice's look or name is still being read, which
    // save_form does not look at.
    connect(save, &QShortcut::activated, this, [this] {
        if (save_button_->isEnabled())
            save_form();
    });
    auto* close_key = new QShortcut(QKeySequence::Close, this);
    connect(close_key, &QShortcut::activated, this, &QWidget::close);

    // The reads come after all panels are built: read_look uses the branding tab, the notice slot
    // and both guarded buttons, load_presets its list, and load_alert_rules the title of the
    // second tab. The preview follows because cached values are stored without a redraw of their
    // own.
    read_look(false);
    read_details();
    load_categories();
    load_presets();
    load_alert_rules();
    refresh_preview();
    // From here on a difference in current_form_ counts as unsaved. The header is written once
    // more afterwards, because refresh_preview wrote it when there was no snapshot to compare
    // with.
    take_snapshot();
    _update_header();
    // Only a form that already has an id has a stored version to compare with at saving. A new one
    // gets its starting point in server_created.
    if (has_id(form_id_))
        edit_.open(current_form_, current_form_);
    guard_wheel(this);
}

void FormEditorWindow::show_form(const QJsonObject& form)
{
    current_form_ = form;
    {
        // Both inputs report to apply_general, which reads all the general inputs at once. Without
        // the blockers, setting the new title would write the old description still standing in
        // its box into the form just received.
        const QSignalBlocker title_block(title_input);
        const QSignalBlocker description_block(description_input);
        title_input->setText(json_text(current_form_, "title"));
        description_input->setPlainText(json_text(current_form_, "description"));
    }
    set_fields(current_form_.value(QStringLiteral("fields")).toArray());
    fill_categories();
    load_alert_rules();
    refresh_preview();
}

FormEditorWindow::~FormEditorWindow() = default;

// Hands out a copy, and an empty array where "fields" is missing or not an array. A change reaches
// the form only through set_fields, which is why the actions below read the array, change it and
// write it back whole.
QJsonArray FormEditorWindow::fields() const
{
    return current_form_.value(QLatin1String("fields")).toArray();
}

QJsonArray FormEditorWindow::form_fields() const
{
    return fields();
}

void FormEditorWindow::set_fields(const QJsonArray& f)
{
    current_form_.insert(QStringLiteral("fields"), f);
}

// Searches from the widget that opened the editor while it still exists, and from the editor
// itself afterwards. The result can be null, so show_patient_selection_dialog tests it before
// asking for the current patient.
MainWindowApi* FormEditorWindow::main_window() const
{
    return find_main_window(opener_ ? opener_.data() : static_cast<const QObject*>(this));
}

// Returns the index just past a block's last member. Membership is not stored but follows from
// position: with the types block, text, date, block, block_end(0) is 3 and block_end(3) is 4.
// Moving, inserting or appending an entry can therefore change which block a field belongs to.
int FormEditorWindow::block_end(int start) const
{
    const QJsonArray f = fields();
    int end = start + 1;
    while (end < f.size() && type_of(f.at(end).toObject()) != QLatin1String("block"))
        ++end;
    return end;
}

QWidget* FormEditorWindow::build_header()
{
    auto* card = new QFrame;
    card->setProperty(kRole, QStringLiteral("card"));
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(16, 10, 16, 10);
    auto* texts = new QVBoxLayout;
    title_label_ = label(QString(), nullptr, false);
    title_label_->setObjectName(QStringLiteral("header_title"));
    QFont f = title_label_->font();
    f.setBold(true);
    f.setPixelSize(20);
    title_label_->setFont(f);
    subtitle_ = new QLabel;
    subtitle_->setObjectName(QStringLiteral("header_subtitle"));
    // Rich text is needed for the coloured status dot. For that reason _update_header escapes the
    // texts it puts in here, while the title label beside it stays plain.
    subtitle_->setTextFormat(Qt::RichText);
    texts->addWidget(title_label_);
    texts->addWidget(subtitle_);
    row->addLayout(texts, 1);

    auto* ai = new QPushButton(quendal::tr("✨  KI-Assistent  ▾"));
    ai->setProperty(kRole, QStringLiteral("ai"));
    auto* menu = new QMenu(ai);
    connect(menu->addAction(quendal::tr("Formular aus Beschreibung oder Vorlage erstellen …")), &QAction::triggered,
            this, &FormEditorWindow::ai_generate_form);
    connect(menu->addAction(quendal::tr("Alarm-Regeln vorschlagen …")), &QAction::triggered, this,
            &FormEditorWindow::ai_generate_alerts);
    connect(menu->addAction(quendal::tr("Mit Angaben aus einem Dokument vorbefüllen …")), &QAction::triggered, this,
            &FormEditorWindow::ai_prefill_form);
    ai->setMenu(menu);
    ai->setObjectName(QStringLiteral("ai_menu"));
    auto* html = new QPushButton(quendal::tr("HTML exportieren"));
    html->setToolTip(quendal::tr("Formular als HTML-Datei speichern"));
    html->setObjectName(QStringLiteral("export_html"));
    export_button_ = html;
    connect(html, &QPushButton::clicked, this, &FormEditorWindow::export_html);
    auto* link = new QPushButton(quendal::tr("🌐  Online-Link"));
    link->setToolTip(quendal::tr("Link zum Ausfüllen erzeugen (E-Mail, SMS, QR-Code)"));
    link->setObjectName(QStringLiteral("online_link"));
    connect(link, &QPushButton::clicked, this, &FormEditorWindow::generate_online_link);
    auto* close_button = new QPushButton(quendal::tr("Schließen"));
    close_button->setObjectName(QStringLiteral("close_button"));
    save_button_ = new QPushButton(quendal::tr("Speichern"));
    save_button_->setObjectName(QStringLiteral("save_button"));
    save_button_->setProperty(kRole, QStringLiteral("primary"));
    save_button_->setToolTip(quendal::tr("Speichern (⌘S / Strg+S)"));
    for (QPushButton* b : {ai, html, link, close_button, save_button_}) {
        b->setAutoDefault(false);
        row->addWidget(b);
    }
    // Sets the last two buttons apart. The row holds the texts and five buttons, so count() is 6
    // and the gap goes in at index 4, before "Schließen". Another button added ahead of these two
    // leaves the gap in the right place.
    row->insertSpacing(row->count() - 2, 12);
    connect(close_button, &QPushButton::clicked, this, &QWidget::close);
    connect(save_button_, &QPushButton::clicked, this, [this] { save_form(); });
    return card;
}

QWidget* FormEditorWindow::build_palette()
{
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("palette_scroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* panel = new QFrame;
    panel->setProperty(kRole, QStringLiteral("card"));
    auto* col = new QVBoxLayout(panel);
    col->setContentsMargins(12, 12, 12, 12);
    col->addWidget(label(quendal::tr("Feld hinzufügen").toUpper(), "card_title"));
    col->addWidget(label(quendal::tr("Ein Klick hängt das Feld unten an das Formular an."), "hint"));
    for (const PaletteGroup& group : FIELD_PALETTE_GROUPS) {
        col->addSpacing(6);
        col->addWidget(label(quendal::tr(group.name), "hint"));
        auto* grid = new QGridLayout;
        grid->setSpacing(6);
        int i = 0;
        for (const QString& type : group.types) {
            // A type listed in a palette group needs an entry in field_type_info, since icon, name
            // and description are taken from the pointer without a test.
            const FieldTypeInfo* info = field_type_info(type);
            auto* b = new QPushButton(QString::fromUtf8(info->icon) + QStringLiteral("  ")
                                      + quendal::tr(info->palette_name));
            b->setObjectName(QStringLiteral("palette_") + type);
            b->setToolTip(quendal::tr(info->description));
            b->setAutoDefault(false);
            b->setStyleSheet(QStringLiteral("text-align: left;"));
            connect(b, &QPushButton::clicked, this, [this, type] { add_field(type); });
            // Two columns filled row by row: the fourth button has i = 3 and lands in row 1,
            // column 1. showEvent later widens the panel if these two columns need more than its
            // starting width.
            grid->addWidget(b, i / 2, i % 2);
            ++i;
        }
        col->addLayout(grid);
    }
    col->addSpacing(12);
    auto* head = new QHBoxLayout;
    head->addWidget(label(quendal::tr("Bausteine").toUpper(), "card_title"), 1);
    auto* reload = new QToolButton;
    reload->setText(QStringLiteral("⟳"));
    reload->setToolTip(quendal::tr("Bausteine neu laden"));
    reload->setAccessibleName(reload->toolTip());
    auto* store = new QToolButton;
    store->setObjectName(QStringLiteral("save_preset"));
    // The ASCII plus: no installed font has the full-width one.
    store->setText(QStringLiteral("+"));
    store->setToolTip(quendal::tr("Aktuelle Felder als neuen Baustein speichern"));
    store->setAccessibleName(store->toolTip());
    head->addWidget(reload);
    head->addWidget(store);
    col->addLayout(head);
    col->addWidget(label(quendal::tr("Wiederverwendbare Feldgruppen – Klick fügt sie an."), "hint"));
    presets_ = new QListWidget;
    presets_->setObjectName(QStringLiteral("presets"));
    presets_->setMinimumHeight(160);
    presets_->setWordWrap(true);
    col->addWidget(presets_, 1);
    connect(reload, &QToolButton::clicked, this, [this] { load_presets(); });
    connect(store, &QToolButton::clicked, this, [this] { save_as_preset(); });
    connect(presets_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        // Only rows made from a preset carry data under UserRole. The waiting line, the error line
        // and the note about an empty list have none, so a click on them adds nothing.
        const QVariant data = item->data(Qt::UserRole);
        if (data.isValid())
            add_preset(data.toJsonObject());
    });
    scroll->setWidget(panel);
    return scroll;
}

QWidget* FormEditorWindow::build_preview()
{
    auto* box = new QWidget;
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(4, 0, 4, 0);
    col->addWidget(label(quendal::tr("Vorschau").toUpper(), "card_title"));
    col->addWidget(label(quendal::tr("Doppelklick auf ein Feld öffnet die Einstellungen"), "hint"));
    look_slot_ = new LoadSlot;
    look_slot_->setObjectName(QStringLiteral("look_slot"));
    // A retry passes true to get round the cached look, so that a practice look is read afresh
    // instead of the failed state being taken over.
    connect(look_slot_, &LoadSlot::retry, this, [this] { read_look(true); });
    col->addWidget(look_slot_);
    preview_scroll_ = new QScrollArea;
    preview_scroll_->setObjectName(QStringLiteral("preview"));
    preview_scroll_->setWidgetResizable(true);
    auto* canvas = new QWidget;
    canvas->setProperty(kRole, QStringLiteral("canvas"));
    canvas->setAttribute(Qt::WA_StyledBackground);
    auto* canvas_layout = new QHBoxLayout(canvas);
    canvas_layout->setContentsMargins(20, 20, 20, 20);
    sheet_ = new QFrame;
    sheet_->setObjectName(QStringLiteral("sheet"));
    sheet_->setProperty(kRole, QStringLiteral("paper"));
    // The paper stops growing at 820 pixels however wide the window is, so long labels wrap in the
    // preview instead of running across the whole screen.
    sheet_->setMaximumWidth(820);
    sheet_layout_ = new QVBoxLayout(sheet_);
    sheet_layout_->setContentsMargins(20, 20, 20, 20);
    sheet_layout_->setSpacing(10);
    // Top alignment lets a short form keep its own height. Without it the sheet would be stretched
    // over the full height of the canvas.
    canvas_layout->addWidget(sheet_, 1, Qt::AlignTop);
    preview_scroll_->setWidget(canvas);
    col->addWidget(preview_scroll_, 1);
    return box;
}

QWidget* FormEditorWindow::build_settings()
{
    tabs_ = new QTabWidget;
    tabs_->setObjectName(QStringLiteral("settings_tabs"));
    // All three tabs in sight: cut with "…" rather than behind scroll arrows.
    tabs_->setUsesScrollButtons(false);
    tabs_->setElideMode(Qt::ElideRight);
    // Each tab scrolls where the window is too short for it.
    tabs_->addTab(scrolling(build_general_tab()), quendal::tr("Allgemein"));
    tabs_->addTab(scrolling(build_rules_tab()), quendal::tr("Regeln"));
    BrandingTab::Hooks hooks;
    hooks.changed = [this] { refresh_preview(); };
    hooks.refresh = [this] {
        // A save of the practice look made the server's answer the cached one.
        if (const std::optional<PraxisLook> saved = praxis_branding_cached(); saved && !look_pending_) {
            // Taken over only when no read of the look is under way; the callback of such a read
            // sets look_ itself and would replace what is stored here.
            look_ = *saved;
            show_look_state();
        }
        refresh_preview();
    };
    hooks.status = [this](const QString& text) { set_status(text); };
    branding_tab_ = new BrandingTab(current_form_, use_server_, std::move(hooks));
    branding_tab_->setObjectName(QStringLiteral("branding_tab"));
    tabs_->addTab(scrolling(branding_tab_), quendal::tr("Branding"));
    return tabs_;
}

QWidget* FormEditorWindow::build_general_tab()
{
    // While this flag is on, apply_general returns at once, so values being put into the inputs
    // are not mistaken for changes by the user.
    filling_ = true;
    auto* page = new QWidget;
    auto* col = new QVBoxLayout(page);
    col->addWidget(label(quendal::tr("Titel")));
    title_input = new QLineEdit(json_text(current_form_, "title"));
    title_input->setObjectName(QStringLiteral("title_input"));
    title_input->setPlaceholderText(quendal::tr("z. B. Anamnesebogen Erwachsene"));
    col->addWidget(title_input);
    col->addWidget(label(quendal::tr("Beschreibung")));
    description_input = new QPlainTextEdit(json_text(current_form_, "description"));
    description_input->setObjectName(QStringLiteral("description_input"));
    description_input->setPlaceholderText(quendal::tr("Erscheint unter dem Titel (optional)"));
    description_input->setMinimumHeight(90);
    description_input->setMaximumHeight(150);
    description_input->setTabChangesFocus(true);
    col->addWidget(description_input);
    col->addWidget(label(quendal::tr("Status")));
    status_choice_ = new QComboBox;
    status_choice_->setObjectName(QStringLiteral("status_choice"));
    for (const char* s : {"Entwurf", "Aktiv", "Archiviert"})
        status_choice_->addItem(shown_status(QLatin1String(s)), QString::fromLatin1(s));
    const QString status = json_text(current_form_, "status");
    int at = status_choice_->findData(status);
    // A status outside the three known ones gets an entry of its own. Without it the box would
    // fall back to "Entwurf", and the next change of any general input would write that over the
    // form's real status.
    if (at < 0 && !status.isEmpty()) {
        status_choice_->addItem(status, status);
        at = status_choice_->count() - 1;
    }
    // A form without a status gives -1 and shows the first entry, "Entwurf". apply_general counts
    // on that same value as the one shown when the key is missing, so the order of the entries
    // matters.
    status_choice_->setCurrentIndex(std::max(0, at));
    col->addWidget(status_choice_);
    col->addWidget(label(quendal::tr("Kategorie")));
    category_choice_ = new QComboBox;
    category_choice_->setObjectName(QStringLiteral("category_choice"));
    col->addWidget(category_choice_);
    col->addSpacing(8);
    col->addWidget(label(quendal::tr("Optionen").toUpper(), "card_title"));
    must_complete_ = new QCheckBox(quendal::tr("Muss ausgefüllt sein"));
    must_complete_->setChecked(current_form_.value(QLatin1String("must_be_completed")).toBool());
    important_ = new QCheckBox(quendal::tr("Wichtig – in Listen oben anzeigen"));
    important_->setChecked(current_form_.value(QLatin1String("is_important")).toBool());
    col->addWidget(must_complete_);
    col->addWidget(important_);
    col->addStretch(1);

    // The connections come after the inputs have their values, so building the page sends nothing
    // to apply_general. An input added here should follow the same order.
    connect(title_input, &QLineEdit::textChanged, this, [this] { apply_general(); });
    connect(description_input, &QPlainTextEdit::textChanged, this, [this] { apply_general(); });
    connect(status_choice_, &QComboBox::currentIndexChanged, this, [this] { apply_general(); });
    connect(must_complete_, &QCheckBox::toggled, this, [this] { apply_general(); });
    connect(important_, &QCheckBox::toggled, this, [this] { apply_general(); });
    // Listens to activated, which is emitted for a choice by the user and not when fill_categories
    // rebuilds the box. The form's category_id thus survives each reload of the list.
    connect(category_choice_, &QComboBox::activated, this, [this] { choose_category(); });
    filling_ = false;
    return page;
}

// One handler for all general inputs: it reads every one of them, whichever changed, and then
// redraws. The rule and category actions also call it after writing to the form themselves, to
// bring preview and header up to date.
void FormEditorWindow::apply_general()
{
    if (filling_)
        return;
    // A value the form lacks is written once it differs from what the input
    // shows for a missing one, so undoing a change by hand leaves the form as
    // it came.
    auto put = [this](const char* key, const QJsonValue& value, const QJsonValue& shown_when_missing) {
        const QString k = QLatin1String(key);
        // A key the form already has is written each time; a missing one stays missing while its
        // input shows the default. Changing only the title of a form without "is_important"
        // therefore does not add a false for it.
        if (current_form_.contains(k) || value != shown_when_missing)
            current_form_.insert(k, value);
    };
    put("title", title_input->text(), QString());
    put("description", description_input->toPlainText(), QString());
    put("status", status_choice_->currentData().toString(), QStringLiteral("Entwurf"));
    put("must_be_completed", must_complete_->isChecked(), false);
    put("is_important", important_->isChecked(), false);
    refresh_preview();
}

// Fills the box for three states: list being read, list not available, list there. In the first
// two it is disabled and shows only "Keine Kategorie", with the reason as tooltip. When filled,
// entry 0 means no category, the entries after it follow the order of categories_, and the last
// one creates a new category; choose_category depends on that order.
void FormEditorWindow::fill_categories()
{
    const QSignalBlocker block(category_choice_);
    category_choice_->clear();
    category_choice_->addItem(quendal::tr("Keine Kategorie"));
    if (categories_pending_) {
        category_choice_->setEnabled(false);
        category_choice_->setToolTip(LoadSlot::loading_text());
        return;
    }
    if (!categories_) {
        category_choice_->setEnabled(false);
        category_choice_->setToolTip(quendal::tr("Kategorien-Feature wird nach Server-Update verfügbar sein"));
        return;
    }
    category_choice_->setEnabled(true);
    category_choice_->setToolTip(QString());
    const QString current = json_text(current_form_.value(QLatin1String("category_id")));
    int selected = 0;
    for (const QJsonValue& v : *categories_) {
        const QJsonObject c = v.toObject();
        QString name = json_text(c, "name");
        if (name.isEmpty())
            name = quendal::tr("Unbenannt");
        category_choice_->addItem(name, c.value(QLatin1String("id")).toVariant());
        // Ids are compared by their text, so the form and the list need not use the same JSON
        // type. The test for an empty current id keeps a form without a category on entry 0 even
        // if a listed category had no id.
        if (!current.isEmpty() && json_text(c.value(QLatin1String("id"))) == current)
            selected = category_choice_->count() - 1;
    }
    category_choice_->addItem(quendal::tr("+ Neue Kategorie erstellen..."), kNewCategory);
    category_choice_->setCurrentIndex(selected);
}

void FormEditorWindow::choose_category()
{
    const QVariant data = category_choice_->currentData();
    // This entry stands for an action, not a value. It has to be sorted out before the index is
    // used below, because it lies one past the last category.
    if (data.toString() == kNewCategory) {
        new_category();
        return;
    }
    // Entry 0 is "Keine Kategorie", so entry i belongs to categories_->at(i - 1): the first
    // category in the box is element 0 of the list. Choosing entry 0 writes an explicit null
    // instead of removing the key.
    const int i = category_choice_->currentIndex();
    if (i <= 0 || !categories_) {
        current_form_.insert(QStringLiteral("category_id"), QJsonValue::Null);
    } else {
        // The category's id as the server wrote it.
        current_form_.insert(QStringLiteral("category_id"), categories_->at(i - 1).toObject().value(QLatin1String("id")));
    }
    apply_general();
}

void FormEditorWindow::new_category()
{
    QDialog dialog(this);
    dialog.setWindowTitle(quendal::tr("Neue Kategorie erstellen"));
    dialog.setMinimumWidth(400);
    auto* form = new QFormLayout(&dialog);
    auto* name = new QLineEdit;
    name->setObjectName(QStringLiteral("category_name"));
    name->setPlaceholderText(quendal::tr("z.B. Medizinisch"));
    auto* description = new QLineEdit;
    description->setPlaceholderText(quendal::tr("Kurze Beschreibung der Kategorie"));
    auto* icon = new QLineEdit;
    // QLineEdit counts UTF-16 units. An emoji such as 🏥 takes two of them, so a limit of 2 leaves
    // room for exactly one.
    icon->setMaxLength(2);
    icon->setPlaceholderText(quendal::tr("z.B. 🏥 oder 💰"));
    auto* color = new QLineEdit(QStringLiteral("#3b82f6"));
    // Seven characters are the "#" and six hexadecimal digits, the form in which the colour
    // dialog's choice is written back.
    color->setMaxLength(7);
    auto* pick = new QPushButton(quendal::tr("Farbe wählen..."));
    auto* color_row = new QHBoxLayout;
    color_row->addWidget(color, 1);
    color_row->addWidget(pick);
    form->addRow(quendal::tr("Name:"), name);
    form->addRow(quendal::tr("Beschreibung (optional):"), description);
    form->addRow(quendal::tr("Icon (Emoji):"), icon);
    form->addRow(quendal::tr("Farbe:"), color_row);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel);
    form->addRow(buttons);
    buttons->setObjectName(QStringLiteral("category_buttons"));
    // "Save" posts with the dialog still open: a refusal or a name missing
    // keeps what was typed for another try.
    connect(buttons, &QDialogButtonBox::accepted, &dialog, [&] {
        // The checks and the request work on trimmed text, so a name made of spaces counts as
        // missing and the dialog stays open.
        const QString n = name->text().trimmed();
        if (n.isEmpty()) {
            msg::warning(&dialog, quendal::tr("Bitte geben Sie einen Namen ein."), quendal::tr("Fehler"));
            return;
        }
        QString i = icon->text().trimmed();
        if (i.isEmpty())
            i = QStringLiteral("📋");
        const QJsonObject body{{"name", n}, {"description", description->text().trimmed()}, {"icon", i},
                               {"color", color->text().trimmed()}};
        // Made once, on a worker: a category whose answer never came is
        // looked for among the categories before anything is said.
        edit::Creation creation;
        creation.input = body;
        // The functions handed to the worker hold their own copy of the body. They must not touch
        // the dialog's widgets, which belong to the user interface thread.
        creation.write = [body](const QString&) {
            return servcon::post_data(QStringLiteral("forms/categories"), body).expect(servcon::Expect::Object);
        };
        creation.find = [] { return servcon::send_request("GET", QStringLiteral("forms/categories")); };
        // A listed category counts as the one just sent when it agrees in all four keys of the
        // body: name, description, icon and colour. Further keys in the listed entry, such as its
        // id, do not stand in the way.
        creation.matches = [body](const QJsonObject& listed) { return edit::same_values(listed, body, body.keys()); };
        // The callback runs only while the dialog exists, so inside this call.
        if (edit::create_async(&dialog, creation, [&, n](const edit::Created& made) {
                // The buttons were switched off when create_async reported a start, so a second
                // click sends no second request. They come back before any message, leaving the
                // dialog ready for another try.
                buttons->setEnabled(true);
                // Here it remains open whether the server stored the category. It gets the reply's
                // own text instead of the message for a refusal, and the dialog stays open.
                if (made.result == edit::CreateResult::Unknown) {
                    msg::warning(&dialog, made.reply.error(), quendal::tr("Warnung"));
                    return;
                }
                if (made.result == edit::CreateResult::Refused) {
                    msg::error(&dialog, with_reason(quendal::tr("Kategorie konnte nicht gespeichert werden."), made.reply),
                               quendal::tr("Fehler"));
                    return;
                }
                msg::info(&dialog, quendal::tr("✓ Kategorie '{0}' wurde erfolgreich erstellt.").replace("{0}", n),
                          quendal::tr("Erfolg"));
                // The id goes into the form before the dialog closes, so the list read again below
                // can select the new category by comparing with it.
                current_form_.insert(QStringLiteral("category_id"), made.record.value(QLatin1String("id")));
                dialog.accept();
            }))
            buttons->setEnabled(false);
    });
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    connect(pick, &QPushButton::clicked, &dialog, [&] {
        // The picker starts from the typed colour when valid_color accepts it and from the default
        // blue otherwise, so a half-typed value such as "#3b" does no harm.
        const QColor initial(valid_color(color->text()).isEmpty() ? QStringLiteral("#3b82f6") : valid_color(color->text()));
        const QColor chosen = dialogs::choose_color(&dialog, initial, quendal::tr("Farbe wählen"));
        if (chosen.isValid())
            color->setText(chosen.name(QColor::HexRgb));
    });

    dialogs::run_modal(&dialog);
    // The new category is chosen once the list is read again.
    load_categories();
    // Reached after a cancel as well. load_categories has by then taken the box off the "new
    // category" entry, which would otherwise stay selected, and this call brings preview and
    // header in line with a category_id set by the dialog.
    apply_general();
}

QWidget* FormEditorWindow::build_rules_tab()
{
    auto* page = new QWidget;
    auto* col = new QVBoxLayout(page);
    col->addWidget(label(quendal::tr("Alarm-Regeln").toUpper(), "card_title"));
    col->addWidget(label(
        quendal::tr("Benachrichtigung, wenn eine bestimmte Antwort eingeht (z. B. „Brustschmerzen = Ja“)."), "hint"));
    rules_ = new QListWidget;
    rules_->setObjectName(QStringLiteral("rules"));
    rules_->setMinimumHeight(90);
    rules_->setMaximumHeight(260);
    col->addWidget(rules_);
    auto* buttons = new QHBoxLayout;
    auto* add = new QPushButton(quendal::tr("+ Regel"));
    add->setObjectName(QStringLiteral("add_rule"));
    auto* edit = new QPushButton(quendal::tr("Bearbeiten"));
    edit->setObjectName(QStringLiteral("edit_rule"));
    auto* remove = new QPushButton(quendal::tr("Löschen"));
    remove->setObjectName(QStringLiteral("delete_rule"));
    remove->setProperty(kRole, QStringLiteral("danger"));
    for (QPushButton* b : {add, edit, remove}) {
        b->setAutoDefault(false);
        buttons->addWidget(b);
    }
    col->addLayout(buttons);
    connect(add, &QPushButton::clicked, this, [this] { add_rule(); });
    connect(edit, &QPushButton::clicked, this, [this] { edit_rule(); });
    connect(remove, &QPushButton::clicked, this, [this] { delete_rule(); });
    connect(rules_, &QListWidget::itemDoubleClicked, this, [this] { edit_rule(); });

    col->addSpacing(12);
    col->addWidget(label(quendal::tr("Bei Eingang").toUpper(), "card_title"));
    // The setting for the automatic task is kept inside the form's branding object. Missing levels
    // turn into empty objects on the way down, so an older form shows an unticked box and an empty
    // group.
    const QJsonObject task =
        current_form_.value(QLatin1String("branding")).toObject().value(QLatin1String("submit_task")).toObject();
    task_enabled_ = new QCheckBox(quendal::tr("Bei jedem Eingang eine Aufgabe anlegen"));
    task_enabled_->setObjectName(QStringLiteral("task_enabled"));
    task_enabled_->setChecked(task.value(QLatin1String("enabled")).toBool());
    task_group_ = new QLineEdit(json_text(task, "group"));
    task_group_->setObjectName(QStringLiteral("task_group"));
    task_group_->setPlaceholderText(quendal::tr("z. B. Rezeption (leer: alle MFA)"));
    task_group_->setEnabled(task_enabled_->isChecked());
    col->addWidget(task_enabled_);
    col->addWidget(label(quendal::tr("Aufgabe an Gruppe")));
    col->addWidget(task_group_);
    col->addWidget(label(quendal::tr("Die Aufgabe enthält alle Antworten. Sinnvoll für Formulare, die über einen "
                                     "allgemeinen Link ausgefüllt werden."),
                         "hint"));
    col->addStretch(1);
    // Connected after the initial values are set. apply_submit_task writes a branding object in
    // each run, so an earlier connection could mark a form as changed merely by opening it.
    connect(task_enabled_, &QCheckBox::toggled, this, [this] { apply_submit_task(); });
    connect(task_group_, &QLineEdit::textChanged, this, [this] { apply_submit_task(); });
    return page;
}

// Ticked with the group "Rezeption", the form gets branding.submit_task = {"enabled": true,
// "group": "Rezeption"}; unticked, that key is removed and the other branding keys stay. Changes
// are made on a copy of the branding object, which is then written back whole.
void FormEditorWindow::apply_submit_task()
{
    task_group_->setEnabled(task_enabled_->isChecked());
    const QJsonValue b = current_form_.value(QLatin1String("branding"));
    // A branding value that is not an object, null for instance, is replaced by an empty one so
    // that the setting has somewhere to go.
    QJsonObject branding = b.isObject() ? b.toObject() : QJsonObject();
    if (task_enabled_->isChecked())
        branding.insert(QStringLiteral("submit_task"),
                        QJsonObject{{"enabled", true}, {"group", task_group_->text().trimmed()}});
    else
        branding.remove(QStringLiteral("submit_task"));
    current_form_.insert(QStringLiteral("branding"), branding);
    // The sheet does not show this setting, so the header with its unsaved mark is all that needs
    // updating.
    _update_header();
}

// Rebuilds the list so that row n is rule n of the "alert_rules" array. edit_rule and delete_rule
// use the row as an index into that array, so sorting the list or leaving out a rule here would
// make them change the wrong one.
void FormEditorWindow::load_alert_rules()
{
    rules_->clear();
    const QJsonArray rules = current_form_.value(QLatin1String("alert_rules")).toArray();
    const QJsonArray f = fields();
    for (const QJsonValue& v : rules) {
        const QJsonObject r = v.toObject();
        const QString fid = json_text(r, "field_id");
        // Starts with the field's id and replaces it with the label if a field with that id has
        // one. A rule whose field is gone from the form stays visible under its id.
        QString shown = fid;
        for (const QJsonValue& fv : f)
            if (field_id(fv.toObject()) == fid && !json_text(fv.toObject(), "label").isEmpty())
                shown = json_text(fv.toObject(), "label");
        const QString severity = json_text(r, "severity");
        QString sign;
        for (const Severity& s : ALERT_SEVERITIES)
            if (severity == QLatin1String(s.key))
                sign = QString::fromUtf8(s.sign);
        const QString cond = json_text(r, "condition");
        // Like the field, a condition without an entry in ALERT_CONDITIONS is shown by its stored
        // key, so the row still says something.
        QString cond_label = cond;
        for (const LabelledKey& c : ALERT_CONDITIONS)
            if (cond == QLatin1String(c.key))
                cond_label = quendal::tr(c.label);
        QString text = sign + QLatin1Char(' ') + shown + QLatin1Char(' ') + cond_label;
        // These two conditions test whether there is an answer at all and have no value to compare
        // with, so the quoted value is left out.
        if (cond != QLatin1String("empty") && cond != QLatin1String("not_empty"))
            text += QStringLiteral(" „") + json_text(r, "value") + QStringLiteral("“");
        const QString message = json_text(r, "message");
        if (!message.isEmpty())
            text += QLatin1Char('\n') + message;
        rules_->addItem(text);
    }
    if (rules.isEmpty()) {
        // This note occupies row 0 although there is no rule. It cannot be selected, and the rule
        // actions test the array for emptiness before they trust the row.
        auto* empty = new QListWidgetItem(quendal::tr("Noch keine Regeln angelegt."));
        empty->setFlags(Qt::NoItemFlags);
        rules_->addItem(empty);
    }
    // Index 1 is the rules tab by the order in build_settings; toggle_alert_rules uses the same
    // number. A tab put in before it means changing both places.
    tabs_->setTabText(1, rules.isEmpty() ? quendal::tr("Regeln")
                                         : quendal::tr("Regeln ({0})").replace("{0}", QString::number(rules.size())));
}

// Brings the rules tab to the front. A second call leaves it there and does not switch back.
void FormEditorWindow::toggle_alert_rules()
{
    tabs_->setCurrentIndex(1);
}

void FormEditorWindow::add_rule()
{
    if (fields().isEmpty()) {
        msg::warning(this, quendal::tr("Bitte fügen Sie zuerst Felder zum Formular hinzu."), quendal::tr("Keine Felder"));
        return;
    }
    AlertRuleDialog dialog(this, fields());
    if (dialogs::run_modal(&dialog) != QDialog::Accepted)
        return;
    // The array is read after the dialog has closed, and a cancelled dialog has returned above, so
    // the form is written only for a rule that was confirmed.
    QJsonArray rules = current_form_.value(QLatin1String("alert_rules")).toArray();
    rules.append(dialog.get_rule());
    current_form_.insert(QStringLiteral("alert_rules"), rules);
    load_alert_rules();
    apply_general();
}

void FormEditorWindow::edit_rule()
{
    const QJsonArray rules = current_form_.value(QLatin1String("alert_rules")).toArray();
    const int row = rules_->currentRow();
    // A list can keep a current row after its selection is gone, so the row must also be selected
    // before it counts. The range test covers the note row of an empty list as well.
    if (rules.isEmpty() || row < 0 || row >= rules.size() || !rules_->currentItem()->isSelected()) {
        msg::warning(this, quendal::tr("Bitte wählen Sie eine Regel aus der Liste."), quendal::tr("Keine Auswahl"));
        return;
    }
    AlertRuleDialog dialog(this, fields(), rules.at(row).toObject());
    if (dialogs::run_modal(&dialog) != QDialog::Accepted)
        return;
    QJsonArray changed = rules;
    changed.replace(row, dialog.get_rule());
    current_form_.insert(QStringLiteral("alert_rules"), changed);
    load_alert_rules();
    apply_general();
}

void FormEditorWindow::delete_rule()
{
    QJsonArray rules = current_form_.value(QLatin1String("alert_rules")).toArray();
    const int row = rules_->currentRow();
    // The same conditions as in edit_rule, tested before the question is asked: the row has to
    // name an existing rule and be visibly selected.
    if (rules.isEmpty() || row < 0 || row >= rules.size() || !rules_->currentItem()->isSelected()) {
        msg::warning(this, quendal::tr("Bitte wählen Sie eine Regel aus der Liste."), quendal::tr("Keine Auswahl"));
        return;
    }
    if (!msg::ask(this, quendal::tr("Regel löschen"), quendal::tr("Möchten Sie diese Alarm-Regel wirklich löschen?")))
        return;
    rules.removeAt(row);
    current_form_.insert(QStringLiteral("alert_rules"), rules);
    load_alert_rules();
    apply_general();
}

void FormEditorWindow::load_presets()
{
    // The blocks shown stay while the list is read again, below the line.
    if (!presets_pending_) {
        // Only the first of several overlapping reloads adds the waiting line, so clicking the
        // reload button repeatedly does not pile them up. It has no UserRole data, which is how
        // show_presets finds and removes it.
        auto* wait = new QListWidgetItem(LoadSlot::loading_text());
        wait->setFlags(Qt::NoItemFlags);
        presets_->insertItem(0, wait);
    }
    presets_pending_ = true;
    read_newest<servcon::ApiReply>(this, presets_token_, [] { return get_form_presets(); },
                                   [this](servcon::ApiReply r) {
                                       // The flag goes down before the result is shown, so that
                                       // the next reload puts up its waiting line again.
                                       presets_pending_ = false;
                                       show_presets(r);
                                   });
}

void FormEditorWindow::show_presets(const servcon::ApiReply& r)
{
    // The loop removes the rows without UserRole data, that is the waiting line and an earlier
    // error line, and leaves the presets. It runs from the end because taking a row out shifts
    // those after it, and takeItem hands the item over, so it has to be deleted here.
    if (!r.ok) {
        // The building blocks shown stay; one line at the top says why the
        // list could not be read again.
        for (int i = presets_->count() - 1; i >= 0; --i)
            if (!presets_->item(i)->data(Qt::UserRole).isValid())
                delete presets_->takeItem(i);
        QString why = r.error();
        // Two HTTP codes get a wording of their own; other failures show the text of the reply
        // behind the same warning sign.
        if (r.http_status == 422)
            why = quendal::tr("⚠️ Server-Fehler beim Laden");
        else if (r.http_status == 401)
            why = quendal::tr("⚠️ Authentifizierung fehlgeschlagen");
        else
            why = QStringLiteral("⚠️ ") + why;
        auto* failed = new QListWidgetItem(why);
        failed->setFlags(Qt::NoItemFlags);
        presets_->insertItem(0, failed);
        return;
    }
    presets_->clear();
    const QJsonArray list = r.value.toArray();
    if (list.isEmpty()) {
        auto* empty = new QListWidgetItem(quendal::tr("Noch keine Bausteine.") + QLatin1Char('\n')
                                          + quendal::tr("Mit + speichern Sie die aktuellen") + QLatin1Char('\n')
                                          + quendal::tr("Felder als Baustein."));
        empty->setFlags(Qt::NoItemFlags);
        presets_->addItem(empty);
        return;
    }
    for (const QJsonValue& v : list) {
        const QJsonObject p = v.toObject();
        QString name = json_text(p, "name");
        if (name.isEmpty())
            name = quendal::tr("Unbenannt");
        QString description = json_text(p, "description");
        // Cuts long descriptions for the list only: one of 100 characters shows its first 80 and
        // three dots. The preset stored with the row keeps the full text.
        if (description.size() > 80)
            description = description.left(80) + QStringLiteral("...");
        const QJsonValue f = p.value(QLatin1String("fields"));
        // "fields" may be an array of form fields or an object of answers. Three array entries
        // read "3 Felder", an object with one key reads "1 Antwort"; add_preset accepts only the
        // array.
        const int n = f.isArray() ? int(f.toArray().size()) : int(f.toObject().size());
        const QString count = f.isObject() ? quendal::trn("📋 {n} Antwort", "📋 {n} Antworten", n)
                                           : quendal::trn("📋 {n} Feld", "📋 {n} Felder", n);
        // Name and description are escaped because this label is rich text; a name containing "<"
        // would otherwise disturb the markup around it.
        QString html = QStringLiteral("<b>") + name.toHtmlEscaped() + QStringLiteral("</b>");
        if (!description.isEmpty())
            html += QStringLiteral("<br>") + description.toHtmlEscaped();
        html += QStringLiteral("<br><span style=\"color:%1\">%2</span>").arg(palette_.value("text2"), count.toHtmlEscaped());
        auto* item = new QListWidgetItem;
        // The whole preset travels with its row. The click handler takes it from here, and valid
        // data under this role is also what marks the row as a preset.
        item->setData(Qt::UserRole, p.toVariantMap());
        item->setToolTip(name.toHtmlEscaped());
        presets_->addItem(item);
        auto* shown = new QLabel(html);
        shown->setTextFormat(Qt::RichText);
        shown->setWordWrap(true);
        shown->setContentsMargins(6, 4, 6, 4);
        // The label lies over the list item. Letting mouse events through lets the list see the
        // click; without it itemClicked would not be emitted for the area the label covers.
        shown->setAttribute(Qt::WA_TransparentForMouseEvents);
        // A list item does not take its height from the widget set on it, so the size is handed
        // over by hand with four pixels to spare.
        item->setSizeHint(shown->sizeHint() + QSize(0, 4));
        presets_->setItemWidget(item, shown);
    }
}

void FormEditorWindow::add_preset(const QJsonObject& preset)
{
    const QJsonValue f = preset.value(QLatin1String("fields"));
    // Works on copies and passes the present number of fields along, so the preset kept in the
    // list row stays unchanged and can be added again.
    const QJsonArray copies = copy_block_fields(f.toArray(), fields().size());
    // Also catches a preset holding answers: its "fields" is an object, toArray makes an empty
    // array of it, and the warning appears instead of an empty addition.
    if (!f.isArray() || copies.isEmpty()) {
        msg::warning(this, quendal::tr("Dieser Baustein enthält keine Felder."), quendal::tr("Fehler"));
        return;
    }
    QJsonArray all = fields();
    for (const QJsonValue& c : copies)
        all.append(c);
    // The copies go to the end of the array. If the form ends with a block, they become members of
    // that block up to the first block the preset brings itself.
    set_fields(all);
    refresh_preview();
    scroll_to_end();
    QString name = json_text(preset, "name");
    if (name.isEmpty())
        name = quendal::tr("Baustein");
    set_status(quendal::trn("✓ {n} Feld aus „{0}“ hinzugefügt", "✓ {n} Felder aus „{0}“ hinzugefügt", int(copies.size()))
                   .replace("{0}", name));
}

void FormEditorWindow::save_as_preset()
{
    // This copy is both what the hint in the dialog counts and what is sent, so the number the
    // user reads matches the fields stored.
    const QJsonArray f = fields();
    if (f.isEmpty()) {
        msg::warning(this, quendal::tr("Fügen Sie zuerst Felder zum Formular hinzu, bevor Sie einen Baustein erstellen."),
                     quendal::tr("Keine Felder"));
        return;
    }
    QDialog dialog(this);
    dialog.setWindowTitle(quendal::tr("Neuen Baustein erstellen"));
    dialog.setMinimumWidth(400);
    auto* form = new QFormLayout(&dialog);
    auto* name = new QLineEdit;
    name->setObjectName(QStringLiteral("preset_name"));
    name->setPlaceholderText(quendal::tr("z.B. Patientenstammdaten"));
    auto* description = new QLineEdit;
    description->setObjectName(QStringLiteral("preset_description"));
    description->setPlaceholderText(quendal::tr("Kurze Beschreibung des Bausteins"));
    form->addRow(quendal::tr("Name:"), name);
    form->addRow(quendal::tr("Beschreibung (optional):"), description);
    form->addRow(label(quendal::tr("Es werden alle {0} Felder des aktuellen Formulars als Baustein gespeichert.")
                           .replace("{0}", QString::number(f.size())),
                       "hint"));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel);
    buttons->setObjectName(QStringLiteral("preset_buttons"));
    form->addRow(buttons);
    // "Save" posts with the dialog still open: a refusal or a name missing
    // keeps what was typed for another try.
    connect(buttons, &QDialogButtonBox::accepted, &dialog, [&] {
        const QString n = name->text().trimmed();
        // Returns without closing the dialog, so the description already typed is still there when
        // the name is added.
        if (n.isEmpty()) {
            msg::warning(&dialog, quendal::tr("Bitte geben Sie einen Namen ein."), quendal::tr("Fehler"));
            return;
        }
        const QJsonObject body{{"name", n}, {"description", description->text().trimmed()}, {"fields", f}};
        // Made once, on a worker: a building block whose answer never came
        // is looked for among the building blocks before anything is said.
        edit::Creation creation;
        creation.input = body;
        creation.write = [body](const QString&) { return servcon::post_data(QStringLiteral("forms/presets"), body); };
        creation.find = [] { return servcon::send_request("GET", QStringLiteral("forms/presets")); };
        // A listed preset is recognised by name, description and the complete fields array
        // together. Another preset that merely has the same name does not pass for the one just
        // sent.
        creation.matches = [body](const QJsonObject& listed) { return edit::same_values(listed, body, body.keys()); };
        // The callback runs only while the dialog exists, so inside this call.
        if (edit::create_async(&dialog, creation, [&, n](const edit::Created& made) {
                buttons->setEnabled(true);
                // Unknown and Refused are kept apart: after a refusal nothing was stored, while
                // here that is open, so the message does not claim a failure.
                if (made.result == edit::CreateResult::Unknown) {
                    msg::warning(&dialog, made.reply.error(), quendal::tr("Warnung"));
                    return;
                }
                if (made.result == edit::CreateResult::Refused) {
                    msg::error(&dialog, with_reason(quendal::tr("Baustein konnte nicht gespeichert werden."), made.reply),
                               quendal::tr("Fehler"));
                    return;
                }
                msg::info(&dialog, quendal::tr("✓ Baustein '{0}' wurde erfolgreich erstellt.").replace("{0}", n),
                          quendal::tr("Erfolg"));
                dialog.accept();
            }))
            buttons->setEnabled(false);
    });
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    // The list is read again only after a successful save; the form itself is not touched by
    // storing a preset.
    if (dialogs::run_modal(&dialog) != QDialog::Accepted)
        return;
    load_presets();
}

// ---- preview

void FormEditorWindow::refresh_preview()
{
    // The sheet is thrown away and built anew from current_form_ at each change, so the scroll
    // position has to be remembered here and put back at the end.
    const int scroll = preview_scroll_->verticalScrollBar()->value();
    // Built hidden and shown once: each card added to the visible sheet would
    // be shown, polished and laid out on its own.
    sheet_->hide();
    // takeAt hands over the layout item, which is deleted at once, but not its widget. The widget
    // is hidden and deleted later, since the rebuild may have been started from one of these
    // cards; hiding keeps it from showing on the new sheet until then.
    while (QLayoutItem* item = sheet_layout_->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }

    const QJsonValue form_branding = current_form_.value(QLatin1String("branding"));
    const QJsonObject look = effective_branding(form_branding, look_.look);
    const QString primary = look.value(QLatin1String("primary_color")).toString();
    const QString secondary = look.value(QLatin1String("secondary_color")).toString();
    // The text colour is worked out for both ends of the gradient, because the heading lies across
    // the two colours and not on one of them.
    const QString text_color = readable_text_on({primary, secondary});

    auto* head = new QFrame;
    head->setObjectName(QStringLiteral("sheet_head"));
    head->setStyleSheet(QStringLiteral("QFrame#sheet_head { border-radius: 12px; background: qlineargradient(x1:0, y1:0, "
                                       "x2:1, y2:1, stop:0 %1, stop:1 %2); } QFrame#sheet_head QLabel { color: %3; }")
                            .arg(primary, secondary, text_color));
    auto* hl = new QVBoxLayout(head);
    hl->setContentsMargins(20, 18, 20, 18);
    hl->setSpacing(6);
    const QPixmap logo = display_image(look.value(QLatin1String("logo")).toString(), QSize(180, 64));
    // Without a usable image the logo row is left out altogether, so the head closes up instead of
    // showing a gap.
    if (!logo.isNull()) {
        auto* l = new QLabel;
        l->setObjectName(QStringLiteral("sheet_logo"));
        l->setPixmap(logo);
        l->setAlignment(Qt::AlignCenter);
        if (look.value(QLatin1String("logo_is_praxis")).toBool())
            l->setToolTip(quendal::tr("Praxis-Logo (gilt für alle Formulare ohne eigenes Logo)"));
        hl->addWidget(l);
    }
    // A name given in the form's own branding comes first, then the one from the practice details;
    // with neither, the line is left out.
    QString praxis_name = json_text(form_branding.toObject(), "praxis_name");
    if (praxis_name.isEmpty())
        praxis_name = json_text(details_, "praxis_name");
    if (!praxis_name.isEmpty()) {
        QLabel* p = label(praxis_name);
        p->setAlignment(Qt::AlignCenter);
        hl->addWidget(p);
    }
    const QString title = json_text(current_form_, "title");
    QLabel* t = label(title.isEmpty() ? quendal::tr("Formular-Titel") : title);
    t->setObjectName(QStringLiteral("sheet_title"));
    t->setAlignment(Qt::AlignCenter);
    QFont tf = t->font();
    tf.setPixelSize(22);
    // An entered title is bold, the substitute "Formular-Titel" italic, so the substitute is not
    // mistaken for a real title.
    tf.setBold(!title.isEmpty());
    tf.setItalic(title.isEmpty());
    t->setFont(tf);
    hl->addWidget(t);
    const QString description = json_text(current_form_, "description");
    if (!description.isEmpty()) {
        QLabel* d = label(description);
        d->setAlignment(Qt::AlignCenter);
        hl->addWidget(d);
    }
    sheet_layout_->addWidget(head);

    const QJsonArray f = fields();
    if (f.isEmpty()) {
        QFrame* empty = dashed(quendal::tr("Noch keine Felder.") + QStringLiteral("\n\n")
                                   + quendal::tr("Wählen Sie links einen Feldtyp oder einen Baustein,") + QLatin1Char('\n')
                                   + quendal::tr("oder lassen Sie den KI-Assistenten ein Formular erstellen."),
                               120);
        empty->setObjectName(QStringLiteral("no_fields"));
        sheet_layout_->addWidget(empty);
    }
    int i = 0;
    while (i < f.size()) {
        // A block takes its members with it. For the types text, block, date, text the loop draws
        // a card for index 0, one block card for 1 to 3 and stops at 4. block_end returns at least
        // start + 1, so the loop moves on even for an empty block.
        if (type_of(f.at(i).toObject()) == QLatin1String("block")) {
            const int end = block_end(i);
            sheet_layout_->addWidget(block_card(i, end));
            i = end;
        } else {
            sheet_layout_->addWidget(field_card(f.at(i).toObject(), i, int(f.size())));
            ++i;
        }
    }
    sheet_layout_->addStretch(1);
    sheet_->show();
    // The scroll bar's range fits the new cards only after they have been laid out. Set right
    // away, the old position could be cut down to a range that is still too short.
    QTimer::singleShot(0, this, [this, scroll] { preview_scroll_->verticalScrollBar()->setValue(scroll); });
    _update_header();
}

// A row of its own, not a widget: one widget less to polish and lay out per
// card.
QLayout* FormEditorWindow::badges(const QJsonObject& field)
{
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    // A type without an entry in the table is shown under its raw name, so an unfamiliar field
    // still has a recognisable badge.
    const FieldTypeInfo* info = field_type_info(type_of(field));
    row->addWidget(label(info ? quendal::tr(info->dialog_name) : type_of(field), "badge", false));
    QStringList names;
    QStringList tips;
    // These names run parallel to LOGIC_SLOTS: entry s names the slot whose key is read in the
    // loop, so both have to keep the same order. tr_noop only marks the words for translation;
    // they are translated at use.
    const char* slot_names[3] = {tr_noop("sichtbar"), tr_noop("Pflicht"), tr_noop("aktiv")};
    for (int s = 0; s < 3; ++s) {
        const QJsonValue c = field.value(QLatin1String(LOGIC_SLOTS[size_t(s)].key));
        if (!is_condition_set(c))
            continue;
        names << quendal::tr(slot_names[s]);
        tips << quendal::tr("{0} wenn: {1}")
                    .replace("{0}", quendal::tr(slot_names[s]))
                    .replace("{1}", QString::fromUtf8(json_dump(c, 0)));
    }
    if (!names.isEmpty()) {
        QLabel* b = label(quendal::tr("⚡ bedingt ") + names.join(QLatin1Char('/')), "badge_ai", false);
        // The tooltip contains conditions as JSON. Converting it from plain text escapes signs
        // such as "<", which Qt might otherwise read as the start of markup, and lets long lines
        // wrap.
        b->setToolTip(Qt::convertFromPlainText(tips.join(QLatin1Char('\n')), Qt::WhiteSpaceNormal));
        row->addWidget(b);
    }
    if (!json_text(field, "hidden_text").isEmpty()) {
        QLabel* b = label(quendal::tr("Textvorlage"), "badge", false);
        b->setToolTip(quendal::tr("Feld hat eine Textvorlage"));
        row->addWidget(b);
    }
    return row;
}

namespace {

// Makes a small button for a card. Its text is a mere sign or nothing beside an icon, so the
// tooltip also serves as the accessible name. It takes no keyboard focus, which could not last
// anyway because the next redraw discards the button.
QToolButton* tool(const QString& text, const QString& tip, bool danger = false)
{
    auto* b = new QToolButton;
    b->setText(text);
    b->setToolTip(tip);
    b->setAccessibleName(tip);
    b->setFocusPolicy(Qt::NoFocus);
    if (danger)
        b->setProperty(kRole, QStringLiteral("danger"));
    return b;
}

} // namespace

// Draws the part of a card below its label according to the field's type, as a new widget without
// a parent. A heading gives nullptr because field_card draws it in the top row; a type not handled
// here gets a line naming it, so the field remains visible and editable.
QWidget* FormEditorWindow::field_body(const QJsonObject& f)
{
    const QString t = type_of(f);
    const QString placeholder = json_text(f, "placeholder");
    const QString def = json_text(f, "default");
    QStringList options;
    for (const QJsonValue& o : f.value(QLatin1String("options")).toArray())
        options << json_text(o);

    if (t == QLatin1String("text") || t == QLatin1String("textarea")) {
        const bool area = t == QLatin1String("textarea");
        // A default value is shown in normal text and takes the place of the placeholder; without
        // one the placeholder appears in grey, as a browser would show it.
        return mock(def.isEmpty() ? placeholder : def, def.isEmpty(), area ? 72 : 34);
    }
    if (t == QLatin1String("number")) {
        // The default comes first, then the placeholder, then "0". The last two are drawn grey,
        // since only a default is an actual value.
        QString shown = !def.isEmpty() ? def : (!placeholder.isEmpty() ? placeholder : QStringLiteral("0"));
        return mock(shown, def.isEmpty(), 34, 200);
    }
    if (t == QLatin1String("date"))
        return mock(def.isEmpty() ? quendal::tr("TT.MM.JJJJ") : def, def.isEmpty(), 34, 200);
    if (t == QLatin1String("checkbox")) {
        auto* box = new QWidget;
        auto* col = new QVBoxLayout(box);
        col->setContentsMargins(0, 0, 0, 0);
        col->setSpacing(2);
        // Without options this is a single box to tick, labelled with the placeholder or "Ja".
        // With options there is one line for each.
        if (options.isEmpty()) {
            col->addWidget(label(QStringLiteral("☐  ") + (placeholder.isEmpty() ? quendal::tr("Ja") : placeholder)));
        } else {
            for (const QString& o : options)
                col->addWidget(label(QStringLiteral("☐  ") + o, nullptr, false));
            // A missing, zero or negative limit, or one that is not a number, means there is
            // nothing to say and leaves the line out.
            const int max = f.value(QLatin1String("max_selections")).toInt();
            if (max > 0)
                col->addWidget(label(quendal::tr("Höchstens {0} auswählbar").replace("{0}", QString::number(max)), "hint"));
        }
        return box;
    }
    if (t == QLatin1String("radio")) {
        auto* box = new QWidget;
        auto* col = new QVBoxLayout(box);
        col->setContentsMargins(0, 0, 0, 0);
        col->setSpacing(2);
        for (const QString& o : options)
            col->addWidget(label(QStringLiteral("◯  ") + o, nullptr, false));
        return box;
    }
    if (t == QLatin1String("select")) {
        auto* box = new QWidget;
        auto* col = new QVBoxLayout(box);
        col->setContentsMargins(0, 0, 0, 0);
        col->addWidget(mock((placeholder.isEmpty() ? quendal::tr("Bitte wählen …") : placeholder) + QStringLiteral("   ▾"),
                            true, 34, 360));
        if (!options.isEmpty()) {
            // Names the first six options and gives the full count: with eight the line starts
            // with "8 Optionen:", lists six and ends in " · …". This keeps a long selection list
            // from filling the sheet.
            QString hint = quendal::tr("{0} Optionen: ").replace("{0}", QString::number(options.size()))
                + options.mid(0, 6).join(QStringLiteral(" · "));
            if (options.size() > 6)
                hint += QStringLiteral(" · …");
            col->addWidget(label(hint, "hint"));
        }
        return box;
    }
    if (t == QLatin1String("photo")) {
        auto* box = new QWidget;
        auto* col = new QVBoxLayout(box);
        col->setContentsMargins(0, 0, 0, 0);
        col->addWidget(dashed(quendal::tr("📷  Foto aufnehmen oder auswählen"), 48));
        const QJsonValue max = f.value(QLatin1String("max_photos"));
        // Only a JSON number is taken as the limit; a missing value or one of another type shows
        // as 10.
        QString hint = quendal::tr("Bis zu {0} Fotos").replace("{0}", max.isDouble() ? json_text(max) : QStringLiteral("10"));
        if (json_text(f, "purpose") == QLatin1String("impfpass"))
            hint += quendal::tr(" · Impfpass: Impfungen werden ausgelesen");
        col->addWidget(label(hint, "hint"));
        return box;
    }
    if (t == QLatin1String("signature"))
        return dashed(quendal::tr("✍️  Hier unterschreiben"), 64);
    if (t == QLatin1String("calculation")) {
        auto* box = new QWidget;
        auto* col = new QVBoxLayout(box);
        col->setContentsMargins(0, 0, 0, 0);
        const QString formula = json_text(f, "formula");
        QString shown = QStringLiteral("= ") + (formula.isEmpty() ? quendal::tr("(keine Formel)") : formula);
        const QString unit = json_text(f, "unit");
        // Formula and unit are shown as text only; nothing is calculated in the preview. A formula
        // "a+b" with the unit "kg" reads "= a+b kg".
        if (!unit.isEmpty())
            shown += QLatin1Char(' ') + unit;
        col->addWidget(mock(shown, false, 34, 420));
        col->addWidget(label(quendal::tr("Wird beim Ausfüllen automatisch berechnet."), "hint"));
        return box;
    }
    if (t == QLatin1String("score")) {
        auto* box = new QWidget;
        auto* col = new QVBoxLayout(box);
        col->setContentsMargins(0, 0, 0, 0);
        // The preview gives the number of source fields, not a sum. A missing "sources" gives an
        // empty array and counts as 0.
        const int n = int(f.value(QLatin1String("sources")).toArray().size());
        col->addWidget(mock(quendal::trn("Σ  Summe aus {n} Feld", "Σ  Summe aus {n} Feldern", n), false, 34, 420));
        const int bands = int(f.value(QLatin1String("interpretation")).toArray().size());
        if (bands > 0)
            col->addWidget(label(quendal::trn("{n} Auswertungsstufe", "{n} Auswertungsstufen", bands), "hint"));
        return box;
    }
    if (t == QLatin1String("textbaustein")) {
        QLabel* l = label(json_text(f, "content"), "textblock");
        l->setContentsMargins(10, 8, 10, 8);
        return l;
    }
    if (t == QLatin1String("image")) {
        const QString url = json_text(f, "image_url");
        QPixmap pixmap = display_image(url);
        if (!pixmap.isNull()) {
            const int wanted = f.value(QLatin1String("image_width")).toInt();
            // A positive image_width applies as given and can enlarge a small picture. Otherwise
            // the natural width is used up to 600: an image 1800 wide is drawn at 600, one 300
            // wide stays as it is.
            const int width = wanted > 0 ? wanted : std::min(pixmap.width(), 600);
            if (width != pixmap.width())
                pixmap = pixmap.scaledToWidth(width, Qt::SmoothTransformation);
            auto* l = new QLabel;
            l->setPixmap(pixmap);
            l->setAlignment(Qt::AlignCenter);
            return l;
        }
        // An empty address and one that gave no picture look the same up to here, so the text
        // tells them apart: nothing chosen yet, or not loadable.
        return dashed(url.isEmpty() ? quendal::tr("🖼️  Noch kein Bild ausgewählt – Doppelklick zum Festlegen")
                                    : quendal::tr("🖼️  Bild konnte nicht geladen werden"),
                      60);
    }
    if (t == QLatin1String("separator")) {
        auto* line = new QFrame;
        line->setProperty(kRole, QStringLiteral("rule"));
        line->setFixedHeight(1);
        return line;
    }
    // field_card tests for this null and then adds no body.
    if (t == QLatin1String("heading"))
        return nullptr;
    return label(quendal::tr("Feldtyp „{0}“").replace("{0}", t), "hint");
}

QWidget* FormEditorWindow::field_card(const QJsonObject& stored, int index, int count)
{
    // The practice's values are filled in for display only. edit_field takes the stored field from
    // the array again, so the placeholders stay in the form and are not replaced by today's
    // values.
    const QJsonObject f = praxis_fill_field(stored, details_).toObject();
    const QString t = type_of(f);
    // The card remembers its index, not its field. That holds only until the array changes, which
    // is why the actions on fields call refresh_preview after set_fields: it makes new cards with
    // the right indices.
    auto* card = new _FieldCard([this, index] { edit_field(index); });
    card->setObjectName(QStringLiteral("field_card"));
    auto* col = new QVBoxLayout(card);
    col->setContentsMargins(14, 10, 10, 12);
    col->setSpacing(6);
    auto* top = new QHBoxLayout;
    top->setSpacing(6);
    if (t == QLatin1String("heading")) {
        const QString level = json_text(f, "heading_level");
        // Font sizes for the heading levels: h1 is 22, h3 is 16 and h4 is 14 pixels. 19 serves for
        // h2 as well as for a missing or unfamiliar level.
        const int px = level == QLatin1String("h1") ? 22 : level == QLatin1String("h3") ? 16 : level == QLatin1String("h4") ? 14 : 19;
        const QString text = json_text(f, "label");
        QLabel* h = label(text.isEmpty() ? quendal::tr("Überschrift") : text);
        QFont font = h->font();
        font.setPixelSize(px);
        font.setBold(true);
        h->setFont(font);
        // Separator, text block and image speak for themselves through their body, so their label
        // is left out; the stretch then keeps badges and buttons at the right edge.
        top->addWidget(h, 1);
    } else if (t != QLatin1String("separator") && t != QLatin1String("textbaustein") && t != QLatin1String("image")) {
        // Plain labels: a rich-text label per card would cost a text document each.
        const QString text = json_text(f, "label");
        QLabel* l = label(text.isEmpty() ? quendal::tr("(ohne Beschriftung)") : text, "card_label");
        l->setObjectName(QStringLiteral("card_label"));
        // A label of one long word wraps too rather than widen every card.
        l->setText(breakable_words(l->text(), l->fontMetrics(), kLongestWord));
        top->addWidget(l, 1);
        if (f.value(QLatin1String("required")).toBool())
            top->addWidget(label(QStringLiteral("*"), "required", false));
    } else {
        top->addStretch(1);
    }
    top->addLayout(badges(f));
    // The click runs its action from the event loop, for the same reason as the double click on a
    // card: the action rebuilds the sheet and discards the button that is still sending its
    // signal. With the window as context the action is dropped if the window is gone.
    auto add_tool = [&](QToolButton* b, std::function<void()> action) {
        b->setParent(card);
        top->addWidget(b);
        connect(b, &QToolButton::clicked, this, [this, action] { QTimer::singleShot(0, this, action); });
    };
    // The arrows follow the position in the whole array. The first entry has no way up and the
    // last no way down, so no button is offered for a step move_field would refuse.
    if (index > 0)
        add_tool(tool(QStringLiteral("↑"), quendal::tr("Nach oben")), [this, index] { move_field(index, -1); });
    if (index < count - 1)
        add_tool(tool(QStringLiteral("↓"), quendal::tr("Nach unten")), [this, index] { move_field(index, 1); });
    // No installed font has "⧉": the drawn copy icon of the appearance instead.
    QToolButton* duplicate = tool(QString(), quendal::tr("Duplizieren"));
    duplicate->setObjectName(QStringLiteral("duplicate_field"));
    duplicate->setIcon(werkzeug_symbol(QStringLiteral("edit-copy")));
    add_tool(duplicate, [this, index] { duplicate_field(index); });
    add_tool(tool(QStringLiteral("✎"), quendal::tr("Bearbeiten")), [this, index] { edit_field(index); });
    add_tool(tool(QStringLiteral("✕"), quendal::tr("Löschen"), true), [this, index] { delete_field(index); });
    col->addLayout(top);
    if (QWidget* body = field_body(f))
        col->addWidget(body);
    return card;
}

// Draws a block and its members as one card, with end being one past the last member. Members
// appear as short rows without their mock inputs, yet keep their index in the whole array, so
// their buttons call the same actions as a free-standing card.
QWidget* FormEditorWindow::block_card(int start, int end)
{
    const QJsonArray all = fields();
    const QJsonObject block = praxis_fill_field(all.at(start), details_).toObject();
    auto* card = new _FieldCard([this, start] { edit_field(start); });
    card->setObjectName(QStringLiteral("block_card"));
    card->setProperty(kRole, QStringLiteral("block_card"));
    auto* col = new QVBoxLayout(card);
    col->setContentsMargins(16, 10, 10, 12);
    col->setSpacing(6);
    auto* top = new QHBoxLayout;
    QString title = json_text(block, "block_title");
    if (title.isEmpty())
        title = quendal::tr("Block");
    QLabel* t = label(QStringLiteral("📦  ") + title);
    QFont font = t->font();
    font.setBold(true);
    t->setFont(font);
    top->addWidget(t, 1);
    top->addLayout(badges(block));
    auto add_tool = [&](QHBoxLayout* row, QWidget* owner, QToolButton* b, std::function<void()> action) {
        b->setParent(owner);
        row->addWidget(b);
        connect(b, &QToolButton::clicked, this, [this, action] { QTimer::singleShot(0, this, action); });
    };
    add_tool(top, card, tool(QStringLiteral("✎"), quendal::tr("Block bearbeiten")), [this, start] { edit_field(start); });
    add_tool(top, card, tool(QStringLiteral("✕"), quendal::tr("Block mit allen Feldern löschen"), true),
             [this, start] { delete_block(start); });
    col->addLayout(top);
    const QString description = json_text(block, "block_description");
    if (!description.isEmpty())
        col->addWidget(label(description, "hint"));
    // Nothing lies between the block entry and the end of its range, so the block has no members;
    // the hint says how to get some.
    if (end == start + 1)
        col->addWidget(label(quendal::tr("Noch keine Felder in diesem Block. Neue Felder landen hier, solange der Block "
                                         "am Ende des Formulars steht."),
                             "hint"));
    for (int i = start + 1; i < end; ++i) {
        const QJsonObject m = praxis_fill_field(all.at(i), details_).toObject();
        const QString mt = type_of(m);
        auto* row_card = new _FieldCard([this, i] { edit_field(i); });
        row_card->setObjectName(QStringLiteral("member_row"));
        auto* row = new QHBoxLayout(row_card);
        row->setContentsMargins(8, 4, 4, 4);
        QString text = json_text(m, "label");
        bool grey = text.isEmpty();
        // A text block is recognised by its content rather than its label. Line breaks become
        // spaces to keep the row compact, and after 70 characters it is cut with "…".
        if (mt == QLatin1String("textbaustein") && !json_text(m, "content").isEmpty()) {
            text = json_text(m, "content").replace(QLatin1Char('\n'), QLatin1Char(' '));
            if (text.size() > 70)
                text = text.left(70) + QStringLiteral("…");
            grey = true;
        } else if (mt == QLatin1String("separator")) {
            text = QStringLiteral("────────");
            grey = true;
        } else if (text.isEmpty()) {
            text = quendal::tr("(ohne Beschriftung)");
        }
        row->addWidget(label(text, grey ? "hint" : nullptr), 1);
        if (m.value(QLatin1String("required")).toBool())
            row->addWidget(label(QStringLiteral("*"), "required", false));
        row->addLayout(badges(m));
        // The arrows stay inside the block. The first member has none upwards, because swapping it
        // with the block entry would put it in front of the block; the last has none downwards,
        // because it would trade places with whatever follows.
        if (i > start + 1)
            add_tool(row, row_card, tool(QStringLiteral("↑"), quendal::tr("Nach oben")), [this, i] { move_field(i, -1); });
        if (i < end - 1)
            add_tool(row, row_card, tool(QStringLiteral("↓"), quendal::tr("Nach unten")), [this, i] { move_field(i, 1); });
        add_tool(row, row_card, tool(QStringLiteral("✎"), quendal::tr("Bearbeiten")), [this, i] { edit_field(i); });
        add_tool(row, row_card, tool(QStringLiteral("✕"), quendal::tr("Löschen"), true), [this, i] { delete_field(i); });
        col->addWidget(row_card);
    }
    return card;
}

void FormEditorWindow::_update_header()
{
    const QString title = json_text(current_form_, "title").trimmed();
    title_label_->setText(title.isEmpty() ? quendal::tr("Neues Formular") : title);
    // The form's own status comes first, then the one chosen in the box, then "Entwurf". A form
    // without the key thus shows what its input shows, without anything being written into it.
    QString status = json_text(current_form_, "status");
    if (status.isEmpty() && status_choice_)
        status = status_choice_->currentData().toString();
    if (status.isEmpty())
        status = QStringLiteral("Entwurf");
    // Names a colour of the palette: active forms use the one for good, drafts the one for a
    // warning, and archived or unfamiliar statuses the subdued text colour.
    const char* role = status == QLatin1String("Aktiv") ? "ok" : status == QLatin1String("Entwurf") ? "warn" : "text2";
    const QString sep = QStringLiteral("&nbsp;&nbsp;·&nbsp;&nbsp;");
    QStringList parts;
    parts << QStringLiteral("<span style=\"color:%1\">●</span> %2").arg(palette_.value(role), shown_status(status).toHtmlEscaped());
    // Counts the entries that are not decorative according to is_decorative, so the number speaks
    // of inputs and can be lower than the number of cards.
    int inputs = 0;
    for (const QJsonValue& v : fields())
        if (!is_decorative(type_of(v.toObject())))
            ++inputs;
    parts << quendal::trn("{n} Eingabefeld", "{n} Eingabefelder", inputs).toHtmlEscaped();
    const int rules = int(current_form_.value(QLatin1String("alert_rules")).toArray().size());
    if (rules > 0)
        parts << quendal::trn("{n} Alarm-Regel", "{n} Alarm-Regeln", rules).toHtmlEscaped();
    // Asked once and used twice, since each call turns the whole form into JSON.
    const bool modified = is_modified();
    if (modified)
        parts << QStringLiteral("<span style=\"color:%1\">%2</span>")
                     .arg(palette_.value("warn"), quendal::tr("Nicht gespeichert").toHtmlEscaped());
    subtitle_->setText(QStringLiteral("<span style=\"color:%1\">%2</span>").arg(palette_.value("text2"), parts.join(sep)));
    // Puts the mark into the title where "[*]" stands and must agree with the subtitle, so both
    // come from the same value.
    setWindowModified(modified);
}

QByteArray FormEditorWindow::canonical() const
{
    // QJsonObject keeps its keys sorted; compact UTF-8 keeps non-ASCII as it is.
    return QJsonDocument(current_form_).toJson(QJsonDocument::Compact);
}

void FormEditorWindow::take_snapshot()
{
    snapshot_ = canonical();
}

// Compares contents, so a change taken back by hand clears the mark if the form is the same again.
// While there is no snapshot, which is the case during construction, nothing counts as changed.
bool FormEditorWindow::is_modified() const
{
    return snapshot_ && canonical() != *snapshot_;
}

// Starting a running timer begins its time anew, so a new message gets its full duration and is
// not cleared by the timeout of the one before.
void FormEditorWindow::set_status(const QString& text, int ms)
{
    status_line_->setText(text);
    status_timer_->start(ms);
}

// Has to come after refresh_preview, whose own zero timer puts the old scroll position back. The
// 60 milliseconds let that happen and the new cards be laid out, so that maximum() already
// includes them.
void FormEditorWindow::scroll_to_end()
{
    QTimer::singleShot(60, this, [this] {
        QScrollBar* bar = preview_scroll_->verticalScrollBar();
        bar->setValue(bar->maximum());
    });
}

// ---- field actions

std::optional<QJsonObject> FormEditorWindow::run_field_dialog(const QJsonObject& field)
{
    FormFieldDialog dialog(this, field, this);
    // An empty result stands for a cancelled dialog; add_field and edit_field then leave the form
    // as it was.
    if (dialogs::run_modal(&dialog) != QDialog::Accepted)
        return std::nullopt;
    return dialog.get_field_data();
}

void FormEditorWindow::add_field(const QString& type)
{
    QString label_text = quendal::tr("Neues Feld");
    if (type == QLatin1String("heading"))
        label_text = quendal::tr("Neue Überschrift");
    else if (type == QLatin1String("separator"))
        label_text = quendal::tr("Trennlinie");
    else if (type == QLatin1String("textbaustein"))
        label_text = quendal::tr("Hinweis");
    else if (type == QLatin1String("image"))
        label_text = quendal::tr("Bild");
    else if (type == QLatin1String("signature"))
        label_text = quendal::tr("Unterschrift");
    else if (type == QLatin1String("photo"))
        label_text = quendal::tr("Fotos");
    // The new field exists only here until the dialog is accepted. Its id is chosen against the
    // present fields because rules and prefilled values find a field by its id.
    QJsonObject field{{"label", label_text},       {"id", _unique_field_id(fields())}, {"type", type},
                      {"required", false},         {"placeholder", QString()},        {"default", QString()}};
    if (type == QLatin1String("select") || type == QLatin1String("radio"))
        field.insert("options", QJsonArray{quendal::tr("Option 1"), quendal::tr("Option 2"), quendal::tr("Option 3")});
    if (type == QLatin1String("textbaustein"))
        field.insert("content", quendal::tr("Ihr Text hier..."));
    // A separator has nothing to set, so it is added without the dialog. For the other types a
    // cancel means that no field is created.
    if (type != QLatin1String("separator")) {
        const auto built = run_field_dialog(field);
        if (!built)
            return;
        field = *built;
    }
    QJsonArray all = fields();
    // New fields go to the end of the array. If the form's last block reaches that far, the field
    // becomes a member of it without any further step.
    all.append(field);
    set_fields(all);
    refresh_preview();
    scroll_to_end();
    const FieldTypeInfo* info = field_type_info(type);
    set_status(quendal::tr("{0} hinzugefügt").replace("{0}", info ? quendal::tr(info->dialog_name) : type));
}

void FormEditorWindow::edit_field(int index)
{
    const QJsonArray all = fields();
    if (index < 0 || index >= all.size())
        return;
    const auto built = run_field_dialog(all.at(index).toObject());
    if (!built)
        return;
    // The array is read again because the event loop ran while the dialog was open, and a finished
    // save may have put a different form in the window meanwhile. The index is tested a second
    // time for the same reason.
    QJsonArray changed = fields();
    if (index >= changed.size())
        return;
    changed.replace(index, *built);
    set_fields(changed);
    refresh_preview();
}

// Puts the copy right behind the original, so it stays in the same block. It gets an id of its
// own, and " (Kopie)" is added to a label that is not empty; the label of a separator is not shown
// on its card and stays as it is.
void FormEditorWindow::duplicate_field(int index)
{
    QJsonArray all = fields();
    if (index < 0 || index >= all.size())
        return;
    QJsonObject copy = all.at(index).toObject();
    copy.insert("id", _unique_field_id(all));
    const QString l = json_text(copy, "label");
    if (!l.isEmpty() && type_of(copy) != QLatin1String("separator"))
        copy.insert("label", l + quendal::tr(" (Kopie)"));
    all.insert(index + 1, copy);
    set_fields(all);
    refresh_preview();
    set_status(quendal::tr("Feld dupliziert"));
}

void FormEditorWindow::delete_field(int index)
{
    QJsonArray all = fields();
    if (index < 0 || index >= all.size())
        return;
    const QString l = json_text(all.at(index).toObject(), "label");
    const QString shown = l.isEmpty() ? quendal::tr("dieses Feld") : l;
    if (!msg::ask(this, quendal::tr("Feld löschen"), quendal::tr("„{0}“ wirklich löschen?").replace("{0}", shown)))
        return;
    // Read again after the question for the same reason as in edit_field: the answer may come
    // after the form has changed, and an index now out of range must delete nothing.
    all = fields();
    if (index >= all.size())
        return;
    all.removeAt(index);
    set_fields(all);
    refresh_preview();
    set_status(quendal::tr("„{0}“ gelöscht").replace("{0}", shown));
}

// Swaps two neighbouring entries, and a step past either end does nothing. Blocks follow from
// position, so this can change membership: in text A, block B, text C, moving A down gives B, A, C
// and makes A a member of B.
void FormEditorWindow::move_field(int index, int delta)
{
    QJsonArray all = fields();
    const int other = index + delta;
    if (index < 0 || index >= all.size() || other < 0 || other >= all.size())
        return;
    const QJsonValue a = all.at(index);
    all.replace(index, all.at(other));
    all.replace(other, a);
    set_fields(all);
    refresh_preview();
}

// Removes the block entry together with its members. With the block at index 2 and block_end at 5,
// the question names 5 - 2 - 1 = 2 fields, and the entries 4, 3 and 2 go.
void FormEditorWindow::delete_block(int index)
{
    const QJsonArray all = fields();
    if (index < 0 || index >= all.size() || type_of(all.at(index).toObject()) != QLatin1String("block"))
        return;
    const int end = block_end(index);
    const int members = end - index - 1;
    if (!msg::ask(this, quendal::tr("Block löschen"),
                  quendal::trn("Diesen Block mit {n} Feld wirklich löschen?", "Diesen Block mit {n} Feldern wirklich löschen?",
                               members)))
        return;
    QJsonArray changed = fields();
    // Removing from the back keeps the indices still to come valid; going forwards, each removal
    // would shift the rest and every second entry would be skipped.
    for (int i = end - 1; i >= index && i < changed.size(); --i)
        changed.removeAt(i);
    set_fields(changed);
    refresh_preview();
    set_status(quendal::tr("Block gelöscht"));
}

// ---- saving and closing

void FormEditorWindow::set_saving(bool on)
{
    saving_ = on;
    update_save_button();
}

// ---- the reads at opening

bool FormEditorWindow::loading() const
{
    // Covers all the reads begun at opening, categories and presets included, whereas the save
    // button waits only for the two that feed the branding tab.
    return look_pending_ || name_pending_ || details_pending_ || categories_pending_ || presets_pending_;
}

void FormEditorWindow::update_save_button()
{
    // Saving waits for the look and the practice's name because both are still to be handed to the
    // branding tab. Exporting waits for the look and the details, the two things generate_html
    // takes besides the form.
    save_button_->setEnabled(!saving_ && !look_pending_ && !name_pending_);
    export_button_->setEnabled(!look_pending_ && !details_pending_);
}

void FormEditorWindow::show_look_state()
{
    // One notice serves two reads: it shows loading while either runs, then a failure of the look,
    // and disappears otherwise. The pending flags therefore have to be set before this is called.
    if (look_pending_ || details_pending_)
        look_slot_->loading();
    else if (look_.failed())
        look_slot_->failed(quendal::tr("Die Gestaltung der Praxis konnte nicht geladen werden – die Vorschau zeigt die "
                                       "Standardfarben.")
                           + QLatin1Char('\n') + look_.failure);
    else
        look_slot_->done();
}

void FormEditorWindow::read_look(bool again)
{
    // A retry passes over the cached answer. With a cached look nothing is pending and no redraw
    // happens here, which suits the constructor, as it draws the preview afterwards.
    const std::optional<PraxisLook> cached = again ? std::nullopt : praxis_branding_cached();
    if (cached) {
        look_ = *cached;
        branding_tab_->set_practice(look_);
    } else {
        look_pending_ = true;
        read_newest<PraxisLook>(this, look_token_, [again] { return praxis_branding_read(again); },
                                [this](PraxisLook read) {
                                    // The flag is cleared first because both show_look_state and
                                    // update_save_button read it; called before, they would leave
                                    // the notice up and the buttons off.
                                    look_pending_ = false;
                                    look_ = read;
                                    branding_tab_->set_practice(look_);
                                    show_look_state();
                                    update_save_button();
                                    refresh_preview();
                                });
    }
    // The practice's name for a form that names none.
    const QString own_name = json_text(current_form_.value(QLatin1String("branding")).toObject(), "praxis_name");
    // The name is fetched only when it is needed and can be had: the editor works with the server,
    // the form names no practice, and the input is still empty. A name already there is thus not
    // replaced.
    if (use_server_ && own_name.isEmpty() && branding_tab_->name_input()->text().isEmpty()) {
        name_pending_ = true;
        read_newest<QString>(this, name_token_,
                             [] {
                                 return json_text(servcon::get_jsondata(QStringLiteral("settings/praxis/1"), QString())
                                                      .toObject(),
                                                  "name");
                             },
                             [this](QString name) {
                                 name_pending_ = false;
                                 branding_tab_->set_practice_name(name);
                                 update_save_button();
                             });
    }
    show_look_state();
    update_save_button();
}

void FormEditorWindow::read_details()
{
    if (const std::optional<QJsonObject> cached = praxis_values_cached()) {
        // Cached values are only stored. The constructor draws the preview after this call, so a
        // redraw here would be wasted.
        details_ = *cached;
        return;
    }
    // Set before the read starts, so the notice appears and exporting is held back until the
    // values are there.
    details_pending_ = true;
    // A failed read leaves the placeholders as they are written.
    read_newest<QJsonObject>(this, details_token_, [] { return praxis_values(); }, [this](QJsonObject values) {
        details_pending_ = false;
        details_ = values;
        show_look_state();
        update_save_button();
        refresh_preview();
    });
    show_look_state();
    update_save_button();
}

void FormEditorWindow::load_categories()
{
    categories_pending_ = true;
    // Called twice on purpose: now it disables the box and says that the list is loading, and in
    // the callback it fills the box or explains that there is no list.
    fill_categories();
    read_newest<std::optional<QJsonArray>>(this, categories_token_, [] { return get_form_categories(); },
                                           [this](std::optional<QJsonArray> list) {
                                               categories_pending_ = false;
                                               categories_ = list;
                                               fill_categories();
                                           });
}

// Goes one of three ways: updating a stored form, creating a new one, or writing a local file. The
// server ways return at once and finish in server_saved or server_created. Success, failure and a
// missing title end in save_finished, which closeEvent relies on; a call during a running save
// emits nothing, as that save reports for itself.
void FormEditorWindow::save_form()
{
    // One save at a time: Ctrl+S or a second click meanwhile sends nothing.
    if (saving_)
        return;
    if (json_text(current_form_, "title").trimmed().isEmpty()) {
        tabs_->setCurrentIndex(0);
        title_input->setFocus();
        msg::warning(this, quendal::tr("Bitte geben Sie dem Formular einen Titel."), quendal::tr("Titel fehlt"));
        Q_EMIT save_finished(false);
        return;
    }
    // A frozen copy of what goes out. The user can go on typing while the worker runs, and
    // comparing with this copy afterwards shows whether that happened.
    const QJsonObject sent = current_form_;
    // The save may finish after the window has been closed and deleted. The callbacks test this
    // pointer first and then do nothing.
    QPointer<FormEditorWindow> self(this);
    if (use_server_ && has_id(form_id_)) {
        // The definition goes whole: this editor's changes laid onto the form
        // as stored now, after a look at what a colleague changed meanwhile.
        const QJsonValue id = form_id_;
        edit::Route route;
        route.whole = true;
        route.read = [id] { return read_form_fresh(id); };
        route.write = [id](const QJsonObject& body) {
            servcon::ApiReply r = update_form(id, body);
            r.ok = r.ok && r.http_status == 200; // the server answers the stored form
            return r;
        };
        if (!edit_.is_open())
            edit_.open(current_form_, current_form_);
        set_saving(true);
        edit_.save_async(this, sent, route,
                         {{QStringLiteral("title"), quendal::tr("Titel")},
                          {QStringLiteral("description"), quendal::tr("Beschreibung")},
                          {QStringLiteral("fields"), quendal::tr("Felder")},
                          {QStringLiteral("alert_rules"), quendal::tr("Regeln")},
                          {QStringLiteral("category"), quendal::tr("Kategorie")}},
                         [self, sent](const edit::Outcome& out) {
                             if (self)
                                 self->server_saved(out, sent);
                         });
        return;
    }
    if (use_server_) {
        // A new form: made once, and a creation without answer looks in the
        // form list for the definition sent before it says anything.
        edit::Creation creation;
        // The whole definition is both the body sent and the means to recognise it again: a listed
        // form matches when it agrees in each key sent. The id the server adds is not among those
        // keys and does not disturb the comparison.
        creation.input = sent;
        creation.write = [sent](const QString&) {
            servcon::ApiReply r = create_form(sent);
            // Only status 200 counts as created. Another answer reported as successful is turned
            // into a failure, so server_created does not take an id from it.
            if (r.ok && r.http_status != 200)
                r.ok = false;
            return r;
        };
        creation.find = [] { return get_forms(); };
        creation.matches = [sent](const QJsonObject& listed) { return edit::same_values(listed, sent, sent.keys()); };
        set_saving(true);
        edit::create_async(this, creation, [self, sent](const edit::Created& made) {
            if (self)
                self->server_created(made, sent);
        });
        return;
    }
    // The path is asked for once and kept, so later saves go to the same file without a dialog.
    // Cancelling the dialog counts as a save that did not happen and is reported as such.
    if (current_file_.isEmpty()) {
        const QString folder = QDir::homePath() + QStringLiteral("/.quendal/forms");
        QDir().mkpath(folder);
        const QString path =
            dialogs::save_file(this, quendal::tr("Formular speichern"),
                               folder + QLatin1Char('/') + proposed_file_name(json_text(current_form_, "title")),
                               quendal::tr("JSON Files (*.json)"));
        if (path.isEmpty()) {
            Q_EMIT save_finished(false);
            return;
        }
        current_file_ = path;
    }
    QString error;
    // The form as it stands now is written, indented by two. Nothing runs in between, so the same
    // object can be passed to saved() below as what was sent.
    if (!write_file_atomic(current_file_, json_dump(current_form_, 2), false, &error)) {
        msg::error(this, quendal::tr("Fehler beim Speichern: {0}").replace("{0}", error), quendal::tr("Fehler"));
        Q_EMIT save_finished(false);
        return;
    }
    saved(false, current_form_);
}

// Sorts out how an update ended. The two arguments of edit_.open set the starting point for the
// next save: the record as stored and the form as the window had it. Results that return without
// calling saved() report false, which calls off a close waiting for this save.
void FormEditorWindow::server_saved(const edit::Outcome& out, const QJsonObject& sent)
{
    // First of all the save is marked as over, so the button is usable again whatever the result,
    // and also while a message below is open.
    set_saving(false);
    // What was typed while the save ran stays in the window.
    const bool typed_meanwhile = current_form_ != sent;
    switch (out.result) {
    case edit::Result::Saved:
        if (typed_meanwhile) {
            // The typing is the next change; it compares with what was sent.
            edit_.open(out.record, sent);
            saved(true, sent);
            return;
        }
        // No typing came in between, so the stored form can take the window's place. It is redrawn
        // only if it differs, which spares cursor and scroll position in the usual case.
        if (out.record != current_form_)
            show_form(out.record); // what the colleague changed elsewhere in it
        // The window now shows the stored form: that is what it saved.
        edit_.open(out.record, current_form_);
        saved(true, current_form_);
        return;
    // There was nothing to write, so the window's form is as good as saved; the common end below
    // renews the snapshot and the status line.
    case edit::Result::Unchanged:
        break;
    // The stored form replaces the one in the window and becomes the new snapshot, so nothing
    // counts as unsaved. It is still reported as false because the user's version was not saved,
    // and a waiting close must not go ahead.
    case edit::Result::Reload:
        show_form(out.record);
        edit_.open(current_form_, current_form_);
        take_snapshot();
        _update_header();
        Q_EMIT save_finished(false);
        return;
    // Snapshot and form stay as they are: the changes remain in the window, marked as unsaved.
    case edit::Result::Cancelled:
    case edit::Result::Deleted:
        Q_EMIT save_finished(false);
        return;
    case edit::Result::Failed:
    case edit::Result::Unknown:
        // The form, its unsaved mark and the question on closing stay.
        if (!out.reply.error().isEmpty())
            set_status(out.reply.error(), 8000);
        // Unknown means that the answer is missing, so the form may or may not have been stored.
        // The reply's own text is shown instead of a statement that updating failed.
        if (out.result == edit::Result::Unknown)
            msg::warning(this, out.reply.error(), quendal::tr("Warnung"));
        else
            msg::warning(this, with_reason(quendal::tr("Fehler beim Aktualisieren auf dem Server."), out.reply),
                         quendal::tr("Fehler"));
        Q_EMIT save_finished(false);
        return;
    }
    saved(true, sent);
}

void FormEditorWindow::server_created(const edit::Created& made, const QJsonObject& sent)
{
    set_saving(false);
    // The form keeps its missing id here, so the next attempt is again a creation and not an
    // update.
    if (made.result != edit::CreateResult::Created) {
        if (!made.reply.error().isEmpty())
            set_status(made.reply.error(), 8000);
        if (made.result == edit::CreateResult::Unknown)
            msg::warning(this, made.reply.error(), quendal::tr("Warnung"));
        else
            msg::warning(this, with_reason(quendal::tr("Fehler beim Erstellen auf dem Server."), made.reply),
                         quendal::tr("Fehler"));
        Q_EMIT save_finished(false);
        return;
    }
    // With the id taken over, the next save goes the way of an update. Without it, each further
    // save would create another form.
    const QJsonValue id = made.record.value(QLatin1String("id"));
    if (has_id(id))
        form_id_ = id;
    // The record as stored is the sent definition; typing meanwhile is a change to it.
    edit_.open(sent, sent);
    saved(true, sent);
}

void FormEditorWindow::saved(bool on_server, const QJsonObject& sent)
{
    // Typing during the save makes the two differ. The snapshot is then the form that was sent,
    // not the present one, so the later typing still counts as unsaved.
    if (current_form_ == sent) {
        take_snapshot();
    } else {
        // This has to be written exactly as canonical() writes it, because is_modified compares
        // the two byte by byte.
        snapshot_ = QJsonDocument(sent).toJson(QJsonDocument::Compact);
    }
    _update_header();
    const QString time = clock().now().toString(QStringLiteral("HH:mm"));
    set_status((on_server ? quendal::tr("✓ Gespeichert (auf dem Server) um {0} Uhr")
                          : quendal::tr("✓ Gespeichert (lokal) um {0} Uhr"))
                   .replace("{0}", time),
               6000);
    Q_EMIT form_saved();
    Q_EMIT save_finished(true);
    // Runs after the signals, since closing ends the window's life. The flag is cleared first:
    // close() goes through closeEvent, which asks again if something was typed during the save,
    // and that answer must start from a clean state.
    if (close_after_save_) {
        close_after_save_ = false;
        close();
    }
}

void FormEditorWindow::ai_generate_form()
{
    AIFormGenerateDialog dialog(this);
    if (dialogs::run_modal(&dialog) != QDialog::Accepted || !dialog.result())
        return;
    const QJsonObject result = *dialog.result();
    const QJsonArray generated = result.value(QLatin1String("fields")).toArray();
    QJsonArray now = fields();
    if (!now.isEmpty()) {
        const auto answer = msg::question(
            this, quendal::tr("Formular ersetzen?"),
            quendal::tr("Das aktuelle Formular enthält bereits Felder.") + QStringLiteral("\n\n")
                + quendal::tr("Sollen die vorhandenen Felder ersetzt oder die neuen angehängt werden?"),
            QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
        // Yes replaces the fields, No appends the new ones, and Cancel leaves the form alone,
        // title and description included. A form without fields takes the generated ones without a
        // question.
        if (answer == QMessageBox::Yes) {
            now = generated;
        } else if (answer == QMessageBox::No) {
            // The generated fields pass through _renumber_fields together with the present ones
            // before they are added. The loop runs over that finished result, so appending to
            // "now" does not affect it.
            for (const QJsonValue& f : _renumber_fields(generated, now))
                now.append(f);
        } else {
            return;
        }
    } else {
        now = generated;
    }
    set_fields(now);
    const QString title = json_text(result.value(QLatin1String("title")));
    // Title and description are taken over only where the form has none, so what the user typed
    // stays. The form is written before the input, so the change signal finds both in agreement.
    if (json_text(current_form_, "title").isEmpty() && !title.isEmpty()) {
        current_form_.insert(QStringLiteral("title"), title);
        title_input->setText(title);
    }
    const QString description = json_text(result.value(QLatin1String("description")));
    if (json_text(current_form_, "description").isEmpty() && !description.isEmpty()) {
        current_form_.insert(QStringLiteral("description"), description);
        description_input->setPlainText(description);
    }
    refresh_preview();
    _update_header();
    msg::info(this,
              quendal::tr("Die KI hat {0} Felder generiert.{1}")
                      .replace("{0}", QString::number(generated.size()))
                      .replace("{1}", template_note(result))
                  + QStringLiteral("\n") + quendal::tr("Sie können die Felder jetzt manuell anpassen."),
              quendal::tr("KI-Formular generiert"));
}

void FormEditorWindow::ai_generate_alerts()
{
    if (fields().isEmpty()) {
        msg::warning(this, quendal::tr("Bitte fügen Sie zuerst Felder zum Formular hinzu."), quendal::tr("Keine Felder"));
        return;
    }
    AIAlertRulesDialog dialog(this, fields());
    if (dialogs::run_modal(&dialog) != QDialog::Accepted || !dialog.result())
        return;
    const QJsonArray rules = dialog.result()->value(QLatin1String("rules")).toArray();
    if (rules.isEmpty()) {
        msg::info(this, quendal::tr("Die KI hat keine passenden Regeln gefunden."), quendal::tr("Keine Regeln"));
        return;
    }
    // Suggested rules are appended to those already there; they do not replace any. Only when
    // rules exist is the user asked, and a refusal leaves the list as it was.
    QJsonArray now = current_form_.value(QLatin1String("alert_rules")).toArray();
    if (!now.isEmpty()) {
        const bool add = msg::ask(this, quendal::tr("Regeln hinzufügen?"),
                                  quendal::tr("Es gibt bereits {0} Regeln.").replace("{0}", QString::number(now.size()))
                                      + QStringLiteral("\n")
                                      + quendal::tr("Die KI hat {1} neue Regeln generiert.").replace("{1}", QString::number(rules.size()))
                                      + QStringLiteral("\n\n") + quendal::tr("Sollen die neuen Regeln hinzugefügt werden?"),
                                  QMessageBox::Yes);
        if (!add)
            return;
    }
    for (const QJsonValue& r : rules)
        now.append(r);
    // Afterwards the list is rebuilt before the tab comes to the front, so the rules are in sight
    // behind the closing message.
    current_form_.insert(QStringLiteral("alert_rules"), now);
    load_alert_rules();
    _update_header();
    toggle_alert_rules();
    msg::info(this,
              quendal::tr("Die KI hat {0} Alert-Regeln erstellt.").replace("{0}", QString::number(rules.size()))
                  + QStringLiteral("\n")
                  + quendal::tr("Sie finden sie im Tab „Regeln“; aktiv werden sie beim Speichern des Formulars."),
              quendal::tr("Alert-Regeln generiert"));
}

void FormEditorWindow::ai_prefill_form()
{
    if (fields().isEmpty()) {
        msg::warning(this, quendal::tr("Bitte fügen Sie zuerst Felder zum Formular hinzu."), quendal::tr("Keine Felder"));
        return;
    }
    AIFormPrefillDialog dialog(this, fields());
    if (dialogs::run_modal(&dialog) != QDialog::Accepted || !dialog.result())
        return;
    // The values are keyed by field id. An empty object means that the document yielded nothing
    // and ends here without touching the form.
    const QJsonObject values = dialog.result()->value(QLatin1String("values")).toObject();
    if (values.isEmpty()) {
        msg::info(this, quendal::tr("Die KI konnte keine passenden Werte im Dokument finden."), quendal::tr("Keine Daten"));
        return;
    }
    QJsonArray now = fields();
    int filled = 0;
    for (qsizetype i = 0; i < now.size(); ++i) {
        QJsonObject f = now.at(i).toObject();
        const QString id = field_id(f);
        // Fields without an id and fields the answer does not mention keep their default. With ten
        // fields and four matching ids, the closing message reads "4 von 10".
        if (id.isEmpty() || !values.contains(id))
            continue;
        // The value goes in as the field's default and takes the place of one already there. The
        // preview then shows it in normal text instead of the grey placeholder.
        f.insert(QStringLiteral("default"), values.value(id));
        now[i] = f;
        ++filled;
    }
    set_fields(now);
    refresh_preview();
    msg::info(this,
              quendal::tr("Die KI hat {0} von {1} Feldern mit Werten aus dem Dokument befüllt.")
                      .replace("{0}", QString::number(filled))
                      .replace("{1}", QString::number(now.size()))
                  + QStringLiteral("\n") + quendal::tr("Die Werte sind als Standardwerte eingetragen."),
              quendal::tr("Formular befüllt"));
}

// Uses the same look and the same practice details as the preview, so the page agrees with the
// sheet. Both may still be on their way, which is why the export button waits for them.
QString FormEditorWindow::generate_html() const
{
    return generate_form_html(current_form_, effective_branding(current_form_.value(QLatin1String("branding")), look_.look),
                              details_);
}

void FormEditorWindow::export_html()
{
    const QString title = json_text(current_form_, "title");
    // The proposed file name is made from the title, so one is needed. The form need not be saved:
    // what is exported is the state in the window.
    if (title.isEmpty()) {
        msg::warning(this, quendal::tr("Bitte geben Sie einen Titel ein."), quendal::tr("Fehler"));
        return;
    }
    const QString folder = QDir::homePath() + QStringLiteral("/.quendal/forms");
    QDir().mkpath(folder);
    const QString path = dialogs::save_file(this, quendal::tr("Als HTML exportieren"),
                                            folder + QLatin1Char('/') + proposed_html_name(title),
                                            quendal::tr("HTML Files (*.html)"));
    if (path.isEmpty())
        return;
    QString error;
    // Not owner-only: the page is meant to be handed on.
    if (!write_file_atomic(path, generate_html().toUtf8(), false, &error)) {
        msg::error(this, quendal::tr("Fehler beim Exportieren: {0}").replace("{0}", error), quendal::tr("Fehler"));
        return;
    }
    msg::info(this,
              quendal::tr("HTML-Formular wurde exportiert.") + QStringLiteral("\n\n")
                  + quendal::tr("Das Formular kann im Browser geoeffnet werden und speichert die Eingaben als JSON-Datei."),
              quendal::tr("Erfolg"));
}

void FormEditorWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Done only at the first showing, so a width the user chose later is kept when the window is
    // hidden and shown again.
    if (palette_fitted_ || !splitter_)
        return;
    palette_fitted_ = true;
    // The palette starts at 270, or wider where its two columns of buttons
    // and the scroll bar need more (measured now, under the window's sheet),
    // so that it never scrolls sideways.
    auto* palette = qobject_cast<QScrollArea*>(splitter_->widget(0));
    if (!palette || !palette->widget())
        return;
    // Adds up the content's smallest width, the vertical scroll bar, the frame on both sides and
    // two spare pixels. For 300 + 15 + 0 + 2 the panel needs 317.
    const int need = palette->widget()->minimumSizeHint().width()
        + palette->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, palette) + 2 * palette->frameWidth() + 2;
    QList<int> sizes = splitter_->sizes();
    if (sizes.size() == 3 && sizes[0] < need) {
        // From 270 to 317 the palette grows by 47, which the preview gives up while the settings
        // keep their width. The panel's maximum of 340 sets the limit, so a need of 380 widens it
        // by only 70.
        const int grow = std::min(need, palette->maximumWidth()) - sizes[0];
        sizes[0] += grow;
        sizes[1] = std::max(1, sizes[1] - grow);
        splitter_->setSizes(sizes);
    }
}

// Closes without a question when nothing is unsaved. Save turns this close down for now and leaves
// it to saved() to call close() again; Discard lets it through and Cancel keeps the window open.
void FormEditorWindow::closeEvent(QCloseEvent* event)
{
    if (!is_modified()) {
        event->accept();
        return;
    }
    msg::Request r;
    r.kind = msg::Kind::Question;
    r.title = quendal::tr("Ungespeicherte Änderungen");
    r.text = quendal::tr("Möchten Sie die Änderungen speichern, bevor Sie den Editor schließen?");
    r.buttons = QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel;
    r.default_button = QMessageBox::Save;
    const auto answer = msg::show(this, r);
    if (answer == QMessageBox::Save) {
        // The save runs on workers; the window closes once it went through.
        event->ignore();
        close_after_save_ = true;
        QPointer<FormEditorWindow> self(this);
        // saved() handles the success, so this connection only looks after a failure: it takes the
        // wish to close back, otherwise a save made much later would close the window
        // unexpectedly. It serves for one signal and is then gone.
        connect(this, &FormEditorWindow::save_finished, this, [self](bool ok) {
            if (self && !ok)
                self->close_after_save_ = false;
        }, Qt::SingleShotConnection);
        // Must come after the connection, because a missing title or the local file way emits
        // save_finished before this call returns. If a save is already running, the call does
        // nothing and the end of that save closes the window.
        save_form();
    } else if (answer == QMessageBox::Discard) {
        event->accept();
    } else {
        event->ignore();
    }
}

void FormEditorWindow::generate_online_link()
{
    try {
        if (current_form_.value(QLatin1String("title")).toString().isEmpty()) {
            msg::warning(this, quendal::tr("Bitte speichern Sie das Formular zuerst."), quendal::tr("Fehler"));
            return;
        }
        // The token is requested for the form's id, so a form that exists only in this window or
        // in a file cannot have a link.
        if (form_id_.isNull() || form_id_.isUndefined() || form_id_.toVariant().toString().isEmpty()) {
            msg::warning(this, quendal::tr("Formular muss auf dem Server gespeichert sein."), quendal::tr("Fehler"));
            return;
        }
        // An empty result means that the patient dialog was cancelled, and no token is requested.
        const std::optional<QString> patnum = show_patient_selection_dialog();
        if (!patnum)
            return;
        // The token is made on a worker; the link dialog opens with its answer.
        online::request_token(this, online::editor_token_body(form_id_, *patnum),
                              [this](const std::optional<QJsonObject>& answer) {
                                  if (answer)
                                      show_online_link(*answer);
                              });
    } catch (const std::exception& e) {
        msg::critical(this, quendal::tr("Fehler"),
                      quendal::tr("Fehler beim Generieren des Links:") + QLatin1Char('\n') + QString::fromUtf8(e.what()));
    }
}

void FormEditorWindow::show_online_link(const QJsonObject& token)
{
    // Has its own handler because it runs from the callback, when generate_online_link and its try
    // block have long returned.
    try {
        const QString gateway = online::gateway_address();
        const online::Link link = online::build_link(token, form_id_, gateway);
        const bool online_now = check_gateway_status(gateway);
        LinkDialogActions actions;
        // The actions carry their own copy of the address, so they do not depend on the local link
        // object.
        actions.copy = [this, url = link.url] {
            copy_to_clipboard(url);
            msg::info(this, quendal::tr("Link wurde in die Zwischenablage kopiert!"), quendal::tr("Erfolg"));
        };
        actions.qr = [this, url = link.url] { show_qr_code(url); };
        actions.browser = [this, url = link.url] { open_in_browser(url); };
        OnlineLinkDialog dialog(this, link.url, link.local, online_now, actions);
        dialogs::run_modal(&dialog);
    } catch (const std::exception& e) {
        msg::critical(this, quendal::tr("Fehler"),
                      quendal::tr("Fehler beim Generieren des Links:") + QLatin1Char('\n') + QString::fromUtf8(e.what()));
    }
}

std::optional<QString> FormEditorWindow::show_patient_selection_dialog()
{
    // The patient open in the main window is offered as a suggestion. Without a main window the
    // dialog starts with none.
    std::optional<QJsonObject> current;
    if (MainWindowApi* main = main_window())
        current = main->get_current_patient();
    EditorPatientDialog dialog(this, current);
    if (dialogs::run_modal(&dialog) != QDialog::Accepted)
        return std::nullopt;
    return dialog.chosen();
}

void FormEditorWindow::copy_to_clipboard(const QString& text)
{
    QGuiApplication::clipboard()->setText(text);
}

void FormEditorWindow::show_qr_code(const QString& link)
{
    const QImage image = online::qr_image(link, 5);
    // A null image is taken to mean that the address does not fit into a QR code, and the message
    // says so before any dialog is built.
    if (image.isNull()) {
        msg::critical(this, quendal::tr("Fehler"),
                      quendal::tr("Fehler beim Generieren des QR-Codes:") + QLatin1Char('\n')
                          + quendal::tr("Der Link ist zu lang für einen QR-Code."));
        return;
    }
    QDialog dialog(this);
    dialog.setWindowTitle(quendal::tr("QR-Code"));
    auto* layout = new QVBoxLayout(&dialog);
    auto* picture = new QLabel;
    picture->setObjectName(QStringLiteral("qr_image"));
    picture->setPixmap(QPixmap::fromImage(image));
    picture->setAlignment(Qt::AlignCenter);
    layout->addWidget(picture);
    auto* line = new QLabel(quendal::tr("Scannen Sie diesen QR-Code mit einem Smartphone"));
    line->setAlignment(Qt::AlignCenter);
    layout->addWidget(line);
    auto* save = new QPushButton(quendal::tr("QR-Code speichern"));
    layout->addWidget(save);
    // The lambda takes the image by value. QImage shares its data between copies, so this costs
    // next to nothing.
    connect(save, &QPushButton::clicked, &dialog, [this, image] { save_qr_code(image); });
    dialogs::run_modal(&dialog);
}

void FormEditorWindow::save_qr_code(const QImage& image)
{
    const QString title = current_form_.value(QLatin1String("title")).toString();
    const QString path = dialogs::save_file(this, quendal::tr("QR-Code speichern"),
                                                      QStringLiteral("qr_%1.png").arg(title),
                                                      QStringLiteral("PNG Files (*.png)"));
    if (path.isEmpty())
        return;
    // The picture is encoded in memory first and written only if that worked, because the second
    // part of the test below is skipped when the first fails. A failed encoding thus leaves a file
    // already at that path as it was.
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG") || !write_file_atomic(path, png)) {
        msg::critical(this, quendal::tr("Fehler"),
                      quendal::tr("Fehler beim Generieren des QR-Codes:") + QLatin1Char('\n') + path);
        return;
    }
    msg::info(this, quendal::tr("QR-Code wurde gespeichert!"), quendal::tr("Erfolg"));
}

void FormEditorWindow::open_in_browser(const QString& link)
{
    const QUrl url(link);
    if (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))
        return;
    desktop_opener().open_url(url);
}

// Probes the address passed in; a missing or an empty one falls back to the configured gateway.
bool FormEditorWindow::check_gateway_status(const std::optional<QString>& gateway)
{
    return online::probe_gateway(gateway && !gateway->isEmpty() ? *gateway : online::gateway_address());
}

} // namespace quendal::forms
