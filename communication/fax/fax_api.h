#pragma once

#include "core/net/servcon.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <chrono>
#include <optional>

// The fax family's server calls, all through servcon::_fax_api: the decoded
// JSON on 200/201, else an ErrorReply whose `error` is shown as it stands.
// Ids always go out as integers. The PDF of a fax is shared::fax_pdf.
namespace quendal::fax {

// GET "fax/status" (15 s): FaxServiceStatus.
servcon::ApiReply fax_status();

// One addressee of a broadcast; an empty name goes out as null.
struct FaxRecipient {
    QString number;
    QString name;
};

// A cover page; present (even with empty texts) when one is wanted.
struct FaxCover {
    QString subject;
    QString message;
};

// The send's wait for its answer, long because the PDF may go up in the
// request. Tests shorten it by the name kSendTimeout.
inline constexpr char kSendTimeout[] = "fax.SEND_TIMEOUT";
inline constexpr std::chrono::milliseconds SEND_TIMEOUT = std::chrono::seconds(120);

// POST "faxes/send" (SEND_TIMEOUT). With recipients, `fax_numbers` replaces
// `fax_number`/`recipient`; every other key goes out only when given.
struct FaxSendRequest {
    QString fax_number;
    QString filename;
    QByteArray pdf_bytes;
    QString patnum;
    QString recipient;
    QList<FaxRecipient> recipients;
    std::optional<FaxCover> cover;
};
QJsonObject fax_send_body(const FaxSendRequest& request);
servcon::ApiReply fax_send(const FaxSendRequest& request);

// POST "faxes/<id>/retry" and ".../cancel" (40 s, body {}).
servcon::ApiReply fax_retry(qint64 id);
servcon::ApiReply fax_cancel(qint64 id);

// POST "faxes/<id>/archive" (60 s) with {"patnum": <integer>}. A patient
// number that is not all digits is refused here, nothing is sent.
servcon::ApiReply fax_archive(qint64 id, const QString& patnum);

} // namespace quendal::fax
