/*
 * Checks the chat's message area, from the text functions behind it (patient links, times, names,
 * colours, text direction) to finished bubbles and the scrolling list that groups them. The clock
 * is fixed before each test and data row and released afterwards, so "today" and every day label
 * stay the same whenever the tests run. Plain functions are checked with tables of input and
 * result, widgets by building them and reading their labels. Tests that measure sizes first show
 * the view, wait until it is exposed and process events, because the layout settles only then.
 */
#include "communication/chat/chat_view.h"
#include "core/clock.h"
#include "core/registry.h"

#include <QClipboard>
#include <QScrollBar>
#include <QTextDocument>
#include <QTextOption>
#include <QTest>

using namespace quendal;
using namespace quendal::chat;

namespace {

// Stands in for the main window: offers open_patient like it does.
class PatientHost : public QWidget {
    Q_OBJECT
public:
    QStringList opened;
    // Q_INVOKABLE makes the method callable by name through the meta-object system; the bubble
    // receives this host only as a parent QWidget and knows nothing of its class.
    Q_INVOKABLE void open_patient(const QString& patnum) { opened.append(patnum); }
};

// "S" separator, "H" bubble with header, "G" grouped bubble.
QString row_kinds(const ChatMessageView& view)
{
    // Example: one day with a first message and a follow-up from the same sender gives "SHG".
    QString out;
    for (QWidget* w : view.rows()) {
        if (qobject_cast<ChatDateSeparator*>(w))
            out += 'S';
        else if (auto* b = qobject_cast<ChatBubbleWidget*>(w))
            out += b->has_header() ? 'H' : 'G';
    }
    return out;
}

// The weekday matters for the day labels, and the time of day for input that cannot be parsed,
// which falls back to this moment.
const QDateTime kNow(QDate(2025, 3, 6), QTime(14, 30, 0)); // a Thursday

} // namespace

// The clock is handed over as a plain pointer, so it is a member and outlives each test that uses
// it.
class TestChatView : public QObject {
    Q_OBJECT

    FixedClock fixed{kNow};

private Q_SLOTS:
    void init() { set_clock(&fixed); }
    // Runs after each data row, also after a failed one, so neither the clock nor a registered
    // service leaks into the next test.
    void cleanup()
    {
        set_clock(nullptr);
        Registry::instance().clear();
    }

    // ---- patient links ----

    void linkify_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("html"); // empty: no reference
        QTest::addColumn<QList<qint64>>("numbers");
        using L = QList<qint64>;
        // The link target holds the plain number, 123, while the visible text keeps the zeros as
        // the sender typed them.
        QTest::newRow("Pat.-Nr. with zeros") << "Bitte Pat.-Nr. 00123 anrufen"
                                             << "Bitte <a href=\"patient:123\">Pat.-Nr. 00123</a> anrufen" << L{123};
        QTest::newRow("#P") << "#P1234" << "<a href=\"patient:1234\">#P1234</a>" << L{1234};
        QTest::newRow("Pat blank") << "Pat 1234" << "<a href=\"patient:1234\">Pat 1234</a>" << L{1234};
        QTest::newRow("PatNr") << "PatNr 12" << "<a href=\"patient:12\">PatNr 12</a>" << L{12};
        QTest::newRow("lower case, points") << "pat.nr.12" << "<a href=\"patient:12\">pat.nr.12</a>" << L{12};
        QTest::newRow("blanks around the dash") << "Pat. - Nr. 77" << "<a href=\"patient:77\">Pat. - Nr. 77</a>" << L{77};
        QTest::newRow("no-break space") << QString("Pat\u00A012") << QString("<a href=\"patient:12\">Pat\u00A012</a>") << L{12};
        QTest::newRow("two, in order") << "#P12 und Pat 34" << "<a href=\"patient:12\">#P12</a> und <a href=\"patient:34\">Pat 34</a>"
                                       << L{12, 34};
        // Text outside the link is escaped and line breaks become <br>, because one reference
        // turns the whole message into rich text.
        QTest::newRow("escaped around the link") << "<b>#P12</b> & Co\nZeile"
                                                 << "&lt;b&gt;<a href=\"patient:12\">#P12</a>&lt;/b&gt; &amp; Co<br>Zeile" << L{12};
        // These are the Arabic-Indic digits 1, 2 and 3. They stay as typed in the text but become
        // ASCII digits in the link, since the target has to be an ordinary number.
        QTest::newRow("other script's digits") << QString("#P\u0661\u0662\u0663")
                                               << QString("<a href=\"patient:123\">#P\u0661\u0662\u0663</a>") << L{123};
        // A web address is skipped as a whole, even if part of it looks like a reference; text
        // after it is searched again, as the next row shows.
        QTest::newRow("inside a web address") << "https://praxis.example/akte/Pat1234" << "" << L{};
        QTest::newRow("after a web address") << "https://x.example/Pat1234 oder #P56"
                                             << "https://x.example/Pat1234 oder <a href=\"patient:56\">#P56</a>" << L{56};
        // Too short to be a reference; "PatNr 12" above shows that two digits are enough.
        QTest::newRow("one digit") << "#P1" << "" << L{};
        QTest::newRow("ten digits") << "Pat 1234567890" << "" << L{};
        // A letter right after the digits voids the match, and an umlaut counts as a letter, so an
        // ASCII-only word test would not do.
        QTest::newRow("digits then letter") << "Pat 12a" << "" << L{};
        QTest::newRow("digits then umlaut") << QString("Pat 12ä") << "" << L{};
        QTest::newRow("Patient") << "Patient 1234" << "" << L{};
        // The character before matters too: a letter, an umlaut, an underscore or another "#"
        // prevents the link.
        QTest::newRow("after a letter") << "XPat 1234" << "" << L{};
        QTest::newRow("after an umlaut") << QString("ÄPat 12") << "" << L{};
        QTest::newRow("after underscore") << "_#P12" << "" << L{};
        QTest::newRow("after #") << "##P12" << "" << L{};
        QTest::newRow("plain text") << "Labor fertig" << "" << L{};
    }

    void linkify()
    {
        QFETCH(QString, text);
        QFETCH(QString, html);
        QFETCH(QList<qint64>, numbers);
        // Qualified because the test method has the same name and would hide the function inside
        // this class.
        const Linkified l = quendal::chat::linkify(text);
        // A null string, not just an empty one, says that there was no reference.
        QCOMPARE(l.html.isNull(), html.isEmpty());
        if (!html.isEmpty())
            QCOMPARE(l.html, html);
        QCOMPARE(l.numbers, numbers);
    }

    void linkOpensThePatient()
    {
        PatientHost host;
        // The host owns the bubble through the parent link and deletes it at the end of the test.
        auto* bubble = new ChatBubbleWidget("Maria Fuchs", "Bitte Pat 1234 zurückrufen", "09:15", {}, false, {}, &host);
        QLabel* label = bubble->text_label();
        QCOMPARE(label->textFormat(), Qt::RichText);
        QCOMPARE(label->toolTip(), QString("Klick auf die Patientennummer öffnet die Akte"));
        QVERIFY(!label->openExternalLinks());
        Q_EMIT label->linkActivated("patient:1234");
        // Neither a target that is not purely a number nor a foreign address may reach the host,
        // so one entry remains from three clicks.
        Q_EMIT label->linkActivated("patient:12x");
        Q_EMIT label->linkActivated("https://example.org/");
        QCOMPARE(host.opened, QStringList{"1234"});
    }

    void linkFallsBackToTheRegisteredService()
    {
        QStringList opened;
        // The label has no parent that offers open_patient, so the click has to go through the
        // registry.
        Registry::instance().set_service<std::function<void(const QString&)>>(
            "open_patient", [&](const QString& n) { opened.append(n); });
        QLabel label;
        QVERIFY(attach(&label, "#P77"));
        Q_EMIT label.linkActivated("patient:77");
        QCOMPARE(opened, QStringList{"77"});
        QLabel plain;
        // attach() reports whether it found a reference, so a caller can treat plain text
        // differently.
        QVERIFY(!attach(&plain, "kein Bezug"));
    }

    // ---- times and days ----

    void timestamps_data()
    {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<QDateTime>("expected");
        const QDateTime t(QDate(2025, 3, 4), QTime(9, 15, 30));
        QTest::newRow("full") << "2025-03-04 09:15:30" << t;
        QTest::newRow("with T") << "2025-03-04T09:15:30" << t;
        // Blanks around the value are trimmed and the fraction is dropped, not rounded.
        QTest::newRow("fraction ignored") << "  2025-03-04 09:15:30.123456 " << t;
        QTest::newRow("no seconds") << "2025-03-04 09:15" << QDateTime(QDate(2025, 3, 4), QTime(9, 15));
        // A time without a date belongs to the current day of the fixed clock.
        QTest::newRow("bare one-digit hour") << "9:05" << QDateTime(kNow.date(), QTime(9, 5));
        QTest::newRow("bare hour") << "23:59" << QDateTime(kNow.date(), QTime(23, 59));
        // Hour 25 has the right shape but is no time, and it gets the same fallback as empty text
        // or words: the present moment.
        QTest::newRow("impossible time") << "25:99" << kNow;
        QTest::newRow("empty") << "" << kNow;
        QTest::newRow("words") << "gestern" << kNow;
    }

    void timestamps()
    {
        QFETCH(QString, raw);
        QFETCH(QDateTime, expected);
        QCOMPARE(parse_chat_timestamp(raw), expected);
    }

    void dayLabels_data()
    {
        QTest::addColumn<int>("days_ago");
        QTest::addColumn<QString>("label");
        QTest::newRow("today") << 0 << "Heute";
        QTest::newRow("yesterday") << 1 << "Gestern";
        QTest::newRow("three days") << 3 << "Montag, 03.03.";
        // Weekday names reach back six days. On day seven the name would be today's own weekday,
        // so from 27.02. on the full date is shown.
        QTest::newRow("six days") << 6 << "Freitag, 28.02.";
        QTest::newRow("seven days") << 7 << "27.02.2025";
        QTest::newRow("eight days") << 8 << "26.02.2025";
        // A day in the future gets the full date and no word of its own; such stamps can come from
        // a sender whose clock runs ahead.
        QTest::newRow("tomorrow") << -1 << "07.03.2025";
    }

    void dayLabels()
    {
        QFETCH(int, days_ago);
        QFETCH(QString, label);
        // Minus one in the table turns into plus one day here, hence 07.03. for "tomorrow".
        QCOMPARE(format_chat_day(kNow.date().addDays(-days_ago)), label);
    }

    // ---- names and colours ----

    void initials_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("initials");
        // First letter of the first and of the last word; the title counts as a word, so the D
        // comes from "Dr.".
        QTest::newRow("title and two names") << "Dr. Labor Nord" << "DN";
        // A single word gives its first two letters instead.
        QTest::newRow("one word") << "Admin" << "AD";
        QTest::newRow("one letter") << "a" << "A";
        QTest::newRow("empty") << "" << "?";
        QTest::newRow("points only") << "..." << "?";
        QTest::newRow("extra blanks") << "  anna   maria  berg " << "AB";
        QTest::newRow("umlaut") << QString("ülrich") << QString("ÜL");
        // The emoji takes two QChars, and cutting after the first would leave half a character.
        QTest::newRow("emoji kept whole") << QString("😀 x") << QString("😀X");
        // Leading punctuation is passed over, so the letter comes from inside the bracket.
        QTest::newRow("bracketed last word") << "Praxisteam (Demo)" << "PD";
        QTest::newRow("quoted name") << "\"Anna\" Berg" << "AB";
        // The dash holds no letter and does not count as a word.
        QTest::newRow("a dash between") << "Anna - Berg" << "AB";
    }

    void initials()
    {
        QFETCH(QString, name);
        QFETCH(QString, initials);
        QCOMPARE(_initials(name), initials);
    }

    void nameColoursByCrc32()
    {
        // Fixed results for fixed names: a change to the checksum, the byte encoding or the list
        // of colours would give people other colours than before, and it shows here.
        QCOMPARE(_name_color("Anna Adler", false), QString("#047857"));
        QCOMPARE(_name_color("Anna Adler", true), QString("#6EE7B7"));
        QCOMPARE(_name_color(QString("Jörg Öztürk"), false), QString("#7C3AED")); // UTF-8 bytes
        QCOMPARE(_name_color("mfa1", true), QString("#F9A8D4"));
    }

    void contrast_data()
    {
        QTest::addColumn<QString>("background");
        QTest::addColumn<double>("luminance"); // negative: only below/above 0.5 matters
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("meta");
        QTest::newRow("#222 is dark") << "#222" << -1.0 << "#FFFFFF" << "#B0B0B0";
        QTest::newRow("rgb light") << "rgb(250, 250, 250)" << -1.0 << "#000000" << "#505050";
        QTest::newRow("white") << "#FFFFFF" << 1.0 << "#000000" << "#505050";
        QTest::newRow("black") << "#000000" << 0.0 << "#FFFFFF" << "#B0B0B0";
        // What cannot be read counts as 0.5, and that value already falls on the light side, so
        // the text becomes black.
        QTest::newRow("colour word") << "tomato" << 0.5 << "#000000" << "#505050";
        QTest::newRow("five hex digits") << "#12345" << 0.5 << "#000000" << "#505050";
        // The alpha value is ignored: black at half opacity is still judged as black.
        QTest::newRow("rgba counts its first three") << "rgba(0,0,0,0.5)" << 0.0 << "#FFFFFF" << "#B0B0B0";
        QTest::newRow("rgb with two numbers") << "rgb(1,2)" << 0.5 << "#000000" << "#505050";
    }

    void contrast()
    {
        QFETCH(QString, background);
        QFETCH(double, luminance);
        QFETCH(QString, text);
        QFETCH(QString, meta);
        // Rows with -1 check the chosen text colours alone, not the exact figure.
        if (luminance >= 0)
            QCOMPARE(get_luminance(background), luminance);
        QCOMPARE(get_contrast_color(background), text);
        QCOMPARE(get_meta_contrast_color(background), meta);
    }

    void bubbleColoursFromOutside_data()
    {
        QTest::addColumn<QString>("colour");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("#rgb") << "#abc" << true;
        QTest::newRow("#rrggbb") << "#AABBCC" << true;
        QTest::newRow("rgb") << "rgb(1, 2, 3)" << true;
        // Stricter than the luminance function above, which has a fallback for everything: here a
        // value outside 0 to 255, a colour name or a four-digit form is refused.
        QTest::newRow("channel over 255") << "rgb(256,0,0)" << false;
        QTest::newRow("name") << "red" << false;
        QTest::newRow("four digits") << "#abcd" << false;
        // The whole string has to be a colour; a valid beginning followed by more style text is
        // refused, so nothing extra can reach a style sheet.
        QTest::newRow("style sheet injection") << "#abc; background-image: url(x)" << false;
        QTest::newRow("empty") << "" << false;
    }

    void bubbleColoursFromOutside()
    {
        QFETCH(QString, colour);
        QFETCH(bool, accepted);
        QCOMPARE(parse_bubble_color(colour).has_value(), accepted);
    }

    // ---- bubbles ----

    void bubbleColours_data()
    {
        QTest::addColumn<bool>("own");
        QTest::addColumn<QString>("colour");
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QString>("background");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("name");
        // Own bubbles ignore the sender's colour: "#222" is given, yet the standard green is used.
        QTest::newRow("own light") << true << "#222" << false << "#dcf8c6" << "#000000" << "";
        QTest::newRow("own dark") << true << "" << true << "#005c4b" << "#ffffff" << "";
        // On a colour chosen by the sender the name is plain white or near black, since a colour
        // picked by name might not be readable there.
        QTest::newRow("other dark colour") << false << "#222" << false << "#222222" << "#ffffff" << "#ffffff";
        QTest::newRow("other light colour") << false << "rgb(250, 250, 250)" << false << "#fafafa" << "#000000" << "#1f2937";
        // A refused colour leads to the default background, and with it the name gets its own
        // colour again, the same #047857 that nameColoursByCrc32() expects.
        QTest::newRow("other invalid colour") << false << "javascript:x" << false << "#eef1f4" << "#000000" << "#047857";
        QTest::newRow("other default dark") << false << "" << true << "#262d31" << "#ffffff" << "#6ee7b7";
    }

    void bubbleColours()
    {
        QFETCH(bool, own);
        QFETCH(QString, colour);
        QFETCH(bool, dark);
        QFETCH(QString, background);
        QFETCH(QString, text);
        QFETCH(QString, name);
        ChatBubbleWidget b("Anna Adler", "Hallo", "09:15", "Empfang", own, colour, nullptr, true, dark);
        // QColor::name() writes six lower-case digits, which is why "#222" is expected as
        // "#222222" and rgb(250, 250, 250) as "#fafafa".
        QCOMPARE(b.background().name(), background);
        QCOMPARE(b.text_color().name(), text);
        // Own bubbles have no name label, so it may be read only for others; the two checks below
        // pin down that difference.
        if (!own)
            QCOMPARE(b.name_label()->palette().color(QPalette::WindowText).name(), name);
        QCOMPARE(b.name_label() != nullptr, !own);
        QCOMPARE(b.avatar() != nullptr, !own);
    }

    void bubbleContents()
    {
        ChatBubbleWidget other("Dr. Labor Nord", "<b>fett</b>", "09:15", "Empfang");
        QCOMPARE(other.text_label()->textFormat(), Qt::PlainText); // shown as it is
        QCOMPARE(other.text(), QString("<b>fett</b>"));
        // The label shows the text between two invisible direction marks, while text() returns it
        // as it was sent.
        QCOMPARE(other.text_label()->text(), QString::fromUtf16(u"\u2068<b>fett</b>\u2069"));
        QCOMPARE(other.time_label()->text(), QString("Empfang  ·  09:15"));
        QCOMPARE(other.avatar()->toolTip(), QString("<span>Dr. Labor Nord</span>"));
        // A grouped bubble leaves out avatar and name, as the bubble above it already shows them.
        // Without a workstation the time stands alone, without the dot.
        ChatBubbleWidget grouped("Dr. Labor Nord", "noch was", "09:16", {}, false, {}, nullptr, false);
        QVERIFY(!grouped.avatar());
        QVERIFY(!grouped.name_label());
        QCOMPARE(grouped.time_label()->text(), QString("09:16"));
    }

    void bubbleWidth()
    {
        ChatMessageView view;
        view.resize(1000, 600);
        view.show();
        ChatBubbleWidget* word = view._append_chat_message("a", "Anna", "Okay", "09:00");
        ChatBubbleWidget* longer = view._append_chat_message("a", "Anna", QString("Befund ").repeated(60), "09:01");
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QCoreApplication::processEvents();
        // A short word must not stretch the bubble to the full text width, while the long text
        // below uses the maximum exactly.
        QVERIFY2(word->bubble()->width() < 120, qPrintable(QString::number(word->bubble()->width())));
        QCOMPARE(longer->text_label()->width(), ChatBubbleWidget::MAX_TEXT_WIDTH);
        QVERIFY(longer->text_label()->height() > 3 * word->text_label()->height()); // wrapped
    }

    // However narrow the message area gets (a small screen, the side panel
    // open), a bubble wraps inside it: nothing reaches past its right edge.
    void bubblesWrapToTheWidthThereIs_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("own");
        const QString words = QString("Befunde bitte durchsehen ").repeated(12);
        // After the last slash follow 72 characters without a space, far too wide for the 260 px
        // view unless the link is broken somewhere.
        const QString link = "https://praxis.example/befunde/" + QString("a1b2c3").repeated(12);
        for (int width : {260, 380, 520}) {
            QTest::addRow("words, %d px", width) << width << words << false;
            QTest::addRow("own words, %d px", width) << width << words << true;
            QTest::addRow("link, %d px", width) << width << link << false;
        }
    }

    void bubblesWrapToTheWidthThereIs()
    {
        QFETCH(int, width);
        QFETCH(QString, text);
        QFETCH(bool, own);
        ChatMessageView view;
        view.resize(width, 400);
        view.show();
        ChatBubbleWidget* b = view._append_chat_message(own ? "me" : "a", "Anna", text, "09:00", {}, own);
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QTRY_VERIFY(b->width() > 0);
        QCoreApplication::processEvents();
        // Bubble and time label are compared in the coordinates of the view, since each is
        // positioned relative to its own parent.
        const QRect bubble(b->bubble()->mapTo(&view, QPoint(0, 0)), b->bubble()->size());
        // QRect::right() is the last pixel inside, so a value below the viewport's width means
        // that nothing is cut off.
        QVERIFY2(bubble.right() < view.viewport()->width(),
                 qPrintable(QString("bubble to %1, view %2").arg(bubble.right()).arg(view.viewport()->width())));
        QLabel* label = b->text_label();
        // A label lower than the height its width calls for would hide the last wrapped lines.
        QVERIFY(label->height() >= label->heightForWidth(label->width()));
        QVERIFY2(b->time_label()->isVisible() && bubble.contains(QRect(b->time_label()->mapTo(&view, QPoint(0, 0)),
                                                                       b->time_label()->size())),
                 "the time is cut off");
    }

    // A word wider than the bubble breaks anywhere instead of running past
    // its edge; what fits is left alone. The text stays as sent for a copy.
    void longWordsWrap_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("breaks"); // break marks were needed
        // 244 repeats of 16 characters make 3904, which are cut to 3900.
        const QString code = QString("0123456789abcdef").repeated(244).left(3900);
        QTest::newRow("pasted link") << "Siehe https://praxis.example/befunde/" + QString("a1b2c3d4").repeated(20) + "?x=1"
                                     << true;
        QTest::newRow("3,900-character code") << code << true;
        QTest::newRow("code after words") << "Der Code lautet: " + code << true;
        QTest::newRow("two long words") << QString("x").repeated(200) + " " + QString("y").repeated(200) << true;
        // Emoji here take two QChars each, and so do the accented letters in the next row, so
        // breaking has to work on whole characters.
        QTest::newRow("long run of emoji") << QString("😀").repeated(120) << true;
        QTest::newRow("combining accents") << QString("e\u0301").repeated(150) << true;
        QTest::newRow("patient link and a long code") << "Pat.-Nr. 00123 " + code << true;
        // Longer than one line but made of short words, so normal wrapping is enough and no marks
        // may be added.
        QTest::newRow("long line of short words") << QString("Befund ").repeated(60) << false;
        QTest::newRow("one word") << "Okay" << false;
        QTest::newRow("several lines") << "Zeile 1\nZeile 2" << false;
    }

    void longWordsWrap()
    {
        QFETCH(QString, text);
        QFETCH(bool, breaks);
        ChatMessageView view;
        view.resize(1000, 600);
        view.show();
        ChatBubbleWidget* b = view._append_chat_message("a", "Anna", text, "09:00");
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QCoreApplication::processEvents();
        QLabel* label = b->text_label();
        QVERIFY(label->width() <= ChatBubbleWidget::MAX_TEXT_WIDTH);
        // Laid out as the label lays it out: no line is wider than the label.
        QTextDocument doc;
        // A QTextDocument has a margin by default, which would count towards the width measured
        // below.
        doc.setDocumentMargin(0);
        doc.setDefaultFont(label->font());
        QTextOption wrap = doc.defaultTextOption();
        // The document's default mode also breaks inside words and would hide a missing break
        // mark; with WordWrap only spaces and the marks allow a break.
        wrap.setWrapMode(QTextOption::WordWrap);
        doc.setDefaultTextOption(wrap);
        if (label->textFormat() == Qt::RichText)
            doc.setHtml(label->text());
        else
            doc.setPlainText(label->text());
        doc.setTextWidth(label->width());
        // idealWidth() is the width the laid-out text really uses, so one unbroken word shows up
        // as a value above the label's width.
        QVERIFY2(doc.idealWidth() <= label->width(), qPrintable(QString::number(doc.idealWidth())));
        // U+200B is the zero-width space used as the break mark; it must appear exactly where a
        // word needed it.
        QCOMPARE(label->text().contains(QChar(0x200B)), breaks);
        QCOMPARE(b->text(), text);
        // Only for plain text, because a rich-text label returns its HTML here and not the
        // message.
        if (label->textFormat() == Qt::PlainText)
            QCOMPARE(copied_text(label->text()), text);
    }

    // A copy out of a bubble is the text as sent: no break or isolation marks.
    void copyGivesTheTextAsSent()
    {
        const QString link = "https://praxis.example/" + QString("a1b2c3").repeated(40);
        ChatMessageView view;
        view.resize(1000, 600);
        view.show();
        ChatBubbleWidget* b = view._append_chat_message("a", "Anna", link, "09:00");
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        // The text becomes selectable only when the pointer arrives, so without this event there
        // would be nothing to select or copy.
        QCoreApplication::sendEvent(b, &enter);
        QLabel* label = b->text_label();
        label->setSelection(0, int(label->text().size()));
        // Shows that the marks are really in the selection; otherwise the clean result below would
        // prove nothing about the copying.
        QVERIFY(label->selectedText().contains(QChar(0x200B)));
        // Emptied first, so that an earlier clipboard content cannot make the comparison pass.
        QGuiApplication::clipboard()->clear();
        QTest::keySequence(label, QKeySequence::Copy);
        QCOMPARE(QGuiApplication::clipboard()->text(), link);
    }

    // Each message is its own first-strong isolate: an override or a stray
    // closer inside it reorders nothing around it.
    void isolation_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::newRow("plain") << "Hallo" << QString::fromUtf16(u"\u2068Hallo\u2069");
        QTest::newRow("right-to-left override") << QString::fromUtf16(u"abc\u202Edef") << QString::fromUtf16(u"\u2068abc\u202Edef\u2069");
        // U+2069 closes an isolate. Left in, this one would end the outer isolate early and let
        // the override after it act on the text around the message.
        QTest::newRow("stray closer dropped") << QString::fromUtf16(u"a\u2069\u202Eb") << QString::fromUtf16(u"\u2068a\u202Eb\u2069");
        // The sender opened an isolate without closing it, so it gets its own closer first, and
        // then the outer one is closed: two marks at the end.
        QTest::newRow("open isolate closed") << QString::fromUtf16(u"\u2067abc") << QString::fromUtf16(u"\u2068\u2067abc\u2069\u2069");
        // A balanced pair inside the message is left as it is.
        QTest::newRow("own isolate kept") << QString::fromUtf16(u"x\u2066y\u2069z") << QString::fromUtf16(u"\u2068x\u2066y\u2069z\u2069");
        QTest::newRow("hebrew") << QString::fromUtf16(u"\u05E9\u05DC\u05D5\u05DD") << QString::fromUtf16(u"\u2068\u05E9\u05DC\u05D5\u05DD\u2069");
    }

    void isolation()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QCOMPARE(isolate_text(text), shown);
        ChatBubbleWidget plain("Anna", text, "09:00");
        QCOMPARE(plain.text_label()->text(), shown);
        // With a patient link the rich text is isolated the same way.
        ChatBubbleWidget linked("Anna", "#P1234 " + text, "09:00");
        QCOMPARE(linked.text_label()->textFormat(), Qt::RichText);
        const QString html = linked.text_label()->text();
        QVERIFY(html.startsWith(QChar(0x2068)) && html.endsWith(QChar(0x2069)));
        QVERIFY(html.contains("patient:1234"));
        // Three kinds of opening mark share one closing mark, so the sum of the openers must equal
        // the closers. In the "open isolate" row that is two and two.
        QCOMPARE(html.count(QChar(0x2068)) + html.count(QChar(0x2066)) + html.count(QChar(0x2067)),
                 html.count(QChar(0x2069)));
    }

    // The text turns selectable as the pointer arrives; the bubbles must not
    // change their size when it does.
    void textSelectableOnceThePointerComes()
    {
        ChatMessageView view;
        view.resize(1000, 600);
        view.show();
        // One line, a longer line, wrapped text, fixed line breaks and emoji, as each kind could
        // change its size in a different way.
        const QStringList texts{"Okay", "Kurze Nachricht mit ein paar Wörtern",
                                QString("Befund ").repeated(60), "Zeile 1\nZeile 2\nZeile 3",
                                "Ä ß 😀 " + QString("wrap ").repeated(30)};
        QList<ChatBubbleWidget*> bubbles;
        for (const QString& t : texts)
            bubbles.append(view._append_chat_message("a", "Anna", t, "09:00"));
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QCoreApplication::processEvents();
        for (ChatBubbleWidget* b : bubbles) {
            // Measured directly before the bubble's own enter event; a jump in size would move the
            // messages under the user's pointer.
            const QSize before = b->bubble()->size();
            QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
            QCoreApplication::sendEvent(b, &enter);
            QCoreApplication::processEvents();
            QCOMPARE(b->text_label()->textInteractionFlags(), Qt::TextSelectableByMouse);
            QCOMPARE(b->bubble()->size(), before);
        }
    }

    // ---- message area ----

    void grouping_data()
    {
        QTest::addColumn<QStringList>("messages"); // "key own timestamp"
        QTest::addColumn<QString>("rows");
        // The limit of 300 s is inclusive; one second more, as in the next row, starts a new
        // header.
        QTest::newRow("exactly 300 s") << QStringList{"a 0 2025-03-06 10:00:00", "a 0 2025-03-06 10:05:00"} << "SHG";
        QTest::newRow("301 s") << QStringList{"a 0 2025-03-06 10:00:00", "a 0 2025-03-06 10:05:01"} << "SHH";
        // The distance counts in both directions, so a message stamped earlier than the one before
        // it can still be grouped.
        QTest::newRow("earlier within 300 s") << QStringList{"a 0 2025-03-06 10:05:00", "a 0 2025-03-06 10:00:00"} << "SHG";
        QTest::newRow("own and other of one name") << QStringList{"a 1 2025-03-06 10:00:00", "a 0 2025-03-06 10:01:00"} << "SHH";
        QTest::newRow("other sender") << QStringList{"a 0 2025-03-06 10:00:00", "b 0 2025-03-06 10:01:00"} << "SHH";
        // Only 120 s apart, but the change of day puts a separator between them, and after a
        // separator a header always follows.
        QTest::newRow("over midnight") << QStringList{"a 0 2025-03-05 23:59:00", "a 0 2025-03-06 00:01:00"} << "SHSH";
        // A separator appears whenever the day differs from the previous row's, also when it goes
        // backwards.
        QTest::newRow("older day after newer") << QStringList{"a 0 2025-03-06 09:00:00", "a 0 2025-03-05 09:00:00"} << "SHSH";
        // The last message is 480 s after the first but 240 s after the one before it, and that
        // shorter distance decides.
        QTest::newRow("three in a row") << QStringList{"a 0 2025-03-06 10:00:00", "a 0 2025-03-06 10:04:00",
                                                       "a 0 2025-03-06 10:08:00"} << "SHGG";
    }

    void grouping()
    {
        QFETCH(QStringList, messages);
        QFETCH(QString, rows);
        ChatMessageView view;
        for (const QString& m : messages) {
            // Four parts come out of the split, because date and time are separated by a blank
            // too; the last two are joined again below.
            const QStringList p = m.split(' ');
            QVERIFY(view._append_chat_message(p[0], {}, "Text", p[2] + ' ' + p[3], {}, p[1] == "1"));
        }
        QCOMPARE(row_kinds(view), rows);
    }

    void separatorsSayTheDay()
    {
        ChatMessageView view;
        view._append_chat_message("a", "Anna", "gestern", "2025-03-05 18:00:00");
        // The bare time takes its date from the fixed clock, 6 March, so this message falls on the
        // day after the first.
        view._append_chat_message("a", "Anna", "heute", "10:00");
        QStringList labels;
        for (QWidget* w : view.rows()) {
            if (auto* s = qobject_cast<ChatDateSeparator*>(w))
                labels.append(s->text());
        }
        QCOMPARE(labels, (QStringList{"Gestern", "Heute"}));
    }

    void emptyAndClear()
    {
        ChatMessageView view;
        view.show();
        QVERIFY(view.empty_label()->isVisible());
        QCOMPARE(view.empty_label()->text(), QString("Noch keine Nachrichten in diesem Kanal.\nSchreib die erste!"));
        // A text of blanks alone makes no bubble: the call returns null and the hint stays
        // visible.
        QVERIFY(!view._append_chat_message("a", "Anna", "  \n ", "10:00"));
        QVERIFY(view.empty_label()->isVisible());
        ChatBubbleWidget* b = view._append_chat_message("", "", "Hallo", "10:00");
        QCOMPARE(b->name_label()->text(), QString("Unbekannt"));
        QVERIFY(!view.empty_label()->isVisible());
        view.clear_chat();
        QVERIFY(view.rows().isEmpty());
        QVERIFY(view.empty_label()->isVisible());
        // One minute after "Hallo" from the same sender this would normally be grouped. After
        // clear_chat() both separator and header come back.
        view._append_chat_message("", "", "wieder", "10:01"); // grouping was forgotten
        QCOMPARE(row_kinds(view), QString("SH"));
    }

    void longHistoryShowsItsNewestFirstAndTheRestOnScrollingUp()
    {
        const auto fill = [](ChatMessageView& v, int n) {
            // Every third message is from "b", and the steps are 170 s, so neighbours are close
            // enough to group. The last one is 399 * 170 = 67830 s after 08:00, at 02:50:30, so
            // the history also crosses midnight.
            for (int i = 0; i < n; ++i)
                v._append_chat_message(i % 3 ? "a" : "b", {}, QString::number(i),
                                       QDateTime(QDate(2025, 3, 1), QTime(8, 0)).addSecs(i * 170).toString("yyyy-MM-dd HH:mm:ss"));
        };
        const auto texts = [](const ChatMessageView& v) {
            QStringList out;
            for (QWidget* w : v.rows()) {
                if (auto* b = qobject_cast<ChatBubbleWidget*>(w))
                    out.append(b->text());
            }
            return out;
        };
        ChatMessageView all; // appended one by one: every bubble made at once
        fill(all, 400);

        ChatMessageView view;
        view.resize(500, 400);
        view.show();
        // While bulk mode is on, the messages are only taken in; after it ends the view counts all
        // 400 but holds bubbles for the newest WINDOW of them.
        view.set_bulk(true);
        fill(view, 400);
        view.set_bulk(false);
        QCOMPARE(view.message_count(), 400);
        QCOMPARE(view.shown_count(), ChatMessageView::WINDOW);
        QCOMPARE(texts(view).first(), QString::number(400 - ChatMessageView::WINDOW));
        QCOMPARE(texts(view).last(), QString("399"));
        QCoreApplication::processEvents();
        view._scroll_to_bottom();
        QScrollBar* bar = view.verticalScrollBar();
        // The height of the scrollable part before anything older is loaded, which is also the
        // distance from the top to the end.
        const int height_before = bar->maximum();
        QVERIFY(height_before > 0);

        // Moving the bar is enough to load older messages, and it happens within this call, as the
        // count is checked right after it without an event loop.
        bar->setValue(bar->minimum()); // the user reaches the top
        QCOMPARE(view.shown_count(), ChatMessageView::WINDOW + ChatMessageView::STEP);
        // What was at the top stays in view: its distance from the end is kept.
        QTRY_VERIFY(bar->value() > bar->minimum());
        // The new bubbles raise both maximum and value by the same amount, so the message the user
        // was reading does not jump.
        QCOMPARE(bar->maximum() - bar->value(), height_before);
        // load_older() does the work and returns false once nothing is left, so the body stays
        // empty.
        while (view.load_older()) {
        }
        QCOMPARE(view.shown_count(), 400);
        QCOMPARE(texts(view), texts(all));
        // Loading in steps must not leave extra headers or separators where two portions meet; the
        // view built one by one is the measure.
        QCOMPARE(row_kinds(view), row_kinds(all)); // same days and grouping
        view.clear_chat();
        QCOMPARE(view.message_count(), 0);
        QVERIFY(view.rows().isEmpty());
    }

    void scrollsToTheEnd()
    {
        set_interval_override("chat.scroll_delay", 50);
        ChatMessageView view;
        view.resize(400, 200);
        view.show();
        // Thirty lines in a view 200 px high, so there is certainly something to scroll.
        for (int i = 0; i < 30; ++i)
            view._append_chat_message("a", "Anna", QString("Zeile %1").arg(i), "10:00");
        view.scroll_to_bottom_later();
        QScrollBar* bar = view.verticalScrollBar();
        // The maximum has to be above zero, since with nothing to scroll value and maximum are
        // both zero and the test would pass without any scrolling. Polling covers the 50 ms delay.
        QTRY_VERIFY(bar->maximum() > 0 && bar->value() == bar->maximum());
        clear_interval_overrides();
    }
};

// Widgets and the clipboard need a full application object, which QTEST_MAIN creates before the
// tests run.
QTEST_MAIN(TestChatView)
#include "test_chat_view.moc"
