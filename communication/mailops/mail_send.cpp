/*
 * Sends a mail by SMTP, through an Exchange connector or as an internal message of the practice
 * server, and can test SMTP settings without sending. send_email_by_account picks the path from
 * the account stored in the compose data. The SMTP path builds the whole MIME message in memory
 * before it opens a connection, so a bad address or an unreadable attachment ends the send without
 * any traffic. Sending and testing share one handle setup, so a passed test used the same
 * encryption and certificate rules as a send. Failures come back as translated text; SMTP and
 * internal sends can also answer "maybe sent", when delivery could not be confirmed.
 */
#include "communication/mailops/mail_send.h"

#include "communication/mail/exchange_mailbox.h"
#include "communication/mail/mail_mime.h"
#include "communication/mail/mailbox.h"
#include "communication/send/send_rules.h"
#include "core/clock.h"
#include "core/i18n/i18n.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"
#include "core/process/logging.h"
#include "core/session/config.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QMimeDatabase>

#include <curl/curl.h>
#include <gmime/gmime.h>
#include <openssl/ssl.h>

#include <mutex>

namespace quendal::mail {

namespace {

// Built on first use, so it does not depend on the order in which static objects of other files
// are set up.
const Logger& mail_send_log()
{
    static const Logger instance("mail.send");
    return instance;
}

// Holds the one reference that a g_mime_*_new call returns and drops it on every way out of the
// scope, early error returns included. Copying is off because two holders of one reference would
// release it twice.
template <typename T> struct GObj {
    T* p = nullptr;
    explicit GObj(T* v) : p(v) {}
    ~GObj()
    {
        if (p)
            g_object_unref(p);
    }
    GObj(const GObj&) = delete;
    GObj& operator=(const GObj&) = delete;
};

// Either character alone counts, so a lone CR or LF is found as well as the CRLF pair.
bool has_line_break(const QString& text)
{
    return text.contains(QLatin1Char('\r')) || text.contains(QLatin1Char('\n'));
}

// Every mailbox of a parsed list (group members included), in order.
void collect_addresses(InternetAddressList* list, QStringList* out)
{
    const int n = internet_address_list_length(list);
    for (int i = 0; i < n; ++i) {
        InternetAddress* address = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
            const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
            const QString text = QString::fromUtf8(addr ? addr : "");
            // An entry without "@" is not collected. A field that holds just the word office
            // therefore yields nothing, and add_addresses reports it as invalid.
            if (text.contains(QLatin1Char('@')))
                out->append(text);
        } else if (INTERNET_ADDRESS_IS_GROUP(address)) {
            collect_addresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), out);
        }
    }
}

// Parses the typed field into the message's header list; false when some
// part of it is no address.
bool add_addresses(GMimeMessage* message, GMimeAddressType type, const QString& text, QStringList* recipients)
{
    // A blank field is no error, since Cc may stay empty; compose_message checks afterwards that
    // To and Cc together gave at least one recipient.
    if (text.trimmed().isEmpty())
        return true;
    // "," and ";" both separate addresses in what staff type.
    QString typed = text;
    typed.replace(QLatin1Char(';'), QLatin1Char(','));
    InternetAddressList* parsed = internet_address_list_parse(nullptr, typed.toUtf8().constData());
    if (!parsed)
        return false;
    QStringList found;
    collect_addresses(parsed, &found);
    const bool ok = !found.isEmpty();
    if (ok)
        internet_address_list_append(g_mime_message_get_addresses(message, type), parsed);
    // The append above took its own references to the addresses, so the parsed list itself can go
    // in both cases.
    g_object_unref(parsed);
    recipients->append(found);
    return ok;
}

// Gives the domain for the Message-ID: the text after the last "@", or "localhost" when there is
// no "@" or nothing follows it, so the ID has a right-hand side in every case.
QByteArray address_domain(const QString& from)
{
    const qsizetype at = from.lastIndexOf(QLatin1Char('@'));
    const QString domain = at >= 0 ? from.mid(at + 1).trimmed() : QString();
    return domain.isEmpty() ? QByteArrayLiteral("localhost") : domain.toUtf8();
}

// Returns a new part that the caller must unref, or null with *error set when the file can't be
// opened. The file is read whole, so its size counts in memory, and again in its Base64 form once
// the message is written out.
GMimePart* attachment_part(const QString& path, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = quendal::tr("Anhang konnte nicht gelesen werden: {0}").replace("{0}", QFileInfo(path).fileName());
        return nullptr;
    }
    const QByteArray bytes = file.readAll();
    const QString mime = QMimeDatabase().mimeTypeForFile(path).name();
    // Splits at the first slash and keeps the rest together: "image/svg+xml" gives "image" and
    // "svg+xml". Should either half be empty, the part falls back to "application" or
    // "octet-stream" below.
    const QByteArray type = mime.section(QLatin1Char('/'), 0, 0).toUtf8();
    const QByteArray subtype = mime.section(QLatin1Char('/'), 1).toUtf8();
    GMimePart* part = g_mime_part_new_with_type(type.isEmpty() ? "application" : type.constData(),
                                                subtype.isEmpty() ? "octet-stream" : subtype.constData());
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(bytes.constData(), size_t(bytes.size()));
    // DEFAULT says that the stream holds the plain file bytes. The Base64 set further down is what
    // the part is written with; naming it here instead would make GMime take the raw bytes for
    // Base64 text.
    GMimeDataWrapper* content = g_mime_data_wrapper_new_with_stream(stream, GMIME_CONTENT_ENCODING_DEFAULT);
    // The wrapper keeps its own reference to the stream, and the part later does the same with the
    // wrapper, so each local reference is dropped as soon as it has been handed on.
    g_object_unref(stream);
    g_mime_part_set_content(part, content);
    g_object_unref(content);
    g_mime_part_set_filename(part, QFileInfo(path).fileName().toUtf8().constData());
    g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
    return part;
}

// ---- SMTP on libcurl

struct Upload {
    QByteArray data;
    // Bytes handed to libcurl so far. send_smtp_email reads it after a failure to tell whether the
    // whole message had left.
    qsizetype pos = 0;
};

// Copies the next piece, at most what fits. With 40000 bytes and room for 16384, the calls give
// 16384, 16384 and 7232; a further call gives 0, which libcurl takes as the end of the data.
size_t read_upload(char* buffer, size_t size, size_t n, void* user)
{
    auto* up = static_cast<Upload*>(user);
    const qsizetype room = qsizetype(size * n);
    const qsizetype take = qMin(room, up->data.size() - up->pos);
    memcpy(buffer, up->data.constData() + up->pos, size_t(take));
    up->pos += take;
    return size_t(take);
}

// The system store stays; the practice's own CA file is added to it.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void*)
{
    // The cast holds only while libcurl runs on OpenSSL, whose context it passes in here. The
    // store belongs to that context and must not be freed. Without the variable, the store stays
    // as libcurl filled it.
    const QByteArray file = QFile::encodeName(qEnvironmentVariable("QUENDAL_MAIL_CA_FILE"));
    if (!file.isEmpty())
        X509_STORE_load_file(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx)), file.constData());
    return CURLE_OK;
}

// Turns the libcurl code into a message for the user. Codes with a clear cause get their own
// sentence; the rest share a general one that carries the server's reply code and the detail text.
QString smtp_error_text(CURLcode code, const char* detail, long response)
{
    switch (code) {
    case CURLE_USE_SSL_FAILED:
        return quendal::tr("Der SMTP-Server bietet keine verschlüsselte Verbindung (STARTTLS) an.");
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
        return quendal::tr("Das Zertifikat des SMTP-Servers ist nicht vertrauenswürdig.");
    case CURLE_SSL_CONNECT_ERROR:
        return quendal::tr("Die verschlüsselte Verbindung zum SMTP-Server ist fehlgeschlagen.");
    case CURLE_LOGIN_DENIED:
        return quendal::tr("Die Anmeldung am SMTP-Server wurde abgelehnt.");
    case CURLE_OPERATION_TIMEDOUT:
        return quendal::tr("Zeitüberschreitung bei der Verbindung zum SMTP-Server.");
    case CURLE_COULDNT_RESOLVE_HOST:
        return quendal::tr("Der SMTP-Server wurde nicht gefunden.");
    case CURLE_COULDNT_CONNECT:
        return quendal::tr("Keine Verbindung zum SMTP-Server.");
    default:
        break;
    }
    // A server reply code is preferred: 550 shows as "(550)". With response 0 there was no reply
    // to quote, so libcurl's own description of the error fills the bracket.
    QString text = quendal::tr("Der SMTP-Server hat den Versand abgelehnt ({0}).")
                       .replace("{0}", response > 0 ? QString::number(response) : QString::fromUtf8(curl_easy_strerror(code)));
    if (detail && *detail)
        text += QLatin1Char('\n') + QString::fromUtf8(detail).trimmed();
    return text;
}

// Accepts values stored as numbers too: 1234 becomes "1234", where toString() alone would give an
// empty string. A missing key does give an empty string, and the callers' fallbacks rely on that.
QString account_text(const QJsonObject& account, const char* key)
{
    const QJsonValue v = account.value(QLatin1String(key));
    return v.isDouble() ? QString::number(v.toInteger()) : v.toString();
}

} // namespace

// Leaves the sender empty, because the compose data is not asked for it; send_smtp_email fills it
// from the account. Missing keys become empty strings and empty attachment paths are dropped.
OutgoingMail OutgoingMail::from_data(const QJsonObject& data)
{
    OutgoingMail mail;
    mail.to = data.value(QStringLiteral("to")).toString();
    mail.cc = data.value(QStringLiteral("cc")).toString();
    mail.subject = data.value(QStringLiteral("subject")).toString();
    mail.body = data.value(QStringLiteral("body")).toString();
    for (const QJsonValue& v : data.value(QStringLiteral("attachments")).toArray())
        if (!v.toString().isEmpty())
            mail.attachments << v.toString();
    return mail;
}

// Returns the finished message with CRLF line ends, or nothing with *error set. error must not be
// null; recipients may be, and otherwise receives the To addresses followed by the Cc ones for the
// SMTP envelope.
std::optional<QByteArray> compose_message(const OutgoingMail& mail, QStringList* recipients, QString* error)
{
    QStringList dummy;
    if (!recipients)
        recipients = &dummy;
    // add_addresses only appends, so entries left from an earlier call would otherwise receive
    // this mail as well.
    recipients->clear();
    // These four texts end up in header lines, where a line break would let the rest of the text
    // start a header of its own. The body is not checked, since line breaks belong there.
    if (has_line_break(mail.to) || has_line_break(mail.cc) || has_line_break(mail.subject) || has_line_break(mail.from)) {
        *error = quendal::tr("Empfänger und Betreff dürfen keinen Zeilenumbruch enthalten.");
        return std::nullopt;
    }
    ensure_gmime();
    GObj<GMimeMessage> message(g_mime_message_new(TRUE));
    g_mime_message_add_mailbox(message.p, GMIME_ADDRESS_TYPE_FROM, nullptr, mail.from.toUtf8().constData());
    if (!add_addresses(message.p, GMIME_ADDRESS_TYPE_TO, mail.to, recipients)
        || !add_addresses(message.p, GMIME_ADDRESS_TYPE_CC, mail.cc, recipients)) {
        *error = quendal::tr("Ungültige Empfängeradresse.");
        return std::nullopt;
    }
    // Reached with an empty list when both fields were blank, which add_addresses accepts for each
    // field on its own.
    if (recipients->isEmpty()) {
        *error = quendal::tr("Kein Empfänger angegeben.");
        return std::nullopt;
    }
    g_mime_message_set_subject(message.p, mail.subject.toUtf8().constData(), "utf-8");
    GDateTime* now = g_date_time_new_now_local();
    g_mime_message_set_date(message.p, now);
    g_date_time_unref(now);
    // The generated string belongs to the caller and the message keeps its own copy, hence the
    // g_free after it is set.
    char* id = g_mime_utils_generate_message_id(address_domain(mail.from).constData());
    g_mime_message_set_message_id(message.p, id);
    g_free(id);

    GObj<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
    GObj<GMimeTextPart> text(g_mime_text_part_new_with_subtype("plain"));
    const QByteArray body = mail.body.toUtf8();
    // The UTF-8 bytes go in as they are: set_text would convert them to the
    // smallest charset that holds them (Latin-1 for German) and the label
    // set below would then lie about the body.
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(body.constData(), size_t(body.size()));
    GMimeDataWrapper* content = g_mime_data_wrapper_new_with_stream(stream, GMIME_CONTENT_ENCODING_DEFAULT);
    g_object_unref(stream);
    g_mime_part_set_content(GMIME_PART(text.p), content);
    g_object_unref(content);
    // An empty body stays ASCII with no long line, and so goes out as us-ascii in 7bit.
    bool ascii = true;
    for (char c : body)
        ascii = ascii && uchar(c) < 0x80;
    g_mime_text_part_set_charset(text.p, ascii ? "us-ascii" : "utf-8");
    // Counts bytes between line feeds: a line of 76 keeps 7bit, one of 77 switches the whole body
    // to quoted-printable. A CR before the line feed counts too.
    bool long_line = false;
    for (const QByteArray& line : body.split('\n'))
        long_line = long_line || line.size() > 76;
    // SMTP allows 998 bytes a line and 7 bits; quoted-printable keeps both.
    g_mime_part_set_content_encoding(GMIME_PART(text.p), ascii && !long_line ? GMIME_CONTENT_ENCODING_7BIT
                                                                            : GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
    g_mime_multipart_add(mixed.p, GMIME_OBJECT(text.p));
    for (const QString& path : mail.attachments) {
        GMimePart* part = attachment_part(path, error);
        if (!part)
            return std::nullopt;
        // The multipart takes its own reference, so the one from attachment_part is released right
        // after. If a later attachment fails, the holders above free everything added so far.
        g_mime_multipart_add(mixed.p, GMIME_OBJECT(part));
        g_object_unref(part);
    }
    g_mime_message_set_mime_part(message.p, GMIME_OBJECT(mixed.p));

    GMimeFormatOptions* format = g_mime_format_options_clone(nullptr);
    // SMTP wants CRLF at each line end. The setting goes on a clone, so GMime's shared default
    // options stay as they are.
    g_mime_format_options_set_newline_format(format, GMIME_NEWLINE_FORMAT_DOS);
    char* raw = g_mime_object_to_string(GMIME_OBJECT(message.p), format);
    g_mime_format_options_free(format);
    QByteArray out(raw ? raw : "");
    g_free(raw);
    return out;
}

namespace {

// A handle with the connection options sending and the test share: the
// scheme by the encryption word, STARTTLS demanded unless "none" (smtps is
// TLS from the first byte anyway), peers verified, AUTH only when user and
// password are both given. libcurl keeps copies of the strings it is given.
CURL* open_smtp(const QString& server, int port, const QString& user, const QString& password,
                const QString& encryption, int timeout_ms, char* detail)
{
    // Sends may run on worker threads, and curl_global_init must not race with itself; call_once
    // lets the first caller finish before another goes on.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    // The caller owns the returned handle and must call curl_easy_cleanup on it; null means that
    // libcurl could not create one.
    CURL* curl = curl_easy_init();
    if (!curl)
        return nullptr;
    QString host = server;
    // A bare IPv6 address has colons of its own. Brackets keep them apart from the colon before
    // the port; a host already in brackets is left alone.
    if (host.contains(QLatin1Char(':')) && !host.startsWith(QLatin1Char('[')))
        host = QLatin1Char('[') + host + QLatin1Char(']');
    // Only the exact lower-case word "tls" selects smtps, so callers trim and lower-case the
    // encryption word first.
    const QByteArray url = ((encryption == QLatin1String("tls") ? QStringLiteral("smtps://") : QStringLiteral("smtp://"))
                            + host + QLatin1Char(':') + QString::number(port))
                               .toUtf8();
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    // Connects directly even where the environment names a proxy.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // Keeps libcurl from using signals for its timeouts, which would not be usable from several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Unlike the strings, this buffer is not copied: it must hold CURL_ERROR_SIZE bytes and live
    // until the handle is cleaned up.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(timeout_ms));
    // This option counts whole seconds: 30000 ms gives 30, while 500 ms would round down to 0 and
    // is raised to 1.
    curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, long(qMax(1, timeout_ms / 1000)));
    // An empty or unknown word also demands encryption. If the server offers no STARTTLS, the
    // transfer stops with CURLE_USE_SSL_FAILED before any login.
    if (encryption != QLatin1String("none"))
        curl_easy_setopt(curl, CURLOPT_USE_SSL, long(CURLUSESSL_ALL));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 requires the certificate to carry the name of the host, in addition to the valid chain
    // asked for above.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca);
    if (!user.isEmpty() && !password.isEmpty()) {
        const QByteArray user8 = user.toUtf8();
        QByteArray password8 = password.toUtf8();
        curl_easy_setopt(curl, CURLOPT_USERNAME, user8.constData());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, password8.constData());
        // Has to follow the setopt call, which takes the copy that libcurl logs in with; earlier,
        // zero bytes would be sent as the password.
        password8.fill('\0');
    }
    return curl;
}

} // namespace

// Blocks until the server has answered or a timeout strikes. timeout_ms limits connecting, waiting
// for a reply and a stall in the transfer, each on its own, not the send as a whole.
SendResult send_smtp_email(const QJsonObject& data, const QJsonObject& account, int timeout_ms)
{
    const QString server = account_text(account, "smtp_server").trimmed();
    if (server.isEmpty())
        return SendResult::failure(quendal::tr("SMTP-Server nicht konfiguriert"));
    // Going through QVariant accepts 465 as well as "465". A missing or unreadable port gives 0
    // and, like 70000, is replaced by 587.
    int port = account.value(QStringLiteral("smtp_port")).toVariant().toInt();
    if (port <= 0 || port > 65535)
        port = 587;
    const QString email = account_text(account, "email");
    QString user = account_text(account, "smtp_user");
    // Many accounts use one login for both directions: without an SMTP user the account's e-mail
    // address serves, and without an SMTP password the IMAP one.
    if (user.isEmpty())
        user = email;
    QString password = account_text(account, "smtp_password");
    if (password.isEmpty())
        password = account_text(account, "imap_password");
    const QString encryption = account_text(account, "smtp_encryption").trimmed().toLower();

    OutgoingMail mail = OutgoingMail::from_data(data);
    mail.from = email;
    QStringList recipients;
    QString error;
    const std::optional<QByteArray> raw = compose_message(mail, &recipients, &error);
    if (!raw)
        return SendResult::failure(error);

    // Zeroed so that smtp_error_text finds an empty string, not stray bytes, when libcurl writes
    // no detail.
    char detail[CURL_ERROR_SIZE] = {0};
    CURL* curl = open_smtp(server, port, user, password, encryption, timeout_ms, detail);
    if (!curl)
        return SendResult::failure(quendal::tr("Keine Verbindung zum SMTP-Server."));
    const QByteArray from = "<" + email.toUtf8() + ">";
    // The envelope decides who gets the mail, so Cc addresses are listed beside the To ones. Each
    // append copies its string, but libcurl only borrows the list, which must therefore stay until
    // the transfer is over.
    curl_slist* rcpt = nullptr;
    for (const QString& r : recipients)
        rcpt = curl_slist_append(rcpt, ("<" + r.toUtf8() + ">").constData());
    Upload upload{*raw, 0};
    // No total bound (attachments may be large); a stall of the timeout ends it.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Together with the limit above, fewer than one byte a second over this time ends the transfer
    // with CURLE_OPERATION_TIMEDOUT.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, long(qMax(1, timeout_ms / 1000)));
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.constData());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_upload);
    curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    // The size known in advance lets libcurl announce it with MAIL FROM where the server supports
    // SIZE, so a message that is too large can be refused before its data is sent.
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, curl_off_t(upload.data.size()));

    const CURLcode code = curl_easy_perform(curl);
    long response = 0;
    // Must be read before the cleanup, which destroys the handle; it stays 0 when no server reply
    // came.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response);
    curl_slist_free_all(rcpt);
    curl_easy_cleanup(curl);
    if (code != CURLE_OK) {
        mail_send_log().warning(QStringLiteral("[SMTP] send through %1:%2 failed: %3").arg(server).arg(port).arg(curl_easy_strerror(code)));
        // The whole message had left and the server's answer to it never
        // came: it may be on its way.
        const bool left = upload.pos == upload.data.size() && upload.data.size() > 0;
        // Of 5000 bytes, a timeout at position 5000 gives "maybe sent", since the server may have
        // accepted the mail. At 3000 it is a plain failure, as is a refused login, where nothing
        // was uploaded. The size test keeps 0 of 0 bytes from counting as left.
        if (left && (code == CURLE_OPERATION_TIMEDOUT || code == CURLE_RECV_ERROR || code == CURLE_GOT_NOTHING))
            return SendResult::maybe_sent(send::maybe_delivered_text());
        return SendResult::failure(smtp_error_text(code, detail, response));
    }
    return SendResult::success();
}

// Logs in and quits without sending a mail. *error is written only when the result is false.
bool test_smtp_connection(const QString& host_in, int port, const QString& user, const QString& password,
                          const QString& encryption_in, int timeout_ms, QString* error)
{
    const QString encryption = encryption_in.trimmed().toLower();
    const QString host = host_in.trimmed();
    char detail[CURL_ERROR_SIZE] = {0};
    CURL* curl = open_smtp(host, port, user, password, encryption, timeout_ms, detail);
    if (!curl) {
        *error = quendal::tr("Keine Verbindung zum SMTP-Server.");
        return false;
    }
    // A limit on the whole exchange fits here, unlike in the send, because no data of unknown size
    // is transferred.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(timeout_ms));
    // Without envelope or upload, libcurl sends the custom command after the
    // greeting, EHLO, STARTTLS and AUTH, then QUIT.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "NOOP");
    // Swallows the server's reply, which libcurl would otherwise print to stdout. Returning less
    // than size * n would abort the test with a write error. The plus sign turns the lambda into a
    // plain function pointer, as the variadic setopt needs.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
    const CURLcode code = curl_easy_perform(curl);
    long response = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response);
    curl_easy_cleanup(curl);
    if (code != CURLE_OK) {
        mail_send_log().warning(QStringLiteral("[SMTP] test of %1:%2 failed: %3").arg(host).arg(port).arg(curl_easy_strerror(code)));
        *error = smtp_error_text(code, detail, response);
        return false;
    }
    return true;
}

// Works in three steps: look up the recipient, upload the attachments, post the message that names
// both. Each step needs the ids from the one before, and a failure returns before the message is
// posted.
SendResult send_internal_email(const QJsonObject& data, const QString& key)
{
    const QJsonObject me = config::user();
    if (me.isEmpty())
        return SendResult::failure(quendal::tr("Benutzer nicht eingeloggt"));
    const QJsonValue my_id = me.value(QStringLiteral("id"));
    if (my_id.isUndefined() || my_id.isNull())
        return SendResult::failure(quendal::tr("Benutzer-ID nicht gefunden"));
    // The whole field is taken as one user name; it is not split at commas as in the SMTP path.
    const QString to = data.value(QStringLiteral("to")).toString().trimmed();
    // An empty name makes no request and ends at the missing-ID message below.
    const servcon::ApiReply lookup =
        to.isEmpty() ? servcon::ApiReply{} : servcon::get_json(QStringLiteral("username"), encode_segment(to));
    // A read that failed is no "unknown user": it says why.
    if (!to.isEmpty() && !lookup.ok && lookup.http_status != 404)
        return SendResult::failure(lookup.error());
    // The answer may be one user object or a list, of which the first entry counts. A 404 or an
    // empty list leaves recipient empty, so the ID check below reports it.
    const QJsonValue found = lookup.ok ? lookup.value : QJsonValue();
    QJsonObject recipient = found.toObject();
    if (found.isArray() && !found.toArray().isEmpty())
        recipient = found.toArray().first().toObject();
    const QJsonValue their_id = recipient.value(QStringLiteral("id"));
    if (to.isEmpty() || their_id.isUndefined() || their_id.isNull())
        return SendResult::failure(quendal::tr("Benutzer '{0}' hat keine ID").replace("{0}", to));

    QStringList ids;
    for (const QString& path : OutgoingMail::from_data(data).attachments) {
        // The message links its attachments by id: a confirmation without
        // one (a proxy's page among them) stores nothing the mail can name.
        const servcon::UploadReply reply = servcon::create_file(QStringLiteral("patfiles"), path);
        const QJsonValue id = reply.ok ? reply.id : QJsonValue();
        if (id.isUndefined() || id.isNull())
            return SendResult::failure(quendal::tr("Anhang konnte nicht hochgeladen werden: Fehler beim Hochladen von {0}")
                                           .replace("{0}", path));
        // Numeric ids go through toInteger because QString::number on a double would turn 1234567
        // into "1.23457e+06".
        ids << (id.isDouble() ? QString::number(id.toInteger()) : id.toString());
    }

    QJsonObject mail;
    mail.insert(QStringLiteral("senddate"), quendal::clock().now().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    // Uploads 12 and 15 give "12,15"; a mail without attachments carries "0".
    mail.insert(QStringLiteral("fileid"), ids.isEmpty() ? QStringLiteral("0") : ids.join(QLatin1Char(',')));
    mail.insert(QStringLiteral("textbody"), data.value(QStringLiteral("body")).toString());
    mail.insert(QStringLiteral("subject"), data.value(QStringLiteral("subject")).toString());
    mail.insert(QStringLiteral("sender"), send::user_id_value(my_id));
    mail.insert(QStringLiteral("recipient"), send::user_id_value(their_id));
    mail.insert(QStringLiteral("recipientrole"), QStringLiteral("None"));
    mail.insert(QStringLiteral("priority"), 1);
    mail.insert(QStringLiteral("deadline"), QStringLiteral("2023-07-23T09:55:44.347Z"));
    // Only the message carries the key: each upload above is its own
    // creation. A post without answer is looked for in the sent messages.
    const edit::Created made = send::post_internal(mail, key);
    if (made.result == edit::CreateResult::Created)
        return SendResult::success();
    // Kept apart from failure, because a second send could deliver the message twice.
    if (made.result == edit::CreateResult::Unknown)
        return SendResult::maybe_sent(send::maybe_delivered_text());
    if (made.reply.unknown()) // looked for and not there
        return SendResult::failure(send::not_delivered_text());
    const servcon::ApiReply& reply = made.reply;
    // An HTTP error with a body shows the server's own words, say the text sent with a 422;
    // without a status or body, the reply's general error text is used.
    if (!reply.ok)
        return SendResult::failure(quendal::tr("Server-Fehler: ") +
                                   (reply.http_status >= 400 && !reply.raw.isEmpty() ? QString::fromUtf8(reply.raw)
                                                                                     : reply.error()));
    return SendResult::success();
}

// The connector answers just true or false, so this path has no "maybe sent" outcome. It is
// released on every return.
SendResult send_exchange_email(const QJsonObject& data, const QJsonObject& account)
{
    QString error;
    std::unique_ptr<exchange::ExchangeConnector> connector = get_exchange_connector(account, 30, &error);
    if (!connector)
        return SendResult::failure(error);
    const OutgoingMail mail = OutgoingMail::from_data(data);
    if (has_line_break(mail.to) || has_line_break(mail.cc) || has_line_break(mail.subject))
        return SendResult::failure(quendal::tr("Empfänger und Betreff dürfen keinen Zeilenumbruch enthalten."));
    // The connector takes Cc after the body, unlike the field order in OutgoingMail; the texts are
    // all strings, so a swap would still compile.
    if (!connector->send_email(mail.to, mail.subject, mail.body, mail.cc, {}, mail.attachments))
        return SendResult::failure(quendal::tr("Exchange konnte E-Mail nicht senden"));
    return SendResult::success();
}

// No stored account means internal mail. Only the exact server_type "exchange" selects Exchange;
// any other value, or none, goes to SMTP. The key reaches the internal path alone, where it marks
// the post.
SendResult send_email_by_account(const QJsonObject& data, const QString& key)
{
    const QJsonObject account = data.value(QStringLiteral("selected_account")).toObject();
    if (account.isEmpty() || is_internal(account))
        return send_internal_email(data, key);
    if (account.value(QStringLiteral("server_type")).toString() == QLatin1String("exchange"))
        return send_exchange_email(data, account);
    return send_smtp_email(data, account);
}

} // namespace quendal::mail
