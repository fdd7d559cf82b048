// Compares two file indexes of one root as `quelmere diff` does (one pass
// over both, inflating gzip on the way) and reports the counts, the time and
// this process's peak memory.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "run/indexdiff.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: diff_index OLDER NEWER WORKDIR\n");
        return 2;
    }
    const std::string work = argv[3];
    auto start = std::chrono::steady_clock::now();
    DiffList added(work + "/added"), removed(work + "/removed"), changed(work + "/changed");
    std::string err;
    for (DiffList* l : {&added, &removed, &changed})
        if (!l->open(&err)) return std::fprintf(stderr, "%s\n", err.c_str()), 1;
    if (!diffRoot("root", argv[1], "", argv[2], "", {added, removed, changed}, &err))
        return std::fprintf(stderr, "%s\n", err.c_str()), 1;
    long long lines = 0;
    for (DiffList* l : {&added, &removed, &changed}) (void)l->forEach([&](const std::string&) { ++lines; }, &err);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("added=%lld removed=%lld changed=%lld seconds=%.3f peak_kib=%ld\n", added.count(), removed.count(),
                changed.count(), secs, ru.ru_maxrss);
    return lines == added.count() + removed.count() + changed.count() ? 0 : 1;
}
