/*
 * Tests the HTML export from end to end: a form given as JSON goes through the export button of
 * the editor window, lands on disk as a page, and is then opened in a real web engine, filled in
 * by script and made to download its answers as a JSON file. export_form plays the user of the
 * editor, and Browser plays the person filling in the page. Hooks answer the file dialog and the
 * message boxes and record what was asked, so the tests can check both. A local fake server
 * supplies the practice look, and init sets its routes, the settings and the records afresh before
 * each test.
 */
#include "archive/archive_register.h"
#include "core/messages.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/ui/dialogs.h"
#include "forms/editor/form_editor.h"
#include "forms/export/html_export.h"
#include "forms/look/branding.h"
#include "forms/model/praxis_details.h"
#include "tests/support/fakeserver.h"
#include "tests/support/full_disk.h"
#include "core/fileutil.h"

#include <QApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPushButton>
#include <QTemporaryDir>
#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QTest>

#include <memory>

using namespace quendal;
using namespace quendal::forms;
using quendal::test::FakeServer;
using quendal::test::Reply;

namespace {

// Builds one field of a form. Without a label the id serves as one, so field("age", "number") is
// captioned "age"; an empty option list leaves the "options" key out altogether.
QJsonObject field(const QString& id, const QString& type, const QString& label = {}, bool required = false,
                  const QJsonArray& options = {})
{
    QJsonObject f{{"id", id}, {"type", type}, {"label", label.isEmpty() ? id : label}, {"required", required}};
    if (!options.isEmpty())
        f.insert("options", options);
    return f;
}

// As a data URL the logo travels inside the page, and headerLookAndPracticeName looks for its
// prefix in the image's src.
const char* const kPng =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// A bound for a page to load, run a script or download, never a time-out
// under test: a busy machine starts the web engine's processes slowly.
constexpr int kPage = 120000;

// A page loaded in a private profile of its own, with its downloads caught.
struct Browser {
    // Declared first and so destroyed last: the folder must outlive the profile that downloads
    // into it.
    QTemporaryDir downloads;
    // A profile made without a storage name is off the record, so no cookies or cache pass from
    // one Browser to the next.
    std::unique_ptr<QWebEngineProfile> profile{new QWebEngineProfile};
    std::unique_ptr<QWebEnginePage> page{new QWebEnginePage(profile.get())};
    // A name is added as soon as a download is requested, its content in files only once it has
    // completed. An empty names therefore proves that nothing was even started.
    QStringList names;
    QList<QByteArray> files;

    Browser()
    {
        profile->setDownloadPath(downloads.path());
        QObject::connect(profile.get(), &QWebEngineProfile::downloadRequested, [this](QWebEngineDownloadRequest* d) {
            names << d->downloadFileName();
            d->setDownloadDirectory(downloads.path());
            // Connected before accept(), so that even a very short download cannot finish
            // unnoticed.
            QObject::connect(d, &QWebEngineDownloadRequest::isFinishedChanged, [this, d] {
                QFile f(d->downloadDirectory() + "/" + d->downloadFileName());
                // Cancelled and interrupted downloads count as finished too, hence the check of
                // the state.
                if (d->state() == QWebEngineDownloadRequest::DownloadCompleted && f.open(QIODevice::ReadOnly))
                    files << f.readAll();
            });
            // The engine drops a request that no handler accepts.
            d->accept();
        });
    }
    // The web engine wants a page deleted before its profile. Doing it here also means the page
    // goes while names and files still exist.
    ~Browser() { page.reset(); }

    bool load(const QString& path)
    {
        bool done = false, ok = false;
        QObject::connect(page.get(), &QWebEnginePage::loadFinished, [&](bool r) { done = true; ok = r; });
        page->load(QUrl::fromLocalFile(path));
        // Keeping done apart from ok lets a failed load end the wait at once instead of using up
        // the whole bound.
        return QTest::qWaitFor([&] { return done; }, kPage) && ok;
    }
    // Runs code in the page and returns its value. The script runs in another process and answers
    // through a callback, so the wait has to keep the event loop turning until then.
    QVariant js(const QString& code)
    {
        QVariant out;
        bool done = false;
        page->runJavaScript(code, [&](const QVariant& v) {
            out = v;
            done = true;
        });
        // qFail records the failure but does not leave the test, so the caller goes on with an
        // invalid QVariant.
        if (!QTest::qWaitFor([&] { return done; }, kPage))
            QTest::qFail(qPrintable("no answer from the page to: " + code), __FILE__, __LINE__);
        return out;
    }
    // A field's element by the field's id (the page prefixes it).
    void set(const QString& id, const QString& value)
    {
        // JSON quoting makes literals that JavaScript reads back unchanged. QJsonDocument takes
        // only an array or object at the top, so the string is wrapped in an array and the
        // brackets are cut off: ["feld-name"] becomes "feld-name". A line break in value arrives
        // as \n and does not break the script.
        js(QString("document.getElementById(%1).value = %2;")
               .arg(QString::fromUtf8(QJsonDocument(QJsonArray{"feld-" + id}).toJson(QJsonDocument::Compact)).mid(1).chopped(1),
                    QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact)).mid(1).chopped(1)));
    }
    void click_download() { js("document.getElementById('download').click();"); }
};

} // namespace

// QtTest runs the private slots: initTestCase once, init before each test and each data row, and a
// slot ending in _data to supply the rows. export_form stands outside that section so that it is
// not run as a test.
class TestHtmlExport : public QObject {
    Q_OBJECT

    FakeServer server;
    // Filled by the hook from initTestCase. Tests compare the size with 1, so a second, unexpected
    // box fails them as well.
    QList<msg::Request> boxes;
    QTemporaryDir dir;
    QJsonObject praxis_look;
    QStringList proposed;

    // Exports through the editor's button road into the private folder.
    QString export_form(const QJsonObject& form, const QString& name = "form.html")
    {
        FormEditorWindow w(nullptr, form, {}, {}, false);
        // The page carries the practice look: the button waits for it.
        if (!QTest::qWaitFor([&w] { return !w.loading(); }, 10000))
            return QString();
        // The path is returned whether or not a file was written, so callers must check for the
        // file or the boxes. An absolute name is used as it stands, which exportOnFullDisk needs
        // to reach its own disk.
        const QString path = QDir::isAbsolutePath(name) ? name : dir.path() + "/" + name;
        // Answers in place of the file dialog. It runs only when the editor asks for a file, so
        // proposed stays empty if the export is refused earlier.
        dialogs::set_file_hook([&](QWidget*, const dialogs::FileRequest& r) {
            proposed << r.proposed;
            return QStringList{path};
        });
        // Callers look at the file and the boxes straight afterwards, so the export must be
        // complete when click() returns.
        w.findChild<QPushButton*>("export_html")->click();
        // The hook refers to the local path and must not outlast this call.
        dialogs::set_file_hook(nullptr);
        return path;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        set_secret_store(std::make_shared<MemorySecretStore>());
        // Answering at once keeps a message box from holding up the run.
        msg::set_hook([this](const msg::Request& r) {
            boxes << r;
            return QMessageBox::Ok;
        });
        dialogs::set_modal_hook([](QDialog*) { return int(QDialog::Rejected); });
    }

    void init()
    {
        config::reset_for_tests();
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
        server.resetRoutes();
        server.on("GET", "forms/categories", Reply::json(QJsonArray()));
        server.on("GET", "forms/presets", Reply::json(QJsonArray()));
        // headerLookAndPracticeName relies on these values: the colour and the logo must reach the
        // page, while the practice name from the next route must not.
        server.on("GET", "forms/branding", Reply::json(QJsonObject{{"primary_color", "#112233"}, {"logo_data", kPng}}));
        server.on("GET", "forms/praxis-angaben", Reply::json(QJsonObject{{"praxis_name", "Praxis Weber"}}));
        reset_praxis_values();
        reset_praxis_branding();
        boxes.clear();
        proposed.clear();
    }

    void exportDialogRoad()
    {
        // No title: refused before any dialog.
        const QString none = export_form(QJsonObject{{"title", ""}, {"fields", QJsonArray()}}, "none.html");
        QVERIFY(!QFile::exists(none));
        QVERIFY(proposed.isEmpty());
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes.at(0).text, QString("Bitte geben Sie einen Titel ein."));
        QCOMPARE(boxes.at(0).title, QString("Fehler"));

        // Without this the refusal above would still be counted in the size checks below.
        boxes.clear();
        const QString path = export_form(QJsonObject{{"title", "Bogen a/b"}, {"fields", QJsonArray()}});
        // A slash in the title would otherwise name a folder: "Bogen a/b" is proposed as "Bogen
        // a_b.html". The refused export proposed nothing, so the first entry belongs to this one.
        QCOMPARE(proposed.value(0), QDir::homePath() + "/.quendal/forms/Bogen a_b.html");
        QVERIFY(QFile::exists(path));
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes.at(0).title, QString("Erfolg"));
        QCOMPARE(boxes.at(0).text, QString("HTML-Formular wurde exportiert.\n\nDas Formular kann im Browser geoeffnet "
                                           "werden und speichert die Eingaben als JSON-Datei."));

        boxes.clear();
        QVERIFY(QDir(dir.path()).mkpath("taken/inner")); // a folder where the file should go
        export_form(QJsonObject{{"title", "Bogen"}, {"fields", QJsonArray()}}, "taken");
        QCOMPARE(boxes.size(), 1);
        QVERIFY(boxes.at(0).text.startsWith("Fehler beim Exportieren: "));
    }

    // On a full disk: the German reason, no "exported", the page that was
    // there before unchanged.
    void exportOnFullDisk()
    {
        QUENDAL_FULL_DISK(disk);
        // The old page has to be written while there is still room, before fill().
        QVERIFY(write_file_atomic(disk.file("bogen.html"), "<p>alt</p>"));
        disk.fill();
        export_form(QJsonObject{{"title", "Bogen"}, {"fields", QJsonArray()}}, disk.file("bogen.html"));
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes.at(0).text, QString("Fehler beim Exportieren: Auf dem Datenträger ist kein Platz mehr."));
        QFile f(disk.file("bogen.html"));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("<p>alt</p>"));
        // A partly written temporary file left beside the page would show up as a second entry.
        QCOMPARE(disk.entries(), QStringList{"bogen.html"});
    }

    void scriptEscapesEverythingThatEndsABlock()
    {
        const QString json = script_safe_json(QJsonObject{{"t", QString("</script>&") + QChar(0x2028) + QChar(0x2029)}});
        QVERIFY(!json.contains('<') && !json.contains('>') && !json.contains('&'));
        QVERIFY(json.contains("\\u003c/script\\u003e\\u0026\\u2028\\u2029"));
        // A local path or a script address yields an empty string, while a web address passes
        // unchanged.
        QCOMPARE(exportable_logo("/home/praxis/logo.png"), QString());
        QCOMPARE(exportable_logo("javascript:alert(1)"), QString());
        QCOMPARE(exportable_logo("https://praxis.example/logo.png"), QString("https://praxis.example/logo.png"));
    }

    void downloadsTheAnswers()
    {
        // Mixes fields that give an answer with ones that do not: heading, separator, text block,
        // image and signature must leave no key in the data.
        const QJsonObject form{
            {"title", "Anamnese Ärzte 1"},
            {"fields",
             QJsonArray{field("h", "heading", "Kopf"), field("name", "text", "Name", true),
                        field("notes", "textarea"), field("age", "number"), field("day", "date"),
                        field("kasse", "select", "Kasse", false, {"AOK", "TK"}),
                        field("ok", "checkbox", "Einverstanden", false, {"ja", "nein"}),
                        field("smoker", "radio", "Raucher", false, {"ja", "nein"}),
                        field("pain", "radio", "Schmerz", false, {"leicht", "stark"}), field("sep", "separator"),
                        field("info", "textbaustein"), field("pic", "image"), field("sig", "signature")}}};
        const QString path = export_form(form);
        Browser b;
        QVERIFY(b.load(path));
        // A checkbox is a single box even when the field lists options, and its answer is true or
        // false rather than "ja" or "nein".
        QCOMPARE(b.js("document.getElementsByName('feld-ok').length").toInt(), 1);
        QCOMPARE(b.js("document.getElementById('feld-kasse').options[0].text").toString(), QString("Bitte waehlen..."));
        b.set("name", "Erika Muster");
        b.set("notes", "Zeile 1\nZeile 2");
        b.set("age", "42");
        b.set("day", "2026-03-01");
        b.set("kasse", "TK");
        b.js("document.getElementById('feld-ok').checked = true;"
             "document.querySelector('input[name=feld-pain][value=stark]').checked = true;");
        b.click_download();
        QTRY_COMPARE_WITH_TIMEOUT(b.files.size(), 1, kPage);
        // The page dates the file in UTC, like its timestamp. The local date would differ around
        // midnight: 00:30 in Berlin is still the day before in UTC.
        const QString date = QDateTime::currentDateTimeUtc().date().toString(Qt::ISODate);
        // Space and Ä each turn into an underscore, hence the two in a row; a further one joins
        // the date.
        QCOMPARE(b.names.at(0), "Anamnese__rzte_1_" + date + ".json");
        QVERIFY(b.files.at(0).contains("\n  \"form_title\""));
        const QJsonObject answer = QJsonDocument::fromJson(b.files.at(0)).object();
        QCOMPARE(answer.value("form_title").toString(), QString("Anamnese Ärzte 1"));
        const QString stamp = answer.value("timestamp").toString();
        QVERIFY(stamp.endsWith('Z'));
        QVERIFY(QDateTime::fromString(stamp, Qt::ISODateWithMs).isValid());
        // Number and date stay strings, the line break survives, and a radio group without a
        // choice is present as null instead of missing.
        const QJsonObject expected{{"name", "Erika Muster"}, {"notes", "Zeile 1\nZeile 2"}, {"age", "42"},
                                   {"day", "2026-03-01"},    {"kasse", "TK"},               {"ok", true},
                                   {"smoker", QJsonValue()}, {"pain", "stark"}};
        QCOMPARE(answer.value("data").toObject(), expected);
        QVERIFY(b.js("getComputedStyle(document.getElementById('success-note')).display").toString() != "none");
    }

    void blankRequiredTextDownloadsNothing()
    {
        const QString path =
            export_form(QJsonObject{{"title", "Pflicht"}, {"fields", QJsonArray{field("name", "text", "Name", true)}}});
        Browser b;
        QVERIFY(b.load(path));
        QVERIFY(b.js("document.getElementById('feld-name').required").toBool());
        // Blanks satisfy the browser's own required check, which rejects only an empty value, so
        // this reaches the check made by the page's script.
        b.set("name", "   ");
        b.click_download();
        QTRY_VERIFY_WITH_TIMEOUT(b.js("getComputedStyle(document.getElementById('error-note')).display").toString()
                                     == "block",
                                 kPage);
        QVERIFY(b.js("document.getElementById('feld-name').classList.contains('invalid')").toBool());
        // Nothing signals that a download did not happen, so give a wrong one time to appear.
        QTest::qWait(500);
        QVERIFY(b.names.isEmpty());
    }

    // A field may carry any id, also one of the page's own or the name of a
    // property of the form element; the page keeps working and the answer
    // comes under the field's id. The elements are found by their place,
    // not by the page's naming.
    void fieldIdsOfThePage_data()
    {
        QTest::addColumn<QString>("id");
        // A form element exposes its inputs as properties under their id and name. An input called
        // plain "addEventListener" would hide the method of that name from the page's script.
        for (const char* id : {"form-definition", "logo", "download", "reset", "error-note", "success-note",
                               "quendal-form", "addEventListener"})
            QTest::newRow(id) << QString(id);
    }
    void fieldIdsOfThePage()
    {
        QFETCH(QString, id);
        const QString path = export_form(QJsonObject{
            {"title", "Ids"}, {"fields", QJsonArray{field(id, "text", "Feld", true), field("name", "text", "Name")}}});
        Browser b;
        QVERIFY(b.load(path));
        QCOMPARE(b.js("document.querySelectorAll('img').length").toInt(), 1); // the logo
        b.js("var inputs = document.querySelectorAll('.field input');"
             "inputs[0].value = 'Wert'; inputs[1].value = 'Erika';"
             "document.querySelector('button[type=submit]').click();");
        QTRY_COMPARE_WITH_TIMEOUT(b.files.size(), 1, kPage);
        QCOMPARE(QJsonDocument::fromJson(b.files.at(0)).object().value("data").toObject(),
                 (QJsonObject{{id, "Wert"}, {"name", "Erika"}}));
        QCOMPARE(b.js("getComputedStyle(document.querySelectorAll('.note')[1]).display").toString(), QString("block"));
        // A field sharing its id with a note must not pick up the rule that hides the notes.
        QVERIFY(b.js("getComputedStyle(document.querySelectorAll('.field input')[0]).display").toString() != "none");
    }

    void onlyNonInputFieldsGiveEmptyData()
    {
        QJsonArray fields;
        // These types create no input elements, yet the page must still offer a download, with
        // empty data.
        for (const char* t : {"image", "block", "signature", "photo", "calculation", "score"})
            fields << field(QString("f_") + t, t);
        const QString path = export_form(QJsonObject{{"title", "Leer"}, {"fields", fields}});
        Browser b;
        QVERIFY(b.load(path));
        QCOMPARE(b.js("document.querySelectorAll('input, textarea, select').length").toInt(), 0);
        b.click_download();
        QTRY_COMPARE_WITH_TIMEOUT(b.files.size(), 1, kPage);
        QCOMPARE(QJsonDocument::fromJson(b.files.at(0)).object().value("data").toObject(), QJsonObject());
    }

    // A text block keeps the fields' spacing to what follows it.
    void textBlockKeepsTheFieldSpacing()
    {
        // field() has no parameter for content, so the text is added afterwards.
        QJsonObject block = field("f_block", "textbaustein");
        block.insert("content", "Bitte nüchtern erscheinen.");
        const QString path = export_form(QJsonObject{{"title", "Abstand"}, {"fields", QJsonArray{block, field("f_name", "text")}}});
        Browser b;
        QVERIFY(b.load(path));
        // The first .field must be the text field after the block. Its top minus the block's
        // bottom is the visible gap, which would be negative if they overlapped.
        const double gap = b.js("document.querySelector('.field').getBoundingClientRect().top"
                                " - document.querySelector('.textblock').getBoundingClientRect().bottom")
                               .toDouble();
        QVERIFY2(gap >= 18, qPrintable(QString::number(gap)));
    }

    void hostileTextsStayText()
    {
        // The first tag would close the page's script block and the next would open one of its
        // own. The image cannot load, so its onerror would run if it became a real element; either
        // way window.pwned would be set.
        const QString script = "</script><script>window.pwned=1</script>";
        const QString img = "<img src=x onerror=\"window.pwned=1\">";
        const QJsonObject form{
            {"title", script + img},
            {"description", img},
            {"branding", QJsonObject{{"praxis_name", img}}},
            {"fields", QJsonArray{field(img, "text", script), field("r", "radio", img, false, {script, img}),
                                  field("s", "select", "S", false, {img})}}};
        const QString path = export_form(form);
        Browser b;
        QVERIFY(b.load(path));
        // An onerror handler runs some time after the load, so it gets a moment before the check.
        QTest::qWait(300);
        QCOMPARE(b.js("typeof window.pwned").toString(), QString("undefined"));
        QCOMPARE(b.js("document.title").toString(), script + img);
        QCOMPARE(b.js("document.querySelector('.header h1').textContent").toString(), script + img);
        QCOMPARE(b.js("document.querySelector('label.caption').textContent").toString(), script);
        QCOMPARE(b.js("document.querySelectorAll('img').length").toInt(), 1); // the logo only
        QCOMPARE(b.js("document.querySelector('input[name=feld-r]').value").toString(), script);
        b.click_download();
        QTRY_COMPARE_WITH_TIMEOUT(b.files.size(), 1, kPage);
        QCOMPARE(QJsonDocument::fromJson(b.files.at(0)).object().value("form_title").toString(), script + img);
    }

    void headerLookAndPracticeName()
    {
        // Practice logo as the effective one; the name only from the form.
        QString path = export_form(QJsonObject{{"title", "Kopf"},
                                               {"branding", QJsonObject{{"praxis_name", "Praxis am Markt"}}},
                                               {"fields", QJsonArray()}});
        QString html = QString::fromUtf8([&] { QFile f(path); f.open(QIODevice::ReadOnly); return f.readAll(); }());
        // The form's branding sets only a name, so the colour has to come from the practice look.
        QVERIFY(html.contains("#112233"));
        {
            Browser b;
            QVERIFY(b.load(path));
            QVERIFY(b.js("document.getElementById('logo').src").toString().startsWith("data:image/png;base64,"));
            QCOMPARE(b.js("document.querySelector('.praxis').textContent").toString(), QString("Praxis am Markt"));
        }
        QVERIFY(!html.contains("Praxis Weber"));

        // A local logo file is not written into the page.
        path = export_form(QJsonObject{{"title", "Kopf"},
                                       {"branding", QJsonObject{{"logo_path", dir.path() + "/logo.png"}}},
                                       {"fields", QJsonArray()}});
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        html = QString::fromUtf8(f.readAll());
        // No logo element at all: the practice logo does not step in for the local one. The file
        // never exists here, so the result rests on the path alone.
        QVERIFY(!html.contains("id=\"logo\""));
        QVERIFY(!html.contains("src=\"" + dir.path()));
    }
};

int main(int argc, char** argv)
{
    // Qt WebEngine needs its application-wide setup before the application object exists, so this
    // must stay first.
    prepare_web_engine();
    QApplication app(argc, argv);
    TestHtmlExport t;
    // qExec returns the number of failed tests, so the exit code is zero only if none failed.
    return QTest::qExec(&t, argc, argv);
}

#include "test_html_export.moc"
