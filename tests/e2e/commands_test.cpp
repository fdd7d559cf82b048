// The commands of day two, through a key confined by this tree's gate over
// the real sshd: list, restore, check, verify and diff read the snapshots and
// never write on the server.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <sstream>

#include "e2e/sshd_fixture.h"
#include "protocol/names.h"
#include "util/text.h"

namespace e2e {
namespace {

class Commands : public SshServer {
protected:
    fs::path src;  // stands for the client's "/" through rootprefix

    void SetUp() override {
        SshServer::SetUp();
        fs::create_directories(root / "sbin");
        ToolResult r = runTool({"sh", SERVER_DIR "/install.sh", "-p", (root / "sbin").string(), "-u", user, "-k",
                                clientKey.string() + ".pub", "-c", "pc1"});
        ASSERT_EQ(r.status, 0) << r.err;
        src = root / "src";
        writeFile(src / "home" / "anna" / "letters" / "march.txt", "dear anna\n");
        writeFile(src / "home" / "anna" / "letters" / "april.txt", "dear again\n");
        writeFile(src / "home" / "anna" / "notes.txt", "notes\n");
        writeFile(src / "etc" / "hosts", "127.0.0.1 localhost\n");
    }

    void configure(const std::string& roots, const std::string& extra = "") {
        installClient("rootprefix=" + src.string() + "\nroot=" + roots + "\ncompress=0\n" + extra);
    }

    // The snapshots on the server, newest first.
    std::vector<std::string> snapshotNames() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(backup / "pc1" / "snapshots")) names.push_back(e.path().filename());
        std::sort(names.rbegin(), names.rend());
        return names;
    }

    // The lines of `out` that begin with a snapshot's name.
    static std::vector<std::string> listed(const std::string& out) {
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            if (line.size() > 20 && line[4] == '-' && line[10] == '_') lines.push_back(line);
        return lines;
    }

    static std::string differences(const fs::path& a, const fs::path& b) {
        ToolResult d = runTool({"diff", "-r", a.string(), b.string()});
        return d.status == 0 ? "" : d.out + d.err + " (status " + std::to_string(d.status) + ")";
    }
};

TEST_F(Commands, ListShowsEverySnapshotNewestFirstWithItsRecord) {
    configure("/home/anna");
    ASSERT_EQ(run({}).status, 0);
    configure("/home/anna /no/such/root");
    ASSERT_EQ(run({}).status, 1);
    configure("/home/anna /etc");
    ASSERT_EQ(run({"-t", "weekly"}).status, 0);
    const std::vector<std::string> names = snapshotNames();
    ASSERT_EQ(names.size(), 3u);
    const auto before = treeState(backup);

    RunResult r = run({"list"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::string> lines = listed(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    const char* states[] = {"  weekly  complete  ", "  daily  incomplete  ", "  daily  complete  "};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(lines[i].starts_with(names[i] + states[i])) << lines[i];
        EXPECT_TRUE(contains(lines[i], " files  ") && contains(lines[i], " bytes  ") && lines[i].ends_with(" s"))
            << lines[i];
    }
    EXPECT_FALSE(contains(lines[0], "?")) << lines[0];
    EXPECT_EQ(treeState(backup), before);  // nothing written on the server
    EXPECT_TRUE(filesEndingWith(app / "logs", "_ok.log").size() >= 1);
}

// However many snapshots there are, list takes two steps through its one
// login: the listing and one transfer of every record. A snapshot without
// its marker or without a record (an older one) says so.
TEST_F(Commands, ListReadsAnyNumberOfSnapshotsInTwoSteps) {
    configure("/home/anna");
    ASSERT_EQ(run({}).status, 0);
    const fs::path snapshots = backup / "pc1" / "snapshots";
    const std::string made = snapshotNames().at(0);
    proto::SnapshotName first;
    ASSERT_TRUE(proto::parseSnapshotName(made, &first)) << made;
    const size_t copies = 30;
    for (size_t i = 1; i <= copies; ++i) {
        const std::string name = proto::snapshotName("2001-01-01_00-00-00", static_cast<int>(i + 1), first.tag);
        ASSERT_EQ(runTool({"cp", "-a", (snapshots / made).string(), (snapshots / name).string()}).status, 0);
        if (i == 3) fs::remove(snapshots / name / "completed-without-errors");
        if (i == 5) fs::remove(snapshots / name / "run.record");
    }
    RunResult r = run({"list"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::string> lines = listed(r.out);
    ASSERT_EQ(lines.size(), copies + 1) << r.out;
    EXPECT_TRUE(lines[0].starts_with(made + "  " + first.tag + "  complete  ")) << lines[0];
    // Oldest last: copy N is "..._N+1", listed newest (highest N) first.
    auto lineOf = [&](size_t copy) { return lines[1 + copies - copy]; };
    EXPECT_TRUE(contains(lineOf(3), "  incomplete  ")) << lineOf(3);
    EXPECT_TRUE(contains(lineOf(5), "  complete  ? files  ")) << lineOf(5);
    for (size_t i : {1u, 2u, 4u, 30u}) {
        EXPECT_TRUE(contains(lineOf(i), "  complete  ")) << lineOf(i);
        EXPECT_FALSE(contains(lineOf(i), "?")) << lineOf(i);
    }
    // The list command's login is the last; every step after it is its own.
    const std::string log = stopServer();
    const size_t login = log.rfind("Accepted publickey for " + user + " ");
    ASSERT_NE(login, std::string::npos) << log;
    EXPECT_EQ(countOf(log.substr(login), "Starting session: "), 2u) << log.substr(login);
}

// A key confined to another client lists nothing of pc1, and the listing
// does not let a key read inside the snapshots.
TEST_F(Commands, ListThroughTheGateStaysInTheClientsSnapshots) {
    configure("/home/anna");
    ASSERT_EQ(run({}).status, 0);
    ToolResult deep = rsyncToServer({"-r", "--list-only", user + "@127.0.0.1:backup/pc1/snapshots/"});
    EXPECT_NE(deep.status, 0);
    EXPECT_TRUE(contains(deep.err, "a listing of snapshots/ that recurses")) << deep.err;
    ToolResult flat = rsyncToServer({"--list-only", user + "@127.0.0.1:backup/pc1/snapshots/"});
    EXPECT_EQ(flat.status, 0) << flat.err;
    ToolResult copy = rsyncToServer({"-d", user + "@127.0.0.1:backup/pc1/snapshots/", (root / "copy").string()});
    EXPECT_NE(copy.status, 0);
}

TEST_F(Commands, RestoreBringsBackAFileADirectoryAndAWholeRootByDate) {
    configure("/home/anna /etc");
    ASSERT_EQ(run({}).status, 0);
    const std::string day = snapshotNames().front().substr(0, 10);
    writeFile(src / "home" / "anna" / "letters" / "march.txt", "changed later\n");
    const auto before = treeState(backup);

    RunResult file = run({"restore", "/home/anna/letters/march.txt", (root / "r1").string()});
    ASSERT_EQ(file.status, 0) << file.out << file.err;
    EXPECT_EQ(readFile(root / "r1" / "march.txt"), "dear anna\n");

    RunResult dir = run({"restore", "latest", "/home/anna/letters", (root / "r2").string()});
    ASSERT_EQ(dir.status, 0) << dir.out << dir.err;
    EXPECT_EQ(readFile(root / "r2" / "letters" / "april.txt"), "dear again\n");

    // Into the directory it was started from, though the install moves to its own root.
    fs::create_directories(root / "here");
    RunResult whole = run({"restore", day, "/home/anna"}, root / "here");
    ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
    std::vector<fs::path> made;
    for (const auto& e : fs::directory_iterator(root / "here"))
        if (e.path().filename().string().starts_with("restore-")) made.push_back(e.path());
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(readFile(made[0] / "notes.txt"), "notes\n");
    EXPECT_EQ(readFile(made[0] / "letters" / "march.txt"), "dear anna\n");
    EXPECT_EQ(treeState(backup), before);
}

TEST_F(Commands, RestoreNeverOverwritesUnlessAskedAndADryRunOnlyLists) {
    configure("/home/anna");
    ASSERT_EQ(run({}).status, 0);
    writeFile(root / "r" / "march.txt", "mine\n");
    RunResult dry = run({"restore", "--dry-run", "/home/anna/letters/", (root / "dry").string()});
    ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
    EXPECT_TRUE(contains(dry.out, "march.txt")) << dry.out;
    EXPECT_FALSE(fs::exists(root / "dry"));

    // Nothing asked for came back: no success.
    RunResult kept = run({"restore", "/home/anna/letters/march.txt", (root / "r").string()});
    EXPECT_EQ(kept.status, 1) << kept.out;
    EXPECT_TRUE(contains(kept.out, ": 0 files and 0 directories came back, 1 left as they are because they exist "
                                   "(--overwrite replaces them)\n"))
        << kept.out;
    EXPECT_EQ(readFile(root / "r" / "march.txt"), "mine\n");
    RunResult replaced = run({"restore", "--overwrite", "/home/anna/letters/march.txt", (root / "r").string()});
    ASSERT_EQ(replaced.status, 0) << replaced.out;
    EXPECT_TRUE(contains(replaced.out, ": 1 files and 0 directories came back, 0 left")) << replaced.out;
    EXPECT_EQ(readFile(root / "r" / "march.txt"), "dear anna\n");

    RunResult outside = run({"restore", "/srv/other", (root / "x").string()});
    EXPECT_EQ(outside.status, 1);
    EXPECT_TRUE(contains(outside.out, "no root of pc1 holds /srv/other")) << outside.out;
    RunResult unknown = run({"restore", "2001-01-01", "/home/anna"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_TRUE(contains(unknown.out, "there is no snapshot of 2001-01-01")) << unknown.out;
}

// Without --overwrite nothing that exists changes: not a file, and not a
// directory's mode or time; what is missing comes back, counted.
TEST_F(Commands, RestoreWithoutOverwriteChangesNothingThatExists) {
    // A Linux client as a package installs it: modes are restored.
    writeFile(fakes / "ssh", "#!/bin/sh\nexec /usr/bin/ssh -F " + sshConfig.string() + " \"$@\"\n", fs::perms::owner_all);
    const std::string conf = (root / "client.conf").string();
    writeFile(conf, serverLines() + "rootprefix=" + src.string() + "\nroot=/home/anna\n");
    const fs::path anna = src / "home" / "anna";
    writeFile(anna / "old" / "o.txt", "old\n");
    age({anna / "old", anna / "letters", anna}, 50);
    ASSERT_EQ(runPlain({"-c", conf}, root).status, 0);

    const fs::path dest = root / "back";
    writeFile(dest / "letters" / "march.txt", "mine\n");
    writeFile(dest / "old" / "o.txt", "mine too\n");
    for (const char* dir : {"letters", "old"}) fs::permissions(dest / dir, fs::perms::owner_all);
    age({dest / "letters", dest / "old", dest}, 30);
    auto mode = [](const fs::path& p) { return fs::symlink_status(p).permissions(); };
    auto mtime = [](const fs::path& p) { return fs::last_write_time(p); };
    const auto snapshotTime = mtime(anna / "letters"), keptTime = mtime(dest / "old");
    RunResult r = runPlain({"restore", "-c", conf, "/home/anna/", dest.string()}, root);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "restored /home/anna/ from lastgood into " + dest.string() +
                                    ": 2 files and 0 directories came back, 2 left as they are because they exist"))
        << r.out;
    EXPECT_EQ(readFile(dest / "letters" / "march.txt"), "mine\n");
    EXPECT_EQ(readFile(dest / "old" / "o.txt"), "mine too\n");
    EXPECT_EQ(readFile(dest / "letters" / "april.txt"), "dear again\n");
    EXPECT_EQ(readFile(dest / "notes.txt"), "notes\n");
    // A directory keeps its mode; one that got nothing new its time too,
    // and none takes the snapshot's time.
    for (const char* dir : {"letters", "old"}) EXPECT_EQ(mode(dest / dir), fs::perms::owner_all) << dir;
    EXPECT_EQ(mtime(dest / "old"), keptTime);
    EXPECT_NE(mtime(dest / "letters"), snapshotTime);
    EXPECT_NE(mtime(dest), mtime(anna));
    for (const auto& e : fs::directory_iterator(dest))
        EXPECT_FALSE(e.path().filename().string().starts_with(".quelmere-restore")) << e.path();

    // A whole root into a new directory: it takes the root's own mode.
    fs::permissions(src / "home" / "anna", fs::perms::owner_all);
    ASSERT_EQ(runPlain({"-c", conf}, root).status, 0);
    RunResult fresh = runPlain({"restore", "-c", conf, "/home/anna/", (root / "fresh" / "anna").string()}, root);
    ASSERT_EQ(fresh.status, 0) << fresh.out << fresh.err;
    EXPECT_TRUE(contains(fresh.out, ": 4 files and 3 directories came back, 0 left")) << fresh.out;
    EXPECT_EQ(fs::status(root / "fresh" / "anna").permissions(), fs::perms::owner_all);
    EXPECT_EQ(readFile(root / "fresh" / "anna" / "letters" / "march.txt"), "dear anna\n");

    // Asked to overwrite, it does, directories too.
    RunResult over = runPlain({"restore", "-c", conf, "--overwrite", "/home/anna/", dest.string()}, root);
    ASSERT_EQ(over.status, 0) << over.out << over.err;
    EXPECT_EQ(readFile(dest / "letters" / "march.txt"), "dear anna\n");
    EXPECT_EQ(mtime(dest / "letters"), snapshotTime);
}

// Names with wildcard characters come back through the confined key, which
// sends no path that holds one: from the directory above, by filter rules,
// landing where any other name lands.
TEST_F(Commands, RestoreBringsBackNamesWithWildcardCharacters) {
    const fs::path anna = src / "home" / "anna";
    writeFile(anna / "report[1].pdf", "report\n");
    writeFile(anna / "report1.pdf", "not this one\n");
    writeFile(anna / "what?.txt", "question\n");
    writeFile(anna / "star*.txt", "star\n");
    writeFile(anna / "Photos [2019]" / "img.jpg", "jpeg\n");
    writeFile(anna / "Photos [2019]" / "other.jpg", "other\n");
    writeFile(src / "srv" / "[x]" / "data.txt", "x data\n");
    configure("/home/anna /srv/[x]");
    ASSERT_EQ(run({}).status, 0);
    const fs::path dest = root / "w";
    for (const char* name : {"report[1].pdf", "what?.txt", "star*.txt"}) {
        RunResult r = run({"restore", std::string("/home/anna/") + name, dest.string()});
        ASSERT_EQ(r.status, 0) << name << "\n" << r.out << r.err;
        EXPECT_TRUE(contains(r.out, ": 1 files and 0 directories came back, 0 left")) << r.out;
        EXPECT_EQ(readFile(dest / name), readFile(anna / name));
    }
    EXPECT_FALSE(fs::exists(dest / "report1.pdf"));
    RunResult again = run({"restore", "/home/anna/report[1].pdf", dest.string()});
    EXPECT_EQ(again.status, 1) << again.out;
    EXPECT_TRUE(contains(again.out, ": 0 files and 0 directories came back, 1 left")) << again.out;

    // Inside a directory whose name holds one: the file alone, then the directory.
    RunResult inside = run({"restore", "/home/anna/Photos [2019]/img.jpg", (root / "p1").string()});
    ASSERT_EQ(inside.status, 0) << inside.out << inside.err;
    EXPECT_EQ(readFile(root / "p1" / "img.jpg"), "jpeg\n");
    EXPECT_FALSE(fs::exists(root / "p1" / "Photos [2019]"));
    RunResult dir = run({"restore", "/home/anna/Photos [2019]", (root / "p2").string()});
    ASSERT_EQ(dir.status, 0) << dir.out << dir.err;
    EXPECT_EQ(readFile(root / "p2" / "Photos [2019]" / "other.jpg"), "other\n");
    // A whole root whose directory's name holds one lands as the destination's contents.
    RunResult whole = run({"restore", "/srv/[x]", (root / "p3").string()});
    ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
    EXPECT_EQ(readFile(root / "p3" / "data.txt"), "x data\n");
    RunResult over = run({"restore", "--overwrite", "/home/anna/Photos [2019]/img.jpg", (root / "p1").string()});
    EXPECT_EQ(over.status, 0) << over.out;
    for (const fs::path& d : {dest, root / "p1", root / "p2", root / "p3"})
        for (const auto& e : fs::directory_iterator(d))
            EXPECT_FALSE(e.path().filename().string().starts_with(".quelmere-restore")) << e.path();
}

// A path without its leading "/" is taken from where the command started.
TEST_F(Commands, RestoreTakesARelativePathFromTheStartingDirectory) {
    configure("/");
    ASSERT_EQ(run({}).status, 0);
    RunResult fromRoot = run({"restore", "etc/hosts", (root / "r1").string()}, "/");
    ASSERT_EQ(fromRoot.status, 0) << fromRoot.out << fromRoot.err;
    EXPECT_EQ(readFile(root / "r1" / "hosts"), "127.0.0.1 localhost\n");
    RunResult fromEtc = run({"restore", "../etc/hosts", (root / "r2").string()}, "/etc");
    ASSERT_EQ(fromEtc.status, 0) << fromEtc.out << fromEtc.err;
    EXPECT_EQ(readFile(root / "r2" / "hosts"), "127.0.0.1 localhost\n");
    EXPECT_FALSE(fs::exists(root / "r1" / ":root"));
}

// The commands between a killed backup and the next one leave the killed
// run's note of the server's lock for that next run, and their logs push
// no run's log out of the 50 kept.
TEST_F(Commands, CommandsLeaveAKilledRunsStateAndTheRunLogsAlone) {
    configure("/home/anna");
    ASSERT_EQ(run({}).status, 0);
    configure("/home/anna", "prepare=kill -KILL $PPID\n");
    ASSERT_EQ(run({}).status, -1);  // killed, the server's lock held
    ASSERT_TRUE(fs::exists(backup / "pc1" / "lock"));
    configure("/home/anna");
    const fs::path logs = app / "logs";
    ASSERT_EQ(filesEndingWith(logs, ".log").size(), 2u);
    writeFile(logs / "2020-01-01_00-00-00_err.log", "the oldest: a failed run\n");
    for (int i = 1; i <= 47; ++i) writeFile(logs / ("2020-01-01_00-00-" + std::to_string(10 + i) + "_ok.log"), "");
    const auto logsBefore = treeState(logs);

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list"}, {"check"}, {"verify"}, {"diff", "latest", "lastgood"},
          {"restore", "/home/anna/notes.txt", (root / "r").string()}}) {
        RunResult r = run(args);
        EXPECT_EQ(r.status, 0) << args[0] << "\n" << r.out;
        EXPECT_FALSE(contains(r.out, "killed run")) << args[0] << "\n" << r.out;
    }
    std::map<std::string, std::string> runLogs;
    for (const auto& [path, state] : treeState(logs))
        if (!contains(path, "_list_") && !contains(path, "_check_") && !contains(path, "_verify_") &&
            !contains(path, "_diff_") && !contains(path, "_restore_"))
            runLogs[path] = state;
    EXPECT_EQ(runLogs, logsBefore);
    for (const char* word : {"_list_ok.log", "_check_ok.log", "_verify_ok.log", "_diff_ok.log", "_restore_ok.log"})
        EXPECT_EQ(filesEndingWith(logs, word).size(), 1u) << word;

    RunResult next = run({});
    EXPECT_EQ(next.status, 0) << next.out;
    EXPECT_TRUE(contains(next.out, "taking over the server lock of an earlier run of pc1 that has ended\n")) << next.out;
    EXPECT_TRUE(contains(next.out, "closed the log of a killed run: ")) << next.out;
}

// A person waits for the answer: a server that refuses the connection or
// whose name does not resolve is tried twice within seconds, and the
// command says what to check.
TEST_F(Commands, AnUnreachableServerIsTriedTwiceAndTheCommandSaysWhatToCheck) {
    configure("/home/anna");
    stopServer();  // its port now refuses
    for (const char* word : {"list", "check", "diff"}) {
        std::vector<std::string> args = {word};
        if (args[0] == "diff") args.insert(args.end(), {"latest", "previous"});
        RunResult r = run(args);
        EXPECT_EQ(r.status, 1) << word << "\n" << r.out;
        EXPECT_TRUE(contains(r.out, "cannot reach the backup server: exitcode 255: ")) << word << "\n" << r.out;
        EXPECT_TRUE(contains(r.out, "nothing accepts connections on the ssh port of 127.0.0.1: check that")) << r.out;
        EXPECT_EQ(countOf(r.out, ": try 2 of 2 in "), 1u) << word << "\n" << r.out;
        EXPECT_FALSE(contains(r.out, "the server refuses a run")) << r.out;
    }
    configure("/home/anna", "server=no-such-host.invalid\n");
    RunResult named = run({"check"});
    EXPECT_EQ(named.status, 1) << named.out;
    EXPECT_TRUE(contains(named.out, "the name no-such-host.invalid does not resolve: check the setting server")) << named.out;
    EXPECT_FALSE(contains(named.out, "the server refuses a run")) << named.out;
}

// A backup started at a terminal tries a refused login twice within
// seconds; an unattended one keeps its logintries.
TEST_F(Commands, ABackupAtATerminalTriesTwiceWithinSeconds) {
    configure("/home/anna", "logintries=3\nloginspread=2\n");
    stopServer();
    std::string line = "exec /usr/bin/env -i -C " + shellWord(app.string());
    for (const auto& [k, v] : env) line += " " + shellWord(k + "=" + v);
    line += " " + shellWord((app / "bin" / "quelmere.exe").string());
    ToolResult atTerminal = runTool({"script", "-qec", line, "/dev/null"});
    EXPECT_EQ(atTerminal.status, 1) << atTerminal.out;
    EXPECT_TRUE(contains(atTerminal.out, ": try 2 of 2 in ")) << atTerminal.out;
    EXPECT_FALSE(contains(atTerminal.out, ": try 3 of ")) << atTerminal.out;
    EXPECT_TRUE(contains(atTerminal.out, "nothing accepts connections on the ssh port of 127.0.0.1")) << atTerminal.out;
    RunResult unattended = run({});
    EXPECT_EQ(unattended.status, 1) << unattended.out;
    EXPECT_TRUE(contains(unattended.out, ": try 3 of 3 in ")) << unattended.out;
}

// Windows-style roots given with a drive letter land in cygdrive_... and
// come back by the path the administrator knows.
TEST_F(Commands, RestoreFindsAWindowsStyleRootFromTheRecord) {
    writeFile(src / "cygdrive" / "c" / "data" / "x.xlsx", "sheet\n");
    installClient("rootprefix=" + src.string() + "\nroot=c:\\data\ncompress=0\n");
    RunResult b = run({});
    ASSERT_EQ(b.status, 0) << b.out;
    for (const char* path : {"c:\\data\\x.xlsx", "C:\\Data\\x.xlsx", "c:/data/x.xlsx"}) {
        RunResult r = run({"restore", "--overwrite", path, (root / "w").string()});
        ASSERT_EQ(r.status, 0) << path << "\n" << r.out << r.err;
        EXPECT_EQ(readFile(root / "w" / "x.xlsx"), "sheet\n");
        fs::remove(root / "w" / "x.xlsx");
    }
}

TEST_F(Commands, RestoreKeepsOwnersWhenTheSnapshotKeptThem) {
    fs::path f = src / "home" / "anna" / "letters" / "march.txt";
    ASSERT_EQ(::chown(f.c_str(), 4321, 4322), 0);
    fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_symlink("march.txt", src / "home" / "anna" / "letters" / "link");
    // A Linux client: the program where a package puts it (a self-contained
    // install is a Windows client, which keeps no owners).
    writeFile(fakes / "ssh", "#!/bin/sh\nexec /usr/bin/ssh -F " + sshConfig.string() + " \"$@\"\n",
              fs::perms::owner_all);
    const std::string conf = (root / "client.conf").string();
    for (const char* owners : {"1", "0"}) {
        writeFile(conf, serverLines() + "rootprefix=" + src.string() + "\nroot=/home/anna\nowners=" + owners + "\n");
        ASSERT_EQ(runPlain({"-c", conf}, root).status, 0);
        fs::path dest = root / (std::string("o") + owners);
        RunResult r = runPlain({"restore", "-c", conf, "/home/anna/letters", dest.string()}, root);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        struct stat st {};
        ASSERT_EQ(::stat((dest / "letters" / "march.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid == 4321 && st.st_gid == 4322, owners[0] == '1') << owners;
        EXPECT_TRUE(fs::is_symlink(dest / "letters" / "link")) << owners;
    }
}

TEST_F(Commands, CheckPassesAGoodConfigurationAndWritesNothing) {
    configure("/home/anna /etc");
    fs::create_directories(backup);
    const auto before = treeState(home);
    RunResult r = run({"check"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "server: free: ")) << r.out;
    EXPECT_TRUE(contains(r.out, "server: a run of pc1 may start")) << r.out;
    EXPECT_TRUE(contains(r.out, "root /home/anna is kept in home_anna/ of each snapshot")) << r.out;
    EXPECT_TRUE(contains(r.out, "root /etc is kept in etc/ of each snapshot")) << r.out;
    EXPECT_EQ(treeState(home), before);
    EXPECT_FALSE(fs::exists(backup / "pc1"));
}

// Each broken configuration fails the check, with every one of its problems.
TEST_F(Commands, CheckReportsEveryProblemOfABrokenConfiguration) {
    struct Case {
        const char* name;
        std::string conf;
        std::vector<std::string> args;
        std::vector<std::string> reported;
    };
    const Case cases[] = {
        {"settings", "root=/home/anna\ncompress=0\nrootprefix=" + src.string() +
                         "\nbwlimt=100\nbwlimit=fast\nextraargs=--dry-run\n",
         {},
         {"etc/quelmere.conf:", "unknown key \"bwlimt\" has no effect", "refusing bwlimit \"fast\"",
          "refusing --dry-run in extraargs", "check: 3 problems"}},
        {"roots", "root=/home/anna /no/such\ncompress=0\nrootprefix=" + src.string() + "\n",
         {},
         {"the root /no/such cannot be read: ", "check: 1 problems"}},
        {"another client", "root=/home/anna\ncompress=0\nclient=pc2\nrootprefix=" + src.string() + "\n",
         {},
         {"the server refuses a run of pc2: ", "dunfeld_check for the client 'pc2'", "check: 1 problems"}},
    };
    fake("Mail");
    for (const auto& c : cases) {
        installClient(c.conf + "notifyerr=err@example.org\n");
        std::vector<std::string> args = {"check"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = run(args);
        EXPECT_EQ(r.status, 1) << c.name << "\n" << r.out;
        for (const auto& text : c.reported)
            EXPECT_TRUE(contains(r.out, text)) << c.name << ": " << text << "\n" << r.out;
    }
    EXPECT_TRUE(calls("Mail").empty());  // a check answers on the terminal
}

// A server whose disk is too full for a run says so, and the lock of a
// running backup shows; the check takes no lock and changes nothing.
TEST_F(Commands, CheckReportsWhatTheServerSaysAgainstARun) {
    configure("/home/anna");
    fs::create_directories(backup / "pc1");
    writeFile(backup / "pc1" / "lock", "tag=daily\nstarted=2026-12-14_02-30-05\nfrom=pc1\n");
    const std::string conf = readFile(backup / "dunfeld.conf");
    writeFile(backup / "dunfeld.conf", conf + "minfree=100\n");
    ASSERT_EQ(runTool({"chown", "-R", user + ":", backup.string()}).status, 0);
    const auto before = treeState(backup);
    RunResult r = run({"check"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(contains(r.out, "server: lock: a run holds it (tag daily, started 2026-12-14_02-30-05 from pc1)"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "the server refuses a run of pc1: ")) << r.out;
    EXPECT_TRUE(contains(r.out, "less than minfree=100 %")) << r.out;
    EXPECT_EQ(treeState(backup), before);
}

TEST_F(Commands, CheckAgainstAnOlderServerSaysItWasNotAsked) {
    configure("/home/anna");
    fs::create_directories(backup);
    // The gate of an older server knows no such step.
    fs::remove(root / "sbin" / "dunfeld_check");
    fs::remove(root / "sbin" / "dunfeld_gate");
    writeFile(root / "sbin" / "dunfeld_gate",
              "#!/bin/bash\n"
              "case $SSH_ORIGINAL_COMMAND in *dunfeld_check*)\n"
              "    echo 'dunfeld_gate: refused: not a step of the backup run' >&2; exit 1 ;;\n"
              "esac\n"
              "exec -a \"$0\" \"${0%/*}/dunfeld\" \"$@\"\n",
              fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    RunResult r = run({"check"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "the server does not know the check step (not found)")) << r.out;
}

// A pattern with a blank: in extraargs it falls apart, which the check
// finds; in exclude it is one pattern, for the backup and verify alike. A
// root with a blank but no quotes is refused.
TEST_F(Commands, ExcludesWithBlanksHaveAKeyOfTheirOwn) {
    writeFile(src / "srv" / "site" / "Temp Files" / "cache.bin", "cached\n");
    writeFile(src / "srv" / "site" / "index.html", "<p>site</p>\n");
    configure("/srv/site", "extraargs=--exclude=\"Temp Files\"\n");
    RunResult split = run({"check"});
    EXPECT_EQ(split.status, 1) << split.out;
    EXPECT_TRUE(contains(split.out, "rsync does not take the arguments of the root /srv/site: exit code ")) << split.out;
    EXPECT_TRUE(contains(split.out, "Files\"")) << split.out;

    configure("/srv/site/Temp Files");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"check"}, std::vector<std::string>{}}) {
        RunResult r = run(args);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(contains(r.out, "refusing the root Files: it is not given from / or from a drive")) << r.out;
    }
    EXPECT_FALSE(fs::exists(backup / "pc1" / "latest"));

    configure("/srv/site", "exclude=Temp Files\nexclude=*.tmp\n");
    RunResult check = run({"check"});
    EXPECT_EQ(check.status, 0) << check.out;
    ASSERT_EQ(run({}).status, 0);
    const fs::path snap = fs::canonical(backup / "pc1" / "latest") / "srv_site";
    EXPECT_TRUE(fs::exists(snap / "index.html"));
    EXPECT_FALSE(fs::exists(snap / "Temp Files"));
    RunResult verify = run({"verify"});
    EXPECT_EQ(verify.status, 0) << verify.out;
    EXPECT_TRUE(contains(verify.out, ": 0 differ, 0 missing, ")) << verify.out;
}

// Bit rot in the snapshot (a byte changed, same size and time) and a file
// lost from it fail the verify; a file the user changed since does not.
TEST_F(Commands, VerifyCatchesAChangedByteAndALostFileInTheSnapshot) {
    fake("Mail");
    configure("/home/anna", "notifyok=ok@example.org\nnotifyerr=err@example.org\n");
    ASSERT_EQ(run({}).status, 0);
    writeFile(src / "home" / "anna" / "letters" / "april.txt", "changed since, longer\n");
    RunResult good = run({"verify"});
    EXPECT_EQ(good.status, 0) << good.out << good.err;
    EXPECT_TRUE(contains(good.out, ": 0 differ, 0 missing, 1 changed since")) << good.out;
    ASSERT_EQ(calls("Mail").size(), 2u);  // the backup's, then the verify's
    EXPECT_EQ(calls("Mail")[1].argv,
              (std::vector<std::string>{"-s", "Quelmere Verify successful: pc1", "--", "ok@example.org"}));

    const fs::path snap = fs::canonical(backup / "pc1" / "lastgood") / "home_anna";
    const fs::path rotten = snap / "letters" / "march.txt";
    const auto mtime = fs::last_write_time(rotten);
    writeFile(rotten, "dear anne\n");
    fs::last_write_time(rotten, mtime);
    fs::remove(snap / "notes.txt");
    const auto before = treeState(src);
    RunResult bad = run({"verify", "lastgood"});
    EXPECT_EQ(bad.status, 1) << bad.out;
    EXPECT_TRUE(contains(bad.out, "content differs though size and time agree: /home/anna: letters/march.txt"))
        << bad.out;
    EXPECT_TRUE(contains(bad.out, "missing from the snapshot: /home/anna: notes.txt")) << bad.out;
    EXPECT_FALSE(contains(bad.out, "april.txt")) << bad.out;
    EXPECT_EQ(treeState(src), before);  // nothing written on the client either
    EXPECT_EQ(readFile(rotten), "dear anne\n");
    ASSERT_EQ(calls("Mail").size(), 3u);
    EXPECT_EQ(calls("Mail")[2].argv,
              (std::vector<std::string>{"-s", "Quelmere Verify failed: pc1", "--", "err@example.org"}));
    EXPECT_TRUE(contains(calls("Mail")[2].stdinText, "missing from the snapshot: /home/anna: notes.txt"));

    // Every path falls in the slice of some day: a sample of all takes them all.
    RunResult sampled = run({"verify", "--sample", "100"});
    EXPECT_EQ(sampled.status, 1);
    RunResult slice = run({"verify", "--sample", "1"});
    EXPECT_TRUE(contains(slice.out, "(1 % sample)")) << slice.out;
    EXPECT_FALSE(contains(slice.out, "cannot list")) << slice.out;
}

// What changed after the snapshot began is no damage, also when it kept an
// old time (same size, time set back; copied in with its time).
TEST_F(Commands, VerifyTellsChangesSinceFromDamage) {
    fake("Mail");
    const fs::path letters = src / "home" / "anna" / "letters";
    age({letters / "march.txt", letters / "april.txt"}, 2);
    configure("/home/anna", "notifyerr=err@example.org\n");
    ASSERT_EQ(run({}).status, 0);
    // The snapshot began an hour ago: whatever the clock did during the run.
    const fs::path record = fs::canonical(backup / "pc1" / "lastgood") / "run.record";
    std::string text = readFile(record);
    const size_t at = text.find("started=");
    ASSERT_NE(at, std::string::npos) << text;
    const std::time_t hourAgo = std::time(nullptr) - 3600;
    char iso[32];
    std::strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&hourAgo));
    text.replace(at + 8, text.find('\n', at) - at - 8, iso);
    writeFile(record, text);

    const auto kept = fs::last_write_time(letters / "march.txt");
    writeFile(letters / "march.txt", "dear ANNA\n");  // same size, its old time put back
    fs::last_write_time(letters / "march.txt", kept);
    fs::copy_file(letters / "april.txt", letters / "april-copy.txt", fs::copy_options::none);
    fs::last_write_time(letters / "april-copy.txt", fs::last_write_time(letters / "april.txt"));
    writeFile(src / "home" / "anna" / "new.txt", "made since\n");
    RunResult r = run({"verify"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, ": 0 differ, 0 missing, 3 changed since")) << r.out;
    EXPECT_TRUE(calls("Mail").empty());
}

// Damage that verify found does not go on into the next snapshot: the next
// run sends those files again, by checksum, and forgets them once it is
// complete. The damaged snapshot stays as it was.
TEST_F(Commands, TheRunAfterAVerifyThatFoundDamageSendsTheFilesAgain) {
    configure("/home/anna");
    ASSERT_EQ(run({}).status, 0);
    const fs::path first = fs::canonical(backup / "pc1" / "lastgood");
    const fs::path rotten = first / "home_anna" / "letters" / "march.txt";
    const auto mtime = fs::last_write_time(rotten);
    writeFile(rotten, "dear anne\n");
    fs::last_write_time(rotten, mtime);
    RunResult found = run({"verify"});
    EXPECT_EQ(found.status, 1) << found.out;
    EXPECT_TRUE(contains(found.out, "the next backup sends the 1 damaged files again, compared by checksum")) << found.out;
    ASSERT_TRUE(fs::exists(app / "damaged.pc1.list"));

    RunResult next = run({});
    ASSERT_EQ(next.status, 0) << next.out;
    EXPECT_TRUE(contains(next.out, "sending again the 1 files of /home/anna that verify found damaged")) << next.out;
    const fs::path second = fs::canonical(backup / "pc1" / "latest");
    ASSERT_NE(first, second);
    EXPECT_EQ(readFile(second / "home_anna" / "letters" / "march.txt"), "dear anna\n");
    EXPECT_FALSE(fs::equivalent(second / "home_anna" / "letters" / "march.txt", rotten));
    EXPECT_TRUE(fs::equivalent(second / "home_anna" / "notes.txt", first / "home_anna" / "notes.txt"));
    EXPECT_EQ(readFile(rotten), "dear anne\n");
    EXPECT_TRUE(contains(readIndexFile(second / "fileindex:home_anna"), "f=" + (src / "home/anna/letters/march.txt").string().substr(1)))
        << readIndexFile(second / "fileindex:home_anna");
    EXPECT_FALSE(fs::exists(app / "damaged.pc1.list"));
    RunResult again = run({"verify"});
    EXPECT_EQ(again.status, 0) << again.out;
    RunResult quiet = run({});
    EXPECT_FALSE(contains(quiet.out, "sending again")) << quiet.out;
}

// verify looks at the files the backup looked at: with an exclude given
// as two words, and on a whole drive with its built-in excludes.
TEST_F(Commands, VerifyTakesTheBackupsFilters) {
    writeFile(src / "home" / "anna" / "disk.iso", "an image\n");
    configure("/home/anna", "extraargs=--exclude *.iso\n");
    ASSERT_EQ(run({}).status, 0);
    const fs::path snap = fs::canonical(backup / "pc1" / "lastgood") / "home_anna";
    ASSERT_FALSE(fs::exists(snap / "disk.iso"));
    const fs::path rotten = snap / "letters" / "march.txt";
    const auto mtime = fs::last_write_time(rotten);
    writeFile(rotten, "dear anne\n");
    fs::last_write_time(rotten, mtime);
    RunResult bad = run({"verify"});
    EXPECT_EQ(bad.status, 1) << bad.out;
    EXPECT_TRUE(contains(bad.out, "content differs though size and time agree: /home/anna: letters/march.txt"))
        << bad.out;
    EXPECT_FALSE(contains(bad.out, "disk.iso")) << bad.out;

    const fs::path drive = src / "cygdrive" / "c";
    writeFile(drive / "data" / "x.xlsx", "sheet\n");
    writeFile(drive / "pagefile.sys", "paging\n");
    writeFile(drive / "System Volume Information" / "tracking.log", "restore points\n");
    configure("c:");
    ASSERT_EQ(run({}).status, 0);
    ASSERT_FALSE(fs::exists(fs::canonical(backup / "pc1" / "lastgood") / "cygdrive_c" / "pagefile.sys"));
    RunResult whole = run({"verify"});
    EXPECT_EQ(whole.status, 0) << whole.out;
    EXPECT_TRUE(contains(whole.out, ": 0 differ, 0 missing, ")) << whole.out;
}

// Which snapshots hold a name or a path, newest first, from their indexes,
// through the confined key and one login for the whole command.
TEST_F(Commands, FindNamesTheSnapshotsThatHoldAPath) {
    configure("/home/anna /etc");
    ASSERT_EQ(run({}).status, 0);
    writeFile(src / "home" / "anna" / "letters" / "may.txt", "new\n");
    fs::remove(src / "home" / "anna" / "letters" / "march.txt");
    ASSERT_EQ(run({}).status, 0);
    const std::vector<std::string> names = snapshotNames();
    ASSERT_EQ(names.size(), 2u);
    const auto before = treeState(backup);

    RunResult march = run({"find", "march.txt"});
    ASSERT_EQ(march.status, 0) << march.out << march.err;
    EXPECT_TRUE(contains(march.out, "\n" + names[1] + "  ")) << march.out;
    EXPECT_TRUE(contains(march.out, "  /home/anna/letters/march.txt\n")) << march.out;
    EXPECT_FALSE(contains(march.out, names[0] + "  ")) << march.out;
    EXPECT_TRUE(contains(march.out, "find march.txt: 1 items in 1 of 2 snapshots")) << march.out;

    RunResult letters = run({"find", "/home/anna/letters/*.txt"});
    ASSERT_EQ(letters.status, 0) << letters.out;
    const size_t newer = letters.out.find(names[0] + "  "), older = letters.out.find(names[1] + "  ");
    ASSERT_NE(newer, std::string::npos) << letters.out;
    ASSERT_NE(older, std::string::npos) << letters.out;
    EXPECT_LT(newer, older) << "newest first\n" << letters.out;
    EXPECT_TRUE(contains(letters.out, ": 4 items in 2 of 2 snapshots")) << letters.out;

    RunResult only = run({"find", "*.txt", "latest"});
    ASSERT_EQ(only.status, 0) << only.out;
    EXPECT_TRUE(contains(only.out, "latest  ")) << only.out;
    EXPECT_FALSE(contains(only.out, "march.txt")) << only.out;
    RunResult none = run({"find", "nothing-like-this*"});
    EXPECT_EQ(none.status, 1) << none.out;
    EXPECT_TRUE(contains(none.out, ": 0 items in 0 of 2 snapshots")) << none.out;
    EXPECT_EQ(treeState(backup), before);
    // One login for each of the two runs and the four commands: the shared one.
    EXPECT_EQ(countOf(stopServer(), "Accepted publickey for " + user + " "), 6u);
}

TEST_F(Commands, DiffNamesWhatWasAddedRemovedAndChangedBetweenTwoRuns) {
    configure("/home/anna /etc");
    // A hard-linked pair that stays as it is: each index names the partner rsync met first.
    writeFile(src / "home" / "anna" / "pair-a", "pair\n");
    fs::create_hard_link(src / "home" / "anna" / "pair-a", src / "home" / "anna" / "pair-b");
    ASSERT_EQ(run({}).status, 0);
    writeFile(src / "home" / "anna" / "letters" / "may.txt", "new\n");
    fs::remove(src / "home" / "anna" / "notes.txt");
    writeFile(src / "etc" / "hosts", "127.0.0.1 localhost pc1\n");
    ASSERT_EQ(run({}).status, 0);
    const std::vector<std::string> names = snapshotNames();
    ASSERT_EQ(names.size(), 2u);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"diff", names[1], names[0]}, std::vector<std::string>{"diff", "previous", "latest"}}) {
        RunResult r = run(args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, "\nadded    /home/anna/letters/may.txt\n")) << r.out;
        EXPECT_TRUE(contains(r.out, "\nremoved  /home/anna/notes.txt\n")) << r.out;
        EXPECT_TRUE(contains(r.out, "\nchanged  /etc/hosts\n")) << r.out;
        EXPECT_FALSE(contains(r.out, "march.txt")) << r.out;
        EXPECT_FALSE(contains(r.out, "pair-")) << r.out;
        EXPECT_TRUE(contains(r.out, ": 1 added, 1 removed, ")) << r.out;
    }
    // The runs keep their indexes compressed; an older run's plain ones read
    // the same beside them, and so does find.
    const fs::path older = backup / "pc1" / "snapshots" / names[1];
    for (const char* index : {"fileindex:home_anna", "fileindex:etc"}) {
        const std::string packed = readFile(backup / "pc1" / "snapshots" / names[0] / index);
        ASSERT_EQ(packed.substr(0, 2), "\x1f\x8b") << index;
        ToolResult plain = runTool({"gzip", "-dc", (older / index).string()});
        ASSERT_EQ(plain.status, 0) << plain.err;
        ASSERT_TRUE(contains(plain.out, ":f=")) << plain.out;
        fs::remove(older / index);
        writeFile(older / index, plain.out);
    }
    RunResult mixed = run({"diff", names[1], names[0]});
    ASSERT_EQ(mixed.status, 0) << mixed.out << mixed.err;
    EXPECT_TRUE(contains(mixed.out, "\nadded    /home/anna/letters/may.txt\n")) << mixed.out;
    EXPECT_TRUE(contains(mixed.out, "\nremoved  /home/anna/notes.txt\n")) << mixed.out;
    EXPECT_TRUE(contains(mixed.out, ": 1 added, 1 removed, 1 changed")) << mixed.out;
    RunResult found = run({"find", "notes.txt"});
    ASSERT_EQ(found.status, 0) << found.out << found.err;
    EXPECT_TRUE(contains(found.out, names[1] + "  ")) << found.out;
}

}  // namespace
}  // namespace e2e
