// Reads the generator's lines through the capturing runner, as a transfer's
// output is read, and reports the time and this process's peak memory.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "logexec/logsink.h"
#include "logexec/runner.h"
#include "run/configstore.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: read_lines GENERATOR N\n");
        return 2;
    }
    config = defaultConfig();
    config["syslog"] = "false";
    debuglevel = -1;  // measure the reading, not the terminal
    auto start = std::chrono::steady_clock::now();
    int rc = execlogout(0, "bench", {argv[1], argv[2]});
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("exit=%d seconds=%.3f peak_kib=%ld kept_bytes=%zu\n", rc, secs, ru.ru_maxrss, results().size());
    return rc;
}
