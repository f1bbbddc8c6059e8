#pragma once

#include <QHash>
#include <mutex>
#include <QString>

#include <chrono>
#include <memory>

namespace quendal {

// Outcome of one secret store operation.
struct SecretResult {
    enum class Status {
        Ok,
        NotFound,    // no entry (lookups and deletions)
        Locked,      // the keyring is locked and may not be opened now
        Unavailable, // no secret service, or it did not answer in time
        Failed,      // any other error
    };
    Status status = Status::Ok;
    QString value; // the secret of a successful lookup
    QString error; // what went wrong, never the secret itself

    bool ok() const { return status == Status::Ok; }
};

// The keyring of the desktop session: entries are (service, account) pairs,
// like the keychain items of other platforms.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    virtual SecretResult get(const QString& service, const QString& account) = 0;
    virtual SecretResult set(const QString& service, const QString& account, const QString& secret) = 0;
    virtual SecretResult remove(const QString& service, const QString& account) = 0;
    // "libsecret" or "memory", for the log and tests.
    virtual QString backend() const = 0;
};

// Keeps entries for the life of the process only: the stand-in where no
// secret service runs, and the fake of the tests.
class MemorySecretStore : public SecretStore {
public:
    SecretResult get(const QString& service, const QString& account) override;
    SecretResult set(const QString& service, const QString& account, const QString& secret) override;
    SecretResult remove(const QString& service, const QString& account) override;
    QString backend() const override { return QStringLiteral("memory"); }

private:
    std::mutex lock_;
    QHash<QString, QString> entries_;
};

// The Secret Service (D-Bus) through libsecret. Every call waits at most
// `timeout`, so a hung service never blocks the calling thread for long.
class LibsecretStore : public SecretStore {
public:
    explicit LibsecretStore(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
    SecretResult get(const QString& service, const QString& account) override;
    SecretResult set(const QString& service, const QString& account, const QString& secret) override;
    SecretResult remove(const QString& service, const QString& account) override;
    QString backend() const override { return QStringLiteral("libsecret"); }

    // True when the session bus answers and a secret service runs on it or
    // can be started by it.
    static bool service_available(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

private:
    std::mutex lock_;
    std::chrono::milliseconds timeout_;
};

// The store the process uses: libsecret when a secret service is reachable,
// else memory only (with one log line). Never a clear-text file.
std::shared_ptr<SecretStore> secret_store();
// Replaces the process-wide store (tests); nullptr chooses anew on next use.
void set_secret_store(std::shared_ptr<SecretStore> store);
// The choice secret_store() makes, without installing it.
std::shared_ptr<SecretStore> make_default_secret_store();

} // namespace quendal
