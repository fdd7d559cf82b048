// Private to the seam: what each system's network file (net-posix.cpp,
// net-win32.cpp) gives the shared part, net.cpp, which keeps the time limits
// and the order of the attempts.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace platform::netsys {

// What one call on a non-blocking socket did.
enum class Io { Done, Again, Failed };

// What the system needs before the first socket (Winsock); false with `why`.
bool start(std::string& why);

// The addresses of a lookup, in the system's order; `list` points into what
// `owner` keeps alive.
struct Addresses {
    std::shared_ptr<void> owner;
    std::vector<const void*> list;
};
// Looks up `host` and `port` for TCP, taking as long as the system takes.
bool lookup(const std::string& host, const std::string& port, Addresses& out, std::string& why);
// Starts `work` on a thread of its own that nobody waits for.
bool startDetached(std::function<void()> work, std::string& why);

// A new non-blocking socket that no child inherits, connecting to `address`:
// Done, Again while the connection is under way, or Failed (no socket).
Io startConnect(const void* address, Socket& sock, std::string& why);
// False with `why` when the connection that was under way on `sock` failed.
bool connected(Socket sock, std::string& why);

// Waits at most `ms` for `sock` to take data (`write`) or have some; an
// error counts as ready, so that the next call reports it. 1 ready, 0 not
// yet, -1 failed with `why`.
int waitOnce(Socket sock, bool write, int ms, std::string& why);
Io sendSome(Socket sock, std::string_view data, std::size_t& sent, std::string& why);
Io receiveSome(Socket sock, char* buf, std::size_t size, std::size_t& got, std::string& why);

}  // namespace platform::netsys
