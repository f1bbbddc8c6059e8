// What a report carries, without widgets or server: the builder's rules,
// the log readers on fixture files, the system lines, the mail text and the
// prepared "mailto:" address.
#include "administration/bugreport/support_report.h"
#include "core/process/crash.h"

#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QTest>

// Lets systemLines_data() put SystemFacts into a test column, since QTest stores its cells by meta
// type. The macro has to stand outside any namespace and ahead of the first use of the type as a
// column.
Q_DECLARE_METATYPE(quendal::bugreport::SystemFacts)

using namespace quendal;
using namespace quendal::bugreport;

namespace {

// Fixed parts; the log part says how many lines were asked for.
ReportSources fixture_sources(const QString& crash)
{
    ReportSources s;
    s.client_version = "2.1.1";
    s.platform = "Linux 6.1.0 (x86_64)";
    s.system_info = [] { return QStringLiteral("SYS"); };
    // Captured by value: the parameter is a reference that may be gone by the time the builder
    // calls this.
    s.last_crash = [crash] { return crash; };
    // The answer carries the number asked for, so "LOG 50" in a report shows that the builder
    // wanted 50 lines, and "LOG 40" that it wanted 40.
    s.last_log_lines = [](int n) { return QStringLiteral("LOG %1").arg(n); };
    return s;
}

// A failed QVERIFY here leaves only this helper: the failure is recorded, but the calling test
// goes on. The file is closed, and so flushed, when f goes out of scope, which lets the caller
// read it straight away.
void write_file(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// A file that cannot be opened gives an empty string rather than a test failure, so the caller's
// comparison has to notice it.
QString file_text(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

} // namespace

// QTest runs each private slot as a test, and a slot with a _data() partner once per row. The
// tests share no members: forms are built anew, and files live in a QTemporaryDir that is removed
// at the end of the slot.
class TestSupportReport : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void bugReport_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("contact");
        QTest::addColumn<bool>("logs");
        QTest::addColumn<bool>("system");
        QTest::addColumn<QString>("crash");
        QTest::addColumn<QStringList>("optional"); // keys beyond the common ones
        // A QJsonValue and not a string, so that a row can tell JSON null from an empty text: a
        // blank contact has to arrive as null.
        QTest::addColumn<QJsonValue>("expected_contact");
        QTest::addColumn<QString>("expected_summary");
        QTest::addColumn<QString>("subject");

        // Both boxes ticked and a crash on file give the full set of optional keys. Outer blanks
        // of summary and contact go, and the subject uses the trimmed summary too.
        QTest::newRow("bug with everything") << "bug" << "  Liste leer  " << " Frau Weber 0711 " << true << true
                                             << "CRASH-BLOCK"
                                             << QStringList{"category", "system_info", "traceback", "log"}
                                             << QJsonValue("Frau Weber 0711") << "Liste leer"
                                             << "[Kalvoria Fehler] Anzeigefehler: Liste leer";
        // The form still holds the category, both ticked boxes and a crash, as if the user had
        // switched from bug to wish. None of these may reach the report, hence the empty list of
        // optional keys.
        QTest::newRow("wish after a bug's choices") << "wish" << "Termine ziehen" << "   " << true << true
                                                    << "CRASH-BLOCK" << QStringList{} << QJsonValue(QJsonValue::Null)
                                                    << "Termine ziehen" << "[Kalvoria Wunsch] Termine ziehen";
        // The log box is ticked, but an empty crash text leaves out the "traceback" key altogether
        // instead of sending it empty; "log" stays.
        QTest::newRow("no crash log") << "bug" << "abc" << "" << true << false << "" << QStringList{"category", "log"}
                                      << QJsonValue(QJsonValue::Null) << "abc" << "[Kalvoria Fehler] Anzeigefehler: abc";
        // The log box governs both "traceback" and "log": with it off, the crash on file is not
        // sent either.
        QTest::newRow("boxes off") << "bug" << "abc" << "" << false << false << "CRASH-BLOCK"
                                   << QStringList{"category"} << QJsonValue(QJsonValue::Null) << "abc"
                                   << "[Kalvoria Fehler] Anzeigefehler: abc";
        // Report and subject differ here: summary and contact are cut from 130 to 120 characters,
        // while the subject keeps all 130.
        QTest::newRow("long texts cut") << "bug" << QString(130, 's') << QString(130, 'c') << false << true << ""
                                        << QStringList{"category", "system_info"} << QJsonValue(QString(120, 'c'))
                                        << QString(120, 's') << "[Kalvoria Fehler] Anzeigefehler: " + QString(130, 's');
    }
    void bugReport()
    {
        QFETCH(QString, kind);
        QFETCH(QString, summary);
        QFETCH(QString, contact);
        QFETCH(bool, logs);
        QFETCH(bool, system);
        QFETCH(QString, crash);
        QFETCH(QStringList, optional);
        QFETCH(QJsonValue, expected_contact);
        QFETCH(QString, expected_summary);
        QFETCH(QString, subject);

        BugForm form;
        form.kind = kind;
        form.category = "Anzeigefehler";
        form.summary = summary;
        // Line breaks and blanks on both sides, which the report has to drop; the text itself
        // starts with "1.".
        form.description = "\n 1. Archiv geöffnet \n";
        form.contact = contact;
        form.attach_logs = logs;
        form.attach_system = system;
        const QJsonObject r = bug_report(form, fixture_sources(crash));

        // The complete key list is compared, so a key too many fails as well as a missing one.
        // "contact" belongs to the common keys because a blank one is sent as null, not left out.
        QStringList keys{"kind", "summary", "description", "contact", "client_version", "platform"};
        keys += optional;
        QStringList have = r.keys();
        keys.sort();
        have.sort();
        QCOMPARE(have, keys);
        QCOMPARE(r.value("kind").toString(), kind);
        QCOMPARE(r.value("summary").toString(), expected_summary);
        QCOMPARE(r.value("description").toString(), QString("1. Archiv geöffnet"));
        // Compared as QJsonValue: a missing key would read as undefined, which is not equal to
        // null.
        QCOMPARE(r.value("contact"), expected_contact);
        QCOMPARE(r.value("client_version").toString(), QString("2.1.1"));
        // These conditions cannot hide a missing key, because the comparison of the key lists
        // above has already ended the test in that case.
        if (r.contains("traceback"))
            QCOMPARE(r.value("traceback").toString(), crash);
        if (r.contains("log"))
            QCOMPARE(r.value("log").toString(), QString("LOG 50"));
        // The subject is made from the form and not from the finished report, which is why the cut
        // at 120 characters does not show in it.
        QCOMPARE(bug_subject(form), subject);
    }

    void summaryRule_data()
    {
        QTest::addColumn<QString>("summary");
        QTest::addColumn<bool>("accepted");
        // The rule is three characters after trimming. "ab " shrinks to two and is refused, while
        // " a b " shrinks to "a b", whose inner blank counts as the third.
        QTest::newRow("two and a blank") << "ab " << false;
        QTest::newRow("three") << "abc" << true;
        QTest::newRow("blanks only") << "      " << false;
        QTest::newRow("inner blank counts") << " a b " << true;
    }
    void summaryRule()
    {
        QFETCH(QString, summary);
        QFETCH(bool, accepted);
        QCOMPARE(summary_acceptable(summary), accepted);
    }

    void crashReport_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("subject");
        QTest::newRow("type and message") << "std::runtime_error" << "kaputt" << "std::runtime_error: kaputt"
                                          << "[Kalvoria CRASH] std::runtime_error: kaputt";
        // Without a message the summary wraps the type, but the subject shows the bare type. "XY"
        // alone would miss the three characters that summaryRule() asks for; "Absturz (XY)" has
        // twelve.
        QTest::newRow("two letters, no message") << "XY" << "" << "Absturz (XY)" << "[Kalvoria CRASH] XY";
        // With neither type nor message, summary and subject both fall back to the same word, so
        // neither is ever blank.
        QTest::newRow("no type") << "" << "" << "Unbekannt" << "[Kalvoria CRASH] Unbekannt";
        const QString longer = QString(200, 'm');
        // "E: " and 200 letters make 203 characters. The summary keeps the first 120, that is "E:
        // " and 117 letters; the subject keeps all 203 behind its prefix.
        QTest::newRow("long message") << "E" << longer << ("E: " + longer).left(120) << "[Kalvoria CRASH] E: " + longer;
    }
    void crashReport()
    {
        QFETCH(QString, type);
        QFETCH(QString, message);
        QFETCH(QString, summary);
        QFETCH(QString, subject);
        // Filled by position: type, message, stack trace, then the user's own words. The blanks
        // around the last are trimmed in the report, while the trace has to keep its final line
        // break.
        const CrashForm form{type, message, "Stack\n  #0 f\n", "  beim Speichern  "};
        // "OLD" stands for an earlier crash in the log. If the builder took the trace from its
        // sources instead of the form, this text would turn up below.
        const QJsonObject r = crash_report(form, fixture_sources("OLD"));
        QCOMPARE(r.value("kind").toString(), QString("bug"));
        QCOMPARE(r.value("category").toString(), QString("Absturz / Crash"));
        QCOMPARE(r.value("summary").toString(), summary);
        QCOMPARE(r.value("description").toString(), QString("beim Speichern"));
        QCOMPARE(r.value("traceback").toString(), form.traceback); // the crash's own, not the log's last
        QCOMPARE(r.value("system_info").toString(), QString("SYS"));
        // A crash report asks for 40 log lines, a bug report for 50.
        QCOMPARE(r.value("log").toString(), QString("LOG 40"));
        QCOMPARE(crash_subject(form), subject);
    }

    void lastLogLines_data()
    {
        QTest::addColumn<int>("lines");
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("final_break");
        QTest::newRow("fewer lines than asked") << 10 << 20 << true;
        QTest::newRow("more than one read") << 400 << 700 << true;
        // The last line counts as a line even without a break behind it, so the result still holds
        // 50 lines.
        QTest::newRow("no final line break") << 120 << 30 << false;
    }
    void lastLogLines()
    {
        QFETCH(int, lines);
        QFETCH(int, width);
        QFETCH(bool, final_break);
        QTemporaryDir dir;
        QByteArray bytes;
        QStringList expected;
        for (int i = 0; i < lines; ++i) {
            // every seventh line carries bytes that are no UTF-8
            QByteArray line = QByteArray::number(i) + ' ' + QByteArray(width, 'a' + i % 26);
            // These two bytes can occur nowhere in UTF-8; decoding turns them into the replacement
            // character U+FFFD instead of dropping the line.
            if (i % 7 == 0)
                line += "\xff\xfe";
            bytes += line;
            if (i + 1 < lines || final_break)
                bytes += '\n';
            // Decoding line by line gives the same text as decoding the joined bytes, because a
            // line break is never part of a longer UTF-8 sequence.
            expected << QString::fromUtf8(line);
        }
        write_file(dir.filePath("quendal.log"), bytes);
        const QString tail = last_log_lines(50, dir.path());
        QCOMPARE(tail, expected.mid(std::max(0, lines - 50)).join('\n'));
        QVERIFY(tail.contains(QChar(0xFFFD)));
    }

    void missingFiles()
    {
        QTemporaryDir dir;
        // The two readers report a missing file differently: the log reader with a sentence for
        // the reader of the report, the crash reader with an empty text, which bug_report() takes
        // as "no traceback".
        QCOMPARE(last_log_lines(50, dir.path()), QString("(Keine Log-Datei vorhanden)"));
        QCOMPARE(last_crash(dir.path()), QString());
        // The path now exists but cannot be read as a file. The reader has to give the same
        // sentence, so a check for existence alone would not do.
        QVERIFY(QDir().mkdir(dir.filePath("quendal.log"))); // a folder where the file should be
        QCOMPARE(last_log_lines(50, dir.path()), QString("(Keine Log-Datei vorhanden)"));
    }

    void lastCrashOfThree()
    {
        QTemporaryDir dir;
        // Three blocks go into the same folder, each with its own type, message and frame, so a
        // piece of the wrong block can be told apart in the result.
        crash::write_crash_block("std::runtime_error", "eins", crash::render("std::runtime_error", "eins", "  #0 a\n"),
                                 dir.path());
        crash::write_crash_block("std::logic_error", "zwei", crash::render("std::logic_error", "zwei", "  #0 b\n"),
                                 dir.path());
        const QString third = crash::render("std::out_of_range", "drei", "  #0 c\n");
        crash::write_crash_block("std::out_of_range", "drei", third, dir.path());

        const QString rule(70, '=');
        const QString got = last_crash(dir.path());
        // Without the multiline option "^" matches only at the start of the text, so the result
        // has to begin with the last block's own blank line and heading. Only the form of the time
        // is checked, as it is the time of writing.
        QVERIFY2(QRegularExpression("^\nCRASH: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\n" + rule
                                    + "\nException: std::out_of_range: drei\n\n")
                     .match(got)
                     .hasMatch(),
                 qPrintable(got));
        // The rendered trace has to come back unchanged to its end, followed by the one line break
        // that closes the block.
        QVERIFY(got.endsWith(third + "\n"));
        QVERIFY(!got.contains("zwei"));
    }

    void lastCrashCut_data()
    {
        QTest::addColumn<int>("traceback_chars");
        // Both blocks are longer than kCrashMaxChars, so both results are cut. The second one is
        // meant to start before the part of the file that is read at all, where no heading can be
        // found.
        QTest::newRow("long block") << 20000;
        QTest::newRow("block longer than the part read") << 100000;
    }
    void lastCrashCut()
    {
        QFETCH(int, traceback_chars);
        QTemporaryDir dir;
        crash::write_crash_block("A", "eins", "kurz", dir.path());
        QString stack;
        // Adds whole numbered lines until the length is reached, "  #0 frame_0" first; arg() fills
        // both places of %1. As the lines differ, a result cut at the wrong place does not match
        // by chance.
        for (int i = 0; stack.size() < traceback_chars; ++i)
            stack += QStringLiteral("  #%1 frame_%1\n").arg(i);
        crash::write_crash_block("B", "zwei", stack, dir.path());
        const QString got = last_crash(dir.path());
        QCOMPARE(got.size(), kCrashMaxChars);
        // What is kept is the end of the block, where the deepest-numbered frames stand, and the
        // heading is given up. The comparison is with the end of the file itself.
        QCOMPARE(got, file_text(dir.filePath("crash.log")).right(kCrashMaxChars));
    }

    void systemLines_data()
    {
        QTest::addColumn<SystemFacts>("facts");
        QTest::addColumn<QString>("text");
        // Filled by position, in the order of the lines expected below; the last two objects are
        // the user and the server's version answer.
        SystemFacts full{"Linux 6.1.0 (x86_64)", "GCC 12.2.0, libstdc++ 12", "2.1.1", "6.4.2",
                         "http://127.0.0.1:8000/", QJsonObject{{"username", "mfa"}, {"role", "MFA"}},
                         QJsonObject{{"version", "3.0.0"}}};
        QTest::newRow("everything known") << full
                                          << "Betriebssystem: Linux 6.1.0 (x86_64)\n"
                                             "Laufzeit: GCC 12.2.0, libstdc++ 12\n"
                                             "Client-Version: 2.1.1\n"
                                             "Qt: 6.4.2\n"
                                             "Server: http://127.0.0.1:8000/\n"
                                             "Benutzer: mfa (MFA)\n"
                                             "Server-Version: 3.0.0";
        SystemFacts little = full;
        little.client_version.clear();
        little.server.clear();
        // Missing facts are treated in two ways. An empty client version and an empty version
        // object drop their lines, while the server and a user without "username" and "role" are
        // shown as "unbekannt".
        little.user = QJsonObject{{"name", "Krüger"}};
        little.server_version = QJsonObject();
        QTest::newRow("nothing known") << little
                                       << "Betriebssystem: Linux 6.1.0 (x86_64)\n"
                                          "Laufzeit: GCC 12.2.0, libstdc++ 12\n"
                                          "Qt: 6.4.2\n"
                                          "Server: unbekannt\n"
                                          "Benutzer: unbekannt (unbekannt)";
        SystemFacts before_login = full;
        // Keys that are present but empty are printed as they are, hence "Benutzer:  ()" with two
        // blanks; only absent keys become "unbekannt".
        before_login.user = QJsonObject{{"username", ""}, {"role", ""}};
        // The object is not empty, so the line stays, and the "version" missing in it reads
        // "unbekannt".
        before_login.server_version = QJsonObject{{"channel", "stable"}};
        QTest::newRow("before a login, version missing in the answer")
            << before_login
            << "Betriebssystem: Linux 6.1.0 (x86_64)\n"
               "Laufzeit: GCC 12.2.0, libstdc++ 12\n"
               "Client-Version: 2.1.1\n"
               "Qt: 6.4.2\n"
               "Server: http://127.0.0.1:8000/\n"
               "Benutzer:  ()\n"
               "Server-Version: unbekannt";
    }
    void systemLines()
    {
        QFETCH(SystemFacts, facts);
        QFETCH(QString, text);
        QCOMPARE(system_info_text(facts), text);
    }

    void platformAndRuntime()
    {
        // The values depend on the machine, so only their form is checked: the test needs Linux,
        // and below GCC or Clang with libstdc++. On failure the actual text is printed.
        QVERIFY2(QRegularExpression(R"(^Linux \S+ \(\S+\)$)").match(platform_text()).hasMatch(),
                 qPrintable(platform_text()));
        QVERIFY2(QRegularExpression(R"(^(GCC|Clang) \d+\.\d+\.\d+, libstdc\+\+ \d+$)").match(runtime_text()).hasMatch(),
                 qPrintable(runtime_text()));
    }

    void mailText()
    {
        // The time is handed in, which makes the date line predictable. The one-digit month, hour,
        // minute and second show that each is padded to two places.
        const QDateTime now(QDate(2026, 3, 14), QTime(9, 5, 7));
        // Kind and boxes are left at BugForm's defaults. The expected text has the bug heading,
        // crash, system lines and log, so a change of those defaults shows up here.
        BugForm bug;
        bug.category = "Anzeigefehler";
        bug.summary = "Liste leer";
        bug.description = "1. Archiv geöffnet\n2. Liste leer";
        bug.contact = "Frau Weber 0711";
        QCOMPARE(report_text(bug_report(bug, fixture_sources("CRASH-BLOCK")), now),
                 QStringLiteral("FEHLERBERICHT — Kalvoria\n"
                                "Datum: 2026-03-14 09:05:07\n"
                                "Kategorie: Anzeigefehler\n"
                                "Betreff: Liste leer\n"
                                "Rückfragen an: Frau Weber 0711\n"
                                "\n"
                                "HERGANG / SCHRITTE:\n"
                                "----------------------------------------\n"
                                "1. Archiv geöffnet\n2. Liste leer\n"
                                "\n"
                                "EXCEPTION / LETZTER CRASH:\n"
                                "----------------------------------------\n"
                                "CRASH-BLOCK\n"
                                "\n"
                                "SYSTEMINFO:\n"
                                "----------------------------------------\n"
                                "SYS\n"
                                "\n"
                                "LETZTE LOG-EINTRÄGE:\n"
                                "----------------------------------------\n"
                                "LOG 50\n"));
        BugForm wish;
        wish.kind = "wish";
        wish.category = "Anzeigefehler";
        wish.summary = "Termine ziehen";
        // The wish loses its category on the way through bug_report(), so no such line appears;
        // the null contact drops its line as well, and the empty description is replaced by a note
        // in brackets.
        QCOMPARE(report_text(bug_report(wish, fixture_sources("CRASH-BLOCK")), now),
                 QStringLiteral("WUNSCH — Kalvoria\n"
                                "Datum: 2026-03-14 09:05:07\n"
                                "Betreff: Termine ziehen\n"
                                "\n"
                                "BESCHREIBUNG:\n"
                                "----------------------------------------\n"
                                "(nicht angegeben)\n"));
    }

    void preparedBody_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<bool>("cut");
        // 1500 characters is the longest text that stays whole. Of 1600, the first 1500 are kept
        // and the note is added behind them, so the result is longer than the limit.
        QTest::newRow("1500 stays") << 1500 << false;
        QTest::newRow("1600 is cut") << 1600 << true;
    }
    void preparedBody()
    {
        QFETCH(int, length);
        QFETCH(bool, cut);
        QString text;
        // One digit per turn, so the text gets exactly the length asked for.
        for (int i = 0; text.size() < length; ++i)
            text += QString::number(i % 10);
        const QString body = prepared_body(text);
        QCOMPARE(body, cut ? text.left(1500) + "\n\n[... gekürzt, bitte Log-Dateien manuell anhängen]" : text);
    }

    void mailtoKeepsEveryCharacter_data()
    {
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("body");
        // If "&" went through unencoded, the body would add "cc" and "bcc" fields to the mail; a
        // bare "#" would end the query, and the lone "%" must not be read as the start of an
        // escape.
        QTest::newRow("reserved characters")
            << "[Kalvoria Fehler] a&b?c#d=e+f"
            << "Zeile 1 & mehr\nZeile 2?&cc=fremd@127.0.0.9&bcc=x#anker\r\n50% = halb + 1/2; (a,b) 'c' *d* @e $f !g";
        QTest::newRow("umlauts and signs") << "Größe ändern – “Übersicht”" << "äöüÄÖÜß € 😀\n\nEnde";
        QTest::newRow("long subject") << QString(250, 'S') << "kurz";
    }
    void mailtoKeepsEveryCharacter()
    {
        QFETCH(QString, subject);
        QFETCH(QString, body);
        const QUrl url = prepared_mail_url("support@127.0.0.1", subject, body);
        QVERIFY(url.isValid());
        QCOMPARE(url.scheme(), QString("mailto"));
        QCOMPARE(url.path(), QString("support@127.0.0.1"));
        const QUrlQuery query(url);
        const auto items = query.queryItems(QUrl::FullyDecoded);
        // An unencoded "&" in subject or body would give a third item here.
        QCOMPARE(items.size(), 2); // nothing of the text became a field of its own
        QCOMPARE(items.at(0).first, QString("subject"));
        // The subject is limited to 200 characters, which only the row with 250 reaches; the body
        // comes back uncut.
        QCOMPARE(items.at(0).second, subject.left(200));
        QCOMPARE(items.at(1).first, QString("body"));
        QCOMPARE(items.at(1).second, body);
        const QByteArray encoded = url.toEncoded();
        // Checked on the encoded bytes because QUrlQuery leaves "+" as it is, whereas some mail
        // programs read it as a blank. The single "&" is the one between subject and body.
        QVERIFY2(!encoded.contains('+') && !encoded.contains('#') && encoded.count('&') == 1, encoded.constData());
    }
};

// Starts only a QCoreApplication, so the tests run without a display; code that needs widgets
// cannot be tested here.
QTEST_GUILESS_MAIN(TestSupportReport)
#include "test_support_report.moc"
