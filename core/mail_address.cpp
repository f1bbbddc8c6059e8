/*
 * Checks an address in a fixed order and returns the first problem as a German sentence, or an
 * empty string when there is none. The text is split at its last "@"; the left part goes to
 * local_problem, the right part to domain_problem, and the total length is measured once both have
 * passed. Later checks rely on earlier ones, for example on the domain having no empty labels.
 * Characters are judged one UTF-16 unit at a time on the typed text, while lengths are taken from
 * the encoded forms: UTF-8 for the local part, ACE ("xn--") for the domain.
 */
#include "core/mail_address.h"

#include <QStringList>
#include <QUrl>

namespace quendal {

namespace {

// The local limit counts UTF-8 bytes, the domain and label limits count ACE characters, and the
// address limit counts both parts plus the "@".
constexpr int kMaxLocal = 64;
constexpr int kMaxDomain = 253;
constexpr int kMaxAddress = 254;
constexpr int kMaxLabel = 63;

// RFC 5322 atext outside letters and digits.
bool atext_symbol(QChar c)
{
    static const QString symbols = QStringLiteral("!#$%&'*+-/=?^_`{|}~");
    return symbols.contains(c);
}

// The dot is refused here on purpose: local_problem lets it through itself, because a dot depends
// on its position and has its own messages.
bool local_char_ok(QChar c)
{
    const char16_t u = c.unicode();
    if (u < 0x80)
        return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || atext_symbol(c);
    // Beyond ASCII (SMTPUTF8): anything printable that is not a space.
    return c.isPrint() && !c.isSpace();
}

// Blanks and unprintable characters would be invisible in the message, so they appear as code
// points: a space becomes "U+0020", a no-break space "U+00A0".
QString listed(const QString& chars)
{
    QStringList out;
    for (const QChar c : chars)
        out << (c.isSpace() || !c.isPrint() ? QStringLiteral("U+%1").arg(uint(c.unicode()), 4, 16, QLatin1Char('0')).toUpper()
                                            : QStringLiteral("„%1“").arg(c));
    return out.join(QStringLiteral(", "));
}

QString local_problem(const QString& local)
{
    if (local.isEmpty())
        return QStringLiteral("Vor dem @-Zeichen fehlt der Name des Postfachs.");
    if (local.startsWith(QLatin1Char('"')))
        return QStringLiteral("Adressen mit Anführungszeichen vor dem @-Zeichen werden nicht unterstützt.");
    // Each offending character is collected once, so "a b c" reports a single "U+0020".
    QString bad;
    for (const QChar c : local)
        if (c != QLatin1Char('.') && !local_char_ok(c) && !bad.contains(c))
            bad += c;
    if (!bad.isEmpty())
        return QStringLiteral("Der Teil vor dem @-Zeichen enthält unzulässige Zeichen: %1.").arg(listed(bad));
    if (local.startsWith(QLatin1Char('.')) || local.endsWith(QLatin1Char('.')))
        return QStringLiteral("Der Teil vor dem @-Zeichen darf nicht mit einem Punkt beginnen oder enden.");
    if (local.contains(QLatin1String("..")))
        return QStringLiteral("Der Teil vor dem @-Zeichen darf keine zwei Punkte hintereinander enthalten.");
    // Measured in bytes: 32 times "ä" gives 64 and passes, 33 times gives 66 and is refused.
    if (local.toUtf8().size() > kMaxLocal)
        return QStringLiteral("Der Teil vor dem @-Zeichen ist zu lang (höchstens %1 Zeichen).").arg(kMaxLocal);
    return {};
}

// Domains that can never receive mail from the internet.
bool special_use(const QString& ascii_domain)
{
    // Expects the lower-case ACE form, since the comparison is case-sensitive. The dot put before
    // the name keeps the match on whole labels: "praxis.test" is caught, "praxis.contest" is not.
    static const QStringList names = {QStringLiteral("localhost"), QStringLiteral("local"),
                                      QStringLiteral("test"),      QStringLiteral("invalid"),
                                      QStringLiteral("example"),   QStringLiteral("onion"),
                                      QStringLiteral("arpa")};
    for (const QString& n : names)
        if (ascii_domain == n || ascii_domain.endsWith(QLatin1Char('.') + n))
            return true;
    // These are reserved only under the given endings, so "mail.example.com" is caught but
    // "example.de" is not.
    static const QStringList exact = {QStringLiteral("example.com"), QStringLiteral("example.net"),
                                      QStringLiteral("example.org")};
    for (const QString& n : exact)
        if (ascii_domain == n || ascii_domain.endsWith(QLatin1Char('.') + n))
            return true;
    return false;
}

// The character and dot checks run on the typed domain so that messages show what the user
// entered; lengths, ending and reserved names are checked on the converted one.
QString domain_problem(const QString& domain)
{
    if (domain.isEmpty())
        return QStringLiteral("Nach dem @-Zeichen fehlt der Domainname.");
    if (domain.startsWith(QLatin1Char('[')))
        return QStringLiteral("IP-Adressen statt eines Domainnamens werden nicht unterstützt.");
    QString bad;
    for (const QChar c : domain) {
        const char16_t u = c.unicode();
        // Marks are allowed because an "ü" may arrive as "u" followed by a combining U+0308.
        const bool ok = u >= 0x80 ? (c.isLetterOrNumber() || c.isMark())
                                  : ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')
                                     || u == '-' || u == '.');
        if (!ok && !bad.contains(c))
            bad += c;
    }
    if (!bad.isEmpty())
        return QStringLiteral("Der Domainname enthält unzulässige Zeichen: %1.").arg(listed(bad));
    // After this check no label is empty, so the splits below yield labels with at least one
    // character.
    if (domain.startsWith(QLatin1Char('.')) || domain.endsWith(QLatin1Char('.')) || domain.contains(QLatin1String("..")))
        return QStringLiteral("Der Domainname darf nicht mit einem Punkt beginnen oder enden und keine zwei Punkte "
                              "hintereinander enthalten.");
    if (!domain.contains(QLatin1Char('.')))
        return QStringLiteral("Der Domainname muss einen Punkt enthalten, zum Beispiel „praxis.de“.");

    for (const QString& label : domain.split(QLatin1Char('.')))
        if (label.startsWith(QLatin1Char('-')) || label.endsWith(QLatin1Char('-')))
            return QStringLiteral("Ein Teil des Domainnamens darf nicht mit einem Bindestrich beginnen oder enden.");
    // toAce returns nothing for a domain it cannot convert. Otherwise "müller.de" (9 characters)
    // becomes "xn--mller-kva.de" (16), and that longer form is what the limits apply to.
    const QString ascii = QString::fromLatin1(QUrl::toAce(domain)).toLower();
    if (ascii.isEmpty())
        return QStringLiteral("Der Domainname ist kein gültiger internationaler Domainname.");
    if (ascii.size() > kMaxDomain)
        return QStringLiteral("Der Domainname ist zu lang.");
    const QStringList labels = ascii.split(QLatin1Char('.'));
    for (const QString& label : labels)
        if (label.size() > kMaxLabel)
            return QStringLiteral("Ein Teil des Domainnamens ist zu lang (höchstens %1 Zeichen).").arg(kMaxLabel);
    const QString tld = labels.last();
    bool digits_only = true;
    for (const QChar c : tld)
        digits_only = digits_only && c.isDigit();
    if (digits_only || tld.size() < 2)
        return QStringLiteral("Der Domainname endet nicht auf eine gültige Endung.");
    if (special_use(ascii))
        return QStringLiteral("Der Domainname „%1“ ist für besondere Zwecke reserviert und kann keine E-Mails "
                              "empfangen.").arg(domain);
    return {};
}

} // namespace

QString mail_address_problem(const QString& address)
{
    if (address.isEmpty())
        return QStringLiteral("Die E-Mail-Adresse ist leer.");
    const qsizetype at = address.lastIndexOf(QLatin1Char('@'));
    if (at < 0)
        return QStringLiteral("Die E-Mail-Adresse muss ein @-Zeichen enthalten.");
    const QString local = address.left(at);
    const QString domain = address.mid(at + 1);
    if (QString p = local.contains(QLatin1Char('@'))
            ? QStringLiteral("Die E-Mail-Adresse darf nur ein @-Zeichen enthalten.")
            : local_problem(local);
        !p.isEmpty())
        return p;
    if (QString p = domain_problem(domain); !p.isEmpty())
        return p;
    // Both parts can be within their own limits and still be too long together: 64 + 1 + 190 = 255
    // is refused.
    const int total = int(local.toUtf8().size() + 1 + QUrl::toAce(domain).size());
    if (total > kMaxAddress)
        return QStringLiteral("Die E-Mail-Adresse ist zu lang (höchstens %1 Zeichen).").arg(kMaxAddress);
    return {};
}

} // namespace quendal
