/*
 * Implements the end-to-end harness: helpers that read, write and compare what a run leaves on
 * disk, and a gtest fixture giving each test a throwaway directory. SetUp builds the directory
 * tree and a fixed environment map; install() lays out the program copy and its configuration;
 * fake() and fakeCall() write answer files beside a symlink to FAKE_RECORDER; runBinary() starts
 * the program under env -i so only that map reaches it; calls() reads back the numbered records
 * under fakes/calls.
 */
#include "e2e/harness.h"

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "platform/platform.h"
#include "util/gzipfile.h"

namespace e2e {

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string readIndexFile(const fs::path& p) {
    std::string text, err;
    // Each line is appended with a line feed; on failure the text is a marker carrying the
    // reader's error.
    if (!gzipfile::readLines(p.string(), [&](std::string_view l) { text.append(l).append("\n"); }, &err))
        return "(unreadable: " + err + ")";
    return text;
}

void writeFile(const fs::path& p, const std::string& text, fs::perms mode) {
    fs::create_directories(p.parent_path());
    // The temporary stream is flushed and closed at the end of this statement, before the
    // permissions are set.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(p, mode);
}

std::vector<fs::path> filesEndingWith(const fs::path& dir, const std::string& suffix) {
    std::vector<fs::path> found;
    std::error_code ec;
    // With the error code, a missing directory gives an empty list instead of throwing; only
    // direct entries are listed.
    for (auto& e : fs::directory_iterator(dir, ec)) {
        std::string n = e.path().filename().string();
        // A suffix check: "run.log" against ".log" compares the last four characters.
        if (n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
            found.push_back(e.path());
    }
    // Sorted, because directory order is unspecified.
    std::sort(found.begin(), found.end());
    return found;
}

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

std::string withoutTimes(const std::string& logText) {
    static const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d )");
    std::string out;
    std::istringstream in(logText);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        // match_continuous anchors the stamp at the line start, so a stamp in mid-line does not
        // count.
        if (std::regex_search(line, m, stamp, std::regex_constants::match_continuous)) out += m.suffix().str();
        else out += "(no time) " + line;
        // A line feed goes only where the input had one, so a final line without one stays
        // without.
        if (!in.eof()) out += "\n";
    }
    return out;
}

std::string standaloneConf(const fs::path& data, const fs::path& dest) {
    return "standalone=1\nbwlimit=0\nroot=" + data.string() + "\nbackupdir=" + dest.string() + "\n";
}

std::string lnprefix(const fs::path& rootDir) {
    std::string s = rootDir.string();
    // "/home/anna" becomes "home_anna"; "/" alone becomes the empty string, since npos erases
    // everything.
    s.erase(0, s.find_first_not_of('/'));
    std::replace(s.begin(), s.end(), '/', '_');
    return s;
}

void Sandbox::SetUp() {
    std::string made;
    ASSERT_TRUE(platform::makeTempDir(&made, nullptr));
    root = made;
    app = root / "app";
    fakes = root / "fakes";
    fs::create_directories(fakes / "calls");
    fs::create_directories(root / "home");
    fs::create_directories(root / "tmp");
    ASSERT_FALSE(fs::exists("/etc/quelmere.conf")) << "a machine-wide /etc/quelmere.conf would take precedence";
    // The fakes directory comes first, so a fake shadows the real tool of the same name.
    env = {{"PATH", fakes.string() + ":/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
           {"HOME", (root / "home").string()},
           {"TMPDIR", (root / "tmp").string()},
           {"FAKE_DIR", fakes.string()},
           {"LC_ALL", "C"}};
    fake("logger");  // syslog is on by default; keep the machine's log clean
}

void Sandbox::TearDown() {
    // On failure the directory stays for inspection.
    if (HasFailure()) {
        std::cerr << "kept the test directory " << root << "\n";
        return;
    }
    std::error_code ec;
    fs::remove_all(root, ec);
}

void Sandbox::install(const std::string& conf, const std::string& defaults) {
    fs::create_directories(app / "bin");
    // Overwriting lets a test call install() more than once.
    fs::copy_file(QUELMERE_BINARY, app / "bin" / "quelmere.exe", fs::copy_options::overwrite_existing);
    writeFile(app / "bin" / "ssh.exe", "");
    writeFile(app / "etc" / "quelmere.conf", conf);
    if (!defaults.empty()) writeFile(app / "etc" / "defaults", defaults);
}

void Sandbox::fake(const std::string& name, const std::string& out, int rc, const std::string& err) {
    fs::path link = fakes / name;
    // The symlink is made once; later calls only replace its answer files.
    if (!fs::exists(link)) fs::create_symlink(FAKE_RECORDER, link);
    writeFile(fakes / (name + ".out"), out);
    writeFile(fakes / (name + ".err"), err);
    writeFile(fakes / (name + ".rc"), std::to_string(rc));
}

void Sandbox::fakeCall(const std::string& name, int n, const std::string& out, int rc, const std::string& err) {
    // Answers for the n-th call sit under "name.n", beside the default ones.
    std::string base = name + "." + std::to_string(n);
    writeFile(fakes / (base + ".out"), out);
    writeFile(fakes / (base + ".err"), err);
    writeFile(fakes / (base + ".rc"), std::to_string(rc));
}

std::vector<Call> Sandbox::calls(const std::string& name) const {
    std::vector<Call> found;
    // Records are numbered from 1; the first missing .argv ends the list, so a gap hides later
    // calls.
    for (int n = 1;; ++n) {
        fs::path base = fakes / "calls" / (name + "." + std::to_string(n));
        if (!fs::exists(base.string() + ".argv")) break;
        Call c;
        std::istringstream lines(readFile(base.string() + ".argv"));
        for (std::string line; std::getline(lines, line);) c.argv.push_back(line);
        c.stdinText = readFile(base.string() + ".stdin");
        found.push_back(std::move(c));
    }
    return found;
}

RunResult Sandbox::run(const std::vector<std::string>& args, const fs::path& cwd) {
    return runBinary((app / "bin" / "quelmere.exe").string(), args, cwd.empty() ? app : cwd);
}

RunResult Sandbox::runPlain(const std::vector<std::string>& args, const fs::path& cwd) {
    return runBinary(QUELMERE_BINARY, args, cwd);
}

RunResult Sandbox::runBinary(const std::string& binary, const std::vector<std::string>& args, const fs::path& cwd) {
    platform::ChildSpec proc;
    // "env -i" drops the inherited environment and "-C" sets the working directory before the
    // program starts.
    proc.argv = {"/usr/bin/env", "-i", "-C", cwd.string()};
    for (const auto& [k, v] : env) proc.argv.push_back(k + "=" + v);
    proc.argv.push_back(binary);
    proc.argv.insert(proc.argv.end(), args.begin(), args.end());
    proc.out = platform::Output::Capture;
    proc.err = platform::ErrOutput::Capture;
    platform::ChildResult r = platform::runChild(proc);
    return {r.status, r.out, r.err};
}

fs::path Sandbox::onlyLog() const {
    auto logs = filesEndingWith(app / "logs", ".log");
    EXPECT_EQ(logs.size(), 1u);
    // With no log an empty path is returned; with several, the first in sorted order.
    return logs.empty() ? fs::path() : logs.front();
}

}  // namespace e2e
