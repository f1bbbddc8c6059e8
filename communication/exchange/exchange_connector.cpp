/*
 * Works on an Exchange mailbox over EWS: folders, messages, attachments, sending and calendar.
 * connect() has to succeed first, since it settles the endpoint and login scheme that later
 * requests use. Most operations build an xml::Request, send it through call() and check the answer
 * with single(); the message list goes to a streaming parser instead. Folder names are turned into
 * ids by find_folder(), which reads the folder tree with walk() when the name is not a standard
 * one. Failures mostly end in the log with an empty or false result, while move_item() hands its
 * error text to the caller.
 */
#include "communication/exchange/exchange_connector.h"

#include "communication/exchange/ews_xml.h"
#include "core/clock.h"
#include "core/i18n/i18n.h"
#include "core/net/servcon.h"
#include "core/process/logging.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTimeZone>
#include <QXmlStreamReader>

#include <algorithm>

namespace quendal::exchange {

using xml::Node;

namespace {

const Logger& exchange_connector_log()
{
    static const Logger l("quendal.exchange");
    return l;
}

// The page size for folders in walk() and also for item ids in item_ids_in().
constexpr int kFolderPage = 500;
// Items asked for in one GetItem request: 250 entries are fetched as 100, 100 and 50.
constexpr int kGetItemBatch = 100;

// Both tests are case-sensitive. The prefixes catch names the list does not hold, such as any that
// begin with IPM.
bool is_hidden(const QString& name)
{
    return skip_folders().contains(name) || name.startsWith(QLatin1String("System"))
        || name.startsWith(QLatin1String("IPM")) || name.startsWith(QLatin1String("NON_IPM"));
}

// The well-known folder a standard name stands for (any case), or null.
const char* standard_folder(const QString& name)
{
    // Five folders are mapped, each by an English and a German name. Others, such as Archiv or
    // Outbox, give null, and find_folder() then looks for them by display name.
    const QString n = name.toLower();
    if (n == QLatin1String("inbox") || n == QLatin1String("posteingang"))
        return "inbox";
    if (n == QLatin1String("sent items") || n == QLatin1String("gesendete elemente"))
        return "sentitems";
    if (n == QLatin1String("drafts") || n == QString::fromUtf8("entwürfe"))
        return "drafts";
    if (n == QLatin1String("deleted items") || n == QString::fromUtf8("gelöschte elemente"))
        return "deleteditems";
    if (n == QLatin1String("junk email") || n == QLatin1String("junk-e-mail"))
        return "junkemail";
    return nullptr;
}

// Gives \"Name <address>\" when both are known, otherwise the one that is there, and an empty text
// when neither is. The two-argument arg() fills both places in one pass, so a name that contains
// %2 stays intact.
QString mailbox_text(const QString& name, const QString& address)
{
    if (!name.isEmpty() && !address.isEmpty())
        return QStringLiteral("%1 <%2>").arg(name, address);
    return name.isEmpty() ? address : name;
}

// The holder is an element with one Mailbox child, such as Organizer or Attendee. Null is accepted
// so that callers can pass the result of child() unchecked.
QString mailbox_text(const Node* holder)
{
    if (!holder)
        return {};
    const Node* mb = holder->child(QStringLiteral("Mailbox"));
    if (!mb)
        return {};
    return mailbox_text(mb->child_text(QStringLiteral("Name")), mb->child_text(QStringLiteral("EmailAddress")));
}

QString mailbox_list(const Node* holder)
{
    if (!holder)
        return {};
    QStringList out;
    for (const Node* mb : holder->children_named(QStringLiteral("Mailbox")))
        out << mailbox_text(mb->child_text(QStringLiteral("Name")), mb->child_text(QStringLiteral("EmailAddress")));
    return out.join(QStringLiteral("; "));
}

// Unlike a recipient list, each Attendee wraps its own Mailbox, so the one-mailbox form is applied
// to each.
QString attendee_list(const Node* holder)
{
    if (!holder)
        return {};
    QStringList out;
    for (const Node* a : holder->children_named(QStringLiteral("Attendee")))
        out << mailbox_text(a);
    return out.join(QStringLiteral("; "));
}

// The response messages of an answer, each checked; the first error wins.
std::vector<const Node*> response_messages(const Node& root, QString* error)
{
    // The pointers lead into root, so the caller has to keep the parsed answer alive while using
    // them.
    std::vector<const Node*> out;
    const Node* body = root.find(QStringLiteral("Body"));
    if (!body) {
        if (error)
            *error = QStringLiteral("keine SOAP-Antwort");
        return out;
    }
    // A fault answer has no ResponseMessages, so it is looked for first; otherwise its text would
    // be replaced by the message about the missing element.
    if (const Node* fault = body->find(QStringLiteral("Fault"))) {
        if (error)
            *error = QStringLiteral("SOAP-Fehler: %1").arg(fault->child_text(QStringLiteral("faultstring")));
        return out;
    }
    const Node* messages = body->find(QStringLiteral("ResponseMessages"));
    if (!messages) {
        if (error)
            *error = QStringLiteral("Antwort ohne ResponseMessages");
        return out;
    }
    // Messages are handed out whatever their ResponseClass is. Callers decide with
    // message_error(), because a failed message among several need not spoil the others.
    for (const Node& m : messages->children)
        out.push_back(&m);
    return out;
}

// Empty stands for success. A Warning counts as an error here just like Error. A message with code
// ErrorItemNotFound and text \"gone\" gives \"ErrorItemNotFound: gone\"; without a code the
// ResponseClass takes its place.
QString message_error(const Node& m)
{
    if (m.attr(QStringLiteral("ResponseClass")) == QLatin1String("Success"))
        return {};
    QString code = m.child_text(QStringLiteral("ResponseCode"));
    const QString text = m.child_text(QStringLiteral("MessageText"));
    if (code.isEmpty())
        code = m.attr(QStringLiteral("ResponseClass"));
    return text.isEmpty() ? code : QStringLiteral("%1: %2").arg(code, text);
}

// The single response message of a one-item answer, or null with *error.
const Node* single(const Node& root, QString* error)
{
    const auto ms = response_messages(root, error);
    if (ms.empty()) {
        // response_messages() may have set a more exact reason already, which is kept.
        if (error && error->isEmpty())
            *error = QStringLiteral("leere Antwort");
        return nullptr;
    }
    const QString e = message_error(*ms.front());
    if (!e.isEmpty()) {
        if (error)
            *error = e;
        return nullptr;
    }
    // The vector ends here, but the node belongs to root, so the pointer stays good as long as
    // root does.
    return ms.front();
}

// The element's own name is not looked at, so calendar or contact folders are read the same way. A
// missing text gives an empty field and a missing count gives 0.
ExchangeConnector::Folder folder_from(const Node& f)
{
    ExchangeConnector::Folder out;
    if (const Node* id = f.child(QStringLiteral("FolderId")))
        out.id = id->attr(QStringLiteral("Id"));
    if (const Node* p = f.child(QStringLiteral("ParentFolderId")))
        out.parent_id = p->attr(QStringLiteral("Id"));
    out.name = f.child_text(QStringLiteral("DisplayName"));
    out.folder_class = f.child_text(QStringLiteral("FolderClass"));
    out.total = f.child_text(QStringLiteral("TotalCount")).toInt();
    out.unread = f.child_text(QStringLiteral("UnreadCount")).toInt();
    return out;
}

// Items that are not among these, such as reports or posts, are left out of message lists but
// still count for paging.
bool is_message_element(QStringView name)
{
    return name == QLatin1String("Message") || name == QLatin1String("MeetingRequest")
        || name == QLatin1String("MeetingResponse") || name == QLatin1String("MeetingCancellation");
}

// Closes what it opens, so the caller goes on at the level where it was. The two extra properties
// are needed later: the parent id links the tree in get_folders(), and the class picks out
// calendars in get_calendars().
void folder_properties(xml::Request& r)
{
    r.t("FolderShape").t_text("BaseShape", QStringLiteral("Default")).t("AdditionalProperties");
    r.field("folder:ParentFolderId").field("folder:FolderClass").end().end();
}

// Local clock time without zone: the practice server's calendar convention.
QString local_clock_text(const QString& iso)
{
    if (iso.isEmpty())
        return iso;
    QDateTime t = QDateTime::fromString(iso, Qt::ISODateWithMs);
    // A text that cannot be read as a time is passed on as it came.
    if (!t.isValid())
        return iso;
    // A text without zone already is wall-clock time and is just reformatted, which drops
    // fractions of a second. One with a zone is converted below: 09:00:00Z becomes 10:00:00 on a
    // machine at UTC+1.
    if (t.timeSpec() == Qt::LocalTime && !iso.endsWith(QLatin1Char('Z')) && !iso.contains(QLatin1Char('+')))
        return t.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss"));
    return t.toLocalTime().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss"));
}

// The Z is a literal in the format, so the conversion to UTC must come first. 10:00 at UTC+1 gives
// 09:00:00Z.
QString utc_text(const QDateTime& t)
{
    return t.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

// The comma is the one separator. Blank parts are dropped, so \"a, ,b\" gives two entries.
QStringList split_addresses(const QString& text)
{
    QStringList out;
    for (const QString& part : text.split(QLatin1Char(',')))
        if (const QString a = part.trimmed(); !a.isEmpty())
            out << a;
    return out;
}

} // namespace

// Serves two purposes in get_folders(): folders with these names are hidden through is_hidden(),
// and ancestors with these names are left out of the displayed path. Names are compared exactly,
// including case.
const QStringList& skip_folders()
{
    static const QStringList l = {
        "AdminAuditLogs", "AllContacts", "AllItems", "AllPersonMetadata", "ApplicationData", "Audits", "Aufgaben",
        "Bekannte", "BrokerSubscriptions", "Calendar", "Calendar Logging", "CalendarItemSnapshots",
        "CalendarSharingCacheCollection", "Common Views", "Contacts", "Conversation Action Settings",
        "Conversation History", "ConversationSettings", "Dateien", "DefaultFoldersChangeHistory", "Deferred Action",
        "Document Centric Conversations", "EFORMS REGISTRY", QString::fromUtf8("Einstellungen für QuickSteps"),
        "Erinnerungen", "ExchangeSyncData", "ExternalContacts", "Favorites", "Files", "Finder", "FINDER_ROOT",
        "Freebusy Data", "GAL Contacts", "GraphStore", "IMContactList", "IPM_SUBTREE", "Journal", "Kalender",
        "Kontakte", "Meine Kontakte", "MyContacts", "NON_IPM_SUBTREE", "Notes", "Notizen", "OrganizationalContacts",
        "PACE", "PeopleCentricConversation Buddies", "PeopleConnect", "Quick Contacts", "Recipient Cache",
        "Recoverable Items", "RecoverableItemsDeletions", "RecoverableItemsDiscoveryHolds", "RecoverableItemsPurges",
        "RecoverableItemsRoot", "RecoverableItemsVersions", "Reminders", "RSS Feeds", "RSS-Feeds", "Schedule",
        "Scheduled", "Sharing", "Shortcuts", "Spooler Queue", "Synchronisierungsprobleme", "System", "Tasks",
        "To-Do Search", "Top of Information Store", "Views", "Voice Mail", "Working Set", "Yammer-Stamm"};
    return l;
}

// Folders with these names are shown, and so are folders below them unless a hidden folder lies in
// between; get_folders() works that out from the ancestors.
const QStringList& allowed_mail_folders()
{
    static const QStringList l = {"Archiv", "Archive", "Deleted Items", "Drafts", QString::fromUtf8("Entwürfe"),
                                  QString::fromUtf8("Gelöschte Elemente"), "Gesendete Elemente", "Inbox", "Junk",
                                  "Junk Email", "Junk-E-Mail", "Outbox", "Postausgang", "Posteingang", "Sent",
                                  "Sent Items", "Spam", "Trash"};
    return l;
}

// The order of this list is the display order, because the sort in get_folders() compares
// positions in it.
const QStringList& priority_folders()
{
    static const QStringList l = {"Inbox", "Posteingang", "Sent Items", "Gesendete Elemente", "Drafts",
                                  QString::fromUtf8("Entwürfe"), "Deleted Items",
                                  QString::fromUtf8("Gelöschte Elemente"), "Junk Email", "Junk-E-Mail", "Archive",
                                  "Archiv"};
    return l;
}

// An empty result tells connect() to use autodiscovery. A text that begins with http is taken as
// the full endpoint; anything else is treated as a host name and gets the https scheme and the
// usual EWS path.
QString endpoint_for(const QString& server_url)
{
    const QString u = server_url.trimmed();
    if (u.isEmpty())
        return {};
    if (u.startsWith(QLatin1String("http")))
        return u;
    return QStringLiteral("https://") + u + QStringLiteral("/EWS/Exchange.asmx");
}

namespace {

// The file is read at each call, so a changed setting counts from the next call on. A missing
// file, broken JSON, an absent key and a value that is not a string all give an empty text.
QString hosted_setting(const QString& key)
{
    QFile f(i18n::settings_file());
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(f.readAll()).object().value(key).toString();
}

} // namespace

QString exchange_default_url()
{
    return hosted_setting(QStringLiteral("exchange_default_url"));
}

QString exchange_default_smtp()
{
    return hosted_setting(QStringLiteral("exchange_default_smtp"));
}

// Reads a FindItem answer in one pass without building a tree, since a page may hold up to 1000
// messages. The result carries the entries, the number of items the server sent, whether this was
// the last page, and an error text.
ItemPage parse_find_items(const QByteArray& answer)
{
    ItemPage page;
    QXmlStreamReader r(answer);
    const QString kFalse;
    bool in_items = false;
    while (!r.atEnd()) {
        const auto token = r.readNext();
        if (token != QXmlStreamReader::StartElement) {
            if (token == QXmlStreamReader::EndElement && r.name() == QLatin1String("Items"))
                in_items = false;
            continue;
        }
        const QStringView name = r.name();
        if (name == QLatin1String("Fault")) {
            page.error = QStringLiteral("SOAP-Fehler");
            return page;
        }
        if (name == QLatin1String("FindItemResponseMessage")) {
            // This is a provisional text. The ResponseCode that follows inside the same message
            // replaces it and ends the parsing; in a successful message the code is ignored
            // because no error is set.
            if (r.attributes().value(QLatin1String("ResponseClass")) != QLatin1String("Success"))
                page.error = QStringLiteral("FindItem abgelehnt");
            continue;
        }
        if (name == QLatin1String("ResponseCode") && !page.error.isEmpty()) {
            page.error = r.readElementText();
            return page;
        }
        if (name == QLatin1String("RootFolder")) {
            // Anything but an explicit \"false\" counts as the last page, so an answer without the
            // attribute ends the paging.
            page.last = r.attributes().value(QLatin1String("IncludesLastItemInRange")) != QLatin1String("false");
            continue;
        }
        if (name == QLatin1String("Items")) {
            in_items = true;
            continue;
        }
        if (!in_items)
            continue;
        // Each element below Items is counted, even if it is no message, because the server's
        // offset counts them too. A page of 50 items with 3 of another kind gives items 50 and 47
        // entries.
        ++page.items;
        if (!is_message_element(name)) {
            // Skipping the whole element keeps its inner elements from being counted as items.
            r.skipCurrentElement();
            continue;
        }
        QString id, subject, from, date, importance;
        bool is_read = false, has_att = false;
        // The loop ends at the end tag of the message, which leaves the reader ready for the next
        // item. Each branch has to consume its field to the end tag, or the loop would stop in the
        // middle of the message.
        while (r.readNextStartElement()) {
            const QStringView f = r.name();
            if (f == QLatin1String("ItemId")) {
                id = r.attributes().value(QLatin1String("Id")).toString();
                r.skipCurrentElement();
            } else if (f == QLatin1String("Subject")) {
                subject = r.readElementText();
            } else if (f == QLatin1String("From")) {
                QString n, a;
                // From holds a Mailbox, whose children carry name and address, hence the two
                // nested loops.
                while (r.readNextStartElement()) { // Mailbox
                    while (r.readNextStartElement()) {
                        if (r.name() == QLatin1String("Name"))
                            n = r.readElementText();
                        else if (r.name() == QLatin1String("EmailAddress"))
                            a = r.readElementText();
                        else
                            r.skipCurrentElement();
                    }
                }
                from = mailbox_text(n, a);
            } else if (f == QLatin1String("DateTimeReceived")) {
                date = r.readElementText();
            } else if (f == QLatin1String("IsRead")) {
                is_read = xml::to_bool(r.readElementText());
            } else if (f == QLatin1String("HasAttachments")) {
                has_att = xml::to_bool(r.readElementText());
            } else if (f == QLatin1String("Importance")) {
                importance = r.readElementText();
            } else {
                r.skipCurrentElement();
            }
        }
        QJsonObject e;
        e.insert(QStringLiteral("id"), id);
        e.insert(QStringLiteral("subject"), subject.isEmpty() ? quendal::tr("(Kein Betreff)") : subject);
        e.insert(QStringLiteral("from"), from);
        // Recipients are not part of this answer: get_emails() has them added by
        // fill_recipients(). The body stays empty in the list and is read one message at a time
        // with get_email_body().
        e.insert(QStringLiteral("to"), QString());
        e.insert(QStringLiteral("cc"), QString());
        e.insert(QStringLiteral("date"), date);
        e.insert(QStringLiteral("body"), QString());
        e.insert(QStringLiteral("is_read"), is_read);
        e.insert(QStringLiteral("has_attachments"), has_att);
        e.insert(QStringLiteral("importance"), importance);
        page.entries.append(e);
    }
    // Entries read before the break stay in the page, so callers have to check error before using
    // them.
    if (r.hasError() && page.error.isEmpty())
        page.error = QStringLiteral("ungültige XML-Antwort: %1").arg(r.errorString());
    return page;
}

// ---- the connector

ExchangeConnector::ExchangeConnector(const QString& email, const QString& password, const QString& server_url)
    : email_(email), password_(password), server_url_(server_url), transport_(std::make_unique<EwsTransport>())
{
    // The e-mail address doubles as the login name. No request is made until connect().
    transport_->set_credentials(email_, password_);
}

ExchangeConnector::~ExchangeConnector()
{
    password_.fill(QLatin1Char('\0'));
}

void ExchangeConnector::set_stop(const std::atomic<bool>* stop)
{
    // The transport keeps the pointer, so the flag must outlive the requests.
    transport_->set_stop(stop);
}

// Sends one finished request and gives the parsed answer, or nothing with *error set. error must
// not be null, since it is written without a check. A result means HTTP 200 and well-formed XML,
// not that EWS carried out the operation; single() or message_error() has to tell that.
std::optional<Node> ExchangeConnector::call(const QByteArray& request, QString* error)
{
    const EwsReply reply = transport_->post(endpoint_, request, auth_);
    if (!reply.answered) {
        *error = reply.error;
        return std::nullopt;
    }
    if (reply.status == 401) {
        *error = QStringLiteral("Anmeldung abgelehnt (401)");
        return std::nullopt;
    }
    // EWS answers SOAP faults with 500; their text is worth keeping.
    if (reply.status != 200 && reply.status != 500) {
        *error = QStringLiteral("HTTP %1").arg(reply.status);
        return std::nullopt;
    }
    QString parse_error;
    std::optional<Node> root = xml::parse(reply.body, &parse_error);
    if (!root) {
        *error = parse_error;
        return std::nullopt;
    }
    // An answer with status 500 is parsed just for its fault text and never handed on as a result.
    // Without a readable reason the bare status is reported.
    if (reply.status == 500) {
        QString e;
        response_messages(*root, &e);
        *error = e.isEmpty() ? QStringLiteral("HTTP 500") : e;
        return std::nullopt;
    }
    return root;
}

std::optional<ExchangeConnector::Folder> ExchangeConnector::get_folder(const char* distinguished, QString* error)
{
    xml::Request r;
    r.m("GetFolder");
    folder_properties(r);
    // The folder is named together with the mailbox address, so the request is tied to this
    // mailbox and not merely to the login.
    r.m("FolderIds").distinguished(distinguished, email_).end();
    const auto root = call(r.finish(), error);
    if (!root)
        return std::nullopt;
    const Node* m = single(*root, error);
    if (!m)
        return std::nullopt;
    const Node* folders = m->child(QStringLiteral("Folders"));
    if (!folders || folders->children.empty()) {
        *error = QStringLiteral("Ordner fehlt in der Antwort");
        return std::nullopt;
    }
    return folder_from(folders->children.front());
}

std::optional<ExchangeConnector::Folder> ExchangeConnector::get_folder_by_id(const QString& id, QString* error)
{
    xml::Request r;
    r.m("GetFolder");
    folder_properties(r);
    r.m("FolderIds").folder_id(id).end();
    const auto root = call(r.finish(), error);
    if (!root)
        return std::nullopt;
    const Node* m = single(*root, error);
    if (!m)
        return std::nullopt;
    const Node* folders = m->child(QStringLiteral("Folders"));
    if (!folders || folders->children.empty())
        return std::nullopt;
    return folder_from(folders->children.front());
}

// Sets the endpoint and login scheme and proves them with a real request. It may be called again;
// an earlier connection then no longer counts.
bool ExchangeConnector::connect(int timeout)
{
    // Cleared first, so that a failed attempt leaves the other operations refusing to run.
    connected_ = false;
    transport_->set_timeout(timeout);
    endpoint_ = endpoint_for(server_url_);
    auth_ = Auth::Ntlm;
    if (endpoint_.isEmpty()) {
        // No server address was given, so it is looked up from the e-mail address. Basic is
        // allowed in addition to NTLM in this case alone, and the transport drops it again for an
        // endpoint without https.
        const Discovery found = autodiscover(*transport_, email_);
        if (found.ews_url.isEmpty()) {
            exchange_connector_log().error(QStringLiteral("Exchange-Autodiscover für %1 fehlgeschlagen: %2").arg(email_, found.error));
            return false;
        }
        endpoint_ = found.ews_url;
        auth_ = Auth::NtlmOrBasic;
    }
    QString error;
    // Reading the inbox checks address, login and mailbox access in one step. The folder itself is
    // not kept.
    if (!get_folder("inbox", &error)) {
        exchange_connector_log().error(QStringLiteral("Exchange-Verbindung zu %1 fehlgeschlagen: %2").arg(endpoint_, error));
        return false;
    }
    connected_ = true;
    return true;
}

QJsonObject ExchangeConnector::test_connection()
{
    // Starts out as a failure, so the early returns just have to add a message.
    QJsonObject result{{QStringLiteral("success"), false}, {QStringLiteral("details"), QJsonObject()}};
    if (!connect()) {
        result.insert(QStringLiteral("message"), quendal::tr("Verbindung fehlgeschlagen"));
        return result;
    }
    QString error;
    // connect() does not keep the folder it read, and the message count is needed for the details.
    const auto inbox = get_folder("inbox", &error);
    if (!inbox) {
        result.insert(QStringLiteral("message"), quendal::tr("Fehler: ") + error);
        return result;
    }
    // The name lookup below is an extra. If it fails or finds nothing, the name stays empty, the
    // address stays the configured one, and the test still reports success.
    QString name, address = email_;
    xml::Request r;
    r.m("ResolveNames").attr("ReturnFullContactData", QStringLiteral("false")).m("UnresolvedEntry").text(email_).end();
    if (const auto root = call(r.finish(), &error)) {
        for (const Node* m : response_messages(*root, &error)) {
            // Several matches come as a warning with the resolutions.
            if (const Node* mb = m->find(QStringLiteral("Mailbox"))) {
                name = mb->child_text(QStringLiteral("Name"));
                if (const QString a = mb->child_text(QStringLiteral("EmailAddress")); !a.isEmpty())
                    address = a;
                break;
            }
        }
    } else {
        exchange_connector_log().warning(QStringLiteral("ResolveNames für %1 fehlgeschlagen: %2").arg(email_, error));
    }
    result.insert(QStringLiteral("success"), true);
    result.insert(QStringLiteral("message"), quendal::tr("Verbindung erfolgreich"));
    result.insert(QStringLiteral("details"), QJsonObject{{QStringLiteral("email"), address},
                                                         {QStringLiteral("name"), name},
                                                         {QStringLiteral("inbox_count"), inbox->total}});
    return result;
}

// Reads the folders below the mailbox root page by page and appends them to out. On false, out may
// still hold the pages read so far, and callers make use of them. root_folder may be null; it is
// there because the root itself is not among its descendants.
bool ExchangeConnector::walk(std::vector<Folder>* out, Folder* root_folder, QString* error)
{
    const auto root = get_folder("root", error);
    if (!root)
        return false;
    if (root_folder)
        *root_folder = *root;
    for (int offset = 0;;) {
        xml::Request r;
        // Deep returns descendants of all levels as a flat list. The tree is rebuilt from the
        // parent ids where it is needed.
        r.m("FindFolder").attr("Traversal", QStringLiteral("Deep"));
        folder_properties(r);
        r.m("IndexedPageFolderView")
            .attr("MaxEntriesReturned", QString::number(kFolderPage))
            .attr("Offset", QString::number(offset))
            .attr("BasePoint", QStringLiteral("Beginning"))
            .end();
        r.m("ParentFolderIds").folder_id(root->id).end();
        const auto answer = call(r.finish(), error);
        if (!answer)
            return false;
        const Node* m = single(*answer, error);
        if (!m)
            return false;
        const Node* rf = m->child(QStringLiteral("RootFolder"));
        const Node* folders = rf ? rf->child(QStringLiteral("Folders")) : nullptr;
        const int before = int(out->size());
        if (folders)
            for (const Node& f : folders->children)
                out->push_back(folder_from(f));
        const int got = int(out->size()) - before;
        // Going on takes an explicit \"false\" and at least one folder; the latter keeps a page
        // without entries from repeating the same offset forever. With 1200 folders the offsets
        // are 0, 500 and 1000.
        if (!rf || rf->attr(QStringLiteral("IncludesLastItemInRange")) != QLatin1String("false") || got == 0)
            return true;
        offset += got;
    }
}

// Lists the folders worth showing in a mail client, with their display path and nearest visible
// parent. What is shown depends on a folder's own name first and then on its ancestors.
QJsonArray ExchangeConnector::get_folders()
{
    if (!connected_)
        return {};
    std::vector<Folder> all;
    QString error;
    // A failure partway is logged, and the folders read up to then are still listed.
    if (!walk(&all, nullptr, &error))
        exchange_connector_log().error(QStringLiteral("Exchange-Ordnerliste unvollständig: %1").arg(error));
    // The map points into all, so that vector must not grow or be reordered from here on.
    QHash<QString, const Folder*> by_id;
    for (const Folder& f : all)
        by_id.insert(f.id, &f);
    struct Listed {
        QJsonObject entry;
        QString name, path;
    };
    std::vector<Listed> listed;
    for (const Folder& f : all) {
        if (is_hidden(f.name))
            continue;
        bool show = allowed_mail_folders().contains(f.name);
        QString parent;
        bool parent_found = false;
        QStringList path{f.name};
        // Once decided, later ancestors no longer change the outcome: the nearest ancestor that is
        // either hidden or allowed settles it. With neither on the way up, the folder stays out.
        // Rechnungen below Inbox is shown, because Inbox is an allowed name.
        bool decided = show;
        int depth = 0; // a broken tree must not loop
        // Climbs from the parent upwards and ends at an id that is not in the map. The mailbox
        // root is not in it, so a normal tree ends there.
        for (const Folder* a = by_id.value(f.parent_id); a && depth < 64; a = by_id.value(a->parent_id), ++depth) {
            const bool hidden = is_hidden(a->name);
            if (!decided) {
                if (hidden) {
                    decided = true;
                } else if (allowed_mail_folders().contains(a->name)) {
                    decided = true;
                    show = true;
                }
            }
            // The first ancestor that is not hidden becomes the parent. Without one the entry
            // carries a JSON null rather than an empty text.
            if (!hidden && !parent_found) {
                parent = a->name;
                parent_found = true;
            }
            // This tests the list alone and not the prefixes of is_hidden(). For Rechnungen below
            // Inbox below \"Top of Information Store\", the path becomes Inbox/Rechnungen.
            if (!skip_folders().contains(a->name))
                path.prepend(a->name);
        }
        if (!show)
            continue;
        QJsonObject e{{QStringLiteral("name"), f.name},
                      {QStringLiteral("id"), f.id},
                      {QStringLiteral("total_count"), f.total},
                      {QStringLiteral("unread_count"), f.unread},
                      {QStringLiteral("parent"), parent_found ? QJsonValue(parent) : QJsonValue(QJsonValue::Null)},
                      {QStringLiteral("path"), path.join(QLatin1Char('/'))}};
        listed.push_back({e, f.name, path.join(QLatin1Char('/'))});
    }
    // Names from the priority list come first, in the order of that list: Inbox at position 0
    // stands before Drafts at 4. Two with the same name are ordered by path. All others follow by
    // path without regard to case. The name decides at any depth, so a nested Archiv also moves
    // ahead.
    std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
        const qsizetype pa = priority_folders().indexOf(a.name);
        const qsizetype pb = priority_folders().indexOf(b.name);
        if (pa >= 0 || pb >= 0) {
            if (pa < 0 || pb < 0)
                return pa >= 0;
            if (pa != pb)
                return pa < pb;
            return a.path < b.path;
        }
        return a.path.compare(b.path, Qt::CaseInsensitive) < 0;
    });
    QJsonArray out;
    for (const Listed& l : listed)
        out.append(l.entry);
    return out;
}

std::optional<ExchangeConnector::Folder> ExchangeConnector::find_folder(const QString& name, bool inbox_fallback,
                                                                      QString* error)
{
    // Standard names skip the folder walk and work whatever language the mailbox uses: Posteingang
    // finds the inbox of an English mailbox too.
    if (const char* well_known = standard_folder(name))
        return get_folder(well_known, error);
    std::vector<Folder> all;
    const bool complete = walk(&all, nullptr, error);
    // The comparison is exact, and of several folders with the same name the first one the server
    // listed is taken.
    for (const Folder& f : all)
        if (f.name == name)
            return f;
    // With part of the tree unread, a missing match proves nothing. The error from walk() is kept,
    // and the fallback is not used, since it might stand in for a folder that exists.
    if (!complete)
        return std::nullopt;
    if (inbox_fallback)
        return get_folder("inbox", error);
    *error = QStringLiteral("Ordner '%1' nicht gefunden").arg(name);
    return std::nullopt;
}

std::optional<QJsonObject> ExchangeConnector::_find_folder_by_name(const QString& folder_name)
{
    if (!connected_)
        return std::nullopt;
    QString error;
    const auto f = find_folder(folder_name, false, &error);
    if (!f) {
        exchange_connector_log().warning(QStringLiteral("Exchange-Ordner '%1': %2").arg(folder_name, error));
        return std::nullopt;
    }
    return QJsonObject{{QStringLiteral("id"), f->id},
                       {QStringLiteral("name"), f->name},
                       {QStringLiteral("total_count"), f->total},
                       {QStringLiteral("unread_count"), f->unread}};
}

// Reads recipients or attendees with GetItem and writes them into the entries in place. Each entry
// must carry its item id under \"id\". The two URIs name the properties to request, and the prefix
// of the first also decides which keys are filled.
void ExchangeConnector::fill_recipients(QJsonArray& entries, const char* to_uri, const char* cc_uri)
{
    for (qsizetype start = 0; start < entries.size(); start += kGetItemBatch) {
        xml::Request r;
        r.m("GetItem").t("ItemShape").t_text("BaseShape", QStringLiteral("IdOnly")).t("AdditionalProperties");
        r.field(to_uri).field(cc_uri).end().end();
        r.m("ItemIds");
        const qsizetype stop = std::min(entries.size(), start + kGetItemBatch);
        for (qsizetype i = start; i < stop; ++i)
            r.item_id(entries.at(i).toObject().value(QStringLiteral("id")).toString());
        r.end();
        QString error;
        const auto root = call(r.finish(), &error);
        // Ends the work at the first batch that fails. Earlier batches keep their values, and the
        // rest keep the empty texts they came with.
        if (!root) {
            exchange_connector_log().error(QStringLiteral("Exchange-Empfänger nicht lesbar: %1").arg(error));
            return;
        }
        const auto ms = response_messages(*root, &error);
        // EWS answers in the order of the ids sent, so position links answer and entry: in the
        // batch that starts at 100, message 5 belongs to entry 105. The second condition covers an
        // answer with fewer messages than ids.
        for (qsizetype i = start; i < stop && size_t(i - start) < ms.size(); ++i) {
            const Node* items = ms[size_t(i - start)]->child(QStringLiteral("Items"));
            // An item that could not be read has no content here. Its entry is left as it is, and
            // the following ones are still filled.
            if (!items || items->children.empty())
                continue;
            const Node& item = items->children.front();
            QJsonObject e = entries.at(i).toObject();
            const bool calendar = QByteArray(to_uri).startsWith("calendar:");
            if (calendar) {
                e.insert(QStringLiteral("required_attendees"), attendee_list(item.child(QStringLiteral("RequiredAttendees"))));
                e.insert(QStringLiteral("optional_attendees"), attendee_list(item.child(QStringLiteral("OptionalAttendees"))));
                e.insert(QStringLiteral("body"), item.child_text(QStringLiteral("Body")));
            } else {
                e.insert(QStringLiteral("to"), mailbox_list(item.child(QStringLiteral("ToRecipients"))));
                e.insert(QStringLiteral("cc"), mailbox_list(item.child(QStringLiteral("CcRecipients"))));
            }
            // The object taken from the array is a copy, so the changes have to be written back.
            entries.replace(i, e);
        }
    }
}

// Returns the newest messages of a folder, at most limit of them. A folder name that is not found
// falls back to the inbox. If a later page fails, the messages read before it are still returned.
QJsonArray ExchangeConnector::get_emails(const QString& folder_name, int limit)
{
    if (!connected_ || limit <= 0)
        return {};
    QString error;
    const auto folder = find_folder(folder_name, true, &error);
    if (!folder) {
        exchange_connector_log().error(QStringLiteral("Exchange-Ordner '%1' nicht lesbar: %2").arg(folder_name, error));
        return {};
    }
    // The timeout belongs to the transport and holds for later requests too, so it is put back at
    // the end. The paging loop is left by break rather than return for that reason.
    const int saved = transport_->timeout();
    transport_->set_timeout(30);
    QJsonArray out;
    // With a limit of 2500, three pages of 1000 are requested and the last is cut to 500 below.
    const int page_size = std::min(limit, 1000);
    for (int offset = 0; out.size() < limit;) {
        xml::Request r;
        r.m("FindItem").attr("Traversal", QStringLiteral("Shallow"));
        r.t("ItemShape").t_text("BaseShape", QStringLiteral("IdOnly")).t("AdditionalProperties");
        r.field("item:Subject").field("message:From").field("item:DateTimeReceived").field("message:IsRead");
        r.field("item:HasAttachments").field("item:Importance").field("item:ItemClass").end().end();
        r.m("IndexedPageItemView")
            .attr("MaxEntriesReturned", QString::number(page_size))
            .attr("Offset", QString::number(offset))
            .attr("BasePoint", QStringLiteral("Beginning"))
            .end();
        // Sorting newest first on the server is what makes the limit keep the latest messages.
        r.m("SortOrder").t("FieldOrder").attr("Order", QStringLiteral("Descending"));
        r.field("item:DateTimeReceived").end().end();
        r.m("ParentFolderIds").folder_id(folder->id).end();
        // Posted directly and not through call(), because the raw bytes go to the streaming
        // parser. The HTTP status therefore has to be checked here.
        const EwsReply reply = transport_->post(endpoint_, r.finish(), auth_);
        if (!reply.ok()) {
            exchange_connector_log().error(QStringLiteral("Exchange-Nachrichtenliste abgebrochen: %1")
                               .arg(reply.answered ? QStringLiteral("HTTP %1").arg(reply.status) : reply.error));
            break;
        }
        const ItemPage page = parse_find_items(reply.body);
        if (!page.error.isEmpty()) {
            exchange_connector_log().error(QStringLiteral("Exchange-Nachrichtenliste abgebrochen: %1").arg(page.error));
            break;
        }
        for (const QJsonValue& e : page.entries) {
            if (out.size() >= limit)
                break;
            out.append(e);
        }
        if (page.last || page.items == 0)
            break;
        // Moves on by what the server counted, not by the entries kept. Using the entries would
        // fetch some items twice whenever a page holds something other than messages.
        offset += page.items;
    }
    fill_recipients(out, "message:ToRecipients", "message:CcRecipients");
    transport_->set_timeout(saved);
    return out;
}

// An empty text can mean an empty body, a failed request or no connection; the log tells of a
// failed request.
QString ExchangeConnector::get_email_body(const QString& email_id)
{
    if (!connected_)
        return {};
    xml::Request r;
    r.m("GetItem").t("ItemShape").t_text("BaseShape", QStringLiteral("IdOnly"));
    r.t_text("BodyType", QStringLiteral("Best")).t("AdditionalProperties").field("item:Body").end().end();
    r.m("ItemIds").item_id(email_id).end();
    QString error;
    const auto root = call(r.finish(), &error);
    const Node* m = root ? single(*root, &error) : nullptr;
    if (!m) {
        exchange_connector_log().error(QStringLiteral("Exchange-Nachricht nicht lesbar: %1").arg(error));
        return {};
    }
    // The search begins at the response message, which lies inside the SOAP Body, so the first
    // Body found is that of the item.
    const Node* body = m->find(QStringLiteral("Body"));
    return body ? body->text : QString();
}

QString ExchangeConnector::find_by_message_id(const QString& folder_distinguished, const QString& folder_id,
                                              const QString& message_id, QString* error)
{
    // Either folder_id or, when that is empty, the well-known folder name picks the place to
    // search. The result is an item id. It is empty both when nothing matched and when the request
    // failed; *error is set in the second case.
    xml::Request r;
    r.m("FindItem").attr("Traversal", QStringLiteral("Shallow"));
    r.t("ItemShape").t_text("BaseShape", QStringLiteral("IdOnly")).end();
    // One hit is enough, so a message stored twice under the same id yields whichever the server
    // lists first.
    r.m("IndexedPageItemView").attr("MaxEntriesReturned", QStringLiteral("1")).attr("Offset", QStringLiteral("0"))
        .attr("BasePoint", QStringLiteral("Beginning")).end();
    r.m("Restriction").t("IsEqualTo").field("message:InternetMessageId");
    // The four end() calls close Constant, FieldURIOrConstant, IsEqualTo and Restriction, so that
    // ParentFolderIds becomes a sibling of the restriction.
    r.t("FieldURIOrConstant").t("Constant").attr("Value", message_id).end().end().end().end();
    r.m("ParentFolderIds");
    if (folder_id.isEmpty())
        r.distinguished(folder_distinguished.toLatin1().constData(), email_);
    else
        r.folder_id(folder_id);
    r.end();
    const auto root = call(r.finish(), error);
    const Node* m = root ? single(*root, error) : nullptr;
    if (!m)
        return {};
    const Node* id = m->find(QStringLiteral("ItemId"));
    return id ? id->attr(QStringLiteral("Id")) : QString();
}

// Works in two steps: the item gives the attachment ids, then one GetAttachment request fetches
// the contents of all of them together.
QList<Attachment> ExchangeConnector::get_attachments(const QString& email_id)
{
    if (!connected_)
        return {};
    // No value means that the item could not be read, while an empty list means that it has no
    // attachments. The fallback below depends on that difference.
    auto attachment_ids = [this](const QString& item_id, QString* error) -> std::optional<QStringList> {
        xml::Request r;
        r.m("GetItem").t("ItemShape").t_text("BaseShape", QStringLiteral("IdOnly")).t("AdditionalProperties");
        r.field("item:Attachments").end().end();
        r.m("ItemIds").item_id(item_id).end();
        const auto root = call(r.finish(), error);
        const Node* m = root ? single(*root, error) : nullptr;
        if (!m)
            return std::nullopt;
        QStringList ids;
        std::vector<const Node*> found;
        // Finds the ids below any kind of attachment element, whether it is a file or an attached
        // item.
        m->find_all(QStringLiteral("AttachmentId"), found);
        for (const Node* n : found)
            ids << n->attr(QStringLiteral("Id"));
        return ids;
    };
    QString error;
    std::optional<QStringList> ids = attachment_ids(email_id, &error);
    if (!ids) {
        // Not an item id: an internet message id, searched in the inbox.
        QString e2;
        const QString item = find_by_message_id(QStringLiteral("inbox"), {}, email_id, &e2);
        if (!item.isEmpty())
            ids = attachment_ids(item, &e2);
        if (!ids) {
            // Reports the error of the first attempt, made with the id as the caller gave it, and
            // not that of the search.
            exchange_connector_log().error(QStringLiteral("Exchange-Anhänge nicht gefunden: %1").arg(error));
            return {};
        }
    }
    QList<Attachment> out;
    // Without ids there is nothing to request, and a GetAttachment with an empty list is avoided.
    if (ids->isEmpty())
        return out;
    xml::Request r;
    r.m("GetAttachment").m("AttachmentIds");
    for (const QString& id : std::as_const(*ids))
        r.t("AttachmentId").attr("Id", id).end();
    r.end();
    const auto root = call(r.finish(), &error);
    if (!root) {
        exchange_connector_log().error(QStringLiteral("Exchange-Anhänge nicht lesbar: %1").arg(error));
        return {};
    }
    // Each attachment has its own response message, so one that fails is logged and the others are
    // still returned.
    for (const Node* m : response_messages(*root, &error)) {
        if (const QString e = message_error(*m); !e.isEmpty()) {
            exchange_connector_log().warning(QStringLiteral("Exchange-Anhang nicht lesbar: %1").arg(e));
            continue;
        }
        const Node* list = m->child(QStringLiteral("Attachments"));
        if (!list)
            continue;
        for (const Node& a : list->children) {
            Attachment att;
            att.name = a.child_text(QStringLiteral("Name"));
            att.content_type = a.child_text(QStringLiteral("ContentType"));
            if (att.content_type.isEmpty())
                att.content_type = QStringLiteral("application/octet-stream");
            // EWS sends file contents as Base64. An attachment without a Content element ends up
            // with empty content and size 0 but stays in the list.
            att.content = QByteArray::fromBase64(a.child_text(QStringLiteral("Content")).toLatin1());
            att.size = att.content.size();
            out.append(att);
        }
    }
    return out;
}

// Sets the read flag of a single item; mark_as_read(), mark_as_unread(), mark_email_read() and
// mark_folder() all go through here.
bool ExchangeConnector::set_read(const QString& id, bool read, QString* error)
{
    xml::Request r;
    // The item id is sent without a change key. AlwaysOverwrite lets the new flag win over a
    // change made in the meantime, and SaveOnly stores the message without sending it.
    r.m("UpdateItem").attr("ConflictResolution", QStringLiteral("AlwaysOverwrite"))
        .attr("MessageDisposition", QStringLiteral("SaveOnly"));
    r.m("ItemChanges").t("ItemChange").item_id(id).t("Updates").t("SetItemField").field("message:IsRead");
    r.t("Message").t_text("IsRead", read ? QStringLiteral("true") : QStringLiteral("false")).end();
    // Message is closed on the line before; these close SetItemField, Updates, ItemChange and
    // ItemChanges. finish() closes UpdateItem.
    r.end().end().end().end();
    const auto root = call(r.finish(), error);
    return root && single(*root, error);
}

bool ExchangeConnector::mark_as_read(const QString& email_id)
{
    if (!connected_)
        return false;
    QString error;
    if (set_read(email_id, true, &error))
        return true;
    exchange_connector_log().error(QStringLiteral("Exchange: als gelesen markieren fehlgeschlagen: %1").arg(error));
    return false;
}

bool ExchangeConnector::mark_as_unread(const QString& email_id)
{
    if (!connected_)
        return false;
    QString error;
    if (set_read(email_id, false, &error))
        return true;
    exchange_connector_log().error(QStringLiteral("Exchange: als ungelesen markieren fehlgeschlagen: %1").arg(error));
    return false;
}

// Gives the id of the folder that holds the item. No value means that the item could not be read,
// which move_item() takes as a hint that the id may be an internet message id.
std::optional<QString> ExchangeConnector::parent_of_item(const QString& id, QString* error)
{
    xml::Request r;
    r.m("GetItem").t("ItemShape").t_text("BaseShape", QStringLiteral("IdOnly")).t("AdditionalProperties");
    r.field("item:ParentFolderId").end().end();
    r.m("ItemIds").item_id(id).end();
    const auto root = call(r.finish(), error);
    const Node* m = root ? single(*root, error) : nullptr;
    if (!m)
        return std::nullopt;
    const Node* p = m->find(QStringLiteral("ParentFolderId"));
    return p ? p->attr(QStringLiteral("Id")) : QString();
}

bool ExchangeConnector::mark_email_read(const QString& email_id, const QString& folder_name)
{
    if (!connected_)
        return false;
    QString error;
    const auto folder = find_folder(folder_name, false, &error);
    // Each step runs only if the one before succeeded, so error still holds the first reason when
    // the log line is written.
    const auto parent = folder ? parent_of_item(email_id, &error) : std::nullopt;
    // The message is changed only if it really lies in the named folder. A valid item id from
    // elsewhere is refused.
    if (parent && *parent != folder->id)
        error = QStringLiteral("Nachricht nicht im Ordner '%1'").arg(folder_name);
    else if (parent && set_read(email_id, true, &error))
        return true;
    exchange_connector_log().error(QStringLiteral("Exchange: als gelesen markieren fehlgeschlagen: %1").arg(error));
    return false;
}

bool ExchangeConnector::delete_email(const QString& email_id, const QString& folder_name)
{
    if (!connected_)
        return false;
    QString error;
    const auto folder = find_folder(folder_name, false, &error);
    const auto parent = folder ? parent_of_item(email_id, &error) : std::nullopt;
    // The same folder check as in mark_email_read(), made before anything is deleted.
    if (parent && *parent != folder->id) {
        error = QStringLiteral("Nachricht nicht im Ordner '%1'").arg(folder_name);
    } else if (parent) {
        xml::Request r;
        // The message goes to the Deleted Items folder and is not removed for good.
        r.m("DeleteItem").attr("DeleteType", QStringLiteral("MoveToDeletedItems"));
        r.m("ItemIds").item_id(email_id).end();
        const auto root = call(r.finish(), &error);
        if (root && single(*root, &error))
            return true;
    }
    exchange_connector_log().error(QStringLiteral("Exchange: Löschen fehlgeschlagen: %1").arg(error));
    return false;
}

// Collects the ids of the messages in a folder. read_filter 0 takes unread messages, 1 takes read
// ones, and a negative value takes both. After a failure the ids found so far are returned and
// *error is set.
QStringList ExchangeConnector::item_ids_in(const Folder& folder, int read_filter, QString* error)
{
    QStringList ids;
    for (int offset = 0;;) {
        xml::Request r;
        r.m("FindItem").attr("Traversal", QStringLiteral("Shallow"));
        r.t("ItemShape").t_text("BaseShape", QStringLiteral("IdOnly")).end();
        r.m("IndexedPageItemView").attr("MaxEntriesReturned", QString::number(kFolderPage))
            .attr("Offset", QString::number(offset)).attr("BasePoint", QStringLiteral("Beginning")).end();
        if (read_filter >= 0) {
            r.m("Restriction").t("IsEqualTo").field("message:IsRead");
            r.t("FieldURIOrConstant").t("Constant")
                .attr("Value", read_filter ? QStringLiteral("true") : QStringLiteral("false"));
            r.end().end().end().end();
        }
        r.m("ParentFolderIds").folder_id(folder.id).end();
        const auto root = call(r.finish(), error);
        const Node* m = root ? single(*root, error) : nullptr;
        if (!m)
            return ids;
        const Node* rf = m->child(QStringLiteral("RootFolder"));
        const Node* items = rf ? rf->child(QStringLiteral("Items")) : nullptr;
        int got = 0;
        if (items)
            for (const Node& it : items->children) {
                // Counts all items, including those that are no messages, because the next offset
                // has to match the server's count.
                ++got;
                if (is_message_element(it.name))
                    if (const Node* id = it.child(QStringLiteral("ItemId")))
                        ids << id->attr(QStringLiteral("Id"));
            }
        // The same end conditions as in walk(): no explicit \"false\", or a page that brought
        // nothing.
        if (!rf || rf->attr(QStringLiteral("IncludesLastItemInRange")) != QLatin1String("false") || got == 0)
            return ids;
        offset += got;
    }
}

// Returns how many messages were changed. The count may be below the number of matches, because
// the first failure ends the run; what was changed before it stays changed.
int ExchangeConnector::mark_folder(const QString& folder_name, bool read)
{
    if (!connected_)
        return 0;
    QString error;
    const auto folder = find_folder(folder_name, false, &error);
    int changed = 0;
    if (folder) {
        // Asks just for messages in the opposite state. All ids are gathered before the first
        // change, since changing while paging would shift the filtered list: of 1200 unread
        // messages, 700 remain after marking 500, and offset 500 would then skip 500 of them.
        for (const QString& id : item_ids_in(*folder, read ? 0 : 1, &error)) {
            if (!set_read(id, read, &error))
                break;
            ++changed;
        }
    }
    // Also reached when the id list broke off early, in which case the ids found were still
    // processed.
    if (!error.isEmpty())
        exchange_connector_log().error(read ? QStringLiteral("Exchange: Ordner als gelesen markieren: %1").arg(error)
                            : QStringLiteral("Exchange: Ordner als ungelesen markieren: %1").arg(error));
    return changed;
}

int ExchangeConnector::mark_folder_read(const QString& folder_name)
{
    return mark_folder(folder_name, true);
}

int ExchangeConnector::mark_folder_unread(const QString& folder_name)
{
    return mark_folder(folder_name, false);
}

bool ExchangeConnector::create_folder(const QString& folder_name, const QString& parent_folder_name)
{
    if (!connected_)
        return false;
    QString error;
    // Stays unset when no parent name is given. The new folder then goes to the top level of the
    // mailbox, which EWS calls msgfolderroot.
    std::optional<Folder> parent;
    if (!parent_folder_name.isEmpty()) {
        parent = find_folder(parent_folder_name, false, &error);
        // A named parent that cannot be found stops the operation, so the folder is not created at
        // the top level instead.
        if (!parent) {
            exchange_connector_log().error(QStringLiteral("Exchange: Ordner anlegen: %1").arg(error));
            return false;
        }
    }
    xml::Request r;
    r.m("CreateFolder").m("ParentFolderId");
    if (parent)
        r.folder_id(parent->id);
    else
        r.distinguished("msgfolderroot", email_);
    // The first end() closes ParentFolderId, the last two close Folder and Folders; finish()
    // closes CreateFolder.
    r.end().m("Folders").t("Folder").t_text("DisplayName", folder_name).end().end();
    const auto root = call(r.finish(), &error);
    if (root && single(*root, &error))
        return true;
    exchange_connector_log().error(QStringLiteral("Exchange: Ordner anlegen: %1").arg(error));
    return false;
}

bool ExchangeConnector::rename_folder(const QString& old_name, const QString& new_name)
{
    if (!connected_)
        return false;
    QString error;
    if (const auto folder = find_folder(old_name, false, &error)) {
        xml::Request r;
        r.m("UpdateFolder").m("FolderChanges").t("FolderChange").folder_id(folder->id).t("Updates");
        r.t("SetFolderField").field("folder:DisplayName").t("Folder").t_text("DisplayName", new_name).end();
        // Closes SetFolderField, Updates, FolderChange and FolderChanges; Folder was closed on the
        // line before.
        r.end().end().end().end();
        const auto root = call(r.finish(), &error);
        if (root && single(*root, &error))
            return true;
    }
    exchange_connector_log().error(QStringLiteral("Exchange: Ordner umbenennen: %1").arg(error));
    return false;
}

bool ExchangeConnector::move_folder(const QString& folder_name, const QString& new_parent_name)
{
    if (!connected_)
        return false;
    QString error;
    const auto folder = find_folder(folder_name, false, &error);
    // The target is looked up only when the folder was found, so the log names the first thing
    // that was missing.
    const auto target = folder ? find_folder(new_parent_name, false, &error) : std::nullopt;
    if (folder && target) {
        xml::Request r;
        r.m("MoveFolder").m("ToFolderId").folder_id(target->id).end();
        r.m("FolderIds").folder_id(folder->id).end();
        const auto root = call(r.finish(), &error);
        if (root && single(*root, &error))
            return true;
    }
    exchange_connector_log().error(QStringLiteral("Exchange: Ordner verschieben: %1").arg(error));
    return false;
}

bool ExchangeConnector::delete_folder(const QString& folder_name)
{
    if (!connected_)
        return false;
    QString error;
    if (const auto folder = find_folder(folder_name, false, &error)) {
        xml::Request r;
        // As with messages, the folder moves to Deleted Items together with what it contains.
        r.m("DeleteFolder").attr("DeleteType", QStringLiteral("MoveToDeletedItems"));
        r.m("FolderIds").folder_id(folder->id).end();
        const auto root = call(r.finish(), &error);
        if (root && single(*root, &error))
            return true;
    }
    exchange_connector_log().error(QStringLiteral("Exchange: Ordner löschen: %1").arg(error));
    return false;
}

// Sends a plain-text mail in a single CreateItem request.
bool ExchangeConnector::send_email(const QString& to, const QString& subject, const QString& body, const QString& cc,
                                   const QString& bcc, const QStringList& attachments)
{
    if (!connected_)
        return false;
    xml::Request r;
    // SendAndSaveCopy sends the message and files a copy, here in the sent items of this mailbox.
    // The elements that follow must keep their order, because the EWS schema defines a sequence:
    // subject, body, attachments, then the recipient lists.
    r.m("CreateItem").attr("MessageDisposition", QStringLiteral("SendAndSaveCopy"));
    r.m("SavedItemFolderId").distinguished("sentitems", email_).end();
    r.m("Items").t("Message");
    r.t_text("Subject", subject);
    r.t("Body").attr("BodyType", QStringLiteral("Text")).text(body).end();
    bool any_file = false;
    for (const QString& path : attachments) {
        QFile f(path);
        // A path that is no regular file or cannot be opened is logged and left out; the mail
        // still goes out with the others.
        if (!QFileInfo(path).isFile() || !f.open(QIODevice::ReadOnly)) {
            exchange_connector_log().warning(QStringLiteral("Anhang übergangen, Datei fehlt: %1").arg(path));
            continue;
        }
        // The Attachments element is opened at the first readable file, so a mail without one does
        // not carry an empty element.
        if (!any_file) {
            r.t("Attachments");
            any_file = true;
        }
        r.t("FileAttachment").t_text("Name", QFileInfo(path).fileName());
        // The whole file is held in memory, and Base64 makes it a third larger: 3 MB become 4 MB
        // in the request.
        r.t_text("Content", QString::fromLatin1(f.readAll().toBase64())).end();
    }
    if (any_file)
        r.end();
    auto recipients = [&r](const char* element, const QStringList& addresses) {
        // An empty list writes no element at all.
        if (addresses.isEmpty())
            return;
        r.t(element);
        for (const QString& a : addresses)
            r.t("Mailbox").t_text("EmailAddress", a).end();
        r.end();
    };
    recipients("ToRecipients", split_addresses(to));
    recipients("CcRecipients", split_addresses(cc));
    recipients("BccRecipients", split_addresses(bcc));
    r.end().end();
    QString error;
    const auto root = call(r.finish(), &error);
    if (root && single(*root, &error))
        return true;
    exchange_connector_log().error(QStringLiteral("Exchange: Senden fehlgeschlagen: %1").arg(error));
    return false;
}

QJsonArray ExchangeConnector::get_calendars()
{
    if (!connected_)
        return {};
    QJsonArray out;
    QString error;
    // The main calendar is required and comes first. If it cannot be read, the list is empty.
    const auto primary = get_folder("calendar", &error);
    if (!primary) {
        exchange_connector_log().error(QStringLiteral("Exchange-Kalender nicht lesbar: %1").arg(error));
        return out;
    }
    out.append(QJsonObject{{QStringLiteral("name"), QStringLiteral("Calendar")},
                           {QStringLiteral("id"), primary->id},
                           {QStringLiteral("is_primary"), true}});
    std::vector<Folder> all;
    // An incomplete walk is logged, and the calendars found up to then are still added.
    if (!walk(&all, nullptr, &error))
        exchange_connector_log().error(QStringLiteral("Exchange-Kalenderliste unvollständig: %1").arg(error));
    // Calendars are recognised by their folder class and not by name. The main one turns up in the
    // walk as well and is left out by its id.
    for (const Folder& f : all)
        if (f.folder_class == QLatin1String("IPF.Appointment") && f.id != primary->id)
            out.append(QJsonObject{{QStringLiteral("name"), f.name},
                                   {QStringLiteral("id"), f.id},
                                   {QStringLiteral("is_primary"), false}});
    return out;
}

QJsonArray ExchangeConnector::get_calendar_events(const QDateTime& start_date, const QDateTime& end_date)
{
    if (!connected_)
        return {};
    // An invalid start means now, and an invalid end means 30 days after the start actually used,
    // not after today.
    const QDateTime start = start_date.isValid() ? start_date : quendal::clock().now();
    const QDateTime end = end_date.isValid() ? end_date : start.addDays(30);
    xml::Request r;
    r.m("FindItem").attr("Traversal", QStringLiteral("Shallow"));
    r.t("ItemShape").t_text("BaseShape", QStringLiteral("IdOnly")).t("AdditionalProperties");
    r.field("item:Subject").field("calendar:Start").field("calendar:End").field("calendar:Location");
    r.field("calendar:IsAllDayEvent").field("calendar:Organizer").field("item:ItemClass").end().end();
    // A CalendarView returns the single occurrences of recurring appointments within the range. It
    // takes the place of the paging used for messages, so one request covers the range.
    r.m("CalendarView").attr("StartDate", utc_text(start)).attr("EndDate", utc_text(end)).end();
    r.m("ParentFolderIds").distinguished("calendar", email_).end();
    QString error;
    const auto root = call(r.finish(), &error);
    const Node* m = root ? single(*root, &error) : nullptr;
    if (!m) {
        exchange_connector_log().error(QStringLiteral("Exchange-Termine nicht lesbar: %1").arg(error));
        return {};
    }
    QJsonArray out;
    const Node* rf = m->child(QStringLiteral("RootFolder"));
    const Node* items = rf ? rf->child(QStringLiteral("Items")) : nullptr;
    if (!items)
        return out;
    for (const Node* it : items->children_named(QStringLiteral("CalendarItem"))) {
        const Node* id = it->child(QStringLiteral("ItemId"));
        const QString subject = it->child_text(QStringLiteral("Subject"));
        // Start and end stay as the server wrote them; sync_calendar_to_quendal() converts them.
        // The attendee texts are filled in afterwards.
        out.append(QJsonObject{
            {QStringLiteral("id"), id ? id->attr(QStringLiteral("Id")) : QString()},
            {QStringLiteral("subject"), subject.isEmpty() ? quendal::tr("(Kein Betreff)") : subject},
            {QStringLiteral("start"), it->child_text(QStringLiteral("Start"))},
            {QStringLiteral("end"), it->child_text(QStringLiteral("End"))},
            {QStringLiteral("location"), it->child_text(QStringLiteral("Location"))},
            {QStringLiteral("body"), QString()},
            {QStringLiteral("is_all_day"), xml::to_bool(it->child_text(QStringLiteral("IsAllDayEvent")))},
            {QStringLiteral("organizer"), mailbox_text(it->child(QStringLiteral("Organizer")))},
            {QStringLiteral("required_attendees"), QString()},
            {QStringLiteral("optional_attendees"), QString()}});
    }
    fill_recipients(out, "calendar:RequiredAttendees", "calendar:OptionalAttendees");
    return out;
}

// Posts the appointments of the default range, the next 30 days, one by one to the practice
// server. A single event that fails does not stop the others.
QJsonObject ExchangeConnector::sync_calendar_to_quendal(const PostData& post, const QString& user_id)
{
    QJsonObject stats{{QStringLiteral("success"), false}, {QStringLiteral("imported"), 0},
                      {QStringLiteral("updated"), 0},      {QStringLiteral("skipped"), 0},
                      {QStringLiteral("errors"), QJsonArray()}};
    if (!connected_) {
        stats.insert(QStringLiteral("error"), QStringLiteral("Not connected to Exchange"));
        return stats;
    }
    // A caller may pass its own sending function; with an empty one the events go through servcon.
    const PostData send = post ? post : PostData([](const QString& e, const QJsonValue& d) {
        return servcon::post_data(e, d);
    });
    int imported = 0, skipped = 0;
    QJsonArray errors;
    for (const QJsonValue& v : get_calendar_events()) {
        const QJsonObject ev = v.toObject();
        try {
            // The times are turned into local wall-clock text without a zone. The Exchange item id
            // goes along, which ties the entry to its source.
            const QJsonObject body{{QStringLiteral("user_id"), user_id},
                                   {QStringLiteral("title"), ev.value(QStringLiteral("subject"))},
                                   {QStringLiteral("start"), local_clock_text(ev.value(QStringLiteral("start")).toString())},
                                   {QStringLiteral("end"), local_clock_text(ev.value(QStringLiteral("end")).toString())},
                                   {QStringLiteral("location"), ev.value(QStringLiteral("location"))},
                                   {QStringLiteral("description"), ev.value(QStringLiteral("body"))},
                                   {QStringLiteral("is_all_day"), ev.value(QStringLiteral("is_all_day"))},
                                   {QStringLiteral("exchange_id"), ev.value(QStringLiteral("id"))}};
            const auto answer = send(QStringLiteral("calendar/events/"), body);
            // An answer that is not ok counts as skipped, while an exception is noted in errors
            // with the event's subject. An event lands in exactly one of the three results.
            if (answer.ok)
                ++imported;
            else
                ++skipped;
        } catch (const std::exception& e) {
            const QString subject = ev.value(QStringLiteral("subject")).toString();
            errors.append(QStringLiteral("Event '%1': %2")
                              .arg(subject.isEmpty() ? QStringLiteral("unknown") : subject, QString::fromUtf8(e.what())));
        }
    }
    // Says that the run reached its end. How the events fared is told by the counts and the error
    // list.
    stats.insert(QStringLiteral("success"), true);
    stats.insert(QStringLiteral("imported"), imported);
    stats.insert(QStringLiteral("skipped"), skipped);
    stats.insert(QStringLiteral("errors"), errors);
    return stats;
}

// Moves a message into the folder named target. id may be an EWS item id or an internet message
// id; either way the message has to lie in the source folder. *error is written on each failure
// and must not be null.
bool ExchangeConnector::move_item(const QString& id, const QString& target, const QString& source_folder,
                                  QString* error)
{
    if (!connected_) {
        *error = quendal::tr("Verbindung zu Exchange fehlgeschlagen");
        return false;
    }
    QString e;
    std::vector<Folder> all;
    Folder root;
    const bool complete = walk(&all, &root, &e);
    // A partly read folder list is good enough to go on with, as the folders needed may be in it.
    if (!complete && all.empty()) {
        *error = e;
        return false;
    }
    std::optional<Folder> source;
    // An empty name and INBOX stand for the inbox. A name that is not in the list also leads there
    // through the step below.
    if (!source_folder.isEmpty() && source_folder != QLatin1String("INBOX"))
        for (const Folder& f : all)
            if (f.name == source_folder) {
                source = f;
                break;
            }
    if (!source)
        source = get_folder("inbox", &e);
    std::optional<Folder> to;
    // The target is matched by its exact display name; unlike find_folder(), standard names are
    // not translated here.
    for (const Folder& f : all)
        if (f.name == target) {
            to = f;
            break;
        }
    if (!to) {
        *error = quendal::tr("Zielordner '{0}' nicht gefunden").replace(QStringLiteral("{0}"), target);
        return false;
    }
    if (!source) {
        *error = e;
        return false;
    }
    // An item id of the source folder, else an internet message id there.
    QString item;
    // If the id can be read as an item, its parent must be the source folder. Otherwise the same
    // text is searched as a message id in that folder, so an item id from another folder finds no
    // match and is refused below.
    if (const auto parent = parent_of_item(id, &e); parent && *parent == source->id)
        item = id;
    else
        item = find_by_message_id({}, source->id, id, &e);
    if (item.isEmpty()) {
        *error = QStringLiteral("Nachricht nicht im Ordner '%1' gefunden").arg(source->name);
        return false;
    }
    xml::Request r;
    r.m("MoveItem").m("ToFolderId").folder_id(to->id).end();
    r.m("ItemIds").item_id(item).end();
    const auto answer = call(r.finish(), &e);
    if (answer && single(*answer, &e))
        return true;
    *error = e;
    return false;
}

} // namespace quendal::exchange
