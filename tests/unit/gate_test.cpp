// The gate's word splitter, path and option checks, case by case and
// in-process.
#include <gtest/gtest.h>

#include <optional>
#include <tuple>
#include <variant>

#include "server/gateoptions.h"
#include "server/gatepaths.h"
#include "server/gatewords.h"

namespace {

using server::kAndOp;
using server::kToOp;
using Words = std::vector<std::string>;

// Tests the server gate's checks directly, each table pairing an input with the expected result or
// the exact refusal text. splitCommand splits a command line as the client quotes it, with single
// quotes and backslashes. It returns && and > as the kAndOp and kToOp markers and refuses every
// other shell special by name. clientPath, isStatFile, linkDestParts and dotIndex keep paths
// inside pc1's directory under the base. serverOption and snapshotsListing accept only rsync
// options and listings that keep the server rsync inside that area.
TEST(GateWords, SplitsAsTheClientQuotesAndRefusesTheShellsSpecials) {
    // Quoted text joins its neighbours: x'y'z gives xyz, and a backslash keeps the next character
    // literally, so the escaped space and b give " ab". A # is a special only after a space, so
    // a#b stays one word, while a # b is refused.
    const std::pair<std::string, std::variant<Words, std::string>> cases[] = {
        {"rsync --server -vl . backup/pc1/current/", Words{"rsync", "--server", "-vl", ".", "backup/pc1/current/"}},
        {"a  'b c'\td", Words{"a", "b c", "d"}},
        {"x'y'z \\ a\\b", Words{"xyz", " ab"}},
        {"''", Words{""}},
        {"a&&b", Words{"a", kAndOp, "b"}},
        {"echo 'sent 1 bytes' > rsync.stat", Words{"echo", "sent 1 bytes", kToOp, "rsync.stat"}},
        {"'a;b' '$x'", Words{"a;b", "$x"}},
        {"a#b", Words{"a#b"}},
        {"a # b", "the shell character #"},
        {"a;b", "the shell character ;"},
        {"a & b", "the shell character &"},
        {"a || b", "the shell character |"},
        {"a < b", "the shell character <"},
        {"$(x)", "the shell character $"},
        {"`x`", "the shell character `"},
        {"\"x\"", "the shell character \""},
        {"a 'b", "an unclosed quote"},
        {"a\\", "a backslash at the end"},
        {"a\nb", "a control character or line break in the command"},
        {"a\x7f" "b", "a control character or line break in the command"},
    };
    // The variant holds either the words expected or the refusal text expected.
    for (const auto& [line, want] : cases) {
        Words got;
        std::string why;
        bool ok = server::splitCommand(line, &got, &why);
        if (std::holds_alternative<Words>(want)) {
            EXPECT_TRUE(ok) << line << ": " << why;
            EXPECT_EQ(got, std::get<Words>(want)) << line;
        } else {
            EXPECT_FALSE(ok) << line;
            EXPECT_EQ(why, std::get<std::string>(want)) << line;
        }
    }
}

// Client pc1 with its base at /home/b/backup; backupNames carries both the home-relative and the
// absolute spelling of the base, and the path cases use each.
server::GateSetup setup() {
    server::GateSetup g;
    g.client = "pc1";
    g.home = "/home/b";
    g.basedir = "/home/b/backup";
    g.backupNames = {"backup", "/home/b/backup"};
    return g;
}

TEST(GatePaths, OnlyPathsBelowTheClientsOwnDirectory) {
    const auto g = setup();
    // clientPath yields the snapshot part and the rest below pc1. A leading ./, doubled slashes
    // and a trailing slash are tolerated, but . or .. below pc1 is refused. pc1 alone is refused,
    // and so is pc10, which is not pc1.
    const std::pair<const char*, std::optional<server::Parts>> cases[] = {
        {"backup/pc1/current/x", server::Parts{"current", "x"}},
        {"./backup//pc1/current/x/", server::Parts{"current", "x"}},
        {"/home/b/backup/pc1/latest/a b", server::Parts{"latest", "a b"}},
        {"backup/pc1", std::nullopt},
        {"backup/pc1/current/../../pc2", std::nullopt},
        {"backup/pc1/current/./x", std::nullopt},
        {"backup/pc2/current/x", std::nullopt},
        {"backup/pc10/current/x", std::nullopt},
        {"/etc/passwd", std::nullopt},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(server::clientPath(g, path), want) << path;
    // The stat file is accepted directly in the home or directly in pc1's directory, in either
    // spelling of the base, and nowhere deeper or elsewhere.
    for (auto [text, ok] : {std::pair<const char*, bool>{"rsync.stat", true}, {"backup/pc1/rsync.stat", true},
                            {"/home/b/backup/pc1/rsync.stat", true}, {"backup/pc2/rsync.stat", false},
                            {"backup/pc1/current/rsync.stat", false}, {".ssh/rsync.stat", false}})
        EXPECT_EQ(server::isStatFile(g, text), ok) << text;
    // A relative --link-dest is resolved against the destination's parts: from current/x,
    // ../../latest/x/ climbs to pc1 and comes down to latest/x. Climbing above pc1, an absolute
    // path or an empty text gives no parts.
    const std::tuple<const char*, server::Parts, std::optional<server::Parts>> links[] = {
        {"../../latest/x/", {"current", "x"}, server::Parts{"latest", "x"}},
        {"../latest", {"current"}, server::Parts{"latest"}},
        {"../../../pc2/latest", {"current", "x"}, std::nullopt},
        {"/etc", {"current"}, std::nullopt},
        {"", {"current"}, std::nullopt},
    };
    for (const auto& [text, from, want] : links) EXPECT_EQ(server::linkDestParts(text, from), want) << text;
    // dotIndex holds only when fileindex: is followed by exactly . or ..
    for (auto [name, dot] : {std::pair<const char*, bool>{"fileindex:.", true}, {"fileindex:..", true},
                             {"fileindex:", false}, {"fileindex:...", false}, {"fileindex:.x", false}})
        EXPECT_EQ(server::dotIndex(name), dot) << name;
}

TEST(GateOptions, TheServerRsyncGetsOnlyWhatCannotLeaveTheArea) {
    const std::vector<server::Parts> dests = {{"current", "x"}};
    // refs refuses any value that contains pc2, with a fixed reason, so the --link-dest case can
    // show that reason quoted after the option and its value.
    auto refs = [](const std::string& value, const std::vector<server::Parts>&) {
        return value.find("pc2") == std::string::npos ? std::string() : std::string("not a snapshot of pc1");
    };
    // Combined short options are checked letter by letter and the refused letter is named, as K in
    // -vlKtr; -e takes the rest of its word, as in -e.iLsfxCIvu. A long option with a bad value is
    // refused by name without the value, as with --timeout=1;x.
    const std::pair<Words, std::string> cases[] = {
        {{"-vlHogtprze.iLsfxCIvu"}, ""}, {{"-e.iLsfxCIvu"}, ""}, {{"--delete"}, ""}, {{"--numeric-ids"}, ""},
        {{"--chmod=F000"}, ""}, {{"--timeout=1800"}, ""}, {{"--bwlimit=1.5M"}, ""}, {{"--log-format=%i%I"}, ""},
        {{"--link-dest", "../../latest/x/"}, ""},
        {{"-vlKtr"}, "the rsync option -K"}, {{"-vlLtr"}, "the rsync option -L"}, {{"-s"}, "the rsync option -s"},
        {{"-b"}, "the rsync option -b"}, {{"-vlUtr"}, "the rsync option -U"}, {{"-vlNtr"}, "the rsync option -N"},
        {{"--inplace"}, "the rsync option --inplace"}, {{"--append"}, "the rsync option --append"},
        {{"--append-verify"}, "the rsync option --append-verify"}, {{"--atimes"}, "the rsync option --atimes"},
        {{"--delete=x"}, "the rsync option --delete"}, {{"--timeout=1;x"}, "the rsync option --timeout"},
        {{"--log-file=/tmp/x"}, "the rsync option --log-file"}, {{"--temp-dir=/tmp"}, "the rsync option --temp-dir"},
        {{"--link-dest"}, "--link-dest without a directory"},
        {{"--link-dest", "../../../pc2/latest/x/"}, "--link-dest ../../../pc2/latest/x/: not a snapshot of pc1"},
        {{"-M--log-file=x"}, "the rsync argument -M--log-file=x"},
    };
    for (const auto& [words, want] : cases) {
        size_t took = 0;
        std::string why;
        bool ok = server::serverOption(false, dests, words, 0, refs, &took, &why);
        // An accepted case is turned into an empty string, so one comparison checks both
        // acceptance and the exact refusal text.
        EXPECT_EQ(ok ? "" : why, want) << words[0];
        if (ok) {
            // took must cover the whole case, so --link-dest and its directory count as two words.
            EXPECT_EQ(took, words.size()) << words[0];
        }
    }
    size_t took = 0;
    std::string why;
    // With the first argument true the options are judged for a sender, and --link-dest is refused
    // in any form there.
    EXPECT_FALSE(server::serverOption(true, {}, {"--link-dest=../x"}, 0, refs, &took, &why));
    EXPECT_EQ(why, "--link-dest when sending");
    // A sender may set no times, but reads with -U as it likes.
    EXPECT_TRUE(server::serverOption(true, {}, {"-logDtpUre.iLsfxCIvu"}, 0, refs, &took, &why)) << why;
}

TEST(GateOptions, ASnapshotListingIsOneLevelOfSnapshotsAndNothingElse) {
    const auto g = setup();
    // ok is false only for a refusal. listing is true only for --list-only of pc1's snapshots/
    // with its trailing slash and no other path. Any other request passes with listing false,
    // while one that recurses or uses a refused option fails with its reason.
    const std::tuple<Words, Words, std::variant<bool, std::string>> cases[] = {
        {{"-de.LsfxCIvu", "--list-only"}, {"backup/pc1/snapshots/"}, true},
        {{"--list-only", "--timeout=60"}, {"/home/b/backup/pc1/snapshots/"}, true},
        {{"-de.LsfxCIvu"}, {"backup/pc1/snapshots/"}, false},                 // a transfer, not a listing
        {{"-de.LsfxCIvu", "--list-only"}, {"backup/pc1/snapshots"}, false},   // the directory itself
        {{"-de.LsfxCIvu", "--list-only"}, {"backup/pc1/snapshots/x/"}, false},
        {{"-de.LsfxCIvu", "--list-only"}, {"backup/pc2/snapshots/"}, false},
        {{"-de.LsfxCIvu", "--list-only"}, {"backup/pc1/snapshots/", "backup/pc1/latest/"}, false},
        {{"-re.iLsfxCIvu", "--list-only"}, {"backup/pc1/snapshots/"}, std::string("a listing of snapshots/ that recurses")},
        {{"-dr", "--list-only"}, {"backup/pc1/snapshots/"}, std::string("a listing of snapshots/ that recurses")},
        {{"-dL", "--list-only"}, {"backup/pc1/snapshots/"}, std::string("the rsync option -L")},
        {{"--list-only", "--log-file=/tmp/x"}, {"backup/pc1/snapshots/"}, std::string("the rsync option --log-file")},
    };
    for (const auto& [options, paths, want] : cases) {
        bool listing = false;
        std::string why;
        bool ok = server::snapshotsListing(g, options, paths, &listing, &why);
        if (std::holds_alternative<bool>(want)) {
            EXPECT_TRUE(ok) << paths[0] << ": " << why;
            EXPECT_EQ(listing, std::get<bool>(want)) << options[0] << " " << paths[0];
        } else {
            EXPECT_FALSE(ok) << options[0];
            EXPECT_EQ(why, std::get<std::string>(want));
        }
    }
}

}  // namespace
