/*
 * Drives the online reception settings page against a scripted HTTP server and checks the two rule
 * functions behind it directly. A page test registers its routes first, because showing the page
 * starts the load, and then gets the loaded page from page_in_host(). It works the widgets and
 * compares what they show, the requests the server logged, the messages given to the host and the
 * boxes caught by the hook. Server, hook and desktop opener serve the whole class: init() empties
 * what they collected, and cleanup() waits for background work so that no late request reaches the
 * next test.
 */
#include "communication/online/reception_rules.h"
#include "communication/online/reception_settings_page.h"
#include "core/edit/record_edit.h"
#include "core/messages.h"
#include "core/session/config.h"
#include "core/ui/desktop_opener.h"
#include "core/worker_keeper.h"
#include "tests/support/fake_settings_host.h"
#include "tests/support/fakeserver.h"
#include "tests/support/record_store.h"
#include "tests/support/unanswered_write.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QSignalSpy>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::FakeSettingsHost;
using quendal::test::Reply;

namespace {

// This is the server's order: rezept, au, termin, frage. Several expectations depend on it, since
// saved topics and the unticked end of the knob list follow it. "termin" has an empty summary.
QJsonArray topics()
{
    return QJsonArray{QJsonObject{{"key", "rezept"}, {"label", "Rezept"}, {"summary", "Folgerezept"}},
                      QJsonObject{{"key", "au"}, {"label", "Krankmeldung"}, {"summary", "AU"}},
                      QJsonObject{{"key", "termin"}, {"label", "Termin"}, {"summary", ""}},
                      QJsonObject{{"key", "frage"}, {"label", "Frage"}, {"summary", "kurz"}}};
}

// Wraps settings in the full answer that both GET and PUT give. What lies beside "settings" is not
// stored input but supplies choices, hints and codes; "effective", for example, ends up as a
// placeholder. The address is a parameter so that tests can try an empty one or other schemes.
QJsonObject answer(const QJsonObject& settings, const QString& page_url = "https://rezeption.praxis.example/seite")
{
    return QJsonObject{{"settings", settings},
                       {"effective", QJsonObject{{"praxis_name", "Praxis am Markt"}}},
                       {"topics", topics()},
                       {"booking_doctors", QJsonArray{"Dr. Berg", "Dr. Krüger"}},
                       {"forms", QJsonArray{QJsonObject{{"id", 4}, {"title", "Anamnese"}, {"description", "vorab"}},
                                            QJsonObject{{"id", 9}, {"title", "Einwilligung"}, {"description", ""}}}},
                       {"sending", QJsonObject{{"sms", true}, {"mail", false}}},
                       {"embed_code", "<div id=\"r\"></div>"},
                       {"overlay_code", "<script src=\"o.js\"></script>"},
                       {"page_url", page_url}};
}

// Mixes good values with awkward ones: an unknown knob topic, an unknown "confirm", a null limit
// and a zero that has its own text. Keys such as "booking_days" and "demo_keep_hours" are left out
// on purpose, as tests expect their defaults. Adding one here changes those results.
QJsonObject stored()
{
    return QJsonObject{{"enabled", true},
                       {"topics", QJsonArray{"rezept", "frage"}},
                       {"privacy_url", "https://praxis.example/datenschutz"},
                       {"widget_topics", QJsonArray{"frage", "gibtsnicht", "rezept"}},
                       {"termin_mode", "wunsch"},
                       {"booking_types", QJsonArray{QJsonObject{{"name", "Kontrolle"}, {"minutes", 15}}}},
                       {"public_forms", QJsonArray{9}},
                       {"booking_form_id", 4},
                       {"confirm", "unbekannt"},
                       {"daily_limit", QJsonValue()},
                       {"reminder_hours", 0}};
}

} // namespace

class TestOnlineReception : public QObject {
    Q_OBJECT

    FakeServer server;
    // Every box the code under test raises lands here through the hook, questions and plain
    // notices alike.
    QList<msg::Request> boxes;
    // The reply the hook gives to a question. A test that wants another one must set it before
    // calling save().
    QMessageBox::StandardButton answer_ = QMessageBox::Yes;
    // Shared ownership lets the test go on reading what was opened after handing the opener over
    // in initTestCase().
    std::shared_ptr<RecordingDesktopOpener> opener = std::make_shared<RecordingDesktopOpener>();

    // A page inside the fake host, shown and loaded.
    std::unique_ptr<FakeSettingsHost> page_in_host(OnlineReceptionSettingsWidget** page, bool expect_ok = true)
    {
        // The caller has to keep the returned host for the whole test, because the page was built
        // on it and is reached afterwards through the plain pointer.
        auto host = std::make_unique<FakeSettingsHost>();
        *page = new OnlineReceptionSettingsWidget(host.get(), FakeSettingsHost::page_args());
        // The spy must be connected before anything is shown, since the load starts on showing and
        // its signal would otherwise be missed.
        QSignalSpy spy(*page, &OnlineReceptionSettingsWidget::settings_loaded);
        host->show();
        (*page)->show();
        // On failure the test macros leave with a bare return, which does not fit a function that
        // returns a pointer. Inside a lambda they compile, and a failure is still recorded for the
        // running test.
        [&] { QTRY_COMPARE(spy.size(), 1); }();
        [&] { QCOMPARE(spy.first().first().toBool(), expect_ok); }();
        return host;
    }

    QJsonObject last_put()
    {
        // Gives an empty object when nothing was sent, so a check for a missing key also passes
        // without any PUT. Compare a value that must be there as well, as saveBodies() does with
        // "praxis_name".
        const auto puts = server.requestsTo("PUT", "/settings/online-reception");
        return puts.isEmpty() ? QJsonObject() : puts.last().jsonObject();
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The server has to be running before its address is written to the configuration, from
        // which the page's requests take it.
        QVERIFY(server.start());
        config::update_config({{"base_url", server.baseUrl()}});
        set_desktop_opener(opener);
        // With the hook in place no modal box opens, which would otherwise block the run waiting
        // for a click. Questions get the reply the test chose, everything else an OK.
        msg::set_hook([this](const msg::Request& r) {
            boxes << r;
            return r.kind == msg::Kind::Question ? answer_ : QMessageBox::Ok;
        });
    }

    void init()
    {
        server.resetRoutes();
        server.clearLog();
        boxes.clear();
        // Yes is the default so that a save gets past a question in tests that are not about it.
        answer_ = QMessageBox::Yes;
        opener->opened.clear();
        // The role is in capitals here, and answerIsShown() still expects the save button to be
        // enabled, so the role check must not depend on case.
        config::set_user(QJsonObject{{"username", "chefin"}, {"role", "ADMIN"}});
    }

    // A worker still busy after ten seconds fails the test it belongs to, not the following one.
    void cleanup() { QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10))); }

    void bookingTypes_data()
    {
        QTest::addColumn<QString>("text");
        // Lines count from 1, and 0 means that every line could be read. With a bad line the list
        // of types is expected to be empty, even if earlier lines were good.
        QTest::addColumn<int>("bad_line");
        QTest::addColumn<QJsonArray>("types");
        QTest::newRow("no blank after the semicolon") << "Kontroll;15" << 0 << QJsonArray{QJsonObject{{"name", "Kontroll"}, {"minutes", 15}}};
        // Splitting at the last semicolon lets a name contain one: "a;b; 15 " gives the name "a;b"
        // and 15 minutes. Blanks around both parts are removed.
        QTest::newRow("split at the last") << "a;b; 15 " << 0 << QJsonArray{QJsonObject{{"name", "a;b"}, {"minutes", 15}}};
        QTest::newRow("blank lines skipped")
            << "\n  Kontrolle ; 10\n\nImpfung; 5\n" << 0
            << QJsonArray{QJsonObject{{"name", "Kontrolle"}, {"minutes", 10}}, QJsonObject{{"name", "Impfung"}, {"minutes", 5}}};
        QTest::newRow("minutes not digits, counted over blanks") << "Kontrolle; 10\n\nImpfung; fünf" << 3 << QJsonArray{};
        QTest::newRow("negative minutes") << "Kontrolle; -5" << 1 << QJsonArray{};
        // The line is not blank as a whole, because it has a semicolon, so it is an error and is
        // not skipped.
        QTest::newRow("blank name") << "\n ; 15" << 2 << QJsonArray{};
        QTest::newRow("no semicolon") << "Kontrolle 15" << 1 << QJsonArray{};
        QTest::newRow("no minutes") << "Kontrolle;" << 1 << QJsonArray{};
        // No text at all is valid and means no types.
        QTest::newRow("empty") << "" << 0 << QJsonArray{};
    }

    void bookingTypes()
    {
        QFETCH(QString, text);
        QFETCH(int, bad_line);
        QFETCH(QJsonArray, types);
        const online::BookingTypes parsed = online::parse_booking_types(text);
        QCOMPARE(parsed.bad_line, bad_line);
        QCOMPARE(parsed.types, types);
    }

    void knobTopics()
    {
        // The stored order leads and its known topics are ticked. "gibtsnicht" is dropped, the
        // second "frage" is ignored, and the topics not stored follow unticked in server order:
        // frage, rezept, then au, termin.
        const auto list = online::knob_topics(topics(), QJsonArray{"frage", "gibtsnicht", "rezept", "frage"});
        QStringList shown;
        for (const auto& t : list)
            shown << t.key + (t.checked ? "+" : "-");
        QCOMPARE(shown, (QStringList{"frage+", "rezept+", "au-", "termin-"}));
        QCOMPARE(list.first().label, QString("Frage"));
    }

    // Everything shown from the answer: defaults, choices, hints, codes.
    void answerIsShown()
    {
        server.on("GET", "settings/online-reception", Reply::json(answer(stored())));
        OnlineReceptionSettingsWidget* page = nullptr;
        auto host = page_in_host(&page);
        QVERIFY(page->topic_box("rezept")->isChecked());
        QVERIFY(!page->topic_box("au")->isChecked());
        // Label and summary are joined by a dash in the text of the box.
        QCOMPARE(page->topic_box("rezept")->text(), QString("Rezept – Folgerezept"));
        QVERIFY(page->form_box("9")->isChecked());
        QVERIFY(!page->form_box("4")->isChecked());
        QCOMPARE(page->form_box("4")->toolTip(), QString("vorab"));
        QVERIFY(page->forms_empty_label()->isHidden());
        QCOMPARE(page->combo("booking_form_id")->currentText(), QString("Anamnese"));
        QCOMPARE(page->combo("confirm")->currentData().toString(), QString("aus")); // unknown: the first entry
        QCOMPARE(page->spin("daily_limit")->value(), 100);                          // null: the default
        // The stored settings have no such key, so this is the page's default; the same holds for
        // the ticked doctor choice below.
        QCOMPARE(page->spin("booking_days")->value(), 28);
        // Zero hours is shown as a word and not as a number.
        QCOMPARE(page->spin("reminder_hours")->text(), QString("aus"));
        QVERIFY(page->check("booking_doctor_choice")->isChecked());
        // The effective name appears only as a placeholder. The field itself stays empty, so the
        // name is not mistaken for stored input.
        QCOMPARE(page->field("praxis_name")->placeholderText(), QString("Praxis am Markt"));
        // Stored types are written back in the "Name; minutes" form that the parser reads, so an
        // untouched text can be saved again.
        QCOMPARE(page->text("booking_types")->toPlainText(), QString("Kontrolle; 15"));
        QCOMPARE(page->sending_label()->text(), QString("SMS eingerichtet · E-Mail nicht eingerichtet"));
        QVERIFY(page->booking_hint_label()->text().startsWith("Buchbar bei: Dr. Berg, Dr. Krüger. Freie Zeiten"));
        QCOMPARE(page->status_label()->text(), QString("Online-Rezeption ist eingeschaltet."));
        QCOMPARE(page->embed_field()->toPlainText(), QString("<div id=\"r\"></div>"));
        QVERIFY(page->embed_field()->isReadOnly());
        QVERIFY(page->copy_button()->isEnabled() && page->overlay_copy_button()->isEnabled() && page->open_button()->isEnabled());
        // Knob list: stored known ones first, ticked; unknown dropped.
        QListWidget* knob = page->knob_list();
        // Two stored topics that are known plus the two remaining ones.
        QCOMPARE(knob->count(), 4);
        QCOMPARE(knob->item(0)->text(), QString("Frage"));
        QCOMPARE(knob->item(0)->checkState(), Qt::Checked);
        QCOMPARE(knob->item(1)->data(Qt::UserRole).toString(), QString("rezept"));
        QCOMPARE(knob->item(2)->checkState(), Qt::Unchecked);
        // Rows can only be moved within the list. Their order matters, because it becomes the
        // order of "widget_topics" on saving.
        QCOMPARE(knob->dragDropMode(), QAbstractItemView::InternalMove);
        // Booking fields follow the mode.
        QVERIFY(!page->text("booking_types")->isEnabled());
        QVERIFY(!page->spin("booking_days")->isEnabled());
        // The stored mode is "wunsch", under which the booking fields are locked. Changing the
        // combo alone must unlock them, without saving or loading again.
        page->combo("termin_mode")->setCurrentIndex(page->combo("termin_mode")->findData("buchung"));
        QVERIFY(page->text("booking_types")->isEnabled());
        QVERIFY(page->check("waitlist")->isEnabled());
        QVERIFY(page->save_button()->isEnabled());
    }

    void hintsWithoutDoctorsCodesOrSending()
    {
        // Booking mode without doctors must turn the hint into a warning. "enabled" is missing and
        // counts as off, while "demo" adds its note to the status.
        QJsonObject a = answer(QJsonObject{{"termin_mode", "buchung"}, {"demo", true}}, "");
        a.insert("booking_doctors", QJsonArray{});
        a.insert("forms", QJsonArray{});
        a.insert("sending", QJsonObject{});
        a.insert("embed_code", "");
        a.insert("overlay_code", "");
        server.on("GET", "settings/online-reception", Reply::json(a));
        OnlineReceptionSettingsWidget* page = nullptr;
        auto host = page_in_host(&page);
        QVERIFY(page->booking_hint_label()->text().startsWith("Für die Online-Buchung fehlen Sprechzeiten"));
        QVERIFY(page->booking_hint_label()->styleSheet().contains("#c0392b"));
        QCOMPARE(page->sending_label()->text(),
                 QString("SMS nicht eingerichtet · E-Mail nicht eingerichtet – ohne Versand gibt es keine Codes und keine "
                         "Antworten per SMS/E-Mail."));
        // The field holds an instruction in place of the code, so the copy button must be locked
        // or the instruction would be copied as if it were code.
        QCOMPARE(page->embed_field()->toPlainText(), QString("Erst die Adresse des Formular-Dienstes eintragen und speichern."));
        QVERIFY(!page->copy_button()->isEnabled());
        QVERIFY(!page->overlay_copy_button()->isEnabled());
        QVERIFY(!page->open_button()->isEnabled());
        // isVisibleTo() asks whether the label would show along with the page, whatever the state
        // of the window around it.
        QVERIFY(page->forms_empty_label()->isVisibleTo(page));
        QCOMPARE(page->status_label()->text(), QString("Online-Rezeption ist ausgeschaltet (Demo-Modus)."));
    }

    void readOnly_data()
    {
        QTest::addColumn<QString>("role");
        QTest::addColumn<bool>("fails");
        QTest::newRow("not an administrator") << "mfa" << false;
        // An administrator is used here so that the lock can only come from the failed load and
        // not from the role.
        QTest::newRow("failed load") << "admin" << true;
    }

    void readOnly()
    {
        QFETCH(QString, role);
        QFETCH(bool, fails);
        config::set_user(QJsonObject{{"username", "x"}, {"role", role}});
        if (fails)
            server.on("GET", "settings/online-reception", Reply::error(500, "Datenbank weg"));
        else
            server.on("GET", "settings/online-reception", Reply::json(answer(stored())));
        OnlineReceptionSettingsWidget* page = nullptr;
        // The page reports a failed load through the same signal with false, so waiting works in
        // both rows.
        auto host = page_in_host(&page, !fails);
        QVERIFY(!page->save_button()->isEnabled());
        QVERIFY(!page->check("enabled")->isEnabled());
        QVERIFY(!page->field("praxis_name")->isEnabled());
        QVERIFY(!page->knob_list()->isEnabled());
        QVERIFY(!page->combo("termin_mode")->isEnabled());
        QVERIFY(!page->text("booking_types")->isEnabled());
        if (fails) {
            QCOMPARE(page->status_label()->text(), QString("Datenbank weg"));
            QVERIFY(page->status_label()->styleSheet().contains("#c0392b"));
        } else {
            // The tooltip tells why the button is locked. The failed load gives its reason in the
            // status line instead.
            QCOMPARE(page->save_button()->toolTip(), QString("Nur Administratoren können das ändern."));
            QVERIFY(!page->topic_box("rezept")->isEnabled());
            // Called directly, since a click on a disabled button would do nothing and prove
            // nothing. save() itself must refuse.
            page->save(); // nothing is sent
            // That a request does not come cannot be waited for, so a short pause gives a wrong
            // one time to show up in the log.
            QTest::qWait(50);
            QVERIFY(server.requestsTo("PUT", "/settings/online-reception").isEmpty());
        }
    }

    void saveBodies_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("types");
        QTest::addColumn<QJsonObject>("expect"); // keys the body must hold
        QTest::addColumn<QStringList>("absent");
        // Outside booking mode an empty text leaves the key out, so stored types are not wiped. A
        // label of blanks falls back to the default text.
        QTest::newRow("wunsch without types keeps the stored")
            << "  " << "wunsch" << "" << QJsonObject{{"widget_label", "Online-Rezeption"}} << QStringList{"booking_types"};
        // In booking mode an empty text is a real choice, so the key is sent with an empty list.
        QTest::newRow("buchung without types sends an empty list")
            << "Anfrage" << "buchung" << "\n" << QJsonObject{{"widget_label", "Anfrage"}, {"booking_types", QJsonArray{}}}
            << QStringList{};
        QTest::newRow("wunsch with types sends them")
            << " Knopf 😀 " << "wunsch" << "Impfung;5"
            << QJsonObject{{"widget_label", "Knopf 😀"},
                           {"booking_types", QJsonArray{QJsonObject{{"name", "Impfung"}, {"minutes", 5}}}}}
            << QStringList{};
    }

    // Looks at two things: save_body() gives the complete body built from the widgets, while the
    // PUT carries just the part that differs from what is stored.
    void saveBodies()
    {
        QFETCH(QString, label);
        QFETCH(QString, mode);
        QFETCH(QString, types);
        QFETCH(QJsonObject, expect);
        QFETCH(QStringList, absent);
        server.on("GET", "settings/online-reception", Reply::json(answer(stored())));
        server.on("PUT", "settings/online-reception", Reply::json(answer(stored())));
        OnlineReceptionSettingsWidget* page = nullptr;
        auto host = page_in_host(&page);
        page->field("widget_label")->setText(label);
        page->combo("termin_mode")->setCurrentIndex(page->combo("termin_mode")->findData(mode));
        page->text("booking_types")->setPlainText(types);
        // Each line becomes one entry, trimmed, and blank lines are dropped.
        page->text("allowed_origins")->setPlainText(" https://a.example \n\n https://b.example\n");
        page->text("reply_templates")->setPlainText("Erste\n   \n Zweite ");
        page->field("praxis_name")->setText("  Praxis Berg ");
        page->topic_box("au")->setChecked(true);
        // Index 3 follows from the list order frage, rezept, au, termin.
        page->knob_list()->item(3)->setCheckState(Qt::Checked); // termin, last in the list
        page->form_box("4")->setChecked(true);
        // Must be taken before save(), because the answer to the save sets the widgets anew and
        // the edits would be gone.
        const QJsonObject body = page->save_body(nullptr).value_or(QJsonObject());
        page->save();
        QTRY_COMPARE(host->messages.size(), 1);
        QCOMPARE(host->messages[0].title, QString("Online-Rezeption"));
        QCOMPARE(host->messages[0].text, QString("Gespeichert."));
        // The save sends what was changed; what stayed as stored goes not.
        QCOMPARE(last_put().value("praxis_name").toString(), QString("Praxis Berg"));
        // The limit is stored as null and the keep time not at all, so the page shows defaults of
        // 100 and 24. The full body contains them, but the user did not touch them, and a save
        // must not turn a default into a stored value.
        QVERIFY(!last_put().contains("daily_limit") && !last_put().contains("demo_keep_hours"));
        for (auto it = expect.begin(); it != expect.end(); ++it)
            QCOMPARE(body.value(it.key()), it.value());
        for (const QString& key : absent)
            QVERIFY2(!body.contains(key), qPrintable(key));
        QCOMPARE(body.value("allowed_origins").toArray(), (QJsonArray{"https://a.example", "https://b.example"}));
        QCOMPARE(body.value("reply_templates").toArray(), (QJsonArray{"Erste", "Zweite"}));
        QCOMPARE(body.value("praxis_name").toString(), QString("Praxis Berg"));
        QCOMPARE(body.value("topics").toArray(), (QJsonArray{"rezept", "au", "frage"})); // server order
        // Follows the rows of the knob list and not the server's order. "au" is missing because
        // ticking it as a topic does not tick it for the knob.
        QCOMPARE(body.value("widget_topics").toArray(), (QJsonArray{"frage", "rezept", "termin"}));
        // Form 9 was stored and 4 was ticked just now, yet 4 comes first: the order is that of the
        // answer's forms, not that of ticking.
        QCOMPARE(body.value("public_forms").toArray(), (QJsonArray{4, 9}));
        QCOMPARE(body.value("booking_form_id").toInt(), 4);
        QCOMPARE(body.value("daily_limit").toInt(), 100);
        QCOMPARE(body.value("confirm").toString(), QString("aus"));
        QCOMPARE(body.value("enabled").toBool(), true);
        QCOMPARE(body.value("demo_keep_hours").toInt(), 24);
        QVERIFY(body.contains("accent_color") && body.contains("group") && body.contains("waitlist"));
        // The answer's ticks replace ours; the boxes stay the ones of the first answer.
        QTRY_VERIFY(page->save_button()->isEnabled());
        // The scripted PUT answers with the old settings, in which "au" is not a topic. The tick
        // set above must therefore vanish, which shows that the page takes over the answer and
        // does not trust its own state.
        QVERIFY(!page->topic_box("au")->isChecked());
    }

    void knobLabelCountsCharacters()
    {
        server.on("GET", "settings/online-reception", Reply::json(answer(stored())));
        OnlineReceptionSettingsWidget* page = nullptr;
        auto host = page_in_host(&page);
        // This emoji takes two UTF-16 units in a QString. A limit counted in units would stop
        // after 20 of them, while the field must hold 40 whole characters.
        const QString emoji = QString::fromUtf8("😀");
        page->field("widget_label")->setText(emoji.repeated(45));
        QCOMPARE(page->field("widget_label")->text(), emoji.repeated(40));
        page->field("accent_color")->setText("#12345678");
        // Seven characters fit, a hash and six digits; the rest is cut off.
        QCOMPARE(page->field("accent_color")->text(), QString("#123456"));
    }

    void badTypeLineStopsTheSave()
    {
        server.on("GET", "settings/online-reception", Reply::json(answer(stored())));
        OnlineReceptionSettingsWidget* page = nullptr;
        auto host = page_in_host(&page);
        // The bad line is the third, with the blank one counted. The good first line must not be
        // saved alone.
        page->text("booking_types")->setPlainText("Kontrolle; 15\n\nImpfung; x");
        page->save();
        // Compared without waiting, because the text is checked before any request starts and the
        // warning is there when save() returns.
        QCOMPARE(host->messages.size(), 1);
        QCOMPARE(host->messages[0].kind, QString("warning"));
        QCOMPARE(host->messages[0].text,
                 QString("Terminarten, Zeile 3: bitte „Name; Minuten“, z. B. „Kontrolltermin; 15“."));
        QTest::qWait(50);
        QVERIFY(server.requestsTo("PUT", "/settings/online-reception").isEmpty());
    }

    void privacyQuestion_data()
    {
        QTest::addColumn<int>("reply");
        QTest::addColumn<int>("puts");
        QTest::newRow("no stops") << int(QMessageBox::No) << 0;
        QTest::newRow("yes saves") << int(QMessageBox::Yes) << 1;
    }

    void privacyQuestion()
    {
        QFETCH(int, reply);
        QFETCH(int, puts);
        QJsonObject s = stored();
        // The missing privacy address is what raises the question.
        s.remove("privacy_url");
        server.on("GET", "settings/online-reception", Reply::json(answer(s)));
        server.on("PUT", "settings/online-reception", Reply::json(answer(s)));
        OnlineReceptionSettingsWidget* page = nullptr;
        auto host = page_in_host(&page);
        answer_ = QMessageBox::StandardButton(reply);
        // Gives the save a changed value to send, as unchanged ones stay out of the request.
        page->field("praxis_phone")->setText("0761 42");
        page->save();
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].title, QString("Online-Rezeption"));
        QVERIFY(boxes[0].text.startsWith("Es ist keine Datenschutzerklärung eingetragen."));
        // A successful save ends in a message that can be waited for. A refused one leaves nothing
        // to wait for, hence the fixed pause.
        if (puts)
            QTRY_COMPARE(host->messages.size(), 1);
        else
            QTest::qWait(50);
        QCOMPARE(server.requestsTo("PUT", "/settings/online-reception").size(), puts);
    }

    void failedSaveKeepsTheInput()
    {
        server.on("GET", "settings/online-reception", Reply::json(answer(stored())));
        // The delay keeps the answer away long enough to see the page locked right after save().
        server.on("PUT", "settings/online-reception", Reply::error(422, "Farbe ungültig").withDelay(200));
        OnlineReceptionSettingsWidget* page = nullptr;
        auto host = page_in_host(&page);
        page->field("accent_color")->setText("#zzz");
        page->save();
        QVERIFY(!page->save_button()->isEnabled()); // until the answer
        QVERIFY(!page->field("accent_color")->isEnabled());
        QTRY_COMPARE(host->messages.size(), 1);
        QCOMPARE(host->messages[0].kind, QString("warning"));
        QCOMPARE(host->messages[0].text, QString("Farbe ungültig"));
        // After a failed save the page must be usable again with the typed text still in it, so
        // that the user can correct it and retry.
        QVERIFY(page->save_button()->isEnabled());
        QVERIFY(page->field("accent_color")->isEnabled());
        QCOMPARE(page->field("accent_color")->text(), QString("#zzz"));
    }

    void saveWithoutAnswer_data()
    {
        QTest::addColumn<bool>("reads_fail"); // the read that would settle it gets no answer either
        // The write reaches the store in both rows; they differ in whether the read that follows
        // can confirm it.
        QTest::newRow("unclear") << true;
        QTest::newRow("stored, answer lost") << false;
    }

    // The settings are stored and the connection drops before the answer:
    // the read after it tells; where it cannot, the page says it is unclear
    // and keeps what was typed.
    void saveWithoutAnswer()
    {
        QFETCH(bool, reads_fail);
        // The store keeps the bare settings record, and the function wraps it in the answer the
        // page expects.
        test::RecordStore store(server, stored(), "settings/online-reception", {},
                                [](const QJsonObject& r) { return QJsonValue(answer(r)); });
        // A save sends only changed keys, so the PUT has to be merged into the record; replacing
        // it would lose all the others.
        store.put_merges();
        OnlineReceptionSettingsWidget* page = nullptr;
        auto host = page_in_host(&page);
        // Set up only after the page has loaded, so that the first GET still gets its normal
        // answer.
        test::UnansweredWrite silent(server, "PUT", "settings/online-reception", "settings/online-reception", reads_fail);
        page->field("praxis_name")->setText("Praxis Berg");
        page->save();
        // Allows more than the usual five seconds, because the lost answer and the read after it
        // both come before the message.
        QTRY_COMPARE_WITH_TIMEOUT(host->messages.size(), 1, 10000);
        // One write only: the page must settle the matter by reading and not by sending the save
        // again.
        QCOMPARE(silent.writes(), 1);
        QCOMPARE(store.record().value("praxis_name").toString(), QString("Praxis Berg"));
        // "Gespeichert." may appear only if the read showed the new value. Otherwise the text has
        // to say that the outcome is unknown.
        QCOMPARE(host->messages[0].text, reads_fail ? edit::unknown_save_text() : QString("Gespeichert."));
        QCOMPARE(page->field("praxis_name")->text(), QString("Praxis Berg"));
        QTRY_VERIFY(page->save_button()->isEnabled());
    }

    // The address comes from the server's answer and is handed to the desktop, so only http and
    // https may pass. Other schemes could open local files or start programs.
    void openWindow_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("opened");
        QTest::newRow("http") << "http://127.0.0.1:8010/rezeption" << true;
        QTest::newRow("https") << "https://rezeption.praxis.example/seite" << true;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("custom handler") << "quendal-helper://run" << false;
    }

    void openWindow()
    {
        QFETCH(QString, url);
        QFETCH(bool, opened);
        server.on("GET", "settings/online-reception", Reply::json(answer(stored(), url)));
        OnlineReceptionSettingsWidget* page = nullptr;
        auto host = page_in_host(&page);
        page->open_button()->click();
        if (opened) {
            QCOMPARE(opener->opened, QList<QUrl>{QUrl(url)});
            QVERIFY(host->messages.isEmpty());
        } else {
            // A refused address must not reach the opener at all, and the user gets a warning so
            // that the click does not seem to be ignored.
            QVERIFY(opener->opened.isEmpty());
            QCOMPARE(host->messages.size(), 1);
            QCOMPARE(host->messages[0].kind, QString("warning"));
        }
    }

    void copyButtons()
    {
        server.on("GET", "settings/online-reception", Reply::json(answer(stored())));
        OnlineReceptionSettingsWidget* page = nullptr;
        auto host = page_in_host(&page);
        page->copy_button()->click();
        // The clipboard must hold the exact code from the answer, without any change to its
        // markup.
        QCOMPARE(QGuiApplication::clipboard()->text(), QString("<div id=\"r\"></div>"));
        QCOMPARE(page->status_label()->text(),
                 QString("Einbettungscode kopiert. Auf der Homepage an der gewünschten Stelle einfügen."));
        page->overlay_copy_button()->click();
        QCOMPARE(QGuiApplication::clipboard()->text(), QString("<script src=\"o.js\"></script>"));
        QCOMPARE(page->status_label()->text(), QString("Overlay-Code kopiert. Auf der Homepage vor </body> einfügen."));
    }

    void loadsOnceWhenFirstShown()
    {
        server.on("GET", "settings/online-reception", Reply::json(answer(stored())));
        FakeSettingsHost host;
        // Built by hand, because page_in_host() shows the page at once and the time before showing
        // could not be observed.
        auto* page = new OnlineReceptionSettingsWidget(&host, FakeSettingsHost::page_args());
        QTest::qWait(50);
        // Creating the page must not send anything; the load waits until the page is first seen.
        QCOMPARE(server.requestsTo("GET", "/settings/online-reception").size(), 0);
        host.show();
        QTRY_VERIFY(page->loaded());
        // Hiding and showing again must not cause a second load, so the count stays at one.
        page->hide();
        page->show();
        QTest::qWait(50);
        QCOMPARE(server.requestsTo("GET", "/settings/online-reception").size(), 1);
    }
};

// Widgets and the clipboard need a full QApplication, which this macro creates.
QTEST_MAIN(TestOnlineReception)
#include "test_online_reception.moc"
