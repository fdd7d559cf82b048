// A replica on the same machine, as a second account: it logs in to the
// primary's sshd with a key confined to the replica's role and copies every
// complete snapshot, on both back ends of the replica's directory.
#include <sys/stat.h>

#include "e2e/snapshots_fixture.h"

namespace e2e {
namespace {

class Replica : public Snapshots, public ::testing::WithParamInterface<bool> {
protected:
    std::string ruser;        // the replica's account
    fs::path rhome, rbackup;  // its home and backup directory
    fs::path replicaKey;

    void SetUp() override {
        Snapshots::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(confine());
        ruser = user + "r";
        rhome = root / "replica-home";
        rbackup = rhome / "backup";
        if (runTool({"getent", "passwd", ruser}).status == 0) runTool({"userdel", "-f", ruser});
        ToolResult made = runTool({"useradd", "--create-home", "--home-dir", rhome.string(), "--shell", "/bin/sh",
                                   "--password", "*", ruser});
        ASSERT_EQ(made.status, 0) << made.err;
        // The replica's key, the replica's own; confined on the primary.
        replicaKey = makeKey("replica");
        ToolResult r = runTool({"sh", SERVER_DIR "/install.sh", "-p", (root / "sbin").string(), "-u", user, "-k",
                                replicaKey.string() + ".pub", "-R", "offsite"});
        ASSERT_EQ(r.status, 0) << r.err;
        fs::create_directories(rhome / ".ssh");
        fs::copy_file(replicaKey, rhome / ".ssh" / "id_ed25519");
        writeFile(rhome / ".ssh" / "config", "Host primary\n  HostName 127.0.0.1\n  Port " + std::to_string(port) +
                                                 "\n  User " + user + "\n  LogLevel ERROR\n");
        ASSERT_EQ(runTool({"chown", "-R", ruser + ":", (rhome / ".ssh").string()}).status, 0);
        ASSERT_EQ(runTool({"chmod", "600", (rhome / ".ssh" / "id_ed25519").string()}).status, 0);
        fs::create_directories(rbackup);
        if (GetParam()) {
            ASSERT_NO_FATAL_FAILURE(mountReplicaBtrfs());
        }
        if (IsSkipped()) return;
        writeFile(rbackup / "dunfeld.conf", "replicate.from=primary\nkeep=20\n", fs::perms(0644));
        ASSERT_EQ(runTool({"chown", "-R", ruser + ":", rbackup.string()}).status, 0);
        fs::permissions(rbackup, fs::perms::owner_all);
    }

    void TearDown() override {
        if (replicaMounted) runTool({"umount", "-l", rbackup.string()});
        if (!ruser.empty()) runTool({"userdel", "-f", ruser});
        Snapshots::TearDown();
    }

    void mountReplicaBtrfs() {
        if (!contains(readFile("/proc/filesystems"), "\tbtrfs\n")) GTEST_SKIP() << "the kernel has no btrfs";
        fs::path image = root / "replica.img";
        ASSERT_EQ(runTool({"truncate", "-s", "400M", image.string()}).status, 0);
        ASSERT_EQ(runTool({"mkfs.btrfs", "-q", image.string()}).status, 0);
        ToolResult m = runTool({"mount", "-o", "loop,user_subvol_rm_allowed", image.string(), rbackup.string()});
        if (m.status != 0) GTEST_SKIP() << "no loop device: " << m.err;
        replicaMounted = true;
    }

    // dunfeld_replicate as the replica's account, in its home.
    ToolResult replicate(const std::string& more = "") {
        return runTool({"runuser", "-u", ruser, "--", "/bin/sh", "-c",
                        "cd '" + rhome.string() + "' && " + (root / "sbin" / "dunfeld_replicate").string() + " " + more});
    }

    fs::path copyOf(const std::string& name) const { return rbackup / "pc1" / "snapshots" / name; }
    std::set<std::string> copies() const {
        return fs::exists(rbackup / "pc1" / "snapshots") ? topOf(rbackup / "pc1" / "snapshots") : std::set<std::string>{};
    }
    static std::string differences(const fs::path& a, const fs::path& b) {
        ToolResult d = runTool({"diff", "-r", "--no-dereference", a.string(), b.string()});
        return d.status == 0 ? "" : d.out + d.err;
    }

    bool replicaMounted = false;
};

TEST_P(Replica, CopiesEveryCompleteSnapshotAndNothingTwice) {
    const std::string dir = lnprefix(data);
    writeFile(data / "same", std::string(5000, 's'));
    writeFile(data / "changes", "one\n");
    ASSERT_NO_FATAL_FAILURE(backupOk());
    writeFile(data / "changes", "two\n");
    ASSERT_NO_FATAL_FAILURE(backupOk());
    // An incomplete run on the primary is never copied.
    writeFile(root / "src" / "x" / "f", "x\n");
    ASSERT_NO_FATAL_FAILURE(runByHand({"x"}, false));
    const auto primary = topOf(clientDir() / "snapshots");
    ASSERT_EQ(primary.size(), 3u);

    ToolResult r = replicate();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::set<std::string> complete;
    for (const auto& name : primary)
        if (fs::exists(clientDir() / "snapshots" / name / "completed-without-errors")) complete.insert(name);
    EXPECT_EQ(copies(), complete);
    for (const auto& name : complete) {
        EXPECT_EQ(differences(clientDir() / "snapshots" / name, copyOf(name)), "") << name;
        EXPECT_TRUE(contains(r.out, "copied pc1/" + name + "\n")) << r.out;
    }
    // An unchanged file is one file in both copies, as on the primary.
    const auto first = *complete.begin(), second = *complete.rbegin();
    EXPECT_EQ(inodeOf(copyOf(first) / dir / "same"), inodeOf(copyOf(second) / dir / "same")) << "hard links or shared extents";
    if (GetParam()) {
        EXPECT_TRUE(isSubvolume(copyOf(second)));
    }
    EXPECT_EQ(fs::read_symlink(rbackup / "pc1" / "lastgood"), fs::path("snapshots") / second);
    EXPECT_TRUE(contains(readFile(rbackup / ".replicate.state"), "client=pc1 newest=" + second + " primary=" + second));

    // Nothing new: nothing copied, one login.
    const auto before = treeState(rbackup / "pc1");
    ToolResult again = replicate();
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(treeState(rbackup / "pc1"), before);
}

// A copy cut off half way leaves nothing the replica counts as complete;
// the next run finishes it.
TEST_P(Replica, ACopyCutOffIsFinishedByTheNextRun) {
    writeFile(data / "big", std::string(200000, 'b'));
    ASSERT_NO_FATAL_FAILURE(backupOk());
    const std::string name = *topOf(clientDir() / "snapshots").begin();
    // Half a copy, as a killed run leaves it: current/ with part of the files.
    ASSERT_EQ(runTool({"runuser", "-u", ruser, "--", "mkdir", "-p", (rbackup / "pc1" / "current").string()}).status, 0);
    writeFile(rbackup / "pc1" / "current" / "partial", "half\n");
    ASSERT_EQ(runTool({"chown", "-R", ruser + ":", (rbackup / "pc1").string()}).status, 0);
    EXPECT_TRUE(copies().empty());
    ToolResult r = replicate();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(copies(), std::set<std::string>{name});
    EXPECT_EQ(differences(clientDir() / "snapshots" / name, copyOf(name)), "");
    EXPECT_FALSE(fs::exists(rbackup / "pc1" / "current" / "partial"));
}

// Each copy is checked against the primary before it counts: a record that
// the transfer's quick check passed over (same size and time, other bytes)
// keeps the copy incomplete and fails the run.
TEST_P(Replica, ACopyThatDiffersFromThePrimaryNeverCounts) {
    writeFile(data / "f", "f\n");
    ASSERT_NO_FATAL_FAILURE(backupOk());
    const std::string name = *topOf(clientDir() / "snapshots").begin();
    const fs::path theirs = clientDir() / "snapshots" / name / "run.record";
    std::string wrong = readFile(theirs);
    wrong[wrong.size() - 2] = wrong[wrong.size() - 2] == 'x' ? 'y' : 'x';
    writeFile(rbackup / "pc1" / "current" / "run.record", wrong);
    fs::last_write_time(rbackup / "pc1" / "current" / "run.record", fs::last_write_time(theirs));
    ASSERT_EQ(runTool({"chown", "-R", ruser + ":", (rbackup / "pc1").string()}).status, 0);
    ToolResult r = replicate();
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(contains(r.err, "the copy differs from the primary in run.record")) << r.err;
    EXPECT_TRUE(copies().empty());
    EXPECT_TRUE(contains(readFile(rbackup / ".replicate.state"), "result=failed"));
}

// What the primary expires stays on the replica, whose own policy decides.
TEST_P(Replica, EachSideKeepsByItsOwnPolicy) {
    writeFile(backup / "dunfeld.conf", "keep=1\n", fs::perms(0644));
    writeFile(data / "f", "1\n");
    ASSERT_NO_FATAL_FAILURE(backupOk());
    ASSERT_EQ(replicate().status, 0);
    for (const char* v : {"2\n", "3\n", "4\n"}) {
        writeFile(data / "f", v);
        ASSERT_NO_FATAL_FAILURE(backupOk());
        ASSERT_EQ(replicate().status, 0);
    }
    EXPECT_EQ(topOf(clientDir() / "snapshots").size(), 2u) << "keep=1 and previous on the primary";
    EXPECT_EQ(copies().size(), 4u) << "keep=20 on the replica";
}

// A lost primary is no lost restore: the client's key, read-only on the
// replica, lists, verifies and restores from the copies there.
TEST_P(Replica, TheClientReadsTheCopiesWithAReadOnlyKey) {
    writeFile(data / "letter", "dear anna\n");
    ASSERT_NO_FATAL_FAILURE(backupOk());
    ASSERT_EQ(replicate().status, 0);
    const std::string name = *copies().begin();
    ToolResult key = runTool({"sh", SERVER_DIR "/install.sh", "-p", (root / "sbin").string(), "-u", ruser, "-k",
                              clientKey.string() + ".pub", "-c", "pc1", "--read-only"});
    ASSERT_EQ(key.status, 0) << key.err;
    fs::rename(clientDir(), backup / "pc1.lost");
    const std::string replica = ruser + "@127.0.0.1";

    RunResult list = run({"list", "--server", replica});
    EXPECT_EQ(list.status, 0) << list.out << list.err;
    EXPECT_TRUE(contains(list.out, name)) << list.out;
    EXPECT_FALSE(contains(run({"list"}).out, name)) << "the primary lost it";
    RunResult verify = run({"verify", "--server", replica});
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    RunResult restore = run({"restore", "--server", replica, (data / "letter").string(), (root / "back").string()});
    EXPECT_EQ(restore.status, 0) << restore.out << restore.err;
    EXPECT_EQ(readFile(root / "back" / "letter"), "dear anna\n");

    // The key writes nothing there, and a backup takes no other server.
    const auto before = treeState(rbackup);
    EXPECT_EQ(run({"--server", replica}).status, 1);
    installClient("root=" + data.string() + "\ncompress=0\nuser=" + ruser + "\n");
    EXPECT_EQ(run({}).status, 1) << "a backup through the read-only key";
    EXPECT_EQ(treeState(rbackup), before);
    for (const char* bad : {"-oProxyCommand=x", "a b", "host:-d", "u@-h"})
        EXPECT_EQ(run({"list", "--server", bad}).status, 1) << bad;
}

INSTANTIATE_TEST_SUITE_P(BackEnds, Replica, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Subvolumes" : "HardLinks"; });

// The replica's key on the primary reads complete snapshots and nothing
// else: no step, no write, no removal, no unfinished run, no lock.
class ReplicaKey : public Snapshots {};

TEST_F(ReplicaKey, IsRefusedEverythingButReading) {
    ASSERT_NO_FATAL_FAILURE(confine());
    writeFile(data / "f", "mine\n");
    ASSERT_NO_FATAL_FAILURE(backupOk());
    ASSERT_NO_FATAL_FAILURE(prepareByHand());  // a run in progress
    closeSharedLogin();
    fs::path key = makeKey("replica");
    ToolResult r = runTool({"sh", SERVER_DIR "/install.sh", "-p", (root / "sbin").string(), "-u", user, "-k",
                            key.string() + ".pub", "-R", "offsite"});
    ASSERT_EQ(r.status, 0) << r.err;
    writeSshConfig({key});
    const std::string name = *topOf(clientDir() / "snapshots").begin();
    const std::string snap = "backup/pc1/snapshots/" + name + "/";
    const auto before = treeState(home);
    const std::vector<std::string> refused = {
        "/usr/sbin/dunfeld_prepare daily pc1 backup && echo OK",
        "/usr/sbin/dunfeld_finished pc1 backup && echo OK",
        "/usr/sbin/dunfeld_release pc1 backup && echo OK",
        "touch backup/pc1/current/completed-without-errors",
        "echo 'sent 1 bytes' > backup/pc1/rsync.stat",
        "rsync --server -vlHtre.iLsfxCIvu . backup/pc1/current/x/",
        "rsync --server --sender -logDtpre.iLsfxCIvu . backup/pc1/current/",
        "rsync --server --sender -logDtpre.iLsfxCIvu . backup/pc1/lock",
        "rsync --server --sender -logDtpre.iLsfxCIvu --remove-source-files . " + snap,
        "rsync --server --sender -logDtpre.iLsfxCIvu . backup/pc1/snapshots/" + name + "/../../current/",
        "cat .ssh/authorized_keys",
        "sh",
    };
    for (const auto& command : refused) {
        ToolResult t = onServer(command);
        EXPECT_EQ(t.status, 1) << command << "\n" << t.out;
        EXPECT_TRUE(contains(t.err, "dunfeld_gate: refused: ")) << command << "\n" << t.err;
    }
    EXPECT_EQ(treeState(home), before);
    // What it may: the catalog, and a complete snapshot.
    ToolResult catalog = onServer("catalog");
    EXPECT_EQ(catalog.status, 0) << catalog.err;
    EXPECT_TRUE(contains(catalog.out, "pc1 " + name + " complete\n")) << catalog.out;
    fs::path copy = root / "copy";
    ToolResult read = rsyncToServer({"-rlt", user + "@127.0.0.1:" + snap, copy.string()});
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(readFile(copy / lnprefix(data) / "f"), "mine\n");
}

}  // namespace
}  // namespace e2e
