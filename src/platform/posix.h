// Private to the POSIX side of the seam: error texts, the real clock, owned
// descriptors, and the state that the signal handler shares with the child
// runner. Nothing outside src/platform includes this.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

namespace platform::posix {

// The system's message for an errno value.
std::string errorText(int err);

// Puts `why` into *err when err is not null; false, for `return fail(...)`.
inline bool fail(std::string* err, const std::string& why) {
    if (err) *err = why;
    return false;
}

// "WHAT: the system's message" for the errno of the call that just failed.
std::string why(const std::string& what);

// One path component: a name with a "/" or ".." would lead elsewhere (the
// directory-handle functions take names, never paths).
bool oneName(const std::string& name, std::string* err);

// Monotonic seconds of the real clock: time limits keep to it even when a
// test replaces nowSeconds().
double monotonic();

// Owns one descriptor.
struct Fd {
    int fd = -1;
    Fd() = default;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
};

// A child's streams: a descriptor of ours it takes, or -1 for the null device.
struct Streams {
    int in = -1, out = -1, err = -1;
};

// Starts `args` (found on the program search path) with the streams `s`,
// leading a process group of its own, with every signal unblocked and
// SIGPIPE, SIGINT, SIGTERM and SIGHUP at their defaults; on Linux it is
// killed when this process ends. 0 and *pid, or why it could not start
// (an error number, as posix_spawnp reports it).
int startChild(const Streams& s, const std::vector<std::string>& args, pid_t* pid);

// SIGPIPE ignored, so a child that exits before reading its input cannot
// kill the program.
void ignoreSigpipe();

// The signal that asked the run to stop, 0 when none arrived or
// interruptions are held (interrupt-posix.cpp).
int stopSignal();

// Sends `sig` to the whole group led by `leader` (each child leads one).
void signalGroup(pid_t leader, int sig);
// Passes `sig` to the group of the child being waited for, if any; safe in a
// signal handler (process-posix.cpp).
void stopRunningChild(int sig);

}  // namespace platform::posix
