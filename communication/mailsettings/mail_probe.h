#pragma once

#include <QJsonValue>
#include <QString>
#include <QStringList>

// The blocking IMAP work of the account dialogs, for worker threads: the
// connection test and the folder listing, through the mail core's client.
namespace quendal::mailsettings {

struct ImapLogin {
    QString host;
    int port = 0; // 0: the default of the caller's rule
    QString encryption; // "tls", "starttls", "none"
    QString user;
    QString password;
};

// The test's port: the given one, else 993 for "tls" and 143 otherwise.
int imap_test_port(const QJsonValue& port, const QString& encryption);

// Connect, log in when user and password are both given, log out. Empty on
// success, else the cause.
QString test_imap(const ImapLogin& login, int timeout_ms);

// Connect, log in, LIST "" "*", log out. The names exactly as listed
// (modified UTF-7 kept). list_refused is set when LIST answered other than
// OK; *error holds the cause of any other failure.
struct FolderListing {
    bool ok = false;
    bool list_refused = false;
    QString error;
    QStringList folders;
};
FolderListing list_imap_folders(const ImapLogin& login, int timeout_ms);

} // namespace quendal::mailsettings
