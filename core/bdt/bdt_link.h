#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QMap>
#include <QString>

#include <optional>

// The link to the practice management system: it writes the patient that is
// open there into a small BDT/GDT hand-over file in a folder of this
// workstation. This module reads that file and keeps the server's master
// data of the patient in step with it. The synchronisation runs on the GUI
// thread (side panel); read_stable waits and belongs on a worker.
//
// Wiring for the main window: watch the folder config().path and the file;
// on a change read it with read_stable on a worker; a patient it gives is
// kept as the current BDT patient and handed to SidePanel::refresh(bdt)
// (which runs patient(bdt, true) and reports its status text); a refused
// reading's reason goes to the status bar. The chat reads
// current_patient_number().
namespace quendal::bdt {

// One field of the hand-over file: its label from the server's table, the
// content, and for 3108 (insurance kind) and 3110 (gender) the decoded text
// when the content has one.
struct Field {
    QString label;
    QString content;
    std::optional<QString> decoded;

    bool operator==(const Field&) const = default;
};

// Field id (four digits as text) to field.
using BdtPatient = QMap<QString, Field>;

// Read once per run at the first use: the workstation's BDT folder and file
// name and the server's field label table (field id to German label).
struct Config {
    QString path;
    QString file;
    QHash<QString, QString> labels;
};
const Config& config();
// Tests: use this configuration instead of asking the server, or (nullopt)
// forget it so the next use asks again.
void set_config(std::optional<Config> config);

// Reads the label table from an answer of GET "bdtcodes/", which may also be
// a JSON text holding the object. Not an object: empty table and a console
// line saying so.
QHash<QString, QString> labels_from_answer(const QJsonValue& answer);

// The rule for the configured file name, for every caller: a plain name
// inside the BDT folder, never a path that leads elsewhere.
bool is_plain_file_name(const QString& name);

// Full path of the hand-over file; empty when folder or file name is not
// configured.
QString hand_over_path();
bool hand_over_exists();

// True for a text that a right decoding does not give: C1 control
// characters (bytes of another code page read as ISO 8859-1) or the
// replacement character.
bool misdecoded(const QString& text);

// The lines of a hand-over file: field id to trimmed content, the last line
// of an id winning. Lines of 6 characters or fewer (line end counted) are
// skipped; CR LF, LF and CR all end a line. A line that is valid UTF-8 with
// multi-byte sequences is read as UTF-8 whatever the file declares: names
// and addresses in code page 437 or ISO 8859-1 practically never form one
// (it takes a box-drawing character, or a capital accented letter followed
// by a control character or a symbol), while UTF-8 read by either table
// gives a wrong name that looks plausible ("MÃ¼ller", "M├╝ller"). Other lines are read by the file's character set
// field 9206 (the last one, wherever it stands): 1 is the German 7-bit code
// (DIN 66003: "[\]{|}~" are "ÄÖÜäöüß"; a line with 8-bit bytes is read as
// ISO 8859-1 then), 2 is IBM code page 437, anything else ISO 8859-1.
QMap<QString, QString> parse_lines(const QByteArray& data);

// The decoded text of 3108 or 3110 content, nullopt when it has none.
std::optional<QString> decode(const QString& field, const QString& content);

// Parsed lines to a BdtPatient: only ids in the label table, 3119 always.
BdtPatient to_patient(const QMap<QString, QString>& lines, const QHash<QString, QString>& labels);

// Hand-over files are a few hundred bytes; anything far larger is not one.
inline constexpr qint64 kMaxHandOverBytes = 256 * 1024;

// True unless the last line was cut while the file is being written: a
// last line without line end that is shorter than its own length prefix
// says (prefixes counted with or without CR).
bool lines_complete(const QByteArray& data);

// One look at the hand-over file.
struct Reading {
    enum class Status {
        Ok,
        Missing,    // no such file: nothing to say
        NotRegular, // FIFO, device, folder, or a link to one
        TooLarge,
        Unreadable,
        Incomplete, // cut last line
        Unstable,   // still changing
    };
    Status status = Status::Missing;
    QByteArray data;
    BdtPatient patient; // Ok only
    QString reason;     // German text for the status bar; empty for Ok and Missing

    bool ok() const { return status == Status::Ok; }
};

// One reading that never blocks: opened non-blocking, taken only when the
// opened file is a regular one of at most kMaxHandOverBytes and its lines
// are complete.
Reading read_once(const QString& path);

// Reads until two readings "bdt.STABLE_INTERVAL" apart agree (a few tries
// at most). Sleeps: worker threads only.
Reading read_stable(const QString& path);

// A hand-over file as a BdtPatient (labels from the server's table); empty
// when it does not exist or read_once refuses it.
BdtPatient read_file(const QString& path);
// The configured hand-over file as a BdtPatient, read anew at every call.
BdtPatient get_value();

// A change in the BDT folder: the hand-over file read anew when it exists,
// nullopt when the change was about something else.
std::optional<BdtPatient> on_file_changed();

// The patient number of the hand-over file as it is now, if any.
std::optional<QString> current_patient_number();

// The patient number of field 3000 when it is a whole number (digits only),
// as the integer's text without leading zeros ("02345" is "2345"), the one
// form used in paths, bodies and the panel; anything else counts as no
// number.
std::optional<QString> patient_number(const BdtPatient& bdt);

// The insurance number (KVNR) with white space removed and the letter
// upper-cased, when it is a letter and nine digits with a matching check
// digit; nullopt otherwise.
std::optional<QString> normalize_kvnr(const QString& value);

// The PatientRecord keys the hand-over file carries (insureanceno
// included, spelt as the server spells it).
QJsonObject data_dict(const BdtPatient& bdt);

// The keys whose non-empty value from the file differs from the server's
// record, with the file's value.
QJsonObject checkpat(const QJsonObject& from_file, const QJsonObject& server);

// German label of a PatientRecord key for the status text; others stand
// for themselves.
QString field_label(const QString& key);

// What the synchronisation gives back.
struct SyncResult {
    enum class Kind {
        Nothing, // empty file, or a failure written to the console
        Status,  // a text for the status bar
        Confirm, // changes found, auto_update false: nothing written
    };
    Kind kind = Kind::Nothing;
    QString status;
    QJsonObject changes;    // Confirm: the keys and the file's values
    QJsonObject old_values; // Confirm: the server's values of those keys
    QString patnum;         // Confirm
};

// Keeps the server's record in step with the hand-over file: creates a
// patient the server does not know, patches the keys that changed (when
// auto_update, else returns them), and says what it did. A file whose
// values were not decoded right (misdecoded) is refused before the server
// is asked. Blocks on the server (GUI thread, as the main window calls it).
SyncResult patient(bool auto_update = false);
// The same for a reading already taken (the main window's stable one).
SyncResult patient(const BdtPatient& bdt, bool auto_update);

} // namespace quendal::bdt
