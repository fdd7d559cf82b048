// Files and directories through the wide calls: UTF-8 names, the temporary
// directory, renames over an existing file, trees removed without following links.
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include <algorithm>
#include <cstdio>

#include <windows.h>

#include "platform/platform.h"
#include "unit/seam_dir.h"

namespace {

class FilesWin : public SeamDirTest {};

// The new directory's name must start with the system's temporary path, converted to UTF-8 the
// same way, and carry the program's "quelmere-" mark.
TEST_F(FilesWin, TempDirIsNewAndInTheSystemsTempPath) {
    wchar_t base[MAX_PATH + 1];
    // GetTempPathW returns the length without the terminating null, so converting exactly n
    // characters gives the prefix with no trailing NUL; for "C:\Temp\" n is 8 and the first 8
    // bytes of the new path must match.
    DWORD n = GetTempPathW(MAX_PATH + 1, base);
    std::string other;
    ASSERT_TRUE(platform::makeTempDir(&other, nullptr));
    // The fixture's own directory came from the same call, so a second call must give a different
    // directory.
    EXPECT_NE(other, dir);
    EXPECT_TRUE(platform::exists(other));
    // One UTF-16 unit becomes at most three UTF-8 bytes, so four bytes per unit is room enough for
    // MAX_PATH+1 units.
    char prefix[4 * MAX_PATH];
    int len = WideCharToMultiByte(CP_UTF8, 0, base, int(n), prefix, sizeof prefix, nullptr, nullptr);
    EXPECT_EQ(other.substr(0, size_t(len)), std::string(prefix, size_t(len)));
    EXPECT_NE(other.find("quelmere-"), std::string::npos);
    platform::removeTree(other);
    EXPECT_FALSE(platform::exists(other));
}

TEST_F(FilesWin, Utf8NamesRoundTrip) {
    const std::string name = "Grüße 日本";
    ASSERT_TRUE(platform::makeDir(at(name), platform::Access::Shared, nullptr));
    write(at(name + "/datei.txt"), "x");
    std::vector<std::string> names;
    ASSERT_TRUE(platform::listDir(dir, &names, nullptr));
    // The fixture directory holds only this entry, so the expectation also requires listDir to
    // leave out "." and "..".
    EXPECT_EQ(names, std::vector<std::string>{name});
    names.clear();
    ASSERT_TRUE(platform::listDir(at(name), &names, nullptr));
    EXPECT_EQ(names, std::vector<std::string>{"datei.txt"});
    std::string err;
    EXPECT_FALSE(platform::makeDir(at(name), platform::Access::Shared, &err));  // it exists
    EXPECT_FALSE(err.empty());
    EXPECT_FALSE(platform::listDir(at("missing"), &names, nullptr));
}

TEST_F(FilesWin, AppendRenameOverAnExistingFileAndRemove) {
    std::string err;
    // The second open must append after the first text rather than truncate the file, as the read
    // below shows.
    for (const char* text : {"one\n", "two\n"}) {
        std::FILE* f = nullptr;
        ASSERT_TRUE(platform::openAppend(at("run_running.log"), platform::Access::Shared, &f, &err)) << err;
        std::fputs(text, f);
        std::fclose(f);
    }
    EXPECT_EQ(read(at("run_running.log")), "one\ntwo\n");  // no CR added
    // run_ok.log already exists, so the rename has to replace it; the read afterwards shows the
    // new content, not "old".
    write(at("run_ok.log"), "old");
    EXPECT_TRUE(platform::renameFile(at("run_running.log"), at("run_ok.log"), nullptr));
    EXPECT_EQ(read(at("run_ok.log")), "one\ntwo\n");
    EXPECT_FALSE(platform::exists(at("run_running.log")));
    // The source is gone after the rename, so a second rename of it fails.
    EXPECT_FALSE(platform::renameFile(at("run_running.log"), at("x"), nullptr));
    EXPECT_TRUE(platform::removePath(at("run_ok.log"), nullptr));
    EXPECT_TRUE(platform::removePath(at("run_ok.log"), nullptr));  // gone already: fine
    std::FILE* none = nullptr;
    err.clear();
    // openAppend does not make missing parent directories; it fails, leaves the FILE pointer null
    // and sets err.
    EXPECT_FALSE(platform::openAppend(at("no/such/dir/x.log"), platform::Access::Shared, &none, &err));
    EXPECT_EQ(none, nullptr);
    EXPECT_FALSE(err.empty());
}

TEST_F(FilesWin, RemoveTreeTakesReadOnlyFilesAndNestedDirectories) {
    ASSERT_TRUE(platform::makeDirs(at("a/b/c"), nullptr));
    write(at("a/b/c/f"), "x");
    write(at("a/ro"), "x");
    std::string ro = platform::nativePath(at("a/ro"));
    std::wstring wro(ro.begin(), ro.end());
    // A read-only file refuses a plain delete on Windows, so removeTree has to get past the
    // attribute for the tree to go.
    ASSERT_TRUE(SetFileAttributesW(wro.c_str(), FILE_ATTRIBUTE_READONLY));
    platform::removeTree(at("a"));
    EXPECT_FALSE(platform::exists(at("a")));
}

// The test changes the process's working directory and restores it at the end, so later tests in
// the same program start where they did before.
TEST_F(FilesWin, WorkingDirectory) {
    std::string old;
    ASSERT_TRUE(platform::currentDir(&old, nullptr));
    ASSERT_TRUE(platform::changeDir(dir, nullptr));
    std::string now;
    ASSERT_TRUE(platform::currentDir(&now, nullptr));
    EXPECT_EQ(now, dir);
    EXPECT_TRUE(platform::exists("."));
    EXPECT_FALSE(platform::changeDir(at("missing"), nullptr));
    ASSERT_TRUE(platform::changeDir(old, nullptr));
}

TEST(PathsWin, NativeSeparatorsJoinAndParent) {
    struct Case { const char* a; const char* b; const char* joined; };
    // joinPath turns slashes into backslashes, collapses doubled separators and "." and resolves
    // ".." lexically: "C:\app\bin" plus ".." gives "C:\app\" with the trailing backslash kept.
    const Case cases[] = {
        {"logs", "x_ok.log", "logs\\x_ok.log"},
        {"C:\\app\\bin", "..", "C:\\app\\"},
        {"a/b//", "./c", "a\\b\\c"},
        {"c:/data", "sub", "c:\\data\\sub"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::joinPath(c.a, c.b), c.joined) << c.a << " + " << c.b;
    EXPECT_EQ(platform::nativePath("home/SYSTEM"), "home\\SYSTEM");
    EXPECT_EQ(platform::directoryOf("C:\\app\\bin\\quelmere.exe"), "C:\\app\\bin");
}

// A path from the root is the tool set's, as its programs read it: below the
// program's directory (a test program lies in no bin), never on the current
// drive, where any local user may create \etc or \bin.
TEST(WinFiles, RootPathsLieBelowTheToolSetsRoot) {
    // Root-relative paths are resolved below this directory, so each expected value is built from
    // it.
    const std::string own = platform::directoryOf(platform::executablePath());
    ASSERT_FALSE(own.empty());
    struct Case { const char* path; std::string native; };
    // A single leading slash or backslash goes below own, so "/bin/sh" with own "C:\t" becomes
    // "C:\t\bin\sh"; UNC, device, drive and relative paths only get backslashes.
    const Case cases[] = {
        {"/etc/quelmere.conf", own + "\\etc\\quelmere.conf"},
        {"/bin/sh", own + "\\bin\\sh"},
        {"\\etc\\defaults", own + "\\etc\\defaults"},
        {"//srv/share/x", "\\\\srv\\share\\x"},
        {"\\\\?\\GLOBALROOT\\Device\\X", "\\\\?\\GLOBALROOT\\Device\\X"},
        {"C:/etc/quelmere.conf", "C:\\etc\\quelmere.conf"},
        {"etc/quelmere.conf", "etc\\quelmere.conf"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::nativePath(c.path), c.native) << c.path;
}

}  // namespace

namespace {

// A symbolic link's target as stored, read from the reparse point itself.
std::string linkTarget(const std::string& link) {
    // FILE_FLAG_OPEN_REPARSE_POINT opens the link itself instead of its target, and
    // FILE_FLAG_BACKUP_SEMANTICS lets a directory be opened at all.
    HANDLE h = CreateFileW(platform::fsPath(link).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "(cannot open)";
    std::vector<char> buf(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD got = 0;
    BOOL ok = DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(), DWORD(buf.size()), &got, nullptr);
    CloseHandle(h);
    // The first 20 bytes are the header and name fields; the path buffer starts at byte 20.
    if (!ok || got < 20) return "(no reparse data)";
    // Symbolic link layout: tag and sizes, the names' offsets and lengths, flags;
    // the print name holds the target as it was given.
    auto u16 = [&](size_t at) { return *reinterpret_cast<const USHORT*>(buf.data() + at); };
    // Bytes 12 and 14 hold the print name's offset into the path buffer and its length in bytes,
    // so a ten-character target has length 20 and gives ten wide characters.
    const size_t off = u16(12), len = u16(14);
    const wchar_t* path = reinterpret_cast<const wchar_t*>(buf.data() + 20 + off);
    return std::filesystem::path(std::wstring(path, len / 2)).string();
}

// The shadow links: made by the system call, so the target arrives exactly as
// given, a device path with its trailing backslash included.
TEST(WinFiles, DirectoryLinkPointsAtItsTargetAsGiven) {
    std::string dir;
    ASSERT_TRUE(platform::makeTempDir(&dir, nullptr));
    const std::filesystem::path base = platform::fsPath(dir);
    std::filesystem::create_directories(base / "device");
    std::ofstream(base / "device" / "one.txt") << "one\n";
    struct Case { std::string link, target; };
    // Both targets end in a backslash; the shadow-copy device path need not exist, since only the
    // stored text is compared.
    const Case cases[] = {
        {dir + "\\0", platform::nativePath(dir) + "\\device\\"},
        {dir + "\\1", "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\\"},
    };
    for (const auto& c : cases) {
        std::string err;
        ASSERT_TRUE(platform::makeDirLink(c.link, c.target, &err)) << c.target << ": " << err;
        // Without a fixture the temporary directory is removed here before skipping.
        if (!platform::exists(c.link)) {
            platform::removeTree(dir);
            GTEST_SKIP() << "CreateSymbolicLinkW succeeded and made nothing (Wine): only a real Windows shows "
                            "what a shadow link points to";
        }
        EXPECT_EQ(linkTarget(c.link), c.target);
    }
    // Reading through the first link reaches the file in the real directory.
    EXPECT_TRUE(std::filesystem::exists(platform::fsPath(dir + "\\0\\one.txt")));
    platform::removeTree(dir);
    // The whole tree is gone, including both links, one of which points at a device path that does
    // not resolve.
    EXPECT_FALSE(std::filesystem::exists(base));
}

}  // namespace
