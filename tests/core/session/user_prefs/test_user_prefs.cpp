/*
 * Tests the user preferences between three places: memory, a copy on disk with one entry per user
 * and server, and the fake server. load() takes the server's state or, failing that, the copy;
 * after that a change shows at once in memory and is sent as a PATCH by a background worker. Tests
 * therefore call wait_synced() before they look at what the server received. The last tests follow
 * the language setting, which lives both in the preferences and in a settings file used before
 * login.
 */
#include "core/session/config.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/process/logging.h"
#include "core/paths.h"
#include "core/net/gui_thread.h"
#include "core/net/servcon.h"
#include "core/session/user_prefs.h"
#include "core/worker_keeper.h"
#include "tests/support/fakeserver.h"

#include <QJsonDocument>
#include <QMutex>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

namespace {

const QString kEndpoint = user_prefs::ENDPOINT;

// GET and PATCH answers share this shape, with the preferences one level down.
QJsonObject prefs_answer(const QJsonObject& prefs)
{
    return QJsonObject{{"preferences", prefs}};
}

// A file that cannot be opened reads as empty text, so a missing log counts as 0 lines and not as
// an error.
QString read_text(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

} // namespace

class TestUserPrefs : public QObject {
    Q_OBJECT

    FakeServer server_;
    QTemporaryDir logs_;
    // Holds the made-up machine id that firstLoginTakesOverLocalValues asks the server for.
    QTemporaryDir machine_;
    QString key_; // anna at the fake server

    QString log() const { return read_text(logs_.path() + "/quendal.log"); }
    // The log is set up once and grows over all tests, so compare a count taken before with one
    // taken after.
    int log_count(const QString& line) const { return int(log().count(line)); }

    // The preferences the fake server keeps: GET answers them, PATCH applies
    // the changes (null removes) after an optional delay and answers them all.
    struct ServerPrefs {
        // Both route handlers take it. The tests read the fields after wait_synced(), when no
        // PATCH is on its way.
        QMutex lock;
        QJsonObject prefs;
        QList<QJsonObject> applied; // PATCH bodies in the order they took effect
    };

    // The routes keep a reference to `state`, so it has to live as long as requests can reach
    // them; init() removes the routes before the next test.
    void serve(ServerPrefs& state, std::function<int(const QJsonObject&)> delay_ms = {})
    {
        server_.on("GET", kEndpoint, [&state](const RecordedRequest&) {
            QMutexLocker lock(&state.lock);
            return Reply::json(prefs_answer(state.prefs));
        });
        server_.on("PATCH", kEndpoint, [&state, delay_ms](const RecordedRequest& r) {
            const QJsonObject changes = r.jsonObject();
            // The delay is spent before the lock is taken, so a PATCH sent meanwhile could
            // overtake this one, which is what quickChangesReachServerInOrder looks for.
            if (delay_ms)
                QThread::msleep(delay_ms(changes));
            QMutexLocker lock(&state.lock);
            for (auto it = changes.begin(); it != changes.end(); ++it) {
                if (it.value().isNull())
                    state.prefs.remove(it.key());
                else
                    state.prefs.insert(it.key(), it.value());
            }
            // Noted under the same lock as the change itself, so the list has the order in which
            // the changes took effect.
            state.applied << changes;
            return Reply::json(prefs_answer(state.prefs));
        });
    }

    // Reads the file anew on each call, so the tests see what was written and not what is in
    // memory.
    QJsonObject cached_users() const
    {
        return read_json_object(user_prefs::cache_file()).value("users").toObject();
    }

private Q_SLOTS:
    void initTestCase()
    {
        logging::set_stderr_enabled(false);
        logging::setup_logging(logs_.path());
        QVERIFY2(server_.start(), qPrintable(server_.errorString()));
        QFile id(machine_.path() + "/machine-id");
        QVERIFY(id.open(QIODevice::WriteOnly));
        id.write("ws-4711\n");
        id.close();
        wsuuid::set_machine_id_files({id.fileName()});
        // The base URL ends in a slash that the key does not have, so the last character is cut
        // off.
        key_ = "anna@" + server_.baseUrl().chopped(1);
    }

    void init()
    {
        // Must come first: a change still being sent would otherwise meet the configuration and
        // routes of the next test.
        QVERIFY(user_prefs::wait_synced(std::chrono::seconds(10)));
        config::reset_for_tests();
        config::update_config({{"base_url", server_.baseUrl()}});
        config::set_user({{"username", "anna"}, {"id", "7"}});
        servcon::invalidate_cache();
        user_prefs::reset();
        server_.resetRoutes();
        server_.clearLog();
        // Removes the copy and the settings file of the test before; beforeLoadOnlyMemory relies
        // on starting without a copy.
        QDir(config_dir()).removeRecursively();
        QFile::remove(home_dir() + "/.quendal_dashboard_config.json");
    }

    void cleanupTestCase()
    {
        // The worker writes a log line when a change is refused, so it has to be finished before
        // the log is closed.
        QVERIFY(user_prefs::wait_synced(std::chrono::seconds(10)));
        // userLanguageAfterLogin leaves English installed.
        i18n::install(qApp, "de");
        logging::shutdown_logging();
    }

    void userKey_data()
    {
        QTest::addColumn<QJsonObject>("user");
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("expected");
        // Spaces around the address and slashes at its end are dropped, so different spellings of
        // one server give one key. The next rows show the fallbacks: the id without a name, a
        // fixed word without either, and the bare name without an address.
        QTest::newRow("user name") << QJsonObject{{"username", "anna"}, {"id", "7"}} << " http://192.0.2.5:8000/ "
                                   << "anna@http://192.0.2.5:8000";
        QTest::newRow("id without a name") << QJsonObject{{"id", "7"}} << "http://h:8000/" << "7@http://h:8000";
        QTest::newRow("nobody") << QJsonObject{} << "http://h:8000//" << "unbekannt@http://h:8000";
        QTest::newRow("no base address") << QJsonObject{{"username", "anna"}} << "" << "anna";
    }

    void userKey()
    {
        QFETCH(QJsonObject, user);
        QFETCH(QString, base);
        config::set_user(user);
        config::update_config({{"base_url", base}});
        QTEST(user_prefs::user_key(), "expected");
    }

    void serverValueWinsOverCache()
    {
        QVERIFY(write_json_file(user_prefs::cache_file(),
                                QJsonObject{{"users", QJsonObject{{key_, QJsonObject{{"language", "de"}, {"pdf_layout", "vertical"}}},
                                                                  {"bert@http://h:8000", QJsonObject{{"language", "en"}}}}},
                                            {"version", 1}}));
        // The delay gives the copy time to be used by mistake; load() still has to wait for the
        // server's answer.
        server_.on("GET", kEndpoint, Reply::json(prefs_answer({{"language", "en"}})).withDelay(300));

        QVERIFY(!user_prefs::is_loaded());
        QCOMPARE(user_prefs::load(), (QJsonObject{{"language", "en"}}));
        QVERIFY(user_prefs::is_loaded());
        QVERIFY(user_prefs::is_online());
        QCOMPARE(user_prefs::get("language").toString(), QString("en"));
        // The copy said "vertical" but the server has no such key, so the caller's default counts.
        // The copy is replaced and not merged.
        QCOMPARE(user_prefs::get("pdf_layout", "horizontal").toString(), QString("horizontal"));
        QCOMPARE(server_.requestsTo("PATCH", kEndpoint).size(), 0);

        // The copy now holds the server's state; other users and keys stay.
        const QJsonObject file = read_json_object(user_prefs::cache_file());
        QCOMPARE(file.value("version").toInt(), 1);
        QCOMPARE(file.value("users")["bert@http://h:8000"].toObject(), (QJsonObject{{"language", "en"}}));
        QCOMPARE(file.value("users")[key_].toObject(), (QJsonObject{{"language", "en"}}));
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(user_prefs::cache_file()).constData(), &st), 0);
        // The mask leaves the permission bits: only the owner may read and write the file.
        QCOMPARE(st.st_mode & 0777, 0600u);
    }

    void cacheUsedWhenServerUnreachable_data()
    {
        QTest::addColumn<int>("status"); // 0: nothing listens
        QTest::newRow("no server") << 0;
        QTest::newRow("404") << 404;
        QTest::newRow("500") << 500;
        QTest::newRow("slow 503") << 503;
    }

    void cacheUsedWhenServerUnreachable()
    {
        QFETCH(int, status);
        const QJsonObject mine{{"language", "en"}, {"pdf_layout", "horizontal"}};
        if (status == 0) {
            // The address is part of the key, so this row needs its own entry in the copy; one
            // stored under key_ would not be found.
            config::update_config({{"base_url", "http://127.0.0.1:1/"}});
            QVERIFY(write_json_file(user_prefs::cache_file(),
                                    QJsonObject{{"users", QJsonObject{{"anna@http://127.0.0.1:1", mine}}}}));
        } else {
            QVERIFY(write_json_file(user_prefs::cache_file(), QJsonObject{{"users", QJsonObject{{key_, mine}}}}));
            server_.on("GET", kEndpoint, Reply::error(status, "kaputt").withDelay(status == 503 ? 300 : 0));
            server_.on("PATCH", kEndpoint, Reply::error(status, "kaputt"));
        }

        // Both texts are compared with the log word for word, so rewording a message in the
        // program means changing it here.
        const QString unreachable = "[WARNING] user_prefs: Benutzer-Einstellungen: Server nicht erreichbar, nehme die Kopie vom letzten Mal";
        const QString refused = "[WARNING] user_prefs: Benutzer-Einstellungen nicht gespeichert: ";
        const int unreachable_before = log_count(unreachable), refused_before = log_count(refused);

        QCOMPARE(user_prefs::load(), mine);
        QVERIFY(user_prefs::is_loaded());
        // Loaded but not online: the two states are separate, and work goes on with the copy.
        QVERIFY(!user_prefs::is_online());
        QCOMPARE(log_count(unreachable), unreachable_before + 1);

        // Later changes are still sent, fail with a log line and stay local.
        user_prefs::set("speech_speed", "schnell");
        QVERIFY(user_prefs::wait_synced(std::chrono::seconds(15)));
        QCOMPARE(log_count(refused), refused_before + 1);
        QCOMPARE(user_prefs::get("speech_speed").toString(), QString("schnell"));
        // Exactly one PATCH: a failed change is not sent again. Without a server there is no
        // request log to look at.
        if (status != 0)
            QCOMPARE(server_.requestsTo("PATCH", kEndpoint).size(), 1);
    }

    void quickChangesReachServerInOrder()
    {
        ServerPrefs state;
        // The first change is slow on the server: a second sender running
        // beside it would land first and be overwritten.
        serve(state, [](const QJsonObject& changes) { return changes.value("language") == "en" ? 400 : 0; });
        user_prefs::load();

        user_prefs::set("language", "en");
        user_prefs::set("language", "de");
        user_prefs::set("pdf_layout", "horizontal");
        QVERIFY(user_prefs::wait_synced(std::chrono::seconds(10)));

        // Three changes, three requests: the two for "language" are not merged. If they ran side
        // by side, "de" would land first and the slow "en" would be the final value.
        QCOMPARE(state.applied, (QList<QJsonObject>{{{"language", "en"}}, {{"language", "de"}}, {{"pdf_layout", "horizontal"}}}));
        QCOMPARE(state.prefs, (QJsonObject{{"language", "de"}, {"pdf_layout", "horizontal"}}));
        QCOMPARE(user_prefs::all_prefs(), state.prefs);
        QCOMPARE(cached_users().value(key_).toObject(), state.prefs);
    }

    void failedSyncKeepsValue()
    {
        ServerPrefs state;
        state.prefs = {{"language", "de"}};
        serve(state);
        user_prefs::load();

        // Set after load(), so only the PATCH fails. The returned route counts its own hits.
        auto& refused = server_.on("PATCH", kEndpoint, Reply::error(422, "nicht erlaubt"));
        user_prefs::set("language", "en");
        QVERIFY(user_prefs::wait_synced(std::chrono::seconds(10)));
        QCOMPARE(refused.hits(), 1);
        QCOMPARE(user_prefs::get("language").toString(), QString("en"));
        QCOMPARE(cached_users().value(key_)["language"].toString(), QString("en"));
        // From here memory and copy say "en" while the server says "de"; the refusal does not undo
        // the user's choice.
        QCOMPARE(state.prefs.value("language").toString(), QString("de"));

        // The queue goes on: the next change is sent with its own key only.
        server_.resetRoutes();
        serve(state);
        user_prefs::set("pdf_layout", "horizontal");
        QVERIFY(user_prefs::wait_synced(std::chrono::seconds(10)));
        QCOMPARE(state.applied, (QList<QJsonObject>{{{"pdf_layout", "horizontal"}}}));
        // The server's answer to this PATCH still contains "language": "de", yet "en" stays. An
        // answer must not overwrite a local value that the server has refused.
        QCOMPARE(user_prefs::all_prefs(), (QJsonObject{{"language", "en"}, {"pdf_layout", "horizontal"}}));
    }

    void setNullRemovesAndSendsNull()
    {
        ServerPrefs state;
        state.prefs = {{"chat_bubble_color", "#aabbcc"}, {"language", "en"}};
        serve(state);
        user_prefs::load();
        // A default QJsonValue is null. Locally the key disappears, but the request has to name it
        // with null, because a key left out would mean no change to the server.
        user_prefs::set("chat_bubble_color", QJsonValue());
        QVERIFY(user_prefs::wait_synced(std::chrono::seconds(10)));
        QCOMPARE(state.applied, (QList<QJsonObject>{{{"chat_bubble_color", QJsonValue()}}}));
        QVERIFY(!user_prefs::all_prefs().contains("chat_bubble_color"));
        QCOMPARE(user_prefs::get("chat_bubble_color", "keine").toString(), QString("keine"));
        QCOMPARE(cached_users().value(key_).toObject(), (QJsonObject{{"language", "en"}}));
    }

    void beforeLoadOnlyMemory()
    {
        ServerPrefs state;
        serve(state);
        // Until load() has run, changes go neither to the copy nor to the server.
        user_prefs::set("pdf_layout", "horizontal");
        user_prefs::update({{"language", "en"}, {"speech_speed", "langsam"}});
        QVERIFY(user_prefs::wait_synced(std::chrono::seconds(10)));
        QCOMPARE(user_prefs::get("language").toString(), QString("en"));
        QVERIFY(!QFileInfo::exists(user_prefs::cache_file()));
        QCOMPARE(server_.requestCount(), 0);
    }

    void updateSendsOneRequest()
    {
        ServerPrefs state;
        serve(state);
        user_prefs::load();
        user_prefs::update({{"language", "en"}, {"speech_speed", "langsam"}});
        // With false the change goes into memory and the copy only, so it is missing from the one
        // request below.
        user_prefs::update({{"pdf_layout", "vertical"}}, false);
        QVERIFY(user_prefs::wait_synced(std::chrono::seconds(10)));
        QCOMPARE(state.applied, (QList<QJsonObject>{{{"language", "en"}, {"speech_speed", "langsam"}}}));
        QCOMPARE(cached_users().value(key_)["pdf_layout"].toString(), QString("vertical"));
    }

    void firstLoginTakesOverLocalValues_data()
    {
        QTest::addColumn<bool>("patch_ok");
        QTest::newRow("server stores them") << true;
        QTest::newRow("server refuses") << false;
    }

    void firstLoginTakesOverLocalValues()
    {
        QFETCH(bool, patch_ok);
        // The empty "speech_speed" is not taken over; it is absent from `expected`.
        QVERIFY(write_json_file(i18n::settings_file(),
                                QJsonObject{{"language", "en"}, {"pdf_layout", "horizontal"}, {"speech_speed", ""}}));
        QVERIFY(write_json_file(home_dir() + "/.quendal_dashboard_config.json",
                                QJsonObject{{"users", QJsonObject{{key_, QJsonObject{{"widgets", QJsonObject{{"fax", true}}}}}}}}));
        // An older copy on this workstation overrides the settings file.
        QVERIFY(write_json_file(user_prefs::cache_file(),
                                QJsonObject{{"users", QJsonObject{{key_, QJsonObject{{"pdf_layout", "vertical"}}}}}}));
        // The path ends in the id from the machine-id file without its line break. The answer's
        // "bubble_color" becomes "chat_bubble_color" in the preferences.
        server_.on("GET", "settings/system/ws-4711", Reply::json(QJsonObject{{"bubble_color", "#336699"}}));
        ServerPrefs state;
        // `state` is empty, and a server without preferences for the user is what makes load()
        // collect the local values.
        serve(state);
        if (!patch_ok)
            server_.on("PATCH", kEndpoint, Reply::error(500, "voll"));

        // One value from each source: the language from the settings file, the layout from the
        // older copy, the dashboard from the legacy file and the colour from the server's
        // workstation settings.
        const QJsonObject expected{{"language", "en"},
                                   {"pdf_layout", "vertical"},
                                   {"dashboard", QJsonObject{{"widgets", QJsonObject{{"fax", true}}}}},
                                   {"chat_bubble_color", "#336699"}};
        QStringList on_gui_thread;
        // Records the method of each request made on the GUI thread, so that a PATCH sent from
        // inside load() would show up.
        http::gui_thread::set_hook([&on_gui_thread](const QByteArray& method, const QString&) {
            on_gui_thread << QString::fromLatin1(method);
        });
        QCOMPARE(user_prefs::load(), expected);
        http::gui_thread::set_hook({});
        // True in both rows: reading worked, and a refused PATCH does not change that.
        QVERIFY(user_prefs::is_online());
        QVERIFY2(!on_gui_thread.contains("PATCH"), qPrintable(on_gui_thread.join(' ')));
        // Sent by the sync worker, not inside the login's read.
        QVERIFY(user_prefs::wait_synced(std::chrono::seconds(10)));
        const auto patches = server_.requestsTo("PATCH", kEndpoint);
        QCOMPARE(patches.size(), 1);
        QCOMPARE(patches.first().jsonObject(), expected);
        if (patch_ok)
            QCOMPARE(state.prefs, expected);
        // Also holds when the server refused the values, so they are not lost on this workstation.
        QCOMPARE(cached_users().value(key_).toObject(), expected);
    }

    void separateEntriesPerUserAndServer()
    {
        ServerPrefs state;
        state.prefs = {{"language", "en"}};
        serve(state);
        user_prefs::load();
        config::set_user({{"username", "bert"}});
        // Forgets anna's loaded preferences; the next load() then works under bert's key and
        // leaves her entry in the copy alone.
        user_prefs::reset();
        state.prefs = {{"language", "de"}};
        user_prefs::load();
        QCOMPARE(cached_users().value(key_)["language"].toString(), QString("en"));
        QCOMPARE(cached_users().value("bert@" + server_.baseUrl().chopped(1))["language"].toString(), QString("de"));
    }

    void userLanguageAfterLogin()
    {
        // The last user here chose German; this user's preferences say English.
        QVERIFY(write_json_file(i18n::settings_file(), QJsonObject{{"language", "de"}, {"pdf_layout", "vertical"}}));
        i18n::set_system_locale_name("de_DE");
        QCOMPARE(i18n::install(qApp), QString("de"));
        // German is the language of the source texts, so the text comes back unchanged.
        QCOMPARE(quendal::tr("Fehler"), QString("Fehler")); // the login dialog

        ServerPrefs state;
        state.prefs = {{"language", "en"}};
        serve(state);
        user_prefs::load();
        QCOMPARE(i18n::apply_user_language(qApp), QString("en"));
        QCOMPARE(i18n::current_language(), QString("en"));
        QCOMPARE(quendal::tr("Fehler"), QString("Error")); // the main window
        // Applying the language also writes it to the file, for the next login dialog; the other
        // key in the file survives.
        QCOMPARE(read_json_object(i18n::settings_file()),
                 (QJsonObject{{"language", "en"}, {"pdf_layout", "vertical"}}));

        // The settings dialog: into the preferences and the file, effective next start.
        QVERIFY(i18n::set_language_setting("system"));
        QVERIFY(user_prefs::wait_synced(std::chrono::seconds(10)));
        QCOMPARE(state.applied, (QList<QJsonObject>{{{"language", "system"}}}));
        QCOMPARE(i18n::get_local_language_setting(), QString("system"));
        // "system" would mean German here, as the locale was set to de_DE above. English staying
        // in use shows that the running program does not switch.
        QCOMPARE(i18n::current_language(), QString("en"));
        QCOMPARE(i18n::get_language_setting(), QString("system"));
    }

    void preferenceOutsideTheChoicesFallsBackToFile()
    {
        QVERIFY(write_json_file(i18n::settings_file(), QJsonObject{{"language", "en"}}));
        ServerPrefs state;
        state.prefs = {{"language", "klingonisch"}};
        serve(state);
        user_prefs::load();
        // "klingonisch" is not a language on offer, so the value of the settings file is used
        // instead.
        QCOMPARE(i18n::get_language_setting(), QString("en"));
    }
};

// Creates the application object behind qApp, which the language functions are given.
QTEST_MAIN(TestUserPrefs)
#include "test_user_prefs.moc"
