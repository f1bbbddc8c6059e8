// The restore script built from a dump: the golden script of a realistic
// dump, the line rules one by one, and the same script whatever the pieces
// the dump arrives in.
#include "archive/legacyimport/restore_script.h"
#include "tests/archive/legacyimport/dump_fixture.h"

#include <QFile>
#include <QTest>

using quendal::legacy::RestoreScriptBuilder;

namespace {

// Feeds dumps to the script builder and compares the result byte for byte, since the script is
// what the database client will execute. The expected text has three parts: the opening settings
// in kHead, the lines kept from the dump, and the closing statements from tail(). The rule tests
// state just the middle part and add the other two, while the golden test compares a whole script
// with a stored file. The last test feeds the dump in pieces and takes build() on the whole dump
// as its measure.
const QByteArray kHead = "SET sql_mode = '';\nSET FOREIGN_KEY_CHECKS=0;\nSET autocommit=0;\nSET UNIQUE_CHECKS=0;\n";

// The COMMIT is needed because the head switches autocommit off. The tables are converted while
// the foreign key checks are still off, and the checks come back as the last step. The leading
// empty line and the order of the nine tables are part of the expected text.
QByteArray tail()
{
    QByteArray t = "\nCOMMIT;\n";
    for (const char* table : {"patient", "patfiles", "documents", "users", "user_groups", "communication", "forms",
                              "form_submissions", "form_tokens"})
        t += QByteArray("ALTER TABLE `") + table + "` CONVERT TO CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;\n";
    return t + "SET FOREIGN_KEY_CHECKS=1;\nSET UNIQUE_CHECKS=1;\n";
}

// Gives an empty array if the file can't be read; goldenScript checks for that, so a missing file
// is reported as such and not as a difference.
QByteArray golden()
{
    QFile f(qEnvironmentVariable("QUENDAL_SOURCE_DIR") + "/tests/archive/legacyimport/golden_restore.sql");
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class TestRestoreScript : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void goldenScript()
    {
        const QByteArray script = RestoreScriptBuilder::build(fixture::dump());
        // With the variable set, the script is written to the path it names. This happens before
        // the comparison, so the new text is there even when it differs from the stored one.
        if (qEnvironmentVariableIsSet("QUENDAL_WRITE_GOLDEN")) {
            QFile out(qEnvironmentVariable("QUENDAL_WRITE_GOLDEN"));
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(script);
        }
        const QByteArray expected = golden();
        QVERIFY(!expected.isEmpty());
        QCOMPARE(script, expected);
        // The stored PDF's bytes pass as they are, the left-out tables not at all.
        QVERIFY(script.contains(fixture::binary_pdf()));
        QVERIFY(!script.contains("audit_log") && !script.contains("`tasks`") && !script.contains("voicemails"));
        // The dump's closing lines restore settings from @OLD_ variables that its opening lines
        // saved. Those opening lines are dropped, so the closing ones have to go as well.
        QVERIFY(!script.contains("@OLD_"));
    }

    void lineRules_data()
    {
        QTest::addColumn<QByteArray>("dump");
        QTest::addColumn<QByteArray>("kept"); // between the header and the closing lines

        const QByteArray users = "-- Table structure for table `users`\n";
        // Both lines are of a kind that could matter inside a block, but without a table header
        // before them nothing is kept.
        QTest::newRow("nothing before the first block") << QByteArray("INSERT INTO `users` VALUES (1);\n/*!40101 SET NAMES utf8 */;\n")
                                                        << QByteArray();
        // The definition has no semicolon, so the comment has to end it; the comment itself is
        // dropped and the INSERT after it is kept.
        QTest::newRow("definition closed by the data comment")
            << users + "CREATE TABLE `users` (\n  `id` int\n)\n-- Dumping data for table `users`\nINSERT INTO `users` VALUES (1);\n"
            << QByteArray("CREATE TABLE `users` (\n  `id` int\n)\nINSERT INTO `users` VALUES (1);\n");
        // The semicolon ends the definition on its first line, so the following line that looks
        // like a column is no longer part of it and is dropped.
        QTest::newRow("one-line definition") << users + "CREATE TABLE `users` (`id` int);\n  `stray` int,\n"
                                             << QByteArray("CREATE TABLE `users` (`id` int);\n");
        // The closing comment ends the unfinished definition but not the block of users, which is
        // why the INSERT after it is still kept.
        QTest::newRow("definition closed by the end of the dump")
            << users + "CREATE TABLE `users` (\n  `id` int\n-- Dump completed on x\nINSERT INTO `users` VALUES (1);\n"
            << QByteArray("CREATE TABLE `users` (\n  `id` int\nINSERT INTO `users` VALUES (1);\n");
        // A value becomes NULL if everything between its quotes is a zero date, with or without a
        // zero time. One more digit at the end or a letter in front makes it ordinary text.
        QTest::newRow("zero dates") << users + "INSERT INTO `users` VALUES (1,'0000-00-00','0000-00-00 00:00:00','0000-00-001','x0000-00-00');\n"
                                    << QByteArray("INSERT INTO `users` VALUES (1,NULL,NULL,'0000-00-001','x0000-00-00');\n");
        // The VALUES line is kept although the statement began on the line before; the comment and
        // the SET are dropped.
        QTest::newRow("continued values") << users + "INSERT INTO `users`\nVALUES (1);\n-- a comment\nSET x=1;\n"
                                          << QByteArray("INSERT INTO `users`\nVALUES (1);\n");
        // Lock lines are dropped as statements, while the same words inside a value stay.
        QTest::newRow("locks") << users + "LOCK TABLES `users` WRITE;\nUNLOCK TABLES;\nINSERT INTO `users` VALUES (1,'LOCK TABLES');\n"
                               << QByteArray("INSERT INTO `users` VALUES (1,'LOCK TABLES');\n");
        // Both kinds of line are conditional comments, so the form alone does not decide: ALTER
        // TABLE stays and SET goes.
        QTest::newRow("a restored table last: the dump's closing lines")
            << users + "/*!40000 ALTER TABLE `users` DISABLE KEYS */;\nINSERT INTO `users` VALUES (1);\n"
                       "/*!40103 SET TIME_ZONE=@OLD_TIME_ZONE */;\n/*!40101 SET SQL_MODE=@OLD_SQL_MODE */;\n"
                       "-- Dump completed on 2024-05-31 10:00:00\n"
            << QByteArray("/*!40000 ALTER TABLE `users` DISABLE KEYS */;\nINSERT INTO `users` VALUES (1);\n");
        // The name with a hyphen is not accepted as a header, so the block of users goes on. Had
        // it opened a block of its own, the INSERT would be missing.
        QTest::newRow("a header without a plain name keeps the block")
            << users + "-- Table structure for table `a-b`\nINSERT INTO `users` VALUES (1);\n"
            << QByteArray("INSERT INTO `users` VALUES (1);\n");
        QTest::newRow("left-out table") << QByteArray("-- Table structure for table `tasks`\nDROP TABLE IF EXISTS `tasks`;\n"
                                                      "INSERT INTO `tasks` VALUES (1);\n")
                                        << QByteArray();
        // The missing newline is added, otherwise the closing statements would start on the same
        // line.
        QTest::newRow("last line without newline") << users + "INSERT INTO `users` VALUES (1);"
                                                   << QByteArray("INSERT INTO `users` VALUES (1);\n");
        // The definition has to end at the semicolon although a carriage return follows it; if it
        // stayed open, SELECT 1 would be kept too.
        QTest::newRow("carriage returns stay") << users + "DROP TABLE IF EXISTS `users`;\r\nCREATE TABLE `users` (\r\n  `id` int\r\n) ENGINE=InnoDB;\r\nSELECT 1;\r\n"
                                               << QByteArray("DROP TABLE IF EXISTS `users`;\r\nCREATE TABLE `users` (\r\n  `id` int\r\n) ENGINE=InnoDB;\r\n");
    }

    void lineRules()
    {
        QFETCH(QByteArray, dump);
        QFETCH(QByteArray, kept);
        // Where nothing is kept, the head and the closing statements still have to be there.
        QCOMPARE(RestoreScriptBuilder::build(dump), kHead + kept + tail());
    }

    // Zero dates at every position of long lines, among runs of zeros that
    // are no dates.
    void zeroDatesAtEveryOffset()
    {
        // Growing the padding from 0 to 79 moves each date through 80 positions, so a search that
        // works in blocks meets it at every place within a block of up to that size.
        for (int offset = 0; offset < 80; ++offset) {
            const QByteArray pad(offset, 'x');
            // The last padding stands outside the quotes: for offset 3 the line ends in
            // xxx'0000-00-00'); and has to become xxxNULL);. The quotes mark the value, whatever
            // precedes them.
            const QByteArray dump = "-- Table structure for table `users`\nINSERT INTO `users` VALUES ('" + pad
                                    + "',100000000,'0000-00-00','x0000-00-00','00000000','" + pad
                                    + "','0000-00-00 00:00:00'," + pad + "'0000-00-00');";
            const QByteArray kept = "INSERT INTO `users` VALUES ('" + pad + "',100000000,NULL,'x0000-00-00','00000000','" + pad
                                    + "',NULL," + pad + "NULL);\n";
            QCOMPARE(RestoreScriptBuilder::build(dump), kHead + kept + tail());
        }
    }

    // Pieces of any size give the same script; what is held back never
    // exceeds the longest line.
    void streamedInPieces_data()
    {
        QTest::addColumn<int>("piece");
        // Single bytes split every line, header and date; 7 gives uneven cuts, and 4096 puts many
        // short lines into one piece.
        QTest::newRow("1") << 1;
        QTest::newRow("7") << 7;
        QTest::newRow("4096") << 4096;
    }

    void streamedInPieces()
    {
        QFETCH(int, piece);
        const QByteArray dump = fixture::dump();
        RestoreScriptBuilder builder;
        QByteArray out;
        // mid() shortens the last piece to what is left, so no padding gets into the dump.
        for (qsizetype at = 0; at < dump.size(); at += piece)
            builder.feed(dump.mid(at, piece), out);
        // finish() has to follow the last piece: the builder may still hold back a line that had
        // no newline yet.
        builder.finish(out);
        QCOMPARE(out, RestoreScriptBuilder::build(dump));
        qsizetype longest = 0;
        for (const QByteArray& line : dump.split('\n'))
            longest = qMax(longest, line.size());
        // The bound is the longest line and not the size of the dump, so a large dump can pass
        // through without being held in memory as a whole.
        QVERIFY(builder.peak_pending() <= longest);
    }
};

// Works on byte arrays and files alone, so the test needs no display.
QTEST_GUILESS_MAIN(TestRestoreScript)
#include "test_restore_script.moc"
