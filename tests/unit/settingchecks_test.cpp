// Settings refused before a run starts anything, from tables of cases.
#include <gtest/gtest.h>

#include "run/configstore.h"
#include "run/runstate.h"
#include "run/settingchecks.h"
#include "run/timelimits.h"
#include "run/transferoptions.h"

namespace {

// Each row gives the extraargs text and the exact word refusedTransferOption must return for it,
// where an empty word means the text is accepted. Abbreviations such as "--dry", "--remove-s" and
// "--backup-d" are refused like the names they begin, while whole names like "--partial" or
// "--backup" pass. A cluster such as "-avn" or "-ve" comes back whole, and "-e ssh" returns only
// "-e", not its value.
TEST(TransferOptions, RefusedWhereRsyncWouldWriteNothingOrElsewhereOrRemoveSources) {
    struct Case { const char* extraargs; const char* refused; };
    const Case cases[] = {
        {"", ""},
        {"--one --two", ""},
        {"-n", "-n"},
        {"-avn", "-avn"},
        {"--dry-run", "--dry-run"},
        {"--dry", "--dry"},
        {"--list-only", "--list-only"},
        {"--only-write-batch=x", "--only-write-batch=x"},
        {"--read-batch=x", "--read-batch=x"},
        {"--remove-source-files", "--remove-source-files"},
        {"--remove-s", "--remove-s"},
        {"--compare-dest=/x", "--compare-dest=/x"},
        {"--copy-dest=/x", "--copy-dest=/x"},
        {"--link-dest=/x", "--link-dest=/x"},
        {"-e ssh", "-e"},
        {"-ve", "-ve"},
        {"--rsh=ssh", "--rsh=ssh"},
        {"--rsync-path=x", "--rsync-path=x"},
        {"--temp-dir=/t", "--temp-dir=/t"},
        {"-T /t", "-T"},
        {"--partial-dir=.p", "--partial-dir=.p"},
        {"--backup-dir=/b", "--backup-dir=/b"},
        {"--backup-d=/b", "--backup-d=/b"},
        // Whole names that begin like a refused one, and values that look like options.
        {"--partial --backup --delete-excluded --numeric-ids", ""},
        {"-f-n -B1024", ""},
        {"-f -n", ""},
        {"--exclude=-n --chmod=Du+rwx", ""},
        // The receiving side's options count too.
        {"-pog --numeric-ids -M--fake-super", ""},
        {"-M--dry-run", "-M--dry-run"},
        {"-M -n", "-M"},
        {"--remote-option=--remove-source-files", "--remote-option=--remove-source-files"},
        {"--remote-option --dry-run", "--remote-option"},
        {"--one  -n", "-n"},
    };
    // A word that is the value of the option before it is never checked as an option: "-f -n" and
    // "--exclude=-n" pass. Words given to the receiving side through -M or --remote-option are
    // checked, and "-M -n" returns "-M". A double blank does not hide the next word: "--one  -n"
    // returns "-n".
    for (const auto& c : cases) EXPECT_EQ(refusedTransferOption(c.extraargs), c.refused) << c.extraargs;
}

TEST(RootNames, EveryRootButTheWholeSystemNeedsADirectoryName) {
    struct Case { const char* root; bool refused; };
    const Case cases[] = {
        {"/", false},   {"//", false},     {"/home/anna", false}, {"c:\\data", false}, {"c:", false},
        {".", true},    {"..", true},      {"/.", true},          {"/..", true},       {"\\", true},
        {"/\\", true},  {"./x", false},    {"a/.", false},        {"...", false},      {"\\\\..", true},
    };
    // rootNameFault returns a non-empty message for a refused root. "/" and "//" pass, but a lone
    // backslash does not. A name ending in "." or ".." after either separator is refused, while
    // "./x", "a/." and "..." pass.
    for (const auto& c : cases) EXPECT_EQ(!rootNameFault(c.root).empty(), c.refused) << c.root;
    // Of the three names tried, only "/" is the whole system; the empty name is not.
    EXPECT_TRUE(isWholeSystem("/"));
    EXPECT_FALSE(isWholeSystem(""));
    EXPECT_FALSE(isWholeSystem("/x"));
}

TEST(Rates, NumbersWithAnOptionalFractionAndUnit) {
    for (const char* ok : {"0", "150", "1.5", "2M", "100k", "1G"}) EXPECT_TRUE(validRate(ok)) << ok;
    // A rate is digits, then an optional fraction with a digit before the point, then an optional
    // single unit letter. So "2MB", ".5", "1 M" and "-1" all fail, and so does the empty string.
    for (const char* bad : {"", "fast", "1.5.2", "-1", "1 M", "2MB", ".5", "10%"}) EXPECT_FALSE(validRate(bad)) << bad;
}

// config and iscygwin are globals shared by every test, so the fixture puts them back into a known
// state.
class Settings : public ::testing::Test {
protected:
    void SetUp() override {
        // A server is set on top of the defaults, so checks that depend on a server see one; with
        // it, the defaults give no fault.
        config = defaultConfig();
        config["server"] = "srv";
        iscygwin = false;
    }
    // iscygwin is reset after each test, so a row that turned it on cannot change later tests.
    void TearDown() override { iscygwin = false; }
};

TEST_F(Settings, EachRefusalNamesItsSetting) {
    // named is a piece of text that the fault message must contain, so each refusal is shown to
    // point at its own setting.
    struct Case { const char* key; const char* value; bool cygwin; const char* named; };
    const Case cases[] = {
        {"extraargs", "-v --dry-run", false, "--dry-run in extraargs"},
        {"root", "/home/anna .", false, "the root ."},
        {"user", "-oProxyCommand=x", false, "the setting user"},
        {"initiatoruser", "-oProxyCommand=x", false, "the setting initiatoruser"},
        {"bwlimit", "fast", false, "bwlimit \"fast\""},
        {"bwlimit", "", false, "bwlimit \"\""},
        {"owners", "yes", false, "owners \"yes\""},
        {"owners", "1", true, "owners=1"},
    };
    for (const auto& c : cases) {
        // gtest calls SetUp once per test, so it is called again here to reset config before each
        // row.
        SetUp();
        config[c.key] = c.value;
        iscygwin = c.cygwin;
        std::string fault = settingsFault();
        EXPECT_NE(fault.find(c.named), std::string::npos) << c.key << "=" << c.value << ": " << fault;
    }
    // The same owners=1 that is refused when iscygwin is true passes when it is false.
    SetUp();
    config["owners"] = "1";
    EXPECT_EQ(settingsFault(), "");
}

// A root or a patterns' file given relative to wherever the run starts is
// refused; so is one blank too many in a root ("Temp Files" as two roots).
TEST_F(Settings, RootsAndThePatternsFileAreGivenFromTheRoot) {
    // A root setting holds several roots split at blanks unless a root is quoted. Unquoted "Temp
    // Files" therefore yields a relative "Files", and "/home ~/x" yields "~/x". "c:data" is
    // refused because it is relative to the drive's own directory.
    const struct {
        const char* root;
        bool refused;
    } roots[] = {
        {"/", false},         {"/srv/www/site/Temp Files", true}, {"\"/srv/www/site/Temp Files\"", false},
        {"c:\\data", false}, {"C:", false},    {"d:/", false},  {"\"c:\\Program Files\" /home", false},
        {"site", true},       {"./x", true},    {"c:data", true}, {"/home ~/x", true},
    };
    for (const auto& c : roots) {
        SetUp();
        config["root"] = c.root;
        // Only the "refusing the root" message counts here, so faults about other settings in a
        // row cannot flip the result.
        EXPECT_EQ(settingsFault().find("refusing the root") != std::string::npos, c.refused) << c.root;
    }
    SetUp();
    // excludefrom must be given from / or a drive and must be there to read. The path that does
    // not exist gets a refusal with a different reason, while /dev/null passes.
    config["excludefrom"] = "etc/excludes";
    EXPECT_NE(settingsFault().find("refusing excludefrom etc/excludes: it is not given from / or from a drive"),
              std::string::npos);
    config["excludefrom"] = "/no/such/excludes";
    EXPECT_NE(settingsFault().find("refusing excludefrom /no/such/excludes: "), std::string::npos);
    config["excludefrom"] = "/dev/null";
    EXPECT_EQ(settingsFault(), "");
}

TEST_F(Settings, ABackupDirectoryBeginningWithADashIsRefusedWhereRsyncReadsItAsAPath) {
    config["backupdir"] = "-x";
    // With a server set, a backupdir starting with a dash passes. Once the server is cleared, the
    // same value is refused.
    EXPECT_EQ(settingsFault(), "");  // on the server it follows user@host:
    config["server"] = "";
    EXPECT_NE(settingsFault().find("the setting backupdir"), std::string::npos);
    config["backuppath"] = "--rsh=x";
    EXPECT_NE(settingsFault().find("the setting backuppath"), std::string::npos);
    // Setting initiatorfor, even with a server, brings back the refusal of a dashed backuppath.
    config["server"] = "srv";
    config["initiatorfor"] = "host9";
    EXPECT_NE(settingsFault().find("the setting backuppath"), std::string::npos);
}

TEST_F(Settings, RootsOfShadowCopiesAreNotTheRootSetting) {
    config["root"] = "..";
    EXPECT_NE(settingsFault(), "");
    // Setting windowsshadow, either to "true" or to a list of drives, is enough for root ".." to
    // pass.
    for (const char* shadow : {"true", "c: d:"}) {
        config["windowsshadow"] = shadow;
        EXPECT_EQ(settingsFault(), "") << shadow;
    }
}

TEST_F(Settings, TimeLimitsThatAreNoNumberOfSecondsSayWhatIsUsed) {
    // Under the defaults there are no notices.
    EXPECT_TRUE(limitNotices().empty());
    config["steptimeout"] = "5m";
    config["connecttimeout"] = "0";
    config["aliveinterval"] = "";
    config["iotimeout"] = "9999999";
    // Each bad value falls back to its own default: steptimeout 300, connecttimeout 60,
    // aliveinterval 30 and iotimeout 1800. Both 0 and 9999999 lie outside 1 to 999999, and the
    // empty value counts as bad too.
    const std::vector<std::string> want = {
        "steptimeout \"5m\" is not a whole number of seconds from 1 to 999999: using 300",
        "connecttimeout \"0\" is not a whole number of seconds from 1 to 999999: using 60",
        "aliveinterval \"\" is not a whole number of seconds from 1 to 999999: using 30",
        "iotimeout \"9999999\" is not a whole number of seconds from 1 to 999999: using 1800",
    };
    EXPECT_EQ(limitNotices(), want);
    // ioLimit gives the fallback 1800 while iotimeout is out of range, and the value itself once
    // it is valid.
    EXPECT_EQ(ioLimit(), 1800);
    config["iotimeout"] = "600";
    EXPECT_EQ(ioLimit(), 600);
}

}  // namespace
