// The E-Mail tab against the fake server: the mailbox tree, the internal
// inbox with its read mark, the cache-first list with paging, a click
// during a fetch, the patient assignment line, filing, drop refusals, the
// context menus, printing and the images of a body.
#include "communication/compose/patient_assign_dialog.h"
#include "communication/mailtab/email_tab.h"
#include "communication/mailtab/mail_row.h"
#include "communication/mailtab/remote_image.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/ui/dialogs.h"
#include "core/session/config.h"
#include "core/worker_keeper.h"
#include "tests/support/fakeserver.h"

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPaintEngine>
#include <QPrinter>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QSignalSpy>

using namespace quendal;
using namespace quendal::mailtab;
using quendal::test::FakeServer;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

namespace {

// Sender 4 and recipient 2 match the users the routes know. An unread message has null under
// "read", a read one the time it was read.
QJsonObject internal_message(int id, const QString& subject, bool read)
{
    return QJsonObject{{"id", id},          {"sender", 4},           {"recipient", 2},
                       {"subject", subject}, {"textbody", "Bitte zurückrufen."}, {"senddate", "2026-12-15T08:12:00"},
                       {"read", read ? QJsonValue("2026-12-15 09:00") : QJsonValue()}, {"priority", 1},
                       {"fileid", "0"},      {"delreceiver", false}};
}

// Ids count down while subjects count up: cached_list(3) gives ids "3", "2", "1" with "Befund 0"
// to "Befund 2". Tests choose different lengths so that the row count tells which list is on show.
QJsonArray cached_list(int n)
{
    QJsonArray l;
    for (int i = 0; i < n; ++i)
        l.append(QJsonObject{{"id", QString::number(n - i)}, {"subject", QString("Befund %1").arg(i)},
                             {"from", "Labor <labor@example.org>"}, {"to", "arzt@praxis.example"},
                             {"date", "2026-12-15 08:00:00"}, {"is_read", true}, {"has_attachments", false},
                             {"body", QJsonObject{{"type", "text"}, {"content", "Werte anbei."}}}});
    return l;
}

// Finds a folder by the exact texts shown in the tree, one level below a top node. Gives nullptr
// if either text is missing.
QTreeWidgetItem* find_node(QTreeWidget* tree, const QString& top, const QString& child)
{
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* t = tree->topLevelItem(i);
        if (t->text(0) != top)
            continue;
        for (int j = 0; j < t->childCount(); ++j)
            if (t->child(j)->text(0) == child)
                return t->child(j);
    }
    return nullptr;
}

// A paint device that keeps the text drawn on it, with its place.
class TextRecorder : public QPaintDevice {
public:
    explicit TextRecorder(QSize size) : size_(size) {}
    // The function is const but Qt wants a writable engine, which is why engine_ is mutable.
    QPaintEngine* paintEngine() const override { return &engine_; }

    // The lines drawn inside rect, top to bottom, each the texts drawn on
    // one baseline from left to right.
    QStringList lines_in(const QRect& rect) const
    {
        // The maps do the sorting: the outer key is the rounded baseline, the inner one the x
        // position. Texts of one line are joined without a separator, so a line drawn in several
        // pieces reads as one.
        QMap<int, QMap<qreal, QString>> by_line;
        for (const Item& i : engine_.items)
            if (rect.contains(QPoint(int(i.at.x()) + 1, qRound(i.at.y()) - 2)))
                by_line[qRound(i.at.y())].insert(i.at.x(), i.text);
        QStringList out;
        for (const auto& line : std::as_const(by_line))
            out << QStringList(line.values()).join(QString());
        return out;
    }
    // Rightmost end of the texts in rect, or 0 if there are none. The start is in device
    // coordinates but the width is taken as drawn, so the sum is right only while the painter does
    // not scale.
    qreal right_edge(const QRect& rect) const
    {
        qreal edge = 0;
        for (const Item& i : engine_.items)
            if (rect.contains(QPoint(int(i.at.x()) + 1, qRound(i.at.y()) - 2)))
                edge = std::max(edge, i.at.x() + i.width);
        return edge;
    }

protected:
    int metric(PaintDeviceMetric m) const override
    {
        switch (m) {
        case PdmWidth: return size_.width();
        case PdmHeight: return size_.height();
        // Millimetres at 96 dpi: 25.4 / 96 written in whole numbers. 960 px give 254 mm.
        // Multiplying first keeps the integer division from losing the fraction early.
        case PdmWidthMM: return size_.width() * 254 / 960;
        case PdmHeightMM: return size_.height() * 254 / 960;
        case PdmDpiX: case PdmDpiY: case PdmPhysicalDpiX: case PdmPhysicalDpiY: return 96;
        case PdmDepth: return 32;
        case PdmNumColors: return INT_MAX;
        case PdmDevicePixelRatio: return 1;
        // Qt reads this metric as the pixel ratio times its own scale factor. With a ratio of 1
        // that is the factor itself.
        case PdmDevicePixelRatioScaled: return int(devicePixelRatioFScale());
        }
        return 0;
    }

private:
    struct Item {
        QPointF at;
        QString text;
        qreal width;
    };
    // Collects text and lets pixmaps pass. Claiming all features makes QPainter hand over text and
    // transforms as they are, instead of emulating them beforehand. begin() must return true or
    // the painter does not start.
    struct Engine : QPaintEngine {
        Engine() : QPaintEngine(AllFeatures) {}
        bool begin(QPaintDevice*) override { return true; }
        bool end() override { return true; }
        void updateState(const QPaintEngineState& s) override
        {
            // Qt reports only what changed, so the last transform is kept until the next one is
            // announced.
            if (s.state() & DirtyTransform)
                transform = s.transform();
        }
        void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
        // The position arrives in the painter's own coordinates. It is mapped to the device here,
        // so that it can be compared with row rectangles later.
        void drawTextItem(const QPointF& p, const QTextItem& t) override { items.append({transform.map(p), t.text(), t.width()}); }
        Type type() const override { return User; }
        QTransform transform;
        QList<Item> items;
    };
    QSize size_;
    mutable Engine engine_;
};

} // namespace

// Lets a Reply be a column of a data table, as late_internal_answer_stays_in_the_internal_inbox()
// needs. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(quendal::test::Reply)

class TestEmailTab : public QObject {
    Q_OBJECT
    FakeServer server;
    QTcpServer silent; // an IMAP server that accepts and never greets
    // The connections silent has accepted. They are kept open here, and deleting them is what ends
    // a waiting fetch.
    QList<QTcpSocket*> held;
    // One cache directory for all tabs of this class, so rows saved by one test are still there
    // for the next. Tests that count cached rows save their own list first.
    QTemporaryDir cache_dir;
    // There is no init() in this class: boxes and the server's log run on from test to test. Clear
    // the boxes, or note the request count, before the step to be checked.
    QList<msg::Request> boxes;

    // The port is known only once silent listens, so initTestCase() must call listen() before it
    // registers the account route.
    QJsonObject account() const
    {
        return QJsonObject{{"email", "arzt@praxis.example"}, {"name", "Praxis-Postfach"},
                           {"imap_server", "127.0.0.1"},     {"imap_port", silent.serverPort()},
                           {"imap_encryption", "none"},      {"imap_password", "geheim"}};
    }

    static Reply inbox_answer()
    {
        return Reply::json(QJsonArray{internal_message(11, "Rückruf Frau Müller", false), internal_message(12, "", true)});
    }

    // The silent IMAP server lets every connection go until no fetch runs.
    bool end_fetch(EmailClientTabUI* tab)
    {
        // The sockets are dropped on every turn of the wait, not just once: a queued fetch for
        // another folder may connect only after the first has failed. False means a fetch was
        // still running after 30 seconds.
        return QTest::qWaitFor(
            [&] {
                qDeleteAll(held);
                held.clear();
                return !tab->fetch_running();
            },
            30000);
    }

    // A shown tab whose accounts have loaded, or nullptr if they did not within five seconds. The
    // two top nodes are the internal messages and the one account. The size matters: scrolling,
    // row rectangles and drops need a real layout.
    std::unique_ptr<EmailClientTabUI> make_tab()
    {
        auto tab = std::make_unique<EmailClientTabUI>(nullptr, cache_dir.path());
        tab->resize(1200, 700);
        tab->show();
        if (!QTest::qWaitFor([&] { return tab->tree()->topLevelItemCount() == 2; }, 5000))
            return nullptr;
        return tab;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        connect(&silent, &QTcpServer::newConnection, this, [this] {
            // One signal may stand for several connections, so the queue is emptied until it gives
            // nullptr.
            while (QTcpSocket* s = silent.nextPendingConnection())
                held << s;
        });
        QVERIFY(server.start());
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token(server.issueToken("arzt"));
        // Id 2 ties the user to the routes below: the mail accounts of user 2 and the inbox
        // localmail/2.
        config::set_user(QJsonObject{{"id", 2}, {"username", "arzt"}, {"name", "Berger"}, {"prename", "Thomas"},
                                     {"role", "arzt"}});
        server.on("GET", "settings/usermail/user/2", Reply::json(QJsonArray{account()}));
        server.on("GET", "username/arzt", Reply::json(QJsonObject{{"id", 2}, {"username", "arzt"}}));
        server.on("GET", "userid/4", Reply::json(QJsonObject{{"id", 4}, {"name", "Schneider"}, {"prename", "Julia"}}));
        server.on("GET", "localmail/2", inbox_answer());
        server.on("PATCH", "localmail/11", Reply::json(QJsonObject{}));
        // Message 11 leads to patient 4711 and from there to the name, message 12 has no patient.
        // The two cases feed the assignment line.
        server.on("GET", "email_patient_assignment/11", Reply::json(QJsonObject{{"patnum", "4711"}}));
        server.on("GET", "patientnum/4711", Reply::json(QJsonObject{{"name", "Müller"}, {"prename", "Anna"}}));
        server.on("GET", "email_patient_assignment/12", Reply::json(QJsonObject{}));
        // Answers the search of the patient picker in filing_to_a_patient() with exactly one hit.
        server.on("GET", "patpaged/4711", Reply::json(QJsonArray{QJsonObject{{"patnum", 4711}, {"name", "Müller"}, {"prename", "Anna"}}}));
        server.onRegex("POST", "patient/([^/]+)/emails").reply(Reply::json(QJsonObject{{"success", true}}));
        msg::set_hook([this](const msg::Request& r) {
            boxes << r;
            return QMessageBox::Ok;
        });
    }

    // A message row as painted: the unread dot in blue at 10 px, the sender
    // at 13 px (700 unread, 600 read), the clip at the row's right with its
    // tooltip, the subject at 12 px in normal weight (secondary once read),
    // the date as "DD.MM.YYYY HH:MM".
    void message_row_is_drawn_in_parts()
    {
        auto tab = make_tab();
        QVERIFY(tab);
        // The parts can be asked only from this delegate, so the test stops here if the list uses
        // another one.
        auto* delegate = dynamic_cast<MailRowDelegate*>(tab->list()->itemDelegate());
        QVERIFY(delegate);
        QListWidget* list = tab->list();
        list->clear();
        const auto add = [&](bool read) {
            auto* item = new QListWidgetItem("Zeile", list);
            item->setData(EmailClientTabUI::kEntryRole,
                          QJsonObject{{"id", read ? "2" : "1"}, {"from", "Labor Dr. Brenner <befunde@labor.example>"},
                                      {"subject", "Befund Blutbild"}, {"date", "2026-12-15 08:05:00.123"},
                                      {"is_read", read}, {"has_attachments", true}});
            return list->model()->index(list->row(item), 0);
        };
        // Plain indexes do not follow changes of the model. The unread row stays valid because the
        // second is appended below it; neither may be used after list->clear().
        const QModelIndex unread = add(false), read = add(true);
        QStyleOptionViewItem opt;
        opt.initFrom(list);
        opt.widget = list;
        opt.font = list->font();
        // Set after initFrom(), which fills in the widget's own state. With Enabled alone the row
        // counts as neither selected nor hovered, so its colours are the plain ones.
        opt.state = QStyle::State_Enabled;
        // The row starts at (0, 0), so the rectangles of its parts serve directly as pixel
        // positions in the image painted further down.
        opt.rect = QRect(0, 0, 360, delegate->sizeHint(opt, unread).height());
        const auto kinds = [](const QList<RowPart>& parts) {
            QList<int> k;
            for (const RowPart& p : parts)
                k << p.kind;
            return k;
        };
        // A missing part comes back empty, so the comparison that follows fails on the value
        // instead of reading past the list.
        const auto part = [](const QList<RowPart>& parts, RowPart::Kind kind) {
            for (const RowPart& p : parts)
                if (p.kind == kind)
                    return p;
            return RowPart{kind, {}, {}, {}, {}, {}};
        };
        const QList<RowPart> u = delegate->parts(opt, unread);
        // The order counts as well as the set: the read row below must give the same list without
        // the dot.
        QCOMPARE(kinds(u), (QList<int>{RowPart::Dot, RowPart::Clip, RowPart::Sender, RowPart::Subject, RowPart::Date}));
        QCOMPARE(part(u, RowPart::Dot).text, QString("●"));
        QCOMPARE(part(u, RowPart::Dot).colour, QColor("#2f80ed"));
        QCOMPARE(part(u, RowPart::Dot).font.pixelSize(), 10);
        QCOMPARE(part(u, RowPart::Sender).font.pixelSize(), 13);
        QCOMPARE(part(u, RowPart::Sender).font.weight(), QFont::Bold);
        QVERIFY(!part(u, RowPart::Sender).text.contains("📎"));
        const RowPart clip = part(u, RowPart::Clip);
        QCOMPARE(clip.text, QString("📎"));
        QCOMPARE(clip.tooltip, QString("Diese E-Mail enthält Anhänge"));
        // QRect::right() is the last pixel inside: 359 for a row 360 wide. Both sides use it, so
        // the distance is exactly the margin.
        QCOMPARE(clip.rect.right(), opt.rect.right() - MailRowDelegate::kMarginX);
        // The sender's space ends before the clip, so a long name cannot run beneath it.
        QVERIFY(clip.rect.left() > part(u, RowPart::Sender).rect.right());
        QCOMPARE(part(u, RowPart::Subject).font.pixelSize(), 12);
        QCOMPARE(part(u, RowPart::Subject).font.weight(), QFont::Normal);
        // Unread, the subject has the sender's colour. Once read it differs from the sender and
        // matches the date, as checked on the second row.
        QCOMPARE(part(u, RowPart::Subject).colour, part(u, RowPart::Sender).colour);
        QCOMPARE(part(u, RowPart::Date).text, QString("15.12.2026 08:05"));

        const QList<RowPart> r = delegate->parts(opt, read);
        QCOMPARE(kinds(r), (QList<int>{RowPart::Clip, RowPart::Sender, RowPart::Subject, RowPart::Date}));
        QCOMPARE(part(r, RowPart::Sender).font.weight(), QFont::DemiBold);
        QCOMPARE(part(r, RowPart::Subject).font.weight(), QFont::Normal);
        // Weight alone does not tell the two subjects apart, as both are normal. The colour does.
        QVERIFY(part(r, RowPart::Subject).colour != part(r, RowPart::Sender).colour);
        QCOMPARE(part(r, RowPart::Subject).colour, part(r, RowPart::Date).colour);

        // What is painted: the blue dot on the unread row only.
        const auto blue_in = [&](const QModelIndex& index, const QRect& area) {
            QImage image(opt.rect.size(), QImage::Format_ARGB32);
            image.fill(Qt::white);
            QPainter painter(&image);
            delegate->paint(&painter, opt, index);
            painter.end();
            for (int y = area.top(); y <= area.bottom(); ++y)
                for (int x = area.left(); x <= area.right(); ++x) {
                    const QColor c = image.pixelColor(x, y);
                    if (c.blue() > 180 && c.red() < 120 && c.green() < 170)
                        return true;
                }
            return false;
        };
        const QRect dot = part(u, RowPart::Dot).rect;
        QVERIFY(blue_in(unread, dot));
        // Same place on the read row: the space where the dot would be holds no blue.
        QVERIFY(!blue_in(read, dot));
        list->clear();
        tab->sauber_beenden();
    }

    void tree_and_internal_inbox()
    {
        auto tab = make_tab();
        QVERIFY(tab);
        QTreeWidgetItem* inbox = find_node(tab->tree(), "Interne Nachrichten", "Posteingang");
        QVERIFY(inbox);
        QStringList defaults;
        QTreeWidgetItem* acc = tab->tree()->topLevelItem(1);
        QCOMPARE(acc->text(0), QString("Praxis-Postfach"));
        // The IMAP server sends nothing, so these four folders have to appear without its help and
        // in this order.
        for (int i = 0; i < acc->childCount(); ++i)
            defaults << acc->child(i)->text(0);
        QCOMPARE(defaults, QStringList({"Posteingang", "Entwürfe", "Gesendet", "Gelöscht"}));

        // The spy is made before the click, so the signal cannot slip by unseen.
        QSignalSpy shown(tab.get(), &EmailClientTabUI::emails_shown);
        tab->on_folder_clicked(inbox);
        QVERIFY(shown.wait(5000));
        QCOMPARE(tab->list()->count(), 2);
        QCOMPARE(tab->status_text(), QString("2 Nachrichten geladen"));
        // Message 12 has an empty subject and gets the placeholder.
        QVERIFY(tab->list()->item(1)->text().contains("(Kein Betreff)"));

        QVERIFY(tab->list()->item(0)->text().startsWith("● "));
        tab->show_email_details(tab->list()->item(0));
        QVERIFY(tab->reply_button()->isEnabled());
        // The opened row reads as read at once: no dot, no bold.
        QVERIFY(!tab->list()->item(0)->text().startsWith("● "));
        QVERIFY(!tab->list()->item(0)->font().bold());
        // The row changes first and the server hears of it afterwards, so the request has to be
        // waited for.
        QVERIFY(QTest::qWaitFor([&] { return !server.requestsTo("PATCH", "/localmail/11").isEmpty(); }, 5000));
        const QJsonObject sent = server.requestsTo("PATCH", "/localmail/11").first().json.object();
        QVERIFY(!sent.value("read").toString().isEmpty());
        // Two answers are needed for this line: the patient number of the message, then the name
        // for that number.
        QVERIFY(QTest::qWaitFor([&] { return tab->assignment_text().contains("Müller, Anna (4711)"); }, 5000));

        // The read message makes no second mark; its assignment line is reset.
        tab->show_email_details(tab->list()->item(1));
        QVERIFY(QTest::qWaitFor([&] { return tab->assignment_text().contains("Nicht zugeordnet"); }, 5000));
        // The count of one holds because no test before this one opens message 11, and the log is
        // not cleared in between.
        QCOMPARE(server.requestsTo("PATCH", "/localmail/11").size(), 1);
        tab->sauber_beenden();
    }

    void cache_first_and_paging()
    {
        auto tab = make_tab();
        QVERIFY(tab);
        tab->cache().save("arzt@praxis.example", "INBOX", cached_list(250));
        // The click reads the cache at once, so the saved rows must have been written by then.
        QVERIFY(tab->cache().flush());
        QTreeWidgetItem* inbox = find_node(tab->tree(), "Praxis-Postfach", "Posteingang");
        QVERIFY(inbox);
        tab->on_folder_clicked(inbox);
        // No wait before these checks: the first 100 cached rows are shown by the click itself,
        // while the fetch has only begun.
        QCOMPARE(tab->list()->count(), 100);
        QCOMPARE(tab->status_text(), QString("Lade E-Mails..."));
        QVERIFY(tab->fetch_running());

        QStringList statuses;
        // A scroll bar set to the value it already has sends no signal. Each round therefore waits
        // until the new rows have raised the maximum, then jumps to it.
        int last_max = 0;
        for (int i = 0; i < 3; ++i) {
            QScrollBar* bar = tab->list()->verticalScrollBar();
            QTRY_VERIFY(bar->maximum() > last_max); // rows are laid out lazily
            last_max = bar->maximum();
            bar->setValue(bar->maximum());
            statuses << tab->status_text();
        }
        // Each arrival at the end adds 50 rows: 100, 150, 200, 250.
        QCOMPARE(statuses, QStringList({"150 von 250 E-Mails", "200 von 250 E-Mails", "250 von 250 E-Mails"}));
        QCOMPARE(tab->list()->count(), 250);

        // The server goes away: the box says so and the cached rows stay.
        boxes.clear();
        // Dropping the connections ends the waiting fetch. Closing the listener as well keeps a
        // further attempt from being held open again.
        qDeleteAll(held);
        held.clear();
        silent.close();
        QTRY_VERIFY_WITH_TIMEOUT(!tab->fetch_running(), 20000);
        QTRY_COMPARE(tab->status_text(), QString("Fehler beim Laden"));
        QVERIFY(!boxes.isEmpty());
        // Only the start is compared, as the reason that follows comes from the failed connection.
        QVERIFY(boxes.last().text.startsWith("E-Mails konnten nicht geladen werden:"));
        QCOMPARE(tab->list()->count(), 250);
        tab->sauber_beenden();
    }

    // A folder clicked during a slow fetch is fetched (the newest click
    // wins); the folder left neither fills the list nor reports its error.
    void folder_clicked_during_a_fetch_is_fetched()
    {
        auto tab = make_tab();
        QVERIFY(tab);
        // Three rows for the inbox and two for Sent: the count alone tells whose rows are in the
        // list.
        tab->cache().save("arzt@praxis.example", "INBOX", cached_list(3));
        tab->cache().save("arzt@praxis.example", "Sent", cached_list(2));
        QVERIFY(tab->cache().flush());
        tab->on_folder_clicked(find_node(tab->tree(), "Praxis-Postfach", "Posteingang"));
        QVERIFY(tab->fetch_running());
        QCOMPARE(tab->list()->count(), 3);
        // The second click falls into the running fetch, as no event has been handled since the
        // first. The tree shows "Gesendet" while the folder is called "Sent".
        tab->on_folder_clicked(find_node(tab->tree(), "Praxis-Postfach", "Gesendet"));
        QCOMPARE(tab->current_folder(), QString("Sent"));
        QCOMPARE(tab->list()->count(), 2); // the Sent folder's cached rows, not the inbox's
        QVERIFY(tab->fetch_running());
        boxes.clear();
        QVERIFY(end_fetch(tab.get()));
        QTRY_COMPARE(tab->status_text(), QString("Fehler beim Laden"));
        // One box, not two: the failure of the inbox, left by then, is not reported.
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(tab->current_folder(), QString("Sent"));
        QCOMPARE(tab->list()->count(), 2);
        tab->sauber_beenden();
    }

    // The internal inbox answers late, after the user went on to a mailbox:
    // neither its rows nor its error show there.
    void late_internal_answer_stays_in_the_internal_inbox_data()
    {
        QTest::addColumn<Reply>("late");
        // Both replies come after 800 ms, one as a failure and one with a single row. If that row
        // got through, the list would not show the mailbox's three.
        QTest::newRow("error") << Reply::error(503, "Wartung").withDelay(800);
        QTest::newRow("rows") << Reply::json(QJsonArray{internal_message(21, "Spät", false)}).withDelay(800);
    }
    void late_internal_answer_stays_in_the_internal_inbox()
    {
        QFETCH(Reply, late);
        // Puts the usual inbox answer back when the test is left, also by a failed check. The
        // tests that follow read two messages from this route.
        struct Restore {
            FakeServer& server;
            ~Restore() { server.on("GET", "localmail/2", inbox_answer()); }
        } restore{server};
        auto tab = make_tab();
        QVERIFY(tab);
        tab->cache().save("arzt@praxis.example", "INBOX", cached_list(3));
        QVERIFY(tab->cache().flush());
        server.on("GET", "localmail/2", late);
        const qsizetype asked = server.requestsTo("GET", "/localmail/2").size();
        tab->on_folder_clicked(find_node(tab->tree(), "Interne Nachrichten", "Posteingang"));
        // The request must have reached the server before the user moves on, otherwise there would
        // be no late answer to test.
        QTRY_VERIFY(server.requestsTo("GET", "/localmail/2").size() > asked);
        boxes.clear();
        tab->on_folder_clicked(find_node(tab->tree(), "Praxis-Postfach", "Posteingang"));
        QCOMPARE(tab->current_folder(), QString("INBOX"));
        // Well past the late answer's delay; then the mailbox's own fetch fails.
        QTest::qWait(2500);
        QVERIFY(end_fetch(tab.get()));
        QCoreApplication::processEvents();
        // Exactly one box, and its text is that of the mailbox. The 503 of the internal inbox must
        // not add a second.
        QCOMPARE(boxes.size(), 1);
        QVERIFY2(boxes.first().text.startsWith("E-Mails konnten nicht geladen werden:"), qPrintable(boxes.first().text));
        QCOMPARE(tab->list()->count(), 3);
        QCOMPARE(tab->current_folder(), QString("INBOX"));
        tab->sauber_beenden();
    }

    void filing_to_a_patient()
    {
        auto tab = make_tab();
        QVERIFY(tab);
        boxes.clear();
        // Nothing is selected yet, so the call ends with a hint and opens no picker.
        tab->assign_to_patient();
        QCOMPARE(boxes.last().text, QString("Bitte wählen Sie zuerst eine E-Mail aus."));

        QSignalSpy shown(tab.get(), &EmailClientTabUI::emails_shown);
        tab->on_folder_clicked(find_node(tab->tree(), "Interne Nachrichten", "Posteingang"));
        QVERIFY(shown.wait(5000));
        tab->show_email_details(tab->list()->item(0));
        // Stands in for the user while the dialog would be open: searches, picks the one hit and
        // assigns. Any other dialog, or a search without its hit, counts as rejected. The returns
        // are cast to int because result() is one and a lambda needs a single return type.
        dialogs::set_modal_hook([](QDialog* d) {
            auto* picker = qobject_cast<PatientAssignDialog*>(d);
            if (!picker)
                return int(QDialog::Rejected);
            picker->search_field()->setText("4711");
            if (!QTest::qWaitFor([&] { return picker->hit_list()->count() == 1; }, 5000))
                return int(QDialog::Rejected);
            picker->hit_list()->setCurrentRow(0);
            picker->assign_button()->click();
            return picker->result();
        });
        boxes.clear();
        tab->assign_to_patient();
        // Taken away at once so that no dialog of a later test is answered by this picker code.
        // The choice has been made by the time assign_to_patient() returns.
        dialogs::set_modal_hook({});
        QTRY_VERIFY(!server.requestsTo("POST", "/patient/4711/emails").isEmpty());
        const QJsonObject body = server.requestsTo("POST", "/patient/4711/emails").first().json.object();
        QCOMPARE(body.value("patnum").toString(), QString("4711"));
        // The message has the number 11 as its id, but it is sent as text. An internal message
        // goes under the account "intern" and the folder "inbox".
        QCOMPARE(body.value("email_id").toString(), QString("11"));
        QCOMPARE(body.value("account_email").toString(), QString("intern"));
        QCOMPARE(body.value("subject").toString(), QString("Rückruf Frau Müller"));
        QCOMPARE(body.value("body").toString(), QString("Bitte zurückrufen."));
        // The internal message has only plain text, so no HTML goes along. toString() gives an
        // empty string for an absent key too, so leaving the key out would also pass.
        QCOMPARE(body.value("body_html").toString(), QString());
        QCOMPARE(body.value("folder").toString(), QString("inbox"));
        QCOMPARE(body.value("notes").toString(), QString());
        QVERIFY(QDateTime::fromString(body.value("date").toString(), Qt::ISODate).isValid());
        QTRY_VERIFY(!boxes.isEmpty());
        QCOMPARE(boxes.last().title, QString("Erfolg"));
        QCOMPARE(boxes.last().text, QString("E-Mail wurde Patient 4711 zugeordnet und kann jetzt im Patienten-Tab unter "
                                            "E-Mails eingesehen werden."));
        QVERIFY(tab->assignment_text().contains("Müller, Anna (4711)"));
        tab->sauber_beenden();
    }

    // Deleting an internal message without answer: it may be gone; said so,
    // never "Fehler beim Löschen", and the list is read again.
    void deleting_without_answer()
    {
        auto tab = make_tab();
        QVERIFY(tab);
        QSignalSpy shown(tab.get(), &EmailClientTabUI::emails_shown);
        tab->on_folder_clicked(find_node(tab->tree(), "Interne Nachrichten", "Posteingang"));
        QVERIFY(shown.wait(5000));
        // Earlier tests have already opened message 11, so the marks are counted from here.
        // inbox_answer() reports it as unread every time, which is why opening it sends a mark
        // again.
        const qsizetype marks = server.requestsTo("PATCH", "/localmail/11").size();
        tab->show_email_details(tab->list()->item(0));
        // The read mark and the deletion use the same route. The mark has to be through before
        // that route is made to drop connections, or it would be the one left without an answer.
        QTRY_COMPARE(server.requestsTo("PATCH", "/localmail/11").size(), marks + 1); // the read mark
        server.on("PATCH", "localmail/11", Reply::dropConnection());
        // Says Yes to the question whether to delete and Ok to the rest. This hook stays in place
        // for the tests that follow.
        msg::set_hook([this](const msg::Request& r) {
            boxes << r;
            return r.kind == msg::Kind::Question ? QMessageBox::Yes : QMessageBox::Ok;
        });
        boxes.clear();
        const qsizetype reads = server.requestsTo("GET", "/localmail/2").size();
        const qsizetype patches = server.requestsTo("PATCH", "/localmail/11").size();
        tab->operations()->delete_email();
        // The question comes first, so boxes[0] is the question and boxes[1] the warning.
        QTRY_COMPARE(boxes.size(), 2);
        QCOMPARE(boxes[1].title, QString("Warnung"));
        QCOMPARE(boxes[1].text, servcon::unknown_outcome_text());
        // One request more and no second try: with the outcome unknown, the deletion is not
        // repeated.
        QCOMPARE(server.requestsTo("PATCH", "/localmail/11").size(), patches + 1);
        QTRY_VERIFY(server.requestsTo("GET", "/localmail/2").size() > reads);
        tab->sauber_beenden();
    }

    void drops_that_are_refused()
    {
        auto tab = make_tab();
        QVERIFY(tab);
        tab->cache().save("arzt@praxis.example", "INBOX", cached_list(5));
        QVERIFY(tab->cache().flush());
        tab->on_folder_clicked(find_node(tab->tree(), "Praxis-Postfach", "Posteingang"));
        QCOMPARE(tab->list()->count(), 5);

        // Another account's folder: nothing moves, the rows stay.
        const QJsonObject foreign{{"type", "folder"}, {"account", QJsonObject{{"email", "andere@praxis.example"}}},
                                  {"folder", "Archiv"}};
        // Ids "5" and "4" are the first two rows of cached_list(5). Both are counted in the
        // refusal.
        tab->move_emails_to_folder({"5", "4"}, foreign);
        QCOMPARE(tab->status_text(), QString("⚠ 2 E-Mail(s) konnten nicht verschoben werden"));
        QCOMPARE(tab->list()->count(), 5);

        // Onto an account node or the internal top node: the drop is refused
        // before any operation.
        const auto drop_on = [&](QTreeWidgetItem* item) {
            QMimeData data;
            data.setText("5,4");
            const QPoint at = tab->tree()->visualItemRect(item).center();
            QDropEvent e(at, Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(tab->tree()->viewport(), &e);
            return e.isAccepted();
        };
        // Comes before the status is noted, so whatever this call leaves in the line is part of
        // what the refused drops must not change.
        tab->move_emails_to_folder({}, {}); // nothing at all
        const QString before = tab->status_text();
        QVERIFY(!drop_on(tab->tree()->topLevelItem(1)));
        QVERIFY(!drop_on(tab->tree()->topLevelItem(0)));
        QCOMPARE(tab->status_text(), before);
        QCOMPARE(tab->list()->count(), 5);
        tab->sauber_beenden();

        // Internal messages cannot be moved.
        auto internal = make_tab();
        QSignalSpy shown(internal.get(), &EmailClientTabUI::emails_shown);
        internal->on_folder_clicked(find_node(internal->tree(), "Interne Nachrichten", "Posteingang"));
        QVERIFY(shown.wait(5000));
        // The target is in the same internal account, so it is the kind of message that stops the
        // move, not a foreign account.
        const QJsonObject own{{"type", "internal_folder"}, {"account", QJsonObject{{"email", "intern"}}}, {"folder", "inbox"}};
        internal->move_emails_to_folder({"11"}, own);
        QCOMPARE(internal->status_text(), QString("⚠ 1 E-Mail(s) konnten nicht verschoben werden"));
        QCOMPARE(internal->list()->count(), 2);
        internal->sauber_beenden();
    }

    void context_menus()
    {
        auto tab = make_tab();
        QVERIFY(tab);
        // Reads a menu as a list of texts with "-" for a separator, then deletes it: folder_menu()
        // and list_menu() leave the menu to the caller. Do not pass nullptr.
        const auto texts = [](QMenu* m) {
            QStringList out;
            for (QAction* a : m->actions())
                out << (a->isSeparator() ? QString("-") : a->text());
            delete m;
            return out;
        };
        // No menu for the two top nodes, nor for a folder of the internal messages. Only the
        // folders of a mailbox have one.
        QCOMPARE(tab->folder_menu(tab->tree()->topLevelItem(0)), nullptr);
        QCOMPARE(tab->folder_menu(tab->tree()->topLevelItem(1)), nullptr);
        QCOMPARE(tab->folder_menu(find_node(tab->tree(), "Interne Nachrichten", "Posteingang")), nullptr);
        QCOMPARE(texts(tab->folder_menu(find_node(tab->tree(), "Praxis-Postfach", "Gesendet"))),
                 QStringList({"📖 Alle als gelesen markieren", "📧 Alle als ungelesen markieren", "-",
                              "📁 Neuen Ordner erstellen", "✏️ Ordner umbenennen", "📦 Ordner verschieben", "-",
                              "🗑️ Ordner löschen"}));
        QJsonArray two = cached_list(2);
        QJsonObject unread = two.at(0).toObject();
        unread.insert("is_read", false);
        // at() gives a copy, so the changed entry has to be put back into the array.
        two.replace(0, unread);
        tab->display_emails(two);
        // The first entry offers the state the message does not have: unread can be marked read,
        // and the other row the reverse.
        QCOMPARE(texts(tab->list_menu(tab->list()->item(0))),
                 QStringList({"Als gelesen markieren", "-", "Löschen", "Drucken"}));
        QCOMPARE(texts(tab->list_menu(tab->list()->item(1))),
                 QStringList({"Als ungelesen markieren", "-", "Löschen", "Drucken"}));

        // A protected folder keeps its name.
        boxes.clear();
        tab->operations()->rename_folder(QJsonObject{{"type", "folder"}, {"account", account()}, {"folder", "INBOX.Spam"}});
        QCOMPARE(boxes.last().text, QString("System-Ordner können nicht umbenannt werden."));
        tab->sauber_beenden();
    }

    void printing_to_pdf()
    {
        auto tab = make_tab();
        QVERIFY(tab);
        QTemporaryDir out;
        const QString pdf = out.filePath("mail.pdf");
        // Takes the place of the print dialog: sends the same painting to a PDF file and reports
        // success. Output format and file name must be set before paint() opens the printer.
        dialogs::set_print_hook([pdf](QWidget*, QPrinter* p, const dialogs::PrintRequest&, const dialogs::Paint& paint) {
            p->setOutputFormat(QPrinter::PdfFormat);
            p->setOutputFileName(pdf);
            paint(p);
            return true;
        });
        // The sender has quotes and a double space in its name. The print must show it as Labor
        // Nord, with single spacing and no quotes, while the date is printed as it came.
        const QJsonObject entry{{"id", "9"}, {"subject", "Befund Müller"}, {"from", "\"Labor  Nord\" <labor@example.org>"},
                                {"to", "arzt@praxis.example"}, {"date", "Mon, 01 Jan 2024 10:00:00 +0100"},
                                {"body", QJsonObject{{"type", "html"},
                                                     {"content", "<html><body><p style=\"color: red !important\">"
                                                                 "<b>Kalium</b> erhöht</p></body></html>"}}}};
        tab->print_email(entry);
        dialogs::set_print_hook({});
        QProcess p;
        // Needs pdftotext on the search path. If it cannot be started, waitForFinished() gives
        // false and the test fails there. The final "-" sends the text to standard output.
        p.start("pdftotext", {"-layout", pdf, "-"});
        QVERIFY(p.waitForFinished(20000));
        const QString t = QString::fromUtf8(p.readAllStandardOutput());
        QVERIFY2(t.contains("Befund Müller"), qPrintable(t));
        QVERIFY(t.contains("Von: Labor Nord <labor@example.org>"));
        QVERIFY(t.contains("An: arzt@praxis.example"));
        QVERIFY(t.contains("Datum: Mon, 01 Jan 2024 10:00:00 +0100"));
        QVERIFY(t.contains("Kalium erhöht"));
        // The body is rendered, so its tags must not turn up as text.
        QVERIFY(!t.contains("<b>"));
        tab->sauber_beenden();
    }

    void remote_images()
    {
        // An image server on loopback, apart from the practice server.
        QImage img(4, 3, QImage::Format_RGB32);
        // The odd size of 4 by 3 is the proof of loading: only the real picture gives it back.
        img.fill(Qt::red);
        QByteArray png;
        QBuffer buf(&png);
        buf.open(QIODevice::WriteOnly);
        img.save(&buf, "PNG");
        QTcpServer images;
        // Another loopback address: the practice server's host is never asked,
        // whatever the port.
        QVERIFY(images.listen(QHostAddress("127.0.0.2")));
        int asked = 0;
        connect(&images, &QTcpServer::newConnection, this, [&] {
            QTcpSocket* s = images.nextPendingConnection();
            connect(s, &QTcpSocket::readyRead, s, [&, s] {
                // Answers only once the blank line that ends the request's header is there, and
                // counts just those requests.
                if (!s->readAll().contains("\r\n\r\n"))
                    return;
                ++asked;
                s->write("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " + QByteArray::number(png.size())
                         + "\r\nConnection: close\r\n\r\n" + png);
                // Qt still sends what is buffered before it closes the connection, so the picture
                // arrives whole.
                s->disconnectFromHost();
            });
        });
        const QString url = QString("http://127.0.0.2:%1/logo.png").arg(images.serverPort());
        const QString own = server.baseUrl() + "/logo.png"; // the practice server: never asked
        // Shows both images in a new pane and gives the size of the first. The signal has to come
        // twice, for a refused image as well, so the wait ends in either case. (-2, -2) marks a
        // time-out and cannot be mistaken for the (0, 0) of an empty image.
        const auto show = [&](bool allow) {
            allow_loopback_images_for_tests(allow);
            ImageLoadingTextBrowser pane;
            pane.resize(400, 300);
            pane.show();
            QSignalSpy arrived(&pane, &ImageLoadingTextBrowser::image_arrived);
            pane.setHtml(QString("<p>Gruß</p><img src=\"%1\"><img src=\"%2\">").arg(url, own));
            if (!QTest::qWaitFor([&] { return arrived.size() == 2; }, 10000))
                return QSize(-2, -2);
            return pane.document()->resource(QTextDocument::ImageResource, QUrl(url)).value<QImage>().size();
        };
        QCOMPARE(show(false), QSize(0, 0));
        // Refused means not asked at all, rather than asked and then thrown away.
        QCOMPARE(asked, 0);
        QCOMPARE(show(true), QSize(4, 3));
        QCOMPARE(asked, 1);
        // Holds for both runs: allowing loopback images does not open the way to the practice
        // server's own host.
        QVERIFY(server.requestsTo("GET", "/logo.png").isEmpty());
        // The switch is global and would otherwise stay on for the tests that follow.
        allow_loopback_images_for_tests(false);

        // The address rule.
        for (const char* a : {"10.1.2.3", "172.16.0.1", "192.168.178.20", "169.254.1.1", "127.0.0.1", "::1", "fe80::1",
                              "fd00::5", "100.64.0.1", "0.0.0.0", "::ffff:192.168.0.1"})
            QVERIFY2(!is_public_address(a), a);
        for (const char* a : {"93.184.216.34", "2a00:1450:4001::1"})
            QVERIFY2(is_public_address(a), a);
    }

    // The status line while the accounts load: none without a user, then
    // "Konten werden geladen..." until the tree is there.
    void account_loading_texts()
    {
        const QJsonObject user = config::user();
        // The user is shared by the whole process and later tests need id 2 again. The guard sees
        // to that even if a check fails while nobody is logged in.
        const auto restore = qScopeGuard([&user] { config::set_user(user); });
        config::set_user(QJsonObject{{"username", ""}});
        {
            // Built directly, because make_tab() waits for two top nodes and without a user there
            // is just the internal one.
            EmailClientTabUI tab(nullptr, cache_dir.path());
            QCOMPARE(tab.status_text(), QString("Kein Benutzer angemeldet"));
            QCOMPARE(tab.tree()->topLevelItemCount(), 1);
            tab.sauber_beenden();
        }
        // Set here as well, since the guard acts only at the end of the function and the second
        // half needs the user now.
        config::set_user(user);
        EmailClientTabUI tab(nullptr, cache_dir.path());
        // Read before the event loop runs, so the answer with the accounts cannot have been
        // handled yet.
        QCOMPARE(tab.status_text(), QString("Konten werden geladen..."));
        QTRY_COMPARE_WITH_TIMEOUT(tab.tree()->topLevelItemCount(), 2, 5000);
        QCOMPARE(tab.status_text(), QString("Ordner auswählen"));
        tab.sauber_beenden();
    }

    // Each row keeps its three lines, each cut on its own to the list's
    // width: a subject too long for it ends in "…" and one that carries a
    // line break stays on its line, the date below either is drawn.
    void rows_keep_their_date_line()
    {
        auto tab = make_tab();
        QVERIFY(tab);
        QJsonArray rows = cached_list(2);
        QJsonObject longest = rows.at(0).toObject();
        // 33 characters four times over, 132 in all: more than the list is wide, so the line has
        // to be cut.
        longest["subject"] = QString("Befund Labor Kontrolle Nachsorge ").repeated(4);
        rows[0] = longest;
        QJsonObject broken = rows.at(1).toObject();
        broken["subject"] = QString("Befund\nKontrolle");
        rows[1] = broken;
        tab->display_emails(rows);
        // Lets the new rows be laid out before their rectangles are asked for.
        QApplication::processEvents();
        QWidget* view = tab->list()->viewport();
        // As large as the viewport and drawn from its corner, so the recorded positions and
        // visualItemRect() share one origin.
        TextRecorder drawn(view->size());
        view->render(&drawn);
        QCOMPARE(tab->list()->horizontalScrollBar()->maximum(), 0);
        for (int i = 0; i < 2; ++i) {
            const QRect row = tab->list()->visualItemRect(tab->list()->item(i));
            const QStringList lines = drawn.lines_in(row);
            // Sender, subject and date. A subject that wrapped or kept its line break would make a
            // fourth line.
            QCOMPARE(lines.size(), 3);
            QCOMPARE(lines.at(2), QString("15.12.2026 08:00"));
            // One pixel of leave for widths that are not whole numbers.
            QVERIFY2(drawn.right_edge(row) <= view->width() + 1, qPrintable(lines.join(" | ")));
        }
        const QStringList first = drawn.lines_in(tab->list()->visualItemRect(tab->list()->item(0)));
        QVERIFY2(first.at(1).startsWith("Befund Labor") && first.at(1).endsWith(QChar(0x2026)), qPrintable(first.at(1)));
        // The line break is drawn as a space.
        QCOMPARE(drawn.lines_in(tab->list()->visualItemRect(tab->list()->item(1))).at(1), QString("Befund Kontrolle"));
        tab->sauber_beenden();
    }

    void cleanupTestCase()
    {
        // Lets fetches and requests still in the background finish, for up to 20 seconds, before
        // the servers and the cache directory are destroyed with this object.
        WorkerKeeper::instance().wait_idle(std::chrono::seconds(20));
    }
};

QTEST_MAIN(TestEmailTab)
#include "test_email_tab.moc"
