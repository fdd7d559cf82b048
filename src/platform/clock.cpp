// The clock and pause every part of the program uses, replaceable by tests
// (the retry rules are tested without waiting them out).
#include "platform/platform.h"
#include "platform/realclock.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace platform {

namespace {
std::function<double()> gNow;
std::function<void(double)> gSleep;

// A test of a whole run moves the clock on from outside, without waiting:
// the file that QUELMERE_TEST_CLOCK names holds seconds to add to the real
// clock, or "@N": the clock stands still at N, so that a time window holds
// however slow the machine is. Read at every call; without the variable,
// nothing is read.
const std::optional<std::string>& testClockFile() {
    static const std::optional<std::string> file = getEnv("QUELMERE_TEST_CLOCK");
    return file;
}

// The file's value, and whether it is a clock standing still.
bool readTestClock(double* seconds, bool* frozen) {
    std::FILE* f = nullptr;
    if (!testClockFile() || !openRead(*testClockFile(), &f, nullptr)) return false;
    *seconds = 0;
    *frozen = std::fscanf(f, " @%lf", seconds) == 1;
    if (!*frozen && (std::rewind(f), std::fscanf(f, "%lf", seconds) != 1)) *seconds = 0;
    std::fclose(f);
    return true;
}

double testClock(double real) {
    double seconds = 0;
    bool frozen = false;
    if (!readTestClock(&seconds, &frozen)) return real;
    return frozen ? seconds : real + seconds;
}

// A pause under the test clock moves it on instead of waiting.
bool pauseOnTestClock(double pause) {
    double seconds = 0;
    bool frozen = false;
    std::FILE* f = nullptr;
    if (!readTestClock(&seconds, &frozen) || !openWrite(*testClockFile(), Access::Private, &f, nullptr)) return false;
    std::fprintf(f, "%s%.3f\n", frozen ? "@" : "", seconds + pause);
    std::fclose(f);
    return true;
}
}  // namespace

double nowSeconds() { return gNow ? gNow() : testClock(realclock::now()); }

double monotonicSeconds() { return realclock::now(); }

std::int64_t calendarSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void sleepSeconds(double seconds) {
    if (gSleep) return gSleep(seconds);
    if (testClockFile() && pauseOnTestClock(seconds)) return;
    realclock::pause(seconds);
}

void setClockForTests(std::function<double()> now, std::function<void(double)> sleep) {
    gNow = std::move(now);
    gSleep = std::move(sleep);
}

std::string formatLocalTime(int year, int month, int day, int hour, int minute, int second, long offset) {
    const long minutes = std::labs(offset) / 60;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", year, month, day, hour, minute, second,
                  offset < 0 && minutes > 0 ? '-' : '+', minutes / 60, minutes % 60);
    return buf;
}

}  // namespace platform
