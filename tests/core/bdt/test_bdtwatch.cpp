/*
 * Follows a patient hand-over file from its raw bytes to the requests that reach the server. The
 * data goes through parse_lines, to_patient with the label table, data_dict and checkpat, and the
 * tests take these steps one by one before bdt::patient() runs them together against a fake
 * server. That server records its requests, so a test can check the exact body sent and also that
 * nothing was sent. Configuration, access token, cache, routes and the hand-over file are shared
 * by the whole process; init() sets them anew before every test and data row, and a test that
 * needs other settings changes them after that.
 */
#include "core/bdt/bdt_link.h"
#include "core/clock.h"
#include "core/session/config.h"
#include "core/process/logging.h"
#include "core/session/secret_store.h"
#include "core/net/servcon.h"
#include "tests/core/bdt/bdt_fixtures.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/fakeserver.h"
#include "tests/support/record_store.h"
#include "tests/support/held_port.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QThread>

#include <sys/stat.h>
#include <sys/types.h>
#include <QTest>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

// Lets QtTest carry a Reply as a column of the data tables below. The macro has to stand outside
// any namespace and before the first use of the type.
Q_DECLARE_METATYPE(quendal::test::Reply)

namespace {

using bdtfixtures::line;
using bdtfixtures::label_table;

// QJsonObject writes its keys in sorted order, so two equal objects give the same text whatever
// the order of insertion. Expected texts must therefore list their keys alphabetically, 'mail'
// before 'name'.
QString compact(const QJsonObject& o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// Expected JSON written with single quotes.
QString j(const char* text)
{
    return QString::fromUtf8(text).replace(QLatin1Char('\''), QLatin1Char('"'));
}

// One line for a whole map, such as "3000=123|3101=Lutz". QMap iterates by key, so the order of
// the lines in the file does not show in the result.
QString show(const QMap<QString, QString>& m)
{
    QStringList parts;
    for (auto it = m.begin(); it != m.end(); ++it)
        parts << it.key() + "=" + it.value();
    return parts.join('|');
}

// The table takes the same way as a server's answer, so the tests work with labels the link would
// really have.
QHash<QString, QString> labels()
{
    return bdt::labels_from_answer(label_table());
}

// The way from bytes to patient without a file, for tests of the mapping alone.
bdt::BdtPatient patient_of(const QByteArray& data)
{
    return bdt::to_patient(bdt::parse_lines(data), labels());
}

} // namespace

// One server and one folder serve all tests. Both are set up once in initTestCase(), while init()
// empties what a test may have left in them.
class TestBdtwatch : public QObject {
    Q_OBJECT

    FakeServer server;
    QTemporaryDir dir;
    QString idFile;
    // Counts how often the handler for refused sessions was called; reset by init().
    int roadCalls = 0;

    // Truncates and writes in place, so a shorter file leaves no rest of a longer one. The QFile
    // closes when the function ends, which flushes the bytes before a caller reads the path.
    void writeHandOver(const QByteArray& data)
    {
        QFile f(dir.filePath("patient.gdt"));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(data);
    }

    // A hand-over file of the patient 123 with the given extra lines.
    void writePatient(const QByteArray& extra)
    {
        writeHandOver(line("8000", "6311") + line("3000", "123") + extra);
    }

    // The server's record of patient 123.
    void serverHas(const QJsonObject& record)
    {
        server.on("GET", "patientnum/123", Reply::json(record));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        QVERIFY(dir.isValid());
        // Secrets stay in memory, so the tests neither need nor touch the store of the user's
        // desktop.
        set_secret_store(std::make_shared<MemorySecretStore>());
        logging::set_stderr_enabled(false);
        idFile = dir.filePath("machine-id");
        QFile f(idFile);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The line end belongs to the test: the requests for settings below expect "ws-7" without
        // it.
        f.write("ws-7\n");
        f.close();
        wsuuid::set_machine_id_files({idFile});
    }

    void init()
    {
        // The reset comes first because it would discard the server address and the token that are
        // set next.
        config::reset_for_tests();
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
        // Answers cached under the previous test would hide requests that this one counts.
        servcon::invalidate_cache();
        // The handler of expiredSessionTakesTheRoad() would otherwise stay in place and renew
        // sessions in later tests.
        servcon::set_unauthorized_handler({});
        server.resetRoutes();
        server.clearLog();
        roadCalls = 0;
        set_interval_override("servcon.REQUEST_TIMEOUT", 2000);
        set_interval_override("bdt.REQUEST_TIMEOUT", 2000);
        // Stable reading compares two readings this many milliseconds apart, so a short gap keeps
        // the many reading tests quick.
        set_interval_override("bdt.STABLE_INTERVAL", 20);
        bdt::Config c;
        c.path = dir.path(); // no trailing "/": the link adds one
        c.file = "patient.gdt";
        c.labels = labels();
        // With a configuration set by hand the link has no need to ask for settings and label
        // table, so tests that count requests see those about the patient only.
        bdt::set_config(c);
        // A test may leave a file, link, FIFO or folder under this name. The first call removes
        // anything but a folder, and a link without its target; the second one removes a folder
        // with its content.
        QFile::remove(dir.filePath("patient.gdt"));
        QDir(dir.filePath("patient.gdt")).removeRecursively();
    }

    // ---------------------------------------------------------- reading

    void parseLines_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("fields");
        // The prefix says 13 while the line has 12 bytes with its CR LF, and only 11 in the rows
        // with LF. Parsing goes by the line ends and does not hold the content to the stated
        // length.
        QTest::newRow("length, field, content") << QByteArray("0133000123\r\n") << "3000=123";
        QTest::newRow("three characters skipped") << QByteArray("012\r\n0133000123\n") << "3000=123";
        // Five characters and the line end are too few for prefix and field id, which take seven;
        // from seven characters on the field exists, if need be with empty content.
        QTest::newRow("six with the line end skipped") << QByteArray("01231\n") << "";
        QTest::newRow("seven: empty content") << QByteArray("0103101\n") << "3101=";
        // A field id has one value in the result, so a repeated line replaces the one before it.
        QTest::newRow("last of an id wins") << QByteArray("0133101Alt\n0133101Neu\n") << "3101=Neu";
        QTest::newRow("content trimmed") << QByteArray("0173101  Weber \t\r\n") << "3101=Weber";
        QTest::newRow("LF endings") << QByteArray("0133000123\n0143101Lutz\n") << "3000=123|3101=Lutz";
        QTest::newRow("CR endings") << QByteArray("0133000123\r0143101Lutz\r") << "3000=123|3101=Lutz";
        QTest::newRow("last line without end") << QByteArray("0133000123\r\n0123101Ott") << "3000=123|3101=Ott";
        QTest::newRow("last line of seven without end") << QByteArray("0123101") << "3101=";
        QTest::newRow("latin-1 umlauts") << QByteArray("0163101M\xfcller\r\n0173107Stra\xdf" "e 1\r\n")
                                         << QString::fromUtf8("3101=Müller|3107=Straße 1");
        // Byte 0x81 is "ü" in code page 437. The declaration in 9206 comes after the name, so the
        // character set has to be found in the whole file before any content is decoded. Its value
        // " 2" also shows that blanks around the code do not count.
        QTest::newRow("code page 437, declared after the name")
            << QByteArray("0163101M\x81ller\r\n0103102\r\n0109206 2\r\n")
            << QString::fromUtf8("3101=Müller|3102=|9206=2");
        // In the German 7-bit set the braces, brackets, bar, backslash and tilde stand for umlauts
        // and "ß". The "@" stays as it is, although that set has "§" in its place; e-mail
        // addresses depend on this.
        QTest::newRow("7-bit German, declared after the name")
            << QByteArray("0163101M}ller\r\n0193107Gr|~e [\\] {\r\n0193102Gl}ck@x\r\n0109206 1\r\n")
            << QString::fromUtf8("3101=Müller|3102=Glück@x|3107=Größe ÄÖÜ ä|9206=1");
        // A byte above 0x7F cannot come from a 7-bit set, so the declaration is ignored for this
        // line: 0xFC becomes "ü" and the brace stays a brace.
        QTest::newRow("7-bit declared, 8-bit line read as latin-1")
            << QByteArray("0163101M\xfcller{\r\n0109206 1\r\n") << QString::fromUtf8("3101=Müller{|9206=1");
        QTest::newRow("brackets stay without 9206 = 1")
            << QByteArray("0163101M}ller\r\n0109206 3\r\n") << QString::fromUtf8("3101=M}ller|9206=3");
        // The decision is made line by line: C3 BC is a valid UTF-8 sequence and gives "ü", while
        // F6 followed by "l" is not and falls back to latin-1 "ö".
        QTest::newRow("a UTF-8 line among latin-1 ones")
            << QByteArray("0173101M\xc3\xbcller\r\n0143106K\xf6ln\r\n") << QString::fromUtf8("3101=Müller|3106=Köln");
        QTest::newRow("blank lines ignored") << QByteArray("\r\n\r\n0133000123\r\n\r\n") << "3000=123";
        QTest::newRow("nothing") << QByteArray() << "";
    }
    void parseLines()
    {
        QFETCH(QByteArray, data);
        QFETCH(QString, fields);
        QCOMPARE(show(bdt::parse_lines(data)), fields);
    }

    void decodings_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("decoded"); // "-" for none
        QTest::newRow("3108 1") << "3108" << "1" << "Mitglied";
        QTest::newRow("3108 3") << "3108" << "3" << "Familienversicherter";
        QTest::newRow("3108 5") << "3108" << "5" << "Rentner";
        QTest::newRow("3108 6") << "3108" << "6" << "Nicht GKV - Versichert";
        QTest::newRow("3108 9") << "3108" << "9" << "-";
        QTest::newRow("3110 0") << "3110" << "0" << "unbekannt";
        QTest::newRow("3110 1") << "3110" << "1" << QString::fromUtf8("männlich");
        QTest::newRow("3110 2") << "3110" << "2" << "weiblich";
        QTest::newRow("3110 W") << "3110" << "W" << "-";
        QTest::newRow("other field") << "3101" << "1" << "-";
    }
    // value_or turns "no decoding" into "-", so the tables can tell it from a decoded empty text.
    // The field id counts as well as the code: "1" has a meaning in 3108 and 3110 and none in
    // 3101.
    void decodings()
    {
        QFETCH(QString, field);
        QFETCH(QString, content);
        QFETCH(QString, decoded);
        QCOMPARE(bdt::decode(field, content).value_or("-"), decoded);
    }

    void labelTableDecidesFields()
    {
        const bdt::BdtPatient p = patient_of(line("3000", "5") + line("3101", "Kraus") + line("9206", "2")
                                             + line("3119", "X999999999") + line("3108", "3"));
        // 9206 is not in the label table and drops out. 3119 is not in it either but is kept, with
        // a label of its own, because the insurance number is taken from it.
        QCOMPARE(p.keys(), QStringList({"3000", "3101", "3108", "3119"}));
        // A field without a code table has no decoded text, so its third member is empty.
        QCOMPARE(p["3101"], (bdt::Field{"Name", "Kraus", std::nullopt}));
        QCOMPARE(p["3119"].label, QString("Versicherten-ID"));
        QCOMPARE(p["3108"].decoded, std::optional<QString>("Familienversicherter"));

        // Without a usable table only 3119 survives.
        const bdt::BdtPatient bare =
            bdt::to_patient(bdt::parse_lines(line("3000", "5") + line("3119", "X")), {});
        QCOMPARE(bare.keys(), QStringList({"3119"}));
    }

    void labelTableAnswers_data()
    {
        QTest::addColumn<QJsonValue>("answer");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("printed");
        QTest::newRow("object") << QJsonValue(QJsonObject{{"3000", "Patientennummer"}, {"3101", "Name"}}) << 2 << "";
        QTest::newRow("object inside a JSON text")
            << QJsonValue(j("{'3000': 'Patientennummer'}")) << 1 << "";
        QTest::newRow("list") << QJsonValue(QJsonArray{1, 2}) << 0
                              << "Warnung: bdtcodes ist kein Dictionary, verwende leeres Dict. Typ: array";
        // The number 0 stands for a request that failed. It must lead to an empty table and a
        // warning, not to a crash or to invented labels.
        QTest::newRow("failure value") << QJsonValue(0) << 0
                                       << "Warnung: bdtcodes ist kein Dictionary, verwende leeres Dict. Typ: number";
        // Only the start of the message is compared, as the JSON parser's own words follow it.
        QTest::newRow("text that is no JSON") << QJsonValue("{kaputt") << 0 << "Fehler beim Laden der BDT-Codes: ";
    }
    void labelTableAnswers()
    {
        QFETCH(QJsonValue, answer);
        QFETCH(int, count);
        QFETCH(QString, printed);
        // The capture has to exist before the call, since the warnings go straight to standard
        // output.
        StdoutCapture out;
        QCOMPARE(bdt::labels_from_answer(answer).size(), count);
        const QString text = QString::fromUtf8(out.text());
        if (printed.isEmpty())
            QVERIFY(text.isEmpty());
        else
            QVERIFY2(text.startsWith(printed), qPrintable(text));
    }

    void configurationReadOnce()
    {
        // Without a set configuration the link has to fetch settings and label table itself, which
        // is what this test counts.
        bdt::set_config(std::nullopt);
        server.on("GET", "settings/system/ws-7",
                  Reply::json(QJsonObject{{"bdtpath", dir.path() + "/"}, {"bdtfile", "patient.gdt"}}));
        // Some servers hand the table over as a JSON text.
        server.on("GET", "bdtcodes/",
                  Reply::json(QString::fromUtf8(QJsonDocument(label_table()).toJson(QJsonDocument::Compact))));
        writeHandOver(line("3000", "42") + line("3101", "Roth"));
        // The folder comes from the server with a "/" at its end, whereas init() sets it without
        // one. Both forms must give a path with a single separator.
        QCOMPARE(bdt::hand_over_path(), dir.path() + "/patient.gdt");
        QCOMPARE(bdt::get_value().value("3101").content, QString("Roth"));
        QCOMPARE(bdt::get_value().value("3000").content, QString("42"));
        // Three calls have used the configuration by now, and each part was requested once.
        QCOMPARE(server.requestsTo("GET", "/bdtcodes/").size(), 1);
        QCOMPARE(server.requestsTo("GET", "/settings/system/ws-7").size(), 1);
    }

    void configurationMissing()
    {
        bdt::set_config(std::nullopt);
        // The answer has a folder but no file name. A file called patient.gdt does lie there, yet
        // the path must stay empty: no name is assumed.
        server.on("GET", "settings/system/ws-7", Reply::json(QJsonObject{{"bdtpath", dir.path()}}));
        server.on("GET", "bdtcodes/", Reply::json(label_table()));
        writePatient(line("3101", "Roth"));
        QVERIFY(bdt::hand_over_path().isEmpty());
        QVERIFY(!bdt::hand_over_exists());
        QVERIFY(bdt::get_value().isEmpty());
    }

    void plainFileNameOnly_data()
    {
        QTest::addColumn<QString>("bdtfile");
        QTest::addColumn<bool>("taken");
        QTest::newRow("plain") << "patient.gdt" << true;
        QTest::newRow("up and out") << "../../etc/passwd" << false;
        QTest::newRow("absolute") << "/etc/passwd" << false;
        // The backslash is refused too, although on Linux it would be an ordinary character of a
        // file name.
        QTest::newRow("backslash") << "..\\x.gdt" << false;
        QTest::newRow("dot dot") << ".." << false;
    }
    void plainFileNameOnly()
    {
        QFETCH(QString, bdtfile);
        QFETCH(bool, taken);
        QCOMPARE(bdt::is_plain_file_name(bdtfile), taken);
        bdt::set_config(std::nullopt);
        server.on("GET", "settings/system/ws-7", Reply::json(QJsonObject{{"bdtpath", dir.path()}, {"bdtfile", bdtfile}}));
        server.on("GET", "bdtcodes/", Reply::json(label_table()));
        // A refused name leaves the whole path empty, so nothing is read, neither outside the
        // folder nor under some other name within it.
        QCOMPARE(bdt::hand_over_path().isEmpty(), !taken);
    }

    void linesComplete_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<bool>("complete");
        // A line end closes the last line whatever its prefix says: here 14 stands before a line
        // of 10 bytes.
        QTest::newRow("line end") << QByteArray("0133000123\r\n0143101M") + "\r\n" << true;
        // Without a line end the length decides. The line has 10 bytes and its prefix counts CR LF
        // as well, 10 + 2 = 12, so nothing is lacking.
        QTest::newRow("open end, full length") << QByteArray("0133000123\r\n0123101Ott") << true;
        // The allowance of two bytes holds even if the other lines end in LF alone: 11 + 2 = 13.
        QTest::newRow("open end, length counted with CR LF") << QByteArray("0133000123\n0133101Roth") << true;
        // 8 bytes plus 2 are 10 and fall short of the stated 16, so the rest of the name is still
        // to come.
        QTest::newRow("cut in the content") << QByteArray("0133000123\r\n0163101M") << false;
        QTest::newRow("cut in the prefix") << QByteArray("0133000123\r\n01") << false;
        // Where no length can be read there is nothing to measure against, and the line counts as
        // complete.
        QTest::newRow("no length prefix") << QByteArray("0133000123\r\nxyz3101M") << true;
        QTest::newRow("empty") << QByteArray() << true;
    }
    void linesComplete()
    {
        QFETCH(QByteArray, data);
        QFETCH(bool, complete);
        QCOMPARE(bdt::lines_complete(data), complete);
    }

    // What the user sees of a hostile or unfinished hand-over file, and
    // that nothing of it reaches the server.
    void hostileHandOverFiles_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("status");
        // The kinds part into two groups: those that fail in reading, with a reason from the
        // reading itself, and the file that is read well but names no patient, whose message comes
        // from the synchronisation.
        QTest::addColumn<QString>("seen"); // status bar; "" for nothing
        using S = bdt::Reading::Status;
        // Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero has no
        // end. The kind of file must therefore be known before its content is read.
        QTest::newRow("FIFO") << "fifo" << int(S::NotRegular) << "Übergabedatei ist keine normale Datei: patient.gdt";
        QTest::newRow("link to /dev/zero") << "zero" << int(S::NotRegular)
                                           << "Übergabedatei ist keine normale Datei: patient.gdt";
        QTest::newRow("folder") << "folder" << int(S::NotRegular) << "Übergabedatei ist keine normale Datei: patient.gdt";
        QTest::newRow("oversize") << "large" << int(S::TooLarge) << "Übergabedatei ist zu groß: patient.gdt";
        QTest::newRow("cut line") << "cut" << int(S::Incomplete) << "Übergabedatei ist unvollständig: patient.gdt";
        QTest::newRow("missing") << "missing" << int(S::Missing) << "";
        QTest::newRow("no patient number") << "nonumber" << int(S::Ok) << "Error - Keine Patientennummer übergeben.";
    }
    void hostileHandOverFiles()
    {
        QFETCH(QString, kind);
        QFETCH(int, status);
        QFETCH(QString, seen);
        const QString path = dir.filePath("patient.gdt");
        if (kind == "fifo") {
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        } else if (kind == "zero") {
            QVERIFY(QFile::link("/dev/zero", path));
        } else if (kind == "folder") {
            QVERIFY(QDir().mkpath(path));
        } else if (kind == "large") {
            // Every line is well formed and complete, so the size is the only reason to refuse the
            // file. The loop stops at the first size beyond the limit.
            QByteArray data = line("3000", "123");
            while (data.size() <= bdt::kMaxHandOverBytes)
                data += line("3101", "Roth");
            writeHandOver(data);
        } else if (kind == "cut") {
            // The full line is "015", "3101" and six characters of name plus CR LF. Its first 8
            // bytes end after the "M", and 8 + 2 is less than 15.
            writeHandOver(line("3000", "123") + line("3101", "M\xfcller").left(8));
        } else if (kind == "nonumber") {
            writeHandOver(line("3101", "Roth"));
        }
        // The server knows the patient under another name, so a request sent by mistake would be
        // answered and would show up in the count below.
        serverHas({{"patnum", 123}, {"name", "Alt"}});

        const bdt::Reading r = bdt::read_stable(path);
        QCOMPARE(int(r.status), status);
        // The synchronisation runs even after a failed reading, with whatever patient that left,
        // to show that such a patient causes no request.
        const bdt::SyncResult sync = bdt::patient(r.patient, true);
        QCOMPARE(r.ok() ? sync.status : r.reason, seen);
        // Quick readers (the chat) get nothing from it either, and at once.
        if (!r.ok())
            QVERIFY(bdt::read_file(path).isEmpty());
        QCOMPARE(server.requestCount(), 0);
        QFile::remove(path);
        QDir(path).removeRecursively();
    }

    // A link to a regular file is read like the file.
    void linkToRegularFileRead()
    {
        QFile target(dir.filePath("real.gdt"));
        QVERIFY(target.open(QIODevice::WriteOnly));
        target.write(line("3000", "123") + line("3101", "Roth"));
        target.close();
        QVERIFY(QFile::link(target.fileName(), dir.filePath("patient.gdt")));
        QCOMPARE(bdt::get_value().value("3101").content, QString("Roth"));
        // init() clears only patient.gdt, so the target of the link has to be removed here.
        QFile::remove(target.fileName());
    }

    // Two readings must agree: a file still being written is read again
    // until it holds still, and only then taken.
    void stableReadingWaitsForWriter()
    {
        // The gap is made longer than the writer's delay: the first reading sees "M", the file
        // changes after about 60 ms, and the second reading at about 150 ms differs. Only a
        // further reading can then agree with its predecessor.
        set_interval_override("bdt.STABLE_INTERVAL", 150);
        writeHandOver(line("3000", "123") + line("3101", "M"));
        QThread* writer = QThread::create([this] {
            QThread::msleep(60);
            writeHandOver(line("3000", "123") + line("3101", "M\xfcller") + line("3102", "Ida"));
        });
        writer->start();
        const bdt::Reading r = bdt::read_stable(dir.filePath("patient.gdt"));
        // The thread is joined and deleted before the first check. A failed check returns from the
        // test, and deleting a QThread that still runs aborts the program.
        writer->wait();
        delete writer;
        QVERIFY(r.ok());
        QCOMPARE(r.patient.value("3101").content, QString::fromUtf8("Müller"));
    }

    void missingFileIsEmpty()
    {
        QVERIFY(!bdt::hand_over_exists());
        QVERIFY(bdt::get_value().isEmpty());
        // No file is no error: the result is Nothing, without a status text, and no request goes
        // out.
        QCOMPARE(bdt::patient(true).kind, bdt::SyncResult::Kind::Nothing);
        QVERIFY(!bdt::on_file_changed());
        QCOMPARE(server.requestCount(), 0);

        writePatient(line("3101", "Roth"));
        // The same call that gave nothing before returns the patient once the file exists; no new
        // configuration is needed in between.
        const std::optional<bdt::BdtPatient> changed = bdt::on_file_changed();
        QVERIFY(changed);
        QCOMPARE(changed->value("3101").content, QString("Roth"));
        QCOMPARE(bdt::current_patient_number(), std::optional<QString>("123"));
    }

    // Files as practice systems write them.
    void realWorldFiles_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("record");

        // GDT 2.1 "Stammdaten übermitteln", CR LF, latin-1, with record
        // header, version and character-set fields the table does not know.
        const QByteArray gdt = bdtfixtures::gdt_record();
        // The record shows the rules of the mapping at work: "004711" becomes the number 4711, the
        // insurance number loses its blanks and is put in capitals, and the doctor is taken from
        // 8990 and not from 0211. The insurance kind in 3108 is not sent.
        QTest::newRow("GDT, CR LF") << gdt
                                    << j("{'birthday':'1961-03-07','doctor':'Dr. Weber','gender':'männlich',"
                                           "'insurance':'AOK Rheinland','insureanceno':'A000000002',"
                                           "'location':'Köln','mail':'j.mueller@beispiel.de',"
                                           "'mobil':'0171 1234567','name':'Müller','nationality':'deutsch',"
                                           "'patnum':4711,'phone':'0221 987654','plz':'50667','prename':'Jürgen',"
                                           "'street':'Große Straße 5','title':'Dr. med.'}");

        // BDT export with LF endings and a last line without end; 3119 wins
        // over 3105; a zero birth date is left out.
        const QByteArray bdt = bdtfixtures::bdt_lf_record();
        // Gender "X" has no decoding and goes over as it is, while the zero date is dropped
        // instead of being sent as an impossible day.
        QTest::newRow("BDT, LF, open end")
            << bdt
            << j("{'gender':'X','insureanceno':'Z123456783','name':'Schmidt','patnum':88,'prename':'Eva'}");
    }
    void realWorldFiles()
    {
        QFETCH(QByteArray, data);
        QFETCH(QString, record);
        writeHandOver(data);
        // The data takes the way through the file here, so reading, character set, label table and
        // mapping are checked together.
        QCOMPARE(compact(bdt::data_dict(bdt::get_value())), record);
    }

    // ---------------------------------------------------------- mapping

    void normalizeKvnr_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("normalized"); // "-" for invalid
        // The letter counts as its place in the alphabet in two digits, and every second digit is
        // doubled and reduced to its digit sum. For A that is 0 and 1, so 0 + 2 = 2, and the zeros
        // add nothing: the check digit is 2.
        QTest::newRow("check digit 2") << "A000000002" << "A000000002";
        QTest::newRow("lower case, blanks") << " a 00000000 2 " << "A000000002";
        // Z is 26. With 12345678 behind it the sum is 2+3+1+4+3+8+5+3+7+7 = 43, and the last
        // digit, 3, has to stand at the end. The next row ends in 4 and is refused.
        QTest::newRow("Z needs 3") << "Z123456783" << "Z123456783";
        QTest::newRow("Z wrong digit") << "Z123456784" << "-";
        QTest::newRow("too short") << "A00000002" << "-";
        QTest::newRow("too long") << "A0000000020" << "-";
        QTest::newRow("two letters") << "AB00000002" << "-";
        QTest::newRow("digit first") << "1000000002" << "-";
        // "Ä" is a letter to Unicode but not one from A to Z, so a general test for letters would
        // not be enough.
        QTest::newRow("umlaut letter") << QString::fromUtf8("Ä000000002") << "-";
        QTest::newRow("plain number") << "12345" << "-";
        QTest::newRow("empty") << "" << "-";
    }
    void normalizeKvnr()
    {
        QFETCH(QString, value);
        QFETCH(QString, normalized);
        QCOMPARE(bdt::normalize_kvnr(value).value_or("-"), normalized);
    }

    void dataDict_data()
    {
        QTest::addColumn<QByteArray>("lines");
        QTest::addColumn<QString>("record");
        // The patient number leaves as a JSON number, which has no leading zeros: "0123" becomes
        // 123.
        QTest::newRow("patient number as integer") << line("3000", "0123") << j("{'patnum':123}");
        QTest::newRow("patient number not digits") << line("3000", "12a") << "{}";
        QTest::newRow("birthday") << line("3103", "07031980") << j("{'birthday':'1980-03-07'}");
        QTest::newRow("birthday zeros") << line("3103", "00000000") << "{}";
        QTest::newRow("birthday short") << line("3103", "0703198") << "{}";
        // The day is well formed but 31 February does not exist; digits alone do not make a
        // birthday.
        QTest::newRow("birthday impossible") << line("3103", "31021980") << "{}";
        QTest::newRow("3119 valid") << line("3119", "A000000002") << j("{'insureanceno':'A000000002'}");
        // 3119 is preferred but must pass the check digit, here 3 in place of 2. Then 3105 steps
        // in, normalised if it is a valid number and otherwise as written, like "12345" in the
        // next row.
        QTest::newRow("3119 invalid, 3105 valid")
            << line("3119", "A000000003") + line("3105", " a000000002 ") << j("{'insureanceno':'A000000002'}");
        QTest::newRow("3119 invalid, 3105 plain") << line("3119", "A000000003") + line("3105", "12345")
                                                 << j("{'insureanceno':'12345'}");
        QTest::newRow("3119 valid beats 3105") << line("3105", "12345") + line("3119", "A000000002")
                                              << j("{'insureanceno':'A000000002'}");
        // An invalid number from 3119 is left out altogether, whereas 3105 is also taken without a
        // valid check digit.
        QTest::newRow("3119 invalid alone") << line("3119", "A000000003") << "{}";
        QTest::newRow("gender decoded") << line("3110", "2") << j("{'gender':'weiblich'}");
        // Unknown codes are passed on and not dropped, so the server gets what the practice system
        // wrote.
        QTest::newRow("gender unknown kept") << line("3110", "D") << j("{'gender':'D'}");
        QTest::newRow("insurance kind and doctor name not sent") << line("3108", "1") + line("0211", "Dr. X") << "{}";
        // The empty address is still in the record at this point. Whether it may replace the
        // server's one is decided later, in checkpat().
        QTest::newRow("empty e-mail kept empty") << line("3619", "") << j("{'mail':''}");
    }
    void dataDict()
    {
        QFETCH(QByteArray, lines);
        QFETCH(QString, record);
        QCOMPARE(compact(bdt::data_dict(patient_of(lines))), record);
    }

    void checkpat_data()
    {
        QTest::addColumn<QJsonObject>("file");
        QTest::addColumn<QJsonObject>("server");
        QTest::addColumn<QString>("changes");
        // An empty address in the file means that the practice system has none, not that the
        // server's should be deleted.
        QTest::newRow("empty e-mail leaves the server's")
            << QJsonObject{{"mail", ""}} << QJsonObject{{"mail", "a@beispiel.de"}} << "{}";
        QTest::newRow("blank e-mail likewise") << QJsonObject{{"mail", "  "}} << QJsonObject{{"mail", "a@beispiel.de"}}
                                               << "{}";
        QTest::newRow("other e-mail patched") << QJsonObject{{"mail", "b@beispiel.de"}}
                                              << QJsonObject{{"mail", "a@beispiel.de"}}
                                              << j("{'mail':'b@beispiel.de'}");
        QTest::newRow("gender word and code equal")
            << QJsonObject{{"gender", QString::fromUtf8("männlich")}}
            << QJsonObject{{"gender", QString::fromUtf8("Männlich")}} << "{}";
        // The server may hold the code or the word. Both sides are brought to one form before
        // comparing, so "2" equals "weiblich" and causes no PATCH.
        QTest::newRow("server code equals file word")
            << QJsonObject{{"gender", "weiblich"}} << QJsonObject{{"gender", "2"}} << "{}";
        QTest::newRow("gender differs") << QJsonObject{{"gender", "weiblich"}} << QJsonObject{{"gender", "1"}}
                                        << j("{'gender':'weiblich'}");
        // Only the date counts; a time behind it does not make the birthday a different one.
        QTest::newRow("birthday with time") << QJsonObject{{"birthday", "1980-03-07"}}
                                            << QJsonObject{{"birthday", "1980-03-07T00:00:00"}} << "{}";
        QTest::newRow("patnum as text") << QJsonObject{{"patnum", 123}} << QJsonObject{{"patnum", "123"}} << "{}";
        QTest::newRow("blanks around equal") << QJsonObject{{"name", "Roth"}} << QJsonObject{{"name", " Roth "}}
                                             << "{}";
        QTest::newRow("server lacks key") << QJsonObject{{"phone", "0221 1"}} << QJsonObject{}
                                          << j("{'phone':'0221 1'}");
        QTest::newRow("server null") << QJsonObject{{"title", "Dr."}} << QJsonObject{{"title", QJsonValue::Null}}
                                     << j("{'title':'Dr.'}");
        QTest::newRow("postcode the server keeps as number")
            << QJsonObject{{"plz", "50667"}} << QJsonObject{{"plz", 50667}} << "{}";
        // Blanks are ignored for the comparison only. The change carries the file's value
        // unaltered, so " Roth" keeps its blank.
        QTest::newRow("value kept as in the file") << QJsonObject{{"name", " Roth"}} << QJsonObject{{"name", "Rot"}}
                                                   << j("{'name':' Roth'}");
    }
    void checkpat()
    {
        QFETCH(QJsonObject, file);
        QFETCH(QJsonObject, server);
        QFETCH(QString, changes);
        // The arguments are not interchangeable: the result holds values of the first one, the
        // file, and only keys that the file has.
        QCOMPARE(compact(bdt::checkpat(file, server)), changes);
    }

    // ---------------------------------------------------------- synchronisation

    void changedFieldsArePatched()
    {
        // Five fields, of which two count as changes. The first name is equal, the empty phone
        // number leaves the server's, and code 2 means the "Weiblich" found there.
        writePatient(line("3101", "Roth") + line("3102", "Ida") + line("3619", "neu@beispiel.de") + line("3626", "")
                     + line("3110", "2"));
        serverHas({{"patnum", 123}, {"name", "Rot"}, {"prename", "Ida"}, {"mail", "alt@beispiel.de"},
                   {"phone", "0221 5"}, {"gender", "Weiblich"}, {"rating", 4}});
        server.on("PATCH", "patient/123", Reply::json(QJsonObject{{"ok", true}}));

        const bdt::SyncResult r = bdt::patient(true);
        QCOMPARE(r.kind, bdt::SyncResult::Kind::Status);
        // The names in brackets follow the order of the keys, mail before name, and not the order
        // of the lines in the file.
        QCOMPARE(r.status, QString("Patient 123: 2 Feld(er) aktualisiert (E-Mail, Nachname)"));
        const auto patches = server.requestsTo("PATCH", "/patient/123");
        QCOMPARE(patches.size(), 1);
        // The changed keys, plus the rating the server would otherwise reset.
        QCOMPARE(compact(patches[0].jsonObject()), QString(j("{'mail':'neu@beispiel.de','name':'Roth','rating':4}")));
        QVERIFY(patches[0].contentType().startsWith("application/json"));
        QCOMPARE(patches[0].bearerToken(), QString("tok"));
        QCOMPARE(server.requestsTo("GET", "/patientnum/123")[0].bearerToken(), QString("tok"));
    }

    // A colleague sets the rating while the hand-over's read is on its way
    // back (it lands between the read and the PATCH): a server with versions
    // refuses the PATCH, the patient is read again and the colleague's
    // rating goes with the changes. Without versions the rating read first
    // goes back: the gap that stays.
    void colleaguesRatingMeanwhile_data()
    {
        QTest::addColumn<bool>("versions");
        QTest::addColumn<int>("rating");
        QTest::newRow("versions") << true << 4;
        QTest::newRow("no versions") << false << 0;
    }
    void colleaguesRatingMeanwhile()
    {
        QFETCH(bool, versions);
        QFETCH(int, rating);
        writePatient(line("3101", "Roth") + line("3626", "0221 9"));
        test::RecordStore store(server, {{"patnum", 123}, {"name", "Roth"}, {"phone", "0221 5"}, {"rating", 0}},
                                "patientnum/123", "patient/123");
        if (versions)
            store.versioned();
        // Slips the colleague's change in just before the PATCH is handled, after the link has
        // already read rating 0.
        store.before_write([](test::RecordStore& s) { s.change("rating", 4); });
        const bdt::SyncResult r = bdt::patient(true);
        QCOMPARE(r.status, QString("Patient 123: 1 Feld(er) aktualisiert (Telefon)"));
        // With versions the first PATCH is refused and a second one carries the rating 4. Without
        // them nothing is refused, and the 0 read earlier overwrites the 4.
        QCOMPARE(store.refused(), versions ? 1 : 0);
        QCOMPARE(store.last_body(), (QJsonObject{{"phone", "0221 9"}, {"rating", rating}}));
        QCOMPARE(store.record().value("rating").toInt(), rating);
        QCOMPARE(store.record().value("phone").toString(), QString("0221 9"));
    }

    // The same patient from files in each character set a practice system
    // writes: the server gets the right text of the changed keys, or, when
    // the text cannot have been decoded right, nothing at all.
    void characterSetsReachServerRight_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("patch"); // "" for no request at all

        // With the character set in the last line, the name and the town have gone by before it is
        // known, so decoding line by line while reading would get them wrong.
        const auto file = [](const QByteArray& name, const QByteArray& town, const QByteArray& street,
                             const QByteArray& charset) {
            QByteArray data = line("8000", "6311") + line("3000", "1001") + line("3101", name) + line("3102", "Anna")
                + line("3106", town) + line("3107", street);
            // As some systems write it: the character set last.
            return charset.isEmpty() ? data : data + line("9206", charset);
        };
        // Only the street differs from the server's record. Were name or town decoded wrongly,
        // they would count as changes and turn up in both the status and the body.
        const QString updated("Patient 1001: 1 Feld(er) aktualisiert (Straße)");
        const QString street = j("{'rating':3,'street':'Lindenstraße 2'}");
        QTest::newRow("7-bit German (DIN 66003)") << file("M}ller", "K|ln", "Lindenstra~e 2", "1") << updated << street;
        // 0xE1 is "ß" in code page 437. The literal is split after it because a hex escape takes
        // in all hex digits that follow, and the "e" would be one.
        QTest::newRow("code page 437") << file("M\x81ller", "K\x94ln", "Lindenstra\xe1" "e 2", "2") << updated << street;
        QTest::newRow("ISO 8859-1") << file("M\xfcller", "K\xf6ln", "Lindenstra\xdf" "e 2", "3") << updated << street;
        QTest::newRow("ISO 8859-1, no 9206") << file("M\xfcller", "K\xf6ln", "Lindenstra\xdf" "e 2", "") << updated
                                             << street;
        // Valid UTF-8 wins over the declaration in 9206, here and in the next row.
        QTest::newRow("UTF-8, 9206 says ISO 8859-1")
            << file("M\xc3\xbcller", "K\xc3\xb6ln", "Lindenstra\xc3\x9f" "e 2", "3") << updated << street;
        QTest::newRow("UTF-8, 9206 says code page 437")
            << file("M\xc3\xbcller", "K\xc3\xb6ln", "Lindenstra\xc3\x9f" "e 2", "2") << updated << street;
        // Code page 437 declared as ISO 8859-1: ü and ö become C1 controls,
        // ß an "á" that is refused with them.
        QTest::newRow("C1 controls") << file("M\x81ller", "K\x94ln", "Lindenstra\xe1" "e 2", "3")
                                     << "Fehler beim Abgleich von Patient 1001: unlesbare Zeichen in der "
                                        "Übergabedatei (Ort, Nachname)"
                                     << "";
        // The replacement character is already in the file, so an earlier program has lost the
        // letter and no choice of character set can bring it back.
        QTest::newRow("replacement character")
            << file("M\xef\xbf\xbdller", "K\xc3\xb6ln", "Lindenstra\xc3\x9f" "e 2", "")
            << "Fehler beim Abgleich von Patient 1001: unlesbare Zeichen in der Übergabedatei (Nachname)" << "";
    }
    void characterSetsReachServerRight()
    {
        QFETCH(QByteArray, data);
        QFETCH(QString, status);
        QFETCH(QString, patch);
        writeHandOver(data);
        server.on("GET", "patientnum/1001",
                  Reply::json(QJsonObject{{"patnum", 1001}, {"name", QString::fromUtf8("Müller")}, {"prename", "Anna"},
                                          {"location", QString::fromUtf8("Köln")},
                                          {"street", QString::fromUtf8("Hauptstraße 1")}, {"rating", 3}}));
        server.on("PATCH", "patient/1001", Reply::json(QJsonObject{{"ok", true}}));
        // The route for creating is there too, so a wrong attempt to create the patient would
        // succeed and be counted.
        server.on("POST", "patient/1001", Reply::json(QJsonObject{{"ok", true}}, 201));

        QCOMPARE(bdt::patient(true).status, status);
        const auto patches = server.requestsTo("PATCH", "/patient/1001");
        if (patch.isEmpty()) {
            // Unreadable text is refused before the patient is even looked up, so not a single GET
            // is sent.
            QCOMPARE(server.requestCount(), 0);
        } else {
            QCOMPARE(patches.size(), 1);
            QCOMPARE(compact(patches[0].jsonObject()), patch);
        }
    }

    // The server keeps the number as an integer: the record made for a
    // number with leading zeros must be the one found under it afterwards.
    void leadingZerosOneNumberForm_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("number");
        QTest::newRow("GDT example 02345") << QByteArray("02345") << "2345";
        QTest::newRow("plain") << QByteArray("2345") << "2345";
        QTest::newRow("zero alone") << QByteArray("0") << "0";
        QTest::newRow("zeros only") << QByteArray("000") << "0";
        // The limit of 15 digits applies to the number without its leading zeros: twenty digits
        // that begin with sixteen zeros are simply 2345.
        QTest::newRow("zeros beyond 15 digits") << QByteArray("00000000000000002345") << "2345";
    }
    void leadingZerosOneNumberForm()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, number);
        writeHandOver(line("8000", "6311") + line("3000", content) + line("3101", "Roth"));
        // The number shown elsewhere in the client must have the same form as the one in the
        // requests, otherwise one patient would appear under two.
        QCOMPARE(bdt::current_patient_number(), std::optional<QString>(number));
        server.on("GET", "patientnum/" + number, Reply::error(404, "Not found"));
        server.on("POST", "patient/" + number, Reply::json(QJsonObject{{"patnum", number.toInt()}}, 201));
        QCOMPARE(bdt::patient(true).status, QString("Patient nicht im Archiv. Patient wurde erstellt."));
        const auto gets = server.requestsTo("GET", "/patientnum/" + number);
        const auto posts = server.requestsTo("POST", "/patient/" + number);
        QCOMPARE(gets.size(), 1);
        QCOMPARE(posts.size(), 1);
        QCOMPARE(posts[0].jsonObject().value("patnum").toInteger(), number.toLongLong());
        // One lookup and one creation, both under the short form. A request under the number as
        // written in the file would raise the count.
        QCOMPARE(server.requestCount(), 2);
    }

    void changesReturnedWithoutAutoUpdate()
    {
        writePatient(line("3101", "Roth"));
        serverHas({{"patnum", 123}, {"name", "Rot"}});
        // Without automatic update the caller gets the changes together with the old values and
        // the number, which is what it needs to ask the user. Nothing has been written yet.
        const bdt::SyncResult r = bdt::patient(false);
        QCOMPARE(r.kind, bdt::SyncResult::Kind::Confirm);
        QCOMPARE(compact(r.changes), QString(j("{'name':'Roth'}")));
        QCOMPARE(compact(r.old_values), QString(j("{'name':'Rot'}")));
        QCOMPARE(r.patnum, QString("123"));
        QCOMPARE(server.requestsTo("PATCH", "/patient/123").size(), 0);
    }

    void noChanges()
    {
        writePatient(line("3101", "Roth") + line("3110", "1"));
        serverHas({{"patnum", 123}, {"name", "Roth"}, {"gender", QString::fromUtf8("Männlich")}});
        const bdt::SyncResult r = bdt::patient(true);
        QCOMPARE(r.status, QString("Keine Änderungen an diesem Patienten gefunden"));
        // The single request is the lookup; equal records cause no write, not even an empty one.
        QCOMPARE(server.requestCount(), 1);
    }

    void patchFailureReportsServerText()
    {
        writePatient(line("3101", "Roth"));
        serverHas({{"patnum", 123}, {"name", "Rot"}});
        // The body of the refusal is plain text, and it reaches the user word for word behind the
        // fixed sentence.
        server.on("PATCH", "patient/123", Reply::text("Validierung fehlgeschlagen", 422));
        QCOMPARE(bdt::patient(true).status,
                 QString("Änderungen erkannt. Beim Update trat ein Fehler auf: Validierung fehlgeschlagen"));
    }

    void unknownPatientIsCreated_data()
    {
        QTest::addColumn<Reply>("answer");
        // Unknown means a 404 or a JSON answer without a patient number in it. An empty object, a
        // null number and an empty list all count as that.
        QTest::newRow("404") << Reply::error(404, "Not found");
        QTest::newRow("200 {}") << Reply::json(QJsonObject{});
        QTest::newRow("200 null patnum") << Reply::json(QJsonObject{{"patnum", QJsonValue::Null}});
        QTest::newRow("200 list") << Reply::json(QJsonArray{});
    }
    void unknownPatientIsCreated()
    {
        QFETCH(Reply, answer);
        writePatient(line("3101", "Roth") + line("3102", "Ida") + line("3619", "keine-adresse"));
        server.on("GET", "patientnum/123", answer);
        server.on("POST", "patient/123", Reply::json(QJsonObject{{"patnum", 123}}, 201));
        const bdt::SyncResult r = bdt::patient(true);
        QCOMPARE(r.status, QString("Patient nicht im Archiv. Patient wurde erstellt."));
        const auto posts = server.requestsTo("POST", "/patient/123");
        QCOMPARE(posts.size(), 1);
        // An address the check refuses goes over as null.
        QCOMPARE(compact(posts[0].jsonObject()), QString(j("{'mail':null,'name':'Roth','patnum':123,'prename':'Ida'}")));
    }

    void createFailure()
    {
        writePatient(line("3101", "Roth"));
        server.on("GET", "patientnum/123", Reply::error(404, "Not found"));
        server.on("POST", "patient/123", Reply::error(500, "kaputt"));
        // Unlike a failed PATCH, a failed creation is reported with a fixed text; the server's
        // "kaputt" does not appear in it.
        QCOMPARE(bdt::patient(true).status, QString("Patient nicht im Archiv. Beim Erstellen trat ein Netzwerkfehler auf."));
    }

    // Neither a server error nor a page that is not the server's JSON (a
    // proxy's HTML, an empty body) says the patient is unknown.
    void serverErrorCreatesNothing_data()
    {
        QTest::addColumn<Reply>("answer");
        QTest::addColumn<QString>("status");
        QTest::newRow("500") << Reply::error(500, "kaputt") << "Fehler beim Abgleich von Patient 123: HTTP 500";
        QTest::newRow("200 HTML") << Reply::raw("<html><body>Anmeldung</body></html>", "text/html")
                                  << "Fehler beim Abgleich von Patient 123: Unerwartete Antwort des Servers.";
        QTest::newRow("200 empty") << Reply::raw("", "application/json")
                                   << "Fehler beim Abgleich von Patient 123: Unerwartete Antwort des Servers.";
    }
    void serverErrorCreatesNothing()
    {
        QFETCH(Reply, answer);
        QFETCH(QString, status);
        writePatient(line("3101", "Roth"));
        server.on("GET", "patientnum/123", answer);
        const bdt::SyncResult r = bdt::patient(true);
        QCOMPARE(r.kind, bdt::SyncResult::Kind::Status);
        QCOMPARE(r.status, status);
        // Creating a record on the strength of a broken answer could double a patient, so no POST
        // may follow.
        QCOMPARE(server.requestsTo("POST", "/patient/123").size(), 0);
    }

    void expiredSessionTakesTheRoad()
    {
        writePatient(line("3101", "Roth"));
        // Stands in for the login: it stores a new token and reports Renewed, upon which the
        // refused request is sent once more.
        servcon::set_unauthorized_handler([this] {
            ++roadCalls;
            config::set_access_token("neu");
            return servcon::AuthResult::Renewed;
        });
        // The first request gets the 401 and the repeated one the record. The patient is found
        // unchanged, and the user sees nothing of the renewal.
        server.on("GET", "patientnum/123").sequence({Reply::error(401, "expired"),
                                                     Reply::json(QJsonObject{{"patnum", 123}, {"name", "Roth"}})});
        QCOMPARE(bdt::patient(true).status, QString("Keine Änderungen an diesem Patienten gefunden"));
        QCOMPARE(roadCalls, 1);
        QCOMPARE(server.requestsTo("GET", "/patientnum/123").last().bearerToken(), QString("neu"));

        // A session that stays refused creates nothing.
        server.on("GET", "patientnum/123", Reply::error(401, "expired"));
        // The handler goes on renewing, but the server refuses the new token as well. The 401 is
        // then reported as an error and not taken for an unknown patient.
        QCOMPARE(bdt::patient(true).status, QString("Fehler beim Abgleich von Patient 123: HTTP 401"));
        QCOMPARE(server.requestsTo("POST", "/patient/123").size(), 0);
    }

    void withoutPatientNumber_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::newRow("no 3000") << line("3101", "Roth");
        // The number becomes part of the request's path, so anything but digits is refused and
        // cannot lead to another address on the server.
        QTest::newRow("3000 not digits") << line("3000", "12/../3") + line("3101", "Roth");
        QTest::newRow("3000 empty") << line("3000", "") + line("3101", "Roth");
        // JSON numbers are usually held as doubles, exact up to 2^53, which has 16 digits. Any
        // number of 15 digits fits below that, so longer ones are refused rather than rounded to
        // another patient.
        QTest::newRow("3000 beyond exact JSON numbers") << line("3000", "1234567890123456") + line("3101", "Roth");
    }
    void withoutPatientNumber()
    {
        QFETCH(QByteArray, data);
        writeHandOver(data);
        QCOMPARE(bdt::patient(true).status, QString("Error - Keine Patientennummer übergeben."));
        QCOMPARE(server.requestCount(), 0);
    }

    void unreachableServer()
    {
        // Holding the port for the length of the test keeps other programs from taking it and
        // answering.
        const test::HeldPort closed; // nothing listens: a connection to it is refused
        QVERIFY(closed.port() > 0);
        config::update_config({{"base_url", QStringLiteral("http://127.0.0.1:%1/").arg(closed.port())}});
        writePatient(line("3101", "Roth"));
        StdoutCapture out;
        // An unreachable server gives Nothing and no status for the user; the reason goes to
        // standard output only, which is why the capture is set up before the call.
        QCOMPARE(bdt::patient(true).kind, bdt::SyncResult::Kind::Nothing);
        QVERIFY(out.text().startsWith("Fehler in bdtwatch.patient(): "));
    }
};

QTEST_MAIN(TestBdtwatch)
#include "test_bdtwatch.moc"
