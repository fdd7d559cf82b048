// How runs end: failure names, log pruning, interruption, cleanup.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <ctime>
#include <set>

#include "e2e/harness.h"

namespace e2e {
namespace {

using ExitPaths = Sandbox;

TEST_F(ExitPaths, FailedVolumeEndsAsErrWithTheRsyncReport) {
    writeFile(root / "data" / "a.txt", "alpha\n");
    install(standaloneConf(root / "data", root / "dest") + "root=" + (root / "data").string() + " " +
            (root / "missing").string() + "\n");
    RunResult r = run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "rsync returned exit code 23\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "backup failed for volume " + (root / "missing").string() + "\n"));
    EXPECT_TRUE(contains(r.out, "\n======================================\n"));
    EXPECT_TRUE(r.out.ends_with("backup failed\nlocal cleanup\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "confirm no errors"));
    fs::path log = onlyLog();
    EXPECT_TRUE(log.filename().string().ends_with("_err.log")) << log;
}

TEST_F(ExitPaths, NoVolumesIsAFailure) {
    install("standalone=1\nroot=  \n");
    RunResult r = run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "no volumes to backup\n"));
    EXPECT_TRUE(contains(r.out, "no server-side finishing\n"));
}

// Neither server nor standalone: the server's steps would be started as
// local programs and fail. The run says what to set before it starts
// anything, and so does the check; the day-two commands read a local
// backup directory as before.
TEST_F(ExitPaths, WithoutServerOrStandaloneTheRunSaysWhatToSet) {
    install("root=" + root.string() + "\n");
    const std::string why = "no backup server: set server= in " + (app / "etc" / "quelmere.conf").string() +
                            " to the backup server's host name (or standalone=1 to back up into the local "
                            "directory backup)\n";
    RunResult r = run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, why)) << r.out;
    EXPECT_FALSE(contains(r.out, "starting daily backup")) << r.out;
    EXPECT_FALSE(contains(r.out, "server-side preparing")) << r.out;
    EXPECT_TRUE(onlyLog().filename().string().ends_with("_err.log"));
    RunResult checked = run({"check"});
    EXPECT_EQ(checked.status, 1);
    EXPECT_TRUE(contains(checked.out, why)) << checked.out;
    RunResult listed = run({"list"});
    EXPECT_FALSE(contains(listed.out, "no backup server")) << listed.out;
}

// A local backup directory that is not there: the check says a run makes
// it, and the run does; one that cannot be made (below a file) is a
// problem for the check, not a surprise in the night.
TEST_F(ExitPaths, CheckSaysWhetherTheLocalBackupDirectoryCanBeMade) {
    writeFile(root / "data" / "a.txt", "alpha\n");
    writeFile(root / "afile", "not a directory\n");
    const struct {
        fs::path dest;
        int status;
        std::string said;
    } cases[] = {
        {root / "new" / "backups", 0,
         "the local backup directory " + (root / "new" / "backups").string() + " is not there yet: a run makes it below " +
             root.string() + "\n"},
        {root / "afile" / "backups", 1,
         "the local backup directory " + (root / "afile" / "backups").string() + " cannot be made: " +
             (root / "afile").string() + " is no directory\n"},
        {root / "afile", 1, "the local backup directory " + (root / "afile").string() + " is no directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dest.string());
        install(standaloneConf(root / "data", c.dest) + "syslog=0\n");
        RunResult checked = run({"check"});
        EXPECT_EQ(checked.status, c.status) << checked.out;
        EXPECT_TRUE(contains(checked.out, c.said)) << checked.out;
        EXPECT_EQ(run({}).status, c.status) << "the run agrees with the check";
    }
    EXPECT_EQ(readFile(root / "new" / "backups" / lnprefix(root / "data") / "a.txt"), "alpha\n");
}

TEST_F(ExitPaths, KeepsTheNewestFiftyLogs) {
    install("standalone=1\nroot=  \n");
    fs::create_directories(app / "logs");
    std::vector<std::string> old;
    for (int i = 10; i < 63; ++i) old.push_back("2020-01-01_00-00-" + std::to_string(i) + "_ok.log");
    for (const auto& n : old) writeFile(app / "logs" / n, "");
    writeFile(app / "logs" / "0000.LOG", "");
    writeFile(app / "logs" / "0000.log.1", "");
    RunResult r = run({});
    EXPECT_TRUE(contains(r.out, "removing " + old[3] + "\nremoving " + old[2] + "\nremoving " + old[1] + "\nremoving " +
                                    old[0] + "\n"))
        << r.out;
    EXPECT_FALSE(fs::exists(app / "logs" / old[3]));
    EXPECT_TRUE(fs::exists(app / "logs" / old[4]));
    EXPECT_TRUE(fs::exists(app / "logs" / "0000.LOG"));
    EXPECT_TRUE(fs::exists(app / "logs" / "0000.log.1"));
    EXPECT_EQ(filesEndingWith(app / "logs", ".log").size(), 50u);  // forty-nine kept and this run's
    EXPECT_FALSE(contains(readFile(filesEndingWith(app / "logs", "_err.log").back()), "removing"));
}

// The log-name stamp of now + `offset` seconds.
std::string stampIn(int offset) {
    std::time_t t = std::time(nullptr) + offset;
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &tm);
    return buf;
}

TEST_F(ExitPaths, EveryRunGetsALogFileOfItsOwn) {
    writeFile(root / "data" / "a.txt", "alpha\n");
    const std::string conf = standaloneConf(root / "data", root / "dest");
    struct Case {
        const char* name;
        std::string extra;      // configuration lines
        bool plant;             // other runs' logs in every second around this run
        std::string ownSuffix;  // how this run's log name ends
    };
    const Case cases[] = {
        // A run in the same second is still running, and one named _2 is done.
        {"names taken", "", true, "_3_ok.log"},
        // Another run takes this run's final name while it runs.
        {"final name taken", "prepare=for f in logs/*_running.log; do echo other > \"${f%_running.log}_ok.log\"; done\n",
         false, "_running.log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(app);
        install(conf + c.extra);
        std::set<std::string> planted;
        std::vector<int> held;  // the running logs' locks: those runs are alive
        if (c.plant) {
            for (int offset = -2; offset <= 20; ++offset) {
                for (const char* end : {"_running.log", "_2_ok.log"}) {
                    writeFile(app / "logs" / (stampIn(offset) + end), "another run\n");
                    planted.insert(stampIn(offset) + end);
                }
                int fd = ::open((app / "logs" / (stampIn(offset) + "_running.log")).c_str(), O_RDONLY | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
                held.push_back(fd);
            }
        }
        RunResult r = run({});
        for (int fd : held) ::close(fd);
        ASSERT_EQ(r.status, 0) << r.out;
        std::vector<fs::path> own;
        for (const auto& log : filesEndingWith(app / "logs", ".log")) {
            std::string name = log.filename().string();
            if (planted.count(name)) EXPECT_EQ(readFile(log), "another run\n") << name;
            else if (readFile(log) != "other\n") own.push_back(log);
        }
        ASSERT_EQ(own.size(), 1u);
        EXPECT_TRUE(own[0].filename().string().ends_with(c.ownSuffix)) << own[0];
        EXPECT_TRUE(withoutTimes(readFile(own[0])).ends_with("\nbackup done\nlocal cleanup\n")) << readFile(own[0]);
    }
}

TEST_F(ExitPaths, PruningTouchesOnlyThisProgramsLogNames) {
    install("standalone=1\nroot=  \n");
    fs::path logs = app / "logs";
    for (int i = 11; i < 60; ++i) writeFile(logs / ("2020-01-01_00-00-" + std::to_string(i) + "_ok.log"), "");
    struct Entry {
        std::string name;
        bool removed;
    };
    const Entry entries[] = {
        // Older than the newest forty-nine, in any of the run's forms.
        {"2019-12-31_23-59-59_running.log", true},  // a run that died
        {"2019-12-31_23-59-58_2_err.log", true},    // the second run of a second
        {"2019-12-31_23-59-57_ok.log", true},
        // Other programs' files neither count nor go.
        {"aaa.log", false},
        {"zzz.log", false},
        {"2019-12-31_23-59-56_backup.log", false},
        {"2019-12-31_23-59-56_ok.log.1", false},
        {"2019-12-31_23-59-56_OK.log", false},
        {"2019-12-31_23-59-56_x_ok.log", false},
    };
    for (const auto& e : entries) writeFile(logs / e.name, "kept\n");
    fs::create_directories(logs / "x.log");
    RunResult r = run({});
    // The dead run's log got its failure name first.
    EXPECT_TRUE(contains(r.out, "removing 2019-12-31_23-59-59_err.log\nremoving 2019-12-31_23-59-58_2_err.log\n"
                                "removing 2019-12-31_23-59-57_ok.log\nstarting"))
        << r.out;
    for (const auto& e : entries) EXPECT_EQ(fs::exists(logs / e.name), !e.removed) << e.name;
    EXPECT_TRUE(fs::is_directory(logs / "x.log"));
    EXPECT_TRUE(fs::exists(logs / "2020-01-01_00-00-11_ok.log"));
}

TEST_F(ExitPaths, CleanupLeavesTheCallersAgentSocketAlone) {
    writeFile(root / "data" / "a.txt", "alpha\n");
    fs::path callers = root / "callers-agent" / "agent.sock";
    writeFile(callers, "");
    env["SSH_AUTH_SOCK"] = callers.string();
    // An agent whose output names its pid but no socket.
    fake("ssh-agent");
    writeFile(fakes / "ssh-agent.sh", "sleep 300 >/dev/null 2>&1 &\necho \"SSH_AGENT_PID=$!; export SSH_AGENT_PID;\"\n");
    fake("ssh-add");
    install(standaloneConf(root / "data", root / "dest") + "sshagent=" + (root / "key").string() + "\n");
    RunResult r = run({});
    EXPECT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(calls("ssh-agent").size(), 1u);
    EXPECT_EQ(calls("ssh-agent")[0].argv, (std::vector<std::string>{"-s"}));
    EXPECT_TRUE(fs::exists(callers));
}

TEST_F(ExitPaths, ConfigFileCannotRedirectTheTemporaryDirectory) {
    fs::path precious = root / "precious";
    writeFile(precious / "keep.txt", "keep\n");
    writeFile(root / "data" / "a.txt", "alpha\n");
    install(standaloneConf(root / "data", root / "dest") + "tmp=" + precious.string() + "\n");
    RunResult r = run({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readFile(precious / "keep.txt"), "keep\n");
    EXPECT_TRUE(fs::is_empty(root / "tmp"));
}

TEST_F(ExitPaths, SignalStopsTheChildAndEndsThroughTheFailurePath) {
    writeFile(root / "data" / "a.txt", "alpha\n");
    // The preparation command signals the program while it runs, as a
    // scheduler stopping the task would.
    install(standaloneConf(root / "data", root / "dest") + "prepare=kill -TERM $PPID; exec sleep 30\n");
    RunResult r = run({"-D", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "interrupted by signal 15\n")) << r.out;
    EXPECT_TRUE(r.out.ends_with("local cleanup\n"));
    EXPECT_FALSE(contains(r.out, "starting backup of"));
    EXPECT_TRUE(onlyLog().filename().string().ends_with("_err.log"));
    EXPECT_TRUE(fs::is_empty(root / "tmp"));
}

}  // namespace
}  // namespace e2e
