// A run killed outright takes the programs it started with it: nothing it
// started goes on writing into the backup unseen.
#include <unistd.h>

#include "e2e/stop_support.h"
#include "platform/platform.h"

namespace e2e {
namespace {

class Orphans : public RunChecks<Sandbox> {
protected:
    // The processes whose command line names `text`.
    static std::vector<long long> processesNaming(const std::string& text) {
        std::vector<long long> pids;
        for (const auto& e : fs::directory_iterator("/proc")) {
            const std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::string cmdline = readFile(e.path() / "cmdline");
            if (contains(cmdline, text) && running(std::stoll(name))) pids.push_back(std::stoll(name));
        }
        return pids;
    }
};

TEST_F(Orphans, ARunKilledDuringItsTransferLeavesNoRsyncBehind) {
    fake("Mail");
    fs::path data = root / "data", dest = root / "dest";
    std::string big;
    for (long long i = 0; big.size() < 4u << 20; ++i) big += std::to_string(i * 7919) + "\n";
    writeFile(data / "big", big);
    fs::create_directories(dest);
    install("standalone=1\nbwlimit=1\ncompress=0\nbackupdir=" + dest.string() + "\nroot=" + data.string() + "\n");
    // rsync kills the run as it starts, and then copies at 1 KiB/s. Its
    // output goes nowhere, as in the long quiet of one big file: the run's
    // closed pipes would otherwise end it at its next line.
    writeFile(app / "bin" / "rsync",
              "#!/bin/sh\necho $$ > '" + (root / "rsync.pid").string() +
                  "'\nkill -KILL $PPID\nexec /usr/bin/rsync \"$@\" >/dev/null 2>&1\n",
              fs::perms(0755));
    Bounded killed = runBounded({}, 60);
    ASSERT_TRUE(killed.ended);
    EXPECT_EQ(killed.result.status, -1) << killed.result.out;  // killed by a signal

    const long long rsync = readPid(root / "rsync.pid");
    ASSERT_GT(rsync, 0);
    bool ended = gone(rsync, 10);
    EXPECT_TRUE(ended) << "the run's rsync went on after the run was killed";
    if (!ended) endProcess(rsync);
    // Nor any process rsync started itself.
    std::vector<long long> left;
    for (int i = 0; i < 200 && !(left = processesNaming(dest.string())).empty(); ++i) platform::sleepSeconds(0.05);
    EXPECT_TRUE(left.empty()) << left.size() << " processes still name " << dest;
    for (long long pid : left) endProcess(pid);
}

}  // namespace
}  // namespace e2e
