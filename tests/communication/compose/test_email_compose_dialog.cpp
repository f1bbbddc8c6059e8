/*
 * Tests the mail compose dialog and the HTML-to-text helpers behind it without showing any window.
 * The helpers are checked as plain functions. The dialog is built directly, rebuilt from earlier
 * input through again(), or created by the registry, then driven through its fields and buttons
 * and read back through get_email_data(). Message boxes and file pickers are answered by hooks, so
 * no test waits for a user; the message hook is installed once and its recorded state is reset
 * before each run.
 */
#include "communication/communication_register.h"
#include "communication/compose/email_compose_dialog.h"
#include "communication/compose/html_text.h"
#include "core/contract.h"
#include "core/messages.h"
#include "core/registry.h"
#include "core/ui/screen_fit.h"
#include "core/registry_keys.h"
#include "core/ui/dialogs.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

using namespace quendal;

namespace {

// The address "intern" marks the internal account: a dialog opened with it has no CC field, and
// the sender list shows the bare name instead of "name (address)".
const QJsonObject kInternal{{"email", "intern"}, {"name", "Intern"}};
const QJsonObject kPraxis{{"email", "praxis@example.org"}, {"name", "Praxis"}, {"smtp_server", "127.0.0.1"}};
const QJsonObject kNoName{{"email", "arzt@example.org"}};

} // namespace

// Qt Test runs the private slots in declaration order, and a slot ending in _data supplies the
// rows for the slot of the same name without that ending.
class TestEmailComposeDialog : public QObject {
    Q_OBJECT

    QList<msg::Request> boxes;
    // Read by the message hook at the moment a box is requested, so a test sets it before the
    // click that raises the box.
    QMessageBox::StandardButton answer = QMessageBox::Ok;

private Q_SLOTS:
    // Runs once before the first test. The hook captures this, so later changes to answer take
    // effect without installing it again.
    void initTestCase()
    {
        msg::set_hook([this](const msg::Request& r) {
            boxes << r;
            return answer;
        });
    }

    // Qt Test calls this before each test function and before each data row, so boxes recorded or
    // answers changed by one run can't leak into the next.
    void init()
    {
        boxes.clear();
        answer = QMessageBox::Ok;
    }

    void htmlToText_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<QString>("text");
        // Text pieces from different elements are joined with a space, which is why "Befund" in
        // bold and the full stop after it come out as "Befund .".
        QTest::newRow("paragraphs, one empty line between")
            << "<html><body><p>Sehr geehrte Frau M&uuml;ller,</p><p>anbei der <b>Befund</b>.</p></body></html>"
            << "Sehr geehrte Frau Müller,\n\nanbei der Befund .";
        QTest::newRow("style and script skipped")
            << "<html><head><style>p{color:red}</style><script>alert(1)</script></head><body>Text</body></html>"
            << "Text";
        // Bare text gets libxml2's implied <p>, which the <div> closes.
        QTest::newRow("br and div, any case") << "A<BR>B<Div>C</DIV>D" << "A\nB\n\nC\nD";
        QTest::newRow("br inside a div") << "<div>A<br>B</div>" << "A\nB";
        // Three breaks between two paragraphs still give a single empty line, and the three spaces
        // inside "eins   zwei" shrink to one.
        QTest::newRow("blank runs and many breaks")
            << "<p>eins   zwei</p><br><br><br><p>drei</p>" << "eins zwei\n\ndrei";
        // Cells of a row are joined with a space and rows are set apart like paragraphs: "a b", an
        // empty line, then "c".
        QTest::newRow("table rows") << "<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>"
                                    << "a b\n\nc";
        // References are decoded after the markup is parsed, so an escaped "<kein Tag>" stays as
        // text instead of being dropped as a tag.
        QTest::newRow("references") << "<p>&lt;kein Tag&gt; &amp; &#252;</p>" << "<kein Tag> & ü";
        // The input is a QString and already Unicode. If the declared charset were applied to it,
        // the umlauts would be garbled.
        QTest::newRow("meta charset does not re-decode")
            << "<html><head><meta charset=\"iso-8859-1\"></head><body>Grüße</body></html>" << "Grüße";
    }

    void htmlToText()
    {
        QFETCH(QString, html);
        QFETCH(QString, text);
        QCOMPARE(compose::html_to_text(html), text);
    }

    void fallbackAndDetection()
    {
        // strip_tags keeps no paragraph structure: the line breaks and spaces between the elements
        // collapse to one space, giving "a b c".
        QCOMPARE(compose::strip_tags("<p>a</p>\n\n  <b>b</b> c"), QString("a b c"));
        QVERIFY(compose::looks_like_html("  <!DOCTYPE html><p>x"));
        QVERIFY(compose::looks_like_html("<?xml version=\"1.0\"?><html/>"));
        QVERIFY(compose::looks_like_html("Hallo <BODY>x</Body>"));
        QVERIFY(compose::looks_like_html("x <Html>y</HTML>"));
        // An opening body tag alone is not enough. The accepted inputs above either start with a
        // doctype or XML declaration, leading blanks allowed, or have a matching closing tag, in
        // any letter case.
        QVERIFY(!compose::looks_like_html("a < b und <body> allein"));
        QCOMPARE(compose::body_as_text(QJsonObject{{"type", "html"}, {"content", "<p>a</p><p>b</p>"}}),
                 QString("a\n\nb"));
        // For an object the stated type decides, so markup in a "text" body is left as it is. A
        // bare string, as in the next check, goes by its content instead.
        QCOMPARE(compose::body_as_text(QJsonObject{{"type", "text"}, {"content", "<p>bleibt</p>"}}),
                 QString("<p>bleibt</p>"));
        QCOMPARE(compose::body_as_text(QJsonValue("<html><body>x</body></html>")), QString("x"));
        // A body that is neither object nor string is still turned into text rather than lost.
        QCOMPARE(compose::body_as_text(QJsonValue(42)), QString("42"));
    }

    void titlesAndFields_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QJsonObject>("account");
        QTest::addColumn<QJsonArray>("accounts");
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("cc");
        QTest::addColumn<QStringList>("senders"); // empty: no "Von:" line
        // Expected index in the sender list; not compared when senders is empty, hence -1 in the
        // first row.
        QTest::addColumn<int>("preset");
        QTest::newRow("no list, external") << "compose" << kPraxis << QJsonArray{} << "Neue E-Mail" << true
                                           << QStringList{} << -1;
        QTest::newRow("internal preset: no CC")
            << "reply" << kInternal << QJsonArray{kInternal, kPraxis, kNoName} << "E-Mail beantworten" << false
            << QStringList{"Intern", "Praxis (praxis@example.org)", "arzt@example.org (arzt@example.org)"} << 0;
        // kNoName is the third account, so the list must start at index 2 rather than at its first
        // entry.
        QTest::newRow("external preset selected") << "forward" << kNoName << QJsonArray{kInternal, kPraxis, kNoName}
                                                  << "E-Mail weiterleiten" << true
                                                  << QStringList{"Intern", "Praxis (praxis@example.org)",
                                                                 "arzt@example.org (arzt@example.org)"}
                                                  << 2;
    }

    void titlesAndFields()
    {
        QFETCH(QString, mode);
        QFETCH(QJsonObject, account);
        QFETCH(QJsonArray, accounts);
        QFETCH(QString, title);
        QFETCH(bool, cc);
        QFETCH(QStringList, senders);
        QFETCH(int, preset);
        EmailComposeDialog d(nullptr, mode, {}, account, accounts);
        QCOMPARE(d.windowTitle(), title);
        // 800 × 700 at least, where the screen holds it.
        QCOMPARE(d.minimumSize(), fit_to_screen(QSize(800, 700)));
        QCOMPARE(d.cc_field() != nullptr, cc);
        QCOMPARE(d.sender_list() != nullptr, !senders.isEmpty());
        QCOMPARE(d.attachment_label()->text(), QString("Keine Anhänge"));
        if (d.sender_list()) {
            QStringList shown;
            for (int i = 0; i < d.sender_list()->count(); ++i)
                shown << d.sender_list()->itemText(i);
            QCOMPARE(shown, senders);
            QCOMPARE(d.sender_list()->currentIndex(), preset);
        }
        // The blanks around the address stay out of the data: get_email_data() returns it trimmed.
        d.to_field()->setText("  x@example.org ");
        const QJsonObject data = d.get_email_data();
        QCOMPARE(data.value("to").toString(), QString("x@example.org"));
        // Without a CC field the key is missing altogether, not present with an empty value.
        QCOMPARE(data.contains("cc"), cc);
        QCOMPARE(data.value("selected_account").toObject(), account);
        if (d.sender_list()) {
            // Another sender later neither adds nor removes the CC field.
            d.sender_list()->setCurrentIndex(1);
            // Index 1 is kPraxis in both rows that have a list. In the internal row this switches
            // from an internal to an external account, and "cc" must still be absent.
            QCOMPARE(d.get_email_data().value("selected_account").toObject(), kPraxis);
            QCOMPARE(d.get_email_data().contains("cc"), cc);
        }
    }

    void prefill_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QJsonObject>("mail");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("text");
        // The sender ends in CR and LF. Each becomes one space, so the expected recipient and the
        // quoted "Von:" line both end in two spaces.
        const QJsonObject html{{"from", "Labor <labor@example.org>\r\n"},
                               {"to", "praxis@example.org"},
                               {"subject", "Befund"},
                               {"date", "01.02.2026 10:00"},
                               {"body", QJsonObject{{"type", "html"}, {"content", "<p>Eins</p><p>Zwei</p>"}}}};
        QTest::newRow("reply to html")
            << "reply" << html << "Labor <labor@example.org>  " << "Re: Befund"
            << "\n\n\n------- Ursprüngliche Nachricht -------\nVon: Labor <labor@example.org>  \n"
               "Datum: 01.02.2026 10:00\nBetreff: Befund\n\nEins\n\nZwei";
        // A copy with a plain string as body; upper and fwd below are copied from it and so quote
        // "Text" too.
        QJsonObject re = html;
        re["subject"] = "Re: Befund";
        re["body"] = "Text";
        QTest::newRow("Re: kept") << "reply" << re << "Labor <labor@example.org>  " << "Re: Befund"
                                  << "\n\n\n------- Ursprüngliche Nachricht -------\nVon: Labor <labor@example.org>  \n"
                                     "Datum: 01.02.2026 10:00\nBetreff: Re: Befund\n\nText";
        // The prefix test is case-sensitive: "RE: Befund" does not count as prefixed and becomes
        // "Re: RE: Befund", while the quoted "Betreff:" line keeps the original subject.
        QJsonObject upper = re;
        upper["subject"] = "RE: Befund";
        QTest::newRow("RE: is not Re:") << "reply" << upper << "Labor <labor@example.org>  " << "Re: RE: Befund"
                                        << "\n\n\n------- Ursprüngliche Nachricht -------\nVon: Labor <labor@example.org>  \n"
                                           "Datum: 01.02.2026 10:00\nBetreff: RE: Befund\n\nText";
        QJsonObject fwd = re;
        fwd["subject"] = "Fwd: Befund";
        // A forward leaves the recipient empty and adds an "An:" line to the quoted header, which
        // a reply does not have.
        QTest::newRow("forward") << "forward" << html << "" << "Fwd: Befund"
                                 << "\n\n\n------- Weitergeleitete Nachricht -------\nVon: Labor <labor@example.org>  \n"
                                    "An: praxis@example.org\nDatum: 01.02.2026 10:00\nBetreff: Befund\n\nEins\n\nZwei";
        QTest::newRow("Fwd: kept") << "forward" << fwd << "" << "Fwd: Befund"
                                   << "\n\n\n------- Weitergeleitete Nachricht -------\nVon: Labor <labor@example.org>  \n"
                                      "An: praxis@example.org\nDatum: 01.02.2026 10:00\nBetreff: Fwd: Befund\n\nText";
    }

    void prefill()
    {
        QFETCH(QString, mode);
        QFETCH(QJsonObject, mail);
        QFETCH(QString, to);
        QFETCH(QString, subject);
        QFETCH(QString, text);
        EmailComposeDialog d(nullptr, mode, mail, kPraxis);
        QCOMPARE(d.to_field()->text(), to);
        QCOMPARE(d.subject_field()->text(), subject);
        QCOMPARE(d.text_field()->toPlainText(), text);
        // The cursor starts above the quoted message, in the empty lines kept for the new text.
        QCOMPARE(d.text_field()->textCursor().position(), 0);
    }

    // Each click on send stops at the first failing check: recipient, then subject, then empty
    // text. Filling one field between clicks therefore raises exactly one new box per click.
    void checkOrder()
    {
        EmailComposeDialog d(nullptr, "compose", {}, kPraxis);
        d.send_button()->click();
        d.to_field()->setText("a@example.org");
        d.send_button()->click();
        d.subject_field()->setText("  Betreff ");
        answer = QMessageBox::No;
        d.send_button()->click();
        QCOMPARE(boxes.size(), 3);
        QCOMPARE(boxes[0].text, QString("Bitte geben Sie einen Empfänger an."));
        QCOMPARE(boxes[0].title, QString("Fehler"));
        QCOMPARE(boxes[1].text, QString("Bitte geben Sie einen Betreff an."));
        QCOMPARE(boxes[2].title, QString("Leere Nachricht"));
        QCOMPARE(boxes[2].text, QString("Die Nachricht ist leer. Trotzdem senden?"));
        QCOMPARE(boxes[2].default_button, QMessageBox::No);
        // Answering No leaves the dialog unaccepted with its input untouched, including the blanks
        // around the subject; these are trimmed only in get_email_data().
        QCOMPARE(d.result(), int(QDialog::Rejected));
        QCOMPARE(d.subject_field()->text(), QString("  Betreff "));
        answer = QMessageBox::Yes;
        d.send_button()->click();
        QCOMPARE(d.result(), int(QDialog::Accepted));
        QCOMPARE(d.get_email_data().value("subject").toString(), QString("Betreff"));

        EmailComposeDialog blank(nullptr, "compose", {}, kPraxis);
        // Blanks alone count as no recipient.
        blank.to_field()->setText("   ");
        blank.send_button()->click();
        QCOMPARE(boxes.last().text, QString("Bitte geben Sie einen Empfänger an."));
    }

    void attachments()
    {
        QStringList answers{"/tmp/a/Laborbefund_Mueller_Februar_2026.pdf", "/tmp/b/Ueberweisung_Kardiologie.pdf"};
        // The hook holds answers by reference, so assigning a new list below changes what the next
        // picker returns.
        dialogs::set_file_hook([&](QWidget*, const dialogs::FileRequest& r) {
            // QCOMPARE leaves its function with a plain return, which doesn't fit a lambda
            // returning a list, so the checks sit in an inner lambda without a result.
            [&] {
                QCOMPARE(r.title, QString("Anhänge auswählen"));
                QCOMPARE(r.filter, QString("Alle Dateien (*.*)"));
            }();
            return answers;
        });
        EmailComposeDialog d(nullptr, "compose", {}, kPraxis);
        d.add_attachment();
        // The same two files are picked again and must not be added twice. The third pick brings
        // one new file and one known one, giving three.
        d.add_attachment();
        QCOMPARE(d.attachments().size(), 2);
        answers = {"/tmp/c/Arztbrief_Entlassung.pdf", "/tmp/a/Laborbefund_Mueller_Februar_2026.pdf"};
        d.add_attachment();
        dialogs::set_file_hook({});
        QCOMPARE(d.attachments().size(), 3);
        const QString full = "3 Datei(en): Laborbefund_Mueller_Februar_2026.pdf, Ueberweisung_Kardiologie.pdf, "
                             "Arztbrief_Entlassung.pdf";
        // The long label is cut to 57 characters plus "...", 60 in all, which here ends inside the
        // second file name: "Ueberw...".
        QCOMPARE(d.attachment_label()->text(), full.left(57) + "...");
        d.attachments() = QStringList{"/x/kurz.pdf"};
        // Assigning to the list directly bypasses add_attachment(), so the label is refreshed by
        // hand. It shows only file names, while the data keeps full paths.
        d.update_attachments_display();
        QCOMPARE(d.attachment_label()->text(), QString("1 Datei(en): kurz.pdf"));
        QCOMPARE(d.get_email_data().value("attachments").toArray(), QJsonArray{"/x/kurz.pdf"});
    }

    // The dialog again after a failed send: what get_email_data returned
    // comes back unchanged, the CC typed before "Intern" was chosen and
    // the very account among two of one address included.
    void againKeepsWhatWasTyped_data()
    {
        // Differs from kPraxis only in its server, so a match by address alone would pick the
        // wrong account of the two.
        QJsonObject second = kPraxis;
        second["smtp_server"] = "smtp.example.org";
        QTest::addColumn<QJsonObject>("typed");
        QTest::addColumn<QJsonArray>("accounts");
        const QJsonObject base{{"to", "labor@example.org"}, {"subject", "Befund"}, {"body", "Zeile 1\n\nZeile 3"},
                               {"attachments", QJsonArray{"/tmp/a.pdf", "/tmp/b.txt"}}};
        QJsonObject smtp = base;
        smtp["cc"] = "mfa@example.org";
        smtp["selected_account"] = second;
        QTest::newRow("second of one address") << smtp << QJsonArray{kInternal, kPraxis, second};
        // The chosen account must come back even though the list doesn't contain it.
        QTest::newRow("account not listed") << smtp << QJsonArray{kInternal, kPraxis};
        QJsonObject internal = base;
        internal["cc"] = "mfa@example.org";
        internal["selected_account"] = kInternal;
        QTest::newRow("intern with cc") << internal << QJsonArray{kInternal, kPraxis};
        QJsonObject no_cc = base;
        no_cc["selected_account"] = kInternal;
        QTest::newRow("intern without cc") << no_cc << QJsonArray{kInternal, kPraxis};
        QTest::newRow("no sender list") << smtp << QJsonArray{};
    }

    void againKeepsWhatWasTyped()
    {
        QFETCH(QJsonObject, typed);
        QFETCH(QJsonArray, accounts);
        std::unique_ptr<EmailComposeDialog> d(EmailComposeDialog::again(nullptr, "forward", typed, accounts));
        QCOMPARE(d->windowTitle(), QString("E-Mail weiterleiten"));
        // Compares the whole object, so an extra key, such as an empty "cc" for the internal
        // account without one, fails as surely as a lost value.
        QCOMPARE(d->get_email_data(), typed);
        QCOMPARE(d->attachment_label()->text(), QString("2 Datei(en): a.pdf, b.txt"));
    }

    void registeredWindow()
    {
        // The window type has to be registered before the registry can create it by key.
        register_communication();
        // The registry takes its arguments as a QVariantMap, so the JSON accounts and mail are
        // converted to variants and must survive the way back.
        QVariantMap args{{keys::arg::kMode, QString("reply")},
                         {keys::arg::kAccount, kInternal.toVariantMap()},
                         {keys::arg::kAccounts, QJsonArray{kInternal, kPraxis}.toVariantList()},
                         {keys::arg::kAttachments, QStringList{"/tmp/brief.pdf"}},
                         {keys::arg::kEmailData, QJsonObject{{"from", "Anna Roth"}, {"subject", "Frage"}}.toVariantMap()}};
        QWidget* w = Registry::instance().create(Host::Window, keys::window::kEmailCompose, nullptr, args);
        auto* d = qobject_cast<EmailComposeDialog*>(w);
        QVERIFY(d);
        QCOMPARE(d->windowTitle(), QString("E-Mail beantworten"));
        QVERIFY(!d->cc_field());
        QCOMPARE(d->to_field()->text(), QString("Anna Roth"));
        QCOMPARE(d->attachment_label()->text(), QString("1 Datei(en): brief.pdf"));
        QJsonObject data;
        // Fetches the data by contract name instead of calling the method on the class, as code
        // that knows only the key would.
        QVERIFY(contract::call_r(d, keys::contract::kGetEmailData, &data));
        QCOMPARE(data.value("selected_account").toObject(), kInternal);
        QCOMPARE(data.value("attachments").toArray(), QJsonArray{"/tmp/brief.pdf"});
        // Created without a parent, so nothing else deletes it.
        delete d;
    }
};

QTEST_MAIN(TestEmailComposeDialog)
#include "test_email_compose_dialog.moc"
