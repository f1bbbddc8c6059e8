#include "administration/colortags/color_tags_page.h"

#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/net/direct_api.h"
#include "core/net/servcon.h"
#include "core/process/logging.h"
#include "core/shell/appearance.h"
#include "core/ui/dialogs.h"
#include "patient/colortag/colortag.h"
#include "core/ui/labels.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace quendal {

namespace {

const Logger& color_tags_page_log()
{
    static const Logger l("quendal.colortags");
    return l;
}

} // namespace

namespace color_tags {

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

int sort_order_of(const QJsonValue& value)
{
    if (value.isDouble() && value.toDouble() == double(value.toInteger()))
        return int(value.toInteger());
    return 0;
}

int sort_order_typed(const QString& text)
{
    bool ok = false;
    const int n = text.trimmed().toInt(&ok);
    return ok ? n : 0;
}

Palette palette(bool dark)
{
    if (dark)
        return {"#2d2d2d", "#3a3a3a", "#e0e0e0", "#9e9e9e", "#4a4a4a", "#3a3a3a", "#4a4a4a", "#c0392b", "#e74c3c"};
    return {"#ffffff", "#fafafa", "#2c2c2c", "#757575", "#e0e0e0", "#f0f0f0", "#e5e5e5", "#e74c3c", "#c0392b"};
}

} // namespace color_tags

// ---- dialog ----

ColorTagDialog::ColorTagDialog(QWidget* parent, const QJsonObject& tag) : QDialog(parent)
{
    const bool editing = !tag.isEmpty();
    setWindowTitle(editing ? quendal::tr("Farbtag bearbeiten") : quendal::tr("Neuer Farbtag"));
    setModal(true);
    setMinimumWidth(450);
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
        const QString e = emojis.at(i);
        connect(b, &QPushButton::clicked, this, [this, e] { select_emoji(e); });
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
    auto* save = new QPushButton(quendal::tr("Speichern"), this);
    save->setDefault(true);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(save, &QPushButton::clicked, this, &ColorTagDialog::validate_and_accept);
    buttons->addWidget(cancel);
    buttons->addWidget(save);
    outer->addLayout(buttons);

    show_color();
    select_emoji(icon_);
}

void ColorTagDialog::show_color()
{
    dot_->setStyleSheet(QStringLiteral("font-size: 32px; color: %1;").arg(colortag::safe_color(color_)));
    code_->setText(color_);
}

void ColorTagDialog::choose_color()
{
    const QColor chosen = dialogs::choose_color(this, QColor(color_), QStringLiteral("Farbe wählen"));
    if (!chosen.isValid())
        return;
    color_ = chosen.name(QColor::HexRgb);
    show_color();
}

void ColorTagDialog::select_emoji(const QString& emoji)
{
    icon_ = emoji;
    chosen_->setText(emoji.isEmpty() ? QStringLiteral("(keins)") : emoji);
}

void ColorTagDialog::validate_and_accept()
{
    if (name_->text().trimmed().isEmpty()) {
        msg::warning(this, quendal::tr("Bitte geben Sie einen Namen ein."), quendal::tr("Validierung"));
        return;
    }
    accept();
}

QJsonObject ColorTagDialog::get_data() const
{
    return QJsonObject{{QStringLiteral("name"), name_->text().trimmed()},
                       {QStringLiteral("color"), color_},
                       {QStringLiteral("icon"), icon_.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(icon_)},
                       {QStringLiteral("sort_order"), color_tags::sort_order_typed(sort_->text())}};
}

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

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    list_ = new QWidget(scroll);
    list_layout_ = new QVBoxLayout(list_);
    list_layout_->setContentsMargins(0, 0, 0, 0);
    list_layout_->setSpacing(8);
    scroll->setWidget(list_);
    outer->addWidget(scroll, 1);
    load_tags();
}

void ColorTagsSettingsUI::load_tags()
{
    const quint64 token = load_token_.next();
    QPointer<ColorTagsSettingsUI> self(this);
    WorkerKeeper::instance().run<QJsonArray>(
        this, [] { return colortag::fetch_tags().list.value_or(QJsonArray()); },
        [self, token](QJsonArray tags) {
            if (!self || !self->load_token_.is_current(token))
                return;
            self->tags_ = tags;
            self->display_tags();
            Q_EMIT self->tags_loaded();
        });
}

QList<QFrame*> ColorTagsSettingsUI::cards() const
{
    return list_->findChildren<QFrame*>(QStringLiteral("tagCard"), Qt::FindDirectChildrenOnly);
}

void ColorTagsSettingsUI::display_tags()
{
    while (QLayoutItem* item = list_layout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    empty_ = nullptr;
    int index = 0;
    for (const QJsonValue& v : std::as_const(tags_))
        if (v.isObject())
            list_layout_->addWidget(create_tag_card(v.toObject(), index++));
    if (index == 0) {
        empty_ = new QLabel(
            quendal::tr("Noch keine Farbtags angelegt. Klicke auf '+ Neuer Farbtag' um zu beginnen."), list_);
        empty_->setAlignment(Qt::AlignCenter);
        empty_->setWordWrap(true);
        empty_->setStyleSheet(QStringLiteral("color: %1; padding: 40px;").arg(palette_.secondary));
        list_layout_->addWidget(empty_);
    }
    list_layout_->addStretch();
}

QFrame* ColorTagsSettingsUI::create_tag_card(const QJsonObject& tag, int index)
{
    const color_tags::Palette& p = palette_;
    auto* card = new QFrame(list_);
    card->setObjectName(QStringLiteral("tagCard"));
    card->setProperty("index", index);
    card->setFixedHeight(60);
    card->setStyleSheet(
        QStringLiteral("QFrame#tagCard { background: %1; border: 1px solid %2; border-radius: 8px; }"
                       "QFrame#tagCard:hover { background: %3; }"
                       "QFrame#tagCard QLabel { border: none; background: transparent; }"
                       "QFrame#tagCard QPushButton { background: %4; color: %5; border: none; border-radius: 4px;"
                       " padding: 4px 12px; }"
                       "QFrame#tagCard QPushButton:hover { background: %6; }"
                       "QFrame#tagCard QPushButton#deleteTag { background: %7; color: white; }"
                       "QFrame#tagCard QPushButton#deleteTag:hover { background: %8; }")
            .arg(p.card, p.border, p.card_hover, p.button, p.text, p.button_hover, p.remove, p.remove_hover));
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(12, 4, 12, 4);
    auto* dot = new QLabel(QStringLiteral("●"), card);
    dot->setObjectName(QStringLiteral("tagDot"));
    dot->setStyleSheet(QStringLiteral("font-size: 28px; color: %1;").arg(colortag::safe_color(tag.value(QStringLiteral("color")))));
    row->addWidget(dot);
    const QString icon = tag.value(QStringLiteral("icon")).toString();
    if (!icon.isEmpty()) {
        auto* icon_label = plain_label(icon, card);
        icon_label->setObjectName(QStringLiteral("tagIcon"));
        icon_label->setStyleSheet(QStringLiteral("font-size: 20px;"));
        row->addWidget(icon_label);
    }
    auto* name = plain_label(tag.value(QStringLiteral("name")).toString(), card);
    name->setObjectName(QStringLiteral("tagName"));
    name->setStyleSheet(QStringLiteral("font-size: 14px; font-weight: 600; color: %1;").arg(p.text));
    row->addWidget(name);
    auto* order = plain_label(
        QStringLiteral("#%1").arg(color_tags::sort_order_of(tag.value(QStringLiteral("sort_order")))), card);
    order->setObjectName(QStringLiteral("tagOrder"));
    order->setStyleSheet(QStringLiteral("font-size: 11px; color: %1;").arg(p.secondary));
    row->addWidget(order);
    row->addStretch();
    auto* edit = new QPushButton(quendal::tr("Bearbeiten"), card);
    edit->setObjectName(QStringLiteral("editTag"));
    auto* remove = new QPushButton(quendal::tr("Löschen"), card);
    remove->setObjectName(QStringLiteral("deleteTag"));
    connect(edit, &QPushButton::clicked, this, [this, tag] { edit_tag(tag); });
    connect(remove, &QPushButton::clicked, this, [this, tag] { delete_tag(tag); });
    row->addWidget(edit);
    row->addWidget(remove);
    return card;
}

void ColorTagsSettingsUI::set_busy(bool busy)
{
    busy_ = busy;
    new_->setEnabled(!busy);
    list_->setEnabled(!busy);
}

void ColorTagsSettingsUI::add_tag()
{
    ColorTagDialog dialog(this);
    if (dialogs::run_modal(&dialog) != QDialog::Accepted)
        return;
    send(Write::Create, "POST", QStringLiteral("color-tags"), dialog.get_data());
}

void ColorTagsSettingsUI::edit_tag(const QJsonObject& tag)
{
    ColorTagDialog dialog(this, tag);
    if (dialogs::run_modal(&dialog) != QDialog::Accepted)
        return;
    send(Write::Update, "PATCH", QStringLiteral("color-tags/%1").arg(tag.value(QStringLiteral("id")).toInteger()),
         dialog.get_data());
}

void ColorTagsSettingsUI::delete_tag(const QJsonObject& tag)
{
    const QString question = quendal::tr("Möchten Sie den Farbtag '{0}' wirklich löschen?\n\nAlle bestehenden "
                                         "Zuordnungen werden ebenfalls entfernt.")
                                 .replace(QStringLiteral("{0}"), tag.value(QStringLiteral("name")).toString());
    if (!msg::ask(this, quendal::tr("Farbtag löschen"), question, QMessageBox::No))
        return;
    send(Write::Delete, "DELETE", QStringLiteral("color-tags/%1").arg(tag.value(QStringLiteral("id")).toInteger()),
         {});
}

void ColorTagsSettingsUI::send(Write kind, const QByteArray& method, const QString& endpoint, const QJsonObject& body)
{
    set_busy(true);
    QPointer<ColorTagsSettingsUI> self(this);
    using Answer = std::pair<int, QString>; // status (0: none) and what to say without one
    WorkerKeeper::instance().run<Answer>(
        this,
        [method, endpoint, body, kind] {
            const servcon::Outcome out = servcon::send_request(
                method, endpoint, kind == Write::Delete ? std::nullopt : std::optional<QJsonValue>(body));
            if (!out.response)
                color_tags_page_log().warning(QStringLiteral("Farbtag %1 ohne Antwort: %2").arg(QString::fromLatin1(method), out.error));
            return Answer{out.response ? out.response->status : 0, direct::unreachable_text()};
        },
        [self, kind](Answer answer) {
            if (!self)
                return;
            const int status = answer.first;
            self->set_busy(false);
            // Creation answers 200 or 201; a change or deletion without a body
            // answers 204, which is as good as 200.
            const bool ok = status == 200 || (kind == Write::Create ? status == 201 : status == 204);
            if (ok) {
                self->load_tags();
            } else if (status == 0 && kind != Write::Delete) {
                settings_host::show_message(self, quendal::tr("Fehler"),
                                            quendal::tr("Fehler: {0}").replace(QStringLiteral("{0}"), answer.second),
                                            QStringLiteral("critical"));
            } else if (status != 0) {
                const QString text = kind == Write::Create   ? quendal::tr("Farbtag konnte nicht erstellt werden.")
                                     : kind == Write::Update ? quendal::tr("Farbtag konnte nicht aktualisiert werden.")
                                                             : quendal::tr("Farbtag konnte nicht gelöscht werden.");
                settings_host::show_message(self, quendal::tr("Fehler"), text, QStringLiteral("critical"));
            }
            Q_EMIT self->write_finished(ok);
        });
}

} // namespace quendal
