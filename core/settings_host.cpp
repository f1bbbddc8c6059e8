/*
 * Links a settings page to its surrounding dialog through a map of args and the parent chain. A
 * Look is packed by args() and unpacked by look(), which fills gaps from standard_look(false).
 * Messages and the request to end the dialog climb from the page's parent upwards; a message that
 * no host takes goes to the msg functions.
 */
#include "core/settings_host.h"

#include "core/contract.h"
#include "core/messages.h"
#include "core/registry_keys.h"

#include <QWidget>

namespace quendal::settings_host {

namespace {
QString text_arg(const QVariantMap& args, QLatin1String key, const QString& fallback)
{
    const QVariant v = args.value(key);
    return v.isValid() && !v.toString().isEmpty() ? v.toString() : fallback;
}
} // namespace

Look standard_look(bool dark)
{
    Look l;
    l.labelstyle = QStringLiteral("font-size: 16px; font-weight: bold;");
    l.card_bg = dark ? QStringLiteral("#2d2d2d") : QStringLiteral("#ffffff");
    l.border_color = dark ? QStringLiteral("#4a4a4a") : QStringLiteral("#d0d0d0");
    l.text_color = dark ? QStringLiteral("#ffffff") : QStringLiteral("#2c2c2c");
    l.iconpath = dark ? QStringLiteral("dark") : QStringLiteral("light");
    return l;
}

Look look(const QVariantMap& a)
{
    // Gaps are filled singly, always from the light look: args holding just a dark card_bg
    // "#2d2d2d" still get the text colour "#2c2c2c". A dark caller must pass the full set.
    const Look light = standard_look(false);
    Look l;
    l.labelstyle = text_arg(a, keys::arg::kLabelStyle, light.labelstyle);
    l.card_bg = text_arg(a, keys::arg::kCardBg, light.card_bg);
    l.border_color = text_arg(a, keys::arg::kBorderColor, light.border_color);
    l.text_color = text_arg(a, keys::arg::kTextColor, light.text_color);
    l.iconpath = text_arg(a, keys::arg::kIconPath, light.iconpath);
    l.calendar_tab = a.value(keys::arg::kCalendarTab).value<QObject*>();
    return l;
}

QVariantMap args(const Look& l)
{
    // The map holds a bare pointer without QPointer's tracking, so look() must unpack it while the
    // calendar tab lives.
    return {{keys::arg::kLabelStyle, l.labelstyle},
            {keys::arg::kCardBg, l.card_bg},
            {keys::arg::kBorderColor, l.border_color},
            {keys::arg::kTextColor, l.text_color},
            {keys::arg::kIconPath, l.iconpath},
            {keys::arg::kCalendarTab, QVariant::fromValue<QObject*>(l.calendar_tab.data())}};
}

QObject* find_host(const QObject* page)
{
    for (QObject* o = page ? page->parent() : nullptr; o; o = o->parent())
        if (contract::offers(o, keys::contract::kShowModernMessagebox))
            return o;
    return nullptr;
}

void show_message(QWidget* page, const QString& title, const QString& text, const QString& kind)
{
    if (QObject* host = find_host(page))
        if (contract::call(host, keys::contract::kShowModernMessagebox, title, text, kind))
            return;
    // critical() takes the title first, the other two the text first; both are QStrings, so a swap
    // would compile. An unknown kind ends as an info box.
    if (kind == QLatin1String("critical"))
        msg::critical(page, title, text);
    else if (kind == QLatin1String("warning"))
        msg::warning(page, text, title);
    else
        msg::info(page, text, title);
}

bool accept_dialog(QWidget* page)
{
    // A parent whose call returns false doesn't end the climb.
    for (QObject* o = page ? page->parent() : nullptr; o; o = o->parent())
        if (contract::call(o, keys::contract::kAcceptDialog, page))
            return true;
    return false;
}

} // namespace quendal::settings_host
