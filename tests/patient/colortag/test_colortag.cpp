/*
 * Tests the color tag helpers and widgets against a fake server. Tests that need the network
 * register canned replies for the color-tags routes, call the code under test, then check what it
 * shows or returns and, for some, which request reached the server. The server and the three
 * sample tags are shared, and init() clears routes, log and config before each test and data row,
 * so request counts start at zero. Assigning and the click on the button finish later, so those
 * tests wait on signal spies.
 */
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/net/servcon.h"
#include "patient/colortag/colortag.h"
#include "tests/support/fakeserver.h"

#include <QAction>
#include <QJsonArray>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QSignalSpy>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::Reply;

// addColumn<Reply>() and QFETCH in bulkReadFailures pass the reply through a QVariant, which needs
// this registration.
Q_DECLARE_METATYPE(quendal::test::Reply)

namespace {

// Builds a tag object as the server would send it. A null icon, the default, leaves the key out,
// while an empty string is kept, so both "no icon" and "empty icon" can be tested.
QJsonObject tag(int id, const QString& name, const QJsonValue& color, const QJsonValue& icon = QJsonValue())
{
    QJsonObject t{{"id", id}, {"name", name}, {"color", color}};
    if (!icon.isUndefined() && !icon.isNull())
        t.insert("icon", icon);
    return t;
}

// Returns only the actions that carry data, so the list indexes in the tests are not shifted by
// separators or other plain items.
QList<QAction*> entries(QMenu* menu)
{
    QList<QAction*> list;
    for (QAction* a : menu->actions())
        if (a->data().isValid())
            list.append(a);
    return list;
}

} // namespace

class TestColorTag : public QObject {
    Q_OBJECT

    FakeServer server;
    // The order matters, as tests address tags by index. The three cover an icon, a missing icon
    // with "&" in the name, and an empty icon with a color that is not a hex value.
    const QJsonArray tags{tag(1, "Dringend", "#dc2626", "🔥"), tag(2, "Labor & Befund", "#00aa00"),
                          tag(3, "Privat", "red", "")};

private Q_SLOTS:
    // If the server does not start, QVERIFY2 fails here and Qt Test runs none of the test
    // functions.
    void initTestCase()
    {
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        set_secret_store(std::make_shared<MemorySecretStore>());
    }

    // The config is reset before base_url is written, so the address of the fake server is still
    // in place when the test starts.
    void init()
    {
        config::reset_for_tests();
        servcon::invalidate_cache();
        config::update_config({{"base_url", server.baseUrl()}});
        server.resetRoutes();
        server.clearLog();
    }

    // Only "#" followed by exactly six hex digits passes, with its letter case kept. Everything
    // else, whatever its JSON type, becomes the gray #888888.
    void safeColor_data()
    {
        QTest::addColumn<QJsonValue>("color");
        QTest::addColumn<QString>("shown");
        QTest::newRow("valid") << QJsonValue("#a1B2c3") << "#a1B2c3";
        QTest::newRow("name") << QJsonValue("red") << "#888888";
        QTest::newRow("short form") << QJsonValue("#fff") << "#888888";
        QTest::newRow("not hex") << QJsonValue("#12345g") << "#888888";
        // Catches a pattern that ends in "$", which may also match just before a final newline.
        QTest::newRow("final newline") << QJsonValue("#123456\n") << "#888888";
        QTest::newRow("style injection") << QJsonValue("#123456; background: url(x)") << "#888888";
        QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << "#888888";
        QTest::newRow("number") << QJsonValue(123456) << "#888888";
    }
    void safeColor()
    {
        QFETCH(QJsonValue, color);
        QFETCH(QString, shown);
        QCOMPARE(colortag::safe_color(color), shown);
    }

    void badgeShowsTagPlainly()
    {
        // The name holds markup and the color is no hex value, so this one badge checks both the
        // escaping and the gray fallback.
        ColorTagBadge compact(tag(5, "<b>Wichtig</b>", "javascript:red"), true);
        QCOMPARE(compact.text(), QString("●"));
        QCOMPARE(compact.textFormat(), Qt::PlainText);
        QVERIFY(compact.styleSheet().contains("#888888"));
        QVERIFY(!compact.toolTip().contains("<b>")); // escaped before it enters the rich tool tip
        QVERIFY(compact.toolTip().contains("&lt;b&gt;Wichtig"));

        ColorTagBadge full(tag(1, "Dringend", "#dc2626", "🔥"), false);
        QCOMPARE(full.text(), QString("🔥 Dringend"));
        QVERIFY(full.styleSheet().contains("border: 1px solid #dc2626"));
        QSignalSpy clicked(&full, &ColorTagBadge::clicked);
        // The signal carries the whole tag object, and first().first() is the first argument of
        // the first emission.
        QTest::mouseClick(&full, Qt::LeftButton);
        QCOMPARE(clicked.count(), 1);
        QCOMPARE(clicked.first().first().toJsonObject().value("id").toInt(), 1);

        ColorTagDisplay row("note", 4);
        row.set_tags(tags);
        QCOMPARE(row.badges().size(), 3);
        // A second call replaces the badges: one remains, not four.
        row.set_tags(QJsonArray{tags[0]});
        QCOMPARE(row.badges().size(), 1);
    }

    void bulkRead()
    {
        // Nothing to ask: no request at all.
        QVERIFY(colortag::load_color_tags_for_items("patfile", {}).isEmpty());
        QCOMPARE(server.requestCount(), 0);

        // Only "17" is usable here: "x" is no number and the value of "18" is a string.
        server.on("POST", "color-tags/items/bulk",
                  Reply::json(QJsonObject{{"17", QJsonArray{tags[0], tags[1]}}, {"x", QJsonArray{tags[0]}},
                                          {"18", "kaputt"}}));
        const QHash<int, QJsonArray> map = colortag::load_color_tags_for_items("patfile", {17, 18, 19});
        QCOMPARE(map.value(17).size(), 2);
        QVERIFY(!map.contains(18)); // not a list
        QVERIFY(!map.contains(19)); // missing means no tags
        // A size of 1 also shows that "x" was dropped and not stored under 0, which is what a
        // failed toInt() returns.
        QCOMPARE(map.size(), 1);
        const QJsonObject body = server.lastRequest().jsonObject();
        QCOMPARE(body.value("item_type").toString(), QString("patfile"));
        QCOMPARE(body.value("item_ids").toArray(), (QJsonArray{17, 18, 19}));
    }

    void bulkReadFailures_data()
    {
        QTest::addColumn<Reply>("reply");
        // The body is a valid answer for item 17, so the row passes only if the status 500 is
        // enough to discard it.
        QTest::newRow("server error") << Reply::json(QJsonObject{{"17", QJsonArray{tag(1, "a", "#000000")}}}, 500);
        QTest::newRow("list instead of object") << Reply::json(QJsonArray{1, 2});
        QTest::newRow("no JSON") << Reply::text("<html>");
        QTest::newRow("no answer") << Reply::dropConnection();
    }
    // Every failure yields an empty hash, which a caller cannot tell from items without tags.
    void bulkReadFailures()
    {
        QFETCH(Reply, reply);
        server.on("POST", "color-tags/items/bulk", reply);
        QVERIFY(colortag::load_color_tags_for_items("email", {17}).isEmpty());
    }

    void assignMenuMarksAndToggles()
    {
        server.on("GET", "color-tags", Reply::json(tags));
        server.on("POST", "color-tags/remove", Reply::json(QJsonObject{{"ok", true}}));
        // Assigning is refused while removing works, so the two triggers below end in different
        // signals.
        server.on("POST", "color-tags/assign", Reply::json(QJsonObject{}, 500));
        // An assignment entry names the tag by color_tag_id, not id.
        ColorTagAssignButton button("record", 77, QJsonArray{QJsonObject{{"id", 900}, {"color_tag_id", 2}}});
        QCOMPARE(button.toolTip(), QString("Farbtags zuweisen"));
        QSignalSpy changed(&button, &ColorTagAssignButton::tags_changed);
        QSignalSpy failed(&button, &ColorTagAssignButton::tag_failed);

        QMenu* menu = button.build_menu();
        QVERIFY(menu);
        const QList<QAction*> list = entries(menu);
        QCOMPARE(list.size(), 3);
        QCOMPARE(list[0]->text(), QString("   🔥 Dringend"));
        // Tag 2 is the assigned one, hence the check mark and the bold font. The "&" is doubled
        // because Qt would otherwise take it as a shortcut marker and hide it. Without an icon, a
        // dot stands in.
        QCOMPARE(list[1]->text(), QString("✓ ● Labor && Befund"));
        QVERIFY(list[1]->font().bold());
        QVERIFY(!list[0]->font().bold());
        QCOMPARE(list[2]->text(), QString("   ● Privat"));

        list[1]->trigger(); // assigned: removed
        // The button is disabled before trigger() returns, and the answer is only handled once
        // QTRY_COMPARE runs the event loop.
        QVERIFY(!button.isEnabled()); // while the answer is out
        QTRY_COMPARE(changed.count(), 1);
        QVERIFY(button.isEnabled());
        QCOMPARE(changed.first().at(0).toString(), QString("record"));
        QCOMPARE(changed.first().at(1).toInt(), 77);
        // The request must name the tag by 2, its color_tag_id, and not by 900, the id of the
        // assignment entry.
        const auto removed = server.requestsTo("POST", "/color-tags/remove");
        QCOMPARE(removed.size(), 1);
        QCOMPARE(removed.first().jsonObject(),
                 (QJsonObject{{"color_tag_id", 2}, {"item_type", "record"}, {"item_id", 77}}));

        // Building the menu twice in a row must still give working entries. Those of an earlier
        // menu are not used again.
        button.build_menu();
        entries(button.build_menu())[0]->trigger(); // not assigned: assign, refused
        QTRY_COMPARE(failed.count(), 1);
        QCOMPARE(server.requestsTo("POST", "/color-tags/assign").size(), 1);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(failed.first().at(0).toString(), QString("Fehler 500 vom Server."));

        // A proxy's page in place of the confirmation is no assignment.
        server.on("POST", "color-tags/assign",
                  Reply::text("<html>Anmeldung</html>").withHeader("Content-Type", "text/html"));
        // The refused attempt left entry 0 unassigned, so triggering it goes to the assign route
        // once more.
        entries(button.build_menu())[0]->trigger();
        QTRY_COMPARE(failed.count(), 2);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(failed.last().at(0).toString(), QString("Unerwartete Antwort des Servers."));
    }

    // The click reads the tags on a worker; the menu comes with the answer.
    void clickReadsOnAWorker()
    {
        // The delay keeps the answer out long enough for the check right after click() to run
        // before the menu appears.
        Reply slow = Reply::json(tags);
        slow.delayMs = 500;
        server.on("GET", "color-tags", slow);
        ColorTagAssignButton button("record", 77);
        QSignalSpy shown(&button, &ColorTagAssignButton::menu_shown);
        button.click();
        QCOMPARE(shown.count(), 0); // the read is still out, the window answers
        QVERIFY(shown.wait(10000));
        QCOMPARE(entries(button.menu()).size(), 3);
        // The popup is closed before the button goes out of scope.
        button.menu()->close();
    }

    // An answer without a usable tag gives no menu, be it an empty list or an object where a list
    // is expected.
    void assignMenuWithoutTags()
    {
        ColorTagAssignButton button("note", 1);
        server.on("GET", "color-tags", Reply::json(QJsonArray{}));
        QVERIFY(!button.build_menu());
        server.on("GET", "color-tags", Reply::json(QJsonObject{{"detail", "x"}}));
        QVERIFY(!button.build_menu());

        // A read that gets no answer falls back on the list last read.
        server.on("GET", "color-tags", Reply::json(tags));
        // This successful read supplies the list that the dropped connection below falls back on.
        QVERIFY(button.build_menu());
        server.on("GET", "color-tags", Reply::dropConnection());
        QMenu* menu = button.build_menu();
        QVERIFY(menu);
        QCOMPARE(entries(menu).size(), 3);
    }

    // The flag selects the dark colors, including the one for the selected item.
    void menuStyleFollowsAppearance()
    {
        QVERIFY(colortag::menu_style(false).contains("background: white"));
        QVERIFY(colortag::menu_style(true).contains("background: #2d2d2d"));
        QVERIFY(colortag::menu_style(true).contains("QMenu::item:selected { background: #3a3a3a; }"));
    }
};


QTEST_MAIN(TestColorTag)
#include "test_colortag.moc"
