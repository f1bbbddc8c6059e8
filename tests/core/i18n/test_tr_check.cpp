/*
 * Runs the catalogue checker as a child process on files in a temporary folder and compares its
 * exit code and messages. Each row of findings_data() pairs a source text with a catalogue, the
 * expected code and a fragment of the output; findings() writes both to disk and starts the
 * program. A catalogue that does not parse has its own test, since that message arrives on
 * standard error. The build has to define the program path and the fixture folder as macros, the
 * latter as a string literal because it is joined to the file names.
 */
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

// Runs the catalogue check over one small source file and catalogue.
class TestTrCheck : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void findings_data()
    {
        QTest::addColumn<QByteArray>("source");
        QTest::addColumn<QByteArray>("catalog");
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<QString>("output");

        // Shared by all rows but the last, which brings its own catalogue.
        QFile catalog_file(TR_CHECK_FIXTURES "/en.json");
        QVERIFY(catalog_file.open(QIODevice::ReadOnly));
        const QByteArray cat = catalog_file.readAll();

        QFile fixture(TR_CHECK_FIXTURES "/all_present.cpp");
        QVERIFY(fixture.open(QIODevice::ReadOnly));
        // The number is part of the check: adding a text to all_present.cpp or taking one out
        // changes it.
        QTest::newRow("all present") << fixture.readAll() << cat << 0 << "Katalog vollständig: 8 Texte";

        // The call stands on the second line of the source, hence "probe.cpp:2"; findings()
        // chooses the file name.
        QTest::newRow("untranslated text") << QByteArray("void f() {\n  auto x = quendal::tr(\"Benutzer:\");\n}\n")
                                           << cat << 1 << "probe.cpp:2: fehlt im englischen Katalog: \"Benutzer:\"";
        QTest::newRow("empty value counts as missing") << QByteArray("auto x = quendal::tr(\"Leer\");")
                                                       << cat << 1 << "fehlt im englischen Katalog: \"Leer\"";
        QTest::newRow("tr_noop text missing") << QByteArray("const char* k = tr_noop(\"Englisch\");")
                                              << cat << 1 << "fehlt im englischen Katalog: \"Englisch\"";
        QTest::newRow("disambiguation has its own key") << QByteArray("auto x = quendal::tr(\"Öffnen\", \"Datei\");")
                                                        << cat << 1 << "\"Öffnen\\u0004Datei\"";
        QTest::newRow("QObject::tr") << QByteArray("auto x = QObject::tr(\"Passwort:\");")
                                     << cat << 1 << "Qt-eigenes tr() (QObject)";
        // The object before the arrow is an expression and not a class name, so the finding says
        // "Element" where the row above names QObject.
        QTest::newRow("tr through the meta object") << QByteArray("auto x = metaObject()->tr(\"Passwort:\");")
                                                    << cat << 1 << "Qt-eigenes tr() (Element)";
        QTest::newRow("Qt macro") << QByteArray("static const char* k = QT_TR_NOOP(\"Passwort:\");")
                                  << cat << 1 << "QT_TR_NOOP umgeht den Katalog";
        QTest::newRow("translate with a fixed context")
            << QByteArray("auto x = QCoreApplication::translate(\"Kalvoria\", \"Passwort:\");") << cat << 1
            << "translate mit festem Kontext";
        // The text is translated, yet {0} is missing from the English value, so the argument would
        // never be shown.
        QTest::newRow("placeholder lost in translation")
            << QByteArray("auto x = quendal::tr(\"Datei {0} fehlt.\");")
            << QByteArray(R"({"Datei {0} fehlt.": "File is missing."})") << 1 << "Platzhalter der Übersetzung";
    }

    void findings()
    {
        QFETCH(QByteArray, source);
        QFETCH(QByteArray, catalog);
        QFETCH(int, exit_code);
        QFETCH(QString, output);

        QTemporaryDir dir;
        QFile src(dir.path() + "/src/probe.cpp");
        QVERIFY(QDir().mkpath(dir.path() + "/src"));
        QVERIFY(src.open(QIODevice::WriteOnly));
        src.write(source);
        // Closing writes out the buffered bytes; the child process would otherwise read an empty
        // or partial file.
        src.close();
        QFile cat(dir.path() + "/en.json");
        QVERIFY(cat.open(QIODevice::WriteOnly));
        cat.write(catalog);
        cat.close();

        QProcess p;
        p.start(TR_CHECK_PATH, {"--catalog", cat.fileName(), "--root", dir.path() + "/src", dir.path() + "/src"});
        // Also false when the program could not be started, so a wrong path fails here and not at
        // the output check.
        QVERIFY(p.waitForFinished(30000));
        const QString out = QString::fromUtf8(p.readAllStandardOutput());
        // Checked before the exit code so that a mismatch prints all that the program wrote.
        QVERIFY2(out.contains(output), qPrintable(out));
        QCOMPARE(p.exitCode(), exit_code);
    }

    void brokenCatalogueFails()
    {
        QTemporaryDir dir;
        QFile cat(dir.path() + "/en.json");
        QVERIFY(cat.open(QIODevice::WriteOnly));
        cat.write("{ \"Passwort:\": ");
        cat.close();
        QProcess p;
        p.start(TR_CHECK_PATH, {"--catalog", cat.fileName(), dir.path()});
        QVERIFY(p.waitForFinished(30000));
        QCOMPARE(p.exitCode(), 1);
        QVERIFY(QString::fromUtf8(p.readAllStandardError()).contains("kein JSON-Objekt"));
    }
};

QTEST_GUILESS_MAIN(TestTrCheck)
#include "test_tr_check.moc"
