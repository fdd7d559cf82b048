// What reading files needs beyond opening them, the same on every platform.
#include "platform/platform.h"

#include <cerrno>
#include <cstring>

namespace platform {

bool readLines(const std::string& path, const std::function<void(std::string_view)>& onLine, std::string* err) {
    std::FILE* f = nullptr;
    if (!openRead(path, &f, err)) return false;
    std::string partial;  // a line that goes on in the next read
    char buf[1 << 16];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) {
        std::string_view chunk(buf, n);
        for (size_t nl; (nl = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(nl + 1)) {
            if (partial.empty()) {
                onLine(chunk.substr(0, nl));
            } else {
                partial.append(chunk.substr(0, nl));
                onLine(partial);
                partial.clear();
            }
        }
        partial.append(chunk);
    }
    const bool failed = std::ferror(f);
    const int code = errno;
    std::fclose(f);
    if (failed) {
        if (err) *err = std::strerror(code != 0 ? code : EIO);
        return false;
    }
    if (!partial.empty()) onLine(partial);
    return true;
}

}  // namespace platform
