// The files seam: lines read back exactly, what the program creates gets the
// access it asked for, and no child inherits a file the program has open.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "unit/seam_dir.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

// Checks the platform file functions against files made in the fixture's directory. readLines must
// hand back every line's bytes unchanged and fail with the system's reason before any callback.
// Each creating call must set exactly the bits its Access asks for under a umask of 022. A file
// the program holds open must not be readable through a child's descriptor table.
// changeableByAdminsOnly must accept only paths that group and others cannot write and that are
// not symbolic links. The POSIX-only cases sit behind the _WIN32 guard.
class Files : public SeamDirTest {};

TEST_F(Files, ReadLinesGivesEachLineAsWritten) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> lines;
    };
    const std::string longLine(100000, 'x');  // longer than one read
    // The last case joins two long lines and a final unterminated y, so one case covers both a
    // line spread over several reads and a last line with no line feed.
    const Case cases[] = {
        {"empty file", "", {}},
        {"last line without a line feed", "a\nb", {"a", "b"}},
        {"empty lines kept", "a\n\nb\n", {"a", "", "b"}},
        {"carriage return kept", "a\r\n", {"a\r"}},
        {"NUL byte inside a line", std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
        {"lines across reads", longLine + "\n" + longLine + "\ny", {longLine, longLine, "y"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write(at("f"), c.text);
        std::vector<std::string> lines;
        std::string err;
        // Each view is copied into a std::string, so a stored line does not depend on the buffer
        // the view came from; err is printed only when the call fails.
        EXPECT_TRUE(platform::readLines(at("f"), [&](std::string_view l) { lines.emplace_back(l); }, &err)) << err;
        EXPECT_EQ(lines, c.lines);
    }
}

// A missing path and a directory must both fail without delivering any line.
TEST_F(Files, ReadLinesFailsWithTheReason) {
    ASSERT_TRUE(platform::makeDir(at("adir"), platform::Access::Private, nullptr));
    struct Case {
        std::string path;
        const char* posixReason;
    } cases[] = {{at("absent"), "No such file or directory"}, {at("adir"), "Is a directory"}};
    for (const auto& c : cases) {
        int calls = 0;
        std::string err;
        EXPECT_FALSE(platform::readLines(c.path, [&](std::string_view) { ++calls; }, &err)) << c.path;
        // Zero calls means not even an empty first line was reported before the failure.
        EXPECT_EQ(calls, 0) << c.path;
#ifdef _WIN32
        EXPECT_FALSE(err.empty()) << c.path;
#else
        EXPECT_EQ(err, c.posixReason) << c.path;
#endif
    }
}

#ifndef _WIN32

using Create = std::function<bool(const std::string& path, platform::Access access)>;

// Fits openWrite and openAppend, which hand back a FILE*, to the Create signature by opening and
// at once closing the file; a false from open is passed straight through, and nullptr means no
// message is collected.
bool openAndClose(bool (*open)(const std::string&, platform::Access, std::FILE**, std::string*),
                  const std::string& path, platform::Access access) {
    std::FILE* f = nullptr;
    if (!open(path, access, &f, nullptr)) return false;
    std::fclose(f);
    return true;
}

TEST_F(Files, WhatIsCreatedGetsTheBitsOfItsAccess) {
    // A fixed umask of 022 makes the expected bits exact: Shared must give 0755 for a directory
    // and 0644 for a file, Private 0700 and 0600.
    const mode_t oldMask = umask(022);
    struct Case {
        const char* what;
        Create create;
        mode_t privateBits, sharedBits;
    };
    const Case cases[] = {
        {"makeDir", [](const std::string& p, platform::Access a) { return platform::makeDir(p, a, nullptr); }, 0700,
         0755},
        {"openWrite", [](const std::string& p, platform::Access a) { return openAndClose(platform::openWrite, p, a); },
         0600, 0644},
        {"openAppend",
         [](const std::string& p, platform::Access a) { return openAndClose(platform::openAppend, p, a); }, 0600,
         0644},
        {"createLockedFile",
         [](const std::string& p, platform::Access a) { return platform::createLockedFile(p, a, nullptr); }, 0600,
         0644},
    };
    for (const auto& c : cases) {
        // Each creator runs once per Access, with the expected bits taken from its case.
        for (auto [access, bits] : {std::pair{platform::Access::Private, c.privateBits},
                                    std::pair{platform::Access::Shared, c.sharedBits}}) {
            // The suffix keeps the two results apart, for example makeDir.p and makeDir.s.
            const std::string path = at(std::string(c.what) + (access == platform::Access::Private ? ".p" : ".s"));
            ASSERT_TRUE(c.create(path, access)) << c.what;
            struct stat st;
            // lstat checks the created entry itself, even if it were a symbolic link.
            ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
            // Masking with 07777 drops the file type and keeps the special and permission bits; a
            // directory's st_mode 040700 becomes 0700.
            EXPECT_EQ(st.st_mode & 07777, bits) << path;
        }
    }
    umask(oldMask);
}

// The index of a transfer is open while rsync runs: rsync must not hold it.
TEST_F(Files, NoChildInheritsAnOpenFile) {
    write(at("f"), "x\n");
    struct Case {
        const char* what;
        std::function<bool(std::FILE**)> open;
    };
    const std::string path = at("f");
    const Case cases[] = {
        {"openRead", [&](std::FILE** f) { return platform::openRead(path, f, nullptr); }},
        {"openWrite", [&](std::FILE** f) { return platform::openWrite(path, platform::Access::Private, f, nullptr); }},
        {"openAppend",
         [&](std::FILE** f) { return platform::openAppend(path, platform::Access::Private, f, nullptr); }},
    };
    for (const auto& c : cases) {
        std::FILE* f = nullptr;
        ASSERT_TRUE(c.open(&f)) << c.what;
        platform::ChildSpec proc;
        // The shell looks up, in its own descriptor table, the number the parent got; if that
        // descriptor was passed on, readlink prints the file's path, otherwise it prints nothing,
        // and exit 0 keeps the status at zero either way.
        proc.argv = {"/bin/sh", "-c", "readlink /proc/$$/fd/" + std::to_string(fileno(f)) + "; exit 0"};
        proc.out = platform::Output::Capture;
        auto r = platform::runChild(proc);
        // The file is closed only after the child has finished, so it stayed open for the whole of
        // runChild.
        std::fclose(f);
        ASSERT_EQ(r.status, 0) << c.what << ": " << r.error;
        EXPECT_EQ(r.out.find(path), std::string::npos) << c.what << ": " << r.out;
    }
}

// The install's data decides what a run as root does: whatever another
// account can change there, or a link that leads elsewhere, is refused.
TEST_F(Files, OnlyWhatNoOtherAccountCanChangeCountsAsTheAdministratorsOwn) {
    write(at("conf"), "server=x\n");
    // link points at conf, which is itself acceptable, so link can be refused only for being a
    // link.
    ASSERT_EQ(symlink(at("conf").c_str(), at("link").c_str()), 0);
    ASSERT_TRUE(platform::makeDir(at("etc"), platform::Access::Shared, nullptr));
    struct Case {
        const char* name;
        mode_t mode;  // 0: left as made
        const char* fault;  // empty: accepted
    };
    // The cases run in order on the same files: conf is accepted at 0600 and then made
    // group-writable at 0620, and etc is accepted at 0755 and then given others' write bit at
    // 0757.
    const Case cases[] = {{"conf", 0600, ""},           {"etc", 0755, ""},
                          {"conf", 0620, "group or others may change it"},
                          {"etc", 0757, "group or others may change it"},
                          {"link", 0, "it is a symbolic link"},
                          {"missing", 0, "No such file or directory"}};
    for (const auto& c : cases) {
        // A mode of 0 skips chmod, so link and missing are checked as they were made, or as
        // absent.
        if (c.mode) ASSERT_EQ(chmod(at(c.name).c_str(), c.mode), 0);
        std::string why;
        const bool ok = platform::changeableByAdminsOnly(at(c.name), &why);
        // ok must be true exactly when the case lists no fault, and a refusal's why must contain
        // the fault's text.
        EXPECT_EQ(ok, *c.fault == 0) << c.name << " " << std::oct << c.mode;
        EXPECT_NE(why.find(c.fault), std::string::npos) << c.name << ": " << why;
    }
}

#endif

}  // namespace
