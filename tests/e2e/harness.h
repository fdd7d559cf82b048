// Runs the built program the way a user does: in a fresh directory, with a
// clean environment and recording fakes first on PATH.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;

struct RunResult {
    int status = -1;
    std::string out, err;
};

struct Call {
    std::vector<std::string> argv;  // the arguments after the program name
    std::string stdinText;
};

std::string readFile(const fs::path& p);
// A file index's lines, each with its line feed, whether the run kept it
// gzip-compressed or an older one plain; "(unreadable: WHY)" when it is neither.
std::string readIndexFile(const fs::path& p);
void writeFile(const fs::path& p, const std::string& text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write |
                                                                        fs::perms::group_read | fs::perms::others_read);
// The files below `dir` whose name ends with `suffix`.
std::vector<fs::path> filesEndingWith(const fs::path& dir, const std::string& suffix);
bool contains(const std::string& hay, const std::string& needle);
// A log file's text without the local time and offset at the start of each
// line; a line without them is kept behind "(no time) ", for a comparison
// to show.
std::string withoutTimes(const std::string& logText);

// A configuration that backs up `data` into the local directory `dest`,
// without a server.
std::string standaloneConf(const fs::path& data, const fs::path& dest);
// The subdirectory below current/ (or the standalone target) that a root
// lands in: the path without its leading slashes, every slash an underscore.
std::string lnprefix(const fs::path& rootDir);

// A fresh directory for one test, removed afterwards unless the test failed.
class Sandbox : public ::testing::Test {
protected:
    fs::path root;   // the fresh directory
    fs::path app;    // root/app: a self-contained install after install()
    fs::path fakes;  // root/fakes: first on PATH; answers and call records
    std::map<std::string, std::string> env;  // the program's whole environment

    void SetUp() override;
    void TearDown() override;

    // bin/quelmere.exe, bin/ssh.exe, etc/ and the given configuration.
    void install(const std::string& conf, const std::string& defaults = "");
    // A recording fake named `name` that prints `out` and exits with `rc`.
    void fake(const std::string& name, const std::string& out = "", int rc = 0, const std::string& err = "");
    // Scripts the answer of the fake's call number `n` (1 = first call).
    void fakeCall(const std::string& name, int n, const std::string& out, int rc, const std::string& err = "");
    std::vector<Call> calls(const std::string& name) const;

    // Runs the installed copy from `cwd` (the install root by default).
    RunResult run(const std::vector<std::string>& args, const fs::path& cwd = {});
    // Runs the program from the build tree (no install layout) in `cwd`.
    RunResult runPlain(const std::vector<std::string>& args, const fs::path& cwd);

    // The one log file in app/logs (a test failure when there is not exactly one).
    fs::path onlyLog() const;

private:
    RunResult runBinary(const std::string& binary, const std::vector<std::string>& args, const fs::path& cwd);
};

}  // namespace e2e
