// How long a stopped child and its pipes are given, the same on every
// platform: after a stop, the child's group gets kStopGrace to end before it
// is killed outright, and once the child has ended its pipes get kPipeGrace
// to reach their end: something outside the group may hold them for ever.
#pragma once

namespace platform {

inline constexpr double kStopGrace = 5;
inline constexpr double kPipeGrace = 2;

}  // namespace platform
