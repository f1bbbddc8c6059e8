/*
 * Opens a short IMAP session to test an account's server data or to read its folder names. Both
 * jobs connect and log in through open_session and take their failure text from cause. Each call
 * makes its own client, so calls share no state, and each blocks the thread it runs on.
 */
#include "communication/mailsettings/mail_probe.h"

#include "communication/mail/imap_client.h"

namespace quendal::mailsettings {

namespace {

bool open_session(mail::ImapClient& client, const ImapLogin& login, int port, int timeout_ms, bool must_login)
{
    mail::ImapClient::Options o;
    o.host = login.host.trimmed();
    o.port = quint16(port);
    o.encryption = mail::encryption_from_word(login.encryption.isEmpty() ? QStringLiteral("tls") : login.encryption);
    o.timeout_ms = timeout_ms;
    if (!client.connect_to(o))
        return false;
    // Without must_login a missing user or password ends the check at the connection, which then
    // counts as success. The folder listing passes true, because LIST needs a login.
    if (must_login || (!login.user.isEmpty() && !login.password.isEmpty()))
        return client.login(login.user, login.password);
    return true;
}

QString cause(const mail::ImapClient& client)
{
    const QString t = client.error().text;
    return t.isEmpty() ? QStringLiteral("Verbindung fehlgeschlagen") : t;
}

} // namespace

int imap_test_port(const QJsonValue& port, const QString& encryption)
{
    const int p = port.toVariant().toInt();
    // Zero, negative, too large or unreadable ports take the default: 70000 with "tls" gives 993,
    // with "starttls" 143.
    if (p > 0 && p <= 65535)
        return p;
    return encryption.trimmed().toLower() == QLatin1String("tls") ? 993 : 143;
}

QString test_imap(const ImapLogin& login, int timeout_ms)
{
    mail::ImapClient client;
    if (!open_session(client, login, login.port > 0 ? login.port : imap_test_port({}, login.encryption), timeout_ms,
                      false))
        return cause(client);
    client.logout();
    return {};
}

FolderListing list_imap_folders(const ImapLogin& login, int timeout_ms)
{
    FolderListing out;
    mail::ImapClient client;
    if (!open_session(client, login, login.port > 0 ? login.port : 993, timeout_ms, true)) {
        out.error = cause(client);
        return out;
    }
    const mail::ImapResponse r = client.command(QByteArrayLiteral("LIST \"\" \"*\""));
    if (!r.ok()) {
        // An empty status means no verdict on LIST came back, so the client's own error is told.
        if (r.status.isEmpty())
            out.error = cause(client);
        else
            out.list_refused = true;
        client.abort();
        return out;
    }
    for (const QByteArray& line : r.untagged) {
        if (line.left(5).toUpper() != "LIST ")
            continue;
        const mail::ListEntry e = mail::parse_list_line(line);
        if (e.ok && !e.name.isEmpty())
            out.folders << QString::fromUtf8(e.name);
    }
    client.logout();
    out.ok = true;
    return out;
}

} // namespace quendal::mailsettings
