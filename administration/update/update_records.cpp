#include "administration/update/update_records.h"

#include "administration/update/update_install.h"

namespace quendal::update {
namespace {

QJsonValue opt(const std::optional<QString>& v)
{
    return v ? QJsonValue(*v) : QJsonValue(QJsonValue::Null);
}

std::optional<QString> opt_text(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isString())
        return std::nullopt;
    return v.toString();
}

std::optional<Package> opt_package(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isObject())
        return std::nullopt;
    return Package::from_json(v.toObject());
}

} // namespace

QJsonObject Package::to_json() const
{
    return {{QStringLiteral("url"), url}, {QStringLiteral("sha256"), sha256}, {QStringLiteral("size"), size}};
}

Package Package::from_json(const QJsonObject& o)
{
    Package p;
    p.url = o.value(QStringLiteral("url")).toString();
    p.sha256 = o.value(QStringLiteral("sha256")).toString();
    p.size = o.value(QStringLiteral("size")).toInteger();
    return p;
}

QJsonObject Release::to_json() const
{
    return {{QStringLiteral("version"), version},
            {QStringLiteral("channel"), channel},
            {QStringLiteral("notes"), notes},
            {QStringLiteral("min_server"), opt(min_server)},
            {QStringLiteral("min_macos"), opt(min_macos)},
            {QStringLiteral("published"), published},
            {QStringLiteral("zip"), zip ? QJsonValue(zip->to_json()) : QJsonValue(QJsonValue::Null)},
            {QStringLiteral("dmg"), dmg ? QJsonValue(dmg->to_json()) : QJsonValue(QJsonValue::Null)},
            {QStringLiteral("signed"), is_signed},
            {QStringLiteral("source"), source}};
}

Release Release::from_json(const QJsonObject& o)
{
    Release r;
    r.version = o.value(QStringLiteral("version")).toString();
    r.channel = o.value(QStringLiteral("channel")).toString(QStringLiteral("stable"));
    r.notes = o.value(QStringLiteral("notes")).toString();
    r.min_server = opt_text(o, "min_server");
    r.min_macos = opt_text(o, "min_macos");
    r.published = o.value(QStringLiteral("published")).toString();
    r.zip = opt_package(o, "zip");
    r.dmg = opt_package(o, "dmg");
    r.is_signed = o.value(QStringLiteral("signed")).toBool();
    r.source = o.value(QStringLiteral("source")).toString();
    return r;
}

QJsonObject ServerInfo::to_json() const
{
    return {{QStringLiteral("reachable"), reachable},
            {QStringLiteral("version"), opt(version)},
            {QStringLiteral("client_min"), opt(client_min)},
            {QStringLiteral("client_max"), opt(client_max)},
            {QStringLiteral("channel"), channel}};
}

bool Decision::can_install() const
{
    return offer && can_install_in_place(release).first;
}

QJsonObject Decision::to_json() const
{
    return {{QStringLiteral("offer"), offer},
            {QStringLiteral("required"), required},
            {QStringLiteral("message"), message},
            {QStringLiteral("release"), release ? QJsonValue(release->to_json()) : QJsonValue(QJsonValue::Null)},
            {QStringLiteral("server"), server.to_json()},
            {QStringLiteral("local"), local}};
}

UpdateError::UpdateError(const QString& message) : std::runtime_error(message.toStdString()), message_(message) {}

} // namespace quendal::update
