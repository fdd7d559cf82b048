// Shadow copies as roots and the remote Windows routines, run the way a user
// runs them, with recording stand-ins for powershell, cmd, winexe and touch.
#include <algorithm>
#include <sstream>

#include "e2e/harness.h"

namespace e2e {
namespace {

const std::string kId1 = "{11111111-aaaa-4bbb-8ccc-000000000001}";
const std::string kId2 = "{22222222-aaaa-4bbb-8ccc-000000000002}";
// A line that starts like an id but would be code inside the deletion script.
const std::string kNotAnId = "{$(Start-Process calc.exe)}";
// A device path no link can point at: longer than any path the system takes.
const std::string kUnlinkable = "\\" + std::string(5000, 'x');

std::string createLines(const std::string& drive) {
    return "$sc = (Get-WmiObject -List Win32_ShadowCopy).Create(\"" + drive + "\\\", \"ClientAccessible\")\n"
           "$so = Get-WmiObject Win32_ShadowCopy | Where-Object { $_.ID -eq $sc.ShadowID }\n"
           "$so.id\n"
           "$so.DeviceObject\n";
}

std::string deleteLines(const std::string& id) {
    return "$so = Get-WmiObject Win32_ShadowCopy | Where-Object { $_.ID -eq \"" + id + "\" }\n$so.Delete()\n";
}

// What PowerShell prints for two copies: noise, ids and device paths, CRLF.
std::string twoCopies(const std::string& kDev1, const std::string& kDev2) {
    // Trailing blanks after an id are cut; only a braced GUID is taken as one.
    return "\r\n__GENUS : 2\r\n" + kId1 + "\r\n" + kDev1 + "\r\n {not an id}\r\n" + kNotAnId + "\r\n" + kId2 +
           "  \r\n" + kDev2 + "\r\n";
}

// Failure mails go through a recording `Mail`.
class Mailing : public Sandbox {
protected:
    void SetUp() override {
        Sandbox::SetUp();
        fake("Mail");
    }
    std::string mailBody() const {
        auto mails = calls("Mail");
        return mails.empty() ? "" : mails.back().stdinText;
    }
};

class ShadowCopies : public Mailing {
protected:
    void SetUp() override {
        Mailing::SetUp();
        fake("powershell");
        // The "device paths" are directories here, written as PowerShell
        // writes a device path: the links must point at them.
        writeFile(fakes / "devices" / "HarddiskVolumeShadowCopy1" / "one.txt", "drive one\n");
        writeFile(fakes / "devices" / "HarddiskVolumeShadowCopy2" / "two.txt", "drive two\n");
        kDev1 = windowsForm(fakes / "devices" / "HarddiskVolumeShadowCopy1");
        kDev2 = windowsForm(fakes / "devices" / "HarddiskVolumeShadowCopy2");
    }
    static std::string windowsForm(const fs::path& p) {
        std::string s = p.string();
        std::replace(s.begin(), s.end(), '/', '\\');
        return s;
    }
    std::string kDev1, kDev2;
    std::string twoCopies() const { return ::e2e::twoCopies(kDev1, kDev2); }
    void installWith(const std::string& drives, const std::string& extra = "standalone=1\n") {
        install(extra + "bwlimit=0\nnotifyerr=admin@example.org\nwindowsshadow=" + drives + "\nbackupdir=" +
                (root / "dest").string() + "\n");
    }
    // The links made, from the run's "creating link" lines (at debug level 1).
    static std::vector<std::string> linkLines(const std::string& out) {
        std::vector<std::string> found;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("creating link ")) found.push_back(line.substr(0, line.find(" to ")));
        return found;
    }
    bool backedUp(const std::string& name) const {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root / "dest", ec); !ec && it != fs::end(it); it.increment(ec))
            if (it->path().filename() == name) return true;
        return false;
    }
};

TEST_F(ShadowCopies, WholeDrivesLeaveOutTheirSystemFilesAtTheTopOnly) {
    const fs::path drive = fakes / "devices" / "HarddiskVolumeShadowCopy1";
    for (const char* file : {"pagefile.sys", "hiberfil.sys", "swapfile.sys", "System Volume Information/tracking.log",
                             "$Recycle.Bin/S-1-5-18/deleted.txt", "sub/pagefile.sys", "tmp/t.txt", "mnt/m.txt"})
        writeFile(drive / file, "x\n");
    fakeCall("powershell", 1, twoCopies(), 0);
    installWith("C: D:");
    RunResult r = run({});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const char* gone : {"hiberfil.sys", "swapfile.sys", "tracking.log", "deleted.txt"})
        EXPECT_FALSE(backedUp(gone)) << gone;
    // Below the top a name is the user's own; the POSIX list never applies to a drive.
    for (const char* kept : {"one.txt", "two.txt", "pagefile.sys", "t.txt", "m.txt"}) EXPECT_TRUE(backedUp(kept)) << kept;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root / "dest", ec); !ec && it != fs::end(it); it.increment(ec))
        if (it->path().filename() == "pagefile.sys") {
            EXPECT_EQ(it->path().parent_path().filename(), "sub");
        }
}

TEST_F(ShadowCopies, DrivesBackedUpFromTheirLinksAndDeletedAtExit) {
    fakeCall("powershell", 1, twoCopies(), 0);
    installWith("C: D:");
    RunResult r = run({"-D", "1"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;

    auto ps = calls("powershell");
    ASSERT_EQ(ps.size(), 2u);
    EXPECT_EQ(ps[0].argv, (std::vector<std::string>{"-nologo", "-noprofile"}));
    EXPECT_EQ(ps[0].stdinText, createLines("C:") + createLines("D:"));
    EXPECT_EQ(ps[1].argv, (std::vector<std::string>{"-nologo", "-noprofile"}));
    EXPECT_EQ(ps[1].stdinText, deleteLines(kId1) + deleteLines(kId2));

    // Each link points at its device path: the files came through them.
    EXPECT_EQ(linkLines(r.out), (std::vector<std::string>{"creating link 0", "creating link 1"}));
    EXPECT_TRUE(backedUp("one.txt"));
    EXPECT_TRUE(backedUp("two.txt"));
    EXPECT_TRUE(contains(r.out, "creating shadows for C: D:\n"));
    EXPECT_TRUE(contains(r.out, "creating link 1 to " + kDev2 + "\n"));
    EXPECT_TRUE(contains(r.out, "removing shadow copies\nremoving " + kId1 + "\nremoving " + kId2 + "\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "shadow: "));
    EXPECT_FALSE(contains(r.out, "unable to create shadow copies"));
    EXPECT_TRUE(contains(r.out, "not a shadow copy id, ignored: " + kNotAnId + "\n")) << r.out;
    // The links went as links; what they pointed at is untouched.
    EXPECT_FALSE(fs::exists(app / "shadow"));
    EXPECT_TRUE(fs::exists(fakes / "devices" / "HarddiskVolumeShadowCopy1" / "one.txt"));
    EXPECT_TRUE(onlyLog().filename().string().ends_with("_ok.log"));
}

TEST_F(ShadowCopies, DoubledBlankInTheDriveListNamesNoDrive) {
    fakeCall("powershell", 1, twoCopies(), 0);
    installWith("C:  D:");
    RunResult r = run({});
    EXPECT_EQ(r.status, 0) << r.out;
    auto ps = calls("powershell");
    ASSERT_EQ(ps.size(), 2u);
    EXPECT_EQ(ps[0].stdinText, createLines("C:") + createLines("D:"));  // never the volume "\\"
    EXPECT_TRUE(backedUp("one.txt"));
    EXPECT_TRUE(backedUp("two.txt"));
    EXPECT_FALSE(contains(r.out, "unable to create shadow copies"));
}

// A drive without a root: the roots that were made are backed up, and the run
// fails instead of passing for a complete backup.
TEST_F(ShadowCopies, MissingDriveFailsTheRunAfterBackingUpTheOthers) {
    struct Case {
        const char* name;
        std::string drives;
        std::string createScript;
        bool firstLinkFails;
        std::vector<std::string> files;
    };
    const Case cases[] = {
        {"a drive without a copy", "C: D: E:", createLines("C:") + createLines("D:") + createLines("E:"),
         false, {"one.txt", "two.txt"}},
        {"a failed link reuses its number", "C: D:", createLines("C:") + createLines("D:"), true,
         {"two.txt"}},
    };
    fake("ssh", "", 255);  // the server cannot be reached
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(fakes / "calls");
        fs::remove_all(root / "dest");
        fs::remove_all(app / "logs");
        fakeCall("powershell", 1, ::e2e::twoCopies(c.firstLinkFails ? kUnlinkable : kDev1, kDev2), 0);
        installWith(c.drives);
        RunResult r = run({});
        EXPECT_EQ(r.status, 1) << r.out;
        auto ps = calls("powershell");
        ASSERT_EQ(ps.size(), 2u);
        EXPECT_EQ(ps[0].stdinText, c.createScript);
        EXPECT_EQ(ps[1].stdinText, deleteLines(kId1) + deleteLines(kId2));
        if (c.firstLinkFails) EXPECT_TRUE(contains(r.out, "shadow link: File name too long\n")) << r.out;
        EXPECT_TRUE(contains(r.out, "unable to create shadow copies for all drives\n"));
        EXPECT_FALSE(contains(r.out, "confirm no errors"));  // the snapshot is not marked complete
        for (const auto& f : c.files) EXPECT_TRUE(backedUp(f)) << f;
        EXPECT_TRUE(r.out.ends_with("backup failed\nlocal cleanup\nremoving shadow copies\n")) << r.out;
        EXPECT_FALSE(fs::exists(app / "shadow"));
        EXPECT_TRUE(onlyLog().filename().string().ends_with("_err.log"));
    }
}

// Every failure after PowerShell printed ids still deletes those copies.
TEST_F(ShadowCopies, FailuresEndTheRunAndDeleteWhatWasMade) {
    struct Case {
        const char* name;
        std::string extraConf;
        bool powershell;
        std::string out;
        int rc;
        bool linksFail;
        std::string message;
        std::string deleted;  // the deletion script, empty when none runs
    };
    const Case cases[] = {
        {"no link made", "standalone=1\n", true, ::e2e::twoCopies(kUnlinkable, kUnlinkable), 0, true,
         "no shadow volumes created",
         deleteLines(kId1) + deleteLines(kId2)},
        {"powershell fails after one copy", "standalone=1\n", true, kId1 + "\r\n" + kDev1 + "\r\n", 1, false,
         "failed to create shadows", deleteLines(kId1)},
        {"powershell fails before any copy", "standalone=1\n", true, "", 1, false, "failed to create shadows", ""},
        {"powershell missing", "standalone=1\n", false, "", 0, false, "failed to create shadows", ""},
        {"a later step fails", "server=backupsrv\n", true, twoCopies(), 0, false, "server-side preparation failed",
         deleteLines(kId1) + deleteLines(kId2)},
    };
    fake("ssh", "", 255);  // the server cannot be reached
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(fakes / "calls");
        fs::remove_all(app / "logs");
        fs::remove(fakes / "powershell");
        if (c.powershell) {
            fake("powershell");
            fakeCall("powershell", 1, c.out, c.rc);
        }
        installWith("C: D:", c.extraConf);
        RunResult r = run({});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(contains(r.out, c.message + "\n")) << r.out;
        auto ps = calls("powershell");
        if (c.deleted.empty()) {
            EXPECT_EQ(ps.size(), c.powershell ? 1u : 0u);
            EXPECT_FALSE(contains(r.out, "removing shadow copies"));
        } else {
            ASSERT_EQ(ps.size(), 2u);
            EXPECT_EQ(ps[1].stdinText, c.deleted);
            EXPECT_TRUE(r.out.ends_with("local cleanup\nremoving shadow copies\n")) << r.out;
        }
        EXPECT_TRUE(contains(mailBody(), c.message + "\n"));
        EXPECT_FALSE(fs::exists(app / "shadow"));
        EXPECT_TRUE(onlyLog().filename().string().ends_with("_err.log"));
    }
}

// PowerShell says on its standard error why no copy was made: the log shows
// it, with the secrets masked.
TEST_F(ShadowCopies, PowershellsComplaintIsLoggedMasked) {
    fakeCall("powershell", 1, "", 1, "Get-WmiObject : Access denied (s3cret-pw)\r\n");
    installWith("C:", "standalone=1\nsharepassword=s3cret-pw\n");
    RunResult r = run({});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(contains(r.out, "powershell: Get-WmiObject : Access denied (")) << r.out;
    EXPECT_FALSE(contains(r.out, "s3cret-pw"));
    EXPECT_TRUE(contains(r.out, "failed to create shadows\n"));
}

TEST_F(ShadowCopies, FailedDeletionIsReportedAndTheLinksStillGo) {
    fakeCall("powershell", 1, kId1 + "\r\n" + kDev1 + "\r\n", 0);
    fakeCall("powershell", 2, "Exception calling \"Delete\"\r\n", 1, "Access is denied.\r\n");
    installWith("C:");
    RunResult r = run({});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.out.ends_with("removing shadow copies\nshadow: Exception calling \"Delete\"\r\nAccess is denied.\r\n\n"))
        << r.out;
    EXPECT_FALSE(fs::exists(app / "shadow"));
    EXPECT_TRUE(onlyLog().filename().string().ends_with("_ok.log"));
}

// ---- the remote Windows routines -------------------------------------------

const std::string kPassword = "s3cret-pw";
const std::string kNetworkError = "NT_STATUS_UNEXPECTED_NETWORK_ERROR\n";

class RemoteWindows : public Mailing {
protected:
    void SetUp() override {
        Mailing::SetUp();
        fake("touch");
        fake("winexe");
    }
    void installRemote(const std::string& extra) {
        install("initiatorfor=winhost\nwinexe=1\nsnapshot=1\ndrives= c: d: \nshare=\\\\srv\\bk\nshareuser=bob\n"
                "sharepassword=" + kPassword + "\nnotifyerr=admin@example.org\n" + extra);
    }
    // A remote run that takes longer than the quick-failure window: winexe
    // moves the run's clock on instead of taking the time (and the run's own
    // pauses move it on too, instead of waiting).
    void slowAttempt() {
        const std::string clock = (root / "clock").string();
        env["QUELMERE_TEST_CLOCK"] = clock;
        writeFile(root / "clock", "0\n");
        writeFile(fakes / "winexe.sh", "awk '{ print $1 + 11 }' '" + clock + "' > '" + clock + ".new' && mv '" + clock +
                                           ".new' '" + clock + "'\n");
    }
    // Attempts that end at once, on a machine of any speed: the run's clock
    // stands still.
    void quickAttempts() {
        env["QUELMERE_TEST_CLOCK"] = (root / "clock").string();
        writeFile(root / "clock", "@1000\n");
    }
    // The password reaches winexe's command line and nothing else: not the
    // console, the log, the system log or the mail.
    void expectPasswordOnlyInWinexe(const RunResult& r) {
        EXPECT_FALSE(contains(r.out, kPassword)) << r.out;
        EXPECT_FALSE(contains(r.err, kPassword)) << r.err;
        EXPECT_FALSE(contains(readFile(onlyLog()), kPassword));
        for (const auto& e : fs::directory_iterator(fakes / "calls")) {
            std::string name = e.path().filename().string();
            if (name.starts_with("winexe.") && name.ends_with(".argv")) continue;
            EXPECT_FALSE(contains(readFile(e.path()), kPassword)) << name;
        }
    }
};

// The share script's commands from the golden list, which the unit tests
// check against the same settings; the share is mapped by the list itself.
std::string backupLine() {
    std::istringstream golden(readFile(fs::path(__FILE__).parent_path().parent_path() / "golden" / "share-script.txt"));
    std::string line = "cmd /c \"pushd ";
    for (std::string command; std::getline(golden, command);) line += "& " + command;
    return line + "\"";
}

const std::string kImageLine = "cmd /c \"net use \\\\srv\\bk /user:bob " + kPassword +
                               "& pushd \\\\srv\\bk& cd backup/winhost/current"
                               "& ..\\..\\..\\bin\\snapshot c: c drive-c.sna -L100000 --usevss"
                               "& ..\\..\\..\\bin\\snapshot d: d drive-d.sna -L100000 --usevss\"";

TEST_F(RemoteWindows, ValuesThatCmdWouldInterpretAreRefusedBeforeAnythingStarts) {
    struct Case {
        const char* key;
        std::string value;
    };
    const Case cases[] = {
        {"share", "\\\\srv\\bk&calc"}, {"shareuser", "bob|more"},   {"sharepassword", "pw&del x"},
        {"tag", "daily^"},                {"vshadow", "v<in"},        {"drives", "c: \"d:\""},
        {"backupdir", "b%PATH%"},         {"initiatorfor", "host>out"}, {"tag", "dai\nly"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        fs::remove_all(app);
        fs::remove_all(fakes / "calls");
        bool inFile = c.value.find('\n') == std::string::npos;
        installRemote(inFile ? std::string(c.key) + "=" + c.value + "\n" : "");
        RunResult r = run(inFile ? std::vector<std::string>{} : std::vector<std::string>{"-t", c.value});
        EXPECT_EQ(r.status, 1);
        // A tag is held to the server's rule for snapshot names before anything else.
        const std::string why = std::string(c.key) == "tag"
                                    ? "refusing the tag: use letters, digits, '_', '-' and '.', not beginning with '.' or '-', at most 64\n"
                                    : std::string("refusing the setting ") + c.key +
                                          ": it holds a character that cmd.exe would interpret (& | < > ^ \" % or a line break)\n";
        EXPECT_TRUE(contains(r.out, why)) << r.out;
        EXPECT_FALSE(contains(r.out, c.value));
        EXPECT_FALSE(contains(readFile(onlyLog()), c.value));
        EXPECT_TRUE(calls("winexe").empty());
    }
}

TEST_F(RemoteWindows, ShareScriptSucceedsOnMarkAllWriters) {
    slowAttempt();
    fake("winexe", "Creating shadow set\r\nMark all writers as succesfully backed up...\r\n"
                   "Creating shadow set\r\nMark all writers as succesfully backed up...\r\n");  // c: and d:
    installRemote("");
    RunResult r = run({});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    auto w = calls("winexe");
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].argv, (std::vector<std::string>{"//winhost", backupLine()}));
    EXPECT_TRUE(contains(r.out, "preparing rsync snapshot backup for c: d on winhost\n"));
    EXPECT_TRUE(contains(r.out, "retry running remote windows command: winexe //winhost cmd /c \"pushd & sync& net use "
                                "\\\\srv\\bk /user:bob (hidden)& pushd"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "backup done\nlocal cleanup\n"));
    EXPECT_FALSE(contains(r.out, "ended too fast"));
    EXPECT_FALSE(contains(r.err, "STDERR output"));
    EXPECT_TRUE(onlyLog().filename().string().ends_with("_ok.log"));
    // The system log lines carry the remote host in their tag.
    auto logged = calls("logger");
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged[0].argv.at(1), "quelmere winhost");
    expectPasswordOnlyInWinexe(r);
}

// Quick attempts that name the network error are retried at once, eight at
// most, and only the last one counts.
TEST_F(RemoteWindows, ShareScriptFailsWithoutMarkAllWritersInTheLastAttempt) {
    quickAttempts();
    std::string echoed = "net use \\\\srv\\bk /user:bob " + kPassword + ": System error 1326\n" + kNetworkError;
    fake("winexe", "still trying\n", 1, echoed);
    fakeCall("winexe", 1, "Mark all writers\n", 0, kNetworkError);
    installRemote("");
    RunResult r = run({});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(calls("winexe").size(), 8u);
    EXPECT_EQ(calls("touch").size(), 0u);
    EXPECT_TRUE(contains(r.out, "ended too fast - let's see if we are going to retry\n"));
    EXPECT_TRUE(contains(r.err, "STDERR output: net use \\\\srv\\bk /user:bob (hidden): System error 1326\n")) << r.err;
    EXPECT_TRUE(contains(r.out, "\n\n======================\nstill trying\n\nfailed to start backup remotely winhost\n"))
        << r.out;
    EXPECT_TRUE(contains(mailBody(), "failed to start backup remotely winhost\n"));
    EXPECT_TRUE(contains(mailBody(), "/user:bob (hidden)"));
    EXPECT_TRUE(onlyLog().filename().string().ends_with("_err.log"));
    expectPasswordOnlyInWinexe(r);
}

// Eight quick attempts that name the network error, so no pause; the last
// one is judged. One long attempt is the unit tests' matter.
TEST_F(RemoteWindows, DriveImageMarksTheSnapshotComplete) {
    quickAttempts();
    fake("winexe", "Success\r\nSuccess\r\n", 0, kNetworkError);
    installRemote("drivesnapshot=1\nstandalone=1\n");
    RunResult r = run({});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    auto w = calls("winexe");
    ASSERT_EQ(w.size(), 8u);
    for (const auto& call : w) EXPECT_EQ(call.argv, (std::vector<std::string>{"//winhost", kImageLine}));
    auto t = calls("touch");
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].argv, std::vector<std::string>{"backup/winhost/current/completed-without-errors"});
    EXPECT_TRUE(contains(r.out, "preparing drive snapshot backup for c: d on winhost\n"));
    EXPECT_TRUE(contains(r.out, "no server-side finishing\nlocal cleanup\n")) << r.out;
    EXPECT_TRUE(onlyLog().filename().string().ends_with("_ok.log"));
    expectPasswordOnlyInWinexe(r);
}

TEST_F(RemoteWindows, DriveImageFailsWithTooFewSuccesses) {
    quickAttempts();
    fake("winexe", "Success\n", 0, "echo " + kPassword + "\n" + kNetworkError);  // two drives need two
    installRemote("drivesnapshot=1\nstandalone=1\n");
    RunResult r = run({});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(calls("touch").size(), 0u);
    EXPECT_TRUE(contains(r.out, "drives to back up: c: d, partially unsuccessfull, successfully stored 1\n"
                                "Success\n\n"
                                "\n======================\necho (hidden)\n" + kNetworkError + "\n"
                                "no server-side finishing\nwindows snapshot failed for winhost\n"))
        << r.out;
    EXPECT_TRUE(contains(mailBody(), "windows snapshot failed for winhost\n"));
    EXPECT_TRUE(onlyLog().filename().string().ends_with("_err.log"));
    expectPasswordOnlyInWinexe(r);
}

}  // namespace
}  // namespace e2e
