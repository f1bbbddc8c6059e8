/*
 * Holds the permission editor's fixed catalogue of rights and translates between dotted keys and
 * nested JSON objects. One static table is the only list of rights, and the flat key list is
 * derived from it, so a key added there reaches the reading and writing loops built on that list.
 * Reading and writing split the key at its dots and follow the same path, one object per part. An
 * absent value reads as true, so a right is only withheld where an explicit false is stored.
 */
#include "administration/permissions/permission_tree.h"

#include "core/i18n/i18n_base.h"

#include <QJsonValue>
#include <QStringList>

namespace quendal::permissions {

namespace {

// Wraps one leaf in an entry with an empty heading, which the page draws without a sub-heading.
// The key and icon pointers are stored, not copied, so pass string literals.
Entry leaf(const char* key, const char* label, const char* icon = "")
{
    return Entry{QString(), {Leaf{key, QString::fromUtf8(label), icon}}};
}

} // namespace

const QList<Category>& get_permissions_structure()
{
    // Built on the first call and shared by later ones. No key may be the beginning of another:
    // with both "menu.patient" and "menu.patient.exportieren", one place would have to hold a
    // boolean and an object.
    static const QList<Category> tree{
        {"🔒", "Patientendaten (prüft der Server)",
         {leaf("daten.akten", "Patientenakten ansehen und Patienten suchen"),
          leaf("daten.akten_aendern", "Patientenakten ändern (Dokumente, Karteikarte, Notizen …)"),
          leaf("daten.eingang", "Eingang: nicht zugeordnete Dokumente, Faxe, Formulare")}},
        {"📑", "Tabs",
         {leaf("tabs.dashboard", "Dashboard", "🏠"), leaf("tabs.patient", "Patienten", "👤"),
          leaf("tabs.archiv", "Archiv", "📁"), leaf("tabs.diktieren", "Diktieren", "🎤"),
          leaf("tabs.chat", "Chat", "💬"), leaf("tabs.email", "E-Mail", "📧"),
          leaf("tabs.kalender", "Kalender", "📅"), leaf("tabs.aufgaben", "Aufgaben", "✓")}},
        {"📋", "Menüeinträge",
         {Entry{QStringLiteral("Programm"),
                {Leaf{"menu.programm.einstellungen", QStringLiteral("Einstellungen"), ""},
                 Leaf{"menu.programm.update", QStringLiteral("Update suchen"), ""},
                 Leaf{"menu.programm.ueber", QStringLiteral("Über ") + QString::fromUtf8(APP_NAME), ""}}},
          Entry{QStringLiteral("Nachrichten"),
                {Leaf{"menu.nachrichten.senden", QStringLiteral("Nachricht senden"), ""},
                 Leaf{"menu.nachrichten.intern", QStringLiteral("Interne Nachricht"), ""}}},
          Entry{QStringLiteral("Kontakte"),
                {Leaf{"menu.kontakte.adressbuch", QStringLiteral("Adressbuch"), ""},
                 Leaf{"menu.kontakte.hinzufuegen", QStringLiteral("Kontakt hinzufügen"), ""}}},
          Entry{QStringLiteral("Patient"), {Leaf{"menu.patient.exportieren", QStringLiteral("Patient exportieren"), ""}}},
          Entry{QStringLiteral("Formular"),
                {Leaf{"menu.formular.auswaehlen", QStringLiteral("Formular auswählen"), ""},
                 Leaf{"menu.formular.erstellen", QStringLiteral("Formular erstellen"), ""}}}}},
        {"🔧", "Toolbar-Icons",
         {leaf("toolbar.search", "Suche", "🔍"), leaf("toolbar.contacts", "Kontakte", "📇"),
          leaf("toolbar.add_contact", "Kontakt hinzufügen", "➕"), leaf("toolbar.email", "E-Mail senden", "✉️"),
          leaf("toolbar.sms", "SMS/Nachricht", "💬"), leaf("toolbar.export_patient", "Patient exportieren", "📤"),
          leaf("toolbar.formular", "Formular", "📝")}},
    };
    return tree;
}

QStringList leaf_keys()
{
    QStringList keys;
    for (const Category& c : get_permissions_structure())
        for (const Entry& e : c.entries)
            for (const Leaf& l : e.leaves)
                keys.append(QLatin1String(l.key));
    return keys;
}

bool get_permission_value(const QJsonObject& tree, const QString& key)
{
    QJsonValue node(tree);
    for (const QString& part : key.split(QLatin1Char('.'))) {
        // A boolean on the way ends the walk as allowed: with {"menu": false},
        // "menu.programm.update" still gives true, so a false on a parent does not withhold its
        // children.
        if (!node.isObject())
            return true;
        const QJsonObject o = node.toObject();
        if (!o.contains(part))
            return true;
        node = o.value(part);
    }
    return node.isBool() ? node.toBool() : true;
}

namespace {

void set_in(QJsonObject& node, const QStringList& parts, qsizetype at, bool value)
{
    if (at == parts.size() - 1) {
        node.insert(parts.at(at), value);
        return;
    }
    // This is a copy, so it has to be inserted again below or the change is lost. Setting
    // "tabs.chat" to false in {} makes an empty child, puts chat into it, then stores it as
    // {"tabs": {"chat": false}}. Siblings already in the child stay.
    QJsonObject child = node.value(parts.at(at)).toObject();
    set_in(child, parts, at + 1, value);
    node.insert(parts.at(at), child);
}

} // namespace

void set_permission_value(QJsonObject& tree, const QString& key, bool value)
{
    const QStringList parts = key.split(QLatin1Char('.'));
    if (!parts.isEmpty())
        set_in(tree, parts, 0, value);
}

} // namespace quendal::permissions
