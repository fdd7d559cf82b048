// Runs that are stopped: the whole command goes with them, and they end
// through the failure path within seconds, whatever the command started.

#include "e2e/sshd_fixture.h"
#include "e2e/stop_support.h"

namespace e2e {
namespace {

class Stops : public RunChecks<Sandbox> {
protected:
    void SetUp() override {
        RunChecks<Sandbox>::SetUp();
        fake("Mail");
    }
};

TEST_F(Stops, APrepareWhoseGrandchildHoldsItsOutputEndsWithTheRun) {
    struct Case {
        const char* name;
        const char* start;  // how the grandchild is started; it writes its pid to gc.pid
        bool ourToEnd;      // whether it stayed in the command's process group
    } cases[] = {
        {"ignores the stop signal", "sh -c 'trap \"\" TERM; echo $$ > gc.pid; exec sleep 120' &", true},
        {"left the process group", "setsid sh -c 'echo $$ > gc.pid; exec sleep 120' &", false},
        // The reader pauses between its reads of a steady stream of lines.
        {"ignores the stop signal and writes a line every millisecond",
         "perl -e '$SIG{TERM} = q(IGNORE); open(F, q(>gc.pid)); print F $$; close F; $| = 1; $\\ = chr(10); "
         "while (1) { print q(x); select(undef, undef, undef, 0.001) }' &",
         true},
    };
    writeFile(root / "data" / "a.txt", "alpha\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(app);
        fs::remove(root / "gc.pid");
        // The grandchild inherits the preparation's output pipe; then the run is stopped.
        install("standalone=1\nbwlimit=0\nroot=" + (root / "data").string() + "\nbackupdir=" + (root / "dest").string() +
                "\nnotifyerr=ops@example.org\nprepare=cd " + root.string() + " || exit 1; " + c.start +
                " while [ ! -s gc.pid ]; do sleep 0.05; done; kill -TERM $PPID; wait\n");
        Bounded run = runBounded({}, 60, root / "gc.pid");
        ASSERT_TRUE(run.ended) << "the stopped run did not end";
        expectFailedRun(run.result, "interrupted by signal 15\n");
        long long gc = readPid(root / "gc.pid");
        if (c.ourToEnd) {
            EXPECT_TRUE(gone(gc, 10)) << "the grandchild outlived the run";
        } else {
            endProcess(gc);  // beyond the run's reach: it left the group on purpose
        }
    }
}

class StoppedServerRun : public RunChecks<SshServer> {
protected:
    void SetUp() override {
        RunChecks<SshServer>::SetUp();
        fake("Mail");
    }
};

TEST_F(StoppedServerRun, TheNextRunOfTheClientIsNotHeldOffByItsLock) {
    fs::path data = root / "data";
    writeFile(data / "a.txt", "alpha\n");
    const std::string conf = "root=" + data.string() + "\nnotifyerr=ops@example.org\n";
    // Stopped after the server was prepared: the lock is released, current/ stays.
    installClient(conf + "prepare=kill -TERM $PPID; exec sleep 60\n");
    Bounded stopped = runBounded({}, 60);
    ASSERT_TRUE(stopped.ended);
    expectFailedRun(stopped.result, "interrupted by signal 15\n");
    EXPECT_TRUE(contains(stopped.result.out, "releasing the server lock\n")) << stopped.result.out;
    EXPECT_FALSE(contains(stopped.result.out, "server lock not released")) << stopped.result.out;
    EXPECT_FALSE(fs::exists(backup / "pc1" / "lock"));
    EXPECT_TRUE(fs::is_directory(backup / "pc1" / "current"));

    writeFile(app / "etc" / "quelmere.conf", serverLines() + conf);
    Bounded next = runBounded({}, 60);
    ASSERT_TRUE(next.ended);
    EXPECT_EQ(next.result.status, 0) << next.result.out;
    EXPECT_EQ(readFile(backup / "pc1" / "lastgood" / lnprefix(data) / "a.txt"), "alpha\n");
    EXPECT_FALSE(fs::exists(backup / "pc1" / "lock"));
}

}  // namespace
}  // namespace e2e
