#pragma once

#include <QPointer>
#include <QString>
#include <QVariantMap>

class QObject;
class QWidget;

// What a settings page may use of the dialog that hosts it, without
// including the dialog: the page's factory gets the dialog as parent and
// the look as args (keys::arg::kLabelStyle ...); the dialog's members are
// reached by signature (keys::contract::kShowModernMessagebox,
// kAcceptDialog) on the first parent that offers them. A page built
// elsewhere (a test, a frame of its own) falls back to the message facade.
namespace quendal::settings_host {

// The look of the dialog as a page receives it. Missing args give the
// light look, so a page also builds on its own.
struct Look {
    QString labelstyle;
    QString card_bg;
    QString border_color;
    QString text_color;
    QString iconpath;
    QPointer<QObject> calendar_tab;
};
Look look(const QVariantMap& args);
// The args of a look, as the dialog passes them.
QVariantMap args(const Look& look);
// The light and dark look of the settings dialog.
Look standard_look(bool dark);

// The first object up `page`'s parents that offers the message card; null
// when none does.
QObject* find_host(const QObject* page);

// The dialog's message card; kind "information", "warning" or "critical".
// Without a host the message facade's box of that kind.
void show_message(QWidget* page, const QString& title, const QString& text,
                  const QString& kind = QStringLiteral("information"));
// Ends the hosting dialog accepted after `page` saved (a save that ends
// it); a host whose other pages hold input stays open. False without a host.
bool accept_dialog(QWidget* page);

} // namespace quendal::settings_host
