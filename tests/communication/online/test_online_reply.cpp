/*
 * Drives the online reply dialog against a local fake HTTP server and checks what it shows, what
 * it posts and how it ends. A test registers a canned answer for a task's read route, opens the
 * dialog for that task, waits until it reports loaded, then inspects or operates its widgets.
 * Sending goes through a second route keyed by the request's own id, and the message boxes that
 * follow are captured by a hook in a shared list. Routes, request log and that list are reset
 * before each test, so every test has to register its routes before it creates a dialog.
 */
#include "communication/communication_register.h"
#include "communication/online/online_reply_dialog.h"
#include "core/messages.h"
#include "core/registry.h"
#include "core/registry_keys.h"
#include "core/session/config.h"
#include "core/worker_keeper.h"
#include "tests/support/fakeserver.h"
#include "tests/support/screen_fit.h"

#include <QLayout>

#include <QComboBox>
#include <QJsonArray>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTextDocument>
#include <QTest>
#include <QSignalSpy>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::Reply;

namespace {

// Initialised during static initialisation, so the screen size is requested before main() creates
// the application object. The layout test checks the result.
const bool kScreen = quendal::test::use_screen(1366, 768);

// Builds the answer to the by-task read; only the channels vary between tests. The id 71 differs
// from every task id used here, so a reply posted under the task id would miss its route. Markup,
// an ampersand and "{1}" sit in the texts to show up if a value is read as HTML or as a
// placeholder. The second template has 80 characters, enough to be shortened in the list.
QJsonObject request_answer(const QJsonObject& channels)
{
    return QJsonObject{
        {"request", QJsonObject{{"id", 71},
                                {"topic_label", "<b>Rezept</b> & mehr"},
                                {"prename", "Anna {1}"},
                                {"name", "Müller <script>"},
                                {"birthday", "1958-03-12"},
                                {"ref", "R-7K2Q"},
                                {"phone", "0761 5551001"},
                                {"verify", QJsonObject{{"level", "keine"}}},
                                {"replies", QJsonArray{QJsonObject{{"at", "2025-03-05T14:20:00"}, {"channel", "mail"},
                                                                   {"text", "<i>Erhalten</i>"}}}}}},
        {"channels", channels},
        {"templates", QJsonArray{"Kurz.", QString(80, QChar('x'))}}};
}

// Renders HTML down to its visible text. Escaped markup such as &lt;b&gt; comes back as the
// literal characters, while unescaped tags would vanish and make the comparison fail.
QString plain(const QString& html)
{
    QTextDocument d;
    d.setHtml(html);
    return d.toPlainText();
}

} // namespace

class TestOnlineReply : public QObject {
    Q_OBJECT

    FakeServer server;
    // Message boxes recorded by the hook since the last init(), in the order they were raised.
    QList<msg::Request> boxes;

    // Returns the dialog once loading has ended, whether it succeeded or failed. QTRY_VERIFY
    // contains a bare return, which a function returning a value can't compile, hence the lambda.
    // On a timeout the failure is recorded but the dialog is still returned and the calling test
    // runs on.
    std::unique_ptr<OnlineReplyDialog> open(qint64 task)
    {
        auto d = std::make_unique<OnlineReplyDialog>(nullptr, task);
        [&] { QTRY_VERIFY(d->loaded()); }();
        return d;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The server must be running before its base URL is written to the configuration.
        QVERIFY(server.start());
        config::update_config({{"base_url", server.baseUrl()}});
        // Records each box and answers Ok at once, so no test waits for a click.
        msg::set_hook([this](const msg::Request& r) {
            boxes << r;
            return QMessageBox::Ok;
        });
    }

    // Qt Test runs this before each test function. Task 9 is served with different answers in two
    // tests, and checks on the log use last() or an exact count, so leftovers would distort them.
    void init()
    {
        server.resetRoutes();
        server.clearLog();
        boxes.clear();
    }

    // Waits for background work to end, so that a late request from one test can't reach the next
    // one's routes or log.
    void cleanup() { QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10))); }

    void texts()
    {
        // The limit is 70 characters: 70 stay whole, 71 are cut to 67 plus the ellipsis.
        QCOMPARE(online_reply::template_label(QString(70, QChar('a'))), QString(70, QChar('a')));
        QCOMPARE(online_reply::template_label(QString(71, QChar('a'))), QString(67, QChar('a')) + "…");
        // Surrounding blanks don't count: 304 characters come in, 300 are reported. The hint
        // starts at 301.
        QCOMPARE(online_reply::counter_text("  " + QString(300, QChar('a')) + "  "), QString("300 Zeichen"));
        QCOMPARE(online_reply::counter_text(QString(301, QChar('a'))), QString("301 Zeichen – für eine SMS recht lang"));
        QCOMPARE(online_reply::reply_lines(QJsonArray{QJsonObject{{"at", "2025-03-05T14:20:00"}, {"channel", "sms"}, {"text", "Hallo"}}}),
                 QStringList{"• 05.03. 14:20 (SMS): Hallo"});
        // A birthday that isn't an ISO date is shown as it came instead of being dropped.
        QCOMPARE(plain(online_reply::heading_html(QJsonObject{{"topic_label", "Termin"}, {"prename", "Jo"}, {"name", "Li"},
                                                              {"birthday", "im Mai"}, {"ref", "T-1"}})),
                 QString("Termin · Jo Li (geb. im Mai) · Vorgang T-1"));
    }

    void requestShownLiterally()
    {
        server.on("GET", "online-requests/by-task/5", Reply::json(request_answer(QJsonObject{{"sms", "+491701234567"}})));
        auto d = open(5);
        QCOMPARE(d->windowTitle(), QString("Antwort an Patient"));
        QVERIFY(d->minimumWidth() >= 520);
        QCOMPARE(plain(d->heading()->text()),
                 QString("<b>Rezept</b> & mehr · Anna {1} Müller <script> (geb. 12.03.1958) · Vorgang R-7K2Q"));
        QCOMPARE(d->replies_label()->textFormat(), Qt::PlainText);
        QCOMPARE(d->replies_label()->text(), QString("Bisher geantwortet:\n• 05.03. 14:20 (E-Mail): <i>Erhalten</i>"));
        QCOMPARE(d->warning_label()->text(),
                 QString("Keine Befunde oder Diagnosen per SMS oder E-Mail. Die Nachricht geht an die Nummer/Adresse, die im "
                         "Online-Formular angegeben wurde. Die Identität des Absenders ist nicht bestätigt."));
        // The entry for own text comes first, followed by the two templates, so index 2 is the
        // 80-character one.
        QCOMPARE(d->templates()->count(), 3);
        QCOMPARE(d->templates()->itemText(2), QString(67, QChar('x')) + "…");
        QVERIFY(!d->send_button()->isEnabled());
        // A template replaces the text whole; "– eigener Text –" leaves it.
        d->templates()->setCurrentIndex(2);
        // setCurrentIndex() doesn't emit activated(), which Qt reserves for a user's choice, so
        // the test emits it by hand.
        Q_EMIT d->templates()->activated(2);
        QCOMPARE(d->text_field()->toPlainText(), QString(80, QChar('x')));
        Q_EMIT d->templates()->activated(0);
        QCOMPARE(d->text_field()->toPlainText(), QString(80, QChar('x')));
        QVERIFY(d->send_button()->isEnabled());
        // Blanks alone count as no text.
        d->text_field()->setPlainText("   ");
        QVERIFY(!d->send_button()->isEnabled());
        QCOMPARE(d->channel_buttons().size(), 1);
        QCOMPARE(d->channel_buttons().first()->text(), QString("SMS an +491701234567"));
    }

    // Shown while it loads, as the task list runs it: the loaded request then
    // fits on 1366 x 768 and the counter sits below the text field.
    void loadedRequestFitsTheWindow()
    {
        QVERIFY(kScreen);
        // The delay keeps the answer back until the window is on screen, so the layout has to grow
        // with the loaded content.
        server.on("GET", "online-requests/by-task/9",
                  Reply::json(request_answer(QJsonObject{{"sms", "+491701234567"}, {"mail", "anna.mueller@example.org"}}))
                      .withDelay(200));
        auto d = std::make_unique<OnlineReplyDialog>(nullptr, 9);
        d->show();
        QCoreApplication::processEvents();
        QTRY_VERIFY(d->loaded());
        QCoreApplication::processEvents();
        QVERIFY(d->height() <= quendal::test::screen_size().height() && d->width() <= quendal::test::screen_size().width());
        // One character over the limit gives the longer counter text, the harder case for the fit.
        d->text_field()->setPlainText(QString(301, QChar('a')));
        QCoreApplication::processEvents();
        quendal::test::picture(d.get(), "antwort-an-patient");
        QCOMPARE(quendal::test::fit_problem(d->counter()), QString());
        QVERIFY(!quendal::test::overlap(d->counter(), d->text_field()));
        // QRect::bottom() is top + height - 1, so widgets that touch without a gap pass as well.
        QVERIFY(d->counter()->geometry().top() >= d->text_field()->geometry().bottom());
        QVERIFY(d->text_field()->height() >= 120);
        for (QLabel* l : {d->heading(), d->replies_label(), d->warning_label()})
            QCOMPARE(quendal::test::fit_problem(l), QString());
        // The window's own rows one below the other.
        QList<QWidget*> rows;
        // itemAt(i)->widget() is null for spacers and nested layouts; those and hidden widgets are
        // skipped.
        for (int i = 0; i < d->layout()->count(); ++i)
            if (QWidget* w = d->layout()->itemAt(i)->widget(); w && w->isVisible())
                rows << w;
        for (int i = 1; i < rows.size(); ++i)
            QVERIFY2(rows[i]->geometry().top() >= rows[i - 1]->geometry().bottom(), qPrintable(rows[i]->objectName()));
        for (QRadioButton* b : d->channel_buttons())
            QCOMPARE(quendal::test::fit_problem(b), QString());
    }

    // Without a channel the dialog offers the phone number instead, and the accessors for the text
    // field and send button return null.
    void noChannelsGivesThePhone()
    {
        server.on("GET", "online-requests/by-task/6", Reply::json(request_answer(QJsonObject{})));
        auto d = open(6);
        QVERIFY(d->phone_label()->text().endsWith("Bitte rufen Sie an: 0761 5551001"));
        QVERIFY(d->close_button());
        QVERIFY(!d->send_button());
        QVERIFY(!d->text_field());
    }

    // loaded() turns true after a failed read too, otherwise open() would time out here. The
    // server's message is shown and no heading is created.
    void failedReadGivesTheErrorAndClose()
    {
        server.on("GET", "online-requests/by-task/7", Reply::error(500, "Anfrage gelöscht"));
        auto d = open(7);
        QCOMPARE(d->error_text(), QString("Anfrage gelöscht"));
        QVERIFY(d->close_button());
        QVERIFY(!d->heading());
    }

    void longTextWarnsButSends()
    {
        server.on("GET", "online-requests/by-task/8",
                  Reply::json(request_answer(QJsonObject{{"sms", "+491701234567"}, {"mail", "a@b.example"}})));
        server.on("POST", "online-requests/71/reply", Reply::json(QJsonObject{{"channel", "mail"}, {"to", "a@b.example"}}));
        auto d = open(8);
        QCOMPARE(d->channel_buttons().size(), 2);
        QVERIFY(d->channel_buttons().at(0)->isChecked()); // SMS first
        QCOMPARE(d->channel_buttons().at(1)->text(), QString("E-Mail an a@b.example"));
        d->channel_buttons().at(1)->setChecked(true);
        // The blank and the newline around the text are left out of both the count and the posted
        // body, so 303 characters become 301.
        d->text_field()->setPlainText(" " + QString(301, QChar('y')) + "\n");
        QCOMPARE(d->counter()->text(), QString("301 Zeichen – für eine SMS recht lang"));
        // The spy has to exist before the click, or it could miss the signal.
        QSignalSpy finished(d.get(), &QDialog::finished);
        d->send_button()->click();
        // The button is disabled within the click itself, which prevents a second send while the
        // first is under way.
        QVERIFY(!d->send_button()->isEnabled());
        QTRY_COMPARE(finished.size(), 1);
        QCOMPARE(d->result(), int(QDialog::Accepted));
        const QJsonObject body = server.requestsTo("POST", "/online-requests/71/reply").last().jsonObject();
        // Compares the whole object, so an extra key in the body fails too. The outer parentheses
        // keep the macro from splitting the braces at their commas.
        QCOMPARE(body, (QJsonObject{{"text", QString(301, QChar('y'))}, {"channel", "mail"}}));
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].title, QString("Antwort an Patient"));
        QCOMPARE(boxes[0].text, QString("Gesendet (E-Mail an a@b.example). In der Aufgabe vermerkt."));
    }

    void failedSendEnablesAgain()
    {
        QJsonObject a = request_answer(QJsonObject{{"sms", "+491701234567"}});
        // toObject() returns a copy, so the changed request has to be inserted back into the
        // answer.
        QJsonObject r = a.value("request").toObject();
        r.insert("verify", QJsonObject{{"level", "identitaet"}});
        a.insert("request", r);
        server.on("GET", "online-requests/by-task/9", Reply::json(a));
        // The delay keeps the send pending while the text is edited below.
        server.on("POST", "online-requests/71/reply", Reply::error(502, "SMS-Dienst gestört").withDelay(150));
        auto d = open(9);
        QVERIFY(!d->warning_label()->text().contains("nicht bestätigt"));
        d->text_field()->setPlainText("Ihr Rezept liegt bereit.");
        QSignalSpy sent(d.get(), &OnlineReplyDialog::send_finished);
        d->send_button()->click();
        d->text_field()->setPlainText("Ihr Rezept liegt bereit!"); // typing meanwhile does not re-enable
        QVERIFY(!d->send_button()->isEnabled());
        // Once the failure has arrived, the button is enabled again so the user can retry.
        QTRY_COMPARE(sent.size(), 1);
        QVERIFY(d->send_button()->isEnabled());
        QVERIFY(d->isVisible() || d->result() != QDialog::Accepted);
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].kind, msg::Kind::Warning);
        QCOMPARE(boxes[0].text, QString("SMS-Dienst gestört"));
        // No channel was picked in this test, so the only one on offer is preselected.
        QCOMPARE(server.requestsTo("POST", "/online-requests/71/reply").last().jsonObject().value("channel").toString(),
                 QString("sms"));
    }

    // Creates the dialog through the registry by its window key, with the task id passed as a
    // 64-bit argument. The unique_ptr takes ownership of the widget.
    void registeredAsWindow()
    {
        register_communication();
        server.on("GET", "online-requests/by-task/11", Reply::json(request_answer(QJsonObject{})));
        std::unique_ptr<QWidget> w(Registry::instance().create(Host::Window, keys::window::kOnlineReply, nullptr,
                                                               {{keys::arg::kTaskId, QVariant::fromValue<qint64>(11)}}));
        auto* d = qobject_cast<OnlineReplyDialog*>(w.get());
        QVERIFY(d);
        QTRY_VERIFY(d->loaded());
        // Opening the window reads the request exactly once.
        QCOMPARE(server.requestsTo("GET", "/online-requests/by-task/11").size(), 1);
    }
};

// Supplies main() with the application object. The moc include after it is needed because the
// Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestOnlineReply)
#include "test_online_reply.moc"
