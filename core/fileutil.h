#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace quendal {

// Writes to a temporary file beside the target, syncs it and renames it into
// place, so readers see the old or the new content, never a torn file. The
// file is owner-only unless owner_only is false. On failure the old file is
// left as it was and error (when given) says why.
bool write_file_atomic(const QString& path, const QByteArray& data, bool owner_only = true,
                       QString* error = nullptr);

// JSON text with an indent of `indent` blanks per level (0: one line),
// non-ASCII characters kept as they are, ", " and ": " separators as the
// files of this client have always been written.
QByteArray json_dump(const QJsonValue& value, int indent = 2);

// A JSON value as the text it stands for in paths, queries and form
// fields: strings as they are, whole numbers without a fraction, true/false,
// arrays and objects as compact JSON, null as empty text.
QString json_text(const QJsonValue& value);
// The same for the member `key` of a record.
QString json_text(const QJsonObject& record, const char* key);

// The truth a loosely typed server value stands for: false, 0, "", [], {},
// null and a missing value are false, everything else true.
bool json_truthy(const QJsonValue& value);

// Reads a JSON file; nullopt when it is missing or not valid JSON.
std::optional<QJsonValue> read_json_file(const QString& path);

// The JSON object stored in a file, or an empty object.
QJsonObject read_json_object(const QString& path);

// Atomic write of json_dump(value, 2) plus a final line break.
bool write_json_file(const QString& path, const QJsonValue& value, bool owner_only = true,
                     QString* error = nullptr);

// Sets one key of a JSON object file, keeping its other keys.
bool update_json_file(const QString& path, const QString& key, const QJsonValue& value,
                      bool owner_only = true);

// A name that came from outside (server, peer, mail) reduced to its last
// path component; empty, "." and ".." become empty.
QString safe_base_name(const QString& name);

// The file name a Content-Disposition header proposes: the text after its
// last "filename=", surrounding quotes removed, reduced by safe_base_name and
// without control characters. Empty when there is none.
QString disposition_file_name(const QByteArray& header);

} // namespace quendal
