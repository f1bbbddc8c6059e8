#include "core/fileutil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <charconv>
#include <cmath>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quendal {

namespace {

QString errno_text()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

bool write_all(int fd, const char* data, qsizetype size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

void dump_string(QByteArray& out, const QString& s)
{
    out += '"';
    const QByteArray utf8 = s.toUtf8();
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

void dump_number(QByteArray& out, double d)
{
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    if (d == std::floor(d) && std::fabs(d) < 9007199254740992.0) {
        out += QByteArray::number(qint64(d));
        return;
    }
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, d);
    out.append(buf, res.ptr - buf);
}

void dump(QByteArray& out, const QJsonValue& v, int indent, int level)
{
    const auto newline = [&](int lvl) {
        if (indent > 0) {
            out += '\n';
            out += QByteArray(indent * lvl, ' ');
        }
    };
    const char* item_sep = indent > 0 ? "," : ", ";
    switch (v.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined: out += "null"; break;
    case QJsonValue::Bool: out += v.toBool() ? "true" : "false"; break;
    case QJsonValue::Double: dump_number(out, v.toDouble()); break;
    case QJsonValue::String: dump_string(out, v.toString()); break;
    case QJsonValue::Array: {
        const QJsonArray a = v.toArray();
        if (a.isEmpty()) {
            out += "[]";
            break;
        }
        out += '[';
        bool first = true;
        for (const QJsonValue& item : a) {
            if (!first)
                out += item_sep;
            first = false;
            newline(level + 1);
            dump(out, item, indent, level + 1);
        }
        newline(level);
        out += ']';
        break;
    }
    case QJsonValue::Object: {
        const QJsonObject o = v.toObject();
        if (o.isEmpty()) {
            out += "{}";
            break;
        }
        out += '{';
        bool first = true;
        for (auto it = o.constBegin(); it != o.constEnd(); ++it) {
            if (!first)
                out += item_sep;
            first = false;
            newline(level + 1);
            dump_string(out, it.key());
            out += ": ";
            dump(out, it.value(), indent, level + 1);
        }
        newline(level);
        out += '}';
        break;
    }
    }
}

} // namespace

bool write_file_atomic(const QString& path, const QByteArray& data, bool owner_only, QString* error)
{
    const auto fail = [&](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath()))
        return fail(QStringLiteral("cannot create folder %1").arg(info.absolutePath()));

    QByteArray tmpl = QFile::encodeName(info.absoluteFilePath()) + ".tmp-XXXXXX";
    const int fd = ::mkstemp(tmpl.data()); // created 0600
    if (fd < 0)
        return fail(errno_text());
    const mode_t mode = owner_only ? 0600 : 0644;
    bool ok = ::fchmod(fd, mode) == 0 && write_all(fd, data.constData(), data.size()) && ::fsync(fd) == 0;
    QString why = ok ? QString() : errno_text();
    if (::close(fd) != 0 && ok) {
        ok = false;
        why = errno_text();
    }
    if (ok && ::rename(tmpl.constData(), QFile::encodeName(info.absoluteFilePath()).constData()) != 0) {
        ok = false;
        why = errno_text();
    }
    if (!ok) {
        ::unlink(tmpl.constData());
        return fail(why);
    }
    return true;
}

QByteArray json_dump(const QJsonValue& value, int indent)
{
    QByteArray out;
    dump(out, value, indent, 0);
    return out;
}

bool json_truthy(const QJsonValue& v)
{
    switch (v.type()) {
    case QJsonValue::Bool:
        return v.toBool();
    case QJsonValue::Double:
        return v.toDouble() != 0.0;
    case QJsonValue::String:
        return !v.toString().isEmpty();
    case QJsonValue::Array:
        return !v.toArray().isEmpty();
    case QJsonValue::Object:
        return !v.toObject().isEmpty();
    default:
        return false;
    }
}

QString json_text(const QJsonValue& v)
{
    switch (v.type()) {
    case QJsonValue::String:
        return v.toString();
    case QJsonValue::Double: {
        const double d = v.toDouble();
        // Only a whole number within qint64 is converted (any other would be
        // undefined); the rest is written as a double.
        if (d >= -9223372036854775808.0 && d < 9223372036854775808.0 && d == std::trunc(d))
            return QString::number(qint64(d));
        return QString::number(d, 'g', 17);
    }
    case QJsonValue::Bool:
        return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Array:
        return QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
    default:
        return {};
    }
}

QString json_text(const QJsonObject& record, const char* key)
{
    return json_text(record.value(QLatin1String(key)));
}

std::optional<QJsonValue> read_json_file(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    QJsonParseError err;
    // Wrap so that top-level scalars parse as well.
    const QByteArray body = f.readAll();
    QJsonDocument doc = QJsonDocument::fromJson("[" + body + "]", &err);
    if (err.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1)
        return std::nullopt;
    return doc.array().at(0);
}

QJsonObject read_json_object(const QString& path)
{
    const auto v = read_json_file(path);
    return v && v->isObject() ? v->toObject() : QJsonObject();
}

bool write_json_file(const QString& path, const QJsonValue& value, bool owner_only, QString* error)
{
    return write_file_atomic(path, json_dump(value, 2) + '\n', owner_only, error);
}

bool update_json_file(const QString& path, const QString& key, const QJsonValue& value, bool owner_only)
{
    QJsonObject obj = read_json_object(path);
    obj.insert(key, value);
    return write_json_file(path, obj, owner_only);
}

QString safe_base_name(const QString& name)
{
    QString n = name;
    n.replace(QLatin1Char('\\'), QLatin1Char('/'));
    n = n.section(QLatin1Char('/'), -1);
    n.remove(QChar(0));
    if (n == QLatin1String(".") || n == QLatin1String(".."))
        return {};
    return n;
}

QString disposition_file_name(const QByteArray& header)
{
    const QString h = QString::fromUtf8(header);
    const int at = h.lastIndexOf(QLatin1String("filename="), -1, Qt::CaseInsensitive);
    if (at < 0)
        return {};
    QString name = h.mid(at + 9).section(QLatin1Char(';'), 0, 0).trimmed();
    if (name.size() >= 2 && name.startsWith(QLatin1Char('"')) && name.endsWith(QLatin1Char('"')))
        name = name.mid(1, name.size() - 2);
    name = safe_base_name(name);
    QString clean;
    for (const QChar c : name)
        if (c.category() != QChar::Other_Control)
            clean += c;
    clean = clean.trimmed();
    if (clean == QLatin1String(".") || clean == QLatin1String(".."))
        return {};
    return clean;
}

} // namespace quendal
