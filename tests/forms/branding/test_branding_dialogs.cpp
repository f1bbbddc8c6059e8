/*
 * Qt Test suite that drives the branding widgets and dialogs offscreen of any user: it clicks,
 * types and compares what the widgets, the form JSON and a local fake server end up with. Every
 * test runs against the same default server answers, which init() sets up again, and replaces only
 * the routes it needs. Message boxes, modal dialogs, file pickers and the colour picker go through
 * hooks, so nothing waits for a person. A hook or route has to be in place before the click that
 * uses it. Because answers arrive through the event loop, tests wait on reading(), saving(),
 * loading() or a signal before they compare.
 */
#include "core/edit/record_edit.h"
#include "core/messages.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/ui/dialogs.h"
#include "core/ui/load_slot.h"
#include "forms/branding/branding_dialogs.h"
#include "forms/branding/branding_tab.h"
#include "forms/editor/form_editor.h"
#include "forms/list/form_builder.h"
#include "forms/look/branding.h"
#include "forms/model/praxis_details.h"
#include "tests/support/fakeserver.h"

#include <QBuffer>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QToolButton>
#include <QTest>

using namespace quendal;
using namespace quendal::forms;
using quendal::test::FakeServer;
using quendal::test::Reply;

namespace {

// Paints an image in one flat colour and returns it as a base64 PNG data URL, the form in which
// logos are held here. PNG is lossless, so the colour survives exactly and suggestions drawn from
// it can be predicted.
QString png_url(const QColor& color, int w = 40, int h = 20)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return "data:image/png;base64," + QString::fromLatin1(bytes.toBase64());
}

// Style sheet of the sheet's head in the editor, or an empty string without a head, which makes
// the callers' contains() checks fail instead of crashing.
QString head_style(FormEditorWindow& w)
{
    // A head queued with deleteLater() stays a child until its DeferredDelete event is handled.
    // Without this flush findChild() could return the old head with the old colours.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); // the heads before the rebuild
    auto* head = w.findChild<QFrame*>("sheet_head");
    return head ? head->styleSheet() : QString();
}

} // namespace

// Each private slot is a test, and a slot ending in _data supplies the rows for the slot it is
// named after. The fields below are shared by all tests, so whatever a test changes in them has to
// be put back in init().
class TestBrandingDialogs : public QObject {
    Q_OBJECT

    FakeServer server;
    // Stands in as the home folder for the whole run; QTemporaryDir deletes it when the test
    // object is destroyed.
    QTemporaryDir home;
    // Message boxes raised since init(), in order. A size of 1 therefore also proves that the
    // earlier steps of that test raised none.
    QList<msg::Request> boxes;
    // What the current test does in place of exec() on a modal dialog; its return value is taken
    // as the dialog's result. While it is null, dialogs count as cancelled.
    std::function<int(QDialog*)> modal;
    // Default answer for the practice's look. Many expected values below are these two colours, so
    // changing one here means changing them there too.
    const QJsonObject practice{{"logo_data", ""}, {"primary_color", "#0a7e8c"}, {"secondary_color", "#123456"}};

    QString old_file() const { return old_branding_file(); }

private Q_SLOTS:
    void initTestCase()
    {
        // The old look file lives in the home folder: never the real one.
        QVERIFY(home.isValid());
        // Must come before anything asks for old_file(), because init() removes that file and some
        // tests write it.
        qputenv("HOME", home.path().toUtf8());
        QVERIFY(server.start());
        set_secret_store(std::make_shared<MemorySecretStore>());
        // Records the box and answers OK at once; a real box would block the run.
        msg::set_hook([this](const msg::Request& r) {
            boxes << r;
            return QMessageBox::Ok;
        });
        // Reads the member at call time rather than copying it, so a test can assign modal after
        // this hook is installed.
        dialogs::set_modal_hook([this](QDialog* d) { return modal ? modal(d) : int(QDialog::Rejected); });
    }

    // Qt Test calls this before every test function and before every data row, so rows do not see
    // each other's state either.
    void init()
    {
        // The reset comes first, since it would otherwise wipe the address and token set in the
        // next two lines.
        config::reset_for_tests();
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
        server.resetRoutes();
        server.clearLog();
        server.on("GET", "forms/categories", Reply::json(QJsonArray()));
        server.on("GET", "forms/presets", Reply::json(QJsonArray()));
        server.on("GET", "forms/branding", Reply::json(practice));
        // This name and the one from settings/praxis/1 differ on purpose of telling them apart:
        // the previews in the practice dialog show this one, the name field in the editor's tab
        // shows the one with the title.
        server.on("GET", "forms/praxis-angaben", Reply::json(QJsonObject{{"praxis_name", "Praxis Weber"}}));
        server.on("GET", "settings/praxis/1", Reply::json(QJsonObject{{"name", "Praxis Dr. Weber"}}));
        // Practice values and look are kept between calls, so a look saved by one test would
        // otherwise show up in the next.
        reset_praxis_values();
        reset_praxis_branding();
        boxes.clear();
        modal = nullptr;
        // Some file hooks capture a test's local folder by reference. They must be gone before the
        // next test, when that folder no longer exists.
        dialogs::set_file_hook(nullptr);
        // Fails harmlessly when no test wrote the file; the result is ignored for that reason.
        QFile::remove(old_file());
    }

    // ---- ColorField

    void colorField_data()
    {
        // Columns are the keys typed, the value expected afterwards and how often changed is
        // emitted.
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("value");
        QTest::addColumn<int>("signals");
        // One signal for six keys: the half-typed states, the three digits 0a7 among them, do not
        // count as a colour.
        QTest::newRow("without hash") << "0a7e8c" << "#0a7e8c" << 1;
        QTest::newRow("upper case") << "#0A7E8C" << "#0a7e8c" << 1;
        // Incomplete input leaves the last valid colour, here the starting one, and emits nothing.
        QTest::newRow("five digits") << "0a7e8" << "#667eea" << 0;
        QTest::newRow("no colour") << "blau" << "#667eea" << 0;
    }
    void colorField()
    {
        QFETCH(QString, typed);
        QFETCH(QString, value);
        QFETCH(int, signals);
        ColorField field("#667eea");
        // The spy exists before clear(), so the expected counts also prove that emptying the input
        // emits nothing.
        QSignalSpy changed(&field, &ColorField::changed);
        field.input()->clear();
        QTest::keyClicks(field.input(), typed);
        QCOMPARE(field.value(), value);
        QCOMPARE(changed.size(), signals);
        // Rows without a signal have an empty spy, and last() on an empty list is not allowed.
        if (signals)
            QCOMPARE(changed.last().at(0).toString(), value);
    }

    void colorFieldSetValueAndDialog()
    {
        ColorField field;
        QCOMPARE(field.value(), QString());
        QSignalSpy changed(&field, &ColorField::changed);
        // setValue() trims and lower-cases, and its second argument decides whether changed is
        // emitted. The spy stays at 0 here and goes to 1 with the next call.
        field.setValue(" #ABCDEF ", false);
        QCOMPARE(field.value(), QString("#abcdef"));
        QCOMPARE(field.input()->text(), QString("#abcdef"));
        QCOMPARE(changed.size(), 0);
        field.setValue("#123456", true);
        QCOMPARE(changed.size(), 1);
        // Unlike typed input, an invalid value set from code clears the field instead of keeping
        // #123456.
        field.setValue("kaputt", false);
        QCOMPARE(field.value(), QString());

        QColor asked;
        // Returns a colour only for the expected title. With another title the invalid QColor
        // would leave the field without #14532d and the comparison below would fail.
        dialogs::set_color_hook([&asked](QWidget*, const QColor& initial, const QString& title) {
            asked = initial;
            return title == "Farbe wählen" ? QColor("#14532d") : QColor();
        });
        field.swatch()->click();
        dialogs::set_color_hook(nullptr);
        QCOMPARE(asked, QColor("#667eea")); // no colour yet: the standard one
        QCOMPARE(field.value(), QString("#14532d"));
        // One signal from setValue() with true, one from the picked colour; the two calls with
        // false added none.
        QCOMPARE(changed.size(), 2);
        field.setEnabled(false);
        QVERIFY(!field.swatch()->isEnabled());
    }

    // ---- suggestions

    void suggestTwoClicksSetBoth()
    {
        // The logo is #c81e1e, yet the suggestion is #c81818. That fits channels set to the middle
        // of steps of 16: 200 stays 200 (c8), 30 lies in 16 to 31 and becomes 24 (18). The empty
        // primary colour falls back to the standard #667eea.
        ColorSuggestDialog d(nullptr, png_url(QColor(200, 30, 30)), "", "#123456", "Praxis Weber");
        QCOMPARE(d.primary(), QString("#667eea"));
        QCOMPARE(d.suggestions(), QStringList{"#c81818"});
        QVERIFY(d.status_line()->text().startsWith("Vorschläge aus dem Logo."));
        // The first pick sets the main colour, the second the end of the gradient; the preview's
        // head has to follow both.
        d.pick("#0a7e8c");
        d.pick("#14532d");
        QCOMPARE(d.primary(), QString("#0a7e8c"));
        QCOMPARE(d.secondary(), QString("#14532d"));
        QVERIFY(d.preview()->head()->styleSheet().contains("stop:0 #0a7e8c, stop:1 #14532d"));
        QCOMPARE(d.preview()->name_label()->text(), QString("Praxis Weber"));

        // Return in the address loads and does not close the dialog.
        FakeServer site;
        QVERIFY(site.start());
        site.on("GET", "/", Reply::raw("<style>a{color:#c2410c}b{color:#1d4ed8}</style>", "text/html"));
        d.address_input()->setText(site.baseUrl());
        d.show();
        // The checks below do not wait, so the page must be loaded and its colours listed by the
        // time keyClick() returns.
        QTest::keyClick(d.address_input(), Qt::Key_Return);
        QVERIFY(d.isVisible());
        QCOMPARE(d.suggestions(), (QStringList{"#c2410c", "#1d4ed8"}));
        QCOMPARE(d.status_line()->text(),
                 QString("2 Farben von der Webseite. Erst die Hauptfarbe anklicken, dann die Verlaufsfarbe."));
        // The buttons follow the order of suggestions(), so index 1 is #1d4ed8. After the two
        // picks above, the next one goes to the main colour again.
        const auto buttons = d.findChildren<QPushButton*>("suggestion");
        QCOMPARE(buttons.size(), 2);
        buttons.at(1)->click();
        QCOMPARE(d.primary(), QString("#1d4ed8"));
    }

    // A website that cannot be read: the status line says why in German,
    // never in OpenSSL's or libcurl's words.
    void suggestFromAWebsiteThatFails_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::addColumn<QString>("shown");
        QTest::newRow("https to a plain server") << true << "Seite nicht erreichbar: Die sichere Verbindung (TLS) kam nicht zustande.";
        QTest::newRow("nobody listens") << false << "Seite nicht erreichbar: Die Verbindung wurde abgelehnt oder kam nicht zustande.";
    }

    void suggestFromAWebsiteThatFails()
    {
        QFETCH(bool, tls);
        QFETCH(QString, shown);
        FakeServer site;
        QVERIFY(site.start());
        QString url = site.baseUrl();
        // The TLS row keeps the port but speaks https to a server that only knows http, so the
        // handshake fails. The other row stops the server after its address was taken, so the port
        // is known but nobody listens on it.
        if (tls)
            url.replace("http://", "https://");
        else
            site.stop();
        ColorSuggestDialog d(nullptr, QString(), "", "", "Praxis Weber");
        d.address_input()->setText(url);
        d.show();
        QTest::keyClick(d.address_input(), Qt::Key_Return);
        QCOMPARE(d.status_line()->text(), shown);
        QVERIFY(d.suggestions().isEmpty());
    }

    // ---- the practice dialog

    void takeOverTheOldLook()
    {
        // Empty colours and an empty logo count as no look on the server, which is the condition
        // for taking over the old file.
        server.on("GET", "forms/branding", Reply::json(QJsonObject{{"logo_data", ""}, {"primary_color", ""}}));
        const QString logo = png_url(Qt::darkGreen);
        // The old file calls the logo logo_path while the server calls it logo_data, and its
        // upper-case colour must come out in lower case.
        const QByteArray old = QJsonDocument(QJsonObject{{"logo_path", logo},
                                                         {"primary_color", "#0A7E8C"},
                                                         {"secondary_color", "#14532d"}})
                                   .toJson();
        QDir().mkpath(QFileInfo(old_file()).path());
        QFile f(old_file());
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(old);
        f.close();

        PraxisBrandingDialog d;
        QTRY_VERIFY_WITH_TIMEOUT(!d.reading(), 10000);
        QVERIFY(d.available());
        QVERIFY(d.took_over());
        // The dialog is never shown, so isVisible() would be false for every child. isVisibleTo()
        // asks whether the label would be visible if the dialog were.
        QVERIFY(d.findChild<QLabel*>("takeover_note")->isVisibleTo(&d));
        QCOMPARE(d.logo(), logo);
        QCOMPARE(d.primary_field()->value(), QString("#0a7e8c"));
        QCOMPARE(d.secondary_field()->value(), QString("#14532d"));
        QCOMPARE(d.preview()->name_label()->text(), QString("Praxis Weber"));
        QVERIFY(d.findChild<QPushButton*>("save_button")->isEnabled());
        QVERIFY(server.requestsTo("PUT", "/forms/branding").isEmpty()); // nothing until saved
        // Taking over only reads: the old file must still hold the same bytes afterwards.
        QFile again(old_file());
        QVERIFY(again.open(QIODevice::ReadOnly));
        QCOMPARE(again.readAll(), old);
    }

    // The server's logo is empty here, but its colours alone are enough to count as a look, so
    // #0a7e8c wins over the file's #ff0000.
    void noTakeOverWhenTheServerHasALook()
    {
        QDir().mkpath(QFileInfo(old_file()).path());
        QFile f(old_file());
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QJsonDocument(QJsonObject{{"primary_color", "#ff0000"}}).toJson());
        f.close();
        PraxisBrandingDialog d;
        QTRY_VERIFY_WITH_TIMEOUT(!d.reading(), 10000);
        QVERIFY(!d.took_over());
        QVERIFY(!d.findChild<QLabel*>("takeover_note")->isVisibleTo(&d));
        QCOMPARE(d.primary_field()->value(), QString("#0a7e8c"));
    }

    // A 404 is an answer, not a failed load: the slot ends in Done with no retry needed, while
    // saving stays off and the fields show standard values. The preview keeps its placeholder name
    // even though the name route would answer.
    void notAvailable()
    {
        server.on("GET", "forms/branding", Reply::error(404, "Not Found"));
        PraxisBrandingDialog d;
        QTRY_VERIFY_WITH_TIMEOUT(!d.reading(), 10000);
        QVERIFY(!d.available());
        QVERIFY(d.findChild<QLabel*>("unavailable_line")->isVisibleTo(&d));
        QVERIFY(!d.findChild<QPushButton*>("save_button")->isEnabled());
        QCOMPARE(d.primary_field()->value(), QString("#667eea"));
        QCOMPARE(d.preview()->name_label()->text(), QString("Ihre Praxis"));
        QCOMPARE(d.load_slot()->state(), LoadSlot::State::Done); // a server without one answered
    }

    // No answer: the dialog says why and cannot save; "Erneut laden" reads the look.
    void lookNotReadThenReadAgain()
    {
        server.on("GET", "forms/branding", Reply::dropConnection());
        PraxisBrandingDialog d;
        // Reading starts in the constructor, and its answer cannot be handled before the event
        // loop runs, so Loading can be checked here without a race.
        QCOMPARE(d.load_slot()->state(), LoadSlot::State::Loading);
        auto* save = d.findChild<QPushButton*>("save_button");
        QVERIFY(!save->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!d.reading(), 10000);
        QCOMPARE(d.load_slot()->state(), LoadSlot::State::Failed);
        QVERIFY(d.findChild<QLabel*>("unavailable_line")->isVisibleTo(&d));
        QVERIFY(!save->isEnabled());

        // The route has to be replaced before the click, or the second read would be dropped like
        // the first.
        server.on("GET", "forms/branding", Reply::json(QJsonObject{{"primary_color", "#0a7e8c"}}));
        d.load_slot()->retry_button()->click();
        // reading() must already be true when click() returns. Otherwise this wait would end at
        // once and the state would still be Failed.
        QTRY_VERIFY_WITH_TIMEOUT(!d.reading(), 10000);
        QCOMPARE(d.load_slot()->state(), LoadSlot::State::Done);
        QVERIFY(!d.findChild<QLabel*>("unavailable_line")->isVisibleTo(&d));
        QVERIFY(save->isEnabled());
        QCOMPARE(d.primary_field()->value(), QString("#0a7e8c"));
    }

    // On a 403 the dialog must stay open with the reason in its error line. QDialog's result
    // starts as Rejected, so the comparison shows that the dialog was not accepted.
    void refusedSaveKeepsTheDialog()
    {
        server.on("PUT", "forms/branding", Reply::error(403, "Forbidden"));
        PraxisBrandingDialog d;
        QTRY_VERIFY_WITH_TIMEOUT(!d.reading(), 10000);
        QCOMPARE(server.requestsTo("GET", "/forms/branding").size(), 1);
        d.primary_field()->setValue("#aa3366", true);
        QSignalSpy saved(&d, &PraxisBrandingDialog::save_finished);
        d.findChild<QPushButton*>("save_button")->click();
        QTRY_VERIFY_WITH_TIMEOUT(!d.saving(), 10000);
        QCOMPARE(d.result(), int(QDialog::Rejected));
        QCOMPARE(d.error_line()->text(), QString("Die Gestaltung der Praxis kann nur ein Administrator ändern."));
        QCOMPARE(server.requestsTo("PUT", "/forms/branding").at(0).jsonObject().value("primary_color").toString(),
                 QString("#aa3366"));
    }

    // A save without answer: the look read again says whether it arrived.
    void unansweredSaveIsSettledByReading_data()
    {
        QTest::addColumn<Reply>("read");
        QTest::addColumn<QString>("line"); // empty: saved
        // Equals the colours the test chooses below. The dialog can tell an arrived save from a
        // lost one only by comparing what it reads back with what it sent.
        const QJsonObject stored{{"logo_data", ""}, {"primary_color", "#aa3366"}, {"secondary_color", "#764ba2"}};
        QTest::newRow("arrived") << Reply::json(stored) << "";
        QTest::newRow("not arrived") << Reply::json(practice) << edit::not_arrived_text();
        QTest::newRow("not read") << Reply::error(500, "kaputt") << edit::unknown_save_text();
    }
    // The PUT is cut off, so the dialog reads the look again. Finding #aa3366 means saved and
    // accepted, finding the practice's old #0a7e8c means not arrived, and a 500 leaves the outcome
    // unknown. Only the first closes the dialog.
    void unansweredSaveIsSettledByReading()
    {
        QFETCH(Reply, read);
        QFETCH(QString, line);
        PraxisBrandingDialog d;
        QTRY_VERIFY_WITH_TIMEOUT(!d.reading(), 10000);
        d.primary_field()->setValue("#aa3366", true);
        d.secondary_field()->setValue("#764ba2", true);
        server.on("PUT", "forms/branding", Reply::dropConnection());
        // The look before writing is the one the dialog opened on; the read
        // after the lost answer is the case's.
        server.on("GET", "forms/branding").sequence({Reply::json(practice), read});
        QSignalSpy saved(&d, &PraxisBrandingDialog::save_finished);
        d.findChild<QPushButton*>("save_button")->click();
        QVERIFY(!d.findChild<QPushButton*>("save_button")->isEnabled());
        // If this closed the dialog, the user would not learn how the save ended.
        d.reject(); // not while the save is out
        // wait() counts only signals that arrive after it is called. That works because the
        // answers need the event loop, which does not run between the click and this line.
        QVERIFY(saved.wait(10000));
        // A lost answer must not lead to a second PUT; only the look is read again.
        QCOMPARE(server.requestsTo("PUT", "/forms/branding").size(), 1);
        QCOMPARE(d.error_line()->text(), line);
        QCOMPARE(d.result(), int(line.isEmpty() ? QDialog::Accepted : QDialog::Rejected));
        if (!line.isEmpty()) { // the colours stay chosen and can be saved again
            QCOMPARE(d.primary_field()->value(), QString("#aa3366"));
            QVERIFY(d.findChild<QPushButton*>("save_button")->isEnabled());
        }
    }

    void savedLookIsAcceptedAndCached()
    {
        // Echoes the body back, so the answer to the save is exactly the look that was sent.
        server.on("PUT", "forms/branding", [](const test::RecordedRequest& r) { return Reply::json(r.jsonObject()); });
        PraxisBrandingDialog d;
        QTRY_VERIFY_WITH_TIMEOUT(!d.reading(), 10000);
        // The path does not exist, so the logo cannot be read. The message box must appear, and
        // the dialog must still be able to save afterwards.
        dialogs::set_file_hook([](QWidget*, const dialogs::FileRequest& r) {
            return r.title == "Logo wählen" ? QStringList{"/nicht/da.png"} : QStringList();
        });
        d.findChild<QPushButton*>("choose_logo")->click();
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes.at(0).title, QString("Logo"));
        QCOMPARE(boxes.at(0).text, QString("Logo konnte nicht geladen werden: Die Datei ist kein lesbares Bild."));
        d.secondary_field()->setValue("#14532d", true);
        QSignalSpy saved(&d, &PraxisBrandingDialog::save_finished);
        d.findChild<QPushButton*>("save_button")->click();
        QTRY_VERIFY_WITH_TIMEOUT(!d.saving(), 10000);
        QCOMPARE(d.result(), int(QDialog::Accepted));
        // The GET route still answers with #123456. Getting #14532d here proves that the value
        // comes from the save and not from a new read.
        QCOMPARE(praxis_branding_load().value("secondary_color").toString(), QString("#14532d"));
    }

    // ---- the list's ⚙

    void listGearSaysSaved()
    {
        server.on("GET", "forms/", Reply::json(QJsonArray()));
        server.on("PUT", "forms/branding", [](const test::RecordedRequest& r) { return Reply::json(r.jsonObject()); });
        FormBuilder list;
        modal = [](QDialog* d) {
            if (auto* p = qobject_cast<PraxisBrandingDialog*>(d)) {
                // The save button is off until the look has been read, so clicking it earlier
                // would do nothing.
                QTest::qWaitFor([p] { return !p->reading(); }, 10000);
                p->secondary_field()->setValue("#14532d", true);
                p->findChild<QPushButton*>("save_button")->click();
                QTest::qWaitFor([p] { return !p->saving(); }, 10000);
            }
            // Accepted only if the save went through, so a failed save reaches the list as a
            // cancelled dialog.
            return d->result();
        };
        auto* gear = list.findChild<QToolButton*>("praxis_look");
        QVERIFY(gear && gear->isEnabled());
        gear->click();
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes.at(0).title, QString("Gespeichert"));
        QVERIFY(boxes.at(0).text.startsWith("Die Gestaltung wurde gespeichert."));
        QCOMPARE(server.requestsTo("PUT", "/forms/branding").size(), 1);
    }

    // ---- the editor's tab

    void tabOwnColors()
    {
        FormEditorWindow w(nullptr, QJsonObject{{"title", "Anamnese"}, {"fields", QJsonArray()}}, {}, {}, true);
        QTRY_VERIFY_WITH_TIMEOUT(!w.loading(), 10000);
        BrandingTab* tab = w.branding_tab();
        QVERIFY(tab);
        QVERIFY(!w.is_modified());
        QCOMPARE(tab->name_input()->text(), QString("Praxis Dr. Weber"));
        QVERIFY(!tab->own_colors_box()->isChecked());
        QVERIFY(!tab->primary_field()->isEnabled());
        QCOMPARE(tab->primary_field()->value(), QString("#0a7e8c"));
        QCOMPARE(tab->findChild<QLabel*>("branding_color_hint")->text(), QString("Es gelten die Farben der Praxis."));

        tab->own_colors_box()->setChecked(true);
        // QJsonObject is a value, so b is a snapshot and has to be fetched again after each
        // change.
        QJsonObject b = w.current_form().value("branding").toObject();
        QCOMPARE(b.value("primary_color").toString(), QString("#0a7e8c")); // started from the practice
        QCOMPARE(b.value("secondary_color").toString(), QString("#123456"));
        QCOMPARE(b.value("own_colors").toBool(), true);
        QCOMPARE(b.value("praxis_name").toString(), QString("Praxis Dr. Weber"));
        QVERIFY(w.is_modified());
        QVERIFY(tab->primary_field()->isEnabled());

        tab->primary_field()->input()->clear();
        QTest::keyClicks(tab->primary_field()->input(), "aa3366");
        b = w.current_form().value("branding").toObject();
        QCOMPARE(b.value("primary_color").toString(), QString("#aa3366"));
        // Only the main colour was typed; the second one keeps the #123456 copied from the
        // practice.
        QVERIFY(head_style(w).contains("stop:0 #aa3366, stop:1 #123456"));

        tab->own_colors_box()->setChecked(false);
        b = w.current_form().value("branding").toObject();
        // The keys must be gone, not just empty: a colour left in the form would count as its own,
        // even without own_colors, as the next but one test shows.
        QVERIFY(!b.contains("primary_color"));
        QVERIFY(!b.contains("secondary_color"));
        QVERIFY(!b.contains("own_colors"));
        QVERIFY(head_style(w).contains("stop:0 #0a7e8c, stop:1 #123456"));
    }

    // An own colour that is no colour: the tab shows what the head and the
    // export use in its place, the practice's colour.
    void tabInvalidOwnColorShowsThePractice()
    {
        FormEditorWindow w(nullptr,
                           QJsonObject{{"title", "Anamnese"}, {"fields", QJsonArray()},
                                       {"branding", QJsonObject{{"own_colors", true}, {"primary_color", "rot"},
                                                                {"secondary_color", "#aa3366"}}}},
                           {}, {}, true);
        QTRY_VERIFY_WITH_TIMEOUT(!w.loading(), 10000);
        BrandingTab* tab = w.branding_tab();
        QVERIFY(tab);
        QVERIFY(tab->own_colors_box()->isChecked());
        QCOMPARE(tab->primary_field()->value(), QString("#0a7e8c"));
        QCOMPARE(tab->secondary_field()->value(), QString("#aa3366"));
        QVERIFY(head_style(w).contains("stop:0 #0a7e8c, stop:1 #aa3366"));
    }

    void tabOwnLogoAndSuggestions()
    {
        QTemporaryDir dir;
        QImage logo(120, 40, QImage::Format_RGB32);
        // Gives the suggestion #1838c8 expected below: 30 becomes 24 (18), 60 becomes 56 (38) and
        // 200 stays 200 (c8).
        logo.fill(QColor(30, 60, 200));
        QVERIFY(logo.save(dir.filePath("logo.png")));
        FormEditorWindow w(nullptr,
                           QJsonObject{{"title", "Anamnese"},
                                       {"fields", QJsonArray()},
                                       {"branding", QJsonObject{{"praxis_name", "Praxis Weber"},
                                                                {"primary_color", "#112233"},
                                                                {"submit_task", QJsonObject{{"enabled", true}}}}}},
                           {}, {}, true);
        QTRY_VERIFY_WITH_TIMEOUT(!w.loading(), 10000);
        BrandingTab* tab = w.branding_tab();
        // The form has a colour but no own_colors key; the colour alone is enough to tick the box.
        QVERIFY(tab->own_colors_box()->isChecked());
        QCOMPARE(tab->primary_field()->value(), QString("#112233"));
        // No own secondary colour: the practice's, as the head shows it.
        QCOMPARE(tab->secondary_field()->value(), QString("#123456"));
        QVERIFY(head_style(w).contains("stop:0 #112233, stop:1 #123456"));
        QCOMPARE(tab->logo_line()->text(), QString("Kein Logo"));
        QVERIFY(!tab->remove_logo_button()->isVisibleTo(tab));

        dialogs::set_file_hook([&dir](QWidget*, const dialogs::FileRequest&) { return QStringList{dir.filePath("logo.png")}; });
        tab->findChild<QPushButton*>("branding_choose_logo")->click();
        QJsonObject b = w.current_form().value("branding").toObject();
        QVERIFY(b.value("logo_path").toString().startsWith("data:image/png;base64,"));
        QVERIFY(b.contains("submit_task")); // other keys stay
        QCOMPARE(tab->logo_line()->text(), QString("Eigenes Logo"));
        QVERIFY(tab->remove_logo_button()->isVisibleTo(tab));
        // Lets the head from before the logo go first, so the search looks only at the rebuilt
        // one.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(w.findChild<QLabel*>("sheet_logo"));
        QVERIFY(w.is_modified());

        // The suggestions start from the form's logo; accepted colours become its own.
        modal = [](QDialog* d) {
            auto* s = qobject_cast<ColorSuggestDialog*>(d);
            if (!s)
                return int(QDialog::Rejected);
            if (s->suggestions() != QStringList{"#1838c8"})
                return int(QDialog::Rejected);
            s->pick("#1838c8");
            s->pick("#0a7e8c");
            return int(QDialog::Accepted);
        };
        tab->findChild<QPushButton*>("branding_suggest")->click();
        b = w.current_form().value("branding").toObject();
        QCOMPARE(b.value("primary_color").toString(), QString("#1838c8"));
        QCOMPARE(b.value("secondary_color").toString(), QString("#0a7e8c"));
        QCOMPARE(tab->secondary_field()->value(), QString("#0a7e8c"));

        tab->remove_logo_button()->click();
        b = w.current_form().value("branding").toObject();
        QVERIFY(!b.contains("logo_path"));
        QVERIFY(!tab->remove_logo_button()->isVisibleTo(tab));
        // The removed logo label may still wait for its deletion, and findChild() would find it
        // until then.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!w.findChild<QLabel*>("sheet_logo"));

        // This file is never created, so loading fails. The editor's tab titles its box Fehler,
        // where the practice dialog says Logo.
        dialogs::set_file_hook([&dir](QWidget*, const dialogs::FileRequest&) { return QStringList{dir.filePath("x.txt")}; });
        tab->findChild<QPushButton*>("branding_choose_logo")->click();
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes.at(0).title, QString("Fehler"));
    }

    // The form has no colours of its own, so a look saved from within the editor must reach the
    // tab and the head at once. It belongs to the practice, so the form must not count as
    // modified.
    void tabPractiseLookSaved()
    {
        server.on("PUT", "forms/branding", [](const test::RecordedRequest& r) { return Reply::json(r.jsonObject()); });
        FormEditorWindow w(nullptr, QJsonObject{{"title", "Anamnese"}, {"fields", QJsonArray()}}, {}, {}, true);
        QTRY_VERIFY_WITH_TIMEOUT(!w.loading(), 10000);
        modal = [](QDialog* d) {
            auto* p = qobject_cast<PraxisBrandingDialog*>(d);
            if (!p)
                return int(QDialog::Rejected);
            QTest::qWaitFor([p] { return !p->reading(); }, 10000);
            p->primary_field()->setValue("#aa3366", true);
            QSignalSpy saved(p, &PraxisBrandingDialog::save_finished);
            p->findChild<QPushButton*>("save_button")->click();
            QTest::qWaitFor([p] { return !p->saving(); }, 10000);
            return p->result();
        };
        w.findChild<QPushButton*>("edit_praxis_look")->click();
        QCOMPARE(w.findChild<QLabel*>("status_line")->text(),
                 QString("Gestaltung der Praxis gespeichert – gilt für alle Formulare ohne eigene Angaben"));
        QCOMPARE(w.branding_tab()->primary_field()->value(), QString("#aa3366"));
        QVERIFY(head_style(w).contains("stop:0 #aa3366"));
        QVERIFY(!w.is_modified()); // the form itself did not change
    }
};

// The class with Q_OBJECT is defined in this .cpp, so its moc output has to be included after it;
// without that the build fails at link time.
QTEST_MAIN(TestBrandingDialogs)
#include "test_branding_dialogs.moc"
