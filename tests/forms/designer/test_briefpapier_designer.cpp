/*
 * Tests the letterhead designer dialog and the server calls behind it against a fake server that
 * the test object starts itself. A dialog test registers the server's replies, builds the dialog,
 * waits until laedt() is false, works its widgets and methods, and then compares widgets, recorded
 * messages and recorded requests. Message boxes, file pickers and modal dialogs are answered by
 * hooks that are installed once and read member fields, so a test steers them by setting those
 * fields beforehand. init() gives each test a new home folder, empty caches and empty records, and
 * cleanup() waits for background work so that no late result reaches the next test.
 */
#include "core/clock.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/ui/dialogs.h"
#include "core/worker_keeper.h"
#include "forms/designer/briefpapier_designer.h"
#include "core/edit/record_edit.h"
#include "forms/designer/letterhead_ai.h"
#include "forms/letterhead/briefpapier.h"
#include "tests/support/fakeserver.h"
#include "tests/support/record_store.h"
#include "tests/support/unanswered_write.h"
#include "tests/support/screen_fit.h"
#include "core/shell/mainwindow.h"
#include "forms/print/druck.h"

#include <QTabBar>
#include <QTextDocument>

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPrinter>
#include <QProgressBar>
#include <QSpinBox>
#include <QTextTable>
#include <QProcess>
#include <QRegularExpression>
#include <QTabWidget>
#include <QApplication>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextCursor>
#include <QTest>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

// Lets a list of replies be a test data column, as failures_data() needs. The macro has to stand
// outside any namespace and before the type is first used as a meta type.
Q_DECLARE_METATYPE(QList<quendal::test::Reply>)

namespace bp = quendal::briefpapier;

namespace {

// A constant at namespace scope is initialised before main() runs, so the screen size is chosen
// before the QApplication exists. opensFittingOnASmallScreen() checks the result before it relies
// on it.
const bool kScreen = quendal::test::use_screen(1366, 768);

// Returns what the program writes to standard output, or an empty string if it cannot start, takes
// longer than 30 seconds or exits with an error code. Callers need no error path of their own: a
// missing tool shows up as missing text and fails their comparison.
QString run(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    // waitForFinished() also returns false when the program did not start at all, so the exit code
    // is read only after a real end.
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        return QString();
    return QString::fromUtf8(p.readAllStandardOutput());
}

// Widths of the images in a document, in order.
QList<double> image_widths(QTextDocument* doc, QStringList* names = nullptr)
{
    QList<double> out;
    // The blocks of table cells belong to the same chain as the other blocks, so an image placed
    // in a table is found too.
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat f = it.fragment().charFormat();
            if (f.isImageFormat()) {
                // This is the width the image is shown at, taken from its format. The pixels
                // stored in the image may be more: a picture shown 200 wide can hold 600.
                out << f.toImageFormat().width();
                if (names)
                    *names << f.toImageFormat().name();
            }
        }
    return out;
}

// Builds one design in the shape the design route returns. The follow-up header and the colour are
// fixed, so tests tell designs apart by name, header and footer; an empty name is used to reach
// the list's substitute name.
QJsonObject design(const QString& name, const QString& header, const QString& footer)
{
    return QJsonObject{{"name", name},
                       {"header_html", header},
                       {"footer_html", footer},
                       {"followup_html", "<p>Folge</p>"},
                       {"accent_color", "#123456"}};
}

} // namespace

// The private slots are the tests, and a slot ending in _data supplies the rows for the slot of
// the same name. The hooks capture this object, so they must be taken off before it goes away,
// which cleanupTestCase() does.
class TestBriefpapierDesigner : public QObject {
    Q_OBJECT
    FakeServer server;
    // Held by pointer so that init() can put a new folder in its place; the old folder and its
    // files are removed with the old object.
    std::unique_ptr<QTemporaryDir> home;
    // The requests that reached the message hook, in order, so last() is the newest one. It is
    // filled whatever the kind of message.
    QList<msg::Request> messages;
    // The reply to questions only; other messages get Ok. A test may change it between two steps,
    // as the hook reads it at the moment of asking.
    QMessageBox::StandardButton answer = QMessageBox::Yes;
    // The paths the file picker hands back. Empty, as init() leaves it, means that no file was
    // picked.
    QStringList file_answer;
    QList<dialogs::FileRequest> file_requests;
    // Stands in for running a modal dialog and returns its result code. While it is empty, a modal
    // dialog counts as rejected.
    std::function<int(QDialog*)> modal;
    // Counts how often the handler for a refused login was called; failures() compares it with the
    // expected number for the row.
    int road_calls = 0;

    QString image_file(int width, const QString& name = "bild.png")
    {
        // The height is half the width, so 400 gives a 400 x 200 picture. The file name matters as
        // well, because the dialog shows it beside the logo.
        QImage img(width, width / 2, QImage::Format_ARGB32);
        img.fill(Qt::blue);
        const QString path = home->filePath(name);
        img.save(path);
        return path;
    }

    QStringList texts(msg::Kind kind) const
    {
        // Collects the texts of one kind in order. Comparing the whole list with an expected one
        // shows both that the message came and that no other of its kind did.
        QStringList out;
        for (const auto& m : messages)
            if (m.kind == kind)
                out << m.text;
        return out;
    }

    int questions() const { return texts(msg::Kind::Question).size(); }

    void no_letterhead()
    {
        // A 404 on reading, together with the new home folder, makes the designer start empty.
        // Tests that need a particular answer to a save register their own PUT route instead.
        server.on("GET", "letterhead", Reply::error(404, "Not Found"));
        server.on("PUT", "letterhead", Reply::error(404, "Not Found"));
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Registers the list type at run time before a data function asks for a column of it.
        qRegisterMetaType<QList<Reply>>();
        QVERIFY(server.start());
        set_secret_store(std::make_shared<MemorySecretStore>());
        // Reports a renewed login without changing the token, so the caller tries its request
        // again. In the "401 then 200" row the second try succeeds after exactly one call here.
        servcon::set_unauthorized_handler([this] {
            ++road_calls;
            return servcon::AuthResult::Renewed;
        });
        // Records first and answers afterwards, so a question is in the list even when its answer
        // makes the dialog close.
        msg::set_hook([this](const msg::Request& r) {
            messages << r;
            return r.kind == msg::Kind::Question ? answer : QMessageBox::Ok;
        });
        dialogs::set_file_hook([this](QWidget*, const dialogs::FileRequest& r) {
            file_requests << r;
            return file_answer;
        });
        // Looks at modal on each call, so a test can set it after the dialog under test has been
        // built.
        dialogs::set_modal_hook([this](QDialog* d) { return modal ? modal(d) : int(QDialog::Rejected); });
    }

    void cleanupTestCase()
    {
        // Work still running could end in a message or a dialog, so it has to finish while the
        // hooks are in place. Only then are they removed.
        WorkerKeeper::instance().wait_idle(std::chrono::seconds(10));
        servcon::set_unauthorized_handler({});
        msg::set_hook({});
        dialogs::set_file_hook({});
        dialogs::set_modal_hook({});
        dialogs::set_color_hook({});
    }

    // The order matters. The home folder comes first, since the settings and the letterhead kept
    // on this computer have to land in it; then the settings are reset, and only after that are
    // the server address and token entered, or the reset would drop them again.
    void init()
    {
        home = std::make_unique<QTemporaryDir>();
        qputenv("HOME", home->path().toLocal8Bit());
        config::reset_for_tests();
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
        servcon::invalidate_cache();
        // Without this, a letterhead read in an earlier test could be served from memory and the
        // routes of the present test would not be asked.
        bp::cache_leeren();
        server.resetRoutes();
        server.clearLog();
        messages.clear();
        file_requests.clear();
        file_answer.clear();
        answer = QMessageBox::Yes;
        modal = nullptr;
        road_calls = 0;
    }

    // Waits for the workers and then runs the event loop once, so results they have queued are
    // delivered while the members still belong to this test. The overrides go last, because a
    // worker may still be using a shortened time limit until it is done.
    void cleanup()
    {
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10)));
        QCoreApplication::processEvents();
        clear_interval_overrides();
    }

    // ------------------------------------------------------------ loading, templates

    void emptyLetterheadThenTemplates()
    {
        no_letterhead();
        BriefpapierDesignerDialog dlg;
        // The dialog loads in the background from its construction on. The macro keeps the event
        // loop running while it waits, and the event loop is what delivers the result.
        QTRY_VERIFY_WITH_TIMEOUT(!dlg.laedt(), 10000);
        // The three editors are 0 for the header, 1 for the footer and 2 for the header of the
        // follow-up pages. The tabs have the same order.
        for (int i = 0; i < 3; ++i)
            QVERIFY(dlg.editor(i)->toPlainText().isEmpty());
        QCOMPARE(dlg.quelle->text(), QString("Noch kein Briefpapier – Vorlage wählen oder mit KI beginnen"));
        QVERIFY(dlg.credit->isChecked());
        QVERIFY(!dlg.geaendert());
        QCOMPARE(dlg.vorlagen_liste->count(), 6);

        // nothing selected
        dlg.vorlagen_liste->setCurrentRow(-1);
        // The list opens with row 0 current, so the row has to be taken away first to reach the
        // message about a missing choice.
        dlg.vorlage_uebernehmen();
        QCOMPARE(texts(msg::Kind::Information), QStringList{"Bitte zuerst eine Vorlage in der Liste wählen."});

        // an empty letterhead takes the template without a question
        dlg.vorlagen_liste->setCurrentRow(0);
        // Moves away from the first tab, so that the check for index 0 below shows that taking a
        // template switches back to it.
        dlg.tabs->setCurrentIndex(2);
        dlg.vorlage_uebernehmen();
        QCOMPARE(questions(), 0);
        QCOMPARE(dlg.tabs->currentIndex(), 0);
        QVERIFY(dlg.geaendert());
        QVERIFY(!dlg.editor(0)->toPlainText().isEmpty());
        QVERIFY(!dlg.editor(1)->toPlainText().isEmpty());

        // after an edit the question comes; No keeps everything
        dlg.editor(0)->textCursor().insertText("Eigene Zeile");
        // The snapshot holds the record as it would be saved, so the comparison after No covers
        // all parts and not just the header that was edited.
        const QJsonObject before = dlg.daten();
        answer = QMessageBox::No;
        dlg.vorlagen_liste->setCurrentRow(3);
        dlg.vorlage_uebernehmen();
        QCOMPARE(texts(msg::Kind::Question),
                 QStringList{"Das aktuelle Briefpapier wird durch die Vorlage ersetzt. Fortfahren?"});
        QCOMPARE(dlg.daten(), before);
        answer = QMessageBox::Yes;
        // Row 3 is still current after the refusal, so the same template is now taken with Yes,
        // and the inserted line has to be gone.
        dlg.vorlage_uebernehmen();
        QVERIFY(!dlg.editor(0)->toPlainText().contains("Eigene Zeile"));
    }

    // The template the opened list highlights is the one taken.
    void openedListTakesTheHighlightedTemplate()
    {
        no_letterhead();
        BriefpapierDesignerDialog dlg;
        QTRY_VERIFY_WITH_TIMEOUT(!dlg.laedt(), 10000);
        dlg.show();
        QCOMPARE(dlg.vorlagen_liste->currentRow(), 0);
        // In Qt the current row and the selected row are separate things. A row that is current
        // but not selected would not be highlighted, so both are checked.
        QVERIFY(dlg.vorlagen_liste->currentItem()->isSelected());
        dlg.vorlage_uebernehmen();
        // No information message means that the row highlighted on opening counted as a choice,
        // without a click.
        QCOMPARE(texts(msg::Kind::Information), QStringList{});
        QVERIFY(!dlg.editor(0)->toPlainText().isEmpty());
    }

    void loadedSourceLine_data()
    {
        QTest::addColumn<bool>("server_has");
        QTest::addColumn<QString>("line");
        QTest::newRow("server") << true << "Geladen: Briefpapier der Praxis (Server)";
        QTest::newRow("local") << false << "Geladen: Briefpapier von diesem Rechner (noch nicht auf dem Server)";
    }

    void loadedSourceLine()
    {
        QFETCH(bool, server_has);
        QFETCH(QString, line);
        // Starts from the empty record so that all keys are there. The credit is switched off
        // because an empty letterhead has it on: finding the box unchecked proves that the value
        // came from the loaded record.
        QJsonObject rec = bp::leer();
        rec.insert("header_html", "<p>Praxis Kern</p>");
        rec.insert("footer_html", "<p>Fuß</p>");
        rec.insert("show_kalvoria_credit", false);
        if (server_has) {
            server.on("GET", "letterhead", Reply::json(rec));
        } else {
            server.on("GET", "letterhead", Reply::error(404, "x"));
            // The server answers 404 and the record lies only on this computer. It must be stored
            // before the dialog is built, since loading begins in the constructor.
            QVERIFY(bp::lokal_speichern(rec));
        }
        BriefpapierDesignerDialog dlg;
        QTRY_VERIFY_WITH_TIMEOUT(!dlg.laedt(), 10000);
        QCOMPARE(dlg.quelle->text(), line);
        QCOMPARE(dlg.editor(0)->toPlainText(), QString("Praxis Kern"));
        QCOMPARE(dlg.editor(1)->toPlainText(), QString("Fuß"));
        QVERIFY(!dlg.credit->isChecked());
        QVERIFY(!dlg.geaendert());
        // Loading sets the editors and the box without counting as a change; a toggle of the box
        // alone must count as one.
        dlg.credit->setChecked(true);
        QVERIFY(dlg.geaendert());
    }

    // ------------------------------------------------------------ on screen as on paper

    // Each paper's text area lies where the print puts the text: 25 mm from
    // the left, the body's width, and the part's distance from the top.
    void paperTextLiesWhereItPrints()
    {
        no_letterhead();
        BriefpapierDesignerDialog dlg;
        QTRY_VERIFY_WITH_TIMEOUT(!dlg.laedt(), 10000);
        dlg.show();
        // The editors' geometry is only final once the window has been laid out and shown, so
        // measuring earlier would give provisional values.
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        QCoreApplication::processEvents();

        QTemporaryDir out;
        QPrinter printer(QPrinter::HighResolution);
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(out.filePath("probe.pdf"));
        QTextDocument letter;
        // Asks the printing code for its layout on a high resolution PDF printer and takes that as
        // the reference. The results are in the printer's units, and print.mm() turns them into
        // millimetres for the comparison.
        const bp::DruckFlaeche print = bp::druck_flaeche(letter, printer, QJsonObject());
        const double tops[3] = {print.mm(print.oben), 6, 7}; // header: the body's top; footer and follow-up header: their distances
        for (int i = 0; i < 3; ++i) {
            PapierEditor* ed = dlg.editor(i);
            const QRect text = ed->text_rect();
            // Millimetres per screen pixel. At 96 dpi this is about 0.265 mm, so the tolerance of
            // 0.5 mm below allows for not quite two pixels of rounding.
            const double mm = 25.4 / ed->logicalDpiX();
            const QString which = dlg.tabs->tabText(i);
            QVERIFY2(std::abs(text.left() * mm - print.mm(print.links)) < 0.5, qPrintable(which));
            QVERIFY2(std::abs(text.width() * mm - print.mm(print.koerper_breite)) < 0.5, qPrintable(which));
            QVERIFY2(std::abs(text.top() * mm - tops[i]) < 0.5, qPrintable(which));
            // The text has to wrap at the width of the text area. With any other width, lines
            // would break elsewhere on screen than on paper.
            QCOMPARE(ed->lineWrapColumnOrWidth(), text.width());
            QVERIFY(std::abs(ed->width() * mm - print.mm(print.breite)) < 0.5);
        }
        // The footer's lines end at the right margin as printed.
        QVERIFY(std::abs(print.mm(print.rechts) - bp::RAND_RECHTS_MM) < 0.1);
    }

    // Over the main window (whose sheet sizes the main tabs) on 1366 x 768:
    // the window fits, the tabs read whole, each template shows its name above
    // its description.
    void opensFittingOnASmallScreen()
    {
        QVERIFY(kScreen);
        no_letterhead();
        QWidget main_window;
        // A style sheet also applies to the children of the widget it is set on, dialogs included.
        // The designer therefore gets the main window's tab rules through its parent, as it does
        // in the program.
        main_window.setStyleSheet(MainWindow::main_tab_rules());
        // Created on the heap with a parent: a failed check returns early, and then the parent
        // deletes the dialog. On the normal path it is deleted at the end.
        auto* dlg = new BriefpapierDesignerDialog(&main_window);
        QTRY_VERIFY_WITH_TIMEOUT(!dlg->laedt(), 10000);
        dlg->show();
        QVERIFY(QTest::qWaitForWindowExposed(dlg));
        QCoreApplication::processEvents();
        // A second round, because handling a layout event can post further ones that the first
        // round does not reach.
        QCoreApplication::processEvents();
        QVERIFY(dlg->width() <= quendal::test::screen_size().width() && dlg->height() <= quendal::test::screen_size().height());
        quendal::test::picture(dlg, "briefpapier-designer");

        QTabBar* bar = dlg->tabs->tabBar();
        for (int i = 0; i < bar->count(); ++i) {
            const QRect r = bar->tabRect(i);
            // A tab outside the bar's rectangle could only be reached by scrolling.
            QVERIFY2(bar->rect().contains(r), qPrintable(bar->tabText(i)));
            QFont bold = bar->font();
            // Measures the name in bold, which normally takes more room than regular type, so the
            // name still fits if a tab is drawn bold.
            bold.setBold(true);
            QVERIFY2(QFontMetrics(bold).horizontalAdvance(bar->tabText(i)) <= r.width(), qPrintable(bar->tabText(i)));
        }

        QListWidget* list = dlg->vorlagen_liste;
        QCOMPARE(list->count(), 6);
        QRect before;
        for (int i = 0; i < list->count(); ++i) {
            QListWidgetItem* item = list->item(i);
            const QRect rect = list->visualItemRect(item);
            // Each row must begin below the end of the row before it; equal or smaller values
            // would mean that two templates overlap.
            if (i > 0)
                QVERIFY(rect.top() > before.bottom());
            before = rect;
            QWidget* row = list->itemWidget(item);
            QVERIFY(row);
            auto* name = row->findChild<QLabel*>("vorlage_name");
            auto* text = row->findChild<QLabel*>("vorlage_beschreibung");
            // The row number is also the index into the list of templates, so this fails if the
            // dialog shows them in another order. Only the name and description are compared, so
            // practice data and logo can stay empty.
            const QJsonObject v = bp::vorlagen(QJsonObject(), QString()).at(i).toObject();
            QCOMPARE(quendal::test::fit_problem(name, v.value("name").toString()), QString());
            QCOMPARE(text->text(), v.value("beschreibung").toString());
            QCOMPARE(quendal::test::fit_problem(text), QString());
            QVERIFY(name->geometry().bottom() < text->geometry().top());
            // The item's rectangle is in viewport coordinates, so the row widget's corner is
            // mapped into them before the two are compared.
            QVERIFY(rect.contains(QRect(row->mapTo(list->viewport(), QPoint(0, 0)), row->size())));
        }
        delete dlg;
    }

    // ------------------------------------------------------------ logo and images

    void logoRebuildsTemplates()
    {
        no_letterhead();
        BriefpapierDesignerDialog dlg;
        QTRY_VERIFY_WITH_TIMEOUT(!dlg.laedt(), 10000);
        QCOMPARE(dlg.logo_label->text(), QString("kein Logo"));
        file_answer = {image_file(400, "praxislogo.png")};
        dlg.logo_waehlen();
        QCOMPARE(file_requests.last().title, QString("Logo auswählen"));
        QCOMPARE(dlg.logo_label->text(), QString("praxislogo.png"));
        QCOMPARE(dlg.status->text(), QString("Logo gewählt – es wird in Vorlagen und KI-Entwürfe eingesetzt."));
        QVERIFY(dlg.logo().startsWith("data:image/png;base64,"));
        // Choosing a logo builds the templates anew. Still six entries means that the old ones
        // were replaced and not added to.
        QCOMPARE(dlg.vorlagen_liste->count(), 6);
        dlg.vorlagen_liste->setCurrentRow(0);
        dlg.vorlage_uebernehmen();
        QStringList names;
        // Exactly one image is expected, shown 150 wide although the file is 400 wide. Its name in
        // the document is the data URI itself, which lets the next line compare it with the logo.
        QCOMPARE(image_widths(dlg.editor(0)->document(), &names), QList<double>{150});
        QCOMPARE(names.first(), dlg.logo());

        // an unreadable picture warns and keeps the logo
        QFile bad(home->filePath("kaputt.png"));
        QVERIFY(bad.open(QIODevice::WriteOnly));
        // The file has a picture's suffix but holds plain text, so the failure comes from reading
        // the content and not from the choice of file.
        bad.write("kein Bild");
        bad.close();
        file_answer = {bad.fileName()};
        dlg.logo_waehlen();
        QCOMPARE(messages.last().title, QString("Logo"));
        QCOMPARE(messages.last().text, QString("Das Bild konnte nicht gelesen werden."));
        QCOMPARE(dlg.logo_label->text(), QString("praxislogo.png"));
    }

    void insertedImages_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<double>("shown");
        QTest::addColumn<int>("stored");
        // A picture 120 wide is stored and shown as it is. One 900 wide is stored at 600 and shown
        // at 200, which leaves three stored pixels for each one shown across.
        QTest::newRow("small") << 120 << 120.0 << 120;
        QTest::newRow("wide") << 900 << 200.0 << 600;
    }

    void insertedImages()
    {
        QFETCH(int, width);
        QFETCH(double, shown);
        QFETCH(int, stored);
        no_letterhead();
        BriefpapierDesignerDialog dlg;
        QTRY_VERIFY_WITH_TIMEOUT(!dlg.laedt(), 10000);
        // The image goes into the part whose tab is open, so the footer is brought to the front
        // first.
        dlg.tabs->setCurrentIndex(1);
        file_answer = {image_file(width, "stempel.png")};
        dlg.bild_einfuegen();
        QCOMPARE(file_requests.last().title, QString("Bild auswählen"));
        QStringList names;
        QCOMPARE(image_widths(dlg.editor(1)->document(), &names), QList<double>{shown});
        // Decodes the picture from the URI in the document to get the stored width, which the
        // format's width does not tell.
        QCOMPARE(bp::data_uri_zu_bild(names.first()).width(), stored);
        // the part keeps it as a data URI
        QVERIFY(dlg.daten().value("footer_html").toString().contains("data:image/png;base64,"));
        // the first image becomes the logo
        QCOMPARE(dlg.logo(), names.first());
        QCOMPARE(dlg.logo_label->text(), QString("stempel.png"));
        // a second one does not
        file_answer = {image_file(50, "zweites.png")};
        dlg.bild_einfuegen();
        QCOMPARE(dlg.logo(), names.first());
        QVERIFY(dlg.geaendert());
    }

    void toolBarFollowsTheCursor()
    {
        no_letterhead();
        BriefpapierDesignerDialog dlg;
        QTRY_VERIFY_WITH_TIMEOUT(!dlg.laedt(), 10000);
        PapierEditor* ed = dlg.editor(0);
        // The text reads "normal fett gross": characters 0 to 5, 7 to 10 and 12 to 16. A cursor
        // takes the format of the character before it, so position 10 reads character 9, a bold
        // one, and position 16 reads character 15, a large one.
        ed->setHtml("<p>normal <b>fett</b> <span style=\"font-size:20pt\">gross</span></p>");
        QTextCursor c = ed->textCursor();
        c.setPosition(10); // inside "fett"
        ed->setTextCursor(c);
        QVERIFY(dlg.aktion("Fett")->isChecked());
        c.setPosition(2);
        ed->setTextCursor(c);
        QVERIFY(!dlg.aktion("Fett")->isChecked());
        c.setPosition(16); // inside "gross"
        ed->setTextCursor(c);
        QCOMPARE(dlg.groesse->value(), 20);
        QVERIFY(ed->toHtml().contains("font-size:20pt")); // shown, not applied

        // italic goes into the selection and into what is typed next
        c.setPosition(0);
        // Selects characters 0 to 5, the word "normal". The probe at position 3 lies inside it,
        // and being a cursor of its own it leaves the editor's selection alone.
        c.setPosition(6, QTextCursor::KeepAnchor);
        ed->setTextCursor(c);
        dlg.aktion("Kursiv")->trigger();
        QTextCursor probe(ed->document());
        probe.setPosition(3);
        QVERIFY(probe.charFormat().fontItalic());

        dlg.aktion("{{SEITE}}")->trigger();
        QVERIFY(ed->toPlainText().contains("{{SEITE}}"));
        dlg.spalten_einfuegen();
        // currentTable() is null unless the cursor is in a table, so this also shows that the
        // cursor was left inside the new columns, ready for typing.
        QVERIFY(ed->textCursor().currentTable());
        QCOMPARE(ed->textCursor().currentTable()->columns(), 2);

        // An invalid colour is what Qt's colour dialog returns when it is cancelled.
        dialogs::set_color_hook([](QWidget*, const QColor&, const QString&) { return QColor(); });
        const QString before = ed->toHtml();
        dlg.linie_einfuegen();
        QCOMPARE(ed->toHtml(), before); // cancelled: nothing inserted
        // init() does not reset the colour hook, so it is taken off here before other tests run.
        dialogs::set_color_hook({});

        dlg.bereich_leeren();
        QVERIFY(ed->toPlainText().isEmpty());
    }

    void whiteTextTurnsBlack()
    {
        no_letterhead();
        BriefpapierDesignerDialog dlg;
        QTRY_VERIFY_WITH_TIMEOUT(!dlg.laedt(), 10000);
        // Goes through html_setzen(), which does more than Qt's setHtml(): white text, which could
        // not be seen on white paper, is turned black, and the cursor is moved to the end.
        dlg.editor(0)->html_setzen("<p style=\"color:#ffffff\">Weiß</p>");
        QTextCursor c(dlg.editor(0)->document());
        c.setPosition(1);
        QCOMPARE(c.charFormat().foreground().color(), QColor(Qt::black));
        // characterCount() includes the closing paragraph mark, so the last cursor position is one
        // less. For "Weiß" the count is 5 and the position 4.
        QCOMPARE(dlg.editor(0)->textCursor().position(), dlg.editor(0)->document()->characterCount() - 1);
    }

    // ------------------------------------------------------------ AI: reading in

    void fromFile()
    {
        no_letterhead();
        server.on("POST", "letterhead/ai/from-file",
                  Reply::json(QJsonObject{{"header_html", "<p>Eingelesen Kopf</p>"},
                                          {"footer_html", "<p>Eingelesen Fuß</p>"},
                                          {"followup_html", "<p>Eingelesen Folge</p>"},
                                          {"logo", false},
                                          {"route", "extern"},
                                          {"note", "<b>Bitte</b> Bankverbindung prüfen."}}));
        BriefpapierDesignerDialog dlg;
        QTRY_VERIFY_WITH_TIMEOUT(!dlg.laedt(), 10000);
        QFile pdf(home->filePath("altes briefpapier.pdf"));
        QVERIFY(pdf.open(QIODevice::WriteOnly));
        pdf.write("%PDF-1.4\n%%EOF\n");
        pdf.close();
        file_answer = {pdf.fileName()};
        dlg.ki_einlesen();
        QCOMPARE(file_requests.last().title, QString("Bisheriges Briefpapier wählen"));
        QVERIFY(dlg.ki_laeuft());
        // The dialog has not been shown, so isVisible() would be false in any case. isVisibleTo()
        // asks whether the bar would be visible if the dialog were.
        QVERIFY(dlg.busy->isVisibleTo(&dlg));
        QCOMPARE(dlg.status->text(), QString("Die KI liest das Briefpapier ein (ca. 10–40 s) …"));
        QTRY_VERIFY(!dlg.ki_laeuft());
        QVERIFY(!dlg.busy->isVisibleTo(&dlg));

        const RecordedRequest req = server.requestsTo("POST", "/letterhead/ai/from-file").last();
        QCOMPARE(req.bearerToken(), QString("tok"));
        const auto* file = req.part("file");
        QVERIFY(file);
        QCOMPARE(file->filename, QString("altes briefpapier.pdf"));
        // The type follows from the file's suffix; unknownTypeAndSecondRequest() covers a suffix
        // that is not known.
        QCOMPARE(file->contentType, QByteArray("application/pdf"));
        QCOMPARE(file->data, QByteArray("%PDF-1.4\n%%EOF\n"));
        QVERIFY(req.part("doctor"));
        QCOMPARE(QString::fromUtf8(req.part("doctor")->data), bp::praxisdaten().value("arzt").toString());

        QCOMPARE(dlg.status->text(), QString("Eingelesen über extern (mittwald), kein Logo gefunden."));
        QCOMPARE(messages.last().title, QString("Hinweis"));
        QCOMPARE(messages.last().text, QString("<b>Bitte</b> Bankverbindung prüfen."));
        // The note comes from the server and contains markup. It has to be shown as plain text, so
        // that the tags appear as characters and are not interpreted.
        QVERIFY(!messages.last().rich_text);
        QCOMPARE(dlg.editor(0)->toPlainText(), QString("Eingelesen Kopf"));
        QCOMPARE(dlg.editor(2)->toPlainText(), QString("Eingelesen Folge"));
    }

    void unknownTypeAndSecondRequest()
    {
        no_letterhead();
        server.on("POST", "letterhead/ai/from-file",
                  Reply::json(QJsonObject{{"header_html", "<p>K</p>"}, {"logo", true}, {"route", "local"}})
                      .withDelay(400));
        BriefpapierDesignerDialog dlg;
        QTRY_VERIFY_WITH_TIMEOUT(!dlg.laedt(), 10000);
        // With text in the header the letterhead is no longer empty, so the arriving result has to
        // ask before it replaces anything.
        dlg.editor(0)->textCursor().insertText("Schon da");
        QFile f(home->filePath("briefpapier.xyzunbekannt"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("x");
        f.close();
        file_answer = {f.fileName()};
        dlg.ki_einlesen();
        QVERIFY(dlg.ki_laeuft());
        const int asked = file_requests.size();
        dlg.ki_einlesen();
        dlg.ki_entwerfen();
        QCOMPARE(texts(msg::Kind::Information),
                 QStringList({"Es läuft bereits eine KI-Anfrage. Bitte kurz warten.",
                              "Es läuft bereits eine KI-Anfrage. Bitte kurz warten."}));
        QCOMPARE(file_requests.size(), asked); // no file dialog for the refused one
        // Can still be set here, since the question about replacing comes only when the reply
        // arrives and not when the request is sent.
        answer = QMessageBox::No;
        QTRY_VERIFY(!dlg.ki_laeuft());
        QCOMPARE(server.requestsTo("POST", "/letterhead/ai/from-file").size(), 1);
        QCOMPARE(server.requestsTo("POST", "/letterhead/ai/from-file").last().part("file")->contentType,
                 QByteArray("application/octet-stream"));
        QCOMPARE(dlg.status->text(), QString("Eingelesen über lokaler KI-Server, Logo übernommen."));
        QCOMPARE(texts(msg::Kind::Question),
                 QStringList{"Das aktuelle Briefpapier wird durch das eingelesene ersetzt. Fortfahren?"});
        QCOMPARE(dlg.editor(0)->toPlainText(), QString("Schon da"));
    }

    // ------------------------------------------------------------ AI: designs

    void designChosen()
    {
        no_letterhead();
        server.on("POST", "letterhead/ai/design",
                  Reply::json(QJsonObject{{"designs", QJsonArray{design("Ruhig", "<p>Kopf A</p>", "<p>Fuß A</p>"),
                                                                 design("", "<p>Kopf B</p>", "<p>Fuß B</p>")}},
                                          {"route", "local"}}));
        BriefpapierDesignerDialog dlg;
        QTRY_VERIFY_WITH_TIMEOUT(!dlg.laedt(), 10000);
        dlg.editor(1)->textCursor().insertText("Alt");
        QStringList names;
        int first_selected = -1;
        // One hook serves both dialogs, which ki_entwerfen() brings up one after the other: first
        // the description, then, once the reply is in, the choice. The casts tell them apart. It
        // captures local variables by reference, and init() removes it before the next test.
        modal = [&](QDialog* d) {
            if (auto* e = qobject_cast<EntwurfsDialog*>(d)) {
                // The blanks at both ends show that the description is trimmed: the request below
                // must carry "modern, blau".
                e->text->setPlainText("  modern, blau  ");
                e->zahl->setValue(2);
                return int(QDialog::Accepted);
            }
            if (auto* w = qobject_cast<EntwurfAuswahlDialog*>(d)) {
                for (int i = 0; i < w->liste->count(); ++i)
                    names << w->liste->item(i)->text();
                first_selected = w->liste->currentRow();
                // Takes the second design and not the preselected first one, so the header "Kopf
                // B" at the end can only come from this choice.
                w->liste->setCurrentRow(1);
                w->uebernehmen();
                return w->result();
            }
            return int(QDialog::Rejected);
        };
        dlg.ki_entwerfen();
        QCOMPARE(dlg.status->text(), QString("Die KI entwirft 2 Briefpapier(e) (ca. 15–60 s) …"));
        QTRY_VERIFY(!dlg.ki_laeuft());
        const QJsonObject body = server.requestsTo("POST", "/letterhead/ai/design").last().jsonObject();
        QCOMPARE(body.value("description").toString(), QString("modern, blau"));
        QCOMPARE(body.value("n").toInt(), 2);
        QCOMPARE(body.value("logo").toString(), QString());
        QCOMPARE(body.value("doctor").toString(), bp::praxisdaten().value("arzt").toString());
        QCOMPARE(dlg.status->text(), QString("2 Entwürfe über lokaler KI-Server."));
        // The second design came without a name and is listed under the substitute "Entwurf".
        QCOMPARE(names, QStringList({"Ruhig", "Entwurf"}));
        QCOMPARE(first_selected, 0);
        QCOMPARE(questions(), 0); // replaced without a question
        QCOMPARE(dlg.editor(0)->toPlainText(), QString("Kopf B"));
        QCOMPARE(dlg.editor(1)->toPlainText(), QString("Fuß B"));
    }

    void descriptionDialog()
    {
        EntwurfsDialog dlg(QJsonObject{{"name", "Praxis Kern"}, {"fach", "[Fachrichtung]"}, {"ort", "Musterstadt"}});
        QCOMPARE(dlg.zahl->value(), 3);
        QCOMPARE(dlg.zahl->minimum(), 1);
        QCOMPARE(dlg.zahl->maximum(), 4);
        // The field of practice still holds its placeholder in square brackets and is therefore
        // left out; the name and the place are joined by a comma.
        QCOMPARE(dlg.daten_zeile->text(), QString("Verwendete Praxisdaten: Praxis Kern, Musterstadt"));
        QCOMPARE(dlg.beschreibung(), QString());
    }

    void thumbnail()
    {
        const QImage img = EntwurfAuswahlDialog::vorschau(
            design("X", "<p style=\"font-size:30pt\">KOPF</p>",
                   "<p style=\"font-size:20pt\">Seite {{SEITE}} von {{SEITEN}}</p>"));
        QCOMPARE(img.size(), QSize(600, 600));
        // Counts the rows from "from" up to but not including "to" that have at least one dark
        // pixel in columns 70 to 529. The break leaves a row at its first dark pixel, so a row
        // counts once however much text it holds.
        auto dark_rows = [&](int from, int to) {
            int n = 0;
            for (int y = from; y < to; ++y)
                for (int x = 70; x < 530; ++x)
                    if (qGray(img.pixel(x, y)) < 128) {
                        ++n;
                        break;
                    }
            return n;
        };
        QVERIFY(dark_rows(50, 110) > 0);  // header from (70, 50)
        QCOMPARE(dark_rows(0, 50), 0);
        QVERIFY(dark_rows(520, 570) > 0); // footer ending 30 px above the bottom
        QCOMPARE(dark_rows(571, 599), 0);
        // The edge of the picture is a grey line of 200, lighter than the limit of 128 in
        // dark_rows(), so it does not count as text.
        QCOMPARE(img.pixelColor(0, 300), QColor(200, 200, 200));
        QCOMPARE(img.pixelColor(300, 300), QColor(Qt::white));

        EntwurfAuswahlDialog dlg(QJsonArray{design("A", "<p>a</p>", "")});
        QCOMPARE(dlg.liste->iconSize(), QSize(300, 300));
        // The choice list shows the 600 x 600 preview at half its size.
        QCOMPARE(dlg.liste->item(0)->icon().availableSizes().value(0), QSize(300, 300));
        // Clearing the selection leaves the current row as it is, so this checks that a selected
        // row is required and a current one is not enough.
        dlg.liste->clearSelection();
        dlg.uebernehmen();
        QVERIFY(dlg.gewaehlt().isEmpty()); // nothing selected: nothing happens
    }

    // ------------------------------------------------------------ failure table

    void failures_data()
    {
        // Each case is listed for both server calls, reading in a file and designing, since the
        // two word some errors differently and handle a refused login differently.
        QTest::addColumn<bool>("design");
        QTest::addColumn<QList<Reply>>("replies");
        QTest::addColumn<QString>("error"); // empty: success
        QTest::addColumn<int>("roads");
        const Reply ok_file = Reply::json(QJsonObject{{"header_html", "<p>K</p>"}, {"route", "local"}});
        const Reply ok_design = Reply::json(QJsonObject{{"designs", QJsonArray()}, {"route", "local"}});
        // Answers only after 1500, well past the limit of 300 that failures() sets, so the call
        // has to give up first.
        const Reply slow = Reply::json(QJsonObject{}).withDelay(1500);
        for (bool d : {false, true}) {
            const char* tag = d ? "design: " : "file: ";
            // Adds the call's name to the row's tag, so a failure tells which of the two broke.
            // QTest copies the tag, so the temporary text may go afterwards.
            auto row = [&](const char* name) -> QTestData& { return QTest::newRow((QByteArray(tag) + name).constData()); };
            row("404") << d << QList<Reply>{Reply::error(404, "Not Found")}
                       << (d ? "Der Server kann noch kein Briefpapier entwerfen. Bitte den Server aktualisieren."
                             : "Der Server kann noch kein Briefpapier einlesen. Bitte den Server aktualisieren.")
                       << 0;
            row("time-out") << d << QList<Reply>{slow}
                            << (d ? "Der Entwurf hat zu lange gedauert. Bitte noch einmal versuchen."
                                  : "Die Auswertung hat zu lange gedauert. Bitte noch einmal versuchen.")
                            << 0;
            row("down") << d << QList<Reply>{Reply::dropConnection()} << "Der Server ist nicht erreichbar." << 0;
            // The list is answered in order: the first try gets the 401 and the repeat after the
            // renewed login gets the success.
            row("401 then 200") << d << QList<Reply>{Reply::error(401, "x"), d ? ok_design : ok_file} << QString()
                                << 1;
            // the design asks for one login; the streamed upload's layer runs the road after each 401
            row("401 twice") << d << QList<Reply>{Reply::error(401, "x")}
                             << "Die Anmeldung ist abgelaufen. Bitte neu anmelden." << (d ? 1 : 2);
            // An error text sent by the server is passed on as it is. A reply that is not JSON, as
            // in the next row, gives a general text with the status code.
            row("500 detail") << d << QList<Reply>{Reply::error(500, "KI ausgelastet")} << "KI ausgelastet" << 0;
            row("502 no JSON") << d << QList<Reply>{Reply::text("Bad Gateway", 502)} << "Server-Fehler (HTTP 502)"
                               << 0;
        }
    }

    void failures()
    {
        QFETCH(bool, design);
        QFETCH(QList<Reply>, replies);
        QFETCH(QString, error);
        QFETCH(int, roads);
        // Must be set before the call that reads it; cleanup() removes it again, also when a check
        // below fails.
        set_interval_override("letterhead_ai.TIMEOUT", 300);
        server.on("POST", design ? "letterhead/ai/design" : "letterhead/ai/from-file").sequence(replies);
        const QString path = home->filePath("a.pdf");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // Calls the functions directly without a dialog, so the table checks the error texts and
        // repeats alone. How the dialog shows an error is left to unreadableFileAndWarnings().
        f.write("%PDF");
        f.close();
        const servcon::ApiReply r =
            design ? servcon::ai_letterhead_design("x") : servcon::ai_letterhead_from_file(path, "Dr. X");
        QCOMPARE(r.error(), error);
        // ok and the error text must agree: a reply is ok exactly when there is no error.
        QCOMPARE(r.ok, error.isEmpty());
        QCOMPARE(road_calls, roads);
        // The call above gave no number of designs, so the request carries the default of 3.
        if (design)
            QCOMPARE(server.requestsTo("POST", "/letterhead/ai/design").last().jsonObject().value("n").toInt(), 3);
    }

    void unreadableFileAndWarnings()
    {
        const servcon::ApiReply r = servcon::ai_letterhead_from_file(home->filePath("fehlt.pdf"), QString());
        QVERIFY(r.error().startsWith("Die Datei konnte nicht gelesen werden: "));
        // The file is read before anything is sent, so a missing one causes no request. This has
        // to be checked before the dialog below is built, because its loading already makes
        // requests.
        QCOMPARE(server.requestCount(), 0);

        // in the dialog an error warns under its title and keeps the content
        no_letterhead();
        server.on("POST", "letterhead/ai/design", Reply::error(404, "Not Found"));
        BriefpapierDesignerDialog dlg;
        QTRY_VERIFY_WITH_TIMEOUT(!dlg.laedt(), 10000);
        dlg.editor(0)->textCursor().insertText("Bleibt");
        // Accepts the description dialog with its preset values and rejects any other, 0 being the
        // value of Rejected.
        modal = [](QDialog* d) { return qobject_cast<EntwurfsDialog*>(d) ? int(QDialog::Accepted) : 0; };
        dlg.ki_entwerfen();
        QTRY_VERIFY(!dlg.ki_laeuft());
        QCOMPARE(messages.last().title, QString("KI-Entwurf"));
        QCOMPARE(messages.last().kind, msg::Kind::Warning);
        QVERIFY(dlg.status->text().isEmpty());
        QCOMPARE(dlg.editor(0)->toPlainText(), QString("Bleibt"));
    }

    void workerRecord()
    {
        // An exception in the worker's job is turned into a record with its text under "error", so
        // it does not leave the worker.
        QCOMPARE(KIArbeiter::ergebnis([]() -> servcon::ApiReply { throw std::runtime_error("kaputt"); }),
                 QJsonObject({{"error", "kaputt"}}));
        // A JSON array counts as an error even with status 200, because the receiver expects an
        // object with named fields.
        QCOMPARE(KIArbeiter::ergebnis([] { return servcon::ApiReply{QJsonArray{1}, true, 200}; }),
                 QJsonObject({{"error", "Unerwartete Antwort"}}));
    }

    // ------------------------------------------------------------ saving and closing

    void saving_data()
    {
        // A row gives the server's answer to the save, whether saving on this computer is blocked
        // as well, whether the dialog should close, and the title and part of the text of the
        // message.
        QTest::addColumn<Reply>("put");
        QTest::addColumn<bool>("local_fails");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text_part");
        QTest::newRow("200") << Reply::json(QJsonObject{{"ok", true}}) << false << true << "Gespeichert"
                             << "für die ganze Praxis";
        // A 403 counts as saved: the letterhead is kept on this computer, the message says so, and
        // the dialog closes.
        QTest::newRow("403") << Reply::error(403, "nur Admin") << false << true << "Gespeichert"
                             << "nur auf diesem Rechner";
        // Both ways fail here, the server with 500 and the local folder because it is blocked, so
        // nothing was kept and the message is an error.
        QTest::newRow("ok false") << Reply::error(500, "kaputt") << true << false << "Fehler" << "kaputt";
        // Kept on this computer only until the next load reaches the server:
        // the designer stays open with its changes.
        QTest::newRow("server failed") << Reply::error(500, "kaputt") << false << false << "Nicht gespeichert"
                                       << "nur auf diesem Rechner gespeichert.\n(kaputt)";
        QTest::newRow("proxy page") << Reply::raw("<html>Anmeldung</html>", "text/html") << false << false
                                    << "Nicht gespeichert" << "(Unerwartete Antwort des Servers.)";
    }

    void saving()
    {
        QFETCH(Reply, put);
        QFETCH(bool, local_fails);
        QFETCH(bool, accepted);
        QFETCH(QString, title);
        QFETCH(QString, text_part);
        server.on("GET", "letterhead", Reply::error(404, "x"));
        server.on("PUT", "letterhead", put);
        if (local_fails) {
            // no letterhead folder can be made
            QFile blocker(home->filePath(".quendal"));
            // An ordinary file takes the folder's name, so the folder cannot be created and saving
            // on this computer fails. The file stays after the object is closed, and it must be
            // there before speichern() runs.
            QVERIFY(blocker.open(QIODevice::WriteOnly));
        }
        BriefpapierDesignerDialog dlg;
        QTRY_VERIFY_WITH_TIMEOUT(!dlg.laedt(), 10000);
        dlg.show();
        dlg.vorlagen_liste->setCurrentRow(1);
        // The dialog starts empty, so the template is taken without a question. The check for no
        // questions below therefore covers the saving too.
        dlg.vorlage_uebernehmen();
        dlg.speichern();
        QTRY_VERIFY_WITH_TIMEOUT(!dlg.sichert(), 10000);
        QCOMPARE(questions(), 0);
        QCOMPARE(messages.last().title, title);
        QVERIFY2(messages.last().text.contains(text_part), qPrintable(messages.last().text));
        // The dialog closes only when the save was accepted. Otherwise it stays open and still
        // counts as changed, so that closing it would ask first.
        QCOMPARE(dlg.isVisible(), !accepted);
        if (accepted)
            QCOMPARE(dlg.result(), int(QDialog::Accepted));
        else
            QVERIFY(dlg.geaendert());
        // What was sent is compared with what the dialog holds now, which also works after
        // closing, since the dialog object still exists.
        const QJsonObject sent = server.requestsTo("PUT", "/letterhead").last().jsonObject();
        QCOMPARE(sent.value("header_html").toString(), dlg.daten().value("header_html").toString());
        QVERIFY(sent.value("show_kalvoria_credit").toBool());
    }

    void savingWithoutAnswer_data()
    {
        QTest::addColumn<bool>("reads_fail"); // the read that would settle it gets no answer either
        QTest::newRow("unclear") << true;
        QTest::newRow("stored, answer lost") << false;
    }

    // The letterhead is stored and the connection drops before the answer:
    // the read after it tells; where it cannot, the designer says it is
    // unclear and stays open with what was made.
    void savingWithoutAnswer()
    {
        QFETCH(bool, reads_fail);
        // Serves the letterhead from a record that the save really changes, so the test can look
        // at what the server holds and not only at what was sent.
        test::RecordStore store(server,
                                QJsonObject{{"header_html", "<p>Praxis Alt</p>"}, {"footer_html", ""}, {"followup_html", ""},
                                            {"show_kalvoria_credit", true}},
                                "letterhead");
        BriefpapierDesignerDialog dlg;
        QTRY_VERIFY_WITH_TIMEOUT(!dlg.laedt(), 10000);
        dlg.show();
        QTRY_VERIFY(dlg.editor(0)->toPlainText().contains("Praxis Alt"));
        // Put in place only after loading is done; otherwise, with failing reads, the dialog could
        // not have fetched the record it starts from.
        test::UnansweredWrite silent(server, "PUT", "letterhead", "letterhead", reads_fail);
        dlg.editor(0)->textCursor().insertText("Neu ");
        messages.clear();
        dlg.speichern();
        // While it waits the button says so; no wait cursor holds the
        // whole application.
        auto* save = dlg.findChild<QPushButton*>("speichern");
        QVERIFY(save);
        // Checked straight after speichern() returns and before the event loop runs again, so the
        // answer cannot have been handled yet.
        QCOMPARE(save->text(), QString("Wird gespeichert …"));
        QVERIFY(!save->isEnabled());
        QVERIFY(!QApplication::overrideCursor());
        QTRY_VERIFY_WITH_TIMEOUT(!dlg.sichert(), 10000);
        QCOMPARE(save->text(), QString("Speichern"));
        QCOMPARE(silent.writes(), 1);
        // One write on both sides shows that the save is not sent a second time when its answer is
        // lost; the doubt is settled by reading.
        QCOMPARE(store.writes(), 1);
        QVERIFY(store.record().value("header_html").toString().contains("Neu "));
        QCOMPARE(questions(), 0);
        if (reads_fail) {
            QCOMPARE(messages.last().title, QString("Warnung"));
            // Whether the save took effect cannot be told here, so the message claims neither
            // success nor failure, and the dialog keeps the text and its changed state.
            QCOMPARE(messages.last().text, edit::unknown_save_text());
            QVERIFY(dlg.isVisible());
            QVERIFY(dlg.geaendert());
        } else {
            QCOMPARE(messages.last().title, QString("Gespeichert"));
            QVERIFY2(messages.last().text.contains("für die ganze Praxis"), qPrintable(messages.last().text));
            QCOMPARE(dlg.result(), int(QDialog::Accepted));
        }
    }

    void savingEmptyAsksFirst()
    {
        no_letterhead();
        BriefpapierDesignerDialog dlg;
        QTRY_VERIFY_WITH_TIMEOUT(!dlg.laedt(), 10000);
        dlg.show();
        answer = QMessageBox::No;
        dlg.speichern();
        QCOMPARE(texts(msg::Kind::Question), QStringList{"Das Briefpapier ist leer. Trotzdem speichern?"});
        // No must stop the save before anything goes out, not just leave the dialog open.
        QCOMPARE(server.requestsTo("PUT", "/letterhead").size(), 0);
        QVERIFY(dlg.isVisible());
    }

    void closing()
    {
        no_letterhead();
        {
            // The inner block ends the first dialog, the unchanged one, before the second is
            // built. Closing without a change asks nothing.
            BriefpapierDesignerDialog dlg;
            QTRY_VERIFY_WITH_TIMEOUT(!dlg.laedt(), 10000);
            dlg.show();
            dlg.reject();
            QCOMPARE(questions(), 0);
            QVERIFY(!dlg.isVisible());
            QCOMPARE(dlg.result(), int(QDialog::Rejected));
        }
        BriefpapierDesignerDialog dlg;
        QTRY_VERIFY_WITH_TIMEOUT(!dlg.laedt(), 10000);
        dlg.show();
        dlg.editor(2)->textCursor().insertText("neu");
        answer = QMessageBox::No;
        // The window's button and the Escape key reach the dialog by different ways, a close event
        // and a key press. Both have to ask, so one is tried with No and the other with Yes.
        dlg.close(); // the window's close button
        QCOMPARE(texts(msg::Kind::Question), QStringList{"Änderungen am Briefpapier verwerfen?"});
        QVERIFY(dlg.isVisible());
        answer = QMessageBox::Yes;
        QTest::keyClick(&dlg, Qt::Key_Escape);
        QVERIFY(!dlg.isVisible());
        QCOMPARE(dlg.result(), int(QDialog::Rejected));
    }

    void closingWhileADesignRuns()
    {
        no_letterhead();
        server.on("POST", "letterhead/ai/design",
                  Reply::json(QJsonObject{{"designs", QJsonArray{design("Spät", "<p>Spät</p>", "")}}}).withDelay(500));
        int choices = 0;
        // Accepts whatever dialog comes up and counts the choice dialogs, so one opened after
        // closing would be noticed.
        modal = [&](QDialog* d) {
            if (qobject_cast<EntwurfAuswahlDialog*>(d))
                ++choices;
            return int(QDialog::Accepted);
        };
        // Created on the heap so that it can be deleted while the request is still under way. The
        // reply is delayed by 500 to arrive after that.
        auto* dlg = new BriefpapierDesignerDialog;
        QTRY_VERIFY_WITH_TIMEOUT(!dlg->laedt(), 10000);
        dlg->show();
        dlg->ki_entwerfen();
        QVERIFY(dlg->ki_laeuft());
        dlg->reject();
        delete dlg;
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10)));
        // The worker has ended, but its result may still be queued for this thread. Running the
        // event loop delivers it now, when the dialog is already gone.
        QTest::qWait(50);
        QCoreApplication::processEvents();
        QCOMPARE(choices, 0);
        // The request did go out and was answered, so the zero above means that the late result
        // was dropped and not that there was none.
        QCOMPARE(server.requestsTo("POST", "/letterhead/ai/design").size(), 1);
        QCOMPARE(server.requestsTo("PUT", "/letterhead").size(), 0);
    }

    // ------------------------------------------------------------ preview

    void previewPrintsTwoPagesWithFooters()
    {
        no_letterhead();
        BriefpapierDesignerDialog dlg;
        QTRY_VERIFY_WITH_TIMEOUT(!dlg.laedt(), 10000);
        dlg.editor(0)->html_setzen("<p>Praxis am Testweg</p>");
        // The placeholder for the page number is put in the footer so that each printed page can
        // be told by its own number.
        dlg.editor(1)->html_setzen("<p>Fußzeile Bank Seite {{SEITE}}</p>");
        dlg.editor(2)->html_setzen("<p>Folgekopf</p>");
        QString title;
        dialogs::set_print_hook([&](QWidget*, QPrinter* printer, const dialogs::PrintRequest& r,
                                    const dialogs::Paint& paint) {
            title = r.title;
            // Anything but a preview is refused, in which case no file is written and the page
            // count below is 0.
            if (!r.preview)
                return false;
            printer->setOutputFormat(QPrinter::PdfFormat);
            printer->setOutputFileName(home->filePath("vorschau.pdf"));
            // Runs the same painting that the preview would use, but into a PDF file whose text
            // can be read back page by page.
            paint(printer);
            return true;
        });
        dlg.druckvorschau();
        // The hook captures local variables by reference and neither init() nor cleanupTestCase()
        // resets it, so it is removed as soon as it has been used.
        dialogs::set_print_hook({});
        QCOMPARE(title, QString("Druckvorschau – Beispielbrief mit Briefpapier"));
        const QString pdf = home->filePath("vorschau.pdf");
        const int pages =
            QRegularExpression("Pages:\\s+(\\d+)").match(run("pdfinfo", {pdf})).captured(1).toInt();
        QVERIFY2(pages >= 2, qPrintable(QString::number(pages)));
        for (int p = 1; p <= pages; ++p) {
            const QString text =
                run("pdftotext", {"-f", QString::number(p), "-l", QString::number(p), pdf, "-"});
            QVERIFY2(text.contains(QString("Fußzeile Bank Seite %1").arg(p)), qPrintable(text));
            // The first page carries the header and the subject line, later pages the follow-up
            // header. The footer is expected on all of them, with the number of the page in it.
            if (p == 1)
                QVERIFY(text.contains("Praxis am Testweg") && text.contains("Betreff: Beispielbrief"));
            else
                QVERIFY(text.contains("Folgekopf"));
        }
    }
};

// Creates the application object and runs the slots. The include after it brings in the generated
// meta object code, which is needed here because the class is declared in a source file and not in
// a header.
QTEST_MAIN(TestBriefpapierDesigner)
#include "test_briefpapier_designer.moc"
