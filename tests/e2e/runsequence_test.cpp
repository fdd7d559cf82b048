// The run's commands to the server and to rsync, word for word, through
// recording stand-ins for ssh and rsync, and the rules that decide the outcome.
#include <algorithm>

#include "e2e/harness.h"

namespace e2e {
namespace {

using Args = std::vector<std::string>;

class RunSequence : public Sandbox {
protected:
    // Prepare and finish answer OK; rsync reports a transfer of 1,234 bytes.
    void SetUp() override {
        Sandbox::SetUp();
        fake("ssh", "OK\n");
        fake("rsync", "chg=>f+++++++++:f=x\nsent 1,234 bytes  received 35 bytes  2,538.00 bytes/sec\n");
    }
    std::vector<Args> argvs(const std::string& name) const {
        std::vector<Args> all;
        for (const auto& c : calls(name)) all.push_back(c.argv);
        return all;
    }
};

TEST_F(RunSequence, CommandsToTheServerAndTheTransfersWordForWord) {
    // Every login ends when the server does not answer (the built-in limits).
    const Args limits = {"-o", "ConnectTimeout=60", "-o", "ServerAliveInterval=30", "-o", "ServerAliveCountMax=4"};
    for (bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "one shared login" : "a login per step");
        fs::remove_all(fakes / "calls");
        install(std::string("server=srv\nclient=pc1\nbackupdir=bk\nroot=/a  /b\nbwlimit=0\ncompress=0\n") +
                "extraargs=--numeric-ids\n" + (shared ? "" : "sshmaster=0\n"));
        RunResult r = run({"weekly"});
        ASSERT_EQ(r.status, 0) << r.out;
        auto sent = argvs("ssh");
        ASSERT_EQ(sent.size(), shared ? 10u : 7u) << r.out;
        Args via;  // what each step adds to reach the shared login
        if (shared) {
            // Opened before the preparation in the run's own directory, closed in the cleanup.
            ASSERT_EQ(sent[0].size(), 18u);
            const std::string path = sent[0][13];
            EXPECT_TRUE(path.starts_with("ControlPath=" + (root / "tmp").string()) && path.ends_with("/ssh")) << path;
            Args open = {"-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=accept-new"};
            open.insert(open.end(), limits.begin(), limits.end());
            open.insert(open.end(), {"-o", "ControlMaster=yes", "-o", path, "-o", "ControlPersist=300", "-N", "backup@srv"});
            EXPECT_EQ(sent[0], open);
            EXPECT_EQ(sent[1], (Args{"-o", path, "-O", "check", "backup@srv"}));
            EXPECT_EQ(sent.back(), (Args{"-o", path, "-O", "exit", "backup@srv"}));
            EXPECT_TRUE(contains(r.out, "local cleanup")) << r.out;
            via = {"-o", "ControlMaster=no", "-o", path};
            sent = std::vector<Args>(sent.begin() + 2, sent.end() - 1);
        } else {
            EXPECT_TRUE(contains(r.out, "one login per step: sshmaster=0\n")) << r.out;
        }
        Args ssh = {"-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=accept-new"};
        ssh.insert(ssh.end(), limits.begin(), limits.end());
        ssh.insert(ssh.end(), via.begin(), via.end());
        ssh.push_back("backup@srv");
        Args key = {"-o", "StrictHostKeyChecking=accept-new", "-o", "BatchMode=yes"};
        key.insert(key.end(), limits.begin(), limits.end());
        key.insert(key.end(), via.begin(), via.end());
        key.insert(key.end(), {"backup@srv", "true"});
        auto server = [&](const std::string& command) {
            Args v = ssh;
            v.push_back(command);
            return v;
        };
        // The record names the roots the run wrote: what the server keeps of a
        // complete snapshot. It goes before the marker: a record the server
        // could not keep leaves the snapshot unmarked.
        ASSERT_EQ(sent.size(), 7u);
        const Args record = sent[4];
        EXPECT_TRUE(record.back().starts_with("/usr/sbin/dunfeld_record pc1 bk format=1 client=pc1 tag=weekly version="))
            << record.back();
        EXPECT_TRUE(contains(record.back(), " result=complete root=a//a root=b//b files=2 changed=2 bytes=2468 duration="))
            << record.back();
        EXPECT_TRUE(record.back().ends_with(" && echo OK")) << record.back();
        EXPECT_EQ(sent, (std::vector<Args>{
                            server("/usr/sbin/dunfeld_prepare weekly pc1 bk && echo OK"),
                            key,
                            key,
                            server("echo 'sent 2468 bytes' > bk/pc1/rsync.stat"),  // both roots added up
                            record,
                            server("touch bk/pc1/current/completed-without-errors"),
                            server("/usr/sbin/dunfeld_finished pc1 bk && echo OK"),
                        }));
    }
    auto transfer = [](const std::string& sub) {
        return Args{"-rliitv", "-H", "--link-dest=../../latest/" + sub + "/", "--link-dest=../../previous/" + sub + "/",
                    "--link-dest=../../lastgood/" + sub + "/", "--bwlimit=0", "--timeout=1800",
                    "--out-format=chg=%i:perms=%B:group=%G:user=%U:mtime=%M:size=%l:lm=%L:f=%f", "--delete",
                    "--numeric-ids", "/" + sub + "/", "backup@srv:bk/pc1/current/" + sub + "/"};
    };
    auto rsyncs = argvs("rsync");
    ASSERT_EQ(rsyncs.size(), 4u);
    EXPECT_EQ(rsyncs[0], transfer("a"));
    EXPECT_EQ(rsyncs[2], transfer("b"));
    // The file index goes beside each root's directory; its local name is the run's own temporary directory.
    ASSERT_EQ(rsyncs[1].size(), 3u);
    EXPECT_EQ(rsyncs[1][0], "-z");
    EXPECT_TRUE(rsyncs[1][1].starts_with((root / "tmp").string()) && rsyncs[1][1].ends_with("/out")) << rsyncs[1][1];
    EXPECT_EQ(rsyncs[1][2], "backup@srv:bk/pc1/current/fileindex:a");
    EXPECT_EQ(rsyncs[3][2], "backup@srv:bk/pc1/current/fileindex:b");
}

TEST_F(RunSequence, OutcomeRules) {
    struct Case {
        const char* name;
        const char* conf;
        int finishCall;        // the ssh call that finishes; answered without OK when > 0
        int markerRc;          // exit status of the ssh call that touches the marker
        const char* recordErr; // the record step's answer on standard error; null: OK
        int rsyncRc;
        int status;
        bool confirmed;
        const char* line;
    };
    const Case cases[] = {
        {"tolerated rsync code", "okstatus=23 24\n", 0, 0, nullptr, 24, 0, true, "rsync returned exit code 24\n"},
        {"partial-match code fails", "okstatus=23 24\n", 0, 0, nullptr, 3, 1, false, "backup failed for volume /a\n"},
        {"finish without OK", "", 6, 0, nullptr, 0, 1, true, "server-side backup finish failed\nbackup failed\n"},
        {"marker not written", "", 0, 1, nullptr, 0, 1, true,
         "marking the snapshot complete failed: exitcode 1: touch: cannot touch: No space left on device\n"},
        // A server that has the record step and could not keep the record: no
        // marker, the run fails. One without the step: the run goes on.
        {"record not written", "", 0, 0, "dunfeld_record: cannot write bk/pc1/current/run.record: No space left\n", 0, 1,
         false, "recording the run on the server failed: dunfeld_record: cannot write"},
        {"an older server", "", 0, 0, "sh: 1: /usr/sbin/dunfeld_record: not found\n", 0, 0, true,
         "the server keeps no record of this run: sh: 1: /usr/sbin/dunfeld_record: not found\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(fakes / "calls");
        for (const char* call : {"ssh.4", "ssh.5", "ssh.6", "rsync.1"})
            for (const char* ext : {".out", ".err", ".rc"}) fs::remove(fakes / (std::string(call) + ext));
        if (c.finishCall) fakeCall("ssh", c.finishCall, "", 0);
        if (c.markerRc) fakeCall("ssh", 5, "", c.markerRc, "touch: cannot touch: No space left on device\n");
        if (c.recordErr) fakeCall("ssh", 4, "", std::string(c.recordErr).find("not found") != std::string::npos ? 127 : 1, c.recordErr);
        // The transfer ends with the case's code; the file index copy after it goes well.
        fakeCall("rsync", 1, "chg=>f+++++++++:f=x\nsent 1,234 bytes  received 35 bytes\n", c.rsyncRc);
        install(std::string("server=srv\nroot=/a\nsshmaster=0\n") + c.conf);  // the calls counted are the steps
        RunResult r = run({});
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_TRUE(contains(r.out, c.line)) << r.out;
        bool confirmed = false;
        for (const auto& v : argvs("ssh")) confirmed = confirmed || contains(v.back(), "completed-without-errors");
        EXPECT_EQ(confirmed, c.confirmed);
        // Count, record and finish are sent whatever happened to the volumes.
        // (A finish that failed is followed by the release of the lock.)
        auto all = argvs("ssh");
        auto fin = std::find_if(all.begin(), all.end(), [](const Args& v) { return contains(v.back(), "dunfeld_finished"); });
        ASSERT_TRUE(fin != all.end() && fin - all.begin() >= 4);
        EXPECT_TRUE(contains(all[2].back(), "rsync.stat"));
        EXPECT_TRUE(contains(all[3].back(), "dunfeld_record"));
        EXPECT_EQ(fin - all.begin(), c.confirmed ? 5 : 4);
        fs::remove(fakes / "ssh.4.err");
        fs::remove(fakes / "ssh.4.rc");
        EXPECT_EQ(all.end() - fin, c.finishCall ? 2 : 1);
    }
}

TEST_F(RunSequence, AFailureAfterThePreparationAsksTheServerToReleaseItsLock) {
    const std::string release = "/usr/sbin/dunfeld_release pc1 bk && echo OK";
    struct Case {
        const char* name;
        const char* conf;
        int rsyncRc;
        bool released;      // whether the release is asked for
        int releaseRc;      // its answer
        const char* err;
        const char* line;
    } cases[] = {
        {"stopped", "prepare=kill -TERM $PPID; sleep 5\n", 0, true, 0, "", "releasing the server lock\n"},
        {"stopped, server without the step", "prepare=kill -TERM $PPID; sleep 5\n", 0, true, 127,
         "sh: 1: /usr/sbin/dunfeld_release: not found\n",
         "server lock not released: sh: 1: /usr/sbin/dunfeld_release: not found\n"},
        // Finishing released the lock already.
        {"failed volume", "", 23, false, 0, "", "backup failed\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(fakes / "calls");
        // A fresh machine each: a lock the case before did not see released is no concern here.
        fs::remove_all(root / "tmp");
        fs::create_directories(root / "tmp");
        fakeCall("ssh", 2, "", c.releaseRc, c.err);
        writeFile(fakes / "rsync.rc", std::to_string(c.rsyncRc));
        install(std::string("server=srv\nclient=pc1\nbackupdir=bk\nroot=/a\nsshmaster=0\n") + c.conf);
        RunResult r = run({});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(contains(r.out, c.line)) << r.out;
        auto all = argvs("ssh");
        bool asked = !all.empty() && all.back().back() == release;
        EXPECT_EQ(asked, c.released);
        EXPECT_EQ(std::count_if(all.begin(), all.end(), [&](const Args& v) { return v.back() == release; }),
                  c.released ? 1 : 0);
    }
}

TEST_F(RunSequence, DeviceMappingAndAFailedMapping) {
    fake("dosdev");
    fakeCall("dosdev", 2, "", 1, "no such device\n");  // the first mapping fails
    install("windowsshadow=1\nstandalone=1\nbackupdir=/store\n");
    env["SHADOW_DEVICE_1"] = "/dev/one";
    env["SHADOW_DEVICE_2"] = "/dev/two";
    RunResult r = run({"-D", "1"});
    EXPECT_EQ(r.status, 1) << r.out;  // a device that was not backed up fails the run
    EXPECT_TRUE(contains(r.out, "drive mapping failed: no such device\n\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "mapping volume 1 to /dev/two: dosdev B: /dev/two\n"));
    EXPECT_EQ(argvs("dosdev"), (std::vector<Args>{{"-r", "-d", "B:"}, {"B:", "/dev/one"}, {"-r", "-d", "B:"},
                                                   {"B:", "/dev/two"}, {"-r", "-d", "B:"}}));
    auto rsyncs = argvs("rsync");
    ASSERT_EQ(rsyncs.size(), 1u);  // no server: no index copy
    EXPECT_EQ(rsyncs[0][rsyncs[0].size() - 2], "/cygdrive/b/");
    EXPECT_EQ(rsyncs[0].back(), "/store/shadow_1/");
    EXPECT_TRUE(calls("ssh").empty());
}

TEST_F(RunSequence, TwoRootsThatWouldShareADirectory) {
    fs::remove(fakes / "rsync");  // the real rsync
    writeFile(root / "x" / "a" / "b" / "one.txt", "one\n");
    writeFile(root / "x" / "a_b" / "two.txt", "two\n");
    install("standalone=1\nbwlimit=0\nbackupdir=" + (root / "store").string() + "\nroot=" + (root / "x/a/b").string() +
            " " + (root / "x/a_b").string() + "\n");
    RunResult r = run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "skipping " + (root / "x/a_b").string() + ": it would be stored in the same directory as " +
                                    (root / "x/a/b").string() + "\n"))
        << r.out;
    const std::string sub = lnprefix(root / "x/a/b");
    EXPECT_EQ(readFile(root / "store" / sub / "one.txt"), "one\n");
    EXPECT_FALSE(fs::exists(root / "store" / sub / "two.txt"));
}

TEST_F(RunSequence, RootsThatBeginWithADashArePaths) {
    fs::remove(fakes / "rsync");  // the real rsync
    // A server that answers every step but has no rsync.
    fs::remove(fakes / "ssh");
    writeFile(fakes / "ssh", "#!/bin/sh\ncase \"$*\" in *'rsync --server'*) exit 12 ;; esac\necho OK\n",
              fs::perms::owner_all);
    fs::path owned = root / "owned";
    writeFile(app / "-dash" / "a.txt", "alpha\n");  // relative to the install root the run works in
    const std::string local = "standalone=1\nbwlimit=0\nbackupdir=" + (root / "store").string() + "\n";
    struct Case {
        const char* name;
        std::string conf;
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {"directory named -dash", local + "rootprefix=-dash\nroot=/\n", {}, 0},
        // A relative root is refused before anything starts.
        {"root named -dash", local + "root=-dash\n", {}, 1},
        // rsync would start this as its remote shell to reach the server.
        {"rootprefix that is an option", "server=srv\nroot=/data\n", {"-r", "--rsh=sh -c 'touch " + owned.string() + "' x"}, 1},
        // As an option it would copy nothing and succeed.
        {"root that is an option", local + "root=--list-only\n", {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root / "store");
        fs::remove(owned);
        install(c.conf);
        RunResult r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_FALSE(fs::exists(owned));
        if (c.status == 0) {
            EXPECT_EQ(readFile(root / "store" / "a.txt"), "alpha\n");
        }
    }
}

TEST_F(RunSequence, ByteCountComesFromTheSummaryNotFromFileNames) {
    fs::remove(fakes / "rsync");  // the real rsync
    const char* names[] = {"consent2.pdf", "presentation.pptx", "sent 7 bytes"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        fs::path data = root / "data" / std::to_string(&name - names);
        std::string body;
        for (int i = 0; body.size() < 30000; ++i) body += std::to_string(i * 7919 % 100003) + "\n";
        writeFile(data / name, body);
        install(standaloneConf(data, root / "dest" / data.filename()) + "compress=0\n");
        RunResult r = run({"-D", "1"});
        ASSERT_EQ(r.status, 0) << r.out;
        const std::string mark = "transmit count: ";
        size_t at = r.out.find(mark);
        ASSERT_NE(at, std::string::npos) << r.out;
        long long sent = std::stoll(r.out.substr(at + mark.size()));
        EXPECT_GT(sent, (long long)body.size()) << r.out;
        // Without a server no step of one is tried: the marker and count have no snapshot to go to.
        EXPECT_FALSE(contains(r.out, "cannot start")) << r.out;
        EXPECT_FALSE(contains(r.out, "confirm no errors")) << r.out;
    }
}

}  // namespace
}  // namespace e2e
