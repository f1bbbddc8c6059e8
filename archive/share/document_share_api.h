#pragma once

#include "core/net/servcon.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// The server calls of the secure patient document links and the rules that
// turn their answers into what the dialog shows.
namespace quendal::share {

// GET "document-shares/contact/<patnum>" (15 s).
servcon::ApiReply contact(qint64 patnum);
// GET "document-shares" with patnum in the query (15 s).
servcon::ApiReply shares(qint64 patnum);
// POST "document-shares" with the new link (30 s).
servcon::ApiReply create(const QJsonObject& link);
// POST "document-shares/<id>/revoke" with an empty object (15 s).
servcon::ApiReply revoke(const QJsonValue& id);

// What the contact check allows: `ok` with the target line, or the first
// problem found.
struct ContactLine {
    bool ok = false;
    QString text;
};
ContactLine contact_line(const servcon::ApiReply& reply);

// "SMS" for the channel "sms", else "E-Mail".
QString channel_text(const QString& channel);
// "Dokument", "Upload", anything else as it comes.
QString kind_text(const QString& kind);

// What goes out for a new link.
struct LinkRequest {
    QString kind;      // "download" or "upload"
    qint64 patnum = 0;
    QString file;      // download
    QString label;     // download: the title field
    QString message;   // other uploads: which documents
    QString purpose;   // "impfpass" or empty
    int days = 7;
};
QJsonObject link_body(const LinkRequest& request);

// One row of the listing.
struct ShareRow {
    QString kind;
    QString title;
    QString sent;
    QString state;
    bool revocable = false;
    QJsonValue id;
};
ShareRow share_row(const QJsonObject& share);

} // namespace quendal::share
