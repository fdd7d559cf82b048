// The server gate on its own: the command line a client asks for, and what
// the gate would start for it. bubblewrap (and so the rsync in it), ssh and
// the steps are recording stand-ins here; the gate itself is the real one,
// run in a small server layout of two clients.
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "e2e/sshd_fixture.h"
#include "platform/platform.h"

namespace e2e {
namespace {

// One program the gate ran, as recorded; the table in LetsThroughExactlyTheStepsOfTheClientsBackup
// compares these field by field.
struct Started {
    std::string program;  // empty: the gate started nothing
    // The recorded arguments; for a program run inside bubblewrap, only the words after its name.
    std::vector<std::string> argv;
    std::string cwd;  // relative to the login directory
};

// Builds a login directory with two clients, pc1 and pc2, where every gate run acts for pc1 and
// pc2's files must stay out of its reach, plus a bin directory holding the real gate beside
// recording copies of the three step scripts.
class Gate : public Sandbox {
protected:
    fs::path srv;  // the login directory
    fs::path bin;  // the gate with stand-ins for the scripts beside it

    // In pc1, latest, previous and lastgood all name S1, the file "a b" tests quoting, and lock
    // carries a tag; pc2 holds a secret that nothing started for pc1 may read.
    void SetUp() override {
        Sandbox::SetUp();
        srv = root / "srv";
        bin = root / "bin";
        fs::path pc1 = srv / "backup" / "pc1", pc2 = srv / "backup" / "pc2";
        writeFile(pc1 / "current" / "data" / "f", "new\n");
        writeFile(pc1 / "snapshots" / "S1" / "data" / "f", "old\n");
        writeFile(pc1 / "snapshots" / "S1" / "data" / "a b", "blank\n");
        writeFile(pc1 / "lock", "tag=daily\n");
        // Links the client sent in earlier transfers, pointing at another client.
        fs::create_directory_symlink("../../../../pc2", pc1 / "snapshots" / "S1" / "data" / "evil");
        // From current/, two levels up is backup/, so planted also resolves to backup/pc2.
        fs::create_directory_symlink("../../pc2", pc1 / "current" / "planted");
        for (const char* ref : {"latest", "previous", "lastgood"}) fs::create_directory_symlink("snapshots/S1", pc1 / ref);
        writeFile(pc2 / "snapshots" / "T1" / "data" / "secret", "pc2's\n");
        fs::create_directories(pc2 / "current");
        fs::create_directory_symlink("snapshots/T1", pc2 / "latest");
        // A file of the account outside every client's area, which the sandbox must never expose
        // and no command may overwrite.
        writeFile(srv / ".ssh" / "authorized_keys", "ssh-ed25519 AAAA key\n");

        fs::create_directories(bin);
        fs::copy_file(SERVER_DIR "/dunfeld", bin / "dunfeld");
        // The gate is invoked through the name dunfeld_gate, which is a link to the copied
        // program.
        fs::create_symlink("dunfeld", bin / "dunfeld_gate");
        for (const char* s : {"dunfeld_prepare", "dunfeld_finished", "dunfeld_release"}) {
            fs::copy_file(FAKE_RECORDER, bin / s);
            // Each step script gets OK as the contents of its .out file under fakes.
            writeFile(fakes / (std::string(s) + ".out"), "OK\n");
        }
        for (const char* p : {"bwrap", "rsync", "ssh"}) fake(p);
        // Every recorded program also runs this script, which saves its working directory as
        // calls/<name>.<n>.cwd so started() can report where it ran.
        for (const char* p : {"bwrap", "rsync", "ssh", "dunfeld_prepare", "dunfeld_finished", "dunfeld_release"})
            writeFile(fakes / (std::string(p) + ".sh"), "pwd > \"$dir/calls/$name.$n.cwd\"\n");
    }

    // Runs the gate for pc1 (pulling from 127.0.0.1 unless `pull` is false)
    // as sshd would for `command`; no command at all when `command` is null.
    ToolResult gate(const char* command, bool pull = true, const std::vector<std::string>& more = {}) {
        // Clearing the recordings first makes started() and calls() show only this run.
        fs::remove_all(fakes / "calls");
        std::vector<std::string> argv = {"env", "-i", "-C", srv.string(), "PATH=" + env["PATH"],
                                         "FAKE_DIR=" + fakes.string()};
        // Leaving the variable unset is what a login without a command looks like.
        if (command) argv.push_back(std::string("SSH_ORIGINAL_COMMAND=") + command);
        argv.insert(argv.end(), {(bin / "dunfeld_gate").string(), "pc1"});
        // -f names the one host this client may pull from, and the pull steps need it.
        if (pull) argv.insert(argv.end(), {"-f", "127.0.0.1"});
        // Extra gate options such as -d go after the client and the pull host.
        argv.insert(argv.end(), more.begin(), more.end());
        return runTool(argv);
    }

    // What the last gate run started besides the system log; a program in
    // the sandbox as what runs there.
    std::vector<Started> started() const {
        std::vector<Started> all;
        for (const char* p : {"bwrap", "rsync", "ssh", "dunfeld_prepare", "dunfeld_finished", "dunfeld_release"}) {
            for (const auto& c : calls(p)) {
                std::string cwd = readFile(fakes / "calls" / (std::string(p) + ".1.cwd"));
                if (!cwd.empty()) cwd = fs::relative(cwd.substr(0, cwd.size() - 1), srv).string();
                Started s{p, c.argv, cwd};
                // bubblewrap's own options end at "--", and the next word is the program it runs,
                // so that word and the words after it replace the bwrap entry; a bwrap call
                // without "--" fails the test and is skipped.
                if (s.program == "bwrap") {
                    auto inside = std::find(s.argv.begin(), s.argv.end(), "--");
                    EXPECT_NE(inside, s.argv.end());
                    if (inside == s.argv.end()) continue;
                    s.program = *++inside;
                    s.argv.assign(inside + 1, s.argv.end());  // the stand-ins record the arguments only
                }
                all.push_back(s);
            }
        }
        return all;
    }
    // The sandbox of the last gate run: bubblewrap's options.
    std::vector<std::string> sandbox() const {
        auto c = calls("bwrap");
        if (c.empty()) return {};
        auto end = std::find(c[0].argv.begin(), c[0].argv.end(), "--");
        return {c[0].argv.begin(), end};
    }

    // The tree under the login directory, compared before and after to prove a command changed
    // nothing.
    std::map<std::string, std::string> state() const { return treeState(srv); }
};

// The command line a client's rsync asks the server to run when receiving a backup, and on the
// next line when sending a file back; both end in a space so paths can be appended.
const std::string kRecv = "rsync --server -vlHtrze.iLsfxCIvu --log-format=%i%I --timeout=36000 --delete ";
const std::string kSend = "rsync --server --sender -logDtpre.iLsfxCIvu ";
// Splits only on whitespace with no quote handling, so arguments that contain a blank, like "a b",
// must be written out by hand.
std::vector<std::string> words(const std::string& s) {
    std::vector<std::string> w;
    std::istringstream in(s);
    for (std::string x; in >> x;) w.push_back(x);
    return w;
}

// Every case is accepted with exit status 0 and starts at most one program, with exactly the
// arguments and working directory shown.
TEST_F(Gate, LetsThroughExactlyTheStepsOfTheClientsBackup) {
    // The absolute spelling of the destination, which must give the same result as the relative
    // one.
    const std::string abs = srv.string() + "/backup/pc1/current/data/";
    // All three references resolve to S1, so the gate passes just the first of them.
    const std::string links = "--link-dest ../../latest/data/ --link-dest ../../previous/data/ --link-dest ../../lastgood/data/ ";
    const std::string latest = "--link-dest ../../latest/data/ ";
    auto recv = [&](const std::string& rest) { return words(kRecv + rest); };
    struct Case {
        // The command line as a client would send it in SSH_ORIGINAL_COMMAND.
        std::string command;
        // An empty program means nothing may start; for ssh and the steps the gate adds "--"
        // before the host and turns the backup directory into the form the steps expect.
        Started want;
        // What the gate itself must print; only the steps' && echo OK produce output.
        std::string out;
    } cases[] = {
        {"true", {}, ""},
        // The three references name one snapshot here: rsync gets it once.
        {kRecv + links + ". backup/pc1/current/data/", {"rsync", recv(latest + ". ."), "backup/pc1/current/data"}, ""},
        {kRecv + links + ". " + abs, {"rsync", recv(latest + ". ."), "backup/pc1/current/data"}, ""},
        // A reference that does not exist is left out.
        {kRecv + "--link-dest ../../latest/new/ . backup/pc1/current/new/",
         {"rsync", recv(". ./new/"), "backup/pc1/current"}, ""},
        // The root "/" with owners kept through extra arguments, into :root/.
        {"rsync --server -vlHogtpre.iLsfxCIvu --log-format=%i%I --timeout=36000 --bwlimit=100 --delete --numeric-ids "
         "--link-dest ../../latest/:root/ --fake-super . backup/pc1/current/:root/",
         {"rsync",
          words("rsync --server -vlHogtpre.iLsfxCIvu --log-format=%i%I --timeout=36000 --bwlimit=100 --delete "
                "--numeric-ids --fake-super . ./:root/"),
          "backup/pc1/current"},
         ""},
        {"rsync --server -ze.LsfxCIvu . backup/pc1/current/fileindex:data",
         {"rsync", words("rsync --server -ze.LsfxCIvu . ./fileindex:data"), "backup/pc1/current"}, ""},
        {"rsync --server -ze.LsfxCIvu . backup/pc1/current/data/backupfileindex",
         {"rsync", words("rsync --server -ze.LsfxCIvu . ./backupfileindex"), "backup/pc1/current/data"}, ""},
        {kSend + ". backup/pc1/latest/data/f",
         {"rsync", words(kSend + ". " + srv.string() + "/backup/pc1/latest/data/f"), ""}, ""},
        {kSend + ". backup/pc1/snapshots/S1/data/a\\ b",
         {"rsync", {"rsync", "--server", "--sender", "-logDtpre.iLsfxCIvu", ".",
                    srv.string() + "/backup/pc1/snapshots/S1/data/a b"}, ""}, ""},
        {"/usr/sbin/dunfeld_prepare daily pc1 backup && echo OK", {"dunfeld_prepare", {"daily", "pc1", "backup"}, "."},
         "OK\n"},
        {"/usr/sbin/dunfeld_prepare 'daily' 'pc1' '" + srv.string() + "/backup/' && echo OK",
         {"dunfeld_prepare", {"daily", "pc1", "backup"}, "."}, "OK\n"},
        {"/usr/sbin/dunfeld_finished pc1 backup && echo OK", {"dunfeld_finished", {"pc1", "backup"}, "."}, "OK\n"},
        {"/usr/sbin/dunfeld_release pc1 backup && echo OK", {"dunfeld_release", {"pc1", "backup"}, "."}, "OK\n"},
        {"ssh -o StrictHostKeyChecking=accept-new -o BatchMode=yes qm@127.0.0.1 true",
         {"ssh", words("-o StrictHostKeyChecking=accept-new -o BatchMode=yes -- qm@127.0.0.1 true"), "."}, ""},
        {"ssh -o StrictHostKeyChecking=accept-new -o BatchMode=yes -o ConnectTimeout=60 -o ServerAliveInterval=30 "
         "-o ServerAliveCountMax=4 qm@127.0.0.1 true",
         {"ssh",
          words("-o StrictHostKeyChecking=accept-new -o BatchMode=yes -o ConnectTimeout=60 -o ServerAliveInterval=30 "
                "-o ServerAliveCountMax=4 -- qm@127.0.0.1 true"),
          "."},
         ""},
        {"rsync -rliitvz -H --link-dest=../../latest/x/ --bwlimit=0 --timeout=36000 "
         "--out-format=chg=%i:perms=%B:f=%f --delete --exclude=/tmp/* -pog --numeric-ids -M--fake-super "
         "qm@127.0.0.1:/data/x/ backup/pc1/current/x/",
         {"rsync",
          words("rsync -rliitvz -H --bwlimit=0 --timeout=36000 "
                "--out-format=chg=%i:perms=%B:f=%f --delete --exclude=/tmp/* -pog --numeric-ids -M--fake-super -- "
                "qm@127.0.0.1:/data/x/ ./x/"),
          "backup/pc1/current"},
         ""},
    };
    // The cases show how a destination becomes a working directory: data/ exists, so rsync runs
    // inside it with "."; new/ does not, so rsync runs in current with ./new/.
    for (const auto& c : cases) {
        ToolResult r = gate(c.command.c_str());
        EXPECT_EQ(r.status, 0) << c.command << "\n" << r.err;
        EXPECT_EQ(r.out, c.out) << c.command;
        std::vector<Started> got = started();
        if (c.want.program.empty()) {
            EXPECT_TRUE(got.empty()) << c.command;
            continue;
        }
        ASSERT_EQ(got.size(), 1u) << c.command;
        EXPECT_EQ(got[0].program, c.want.program) << c.command;
        std::vector<std::string> argv = c.want.argv;
        // The expected lines are written with rsync's name in front, but the recording holds only
        // the arguments.
        if (c.want.program == "rsync") argv.erase(argv.begin());  // the stand-in records the arguments only
        EXPECT_EQ(got[0].argv, argv) << c.command;
        // An empty expected cwd stands for the login directory; the sender cases leave it empty
        // because their path is made absolute.
        EXPECT_EQ(got[0].cwd, c.want.cwd.empty() ? "." : c.want.cwd) << c.command;
        // An accepted command logs nothing to the system log; only refusals do.
        EXPECT_TRUE(calls("logger").empty()) << c.command;
    }
}

// The gate writes the marker and the byte count itself, so started() stays empty for both.
TEST_F(Gate, DoesTheMarkerAndTheByteCountItselfInsideTheClientsArea) {
    ToolResult r = gate("touch backup/pc1/current/completed-without-errors");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_regular_file(srv / "backup" / "pc1" / "current" / "completed-without-errors"));
    // Older clients name the file alone, newer ones in their own directory.
    for (const char* where : {"rsync.stat", "backup/pc1/rsync.stat", "'backup/pc1/rsync.stat'"}) {
        r = gate(("echo 'sent 1234 bytes' > " + std::string(where)).c_str());
        EXPECT_EQ(r.status, 0) << where << r.err;
        EXPECT_EQ(readFile(srv / "backup" / "pc1" / "rsync.stat"), "sent 1234 bytes\n");
        // Removing the file makes each spelling prove on its own that it wrote there.
        fs::remove(srv / "backup" / "pc1" / "rsync.stat");
    }
    EXPECT_FALSE(fs::exists(srv / "rsync.stat"));
    EXPECT_TRUE(started().empty());

    // A marker linked in from a snapshot: the snapshot's keeps its time.
    fs::path current = srv / "backup" / "pc1" / "current", old = srv / "backup" / "pc1" / "snapshots" / "S1";
    writeFile(old / "completed-without-errors", "");
    // A default-constructed file_time_type gives the snapshot's marker a time that a touch would
    // visibly change.
    fs::last_write_time(old / "completed-without-errors", fs::file_time_type{});
    fs::remove(current / "completed-without-errors");
    // Now current's marker and the snapshot's marker are one file with a link count of two.
    fs::create_hard_link(old / "completed-without-errors", current / "completed-without-errors");
    r = gate("touch backup/pc1/current/completed-without-errors");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fs::last_write_time(old / "completed-without-errors"), fs::file_time_type{});
    // A link count of 1 shows that the gate made current's marker a file of its own instead of
    // touching the shared one.
    EXPECT_EQ(fs::hard_link_count(current / "completed-without-errors"), 1u);
}

// With -d naming another backup directory, only that directory is accepted, and the steps get it
// as an absolute path; pull is off because these commands need no host.
TEST_F(Gate, ABackupDirectoryOfItsOwnIsTheOnlyOne) {
    fs::rename(srv / "backup", srv / "store");
    const std::vector<std::string> store = {"-d", (srv / "store").string()};
    ToolResult r = gate("/usr/sbin/dunfeld_finished pc1 store && echo OK", false, store);
    EXPECT_EQ(r.out, "OK\n") << r.err;
    ASSERT_EQ(started().size(), 1u);
    EXPECT_EQ(started()[0].argv, (std::vector<std::string>{"pc1", (srv / "store").string()}));
    r = gate("rsync --server -ze.LsfxCIvu . store/pc1/current/fileindex:data", false, store);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(started().size(), 1u);
    EXPECT_EQ(started()[0].cwd, "store/pc1/current");
    // Commands that still name backup/ are now refused, even though they would pass by default.
    for (const char* other : {"/usr/sbin/dunfeld_finished pc1 backup && echo OK", "touch backup/pc1/current/completed-without-errors"}) {
        r = gate(other, false, store);
        EXPECT_EQ(r.status, 1) << other;
        EXPECT_TRUE(r.err.starts_with("dunfeld_gate: refused: ")) << r.err;
    }
}

// A transfer holds current/ for its whole life: no step of the client
// moves it away or writes there meanwhile (the steps wait for the lock).
TEST_F(Gate, ATransferHoldsCurrentWhileItRuns) {
    // The script that bwrap runs tries flock -n on current/, which fails at once if current/ is
    // already locked, and records whether it got the lock.
    fs::path current = srv / "backup" / "pc1" / "current";
    writeFile(fakes / "bwrap.sh", "flock -n '" + current.string() + "' true && echo free > \"$dir/held\" || "
                                  "echo held > \"$dir/held\"\n");
    ToolResult r = gate((kRecv + ". backup/pc1/current/data/").c_str());
    EXPECT_EQ(r.status, 0) << r.err;
    // "held" shows that the gate held the lock on current/ for as long as the program in the
    // sandbox ran.
    EXPECT_EQ(readFile(fakes / "held"), "held\n");
    // Each transfer leaves its flag: the run wrote something.
    EXPECT_TRUE(fs::exists(srv / "backup" / "pc1" / ".transferred"));
}

// The rsync a client starts sees of the account's files only the client's
// own directory, read only when it sends.
TEST_F(Gate, TheClientsRsyncRunsInASandboxOfItsOwnDirectory) {
    // The canonical form is compared because that is how the bind options must name the directory.
    const std::string area = fs::canonical(srv / "backup" / "pc1").string();
    struct Case {
        std::string command, bind;
        // Only the pull case reaches a remote host, so only it may keep the network.
        bool net;
    } cases[] = {
        {kRecv + ". backup/pc1/current/data/", "--bind", false},
        {kSend + ". backup/pc1/latest/data/f", "--ro-bind", false},
        {"rsync -rliitvz qm@127.0.0.1:/x/ backup/pc1/current/x/", "--bind", true},
    };
    for (const auto& c : cases) {
        ToolResult r = gate(c.command.c_str());
        ASSERT_EQ(r.status, 0) << c.command << "\n" << r.err;
        std::vector<std::string> box = sandbox();
        std::string text;
        for (const auto& w : box) text += w + " ";
        EXPECT_TRUE(contains(text, " --unshare-all ")) << text;
        EXPECT_EQ(contains(text, " --share-net "), c.net) << text;
        // The client's area is mapped onto the same path, writable for receiving and read-only for
        // sending.
        EXPECT_TRUE(contains(text, " " + c.bind + " " + area + " " + area + " ")) << text;
        // Nothing else of the account: not its home, not the other clients.
        EXPECT_FALSE(contains(text, (srv / ".ssh").string() + " ")) << text;
        // The trailing space makes this match only backup itself: "…/backup/pc1 " contains
        // "…/backup" followed by "/", not by a space.
        EXPECT_FALSE(contains(text, (srv / "backup").string() + " ")) << text;
    }
    // Where the administrator turned it off, rsync runs as it is.
    writeFile(srv / "backup" / "dunfeld.conf", "confine=0\n");
    ToolResult r = gate((kRecv + ". backup/pc1/current/data/").c_str());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(calls("bwrap").empty());
    EXPECT_EQ(calls("rsync").size(), 1u);
}

// Each refused case must leave exit status 1, no stdout, a single-line message beginning with the
// refusal prefix, one log entry, no program started and an unchanged tree.
TEST_F(Gate, RefusesEverythingElseAndChangesNothing) {
    const std::string recvInto = kRecv + ". ";
    struct Case {
        // The message is only a fragment of the full refusal text, found anywhere after the
        // prefix.
        std::string command, message;
    } cases[] = {
        {"", "an empty command"},
        {"sh", "not a step of a backup"},
        {"ls", "not a step of a backup"},
        {"cat /etc/passwd", "not a step of a backup"},
        {"rm -rf backup/pc1/snapshots", "not a step of a backup"},
        {"true; rm -rf backup", "the shell character ;"},
        {"true && rm -rf backup", "not a step of a backup"},
        {"true || rm -rf backup", "the shell character |"},
        {"echo $(rm -rf backup)", "the shell character $"},
        {"echo `rm -rf backup`", "the shell character `"},
        {"true\nrm -rf backup", "a control character or line break"},
        {"true\rrm -rf backup", "a control character or line break"},
        {"true 'rm -rf backup", "an unclosed quote"},
        {"true \"rm\"", "the shell character \""},
        {"true < /etc/passwd", "the shell character <"},
        {"# true", "the shell character #"},
        {"/usr/sbin/dunfeld_prepare daily pc2 backup && echo OK",
         "dunfeld_prepare for the client 'pc2': this key belongs to the client pc1"},
        {"/usr/sbin/dunfeld_finished pc2 backup && echo OK", "dunfeld_finished for the client 'pc2'"},
        {"/usr/sbin/dunfeld_release pc2 backup && echo OK", "dunfeld_release for the client 'pc2'"},
        {"/usr/sbin/dunfeld_finished pc1 backup/pc2 && echo OK", "in the backup directory 'backup/pc2'"},
        {"/usr/sbin/dunfeld_prepare ../x pc1 backup && echo OK", "the tag '../x'"},
        // Tags that would name snapshots no rule reads alike.
        {"/usr/sbin/dunfeld_prepare 'x y' pc1 backup && echo OK", "the tag 'x y'"},
        {"/usr/sbin/dunfeld_prepare '<i>' pc1 backup && echo OK", "the tag '<i>'"},
        {"/usr/sbin/dunfeld_prepare 'a\\b' pc1 backup && echo OK", "the tag 'a\\b'"},
        {"/usr/sbin/dunfeld_prepare .x pc1 backup && echo OK", "the tag '.x'"},
        // The record holds one field a line, and names roots' directories.
        {"/usr/sbin/dunfeld_record pc1 backup root=../x/y && echo OK", "a root field that names no root's directory"},
        {"/usr/sbin/dunfeld_record pc1 backup Key=v && echo OK", "a record field that is not KEY=VALUE"},
        {"/usr/sbin/dunfeld_finished pc1 backup && rm -rf backup", "not a step of a backup"},
        {"/usr/sbin/dunfeld_finished pc1 'backup && rm -rf backup && echo' OK", "not a step of a backup"},
        {"/usr/sbin/dunfeld_finished pc1 backup' && rm -rf backup && echo 'OK", "not a step of a backup"},
        {"/usr/bin/env dunfeld_finished pc1 backup && echo OK", "not a step of the backup run"},
        {"touch backup/pc2/current/completed-without-errors", "touch backup/pc2"},
        {"touch backup/pc1/snapshots/S1/completed-without-errors", "touch backup/pc1/snapshots"},
        {"touch backup/pc1/current/../lock", "touch backup/pc1/current/../lock"},
        {"touch backup/pc1/current/planted/current/completed-without-errors", "touch backup/pc1/current/planted"},
        {"echo 'sent 1 bytes' > .ssh/authorized_keys", "not a step of a backup"},
        {"echo 'ssh-ed25519 AAAA' > rsync.stat", "not a step of a backup"},
        {"echo 'sent 1 bytes' > backup/pc2/rsync.stat", "not a step of a backup"},
        {"echo 'sent 1 bytes' > backup/pc1/current/rsync.stat", "not a step of a backup"},
        {recvInto + "backup/pc1/current/fileindex:.", "the file index backup/pc1/current/fileindex:. names no directory"},
        {recvInto + "backup/pc1/current/fileindex:..", "names no directory"},
        {"rsync -r qm@127.0.0.1:/x/ backup/pc1/current/fileindex:.", "names no directory"},
        {kRecv + "--append . backup/pc1/current/data/", "the rsync option --append"},
        {kRecv + "--append-verify . backup/pc1/current/data/", "the rsync option --append-verify"},
        {recvInto + "backup/pc2/current/", "backup/pc2/current/ is not in pc1/current"},
        {recvInto + "backup/pc1/snapshots/S1/data/", "is not in pc1/current"},
        {recvInto + "backup/pc1/latest/", "is not in pc1/current"},
        {recvInto + "backup/pc1/current/../../pc2/current/", "is not in pc1/current"},
        {recvInto + "backup/pc1/current/planted/current/", "leaves pc1/current through a link"},
        {recvInto + "backup/pc1/current/planted", "the destination planted is a symbolic link"},
        {recvInto + ".ssh/", "is not in pc1/current"},
        {recvInto + "backup/pc1/current/ backup/pc2/current/", "rsync writes to more than one place"},
        {kRecv + "--link-dest ../../../pc2/latest/data/ . backup/pc1/current/data/", "not a snapshot of pc1"},
        {kRecv + "--link-dest /etc . backup/pc1/current/data/", "not a snapshot of pc1"},
        // A single file lands in current/ itself: the link would lead one level higher.
        {kRecv + "--link-dest ../../latest/data/ . backup/pc1/current/fileindex:data", "not a snapshot of pc1"},
        {kRecv + "--link-dest ../../current/ . backup/pc1/current/data/", "not a snapshot of pc1"},
        {kRecv + "--link-dest ../../latest/data/evil/latest/data/ . backup/pc1/current/data/", "not a snapshot of pc1"},
        {kRecv + "--log-file=/tmp/log . backup/pc1/current/data/", "the rsync option --log-file"},
        {kRecv + "--temp-dir=../../pc2/current . backup/pc1/current/data/", "the rsync option --temp-dir"},
        {kRecv + "--backup-dir=../../pc2 . backup/pc1/current/data/", "the rsync option --backup-dir"},
        {kRecv + "--partial-dir=../../pc2 . backup/pc1/current/data/", "the rsync option --partial-dir"},
        {kRecv + "--files-from=/etc/passwd . backup/pc1/current/data/", "the rsync option --files-from"},
        {kRecv + "--remove-source-files . backup/pc1/current/data/", "the rsync option --remove-source-files"},
        {kRecv + "--write-devices . backup/pc1/current/data/", "the rsync option --write-devices"},
        {kRecv + "--copy-dest=../../../pc2/latest/ . backup/pc1/current/data/", "the rsync option --copy-dest"},
        {kRecv + "--compare-dest=../../../pc2/latest/ . backup/pc1/current/data/", "the rsync option --compare-dest"},
        {kRecv + "--inplace . backup/pc1/current/data/", "the rsync option --inplace"},
        {"rsync --server -vlKtre.iLsfxCIvu . backup/pc1/current/data/", "the rsync option -K"},
        {"rsync --server -vlbtre.iLsfxCIvu . backup/pc1/current/data/", "the rsync option -b"},
        // Times set on files a transfer linked from the snapshots.
        {"rsync --server -vlUtre.iLsfxCIvu . backup/pc1/current/data/", "the rsync option -U"},
        {"rsync --server -vlNtre.iLsfxCIvu . backup/pc1/current/data/", "the rsync option -N"},
        {kRecv + "--atimes . backup/pc1/current/data/", "the rsync option --atimes"},
        // Only roots' directories and their file indexes stand at the top of current/.
        {recvInto + "backup/pc1/current/", "a transfer to the top of pc1/current"},
        {"rsync -r qm@127.0.0.1:/ backup/pc1/current/", "a transfer to the top of pc1/current"},
        {recvInto + "backup/pc1/current/rsync.stat", "the destination rsync.stat would stand at the top"},
        {recvInto + "backup/pc1/current/run.record/", "the destination run.record would stand at the top"},
        {recvInto + "backup/pc1/current/completed-without-errors", "would stand at the top"},
        {recvInto + "backup/pc1/current/:run.record:new", "would stand at the top"},
        {recvInto + "backup/pc1/current/fileindex:data/x", "would stand at the top"},
        {"rsync --server --sender -slogDtpre.iLsfxCIvu", "rsync without its paths"},
        {"rsync --server --sender -slogDtpre.iLsfxCIvu . backup/pc1/latest/", "the rsync option -s"},
        {"rsync --server --sender -Llogtpre.iLsfxCIvu . backup/pc1/latest/", "the rsync option -L"},
        {kSend + ". backup/pc2/latest/data/secret", "is not a finished snapshot of pc1"},
        {kSend + ". backup/pc1/current/data/f", "is not a finished snapshot of pc1"},
        {kSend + ". backup/pc1/lock", "is not a finished snapshot of pc1"},
        {kSend + ". backup/pc1/latest/data/evil/latest/data/secret", "is not a finished snapshot of pc1"},
        {kSend + ". backup/pc1/latest/data/evil/", "is not a finished snapshot of pc1"},
        {kSend + ". backup/pc1/latest/../../pc2/latest/", "is not a finished snapshot of pc1"},
        {kSend + ". backup/pc1/latest/*", "wildcards in backup/pc1/latest/*"},
        {kSend + "--remove-source-files . backup/pc1/latest/data/f", "the rsync option --remove-source-files"},
        {kSend + "--link-dest ../x . backup/pc1/latest/", "--link-dest when sending"},
        {"ssh -o StrictHostKeyChecking=accept-new -o BatchMode=yes qm@evil.example true", "ssh is allowed only"},
        {"ssh -o StrictHostKeyChecking=accept-new -o BatchMode=yes -oProxyCommand=sh true", "ssh is allowed only"},
        {"ssh -o StrictHostKeyChecking=accept-new -o BatchMode=yes -o ProxyCommand=sh qm@127.0.0.1 true",
         "not a time limit"},
        {"ssh -o StrictHostKeyChecking=accept-new -o BatchMode=yes -o ConnectTimeout=1;id qm@127.0.0.1 true",
         "shell character"},
        {"ssh 127.0.0.1 rm -rf backup", "not a step of a backup"},
        {"rsync -r qm@evil.example:/etc/ backup/pc1/current/x/", "this client pulls only from 127.0.0.1"},
        {"rsync -r /etc/ backup/pc1/current/x/", "this client pulls only from 127.0.0.1"},
        {"rsync -r qm@127.0.0.1:/x/ backup/pc2/current/", "is not in pc1/current"},
        {"rsync -e sh qm@127.0.0.1:/x/ backup/pc1/current/x/", "the rsync option -e"},
        {"rsync -r --rsync-path=sh qm@127.0.0.1:/x/ backup/pc1/current/x/", "the rsync option --rsync-path"},
        {"rsync -r -M--log-file=/tmp/x qm@127.0.0.1:/x/ backup/pc1/current/x/", "the rsync argument -M--log-file=/tmp/x"},
    };
    // Taken once: a refusal that changed anything would differ from this snapshot at every later
    // case.
    const auto before = state();
    for (const auto& c : cases) {
        ToolResult r = gate(c.command.c_str());
        EXPECT_EQ(r.status, 1) << c.command;
        EXPECT_EQ(r.out, "") << c.command;
        // The first newline must be the last character, so the message is one line; on an empty
        // stderr both sides equal npos, but the starts_with check already fails.
        EXPECT_TRUE(r.err.starts_with("dunfeld_gate: refused: ") && contains(r.err, c.message) &&
                    r.err.find('\n') == r.err.size() - 1)
            << c.command << "\n" << r.err;
        EXPECT_TRUE(started().empty()) << c.command;
        std::vector<Call> logged = calls("logger");
        ASSERT_EQ(logged.size(), 1u) << c.command;
        // The last argument given to logger is the logged message.
        EXPECT_TRUE(contains(logged[0].argv.back(), "refused for client pc1 from local: ")) << logged[0].argv.back();
        EXPECT_EQ(state(), before) << c.command;
    }
    // A login without a command is a shell; the pull steps need -f.
    for (auto [command, pull] : {std::pair<const char*, bool>{nullptr, true},
                                 {"ssh -o StrictHostKeyChecking=accept-new -o BatchMode=yes qm@127.0.0.1 true", false},
                                 {"rsync -r qm@127.0.0.1:/x/ backup/pc1/current/x/", false}}) {
        ToolResult r = gate(command, pull);
        EXPECT_EQ(r.status, 1) << (command ? command : "no command");
        EXPECT_TRUE(r.err.starts_with("dunfeld_gate: refused: ")) << r.err;
        EXPECT_TRUE(started().empty());
    }
    EXPECT_EQ(state(), before);
}

// Random command lines in the shape of the run's steps, from words both
// good and bad, quoted at random and now and then garbled: whatever the gate
// starts writes only below pc1's current/ and reads only pc1's snapshots.
// One sequence of lines from one seed, run in shards side by side: shard k
// takes every kShards-th line from line k on.
constexpr int kShards = 5;
// Each shard runs 100 of the 500 lines.
constexpr int kLines = 500;
// The test parameter is the shard number, from 0 to kShards - 1.
class RandomGate : public Gate, public ::testing::WithParamInterface<int> {};

TEST_P(RandomGate, CommandLinesNeverLeaveTheClientsArea) {
    const int shard = GetParam();
    // A fixed seed makes every shard build the same sequence of lines.
    std::mt19937 pick(20261214);
    // Draws uniformly from 0 to n - 1, so n must be above 0; every caller ensures that.
    auto any = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(pick); };
    // Repeating an entry in the list makes it more likely to be drawn.
    auto one = [&](const std::vector<std::string>& from) { return from[any(from.size())]; };
    // The repeated current and data entries pull random paths toward the accepted shapes.
    const std::vector<std::string> parts = {"current", "current", "current", "data", "data", "new", "latest",
                                            "snapshots", "S1", "planted", "evil", "..", ".", "", "f", "lock", "pc2"};
    // Three chances in five.
    auto good = [&] { return any(5) < 3; };  // most words are right, so that many lines pass
    // Valid paths are tried first; otherwise a reading path is half the time a known link escape,
    // and otherwise random segments follow a base, for example backup/pc1/current/../lock/.
    auto path = [&](bool reading) {
        if (good())
            return reading ? one({"backup/pc1/latest/data/f", "backup/pc1/snapshots/S1/data/", "backup/pc1/lastgood"})
                           : one({"backup/pc1/current/:root/", "backup/pc1/current/data/", "backup/pc1/current/new/",
                                  "backup/pc1/current/fileindex:data", srv.string() + "/backup/pc1/current/data"});
        if (reading && any(2)) return one({"backup/pc1/latest/data/evil/latest/data/", "backup/pc2/latest/data/secret"});
        std::string p = one({"backup/pc1", "backup/pc1", "backup/pc2", "backup", srv.string() + "/backup/pc1", ".ssh"});
        for (size_t n = any(5); n > 0; --n) p += "/" + one(parts);
        return any(2) ? p + "/" : p;
    };
    // A bad reference gets one to five segments, each ending in a slash, for example
    // ../pc2/latest/.
    auto relative = [&] {
        if (good()) return "../../" + one({"latest", "previous", "lastgood", "snapshots/S1"}) + "/data/";
        std::string p;
        for (size_t n = 1 + any(5); n > 0; --n) p += one({"..", "..", "latest", "previous", "pc2", "current", "data",
                                                          "evil", "snapshots", "S1", "."}) + "/";
        return p;
    };
    // The client form starts with pull flags, the server form with receive or send flags, and up
    // to three more options follow: harmless ones when good() holds, otherwise forbidden options
    // or stray flags.
    auto options = [&](bool client) {
        std::vector<std::string> o = {client ? "-rliitvz" : one({"-vlHtrze.iLsfxCIvu", "-logDtpre.iLsfxCIvu"})};
        for (size_t n = any(4); n > 0; --n) {
            switch (good() ? any(2) : 2 + any(2)) {
                // The client form joins the reference with =, while the server form gives it as
                // the next word.
                case 0: o.push_back(client ? "--link-dest=" + relative() : "--link-dest"); if (!client) o.push_back(relative()); break;
                case 1: o.push_back(one({"--delete", "--numeric-ids", "--fake-super", "--timeout=36000", "--bwlimit=5"})); break;
                case 2: o.push_back(one({"--temp-dir=../../pc2", "--log-file=x", "--remove-source-files", "-K", "-L",
                                         "--inplace", "--copy-dest=../../../pc2", "-e", "sh", "--rsync-path=sh"})); break;
                default: o.push_back(one({"-vlKtre.iL", "-s", "--sender", "--server"}));
            }
        }
        return o;
    };
    auto line = [&] {
        std::vector<std::string> w;
        auto add = [&](const std::vector<std::string>& more) { w.insert(w.end(), more.begin(), more.end()); };
        // Of seven outcomes, two give receive lines and one each gives send, pull, step, touch and
        // rsync.stat lines.
        switch (any(7)) {
            case 0: case 1: add({"rsync", "--server"}); add(options(false)); add({".", path(false)}); break;
            case 2: add({"rsync", "--server", "--sender"}); add(options(false)); add({".", path(true)}); break;
            case 3:
                add({"rsync"});
                add(options(true));
                add({good() ? "qm@127.0.0.1:/x/" : one({"qm@evil:/x/", "/etc/", "-oX@127.0.0.1:/x"}), path(false)});
                break;
            case 4:
                add({one({"/usr/sbin/dunfeld_prepare daily", "/usr/sbin/dunfeld_finished", "/usr/sbin/dunfeld_release"}),
                     good() ? "pc1" : one({"pc2", "..", "pc1/../pc2"}), good() ? "backup" : one({"backup/pc2", ".", path(false)}),
                     "&&", "echo", "OK"});
                break;
            case 5: add({"touch", good() ? "backup/pc1/current/completed-without-errors" : path(false) + "completed-without-errors"}); break;
            default: add({"echo", "'sent 5 bytes'", ">", one({"rsync.stat", "rsync.stat", "backup/pc2/rsync.stat", ".ssh/x"})});
        }
        std::string text;
        for (const auto& word : w) {
            std::string shown = word;
            // One word in five without a quote is wrapped in quotes; failing that, one in eight
            // gets a backslash at a random place; the operators are never quoted.
            if (word != "&&" && word != ">" && word.find('\'') == std::string::npos && any(5) == 0) shown = "'" + word + "'";
            else if (any(8) == 0 && !shown.empty()) shown.insert(any(shown.size()), "\\");
            text += (text.empty() ? "" : " ") + shown;
        }
        // One line in six gets a shell character or blank at any position from the start to the
        // end.
        if (any(6) == 0) text.insert(any(text.size() + 1), one({";", "&&", "|", "$(", "`", "\n", "'", ">", "#", " ", "*"}));
        return text;
    };
    // Canonical, so it compares with the weakly_canonical paths below.
    const fs::path area = fs::canonical(srv / "backup" / "pc1");
    // Appending "/" to both sides means the directory itself counts as inside, while a sibling
    // such as current2 does not count as inside current.
    auto inside = [](const fs::path& p, const fs::path& dir) {
        return (p.lexically_normal().string() + "/").starts_with(dir.string() + "/");
    };
    // Drops what the gate may rightly change: everything under current/, the byte count, the lock,
    // the transfer flag, and the timestamp of pc1 itself.
    auto outsideCurrent = [](std::map<std::string, std::string> s) {
        std::erase_if(s, [](const auto& e) {
            // The run's heartbeat and its flag are the server's own.
            return e.first.starts_with("backup/pc1/current") || e.first == "backup/pc1/rsync.stat" ||
                   e.first == "backup/pc1" || e.first == "backup/pc1/lock" || e.first == "backup/pc1/.transferred";
        });
        return s;
    };
    const auto before = outsideCurrent(state());
    int ran = 0;
    // Stops at the first failure, so that one fault does not flood the output.
    for (int i = 0; i < kLines && !HasFailure(); ++i) {
        // Every line is built before the shard check, so every shard draws the same numbers and
        // sees the same sequence.
        const std::string command = line();
        if (i % kShards != shard) continue;
        ToolResult r = gate(command.c_str());
        // Any other status means the gate failed in a way that is neither success nor refusal.
        EXPECT_TRUE(r.status == 0 || r.status == 1) << command << "\n" << r.err;
        for (const auto& s : started()) {
            ++ran;
            const auto& a = s.argv;
            // weakly_canonical resolves the links that exist, so a path through evil ends up in
            // pc2 and fails the check.
            if (s.program == "rsync" && std::find(a.begin(), a.end(), "--sender") != a.end()) {
                for (auto p = std::find(a.begin(), a.end(), ".") + 1; p < a.end(); ++p)
                    EXPECT_TRUE(inside(fs::weakly_canonical(*p), area / "snapshots")) << command << " reads " << *p;
            } else if (s.program == "rsync") {
                // The last argument is the destination, taken relative to the directory rsync ran
                // in.
                fs::path dest = fs::weakly_canonical(srv / s.cwd / a.back());
                EXPECT_TRUE(inside(dest, area / "current")) << command << " writes " << dest;
                // A name without a slash is a directory or a file in its parent.
                std::vector<fs::path> bases = {dest};
                // For a destination like fileindex:data, the references are also checked against
                // its parent.
                if (a.back() != "." && !a.back().ends_with("/")) bases.push_back(dest.parent_path());
                for (size_t k = 0; k < a.size(); ++k) {
                    EXPECT_FALSE(a[k].starts_with("--temp-dir") || a[k] == "-K" || a[k] == "-e") << command;
                    // "--link-dest=" is 12 characters long, so substr(12) leaves only the path;
                    // the separate form takes the next word.
                    std::string link = a[k].starts_with("--link-dest=") ? a[k].substr(12)
                                       : a[k] == "--link-dest" && k + 1 < a.size() ? a[k + 1] : "";
                    if (link.empty()) continue;
                    for (const auto& base : bases) {
                        fs::path to = fs::weakly_canonical((base / link).lexically_normal());
                        EXPECT_TRUE(inside(to, area / "snapshots")) << command << " links " << to;
                    }
                }
            } else if (s.program == "ssh") {
                // Whatever extra options the line carried, the ssh that starts must have exactly
                // these arguments.
                EXPECT_EQ(a, words("-o StrictHostKeyChecking=accept-new -o BatchMode=yes -- qm@127.0.0.1 true")) << command;
            } else {
                // The remaining programs are the steps, which must end with pc1 and backup.
                ASSERT_GE(a.size(), 2u) << command;
                EXPECT_EQ(a[a.size() - 2], "pc1") << command;
                EXPECT_EQ(a.back(), "backup") << command;
            }
        }
        // Files outside current/ must match the snapshot taken before the loop after every line.
        EXPECT_EQ(outsideCurrent(state()), before) << command;
    }
    // Enough lines are let through to exercise the accepted paths too.
    EXPECT_GT(ran, 40 / kShards);
}

// Runs the shards as separate tests, one for each value from 0 to kShards - 1.
INSTANTIATE_TEST_SUITE_P(Shards, RandomGate, ::testing::Range(0, kShards));

}  // namespace
}  // namespace e2e
