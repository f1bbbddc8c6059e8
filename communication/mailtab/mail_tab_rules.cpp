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

const Special* special_of(const QString& base)
{
    for (const Special& s : kSpecial)
        if (base == QString::fromUtf8(s.base))
            return &s;
    return nullptr;
}

QString german_label(const QString& name)
{
    static const QHash<QString, QString> labels = {
        {QStringLiteral("INBOX"), quendal::tr("Posteingang")},   {QStringLiteral("Drafts"), quendal::tr("Entwürfe")},
        {QStringLiteral("Sent"), quendal::tr("Gesendet")},       {QStringLiteral("Trash"), quendal::tr("Papierkorb")},
        {QStringLiteral("Junk"), quendal::tr("Spam")},           {QStringLiteral("Spam"), quendal::tr("Spam")},
        {QStringLiteral("Archive"), quendal::tr("Archiv")},      {QStringLiteral("Deleted"), quendal::tr("Gelöscht")},
        {QStringLiteral("Junk-E-Mail"), quendal::tr("Spam")},
    };
    return labels.value(name, name);
}

bool is_exchange(const QJsonObject& account)
{
    return account.value(QStringLiteral("server_type")).toString() == QLatin1String("exchange");
}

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

bool exchange_root(const QString& parent)
{
    return parent.isEmpty() || parent == QLatin1String("root")
           || parent == QLatin1String("Oberste Ebene des Informationsspeichers")
           || parent == QLatin1String("Top of Information Store");
}

} // namespace

QList<FolderNode> default_folders()
{
    return {{quendal::tr("Posteingang"), QStringLiteral("INBOX"), {}},
            {quendal::tr("Entwürfe"), QStringLiteral("Drafts"), {}},
            {quendal::tr("Gesendet"), QStringLiteral("Sent"), {}},
            {quendal::tr("Gelöscht"), QStringLiteral("Trash"), {}}};
}

QString folder_label(const QString& name, const QString& delimiter)
{
    const QString decoded = mail::decode_mutf7(name.toUtf8());
    return german_label(last_part(decoded, delimiter));
}

QList<FolderNode> folder_tree(const QJsonObject& account, const QJsonArray& entries)
{
    const bool exchange = is_exchange(account);
    QSet<QString> visible;
    for (const QString& item : account.value(QStringLiteral("visible_folders")).toString().split(QLatin1Char(',')))
        if (!item.trimmed().isEmpty())
            visible.insert(item.trimmed());

    // One entry per special type: the first seen, replaced (and moved to the
    // end) only by a strictly better one.
    std::vector<std::optional<QJsonObject>> kept;
    QHash<QString, std::pair<std::size_t, int>> by_type;
    for (const QJsonValue& v : entries) {
        const QJsonObject e = v.toObject();
        const QString name = e.value(QStringLiteral("name")).toString();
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
            by_type.insert(type, {kept.size(), s->priority});
            kept.emplace_back(e);
        } else if (s->priority < it->second) {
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
        const int unread = e.value(QStringLiteral("unread_count")).toInt(0);
        if (unread > 0)
            n.label += QStringLiteral(" (%1)").arg(unread);
        const QString original = e.value(QStringLiteral("original_name")).toString();
        n.folder = original.isEmpty() ? name : original;
        return n;
    };

    // Children by parent name; a cycle cannot occur as a child is always
    // shorter (IMAP) and Exchange names are looked up only once per level.
    QHash<QString, QList<QJsonObject>> children;
    QList<QJsonObject> roots;
    for (const QJsonObject& e : remaining) {
        const auto p = parent_of(e);
        if (!p)
            roots.append(e);
        else if (names.contains(*p))
            children[*p].append(e);
    }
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

QString format_email_address(const QString& text)
{
    static const QRegularExpression spaces(QStringLiteral("\\s+"));
    static const QRegularExpression named(QStringLiteral("^\"?([^\"<]+)\"?\\s*<([^>]+)>$"));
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
    static const RE media(QStringLiteral("<style[^>]*>(?:(?!</style>)[\\s\\S])*@media[\\s\\S]*?</style>"),
                          RE::CaseInsensitiveOption);
    QString out = html;
    out.replace(important, QStringLiteral(": inherit;"));
    out.replace(box, QString());
    out.replace(mso, QString());
    out.replace(deco, QString());
    out.replace(media, QString());
    out.replace(QStringLiteral("background-color: inherit"), QStringLiteral("background-color: transparent"));
    out.replace(QStringLiteral("color: inherit"), QStringLiteral("color: black"));
    return out;
}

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
    if (date.contains(QLatin1Char('T'))) {
        QDateTime dt = QDateTime::fromString(date, Qt::ISODateWithMs);
        if (!dt.isValid())
            dt = QDateTime::fromString(date, Qt::ISODate);
        if (dt.isValid()) {
            if (dt.timeSpec() != Qt::LocalTime)
                dt = dt.toLocalTime();
            return dt.toString(fmt);
        }
    } else {
        const QDateTime dt = QDateTime::fromString(date.section(QLatin1Char('.'), 0, 0), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        if (dt.isValid())
            return dt.toString(fmt);
    }
    return date.left(16);
}

} // namespace quendal::mailtab
