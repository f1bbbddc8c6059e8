#pragma once

#include <QJsonArray>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

namespace quendal::mail {

// The encrypted local copy of every shown message list, one Fernet token
// per account and folder in "~/.quendal/mail_cache/". The key lives in the
// desktop keyring where a keyring service keeps it; where none runs (or it
// cannot store the key) it is the folder's ".key" file (0600, written once
// and never replaced while it holds a key). A key that cannot be reached
// reads older files as missing; they are overwritten by the next saves.
class MailCache {
public:
    static constexpr int kMaxEntries = 5000;

    // dir: the cache folder (default "~/.quendal/mail_cache").
    explicit MailCache(const QString& dir = {});
    ~MailCache();
    MailCache(const MailCache&) = delete;
    MailCache& operator=(const MailCache&) = delete;

    // Writes the list in the background: the first 5,000 entries, each
    // without its "message"; one write at a time per file, the newest list
    // wins. Failures go to the log.
    void save(const QString& account, const QString& folder, const QJsonArray& emails);
    // The cached list, or nothing without a usable file.
    std::optional<QJsonArray> load(const QString& account, const QString& folder);
    // Deletes the folder's file (and a save still waiting for it).
    void invalidate(const QString& account, const QString& folder);

    // Waits until every save has been written. For the tab's end and tests.
    bool flush(std::chrono::milliseconds bound = std::chrono::seconds(10));

    QString dir() const;
    QString file_path(const QString& account, const QString& folder) const;
    static QString file_name(const QString& account, const QString& folder);

    // Where the key is kept: service and account in the keyring, else this
    // file of the cache folder.
    static constexpr const char* kKeyService = "Quendal-Client";
    static constexpr const char* kKeyAccount = "mail-cache-key";
    static constexpr const char* kKeyFileName = ".key";

    struct State;

private:
    std::shared_ptr<State> d;
};

} // namespace quendal::mail
