#include "winsnap/shadowcopies.h"

#include <cstdio>

#include "logexec/logsink.h"
#include "platform/platform.h"
#include "util/text.h"

std::vector<std::string> shadowids;

namespace {

// Relative on purpose: the links live in the install root the run works in.
const std::string kLinkDir = "shadow";

// The ids a run made, in the install root beside the links, locked while the
// run lives: a run killed before its cleanup leaves them to the next one.
const std::string kRecordPrefix = "shadowids.";
std::string gRecord;  // this run's record, empty when none

void recordIds(const std::vector<std::string>& ids) {
    if (ids.empty()) return;
    for (int n = 1; gRecord.empty() && n < 1000; ++n) {
        std::string name = kRecordPrefix + std::to_string(n);
        if (platform::exists(name)) continue;
        if (platform::createLockedFile(name, platform::Access::Private, nullptr)) gRecord = name;
        else if (!platform::exists(name)) break;  // not a race with another run: give up
    }
    // Without a record the copies are still deleted at this run's end.
    std::FILE* f = nullptr;
    if (gRecord.empty() || !platform::openAppend(gRecord, platform::Access::Private, &f, nullptr)) return;
    for (const auto& id : ids) std::fprintf(f, "%s\n", id.c_str());
    std::fclose(f);
}

std::vector<std::string> outputLines(const std::string& out) {
    std::vector<std::string> lines = splitAt(out, '\n');
    for (auto& line : lines)
        if (!line.empty() && line.back() == '\r') line.pop_back();
    return lines;
}

bool isId(const std::string& line) { return !line.empty() && line[0] == '{'; }

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The id of an id line, trailing blanks cut; empty unless it is a braced
// GUID: ids go into the deletion script, where anything else could be code.
std::string shadowId(std::string line) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (line.size() != 38 || line.front() != '{' || line.back() != '}') return {};
    for (size_t i = 1; i < 37; ++i) {
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? line[i] != '-' : !isHex(line[i])) return {};
    }
    return line;
}

// The ids among PowerShell's lines; a line that only looks like one is shown.
std::vector<std::string> idsIn(const std::vector<std::string>& lines) {
    std::vector<std::string> ids;
    for (const auto& line : lines) {
        if (!isId(line)) continue;
        std::string id = shadowId(line);
        if (id.empty()) dolog(0, "notice", "not a shadow copy id, ignored: " + line);
        else ids.push_back(std::move(id));
    }
    return ids;
}

// Only the names recordIds gives, shadowids.1 to shadowids.999: a user's
// shadowids.txt is not ours.
bool isRecordName(const std::string& name) {
    const std::string prefix = "shadowids.";
    if (name.size() <= prefix.size() || name.size() > prefix.size() + 3 || name.rfind(prefix, 0) != 0) return false;
    if (name[prefix.size()] == '0') return false;
    return name.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

bool isDevice(const std::string& line) { return !line.empty() && line[0] == '\\'; }

// PowerShell reads the script from its standard input and exits at its end.
platform::ChildResult runPowershell(const std::string& script, platform::ErrOutput err) {
    platform::ChildSpec proc;
    proc.argv = {"powershell", "-nologo", "-noprofile"};
    proc.in = platform::Input::Feed;
    proc.input = script;
    proc.out = platform::Output::Capture;
    proc.err = err;
    return platform::runChild(proc);
}

// Links device path `device` as shadow\N; true when the link was made.
bool linkDevice(size_t n, const std::string& device) {
    std::string num = std::to_string(n);
    dolog(1, "debug", "creating link " + num + " to " + device);
    std::string err;
    if (platform::makeDirLink(kLinkDir + "\\" + num, device + "\\", &err)) return true;
    dolog(0, "notice", "shadow link: " + err);
    return false;
}

}  // namespace

std::string creationScript(const std::vector<std::string>& drives) {
    std::string script;
    for (const auto& drive : drives) {
        script += "$sc = (Get-WmiObject -List Win32_ShadowCopy).Create(\"" + drive + "\\\", \"ClientAccessible\")\n";
        script += "$so = Get-WmiObject Win32_ShadowCopy | Where-Object { $_.ID -eq $sc.ShadowID }\n";
        script += "$so.id\n";
        script += "$so.DeviceObject\n";
    }
    return script;
}

std::string deletionScript(const std::vector<std::string>& ids) {
    std::string script;
    for (const auto& id : ids) {
        if (shadowId(id) != id) continue;  // never script text
        script += "$so = Get-WmiObject Win32_ShadowCopy | Where-Object { $_.ID -eq \"" + id + "\" }\n";
        script += "$so.Delete()\n";
    }
    return script;
}

std::string createShadows(const std::string& drivespec, std::vector<std::string>& volumes, int& missing) {
    missing = 0;
    dolog(0, "debug", "creating shadows for " + drivespec);
    platform::removeTree(kLinkDir);
    // A doubled blank is no drive: PowerShell would get the volume "\".
    std::vector<std::string> drives;
    for (auto& drive : splitAt(drivespec, ' '))
        if (!drive.empty()) drives.push_back(std::move(drive));

    platform::ChildResult r = runPowershell(creationScript(drives), platform::ErrOutput::Capture);
    if (r.pipeFailed) return "failed to run powershell";
    // Why a copy was not made is only said there (the log masks secrets).
    if (!r.started) dolog(0, "notice", "powershell: " + r.error);
    else if (!trim(r.err).empty()) dolog(0, "notice", "powershell: " + trim(r.err));
    std::vector<std::string> lines = outputLines(r.out);
    const std::vector<std::string> ids = idsIn(lines);
    recordIds(ids);
    if (!r.started || r.status != 0) {
        // Copies made before PowerShell failed are still deleted at exit.
        shadowids.insert(shadowids.end(), ids.begin(), ids.end());
        return "failed to create shadows";
    }

    platform::removeTree(kLinkDir);
    (void)platform::makeDir(kLinkDir, platform::Access::Private, nullptr);  // else each link says why it fails

    volumes.clear();
    shadowids.insert(shadowids.end(), ids.begin(), ids.end());
    for (const auto& line : lines) {
        if (isDevice(line)) {
            if (linkDevice(volumes.size(), line)) volumes.push_back(kLinkDir + "/" + std::to_string(volumes.size()));
        }
    }

    if (volumes.empty()) return "no shadow volumes created";
    if (volumes.size() < drives.size()) {
        dolog(0, "err", "unable to create shadow copies for all drives");
        missing = int(drives.size() - volumes.size());
    }
    return "";
}

void deleteShadowsOfKilledRuns() {
    std::vector<std::string> names;
    if (!platform::listDir(".", &names, nullptr)) return;
    for (const auto& name : names) {
        if (!isRecordName(name)) continue;
        // A live run's record is left to it.
        (void)platform::withLockOfDeadRun(name, [&] {
            std::vector<std::string> lines;
            // Unreadable, it holds no ids: removed below, as an empty one.
            (void)platform::readLines(name, [&](std::string_view line) {
                if (line.ends_with('\r')) line.remove_suffix(1);
                lines.emplace_back(line);
            }, nullptr);
            const std::vector<std::string> ids = idsIn(lines);
            if (!ids.empty()) {
                dolog(0, "notice", "deleting the shadow copies of a killed run");
                for (const auto& id : ids) dolog(1, "debug", "removing " + id);
                platform::ChildResult r = runPowershell(deletionScript(ids), platform::ErrOutput::ToOutput);
                if (!r.started || r.status != 0) {
                    dolog(0, "notice", "shadow: " + r.out);
                    return;  // kept for the next run
                }
            }
            (void)platform::removePath(name, nullptr);  // else the next run looks for its copies once more
        });
    }
}

bool deleteShadows() {
    static bool done = false;  // early on a deadline, and again at the exit cleanup
    if (shadowids.empty() || done) return true;
    done = true;
    dolog(0, "debug", "removing shadow copies");
    for (const auto& id : shadowids) dolog(1, "debug", "removing " + id);
    platform::ChildResult r = runPowershell(deletionScript(shadowids), platform::ErrOutput::ToOutput);
    if (r.pipeFailed) {
        dolog(0, "notice", "failed to delete shadow copies");
        return false;
    }
    // The record stays after a failed deletion, so the next run tries again.
    // One that cannot be removed only makes the next run look for copies
    // that are gone.
    if (!r.started || r.status != 0) dolog(0, "notice", "shadow: " + r.out);
    else if (!gRecord.empty()) (void)platform::removePath(gRecord, nullptr);
    // Removes the links themselves; nothing is entered through them.
    platform::removeTree(kLinkDir);
    return true;
}
