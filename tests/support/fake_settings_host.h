#pragma once

#include <QDialog>
#include <QList>
#include <QString>
#include <QVariantMap>

namespace quendal::test {

// Stands in for the settings dialog around a page under test: offers the
// members pages reach through core/settings_host.h and records what they
// asked for. Build the page with the host as parent and `page_args()`.
class FakeSettingsHost : public QDialog {
    Q_OBJECT
public:
    struct Message {
        QString title;
        QString text;
        QString kind;
    };

    explicit FakeSettingsHost(QWidget* parent = nullptr);

    Q_INVOKABLE void show_modern_messagebox(const QString& title, const QString& message, const QString& icon_type);
    Q_INVOKABLE void accept_dialog(QWidget* page);

    // The light look and no calendar tab, as the dialog passes them.
    static QVariantMap page_args(QObject* calendar_tab = nullptr);

    QList<Message> messages;
    int accepts = 0;
};

} // namespace quendal::test
