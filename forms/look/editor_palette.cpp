/*
 * Supplies the form editor's colours for light and dark mode and the Qt style sheet made from
 * them. One table of roles feeds both: _editor_colors copies one of its two colour columns into a
 * palette, and _editor_stylesheet_for walks the same table to replace each %role% mark in a
 * template with the palette's colour. The check mark and the combo box arrow come from compiled-in
 * resources, which have to be registered before a path to them is tested or used.
 */
#include "forms/look/editor_palette.h"

#include "core/shell/appearance.h"

#include <QFile>

#include <array>

// Outside any namespace, as Q_INIT_RESOURCE requires.
static void init_form_look_resources()
{
    // The argument has to match the base name of the .qrc file. The explicit call matters when the
    // resources sit in a static library, where the linker may otherwise drop their registration.
    Q_INIT_RESOURCE(form_look);
}

namespace quendal::forms {
namespace {

// The name serves twice: as the key in the palette and, between percent signs, as the mark in the
// style sheet. Renaming a role means changing both uses.
struct Role {
    const char* name;
    const char* light;
    const char* dark;
};

// The size must follow the number of rows. A row too many does not compile, but a row too few
// leaves an entry of null pointers that the loops over this table would still read.
constexpr std::array<Role, 21> kRoles{{
    {"bg", "#f2f3f5", "#1c1c1e"},
    {"panel", "#ffffff", "#2a2a2c"},
    {"canvas", "#e9ebef", "#232325"},
    {"paper", "#ffffff", "#2f2f31"},
    {"text", "#1f2328", "#e8e8ea"},
    {"text2", "#6b7280", "#a1a1a6"},
    {"border", "#e1e4e8", "#3a3a3c"},
    {"border_strong", "#c8cdd4", "#55555a"},
    {"input_bg", "#ffffff", "#333336"},
    {"hover", "#f3f4f6", "#3a3a3d"},
    {"accent", "#2563eb", "#3b82f6"},
    {"accent_hover", "#1d4ed8", "#60a5fa"},
    {"accent_soft", "#e8f0fe", "#1f3350"},
    {"accent_text", "#1d4ed8", "#93c5fd"},
    {"danger", "#dc2626", "#f87171"},
    {"danger_soft", "#fdecec", "#4a2626"},
    {"ai", "#6d28d9", "#c4b5fd"},
    {"ai_border", "#c4b5fd", "#8b5cf6"},
    {"ai_soft", "#f5f0ff", "#352a55"},
    {"ok", "#16a34a", "#4ade80"},
    {"warn", "#d97706", "#fbbf24"},
}};

void ensure_resources()
{
    // A function-local static runs its initialiser once, even when several threads arrive
    // together, so every function that hands out a resource path can call this freely.
    static const bool done = [] {
        init_form_look_resources();
        return true;
    }();
    (void)done;
}

} // namespace

EditorPalette _editor_colors(bool dark)
{
    EditorPalette p;
    for (const Role& r : kRoles)
        p.insert(QLatin1String(r.name), QLatin1String(dark ? r.dark : r.light));
    return p;
}

// Reads the mode at the time of the call. The palette is a copy of the colours, so after a switch
// between light and dark the caller needs a new one and a new style sheet.
EditorPalette _editor_colors()
{
    return _editor_colors(appearance::is_dark());
}

QString editor_check_image()
{
    ensure_resources();
    return QStringLiteral(":/quendal/forms/check.svg");
}

QString editor_arrow_image(const QString& color)
{
    ensure_resources();
    QString hex = color.trimmed().toLower();
    if (hex.startsWith(QLatin1Char('#')))
        hex.remove(0, 1);
    // The arrow's colour is part of its file name, as a style sheet cannot recolour an image:
    // "#6B7280" and "6b7280" both look for arrow_6b7280.svg. A colour without such a file gives an
    // empty path.
    const QString path = QStringLiteral(":/quendal/forms/arrow_%1.svg").arg(hex);
    return QFile::exists(path) ? path : QString();
}

QString _editor_stylesheet_for(const EditorPalette& palette)
{
    // A role the palette lacks shows as mid grey instead of leaving its mark in the sheet, which
    // would make that declaration invalid.
    auto c = [&](const char* role) { return palette.value(QLatin1String(role), QStringLiteral("#888888")); };
    // The arrow follows text2, so a new value for that role in kRoles needs an arrow file of the
    // same colour, or the sheet gets no arrow rule.
    const QString arrow = editor_arrow_image(c("text2"));
    // The selectors in brackets test dynamic properties, so a widget gets its look by setting
    // "role". Qt does not restyle by itself when such a property changes later, as "hover" on a
    // field_card does; the widget must be polished again. A rule with a role is more specific and
    // beats the plain QPushButton rule even where it stands earlier. The radio indicator's radius
    // is half its outer size: 14 px plus two 1 px borders is 16, so 8.
    QString css = QStringLiteral(R"(
QDialog, QMainWindow, QWidget#editor_root { background: %bg%; color: %text%; }
QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }
QLabel { color: %text%; background: transparent; }
QFrame[role="card"] { background: %panel%; border: 1px solid %border%; border-radius: 10px; }
QLabel[role="card_title"], QPushButton[role="card_title"] { color: %text2%; font-weight: 600; letter-spacing: 0.5px; }
QPushButton[role="card_title"] { background: transparent; border: none; text-align: left; padding: 0; }
QLabel[role="hint"] { color: %text2%; }
QLabel[role="error"], QLabel[role="required"] { color: %danger%; }
QLabel[role="card_label"] { font-weight: 600; }
QLabel[role="note"] { color: %ai%; background: %ai_soft%; border: 1px solid %ai_border%; border-radius: 6px; padding: 6px; }
QLabel[role="badge"] { color: %text2%; background: %hover%; border-radius: 8px; padding: 1px 6px; }
QLabel[role="badge_ai"] { color: %ai%; background: %ai_soft%; border: 1px solid %ai_border%; border-radius: 8px; padding: 1px 6px; }
QLineEdit, QPlainTextEdit, QTextEdit, QComboBox, QSpinBox {
    background: %input_bg%; color: %text%; border: 1px solid %border_strong%; border-radius: 6px; padding: 4px 6px;
    selection-background-color: %accent_soft%; selection-color: %text%; }
QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus, QComboBox:focus, QSpinBox:focus { border: 1px solid %accent%; }
QLineEdit:disabled, QPlainTextEdit:disabled, QComboBox:disabled, QSpinBox:disabled { color: %text2%; background: %hover%; }
QComboBox::drop-down { border: none; width: 22px; }
QComboBox QAbstractItemView { background: %input_bg%; color: %text%; selection-background-color: %accent_soft%; selection-color: %text%; }
QCheckBox, QRadioButton { color: %text%; background: transparent; }
QCheckBox::indicator { width: 16px; height: 16px; border: 1px solid %border_strong%; border-radius: 4px; background: %input_bg%; }
QCheckBox::indicator:checked { background: %accent%; border-color: %accent%; image: url(%check%); }
QRadioButton::indicator { width: 14px; height: 14px; border: 1px solid %border_strong%; border-radius: 8px; background: %input_bg%; }
QRadioButton::indicator:checked { border-color: %accent%;
    background: qradialgradient(cx:0.5, cy:0.5, radius:0.5, fx:0.5, fy:0.5, stop:0 %input_bg%, stop:0.4 %input_bg%, stop:0.5 %accent%, stop:1 %accent%); }
QRadioButton::indicator:disabled { background: %hover%; }
QPushButton { background: %panel%; color: %text%; border: 1px solid %border_strong%; border-radius: 6px; padding: 6px 12px; }
QPushButton:hover { background: %hover%; }
QPushButton:disabled { color: %text2%; }
QPushButton[role="primary"] { background: %accent%; color: #ffffff; border: 1px solid %accent%; }
QPushButton[role="primary"]:hover { background: %accent_hover%; border-color: %accent_hover%; }
QPushButton[role="danger"] { color: %danger%; border-color: %danger%; background: %panel%; }
QPushButton[role="danger"]:hover { background: %danger_soft%; }
QPushButton[role="ai"] { color: %ai%; background: %ai_soft%; border: 1px solid %ai_border%; }
QPushButton[role="ai"]::menu-indicator { image: none; width: 0px; }
QToolButton { background: transparent; color: %text2%; border: 1px solid transparent; border-radius: 5px; padding: 2px 5px; }
QToolButton:hover { background: %hover%; color: %text%; border-color: %border%; }
QToolButton[role="danger"] { color: %danger%; }
QToolButton[role="danger"]:hover { background: %danger_soft%; }
QTabWidget::pane { border: 1px solid %border%; background: %panel%; }
QTabBar::tab { background: transparent; color: %text2%; padding: 6px 12px; }
QTabBar::tab:selected { color: %accent_text%; border-bottom: 2px solid %accent%; }
QListWidget { background: %input_bg%; color: %text%; border: 1px solid %border%; border-radius: 6px; }
QListWidget::item:selected { background: %accent_soft%; color: %text%; }
QWidget[role="canvas"] { background: %canvas%; }
QFrame[role="paper"] { background: %paper%; border: 1px solid %border%; border-radius: 12px; }
QFrame[role="field_card"] { background: %paper%; border: 1px solid %border%; border-radius: 8px; }
QFrame[role="field_card"][hover="true"] { border-color: %accent%; background: %hover%; }
QFrame[role="block_card"] { background: %paper%; border: 1px solid %border%; border-left: 4px solid %accent%; border-radius: 8px; }
QFrame[role="mock"] { background: %hover%; border: 1px solid %border_strong%; border-radius: 6px; }
QFrame[role="dashed"] { background: transparent; border: 1px dashed %border_strong%; border-radius: 8px; }
QFrame[role="rule"] { background: %border_strong%; border: none; }
QLabel[role="textblock"] { background: %hover%; border-left: 3px solid %accent%; color: %text%; }
)");
    // The closing percent sign keeps names with a common start apart: in light mode %border%
    // becomes "#e1e4e8" while %border_strong% stays whole for its own turn. Keys of the palette
    // that are not in kRoles are ignored.
    for (const Role& r : kRoles)
        css.replace(QLatin1Char('%') + QLatin1String(r.name) + QLatin1Char('%'), c(r.name));
    // Not a role but a resource path, so the loop above leaves this mark in place.
    css.replace(QStringLiteral("%check%"), editor_check_image());
    // Added only when there is a file to point at, so the sheet never names an arrow image that
    // does not exist.
    if (!arrow.isEmpty())
        css += QStringLiteral("QComboBox::down-arrow { image: url(%1); width: 12px; height: 12px; }\n").arg(arrow);
    return css;
}

} // namespace quendal::forms
