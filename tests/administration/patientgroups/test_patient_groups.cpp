/*
 * Drives the patient groups page and its dialog against a fake server that keeps a small list of
 * groups, so a create, edit or delete can be seen in the next read. The route handlers and the
 * tests share one Groups object, guarded by its lock and refilled by init() before each test. Two
 * hooks replace the user: message boxes are recorded in asked and answered with Yes, and modal
 * dialogs are handed to fill, which types and saves. Tests that swap a route call serve() to put
 * the normal handlers back, because routes outlast a test.
 */
#include "administration/patientgroups/patient_groups_page.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/process/logging.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/ui/dialogs.h"
#include "core/ui/load_slot.h"
#include "core/worker_keeper.h"
#include "tests/support/fake_settings_host.h"
#include "tests/support/fakeserver.h"

#include <QJsonArray>
#include <QLineEdit>
#include <QLabel>
#include <QListWidget>
#include <QMutex>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QSignalSpy>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::FakeSettingsHost;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

namespace {

// The server's patient groups, kept between requests.
struct Groups {
    // Taken by the route handlers for the whole request, so that looking up an index and changing
    // the list at it are one step.
    QMutex lock;
    QJsonArray list;
    int next_id = 1;
    // 0 lets deletions through; any other value is sent as the HTTP status before the id is even
    // looked up.
    int refuse_delete = 0; // status a DELETE gets instead of success
};

// Returns the position of the group with this id, or -1. The callers hold the lock, since the
// position is only good while the list stays unchanged.
int index_of(const QJsonArray& list, int id)
{
    for (int i = 0; i < list.size(); ++i)
        if (list.at(i).toObject().value("id").toInt() == id)
            return i;
    return -1;
}

} // namespace

class TestPatientGroups : public QObject {
    Q_OBJECT

    QTemporaryDir home;
    FakeServer server;
    // Shared ownership, because the handlers in serve() hold their own copies and this member is
    // destroyed before the server.
    std::shared_ptr<Groups> groups = std::make_shared<Groups>();
    // Runs inside the page's call that opens the dialog and returns the dialog's result code;
    // while it is empty, dialogs count as cancelled.
    std::function<int(QDialog*)> fill; // what the "user" does in the group dialog
    // Message boxes caught by the hook, in order; init() empties it so that tests can check the
    // exact number.
    QList<msg::Request> asked;

    std::pair<std::unique_ptr<FakeSettingsHost>, PatientGroupsSettingsUI*> page()
    {
        auto host = std::make_unique<FakeSettingsHost>();
        auto* p = new PatientGroupsSettingsUI(host.get(), FakeSettingsHost::page_args());
        QSignalSpy loaded(p, &PatientGroupsSettingsUI::groups_loaded);
        // QVERIFY needs a void function, hence the lambda. Waiting here means that one GET of the
        // list is already in the log when a test starts its own steps.
        [&] { QVERIFY(loaded.wait(5000)); }();
        return {std::move(host), p};
    }

    // "Speichern" in the dialog and its answer: Accepted once the server confirmed.
    static int saved(PatientGroupDialog* dialog)
    {
        dialog->save();
        // Turns the event loop until the write has been answered. After ten seconds without an
        // answer the dialog counts as rejected, so a hanging write cannot pass as saved.
        if (!QTest::qWaitFor([dialog] { return !dialog->busy(); }, 10000))
            return int(QDialog::Rejected);
        return dialog->result() == QDialog::Accepted ? int(QDialog::Accepted) : int(QDialog::Rejected);
    }

    QStringList rows(QListWidget* list) const
    {
        QStringList out;
        for (int i = 0; i < list->count(); ++i)
            out << list->item(i)->text();
        return out;
    }

    // Registers the four routes on the shared list. It can be called again at any time: it
    // replaces handlers and leaves the stored groups as they are.
    void serve()
    {
        auto g = groups;
        server.on("GET", "patient-groups", [g](const RecordedRequest&) {
            QMutexLocker lock(&g->lock);
            return Reply::json(g->list);
        });
        server.on("POST", "patient-groups", [g](const RecordedRequest& r) {
            QMutexLocker lock(&g->lock);
            QJsonObject group = r.jsonObject();
            // Overwrites any id in the body. init() sets the counter to 10, so the first group
            // created in a test gets id 10.
            group.insert("id", g->next_id++);
            g->list.append(group);
            return Reply::json(group, 201);
        });
        server.onRegex("PATCH", "patient-groups/(\\d+)", [g](const RecordedRequest& r) {
            QMutexLocker lock(&g->lock);
            const int i = index_of(g->list, r.captures.value(0).toInt());
            if (i < 0)
                return Reply::error(404, "Gruppe nicht gefunden");
            QJsonObject group = g->list.at(i).toObject(); // PATCH sets the fields sent
            const QJsonObject sent = r.jsonObject();
            // Fields not sent keep their old value, while a field sent as null is stored as null.
            for (auto it = sent.begin(); it != sent.end(); ++it)
                group.insert(it.key(), it.value());
            // The id from the path wins over one in the body, so an edit cannot renumber a group.
            group.insert("id", r.captures.value(0).toInt());
            g->list.replace(i, group);
            return Reply::json(group);
        });
        server.onRegex("DELETE", "patient-groups/(\\d+)", [g](const RecordedRequest& r) {
            QMutexLocker lock(&g->lock);
            if (g->refuse_delete)
                return Reply::error(g->refuse_delete, "Gruppe hat noch Hausbesuche");
            const int i = index_of(g->list, r.captures.value(0).toInt());
            if (i < 0)
                return Reply::error(404, "Gruppe nicht gefunden");
            g->list.removeAt(i);
            return Reply::empty(204);
        });
    }

private Q_SLOTS:
    void initTestCase()
    {
        qputenv("HOME", home.path().toUtf8());
        logging::set_stderr_enabled(false);
        set_secret_store(std::make_shared<MemorySecretStore>());
        QVERIFY(server.start());
        // Routes are in place before any page can ask for the list.
        serve();
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token(server.issueToken("anna"));
        msg::set_hook([this](const msg::Request& r) {
            asked << r;
            // Yes also confirms the question before a deletion, so delete_group() goes on to send
            // its request.
            return QMessageBox::Yes;
        });
        dialogs::set_modal_hook([this](QDialog* d) { return fill ? fill(d) : int(QDialog::Rejected); });
    }


    void init()
    {
        QMutexLocker lock(&groups->lock);
        // The second group mixes a null address, an empty contact and missing keys, which must all
        // show as nothing: its row is just "Haus am See".
        groups->list = QJsonArray{
            QJsonObject{{"id", 1}, {"name", "Altenheim Sonnenschein"}, {"address", "Str. 1"},
                        {"contact_person", "Frau X"}, {"contact_phone", "0761 1"}, {"description", QJsonValue()}},
            QJsonObject{{"id", 2}, {"name", "Haus am See"}, {"address", QJsonValue()}, {"contact_person", ""}}};
        groups->next_id = 10;
        groups->refuse_delete = 0;
        // Released early, as the members reset below are not shared with the handlers.
        lock.unlock();
        fill = nullptr;
        asked.clear();
        server.clearLog();
    }

    // A great many groups fill the list in slices with the event loop turning
    // between them; a read started meanwhile replaces the rows, never adds
    // to them.
    void manyGroupsFillInSlices()
    {
        // Ids run from 1 and names from 0, so the last row is "Gruppe 5000" with id 5001.
        constexpr int kMany = 5001;
        {
            QMutexLocker lock(&groups->lock);
            groups->list = {};
            for (int i = 0; i < kMany; ++i)
                groups->list.append(QJsonObject{{"id", i + 1}, {"name", QString("Gruppe %1").arg(i)}});
        }
        // Built without page(), which would return only after the fill had ended; the spy and the
        // timer must be ready before the event loop turns.
        auto host = std::make_unique<FakeSettingsHost>();
        auto* p = new PatientGroupsSettingsUI(host.get(), FakeSettingsHost::page_args());
        QSignalSpy loaded(p, &PatientGroupsSettingsUI::groups_loaded);
        int turns_while_filling = 0;
        bool reread = false;
        QTimer turn;
        // An interval of 0 fires on each pass of the event loop, so the handler sees the list
        // between two slices.
        turn.setInterval(0);
        connect(&turn, &QTimer::timeout, [&] {
            const int n = p->list()->count();
            if (n > 0 && n < kMany) {
                ++turns_while_filling;
                // One second read is enough; starting one on each pass would keep restarting the
                // fill.
                if (!reread) {
                    reread = true;
                    p->load_groups();
                }
            }
        });
        turn.start();
        QVERIFY(loaded.wait(20000));
        turn.stop();
        QCOMPARE(loaded.count(), 1); // the first fill stopped for the newer read
        QCOMPARE(p->list()->count(), kMany);
        // Filling in one go would leave this at 0, because the handler would never find a partly
        // filled list.
        QVERIFY2(turns_while_filling > 2, qPrintable(QString::number(turns_while_filling)));
        QCOMPARE(p->list()->item(kMany - 1)->text(), QString("Gruppe 5000"));
        // Each row carries its group as JSON, so the id must match the text after the second read
        // as well.
        QCOMPARE(p->list()->item(kMany - 1)->data(Qt::UserRole).toJsonObject().value("id").toInt(), kMany);
    }

    void cleanupTestCase()
    {
        // The hook refers to this object and must not outlive it.
        dialogs::set_modal_hook({});
        WorkerKeeper::instance().wait_idle(std::chrono::seconds(10));
    }

    void rowText_data()
    {
        QTest::addColumn<QJsonObject>("group");
        QTest::addColumn<QString>("row");
        QTest::newRow("all three") << QJsonObject{{"name", "A"}, {"address", "Str. 1"}, {"contact_person", "Frau X"}}
                                   << "A  |  Str. 1  |  Frau X";
        // Null and empty parts drop out together with their separator, so no trailing "  |  "
        // remains.
        QTest::newRow("name alone") << QJsonObject{{"name", "A"}, {"address", QJsonValue()}, {"contact_person", ""}}
                                    << "A";
        QTest::newRow("contact without address") << QJsonObject{{"name", "A"}, {"contact_person", "Herr Y"}}
                                                 << "A  |  Herr Y";
    }

    void rowText()
    {
        QFETCH(QJsonObject, group);
        QFETCH(QString, row);
        QCOMPARE(patient_groups::row_text(group), row);
    }

    // A blank name is refused in the dialog; blank optional texts go as null.
    void dialogChecksAndData()
    {
        PatientGroupDialog dialog(nullptr, {}, "create");
        QCOMPARE(dialog.windowTitle(), QString("Patientengruppe erstellen"));
        dialog.name_field()->setText("  ");
        dialog.save();
        // Rejected is also the initial result of a QDialog, so this shows that the blank name was
        // not accepted, not that the dialog was closed.
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked.first().text, QString("Bitte geben Sie einen Namen ein."));
        QCOMPARE(asked.first().title, QString("Fehler"));

        dialog.name_field()->setText("  Haus Linde ");
        dialog.address_field()->setText("  ");
        dialog.contact_field()->setText(" Frau Z ");
        dialog.save();
        // No waiting here: a dialog created on its own like this accepts within save() once the
        // input is valid.
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        const QJsonObject data = dialog.get_data();
        QCOMPARE(data.value("name").toString(), QString("Haus Linde"));
        // A missing key would give an undefined value, for which isNull() is false, so this also
        // proves that the key is present.
        QVERIFY(data.value("address").isNull());
        QCOMPARE(data.value("contact_person").toString(), QString("Frau Z"));
        QVERIFY(data.value("contact_phone").isNull());
        QVERIFY(data.value("description").isNull());
        QVERIFY(!data.contains("id"));

        PatientGroupDialog edit(nullptr, groups->list.first().toObject(), "edit");
        QCOMPARE(edit.windowTitle(), QString("Patientengruppe bearbeiten"));
        QCOMPARE(edit.phone_field()->text(), QString("0761 1"));
    }

    // New, edit, delete against the server: each success reloads the list
    // and says so on the dialog's card.
    void createEditDelete()
    {
        auto [host, p] = page();
        QCOMPARE(rows(p->list()), (QStringList{"Altenheim Sonnenschein  |  Str. 1  |  Frau X", "Haus am See"}));

        fill = [](QDialog* d) {
            auto* dialog = qobject_cast<PatientGroupDialog*>(d);
            dialog->name_field()->setText("Pflegeheim Linde");
            dialog->address_field()->setText("   ");
            return saved(dialog);
        };
        // Created after page() has waited, so the first load is not counted. Each wait() below
        // then stands for the reload after one write.
        QSignalSpy loaded(p, &PatientGroupsSettingsUI::groups_loaded);
        p->create_group();
        QVERIFY(loaded.wait(5000));
        QCOMPARE(p->list()->count(), 3);
        QCOMPARE(p->list()->item(2)->text(), QString("Pflegeheim Linde"));
        const QJsonObject sent = server.requestsTo("POST", "/patient-groups").value(0).jsonObject();
        // The three blanks typed as address must be sent as an explicit null, not left out.
        QVERIFY(sent.contains("address") && sent.value("address").isNull());
        QCOMPARE(host->messages.last().text, QString("Patientengruppe wurde erstellt."));

        // Row 0 is the group with id 1, which gives the path /patient-groups/1 checked below.
        p->list()->setCurrentRow(0);
        fill = [](QDialog* d) {
            auto* dialog = qobject_cast<PatientGroupDialog*>(d);
            dialog->contact_field()->setText("Herr Y");
            return saved(dialog);
        };
        p->edit_group();
        QVERIFY(loaded.wait(5000));
        QCOMPARE(server.requestsTo("PATCH", "/patient-groups/1").size(), 1);
        // Only the contact was changed; the address must have survived the edit.
        QCOMPARE(p->list()->item(0)->text(), QString("Altenheim Sonnenschein  |  Str. 1  |  Herr Y"));
        QCOMPARE(host->messages.last().text, QString("Patientengruppe wurde aktualisiert."));

        p->list()->setCurrentRow(1);
        p->delete_group();
        QVERIFY(loaded.wait(5000));
        QCOMPARE(asked.last().title, QString("Gruppe löschen"));
        QVERIFY(asked.last().text.contains("'Haus am See'"));
        // Three rows after the creation, less the deleted one.
        QCOMPARE(rows(p->list()).size(), 2);
        QCOMPARE(host->messages.last().text, QString("Patientengruppe wurde gelöscht."));
    }

    // A refused deletion keeps the list, shows the server's reason and no success.
    void refusedDelete()
    {
        groups->refuse_delete = 409;
        auto [host, p] = page();
        const QStringList before = rows(p->list());
        p->list()->setCurrentRow(0);
        // The signal's first argument tells whether the write succeeded; with no reload to wait
        // for, it marks the end of the deletion.
        QSignalSpy done(p, &PatientGroupsSettingsUI::write_finished);
        p->delete_group();
        QVERIFY(done.wait(5000));
        QCOMPARE(done.first().first().toBool(), false);
        QCOMPARE(rows(p->list()), before);
        QCOMPARE(host->messages.size(), 1);
        QCOMPARE(host->messages.first().title, QString("Fehler"));
        QCOMPARE(host->messages.first().text, QString("Fehler beim Löschen:\nGruppe hat noch Hausbesuche"));
        QVERIFY(!p->busy());
        // The single GET is the one from page(), so the refusal caused no reload.
        QCOMPARE(server.requestsTo("GET", "/patient-groups").size(), 1);
    }

    // A write the server did not confirm (a proxy's page, a refusal) keeps
    // the dialog open with its input and says why; nothing is reloaded.
    void unconfirmedWriteKeepsDialog_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("text");
        // Status 200 alone does not confirm a write: the body is HTML, so the page must treat it
        // as failed.
        QTest::newRow("new, proxy page") << "POST" << 200 << "Fehler beim Erstellen:\nUnerwartete Antwort des Servers.";
        QTest::newRow("edit, proxy page") << "PATCH" << 200 << "Fehler beim Aktualisieren:\nUnerwartete Antwort des Servers.";
        QTest::newRow("edit, refused") << "PATCH" << 422 << "Fehler beim Aktualisieren:\nName fehlt";
    }
    void unconfirmedWriteKeepsDialog()
    {
        QFETCH(QString, method);
        QFETCH(int, status);
        auto [host, p] = page();
        // The status column also picks the kind of reply: 200 stands for the HTML page, anything
        // else for a server error with "Name fehlt" as its reason.
        const Reply answer = status == 200 ? Reply::raw("<html>Anmeldung</html>", "text/html") : Reply::error(status, "Name fehlt");
        if (method == "POST")
            server.on("POST", "patient-groups", answer);
        else
            server.onRegex("PATCH", "patient-groups/(\\d+)").reply(answer);
        const QStringList before = rows(p->list());
        QString typed;
        bool open_after = false;
        fill = [&](QDialog* d) {
            auto* dialog = qobject_cast<PatientGroupDialog*>(d);
            dialog->name_field()->setText("Haus Linde");
            const int r = saved(dialog);
            // Text and result are read while the dialog is still in the hook's hands; the test
            // does not touch it after the page's call has returned.
            typed = dialog->name_field()->text();
            open_after = dialog->result() != QDialog::Accepted;
            return r;
        };
        // Only the edit needs a chosen row; creating ignores it.
        p->list()->setCurrentRow(0);
        if (method == "POST")
            p->create_group();
        else
            p->edit_group();
        QVERIFY(open_after);
        QCOMPARE(typed, QString("Haus Linde"));
        // The reason appears as a message box, caught in asked, and not as a card on the host.
        QCOMPARE(asked.size(), 1);
        QTEST(asked.first().text, "text");
        QVERIFY(host->messages.isEmpty()); // no success card
        QCOMPARE(rows(p->list()), before);
        QCOMPARE(groups->list.size(), 2);
        // Puts the normal POST and PATCH handlers back for the tests that follow.
        serve();
    }

    // Edit and delete need a chosen row; nothing is sent without one.
    void withoutSelection()
    {
        auto [host, p] = page();
        p->edit_group();
        p->delete_group();
        QCOMPARE(host->messages.size(), 2);
        QCOMPARE(host->messages.first().text, QString("Bitte wählen Sie eine Gruppe aus."));
        // The one request is the list read by page(), so neither call reached the server.
        QCOMPARE(server.requestCount(), 1);
    }

    // A list that cannot be read says so and keeps the rows shown (the
    // last test: the route stays).
    void unreadableList()
    {
        auto [host, p] = page();
        const QStringList before = rows(p->list());
        QVERIFY(!before.isEmpty());
        server.on("GET", "patient-groups", Reply::raw("<html>Anmeldung</html>", "text/html"));
        QSignalSpy loaded(p, &PatientGroupsSettingsUI::groups_loaded);
        p->load_groups();
        // groups_loaded is also emitted when a read fails, which is why the same spy serves both
        // the bad and the good reads.
        QVERIFY(loaded.wait(5000));
        QCOMPARE(rows(p->list()), before);
        QCOMPARE(p->load_status()->text(), QString("Unerwartete Antwort des Servers."));
        QVERIFY(!p->load_status()->isHidden());

        // Valid JSON this time, but an object instead of a list, which must be refused with the
        // same text.
        server.on("GET", "patient-groups", Reply::json(QJsonObject{{"detail", "kaputt"}}));
        p->load_groups();
        QVERIFY(loaded.wait(5000));
        QCOMPARE(p->load_status()->text(), QString("Unerwartete Antwort des Servers."));

        // "Erneut laden" reads again, and the reason goes with a good read.
        QVERIFY(p->load_slot()->retry_button()->isVisibleTo(p));
        serve();
        p->load_slot()->retry_button()->click();
        QVERIFY(loaded.wait(5000));
        QCOMPARE(p->load_slot()->state(), LoadSlot::State::Done);
        QVERIFY(p->load_slot()->isHidden());
        QCOMPARE(rows(p->list()), before);
    }
};

QTEST_MAIN(TestPatientGroups)
#include "test_patient_groups.moc"
