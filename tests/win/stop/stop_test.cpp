// The stop path in-process: a console event, delivered as the system does
// (a call of the handler on a thread of its own), ends the running child's
// whole tree, names itself for the log and cuts pauses short. Wine sends no
// console events, so this stands in for the key press; a program of its own,
// because the event stays pending for the rest of the process.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/platform.h"
#include "platform/win32.h"

namespace {

std::string childExe() { return platform::nativePath(std::string(FAKES_DIR) + "/child.exe"); }

platform::ChildResult runChild(std::vector<std::string> steps) {
    platform::ChildSpec proc;
    proc.argv = {childExe()};
    proc.argv.insert(proc.argv.end(), steps.begin(), steps.end());
    proc.out = platform::Output::Capture;
    return platform::runChild(proc);
}

TEST(Stop, ConsoleEventEndsTheChildsTreeAndIsNamed) {
    platform::installInterruptHandlers();
    EXPECT_EQ(runChild({"exit=2"}).status, 2);  // nothing pending yet

    // The child leaves a grandchild running and waits; both must end. A
    // failure here shows as a hang, which ctest's time limit reports.
    std::thread press([] {
        Sleep(1000);
        platform::win32::onConsoleEvent(CTRL_BREAK_EVENT);
    });
    auto r = runChild({"spawn", "sleep=600000"});
    press.join();
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.error, "stopped by Ctrl-Break");
    EXPECT_TRUE(platform::interrupted());
    EXPECT_EQ(platform::interruptName(), "Ctrl-Break");
    const DWORD grandchild = DWORD(std::stoul(r.out));
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, grandchild);
    if (h) {  // already gone is fine too
        EXPECT_EQ(WaitForSingleObject(h, 30000), DWORD(WAIT_OBJECT_0)) << "the grandchild outlived the stop";
        CloseHandle(h);
    }

    // A later event does not rename the first one.
    std::thread([] { platform::win32::onConsoleEvent(CTRL_C_EVENT); }).join();
    EXPECT_EQ(platform::interruptName(), "Ctrl-Break");
    // Ctrl-C and Ctrl-Break leave time; a console close leaves seconds, so the
    // shadow copies are deleted first. (Its handler holds on for the cleanup.)
    EXPECT_FALSE(platform::stopHasDeadline());
    std::thread([] { platform::win32::onConsoleEvent(CTRL_CLOSE_EVENT); }).detach();
    for (int i = 0; i < 1000 && !platform::stopHasDeadline(); ++i) Sleep(10);
    EXPECT_TRUE(platform::stopHasDeadline());
    EXPECT_EQ(platform::interruptName(), "Ctrl-Break");
    // A child started after the event is stopped before it runs, and a pause is cut short.
    r = runChild({"sleep=600000"});
    EXPECT_EQ(r.status, -1);
    platform::sleepSeconds(600);

    // During the final cleanup the run's children are left alone, and a
    // pause (the log's rename retry) takes its time.
    platform::holdInterrupts();
    std::thread([] { platform::win32::onConsoleEvent(CTRL_C_EVENT); }).join();
    EXPECT_EQ(runChild({"sleep=500", "exit=5"}).status, 5);
    const auto before = std::chrono::steady_clock::now();
    platform::sleepSeconds(0.3);
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(250));
}

}  // namespace
