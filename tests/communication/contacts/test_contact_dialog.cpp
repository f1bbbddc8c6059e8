// The contact dialog against the fake server: what a save sends, the save
// checks, the merge of a reading, save errors, duplicates and dropped files.
#include "communication/contacts/contact_dialog.h"
#include "communication/contacts/star_rating.h"
#include "core/messages.h"
#include "core/ui/dialogs.h"
#include "core/session/config.h"
#include "core/worker_keeper.h"
#include "tests/support/fakeserver.h"

#include "core/edit/record_edit.h"
#include <QMutex>
#include <QApplication>
#include <QComboBox>
#include <QDropEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QToolButton>
#include <QTest>
#include <QSignalSpy>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

using Fields = QMap<QString, QString>;
// The metatype lets test rows carry Fields as a data column that QFETCH reads back. The macro
// takes the alias because the comma in QMap<QString, QString> would split it into two arguments.
Q_DECLARE_METATYPE(Fields)

class TestContactDialog : public QObject {
    Q_OBJECT
    FakeServer server;
    // Holds the files that file() writes. It is a member, so the files stay on disk while a worker
    // reads them and are removed together with the test object.
    QTemporaryDir dir;
    // Filled by the message hook in the order the dialog asks or warns, and emptied by init().
    // readingOnWorker() also stores the file request in it, as an Information entry.
    QList<msg::Request> boxes;
    // Given only to questions; other kinds of message get Ok. init() sets it back to Yes, so a
    // test that wants No must set it before the dialog asks.
    QMessageBox::StandardButton answer = QMessageBox::Yes;

    // Writes the values as a program would, without key events. A failure in here leaves only
    // fill(): QFAIL marks the test as failed, but the caller goes on with its next line.
    static void fill(ContactDialog& d, const Fields& fields)
    {
        // QMap iterates by key, not in the order written in the row: {"name", "email", "birthday"}
        // is filled as birthday, email, name. The order of the save checks therefore cannot come
        // from the order of filling.
        for (auto it = fields.begin(); it != fields.end(); ++it) {
            QWidget* w = d.field(it.key());
            // qobject_cast gives null for another type and for a null widget, so an unknown field
            // name falls through both casts to QFAIL.
            if (auto* e = qobject_cast<QLineEdit*>(w))
                e->setText(it.value());
            else if (auto* c = qobject_cast<QComboBox*>(w))
                c->setEditText(it.value());
            else
                QFAIL(qPrintable("no field " + it.key()));
        }
    }

    // Reads what the user would see in the field, not the stored value: a birthday comes back as
    // "01.02.1960" where the record has "1960-02-01".
    QString text(ContactDialog& d, const QString& name)
    {
        QWidget* w = d.field(name);
        if (auto* e = qobject_cast<QLineEdit*>(w))
            return e->text();
        // The name must belong to a line edit or a combo box, as this last cast is used without a
        // check.
        return qobject_cast<QComboBox*>(w)->currentText();
    }

    // Writes the same 72 bytes under whatever name is asked for, 8 of signature and 64 of filler.
    // A "brief.pdf" thus differs from a "karte.png" only by its name, and the dropped-file rows
    // test the choice by file ending.
    QString file(const QString& name)
    {
        const QString path = dir.filePath(name);
        QFile f(path);
        if (f.open(QIODevice::WriteOnly))
            f.write(QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(64, 'x'));
        // The QFile goes out of scope on return, which flushes and closes it, so the caller gets
        // the path of a complete file.
        return path;
    }

    // Waits until the dialog's worker has answered.
    static bool settle(ContactDialog& d)
    {
        // qWaitFor runs the event loop, which the worker's answer needs to reach the dialog. It
        // returns true at once when the dialog is not busy, so it does not prove that anything was
        // sent; the tests check the request log for that.
        return QTest::qWaitFor([&d] { return !d.busy(); }, 5000);
    }

private Q_SLOTS:
    // Qt Test calls this once before the first test, init() before and cleanup() after each test
    // row.
    void initTestCase()
    {
        // The server has to run before its address is written to the configuration below.
        QVERIFY(server.start());
        server.addUser("mfa", "pw");
        config::update_config({{"base_url", server.baseUrl()}});
        // The hook records each message and answers it at once, so no test waits for a click. It
        // captures this, and boxes and answer are read at the time of the message, so a test can
        // change the answer after the hook is set.
        msg::set_hook([this](const msg::Request& r) {
            boxes << r;
            return r.kind == msg::Kind::Question ? answer : QMessageBox::Ok;
        });
    }

    void init()
    {
        // Routes, request log, token and messages start fresh for each row; otherwise the request
        // counts would include those of the row before.
        server.resetRoutes();
        server.clearLog();
        config::set_access_token(server.issueToken("mfa"));
        boxes.clear();
        answer = QMessageBox::Yes;
        // By default no duplicate is found, so a save goes through without a question. Tests
        // register the same route again to get another answer.
        server.on("POST", "contacts/matches", Reply::json(QJsonObject{{"matches", QJsonArray()}}));
        // The id and the name are values that no test types in, which shows whether a record in
        // saved() came from the server or from the fields.
        server.on("POST", "contact/", Reply::json(QJsonObject{{"id", 77}, {"name", "gespeichert"}}));
    }

    // A request still running would otherwise end up in the log or the routes of the next row.
    void cleanup() { QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10))); }

    // What reaches the server for a new contact, or the first problem with
    // its message and the focus on its field.
    void save_data()
    {
        QTest::addColumn<Fields>("fields");
        QTest::addColumn<int>("stars"); // clicked in turn: 3,3 clears
        // Only the keys listed here are compared with the body, so a row names just what it is
        // about. Rows that expect a warning leave it empty, as nothing may be sent.
        QTest::addColumn<QJsonObject>("sent");
        QTest::addColumn<QString>("warning");
        QTest::addColumn<QString>("focus");
        // The full body of a contact with one field filled: the 21 keys of the loop as null plus
        // name_praxis make the 22 that save() counts. Empty fields are sent as null, neither left
        // out nor sent as "".
        QJsonObject only_practice;
        for (const char* k : {"title", "prename", "name", "gender", "birthday", "specialization", "web", "street",
                              "location", "phone", "fax", "mobil", "email", "street_privat", "location_privat",
                              "phone_privat", "mobil_privat", "fax_privat", "email_privat", "desc", "rating"})
            only_practice.insert(k, QJsonValue::Null);
        only_practice.insert("name_praxis", "Apotheke am Markt");
        // The spaces around the typed name are missing from the expected body, so this row also
        // covers trimming.
        QTest::newRow("practice only") << Fields{{"name_praxis", " Apotheke am Markt "}} << 0 << only_practice << ""
                                       << "";
        QTest::newRow("mail trimmed") << Fields{{"name", "Berg"}, {"email", "  berg@praxis-berg.de "}} << 0
                                      << QJsonObject{{"email", "berg@praxis-berg.de"}} << "" << "";
        QTest::newRow("mail without point") << Fields{{"name", "Berg"}, {"email", "berg@praxis"}} << 0 << QJsonObject()
                                            << "Die E-Mail-Adresse sieht nicht gültig aus." << "email";
        QTest::newRow("private mail") << Fields{{"name", "Berg"}, {"email_privat", "b@@x.de"}} << 0 << QJsonObject()
                                      << "Die E-Mail-Adresse sieht nicht gültig aus." << "email_privat";
        // The short form is accepted and sent as typed, neither padded to "01.02.1960" nor turned
        // round to the ISO form.
        QTest::newRow("short birthday") << Fields{{"name", "Berg"}, {"birthday", "1.2.1960"}} << 0
                                        << QJsonObject{{"birthday", "1.2.1960"}} << "" << "";
        // 33 is a code for save(), not a rating. The expected value is an explicit null: a key
        // missing from the body would read as undefined and fail the comparison.
        QTest::newRow("rating 3 cleared") << Fields{{"name", "Berg"}} << 33 << QJsonObject{{"rating", QJsonValue()}}
                                          << "" << "";
        QTest::newRow("rating 4") << Fields{{"name", "Berg"}} << 4 << QJsonObject{{"rating", 4}} << "" << "";
        // The mail "x" is invalid too, but the missing name is reported first and takes the focus.
        QTest::newRow("no name, no practice") << Fields{{"prename", "Jana"}, {"email", "x"}} << 0 << QJsonObject()
                                              << "Bitte einen Namen oder eine Praxis/Einrichtung eintragen." << "name";
        QTest::newRow("mail before birthday") << Fields{{"name", "Berg"}, {"email", "x"}, {"birthday", "x"}} << 0
                                              << QJsonObject() << "Die E-Mail-Adresse sieht nicht gültig aus."
                                              << "email";
        // Stored records hold this form, but it is refused as input, with a message about the
        // format. The next row has the right format but a day that does not exist, and gets a
        // different message.
        QTest::newRow("ISO birthday") << Fields{{"name", "Berg"}, {"birthday", "1960-02-01"}} << 0 << QJsonObject()
                                      << "Geburtstag bitte als TT.MM.JJJJ eingeben." << "birthday";
        QTest::newRow("31 February") << Fields{{"name", "Berg"}, {"birthday", "31.02.2020"}} << 0 << QJsonObject()
                                     << "Diesen Geburtstag gibt es nicht." << "birthday";
    }
    void save()
    {
        QFETCH(Fields, fields);
        QFETCH(int, stars);
        QFETCH(QJsonObject, sent);
        QFETCH(QString, warning);
        QFETCH(QString, focus);
        ContactDialog d;
        d.show();
        // QApplication::focusWidget() is null while no window of the program is active, so the
        // focus check below needs the dialog shown and active.
        QVERIFY(QTest::qWaitForWindowActive(&d));
        fill(d, fields);
        // With a rating of 3 already set, a click on the third star takes it back to none. The
        // other rows click once on an unrated contact: 4 clicks the fourth star and sends 4.
        if (stars == 33) {
            d.rating()->set_value(3);
            d.rating()->star(3)->click();
        } else if (stars > 0) {
            d.rating()->star(stars)->click();
        }
        // The spy has to exist before the click, since it records only signals emitted after it
        // was made.
        QSignalSpy saved(&d, &ContactDialog::saved);
        d.save_button()->click();
        QVERIFY(settle(d));
        if (!warning.isEmpty()) {
            // Exactly one message, even where a row has several invalid fields: the checks stop at
            // the first problem.
            QCOMPARE(boxes.size(), 1);
            QCOMPARE(boxes[0].text, warning);
            QCOMPARE(boxes[0].title, d.windowTitle());
            QCOMPARE(QApplication::focusWidget(), d.field(focus));
            // A refused save leaves no request behind, and the dialog stays open for the
            // correction.
            QCOMPARE(server.requestsTo("POST", "/contact/").size(), 0);
            QVERIFY(d.isVisible());
            return;
        }
        QTRY_COMPARE(saved.size(), 1);
        const QJsonObject body = server.requestsTo("POST", "/contact/").value(0).jsonObject();
        // The count is the same for all rows that save, because a new contact is sent with every
        // key whether filled or not.
        QCOMPARE(body.size(), 22);
        for (auto it = sent.begin(); it != sent.end(); ++it)
            QCOMPARE(body.value(it.key()), it.value());
        QCOMPARE(saved[0][0].toJsonObject().value("id").toInt(), 77); // the server's record
        QVERIFY(!d.isVisible());
        QVERIFY(boxes.isEmpty());
    }

    void editSendsPatchAndKeepsId()
    {
        // The values are stored in forms the dialog does not show as they are: an ISO date, a
        // capital letter in the gender and the word "None" for an empty phone.
        const QJsonObject stored{{"id", 12}, {"name", "Berg"}, {"birthday", "1960-02-01"}, {"gender", "Weiblich"},
                                 {"phone", "None"}};
        server.on("GET", "cont/12", Reply::json(stored));
        // The answer has no body, so the record that saved() carries after a change must be put
        // together by the dialog.
        server.on("PATCH", "contact/12", Reply::empty(204));
        ContactDialog d(nullptr, stored);
        // section() with index 1 takes the part of the title after the first " – ".
        QCOMPARE(d.windowTitle().section(" – ", 1), QString("Kontakt bearbeiten"));
        QCOMPARE(text(d, "birthday"), QString("01.02.1960"));
        QCOMPARE(text(d, "gender"), QString("weiblich"));
        QCOMPARE(text(d, "phone"), QString());
        QSignalSpy saved(&d, &ContactDialog::saved);
        d.save_button()->click();
        QTRY_COMPARE(saved.size(), 1);
        QCOMPARE(saved[0][0].toJsonObject().value("id").toInt(), 12);
        QCOMPARE(server.requestsTo("POST", "/contacts/matches").size(), 0); // no duplicate check when editing
        // The birthday, gender and phone on screen differ from the stored text, but only through
        // the conversion for display. That must not count as a change, or each save would write
        // those fields.
        QCOMPARE(server.requestsTo("PATCH", "/contact/12").size(), 0); // nothing changed, nothing sent

        // Only what was changed is sent, so a colleague's other fields stay.
        ContactDialog e(nullptr, stored);
        QSignalSpy saved_e(&e, &ContactDialog::saved);
        qobject_cast<QLineEdit*>(e.field("prename"))->setText("Eva");
        e.save_button()->click();
        QTRY_COMPARE(saved_e.size(), 1);
        // The body holds the one edited key, while the record in the signal below has the new
        // first name together with the stored last name.
        QCOMPARE(server.lastRequest().jsonObject(), (QJsonObject{{"prename", "Eva"}}));
        QCOMPARE(saved_e[0][0].toJsonObject().value("prename").toString(), QString("Eva"));
        QCOMPARE(saved_e[0][0].toJsonObject().value("name").toString(), QString("Berg"));
    }

    void loadKeepsOddGenderAndOpensPrivate()
    {
        // The only private value is the mobile number, and one such value is enough to open the
        // private part, so it is not hidden from the user.
        ContactDialog d(nullptr, QJsonObject{{"id", 3}, {"name", "Kim"}, {"gender", "keine Angabe"},
                                             {"mobil_privat", "0170 1"}});
        auto* gender = qobject_cast<QComboBox*>(d.field("gender"));
        QCOMPARE(gender->currentText(), QString("keine Angabe"));
        QCOMPARE(gender->count(), 5);
        // Found by its object name; renaming the button in the dialog makes findChild() return
        // null here.
        QVERIFY(d.findChild<QToolButton*>("privateToggle")->isChecked());
    }

    // The answer's reason under "Der Kontakt wurde nicht gespeichert:".
    void saveErrors_data()
    {
        // 0: detail text, 1: validation list, 2: bare status, 3: no answer,
        // 4: a proxy's page with 200, 5: the same for a change of a stored contact
        QTest::addColumn<int>("kind");
        // The part after the fixed first line of the message; saveErrors() puts the two together.
        QTest::addColumn<QString>("reason");
        QTest::newRow("detail") << 0 << "Kontakt existiert bereits";
        // Each entry becomes "place: message" and the entries are joined by "; ". The leading
        // "body" is dropped and the rest joined by points: body, contact, birthday reads
        // "contact.birthday".
        QTest::newRow("validation") << 1 << "email: value is not a valid email; contact.birthday: falsches Format";
        // The answer's text "kaputt" is not shown, only the status number.
        QTest::newRow("status") << 2 << "503";
        // The address book read after it does not hold it: not created.
        QTest::newRow("no answer, not in the book") << 3 << edit::not_created_text();
        QTest::newRow("proxy page") << 4 << "Unerwartete Antwort des Servers.";
        QTest::newRow("proxy page on a change") << 5 << "Unerwartete Antwort des Servers.";
    }
    void saveErrors()
    {
        QFETCH(int, kind);
        QFETCH(QString, reason);
        const QJsonArray validation{QJsonObject{{"loc", QJsonArray{"body", "email"}}, {"msg", "value is not a valid email"}},
                                    QJsonObject{{"loc", QJsonArray{"body", "contact", "birthday"}}, {"msg", "falsches Format"}}};
        if (kind == 0)
            server.on("POST", "contact/", Reply::error(409, "Kontakt existiert bereits"));
        else if (kind == 1)
            server.on("POST", "contact/", Reply::json(QJsonObject{{"detail", validation}}, 422));
        else if (kind == 2)
            server.on("POST", "contact/", Reply::text("kaputt", 503));
        else if (kind == 3) {
            // Without an answer the dialog reads the address book to learn what happened. This one
            // lists only "Adler", so "Berg" counts as not created.
            server.on("POST", "contact/", Reply::dropConnection());
            server.on("GET", "contacts/", Reply::json(QJsonArray{QJsonObject{{"id", 3}, {"name", "Adler"}}}));
        }
        // The status alone says success; the save must still fail because the content is not the
        // expected JSON.
        const Reply page = Reply::raw("<html><body>Anmeldung</body></html>", "text/html; charset=utf-8", 200);
        if (kind == 4)
            server.on("POST", "contact/", page);
        const QJsonObject stored{{"id", 12}, {"name", "Berg"}};
        if (kind == 5) {
            server.on("GET", "cont/12", Reply::json(stored));
            server.on("PATCH", "contact/12", page);
        }
        // An empty record opens the dialog for a new contact, one with an id for a change.
        ContactDialog d(nullptr, kind == 5 ? stored : QJsonObject());
        // For the stored contact the name stays the same and the phone is the change, without
        // which no PATCH would go out.
        fill(d, {{"name", "Berg"}, {"phone", "0761 1"}});
        QSignalSpy saved(&d, &ContactDialog::saved);
        d.save_button()->click();
        QTRY_COMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].kind, msg::Kind::Critical);
        QCOMPARE(boxes[0].title, d.windowTitle());
        QCOMPARE(boxes[0].text, "Der Kontakt wurde nicht gespeichert:\n" + reason);
        QCOMPARE(saved.size(), 0);
        // The button has to work again after the error, so that the user can correct the input and
        // save once more.
        QVERIFY(d.save_button()->isEnabled());
        QCOMPARE(text(d, "phone"), QString("0761 1")); // input kept
    }

    // The server stored the new contact and the answer never came: the
    // address book read after it holds it, so it counts as created, once;
    // with the book unreadable it is unclear and the dialog keeps the input.
    void createdWithoutAnswer_data()
    {
        QTest::addColumn<bool>("book_readable");
        QTest::newRow("found in the book") << true;
        QTest::newRow("book unreadable") << false;
    }
    void createdWithoutAnswer()
    {
        QFETCH(bool, book_readable);
        // Shared pointers, because both route handlers stay registered after this function
        // returns, until the next init() resets the routes. References to local variables would
        // dangle by then.
        auto book = std::make_shared<QJsonArray>();
        auto lock = std::make_shared<QMutex>();
        server.on("POST", "contact/", [book, lock](const RecordedRequest& r) {
            QJsonObject c = r.jsonObject();
            c.insert("id", 90);
            // Both handlers take this lock before they touch the book, so adding and reading
            // cannot overlap whatever thread they run on.
            QMutexLocker l(lock.get());
            book->append(c);
            return Reply::dropConnection();
        });
        server.on("GET", "contacts/", [book, lock, book_readable](const RecordedRequest&) {
            QMutexLocker l(lock.get());
            return book_readable ? Reply::json(*book) : Reply::error(503, "Wartung");
        });
        ContactDialog d(nullptr, QJsonObject());
        fill(d, {{"name", "Berg"}, {"phone", "0761 1"}});
        QSignalSpy saved(&d, &ContactDialog::saved);
        d.save_button()->click();
        if (book_readable) {
            QTRY_COMPARE(saved.size(), 1);
            // The id 90 is given only inside the POST handler, whose answer is dropped, so the
            // dialog can have it only from the address book.
            QCOMPARE(saved[0][0].toJsonObject().value("id").toInt(), 90);
            QVERIFY(boxes.isEmpty());
        } else {
            QTRY_COMPARE(boxes.size(), 1);
            // A warning, not the critical message of a failed save, as the contact may well exist
            // on the server.
            QCOMPARE(boxes[0].kind, msg::Kind::Warning);
            QCOMPARE(boxes[0].text, edit::unknown_create_text());
            QCOMPARE(saved.size(), 0);
            QCOMPARE(text(d, "phone"), QString("0761 1"));
        }
        // One POST in both cases: repeating it after a lost answer could create the contact twice.
        QCOMPARE(server.requestsTo("POST", "/contact/").size(), 1);
    }

    void duplicateQuestion_data()
    {
        QTest::addColumn<bool>("yes");
        QTest::newRow("No stops") << false;
        QTest::newRow("Yes saves") << true;
    }
    void duplicateQuestion()
    {
        QFETCH(bool, yes);
        answer = yes ? QMessageBox::Yes : QMessageBox::No;
        server.on("POST", "contacts/matches",
                  Reply::json(QJsonObject{{"matches", QJsonArray{QJsonObject{
                                                          {"label", "Dr. Berg"}, {"why", QJsonArray{"gleiche Telefonnummer"}}}}}}));
        ContactDialog d;
        fill(d, {{"name", "Berg"}});
        QSignalSpy saved(&d, &ContactDialog::saved);
        d.save_button()->click();
        QTRY_COMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].text,
                 QString("Dieser Kontakt ist vielleicht schon im Adressbuch (siehe Hinweis oben). Trotzdem neu anlegen?"));
        QVERIFY(d.hint_text().contains("<b>Dr. Berg</b> – gleiche Telefonnummer"));
        const QJsonObject check = server.requestsTo("POST", "/contacts/matches").value(0).jsonObject();
        QCOMPARE(check.value("contact").toObject().value("name").toString(), QString("Berg"));
        // isNull() is true only for a key sent as null; a missing key would be undefined. A new
        // contact has no id to leave out of the search.
        QVERIFY(check.value("exclude_id").isNull());
        QVERIFY(settle(d));
        if (yes)
            QTRY_COMPARE(saved.size(), 1);
        // With No the POST must not appear even after settle() has seen the dialog finish.
        QCOMPARE(server.requestsTo("POST", "/contact/").size(), yes ? 1 : 0);
    }

    void noSecondQuestionAfterReadingHint()
    {
        // The route still reports a match, so a check made by mistake would raise a question and
        // fail the test.
        server.on("POST", "contacts/matches",
                  Reply::json(QJsonObject{{"matches", QJsonArray{QJsonObject{{"label", "Dr. Berg"}}}}}));
        ContactDialog d;
        // The reading brings its own matches, which are shown as the hint. The user has then seen
        // the warning, and the save neither checks nor asks again.
        d.apply_reading(QJsonObject{{"contact", QJsonObject{{"name", "Berg"}}},
                                    {"matches", QJsonArray{QJsonObject{{"label", "Dr. Berg"}}}}});
        QSignalSpy saved(&d, &ContactDialog::saved);
        d.save_button()->click();
        QTRY_COMPARE(saved.size(), 1);
        QVERIFY(boxes.isEmpty());
        QCOMPARE(server.requestsTo("POST", "/contacts/matches").size(), 0);
    }

    // One question for the fields that differ; No fills only empty ones.
    void mergeAsksOnce_data()
    {
        QTest::addColumn<bool>("overwrite");
        QTest::newRow("No: only the title") << false;
        QTest::newRow("Yes: both") << true;
    }
    void mergeAsksOnce()
    {
        QFETCH(bool, overwrite);
        answer = overwrite ? QMessageBox::Yes : QMessageBox::No;
        ContactDialog d;
        fill(d, {{"name", "Berg"}, {"phone", "0761 1"}});
        // Five values, one conflict: title fills an empty field, name differs and causes the
        // question, "None" counts as no value, phone is the same, desc is left out. Yes changes
        // title and name and returns 2; No changes the title alone and returns 1.
        const int changed = d.apply_reading(
            QJsonObject{{"contact", QJsonObject{{"title", "Dr. med."}, {"name", "Bergmann"}, {"prename", "None"},
                                                {"phone", "0761 1"}, {"desc", "nie"}}},
                        {"engine", "extern"}});
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].kind, msg::Kind::Question);
        QCOMPARE(boxes[0].title, d.windowTitle());
        QCOMPARE(boxes[0].text, QString("Einige Felder sind schon ausgefüllt. Mit den gelesenen Angaben überschreiben?\n"
                                        "(Nein: nur leere Felder füllen)"));
        QCOMPARE(changed, overwrite ? 2 : 1);
        QCOMPARE(text(d, "title"), QString("Dr. med."));
        QCOMPARE(text(d, "name"), overwrite ? QString("Bergmann") : QString("Berg"));
        QVERIFY(d.is_marked("title"));
        QCOMPARE(d.is_marked("name"), overwrite);
        // A value equal to the one already there is neither counted nor marked, since there is
        // nothing to check.
        QVERIFY(!d.is_marked("phone"));
        QVERIFY(d.data().value("desc").isNull()); // the remark is never read in
        QCOMPARE(d.info_text(), QString("%1 Felder mit dem Bildmodell gelesen. Gelb markierte bitte prüfen.")
                                    .arg(overwrite ? 2 : 1));
        // Editing a marked field clears its mark.
        QTest::keyClick(d.field("title"), Qt::Key_X);
        // The key press goes through the widget as typing does, unlike the setText() calls in
        // fill().
        QVERIFY(!d.is_marked("title"));
    }

    void infoLine_data()
    {
        QTest::addColumn<QJsonObject>("result");
        QTest::addColumn<QString>("info");
        const QJsonObject two{{"name", "Berg"}, {"phone", "0761 2"}};
        QTest::newRow("lokal, kept local")
            << QJsonObject{{"contact", two}, {"engine", "lokal"}, {"kept_local", true}}
            << "2 Felder auf dem Praxis-Server gelesen. Gelb markierte bitte prüfen. Das Bild sah nach einem Brief aus "
               "und blieb deshalb auf dem Praxis-Server.";
        QTest::newRow("regeln") << QJsonObject{{"contact", two}, {"engine", "regeln"}}
                                << "2 Felder aus dem erkannten Text übernommen. Gelb markierte bitte prüfen.";
        // An engine without a phrase of its own leaves that place in the sentence empty, hence the
        // space before the full stop. The values are still taken over.
        QTest::newRow("unknown engine") << QJsonObject{{"contact", two}, {"engine", "neu"}}
                                        << "2 Felder . Gelb markierte bitte prüfen.";
        // Both "" and the word "null" count as no value, so no field changes and the sentence with
        // the count is replaced.
        QTest::newRow("nothing new") << QJsonObject{{"contact", QJsonObject{{"name", ""}, {"web", "null"}}}}
                                     << "Keine neuen Angaben gefunden.";
    }
    void infoLine()
    {
        QFETCH(QJsonObject, result);
        QFETCH(QString, info);
        ContactDialog d;
        d.apply_reading(result);
        QCOMPARE(d.info_text(), info);
        // The fields were empty before the reading, so nothing could be overwritten and no
        // question is due.
        QVERIFY(boxes.isEmpty());
    }

    void hintShowsThreeEscaped()
    {
        ContactDialog d;
        QJsonArray matches;
        // Four matches, to go one over the limit of three. Labels and practice names contain
        // markup characters because the hint is rich text, in which they would otherwise act as
        // tags.
        for (const char* label : {"Dr. <b>Berg</b>", "Berg & Partner", "Praxis Berg", "Vierter"})
            matches << QJsonObject{{"label", label}, {"praxis", "MVZ <Süd>"}, {"why", QJsonArray{"Name", "Ort"}}};
        d.show_matches(matches);
        const QString hint = d.hint_text();
        QVERIFY(hint.startsWith("Vielleicht schon im Adressbuch:<br><b>Dr. &lt;b&gt;Berg&lt;/b&gt;</b> (MVZ &lt;Süd&gt;) – Name, Ort"));
        QVERIFY(hint.contains("<b>Berg &amp; Partner</b>"));
        QVERIFY(hint.contains("Praxis Berg"));
        QVERIFY(!hint.contains("Vierter"));
        // An empty list takes the hint away, so an old warning does not stay.
        d.show_matches({});
        QVERIFY(d.hint_text().isEmpty());
    }

    // A picked file is read on a worker while the dialog waits; its answer
    // fills the fields.
    void readingOnWorker()
    {
        // The delay keeps the answer out long enough for the checks of the waiting state after the
        // click.
        server.on("POST", "contacts/extract",
                  Reply::json(QJsonObject{{"contact", QJsonObject{{"name", "Lorenz"}}}, {"engine", "extern"}}).withDelay(300));
        dialogs::set_file_hook([this](QWidget*, const dialogs::FileRequest& r) {
            boxes << msg::Request{msg::Kind::Information, r.title, r.filter};
            return QStringList{file("karte.jpg")};
        });
        ContactDialog d(nullptr, QJsonObject{{"id", 9}});
        d.findChild<QPushButton*>("readLetter")->click();
        // Taken away right after the click and before the checks, because a failed check returns
        // from the function and would leave the hook set for the tests after it.
        dialogs::set_file_hook(nullptr);
        QCOMPARE(boxes.value(0).title, QString("Briefkopf"));
        QCOMPARE(boxes.value(0).text, QString("Fotos und Scans (*.jpg *.jpeg *.png *.heic *.webp *.pdf *.tif *.tiff)"));
        QCOMPARE(d.info_text(), QString("Wird gelesen …"));
        QVERIFY(!d.save_button()->isEnabled());
        // The cursor is tested for null before its shape is read, as overrideCursor() returns null
        // when none is set.
        QVERIFY(QApplication::overrideCursor() && QApplication::overrideCursor()->shape() == Qt::WaitCursor);
        QVERIFY(settle(d));
        QVERIFY(!QApplication::overrideCursor());
        QVERIFY(d.save_button()->isEnabled());
        QCOMPARE(text(d, "name"), QString("Lorenz"));
        const RecordedRequest req = server.lastRequest();
        QCOMPARE(req.part("kind")->data, QByteArray("brief"));
        // The id of the contact being edited goes along with the reading, so that it can be kept
        // out of its own matches.
        QCOMPARE(req.part("exclude_id")->data, QByteArray("9"));
    }

    void readingFailure_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("info");
        QTest::newRow("404") << 404 << "Der Server kann noch keine Visitenkarten lesen. Bitte den Server aktualisieren.";
        // The answer "[]" is valid JSON but a list where an object is needed, so it counts as no
        // answer.
        QTest::newRow("no usable answer") << 200 << "Keine Antwort vom Server.";
    }
    void readingFailure()
    {
        QFETCH(int, status);
        QFETCH(QString, info);
        server.on("POST", "contacts/extract", status == 200 ? Reply::text("[]") : Reply::error(status, "Not Found"));
        ContactDialog d;
        fill(d, {{"name", "Berg"}});
        d.read_file("visitenkarte", file("karte.png"));
        QVERIFY(settle(d));
        QCOMPARE(d.info_text(), info);
        QCOMPARE(text(d, "name"), QString("Berg"));
    }

    void closedDialogDropsAnswer()
    {
        server.on("POST", "contacts/extract",
                  Reply::json(QJsonObject{{"contact", QJsonObject{{"name", "Lorenz"}}}}).withDelay(300));
        ContactDialog d;
        d.show();
        d.read_file("visitenkarte", file("karte.png"));
        // Closed while the delayed answer is still out. The wait cursor belongs to the whole
        // application and must go at once, not when the worker ends.
        d.reject();
        QVERIFY(!QApplication::overrideCursor());
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
        // Delivers whatever the finished worker has queued for the dialog. Without this step the
        // field could be empty merely because the answer had not arrived yet.
        QCoreApplication::processEvents();
        QCOMPARE(text(d, "name"), QString());
        QVERIFY(d.info_text().isEmpty() || d.info_text() == QString("Wird gelesen …"));
    }

    // Of a ".png" and a ".pdf" only the first is read, as business card;
    // a ".pdf" alone as letterhead; other files are not taken.
    void dropped_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QString>("sent"); // empty: not taken
        QTest::addColumn<QString>("kind");
        QTest::newRow("png and pdf") << QStringList{"karte.png", "brief.pdf"} << "karte.png" << "visitenkarte";
        // The ending is matched without regard to case, and the name is sent as it is on disk.
        QTest::newRow("pdf") << QStringList{"Brief.PDF"} << "Brief.PDF" << "brief";
        // A file that cannot be read is passed over and does not make the whole drop fail.
        QTest::newRow("text first") << QStringList{"notiz.txt", "scan.TIF"} << "scan.TIF" << "visitenkarte";
        QTest::newRow("nothing readable") << QStringList{"notiz.txt"} << "" << "";
    }
    void dropped()
    {
        QFETCH(QStringList, names);
        QFETCH(QString, sent);
        QFETCH(QString, kind);
        server.on("POST", "contacts/extract", Reply::json(QJsonObject{{"contact", QJsonObject{{"name", "Lorenz"}}}}));
        ContactDialog d;
        d.show();
        QList<QUrl> urls;
        for (const QString& n : names)
            urls << QUrl::fromLocalFile(file(n));
        // The events only point to the data and do not own it, so it has to live until both are
        // handled and is deleted further down.
        auto* mime = new QMimeData;
        mime->setUrls(urls);
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&d, &enter);
        // sendEvent() returns after the dialog has handled the event, so the result can be read
        // directly.
        QCOMPARE(enter.isAccepted(), !sent.isEmpty());
        QDropEvent drop(QPointF(10, 10), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
        // Sent even when the drag was not accepted, so the drop has to refuse unsuitable files by
        // itself.
        QCoreApplication::sendEvent(&d, &drop);
        QVERIFY(settle(d));
        const QList<RecordedRequest> reads = server.requestsTo("POST", "/contacts/extract");
        delete mime;
        if (sent.isEmpty()) {
            QCOMPARE(reads.size(), 0);
            return;
        }
        QCOMPARE(reads.size(), 1);
        QCOMPARE(reads[0].part("file")->filename, sent);
        QCOMPARE(reads[0].part("kind")->data, kind.toUtf8());
        QCOMPARE(text(d, "name"), QString("Lorenz"));
    }

    void prefillIsARuleReading()
    {
        // The second argument is empty, so this is a new contact; the third is treated like a
        // reading of recognised text, with marks and the same info line as the engine "regeln".
        ContactDialog d(nullptr, {}, QJsonObject{{"name_praxis", "Klinik Nord"}});
        QCOMPARE(text(d, "name_praxis"), QString("Klinik Nord"));
        QVERIFY(d.is_marked("name_praxis"));
        QCOMPARE(d.info_text(), QString("1 Felder aus dem erkannten Text übernommen. Gelb markierte bitte prüfen."));
        QCOMPARE(d.windowTitle().section(" – ", 1), QString("Kontakt erstellen"));
    }

    // Another entry of a choice taken by keyboard or from its list is an edit.
    void choiceChangeClearsMark()
    {
        ContactDialog d(nullptr, {}, QJsonObject{{"specialization", "Kardiologie"}, {"title", "Dr."}});
        auto* spec = qobject_cast<QComboBox*>(d.field("specialization"));
        QVERIFY(d.is_marked("specialization"));
        QTest::keyClick(spec, Qt::Key_Down);
        // The expected entry is the one after "Kardiologie" in the dialog's list, so a change to
        // the order of that list shows up here.
        QCOMPARE(spec->currentText(), QString("Gastroenterologie"));
        QVERIFY(!d.is_marked("specialization"));
        auto* title = qobject_cast<QComboBox*>(d.field("title"));
        QVERIFY(d.is_marked("title"));
        // Qt emits activated() when the user picks an entry, not when code sets one. Emitting it
        // by hand leaves the text as it is, so the signal alone has to clear the mark.
        Q_EMIT title->activated(1); // picked from the open list
        QVERIFY(!d.is_marked("title"));
    }
};

// Makes the main function with a QApplication, which widgets need, and runs the slots above. The
// moc file has to be included after it because the Q_OBJECT class is declared in a source file,
// not in a header.
QTEST_MAIN(TestContactDialog)
#include "test_contact_dialog.moc"
