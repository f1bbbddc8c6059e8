#include "organisation/dashboard/dashboard_mail.h"

#include "communication/exchange/exchange_connector.h"
#include "communication/mail/exchange_mailbox.h"
#include "communication/mail/mail_mime.h"
#include "communication/mail/mailbox.h"
#include "core/clock.h"
#include "core/console.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/worker_keeper.h"

#include <QRegularExpression>

#include <algorithm>

namespace quendal::dashboard {

namespace {

QString text_of(const QJsonObject& o, const char* key)
{
    return json_text(o.value(QLatin1String(key))).trimmed();
}

QString mailbox_name(const QJsonObject& account)
{
    for (const char* key : {"name", "email"})
        if (const QString v = text_of(account, key); !v.isEmpty())
            return v;
    return QStringLiteral("Account");
}

QString server_type(const QJsonObject& account)
{
    const QString t = text_of(account, "server_type").toLower();
    return t.isEmpty() ? QStringLiteral("imap") : t;
}

int port_of(const QJsonObject& account)
{
    bool ok = false;
    const int p = text_of(account, "imap_port").toInt(&ok);
    return ok && p > 0 && p < 65536 ? p : 993;
}

// From and Subject of a HEADER.FIELDS answer, folded lines joined.
std::pair<QByteArray, QByteArray> from_and_subject(QByteArray header)
{
    header.replace("\r\n", "\n");
    QByteArray from, subject;
    QByteArray* current = nullptr;
    for (const QByteArray& line : header.split('\n')) {
        if (!line.isEmpty() && (line.at(0) == ' ' || line.at(0) == '\t')) {
            if (current)
                *current += ' ' + line.trimmed();
            continue;
        }
        current = nullptr;
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        if (name == "from")
            current = &from;
        else if (name == "subject")
            current = &subject;
        if (current)
            *current = line.mid(colon + 1).trimmed();
    }
    return {from, subject};
}

QJsonObject summary(const QJsonObject& account, int unread, const QJsonArray& mails)
{
    return QJsonObject{{QStringLiteral("name"), mailbox_name(account)},
                       {QStringLiteral("type"), server_type(account)},
                       {QStringLiteral("unread_count"), unread},
                       {QStringLiteral("mails"), mails}};
}

} // namespace

mail::Encryption dashboard_encryption(int port, const QString& word)
{
    if (port == 993)
        return mail::Encryption::Tls;
    return mail::encryption_from_word(word.trimmed().isEmpty() ? QStringLiteral("SSL/TLS") : word);
}

QString address_of(const QString& from)
{
    static const QRegularExpression angle(QStringLiteral("<([^<>]+)>\\s*$"));
    const QRegularExpressionMatch m = angle.match(from);
    return m.hasMatch() ? m.captured(1).trimmed() : from.trimmed();
}

QJsonObject imap_summary(const QJsonObject& account, const std::atomic<bool>* stop)
{
    QJsonObject login = account;
    const mail::Encryption enc = dashboard_encryption(port_of(account), text_of(account, "imap_encryption"));
    login.insert(QStringLiteral("imap_encryption"), enc == mail::Encryption::Tls        ? QStringLiteral("tls")
                                                    : enc == mail::Encryption::StartTls ? QStringLiteral("starttls")
                                                                                        : QStringLiteral("none"));
    login.insert(QStringLiteral("imap_password"), account.value(QStringLiteral("password")).toString());
    mail::ImapError error;
    auto imap = mail::get_imap_connection(login, interval_ms("dashboard.imap_timeout", 5000), stop, &error);
    if (!imap) {
        console(QStringLiteral("[Dashboard] Postfach %1 nicht erreichbar: %2").arg(mailbox_name(account), error.text));
        return {};
    }
    QJsonObject out;
    if (imap->open_folder("INBOX", true).ok()) {
        const mail::ImapResponse search = imap->command("SEARCH UNSEEN");
        QList<quint32> hits;
        if (search.ok())
            for (const QByteArray& line : search.untagged)
                if (line.startsWith("SEARCH") || line.startsWith("search"))
                    for (const QByteArray& w : line.mid(6).split(' '))
                        if (bool ok = false; w.trimmed().toUInt(&ok), ok)
                            hits.append(w.trimmed().toUInt());
        std::sort(hits.begin(), hits.end());
        QJsonArray mails;
        for (qsizetype i = hits.size() - 1; i >= 0 && i >= hits.size() - 3; --i) {
            const mail::ImapResponse r
                = imap->command("FETCH " + QByteArray::number(hits.at(i)) + " (BODY.PEEK[HEADER.FIELDS (FROM SUBJECT)])");
            if (!r.ok()) {
                if (imap->error().kind == mail::ImapError::Kind::Timeout || !imap->connected())
                    break;
                continue;
            }
            QByteArray header;
            for (const QByteArray& line : r.untagged) {
                const QList<mail::ImapToken> t = mail::tokenize(line);
                if (t.size() < 3 || t.at(1).text.compare("FETCH", Qt::CaseInsensitive) != 0 || !t.at(2).is_list())
                    continue;
                const QList<mail::ImapToken>& kv = t.at(2).items;
                for (qsizetype j = 0; j + 1 < kv.size(); j += 2)
                    if (kv.at(j).text.toUpper().startsWith("BODY["))
                        header = kv.at(j + 1).text;
            }
            const auto [from, subject] = from_and_subject(header);
            const QString f = mail::decode_header(from).trimmed();
            const QString s = mail::decode_header(subject).trimmed();
            mails.append(QJsonObject{{QStringLiteral("sender"), f.isEmpty() ? quendal::tr("Unbekannt") : f},
                                     {QStringLiteral("subject"), s.isEmpty() ? quendal::tr("Kein Betreff") : s}});
        }
        out = summary(account, int(hits.size()), mails);
        imap->close_folder();
    }
    imap->logout();
    return out;
}

QJsonObject exchange_summary(const QJsonObject& account, const std::atomic<bool>* stop)
{
    QJsonObject login = account;
    login.insert(QStringLiteral("imap_password"), account.value(QStringLiteral("password")).toString());
    auto c = mail::get_exchange_connector(login, interval_ms("dashboard.exchange_timeout", 10000) / 1000, nullptr, stop);
    if (!c) {
        console(QStringLiteral("[Dashboard] Exchange-Postfach %1 nicht erreichbar").arg(mailbox_name(account)));
        return {};
    }
    int unread = 0;
    if (const auto inbox = c->_find_folder_by_name(QStringLiteral("Inbox")))
        unread = inbox->value(QStringLiteral("unread_count")).toInt();
    QJsonArray mails;
    // Newest first; the three newest unread among the latest messages.
    for (const QJsonValue& v : c->get_emails(QStringLiteral("Inbox"), 50)) {
        const QJsonObject e = v.toObject();
        if (e.value(QStringLiteral("is_read")).toBool())
            continue;
        const QString from = address_of(e.value(QStringLiteral("from")).toString());
        QString subject = e.value(QStringLiteral("subject")).toString().trimmed();
        if (subject.isEmpty() || subject == quendal::tr("(Kein Betreff)"))
            subject = quendal::tr("Kein Betreff");
        mails.append(QJsonObject{{QStringLiteral("sender"), from.isEmpty() ? quendal::tr("Unbekannt") : from},
                                 {QStringLiteral("subject"), subject}});
        if (mails.size() == 3)
            break;
    }
    return summary(account, std::max<int>(unread, int(mails.size())), mails);
}

QJsonArray fetch_mailboxes(const QJsonArray& accounts, const std::atomic<bool>* stop)
{
    QJsonArray out;
    for (const QJsonValue& v : accounts) {
        if (stop && stop->load())
            break;
        const QJsonObject a = v.toObject();
        if (mail::is_internal(a) || a.value(QStringLiteral("password")).toString().isEmpty())
            continue;
        const bool exchange = server_type(a) == QLatin1String("exchange");
        if (text_of(a, exchange ? "exchange_url" : "imap_server").isEmpty())
            continue;
        QJsonObject s;
        try {
            s = exchange ? exchange_summary(a, stop) : imap_summary(a, stop);
        } catch (...) {
            console(QStringLiteral("[Dashboard] Postfach %1: %2").arg(mailbox_name(a), what_of_current()));
        }
        if (s.value(QStringLiteral("unread_count")).toInt() > 0)
            out.append(s);
    }
    return out;
}

EmailFetchThread::EmailFetchThread(const QJsonArray& accounts, QObject* parent)
    : QObject(parent)
    , accounts_(accounts)
    , stop_(std::make_shared<std::atomic<bool>>(false))
{
}

EmailFetchThread::~EmailFetchThread()
{
    stop_->store(true);
}

void EmailFetchThread::start()
{
    if (running_)
        return;
    running_ = true;
    WorkerKeeper::instance().run<QJsonArray>(
        this, [accounts = accounts_, stop = stop_] { return fetch_mailboxes(accounts, stop.get()); },
        [this](QJsonArray list) { deliver(list); });
}

void EmailFetchThread::deliver(const QJsonArray& mailboxes)
{
    running_ = false;
    Q_EMIT emails_fetched(mailboxes);
    Q_EMIT finished();
}

} // namespace quendal::dashboard
