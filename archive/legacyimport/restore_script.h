#pragma once

#include <QByteArray>
#include <QList>
#include <QSet>

#include <cstddef>

// The restore script of an older installation's SQL dump: the patient-related
// tables' own statements, passed through byte for byte, between the session
// settings the restore needs. Built as a stream, so a dump of any size costs
// no more memory than its longest line.
namespace quendal::legacy {

// The tables restored from a dump, in the order of their ALTER lines.
const QList<QByteArray>& restored_tables();

class RestoreScriptBuilder {
public:
    RestoreScriptBuilder();

    // The next bytes of the dump; the script so far is appended to `out`.
    void feed(const char* data, std::size_t size, QByteArray& out);
    void feed(const QByteArray& data, QByteArray& out) { feed(data.constData(), std::size_t(data.size()), out); }
    // The end of the dump (a last line without newline included) and the
    // script's closing statements.
    void finish(QByteArray& out);

    // The most bytes held back for an unfinished line at any time.
    qsizetype peak_pending() const { return peak_pending_; }

    // The whole script of a dump held in memory.
    static QByteArray build(const QByteArray& dump);

private:
    void line(const char* begin, const char* end, QByteArray& out);

    QSet<QByteArray> tables_;
    QByteArray pending_; // an unfinished line
    qsizetype peak_pending_ = 0;
    bool in_block_ = false;  // inside the block of a restored table
    bool in_create_ = false; // inside an open table definition
    bool started_ = false;  // the header went out
    bool finished_ = false;
};

} // namespace quendal::legacy
