#pragma once
// A bare libcurl client for the fake server's own tests, independent of the
// client's request layer.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <curl/curl.h>

namespace quendal::test {

struct CurlPart {
    QByteArray name;
    QByteArray data;
    QByteArray filename;    // empty: plain field
    QByteArray contentType; // empty: curl's default
};

struct CurlRequest {
    QByteArray method = "GET";
    QByteArray body;
    bool hasBody = false;
    QList<QByteArray> headers; // "Name: value"
    QList<CurlPart> parts;     // multipart body when not empty
    QString caFile, certFile, keyFile;
    bool followRedirects = false;
    long timeoutMs = 5000;

    static CurlRequest get() { return {}; }
    static CurlRequest post(const QByteArray &body, const QByteArray &contentType);
    static CurlRequest form(const QList<QPair<QString, QString>> &fields);
};

struct CurlResult {
    CURLcode code = CURLE_OK;
    long status = 0;
    QByteArray body;
    QList<QByteArray> headerLines;
    QString error;
    bool ok() const { return code == CURLE_OK; }
    QByteArray header(const QByteArray &name) const;
};

CurlResult curlRequest(const QString &url, const CurlRequest &request = {});

} // namespace quendal::test
