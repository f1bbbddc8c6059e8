/*
 * Watches for requests made on the GUI thread without stopping or changing them. note_request
 * returns at once on other threads; otherwise it reduces the address to a route, warns about the
 * first write per method and route, and calls the hook. The hook and the set of warned routes
 * share one mutex, which is released before logging and before the hook runs.
 */
#include "core/net/gui_thread.h"

#include "core/process/logging.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>
#include <QThread>
#include <QUrl>

#include <memory>
#include <mutex>

namespace quendal::http::gui_thread {

namespace {

std::mutex lock;

// The shared pointer keeps a hook alive while it runs, even if set_hook replaces it meanwhile.
// Callers hold the lock.
std::shared_ptr<const Hook>& hook_slot()
{
    static std::shared_ptr<const Hook> slot;
    return slot;
}

QSet<QString>& warned()
{
    static QSet<QString> routes;
    return routes;
}

// A method not listed here counts as a write.
bool is_write(const QByteArray& method)
{
    const QByteArray m = method.toUpper();
    return m != "GET" && m != "HEAD" && m != "OPTIONS";
}

// A segment that names a thing rather than a route: it holds a digit, a
// capital, an address, an encoded character or a file extension, or is long.
bool carries_data(const QString& segment)
{
    static const QRegularExpression data(QStringLiteral(R"([0-9A-Z@%.:~ ]|^.{33,}$)"));
    return data.match(segment).hasMatch();
}

const Logger& log()
{
    static const Logger logger("servcon");
    return logger;
}

} // namespace

bool on_gui_thread()
{
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

QString route_of(const QString& url)
{
    // In encoded form "müller" reads "m%C3%BCller", so the "%" in the pattern of carries_data
    // turns it into "*".
    const QString path = QUrl(url).path(QUrl::FullyEncoded);
    QStringList segments = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (QString& s : segments)
        if (carries_data(s))
            s = QStringLiteral("*");
    return segments.join(QLatin1Char('/'));
}

void note_request(const QByteArray& method, const QString& url)
{
    if (!on_gui_thread())
        return;
    std::shared_ptr<const Hook> hook;
    const QString route = route_of(url);
    bool first = false;
    {
        std::lock_guard guard(lock);
        hook = hook_slot();
        if (is_write(method)) {
            // Built from the masked route: POSTs to "patients/4711/notes" and
            // "patients/4712/notes" share one key and one warning.
            const QString key = QString::fromLatin1(method.toUpper()) + QLatin1Char(' ') + route;
            first = !warned().contains(key);
            warned().insert(key);
        }
    }
    if (first)
        log().warning(QStringLiteral("Schreibanfrage im GUI-Thread, alle Fenster warten auf die Antwort: %1 %2")
                                 .arg(QString::fromLatin1(method.toUpper()), route));
    // Called without the lock, so a hook may call set_hook or send a request itself.
    if (hook && *hook)
        (*hook)(method.toUpper(), route);
}

void set_hook(Hook hook)
{
    std::lock_guard guard(lock);
    hook_slot() = hook ? std::make_shared<const Hook>(std::move(hook)) : nullptr;
}

} // namespace quendal::http::gui_thread
