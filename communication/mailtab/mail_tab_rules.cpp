/*
 * Turns the JSON of accounts, folders and messages into what a mail view shows or stores: a folder
 * tree built from a flat listing, display texts for addresses, dates and attachments, simplified
 * HTML, checks on file names, and the record of a mail filed for a patient. The functions work on
 * their arguments alone and keep no state between calls beyond constant tables and compiled
 * patterns. The folder tree takes its labels from the same function that is offered for single
 * names, and the patient record uses the shared reading of a message's body.
 */
#include "communication/mailtab/mail_tab_rules.h"

#include "communication/mail/imap_client.h"
#include "core/i18n/i18n.h"

#include <QDateTime>
#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <functional>
#include <optional>
#include <vector>

namespace quendal::mailtab {

namespace {

// Priorities are compared only within one type, so the 1 of "Sent" never competes with the 1 of
// "Trash".
struct Special {
    const char* base;
    const char* type;
    int priority;
};

// Exact base names of the special folders; a lower priority wins.
constexpr Special kSpecial[] = {
    {"INBOX", "inbox", 0},        {"Drafts", "drafts", 1},         {"Entwürfe", "drafts", 2},
    {"Draft", "drafts", 99},      {"Sent", "sent", 1},             {"Gesendet", "sent", 2},
    {"Sent Items", "sent", 3},    {"Sent Messages", "sent", 99},   {"Trash", "trash", 1},
    {"Gelöscht", "trash", 2},     {"Papierkorb", "trash", 3},      {"Deleted", "trash", 99},
    {"Deleted Items", "trash", 99}, {"Junk", "junk", 1},           {"Spam", "junk", 2},
    {"Junk-E-Mail", "junk", 99},  {"Archive", "archive", 1},       {"Archiv", "archive", 2},
};

// The comparison is exact and case-sensitive: "Sent" matches, "sent" does not. Null means an
// ordinary folder.
const Special* special_of(const QString& base)
{
    for (const Special& s : kSpecial)
        if (base == QString::fromUtf8(s.base))
            return &s;
    return nullptr;
}

QString german_label(const QString& name)
{
    // Built at the first call, so the labels are translated once and then kept for the life of the
    // program.
    static const QHash<QString, QString> labels = {
        {QStringLiteral("INBOX"), quendal::tr("Posteingang")},   {QStringLiteral("Drafts"), quendal::tr("Entwürfe")},
        {QStringLiteral("Sent"), quendal::tr("Gesendet")},       {QStringLiteral("Trash"), quendal::tr("Papierkorb")},
        {QStringLiteral("Junk"), quendal::tr("Spam")},           {QStringLiteral("Spam"), quendal::tr("Spam")},
        {QStringLiteral("Archive"), quendal::tr("Archiv")},      {QStringLiteral("Deleted"), quendal::tr("Gelöscht")},
        {QStringLiteral("Junk-E-Mail"), quendal::tr("Spam")},
    };
    return labels.value(name, name);
}

bool mail_tab_rules_is_exchange(const QJsonObject& account)
{
    return account.value(QStringLiteral("server_type")).toString() == QLatin1String("exchange");
}

// "INBOX.Sent" with "." gives "Sent"; a name without the delimiter comes back whole. An empty
// delimiter needs its own case, as a search for it would match at the end and leave an empty name.
QString last_part(const QString& name, const QString& delimiter)
{
    if (delimiter.isEmpty())
        return name;
    const qsizetype at = name.lastIndexOf(delimiter);
    return at < 0 ? name : name.mid(at + delimiter.size());
}

QString delimiter_of(const QJsonObject& entry)
{
    const QString d = entry.value(QStringLiteral("delimiter")).toString();
    return d.isEmpty() ? QStringLiteral(".") : d;
}

// A missing parent reads as an empty string, so such a folder lands at the top level too.
bool exchange_root(const QString& parent)
{
    return parent.isEmpty() || parent == QLatin1String("root")
           || parent == QLatin1String("Oberste Ebene des Informationsspeichers")
           || parent == QLatin1String("Top of Information Store");
}

} // namespace

// Only the labels are translated; the second value is the folder's name and must stay as it is.
QList<FolderNode> default_folders()
{
    return {{quendal::tr("Posteingang"), QStringLiteral("INBOX"), {}},
            {quendal::tr("Entwürfe"), QStringLiteral("Drafts"), {}},
            {quendal::tr("Gesendet"), QStringLiteral("Sent"), {}},
            {quendal::tr("Gelöscht"), QStringLiteral("Trash"), {}}};
}

// The name is decoded before it is split and looked up: "INBOX.Entw&APw-rfe" becomes
// "INBOX.Entwürfe" and then "Entwürfe", while "INBOX.Sent" ends as "Gesendet".
QString folder_label(const QString& name, const QString& delimiter)
{
    const QString decoded = mail::decode_mutf7(name.toUtf8());
    return german_label(last_part(decoded, delimiter));
}

// Works in three steps: filter the listing and keep one folder per special type, sort the rest
// into roots and children by parent name, then build the nodes from the roots down. Siblings keep
// the order of the listing, except that a better special folder takes the later place.
QList<FolderNode> folder_tree(const QJsonObject& account, const QJsonArray& entries)
{
    const bool exchange = mail_tab_rules_is_exchange(account);
    // An empty set means no filter, so a missing, blank or comma-only setting shows all folders.
    QSet<QString> visible;
    for (const QString& item : account.value(QStringLiteral("visible_folders")).toString().split(QLatin1Char(',')))
        if (!item.trimmed().isEmpty())
            visible.insert(item.trimmed());

    // One entry per special type: the first seen, replaced (and moved to the
    // end) only by a strictly better one.
    std::vector<std::optional<QJsonObject>> kept;
    // Type to its slot in `kept` and the priority found there.
    QHash<QString, std::pair<std::size_t, int>> by_type;
    for (const QJsonValue& v : entries) {
        const QJsonObject e = v.toObject();
        const QString name = e.value(QStringLiteral("name")).toString();
        // Compares the full name, not its last part: "Work" in the setting does not let
        // "INBOX.Work" through.
        if (!visible.isEmpty() && !visible.contains(name))
            continue;
        const Special* s = special_of(last_part(name, exchange ? QStringLiteral(".") : delimiter_of(e)));
        if (!s) {
            kept.emplace_back(e);
            continue;
        }
        const QString type = QString::fromLatin1(s->type);
        auto it = by_type.find(type);
        if (it == by_type.end()) {
            // The size is read before the append, so it is the index of the slot about to be
            // filled.
            by_type.insert(type, {kept.size(), s->priority});
            kept.emplace_back(e);
        } else if (s->priority < it->second) {
            // The slot is emptied, not erased, as erasing would shift the indices held in
            // `by_type`. For Entwürfe, Work, Drafts, Draft: Drafts (1) beats Entwürfe (2), slot 0
            // is emptied and Drafts goes to slot 2; Draft (99) is then dropped.
            kept[it->first].reset();
            *it = {kept.size(), s->priority};
            kept.emplace_back(e);
        }
    }

    QList<QJsonObject> remaining;
    QSet<QString> names;
    for (const auto& e : kept)
        if (e) {
            remaining.append(*e);
            names.insert(e->value(QStringLiteral("name")).toString());
        }

    // For IMAP the parent is the text before the last delimiter: "INBOX.Work.Old" gives
    // "INBOX.Work". Exchange entries carry it in a field of their own. No value means a root.
    const auto parent_of = [exchange](const QJsonObject& e) -> std::optional<QString> {
        const QString name = e.value(QStringLiteral("name")).toString();
        if (exchange) {
            const QString p = e.value(QStringLiteral("parent")).toString();
            if (exchange_root(p))
                return std::nullopt;
            return p;
        }
        const QString d = delimiter_of(e);
        const qsizetype at = name.lastIndexOf(d);
        if (at < 0)
            return std::nullopt;
        return name.left(at);
    };

    const auto node_of = [exchange](const QJsonObject& e) {
        const QString name = e.value(QStringLiteral("name")).toString();
        FolderNode n;
        n.label = folder_label(name, exchange ? QStringLiteral(".") : delimiter_of(e));
        // A missing count reads as 0 and adds nothing; 3 unread in "Work" give "Work (3)".
        const int unread = e.value(QStringLiteral("unread_count")).toInt(0);
        if (unread > 0)
            n.label += QStringLiteral(" (%1)").arg(unread);
        // The label comes from "name", but the folder a node stands for is "original_name" where
        // there is one.
        const QString original = e.value(QStringLiteral("original_name")).toString();
        n.folder = original.isEmpty() ? name : original;
        return n;
    };

    // Children by parent name; a cycle cannot occur as a child is always
    // shorter (IMAP) and Exchange names are looked up only once per level.
    QHash<QString, QList<QJsonObject>> children;
    QList<QJsonObject> roots;
    // An entry whose parent did not survive the steps above joins neither list, so it is left out
    // together with its subfolders.
    for (const QJsonObject& e : remaining) {
        const auto p = parent_of(e);
        if (!p)
            roots.append(e);
        else if (names.contains(*p))
            children[*p].append(e);
    }
    // Names whose children have been built. A second entry of the same name gets a node without
    // children, which also ends the recursion should Exchange names repeat along a branch.
    QSet<QString> placed;
    std::function<FolderNode(const QJsonObject&)> build = [&](const QJsonObject& e) {
        FolderNode n = node_of(e);
        const QString name = e.value(QStringLiteral("name")).toString();
        if (placed.contains(name))
            return n;
        placed.insert(name);
        for (const QJsonObject& c : children.value(name))
            n.children.append(build(c));
        return n;
    };
    QList<FolderNode> out;
    for (const QJsonObject& r : roots)
        out.append(build(r));
    return out;
}

// Collapses whitespace, then takes the quotes off a display name in front of a bracketed address.
// Text of another form, such as a bare address or a list of several, gets only the collapsing and
// is not trimmed.
QString format_email_address(const QString& text)
{
    static const QRegularExpression spaces(QStringLiteral("\\s+"));
    static const QRegularExpression named(QStringLiteral("^\"?([^\"<]+)\"?\\s*<([^>]+)>\\z"));
    QString t = text;
    t.replace(spaces, QStringLiteral(" "));
    const QRegularExpressionMatch m = named.match(t.trimmed());
    if (!m.hasMatch())
        return t;
    return m.captured(1).trimmed() + QStringLiteral(" <") + m.captured(2).trimmed() + QLatin1Char('>');
}

QString clean_html(const QString& html)
{
    using RE = QRegularExpression;
    static const RE important(QStringLiteral(":\\s*[^;]+?\\s*!important;?"));
    static const RE box(QStringLiteral("box-sizing\\s*:[^;]*;?"), RE::CaseInsensitiveOption);
    static const RE mso(QStringLiteral("mso-[\\w-]*\\s*:[^;]*;?"), RE::CaseInsensitiveOption);
    static const RE deco(QStringLiteral("text-decoration\\s*:[^;]*!important[^;]*;?"), RE::CaseInsensitiveOption);
    // Takes out a whole style block once it holds an @media rule, its other rules included. The
    // lookahead stops the match from starting in one block and finding @media in a later one.
    static const RE media(QStringLiteral("<style[^>]*>(?:(?!</style>)[\\s\\S])*@media[\\s\\S]*?</style>"),
                          RE::CaseInsensitiveOption);
    QString out = html;
    // Runs first, since the replacements at the end work on the "inherit" it writes: "color: red
    // !important;" becomes "color: inherit;" and finally "color: black;".
    out.replace(important, QStringLiteral(": inherit;"));
    out.replace(box, QString());
    out.replace(mso, QString());
    out.replace(deco, QString());
    out.replace(media, QString());
    // Must come before the next line: "background-color: inherit" contains "color: inherit" and
    // would otherwise turn into a black background.
    out.replace(QStringLiteral("background-color: inherit"), QStringLiteral("background-color: transparent"));
    out.replace(QStringLiteral("color: inherit"), QStringLiteral("color: black"));
    return out;
}

// Either the text opens with one of three exact spellings, or it holds both body tags in any case.
// A fragment with neither counts as plain text.
bool looks_like_html(const QString& text)
{
    const QString t = text.trimmed();
    if (t.startsWith(QLatin1String("<!DOCTYPE")) || t.startsWith(QLatin1String("<html"))
        || t.startsWith(QLatin1String("<HTML")))
        return true;
    return text.contains(QLatin1String("<body"), Qt::CaseInsensitive)
           && text.contains(QLatin1String("</body>"), Qt::CaseInsensitive);
}

QString list_date_text(const QString& date)
{
    const QString fmt = QStringLiteral("dd.MM.yyyy HH:mm");
    // A capital T picks the ISO branch, so a text such as "Tue, ..." also comes here, fails to
    // parse and ends in the 16-character cut at the bottom.
    if (date.contains(QLatin1Char('T'))) {
        QDateTime dt = QDateTime::fromString(date, Qt::ISODateWithMs);
        if (!dt.isValid())
            dt = QDateTime::fromString(date, Qt::ISODate);
        if (dt.isValid()) {
            // Times with a zone are shown in local time: 08:30 UTC reads 09:30 where clocks are
            // one hour ahead. A time without a zone is already taken as local.
            if (dt.timeSpec() != Qt::LocalTime)
                dt = dt.toLocalTime();
            return dt.toString(fmt);
        }
    } else {
        // Only the part before the first dot is parsed, which drops fractions of a second the
        // format has no place for.
        const QDateTime dt = QDateTime::fromString(date.section(QLatin1Char('.'), 0, 0), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        if (dt.isValid())
            return dt.toString(fmt);
    }
    return date.left(16);
}

QString attachment_line(qint64 size, const QString& content_type, const QString& name)
{
    QString amount;
    if (size < 1024)
        amount = QStringLiteral("%1 B").arg(size);
    else if (size < 1048576)
        amount = QStringLiteral("%1 KB").arg(double(size) / 1024.0, 0, 'f', 1);
    else
        amount = QStringLiteral("%1 MB").arg(double(size) / 1048576.0, 0, 'f', 1);
    const QString type = content_type.isEmpty() ? QStringLiteral("unknown") : content_type;
    const QString hint = is_pdf_name(name) ? quendal::tr("Doppelklick zum Öffnen im PDF-Viewer")
                                           : quendal::tr("Doppelklick zum Öffnen");
    return amount + QStringLiteral(" - ") + type + QStringLiteral(" • ") + hint;
}

bool is_pdf_name(const QString& name)
{
    return name.endsWith(QLatin1String(".pdf"), Qt::CaseInsensitive);
}

// Returns the extension without its dot and with its case kept, or an empty string unless it is 1
// to 10 ASCII letters or digits: "scan.PDF" gives "PDF", "a.tar.gz" gives "gz". The \z is stricter
// than $, which would accept a newline at the end.
QString safe_extension(const QString& name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return {};
    const QString ext = name.mid(dot + 1);
    static const QRegularExpression ok(QStringLiteral("^[A-Za-z0-9]{1,10}\\z"));
    return ok.match(ext).hasMatch() ? ext : QString();
}

// Judges by the last extension alone, lower-cased, so entries in the list must be lower case:
// "report.pdf.EXE" is looked up as "exe". A name without a dot counts as running code.
bool runs_code(const QString& file_name)
{
    static const QStringList risky{
        QStringLiteral("desktop"), QStringLiteral("sh"),   QStringLiteral("bash"),     QStringLiteral("zsh"),
        QStringLiteral("csh"),     QStringLiteral("jar"),  QStringLiteral("exe"),      QStringLiteral("msi"),
        QStringLiteral("bat"),     QStringLiteral("cmd"),  QStringLiteral("com"),      QStringLiteral("scr"),
        QStringLiteral("ps1"),     QStringLiteral("vbs"),  QStringLiteral("js"),       QStringLiteral("py"),
        QStringLiteral("pl"),      QStringLiteral("rb"),   QStringLiteral("run"),      QStringLiteral("bin"),
        QStringLiteral("appimage"), QStringLiteral("deb"), QStringLiteral("rpm"),      QStringLiteral("flatpakref"),
        QStringLiteral("command"), QStringLiteral("app"),  QStringLiteral("lnk"),      QStringLiteral("reg"),
        QStringLiteral("hta"),     QStringLiteral("wsf"),  QStringLiteral("apk"),      QStringLiteral("elf")};
    const qsizetype dot = file_name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 || risky.contains(file_name.mid(dot + 1).toLower());
}

// The body is either an object with content and type or a bare string. A type of "html" or "text"
// decides by itself; with another type, none, or a bare string, the content is examined. A missing
// body gives empty plain text.
MessageBody message_body(const QJsonObject& entry)
{
    const QJsonValue body = entry.value(QStringLiteral("body"));
    if (body.isObject()) {
        const QString content = body.toObject().value(QStringLiteral("content")).toString();
        const QString type = body.toObject().value(QStringLiteral("type")).toString();
        return {content, type == QLatin1String("html") || (type != QLatin1String("text") && looks_like_html(content))};
    }
    const QString content = body.toString();
    return {content, looks_like_html(content)};
}

QJsonObject patient_email_record(const QJsonObject& entry, const QString& patnum, const QJsonValue& account_email,
                                 const QString& folder, const QDateTime& now)
{
    // Numbers are written as whole digits, since an id may arrive as a JSON number and would read
    // as an empty string otherwise.
    const auto text = [&entry](const char* key) {
        const QJsonValue v = entry.value(QLatin1String(key));
        return v.isDouble() ? QString::number(v.toInteger()) : v.toString();
    };
    QString date_text = text("date");
    QDateTime date;
    if (!date_text.isEmpty()) {
        QString iso = date_text;
        if (iso.endsWith(QLatin1Char('Z')))
            iso = iso.left(iso.size() - 1) + QStringLiteral("+00:00");
        date = QDateTime::fromString(iso, Qt::ISODateWithMs);
        // Falls back to the mail header form, parsed from the original text rather than the
        // rewritten one.
        if (!date.isValid())
            date = QDateTime::fromString(date_text, Qt::RFC2822Date);
    }
    // `now` stands in for a missing or unreadable date, so the record is not left undated.
    if (!date.isValid())
        date = now;
    const auto [content, html] = message_body(entry);
    // The content goes into either "body" or "body_html" and the other stays empty. A missing
    // "is_read" counts as read, the same rule the message rows follow.
    return QJsonObject{
        {QStringLiteral("patnum"), patnum},
        {QStringLiteral("email_id"), text("id")},
        {QStringLiteral("account_email"), account_email},
        {QStringLiteral("subject"), text("subject")},
        {QStringLiteral("sender"), text("from")},
        {QStringLiteral("recipient"), text("to")},
        {QStringLiteral("cc"), text("cc")},
        {QStringLiteral("date"), date.toString(Qt::ISODate)},
        {QStringLiteral("body"), html ? QString() : content},
        {QStringLiteral("body_html"), html ? content : QString()},
        {QStringLiteral("is_read"), entry.contains(QStringLiteral("is_read")) ? entry.value(QStringLiteral("is_read")).toBool() : true},
        {QStringLiteral("has_attachments"), entry.value(QStringLiteral("has_attachments")).toBool(false)},
        {QStringLiteral("folder"), folder},
        {QStringLiteral("notes"), QString()}};
}

} // namespace quendal::mailtab
