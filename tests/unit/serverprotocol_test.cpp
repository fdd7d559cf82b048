// Every text the backup server sees, word for word: servers in the field
// speak exactly these.
#include <gtest/gtest.h>

#include "run/serverprotocol.h"
#include "util/text.h"

namespace {

// Names of letters, digits, '.', '-', '_', '/' and '~' stay bare. Anything else is wrapped in
// single quotes: the empty string becomes '' and an inner quote becomes '\''.
TEST(ShellWord, PlainNamesStayAndEverythingElseIsQuoted) {
    const std::pair<const char*, const char*> cases[] = {
        {"daily", "daily"},
        {"pc-1.example.org", "pc-1.example.org"},
        {"~/backup/x_y", "~/backup/x_y"},
        {"", "''"},
        {"a b", "'a b'"},
        {"pc1; rm -rf ~", "'pc1; rm -rf ~'"},
        {"$(id)", "'$(id)'"},
        {"it's", "'it'\\''s'"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(shellWord(in), out) << in;
}

// The prepare, finish, release and record steps end in "&& echo OK", so OK is printed only when
// the server program exits 0. The marker and count commands run without it. The path with a blank
// is quoted.
TEST(ServerProtocol, StepCommands) {
    const std::pair<std::string, const char*> cases[] = {
        {proto::prepareCommand("daily", "pc1", "backup"), "/usr/sbin/dunfeld_prepare daily pc1 backup && echo OK"},
        {proto::finishCommand("pc1", "/srv/b k"), "/usr/sbin/dunfeld_finished pc1 '/srv/b k' && echo OK"},
        {proto::releaseCommand("pc1", "backup"), "/usr/sbin/dunfeld_release pc1 backup && echo OK"},
        {proto::markerCommand("backup", "pc1"), "touch backup/pc1/current/completed-without-errors"},
        {proto::countCommand(123, "backup", "pc1"), "echo 'sent 123 bytes' > backup/pc1/rsync.stat"},
        {proto::indexName("home_anna"), "fileindex:home_anna"},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(ServerProtocol, SshVectors) {
    const Argv limits = {"-o", "ConnectTimeout=60"};
    // The host key option accept-new and BatchMode come before the limits, and user@host comes
    // last.
    EXPECT_EQ(proto::sshVector("backup", "nas", false, limits),
              (Argv{"ssh", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=accept-new", "-o", "ConnectTimeout=60",
                    "backup@nas"}));
    EXPECT_EQ(proto::sshVector("root", "h", true, {}).back(), "root@h");
    // Index 5 places -A right after the two fixed options, before any limits.
    EXPECT_EQ(proto::sshVector("root", "h", true, {})[5], "-A");
    EXPECT_EQ(proto::hostKeyVector("backup@nas", limits),
              (Argv{"ssh", "-o", "StrictHostKeyChecking=accept-new", "-o", "BatchMode=yes", "-o", "ConnectTimeout=60",
                    "backup@nas", "true"}));
    // There is one --link-dest each for latest, previous and lastgood, under the given prefix and
    // with the same subdirectory.
    EXPECT_EQ(proto::linkDests("../..", "home/"),
              (Argv{"--link-dest=../../latest/home/", "--link-dest=../../previous/home/",
                    "--link-dest=../../lastgood/home/"}));
}

// The run's one login: opened in the background, reached by every step,
// never made anew by a step, closed by the run.
TEST(ServerProtocol, SharedLoginVectors) {
    const Argv limits = {"-o", "ConnectTimeout=60"};
    // The master login adds ControlMaster=yes, its socket path and a persist time in seconds. -N
    // runs no command, so the process only holds the connection.
    EXPECT_EQ(proto::sharedLoginVector("backup", "nas", false, limits, "/tmp/q/ssh", 60),
              (Argv{"ssh", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=accept-new", "-o", "ConnectTimeout=60",
                    "-o", "ControlMaster=yes", "-o", "ControlPath=/tmp/q/ssh", "-o", "ControlPersist=60", "-N",
                    "backup@nas"}));
    // end()[-2] is the slot just before user@host, where -A goes for this vector.
    EXPECT_EQ(proto::sharedLoginVector("root", "h", true, {}, "/s", 5).end()[-2], "-A");
    // Steps name the same socket with ControlMaster=no, so they use the master and never open one
    // of their own.
    EXPECT_EQ(proto::sharedLoginOptions("/tmp/q/ssh"),
              (Argv{"-o", "ControlMaster=no", "-o", "ControlPath=/tmp/q/ssh"}));
    EXPECT_EQ(proto::sharedLoginCheck("backup", "nas", "/s"),
              (Argv{"ssh", "-o", "ControlPath=/s", "-O", "check", "backup@nas"}));
    EXPECT_EQ(proto::sharedLoginExit("backup", "nas", "/s"),
              (Argv{"ssh", "-o", "ControlPath=/s", "-O", "exit", "backup@nas"}));
    EXPECT_STREQ(proto::kBusy, "the server is busy");
}

// Each root is written as name/path, so ":root" with "/" gives ":root//". A field holding a blank
// is quoted whole and the newline in the path becomes '?', which keeps each field one shell word.
// seconds is written as duration.
TEST(ServerProtocol, RecordNamesTheRootsAndKeepsEachFieldOneWord) {
    proto::RunRecord r;
    r.client = "pc1";
    r.tag = "daily";
    r.version = "1.2";
    r.started = "2026-12-14T02:30:05Z";
    r.ended = "2026-12-14T02:31:00Z";
    r.complete = true;
    r.roots = {{"home_anna", "/home/anna"}, {":root", "/"}, {"cygdrive_c_My Data", "c:\\My Data\nx"}};
    r.files = 10;
    r.changed = 2;
    r.bytes = 300;
    r.seconds = 55;
    r.busyWaits = 2;
    EXPECT_EQ(proto::recordCommand(r, "backup"),
              "/usr/sbin/dunfeld_record pc1 backup format=1 client=pc1 tag=daily version=1.2 "
              "started=2026-12-14T02:30:05Z ended=2026-12-14T02:31:00Z result=complete root=home_anna//home/anna "
              "root=:root// 'root=cygdrive_c_My Data/c:\\My Data?x' files=10 changed=2 bytes=300 duration=55 busywaits=2 "
              "&& echo OK");
}

// These are the file names the other commands write beside the roots, so a root's directory must
// never be one of them.
TEST(ServerProtocol, ControlNamesAreNeverARootsDirectory) {
    for (const char* name : {"completed-without-errors", "rsync.stat", "run.record"})
        EXPECT_TRUE(proto::isControlName(name)) << name;
    for (const char* name : {"home", ":root", "fileindex"}) EXPECT_FALSE(proto::isControlName(name)) << name;
}

}  // namespace
