/*
 * Keeps the registered targets in a list that lives inside a function, so a static initialiser in
 * another file can append to it early.
 */
#include "fuzz/fuzz_target.h"

#include <cstdio>

namespace quendal::fuzz {

namespace {

QList<Target>& registry()
{
    static QList<Target> list;
    return list;
}

} // namespace

bool add_target(const Target& target)
{
    registry().append(target);
    return true;
}

const QList<Target>& targets()
{
    return registry();
}

void fail(const char* what)
{
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

} // namespace quendal::fuzz
