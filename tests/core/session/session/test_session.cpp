/*
 * Drives session renewal against a fake server whose data routes answer only a valid token. A test
 * expires the tokens and sends GETs from the GUI thread or from several workers; the session code
 * first tries a silent login with the stored credentials, then runs the login runner on the GUI
 * thread, and the request is sent again. What happened is read from the server's request log and
 * from the dialog and exit records that init() clears. Workers depend on the GUI thread running
 * events, so a test must not block it while they wait for a dialog.
 */
#include "core/session/biometric.h"
#include "core/clock.h"
#include "core/session/config.h"
#include "core/process/logging.h"
#include "core/session/login_dialog.h"
#include "core/messages.h"
#include "core/session/secret_store.h"
#include "core/net/servcon.h"
#include "core/session/session.h"
#include "tests/support/blocking_secret_store.h"
#include "tests/support/fakeserver.h"

#include <QApplication>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QThread>
#include <QTest>
#include <QJsonArray>
#include <QSignalSpy>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

// Lets a Reply travel inside a QVariant, which the data table of silentRenewalFailures needs for
// its "reply" column.
Q_DECLARE_METATYPE(quendal::test::Reply)

class TestSession : public QObject {
    Q_OBJECT

    FakeServer server;
    // Reset in init(), so each count belongs to one test.
    std::atomic<int> dialogs{0};
    // Only ever cleared by the scripted dialog, so a single call on a wrong thread is enough to
    // fail the check at the end.
    std::atomic<bool> dialogOnGui{true};
    QList<int> exits;

    // Refused logins count too, because the log holds what was asked and not what was granted.
    // Tokens made with issueToken() leave no entry, so scripted dialogs add nothing here.
    int loginPosts() const { return server.requestsTo("POST", "/login").size(); }

    // The scripted login dialog: records the call and, when `accept`, logs
    // in as the real dialog would (new token, user, session credentials).
    void scriptDialog(bool accept)
    {
        session::set_login_runner([this, accept] {
            ++dialogs;
            if (QThread::currentThread() != qApp->thread())
                dialogOnGui = false;
            if (accept) {
                config::set_access_token(server.issueToken("anna"));
                config::set_session_credentials("anna", "geheim");
            }
            return accept;
        });
    }

    // `count` threads send GET data at once; returns their answers.
    QStringList requestFromThreads(int count)
    {
        std::vector<std::thread> threads;
        // Holds the threads back until all `count` have arrived, so that they meet the expired
        // token together and really compete for the renewal.
        std::barrier start(count);
        // Sized before the threads start. Each thread writes only its own slot and the joins come
        // before the read, so the slots need no lock.
        QVector<QString> answers(count);
        std::atomic<int> done{0};
        for (int i = 0; i < count; ++i)
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                const QJsonValue v = servcon::get_jsondata("data", QString());
                answers[i] = v.toObject().value("ok").toBool() ? "ok" : "failed";
                ++done;
            });
        // The GUI thread keeps its event loop going for the login dialog.
        for (int i = 0; i < 2000 && done.load() < count; ++i)
            QTest::qWait(10);
        // The loop above ends when all threads have counted themselves done, or after 2000 rounds
        // of 10 ms, about 20 seconds. From here on no events are run while waiting.
        for (std::thread& t : threads)
            t.join();
        return QStringList(answers.begin(), answers.end());
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        logging::set_stderr_enabled(false);
        session::install_session_handling();
    }

    void init()
    {
        // Must come first: base_url and the access token are set again below. It also leaves no
        // session credentials, so a test that wants a silent login has to store some itself.
        config::reset_for_tests();
        config::update_config({{"base_url", server.baseUrl()}});
        // A new store for each test, so nothing saved by the one before can be found.
        set_secret_store(std::make_shared<MemorySecretStore>());
        servcon::invalidate_cache();
        server.resetRoutes();
        server.clearLog();
        server.addUser("anna", "geheim");
        // requireAuth() is what turns an expired token into a 401; without it no test here would
        // start a renewal.
        server.on("GET", "data", Reply::json(QJsonObject{{"ok", true}})).requireAuth();
        server.on("GET", "doctypes", Reply::json(QJsonArray{"Brief"})).requireAuth();
        session::reset_for_tests();
        // Like the ending program, nothing more is asked of the user.
        session::set_exit_handler([this](int code) {
            // A list and not a flag, so that cancelEndsProgram can check both the exit code and
            // that it came only once.
            exits << code;
            session::set_muted(true);
        });
        dialogs = 0;
        dialogOnGui = true;
        exits.clear();
        config::set_access_token(server.issueToken("anna"));
        set_interval_override("servcon.REQUEST_TIMEOUT", 3000);
    }

    void cleanup()
    {
        // The clock is a local object of the test that set it, so the pointer has to be dropped.
        // This also runs when a failed check has left the test early.
        set_clock(nullptr);
        clear_interval_overrides();
        session::reset_for_tests();
    }

    // The runner would accept, so a dialog opened by mistake would still give six good answers;
    // only the count of 0 shows that the stored credentials did the work. The login itself must
    // not carry the expired token.
    void manyThreadsRenewSilentlyOnce()
    {
        scriptDialog(true);
        config::set_session_credentials("anna", "geheim");
        server.expireTokens();
        QCOMPARE(requestFromThreads(6), QStringList(6, "ok"));
        QCOMPARE(loginPosts(), 1);
        QCOMPARE(dialogs.load(), 0);
        QVERIFY(!session::login_in_progress());
        const RecordedRequest post = server.requestsTo("POST", "/login").value(0);
        QCOMPARE(post.formValue("username"), QStringLiteral("anna"));
        QVERIFY(!post.hasHeader("Authorization"));
    }

    void silentRenewalAtMostEvery30Seconds()
    {
        FixedClock clock(QDateTime(QDate(2026, 3, 2), QTime(9, 0)));
        set_clock(&clock);
        config::set_session_credentials("anna", "geheim");
        QVERIFY(session::try_silent_renewal());
        // Traced from 9:00:00: the first call logs in, at 29 seconds the call succeeds without a
        // request, and at 31 seconds it logs in again. So true means "the token is fresh", not "a
        // login was sent".
        clock.advance_secs(29);
        QVERIFY(session::try_silent_renewal());
        QCOMPARE(loginPosts(), 1);
        clock.advance_secs(2);
        QVERIFY(session::try_silent_renewal());
        QCOMPARE(loginPosts(), 2);
    }

    void silentRenewalFailures_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<bool>("keepsCredentials");
        // Only a refusal says that the password is wrong, so only then are the credentials
        // dropped. A lost connection or an answer without a token says nothing about them, and
        // they stay for a later attempt.
        QTest::newRow("refused") << Reply::error(401, "Incorrect username or password") << false;
        QTest::newRow("dropped") << Reply::dropConnection() << true;
        QTest::newRow("no token") << Reply::json(QJsonObject{{"token_type", "bearer"}}) << true;
    }

    void silentRenewalFailures()
    {
        QFETCH(Reply, reply);
        QFETCH(bool, keepsCredentials);
        // Takes the place of the fake server's own login, so the correct password set below does
        // not help.
        server.on("POST", "login", reply);
        config::set_session_credentials("anna", "geheim");
        // A failed renewal must leave the old token as it was, neither cleared nor replaced.
        const QString before = config::get_access_token();
        QVERIFY(!session::try_silent_renewal());
        QCOMPARE(bool(config::get_session_credentials()), keepsCredentials);
        QCOMPARE(config::get_access_token(), before);
    }

    void refusedRenewalShowsDialogOnceForAllThreads()
    {
        scriptDialog(true);
        // The wrong password makes the silent login fail, which is the way to the dialog when
        // credentials are stored.
        config::set_session_credentials("anna", "falsch");
        // Fill the cache, then let the session run out.
        QCOMPARE(servcon::get_jsondata("doctypes", QString()), QJsonValue(QJsonArray{"Brief"}));
        QSignalSpy renewed(session::session_events(), &session::SessionEvents::session_renewed);
        server.expireTokens();

        QCOMPARE(requestFromThreads(4), QStringList(4, "ok"));
        QCOMPARE(dialogs.load(), 1);
        QVERIFY(dialogOnGui.load());
        QCOMPARE(loginPosts(), 1); // the refused silent one; the rest waited for the dialog
        // The signal may arrive after the answers, so events are run until it is counted.
        QTRY_COMPARE(renewed.count(), 1);
        QVERIFY(exits.isEmpty());

        // The cache was emptied: the settings are read anew.
        const int before = server.requestsTo("GET", "/doctypes").size();
        servcon::get_jsondata("doctypes", QString());
        // An answer from the cache would leave the number of GETs unchanged.
        QCOMPARE(server.requestsTo("GET", "/doctypes").size(), before + 1);
    }

    // A locked keyring holds up only the thread that renews: another one
    // that met the 401 meanwhile goes on with the new token.
    void lockedKeyringHoldsUpOnlyTheRenewingThread()
    {
        auto keyring = std::make_shared<test::BlockingSecretStore>();
        set_secret_store(keyring);
        config::set_access_token(server.issueToken("anna"));
        config::set_session_credentials("anna", "geheim");
        server.expireTokens();
        // Switched on only now, so that the preparation above finds the store open.
        keyring->block = true;
        QString first, second;
        std::thread renewing([&] { first = servcon::get_jsondata("data", QString()).toObject().value("ok").toBool() ? "ok" : "failed"; });
        // The second thread may start only when the first is inside the keyring; otherwise it
        // could become the renewing one itself.
        QVERIFY(keyring->wait_entered());
        // Another thread meeting the 401 now asks for a renewal, then sends.
        std::atomic<bool> done{false};
        bool renewed = false;
        std::thread other([&] {
            renewed = session::try_silent_renewal();
            second = servcon::get_jsondata("data", QString()).toObject().value("ok").toBool() ? "ok" : "failed";
            done = true;
        });
        // Kept in a variable and checked after the joins: a failing check returns from the test,
        // and destroying a std::thread that is not yet joined ends the program. The keyring must
        // be released before the joins, or the first thread would never finish.
        const bool before_unlock = QTest::qWaitFor([&] { return done.load(); }, 10000);
        keyring->release();
        renewing.join();
        other.join();
        QVERIFY2(before_unlock, "the other thread waited for the keyring");
        QVERIFY(renewed);
        QCOMPARE(second, QStringLiteral("ok"));
        QCOMPARE(first, QStringLiteral("ok"));
        QCOMPARE(loginPosts(), 1);
    }

    // After a silent renewal the views read again what failed with the old
    // token; one renewal, one reload.
    void silentRenewalReloadsViews()
    {
        config::set_session_credentials("anna", "geheim");
        QSignalSpy renewed(session::session_events(), &session::SessionEvents::session_renewed);
        server.expireTokens();
        QCOMPARE(requestFromThreads(3), QStringList(3, "ok"));
        QCOMPARE(loginPosts(), 1);
        QTRY_COMPARE(renewed.count(), 1);
        // QTRY_COMPARE stops at the first signal, so a second one would go unseen without this
        // pause.
        QTest::qWait(50);
        QCOMPARE(renewed.count(), 1);
    }

    // The login of the road as the same person renews this session; as
    // another person it does not: the window is built anew for them
    // (user_changed) and no request of the one before is sent again in the
    // new person's name.
    void loginOfTheRoad_data()
    {
        QTest::addColumn<QString>("who");
        QTest::addColumn<QString>("answers");
        QTest::addColumn<int>("renewedCount");
        QTest::addColumn<int>("changedCount");
        // With the same person the three GETs are refused and sent again, 6 in all; with another
        // person it stays at the 3 refused ones.
        QTest::newRow("same person") << "anna" << "ok" << 1 << 0;
        QTest::newRow("another person") << "bert" << "failed" << 0 << 1;
    }

    void loginOfTheRoad()
    {
        QFETCH(QString, who);
        QFETCH(QString, answers);
        QFETCH(int, renewedCount);
        QFETCH(int, changedCount);
        server.addUser("bert", "bertpw");
        // The runner stores a user without an id, so the row "same person" also shows that the two
        // records need not be equal for the session to go on.
        config::set_user(QJsonObject{{"username", "anna"}, {"id", 1}});
        session::set_login_runner([this, who] {
            ++dialogs;
            // Every thread has met the 401 before the new token is there.
            if (!QTest::qWaitFor([this] { return server.requestsTo("GET", "/data").size() >= 3; }, 10000))
                return false;
            config::set_access_token(server.issueToken(who));
            config::set_user(QJsonObject{{"username", who}});
            config::set_session_credentials(who, "pw");
            return true;
        });
        QSignalSpy renewed(session::session_events(), &session::SessionEvents::session_renewed);
        QSignalSpy changed(session::session_events(), &session::SessionEvents::user_changed);
        server.expireTokens();

        QCOMPARE(requestFromThreads(3), QStringList(3, answers));
        QCOMPARE(dialogs.load(), 1);
        // The sum waits for whichever of the two signals comes; the next two checks tell which one
        // it was.
        QTRY_COMPARE(renewed.count() + changed.count(), 1);
        QCOMPARE(renewed.count(), renewedCount);
        QCOMPARE(changed.count(), changedCount);
        // Sent again only in the name of the one who asked.
        QCOMPARE(server.requestsTo("GET", "/data").size(), who == "anna" ? 6 : 3);
    }

    void renewalWhileDialogOpenWaitsForIt()
    {
        // The dialog has stored its credentials but not yet returned: a
        // thread renewing now must not log in once more with them.
        std::atomic<int> renewedInside{-1};
        session::set_login_runner([&] {
            ++dialogs;
            config::set_access_token(server.issueToken("anna"));
            config::set_session_credentials("anna", "geheim");
            // The runner joins this thread before it returns, so try_silent_renewal() has to
            // answer false while the dialog is still open. If it waited for the dialog to end,
            // both would hang. The start value -1 would show that the thread never ran.
            std::thread t([&] { renewedInside = session::try_silent_renewal() ? 1 : 0; });
            t.join();
            return true;
        });
        config::set_session_credentials("anna", "falsch");
        server.expireTokens();
        QCOMPARE(servcon::get_jsondata("data", QString()).toObject().value("ok"), QJsonValue(true));
        QCOMPARE(dialogs.load(), 1);
        QCOMPARE(renewedInside.load(), 0);
        QCOMPARE(loginPosts(), 1); // only the refused silent one
        // Once the road has ended, its login counts as a fresh renewal.
        QVERIFY(session::try_silent_renewal());
        QCOMPARE(loginPosts(), 1);
    }

    void realLoginDialogOnTheRoad()
    {
        // No runner: the login dialog itself, filled in as a user would.
        biometric::set_availability_override(false);
        QStringList messages;
        // Message boxes are answered here instead of waiting for a click; a login that works is
        // expected to show none.
        msg::set_hook([&messages](const msg::Request& r) {
            messages << r.text;
            return QMessageBox::Ok;
        });
        QSignalSpy renewed(session::session_events(), &session::SessionEvents::session_renewed);
        int filled = 0;
        QTimer user;
        user.setInterval(20);
        // The timer also fires while the dialog is open, as the dialog needs the event loop too.
        // `filled` keeps later ticks from clicking a second time before the window has closed.
        connect(&user, &QTimer::timeout, this, [&] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* login = qobject_cast<Login*>(w);
                if (!login || !login->isVisible() || filled)
                    continue;
                ++filled;
                login->username_edit()->setText("anna");
                login->password_edit()->setText("geheim");
                login->login_button()->click();
            }
        });
        user.start();
        server.expireTokens();

        const QStringList answers = requestFromThreads(2);
        // Hook and override are taken back before the first check, so a failure cannot carry them,
        // or the reference to the local list, into the next test.
        msg::set_hook({});
        biometric::set_availability_override(std::nullopt);
        QCOMPARE(answers, QStringList(2, "ok"));
        QCOMPARE(filled, 1);
        QVERIFY(messages.isEmpty());
        QCOMPARE(loginPosts(), 1);
        QCOMPARE(renewed.count(), 1);
        QCOMPARE(config::get_session_credentials(), std::make_optional(std::make_pair(QString("anna"), QString("geheim"))));
    }

    void dialogOnGuiThreadRepeatsRequest()
    {
        scriptDialog(true);
        server.expireTokens();
        QCOMPARE(servcon::get_jsondata("data", QString()).toObject().value("ok"), QJsonValue(true));
        QCOMPARE(dialogs.load(), 1);
        QCOMPARE(loginPosts(), 0); // no session credentials: straight to the dialog
    }

    // Three requests fail but the program is asked to end once, with code 0.
    void cancelEndsProgram()
    {
        scriptDialog(false);
        server.expireTokens();
        QCOMPARE(requestFromThreads(3), QStringList(3, "failed"));
        QCOMPARE(dialogs.load(), 1);
        QCOMPARE(exits, QList<int>{0});
        QVERIFY(!session::login_in_progress());
    }

    void mutedRoadReportsAtOnce()
    {
        scriptDialog(true);
        config::set_session_credentials("anna", "geheim");
        server.expireTokens();
        session::set_muted(true);
        // An empty object is what the caller gets for a failed request. Valid credentials are
        // stored, so without muting this would have renewed silently.
        QCOMPARE(servcon::get_jsondata("data", QString()), QJsonValue(QJsonObject()));
        QCOMPARE(requestFromThreads(2), QStringList(2, "failed"));
        QCOMPARE(dialogs.load(), 0);
        QCOMPARE(loginPosts(), 0);
        session::set_muted(false);
        // The token is still the expired one; the renewal held back by muting now takes place.
        QCOMPARE(servcon::get_jsondata("data", QString()).toObject().value("ok"), QJsonValue(true));
    }

    void waitingThreadGivesUpAfterBound()
    {
        // The dialog stays open longer than a waiting worker may wait.
        set_interval_override("session.LOGIN_WAIT", 200);
        std::atomic<bool> second_done{false};
        session::set_login_runner([&] {
            ++dialogs;
            // Stays open until the second thread has given up, at most 500 rounds of 10 ms, so the
            // order does not depend on the speed of the machine.
            for (int i = 0; i < 500 && !second_done.load(); ++i)
                QTest::qWait(10);
            config::set_access_token(server.issueToken("anna"));
            return true;
        });
        server.expireTokens();
        QString first, second;
        std::thread a([&] { first = servcon::get_jsondata("data", QString()).toObject().value("ok").toBool() ? "ok" : "failed"; });
        // Without running events, so the dialog is not opened yet.
        for (int i = 0; i < 500 && !session::login_in_progress(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        QVERIFY(session::login_in_progress());
        // Started while the login is already under way, so this thread is the one that waits and
        // runs into the bound.
        std::thread b([&] {
            second = servcon::get_jsondata("data", QString()).toObject().value("ok").toBool() ? "ok" : "failed";
            second_done = true;
        });
        // Running events here is what lets the dialog open at last. It closes after the second
        // thread has failed, and the first one then repeats its request with the new token.
        QTRY_VERIFY_WITH_TIMEOUT(!session::login_in_progress(), 10000);
        a.join();
        b.join();
        QCOMPARE(first, QStringLiteral("ok"));
        QCOMPARE(second, QStringLiteral("failed"));
        QCOMPARE(dialogs.load(), 1);
    }
};

// The real login dialog is a widget and needs the QApplication that this macro creates.
QTEST_MAIN(TestSession)
#include "test_session.moc"
