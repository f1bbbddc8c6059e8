/*
 * Checks the way from a form to a link in the patient's hands: asking the server for a token,
 * building the link, showing and copying it, and sending it by e-mail or SMS. PublishFormDialog
 * does its requests on workers, so the tests wait for link_finished and delivery_finished and then
 * look at the request bodies, the buttons and the recorded message boxes. A fake server plays the
 * server, and init() resets it together with configuration, boxes and clipboard. The last tests
 * cover the form editor: its gateway probe, its patient search and its refusal to make a link for
 * a form not stored on the server.
 */
#include "core/clock.h"
#include "core/messages.h"
#include "core/session/config.h"
#include "core/session/local_settings.h"
#include "core/session/secret_store.h"
#include "core/ui/send_hold.h"
#include "core/worker_keeper.h"
#include "forms/editor/form_editor.h"
#include "forms/online/editor_link.h"
#include "forms/online/online_link.h"
#include "forms/online/publish_form_dialog.h"
#include "tests/support/fakeserver.h"

#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QSignalSpy>
#include <QTest>

using namespace quendal;
using namespace quendal::forms;
using quendal::test::FakeServer;
using quendal::test::Reply;

namespace {

// The id 42 comes back in the token bodies and in the "/form/42" part of the local links.
const QJsonObject kForm{{"id", 42}, {"title", "Anamnese"}};
// The blanks around the mail address are deliberate test input. The contact keys here are "mail"
// and "mobil"; delivery() uses "email" and "phone_mobile", and the dialog has to understand both
// pairs.
const QJsonObject kPatient{{"patnum", 123}, {"name", "Muster"}, {"prename", "Maria"},
                           {"mail", " maria@example.org "}, {"mobil", "0170 123"}};

// The server's answer to a token request. A null form_url is left out altogether, an empty one is
// sent, so both cases can be tested. The id 7 is the one in the "forms/tokens/7/deliver" routes.
QJsonObject token_answer(const QString& token = "abc", const QJsonValue& form_url = QJsonValue())
{
    QJsonObject o{{"id", 7}, {"token", token}};
    if (!form_url.isNull())
        o.insert("form_url", form_url);
    return o;
}

// Finds a button by its object name. An unknown name gives null, which the callers use unchecked,
// so renaming a button in the dialog means renaming it here.
QPushButton* button(QWidget& w, const char* name)
{
    return w.findChild<QPushButton*>(QString::fromLatin1(name));
}

} // namespace

class TestOnlineLink : public QObject {
    Q_OBJECT

    FakeServer server;
    // Every message shown since init(), oldest first; the tests mostly look at the last one.
    QList<msg::Request> boxes;

    // Needs at least one token request in the log, so call it after generate().
    QJsonObject last_token_body() { return server.requestsTo("POST", "forms/tokens").last().jsonObject(); }

    // "Link generieren" and its answer (the token is made on a worker).
    static bool generate(PublishFormDialog& d)
    {
        // The spy is connected before the request starts, so the signal cannot be missed. It comes
        // after a failed request too: true means finished, not that there is a link.
        QSignalSpy finished(&d, &PublishFormDialog::link_finished);
        d.generate_link();
        return finished.wait(10000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        set_secret_store(std::make_shared<MemorySecretStore>());
        // Boxes are recorded and answered with Ok at once; a real one would wait for a click and
        // stop the test.
        msg::set_hook([this](const msg::Request& r) {
            boxes << r;
            return QMessageBox::Ok;
        });
    }

    void init()
    {
        config::reset_for_tests();
        config::update_config({{"base_url", server.baseUrl()}});
        // A token is held in all tests here, which gives gateway_probe() something that must not
        // be sent.
        config::set_access_token("tok");
        server.resetRoutes();
        server.clearLog();
        boxes.clear();
        QGuiApplication::clipboard()->clear();
    }

    // Runs after a failed test as well, so a shortened time-out does not reach the next one.
    void cleanup() { clear_interval_overrides(); }

    void general_and_one_shot_token_bodies()
    {
        server.on("POST", "forms/tokens", Reply::json(token_answer(), 201));
        PublishFormDialog d(nullptr, kForm);
        // A general link, made for no patient.
        d.set_patient(std::nullopt, true);
        QVERIFY(generate(d));
        QJsonObject body = last_token_body();
        // The number is sent as null, not left out.
        QVERIFY(body.contains("patient_number"));
        QVERIFY(body.value("patient_number").isNull());
        QCOMPARE(body.value("form_id").toInt(), 42);
        QCOMPARE(body.value("expires_days").toInt(), 30);
        QVERIFY(!body.contains("max_uses"));
        // Without a patient there is no address to send to, so the link can only be copied.
        QVERIFY(!button(d, "send_mail")->isEnabled());
        QVERIFY(!button(d, "send_sms")->isEnabled());
        QVERIFY(button(d, "copy_link")->isEnabled());
        QVERIFY(!boxes.last().text.contains("Einmallink"));

        // The same dialog makes a second token; ticking the box adds max_uses 1 to the body and
        // the warning to the message.
        d.findChild<QCheckBox*>("one_shot")->setChecked(true);
        QVERIFY(generate(d));
        body = last_token_body();
        QCOMPARE(body.value("max_uses").toInt(), 1);
        QCOMPARE(boxes.last().title, QString("Erfolg"));
        QVERIFY(boxes.last().text.contains("⚠️ Einmallink: nach erstem Absenden automatisch deaktiviert."));

        // The body made for the editor has no limit on uses and passes the patient number on as
        // text.
        const QJsonObject editor = online::editor_token_body(42, "123");
        QVERIFY(!editor.contains("max_uses"));
        QCOMPARE(editor.value("patient_number").toString(), QString("123"));
    }

    void link_table_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("gateway_setting");
        QTest::addColumn<QJsonValue>("form_url");
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("local");
        // A form_url from the server wins over the local address, is trimmed and does not count as
        // local.
        QTest::newRow("form_url trimmed") << "" << "" << QJsonValue("  https://formulare.example.org/f/1  ")
                                          << "https://formulare.example.org/f/1" << false;
        QTest::newRow("port 8000") << "http://127.0.0.5:8000/" << "" << QJsonValue()
                                   << "http://127.0.0.5:8080/form/42?token=abc" << true;
        // An empty form_url counts as none, and the scheme of base_url is kept.
        QTest::newRow("no port") << "https://127.0.0.6/" << "" << QJsonValue("")
                                 << "https://127.0.0.6:8080/form/42?token=abc" << true;
        QTest::newRow("other port") << "http://127.0.0.7:5123/" << "" << QJsonValue()
                                    << "http://127.0.0.7:8080/form/42?token=abc" << true;
        // A gateway_url set on this machine wins over base_url and keeps its own port 9000; its
        // closing slash is not doubled in the link.
        QTest::newRow("gateway_url") << "http://127.0.0.5:8000/" << "http://127.0.0.9:9000/" << QJsonValue()
                                     << "http://127.0.0.9:9000/form/42?token=abc" << true;
    }
    void link_table()
    {
        QFETCH(QString, base);
        QFETCH(QString, gateway_setting);
        QFETCH(QJsonValue, form_url);
        QFETCH(QString, link);
        QFETCH(bool, local);
        if (!base.isEmpty())
            config::update_config({{"base_url", base}});
        if (!gateway_setting.isEmpty())
            config::set_local(QJsonObject{{"gateway_url", gateway_setting}});
        // gateway_address() reads the settings made above, so it has to be called after them.
        const online::Link got = online::build_link(token_answer("abc", form_url), 42, online::gateway_address());
        QCOMPARE(got.url, link);
        QCOMPARE(got.local, local);
    }

    void dialog_shows_link_and_hint_data()
    {
        QTest::addColumn<QJsonValue>("form_url");
        QTest::addColumn<bool>("hint");
        // The hint tells that the link works only inside the practice's network, so it belongs to
        // a local link and not to a public one.
        QTest::newRow("local") << QJsonValue() << true;
        QTest::newRow("public") << QJsonValue(" https://formulare.example.org/x ") << false;
    }
    void dialog_shows_link_and_hint()
    {
        QFETCH(QJsonValue, form_url);
        QFETCH(bool, hint);
        server.on("POST", "forms/tokens", Reply::json(token_answer("t1", form_url), 201));
        PublishFormDialog d(nullptr, kForm);
        d.set_patient(kPatient);
        QVERIFY(generate(d));
        QVERIFY(!d.link().isEmpty());
        QCOMPARE(d.link(), d.link().trimmed());
        // The link is already on the clipboard without a click on the copy button; init() emptied
        // it, so the text cannot be left from an earlier test.
        QCOMPARE(QGuiApplication::clipboard()->text(), d.link());
        QCOMPARE(boxes.last().text.contains("Praxisnetz"), hint);
        if (hint)
            QCOMPARE(d.link(), QString("http://127.0.0.1:8080/form/42?token=t1"));
    }

    void answer_without_token_keeps_the_field()
    {
        server.on("POST", "forms/tokens", Reply::json(token_answer("first"), 201));
        PublishFormDialog d(nullptr, kForm);
        d.set_patient(kPatient);
        QVERIFY(generate(d));
        // Kept for comparison: the four failures that follow must all leave this first link in
        // place.
        const QString link = d.link();
        // The new route replaces the one above. The answer is a success by its status, but without
        // a token there is nothing to build a link from.
        server.on("POST", "forms/tokens", Reply::json(QJsonObject{{"id", 9}}, 201));
        QVERIFY(generate(d));
        QCOMPARE(d.link(), link);
        QCOMPARE(boxes.last().text, QString("Token konnte nicht generiert werden."));
        // Here the server gives a reason, which is added on a second line.
        server.on("POST", "forms/tokens", Reply::error(500, "kaputt"));
        QVERIFY(generate(d));
        QCOMPARE(d.link(), link);
        QCOMPARE(boxes.last().text, QString("Token konnte nicht generiert werden.\nkaputt"));
        // A proxy's page in place of the server: an answer that cannot be read.
        server.on("POST", "forms/tokens", Reply::raw("<html>Anmeldung</html>", "text/html"));
        QVERIFY(generate(d));
        QCOMPARE(d.link(), link);
        QCOMPARE(boxes.last().text,
                 QString("Token konnte nicht auf Server generiert werden.\n\nFehler: Unerwartete Antwort des Servers."));
        // No answer: unclear, not "nicht generiert"; the link shown stays.
        server.on("POST", "forms/tokens", Reply::dropConnection());
        QVERIFY(generate(d));
        QCOMPARE(d.link(), link);
        QCOMPARE(boxes.last().text, servcon::unknown_outcome_text());
    }

    void patient_change_clears_the_link()
    {
        server.on("POST", "forms/tokens", Reply::json(token_answer(), 201));
        PublishFormDialog d(nullptr, kForm);
        d.set_patient(kPatient);
        QVERIFY(generate(d));
        QVERIFY(button(d, "send_mail")->isEnabled());
        QVERIFY(button(d, "send_sms")->isEnabled());
        // The server sends the id as the number 7; the dialog keeps it as text.
        QCOMPARE(d.token_id(), QString("7"));
        // The link was made for the patient before, so link and token id both go and nothing can
        // be sent or copied until a new one is made.
        d.set_patient(std::nullopt, true);
        QVERIFY(d.link().isEmpty());
        QVERIFY(d.token_id().isEmpty());
        QVERIFY(!button(d, "copy_link")->isEnabled());
        QVERIFY(!button(d, "send_mail")->isEnabled());
        QVERIFY(!button(d, "send_sms")->isEnabled());
    }

    void delivery()
    {
        server.on("POST", "forms/tokens", Reply::json(token_answer(), 201));
        server.on("POST", "forms/tokens/7/deliver", Reply::json(QJsonObject{{"success", true}}));
        PublishFormDialog d(nullptr, kForm);
        // Both names are blank, so the recipient is called "Patient/in" in the body below.
        d.set_patient(QJsonObject{{"patnum", 5}, {"name", ""}, {"prename", " "}, {"email", "a@example.org"},
                                  {"phone_mobile", "0171"}});
        QVERIFY(generate(d));
        QVERIFY(button(d, "send_mail")->isEnabled());
        QVERIFY(button(d, "send_sms")->isEnabled());

        QSignalSpy delivered(&d, &PublishFormDialog::delivery_finished);
        d.deliver("sms");
        // Sent on a worker with the send buttons off; a second click sends nothing.
        QVERIFY(!button(d, "send_sms")->isEnabled());
        // Asked while the first is still under way; the single request counted below shows that it
        // was dropped, not queued.
        d.deliver("sms");
        QVERIFY(delivered.wait(10000));
        QCOMPARE(server.requestsTo("POST", "forms/tokens/7/deliver").size(), 1);
        // After an answered delivery the link may be sent again.
        QVERIFY(button(d, "send_sms")->isEnabled());
        QJsonObject body = server.requestsTo("POST", "forms/tokens/7/deliver").last().jsonObject();
        QCOMPARE(body.value("method").toString(), QString("sms"));
        QCOMPARE(body.value("to").toString(), QString("0171"));
        QCOMPARE(body.value("to_name").toString(), QString("Patient/in"));
        QCOMPARE(body.value("form_name").toString(), QString("Anamnese"));
        // What is sent is the link shown in the dialog.
        QCOMPARE(body.value("form_url").toString(), d.link());
        // Only the e-mail carries the QR picture, as the next part shows.
        QVERIFY(!body.contains("qr_code_b64"));
        QCOMPARE(boxes.last().text, QString("Link wurde per SMS an 0171 gesendet."));

        d.deliver("email");
        QVERIFY(delivered.wait(10000));
        body = server.requestsTo("POST", "forms/tokens/7/deliver").last().jsonObject();
        QCOMPARE(body.value("to").toString(), QString("a@example.org"));
        // The picture travels as base64 text inside the JSON body.
        const QByteArray png = QByteArray::fromBase64(body.value("qr_code_b64").toString().toLatin1());
        QVERIFY(!png.isEmpty());
        const QString zbar = QStandardPaths::findExecutable("zbarimg");
        if (zbar.isEmpty()) {
            // The reader is an optional tool: without it the test warns and goes on, having
            // checked only that there is a picture.
            QWARN("zbarimg missing (zbar-tools): QR content not read back");
        } else {
            QTemporaryDir dir;
            QFile f(dir.filePath("qr.png"));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(png);
            // Closed before the reader starts, so that all bytes are in the file.
            f.close();
            QProcess p;
            p.start(zbar, {"--quiet", "--raw", f.fileName()});
            QVERIFY(p.waitForFinished(10000));
            // The reader ends its output with a line break, hence the trimming.
            QCOMPARE(QString::fromUtf8(p.readAllStandardOutput()).trimmed(), d.link());
        }

        // A status of 200 is not enough: "success" false is a failure too, and without a reason
        // from the server the box shows the status itself.
        server.on("POST", "forms/tokens/7/deliver", Reply::json(QJsonObject{{"success", false}}));
        d.deliver("email");
        QVERIFY(delivered.wait(10000));
        QCOMPARE(boxes.last().title, QString("Versand fehlgeschlagen"));
        QCOMPARE(boxes.last().text, QString("HTTP 200"));
        // With a reason from the server the box shows that one. The request goes out at all only
        // because the failure before it did not block the buttons.
        server.on("POST", "forms/tokens/7/deliver", Reply::error(422, "Adresse ungültig"));
        d.deliver("email");
        QVERIFY(delivered.wait(10000));
        QCOMPARE(boxes.last().title, QString("Versand fehlgeschlagen"));
        QCOMPARE(boxes.last().text, QString("Adresse ungültig"));
        server.on("POST", "forms/tokens/7/deliver", Reply::dropConnection());
        // No answer: the link may have reached the patient; said so, not "fehlgeschlagen".
        d.deliver("sms");
        QVERIFY(delivered.wait(10000));
        QCOMPARE(boxes.last().title, QString("Versand unklar"));
        QCOMPARE(boxes.last().text, QString("Der Server hat nicht geantwortet. Der Link ist möglicherweise schon an 0171 "
                                            "gesendet worden. Bitte fragen Sie beim Patienten nach, bevor Sie ihn noch "
                                            "einmal senden."));
    }

    // A delivery without answer may have reached the patient: both sends stay
    // off (another route is the same link again) and a call sends nothing,
    // until a new link is made. A refusal frees them at once.
    void lost_delivery_holds_sends_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<bool>("held");
        QTest::addColumn<QString>("title");
        QTest::newRow("e-mail, dropped after storing") << "email" << Reply::dropConnection() << true << "Versand unklar";
        // The answer would be a success, but its delay of 1500 is longer than the time-out of 400
        // set below, so the dialog has given up by then and cannot know.
        QTest::newRow("SMS, answered after the time-out")
            << "sms" << Reply::json(QJsonObject{{"success", true}}).withDelay(1500) << true << "Versand unklar";
        QTest::newRow("SMS, refused") << "sms" << Reply::error(422, "Nummer ungültig") << false << "Versand fehlgeschlagen";
    }

    void lost_delivery_holds_sends()
    {
        QFETCH(QString, method);
        QFETCH(Reply, reply);
        QFETCH(bool, held);
        QFETCH(QString, title);
        // Has to be set before the delivery starts; cleanup() takes it back.
        set_interval_override("servcon.REQUEST_TIMEOUT", 400);
        server.on("POST", "forms/tokens", Reply::json(token_answer(), 201));
        server.on("POST", "forms/tokens/7/deliver", reply);
        PublishFormDialog d(nullptr, kForm);
        d.set_patient(kPatient);
        QVERIFY(generate(d));
        QPushButton* mail = button(d, "send_mail");
        QPushButton* sms = button(d, "send_sms");
        // Remembered before the hold replaces it, so that the end of the test can check that it is
        // back.
        const QString tip = mail->toolTip();
        QSignalSpy delivered(&d, &PublishFormDialog::delivery_finished);
        // Goes through the real button, so its connection to deliver() is tested as well.
        button(d, method == "email" ? "send_mail" : "send_sms")->click();
        QVERIFY(delivered.wait(10000));
        QCOMPARE(server.requestsTo("POST", "forms/tokens/7/deliver").size(), 1);
        QCOMPARE(boxes.last().title, title);
        // Both buttons are checked, whichever one was used: the hold is on the link, not on the
        // route.
        QCOMPARE(mail->isEnabled(), !held);
        QCOMPARE(sms->isEnabled(), !held);
        if (!held)
            return;
        QVERIFY(boxes.last().text.contains("möglicherweise schon an"));
        QCOMPARE(mail->toolTip(), SendHold::held_tip());
        // A click on a disabled button does nothing, so the two direct calls are what shows that
        // deliver() itself refuses.
        mail->click();
        sms->click();
        d.deliver("email");
        d.deliver("sms");
        // Were a delivery started by mistake, its worker would be done by now and its request in
        // the log; counting at once could miss it.
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10)));
        QCOMPARE(server.requestsTo("POST", "forms/tokens/7/deliver").size(), 1);

        // A new link is a new message.
        server.on("POST", "forms/tokens", Reply::json(QJsonObject{{"id", 8}, {"token", "def"}}, 201));
        // The new token has the id 8 and so its own route; deliveries of the old link and of the
        // new one are counted apart.
        server.on("POST", "forms/tokens/8/deliver", Reply::json(QJsonObject{{"success", true}}));
        QVERIFY(generate(d));
        QVERIFY(mail->isEnabled());
        QVERIFY(sms->isEnabled());
        // The hold ends with its explanation: the buttons are on and the former tooltip is back.
        QCOMPARE(mail->toolTip(), tip);
        sms->click();
        QVERIFY(delivered.wait(10000));
        QCOMPARE(server.requestsTo("POST", "forms/tokens/8/deliver").size(), 1);
        QCOMPARE(boxes.last().text, QString("Link wurde per SMS an 0170 123 gesendet."));
    }

    void patient_without_contact_disables_sends()
    {
        server.on("POST", "forms/tokens", Reply::json(token_answer(), 201));
        PublishFormDialog d(nullptr, kForm);
        d.set_patient(QJsonObject{{"patnum", 5}, {"name", "Ohne"}});
        // A patient without mail or mobile number still gets a link; only the sending is off.
        QVERIFY(generate(d));
        QVERIFY(!button(d, "send_mail")->isEnabled());
        QVERIFY(!button(d, "send_sms")->isEnabled());
        // The number 5 of the patient record is sent as text.
        QCOMPARE(last_token_body().value("patient_number").toString(), QString("5"));
    }

    void gateway_probe_data()
    {
        QTest::addColumn<int>("mode"); // 0: 200, 1: 404, 2: silent
        QTest::addColumn<bool>("online");
        QTest::newRow("200") << 0 << true;
        QTest::newRow("404") << 1 << false;
        QTest::newRow("silent") << 2 << false;
    }
    void gateway_probe()
    {
        QFETCH(int, mode);
        QFETCH(bool, online);
        // A server of its own, so that the probe is told apart from requests to the main server.
        FakeServer gateway;
        QVERIFY(gateway.start());
        if (mode == 0)
            gateway.on("GET", "/", Reply::text("ok"));
        else if (mode == 1)
            gateway.on("GET", "/", Reply::error(404, "nein"));
        else
            gateway.on("GET", "/", Reply::text("spät").withDelay(2000));
        // Shorter than the delay of 2000 in the silent row, so that row ends by time-out and
        // counts as offline.
        set_interval_override("forms.GATEWAY_TIMEOUT", 300);
        config::set_local(QJsonObject{{"gateway_url", gateway.baseUrl()}});
        FormEditorWindow editor(nullptr, QJsonObject{{"title", "A"}}, {}, 42, false);
        QCOMPARE(editor.check_gateway_status(), online);
        // The probe must not carry the access token "tok" held since init(), as the gateway is
        // another address than the server.
        QVERIFY(gateway.requestsTo("GET", "/").first().bearerToken().isEmpty());
        clear_interval_overrides();
    }

    void editor_search_starts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("searched");
        // One digit is enough, as it may be a whole patient number; names need two letters.
        QTest::newRow("digit") << "7" << true;
        QTest::newRow("one letter") << "M" << false;
        QTest::newRow("two letters") << "Ma" << true;
        QTest::newRow("empty") << "" << false;
    }
    void editor_search_starts()
    {
        QFETCH(QString, text);
        QFETCH(bool, searched);
        server.onRegex("GET", "pat/.*")
            .reply(Reply::json(QJsonArray{QJsonObject{{"patnum", 7}, {"name", "Muster"}, {"prename", "Max"}}}));
        // Opened without a patient; in the rows without a search this also shows that opening the
        // dialog asks nothing.
        EditorPatientDialog d(nullptr, std::nullopt);
        d.findChild<QLineEdit*>("patient_search")->setText(text);
        // Looked at right after setText(), without waiting: the search has to be done within that
        // call, and the list below is filled by then.
        QCOMPARE(server.requestCount() > 0, searched);
        auto* list = d.findChild<QListWidget*>("patient_hits");
        QCOMPARE(list->count(), searched ? 1 : 0);
        if (searched)
            QCOMPARE(list->item(0)->text(), QString("Max Muster - Nr: 7"));
    }

    void editor_needs_a_saved_server_form()
    {
        // The form has a server id, but its title is empty and the last argument is true, so it
        // has to be saved first.
        FormEditorWindow untitled(nullptr, QJsonObject{{"title", ""}}, {}, 42, true);
        untitled.generate_online_link();
        QCOMPARE(boxes.last().text, QString("Bitte speichern Sie das Formular zuerst."));
        // Titled, but with null in place of the server's id, so there is no form a token could
        // belong to.
        FormEditorWindow local(nullptr, QJsonObject{{"title", "A"}}, {}, QJsonValue(), false);
        local.generate_online_link();
        QCOMPARE(boxes.last().text, QString("Formular muss auf dem Server gespeichert sein."));
        // Both refusals come before any request.
        QCOMPARE(server.requestsTo("POST", "forms/tokens").size(), 0);
    }
};

QTEST_MAIN(TestOnlineLink)
#include "test_online_link.moc"
