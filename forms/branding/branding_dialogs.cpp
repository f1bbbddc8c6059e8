/*
 * Lets a user set the practice's logo and two gradient colours for its online forms, with a live
 * preview, and writes them to the server. PraxisBrandingDialog reads the stored look first and
 * hands it to show_look, which opens the edit state before Save can be used; from then on logo_
 * and the two ColorFields hold the working copy, and refresh() redraws thumbnail and preview from
 * them. ColorSuggestDialog works on its own copies and gives colours back only when accepted.
 * Saving runs asynchronously, and its outcome decides whether the dialog closes, reloads or shows
 * an error. HeaderPreview draws the same sample head in both dialogs.
 */
#include "forms/branding/branding_dialogs.h"

#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/worker_keeper.h"
#include "core/ui/dialogs.h"
#include "core/ui/load_slot.h"
#include "forms/branding/branding_colors.h"
#include "forms/branding/branding_parts.h"
#include "forms/look/branding.h"
#include "forms/model/praxis_details.h"

#include <QApplication>
#include <QButtonGroup>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <memory>

namespace quendal::forms {
namespace {

using branding_parts::kRole;
using branding_parts::label;
using branding_parts::text_of;

// A titled card; its layout is returned for the content.
QVBoxLayout* card(QVBoxLayout* into, const QString& title)
{
    // The frame gets its parent through `into`, and the returned layout belongs to the frame, so
    // the caller owns neither. The role is a dynamic property, so it is set at creation, before
    // the style is applied to the widget.
    auto* frame = new QFrame;
    frame->setProperty(kRole, QStringLiteral("card"));
    auto* col = new QVBoxLayout(frame);
    col->addWidget(label(title, "card_title"));
    into->addWidget(frame);
    return col;
}

// Auto-default is switched off because a QDialog otherwise lets Enter in a line edit press one of
// its buttons. In the suggestion dialog Enter in the address field must only load the website, not
// accept or cancel. Without a role no property is set at all.
QPushButton* button(const QString& text, const char* name, const char* role = nullptr)
{
    auto* b = new QPushButton(text);
    b->setObjectName(QString::fromLatin1(name));
    b->setAutoDefault(false);
    b->setDefault(false);
    if (role)
        b->setProperty(kRole, QString::fromLatin1(role));
    return b;
}

// Returns what valid_color made of the input rather than the raw text, so callers can put the
// result straight into a style sheet. The fallback is used as it is, unchecked.
QString or_default(const QString& color, const char* fallback)
{
    const QString v = valid_color(color);
    return v.isEmpty() ? QString::fromLatin1(fallback) : v;
}

} // namespace

// Per user and per workstation, as it lies below the home directory. Only take_over_old_look reads
// it here, and nothing in these dialogs writes it.
QString old_branding_file()
{
    return QDir::homePath() + QStringLiteral("/.quendal/forms/global_branding.json");
}

QString logo_filter()
{
    return quendal::tr("Bilder (*.png *.jpg *.jpeg *.svg *.webp)");
}

// ---- ColorField

ColorField::ColorField(const QString& value, QWidget* parent) : QWidget(parent)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    swatch_ = new QPushButton;
    swatch_->setObjectName(QStringLiteral("color_swatch"));
    swatch_->setFixedSize(32, 32);
    swatch_->setAutoDefault(false);
    swatch_->setToolTip(quendal::tr("Farbe wählen"));
    swatch_->setAccessibleName(swatch_->toolTip());
    input_ = new QLineEdit;
    input_->setObjectName(QStringLiteral("color_input"));
    input_->setPlaceholderText(QStringLiteral("#rrggbb"));
    // Seven characters are exactly "#" plus six hex digits; a longer paste is cut by the line
    // edit.
    input_->setMaxLength(7);
    auto* pick = new QPushButton(quendal::tr("Wählen …"));
    pick->setObjectName(QStringLiteral("color_choose"));
    pick->setAutoDefault(false);
    row->addWidget(swatch_);
    row->addWidget(input_, 1);
    row->addWidget(pick);
    // textEdited fires for the user's typing only, not for setText. So setValue and choose can
    // write the text without coming back through typed() and sending changed twice.
    connect(input_, &QLineEdit::textEdited, this, &ColorField::typed);
    connect(swatch_, &QPushButton::clicked, this, &ColorField::choose);
    connect(pick, &QPushButton::clicked, this, &ColorField::choose);
    setValue(value, false);
}

// An invalid value empties both the stored colour and the text, and the swatch turns transparent.
// Callers that need a colour in any case pass the value through or_default first. Without
// `emit_changed` nobody is told, so a caller that shows the colour elsewhere must refresh that
// itself.
void ColorField::setValue(const QString& value, bool emit_changed)
{
    value_ = valid_color(value);
    input_->setText(value_);
    show_swatch();
    if (emit_changed)
        Q_EMIT changed(value_);
}

// Works on a copy of the text, so the "#" it adds never appears under the user's cursor: "0a7e8c"
// is stored as "#0a7e8c" while the field still shows "0a7e8c". While the input is not a valid
// colour the last valid one stays in value_, and no signal goes out; value() can therefore differ
// from the visible text.
void ColorField::typed(const QString& text)
{
    QString t = text.trimmed();
    if (!t.startsWith(QLatin1Char('#')))
        t.prepend(QLatin1Char('#'));
    const QString v = valid_color(t);
    if (v.isEmpty())
        return;
    value_ = v;
    show_swatch();
    Q_EMIT changed(value_);
}

// An empty value opens the picker on the legacy main colour. A cancelled picker gives an invalid
// QColor, which leaves value, text and listeners untouched.
void ColorField::choose()
{
    const QColor initial(value_.isEmpty() ? QString::fromLatin1(LEGACY_PRIMARY) : value_);
    const QColor chosen = dialogs::choose_color(this, initial, quendal::tr("Farbe wählen"));
    if (!chosen.isValid())
        return;
    // HexRgb leaves out any alpha, so the result keeps the seven-character "#rrggbb" form the
    // input field is limited to.
    value_ = chosen.name(QColor::HexRgb).toLower();
    input_->setText(value_);
    show_swatch();
    Q_EMIT changed(value_);
}

void ColorField::show_swatch()
{
    // The selector names the button's object name, so the rule stays on the swatch and does not
    // spread to its tooltip or other children. Renaming the swatch means changing this string too.
    swatch_->setStyleSheet(QStringLiteral("QPushButton#color_swatch { background: %1; border: 1px solid #888; "
                                          "border-radius: 6px; }")
                               .arg(value_.isEmpty() ? QStringLiteral("transparent") : value_));
}

// ---- HeaderPreview

HeaderPreview::HeaderPreview(QWidget* parent) : QWidget(parent)
{
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    head_ = new QFrame;
    head_->setObjectName(QStringLiteral("preview_head"));
    head_->setMinimumHeight(120);
    auto* hl = new QVBoxLayout(head_);
    hl->setAlignment(Qt::AlignCenter);
    logo_ = new QLabel;
    logo_->setObjectName(QStringLiteral("preview_logo"));
    logo_->setAlignment(Qt::AlignCenter);
    name_ = new QLabel;
    name_->setObjectName(QStringLiteral("preview_name"));
    // The practice name is free text; as plain text, characters such as "<" or "&" are shown
    // literally instead of being read as markup.
    name_->setTextFormat(Qt::PlainText);
    name_->setAlignment(Qt::AlignCenter);
    auto* title = new QLabel(quendal::tr("Anamnesebogen"));
    title->setAlignment(Qt::AlignCenter);
    QFont f = title->font();
    f.setBold(true);
    f.setPixelSize(18);
    title->setFont(f);
    hl->addWidget(logo_);
    hl->addWidget(name_);
    hl->addWidget(title);
    col->addWidget(head_);
    button_ = new QPushButton(quendal::tr("Absenden"));
    button_->setObjectName(QStringLiteral("preview_submit"));
    button_->setFixedHeight(34);
    // Only a sample of the submit button: nothing is connected to its click, and without focus the
    // Tab key passes over it.
    button_->setFocusPolicy(Qt::NoFocus);
    button_->setAutoDefault(false);
    col->addWidget(button_);
    update_look(QString::fromLatin1(LEGACY_PRIMARY), QString::fromLatin1(LEGACY_SECONDARY), {}, {});
}

// May be called with anything the editors hold: empty or invalid colours fall back to the legacy
// pair, an empty logo hides its label, and a blank practice name shows a placeholder. Every call
// sets all parts anew, so nothing remains from the look before.
void HeaderPreview::update_look(const QString& primary, const QString& secondary, const QString& logo,
                                const QString& praxis_name)
{
    const QString p = or_default(primary, LEGACY_PRIMARY);
    const QString s = or_default(secondary, LEGACY_SECONDARY);
    // One text colour is chosen against both ends of the gradient, since the text lies across it
    // and the same colour serves head and button.
    const QString text = readable_text_on({p, s});
    const QString gradient = QStringLiteral("qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 %1, stop:1 %2)").arg(p, s);
    head_->setStyleSheet(QStringLiteral("QFrame#preview_head { border-radius: 12px; background: %1; } "
                                        "QFrame#preview_head QLabel { color: %2; background: transparent; }")
                             .arg(gradient, text));
    button_->setStyleSheet(QStringLiteral("QPushButton#preview_submit { border: none; border-radius: 8px; "
                                          "background: %1; color: %2; font-weight: 600; }")
                               .arg(gradient, text));
    // A logo that gives no pixmap, such as one held as a web address, is replaced by a line of
    // text. QLabel holds either text or a pixmap, so setting one drops the other from an earlier
    // call.
    if (logo.trimmed().isEmpty()) {
        logo_->clear();
        logo_->hide();
    } else {
        const QPixmap pix = display_image(logo, QSize(160, 48));
        if (pix.isNull())
            logo_->setText(quendal::tr("(Logo aus dem Internet)"));
        else
            logo_->setPixmap(pix);
        // Needed after an earlier call without a logo, which hid the label.
        logo_->show();
    }
    name_->setText(praxis_name.trimmed().isEmpty() ? quendal::tr("Ihre Praxis") : praxis_name);
}

// ---- ColorSuggestDialog

ColorSuggestDialog::ColorSuggestDialog(QWidget* parent, const QString& logo_source, const QString& primary,
                                       const QString& secondary, const QString& praxis_name)
    : QDialog(parent), palette_(_editor_colors()), logo_(logo_source), praxis_name_(praxis_name),
      primary_(or_default(primary, LEGACY_PRIMARY)), secondary_(or_default(secondary, LEGACY_SECONDARY))
{
    // The colours passed in were already run through or_default in the initialiser list, so
    // primary_ and secondary_ hold usable colours from the start and accepting without a click
    // returns them.
    setObjectName(QStringLiteral("editor_root"));
    setWindowTitle(quendal::tr("Farben übernehmen"));
    setMinimumWidth(560);
    setStyleSheet(_editor_stylesheet_for(palette_));
    auto* root = new QVBoxLayout(this);

    QVBoxLayout* site = card(root, quendal::tr("PRAXIS-WEBSEITE"));
    auto* row = new QHBoxLayout;
    address_ = new QLineEdit;
    address_->setObjectName(QStringLiteral("website_input"));
    address_->setPlaceholderText(quendal::tr("z. B. www.praxis-mustermann.de"));
    auto* load = button(quendal::tr("Farben laden"), "load_colors", "primary");
    row->addWidget(address_, 1);
    row->addWidget(load);
    site->addLayout(row);
    status_ = label(QString(), "hint");
    status_->setObjectName(QStringLiteral("suggest_status"));
    site->addWidget(status_);

    QVBoxLayout* sugg = card(root, quendal::tr("VORSCHLÄGE"));
    auto* target = new QHBoxLayout;
    QLabel* target_hint = label(quendal::tr("Klick auf eine Farbe setzt:"));
    target_hint->setWordWrap(false); // one line beside the two choices
    target->addWidget(target_hint);
    to_primary_ = new QRadioButton(quendal::tr("Hauptfarbe"));
    to_primary_->setObjectName(QStringLiteral("target_primary"));
    to_secondary_ = new QRadioButton(quendal::tr("Verlaufsfarbe"));
    to_secondary_->setObjectName(QStringLiteral("target_secondary"));
    to_primary_->setChecked(true);
    // pick() relies on this exclusiveness: it checks one choice and expects the other to be
    // unchecked by that.
    auto* group = new QButtonGroup(this);
    group->addButton(to_primary_);
    group->addButton(to_secondary_);
    target->addWidget(to_primary_);
    target->addWidget(to_secondary_);
    target->addStretch(1);
    sugg->addLayout(target);
    grid_box_ = new QWidget;
    grid_ = new QGridLayout(grid_box_);
    grid_->setContentsMargins(0, 0, 0, 0);
    sugg->addWidget(grid_box_);

    QVBoxLayout* look = card(root, quendal::tr("VORSCHAU"));
    preview_ = new HeaderPreview;
    look->addWidget(preview_);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = button(quendal::tr("Abbrechen"), "cancel_button");
    auto* take = button(quendal::tr("Übernehmen"), "accept_button", "primary");
    buttons->addWidget(cancel);
    buttons->addWidget(take);
    root->addLayout(buttons);

    connect(load, &QPushButton::clicked, this, &ColorSuggestDialog::load_website);
    connect(address_, &QLineEdit::returnPressed, this, &ColorSuggestDialog::load_website);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(take, &QPushButton::clicked, this, &QDialog::accept);

    // Runs within the constructor, so the dialog appears only once the logo has been searched. An
    // empty result still goes to show_suggestions, which then puts up its "none yet" line, and the
    // status stays blank.
    const QStringList from_logo = logo_.isEmpty() ? QStringList() : extract_colors_from_image(logo_);
    show_suggestions(from_logo);
    if (!from_logo.isEmpty())
        status_->setText(quendal::tr("Vorschläge aus dem Logo. Für die Farben der Webseite oben die Adresse eingeben."));
    update_preview();
}

// Replaces the whole grid. The layout hands over each item with takeAt, but the widget in it
// belongs to grid_box_, so both have to be deleted. Widgets are deleted at once, not later, so
// this must not be called from a suggestion button's own click; today only the constructor and
// load_website call it.
void ColorSuggestDialog::show_suggestions(const QStringList& colors)
{
    suggestions_ = colors;
    while (QLayoutItem* item = grid_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    if (colors.isEmpty()) {
        auto* none = label(quendal::tr("Noch keine Vorschläge."), "hint");
        none->setObjectName(QStringLiteral("no_suggestions"));
        grid_->addWidget(none, 0, 0);
        return;
    }
    for (int i = 0; i < colors.size(); ++i) {
        const QString c = colors.at(i);
        QPushButton* b = button(c, "suggestion");
        b->setProperty("color", c);
        b->setFixedHeight(40);
        b->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 8px; }")
                             .arg(c, readable_text_on({c})));
        connect(b, &QPushButton::clicked, this, [this, c] { pick(c); });
        // Five to a row: suggestion 7 (counted from 0) goes to row 7 / 5 = 1, column 7 % 5 = 2,
        // and the ten colours a website gives at most fill two rows.
        grid_->addWidget(b, i / 5, i % 5);
    }
}

// The target switches after each valid pick, so two clicks set both colours: with the main colour
// selected, the first click sets it and moves the choice on, the second sets the gradient colour
// and moves it back. An invalid colour changes neither the colours nor the target.
void ColorSuggestDialog::pick(const QString& color)
{
    const QString c = valid_color(color);
    if (c.isEmpty())
        return;
    if (to_primary_->isChecked()) {
        primary_ = c;
        to_secondary_->setChecked(true);
    } else {
        secondary_ = c;
        to_primary_->setChecked(true);
    }
    update_preview();
}

// The website is read synchronously, so the dialog handles no events until the answer or the error
// is there. On an error only the status line changes; earlier suggestions and the colours picked
// so far stay.
void ColorSuggestDialog::load_website()
{
    status_->setText(quendal::tr("Lade Seite …"));
    // Painted directly, because the event loop that would normally do it does not run again until
    // the website has been read.
    status_->repaint();
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const WebsiteColors found = extract_colors_from_website(address_->text());
    QApplication::restoreOverrideCursor();
    if (!found.error.isEmpty()) {
        status_->setText(found.error);
        return;
    }
    show_suggestions(found.colors);
    status_->setText(quendal::tr("{0} Farben von der Webseite. Erst die Hauptfarbe anklicken, dann die Verlaufsfarbe.")
                         .replace(QStringLiteral("{0}"), QString::number(found.colors.size())));
}

void ColorSuggestDialog::update_preview()
{
    preview_->update_look(primary_, secondary_, logo_, praxis_name_);
}

// ---- PraxisBrandingDialog

PraxisBrandingDialog::PraxisBrandingDialog(QWidget* parent) : QDialog(parent), palette_(_editor_colors())
{
    setObjectName(QStringLiteral("editor_root"));
    setWindowTitle(quendal::tr("Gestaltung der Online-Formulare"));
    setMinimumWidth(560);
    setStyleSheet(_editor_stylesheet_for(palette_));

    auto* root = new QVBoxLayout(this);
    root->addWidget(label(quendal::tr("Gilt für alle Online-Formulare der Praxis, die kein eigenes Logo bzw. keine "
                                      "eigenen Farben haben – an allen Arbeitsplätzen."),
                          "hint"));
    slot_ = new LoadSlot(this);
    slot_->setObjectName(QStringLiteral("look_slot"));
    // A retry goes the full way through read_look again, so the fields are locked and then filled
    // anew from the answer.
    connect(slot_, &LoadSlot::retry, this, [this] { read_look(); });
    root->addWidget(slot_);
    unavailable_ = label(quendal::tr("Der Server ist nicht erreichbar oder kennt das Praxis-Branding noch nicht "
                                     "(Server-Update nötig)."),
                         "error");
    unavailable_->setObjectName(QStringLiteral("unavailable_line"));
    unavailable_->hide();
    root->addWidget(unavailable_);
    takeover_ = label(quendal::tr("Aus der bisherigen Einstellung dieses Rechners übernommen – mit „Speichern“ "
                                  "gilt sie für alle."),
                      "hint");
    takeover_->setObjectName(QStringLiteral("takeover_note"));
    takeover_->hide();
    root->addWidget(takeover_);

    QVBoxLayout* logo_card = card(root, quendal::tr("LOGO"));
    auto* logo_row = new QHBoxLayout;
    thumb_ = new QLabel;
    thumb_->setObjectName(QStringLiteral("logo_thumb"));
    thumb_->setFixedSize(120, 56);
    thumb_->setAlignment(Qt::AlignCenter);
    auto* choose = button(quendal::tr("Logo wählen …"), "choose_logo");
    remove_ = button(quendal::tr("Entfernen"), "remove_logo", "danger");
    logo_row->addWidget(thumb_);
    logo_row->addWidget(choose);
    logo_row->addWidget(remove_);
    logo_row->addStretch(1);
    logo_card->addLayout(logo_row);

    QVBoxLayout* colors = card(root, quendal::tr("FARBEN"));
    auto* grid = new QGridLayout;
    primary_ = new ColorField(QString::fromLatin1(LEGACY_PRIMARY));
    primary_->setObjectName(QStringLiteral("primary_field"));
    secondary_ = new ColorField(QString::fromLatin1(LEGACY_SECONDARY));
    secondary_->setObjectName(QStringLiteral("secondary_field"));
    grid->addWidget(label(quendal::tr("Hauptfarbe")), 0, 0);
    grid->addWidget(primary_, 0, 1);
    grid->addWidget(label(quendal::tr("Verlaufsfarbe")), 1, 0);
    grid->addWidget(secondary_, 1, 1);
    colors->addLayout(grid);
    colors->addWidget(label(quendal::tr("Hex-Codes (z. B. #0a7e8c) lassen sich direkt von der Praxis-Webseite übernehmen."),
                            "hint"));
    auto* suggest = button(quendal::tr("🎨  Farben von Webseite oder Logo übernehmen …"), "suggest_colors");
    colors->addWidget(suggest);

    QVBoxLayout* look_card = card(root, quendal::tr("VORSCHAU"));
    preview_ = new HeaderPreview;
    look_card->addWidget(preview_);

    error_ = label(QString(), "error");
    error_->setObjectName(QStringLiteral("error_line"));
    root->addWidget(error_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = button(quendal::tr("Abbrechen"), "cancel_button");
    save_ = button(quendal::tr("Speichern"), "save_button", "primary");
    // The widgets read_look locks while the look is loading, so nothing typed can be overwritten
    // by the answer. Cancel is left out and stays usable; Save is left out because it depends on
    // available_ as well. A new input that changes the look belongs in this list.
    inputs_ = {choose, remove_, primary_, secondary_, suggest};
    buttons->addWidget(cancel);
    buttons->addWidget(save_);
    root->addLayout(buttons);

    connect(choose, &QPushButton::clicked, this, &PraxisBrandingDialog::choose_logo);
    connect(remove_, &QPushButton::clicked, this, &PraxisBrandingDialog::remove_logo);
    connect(suggest, &QPushButton::clicked, this, &PraxisBrandingDialog::suggest_colors);
    connect(primary_, &ColorField::changed, this, [this] { refresh(); });
    connect(secondary_, &ColorField::changed, this, [this] { refresh(); });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(save_, &QPushButton::clicked, this, &PraxisBrandingDialog::save);
    // Draws the legacy defaults first, so thumbnail and preview are filled while the look is still
    // being read.
    refresh();
    read_look();
}

// Used for the first read and for each retry. The reading lambda captures nothing of the dialog
// and returns all it found in a Read; only show_look touches the widgets. The practice name is
// fetched only when the look is available, otherwise the preview shows its placeholder.
void PraxisBrandingDialog::read_look()
{
    reading_ = true;
    slot_->loading();
    save_->setEnabled(false);
    for (QWidget* w : std::as_const(inputs_))
        w->setEnabled(false);
    read_newest<Read>(this, read_token_,
                      [] {
                          Read r;
                          r.look = praxis_branding_read(true);
                          if (r.look.available)
                              r.praxis_name = text_of(praxis_values(), "praxis_name");
                          return r;
                      },
                      [this](Read r) { show_look(r); });
}

// The order matters: the stored values are given to edit_ before an old look may be taken over and
// before the legacy colours fill empty fields, so the comparison starts from what the server holds
// and not from what is shown.
void PraxisBrandingDialog::show_look(const Read& read)
{
    reading_ = false;
    const QJsonObject& look = read.look.look;
    available_ = read.look.available;
    logo_ = text_of(look, "logo_data");
    QString primary = valid_color(look.value(QLatin1String("primary_color")));
    QString secondary = valid_color(look.value(QLatin1String("secondary_color")));
    // As stored: a look taken over from this computer is a change to save.
    const QJsonObject stored{{QStringLiteral("logo_data"), logo_},
                             {QStringLiteral("primary_color"), primary},
                             {QStringLiteral("secondary_color"), secondary}};
    edit_.open(look, stored);
    took_over_ = false;
    // Only a practice without logo and without main colour gets the old look of this computer; a
    // gradient colour alone does not prevent it. Without an available server nothing is taken
    // over, as it could not be saved.
    if (available_ && logo_.isEmpty() && primary.isEmpty())
        take_over_old_look(primary, secondary);
    praxis_name_ = read.praxis_name;
    primary_->setValue(or_default(primary, LEGACY_PRIMARY));
    secondary_->setValue(or_default(secondary, LEGACY_SECONDARY));
    unavailable_->setVisible(!available_);
    takeover_->setVisible(available_ && took_over_);
    if (read.look.failed())
        slot_->failed(read.look.failure);
    else
        slot_->done();
    // The inputs are released even if the server has no look to offer; only Save stays locked
    // then, so choices can be tried in the preview.
    for (QWidget* w : std::as_const(inputs_))
        w->setEnabled(true);
    save_->setEnabled(available_);
    refresh();
}

// Changes logo_ and the two references only where the old file has something to give, so the
// caller's values survive a missing, unreadable, empty or non-object file. Files above 16 MiB (16
// * 1024 * 1024 = 16777216 bytes) are not read.
void PraxisBrandingDialog::take_over_old_look(QString& primary, QString& secondary)
{
    // Read only: the file stays as it is; nothing counts until "Speichern".
    const QFileInfo info(old_branding_file());
    if (!info.isFile() || info.size() > 16 * 1024 * 1024)
        return;
    QFile f(info.filePath());
    if (!f.open(QIODevice::ReadOnly))
        return;
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll());
    if (!doc.isObject())
        return;
    const QJsonObject old = doc.object();
    const QString old_logo = text_of(old, "logo_path").trimmed();
    const bool own = form_has_own_colors(old);
    if (old_logo.isEmpty() && !own)
        return;
    if (!old_logo.isEmpty()) {
        // The practice look holds data URLs: a local file of this workstation
        // is embedded, since no other workstation could read its path.
        if (old_logo.startsWith(QLatin1String("data:")) || old_logo.startsWith(QLatin1String("http"))) {
            // "http" also covers "https". Both web addresses and data URLs mean the same on every
            // workstation and are kept as they are.
            logo_ = old_logo;
        } else {
            const LogoFile embedded = image_file_to_data_url(old_logo);
            if (embedded.ok())
                logo_ = embedded.data_url;
        }
    }
    if (own) {
        // Resolved against an empty practice look, so the colours come from the old file alone.
        const QJsonObject eff = effective_branding(old, QJsonObject());
        primary = eff.value(QLatin1String("primary_color")).toString();
        secondary = eff.value(QLatin1String("secondary_color")).toString();
    }
    took_over_ = true;
}

// Has to follow every change of logo_, praxis_name_ or a colour that was set without its signal.
// It reads the colours from the fields, so these must be set first.
void PraxisBrandingDialog::refresh()
{
    if (logo_.isEmpty()) {
        // Pixmap first, text second: setting a pixmap clears the label's content and would wipe
        // out the text.
        thumb_->setPixmap(QPixmap());
        thumb_->setText(quendal::tr("kein Logo"));
    } else {
        // Leaves a small margin in the fixed 120 × 56 label: 4 pixels left and right, 3 above and
        // below.
        const QPixmap pix = display_image(logo_, QSize(112, 50));
        if (pix.isNull()) {
            thumb_->setPixmap(QPixmap());
            thumb_->setText(quendal::tr("Web-Logo"));
        } else {
            thumb_->setPixmap(pix);
        }
    }
    remove_->setVisible(!logo_.isEmpty());
    preview_->update_look(primary_->value(), secondary_->value(), logo_, praxis_name_);
}

// The current logo is replaced only after the new file was turned into a data URL; a cancelled
// file dialog or an unreadable picture leaves it as it was. The size limit is the default 800 ×
// 300.
void PraxisBrandingDialog::choose_logo()
{
    const QString file = dialogs::open_file(this, quendal::tr("Logo wählen"), QDir::homePath(), logo_filter());
    if (file.isEmpty())
        return;
    const LogoFile got = image_file_to_data_url(file);
    if (!got.ok()) {
        msg::warning(this, quendal::tr("Logo konnte nicht geladen werden: {0}").replace(QStringLiteral("{0}"), got.error),
                     quendal::tr("Logo"));
        return;
    }
    logo_ = got.data_url;
    refresh();
}

// Clears the working copy only. The server keeps its logo until Save sends the empty string.
void PraxisBrandingDialog::remove_logo()
{
    logo_.clear();
    refresh();
}

// The suggestion dialog gets copies, so cancelling it needs no undo here. Its logo is the one
// chosen now, even if it is not saved yet.
void PraxisBrandingDialog::suggest_colors()
{
    ColorSuggestDialog dialog(this, logo_, primary_->value(), secondary_->value(), praxis_name_);
    if (dialogs::run_modal(&dialog) != QDialog::Accepted)
        return;
    primary_->setValue(dialog.primary());
    secondary_->setValue(dialog.secondary());
    refresh();
}

// Returns before the answer is there; the rest happens in the outcome callback. saving_ blocks a
// second save and, in reject(), closing the dialog in between.
void PraxisBrandingDialog::save()
{
    if (saving_)
        return;
    error_->clear();
    // The look is written whole: what was changed here onto the look as
    // stored now, so a logo a colleague saved meanwhile stays.
    edit::Route route;
    route.read = [] { return servcon::send_request("GET", QStringLiteral("forms/branding")).expect(servcon::Expect::Object); };
    // Reduces the server's answer to the three keys this dialog edits, the same ones as in
    // `stored` and `now`. A missing key becomes an empty string, so "never set" compares equal to
    // "empty" and is not taken for a colleague's change.
    route.unwrap = [](const QJsonValue& v) {
        const QJsonObject look = v.toObject();
        QJsonObject out;
        for (const char* key : {"logo_data", "primary_color", "secondary_color"})
            out.insert(QLatin1String(key), look.value(QLatin1String(key)).isUndefined() ? QJsonValue(QString())
                                                                                          : look.value(QLatin1String(key)));
        return out;
    };
    route.whole = true;
    // The reason in this dialog's words, beside the answer.
    auto said = std::make_shared<QString>();
    // Shared ownership, because the write runs with a copy of this lambda and the callback below
    // reads the text after save() has returned; a local string would be gone by then.
    route.write = [said](const QJsonObject& look) {
        const BrandingSave result = praxis_branding_save(look);
        *said = result.message;
        return result.reply;
    };
    // The logo gets its own wording function, so its value is described by a word and not by a
    // data URL of many thousand characters.
    edit_.describe({{QStringLiteral("logo_data"), quendal::tr("Logo"),
                     [](const QJsonValue& v) { return v.toString().isEmpty() ? quendal::tr("kein Logo") : quendal::tr("Logo"); }},
                    {QStringLiteral("primary_color"), quendal::tr("Hauptfarbe")},
                    {QStringLiteral("secondary_color"), quendal::tr("Zweitfarbe")}});
    saving_ = true;
    save_->setEnabled(false);
    const QJsonObject now{{QStringLiteral("logo_data"), logo_},
                          {QStringLiteral("primary_color"), primary_->value()},
                          {QStringLiteral("secondary_color"), secondary_->value()}};
    // saving_ is reset first, whatever the outcome, or the dialog could no longer be cancelled or
    // saved again. save_finished goes out for each outcome and before accept(), so listeners hear
    // of it while the dialog is still open.
    edit_.save_async(this, now, route, {}, [this, said](const edit::Outcome& out) {
        saving_ = false;
        save_->setEnabled(available_);
        // Nothing to write counts as success too: the look is already as wanted, so the dialog
        // closes.
        const bool saved = out.result == edit::Result::Saved || out.result == edit::Result::Unchanged;
        Q_EMIT save_finished(saved);
        if (saved) {
            accept();
        } else if (out.result == edit::Result::Reload) {
            // The logo is set before the colours because their changed signal already triggers
            // refresh(), which draws logo_. Opening edit_ on the same record makes it the new
            // basis, so the next save compares with what was just loaded.
            logo_ = text_of(out.record, "logo_data");
            primary_->setValue(valid_color(out.record.value(QLatin1String("primary_color"))), true);
            secondary_->setValue(valid_color(out.record.value(QLatin1String("secondary_color"))), true);
            edit_.open(out.record, out.record);
            refresh();
        } else if (out.result == edit::Result::Failed) {
            // `said` is still empty if the save failed before the write ran, for example while
            // reading the look again; the reply's own error is shown then.
            error_->setText(said->isEmpty() ? out.reply.error() : *said);
        } else if (out.result == edit::Result::Unknown) {
            error_->setText(out.reply.error());
        }
        // Otherwise the dialog keeps what was chosen.
    });
}

// Cancel, Escape and the window's close button all end up here. accept() does not pass through, so
// a successful save can still close the dialog.
void PraxisBrandingDialog::reject()
{
    // Not while the save is out: its answer says whether the look changed.
    if (!saving_)
        QDialog::reject();
}

} // namespace quendal::forms
