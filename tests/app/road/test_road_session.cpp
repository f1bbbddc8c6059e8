// The session of the assembled client against the demo practice: after an
// outage whose card was closed with Escape the status bar tells the return;
// after an outage and after a silent renewal the views read again without a
// click; quitting from the card asks about typed input; a re-login as
// another person waits while the one before has typed input open, and
// otherwise builds the window anew for them, with nothing of the one before
// left on screen; the same for each window a user types into (booking,
// compose and send windows, the letter tab), and "Beenden" asks about them.

#include "tests/app/road/road_fixture.h"
#include "tests/support/held_port.h"
#include "core/registry.h"
#include "core/registry_keys.h"
#include "core/session/biometric.h"
#include "core/session/connection_monitor.h"
#include "core/session/login_dialog.h"
#include "core/session/session.h"
#include "communication/compose/email_compose_dialog.h"
#include "communication/send/email_send.h"
#include "communication/send/mail_send.h"
#include "communication/send/sms_send.h"
#include "core/startup/shutdown.h"
#include "forms/letter/speech_tab.h"
#include "forms/letter/texteditor.h"
#include "organisation/booking/appointment_dialog.h"
#include "patient/window/edit_patient.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>

#include <thread>

using namespace quendal;

class TestRoadSession : public road::RoadFixture {
    Q_OBJECT

    QStringList status_messages;

    // The window this test holds follows its replacement for another user.
    void follow(MainWindow* w)
    {
        connect(w->statusBar(), &QStatusBar::messageChanged, this,
                [this](const QString& m) { if (!m.isEmpty()) status_messages << m; });
        connect(w, &MainWindow::replaced, this, [this](MainWindow* next) {
            window = next;
            follow(next);
        });
    }

    int index_of(const QStringList& list, const QString& suffix, int from = 0)
    {
        for (int i = from; i < list.size(); ++i)
            if (list.at(i).endsWith(suffix))
                return i;
        return -1;
    }

    QStringList menu_entries(const QString& menu_text)
    {
        QStringList out;
        for (QAction* menu : window->menuBar()->actions())
            if (menu->text() == menu_text)
                for (QAction* a : menu->menu()->actions())
                    out << a->text();
        return out;
    }

    // The master-data editor of 1002 with a typed phone number.
    EditPatient* editor_with_input()
    {
        QWidget* w = Registry::instance().create(Host::Window, keys::window::kEditPatient, window,
                                                 {{keys::arg::kPatnum, "1002"}});
        auto* editor = qobject_cast<EditPatient*>(w);
        if (!editor)
            return nullptr;
        editor->show();
        if (!QTest::qWaitFor([editor] { return editor->found(); }, 10000))
            return nullptr;
        qobject_cast<QLineEdit*>(editor->field("phone"))->setText("07661 123123");
        return editor;
    }

    QStringList tab_titles()
    {
        QStringList out;
        for (int i = 0; i < window->tab_widget()->count(); ++i)
            out << window->tab_widget()->tabText(i);
        return out;
    }


    // A window of `kind` holding typed text, and how to read that text back.
    struct Typed {
        QPointer<QWidget> window;
        std::function<QString()> text;
    };
    Typed typed_into(const QString& kind)
    {
        const QString words = QStringLiteral("Bitte Befund mitbringen");
        const auto plain = [words](QPlainTextEdit* field) {
            field->setPlainText(words);
            return [field = QPointer<QPlainTextEdit>(field)] { return field ? field->toPlainText() : QString(); };
        };
        const auto open = [this](const keys::Key& key) {
            QWidget* w = Registry::instance().create(Host::Window, key, window, {});
            if (w)
                w->show();
            return w;
        };
        if (kind == "booking") {
            auto* d = new booking::AppointmentDialog(window, booking::AppointmentPreset::on(QDate::currentDate()));
            d->setModal(true);
            d->show();
            d->title_field()->setText(words);
            return {d, [f = QPointer<QLineEdit>(d->title_field())] { return f ? f->text() : QString(); }};
        }
        if (kind == "compose") {
            auto* d = qobject_cast<EmailComposeDialog*>(open(keys::window::kEmailCompose));
            if (!d)
                return {};
            return {d, plain(d->text_field())};
        }
        if (kind == "email") {
            auto* w = qobject_cast<send::EmailSend*>(open(keys::window::kEmailSend));
            if (!w)
                return {};
            return {w, plain(w->message_field())};
        }
        if (kind == "mail") {
            auto* w = qobject_cast<send::MailSend*>(open(keys::window::kMailSend));
            if (!w)
                return {};
            return {w, plain(w->message_field())};
        }
        if (kind == "sms") {
            auto* w = qobject_cast<send::SMSSend*>(open(keys::window::kSmsSend));
            if (!w)
                return {};
            return {w, plain(w->message_field())};
        }
        // The letter tab.
        show_tab(keys::tab::kSpeech);
        SpeechTabUI* tab = nullptr;
        if (!QTest::qWaitFor([&] { return (tab = window->findChild<SpeechTabUI*>()) != nullptr; }, 10000))
            return {};
        if (!QTest::qWaitFor([tab] { return !tab->textfield->briefkopf_laedt(); }, 10000))
            return {};
        QTextEdit* editor = tab->textfield->editor;
        QTextCursor c(editor->document());
        c.movePosition(QTextCursor::End);
        c.insertText(words);
        return {window, [editor = QPointer<QTextEdit>(editor), words] {
                    return editor && editor->toPlainText().contains(words) ? words : QString();
                }};
    }

    // The session ends without credentials: krueger tries the re-login, then
    // arzt. The lines that held a login back, in order.
    QStringList relogin_by_krueger_then_arzt(QJsonValue* answer)
    {
        config::set_session_credentials(QString(), QString());
        demo.expireTokens();
        QStringList held;
        int step = 0;
        QTimer user;
        user.setInterval(20);
        connect(&user, &QTimer::timeout, this, [&] {
            if (auto* m = road::top_level<LoginMessage>()) {
                held << m->text_label()->text();
                m->ok_button()->click();
                return;
            }
            auto* login = road::top_level<Login>();
            if (!login || login->signing_in())
                return;
            if (step == 0) {
                login->username_edit()->setText("krueger");
            } else if (step == 1 && held.size() == 1) {
                login->username_edit()->setText("arzt");
            } else {
                return;
            }
            ++step;
            login->password_edit()->setText("pw");
            login->remember_box()->setChecked(false);
            QMetaObject::invokeMethod(login->login_button(), &QPushButton::click, Qt::QueuedConnection);
        });
        user.start();
        std::atomic<bool> done{false};
        std::thread worker([&] {
            *answer = servcon::get_jsondata("patientnum", "1001");
            done = true;
        });
        if (!QTest::qWaitFor([&] { return done.load(); }, 20000))
            qWarning() << "the re-login did not end";
        worker.join();
        return held;
    }

    QAction* menu_action(const QString& menu_text, const QString& entry)
    {
        for (QAction* menu : window->menuBar()->actions())
            if (menu->text() == menu_text)
                for (QAction* a : menu->menu()->actions())
                    if (a->text() == entry)
                        return a;
        return nullptr;
    }

private Q_SLOTS:
    void initTestCase()
    {
        set_interval_override("connection.FIRST_DELAY", 100);
        set_interval_override("connection.CHECK_INTERVAL", 100);
        set_interval_override("connection.PROBE_TIMEOUT", 2000);
        set_interval_override("connection.RESTORED_TICK", 20);
        // The dashboard reads only when asked, so a read after the renewal is its reload.
        set_interval_override("dashboard.REFRESH_INTERVAL", 3600 * 1000);
        biometric::set_availability_override(false);
        start();
        // As the start-up does before its login.
        session::install_session_handling();
        session::set_exit_handler([](int code) { qWarning() << "the program would end with" << code; });
        follow(window);
    }

    void cleanupTestCase()
    {
        session::reset_for_tests();
        biometric::set_availability_override(std::nullopt);
        stop();
    }

    // The connection card closed with Escape, then the server back: the
    // status bar says so, and the notice comes as after a visible card.
    void escapeThenServerBack()
    {
        QVERIFY(demo.waitForRequestsTo("GET", "/", 1, 10000)); // the monitor's first probe
        const QString base = config::base_url();
        const test::HeldPort closed; // nothing listens: a connection to it is refused
        QVERIFY(closed.port() > 0);
        status_messages.clear();
        config::update_config({{"base_url", QStringLiteral("http://127.0.0.1:%1/").arg(closed.port())}});
        QTRY_VERIFY_WITH_TIMEOUT(road::top_level<connection::ConnectionDialog>(), 15000);
        QVERIFY2(index_of(status_messages, " - Serververbindung unterbrochen!") >= 0,
                 qPrintable(status_messages.join(" | ")));
        QTest::keyClick(road::top_level<connection::ConnectionDialog>(), Qt::Key_Escape);
        QTRY_VERIFY(!road::top_level<connection::ConnectionDialog>());

        const int lost = index_of(status_messages, " - Serververbindung unterbrochen!");
        config::update_config({{"base_url", base}});
        QTRY_VERIFY_WITH_TIMEOUT(index_of(status_messages, " - Serververbindung wiederhergestellt.", lost + 1) > lost,
                                 15000);
        QTRY_VERIFY(!road::top_level<connection::ConnectionRestoredDialog>());
    }

    // The server is gone for a moment and comes back without a re-login:
    // the dashboard reads its tasks again by itself.
    void outageReloadsViews()
    {
        show_tab(keys::tab::kDashboard);
        QTRY_VERIFY(window->tab_object(keys::tab::kDashboard));
        const QString base = config::base_url();
        const test::HeldPort closed;
        config::update_config({{"base_url", QStringLiteral("http://127.0.0.1:%1/").arg(closed.port())}});
        QTRY_VERIFY_WITH_TIMEOUT(road::top_level<connection::ConnectionDialog>(), 15000);
        const int task_reads = demo.requestsTo("GET", "/tasks/all").size();
        config::update_config({{"base_url", base}});
        QTRY_VERIFY_WITH_TIMEOUT(!road::top_level<connection::ConnectionDialog>(), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(demo.requestsTo("GET", "/tasks/all").size() > task_reads, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!road::top_level<connection::ConnectionRestoredDialog>(), 10000);
    }

    // "Programm beenden" on the card while the master-data editor holds
    // typed input: the editor asks, and "Weiter bearbeiten" keeps the
    // program and the input.
    void quittingFromTheCardAsksAboutInput()
    {
        QPointer<EditPatient> editor(editor_with_input());
        QVERIFY(editor);
        QList<int> exits;
        session::set_exit_handler([&exits](int code) { exits << code; });
        QStringList asked;
        msg::set_hook([&asked](const msg::Request& r) {
            asked << r.text;
            return QMessageBox::Cancel; // "Weiter bearbeiten"
        });
        const QString base = config::base_url();
        const test::HeldPort closed;
        config::update_config({{"base_url", QStringLiteral("http://127.0.0.1:%1/").arg(closed.port())}});
        connection::ConnectionDialog* card = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((card = road::top_level<connection::ConnectionDialog>()) != nullptr, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(card->armed(), 10000);
        card->quit_button()->click();
        QCOMPARE(asked, QStringList{"Die Änderungen sind noch nicht gespeichert."});
        QVERIFY(exits.isEmpty());
        QVERIFY(editor && editor->isVisible());
        QCOMPARE(qobject_cast<QLineEdit*>(editor->field("phone"))->text(), QString("07661 123123"));
        config::update_config({{"base_url", base}});
        QTRY_VERIFY_WITH_TIMEOUT(!road::top_level<connection::ConnectionDialog>(), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(!road::top_level<connection::ConnectionRestoredDialog>(), 10000);
        road::warn_on_messages();
        session::set_exit_handler([](int code) { qWarning() << "the program would end with" << code; });
        delete editor.data();
    }

    // The token runs out; the next request renews the session silently, and
    // the dashboard reads its tasks again without "Aktualisieren".
    void silentRenewalReloadsViews()
    {
        show_tab(keys::tab::kDashboard);
        QTRY_VERIFY(window->tab_object(keys::tab::kDashboard));
        config::set_session_credentials("arzt", "pw");
        demo.expireTokens();
        const int logins = demo.requestsTo("POST", "/login").size();
        const int task_reads = demo.requestsTo("GET", "/tasks/all").size();

        QJsonValue answer;
        std::thread worker([&answer] { answer = servcon::get_jsondata("patientnum", "1001"); });
        worker.join();
        QVERIFY(!answer.toObject().isEmpty());
        QCOMPARE(demo.requestsTo("POST", "/login").size(), logins + 1);
        QTRY_VERIFY_WITH_TIMEOUT(demo.requestsTo("GET", "/tasks/all").size() > task_reads, 10000);
    }

    // The session ends while the master-data editor holds arzt's typed
    // input. Closing the re-login dialog (which would end the program) and
    // someone else's login both wait (a German line, no login sent, no
    // question about arzt's input); arzt logs in again and finds the input
    // as it was.
    void reloginAsAnotherPersonWaitsForOpenInput()
    {
        QPointer<EditPatient> editor(editor_with_input());
        QVERIFY(editor);
        QPointer<MainWindow> first(window);
        QStringList asked;
        msg::set_hook([&asked](const msg::Request& r) {
            asked << r.text;
            return QMessageBox::Discard;
        });
        config::set_session_credentials(QString(), QString());
        demo.expireTokens();
        const int logins = demo.requestsTo("POST", "/login").size();
        QStringList held;
        int step = 0;
        QTimer user;
        user.setInterval(20);
        connect(&user, &QTimer::timeout, this, [&] {
            if (auto* m = road::top_level<LoginMessage>()) {
                held << m->text_label()->text();
                m->ok_button()->click();
                return;
            }
            auto* login = road::top_level<Login>();
            if (!login || login->signing_in())
                return;
            if (step == 0) {
                // Closing the dialog would end the program with the input.
                ++step;
                QMetaObject::invokeMethod(login, &Login::reject, Qt::QueuedConnection);
                return;
            }
            if (step == 1 && held.size() == 1) {
                login->username_edit()->setText("krueger");
                login->password_edit()->setText("pw");
            } else if (step == 2 && held.size() == 2) {
                login->username_edit()->setText("arzt");
                login->password_edit()->setText("pw");
            } else {
                return;
            }
            ++step;
            login->remember_box()->setChecked(false);
            // Queued: the refusal's message runs its own loop, in which this
            // timer must tick again to answer it.
            QMetaObject::invokeMethod(login->login_button(), &QPushButton::click, Qt::QueuedConnection);
        });
        user.start();
        std::atomic<bool> done{false};
        QJsonValue answer;
        std::thread worker([&] {
            answer = servcon::get_jsondata("patientnum", "1001");
            done = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(done.load(), 20000);
        worker.join();
        user.stop();
        road::warn_on_messages();
        QCOMPARE(held, (QStringList{"Es sind noch ungespeicherte Eingaben von arzt offen. Kalvoria kann erst beendet "
                                    "werden, wenn arzt sich angemeldet und sie gespeichert oder verworfen hat.",
                                    "Es sind noch ungespeicherte Eingaben von arzt offen. Bitte melden Sie sich als arzt "
                                    "an, um sie zu speichern oder zu verwerfen. Danach kann sich eine andere Person "
                                    "anmelden."}));
        // One login, arzt's: none was sent for krueger.
        QCOMPARE(demo.requestsTo("POST", "/login").size(), logins + 1);
        QVERIFY(!answer.toObject().isEmpty()); // the same person: the request went on
        QVERIFY(asked.isEmpty());
        QCOMPARE(window, first.data());
        QCOMPARE(config::user().value("username").toString(), QStringLiteral("arzt"));
        QVERIFY(editor && editor->isVisible());
        QCOMPARE(qobject_cast<QLineEdit*>(editor->field("phone"))->text(), QString("07661 123123"));
        delete editor.data();
    }

    // Each window a user types into holds a re-login as another person
    // (nothing asked of krueger, no login sent for them); arzt logs in and
    // finds the text; "Beenden" then asks, and "Weiter bearbeiten" keeps the
    // program and the text.
    void typedInputOfEachWindowWaits_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("Neuer Termin") << "booking";
        QTest::newRow("E-Mail verfassen") << "compose";
        QTest::newRow("E-Mail senden") << "email";
        QTest::newRow("Interne Mail") << "mail";
        QTest::newRow("SMS") << "sms";
        QTest::newRow("Diktieren") << "letter";
    }

    void typedInputOfEachWindowWaits()
    {
        QFETCH(QString, kind);
        const Typed typed = typed_into(kind);
        QVERIFY(typed.window);
        const QString words = QStringLiteral("Bitte Befund mitbringen");
        QCOMPARE(typed.text(), words);
        QPointer<MainWindow> first(window);
        QStringList asked;
        msg::set_hook([&asked](const msg::Request& r) {
            asked << r.text;
            return QMessageBox::Cancel; // "Weiter bearbeiten"
        });
        const int logins = demo.requestsTo("POST", "/login").size();
        QJsonValue answer;
        const QStringList held = relogin_by_krueger_then_arzt(&answer);
        QCOMPARE(held, QStringList{"Es sind noch ungespeicherte Eingaben von arzt offen. Bitte melden Sie sich als "
                                   "arzt an, um sie zu speichern oder zu verwerfen. Danach kann sich eine andere "
                                   "Person anmelden."});
        QCOMPARE(demo.requestsTo("POST", "/login").size(), logins + 1);
        QVERIFY(!answer.toObject().isEmpty());
        QVERIFY(asked.isEmpty());
        QCOMPARE(window, first.data());
        QCOMPARE(config::user().value("username").toString(), QStringLiteral("arzt"));
        QVERIFY(typed.window && typed.window->isVisible());
        QCOMPARE(typed.text(), words);

        // "Beenden", confirmed on the card: the window asks, the user keeps editing.
        QList<int> exits;
        session::set_exit_handler([&exits](int code) { exits << code; });
        QAction* quit = menu_action("&Programm", "&Beenden");
        QVERIFY(quit);
        QTimer card;
        card.setInterval(20);
        connect(&card, &QTimer::timeout, this, [] {
            if (auto* d = road::top_level<QuitDialog>())
                d->quit_button()->click();
        });
        card.start();
        quit->trigger();
        card.stop();
        QCOMPARE(asked, QStringList{"Die Änderungen sind noch nicht gespeichert."});
        QVERIFY(exits.isEmpty());
        QVERIFY(window && window->isVisible());
        QVERIFY(typed.window && typed.window->isVisible());
        QCOMPARE(typed.text(), words);

        // "Verwerfen" closes the window; the letter (in the main window,
        // whose close would end the program) is emptied as after its PDF.
        msg::set_hook([](const msg::Request&) { return QMessageBox::Discard; });
        if (typed.window != window) {
            QVERIFY(typed.window->close());
            delete typed.window.data();
        } else {
            TextEditorWidget* letter = window->findChild<SpeechTabUI*>()->textfield;
            letter->editor->clear();
            letter->editor->document()->setModified(false);
        }
        road::warn_on_messages();
        session::set_exit_handler([](int code) { qWarning() << "the program would end with" << code; });
    }

    // The server forgot the session; on the re-login dialog someone else logs
    // in. The window is built anew for them: their name, their menus and
    // tabs, every tab read anew; the request that met the 401 is not sent
    // again in the new person's name.
    void anotherPersonOnTheRelogin()
    {
        // krueger may not see the settings nor the calendar.
        demo.on("GET", "settings/permissions/me", [this](const test::RecordedRequest& req) {
                const QString who = demo.authorizedUser(req);
                QJsonObject tree;
                if (who == "krueger")
                    tree = QJsonObject{{"menu", QJsonObject{{"programm", QJsonObject{{"einstellungen", false}}}}},
                                       {"tabs", QJsonObject{{"kalender", false}}}};
                return test::Reply::json(QJsonObject{{"username", who}, {"permissions", tree}});
            })
            .requireAuth();
        show_tab(keys::tab::kDashboard);
        QTRY_VERIFY(window->tab_object(keys::tab::kDashboard));
        QPointer<MainWindow> first(window);
        QPointer<QWidget> first_dashboard(window->tab_object(keys::tab::kDashboard));
        QCOMPARE(window->user_label_text(), QStringLiteral("Dr. med. Thomas Berger"));
        QVERIFY(menu_entries("&Programm").contains("&Einstellungen"));
        QVERIFY(tab_titles().contains("Kalender"));

        // No silent renewal: the credentials the server knew are gone.
        config::set_session_credentials(QString(), QString());
        demo.expireTokens();
        int filled = 0;
        QTimer user;
        user.setInterval(20);
        connect(&user, &QTimer::timeout, this, [&] {
            auto* login = road::top_level<Login>();
            if (!login || filled || login->signing_in())
                return;
            ++filled;
            login->username_edit()->setText("krueger");
            login->password_edit()->setText("pw");
            login->remember_box()->setChecked(false);
            login->login_button()->click();
        });
        user.start();
        const int reads_before = demo.requestsTo("GET", "/patientnum/1002").size();
        std::atomic<bool> done{false};
        QJsonValue answer;
        std::thread worker([&] {
            answer = servcon::get_jsondata("patientnum", "1002");
            done = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(done.load(), 20000);
        worker.join();
        user.stop();
        QCOMPARE(filled, 1);
        QVERIFY(answer.toObject().isEmpty());
        QCOMPARE(demo.requestsTo("GET", "/patientnum/1002").size(), reads_before + 1);

        QTRY_VERIFY_WITH_TIMEOUT(window != first.data() && window, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!first, 10000);
        QVERIFY(!first_dashboard);
        QVERIFY(window->isVisible());
        QCOMPARE(config::user().value("username").toString(), QStringLiteral("krueger"));
        QCOMPARE(window->user_label_text(), QStringLiteral("Dr. med. Sabine Krüger"));
        QVERIFY(!menu_entries("&Programm").contains("&Einstellungen"));
        QVERIFY(!tab_titles().contains("Kalender"));
        QTRY_VERIFY_WITH_TIMEOUT(window->tab_object(keys::tab::kDashboard), 10000);
        // Nothing of the one before on screen: one main window, no other window.
        QStringList shown;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && w != window)
                shown << w->metaObject()->className() + QStringLiteral(" ") + w->windowTitle();
        QVERIFY2(shown.isEmpty(), qPrintable(shown.join(", ")));

        // The status bar service speaks through the new window.
        using StatusSink = std::function<void(const QString&)>;
        auto sink = Registry::instance().service<StatusSink>(keys::service::kStatusMessage);
        QVERIFY(sink);
        (*sink)(QStringLiteral("Probe"));
        QCOMPARE(window->statusBar()->currentMessage(), QStringLiteral("Probe"));
    }
};

QTEST_MAIN(TestRoadSession)
#include "test_road_session.moc"
