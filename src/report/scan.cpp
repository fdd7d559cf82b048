#include "report/scan.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/platform.h"
#include "report/reporttime.h"

namespace fs = std::filesystem;

namespace {

const char* const kMarker = "completed-without-errors";

bool isDir(const std::string& path) {
    std::error_code ec;
    return fs::symlink_status(platform::fsPath(path), ec).type() == fs::file_type::directory;
}

std::optional<std::int64_t> number(const std::string& text) {
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoll(text);
}

std::optional<std::int64_t> modified(const std::string& path) {
    std::error_code ec;
    auto t = fs::last_write_time(platform::fsPath(path), ec);
    if (ec) return std::nullopt;
    auto sys = std::chrono::file_clock::to_sys(t);
    return std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
}

// "STAMP.TAG" or "STAMP_N.TAG"; the order of two runs started in the same second is N.
bool snapshotName(const std::string& name, Run* run, int* seq) {
    auto t = stampTime(name);
    size_t dot = name.find('.', 19);
    if (!t || dot == std::string::npos || dot + 1 == name.size()) return false;
    std::string between = name.substr(19, dot - 19);
    *seq = 1;
    if (!between.empty()) {
        auto n = between[0] == '_' ? number(between.substr(1)) : std::nullopt;
        if (!n) return false;
        *seq = static_cast<int>(*n);
    }
    run->name = name;
    run->tag = name.substr(dot + 1);
    run->started = *t;
    return true;
}

void readRun(const std::string& dir, Run* run) {
    run->complete = platform::exists(platform::joinPath(dir, kMarker));
    std::string err;
    run->recorded = platform::readLines(platform::joinPath(dir, "run.record"),
                                        [&](std::string_view line) { readRecordLine(std::string(line), run); }, &err);
    if (run->recorded && run->bytes) return;
    (void)platform::readLines(platform::joinPath(dir, "rsync.stat"), [&](std::string_view line) {
        if (!run->bytes) run->bytes = sentBytes(std::string(line));
    }, &err);
}

void scanClient(const std::string& dir, Client* c) {
    std::vector<std::string> names;
    std::string err;
    if (!isDir(dir)) return;
    c->present = true;
    std::string snaps = platform::joinPath(dir, "snapshots");
    if (isDir(snaps) && !platform::listDir(snaps, &names, &err)) c->problem = "cannot read " + snaps + ": " + err;
    std::vector<std::pair<int, Run>> found;
    for (const std::string& name : names) {
        Run run;
        int seq = 0;
        std::string path = platform::joinPath(snaps, name);
        if (!snapshotName(name, &run, &seq) || !isDir(path)) continue;
        readRun(path, &run);
        found.emplace_back(seq, std::move(run));
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return a.second.started != b.second.started ? a.second.started < b.second.started : a.first < b.first;
    });
    for (auto& f : found) c->runs.push_back(std::move(f.second));
    c->running = platform::exists(platform::joinPath(dir, "lock"));
    std::string current = platform::joinPath(dir, "current");
    if (!c->running && isDir(current)) c->unfinished = modified(current).value_or(0);
}

bool everArrived(const std::string& dir) {
    for (const char* entry : {"snapshots", "latest", "current", "lock"})
        if (platform::exists(platform::joinPath(dir, entry))) return true;
    return false;
}

}  // namespace

void readRecordLine(const std::string& line, Run* run) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) return;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "version") run->version = value;
    else if (key == "files") run->files = number(value);
    else if (key == "changed") run->changed = number(value);
    else if (key == "bytes") run->bytes = number(value);
    else if (key == "busywaits") run->busyWaits = number(value);
    else if (key == "duration") {
        char* end = nullptr;
        double d = std::strtod(value.c_str(), &end);
        if (!value.empty() && end && *end == '\0' && d >= 0 && d < 1e9) run->duration = d;
    }
}

std::optional<std::int64_t> sentBytes(const std::string& line) {
    size_t at = line.find("sent ");
    if (at == std::string::npos) return std::nullopt;
    std::string digits;
    for (size_t i = at + 5; i < line.size() && line[i] != ' '; ++i) {
        if (line[i] == ',' || line[i] == '.') continue;
        digits += line[i];
    }
    return number(digits);
}

bool scanFleet(const ReportConfig& conf, Fleet* fleet, std::string* err) {
    std::vector<std::string> names;
    if (!isDir(fleet->backupdir) || !platform::listDir(fleet->backupdir, &names, err)) {
        if (err->empty()) *err = "not a directory";
        *err = "cannot read the backup directory " + fleet->backupdir + ": " + *err;
        return false;
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> wanted = conf.clients;
    if (wanted.empty()) {
        for (const std::string& name : names) {
            std::string dir = platform::joinPath(fleet->backupdir, name);
            if (name[0] != '.' && isDir(dir) && everArrived(dir)) wanted.push_back(name);
        }
    }
    for (const std::string& name : wanted) {
        Client c;
        c.name = name;
        c.expected = !conf.clients.empty();
        clientLimits(conf, name, &c.warnAge, &c.critAge);
        scanClient(platform::joinPath(fleet->backupdir, name), &c);
        fleet->clients.push_back(std::move(c));
    }
    return true;
}
