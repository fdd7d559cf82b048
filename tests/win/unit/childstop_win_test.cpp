// Stopping a child under Wine: the time limit takes the path a stop request
// takes (Ctrl-Break to the child's group, the job ended after a grace, then
// a grace for the pipes), without leaving a stop pending in this process.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <windows.h>

#include "platform/platform.h"

namespace {

std::string childExe() { return platform::nativePath(std::string(FAKES_DIR) + "/child.exe"); }

// runChild on a thread of its own, so that a hang fails the test instead of
// stalling it; `release` ends whatever keeps it waiting.
platform::ChildResult runBounded(const platform::ChildSpec& proc, const std::function<void()>& release) {
    auto result = std::async(std::launch::async, [&] { return platform::runChild(proc); });
    if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "runChild still waits 60 s after the child's time limit";
        release();
    }
    return result.get();
}

// A child that ignores Ctrl-Break, as a console-less one does, still ends
// with all it started.
TEST(ChildStopWin, ChildThatIgnoresCtrlBreakEndsWithItsTree) {
    platform::ChildSpec proc;
    proc.argv = {childExe(), "nobreak", "spawn", "sleep=600000"};
    proc.out = platform::Output::Capture;
    // Long enough for a loaded machine to start both processes under Wine
    // (at half a second the pid was sometimes not printed yet).
    proc.timeLimit = 3;
    auto r = runBounded(proc, [] {});
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.status, -1);
    ASSERT_FALSE(r.out.empty()) << "the child printed no pid before its time limit";
    const DWORD grandchild = DWORD(std::stoul(r.out));
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, grandchild);
    if (h) {  // already gone is fine too
        EXPECT_EQ(WaitForSingleObject(h, 30000), DWORD(WAIT_OBJECT_0)) << "the grandchild outlived the stop";
        CloseHandle(h);
    }
}

// A process outside the job keeps the child's stdout open: once the child
// is gone, the pipe is waited for only briefly, and what came before it is
// delivered.
TEST(ChildStopWin, PipeHeldOutsideTheJobIsGivenUpAfterItsGrace) {
    const std::string exe = childExe();
    std::wstring cmd = L"child.exe sleep=600000";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION holder{};
    ASSERT_TRUE(CreateProcessW(std::wstring(exe.begin(), exe.end()).c_str(), cmd.data(), nullptr, nullptr, FALSE,
                               CREATE_NO_WINDOW, nullptr, nullptr, &si, &holder))
        << GetLastError();
    CloseHandle(holder.hThread);

    platform::ChildSpec proc;
    proc.argv = {exe, "lend=" + std::to_string(holder.dwProcessId), "print=lent", "sleep=600000"};
    proc.out = platform::Output::Lines;
    std::vector<std::string> lines;
    proc.onLine = [&](std::string_view line) { lines.emplace_back(line); };
    proc.timeLimit = 3;  // time to print "lent" on a loaded machine
    auto r = runBounded(proc, [&] { TerminateProcess(holder.hProcess, 1); });
    TerminateProcess(holder.hProcess, 1);
    CloseHandle(holder.hProcess);
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(lines, std::vector<std::string>{"lent\n"});
}

}  // namespace
