// The file index as runs keep it now (gzip) and as older runs left it
// (plain): read back line for line as a stream, and compared in one pass
// when rsync listed both in its order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "run/indexdiff.h"
#include "unit/posix_only.h"
#include "unit/seam_dir.h"
#include "util/gzipfile.h"

namespace {

class IndexFile : public SeamDirTest {
protected:
    void writeGzip(const std::string& path, const std::vector<std::string>& pieces) {
        gzipfile::Writer w;
        std::string err;
        ASSERT_TRUE(w.open(path, platform::Access::Private, &err)) << err;
        for (const auto& p : pieces) ASSERT_TRUE(w.write(p));
        ASSERT_TRUE(w.close(&err)) << err;
    }
    std::vector<std::string> lines(const std::string& path, std::string* err) {
        std::vector<std::string> got;
        if (!gzipfile::readLines(path, [&](std::string_view l) { got.emplace_back(l); }, err)) got.push_back("(failed)");
        return got;
    }
    static std::string indexLine(const std::string& path, const char* size = "5", const char* chg = ">f+++++++++") {
        return std::string("chg=") + chg + ":perms=rw-r--r--:group=0:user=0:mtime=2026/12/14-02:30:05:size=" + size +
               ":lm=:f=" + path + "\n";
    }
};

TEST_F(IndexFile, GzipAndPlainReadBackTheSameLines) {
    const std::string longLine(200000, 'x');  // longer than a buffer, packed and unpacked
    std::vector<std::string> many;
    for (int i = 0; i < 50000; ++i) many.push_back("line " + std::to_string(i) + "\n");
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"empty", {}},
        {"last line without a line feed", {"a\n", "b"}},
        {"a line written in pieces", {"a", "b\n", "\n", "c\n"}},
        {"long lines", {longLine, "\n", longLine, "\ny\n"}},
        {"many lines", many},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text;
        for (const auto& p : c.pieces) text += p;
        std::vector<std::string> want;
        for (size_t from = 0; from < text.size();) {
            size_t nl = std::min(text.find('\n', from), text.size());
            want.push_back(text.substr(from, nl - from));
            from = nl + 1;
        }
        write(at("plain"), text);
        writeGzip(at("packed"), c.pieces);
        std::string err;
        EXPECT_EQ(lines(at("plain"), &err), want) << err;
        EXPECT_EQ(lines(at("packed"), &err), want) << err;
        EXPECT_EQ(read(at("packed")).substr(0, 2), "\x1f\x8b");
    }
}

TEST_F(IndexFile, ManyIndexLinesPackToFarLessThanAFifth) {
    std::vector<std::string> pieces;
    size_t plain = 0;
    for (int i = 0; i < 20000; ++i) {
        pieces.push_back(indexLine("home/anna/photos/2026/IMG_" + std::to_string(10000 + i) + ".jpg"));
        plain += pieces.back().size();
    }
    writeGzip(at("packed"), pieces);
    EXPECT_LT(read(at("packed")).size() * 5, plain);
}

// A gzip file cut short or damaged is no index: reading it fails and says so,
// where a plain one would quietly lose its last lines.
TEST_F(IndexFile, ACutOrDamagedGzipFileFails) {
    std::vector<std::string> pieces;
    for (int i = 0; i < 5000; ++i) pieces.push_back(indexLine("f" + std::to_string(i)));
    writeGzip(at("packed"), pieces);
    const std::string whole = read(at("packed"));
    std::string damaged = whole;
    damaged[whole.size() / 2] ^= 0x55;
    for (const auto& [what, text] : {std::pair<std::string, std::string>{"cut", whole.substr(0, whole.size() - 9)},
                                     {"damaged", damaged}}) {
        SCOPED_TRACE(what);
        write(at("bad"), text);
        std::string err;
        EXPECT_EQ(lines(at("bad"), &err).back(), "(failed)");
        EXPECT_NE(err.find("bad"), std::string::npos) << err;
    }
    // Two members one after the other read as one file, as gzip has it.
    write(at("two"), whole + whole);
    std::string err;
    EXPECT_EQ(lines(at("two"), &err).size(), 10000u) << err;
}

// The order the streaming comparison relies on, against real rsync listing
// a tree with the names that sort differently byte by byte and per directory.
TEST_F(IndexFile, RsyncOrderIsTheOrderRsyncLists) {
    POSIX_ONLY("runs the system's rsync");
    const std::string src = at("src");
    for (const char* f : {"a.txt", "a/z", "a/b/c", "a-x/1", "a.b/q", "b/c/d", "b0", "a b", "Z/1", "\xc3\xa9", "ab", "a0",
                          "a/b0", "a/b/.hidden", "A", "a/b-c/x"}) {
        const std::string path = src + "/" + f;
        ASSERT_TRUE(platform::makeDirs(path.substr(0, path.rfind('/')), nullptr));
        write(path, "x\n");
    }
    ASSERT_EQ(std::system(("mkdir -p " + src + "/empty && rsync -r --out-format='%n' " + src + "/ " + at("dst") +
                           "/ > " + at("listed"))
                              .c_str()),
              0);
    std::string err;
    std::vector<std::string> listed = lines(at("listed"), &err);
    ASSERT_GT(listed.size(), 20u) << err;
    for (auto& l : listed)
        if (l == "./") l = ".";
    for (size_t i = 1; i < listed.size(); ++i)
        EXPECT_LT(rsyncOrder(listed[i - 1], listed[i]), 0) << listed[i - 1] << " before " << listed[i];
    std::vector<std::string> shuffled(listed.rbegin(), listed.rend());
    std::sort(shuffled.begin(), shuffled.end(), [](const auto& a, const auto& b) { return rsyncOrder(a, b) < 0; });
    EXPECT_EQ(shuffled, listed);
}

// One pass over an old plain index and a new gzip one; indexes that are not
// in rsync's order (a hard-linked file listed late) give the same answer.
TEST_F(IndexFile, DiffRootComparesPlainAndGzipInEitherOrder) {
    const std::vector<std::string> older = {indexLine("home/anna/", "4096", "cd+++++++++"), indexLine("home/anna/gone.txt"),
                                            indexLine("home/anna/same.txt"), indexLine("home/anna/x/", "4096", "cd+++++++++"),
                                            indexLine("home/anna/x/grown.txt")};
    const std::vector<std::string> newer = {indexLine("home/anna/", "4096", "cd+++++++++"), indexLine("home/anna/new.txt"),
                                            indexLine("home/anna/same.txt"), indexLine("home/anna/x/", "4096", "cd+++++++++"),
                                            indexLine("home/anna/x/grown.txt", "9"), indexLine("home/anna/x/y/", "4096", "cd+++++++++")};
    std::string text;
    for (const auto& l : older) text += l;
    write(at("old-plain"), text);
    writeGzip(at("new-gzip"), newer);
    writeGzip(at("new-unordered"), {newer[0], newer[2], newer[1], newer[3], newer[5], newer[4]});
    for (const char* newerFile : {"new-gzip", "new-unordered"}) {
        SCOPED_TRACE(newerFile);
        DiffList added(at("added")), removed(at("removed")), changed(at("changed"));
        std::string err;
        for (DiffList* l : {&added, &removed, &changed}) ASSERT_TRUE(l->open(&err)) << err;
        ASSERT_TRUE(diffRoot("home_anna", at("old-plain"), "home/anna/", at(newerFile), "home/anna/",
                             {added, removed, changed}, &err))
            << err;
        auto all = [&](DiffList& l) {
            std::vector<std::string> got;
            EXPECT_TRUE(l.forEach([&](const std::string& p) { got.push_back(p); }, &err)) << err;
            return got;
        };
        EXPECT_EQ(all(added), (std::vector<std::string>{"home_anna/new.txt", "home_anna/x/y/"}));
        EXPECT_EQ(all(removed), (std::vector<std::string>{"home_anna/gone.txt"}));
        EXPECT_EQ(all(changed), (std::vector<std::string>{"home_anna/x/grown.txt"}));
    }
    // A root that only one snapshot has: all of it added (or removed).
    DiffList added(at("added")), removed(at("removed")), changed(at("changed"));
    std::string err;
    for (DiffList* l : {&added, &removed, &changed}) ASSERT_TRUE(l->open(&err)) << err;
    ASSERT_TRUE(diffRoot("home_anna", "", "", at("new-gzip"), "home/anna/", {added, removed, changed}, &err)) << err;
    EXPECT_EQ(added.count(), 6);
    EXPECT_EQ(removed.count() + changed.count(), 0);
}

}  // namespace
