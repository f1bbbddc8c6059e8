// The address book window against the fake server: order, details, search,
// failed reads, reads that answer late, edit without a contact and delete.
#include "communication/contacts/contacts_window.h"
#include "core/messages.h"
#include "core/ui/dialogs.h"
#include "core/session/config.h"
#include "tests/support/fakeserver.h"

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSignalSpy>
#include <QToolButton>
#include <QTest>
#include <QTimer>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

Q_DECLARE_METATYPE(quendal::test::Reply)

class TestContactsWindow : public QObject {
    Q_OBJECT
    FakeServer server;
    QList<msg::Request> boxes;
    QMessageBox::StandardButton answer = QMessageBox::No;

    static QJsonObject contact(int id, const QString& name, const QString& prename = {})
    {
        return QJsonObject{{"id", id}, {"name", name}, {"prename", prename}, {"name_praxis", "Praxis " + name}};
    }

    // The reads run on a worker: waits until every answer is shown.
    static bool settled(const Contacts& book)
    {
        return QTest::qWaitFor([&book] { return !book.loading(); }, 20000);
    }

    static QStringList names(const Contacts& book)
    {
        QStringList out;
        for (int i = 0; i < book.list()->count(); ++i)
            out << book.list()->item(i)->data(Qt::AccessibleTextRole).toString();
        return out;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(server.start());
        server.addUser("mfa", "pw");
        config::update_config({{"base_url", server.baseUrl()}});
        msg::set_hook([this](const msg::Request& r) {
            boxes << r;
            return r.kind == msg::Kind::Question ? answer : QMessageBox::Ok;
        });
    }

    void init()
    {
        server.resetRoutes();
        server.clearLog();
        config::set_access_token(server.issueToken("mfa"));
        boxes.clear();
        answer = QMessageBox::No;
        server.on("GET", "contacts/",
                  Reply::json(QJsonArray{contact(1, "Albrecht", "Claudia"), contact(2, "Zeller", "Jan"),
                                         QJsonObject{{"id", 3}, {"name_praxis", "Apotheke"}}}));
        server.onRegex("GET", "cont/([0-9]+)", [](const RecordedRequest& req) {
            const int id = req.captures.value(0).toInt();
            QJsonObject c = contact(id, id == 1 ? "Albrecht" : "Zeller", "Vorname");
            c.insert("birthday", "1960-02-01");
            c.insert("phone", "0761 1");
            return Reply::json(c);
        });
    }

    // Descending at opening ("Z…" first, its details shown), ascending when
    // ticked; a missing last name counts as empty.
    void orderAndFirstDetails()
    {
        Contacts book;
        QVERIFY(settled(book));
        QCOMPARE(names(book), QStringList({"Jan Zeller", "Claudia Albrecht", " "}));
        QCOMPARE(server.requestsTo("GET", "/cont/2").size(), 1);
        QCOMPARE(book.detail("name_line")->text(), QString("Vorname Zeller"));
        QCOMPARE(book.detail("birthday")->text(), QString("1960-02-01")); // as stored
        QCOMPARE(book.detail("name_praxis")->text(), QString("Praxis Zeller"));
        book.ascending_box()->setChecked(true);
        QVERIFY(settled(book));
        QCOMPARE(names(book), QStringList({" ", "Claudia Albrecht", "Jan Zeller"}));
        Q_EMIT book.list()->itemClicked(book.list()->item(1));
        QVERIFY(settled(book));
        QCOMPARE(book.detail("name_line")->text(), QString("Vorname Albrecht"));
        QCOMPARE(book.detail("phone")->text(), QString("0761 1"));
    }

    void searchIsOneSegment()
    {
        server.onRegex("GET", "contactssearch/(.+)").reply(Reply::json(QJsonArray{contact(1, "Albrecht")}));
        Contacts book;
        QVERIFY(settled(book));
        book.search_field()->setText("Kardio/Herz 1");
        QVERIFY(settled(book));
        const RecordedRequest req = server.lastRequest();
        QCOMPARE(req.rawPath, QByteArray("/contactssearch/Kardio%2FHerz%201"));
        QCOMPARE(book.list()->count(), 1);
        book.search_field()->clear();
        QVERIFY(settled(book));
        QCOMPARE(server.lastRequest().path, QString("/contacts/"));
        QCOMPARE(book.list()->count(), 3);
    }

    // A failed read says why and keeps the rows: an empty list would say the
    // address book has no such contact. Details of another contact go.
    void failedReadsSayWhy_data()
    {
        QTest::addColumn<Reply>("failure");
        QTest::addColumn<QString>("text");
        QTest::newRow("500") << Reply::error(500, "kaputt") << "kaputt";
        QTest::newRow("proxy page") << Reply::raw("<html>Anmelden</html>", "text/html; charset=utf-8", 200)
                                    << "Unerwartete Antwort des Servers.";
    }
    void failedReadsSayWhy()
    {
        QFETCH(Reply, failure);
        QFETCH(QString, text);
        Contacts book;
        QVERIFY(settled(book));
        QCOMPARE(book.list()->count(), 3);
        QVERIFY(book.failure_text().isEmpty());
        server.on("GET", "contacts/", failure);
        book.findChild<QToolButton*>("reloadButton")->click();
        QVERIFY(settled(book));
        QCOMPARE(book.failure_text(), text);
        QCOMPARE(names(book), QStringList({"Jan Zeller", "Claudia Albrecht", " "}));
        server.onRegex("GET", "cont/([0-9]+)").reply(failure);
        Q_EMIT book.list()->itemClicked(book.list()->item(1));
        QVERIFY(settled(book));
        QVERIFY(book.detail("name_line")->text().isEmpty());
        QCOMPARE(book.failure_text(), text);
        // Editing needs the record: the failure is said, no editor opens,
        // and nobody is asked to choose a contact that is there.
        int opened = 0;
        dialogs::set_modal_hook([&opened](QDialog*) { ++opened; return int(QDialog::Rejected); });
        book.list()->setCurrentRow(1);
        book.edit_button()->click();
        QVERIFY(settled(book));
        dialogs::set_modal_hook(nullptr);
        QCOMPARE(opened, 0);
        QVERIFY(boxes.isEmpty());
        QCOMPARE(book.failure_text(), text);
        // The server back: the line goes.
        init();
        book.findChild<QToolButton*>("reloadButton")->click();
        QVERIFY(settled(book));
        QVERIFY(book.failure_text().isEmpty());
    }

    void editOfAGoneContactAsksForAChoice()
    {
        Contacts book;
        QVERIFY(settled(book));
        server.onRegex("GET", "cont/([0-9]+)").reply(Reply::error(404, "weg"));
        book.list()->setCurrentRow(0);
        book.edit_button()->click();
        QVERIFY(settled(book));
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].title, QString("Nachricht"));
        QCOMPARE(boxes[0].text, QString("Bitte wählen Sie in der linken Spalte einen Kontakt, den Sie bearbeiten möchten."));
    }

    // A contact open in an editor comes forward from a second address book
    // instead of a second editor whose save would drop the first one's.
    void secondOpenBringsTheEditorForward()
    {
        Contacts first;
        Contacts second;
        first.show();
        second.show();
        QVERIFY(settled(first) && settled(second));
        QList<QDialog*> editors;
        bool window_modal = false, forward = false;
        dialogs::set_modal_hook([&](QDialog* d) {
            editors << d;
            d->show();
            if (editors.size() > 1)
                return int(QDialog::Rejected);
            window_modal = d->windowModality() == Qt::WindowModal; // the other book stays usable
            second.list()->setCurrentRow(0);
            second.edit_button()->click();
            forward = editors.size() == 1 && d->isVisible();
            // Another contact gets an editor of its own.
            second.list()->setCurrentRow(1);
            second.edit_button()->click();
            return int(QDialog::Rejected);
        });
        first.list()->setCurrentRow(0);
        first.edit_button()->click();
        QVERIFY(settled(first));
        QVERIFY(settled(second)); // the other contact's record, read for its editor
        dialogs::set_modal_hook(nullptr);
        QVERIFY(window_modal);
        QVERIFY(forward);
        QCOMPARE(editors.size(), 2);
        QCOMPARE(server.requestsTo("GET", "/cont/2").size(), 3); // first details of each book, one editor
    }

    // A slow server holds no window: the address book opens at once, takes
    // input while its list is out, and shows the list when it comes.
    void slowListHoldsNothing()
    {
        server.on("GET", "contacts/", Reply::json(QJsonArray{contact(1, "Albrecht", "Claudia")}).withDelay(1500));
        int ticks = 0;
        QTimer probe;
        probe.setInterval(50);
        connect(&probe, &QTimer::timeout, [&ticks] { ++ticks; });
        probe.start();
        Contacts book;
        QVERIFY(book.loading());
        QCOMPARE(book.list()->count(), 0);
        QSignalSpy loaded(&book, &Contacts::list_loaded);
        QVERIFY(loaded.wait(20000));
        QVERIFY2(ticks >= 5, qPrintable(QString::number(ticks))); // the event loop ran while the list was out
        QCOMPARE(names(book), QStringList({"Claudia Albrecht"}));
        QVERIFY(settled(book));
        QCOMPARE(book.detail("name_line")->text(), QString("Vorname Albrecht"));
    }

    // Answers that come in another order than asked: the newest search's rows
    // and the last chosen contact's details stay.
    void lateAnswersDoNotOverwrite()
    {
        server.onRegex("GET", "contactssearch/(.+)", [](const RecordedRequest& req) {
            const bool first = req.captures.value(0) == "Alb";
            const Reply r = Reply::json(QJsonArray{first ? contact(1, "Albrecht") : contact(2, "Zeller")});
            return first ? r.withDelay(1500) : r;
        });
        Contacts book;
        QVERIFY(settled(book));
        book.search_field()->setText("Alb");
        book.search_field()->setText("Zel");
        QVERIFY(settled(book)); // the search for "Alb" answered too, after "Zel"
        QCOMPARE(server.requestsTo("GET", "/contactssearch/Alb").size(), 1);
        QCOMPARE(names(book), QStringList({" Zeller"}));
        QVERIFY(book.failure_text().isEmpty());

        server.onRegex("GET", "cont/([0-9]+)", [](const RecordedRequest& req) {
            const int id = req.captures.value(0).toInt();
            const Reply r = Reply::json(contact(id, id == 1 ? "Albrecht" : "Zeller", "Vorname"));
            return id == 1 ? r.withDelay(1500) : r;
        });
        book.show_details(1);
        book.show_details(2);
        QVERIFY(settled(book));
        QCOMPARE(server.requestsTo("GET", "/cont/1").size(), 1);
        QCOMPARE(book.detail("name_line")->text(), QString("Vorname Zeller"));
    }

    // The record for the editor is read on a worker: the book takes input
    // meanwhile, and a second click opens no second editor.
    void editorReadHoldsNothing()
    {
        Contacts book;
        QVERIFY(settled(book));
        server.onRegex("GET", "cont/([0-9]+)", [](const RecordedRequest& req) {
            return Reply::json(contact(req.captures.value(0).toInt(), "Zeller", "Jan")).withDelay(1500);
        });
        server.clearLog();
        QStringList opened;
        dialogs::set_modal_hook([&opened](QDialog* d) {
            opened << d->windowTitle();
            return int(QDialog::Rejected);
        });
        int ticks = 0;
        QTimer probe;
        probe.setInterval(50);
        connect(&probe, &QTimer::timeout, [&ticks] { ++ticks; });
        probe.start();
        book.list()->setCurrentRow(0);
        book.edit_button()->click();
        QVERIFY(opened.isEmpty() && book.loading()); // the click returned before the answer
        book.edit_button()->click();
        QVERIFY(settled(book));
        dialogs::set_modal_hook(nullptr);
        QVERIFY2(ticks >= 5, qPrintable(QString::number(ticks)));
        QCOMPARE(opened.size(), 1);
        QVERIFY(opened.first().endsWith("Kontakt bearbeiten"));
        QCOMPARE(server.requestsTo("GET", "/cont/2").size(), 1);
    }

    void deleteAsks_data()
    {
        QTest::addColumn<bool>("yes");
        QTest::newRow("No") << false;
        QTest::newRow("Yes") << true;
    }
    void deleteAsks()
    {
        QFETCH(bool, yes);
        answer = yes ? QMessageBox::Yes : QMessageBox::No;
        server.onRegex("DELETE", "contact/([0-9]+)").reply(Reply::empty(204));
        Contacts book;
        QVERIFY(settled(book));
        book.list()->setCurrentRow(1);
        server.clearLog();
        book.delete_button()->click();
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].title, QString("Löschen"));
        QCOMPARE(boxes[0].text, QString("Sind Sie sicher, dass Sie den User löschen möchen?"));
        QCOMPARE(boxes[0].default_button, QMessageBox::No);
        QTRY_COMPARE(server.requestsTo("GET", "/contacts/").size(), yes ? 1 : 0); // the delete runs on a worker
        QCOMPARE(server.requestsTo("DELETE", "/contact/1").size(), yes ? 1 : 0);
    }

    // What a delete ends in. Without an answer the address book read again
    // settles it: gone, the list is read anew without a word; still listed,
    // it was not deleted; unreadable, it is unclear. A refusal (a proxy's
    // page included) is not done. Each says so once and sends nothing again.
    void deleteOutcome_data()
    {
        QTest::addColumn<Reply>("reply");     // to the DELETE
        QTest::addColumn<Reply>("list");      // GET contacts/ after it
        QTest::addColumn<QString>("said");    // the warning, or "" for none
        QTest::addColumn<int>("rows");        // the list afterwards
        const QJsonArray without_first{contact(2, "Zeller", "Jan"), QJsonObject{{"id", 3}, {"name_praxis", "Apotheke"}}};
        const QJsonArray all{contact(1, "Albrecht", "Claudia"), contact(2, "Zeller", "Jan"),
                             QJsonObject{{"id", 3}, {"name_praxis", "Apotheke"}}};
        QTest::newRow("no answer, gone") << Reply::dropConnection() << Reply::json(without_first) << QString() << 2;
        QTest::newRow("no answer, still listed")
            << Reply::dropConnection() << Reply::json(all)
            << QString("Der Server hat nicht geantwortet, und der Eintrag ist dort noch vorhanden: Er wurde nicht gelöscht.")
            << 3;
        QTest::newRow("no answer, list unreadable")
            << Reply::dropConnection() << Reply::error(500, "Datenbank nicht erreichbar")
            << QString("Der Server hat nicht geantwortet. Ob der Eintrag gelöscht wurde, ist unklar. Bitte sehen Sie in "
                       "der Liste nach, bevor Sie ihn noch einmal löschen.")
            << 3;
        QTest::newRow("refused") << Reply::error(403, "Keine Berechtigung") << Reply::json(all)
                                 << QString("Der Kontakt wurde nicht gelöscht:\nKeine Berechtigung") << 3;
        QTest::newRow("proxy page") << Reply::raw("<html>Anmelden</html>", "text/html; charset=utf-8", 200)
                                    << Reply::json(all)
                                    << QString("Der Kontakt wurde nicht gelöscht:\nUnerwartete Antwort des Servers.") << 3;
    }

    void deleteOutcome()
    {
        QFETCH(Reply, reply);
        QFETCH(Reply, list);
        QFETCH(QString, said);
        QFETCH(int, rows);
        answer = QMessageBox::Yes;
        server.onRegex("DELETE", "contact/([0-9]+)").reply(reply);
        Contacts book;
        QVERIFY(settled(book));
        book.list()->setCurrentRow(1); // "Claudia Albrecht", id 1
        server.on("GET", "contacts/", list);
        server.clearLog();
        book.delete_button()->click();
        QVERIFY(!book.delete_button()->isEnabled());
        book.delete_current(); // meanwhile: nothing goes out, nothing is asked
        QTRY_VERIFY(book.delete_button()->isEnabled());
        QCOMPARE(server.requestsTo("DELETE", "/contact/1").size(), 1);
        QStringList warnings;
        for (const msg::Request& r : std::as_const(boxes))
            if (r.kind != msg::Kind::Question)
                warnings << r.text;
        QCOMPARE(warnings, said.isEmpty() ? QStringList() : QStringList{said});
        QCOMPARE(boxes.size(), said.isEmpty() ? 1 : 2);
        QVERIFY(settled(book));
        QCOMPARE(book.list()->count(), rows);
    }
};

QTEST_MAIN(TestContactsWindow)
#include "test_contacts_window.moc"
