// The backup directory on a btrfs made on a loop device, or on the test's own
// file system (hard links), with the client's key through the gate; and
// the steps of a run taken by hand.
#pragma once

#include <sys/stat.h>

#include <regex>
#include <set>
#include <sstream>

#include "e2e/sshd_fixture.h"

namespace e2e {
namespace {

// What a snapshot shows of a tree: every entry's kind, mode, time and
// content. Equal results: nothing there changed.
[[maybe_unused]] std::map<std::string, std::string> stateOf(const fs::path& dir) {
    std::map<std::string, std::string> seen;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        struct stat st {};
        if (lstat(e.path().c_str(), &st) != 0) continue;
        std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec);
        if (S_ISREG(st.st_mode)) what += " " + readFile(e.path());
        seen[fs::relative(e.path(), dir).string()] = what;
    }
    return seen;
}

// The physical extents of a file's data, as FIEMAP reports them.
[[maybe_unused]] std::string extentsOf(const fs::path& file) {
    ToolResult r = runTool({"filefrag", "-s", "-v", file.string()});
    std::string ranges;
    std::regex row(R"(^\s*\d+:\s*\d+\.\.\s*\d+:\s*(\d+)\.\.\s*(\d+):)");
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, row)) ranges += m[1].str() + ".." + m[2].str() + " ";
    }
    return ranges;
}

[[maybe_unused]] ino_t inodeOf(const fs::path& p) {
    struct stat st {};
    return lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

class Snapshots : public SshServer {
protected:
    fs::path data;  // the client's root
    std::string fsWarning;  // what install.sh said about the file system

    fs::path clientDir() const { return backup / "pc1"; }
    fs::path snapshot(const std::string& ref) const { return fs::canonical(clientDir() / ref); }
    static bool isSubvolume(const fs::path& p) { return inodeOf(p) == 256; }

    void SetUp() override {
        SshServer::SetUp();
        data = root / "data";
        shareLogins = true;  // the steps by hand log in once, as a run does
    }

    void TearDown() override {
        if (mounted) runTool({"umount", "-l", backup.string()});
        SshServer::TearDown();
    }

    // Puts the backup directory on a fresh btrfs. Skips the test where the
    // kernel or the machine cannot.
    void mountBtrfs(const std::string& options = "user_subvol_rm_allowed") {
        if (!contains(readFile("/proc/filesystems"), "\tbtrfs\n"))
            GTEST_SKIP() << "the kernel has no btrfs: the copy-on-write back end is not tested here";
        if (runTool({"sh", "-c", "command -v mkfs.btrfs"}).status != 0)
            GTEST_SKIP() << "mkfs.btrfs is missing (apt-get install btrfs-progs): the copy-on-write back end is not tested";
        fs::path image = root / "btrfs.img";
        if (!fs::exists(image)) {
            ASSERT_EQ(runTool({"truncate", "-s", "400M", image.string()}).status, 0);
            ToolResult made = runTool({"mkfs.btrfs", "-q", image.string()});
            ASSERT_EQ(made.status, 0) << made.err;
        }
        ToolResult m = runTool({"mount", "-o", "loop," + options, image.string(), backup.string()});
        if (m.status != 0) GTEST_SKIP() << "no loop device to mount a btrfs on: " << m.err;
        mounted = true;
        ASSERT_EQ(runTool({"chown", user + ":", backup.string()}).status, 0);
        fs::permissions(backup, fs::perms::owner_all);
    }

    void unmount() {
        ASSERT_EQ(runTool({"umount", backup.string()}).status, 0);
        mounted = false;
    }

    // The client's key goes through the gate, confined to pc1. The gate and
    // the scripts it runs are this tree's own copies: tests elsewhere may
    // replace those in /usr/sbin meanwhile.
    void confine() {
        closeSharedLogin();  // logged in before, it would keep the key unconfined
        fs::create_directories(root / "sbin");
        ToolResult r = runTool({"sh", SERVER_DIR "/install.sh", "-p", (root / "sbin").string(), "-u", user, "-k",
                                clientKey.string() + ".pub", "-c", "pc1"});
        ASSERT_EQ(r.status, 0) << r.err;
        fsWarning = r.out + r.err;
    }

    void backupOk(const std::string& conf = "") {
        installClient("root=" + data.string() + "\ncompress=0\nextraargs=-p\n" + conf);
        RunResult r = run({});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        ASSERT_FALSE(fs::exists(clientDir() / "current"));
    }

    // The steps a run sends, taken by hand: every root in `roots` (a
    // directory below root/src, "" for the root "/", which lands in :root/
    // and comes from root/slash) is copied with the client's references and
    // gets its file index beside it; a run given its roots records them
    // (unless `record` is false, as an older client would).
    static std::string dirOf(const std::string& name) { return name.empty() ? ":root" : name; }
    void prepareByHand() {
        ToolResult p = onServer("/usr/sbin/dunfeld_prepare daily pc1 backup && echo OK");
        ASSERT_TRUE(contains(p.out, "OK")) << p.err;
        lastPrepare = p.err;
    }
    void transferByHand(const std::vector<std::string>& roots) {
        std::string remote = user + "@127.0.0.1:backup/pc1/current/";
        for (const auto& name : roots) {
            std::string dir = dirOf(name) + "/";
            fs::path source = name.empty() ? root / "slash" : root / "src" / name;
            ToolResult t = rsyncToServer({"-rliitv", "-H", "--link-dest=../../latest/" + dir,
                                          "--link-dest=../../previous/" + dir, "--link-dest=../../lastgood/" + dir,
                                          "--delete", source.string() + "/", remote + dir});
            ASSERT_EQ(t.status, 0) << t.err;
            writeFile(root / "index", "/" + name + "\n");
            ToolResult i = rsyncToServer({(root / "index").string(), remote + "fileindex:" + dirOf(name)});
            ASSERT_EQ(i.status, 0) << i.err;
        }
    }
    void finishByHand(bool complete, const std::vector<std::string>& roots = {}, bool record = true) {
        if (complete) {
            ASSERT_EQ(onServer("touch backup/pc1/current/completed-without-errors").status, 0);
        }
        if (record && !roots.empty()) {
            std::string fields = complete ? " result=complete" : " result=incomplete";
            for (const auto& name : roots) fields += " root=" + dirOf(name) + "//" + name;
            ToolResult rec = onServer("/usr/sbin/dunfeld_record pc1 backup format=1" + fields + " && echo OK");
            ASSERT_TRUE(contains(rec.out, "OK")) << rec.err;
        }
        ToolResult f = onServer("/usr/sbin/dunfeld_finished pc1 backup && echo OK");
        ASSERT_TRUE(contains(f.out, "OK")) << f.err;
        lastFinish = f.err;
    }
    void runByHand(const std::vector<std::string>& roots, bool complete, bool record = true) {
        ASSERT_NO_FATAL_FAILURE(prepareByHand());
        ASSERT_NO_FATAL_FAILURE(transferByHand(roots));
        ASSERT_NO_FATAL_FAILURE(finishByHand(complete, roots, record));
    }

    std::set<std::string> topOf(const fs::path& dir) const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
        return names;
    }

    std::string lastPrepare, lastFinish;

    // An unfinished run linked or copied every file into current/; then a
    // file's mode changes, and the next run goes on with that current/.
    void modeChangeAfterAnUnfinishedRun() {
        writeFile(data / "f", std::string(20000, 'f'));
        writeFile(data / "g", "g\n");
        fs::permissions(data / "f", fs::perms(0644));
        ASSERT_NO_FATAL_FAILURE(backupOk());
        fs::path first = snapshot("latest");
        ASSERT_NO_FATAL_FAILURE(prepareByHand());
        std::string remote = user + "@127.0.0.1:backup/pc1/current/" + lnprefix(data) + "/";
        ToolResult t = rsyncToServer({"-rliitv", "-p", "-H", "--link-dest=../../latest/" + lnprefix(data) + "/",
                                      data.string() + "/", remote});
        ASSERT_EQ(t.status, 0) << t.err;
        auto before = stateOf(first);
        // Dead; its lock is removed by hand.
        fs::remove(clientDir() / "lock");

        fs::permissions(data / "f", fs::perms(0600));
        ASSERT_NO_FATAL_FAILURE(backupOk());
        fs::path second = snapshot("latest");
        ASSERT_NE(first, second);
        EXPECT_EQ(stateOf(first), before);
        EXPECT_EQ(fs::status(first / lnprefix(data) / "f").permissions() & fs::perms::all, fs::perms(0644));
        EXPECT_EQ(fs::status(second / lnprefix(data) / "f").permissions() & fs::perms::all, fs::perms(0600));
        EXPECT_EQ(readFile(second / lnprefix(data) / "f"), std::string(20000, 'f'));

        // And in an ordinary run.
        before = stateOf(second);
        fs::permissions(data / "f", fs::perms(0640));
        ASSERT_NO_FATAL_FAILURE(backupOk());
        EXPECT_EQ(stateOf(second), before);
        EXPECT_EQ(fs::status(snapshot("latest") / lnprefix(data) / "f").permissions() & fs::perms::all, fs::perms(0640));
    }

private:
    bool mounted = false;
};

}  // namespace
}  // namespace e2e
