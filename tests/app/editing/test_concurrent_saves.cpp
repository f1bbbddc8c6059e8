// The editing windows beside a colleague at another workstation who saves
// the same record between opening and saving: another field changed there
// stays; the same field brings the question, and each answer does what it
// says.
#include "administration/practice_pages/practice_pages.h"
#include "archive/inbox/metadata_sidebar.h"
#include "communication/contacts/contact_dialog.h"
#include "core/edit/record_edit.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/worker_keeper.h"
#include "forms/editor/form_editor.h"
#include "organisation/booking/appointment_dialog.h"
#include "organisation/booking/calendar_access.h"
#include "organisation/calendar/calendar_writer.h"
#include "patient/window/edit_patient.h"
#include "tests/support/fake_settings_host.h"
#include "tests/support/fakeserver.h"
#include "tests/support/record_store.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::RecordStore;
using quendal::test::Reply;

Q_DECLARE_METATYPE(quendal::test::Reply)

namespace {

// One editing window as the user meets it.
struct Window {
    virtual ~Window() = default;
    virtual void type(const QString& field, const QString& value) = 0;
    virtual QString shown(const QString& field) const = 0;
    virtual void save() = 0; // returns when the save has ended
};

struct Contact : Window {
    ContactDialog dialog;
    explicit Contact(const QJsonObject& r) : dialog(nullptr, r) { dialog.show(); }
    void type(const QString& f, const QString& v) override { qobject_cast<QLineEdit*>(dialog.field(f))->setText(v); }
    QString shown(const QString& f) const override { return qobject_cast<QLineEdit*>(dialog.field(f))->text(); }
    void save() override
    {
        dialog.save_button()->click();
        QVERIFY(QTest::qWaitFor([this] { return !dialog.busy(); }, 10000));
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10)));
        QCoreApplication::processEvents();
    }
};

struct MasterData : Window {
    EditPatient dialog;
    explicit MasterData(const QJsonObject& r) : dialog("42", nullptr, r) { dialog.show(); }
    void type(const QString& f, const QString& v) override { dialog.line(f)->setText(v); }
    QString shown(const QString& f) const override { return dialog.line(f)->text(); }
    void save() override { dialog.save(); }
};

// The form editor sends the whole definition: its changes on the stored one.
struct FormEditor : Window {
    forms::FormEditorWindow editor;
    explicit FormEditor(const QJsonObject& r) : editor(nullptr, r, {}, r.value("id"), true) {}
    void type(const QString& f, const QString& v) override
    {
        if (f == "title")
            editor.title_input->setText(v);
        else
            editor.description_input->setPlainText(v);
    }
    QString shown(const QString& f) const override
    {
        return f == "title" ? editor.title_input->text() : editor.description_input->toPlainText();
    }
    void save() override { editor.save_form(); }
};

// A settings page ("Praxis", "User") in the settings dialog: read when
// built, saved on a worker.
template <class Page>
struct SettingsPage : Window {
    test::FakeSettingsHost host;
    Page* page = nullptr;
    explicit SettingsPage(const QJsonObject&)
    {
        page = new Page(&host, test::FakeSettingsHost::page_args());
        [this] { QTRY_VERIFY_WITH_TIMEOUT(page->loaded(), 10000); }();
    }
    void type(const QString& f, const QString& v) override { page->field(f)->setText(v); }
    QString shown(const QString& f) const override { return page->field(f)->text(); }
    void save() override
    {
        QSignalSpy done(page, &Page::save_finished);
        if constexpr (std::is_same_v<Page, PracticeSettingsPage>)
            page->praxisupdate();
        else
            page->usersubmit();
        QVERIFY(!done.isEmpty() || done.wait(10000));
    }
};

class NoCalendar : public booking::CalendarAccess {
public:
    QJsonObject calendar_settings() const override { return {}; }
    QJsonArray users_list() const override { return {}; }
    bool save_appointment(const QJsonObject&) override { return false; }
};

// The calendar opens the dialog, saves through its writer, and opens it again
// on the server's entry after "Neu laden".
struct Appointment : Window {
    QWidget tab;
    NoCalendar calendar;
    calendar::CalendarWriter writer{&tab, nullptr, {}};
    edit::RecordEdit edit;
    std::unique_ptr<booking::AppointmentDialog> dialog;
    QJsonValue id;
    explicit Appointment(const QJsonObject& r) : id(r.value("id")) { open(r); }
    void open(const QJsonObject& r)
    {
        booking::AppointmentPreset p;
        p.appointment = r;
        dialog = std::make_unique<booking::AppointmentDialog>(&tab, p, &calendar);
        edit.open(r, dialog->get_data());
    }
    void type(const QString& f, const QString& v) override
    {
        if (f == "title")
            dialog->title_field()->setText(v);
        else
            dialog->description_field()->setPlainText(v);
    }
    QString shown(const QString& f) const override
    {
        return f == "title" ? dialog->title_field()->text() : dialog->description_field()->toPlainText();
    }
    void save() override
    {
        const edit::Outcome out = writer.save_changes(edit, id, dialog->get_data());
        if (out.result == edit::Result::Reload)
            open(out.record);
    }
};

// The document viewer's sidebar: it saves its remarks beside the diagnosis.
struct Sidebar : Window {
    std::unique_ptr<SidebarScrollArea> bar;
    explicit Sidebar(const QJsonObject& r) : bar(SidebarScrollArea::build(r.value("file").toString(), nullptr)) {}
    QPlainTextEdit* box(const QString& f) const { return f == "desc" ? bar->remarks_field() : bar->diagnose_field(); }
    void type(const QString& f, const QString& v) override
    {
        QVERIFY(bar);
        box(f)->setPlainText(v);
    }
    QString shown(const QString& f) const override { return bar ? box(f)->toPlainText() : QString(); }
    void save() override
    {
        if (bar)
            bar->save(false);
    }
};

struct Case {
    std::function<std::unique_ptr<Window>(const QJsonObject&)> make;
    QJsonObject record;
    QString read, write;
    std::function<QJsonValue(const QJsonObject&)> answer;
    QString mine, other; // the field this window changes, another one
};

Case case_for(const QString& window)
{
    if (window == "contact")
        return {[](const QJsonObject& r) { return std::make_unique<Contact>(r); },
                {{"id", 12}, {"name", "Berg"}, {"prename", "Eva"}, {"phone", "0761 1"}, {"desc", "Labor"}},
                "cont/12", "contact/12", {}, "prename", "phone"};
    if (window == "master data")
        return {[](const QJsonObject& r) { return std::make_unique<MasterData>(r); },
                {{"patnum", 42}, {"name", "Muster"}, {"prename", "Erika"}, {"phone", "0761 1"}, {"rating", 3}},
                "patientnum/42", "patient/42", {}, "prename", "phone"};
    if (window == "practice page")
        return {[](const QJsonObject& r) { return std::make_unique<SettingsPage<PracticeSettingsPage>>(r); },
                {{"id", 1}, {"name", "Praxis am Markt"}, {"street", "Markt 1"}, {"phone", "0761 1"}},
                "settings/praxis/1", "settings/praxis/1", {}, "name", "phone"};
    if (window == "user page") // the logged-in "weber" edits the own account
        return {[](const QJsonObject& r) { return std::make_unique<SettingsPage<UserSettingsPage>>(r); },
                {{"id", 1}, {"username", "weber"}, {"prename", "Eva"}, {"name", "Weber"}, {"phone", "0761 1"}, {"role", "arzt"}},
                "username/weber", "username/1", {}, "prename", "phone"};
    if (window == "form editor")
        return {[](const QJsonObject& r) { return std::make_unique<FormEditor>(r); },
                {{"id", 5}, {"title", "Anamnese"}, {"description", "Erwachsene"}, {"fields", QJsonArray()}},
                "forms/5", "forms/5", {}, "title", "description"};
    if (window == "sidebar")
        return {[](const QJsonObject& r) { return std::make_unique<Sidebar>(r); },
                {{"file", "brief.pdf"}, {"date", "2024-03-05"}, {"source", "FAX"}, {"sender", "von"},
                 {"client", "Labor Süd"}, {"patnum", QJsonValue()}, {"diagnose", "Anämie"}, {"desc", "erste"},
                 {"keywords", QJsonArray{"Blut"}}, {"checked", false}},
                "fileinfo/brief.pdf", "patfile/brief.pdf", {}, "desc", "diagnose"};
    return {[](const QJsonObject& r) { return std::make_unique<Appointment>(r); },
            {{"id", 6}, {"title", "Kontrolle"}, {"description", "nüchtern"}, {"user", "weber"},
             {"start_date", "2026-12-17T09:00:00"}, {"end_date", "2026-12-17T09:30:00"}},
            "calendar/appointments/", "calendar/appointments/6",
            [](const QJsonObject& r) { return QJsonValue(QJsonArray{r}); }, "title", "description"};
}

} // namespace

class TestConcurrentSaves : public QObject {
    Q_OBJECT

    FakeServer server;
    QList<msg::Request> asked;
    QMessageBox::StandardButton answer = QMessageBox::Cancel;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        set_secret_store(std::make_shared<MemorySecretStore>());
        msg::set_hook([this](const msg::Request& r) {
            asked.append(r);
            return answer;
        });
    }
    void cleanupTestCase() { msg::set_hook({}); }

    void init()
    {
        config::reset_for_tests();
        servcon::invalidate_cache();
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
        config::set_user({{"id", 1}, {"username", "weber"}, {"role", "arzt"}});
        server.resetRoutes();
        server.clearLog();
        asked.clear();
    }

    void second_writer_data()
    {
        QTest::addColumn<QString>("window");
        QTest::addColumn<bool>("same_field");
        QTest::addColumn<int>("answer");
        for (const char* w : {"contact", "master data", "appointment", "form editor", "sidebar", "practice page", "user page"}) {
            QTest::addRow("%s: another field", w) << w << false << int(QMessageBox::NoButton);
            QTest::addRow("%s: same field, Speichern", w) << w << true << int(QMessageBox::Save);
            QTest::addRow("%s: same field, Neu laden", w) << w << true << int(QMessageBox::Reset);
            QTest::addRow("%s: same field, Abbrechen", w) << w << true << int(QMessageBox::Cancel);
        }
    }

    void second_writer()
    {
        QFETCH(QString, window);
        QFETCH(bool, same_field);
        QFETCH(int, answer);
        this->answer = QMessageBox::StandardButton(answer);
        const Case c = case_for(window);
        RecordStore store(server, c.record, c.read, c.write, c.answer);
        const std::unique_ptr<Window> w = c.make(c.record);

        // The colleague saves first, then this window.
        store.change(same_field ? c.mine : c.other, "Kollege");
        w->type(c.mine, "Ich");
        w->save();

        const QJsonObject on_server = store.record();
        if (!same_field) {
            QVERIFY(asked.isEmpty());
            QCOMPARE(on_server.value(c.mine).toString(), QString("Ich"));
            QCOMPARE(on_server.value(c.other).toString(), QString("Kollege"));
            // The colleague's field goes back never with its old value.
            QVERIFY(!store.last_body().contains(c.other) || store.last_body().value(c.other) == QJsonValue("Kollege"));
            return;
        }
        QCOMPARE(asked.size(), 1);
        QVERIFY2(asked[0].text.startsWith("Dieser Eintrag wurde inzwischen an einem anderen Arbeitsplatz geändert ("),
                 qPrintable(asked[0].text));
        QVERIFY(asked[0].informative.contains("Ich")); // the unsaved input is listed
        switch (answer) {
        case QMessageBox::Save:
            QCOMPARE(on_server.value(c.mine).toString(), QString("Ich"));
            break;
        case QMessageBox::Reset:
            QCOMPARE(store.writes(), 0);
            QCOMPARE(w->shown(c.mine), QString("Kollege")); // the server's record is shown
            break;
        default:
            QCOMPARE(store.writes(), 0);
            QCOMPARE(w->shown(c.mine), QString("Ich")); // the input stays
        }
    }

    // A record deleted meanwhile: said so, nothing written, the input stays.
    void deleted_meanwhile_data()
    {
        QTest::addColumn<QString>("window");
        for (const char* w : {"contact", "master data", "appointment", "form editor", "sidebar", "practice page", "user page"})
            QTest::newRow(w) << w;
    }
    void deleted_meanwhile()
    {
        QFETCH(QString, window);
        const Case c = case_for(window);
        RecordStore store(server, c.record, c.read, c.write, c.answer);
        const std::unique_ptr<Window> w = c.make(c.record);
        store.remove();
        w->type(c.mine, "Ich");
        w->save();
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked[0].text, edit::deleted_text());
        QCOMPARE(store.writes(), 0);
        QCOMPARE(w->shown(c.mine), QString("Ich"));
    }

    // A write that did not reach the server: the window says why and keeps
    // what was typed; the record stays as it was.
    void failed_write_keeps_input_data()
    {
        QTest::addColumn<QString>("window");
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<QString>("said");
        QTest::newRow("sidebar: proxy page") << "sidebar" << Reply::raw("<html>Anmeldung</html>", "text/html")
                                             << "Das Dokument konnte nicht gespeichert werden.\nUnerwartete Antwort des Servers.";
        QTest::newRow("sidebar: server error") << "sidebar" << Reply::error(500, "Datenbank nicht erreichbar")
                                               << "Das Dokument konnte nicht gespeichert werden.\nDatenbank nicht erreichbar";
        QTest::newRow("sidebar: no answer") << "sidebar" << Reply::dropConnection()
                                            << "Das Dokument konnte nicht gespeichert werden.\nDer Kalvoria-Server ist nicht erreichbar.";
    }
    void failed_write_keeps_input()
    {
        QFETCH(QString, window);
        QFETCH(Reply, reply);
        QFETCH(QString, said);
        const Case c = case_for(window);
        RecordStore store(server, c.record, c.read, c.write, c.answer);
        server.on("PATCH", c.write, reply);
        const std::unique_ptr<Window> w = c.make(c.record);
        w->type(c.mine, "Ich");
        w->save();
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked[0].text, said);
        QCOMPARE(store.record(), c.record);
        QCOMPARE(w->shown(c.mine), QString("Ich"));
        // Once the server answers again, the same input is saved.
        server.resetRoutes();
        RecordStore back(server, c.record, c.read, c.write, c.answer);
        w->save();
        QCOMPARE(asked.size(), 1);
        QCOMPARE(back.record().value(c.mine).toString(), QString("Ich"));
    }
};

QTEST_MAIN(TestConcurrentSaves)
#include "test_concurrent_saves.moc"
