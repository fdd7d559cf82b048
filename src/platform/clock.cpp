// The clock and pause every part of the program uses, replaceable by tests
// (the retry rules are tested without waiting them out).
#include "platform/platform.h"
#include "platform/realclock.h"

namespace platform {

namespace {
std::function<double()> gNow;
std::function<void(double)> gSleep;
}  // namespace

double nowSeconds() { return gNow ? gNow() : realclock::now(); }

void sleepSeconds(double seconds) {
    if (gSleep) return gSleep(seconds);
    realclock::pause(seconds);
}

void setClockForTests(std::function<double()> now, std::function<void(double)> sleep) {
    gNow = std::move(now);
    gSleep = std::move(sleep);
}

}  // namespace platform
