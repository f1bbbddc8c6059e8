#pragma once
// The values the update check and the installation hand to their callers.
// They cross the registry as JSON (to_json / from_json).

#include <QJsonObject>
#include <QString>

#include <optional>
#include <stdexcept>

namespace quendal::update {

struct Package {
    QString url;
    QString sha256; // 64 lower-case hex digits; empty: fetched from "<url>.sha256"
    qint64 size = 0; // 0: unknown

    QJsonObject to_json() const;
    static Package from_json(const QJsonObject& o);
    bool operator==(const Package&) const = default;
};

struct Release {
    QString version;
    QString channel = QStringLiteral("stable");
    QString notes;
    std::optional<QString> min_server;
    std::optional<QString> min_macos;
    QString published;
    std::optional<Package> zip;
    std::optional<Package> dmg;
    bool is_signed = false; // read from a verified manifest
    QString source;         // the base address it came from

    QJsonObject to_json() const;
    static Release from_json(const QJsonObject& o);
    bool operator==(const Release&) const = default;
};

struct ServerInfo {
    bool reachable = false;
    std::optional<QString> version;
    std::optional<QString> client_min;
    std::optional<QString> client_max;
    QString channel = QStringLiteral("stable");

    QJsonObject to_json() const;
    bool operator==(const ServerInfo&) const = default;
};

struct Decision {
    bool offer = false;
    bool required = false;
    QString message;
    std::optional<Release> release;
    ServerInfo server;
    QString local;

    // offer set and the release installable in place (update_install.h).
    bool can_install() const;
    QJsonObject to_json() const;
};

// A German sentence the update dialog shows unchanged.
class UpdateError : public std::runtime_error {
public:
    explicit UpdateError(const QString& message);
    QString message() const { return message_; }

private:
    QString message_;
};

} // namespace quendal::update
