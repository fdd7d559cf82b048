// Start-up as a user meets it: install layout, command line, log files.
#include <algorithm>
#include <regex>

#include "e2e/harness.h"

namespace e2e {
namespace {

using Startup = Sandbox;

// Run as USERNAME=alice with a fake "cmd" on the path, so the test can check that making the
// pseudo home links for alice and SYSTEM starts no shell, and that the PATH line reaches the
// output but not the log file.
TEST_F(Startup, SelfContainedInstallBacksUpAndNamesTheLogOk) {
    writeFile(root / "data" / "a.txt", "alpha\n");
    install(standaloneConf(root / "data", root / "dest"));
    env["USERNAME"] = "alice";
    fake("cmd");
    RunResult r = run({});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The install's own bin directory comes first in PATH, ahead of the directory that holds the
    // fakes.
    EXPECT_TRUE(contains(r.out, "PATH: " + app.string() + "/bin:" + fakes.string())) << r.out;
    // A root's files land below the destination under lnprefix of the root's path, not under the
    // root's bare name.
    EXPECT_EQ(readFile(root / "dest" / lnprefix(root / "data") / "a.txt"), "alpha\n");
    fs::path log = onlyLog();
    // The log name is the start time as YYYY-MM-DD_HH-MM-SS followed by _ok for a run that
    // succeeded.
    EXPECT_TRUE(std::regex_match(log.filename().string(), std::regex(R"(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d_ok\.log)"))) << log;
    // The log file starts after the start-up lines and ends with the cleanup.
    std::string text = withoutTimes(readFile(log));
    EXPECT_FALSE(contains(text, "PATH: "));
    EXPECT_TRUE(text.ends_with("backup done\nlocal cleanup\n")) << text;
    EXPECT_TRUE(fs::is_empty(root / "tmp"));  // the run's temporary directory is gone
    // Pseudo home directories for the user and SYSTEM: links to the install root.
    for (const char* user : {"alice", "SYSTEM"}) {
        // The link target is the relative "..", which makes home/<user> resolve to the install
        // root itself; the equivalent() check proves it does.
        EXPECT_EQ(fs::read_symlink(app / "home" / user), "..") << user;
        EXPECT_TRUE(fs::equivalent(app / "home" / user, app)) << user;
    }
    EXPECT_TRUE(calls("cmd").empty());  // no shell for a link
}

// A root with a blank, in double quotes within the list (a value that is
// just one such root loses its outer pair, as every value does: two pairs),
// is one root.
TEST_F(Startup, RootWithABlankIsOneRoot) {
    writeFile(root / "My Data" / "a.txt", "alpha\n");
    writeFile(root / "other" / "b.txt", "beta\n");
    // The conf names root/unused as its root, but the root= line appended in each pass is the one
    // the run copies from, as the checks on My Data show.
    const std::string conf = standaloneConf(root / "unused", root / "dest");
    // Two spellings: a single blank-holding root wrapped in two pairs of quotes, and a quoted
    // blank-holding root followed by a plain one.
    for (const std::string& roots : {"\"\"" + (root / "My Data").string() + "\"\"",
                                     "\"" + (root / "My Data").string() + "\" " + (root / "other").string()}) {
        SCOPED_TRACE(roots);
        // Clearing dest makes each pass prove its own copy rather than finding the previous pass's
        // file.
        fs::remove_all(root / "dest");
        install(conf + "root=" + roots + "\n");
        RunResult r = run({});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(readFile(root / "dest" / lnprefix(root / "My Data") / "a.txt"), "alpha\n") << r.out;
    }
    // Only the second spelling names root/other, so its file is checked once, after the loop.
    EXPECT_EQ(readFile(root / "dest" / lnprefix(root / "other") / "b.txt"), "beta\n");
}

TEST_F(Startup, RunFromElsewhereFindsTheInstallThroughItsBinary) {
    writeFile(root / "data" / "a.txt", "alpha\n");
    install(standaloneConf(root / "data", root / "dest"));
    fs::create_directories(root / "elsewhere");
    // The working directory is outside the install, so the install is located from the binary; the
    // -t tag shows in the starting line.
    RunResult r = run({"-t", "weekly"}, root / "elsewhere");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "starting weekly backup to the local directory " + (root / "dest").string() + "\n"))
        << r.out;
    onlyLog();
}

TEST_F(Startup, UsageLineCleansUpAndFails) {
    install(standaloneConf(root / "data", root / "dest"));
    // An unknown option, a long form, and a bundle of -h with an unknown letter each give the same
    // usage text.
    for (const char* bad : {"-x", "--h", "-hx"}) {
        RunResult r = run({"daily", bad});
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_EQ(r.err, "Usage: $0 [-h clientname] [-r rootprefix] [-c configfile] [-t tag] [-D debuglevel]\n"
                         "       $0 check [--mail] | list | restore [--dry-run] [--overwrite] [SNAPSHOT] PATH [DEST] |\n"
                         "          verify [--sample PERCENT] [SNAPSHOT] | diff A B | find PATTERN [SNAPSHOT...]\n"
                         "          [--server [USER@]HOST[:DIR]]\n"
                         "          [options as above]\n");
        // Even a usage error still runs the local cleanup.
        EXPECT_TRUE(r.out.ends_with("local cleanup\n")) << r.out;
    }
    // -t without its value is also a usage error.
    RunResult r = run({"-t"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Usage: "));
    EXPECT_TRUE(fs::is_empty(root / "tmp"));
    // The command line is read before the configuration, so a usage failure leaves no logs
    // directory at all.
    EXPECT_FALSE(fs::exists(app / "logs"));  // no log before the configuration was read
}

TEST_F(Startup, NegativeDebugLevelSilencesEverything) {
    writeFile(root / "data" / "a.txt", "alpha\n");
    install(standaloneConf(root / "data", root / "dest"));
    RunResult r = run({"-D", "-1"});
    EXPECT_EQ(r.status, 0);
    // Only what start-up logged before the command line was read.
    EXPECT_FALSE(contains(r.out, "starting daily backup"));
    EXPECT_FALSE(contains(r.out, "local cleanup"));
    // The log file is still created, but it stays empty at level -1.
    EXPECT_EQ(readFile(onlyLog()), "");
    EXPECT_TRUE(calls("logger").empty());
}

TEST_F(Startup, CommandLineLosesToTheFilesAndDebugShowsCommands) {
    writeFile(root / "data" / "a.txt", "alpha\n");
    // The second install argument holds a second configuration file; here it supplies tag and
    // user, so both files override the command line's -h and -t.
    install(standaloneConf(root / "data", root / "dest") + "client=fromfile\n", "tag=fromdefaults\nuser=u1\n");
    RunResult r = run({"-h", "fromcli", "-t", "fromcli", "-D", "1"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "starting fromdefaults backup to the local directory " + (root / "dest").string() + "\n"))
        << r.out;
    EXPECT_FALSE(contains(r.out, "confirm no errors")) << r.out;  // no server: no marker to touch
    // The layers stay; an option that lost says so, also to the commands that only read.
    EXPECT_TRUE(contains(r.out, "the command line's -h fromcli has no effect: client=fromfile in a configuration file "
                                "wins over the command line\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "the command line's -t fromcli has no effect: tag=fromdefaults in a configuration "
                                "file wins over the command line\n"))
        << r.out;
    // The read-only list command reports the overridden -h too.
    r = run({"list", "-h", "pc2"});
    EXPECT_TRUE(contains(r.out, "the command line's -h pc2 has no effect: client=fromfile")) << r.out;
    // A -h equal to the file's value is not reported; -D 1 also shows the rsync command being run.
    r = run({"-h", "fromfile", "-D", "1"});
    EXPECT_FALSE(contains(r.out, "has no effect")) << r.out;
    EXPECT_TRUE(contains(r.out, "syncing: rsync -rliitvz -H "));
}

// The lines a developer needs show with -D 1, and only then; a failed
// transfer's exit code shows at any level.
TEST_F(Startup, DebugLinesOnlyWithDebugLevel) {
    writeFile(root / "data" / "a.txt", "alpha\n");
    install(standaloneConf(root / "data", root / "dest"));
    // Each of these lines appears only at debug level 1; the rsync exit code is 0 here, so this is
    // the successful case.
    const char* lines[] = {"bin directory: ", "changing directory to application root\n", "rsync returned exit code 0\n"};
    RunResult quiet = run({});
    ASSERT_EQ(quiet.status, 0) << quiet.out;
    for (const char* line : lines) EXPECT_FALSE(contains(quiet.out, line)) << line << "\n" << quiet.out;
    // The missing defaults file by its full name, not as "etc/defaults".
    EXPECT_TRUE(contains(quiet.out, "unable to read config file " + (app / "etc" / "defaults").string() + ": ")) << quiet.out;
    RunResult loud = run({"-D", "1"});
    ASSERT_EQ(loud.status, 0) << loud.out;
    for (const char* line : lines) EXPECT_TRUE(contains(loud.out, line)) << line << "\n" << loud.out;
}

TEST_F(Startup, PlainDirectoryUsesTheNamedFilesAndKeepsTheLogName) {
    writeFile(root / "data" / "a.txt", "alpha\n");
    // Without an install, runPlain resolves -c q.conf in the plain directory, and logfile= names
    // one fixed file instead of a timestamped log.
    fs::path plain = root / "plain";
    writeFile(plain / "q.conf", standaloneConf(root / "data", root / "dest") + "logfile=" + (root / "my.log").string() + "\n");
    writeFile(root / "my.log", "earlier run\n");
    fake("cmd");
    RunResult r = runPlain({"-c", "q.conf"}, plain);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(contains(r.out, "PATH: "));
    // No defaults file at /etc/quelmere/defaults on a test machine.
    EXPECT_TRUE(contains(r.out, "unable to read config file /etc/quelmere/defaults: No such file or directory\n"));
    std::string log = withoutTimes(readFile(root / "my.log"));
    // The existing content is kept and the run appends to it; withoutTimes shows the untimed
    // earlier line as "(no time)".
    EXPECT_TRUE(log.starts_with("(no time) earlier run\nstarting daily backup")) << log;
    EXPECT_TRUE(calls("cmd").empty());
}

// Until the normalisation the system log sees the configured text itself: a
// literal "true" sends the lines before it, and normalises to "false".
TEST_F(Startup, SystemLogFollowsTheRawValueUntilNormalised) {
    writeFile(root / "data" / "a.txt", "alpha\n");
    // The first argument is the quelmere.conf text, which is empty here; syslog=true sits in the
    // second file, so it is read first and already in force when quelmere.conf fails.
    install("", standaloneConf(root / "data", root / "dest") + "syslog=true\n");
    fs::remove(app / "etc" / "quelmere.conf");
    fs::create_directories(app / "etc" / "quelmere.conf");  // found, but unreadable
    RunResult r = run({});
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<Call> logged = calls("logger");
    // Exactly one logger call: the read failure itself, with nothing afterwards.
    ASSERT_EQ(logged.size(), 1u) << r.out;
    EXPECT_EQ(logged[0].argv, (std::vector<std::string>{"-t", "quelmere", "-p", "daemon.notice", "--",
                                                        "unable to read config file etc/quelmere.conf: Is a directory"}));
}

TEST_F(Startup, ConfigurationFaultsEndTheRunBeforeAnythingIsCopied) {
    writeFile(root / "data" / "a.txt", "alpha\n");
    const std::string conf = standaloneConf(root / "data", root / "dest");  // four lines
    struct Case {
        const char* name;
        std::string conf;
        std::vector<std::string> args;
        int status;
        std::string line;  // in the output and the log file
    };
    // The NUL case gives an explicit length of 21, which is "server=backuphost" (17 bytes) plus
    // three NUL bytes and the newline, so the NULs survive. The overlong case uses 70000 bytes,
    // past the 65535 limit. An unknown key only warns, so the run still ends with 0.
    const Case cases[] = {
        {"NUL byte", conf + std::string("server=backuphost\0\0\0\n", 21), {}, 1,
         "etc/quelmere.conf:5: line holds a NUL byte\n"},
        {"overlong line", conf + "x=" + std::string(70000, 'a') + "\nroot=/\n", {}, 1,
         "etc/quelmere.conf:5: line longer than 65535 bytes\n"},
        {"missing -c file", conf, {"-c", (root / "typo.conf").string()}, 1,
         "unable to read config file " + (root / "typo.conf").string() + ": No such file or directory\n"},
        {"unknown key", conf + "roots=/elsewhere\n", {}, 0, "etc/quelmere.conf:5: unknown key \"roots\" has no effect\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh install and an absent dest.
        fs::remove_all(app);
        fs::remove_all(root / "dest");
        install(c.conf);
        RunResult r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_TRUE(contains(r.out, c.line)) << r.out;
        EXPECT_TRUE(contains(readFile(onlyLog()), c.line));
        // dest is created only in the case that goes on to copy, the one with status 0.
        EXPECT_EQ(fs::exists(root / "dest"), c.status == 0);
    }
}

TEST_F(Startup, EmptyDashCMeansNoConfigurationFile) {
    writeFile(root / "data" / "a.txt", "alpha\n");
    // The conf file sets only the tag; the standalone lines sit in the second file, so the run
    // still has a root and a destination when -c "" drops the conf file.
    install("tag=fromconf\n", standaloneConf(root / "data", root / "dest"));
    RunResult r = run({"-c", ""});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "starting daily backup")) << r.out;
    r = run({});
    EXPECT_TRUE(contains(r.out, "starting fromconf backup")) << r.out;
}

TEST_F(Startup, AnUnusableLogEndsTheRunBeforeItCopiesAnything) {
    writeFile(root / "data" / "a.txt", "alpha\n");
    writeFile(root / "plain-file", "not a directory\n");
    struct Case { std::string line, said; };
    // The plain-file case checks only the prefix; its error text is not fixed by the test.
    const Case cases[] = {
        {"logdir=" + (root / "no" / "such").string(),
         "log directory " + (root / "no" / "such").string() + " cannot be used: No such file or directory\n"},
        {"logdir=" + (root / "plain-file").string(), "log directory " + (root / "plain-file").string() + " cannot be used: "},
        {"logfile=" + (root / "no" / "such.log").string(),
         "log file " + (root / "no" / "such.log").string() + " cannot be opened: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        install(standaloneConf(root / "data", root / "dest") + c.line + "\n");
        RunResult r = run({});
        EXPECT_EQ(r.status, 1) << c.line;
        EXPECT_TRUE(contains(r.out, c.said)) << r.out;
        // Each failure happens before the copy, so dest never appears.
        EXPECT_FALSE(fs::exists(root / "dest")) << c.line;
    }
}

TEST_F(Startup, UncreatableTemporaryDirectoryIsNamed) {
    install("standalone=1\n");
    // /proc does not accept a new directory, so creating the run's temporary directory fails, and
    // the message names both the directory and the error.
    env["TMPDIR"] = "/proc";
    RunResult r = run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "tempdir: cannot create a directory in /proc: No such file or directory\n")) << r.out;
}

TEST_F(Startup, SharePasswordIsHiddenEverywhere) {
    // The root is missing, so the run fails (status 1), but only after prepare has run. prepare
    // echoes the password twice, and each occurrence must be masked separately.
    install(standaloneConf(root / "missing", root / "dest") + "sharepassword=Pa55\nprepare=echo Pa55 Pa55\n");
    RunResult r = run({"-D", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, ": /bin/sh -c echo (hidden) (hidden)\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "Pa55"));
    EXPECT_FALSE(contains(readFile(onlyLog()), "Pa55"));
    // sawHidden proves that masked text actually reached the system log, so the clean-argv check
    // cannot pass just because logger was never called.
    bool sawHidden = false;
    for (const auto& c : calls("logger")) {
        for (const auto& a : c.argv) EXPECT_FALSE(contains(a, "Pa55"));
        sawHidden = sawHidden || contains(c.argv.back(), "(hidden)");
    }
    EXPECT_TRUE(sawHidden);
}

TEST_F(Startup, SyslogGetsEveryLineWithItsPriority) {
    writeFile(root / "data" / "a.txt", "alpha\n");
    // logprefix becomes logger's -t tag in place of the default quelmere.
    install(standaloneConf(root / "data", root / "dest") + "logprefix=qm\n");
    RunResult r = run({});
    ASSERT_EQ(r.status, 0);
    auto sent = calls("logger");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front().argv,
              (std::vector<std::string>{"-t", "qm", "-p", "daemon.notice", "--",
                                        "starting daily backup to the local directory " + (root / "dest").string()}));
    // The first and the last line sent to logger are both at daemon.notice, and each message
    // carries no timestamp.
    EXPECT_EQ(sent.back().argv, (std::vector<std::string>{"-t", "qm", "-p", "daemon.notice", "--", "local cleanup"}));
}

}  // namespace
}  // namespace e2e
