/*
 * Drives the client update dialog, its progress rule and the start-up offer against a local fake
 * server, fake shell tools and throw-away app bundles. A typical slot builds a Platform and a
 * Release, hands them to the dialog inside a Decision, clicks the main button and then reads the
 * labels, the recorded message boxes, the exit and quit records and the update log. initTestCase
 * installs the process-wide hooks and paths once, and init empties the records before each data
 * row. Downloads and checks run on workers, so results are awaited through the event loop, and
 * cleanup lets the workers go idle before the next row changes shared state.
 */
#include "administration/update/update_check.h"
#include "administration/update/update_install.h"
#include "administration/update/update_platform.h"
#include "administration/update_ui/update_dialog.h"
#include "administration/update_ui/update_rules.h"
#include "administration/update_ui/update_ui_register.h"
#include "core/clock.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/process/logging.h"
#include "core/registry.h"
#include "core/registry_keys.h"
#include "core/session/config.h"
#include "core/shell/appearance.h"
#include "core/startup/startup.h"
#include "core/ui/dialogs.h"
#include "core/worker_keeper.h"
#include "tests/support/fakeserver.h"
#include "tests/support/stdout_capture.h"
#include "tools/sign_bundle/bundle_signer.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QSignalSpy>

#include <zip.h>

#include <thread>

using namespace quendal;
using namespace quendal::update;
using quendal::test::FakeServer;
using quendal::test::Reply;

namespace {

// Missing parent folders are created first. A failed QVERIFY marks the test as failed but returns
// from this helper only, so the calling slot still runs on.
void write(const QString& path, const QByteArray& data, bool exec = false)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
    f.close();
    // Qt keeps one hex digit per permission class, with 4 for read, 2 for write and 1 for execute.
    // 0x7700 is therefore rwx for owner and current user, 0x6600 the same without execute.
    f.setPermissions(exec ? QFile::Permissions(0x7700) : QFile::Permissions(0x6600));
}

// A missing file gives the same empty array as an empty one, which lets tests poll for a file that
// a process has yet to create.
QByteArray read(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The smallest bundle these tests need: a property list with the version and an executable whose
// name matches CFBundleExecutable. Calling it with another version makes the "old" or the "new"
// app.
void make_bundle(const QString& app, const QString& version)
{
    write(app + "/Contents/Info.plist",
          QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
                         "<key>CFBundleIdentifier</key><string>de.kalvoria.client</string>\n"
                         "<key>CFBundleShortVersionString</key><string>%1</string>\n"
                         "<key>CFBundleExecutable</key><string>Quendal</string>\n</dict></plist>\n")
              .arg(version)
              .toUtf8());
    write(app + "/Contents/MacOS/Quendal", "#!/bin/sh\n", true);
}

// The bundle folder zipped under its own name.
QByteArray zip_bundle(const QString& app)
{
    // The archive lies beside the bundle folder, not in it, so the directory walk below cannot
    // pick up the zip itself.
    const QString zip_path = app + ".zip";
    int err = 0;
    zip_t* z = zip_open(QFile::encodeName(zip_path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z)
        return {};
    // libzip neither copies these buffers nor reads them when they are added; it reads them in
    // zip_close. The arrays must live until then. Growing the list moves the QByteArray objects
    // but not their heap data, so pointers handed out earlier stay valid.
    QList<QByteArray> keep;
    QDirIterator it(app, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        keep.append(read(path));
        zip_source_t* s = zip_source_buffer(z, keep.last().constData(), zip_uint64_t(keep.last().size()), 0);
        // Entries get a fixed top folder plus the path inside the bundle, for example
        // "Quendal.app/Contents/MacOS/Quendal", whatever the source folder is called.
        const QString name = "Quendal.app/" + QDir(app).relativeFilePath(path);
        const zip_int64_t idx = zip_file_add(z, name.toUtf8().constData(), s, ZIP_FL_OVERWRITE);
        // For Unix entries the file mode sits in the upper 16 bits of the external attributes.
        // Octal 0100755 is 0x81ED and becomes 0x81ED0000. Without it the archive would not record
        // that the program is executable.
        const zip_uint32_t mode = QFileInfo(path).isExecutable() ? 0100755 : 0100644;
        zip_file_set_external_attributes(z, zip_uint64_t(idx), 0, ZIP_OPSYS_UNIX, mode << 16);
    }
    // The archive is written only here, so it can be read back only after this succeeds. Failure
    // gives an empty array, which the caller has to check.
    if (zip_close(z) != 0)
        return {};
    return read(zip_path);
}

// What the message hook saw and what it answers. The reply goes to questions only, and the default
// No means that a test which sets nothing declines the installation.
struct Answers {
    QList<msg::Request> asked;
    QMessageBox::StandardButton reply = QMessageBox::No;
    QStringList texts() const
    {
        QStringList out;
        for (const auto& r : asked)
            out << r.title + ": " + r.text;
        return out;
    }
};

// The mount time-out where it is not the case under test: room for a fake
// tool that a busy machine starts slowly.
constexpr int kToolRoom = 60000;

// Used both as the Decision's message and as the expected label text, so the "held back" row shows
// that the dialog passes the sentence on unchanged.
const QString kHeld = "Version 2.2.0 ist verfügbar und braucht den Praxis-Server ab Version 3.1 (installiert: 3.0.0). "
                      "Kalvoria wird aktualisiert, sobald der Server aktualisiert ist.";

// A window that will not close.
class Stubborn : public QWidget {
protected:
    // Ignoring the event makes QWidget::close() fail and leaves the window visible, which is the
    // state the "a window stays" row needs.
    void closeEvent(QCloseEvent* e) override { e->ignore(); }
};

} // namespace

// Qt Test runs init and cleanup around each data row, but the members live for the whole run.
// Whatever a row changes in them or in the global hooks has to be put back by init, cleanup or the
// slot itself.
class TestUpdateDialog : public QObject {
    Q_OBJECT

    QTemporaryDir home_;
    // Made once in initTestCase. The public half replaces the program's own keys, the private half
    // signs the test bundles, so both must come from the same pair.
    signing::KeyPair key_;
    FakeServer server_;
    Answers answers_;
    // Exit codes handed to the first Ending callback. Together with quits_ it tells an immediate
    // exit at start-up from an ordinary quit out of the running program.
    QList<int> exits_;
    int quits_ = 0;
    // Copy of the log taken inside the exit callback. It shows which lines were already written at
    // the moment the program would have ended.
    QString log_at_exit_;

    QString log_text() const { return QString::fromUtf8(read(log_path())); }

    // An offer with the remaining Decision fields at their defaults; cards() changes the result
    // for its held-back and required rows.
    Decision offered(const Release& rel, const QString& local = "2.1.0")
    {
        Decision d;
        d.offer = true;
        d.release = rel;
        d.local = local;
        return d;
    }

    // A release whose disk image (or zip) the fake server serves; the
    // package routes are replaced per test.
    Release release_with(const QString& kind, const QByteArray& body, bool is_signed)
    {
        Release r;
        r.version = "2.2.0";
        r.notes = "<b>x</b>";
        r.is_signed = is_signed;
        const QString path = kind == "zip" ? "Files/Quendal-2.2.0.zip" : "Files/Quendal-2.2.0.dmg";
        // init drops the routes, so this has to be called within the slot that uses the release.
        server_.on("GET", path, Reply::raw(body));
        // Digest and size are computed from the very body that is served, so the package
        // description and the download agree.
        Package p{server_.url(path), QString::fromLatin1(test::sha256Hex(body)), body.size()};
        (kind == "zip" ? r.zip : r.dmg) = p;
        return r;
    }

    // The platform with the running program inside a signed bundle (or in
    // a build tree) and the fake tools in `tools`.
    Platform test_platform(bool mac, bool bundle, const QString& root)
    {
        // Starts from the real platform and replaces only the fields that steer the tests. init
        // has cleared an earlier override, so nothing from the row before is copied along.
        Platform p = platform();
        p.tools = mac ? ToolSet::MacOS : ToolSet::Linux;
        // Folder permissions must not decide the outcome; each folder counts as writable.
        p.writable = [](const QString&) { return true; };
        // The default is a program outside a bundle. The file is not created, since only its path
        // matters; cards() expects "Läuft nicht als gebaute App" for it.
        p.executable = root + "/build/Quendal";
        if (bundle) {
            const QString app = root + "/Programme/Quendal.app";
            make_bundle(app, "2.1.0");
            // Signing comes after make_bundle because it works on the finished folder.
            signing::sign_bundle(app, key_.private_pem);
            p.executable = app + "/Contents/MacOS/Quendal";
        }
        // Only paths are set here. A tool exists only if the slot writes it with fake_tool, and
        // the "missing" row of diskImage depends on that.
        p.paths.hdiutil = root + "/tools/hdiutil";
        p.paths.open = root + "/tools/open";
        p.paths.bash = root + "/tools/bash";
        return p;
    }

    // The script starts through the real /bin/bash named in its first line, even where it stands
    // in for the bash tool itself.
    void fake_tool(const QString& path, const QByteArray& body) { write(path, "#!/bin/bash\n" + body, true); }

private Q_SLOTS:
    void initTestCase()
    {
        // Home, log and cache are moved into a temporary folder first, so that downloads and log
        // lines do not land in the home of whoever runs the test.
        qputenv("HOME", home_.path().toUtf8());
        qputenv("KALVORIA_UPDATE_LOG", QFile::encodeName(home_.filePath("logs/update.log")));
        qputenv("KALVORIA_UPDATE_CACHE", QFile::encodeName(home_.filePath("cache")));
        logging::set_stderr_enabled(false);
        // Pins the light theme, so that colours do not depend on the machine's setting.
        appearance::set_override(appearance::Theme::Light);
        key_ = signing::generate_key();
        set_public_keys_override(QStringList{key_.public_b64});
        set_wait_hook([](int) {});
        // The URLs below are taken from the server, so it has to be running before they are built.
        QVERIFY(server_.start());
        set_update_bases_override(QStringList{server_.url("quendal")});
        config::update_config({{"base_url", server_.baseUrl()}});
        // Answers in place of a user, so no box blocks the run. The reply is looked up when the
        // question comes, which lets a test change it between two clicks.
        msg::set_hook([this](const msg::Request& r) {
            answers_.asked << r;
            return r.kind == msg::Kind::Question ? answers_.reply : QMessageBox::Ok;
        });
        // Records the ending instead of carrying it out, since a real exit would end the test
        // program. The log is copied before the code is stored.
        set_ending_override(Ending{[this](int code) {
                                       log_at_exit_ = log_text();
                                       exits_ << code;
                                   },
                                   {},
                                   [this] { ++quits_; }});
    }

    void init()
    {
        answers_ = Answers();
        exits_.clear();
        quits_ = 0;
        log_at_exit_.clear();
        server_.resetRoutes();
        server_.clearLog();
        set_platform_override(std::nullopt);
        // Drops the short times set by single rows, such as the 300 for mounting, before they can
        // hit a later test.
        clear_interval_overrides();
        // The log is searched with contains(), so lines left by an earlier row would give false
        // matches.
        QFile::remove(log_path());
    }

    void cleanup()
    {
        // A worker that is still running would meet the next row's routes and platform. If the
        // wait fails, QVERIFY returns before the override is cleared, and init clears it instead.
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10)));
        set_platform_override(std::nullopt);
    }

    void cleanupTestCase() { appearance::set_override(std::nullopt); }

    void palette()
    {
        QCOMPARE(ColorScheme::from_appearance().bg_color, QStringLiteral("rgb(242, 242, 247)"));
        appearance::set_override(appearance::Theme::Dark);
        const ColorScheme dark = ColorScheme::from_appearance();
        // Light is restored before the comparisons, because a failing QCOMPARE leaves the slot at
        // once and would otherwise leave the later slots dark.
        appearance::set_override(appearance::Theme::Light);
        QCOMPARE(dark.bg_color, QStringLiteral("rgb(28, 28, 30)"));
        QCOMPARE(dark.progress_bg, QStringLiteral("rgb(28, 28, 30)"));
        QCOMPARE(dark.accent_color, QStringLiteral("rgb(120, 120, 125)"));
        QCOMPARE(ColorScheme::light().success_bg, QStringLiteral("rgba(52, 199, 89, 0.1)"));
    }

    // Which card a decision gets, as the dialog shows it.
    void cards_data()
    {
        // The name also steers the set-up in cards(): "zip" at the start serves a signed zip, "dmg
        // mac" picks the macOS tools, and "zip bundle" puts the running program into a bundle.
        QTest::addColumn<QString>("cas");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("badge");     // up-to-date card only
        QTest::addColumn<QString>("message");   // up-to-date card: its sentence; update card: the status
        QTest::addColumn<QString>("required");  // the bold line, empty for none
        QTest::addColumn<QString>("button");    // update card only
        QTest::addColumn<QString>("logged");    // a line of the update log, empty for none
        QTest::newRow("up to date") << "current" << "Ihre Software ist aktuell!" << "✓"
                                    << "Sie nutzen die neueste Version von Kalvoria" << "" << "" << "";
        QTest::newRow("held back, required")
            << "held" << "Update noch nicht möglich" << "i" << kHeld
            << "Ihr Praxis-Server erwartet Kalvoria ab Version 2.2.0. Bitte wenden Sie sich an Ihren Administrator." << "" << "";
        // Same release as in the Linux row below; only the tool set differs. With the macOS tools
        // the image can be opened, so this card has a button, while the other one only explains.
        QTest::newRow("disk image only (macOS)") << "dmg mac" << "Update verfügbar!" << "" << "Bereit zum Herunterladen" << ""
                                                 << "Update herunterladen"
                                                 << "Kein Austausch der App (Kein signiertes Update-Paket), DMG-Weg";
        QTest::newRow("disk image only (Linux)")
            << "dmg linux" << "Update noch nicht möglich" << "i"
            << "Version 2.2.0 ist verfügbar, kann hier aber nicht automatisch installiert werden (Kein signiertes Update-Paket)."
            << "" << "" << "Kein Austausch der App (Kein signiertes Update-Paket), DMG-Weg";
        // The zip is signed, but the program runs from a build tree, so there is no bundle to
        // replace and the reason in the text changes accordingly.
        QTest::newRow("signed zip, not in place")
            << "zip build" << "Update noch nicht möglich" << "i"
            << "Version 2.2.0 ist verfügbar, kann hier aber nicht automatisch installiert werden (Läuft nicht als gebaute App)."
            << "" << "" << "Kein Austausch der App (Läuft nicht als gebaute App), DMG-Weg";
        QTest::newRow("in place, required") << "zip bundle" << "Update verfügbar!" << ""
                                            << "Kalvoria wird danach neu gestartet"
                                            << "Ihr Praxis-Server setzt eine neuere Version voraus. Bitte jetzt aktualisieren."
                                            << "Installieren und neu starten" << "";
    }
    void cards()
    {
        QFETCH(QString, cas);
        QFETCH(QString, title);
        QFETCH(QString, badge);
        QFETCH(QString, message);
        QFETCH(QString, required);
        QFETCH(QString, button);
        QFETCH(QString, logged);
        QTemporaryDir root;
        set_platform_override(test_platform(cas == "dmg mac", cas == "zip bundle", root.path()));
        // The body is no real archive. No button is clicked here, so nothing downloads or unpacks
        // it.
        Release rel = release_with(cas.startsWith("zip") ? "zip" : "dmg", "paket", cas.startsWith("zip"));
        Decision d = offered(rel);
        // A fresh Decision without an offer or a release; only the installed version is filled in.
        if (cas == "current") {
            d = Decision();
            d.local = "2.1.0";
        } else if (cas == "held") {
            d.offer = false;
            d.message = kHeld;
        }
        // Both rows are required, yet they expect different bold lines: the held-back one names
        // the minimum version 2.2.0, the installable one asks for the update now.
        if (cas == "held" || cas == "zip bundle") {
            d.required = true;
            d.server.client_min = "2.2.0";
        }
        // With a Decision passed in, the card already stands when the constructor returns, so it
        // can be checked without an event loop. checkOnWorker covers the other case.
        UpdateCheck dialog(nullptr, d);
        QVERIFY(dialog.card_shown());
        QCOMPARE(dialog.title_label()->text(), title);
        QCOMPARE(dialog.required_label() ? dialog.required_label()->text() : QString(), required);
        // An empty button column stands for the message card, which has a badge and a sentence but
        // no main button. The update card has a button, a status line, a hidden bar and the notes.
        if (button.isEmpty()) {
            QVERIFY(!dialog.main_button());
            QCOMPARE(dialog.badge_label()->text(), badge);
            QCOMPARE(dialog.message_label()->text(), message);
        } else {
            QCOMPARE(dialog.main_button()->text(), button);
            QCOMPARE(dialog.status_label()->text(), message);
            QVERIFY(dialog.progress_bar()->isHidden());
            // Notes from the update server are shown as they are written.
            QCOMPARE(dialog.notes_label()->text(), QStringLiteral("<b>x</b>"));
            QCOMPARE(dialog.notes_label()->textFormat(), Qt::PlainText);
        }
        // Rows without an expected line also check that no refusal was logged.
        if (logged.isEmpty())
            QVERIFY(!log_text().contains("Kein Austausch"));
        else
            QVERIFY2(log_text().contains(logged), qPrintable(log_text()));
    }

    // The percentages of "Download läuft... <n>%" for a run of bar values.
    void progress_data()
    {
        QTest::addColumn<QList<qint64>>("bytes"); // values in bytes, as the download reports them
        QTest::addColumn<qint64>("total");
        QTest::addColumn<QList<int>>("shown");
        const qint64 k = 1024;
        // The values are 0, 1, 4, 5, 5, 10, 50, 98, 99 and 100 percent of 1000 KiB. 4 is shown,
        // both 5s are not because they lie only one further, and 10 is. 99 and 100 are shown
        // although each is just one step on.
        QTest::newRow("steps of five, then 99 and 100")
            << QList<qint64>{0, 10 * k, 40 * k, 50 * k, 51 * k, 100 * k, 500 * k, 989 * k, 990 * k, 1000 * k} << 1000 * k
            << QList<int>{4, 10, 50, 98, 99, 100};
        // A total of 0 stands for an unknown size: no percentage may come out, and there must be
        // no division by it.
        QTest::newRow("unknown size") << QList<qint64>{0, 500 * k, 1000 * k} << qint64(0) << QList<int>{};
        const qint64 gib = 1024 * 1024 * k;
        // The byte counts leave the 32-bit range here. 1 of 6 GiB is 16.67 percent and is cut to
        // 16, not rounded to 17.
        QTest::newRow("beyond 2 GiB") << QList<qint64>{gib, 3 * gib, 6 * gib} << 6 * gib << QList<int>{16, 50, 100};
        // Even in KiB the product gets too large for 32 bits: 39 GiB are 40894464 KiB, and times
        // 100 that is 4089446400, above 2147483647. 39 of 40 is 97.5 percent, cut to 97.
        QTest::newRow("beyond 20 GiB") << QList<qint64>{20 * gib, 39 * gib, 40 * gib} << 40 * gib << QList<int>{50, 97, 100};
    }
    void progress()
    {
        QFETCH(QList<qint64>, bytes);
        QFETCH(qint64, total);
        QFETCH(QList<int>, shown);
        // One rule object serves the whole run, because it decides by what it has reported before.
        // A new one per value would lose the steps.
        ProgressRule rule;
        QList<int> got;
        for (qint64 b : bytes)
            if (const auto p = rule.next(kib(b), kib(total)))
                got << *p;
        QCOMPARE(got, shown);
    }

    // Three failed attempts: the bar goes, the button offers another try and
    // the box names the engine's message; the next click downloads.
    void failedDownloadTriedAgain()
    {
        QTemporaryDir root;
        set_platform_override(test_platform(true, false, root.path()));
        Release rel;
        rel.version = "2.2.0";
        // The digest and the size of 10 bytes belong to the text "disk image", the body of the
        // fourth reply.
        rel.dmg = Package{server_.url("Files/Quendal-2.2.0.dmg"), QString::fromLatin1(test::sha256Hex("disk image")), 10};
        // The first click uses up the three errors, the second click gets the fourth reply. That
        // makes the four requests counted at the end.
        server_.on("GET", "Files/Quendal-2.2.0.dmg")
            .sequence({Reply::error(500, "x"), Reply::error(500, "x"), Reply::error(500, "x"), Reply::raw("disk image")});
        UpdateCheck dialog(nullptr, offered(rel));
        dialog.main_button()->click();
        // These states are read right after the click, before the event loop can deliver anything
        // from the worker. The click itself must set them.
        QCOMPARE(dialog.main_button()->text(), QStringLiteral("Wird heruntergeladen..."));
        QVERIFY(!dialog.main_button()->isEnabled());
        QVERIFY(!dialog.progress_bar()->isHidden());
        QTRY_COMPARE(dialog.main_button()->text(), QStringLiteral("Erneut versuchen"));
        QVERIFY(dialog.main_button()->isEnabled());
        QVERIFY(dialog.progress_bar()->isHidden());
        QCOMPARE(dialog.progress_bar()->value(), 0);
        QCOMPARE(dialog.status_label()->text(), QStringLiteral("✗ Update fehlgeschlagen"));
        QCOMPARE(answers_.texts(),
                 QStringList{"Update-Fehler: Das Update konnte nicht installiert werden:\n\nDownload fehlgeschlagen nach 3 "
                             "Versuchen (HTTP 500).\n\nKalvoria bleibt unverändert. Bitte versuchen Sie es später erneut."});
        QVERIFY(log_text().contains("Update fehlgeschlagen: Download fehlgeschlagen nach 3 Versuchen (HTTP 500)."));

        // Declining keeps the disk-image tools out of this test; none of them has been created
        // here.
        answers_.reply = QMessageBox::No; // the installation question
        dialog.main_button()->click();
        QTRY_COMPARE(dialog.main_button()->text(), QStringLiteral("✓ Bereit"));
        QVERIFY(!dialog.main_button()->isEnabled());
        QCOMPARE(read(home_.filePath("Downloads/Quendal-2.2.0.dmg")), QByteArray("disk image"));
        // The failure box from the first click and the installation question from the second.
        QCOMPARE(answers_.asked.size(), 2);
        QCOMPARE(answers_.asked.last().title, QStringLiteral("Update Installation"));
        QCOMPARE(dialog.result(), int(QDialog::Rejected)); // declined: the dialog closed
        QCOMPARE(server_.requestsTo("GET", "/Files/Quendal-2.2.0.dmg").size(), 4);
    }

    // "Später", Ctrl+W or closing while the download runs: the engine stops,
    // nothing stays half-written and no report reaches the dialog.
    void closedDuringDownload_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("Später") << "later";
        QTest::newRow("Ctrl+W") << "key";
        QTest::newRow("closed") << "close";
    }
    void closedDuringDownload()
    {
        QFETCH(QString, how);
        QTemporaryDir root;
        set_platform_override(test_platform(true, false, root.path()));
        const qint64 n = 4 * 1024 * 1024;
        Release rel;
        rel.version = "2.2.0";
        // The reply stops after 600 KiB of 4 MiB. The download is thus certainly unfinished when
        // the dialog closes, and the partial file is there to be removed.
        server_.on("GET", "Files/Quendal-2.2.0.dmg", Reply::generated(n).stallingAfter(600 * 1024, 20000));
        rel.dmg = Package{server_.url("Files/Quendal-2.2.0.dmg"), QString::fromLatin1(test::generatedSha256(n)), n};
        // The dialog is still read after it has closed, so the test keeps it on the heap and
        // deletes it at the end.
        auto* dialog = new UpdateCheck(nullptr, offered(rel));
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        dialog->main_button()->click();
        // A bar above zero means that data has arrived; only then is the partial file expected.
        // The bar counts in KiB, so its maximum is 4096 for these 4 MiB.
        QTRY_VERIFY(dialog->progress_bar()->value() > 0);
        QCOMPARE(dialog->progress_bar()->maximum(), int(n / 1024));
        const QString part = home_.filePath("Downloads/Quendal-2.2.0.dmg.part");
        QVERIFY(QFile::exists(part));
        if (how == "later")
            dialog->later_button()->click();
        else if (how == "key")
            QTest::keyClick(dialog, Qt::Key_W, Qt::ControlModifier);
        else
            dialog->close();
        QVERIFY(!dialog->isVisible());
        // The dialog lets go of its worker at once, but the thread may need a moment longer to
        // stop. WorkerKeeper still knows it, so the file is checked only after it is idle.
        QVERIFY(!dialog->worker());
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
        // Delivers reports that the worker may have queued before it stopped. Without this, the
        // missing box below would prove little.
        QCoreApplication::processEvents();
        QVERIFY(!QFile::exists(part));
        QVERIFY(answers_.asked.isEmpty());
        // A reported failure would have enabled the button again for another try, as
        // failedDownloadTriedAgain shows.
        QVERIFY(!dialog->main_button()->isEnabled()); // no failure reached the card
        delete dialog;
    }

    // The in-place road: the question, the helper, the ending.
    void installInPlace_data()
    {
        QTest::addColumn<QString>("cas");
        QTest::newRow("declined") << "no";
        QTest::newRow("at start-up") << "startup";
        QTest::newRow("from the menu, a window stays") << "stubborn";
        QTest::newRow("from the menu, none left") << "menu";
    }
    void installInPlace()
    {
        QFETCH(QString, cas);
        QTemporaryDir root;
        // Linux tools on purpose: replacing the bundle needs none of the macOS disk-image tools,
        // only a running program inside a bundle.
        Platform p = test_platform(false, true, root.path());
        const QString helper_args = root.filePath("helper-args");
        // Written whole, then moved: the test may look while printf writes.
        fake_tool(p.paths.bash, "printf '%s\\n' \"$@\" > '" + helper_args.toUtf8() + ".part' && mv '"
                                    + helper_args.toUtf8() + ".part' '" + helper_args.toUtf8() + "'\n");
        set_platform_override(p);
        const QString src = root.filePath("neu/Quendal.app");
        make_bundle(src, "2.2.0");
        // An empty string means that signing worked. The bundle is signed before it is zipped, so
        // the archive carries the signed state.
        QCOMPARE(signing::sign_bundle(src, key_.private_pem), QString());
        const QByteArray zip = zip_bundle(src);
        QVERIFY(!zip.isEmpty());
        Release rel = release_with("zip", zip, true);
        // Both windows exist in all rows but are shown only in their own, so the other rows have
        // no further visible window besides the dialog.
        Stubborn stubborn;
        QWidget other;
        if (cas == "stubborn")
            stubborn.show();
        if (cas == "menu")
            other.show();

        UpdateCheck dialog(nullptr, offered(rel), cas == "startup");
        QCOMPARE(dialog.main_button()->text(), QStringLiteral("Installieren und neu starten"));
        dialog.show();
        answers_.reply = cas == "no" ? QMessageBox::No : QMessageBox::Yes;
        dialog.main_button()->click();
        QTRY_VERIFY(!answers_.asked.isEmpty());
        // Copied because the "stubborn" row adds a second box later.
        const msg::Request q = answers_.asked.first();
        QCOMPARE(q.title, QStringLiteral("Update installieren"));
        QCOMPARE(q.text, QStringLiteral("Kalvoria 2.2.0 ist bereit.\n\nKalvoria wird jetzt beendet, aktualisiert und neu "
                                        "gestartet. Bitte speichern Sie vorher offene Eingaben.\n\nJetzt installieren?"));
        QCOMPARE(q.default_button, QMessageBox::Yes);
        QCOMPARE(dialog.main_button()->text(), QStringLiteral("✓ Bereit"));
        QVERIFY(log_text().contains("Update 2.2.0 geprüft: "));
        if (cas == "no") {
            QCOMPARE(dialog.status_label()->text(), QStringLiteral("Das Update wird beim nächsten Start erneut angeboten."));
            QVERIFY(dialog.isVisible());
            // Gives a helper that was started by mistake time to write its file; checking at once
            // could miss it.
            QTest::qWait(100);
            QVERIFY(!QFile::exists(helper_args));
            QVERIFY(exits_.isEmpty() && quits_ == 0);
            return;
        }
        // The helper got the staged bundle, the running one and the version.
        // The shell makes the file before it writes the lines into it.
        const auto helper_lines = [&] { return QString::fromUtf8(read(helper_args)).split('\n', Qt::SkipEmptyParts); };
        // The fake writes one argument per line, and the indexes up to 4 are read below, so at
        // least five lines are needed.
        QTRY_VERIFY(helper_lines().size() >= 5);
        const QStringList args = helper_lines();
        QVERIFY(args.at(2).startsWith(home_.filePath("cache/neu-")) && args.at(2).endsWith("/Quendal.app"));
        QCOMPARE(args.at(3), root.filePath("Programme/Quendal.app"));
        QCOMPARE(args.at(4), QStringLiteral("2.1.0"));
        QVERIFY(!dialog.isVisible());
        if (cas == "startup") {
            QCOMPARE(exits_, QList<int>{0});
            // Checked on the copy made during the exit, which shows that the line was logged
            // before the program ended and not after.
            QVERIFY(log_at_exit_.contains("Kalvoria wird für das Update beendet (Start)"));
            QCOMPARE(quits_, 0);
        } else if (cas == "stubborn") {
            QVERIFY(stubborn.isVisible());
            // One window refused to close, so the program goes on running. The helper has already
            // been started, and the user is told that the update waits for the end.
            QCOMPARE(answers_.texts().last(), QStringLiteral("Update: Das Update wird installiert, sobald Kalvoria beendet wird."));
            QVERIFY(exits_.isEmpty() && quits_ == 0);
        } else {
            QVERIFY(!other.isVisible());
            QCOMPARE(quits_, 1);
            QVERIFY(exits_.isEmpty());
            // The line break matters: at start-up the same sentence goes on with "(Start)", so
            // this matches only the ending from the menu.
            QVERIFY(log_text().contains("Kalvoria wird für das Update beendet\n"));
        }
    }

    // The disk-image road with fake tools.
    void diskImage_data()
    {
        QTest::addColumn<QByteArray>("hdiutil"); // the fake's body; empty: no tool
        QTest::addColumn<QString>("error");      // the "Update Fehler" box, empty when it opened
        QTest::addColumn<int>("mount_timeout");  // short only where the time-out is the case
        // The mount point is the last tab-separated field of the second line. It has a blank
        // inside and two behind it; diskImage expects "/Volumes/Kalvoria 2", so the outer blanks
        // go and the inner one stays.
        QTest::newRow("mounted") << QByteArray("printf '/dev/disk4\\tGUID_partition_scheme\\t\\n/dev/disk4s1\\tApple_HFS\\t"
                                               "/Volumes/Kalvoria 2  \\n'\n")
                                 << "" << kToolRoom;
        // Here C++ puts a real tab into the script, while the row above leaves the \t for the
        // shell's printf to turn into one.
        QTest::newRow("no mount point") << QByteArray("echo '/dev/disk4\tGUID_partition_scheme'\n")
                                        << "Konnte den Mount-Punkt nicht finden." << kToolRoom;
        // The text goes to the error output and the exit code is 1; the box must repeat that
        // output below its own first line.
        QTest::newRow("refused") << QByteArray("echo 'hdiutil: attach failed - Kein einhängbares Dateisystem' >&2\nexit 1\n")
                                 << "Fehler beim Mounten des DMG:\nhdiutil: attach failed - Kein einhängbares Dateisystem"
                                 << kToolRoom;
        // exec replaces the shell by sleep, so ending the tool's process ends the sleep too and
        // leaves no child behind. The 300 runs out long before the 20 seconds.
        QTest::newRow("hangs") << QByteArray("exec sleep 20\n") << "Timeout beim Mounten des DMG." << 300;
        QTest::newRow("missing") << QByteArray() << "Der Befehl 'hdiutil' wurde nicht gefunden." << kToolRoom;
    }
    void diskImage()
    {
        QFETCH(QByteArray, hdiutil);
        QFETCH(QString, error);
        QFETCH(int, mount_timeout);
        QTemporaryDir root;
        Platform p = test_platform(true, false, root.path());
        // The fake ends with code 9 unless its first argument is "attach", so a wrong call cannot
        // pass as a mount. In the "missing" row no script is written at all.
        if (!hdiutil.isEmpty())
            fake_tool(p.paths.hdiutil, "[ \"$1\" = attach ] || exit 9\n" + hdiutil);
        const QString opened = root.filePath("opened");
        fake_tool(p.paths.open, "printf '%s' \"$1\" > '" + opened.toUtf8() + "'\n");
        set_platform_override(p);
        set_interval_override("update.MOUNT_TIMEOUT", mount_timeout);
        Release rel = release_with("dmg", "image", false);
        UpdateCheck dialog(nullptr, offered(rel));
        dialog.show();
        answers_.reply = QMessageBox::Yes;
        dialog.main_button()->click();
        // Three ways to be done: question plus error box, an exit or a quit. The limit lies 10
        // seconds above the mount time-out, so that the tool's time-out is reported before the
        // test gives up.
        QTRY_VERIFY_WITH_TIMEOUT(answers_.asked.size() == 2 || !exits_.isEmpty() || quits_ > 0, kToolRoom + 10000);
        const msg::Request q = answers_.asked.first();
        QCOMPARE(q.title + ": " + q.text, QStringLiteral("Update Installation: Um das Update zu installieren, muss Kalvoria "
                                                          "geschlossen werden.\n\nWollen Sie Kalvoria jetzt schließen und das "
                                                          "Update installieren?"));
        if (error.isEmpty()) {
            QCOMPARE(read(opened), QByteArray("/Volumes/Kalvoria 2"));
            QCOMPARE(quits_, 1);
            QCOMPARE(answers_.asked.size(), 1);
        } else {
            QCOMPARE(answers_.asked.last().title, QStringLiteral("Update Fehler"));
            QCOMPARE(answers_.asked.last().text, error);
            QCOMPARE(answers_.asked.last().kind, msg::Kind::Critical);
            // After a failed mount the open tool must not have run, and the program must stay
            // open.
            QVERIFY(!QFile::exists(opened));
            QCOMPARE(quits_, 0);
        }
    }

    // Without a decision the header stands at once and the card follows
    // from the worker; the wait cursor shows meanwhile.
    void checkOnWorker()
    {
        // The delay keeps the worker busy, so that the state without a card and the wait cursor
        // can be seen at all.
        server_.on("GET", "client-update",
                   Reply::json(QJsonObject{{"server_version", "3.0.0"}, {"channel", "stable"}}).withDelay(300));
        // The JSON description is refused, which leaves version.txt to name the release.
        server_.on("GET", "quendal/Updates/client.json", Reply::error(404, "x"));
        server_.on("GET", "quendal/Updates/version.txt", Reply::text("1.0.0\n"));
        UpdateCheck dialog;
        QVERIFY(!dialog.card_shown());
        QVERIFY(QApplication::overrideCursor());
        QCOMPARE(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
        // The spy may come after the constructor: the worker's result reaches the dialog only
        // through the event loop, which first runs in ready.wait.
        QSignalSpy ready(&dialog, &UpdateCheck::card_ready);
        QVERIFY(ready.wait(5000));
        QVERIFY(!QApplication::overrideCursor());
        QCOMPARE(dialog.title_label()->text(), QStringLiteral("Ihre Software ist aktuell!"));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Kalvoria Update"));
        QCOMPARE(dialog.width(), 650);
    }

    // The start-up: a release that comes too late is dropped; an offered
    // one prints its line and opens the dialog at start-up only where this
    // system can install it (a disk image needs the macOS tools); a required
    // update that is held back is shown too.
    void startupOffer_data()
    {
        QTest::addColumn<int>("fetch_ms");
        QTest::addColumn<bool>("mac");
        QTest::addColumn<QString>("client_max");
        QTest::addColumn<QString>("line");
        // The fetch takes 600 ms while the start waits only 100, so the release arrives too late
        // and neither a line nor a dialog may appear.
        QTest::newRow("too slow") << 600 << true << "" << "";
        QTest::newRow("offered, installable") << 0 << true << "" << "Update: 2.2.0 (erforderlich: ja)\n";
        QTest::newRow("offered, not installable here") << 0 << false << "" << "";
        // The allowed maximum 2.1.5 lies below the offered 2.2.0, which holds the update back,
        // while the minimum 9.0 makes it required. It is shown although this system could not
        // install it.
        QTest::newRow("required, held back") << 0 << false << "2.1.5" << "Update: 2.2.0 (erforderlich: ja)\n";
    }
    void startupOffer()
    {
        QFETCH(int, fetch_ms);
        QFETCH(bool, mac);
        QFETCH(QString, client_max);
        QFETCH(QString, line);
        register_update_ui();
        QTemporaryDir root;
        set_platform_override(test_platform(mac, false, root.path()));
        // The minimum of 9.0 is the same in all rows, which is why each printed line says
        // "erforderlich: ja". An empty client_max column is sent as JSON null, not as an empty
        // string.
        server_.on("GET", "client-update",
                   Reply::json(QJsonObject{{"server_version", "3.0.0"},
                                           {"client_min", "9.0"},
                                           {"client_max", client_max.isEmpty() ? QJsonValue() : QJsonValue(client_max)},
                                           {"channel", "stable"}}));
        set_interval_override("startup.update_wait", 100);
        QList<UpdateCheck*> shown;
        // Takes the place of running the dialog modally and closes it as declined. Only update
        // dialogs that know they run at start-up and already have a card are noted; the pointers
        // are later counted, not followed.
        dialogs::set_modal_hook([&shown](QDialog* d) {
            if (auto* u = qobject_cast<UpdateCheck*>(d); u && u->at_startup() && u->card_shown())
                shown << u;
            return int(QDialog::Rejected);
        });
        StartupSteps steps;
        // fetch_ms is captured by value, so a fetch that outlasts the wait does not reach back
        // into this slot's variables.
        steps.fetch_release = [fetch_ms]() -> std::optional<QJsonObject> {
            std::this_thread::sleep_for(std::chrono::milliseconds(fetch_ms));
            Release r;
            r.version = "2.2.0";
            r.dmg = Package{"http://127.0.0.1:9/Files/q.dmg", {}, 0};
            return r.to_json();
        };
        // Goes through the service that register_update_ui put into the registry, so the
        // registration is tested too. The Offer type must match the registered one for the lookup
        // to succeed.
        steps.offer_update = [](const QJsonObject& release) {
            using Offer = std::function<void(const QJsonObject&)>;
            (*Registry::instance().service<Offer>(keys::service::kStartupUpdateOffer))(release);
        };
        steps.discover = [this] { return QStringList{server_.baseUrl()}; };
        bool logged_in = false;
        // Returning false ends the start after the login step, and run() then gives 0. The flag
        // shows that the start got this far.
        steps.login = [&logged_in] {
            logged_in = true;
            return false;
        };
        StdoutCapture out;
        int code = -1;
        {
            // The extra scope destroys Startup before the captured output is read.
            Startup startup(qApp, steps);
            code = startup.run();
        }
        const QString printed = QString::fromUtf8(out.text());
        // The hook refers to the local list. It is removed before the first comparison, because a
        // failing one would leave the slot with the hook still set.
        dialogs::set_modal_hook({});
        QCOMPARE(code, 0);
        QVERIFY(logged_in); // a required update does not stop the start
        if (line.isEmpty()) {
            QVERIFY(shown.isEmpty());
            QVERIFY(!printed.contains("Update:"));
            if (fetch_ms == 0)
                QVERIFY2(log_text().contains("Update 2.2.0 beim Start nicht angeboten"), qPrintable(log_text()));
        } else {
            QCOMPARE(shown.size(), 1);
            QVERIFY2(printed.contains(line), qPrintable(printed));
        }
    }
};

// Builds a main with a QApplication, which the widgets need. The moc output is included below
// because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestUpdateDialog)
#include "test_update_dialog.moc"
