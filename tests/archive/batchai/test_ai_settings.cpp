/*
 * Runs the AI settings page and the keyword dialog against a local fake HTTP server and checks
 * what they show and what they send. A test registers its routes, builds the widget, which loads
 * its data from the server, then compares labels, button states and the server's request log.
 * Message boxes go through a hook that records them and answers at once, so no modal box holds up
 * the run. The server and the configuration pointing at it are shared by the whole class, while
 * routes, log, cache and user are set anew before each test.
 */
#include "archive/batchai/ai_settings_widget.h"
#include "archive/batchai/doc_keywords_dialog.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/session/config.h"
#include "core/worker_keeper.h"
#include "tests/support/fake_settings_host.h"
#include "tests/support/fakeserver.h"

#include <QComboBox>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QSignalSpy>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::FakeSettingsHost;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

namespace {

// Offers only the one- and two-year options, so any other choice on the page has no document count
// to show. A cost of 0 must yield no amount in the item text, while 3.5 becomes "ca. 3,50 €" and
// its parts 3.0 and 0.5 go into the tooltip.
QJsonObject settings_answer(int years)
{
    return QJsonObject{
        {"auto_years", years},
        {"cutoff", "2023-01-01"},
        {"options", QJsonArray{QJsonObject{{"years", 1}, {"documents", 0}, {"estimate", QJsonObject{{"cost", 0}}}},
                               QJsonObject{{"years", 2},
                                           {"documents", 40},
                                           {"estimate", QJsonObject{{"cost", 3.5}, {"provisional", true},
                                                                    {"cost_tagging", 3.0}, {"cost_ocr", 0.5},
                                                                    {"ocr_pages", 4}}}}}},
        {"budget", QJsonObject{{"remaining", 17.25}}}};
}

} // namespace

class TestAiSettings : public QObject {
    Q_OBJECT

    FakeServer server;
    QList<msg::Request> boxes;

    // Returns once the page has emitted loaded(), which must also come after a failed request, as
    // errorLeavesDisabled waits here too. The signal has to arrive through the event loop: emitted
    // inside the constructor, it would precede the spy. The page is built on a raw pointer to the
    // host, so keep the returned host as long as the page is in use.
    std::unique_ptr<FakeSettingsHost> page_in_host(AiSettingsWidget** page)
    {
        auto host = std::make_unique<FakeSettingsHost>();
        *page = new AiSettingsWidget(host.get());
        QSignalSpy spy(*page, &AiSettingsWidget::loaded);
        // QVERIFY leaves its function with a plain return, which does not compile where a value is
        // returned; the lambda gives it a void function. A failure is recorded, but the host is
        // still returned.
        [&] { QVERIFY(spy.wait(5000)); }();
        return host;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(server.start());
        config::update_config({{"base_url", server.baseUrl()}});
    }

    void init()
    {
        server.resetRoutes();
        server.clearLog();
        boxes.clear();
        // A list cached by an earlier test would otherwise be served without a request, and the
        // counts of GETs would be off.
        servcon::invalidate_cache();
        config::set_user(QJsonObject{{"username", "chefin"}, {"role", "Admin"}});
        msg::set_hook([this](const msg::Request& r) {
            boxes << r;
            return QMessageBox::Ok;
        });
        // These two counts reappear in the status text as 15 older documents without AI and 25
        // still to be processed.
        server.on("GET", "ai/batch/status", Reply::json(QJsonObject{{"pending_older", 15}, {"pending_recent", 25}}));
    }

    // Waits for background requests to end, so that none of them reaches the routes or the log of
    // the next test.
    void cleanup() { QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10))); }

    void adminSeesOptions()
    {
        server.on("GET", "ai/settings", Reply::json(settings_answer(2)));
        AiSettingsWidget* page = nullptr;
        auto host = page_in_host(&page);
        QVERIFY(page->choice()->isEnabled());
        QVERIFY(page->save_button()->isEnabled());
        QCOMPARE(page->choice()->currentData().toInt(), 2);
        QCOMPARE(page->choice()->itemText(0), QString("Letztes Jahr – 0 Dokumente offen"));
        QCOMPARE(page->choice()->itemText(1), QString("Letzte 2 Jahre (empfohlen) – 40 Dokumente offen, ca. 3,50 €"));
        QCOMPARE(page->choice()->itemData(1, Qt::ToolTipRole).toString(),
                 QString("Verschlagwortung: ca. 3,00 €\nTexterkennung: ca. 0,50 € (etwa 4 Seiten ohne Text)"));
        QCOMPARE(page->choice()->itemText(5), QString("Alle Dokumente"));
        QCOMPARE(page->status_label()->text(),
                 QString("Automatisch werden Dokumente ab dem 01.01.2023 verschlagwortet.\n"
                         "Ohne KI bleiben derzeit 15 ältere Dokumente, noch zu verarbeiten sind 25.\n"
                         "KI-Guthaben: 17,25 € übrig.\n"
                         "Die Beträge sind vorläufige Schätzwerte, bis der echte Verbrauch gemessen ist."));
    }

    void nonAdminStaysDisabled()
    {
        // Overrides the administrator that init() has set.
        config::set_user(QJsonObject{{"username", "mfa"}, {"role", "mfa"}});
        server.on("GET", "ai/settings", Reply::json(QJsonObject{{"auto_years", 0}}));
        AiSettingsWidget* page = nullptr;
        auto host = page_in_host(&page);
        QVERIFY(!page->choice()->isEnabled());
        QVERIFY(!page->save_button()->isEnabled());
        QCOMPARE(page->save_button()->toolTip(), QString("Nur Administratoren können das ändern."));
        QVERIFY(page->status_label()->text().startsWith("Alle Dokumente werden automatisch verschlagwortet"));
        QVERIFY(page->status_label()->text().endsWith("\nNur Administratoren können das ändern."));
        // Without a cutoff the statistics are not asked for.
        QVERIFY(server.requestsTo("GET", "/ai/batch/status").isEmpty());
    }

    // Four years is not among the six regular choices, so the page has to add a seventh and select
    // it. It has no entry in the answer's options, hence the bare text without a count.
    void unlistedYearsAdded()
    {
        server.on("GET", "ai/settings", Reply::json(settings_answer(4)));
        AiSettingsWidget* page = nullptr;
        auto host = page_in_host(&page);
        QCOMPARE(page->choice()->count(), 7);
        QCOMPARE(page->choice()->currentText(), QString("Letzte 4 Jahre"));
    }

    void errorLeavesDisabled()
    {
        server.on("GET", "ai/settings", Reply::error(500, "kaputt"));
        AiSettingsWidget* page = nullptr;
        auto host = page_in_host(&page);
        QVERIFY(!page->choice()->isEnabled());
        QVERIFY(!page->save_button()->isEnabled());
        QVERIFY(!page->status_label()->text().isEmpty());
        QVERIFY(!page->status_label()->text().startsWith("Lade"));
    }

    // Saving is a PUT followed by a fresh GET, and loaded() marks the end of both. The GET route
    // still answers 2 after the PUT, so the test counts requests and does not look at the selected
    // entry afterwards.
    void savePutsAndReloads()
    {
        server.on("GET", "ai/settings", Reply::json(settings_answer(2)));
        server.on("PUT", "ai/settings", Reply::json(QJsonObject{{"auto_years", 5}}));
        AiSettingsWidget* page = nullptr;
        auto host = page_in_host(&page);
        page->choice()->setCurrentIndex(page->choice()->findData(5));
        // Created after the first load, so that it catches just the reload that save() sets off.
        QSignalSpy spy(page, &AiSettingsWidget::loaded);
        page->save();
        QVERIFY(!page->save_button()->isEnabled()); // while the answer is out
        QVERIFY(spy.wait(5000));
        QCOMPARE(server.requestsTo("PUT", "/ai/settings").size(), 1);
        QCOMPARE(server.requestsTo("PUT", "/ai/settings").last().jsonObject(), QJsonObject({{"auto_years", 5}}));
        QCOMPARE(server.requestsTo("GET", "/ai/settings").size(), 2);
        QCOMPARE(host->messages.size(), 1);
        QCOMPARE(host->messages.first().text, QString("Gespeichert. Gilt für die ganze Praxis."));
    }

    void keywordAddSelectsAndRefusalKeeps()
    {
        // Shared by both handlers, so that a GET returns what a POST has appended. They stay
        // registered until the next init(), beyond the end of this function, and so must own the
        // array and not refer to a local.
        auto list = std::make_shared<QJsonArray>(QJsonArray{QJsonObject{{"id", 1}, {"name", "Labor"}},
                                                            QJsonObject{{"id", 2}, {"name", "Blutbild"}}});
        server.on("GET", "doc-keywords", [list](const RecordedRequest&) { return Reply::json(*list); });
        server.on("POST", "doc-keywords", [list](const RecordedRequest& r) {
            const QString name = r.jsonObject().value("name").toString();
            // This name plays the refused duplicate: the list stays untouched and the dialog gets
            // a 409.
            if (name == "Doppelt")
                return Reply::error(409, "gibt es schon");
            list->append(QJsonObject{{"id", 7}, {"name", name}});
            return Reply::json(QJsonObject{{"id", 7}, {"name", name}});
        });
        // The sidebar's cached list must go when one is added.
        servcon::get_jsondata("doc-keywords", QString());
        DocKeywordsDialog d;
        QCOMPARE(d.list()->count(), 2);
        QVERIFY(!d.add_button()->isEnabled());
        QVERIFY(!d.remove_button()->isEnabled());
        // One character more than the field takes: of 61 only 60 remain.
        d.input()->setText(QString(61, 'a'));
        QCOMPARE(d.input()->text().size(), 60);
        // The surrounding blanks must be gone in the request, where the name is compared as
        // "Röntgen".
        d.input()->setText("  Röntgen ");
        QVERIFY(d.add_button()->isEnabled());
        // Taken after the priming read and the dialog's own load, so that just the GETs from
        // adding onwards count.
        const int gets_before = server.requestsTo("GET", "/doc-keywords").size();
        d.add_keyword();
        QTRY_COMPARE(d.list()->count(), 3);
        QCOMPARE(server.requestsTo("POST", "/doc-keywords").last().jsonObject().value("name").toString(), QString("Röntgen"));
        QCOMPARE(d.list()->currentItem()->text(), QString("Röntgen"));
        QVERIFY(d.input()->text().isEmpty());
        QVERIFY(d.remove_button()->isEnabled());
        servcon::get_jsondata("doc-keywords", QString());
        // The look before the write, the reload and the uncached read.
        QCOMPARE(server.requestsTo("GET", "/doc-keywords").size(), gets_before + 3);

        d.input()->setText("Doppelt");
        // Counted relative to the boxes shown so far, since the answer arrives later and the box
        // with it.
        const qsizetype said = boxes.size();
        d.add_keyword();
        QTRY_COMPARE(boxes.size(), said + 1);
        QCOMPARE(boxes.last().text, QString("Das Schlagwort konnte nicht gespeichert werden."));
        QCOMPARE(d.list()->count(), 3);
        QCOMPARE(d.input()->text(), QString("Doppelt"));
    }

    // Removing the last of three rows must move the selection from row 2 to row 1, the new last
    // one. Removing row 0 of the remaining A and B must leave B selected. The results are compared
    // without waiting, so remove_selected() has to finish its request and refresh the list before
    // it returns.
    void keywordRemoveKeepsPosition()
    {
        auto list = std::make_shared<QJsonArray>(QJsonArray{QJsonObject{{"id", 1}, {"name", "A"}},
                                                            QJsonObject{{"id", 2}, {"name", "B"}},
                                                            QJsonObject{{"id", 3}, {"name", "C"}}});
        server.on("GET", "doc-keywords", [list](const RecordedRequest&) { return Reply::json(*list); });
        server.onRegex("DELETE", "doc-keywords/([0-9]+)", [list](const RecordedRequest& r) {
            // The captured group is text, so the numeric id is converted before comparing.
            // Returning right after removeAt() keeps the loop from going on with shifted indexes.
            for (int i = 0; i < list->size(); ++i)
                if (QString::number(list->at(i).toObject().value("id").toInt()) == r.captures.value(0)) {
                    list->removeAt(i);
                    return Reply::empty(204);
                }
            return Reply::error(404, "weg");
        });
        DocKeywordsDialog d;
        d.list()->setCurrentRow(2);
        d.remove_selected();
        QCOMPARE(d.list()->count(), 2);
        QCOMPARE(d.list()->currentRow(), 1);
        d.list()->setCurrentRow(0);
        d.remove_selected();
        QCOMPARE(d.list()->currentItem()->text(), QString("B"));
    }

    // The error text takes the place of the keywords as a single row without item flags, so it can
    // be neither selected nor removed.
    void failedLoadDisablesInput()
    {
        server.on("GET", "doc-keywords", Reply::json(QJsonObject{{"detail", "kaputt"}}, 500));
        DocKeywordsDialog d;
        QCOMPARE(d.list()->count(), 1);
        QCOMPARE(d.list()->item(0)->text(), QString("Die Schlagwortliste konnte nicht geladen werden."));
        QCOMPARE(d.list()->item(0)->flags(), Qt::NoItemFlags);
        QVERIFY(!d.input()->isEnabled());
        // setText() works on a disabled field too, so the add button must depend on the failed
        // load and not just on whether there is text.
        d.input()->setText("x");
        QVERIFY(!d.add_button()->isEnabled());
        QVERIFY(!d.remove_button()->isEnabled());
    }
};

// The class with Q_OBJECT is defined in this source file, so its moc output has to be included
// below the definition.
QTEST_MAIN(TestAiSettings)
#include "test_ai_settings.moc"
