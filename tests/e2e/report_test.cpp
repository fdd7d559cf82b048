// dunfeld_report on generated server trees, judged at a fixed moment: its
// states, exit status and first line, and each of its outputs read back by
// a reader of that format.
#include <sys/stat.h>

#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "e2e/harness.h"
#include "e2e/report_support.h"
#include "platform/platform.h"

namespace e2e {
namespace {

// CLIENT -> STATE from the table below the summary line.
std::map<std::string, std::string> tableStates(const std::string& out) {
    // tableStates keys each row's first word to its second, so duplicate names keep the last row.
    std::map<std::string, std::string> states;
    std::istringstream in(out);
    std::string line, name, state;
    // The first two lines are skipped without being checked.
    std::getline(in, line);  // summary
    std::getline(in, line);  // heading
    // Stops at the first blank line or at the end, so the notes below the table are never read as
    // rows.
    while (std::getline(in, line) && !line.empty()) {  // notes follow a blank line
        std::istringstream words(line);
        words >> name >> state;
        states[name] = state;
    }
    return states;
}

// Each test starts with an empty backup directory; only the tests that need the fleet build it.
class ReportTest : public Sandbox {
protected:
    fs::path backup;
    void SetUp() override {
        Sandbox::SetUp();
        backup = root / "backup";
        fs::create_directories(backup);
    }
};

TEST_F(ReportTest, EachKindOfClientGetsItsStateWorstFirst) {
    makeFleet(backup);
    // Judged at kReportNow with the fleet's three critical clients, so the status is 2.
    RunResult r = runReport({"-d", backup.string()});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
              "CRITICAL: 3 critical, 1 warning of 6 clients: absent never arrived; critage last complete 4d ago; "
              "failing last 3 runs failed; warnage last complete 30h ago");
    std::map<std::string, std::string> want = {{"absent", "critical"}, {"critage", "critical"},
                                               {"failing", "critical"}, {"warnage", "warning"},
                                               {"oldformat", "ok"},     {"good", "ok"}};
    EXPECT_EQ(tableStates(r.out), want) << r.out;
    // Worst first; among equals the oldest backup first.
    EXPECT_LT(r.out.find("\nabsent "), r.out.find("\ncritage "));
    EXPECT_LT(r.out.find("\ncritage "), r.out.find("\nfailing "));
    EXPECT_LT(r.out.find("\nwarnage "), r.out.find("\noldformat "));
    // 20,976,744 bytes divided by 1,048,576 is about 20.0, shown as 20 MiB.
    EXPECT_TRUE(contains(r.out, "20 MiB")) << "the old snapshot's rsync.stat, thousands separators and all\n" << r.out;
    // good's newest record has duration=62, shown as 1m 2s.
    EXPECT_TRUE(contains(r.out, "1m 2s")) << "the good client's duration\n" << r.out;
    // Only good's newest record has busywaits=2: one run, 2 waits in all.
    EXPECT_TRUE(contains(r.out, "\n\nbusy server: 1 of the newest runs waited for a place (maxruns), 2 times in all\n"))
        << r.out;
}

TEST_F(ReportTest, ExitStatusAndFirstLineFollowTheWorstClient) {
    struct Case {
        const char* what;
        std::string conf;
        int status;
        const char* first;
    };
    makeFleet(backup);
    const std::string keep = "keep=7\n";
    // Each case rewrites dunfeld.conf over the same fleet. maxage.warnage=2d puts warnage's 30h
    // within its limit. critage's 4 days fall under a critical age of 5d but stay past the warning
    // age. maxage=26 has no unit, so the conf is in error, which is a warning, while the clients
    // are judged with the defaults.
    std::vector<Case> cases = {
        {"all good", keep + "clients=good oldformat\n", 0, "OK: 2 clients backed up within their limits"},
        {"one too old", keep + "clients=good,warnage\n", 1, "WARNING: 1 warning of 2 clients: warnage last"},
        {"a client's own limit", "maxage.warnage=2d\nclients=good warnage\n", 0, "OK: "},
        {"a later critical age", "maxage.crit.critage=5d\nclients=critage\n", 1, "WARNING: "},
        {"never arrived", "clients=good nosuch\n", 2, "CRITICAL: 1 critical of 2 clients: nosuch never arrived"},
        // A mistake in dunfeld.conf keeps the server from removing snapshots:
        // a warning at least, the rest judged with the defaults.
        {"a bad duration", keep + "maxage=26\nclients=good oldformat\n", 1,
         "WARNING: 2 clients backed up within their limits; "},
        {"a mistyped key", "retian=7d\nclients=good nosuch\n", 2,
         "CRITICAL: 1 critical of 2 clients: nosuch never arrived; "},
    };
    for (const Case& c : cases) {
        writeFile(backup / "dunfeld.conf", c.conf);
        RunResult r = runReport({"-d", backup.string()});
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out << r.err;
        // rfind(x, 0) == 0 tests whether the output starts with x.
        EXPECT_EQ(r.out.rfind(c.first, 0), 0u) << c.what << "\n" << r.out;
        // c.what is a const char*, so it is compared as a std::string, not by pointer.
        if (c.what == std::string("a mistyped key")) {
            EXPECT_TRUE(contains(r.out.substr(0, r.out.find('\n')), "dunfeld.conf:1: unknown setting 'retian' (no snapshot "
                                                                    "is removed until dunfeld.conf is mended)"))
                << r.out;
        }
    }
    // An unknown argument is the report's own failure: UNKNOWN, status 3.
    RunResult bad = runReport({"-d", backup.string(), "--bogus"});
    EXPECT_EQ(bad.status, 3);
    EXPECT_EQ(bad.out.rfind("UNKNOWN: unknown argument '--bogus'", 0), 0u) << bad.out;
}

TEST_F(ReportTest, NothingToJudgeIsUnknown) {
    // A backup directory with no clients in it has nothing to judge and is UNKNOWN.
    RunResult empty = runReport({"-d", backup.string()});
    EXPECT_EQ(empty.status, 3);
    EXPECT_EQ(empty.out, "UNKNOWN: no client has backed up to " + backup.string() + " yet\n");
    // A backup directory that does not exist also gives UNKNOWN.
    RunResult missing = runReport({"-d", (root / "unmounted").string()});
    EXPECT_EQ(missing.status, 3);
    EXPECT_EQ(missing.out.rfind("UNKNOWN: cannot read the backup directory", 0), 0u) << missing.out;
}

TEST_F(ReportTest, WithoutAListEveryDirectoryThatHeldASnapshotIsAClient) {
    makeFleet(backup);
    // No clients= line, so clients are found from the directories and absent, which has none,
    // drops out.
    writeFile(backup / "dunfeld.conf", "keep=7\n");
    fs::create_directories(backup / "not-a-client" / "stuff");
    // A current directory without snapshots counts as a client with one failed run.
    fs::create_directories(backup / "newbie" / "current");  // its first run failed
    fs::create_directories(backup / "busy" / "current");
    // A lock with a tag makes busy show as running, though it has no complete backup either.
    writeFile(backup / "busy" / "lock", "tag=daily\n");
    RunResult r = runReport({"-d", backup.string()});
    std::map<std::string, std::string> states = tableStates(r.out);
    EXPECT_EQ(states.count("not-a-client"), 0u) << r.out;
    EXPECT_EQ(states.count("absent"), 0u) << r.out;
    EXPECT_EQ(states["newbie"], "critical") << r.out;
    EXPECT_EQ(states["busy"], "critical") << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\nnewbie .* failed +1 .*no complete backup"))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\nbusy .* running "))) << r.out;
}

// The JSON read by Python's json module: every client, its state and times.
TEST_F(ReportTest, JsonParsesAndCarriesEachClient) {
    makeFleet(backup);
    RunResult r = runReport({"-d", backup.string(), "--json"});
    EXPECT_EQ(r.status, 2);
    writeFile(root / "report.json", r.out);
    writeFile(root / "read.py",
              "import json, sys\n"
              "d = json.load(open(sys.argv[1]))\n"
              "print(d['state'])\n"
              "for c in d['clients']:\n"
              "    print(c['client'], c['state'], c['last_complete'], c['last_attempt'], c['failed_in_row'],\n"
              "          c['bytes'], len(c['runs']))\n");
    // Status 0 means Python parsed the JSON and found every key it asked for.
    platform::ChildSpec py;
    py.argv = {"/usr/bin/python3", (root / "read.py").string(), (root / "report.json").string()};
    py.out = platform::Output::Capture;
    py.err = platform::ErrOutput::Capture;
    py.timeLimit = 60;
    platform::ChildResult got = platform::runChild(py);
    ASSERT_EQ(got.status, 0) << got.err << r.out;
    // None is how Python prints JSON null: absent has no times and no bytes. failing has 4 runs,
    // one complete and three incomplete, and its last attempt is the 07:00 one. The times end in
    // +00:00 because runReport sets TZ=UTC.
    EXPECT_EQ(got.out,
              "critical\n"
              "absent critical None None 0 None 0\n"
              "critage critical 2026-12-10T08:00:00+00:00 2026-12-10T08:00:00+00:00 0 20 1\n"
              "failing critical 2026-12-13T09:00:00+00:00 2026-12-14T07:00:00+00:00 3 6 4\n"
              "warnage warning 2026-12-13T02:00:00+00:00 2026-12-13T02:00:00+00:00 0 20 1\n"
              "oldformat ok 2026-12-13T20:00:00+00:00 2026-12-13T20:00:00+00:00 0 20976744 2\n"
              "good ok 2026-12-14T03:00:00+00:00 2026-12-14T03:00:00+00:00 0 45678 3\n");
}

// Every line of the Prometheus file as the text format allows it; each sample
// of a family that has HELP and TYPE; the values a client's state comes from.
TEST_F(ReportTest, PrometheusFileFollowsTheTextFormat) {
    makeFleet(backup);
    fs::path dir = root / "textfile";
    fs::create_directories(dir);
    fs::path prom = dir / "quelmere.prom";
    // A stale line must be replaced, not kept: "old" would fail the format check below.
    writeFile(prom, "old\n");
    RunResult r = runReport({"-d", backup.string(), "--prometheus", prom.string()});
    EXPECT_EQ(r.status, 2) << r.err;
    // Metric names as the text format allows them; every family here must be a gauge.
    const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) \S.*)"), type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) gauge)");
    // A sample with at most one client label, whose value may contain escapes, then a number; m[3]
    // is the label value and m[4] is the number.
    const std::regex sample(
        R"re(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{client="((?:[^"\\\n]|\\.)*)"\})? (-?[0-9]+(\.[0-9]+)?(e[+-]?[0-9]+)?))re");
    std::set<std::string> helped, typed;
    // Samples without a label get an empty client, so the report timestamp is stored under
    // "quelmere_report_timestamp_seconds/".
    std::map<std::string, std::string> values;  // "metric/client" -> value
    std::istringstream in(readFile(prom));
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        std::smatch m;
        if (std::regex_match(line, m, help)) {
            // insert().second is false when this family has already had a HELP line.
            EXPECT_TRUE(helped.insert(m[1]).second) << "a second HELP at line " << n;
        } else if (std::regex_match(line, m, type)) {
            EXPECT_TRUE(helped.count(m[1])) << "TYPE before HELP at line " << n;
            typed.insert(m[1]);
        } else if (std::regex_match(line, m, sample)) {
            EXPECT_TRUE(typed.count(m[1])) << "a sample without TYPE at line " << n << ": " << line;
            values[std::string(m[1]) + "/" + std::string(m[3])] = m[4];
        } else {
            ADD_FAILURE() << "line " << n << " is not in the text format: " << line;
        }
    }
    // The fleet's six clients and their many families give far more lines than 40.
    EXPECT_GT(n, 40);
    EXPECT_EQ(values["quelmere_backup_state/good"], "0");
    EXPECT_EQ(values["quelmere_backup_state/warnage"], "1");
    EXPECT_EQ(values["quelmere_backup_state/absent"], "2");
    EXPECT_EQ(values["quelmere_backup_last_success_timestamp_seconds/good"], "1797217200");  // 2026-12-14T03:00Z
    // absent never completed a backup, so it has no success sample at all.
    EXPECT_EQ(values.count("quelmere_backup_last_success_timestamp_seconds/absent"), 0u);
    // 0 because failing's last run was incomplete.
    EXPECT_EQ(values["quelmere_backup_last_result/failing"], "0");
    EXPECT_EQ(values["quelmere_backup_failed_runs/failing"], "3");
    EXPECT_EQ(values["quelmere_backup_sent_bytes/oldformat"], "20976744");
    EXPECT_EQ(values["quelmere_backup_files/good"], "1200");
    EXPECT_EQ(values["quelmere_backup_duration_seconds/good"], "62");
    EXPECT_EQ(values["quelmere_backup_busy_waits/good"], "2");
    // kReportNow in epoch seconds.
    EXPECT_EQ(values["quelmere_report_timestamp_seconds/"], "1797235200");
    // Written under another name and renamed: nothing else is left beside it.
    std::vector<std::string> names;
    // After the rename, the temporary file must be gone.
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"quelmere.prom"});
}

TEST_F(ReportTest, AnOutputThatCannotBeWrittenIsUnknownButTheStateStaysFirst) {
    makeFleet(backup);
    writeFile(backup / "dunfeld.conf", "clients=good\n");
    // The parent directory no does not exist, so the write fails.
    RunResult r = runReport({"-d", backup.string(), "--prometheus", (root / "no" / "such.prom").string()});
    // Status 3 for the failed output, yet the first line is still the fleet's state.
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out.rfind("OK: ", 0), 0u) << r.out;
    EXPECT_TRUE(contains(r.err, "dunfeld_report: cannot write " + (root / "no" / "such.prom").string())) << r.err;
}

// Outputs often go to directories others may write: a link left at the
// temporary name is replaced, never written through.
TEST_F(ReportTest, ALinkAtTheTemporaryNameIsNotFollowed) {
    makeFleet(backup);
    writeFile(backup / "dunfeld.conf", "clients=good\n");
    writeFile(root / "victim", "precious\n");
    fs::path dir = root / "textfile";
    fs::create_directories(dir);
    // A link at the temporary name the report writes first, pointing at a file outside the
    // directory.
    fs::create_symlink(root / "victim", dir / ".quelmere.prom.tmp");
    RunResult r = runReport({"-d", backup.string(), "--prometheus", (dir / "quelmere.prom").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    // The link was not written through: victim keeps its content.
    EXPECT_EQ(readFile(root / "victim"), "precious\n");
    EXPECT_TRUE(contains(readFile(dir / "quelmere.prom"), "quelmere_backup_state{client=\"good\"} 0\n"));
    // symlink_status looks at the link itself, so this fails if the link is still there, even if
    // it were dangling.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / ".quelmere.prom.tmp")));
}

// --space: every file counted once however many snapshots link it; a
// snapshot's own share is what no other snapshot links to.
TEST_F(ReportTest, SpaceCountsLinkedFilesOnceAndOwnSharesApart) {
    // Empty record and stat: only the a.txt that makeSnapshot writes, separately in each snapshot.
    makeSnapshot(backup, "pc1", {"2026-12-13_02-30-00.daily", true, "", ""});
    makeSnapshot(backup, "pc1", {"2026-12-14_02-30-00.daily", true, "", ""});
    fs::path a = backup / "pc1" / "snapshots" / "2026-12-13_02-30-00.daily";
    fs::path b = backup / "pc1" / "snapshots" / "2026-12-14_02-30-00.daily";
    writeFile(a / "data" / "shared.bin", std::string(64 * 1024, 's'));
    // Same inode in both snapshots, so its 64 KiB exists once on disk.
    fs::create_hard_link(a / "data" / "shared.bin", b / "data" / "shared.bin");
    writeFile(b / "data" / "own.bin", std::string(128 * 1024, 'o'));
    RunResult r = runReport({"-d", backup.string(), "--space", "--json"});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"("space_bytes": (\d+))"))) << r.out;
    long long space = std::stoll(m[1]);
    // Lower bound is 64 KiB shared plus 128 KiB own, 192 KiB; counting the link twice would reach
    // 256 KiB.
    EXPECT_GE(space, (64 + 128) * 1024);
    EXPECT_LT(space, (2 * 64 + 128) * 1024) << "the linked file counted twice";
    std::vector<long long> own;
    const std::regex ownRe(R"("own_bytes": (\d+))");
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), ownRe), end; it != end; ++it)
        own.push_back(std::stoll((*it)[1]));
    ASSERT_EQ(own.size(), 2u) << r.out;
    // The older snapshot shares shared.bin, so it owns only its own a.txt.
    EXPECT_LT(own[0], 64 * 1024) << "the older snapshot owns only its small files";
    // The newer one owns own.bin (128 KiB) and its a.txt, but not the shared 64 KiB.
    EXPECT_GE(own[1], 128 * 1024);
    EXPECT_LT(own[1], (128 + 64) * 1024);
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// A client writes what its snapshots hold: a record that is a link to a
// device, a FIFO, a directory or too long makes that client critical (its
// record cannot be trusted), and the others are still reported.
TEST_F(ReportTest, ARecordNoReaderCouldReadBlindsOnlyItsClient) {
    makeFleet(backup);
    struct Case {
        const char* client;
        // make builds run.record in the client's snapshot in place of a readable file.
        std::function<void(const fs::path&)> make;
    } cases[] = {
        {"zero", [](const fs::path& r) { fs::create_symlink("/dev/zero", r); }},
        {"fifo", [](const fs::path& r) { ASSERT_EQ(mkfifo(r.c_str(), 0644), 0); }},
        {"dir", [](const fs::path& r) { fs::create_directories(r); }},
        {"huge", [](const fs::path& r) {
             writeFile(r, "format=1\n");
             // 100 << 20 is 104,857,600 bytes, a record no reader should read in full.
             fs::resize_file(r, 100 << 20);
         }},
    };
    // good is listed too, to show the other clients are still judged.
    writeFile(backup / "dunfeld.conf", "clients=good zero fifo dir huge\n");
    for (const auto& c : cases) {
        // No record is written here, so make creates the only run.record.
        makeSnapshot(backup, c.client, {"2026-12-14_02-30-00.daily", true, "", "sent 5 bytes\n"});
        c.make(backup / c.client / "snapshots" / "2026-12-14_02-30-00.daily" / "run.record");
    }
    RunResult r = runReport({"-d", backup.string()});
    // The broken records make their clients critical, but the report itself succeeds, so 2 and not
    // 3.
    EXPECT_EQ(r.status, 2) << r.out << r.err;  // critical: not the report's own failure
    auto states = tableStates(r.out);
    for (const auto& c : cases) {
        EXPECT_EQ(states[c.client], "critical") << c.client << "\n" << r.out;
        EXPECT_TRUE(contains(r.out, "unreadable run record in snapshots/2026-12-14_02-30-00.daily")) << r.out;
    }
    // The unreadable records affect only their own clients.
    EXPECT_EQ(states["good"], "ok") << r.out;
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// On a replica the report reads how its copying went: a client whose copies
// lag the primary, and a copying run that failed or went well too long ago,
// are warnings.
TEST_F(ReportTest, AReplicaWarnsWhenItsCopiesLag) {
    // good's only snapshot is from 2026-12-11 02:30, over 3 days before the report's clock, so
    // good alone warns in every case.
    makeSnapshot(backup, "good", {"2026-12-11_02-30-00.daily", true, recordText("good", true, 1, 1, 1), ""});
    // other's newest is 5.5 hours old and within limits.
    makeSnapshot(backup, "other", {"2026-12-14_02-30-00.daily", true, recordText("other", true, 1, 1, 1), ""});
    writeFile(backup / "dunfeld.conf", "clients=good other\n");
    const long now = 1797235200;  // 2026-12-14T08:00:00Z, the report's clock
    struct Case {
        const char* what;
        std::string state;
        int status;
        const char* says;
    } cases[] = {
        {"caught up", "from=primary:backup\nlastrun=" + std::to_string(now - 3600) + " result=ok\nlastok=" +
                          std::to_string(now - 3600) + "\nclient=other newest=2026-12-14_02-30-00.daily primary=2026-12-14_02-30-00.daily\n",
         1, "good last complete 3d"},
        {"a client lags", "from=primary:backup\nlastrun=" + std::to_string(now - 3600) + " result=ok\nlastok=" +
                              std::to_string(now - 3600) + "\nclient=good newest=2026-12-11_02-30-00.daily primary=2026-12-14_02-30-00.daily\n",
         1, "the copies lag the primary by 3d"},
        {"the last run failed", "from=primary:backup\nlastrun=" + std::to_string(now - 60) + " result=failed\nlastok=" +
                                    std::to_string(now - 3 * 86400) + "\n",
         1, "the last copying from primary:backup failed"},
        {"no run went well lately", "from=primary:backup\nlastrun=" + std::to_string(now - 2 * 86400) +
                                        " result=ok\nlastok=" + std::to_string(now - 2 * 86400) + "\n",
         1, "no copying from primary:backup went well for 2d"},
    };
    // Each case replaces the whole state file before the report runs.
    for (const auto& c : cases) {
        writeFile(backup / ".replicate.state", c.state);
        RunResult r = runReport({"-d", backup.string()});
        // At least the case's status: good's own age already warns in every case.
        EXPECT_GE(r.status, c.status) << c.what << "\n" << r.out;
        EXPECT_TRUE(contains(r.out.substr(0, r.out.find('\n')), c.says)) << c.what << "\n" << r.out;
        // Every case, the caught-up one included, shows the copying line below the table.
        EXPECT_TRUE(contains(r.out, "\ncopies of primary:backup: last run ")) << r.out;
        RunResult json = runReport({"-d", backup.string(), "--json"});
        EXPECT_TRUE(contains(json.out, "\"replica\": {\"from\": \"primary:backup\"")) << json.out;
    }
}

}  // namespace
}  // namespace e2e
