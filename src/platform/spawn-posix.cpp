// POSIX: starting one child with fork and exec, where posix_spawn cannot
// give the child a parent-death signal.
#include "platform/posix.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

extern char** environ;

namespace platform::posix {

namespace {

// Where the program search path would find `name`, in order.
std::vector<std::string> programPaths(const std::string& name) {
    if (name.find('/') != std::string::npos) return {name};
    const char* var = getenv("PATH");
    std::string dirs = var ? var : "/bin:/usr/bin";
    std::vector<std::string> paths;
    for (size_t start = 0;;) {
        size_t colon = dirs.find(':', start);
        std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        paths.push_back((dir.empty() ? "." : dir) + "/" + name);
        if (colon == std::string::npos) return paths;
        start = colon + 1;
    }
}

// In the new child, up to exec: async-signal-safe calls only. It leads a
// process group of its own, with every signal unblocked and the ones we catch
// or ignore back at their defaults; why it could not start goes to `report`.
[[noreturn]] void becomeChild(const Streams& s, const std::vector<std::string>& paths, char* const* argv,
                              pid_t parent, int report) {
    setpgid(0, 0);
#ifdef __linux__
    // It ends with the run, even with one killed outright.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
#endif
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int err = 0;
    auto take = [&](int from, int to, int flags) {
        int fd = from >= 0 ? from : open("/dev/null", flags);
        if (err != 0 || fd < 0) {
            err = err != 0 ? err : errno;
        } else if (fd == to) {
            if (fcntl(fd, F_SETFD, 0) != 0) err = errno;
        } else {
            if (dup2(fd, to) < 0) err = errno;
            if (from < 0) close(fd);
        }
    };
    take(s.in, 0, O_RDONLY);
    take(s.out, 1, O_WRONLY);
    take(s.err, 2, O_WRONLY);
    if (err == 0) {
        err = ENOENT;
        for (const auto& path : paths) {
            execve(path.c_str(), argv, environ);
            if (errno != ENOENT && errno != ENOTDIR) err = errno;
        }
    }
    (void)!write(report, &err, sizeof err);
    _exit(127);
}

}  // namespace

// Starts argv with the streams `s`; 0 or why it could not start (as
// posix_spawnp reports it). Our signals stay blocked until the child has its
// own handlers: none of ours may run in it.
int startChild(const Streams& s, const std::vector<std::string>& args, pid_t* pid) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::vector<std::string> paths = programPaths(args[0]);
    Fd reportRead, reportWrite;
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return errno;
    reportRead.fd = report[0];
    reportWrite.fd = report[1];
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) becomeChild(s, paths, argv.data(), parent, reportWrite.fd);
    int forkError = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (child < 0) return forkError;
    reportWrite.reset();
    int err = 0;
    ssize_t n;
    do n = read(reportRead.fd, &err, sizeof err);
    while (n < 0 && errno == EINTR);
    if (n == sizeof err) {
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {}
        return err;
    }
    *pid = child;
    return 0;
}

}  // namespace platform::posix
