// The files a replica checks by content after a copy: taken from each
// root's file index, whose paths are the client's whole paths, and named
// as they lie in the snapshot.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/dirhandle.h"
#include "server/replicacopy.h"

namespace fs = std::filesystem;

namespace {

std::string indexLine(char kind, const std::string& path) {
    return std::string("chg=") + (kind == 'd' ? ".d         " : ">f+++++++++") +
           ":perms=rw-r--r--:group=0:user=0:mtime=2026/12/01-10:00:00:size=1:lm=:f=" + path + "\n";
}

TEST(ReplicaSample, NamesFilesAsTheSnapshotHoldsThem) {
    const fs::path snap = fs::temp_directory_path() / ("replicasample-" + std::to_string(::getpid()));
    fs::remove_all(snap);
    const struct {
        std::string dir, source;  // the root's directory in the snapshot, and its line for itself
    } roots[] = {{"home_anna", "home/anna/."}, {":root", "."}};
    for (const auto& r : roots) {
        const std::string prefix = r.source.substr(0, r.source.size() - 1);
        std::ofstream index(snap / ("fileindex:" + r.dir), std::ios::binary);
        fs::create_directories(snap / r.dir / "sub");
        index << indexLine('d', r.source) << indexLine('d', prefix + "sub");
        for (int i = 0; i < 400; ++i) {
            const std::string name = "sub/f" + std::to_string(i);
            std::ofstream(snap / r.dir / name) << "x";
            index << indexLine('f', prefix + name);
        }
    }
    std::ofstream(snap / "run.record") << "format=1\n";
    platform::Handle dir;
    ASSERT_TRUE(platform::openDirPath(snap.string(), &dir, nullptr));
    for (std::int64_t day : {0, 1, 2}) {
        int files = 0;
        for (const auto& path : server::checkSample(dir, day)) {
            if (path.find('/') == std::string::npos) continue;  // the run's own files and the indexes
            ++files;
            EXPECT_TRUE(fs::is_regular_file(snap / path)) << path;
        }
        EXPECT_GT(files, 0) << "day " << day << ": about one file in a hundred";
    }
    fs::remove_all(snap);
}

}  // namespace
