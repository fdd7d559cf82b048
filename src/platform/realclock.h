// Private to the seam: the system's own clock and pause, behind the
// replaceable ones of platform.h (clock.cpp). Each platform file defines them.
#pragma once

namespace platform::realclock {

double now();  // monotonic seconds
// Pauses for `seconds`; a stop request cuts it short, except during the
// final cleanup where the platform says so.
void pause(double seconds);

}  // namespace platform::realclock
