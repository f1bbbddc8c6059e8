/*
 * Turns text into URL parts: path segments and query strings share one byte-wise percent encoder.
 * QueryBuilder encodes each pair as it is added and only joins the stored parts on output, so its
 * results must not be encoded again.
 */
#include "core/net/urlcodec.h"

namespace quendal {

namespace {

bool unreserved(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
        || c == '_' || c == '~';
}

QString percent_encode(QStringView text, bool encode_dots)
{
    // Works on UTF-8 bytes, not characters: "ü" is the bytes C3 BC and becomes "%C3%BC".
    static const char hex[] = "0123456789ABCDEF";
    const QByteArray utf8 = text.toUtf8();
    QString out;
    // Three characters per byte is the upper bound, reached when every byte is escaped.
    out.reserve(utf8.size() * 3);
    for (const char ch : utf8) {
        // Where char is signed, a byte above 0x7F would be negative and the shift below would
        // index before the table.
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(ch) && !(encode_dots && ch == '.')) {
            out += QLatin1Char(ch);
        } else {
            out += QLatin1Char('%');
            out += QLatin1Char(hex[c >> 4]);
            out += QLatin1Char(hex[c & 0xF]);
        }
    }
    return out;
}

} // namespace

QString encode_segment(QStringView segment)
{
    // Dots count only when nothing else is present: ".." becomes "%2E%2E", while "a.pdf" keeps its
    // dot.
    const bool only_dots = !segment.isEmpty()
        && std::all_of(segment.begin(), segment.end(), [](QChar c) { return c == QLatin1Char('.'); });
    return percent_encode(segment, only_dots);
}

// A "/" inside a segment becomes "%2F", so only the joining slashes separate; an empty segment
// still leaves its slash.
QString encode_path(const QStringList& segments)
{
    QStringList out;
    out.reserve(segments.size());
    for (const QString& s : segments)
        out << encode_segment(s);
    return out.join(QLatin1Char('/'));
}

QueryBuilder& QueryBuilder::add(const QString& key, const QString& value)
{
    parts_ << percent_encode(key, false) + QLatin1Char('=') + percent_encode(value, false);
    return *this;
}

QueryBuilder& QueryBuilder::add(const QString& key, qint64 value)
{
    return add(key, QString::number(value));
}

QueryBuilder& QueryBuilder::add(const QString& key, bool value)
{
    return add(key, value ? QStringLiteral("true") : QStringLiteral("false"));
}

QueryBuilder& QueryBuilder::add(const QString& key, const QVariant& value)
{
    // Drops the key as well; an empty but non-null string still yields "key=".
    if (value.isNull() || !value.isValid())
        return *this;
    if (value.typeId() == QMetaType::Bool)
        return add(key, value.toBool());
    return add(key, value.toString());
}

QString QueryBuilder::toString() const
{
    return parts_.join(QLatin1Char('&'));
}

QString QueryBuilder::withQuestionMark() const
{
    return parts_.isEmpty() ? QString() : QLatin1Char('?') + toString();
}

} // namespace quendal
