// The restore commands of the README, taken from it as written and run
// against snapshots that real backups made over ssh: what comes back must be
// the original, byte for byte, with its modes and times (and, where the
// client keeps them, its owners).
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "e2e/sshd_fixture.h"

namespace e2e {
namespace {

// The README's example names, replaced by this test's.
constexpr const char* kDocServer = "backup@nas:";
constexpr const char* kDocRoot = "home_anna";
constexpr const char* kDocStamp = "2026-03-14_02-00-01.daily";
constexpr const char* kDocDest = "/tmp/restore/";

// The command lines of the fenced block that follows `marker` in the README.
std::vector<std::string> documentedCommands(const std::string& marker) {
    std::istringstream in(readFile(README_FILE));
    std::vector<std::string> lines;
    bool seen = false, inBlock = false;
    for (std::string line; std::getline(in, line);) {
        if (!seen) {
            seen = line.starts_with("<!-- " + marker + ":");
        } else if (!inBlock) {
            inBlock = line.starts_with("```");
        } else if (line.starts_with("```")) {
            break;
        } else if (!line.empty() && line[0] != '#') {
            lines.push_back(line);
        }
    }
    return lines;
}

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

struct Meta {
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    timespec mtime{};
    nlink_t links = 0;
};

// Every extended attribute of `p` itself (ACLs included) with its value.
std::map<std::string, std::string> xattrsOf(const fs::path& p) {
    std::map<std::string, std::string> found;
    std::string names(4096, '\0');
    ssize_t n = ::llistxattr(p.c_str(), names.data(), names.size());
    if (n <= 0) return found;
    for (size_t at = 0; at < size_t(n); at += std::strlen(names.data() + at) + 1) {
        const char* name = names.data() + at;
        std::string value(4096, '\0');
        ssize_t len = ::lgetxattr(p.c_str(), name, value.data(), value.size());
        found[name] = len < 0 ? "?" : value.substr(0, size_t(len));
    }
    return found;
}

// A POSIX ACL as the kernel stores it: the owner rw, `uid` r, the group r,
// the mask r, others nothing; x added throughout for a directory.
std::string aclGranting(uid_t uid, bool dir) {
    auto entry = [](uint16_t tag, uint16_t perm, uint32_t id) {
        std::string e(8, '\0');
        std::memcpy(e.data(), &tag, 2);
        std::memcpy(e.data() + 2, &perm, 2);
        std::memcpy(e.data() + 4, &id, 4);
        return e;
    };
    const uint32_t version = 2, none = 0xffffffffu;
    std::string acl(reinterpret_cast<const char*>(&version), 4);
    const uint16_t x = dir ? 1 : 0;
    return acl + entry(0x01, 6 | x, none) + entry(0x02, 4 | x, uid) + entry(0x04, 4 | x, none) +
           entry(0x10, 4 | x, none) + entry(0x20, x, none);
}

Meta metaOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return {st.st_mode, st.st_uid, st.st_gid, st.st_mtim, st.st_nlink};
}

// `got` is `want` again: the same names, types, contents, link targets,
// modes and modification times all the way down; owners, ACLs and extended
// attributes too when asked.
void expectSameTree(const fs::path& want, const fs::path& got, bool owners) {
    Meta w = metaOf(want), g = metaOf(got);
    ASSERT_EQ(w.mode & S_IFMT, g.mode & S_IFMT) << got;
    if (owners) {
        EXPECT_EQ(w.uid, g.uid) << got;
        EXPECT_EQ(w.gid, g.gid) << got;
        EXPECT_EQ(xattrsOf(want), xattrsOf(got)) << got;
    }
    if (S_ISLNK(w.mode)) {
        EXPECT_EQ(fs::read_symlink(want), fs::read_symlink(got)) << got;
        return;
    }
    EXPECT_EQ(w.mode & 07777, g.mode & 07777) << got << std::oct << " " << (w.mode & 07777) << " " << (g.mode & 07777);
    EXPECT_EQ(w.mtime.tv_sec, g.mtime.tv_sec) << got;
    EXPECT_EQ(w.mtime.tv_nsec, g.mtime.tv_nsec) << got;
    if (S_ISREG(w.mode)) {
        EXPECT_EQ(w.links, g.links) << got;
        EXPECT_TRUE(readFile(want) == readFile(got)) << got;
        return;
    }
    if (!S_ISDIR(w.mode)) return;  // a fifo or device: its kind, mode and time
    std::set<std::string> wantNames, gotNames;
    for (const auto& e : fs::directory_iterator(want)) wantNames.insert(e.path().filename().string());
    for (const auto& e : fs::directory_iterator(got)) gotNames.insert(e.path().filename().string());
    EXPECT_EQ(wantNames, gotNames) << got;
    for (const auto& name : wantNames)
        if (gotNames.count(name)) expectSameTree(want / name, got / name, owners);
}

class Restore : public SshServer {
protected:
    fs::path data, restoreBin;

    void SetUp() override {
        SshServer::SetUp();
        if (HasFatalFailure()) return;
        data = root / "data";
        // The README's commands call plain rsync, which calls plain ssh:
        // this one reaches the test's sshd.
        restoreBin = root / "restore-bin";
        writeFile(restoreBin / "ssh", "#!/bin/sh\nexec /usr/bin/ssh -F " + sshConfig.string() + " \"$@\"\n",
                  fs::perms::owner_all);
    }

    // Files and directories of several modes, a symbolic and a hard link,
    // all with times of their own.
    void makeTree() {
        writeFile(data / "letters" / "march.txt", "Dear Anna,\nthe first version.\n");
        writeFile(data / "letters" / "old" / "2025.txt", "an old letter\n");
        writeFile(data / "bin" / "tool.sh", "#!/bin/sh\necho tool\n", fs::perms(0755));
        writeFile(data / "private" / "diary.txt", "mine\n", fs::perms(0600));
        std::string big;
        for (long long i = 0; big.size() < 300000; ++i) big += std::to_string(i * 104729 % 999983) + ",";
        writeFile(data / "photos" / "p.raw", big);
        fs::create_hard_link(data / "photos" / "p.raw", data / "photos" / "same-p.raw");
        fs::create_symlink("letters/march.txt", data / "latest-letter");
        fs::permissions(data / "private", fs::perms(0700));
        datePaths(100);
    }

    // Gives every path below `data`, and `data` itself, its own time
    // `hoursAgo` hours back, a little apart.
    void datePaths(int hoursAgo) {
        std::vector<fs::path> all = {data};
        for (const auto& e : fs::recursive_directory_iterator(data))
            if (!e.is_symlink()) all.push_back(e.path());
        auto then = fs::file_time_type::clock::now() - std::chrono::hours(hoursAgo);
        for (size_t i = 0; i < all.size(); ++i) fs::last_write_time(all[i], then + std::chrono::milliseconds(1237 * i));
    }

    void backUp(const std::string& extra = "") {
        installClient("root=" + data.string() + "\n" + extra);
        RunResult r = run({});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }

    std::string snapshotName(const std::string& ref) const {
        return fs::read_symlink(backup / "pc1" / ref).filename().string();
    }

    // Runs one of the README's lines with its example names made this
    // test's, the destination being `dest`.
    ToolResult runDocumented(std::string line, const fs::path& dest, const std::string& dated) {
        replaceAll(line, kDocServer, user + "@127.0.0.1:");
        replaceAll(line, kDocRoot, lnprefix(data));
        replaceAll(line, kDocStamp, dated);
        replaceAll(line, kDocDest, dest.string() + "/");
        fs::create_directories(dest);
        return runTool({"env", "PATH=" + restoreBin.string() + ":/usr/bin:/bin", "/bin/sh", "-c", line});
    }
};

TEST_F(Restore, DocumentedCommandsBringBackFilesDirectoriesAndRootsFromAnyDay) {
    const std::vector<std::string> commands = documentedCommands("restore-commands");
    ASSERT_GE(commands.size(), 5u) << "the README's restore block is missing or shorter";

    makeTree();
    ASSERT_NO_FATAL_FAILURE(backUp());
    const std::string dated = snapshotName("latest");
    // The state of that day, to compare with later.
    fs::path thatDay = root / "that-day";
    ASSERT_EQ(runTool({"cp", "-a", data.string(), thatDay.string()}).status, 0);

    writeFile(data / "letters" / "march.txt", "Dear Anna,\nthe second version, longer than the first.\n");
    writeFile(data / "letters" / "april.txt", "spring\n");
    fs::remove_all(data / "letters" / "old");
    datePaths(50);
    ASSERT_NO_FATAL_FAILURE(backUp());
    ASSERT_NE(snapshotName("latest"), dated);

    for (size_t i = 0; i < commands.size(); ++i) {
        SCOPED_TRACE(commands[i]);
        fs::path dest = root / "restored" / std::to_string(i);
        ToolResult r = runDocumented(commands[i], dest, dated);
        ASSERT_EQ(r.status, 0) << r.out << r.err;

        // What the command names: which day, and which path below the root.
        const std::string& line = commands[i];
        size_t from = line.find(kDocRoot);
        ASSERT_NE(from, std::string::npos);
        from += std::string(kDocRoot).size();
        std::string below = line.substr(from, line.find(' ', from) - from);
        fs::path origin = contains(line, "/latest/") ? data : thatDay;
        ASSERT_TRUE(contains(line, "/latest/") || contains(line, kDocStamp));
        std::string rel = below.empty() ? "" : below.substr(1);
        if (rel.empty() || rel.ends_with("/")) {
            expectSameTree(origin / rel, dest, false);
        } else {
            fs::path named = origin / rel;
            EXPECT_EQ(std::distance(fs::directory_iterator(dest), fs::directory_iterator()), 1);
            expectSameTree(named, dest / named.filename(), false);
        }
    }
}

TEST_F(Restore, OwnersLinksAclsAndAttributesOfALinuxClientComeBackThroughAnUnprivilegedAccount) {
    const std::vector<std::string> commands = documentedCommands("restore-owners");
    ASSERT_EQ(commands.size(), 1u) << "the README's block for restoring owners is missing or longer";
    ASSERT_TRUE(contains(readFile(README_FILE), "\n    owners=1\n")) << "the README no longer shows owners=1";

    // Owners no account on either side has, modes the server's umask would
    // take away, set-user-id and sticky bits that only root may set, links,
    // a fifo, ACLs and extended attributes.
    writeFile(data / "home" / "notes.txt", "group may read\n", fs::perms(0640));
    writeFile(data / "home" / "shared.txt", "everyone writes\n", fs::perms(0666));
    writeFile(data / "bin" / "helper", "#!/bin/sh\n", fs::perms(04755));
    writeFile(data / "etc" / "secret", "root's\n", fs::perms(0400));
    fs::create_directories(data / "drop");
    fs::permissions(data / "drop", fs::perms(01777));
    fs::create_symlink("../home/notes.txt", data / "bin" / "notes");
    fs::create_symlink("/nowhere/at/all", data / "dangling");
    ASSERT_EQ(::mkfifo((data / "drop" / "pipe").c_str(), 0620), 0);
    struct Owned {
        const char* path;
        uid_t uid;
        gid_t gid;
    };
    const Owned owned[] = {{"home", 4100, 4100}, {"home/notes.txt", 4100, 4200}, {"home/shared.txt", 4101, 4100},
                           {"bin/helper", 0, 4300},  {"bin/notes", 4100, 4200},     {"drop", 0, 0},
                           {"drop/pipe", 4102, 4102}};
    for (const auto& o : owned) ASSERT_EQ(::lchown((data / o.path).c_str(), o.uid, o.gid), 0) << o.path;
    // chown drops the set-user-id bit.
    fs::permissions(data / "bin" / "helper", fs::perms(04755));
    const std::string acl = aclGranting(4321, false), dirAcl = aclGranting(4321, true);
    ASSERT_EQ(::setxattr((data / "home" / "notes.txt").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0);
    for (const char* kind : {"system.posix_acl_access", "system.posix_acl_default"})
        ASSERT_EQ(::setxattr((data / "home").c_str(), kind, dirAcl.data(), dirAcl.size(), 0), 0) << kind;
    ASSERT_EQ(::setxattr((data / "etc" / "secret").c_str(), "user.origin", "vault", 5, 0), 0);
    // Not beside an ACL: there the server's rsync drops the ACL.
    ASSERT_EQ(::setxattr((data / "bin").c_str(), "user.project", "anna's", 6, 0), 0);
    datePaths(30);

    // A Linux client: the program where a package puts it, not a
    // self-contained install.
    writeFile(fakes / "ssh", "#!/bin/sh\nexec /usr/bin/ssh -F " + sshConfig.string() + " \"$@\"\n", fs::perms::owner_all);
    writeFile(root / "client.conf", serverLines() + "root=" + data.string() + "\nowners=1\n");
    RunResult run = runPlain({"-c", (root / "client.conf").string()}, root);
    ASSERT_EQ(run.status, 0) << run.out << run.err;

    // On the server the files are the account's own, the client's owners
    // and modes kept beside them.
    fs::path stored = backup / "pc1" / "latest" / lnprefix(data);
    const uid_t account = metaOf(backup).uid;
    for (const char* path : {"home/notes.txt", "bin/helper", "etc/secret"}) {
        Meta m = metaOf(stored / path);
        EXPECT_EQ(m.uid, account) << path;
        EXPECT_EQ(m.mode & 07000, 0u) << path;
        EXPECT_GT(::lgetxattr((stored / path).c_str(), "user.rsync.%stat", nullptr, 0), 0) << path;
    }

    fs::path dest = root / "restored";
    ToolResult r = runDocumented(commands[0], dest, "");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expectSameTree(data, dest, true);
}

TEST_F(Restore, AWindowsClientRefusesToKeepOwners) {
    writeFile(data / "a.txt", "a\n");
    installClient("root=" + data.string() + "\nowners=1\n");
    RunResult r = run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "refusing owners=1: a Windows client keeps no owners\n")) << r.out;
    EXPECT_FALSE(fs::exists(backup / "pc1" / "current")) << "nothing may start on the server";
}

}  // namespace
}  // namespace e2e
