// Start-up as a user meets it: install layout, command line, log files.
#include <algorithm>

#include "e2e/harness.h"

namespace e2e {
namespace {

using Startup = Sandbox;

std::string standaloneConf(const fs::path& data, const fs::path& dest) {
    return "standalone=1\nbwlimit=0\nroot=" + data.string() + "\nbackupdir=" + dest.string() + "\n";
}

TEST_F(Startup, SelfContainedInstallBacksUpAndNamesTheLogOk) {
    writeFile(root / "data" / "a.txt", "alpha\n");
    install(standaloneConf(root / "data", root / "dest"));
    RunResult r = run({});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("PATH: " + app.string() + "/bin:" + fakes.string()), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("changing directory to application root"), std::string::npos);
    std::string sub = (root / "data").relative_path().string();
    std::replace(sub.begin(), sub.end(), '/', '_');
    EXPECT_EQ(readFile(root / "dest" / sub / "a.txt"), "alpha\n");
    fs::path log = onlyLog();
    EXPECT_NE(log.filename().string().find("_ok.log"), std::string::npos) << log;
    EXPECT_NE(readFile(log).find("backup done\n"), std::string::npos);
    // The run's temporary directory is gone.
    EXPECT_TRUE(fs::is_empty(root / "tmp"));
}

}  // namespace
}  // namespace e2e
