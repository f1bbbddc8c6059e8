/*
 * Runs one HTTP request per call through libcurl's easy interface and hands the outcome back as
 * plain Qt values. A CurlRequest, filled by hand or by post() and form(), becomes options on a
 * fresh handle; while curl_easy_perform() runs, two callbacks gather body bytes and header lines
 * in the CurlResult. The handle is freed before the return, so cookies and connections do not
 * carry over to the next call. Callers tell a transport failure (code, error) from a server's
 * refusal (status).
 */
#include "curlclient.h"

#include <QUrl>

namespace quendal::test {

namespace {

// libcurl treats a return value other than size * n as a write error and aborts the transfer. A
// body may arrive in several pieces, hence the append.
size_t collect(char *data, size_t size, size_t n, void *target)
{
    static_cast<QByteArray *>(target)->append(data, qsizetype(size * n));
    return size * n;
}

size_t collectHeader(char *data, size_t size, size_t n, void *target)
{
    const QByteArray line = QByteArray(data, qsizetype(size * n)).trimmed();
    if (!line.isEmpty())
        static_cast<QList<QByteArray> *>(target)->append(line);
    return size * n;
}

} // namespace

CurlRequest CurlRequest::post(const QByteArray &body, const QByteArray &contentType)
{
    CurlRequest r;
    r.method = "POST";
    r.body = body;
    r.hasBody = true;
    r.headers.append("Content-Type: " + contentType);
    return r;
}

CurlRequest CurlRequest::form(const QList<QPair<QString, QString>> &fields)
{
    QByteArray body;
    for (const auto &[key, value] : fields) {
        if (!body.isEmpty())
            body += '&';
        body += QUrl::toPercentEncoding(key) + '=' + QUrl::toPercentEncoding(value);
    }
    return post(body, "application/x-www-form-urlencoded");
}

QByteArray CurlResult::header(const QByteArray &name) const
{
    for (const QByteArray &line : headerLines) {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

CurlResult curlRequest(const QString &url, const CurlRequest &request)
{
    CurlResult result;
    CURL *curl = curl_easy_init();
    char errbuf[CURL_ERROR_SIZE] = {0};
    const QByteArray u = url.toUtf8();
    curl_easy_setopt(curl, CURLOPT_URL, u.constData());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // The asterisk switches proxies off for all hosts, so a proxy set in the environment does not
    // catch requests to a loopback server.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request.timeoutMs);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.headerLines);

    curl_slist *headers = nullptr;
    for (const QByteArray &h : request.headers)
        headers = curl_slist_append(headers, h.constData());
    if (headers)
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

    curl_mime *mime = nullptr;
    if (!request.parts.isEmpty()) {
        mime = curl_mime_init(curl);
        for (const CurlPart &p : request.parts) {
            curl_mimepart *part = curl_mime_addpart(mime);
            curl_mime_name(part, p.name.constData());
            curl_mime_data(part, p.data.constData(), size_t(p.data.size()));
            if (!p.filename.isEmpty())
                curl_mime_filename(part, p.filename.constData());
            if (!p.contentType.isEmpty())
                curl_mime_type(part, p.contentType.constData());
        }
        curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
    } else if (request.hasBody || request.method == "POST") {
        // libcurl keeps the pointer and does not copy the body, which therefore has to live until
        // the transfer ends. The explicit size lets a body contain zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.constData());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, long(request.body.size()));
    }
    // A PATCH with a body keeps the POST options set above and only swaps the verb. HEAD needs its
    // own option, or curl would wait for a body that does not come.
    if (request.method == "HEAD")
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    else if (request.method != "GET" && request.method != "POST")
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.constData());

    const QByteArray ca = request.caFile.toLocal8Bit();
    const QByteArray cert = request.certFile.toLocal8Bit();
    const QByteArray key = request.keyFile.toLocal8Bit();
    if (!ca.isEmpty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca.constData());
    if (!cert.isEmpty()) {
        curl_easy_setopt(curl, CURLOPT_SSLCERT, cert.constData());
        curl_easy_setopt(curl, CURLOPT_SSLKEY, key.constData());
    }

    result.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    // The buffer is filled on failure; when it is empty, curl's general text for the code stands
    // in.
    result.error = QString::fromUtf8(errbuf[0] ? errbuf : curl_easy_strerror(result.code));
    if (mime)
        curl_mime_free(mime);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return result;
}

} // namespace quendal::test
