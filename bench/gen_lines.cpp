// Writes N rsync-style per-item lines of about 110 bytes to standard output,
// as fast as a pipe takes them.
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    long n = argc > 1 ? std::atol(argv[1]) : 1000000;
    std::string buf;
    buf.reserve(1 << 16);
    char line[160];
    for (long i = 0; i < n; ++i) {
        int len = std::snprintf(line, sizeof line,
                                "chg=>f+++++++++:perms=rw-r--r--:group=users:user=backup:mtime=2026/12/14-05:46:18:"
                                "size=4096:lm=:f=dir%04ld/file%07ld.txt\n",
                                i / 1000 % 10000, i);
        buf.append(line, size_t(len));
        if (buf.size() > (1 << 16) - 200) {
            std::fwrite(buf.data(), 1, buf.size(), stdout);
            buf.clear();
        }
    }
    std::fwrite(buf.data(), 1, buf.size(), stdout);
    return 0;
}
