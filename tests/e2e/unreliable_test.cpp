// A server that turns logins away, cuts a transfer or is busy: every run
// ends with a whole snapshot and exit 0, or with exit 1; never exit 0 with
// something missing. Real sshd, gate, rsync and server scripts, with a proxy
// in front of sshd that misbehaves on purpose.
#include <ctime>
#include <random>

#include "e2e/mail_support.h"
#include "e2e/sshd_fixture.h"
#include "util/text.h"

namespace e2e {
namespace {

class Unreliable : public SshServer {
protected:
    fs::path src;

    void SetUp() override {
        SshServer::SetUp();
        authorize(clientKey, "pc1");  // through the gate
        src = root / "src";
        std::mt19937 gen(7);
        std::string noise(1 << 20, '\0');
        for (char& c : noise) c = char(gen());
        // Enough that a cut after 400 kB falls in the middle of the transfer.
        for (const char* name : {"one.bin", "two.bin"}) writeFile(src / "data" / name, noise + name);
        writeFile(src / "data" / "small" / "note.txt", "note\n");
    }

    // A run through `proxy` (null: straight to sshd).
    RunResult runThrough(const std::string& conf, const Peer* proxy) {
        installClient("root=" + (src / "data").string() + "\ncompress=0\n" + conf);
        if (proxy)
            writeFile(app / "bin" / "ssh",
                      "#!/bin/sh\nexec /usr/bin/ssh -F " + sshConfig.string() + " -o Port=" +
                          std::to_string(proxy->port()) + " \"$@\"\n",
                      fs::perms::owner_all);
        return run({});
    }

    fs::path clientDir() const { return backup / "pc1"; }

    // Empty when the snapshot `ref` holds the source whole, with the run's own files.
    std::string wholeIn(const std::string& ref) const {
        if (!fs::exists(clientDir() / ref)) return "no " + ref;
        fs::path snap = fs::canonical(clientDir() / ref);
        const std::string dir = lnprefix(src / "data");
        ToolResult d = runTool({"diff", "-r", (src / "data").string(), (snap / dir).string()});
        if (d.status != 0) return d.out + d.err;
        for (const std::string& name : Strings{"completed-without-errors", "rsync.stat", "run.record", "fileindex:" + dir})
            if (!fs::exists(snap / name)) return "no " + name + " in " + snap.string();
        if (!contains(readIndexFile(snap / ("fileindex:" + dir)), "/small/note.txt\n")) return "the index lacks a file";
        return "";
    }
};

TEST_F(Unreliable, DroppedLoginsAndCutTransfersEndWholeOrFailed) {
    struct Case {
        const char* name;
        Strings proxy;  // the proxy's misbehaviour
        const char* conf;
        int status;
        const char* line;
    } cases[] = {
        // sshd past MaxStartups: the connection closes before the login.
        {"the first three logins dropped", {"--drop", "3"}, "loginspread=1\n", 0,
         "the login to the server failed before it answered (kex_exchange_identification: "},
        {"every login dropped", {"--drop", "1000"}, "logintries=3\nloginspread=1\n", 1,
         "cannot reach the backup server: exitcode 255: kex_exchange_identification: "},
        // The shared login is cut in the transfer: rsync goes on through a login of its own.
        {"the transfer cut once", {"--cut", "1", "--cut-after", "400000"}, "loginspread=1\n", 0,
         "was cut (exitcode "},
        {"every transfer cut", {"--cut", "1000", "--cut-after", "400000"}, "loginspread=1\ntransfertries=2\n", 1,
         "backup failed for volume "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asUser("rm -rf backup/pc1");
        Peer proxy;
        Strings args = {std::to_string(port), (root / "proxy.port").string()};
        args.insert(args.end(), c.proxy.begin(), c.proxy.end());
        fs::remove(root / "proxy.port");
        ASSERT_EQ(proxy.start("tcp_proxy.py", args, root / "proxy.port", root / "proxy.log"), "");
        RunResult r = runThrough(c.conf, &proxy);
        EXPECT_EQ(r.status, c.status) << r.out << readFile(root / "proxy.log");
        EXPECT_TRUE(contains(r.out, c.line)) << r.out;
        if (c.status == 0) {
            EXPECT_EQ(wholeIn("lastgood"), "") << r.out;
        } else {
            EXPECT_FALSE(fs::exists(clientDir() / "lastgood")) << r.out;
            if (fs::exists(clientDir() / "latest"))
                EXPECT_FALSE(fs::exists(clientDir() / "latest" / "completed-without-errors"));
        }
        proxy.stop();
        fs::remove(root / "proxy.log");
    }
}

TEST_F(Unreliable, OneLoginForTheWholeRun) {
    writeFile(src / "more" / "x.txt", "x\n");
    installClient("root=" + (src / "data").string() + " " + (src / "more").string() + "\n");
    RunResult r = run({});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(wholeIn("lastgood"), "");
    // Prepare, two transfers with their host key and index, count, marker, record, finish: one login.
    const std::string log = stopServer();
    size_t logins = 0;
    for (size_t at = 0; (at = log.find("Accepted publickey", at)) != std::string::npos; ++at) ++logins;
    EXPECT_EQ(logins, 1u) << log;
    // Closed in the cleanup: no ssh of the run is left.
    EXPECT_NE(runTool({"pgrep", "-f", "ControlPath=" + (root / "tmp").string()}).status, 0);
}

TEST_F(Unreliable, ABusyServerIsAskedAgainWithinTheWindow) {
    // Another client's run holds its lock.
    ASSERT_EQ(asUser("mkdir -p backup/pc9 && echo tag=daily > backup/pc9/lock").status, 0);
    struct Case {
        const char* name;
        const char* maxruns;
        int status;
        const char* line;
    } cases[] = {
        {"one run at a time", "1", 1, "the server is busy: asking again in "},
        {"room for two", "2", 0, "backup done\n"},
    };
    const std::string conf = readFile(backup / "dunfeld.conf");  // the server's, not the key's to change
    // The run's clock stands still but for its own pauses: the one-second
    // window holds one more question however slow the machine is.
    env["QUELMERE_TEST_CLOCK"] = (root / "clock").string();
    for (const auto& c : cases) {
        writeFile(root / "clock", "@" + std::to_string(std::time(nullptr)) + "\n");
        SCOPED_TRACE(c.name);
        writeFile(backup / "dunfeld.conf", conf + "maxruns=" + c.maxruns + "\n");
        RunResult r = runThrough("busywait=1\n", nullptr);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_TRUE(contains(r.out, c.line)) << r.out;
        if (c.status == 1) {
            EXPECT_TRUE(contains(r.out, "dunfeld_prepare: the server is busy: 1 runs hold their locks (maxruns=1)"))
                << r.out;
            EXPECT_TRUE(contains(r.out, "server-side preparation failed\n")) << r.out;
            EXPECT_FALSE(fs::exists(clientDir() / "lock"));
        } else {
            EXPECT_EQ(wholeIn("lastgood"), "");
        }
    }
}

// A run killed while it held the server's lock is over: the client's next
// run takes the lock over at once, unless a process still works in current/.
TEST_F(Unreliable, TheLockOfARunThatEndedIsTakenOverAtOnce) {
    RunResult r = runThrough("prepare=kill -KILL $PPID\n", nullptr);
    ASSERT_EQ(r.status, -1) << r.out;  // killed, its lock held
    ASSERT_TRUE(fs::exists(clientDir() / "lock"));

    // Something of the run still at work on the server: the lock stays.
    ToolResult sleeper = asUser("cd backup/pc1/current && { sleep 120 </dev/null >/dev/null 2>&1 & echo $!; }");
    ASSERT_EQ(sleeper.status, 0) << sleeper.err;
    r = runThrough("", nullptr);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(contains(r.out, "taking over the server lock of an earlier run of pc1 that has ended\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "dunfeld_release: a process still works in backup/pc1/current: the lock stays")) << r.out;
    EXPECT_TRUE(fs::exists(clientDir() / "lock"));
    ASSERT_EQ(runTool({"kill", trim(sleeper.out)}).status, 0);

    r = runThrough("", nullptr);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "taking over the server lock of an earlier run of pc1 that has ended\n")) << r.out;
    EXPECT_EQ(wholeIn("lastgood"), "");
    // Nothing left over for a fourth run to take over.
    r = runThrough("", nullptr);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(contains(r.out, "taking over")) << r.out;
}

}  // namespace
}  // namespace e2e
