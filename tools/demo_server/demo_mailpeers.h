#pragma once
// The demo practice's mail peers on 127.0.0.1: a private Dovecot with a few
// German mails (IMAP), an SMTP peer that delivers into that mailbox, and an
// Exchange mailbox served over EWS with NTLM. The practice's mail accounts
// name them (demo_mailaccounts reads the ports from the environment). The
// IMAP and SMTP ports and the mailbox (mails, flags, UIDs, UIDVALIDITY) are
// kept in the data folder, so a restarted demo answers where the client's
// account record already points, with what its mail cache holds; the sample
// mails go only into a new mailbox.

#include <QString>

#include <memory>

namespace quendal::demo {

class DemoMailPeers {
public:
    DemoMailPeers();
    ~DemoMailPeers();
    DemoMailPeers(const DemoMailPeers&) = delete;
    DemoMailPeers& operator=(const DemoMailPeers&) = delete;

    // Starts what this machine can run and writes the CA certificates the
    // client must trust into `caFile`. Every step that fails is a printed
    // note; false when not even the mailbox runs.
    bool start(const QString& dataDir, const QString& caFile);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace quendal::demo
