// The commands of day two on the copy-on-write back end: snapshots that are
// read-only subvolumes, read through the gate.
#include <chrono>

#include "e2e/snapshots_fixture.h"
#include "util/text.h"

namespace e2e {
namespace {

// A suite of its own: gtest takes the fixture of this file for another class.
class CowCommands : public Snapshots {};

TEST_F(CowCommands, ReadSubvolumeSnapshotsThroughTheGate) {
    ASSERT_NO_FATAL_FAILURE(mountBtrfs());
    ASSERT_NO_FATAL_FAILURE(confine());
    writeFile(data / "letters" / "march.txt", "dear anna\n");
    writeFile(data / "notes.txt", "notes\n");
    ASSERT_NO_FATAL_FAILURE(backupOk());
    writeFile(data / "letters" / "april.txt", "new\n");
    ASSERT_NO_FATAL_FAILURE(backupOk());
    ASSERT_TRUE(isSubvolume(snapshot("latest")));
    const std::string root = data.string();

    RunResult list = run({"list"});
    ASSERT_EQ(list.status, 0) << list.out << list.err;
    EXPECT_EQ(countOf(list.out, "  daily  complete  "), 2u) << list.out;

    RunResult restore = run({"restore", "previous", root + "/letters", (this->root / "r").string()});
    ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
    EXPECT_EQ(readFile(this->root / "r" / "letters" / "march.txt"), "dear anna\n");
    EXPECT_FALSE(fs::exists(this->root / "r" / "letters" / "april.txt"));

    RunResult diff = run({"diff", "previous", "latest"});
    ASSERT_EQ(diff.status, 0) << diff.out << diff.err;
    EXPECT_TRUE(contains(diff.out, "\nadded    " + root + "/letters/april.txt\n")) << diff.out;

    RunResult verify = run({"verify"});
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    // Made since the snapshot began: no damage.
    writeFile(data / "late.txt", "after the run\n");
    fs::last_write_time(data / "late.txt", fs::file_time_type::clock::now() + std::chrono::hours(24));
    verify = run({"verify", "latest"});
    EXPECT_EQ(verify.status, 0) << verify.out;
    EXPECT_TRUE(contains(verify.out, ": 0 differ, 0 missing, 1 changed since")) << verify.out;
    // There before the snapshot began, and not in it (left out then): damage.
    fs::remove(data / "late.txt");
    writeFile(data / "kept-out.txt", "not in the snapshot\n");
    ASSERT_NO_FATAL_FAILURE(backupOk("exclude=/kept-out.txt\n"));
    installClient("root=" + data.string() + "\ncompress=0\nextraargs=-p\n");
    verify = run({"verify", "latest"});
    EXPECT_EQ(verify.status, 1) << verify.out;
    EXPECT_TRUE(contains(verify.out, "missing from the snapshot: " + root + ": kept-out.txt")) << verify.out;
}

}  // namespace
}  // namespace e2e
