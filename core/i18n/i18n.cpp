/*
 * Looks up German source texts in the active language and switches that language at run time.
 * Lookups through tr and trn go to the translators registered with Qt, and the display name is
 * filled in afterwards. The language setting comes from the loaded preferences or the local
 * settings file, is resolved to a code, and install then swaps the translators for that code. The
 * current language, the installed translators and two overrides sit in one shared state behind a
 * mutex, which is released before Qt is called to install or remove a translator.
 */
#include "core/i18n/i18n.h"

#include "core/session/config.h"
#include "core/fileutil.h"
#include "core/process/logging.h"
#include "core/paths.h"
#include "core/session/user_prefs.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibraryInfo>
#include <QMutex>
#include <QPointer>
#include <QRegularExpression>

#include <cstring>

namespace quendal {

namespace {

const Logger& i18n_log()
{
    static const Logger l("i18n");
    return l;
}

// The mutex guards the other fields and is not recursive, so code holding it must not call a
// function here that takes it again. The translators are children of the application and may die
// with it; QPointer then turns null instead of dangling.
struct State {
    QMutex lock;
    QString language = QString::fromLatin1(i18n::SOURCE_LANGUAGE);
    QList<QPointer<QTranslator>> installed;
    QString translations_dir_override;
    QString system_locale_override;
};

State& state()
{
    static State s;
    return s;
}

// Reads a JSON object file; on failure says why.
std::optional<QJsonObject> read_object(const QString& path, QString* why)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *why = f.errorString();
        return std::nullopt;
    }
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &err);
    if (err.error != QJsonParseError::NoError) {
        *why = err.errorString();
        return std::nullopt;
    }
    if (!doc.isObject()) {
        *why = QStringLiteral("kein JSON-Objekt");
        return std::nullopt;
    }
    return doc.object();
}

QString system_locale_name()
{
    QMutexLocker lock(&state().lock);
    return state().system_locale_override.isEmpty() ? QLocale::system().name() : state().system_locale_override;
}

bool is_setting_value(const QString& v)
{
    for (const auto& choice : i18n::SUPPORTED_LANGUAGES)
        if (v == QLatin1String(choice.value))
            return true;
    return false;
}

} // namespace

QString tr(const char* text, const char* disambiguation)
{
    // Empty input skips the lookup: null gives a null string, "" an empty one.
    if (!text || !*text)
        return QString::fromUtf8(text);
    return brand(QCoreApplication::translate(i18n::CONTEXT, text, disambiguation));
}

QString tr(const QString& text, const QString& disambiguation)
{
    if (text.isEmpty())
        return text;
    // Both byte arrays stay in named variables because translate receives bare pointers into them.
    const QByteArray t = text.toUtf8();
    const QByteArray d = disambiguation.toUtf8();
    return brand(QCoreApplication::translate(i18n::CONTEXT, t.constData(),
                                             disambiguation.isEmpty() ? nullptr : d.constData()));
}

// The catalogue translator picks the form by n. When no translator answers, Qt hands back the
// singular source text, and the German form is then chosen here: with n = 3 and no translation,
// text equals one, so the plural is used. Zero takes the plural as well.
QString trn(const char* singular, const char* plural, int n)
{
    const QString one = QString::fromUtf8(singular);
    QString text = QCoreApplication::translate(i18n::CONTEXT, singular, nullptr, n);
    if (text.isEmpty() || text == one)
        text = n == 1 ? one : QString::fromUtf8(plural);
    return brand(text).replace(QStringLiteral("{n}"), QString::number(n));
}

namespace i18n {

CatalogTranslator::CatalogTranslator(Catalog catalog, QObject* parent)
    : QTranslator(parent), catalog_(std::move(catalog))
{
}

bool CatalogTranslator::isEmpty() const
{
    return catalog_.isEmpty();
}

// A null result tells Qt to ask the next translator and, after the last one, to show the source
// text. Foreign contexts and unknown texts therefore return {}.
QString CatalogTranslator::translate(const char* context, const char* source_text, const char* disambiguation,
                                     int n) const
{
    if (!context || std::strcmp(context, CONTEXT) != 0 || !source_text)
        return {};
    const QString source = QString::fromUtf8(source_text);
    auto it = catalog_.constEnd();
    // The key with the disambiguation is tried first, then the plain text, so one general entry
    // can serve several disambiguated uses.
    if (disambiguation && *disambiguation)
        it = catalog_.constFind(source + QChar(0x0004) + QString::fromUtf8(disambiguation));
    if (it == catalog_.constEnd())
        it = catalog_.constFind(source);
    if (it == catalog_.constEnd())
        return {};
    const QString& value = it.value();
    // Lookups without a count pass n = -1 and get the value whole, bar included. For "file|files",
    // n = 1 gives "file", while 0 and 5 give "files".
    if (n >= 0 && value.contains(QLatin1Char('|')))
        return n == 1 ? value.section(QLatin1Char('|'), 0, 0) : value.section(QLatin1Char('|'), -1);
    return value;
}

QString settings_file()
{
    return config_dir() + QStringLiteral("/settings.json");
}

QString translations_dir()
{
    {
        // The inner block releases the mutex before resource_path is called.
        QMutexLocker lock(&state().lock);
        if (!state().translations_dir_override.isEmpty())
            return state().translations_dir_override;
    }
    return config::resource_path(QStringLiteral("translations"));
}

Catalog load_catalog(const QString& language)
{
    // The language comes from settings and the server: only a plain code
    // names a file, so no value can reach outside the folder.
    static const QRegularExpression code(QStringLiteral("^[A-Za-z]{2,3}([_-][A-Za-z0-9]{2,8})?\\z"));
    // "en" and "pt_BR" pass; "../x" and an empty code do not. With \z instead of $, a trailing
    // line break is refused too.
    if (!code.match(language).hasMatch())
        return {};
    const QString path = translations_dir() + QLatin1Char('/') + language + QStringLiteral(".json");
    if (!QFileInfo::exists(path))
        return {};
    QString why;
    const auto obj = read_object(path, &why);
    if (!obj) {
        i18n_log().warning(QStringLiteral("Übersetzungskatalog %1 nicht lesbar: %2").arg(path, why));
        return {};
    }
    Catalog catalog;
    for (auto it = obj->constBegin(); it != obj->constEnd(); ++it) {
        const QJsonValue v = it.value();
        // A dropped entry counts as a miss in translate, so the German text appears rather than a
        // blank label.
        if (v.isString() && !v.toString().isEmpty())
            catalog.insert(it.key(), v.toString());
    }
    return catalog;
}

QString install(QCoreApplication* app, const QString& language)
{
    // Resolving and loading read files and the preferences: done before the
    // swap, outside the lock.
    const QString lang = language.isEmpty() ? resolve_language() : language;
    const bool source = lang == QLatin1String(SOURCE_LANGUAGE);
    Catalog catalog = source ? Catalog() : load_catalog(lang);
    // Taken now because the catalogue is moved into its translator before the log lines below need
    // its size.
    const qsizetype count = catalog.size();

    // Installing sends LanguageChange to the application at once; its
    // handlers may ask for the language, so the lock is not held meanwhile.
    QList<QPointer<QTranslator>> old;
    {
        QMutexLocker lock(&state().lock);
        // The swap empties the shared list, so this call alone holds the old translators and
        // deletes them.
        old.swap(state().installed);
        // Stored before any translator changes, so a LanguageChange handler that calls
        // current_language already gets the new code.
        state().language = lang;
    }
    for (const QPointer<QTranslator>& t : std::as_const(old)) {
        if (t) {
            QCoreApplication::removeTranslator(t);
            delete t;
        }
    }

    const QLocale locale(lang);
    // This sets what a default-constructed QLocale uses. QLocale::system() is unaffected, so
    // "system" still resolves by the machine's language later.
    QLocale::setDefault(locale);

    QList<QPointer<QTranslator>> installed;
    const QString qt_dir = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    // Also needed for German, since Qt's built-in texts are English. A catalogue that does not
    // load is skipped without a message.
    for (const char* name : {"qtbase", "qt"}) {
        auto* t = new QTranslator(app);
        if (t->load(locale, QString::fromLatin1(name), QStringLiteral("_"), qt_dir, QStringLiteral(".qm"))) {
            QCoreApplication::installTranslator(t);
            installed.append(t);
        } else {
            delete t;
        }
    }
    // For German the catalogue is empty and no translator is added; lookups then fall through to
    // the source text.
    if (count > 0) {
        // Installed last, so it is asked before Qt's catalogues.
        auto* t = new CatalogTranslator(std::move(catalog), app);
        QCoreApplication::installTranslator(t);
        installed.append(t);
    }
    {
        QMutexLocker lock(&state().lock);
        state().installed = installed;
    }

    if (count > 0)
        i18n_log().info(QStringLiteral("Übersetzung geladen: %1 (%2 Texte)").arg(lang).arg(count));
    else if (!source)
        i18n_log().warning(QStringLiteral("Kein Übersetzungskatalog für '%1' - zeige Deutsch").arg(lang));
    return lang;
}

// The setting is copied to the local file because get_language_setting falls back to it while no
// preferences are loaded. A failed write is only logged, and the switch still happens.
QString apply_user_language(QCoreApplication* app)
{
    const QString setting = get_language_setting();
    const QString resolved = resolve_language(setting);
    QString error;
    if (!set_local_language_setting(setting, &error))
        i18n_log().warning(QStringLiteral("Spracheinstellung: Datei nicht geschrieben (%1)").arg(error));
    // Comparing resolved codes avoids a needless reload: going from "system" to "de" on a German
    // machine changes nothing.
    if (resolved != current_language())
        install(app, resolved);
    return resolved;
}

QString get_language_setting()
{
    if (user_prefs::is_loaded()) {
        const QString v = user_prefs::get(QStringLiteral("language")).toString();
        // A preference outside SUPPORTED_LANGUAGES is passed over in favour of the local setting,
        // which is returned without this check.
        if (is_setting_value(v))
            return v;
    }
    return get_local_language_setting();
}

QString get_local_language_setting()
{
    // A value that is not a string reads as empty here and so also becomes "system".
    const QString v = read_json_object(settings_file()).value(QStringLiteral("language")).toString();
    return v.isEmpty() ? QStringLiteral("system") : v;
}

// The result and error speak for the local file only; the preferences call reports nothing back
// here.
bool set_language_setting(const QString& language, QString* error)
{
    if (user_prefs::is_loaded())
        user_prefs::set(QStringLiteral("language"), language);
    return set_local_language_setting(language, error);
}

bool set_local_language_setting(const QString& language, QString* error)
{
    const QString path = settings_file();
    ensure_private_dir(config_dir());
    QJsonObject record;
    // A missing file is no error: the record starts empty and no warning is logged.
    if (QFileInfo::exists(path)) {
        QString why;
        if (const auto obj = read_object(path, &why))
            record = *obj;
        else
            i18n_log().warning(QStringLiteral("Spracheinstellung: Datei nicht lesbar (%1)").arg(why));
    }
    // Written at every start: an unchanged setting is left as it is.
    if (record.value(QStringLiteral("language")) == QJsonValue(language))
        return true;
    record.insert(QStringLiteral("language"), language);
    return write_json_file(path, record, true, error);
}

QString resolve_language(const QString& setting)
{
    const QString s = setting.isEmpty() ? get_language_setting() : setting;
    if (s != QLatin1String("system"))
        return s;
    // Only the part before the underscore counts: "en_GB" gives "en", while "fr_FR" gives "fr" and
    // so ends as "de".
    const QString lang = system_locale_name().section(QLatin1Char('_'), 0, 0);
    return lang == QLatin1String("en") ? lang : QStringLiteral("de");
}

QString current_language()
{
    QMutexLocker lock(&state().lock);
    return state().language;
}

QLocale current_locale()
{
    return QLocale(current_language());
}

// Read at the next load_catalog; a catalogue already installed stays in use until install runs
// again.
void set_translations_dir(const QString& dir)
{
    QMutexLocker lock(&state().lock);
    state().translations_dir_override = dir;
}

void set_system_locale_name(const QString& name)
{
    QMutexLocker lock(&state().lock);
    state().system_locale_override = name;
}

} // namespace i18n
} // namespace quendal
