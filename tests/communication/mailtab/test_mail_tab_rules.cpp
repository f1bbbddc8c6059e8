// The tab's pure rules: the folder tree of an account, address and HTML
// clean-up, list dates.
#include "communication/mailtab/mail_tab_rules.h"

#include <QTest>

using namespace quendal::mailtab;

namespace {

// An entry in the IMAP shape names no parent, so the place in the tree can come only from the name
// and its delimiter: "INBOX.Rechnungen" with "." belongs under "INBOX".
QJsonObject imap(const QString& name, int unread = 0)
{
    return QJsonObject{{"name", name}, {"delimiter", "."}, {"unread_count", unread}};
}

// Here the parent is a field of its own, and the name holds just the folder itself.
QJsonObject exch(const QString& name, const QString& parent)
{
    return QJsonObject{{"name", name}, {"original_name", name}, {"parent", parent}, {"delimiter", "/"}};
}

// "label[folder](children)" of a tree, for one-line comparisons.
QString dump(const QList<FolderNode>& nodes)
{
    // Recurses into the children, so one string shows nesting, order, labels and folder names
    // together. An unread count appears as part of the label, and an empty tree gives an empty
    // string.
    QStringList parts;
    for (const FolderNode& n : nodes) {
        QString s = n.label + "[" + n.folder + "]";
        if (!n.children.isEmpty())
            s += "(" + dump(n.children) + ")";
        parts << s;
    }
    return parts.join(", ");
}

} // namespace

// Qt Test pairs each slot with the slot of the same name plus "_data" and runs it once per row.
// The names given to QFETCH must match the column names there.
class TestMailTabRules : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void tree_data()
    {
        QTest::addColumn<QJsonObject>("account");
        QTest::addColumn<QJsonArray>("entries");
        QTest::addColumn<QString>("expected");
        const QJsonObject plain{{"email", "a@praxis.example"}};
        // The label is decoded and translated while the folder keeps the server's raw name:
        // "&APw-" is ü in the label "Entwürfe", but the brackets still hold "Entw&APw-rfe". A
        // count is shown only where there is unread mail, so INBOX gets "(3)" and the others
        // nothing.
        QTest::newRow("children, labels, unread")
            << plain << QJsonArray{imap("INBOX", 3), imap("INBOX.Rechnungen"), imap("Entw&APw-rfe"), imap("Privat")}
            << "Posteingang (3)[INBOX](Rechnungen[INBOX.Rechnungen]), Entwürfe[Entw&APw-rfe], Privat[Privat]";
        // Just one sent folder survives. On a tie the one listed first wins, and "Sent" disappears
        // from the tree altogether.
        QTest::newRow("first sent of equal priority stays")
            << plain << QJsonArray{imap("INBOX"), imap("INBOX.Sent"), imap("Sent")}
            << "Posteingang[INBOX](Gesendet[INBOX.Sent])";
        // "Gesendet" comes first in the list but loses to "Sent". The winner is appended and does
        // not take over the old place, so it lands behind INBOX.
        QTest::newRow("better sent replaces and moves to the end")
            << plain << QJsonArray{imap("Gesendet"), imap("INBOX"), imap("Sent")}
            << "Posteingang[INBOX], Gesendet[Sent]";
        QTest::newRow("parent not listed: not shown")
            << plain << QJsonArray{imap("INBOX"), imap("Projekte.2024")} << "Posteingang[INBOX]";
        // A filter that matches nothing gives an empty tree; it does not fall back to showing all
        // folders.
        QTest::newRow("visible folders match none")
            << QJsonObject{{"email", "a@x"}, {"visible_folders", "Archiv, Foo"}}
            << QJsonArray{imap("INBOX"), imap("Sent")} << "";
        QTest::newRow("visible folders trimmed")
            << QJsonObject{{"email", "a@x"}, {"visible_folders", " INBOX , Privat"}}
            << QJsonArray{imap("INBOX"), imap("Sent"), imap("Privat")} << "Posteingang[INBOX], Privat[Privat]";
        // "&-" is the escape for a plain ampersand, while "&AMQ-" carries an encoded character,
        // here Ä.
        QTest::newRow("full modified UTF-7")
            << plain << QJsonArray{imap("&AMQ-rzte &- Labor"), imap("Gel&APY-scht")}
            << "Ärzte & Labor[&AMQ-rzte &- Labor], Gelöscht[Gel&APY-scht]";
        QTest::newRow("slash delimiter")
            << plain
            << QJsonArray{QJsonObject{{"name", "INBOX"}, {"delimiter", "/"}},
                          QJsonObject{{"name", "INBOX/Labor"}, {"delimiter", "/"}}}
            << "Posteingang[INBOX](Labor[INBOX/Labor])";
        // "Waise" is dropped because its parent "Fehlt" is not listed. "Posteingang" and "Sent
        // Items" have unlisted parents too, yet must appear at the top level. "Sent Items" also
        // keeps its name, unlike the IMAP "Sent", which becomes "Gesendet".
        const QJsonObject ex{{"email", "x@praxis.example"}, {"server_type", "exchange"}};
        QTest::newRow("exchange parents and dotted names")
            << ex
            << QJsonArray{exch("Posteingang", "Oberste Ebene des Informationsspeichers"), exch("Befunde 2.0", "Posteingang"),
                          exch("Waise", "Fehlt"), exch("Sent Items", "root")}
            << "Posteingang[Posteingang](0[Befunde 2.0]), Sent Items[Sent Items]";
    }
    void tree()
    {
        QFETCH(QJsonObject, account);
        QFETCH(QJsonArray, entries);
        QFETCH(QString, expected);
        QCOMPARE(dump(folder_tree(account, entries)), expected);
    }

    void addresses_data()
    {
        QTest::addColumn<QString>("in");
        QTest::addColumn<QString>("out");
        QTest::newRow("quoted") << "\"Dr. Weber\"   <weber@klinik.example>" << "Dr. Weber <weber@klinik.example>";
        // A folded header line continues after a line break and a blank; both together shrink to
        // one blank.
        QTest::newRow("folded") << "Praxis\r\n Lindenhof <a@b.example>" << "Praxis Lindenhof <a@b.example>";
        QTest::newRow("bare address") << "a@b.example" << "a@b.example";
        QTest::newRow("two addresses stay") << "A <a@x>, B <b@x>" << "A <a@x>, B <b@x>";
    }
    void addresses()
    {
        QFETCH(QString, in);
        QFETCH(QString, out);
        QCOMPARE(format_email_address(in), out);
    }

    void html_data()
    {
        QTest::addColumn<QString>("in");
        QTest::addColumn<QString>("out");
        // The value is replaced together with its "!important", and the declaration ends in a
        // semicolon even where the input had none.
        QTest::newRow("important background") << "<p style=\"background-color: #fff !important\">x</p>"
                                              << "<p style=\"background-color: transparent;\">x</p>";
        QTest::newRow("important colour") << "<p style=\"color:red!important;\">x</p>"
                                          << "<p style=\"color: black;\">x</p>";
        // Both declarations go with their semicolons, but the blank after each one stays, hence
        // the two blanks before "margin".
        QTest::newRow("mso and box-sizing")
            << "<p style=\"mso-line-height-rule: exactly; box-sizing: border-box; margin: 0\">x</p>"
            << "<p style=\"  margin: 0\">x</p>";
        // The media query condemns the whole block, including the harmless rule before it. The
        // opening and closing tags differ in case and must still be matched.
        QTest::newRow("media style block")
            << "<STYLE>p{}\n@media (max-width:600px){p{}}</style><p>x</p>" << "<p>x</p>";
        QTest::newRow("plain style stays") << "<style>p{margin:0}</style>" << "<style>p{margin:0}</style>";
    }
    void html()
    {
        QFETCH(QString, in);
        QFETCH(QString, out);
        QCOMPARE(clean_html(in), out);
    }

    void html_detection()
    {
        QVERIFY(looks_like_html("  <!DOCTYPE html><p>x"));
        QVERIFY(looks_like_html("Hallo <BODY>x</Body>"));
        // A lone "<" in ordinary text must not count as a tag.
        QVERIFY(!looks_like_html("a < b und c > d"));
    }

    void dates_data()
    {
        QTest::addColumn<QString>("in");
        QTest::addColumn<QString>("out");
        // The text is cut after the year, and the time and offset are dropped without any
        // conversion.
        QTest::newRow("rfc 2822 cut") << "Mon, 01 Jan 2024 10:00:00 +0100" << "Mon, 01 Jan 2024";
        QTest::newRow("plain") << "2024-01-02 08:30:15.123" << "02.01.2024 08:30";
        QTest::newRow("iso local") << "2024-01-01T09:00:00" << "01.01.2024 09:00";
        // "Tue" contains a T, so the mere presence of that letter must not be taken for the ISO
        // separator between date and time.
        QTest::newRow("tuesday is no iso") << "Tue, 02 Jan 2024 10:00:00 +0100" << "Tue, 02 Jan 2024";
    }
    void dates()
    {
        QFETCH(QString, in);
        QFETCH(QString, out);
        QCOMPARE(list_date_text(in), out);
    }

    void offset_dates_in_local_time()
    {
        // Set before the first conversion, and nothing sets it back, so a slot added after this
        // one would run with it too. The expected text is computed through toLocalTime() and not
        // written out, so it follows whatever zone is in force; in Berlin 09:00 UTC is shown as
        // 10:00.
        qputenv("TZ", "Europe/Berlin");
        const QString shown = list_date_text("2024-01-01T09:00:00+00:00");
        QCOMPARE(shown, QDateTime(QDate(2024, 1, 1), QTime(9, 0), Qt::UTC).toLocalTime().toString("dd.MM.yyyy HH:mm"));
    }
};

QTEST_GUILESS_MAIN(TestMailTabRules)
#include "test_mail_tab_rules.moc"
