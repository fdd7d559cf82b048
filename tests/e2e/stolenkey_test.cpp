// What a stolen client key can do to the history, through the gate and the
// real sshd, on both back ends: neither alter a finished snapshot's files
// nor wipe the snapshots the retention policy protects.
#include <algorithm>
#include <chrono>

#include "e2e/snapshots_fixture.h"

namespace e2e {
namespace {

class StolenKey : public Snapshots {
protected:
    std::string dir;  // the root's directory below current/ and the snapshots

    void SetUp() override {
        Snapshots::SetUp();
        dir = lnprefix(data);
    }

    // Kind, mode, owner, size, time, content and extended attributes of every
    // entry of every finished snapshot (not ctime or the link count: a new
    // link changes those).
    std::string history(const std::set<std::string>& names) {
        std::vector<std::string> argv = {"sh", "-c",
                                         "cd \"$0\" && find \"$@\" -exec stat -c '%n %f %u %g %s %Y' {} + && "
                                         "find \"$@\" -type f -exec md5sum {} + && getfattr -R -P -d -m - \"$@\"",
                                         (clientDir() / "snapshots").string()};
        argv.insert(argv.end(), names.begin(), names.end());
        ToolResult r = runTool(argv);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    std::set<std::string> finished() { return topOf(clientDir() / "snapshots"); }

    void send(const std::vector<std::string>& args) {
        std::vector<std::string> all = args;
        all.push_back(data.string() + "/");
        all.push_back(user + "@127.0.0.1:backup/pc1/current/" + dir + "/");
        ToolResult t = rsyncToServer(all);
        EXPECT_EQ(t.status, 0) << t.err;
    }

    // Two real backups, then the two-pass trick and its relatives in one
    // run, and in a run that goes on in an unfinished current/.
    void metadataTricks() {
        writeFile(data / "f", std::string(5000, 'f'));
        writeFile(data / "sub" / "g", "g\n");
        fs::create_symlink("f", data / "l");
        fs::permissions(data / "f", fs::perms(0644));
        ASSERT_NO_FATAL_FAILURE(backupOk());
        ASSERT_NO_FATAL_FAILURE(backupOk());
        std::string first = fs::read_symlink(clientDir() / "previous").string();
        const auto two = finished();
        const std::string before = history(two);
        ASSERT_TRUE(contains(before, "/sub/g ")) << before;

        ASSERT_NO_FATAL_FAILURE(prepareByHand());
        send({"-rlt", "-p", "--link-dest=../../latest/" + dir + "/"});
        send({"-rlt", "--size-only", "-p", "--chmod=F000"});
        send({"-rl", "--size-only", "-p", "--chmod=F755", "-X"});
        send({"-rlt", "--size-only", "-p", "--chmod=u+s", "-og", "--numeric-ids", "-M--fake-super"});
        ASSERT_EQ(runTool({"touch", "-h", "-d", "2001-01-01", (data / "f").string(), (data / "l").string()}).status, 0);
        send({"-rlt", "--size-only"});
        ASSERT_NO_FATAL_FAILURE(finishByHand(true));
        EXPECT_EQ(history(two), before) << "one run";

        // Linked to an older snapshot than the references, then released.
        const auto three = finished();
        const std::string middle = history(three);
        ASSERT_NO_FATAL_FAILURE(prepareByHand());
        send({"-rl", "-p", "--link-dest=../../" + first + "/" + dir + "/"});
        ASSERT_TRUE(contains(onServer("/usr/sbin/dunfeld_release pc1 backup && echo OK").out, "OK"));
        ASSERT_NO_FATAL_FAILURE(prepareByHand());
        send({"-rl", "--size-only", "-p", "--chmod=F000"});
        ASSERT_NO_FATAL_FAILURE(finishByHand(true));
        EXPECT_EQ(history(three), middle) << "a run that went on";

        // rsync's own in-place writes are refused.
        for (const char* option : {"--inplace", "--append", "--append-verify"}) {
            ToolResult r = rsyncToServer({"-rl", option, data.string() + "/", user + "@127.0.0.1:backup/pc1/current/x/"});
            EXPECT_NE(r.status, 0) << option;
        }
    }

    // Nightly snapshots of the last 60 days on the server's clock, the
    // retention the server applies itself, then seven empty complete runs.
    // A calendar lets go at most what a single run today would: the oldest
    // day, week and month its day pushed out of the counts.
    void sevenEmptyRuns(const std::string& conf, size_t mayGo) {
        const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
        for (int back = 60; back >= 1; --back) {
            std::chrono::year_month_day d{today - std::chrono::days{back}};
            char name[64];
            std::snprintf(name, sizeof name, "%04d-%02u-%02u_02-30-00.daily", int(d.year()), unsigned(d.month()),
                          unsigned(d.day()));
            writeFile(clientDir() / "snapshots" / name / dir / "f", "real data\n");
            writeFile(clientDir() / "snapshots" / name / "completed-without-errors", "");
            for (const char* ref : {"latest", "previous", "lastgood"}) {
                fs::remove(clientDir() / ref);
                fs::create_directory_symlink(std::string("snapshots/") + name, clientDir() / ref);
            }
        }
        ASSERT_EQ(runTool({"chown", "-R", user + ":", clientDir().string()}).status, 0);
        writeFile(backup / "dunfeld.conf", conf, fs::perms(0644));
        ToolResult pruned = asUser("/usr/sbin/dunfeld_prune backup");
        ASSERT_EQ(pruned.status, 0) << pruned.err;
        std::set<std::string> before = topOf(clientDir() / "snapshots");
        ASSERT_GE(before.size(), 1u);

        fs::create_directories(root / "empty");
        for (int i = 0; i < 7; ++i) {
            ASSERT_NO_FATAL_FAILURE(prepareByHand());
            ToolResult t = rsyncToServer({"-rlt", "--delete", (root / "empty").string() + "/",
                                          user + "@127.0.0.1:backup/pc1/current/" + dir + "/"});
            ASSERT_EQ(t.status, 0) << t.err;
            ASSERT_NO_FATAL_FAILURE(finishByHand(true));
        }
        std::set<std::string> after = topOf(clientDir() / "snapshots");
        size_t gone = 0;
        for (const auto& name : before) gone += !after.contains(name);
        EXPECT_LE(gone, mayGo);
        // The last six days' snapshots are younger than minage.
        EXPECT_TRUE(std::includes(after.begin(), after.end(), std::prev(before.end(), std::min<size_t>(6, before.size())),
                                  before.end()));
        EXPECT_TRUE(fs::exists(clientDir() / "lastgood" / "completed-without-errors"));
    }
};

TEST_F(StolenKey, CannotAlterAFinishedSnapshotWithHardLinks) {
    ASSERT_NO_FATAL_FAILURE(confine());
    EXPECT_TRUE(contains(fsWarning, "back end: hard-linked directories")) << fsWarning;
    metadataTricks();
}

TEST_F(StolenKey, CannotAlterAFinishedSnapshotWithSubvolumes) {
    ASSERT_NO_FATAL_FAILURE(mountBtrfs());
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(confine());
    EXPECT_TRUE(contains(fsWarning, "back end: btrfs subvolumes")) << fsWarning;
    metadataTricks();
}

TEST_F(StolenKey, SevenEmptyRunsKeepWhatTheCalendarProtects) {
    ASSERT_NO_FATAL_FAILURE(confine());
    sevenEmptyRuns("retain=7d 4w 12m\n", 3);
}

TEST_F(StolenKey, SevenEmptyRunsRemoveNothingWhenOnlyTheTimerPrunes) {
    ASSERT_NO_FATAL_FAILURE(mountBtrfs());
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(confine());
    sevenEmptyRuns("keep=1\nminage=0\nprune=timer\n", 0);
    EXPECT_EQ(topOf(clientDir() / "snapshots").size(), 8u) << "the empty runs are snapshots too";
}

}  // namespace
}  // namespace e2e
