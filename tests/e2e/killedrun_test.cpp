// Runs killed outright (SIGKILL, power loss) cannot clean up after themselves:
// the next run does it before its own work, and never touches what a run
// that is still going holds.
#include <algorithm>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>

#include "e2e/sshd_fixture.h"
#include "e2e/stop_support.h"
#include "platform/platform.h"

namespace e2e {
namespace {

const std::string kId = "{11111111-aaaa-4bbb-8ccc-000000000001}";

class KilledRuns : public RunChecks<Sandbox> {
protected:
    void SetUp() override {
        RunChecks<Sandbox>::SetUp();
        fake("Mail");
        // One shadow copy per creation; its "device path" is a directory here.
        std::string device = (fakes / "device").string();
        std::replace(device.begin(), device.end(), '/', '\\');
        fake("powershell", kId + "\r\n" + device + "\r\n");
        writeFile(fakes / "device" / "one.txt", "drive one\n");
    }

    // The records of shadow copy ids in the install root.
    std::vector<std::string> idRecords() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(app))
            if (e.path().filename().string().starts_with("shadowids.")) names.push_back(e.path().filename().string());
        return names;
    }

    std::vector<fs::path> tempDirs() const {
        std::vector<fs::path> dirs;
        for (const auto& e : fs::directory_iterator(root / "tmp")) dirs.push_back(e.path());
        return dirs;
    }
};

TEST_F(KilledRuns, TheNextRunClosesTheLogRemovesTheTemporaryDirectoryAndDeletesTheShadowCopies) {
    install("standalone=1\nbwlimit=0\nwindowsshadow=C:\nbackupdir=" + (root / "dest").string() +
            "\nnotifyerr=ops@example.org\nprepare=if [ -e " + (root / "kill-me").string() + " ]; then rm " +
            (root / "kill-me").string() + "; kill -KILL $PPID; fi\n");
    writeFile(root / "kill-me", "");
    Bounded killed = runBounded({}, 60);
    ASSERT_TRUE(killed.ended);
    ASSERT_EQ(killed.result.status, -1) << killed.result.out;  // no status: killed by a signal
    auto running = filesEndingWith(app / "logs", "_running.log");
    ASSERT_EQ(running.size(), 1u);
    ASSERT_EQ(tempDirs().size(), 1u);
    EXPECT_TRUE(contains(readFile(app / "shadowids.1"), kId + "\n"));

    // Not a dead run's: a directory without the lock (a run starting, or an
    // older version's), and one that another user made.
    fs::path noLock = root / "tmp" / "quelmere-nolock", foreign = root / "tmp" / "quelmere-foreign";
    writeFile(noLock / "f", "");
    writeFile(foreign / "run.lock", "");
    ASSERT_EQ(runTool({"chown", "-R", "nobody", foreign.string()}).status, 0);

    platform::sleepSeconds(1.1);  // the next run's log gets a name of its own
    Bounded next = runBounded({}, 60);
    ASSERT_TRUE(next.ended);
    EXPECT_EQ(next.result.status, 0) << next.result.out;
    EXPECT_TRUE(contains(next.result.out, "closed the log of a killed run: " + running[0].filename().string() + "\n"))
        << next.result.out;
    fs::path closed = running[0].string().substr(0, running[0].string().size() - 12) + "_err.log";
    EXPECT_TRUE(withoutTimes(readFile(closed)).ends_with("\nthe run was killed before it ended; found by a later run\n"))
        << readFile(closed);
    EXPECT_EQ(filesEndingWith(app / "logs", "_ok.log").size(), 1u);
    EXPECT_TRUE(filesEndingWith(app / "logs", "_running.log").empty());
    auto left = tempDirs();
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<fs::path>{foreign, noLock}));
    // Creation and deletion of the killed run, then those of the next run.
    auto ps = calls("powershell");
    ASSERT_EQ(ps.size(), 4u);
    EXPECT_EQ(ps[1].stdinText, "$so = Get-WmiObject Win32_ShadowCopy | Where-Object { $_.ID -eq \"" + kId +
                                   "\" }\n$so.Delete()\n");
    EXPECT_EQ(ps[3].stdinText, ps[1].stdinText);
    EXPECT_TRUE(idRecords().empty());
}

// Sets the change time of `path` itself (a link, not what it leads to).
void age(const fs::path& path, long seconds) {
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Directories without a lock file go only when their name is one the
// program gives, they are ours, and nothing in them changed for a day.
TEST_F(KilledRuns, TemporaryDirectoriesWithoutALockGoADayAfterTheirLastChange) {
    writeFile(root / "data" / "a.txt", "alpha\n");
    install(standaloneConf(root / "data", root / "dest"));
    const fs::path tmp = root / "tmp", outside = root / "outside";
    writeFile(outside / "keep.txt", "kept\n");
    const long twoDays = 2 * 24 * 3600;
    struct Case {
        const char* name;
        bool freshInside, foreign, goes;
    };
    const Case cases[] = {
        {"quelmere-Ab3xY9", false, false, true},  {"quelmere-fresh1", true, false, false},
        {"quelmere-1234567", false, false, false}, {"quelmere-ab_12!", false, false, false},
        {"quelmere-theirs", false, true, false},
    };
    for (const auto& c : cases) {
        const fs::path dir = tmp / c.name;
        writeFile(dir / "sub" / "out", "index\n");
        fs::create_directory_symlink(outside, dir / "sub" / "away");
        for (const fs::path& p : {dir / "sub" / "away", dir / "sub" / "out", dir / "sub", dir}) age(p, twoDays);
        if (c.freshInside) age(dir / "sub" / "out", 60);
        if (c.foreign) ASSERT_EQ(runTool({"chown", "-hR", "nobody", dir.string()}).status, 0);
    }
    // A link with a fitting name, to an old directory of ours: never followed.
    fs::create_directory(root / "old");
    age(root / "old", twoDays);
    fs::create_directory_symlink(root / "old", tmp / "quelmere-link01");

    RunResult r = run({});
    EXPECT_EQ(r.status, 0) << r.out;
    for (const auto& c : cases) EXPECT_EQ(fs::exists(tmp / c.name), !c.goes) << c.name;
    EXPECT_TRUE(contains(r.out, "removed a temporary directory left a day ago or longer: " +
                                    (tmp / "quelmere-Ab3xY9").string() + "\n")) << r.out;
    EXPECT_TRUE(fs::is_symlink(tmp / "quelmere-link01"));
    EXPECT_TRUE(fs::is_directory(root / "old"));
    EXPECT_EQ(readFile(outside / "keep.txt"), "kept\n");
}

TEST_F(KilledRuns, OnlyThisProgramsShadowRecordsAndOnlyGuidsAreTaken) {
    writeFile(root / "data" / "a.txt", "alpha\n");
    install(standaloneConf(root / "data", root / "dest"));
    const std::vector<std::string> users = {"shadowids.txt", "shadowids.1.bak", "shadowids.0100"};
    for (const auto& name : users) writeFile(app / name, "{notes of mine\n");
    // A record of this program's with one line that is no id.
    writeFile(app / "shadowids.7", kId + "\n{x}; Remove-Item C:\\ -Recurse\n");
    RunResult r = run({});
    EXPECT_EQ(r.status, 0) << r.out;
    for (const auto& name : users) EXPECT_EQ(readFile(app / name), "{notes of mine\n") << name;
    EXPECT_FALSE(fs::exists(app / "shadowids.7"));
    auto ps = calls("powershell");
    ASSERT_EQ(ps.size(), 1u);
    EXPECT_TRUE(contains(ps[0].stdinText, kId)) << ps[0].stdinText;
    EXPECT_FALSE(contains(ps[0].stdinText, "Remove-Item")) << ps[0].stdinText;
}

TEST_F(KilledRuns, AnotherProgramsRunningLogIsNotClosed) {
    writeFile(root / "data" / "a.txt", "alpha\n");
    install(standaloneConf(root / "data", root / "dest"));
    const std::vector<std::string> others = {"backup_running.log", "2026-01-01_running.log",
                                             "2026-01-01_00-00-00_x_running.log"};
    for (const auto& name : others) writeFile(app / "logs" / name, "theirs\n");
    RunResult r = run({});
    EXPECT_EQ(r.status, 0) << r.out;
    for (const auto& name : others) EXPECT_EQ(readFile(app / "logs" / name), "theirs\n") << name;
    EXPECT_FALSE(contains(r.out, "killed run")) << r.out;
}

TEST_F(KilledRuns, TwoRunsAtOnceLeaveEachOtherAlone) {
    fs::path held = root / "held", go = root / "go";
    writeFile(root / "data" / "a.txt", "alpha\n");
    // The first run makes shadow copies and waits in its preparation; the
    // second, started with a configuration of its own, backs up plain files.
    install("windowsshadow=C:\n",
            "standalone=1\nbwlimit=0\nroot=" + (root / "data").string() + "\nbackupdir=" + (root / "dest").string() +
                "\nnotifyerr=ops@example.org\nprepare=if [ -n \"$HOLD\" ]; then touch " + held.string() +
                "; i=0; while [ ! -e " + go.string() + " ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done; fi\n");
    writeFile(app / "etc" / "plain.conf", "");
    env["HOLD"] = "1";
    auto first = std::async(std::launch::async, [this] { return run({}); });
    for (int i = 0; i < 600 && !fs::exists(held); ++i) platform::sleepSeconds(0.05);
    ASSERT_TRUE(fs::exists(held));
    env.erase("HOLD");
    platform::sleepSeconds(1.1);  // a log name of its own

    Bounded second = runBounded({"-c", "etc/plain.conf"}, 60);
    EXPECT_TRUE(second.ended);
    EXPECT_EQ(second.result.status, 0) << second.result.out;
    EXPECT_FALSE(contains(second.result.out, "killed run")) << second.result.out;
    // The first run's log, temporary directory and shadow record are untouched.
    EXPECT_EQ(filesEndingWith(app / "logs", "_running.log").size(), 1u);
    EXPECT_EQ(tempDirs().size(), 1u);
    EXPECT_EQ(idRecords(), std::vector<std::string>{"shadowids.1"});
    EXPECT_EQ(calls("powershell").size(), 1u);  // the first run's creation

    writeFile(go, "");
    ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    RunResult r = first.get();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(filesEndingWith(app / "logs", "_ok.log").size(), 2u);
    EXPECT_TRUE(tempDirs().empty());
    EXPECT_TRUE(idRecords().empty());
}

}  // namespace
}  // namespace e2e
