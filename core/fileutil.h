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
// left as it was, no temporary file stays, and error (when given) says why
// in German ("Auf dem Datenträger ist kein Platz mehr.").
bool write_file_atomic(const QString& path, const QByteArray& data, bool owner_only = true,
                       QString* error = nullptr);

// The streaming form of write_file_atomic, for downloads and files too large
// to hold in memory: open(), write() piece by piece, commit(). Every write
// reaches the file at once (no buffer that could hide a full disk); commit()
// syncs and renames. A writer destroyed or discarded before commit() removes
// its temporary file. The temporary is "<target>.tmp-XXXXXX", locked while
// its writer lives, so that remove_stale_temporaries() knows a kill's
// leftover from a write in progress.
class AtomicFileWriter {
public:
    explicit AtomicFileWriter(const QString& path, bool owner_only = true);
    ~AtomicFileWriter();
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    bool open();
    bool write(const char* data, qsizetype size);
    bool write(const QByteArray& data) { return write(data.constData(), data.size()); }
    // True when the whole file is in place under its name.
    bool commit();
    // Drops what was written; the target stays as it was.
    void discard();

    bool is_open() const { return fd_ >= 0; }
    qint64 size() const { return written_; }
    QString path() const { return path_; }
    // The German reason of the first failure; empty while none happened.
    QString error() const { return error_; }

private:
    bool fail(int error_number);
    void drop_temporary();

    QString path_;
    QByteArray temp_;
    QByteArray journal_;
    bool owner_only_ = true;
    int fd_ = -1;
    qint64 written_ = 0;
    QString error_;
};

// The German reason for a failed write of `path` with the system's error
// number (a full disk, a missing right, a read-only medium, ...).
QString write_failure_text(int error_number, const QString& path);

// Removes the temporary files that a killed write left behind: those in the
// client's own folders and those noted for writes elsewhere (exports,
// downloads into a folder the user chose). A temporary that a running
// writer (of this or another client) still holds stays. Called at start.
// Returns how many were removed.
int remove_stale_temporaries();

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
