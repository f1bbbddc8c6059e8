// The hand-over file: read as the main window reads it, parsed and turned
// into the record that is synced.

#include "core/bdt/bdt_link.h"
#include "fuzz/fuzz_target.h"
#include "tests/core/bdt/bdt_fixtures.h"

#include <QJsonObject>

#include <sys/mman.h>
#include <unistd.h>

namespace {

using namespace quendal;
using bdtfixtures::line;

// The file lives in memory: each input is one fresh write of it.
const QString& memory_file()
{
    // Runs once, on the first call. The descriptor stays open for the life of the process, because
    // the path is only good as long as it does; the path form is needed since read_once takes a
    // file name.
    static const QString path = [] {
        const int fd = memfd_create("handover", MFD_CLOEXEC);
        QUENDAL_FUZZ_CHECK(fd >= 0);
        return QStringLiteral("/proc/self/fd/%1").arg(fd);
    }();
    return path;
}

void write_memory_file(const QByteArray& data)
{
    // Gets the descriptor back from the path: "/proc/self/fd/5" gives 5. The first call also
    // creates the file.
    const int fd = memory_file().mid(memory_file().lastIndexOf(QLatin1Char('/')) + 1).toInt();
    // Emptied first, or an input shorter than the one before would keep the old tail.
    QUENDAL_FUZZ_CHECK(ftruncate(fd, 0) == 0);
    // Written at offset 0 explicitly: ftruncate does not move the file position, so a plain write
    // would go on where the last one ended and leave a gap of zero bytes.
    QUENDAL_FUZZ_CHECK(pwrite(fd, data.constData(), size_t(data.size()), 0) == data.size());
}

void run(const uint8_t* bytes, size_t size)
{
    // The label table is set on the first input only. `labels` below refers into this
    // configuration, so it must not be set again while run uses it.
    static const bool configured = [] {
        bdt::set_config(bdt::Config{QString(), QString(), bdt::labels_from_answer(bdtfixtures::label_table())});
        return true;
    }();
    (void)configured;
    const QByteArray data(reinterpret_cast<const char*>(bytes), qsizetype(size));
    const QHash<QString, QString>& labels = bdt::config().labels;

    const QMap<QString, QString> lines = bdt::parse_lines(data);
    for (auto it = lines.begin(); it != lines.end(); ++it) {
        // Shorter keys are allowed, as lines may be too short to hold a whole one.
        QUENDAL_FUZZ_CHECK(it.key().size() <= 4);
        QUENDAL_FUZZ_CHECK(it.value() == it.value().trimmed());
    }
    const bdt::BdtPatient patient = bdt::to_patient(lines, labels);
    const QJsonObject record = bdt::data_dict(patient);
    // A record compared with itself has nothing to sync.
    QUENDAL_FUZZ_CHECK(bdt::checkpat(record, record).isEmpty());
    // Compared with an empty record, checkpat may report only keys the record really has.
    for (const QString& key : bdt::checkpat(record, QJsonObject()).keys())
        QUENDAL_FUZZ_CHECK(record.contains(key));
    // The default -1 shows up when `patnum` is missing or stored as text, so a number of 0 or more
    // cannot match by accident.
    if (const auto number = bdt::patient_number(patient))
        QUENDAL_FUZZ_CHECK(record.value(QStringLiteral("patnum")).toInteger(-1) == number->toLongLong());
    for (const bdt::Field& f : patient) {
        // Normalizing must be stable: applied to its own result it gives the same value again.
        if (const auto kvnr = bdt::normalize_kvnr(f.content))
            QUENDAL_FUZZ_CHECK(bdt::normalize_kvnr(*kvnr) == kvnr);
    }

    // The whole reading, as the main window takes it.
    write_memory_file(data);
    const bdt::Reading r = bdt::read_once(memory_file());
    // A file of exactly the limit is still read. Above it the status must be TooLarge whether or
    // not the lines are complete, so the checks below do not apply.
    if (data.size() > bdt::kMaxHandOverBytes) {
        QUENDAL_FUZZ_CHECK(r.status == bdt::Reading::Status::TooLarge);
        return;
    }
    const bool complete = bdt::lines_complete(data);
    // Holds both ways: complete lines must be accepted, and incomplete ones refused with a reason.
    QUENDAL_FUZZ_CHECK(r.ok() == complete);
    if (r.ok()) {
        QUENDAL_FUZZ_CHECK(r.data == data);
        // Reading through the file must give the same patient as parsing the bytes directly with
        // the configured labels.
        QUENDAL_FUZZ_CHECK(r.patient == patient);
    } else {
        QUENDAL_FUZZ_CHECK(r.status == bdt::Reading::Status::Incomplete && !r.reason.isEmpty());
    }
}

QList<quendal::fuzz::Seed> seeds()
{
    const QByteArray gdt = bdtfixtures::gdt_record();
    // In "cut-line" left(8) applies to the second line only, so the first stays whole. Literals
    // split as "\xe1" "e" keep the e from being read as another hex digit.
    return {
        {QStringLiteral("gdt-crlf"), gdt},
        {QStringLiteral("bdt-lf-open-end"), bdtfixtures::bdt_lf_record()},
        {QStringLiteral("cr-only"), line("3000", "123", "\r") + line("3101", "Roth", "\r")},
        {QStringLiteral("cut-line"), line("3000", "123") + line("3101", "M\xfcller").left(8)},
        {QStringLiteral("no-number"), line("3101", "Roth")},
        {QStringLiteral("kvnr-both"), line("3119", "A000000003") + line("3105", " a000000002 ")},
        {QStringLiteral("birthdays"), line("3103", "07031980") + line("3103", "31021980")},
        {QStringLiteral("cp437-charset-last"), line("3101", "M\x81ller") + line("3107", "Stra\xe1" "e") + line("9206", "2")},
        {QStringLiteral("utf8-among-latin1"), line("3101", "M\xc3\xbcller") + line("3106", "K\xf6ln")},
        {QStringLiteral("short-lines"), QByteArray("01\r\n123456\r\n") + line("3110", "2")},
        // The character set field where it may stand: first, twice (the last
        // one counts), with another value, and beside lines in UTF-8.
        {QStringLiteral("cp437-charset-first"), line("9206", "2") + line("3101", "\x8e" "zt\xfcrk") + line("3102", "\x84nne")},
        {QStringLiteral("charset-twice"), line("9206", "3") + line("3101", "M\x81ller") + line("9206", "2")},
        {QStringLiteral("charset-7bit"), line("9206", "1") + line("3101", "M\xfcller") + line("3000", "77")},
        {QStringLiteral("cp437-with-utf8-line"),
         line("9206", "2") + line("3101", "M\xc3\xbcller") + line("3107", "Stra\xe1" "e") + line("3106", "\xc2\x85")},
        {QStringLiteral("cp437-box-drawing"), line("9206", "2") + line("3101", "\xc9\xcd\xbb\xb3\xc8\xbc") + line("3000", "5")},
    };
}

} // namespace

QUENDAL_FUZZ_TARGET(bdt_file, run, seeds);
