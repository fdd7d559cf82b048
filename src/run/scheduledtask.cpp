/*
 * Turns the words after "task" into a TaskRequest, then installs or removes quelmere-TAG tasks by
 * running schtasks. An install writes the task's XML definition, re-encoded as UTF-16LE, into a
 * private temporary directory, registers it with /Create /XML /F and removes the directory
 * whatever the outcome. A removal deletes one named task, or with --all every quelmere task found
 * in schtasks' CSV listing, falling back to quelmere-daily when no listing comes. Each schtasks
 * result becomes an exit status of 0 or 1.
 */
#include "run/scheduledtask.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "platform/platform.h"
#include "util/text.h"

namespace {

constexpr const char* kUsage =
    "usage: quelmere task install [--at HH:MM] [--tag TAG]\n"
    "       quelmere task remove [--tag TAG | --all]\n";

bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// HH:MM of a day.
bool isClockTime(const std::string& t) {
    // Exactly two digits, a colon and two digits; the hour must be below 24 and the first minute
    // digit below 6, so "23:59" passes and "24:00" or "7:30" do not.
    if (t.size() != 5 || t[2] != ':' || !isDigit(t[0]) || !isDigit(t[1]) || !isDigit(t[3]) || !isDigit(t[4]))
        return false;
    return (t[0] - '0') * 10 + (t[1] - '0') < 24 && t[3] < '6';
}

// A tag that can name a task and stand in its definition as it is.
bool isTaskTag(const std::string& tag) {
    // Letters, digits, '_' and '-' only, 1 to 40 of them: no blank, quote, markup character or
    // backslash, so the tag goes into the XML and the task name as it is, and a listed name that
    // runs on into a subfolder is not taken for a tag.
    if (tag.empty() || tag.size() > 40) return false;
    for (unsigned char c : tag)
        if (!std::isalnum(c) && c != '_' && c != '-') return false;
    return true;
}

// schtasks reads a definition that says UTF-16 as UTF-16, with its mark.
std::string utf16le(const std::string& utf8) {
    // The byte order mark, low byte first, as every unit written after it.
    std::string out = "\xff\xfe";
    auto unit = [&](unsigned u) {
        out += char(u & 0xff);
        out += char(u >> 8);
    };
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        // The lead byte gives the count of continuation bytes and keeps its payload bits: for 0xC3
        // 0xA9, extra is 1, 0xC3 & 0x1F = 0x03, and (0x03 << 6) | 0x29 = 0xE9.
        int extra = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : 0;
        unsigned cp = extra ? c & (0x3f >> extra) : c;
        for (int k = 1; k <= extra && i + k < utf8.size(); ++k) cp = cp << 6 | (utf8[i + k] & 0x3f);
        i += extra + 1;
        // Code points above 0xFFFF become a surrogate pair: 0x10000 is 0 after the subtraction,
        // giving 0xD800 then 0xDC00.
        if (cp < 0x10000) {
            unit(cp);
        } else {
            cp -= 0x10000;
            unit(0xd800 | (cp >> 10));
            unit(0xdc00 | (cp & 0x3ff));
        }
    }
    return out;
}

// The program as the task's action names it: in quotes when it holds a
// blank (C:\Program Files\...), as Task Scheduler writes it itself.
std::string commandText(const std::string& exe) {
    return exe.find_first_of(" \t") == std::string::npos ? exe : "\"" + exe + "\"";
}

// With `listing` the standard output is handed back instead of printed; the error output is always
// passed on. Returns 0 only when schtasks started and exited with 0.
int schtasks(const std::vector<std::string>& argv, std::string* listing = nullptr) {
    platform::ChildSpec proc;
    proc.argv = argv;
    proc.out = platform::Output::Capture;
    proc.err = platform::ErrOutput::Capture;
    platform::ChildResult r = platform::runChild(proc);
    if (listing) *listing = r.out;
    else std::fputs(r.out.c_str(), stdout);
    std::fputs(r.err.c_str(), stderr);
    if (!r.started) std::fprintf(stderr, "cannot start schtasks: %s\n", r.error.c_str());
    return r.started && r.status == 0 ? 0 : 1;
}

int install(const TaskRequest& request) {
    std::string dir, err;
    if (!platform::makeTempDir(&dir, &err)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return 1;
    }
    const std::string file = platform::joinPath(dir, "task.xml");
    std::FILE* f = nullptr;
    // Stays 1 unless the file is fully written and closed; /F lets the new definition replace a
    // task of the same name.
    int status = 1;
    if (platform::openWrite(file, platform::Access::Private, &f, &err)) {
        const std::string xml = utf16le(taskXml(platform::executablePath(), request));
        const bool written = std::fwrite(xml.data(), 1, xml.size(), f) == xml.size();
        if (std::fclose(f) == 0 && written)
            status = schtasks({"schtasks", "/Create", "/TN", taskName(request.tag), "/XML", file, "/F"});
    } else {
        std::fprintf(stderr, "%s\n", err.c_str());
    }
    platform::removeTree(dir);
    return status;
}

// Every quelmere task, for the uninstall: a task left behind would start a
// deleted program every night. Without a listing (schtasks too old, or
// Wine's) at least the default one goes.
int removeAll() {
    std::string listing;
    // Every Windows has tasks to list (its own, in \Microsoft\...): a
    // listing without any line is none (Wine's schtasks says 0 and lists
    // nothing).
    const bool listed =
        schtasks({"schtasks", "/Query", "/FO", "CSV", "/NH"}, &listing) == 0 && listing.find("\"\\") != std::string::npos;
    // Without a usable listing only quelmere-daily is deleted, and the result stays 1 even when
    // that deletion succeeds.
    std::vector<std::string> tags = listed ? taskTagsListed(listing) : std::vector<std::string>{"daily"};
    if (!listed) std::fprintf(stderr, "schtasks lists no tasks: removing %s only\n", taskName("daily").c_str());
    int status = listed ? 0 : 1;
    for (const auto& tag : tags)
        if (schtasks({"schtasks", "/Delete", "/TN", taskName(tag), "/F"}) != 0) status = 1;
    return status;
}

}  // namespace

std::vector<std::string> taskTagsListed(const std::string& csv) {
    std::vector<std::string> tags;
    // taskName("") is the bare prefix, so a line starting with a quote, a backslash and
    // quelmere-daily followed by a closing quote yields "daily".
    const std::string lead = "\"\\" + taskName("");
    for (size_t at = 0; at < csv.size();) {
        size_t end = csv.find('\n', at);
        if (end == std::string::npos) end = csv.size();
        const std::string line = csv.substr(at, end - at);
        // A last line without a newline ends at the string's end; a trailing carriage return lies
        // after the closing quote, so it never reaches the tag.
        at = end + 1;
        if (!line.starts_with(lead)) continue;
        const size_t close = line.find('"', lead.size());
        if (close == std::string::npos) continue;
        const std::string tag = line.substr(lead.size(), close - lead.size());
        // schtasks lists a task once per trigger.
        if (isTaskTag(tag) && std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(tag);
    }
    return tags;
}

TaskRequest parseTaskCommand(const std::vector<std::string>& words) {
    TaskRequest r;
    if (words.empty() || (words[0] != "install" && words[0] != "remove")) {
        r.error = "a task command is install or remove";
        return r;
    }
    r.install = words[0] == "install";
    // Options are read as flag and value pairs. A repeated --at or --tag keeps the last value;
    // --all is refused on install, after a --tag or a second time, and --tag after --all, so
    // "remove --tag x --all" fails with "unexpected --all".
    for (size_t i = 1; i < words.size(); i += 2) {
        const bool hasValue = i + 1 < words.size();
        if (words[i] == "--all" && !r.install && !r.tagGiven && !r.all) {
            r.all = true;
            --i;  // a word without a value
        } else if (words[i] == "--at" && r.install && hasValue && isClockTime(words[i + 1])) {
            r.at = words[i + 1];
        } else if (words[i] == "--tag" && hasValue && isTaskTag(words[i + 1]) && !r.all) {
            r.tag = words[i + 1];
            r.tagGiven = true;
        } else {
            // The following word joins the message when there is one: "install --at 25:00" gives
            // "unexpected --at 25:00".
            r.error = "unexpected " + words[i] + (hasValue && words[i] != "--all" ? " " + words[i + 1] : std::string());
            return r;
        }
    }
    return r;
}

std::string taskName(const std::string& tag) { return "quelmere-" + tag; }

std::string taskXml(const std::string& exe, const TaskRequest& request) {
    // Only the time of the start boundary varies. A parsed request's tag and time hold no markup
    // character and go in as they are; the program path is escaped, and quoted when it holds a
    // blank.
    return "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"
           "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\r\n"
           "  <RegistrationInfo><Description>quelmere " + request.tag + " backup</Description></RegistrationInfo>\r\n"
           "  <Triggers><CalendarTrigger>\r\n"
           "    <StartBoundary>2020-01-01T" + request.at + ":00</StartBoundary>\r\n"
           "    <RandomDelay>PT30M</RandomDelay>\r\n"
           "    <ScheduleByDay><DaysInterval>1</DaysInterval></ScheduleByDay>\r\n"
           "  </CalendarTrigger></Triggers>\r\n"
           "  <Principals><Principal id=\"System\"><UserId>S-1-5-18</UserId>"
           "<LogonType>ServiceAccount</LogonType><RunLevel>HighestAvailable</RunLevel></Principal></Principals>\r\n"
           "  <Settings>\r\n"
           "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\r\n"
           "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\r\n"
           "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\r\n"
           "    <StartWhenAvailable>true</StartWhenAvailable>\r\n"
           "    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\r\n"
           "    <WakeToRun>false</WakeToRun>\r\n"
           "    <ExecutionTimeLimit>PT23H</ExecutionTimeLimit>\r\n"
           "  </Settings>\r\n"
           "  <Actions Context=\"System\"><Exec><Command>" + markupEscaped(commandText(exe)) + "</Command>"
           // "-t": a tag such as "list" would be read as that command.
           "<Arguments>-t " + request.tag + "</Arguments></Exec></Actions>\r\n"
           "</Task>\r\n";
}

int runTaskCommand(const std::vector<std::string>& words) {
    TaskRequest request = parseTaskCommand(words);
    if (!request.error.empty()) {
        std::fprintf(stderr, "%s\n%s", request.error.c_str(), kUsage);
        return 1;
    }
    if (request.install) return install(request);
    if (request.all) return removeAll();
    return schtasks({"schtasks", "/Delete", "/TN", taskName(request.tag), "/F"});
}
