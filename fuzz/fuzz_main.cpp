// The libFuzzer entry points for the one target linked in.
//
// QUENDAL_FUZZ_WRITE_SEEDS=<folder>: writes the target's seeds there and
// exits instead of fuzzing.

#include "fuzz/fuzz_target.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QApplication>
#include <QLoggingCategory>

#include <cstdio>
#include <cstdlib>

namespace {

const quendal::fuzz::Target* target = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // MuPDF's and our warnings about broken input would drown the fuzzer's output.
    QLoggingCategory::setFilterRules(QStringLiteral("*=false"));
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The PDF seeds are drawn with fonts, the chat history is put into
    // widgets. Never destroyed: Qt's teardown at exit would run after the
    // statics it needs.
    static QApplication* app = new QApplication(*argc, *argv);
    (void)app;
    const auto& all = quendal::fuzz::targets();
    if (all.size() != 1) {
        std::fprintf(stderr, "expected one fuzz target, found %lld\n", static_cast<long long>(all.size()));
        std::exit(2);
    }
    target = &all.front();
    const QByteArray seeds_to = qgetenv("QUENDAL_FUZZ_WRITE_SEEDS");
    if (!seeds_to.isEmpty()) {
        const QDir dir(QString::fromLocal8Bit(seeds_to));
        if (!dir.mkpath(QStringLiteral(".")))
            std::exit(2);
        for (const quendal::fuzz::Seed& s : target->seeds()) {
            QFile f(dir.filePath(QStringLiteral("seed-") + s.name));
            if (!f.open(QIODevice::WriteOnly) || f.write(s.data) != s.data.size())
                std::exit(2);
        }
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    target->run(data, size);
    return 0;
}
