/*
 * Edits the logo, colours and practice name of one online form on top of the practice's look. User
 * input goes into the own_ members or the name input, apply_look() copies these into form_ and
 * calls the changed hook, and show_colors() and show_logo() repaint the tab. show_logo() takes the
 * logo back out of form_, so a new or removed logo has to be applied before it is shown. The
 * practice look comes from the cache at construction, later through set_practice() or from the
 * practice dialog. The two _touched flags keep such late arrivals from overwriting what the user
 * has entered.
 */
#include "forms/branding/branding_tab.h"

#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/ui/dialogs.h"
#include "core/ui/load_slot.h"
#include "forms/branding/branding_colors.h"
#include "forms/branding/branding_dialogs.h"
#include "forms/branding/branding_parts.h"
#include "forms/look/branding.h"

#include <QCheckBox>
#include <QDir>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace quendal::forms {
namespace {

using branding_parts::kRole;
using branding_parts::label;
using branding_parts::text_of;

} // namespace

// Fills the inputs first and connects their signals afterwards, so that building the tab neither
// marks anything as touched nor writes the form. `form` is kept as a reference: the tab works on
// the caller's object, not on a copy.
BrandingTab::BrandingTab(QJsonObject& form, bool use_server, Hooks hooks, QWidget* parent)
    : QWidget(parent), form_(form), hooks_(std::move(hooks))
{
    const QJsonValue b = form_.value(QLatin1String("branding"));
    const QJsonObject branding = b.toObject();
    own_logo_ = text_of(branding, "logo_path");
    // Without a cached look, practice_ keeps its defaults and practice_known_ stays false, which
    // show_colors() tells by the loading text.
    if (const std::optional<PraxisLook> cached = praxis_branding_cached()) {
        practice_ = *cached;
        practice_known_ = true;
    }
    // Needs practice_ as set just above, since missing own colours are taken from its look.
    take_fallback_colors();

    auto* col = new QVBoxLayout(this);
    col->addWidget(label(quendal::tr("Kopf des Online-Formulars. Ohne eigene Angaben gilt die Gestaltung der Praxis "
                                     "(für alle Formulare)."),
                         "hint"));
    auto* praxis = new QPushButton(quendal::tr("Praxis-Gestaltung bearbeiten …"));
    praxis->setObjectName(QStringLiteral("edit_praxis_look"));
    praxis->setToolTip(quendal::tr("Logo und Farben für alle Formulare der Praxis"));
    col->addWidget(praxis);

    col->addWidget(label(quendal::tr("Praxisname")));
    Q_UNUSED(use_server);
    name_ = new QLineEdit(text_of(branding, "praxis_name"));
    name_->setObjectName(QStringLiteral("branding_praxis_name"));
    name_->setPlaceholderText(quendal::tr("z. B. Praxis Dr. med. Mustermann"));
    col->addWidget(name_);

    col->addWidget(label(quendal::tr("Logo")));
    auto* logo_row = new QHBoxLayout;
    thumb_ = new QLabel;
    thumb_->setObjectName(QStringLiteral("branding_logo_thumb"));
    thumb_->setFixedSize(64, 44);
    thumb_->setAlignment(Qt::AlignCenter);
    logo_line_ = label(QString(), "hint");
    logo_line_->setObjectName(QStringLiteral("branding_logo_line"));
    auto* choose = new QPushButton(quendal::tr("Wählen …"));
    choose->setObjectName(QStringLiteral("branding_choose_logo"));
    remove_logo_ = new QPushButton(QStringLiteral("✕"));
    remove_logo_->setObjectName(QStringLiteral("branding_remove_logo"));
    remove_logo_->setProperty(kRole, QStringLiteral("danger"));
    remove_logo_->setToolTip(quendal::tr("Eigenes Logo entfernen (dann gilt das Praxis-Logo)"));
    remove_logo_->setAccessibleName(remove_logo_->toolTip());
    logo_row->addWidget(thumb_);
    logo_row->addWidget(logo_line_, 1);
    logo_row->addWidget(choose);
    logo_row->addWidget(remove_logo_);
    col->addLayout(logo_row);

    col->addWidget(label(quendal::tr("Farben")));
    own_box_ = new QCheckBox(quendal::tr("Eigene Farben für dieses Formular"));
    own_box_->setObjectName(QStringLiteral("branding_own_colors"));
    // Set before `toggled` is connected further down. Otherwise a form with own colours would run
    // own_colors_toggled() while opening and be written without a change by the user.
    own_box_->setChecked(form_has_own_colors(b));
    col->addWidget(own_box_);
    auto* grid = new QGridLayout;
    primary_ = new ColorField;
    primary_->setObjectName(QStringLiteral("branding_primary"));
    secondary_ = new ColorField;
    secondary_->setObjectName(QStringLiteral("branding_secondary"));
    grid->addWidget(label(quendal::tr("Haupt")), 0, 0);
    grid->addWidget(primary_, 0, 1);
    grid->addWidget(label(quendal::tr("Verlauf")), 1, 0);
    grid->addWidget(secondary_, 1, 1);
    col->addLayout(grid);
    color_hint_ = label(QString(), "hint");
    color_hint_->setObjectName(QStringLiteral("branding_color_hint"));
    col->addWidget(color_hint_);
    suggest_ = new QPushButton(quendal::tr("🎨  Von Webseite oder Logo übernehmen …"));
    suggest_->setObjectName(QStringLiteral("branding_suggest"));
    col->addWidget(suggest_);
    col->addStretch(1);

    connect(praxis, &QPushButton::clicked, this, &BrandingTab::edit_praxis_look);
    // textEdited comes from typing only, unlike textChanged, so the setText() in
    // set_practice_name() does not count as the user's input.
    connect(name_, &QLineEdit::textEdited, this, [this] {
        name_touched_ = true;
        apply_look();
    });
    connect(choose, &QPushButton::clicked, this, &BrandingTab::choose_logo);
    connect(remove_logo_, &QPushButton::clicked, this, &BrandingTab::remove_logo);
    connect(own_box_, &QCheckBox::toggled, this, &BrandingTab::own_colors_toggled);
    connect(primary_, &ColorField::changed, this, [this](const QString& v) { color_edited(true, v); });
    connect(secondary_, &ColorField::changed, this, [this](const QString& v) { color_edited(false, v); });
    connect(suggest_, &QPushButton::clicked, this, &BrandingTab::suggest_colors);

    show_colors();
    show_logo();
}

// Each colour falls back by itself: with a valid main colour and an invalid gradient colour, the
// first stays as the form has it and only the second is taken from effective_branding().
void BrandingTab::take_fallback_colors()
{
    // An own colour that is no colour shows what the preview and the export
    // use in its place (the practice's, else the standard colour).
    const QJsonValue b = form_.value(QLatin1String("branding"));
    const QJsonObject branding = b.toObject();
    const QJsonObject shown = effective_branding(b, practice_.look);
    own_primary_ = valid_color(branding.value(QLatin1String("primary_color")));
    if (own_primary_.isEmpty())
        own_primary_ = shown.value(QLatin1String("primary_color")).toString();
    own_secondary_ = valid_color(branding.value(QLatin1String("secondary_color")));
    if (own_secondary_.isEmpty())
        own_secondary_ = shown.value(QLatin1String("secondary_color")).toString();
}

// Takes a look that was read after the tab was built. Own colours are worked out again only while
// the user has not touched them; after that the new look changes just what is shown as the
// practice's.
void BrandingTab::set_practice(const PraxisLook& look)
{
    practice_ = look;
    practice_known_ = true;
    if (!colors_touched_)
        take_fallback_colors();
    show_colors();
    show_logo();
}

void BrandingTab::set_practice_name(const QString& name)
{
    // The name from the settings is only a default: it gives way to anything typed, including an
    // input the user has emptied again, and to a name the form already carries.
    if (name_touched_ || !name_->text().isEmpty() || name.isEmpty())
        return;
    name_->setText(name);
    // A look applied before the name came carries the empty one.
    if (form_.value(QLatin1String("branding")).toObject().contains(QLatin1String("praxis_name")))
        apply_look();
}

void BrandingTab::show_colors()
{
    // A form that already has own colours can be switched off even before the practice look is
    // there, hence the `|| own` for the tick below.
    const bool own = own_box_->isChecked();
    // Starting own colours takes the practice's: not before they are known.
    own_box_->setEnabled(practice_known_ || own);
    if (own) {
        primary_->setValue(own_primary_);
        secondary_->setValue(own_secondary_);
        color_hint_->setText(quendal::tr("Gilt nur für dieses Formular."));
    } else {
        // An empty branding object leaves nothing of the form's own, so the result is the
        // practice's colours or the standard ones.
        const QJsonObject practice = effective_branding(QJsonObject(), practice_.look);
        primary_->setValue(practice.value(QLatin1String("primary_color")).toString());
        secondary_->setValue(practice.value(QLatin1String("secondary_color")).toString());
        // Asks practice_known_ first, because practice_.available says nothing as long as no look
        // has arrived.
        color_hint_->setText(!practice_known_        ? LoadSlot::loading_text()
                             : practice_.available ? quendal::tr("Es gelten die Farben der Praxis.")
                                                   : quendal::tr("Es gelten die Standardfarben."));
    }
    // While the practice's colours apply, the fields only display them; editing and suggestions
    // need own colours.
    primary_->setEnabled(own);
    secondary_->setEnabled(own);
    suggest_->setEnabled(own);
}

// Reads the logo in effect from form_, not from own_logo_, so apply_look() has to run before it
// after a change. The image and the line are decided apart: a logo that is set but cannot be
// displayed gives the dash next to the line naming its origin.
void BrandingTab::show_logo()
{
    const QJsonObject look = effective_branding(form_.value(QLatin1String("branding")), practice_.look);
    const QString logo = look.value(QLatin1String("logo")).toString();
    // 60 × 40 leaves 2 pixels on each side within the 64 × 44 thumbnail.
    const QPixmap pix = display_image(logo, QSize(60, 40));
    if (pix.isNull()) {
        thumb_->setPixmap(QPixmap());
        thumb_->setText(QStringLiteral("—"));
    } else {
        thumb_->setPixmap(pix);
    }
    if (logo.isEmpty())
        logo_line_->setText(quendal::tr("Kein Logo"));
    else if (look.value(QLatin1String("logo_is_praxis")).toBool())
        logo_line_->setText(quendal::tr("Praxis-Logo (für alle Formulare)"));
    else
        logo_line_->setText(quendal::tr("Eigenes Logo"));
    // Depends on the form's own logo, not on the shown one: a practice logo cannot be removed from
    // here.
    remove_logo_->setVisible(!own_logo_.isEmpty());
}

// Switching on starts from the practice's colours unless the form already holds own ones, so the
// look does not jump at the tick. Switching off leaves the own_ members alone and lets
// apply_look() take the colours out of the form.
void BrandingTab::own_colors_toggled(bool on)
{
    colors_touched_ = true;
    if (on && !form_has_own_colors(form_.value(QLatin1String("branding")))) {
        const QJsonObject practice = effective_branding(QJsonObject(), practice_.look);
        own_primary_ = practice.value(QLatin1String("primary_color")).toString();
        own_secondary_ = practice.value(QLatin1String("secondary_color")).toString();
    }
    show_colors();
    apply_look();
}

void BrandingTab::color_edited(bool primary, const QString& value)
{
    // Without own colours the fields mirror the practice's, and such a value must not end up in
    // the form.
    if (!own_box_->isChecked())
        return;
    const QString v = valid_color(value);
    if (v.isEmpty())
        return; // keeps the previous colour
    (primary ? own_primary_ : own_secondary_) = v;
    colors_touched_ = true;
    apply_look();
}

// The one place that writes the form. It starts from the present branding object, so keys it does
// not know survive, and it removes what is not the form's own instead of storing it empty: a
// missing key is what lets the practice's value through.
void BrandingTab::apply_look()
{
    const QJsonValue b = form_.value(QLatin1String("branding"));
    QJsonObject branding = b.isObject() ? b.toObject() : QJsonObject();
    // Written even when empty; set_practice_name() takes the key's presence as the sign that a
    // look was applied before the name came.
    branding.insert(QStringLiteral("praxis_name"), name_->text());
    if (!own_logo_.isEmpty())
        branding.insert(QStringLiteral("logo_path"), own_logo_);
    else
        branding.remove(QStringLiteral("logo_path"));
    if (own_box_->isChecked()) {
        branding.insert(QStringLiteral("primary_color"), own_primary_);
        branding.insert(QStringLiteral("secondary_color"), own_secondary_);
        branding.insert(QStringLiteral("own_colors"), true);
    } else {
        branding.remove(QStringLiteral("primary_color"));
        branding.remove(QStringLiteral("secondary_color"));
        branding.remove(QStringLiteral("own_colors"));
    }
    // toObject() gave a copy, so the changed object has to be put back before the hook lets the
    // editor read it.
    form_.insert(QStringLiteral("branding"), branding);
    if (hooks_.changed)
        hooks_.changed();
}

void BrandingTab::choose_logo()
{
    const QString file = dialogs::open_file(this, quendal::tr("Logo wählen"), QDir::homePath(), logo_filter());
    if (file.isEmpty())
        return;
    const LogoFile got = image_file_to_data_url(file);
    // A file that cannot be used leaves the former logo in place; own_logo_ is replaced only after
    // this check.
    if (!got.ok()) {
        msg::error(this, quendal::tr("Logo konnte nicht geladen werden: {0}").replace(QStringLiteral("{0}"), got.error),
                   quendal::tr("Fehler"));
        return;
    }
    own_logo_ = got.data_url;
    apply_look();
    show_logo();
}

void BrandingTab::remove_logo()
{
    // With own_logo_ empty, apply_look() drops logo_path, and show_logo() then finds the
    // practice's logo or none.
    own_logo_.clear();
    apply_look();
    show_logo();
}

void BrandingTab::suggest_colors()
{
    // Offers the logo in effect, so colours can be drawn from the practice's logo when the form
    // has none of its own.
    const QString logo =
        effective_branding(form_.value(QLatin1String("branding")), practice_.look).value(QLatin1String("logo")).toString();
    ColorSuggestDialog dialog(this, logo, own_primary_, own_secondary_, name_->text());
    if (dialogs::run_modal(&dialog) != QDialog::Accepted)
        return;
    // Both colours are taken together and only on acceptance; a cancelled dialog leaves the form
    // untouched.
    own_primary_ = dialog.primary();
    own_secondary_ = dialog.secondary();
    colors_touched_ = true;
    show_colors();
    apply_look();
}

// Changes the practice's look, not this form: form_ is not written, so the refresh hook is called
// instead of the changed one.
void BrandingTab::edit_praxis_look()
{
    PraxisBrandingDialog dialog(this);
    if (dialogs::run_modal(&dialog) != QDialog::Accepted)
        return;
    if (hooks_.status)
        hooks_.status(quendal::tr("Gestaltung der Praxis gespeichert – gilt für alle Formulare ohne eigene Angaben"));
    // The save made the server's answer the cached look.
    if (const std::optional<PraxisLook> saved = praxis_branding_cached()) {
        practice_ = *saved;
        practice_known_ = true;
    }
    show_colors();
    show_logo();
    if (hooks_.refresh)
        hooks_.refresh();
}

} // namespace quendal::forms
