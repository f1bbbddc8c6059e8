#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>

class QSslSocket;

namespace quendal::mail {

// ---- wire helpers

// One element of a server response: atoms (numbers, flags, BODY[...] keys),
// quoted strings, literals, NIL and parenthesised lists.
struct ImapToken {
    enum class Kind { Atom, Quoted, Literal, Nil, List };
    Kind kind = Kind::Atom;
    QByteArray text;        // the atom, or the string's value (unescaped)
    QList<ImapToken> items; // of a list

    bool is_list() const { return kind == Kind::List; }
    bool is_nil() const { return kind == Kind::Nil; }
    bool is_string() const { return kind == Kind::Quoted || kind == Kind::Literal || kind == Kind::Atom; }
};

// Tokenizes one logical response line in wire form (literals inline as
// "{n}\r\n" and n bytes). ok is false when the line is cut or malformed;
// the tokens read up to there are returned.
QList<ImapToken> tokenize(const QByteArray& line, bool* ok = nullptr);

// A name or credential as an IMAP string argument: an atom where every
// character allows it, else a quoted string; nothing for bytes that need a
// literal (8-bit) — the caller sends those as literals.
QByteArray quoted(const QByteArray& value);
bool needs_literal(const QByteArray& value);

// Modified UTF-7 of mailbox names (RFC 3501 5.1.3), both ways. Decoding a
// malformed name gives it back unchanged.
QString decode_mutf7(const QByteArray& name);
QByteArray encode_mutf7(const QString& name);
// A folder name for the wire: kept when it is printable ASCII (the form the
// server lists), else encoded.
QByteArray folder_wire_name(const QString& name);

// One listing line: `* LIST (flags) delim name`.
struct ListEntry {
    QByteArrayList flags;
    QByteArray delimiter; // empty for NIL
    QByteArray name;      // as the server writes it (modified UTF-7)
    bool ok = false;
};
// line: the logical line after "* ", starting with LIST or LSUB.
ListEntry parse_list_line(const QByteArray& line);

// ---- the client

enum class Encryption { Tls, StartTls, None };
// "tls", "ssl/tls", "ssl", empty → Tls; "starttls" → StartTls; "none" → None.
Encryption encryption_from_word(const QString& word);

struct ImapError {
    enum class Kind {
        None,
        Timeout,      // no connection or no answer in time
        HostNotFound, // the name does not resolve
        Protocol,     // the server answered NO/BAD/BYE (a refused login among them)
        TlsTimeout,   // connected, but no TLS handshake in time
        Tls,          // certificate or handshake refused
        Stopped,      // the caller's stop flag was seen
        Refused,      // input refused before sending (CR/LF/NUL)
        Other,
    };
    Kind kind = Kind::None;
    QString text;
};

struct ImapResponse {
    QByteArray status;          // "OK", "NO", "BAD"; empty when no answer came
    QByteArray text;            // rest of the tagged line
    QList<QByteArray> untagged; // logical lines after "* ", in wire form
    bool ok() const { return status == "OK"; }
};

// What UID FETCH gives per message: its items by upper-case name.
struct FetchRecord {
    quint32 seq = 0;
    quint32 uid = 0;
    QHash<QByteArray, ImapToken> items;
    QByteArrayList flags() const;
    // The bytes of the first item whose name begins with `prefix`
    // ("BODY[", "RFC822"); null when there is none or it is NIL.
    QByteArray data(const QByteArray& prefix) const;
};

// A blocking IMAP4rev1 client for worker threads. Every wait for the peer
// lasts at most 1 s at a time, so the stop flag is seen; the no-data
// time-out bounds each answer. TLS peers are verified against the system
// store (plus an optional CA file) and by host name, per socket.
class ImapClient {
public:
    struct Options {
        QString host;
        quint16 port = 993;
        Encryption encryption = Encryption::Tls;
        int timeout_ms = 30000;
        // Trust file beside the system store; default QUENDAL_MAIL_CA_FILE.
        QString ca_file = default_ca_file();
        const std::atomic<bool>* stop = nullptr;
    };
    static QString default_ca_file();

    ImapClient();
    ~ImapClient();
    ImapClient(const ImapClient&) = delete;
    ImapClient& operator=(const ImapClient&) = delete;

    // Connects, reads the greeting and, for STARTTLS, upgrades (the server
    // must offer it and answer OK; no fall-back) and reads the capabilities
    // anew.
    bool connect_to(const Options& options);
    bool login(const QString& user, const QString& password);

    // Sends "<tag> <command>" and reads to the tagged answer.
    ImapResponse command(const QByteArray& command);
    QByteArray next_tag();

    bool has_capability(const QByteArray& name) const;
    QByteArrayList capabilities() const { return caps_; }

    // EXAMINE (read-only) or SELECT.
    ImapResponse open_folder(const QByteArray& wire_name, bool read_only);
    QList<quint32> uid_search_all(ImapResponse* response = nullptr);
    // uids as "1,5,7" or "1:*"; items like "(UID FLAGS BODY.PEEK[])".
    QList<FetchRecord> uid_fetch(const QByteArray& uids, const QByteArray& items, ImapResponse* response = nullptr);
    // As uid_fetch, but each record goes to `each` as soon as its line has
    // been read and is dropped then, so a large batch never lies in memory
    // whole.
    ImapResponse uid_fetch_each(const QByteArray& uids, const QByteArray& items,
                                const std::function<void(const FetchRecord&)>& each);
    ImapResponse uid_store(const QByteArray& uids, const QByteArray& change);
    ImapResponse uid_copy(const QByteArray& uids, const QByteArray& wire_folder);
    // MOVE when offered, else COPY, \Deleted and UID EXPUNGE (or EXPUNGE
    // without UIDPLUS).
    ImapResponse uid_move(const QByteArray& uids, const QByteArray& wire_folder);
    ImapResponse uid_expunge(const QByteArray& uids);
    void close_folder();
    void logout();

    // IDLE: begin sends IDLE and wants the continuation; wait reads until a
    // new message is announced (true), the window ends or the stop flag is
    // set (false, error() Timeout / Stopped) or the connection fails; done
    // sends DONE and reads to the tagged answer.
    bool idle_begin();
    bool idle_wait(int window_ms);
    bool idle_done();

    // Messages the open folder holds, from the server's EXISTS answers.
    qint64 exists() const { return exists_; }

    const ImapError& error() const { return error_; }
    bool connected() const;
    void abort();

private:
    bool fail(ImapError::Kind kind, const QString& text);
    bool fail_socket(bool handshake);
    bool write_raw(const QByteArray& bytes);
    // One logical line (literals inline), without its final CRLF.
    bool read_line(QByteArray* out, int timeout_ms);
    bool fill(int timeout_ms);
    bool read_greeting();
    bool start_tls();
    void note_untagged(const QByteArray& line);
    bool parse_caps(const QByteArray& text);
    // `take`, when given, sees each untagged line of the answer and keeps it
    // out of the response by returning true.
    ImapResponse run(const QByteArray& tag, const QList<QByteArray>& pieces,
                     const std::function<bool(const QByteArray&)>& take = {});

    std::unique_ptr<QSslSocket> socket_;
    Options opt_;
    QByteArray buf_;
    qsizetype pos_ = 0;
    QByteArrayList caps_;
    ImapError error_;
    int tag_ = 0;
    qint64 exists_ = 0;
    qint64 recent_ = 0;
    QByteArray idle_tag_;
};

} // namespace quendal::mail
