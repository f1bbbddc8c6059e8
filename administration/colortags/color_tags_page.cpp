/*
 * Shows the colour tags from the server as a list of painted cards and lets the user create, edit
 * and delete them. load_tags fetches the list on a worker, display_tags passes it to TagModel, and
 * TagCardDelegate paints the rows and turns clicks on the painted buttons into signals. The page
 * answers these through queued calls that open a ColorTagDialog or ask before deleting. A dialog
 * is told how to write through set_creation or set_route before it runs. Successful writes reload
 * the list, and outcomes are announced with write_finished.
 */
#include "administration/colortags/color_tags_page.h"

#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/net/direct_api.h"
#include "core/net/servcon.h"
#include "core/process/logging.h"
#include "core/shell/appearance.h"
#include "core/ui/confirmed_save.h"
#include "core/ui/dialogs.h"
#include "patient/colortag/colortag.h"
#include "core/ui/failure_label.h"
#include "core/ui/labels.h"

#include <QAbstractItemView>
#include <QFrame>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

namespace quendal {

namespace {

const Logger& color_tags_page_log()
{
    static const Logger l("quendal.colortags");
    return l;
}

} // namespace

namespace color_tags {

// The order here is the order of the buttons in the dialog, eight to a row, and the chosen string
// is stored unchanged as the tag's icon.
const QStringList& emoji_table()
{
    // Five of them carry the variation selector U+FE0F, kept as typed.
    static const QStringList table = {
        QStringLiteral("🔴"), QStringLiteral("🟠"), QStringLiteral("🟡"), QStringLiteral("🟢"), QStringLiteral("🔵"), QStringLiteral("🟣"), QStringLiteral("⚪"), QStringLiteral("⚫"),
        QStringLiteral("❤️"), QStringLiteral("🧡"), QStringLiteral("💛"), QStringLiteral("💚"), QStringLiteral("💙"), QStringLiteral("💜"), QStringLiteral("✅"), QStringLiteral("❌"),
        QStringLiteral("⚠️"), QStringLiteral("📋"), QStringLiteral("📌"), QStringLiteral("⭐"), QStringLiteral("🔥"), QStringLiteral("💊"), QStringLiteral("🏥"), QStringLiteral("💉"),
        QStringLiteral("🩺"), QStringLiteral("📄"), QStringLiteral("📎"), QStringLiteral("🔬"), QStringLiteral("🧪"), QStringLiteral("🩻"), QStringLiteral("⏳"), QStringLiteral("✉️"),
        QStringLiteral("📧"), QStringLiteral("🔔"), QStringLiteral("🏷️"), QStringLiteral("📁"), QStringLiteral("🗂️"), QStringLiteral("📝"),
    };
    return table;
}

// Accepts whole JSON numbers only: 3 and 3.0 give 3, while 2.5, the string "3" and a missing value
// give 0. toInteger() falls back to 0 for a fraction, so the comparison fails for 2.5.
int sort_order_of(const QJsonValue& value)
{
    if (value.isDouble() && value.toDouble() == double(value.toInteger()))
        return int(value.toInteger());
    return 0;
}

// The whole text must be a number that fits an int: " 12 " gives 12; "12a", an empty field or an
// overflow gives 0.
int sort_order_typed(const QString& text)
{
    bool ok = false;
    const int n = text.trimmed().toInt(&ok);
    return ok ? n : 0;
}

// The values are positional, so they must follow the field order of Palette; a field inserted
// there shifts the colours here without an error.
Palette palette(bool dark)
{
    if (dark)
        return {"#2d2d2d", "#3a3a3a", "#e0e0e0", "#9e9e9e", "#4a4a4a", "#3a3a3a", "#4a4a4a", "#c0392b", "#e74c3c"};
    return {"#ffffff", "#fafafa", "#2c2c2c", "#757575", "#e0e0e0", "#f0f0f0", "#e5e5e5", "#e74c3c", "#c0392b"};
}

} // namespace color_tags

// ---- dialog ----

ColorTagDialog::ColorTagDialog(QWidget* parent, const QJsonObject& tag) : unsaved::InputDialog(parent)
{
    // An empty tag means a new one; title, starting colour and the fields below follow from that.
    const bool editing = !tag.isEmpty();
    setWindowTitle(editing ? quendal::tr("Farbtag bearbeiten") : quendal::tr("Neuer Farbtag"));
    setModal(true);
    setMinimumWidth(450);
    // A stored colour passes safe_color because it later goes into a style sheet; a new tag starts
    // with grey.
    color_ = editing ? colortag::safe_color(tag.value(QStringLiteral("color"))) : QStringLiteral("#888888");
    icon_ = tag.value(QStringLiteral("icon")).toString();

    auto* outer = new QVBoxLayout(this);
    outer->addWidget(new QLabel(quendal::tr("Name"), this));
    name_ = new QLineEdit(tag.value(QStringLiteral("name")).toString(), this);
    name_->setPlaceholderText(quendal::tr("z.B. Dringend, Befund, Erledigt..."));
    outer->addWidget(name_);

    outer->addWidget(new QLabel(quendal::tr("Farbe"), this));
    auto* colour_row = new QHBoxLayout();
    dot_ = new QLabel(QStringLiteral("●"), this);
    code_ = plain_label(QString(), this);
    auto* choose = new QPushButton(quendal::tr("Farbe wählen..."), this);
    connect(choose, &QPushButton::clicked, this, &ColorTagDialog::choose_color);
    colour_row->addWidget(dot_);
    colour_row->addWidget(code_);
    colour_row->addStretch();
    colour_row->addWidget(choose);
    outer->addLayout(colour_row);

    outer->addWidget(new QLabel(quendal::tr("Icon (Emoji)"), this));
    auto* grid = new QGridLayout();
    const QStringList& emojis = color_tags::emoji_table();
    for (int i = 0; i < emojis.size(); ++i) {
        auto* b = new QPushButton(emojis.at(i), this);
        b->setFixedSize(40, 40);
        b->setAccessibleName(emojis.at(i));
        // The handler keeps its own copy of the string, since i has moved on by the time of a
        // click.
        const QString e = emojis.at(i);
        connect(b, &QPushButton::clicked, this, [this, e] { select_emoji(e); });
        // Eight columns: the last of the 38 entries, index 37, lands in row 4, column 5.
        grid->addWidget(b, i / 8, i % 8);
        emoji_buttons_.append(b);
    }
    outer->addLayout(grid);
    auto* chosen_row = new QHBoxLayout();
    chosen_row->addWidget(new QLabel(quendal::tr("Gewählt:"), this));
    chosen_ = plain_label(QString(), this);
    chosen_row->addWidget(chosen_);
    chosen_row->addStretch();
    remove_icon_ = new QPushButton(quendal::tr("Icon entfernen"), this);
    // The empty string stands for "no icon"; get_data sends it as null.
    connect(remove_icon_, &QPushButton::clicked, this, [this] { select_emoji(QString()); });
    chosen_row->addWidget(remove_icon_);
    outer->addLayout(chosen_row);

    outer->addWidget(new QLabel(quendal::tr("Sortierung"), this));
    sort_ = new QLineEdit(QString::number(color_tags::sort_order_of(tag.value(QStringLiteral("sort_order")))), this);
    sort_->setFixedWidth(100);
    outer->addWidget(sort_);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    auto* cancel = new QPushButton(quendal::tr("Abbrechen"), this);
    save_ = new QPushButton(quendal::tr("Speichern"), this);
    save_->setDefault(true);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(save_, &QPushButton::clicked, this, &ColorTagDialog::validate_and_accept);
    buttons->addWidget(cancel);
    buttons->addWidget(save_);
    outer->addLayout(buttons);

    // Both calls write to labels, so they need the widgets built above. watch_user_edits comes
    // last, when the fields exist and hold their starting values.
    show_color();
    select_emoji(icon_);
    watch_user_edits();
}

void ColorTagDialog::show_color()
{
    // The colour becomes part of style sheet text, hence safe_color here too, while the label
    // beside it shows color_ as it is.
    dot_->setStyleSheet(QStringLiteral("font-size: 32px; color: %1;").arg(colortag::safe_color(color_)));
    code_->setText(color_);
}

void ColorTagDialog::choose_color()
{
    const QColor chosen = dialogs::choose_color(this, QColor(color_), QStringLiteral("Farbe wählen"));
    // An invalid colour means nothing was chosen, and the old one stays.
    if (!chosen.isValid())
        return;
    // HexRgb gives "#rrggbb" and drops any alpha.
    color_ = chosen.name(QColor::HexRgb);
    show_color();
}

// Keeps icon_ and the label in step. get_data reads icon_, so the "(keins)" shown for an empty
// icon is not stored.
void ColorTagDialog::select_emoji(const QString& emoji)
{
    icon_ = emoji;
    chosen_->setText(emoji.isEmpty() ? QStringLiteral("(keins)") : emoji);
}

// Runs on save and takes one of three ways after the name check. Without make_ the dialog just
// closes and the caller reads get_data; with a route the existing tag is changed; otherwise make_
// creates a new one. In the last two the dialog stays in charge while the write runs.
void ColorTagDialog::validate_and_accept()
{
    if (name_->text().trimmed().isEmpty()) {
        msg::warning(this, quendal::tr("Bitte geben Sie einen Namen ein."), quendal::tr("Validierung"));
        return;
    }
    if (!make_) {
        accept();
        return;
    }
    // Another save while a write is running must not send the tag twice.
    if (saving_)
        return;
    // Tested before make_ is called, because set_route fills make_ with a mere placeholder.
    if (route_) {
        const edit::Fields fields{{QStringLiteral("name"), quendal::tr("Name")},
                                  {QStringLiteral("color"), quendal::tr("Farbe")},
                                  {QStringLiteral("icon"), quendal::tr("Icon")},
                                  {QStringLiteral("sort_order"), quendal::tr("Sortierung")}};
        dialogs::accept_when_edited(
            this, edit_, get_data(), *route_, fields,
            [this](bool busy) {
                saving_ = busy;
                save_->setEnabled(!busy);
            },
            [this](const QJsonObject& stored) {
                // The stored record goes into the fields first and edit_ is reopened afterwards.
                // In the other order get_data() would still return the user's old input as the new
                // starting point.
                show_tag(stored);
                edit_.open(stored, get_data());
            },
            [this](const servcon::ApiReply& reply) {
                if (failed_)
                    failed_(reply);
            });
        return;
    }
    dialogs::accept_when_created(
        this, make_(get_data()),
        [this](bool busy) {
            // saving_ blocks reject() and a second save; the disabled button shows the same state
            // to the user.
            saving_ = busy;
            save_->setEnabled(!busy);
        },
        [this](const servcon::ApiReply& reply) {
            if (failed_)
                failed_(reply);
        });
}

// With make set, saving writes to the server instead of just closing, so this has to be called
// before the dialog runs.
void ColorTagDialog::set_creation(Make make, Failed failed)
{
    make_ = std::move(make);
    failed_ = std::move(failed);
}

// Switches the dialog to changing an existing tag. It expects the same tag the constructor got,
// because edit_ is opened with that record and the values now in the fields.
void ColorTagDialog::set_route(const edit::Route& route, const QJsonObject& tag, Failed failed)
{
    route_ = route;
    // make_ has to be non-empty, or validate_and_accept would close the dialog without writing.
    make_ = [](const QJsonObject&) { return edit::Creation{}; }; // the route writes
    failed_ = std::move(failed);
    edit_.open(tag, get_data());
}

// Fills the fields the way the constructor does, so a new field has to be added in both places and
// in get_data.
void ColorTagDialog::show_tag(const QJsonObject& tag)
{
    color_ = colortag::safe_color(tag.value(QStringLiteral("color")));
    show_color();
    select_emoji(tag.value(QStringLiteral("icon")).toString());
    name_->setText(tag.value(QStringLiteral("name")).toString());
    sort_->setText(QString::number(color_tags::sort_order_of(tag.value(QStringLiteral("sort_order")))));
}

// Cancel and Escape end up here and are ignored during a write, whose callbacks still use this
// dialog.
void ColorTagDialog::reject()
{
    if (!saving_)
        InputDialog::reject();
}

// Reads the current input, both as the body to write and as the state handed to edit_. An
// unreadable sort order turns into 0 without a message.
QJsonObject ColorTagDialog::get_data() const
{
    return QJsonObject{{QStringLiteral("name"), name_->text().trimmed()},
                       {QStringLiteral("color"), color_},
                       {QStringLiteral("icon"), icon_.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(icon_)},
                       {QStringLiteral("sort_order"), color_tags::sort_order_typed(sort_->text())}};
}

// ---- the list ----

namespace color_tags {

// Keeps the answer as it came and notes in objects_ which entries are objects. For [A, "x", B]
// objects_ is {0, 2}, so row 1 leads to B. The reset makes the view drop its old indexes.
void TagModel::set_tags(const QJsonArray& tags)
{
    beginResetModel();
    tags_ = tags;
    objects_.clear();
    for (int i = 0; i < tags_.size(); ++i)
        if (tags_.at(i).isObject())
            objects_.append(i);
    endResetModel();
}

// A row out of range gives an empty object, which the page's click handling ignores.
QJsonObject TagModel::tag(int row) const
{
    return row >= 0 && row < objects_.size() ? tags_.at(objects_.at(row)).toObject() : QJsonObject();
}

int TagModel::rowCount(const QModelIndex& parent) const
{
    // A flat list: rows have no children.
    return parent.isValid() ? 0 : int(objects_.size());
}

QVariant TagModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= objects_.size())
        return {};
    const QJsonObject t = tag(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return t.value(QStringLiteral("name")).toString();
    case TagRole:
        // The whole record travels with the row, so a click can pass on the tag itself and not a
        // row number that a reload may change.
        return t;
    case ColorRole:
        // Cleaned here, so paint can build a QColor from it directly.
        return colortag::safe_color(t.value(QStringLiteral("color")));
    case IconRole:
        return t.value(QStringLiteral("icon")).toString();
    case OrderRole:
        return QStringLiteral("#%1").arg(sort_order_of(t.value(QStringLiteral("sort_order"))));
    default:
        return {};
    }
}

namespace {

// Sizes in pixels keep the text in proportion to the fixed card height, whatever size the base
// font has.
QFont card_font(const QFont& base, int px, int weight = QFont::Normal)
{
    QFont f = base;
    f.setPixelSize(px);
    f.setWeight(QFont::Weight(weight));
    return f;
}

// The row is higher than its card by SPACING; that strip at the bottom is the gap to the next
// card.
QRect card_rect(const QRect& row)
{
    return row.adjusted(0, 0, 0, -TagCardDelegate::SPACING);
}

// Width of a button with its 12 px padding on either side.
int card_button_width(const QFont& font, const QString& text)
{
    return QFontMetrics(font).horizontalAdvance(text) + 24;
}

} // namespace

TagCardDelegate::TagCardDelegate(const Palette& palette, QObject* parent)
    : QStyledItemDelegate(parent), palette_(palette)
{
}

// Used for painting and for hit tests alike, so the clickable area is the one the user sees. The
// width follows the translated caption.
QRect TagCardDelegate::delete_rect(const QRect& row, const QFont& font) const
{
    const QRect card = card_rect(row);
    const QFont f = card_font(font, 13);
    const int w = card_button_width(f, quendal::tr("Löschen"));
    const int h = QFontMetrics(f).height() + 8;
    // QRect::right() is left + width - 1, hence the + 1. For a card from 0 with width 400 and w =
    // 70 the left edge is 399 - 12 - 70 + 1 = 318; the button covers 318 to 387 and leaves 12
    // pixels.
    return QRect(card.right() - 12 - w + 1, card.center().y() - h / 2, w, h);
}

QRect TagCardDelegate::edit_rect(const QRect& row, const QFont& font) const
{
    const QRect remove = delete_rect(row, font);
    const QFont f = card_font(font, 13);
    const int w = card_button_width(f, quendal::tr("Bearbeiten"));
    // Placed from the delete button leftwards: with that at 318 and w = 90 it starts at 222, ends
    // at 311 and leaves a gap of 6 pixels.
    return QRect(remove.left() - 6 - w, remove.top(), w, remove.height());
}

QSize TagCardDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const
{
    // The height is the same for all rows, which setUniformItemSizes in the page relies on. 400
    // stands in while the option has no width yet.
    return QSize(option.rect.width() > 0 ? option.rect.width() : 400, CARD_HEIGHT + SPACING);
}

void TagCardDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const Palette& p = palette_;
    const QRect card = card_rect(option.rect);
    const bool hover = option.state & QStyle::State_MouseOver;
    // The view paints its rows with one painter, so pen, font and hints must be put back at the
    // end.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(QPen(QColor(p.border), 1));
    painter->setBrush(QColor(hover ? p.card_hover : p.card));
    // The half pixel puts the one-pixel border on pixel centres, where antialiasing does not smear
    // it over two.
    painter->drawRoundedRect(QRectF(card).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);

    int x = card.left() + 12;
    // Draws at x and moves x past the text plus 6 pixels, so the order of the calls is the order
    // on the card.
    const auto text_at = [&](const QString& text, const QFont& font, const QColor& colour) {
        painter->setFont(font);
        painter->setPen(colour);
        const int w = QFontMetrics(font).horizontalAdvance(text);
        painter->drawText(QRect(x, card.top(), w + 1, card.height()), Qt::AlignVCenter | Qt::AlignLeft, text);
        x += w + 6;
    };
    text_at(QStringLiteral("●"), card_font(option.font, 28), QColor(index.data(TagModel::ColorRole).toString()));
    const QString icon = index.data(TagModel::IconRole).toString();
    if (!icon.isEmpty())
        text_at(icon, card_font(option.font, 20), QColor(p.text));
    // The button position is needed before the name is drawn, because it limits the name's width.
    const QRect edit = edit_rect(option.rect, option.font);
    const QString order = index.data(TagModel::OrderRole).toString();
    const QFont order_font = card_font(option.font, 11);
    const QFont name_font = card_font(option.font, 14, 600);
    // The name takes what the order number and the buttons leave, elided.
    const int room = std::max(0, edit.left() - 12 - QFontMetrics(order_font).horizontalAdvance(order) - 6 - x);
    // With the edit button at 222, a 14 pixel order number and x = 60 the name gets 222 - 12 - 14
    // - 6 - 60 = 130. The number then starts at 196 and ends at 210, 12 pixels before the button.
    // On a very narrow card the room is 0, not negative.
    text_at(QFontMetrics(name_font).elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, room),
            name_font, QColor(p.text));
    text_at(order, order_font, QColor(p.secondary));

    const QFont button_font = card_font(option.font, 13);
    const auto button = [&](const QRect& r, const QString& text, const QString& bg, const QString& bg_hover,
                            const QColor& fg) {
        // hover_ is shared by the rows and keeps its last value after the mouse has left, so the
        // row must be under the mouse as well.
        const bool over = hover && r.contains(hover_);
        painter->setPen(Qt::NoPen);
        painter->setBrush(QColor(over ? bg_hover : bg));
        painter->drawRoundedRect(r, 4, 4);
        painter->setFont(button_font);
        painter->setPen(fg);
        painter->drawText(r, Qt::AlignCenter, text);
    };
    button(edit, quendal::tr("Bearbeiten"), p.button, p.button_hover, QColor(p.text));
    button(delete_rect(option.rect, option.font), quendal::tr("Löschen"), p.remove, p.remove_hover, Qt::white);
    painter->restore();
}

// The buttons are painted, not widgets, so moves and releases are matched against their rectangles
// here. A click on one is reported with the row's tag and consumed; other events go to the base
// class.
bool TagCardDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                  const QModelIndex& index)
{
    if (event->type() == QEvent::MouseMove) {
        const QPoint at = static_cast<QMouseEvent*>(event)->position().toPoint();
        const auto over = [&](const QPoint& p) {
            return edit_rect(option.rect, option.font).contains(p) ? 1 : delete_rect(option.rect, option.font).contains(p) ? 2 : 0;
        };
        // Repaints when the pointer changes between edit (1), delete (2) and neither (0), not on
        // each pixel moved.
        if (over(at) != over(hover_)) {
            if (auto* view = qobject_cast<QAbstractItemView*>(const_cast<QWidget*>(option.widget)))
                view->viewport()->update(option.rect);
        }
        // Setting this after update() is fine: update() merely schedules the repaint, which then
        // sees the new position.
        hover_ = at;
    } else if (event->type() == QEvent::MouseButtonRelease) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton) {
            const QPoint at = mouse->position().toPoint();
            if (edit_rect(option.rect, option.font).contains(at)) {
                Q_EMIT edit_clicked(index.data(TagModel::TagRole).toJsonObject());
                return true;
            }
            if (delete_rect(option.rect, option.font).contains(at)) {
                Q_EMIT delete_clicked(index.data(TagModel::TagRole).toJsonObject());
                return true;
            }
        }
    }
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}

} // namespace color_tags

// ---- page ----

ColorTagsSettingsUI::ColorTagsSettingsUI(QWidget* parent, const QVariantMap& args)
    : QWidget(parent), look_(settings_host::look(args)), palette_(color_tags::palette(appearance::is_dark()))
{
    auto* outer = new QVBoxLayout(this);
    auto* head = new QHBoxLayout();
    auto* title = new QLabel(quendal::tr("Farbtags verwalten"), this);
    title->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: bold;"));
    new_ = new QPushButton(quendal::tr("+ Neuer Farbtag"), this);
    connect(new_, &QPushButton::clicked, this, &ColorTagsSettingsUI::add_tag);
    head->addWidget(title);
    head->addStretch();
    head->addWidget(new_);
    outer->addLayout(head);
    auto* note = new QLabel(
        quendal::tr("Farbtags können Dokumenten, E-Mails, Notizen und Karteikarteneinträgen zugewiesen werden."), this);
    note->setWordWrap(true);
    note->setStyleSheet(QStringLiteral("color: %1;").arg(palette_.secondary));
    outer->addWidget(note);

    // A view over the answer, not a widget per tag: however many tags the
    // server sends, only the visible cards are painted.
    model_ = new color_tags::TagModel(this);
    delegate_ = new color_tags::TagCardDelegate(palette_, this);
    view_ = new QListView(this);
    view_->setModel(model_);
    view_->setItemDelegate(delegate_);
    // Lets the view take one row's size for the rest, so a long list is laid out without asking
    // for each row.
    view_->setUniformItemSizes(true);
    view_->setFrameShape(QFrame::NoFrame);
    view_->setSelectionMode(QAbstractItemView::SingleSelection);
    view_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    view_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Without tracking, moves arrive only while a mouse button is held, and the painted buttons
    // would not light up.
    view_->setMouseTracking(true);
    view_->viewport()->setAttribute(Qt::WA_Hover);
    view_->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
    outer->addWidget(view_, 1);
    // Later, with the tag as it was clicked: the dialogs run their own loop,
    // which must not run inside the view's mouse handling while a reload may
    // replace the rows.
    const auto later = [this](void (ColorTagsSettingsUI::*act)(const QJsonObject&)) {
        return [this, act](const QJsonObject& tag) {
            QMetaObject::invokeMethod(
                this,
                [this, act, tag] {
                    // Checked when the queued call runs, not at the click: a deletion may have
                    // started in between. An empty tag comes from a row that no longer exists.
                    if (!busy_ && !tag.isEmpty())
                        (this->*act)(tag);
                },
                Qt::QueuedConnection);
        };
    };
    connect(delegate_, &color_tags::TagCardDelegate::edit_clicked, this, later(&ColorTagsSettingsUI::edit_tag));
    connect(delegate_, &color_tags::TagCardDelegate::delete_clicked, this, later(&ColorTagsSettingsUI::delete_tag));
    // Activating a row, for instance with Enter, opens the same edit dialog as its button.
    connect(view_, &QListView::activated, this, [this, edit = later(&ColorTagsSettingsUI::edit_tag)](
                                                     const QModelIndex& index) { edit(model_->tag(index.row())); });

    empty_ = new QLabel(quendal::tr("Noch keine Farbtags angelegt. Klicke auf '+ Neuer Farbtag' um zu beginnen."),
                        this);
    empty_->setAlignment(Qt::AlignCenter);
    empty_->setWordWrap(true);
    empty_->setStyleSheet(QStringLiteral("color: %1; padding: 40px;").arg(palette_.secondary));
    // Stays hidden until an answer has arrived, so the page does not claim there are no tags while
    // it is loading.
    empty_->hide();
    outer->addWidget(empty_);
    failure_ = quendal::failure_label(this);
    // Inserted above the list, so a failed reload shows its reason with the old cards still below.
    outer->insertWidget(outer->indexOf(view_), failure_);
    outer->addStretch(0);
    load_tags();
}

void ColorTagsSettingsUI::load_tags()
{
    // Each load takes a new token. If two overlap, the answer to the older one no longer matches
    // and is dropped, so it cannot overwrite the newer list.
    const quint64 token = load_token_.next();
    QPointer<ColorTagsSettingsUI> self(this);
    WorkerKeeper::instance().run<servcon::ApiReply>(
        this, [] { return colortag::fetch_tags(); },
        [self, token](servcon::ApiReply read) {
            if (!self || !self->load_token_.is_current(token))
                return;
            // A failed read is no "no tags yet": it says why, the cards stay.
            self->failure_->setVisible(!read.ok);
            if (read.ok) {
                // An answer that is no array becomes an empty list here.
                self->tags_ = read.value.toArray();
                self->display_tags();
            } else {
                self->failure_->setText(read.error());
            }
            // Sent after a failed read too, but not for an answer dropped as outdated.
            Q_EMIT self->tags_loaded();
        });
}

int ColorTagsSettingsUI::card_count() const
{
    return model_->rowCount();
}

QLabel* ColorTagsSettingsUI::empty_label() const
{
    // isHidden() tells whether the label itself was hidden, so the result also holds while the
    // page is not on screen.
    return empty_->isHidden() ? nullptr : empty_;
}

void ColorTagsSettingsUI::display_tags()
{
    model_->set_tags(tags_);
    // Counted in the model, not in tags_: an answer without a single object shows the empty
    // notice.
    const bool none = model_->rowCount() == 0;
    view_->setHidden(none);
    empty_->setHidden(!none);
}

// Disabling the widgets stops new clicks; busy_ also catches those already queued.
void ColorTagsSettingsUI::set_busy(bool busy)
{
    busy_ = busy;
    new_->setEnabled(!busy);
    view_->setEnabled(!busy);
}

namespace {

// Only a confirmed write counts: a proxy's page in place of the answer is a
// failure like a refusal.
servcon::ApiReply write_tag(const QByteArray& method, const QString& endpoint, const std::optional<QJsonValue>& body)
{
    // The failure is logged here and returned unchanged; showing it is left to report_failure.
    const servcon::ApiReply out = servcon::send_request(method, endpoint, body);
    if (!out.ok)
        color_tags_page_log().warning(
            QStringLiteral("Farbtag %1 fehlgeschlagen: %2").arg(QString::fromLatin1(method), out.error()));
    return out;
}

} // namespace

void ColorTagsSettingsUI::add_tag()
{
    ColorTagDialog dialog(this);
    dialog.set_creation(
        [](const QJsonObject& data) {
            edit::Creation c = edit::post_creation(QStringLiteral("color-tags"), data, [] { return colortag::fetch_tags(); },
                                                   {QStringLiteral("name"), QStringLiteral("color")});
            // Replaces the write step so that a failed creation is logged like the other writes.
            // data is captured by value, as the step runs after this function has returned.
            c.write = [data](const QString&) { return write_tag("POST", QStringLiteral("color-tags"), data); };
            return c;
        },
        [this](const servcon::ApiReply& r) { report_failure(Write::Create, r); });
    const bool created = dialogs::run_modal(&dialog) == QDialog::Accepted;
    load_tags(); // also after a creation left unclear
    // A failure was already announced through report_failure; a cancelled dialog announces
    // nothing.
    if (!created)
        return;
    Q_EMIT write_finished(true);
}

void ColorTagsSettingsUI::edit_tag(const QJsonObject& tag)
{
    const QString endpoint = QStringLiteral("color-tags/%1").arg(tag.value(QStringLiteral("id")).toInteger());
    ColorTagDialog dialog(this, tag);
    dialog.set_route(dialogs::listed_record_route(QStringLiteral("color-tags"), tag.value(QStringLiteral("id")), endpoint),
                     tag, [this](const servcon::ApiReply& r) { report_failure(Write::Update, r); });
    // A cancelled edit leaves the list as it is, with no reload.
    if (dialogs::run_modal(&dialog) != QDialog::Accepted)
        return;
    load_tags();
    Q_EMIT write_finished(true);
}

void ColorTagsSettingsUI::delete_tag(const QJsonObject& tag)
{
    // The name is put in after translation, so the catalogue needs one text with "{0}" and not one
    // for each name.
    const QString question = quendal::tr("Möchten Sie den Farbtag '{0}' wirklich löschen?\n\nAlle bestehenden "
                                         "Zuordnungen werden ebenfalls entfernt.")
                                 .replace(QStringLiteral("{0}"), tag.value(QStringLiteral("name")).toString());
    if (!msg::ask(this, quendal::tr("Farbtag löschen"), question, QMessageBox::No))
        return;
    remove(QStringLiteral("color-tags/%1").arg(tag.value(QStringLiteral("id")).toInteger()));
}

// A status of 0 means no HTTP answer came: creating and changing then show the "unreachable" text,
// while a deletion shows no box here. With a status the text depends on the kind of write.
// write_finished(false) follows in each case.
void ColorTagsSettingsUI::report_failure(Write kind, const servcon::ApiReply& reply)
{
    if (reply.http_status == 0 && kind != Write::Delete) {
        settings_host::show_message(this, quendal::tr("Fehler"),
                                    quendal::tr("Fehler: {0}").replace(QStringLiteral("{0}"), direct::unreachable_text()),
                                    QStringLiteral("critical"));
    } else if (reply.http_status != 0) {
        const QString text = kind == Write::Create   ? quendal::tr("Farbtag konnte nicht erstellt werden.")
                             : kind == Write::Update ? quendal::tr("Farbtag konnte nicht aktualisiert werden.")
                                                     : quendal::tr("Farbtag konnte nicht gelöscht werden.");
        settings_host::show_message(this, quendal::tr("Fehler"), text, QStringLiteral("critical"));
    }
    Q_EMIT write_finished(false);
}

// Runs the DELETE on a worker with the page locked. The answer unlocks the page before anything
// else, so it is usable again after a failure as well; the list is reloaded after success alone.
void ColorTagsSettingsUI::remove(const QString& endpoint)
{
    set_busy(true);
    QPointer<ColorTagsSettingsUI> self(this);
    WorkerKeeper::instance().run<servcon::ApiReply>(
        this, [endpoint] { return write_tag("DELETE", endpoint, std::nullopt); },
        [self](servcon::ApiReply reply) {
            // The page may have been closed while the request was running.
            if (!self)
                return;
            self->set_busy(false);
            if (!reply.ok) {
                self->report_failure(Write::Delete, reply);
                return;
            }
            self->load_tags();
            Q_EMIT self->write_finished(true);
        });
}

} // namespace quendal
