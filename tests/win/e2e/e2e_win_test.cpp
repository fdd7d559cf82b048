// quelmere.exe as its users run it: a fresh install tree (bin\quelmere.exe
// beside bin\ssh.exe, bin\rsync.exe, etc\quelmere.conf) with Windows
// stand-ins that record their command lines, run under Wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <windows.h>
#include <tlhelp32.h>

#include "platform/platform.h"
#include "unit/helpers.h"
#include "unit/cmdline_readers.h"

namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

void writeFile(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The log file's lines without the local time and offset each starts with.
std::string withoutTimes(const std::string& logText) {
    static const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d )");
    return std::regex_replace(logText, stamp, "", std::regex_constants::format_default);
}

Strings lines(const std::string& text) {
    Strings out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

struct Call {
    Strings argv;      // as an ordinary Windows program reads its line
    std::string line;  // the line itself
    std::string stdinText;
};

struct RunResult {
    int status = -1;
    std::string out;  // stdout and stderr together
};

class Install : public ::testing::Test {
protected:
    fs::path root, fakes;
    std::string oldPath;

    void SetUp() override {
        std::string made;
        ASSERT_TRUE(platform::makeTempDir(&made, nullptr));
        root = fs::path(platform::fsPath(made));
        fakes = root / "fakes";
        fs::create_directories(root / "bin");
        fs::create_directories(root / "etc");
        fs::create_directories(fakes);
        fs::copy_file(platform::fsPath(QUELMERE_EXE), root / "bin" / "quelmere.exe");
        for (const char* name : {"ssh", "rsync", "powershell", "winexe", "dosdev", "cmd"})
            fs::copy_file(platform::fsPath(std::string(FAKES_DIR) + "/" + name + ".exe"),
                          root / "bin" / (std::string(name) + ".exe"));
        ASSERT_TRUE(platform::setEnv("FAKE_DIR", fakes.string(), nullptr));
        oldPath = platform::getEnv("PATH").value_or("");
        // PowerShell is only ever the system's: the stand-in takes its place
        // in this prefix for the test (the program's bin copy must be ignored).
        if (!fs::exists(systemPowershell().string() + ".wine"))
            fs::copy_file(systemPowershell(), systemPowershell().string() + ".wine");
        fs::remove(systemPowershell());
        fs::copy_file(platform::fsPath(std::string(FAKES_DIR) + "/powershell.exe"), systemPowershell());
    }
    static fs::path systemPowershell() {
        wchar_t buf[MAX_PATH + 1];
        UINT n = GetSystemDirectoryW(buf, MAX_PATH + 1);
        return fs::path(std::wstring(buf, n)) / "WindowsPowerShell" / "v1.0" / "powershell.exe";
    }
    void TearDown() override {
        fs::remove(systemPowershell());
        fs::copy_file(systemPowershell().string() + ".wine", systemPowershell());
        EXPECT_TRUE(platform::setEnv("PATH", oldPath, nullptr));
        if (!HasFailure()) platform::removeTree(root.string());  // kept for a look when a case fails
    }

    void install(const std::string& conf) { writeFile(root / "etc" / "quelmere.conf", conf); }
    void answer(const std::string& file, const std::string& text) { writeFile(fakes / file, text); }

    RunResult run(const Strings& args) {
        platform::ChildSpec proc;
        proc.argv = {(root / "bin" / "quelmere.exe").string()};
        proc.argv.insert(proc.argv.end(), args.begin(), args.end());
        proc.out = platform::Output::Capture;
        proc.err = platform::ErrOutput::ToOutput;
        auto r = platform::runChild(proc);
        EXPECT_TRUE(r.started) << "quelmere.exe did not start: " << r.error;
        // The console's text mode ends lines with CR LF; the log file keeps LF.
        std::string out;
        for (size_t i = 0; i < r.out.size(); ++i)
            if (!(r.out[i] == '\r' && i + 1 < r.out.size() && r.out[i + 1] == '\n')) out += r.out[i];
        return {r.status, out};
    }

    std::vector<Call> calls(const std::string& name) const {
        std::vector<Call> found;
        for (int n = 1;; ++n) {
            fs::path base = fakes / "calls" / (name + "." + std::to_string(n));
            if (!fs::exists(base.string() + ".argv")) return found;
            found.push_back({lines(readFile(base.string() + ".argv")), readFile(base.string() + ".line"),
                             readFile(base.string() + ".stdin")});
        }
    }

    // The temporary directories of runs (this test's own install among them).
    static size_t tempDirs() {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(platform::fsPath(platform::tempBase())))
            n += e.path().filename().string().starts_with("quelmere-");
        return n;
    }

    // The one log file of the run.
    fs::path onlyLog() const {
        std::vector<fs::path> logs;
        for (const auto& e : fs::directory_iterator(root / "logs")) logs.push_back(e.path());
        EXPECT_EQ(logs.size(), 1u);
        return logs.empty() ? fs::path() : logs[0];
    }
};

// What a Cygwin-built program makes of the line: the same words, and nothing
// it would expand.
void expectCygwinReadsTheSame(const Call& c) {
    cmdreaders::Reading r = cmdreaders::cygwinRead(c.line);
    ASSERT_FALSE(r.argv.empty());
    EXPECT_EQ(Strings(r.argv.begin() + 1, r.argv.end()), c.argv) << c.line;
    EXPECT_EQ(r.problem, "") << c.line;
}

TEST_F(Install, TypicalRunFromTheInstallTree) {
    install("server=backupsrv\nclient=pc1\nroot=c:\\data\nsyslog=0\n"
            "extraargs=--exclude=*.tmp --exclude={a,b} --exclude=@list\n");
    answer("ssh.out", "OK\n");
    answer("rsync.1.act", "chg 2500\n");
    answer("rsync.1.out", "sent 1,234 bytes  received 35 bytes  2,538.00 bytes/sec\n");
    const size_t tempDirsBefore = tempDirs();
    RunResult r = run({"-D", "1"});  // the start-up's debug lines too
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(tempDirs(), tempDirsBefore) << "the run left its temporary directory";

    // The install layout: found from the program's own place, bin first in PATH.
    EXPECT_TRUE(contains(r.out, "bin directory: " + (root / "bin").string() + "\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "changing directory to application root\n"));
    EXPECT_TRUE(contains(r.out, "PATH: " + root.string() + "\\bin;" + oldPath + "\n")) << r.out;
    EXPECT_TRUE(fs::is_directory(root / "home"));
    // (The pseudo home links come from "cmd /c mklink /D": Wine's mklink makes
    // no link, so only a real Windows shows them.)

    // The transfer: c:\data reaches rsync as /cygdrive/c/data, word for word.
    auto rsync = calls("rsync");
    ASSERT_EQ(rsync.size(), 2u);
    const std::string sub = "cygdrive_c_data";
    Strings transfer = {"-rliitvz", "-H", "--link-dest=../../latest/" + sub + "/",
                        "--link-dest=../../previous/" + sub + "/", "--link-dest=../../lastgood/" + sub + "/",
                        "--bwlimit=150", "--timeout=1800",
                        "--out-format=chg=%i:perms=%B:group=%G:user=%U:mtime=%M:size=%l:lm=%L:f=%f", "--delete"};
    // The system directories' excludes belong to the root "/" alone.
    for (const char* e : {"--exclude=*.tmp", "--exclude={a,b}", "--exclude=@list", "/cygdrive/c/data/",
                          "backup@backupsrv:backup/pc1/current/cygdrive_c_data/"})
        transfer.push_back(e);
    EXPECT_EQ(rsync[0].argv, transfer);
    for (const auto& c : rsync) expectCygwinReadsTheSame(c);
    for (const auto& c : calls("ssh")) expectCygwinReadsTheSame(c);
    auto ssh = calls("ssh");
    ASSERT_FALSE(ssh.empty());
    EXPECT_EQ(ssh[0].argv, (Strings{"-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=accept-new", "-o",
                                    "ConnectTimeout=60", "-o", "ServerAliveInterval=30", "-o", "ServerAliveCountMax=4",
                                    "backup@backupsrv", "/usr/sbin/dunfeld_prepare daily pc1 backup && echo OK"}));

    // The runner's progress lines, and the log under its final name.
    EXPECT_TRUE(contains(r.out, "file count: 1000\nfile count: 2000\nfinal file count: 2500\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "backup done\n"));
    const fs::path log = onlyLog();
    EXPECT_TRUE(std::regex_match(log.filename().string(), std::regex(R"(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d_ok\.log)")))
        << log;
    const std::string logText = withoutTimes(readFile(log));
    EXPECT_TRUE(std::regex_search(readFile(log), std::regex(R"(\n\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d final file count)")));
    EXPECT_TRUE(contains(logText, "final file count: 2500\nrsync")) << logText;
    EXPECT_TRUE(r.out.ends_with(logText)) << "the log holds what was printed after it was opened";
}

// list and restore read the snapshots through the tool set's rsync: the
// server's paths and the local ones as Cygwin reads them.
TEST_F(Install, ListAndRestoreThroughTheToolSetsRsync) {
    install("server=backupsrv\nclient=pc1\nroot=c:\\data\nsyslog=0\n");
    answer("rsync.1.out",
           "drwx------          4,096 2026/12/14 02:30:05 .\n"
           "drwx------          4,096 2026/12/14 02:30:05 2026-12-14_02-30-05.daily\n");
    RunResult listed = run({"list"});
    ASSERT_EQ(listed.status, 0) << listed.out;
    EXPECT_TRUE(contains(listed.out, "\n2026-12-14_02-30-05.daily  daily  incomplete  ? files  ? bytes  ?\n"))
        << listed.out;
    auto rsync = calls("rsync");
    ASSERT_EQ(rsync.size(), 2u);
    EXPECT_EQ(rsync[0].argv, (Strings{"--list-only", "--timeout=1800", "backup@backupsrv:backup/pc1/snapshots/"}));
    // Every snapshot's marker, byte count and record in one transfer.
    ASSERT_EQ(rsync[1].argv.size(), 9u);
    EXPECT_EQ(Strings(rsync[1].argv.begin(), rsync[1].argv.begin() + 8),
              (Strings{"-rt", "--timeout=1800", "--include=/*/", "--include=/*/completed-without-errors",
                       "--include=/*/rsync.stat", "--include=/*/run.record", "--exclude=*",
                       "backup@backupsrv:backup/pc1/snapshots/2026-12-14_02-30-05.daily"}));
    EXPECT_TRUE(rsync[1].argv[8].starts_with("/cygdrive/")) << rsync[1].argv[8];
    for (const auto& c : rsync) expectCygwinReadsTheSame(c);

    fs::remove_all(fakes / "calls");
    fs::remove(fakes / "rsync.1.out");
    // The record, then what would come back (listed in a dry run), then
    // the file into a staging directory beside the destination, from which
    // it moves over.
    answer("rsync.2.out", ">f+++++++++ x.xlsx\n");
    answer("rsync.3.act", "file x.xlsx\n");
    RunResult restored = run({"restore", "latest", "C:\\Data\\Sub Dir\\x.xlsx", "C:\\restore"});
    ASSERT_EQ(restored.status, 0) << restored.out;
    EXPECT_TRUE(contains(restored.out, "restored C:\\Data\\Sub Dir\\x.xlsx from latest into C:\\restore: 1 files"))
        << restored.out;
    EXPECT_EQ(readFile(platform::fsPath("C:\\restore\\x.xlsx")), "restored\n");
    platform::removeTree("C:\\restore");
    rsync = calls("rsync");
    ASSERT_EQ(rsync.size(), 3u);
    const std::string file = "backup@backupsrv:backup/pc1/latest/cygdrive_c_data/Sub Dir/x.xlsx";
    EXPECT_EQ(rsync[1].argv, (Strings{"-rltHi", "--timeout=1800", "--ignore-existing", "--dry-run", "--info=skip1",
                                      file, "/cygdrive/c/restore/"}));
    ASSERT_GE(rsync[2].argv.size(), 3u);
    EXPECT_EQ(rsync[2].argv[rsync[2].argv.size() - 2], file);
    EXPECT_TRUE(rsync[2].argv.back().starts_with("/cygdrive/c/")) << rsync[2].argv.back();
    for (const auto& c : rsync) expectCygwinReadsTheSame(c);
}

TEST_F(Install, FailedTransferWithMegabytesOnStderr) {
    install("server=backupsrv\nclient=pc1\nroot=C:\\data d:\\\nsyslog=0\n");  // a capital drive letter too
    answer("ssh.out", "OK\n");
    answer("rsync.1.act", "stderr 8388608\nchg 5\n");
    answer("rsync.1.rc", "23");  // files that failed; a cut transfer (12) would run again
    RunResult r = run({"-t", "weekly"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(contains(r.out, "final file count: 5\n"));
    EXPECT_TRUE(contains(r.out, "backup failed for volume /cygdrive/c/data\n")) << r.out.substr(0, 4000);
    auto rsync = calls("rsync");
    // The failed root's transfer; the next root still goes, then its file
    // index (a failed root's index is never sent).
    ASSERT_EQ(rsync.size(), 3u);
    EXPECT_EQ(rsync[1].argv.at(rsync[1].argv.size() - 2), "/cygdrive/d/");
    // The index comes from the run's temporary directory, in the tool set's form.
    const std::string index = rsync[2].argv.at(1);
    EXPECT_TRUE(index.starts_with("/cygdrive/") && index.ends_with("/out") && !contains(index, "\\")) << index;
    EXPECT_TRUE(onlyLog().filename().string().ends_with("_err.log"));
}

// The share-script routine sends the remote host one cmd.exe line through
// winexe; its quotes and backslashes must arrive as they were sent.
TEST_F(Install, RemoteCommandLineThroughWinexe) {
    std::string golden;
    {
        std::istringstream in(readFile(fs::path(SOURCE_DIR) / "tests" / "golden" / "share-script.txt"));
        golden = "cmd /c \"pushd ";
        for (std::string command; std::getline(in, command);) golden += "& " + command;
        golden += "\"";
    }
    install("initiatorfor=winhost\nwinexe=1\nsnapshot=1\ndrives= c: d: \nshare=\\\\srv\\bk\nshareuser=bob\n"
            "sharepassword=s3cret-pw\nsyslog=0\n");
    answer("winexe.act", "sleep 11000\n");  // long enough not to count as a quick failure
    answer("winexe.out", "Mark all writers as succesfully backed up...\r\nMark all writers as succesfully backed up...\r\n");
    answer("ssh.out", "OK\n");
    RunResult r = run({});
    EXPECT_EQ(r.status, 0) << r.out;
    auto w = calls("winexe");
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].argv, (Strings{"//winhost", golden}));
    expectCygwinReadsTheSame(w[0]);
    EXPECT_FALSE(contains(r.out, "s3cret-pw"));
    EXPECT_FALSE(contains(readFile(onlyLog()), "s3cret-pw"));
}

// Asking for help or the version starts no run: no log, no child, exit 0.
TEST_F(Install, HelpAndVersionStartNothing) {
    install("server=backupsrv\nclient=pc1\nroot=c:\\data\nsyslog=0\n");
    for (const char* ask : {"/?", "-?", "--help", "--version"}) {
        RunResult r = run({ask});
        EXPECT_EQ(r.status, 0) << ask << ": " << r.out;
        EXPECT_TRUE(r.out.starts_with(std::string(ask) == "--version" ? "quelmere " : "Usage: quelmere ")) << r.out;
    }
    EXPECT_TRUE(calls("ssh").empty());
    EXPECT_FALSE(fs::exists(root / "logs"));
    // The version the program prints is the one its resource carries, and
    // its manifest asks for no elevation, long paths and UTF-8.
    const std::wstring exe = (root / "bin" / "quelmere.exe").wstring();
    std::vector<char> info(GetFileVersionInfoSizeW(exe.c_str(), nullptr));
    ASSERT_FALSE(info.empty());
    ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, DWORD(info.size()), info.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT size = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &size));
    const std::string version = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                                std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                                std::to_string(HIWORD(fixed->dwFileVersionLS));
    EXPECT_EQ(run({"--version"}).out, "quelmere " + version + "\n");
    HMODULE image = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(image, nullptr);
    HRSRC res = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(res, nullptr);
    const std::string manifest(static_cast<const char*>(LockResource(LoadResource(image, res))),
                               SizeofResource(image, res));
    FreeLibrary(image);
    for (const char* wanted : {"level=\"asInvoker\"", ">true</longPathAware>", ">UTF-8</activeCodePage>"})
        EXPECT_TRUE(contains(manifest, wanted)) << wanted;
}

// Without shadow copies and without roots the run would back up the tool
// set's root: refused, with what to set.
TEST_F(Install, NoShadowCopiesAndNoRootIsRefused) {
    install("server=backupsrv\nclient=pc1\nwindowsshadow=0\nsyslog=0\n");
    answer("ssh.out", "OK\n");
    RunResult r = run({});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(contains(r.out, "nothing to back up: set windowsshadow to the drives (windowsshadow=C:) or root "
                                "to the directories (root=c:\\Users)\n")) << r.out;
    EXPECT_TRUE(calls("rsync").empty());
}

// "/etc/quelmere.conf" and "/bin/sh" are the install's: files any user can
// put at the root of the current drive steer nothing.
TEST_F(Install, RootPathsAreTheInstallsNotTheCurrentDrives) {
    const fs::path drive = root.root_path();
    ASSERT_FALSE(fs::exists(drive / "etc") || fs::exists(drive / "bin")) << "left from elsewhere: " << drive;
    fs::create_directories(drive / "etc");
    fs::create_directories(drive / "bin");
    writeFile(drive / "etc" / "quelmere.conf", "server=intruder\nprepare=echo planted\n");
    fs::copy_file(platform::fsPath(std::string(FAKES_DIR) + "/ssh.exe"), drive / "bin" / "sh.exe");
    install("server=backupsrv\nclient=pc1\nroot=c:\\data\nsyslog=0\nprepare=echo ready\n");
    answer("ssh.out", "OK\n");
    RunResult r = run({"-D", "1"});
    fs::remove_all(drive / "etc");
    fs::remove_all(drive / "bin");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(contains(r.out, "intruder")) << r.out;
    EXPECT_TRUE(calls("sh").empty()) << "the current drive's \\bin\\sh.exe ran";
    // The install has no sh.exe: the preparation was tried and did not start.
    EXPECT_TRUE(contains(r.out, "/bin/sh -c echo ready")) << r.out;
}

// Shadow copies of two drives: the PowerShell scripts go in on standard
// input (to the system's PowerShell, never bin's), the device paths come
// back, each becomes a link, and the copies are deleted at the end.
TEST_F(Install, ShadowCopiesThroughPowershellAndMklink) {
    const std::string id1 = "{11111111-aaaa-4bbb-8ccc-000000000001}";
    const std::string id2 = "{22222222-aaaa-4bbb-8ccc-000000000002}";
    const std::string dev1 = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1";
    const std::string dev2 = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy2";
    auto createLines = [](const std::string& drive) {
        return "$sc = (Get-WmiObject -List Win32_ShadowCopy).Create(\"" + drive + "\\\", \"ClientAccessible\")\n"
               "$so = Get-WmiObject Win32_ShadowCopy | Where-Object { $_.ID -eq $sc.ShadowID }\n"
               "$so.id\n"
               "$so.DeviceObject\n";
    };
    auto deleteLines = [](const std::string& id) {
        return "$so = Get-WmiObject Win32_ShadowCopy | Where-Object { $_.ID -eq \"" + id + "\" }\n$so.Delete()\n";
    };
    install("server=backupsrv\nclient=pc1\nwindowsshadow=C: D:\nsyslog=0\n");
    answer("ssh.out", "OK\n");
    answer("powershell.1.out", "\r\n__GENUS : 2\r\n" + id1 + "\r\n" + dev1 + "\r\n" + id2 + "\r\n" + dev2 + "\r\n");
    RunResult r = run({"-D", "1"});
    EXPECT_EQ(r.status, 0) << r.out;
    auto ps = calls("powershell");
    ASSERT_EQ(ps.size(), 2u) << r.out;
    EXPECT_EQ(ps[0].argv, (Strings{"-nologo", "-noprofile"}));
    EXPECT_EQ(ps[0].stdinText, createLines("C:") + createLines("D:"));
    EXPECT_EQ(ps[1].stdinText, deleteLines(id1) + deleteLines(id2));
    // Made without cmd (WinFiles.DirectoryLinkPointsAtItsTargetAsGiven shows
    // what such a link points to).
    EXPECT_TRUE(calls("cmd").empty());
    EXPECT_TRUE(contains(r.out, "creating link 0 to " + dev1 + "\ncreating link 1 to " + dev2 + "\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "shadow link:"));
    EXPECT_TRUE(contains(r.out, "removing shadow copies\nremoving " + id1 + "\nremoving " + id2 + "\n")) << r.out;
}

// The program is long-path aware: a root and a log directory deeper than 260
// characters work, from the log file's creation and rename to rsync's words.
// (The program itself and its working directory stay within 260: Windows
// starts no program from a longer path, and Wine refuses one too.)
TEST_F(Install, ARootAndALogDirectoryDeeperThan260CharactersWork) {
    fs::path deep = root;
    for (int i = 0; deep.wstring().size() <= 300; ++i) deep /= "a-rather-long-directory-name-" + std::to_string(i);
    fs::create_directories(deep / "data");
    const std::string data = (deep / "data").string(), logs = (deep / "logs").string();
    ASSERT_GT(data.size(), 260u);
    ASSERT_TRUE(platform::exists(data));
    install("server=backupsrv\nclient=pc1\nroot=" + data + "\nlogdir=" + logs + "\nsyslog=0\n");
    answer("ssh.out", "OK\n");
    RunResult r = run({});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "backup done\n"));
    // Listed through the seam: this test program has no long-path manifest.
    std::vector<std::string> names;
    ASSERT_TRUE(platform::listDir(logs, &names, nullptr));
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].ends_with("_ok.log")) << names[0];
    auto rsync = calls("rsync");
    ASSERT_EQ(rsync.size(), 2u);
    const Strings& words = rsync[0].argv;
    ASSERT_GE(words.size(), 2u);
    std::string expected = "/cygdrive/" + std::string(1, char(std::tolower(data[0]))) + data.substr(2) + "/";
    std::replace(expected.begin(), expected.end(), '\\', '/');
    EXPECT_EQ(words[words.size() - 2], expected);
    // Its directory on the server keeps within a file name's limit.
    const std::string dest = words.back();
    const std::string name = dest.substr(dest.rfind('/', dest.size() - 2) + 1);
    EXPECT_LE(name.size(), 246u) << name;
    expectCygwinReadsTheSame(rsync[0]);
}

// Dates `path` (a file or a directory) `seconds` back.
void age(const fs::path& path, long long seconds) {
    HANDLE h = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER t{{now.dwLowDateTime, now.dwHighDateTime}};
    t.QuadPart -= static_cast<unsigned long long>(seconds) * 10000000ULL;
    const FILETIME then{t.LowPart, t.HighPart};
    EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &then)) << path;
    CloseHandle(h);
}

// What a run left in %TEMP% without its lock file goes a day after its last
// change; a younger one stays.
TEST_F(Install, TemporaryDirectoriesWithoutALockGoADayAfterTheirLastChange) {
    install("server=backupsrv\nclient=pc1\nroot=c:\\data\nsyslog=0\n");
    answer("ssh.out", "OK\n");
    const fs::path base = platform::fsPath(platform::tempBase());
    const fs::path old = base / "quelmere-0ld0ld", young = base / "quelmere-y0ung1";
    for (const fs::path& dir : {old, young}) {
        fs::create_directories(dir / "sub");
        writeFile(dir / "sub" / "out", "index\n");
        for (const fs::path& p : {dir / "sub" / "out", dir / "sub", dir}) age(p, 2 * 24 * 3600);
    }
    age(young / "sub" / "out", 60);
    RunResult r = run({});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(fs::exists(old)) << r.out;
    EXPECT_TRUE(fs::exists(young / "sub" / "out"));
    EXPECT_TRUE(contains(r.out, "removed a temporary directory left a day ago or longer: " + old.string() + "\n"))
        << r.out;
    fs::remove_all(young);
}

DWORD childNamed(const wchar_t* exe) {
    DWORD pid = 0;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e))
        if (e.th32ParentProcessID == GetCurrentProcessId() && _wcsicmp(e.szExeFile, exe) == 0) pid = e.th32ProcessID;
    CloseHandle(snap);
    return pid;
}

// A Ctrl-Break while rsync runs: the transfer is stopped, and the run ends
// through the failure path with the event's name.
TEST_F(Install, StopEventDuringTheTransfer) {
    install("server=backupsrv\nclient=pc1\nroot=c:\\data\nsyslog=0\n");
    answer("ssh.out", "OK\n");
    answer("rsync.1.act", "chg 10\nwait\n");
    RunResult r;
    std::thread runner([&] { r = run({}); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(fakes / "calls" / "rsync.1.waiting") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const DWORD pid = childNamed(L"quelmere.exe");
    ASSERT_NE(pid, 0u);
    // quelmere.exe leads a process group of its own (runChild starts every
    // child so), which is where a console's Ctrl-Break can be aimed.
    if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid)) {
        const DWORD why = GetLastError();
        // Let the run go on: end the waiting rsync by hand.
        HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        PROCESSENTRY32W e{};
        e.dwSize = sizeof e;
        for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
            if (e.th32ParentProcessID != pid || _wcsicmp(e.szExeFile, L"rsync.exe") != 0) continue;
            HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, e.th32ProcessID);
            TerminateProcess(h, 1);
            CloseHandle(h);
        }
        CloseHandle(snap);
        runner.join();
        GTEST_SKIP() << "no console event can be sent here (GenerateConsoleCtrlEvent: error " << why
                     << "): Wine delivers none. stop_tests covers the handler's path in-process; only a real "
                        "Windows console shows quelmere.exe stopped by Ctrl-Break.";
    }
    runner.join();
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(contains(r.out, "interrupted by Ctrl-Break\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "local cleanup\n"));
    EXPECT_FALSE(contains(r.out, "backup done"));
    EXPECT_EQ(calls("rsync").size(), 1u);
    EXPECT_TRUE(onlyLog().filename().string().ends_with("_err.log"));
}

}  // namespace
