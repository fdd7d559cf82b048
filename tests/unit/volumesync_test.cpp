// Where each root goes and how rsync is called, from tables of cases.
#include <gtest/gtest.h>

#include <algorithm>

#include "run/configstore.h"
#include "run/runstate.h"
#include "run/summary.h"
#include "run/transferoptions.h"
#include "run/volumesync.h"

namespace {

// A drive letter of either case is lowered under /cygdrive and its backslashes become slashes; a
// path without a letter drive, such as "1:", stays as it is.
TEST(CygPath, DriveLettersOfEitherCase) {
    const std::pair<const char*, const char*> cases[] = {
        {"c:\\data\\x", "/cygdrive/c/data/x"}, {"d:/a\\b", "/cygdrive/d/a/b"}, {"c:", "/cygdrive/c"},
        {"C:\\Data\\Upper", "/cygdrive/c/Data/Upper"}, {"/home/x", "/home/x"}, {"", ""},
        {"1:\\x", "1:\\x"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(cygPath(in), out) << in;
}

// lastlines keeps the last n pieces of the text split at newlines.
TEST(LastLines, KeepsTheLastPieces) {
    EXPECT_EQ(lastlines("", 40), "");
    EXPECT_EQ(lastlines("a\nb\nc\n", 40), "a\nb\nc\n");
    EXPECT_EQ(lastlines("a\nb\nc", 2), "b\nc");
    // A trailing newline leaves an empty last piece that counts as one, so the last 2 pieces of
    // "a\nb\nc\n" are "c\n".
    EXPECT_EQ(lastlines("a\nb\nc\n", 2), "c\n");
}

// Slashes, backslashes and colons become '_', leading separators are dropped, and a trailing '/'
// is added unless nothing is left, as for "/".
TEST(LnPrefix, SubdirectoryNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"/cygdrive/c/data", "cygdrive_c_data/"}, {"/cygdrive/c/My Data:x", "cygdrive_c_My Data_x/"},
        {"\\/x", "_x/"},                           {"/", ""},
        {"//\\\\", ""},                            {"shadow_2", "shadow_2/"},
        {"data", "data/"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(lnprefixOf(in), out) << in;
}

// A directory name on the server stays within its limit (with "fileindex:" in
// front), and two long roots that differ only at their ends stay apart.
TEST(LnPrefix, LongNamesAreCutAndHashed) {
    // 245 characters fit unchanged; with the trailing '/' that makes 246, the length that longer
    // names are cut to.
    const std::string fits(245, 'a');
    EXPECT_EQ(lnprefixOf("/" + fits), fits + "/");
    const std::string deep = "/cygdrive/c/" + std::string(150, 'x') + "/" + std::string(150, 'y');
    // These two roots differ only in their last character, which lies past the cut, so only the
    // hash keeps them apart.
    const std::string a = lnprefixOf(deep + "1"), b = lnprefixOf(deep + "2");
    EXPECT_EQ(a.size(), 246u);
    EXPECT_NE(a, b);
    EXPECT_TRUE(a.starts_with("cygdrive_c_xxx")) << a;
    // The hash depends only on the root, so each run finds the directory of the run before.
    EXPECT_EQ(a, lnprefixOf(deep + "1"));  // the same root, the same name, run after run
    // Never cut inside a UTF-8 character.
    const std::string wide = lnprefixOf("/" + std::string(1, 'a') + [] {
        std::string s;
        for (int i = 0; i < 150; ++i) s += "\xc3\xa9";
        return s;
    }());
    // One 'a' and then 150 two-byte characters is too long, so the name is cut.
    EXPECT_LE(wide.size(), 246u);
    const std::string name = wide.substr(0, wide.size() - 10);
    // After the one-byte 'a', every whole character takes two bytes, so the part before the last
    // 10 bytes must have an odd length.
    EXPECT_EQ((name.size() - 1) % 2, 0u) << "cut within a character";
}

// planTransfer reads the global config, isStandalone and iscygwin, so each test starts from the
// defaults with client pc1 and resets isStandalone afterwards.
class Plan : public ::testing::Test {
protected:
    void SetUp() override {
        config = defaultConfig();
        config["client"] = "pc1";
        isStandalone = false;
        iscygwin = false;
    }
    void TearDown() override { isStandalone = false; }
};

// The rootprefix is put in front of the root, and '/' is added unless the result already ends in a
// slash or backslash, as "x\\" shows.
TEST_F(Plan, SyncRootFromRootPrefix) {
    struct Case { const char* prefix; const char* root; const char* syncroot; };
    const Case cases[] = {
        {"/snap", "/cygdrive/c/x", "/snap/cygdrive/c/x/"}, {"/snap", "data", "/snap/data/"},
        {"D:\\snap\\", "data", "D:\\snap\\data/"},        {"", "/cygdrive/b", "/cygdrive/b/"},
        {"", "/", "/"},                                    {"", "x\\", "x\\"},
        // Never an rsync option: a leading "-" becomes a relative path.
        {"", "-r", "./-r/"},                               {"--rsh=sh -c id x", "/d", "./--rsh=sh -c id x/d/"},
        {"-", "d", "./-/d/"},
    };
    // An empty prefix with "-r" gives "./-r/", so rsync can never read a root as an option.
    for (const auto& c : cases) {
        config["rootprefix"] = c.prefix;
        EXPECT_EQ(planTransfer(c.root, c.root).syncroot, c.syncroot) << c.prefix << " + " << c.root;
    }
}

TEST_F(Plan, TargetsByServerStandaloneAndPullMode) {
    struct Case {
        const char* server; bool standalone; const char* initiatorfor; const char* downwards;
        const char* synctarget; const char* syncroot; const char* indextarget; const char* keytarget;
    };
    // With a server, targets are backup@srv: paths under pc1/current, and standalone drops the
    // client directory. With no server, a non-standalone run writes to a local pc1/ path without
    // current. With initiatorfor the source becomes root@host9: and the target becomes local;
    // downwards turns the push back on. keytarget is "backup@" with an empty server.
    const Case cases[] = {
        {"srv", false, "", "", "backup@srv:bk/backup/pc1/current/cygdrive_c_d/", "/cygdrive/c/d/",
         "backup@srv:bk/backup/pc1/current/fileindex:cygdrive_c_d", "backup@srv"},
        {"srv", true, "", "", "backup@srv:bk/backup/cygdrive_c_d/", "/cygdrive/c/d/",
         "backup@srv:bk/backup/fileindex:cygdrive_c_d", "backup@srv"},
        {"", true, "", "", "bk/backup/cygdrive_c_d/", "/cygdrive/c/d/", "bk/backup/fileindex:cygdrive_c_d", "backup@"},
        {"", false, "", "", "bk/backup/pc1/cygdrive_c_d/", "/cygdrive/c/d/", "bk/backup/pc1/fileindex:cygdrive_c_d", "backup@"},
        {"srv", false, "host9", "", "bk/backup/pc1/current/cygdrive_c_d/", "root@host9:/cygdrive/c/d/",
         "backup@srv:bk/backup/pc1/current/fileindex:cygdrive_c_d", "root@host9"},
        {"srv", false, "host9", "yes", "backup@srv:bk/backup/pc1/current/cygdrive_c_d/", "/cygdrive/c/d/",
         "backup@srv:bk/backup/pc1/current/fileindex:cygdrive_c_d", "backup@srv"},
    };
    config["backuppath"] = "bk";
    for (const auto& c : cases) {
        config["server"] = c.server;
        config["initiatorfor"] = c.initiatorfor;
        config["downwards"] = c.downwards;
        isStandalone = c.standalone;
        Transfer t = planTransfer("/cygdrive/c/d", "/cygdrive/c/d");
        std::string label = std::string(c.server) + "/" + (c.standalone ? "standalone" : "") + "/" + c.initiatorfor;
        EXPECT_EQ(t.synctarget, c.synctarget) << label;
        EXPECT_EQ(t.syncroot, c.syncroot) << label;
        EXPECT_EQ(t.indextarget, c.indextarget) << label;
        EXPECT_EQ(t.keytarget, c.keytarget) << label;
        // localWithoutStandalone holds only when there is no server and the run is not standalone.
        EXPECT_EQ(t.localWithoutStandalone, !*c.server && !c.standalone) << label;
    }
}

// "/" gets the index name ":root", and a ':' inside a root becomes '_'.
TEST_F(Plan, FileIndexLiesBesideTheRootsDirectory) {
    config["server"] = "srv";
    EXPECT_EQ(planTransfer("/", "/").indextarget, "backup@srv:backup/pc1/current/fileindex::root");
    EXPECT_EQ(planTransfer("/cygdrive/c/a:b", "/cygdrive/c/a:b").indextarget,
              "backup@srv:backup/pc1/current/fileindex:cygdrive_c_a_b");
}

// "/" never shares the snapshot's top with the other roots and the run's own
// files; standalone targets keep their layout.
TEST_F(Plan, SlashHasADirectoryOfItsOwn) {
    config["server"] = "srv";
    // "/" lands in its own ":root" directory under current, and backpath "../.." leads from there
    // back up by the two levels.
    Transfer t = planTransfer("/", "/");
    EXPECT_EQ(t.synctarget, "backup@srv:backup/pc1/current/:root/");
    EXPECT_EQ(t.backpath, "../..");
    config["initiatorfor"] = "host9";
    // When pulling, the target is a local path, so it has no backup@srv: part.
    EXPECT_EQ(planTransfer("/", "/").synctarget, "backup/pc1/current/:root/");
    config["initiatorfor"] = "";
    config["standalone"] = "1";
    isStandalone = true;
    // Standalone, "/" goes straight into backup/ and gets no ":root" directory of its own.
    EXPECT_EQ(planTransfer("/", "/").synctarget, "backup@srv:backup/");
}

// A backuppath with a drive letter is turned into its /cygdrive form, here /cygdrive/e/store.
TEST_F(Plan, DriveLetterBackupPathGoesThroughCygPath) {
    config["backuppath"] = "e:\\store";
    config["standalone"] = "1";
    isStandalone = true;
    EXPECT_EQ(planTransfer("/x", "/x").synctarget, "/cygdrive/e/store/backup/x/");
}

// Builds the whole rsync argument list for one pushed root and one standalone "/".
TEST_F(Plan, RsyncVector) {
    config["server"] = "srv";
    // The double blank must not make an empty argument; only "--one" and "--two" come out.
    config["extraargs"] = "--one  --two ";
    VolumeJob job;
    job.compressoption = "z";
    job.defaultexcl = {"/tmp/*", "/proc/*", "/sys/*", "/var/tmp/*", "/mnt/*", "/export/tmp/*"};
    job.prefix = {"ssh", "-A", "backup@srv"};
    const Argv common = {"--bwlimit=150", "--timeout=1800",
                         "--out-format=chg=%i:perms=%B:group=%G:user=%U:mtime=%M:size=%l:lm=%L:f=%f"};
    const Argv excludes = {"--exclude=/tmp/*",     "--exclude=/proc/*", "--exclude=/sys/*",
                           "--exclude=/var/tmp/*", "--exclude=/mnt/*",  "--exclude=/export/tmp/*"};
    // The compress option joins the short flags as "-rliitvz". --link-dest paths are taken
    // relative to the target directory, so a root two levels below the client directory goes up
    // with "../../".
    Argv expected = {"ssh", "-A", "backup@srv", "rsync", "-rliitvz", "-H",
                     "--link-dest=../../latest/cygdrive_c_d/", "--link-dest=../../previous/cygdrive_c_d/",
                     "--link-dest=../../lastgood/cygdrive_c_d/"};
    expected.insert(expected.end(), common.begin(), common.end());
    expected.push_back("--delete");
    // The system directories' excludes belong to "/" alone.
    expected.insert(expected.end(), {"--one", "--two", "/cygdrive/c/d/", "backup@srv:backup/pc1/current/cygdrive_c_d/"});
    EXPECT_EQ(rsyncCommand(planTransfer("/cygdrive/c/d", "/cygdrive/c/d"), job), expected);

    // Standalone, no compression, no prefix, the whole drive: no --delete and
    // the link references name the client's own trees.
    isStandalone = true;
    config["extraargs"] = "";
    job.compressoption = "";
    job.prefix = {};
    Argv whole = {"rsync", "-rliitv", "-H", "--link-dest=../latest/", "--link-dest=../previous/",
                  "--link-dest=../lastgood/"};
    whole.insert(whole.end(), common.begin(), common.end());
    whole.insert(whole.end(), excludes.begin(), excludes.end());
    whole.insert(whole.end(), {"/", "backup@srv:backup/"});
    EXPECT_EQ(rsyncCommand(planTransfer("/", "/"), job), whole);
}

// The system excludes apply to whole-system and whole-drive roots only, decided from the root as
// written.
TEST_F(Plan, SystemExcludesForTheWholeSystemAndWholeDrivesOnly) {
    VolumeJob job;
    job.defaultexcl = {"/tmp/*", "/mnt/*"};
    auto excludes = [&](const std::string& root) {
        Argv found;
        for (const auto& a : rsyncCommand(planTransfer(root, root), job))
            if (a.starts_with("--exclude=")) found.push_back(a.substr(10));
        return found;
    };
    const Argv posix = {"/tmp/*", "/mnt/*"};
    // Any form of a drive root gets the Windows list, not job.defaultexcl.
    const Argv windows = {"/pagefile.sys", "/hiberfil.sys", "/swapfile.sys", "/System Volume Information",
                          "/$Recycle.Bin"};
    const struct {
        std::string root;
        Argv want;
    } cases[] = {
        {"/", posix},           {"//", posix},
        {"/cygdrive/c", windows}, {"/cygdrive/c/", windows}, {"/cygdrive/D//", windows},
        {"C:", windows},        {"C:\\", windows},         {"d:/", windows},
        {"/home/anna", {}},     {"/cygdrive/c/data", {}},  {"/cygdrive/", {}},
        {"/cygdrive/cd", {}},   {"C:\\data", {}},          {"1:", {}},
        {"shadow/0", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(excludes(c.root), c.want) << c.root;
    config["rootprefix"] = "/snap";
    // A rootprefix does not change the choice, because it is made on the root and not on the
    // synced path.
    EXPECT_EQ(excludes("/"), posix);
}

// iotimeout becomes --timeout, and owners=1 adds the ownership flags.
TEST_F(Plan, IdleLimitAndOwnersFromTheSettings) {
    config["server"] = "srv";
    config["iotimeout"] = "90";
    config["owners"] = "1";
    VolumeJob job;
    auto has = [](const Argv& v, const std::string& a) { return std::find(v.begin(), v.end(), a) != v.end(); };
    Argv pushed = rsyncCommand(planTransfer("/d", "/d"), job);
    EXPECT_TRUE(has(pushed, "--timeout=90"));
    // Pushing to a server sends --fake-super to the remote rsync through -M.
    for (const char* o : {"-pgoAXD", "--numeric-ids", "-M--fake-super"}) EXPECT_TRUE(has(pushed, o)) << o;
    config["initiatorfor"] = "host9";
    Argv pulled = rsyncCommand(planTransfer("/d", "/d"), job);
    // When pulling, the local rsync writes to the store itself, so --fake-super goes in directly.
    EXPECT_TRUE(has(pulled, "--fake-super"));
    EXPECT_FALSE(has(pulled, "-M--fake-super"));
    config["initiatorfor"] = "";
    config["server"] = "";
    isStandalone = true;
    Argv local = rsyncCommand(planTransfer("/d", "/d"), job);
    EXPECT_TRUE(has(local, "-pgoAXD"));
    // A local standalone run keeps the ownership flags without the remote --fake-super.
    EXPECT_FALSE(has(local, "-M--fake-super"));
    config["owners"] = "0";
    EXPECT_FALSE(has(rsyncCommand(planTransfer("/d", "/d"), job), "-pgoAXD"));
}

// When pulling, the two paths pass through the server's shell and are single-quoted, so "$x"
// reaches rsync as written.
TEST_F(Plan, PulledTransferIsQuotedForTheServersShell) {
    config["server"] = "srv";
    config["initiatorfor"] = "host9";
    config["extraargs"] = "--chmod=u+r";
    VolumeJob job;
    job.prefix = {"ssh", "-A", "backup@srv"};
    Argv v = rsyncCommand(planTransfer("/src/price$x", "/src/price$x"), job);
    ASSERT_GE(v.size(), 5u);
    EXPECT_EQ(Argv(v.begin(), v.begin() + 4), (Argv{"ssh", "-A", "backup@srv", "rsync"}));
    EXPECT_EQ(v[v.size() - 2], "'root@host9:/src/price$x/'");
    EXPECT_EQ(v.back(), "'backup/pc1/current/src_price$x/'");
    // Plain words keep their text.
    EXPECT_NE(std::find(v.begin(), v.end(), "--out-format=chg=%i:perms=%B:group=%G:user=%U:mtime=%M:size=%l:lm=%L:f=%f"),
              v.end());
}

// Which words of extraargs decide what a root holds: each with its argument,
// whether in its own word or not.
TEST(ExtraArgsSplit, SelectingOptionsWithTheirArguments) {
    // Each case lists the extraargs words that select files, with their arguments, and the rest.
    // Bundled short options are split apart ("-vf+_/a" gives "-f", "+_/a" and "-v"). An option
    // taking an argument keeps it, in either list ("-B", "1024"). "--excluded" is not "--exclude",
    // and a trailing "--exclude" with no argument is still a selection.
    const struct {
        const char* extraargs;
        Argv selection, other;
    } cases[] = {
        {"--exclude *.iso", {"--exclude", "*.iso"}, {}},
        {"--exclude=*.iso --chmod=Fu+r", {"--exclude=*.iso"}, {"--chmod=Fu+r"}},
        {"--chmod=Fu+r  --include /a/ --exclude-from /etc/x", {"--include", "/a/", "--exclude-from", "/etc/x"},
         {"--chmod=Fu+r"}},
        {"-f -_*.iso -v", {"-f", "-_*.iso"}, {"-v"}},
        {"-vf+_/a -x", {"-f", "+_/a", "-x"}, {"-v"}},
        {"-vxC -FF --one-file-system --cvs-exclude", {"-x", "-C", "-F", "-F", "--one-file-system", "--cvs-exclude"}, {"-v"}},
        {"--max-size=1G --min-size 10 --size-only", {"--max-size=1G", "--min-size", "10"}, {"--size-only"}},
        {"-pog --numeric-ids -M--fake-super", {}, {"-pog", "--numeric-ids", "-M--fake-super"}},
        {"-vM --fake-super -xB 1024", {"-x"}, {"-vM", "--fake-super", "-B", "1024"}},
        {"--filter=merge_/f --exclude", {"--filter=merge_/f", "--exclude"}, {}},
        {"--excluded=x -f", {"-f"}, {"--excluded=x"}},
        {"", {}, {}},
    };
    for (const auto& c : cases) {
        const ExtraArgs e = splitExtraArgs(c.extraargs);
        EXPECT_EQ(e.selection, c.selection) << c.extraargs;
        EXPECT_EQ(e.other, c.other) << c.extraargs;
    }
}

// The exclude lines and excludefrom, each pattern one argument whatever it holds.
TEST_F(Plan, ExcludeKeysBecomeOneArgumentEach) {
    // Blank exclude lines are dropped, and a line keeps its inner spaces as one argument.
    config["exclude"] = "Temp Files\n*.iso\n\n/srv/www/site/Temp Files/";
    config["excludefrom"] = "c:\\quelmere\\etc\\excludes";
    config["extraargs"] = "--exclude=*.bak";
    // excludefrom goes through the /cygdrive form, and the selecting extraargs come last.
    EXPECT_EQ(rootFilters(false, false, systemExcludes()),
              (Argv{"--exclude=Temp Files", "--exclude=*.iso", "--exclude=/srv/www/site/Temp Files/",
                    "--exclude-from=/cygdrive/c/quelmere/etc/excludes", "--exclude=*.bak"}));
    config["exclude"] = "";
    config["excludefrom"] = "";
    config["extraargs"] = "";
    // The first argument marks the whole system, so the given system excludes are used.
    EXPECT_EQ(rootFilters(true, false, {"/tmp/*"}), (Argv{"--exclude=/tmp/*"}));
}

// The backup takes what a root holds from rootFilters, as verify does.
TEST_F(Plan, TheBackupsFiltersAreRootFilters) {
    config["extraargs"] = "-v --exclude *.iso --chmod=Fu+r -f -_*.tmp";
    config["exclude"] = "Temp Files";
    VolumeJob job;
    job.defaultexcl = systemExcludes();
    // For each root, the filters from rootFilters must appear as one unbroken run in the command,
    // while the other words still reach rsync.
    for (const char* root : {"/", "/home/anna", "/cygdrive/c", "C:\\"}) {
        const Transfer t = planTransfer(root, root);
        const Argv filters = rootFilters(t.wholeSystem, t.driveRoot, systemExcludes());
        const Argv cmd = rsyncCommand(t, job);
        auto at = std::search(cmd.begin(), cmd.end(), filters.begin(), filters.end());
        EXPECT_NE(at, cmd.end()) << root;
        for (const char* other : {"-v", "--chmod=Fu+r"})
            EXPECT_NE(std::find(cmd.begin(), cmd.end(), other), cmd.end()) << root << " " << other;
        // "*.iso" occurs once, so the extraargs selection is not passed a second time.
        EXPECT_EQ(std::count(cmd.begin(), cmd.end(), "*.iso"), 1) << root;
    }
}

TEST(RsyncResult, OkStatusIsAListOfWholeCodes) {
    struct Case { int code; const char* okstatus; bool ok; };
    // The codes are compared as whole numbers, so "24" accepts neither 2 nor 4. Blanks, commas or
    // both may separate them. Code 0 passes with an empty list, and code 1 fails with one.
    const Case cases[] = {
        {0, "", true},       {24, "24", true},      {2, "24", false},   {4, "24", false},
        {23, "24", false},   {12, "24", false},     {3, "23 24", false}, {23, "23 24", true},
        {24, "23,24", true}, {24, "23, 24", true},  {-1, "-1", true},   {1, "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(rsyncSucceeded(c.code, c.okstatus), c.ok) << c.code << " in [" << c.okstatus << "]";
}

TEST(RsyncResult, SentBytesWithThousandsSeparators) {
    struct Case { const char* out; bool found; long long bytes; };
    // Commas or dots may group thousands, and the number stops at the first character that does
    // not continue it ("5, more" gives 5). Only a line that begins with "sent " and a digit
    // counts, so file names, "resent" and an indented line are skipped.
    const Case cases[] = {
        {"chg=x\nsent 123 bytes  received 45 bytes\n", true, 123},
        {"sent 20,976,744 bytes  received 1,234 bytes", true, 20976744},
        {"sent 1.234.567 bytes", true, 1234567},
        {"nothing here", false, 0},
        {"sent x bytes", false, 0},
        {"sent 5, more", true, 5},
        // Only the summary line counts, never a file name or a line that merely holds "sent".
        {"chg=>f+++++++++:f=consent2.pdf\nsent 4,096 bytes  received 35 bytes\n", true, 4096},
        {"chg=>f+++++++++:f=presentation.pptx\nsent 77 bytes  received 35 bytes\n", true, 77},
        {"chg=>f+++++++++:f=sent 3 bytes\nsent 9 bytes  received 1 bytes\n", true, 9},
        {"chg=>f+++++++++:f=consent2.pdf\n", false, 0},
        {"resent 4 bytes\nsent 8 bytes\nsentinel 1\n", true, 8},
        {" sent 6 bytes\n", false, 0},
    };
    for (const auto& c : cases) {
        // -7 shows that a failed read leaves n as it was.
        long long n = -7;
        EXPECT_EQ(readSentBytes(c.out, n), c.found) << c.out;
        if (c.found) EXPECT_EQ(n, c.bytes) << c.out;
        else EXPECT_EQ(n, -7) << c.out;
    }
}

}  // namespace
