// The server scripts on their own, run as the backup user in its home the way
// the client's ssh commands run them: arguments, lock, snapshot references,
// retention and the byte count record.
#include <set>

#include <csignal>

#include "e2e/sshd_fixture.h"
#include "platform/platform.h"

namespace e2e {
namespace {

// Fixture for one client, pc1, under the backup directory. Every script call goes through asUser,
// and the helpers return a ToolResult without checking it, so a test can look at a refusal as
// closely as at a success.
class ServerScripts : public BackupUser {
protected:
    // All state for the client sits under backup/pc1: the lock, current/, snapshots/ and the
    // latest, previous and lastgood references. Every helper below builds its paths from here.
    fs::path clientDir() const { return backup / "pc1"; }
    fs::path current() const { return clientDir() / "current"; }

    // The tag defaults to daily. The arguments follow the order TAG CLIENT BACKUPDIR, the same
    // order the usage message in the refusal test shows.
    ToolResult prepare(const std::string& tag = "daily") {
        return asUser("/usr/sbin/dunfeld_prepare " + tag + " pc1 backup");
    }
    // Finishing takes only the client and the backup directory; no tag is passed.
    ToolResult finish() { return asUser("/usr/sbin/dunfeld_finished pc1 backup"); }

    // One run that leaves `label` in its snapshot, complete or not.
    void cycle(const std::string& tag, const std::string& label, bool complete) {
        // The ASSERTs here return only from this void helper. That is why every caller wraps cycle
        // in ASSERT_NO_FATAL_FAILURE to stop the test too.
        ToolResult p = prepare(tag);
        // An exact "OK\n" is required, not just "OK" somewhere in the output, so any stray text on
        // stdout also fails the step.
        ASSERT_EQ(p.out, "OK\n") << p.err;
        // The path is relative to the user's home. Without the marker file, the snapshot is
        // treated as incomplete: kept() shows it with a trailing "?", and it never becomes
        // lastgood.
        ToolResult w = asUser("echo " + label + " > backup/pc1/current/label" +
                              (complete ? " && touch backup/pc1/current/completed-without-errors" : ""));
        ASSERT_EQ(w.status, 0) << w.err;
        ToolResult f = finish();
        ASSERT_EQ(f.out, "OK\n") << f.err;
    }

    // Strips the newline that echo added, so "d3\n" becomes "d3". An empty read gives an empty
    // label.
    std::string labelOf(const std::string& ref) const {
        std::string text = readFile(clientDir() / ref / "label");
        return text.empty() ? "" : text.substr(0, text.size() - 1);
    }

    // label -> whether that snapshot is complete, for every snapshot kept.
    std::set<std::string> kept() const {
        std::set<std::string> labels;
        // Only entries under snapshots/ are listed, so the references are seen through the
        // snapshots they point at, not counted again.
        for (const auto& e : fs::directory_iterator(clientDir() / "snapshots")) {
            std::string text = readFile(e.path() / "label");
            labels.insert(text.substr(0, text.size() - 1) +
                          (fs::exists(e.path() / "completed-without-errors") ? "" : "?"));
        }
        return labels;
    }

    // Each reference is compared by the label inside the snapshot it leads to, not by its target
    // path.
    void expectRefs(const std::string& latest, const std::string& previous, const std::string& lastgood) {
        EXPECT_EQ(labelOf("latest"), latest);
        EXPECT_EQ(labelOf("previous"), previous);
        EXPECT_EQ(labelOf("lastgood"), lastgood);
    }
};

// Each case must fail with status 1, print nothing on stdout and name the problem on stderr.
TEST_F(ServerScripts, NamesThatCouldLeaveTheBackupDirectoryAreRefused) {
    struct Case {
        std::string command, message;
    } cases[] = {
        {"dunfeld_prepare daily .. backup", "invalid client name '..'"},
        {"dunfeld_prepare daily . backup", "invalid client name '.'"},
        {"dunfeld_prepare daily a/b backup", "invalid client name 'a/b'"},
        {"dunfeld_prepare daily x..y backup", "invalid client name 'x..y'"},
        {"dunfeld_prepare daily -rf backup", "invalid client name '-rf'"},
        {"dunfeld_prepare ../../x pc1 backup", "invalid tag name '../../x'"},
        {"dunfeld_prepare -x pc1 backup", "invalid tag name '-x'"},
        {"dunfeld_prepare daily pc1 -backup", "invalid backup directory '-backup'"},
        {"dunfeld_prepare daily pc1 nosuchdir", "backup directory nosuchdir does not exist"},
        {"dunfeld_prepare daily pc1", "usage: dunfeld_prepare TAG CLIENT BACKUPDIR"},
        {"dunfeld_prepare daily '' backup", "the client name is empty"},
        {"dunfeld_finished ../pc1 backup", "invalid client name '../pc1'"},
        {"dunfeld_finished pc1 backup", "there is no backup of pc1 in backup"},
        {"dunfeld_finished pc1", "usage: dunfeld_finished CLIENT BACKUPDIR"},
        {"dunfeld_release ../pc1 backup", "invalid client name '../pc1'"},
        {"dunfeld_release pc1 backup", "there is no backup of pc1 in backup"},
        {"dunfeld_release pc1", "usage: dunfeld_release CLIENT BACKUPDIR"},
    };
    for (const auto& c : cases) {
        ToolResult r = asUser("/usr/sbin/" + c.command);
        EXPECT_EQ(r.status, 1) << c.command;
        // The client takes "OK" anywhere in the output for success.
        EXPECT_EQ(r.out, "") << c.command;
        EXPECT_TRUE(contains(r.err, c.message)) << c.command << ": " << r.err;
    }
    // The count of 1 shows that none of the refused commands created a client directory, lock or
    // snapshot.
    EXPECT_EQ(treeState(backup).size(), 1u) << "only the settings of a new install";
    // Finishing twice: the second finds no run in progress.
    ASSERT_NO_FATAL_FAILURE(cycle("daily", "one", true));
    // This runs right after a full cycle, so the lock from that cycle's prepare has already been
    // released.
    ToolResult again = finish();
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.out, "");
    EXPECT_TRUE(contains(again.err, "no backup of pc1 is in progress")) << again.err;
}

// Covers the lock: a fresh one refuses, an old one with a live process inside current/ still
// refuses, and an old one without such a process is taken over.
TEST_F(ServerScripts, LockRefusesALiveRunAndHandsADeadRunsFilesToTheNext) {
    ASSERT_EQ(prepare().out, "OK\n");
    // Gives the first run a file and a marker, so the checks after the takeover can see what the
    // next run keeps.
    ASSERT_EQ(asUser("mkdir backup/pc1/current/root && echo kept > backup/pc1/current/root/f && "
                     "touch backup/pc1/current/completed-without-errors").status, 0);
    // The lock records the run's tag as a tag=daily line; the takeover check below reads this line
    // again.
    std::string lock = readFile(clientDir() / "lock");
    EXPECT_TRUE(contains(lock, "tag=daily\n")) << lock;

    // The lock is fresh here, so the refusal comes from its age alone, before any file is aged.
    ToolResult second = prepare("weekly");
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_TRUE(contains(second.err, "pc1 is locked by a running backup (tag daily, started ")) << second.err;

    // Long quiet, but a process still works in current/: alive.
    std::vector<fs::path> quiet = {clientDir() / "lock", current(), current() / "root", current() / "root" / "f",
                                   current() / "completed-without-errors"};
    BackupUser::age(quiet, 7);
    // The sleep runs in the background with its working directory inside current/root. Its output
    // is sent to /dev/null so the shell returns at once, and echo $! prints its pid.
    ToolResult worker = asUser("cd backup/pc1/current/root && { sleep 60 >/dev/null 2>&1 & echo $!; }");
    ASSERT_EQ(worker.status, 0);
    ToolResult busy = prepare("weekly");
    // The worker is killed right after the refused prepare, before the checks, so a failing
    // expectation cannot leave it running. stoll ignores the newline after the pid.
    EXPECT_EQ(::kill(pid_t(std::stoll(worker.out)), SIGKILL), 0);
    EXPECT_EQ(busy.status, 1);
    EXPECT_TRUE(contains(busy.err, "is locked by a running backup")) << busy.err;

    // No process, nothing changed for seven hours: the run is dead.
    ToolResult next = prepare("weekly");
    EXPECT_EQ(next.out, "OK\n") << next.err;
    EXPECT_TRUE(contains(next.err, "taking over the lock of a dead run (tag daily")) << next.err;
    EXPECT_TRUE(contains(readFile(clientDir() / "lock"), "tag=weekly\n"));
    // The file the dead run copied survives the takeover, so the new run can build on it.
    EXPECT_EQ(readFile(current() / "root" / "f"), "kept\n");
    // The dead run's marker does not speak for the new run.
    EXPECT_FALSE(fs::exists(current() / "completed-without-errors"));
}

TEST_F(ServerScripts, RetentionPerTagExpiresTheOldestButNeverAReference) {
    // keep=2 applies to every tag and keep.weekly=1 overrides it for weekly. The comment line and
    // the settings written with and without spaces around "=" are accepted.
    writeFile(backup / "dunfeld.conf", "# two of every tag, one weekly\nkeep = 2\nkeep.weekly=1\n");
    ASSERT_NO_FATAL_FAILURE(cycle("daily", "d1", true));
    // Directories copied read-only must not stop the expiry.
    ASSERT_EQ(asUser("mkdir -p backup/pc1/latest/ro/sub && chmod 555 backup/pc1/latest/ro/sub backup/pc1/latest/ro")
                  .status,
              0);
    ASSERT_NO_FATAL_FAILURE(cycle("daily", "d2", true));
    ASSERT_NO_FATAL_FAILURE(cycle("daily", "d3", true));
    EXPECT_EQ(kept(), (std::set<std::string>{"d2", "d3"}));
    // Every run was complete, so lastgood and latest both lead to d3.
    expectRefs("d3", "d2", "d3");

    ASSERT_NO_FATAL_FAILURE(cycle("weekly", "w1", true));
    ASSERT_NO_FATAL_FAILURE(cycle("weekly", "w2", true));
    // keep.weekly=1, but w1 is still previous.
    EXPECT_EQ(kept(), (std::set<std::string>{"d2", "d3", "w1", "w2"}));
    ASSERT_NO_FATAL_FAILURE(cycle("weekly", "w3", true));
    // After w3, previous has moved on to w2, so w1 is no longer protected and keep.weekly=1
    // removes it.
    EXPECT_EQ(kept(), (std::set<std::string>{"d2", "d3", "w2", "w3"}));
    expectRefs("w3", "w2", "w3");
}

TEST_F(ServerScripts, IncompleteRunsBecomeLatestButNeverLastgoodNorCostAGoodSnapshot) {
    // With keep=1, only the newest snapshot plus those the references point at can stay.
    writeFile(backup / "dunfeld.conf", "keep=1\n");
    ASSERT_NO_FATAL_FAILURE(cycle("daily", "g1", true));
    ASSERT_NO_FATAL_FAILURE(cycle("daily", "f1", false));
    // f1 lacks the marker, so it becomes latest while lastgood stays on g1.
    expectRefs("f1", "g1", "g1");
    ASSERT_NO_FATAL_FAILURE(cycle("daily", "f2", false));
    ASSERT_NO_FATAL_FAILURE(cycle("daily", "f3", false));
    // An incomplete snapshot stays while a reference needs it.
    EXPECT_EQ(kept(), (std::set<std::string>{"g1", "f2?", "f3?"}));
    expectRefs("f3", "f2", "g1");

    // A run that copied nothing leaves the references alone.
    ASSERT_EQ(prepare().out, "OK\n");
    // Nothing was written into current/, so finishing reports OK but discards current/ instead of
    // making a snapshot.
    ToolResult empty = finish();
    EXPECT_EQ(empty.out, "OK\n");
    EXPECT_TRUE(contains(empty.err, "the run copied nothing")) << empty.err;
    EXPECT_FALSE(fs::exists(current()));
    expectRefs("f3", "f2", "g1");

    ASSERT_NO_FATAL_FAILURE(cycle("daily", "g2", true));
    // g2 takes over latest and lastgood, which frees g1. f3? is still previous, while f2? is no
    // longer referenced and goes.
    EXPECT_EQ(kept(), (std::set<std::string>{"g2", "f3?"}));
    expectRefs("g2", "f3", "g2");
}

TEST_F(ServerScripts, ByteCountOfTheRunIsKeptWithTheSnapshot) {
    // A record older than the run belongs to another one.
    ASSERT_EQ(asUser("echo 'sent 1 bytes' > rsync.stat").status, 0);
    BackupUser::age({home / "rsync.stat"}, 1);
    ASSERT_NO_FATAL_FAILURE(cycle("daily", "one", true));
    // Predating the run, the record is neither moved into the snapshot nor deleted.
    EXPECT_FALSE(fs::exists(clientDir() / "latest" / "rsync.stat"));
    EXPECT_TRUE(fs::exists(home / "rsync.stat"));

    ASSERT_EQ(prepare().out, "OK\n");
    // This record is written during the run, so it is newer than the run's start.
    ASSERT_EQ(asUser("touch backup/pc1/current/completed-without-errors && echo 'sent 1,234 bytes' > rsync.stat")
                  .status,
              0);
    ASSERT_EQ(finish().out, "OK\n");
    EXPECT_EQ(readFile(clientDir() / "latest" / "rsync.stat"), "sent 1,234 bytes\n");
    // The record is moved into the snapshot, not copied, so the login directory no longer holds
    // it.
    EXPECT_FALSE(fs::exists(home / "rsync.stat"));
}

TEST_F(ServerScripts, ByteCountInTheClientsOwnDirectoryComesBeforeTheLoginDirectorys) {
    // Written through the gate, the record lies beside the client's lock;
    // another client's record in the login directory stays where it is.
    ASSERT_EQ(prepare().out, "OK\n");
    // Fresh records sit both in backup/pc1 and in the login directory; only the first belongs to
    // this client.
    ASSERT_EQ(asUser("echo 'sent 7 bytes' > backup/pc1/rsync.stat && echo 'sent 9 bytes' > rsync.stat && "
                     "touch backup/pc1/current/completed-without-errors").status, 0);
    ASSERT_EQ(finish().out, "OK\n");
    EXPECT_EQ(readFile(clientDir() / "latest" / "rsync.stat"), "sent 7 bytes\n");
    EXPECT_FALSE(fs::exists(clientDir() / "rsync.stat"));
    // The login directory's record is not touched when the client's own directory had one.
    EXPECT_EQ(readFile(home / "rsync.stat"), "sent 9 bytes\n");

    // A record older than the run is passed over for the login directory's.
    ASSERT_EQ(asUser("echo 'sent 1 bytes' > backup/pc1/rsync.stat").status, 0);
    // This time the client directory's record is aged so it predates the next run, leaving the
    // login directory's record as the only current one.
    BackupUser::age({clientDir() / "rsync.stat"}, 1);
    ASSERT_EQ(prepare().out, "OK\n");
    ASSERT_EQ(asUser("echo 'sent 3 bytes' > rsync.stat && touch backup/pc1/current/completed-without-errors").status, 0);
    ASSERT_EQ(finish().out, "OK\n");
    EXPECT_EQ(readFile(clientDir() / "latest" / "rsync.stat"), "sent 3 bytes\n");
}

// A mistake in dunfeld.conf never stops a backup: each step names it, and
// no snapshot goes until it is mended.
TEST_F(ServerScripts, AMistakeInTheSettingsStopsOnlyTheRemovalOfSnapshots) {
    struct Case {
        std::string conf, message;
    } cases[] = {
        {"keep=1\nkeep=two\n", "backup/dunfeld.conf:2: keep needs a whole number of at least 1"},
        {"keep=1\n# fine\nkeep.daily=0\n", "backup/dunfeld.conf:3: keep.daily needs a whole number of at least 1"},
        {"keep=1\nkepe=3\n", "backup/dunfeld.conf:2: unknown setting 'kepe'"},
        {"keep=1\nstale_hours\n", "backup/dunfeld.conf:2: expected key=value"},
    };
    for (const auto& c : cases) {
        writeFile(backup / "dunfeld.conf", c.conf);
        // This cycle's finish runs with the broken settings too and must still print OK.
        ASSERT_NO_FATAL_FAILURE(cycle("daily", "one", true));
        ToolResult p = prepare();
        EXPECT_EQ(p.out, "OK\n") << c.conf << p.err;
        // The same warning comes from prepare; the finish below is only required to print OK and
        // to remove nothing.
        EXPECT_TRUE(contains(p.err, c.message + " (no snapshot is removed until dunfeld.conf is mended)"))
            << c.conf << p.err;
        ASSERT_EQ(asUser("echo two > backup/pc1/current/label && touch backup/pc1/current/completed-without-errors")
                      .status,
                  0);
        ToolResult f = finish();
        EXPECT_EQ(f.out, "OK\n") << c.conf << f.err;
        // keep=1 would leave one; the mistake keeps both.
        EXPECT_EQ(kept(), (std::set<std::string>{"one", "two"})) << c.conf;
        // Deleting the whole client directory makes each case start with no snapshots, no lock and
        // no references.
        fs::remove_all(clientDir());
    }
    // Mended, the next finish removes what the policy lets go (previous stays).
    writeFile(backup / "dunfeld.conf", "keep=1\n");
    ASSERT_NO_FATAL_FAILURE(cycle("daily", "one", true));
    ASSERT_NO_FATAL_FAILURE(cycle("daily", "two", true));
    ASSERT_NO_FATAL_FAILURE(cycle("daily", "three", true));
    // The third finish removes one; two survives as previous even though keep=1.
    EXPECT_EQ(kept(), (std::set<std::string>{"two", "three"}));
}

TEST_F(ServerScripts, ARunIsRefusedBelowMinfreeOfSpaceOrInodesAndNothingIsPruned) {
    // A small file system of its own: 256 blocks of 4 KiB, 40 inodes.
    ASSERT_EQ(runTool({"mount", "-t", "tmpfs", "-o", "size=1m,nr_inodes=40,mode=700", "tmpfs", backup.string()}).status, 0);
    // The destructor unmounts on every way out of the test, including an ASSERT that returns
    // early. The -l flag detaches the mount even while it is busy.
    struct Unmount {
        fs::path dir;
        ~Unmount() { runTool({"umount", "-l", dir.string()}); }
    } unmount{backup};
    // The trailing colon makes chown also set the group to the user's login group.
    ASSERT_EQ(runTool({"chown", user + ":", backup.string()}).status, 0);
    writeFile(backup / "dunfeld.conf", "keep=1\n", fs::perms(0644));
    ASSERT_NO_FATAL_FAILURE(cycle("daily", "one", true));
    ASSERT_NO_FATAL_FAILURE(cycle("daily", "two", true));
    // Snapshot state after two good runs, compared after each refusal to show that a refused
    // prepare prunes nothing.
    const auto before = treeState(clientDir() / "snapshots");
    struct Case {
        std::string fill, conf, message;
    } cases[] = {
        {"head -c 1000000 /dev/zero > backup/big; exit 0", "keep=1\n", "% of its space free, less than minfree=5 %"},
        {"for i in $(seq 30); do touch backup/f$i 2>/dev/null; done; exit 0", "keep=1\nminfree=10\n", "% of its inodes free, less than minfree=10 %"},
    };
    for (const auto& c : cases) {
        writeFile(backup / "dunfeld.conf", c.conf, fs::perms(0644));
        // A prepare that succeeds before the fill shows that the later refusal comes from the fill
        // alone.
        ASSERT_EQ(prepare().out, "OK\n") << "room enough before " << c.fill;
        // Removing current/ and the lock by hand undoes that prepare without a finish, so the next
        // prepare sees no run in progress.
        ASSERT_EQ(asUser("rm -rf backup/pc1/current backup/pc1/lock").status, 0);
        ASSERT_EQ(asUser(c.fill).status, 0);
        ToolResult r = prepare();
        EXPECT_EQ(r.status, 1) << c.fill;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_FALSE(fs::exists(clientDir() / "lock"));
        EXPECT_FALSE(fs::exists(current()));
        ASSERT_EQ(asUser("rm -f backup/big backup/f*").status, 0);
        writeFile(backup / "dunfeld.conf", "keep=1\n", fs::perms(0644));
        EXPECT_EQ(treeState(clientDir() / "snapshots"), before) << c.fill;
    }
    // minfree=0 lets a full file system be tried.
    ASSERT_EQ(asUser("head -c 1000000 /dev/zero > backup/big; exit 0").status, 0);
    // With minfree=0 the prepare succeeds, although the same fill made the file system full in the
    // first case.
    writeFile(backup / "dunfeld.conf", "minfree=0\n", fs::perms(0644));
    EXPECT_EQ(prepare().out, "OK\n");
}

// A full disk just before the record or the marker: the step says so and
// leaves nothing half written; a finish that cannot point latest and
// lastgood at the new snapshot leaves no snapshot at all.
TEST_F(ServerScripts, AFullDiskFailsTheStepThatCouldNotWrite) {
    ASSERT_EQ(runTool({"mount", "-t", "tmpfs", "-o", "size=1m,nr_inodes=60,mode=700", "tmpfs", backup.string()}).status, 0);
    struct Unmount {
        fs::path dir;
        ~Unmount() { runTool({"umount", "-l", dir.string()}); }
    } unmount{backup};
    ASSERT_EQ(runTool({"chown", user + ":", backup.string()}).status, 0);
    writeFile(backup / "dunfeld.conf", "minfree=0\n", fs::perms(0644));
    ASSERT_NO_FATAL_FAILURE(cycle("daily", "one", true));
    // The target of lastgood after the good run; the failed finish below must leave both
    // references on it.
    const std::string good = fs::read_symlink(clientDir() / "lastgood").string();

    // No space: the record cannot be written.
    ASSERT_EQ(prepare().out, "OK\n");
    // Writing 2,000,000 bytes into a file system of 1 MiB leaves no free space.
    ASSERT_EQ(asUser("head -c 2000000 /dev/zero > backup/big; exit 0").status, 0);
    // The value is "k=" followed by 3000 x's. The "&& echo OK" prints OK only if the record step
    // succeeds.
    ToolResult rec = asUser("/usr/sbin/dunfeld_record pc1 backup format=1 " + std::string(3000, 'x').insert(0, "k=") +
                            " && echo OK");
    EXPECT_EQ(rec.status, 1) << rec.out;
    EXPECT_FALSE(contains(rec.out, "OK")) << rec.out;
    EXPECT_TRUE(contains(rec.err, "cannot write")) << rec.err;
    EXPECT_FALSE(fs::exists(current() / "run.record"));
    // No file with "record" in its name may remain, so a partly written temporary file would also
    // fail the test.
    for (const auto& e : fs::directory_iterator(current()))
        EXPECT_FALSE(contains(e.path().filename().string(), "record")) << e.path();
    // Frees the space and releases the lock, leaving current/ for the next prepare.
    ASSERT_EQ(asUser("rm -f backup/big && /usr/sbin/dunfeld_release pc1 backup").status, 0);

    // No inodes: the marker is there, but the references cannot be made.
    ASSERT_EQ(prepare().out, "OK\n");
    // 80 files are more than the 60 inodes the mount allows; the errors from touch are silenced
    // and the status forced to 0.
    ASSERT_EQ(asUser("touch backup/pc1/current/completed-without-errors && "
                     "for i in $(seq 80); do touch backup/f$i 2>/dev/null; done; exit 0").status, 0);
    ToolResult f = finish();
    EXPECT_EQ(f.status, 1) << f.out;
    EXPECT_EQ(fs::read_symlink(clientDir() / "lastgood").string(), good);
    EXPECT_EQ(fs::read_symlink(clientDir() / "latest").string(), good);
    EXPECT_EQ(kept(), (std::set<std::string>{"one"}));
    // The failed finish leaves the run's files in current/.
    EXPECT_TRUE(fs::is_directory(current())) << "the run's files stay for the next one";
}

// A dead run's lock is judged by the server's clock and the server's own
// file: a client's file dated years ahead keeps nobody out.
TEST_F(ServerScripts, FileTimesTheClientSentNeverKeepALockAlive) {
    ASSERT_EQ(prepare().out, "OK\n");
    // The client-side files in current/ are dated far in the future, while only the server's lock
    // file is aged.
    ASSERT_EQ(asUser("mkdir -p backup/pc1/current/root && touch -d 2030-01-01 backup/pc1/current/root/f "
                     "backup/pc1/current/root backup/pc1/current").status, 0);
    BackupUser::age({clientDir() / "lock"}, 7);
    ToolResult next = prepare("weekly");
    EXPECT_EQ(next.out, "OK\n") << next.err;
    EXPECT_TRUE(contains(next.err, "taking over the lock of a dead run")) << next.err;
}

TEST_F(ServerScripts, AFileIndexNamedDotOrDotDotNeverGetsIn) {
    // The quotes make touch create files literally named "fileindex:." and "fileindex:..".
    const std::string dots = "touch 'backup/pc1/current/fileindex:.' 'backup/pc1/current/fileindex:..'";
    // Written by a run (the root / may carry such names), and left in an unfinished current/.
    ASSERT_EQ(prepare().out, "OK\n");
    // A regular fileindex:data beside them shows that only the two dot names are dropped.
    ASSERT_EQ(asUser(dots + " && mkdir backup/pc1/current/data && touch backup/pc1/current/fileindex:data "
                     "backup/pc1/current/completed-without-errors").status, 0);
    ToolResult f = finish();
    EXPECT_EQ(f.out, "OK\n") << f.err;
    EXPECT_TRUE(fs::exists(clientDir() / "latest" / "fileindex:data"));
    EXPECT_FALSE(fs::exists(clientDir() / "latest" / "fileindex:."));
    EXPECT_FALSE(fs::exists(clientDir() / "latest" / "fileindex:.."));
    ASSERT_EQ(prepare().out, "OK\n");
    // These dot names are left behind in an unfinished current/ that release does not finish.
    ASSERT_EQ(asUser(dots + " && /usr/sbin/dunfeld_release pc1 backup").status, 0);
    ASSERT_EQ(prepare().out, "OK\n");
    // The next prepare removes the dot names it finds in the unfinished current/.
    EXPECT_FALSE(fs::exists(current() / "fileindex:."));
    EXPECT_FALSE(fs::exists(current() / "fileindex:.."));
}

TEST_F(ServerScripts, ReleaseFreesTheLockAndKeepsTheUnfinishedSnapshotForTheNextRun) {
    ASSERT_EQ(prepare().out, "OK\n");
    ASSERT_EQ(asUser("mkdir backup/pc1/current/root && echo kept > backup/pc1/current/root/f").status, 0);
    ToolResult released = asUser("/usr/sbin/dunfeld_release pc1 backup");
    EXPECT_EQ(released.out, "OK\n") << released.err;
    EXPECT_TRUE(contains(released.err, "releasing the lock (tag daily, started ")) << released.err;
    EXPECT_FALSE(fs::exists(clientDir() / "lock"));
    // Release keeps the run's files in current/.
    EXPECT_EQ(readFile(current() / "root" / "f"), "kept\n");
    // Nothing to release: still OK, so a repeated request does no harm.
    ToolResult again = asUser("/usr/sbin/dunfeld_release pc1 backup");
    EXPECT_EQ(again.out, "OK\n") << again.err;
    EXPECT_EQ(again.err, "");

    ToolResult next = prepare("weekly");
    EXPECT_EQ(next.out, "OK\n") << next.err;
    // The lock was released, so there is nothing to take over; the next run simply builds on the
    // unfinished current/.
    EXPECT_FALSE(contains(next.err, "taking over")) << next.err;
    EXPECT_TRUE(contains(next.err, "going on with the unfinished snapshot")) << next.err;
    EXPECT_EQ(readFile(current() / "root" / "f"), "kept\n");
}

TEST_F(ServerScripts, InstallIsRepeatableAndRefusesAnAccountWithoutShell) {
    // SERVER_DIR is joined to the literal at compile time. Running the installer again with the
    // same key must add nothing.
    ToolResult again = runTool({"sh", SERVER_DIR "/install.sh", "-u", user, "-k", clientKey.string() + ".pub"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(contains(again.out, "added 0 key(s)")) << again.out;
    std::string keys = readFile(home / ".ssh" / "authorized_keys");
    // Equal to the key file, so the repeated install did not write the key twice.
    EXPECT_EQ(keys, readFile(clientKey.string() + ".pub"));
    for (const char* script : {"/usr/sbin/dunfeld_prepare", "/usr/sbin/dunfeld_finished", "/usr/sbin/dunfeld_release"})
        EXPECT_EQ(fs::status(script).permissions() & fs::perms::all, fs::perms(0755)) << script;
    // The backup directory is accessible to its owner only.
    EXPECT_EQ(fs::status(backup).permissions() & fs::perms::all, fs::perms::owner_all);

    // nobody has no login shell, so the installer refuses it and exits with status 1.
    ToolResult nologin = runTool({"sh", SERVER_DIR "/install.sh", "-u", "nobody"});
    EXPECT_EQ(nologin.status, 1);
    EXPECT_TRUE(contains(nologin.err, "nobody has no login shell")) << nologin.err;
}

}  // namespace
}  // namespace e2e
