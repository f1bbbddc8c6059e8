#pragma once
// The versions of the demo's records, as a practice server offers them for a
// conditional write: a read answers the record's version as ETag; a PATCH
// or PUT whose If-Match names another version than the one stored is refused
// with 412 and changes nothing. The version is a digest of the record as
// the read answers it, so it needs no storage of its own and a restart keeps
// it. A write without If-Match is taken as before.

#include "tests/support/fakeserver.h"

#include <QByteArray>
#include <QJsonValue>

#include <optional>

namespace quendal::demo {

// "\"<hex>\"": the same for the same content, another for any change.
QByteArray versionOf(const QJsonValue& record);
// `reply` with the version of `record` as its ETag.
test::Reply withVersion(const test::Reply& reply, const QJsonValue& record);
// A JSON answer of `record` with its version.
test::Reply versioned(const QJsonValue& record, int status = 200);
// The 412 answer when the request's If-Match names neither `current`'s
// version nor "*"; nullopt otherwise (no If-Match, or the version stored).
std::optional<test::Reply> staleWrite(const test::RecordedRequest& request, const QJsonValue& current);

} // namespace quendal::demo
