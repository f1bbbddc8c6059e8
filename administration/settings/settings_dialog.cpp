/*
 * Builds the settings window: a menu made from a static page table on the left, a stack of pages
 * on the right. The constructor settles theme and administrator state first, builds the menu from
 * them and opens the first page. A choice goes through switch_content to _page, which creates the
 * page through the registry on first use, wraps it in a scroll area and attaches a tracker of user
 * edits. These trackers and the pages' own reports decide whether a save may close the dialog or
 * only brings up a message card.
 */
#include "administration/settings/settings_dialog.h"

#include "core/ui/screen_fit.h"
#include "core/ui/window_fit.h"
#include "core/audio.h"
#include "core/contract.h"
#include "core/i18n/i18n.h"
#include "core/process/crash.h"
#include "core/registry.h"
#include "core/registry_keys.h"
#include "core/session/config.h"
#include "core/shell/appearance.h"
#include "core/ui/dialogs.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>

namespace quendal {

namespace {

namespace ks = keys::settings;

// Pages kept under a name of their own as well (the dialog's attributes).
const char* attribute_of(const QString& key)
{
    static const QHash<QString, const char*> names{
        {ks::kColortags, "colorTagsTab"},     {ks::kAdmin, "adminTab"},
        {ks::kUserGroups, "usergroupsTab"},   {ks::kPatientGroups, "patientgroupsTab"},
        {ks::kPermissions, "permissionsTab"}, {ks::kUpdates, "updateManagerTab"},
        {ks::kBackup, "backupTab"},           {ks::kImport, "importTab"},
        {ks::kHealthcheck, "healthCheckTab"}, {ks::kZugriffe, "accessLogTab"},
        {ks::kDatenaustausch, "awTab"}};
    // Null for a key without such a name; _page then sets no property.
    return names.value(key, nullptr);
}

// Restores the application's cursor however the factory ends.
struct WaitCursor {
    // Qt keeps override cursors on a stack, so each push needs exactly one pop. As a local of the
    // try block in _page this is destroyed during unwinding, before the catch body runs, so the
    // error is handled with the earlier cursor back in place.
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
    // A copy would pop the stack a second time and take away a cursor set elsewhere.
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

QString header_text(const QString& title, bool open)
{
    // Both values go in with a single arg() call, so a "%1" inside the title would not be taken
    // for a placeholder. An open "Praxis" gives "▾  PRAXIS" after two blanks, a closed one "▸
    // PRAXIS".
    return QStringLiteral("  %1  %2").arg(open ? QStringLiteral("▾") : QStringLiteral("▸"), title.toUpper());
}

} // namespace

const QList<SettingsPageEntry>& CustomDialog::page_table()
{
    // The order here is the menu order. Keys must be unique, since buttons and pages are stored
    // under them; labels need not be: "E-Mail" stands under both "Persönlich" and "Praxis". Of the
    // 24 entries 11 are for administrators only, so other users get 13 and no "Administration"
    // group at all.
    static const QList<SettingsPageEntry> table{
        {"Persönlich", ks::kLokal, "Lokal", "setlokal.svg", false},
        {"Persönlich", ks::kUser, "User", "setuser.svg", false},
        {"Persönlich", ks::kUserMail, "E-Mail", "setemail.svg", false},
        {"Praxis", ks::kPraxis, "Praxis", "setpraxis.svg", false},
        {"Praxis", ks::kPraxisMail, "E-Mail", "setemail.svg", true},
        {"Praxis", ks::kFax, "FAX", "setemail.svg", false},
        {"Praxis", ks::kChat, "Chat", "setemail.svg", false},
        {"Praxis", ks::kSms, "SMS", "setemail.svg", false},
        {"Praxis", ks::kKalender, "Kalender", "setcalendar.svg", false},
        {"Praxis", ks::kKi, "KI", "setpraxis.svg", false},
        {"Praxis", ks::kRezeption, "Online-Rezeption", "setpraxis.svg", false},
        {"Geräte", ks::kServer, "Server", "setserv.svg", false},
        {"Geräte", ks::kAutoscan, "Auto-Scan", "setlokal.svg", false},
        {"Darstellung", ks::kColortags, "Farbtags", "setpraxis.svg", false},
        {"Administration", ks::kAdmin, "Admin", "adminset.svg", true},
        {"Administration", ks::kUserGroups, "Gruppen", "setuser.svg", true},
        {"Administration", ks::kPatientGroups, "Pat.gruppen", "setuser.svg", true},
        {"Administration", ks::kPermissions, "Berechtigungen", "setuser.svg", true},
        {"Administration", ks::kUpdates, "Updates", "setupdate.svg", true},
        {"Administration", ks::kBackup, "Backup", "setbackup.svg", true},
        {"Administration", ks::kImport, "Import", "setimport.svg", true},
        {"Administration", ks::kDatenaustausch, "KBV-Austausch", "setimport.svg", true},
        {"Administration", ks::kZugriffe, "Zugriffe", "setuser.svg", true},
        {"Administration", ks::kHealthcheck, "System-Status", "setserv.svg", true},
    };
    return table;
}

bool CustomDialog::is_admin_role(const QString& role)
{
    return role.toLower() == QLatin1String("admin");
}

CustomDialog::CustomDialog(QWidget* parent, QObject* calendar_tab) : unsaved::InputDialog(parent)
{
    // These members come first because build_menu reads dark_, look_ and admin_, and _page reads
    // look_ and profile_ when the first page is built below.
    dark_ = appearance::is_dark();
    look_ = settings_host::standard_look(dark_);
    look_.calendar_tab = calendar_tab;
    admin_ = is_admin_role(config::user().value(QStringLiteral("role")).toString());
    profile_ = !qEnvironmentVariable("QUENDAL_PROFILE").isEmpty();

    setWindowTitle(quendal::tr("{app} - Einstellungen"));
    setMinimumSize(fit_to_screen(QSize(762, 600), parent));

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* scroll = new QScrollArea(this);
    scroll->setFixedWidth(195);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    auto* menu_widget = new QWidget(scroll);
    menu_widget->setObjectName(QStringLiteral("settings_menu"));
    menu_widget->setStyleSheet(QStringLiteral("#settings_menu { background: %1; }")
                                   .arg(dark_ ? QStringLiteral("#2d2d2d") : QStringLiteral("#f0f0f0")));
    auto* menu = new QVBoxLayout(menu_widget);
    menu->setContentsMargins(0, 8, 0, 8);
    menu->setSpacing(0);
    build_menu(menu);
    menu->addStretch(1);
    scroll->setWidget(menu_widget);
    // As wide as its longest entry in bold (the chosen one is) beside the
    // scroll bar a short or scaled screen shows.
    int menu_width = 195;
    for (QPushButton* b : menu_widget->findChildren<QPushButton*>()) {
        // Applies the style sheet now; without it font and size hint could still be the unstyled
        // ones and the measured width would be wrong.
        b->ensurePolished();
        QFont bold = b->font();
        bold.setBold(true);
        // What the button needs besides its text, such as icon and padding. With a hint of 190 for
        // a text 120 wide that is 70; if the bold text takes 132 and the scroll bar 14, the menu
        // becomes 132 + 70 + 14 + 2 = 218 wide. Shorter entries leave it at 195.
        const int extra = b->sizeHint().width() - b->fontMetrics().horizontalAdvance(b->text());
        menu_width = std::max(menu_width, QFontMetrics(bold).horizontalAdvance(b->text()) + extra
                                              + scroll->verticalScrollBar()->sizeHint().width() + 2);
    }
    scroll->setFixedWidth(menu_width);
    layout->addWidget(scroll);

    content_stack_ = new QStackedWidget(this);
    layout->addWidget(content_stack_, 1);

    auto* close = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_W), this);
    connect(close, &QShortcut::activated, this, &QDialog::reject);

    // Needs the menu and content_stack_ in place: _page turns down a key without a button and adds
    // the new page to the stack.
    switch_content(ks::kLokal);

    // Opening size: the whole menu without scrolling and room for the
    // pages' tabs, as far as the screen allows (its title bar included);
    // 762 × 600 stays the least where the screen holds it.
    resize(fit_to_screen(QSize(960, menu_widget->sizeHint().height()), parent).expandedTo(minimumSize()));
}

void CustomDialog::build_menu(QVBoxLayout* menu)
{
    const QString hover = dark_ ? QStringLiteral("#3d3d3d") : QStringLiteral("#e0e0e0");
    const QString checked = dark_ ? QStringLiteral("#4d4d4d") : QStringLiteral("#d0d0d0");
    const QString text = dark_ ? QStringLiteral("#ffffff") : QStringLiteral("#2c2c2c");
    const QString button_style =
        QStringLiteral("QPushButton { text-align: left; padding: 4px 15px 4px 24px; font-size: 13px;"
                       " font-weight: normal; background: transparent; border: none; color: %1; }"
                       "QPushButton:hover { background: %2; }"
                       "QPushButton:checked { background: %3; font-weight: bold; }")
            .arg(text, hover, checked);
    const QString header_style =
        QStringLiteral("QPushButton { text-align: left; font-size: 11px; font-weight: bold; padding: 5px 10px;"
                       " letter-spacing: 0.5px; color: %1; background: transparent; border: none; }"
                       "QPushButton:hover { background: %2; }")
            .arg(dark_ ? QStringLiteral("#999999") : QStringLiteral("#888888"),
                 dark_ ? QStringLiteral("#383838") : QStringLiteral("#d8d8d8"));

    for (const SettingsPageEntry& e : page_table()) {
        // Skipped before its group is made, so a group whose entries are all hidden leaves no
        // empty header.
        if (e.admins_only && !admin_)
            continue;
        const QString group = QString::fromUtf8(e.group);
        if (!groups_.contains(group)) {
            Group g;
            g.title = group;
            g.header = new QPushButton(header_text(group, true));
            g.header->setObjectName(QStringLiteral("settings_group"));
            g.header->setStyleSheet(header_style);
            g.header->setCursor(Qt::PointingHandCursor);
            g.container = new QWidget;
            auto* box = new QVBoxLayout(g.container);
            box->setContentsMargins(0, 0, 0, 0);
            box->setSpacing(0);
            menu->addWidget(g.header);
            menu->addWidget(g.container);
            // Captures the title, not g: g is a local copied into the hash, and the entry there
            // may move when the hash grows.
            connect(g.header, &QPushButton::clicked, this, [this, group] { toggle_group(group); });
            groups_.insert(group, g);
            group_order_ << group;
        }
        const QString key = e.key;
        auto* button = new QPushButton(QStringLiteral("  ") + QString::fromUtf8(e.label));
        button->setCheckable(true);
        button->setIcon(QIcon(config::resource_path(QStringLiteral("img/%1/%2").arg(look_.iconpath, QLatin1String(e.icon)))));
        button->setStyleSheet(button_style);
        button->setObjectName(QStringLiteral("settings_page_") + key);
        connect(button, &QPushButton::clicked, this, [this, key] { switch_content(key); });
        groups_[group].container->layout()->addWidget(button);
        menu_buttons_.insert(key, button);
        // A QHash keeps no order, so the menu order is recorded here; has_unsaved_input and
        // accept_dialog walk this list.
        key_order_ << key;
    }
}

void CustomDialog::toggle_group(const QString& group)
{
    // operator[] would add an empty group for an unknown title, so the title must be one that
    // build_menu entered.
    Group& g = groups_[group];
    // The state before the click. isHidden() tells whether the container itself was hidden, while
    // isVisible() is also false as long as the dialog is not on screen.
    const bool open = !g.container->isHidden();
    g.container->setHidden(open);
    g.header->setText(header_text(g.title, !open));
}

QPushButton* CustomDialog::group_header(const QString& group) const
{
    return groups_.value(group).header;
}

bool CustomDialog::group_open(const QString& group) const
{
    const auto it = groups_.constFind(group);
    return it != groups_.cend() && !it->container->isHidden();
}

QWidget* CustomDialog::current_page() const
{
    // Pages sit in the stack inside their scroll area, so the page itself is unwrapped here. With
    // an empty stack both the cast and the result are null.
    auto* area = qobject_cast<QScrollArea*>(content_stack_->currentWidget());
    return area ? area->widget() : content_stack_->currentWidget();
}

void CustomDialog::switch_content(const QString& key)
{
    // Goes over all buttons on purpose: clicking the chosen entry unticks it, as it is checkable,
    // and this ticks it again.
    for (auto it = menu_buttons_.cbegin(); it != menu_buttons_.cend(); ++it)
        it.value()->setChecked(it.key() == key);
    if (QWidget* page = _page(key))
        content_stack_->setCurrentWidget(page_areas_.value(page, page));
}

QWidget* CustomDialog::_page(const QString& key)
{
    // The stored QPointer turns null when a page is destroyed, so such a page counts as not built
    // and is created anew.
    if (QWidget* built = content_widgets_.value(key))
        return built;
    // The menu holds only what the role allows, so a call with the key of an administrators' page
    // gets null for other users as well.
    if (!menu_buttons_.contains(key))
        return nullptr; // not in this user's table
    QElapsedTimer timer;
    timer.start();
    QWidget* page = nullptr;
    try {
        WaitCursor wait;
        page = Registry::instance().create(Host::SettingsPage, key, this, settings_host::args(look_));
    } catch (...) {
        // The exception ends here and the dialog goes on without the page. Nothing is stored for
        // the key, so choosing it again makes a new attempt.
        crash::handle_current_exception("settings page");
        page = nullptr;
    }
    if (profile_) {
        // Also written for a failed build. The key is padded to 16 places and the whole
        // milliseconds right-aligned in 8, so 12.4 ms shows as "12" after six blanks.
        const QByteArray line = QStringLiteral("[settings] %1 %2 ms\n")
                                    .arg(key.leftJustified(16), QString::number(double(timer.nsecsElapsed()) / 1e6, 'f', 0).rightJustified(8))
                                    .toUtf8();
        std::fputs(line.constData(), stderr);
        std::fflush(stderr);
    }
    if (!page)
        return nullptr;
    content_widgets_.insert(key, page);
    edits_.insert(page, new unsaved::UserEdits(page));
    // A page taller or wider than the room the screen leaves scrolls.
    QScrollArea* area = scrolling(page);
    page_areas_.insert(page, area);
    content_stack_->addWidget(area);
    // Makes the page reachable under a property name such as "backupTab". It is stored as
    // QObject*, so readers have to ask for that type.
    if (const char* attribute = attribute_of(key))
        setProperty(attribute, QVariant::fromValue<QObject*>(page));
    return page;
}

void CustomDialog::show_modern_messagebox(const QString& title, const QString& message, const QString& icon_type)
{
    Q_UNUSED(icon_type);
    auto* card = new SettingsMessageCard(this, title, message, dark_);
    dialogs::run_modal(card);
    delete card;
}

void CustomDialog::done(int result)
{
    // QDialog's accept() and reject() both end in done(), so this one place serves both. The
    // playback stops before QDialog::done emits finished().
    audio::player::stop_within(this);
    QDialog::done(result);
}

bool CustomDialog::page_holds_input(const QString& key) const
{
    QWidget* page = content_widgets_.value(key);
    // A page never built cannot hold input, and none is built just to ask.
    if (!page)
        return false;
    bool open = false;
    // A page's own yes settles it. A no, or a call that does not succeed, still leaves the edit
    // tracker to decide.
    if (contract::call_r(page, keys::contract::kHasUnsavedInput, &open) && open)
        return true;
    const QPointer<unsaved::UserEdits> edits = edits_.value(page);
    return edits && edits->touched();
}

bool CustomDialog::has_unsaved_input() const
{
    for (const QString& key : key_order_)
        if (page_holds_input(key))
            return true;
    return false;
}

void CustomDialog::accept_dialog(QWidget* page)
{
    // Comes before the other pages are looked at: if the dialog stays open, the edits just saved
    // no longer count as touched.
    if (const QPointer<unsaved::UserEdits> edits = edits_.value(page))
        edits->reset();
    QStringList open;
    for (const QString& key : key_order_) {
        // The saved page is left out even if it still reports input of its own.
        if (content_widgets_.value(key) == page || !page_holds_input(key))
            continue;
        for (const SettingsPageEntry& e : page_table())
            if (e.key == key)
                open << QString::fromUtf8(e.label);
    }
    // Nothing else is open, so the dialog ends accepted. Otherwise the labels are joined with a
    // closing and an opening quote between them: "User" and "FAX" turn „{0}“ into „User“, „FAX“.
    if (open.isEmpty()) {
        accept();
        return;
    }
    // A save closes only what it saved: the input of another page stays.
    show_modern_messagebox(quendal::tr("Gespeichert"),
                           quendal::tr("Die Seite wurde gespeichert. Auf „{0}“ stehen noch nicht gespeicherte "
                                       "Eingaben; die Einstellungen bleiben offen.")
                               .replace(QStringLiteral("{0}"), open.join(QStringLiteral("“, „"))),
                           QStringLiteral("info"));
}

// ---------------------------------------------------------------- message card

SettingsMessageCard::SettingsMessageCard(QWidget* parent, const QString& title, const QString& message, bool dark)
    : QDialog(parent)
{
    setWindowTitle(title);
    setModal(true);
    setMinimumWidth(420);
    setObjectName(QStringLiteral("settings_message_card"));
    setStyleSheet(QStringLiteral("#settings_message_card { background: %1; }")
                      .arg(dark ? QStringLiteral("#1e1e1e") : QStringLiteral("#f5f5f5")));
    auto* outer = new QVBoxLayout(this);
    // Leaves room around the card, because its shadow is painted outside it and would be cut off
    // at the window's edge.
    outer->setContentsMargins(30, 30, 30, 30);

    auto* card = new QFrame(this);
    card->setObjectName(QStringLiteral("card"));
    card->setStyleSheet(QStringLiteral("#card { background: %1; border-radius: 12px; }")
                            .arg(dark ? QStringLiteral("#2d2d30") : QStringLiteral("white")));
    auto* shadow = new QGraphicsDropShadowEffect(card);
    shadow->setBlurRadius(30);
    shadow->setOffset(0, 4);
    shadow->setColor(QColor(0, 0, 0, dark ? 80 : 40));
    card->setGraphicsEffect(shadow);
    auto* inner = new QVBoxLayout(card);
    inner->setContentsMargins(40, 35, 40, 35);
    inner->setSpacing(20);

    const QString color = dark ? QStringLiteral("#e0e0e0") : QStringLiteral("#2c3e50");
    // Server texts may come through here: never as rich text.
    title_ = new QLabel(title, card);
    title_->setTextFormat(Qt::PlainText);
    title_->setAlignment(Qt::AlignCenter);
    title_->setWordWrap(true);
    title_->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: 600; color: %1;").arg(color));
    message_ = new QLabel(message, card);
    message_->setTextFormat(Qt::PlainText);
    message_->setAlignment(Qt::AlignCenter);
    message_->setWordWrap(true);
    message_->setStyleSheet(QStringLiteral("font-size: 14px; color: %1;").arg(color));
    auto* ok = new QPushButton(quendal::tr("OK"), card);
    ok->setObjectName(QStringLiteral("card_ok"));
    ok->setMinimumHeight(48);
    ok->setStyleSheet(QStringLiteral("QPushButton { background: #555555; color: white; font-size: 15px; font-weight: 600;"
                                     " border-radius: 8px; padding: 12px 24px; border: none; }"
                                     "QPushButton:hover { background: #666666; }"
                                     "QPushButton:pressed { background: #444444; }"));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    inner->addWidget(title_);
    inner->addWidget(message_);
    inner->addWidget(ok);
    outer->addWidget(card);
}

QString SettingsMessageCard::title_text() const
{
    return title_->text();
}

QString SettingsMessageCard::message_text() const
{
    return message_->text();
}

} // namespace quendal
