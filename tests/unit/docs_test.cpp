// The reference page and the example configurations against the program's
// own table of settings, so that neither can drift from it.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "protocol/steps.h"
#include "run/configstore.h"
#include "settings/dunfeldconf.h"

namespace {

std::vector<std::string> linesOf(const std::string& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in) << path;
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Every key the program reads: the table of defaults and the keys that are
// only tested for being set.
std::set<std::string> knownKeys() {
    std::set<std::string> keys = {"winexe", "snapshot", "drivesnapshot"};
    for (const auto& [key, value] : configDefaults()) keys.insert(key);
    for (const auto& key : keys) EXPECT_TRUE(knownKey(key)) << key;
    return keys;
}

// The text scdoc shows for `source`: a backslash escapes the next character.
std::string unescaped(const std::string& source) {
    std::string out;
    for (size_t i = 0; i < source.size(); ++i) out += source[i] == '\\' && i + 1 < source.size() ? source[++i] : source[i];
    return out;
}

TEST(ConfPage, DescribesEveryKeyWithItsDefaultAndAnExample) {
    const std::string page = std::string(DOC_DIR) + "/quelmere.conf.5.scd";
    std::string all;
    std::map<std::string, std::string> stated;  // key -> the default the page gives
    for (const auto& line : linesOf(page)) {
        all += line + "\n";
        // "*key* (default: *value*)" or "(default: empty)"
        if (line.size() < 3 || line[0] != '*') continue;
        size_t close = line.find('*', 1);
        size_t at = line.find(" (default: ", close);
        if (close == std::string::npos || at != close + 1) continue;
        std::string value = line.substr(at + 11);
        if (value.starts_with("*") && value.find("*)") != std::string::npos)
            stated[line.substr(1, close - 1)] = unescaped(value.substr(1, value.find("*)") - 1));
        else if (value.starts_with("empty"))
            stated[line.substr(1, close - 1)] = "";
    }
    for (const auto& key : knownKeys()) {
        EXPECT_NE(all.find("\n*" + key + "* ("), std::string::npos) << key;
        EXPECT_NE(all.find("\tExample: *" + key + "="), std::string::npos) << key;
    }
    for (const auto& [key, value] : configDefaults()) {
        if (!stated.count(key)) continue;  // a default described in words
        EXPECT_EQ(stated[key], value) << key;
    }
    EXPECT_GE(stated.size(), 35u);
    for (const auto& [key, value] : stated) EXPECT_TRUE(knownKeys().count(key)) << "the page describes an unknown key " << key;
}

TEST(ExampleConfigurations, SetOnlyKeysTheProgramReads) {
    for (const char* name : {"quelmere-linux.conf", "quelmere-windows.conf"}) {
        int settings = 0;
        for (const auto& line : linesOf(std::string(EXAMPLES_DIR) + "/" + name)) {
            std::string key, value;
            if (!parseConfigLine(line, key, value)) continue;
            ++settings;
            EXPECT_TRUE(knownKeys().count(key)) << name << ": " << line;
        }
        EXPECT_GE(settings, 8) << name;
    }
}

// The installer's configuration is written for its layout: the tool set and
// the server are left to fill in (a run says so), syslog keeps its default
// (the Event Log), and nothing comes from an example's made-up machines.
TEST(ExampleConfigurations, TheInstallersLeavesServerAndToolSetToFillIn) {
    std::map<std::string, std::string> set;
    std::string all;
    for (const auto& line : linesOf(std::string(WINDOWS_DIST_DIR) + "/quelmere.conf")) {
        all += line + "\n";
        std::string key, value;
        if (!parseConfigLine(line, key, value)) continue;
        EXPECT_TRUE(knownKeys().count(key)) << line;
        EXPECT_FALSE(set.count(key)) << "set twice: " << key;
        set[key] = value;
    }
    EXPECT_EQ(set, (std::map<std::string, std::string>{{"toolsetroot", ""}, {"server", ""}, {"windowsshadow", "C:"}}));
    EXPECT_EQ(all.find("C:\\quelmere"), std::string::npos) << "the archive's layout";
    EXPECT_NE(all.find("%ProgramData%\\quelmere"), std::string::npos);
}

// The README's table of keys names every key of the program's table.
TEST(ReadmeSettings, TableNamesEveryKey) {
    std::string table;
    for (const auto& line : linesOf(README_FILE))
        if (line.starts_with("| `")) table += line.substr(0, line.find(" | ", 2)) + "\n";
    for (const auto& key : knownKeys()) EXPECT_NE(table.find("`" + key + "`"), std::string::npos) << key;
    EXPECT_NE(table.find("`dump.NAME`"), std::string::npos);
}

// One version throughout: the documents speak of none the program is not.
TEST(ReadmeSettings, NoOtherVersionThanTheProgramsOwn) {
    for (const std::string& file : {std::string(README_FILE), std::string(DOC_DIR) + "/dunfeld.8.scd",
                                   std::string(DOC_DIR) + "/quelmere.1.scd", std::string(DOC_DIR) + "/quelmere.conf.5.scd"})
        for (const auto& line : linesOf(file)) {
            const size_t at = line.find("version 0.");
            if (at != std::string::npos) {
                EXPECT_TRUE(line.compare(at + 8, 5, QUELMERE_VERSION) == 0) << file << ": " << line;
            }
            EXPECT_EQ(line.find("older than 0."), std::string::npos) << file << ": " << line;
            EXPECT_EQ(line.find("before 0."), std::string::npos) << file << ": " << line;
        }
}

TEST(ProgramPage, RestoreCommandsAreTheTestedOnesOfTheReadme) {
    std::set<std::string> readme;
    for (const auto& line : linesOf(README_FILE)) readme.insert(line);
    int seen = 0;
    for (const auto& line : linesOf(std::string(DOC_DIR) + "/quelmere.1.scd")) {
        if (!line.starts_with("rsync ")) continue;
        ++seen;
        EXPECT_TRUE(readme.count(line)) << line;
    }
    EXPECT_GE(seen, 2);
}

std::string textOf(const std::string& path) {
    std::string all;
    for (const auto& line : linesOf(path)) all += line + "\n";
    return all;
}

// The server's program names in one place, the steps' table: the manual,
// install.sh and the install rules list the same.
TEST(ServerPage, NamesEveryProgramAndEverySetting) {
    const std::string source = std::string(DOC_DIR) + "/..";
    const std::string page = textOf(std::string(DOC_DIR) + "/dunfeld.8.scd");
    const std::string report = textOf(std::string(DOC_DIR) + "/dunfeld_report.8.scd") +
                               textOf(std::string(DOC_DIR) + "/dunfeld_replicate.8.scd");
    const std::string nameLine = page.substr(page.find("# NAME"), page.find("# SYNOPSIS") - page.find("# NAME"));
    const std::string install = textOf(source + "/server/install.sh");
    const std::string rules = textOf(source + "/cmake/install.cmake");
    for (const auto& name : proto::serverProgramNames()) {
        EXPECT_TRUE(nameLine.find(" " + name + ",") != std::string::npos ||
                    nameLine.find(" " + name + " -") != std::string::npos)
            << name;
        EXPECT_NE(install.find(" " + name), std::string::npos) << name;
        EXPECT_NE(rules.find(" " + name), std::string::npos) << name;
    }
    for (const auto& key : serverKeys()) {
        std::string k = key.key;
        size_t dot = k.rfind('.');
        const bool suffixed = dot != std::string::npos && (k.substr(dot + 1) == "TAG" || k.substr(dot + 1) == "CLIENT");
        const std::string shown = suffixed ? "*" + k.substr(0, dot + 1) + "*_" : "*" + k + "=";
        EXPECT_TRUE(page.find(shown) != std::string::npos || report.find(shown) != std::string::npos) << k;
    }
}

}  // namespace
