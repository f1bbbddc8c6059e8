// Windows of the assembled client opened and closed again and again, as a
// working day does: once a window is closed, the widgets it made are gone.
// A window made anew at every opening and never freed (no parent, or the
// main window as parent, and no delete on close) grows the client by its
// whole widget tree each time.

#include "tests/app/road/road_fixture.h"

#include "core/registry_keys.h"
#include "core/ui/dialogs.h"

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QSet>
#include <QTest>
#include <QTimer>

#include <functional>

using namespace quendal;

namespace {

struct Road {
    QString name;
    std::function<void(MainWindow*)> open;
};

// How often each road is walked after its first walk. The first one may
// fill caches and make lasting helpers (a tool tip, a completer's popup).
constexpr int kRounds = 4;

} // namespace

class TestRoadWindowLifetime : public road::RoadFixture {
    Q_OBJECT

    QList<Road> roads;

    static QList<Road> table()
    {
        const auto menu = [](const char* text) {
            return [text](MainWindow* w) {
                QAction* a = road::menu_action(w, QString::fromUtf8(text));
                QVERIFY2(a, text);
                a->trigger();
            };
        };
        return {
            {"Adressbuch", menu("&Adressbuch")},
            {"Kontakt hinzufügen", menu("&Kontakt hinzufügen")},
            {"SMS", [](MainWindow* w) { w->open_sms(QStringLiteral("0170 1234567")); }},
            {"E-Mail an Patient", [](MainWindow* w) { w->open_email_send(QStringLiteral("patient@example.invalid")); }},
            {"Interne Mail", [](MainWindow* w) { w->open_mailsend(); }},
            {"Dokumente durchsuchen", menu("&Dokumente durchsuchen")},
            {"Patient exportieren", menu("&Patient exportieren")},
            {"Formulare", menu("&Formular auswählen")},
            {"Hausbesuchsliste", menu("&Hausbesuchsliste öffnen")},
            {"Patient", [](MainWindow* w) { w->open_patient(QStringLiteral("1001")); }},
            {"Einstellungen", menu("&Einstellungen")},
            {"Fehler melden", menu("&Fehler melden...")},
        };
    }

    // Every window the road opened, closed as its user would: a modal one
    // rejected (it runs its own loop, so it is closed from a timer while it
    // is up), the others by their close button.
    void walk(const Road& road)
    {
        const QSet<QWidget*> before = visible_windows();
        QTimer closer;
        closer.setInterval(50);
        connect(&closer, &QTimer::timeout, this, [&] {
            if (auto* modal = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
                modal->reject();
        });
        closer.start();
        road.open(window);
        closer.stop();
        // Windows that open a moment later (after their first read).
        QTest::qWait(200);
        road::close_top_levels([&](QWidget* w) { return w != window && w->isVisible() && !before.contains(w); });
        settle();
    }

    QSet<QWidget*> visible_windows() const
    {
        QSet<QWidget*> out;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible())
                out.insert(w);
        return out;
    }

    // Deletes that the closing started have run, and the answers of the
    // reads it started have come (the client's own long-running threads,
    // the connection monitor among them, never let the keeper be idle).
    static void settle()
    {
        for (int i = 0; i < 4; ++i) {
            QTest::qWait(150);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QCoreApplication::processEvents();
        }
    }

    // Live widgets by class, for the failure message.
    static QMap<QString, int> census()
    {
        QMap<QString, int> out;
        for (QWidget* w : QApplication::allWidgets())
            ++out[QString::fromLatin1(w->metaObject()->className())];
        return out;
    }

    static QString growth(const QMap<QString, int>& from, const QMap<QString, int>& to)
    {
        QStringList grew;
        for (auto it = to.cbegin(); it != to.cend(); ++it)
            if (const int d = it.value() - from.value(it.key()); d > 0)
                grew << QStringLiteral("%1 +%2").arg(it.key()).arg(d);
        grew.sort();
        return grew.mid(0, 12).join(QStringLiteral(", "));
    }

private Q_SLOTS:
    void initTestCase()
    {
        start();
        login_as("mfa");
        dialogs::set_modal_hook([](QDialog*) { return int(QDialog::Rejected); });
        roads = table();
        // The tabs built after login (the dashboard, the chat with its
        // history) finish before the first count.
        QTest::qWait(3000);
        settle();
    }
    void cleanupTestCase()
    {
        dialogs::set_modal_hook(nullptr);
        stop();
    }

    void closedWindowsAreFreed_data()
    {
        QTest::addColumn<int>("index");
        for (int i = 0; i < table().size(); ++i)
            QTest::newRow(qPrintable(table().at(i).name)) << i;
    }
    void closedWindowsAreFreed()
    {
        QFETCH(int, index);
        const Road& road = roads.at(index);
        walk(road);
        if (QTest::currentTestFailed())
            return;
        const QMap<QString, int> first = census();
        const int live = QApplication::allWidgets().size();
        for (int i = 0; i < kRounds; ++i) {
            walk(road);
            if (QTest::currentTestFailed())
                return;
        }
        const int after = QApplication::allWidgets().size();
        QVERIFY2(after <= live, qPrintable(QStringLiteral("%1 more live widgets after %2 more openings: %3")
                                               .arg(after - live)
                                               .arg(kRounds)
                                               .arg(growth(first, census()))));
    }
};

QTEST_MAIN(TestRoadWindowLifetime)
#include "test_road_window_lifetime.moc"
