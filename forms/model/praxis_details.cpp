/*
 * Fetches the practice details from the server, caches them for the whole process and expands the
 * placeholders in form texts with them. The overloads without a details argument look for "{{"
 * first and call praxis_values only if they find it, then hand over to the overloads that work on
 * given details. Expansion resolves sections first and variables afterwards. The cached answer and
 * its time are shared state behind one mutex.
 */
#include "forms/model/praxis_details.h"

#include "core/clock.h"
#include "core/fileutil.h"
#include "core/net/servcon.h"

#include <QJsonArray>
#include <QMutex>
#include <QRegularExpression>

#include <optional>

namespace quendal::forms {
namespace {

constexpr qint64 kCacheMs = 300 * 1000;

// Guards the answer and its time together. An unset g_values means there is nothing cached, while
// an empty object is a cached failure.
QMutex praxis_details_g_lock;
std::optional<QJsonObject> g_values;
qint64 g_values_at = 0;

const QRegularExpression& section_pattern()
{
    // The back reference \2 makes a section end at the first closing tag with its own name, and
    // the dot option lets its content run over line breaks.
    static const QRegularExpression re(
        QStringLiteral(R"(\{\{\s*([#^])\s*(\w+)\s*\}\}(.*?)\{\{\s*/\s*\2\s*\}\})"),
        QRegularExpression::DotMatchesEverythingOption | QRegularExpression::UseUnicodePropertiesOption);
    return re;
}

const QRegularExpression& variable_pattern()
{
    static const QRegularExpression re(QStringLiteral(R"(\{\{\s*(\w+)\s*\}\})"),
                                       QRegularExpression::UseUnicodePropertiesOption);
    return re;
}

// One pass over the text, each match replaced by what `replace` makes of it.
QString substitute(const QString& text, const QRegularExpression& re,
                   const std::function<QString(const QRegularExpressionMatch&)>& replace)
{
    QString out;
    qsizetype last = 0;
    auto it = re.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out += QStringView(text).mid(last, m.capturedStart() - last);
        out += replace(m);
        last = m.capturedEnd();
    }
    out += QStringView(text).mid(last);
    return out;
}

} // namespace

std::optional<QJsonObject> praxis_values_cached()
{
    QMutexLocker lock(&praxis_details_g_lock);
    if (g_values && clock().now_msecs() - g_values_at < kCacheMs)
        return *g_values;
    return std::nullopt;
}

QJsonObject praxis_values()
{
    // praxis_values_cached takes and releases the mutex itself, so it must be called before the
    // lock further down. The mutex is not held during the request, so two threads may both ask and
    // the later answer stays.
    if (std::optional<QJsonObject> cached = praxis_values_cached())
        return *cached;
    QJsonObject answer;
    {
        servcon::MuteUnauthorized quiet;
        // A failed read leaves the placeholders as they are written.
        const servcon::ApiReply r =
            servcon::send_request("GET", QStringLiteral("forms/praxis-angaben"), std::nullopt,
                                  std::chrono::milliseconds(interval_ms("forms.PRAXIS_TIMEOUT", 5000)))
                .expect(servcon::Expect::Object);
        if (r.ok && r.http_status == 200)
            answer = r.object();
    }
    QMutexLocker lock(&praxis_details_g_lock);
    g_values = answer;
    // Read after the request, so the period runs from the answer's arrival: 299,999 ms later it is
    // still fresh, at 300,000 ms it is not.
    g_values_at = clock().now_msecs();
    return answer;
}

void reset_praxis_values()
{
    QMutexLocker lock(&praxis_details_g_lock);
    g_values.reset();
    g_values_at = 0;
}

QString praxis_fill(const QString& text, const QJsonObject& details)
{
    if (!text.contains(QLatin1String("{{")) || details.isEmpty())
        return text;
    QString current = text;
    // A pass does not look into the text it has just inserted, so nested sections need further
    // rounds. With a and b true, "{{#a}}x{{#b}}y{{/b}}{{/a}}" becomes "x{{#b}}y{{/b}}", then "xy".
    // Each replacement shortens the text, so the loop ends.
    for (;;) {
        const QString next = substitute(current, section_pattern(), [&](const QRegularExpressionMatch& m) {
            const bool positive = m.captured(1) == QLatin1String("#");
            return json_truthy(details.value(m.captured(2))) == positive ? m.captured(3) : QString();
        });
        if (next == current)
            break;
        current = next;
    }
    // Variables come last and in a single pass, so braces inside a filled-in value are not
    // expanded again.
    return substitute(current, variable_pattern(), [&](const QRegularExpressionMatch& m) {
        const QString name = m.captured(1);
        if (!details.contains(name))
            return m.captured(0);
        const QJsonValue v = details.value(name);
        if (v.isNull() || (v.isBool() && !v.toBool()))
            return QString();
        return json_text(v);
    });
}

QString praxis_fill(const QString& text)
{
    if (!text.contains(QLatin1String("{{")))
        return text;
    return praxis_fill(text, praxis_values());
}

QJsonValue praxis_fill(const QJsonValue& value, const QJsonObject& details)
{
    if (!value.isString())
        return value;
    return praxis_fill(value.toString(), details);
}

QJsonValue praxis_fill_field(const QJsonValue& field, const QJsonObject& details)
{
    if (!field.isObject())
        return field;
    QJsonObject copy = field.toObject();
    for (const char* key : {"label", "content", "text", "placeholder", "block_title", "block_description"}) {
        const QString k = QLatin1String(key);
        if (copy.contains(k))
            copy.insert(k, praxis_fill(copy.value(k), details));
    }
    return copy;
}

QJsonValue praxis_fill_field(const QJsonValue& field)
{
    if (!field.isObject())
        return field;
    // Ask for the details only when a text holds a placeholder.
    const QJsonObject f = field.toObject();
    // The keys must match those in the overload above; a placeholder under a key missing here
    // would not trigger the fill.
    for (const char* key : {"label", "content", "text", "placeholder", "block_title", "block_description"})
        if (f.value(QLatin1String(key)).toString().contains(QLatin1String("{{")))
            return praxis_fill_field(field, praxis_values());
    return field;
}

} // namespace quendal::forms
