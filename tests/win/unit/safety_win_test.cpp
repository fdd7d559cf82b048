// What a local user could put beside the program or on its search path must
// not run in its place.
#include <gtest/gtest.h>

#include <filesystem>

#include <windows.h>
#include <wincrypt.h>

#include "platform/platform.h"
#include "platform/win32.h"

namespace {

namespace fs = std::filesystem;

fs::path systemDir() {
    wchar_t buf[MAX_PATH + 1];
    UINT n = GetSystemDirectoryW(buf, MAX_PATH + 1);
    return fs::path(std::wstring(buf, n));
}

// crypt32.dll planted in the program's folder: the program's first call into
// crypt32 still loads the system's.
TEST(SafetyWin, PlantedDllBesideTheProgramIsNotLoaded) {
    ASSERT_TRUE(platform::win32::dllSearchRestricted());
    ASSERT_EQ(GetModuleHandleW(L"crypt32.dll"), nullptr) << "loaded before the test: nothing to show";
    const fs::path own = platform::fsPath(platform::directoryOf(platform::executablePath()));
    const fs::path planted = own / "crypt32.dll";
    // Any DLL that is not crypt32: its exports lack the call below.
    fs::copy_file(systemDir() / "version.dll", planted, fs::copy_options::overwrite_existing);
    CertFreeCertificateContext(nullptr);  // the first call loads crypt32
    HMODULE loaded = GetModuleHandleW(L"crypt32.dll");
    fs::remove(planted);
    ASSERT_NE(loaded, nullptr);
    wchar_t name[MAX_PATH + 1];
    DWORD n = GetModuleFileNameW(loaded, name, MAX_PATH + 1);
    EXPECT_EQ(fs::path(std::wstring(name, n)).parent_path(), systemDir());
}

// cmd and powershell are the system's, whatever lies in the program's
// folder, the working directory or on PATH.
TEST(SafetyWin, SystemShellsComeFromTheSystemDirectory) {
    const std::string oldPath = platform::getEnv("PATH").value_or("");
    std::string oldDir;
    ASSERT_TRUE(platform::currentDir(&oldDir, nullptr));
    // The stand-in cmd.exe answers 0 to anything; the system's exits with 7.
    ASSERT_TRUE(platform::setEnv("PATH", platform::nativePath(FAKES_DIR) + ";" + oldPath, nullptr));
    ASSERT_TRUE(platform::changeDir(FAKES_DIR, nullptr));
    platform::ChildSpec proc;
    proc.argv = {"cmd", "/d", "/c", "exit 7"};
    platform::ChildResult r = platform::runChild(proc);
    EXPECT_TRUE(platform::changeDir(oldDir, nullptr));
    EXPECT_TRUE(platform::setEnv("PATH", oldPath, nullptr));
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.status, 7);
}

}  // namespace
