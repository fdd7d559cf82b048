// What the tests of hanging, stopped and killed runs share: a run with a bound
// on its length, and the checks that a run ended as a failure and left nothing.
#pragma once

#include <chrono>
#include <future>
#include <optional>

#include "e2e/harness.h"

namespace e2e {

// The pid written to `file`, or -1.
long long readPid(const fs::path& file);
// Whether `pid` names a process that has not ended (a zombie has ended).
bool running(long long pid);
// Waits at most `seconds` for `pid` to end.
bool gone(long long pid, double seconds);
// Ends a process the test started, by its id.
void endProcess(long long pid);

// Fixtures that run the program with a bound on how long it may take.
template <class Base>
class RunChecks : public Base {
protected:
    struct Bounded {
        bool ended = false;
        RunResult result;
    };

    // Runs the program; when it has not ended after `seconds`, ends the process
    // named in `hangPidFile` (something that holds the run) so that the test
    // can go on, and reports the hang.
    Bounded runBounded(const std::vector<std::string>& args, double seconds, const fs::path& hangPidFile = {}) {
        auto future = std::async(std::launch::async, [this, args] { return this->run(args); });
        Bounded b;
        b.ended = future.wait_for(std::chrono::duration<double>(seconds)) == std::future_status::ready;
        if (!b.ended && !hangPidFile.empty()) endProcess(readPid(hangPidFile));
        b.result = future.get();
        return b;
    }

    // Exit 1, the log under its failure name, the failure mail with `line` in
    // its body, and no temporary directory left behind.
    void expectFailedRun(const RunResult& r, const std::string& line) {
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(r.out.find(line) != std::string::npos) << r.out;
        auto logs = filesEndingWith(this->app / "logs", ".log");
        ASSERT_FALSE(logs.empty());
        EXPECT_TRUE(logs.back().filename().string().ends_with("_err.log")) << logs.back();
        EXPECT_TRUE(filesEndingWith(this->app / "logs", "_running.log").empty());
        auto mails = this->calls("Mail");
        ASSERT_FALSE(mails.empty());
        EXPECT_TRUE(mails.back().argv.size() > 1 && mails.back().argv[1].find("Backup failed") != std::string::npos);
        EXPECT_TRUE(mails.back().stdinText.find(line) != std::string::npos) << mails.back().stdinText;
        EXPECT_TRUE(fs::is_empty(this->root / "tmp"));
    }
};

}  // namespace e2e
