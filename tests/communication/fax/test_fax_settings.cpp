/*
 * Drives the fax settings page, its voicemail box and the functions that word their status lines,
 * and checks what is sent, shown and kept. The page tests set the server's answers, build the page
 * inside a fake host, wait until it has loaded, change a field, save and wait for the host's
 * message. The line tests need no page and feed hand-made replies to the text functions. Address,
 * interval override and hooks are shared by the whole process, so they are set again or put back
 * around the tests that change them.
 */
#include "communication/fax/fax_settings_api.h"
#include "communication/fax/fax_settings_page.h"
#include "communication/fax/voicemail_settings.h"
#include "core/audio.h"
#include "core/clock.h"
#include "core/edit/record_edit.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/session/config.h"
#include "core/ui/dialogs.h"
#include "core/worker_keeper.h"
#include "tests/support/fake_settings_host.h"
#include "tests/support/fakeserver.h"
#include "tests/support/record_store.h"
#include "tests/support/unanswered_write.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::FakeSettingsHost;
using quendal::test::Reply;

namespace {

// The stored configuration most tests start from. The SIP port is null and the RTP start is
// absent, so both come from "defaults". Passwords appear only as flags that say whether one is
// stored.
QJsonObject sip_config()
{
    return QJsonObject{{"provider", "sip"},
                       {"sip_server", "fritz.box"},
                       {"sip_port", QJsonValue()},
                       {"sip_username", "620"},
                       {"sip_password_set", true},
                       {"vm_password_set", false},
                       {"vm_max_seconds", 0},
                       {"defaults", QJsonObject{{"sip_port", 5080}, {"rtp_start", 21000}}}};
}

// Makes the reply of a successful call without a server, for the functions that turn a reply into
// text.
servcon::ApiReply ok(const QJsonObject& o)
{
    servcon::ApiReply r;
    r.ok = true;
    r.value = o;
    r.http_status = 200;
    return r;
}

// Leaves ok and the HTTP status at their initial values and sets just the error text, in the same
// "error" key that the real calls use.
servcon::ApiReply failed(const QString& text)
{
    servcon::ApiReply r;
    r.value = QJsonObject{{"error", text}};
    return r;
}

} // namespace

class TestFaxSettings : public QObject {
    Q_OBJECT

    FakeServer server;

    // Has to run before the page is built, because the page reads these routes while loading. The
    // PUT is merely acknowledged: a later GET still returns the configuration given here.
    void serve(const QJsonObject& config)
    {
        server.on("GET", "fax/config", Reply::json(config));
        server.on("GET", "fax/status", Reply::json(QJsonObject{{"provider", "sip"}, {"state", "running"}, {"registration", "Registered"}}));
        server.on("GET", "voicemail/voice", Reply::json(QJsonObject{{"available", true}}));
        server.on("GET", "voicemail/greeting", Reply::json(QJsonObject{{"exists", true}, {"source", "upload"}, {"seconds", 12.6}}));
        server.on("PUT", "fax/config", Reply::json(QJsonObject{{"ok", true}}));
    }

    // A page inside the fake host, loaded.
    std::unique_ptr<FakeSettingsHost> page_in_host(FaxSettingsPage** page)
    {
        // The page is handed the host and reports its messages there, so a test keeps the returned
        // host for as long as it uses the page.
        auto host = std::make_unique<FakeSettingsHost>();
        *page = new FaxSettingsPage(host.get(), FakeSettingsHost::page_args());
        // QTRY_VERIFY leaves its function with a plain return, which does not compile where a
        // value is returned; the lambda gives it a void function. If loading times out, the test
        // is marked as failed but the host is still returned.
        [&] { QTRY_VERIFY((*page)->loaded()); }();
        return host;
    }

    QJsonObject last_put()
    {
        const auto puts = server.requestsTo("PUT", "/fax/config");
        // Without a PUT the result is an empty object, so a comparison fails with a message where
        // last() on an empty list would break the run.
        return puts.isEmpty() ? QJsonObject() : puts.last().jsonObject();
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(server.start());
        config::update_config({{"base_url", server.baseUrl()}});
        // Puts the repeated status check an hour away, so that it does not add requests while a
        // test counts them. statusIsReadAgainAfterSave shortens it for itself.
        set_interval_override("fax.STATUS_RECHECK", 3600 * 1000);
    }

    void init()
    {
        server.resetRoutes();
        server.clearLog();
        // Set anew each time because greetingUploadAndReset installs a hook that refers to its own
        // local list, which is gone once that test ends.
        msg::set_hook([](const msg::Request&) { return QMessageBox::Ok; });
    }

    // A worker still running would send its request to the routes of the next test and show up in
    // that test's log.
    void cleanup() { QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10))); }

    void unreadableConfigFallsBack()
    {
        // With no configuration at all the page falls back to its own values, which the checks
        // below spell out: provider off, T.38 on and the usual ports.
        server.on("GET", "fax/config", Reply::error(500, "kaputt"));
        server.on("GET", "fax/status", Reply::error(500, "kaputt"));
        FaxSettingsPage* page = nullptr;
        auto host = page_in_host(&page);
        QVERIFY(page->load_error_label()->isVisibleTo(page));
        QVERIFY(page->load_error_label()->text().startsWith("Einstellungen konnten nicht geladen werden: "));
        QCOMPARE(page->provider()->currentData().toString(), QString("off"));
        QCOMPARE(page->field("sip_port")->text(), QString("5060"));
        QCOMPARE(page->field("rtp")->text(), QString("20000-20099"));
        QCOMPARE(page->field("poll_interval")->text(), QString("300"));
        QVERIFY(page->check("t38")->isChecked());
        QVERIFY(!page->check("cover_default")->isChecked());
        QCOMPARE(page->combo("dial_format")->currentData().toString(), QString("national"));
        // Once the configuration can be read, saving sends what is shown
        // (the page never saw the stored values).
        server.on("GET", "fax/config", Reply::json(QJsonObject{{"provider", "off"}}));
        server.on("PUT", "fax/config", Reply::json(QJsonObject{}));
        page->save_fax_settings();
        // The request goes out in the background, so the test has to wait for it.
        QTRY_COMPARE(server.requestsTo("PUT", "/fax/config").size(), 1);
        // With the provider off nothing else is sent, so the fallback values on the page do not
        // overwrite stored ones.
        QCOMPARE(last_put(), (QJsonObject{{"provider", "off"}}));
    }

    void valuesDefaultsAndPlaceholders()
    {
        serve(sip_config());
        FaxSettingsPage* page = nullptr;
        auto host = page_in_host(&page);
        QVERIFY(page->load_error_label()->isHidden());
        QCOMPARE(page->field("sip_port")->text(), QString("5080"));             // null: the default
        // Start and end are filled in separately: 21000 comes from the configuration's defaults,
        // which name no end, and 20099 from the page itself. The two need not form a sensible
        // range.
        QCOMPARE(page->field("rtp")->text(), QString("21000-20099"));          // default, then fallback
        QCOMPARE(page->field("local_sip_port")->text(), QString("5070"));
        // The stored password never reaches the page. The flag sip_password_set picks the
        // placeholder, and the voicemail field next to it shows the plain one because its flag is
        // false.
        QCOMPARE(page->field("sip_password")->placeholderText(), QString("gespeichert – leer lassen, um es zu behalten"));
        QCOMPARE(page->voicemail()->password_field()->placeholderText(), QString("Kennwort"));
        QCOMPARE(page->field("api_key")->placeholderText(), QString("FaxPlus API-Key"));
        QCOMPARE(page->field("header_info")->maxLength(), 50);
        QVERIFY(page->field("sip_port")->isVisibleTo(page));
        // Checked before and after the click, to show that the advanced button is what reveals the
        // field.
        QVERIFY(!page->field("local_sip_port")->isVisibleTo(page));
        page->advanced_button()->click();
        QVERIFY(page->field("local_sip_port")->isVisibleTo(page));
        QCOMPARE(page->advanced_button()->text(), QString("Erweiterte Einstellungen ausblenden"));
        // Status, greeting and voice are read by requests of their own and may arrive after the
        // page counts as loaded, hence the waiting checks.
        QTRY_COMPARE(page->status_label()->text(), QString("Bereit – am SIP-Server angemeldet."));
        // The served 12.6 seconds are rounded to 13.
        QTRY_COMPARE(page->voicemail()->greeting_label()->text(), QString("Ansage: eigene Aufnahme, 13 Sekunden"));
        QTRY_COMPARE(page->voicemail()->voice_label()->text(), QString("mittwald: für diese Praxis freigeschaltet."));
    }

    void saveBodies_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QJsonObject>("expect"); // the body: what was changed, and the provider
        // The field showed 21000-20099. Typing 20000 - 20099 changes only the start, so rtp_end is
        // left out of the body, and the blanks around the hyphen do no harm.
        QTest::newRow("rtp with blanks") << "sip" << "rtp" << "20000 - 20099" << ""
                                         << QJsonObject{{"provider", "sip"}, {"rtp_start", 20000}};
        // The page does not compare the two ends of a range; it sends both as typed.
        QTest::newRow("start above end") << "sip" << "udptl" << "20199-20100" << ""
                                         << QJsonObject{{"provider", "sip"}, {"udptl_start", 20199}, {"udptl_end", 20100}};
        // Only a hyphen separates a range. A colon is refused, and so is a missing end in the next
        // row.
        QTest::newRow("rtp colon") << "sip" << "rtp" << "20000:20099" << "RTP-Ports: bitte als Bereich angeben, z.B. 20000-20099." << QJsonObject{};
        QTest::newRow("rtp open") << "sip" << "rtp" << "20000-" << "RTP-Ports: bitte als Bereich angeben, z.B. 20000-20099." << QJsonObject{};
        QTest::newRow("t38 range") << "sip" << "udptl" << "x" << "T.38-Ports: bitte als Bereich angeben, z.B. 20100-20199." << QJsonObject{};
        QTest::newRow("port text") << "sip" << "sip_port" << "fünf" << "SIP-Port muss eine Zahl sein." << QJsonObject{};
        // An empty number field is an error; it does not stand for the default.
        QTest::newRow("attempts") << "sip" << "max_attempts" << "" << "Versuche muss eine Zahl sein." << QJsonObject{};
        QTest::newRow("trimmed") << "sip" << "sip_server" << "  fritz.local " << ""
                                 << QJsonObject{{"provider", "sip"}, {"sip_server", "fritz.local"}};
        // The comparison with the stored value comes after trimming: "  fritz.box " becomes
        // "fritz.box", which is what is stored, so nothing is sent.
        QTest::newRow("trimmed to the stored one") << "sip" << "sip_server" << "  fritz.box " << "" << QJsonObject{};
        // Passwords are the exception to trimming, since a blank may be part of one.
        QTest::newRow("password as typed") << "sip" << "sip_password" << " geheim " << ""
                                           << QJsonObject{{"provider", "sip"}, {"sip_password", " geheim "}};
        // The lower bound is 60 and belongs to the allowed range: 59 is refused here, 60 is sent
        // two rows below.
        QTest::newRow("poll 59") << "faxplus" << "poll_interval" << "59" << "Abruf-Intervall muss mindestens 60 Sekunden sein." << QJsonObject{};
        QTest::newRow("poll text") << "faxplus" << "poll_interval" << "oft" << "Abruf-Intervall muss eine Zahl sein." << QJsonObject{};
        // The stored provider is sip, so this row also switches the provider. The body then
        // carries the key field too, although it is empty.
        QTest::newRow("poll 60") << "faxplus" << "poll_interval" << "60" << ""
                                 << QJsonObject{{"provider", "faxplus"}, {"poll_interval", 60}, {"api_key", ""}};
        // The server name was changed as well, but with the provider off it stays out of the body.
        QTest::newRow("off sends only provider") << "off" << "sip_server" << "egal" << "" << QJsonObject{{"provider", "off"}};
    }

    void saveBodies()
    {
        QFETCH(QString, provider);
        QFETCH(QString, field);
        QFETCH(QString, value);
        QFETCH(QString, error);
        QFETCH(QJsonObject, expect);
        serve(sip_config());
        FaxSettingsPage* page = nullptr;
        auto host = page_in_host(&page);
        // Looks the entry up by its stored value, so the rows do not depend on the order or
        // wording of the list.
        page->provider()->setCurrentIndex(page->provider()->findData(provider));
        page->field(field)->setText(value);
        page->save_fax_settings();
        // Wrong input is found before anything is sent, so the message is there as soon as the
        // save returns and no waiting is needed.
        if (!error.isEmpty()) {
            QCOMPARE(host->messages.size(), 1);
            QCOMPARE(host->messages[0].title, QString("Fehler"));
            QCOMPARE(host->messages[0].kind, QString("warning"));
            QCOMPARE(host->messages[0].text, error);
            QVERIFY(server.requestsTo("PUT", "/fax/config").isEmpty());
            return;
        }
        QTRY_VERIFY(page->save_button()->isEnabled());
        // A save without changes also reports success, so this holds for the rows with an empty
        // body too.
        QTRY_COMPARE(host->messages.size(), 1);
        QCOMPARE(host->messages[0].title, QString("Erfolg"));
        // Nothing changed: nothing sent.
        QCOMPARE(server.requestsTo("PUT", "/fax/config").isEmpty(), expect.isEmpty());
        if (!expect.isEmpty())
            QCOMPARE(last_put(), expect);
    }

    void passwordsAfterSaveAndGreetingText()
    {
        serve(QJsonObject{{"provider", "sip"}, {"sip_password_set", false}});
        FaxSettingsPage* page = nullptr;
        auto host = page_in_host(&page);
        QCOMPARE(page->field("sip_password")->placeholderText(), QString("Kennwort"));
        page->field("sip_password")->setText("geheim");
        page->voicemail()->password_field()->setText("ab-geheim");
        // The text has line breaks, a tab and runs of blanks. Each run has to become a single
        // blank in the body checked below.
        page->voicemail()->findChildren<QPlainTextEdit*>().first()->setPlainText("Praxis Berg,\n\n  bitte   sprechen\tSie.");
        page->save_fax_settings();
        // Checked straight after the call, before the event loop can deliver the answer. The
        // disabled button prevents a second save in the meantime.
        QVERIFY(!page->save_button()->isEnabled()); // until the answer
        QTRY_COMPARE(host->messages.size(), 1);
        QCOMPARE(host->messages[0].text, QString("FAX-Einstellungen gespeichert.\nDer Fax-Dienst übernimmt sie in etwa 20 Sekunden."));
        const QJsonObject body = last_put();
        QCOMPARE(body.value("sip_password").toString(), QString("geheim"));
        QCOMPARE(body.value("vm_password").toString(), QString("ab-geheim"));
        QCOMPARE(body.value("vm_greeting_text").toString(), QString("Praxis Berg, bitte sprechen Sie."));
        QVERIFY(!body.contains("vm_max_seconds")); // as stored
        // The served configuration still says that no password is stored, so the new placeholder
        // has to follow from the successful save, not from what the server reports. The emptied
        // fields keep the password from being sent again.
        for (QLineEdit* e : {page->field("sip_password"), page->voicemail()->password_field()}) {
            QVERIFY(e->text().isEmpty());
            QCOMPARE(e->placeholderText(), QString("gespeichert – leer lassen, um es zu behalten"));
        }
        // A refused save keeps the input and says why.
        server.on("PUT", "fax/config", Reply::error(403, "nein"));
        page->field("sip_password")->setText("neu");
        page->save_fax_settings();
        QTRY_COMPARE(host->messages.size(), 2);
        QCOMPARE(host->messages[1].text, QString("Dafür fehlt die Berechtigung (nur Administratoren)."));
        QCOMPARE(page->field("sip_password")->text(), QString("neu"));
    }

    void saveWithoutAnswer_data()
    {
        QTest::addColumn<bool>("reads_fail"); // the read that would settle it gets no answer either
        QTest::newRow("unclear") << true;
        QTest::newRow("stored, answer lost") << false;
    }

    // The settings are stored and the connection drops before the answer:
    // the read after it tells; where it cannot, the page says it is unclear
    // and keeps what was typed.
    void saveWithoutAnswer()
    {
        QFETCH(bool, reads_fail);
        serve(sip_config());
        // Takes over the route set by serve(), so that a PUT really changes what a later GET
        // returns. It therefore has to come after serve().
        test::RecordStore store(server, sip_config(), "fax/config");
        // The page sends only what was changed, so the store has to merge it into the record
        // instead of replacing the record with it.
        store.put_merges();
        FaxSettingsPage* page = nullptr;
        auto host = page_in_host(&page);
        // Created once the page has loaded, because with reads_fail set the first read of the
        // configuration would get no answer either.
        test::UnansweredWrite silent(server, "PUT", "fax/config", "fax/config", reads_fail);
        page->field("sip_server")->setText("sip.praxis.example");
        page->save_fax_settings();
        // Allows more than the usual 5 seconds, since the lost answer and the read after it both
        // have to run their course.
        QTRY_COMPARE_WITH_TIMEOUT(host->messages.size(), 1, 10000);
        // A lost answer must not lead to a second write: the page settles the question by reading.
        QCOMPARE(silent.writes(), 1);
        // The value is stored in both rows. They differ only in whether the page is able to find
        // that out.
        QCOMPARE(store.record().value("sip_server").toString(), QString("sip.praxis.example"));
        if (reads_fail) {
            QCOMPARE(host->messages[0].title, QString("Warnung"));
            QCOMPARE(host->messages[0].text, edit::unknown_save_text());
        } else {
            QCOMPARE(host->messages[0].title, QString("Erfolg"));
        }
        QCOMPARE(page->field("sip_server")->text(), QString("sip.praxis.example"));
        QVERIFY(page->save_button()->isEnabled());
    }

    void statusIsReadAgainAfterSave()
    {
        serve(sip_config());
        // Has to be set before the page is built and the save is made, and is put back at the end
        // for the other tests.
        set_interval_override("fax.STATUS_RECHECK", 50);
        FaxSettingsPage* page = nullptr;
        auto host = page_in_host(&page);
        // The first read belongs to loading. Waiting for it makes sure that the second one counted
        // below follows the save.
        QTRY_COMPARE(server.requestsTo("GET", "/fax/status").size(), 1);
        page->save_fax_settings();
        QTRY_COMPARE(server.requestsTo("GET", "/fax/status").size(), 2);
        set_interval_override("fax.STATUS_RECHECK", 3600 * 1000);
    }

    void statusLines_data()
    {
        QTest::addColumn<QJsonObject>("status");
        QTest::addColumn<bool>("error");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("color");
        QTest::newRow("error") << QJsonObject{} << true << "Server weg" << "#8a8a8a";
        // The provider is looked at before the state: with fax switched off, "running" no longer
        // matters.
        QTest::newRow("off") << QJsonObject{{"provider", "off"}, {"state", "running"}} << false << "Fax ist ausgeschaltet." << "#8a8a8a";
        QTest::newRow("faxplus running") << QJsonObject{{"provider", "faxplus"}, {"state", "running"}} << false << "FaxPlus: aktiv" << "#2e9e4f";
        // The message replaces the word for the state, but the colour still follows the state.
        QTest::newRow("faxplus message") << QJsonObject{{"provider", "faxplus"}, {"state", "error"}, {"message", "Key falsch"}} << false << "FaxPlus: Key falsch" << "#d9822b";
        // A registration other than "Registered" is shown as it is in brackets, and the line stays
        // green because the service is running.
        QTest::newRow("running other registration") << QJsonObject{{"provider", "sip"}, {"state", "running"}, {"registration", "Rejected"}} << false << "Bereit (Rejected)." << "#2e9e4f";
        QTest::newRow("building") << QJsonObject{{"provider", "sip"}, {"state", "building"}} << false << "Fax-Container wird eingerichtet …" << "#2b7bd9";
        // A state without a text of its own is shown by its raw name, in red.
        QTest::newRow("stale") << QJsonObject{{"provider", "sip"}, {"state", "stale"}} << false << "Zustand: stale" << "#d64545";
        QTest::newRow("degraded message") << QJsonObject{{"provider", "sip"}, {"state", "degraded"}, {"message", "Leitung gestört"}} << false << "Leitung gestört" << "#d9822b";
        // Builds three lines: the service, the last failed transmission and the answering machine.
        // A null registration is worded as "unbekannt". The colour follows the first line only, so
        // it stays green despite the trouble below.
        QTest::newRow("last tx and voicemail")
            << QJsonObject{{"provider", "sip"}, {"state", "running"}, {"registration", "Registered"},
                           {"last_tx", QJsonObject{{"state", "failed"}, {"message", "besetzt"}}},
                           {"voicemail", QJsonObject{{"registration", QJsonValue()}, {"mode", "aufnahme"}}}}
            << false
            << "Bereit – am SIP-Server angemeldet.\nLetzter Versand: besetzt\nAnrufbeantworter: nicht angemeldet (unbekannt) – Benutzername und Kennwort prüfen."
            << "#2e9e4f";
        // "Ohne Anmeldung" counts as registered, so the second line reports the phone as ready.
        // The third is there because voice_available is false.
        QTest::newRow("ki not enabled")
            << QJsonObject{{"provider", "sip"}, {"state", "running"}, {"registration", "Registered"},
                           {"voicemail", QJsonObject{{"registration", "Ohne Anmeldung"}, {"mode", "ki"}, {"voice_available", false}}}}
            << false
            << "Bereit – am SIP-Server angemeldet.\nKI-Telefon: angemeldet.\nKI-Telefon: mittwald für diese Praxis nicht freigeschaltet – Anrufer sprechen eine Nachricht auf."
            << "#2e9e4f";
        // With the voice available, ki_running false is what adds the line about the service
        // starting.
        QTest::newRow("ki starting")
            << QJsonObject{{"provider", "sip"}, {"state", "running"}, {"registration", "Registered"},
                           {"voicemail", QJsonObject{{"registration", "Registered"}, {"mode", "ki"}, {"voice_available", true}, {"ki_running", false}}}}
            << false << "Bereit – am SIP-Server angemeldet.\nKI-Telefon: angemeldet.\nKI-Telefon: Dienst startet …" << "#2e9e4f";
    }

    void statusLines()
    {
        QFETCH(QJsonObject, status);
        QFETCH(bool, error);
        QFETCH(QString, text);
        QFETCH(QString, color);
        // The error rows ignore their status object and use a failed reply instead.
        const auto line = fax_settings::status_line(error ? failed("Server weg") : ok(status));
        QCOMPARE(line.text, text);
        QCOMPARE(line.color, color);
    }

    void greetingAndVoiceLines_data()
    {
        QTest::addColumn<QJsonObject>("state");
        QTest::addColumn<bool>("error");
        QTest::addColumn<QString>("text");
        QTest::newRow("error") << QJsonObject{} << true << "Ansage: Stand nicht abrufbar.";
        // A pending change wins over an existing greeting, so the old one is not described while
        // the new one is taken over.
        QTest::newRow("pending") << QJsonObject{{"pending", true}, {"exists", true}} << false << "Ansage: wird übernommen …";
        QTest::newRow("none") << QJsonObject{{"exists", false}} << false
                              << "Ansage: noch keine (wird beim Einschalten erzeugt). Ohne Ansage gibt es nur einen Signalton.";
        // 7.4 becomes 7 here and 12.6 becomes 13 on the page, so the seconds are rounded to the
        // nearest whole number.
        QTest::newRow("standard") << QJsonObject{{"exists", true}, {"source", "tts"}, {"seconds", 7.4}} << false << "Ansage: Standardansage, 7 Sekunden";
    }

    void greetingAndVoiceLines()
    {
        QFETCH(QJsonObject, state);
        QFETCH(bool, error);
        QFETCH(QString, text);
        QCOMPARE(voicemail_text::greeting_state(error ? failed("x") : ok(state)), text);
        // These two checks do not use the row's data and simply run again with each row.
        QCOMPARE(voicemail_text::voice_state(failed("x")).first, QString("mittwald: Stand nicht abrufbar (KI-Server nicht erreichbar)."));
        QVERIFY(voicemail_text::voice_state(ok({{"available", false}})).first.startsWith("mittwald: für diese Praxis nicht freigeschaltet"));
    }

    void greetingUploadAndReset()
    {
        serve(sip_config());
        QTemporaryDir dir;
        // The blank in the name is deliberate: the name has to reach the server unchanged.
        const QString file = dir.filePath("meine ansage.mp3");
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("ID3 not really");
        f.close();
        // Stands in for the file dialog and gives the file only for exactly this filter. With
        // another filter it acts like a cancelled dialog, no upload starts and the first wait
        // below fails.
        dialogs::set_file_hook([&](QWidget*, const dialogs::FileRequest& r) {
            return r.filter == "Audio (*.wav *.mp3 *.ogg *.flac)" ? QStringList{file} : QStringList{};
        });
        QList<msg::Request> boxes;
        msg::set_hook([&](const msg::Request& r) {
            boxes << r;
            return QMessageBox::Ok;
        });
        // One answer for each upload, in this order: accepted, refused with a reason, failed
        // without a reason and a web page with status 200. The fifth upload below never gets as
        // far as a request.
        server.on("POST", "voicemail/greeting")
            .sequence({Reply::json(QJsonObject{}), Reply::error(413, "zu groß"), Reply::error(500, ""),
                       Reply::raw("<!DOCTYPE html><html><body>Anmeldung</body></html>", "text/html")});
        server.on("DELETE", "voicemail/greeting", Reply::empty(204));
        // The box is used on its own, without the page, and reads the state of the greeting itself
        // when it is built.
        VoicemailSettingsBox box(sip_config(), {});
        QTRY_COMPARE(server.requestsTo("GET", "/voicemail/greeting").size(), 1);
        // Finds the button by its visible text. If none matches, nothing is clicked and the wait
        // that follows fails.
        auto click = [&](const QString& text) {
            for (QPushButton* b : box.findChildren<QPushButton*>())
                if (b->text() == text)
                    b->click();
        };
        click("Eigene Ansage hochladen …");
        QTRY_COMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].text, QString("Hochgeladen. Der Server übernimmt die Ansage in etwa 20 Sekunden."));
        const auto post = server.requestsTo("POST", "/voicemail/greeting").first();
        QCOMPARE(post.part("file")->filename, QString("meine ansage.mp3"));
        QCOMPARE(post.part("file")->data, QByteArray("ID3 not really"));
        // A successful upload makes the box read the state again, which is the second GET.
        QTRY_COMPARE(server.requestsTo("GET", "/voicemail/greeting").size(), 2);
        click("Eigene Ansage hochladen …");
        QTRY_COMPARE(boxes.size(), 2);
        QCOMPARE(boxes[1].text, QString("zu groß"));
        QCOMPARE(boxes[1].title, QString("Ansage"));
        click("Eigene Ansage hochladen …");
        QTRY_COMPARE(boxes.size(), 3);
        QCOMPARE(boxes[2].text, QString("Fehler 500"));
        // A proxy's page in place of the server's answer took nothing over.
        click("Eigene Ansage hochladen …");
        QTRY_COMPARE(boxes.size(), 4);
        QCOMPARE(boxes[3].text, QString("Unerwartete Antwort des Servers."));
        // None of the failed uploads has led to another read of the state.
        QCOMPARE(server.requestsTo("GET", "/voicemail/greeting").size(), 2);
        // The file dialog still returns the path, but the file is gone, so the upload fails while
        // reading it.
        QFile::remove(file);
        click("Eigene Ansage hochladen …");
        QTRY_COMPARE(boxes.size(), 5);
        QVERIFY(boxes[4].text.startsWith("Hochladen fehlgeschlagen: "));
        // The standard greeting: 204 is a success, the state is read again.
        click("Standardansage");
        QTRY_COMPARE(server.requestsTo("GET", "/voicemail/greeting").size(), 3);
        // Going back to the standard greeting opens no message box, so the count stays at five.
        QCOMPARE(boxes.size(), 5);
        // The hook refers to the local file name, so it has to be removed before this function
        // ends.
        dialogs::set_file_hook({});
    }

    void downloadErrors_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QString>("text");
        QTest::newRow("detail") << 404 << "Ansage fehlt" << "Ansage fehlt";
        QTest::newRow("no detail") << 502 << "" << "Fehler 502";
    }

    void downloadErrors()
    {
        QFETCH(int, status);
        QFETCH(QString, detail);
        QFETCH(QString, text);
        // Without a detail the server sends an empty body, and the text has to be made from the
        // status code alone.
        server.on("GET", "voicemail/greeting/audio",
                  detail.isEmpty() ? Reply::text("", status) : Reply::error(status, detail));
        const fax::Transfer t = fax::_download(fax::greeting_audio_path());
        QCOMPARE(t.error, text);
        QVERIFY(t.bytes.isEmpty());
    }

    void downloadUnreachableAndPreviewQuery()
    {
        server.on("GET", "voicemail/voice/preview", Reply::raw("RIFF", "audio/wav"));
        const fax::Transfer t = fax::_download(fax::voice_preview_path("ono_anna"));
        QVERIFY(t.ok());
        QCOMPARE(t.bytes, QByteArray("RIFF"));
        QCOMPARE(server.requests().last().queryValue("voice"), QString("ono_anna"));
        // The same unreachable loopback address as in the server call tests: the connection fails
        // without an answer.
        config::update_config({{"base_url", "http://127.0.0.1:9/"}});
        const fax::Transfer gone = fax::_download(fax::greeting_audio_path());
        // Put back before the check, because a failing QCOMPARE returns at once and would leave
        // the dead address to the next test.
        config::update_config({{"base_url", server.baseUrl()}});
        QCOMPARE(gone.error, QString("Der Kalvoria-Server ist nicht erreichbar."));
    }
};

// The page and the voicemail box are widgets, so the full application object is needed.
QTEST_MAIN(TestFaxSettings)
#include "test_fax_settings.moc"
