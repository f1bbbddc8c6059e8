// Opening the form editor and the letterhead designer while one of their
// reads comes later than the client's time-out, or trickles in one byte at a
// time, in the assembled client against the demo. Each row: the window is
// there at once with "Wird geladen …" and "Speichern" off while the read it
// needs runs, the event loop never stalls, the window ends with its content
// or a German reason, and once the demo answers again "Erneut laden" fills it.

#include "tests/app/road/road_fixture.h"

#include "core/net/servcon.h"
#include "core/registry_keys.h"
#include "core/ui/dialogs.h"
#include "core/ui/load_slot.h"
#include "forms/designer/briefpapier_designer.h"
#include "forms/editor/form_editor.h"
#include "forms/letter/speech_tab.h"
#include "forms/letter/texteditor.h"
#include "forms/letterhead/briefpapier.h"
#include "forms/list/form_builder.h"
#include "forms/look/branding.h"
#include "forms/model/praxis_details.h"
#include "tests/support/loop_probe.h"
#include "tools/demo_server/demo_writeseam.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QThread>
#include <QToolButton>

#include <algorithm>
#include <atomic>

using namespace quendal;

namespace {

// The client gives up on a read after this long; the demo answers later.
constexpr int kClientTimeoutMs = 3000;
constexpr int kLateSeconds = 6;
// A window opens well within the time-out: a read made before it shows
// would hold it for the whole time-out.
constexpr int kOpensWithinMs = 2500;
constexpr int kLongestStallMs = 200;
// The window has its content or its reason by then.
constexpr int kDeadlineMs = 40000;
// A trickling answer ends when its last byte is there (the request layer
// waits while bytes come): watched this long, the window answering all along.
constexpr int kTrickleWatchMs = 5000;

// The longest time the event loop did not come round, from start() on,
// beyond what the machine itself explains: a timer on a thread of its own
// runs beside it, and its longest gap (a busy machine's scheduling) is taken
// off. A read on the GUI thread holds the loop for the client's whole
// time-out or the whole trickle, which no busy machine explains.
struct StallProbe {
    test::LoopProbe loop;
    QTimer timer;
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 gui_longest = 0;
    QThread beside;
    QTimer* beside_timer = nullptr;
    std::atomic<qint64> beside_last{0};
    std::atomic<qint64> beside_longest{0};

    StallProbe()
    {
        clock.start();
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            const qint64 now = clock.elapsed();
            gui_longest = std::max(gui_longest, now - last);
            last = now;
        });
        beside.start();
        beside_timer = new QTimer;
        beside_timer->setInterval(10);
        beside_timer->moveToThread(&beside);
        QObject::connect(beside_timer, &QTimer::timeout, beside_timer, [this] {
            const qint64 now = clock.elapsed();
            beside_longest = std::max(beside_longest.load(), now - beside_last.load());
            beside_last = now;
        });
    }
    ~StallProbe()
    {
        QMetaObject::invokeMethod(beside_timer, [this] { delete beside_timer; }, Qt::BlockingQueuedConnection);
        beside.quit();
        beside.wait();
    }
    void start()
    {
        QMetaObject::invokeMethod(beside_timer, [this] {
            beside_last = clock.elapsed();
            beside_longest = 0;
            beside_timer->start();
        }, Qt::BlockingQueuedConnection);
        last = clock.elapsed();
        gui_longest = 0;
        timer.start();
    }
    qint64 longest() const { return std::max<qint64>(0, gui_longest - beside_longest.load()); }
    QString said() const
    {
        return QStringLiteral("%1 ms stall (event loop %2 ms, a thread beside it %3 ms)")
            .arg(longest())
            .arg(gui_longest)
            .arg(beside_longest.load());
    }
};

QString mode_name(int mode)
{
    return mode == int(demo::LateMode::Trickle) ? QStringLiteral("trickling") : QStringLiteral("late");
}

void forget_cached_reads()
{
    forms::reset_praxis_branding();
    forms::reset_praxis_values();
    briefpapier::cache_leeren();
}

} // namespace

class TestRoadSlowReadsForms : public road::RoadFixture {
    Q_OBJECT

    forms::FormBuilder* form_list()
    {
        auto* button = window->findChild<QToolButton*>("toolbar.formular");
        if (!button)
            return nullptr;
        button->click();
        forms::FormularTab* tab = nullptr;
        if (!QTest::qWaitFor([&] { return (tab = road::top_level<forms::FormularTab>()) != nullptr; }, 5000))
            return nullptr;
        forms::FormBuilder* list = tab->builder();
        if (!QTest::qWaitFor([list] { return !list->cards().isEmpty(); }, 10000))
            return nullptr;
        return list;
    }

private Q_SLOTS:
    void initTestCase()
    {
        start();
        set_interval_override("servcon.TIMEOUT_CAP", kClientTimeoutMs);
    }
    void cleanupTestCase()
    {
        demo::clearLateAnswers(demo);
        stop();
    }
    void cleanup()
    {
        demo::clearLateAnswers(demo);
        dialogs::set_modal_hook(nullptr);
        road::warn_on_messages();
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* editor = qobject_cast<forms::FormEditorWindow*>(w))
                editor->close();
    }

    // "✎" on a card of "Meine Formulare" while one of the editor's reads is slow.
    void formEditor_data()
    {
        QTest::addColumn<QString>("route");
        QTest::addColumn<int>("mode");
        for (const char* route : {"forms/branding", "forms/presets", "forms/categories", "forms/praxis-angaben",
                                  "settings/praxis/1"})
            for (const demo::LateMode mode : {demo::LateMode::Late, demo::LateMode::Trickle})
                QTest::addRow("%s, %s", route, qPrintable(mode_name(int(mode)))) << QString(route) << int(mode);
    }
    void formEditor()
    {
        QFETCH(QString, route);
        QFETCH(int, mode);
        forms::FormBuilder* list = form_list();
        QVERIFY(list);
        const QString practice_primary =
            forms::valid_color(servcon::get_jsondata("forms/branding", QString()).toObject().value("primary_color"));
        forget_cached_reads();
        QVERIFY(demo::setLateAnswers(demo, "GET " + route, demo::LateMode(mode), kLateSeconds));

        StallProbe probe;
        QSignalSpy opened(list, &forms::FormBuilder::editor_opened);
        QToolButton* edit = list->cards().first()->findChild<QToolButton*>("edit_form");
        QVERIFY(edit);
        QElapsedTimer since;
        since.start();
        edit->click();
        QCOMPARE(opened.size(), 1);
        QVERIFY2(since.elapsed() < kOpensWithinMs, qPrintable(QString::number(since.elapsed()) + " ms to open"));
        QPointer<forms::FormEditorWindow> editor =
            qobject_cast<forms::FormEditorWindow*>(opened.at(0).at(0).value<QWidget*>());
        QVERIFY(editor);
        probe.start();
        auto* save = editor->findChild<QPushButton*>("save_button");
        const bool look_route = route == "forms/branding";
        if (look_route) {
            QCOMPARE(editor->look_slot()->state(), LoadSlot::State::Loading);
            QCOMPARE(editor->look_slot()->text(), LoadSlot::loading_text());
            QVERIFY(!save->isEnabled()); // the look it saves with is not there yet
        }

        const bool trickle = mode == int(demo::LateMode::Trickle);
        const bool ended = QTest::qWaitFor([&] { return !editor->loading(); }, trickle ? kTrickleWatchMs : kDeadlineMs);
        QVERIFY2(probe.longest() <= kLongestStallMs, qPrintable(probe.said()));
        if (trickle && !ended) {
            // Still trickling: the window answers, and goes when the user closes it.
            QVERIFY(!look_route || !save->isEnabled());
            editor->close();
            QTRY_VERIFY_WITH_TIMEOUT(editor.isNull(), 5000);
            return;
        }
        QVERIFY2(ended, "still loading");
        QVERIFY(save->isEnabled());
        auto* presets = editor->findChild<QListWidget*>("presets");
        if (look_route && !trickle) {
            // No answer in time: said where the look is shown, not silently the standard colours.
            QCOMPARE(editor->look_slot()->state(), LoadSlot::State::Failed);
            QVERIFY2(editor->look_slot()->text().startsWith("Die Gestaltung der Praxis konnte nicht geladen werden"),
                     qPrintable(editor->look_slot()->text()));
        } else if (route == "forms/presets" && !trickle) {
            QVERIFY2(presets->item(0)->text().startsWith("⚠️"), qPrintable(presets->item(0)->text()));
        } else if (!look_route) {
            QCOMPARE(editor->look_slot()->state(), LoadSlot::State::Done);
        }

        // The demo answers again: the read asked once more fills the window.
        demo::clearLateAnswers(demo);
        if (look_route && editor->look_slot()->state() == LoadSlot::State::Failed) {
            editor->look_slot()->retry_button()->click();
            QVERIFY(!save->isEnabled());
            QVERIFY(QTest::qWaitFor([&] { return !editor->loading(); }, kDeadlineMs));
        }
        if (look_route) {
            QCOMPARE(editor->look_slot()->state(), LoadSlot::State::Done);
            auto* head = editor->findChild<QFrame*>("sheet_head");
            QVERIFY(head);
            QVERIFY(!practice_primary.isEmpty());
            QVERIFY2(head->styleSheet().contains(practice_primary), qPrintable(head->styleSheet()));
        } else if (route == "forms/presets") {
            QToolButton* reload = nullptr;
            for (QToolButton* b : editor->findChildren<QToolButton*>())
                if (b->toolTip() == "Bausteine neu laden")
                    reload = b;
            QVERIFY(reload);
            reload->click();
            QVERIFY(QTest::qWaitFor([&] { return !editor->loading(); }, kDeadlineMs));
            QVERIFY(!presets->item(0)->text().startsWith("⚠️"));
        }
        editor->close();
    }

    // "Briefpapier-Designer" in "Diktieren" while its letterhead or the
    // practice data are slow.
    void letterheadDesigner_data()
    {
        QTest::addColumn<QString>("route");
        QTest::addColumn<int>("mode");
        for (const char* route : {"letterhead", "settings/praxis/1"})
            for (const demo::LateMode mode : {demo::LateMode::Late, demo::LateMode::Trickle})
                QTest::addRow("%s, %s", route, qPrintable(mode_name(int(mode)))) << QString(route) << int(mode);
    }
    void letterheadDesigner()
    {
        QFETCH(QString, route);
        QFETCH(int, mode);
        show_tab(keys::tab::kSpeech);
        SpeechTabUI* tab = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((tab = qobject_cast<SpeechTabUI*>(window->tab_object(keys::tab::kSpeech))) != nullptr,
                                 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!tab->textfield->briefkopf_laedt(), kDeadlineMs);
        forget_cached_reads();
        QVERIFY(demo::setLateAnswers(demo, "GET " + route, demo::LateMode(mode), kLateSeconds));

        StallProbe probe;
        QElapsedTimer since;
        QString why = "the designer did not open";
        dialogs::set_modal_hook([&](QDialog* d) -> int {
            auto* designer = qobject_cast<BriefpapierDesignerDialog*>(d);
            if (!designer)
                return QDialog::Rejected;
            auto stopped = [&why](const QString& at) {
                why = at;
                return int(QDialog::Rejected);
            };
            const qint64 open_ms = since.elapsed();
            probe.start();
            auto* save = designer->findChild<QPushButton*>("speichern");
            const bool letterhead = route == "letterhead";
            if (open_ms >= kOpensWithinMs)
                return stopped(QString("%1 ms to open").arg(open_ms));
            if (!designer->laedt() || (letterhead && save->isEnabled()))
                return stopped("not loading at opening, or \"Speichern\" on");
            if (letterhead && designer->lade_platz->text() != LoadSlot::loading_text())
                return stopped("slot: " + designer->lade_platz->text());
            const bool trickle = mode == int(demo::LateMode::Trickle);
            const bool ended =
                QTest::qWaitFor([designer] { return !designer->laedt(); }, trickle ? kTrickleWatchMs : kDeadlineMs);
            if (probe.longest() > kLongestStallMs)
                return stopped(probe.said());
            if (trickle && !ended) {
                // Still trickling: "Speichern" waits, "Abbrechen" closes the designer.
                if (letterhead && save->isEnabled())
                    return stopped("\"Speichern\" on while the letterhead trickles");
                why.clear();
                return int(QDialog::Rejected);
            }
            if (!ended)
                return stopped("still loading");
            if (!save->isEnabled())
                return stopped("\"Speichern\" off after the read");
            demo::clearLateAnswers(demo);
            if (letterhead && !trickle) {
                if (designer->lade_platz->state() != LoadSlot::State::Failed
                    || !designer->lade_platz->text().startsWith("Das Briefpapier der Praxis konnte nicht geladen werden"))
                    return stopped("slot after the time-out: " + designer->lade_platz->text());
                designer->lade_platz->retry_button()->click();
                if (!QTest::qWaitFor([designer] { return !designer->laedt(); }, kDeadlineMs)
                    || designer->lade_platz->state() != LoadSlot::State::Done)
                    return stopped("slot after \"Erneut laden\": " + designer->lade_platz->text());
                if (!designer->quelle->text().contains("(Server)"))
                    return stopped("source line: " + designer->quelle->text());
            } else if (designer->vorlagen_liste->count() == 0 || !designer->vorlagen_liste->isEnabled()) {
                return stopped("no templates");
            }
            why.clear();
            return int(QDialog::Rejected);
        });
        since.start();
        tab->textfield->aktion("Briefpapier-Designer")->trigger();
        dialogs::set_modal_hook(nullptr);
        QVERIFY2(why.isEmpty(), qPrintable(why));
    }
};

QTEST_MAIN(TestRoadSlowReadsForms)
#include "test_road_slow_reads_forms.moc"
