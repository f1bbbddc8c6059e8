// The address book window against the fake server: order, details, search,
// failed reads, edit without a contact and delete.
#include "communication/contacts/contacts_window.h"
#include "core/messages.h"
#include "core/session/config.h"
#include "tests/support/fakeserver.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QToolButton>
#include <QTest>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

class TestContactsWindow : public QObject {
    Q_OBJECT
    FakeServer server;
    QList<msg::Request> boxes;
    QMessageBox::StandardButton answer = QMessageBox::No;

    static QJsonObject contact(int id, const QString& name, const QString& prename = {})
    {
        return QJsonObject{{"id", id}, {"name", name}, {"prename", prename}, {"name_praxis", "Praxis " + name}};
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
        QCOMPARE(names(book), QStringList({"Jan Zeller", "Claudia Albrecht", " "}));
        QCOMPARE(server.requestsTo("GET", "/cont/2").size(), 1);
        QCOMPARE(book.detail("name_line")->text(), QString("Vorname Zeller"));
        QCOMPARE(book.detail("birthday")->text(), QString("1960-02-01")); // as stored
        QCOMPARE(book.detail("name_praxis")->text(), QString("Praxis Zeller"));
        book.ascending_box()->setChecked(true);
        QCOMPARE(names(book), QStringList({" ", "Claudia Albrecht", "Jan Zeller"}));
        Q_EMIT book.list()->itemClicked(book.list()->item(1));
        QCOMPARE(book.detail("name_line")->text(), QString("Vorname Albrecht"));
        QCOMPARE(book.detail("phone")->text(), QString("0761 1"));
    }

    void searchIsOneSegment()
    {
        server.onRegex("GET", "contactssearch/(.+)").reply(Reply::json(QJsonArray{contact(1, "Albrecht")}));
        Contacts book;
        book.search_field()->setText("Kardio/Herz 1");
        const RecordedRequest req = server.lastRequest();
        QCOMPARE(req.rawPath, QByteArray("/contactssearch/Kardio%2FHerz%201"));
        QCOMPARE(book.list()->count(), 1);
        book.search_field()->clear();
        QCOMPARE(server.lastRequest().path, QString("/contacts/"));
        QCOMPARE(book.list()->count(), 3);
    }

    void failedReadsLeaveEmpty()
    {
        server.on("GET", "contacts/", Reply::error(500, "kaputt"));
        Contacts book;
        QCOMPARE(book.list()->count(), 0);
        QVERIFY(book.detail("name_line")->text().isEmpty());
        QVERIFY(boxes.isEmpty());
        server.on("GET", "contacts/", Reply::json(QJsonArray{contact(1, "Albrecht")}));
        server.onRegex("GET", "cont/([0-9]+)").reply(Reply::error(404, "weg"));
        book.findChild<QToolButton*>("reloadButton")->click();
        QCOMPARE(book.list()->count(), 1);
        Q_EMIT book.list()->itemClicked(book.list()->item(0));
        QVERIFY(book.detail("name_line")->text().isEmpty());
        // Editing a contact the server no longer gives asks for a choice.
        book.list()->setCurrentRow(0);
        book.edit_button()->click();
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].title, QString("Nachricht"));
        QCOMPARE(boxes[0].text, QString("Bitte wählen Sie in der linken Spalte einen Kontakt, den Sie bearbeiten möchten."));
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
        book.list()->setCurrentRow(1);
        server.clearLog();
        book.delete_button()->click();
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].title, QString("Löschen"));
        QCOMPARE(boxes[0].text, QString("Sind Sie sicher, dass Sie den User löschen möchen?"));
        QCOMPARE(boxes[0].default_button, QMessageBox::No);
        QCOMPARE(server.requestsTo("DELETE", "/contact/1").size(), yes ? 1 : 0);
        QCOMPARE(server.requestsTo("GET", "/contacts/").size(), yes ? 1 : 0);
    }
};

QTEST_MAIN(TestContactsWindow)
#include "test_contacts_window.moc"
