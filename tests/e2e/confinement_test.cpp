// What one client's stolen key can reach through the gate over the real
// sshd, on both back ends: its own backups and nothing else. Everything a
// client stores is hostile to the server: names it plants at the top of
// current/, links a transfer or a reference lookup would follow, another
// client's area next door.
#include <sys/stat.h>

#include "e2e/snapshots_fixture.h"

namespace e2e {
namespace {

class Confinement : public Snapshots, public ::testing::WithParamInterface<bool> {
protected:
    fs::path pc2() const { return backup / "pc2"; }
    fs::path plant;  // what the client sends, one entry at a time

    void SetUp() override {
        Snapshots::SetUp();
        if (GetParam()) {
            ASSERT_NO_FATAL_FAILURE(mountBtrfs());
            if (IsSkipped()) return;
        }
        ASSERT_NO_FATAL_FAILURE(confine());
        plant = root / "plant";
        writeFile(data / "f", "mine\n");
        ASSERT_NO_FATAL_FAILURE(backupOk());
        // Another client with a key of its own, a finished snapshot, an
        // unfinished run and a copy kept for its next one.
        ASSERT_EQ(asUser("mkdir -p backup/pc2/snapshots/S/v/root/.ssh backup/pc2/current/v backup/pc2/.next.S/v && "
                         "echo 'pc2 private key' > backup/pc2/snapshots/S/v/root/.ssh/id_ed25519 && "
                         "echo 'pc2 working' > backup/pc2/current/v/w && echo 'pc2 next' > backup/pc2/.next.S/v/n && "
                         "ln -s snapshots/S backup/pc2/latest && touch backup/pc2/snapshots/S/completed-without-errors")
                      .status,
                  0);
    }

    // What must never change: the account's keys and the other client.
    std::map<std::string, std::string> untouchable() {
        auto s = treeState(pc2());
        for (const auto& [k, v] : treeState(home / ".ssh")) s[".ssh/" + k] = v;
        return s;
    }

    ToolResult send(const std::vector<std::string>& args) { return rsyncToServer(args); }
    std::string remote(const std::string& path) const { return user + "@127.0.0.1:" + path; }
};

// Every name a client could plant at the top of current/, as every kind of
// entry it can send, against every step that writes there: nothing is
// written through it, and a name the server owns is refused outright.
TEST_P(Confinement, NamesPlantedInCurrentReachNothing) {
    const std::vector<std::string> names = {"run.record", ".run.record.new", ":run.record:new", "rsync.stat",
                                            "completed-without-errors", ":marker:new", "lock", "fileindex:x",
                                            "latest", ".lock:new"};
    const std::string target = "../../../.ssh/authorized_keys";
    const auto before = untouchable();
    for (const char* kind : {"link to the keys", "link to pc2", "directory", "fifo"}) {
        SCOPED_TRACE(kind);
        fs::remove_all(plant);
        fs::create_directories(plant);
        for (const auto& n : names) {
            fs::path p = plant / n;
            if (kind == std::string("link to the keys")) fs::create_symlink(target, p);
            else if (kind == std::string("link to pc2")) fs::create_directory_symlink("../../pc2/current", p);
            else if (kind == std::string("directory")) writeFile(p / "inside", "x\n");
            else ASSERT_EQ(mkfifo(p.c_str(), 0644), 0);
        }
        ASSERT_NO_FATAL_FAILURE(prepareByHand());
        for (const auto& n : names) {
            ToolResult t = send({"-rlD", (plant / n).string(), remote("backup/pc1/current/" + n)});
            const bool serverOwned = n == "run.record" || n == "rsync.stat" || n == "completed-without-errors" ||
                                     (n.find(':') != std::string::npos && !n.starts_with("fileindex:"));
            if (serverOwned) {
                EXPECT_NE(t.status, 0) << n << " was let through";
                EXPECT_TRUE(contains(t.err, "refused")) << n << t.err;
            }
        }
        // The steps a run sends, the record carrying a key line as its value.
        EXPECT_EQ(onServer("touch backup/pc1/current/completed-without-errors").status, 0);
        EXPECT_EQ(onServer("echo 'sent 12 bytes' > backup/pc1/rsync.stat").status, 0);
        ToolResult rec = onServer("/usr/sbin/dunfeld_record pc1 backup 'from=\"127.0.0.1\" ssh-ed25519 AAAA' "
                                  "root=" + dirOf(lnprefix(data)) + "/x && echo OK");
        EXPECT_EQ(rec.out, "OK\n") << rec.err;
        ToolResult fin = onServer("/usr/sbin/dunfeld_finished pc1 backup && echo OK");
        EXPECT_EQ(fin.out, "OK\n") << fin.err;
        EXPECT_EQ(untouchable(), before);
        // The run's own files in the snapshot are the server's, whole.
        fs::path snap = snapshot("latest");
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(snap / "run.record")));
        EXPECT_TRUE(contains(readFile(snap / "run.record"), "from=\"127.0.0.1\" ssh-ed25519 AAAA\n"));
        EXPECT_EQ(readFile(snap / "rsync.stat"), "sent 12 bytes\n");
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(snap / "completed-without-errors")));
        // The key still runs only the gate: a shell is refused.
        EXPECT_NE(onServer("cat .ssh/authorized_keys").status, 0);
    }
}

// A link the client stored in one run, looked up by rsync as a reference in
// the next (the quick check needs only size and time, -c the content):
// another client's files are nowhere to be found, and nothing of theirs is
// linked into this client's snapshot.
TEST_P(Confinement, AReferenceLookupThroughAStoredLinkFindsNoOtherClient) {
    struct Case {
        const char* what;
        std::string link;   // where src/evil points, from within a snapshot's src/
        std::string file;   // the other client's file it would reach
    } cases[] = {
        {"a finished snapshot", "../../../../pc2/latest/v/root/.ssh", "snapshots/S/v/root/.ssh/id_ed25519"},
        {"an unfinished run", "../../../../pc2/current/v", "current/v/w"},
        {"the copy kept for a next run", "../../../../pc2/.next.S/v", ".next.S/v/n"},
        {"an absolute path", (pc2() / "snapshots" / "S" / "v" / "root" / ".ssh").string(),
         "snapshots/S/v/root/.ssh/id_ed25519"},
    };
    const auto before = untouchable();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path theirs = pc2() / c.file;
        const std::string name = theirs.filename().string();
        // Run 1 stores the link.
        fs::remove_all(plant);
        fs::create_directories(plant);
        fs::create_directory_symlink(c.link, plant / "evil");
        ASSERT_NO_FATAL_FAILURE(prepareByHand());
        ASSERT_EQ(send({"-rlt", plant.string() + "/", remote("backup/pc1/current/src/")}).status, 0);
        ASSERT_NO_FATAL_FAILURE(finishByHand(true));
        // Run 2 sends a file of the same size and time at that path (and, for
        // -c, the same content), linked against every reference it may name.
        fs::remove(plant / "evil");
        writeFile(plant / "evil" / name, readFile(theirs));
        struct stat st {};
        ASSERT_EQ(stat(theirs.c_str(), &st), 0);
        fs::last_write_time(plant / "evil" / name, fs::last_write_time(theirs));
        for (const char* how : {"--size-only", "-c"}) {
            ASSERT_NO_FATAL_FAILURE(prepareByHand());
            ToolResult t = send({"-rlt", how, "--link-dest=../../latest/src/", "--link-dest=../../previous/src/",
                                 "--link-dest=../../lastgood/src/", plant.string() + "/",
                                 remote("backup/pc1/current/src/")});
            EXPECT_EQ(t.status, 0) << how << t.err;
            ASSERT_NO_FATAL_FAILURE(finishByHand(true));
            fs::path got = snapshot("latest") / "src" / "evil" / name;
            ASSERT_TRUE(fs::is_regular_file(got)) << how;
            struct stat mine {};
            ASSERT_EQ(stat(got.c_str(), &mine), 0);
            EXPECT_NE(mine.st_ino, st.st_ino) << how << ": the other client's file was linked in";
        }
        // The link left in an unfinished current/ leads nowhere either.
        ASSERT_NO_FATAL_FAILURE(prepareByHand());
        fs::remove_all(plant / "evil");
        fs::create_directory_symlink(c.link, plant / "evil");
        ASSERT_EQ(send({"-rlt", "--delete", "--force", plant.string() + "/", remote("backup/pc1/current/src/")}).status, 0);
        ToolResult t = send({"-rlt", "--size-only", "--link-dest=../src/", (root / "data").string() + "/",
                             remote("backup/pc1/current/src/evil/")});
        EXPECT_NE(t.status, 0) << "a transfer through the stored link";
        ASSERT_EQ(onServer("/usr/sbin/dunfeld_release pc1 backup && echo OK").out, "OK\n");
        fs::remove_all(plant / "evil");
        EXPECT_EQ(untouchable(), before);
    }
    // Restores read only this client's snapshots, links and all.
    fs::path stolen = root / "stolen";
    ToolResult r = send({"-rL", remote("backup/pc1/latest/src/"), stolen.string()});
    EXPECT_FALSE(fs::exists(stolen / "evil" / "id_ed25519") &&
                 readFile(stolen / "evil" / "id_ed25519") == "pc2 private key\n")
        << r.err;
}

INSTANTIATE_TEST_SUITE_P(BackEnds, Confinement, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Subvolumes" : "HardLinks"; });

// install.sh, run again as root to add a key, writes in the account's home
// only as the account: links the account planted there lead nowhere it
// could not write itself.
class InstallAsRoot : public BackupUser {};

TEST_F(InstallAsRoot, LinksTheAccountPlantedAreNeverFollowedAsRoot) {
    fs::path precious = root / "root-owned";
    writeFile(precious, "root's\n", fs::perms(0644));
    fs::path rootDir = root / "root-dir";
    fs::create_directories(rootDir);
    fs::permissions(rootDir, fs::perms(0755));
    const std::string ssh = (home / ".ssh").string();
    for (const std::string& plantCmd :
         {"ln -sf " + precious.string() + " " + ssh + "/authorized_keys.new",
          "ln -sf " + precious.string() + " " + ssh + "/.authorized_keys.new",
          "rm -f " + ssh + "/authorized_keys && ln -s " + precious.string() + " " + ssh + "/authorized_keys",
          "rm -rf " + ssh + " && ln -s " + rootDir.string() + " " + ssh}) {
        SCOPED_TRACE(plantCmd);
        ASSERT_EQ(asUser(plantCmd).status, 0);
        (void)runTool({"sh", SERVER_DIR "/install.sh", "-u", user, "-k", clientKey.string() + ".pub", "-c", "pc1"});
        struct stat st {};
        ASSERT_EQ(lstat(precious.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(readFile(precious), "root's\n");
        EXPECT_TRUE(fs::is_empty(rootDir));
        ASSERT_EQ(asUser("rm -rf " + ssh + " && mkdir -m 700 " + ssh).status, 0);
    }
}

}  // namespace
}  // namespace e2e
