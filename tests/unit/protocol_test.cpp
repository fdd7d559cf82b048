// What client, server and report all speak: each name and format written
// once, and read back as it was written.
#include <gtest/gtest.h>

#include "protocol/layout.h"
#include "protocol/names.h"
#include "protocol/record.h"
#include "protocol/steps.h"

namespace {

// The leading slash is dropped and each further '/' or ':' becomes '_', while blanks, dots and
// UTF-8 bytes stay, so "/a:b" becomes "a_b" and "/" alone becomes ":root". Each result must also
// pass isRootDirName and, with the index prefix added, isTopName.
TEST(Protocol, RootsTakeOneDirectoryEachAtTheSnapshotsTop) {
    const std::pair<std::string, std::string> cases[] = {
        {"/", ":root"},
        {"/home/anna", "home_anna"},
        {"/cygdrive/c/data", "cygdrive_c_data"},
        {"/j\xc3\xbcrgen", "j\xc3\xbcrgen"},
        {"/srv/www/Temp Files", "srv_www_Temp Files"},
        {"/a:b", "a_b"},
        {"/.config", ".config"},
    };
    for (const auto& [path, dir] : cases) {
        EXPECT_EQ(proto::rootDirOf(path), dir) << path;
        EXPECT_TRUE(proto::isRootDirName(dir)) << dir;
        EXPECT_TRUE(proto::isTopName(proto::indexName(dir))) << dir;
    }
    // Two long roots that differ only at their ends stay apart, and fit a
    // file name with the index's prefix.
    std::string a = proto::rootDirOf("/" + std::string(300, 'x') + "a");
    // A root of 302 characters cannot stay whole inside a name of at most 255 bytes. rootDirOf
    // must therefore shorten it yet still tell apart two roots that differ only in their last
    // character, and the limit is checked after indexName's prefix is added.
    std::string b = proto::rootDirOf("/" + std::string(300, 'x') + "b");
    EXPECT_NE(a, b);
    EXPECT_LE(proto::indexName(a).size(), 255u);
}

// Accepted at the top: root directory names, ":root", ":dumps", "fileindex:" followed by a valid
// root name, and the run's fixed files. Refused: empty and dot names, slashes, line breaks, other
// colon names, a bare or nested "fileindex:", and the temporary ".run.record:new".
TEST(Protocol, OnlyRootsTheirIndexesAndTheRunsOwnFilesStandAtTheTop) {
    const std::pair<const char*, bool> cases[] = {
        {"home_anna", true}, {":root", true}, {":dumps", true}, {"fileindex:home_anna", true},
        {"fileindex::root", true}, {"completed-without-errors", true}, {"rsync.stat", true}, {"run.record", true},
        {"", false}, {".", false}, {"..", false}, {":other", false}, {"a/b", false}, {"fileindex:", false},
        {"fileindex:.", false}, {"fileindex:..", false}, {".run.record:new", false}, {"a\nb", false},
        {"fileindex:fileindex:x", false},
    };
    for (const auto& [name, ok] : cases) EXPECT_EQ(proto::isTopName(name), ok) << name;
    // rsync.stat may stand at the top but is not a root directory, so the two checks disagree on
    // the run's own files.
    EXPECT_FALSE(proto::isRootDirName("rsync.stat"));
}

// Client names allow ASCII letters, digits, '-', '_' and '.', but not a leading '.' or '-', a
// trailing '.', or "..". Tags refuse a leading dot, blanks, slashes, backslashes, angle brackets,
// a lone '-', non-ASCII, and a length of 65.
TEST(Protocol, ClientNamesAndTags) {
    for (const char* good : {"pc1", "PC-1", "a_b", "a.b.c", "1", "x-y.example"})
        EXPECT_TRUE(proto::isClientName(good)) << good;
    for (const char* bad : {"", ".", "..", "a..b", ".a", "a.", "-a", "a/b", "a b", "a\n", "\xc3\xa4", "a*"})
        EXPECT_FALSE(proto::isClientName(bad)) << bad;
    for (const char* good : {"daily", "weekly.2", "a_b-c", "X"}) EXPECT_TRUE(proto::isTag(good)) << good;
    for (const char* bad : {"", ".hidden", "x y", "<i>", "a\\b", "a/b", "-", "\xc3\xa4"})
        EXPECT_FALSE(proto::isTag(bad)) << bad;
    EXPECT_FALSE(proto::isTag(std::string(65, 'a')));
}

// A name built from stamp, sequence and tag must parse back to the same three parts. Parsing
// refuses a missing or empty tag, a tag with a blank, a "_x" in place of the sequence, a blank in
// the stamp, a missing stamp and a doubled dot.
TEST(Protocol, SnapshotNamesReadBackAsWritten) {
    for (int seq : {1, 2, 17}) {
        std::string name = proto::snapshotName("2026-12-14_02-30-05", seq, "daily.x");
        proto::SnapshotName n;
        ASSERT_TRUE(proto::parseSnapshotName(name, &n)) << name;
        EXPECT_EQ(n.stamp, "2026-12-14_02-30-05");
        EXPECT_EQ(n.seq, seq);
        EXPECT_EQ(n.tag, "daily.x");
    }
    proto::SnapshotName n;
    for (const char* bad : {"2026-12-14_02-30-05", "2026-12-14_02-30-05.", "2026-12-14_02-30-05.x y",
                            "2026-12-14_02-30-05_x.daily", "2026-12-14 02-30-05.daily", "x.daily",
                            "2026-12-14_02-30-05..daily"})
        EXPECT_FALSE(proto::parseSnapshotName(bad, &n)) << bad;
    // stampOf and stampSeconds must invert each other from the epoch on. The expectation below
    // pins 951782400 to midnight on the leap day of 2000.
    for (std::int64_t t : {0LL, 951782400LL, 1797206399LL, 4102444800LL}) {
        auto back = proto::stampSeconds(proto::stampOf(t));
        ASSERT_TRUE(back) << t;
        EXPECT_EQ(*back, t);
    }
    EXPECT_EQ(proto::stampOf(951782400), "2000-02-29_00-00-00");
}

// Each field recordFields writes must pass recordFieldProblem, where an empty string means no
// problem. Joined one per line, the fields parse back with "complete" as the result and the roots
// in their order.
TEST(Protocol, RecordsReadBackAsWrittenAndPassTheServersCheck) {
    proto::RunRecord r;
    r.client = "pc1";
    r.tag = "daily";
    r.version = "0.1.0";
    r.complete = true;
    r.roots = {{":root", "/"}, {"j\xc3\xbcrgen", "/j\xc3\xbcrgen"}, {"srv_x", "/srv/x\ty"}};
    r.files = 12;
    auto fields = proto::recordFields(r);
    for (const auto& f : fields) EXPECT_EQ(proto::recordFieldProblem(f), "") << f;
    std::string text;
    for (const auto& f : fields) text += f + "\n";
    proto::RecordRead back = proto::parseRecordText(text);
    EXPECT_EQ(back.field("result"), "complete");
    EXPECT_EQ(back.field("files"), "12");
    ASSERT_EQ(back.roots.size(), 3u);
    EXPECT_EQ(back.roots[1], (std::pair<std::string, std::string>{"j\xc3\xbcrgen", "/j\xc3\xbcrgen"}));
    // The tab inside the root path is read back as '?'.
    EXPECT_EQ(back.roots[2].second, "/srv/x?y");  // a field is one line

    // Refused: an uppercase or empty key, a line without '=', a line break or escape byte in the
    // value, and a value of 9000 characters. A root must be a relative "dir/..." whose directory
    // is a root name, so "/b", "x" and "rsync.stat/x" all fail.
    const std::pair<std::string, bool> cases[] = {
        {"Key=v", false}, {"=v", false}, {"k", false},
        {"k=a\nb", false}, {"k=a\x1b[2J", false}, {"root=a/b", true}, {"root=/b", false}, {"root=x", false},
        {"root=rsync.stat/x", false}, {"k=" + std::string(9000, 'x'), false}, {"busywaits=3", true},
    };
    for (const auto& [field, ok] : cases) EXPECT_EQ(proto::recordFieldProblem(field).empty(), ok) << field;
}

// The argument with a blank is single-quoted, and the program's full server path comes first with
// "&& echo OK" appended. stepNamed maps each step's program name back to its step and gives
// nothing for an unknown name.
TEST(Protocol, StepCommandsAndTheProgramsOfTheServer) {
    EXPECT_EQ(proto::stepCommand(proto::Step::Record, {"pc1", "b k", "root=x/y"}),
              "/usr/sbin/dunfeld_record pc1 'b k' root=x/y && echo OK");
    for (const auto& s : proto::kSteps) EXPECT_EQ(proto::stepNamed(proto::stepProgram(s.step)), s.step);
    EXPECT_FALSE(proto::stepNamed("dunfeld_gate"));
    EXPECT_EQ(proto::serverProgramNames().size(), 9u);
}

}  // namespace
