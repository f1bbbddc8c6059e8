/*
 * Builds the metadata sidebar of one document against a fake HTTP server, edits its fields as a
 * user would and checks which requests a save sends. The usual path is standard_routes, then
 * SidebarScrollArea::build, then field changes, then save_now, and last a look at the recorded
 * requests. The build reads the document and its choice lists before it returns, so routes have to
 * stand before it is called. A save reads the record again and sends only what changed, and the
 * doctor assignment goes out as a request of its own. The helpers in the sidebar namespace are
 * tested directly, without server traffic.
 */
#include "archive/inbox/metadata_sidebar.h"
#include "core/fileutil.h"
#include "core/session/config.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/edit/record_edit.h"
#include "tests/support/fakeserver.h"
#include "tests/support/record_store.h"

#include <QComboBox>
#include <QJsonArray>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QWheelEvent>

#include <memory>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::RecordStore;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

// QTest keeps column values by metatype, so Reply needs one to be used in addColumn and QFETCH.
// The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(quendal::test::Reply)

namespace {

// The sidebar's save to its end (it runs on workers): whether it went through.
template <class Bar> bool save_now(const Bar& bar, bool next)
{
    // The spy is set up before the save, so a save that ends within the call is counted too.
    // Writing &*bar accepts a unique_ptr as well as a plain pointer.
    QSignalSpy done(&*bar, &SidebarScrollArea::save_finished);
    bar->save(next);
    // wait() looks only for a new signal, so it is skipped when one has already come. Running into
    // the 60 seconds gives false, the same as a refused save.
    if (done.isEmpty() && !done.wait(60000))
        return false;
    return done.first().first().toBool();
}

// The record most tests start from. Some values are chosen to be awkward: source and
// specialization are not in the offered lists, sender is empty, the remarks have two lines and the
// summary has blanks around it. It has no doctor_id, and without an argument no patient number,
// which is what makes the sidebar ask for a suggestion.
QJsonObject detail(const QJsonValue& patnum = QJsonValue())
{
    return QJsonObject{{"file", "brief 1.pdf"}, {"date", "05.03.2024"}, {"source", "Import"}, {"sender", ""},
                       {"client", "Labor Süd"}, {"patnum", patnum}, {"diagnose", "Anämie"}, {"desc", "erste\nzweite"},
                       {"specialization", "Hämatologie"}, {"doc_type", "Befund"}, {"keywords", QJsonArray{"Blut", "Eisen"}},
                       {"summary", "  kurz  "}, {"checked", false},
                       {"icd_codes", QJsonArray{QJsonObject{{"code", "D50.9"}, {"verified", true}}}}};
}

// Entries keep the order given. A nullptr date becomes JSON null, and all share the created day
// 2024-01-01, which then counts as their date.
QJsonArray inbox_of(std::initializer_list<std::pair<const char*, const char*>> docs)
{
    QJsonArray out;
    for (const auto& [file, date] : docs)
        out.append(QJsonObject{{"file", file}, {"date", date ? QJsonValue(date) : QJsonValue()}, {"created", "2024-01-01T00:00:00"}});
    return out;
}

}  // namespace

class TestMetadataSidebar : public QObject {
    Q_OBJECT
    FakeServer server;

    // Answers the reads of a normal build, with d as the record for any file name. Suggestion,
    // inbox and PATCH routes are left to the tests that need them. A test that wants other doctors
    // registers usersrole/arzt again after this call, and the later route is used.
    void standard_routes(const QJsonObject& d)
    {
        server.onRegex("GET", "fileinfo/.*").reply(Reply::json(d));
        server.on("GET", "specs/", Reply::json(QJsonArray{"Innere Medizin", "Radiologie"}));
        server.on("GET", "doctypes", Reply::json(QJsonArray{"Befund", "Arztbrief"}));
        server.on("GET", "usersrole/arzt",
                  Reply::json(QJsonArray{QJsonObject{{"id", 2}, {"title", "Dr."}, {"prename", "Tom"}, {"name", "Berg"}},
                                         QJsonObject{{"id", 3}, {"title", ""}, {"prename", "Ina"}, {"name", "Kurz"}}}));
        server.on("GET", "doc-keywords",
                  Reply::json(QJsonArray{QJsonObject{{"name", "Knie"}}, QJsonObject{{"name", "Kniegelenk"}},
                                         QJsonObject{{"name", "MRT"}}}));
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(server.start()); }
    // The role is set each time because it decides the default of "Arzt-Check" and one test
    // changes it. The cache is dropped so that lists read in an earlier row do not answer for this
    // one.
    void init()
    {
        server.resetRoutes();
        server.clearLog();
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
        config::set_user(QJsonObject{{"role", "mfa"}});
        servcon::invalidate_cache();
    }

    // Only the German day.month.year form is rewritten. Text in any other form goes out as typed,
    // and an empty field becomes null, not an empty string.
    void wireValues_data()
    {
        QTest::addColumn<QString>("date");
        QTest::addColumn<QJsonValue>("wire");
        QTest::newRow("german") << "05.03.2024" << QJsonValue("2024-03-05");
        QTest::newRow("iso unchanged") << "2024-03-05" << QJsonValue("2024-03-05");
        QTest::newRow("other unchanged") << "März 2024" << QJsonValue("März 2024");
        QTest::newRow("empty is null") << "" << QJsonValue();
    }
    void wireValues()
    {
        QFETCH(QString, date);
        QFETCH(QJsonValue, wire);
        QCOMPARE(sidebar::date_to_wire(date), wire);
    }

    // Keywords are trimmed and empty parts dropped. The role is compared with its exact case, so
    // "Arzt" and "arzt" get different defaults. The suggestion is green from 80, amber from 60 to
    // 79 and grey below.
    void keywordsAndDefaults()
    {
        QCOMPARE(sidebar::split_keywords(" MRT, , Knie ,"), (QJsonArray{"MRT", "Knie"}));
        QCOMPARE(sidebar::arzt_check_default("Arzt"), QStringLiteral("Nein"));
        QCOMPARE(sidebar::arzt_check_default("arzt"), QStringLiteral("Ja"));
        QCOMPARE(sidebar::arzt_check_default("mfa"), QStringLiteral("Ja"));
        QCOMPARE(sidebar::suggestion_look(80).background, QStringLiteral("#2e7d32"));
        QCOMPARE(sidebar::suggestion_look(79).background, QStringLiteral("#f57f17"));
        QCOMPARE(sidebar::suggestion_look(60).background, QStringLiteral("#f57f17"));
        QCOMPARE(sidebar::suggestion_look(59).background, QStringLiteral("#757575"));
    }

    // The cursor is a character position. In "MRT, Kn" the term starts at 5, so replacing it with
    // the four letters of "Knie" puts the cursor at 9. Text after the term stays, and a missing
    // blank after the comma is added.
    void keywordCompletionAtCursor_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("cursor");
        QTest::addColumn<QString>("term");
        QTest::addColumn<QString>("result");
        QTest::addColumn<int>("newCursor");
        QTest::newRow("start") << "Kn" << 2 << "Kn" << "Knie" << 4;
        QTest::newRow("after comma") << "MRT, Kn" << 7 << "Kn" << "MRT, Knie" << 9;
        QTest::newRow("middle keeps rest") << "MRT, Kn, Blut" << 7 << "Kn" << "MRT, Knie, Blut" << 9;
        QTest::newRow("no blank after comma") << "MRT,Kn" << 6 << "Kn" << "MRT, Knie" << 9;
    }
    void keywordCompletionAtCursor()
    {
        QFETCH(QString, text);
        QFETCH(int, cursor);
        QFETCH(QString, term);
        QFETCH(QString, result);
        QFETCH(int, newCursor);
        // The term is the part being typed at the cursor, without the blank in front of it; it is
        // what proposals are looked up with.
        QCOMPARE(sidebar::keyword_term(text, cursor), term);
        const auto [out, pos] = sidebar::apply_keyword(text, cursor, "Knie");
        QCOMPARE(out, result);
        QCOMPARE(pos, newCursor);
    }

    // The next document is the closest one below the saved one when sorted by date and then by
    // name, both descending. Beside saved.pdf of 5 March, x.pdf of the same day sorts above it and
    // is passed over, which leaves a.pdf; in the tie row z.pdf is above and b.pdf below, so b.pdf
    // is taken. With nothing below, or no saved date, the first entry is used.
    void nextDocument_data()
    {
        QTest::addColumn<QJsonArray>("inbox");
        QTest::addColumn<QJsonValue>("savedDate");
        QTest::addColumn<QString>("expected");
        const QJsonArray three = inbox_of({{"c.pdf", "2024-03-10"}, {"x.pdf", "2024-03-05"}, {"a.pdf", "2024-03-01"}});
        QTest::newRow("nearest older") << three << QJsonValue("2024-03-05") << "a.pdf";
        QTest::newRow("oldest gives first") << inbox_of({{"c.pdf", "2024-03-10"}, {"b.pdf", "2024-03-05"}})
                                            << QJsonValue("2024-03-01") << "c.pdf";
        QTest::newRow("no date gives first") << three << QJsonValue() << "c.pdf";
        QTest::newRow("tie broken by name") << inbox_of({{"z.pdf", "2024-03-05"}, {"b.pdf", "2024-03-05"}, {"a.pdf", "2024-03-01"}})
                                            << QJsonValue("2024-03-05") << "b.pdf";
        QTest::newRow("null date uses created") << inbox_of({{"c.pdf", "2024-03-10"}, {"n.pdf", nullptr}})
                                                << QJsonValue("2024-02-01") << "n.pdf";
        // The saved document may still be listed and is never its own successor, so nothing is
        // left here.
        QTest::newRow("only itself") << inbox_of({{"saved.pdf", "2024-03-05"}}) << QJsonValue("2024-03-05") << "";
    }
    void nextDocument()
    {
        QFETCH(QJsonArray, inbox);
        QFETCH(QJsonValue, savedDate);
        QFETCH(QString, expected);
        const auto next = sidebar::next_document(inbox, "saved.pdf", savedDate);
        // No result becomes a null QString, which compares equal to the empty text in the table.
        QCOMPARE(next ? next->value("file").toString() : QString(), expected);
    }

    // Separates a document that is gone from a read that failed. A 404, an empty object and a
    // record without its desc key all count as gone; a web page or a server error gets its own
    // message.
    void buildFailure_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<QString>("error");
        const QString gone = QStringLiteral("Die Datei existiert nicht mehr.");
        QTest::newRow("unknown document") << Reply::json(QJsonObject{{"detail", "Not found"}}, 404) << gone;
        QTest::newRow("empty detail") << Reply::json(QJsonObject{}) << gone;
        QJsonObject missing = detail();
        missing.remove("desc");
        QTest::newRow("missing desc") << Reply::json(missing) << gone;
        // A failed read never claims the document is gone.
        QTest::newRow("proxy page") << Reply::raw("<html>Anmeldung</html>", "text/html")
                                    << QStringLiteral("Unerwartete Antwort des Servers.");
        // The body is the same kind of HTML as in the row above, but here the status is an error,
        // and the message names that number.
        QTest::newRow("server error") << Reply::raw("<html>Bad Gateway</html>", "text/html", 502)
                                      << QStringLiteral("Fehler 502 vom Server.");
    }
    void buildFailure()
    {
        QFETCH(Reply, reply);
        QFETCH(QString, error);
        // Only this route exists: the build has to give up on the document itself, before the
        // missing lists can matter.
        server.onRegex("GET", "fileinfo/.*").reply(reply);
        QString got;
        // On failure build returns null and puts the message for the user into the third argument.
        std::unique_ptr<SidebarScrollArea> bar(SidebarScrollArea::build("x.pdf", nullptr, &got));
        QVERIFY(!bar);
        QCOMPARE(got, error);
    }

    // Checks how stored values meet the offered lists. A stored value missing from a list is still
    // shown, and an empty one falls back to the first entry.
    void fieldsFromDetail()
    {
        standard_routes(detail(1234));
        std::unique_ptr<SidebarScrollArea> bar(SidebarScrollArea::build("brief 1.pdf", nullptr));
        QVERIFY(bar);
        QCOMPARE(server.requestsTo("GET", "fileinfo/brief 1.pdf").size(), 1);
        QCOMPARE(bar->source_choice()->currentText(), QStringLiteral("Import"));  // added
        QCOMPARE(bar->sender_choice()->currentText(), QStringLiteral("An"));      // empty: first
        // Not part of the server's list: the sidebar puts this entry in front itself.
        QCOMPARE(bar->specialization_choice()->itemText(0), QStringLiteral("Sonstiges"));
        QCOMPARE(bar->specialization_choice()->currentText(), QStringLiteral("Hämatologie"));
        QCOMPARE(bar->type_choice()->currentText(), QStringLiteral("Befund"));
        // The record names no doctor, so the first listed one is shown.
        QCOMPARE(bar->doctor_choice()->currentText(), QStringLiteral("Dr. Tom Berg"));
        QCOMPARE(bar->check_choice()->currentText(), QStringLiteral("Ja"));
        QCOMPARE(bar->keyword_field()->text(), QStringLiteral("Blut, Eisen"));
        // setText leaves the cursor at the end and a QLineEdit scrolls to its cursor, so position
        // 0 is what lets a long list show its beginning.
        QCOMPARE(bar->keyword_field()->cursorPosition(), 0);
        QCOMPARE(bar->patient_field()->text(), QStringLiteral("1234"));
        QCOMPARE(bar->remarks_first_line(), QStringLiteral("erste"));
        // A number present at build time asks for no suggestion.
        QCOMPARE(server.requestsTo("GET", "patfiles/brief 1.pdf/suggestion").size(), 0);
        QVERIFY(bar->suggestion_button()->isHidden());
    }

    // 40 is the lowest confidence that shows a button; 39 keeps it hidden, written as an empty
    // colour. The colours change at 60 and 80.
    void suggestionButton_data()
    {
        QTest::addColumn<double>("confidence");
        QTest::addColumn<QString>("colour");
        QTest::newRow("39 none") << 39.0 << "";
        QTest::newRow("40 grey") << 40.0 << "#757575";
        QTest::newRow("60 amber") << 60.0 << "#f57f17";
        QTest::newRow("80 green") << 80.0 << "#2e7d32";
    }
    void suggestionButton()
    {
        QFETCH(double, confidence);
        QFETCH(QString, colour);
        // The record has no patient number; with one, no suggestion would be asked for.
        standard_routes(detail());
        server.onRegex("GET", "patfiles/.*/suggestion")
            .reply(Reply::json(QJsonObject{{"suggested_patient", QJsonObject{{"patnum", 1001}, {"name", "Roth"}, {"prename", "Ida"}}},
                                           {"match_confidence", confidence},
                                           {"patient_name_extracted", "I. Roth"}}));
        std::unique_ptr<SidebarScrollArea> bar(SidebarScrollArea::build("brief 1.pdf", nullptr));
        QVERIFY(bar);
        QPushButton* button = bar->suggestion_button();
        // Checked right after the build without waiting, so the suggestion has to be in place when
        // build returns.
        QCOMPARE(button->isHidden(), colour.isEmpty());
        if (colour.isEmpty())
            return;
        QVERIFY(button->styleSheet().contains(colour));
        // In "%1%" only %1 is replaced and the last sign stays, so 40.0 reads "40%".
        QCOMPARE(button->text(), QStringLiteral("KI-Vorschlag: Roth, Ida (Nr. 1001) — %1%").arg(confidence));
        // Taking the suggestion fills in the number, hides the button and reports the new text
        // exactly once.
        QSignalSpy typed(bar.get(), &SidebarScrollArea::patient_text_changed);
        button->click();
        QCOMPARE(bar->patient_field()->text(), QStringLiteral("1001"));
        QVERIFY(button->isHidden());
        QCOMPARE(typed.count(), 1);
    }

    // At its fixed width, with a long AI suggestion and entries longer than
    // the sidebar, nothing sticks out past the visible area and no button
    // loses text: with room to spare and with the vertical scroll bar shown.
    void layoutFitsWithSuggestion_data()
    {
        // The two heights stand on either side of the 1000 used below: at 1600 the whole content
        // fits, at 700 the scroll bar appears and takes width from the fields.
        QTest::addColumn<int>("height");
        QTest::newRow("tall, no scroll bar") << 1600;
        QTest::newRow("viewer height, scroll bar") << 700;
    }
    void layoutFitsWithSuggestion()
    {
        QFETCH(int, height);
        QJsonObject d = detail();
        // Neither long entry is in the lists of standard_routes, so the sidebar has to add them to
        // its choices, where they could widen it.
        d["specialization"] = "Physikalische und Rehabilitative Medizin";
        d["doc_type"] = "Entlassungsbrief mit Medikationsplan";
        standard_routes(d);
        server.on("GET", "usersrole/arzt",
                  Reply::json(QJsonArray{QJsonObject{{"id", 2}, {"title", "Prof. Dr. med."}, {"prename", "Hans-Joachim"},
                                                     {"name", "Müller-Lüdenscheidt"}}}));
        server.onRegex("GET", "patfiles/.*/suggestion")
            .reply(Reply::json(QJsonObject{
                {"suggested_patient",
                 QJsonObject{{"patnum", 100234}, {"name", "Schmidt-Hohenberg"}, {"prename", "Marie-Luise"}}},
                {"match_confidence", 86}}));
        std::unique_ptr<SidebarScrollArea> bar(SidebarScrollArea::build("brief 1.pdf", nullptr));
        QVERIFY(bar);
        // The width is fixed by the sidebar itself, before the test resizes anything.
        QCOMPARE(bar->width(), 280);
        bar->resize(280, height);
        bar->show();
        // Geometry is final only once the window is on screen and the pending layout events have
        // run; measured earlier, the positions would mean nothing.
        QVERIFY(QTest::qWaitForWindowExposed(bar.get()));
        QApplication::processEvents();
        QVERIFY(!bar->suggestion_button()->isHidden());
        QCOMPARE(bar->verticalScrollBar()->isVisible(), height < 1000);

        QWidget* viewport = bar->viewport();
        QVERIFY(bar->widget()->width() <= viewport->width());
        for (QWidget* w : bar->widget()->findChildren<QWidget*>()) {
            // Hidden widgets have no valid place in the layout, and windows of their own, such as
            // popups, are not bound to the visible area.
            if (!w->isVisibleTo(bar.get()) || w->isWindow())
                continue;
            // QPoint(width, 0) lies one pixel past the last column, so a widget that ends exactly
            // at the edge gives the viewport's width and still passes.
            const int right = w->mapTo(viewport, QPoint(w->width(), 0)).x();
            QVERIFY2(right <= viewport->width(),
                     qPrintable(QStringLiteral("%1 \"%2\" ends at %3 of %4")
                                    .arg(w->metaObject()->className(), w->objectName())
                                    .arg(right)
                                    .arg(viewport->width())));
        }
        for (QPushButton* b : bar->widget()->findChildren<QPushButton*>()) {
            if (!b->isVisibleTo(bar.get()))
                continue;
            QStyleOptionButton option;
            option.initFrom(b);
            option.rect = b->rect();
            // Asks the style for the area left to the text, because frame and padding take part of
            // the button's rectangle.
            const QRect room = b->style()->subElementRect(QStyle::SE_PushButtonContents, &option, b);
            // A button draws "&&" as a single "&"; measuring the raw text would ask for too much
            // width.
            const QString text = QString(b->text()).replace("&&", "&");
            const int flags = b == bar->suggestion_button() ? Qt::TextWordWrap : Qt::TextSingleLine;
            // The width is the real one, so wrapped text breaks where the button breaks it. The
            // height of 1 << 20 is as good as unlimited, so the result is the height the text
            // needs. Only the suggestion button may wrap; the others have to fit on one line.
            const QRect needed = b->fontMetrics().boundingRect(QRect(0, 0, room.width(), 1 << 20), flags, text);
            QVERIFY2(needed.width() <= room.width() && needed.height() <= room.height(),
                     qPrintable(QStringLiteral("\"%1\" needs %2 x %3, has %4 x %5")
                                    .arg(text)
                                    .arg(needed.width())
                                    .arg(needed.height())
                                    .arg(room.width())
                                    .arg(room.height())));
        }
        // The whole text, nothing left out to make it fit.
        QCOMPARE(bar->suggestion_button()->text(),
                 QStringLiteral("KI-Vorschlag: Schmidt-Hohenberg, Marie-Luise (Nr. 100234) — 86%"));
        QCOMPARE(bar->doctor_choice()->currentText(), QStringLiteral("Prof. Dr. med. Hans-Joachim Müller-Lüdenscheidt"));
    }

    // Scrolling through the sidebar with the wheel changes no choice on the
    // way, and the saved record holds what the user chose.
    void wheelOverChoicesScrolls()
    {
        standard_routes(detail(1234));
        server.onRegex("PATCH", "patfile/.*").reply(Reply::json(QJsonObject{{"ok", true}}));
        server.onRegex("PATCH", "doc_to_pat/.*").reply(Reply::json(QJsonObject{{"message", "success"}}));
        std::unique_ptr<SidebarScrollArea> bar(SidebarScrollArea::build("brief 1.pdf", nullptr));
        QVERIFY(bar);
        // Much smaller than the content, so there is something to scroll.
        bar->resize(300, 200);
        bar->show();
        QVERIFY(QTest::qWaitForWindowExposed(bar.get()));
        // Keeps the focus away from the choices, as when the pointer merely passes over them.
        bar->patient_field()->setFocus();
        for (QComboBox* choice : {bar->specialization_choice(), bar->type_choice(), bar->source_choice()}) {
            const QString before = choice->currentText();
            const QPoint at = choice->rect().center();
            // An angle of -120 is one notch downwards, which would move a plain QComboBox to its
            // next entry.
            QWheelEvent wheel(QPointF(at), QPointF(choice->mapToGlobal(at)), QPoint(), QPoint(0, -120), Qt::NoButton,
                              Qt::NoModifier, Qt::NoScrollPhase, false);
            // Delivered directly and handled before the call returns, so the text can be compared
            // at once.
            QApplication::sendEvent(choice, &wheel);
            QCOMPARE(choice->currentText(), before);
        }
        // Nothing changed: nothing is sent, and the tab closes as saved.
        QSignalSpy saved(bar.get(), &SidebarScrollArea::saved);
        // A save with nothing to write still succeeds and emits saved.
        QVERIFY(save_now(bar, false));
        QCOMPARE(saved.count(), 1);
        QVERIFY(server.requestsTo("PATCH", "patfile/brief 1.pdf").isEmpty());
    }

    // Follows one save from the fields to the wire: the record is patched with the changed fields,
    // then the doctor is assigned in a second request.
    void saveBodyAndDoctorAssignment()
    {
        standard_routes(detail());
        server.onRegex("PATCH", "patfile/.*").reply(Reply::json(QJsonObject{{"ok", true}}));
        server.onRegex("PATCH", "doc_to_pat/.*").reply(Reply::json(QJsonObject{{"message", "success"}}));
        std::unique_ptr<SidebarScrollArea> bar(SidebarScrollArea::build("brief 1.pdf", nullptr));
        QVERIFY(bar);
        // The blanks have to be trimmed, and the slash tests the encoding: it belongs to the
        // number and must not split a URL.
        bar->patient_field()->setText(" 12/3 ");
        bar->keyword_field()->setText(" MRT, , Knie ,");
        // "Nein" means that no further check is needed, so it goes out as checked: true, which
        // differs from the stored false.
        bar->check_choice()->setCurrentText("Nein");
        // Index 1 is the doctor with id 3, the one expected in the doc_to_pat path.
        bar->doctor_choice()->setCurrentIndex(1);
        QSignalSpy saved(bar.get(), &SidebarScrollArea::saved);
        QVERIFY(save_now(bar, false));
        QCOMPARE(saved.count(), 1);
        // The third argument names the document to open next; a plain save leaves it empty.
        QCOMPARE(saved.first().at(2).toString(), QString());

        // Read again just before writing; only what the user changed is sent.
        QCOMPARE(server.requestsTo("GET", "fileinfo/brief 1.pdf").size(), 2);
        const auto patches = server.requestsTo("PATCH", "patfile/brief 1.pdf");
        QCOMPARE(patches.size(), 1);
        const QJsonObject body = patches.first().jsonObject();
        // Compares the whole body, so any untouched field sent along would fail here, for instance
        // the summary with its outer blanks trimmed.
        QCOMPARE(body, (QJsonObject{{"file", "brief 1.pdf"},
                                    {"patnum", "12/3"},
                                    {"keywords", QJsonArray{"MRT", "Knie"}},
                                    {"checked", true}}));

        const auto assign = server.requestsTo("PATCH", "doc_to_pat/3");
        QCOMPARE(assign.size(), 1);
        QCOMPARE(assign.first().queryValue("patnum"), QStringLiteral("12/3"));
        // queryValue gives the decoded number; the raw query shows that the slash really travelled
        // as %2F.
        QCOMPARE(assign.first().rawQuery, QByteArray("patnum=12%2F3"));
        QVERIFY(assign.first().body.isEmpty());
    }

    // Two doctors of the same name stay two entries, each assigning its own id.
    void sameNamedDoctorsKeptApart()
    {
        standard_routes(detail());
        server.on("GET", "usersrole/arzt",
                  Reply::json(QJsonArray{QJsonObject{{"id", 2}, {"title", "Dr."}, {"prename", "Tom"}, {"name", "Berg"}},
                                         QJsonObject{{"id", 9}, {"title", "Dr."}, {"prename", "Tom"}, {"name", "Berg"}}}));
        server.onRegex("PATCH", "patfile/.*").reply(Reply::json(QJsonObject{{"ok", true}}));
        server.onRegex("PATCH", "doc_to_pat/.*").reply(Reply::json(QJsonObject{{"message", "success"}}));
        std::unique_ptr<SidebarScrollArea> bar(SidebarScrollArea::build("brief 1.pdf", nullptr));
        QVERIFY(bar);
        // Entries must not be merged by their text. Both read "Dr. Tom Berg", so the test picks by
        // index, and only the id in the request tells them apart.
        QCOMPARE(bar->doctor_choice()->count(), 2);
        bar->patient_field()->setText("5");
        bar->doctor_choice()->setCurrentIndex(1);
        QVERIFY(save_now(bar, false));
        QCOMPARE(server.requestsTo("PATCH", "doc_to_pat/9").size(), 1);
        QCOMPARE(server.requestsTo("PATCH", "doc_to_pat/2").size(), 0);
    }

    // Deactivated doctors are not offered; the doctor the document names
    // stays chosen, also one who left or is not listed.
    // A doctor who left stays shown as the document's owner, but assigning
    // the document to a patient (which hands the patient's unchecked
    // documents to that doctor) asks for an active one: nothing is saved or
    // assigned until one is chosen.
    void storedDoctorKeptDeactivatedNotOffered_data()
    {
        // An empty "assigned" marks the rows whose first save has to be refused with the message
        // in "said". An id missing from the user list is shown as the bare number, since there is
        // no name for it.
        QTest::addColumn<QJsonValue>("stored");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("assigned"); // empty: asks first
        QTest::addColumn<QString>("said");
        QTest::newRow("none: the first active") << QJsonValue() << "Dr. Tom Berg" << "2" << "";
        QTest::newRow("active") << QJsonValue(4) << "Dr. Eva Lind" << "4" << "";
        QTest::newRow("deactivated") << QJsonValue(3) << "Dr. Jan Alt (inaktiv)" << ""
                                     << "Dr. Jan Alt ist nicht mehr aktiv. Bitte wählen Sie unter „Arztzuweisung“ "
                                        "eine aktive Ärztin oder einen aktiven Arzt.";
        QTest::newRow("unknown") << QJsonValue(8) << "8 (unbekannt)" << ""
                                 << "8 ist in der Benutzerliste nicht bekannt. Bitte wählen Sie unter „Arztzuweisung“ "
                                    "eine aktive Ärztin oder einen aktiven Arzt.";
    }
    void storedDoctorKeptDeactivatedNotOffered()
    {
        QFETCH(QJsonValue, stored);
        QFETCH(QString, shown);
        QFETCH(QString, assigned);
        QFETCH(QString, said);
        QJsonObject d = detail();
        if (!stored.isUndefined())
            d.insert("doctor_id", stored);
        standard_routes(d);
        server.on("GET", "usersrole/arzt",
                  Reply::json(QJsonArray{QJsonObject{{"id", 2}, {"title", "Dr."}, {"prename", "Tom"}, {"name", "Berg"}},
                                         QJsonObject{{"id", 3}, {"title", "Dr."}, {"prename", "Jan"}, {"name", "Alt"},
                                                     {"is_active", false}},
                                         QJsonObject{{"id", 4}, {"title", "Dr."}, {"prename", "Eva"}, {"name", "Lind"}}}));
        server.onRegex("PATCH", "patfile/.*").reply(Reply::json(QJsonObject{{"ok", true}}));
        server.onRegex("PATCH", "doc_to_pat/.*").reply(Reply::json(QJsonObject{{"message", "success"}}));
        // Collects the texts of the message boxes and answers them, so the refusal can be compared
        // word for word.
        QStringList told;
        msg::set_hook([&told](const msg::Request& r) {
            told << r.text;
            return QMessageBox::Ok;
        });
        std::unique_ptr<SidebarScrollArea> bar(SidebarScrollArea::build("brief 1.pdf", nullptr));
        QVERIFY(bar);
        QCOMPARE(bar->doctor_choice()->currentText(), shown);
        // findText looks for the exact text, so this says that the deactivated doctor is not
        // offered under the plain name. The entry with "(inaktiv)" appears only where the document
        // names that doctor.
        QCOMPARE(bar->doctor_choice()->findText("Dr. Jan Alt"), -1);
        bar->patient_field()->setText("5");
        if (assigned.isEmpty()) {
            QVERIFY(!save_now(bar, false));
            QCOMPARE(told, QStringList{said});
            QVERIFY(server.requestsTo("PATCH", "patfile/brief%201.pdf").isEmpty());
            QVERIFY(server.requestsTo("PATCH", "doc_to_pat/" + json_text(stored)).isEmpty());
            QCOMPARE(bar->patient_field()->text(), QString("5")); // the input stays
            // Choosing an active doctor clears the refusal. The expected id becomes 4, and the
            // save below is then the same step for all rows.
            bar->doctor_choice()->setCurrentIndex(bar->doctor_choice()->findText("Dr. Eva Lind"));
            assigned = "4";
        }
        QVERIFY(save_now(bar, false));
        msg::set_hook({});
        QCOMPARE(server.requestsTo("PATCH", "doc_to_pat/" + assigned).size(), 1);
        // The stored doctor gets a request only where that doctor is also the expected one, as in
        // the "active" row; after a refusal the old id must not receive anything.
        QCOMPARE(server.requestsTo("PATCH", "doc_to_pat/" + json_text(stored)).size(), assigned == json_text(stored) ? 1 : 0);
    }

    // "Arzt-Check" shows the role's default, not the stored value: the save
    // sends it where it differs from what is stored (a doctor's save marks
    // the document checked), never merely because the window opened.
    void arztCheckAgainstStored_data()
    {
        // The default for "Arzt" is "Nein", which stands for checked. Against a stored false that
        // is a difference and is sent; against a stored true it is not. For "mfa" the default "Ja"
        // agrees with the stored false.
        QTest::addColumn<QString>("role");
        QTest::addColumn<bool>("stored");
        QTest::addColumn<QJsonValue>("sent");
        QTest::newRow("doctor, unchecked") << "Arzt" << false << QJsonValue(true);
        // Undefined is what value() returns for a key that is not in the object, so these rows
        // demand that "checked" is absent, not null.
        QTest::newRow("doctor, checked") << "Arzt" << true << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("assistant, unchecked") << "mfa" << false << QJsonValue(QJsonValue::Undefined);
    }
    void arztCheckAgainstStored()
    {
        QFETCH(QString, role);
        QFETCH(bool, stored);
        QFETCH(QJsonValue, sent);
        config::set_user(QJsonObject{{"role", role}});
        QJsonObject d = detail();
        d["checked"] = stored;
        standard_routes(d);
        server.onRegex("PATCH", "patfile/.*").reply(Reply::json(QJsonObject{{"ok", true}}));
        std::unique_ptr<SidebarScrollArea> bar(SidebarScrollArea::build("brief 1.pdf", nullptr));
        QVERIFY(bar);
        // Gives the save something to write in every row. Without it, rows that send no check
        // value might send no request at all, and first() below needs one.
        bar->remarks_field()->setPlainText("neu");
        QVERIFY(save_now(bar, false));
        const QJsonObject body = server.requestsTo("PATCH", "patfile/brief 1.pdf").first().jsonObject();
        QCOMPARE(body.value("checked"), sent);
        QCOMPARE(body.value("desc"), QJsonValue("neu"));
    }

    // The doctor goes with a number the user gave, a doctor the user chose,
    // or a document that names none yet; a stored doctor is not sent back on
    // a save of other fields (a colleague may have assigned another).
    void doctorAssignment_data()
    {
        QTest::addColumn<QJsonValue>("stored");
        QTest::addColumn<bool>("number_typed");
        QTest::addColumn<bool>("doctor_picked");
        QTest::addColumn<QString>("assigned");
        // The stored doctor is 2, at index 0 of the list. A typed number sends that doctor again,
        // while picking index 1 sends 3 for the number already in the record.
        QTest::newRow("stored, other field") << QJsonValue(2) << false << false << "";
        QTest::newRow("stored, number typed") << QJsonValue(2) << true << false << "2";
        QTest::newRow("stored, doctor picked") << QJsonValue(2) << false << true << "3";
        QTest::newRow("none stored") << QJsonValue() << false << false << "2";
    }
    void doctorAssignment()
    {
        QFETCH(QJsonValue, stored);
        QFETCH(bool, number_typed);
        QFETCH(bool, doctor_picked);
        QFETCH(QString, assigned);
        QJsonObject d = detail(1234);
        d.insert("doctor_id", stored);
        standard_routes(d);
        server.onRegex("PATCH", "patfile/.*").reply(Reply::json(QJsonObject{{"ok", true}}));
        server.onRegex("PATCH", "doc_to_pat/.*").reply(Reply::json(QJsonObject{{"message", "success"}}));
        std::unique_ptr<SidebarScrollArea> bar(SidebarScrollArea::build("brief 1.pdf", nullptr));
        QVERIFY(bar);
        // Changed in every row, so that a record is always written and only the doctor's part
        // differs.
        bar->keyword_field()->setText("MRT");
        if (number_typed)
            bar->patient_field()->setText("1235");
        if (doctor_picked)
            bar->doctor_choice()->setCurrentIndex(1);
        QVERIFY(save_now(bar, false));
        QStringList sent;
        // Collects the ids from all assignment requests. The prefix "/doc_to_pat/" has 12
        // characters, so "/doc_to_pat/3" leaves "3".
        for (const RecordedRequest& r : server.requests())
            if (r.path.startsWith("/doc_to_pat/"))
                sent << r.path.mid(12);
        // Comparing the whole list also catches a second assignment, not just a missing one.
        QCOMPARE(sent, assigned.isEmpty() ? QStringList() : QStringList{assigned});
    }

    // Two tabs on one document: a save in one shows in the other, whose
    // unsaved input stays; its own save then keeps the first one's change,
    // and asks when both changed the same field.
    void twoTabsOnOneDocument_data()
    {
        QTest::addColumn<bool>("same_field");
        QTest::newRow("another field") << false;
        QTest::newRow("the same field") << true;
    }
    void twoTabsOnOneDocument()
    {
        QFETCH(bool, same_field);
        standard_routes(detail());
        // Set up after standard_routes because it takes over the reading and writing of this
        // document. It keeps the record between requests, so a save in one tab is what the other
        // reads.
        RecordStore store(server, detail(), "fileinfo/brief 1.pdf", "patfile/brief 1.pdf");
        std::unique_ptr<SidebarScrollArea> first(SidebarScrollArea::build("brief 1.pdf", nullptr));
        std::unique_ptr<SidebarScrollArea> second(SidebarScrollArea::build("brief 1.pdf", nullptr));
        QVERIFY(first && second);
        QList<msg::Request> asked;
        // Answers the conflict question with Cancel, so the second save stops without writing.
        msg::set_hook([&](const msg::Request& r) {
            asked << r;
            return QMessageBox::Cancel;
        });

        // Typed before the first tab saves, so this input is unsaved when the other tab's change
        // arrives.
        second->remarks_field()->setPlainText("vom zweiten Tab");
        first->keyword_field()->setText("MRT");
        first->client_field()->setText("Labor Nord");
        first->patient_field()->setText("1001");
        // Setting the number above counts as typing and may open the patient hits; they are closed
        // before the save.
        first->hide_popups();
        if (same_field)
            first->remarks_field()->setPlainText("vom ersten Tab");
        QVERIFY(save_now(first, false));
        // The second tab has neither saved nor been rebuilt: the first one's save alone has to
        // bring these values in. Its own remark must survive that.
        QCOMPARE(second->keyword_field()->text(), QStringLiteral("MRT"));
        QCOMPARE(second->client_field()->text(), QStringLiteral("Labor Nord"));
        QCOMPARE(second->remarks_field()->toPlainText(), QStringLiteral("vom zweiten Tab"));
        QCOMPARE(second->patient_field()->text(), QStringLiteral("1001"));
        QVERIFY(!second->hit_window());  // shown, not typed: no patient search

        // The result is kept and the hook removed before any check, because a failing check leaves
        // the function.
        const bool saved = save_now(second, false);
        msg::set_hook({});
        if (!same_field) {
            QVERIFY(saved);
            QVERIFY(asked.isEmpty());
            // Only the remark is sent. The keywords and client taken over from the first tab count
            // as read, so they do not go back to the server.
            QCOMPARE(store.last_body(), (QJsonObject{{"file", "brief 1.pdf"}, {"desc", "vom zweiten Tab"}}));
            QCOMPARE(store.record().value("keywords").toArray(), (QJsonArray{"MRT"}));
            QCOMPARE(store.record().value("client"), QJsonValue("Labor Nord"));
            QCOMPARE(store.record().value("desc"), QJsonValue("vom zweiten Tab"));
            return;
        }
        QVERIFY(!saved);
        QCOMPARE(asked.size(), 1);
        // The question has to name the field by its label, "Anmerkungen", not by the key "desc".
        QCOMPARE(asked[0].text, edit::conflict_text({"desc"}, {{"desc", "Anmerkungen"}}));
        // The one write is the first tab's, so cancelling leaves both the record and the typed
        // text as they were.
        QCOMPARE(store.writes(), 1);
        QCOMPARE(store.record().value("desc"), QJsonValue("vom ersten Tab"));
        QCOMPARE(second->remarks_field()->toPlainText(), QStringLiteral("vom zweiten Tab"));
    }

    // What the analysis stored is the document as read: the next save does
    // not send it back, and the other tab of the document shows it.
    void analysisStoredValuesAreRead()
    {
        standard_routes(detail());
        RecordStore store(server, detail(), "fileinfo/brief 1.pdf", "patfile/brief 1.pdf");
        std::unique_ptr<SidebarScrollArea> first(SidebarScrollArea::build("brief 1.pdf", nullptr));
        std::unique_ptr<SidebarScrollArea> second(SidebarScrollArea::build("brief 1.pdf", nullptr));
        QVERIFY(first && second);
        // Input of the second tab in a field the analysis also fills: it has to win over the new
        // value there, while the untouched diagnosis is replaced.
        second->summary_field()->setPlainText("getippt");
        first->apply_ai_result(QJsonObject{{"_values", QJsonObject{{"diagnose", "Eisenmangel"}, {"summary", "KI"}}}},
                               "replace");
        // Puts the same two values into the server's record, as an analysis that stores its result
        // would. The save below reads the record again and then finds no difference in them.
        store.change("diagnose", "Eisenmangel");
        store.change("summary", "KI");
        QCOMPARE(second->diagnose_field()->toPlainText(), QStringLiteral("Eisenmangel"));
        QCOMPARE(second->summary_field()->toPlainText(), QStringLiteral("getippt"));

        first->remarks_field()->setPlainText("neu");
        QVERIFY(save_now(first, false));
        // Neither diagnose nor summary may appear here, although both changed in the first tab
        // since it was built.
        QCOMPARE(store.last_body(), (QJsonObject{{"file", "brief 1.pdf"}, {"desc", "neu"}}));
    }

    // A web page in answer to the PATCH counts as a failure just like a refusal; the two differ
    // only in the reason shown.
    void failedSaveKeepsInputAndAssignsNobody_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<QString>("shown");
        QTest::newRow("refused") << Reply::error(500, "kaputt") << "kaputt";
        QTest::newRow("proxy page") << Reply::raw("<html>Anmeldung</html>", "text/html")
                                    << "Unerwartete Antwort des Servers.";
    }

    // A save for the next document that fails at its first request must stop there: no saved
    // signal, no doctor, no look at the inbox, and the typed number stays.
    void failedSaveKeepsInputAndAssignsNobody()
    {
        QFETCH(Reply, reply);
        QFETCH(QString, shown);
        standard_routes(detail());
        server.onRegex("PATCH", "patfile/.*").reply(reply);
        std::unique_ptr<SidebarScrollArea> bar(SidebarScrollArea::build("brief 1.pdf", nullptr));
        QVERIFY(bar);
        bar->patient_field()->setText("1001");
        QList<msg::Request> boxes;
        msg::set_hook([&](const msg::Request& r) {
            boxes.append(r);
            return QMessageBox::Ok;
        });
        QSignalSpy saved(bar.get(), &SidebarScrollArea::saved);
        QVERIFY(!save_now(bar, true));
        msg::set_hook({});
        QCOMPARE(saved.count(), 0);
        QCOMPARE(boxes.size(), 1);
        // One box, made of a fixed sentence and the reason on a second line.
        QCOMPARE(boxes.first().text, "Das Dokument konnte nicht gespeichert werden.\n" + shown);
        // Doctor 2 is the one preselected for this record, so this is where an assignment would
        // have gone.
        QCOMPARE(server.requestsTo("PATCH", "doc_to_pat/2").size(), 0);
        QCOMPARE(server.requestsTo("GET", "newfilespaged").size(), 0);
        QCOMPARE(bar->patient_field()->text(), QStringLiteral("1001"));
    }

    // The saved document is still in the list, dated 5 March. The next older one is a.pdf; c.pdf
    // is newer and is passed over.
    void saveAndNextChoosesOlderNeighbour()
    {
        standard_routes(detail());
        server.onRegex("PATCH", "patfile/.*").reply(Reply::json(QJsonObject{}));
        server.on("GET", "newfilespaged",
                  Reply::json(inbox_of({{"c.pdf", "2024-03-10"}, {"brief 1.pdf", "2024-03-05"}, {"a.pdf", "2024-03-01T08:00:00"}})));
        std::unique_ptr<SidebarScrollArea> bar(SidebarScrollArea::build("brief 1.pdf", nullptr));
        QVERIFY(bar);
        QSignalSpy saved(bar.get(), &SidebarScrollArea::saved);
        bar->save_next_button()->click();
        QVERIFY(saved.wait());
        QCOMPARE(saved.count(), 1);
        // The date travels along for display: the stored 2024-03-01T08:00:00 arrives in German
        // form without its time.
        QCOMPARE(saved.first().at(1).toString(), QStringLiteral("01.03.2024"));
        QCOMPARE(saved.first().at(2).toString(), QStringLiteral("a.pdf"));
        QCOMPARE(bar->save_next_button()->text(), QStringLiteral("&& Nächstes"));
        const auto paged = server.requestsTo("GET", "newfilespaged");
        QCOMPARE(paged.size(), 1);
        // The neighbour is looked up in a single read of up to 200 entries.
        QCOMPARE(paged.first().queryValue("limit"), QStringLiteral("200"));
    }

    void keywordProposalsWhileTyping()
    {
        standard_routes(detail());
        std::unique_ptr<SidebarScrollArea> bar(SidebarScrollArea::build("brief 1.pdf", nullptr));
        QVERIFY(bar);
        bar->show();
        QLineEdit* line = bar->keyword_field();
        line->clear();
        line->setFocus();
        // One letter after the comma is not enough for proposals; the second one brings them.
        // Matching ignores case and looks only at the term being typed, so "MRT" before the comma
        // plays no part.
        QTest::keyClicks(line, "MRT, k");
        QVERIFY(bar->keyword_proposals().isEmpty());
        QTest::keyClicks(line, "n");
        QCOMPARE(bar->keyword_proposals(), (QStringList{"Knie", "Kniegelenk"}));
    }

    void patientSearchFromNumberField()
    {
        standard_routes(detail());
        server.onRegex("GET", "patpaged/.*")
            .reply(Reply::json(QJsonArray{QJsonObject{{"patnum", 1234}, {"name", "Roth"}, {"prename", "Ida"}},
                                          QJsonObject{{"patnum", 123}, {"name", "Ahr"}, {"prename", "Jan"}},
                                          QJsonObject{{"name", "ohne Nummer"}}}));
        std::unique_ptr<SidebarScrollArea> bar(SidebarScrollArea::build("brief 1.pdf", nullptr));
        QVERIFY(bar);
        bar->show();
        // Two characters start no search. The wait gives a delayed request time to show up before
        // the log is checked.
        bar->patient_field()->setText("12");
        QTest::qWait(300);
        QCOMPARE(server.requestsTo("GET", "patpaged/12").size(), 0);
        QVERIFY(!bar->hit_window() || bar->hit_window()->isHidden());

        bar->patient_field()->setText("123");
        // The window opens with the third character, before the server has answered; its list
        // fills later, hence the QTRY below.
        QVERIFY(bar->hit_window() && bar->hit_window()->isVisible());
        // Three entries come back and two are listed: one without a number could not be taken
        // over. They are sorted by number, so 123 stands before 1234 although the server sent them
        // the other way round.
        QTRY_COMPARE(bar->hit_list()->count(), 2);
        QCOMPARE(server.requestsTo("GET", "patpaged/123").size(), 1);
        QCOMPARE(bar->hit_list()->item(0)->text(), QStringLiteral("123        Ahr, Jan"));
        QCOMPARE(bar->hit_list()->item(1)->text(), QStringLiteral("1234        Roth, Ida"));

        QListWidgetItem* hit = bar->hit_list()->item(1);
        const QRect rect = bar->hit_list()->visualItemRect(hit);
        // An item view receives its mouse events on the viewport, and visualItemRect is given in
        // the viewport's coordinates.
        QTest::mouseClick(bar->hit_list()->viewport(), Qt::LeftButton, {}, rect.center());
        QCOMPARE(bar->patient_field()->text(), QStringLiteral("1234"));
        QVERIFY(bar->hit_window()->isHidden());
        bar->hide_popups();
    }

    // The stay-on-top hit list does not outlive the window of its sidebar.
    void hitListGoesWithTheSidebar()
    {
        standard_routes(detail());
        server.onRegex("GET", "patpaged/.*")
            .reply(Reply::json(QJsonArray{QJsonObject{{"patnum", 1234}, {"name", "Roth"}, {"prename", "Ida"}}}));
        QWidget viewer;
        // The viewer owns the sidebar as its parent and deletes it, so a plain pointer is held
        // here instead of a unique_ptr.
        auto* bar = SidebarScrollArea::build("brief 1.pdf", &viewer);
        QVERIFY(bar);
        viewer.show();
        bar->patient_field()->setText("123");
        QVERIFY(bar->hit_window() && bar->hit_window()->isVisible());
        // Only the surrounding window is hidden, not the sidebar itself; the hit list has to
        // follow even so.
        viewer.hide();
        QVERIFY(bar->hit_window()->isHidden());
    }
};

QTEST_MAIN(TestMetadataSidebar)
#include "test_metadata_sidebar.moc"
