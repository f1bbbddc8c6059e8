/*
 * Writes UTF-8 lines to standard output and turns the exception being handled into text.
 */
#include "core/console.h"

#include <cstdio>
#include <exception>

namespace quendal {

void console(const QString& line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

QString what_of_current()
{
    try {
        // Rethrowing recovers the exception's type; outside a handler this ends in std::terminate.
        throw;
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unbekannter Fehler");
    }
}

}  // namespace quendal
