#pragma once
// 8-bit text of unnamed charset, as German mailers and calendar exports
// write it: UTF-8 when it is valid UTF-8, else Windows-1252 (Latin-1 with
// "€", "„", "“", "–" and the other printable signs at 0x80-0x9F).

#include <QByteArray>
#include <QString>

#include <optional>

namespace quendal::text {

// Windows-1252; the five bytes it leaves free keep their C1 code points,
// so nothing is lost.
QString windows_1252(const QByteArray& bytes);
// Valid UTF-8 as such, else nothing.
std::optional<QString> utf8_strict(const QByteArray& bytes);
QString utf8_or_1252(const QByteArray& bytes);

} // namespace quendal::text
