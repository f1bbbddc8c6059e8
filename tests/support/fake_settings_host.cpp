/*
 * Keeps a log of what a settings page asks of its host: each message box request is appended to a
 * list instead of being shown, and each accept request is counted before the dialog really closes.
 */
#include "tests/support/fake_settings_host.h"

#include "core/registry_keys.h"

namespace quendal::test {

FakeSettingsHost::FakeSettingsHost(QWidget* parent) : QDialog(parent) {}

void FakeSettingsHost::show_modern_messagebox(const QString& title, const QString& message, const QString& icon_type)
{
    messages.append({title, message, icon_type});
}

// Counts first, then runs the normal QDialog accept, so the result code and signals are real. The
// page pointer is ignored.
void FakeSettingsHost::accept_dialog(QWidget*)
{
    ++accepts;
    accept();
}

QVariantMap FakeSettingsHost::page_args(QObject* calendar_tab)
{
    // The dialog's light look (header-only here: the support library links no subsystem).
    return {{keys::arg::kLabelStyle, QStringLiteral("font-size: 16px; font-weight: bold;")},
            {keys::arg::kCardBg, QStringLiteral("#ffffff")},
            {keys::arg::kBorderColor, QStringLiteral("#d0d0d0")},
            {keys::arg::kTextColor, QStringLiteral("#2c2c2c")},
            {keys::arg::kIconPath, QStringLiteral("light")},
            {keys::arg::kCalendarTab, QVariant::fromValue<QObject*>(calendar_tab)}};
}

} // namespace quendal::test
