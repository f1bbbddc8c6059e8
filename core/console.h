#pragma once

#include <QString>

namespace quendal {

// A diagnostic line on standard output (not a log line), flushed at once.
void console(const QString& line);

// Inside a catch block: the text of the exception being handled.
QString what_of_current();

}  // namespace quendal
