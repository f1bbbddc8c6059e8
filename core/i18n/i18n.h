#pragma once

// Translation of the client's German source texts.
//
// Every user-visible text is German in the source and goes through
// quendal::tr, always written qualified:
//
//     label->setText(quendal::tr("Passwort:"));
//     msg::error(this, quendal::tr("Datei {0} fehlt.").replace("{0}", name));
//
// QObject's own tr() is switched off (core/tr_guard.h), so a bare tr() in a
// widget does not compile. Texts are string literals in the call, so the
// catalogue check (tools/tr_check) finds them; a text kept in a variable or
// table for later is marked with tr_noop("...") where it is written.

#include "core/tr_guard.h"

#include "core/i18n/i18n_base.h"

#include <QHash>
#include <QLocale>
#include <QString>
#include <QTranslator>

#include <array>

class QCoreApplication;

namespace quendal {

// The text in the active language (German when the catalogue lacks it),
// "{app}" replaced by the display name. Other placeholders ("{0}",
// "{error}") stay for the caller to fill.
QString tr(const char* text, const char* disambiguation = nullptr);
QString tr(const QString& text, const QString& disambiguation = {});

// Singular or plural by n, "{app}" and "{n}" filled in.
QString trn(const char* singular, const char* plural, int n);

// Marks a text that is translated later with tr().
constexpr const char* tr_noop(const char* text)
{
    return text;
}

namespace i18n {

// Lookups of the program's own texts use this context.
inline constexpr const char* CONTEXT = "Kalvoria";
inline constexpr const char* SOURCE_LANGUAGE = "de";

struct LanguageChoice {
    const char* value;
    const char* label; // German source text, shown through tr()
};

// Setting values and their labels, in the order the settings dialog shows them.
inline constexpr std::array<LanguageChoice, 3> SUPPORTED_LANGUAGES{{
    {"system", tr_noop("Systemsprache")},
    {"de", tr_noop("Deutsch")},
    {"en", tr_noop("English")},
}};

// German source text (optionally followed by U+0004 and a disambiguation)
// to its translation; a value may hold "singular|plural".
using Catalog = QHash<QString, QString>;

// A translator over one loaded catalogue. It answers only for CONTEXT, so
// Qt's own texts are left to Qt's catalogues.
class CatalogTranslator : public QTranslator {
    Q_OBJECT
public:
    explicit CatalogTranslator(Catalog catalog, QObject* parent = nullptr);

    bool isEmpty() const override;
    QString translate(const char* context, const char* source_text, const char* disambiguation = nullptr,
                      int n = -1) const override;
    qsizetype size() const { return catalog_.size(); }

private:
    Catalog catalog_;
};

// Removes the translators of an earlier call, then installs Qt's catalogues
// and ours for `language` (empty: the resolved setting). Returns the code.
QString install(QCoreApplication* app, const QString& language = {});

// After login and loading the preferences: writes the user's setting to the
// local file and switches when it resolves to another language. Returns the
// resolved code.
QString apply_user_language(QCoreApplication* app);

// The user's setting once the preferences are loaded, else the local one.
QString get_language_setting();
// "language" of ~/.quendal/settings.json, "system" when missing or empty.
QString get_local_language_setting();
// The settings dialog's choice: into the preferences (when loaded) and the
// local file; takes effect at the next start.
bool set_language_setting(const QString& language, QString* error = nullptr);
// Sets "language" in ~/.quendal/settings.json, keeping its other keys.
bool set_local_language_setting(const QString& language, QString* error = nullptr);
// "system" becomes the system language when it is "de" or "en", else "de";
// any other value stays as it is. Empty: get_language_setting().
QString resolve_language(const QString& setting = {});

// "~/.quendal/settings.json".
QString settings_file();
// Folder of the catalogues "<language>.json".
QString translations_dir();
// The catalogue of a language; entries whose value is not a non-empty text
// are dropped. Empty when missing or unreadable.
Catalog load_catalog(const QString& language);

QString current_language();
QLocale current_locale();

// Tests: another catalogue folder, another system locale name ("fr_FR").
// Empty restores the default.
void set_translations_dir(const QString& dir);
void set_system_locale_name(const QString& name);

} // namespace i18n
} // namespace quendal
