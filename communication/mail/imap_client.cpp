/*
 * Speaks IMAP over a blocking QSslSocket: connecting, login, folder selection, search, fetch, flag
 * changes, copy, move and IDLE. connect_to() comes first, then login() and open_folder(), since
 * the UID commands act on the open folder. Commands pass through run(), which writes with
 * write_raw(), reads with read_line() and lets note_untagged() update the shared counts and
 * capabilities; IDLE uses the same parts without run(). Failures are stored in error_ by fail(),
 * while a refusal by the server appears in the response's status. The free functions at the top
 * split answers into tokens and convert folder names.
 */
#include "communication/mail/imap_client.h"

#include <QDeadlineTimer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QSslSocket>

#include <algorithm>

namespace quendal::mail {

namespace {

constexpr qint64 kMaxLiteral = 256ll * 1024 * 1024;
// Longest single wait on the socket inside the read and write loops, so a stop request is noticed
// after about a second at the latest.
constexpr int kStepMs = 1000;

bool is_atom_end(char c)
{
    return c == ' ' || c == '(' || c == ')' || c == '\r' || c == '\n';
}

// Cuts one complete answer line into tokens, moving i forward through s. s is only a reference, so
// the line must outlive the tokenizer. ok turns false on broken input, and the tokens read up to
// there are still returned.
struct Tokenizer {
    const QByteArray& s;
    qsizetype i = 0;
    bool ok = true;

    void skip_blanks()
    {
        while (i < s.size() && s.at(i) == ' ')
            ++i;
    }

    bool quoted_string(ImapToken* t)
    {
        ++i; // opening quote
        t->kind = ImapToken::Kind::Quoted;
        while (i < s.size()) {
            const char c = s.at(i++);
            if (c == '"')
                return true;
            // A backslash takes the next byte as it is, so an escaped quote does not end the
            // string.
            if (c == '\\' && i < s.size())
                t->text.append(s.at(i++));
            else
                t->text.append(c);
        }
        return false; // cut
    }

    bool literal(ImapToken* t)
    {
        // Reads "{5}", a line break and then exactly 5 bytes. The content is skipped by count, so
        // parentheses, quotes and line breaks in it mean nothing to the tokenizer.
        const qsizetype close = s.indexOf('}', i);
        if (close < 0)
            return false;
        QByteArray digits = s.mid(i + 1, close - i - 1);
        if (digits.endsWith('+'))
            digits.chop(1);
        bool num = false;
        const qint64 n = digits.toLongLong(&num);
        if (!num || n < 0)
            return false;
        qsizetype p = close + 1;
        if (s.mid(p, 2) == "\r\n")
            p += 2;
        else if (p < s.size() && s.at(p) == '\n')
            p += 1;
        else
            return false;
        // The announced length must lie fully inside the line, otherwise the token counts as cut.
        if (p + n > s.size())
            return false;
        t->kind = ImapToken::Kind::Literal;
        t->text = s.mid(p, n);
        i = p + n;
        return true;
    }

    void atom(ImapToken* t)
    {
        const qsizetype start = i;
        // Blanks and parentheses inside square brackets belong to the atom, so "BODY[HEADER.FIELDS
        // (FROM TO)]" stays one token and can serve as a key. sequence() calls this only on a byte
        // that does not end an atom, so at least one byte is consumed and the loop there moves on.
        int depth = 0;
        while (i < s.size()) {
            const char c = s.at(i);
            if (c == '[')
                ++depth;
            else if (c == ']' && depth > 0)
                --depth;
            else if (depth == 0 && is_atom_end(c))
                break;
            ++i;
        }
        t->text = s.mid(start, i - start);
        // Only the bare word is NIL; a quoted "NIL" remains ordinary text.
        t->kind = t->text.compare("NIL", Qt::CaseInsensitive) == 0 ? ImapToken::Kind::Nil : ImapToken::Kind::Atom;
    }

    // Reads tokens until the end or a closing parenthesis of this level.
    QList<ImapToken> sequence(bool nested)
    {
        QList<ImapToken> out;
        for (;;) {
            skip_blanks();
            if (i >= s.size()) {
                // The end of the line inside a list means a missing parenthesis. At the top level
                // it is the normal end, and there a closing parenthesis is the error.
                if (nested)
                    ok = false;
                return out;
            }
            const char c = s.at(i);
            if (c == ')') {
                ++i;
                if (!nested)
                    ok = false;
                return out;
            }
            ImapToken t;
            if (c == '(') {
                ++i;
                t.kind = ImapToken::Kind::List;
                t.items = sequence(true);
                // ok is shared by all levels, so a failure deep inside ends the outer lists too,
                // each keeping what it has read.
                if (!ok) {
                    out.append(t);
                    return out;
                }
            } else if (c == '"') {
                if (!quoted_string(&t)) {
                    ok = false;
                    out.append(t);
                    return out;
                }
            } else if (c == '{') {
                if (!literal(&t)) {
                    ok = false;
                    return out;
                }
            } else if (c == '\r' || c == '\n') {
                ++i;
                continue;
            } else {
                atom(&t);
            }
            out.append(t);
        }
    }
};

// The literal length announced at the end of a line chunk, or -1.
qint64 trailing_literal(const QByteArray& chunk)
{
    if (!chunk.endsWith('}'))
        return -1;
    const qsizetype open = chunk.lastIndexOf('{');
    if (open < 0)
        return -1;
    QByteArray digits = chunk.mid(open + 1, chunk.size() - open - 2);
    if (digits.endsWith('+'))
        digits.chop(1);
    bool ok = false;
    const qint64 n = digits.toLongLong(&ok);
    return ok && n >= 0 ? n : -1;
}

// end receives the index of the blank, or the line's size when there is none. Callers can then
// take mid(end + 1), which is empty past the end.
QByteArray upper_word(const QByteArray& line, qsizetype* end = nullptr)
{
    qsizetype e = line.indexOf(' ');
    if (e < 0)
        e = line.size();
    if (end)
        *end = e;
    return line.left(e).toUpper();
}

// Modified UTF-7 has a comma where ordinary Base64 has a slash; decode_mutf7() turns it back
// before decoding.
constexpr char kB64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

} // namespace

// ---- wire helpers

QList<ImapToken> tokenize(const QByteArray& line, bool* ok)
{
    Tokenizer t{line};
    QList<ImapToken> out = t.sequence(false);
    if (ok)
        *ok = t.ok;
    return out;
}

// Bytes from 0x80 up may not stand in a plain quoted string, so login() sends such values as
// literals.
bool needs_literal(const QByteArray& value)
{
    for (const char c : value)
        if (static_cast<unsigned char>(c) >= 0x80)
            return true;
    return false;
}

// Line breaks are not escaped, so they must be kept out beforehand: login() refuses them and
// folder_wire_name() encodes them.
QByteArray quoted(const QByteArray& value)
{
    QByteArray out;
    out.reserve(value.size() + 2);
    out.append('"');
    for (const char c : value) {
        if (c == '"' || c == '\\')
            out.append('\\');
        out.append(c);
    }
    out.append('"');
    return out;
}

// Turns "Entw&APw-rfe" into "Entwürfe": "APw" decodes to the bytes 00 FC, one UTF-16 unit. If any
// part is malformed, the whole name comes back undecoded, so a folder never appears with a
// half-converted name.
QString decode_mutf7(const QByteArray& name)
{
    QString out;
    out.reserve(name.size());
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char c = name.at(i);
        if (c != '&') {
            out.append(QLatin1Char(c));
            continue;
        }
        const qsizetype end = name.indexOf('-', i + 1);
        if (end < 0)
            return QString::fromLatin1(name);
        if (end == i + 1) {
            out.append(u'&');
            i = end;
            continue;
        }
        QByteArray b64 = name.mid(i + 1, end - i - 1);
        b64.replace(',', '/');
        const auto decoded = QByteArray::fromBase64Encoding(b64, QByteArray::AbortOnBase64DecodingErrors);
        // The bytes are read as UTF-16 units, so an odd number cannot be right.
        if (!decoded || decoded.decoded.size() % 2 != 0)
            return QString::fromLatin1(name);
        const QByteArray& u = decoded.decoded;
        for (qsizetype k = 0; k + 1 < u.size(); k += 2)
            out.append(QChar(char16_t((uchar(u.at(k)) << 8) | uchar(u.at(k + 1)))));
        i = end;
    }
    return out;
}

QByteArray encode_mutf7(const QString& name)
{
    QByteArray out;
    QByteArray run; // UTF-16BE of the pending non-ASCII characters
    auto flush = [&] {
        if (run.isEmpty())
            return;
        out.append('&');
        quint32 acc = 0;
        int bits = 0;
        // Collects bits and writes a character for each full six. For "ü" (00 FC) the 16 bits give
        // A and P, and 4 bits stay behind. At most 5 bits wait between bytes, so what the shift
        // pushes out of acc is already written.
        for (const char b : run) {
            acc = (acc << 8) | uchar(b);
            bits += 8;
            while (bits >= 6) {
                bits -= 6;
                out.append(kB64Alphabet[(acc >> bits) & 0x3f]);
            }
        }
        // Fills the rest up with zero bits: the 4 left over from "ü", 1100, become 110000, which
        // is 48 or "w", and the run ends as "&APw-".
        if (bits > 0)
            out.append(kB64Alphabet[(acc << (6 - bits)) & 0x3f]);
        out.append('-');
        run.clear();
    };
    for (const QChar ch : name) {
        const char16_t u = ch.unicode();
        if (u >= 0x20 && u <= 0x7e) {
            // Pending characters go out before the ASCII one, which keeps the order of the name.
            flush();
            out.append(char(u));
            // A literal ampersand is written as "&-", because a lone one opens an encoded run.
            if (u == '&')
                out.append('-');
        } else {
            run.append(char(u >> 8));
            run.append(char(u & 0xff));
        }
    }
    flush();
    return out;
}

// Printable ASCII passes unchanged, so a name that is already in wire form, such as
// "Entw&APw-rfe", is not encoded twice.
QByteArray folder_wire_name(const QString& name)
{
    for (const QChar c : name)
        if (c.unicode() < 0x20 || c.unicode() > 0x7e)
            return encode_mutf7(name);
    return name.toLatin1();
}

// Expects the line without its "* ", as in LIST (\HasNoChildren) "/" "INBOX": the tokens are the
// word, the flags, the delimiter and the name. e.ok is set last, so callers must look at it before
// using the other fields.
ListEntry parse_list_line(const QByteArray& line)
{
    ListEntry e;
    bool ok = false;
    const QList<ImapToken> t = tokenize(line, &ok);
    if (!ok || t.size() < 4 || !t.at(1).is_list())
        return e;
    for (const ImapToken& f : t.at(1).items)
        e.flags.append(f.text);
    // NIL stands for a flat hierarchy and gives an empty delimiter.
    e.delimiter = t.at(2).is_nil() ? QByteArray() : t.at(2).text;
    const ImapToken& n = t.at(3);
    if (n.is_list())
        return e;
    e.name = n.is_nil() ? QByteArray() : n.text;
    e.ok = true;
    return e;
}

Encryption encryption_from_word(const QString& word)
{
    const QString w = word.trimmed().toLower();
    if (w == QLatin1String("starttls"))
        return Encryption::StartTls;
    if (w == QLatin1String("none"))
        return Encryption::None;
    // Unknown and empty words select TLS, so a misspelt setting does not lead to an unencrypted
    // connection.
    return Encryption::Tls;
}

QByteArrayList FetchRecord::flags() const
{
    QByteArrayList out;
    const auto it = items.constFind("FLAGS");
    if (it != items.constEnd())
        for (const ImapToken& f : it->items)
            out.append(f.text);
    return out;
}

QByteArray FetchRecord::data(const QByteArray& prefix) const
{
    // Matching by prefix lets "BODY[" find a key whose section the caller does not spell out.
    // fetch_record() stores keys in upper case, so the prefix must be upper case too.
    for (auto it = items.constBegin(); it != items.constEnd(); ++it)
        if (it.key().startsWith(prefix) && !it->is_nil() && !it->is_list())
            return it->text.isNull() ? QByteArray("") : it->text;
    return {};
}

// ---- the client

QString ImapClient::default_ca_file()
{
    return qEnvironmentVariable("QUENDAL_MAIL_CA_FILE");
}

ImapClient::ImapClient() = default;

ImapClient::~ImapClient()
{
    // Drops the connection without LOGOUT; callers who want an orderly end use logout() first.
    abort();
}

bool ImapClient::connected() const
{
    return socket_ && socket_->state() == QAbstractSocket::ConnectedState;
}

void ImapClient::abort()
{
    if (socket_)
        socket_->abort();
}

// Returns false so that a caller can store the error and leave in one statement. The stored error
// stays until connect_to() or a successful idle_wait() clears it.
bool ImapClient::fail(ImapError::Kind kind, const QString& text)
{
    error_ = {kind, text};
    return false;
}

bool ImapClient::fail_socket(bool handshake)
{
    const auto err = socket_->error();
    if (err == QAbstractSocket::HostNotFoundError)
        return fail(ImapError::Kind::HostNotFound, socket_->errorString());
    // An unknown error is counted as a timeout. handshake decides whether it is reported for the
    // TLS phase or for the connect.
    if (err == QAbstractSocket::SocketTimeoutError || err == QAbstractSocket::UnknownSocketError)
        return handshake ? fail(ImapError::Kind::TlsTimeout, QStringLiteral("SSL handshake timeout"))
                         : fail(ImapError::Kind::Timeout, QStringLiteral("Zeitüberschreitung beim Verbindungsaufbau"));
    if (err == QAbstractSocket::SslHandshakeFailedError || err == QAbstractSocket::SslInvalidUserDataError
        || err == QAbstractSocket::SslInternalError) {
        // Certificate problems can come in numbers, so all of them go into the text; the socket's
        // own message serves when the list is empty.
        QStringList why;
        for (const QSslError& e : socket_->sslHandshakeErrors())
            why.append(e.errorString());
        return fail(ImapError::Kind::Tls, why.isEmpty() ? socket_->errorString() : why.join(QStringLiteral("; ")));
    }
    return fail(ImapError::Kind::Other, socket_->errorString());
}

bool ImapClient::connect_to(const Options& options)
{
    // Nothing of an earlier connection may survive: old buffer bytes would be read as the new
    // greeting, and old capabilities would steer commands.
    opt_ = options;
    error_ = {};
    buf_.clear();
    pos_ = 0;
    caps_.clear();
    tag_ = 0;
    // A Qt socket belongs to the thread that creates it, so the other calls have to come from the
    // thread that called connect_to().
    socket_ = std::make_unique<QSslSocket>();
    if (opt_.encryption != Encryption::None) {
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        if (!opt_.ca_file.isEmpty()) {
            const auto cas = QSslCertificate::fromPath(opt_.ca_file, QSsl::Pem);
            if (cas.isEmpty())
                return fail(ImapError::Kind::Tls, QStringLiteral("CA-Datei nicht lesbar: %1").arg(opt_.ca_file));
            // Added to the default certificates and not in place of them. An unreadable file fails
            // before any connection is opened.
            conf.addCaCertificates(cas);
        }
        conf.setPeerVerifyMode(QSslSocket::VerifyPeer);
        socket_->setSslConfiguration(conf);
        // Set for STARTTLS as well, where connectToHost() runs first and the certificate is
        // checked against this name later.
        socket_->setPeerVerifyName(opt_.host);
    }
    // Connect and TLS handshake share this deadline: with 10000 ms, a connect that takes 4000
    // leaves 6000 for the handshake. The greeting and the commands after it start new waits of the
    // full timeout.
    const QDeadlineTimer deadline(opt_.timeout_ms);
    if (opt_.encryption == Encryption::Tls) {
        socket_->connectToHostEncrypted(opt_.host, opt_.port, opt_.host);
        if (!socket_->waitForConnected(int(deadline.remainingTime())))
            return fail_socket(false);
        if (!socket_->waitForEncrypted(std::max<int>(1, int(deadline.remainingTime()))))
            return fail_socket(true);
    } else {
        socket_->connectToHost(opt_.host, opt_.port);
        if (!socket_->waitForConnected(int(deadline.remainingTime())))
            return fail_socket(false);
    }
    if (!read_greeting())
        return false;
    if (opt_.encryption == Encryption::StartTls && !start_tls())
        return false;
    // Skipped when the greeting or start_tls() has already brought the list. A server that merely
    // refuses CAPABILITY does not fail the connect; a broken connection does.
    if (caps_.isEmpty()) {
        const ImapResponse r = command("CAPABILITY");
        if (!r.ok() && error_.kind != ImapError::Kind::None)
            return false;
    }
    return true;
}

bool ImapClient::read_greeting()
{
    QByteArray line;
    if (!read_line(&line, opt_.timeout_ms)) {
        // Replaces the general read timeout by a text that says what was missing; the kind stays
        // Timeout.
        if (error_.kind == ImapError::Kind::Timeout)
            error_.text = QStringLiteral("Keine Begrüßung vom Server");
        return false;
    }
    if (!line.startsWith("* "))
        return fail(ImapError::Kind::Protocol, QString::fromUtf8(line));
    const QByteArray rest = line.mid(2);
    qsizetype end = 0;
    const QByteArray word = upper_word(rest, &end);
    // PREAUTH is accepted like OK. Any other word, such as BYE, fails with the server's own text.
    if (word != "OK" && word != "PREAUTH")
        return fail(ImapError::Kind::Protocol, QString::fromUtf8(rest.mid(end).trimmed()));
    parse_caps(rest.mid(end));
    return true;
}

bool ImapClient::start_tls()
{
    if (!has_capability("STARTTLS"))
        return fail(ImapError::Kind::Tls, QStringLiteral("Der Server bietet kein STARTTLS an"));
    const ImapResponse r = command("STARTTLS");
    if (!r.ok()) {
        // connect_to() has just cleared error_, so None here means that the server answered and
        // said no.
        if (error_.kind == ImapError::Kind::None)
            fail(ImapError::Kind::Tls, QStringLiteral("STARTTLS abgelehnt: %1").arg(QString::fromUtf8(r.text)));
        return false;
    }
    // Anything the server sent behind its OK came before the encryption and
    // must not be read as if it were protected.
    if (pos_ < buf_.size() || socket_->bytesAvailable() > 0)
        return fail(ImapError::Kind::Tls, QStringLiteral("Unerwartete Daten vor der TLS-Aushandlung"));
    buf_.clear();
    pos_ = 0;
    socket_->startClientEncryption();
    if (!socket_->waitForEncrypted(opt_.timeout_ms))
        return fail_socket(true);
    // What the server listed before encryption no longer counts, so the list is asked for again.
    caps_.clear();
    const ImapResponse c = command("CAPABILITY");
    return c.ok() || error_.kind == ImapError::Kind::None;
}

// Looks for a code such as "[CAPABILITY IMAP4rev1 MOVE]" inside a status text; 12 is the length of
// its opening word with bracket and blank. Without a complete code the known list stays as it is.
bool ImapClient::parse_caps(const QByteArray& text)
{
    const qsizetype open = text.indexOf("[CAPABILITY ");
    if (open < 0)
        return false;
    const qsizetype close = text.indexOf(']', open);
    if (close < 0)
        return false;
    caps_ = text.mid(open + 12, close - open - 12).toUpper().split(' ');
    caps_.removeAll(QByteArray());
    return true;
}

bool ImapClient::has_capability(const QByteArray& name) const
{
    return caps_.contains(name.toUpper());
}

QByteArray ImapClient::next_tag()
{
    // Gives Q0001, Q0002 and so on. The number is only padded, not cut, so Q9999 is followed by
    // Q10000.
    return QByteArray("Q") + QByteArray::number(++tag_).rightJustified(4, '0');
}

bool ImapClient::write_raw(const QByteArray& bytes)
{
    if (!connected())
        return fail(ImapError::Kind::Other, QStringLiteral("Verbindung zum E-Mail-Server getrennt"));
    qint64 done = 0;
    while (done < bytes.size()) {
        // write() only queues the bytes; the loop further down waits until they have left.
        const qint64 n = socket_->write(bytes.constData() + done, bytes.size() - done);
        if (n < 0)
            return fail_socket(false);
        done += n;
    }
    const QDeadlineTimer deadline(opt_.timeout_ms);
    // A stopped caller still gets its last words (DONE, LOGOUT) out, for
    // at most a second.
    QDeadlineTimer stopped_bound(QDeadlineTimer::Forever);
    while (socket_->bytesToWrite() > 0) {
        if (opt_.stop && opt_.stop->load()) {
            if (stopped_bound.isForever())
                stopped_bound.setRemainingTime(kStepMs);
            else if (stopped_bound.hasExpired())
                return fail(ImapError::Kind::Stopped, QStringLiteral("angehalten"));
        }
        if (deadline.hasExpired())
            return fail(ImapError::Kind::Timeout, QStringLiteral("Zeitüberschreitung beim Senden"));
        // False while still connected only means that this step brought nothing; the loop then
        // looks at the stop flag and the deadline again.
        if (!socket_->waitForBytesWritten(int(std::min<qint64>(kStepMs, deadline.remainingTime())))
            && socket_->state() != QAbstractSocket::ConnectedState)
            return fail(ImapError::Kind::Other, QStringLiteral("Verbindung zum E-Mail-Server getrennt"));
    }
    return true;
}

bool ImapClient::fill(int timeout_ms)
{
    const QDeadlineTimer deadline(timeout_ms);
    for (;;) {
        // Comes before the stop, state and deadline checks, so bytes that have arrived are still
        // handed over after a stop or after the server has closed.
        if (socket_->bytesAvailable() > 0) {
            buf_.append(socket_->readAll());
            return true;
        }
        if (opt_.stop && opt_.stop->load())
            return fail(ImapError::Kind::Stopped, QStringLiteral("angehalten"));
        if (socket_->state() != QAbstractSocket::ConnectedState)
            return fail(ImapError::Kind::Other, QStringLiteral("Der E-Mail-Server hat die Verbindung beendet"));
        if (deadline.hasExpired())
            return fail(ImapError::Kind::Timeout, QStringLiteral("Zeitüberschreitung beim Lesen"));
        socket_->waitForReadyRead(int(std::clamp<qint64>(deadline.remainingTime(), 1, kStepMs)));
    }
}

// Reads one logical line with its literals and without the final line break. On failure pos_ goes
// back to the line's start, so a later call reads the same line from the beginning; idle_wait()
// depends on that with its short steps. timeout_ms applies to each wait for more bytes and not to
// the line as a whole.
bool ImapClient::read_line(QByteArray* out, int timeout_ms)
{
    if (!socket_)
        return fail(ImapError::Kind::Other, QStringLiteral("keine Verbindung"));
    // Consumed bytes are removed only once they make up half the buffer, which avoids moving the
    // rest for each line. It must happen before start is taken, as start is an offset into buf_.
    if (pos_ > 0 && pos_ >= buf_.size() / 2) {
        buf_.remove(0, pos_);
        pos_ = 0;
    }
    const qsizetype start = pos_;
    out->clear();
    qsizetype scan = pos_;
    for (;;) {
        qsizetype idx = buf_.indexOf("\r\n", scan);
        while (idx < 0) {
            // Goes back one byte, since the carriage return may have come without its line feed:
            // with "* OK" and a carriage return, 5 bytes, the search resumes at 4.
            scan = std::max(pos_, buf_.size() - 1);
            if (!fill(timeout_ms)) {
                pos_ = start;
                return false;
            }
            idx = buf_.indexOf("\r\n", scan);
        }
        const QByteArray chunk = buf_.mid(pos_, idx - pos_);
        pos_ = idx + 2;
        out->append(chunk);
        // Only this chunk is examined, so a mail body that happens to end in "{9}" is not taken
        // for another literal.
        const qint64 n = trailing_literal(chunk);
        if (n < 0)
            return true;
        // Refused on the announced length, before the content is collected in memory.
        if (n > kMaxLiteral) {
            pos_ = start;
            return fail(ImapError::Kind::Other, QStringLiteral("Antwort des E-Mail-Servers zu groß"));
        }
        // The line break is put back because Tokenizer::literal() needs it behind the closing
        // brace.
        out->append("\r\n");
        while (buf_.size() - pos_ < n) {
            if (!fill(timeout_ms)) {
                pos_ = start;
                return false;
            }
        }
        out->append(buf_.constData() + pos_, n);
        pos_ += n;
        scan = pos_;
    }
}

// Takes a line without its "* ". "23 EXISTS" sets the count to 23, and an EXPUNGE lowers it by one
// but not below zero. Numbered lines of other kinds, such as FETCH, change nothing here.
void ImapClient::note_untagged(const QByteArray& line)
{
    qsizetype end = 0;
    const QByteArray first = upper_word(line, &end);
    bool num = false;
    const qint64 n = first.toLongLong(&num);
    if (num) {
        const QByteArray what = upper_word(line.mid(end + 1));
        if (what == "EXISTS")
            exists_ = n;
        else if (what == "RECENT")
            recent_ = n;
        else if (what == "EXPUNGE" && exists_ > 0)
            --exists_;
        return;
    }
    if (first == "CAPABILITY") {
        caps_ = line.mid(end + 1).toUpper().split(' ');
        caps_.removeAll(QByteArray());
    } else if (first == "OK" || first == "PREAUTH") {
        parse_caps(line.mid(end));
    }
}

// pieces alternates between command text at even positions and literals at odd ones, for example
// "LOGIN ", the user, " ", the password and an empty end piece. An empty status in the result
// means that no tagged answer came and error_ holds the reason. take sees each untagged line of
// the final answer first, and lines it accepts are not kept.
ImapResponse ImapClient::run(const QByteArray& tag, const QList<QByteArray>& pieces,
                             const std::function<bool(const QByteArray&)>& take)
{
    ImapResponse r;
    QByteArray out = tag + ' ';
    const bool literal_plus = has_capability("LITERAL+");
    for (int i = 0; i < pieces.size(); ++i) {
        if (i % 2 == 0) {
            out.append(pieces.at(i));
            continue;
        }
        const QByteArray& lit = pieces.at(i);
        out.append('{').append(QByteArray::number(lit.size())).append(literal_plus ? "+}\r\n" : "}\r\n");
        // Without LITERAL+ the server must invite each literal with "+", so the text up to the
        // announcement goes out first. With it, the whole command goes out in one write.
        if (!literal_plus) {
            if (!write_raw(out))
                return r;
            out.clear();
            QByteArray line;
            for (;;) {
                if (!read_line(&line, opt_.timeout_ms))
                    return r;
                if (line.startsWith('+'))
                    break;
                if (line.startsWith("* ")) {
                    r.untagged.append(line.mid(2));
                    note_untagged(r.untagged.last());
                    continue;
                }
                // A tagged answer instead of "+" ends the command, so the literal must not be sent
                // any more.
                if (line.startsWith(tag + ' ')) {
                    const QByteArray rest = line.mid(tag.size() + 1);
                    qsizetype end = 0;
                    r.status = upper_word(rest, &end);
                    r.text = rest.mid(end).trimmed();
                    return r;
                }
            }
        }
        out.append(lit);
    }
    out.append("\r\n");
    if (!write_raw(out))
        return r;
    QByteArray line;
    QByteArray bye;
    for (;;) {
        if (!read_line(&line, opt_.timeout_ms)) {
            // A server that says BYE and then closes has given its reason, which tells the user
            // more than the message about the closed connection.
            if (!bye.isEmpty() && error_.kind == ImapError::Kind::Other)
                error_ = {ImapError::Kind::Protocol, QString::fromUtf8(bye)};
            return r;
        }
        if (line.startsWith("* ")) {
            QByteArray u = line.mid(2);
            if (upper_word(u) == "BYE")
                bye = u.mid(4).trimmed();
            note_untagged(u);
            if (!take || !take(u))
                r.untagged.append(std::move(u));
        } else if (line.startsWith(tag + ' ')) {
            const QByteArray rest = line.mid(tag.size() + 1);
            qsizetype end = 0;
            r.status = upper_word(rest, &end);
            r.text = rest.mid(end).trimmed();
            // The final OK of a login may carry a new capability list.
            parse_caps(r.text);
            return r;
        }
        // continuation requests and stray lines are not ours
    }
}

ImapResponse ImapClient::command(const QByteArray& command)
{
    return run(next_tag(), {command});
}

bool ImapClient::login(const QString& user, const QString& password)
{
    const QByteArray u = user.toUtf8();
    const QByteArray p = password.toUtf8();
    // Checked for both values before anything is sent: a line break would end the command early,
    // and a zero byte is not allowed in it.
    for (const QByteArray* v : {&u, &p})
        if (v->contains('\r') || v->contains('\n') || v->contains('\0'))
            return fail(ImapError::Kind::Refused,
                        QStringLiteral("Benutzername oder Passwort enthält unzulässige Zeichen"));
    if (has_capability("LOGINDISABLED"))
        return fail(ImapError::Kind::Protocol, QStringLiteral("Der Server erlaubt hier keine Anmeldung"));
    QList<QByteArray> pieces{QByteArrayLiteral("LOGIN ")};
    // The last piece is command text before and after each call, which keeps the alternation run()
    // relies on. With plain values a single piece results, LOGIN "max" "geheim"; a value with an
    // umlaut becomes a literal followed by a new text piece.
    auto add = [&pieces](const QByteArray& v, bool last) {
        if (needs_literal(v)) {
            pieces.append(v);
            pieces.append(last ? QByteArray() : QByteArrayLiteral(" "));
        } else {
            pieces.last().append(quoted(v));
            if (!last)
                pieces.last().append(' ');
        }
    };
    add(u, false);
    add(p, true);
    // Taken before the command, because run() may replace caps_.
    const bool caps_known = !caps_.isEmpty();
    const ImapResponse r = run(next_tag(), pieces);
    if (!r.ok()) {
        // A non-empty status proves that the server answered, so its text replaces any older
        // error. With an empty one the stored connection error stays.
        if (error_.kind == ImapError::Kind::None || !r.status.isEmpty())
            return fail(ImapError::Kind::Protocol, QString::fromUtf8(r.text));
        return false;
    }
    // Capabilities after the login may differ (MOVE, UIDPLUS).
    if (!r.text.contains("[CAPABILITY ") && caps_known)
        command("CAPABILITY");
    return true;
}

// wire_name must already be encoded with folder_wire_name(). The counts are reset first, so that
// those of the previous folder do not remain if the server sends none.
ImapResponse ImapClient::open_folder(const QByteArray& wire_name, bool read_only)
{
    exists_ = 0;
    recent_ = 0;
    return command((read_only ? QByteArrayLiteral("EXAMINE ") : QByteArrayLiteral("SELECT ")) + quoted(wire_name));
}

// The result is empty both for an empty folder and for a failure; only the response tells them
// apart.
QList<quint32> ImapClient::uid_search_all(ImapResponse* response)
{
    const ImapResponse r = command("UID SEARCH ALL");
    if (response)
        *response = r;
    QList<quint32> uids;
    if (!r.ok())
        return uids;
    for (const QByteArray& line : r.untagged) {
        if (upper_word(line) != "SEARCH")
            continue;
        // "SEARCH 4 7 9" gives 4, 7 and 9. Words that are not numbers are skipped, and several
        // SEARCH lines add up.
        for (const QByteArray& w : line.mid(6).split(' ')) {
            bool ok = false;
            const quint32 u = w.trimmed().toUInt(&ok);
            if (ok)
                uids.append(u);
        }
    }
    return uids;
}

namespace {

// One "n FETCH (...)" line as a record; false for any other line.
bool fetch_record(const QByteArray& line, FetchRecord* rec)
{
    const QList<ImapToken> t = tokenize(line);
    if (t.size() < 3 || t.at(1).text.compare("FETCH", Qt::CaseInsensitive) != 0 || !t.at(2).is_list())
        return false;
    rec->seq = t.at(0).text.toUInt();
    const QList<ImapToken>& kv = t.at(2).items;
    // The list alternates between names and values: "12 FETCH (UID 345 FLAGS (\Seen))" gives seq
    // 12 and uid 345. A last name without a value is left out, and without a UID the field becomes
    // 0, which no message has.
    for (qsizetype i = 0; i + 1 < kv.size(); i += 2)
        rec->items.insert(kv.at(i).text.toUpper(), kv.at(i + 1));
    rec->uid = rec->items.value("UID").text.toUInt();
    return true;
}

} // namespace

// Holds all records in memory at once; for large bodies uid_fetch_each() is the way that does not.
QList<FetchRecord> ImapClient::uid_fetch(const QByteArray& uids, const QByteArray& items, ImapResponse* response)
{
    ImapResponse r = command("UID FETCH " + uids + ' ' + items);
    QList<FetchRecord> out;
    for (const QByteArray& line : r.untagged) {
        FetchRecord rec;
        if (fetch_record(line, &rec))
            out.append(std::move(rec));
    }
    if (response) {
        r.untagged.clear(); // the records hold them
        *response = std::move(r);
    }
    return out;
}

ImapResponse ImapClient::uid_fetch_each(const QByteArray& uids, const QByteArray& items,
                                        const std::function<void(const FetchRecord&)>& each)
{
    // each runs while the answer is still being read, so it must not send commands on this client,
    // or they would read the rest of this answer. Records handed over before a failure are not
    // taken back, so the response has to be checked as well.
    return run(next_tag(), {"UID FETCH " + uids + ' ' + items}, [&each](const QByteArray& line) {
        FetchRecord rec;
        if (!fetch_record(line, &rec))
            return false;
        each(rec);
        return true;
    });
}

ImapResponse ImapClient::uid_store(const QByteArray& uids, const QByteArray& change)
{
    return command("UID STORE " + uids + ' ' + change);
}

ImapResponse ImapClient::uid_copy(const QByteArray& uids, const QByteArray& wire_folder)
{
    return command("UID COPY " + uids + ' ' + quoted(wire_folder));
}

ImapResponse ImapClient::uid_expunge(const QByteArray& uids)
{
    // Without UIDPLUS the plain EXPUNGE removes every message flagged \Deleted in the open folder,
    // not just the given ones.
    return has_capability("UIDPLUS") ? command("UID EXPUNGE " + uids) : command("EXPUNGE");
}

ImapResponse ImapClient::uid_move(const QByteArray& uids, const QByteArray& wire_folder)
{
    if (has_capability("MOVE"))
        return command("UID MOVE " + uids + ' ' + quoted(wire_folder));
    // Without MOVE the order is copy, flag, expunge, and each step needs the one before to
    // succeed. A failed copy leaves the originals alone; a failure after it leaves the mails in
    // both folders.
    ImapResponse r = uid_copy(uids, wire_folder);
    if (!r.ok())
        return r;
    r = uid_store(uids, "+FLAGS.SILENT (\\Deleted)");
    if (!r.ok())
        return r;
    return uid_expunge(uids);
}

void ImapClient::close_folder()
{
    // In a folder opened for writing, CLOSE also removes the messages flagged \Deleted, without
    // reporting them.
    if (connected())
        command("CLOSE");
}

void ImapClient::logout()
{
    if (connected()) {
        // A failing LOGOUT must not hide the error that made the caller give up.
        const ImapError kept = error_;
        command("LOGOUT");
        error_ = kept;
    }
    if (socket_)
        socket_->disconnectFromHost();
}

bool ImapClient::idle_begin()
{
    // The tag is kept because the server answers it only after DONE, in idle_done(). For the same
    // reason run() cannot be used here.
    idle_tag_ = next_tag();
    if (!write_raw(idle_tag_ + " IDLE\r\n"))
        return false;
    QByteArray line;
    for (;;) {
        if (!read_line(&line, opt_.timeout_ms))
            return false;
        if (line.startsWith('+'))
            return true;
        if (line.startsWith("* ")) {
            note_untagged(line.mid(2));
            continue;
        }
        // Neither an invitation nor an untagged line, so typically the tagged refusal.
        return fail(ImapError::Kind::Protocol, QStringLiteral("IDLE not supported"));
    }
}

// True when a count rises above its value at the start of the call. False with kind Timeout is the
// normal end of the window: the server is still in IDLE, and idle_done() must follow before
// another command.
bool ImapClient::idle_wait(int window_ms)
{
    const QDeadlineTimer deadline(window_ms);
    const qint64 known = exists_;
    const qint64 known_recent = recent_;
    QByteArray line;
    for (;;) {
        if (opt_.stop && opt_.stop->load())
            return fail(ImapError::Kind::Stopped, QStringLiteral("angehalten"));
        if (deadline.hasExpired())
            return fail(ImapError::Kind::Timeout, QStringLiteral("IDLE-Fenster abgelaufen"));
        const int step = int(std::clamp<qint64>(deadline.remainingTime(), 1, kStepMs));
        if (!read_line(&line, step)) {
            // One short step has passed without a full line. A partly received line is kept in the
            // buffer for the next step.
            if (error_.kind == ImapError::Kind::Timeout)
                continue; // nothing yet
            return false;
        }
        if (!line.startsWith("* "))
            continue;
        const QByteArray u = line.mid(2);
        note_untagged(u);
        qsizetype end = 0;
        bool num = false;
        const qint64 n = upper_word(u, &end).toLongLong(&num);
        const QByteArray what = num ? upper_word(u.mid(end + 1)) : QByteArray();
        if ((what == "EXISTS" && n > known) || (what == "RECENT" && n > known_recent)) {
            // Earlier steps have left a Timeout in error_, which would look like a failure after a
            // successful wait.
            error_ = {};
            return true;
        }
    }
}

bool ImapClient::idle_done()
{
    // DONE carries no tag of its own; the line that ends the wait is the answer to the IDLE
    // command. Untagged lines in between still update the counts.
    if (!write_raw("DONE\r\n"))
        return false;
    QByteArray line;
    for (;;) {
        if (!read_line(&line, opt_.timeout_ms))
            return false;
        if (line.startsWith("* ")) {
            note_untagged(line.mid(2));
            continue;
        }
        if (line.startsWith(idle_tag_ + ' ')) {
            const QByteArray rest = line.mid(idle_tag_.size() + 1);
            if (upper_word(rest) == "OK")
                return true;
            return fail(ImapError::Kind::Protocol, QString::fromUtf8(rest));
        }
    }
}

} // namespace quendal::mail
