/*
 * Turns an SQL dump into a script that restores only a fixed set of tables. feed() cuts the
 * incoming pieces into lines and line() decides for each one, using the table block it lies in,
 * whether it is copied, rewritten or dropped. Rows pass through a vectorised search that replaces
 * zero dates by NULL. finish() must come last: it flushes an unfinished line and appends the
 * commit and the closing statements. One builder serves one dump, as its state is not reset.
 */
#include "archive/legacyimport/restore_script.h"

#include <cstring>
#include <string_view>

#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <string_view>

namespace quendal::legacy {

namespace {

using std::string_view;

// With the checks off, tables can be dropped and filled in the order of the dump, whatever refers
// to what. autocommit=0 is why finish() has to write a COMMIT.
constexpr string_view kHeader = "SET sql_mode = '';\n"
                                "SET FOREIGN_KEY_CHECKS=0;\n"
                                "SET autocommit=0;\n"
                                "SET UNIQUE_CHECKS=0;\n";
constexpr string_view kTableStructure = "-- Table structure for table";
constexpr string_view kDumpingData = "-- Dumping data for table";
constexpr string_view kDumpCompleted = "-- Dump completed";
// The closing quote is missing on purpose: either it follows at once or kZeroTimeRest does, and
// append_data_line() tells the two apart.
constexpr string_view kZeroDate = "'0000-00-00";
constexpr string_view kZeroTimeRest = " 00:00:00'";

bool starts_with(string_view line, string_view prefix)
{
    return line.size() >= prefix.size() && std::memcmp(line.data(), prefix.data(), prefix.size()) == 0;
}

bool contains(string_view line, string_view needle)
{
    return ::memmem(line.data(), line.size(), needle.data(), needle.size()) != nullptr;
}

bool ends_with_semicolon(string_view line)
{
    std::size_t n = line.size();
    while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\t' || line[n - 1] == '\r'))
        --n;
    return n > 0 && line[n - 1] == ';';
}

void append(QByteArray& out, string_view bytes)
{
    out.append(bytes.data(), qsizetype(bytes.size()));
}

// The table a "-- Table structure for table `name`" line names; empty when
// the name is not letters, digits and underscores in backquotes.
string_view structure_table(string_view line)
{
    string_view rest = line.substr(kTableStructure.size());
    const std::size_t open = rest.find('`');
    if (open == string_view::npos)
        return {};
    std::size_t i = open + 1;
    while (i < rest.size()) {
        const char c = rest[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            break;
        ++i;
    }
    // Refused are an empty name, a line that ends before the closing backquote, and a name stopped
    // by another character.
    if (i == open + 1 || i >= rest.size() || rest[i] != '`')
        return {};
    return rest.substr(open + 1, i - open - 1);
}

// Candidates for "'0000-00-00" are runs of four "0". Blocks of W bytes
// overlap by three, so every run starting in the first W - 3 lies inside
// its block; the quote is checked one byte before the run.
template <class Mask>
const char* check_runs(const char* begin, const char* block, Mask runs)
{
    while (runs) {
        // Bit position to offset of the quote: a run at bit 4 of a block starting at 29 gives 29 +
        // 4 - 1 = 32. At the very start of the range the result is -1, as no quote can precede it.
        const std::ptrdiff_t at = (block - begin) + __builtin_ctzll(static_cast<unsigned long long>(runs)) - 1;
        if (at >= 0 && std::memcmp(begin + at, kZeroDate.data(), kZeroDate.size()) == 0)
            return begin + at;
        // Clears the lowest set bit, so candidates are tried from left to right and the first hit
        // is the leftmost.
        runs &= runs - 1;
    }
    return nullptr;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) const char* scan_avx2(const char* begin, const char*& p, const char* end)
{
    const __m256i zero = _mm256_set1_epi8('0');
    // The 11 extra bytes are the length of kZeroDate, so the comparison in check_runs() stays
    // inside the range even for a run late in the block.
    while (end - p >= 32 + 11) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const unsigned m = unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, zero)));
        // Bit i survives only if bytes i to i + 3 are all '0': 11110 becomes 00010. The mask keeps
        // the 29 starts whose four bytes fit in the block, which is also the step.
        if (const unsigned runs = m & (m >> 1) & (m >> 2) & (m >> 3) & 0x1fffffffu)
            if (const char* at = check_runs(begin, p, runs))
                return at;
        p += 29;
    }
    return nullptr;
}
#endif

#if defined(__SSE2__)
const char* scan_sse2(const char* begin, const char*& p, const char* end)
{
    const __m128i zero = _mm_set1_epi8('0');
    // Same scheme with 16 bytes and 13 starts. It goes on from wherever p was left, so after the
    // wider scan it handles only the remainder.
    while (end - p >= 16 + 11) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const unsigned m = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(a, zero)));
        if (const unsigned runs = m & (m >> 1) & (m >> 2) & (m >> 3) & 0x1fffu)
            if (const char* at = check_runs(begin, p, runs))
                return at;
        p += 13;
    }
    return nullptr;
}
#endif

// The next "'0000-00-00" in [begin, end), or null. Data lines are most of a
// dump, so this runs over nearly every byte.
const char* find_zero_date(const char* begin, const char* end)
{
    const char* p = begin;
#if defined(__x86_64__)
    // scan_avx2() is compiled for AVX2 regardless of the build's target, so the processor has to
    // be asked before calling it.
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        if (const char* at = scan_avx2(begin, p, end))
            return at;
    }
#endif
#if defined(__SSE2__)
    if (const char* at = scan_sse2(begin, p, end))
        return at;
#endif
    if (p > begin)
        --p; // a quote just before the rest
    return static_cast<const char*>(::memmem(p, std::size_t(end - p), kZeroDate.data(), kZeroDate.size()));
}

// A data line with every quoted zero date replaced by NULL.
void append_data_line(QByteArray& out, string_view line)
{
    const char* p = line.data();
    const char* const end = p + line.size();
    while (p < end) {
        const char* hit = find_zero_date(p, end);
        if (!hit) {
            append(out, string_view(p, std::size_t(end - p)));
            break;
        }
        const char* at = hit;
        const char* after = at + kZeroDate.size();
        // Length of the whole literal with both quotes: 12 for a bare date, 21 with a midnight
        // time. It stays 0 for anything else, such as '0000-00-00 12:00:00', which is copied
        // unchanged.
        std::size_t length = 0;
        if (after < end && *after == '\'')
            length = kZeroDate.size() + 1;
        else if (std::size_t(end - after) >= kZeroTimeRest.size()
                 && std::memcmp(after, kZeroTimeRest.data(), kZeroTimeRest.size()) == 0)
            length = kZeroDate.size() + kZeroTimeRest.size();
        if (length == 0) {
            append(out, string_view(p, std::size_t(after - p)));
            p = after;
            continue;
        }
        append(out, string_view(p, std::size_t(at - p)));
        out.append("NULL", 4);
        p = at + length;
    }
    out.append('\n');
}

} // namespace

const QList<QByteArray>& restored_tables()
{
    // The list serves twice: it selects the table blocks to keep, and finish() writes an ALTER
    // TABLE for each name, whether or not the dump contained it.
    static const QList<QByteArray> tables{"patient", "patfiles",       "documents",   "users",      "user_groups",
                                          "communication", "forms", "form_submissions", "form_tokens"};
    return tables;
}

RestoreScriptBuilder::RestoreScriptBuilder()
{
    for (const QByteArray& t : restored_tables())
        tables_.insert(t);
}

void RestoreScriptBuilder::line(const char* begin, const char* end, QByteArray& out)
{
    const string_view l(begin, std::size_t(end - begin));
    if (starts_with(l, kTableStructure)) {
        const string_view name = structure_table(l);
        if (!name.empty()) {
            // fromRawData() borrows the bytes of the line for this lookup only. The block then
            // lasts until the next readable structure line, so everything belonging to an unlisted
            // table is dropped.
            in_block_ = tables_.contains(QByteArray::fromRawData(name.data(), qsizetype(name.size())));
            in_create_ = false;
            return;
        }
    }
    if (!in_block_)
        return;
    if (in_create_) {
        // Ends a CREATE statement whose closing line was not recognised, so that the rows after it
        // are not copied as part of the definition.
        if (starts_with(l, kDumpingData) || starts_with(l, kDumpCompleted)) {
            in_create_ = false;
            return;
        }
        append(out, l);
        out.append('\n');
        if (contains(l, ") ENGINE=") || ends_with_semicolon(l))
            in_create_ = false;
        return;
    }
    if (starts_with(l, "DROP TABLE")) {
        append(out, l);
        out.append('\n');
    } else if (starts_with(l, "CREATE TABLE")) {
        append(out, l);
        out.append('\n');
        in_create_ = !(contains(l, ") ENGINE=") || ends_with_semicolon(l));
    } else if (starts_with(l, "/*!")) {
        // The dump's closing lines restore the session settings its header
        // saved in @OLD_ variables; the header is not in the script, so after
        // the last table they would set those settings to NULL and fail.
        if (!contains(l, "=@OLD_")) {
            append(out, l);
            out.append('\n');
        }
    } else if (starts_with(l, "LOCK TABLES") || starts_with(l, "UNLOCK TABLES")) {
        // The dump's own locks; a row whose text mentions them stays.
    } else if (contains(l, "INSERT INTO") || contains(l, "VALUES")) {
        append_data_line(out, l);
    }
}

void RestoreScriptBuilder::feed(const char* data, std::size_t size, QByteArray& out)
{
    const char* p = data;
    const char* const end = data + size;
    if (!started_) {
        append(out, kHeader);
        started_ = true;
    }
    // A piece may end anywhere, so a line left over from the previous call is completed first:
    // "DROP TA" waits here until "BLE ...\n" arrives. Lines lying wholly within one piece are
    // handled in place without being copied to pending_.
    if (!pending_.isEmpty()) {
        const void* nl = std::memchr(p, '\n', size);
        if (!nl) {
            pending_.append(p, qsizetype(size));
            peak_pending_ = qMax(peak_pending_, pending_.size());
            return;
        }
        const char* n = static_cast<const char*>(nl);
        pending_.append(p, qsizetype(n - p));
        peak_pending_ = qMax(peak_pending_, pending_.size());
        line(pending_.constData(), pending_.constData() + pending_.size(), out);
        pending_.clear();
        p = n + 1;
    }
    while (p < end) {
        const void* nl = std::memchr(p, '\n', std::size_t(end - p));
        if (!nl) {
            pending_.append(p, qsizetype(end - p));
            peak_pending_ = qMax(peak_pending_, pending_.size());
            return;
        }
        const char* n = static_cast<const char*>(nl);
        line(p, n, out);
        p = n + 1;
    }
}

void RestoreScriptBuilder::finish(QByteArray& out)
{
    // A second call adds nothing, so the closing statements appear only once.
    if (finished_)
        return;
    if (!started_) {
        append(out, kHeader);
        started_ = true;
    }
    // The last line of a dump may lack its newline and would otherwise be lost.
    if (!pending_.isEmpty()) {
        line(pending_.constData(), pending_.constData() + pending_.size(), out);
        pending_.clear();
    }
    out.append("\nCOMMIT;\n");
    // Converts while foreign key checks are still off, because MySQL can refuse to change the
    // character set of columns used in a foreign key when they are on.
    for (const QByteArray& t : restored_tables())
        out.append("ALTER TABLE `" + t + "` CONVERT TO CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;\n");
    out.append("SET FOREIGN_KEY_CHECKS=1;\nSET UNIQUE_CHECKS=1;\n");
    finished_ = true;
}

QByteArray RestoreScriptBuilder::build(const QByteArray& dump)
{
    RestoreScriptBuilder builder;
    QByteArray out;
    builder.feed(dump, out);
    builder.finish(out);
    return out;
}

} // namespace quendal::legacy
