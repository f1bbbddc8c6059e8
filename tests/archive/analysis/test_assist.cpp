/*
 * Tests the translation and fax suggestion calls, together with the dialog and button built on
 * them, against a fake server. The calls are checked by the body that reaches the server, the
 * status texts by table, and the dialog by a whole run with a partial answer. The server is shared
 * and its routes are reset before each test, but its request log is not, so tests that count
 * requests compare with the number before.
 */
#include "archive/analysis/assist_api.h"
#include "archive/analysis/translate_dialog.h"
#include "core/session/config.h"
#include "core/worker_keeper.h"
#include "tests/support/fakeserver.h"

#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

using namespace quendal;
using namespace quendal::assist;
using quendal::test::FakeServer;
using quendal::test::Reply;

class TestAssist : public QObject {
    Q_OBJECT
    FakeServer server;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(server.start());
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
    }
    void init() { server.resetRoutes(); }

    void status_data()
    {
        QTest::addColumn<QJsonValue>("answer");
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("hasText");
        // An empty array is still not an object, so it is reported as unexpected and not as an
        // empty translation.
        QTest::newRow("not an object") << QJsonValue(QJsonArray{}) << "Unerwartete Antwort des Servers." << false;
        QTest::newRow("plain") << QJsonValue(QJsonObject{{"translation", "Hallo"}}) << "Übersetzung fertig." << true;
        // Text and error together count as a partial result: the error is shown with a suffix, and
        // the flag stays true so that the text can be displayed.
        QTest::newRow("partial with error")
            << QJsonValue(QJsonObject{{"translation", "Anfang"}, {"error", "Zeitüberschreitung"}})
            << "Zeitüberschreitung (Teilübersetzung unten)" << true;
        QTest::newRow("error only") << QJsonValue(QJsonObject{{"error", "KI aus"}}) << "KI aus" << false;
        // Source and target are both "de", which triggers the second note. The notes are joined in
        // a fixed order and take the place of the plain "finished" text.
        QTest::newRow("all notes")
            << QJsonValue(QJsonObject{{"translation", "x"}, {"source_label", "Deutsch"}, {"source_language", "de"},
                                      {"target", "de"}, {"truncated", true}})
            << "Erkannte Ausgangssprache: Deutsch  ·  Der Text ist vermutlich schon in der Zielsprache.  ·  "
               "Das Dokument ist sehr lang: Übersetzt wurde nur der Anfang."
            << true;
    }
    void status()
    {
        QFETCH(QJsonValue, answer);
        QFETCH(QString, status);
        QFETCH(bool, hasText);
        // Starts as the opposite of what is expected, so a function that leaves the flag untouched
        // fails in each row.
        bool text = !hasText;
        QCOMPARE(translation_status(answer, &text), status);
        QCOMPARE(text, hasText);
    }

    void translateBody_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("fax");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QJsonObject>("body");
        // The sources have an order: text before file, file before fax. Only the winner is sent,
        // although this row fills all three.
        QTest::newRow("text wins") << "Hi" << "a.pdf" << "7" << "en" << QJsonObject{{"target", "en"}, {"text", "Hi"}};
        // An empty target falls back to "de".
        QTest::newRow("file") << "" << "a.pdf" << "7" << "" << QJsonObject{{"target", "de"}, {"filename", "a.pdf"}};
        // The id arrives as text and must leave as a JSON number.
        QTest::newRow("fax as number") << "" << "" << "42" << "fr" << QJsonObject{{"target", "fr"}, {"fax_id", 42}};
    }
    void translateBody()
    {
        QFETCH(QString, text);
        QFETCH(QString, file);
        QFETCH(QString, fax);
        QFETCH(QString, target);
        QFETCH(QJsonObject, body);
        server.on("POST", "ai/translate", Reply::json(QJsonObject{{"translation", "ok"}}));
        QVERIFY(translate(text, file, fax, target).ok);
        QCOMPARE(server.lastRequest().jsonObject(), body);
    }

    void faxSuggestions()
    {
        server.on("POST", "fax-triage/lookup", Reply::json(QJsonObject{{"5", QJsonObject{{"status", "none"}}}}));
        // "x1" and the empty entry are no numbers and are dropped. That leaves 5 and 100 to 219,
        // which is 121 ids, of which the first 100 are sent in order: 5, then 100 to 198.
        QStringList ids{"x1", "5", ""};
        for (int i = 0; i < 120; ++i)
            ids << QString::number(100 + i);
        const servcon::ApiReply reply = fax_suggestions(ids);
        QVERIFY(reply.ok);
        const QJsonArray sent = server.lastRequest().jsonObject().value("ids").toArray();
        QCOMPARE(sent.size(), 100);
        QCOMPARE(sent.at(0), QJsonValue(5));
        QCOMPARE(sent.at(1), QJsonValue(100));

        // With no usable id left the call succeeds with an empty object and does not bother the
        // server, so the request count stays the same.
        const int before = server.requests().size();
        const servcon::ApiReply none = fax_suggestions({"abc"});
        QVERIFY(none.ok);
        QCOMPARE(none.value, QJsonValue(QJsonObject()));
        QCOMPARE(server.requests().size(), before);
    }

    void faxRefresh()
    {
        server.on("POST", "fax-triage/12", Reply::json(QJsonObject{{"status", "pending"}}));
        QVERIFY(fax_suggestion_refresh("12").ok);
        // The fax is named by the path alone, and the body is an empty object.
        QCOMPARE(server.lastRequest().jsonObject(), QJsonObject());
    }

    void dialogPartial()
    {
        server.on("POST", "ai/translate",
                  Reply::json(QJsonObject{{"translation", "Teil"}, {"error", "Abgebrochen"}, {"notice", "Anders"}}));
        // Earlier tests have posted to this route too, so only the increase is meaningful.
        const int before = server.requestsTo("POST", "/ai/translate").size();
        QWidget parent;
        TranslateDialog* d = open_translation(&parent, "b.pdf", QString(), "b.pdf");
        QCOMPARE(d->windowTitle(), QStringLiteral("Übersetzung – b.pdf"));
        // Opening the dialog already starts the translation, so the button is off as soon as the
        // call returns.
        QVERIFY(!d->translate_button()->isEnabled());
        d->start(); // ignored while running
        QTRY_VERIFY(!d->running());
        // One request more, not two: the extra start during the run was ignored.
        QCOMPARE(server.requestsTo("POST", "/ai/translate").size(), before + 1);
        QCOMPARE(server.lastRequest().jsonObject(), (QJsonObject{{"target", "de"}, {"filename", "b.pdf"}}));
        QCOMPARE(d->text_box()->toPlainText(), QStringLiteral("Teil"));
        QCOMPARE(d->status_line()->text(), QStringLiteral("Abgebrochen (Teilübersetzung unten)"));
        QCOMPARE(d->notice_line()->text(), QStringLiteral("Anders"));
        // A partial text can be copied, and the translation can be started again.
        QVERIFY(d->copy_button()->isEnabled());
        QVERIFY(d->translate_button()->isEnabled());
        QVERIFY(!d->isModal());
    }

    void translateButton()
    {
        QWidget viewer;
        QPushButton* b = make_translate_button(&viewer, "c.pdf", QString());
        QCOMPARE(b->text(), QStringLiteral("Übersetzen"));
        QVERIFY(b->toolTip().startsWith("Dokument maschinell übersetzen lassen"));
        QCOMPARE(b->height(), 28);
    }

    // Workers still running would otherwise meet a server and a configuration that are being torn
    // down.
    void cleanupTestCase() { WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)); }
};

QTEST_MAIN(TestAssist)
#include "test_assist.moc"
