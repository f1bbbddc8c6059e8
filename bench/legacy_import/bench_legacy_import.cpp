// The restore script built from a 1 GiB dump arriving in 1 MiB pieces,
// against copying the same dump's lines unchanged (the floor of any filter
// that works line by line). Goal: within 1.3 times the copy, holding back
// no more than the longest line.
#include "archive/legacyimport/restore_script.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

constexpr qint64 kDumpBytes = qint64(1) << 30;
constexpr qsizetype kPiece = 1 << 20;

// One round of a dump: restored tables with long extended inserts (zero
// dates among the rows), and a table that is left out. Repeated up to 1 GiB.
const QByteArray& round()
{
    static const QByteArray bytes = [] {
        QByteArray d;
        auto table = [&d](const char* name, int lines, int rows) {
            d += QByteArray("--\n-- Table structure for table `") + name + "`\n--\n\n";
            d += QByteArray("DROP TABLE IF EXISTS `") + name + "`;\n";
            d += "/*!40101 SET @saved_cs_client     = @@character_set_client */;\n";
            d += QByteArray("CREATE TABLE `") + name + "` (\n  `id` int NOT NULL,\n  `name` varchar(100),\n"
                 "  `birthday` date,\n  `note` text,\n  PRIMARY KEY (`id`)\n) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;\n";
            d += QByteArray("\n--\n-- Dumping data for table `") + name + "`\n--\n\n";
            d += QByteArray("LOCK TABLES `") + name + "` WRITE;\n";
            for (int l = 0; l < lines; ++l) {
                d += QByteArray("INSERT INTO `") + name + "` VALUES ";
                for (int r = 0; r < rows; ++r) {
                    if (r)
                        d += ',';
                    d += "(" + QByteArray::number(l * rows + r) + ",'Müller-Lüdenscheidt','"
                         + (r % 50 == 0 ? QByteArray("0000-00-00") : QByteArray("1970-01-02"))
                         + "','Befund vom 12.03.2021: Blutbild unauffällig, Kontrolle in 6 Monaten')";
                }
                d += ";\n";
            }
            d += "UNLOCK TABLES;\n";
        };
        table("patient", 40, 600);
        table("documents", 40, 600);
        table("audit_log", 8, 600);
        return d;
    }();
    return bytes;
}

qsizetype longest_line()
{
    qsizetype longest = 0;
    for (const QByteArray& line : round().split('\n'))
        longest = qMax(longest, line.size());
    return longest;
}

// The dump as it arrives: 1 MiB pieces cut anywhere in a line.
template <class Consume>
void stream_dump(Consume&& consume)
{
    const QByteArray& r = round();
    qint64 sent = 0;
    qsizetype at = 0;
    QByteArray piece(kPiece, Qt::Uninitialized);
    while (sent < kDumpBytes) {
        qsizetype filled = 0;
        while (filled < kPiece) {
            const qsizetype n = qMin(kPiece - filled, r.size() - at);
            std::memcpy(piece.data() + filled, r.constData() + at, size_t(n));
            filled += n;
            at = (at + n) % r.size();
        }
        consume(piece.constData(), size_t(filled));
        sent += filled;
    }
}

// Copies whole lines unchanged, holding back an unfinished one.
class LineCopy {
public:
    void feed(const char* p, size_t size, QByteArray& out)
    {
        const char* end = p + size;
        if (!pending_.isEmpty()) {
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', size));
            if (!nl) {
                pending_.append(p, qsizetype(size));
                return;
            }
            pending_.append(p, qsizetype(nl - p));
            out.append(pending_);
            out.append('\n');
            pending_.clear();
            p = nl + 1;
        }
        while (p < end) {
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
            if (!nl) {
                pending_.append(p, qsizetype(end - p));
                return;
            }
            out.append(p, qsizetype(nl - p));
            out.append('\n');
            p = nl + 1;
        }
    }

private:
    QByteArray pending_;
};

void BM_CopyLines(benchmark::State& state)
{
    qint64 written = 0;
    for (auto _ : state) {
        LineCopy copy;
        QByteArray out;
        stream_dump([&](const char* p, size_t n) {
            copy.feed(p, n, out);
            written += out.size();
            benchmark::DoNotOptimize(out.constData());
            out.resize(0); // keeps the buffer, as the restore's own piece does
        });
    }
    state.SetBytesProcessed(state.iterations() * kDumpBytes);
    state.counters["written_MiB"] = double(written) / state.iterations() / (1 << 20);
}

void BM_RestoreScript(benchmark::State& state)
{
    qint64 written = 0;
    qsizetype peak_out = 0;
    qsizetype peak_pending = 0;
    for (auto _ : state) {
        quendal::legacy::RestoreScriptBuilder builder;
        QByteArray out;
        stream_dump([&](const char* p, size_t n) {
            builder.feed(p, n, out);
            peak_out = qMax(peak_out, out.size());
            written += out.size();
            benchmark::DoNotOptimize(out.constData());
            out.resize(0); // keeps the buffer, as the restore's own piece does
        });
        builder.finish(out);
        peak_pending = qMax(peak_pending, builder.peak_pending());
    }
    state.SetBytesProcessed(state.iterations() * kDumpBytes);
    state.counters["written_MiB"] = double(written) / state.iterations() / (1 << 20);
    state.counters["peak_pending_KiB"] = double(peak_pending) / 1024;
    state.counters["longest_line_KiB"] = double(longest_line()) / 1024;
    state.counters["peak_out_KiB"] = double(peak_out) / 1024;
}

BENCHMARK(BM_CopyLines)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RestoreScript)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
