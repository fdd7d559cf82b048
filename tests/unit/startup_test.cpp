#include <gtest/gtest.h>

#include "run/startup.h"

namespace {

using Settings = std::vector<std::pair<std::string, std::string>>;

TEST(CommandLineTest, OptionsAndBareWords) {
    struct Case {
        std::vector<std::string> args;
        bool usage;
        Settings settings;
        std::string configfile;
        bool debugSet;
        int debug;
    };
    const Case cases[] = {
        {{}, false, {}, "", false, 0},
        {{"-h", "pc1", "-r", "/snap", "-t", "weekly", "-c", "my.conf", "-D", "2"}, false,
         {{"client", "pc1"}, {"rootprefix", "/snap"}, {"tag", "weekly"}}, "my.conf", true, 2},
        {{"-t", "-x"}, false, {{"tag", "-x"}}, "", false, 0},           // a value may begin with "-"
        {{"one", "two"}, false, {{"tag", "one"}, {"tag", "two"}}, "", false, 0},
        {{""}, false, {{"tag", ""}}, "", false, 0},                       // an empty argument is a tag
        {{"-D", "-1"}, false, {}, "", true, -1},
        {{"-D", "+3"}, false, {}, "", true, 3},
        {{"-D", "x1"}, false, {}, "", false, 0},                          // not a number: ignored
        {{"-D", "+-5"}, false, {}, "", false, 0},                         // one sign at most
        {{"-D", "++5"}, false, {}, "", false, 0},
        {{"-D", "--5"}, false, {}, "", false, 0},
        {{"-D", "+"}, false, {}, "", false, 0},
        {{"-D", "1x", "-D", "4"}, false, {}, "", true, 4},
        {{"-hx"}, true, {}, "", false, 0},
        {{"--h"}, true, {}, "", false, 0},
        {{"-"}, true, {}, "", false, 0},
        {{"daily", "-t"}, true, {{"tag", "daily"}}, "", false, 0},        // an option without its value
    };
    for (const auto& c : cases) {
        CommandLine cl = parseCommandLine(c.args);
        std::string label;
        for (const auto& a : c.args) label += "[" + a + "]";
        EXPECT_EQ(cl.usage, c.usage) << label;
        if (c.usage) continue;
        EXPECT_EQ(cl.settings, c.settings) << label;
        EXPECT_EQ(cl.configfile, c.configfile) << label;
        EXPECT_EQ(cl.debugSet, c.debugSet) << label;
        EXPECT_EQ(cl.debug, c.debug) << label;
    }
}

// Help and version are asked for in the ways Windows and POSIX users ask,
// wherever they stand, and never become a tag.
TEST(CommandLineTest, HelpAndVersionStartNothing) {
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"/?"}, "help"},   {{"-?"}, "help"},          {{"--help"}, "help"},
        {{"--version"}, "version"}, {{"daily", "/?"}, "help"}, {{"-t", "weekly", "--version"}, "version"},
        {{"-t", "/?"}, "neither"},  // the value of -t
    };
    for (const auto& [args, what] : cases) {
        CommandLine cl = parseCommandLine(args);
        EXPECT_EQ(cl.help, std::string(what) == "help") << args.back();
        EXPECT_EQ(cl.version, std::string(what) == "version") << args.back();
        EXPECT_FALSE(cl.usage);
    }
    EXPECT_TRUE(helpText().starts_with("Usage: quelmere [-h clientname]"));
    // The task command is found where the other commands are.
    EXPECT_NE(helpText().find("\n  task install [--at HH:MM] [--tag TAG]"), std::string::npos);
    EXPECT_NE(helpText().find("\n  task remove [--tag TAG | --all]"), std::string::npos);
}

}  // namespace
