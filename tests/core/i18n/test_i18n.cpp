/*
 * Checks the translation layer against a small English catalogue in a temporary folder, with the
 * German source texts as keys. One-time setup sends the log to a second folder and writes the
 * catalogues; init() then resets the folder, system locale and stored setting before each test.
 * Lookups are tested first on a bare translator, then through install() and tr(). The installed
 * language and the log are process-wide and outlast a test, so a test that depends on the language
 * installs it itself. The last test uses the shipped catalogue instead.
 */
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/process/logging.h"
#include "core/messages.h"
#include "core/paths.h"
#include "core/registry.h"

#include <QLabel>
#include <QLibraryInfo>
#include <QTemporaryDir>
#include <QTest>

using namespace quendal;

namespace {

// Gives an empty text when the file cannot be opened, so a missing log makes a contains() check
// fail instead of stopping the run.
QString read_text(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

void write_text(const QString& path, const QByteArray& body)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // QVERIFY leaves only this helper when it fails: the test is marked as failed, but the caller
    // runs on.
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(body);
}

} // namespace

class TestI18n : public QObject {
    Q_OBJECT

    QTemporaryDir logs_;
    QTemporaryDir catalogs_;

    // Reads the file anew on each call. The log is set up once for the whole run, so a match may
    // stem from an earlier test.
    QString log() const { return read_text(logs_.path() + "/quendal.log"); }

private Q_SLOTS:
    void initTestCase()
    {
        logging::set_stderr_enabled(false);
        logging::setup_logging(logs_.path());
        // Eight entries, of which five are usable: the empty text, the number and the null are
        // dropped on loading. U+0004 separates a text from its disambiguation, and a bar separates
        // the singular from the plural. "Öffnen" has different values with and without "Menü", so
        // a test can tell which key was hit.
        write_text(catalogs_.path() + "/en.json", R"({
            "Passwort:": "Password:",
            "Über {app}": "About {app}",
            "Öffnen": "Open file",
            "Öffnen\u0004Menü": "Open",
            "Eine Datei": "One file|{n} files",
            "Leer": "",
            "Zahl": 3,
            "Nichts": null
        })");
        write_text(catalogs_.path() + "/xx.json", "{ kein JSON");
    }

    // Runs before each data row as well, so a row cannot see the locale or setting file of the row
    // before it.
    void init()
    {
        i18n::set_translations_dir(catalogs_.path());
        i18n::set_system_locale_name({});
        // Removes a file only and merely returns false when there is none; a folder at this path
        // would stay.
        QFile::remove(i18n::settings_file());
    }

    void cleanupTestCase()
    {
        // install() can write to the log, as the test with "fr" shows, so logging is shut down
        // after it.
        i18n::install(qApp, "de");
        logging::shutdown_logging();
    }

    // A count of -1 means that none was given. An expected empty text stands for "no translation";
    // QCOMPARE treats a null and an empty QString as equal, so the rows do not tell these two
    // apart.
    void catalogTranslatorAnswers_data()
    {
        QTest::addColumn<QString>("context");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("disambiguation");
        QTest::addColumn<int>("n");
        QTest::addColumn<QString>("expected");
        QTest::newRow("hit") << "Kalvoria" << "Passwort:" << "" << -1 << "Password:";
        QTest::newRow("missing: empty answer") << "Kalvoria" << "Benutzer:" << "" << -1 << "";
        // The catalogue does hold "Passwort:", so the empty answer is due to the context alone.
        QTest::newRow("Qt's context left to Qt") << "QPlatformTheme" << "Passwort:" << "" << -1 << "";
        QTest::newRow("disambiguation") << "Kalvoria" << "Öffnen" << "Menü" << -1 << "Open";
        // There is no key for "Öffnen" with "Datei", so the lookup falls back to plain "Öffnen"
        // and gives "Open file", not the "Open" of the menu.
        QTest::newRow("unknown disambiguation: plain text") << "Kalvoria" << "Öffnen" << "Datei" << -1 << "Open file";
        QTest::newRow("plural n=1") << "Kalvoria" << "Eine Datei" << "" << 1 << "One file";
        // Zero takes the plural form. The placeholder {n} is still in the answer: the translator
        // picks the form, and trn() fills in the number.
        QTest::newRow("plural n=0") << "Kalvoria" << "Eine Datei" << "" << 0 << "{n} files";
        QTest::newRow("plural n=2") << "Kalvoria" << "Eine Datei" << "" << 2 << "{n} files";
        QTest::newRow("no count: whole value") << "Kalvoria" << "Eine Datei" << "" << -1 << "One file|{n} files";
        QTest::newRow("empty value dropped") << "Kalvoria" << "Leer" << "" << -1 << "";
        QTest::newRow("number value dropped") << "Kalvoria" << "Zahl" << "" << -1 << "";
    }

    void catalogTranslatorAnswers()
    {
        QFETCH(QString, context);
        QFETCH(QString, source);
        QFETCH(QString, disambiguation);
        QFETCH(int, n);
        QFETCH(QString, expected);
        const i18n::CatalogTranslator t(i18n::load_catalog("en"));
        QCOMPARE(t.size(), 5);
        QVERIFY(!t.isEmpty());
        // Named arrays keep the buffers alive while translate() reads the raw pointers. An empty
        // disambiguation is passed as a null pointer.
        const QByteArray c = context.toUtf8(), s = source.toUtf8(), d = disambiguation.toUtf8();
        QCOMPARE(t.translate(c.constData(), s.constData(), d.isEmpty() ? nullptr : d.constData(), n), expected);
    }

    void unusableCatalogues()
    {
        QVERIFY(i18n::load_catalog("xx").isEmpty());
        QVERIFY(log().contains("Übersetzungskatalog " + catalogs_.path() + "/xx.json nicht lesbar: "));
        // The language names a file only as a plain code.
        write_text(catalogs_.path() + "/sub/en.json", R"({"Passwort:": "x"})");
        // The file written above is a valid catalogue, so the empty result shows that the name was
        // refused, not that nothing was found.
        QVERIFY(i18n::load_catalog("sub/en").isEmpty());
        // For a folder /tmp/abc this asks for "../abc/en", which leads back to the existing
        // en.json of the test folder.
        QVERIFY(i18n::load_catalog("../" + QFileInfo(catalogs_.path()).fileName() + "/en").isEmpty());
    }

    // The German row expects the source texts themselves with the placeholders filled. In English
    // the singular is the key for both forms: "Eine Datei" with 2 finds "One file|{n} files",
    // takes the second part and becomes "2 files".
    void trInActiveLanguage_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("about");
        QTest::addColumn<QString>("files1");
        QTest::addColumn<QString>("files2");
        QTest::newRow("de") << "de" << "Passwort:" << "Über Kalvoria" << "Eine Datei" << "2 Dateien";
        QTest::newRow("en") << "en" << "Password:" << "About Kalvoria" << "One file" << "2 files";
    }

    void trInActiveLanguage()
    {
        QFETCH(QString, language);
        QCOMPARE(i18n::install(qApp, language), language);
        QCOMPARE(i18n::current_language(), language);
        QTEST(quendal::tr("Passwort:"), "password");
        QTEST(quendal::tr("Über {app}"), "about");
        QTEST(quendal::trn("Eine Datei", "{n} Dateien", 1), "files1");
        QTEST(quendal::trn("Eine Datei", "{n} Dateien", 2), "files2");
        // Missing from the catalogue: German, branded; other placeholders stay.
        QCOMPARE(quendal::tr("{app} kann {0} nicht öffnen."), QString("Kalvoria kann {0} nicht öffnen."));
        QCOMPARE(quendal::tr(QString("Über {app}")), quendal::tr("Über {app}"));
        QCOMPARE(quendal::tr(""), QString());
    }

    void switchingAtRunTime()
    {
        i18n::install(qApp, "en");
        QCOMPARE(quendal::tr("Passwort:"), QString("Password:"));
        // QLocale() without arguments is the application's default locale, so install() has to set
        // that along with the texts.
        QCOMPARE(QLocale().name(), QString("en_US"));
        i18n::install(qApp, "de");
        QCOMPARE(quendal::tr("Passwort:"), QString("Passwort:"));
        QCOMPARE(QLocale().name(), QString("de_DE"));
        // Installing the active language again must neither lose the catalogue nor add a second
        // translator. The count below works because the translators are children of qApp.
        i18n::install(qApp, "en");
        i18n::install(qApp, "en");
        QCOMPARE(quendal::tr("Passwort:"), QString("Password:"));
        QCOMPARE(qApp->findChildren<i18n::CatalogTranslator*>().size(), 1); // earlier ones removed
    }

    void languageChangeHandlersMayAskForTheLanguage()
    {
        // Qt delivers LanguageChange while the translators are installed.
        struct Filter : QObject {
            QStringList seen;
            bool eventFilter(QObject*, QEvent* e) override
            {
                // This runs inside install(), so current_language() is called while the switch is
                // still under way. It must answer there without blocking.
                if (e->type() == QEvent::LanguageChange)
                    seen << i18n::current_language();
                return false;
            }
        } filter;
        i18n::install(qApp, "de");
        qApp->installEventFilter(&filter);
        i18n::install(qApp, "en");
        // Taken off before the checks, because a failing check returns from the function at once.
        qApp->removeEventFilter(&filter);
        QVERIFY(!filter.seen.isEmpty());
        // Only the last event is compared; a switch may send several, and earlier ones are not
        // held to the new language.
        QCOMPARE(filter.seen.last(), QString("en"));
    }

    void languageWithoutCatalogueShowsGerman()
    {
        // English comes first so that a catalogue left behind by the switch would show up as
        // "Password:".
        i18n::install(qApp, "en");
        QCOMPARE(i18n::install(qApp, "fr"), QString("fr"));
        QCOMPARE(quendal::tr("Passwort:"), QString("Passwort:"));
        QCOMPARE(i18n::current_locale().language(), QLocale::French);
        QVERIFY(log().contains("[WARNING] i18n: Kein Übersetzungskatalog für 'fr' - zeige Deutsch"));
    }

    void qtOwnTextsFollowTheLanguage()
    {
        const QString dir = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
        if (!QFileInfo::exists(dir + "/qtbase_de.qm"))
            QSKIP("Qt's German catalogue is not installed");
        i18n::install(qApp, "de");
        // The catalogue translator gives no answer for this context, so the text has to come from
        // Qt's own catalogue.
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QString("Abbrechen"));
        i18n::install(qApp, "en");
        // "Cancel" is Qt's source text; a German Qt translator still installed would answer
        // "Abbrechen".
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QString("Cancel"));
    }

    // With "system" only the language part counts: en_GB gives "en" and de_AT gives "de", while
    // fr_FR and C end at "de". A code in the setting wins over the system, so "fr" stays "fr" on
    // an English one.
    void resolveLanguage_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<QString>("system");
        QTest::addColumn<QString>("expected");
        QTest::newRow("system, French system") << "system" << "fr_FR" << "de";
        QTest::newRow("system, English system") << "system" << "en_GB" << "en";
        QTest::newRow("system, Austrian system") << "system" << "de_AT" << "de";
        QTest::newRow("system, C locale") << "system" << "C" << "de";
        QTest::newRow("code without catalogue kept") << "fr" << "en_GB" << "fr";
        QTest::newRow("de on an English system") << "de" << "en_GB" << "de";
    }

    void resolveLanguage()
    {
        QFETCH(QString, setting);
        QFETCH(QString, system);
        i18n::set_system_locale_name(system);
        QTEST(i18n::resolve_language(setting), "expected");
    }

    void installWithoutLanguageReadsLocalFile()
    {
        i18n::set_system_locale_name("de_DE");
        QCOMPARE(i18n::get_local_language_setting(), QString("system")); // no file
        QCOMPARE(i18n::install(qApp), QString("de"));
        QVERIFY(i18n::set_local_language_setting("en"));
        // The system is still de_DE here, so "en" can only come from the stored setting.
        QCOMPARE(i18n::install(qApp), QString("en"));
        QCOMPARE(quendal::tr("Passwort:"), QString("Password:"));
    }

    void localSettingKeepsOtherKeys()
    {
        const QString path = i18n::settings_file();
        QVERIFY(write_json_file(path, QJsonObject{{"pdf_layout", "horizontal"}, {"speech_speed", "langsam"},
                                                  {"language", ""}}));
        QCOMPARE(i18n::get_local_language_setting(), QString("system")); // empty value
        QVERIFY(i18n::set_local_language_setting("en"));
        // JSON objects compare by key and value, so the order of the keys in the file does not
        // matter.
        QCOMPARE(read_json_object(path),
                 (QJsonObject{{"pdf_layout", "horizontal"}, {"speech_speed", "langsam"}, {"language", "en"}}));
        QCOMPARE(i18n::get_local_language_setting(), QString("en"));
        // The file is written indented: a brace, a line break, two spaces, then the first key.
        QVERIFY(read_text(path).startsWith("{\n  \""));
    }

    void unreadableSettingFileIsReplaced()
    {
        const QString path = i18n::settings_file();
        write_text(path, "{ \"language\": ");
        QCOMPARE(i18n::get_local_language_setting(), QString("system"));
        QVERIFY(i18n::set_local_language_setting("de"));
        // Nothing can be kept from a file that does not parse, so the new one holds the language
        // alone.
        QCOMPARE(read_json_object(path), (QJsonObject{{"language", "de"}}));
        QVERIFY(log().contains("[WARNING] i18n: Spracheinstellung: Datei nicht lesbar ("));
    }

    void failedSettingWriteReachesCaller()
    {
        // A folder where the file should be: the write fails, also as root.
        const QString path = i18n::settings_file();
        QVERIFY(QDir().mkpath(path + "/blocked"));
        QString error;
        QVERIFY(!i18n::set_local_language_setting("en", &error));
        QVERIFY(!error.isEmpty());
        // init() removes only a file at this path, so the folder has to go here or later tests
        // would run into it.
        QVERIFY(QDir(path).removeRecursively());
    }

    void shippedCatalogueTranslatesCoreTexts()
    {
        i18n::set_translations_dir({});
        QVERIFY(QFileInfo::exists(i18n::translations_dir() + "/en.json"));
        i18n::install(qApp, "en");
        QStringList titles;
        // The hook answers in place of a dialog, so the calls return without a user. It refers to
        // the local list and is therefore taken out before the function ends.
        msg::set_hook([&](const msg::Request& r) {
            titles << r.title;
            return QMessageBox::Ok;
        });
        msg::error(nullptr, "x");
        msg::warning(nullptr, "x");
        msg::info(nullptr, "x");
        // A title given by the caller is passed on as it is; only the default titles are
        // translated.
        msg::error(nullptr, "x", "Druckfehler");
        msg::set_hook({});
        QCOMPARE(titles, QStringList({"Error", "Warning", "Notice", "Druckfehler"}));

        // Without a parent widget the placeholder belongs to the caller, hence the unique_ptr.
        std::unique_ptr<QWidget> placeholder(make_placeholder("Kalender", nullptr));
        QCOMPARE(placeholder->findChild<QLabel*>()->text(),
                 QString("This area is not yet available in this version of Kalvoria."));

        // The same call now has to give "Fehler", which shows that default titles are looked up
        // per call and not kept from the English round.
        i18n::install(qApp, "de");
        msg::set_hook([&](const msg::Request& r) {
            titles = {r.title};
            return QMessageBox::Ok;
        });
        msg::error(nullptr, "x");
        msg::set_hook({});
        QCOMPARE(titles, QStringList({"Fehler"}));
    }
};

QTEST_MAIN(TestI18n)
#include "test_i18n.moc"
