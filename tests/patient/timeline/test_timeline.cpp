/*
 * Runs the patient timeline page inside its container against a local fake HTTP server and checks
 * the table, the info line and what opening an entry leads to. Hooks installed once at the start
 * turn message boxes, viewer calls and modal dialogs into entries of two lists, so nothing waits
 * for a click and a test can compare what happened. Around every test and data row, init() empties
 * those lists and the server's routes and builds a new container, and cleanup() lets the workers
 * finish before destroying it. A test registers its routes first, then loads, mostly through
 * loaded(), which waits until the page signals an answer.
 */
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/registry.h"
#include "core/registry_keys.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/ui/dialogs.h"
#include "core/viewer_open.h"
#include "core/worker_keeper.h"
#include "patient/patient_register.h"
#include "patient/timeline/timeline_tab.h"
#include "patient/window/patient_container.h"
#include "tests/support/fakeserver.h"

#include <QComboBox>
#include <QDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <QSignalSpy>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::Reply;

namespace {

// Builds one entry as the server would send it. The default date carries 07:00, which is why so
// many expected texts read "05.10.2026 07:00".
QJsonObject item(const QString& kind, const QString& title, const QJsonObject& ref = {}, const QString& status = {},
                 const QString& date = "2026-10-05T07:00:00")
{
    QJsonObject i{{"kind", kind}, {"date", date}, {"title", title}, {"ref", ref}};
    // An empty status leaves the key out altogether, so those entries also exercise the case of a
    // missing field.
    if (!status.isEmpty())
        i.insert("status", status);
    return i;
}

// The total equals the number of items, so the info line shows a plain count such as "2 Einträge".
// infoLine_data() writes its own JSON where the total has to differ or be absent.
QJsonObject answer(const QJsonArray& items)
{
    return {{"items", items}, {"total", items.size()}};
}

// Reads the visible rows from top to bottom, so a comparison checks order as well as content. A
// cell without an item gives a null QString, which Qt treats as equal to "", so an expected ""
// accepts both a missing and an empty cell.
QStringList column(QTableWidget* t, int c)
{
    QStringList out;
    for (int r = 0; r < t->rowCount(); ++r)
        out << (t->item(r, c) ? t->item(r, c)->text() : QString());
    return out;
}

// Stands in for the voicemail and online-reply dialogs.
class SpyDialog : public QDialog {
public:
    // The parent owns the dialog in the usual Qt way. Name and task are kept so that the modal
    // hook can write them into `events`.
    SpyDialog(const QString& name, qint64 task, QWidget* parent) : QDialog(parent), name(name), task(task) {}
    QString name;
    qint64 task;
};

} // namespace

class TestTimeline : public QObject {
    Q_OBJECT

    FakeServer server;
    QList<msg::Request> messages;
    QStringList events; // what opening did
    std::unique_ptr<PatientContainerTabUI> container;
    // Borrowed from the container, not owned. It dangles between cleanup() and the next init().
    PatientTimelineTabUI* page = nullptr;

    // Loads and waits for the answer to be applied.
    bool loaded(bool force = true)
    {
        // The spy has to be connected before load(), and wait() counts signals that arrive while
        // its event loop runs. The result is false when no answer is signalled within five
        // seconds.
        QSignalSpy spy(page, &PatientTimelineTabUI::answered);
        page->load(force);
        return spy.wait(5000);
    }

private Q_SLOTS:
    // Runs once for the whole class. The hooks capture `this` and stay installed, so whatever they
    // collect must be emptied in init().
    void initTestCase()
    {
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        set_secret_store(std::make_shared<MemorySecretStore>());
        // Answering Ok at once keeps a message box from blocking the run, and the stored request
        // lets opening() compare title and text.
        msg::set_hook([this](const msg::Request& r) {
            messages << r;
            return QMessageBox::Ok;
        });
        // Flattens a viewer call into one comparable string. A PDF adds its first four bytes,
        // which shows that the content arrived, as in "pdf:Fax:%PDF", while a document adds its
        // file name, as in "document:Labor:a.pdf:right".
        viewer::set_opener([this](const viewer::OpenRequest& r) {
            if (r.kind == viewer::OpenRequest::Kind::Pdf)
                events << "pdf:" + r.label + ":" + QString::fromLatin1(r.pdf.left(4)) + (r.right ? ":right" : "");
            else
                events << "document:" + r.label + ":" + r.file + (r.right ? ":right" : "");
        });
        // Reports every dialog as accepted without showing it. SpyDialog has no Q_OBJECT macro, so
        // dynamic_cast is needed here instead of qobject_cast. Any other dialog is accepted too
        // but leaves no event.
        dialogs::set_modal_hook([this](QDialog* d) {
            if (auto* spy = dynamic_cast<SpyDialog*>(d))
                events << "dialog:" + spy->name + ":" + QString::number(spy->task);
            return int(QDialog::Accepted);
        });
        register_patient();
        // The factories run later, when an entry is opened, so the name is captured by value
        // instead of referring to the loop variable. A missing task id would convert to 0 and show
        // up as ":0" in the event.
        for (auto key : {keys::window::kVoicemail, keys::window::kOnlineReply}) {
            const QString name = key;
            Registry::instance().add(Host::Window, key, [name](QWidget* parent, const QVariantMap& args) -> QWidget* {
                return new SpyDialog(name, args.value(keys::arg::kTaskId).toLongLong(), parent);
            });
        }
    }

    // The base URL is set after the configuration reset and before the page exists, so the page's
    // first request already goes to the fake server.
    void init()
    {
        config::reset_for_tests();
        servcon::invalidate_cache();
        config::update_config({{"base_url", server.baseUrl()}});
        server.resetRoutes();
        server.clearLog();
        messages.clear();
        events.clear();
        container = std::make_unique<PatientContainerTabUI>();
        page = qobject_cast<PatientTimelineTabUI*>(container->page(PatientContainerTabUI::Timeline));
        QVERIFY(page);
        // The container is not shown, and setting a patient on it sends no request by itself.
        // loadsOnlyWhatIsNew() relies on that when it expects exactly one request after its first
        // load.
        page->set_patient({{"patnum", "42"}, {"nr", "42"}});
    }

    void cleanup()
    {
        // Workers must be idle before the page goes away, or a late answer could still be meant
        // for it. On a timeout QVERIFY returns here, and the old container is then destroyed when
        // the next init() replaces it.
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
        container.reset();
    }

    // A time of midnight counts as a date without a time, and so does an incomplete time such as
    // "T07". Text whose date cannot be read comes back unchanged, including 30 February, which is
    // neither corrected nor shortened.
    void formatWhen_data()
    {
        QTest::addColumn<QString>("iso");
        QTest::addColumn<QString>("shown");
        QTest::newRow("time") << "2026-10-05T07:00:00" << "05.10.2026 07:00";
        QTest::newRow("midnight") << "2026-10-05T00:00:00" << "05.10.2026";
        QTest::newRow("date") << "2026-10-05" << "05.10.2026";
        QTest::newRow("minutes only") << "2026-10-05T23:59" << "05.10.2026 23:59";
        QTest::newRow("short time") << "2026-10-05T07" << "05.10.2026";
        QTest::newRow("unreadable") << "bald" << "bald";
        QTest::newRow("impossible day") << "2026-02-30T10:00" << "2026-02-30T10:00";
        QTest::newRow("empty") << "" << "";
    }
    void formatWhen()
    {
        QFETCH(QString, iso);
        QFETCH(QString, shown);
        QCOMPARE(timeline::format_when(iso), shown);
    }

    void search_data()
    {
        QTest::addColumn<QString>("search");
        QTest::addColumn<QStringList>("titles");
        // Blanks around the search text are ignored, so two spaces filter nothing and all four
        // titles stay in their order.
        QTest::newRow("empty keeps all") << "  " << QStringList{"Rückruf", "Befund Labor", "Termin", "ohne"};
        // The title "Rückruf" does not contain "anruf", so this hit can come only from the German
        // label of the kind "voicemail".
        QTest::newRow("label of the kind") << "anruf" << QStringList{"Rückruf"};
        QTest::newRow("any case, blanks") << " LABOR " << QStringList{"Befund Labor"};
        QTest::newRow("detail") << "nüchtern" << QStringList{"Befund Labor"};
        QTest::newRow("status") << "geplant" << QStringList{"Termin"};
        QTest::newRow("nothing") << "xyz" << QStringList{};
    }
    void search()
    {
        QFETCH(QString, search);
        QFETCH(QStringList, titles);
        QJsonObject lab = item("document", "Befund Labor");
        lab.insert("detail", "Nüchternglukose");
        // This entry has no date, ref or status, so the search also runs over missing fields.
        QJsonObject bare{{"kind", "x"}, {"title", "ohne"}};
        server.on("GET", "patients/42/timeline",
                  Reply::json(answer({item("voicemail", "Rückruf"), lab, item("appointment", "Termin", {}, "geplant"), bare})));
        QVERIFY(loaded());
        // Clearing the log after loading makes the zero below meaningful: typing filters the
        // entries already held and sends nothing. The table is compared directly after setText(),
        // so the filter has to act without a delay.
        server.clearLog();
        page->search_field()->setText(search);
        QCOMPARE(column(page->table(), 2), titles);
        QCOMPARE(server.requestCount(), 0);
    }

    // Fixes the column order (date, kind, title, detail, status) and the request made when no
    // filter is set. A kind without a label, here "x", is shown as it came.
    void rows()
    {
        QJsonObject lab = item("document", "Befund", {{"file", "a.pdf"}}, "", "2026-10-05");
        lab.insert("detail", "HbA1c");
        server.on("GET", "patients/42/timeline",
                  Reply::json(answer({lab, item("appointment", "Kontrolle", {}, "geplant"), item("x", "Neu")})));
        QVERIFY(loaded());
        QTableWidget* t = page->table();
        QCOMPARE(t->rowCount(), 3);
        QCOMPARE(column(t, 0), (QStringList{"05.10.2026", "05.10.2026 07:00", "05.10.2026 07:00"}));
        QCOMPARE(column(t, 1), (QStringList{"Dokument", "Termin", "x"}));
        QCOMPARE(column(t, 3), (QStringList{"HbA1c", "", ""}));
        QCOMPARE(column(t, 4), (QStringList{"", "geplant", ""}));
        QCOMPARE(t->item(0, 3)->toolTip(), QString("HbA1c"));
        QVERIFY(t->item(0, 4)->toolTip().isEmpty());
        // The planned appointment is tinted across the row, checked at its first and last cell.
        // The document row must have no brush at all, not merely a white one.
        QCOMPARE(t->item(1, 0)->background().color(), QColor(0xea, 0xf6, 0xee));
        QCOMPARE(t->item(1, 4)->background().color(), QColor(0xea, 0xf6, 0xee));
        QCOMPARE(t->item(0, 0)->background().style(), Qt::NoBrush);
        // row_item() gives back the entry behind a visible row, which is what opening works from.
        QCOMPARE(page->row_item(1).value("title").toString(), QString("Kontrolle"));
        // The limit is sent even without a filter, while "kinds" and "since" are left out instead
        // of being sent empty.
        QCOMPARE(server.lastRequest().queryValue("limit"), QString("500"));
        QVERIFY(!server.lastRequest().hasQuery("kinds"));
        QVERIFY(!server.lastRequest().hasQuery("since"));
    }

    void infoLine_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("info");
        QTest::addColumn<int>("rows"); // after a first good answer of two rows

        QJsonArray many;
        // As many entries as the limit the page asks for, with a larger total of 1234, so the line
        // has to tell the total from the number shown.
        for (int i = 0; i < 500; ++i)
            many.append(item("document", QString::number(i)));
        const QByteArray big = QJsonDocument(QJsonObject{{"items", many}, {"total", 1234}}).toJson();
        QTest::newRow("1234 of 500") << 200 << big << "1234 Einträge, die neuesten 500 angezeigt" << 500;
        // There is no total here, so the count comes from the single item. Skipped kinds are shown
        // by label where one exists: "fax" becomes "Fax" and "x" stays "x".
        QTest::newRow("skipped kinds")
            << 200 << QByteArray(R"({"items": [{"kind": "note", "title": "a"}], "skipped": ["fax", "x"]})")
            << "1 Einträge · nicht gelesen: Fax, x" << 1;
        QTest::newRow("total missing") << 200 << QByteArray(R"({"items": []})") << "0 Einträge" << 0;
        // From here on the second answer fails or cannot be used. The two rows of the first answer
        // must stay in the table, and only the info line changes.
        QTest::newRow("error keeps rows") << 500 << QByteArray(R"({"detail": "Datenbank kaputt"})")
                                          << "Datenbank kaputt" << 2;
        QTest::newRow("not an object") << 200 << QByteArray("[1, 2]") << "Verlauf nicht geladen." << 2;
        // The server's own "Not Found" is not shown for this status. The user gets a hint that the
        // server needs an update.
        QTest::newRow("404") << 404 << QByteArray(R"({"detail": "Not Found"})")
                             << "Der Praxis-Server kennt den Verlauf noch nicht (Update nötig)." << 2;
    }
    void infoLine()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, info);
        QFETCH(int, rows);
        // The first request gets two good rows and the second gets the answer under test, so each
        // case starts from a filled table.
        server.on("GET", "patients/42/timeline")
            .sequence({Reply::json(answer({item("note", "a"), item("record", "b")})),
                       Reply::raw(body, "application/json", status)});
        QVERIFY(loaded());
        QCOMPARE(page->info_line()->text(), QString("2 Einträge"));
        QVERIFY(loaded());
        QVERIFY2(page->info_line()->text().contains(info), qPrintable(page->info_line()->text()));
        QCOMPARE(page->table()->rowCount(), rows);
    }

    void unreachableServer()
    {
        // Nothing is expected to listen on this local port, so the connection fails. The page must
        // still signal answered(), or loaded() would time out, and it must replace its loading
        // text with something else.
        config::update_config({{"base_url", "http://127.0.0.1:9/"}});
        QVERIFY(loaded());
        QVERIFY(!page->info_line()->text().isEmpty());
        QVERIFY(page->info_line()->text() != "Verlauf wird geladen …");
    }

    void staleAnswersAreDropped_data()
    {
        QTest::addColumn<QString>("road");
        QTest::newRow("patient switch") << "switch";
        QTest::newRow("two forced reloads") << "reload";
        QTest::newRow("first delayed, patient changed, not shown") << "quiet";
    }
    // Outdated answers are titled "alt" and held back for 400 ms, while current ones are titled
    // "neu" and come at once. The outdated answer therefore arrives last and would overwrite the
    // table if the page did not drop it.
    void staleAnswersAreDropped()
    {
        QFETCH(QString, road);
        server.on("GET", "patients/7/timeline", Reply::json(answer({item("note", "alt")})).withDelay(400));
        server.on("GET", "patients/43/timeline", Reply::json(answer({item("note", "neu")})));
        server.on("GET", "patients/42/timeline")
            .sequence({Reply::json(answer({item("note", "alt")})).withDelay(400), Reply::json(answer({item("note", "neu")}))});
        if (road == "switch") {
            page->set_patient({{"patnum", 7}});
            page->load(false);
            page->set_patient({{"nr", "43"}});
            QVERIFY(loaded(false));
        } else if (road == "reload") {
            page->load(true);
            // The first request must have reached the server before the second is sent, because
            // the sequence hands out its replies in order. Otherwise the forced reload could
            // receive the delayed "alt" reply.
            QVERIFY(server.waitForRequests(1));
            QVERIFY(loaded(true));
        } else {
            // Here nothing is loaded for the new patient, so there is no newer answer to hide
            // behind. The late answer for patient 7 has to leave both the table and the info line
            // empty.
            page->set_patient({{"patnum", 7}});
            page->load(false);
            QVERIFY(server.waitForRequests(1));
            page->set_patient({{"patnum", 42}});
        }
        // The late answer has to be finished and delivered before the check. Without waiting for
        // the workers and then processing events, the test could pass simply because the answer
        // had not arrived yet.
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
        QCoreApplication::processEvents();
        QCOMPARE(column(page->table(), 2), road == "quiet" ? QStringList{} : QStringList{"neu"});
        QCOMPARE(page->info_line()->text(), road == "quiet" ? QString() : QString("1 Einträge"));
    }

    // Walks through the request counts: one for the first load, still one after two unforced
    // loads, two after a forced load and three after the filter change.
    void loadsOnlyWhatIsNew()
    {
        server.on("GET", "patients/42/timeline", Reply::json(answer({item("note", "a")})));
        QVERIFY(loaded(false));
        QCOMPARE(server.requestCount(), 1);
        page->load(false); // same patient, same filter
        // The default argument behaves like false. Should one of these two calls send a request
        // late, the count of two further down would catch it.
        page->load();
        QCOMPARE(server.requestCount(), 1);
        QVERIFY(loaded(true));
        QCOMPARE(server.requestCount(), 2);
        // A filter is a new key, loaded with force by the combo.
        QSignalSpy spy(page, &PatientTimelineTabUI::answered);
        page->filter_combo()->setCurrentIndex(1);
        QVERIFY(spy.wait(5000));
        QCOMPARE(server.requestCount(), 3);
        QCOMPARE(server.lastRequest().queryValue("kinds"), QString("document,fax,bmp,travel"));
    }

    // The number may come as text or as a JSON number, and "nr" serves when "patnum" is missing. A
    // letter or a minus sign makes it unusable.
    void numberMustBeDigits_data()
    {
        QTest::addColumn<QJsonObject>("record");
        QTest::addColumn<bool>("loads");
        QTest::newRow("12a") << QJsonObject{{"patnum", "12a"}} << false;
        QTest::newRow("negative") << QJsonObject{{"patnum", "-3"}} << false;
        QTest::newRow("nr only") << QJsonObject{{"nr", "12"}} << true;
        QTest::newRow("number") << QJsonObject{{"patnum", 12}} << true;
        QTest::newRow("none") << QJsonObject{} << false;
    }
    void numberMustBeDigits()
    {
        QFETCH(QJsonObject, record);
        QFETCH(bool, loads);
        server.on("GET", "patients/12/timeline", Reply::json(answer({})));
        page->set_patient(record);
        if (loads) {
            QVERIFY(loaded(true));
            QCOMPARE(server.requestsTo("GET", "/patients/12/timeline").size(), 1);
        } else {
            // No answer is expected here, so loaded() would only run into its timeout. Once the
            // workers are idle, a count of zero proves that nothing was sent, and the patient set
            // in init() must be gone as well.
            page->load(true);
            QVERIFY(!page->patient());
            QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
            QCOMPARE(server.requestCount(), 0);
        }
    }

    void opening_data()
    {
        QTest::addColumn<QJsonObject>("entry");
        QTest::addColumn<QString>("event"); // what opened; "page:<n>" the container page
        QTest::addColumn<QString>("message");

        const QString notFound = "Der Eintrag lässt sich nicht öffnen:\n";
        // The label "Labor" comes from the "client" field of the file information, not from the
        // title "Befund".
        QTest::newRow("document") << item("document", "Befund", {{"file", "a.pdf"}}) << "document:Labor:a.pdf:right" << "";
        // A file name takes precedence over the fax id: with both present the document opens and
        // the fax PDF is not fetched.
        QTest::newRow("fax with file opens the document")
            << item("fax", "Fax", {{"file", "a.pdf"}, {"fax_id", 17}}) << "document:Labor:a.pdf:right" << "";
        QTest::newRow("share with file") << item("share", "Link", {{"file", "a.pdf"}}) << "document:Labor:a.pdf:right"
                                         << "";
        // The server answers this file with an empty object and status 200, so the missing
        // content, not an error status, has to lead to the message.
        QTest::newRow("unknown document") << item("document", "Befund", {{"file", "weg.pdf"}}) << ""
                                          << notFound + "Dokument nicht gefunden";
        QTest::newRow("fax pdf") << item("fax", "Fax von Dr. Lang", {{"fax_id", 17}}) << "pdf:Fax von Dr. Lang:%PDF" << "";
        // The id may be text as well as a number, and an empty title falls back to "Fax" as the
        // label.
        QTest::newRow("fax pdf, id as text") << item("fax", "", {{"fax_id", "17"}}) << "pdf:Fax:%PDF" << "";
        QTest::newRow("fax refused") << item("fax", "Fax", {{"fax_id", 18}}) << "" << notFound + "Fax nicht gefunden";
        QTest::newRow("voicemail") << item("voicemail", "Anruf", {{"task_id", 5}}) << "dialog:VoicemailDialog:5" << "";
        // For tasks the source type decides what opens: a call or an online request leads to its
        // dialog, and a follow-up opens the document named by its source id.
        QTest::newRow("task of a call") << item("task", "Rückruf", {{"task_id", 6}, {"source_type", "voicemail"}})
                                        << "dialog:VoicemailDialog:6" << "";
        QTest::newRow("online request") << item("online_request", "Anfrage", {{"task_id", 7}})
                                        << "dialog:OnlineReplyDialog:7" << "";
        QTest::newRow("task of a request")
            << item("task", "Anfrage", {{"task_id", 8}, {"source_type", "online_request"}}) << "dialog:OnlineReplyDialog:8"
            << "";
        QTest::newRow("follow-up") << item("task", "Kontrolle", {{"source_type", "followup"}, {"source_id", "a.pdf"}})
                                   << "document:Labor:a.pdf:right" << "";
        // These kinds have no view of their own and switch the container to another page. Notes
        // and records share page 3.
        QTest::newRow("form") << item("form", "Anamnese") << "page:1" << "";
        QTest::newRow("email") << item("email", "Brief") << "page:2" << "";
        QTest::newRow("note") << item("note", "Notiz") << "page:3" << "";
        QTest::newRow("record") << item("record", "Eintrag") << "page:3" << "";
        QTest::newRow("home visit") << item("homevisit", "Besuch") << "page:5" << "";
        QTest::newRow("reminder") << item("reminder", "Impfung") << "page:6" << "";
        // A task without a known source ends in a text summary: label and date, title, detail,
        // status, then the tab where it can be edited. Parts the entry lacks are left out, as the
        // appointment below shows with neither detail nor status line.
        QJsonObject task = item("task", "Rückruf", {}, "offen");
        task.insert("detail", "Laborwerte besprechen");
        QTest::newRow("task summary") << task << ""
                                      << "Aufgabe · 05.10.2026 07:00\n\nRückruf\nLaborwerte besprechen\nStand: offen\n\n"
                                         "Bearbeiten im Reiter „Aufgaben“.";
        QTest::newRow("appointment summary") << item("appointment", "Kontrolle") << ""
                                             << "Termin · 05.10.2026 07:00\n\nKontrolle\n\nBearbeiten im Reiter „Kalender“.";
        QTest::newRow("travel summary") << item("travel", "Thailand") << ""
                                        << "Reiseberatung · 05.10.2026 07:00\n\nThailand\n\nProtokoll im Reiter "
                                           "„Reisemedizin“.";
        // With no file to open, a document falls back to the summary too. Like an unknown kind, it
        // gets no closing hint about a tab.
        QTest::newRow("document without file") << item("document", "Alt") << "" << "Dokument · 05.10.2026 07:00\n\nAlt";
        QTest::newRow("unknown kind") << item("x", "Was") << "" << "x · 05.10.2026 07:00\n\nWas";
    }
    void opening()
    {
        QFETCH(QJsonObject, entry);
        QFETCH(QString, event);
        QFETCH(QString, message);
        server.on("GET", "fileinfo/a.pdf", Reply::json(QJsonObject{{"file", "a.pdf"}, {"client", "Labor"}}));
        server.on("GET", "fileinfo/weg.pdf", Reply::json(QJsonObject{}));
        server.on("GET", "faxes/17/pdf", Reply::raw("%PDF-1.4 fax", "application/pdf"));
        server.on("GET", "faxes/18/pdf", Reply::error(404, "Fax nicht gefunden"));
        // Remembered because opening a viewer, a dialog or a message must leave the container on
        // the page it was on.
        const int before = container->current_page();
        // The results are checked right after this call, so open_item() has to be finished with
        // its requests when it returns.
        page->open_item(entry);
        if (event.startsWith("page:")) {
            // "page:" has five characters, so mid(5) leaves the page number, for example 3 from
            // "page:3".
            QCOMPARE(container->current_page(), event.mid(5).toInt());
            QVERIFY(events.isEmpty());
        } else {
            QCOMPARE(container->current_page(), before);
            QCOMPARE(events, event.isEmpty() ? QStringList{} : QStringList{event});
        }
        QCOMPARE(messages.size(), message.isEmpty() ? 0 : 1);
        if (!message.isEmpty()) {
            QCOMPARE(messages[0].title, QString("Verlauf"));
            QCOMPARE(messages[0].text, message);
        }
    }

    void doubleClickOpensTheRow()
    {
        server.on("GET", "patients/42/timeline",
                  Reply::json(answer({item("note", "a"), item("document", "Befund", {{"file", "a.pdf"}})})));
        server.on("GET", "fileinfo/a.pdf", Reply::json(QJsonObject{{"file", "a.pdf"}, {"client", "Labor"}}));
        QVERIFY(loaded());
        // After filtering, visible row 0 is the second entry loaded. Looking row 0 up in the
        // unfiltered list would open the note "a", which switches the page and leaves no event.
        page->search_field()->setText("befund");
        QCOMPARE(page->table()->rowCount(), 1);
        Q_EMIT page->table()->cellDoubleClicked(0, 2);
        QCOMPARE(events, QStringList{"document:Labor:a.pdf:right"});
    }
};

// The test class is declared in a .cpp file, so its generated meta-object code has to be included
// after it, or linking fails.
QTEST_MAIN(TestTimeline)
#include "test_timeline.moc"
