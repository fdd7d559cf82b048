// quelmere.exe where the installer puts it: the program alone in a directory
// that is no bin, the configuration, logs and keys in the machine's
// ProgramData\quelmere, and the tool set wherever toolsetroot says.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <windows.h>

#include <sddl.h>

#include "platform/platform.h"
#include "unit/helpers.h"

namespace {

namespace fs = std::filesystem;

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

void writeFile(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

class Installed : public ::testing::Test {
protected:
    fs::path root, program, tools, fakes, data;

    void SetUp() override {
        data = platform::fsPath(platform::installDataDir());
        ASSERT_FALSE(data.empty());
        ASSERT_FALSE(fs::exists(data)) << "left from elsewhere: " << data;
        std::string made;
        ASSERT_TRUE(platform::makeTempDir(&made, nullptr));
        root = platform::fsPath(made);
        program = root / "Program Files" / "quelmere";
        tools = root / "cygwin64";
        fakes = root / "fakes";
        fs::create_directories(program);
        fs::create_directories(tools / "bin");
        fs::create_directories(fakes);
        fs::copy_file(platform::fsPath(QUELMERE_EXE), program / "quelmere.exe");
        // The stand-in for ssh records as sh too: "/bin/sh" must be the tool set's.
        for (const auto& [from, name] : {std::pair{"ssh", "ssh"}, {"rsync", "rsync"}, {"ssh", "sh"}})
            fs::copy_file(platform::fsPath(std::string(FAKES_DIR) + "/" + from + ".exe"),
                          tools / "bin" / (std::string(name) + ".exe"));
        ASSERT_TRUE(platform::setEnv("FAKE_DIR", fakes.string(), nullptr));
    }
    void TearDown() override {
        platform::removeTree(data.string());  // the next test program must not find an install
        if (!HasFailure()) platform::removeTree(root.string());
    }

    struct Result {
        int status = -1;
        std::string out;
    };
    Result run(const std::vector<std::string>& args) {
        platform::ChildSpec proc;
        proc.argv = {(program / "quelmere.exe").string()};
        proc.argv.insert(proc.argv.end(), args.begin(), args.end());
        proc.out = platform::Output::Capture;
        proc.err = platform::ErrOutput::ToOutput;
        auto r = platform::runChild(proc);
        EXPECT_TRUE(r.started) << r.error;
        std::string out;
        for (char c : r.out)
            if (c != '\r') out += c;
        return {r.status, out};
    }
    size_t calls(const std::string& name) const {
        size_t n = 0;
        while (fs::exists(fakes / "calls" / (name + "." + std::to_string(n + 1) + ".argv"))) ++n;
        return n;
    }
};

// The configuration comes from ProgramData, ssh and rsync from the named
// tool set, the log goes to ProgramData's logs: a backup without a hand edit.
TEST_F(Installed, BacksUpWithTheToolSetTheConfigurationNames) {
    writeFile(data / "etc" / "quelmere.conf", "server=backupsrv\nclient=pc1\nroot=c:\\data\nsyslog=0\nprepare=echo ready\n"
                                                  "toolsetroot=" + tools.string() + "\n");
    writeFile(fakes / "ssh.out", "OK\n");
    const std::string oldPath = platform::getEnv("PATH").value_or("");
    Result r = run({});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "installed layout: changing directory to " + data.string() + "\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "PATH: " + (tools / "bin").string() + ";")) << r.out;
    EXPECT_TRUE(contains(r.out, "backup done\n")) << r.out;
    // No defaults file here: named in full, not as etc/defaults.
    EXPECT_TRUE(contains(r.out, "unable to read config file " + (data / "etc" / "defaults").string() + ": ")) << r.out;
    EXPECT_EQ(calls("rsync"), 2u);
    EXPECT_GE(calls("ssh"), 1u);
    EXPECT_EQ(calls("sh"), 1u) << r.out;
    size_t logs = 0;
    for (const auto& e : fs::directory_iterator(data / "logs")) logs += e.path().filename().string().ends_with("_ok.log");
    EXPECT_EQ(logs, 1u);
    EXPECT_FALSE(fs::exists(program / "logs"));
}

// Where everyone may write: what an access list inherited from a
// directory users may change would give.
bool openToEveryone(const fs::path& p) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;WD)",
                                                              SDDL_REVISION_1, &sd, nullptr))
        return false;
    const bool ok = SetFileSecurityW(p.wstring().c_str(), DACL_SECURITY_INFORMATION, sd);
    LocalFree(sd);
    return ok;
}

// The key's directory and the logs are held to the configuration's rule:
// a .ssh others may change could hand ssh a config that starts their
// program as SYSTEM. The run names the directory and starts nothing.
TEST_F(Installed, KeysAndLogsOthersMayChangeAreRefused) {
    writeFile(data / "etc" / "quelmere.conf", "server=backupsrv\nclient=pc1\nroot=c:\\data\nsyslog=0\ntoolsetroot=" +
                                                  tools.string() + "\n");
    for (const char* dir : {".ssh", "logs"}) {
        SCOPED_TRACE(dir);
        fs::remove_all(data / ".ssh");
        fs::remove_all(data / "logs");
        fs::create_directories(data / dir);
        ASSERT_TRUE(openToEveryone(data / dir)) << GetLastError();
        Result r = run({});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(contains(r.out, "refusing the configuration in " + (data / dir).string() + ": ")) << r.out;
        EXPECT_TRUE(contains(r.out, "may change it")) << r.out;
    }
    EXPECT_EQ(calls("ssh") + calls("rsync"), 0u);
}

// A local backup directory on a drive that is not there: the check says so
// instead of "a run would start".
TEST_F(Installed, CheckRefusesABackupDirectoryOnAMissingDrive) {
    fs::create_directories(root / "data");
    writeFile(data / "etc" / "quelmere.conf", "standalone=1\nwindowsshadow=0\nroot=" + (root / "data").string() +
                                                  "\nbackupdir=Q:\\backups\nsyslog=0\ntoolsetroot=" +
                                                  tools.string() + "\n");
    Result r = run({"check"});
    EXPECT_EQ(r.status, 1) << r.out;
    // (The drive as the tool set's path gives it back: q:\.)
    EXPECT_TRUE(contains(r.out, "the local backup directory Q:\\backups cannot be made: q:\\ is not there\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "a run would start")) << r.out;
}

// A tool set that is not there, or holds no rsync, or is not named at all,
// ends the run before anything starts, saying which setting is wrong.
TEST_F(Installed, AToolSetThatIsNotThereIsRefused) {
    fs::create_directories(root / "empty" / "bin");
    const std::string conf = (data / "etc" / "quelmere.conf").string();
    const struct {
        std::string line, why;
    } cases[] = {
        {"toolsetroot=" + (root / "missing").string(),
         "refusing toolsetroot \"" + (root / "missing").string() + "\": not a directory"},
        {"toolsetroot=" + (root / "empty").string(), "refusing toolsetroot \"" + (root / "empty").string() +
                                                         "\": its bin holds no rsync"},
        {"", "no tool set: set toolsetroot= in " + conf +
                 " to the directory whose bin holds ssh.exe, rsync.exe and sh.exe (such as C:\\cygwin64)"},
    };
    for (const auto& c : cases) {
        writeFile(data / "etc" / "quelmere.conf", "server=backupsrv\nclient=pc1\nroot=c:\\data\nsyslog=0\n" + c.line + "\n");
        Result r = run({});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(contains(r.out, c.why)) << r.out;
        EXPECT_FALSE(contains(r.out, "starting daily backup")) << r.out;
    }
    EXPECT_EQ(calls("ssh") + calls("rsync"), 0u);
}

// The installer's configuration as it installs it (CR LF lines): the first
// run stops before it makes a shadow copy and asks for the server; the
// check names the tool set too. Nothing is started.
TEST_F(Installed, TheInstallersOwnConfigurationAsksWhatToFillIn) {
    std::string conf = readFile(platform::fsPath(SOURCE_DIR) / "dist" / "windows" / "quelmere.conf");
    for (size_t at = 0; (at = conf.find('\n', at)) != std::string::npos; at += 2) conf.insert(at, "\r");
    writeFile(data / "etc" / "quelmere.conf", conf);
    const std::string file = (data / "etc" / "quelmere.conf").string();
    const std::string noServer = "no backup server: set server= in " + file + " to the backup server's host name";
    const std::string noTools = "no tool set: set toolsetroot= in " + file;
    Result r = run({});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(contains(r.out, noServer)) << r.out;
    EXPECT_FALSE(contains(r.out, "creating shadows")) << r.out;
    Result checked = run({"check"});
    EXPECT_EQ(checked.status, 1) << checked.out;
    EXPECT_TRUE(contains(checked.out, noServer)) << checked.out;
    EXPECT_TRUE(contains(checked.out, noTools)) << checked.out;
    EXPECT_EQ(calls("ssh") + calls("rsync") + calls("sh"), 0u);
}

// Without the installer's configuration the program's own directory stays
// the root, as before: its etc\quelmere.conf is read.
TEST_F(Installed, WithoutTheInstallersConfigurationTheProgramsDirectoryIsTheRoot) {
    writeFile(program / "etc" / "quelmere.conf", "server=\nsyslog=0\nbogus=1\n");
    Result r = run({"check"});
    EXPECT_FALSE(contains(r.out, "installed layout")) << r.out;
    EXPECT_TRUE(contains(r.out, "unknown key \"bogus\"")) << r.out;
}

}  // namespace
