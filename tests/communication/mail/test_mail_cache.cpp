// Fernet against python3-cryptography, and the encrypted mail cache.
#include "communication/mail/fernet.h"
#include "communication/mail/mail_cache.h"
#include "core/session/secret_store.h"

#include <QTest>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

using namespace quendal;
using namespace quendal::mail;

namespace {

// Runs the script under python3 with input on stdin and returns its stdout, trimmed at both ends,
// so a payload that starts or ends in whitespace would come back shorter. A nonzero exit code only
// logs stderr; the test then fails on the output it compares.
QByteArray python(const QString& script, const QByteArray& input)
{
    QProcess p;
    p.start("python3", {"-c", script});
    p.waitForStarted();
    p.write(input);
    // The scripts read stdin to its end; with the channel left open they would wait until the 30
    // seconds run out.
    p.closeWriteChannel();
    p.waitForFinished(30000);
    if (p.exitCode() != 0)
        qWarning() << p.readAllStandardError();
    return p.readAllStandardOutput().trimmed();
}

// Ids count down from n to 1 while the subject number counts up from 0, so position and content
// can be told apart: entries(6000) starts with id "6000" and "Befund Nr. 0". The "message" field
// is there for the test that it is left out of the file.
QJsonArray entries(int n)
{
    QJsonArray out;
    for (int i = 0; i < n; ++i)
        out.append(QJsonObject{{"id", QString::number(n - i)},
                               {"subject", QString("Befund Nr. %1 für Frau Köhler").arg(i)},
                               {"body", QJsonObject{{"type", "text"}, {"content", "Grüße"}}},
                               {"message", "parsed, never stored"}});
    return out;
}

// A keyring that answers (the real one is test_mail_cache_keyring).
class FakeKeyring : public MemorySecretStore {
public:
    // The backend name is all that sets this store apart from MemorySecretStore. With the plain
    // memory store the tests expect a ".key" file, with this one they expect none.
    QString backend() const override { return "fake-keyring"; }
};

// A missing or unreadable ".key" gives an empty array, so callers fail on its size or validity.
QByteArray key_file(const MailCache& cache)
{
    QFile f(cache.dir() + "/.key");
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A store that is present but answers every read and write with Unavailable. It counts the writes,
// so a test can tell a key that was not offered from one that was offered and refused.
class DeadStore : public SecretStore {
public:
    SecretResult get(const QString&, const QString&) override { return {SecretResult::Status::Unavailable, {}, "weg"}; }
    SecretResult set(const QString&, const QString&, const QString&) override
    {
        ++sets;
        return {SecretResult::Status::Unavailable, {}, "weg"};
    }
    SecretResult remove(const QString&, const QString&) override { return {}; }
    QString backend() const override { return "dead"; }
    int sets = 0;
};

} // namespace

class TestMailCache : public QObject {
    Q_OBJECT

    std::shared_ptr<MemorySecretStore> store_;
    // Shared by all test functions of the run, so files outlive the function that made them. Each
    // test takes a subfolder of its own; reusing a name would mix keys and cache files.
    QTemporaryDir tmp_;

private Q_SLOTS:
    // QTest calls this before every test function and every data row, so no key stored by one test
    // reaches the next. The pointer is kept to let a test look into the store the cache was given.
    void init()
    {
        store_ = std::make_shared<MemorySecretStore>();
        set_secret_store(store_);
    }
    // Also runs after a failed test, so a fake or dead store does not stay installed.
    void cleanup() { set_secret_store(nullptr); }

    void fernet_reads_python_tokens()
    {
        const QByteArray key = Fernet::generate_key();
        // 32 key bytes in base64: ten full groups of three give 40 characters, the two bytes left
        // over give three more and one "=".
        QCOMPARE(key.size(), 44);
        // Key and message share stdin, split at the first newline. The base64 key holds none, so
        // the cut always falls behind it.
        const QByteArray token = python("import sys\nfrom cryptography.fernet import Fernet\n"
                                        "k, m = sys.stdin.buffer.read().split(b'\\n', 1)\n"
                                        "print(Fernet(k).encrypt(m).decode())",
                                        key + "\n" + QString("Grüße, Befund").toUtf8());
        QVERIFY(!token.isEmpty());
        const auto plain = Fernet(key).decrypt(token);
        QVERIFY(plain);
        QCOMPARE(QString::fromUtf8(*plain), QString("Grüße, Befund"));
    }

    void python_reads_our_tokens()
    {
        const QByteArray key = Fernet::generate_key();
        // 5004 bytes fill 312 AES blocks of 16 and 12 bytes of another, so both many blocks and
        // the padding are covered. "Ende" shows that the tail arrives, and as neither end is
        // whitespace, python() trims nothing.
        const QByteArray message = QByteArray(5000, 'x') + "Ende";
        const QByteArray token = Fernet(key).encrypt(message);
        const QByteArray back = python("import sys\nfrom cryptography.fernet import Fernet\n"
                                       "k, t = sys.stdin.buffer.read().split(b'\\n', 1)\n"
                                       "sys.stdout.buffer.write(Fernet(k).decrypt(t.strip()))",
                                       key + "\n" + token);
        QCOMPARE(back, message);
        // Same key, time and IV: the very bytes the reference writes.
        const QByteArray iv(16, '\x07');
        // A token normally holds the current time and a random IV and so differs on each call.
        // With both passed in, the two sides can be compared byte by byte, not only by decrypting.
        const QByteArray ours = Fernet(key).encrypt("abc", 1700000000, iv);
        // The public encrypt() takes no IV, hence the library's internal method.
        const QByteArray theirs = python("import sys\nfrom cryptography.fernet import Fernet\n"
                                         "k = sys.stdin.buffer.read().strip()\n"
                                         "print(Fernet(k)._encrypt_from_parts(b'abc', 1700000000, b'\\x07'*16).decode())",
                                         key);
        QCOMPARE(ours, theirs);
    }

    void fernet_refuses_damage()
    {
        const QByteArray key = Fernet::generate_key();
        const Fernet f(key);
        const QByteArray token = f.encrypt("Befund");
        // The flips are made in the decoded bytes. In the base64 text, the last character before
        // the "==" has bits that carry no data, and a change there could decode to the same token.
        QByteArray raw = QByteArray::fromBase64(token, QByteArray::Base64UrlEncoding);
        // "Befund" fits one block, so the token has 73 bytes: version 0, time 1 to 8, IV 9 to 24,
        // ciphertext 25 to 40, HMAC 41 to 72. The positions 0, 12, 36 and 72 hit the version, the
        // IV, the ciphertext and the HMAC.
        for (qsizetype at : {qsizetype(0), qsizetype(12), raw.size() / 2, raw.size() - 1}) {
            QByteArray bad = raw;
            bad[at] = char(bad[at] ^ 0x01);
            QVERIFY2(!f.decrypt(bad.toBase64(QByteArray::Base64UrlEncoding)), qPrintable(QString::number(at)));
        }
        // The token is intact here; only the key differs, so the signature does not match.
        QVERIFY(!Fernet(Fernet::generate_key()).decrypt(token));
        QVERIFY(!f.decrypt("kein token"));
        QVERIFY(!Fernet("zu kurz").valid());
    }

    void file_names_data()
    {
        QTest::addColumn<QString>("account");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("name");
        // In the account "@" becomes "_at_" and dots become "_". The folder is lower-cased and
        // keeps its dots, while its blank becomes "_".
        QTest::newRow("rule") << "praxis@dr-koehler.de" << "INBOX.Sent Items"
                              << "praxis_at_dr-koehler_de_inbox.sent_items.cache";
        // In the folder each of the three separators turns into "_".
        QTest::newRow("separators") << "a@b.de" << "A/B\\C:D" << "a_at_b_de_a_b_c_d.cache";
        // In the account the slashes, the backslash and the control character are dropped, and the
        // four dots become "____". The folder ".." keeps its dots, but with no separator left the
        // result is a single file name: "_" + ".." + ".cache".
        QTest::newRow("no path out") << "../../x@y/z\\w\x01" << ".." << "____x_at_yzw_...cache";
    }

    void file_names()
    {
        QFETCH(QString, account);
        QFETCH(QString, folder);
        QFETCH(QString, name);
        QCOMPARE(MailCache::file_name(account, folder), name);
    }

    void save_keeps_first_5000_without_message()
    {
        MailCache cache(tmp_.filePath("a"));
        cache.save("anna@example.org", "INBOX", entries(6000));
        // save() may leave the list waiting; the file can be relied on only after flush().
        QVERIFY(cache.flush());
        const QFileInfo info(cache.file_path("anna@example.org", "INBOX"));
        QVERIFY(info.exists());
        QCOMPARE(info.permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
        // On a directory the execute bits decide who may enter it, so these are the ones checked
        // here.
        QCOMPARE(QFileInfo(cache.dir()).permissions() & (QFile::ExeGroup | QFile::ExeOther), QFile::Permissions());
        // A fresh cache (the next run) reads the file with the stored key.
        MailCache again(tmp_.filePath("a"));
        const auto list = again.load("anna@example.org", "INBOX");
        QVERIFY(list);
        QCOMPARE(list->size(), 5000);
        // Id "6000" at the front and subject 4999 at index 4999 show that the cut took the last
        // 1000 entries and kept the order.
        QCOMPARE(list->at(0).toObject().value("id").toString(), QString("6000"));
        QVERIFY(!list->at(0).toObject().contains("message"));
        QCOMPARE(list->at(4999).toObject().value("subject").toString(), QString("Befund Nr. 4999 für Frau Köhler"));
        QVERIFY(!QFile(cache.file_path("anna@example.org", "INBOX")).readAll().contains("Befund"));
    }

    void colliding_mailboxes_see_nothing_of_each_other_data()
    {
        QTest::addColumn<QString>("account1");
        QTest::addColumn<QString>("folder1");
        QTest::addColumn<QString>("account2");
        QTest::addColumn<QString>("folder2");
        // Each pair ends in one file name: here a_at_b_de_inbox.cache because folders are
        // lower-cased, in the next row a_b_at_c_de_inbox.cache because a dot in the account
        // becomes "_".
        QTest::newRow("INBOX and inbox") << "a@b.de" << "INBOX" << "a@b.de" << "inbox";
        QTest::newRow("dot and underscore") << "a.b@c.de" << "INBOX" << "a_b@c.de" << "INBOX";
    }

    void colliding_mailboxes_see_nothing_of_each_other()
    {
        QFETCH(QString, account1);
        QFETCH(QString, folder1);
        QFETCH(QString, account2);
        QFETCH(QString, folder2);
        MailCache cache(tmp_.filePath("b"));
        cache.save(account1, folder1, entries(3));
        QVERIFY(cache.flush());
        // Makes sure the pair really shares a file; otherwise the failed load below would prove
        // nothing.
        QCOMPARE(cache.file_path(account1, folder1), cache.file_path(account2, folder2));
        QVERIFY(!cache.load(account2, folder2));
        // The second mailbox's load does more than miss: it removes the file it may not use. The
        // first mailbox therefore finds nothing afterwards either.
        QVERIFY(!QFile::exists(cache.file_path(account1, folder1)));
        QVERIFY(!cache.load(account1, folder1));
    }

    void older_format_is_used_as_it_is()
    {
        MailCache cache(tmp_.filePath("c"));
        // Building the cache has already written ".key", as the memory store is no keyring. The
        // test borrows that key to encrypt a file by hand.
        const QByteArray key = key_file(cache);
        // This form names no mailbox, so there is nothing to compare with the one asked for, and
        // load() takes the list. The old timestamp does not rule it out either.
        const QByteArray plain = QJsonDocument(QJsonObject{{"timestamp", "2024-01-01T10:00:00.000000"},
                                                           {"emails", entries(2)}})
                                     .toJson(QJsonDocument::Compact);
        QFile f(cache.file_path("a@b.de", "INBOX"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(Fernet(key).encrypt(plain));
        // Closing writes out what QFile still buffers; load() opens the file on its own.
        f.close();
        const auto list = cache.load("a@b.de", "INBOX");
        QVERIFY(list);
        QCOMPARE(list->size(), 2);
    }

    void lost_key_reads_as_missing_and_next_save_works()
    {
        {
            // The block ends this cache before its key file goes, so the next one has to start
            // from what is on disk.
            MailCache cache(tmp_.filePath("d"));
            cache.save("a@b.de", "INBOX", entries(4));
            QVERIFY(cache.flush());
        }
        QVERIFY(QFile::remove(tmp_.filePath("d/.key")));
        MailCache cache(tmp_.filePath("d"));
        // The new cache has made a new key, which does not fit the old file. Unlike the file of
        // another mailbox, a file that cannot be decrypted is left in place.
        QVERIFY(!cache.load("a@b.de", "INBOX"));
        QVERIFY(QFile::exists(cache.file_path("a@b.de", "INBOX"))); // stays until the next save
        cache.save("a@b.de", "INBOX", entries(1));
        QVERIFY(cache.flush());
        QCOMPARE(cache.load("a@b.de", "INBOX")->size(), 1);
    }

    void flipped_byte_reads_as_missing()
    {
        MailCache cache(tmp_.filePath("e"));
        cache.save("a@b.de", "INBOX", entries(4));
        QVERIFY(cache.flush());
        QFile f(cache.file_path("a@b.de", "INBOX"));
        QVERIFY(f.open(QIODevice::ReadWrite));
        QByteArray token = f.readAll();
        // Picks a letter that differs from the one there, so the token really changes, yet stays
        // valid base64 of the same length. It is the signature that has to catch it.
        token[token.size() / 2] = token[token.size() / 2] == 'A' ? 'B' : 'A';
        // readAll() left the position at the end; without the seek the changed token would be
        // appended.
        f.seek(0);
        f.write(token);
        f.close();
        QVERIFY(!cache.load("a@b.de", "INBOX"));
    }

    void newest_save_wins_and_invalidate_removes()
    {
        MailCache cache(tmp_.filePath("f"));
        // Twenty saves of one mailbox without a flush, growing from 100 to 2000 entries: the last
        // list has to win over any that are still waiting.
        for (int n = 1; n <= 20; ++n)
            cache.save("a@b.de", "INBOX", entries(n * 100));
        QCOMPARE(cache.load("a@b.de", "INBOX")->size(), 2000); // the waiting list before it is written
        QVERIFY(cache.flush());
        // A second cache object knows nothing of the waiting list, so this reads what reached the
        // disk.
        QCOMPARE(MailCache(tmp_.filePath("f")).load("a@b.de", "INBOX")->size(), 2000);
        cache.save("a@b.de", "INBOX", entries(3000));
        // The save before may still be waiting. invalidate() has to drop that list as well as the
        // file, or flush() would bring the file back.
        cache.invalidate("a@b.de", "INBOX");
        QVERIFY(cache.flush());
        QVERIFY(!QFile::exists(cache.file_path("a@b.de", "INBOX")));
        QVERIFY(!cache.load("a@b.de", "INBOX"));
    }

    // Without a keyring service the key is the folder's ".key": 44
    // characters, owner-only, nowhere in the store, read by the next run
    // and never replaced, also once a keyring answers.
    void key_file_without_keyring()
    {
        QByteArray first;
        {
            MailCache cache(tmp_.filePath("k"));
            first = key_file(cache);
            QCOMPARE(first.size(), 44);
            QVERIFY(Fernet(first).valid());
            const QFile::Permissions mode = QFileInfo(cache.dir() + "/.key").permissions();
            // permissions() can also report the flags of the current user, so each check masks the
            // bits it is about.
            QCOMPARE(mode & (QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner), QFile::ReadOwner | QFile::WriteOwner);
            QCOMPARE(mode & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther),
                     QFile::Permissions());
            QCOMPARE(store_->get(MailCache::kKeyService, MailCache::kKeyAccount).status, SecretResult::Status::NotFound);
            // The Hidden filter is needed to see a dot file at all. The check stands before the
            // first save, which adds a cache file.
            QCOMPARE(QDir(cache.dir()).entryList(QDir::Files | QDir::Hidden), QStringList{".key"}); // no temporary left
            cache.save("a@b.de", "INBOX", entries(3));
            QVERIFY(cache.flush());
        }
        // An empty store, so the key can come only from the file.
        set_secret_store(std::make_shared<MemorySecretStore>()); // the next run
        QCOMPARE(MailCache(tmp_.filePath("k")).load("a@b.de", "INBOX")->size(), 3);
        auto keyring = std::make_shared<FakeKeyring>();
        // The keyring now offers a valid but different key. Had the cache taken it, the saved list
        // could not be decrypted.
        keyring->set(MailCache::kKeyService, MailCache::kKeyAccount, QString::fromLatin1(Fernet::generate_key()));
        set_secret_store(keyring);
        MailCache later(tmp_.filePath("k"));
        QCOMPARE(later.load("a@b.de", "INBOX")->size(), 3);
        QCOMPARE(key_file(later), first);
    }

    // A keyring that answers keeps the key; no file beside the cache.
    void keyring_keeps_the_key()
    {
        auto keyring = std::make_shared<FakeKeyring>();
        set_secret_store(keyring);
        {
            MailCache cache(tmp_.filePath("r"));
            cache.save("a@b.de", "INBOX", entries(2));
            QVERIFY(cache.flush());
            QVERIFY(!QFile::exists(cache.dir() + "/.key"));
        }
        QVERIFY(Fernet(keyring->get(MailCache::kKeyService, MailCache::kKeyAccount).value.toLatin1()).valid());
        // A new cache object on the same keyring: the list is readable only if the stored key is
        // the one that encrypted it.
        QCOMPARE(MailCache(tmp_.filePath("r")).load("a@b.de", "INBOX")->size(), 2);
    }

    // A keyring that runs but cannot be read now may hold the key of the
    // files there: it is not overwritten and no ".key" takes its place, the
    // run gets a key of its own. A folder without files gets its ".key".
    void unreachable_store_is_not_overwritten()
    {
        auto dead = std::make_shared<DeadStore>();
        set_secret_store(dead);
        QDir().mkpath(tmp_.filePath("g"));
        QFile old(tmp_.filePath("g/a_at_b_de_inbox.cache"));
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("gAAAA-token-of-the-keyring-key");
        old.close();
        MailCache cache(tmp_.filePath("g"));
        QCOMPARE(dead->sets, 0);
        QVERIFY(!QFile::exists(cache.dir() + "/.key"));
        QVERIFY(!cache.load("a@b.de", "INBOX"));
        // Another folder name leaves the old file alone and shows that the run's own key serves
        // for both writing and reading.
        cache.save("a@b.de", "SENT", entries(2));
        QVERIFY(cache.flush());
        QCOMPARE(cache.load("a@b.de", "SENT")->size(), 2);

        // A folder without cache files has nothing that depends on a key in the keyring, so a
        // ".key" may be made, again without a write to the store.
        MailCache fresh(tmp_.filePath("g2"));
        QCOMPARE(dead->sets, 0);
        QCOMPARE(key_file(fresh).size(), 44);
    }

    // A damaged ".key" decrypts nothing and makes way for a new one.
    void damaged_key_file_is_replaced()
    {
        // QFile creates no directories, and the damaged key has to be there before the cache is
        // built.
        QDir().mkpath(tmp_.filePath("h"));
        QFile bad(tmp_.filePath("h/.key"));
        QVERIFY(bad.open(QIODevice::WriteOnly));
        bad.write("kein schluessel");
        bad.close();
        MailCache cache(tmp_.filePath("h"));
        QVERIFY(Fernet(key_file(cache)).valid());
        cache.save("a@b.de", "INBOX", entries(1));
        QVERIFY(cache.flush());
        // With an empty store the reload succeeds only if the new key was really written to
        // ".key".
        set_secret_store(std::make_shared<MemorySecretStore>());
        QCOMPARE(MailCache(tmp_.filePath("h")).load("a@b.de", "INBOX")->size(), 1);
    }

    // A real restart: one process saves, the next one reads, with the store
    // each process chooses itself: no keyring service here, the keyring of
    // a private bus in test_mail_cache_keyring.
    void restart_keeps_the_cache()
    {
        const bool keyring = qEnvironmentVariableIsSet("QUENDAL_KEYRING_TEST");
        QTemporaryDir dir;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QUENDAL_CACHE_CHILD_DIR", dir.filePath("cache"));
        // D-Bus clients fall back to a socket in the runtime directory when no bus address is set.
        // Both are changed, so the child finds no keyring service of the desktop session.
        if (!keyring) {
            env.remove("DBUS_SESSION_BUS_ADDRESS");
            env.insert("XDG_RUNTIME_DIR", dir.path());
        }
        // The order matters: child_load reads what child_save wrote. Each runs this same test
        // program with the function name as argument, which limits QTest to that function.
        for (const char* step : {"child_save", "child_load"}) {
            QProcess child;
            child.setProcessEnvironment(env);
            child.setProcessChannelMode(QProcess::MergedChannels);
            child.start(QCoreApplication::applicationFilePath(), {step});
            QVERIFY(child.waitForFinished(60000));
            const QByteArray out = child.readAll();
            QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, out.constData());
            // A skipped test also ends with exit code 0, so the PASS line is what shows that the
            // step really ran.
            QVERIFY2(out.contains("PASS   : TestMailCache::" + QByteArray(step)), out.constData());
        }
        QCOMPARE(QFile::exists(dir.filePath("cache/.key")), !keyring);
    }

    void child_save()
    {
        // As a slot this also runs in the parent's ordinary pass, where the variable is not set
        // and there is no folder to work on.
        if (!qEnvironmentVariableIsSet("QUENDAL_CACHE_CHILD_DIR"))
            QSKIP("a step of restart_keeps_the_cache");
        // init() has installed a memory store; taking it out lets the process choose its own,
        // which the next check confirms.
        set_secret_store(nullptr);
        QCOMPARE(secret_store()->backend(),
                 QString(qEnvironmentVariableIsSet("QUENDAL_KEYRING_TEST") ? "libsecret" : "memory"));
        MailCache cache(qEnvironmentVariable("QUENDAL_CACHE_CHILD_DIR"));
        cache.save("praxis@demo-praxis.example", "INBOX", entries(7));
        QVERIFY(cache.flush());
    }

    void child_load()
    {
        if (!qEnvironmentVariableIsSet("QUENDAL_CACHE_CHILD_DIR"))
            QSKIP("a step of restart_keeps_the_cache");
        set_secret_store(nullptr);
        const auto list = MailCache(qEnvironmentVariable("QUENDAL_CACHE_CHILD_DIR")).load("praxis@demo-praxis.example", "INBOX");
        QVERIFY(list);
        QCOMPARE(list->size(), 7);
    }
};

QTEST_GUILESS_MAIN(TestMailCache)
#include "test_mail_cache.moc"
