// POSIX side of reading a secret: only a file that no account but ours can
// read is trusted with a password. And who may change a file or directory.
#include "platform/platform.h"
#include "platform/posix.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>

namespace platform {

using posix::errorText;
using posix::Fd;
using posix::fail;

bool readSecretFile(const std::string& path, std::string* text, std::string* err) {
    Fd fd;
    // No link is followed: its target could be anyone's file.
    fd.fd = open(nativePath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd.fd < 0) return fail(err, errorText(errno));
    struct stat st {};
    if (fstat(fd.fd, &st) != 0) return fail(err, errorText(errno));
    if (!S_ISREG(st.st_mode)) return fail(err, "not a regular file");
    if (st.st_uid != geteuid()) return fail(err, "it belongs to another account");
    if (st.st_mode & 077) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        return fail(err, std::string("others may read or change it (mode ") + mode + "); make it 0600");
    }
    if (st.st_size > kMaxSecretBytes) return fail(err, "too large for a secret");
    std::string data(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < data.size()) {
        ssize_t n = read(fd.fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(err, errorText(errno));
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    data.resize(got);
    *text = std::move(data);
    return true;
}

bool changeableByAdminsOnly(const std::string& path, std::string* err) {
    struct stat st {};
    if (lstat(nativePath(path).c_str(), &st) != 0) return fail(err, errorText(errno));
    if (S_ISLNK(st.st_mode)) return fail(err, "it is a symbolic link");
    if (st.st_uid != 0 && st.st_uid != geteuid()) return fail(err, "it belongs to another account");
    if (st.st_mode & 022) return fail(err, "group or others may change it");
    return true;
}

}  // namespace platform
