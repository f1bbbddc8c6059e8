#pragma once

#include <sys/resource.h>

namespace quendal::bench {

// The process's peak resident memory so far, in MiB.
inline double peak_rss_mib()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_maxrss) / 1024.0;
}

} // namespace quendal::bench
