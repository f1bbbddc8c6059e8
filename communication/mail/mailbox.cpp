/*
 * Reads mail from two sources: IMAP servers, for folder lists, messages and single attachments,
 * and the program's own server, for internal messages. Every IMAP operation opens its own
 * connection through get_imap_connection, does its work and logs out; messages and attachments are
 * read from a folder opened read-only. fetch_messages reads answers on its own thread while a
 * small pool parses them, then puts the entries back into UID order. These functions block and
 * hand back their result together with an error text for the user. The worker classes at the end
 * run them on background threads through MailWorker::launch and turn the result into either a data
 * signal or an error signal.
 */
#include "communication/mail/mailbox.h"

#include "communication/mail/mail_mime.h"
#include "core/clock.h"
#include "core/i18n/i18n.h"
#include "core/net/servcon.h"
#include "core/net/shared_reads.h"
#include "core/net/urlcodec.h"
#include "core/process/logging.h"
#include "core/session/config.h"

#include <QFuture>
#include <QHash>
#include <QRegularExpression>
#include <QSemaphore>
#include <QSet>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <optional>

namespace quendal::mail {

namespace {

const Logger& mailbox_log()
{
    static const Logger l("quendal.mail");
    return l;
}

QString text_of(const QJsonValue& v)
{
    // Ids and ports may come as text or as a number, and callers want text in both cases. A number
    // loses its fraction, so 42 gives "42"; null, booleans, lists and objects give an empty
    // string.
    if (v.isString())
        return v.toString();
    if (v.isDouble())
        return QString::number(qint64(v.toDouble()));
    return {};
}

quint16 port_of(const QJsonObject& account)
{
    bool ok = false;
    const int p = text_of(account.value(QStringLiteral("imap_port"))).trimmed().toInt(&ok);
    // Anything that is no whole number from 1 to 65535 falls back to 993, the usual port of IMAP
    // over TLS: "143" gives 143, while "abc", "0" and "70000" give 993.
    return ok && p > 0 && p < 65536 ? quint16(p) : quint16(993);
}

QString not_configured()
{
    // fetch_error_text recognises this case by comparing with the same text, so both places must
    // take it from here.
    return quendal::tr("IMAP-Server nicht konfiguriert");
}

// A UID set of one FETCH stays below this many characters, as a command
// line may comfortably be; runs of consecutive UIDs are written as ranges,
// so a folder without gaps goes in one command.
constexpr qsizetype kUidSetChars = 1000;

// Messages are parsed on a few threads while the next ones arrive; at most
// kInFlight raw messages wait for their parser, so a slow parse holds the
// reading back rather than the memory growing.
constexpr int kParsers = 3;
constexpr int kInFlight = 64;
// Must not be larger than kInFlight. A message takes its slot before it joins the group, and slots
// come free only after a group was handed over; a group of 65 would wait for a 65th slot that its
// own 64 messages hold. With 8, at most 7 waiting messages hold slots.
constexpr int kGroup = 8;

struct ParsePool {
    QThreadPool pool;
    QSemaphore slots{kInFlight};
    // One core is left for the reading thread: 8 cores give 3 parsers, 2 give 1, and a single core
    // still gives 1.
    ParsePool() { pool.setMaxThreadCount(std::max(1, std::min(kParsers, QThread::idealThreadCount() - 1))); }
    // Waits for all jobs before the members go, because a job still releases `slots` when it has
    // finished parsing.
    ~ParsePool() { pool.waitForDone(); }
};

// account_email: one value for every entry of a listing, so that each
// insert copies it instead of first building a value of its own.
QJsonObject entry_from(const ParsedMail& m, quint32 uid, const QByteArrayList& flags, bool have_flags,
                       const QJsonValue& account_email)
{
    bool seen = !have_flags; // no flags answer: counts as read
    for (const QByteArray& f : flags)
        if (f.compare("\\Seen", Qt::CaseInsensitive) == 0)
            seen = true;
    // Only the description of each attachment goes into the entry, not its bytes; those are read
    // by fetch_attachment when asked for.
    QJsonArray attachments;
    for (const MailAttachment& a : m.attachments)
        attachments.append(QJsonObject{{QStringLiteral("name"), a.name},
                                       {QStringLiteral("content_type"), a.content_type},
                                       {QStringLiteral("size"), double(a.size)},
                                       {QStringLiteral("part"), a.part}});
    // Inserted in key order with Latin-1 keys: each insert then appends
    // and compares no converted key, a fifth of building the entry.
    QJsonObject body;
    body.insert(QLatin1StringView("content"), m.body);
    // The two usual body types are kept as ready values, so an entry copies one instead of
    // building a new string each time.
    static const QJsonValue text(QStringLiteral("text")), html(QStringLiteral("html"));
    if (m.body_type == QLatin1String("text"))
        body.insert(QLatin1StringView("type"), text);
    else if (m.body_type == QLatin1String("html"))
        body.insert(QLatin1StringView("type"), html);
    else
        body.insert(QLatin1StringView("type"), m.body_type);
    // A new key belongs at its alphabetical place here; anywhere else the object would still be
    // right, only slower to build.
    QJsonObject e;
    e.insert(QLatin1StringView("account_email"), account_email);
    e.insert(QLatin1StringView("attachments"), attachments);
    e.insert(QLatin1StringView("body"), body);
    e.insert(QLatin1StringView("date"), m.date);
    e.insert(QLatin1StringView("from"), m.from);
    e.insert(QLatin1StringView("has_attachments"), !m.attachments.isEmpty());
    // The UID goes out as text, the form in which fetch_attachment takes it back.
    e.insert(QLatin1StringView("id"), QString::number(uid));
    e.insert(QLatin1StringView("is_read"), seen);
    e.insert(QLatin1StringView("subject"), m.subject);
    e.insert(QLatin1StringView("to"), m.to);
    return e;
}

// One address list of an ENVELOPE, ((name adl mailbox host) ...), as a
// header would write it.
QString envelope_addresses(const ImapToken& list)
{
    QStringList out;
    for (const ImapToken& a : list.items) {
        // Each address is a list of four fields; the second, a route, is not used. Anything
        // shorter or not a list is skipped.
        if (!a.is_list() || a.items.size() < 4)
            continue;
        const QString name = decode_header(a.items.at(0).text).trimmed();
        // A name with mailbox and host gives "Name <mailbox@host>", without a name only
        // "mailbox@host". A NIL host adds no "@".
        QString address = QString::fromUtf8(a.items.at(2).text);
        if (!a.items.at(3).is_nil())
            address += QLatin1Char('@') + QString::fromUtf8(a.items.at(3).text);
        out << (name.isEmpty() ? address : QStringLiteral("%1 <%2>").arg(name, address));
    }
    return out.join(QStringLiteral(", "));
}

// A message that does not parse: listed with what the server's ENVELOPE
// says of it, its raw text under a note as the body.
ParsedMail unreadable_mail(const FetchRecord& rec, const QByteArray& raw)
{
    ParsedMail m;
    const ImapToken env = rec.items.value("ENVELOPE");
    // The positions follow the fixed order of an IMAP ENVELOPE: 0 date, 1 subject, 2 from, 5 to. A
    // missing or short envelope gives empty tokens and so empty fields, never a read past the end.
    const auto item = [&env](int i) { return env.is_list() && env.items.size() > i ? env.items.at(i) : ImapToken{}; };
    m.date = QString::fromUtf8(item(0).text);
    m.subject = decode_header(item(1).text);
    m.from = envelope_addresses(item(2));
    m.to = envelope_addresses(item(5));
    m.body_type = QStringLiteral("text");
    m.body = unreadable_body(raw);
    m.ok = true;
    return m;
}

// The UIDs from *at on (newest first) as an IMAP set, "a:b" for a run of
// consecutive ones, up to kUidSetChars long; *at moves past those taken.
QByteArray next_uid_set(const QList<quint32>& uids, qsizetype* at)
{
    // Needs the UIDs sorted downwards without repeats. For 9, 8, 7, 5 the first run covers 9 to 7
    // and is written low end first, so the result is "7:9,5" and *at moves on by 4.
    QByteArray out;
    qsizetype i = *at;
    while (i < uids.size()) {
        qsizetype end = i; // the run uids[i..end] counts down by one
        while (end + 1 < uids.size() && uids[end + 1] + 1 == uids[end])
            ++end;
        const QByteArray part = end == i ? QByteArray::number(uids[i])
                                         : QByteArray::number(uids[end]) + ':' + QByteArray::number(uids[i]);
        // The 1 is for the comma. The first part is taken whatever its length, so every call with
        // UIDs left moves *at forward; the loop in fetch_messages relies on that to end.
        if (!out.isEmpty() && out.size() + 1 + part.size() > kUidSetChars)
            break;
        if (!out.isEmpty())
            out.append(',');
        out.append(part);
        i = end + 1;
    }
    *at = i;
    return out;
}

// Opens the folder read-only, trying the name as given, in capitals and in
// small letters. The text names every variant as the message has always
// listed them.
bool open_read_only(ImapClient& imap, const QString& folder, QString* failure)
{
    // For "Inbox" three names go out: Inbox, INBOX and inbox. The quoted variant becomes the first
    // one again and is dropped by `sent`, but it still appears in the failure text.
    const QStringList variants{folder, u'"' + folder + u'"', folder.toUpper(), folder.toLower()};
    QSet<QByteArray> sent;
    QString last;
    for (const QString& v : variants) {
        // Names always go quoted on the wire, so the quoted variant is the
        // first one again.
        QString name = v;
        // Quotes are taken off only when this function added them; a folder whose own name starts
        // with a quote keeps it.
        if (name.size() >= 2 && name.startsWith(u'"') && name.endsWith(u'"') && !folder.startsWith(u'"'))
            name = name.mid(1, name.size() - 2);
        const QByteArray wire = folder_wire_name(name);
        if (sent.contains(wire))
            continue;
        sent.insert(wire);
        const ImapResponse r = imap.open_folder(wire, true);
        if (r.ok())
            return true;
        // Only a refusal by the server leads on to the next spelling. Without a connection or a
        // final answer further tries are pointless, and the client's error is the one to show.
        if (!imap.connected() || r.status.isEmpty()) {
            last = imap.error().text;
            break;
        }
        last = QString::fromUtf8(r.text);
    }
    QStringList quoted_variants;
    for (const QString& v : variants)
        quoted_variants.append(u'\'' + v + u'\'');
    *failure = quendal::tr("Ordner konnte nicht geöffnet werden. Versucht: [{0}]. Letzter Fehler: {1}")
                   .replace(QLatin1String("{0}"), quoted_variants.join(QStringLiteral(", ")))
                   .replace(QLatin1String("{1}"), last);
    return false;
}

} // namespace

bool is_internal(const QJsonObject& account)
{
    // The internal mailbox is marked by this value in its `email` field, not by a flag of its own.
    return account.value(QStringLiteral("email")).toString() == QLatin1String(kInternal);
}

bool is_mail_admin(const QJsonObject& user)
{
    return user.value(QStringLiteral("role")).toString().compare(QLatin1String("admin"), Qt::CaseInsensitive) == 0;
}

std::unique_ptr<ImapClient> get_imap_connection(const QJsonObject& account, int timeout_ms,
                                                const std::atomic<bool>* stop, ImapError* error)
{
    // Checked before any connection is made, so an account without a server gets its own text and
    // not a network error. On every failure the result is null and *error is filled, so `error`
    // must point to a real object.
    const QString server = account.value(QStringLiteral("imap_server")).toString().trimmed();
    if (server.isEmpty()) {
        *error = {ImapError::Kind::Other, not_configured()};
        return nullptr;
    }
    ImapClient::Options o;
    o.host = server;
    o.port = port_of(account);
    o.encryption = encryption_from_word(account.value(QStringLiteral("imap_encryption")).toString());
    o.timeout_ms = timeout_ms;
    // Handed over as a pointer: the flag has to live as long as the client. The workers keep it in
    // the state they share with their job.
    o.stop = stop;
    QString user = account.value(QStringLiteral("imap_user")).toString();
    // Without a user name of its own the account logs in with its mail address.
    if (user.isEmpty())
        user = account.value(QStringLiteral("email")).toString();
    auto imap = std::make_unique<ImapClient>();
    // login() runs only if connecting worked. The error is copied before abort(), while it still
    // describes the failed step.
    if (!imap->connect_to(o) || !imap->login(user, account.value(QStringLiteral("imap_password")).toString())) {
        *error = imap->error();
        imap->abort();
        return nullptr;
    }
    return imap;
}

QString fetch_error_text(const ImapError& error)
{
    switch (error.kind) {
    case ImapError::Kind::Timeout:
        return quendal::tr("Zeitüberschreitung bei der Verbindung zum E-Mail-Server. Bitte überprüfen Sie:\n"
                           "- Server-Adresse und Port\n- Internetverbindung\n- Firewall-Einstellungen");
    case ImapError::Kind::HostNotFound:
        return quendal::tr(
            "Server-Adresse konnte nicht aufgelöst werden. Bitte überprüfen Sie die IMAP-Server-Adresse.");
    // Any refusal by the server ends here, not only that of a login, so the hint about user name
    // and password also follows a failed search.
    case ImapError::Kind::Protocol:
        return quendal::tr("IMAP-Fehler: {0}\nBitte überprüfen Sie Benutzername und Passwort.")
            .replace(QLatin1String("{0}"), error.text);
    default:
        break;
    }
    // This text already tells the user what to do, so it goes out without the general prefix. The
    // kinds without a case above are told apart by their text from here on.
    if (error.text == not_configured())
        return error.text;
    // Both words must occur, in any case and order; "handshake" alone gets the general text below.
    if (error.text.contains(QLatin1String("handshake"), Qt::CaseInsensitive)
        && error.text.contains(QLatin1String("timeout"), Qt::CaseInsensitive))
        return quendal::tr("SSL-Handshake Zeitüberschreitung. Mögliche Ursachen:\n"
                           "- Falscher Port (versuchen Sie 993 für SSL oder 143 für STARTTLS)\n"
                           "- Falsche Verschlüsselungseinstellung\n- Firewall blockiert die Verbindung");
    return quendal::tr("Fehler beim Abrufen der E-Mails: {0}").replace(QLatin1String("{0}"), error.text);
}

MailReply list_folders(const QJsonObject& account, const std::atomic<bool>* stop)
{
    MailReply out;
    ImapError err;
    auto imap = get_imap_connection(account, interval_ms("mail.fetch_timeout", 30000), stop, &err);
    if (!imap) {
        out.error = fetch_error_text(err);
        return out;
    }
    // Stays "." when the probe fails or names no delimiter.
    QByteArray delimiter = ".";
    // LIST with two empty strings lists no folder; the server answers with its hierarchy
    // delimiter, which the patterns below need.
    const ImapResponse probe = imap->command(R"(LIST "" "")");
    if (probe.ok())
        for (const QByteArray& line : probe.untagged) {
            const ListEntry e = parse_list_line(line);
            if (e.ok) {
                if (!e.delimiter.isEmpty())
                    delimiter = e.delimiter;
                break;
            }
        }
    const QList<QByteArray> commands{
        "LIST \"\" " + quoted("INBOX" + delimiter + "*"),
        "LIST \"\" " + quoted("INBOX" + delimiter + "%"),
        "LIST \"\" *",
        "LSUB \"\" *",
        R"(LIST "" "*")",
        R"(LIST "" "%")",
        "LIST \"\" " + quoted("INBOX" + delimiter + "*"),
        "LIST \"\" " + quoted("Posteingang" + delimiter + "*"),
        "LIST \"\" " + quoted("Inbox" + delimiter + "*"),
    };
    QList<QByteArray> lines;
    QSet<QByteArray> seen;
    for (const QByteArray& c : commands) {
        // A stop ends the asking, but the folders found so far are still returned.
        if (stop && stop->load())
            break;
        const ImapResponse r = imap->command(c);
        if (!imap->connected())
            break;
        if (!r.ok())
            continue;
        for (const QByteArray& line : r.untagged) {
            const qsizetype sp = line.indexOf(' ');
            // The server may mix other untagged lines into its answer; only those starting with
            // LIST or LSUB name a folder.
            const QByteArray word = line.left(sp).toUpper();
            if (word != "LIST" && word != "LSUB")
                continue;
            // Repeats are found by the text behind the first word, so the same line from LIST and
            // from LSUB is kept once. The order of first appearance is the order of the result.
            const QByteArray raw = line.mid(sp + 1).trimmed();
            if (!seen.contains(raw)) {
                seen.insert(raw);
                lines.append(line);
            }
        }
    }
    for (const QByteArray& line : lines) {
        const ListEntry e = parse_list_line(line);
        if (!e.ok)
            continue;
        const QString name = QString::fromUtf8(e.name);
        if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
            continue;
        // `raw` is the answer line without its first word; `delimiter` is the one value from the
        // probe, the same for every folder.
        out.list.append(QJsonObject{{QStringLiteral("name"), name},
                                    {QStringLiteral("raw"), QString::fromUtf8(line.mid(line.indexOf(' ') + 1).trimmed())},
                                    {QStringLiteral("delimiter"), QString::fromUtf8(delimiter)}});
    }
    imap->logout();
    return out;
}

MailReply fetch_messages(const QJsonObject& account, const QString& folder, int offset, int limit,
                         const std::atomic<bool>* stop)
{
    MailReply out;
    ImapError err;
    auto imap = get_imap_connection(account, interval_ms("mail.fetch_timeout", 30000), stop, &err);
    if (!imap) {
        out.error = fetch_error_text(err);
        return out;
    }
    QString failure;
    if (!open_read_only(*imap, folder, &failure)) {
        imap->logout();
        out.error = failure;
        return out;
    }
    // A refusal by the server carries a status and is reported with its text; without a status the
    // connection failed, and the client's own error says how.
    ImapResponse search;
    QList<quint32> uids = imap->uid_search_all(&search);
    if (!search.ok()) {
        ImapError e = imap->error();
        if (!search.status.isEmpty())
            e = {ImapError::Kind::Protocol, QString::fromUtf8(search.text)};
        imap->logout();
        out.error = fetch_error_text(e);
        return out;
    }
    // UIDs grow as messages are added to a folder, so the highest first means the newest first.
    // next_uid_set and the paging below both rely on this order.
    std::sort(uids.begin(), uids.end(), std::greater<>());
    // A negative limit means all messages, and the offset is then not used. Otherwise the page is
    // cut to what exists: of 10 UIDs, offset 8 and limit 5 give the last 2, and offset 20 gives
    // none.
    if (limit >= 0) {
        const qsizetype from = std::clamp<qsizetype>(offset, 0, uids.size());
        uids = uids.mid(from, std::min<qsizetype>(limit, uids.size() - from));
    }
    // The parser jobs use this value by reference, so it must stay declared before `parsers`:
    // locals go in reverse order, and the pool waits for its jobs when it goes.
    const QJsonValue address(account.value(QStringLiteral("email")).toString());
    auto stopped = [stop] { return stop && stop->load(); };

    // The entry of one fetched message; one that cannot be parsed is
    // listed all the same, from its envelope, with its raw text.
    auto entry_of = [&](const FetchRecord& rec, const QByteArray& raw) {
        ParsedMail m = parse_mail(raw);
        if (!m.ok) {
            mailbox_log().warning(QStringLiteral("Nachricht %1 nicht lesbar").arg(rec.uid));
            m = unreadable_mail(rec, raw);
        }
        return entry_from(m, rec.uid, rec.flags(), rec.items.contains("FLAGS"), address);
    };
    auto add = [&](const QJsonObject& entry) {
        if (!entry.isEmpty())
            out.list.append(entry);
    };
    // One message alone, with the RFC822 fall-back: left out when neither
    // brings the message.
    auto fetch_single = [&](quint32 uid) {
        // BODY.PEEK[] leaves the \Seen flag alone, while RFC822 would set it; the read-only
        // opening prevents that. RFC822 is asked only when the first form brought no text for this
        // UID.
        for (const QByteArray& items : {QByteArrayLiteral("(UID FLAGS ENVELOPE BODY.PEEK[])"), QByteArrayLiteral("(UID FLAGS ENVELOPE RFC822)")}) {
            ImapResponse r;
            const QList<FetchRecord> recs = imap->uid_fetch(QByteArray::number(uid), items, &r);
            for (const FetchRecord& rec : recs) {
                // A server may send FETCH lines for other messages at any time, for example when
                // their flags change.
                if (rec.uid != uid)
                    continue;
                // The name looked up must match the form that was asked for. Only a null result
                // counts as missing; an empty message is still listed.
                const QByteArray raw = rec.data(items.contains("RFC822") ? "RFC822" : "BODY[");
                if (!raw.isNull()) {
                    add(entry_of(rec, raw));
                    return;
                }
            }
            if (!imap->connected())
                return;
        }
        mailbox_log().warning(QStringLiteral("Nachricht %1 konnte nicht abgerufen werden").arg(uid));
    };

    // Each message goes to a parser as its answer line arrives, so only the
    // entries stay in memory, never a batch of raw messages (at most
    // kInFlight wait); a batch is only as large as a command line may
    // comfortably be. The next batch is asked for while the last is still
    // being parsed. The envelope is only needed for a message that cannot
    // be parsed, so only such a one is fetched again, with it.
    ParsePool parsers;
    struct Raw {
        quint32 uid;
        QByteArrayList flags;
        bool have_flags;
        QByteArray raw;
    };
    using Parsed = QList<std::pair<quint32, std::optional<QJsonObject>>>;
    // One future per group, each with its own results, so the parsers write to nothing shared and
    // need no lock.
    QList<QFuture<Parsed>> parsing;
    QList<Raw> pending; // handed over in groups: one wake-up of a parser per group
    QSet<quint32> seen;
    const auto hand_over = [&] {
        // This also runs after each batch, when the last group may have just gone out; an empty
        // group would cost a job for nothing.
        if (pending.isEmpty())
            return;
        parsing.append(QtConcurrent::run(&parsers.pool, [&parsers, &address, group = std::move(pending)] {
            Parsed out;
            out.reserve(group.size());
            for (const Raw& r : group) {
                // A message that does not parse comes back without an entry. The loop at the end
                // treats it like one that never arrived and fetches it alone, this time with its
                // envelope.
                const ParsedMail m = parse_mail(r.raw);
                out.append({r.uid, m.ok ? std::optional(entry_from(m, r.uid, r.flags, r.have_flags, address))
                                        : std::nullopt});
            }
            // The group's slots at once: one wake-up of a waiting reader per
            // group, not per message.
            parsers.slots.release(int(group.size()));
            return out;
        }));
        // Gives the moved-from list a defined empty state before it is filled again.
        pending = {};
    };
    // Each round takes the next UIDs and moves `at` past them. A stop or a lost connection ends
    // the rounds, and what was read up to then is still used.
    for (qsizetype at = 0; at < uids.size() && !stopped() && imap->connected();) {
        const qsizetype from = at;
        const QByteArray set = next_uid_set(uids, &at);
        const QSet<quint32> wanted(uids.cbegin() + from, uids.cbegin() + at);
        imap->uid_fetch_each(set, "(UID FLAGS BODY.PEEK[])", [&](const FetchRecord& rec) {
            // Skips answers for UIDs outside this batch and second answers for the same one, so
            // each message is parsed at most once here. After a stop the remaining answers are
            // dropped.
            if (stopped() || !wanted.contains(rec.uid) || seen.contains(rec.uid))
                return;
            QByteArray raw = rec.data("BODY[");
            if (raw.isNull())
                return;
            seen.insert(rec.uid);
            // Waits while 64 messages are unparsed, which holds back the reading from the server.
            // It has to stay behind the checks above: a slot taken for a skipped message would
            // never be released, as a job releases only as many as its group holds.
            parsers.slots.acquire();
            pending.append({rec.uid, rec.flags(), rec.items.contains("FLAGS"), std::move(raw)});
            if (pending.size() >= kGroup)
                hand_over();
        });
        // Sends off the rest of the batch, a group of fewer than 8. Left in `pending`, these
        // messages would never be parsed and would be fetched again one by one.
        hand_over();
    }
    // result() waits for its job, so all parsing is done after this loop. Groups may finish in any
    // order, hence the map by UID.
    QHash<quint32, std::optional<QJsonObject>> got;
    for (QFuture<Parsed>& f : parsing)
        for (const auto& [uid, entry] : f.result())
            got.insert(uid, entry);
    // What was parsed before a stop is delivered all the same.
    for (quint32 uid : uids) {
        // Walking `uids` restores the order newest first. A UID that is not in the map and one
        // without an entry both give no value here.
        const std::optional<QJsonObject> entry = got.value(uid);
        if (entry)
            add(*entry);
        else if (!stopped() && imap->connected())
            fetch_single(uid);
    }
    // After a stop the folder is not closed first, which saves one exchange with the server before
    // the logout.
    if (imap->connected() && !stopped())
        imap->close_folder();
    imap->logout();
    return out;
}

AttachmentData fetch_attachment(const QJsonObject& account, const QString& folder, const QString& uid,
                                const QString& part, const std::atomic<bool>* stop)
{
    AttachmentData out;
    bool num = false;
    const quint32 u = uid.toUInt(&num);
    // `part` goes into the command as it stands, so only numbers joined by dots get through: "2"
    // and "1.2" do, "2." and an empty text do not. Unlike "$", "\z" does not allow a line break at
    // the end, which would cut the command in two.
    static const QRegularExpression section(QStringLiteral("^[0-9]+(\\.[0-9]+)*\\z"));
    if (!num || !section.match(part).hasMatch()) {
        out.error = quendal::tr("Anhang nicht gefunden");
        return out;
    }
    ImapError err;
    auto imap = get_imap_connection(account, interval_ms("mail.fetch_timeout", 30000), stop, &err);
    if (!imap) {
        out.error = fetch_error_text(err);
        return out;
    }
    QString failure;
    if (!open_read_only(*imap, folder, &failure)) {
        imap->logout();
        out.error = failure;
        return out;
    }
    const QByteArray p = part.toLatin1();
    // The part's MIME header comes along with its content because decode_part needs both. For part
    // 2 the request names BODY.PEEK[2.MIME] and BODY.PEEK[2].
    const QList<FetchRecord> recs =
        imap->uid_fetch(QByteArray::number(u), "(UID BODY.PEEK[" + p + ".MIME] BODY.PEEK[" + p + "])");
    for (const FetchRecord& rec : recs) {
        if (rec.uid != u)
            continue;
        // The server answers without the word PEEK, so the names looked up here differ from those
        // requested.
        const QByteArray head = rec.data("BODY[" + p + ".MIME]");
        const QByteArray body = rec.data("BODY[" + p + "]");
        // An empty attachment is valid; only a null header or body means that the answer lacks it.
        if (head.isNull() || body.isNull())
            continue;
        if (auto data = decode_part(head, body)) {
            out.data = *data;
            imap->logout();
            return out;
        }
    }
    // Tells a lost connection from a part that is missing or could not be decoded; the second case
    // gets the plain "not found" text.
    if (!imap->connected())
        out.error = fetch_error_text(imap->error());
    else
        out.error = quendal::tr("Anhang nicht gefunden");
    imap->logout();
    return out;
}

QString internal_date_text(const QString& senddate)
{
    if (!senddate.contains(u'T'))
        return senddate;
    // Turns YYYY-MM-DDThh:mm:ss into DD.MM.YYYY hh:mm. Seconds and a time zone behind them are
    // dropped without converting the time, and text that does not fit the pattern is returned as
    // it came.
    static const QRegularExpression re(QStringLiteral("^(\\d{4})-(\\d{2})-(\\d{2})T(\\d{2}):(\\d{2})"));
    const auto m = re.match(senddate);
    if (!m.hasMatch())
        return senddate;
    return QStringLiteral("%1.%2.%3 %4:%5").arg(m.captured(3), m.captured(2), m.captured(1), m.captured(4), m.captured(5));
}

QString internal_load_error_message(const QString& error)
{
    return quendal::tr("Interne Nachrichten konnten nicht geladen werden:\n\n{0}").replace(QLatin1String("{0}"), error);
}

MailReply read_internal_inbox(const QString& user_name)
{
    MailReply out;
    // Only the server's own answer can say that the user is unknown; a page
    // in its place (a proxy's login) or no answer says what it was.
    const servcon::ApiReply me =
        servcon::get_json(QStringLiteral("username"), encode_segment(user_name), servcon::Expect::Object);
    if (!me.ok && me.http_status != 404) {
        out.error = me.error();
        mailbox_log().error(QStringLiteral("Interne Nachrichten: Benutzer %1 nicht gelesen: %2").arg(user_name, me.error()));
        return out;
    }
    // A 404 leaves the id empty, as does an answer without one, so both end in the "not found"
    // text below.
    const QString id = me.ok ? text_of(me.object().value(QStringLiteral("id"))) : QString();
    if (id.isEmpty()) {
        out.error = quendal::tr("Benutzer nicht gefunden");
        mailbox_log().error(QStringLiteral("Interne Nachrichten: Benutzer %1 nicht gefunden").arg(user_name));
        return out;
    }
    const servcon::ApiReply inbox =
        servcon::get_json(QStringLiteral("localmail"), encode_segment(id), servcon::Expect::Array);
    if (!inbox.ok) {
        out.error = inbox.error();
        mailbox_log().error(QStringLiteral("Interne Nachrichten: %1").arg(inbox.error()));
        return out;
    }
    const QJsonValue answer = inbox.value;
    // The recipient shown is the user of the session configuration, the same for all messages, and
    // needs no further request.
    const QJsonObject user = config::user();
    const QString me_name = (user.value(QStringLiteral("prename")).toString() + u' '
                             + user.value(QStringLiteral("name")).toString());
    QHash<QString, QString> names; // one look-up per sender and load
    for (const QJsonValue& v : answer.toArray()) {
        if (!v.isObject()) {
            // One entry that is no object makes the whole answer invalid. The list is emptied so
            // that no half-read inbox goes out with the error.
            out.error = servcon::unexpected_answer_text();
            out.list = {};
            return out;
        }
        const QJsonObject m = v.toObject();
        if (m.value(QStringLiteral("delreceiver")).toBool())
            continue;
        const QString sender = text_of(m.value(QStringLiteral("sender")));
        auto it = names.find(sender);
        // The name is stored even when the look-up brings nothing, so an unknown sender is not
        // asked for again with each of their messages. An empty sender is never looked up.
        if (it == names.end()) {
            const QJsonObject u = sender.isEmpty() ? QJsonObject() : shared::user_by_id(sender);
            it = names.insert(sender, u.value(QStringLiteral("prename")).toString() + u' '
                                          + u.value(QStringLiteral("name")).toString());
        }
        QString subject = m.value(QStringLiteral("subject")).toString();
        if (subject.isEmpty())
            subject = quendal::tr("(Kein Betreff)");
        const QJsonValue read = m.value(QStringLiteral("read"));
        const QJsonValue fileid = m.value(QStringLiteral("fileid"));
        // Missing values get fixed defaults: priority the number 0, fileid the text "0". `read` is
        // true only for a non-empty text, and `original` keeps the message exactly as the server
        // sent it.
        out.list.append(QJsonObject{
            {QStringLiteral("id"), text_of(m.value(QStringLiteral("id")))},
            {QStringLiteral("subject"), repair_text(subject)},
            {QStringLiteral("from"), repair_text(*it)},
            {QStringLiteral("to"), me_name},
            {QStringLiteral("date"), internal_date_text(m.value(QStringLiteral("senddate")).toString())},
            {QStringLiteral("body"), repair_text(m.value(QStringLiteral("textbody")).toString())},
            {QStringLiteral("read"), !read.isNull() && !read.isUndefined() && !read.toString().isEmpty()},
            {QStringLiteral("priority"), m.contains(QStringLiteral("priority")) ? m.value(QStringLiteral("priority"))
                                                                                  : QJsonValue(0)},
            {QStringLiteral("fileid"), fileid.isNull() || fileid.isUndefined() ? QJsonValue(QStringLiteral("0")) : fileid},
            {QStringLiteral("internal"), true},
            {QStringLiteral("original"), m},
        });
    }
    return out;
}

// ---- workers

AccountLoadWorker::AccountLoadWorker(const QString& user_id, bool is_admin, QObject* parent)
    : MailWorker(parent), user_id_(user_id), admin_(is_admin)
{
}

bool AccountLoadWorker::start()
{
    // Either `error` is set or the lists are valid; `practice` stays empty for users who are not
    // admins.
    struct Result {
        QJsonArray personal, practice;
        QString error;
    };
    return launch<Result>(
        QStringLiteral("mail-accounts"),
        [id = user_id_, admin = admin_](const std::atomic<bool>&) {
            // The job does not look at the stop flag, so a stop does not shorten these requests.
            Result r;
            try {
                // An unread list is no "no accounts": the tab says why.
                const servcon::ApiReply personal = servcon::get_json(QStringLiteral("settings/usermail/user"),
                                                                     encode_segment(id), servcon::Expect::Array);
                if (!personal.ok) {
                    r.error = personal.error();
                    return r;
                }
                r.personal = personal.value.toArray();
                // If this second request fails, the personal accounts already read are not
                // delivered either, because the receiver looks at the error first.
                if (admin) {
                    const servcon::ApiReply practice = servcon::get_json(QStringLiteral("settings/praxismail/all"),
                                                                         QString(), servcon::Expect::Array);
                    if (!practice.ok) {
                        r.error = practice.error();
                        return r;
                    }
                    r.practice = practice.value.toArray();
                }
            } catch (const std::exception& e) {
                // An exception must not leave the job: launch() clears `running` and posts the
                // result only after the job has returned.
                r.error = QString::fromUtf8(e.what());
            }
            return r;
        },
        [this](Result r) {
            // Using `this` here is sound because launch() calls this function on the GUI thread,
            // and only while the object exists.
            if (!r.error.isEmpty())
                Q_EMIT error_occurred(r.error);
            else
                Q_EMIT accounts_loaded(r.personal, r.practice);
        });
}

FolderFetchThread::FolderFetchThread(const QJsonObject& account, QObject* parent)
    : MailWorker(parent), account_(account)
{
}

bool FolderFetchThread::start()
{
    // The account is copied into the job, so the thread never reads members of an object that may
    // be deleted meanwhile. Only the stop flag is shared, and it lives in the state the job holds.
    return launch<MailReply>(
        QStringLiteral("mail-folders"), [a = account_](const std::atomic<bool>& stop) { return list_folders(a, &stop); },
        [this](MailReply r) {
            if (r.ok())
                Q_EMIT folders_fetched(r.list);
            else
                Q_EMIT error_occurred(r.error);
        });
}

EmailFetchThread::EmailFetchThread(const QJsonObject& account, const QString& folder, int offset, int limit,
                                   QObject* parent)
    : MailWorker(parent), account_(account), folder_(folder), offset_(offset), limit_(limit)
{
}

bool EmailFetchThread::start()
{
    // Page and folder are fixed when the object is made; another page needs another object.
    // Messages parsed before a stop still arrive through emails_fetched.
    return launch<MailReply>(
        QStringLiteral("mail-fetch"),
        [a = account_, f = folder_, o = offset_, l = limit_](const std::atomic<bool>& stop) {
            return fetch_messages(a, f, o, l, &stop);
        },
        [this](MailReply r) {
            if (r.ok())
                Q_EMIT emails_fetched(r.list);
            else
                Q_EMIT error_occurred(r.error);
        });
}

bool InternalMailLoader::start(const QString& user_name)
{
    // The name comes with each call, so one loader can serve several loads in turn. While one is
    // running, launch() returns false and the new name is dropped, not queued.
    return launch<MailReply>(
        QStringLiteral("mail-internal"), [user_name](const std::atomic<bool>&) { return read_internal_inbox(user_name); },
        [this](MailReply r) {
            if (r.ok())
                Q_EMIT mails_loaded(r.list);
            else
                Q_EMIT error_occurred(r.error);
        });
}

} // namespace quendal::mail
