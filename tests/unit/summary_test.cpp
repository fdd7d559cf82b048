/*
 * Checks how addOutputLine turns rsync output lines into the counts of a RunSummary, and how
 * summaryLine prints those counts. In the first test each line goes into a RunSummary of its own,
 * so a case shows exactly which counter that one line moves. The second test feeds the lines of
 * two roots into one summary. It sets roots by hand, since no line sets it. It then checks
 * singular and plural wording and how the elapsed seconds are printed.
 */
#include "run/summary.h"

#include <gtest/gtest.h>

namespace {

// One line of rsync output, with the files, changed and sent totals that this line alone must add.
struct LineCase {
    const char* line;
    long long files, changed, sent;
};

TEST(Summary, CountsItemsChangesAndSentBytesFromRsyncLines) {
    const LineCase cases[] = {
        // unchanged: linked from a reference, or already there, or a directory made with nothing new
        {"chg=hf         :perms=rw-r--r--:f=a/b\n", 1, 0, 0},
        {"chg=.f         :perms=rw-r--r--:f=a\n", 1, 0, 0},
        {"chg=cd         :perms=rwxr-xr-x:f=.\n", 1, 0, 0},
        {"chg=hL         :perms=rwxrwxrwx:f=link", 1, 0, 0},
        // changed: new, sent, other time, deleted
        {"chg=>f+++++++++:perms=rw-r--r--:f=new\n", 1, 1, 0},
        {"chg=>f.st......:perms=rw-r--r--:f=grown\n", 1, 1, 0},
        {"chg=cd..t......:perms=rwxr-xr-x:f=dir\n", 1, 1, 0},
        {"chg=.f...p.....:perms=rw-------:f=mode\n", 1, 1, 0},
        {"chg=*deleting  :perms=---------:f=old\n", 0, 1, 0},
        // the summary, with and without thousands separators
        {"sent 1,234,567 bytes  received 3,210 bytes  21.33 bytes/sec\n", 0, 0, 1234567},
        {"sent 98 bytes  received 35 bytes  266.00 bytes/sec\r\n", 0, 0, 98},
        // not rsync's summary
        {"total size is 6  speedup is 0.02\n", 0, 0, 0},
        {"sent by rsync\n", 0, 0, 0},
        {"the file sent 5 bytes\n", 0, 0, 0},
        {"sending incremental file list\n", 0, 0, 0},
    };
    for (const auto& c : cases) {
        // A fresh summary for each case, so one line's counts cannot leak into the next case.
        RunSummary s;
        addOutputLine(s, c.line);
        EXPECT_EQ(s.files, c.files) << c.line;
        EXPECT_EQ(s.changed, c.changed) << c.line;
        EXPECT_EQ(s.sent, c.sent) << c.line;
    }
}

// Four chg lines give 4 files, the two "+++++++++" lines give 2 changed, and the two summary lines
// give 100 + 1,000 = 1100 bytes sent.
TEST(Summary, AddsUpRootsIntoOneLine) {
    RunSummary s;
    for (const char* line : {"chg=cd+++++++++:f=.", "chg=>f+++++++++:f=a", "sent 100 bytes  received 5 bytes",
                             "chg=.d         :f=.", "chg=hf         :f=b", "sent 1,000 bytes  received 5 bytes"})
        addOutputLine(s, line);
    // Nothing in the output sets roots, so the caller fills it in.
    s.roots = 2;
    EXPECT_EQ(summaryLine(s, 42), "summary: 2 roots, 4 files, 2 changed, 1100 bytes sent in 42 s");
    s.roots = 1;
    s.files = 1;
    // 3725 s is 1 h, 2 min (120 s) and 5 s; minutes and seconds are padded to two digits, and a
    // count of 1 takes the singular "root" and "file".
    EXPECT_EQ(summaryLine(s, 3725), "summary: 1 root, 1 file, 2 changed, 1100 bytes sent in 1 h 02 min 05 s");
    EXPECT_EQ(summaryLine(RunSummary{}, 60), "summary: 0 roots, 0 files, 0 changed, 0 bytes sent in 1 min 00 s");
}

}  // namespace
