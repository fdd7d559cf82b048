// No run waits for ever on the backup server: each server step has a time
// limit, every ssh login a connect limit and keep-alives, also the ssh that
// rsync starts. The limits are settings, made short here.
#include <csignal>
#include <sstream>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "e2e/sshd_fixture.h"
#include "e2e/stop_support.h"

namespace e2e {
namespace {

// A TCP port on 127.0.0.1 that takes connections and never says a word.
class SilentPeer {
public:
    SilentPeer() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && listen(fd_, 16) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~SilentPeer() { close(fd_); }
    int port() const { return port_; }  // 0 when it could not listen

private:
    int fd_ = -1;
    int port_ = 0;
};

class ServerLimits : public RunChecks<SshServer> {
protected:
    void SetUp() override {
        RunChecks<SshServer>::SetUp();
        fake("Mail");
    }

    std::string conf(const std::string& more) const {
        return "root=" + (root / "data").string() + "\nnotifyerr=ops@example.org\n" + more;
    }
};

TEST_F(ServerLimits, ASilentServerFailsThePreparationInBoundedTime) {
    struct Case {
        const char* name;
        const char* limits;
        const char* line;  // what ended the wait
    } cases[] = {
        {"ssh's connect limit", "connecttimeout=2\n", "exitcode 255: "},
        {"the step's time limit", "connecttimeout=600\nsteptimeout=2\n", "stopped after 2 seconds without an end: ssh "},
    };
    SilentPeer silent;
    ASSERT_NE(silent.port(), 0);
    port = silent.port();
    writeSshConfig({clientKey});
    writeFile(root / "data" / "a.txt", "alpha\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(app);
        fs::remove_all(fakes / "calls");
        // A login that timed out is tried again: twice here, a second apart.
        installClient(conf(std::string(c.limits) + "logintries=2\nloginspread=1\n"));
        Bounded run = runBounded({}, 60);
        ASSERT_TRUE(run.ended) << "the run waited for the silent server";
        expectFailedRun(run.result, "server-side preparation failed\n");
        EXPECT_TRUE(contains(run.result.out, c.line)) << run.result.out;
        EXPECT_FALSE(fs::exists(backup / "pc1"));
    }
}

TEST_F(ServerLimits, ATransferWhoseServerSideDiesOrFreezesFailsTheVolume) {
    struct Case {
        const char* name;
        int sig;
        std::vector<std::string> programs;  // the server's processes that get it
    } cases[] = {
        {"rsync killed", SIGKILL, {"rsync"}},
        // The session's sshd no longer answers the keep-alives either.
        {"server stops answering", SIGSTOP, {"rsync", "sshd"}},
    };
    // About 20 seconds of data at the bandwidth limit, so the transfer is
    // still going when its server side dies.
    writeFile(root / "data" / "big.bin", std::string(4 << 20, 'b'));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(app);
        fs::remove_all(fakes / "calls");
        // One run of the transfer: what a cut transfer's second run does is tested elsewhere.
        installClient(conf("bwlimit=200\ncompress=0\naliveinterval=1\ntransfertries=1\n"));
        auto future = std::async(std::launch::async, [this] { return run({}); });
        std::vector<long long> hit;
        for (int i = 0; i < 400 && hit.empty(); ++i) {
            if (future.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) break;
            if (!fs::exists(backup / "pc1" / "current" / lnprefix(root / "data"))) continue;
            for (const auto& program : c.programs)
                for (long long pid : sshdDescendants(program)) hit.push_back(pid);
        }
        for (long long pid : hit) kill(pid_t(pid), c.sig);
        bool ended = future.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        for (long long pid : hit) endProcess(pid);  // a stopped process ends at SIGKILL too
        ASSERT_FALSE(hit.empty()) << "no transfer was seen on the server";
        ASSERT_TRUE(ended) << "the run waited for its server";
        expectFailedRun(future.get(), "backup failed for volume " + (root / "data").string() + "\n");
        // The run still let the server finish: no lock is left for the next run.
        EXPECT_FALSE(fs::exists(backup / "pc1" / "lock"));
    }
}

class RsyncSsh : public Sandbox {};

TEST_F(RsyncSsh, TheSshThatRsyncStartsGetsTheLimitsUnlessTheUserChoseOne) {
    struct Case {
        const char* name;
        const char* conf;
        const char* userValue;  // RSYNC_RSH in the environment, null for none
        const char* seen;
    } cases[] = {
        {"built-in limits", "", nullptr, "ssh -o ConnectTimeout=60 -o ServerAliveInterval=30 -o ServerAliveCountMax=4"},
        {"configured limits", "connecttimeout=7\naliveinterval=3\n", nullptr,
         "ssh -o ConnectTimeout=7 -o ServerAliveInterval=3 -o ServerAliveCountMax=4"},
        {"values that are no whole number of seconds", "connecttimeout=5 -oProxyCommand=x\naliveinterval=0\n", nullptr,
         "ssh -o ConnectTimeout=60 -o ServerAliveInterval=30 -o ServerAliveCountMax=4"},
        {"the user's own remote shell", "connecttimeout=7\n", "ssh -p 2222", "ssh -p 2222"},
    };
    fake("ssh", "OK\n");
    fake("rsync");
    writeFile(fakes / "rsync.sh", "printf '%s\\n' \"$RSYNC_RSH\" > \"$dir/rsync.rsh.$n\"\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(fakes / "calls");
        env.erase("RSYNC_RSH");
        if (c.userValue) env["RSYNC_RSH"] = c.userValue;
        install(std::string("server=srv\nroot=/a\n") + c.conf);
        RunResult r = run({});
        EXPECT_EQ(r.status, 0) << r.out;
        // The transfer and the file index copy alike; their arguments stay as they are. Rsync's
        // ssh goes through the run's shared login, unless the user chose a remote shell.
        for (const char* file : {"rsync.rsh.1", "rsync.rsh.2"}) {
            const std::string rsh = readFile(fakes / file);
            if (c.userValue) EXPECT_EQ(rsh, std::string(c.seen) + "\n");
            else EXPECT_TRUE(rsh.starts_with(std::string(c.seen) + " -o ControlMaster=no -o ControlPath=" + (root / "tmp").string()) &&
                             rsh.ends_with("/ssh\n")) << rsh;
        }
        EXPECT_EQ(calls("rsync").at(1).argv.size(), 3u);
    }
}

}  // namespace
}  // namespace e2e
