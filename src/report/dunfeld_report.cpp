// dunfeld_report: the backup server's report on all its clients, for people
// (table, HTML page, mail) and for monitoring (exit status, JSON, Prometheus).
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "report/dunfeld_report.h"
#include "report/judge.h"
#include "report/render.h"
#include "settings/dunfeldconf.h"
#include "report/reportmail.h"
#include "report/reporttime.h"
#include "report/scan.h"
#include "report/space.h"

namespace {

const char* const kUsage =
    "usage: dunfeld_report [-d BACKUPDIR] [--json] [--prometheus FILE] [--html FILE]\n"
    "                      [--mail ADDRESS [--always]] [--space] [--outputs]\n";

struct Options {
    std::string backupdir, prometheus, html, mail, now;
    bool json = false, always = false, space = false, outputs = false;
};

// Prints the reason on standard output as an UNKNOWN line and exits 3, the status reportMain also
// returns when an output fails.
[[noreturn]] void unknown(const std::string& why) {
    std::printf("UNKNOWN: %s\n", why.c_str());
    std::fflush(stdout);
    platform::exitProcess(3);
}

[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr, "dunfeld_report: %s\n%s", why.c_str(), kUsage);
    // Usage mistakes end like any other failure, so monitoring sees exit 3 as well.
    unknown(why);
}

Options parseOptions(const std::vector<std::string>& args) {
    Options o;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the next argument as the option's value and steps past it; an option at the end of
        // the list ends in usage.
        auto value = [&](std::string* into) {
            if (i + 1 >= args.size()) usage(a + " needs a value");
            *into = args[++i];
        };
        // A repeated option keeps its last value.
        if (a == "-d") value(&o.backupdir);
        else if (a == "--json") o.json = true;
        else if (a == "--prometheus") value(&o.prometheus);
        else if (a == "--html") value(&o.html);
        else if (a == "--mail") value(&o.mail);
        else if (a == "--always") o.always = true;
        else if (a == "--space") o.space = true;
        else if (a == "--outputs") o.outputs = true;
        else if (a == "--now") value(&o.now);  // for tests: the report's clock
        else if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            platform::exitProcess(0);
        } else usage("unknown argument '" + a + "'");
    }
    // --always only decides whether mail goes out when all is well, so it needs an address from
    // --mail or, through --outputs, from the configuration.
    if (o.always && o.mail.empty() && !o.outputs) usage("--always goes with --mail");
    return o;
}

// The backup directory as the gate has it: `backup` below the login directory.
std::string defaultBackupdir() {
    auto home = platform::getEnv("HOME");
    // Without HOME, or with an empty one, there is no default, so the report ends as unknown.
    if (!home || home->empty()) unknown("HOME is not set: name the backup directory with -d");
    return platform::joinPath(*home, "backup");
}

// The settings of dunfeld.conf; a mistake there is the report's matter too
// (it keeps the server from removing snapshots).
ServerConf readConf(const std::string& backupdir) {
    const std::string path = platform::joinPath(backupdir, "dunfeld.conf");
    // A missing dunfeld.conf gives the default settings; one that exists but cannot be read ends
    // the report as unknown.
    if (!platform::exists(path)) return {};
    std::string text, err;
    if (!platform::readLines(path, [&](std::string_view line) { text.append(line).append("\n"); }, &err))
        unknown("cannot read " + path + ": " + err);
    return parseServerConf(text, path);
}

// Writes and mails what was asked for; the texts of what failed.
std::vector<std::string> produce(const Options& o, const ServerConf& conf, const Fleet& fleet) {
    std::vector<std::string> failed;
    std::string err;
    // A target on the command line wins; the configuration's is used only with --outputs, and
    // without either the output is not made.
    std::string prom = !o.prometheus.empty() ? o.prometheus : o.outputs ? conf.reportprometheus : "";
    std::string html = !o.html.empty() ? o.html : o.outputs ? conf.reporthtml : "";
    std::string mail = !o.mail.empty() ? o.mail : o.outputs ? conf.reportmail : "";
    if (!prom.empty() && !writeAtomically(prom, renderPrometheus(fleet), &err))
        failed.push_back("cannot write " + prom + ": " + err);
    if (!html.empty() && !writeAtomically(html, renderHtml(fleet), &err))
        failed.push_back("cannot write " + html + ": " + err);
    // Mail goes out only when the fleet is not ok or with --always; every output is tried, even
    // after another one failed.
    if (!mail.empty() && (o.always || fleet.state != State::Ok) && !mailReport(conf, mail, fleet, &err))
        failed.push_back("cannot mail the report to " + mail + ": " + err);
    return failed;
}

}  // namespace

int reportMain(const std::vector<std::string>& args) {
    Options o = parseOptions(args);
    Fleet fleet;
    fleet.backupdir = o.backupdir.empty() ? defaultBackupdir() : o.backupdir;
    fleet.now = static_cast<std::int64_t>(std::time(nullptr));
    // --now replaces the clock for the whole judgement, so every age is measured from it.
    if (!o.now.empty()) {
        auto t = isoTime(o.now);
        if (!t) usage("--now needs a time such as 2026-12-14T07:00:00+01:00");
        fleet.now = *t;
    }
    std::string err;
    ServerConf conf = readConf(fleet.backupdir);
    if (!scanFleet(conf, &fleet, &err)) unknown(err);
    // A fleet without clients is unknown, not ok.
    if (fleet.clients.empty()) unknown("no client has backed up to " + fleet.backupdir + " yet");
    fleet.space = o.space;
    if (o.space) measureSpace(&fleet);
    judgeFleet(&fleet);
    // The report is printed before the outputs are made, so it appears even when writing or
    // mailing fails.
    std::string out = o.json ? renderJson(fleet) : renderText(fleet);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    std::vector<std::string> failed = produce(o, conf, fleet);
    for (const std::string& f : failed) std::fprintf(stderr, "dunfeld_report: %s\n", f.c_str());
    // Any failed output makes the status 3, even for a fleet that is ok.
    return failed.empty() ? exitStatus(fleet.state) : 3;
}
