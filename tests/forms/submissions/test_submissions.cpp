/*
 * Drives the form submission pages and their dialogs against a fake HTTP server and compares what
 * the user would see with what was sent. Hooks stand in for the blocking parts: message boxes land
 * in a list and are answered at once, viewer requests are recorded instead of opened, and modal
 * dialogs get their result from a function. Reads and writes run on workers, so a test starts an
 * action, waits for a signal or a busy flag to clear, and only then looks at cards, boxes and the
 * request log. init() resets this shared state before each test function and data row.
 */
#include "core/edit/record_edit.h"
#include "core/messages.h"
#include "core/registry.h"
#include "core/registry_keys.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/ui/dialogs.h"
#include "core/worker_keeper.h"
#include "forms/submissions/form_view_dialog.h"
#include "forms/submissions/submission_model.h"
#include "forms/submissions/submission_pages.h"
#include "tests/support/fakeserver.h"

#include <QBuffer>
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPdfWriter>
#include <QPushButton>
#include <QSignalSpy>
#include <QTextEdit>
#include <QTest>
#include <QSignalSpy>

using namespace quendal;
using namespace quendal::forms;
using quendal::test::FakeServer;
using quendal::test::Reply;

// Lets a Reply travel through QTest::addColumn and QFETCH, which keep their values by meta type.
// The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(quendal::test::Reply)

namespace {

// Drawn once: the writer stamps the second of creation, so two drawings
// a second apart differ.
const QByteArray& real_pdf()
{
    static const QByteArray pdf = [] {
        QByteArray out;
        QBuffer buffer(&out);
        buffer.open(QIODevice::WriteOnly);
        QPdfWriter writer(&buffer);
        QPainter p(&writer);
        p.drawText(100, 100, "Anamnesebogen");
        // Ending the painter writes the rest of the PDF into the buffer. Without it the copy
        // returned below would be an incomplete file.
        p.end();
        return out;
    }();
    return pdf;
}

QString png_uri()
{
    // At 300 pixels the picture is taller than the 120 that the signature row expects, so that row
    // shows that the dialog scales it down.
    QImage image(40, 300, QImage::Format_RGB32);
    image.fill(Qt::blue);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return "data:image/png;base64," + QString::fromLatin1(png.toBase64());
}

// What a box of the view dialog shows: "<label>=<value>", a signature as
// "[Unterschrift <height>]", photos as their line and buttons.
QStringList shown(const FormViewDialog& dialog)
{
    QStringList out;
    // A box is told apart by the object names of its children: a "signature" label wins, otherwise
    // the "answerValue" label is read. Photo buttons are appended in the order they are found, so
    // one string covers the line and its buttons.
    for (QWidget* box : dialog.answer_boxes()) {
        QString s = box->findChild<QLabel*>("answerLabel")->text() + "=";
        if (auto* sig = box->findChild<QLabel*>("signature"))
            s += QString("[Unterschrift %1]").arg(sig->pixmap().height());
        else
            s += box->findChild<QLabel*>("answerValue")->text();
        for (QPushButton* b : box->findChildren<QPushButton*>("photoButton"))
            s += " | " + b->text();
        out << s;
    }
    return out;
}

// The patient picker as a test stands it in.
class PickerSpy : public QDialog {
    Q_OBJECT
public:
    // The chosen patient is set as a property right in the constructor, before anyone accepts the
    // dialog. Thus a caller has to look at the dialog's result as well: the property is there
    // after a cancel too.
    explicit PickerSpy(QWidget* parent) : QDialog(parent)
    {
        setProperty(keys::contract::kSelectedPatientProperty, QJsonObject{{"patnum", 1007}, {"name", "Schulz"}});
    }
};

} // namespace

class TestSubmissions : public QObject {
    Q_OBJECT

    FakeServer server;
    // Collects each message request in order. Tests clear it between steps, so that a comparison
    // with the whole list also proves that no extra box came up.
    QList<msg::Request> boxes;
    // The button that questions get from the hook. Tests set it to No to decline; init() puts it
    // back to Yes.
    QMessageBox::StandardButton answer = QMessageBox::Yes;
    QList<viewer::OpenRequest> opened;

    QStringList texts() const
    {
        QStringList t;
        for (const msg::Request& r : boxes)
            t << r.title + ": " + r.text;
        return t;
    }
    QStringList titles(SubmissionListPage& page) const
    {
        QStringList t;
        for (QWidget* c : page.cards())
            t << c->findChild<QLabel*>("title")->text();
        return t;
    }
    // Call this directly after the load was started, without running the event loop in between.
    // The spy only sees signals sent after it was made, so an answer delivered earlier would be
    // missed and the wait would end with false after five seconds.
    bool wait_loaded(PatientFormTabUI& page)
    {
        QSignalSpy spy(&page, &SubmissionListPage::loaded);
        return spy.wait(5000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        set_secret_store(std::make_shared<MemorySecretStore>());
        // Questions get the current value of `answer` at the time they are asked, other boxes get
        // Ok. Nothing waits for a user, so a box can come up in the middle of a click() call.
        msg::set_hook([this](const msg::Request& r) {
            boxes << r;
            return r.kind == msg::Kind::Question ? answer : QMessageBox::Ok;
        });
        // Returning no widget keeps windows out of the test; the recorded request is what the
        // tests compare.
        submissions::set_viewer_factory([this](const viewer::OpenRequest& r) -> QWidget* {
            opened << r;
            return nullptr;
        });
    }

    // QTest calls this before each test function and again for each data row.
    void init()
    {
        config::reset_for_tests();
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
        server.resetRoutes();
        server.clearLog();
        boxes.clear();
        opened.clear();
        answer = QMessageBox::Yes;
        // A hook left from an earlier test must not stay: the one in
        // order_of_data_reaches_the_view() holds a reference to a local variable that is gone once
        // that test returns.
        dialogs::set_modal_hook(nullptr);
    }

    // Gives running workers up to five seconds to end before the test object, and with it the
    // server they talk to, is destroyed.
    void cleanupTestCase() { WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)); }

    void patient_number_in_the_path_data()
    {
        QTest::addColumn<QJsonObject>("patient");
        QTest::addColumn<QString>("path");
        // The marks "?" and "/" and blanks around the number are dropped, so "?/123" asks for 123.
        // A `nr` is preferred to a `patnum`: the 9 in this row must not appear in the path.
        QTest::newRow("nr ?/123") << QJsonObject{{"nr", "?/123"}, {"patnum", "9"}} << "/forms/submissions/123";
        QTest::newRow("patnum number") << QJsonObject{{"patnum", 77}} << "/forms/submissions/77";
        QTest::newRow("patient_number") << QJsonObject{{"patient_number", " /?5 "}} << "/forms/submissions/5";
        // Nothing is left of "?/" once the marks are dropped, so there is no number to ask for.
        // The empty path stands for "no request".
        QTest::newRow("only marks") << QJsonObject{{"nr", "?/"}, {"name", "X"}} << "";
    }
    void patient_number_in_the_path()
    {
        QFETCH(QJsonObject, patient);
        QFETCH(QString, path);
        server.onRegex("GET", "forms/submissions/.*").reply(Reply::json(QJsonArray()));
        PatientFormTabUI page;
        page.set_patient(patient);
        if (path.isEmpty()) {
            // There is no signal to wait for when nothing should happen. The test therefore lets
            // the workers run dry and the event loop turn for another 50 ms before it counts the
            // requests.
            QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(2)));
            QTest::qWait(50);
            QCOMPARE(server.requestCount(), 0);
            QVERIFY(page.cards().isEmpty());
            return;
        }
        QVERIFY(wait_loaded(page));
        QCOMPARE(server.lastRequest().path, path);
        QCOMPARE(page.status_line()->text(), QString("Keine ausgefüllten Formulare vorhanden"));
    }

    void header_and_card_titles()
    {
        // The entries cover the ways to a title: submission 1 brings its own, 2 and 3 share form 6
        // and take its title, 4 falls back to the form number because form 9 can't be read, and 5
        // has neither title nor form id.
        server.on("GET", "forms/submissions/1001",
                  Reply::json(QJsonArray{
                      QJsonObject{{"id", 1}, {"form_id", 5}, {"form_title", "Anamnese"}, {"submitted_at", "2025-01-18 09:12"}},
                      QJsonObject{{"id", 2}, {"form_id", 6}},
                      QJsonObject{{"id", 3}, {"form_id", 6}},
                      QJsonObject{{"id", 4}, {"form_id", 9}},
                      QJsonObject{{"id", 5}}}));
        server.on("GET", "forms/6", Reply::json(QJsonObject{{"id", 6}, {"title", "Einwilligung"}}));
        server.on("GET", "forms/9", Reply::error(404, "Not found"));
        PatientFormTabUI page;
        page.set_patient({{"nr", "1001"}, {"patnum", "1001"}, {"prename", "Anna"}, {"name", "Müller"}});
        QCOMPARE(page.header()->text(), QString("Formulare für: Anna Müller"));
        QVERIFY(wait_loaded(page));
        QCOMPARE(titles(page), (QStringList{"Anamnese", "Einwilligung", "Einwilligung", "Formular #9", "Unbenanntes Formular"}));
        // One read per distinct form without a title, none for a titled one.
        QCOMPARE(server.requestsTo("GET", "forms/6").size(), 1);
        QCOMPARE(server.requestsTo("GET", "forms/5").size(), 0);
        QCOMPARE(page.cards()[0]->findChild<QLabel*>("submittedAt")->text(), QString("2025-01-18 09:12"));
        // A submission without a time gets no label at all, not an empty one.
        QVERIFY(!page.cards()[1]->findChild<QLabel*>("submittedAt"));
        QPushButton* view = SubmissionListPage::card_button(page.cards()[0], "view");
        QCOMPARE(view->text(), QString("👁"));
        QCOMPARE(view->toolTip(), QString("Anzeigen"));
        QCOMPARE(SubmissionListPage::card_button(page.cards()[0], "pdf")->toolTip(), QString("Exportieren"));

        // An empty patient is handled at once: header and cards are checked without a wait, as
        // there is nothing to load.
        page.set_patient({});
        QCOMPARE(page.header()->text(), QString("Kein Patient ausgewählt"));
        QVERIFY(page.cards().isEmpty());
    }

    void list_answers_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("red");
        QTest::newRow("empty list") << Reply::json(QJsonArray()) << "Keine ausgefüllten Formulare vorhanden" << false;
        // A failed read is no empty list: the red line says why.
        QTest::newRow("server error") << Reply::error(500, "kaputt") << "Fehler beim Laden der Formulare\nkaputt" << true;
        // Valid JSON is not enough. An object in place of the list, and further down a list
        // holding something other than an object, count as a failed read; the line then has no
        // second part, as no reason is known.
        QTest::newRow("no list") << Reply::json(QJsonObject{{"detail", "x"}}) << "Fehler beim Laden der Formulare" << true;
        QTest::newRow("proxy page") << Reply::raw("<html>", "text/html")
                                    << "Fehler beim Laden der Formulare\nUnerwartete Antwort des Servers." << true;
        QTest::newRow("no answer") << Reply::dropConnection()
                                   << "Fehler beim Laden der Formulare\nDer Kalvoria-Server ist nicht erreichbar." << true;
        QTest::newRow("element no object") << Reply::json(QJsonArray{1}) << "Fehler beim Laden der Formulare" << true;
    }
    void list_answers()
    {
        QFETCH(Reply, reply);
        QFETCH(QString, line);
        QFETCH(bool, red);
        server.on("GET", "forms/submissions/7", reply);
        PatientFormTabUI page;
        page.set_patient({{"nr", "7"}});
        QVERIFY(wait_loaded(page));
        QCOMPARE(page.status_line()->text(), line);
        // The colour is what sets an error apart from the plain "nothing there" line, so it is
        // checked in both directions.
        QCOMPARE(page.status_line()->styleSheet().contains("#e74c3c"), red);
    }

    void a_newer_patient_drops_the_older_answer()
    {
        // The first patient's answer is held back for 400 ms, so it arrives after the second
        // patient's although it was asked for first.
        server.on("GET", "forms/submissions/1", Reply::json(QJsonArray{QJsonObject{{"id", 1}, {"form_title", "Alt"}}}).withDelay(400));
        server.on("GET", "forms/submissions/2", Reply::json(QJsonArray{QJsonObject{{"id", 2}, {"form_title", "Neu"}}}));
        PatientFormTabUI page;
        page.set_patient({{"nr", "1"}});
        page.set_patient({{"nr", "2"}});
        QVERIFY(wait_loaded(page));
        QCOMPARE(titles(page), QStringList{"Neu"});
        // Waits until the delayed request has ended as well; processEvents() then delivers its
        // late result to the page. Only after both does the second comparison prove that the
        // result was dropped.
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(3)));
        QCoreApplication::processEvents();
        QCOMPARE(titles(page), QStringList{"Neu"});
    }

    void view_dialog_answers_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QStringList>("expected");
        // The order tells whether the text was read as written: a QJsonObject sorts its keys and
        // would put "field_10" before "field_2". Ids that the definition doesn't know serve as
        // their own label.
        QTest::newRow("labels, unknown id, order as written")
            << QByteArray("{\"field_2\": \"zwei\", \"field_10\": \"zehn\", \"frei\": \"x\"}")
            << QStringList{"Frage zwei=zwei", "field_10=zehn", "frei=x"};
        // A number 0 is a real answer and stays "0", while false, null and blank text all show as
        // "-". The field "ok" is in the definition but has no label, so its id is shown.
        QTest::newRow("zero, false, null, blank, true")
            << QByteArray("{\"zig\": 0, \"ok\": false, \"n\": null, \"t\": \"  \", \"j\": true, \"g\": 68.5}")
            << QStringList{"Zigaretten pro Tag=0", "ok=-", "n=-", "t=-", "j=Ja", "g=68.5"};
        // A list counts as photos only if each entry names a file. In "bad" the second entry has
        // none, so the whole list is shown as JSON text, without buttons for the first.
        QTest::newRow("photos")
            << QByteArray("{\"f\": [{\"file\": \"a.jpg\"}, {\"file\": \"b.jpg\"}], \"one\": [{\"file\": \"c.jpg\"}], \"bad\": [{\"file\": \"a.jpg\"}, {\"name\": \"x\"}]}")
            << QStringList{"Fotos=2 Fotos – als Dokument in der Akte | Foto 1 öffnen | Foto 2 öffnen",
                           "one=1 Foto – als Dokument in der Akte | Foto 1 öffnen",
                           "bad=[{\"file\":\"a.jpg\"},{\"name\":\"x\"}]"};
        // List entries are joined with commas and written like single answers, so true becomes
        // "Ja" inside a list too. An empty list is treated like a missing answer.
        QTest::newRow("lists and objects")
            << QByteArray("{\"l\": [\"a\", 2, true], \"o\": {\"k\": 1}, \"e\": []}")
            << QStringList{"l=a, 2, Ja", "o={\"k\":1}", "e=-"};
        // "AAAA" is valid base64 but no picture, and the last value has no comma to part header
        // from data. Both are shown as the text they are, not as an empty signature.
        QTest::newRow("signatures")
            << QByteArray(QByteArray("{\"sig\": \"") + png_uri().toLatin1() + "\", \"broken\": \"data:image/png;base64,AAAA\", \"nocomma\": \"data:image/png\"}")
            << QStringList{"sig=[Unterschrift 120]", "broken=data:image/png;base64,AAAA", "nocomma=data:image/png"};
        QTest::newRow("unreadable text") << QByteArray("{kaputt") << QStringList{};
    }
    void view_dialog_answers()
    {
        QFETCH(QByteArray, data);
        QFETCH(QStringList, expected);
        // The definition's fields as JSON text; a field without label maps to its id.
        const QJsonArray fields{QJsonObject{{"id", "field_2"}, {"label", "Frage zwei"}},
                                QJsonObject{{"id", "zig"}, {"label", "Zigaretten pro Tag"}},
                                QJsonObject{{"id", "f"}, {"label", "Fotos"}}, QJsonObject{{"id", "ok"}}};
        server.on("GET", "forms/5",
                  Reply::json(QJsonObject{{"id", 5}, {"title", "Aus der Definition"},
                                          {"fields", QString::fromUtf8(QJsonDocument(fields).toJson())}}));
        FormViewDialog as_text(nullptr, {{"id", 1}, {"form_id", 5}, {"data", QString::fromUtf8(data)}});
        // The dialog reads the form definition after it was built. Labels and heading are final
        // only when reading() turns false.
        QTRY_VERIFY_WITH_TIMEOUT(!as_text.reading(), 10000);
        QCOMPARE(shown(as_text), expected);
        QCOMPARE(as_text.heading()->text(), QString("Aus der Definition"));
        // An object shows the same boxes (in its own, sorted order).
        const QJsonDocument doc = QJsonDocument::fromJson(data);
        // The row with unreadable text has no object to pass and is left out here. For the others
        // both sides are sorted, since the object has already lost the written order and only the
        // content can be compared.
        if (doc.isObject()) {
            FormViewDialog as_object(nullptr, {{"id", 1}, {"form_id", 5}, {"data", doc.object()}});
            QTRY_VERIFY_WITH_TIMEOUT(!as_object.reading(), 10000);
            QStringList a = shown(as_object), b = expected;
            a.sort();
            b.sort();
            QCOMPARE(a, b);
        }
    }

    void view_heading_and_time()
    {
        // With the definition out of reach the heading falls back step by step: the title in the
        // submission, then "Formular #5" from the form id, then plain "Formular". The answers are
        // shown regardless, with their ids as labels.
        server.on("GET", "forms/5", Reply::error(404, "weg"));
        FormViewDialog titled(nullptr, {{"form_id", 5}, {"form_title", "Anamnese"}, {"submitted_at", "heute"}});
        QTRY_VERIFY_WITH_TIMEOUT(!titled.reading(), 10000);
        QCOMPARE(titled.heading()->text(), QString("Anamnese"));
        QCOMPARE(titled.findChild<QLabel*>("submittedAt")->text(), QString("Eingereicht am: heute"));
        FormViewDialog missing(nullptr, {{"form_id", 5}, {"data", QJsonObject{{"x", 1}}}});
        QTRY_VERIFY_WITH_TIMEOUT(!missing.reading(), 10000);
        QCOMPARE(missing.heading()->text(), QString("Formular #5"));
        QCOMPARE(shown(missing), QStringList{"x=1"});
        // Cleared so that the count at the end covers the third dialog alone: without a form id it
        // must not ask the server.
        server.clearLog();
        FormViewDialog none(nullptr, {{"data", QJsonObject{}}});
        QTRY_VERIFY_WITH_TIMEOUT(!none.reading(), 10000);
        QCOMPARE(none.heading()->text(), QString("Formular"));
        QCOMPARE(none.findChild<QLabel*>("submittedAt")->text(), QString("Eingereicht am: "));
        QCOMPARE(server.requestCount(), 0);
    }

    void photo_opens_its_document()
    {
        server.on("GET", "fileinfo/a b.jpg", Reply::json(QJsonObject{{"file", "1001_a.jpg"}, {"client", "Praxis"}}));
        server.on("GET", "fileinfo/gone.jpg", Reply::error(404, "File not found"));
        FormViewDialog dialog(nullptr, {{"data", QJsonObject{{"f", QJsonArray{QJsonObject{{"file", "a b.jpg"}},
                                                                              QJsonObject{{"file", "gone.jpg"}}}}}}});
        const auto buttons = dialog.findChildren<QPushButton*>("photoButton");
        QCOMPARE(buttons.size(), 2);
        buttons[0]->click();
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.opening_photo(), 10000);
        // The blank in the file name has to be escaped on the wire. The route above is registered
        // with the plain name, so only the raw path shows the difference.
        QCOMPARE(server.lastRequest().rawPath, QByteArray("/fileinfo/a%20b.jpg"));
        QCOMPARE(opened.size(), 1);
        QCOMPARE(opened[0].kind, viewer::OpenRequest::Kind::Document);
        // The document is opened under the file name from the server's answer, not the name stored
        // in the form, and "client" becomes its label.
        QCOMPARE(opened[0].file, QString("1001_a.jpg"));
        QCOMPARE(opened[0].label, QString("Praxis"));
        QVERIFY(opened[0].right);
        buttons[1]->click();
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.opening_photo(), 10000);
        // Still one: the failed lookup opens nothing and reports through a single box instead.
        QCOMPARE(opened.size(), 1);
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].title, QString("Foto"));
        QVERIFY(boxes[0].text.startsWith("Das Foto konnte nicht geöffnet werden:\n"));
    }

    void pdf_export_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<QString>("message");
        const QByteArray pdf = real_pdf();
        // An empty message column stands for success; pdf_export() then expects an opened viewer
        // and no box.
        QTest::newRow("hex of a real pdf") << Reply::json(QJsonObject{{"pdf_data", QString::fromLatin1(pdf.toHex())}}) << "";
        QTest::newRow("upper-case hex") << Reply::json(QJsonObject{{"pdf_data", QString::fromLatin1(pdf.toHex().toUpper())}}) << "";
        // Half a byte is missing at the end. QByteArray::fromHex() doesn't complain about such
        // input and skips characters that aren't hex, so odd length and "25zz" both need a check
        // of their own to end in this message.
        QTest::newRow("odd length") << Reply::json(QJsonObject{{"pdf_data", QString::fromLatin1(pdf.toHex().chopped(1))}})
                                    << "Fehler: PDF konnte nicht geöffnet werden:\nDie PDF-Daten sind kein gültiger Hexadezimaltext.";
        QTest::newRow("not hex") << Reply::json(QJsonObject{{"pdf_data", "25zz"}})
                                 << "Fehler: PDF konnte nicht geöffnet werden:\nDie PDF-Daten sind kein gültiger Hexadezimaltext.";
        QTest::newRow("not text") << Reply::json(QJsonObject{{"pdf_data", 12}})
                                  << "Fehler: PDF konnte nicht geöffnet werden:\nDie PDF-Daten sind kein Text.";
        // A missing key is reported like a refused request, as "not loaded". A key with a value of
        // the wrong type is reported as data that can't be opened.
        QTest::newRow("missing") << Reply::json(QJsonObject{{"other", "x"}}) << "Fehler: PDF konnte nicht vom Server geladen werden";
        QTest::newRow("refused") << Reply::error(404, "weg") << "Fehler: PDF konnte nicht vom Server geladen werden";
    }
    void pdf_export()
    {
        QFETCH(Reply, reply);
        QFETCH(QString, message);
        server.on("GET", "forms/submissions/41/pdf", reply);
        PatientFormTabUI page;
        page.export_pdf({{"id", 41}});
        QTRY_VERIFY_WITH_TIMEOUT(!page.exporting(), 10000);
        if (message.isEmpty()) {
            QVERIFY(boxes.isEmpty());
            QCOMPARE(opened.size(), 1);
            QCOMPARE(opened[0].kind, viewer::OpenRequest::Kind::Pdf);
            // Compared byte for byte with the drawn PDF, which works because real_pdf() hands out
            // the same bytes each time.
            QCOMPARE(opened[0].pdf, real_pdf());
            QCOMPARE(opened[0].label, QString("Blank"));
        } else {
            QVERIFY(opened.isEmpty());
            QCOMPARE(texts(), QStringList{message});
        }
        boxes.clear();
        // Without an id there is nothing to request. The message comes within the call itself, so
        // no wait is needed here.
        page.export_pdf({{"form_title", "ohne id"}});
        QCOMPARE(texts(), QStringList{"Fehler: Formular-ID nicht gefunden"});
    }

    void delete_on_the_unassigned_page_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<bool>("gone");
        QTest::newRow("accepted") << Reply::json(QJsonObject{{"ok", true}}) << true;
        QTest::newRow("refused") << Reply::error(403, "nein") << false;
        // The status alone doesn't prove a deletion: an empty object and an HTML page both arrive
        // as successful answers, yet the card has to stay.
        QTest::newRow("empty answer") << Reply::json(QJsonObject{}) << false;
        QTest::newRow("proxy page") << Reply::raw("<html>Anmeldung</html>", "text/html") << false;
        QTest::newRow("no answer") << Reply::dropConnection() << false;
    }
    void delete_on_the_unassigned_page()
    {
        QFETCH(Reply, reply);
        QFETCH(bool, gone);
        const QJsonArray two{QJsonObject{{"id", 8}, {"form_title", "Rückmeldebogen"}}, QJsonObject{{"id", 9}}};
        // The first read finds both submissions, the second only number 9. A title list without
        // "Rückmeldebogen" therefore shows that the page has read again and not just removed a
        // card.
        server.on("GET", "forms/submissions/unassigned/all").sequence({Reply::json(two), Reply::json(QJsonArray{two[1]})});
        server.on("DELETE", "forms/submissions/8", reply);
        UnassignedFormsTabUI page;
        QTRY_VERIFY_WITH_TIMEOUT(!page.loading(), 10000);
        QCOMPARE(page.header()->text(), QString("Nicht zugeordnete Formulare"));
        QCOMPARE(titles(page), (QStringList{"Rückmeldebogen", "Unbenanntes Formular"}));
        // First round: the question is declined and no DELETE may go out. The box is also checked
        // for No as its default button, so that a hasty Enter deletes nothing.
        answer = QMessageBox::No;
        SubmissionListPage::card_button(page.cards()[0], "delete")->click();
        QCOMPARE(server.requestsTo("DELETE", "forms/submissions/8").size(), 0);
        QCOMPARE(boxes[0].title, QString("Löschen bestätigen"));
        QCOMPARE(boxes[0].text, QString("Möchten Sie das Formular 'Rückmeldebogen' wirklich löschen?"));
        QCOMPARE(boxes[0].default_button, QMessageBox::No);
        boxes.clear();
        answer = QMessageBox::Yes;
        QSignalSpy finished(&page, &SubmissionListPage::write_finished);
        SubmissionListPage::card_button(page.cards()[0], "delete")->click();
        // Off the GUI thread, one at a time: the buttons are off meanwhile.
        QVERIFY(page.writing());
        QVERIFY(!SubmissionListPage::card_button(page.cards()[0], "delete")->isEnabled());
        // Refused while the first write is running, and without asking again: the exact list of
        // boxes in the accepted case has room for one question only.
        QVERIFY(!page.delete_submission(two[0].toObject()));
        QVERIFY(finished.wait(10000));
        // The write may be followed by a new read of the list, so the end of the write alone is
        // too early to look at the cards.
        QTRY_VERIFY_WITH_TIMEOUT(!page.loading(), 10000);
        QCOMPARE(server.requestsTo("DELETE", "forms/submissions/8").size(), 1);
        // Has to come before the other two cases: the row carries false in `gone`, yet the list is
        // read again and the card disappears.
        if (QByteArray(QTest::currentDataTag()) == "no answer") {
            // It may have happened: said so, never "nicht gelöscht", and the
            // list read again shows what the server holds.
            QCOMPARE(texts().last(), "Warnung: " + servcon::unknown_outcome_text());
            QCOMPARE(server.requestsTo("GET", "forms/submissions/unassigned/all").size(), 2);
            QCOMPARE(titles(page), QStringList{"Unbenanntes Formular"});
        } else if (gone) {
            QCOMPARE(texts(), (QStringList{"Löschen bestätigen: Möchten Sie das Formular 'Rückmeldebogen' wirklich löschen?",
                                           "Erfolg: Formular wurde erfolgreich gelöscht."}));
            QCOMPARE(titles(page), QStringList{"Unbenanntes Formular"});
        } else {
            QVERIFY2(texts().last().startsWith("Fehler: Formular konnte nicht gelöscht werden."), qPrintable(texts().last()));
            QCOMPARE(titles(page), (QStringList{"Rückmeldebogen", "Unbenanntes Formular"}));
            // After a clear refusal the list is not read again; the cards are still those of the
            // first read.
            QCOMPARE(server.requestsTo("GET", "forms/submissions/unassigned/all").size(), 1);
        }
    }

    // Runs through one assignment after another on the same page: cancelled, accepted, patient
    // refused, submission already deleted, and no answer at all. The routes are set anew before
    // each step, and the boxes are cleared so that each message list stands alone.
    void assign_through_the_picker()
    {
        const QJsonArray one{QJsonObject{{"id", 8}, {"form_title", "Rückmeldebogen"}}};
        server.on("GET", "forms/submissions/unassigned/all").sequence({Reply::json(one), Reply::json(QJsonArray())});
        server.on("PATCH", "forms/submissions/8/assign/1007/", Reply::json(QJsonObject{{"ok", true}}));
        Registry::instance().add(Host::Window, keys::window::kPatientAssign,
                                 [](QWidget* parent, const QVariantMap&) -> QWidget* { return new PickerSpy(parent); });
        UnassignedFormsTabUI page;
        QTRY_VERIFY_WITH_TIMEOUT(!page.loading(), 10000);
        QCOMPARE(SubmissionListPage::card_button(page.cards()[0], "assign")->toolTip(), QString("Patient zuordnen"));

        // The spy already carries patient 1007 when it is rejected, so this shows that the page
        // goes by the dialog's result and not by the property.
        dialogs::set_modal_hook([](QDialog*) { return int(QDialog::Rejected); });
        QVERIFY(!page.assign(one[0].toObject()));
        QCOMPARE(server.requestsTo("PATCH", "forms/submissions/8/assign/1007/").size(), 0);

        dialogs::set_modal_hook([](QDialog* d) {
            // Accepts only the registered picker, and only if it was given a parent. Any other
            // dialog is rejected, and the assignment below would then fail.
            return qobject_cast<PickerSpy*>(d) && d->parent() ? int(QDialog::Accepted) : int(QDialog::Rejected);
        });
        QSignalSpy finished(&page, &SubmissionListPage::write_finished);
        SubmissionListPage::card_button(page.cards()[0], "assign")->click();
        QVERIFY(page.writing());
        QVERIFY(!page.assign(one[0].toObject())); // a second click meanwhile sends nothing
        QVERIFY(finished.wait(10000));
        QTRY_VERIFY_WITH_TIMEOUT(!page.loading(), 10000);
        const auto patched = server.requestsTo("PATCH", "forms/submissions/8/assign/1007/");
        QCOMPARE(patched.size(), 1);
        // The patient number travels in the path alone, taken from the property that PickerSpy
        // sets.
        QVERIFY(patched[0].body.isEmpty());
        QCOMPARE(texts(), QStringList{"Erfolg: Formular wurde Patient 1007 zugeordnet."});
        QCOMPARE(page.status_line()->text(), QString("Keine nicht zugeordneten Formulare vorhanden"));

        // A refusal keeps the list as it was.
        boxes.clear();
        server.on("GET", "forms/submissions/unassigned/all", Reply::json(one));
        // This 404 and the one in the next step differ only in their text. "Patient not found"
        // leaves the card in place and passes the reason on to the user; "Submission not found"
        // means that the card itself is out of date.
        server.on("PATCH", "forms/submissions/8/assign/1007/", Reply::error(404, "Patient not found"));
        page.load_forms();
        QVERIFY(page.assign(one[0].toObject()));
        QVERIFY(finished.wait(10000));
        QTRY_VERIFY_WITH_TIMEOUT(!page.loading(), 10000);
        // The spy has gathered the earlier writes too, so last() is the one just finished. Its
        // argument tells whether the write succeeded.
        QCOMPARE(finished.last().first().toBool(), false);
        QCOMPARE(texts(), QStringList{"Fehler: Zuordnung konnte nicht gespeichert werden.\nPatient not found"});
        QCOMPARE(page.cards().size(), 1);

        // Deleted at another workstation meanwhile: said so, and the card goes.
        boxes.clear();
        server.on("PATCH", "forms/submissions/8/assign/1007/", Reply::error(404, "Submission not found"));
        server.on("GET", "forms/submissions/unassigned/all").sequence({Reply::json(one), Reply::json(QJsonArray())});
        page.load_forms();
        QCOMPARE(page.cards().size(), 1);
        QVERIFY(page.assign(one[0].toObject()));
        QVERIFY(finished.wait(10000));
        QTRY_VERIFY_WITH_TIMEOUT(!page.loading(), 10000);
        QCOMPARE(finished.last().first().toBool(), false);
        QCOMPARE(texts(), QStringList{"Fehler: Zuordnung konnte nicht gespeichert werden. Das Formular wurde inzwischen "
                                      "an einem anderen Arbeitsplatz gelöscht."});
        QTRY_COMPARE(page.cards().size(), 0);

        // No answer: it may have been assigned; said so, not "nicht
        // gespeichert", and the list is read again.
        boxes.clear();
        server.on("PATCH", "forms/submissions/8/assign/1007/", Reply::dropConnection());
        server.on("GET", "forms/submissions/unassigned/all", Reply::json(QJsonArray()));
        QVERIFY(page.assign(one[0].toObject()));
        QVERIFY(finished.wait(10000));
        QTRY_VERIFY_WITH_TIMEOUT(!page.loading(), 10000);
        QCOMPARE(texts(), QStringList{"Warnung: " + servcon::unknown_outcome_text()});
        QCOMPARE(page.status_line()->text(), QString("Keine nicht zugeordneten Formulare vorhanden"));
        // The registry is shared by the whole process, so the picker is taken out again for the
        // tests that follow.
        Registry::instance().clear();
    }

    void preset_posts_the_ticked_answers()
    {
        server.on("POST", "forms/presets", Reply::json(QJsonObject{{"id", 3}}, 201));
        // The data is given as text with "b" before "a", and the boxes are expected in just that
        // order. Each box starts ticked.
        const QJsonObject submission{{"data", "{\"b\": \"zwei\", \"a\": 0, \"c\": \"drei\"}"}};
        SavePresetDialog dialog(nullptr, submission);
        QStringList labels;
        for (QCheckBox* b : dialog.field_boxes()) {
            labels << b->text();
            QVERIFY(b->isChecked());
        }
        QCOMPARE(labels, (QStringList{"b: zwei", "a: 0", "c: drei"}));

        // Both checks happen before anything is sent: first the name, then at least one ticked
        // field. The request count of 0 further down covers both attempts.
        dialog.save();
        QCOMPARE(texts(), QStringList{"Fehler: Bitte geben Sie einen Namen ein"});
        dialog.name_edit()->setText("  Standard  ");
        for (QCheckBox* b : dialog.field_boxes())
            b->setChecked(false);
        boxes.clear();
        dialog.save();
        QCOMPARE(texts(), QStringList{"Fehler: Bitte wählen Sie mindestens ein Feld aus"});
        QCOMPARE(server.requestCount(), 0);

        dialog.field_boxes()[1]->setChecked(true);
        dialog.field_boxes()[2]->setChecked(true);
        dialog.description_edit()->setPlainText(" kurz ");
        boxes.clear();
        QSignalSpy done(&dialog, &SavePresetDialog::save_finished);
        dialog.save();
        QVERIFY(!dialog.save_button()->isEnabled());
        dialog.save(); // meanwhile: nothing goes out
        QVERIFY(done.wait(10000));
        const auto posts = server.requestsTo("POST", "forms/presets");
        QCOMPARE(posts.size(), 1);
        // Name and description are trimmed, the unticked "b" is missing, and the 0 is still a
        // number although its box shows it as text.
        QCOMPARE(posts[0].jsonObject(), (QJsonObject{{"name", "Standard"}, {"description", "kurz"},
                                                     {"fields", QJsonObject{{"a", 0}, {"c", "drei"}}}}));
        QCOMPARE(texts(), QStringList{"Erfolg: Preset erfolgreich gespeichert!"});
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
    }

    void preset_not_saved_keeps_the_dialog_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<Reply>("list"); // the presets read after a post without answer
        QTest::addColumn<QString>("told");
        const QString not_saved = "Fehler: Das Preset wurde nicht gespeichert. Bitte versuchen Sie es erneut.\n";
        const QJsonObject stored{{"id", 4}, {"name", "Standard"}, {"description", ""}, {"fields", QJsonObject{{"a", "x"}}}};
        // After a post without an answer the presets are read again to find out what happened. If
        // the new one is listed, the save counts as done; if not, it counts as not created; if
        // this read fails too, the user is told that the outcome is unknown.
        QTest::newRow("no answer, then listed") << Reply::dropConnection() << Reply::json(QJsonArray{stored})
                                                << "Erfolg: Preset erfolgreich gespeichert!";
        QTest::newRow("no answer, not listed") << Reply::dropConnection() << Reply::json(QJsonArray())
                                               << not_saved + edit::not_created_text();
        QTest::newRow("no answer, list not read") << Reply::dropConnection() << Reply::dropConnection()
                                                  << "Warnung: " + edit::unknown_create_text();
        // Here an answer did come, but not one that confirms the preset, so the message says "not
        // saved" and gives the reason.
        QTest::newRow("proxy page") << Reply::raw("<html>Anmeldung</html>", "text/html") << Reply::json(QJsonArray())
                                    << not_saved + "Unerwartete Antwort des Servers.";
    }
    void preset_not_saved_keeps_the_dialog()
    {
        QFETCH(Reply, reply);
        QFETCH(Reply, list);
        QFETCH(QString, told);
        server.on("POST", "forms/presets", reply);
        // Before the write the presets do not hold it; the look reads `list`.
        server.on("GET", "forms/presets").sequence({Reply::json(QJsonArray()), list});
        SavePresetDialog dialog(nullptr, {{"data", QJsonObject{{"a", "x"}}}});
        dialog.name_edit()->setText("Standard");
        // The dialog has to be shown, otherwise isVisible() would be false from the start and say
        // nothing about whether reject() was held back.
        dialog.show();
        QSignalSpy done(&dialog, &SavePresetDialog::save_finished);
        dialog.save();
        dialog.reject(); // not while the save is out
        QVERIFY(dialog.isVisible());
        QVERIFY(done.wait(10000));
        QCOMPARE(texts(), QStringList{told});
        QCOMPARE(server.requestsTo("POST", "forms/presets").size(), 1);
        const bool saved = done.first().first().toBool();
        QCOMPARE(saved, told.startsWith("Erfolg"));
        // The dialog closes exactly when the preset was saved. In all other cases it stays open
        // with the typed name, so the user can try again.
        QCOMPARE(dialog.isVisible(), !saved);
        QCOMPARE(dialog.name_edit()->text(), QString("Standard"));
    }

    // The page keeps the order the server wrote `data` in, up to the dialog.
    void order_of_data_reaches_the_view()
    {
        // Sent as raw text on purpose: a reply built from a QJsonObject would already be sorted as
        // field_1, field_10, field_2, and the order under test would be lost before it left the
        // server.
        server.on("GET", "forms/submissions/3",
                  Reply::raw("[{\"id\": 1, \"form_title\": \"A\", \"data\": {\"field_2\": \"b\", \"field_10\": \"a\", \"field_1\": \"c\"}}]",
                             "application/json"));
        PatientFormTabUI page;
        page.set_patient({{"nr", "3"}});
        QVERIFY(wait_loaded(page));
        QStringList seen;
        // Runs in place of the modal loop while the click below is still in progress, with the
        // dialog alive. It waits for the definition read to end, then copies the boxes out, since
        // the dialog may be gone after the click. Catching `seen` by reference works because the
        // test is still on the stack.
        dialogs::set_modal_hook([&seen](QDialog* d) {
            if (auto* v = qobject_cast<FormViewDialog*>(d)) {
                QTest::qWaitFor([v] { return !v->reading(); }, 10000);
                seen = shown(*v);
            }
            return int(QDialog::Rejected);
        });
        SubmissionListPage::card_button(page.cards()[0], "view")->click();
        QCOMPARE(seen, (QStringList{"field_2=b", "field_10=a", "field_1=c"}));
    }
};

// The generated file has to be included after PickerSpy and TestSubmissions: both use Q_OBJECT in
// a source file, and the generated code needs their full definitions.
QTEST_MAIN(TestSubmissions)
#include "test_submissions.moc"
