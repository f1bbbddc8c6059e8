/*
 * Exercises the widget registry, the message functions, the status text and the named intervals.
 * They share settings that hold for the whole process: the registered factories and services, the
 * message hook, the clock and the interval overrides. The registry is emptied by cleanup() after
 * each test, while the other settings are put back inside the test that changes them, because the
 * slots run one after another in the same process.
 */
#include "core/clock.h"
#include "core/messages.h"
#include "core/registry.h"

#include <QLabel>
#include <QTest>
#include <QTimer>

using namespace quendal;

class TestRegistry : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void cleanup() { Registry::instance().clear(); }

    // A name without a factory still gives a usable widget: it is named kPlaceholderName, carries
    // the requested name as its title and hangs under the given parent. After add() the same call
    // goes to the factory.
    void placeholderUntilRegistered()
    {
        QWidget host;
        QWidget* w = Registry::instance().create(Host::Tab, "Kalender", &host);
        QCOMPARE(w->objectName(), QString(kPlaceholderName));
        QCOMPARE(w->windowTitle(), QString("Kalender"));
        QCOMPARE(w->parentWidget(), &host);

        Registry::instance().add(Host::Tab, "Kalender", [](QWidget* parent, const QVariantMap& args) {
            auto* l = new QLabel(args.value("text").toString(), parent);
            l->setObjectName("calendar");
            return l;
        });
        QVERIFY(Registry::instance().has(Host::Tab, "Kalender"));
        QVERIFY(!Registry::instance().has(Host::PatientPage, "Kalender")); // kinds are separate
        QWidget* real = Registry::instance().create(Host::Tab, "Kalender", &host, {{"text", "Woche"}});
        QCOMPARE(real->objectName(), QString("calendar"));
        QCOMPARE(qobject_cast<QLabel*>(real)->text(), QString("Woche"));
    }

    // A service is found by name and type together. The result is pointer-like, so callers test it
    // before they dereference it, as an unknown name or another type gives an empty one.
    void services()
    {
        using Check = std::function<QString(QString)>;
        QVERIFY(!Registry::instance().service<Check>("update_check"));
        Registry::instance().set_service<Check>("update_check", [](QString c) { return c + "!"; });
        QCOMPARE((*Registry::instance().service<Check>("update_check"))("stable"), QString("stable!"));
        QVERIFY(!Registry::instance().service<int>("update_check")); // wrong type is not handed out
    }

    void messageHookRecordsAndAnswers()
    {
        QList<msg::Request> seen;
        // The hook's return value stands for the button pressed, so no box opens. Yes for a
        // question is what makes ask() return true.
        msg::set_hook([&](const msg::Request& r) {
            seen << r;
            return r.kind == msg::Kind::Question ? QMessageBox::Yes : QMessageBox::Ok;
        });
        msg::error(nullptr, "<b>Server</b> sagt nein");
        msg::warning(nullptr, "w");
        msg::info(nullptr, "i");
        QVERIFY(msg::ask(nullptr, "Beenden", "Wirklich beenden?"));
        // The hook holds a reference to the local list, so it has to go before the list does.
        msg::set_hook({});
        QCOMPARE(seen.size(), 4);
        QCOMPARE(seen[0].title, QString("Fehler"));
        QCOMPARE(seen[0].text, QString("<b>Server</b> sagt nein"));
        QCOMPARE(seen[0].kind, msg::Kind::Critical);
        QCOMPARE(seen[1].title, QString("Warnung"));
        QCOMPARE(seen[2].title, QString("Hinweis"));
        QCOMPARE(seen[3].buttons, QMessageBox::Yes | QMessageBox::No);
    }

    void realBoxShowsOutsideTextAsPlainText()
    {
        // Queued before the call below, because question() blocks in its own event loop. The timer
        // fires inside that loop, when the box is the active modal widget.
        QTimer::singleShot(0, [] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            QVERIFY(box);
            QCOMPARE(box->textFormat(), Qt::PlainText);
            QTest::keyClick(box, Qt::Key_Escape);
        });
        QCOMPARE(msg::question(nullptr, "Frage", "<i>x</i>"), QMessageBox::No); // escape button
    }

    void statusPrefixAndIntervals()
    {
        FixedClock fixed(QDateTime(QDate(2026, 12, 15), QTime(9, 5, 3)));
        // The clock is kept by address, so it is taken out again below, before the local object
        // ends.
        set_clock(&fixed);
        QCOMPARE(status_message("Gespeichert"), QString("09:05:03 - Gespeichert"));
        // A text that brings its own separator shows it once.
        QCOMPARE(status_message(" - Serververbindung unterbrochen!"), QString("09:05:03 - Serververbindung unterbrochen!"));
        QCOMPARE(status_message("- Auto-Scan Service gestartet"), QString("09:05:03 - Auto-Scan Service gestartet"));
        // A leading dash counts as a separator only with a blank after it; here a digit follows,
        // so the minus sign stays.
        QCOMPARE(status_message("-5 °C"), QString("09:05:03 - -5 °C"));
        set_clock(nullptr);
        QCOMPARE(interval_ms("poll", 3000), 3000);
        // The override wins over the caller's default of 3000 until the overrides are cleared.
        set_interval_override("poll", 10);
        QCOMPARE(interval_ms("poll", 3000), 10);
        clear_interval_overrides();
        QCOMPARE(interval_ms("poll", 3000), 3000);
    }
};

QTEST_MAIN(TestRegistry)
#include "test_registry.moc"
