// A restore that changes nothing that exists: what rsync's lines say came
// back, the rules that leave existing files out, and the move from the
// staging directory into the destination.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/platform.h"
#include "run/restorestage.h"

namespace {

namespace fs = std::filesystem;

// ">f", "cL" and "hf" lines count as files (april, link, twin, notes makes 4). A "cd" line counts
// as a directory, while ".d", a directory already there, does not. Each "<name> exists" line
// counts as left and records the name, and all other lines are ignored.
TEST(RestoreOutput, CountsWhatCameBackAndWhatWasLeft) {
    std::vector<std::string> existing;
    const RestoreCounts c = readRestoreOutput(
        {
            "cd+++++++++ letters/",
            ">f+++++++++ letters/april.txt",
            "letters/march.txt exists",
            "cL+++++++++ letters/link -> april.txt",
            "hf+++++++++ letters/twin => letters/april.txt",
            ".d..t...... ./",                   // a directory there already: nothing came back
            ">f.st...... notes.txt",            // replaced (--overwrite)
            "name with blanks exists",
            "created directory /tmp/r",
            "sent 10 bytes  received 20 bytes",
        },
        &existing);
    EXPECT_EQ(c.files, 4);
    EXPECT_EQ(c.dirs, 1);
    EXPECT_EQ(c.left, 2);
    EXPECT_TRUE(c.any());
    EXPECT_EQ(existing, (std::vector<std::string>{"letters/march.txt", "name with blanks"}));
    // any() looks only at files and directories, so a lone "exists" line leaves it false. A null
    // list for the names is accepted.
    EXPECT_FALSE(readRestoreOutput({"march.txt exists"}, nullptr).any());
}

// A rule starts with "- /", drops a trailing slash and puts a backslash before '[' and '*'.
// rsync's "\#ooo" octal escapes are decoded: \#303\#274 become two UTF-8 bytes, a control
// character becomes '?', and a plain backslash stays.
TEST(RestoreOutput, RulesLeaveOutExactlyOneName) {
    const std::pair<const char*, const char*> cases[] = {
        {"letters/march.txt", "- /letters/march.txt"},
        {"report[1].pdf", "- /report\\[1].pdf"},
        {"dir/", "- /dir"},
        {"back\\slash", "- /back\\slash"},
        {"J\\#303\\#274rgen.txt", "- /J\xc3\xbcrgen.txt"},
        {"two\\#012lines*", "- /two?lines\\*"},
    };
    for (auto [name, rule] : cases) EXPECT_EQ(leaveOutRule(name), rule) << name;
}

// Each test works in a directory named after the run's random seed and the fixture's own address,
// so runs and tests do not share one. SetUp creates it, and TearDown removes it with everything
// inside.
class Merge : public ::testing::Test {
protected:
    fs::path dir = fs::temp_directory_path() / ("merge-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                               "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override { fs::remove_all(dir); }
    void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    std::string read(const fs::path& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

// Without overwrite, whatever is missing is moved in and existing files stay. A staged directory
// whose name is a file in the destination is left, together with everything under it, so left is
// 3. The second pass replaces only kept.txt.
TEST_F(Merge, MovesWhatIsMissingAndLeavesWhatIsThere) {
    const fs::path staged = dir / "staged", dest = dir / "dest";
    write(staged / "a.txt", "new a");
    write(staged / "kept.txt", "snapshot");
    write(staged / "sub" / "b.txt", "new b");
    write(staged / "newdir" / "c.txt", "new c");
    write(staged / "newdir" / "deeper" / "d.txt", "new d");
    write(staged / "clash" / "e.txt", "a directory here");
    write(dest / "kept.txt", "mine");
    write(dest / "sub" / "other.txt", "mine");
    write(dest / "clash", "a file there");
    const RestoreCounts c = mergeInto(staged.string(), dest.string(), false);
    EXPECT_EQ(c.files, 4);  // a, b, c, d
    EXPECT_EQ(c.dirs, 2);   // newdir, newdir/deeper
    EXPECT_EQ(c.left, 3);   // kept.txt, clash and its e.txt
    EXPECT_EQ(read(dest / "a.txt"), "new a");
    EXPECT_EQ(read(dest / "kept.txt"), "mine");
    EXPECT_EQ(read(dest / "sub" / "b.txt"), "new b");
    EXPECT_EQ(read(dest / "newdir" / "deeper" / "d.txt"), "new d");
    EXPECT_EQ(read(dest / "clash"), "a file there");

    write(staged / "kept.txt", "snapshot");
    const RestoreCounts replaced = mergeInto(staged.string(), dest.string(), true);
    EXPECT_EQ(replaced.files, 1);
    EXPECT_EQ(read(dest / "kept.txt"), "snapshot");
    EXPECT_EQ(read(dest / "clash"), "a file there");  // a file never takes a directory's place
}

#ifndef _WIN32
// A link in the destination is never gone through.
TEST_F(Merge, NeverFollowsALinkInTheDestination) {
    const fs::path staged = dir / "staged", dest = dir / "dest", elsewhere = dir / "elsewhere";
    write(staged / "sub" / "b.txt", "new b");
    fs::create_directories(elsewhere);
    fs::create_directories(dest);
    fs::create_directory_symlink(elsewhere, dest / "sub");
    const RestoreCounts c = mergeInto(staged.string(), dest.string(), false);
    EXPECT_EQ(c.left, 2);
    EXPECT_TRUE(fs::is_empty(elsewhere));
}
#endif

// Each call creates a fresh directory under the given parent with the ".quelmere-restore-" prefix.
// When the parent does not exist it returns an empty string instead of creating the parent.
TEST_F(Merge, AStagingDirectoryOfItsOwn) {
    const std::string a = makeStagingDir(dir.string()), b = makeStagingDir(dir.string());
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    EXPECT_NE(a, b);
    EXPECT_TRUE(fs::path(a).filename().string().starts_with(".quelmere-restore-"));
    EXPECT_EQ(makeStagingDir((dir / "missing" / "deeper").string()), "");
}

}  // namespace
