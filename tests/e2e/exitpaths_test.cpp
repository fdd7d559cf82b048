// How runs end: failure names, log pruning, interruption, cleanup.
#include "e2e/harness.h"

namespace e2e {
namespace {

using ExitPaths = Sandbox;

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

std::string standaloneConf(const fs::path& data, const fs::path& dest) {
    return "standalone=1\nbwlimit=0\nroot=" + data.string() + "\nbackupdir=" + dest.string() + "\n";
}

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

TEST_F(ExitPaths, PreparationWithoutServerFails) {
    install("root=" + root.string() + "\n");  // neither server nor standalone
    RunResult r = run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "server-side preparing\nexitcode -1: \nserver-side preparation failed\n")) << r.out;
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
    EXPECT_TRUE(contains(r.out, "removing " + old[2] + "\nremoving " + old[1] + "\nremoving " + old[0] + "\n")) << r.out;
    EXPECT_FALSE(fs::exists(app / "logs" / old[2]));
    EXPECT_TRUE(fs::exists(app / "logs" / old[3]));
    EXPECT_TRUE(fs::exists(app / "logs" / "0000.LOG"));
    EXPECT_TRUE(fs::exists(app / "logs" / "0000.log.1"));
    EXPECT_EQ(filesEndingWith(app / "logs", ".log").size(), 51u);  // the fifty kept and this run's
    EXPECT_FALSE(contains(readFile(filesEndingWith(app / "logs", "_err.log").back()), "removing"));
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
