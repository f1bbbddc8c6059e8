#pragma once

#include <QString>
#include <QVariantMap>

#include <any>
#include <functional>
#include <optional>

class QWidget;

namespace quendal {

// Where an earlier subsystem hosts something of a later one.
enum class Host {
    Tab,           // main window tabs ("Dashboard", "Patient", "Archiv", ...)
    Window,        // windows and dialogs opened from toolbar, menus and panels
    ArchiveSubTab, // sub-tabs of the archive tab (fax, forms, upload, home visits)
    PatientPage,   // pages of the patient container
    SettingsPage,  // pages of the settings dialog
};

using WidgetFactory = std::function<QWidget*(QWidget* parent, const QVariantMap& args)>;

// The registry through which earlier subsystems host later ones without
// including them: each subsystem registers its factories at start-up
// (register_<subsystem>() called from main, since static libraries drop
// self-registering objects), and hosts ask by kind and key. A key without a
// factory yields a placeholder widget.
class Registry {
public:
    static Registry& instance();

    void add(Host host, const QString& key, WidgetFactory factory);
    bool has(Host host, const QString& key) const;
    // The registered widget, or a placeholder titled `key`.
    QWidget* create(Host host, const QString& key, QWidget* parent, const QVariantMap& args = {}) const;

    // Named callables and values of later subsystems (the crash dialog, the
    // update check, ...). T must match what was stored exactly.
    template <class T>
    void set_service(const QString& key, T value)
    {
        set_any(key, std::any(std::move(value)));
    }
    template <class T>
    std::optional<T> service(const QString& key) const
    {
        const std::any a = get_any(key);
        if (const T* p = std::any_cast<T>(&a))
            return *p;
        return std::nullopt;
    }

    // Whether anything is stored under the service key, of any type.
    bool has_service(const QString& key) const;

    // Drops every factory and service (tests).
    void clear();

private:
    Registry() = default;
    void set_any(const QString& key, std::any value);
    std::any get_any(const QString& key) const;
};

// The stand-in shown until a factory is registered.
QWidget* make_placeholder(const QString& title, QWidget* parent);

// The object name that marks placeholders, so hosts and tests can tell them.
inline constexpr const char* kPlaceholderName = "quendal_placeholder";

} // namespace quendal
