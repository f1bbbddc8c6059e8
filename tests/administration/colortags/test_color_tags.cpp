/*
 * Drives the colour tag page and its dialog against a local HTTP server that keeps the tags as
 * JSON. A test opens the page through page(), which waits for the first load, then triggers a
 * change and compares the request the server recorded with the cards shown after the reload.
 * Nothing waits for a user: one hook answers message boxes, another fills each modal dialog
 * through `fill` and presses save. init() restores the two starting tags, the hooks' records and
 * the request log before each test. Signal spies have to exist before the action they watch.
 */
#include "administration/colortags/color_tags_page.h"
#include "core/messages.h"
#include "core/process/logging.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/ui/dialogs.h"
#include "core/worker_keeper.h"
#include "tests/support/fake_settings_host.h"
#include "tests/support/fakeserver.h"

#include <QFrame>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMutex>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QSignalSpy>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::FakeSettingsHost;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

namespace {

// The server's colour tags, kept between requests.
struct Tags {
    // Guards the other members, which the server's handlers and the test functions both use. A
    // test has to let go of it before it waits for an answer, or the handler would block.
    QMutex lock;
    QJsonArray list;
    // The list's JSON made ahead: a long list's answer then starts at once,
    // well within the request's time-out on a busy machine.
    QByteArray served;
    // init() sets this to 10, so that a new tag cannot get the id of one of the starting tags.
    int next_id = 1;
};

// Gives the position in the list, or -1 if the id is not there, which the handlers turn into a
// 404. An entry without a numeric id counts as 0.
int index_of(const QJsonArray& list, int id)
{
    for (int i = 0; i < list.size(); ++i)
        if (list.at(i).toObject().value("id").toInt() == id)
            return i;
    return -1;
}

using color_tags::TagCardDelegate;
using color_tags::TagModel;

// A role without a value reads as an empty string, so "no icon" can be compared with QString().
QString data(ColorTagsSettingsUI* page, int row, int role)
{
    return page->model()->index(row).data(role).toString();
}

} // namespace

class TestColorTags : public QObject {
    Q_OBJECT

    QTemporaryDir home;
    FakeServer server;
    // Shared, because each handler keeps its own copy of the pointer: the tags then live as long
    // as the server's handlers, although this member is destroyed before the server.
    std::shared_ptr<Tags> tags = std::make_shared<Tags>();
    // What the test does in the next modal dialog; it returns the result the user would have
    // chosen. While it is empty, dialogs are turned down.
    std::function<int(QDialog*)> fill;
    QString kept_input; // the name a dialog still held after a failed save
    // The message boxes asked for, in order. init() empties it, and a test that looks at value(0)
    // after an earlier question has to clear it itself.
    QList<msg::Request> asked;

    // The page hosted, once its first load has landed (within `load_ms`).
    std::pair<std::unique_ptr<FakeSettingsHost>, ColorTagsSettingsUI*> page(int load_ms = 30000)
    {
        auto host = std::make_unique<FakeSettingsHost>();
        auto* p = new ColorTagsSettingsUI(host.get(), FakeSettingsHost::page_args());
        // Created after the page, so the first load has to finish in the event loop and not within
        // the constructor, or the wait below would miss it.
        QSignalSpy loaded(p, &ColorTagsSettingsUI::tags_loaded);
        // QVERIFY contains a plain return, which does not compile in a function with a result; the
        // lambda gives it one to leave. A time-out is recorded, but page() still returns the page.
        [&] { QVERIFY(loaded.wait(load_ms)); }();
        // The caller has to hold on to the host for as long as it uses the page pointer, which
        // owns nothing.
        return {std::move(host), p};
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Set before the configuration is first written further down, so that the test does not
        // work in the user's own home.
        qputenv("HOME", home.path().toUtf8());
        logging::set_stderr_enabled(false);
        // Has to come before set_access_token(), so that the test's token is kept in memory.
        set_secret_store(std::make_shared<MemorySecretStore>());
        QVERIFY(server.start());
        auto t = tags;
        server.on("GET", "color-tags", [t](const RecordedRequest&) {
            QMutexLocker lock(&t->lock);
            // A prepared body takes the place of the list. It need not be a list at all:
            // failuresAndEmptyList() puts an HTML page here.
            if (!t->served.isEmpty())
                return Reply::raw(t->served, "application/json");
            return Reply::json(t->list);
        });
        server.on("POST", "color-tags", [t](const RecordedRequest& r) {
            QMutexLocker lock(&t->lock);
            QJsonObject tag = r.jsonObject();
            // The server hands out the id and returns the stored tag, overwriting an id that was
            // sent along.
            tag.insert("id", t->next_id++);
            t->list.append(tag);
            return Reply::json(tag, 201);
        });
        // Changes and deletions answer without a body.
        server.onRegex("PATCH", "color-tags/(\\d+)", [t](const RecordedRequest& r) {
            QMutexLocker lock(&t->lock);
            const int i = index_of(t->list, r.captures.value(0).toInt());
            if (i < 0)
                return Reply::error(404, "Farbtag nicht gefunden");
            QJsonObject tag = t->list.at(i).toObject(); // PATCH sets the fields sent
            const QJsonObject sent = r.jsonObject();
            for (auto it = sent.begin(); it != sent.end(); ++it)
                tag.insert(it.key(), it.value());
            // Put back from the path, so that an "id" in the body cannot renumber the tag.
            tag.insert("id", r.captures.value(0).toInt());
            t->list.replace(i, tag);
            return Reply::empty(204);
        });
        server.onRegex("DELETE", "color-tags/(\\d+)", [t](const RecordedRequest& r) {
            QMutexLocker lock(&t->lock);
            const int i = index_of(t->list, r.captures.value(0).toInt());
            if (i < 0)
                return Reply::error(404, "Farbtag nicht gefunden");
            t->list.removeAt(i);
            return Reply::empty(204);
        });
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token(server.issueToken("anna"));
        // Answers each question with Yes, so deletions go ahead without a user; the tests check in
        // `asked` what was put to them.
        msg::set_hook([this](const msg::Request& r) {
            asked << r;
            return QMessageBox::Yes;
        });
        // "Speichern" on the filled dialog: it sends and ends accepted only
        // once the server confirmed.
        dialogs::set_modal_hook([this](QDialog* d) {
            // Without a `fill` the dialog is rejected at once, so one that opens unexpectedly
            // cannot hang the run.
            const int filled = fill ? fill(d) : int(QDialog::Rejected);
            auto* dialog = qobject_cast<ColorTagDialog*>(d);
            if (filled != QDialog::Accepted || !dialog)
                return filled;
            dialog->validate_and_accept();
            // Runs the event loop until the save has been answered, for ten seconds at most. The
            // lambda is there for QVERIFY's return, as in page().
            [dialog] { QVERIFY(QTest::qWaitFor([dialog] { return !dialog->saving(); }, 10000)); }();
            // Emptied after a successful save, so a name in here means that the dialog stayed open
            // with its input.
            kept_input = dialog->result() != QDialog::Accepted ? dialog->name_field()->text() : QString();
            return dialog->result();
        });
    }

    void init()
    {
        QMutexLocker lock(&tags->lock);
        tags->served.clear();
        tags->list = QJsonArray{
            QJsonObject{{"id", 1}, {"name", "Dringend"}, {"color", "#e53935"}, {"icon", "🔴"}, {"sort_order", 2}},
            QJsonObject{{"id", 2}, {"name", "Befund"}, {"color", "red; background: url(x)"}, {"icon", QJsonValue()},
                        {"sort_order", "viele"}}};
        tags->next_id = 10;
        // Released here because what follows belongs to the test alone and is not touched by the
        // handlers.
        lock.unlock();
        fill = nullptr;
        asked.clear();
        // Lets the tests take the first recorded request of a kind as their own.
        server.clearLog();
    }

    void cleanupTestCase()
    {
        // The hook refers to this test object, so it is taken out before the object goes.
        dialogs::set_modal_hook({});
        // Gives background work still running up to ten seconds to end before the application is
        // torn down.
        WorkerKeeper::instance().wait_idle(std::chrono::seconds(10));
    }

    void emojiTable()
    {
        const QStringList& table = color_tags::emoji_table();
        QCOMPARE(table.size(), 38);
        QStringList selected;
        // U+FE0F asks for the coloured form of a sign that Unicode shows as plain text by default.
        // Exactly these five entries carry it, and losing it would change how they are drawn.
        for (const QString& e : table)
            if (e.contains(QChar(0xFE0F)))
                selected << e;
        QCOMPARE(selected, (QStringList{QString::fromUtf8("\u2764\uFE0F"), QString::fromUtf8("\u26A0\uFE0F"),
                                        QString::fromUtf8("\u2709\uFE0F"), QString::fromUtf8("\U0001F3F7\uFE0F"),
                                        QString::fromUtf8("\U0001F5C2\uFE0F")}));
        QCOMPARE(table.first(), QString::fromUtf8("\U0001F534"));
        QCOMPARE(table.last(), QString::fromUtf8("\U0001F4DD"));
        ColorTagDialog dialog;
        QCOMPARE(dialog.emoji_buttons().size(), 38);
        // The button has to hand over the sign together with its selector, two code points and not
        // only the heart.
        dialog.emoji_buttons().at(8)->click();
        QCOMPARE(dialog.icon(), QString::fromUtf8("\u2764\uFE0F"));
    }

    void sortOrder_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("sent");
        QTest::newRow("letters") << "abc" << 0;
        QTest::newRow("number") << "12" << 12;
        QTest::newRow("blanks around") << " 7 " << 7;
        // Not an integer, so it becomes 0 and not 1; there is no rounding or cutting.
        QTest::newRow("fraction") << "1.5" << 0;
        QTest::newRow("empty") << "" << 0;
    }

    void sortOrder()
    {
        QFETCH(QString, typed);
        QFETCH(int, sent);
        ColorTagDialog dialog;
        dialog.name_field()->setText("X");
        dialog.sort_field()->setText(typed);
        QCOMPARE(dialog.get_data().value("sort_order").toInt(), sent);
        // toInt() gives 0 for a string as well, so the rows expecting 0 would pass even if the
        // typed text were sent. This makes sure that a number is.
        QVERIFY(dialog.get_data().value("sort_order").isDouble());
    }

    // A new tag starts grey without icon; a chosen colour becomes
    // "#rrggbb"; a blank name is refused.
    void newTagDialog()
    {
        ColorTagDialog dialog;
        QCOMPARE(dialog.windowTitle(), QString("Neuer Farbtag"));
        QCOMPARE(dialog.color(), QString("#888888"));
        QCOMPARE(dialog.sort_field()->text(), QString("0"));
        QCOMPARE(dialog.chosen_label()->text(), QString("(keins)"));
        dialog.name_field()->setText("   ");
        dialog.validate_and_accept();
        // A dialog that was never closed also has this result, so the message title on the next
        // line is the real proof of the refusal.
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QCOMPARE(asked.value(0).title, QString("Validierung"));

        QColor initial;
        QString title;
        // Stands in for the colour picker. It writes to local variables by reference, so it has to
        // be removed before they go out of scope.
        dialogs::set_color_hook([&](QWidget*, const QColor& c, const QString& t) {
            initial = c;
            title = t;
            return QColor(0x12, 0xAB, 0xEF);
        });
        dialog.choose_color();
        dialogs::set_color_hook({});
        QCOMPARE(initial, QColor("#888888"));
        QCOMPARE(title, QString("Farbe wählen"));
        QCOMPARE(dialog.color(), QString("#12abef"));
        dialog.name_field()->setText(" Befund ");
        // No page stands behind this dialog, so it accepts at once and there is no save to wait
        // for.
        dialog.validate_and_accept();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        // The name is trimmed, and "icon" is present as null rather than missing, which a PATCH
        // needs in order to clear it.
        QCOMPARE(dialog.get_data(),
                 (QJsonObject{{"name", "Befund"}, {"color", "#12abef"}, {"icon", QJsonValue()}, {"sort_order", 0}}));
    }

    // Cards in the server's order; a colour that is no "#rrggbb" never
    // reaches the painter, an order that is no number shows "#0".
    void cards()
    {
        auto [host, p] = page();
        QCOMPARE(p->card_count(), 2);
        // "Dringend" has order 2 and the other card shows 0, yet it comes first: the page keeps
        // the server's sequence and does not sort by order.
        QCOMPARE(data(p, 0, Qt::DisplayRole), QString("Dringend"));
        QCOMPARE(data(p, 0, TagModel::IconRole), QString::fromUtf8("🔴"));
        QCOMPARE(data(p, 0, TagModel::OrderRole), QString("#2"));
        QCOMPARE(data(p, 0, TagModel::ColorRole), QString("#e53935"));
        QCOMPARE(data(p, 1, TagModel::IconRole), QString());
        QCOMPARE(data(p, 1, TagModel::OrderRole), QString("#0"));
        QCOMPARE(data(p, 1, TagModel::ColorRole), QString("#888888"));
        QCOMPARE(p->view()->sizeHintForRow(0), TagCardDelegate::CARD_HEIGHT + TagCardDelegate::SPACING);
        QVERIFY(!p->empty_label());
    }

    // However long the server's list, the page holds the same few widgets
    // and shows the last tag as readily as the first.
    void longListsStayLight_data()
    {
        QTest::addColumn<int>("count");
        QTest::newRow("one") << 1;
        QTest::newRow("two thousand") << 2000;
        QTest::newRow("200,001") << 200001;
    }

    void longListsStayLight()
    {
        QFETCH(int, count);
        {
            // The inner block frees the lock before page() loads; held any longer, it would keep
            // the server from answering.
            QMutexLocker lock(&tags->lock);
            tags->list = QJsonArray();
            for (int i = 0; i < count; ++i)
                tags->list.append(QJsonObject{{"id", i + 1}, {"name", QString("Tag %1").arg(i + 1)},
                                              {"color", "#0a7e8c"}, {"sort_order", i}});
            tags->served = QJsonDocument(tags->list).toJson(QJsonDocument::Compact);
        }
        // Seconds alone for 200,001 tags, minutes instrumented on a busy machine.
        auto [host, p] = page(240000);
        host->resize(700, 500);
        host->show();
        QVERIFY(QTest::qWaitForWindowExposed(host.get()));
        // Waits for the model to reach the full count, in case rows are still being added after
        // tags_loaded.
        QTRY_COMPARE_WITH_TIMEOUT(p->card_count(), count, 60000);
        const qsizetype widgets = p->findChildren<QWidget*>().size();
        p->view()->scrollToBottom();
        QCoreApplication::processEvents();
        const QModelIndex last = p->model()->index(count - 1);
        // The last row has to lie in the visible part after scrolling, not merely exist in the
        // model. Its order is count - 1, because the orders start at 0.
        QVERIFY(p->view()->viewport()->rect().intersects(p->view()->visualRect(last)));
        QCOMPARE(last.data().toString(), QString("Tag %1").arg(count));
        QCOMPARE(last.data(TagModel::OrderRole).toString(), QString("#%1").arg(count - 1));
        // Makes the view paint itself, so the drawing of the last cards is exercised too.
        QVERIFY(!p->view()->grab().isNull());
        // The same widgets as for no tag at all.
        {
            QMutexLocker lock(&tags->lock);
            tags->list = QJsonArray();
            tags->served.clear();
        }
        QSignalSpy loaded(p, &ColorTagsSettingsUI::tags_loaded);
        p->load_tags();
        QVERIFY(loaded.wait(5000));
        QVERIFY(p->empty_label());
        // The same number of widgets with no tags as with 1, 2000 or 200,001 means that no widget
        // is made per tag.
        QCOMPARE(p->findChildren<QWidget*>().size(), widgets);
    }

    // The card's own buttons open the dialog for that tag and ask before
    // deleting it.
    void buttonsOnTheCard()
    {
        auto [host, p] = page();
        host->resize(700, 500);
        host->show();
        // The rectangles used for the clicks are only reliable once the window is shown and laid
        // out.
        QVERIFY(QTest::qWaitForWindowExposed(host.get()));
        QSignalSpy done(p, &ColorTagsSettingsUI::write_finished);
        QString edited;
        fill = [&edited](QDialog* d) {
            auto* dialog = qobject_cast<ColorTagDialog*>(d);
            edited = dialog->name_field()->text();
            dialog->name_field()->setText("Befund neu");
            return int(QDialog::Accepted);
        };
        QWidget* viewport = p->view()->viewport();
        const QRect second = p->view()->visualRect(p->model()->index(1));
        // The click goes to the viewport at the place the delegate works out for its button. Row
        // and font have to be those of the view, or the point would miss the button.
        QTest::mouseClick(viewport, Qt::LeftButton, {}, p->delegate()->edit_rect(second, p->view()->font()).center());
        QVERIFY(done.wait(5000));
        QCOMPARE(edited, QString("Befund"));
        QCOMPARE(server.requestsTo("PATCH", "/color-tags/2").value(0).jsonObject().value("name").toString(),
                 QString("Befund neu"));

        // Tried repeatedly, because write_finished only reports the PATCH; the new name appears
        // with the reload that follows.
        QTRY_COMPARE(data(p, 1, Qt::DisplayRole), QString("Befund neu"));
        asked.clear();
        const QRect first = p->view()->visualRect(p->model()->index(0));
        QTest::mouseClick(viewport, Qt::LeftButton, {}, p->delegate()->delete_rect(first, p->view()->font()).center());
        QVERIFY(done.wait(5000));
        QCOMPARE(asked.value(0).title, QString("Farbtag löschen"));
        QCOMPARE(server.requestsTo("DELETE", "/color-tags/1").size(), 1);
        QTRY_COMPARE(p->card_count(), 1);
    }

    // New, edit (icon removed, answered 204), delete (answered 204): each
    // reloads the list from the server.
    void createEditDelete()
    {
        auto [host, p] = page();
        QSignalSpy loaded(p, &ColorTagsSettingsUI::tags_loaded);
        // Only the name is filled in, so the colour in the POST shows what a new dialog sends by
        // default.
        fill = [](QDialog* d) {
            qobject_cast<ColorTagDialog*>(d)->name_field()->setText("Rückruf");
            return int(QDialog::Accepted);
        };
        p->add_tag();
        // wait() needs a signal that comes after this call, so it stands for the reload after the
        // save, not for the first load.
        QVERIFY(loaded.wait(5000));
        QCOMPARE(server.requestsTo("POST", "/color-tags").value(0).jsonObject().value("color").toString(),
                 QString("#888888"));
        QCOMPARE(p->card_count(), 3);

        fill = [](QDialog* d) {
            auto* dialog = qobject_cast<ColorTagDialog*>(d);
            dialog->remove_icon_button()->click();
            dialog->sort_field()->setText("abc");
            return int(QDialog::Accepted);
        };
        p->edit_tag(p->tags().first().toObject());
        QVERIFY(loaded.wait(5000));
        const QJsonObject patched = server.requestsTo("PATCH", "/color-tags/1").value(0).jsonObject();
        // A PATCH sets only the fields it is sent, so a removed icon has to travel as an explicit
        // null. If the key were left out, the old icon would stay.
        QVERIFY(patched.contains("icon") && patched.value("icon").isNull());
        QVERIFY(!patched.contains("sort_order") || patched.value("sort_order").toInt() == 0);
        QVERIFY(!patched.contains("name")); // unchanged: as stored
        QCOMPARE(data(p, 0, TagModel::IconRole), QString());

        asked.clear();
        p->delete_tag(p->tags().first().toObject());
        QVERIFY(loaded.wait(5000));
        QCOMPARE(asked.value(0).title, QString("Farbtag löschen"));
        // No is preselected, so that pressing Enter by habit does not delete a tag.
        QCOMPARE(asked.value(0).default_button, QMessageBox::No);
        QCOMPARE(p->card_count(), 2);
        // The three successful changes, two of them answered without a body, must not produce an
        // error message.
        QVERIFY(host->messages.isEmpty());
    }

    // A refused change keeps the cards and says so; the last tag deleted
    // leaves the empty-state text.
    void failuresAndEmptyList()
    {
        // init() does not bring the working PATCH handler back, so a test that needs it has to run
        // before this one.
        server.onRegex("PATCH", "color-tags/(\\d+)").reply(Reply::error(422, "ungültig"));
        auto [host, p] = page();
        QSignalSpy done(p, &ColorTagsSettingsUI::write_finished);
        fill = [](QDialog* d) {
            qobject_cast<ColorTagDialog*>(d)->sort_field()->setText("7");
            return int(QDialog::Accepted);
        };
        p->edit_tag(p->tags().first().toObject());
        // The signal comes while edit_tag() is still running, so wait() would look for a further
        // one; the count is checked instead.
        QTRY_COMPARE(done.count(), 1); // said while the dialog was still open
        QCOMPARE(host->messages.value(0).text, QString("Farbtag konnte nicht aktualisiert werden."));
        // After the refusal the dialog was not accepted and still held the name, so the user loses
        // no input.
        QCOMPARE(kept_input, QString("Dringend"));
        QCOMPARE(p->card_count(), 2);

        // A proxy's page in place of the list: the cards stay, the page says why.
        {
            QMutexLocker lock(&tags->lock);
            // Sent as "application/json" all the same, so the page has to judge the body and
            // cannot rely on the content type.
            tags->served = "<html><body>Anmeldung</body></html>";
        }
        QSignalSpy reread(p, &ColorTagsSettingsUI::tags_loaded);
        p->load_tags();
        // tags_loaded has to come after a failed load too, or this wait would time out.
        QVERIFY(reread.wait(5000));
        QCOMPARE(p->card_count(), 2);
        QVERIFY(!p->empty_label());
        QCOMPARE(p->failure_label()->text(), QString("Unerwartete Antwort des Servers."));
        {
            QMutexLocker lock(&tags->lock);
            // With the prepared body gone, the handler serves the real list again, which the
            // reloads after the deletions need.
            tags->served.clear();
        }

        QSignalSpy loaded(p, &ColorTagsSettingsUI::tags_loaded);
        // tags() is read afresh for each deletion, because the list is replaced by the reload in
        // between.
        p->delete_tag(p->tags().at(1).toObject());
        QVERIFY(loaded.wait(5000));
        p->delete_tag(p->tags().at(0).toObject());
        QVERIFY(loaded.wait(5000));
        QCOMPARE(p->card_count(), 0);
        QVERIFY(p->empty_label());
        QCOMPARE(p->empty_label()->text(),
                 QString("Noch keine Farbtags angelegt. Klicke auf '+ Neuer Farbtag' um zu beginnen."));
    }
};

// Starts a full QApplication, which the page, the dialog and the painting need.
QTEST_MAIN(TestColorTags)
#include "test_color_tags.moc"
