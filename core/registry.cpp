/*
 * Keeps widget factories and named services in one process-wide store that the Registry methods
 * share. Registry holds no data itself; each access locks the store only for the lookup or change.
 * create runs the stored factory and falls back to a placeholder, so hosts need not check for a
 * missing key first.
 */
#include "core/registry.h"

#include "core/i18n/i18n.h"

#include <QHash>
#include <QLabel>
#include <QMutex>
#include <QVBoxLayout>
#include <QWidget>

namespace quendal {

namespace {
struct Store {
    mutable QMutex lock;
    QHash<QPair<int, QString>, WidgetFactory> factories;
    QHash<QString, std::any> services;
};

Store& store()
{
    static Store s;
    return s;
}
} // namespace

Registry& Registry::instance()
{
    static Registry r;
    return r;
}

void Registry::add(Host host, const QString& key, WidgetFactory factory)
{
    Store& s = store();
    QMutexLocker lock(&s.lock);
    // Host and key together identify a factory, so one key can exist under several hosts; adding
    // the same pair again replaces the earlier factory.
    s.factories.insert({int(host), key}, std::move(factory));
}

bool Registry::has(Host host, const QString& key) const
{
    Store& s = store();
    QMutexLocker lock(&s.lock);
    return s.factories.contains({int(host), key});
}

QWidget* Registry::create(Host host, const QString& key, QWidget* parent, const QVariantMap& args) const
{
    WidgetFactory factory;
    {
        Store& s = store();
        QMutexLocker lock(&s.lock);
        // The factory is copied and called after the lock is released, because it may use the
        // registry itself and the mutex is not recursive.
        factory = s.factories.value({int(host), key});
    }
    if (factory) {
        // A factory that returns null is treated like a missing one.
        if (QWidget* w = factory(parent, args))
            return w;
    }
    return make_placeholder(key, parent);
}

void Registry::clear()
{
    Store& s = store();
    QMutexLocker lock(&s.lock);
    s.factories.clear();
    s.services.clear();
}

void Registry::set_any(const QString& key, std::any value)
{
    Store& s = store();
    QMutexLocker lock(&s.lock);
    s.services.insert(key, std::move(value));
}

bool Registry::has_service(const QString& key) const
{
    Store& s = store();
    QMutexLocker lock(&s.lock);
    const auto it = s.services.constFind(key);
    return it != s.services.constEnd() && it->has_value();
}

std::any Registry::get_any(const QString& key) const
{
    Store& s = store();
    QMutexLocker lock(&s.lock);
    // An unknown key gives an empty std::any, which service turns into nullopt, just as it does
    // for a stored value of another type.
    return s.services.value(key);
}

QWidget* make_placeholder(const QString& title, QWidget* parent)
{
    auto* w = new QWidget(parent);
    w->setObjectName(QLatin1String(kPlaceholderName));
    w->setWindowTitle(title);
    auto* layout = new QVBoxLayout(w);
    auto* label = new QLabel(quendal::tr("Dieser Bereich steht in dieser Version von {app} noch nicht zur Verfügung."), w);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    layout->addWidget(label);
    return w;
}

} // namespace quendal
