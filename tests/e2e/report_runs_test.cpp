// The report after real runs over ssh into the server scripts: a complete
// run, then one that fails a root; the report reads both from the server's
// snapshots and their run records.
#include <regex>

#include "e2e/report_support.h"
#include "e2e/sshd_fixture.h"

namespace e2e {
namespace {

class ReportAfterRuns : public SshServer {};

TEST_F(ReportAfterRuns, ACompleteRunThenAFailedOneShowAsTheyWent) {
    fs::path data = root / "data";
    writeFile(data / "a.txt", "alpha\n");
    writeFile(data / "b.txt", "beta\n");
    installClient("root=" + data.string() + "\ncompress=0\n");
    RunResult good = run({});
    ASSERT_EQ(good.status, 0) << good.out << good.err;

    installClient("root=" + data.string() + " " + (root / "missing").string() + "\ncompress=0\n");
    RunResult bad = run({});
    ASSERT_EQ(bad.status, 1) << bad.out << bad.err;

    RunResult r = runReport({"-d", backup.string(), "--json"}, false);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("\"summary\": \"([^\"]*)\""))) << r.out;
    EXPECT_EQ(m[1], "WARNING: 1 warning of 1 client: pc1 last run failed");
    EXPECT_TRUE(contains(r.out, "\"client\": \"pc1\", \"state\": \"warning\"")) << r.out;
    EXPECT_TRUE(contains(r.out, "\"last_result\": \"incomplete\", \"failed_in_row\": 1")) << r.out;
    EXPECT_TRUE(contains(r.out, "\"snapshots\": 2")) << r.out;
    // Both runs came with their records (rsync counts the root directory with its two files).
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"("complete": true, "recorded": true, "version": "[^"]+", "files": 3,)")))
        << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"("complete": false, "recorded": true,)"))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"("last_complete": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d")")))
        << r.out;
}

}  // namespace
}  // namespace e2e
