/*
 * Decodes bytes of unnamed charset by trying strict UTF-8 first and falling back to a table-driven
 * Windows-1252 decoding that accepts every byte.
 */
#include "core/text_codec.h"

#include <QStringDecoder>

namespace quendal::text {

QString windows_1252(const QByteArray& bytes)
{
    static constexpr char16_t high[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    QString out(bytes.size(), Qt::Uninitialized);
    QChar* d = out.data();
    for (const char c : bytes) {
        // Without the unsigned cast a signed char of 0x80 or more would be negative and miss the
        // table. 0x84 reads high[4], U+201E; 0xE4 keeps its value.
        const auto b = static_cast<unsigned char>(c);
        *d++ = QChar(b >= 0x80 && b < 0xA0 ? high[b - 0x80] : char16_t(b));
    }
    return out;
}

std::optional<QString> utf8_strict(const QByteArray& bytes)
{
    // Stateless makes a sequence cut off at the end an error.
    QStringDecoder dec(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString s = dec(bytes);
    if (dec.hasError())
        return std::nullopt;
    return s;
}

QString utf8_or_1252(const QByteArray& bytes)
{
    if (std::optional<QString> s = utf8_strict(bytes))
        return *s;
    return windows_1252(bytes);
}

} // namespace quendal::text
