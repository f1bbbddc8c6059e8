/*
 * Exercises the letter editor widget against a local fake HTTP server: loading the letterhead,
 * search and replace, formatting, PDF output, printing and the designer. init() runs before each
 * test and gives it a new HOME with a scan folder, default routes and empty caches. Loading begins
 * when the widget is built, so a test changes its routes or files first, then waits for
 * briefkopf_laedt() to turn false before it touches the text. Message boxes end in a hook that
 * records them in messages and answers questions with answer. The clock stands still, which makes
 * the PDF names predictable.
 */
#include "core/clock.h"
#include "core/contract.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/registry.h"
#include "core/registry_keys.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/ui/dialogs.h"
#include "core/ui/load_slot.h"
#include "forms/forms_register.h"
#include "forms/letter/designer_seam.h"
#include "forms/letter/speech_tab.h"
#include "forms/letter/texteditor.h"
#include "forms/letterhead/briefpapier.h"
#include "forms/print/safe_text_document.h"
#include "tests/forms/letter/docx_fixtures.h"
#include "tests/support/fakeserver.h"
#include "tests/support/screen_fit.h"

#include <QAbstractTextDocumentLayout>

#include <QAction>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QCheckBox>
#include <QPrinter>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextList>
#include <QToolBar>
#include <QToolButton>
#include <QTest>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::Reply;

namespace bp = quendal::briefpapier;

namespace {

// Initialised before main() runs, so the screen is chosen before QTEST_MAIN creates the
// application object. templateHeadersFitThePaper() checks the result, because its widths depend on
// the screen.
const bool kScreen = quendal::test::use_screen(1366, 768);

// Needs the pdftotext program on the PATH; the "-" sends the text to standard output instead of a
// file. If the program is absent the result is an empty string, so a check that some text is
// missing needs a second check that other text is there.
QString pdftotext(const QString& pdf)
{
    QProcess p;
    p.start("pdftotext", {pdf, "-"});
    p.waitForFinished(30000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

// waitForFinished() is also false when pdfinfo cannot be started or runs past 30 seconds, so a
// missing tool counts as a bad PDF.
bool pdf_ok(const QString& pdf)
{
    QProcess p;
    p.start("pdfinfo", {pdf});
    return p.waitForFinished(30000) && p.exitCode() == 0;
}

// In spite of the name, hidden files are listed too. That is what lets a test notice a partly
// written dot file left in the scan folder. The names come sorted, so they can be compared with a
// fixed list.
QStringList visible_files(const QString& dir)
{
    return QDir(dir).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

} // namespace

// Qt Test runs the private slots in the order they are declared, and a slot named like another
// plus "_data" supplies its rows. The members are shared by all tests, so whatever one test
// changes in them has to be set back in init().
class TestTextEditor : public QObject {
    Q_OBJECT
    FakeServer server;
    // The time 14:05:09 becomes the PDF name 14-05-09.pdf that the scan folder tests expect; a
    // change here means changing those names too.
    FixedClock fixed{QDateTime(QDate(2025, 3, 14), QTime(14, 5, 9))};
    // Replaced in init(); assigning the new directory destroys the old QTemporaryDir, which
    // removes the files of the test before.
    std::unique_ptr<QTemporaryDir> home;
    QList<msg::Request> messages;
    // Returned for boxes of kind Question; the other kinds get Ok. A test sets it before the click
    // that leads to the question.
    QMessageBox::StandardButton answer = QMessageBox::Yes;
    // Holds the machine id file, which is written once for the whole run, so it cannot live in
    // home, which changes with each test.
    QTemporaryDir machine;
    QString scan;

    // Starts from the empty letterhead and overrides header and footer, so the other fields keep
    // their defaults. A later call takes the place of an earlier one, which the reload tests use
    // to let the server change its answer.
    void letterhead(const QString& header, const QString& footer = QString())
    {
        QJsonObject r = bp::leer();
        r.insert("header_html", header);
        r.insert("footer_html", footer);
        server.on("GET", "letterhead", Reply::json(r));
    }

    // The last part of the route is the machine id written in initTestCase(); the two must agree
    // or the editor finds no settings. The parameter is a JSON value so that a test can pass null
    // as well as a string.
    void workstation(const QJsonValue& scanpath)
    {
        server.on("GET", "settings/system/test-machine", Reply::json(QJsonObject{{"scanpath", scanpath}}));
    }

    QString body(TextEditorWidget& w) { return w.dokument->toPlainText(); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(server.start());
        set_secret_store(std::make_shared<MemorySecretStore>());
        set_clock(&fixed);
        QFile id(machine.filePath("machine-id"));
        QVERIFY(id.open(QIODevice::WriteOnly));
        // The file ends in a newline while the route in workstation() has none, so the id has to
        // be trimmed when it is read.
        id.write("test-machine\n");
        id.close();
        wsuuid::set_machine_id_files({id.fileName()});
        // The lambda holds this and reads answer at the time of the call, so a test can change its
        // reply between two clicks.
        msg::set_hook([this](const msg::Request& r) {
            messages << r;
            return r.kind == msg::Kind::Question ? answer : QMessageBox::Ok;
        });
    }

    // The clock pointer and the message hook refer to members of this object, so both are taken
    // back before it is destroyed.
    void cleanupTestCase()
    {
        set_clock(nullptr);
        msg::set_hook({});
        dialogs::set_print_hook({});
        dialogs::set_color_hook({});
        TextEditorWidget::set_druck_funktion({});
    }

    void init()
    {
        home = std::make_unique<QTemporaryDir>();
        // HOME is redirected before the configuration is reset and written, so that the steps
        // below work with the temporary directory and not with the home of whoever runs the tests.
        qputenv("HOME", home->path().toLocal8Bit());
        QDir().mkpath(home->path() + "/quendal");
        scan = home->path() + "/scan";
        QDir().mkpath(scan);
        config::reset_for_tests();
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
        // Without emptying both caches, a letterhead or server state from the test before could be
        // used again, and the routes set below would not be asked.
        servcon::invalidate_cache();
        bp::cache_leeren();
        server.resetRoutes();
        server.clearLog();
        messages.clear();
        answer = QMessageBox::Yes;
        // An empty header is the default, so a test that sets nothing gets the built-in
        // placeholder header, as the "neither" row of startHeader_data() shows.
        letterhead(QString());
        workstation(scan);
        // A failed QVERIFY leaves its test at once, so hooks set there may still be in place.
        // Clearing them here keeps one failure from spreading to the next test.
        TextEditorWidget::set_druck_funktion({});
        letter::set_designer_opener({});
    }

    // ---------------------------------------------------------- start header

    void headerEndingInWhiteTurnsBlack()
    {
        // The header ends in white text. Text typed after it would inherit that colour and could
        // not be seen on white paper, so the format at the end of the document has to be black.
        letterhead("<p><b>Praxis</b> <span style=\"color:#ffffff\">weiß</span></p>");
        TextEditorWidget w;
        QTRY_VERIFY_WITH_TIMEOUT(!w.briefkopf_laedt(), 10000);
        QVERIFY(body(w).startsWith("Praxis weiß"));
        QTextCursor c(w.dokument);
        c.movePosition(QTextCursor::End);
        // Between characters, a cursor's charFormat() is that of the character before it. At the
        // end of the document this is the last letter of the header, the one that was white.
        QCOMPARE(c.charFormat().foreground().color(), QColor(Qt::black));
        QCOMPARE(w.editor->textCursor().position(), c.position());
        // The editor keeps its own format for the next typed character, so it is checked apart
        // from the format stored in the document.
        QCOMPARE(w.editor->currentCharFormat().foreground().color(), QColor(Qt::black));
        // Bold stays bold: only the colour is merged in.
        QTextCursor first(w.dokument);
        // Position 1 reads the format of the first character, the "P" of the bold word.
        first.setPosition(1);
        QCOMPARE(first.charFormat().fontWeight(), int(QFont::Bold));
        QVERIFY(messages.isEmpty());
    }

    // Every template's header lies whole in the paper's text area on screen,
    // as it does in the PDF; the text area sits at the print margins.
    void templateHeadersFitThePaper_data()
    {
        QTest::addColumn<int>("index");
        // The rows are named 1 to 6 while the index runs from 0 to 5; the picture file below uses
        // the same numbering from one. A seventh template needs a higher limit here.
        for (int i = 0; i < 6; ++i)
            QTest::newRow(qPrintable(QString::number(i + 1))) << i;
    }

    void templateHeadersFitThePaper()
    {
        QVERIFY(kScreen);
        QFETCH(int, index);
        const QJsonObject practice{{"name", "Hausarztpraxis am Schlossberg"}, {"fach", "Allgemeinmedizin"},
                                   {"arzt", "Dr. med. Petra Hoffmann"}, {"strasse", "Schlossbergstraße 12"},
                                   {"ort", "79098 Freiburg"}, {"telefon", "0761 5550100"}, {"fax", "0761 5550101"},
                                   {"email", "praxis@hoffmann-freiburg.example"}};
        // Each template is filled with the same sample practice, and its header is then served as
        // if it had been saved, so it takes the normal loading path.
        letterhead(bp::vorlagen(practice, QString()).at(index).toObject().value("header_html").toString());
        TextEditorWidget w;
        QTRY_VERIFY_WITH_TIMEOUT(!w.briefkopf_laedt(), 10000);
        w.resize(1300, 700);
        w.show();
        // Geometry is settled only once the window is on screen; before that the viewport's
        // position and width would not yet mean anything.
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QCoreApplication::processEvents();
        QVERIFY(body(w).contains("Hausarztpraxis am Schlossberg"));
        quendal::test::picture(&w, QString("brief-vorlage-%1").arg(index + 1));
        // The viewport is the text area and its offset inside the editor is the paper margin, so
        // its x and y can be compared with the print margins.
        QWidget* area = w.editor->viewport();
        QCOMPARE(area->width(), w.editor->lineWrapColumnOrWidth());
        const double px_per_mm = w.editor->logicalDpiX() / 25.4;
        // One pixel of tolerance is needed because millimetres rarely give whole pixels: at 96 dpi
        // a margin of 25 mm is 94.5 pixels.
        QVERIFY(std::abs(area->x() - bp::RAND_LINKS_MM * px_per_mm) <= 1);
        QVERIFY(std::abs(area->y() - bp::RAND_OBEN_MM * px_per_mm) <= 1);
        // The layout reports a width larger than the wrap width when something cannot be broken,
        // such as a wide table. That is the case this comparison catches.
        const QSizeF laid_out = w.dokument->documentLayout()->documentSize();
        QVERIFY2(laid_out.width() <= area->width(), qPrintable(QString("%1 > %2").arg(laid_out.width()).arg(area->width())));
    }

    void startHeader_data()
    {
        QTest::addColumn<QString>("header");
        QTest::addColumn<QString>("word"); // "docx", "doc" or none
        QTest::addColumn<QString>("starts");
        QTest::addColumn<QString>("message");
        // The built-in header for when no other source gives one: four placeholder lines, an empty
        // line, a rule of 42 line characters and a line break, after which the letter begins.
        const QString five = "[Praxis/Klinik Name]\n[Straße und Hausnummer]\n[PLZ Ort]\n[Telefon] | [E-Mail]\n\n" +
                             QString(42, QChar(0x2500)) + "\n";
        // The rows follow the order of precedence. The server's header wins even though a Word
        // file is there, the Word file comes next, and the placeholder block is last.
        QTest::newRow("letterhead") << "<p>Kopf vom Server</p>" << "docx" << "Kopf vom Server" << QString();
        // A header of blanks and a line break counts as empty, so the Word file is used. Four line
        // breaks follow its text.
        QTest::newRow("empty header, Word file") << " \n" << "docx" << "Aus Word\n\n\n\n" << QString();
        QTest::newRow("neither") << QString() << QString() << five << QString();
        // A Word file that cannot be read costs one error box but not the letter: the placeholder
        // block is used as if there were no file.
        QTest::newRow(".doc") << QString() << "doc" << five << "Fehler beim Laden";
        QTest::newRow("broken .docx") << QString() << "broken" << five << "Fehler beim Laden";
    }

    void startHeader()
    {
        QFETCH(QString, header);
        QFETCH(QString, word);
        QFETCH(QString, starts);
        QFETCH(QString, message);
        letterhead(header);
        // The Word letterhead is looked for in the quendal folder below HOME. It must be written
        // before the widget is built, as loading starts there.
        const QString base = home->path() + "/quendal/briefkopf";
        if (word == "docx")
            QVERIFY(test::write_docx(base + ".docx", "<w:p><w:r><w:t>Aus Word</w:t></w:r></w:p>"));
        if (word == "broken") {
            QFile f(base + ".docx");
            QVERIFY(f.open(QIODevice::WriteOnly));
            // Begins with the two letters of a ZIP archive but is none, so a look at the start of
            // the file is not enough to find the error.
            f.write("PK kaputt");
        }
        if (word == "doc") { // an old Word file under the letterhead's name
            QFile f(base + ".docx");
            QVERIFY(f.open(QIODevice::WriteOnly));
            // The file is still called .docx, so the old format can be told only by its leading
            // bytes, not by its name.
            f.write(QByteArray::fromHex("d0cf11e0a1b11ae1") + QByteArray(512, '\0'));
        }
        TextEditorWidget w;
        QTRY_VERIFY_WITH_TIMEOUT(!w.briefkopf_laedt(), 10000);
        QCOMPARE(body(w), starts);
        QTextCursor end(w.dokument);
        end.movePosition(QTextCursor::End);
        QCOMPARE(w.editor->textCursor().position(), end.position());
        if (message.isEmpty()) {
            QVERIFY(messages.isEmpty());
        } else {
            QCOMPARE(messages.size(), 1);
            QCOMPARE(messages[0].kind, msg::Kind::Critical);
            QCOMPARE(messages[0].title, message);
            QVERIFY(messages[0].text.startsWith("Briefkopf konnte nicht geladen werden:\n"));
            // Compares two truth values: the hint about .doc must appear for the old format and
            // must be absent for a file that is merely damaged.
            QCOMPARE(messages[0].text.contains("(.doc)"), word == "doc");
        }
    }

    // ---------------------------------------------------------- find and replace

    void replaceAll()
    {
        TextEditorWidget w;
        QTRY_VERIFY_WITH_TIMEOUT(!w.briefkopf_laedt(), 10000);
        // "Drucker" begins with "Dr" but has no full stop after it, so it is no match and the
        // count stays at 3.
        w.dokument->setPlainText("Dr. Kern an Dr. Weiß, Kopie an Dr. Roth. Drucker");
        w.suchen_ersetzen();
        SuchenErsetzenDialog* d = w.suchen_dialog();
        QVERIFY(d && d->isVisible() && !d->isModal());
        w.suchen_ersetzen();
        QCOMPARE(w.suchen_dialog(), d); // one dialog, kept
        d->such_feld->setText("Dr.");
        d->ersetz_feld->setText("Dr. med.");
        // The replacement contains the search text itself. The search has to go on behind the
        // inserted text, or "Dr. med." would be found again and again.
        QCOMPARE(d->alle_ersetzen(), 3);
        QCOMPARE(body(w), QString("Dr. med. Kern an Dr. med. Weiß, Kopie an Dr. med. Roth. Drucker"));
        QCOMPARE(messages.last().title, QString("Alle ersetzen"));
        QCOMPARE(messages.last().text, QString("3 Vorkommen ersetzt."));
        // All three replacements must form one edit block; otherwise a single undo would bring
        // back just one of them.
        w.editor->undo(); // one step
        QCOMPARE(body(w), QString("Dr. Kern an Dr. Weiß, Kopie an Dr. Roth. Drucker"));
        d->such_feld->clear();
        // An empty search text returns 0 and has no match to work on.
        QCOMPARE(d->alle_ersetzen(), 0);
    }

    void findAndReplace_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("cursor");
        QTest::addColumn<int>("select_to"); // -1: no selection
        QTest::addColumn<QString>("search");
        QTest::addColumn<bool>("case_sensitive");
        QTest::addColumn<bool>("whole_words");
        QTest::addColumn<bool>("replace");
        QTest::addColumn<QString>("result");
        QTest::addColumn<int>("selected_at"); // start of the selection afterwards
        // The cursor stands at 11, the end of the text, so nothing follows it. The search starts
        // again at the top and, ignoring case, finds "Rot" at 0.
        QTest::newRow("wraps to the first") << "Rot und rot" << 11 << -1 << "rot" << false << false << false
                                            << "Rot und rot" << 0;
        QTest::newRow("next match") << "Rot und rot" << 0 << -1 << "rot" << false << false << false << "Rot und rot" << 0;
        // With case respected "Rot" at 0 is passed over, and the match is the lower-case word at
        // 8.
        QTest::newRow("case-sensitive") << "Rot und rot" << 0 << -1 << "rot" << true << false << false
                                        << "Rot und rot" << 8;
        // The "rot" inside "Brot" starts at 1 but is no whole word, so the match is the one at 9.
        QTest::newRow("whole words") << "Brot und rot" << 0 << -1 << "rot" << false << true << false
                                     << "Brot und rot" << 9;
        // The selected word is replaced and the search moves on at once. "blau" is one letter
        // longer than "rot", so the second match shifts from 8 to 9.
        QTest::newRow("replace exact selection") << "rot und rot" << 0 << 3 << "rot" << false << false << true
                                                 << "blau und rot" << 9;
        // The selected "Rot" differs in case from the search text, so it is not replaced even
        // though case is ignored when searching. The step only selects the next match at 8.
        QTest::newRow("selection of other case moves on") << "Rot und rot" << 0 << 3 << "rot" << false << false << true
                                                          << "Rot und rot" << 8;
        QTest::newRow("nothing to find") << "Rot" << 0 << -1 << "grün" << false << false << true << "Rot" << -1;
    }

    void findAndReplace()
    {
        QFETCH(QString, text);
        QFETCH(int, cursor);
        QFETCH(int, select_to);
        QFETCH(QString, search);
        QFETCH(bool, case_sensitive);
        QFETCH(bool, whole_words);
        QFETCH(bool, replace);
        QFETCH(QString, result);
        QFETCH(int, selected_at);
        TextEditorWidget w;
        QTRY_VERIFY_WITH_TIMEOUT(!w.briefkopf_laedt(), 10000);
        w.dokument->setPlainText(text);
        QTextCursor c(w.dokument);
        c.setPosition(cursor);
        // Keeping the anchor turns the move into a selection from cursor to select_to; with -1 the
        // cursor stays a bare position.
        if (select_to >= 0)
            c.setPosition(select_to, QTextCursor::KeepAnchor);
        w.editor->setTextCursor(c);
        SuchenErsetzenDialog d(w.editor);
        d.such_feld->setText(search);
        d.ersetz_feld->setText("blau");
        d.gross_klein->setChecked(case_sensitive);
        d.ganze_woerter->setChecked(whole_words);
        if (replace)
            d.ersetzen();
        else
            d.weitersuchen();
        QCOMPARE(body(w), result);
        const QTextCursor after = w.editor->textCursor();
        if (selected_at < 0) {
            // For a search without a match, either no selection or a selection of other text is
            // accepted; what matters is that nothing is shown as found.
            QVERIFY(!after.hasSelection() || after.selectedText() != search);
        } else {
            QVERIFY(after.hasSelection());
            QCOMPARE(after.selectionStart(), selected_at);
        }
    }

    // ---------------------------------------------------------- formats, lists, indent

    void formatsMergeIntoWordUnderCursor()
    {
        TextEditorWidget w;
        QTRY_VERIFY_WITH_TIMEOUT(!w.briefkopf_laedt(), 10000);
        w.dokument->setPlainText("Befund unauffällig");
        QTextCursor c(w.dokument);
        // Position 2 lies inside the first word and nothing is selected, so the format has to
        // spread to the whole word around the cursor.
        c.setPosition(2);
        w.editor->setTextCursor(c);
        w.aktion("Fett")->trigger();
        // Gives blue for the text colour dialog, provided it opens with black, and an invalid
        // colour for any other. An invalid colour is how a cancelled dialog reports itself, so the
        // same hook also covers the marking action.
        dialogs::set_color_hook([](QWidget*, const QColor& initial, const QString& title) {
            return title == "Textfarbe wählen" && initial == QColor(Qt::black) ? QColor("#1565c0") : QColor();
        });
        w.aktion("Textfarbe")->trigger();
        w.aktion("Markierung")->trigger(); // cancelled: nothing
        dialogs::set_color_hook({});
        QTextCursor probe(w.dokument);
        probe.setPosition(3);
        QCOMPARE(probe.charFormat().fontWeight(), int(QFont::Bold));
        QCOMPARE(probe.charFormat().foreground().color(), QColor("#1565c0"));
        QCOMPARE(probe.charFormat().background().style(), Qt::NoBrush);
        // Position 10 is in the second word, which must have stayed as it was.
        probe.setPosition(10);
        QCOMPARE(probe.charFormat().fontWeight(), int(QFont::Normal));
        QCOMPARE(w.editor->currentCharFormat().fontWeight(), int(QFont::Bold)); // what is typed next
        // The action is a toggle: since the word is already bold, the second trigger takes the
        // bold away again.
        w.aktion("Fett")->trigger(); // off again
        probe.setPosition(3);
        QCOMPARE(probe.charFormat().fontWeight(), int(QFont::Normal));
    }

    void listsAndIndent()
    {
        TextEditorWidget w;
        QTRY_VERIFY_WITH_TIMEOUT(!w.briefkopf_laedt(), 10000);
        w.dokument->setPlainText("Erstens\nZweitens\nDrittens");
        QTextCursor c(w.dokument);
        c.setPosition(0);
        // Selects from the start of the first paragraph to the start of the second. Touching the
        // second paragraph is enough to take it into the list, hence two items.
        c.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor);
        w.editor->setTextCursor(c);
        w.aktion("Nummerierung")->trigger();
        QTextList* list = w.dokument->begin().textList();
        QVERIFY(list);
        QCOMPARE(list->format().style(), QTextListFormat::ListDecimal);
        QCOMPARE(list->count(), 2);
        QCOMPARE(list->itemText(w.dokument->begin().next()), QString("2."));
        QVERIFY(!w.dokument->lastBlock().textList());

        QTextCursor second(w.dokument->begin().next());
        w.editor->setTextCursor(second);
        // Inside a list the other list action does not convert the item but removes it, and its
        // indent goes back to 0.
        w.aktion("Aufzählung")->trigger(); // in a list: out of it
        QVERIFY(!w.dokument->begin().next().textList());
        QCOMPARE(w.dokument->begin().next().blockFormat().indent(), 0);
        QCOMPARE(list->count(), 1);

        QTextCursor last(w.dokument->lastBlock());
        w.editor->setTextCursor(last);
        w.aktion("Aufzählung")->trigger();
        QCOMPARE(w.dokument->lastBlock().textList()->format().style(), QTextListFormat::ListDisc);

        w.editor->setTextCursor(second);
        // The indent is already 0, and decreasing it must not make it negative. Two increases then
        // give 2, and one decrease gives 1.
        w.aktion("Einzug verringern")->trigger();
        QCOMPARE(w.dokument->begin().next().blockFormat().indent(), 0);
        w.aktion("Einzug erhöhen")->trigger();
        w.aktion("Einzug erhöhen")->trigger();
        QCOMPARE(w.dokument->begin().next().blockFormat().indent(), 2);
        w.aktion("Einzug verringern")->trigger();
        QCOMPARE(w.dokument->begin().next().blockFormat().indent(), 1);
    }

    void toolbarButtonsSayWhatTheyDo()
    {
        TextEditorWidget w;
        QTRY_VERIFY_WITH_TIMEOUT(!w.briefkopf_laedt(), 10000);
        QCOMPARE(w.werkzeugleiste->windowTitle(), QString("Formatierung"));
        QCOMPARE(w.werkzeugleiste->iconSize(), QSize(20, 20));
        int buttons = 0;
        for (QAction* a : w.werkzeugleiste->actions()) {
            // Separators and actions without a text have no tool tip to compare, so they are not
            // counted.
            if (a->isSeparator() || a->text().isEmpty())
                continue;
            auto* b = qobject_cast<QToolButton*>(w.werkzeugleiste->widgetForAction(a));
            QVERIFY2(b, qPrintable(a->text()));
            QVERIFY(!a->icon().isNull());
            QCOMPARE(b->toolTip(), a->text());
            QCOMPARE(b->accessibleName(), a->text());
            ++buttons;
        }
        // An exact count: adding or removing a toolbar button means changing this number.
        QCOMPARE(buttons, 25);
        QCOMPARE(w.aktion("Drucken")->shortcut(), QKeySequence(QKeySequence::Print));
        // isHidden() is used because the window is never shown here; isVisible() would be false
        // for both panels whatever their own setting.
        QVERIFY(w.diktat_panel->isHidden() && w.ki_panel->isHidden());
        w.aktion("Diktieren")->trigger();
        QVERIFY(!w.diktat_panel->isHidden());
        QCOMPARE(w.aktion("KI Brief")->statusTip(), QString("KI-Briefassistent ein-/ausblenden"));
        // A4 at the logical resolution, the print margins as padding.
        const double dpi = w.editor->logicalDpiX();
        // Each length is cut to whole pixels on its own. At 96 dpi the page is 793 pixels wide and
        // the margins 94 and 75, which leaves 624. Cutting 165 mm in one go would give 623, so the
        // order of rounding matters.
        QCOMPARE(w.editor->width(), int(210 * dpi / 25.4));
        QCOMPARE(w.editor->lineWrapColumnOrWidth(), int(210 * dpi / 25.4) - int(25 * dpi / 25.4) - int(20 * dpi / 25.4));
    }

    // ---------------------------------------------------------- PDF into the scan folder

    void pdfIntoScanFolder()
    {
        // The footer carries the two page placeholders, which are filled while printing; a letter
        // of one page has to read "1 von 1".
        letterhead("<p>Praxis Kern</p>", "<p>Fußzeile Seite {{SEITE}} von {{SEITEN}}</p>");
        TextEditorWidget w;
        QTRY_VERIFY_WITH_TIMEOUT(!w.briefkopf_laedt(), 10000);
        w.editor->textCursor().insertText("\nBefund unauffällig");
        QVERIFY(w.als_pdf());
        QCOMPARE(visible_files(scan), QStringList{"14-05-09.pdf"});
        QVERIFY(pdf_ok(scan + "/14-05-09.pdf"));
        const QString text = pdftotext(scan + "/14-05-09.pdf");
        QVERIFY(text.contains("Befund unauffällig"));
        QVERIFY(text.contains("Fußzeile Seite 1 von 1"));
        // A successful export empties the editor for the next letter, unlike printing and unlike a
        // failed export.
        QVERIFY(w.dokument->isEmpty());
        QVERIFY(messages.isEmpty());

        w.editor->textCursor().insertText("Zweiter Brief");
        QVERIFY(w.als_pdf());
        // The clock has not moved, so the second letter would get the same name and receives "-2"
        // instead of overwriting the first. It sorts first because "-" comes before ".".
        QCOMPARE(visible_files(scan), (QStringList{"14-05-09-2.pdf", "14-05-09.pdf"}));
        QVERIFY(pdftotext(scan + "/14-05-09-2.pdf").contains("Zweiter Brief"));
    }

    void emptyLetterWritesNothing()
    {
        TextEditorWidget w;
        QTRY_VERIFY_WITH_TIMEOUT(!w.briefkopf_laedt(), 10000);
        // The loaded header counts as text, so it has to be cleared as well before the letter is
        // regarded as empty.
        w.editor->clear();
        QVERIFY(!w.als_pdf());
        QCOMPARE(messages.size(), 1);
        QCOMPARE(messages[0].title, QString("Nachricht"));
        QCOMPARE(messages[0].text, QString("Es wurde noch nichts geschrieben."));
        QVERIFY(visible_files(scan).isEmpty());
        // The empty letter is refused before the workstation's settings are asked for, so no
        // request may reach the server.
        QCOMPARE(server.requestsTo("GET", "/settings/system/test-machine").size(), 0);
    }

    void noUsableScanFolder_data()
    {
        QTest::addColumn<QJsonValue>("scanpath");
        QTest::newRow("none") << QJsonValue(QString());
        QTest::newRow("null") << QJsonValue();
        // A relative path would depend on the directory the program was started in, so it is
        // refused although the value is not empty.
        QTest::newRow("relative") << QJsonValue(QString("scan"));
        QTest::newRow("missing") << QJsonValue(QString("/nicht/vorhanden"));
        // /proc exists and is absolute but takes no new files, so a check that the folder exists
        // would not be enough.
        QTest::newRow("not writable") << QJsonValue(QString("/proc"));
    }

    void noUsableScanFolder()
    {
        QFETCH(QJsonValue, scanpath);
        workstation(scanpath);
        TextEditorWidget w;
        QTRY_VERIFY_WITH_TIMEOUT(!w.briefkopf_laedt(), 10000);
        w.editor->textCursor().insertText("Brief");
        const QString before = body(w);
        QVERIFY(!w.als_pdf());
        QCOMPARE(messages.size(), 1);
        QCOMPARE(messages[0].kind, msg::Kind::Warning);
        QCOMPARE(messages[0].title, QString("PDF"));
        QCOMPARE(messages[0].text, QString("Für diesen Arbeitsplatz ist kein beschreibbarer Scan-Ordner eingerichtet."));
        // When the folder is refused the letter has to stay, since no copy of it was written.
        QCOMPARE(body(w), before);
    }

    void failedWriteKeepsLetter()
    {
        // A print function that reports 0 counts as a failed print, even without an exception.
        TextEditorWidget::set_druck_funktion([](const QTextDocument&, QPrinter&, const QJsonObject&) { return 0; });
        TextEditorWidget w;
        QTRY_VERIFY_WITH_TIMEOUT(!w.briefkopf_laedt(), 10000);
        w.editor->textCursor().insertText("Brief");
        QVERIFY(!w.als_pdf());
        QVERIFY(visible_files(scan).isEmpty()); // the hidden part is gone too
        QCOMPARE(messages.last().title, QString("PDF"));
        QVERIFY(body(w).contains("Brief"));
    }

    void throwingLetterheadPrintsPlainly()
    {
        letterhead("<p>Kopf</p>", "<p>Fußzeile</p>");
        // An exception from the letterhead printing is caught inside als_pdf(), which then prints
        // the text without letterhead. The export still succeeds, only without the footer.
        TextEditorWidget::set_druck_funktion([](const QTextDocument&, QPrinter&, const QJsonObject&) -> int {
            throw std::runtime_error("Briefpapier kaputt");
        });
        TextEditorWidget w;
        QTRY_VERIFY_WITH_TIMEOUT(!w.briefkopf_laedt(), 10000);
        w.editor->textCursor().insertText("\nNur der Brief");
        QVERIFY(w.als_pdf());
        const QString text = pdftotext(scan + "/14-05-09.pdf");
        QVERIFY(text.contains("Nur der Brief"));
        QVERIFY(!text.contains("Fußzeile"));
    }

    void printThroughTheDialogSeam()
    {
        letterhead("<p>Kopf</p>", "<p>Fußzeile gedruckt</p>");
        const QString out = home->filePath("druck.pdf");
        bool asked = false;
        // Takes the place of the print dialog. It directs the printer to a PDF before calling
        // paint, because the output has to be set before painting begins, and returns true as an
        // accepted dialog would.
        dialogs::set_print_hook([&](QWidget*, QPrinter* printer, const dialogs::PrintRequest& r, const dialogs::Paint& paint) {
            asked = !r.preview;
            printer->setOutputFormat(QPrinter::PdfFormat);
            printer->setOutputFileName(out);
            paint(printer);
            return true;
        });
        TextEditorWidget w;
        QTRY_VERIFY_WITH_TIMEOUT(!w.briefkopf_laedt(), 10000);
        w.aktion("Drucken")->trigger();
        // The hook refers to local variables of this test, so it is removed as soon as it has been
        // used.
        dialogs::set_print_hook({});
        QVERIFY(asked);
        QVERIFY(pdftotext(out).contains("Fußzeile gedruckt"));
        QVERIFY(!w.dokument->isEmpty()); // printing keeps the letter
    }

    // ---------------------------------------------------------- designer and reload

    void designerRoad()
    {
        letterhead("<p>Alter Kopf</p>");
        TextEditorWidget w;
        QTRY_VERIFY_WITH_TIMEOUT(!w.briefkopf_laedt(), 10000);
        // init() has cleared the opener, so the action can only show an information box.
        w.aktion("Briefpapier-Designer")->trigger(); // not there yet: a note
        QCOMPARE(messages.size(), 1);
        QCOMPARE(messages[0].kind, msg::Kind::Information);
        messages.clear();

        letterhead("<p>Neuer Kopf</p>");
        // An opener that returns true makes the editor ask whether to take over the new
        // letterhead; the answer No must leave the old one in the letter.
        letter::set_designer_opener([](QWidget*) { return true; });
        answer = QMessageBox::No;
        w.aktion("Briefpapier-Designer")->trigger();
        QCOMPARE(messages.last().title, QString("Briefkopf aktualisieren"));
        QCOMPARE(body(w), QString("Alter Kopf"));
        answer = QMessageBox::Yes;
        w.aktion("Briefpapier-Designer")->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(!w.briefkopf_laedt(), 10000);
        // One request comes from building the widget and one from the Yes. The No must not have
        // caused a read, and the cached copy must not have served the Yes.
        QCOMPARE(server.requestsTo("GET", "/letterhead").size(), 2); // read past the cache
        QCOMPARE(body(w), QString("Neuer Kopf"));

        w.editor->textCursor().insertText(" und Text");
        // Reloading replaces the whole text, typed words included, so it asks first and a No keeps
        // them.
        answer = QMessageBox::No;
        w.aktion("Briefkopf neu laden")->trigger();
        QCOMPARE(messages.last().title, QString("Briefkopf neu laden"));
        QVERIFY(body(w).contains("und Text"));
        answer = QMessageBox::Yes;
        w.aktion("Briefkopf neu laden")->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(!w.briefkopf_laedt(), 10000);
        QCOMPARE(body(w), QString("Neuer Kopf"));
    }

    // No answer for the letterhead: the sheet takes no typing while it is
    // read, then says why above the letter; "Erneut laden" asks before it
    // replaces what was typed, and reads the letterhead past the cache.
    void letterheadNotReadThenReadAgain()
    {
        server.on("GET", "letterhead", Reply::dropConnection());
        TextEditorWidget w;
        // Checked straight after construction. No events have been processed yet, so the answer
        // cannot have arrived and the loading state can still be seen.
        QVERIFY(w.briefkopf_laedt());
        QVERIFY(w.editor->isReadOnly());
        QCOMPARE(w.briefkopf_platz->state(), LoadSlot::State::Loading);
        QTRY_VERIFY_WITH_TIMEOUT(!w.briefkopf_laedt(), 10000);
        QVERIFY(!w.editor->isReadOnly());
        QCOMPARE(w.briefkopf_platz->state(), LoadSlot::State::Failed);
        QVERIFY2(w.briefkopf_platz->text().startsWith("Das Briefpapier der Praxis konnte nicht geladen werden."),
                 qPrintable(w.briefkopf_platz->text()));
        QVERIFY(!body(w).isEmpty()); // the letter starts all the same

        w.editor->textCursor().insertText("Notiz");
        // The route must answer again before the retry button is pressed, since a Yes starts the
        // request.
        letterhead("<p>Kopf vom Server</p>");
        answer = QMessageBox::No;
        w.briefkopf_platz->retry_button()->click();
        QCOMPARE(messages.last().title, QString("Briefkopf neu laden"));
        // A No must not start loading at all, so this is checked at once and without waiting.
        QVERIFY(!w.briefkopf_laedt());
        QVERIFY(body(w).contains("Notiz"));
        answer = QMessageBox::Yes;
        w.briefkopf_platz->retry_button()->click();
        QTRY_VERIFY_WITH_TIMEOUT(!w.briefkopf_laedt(), 10000);
        QCOMPARE(w.briefkopf_platz->state(), LoadSlot::State::Done);
        QCOMPARE(body(w), QString("Kopf vom Server"));
    }

    void registeredAsTheSpeechTab()
    {
        register_forms();
        QWidget host;
        QWidget* tab = Registry::instance().create(Host::Tab, keys::tab::kSpeech, &host);
        // The cast gives null if the registry holds another class under this key, so it checks the
        // registration itself.
        auto* speech = qobject_cast<SpeechTabUI*>(tab);
        QVERIFY(speech);
        QVERIFY(speech->textfield);
        QVERIFY(contract::call(speech, keys::contract::kShutdown));
    }
};

// Creates the application object and runs the slots. The class is declared in a .cpp file, so its
// generated meta-object code is included below; without it the test would not link.
QTEST_MAIN(TestTextEditor)
#include "test_texteditor.moc"
