// Changing mailboxes against private Dovecots: one with MOVE and UIDPLUS,
// one advertising neither (the fall-back road), one in the "/" layout.
#include "communication/mail/imap_client.h"
#include "communication/mail/mailbox.h"
#include "communication/mailops/imap_operations.h"
#include "core/clock.h"
#include "core/process/logging.h"
#include "tests/communication/mail/dovecot_fixture.h"
#include "tests/communication/mail/mail_fixtures.h"

#include <QJsonArray>
#include <QTest>

using namespace quendal;
using namespace quendal::mail;
using namespace quendal::test;
namespace fx = quendal::test::mail;

class TestImapOperations : public QObject {
    Q_OBJECT

    std::unique_ptr<Dovecot> full_, bare_, fs_;
    int folders_ = 0;

    Dovecot& server(bool bare) { return bare ? *bare_ : *full_; }

    // A fresh folder with messages "M1" … "Mn"; their UIDs in order.
    QStringList fill(Dovecot& d, const QString& folder, int n)
    {
        Dovecot::Session s(d.imap_port());
        s.run("CREATE \"" + folder.toUtf8() + "\"");
        for (int i = 1; i <= n; ++i)
            s.append(folder, fx::plain_message(QString("M%1").arg(i), "Text"));
        QStringList uids;
        const MailReply r = fetch_messages(d.account("none"), folder);
        for (const QJsonValue& v : r.list)
            uids.prepend(v.toObject().value("id").toString()); // newest first there
        return uids;
    }

    QStringList subjects(Dovecot& d, const QString& folder)
    {
        QStringList out;
        for (const QJsonValue& v : fetch_messages(d.account("none"), folder).list)
            out << v.toObject().value("subject").toString();
        out.sort();
        return out;
    }

    QStringList listed(Dovecot& d)
    {
        Dovecot::Session s(d.imap_port());
        return QString::fromUtf8(s.run("LIST \"\" \"*\"")).split("\r\n");
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (!Dovecot::available())
            QFAIL("dovecot-imapd fehlt (scripts/install-deps.sh) oder der Test läuft nicht als root");
        logging::set_stderr_enabled(false);
        full_ = std::make_unique<Dovecot>(Dovecot::Options{false, false, {}});
        bare_ = std::make_unique<Dovecot>(Dovecot::Options{false, false, "IMAP4rev1 LITERAL+ IDLE"});
        fs_ = std::make_unique<Dovecot>(Dovecot::Options{true, false, {}});
        QVERIFY2(full_->start(), qPrintable(full_->error()));
        QVERIFY2(bare_->start(), qPrintable(bare_->error()));
        QVERIFY2(fs_->start(), qPrintable(fs_->error()));
    }

    void capabilities()
    {
        ImapError err;
        auto full = get_imap_connection(full_->account("none"), 5000, nullptr, &err);
        auto bare = get_imap_connection(bare_->account("none"), 5000, nullptr, &err);
        QVERIFY(full && bare);
        QVERIFY(full->has_capability("MOVE") && full->has_capability("UIDPLUS"));
        QVERIFY(!bare->has_capability("MOVE") && !bare->has_capability("UIDPLUS"));
    }

    void delete_exactly_the_selection_data()
    {
        QTest::addColumn<bool>("bare");
        QTest::addColumn<QList<int>>("pick");
        QTest::addColumn<bool>("foreign_mark");
        QTest::newRow("in order") << false << QList<int>{1, 3} << false;
        QTest::newRow("reversed") << false << QList<int>{3, 1} << false;
        QTest::newRow("another session's mark stays") << false << QList<int>{3, 1} << true;
        QTest::newRow("no MOVE, no UIDPLUS") << true << QList<int>{3, 1} << false;
    }

    void delete_exactly_the_selection()
    {
        QFETCH(bool, bare);
        QFETCH(QList<int>, pick);
        QFETCH(bool, foreign_mark);
        Dovecot& d = server(bare);
        const QString folder = QString("Del%1").arg(++folders_);
        const QStringList uids = fill(d, folder, 5);
        QCOMPARE(uids.size(), 5);
        if (foreign_mark) {
            Dovecot::Session other(d.imap_port());
            other.run("SELECT " + folder.toUtf8());
            QVERIFY(other.run("UID STORE " + uids.at(4).toUtf8() + " +FLAGS (\\Deleted)").contains(" OK "));
        }
        QStringList chosen;
        for (int i : pick)
            chosen << uids.at(i);
        const ImapOpResult r = imap_delete(d.account("none"), folder, chosen);
        QVERIFY2(r.ok, qPrintable(r.error));
        QCOMPARE(r.done, QSet<QString>(chosen.begin(), chosen.end()));
        QCOMPARE(subjects(d, folder), (QStringList{"M1", "M3", "M5"}));
    }

    void move_messages_data()
    {
        QTest::addColumn<bool>("bare");
        QTest::newRow("UID MOVE") << false;
        QTest::newRow("copy and expunge") << true;
    }

    void move_messages()
    {
        QFETCH(bool, bare);
        Dovecot& d = server(bare);
        const QString folder = QString("Mv%1").arg(++folders_);
        const QString target = folder + "-Ziel";
        const QStringList uids = fill(d, folder, 3);
        fill(d, target, 0);
        const ImapOpResult r = imap_move(d.account("none"), folder, {uids.at(0), uids.at(2)}, target);
        QVERIFY2(r.ok, qPrintable(r.error));
        QCOMPARE(r.done.size(), 2);
        QCOMPARE(subjects(d, folder), QStringList{"M2"});
        QCOMPARE(subjects(d, target), (QStringList{"M1", "M3"}));

        const ImapOpResult missing = imap_move(d.account("none"), folder, {uids.at(1)}, "Gibt es nicht");
        QVERIFY(!missing.ok);
        QVERIFY(missing.done.isEmpty());
        QCOMPARE(subjects(d, folder), QStringList{"M2"});
    }

    void create_under_inbox_in_both_layouts()
    {
        QVERIFY(imap_create_folder(full_->account("none"), "INBOX", "Befunde", ".").ok);
        QVERIFY(listed(*full_).filter("\"INBOX.Befunde\"").size() == 1 || listed(*full_).filter(" INBOX.Befunde").size() == 1);
        const ImapOpResult fs = imap_create_folder(fs_->account("none"), "INBOX", "Befunde", "/");
        QVERIFY2(fs.ok, qPrintable(fs.error));
        QVERIFY(!listed(*fs_).filter("INBOX/Befunde").isEmpty());
    }

    void folder_name_with_quote_and_umlaut()
    {
        const QString name = "Akte \"Müller\"";
        QVERIFY(imap_create_folder(full_->account("none"), {}, name, ".").ok);
        const MailReply folders = list_folders(full_->account("none"));
        bool found = false;
        QString wire;
        for (const QJsonValue& v : folders.list)
            if (decode_mutf7(v.toObject().value("name").toString().toUtf8()) == name) {
                found = true;
                wire = v.toObject().value("name").toString();
            }
        QVERIFY2(found, qPrintable(listed(*full_).join('\n')));
        QVERIFY(imap_rename_folder(full_->account("none"), wire, "Akte Jürgen", ".").ok);
        QVERIFY(!listed(*full_).filter(QString::fromLatin1(encode_mutf7("Akte Jürgen"))).isEmpty());
        QVERIFY(imap_delete_folder(full_->account("none"), QString::fromLatin1(encode_mutf7("Akte Jürgen")), ".").ok);
        QVERIFY(listed(*full_).filter(QString::fromLatin1(encode_mutf7("Akte Jürgen"))).isEmpty());
    }

    void move_folder_and_targets()
    {
        fill(*full_, "Alt", 0);
        fill(*full_, "Archiv", 0);
        QString error;
        const QStringList targets = imap_move_targets(full_->account("none"), "Alt", ".", &error);
        QVERIFY(error.isEmpty());
        QVERIFY(targets.contains("Archiv"));
        QVERIFY(!targets.contains("Alt") && !targets.contains("INBOX"));
        QVERIFY(imap_move_folder(full_->account("none"), "Alt", "Archiv", ".").ok);
        QVERIFY(!listed(*full_).filter("Archiv.Alt").isEmpty());
    }

    void mark_folder()
    {
        const QString folder = QString("Mark%1").arg(++folders_);
        fill(*full_, folder, 3);
        ImapOpResult r = imap_mark_folder(full_->account("none"), folder, true);
        QVERIFY(r.ok);
        QCOMPARE(r.count, 3);
        r = imap_mark_folder(full_->account("none"), folder, true);
        QVERIFY(r.ok);
        QCOMPARE(r.count, 0); // "Keine ungelesenen E-Mails gefunden."
        r = imap_mark_folder(full_->account("none"), folder, false);
        QCOMPARE(r.count, 3);
    }

    void protected_names_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("delimiter");
        QTest::addColumn<bool>("kept");
        QTest::newRow("INBOX") << "INBOX" << "." << true;
        QTest::newRow("inbox any case") << "inbox" << "." << true;
        QTest::newRow("INBOX.Spam") << "INBOX.Spam" << "." << true;
        QTest::newRow("Spam-Archiv") << "Spam-Archiv" << "." << false;
        QTest::newRow("slash layout") << "Archiv/Sent Items" << "/" << true;
        QTest::newRow("Entwürfe encoded") << "Entw&APw-rfe" << "." << true;
        QTest::newRow("Befunde") << "INBOX.Befunde" << "." << false;
    }

    void protected_names()
    {
        QFETCH(QString, name);
        QFETCH(QString, delimiter);
        QFETCH(bool, kept);
        QCOMPARE(is_protected_folder(name, delimiter), kept);
        if (kept) {
            QVERIFY(!imap_rename_folder(full_->account("none"), name, "x", delimiter).ok);
            QVERIFY(!imap_delete_folder(full_->account("none"), name, delimiter).ok);
        }
    }
};

QTEST_GUILESS_MAIN(TestImapOperations)
#include "test_imap_operations.moc"
