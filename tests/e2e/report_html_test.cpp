// The report's HTML page as a browser sees it: headless Chromium renders it,
// and its DOM holds a row per client coloured by state, each with its chart.
#include <regex>

#include "e2e/harness.h"
#include "e2e/report_support.h"
#include "platform/platform.h"
#include "util/text.h"

namespace e2e {
namespace {

class ReportHtmlTest : public Sandbox {};

// Chromium with nothing of its own: no network, no profile left behind.
platform::ChildResult chromium(const fs::path& profile, const std::vector<std::string>& args) {
    platform::ChildSpec proc;
    proc.argv = {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--no-first-run",
                 "--user-data-dir=" + profile.string()};
    proc.argv.insert(proc.argv.end(), args.begin(), args.end());
    proc.out = platform::Output::Capture;
    proc.err = platform::ErrOutput::Capture;
    proc.timeLimit = 120;
    return platform::runChild(proc);
}

TEST_F(ReportHtmlTest, ChromiumShowsARowPerClientWithItsStateAndChart) {
    fs::path backup = root / "backup";
    makeFleet(backup);
    fs::path page = root / "report.html";
    RunResult r = runReport({"-d", backup.string(), "--html", page.string()});
    ASSERT_EQ(r.status, 2) << r.out << r.err;
    std::string html = readFile(page);
    EXPECT_FALSE(contains(html, "<script")) << "the page runs nothing";
    EXPECT_FALSE(std::regex_search(html, std::regex(R"((src|href)=|url\(|@import)"))) << "the page fetches nothing";

    platform::ChildResult dom = chromium(root / "profile", {"--dump-dom", "file://" + page.string()});
    ASSERT_TRUE(dom.started) << "chromium is missing (scripts/install-deps.sh installs it): " << dom.error;
    ASSERT_EQ(dom.status, 0) << dom.err;
    const std::vector<std::pair<std::string, std::string>> want = {
        {"absent", "critical"}, {"critage", "critical"}, {"failing", "critical"},
        {"warnage", "warning"}, {"oldformat", "ok"},     {"good", "ok"}};
    size_t last = 0;
    for (const auto& [client, state] : want) {
        std::smatch m;
        std::regex row("<tr class=\"" + state + "\" id=\"client-" + client + "\">(.*?)</tr>");
        ASSERT_TRUE(std::regex_search(dom.out, m, row)) << client << " has no " << state << " row:\n" << dom.out;
        EXPECT_GT(static_cast<size_t>(m.position(0)), last) << client << " is out of order";
        last = static_cast<size_t>(m.position(0));
        EXPECT_TRUE(contains(m[1], "<td class=\"state\">" + state + "</td>")) << m[1];
        // Every client that sent a snapshot has its chart, one bar per run.
        EXPECT_EQ(contains(m[1], "<svg"), client != "absent") << m[1];
    }
    EXPECT_EQ(countOf(dom.out, "class=\"bf\""), 3u) << "the failing client's three incomplete runs are red";
    // Each chart carries its scale: the most bytes and the longest run.
    EXPECT_EQ(countOf(dom.out, "<text x=\"0\" y=\"9\" class=\"s\">"), 5u) << dom.out;

    fs::path shot = root / "report.png";
    platform::ChildResult png = chromium(root / "profile2", {"--screenshot=" + shot.string(),
                                                             "--window-size=1500,420", "file://" + page.string()});
    EXPECT_EQ(png.status, 0) << png.err;
    EXPECT_GT(fs::exists(shot) ? fs::file_size(shot) : 0, 5000u);
    if (const char* keep = std::getenv("REPORT_SCREENSHOT")) fs::copy_file(shot, keep, fs::copy_options::overwrite_existing);
}

}  // namespace
}  // namespace e2e
