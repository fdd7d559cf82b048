// The task command's words and the Task Scheduler definition it registers.
#include <gtest/gtest.h>

#include "run/commands.h"
#include "run/scheduledtask.h"
#include "run/startup.h"
#include "util/text.h"

namespace {

using Words = std::vector<std::string>;

// Without --at or --tag a request gets 02:30 and daily. --at must be two-digit HH:MM within the
// day, and a tag with a blank or & is refused. remove takes no --at, and --all is accepted once,
// only with remove and only before any tag. The error names the first unexpected word with its
// value.
TEST(TaskCommand, WordsFromATable) {
    const struct {
        Words words;
        bool install;
        std::string at, tag, error;
        bool all = false;
    } cases[] = {
        {{"install"}, true, "02:30", "daily", ""},
        {{"install", "--at", "23:59", "--tag", "weekly"}, true, "23:59", "weekly", ""},
        {{"install", "--tag", "db-1", "--at", "00:00"}, true, "00:00", "db-1", ""},
        {{"remove"}, false, "02:30", "daily", ""},
        {{"remove", "--tag", "weekly"}, false, "02:30", "weekly", ""},
        {{}, false, "02:30", "daily", "a task command is install or remove"},
        {{"frobnicate"}, false, "02:30", "daily", "a task command is install or remove"},
        {{"install", "--at", "24:00"}, true, "02:30", "daily", "unexpected --at 24:00"},
        {{"install", "--at", "2:30"}, true, "02:30", "daily", "unexpected --at 2:30"},
        {{"install", "--at"}, true, "02:30", "daily", "unexpected --at"},
        {{"install", "--tag", "a b"}, true, "02:30", "daily", "unexpected --tag a b"},
        {{"install", "--tag", "x&calc"}, true, "02:30", "daily", "unexpected --tag x&calc"},
        {{"remove", "--at", "03:00"}, false, "02:30", "daily", "unexpected --at 03:00"},
        // The uninstall's: every task, so no tag beside it.
        {{"remove", "--all"}, false, "02:30", "daily", "", true},
        {{"remove", "--all", "--tag", "weekly"}, false, "02:30", "daily", "unexpected --tag weekly"},
        {{"remove", "--tag", "weekly", "--all"}, false, "02:30", "daily", "unexpected --all"},
        {{"remove", "--all", "--all"}, false, "02:30", "daily", "unexpected --all"},
        {{"install", "--all"}, true, "02:30", "daily", "unexpected --all"},
    };
    for (const auto& c : cases) {
        TaskRequest r = parseTaskCommand(c.words);
        // The trace names only the first word, which is enough to tell the cases apart in a
        // failure.
        SCOPED_TRACE(c.words.empty() ? "(none)" : c.words[0] + " ...");
        EXPECT_EQ(r.error, c.error);
        // Fields are compared only for requests that parsed without an error.
        if (!c.error.empty()) continue;
        EXPECT_EQ(r.install, c.install);
        EXPECT_EQ(r.at, c.at);
        EXPECT_EQ(r.tag, c.tag);
        EXPECT_EQ(r.all, c.all);
    }
}

// What the uninstall removes: the root folder's quelmere-TAG tasks, each
// once, nothing in another folder or of another name.
TEST(TaskCommand, TagsFromTheListing) {
    // The listing is shaped as a CSV of task path, next run and status with CRLF line ends and a
    // leading empty line. It mixes valid root-folder tasks with a duplicate, an empty tag, a tag
    // with a blank, a name lacking the dash, a task in a subfolder and an unrelated one.
    const std::string csv =
        "\r\n\"\\quelmere-daily\",\"16.12.2026 02:41:00\",\"Ready\"\r\n"
        "\"\\quelmere-daily\",\"N/A\",\"Ready\"\r\n"
        "\"\\quelmere-weekly\",\"N/A\",\"Running\"\r\n"
        "\"\\quelmere-\",\"N/A\",\"Ready\"\r\n"
        "\"\\quelmere-x y\",\"N/A\",\"Ready\"\r\n"
        "\"\\quelmerex\",\"N/A\",\"Ready\"\r\n"
        "\"\\Microsoft\\quelmere-daily2\",\"N/A\",\"Ready\"\r\n"
        "\"\\OneDrive Update\",\"N/A\",\"Ready\"\r\n"
        "\"\\quelmere-db-1\",\"N/A\",\"Disabled\"";
    // Tags come back in first-seen order, each once.
    EXPECT_EQ(taskTagsListed(csv), (std::vector<std::string>{"daily", "weekly", "db-1"}));
    EXPECT_TRUE(taskTagsListed("").empty());
}

TEST(TaskCommand, DefinitionRunsAsSystemOnceADayWithTheRandomDelay) {
    TaskRequest r;
    r.install = true;
    r.at = "03:15";
    r.tag = "weekly";
    // The path holds &, < and >, which must come out as entities, and a blank, which makes it
    // quoted with &quot;.
    const std::string xml = taskXml("C:\\Q&A <tools>\\bin\\quelmere.exe", r);
    // Lines end in CRLF. The start date is fixed and only the time comes from r.at. The task runs
    // as S-1-5-18 with a 30-minute random delay, and its arguments are "-t" and the tag.
    EXPECT_EQ(xml,
              "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"
              "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\r\n"
              "  <RegistrationInfo><Description>quelmere weekly backup</Description></RegistrationInfo>\r\n"
              "  <Triggers><CalendarTrigger>\r\n"
              "    <StartBoundary>2020-01-01T03:15:00</StartBoundary>\r\n"
              "    <RandomDelay>PT30M</RandomDelay>\r\n"
              "    <ScheduleByDay><DaysInterval>1</DaysInterval></ScheduleByDay>\r\n"
              "  </CalendarTrigger></Triggers>\r\n"
              "  <Principals><Principal id=\"System\"><UserId>S-1-5-18</UserId>"
              "<LogonType>ServiceAccount</LogonType><RunLevel>HighestAvailable</RunLevel></Principal></Principals>\r\n"
              "  <Settings>\r\n"
              "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\r\n"
              "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\r\n"
              "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\r\n"
              "    <StartWhenAvailable>true</StartWhenAvailable>\r\n"
              "    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\r\n"
              "    <WakeToRun>false</WakeToRun>\r\n"
              "    <ExecutionTimeLimit>PT23H</ExecutionTimeLimit>\r\n"
              "  </Settings>\r\n"
              "  <Actions Context=\"System\"><Exec><Command>&quot;C:\\Q&amp;A &lt;tools&gt;\\bin\\quelmere.exe&quot;</Command>"
              "<Arguments>-t weekly</Arguments></Exec></Actions>\r\n"
              "</Task>\r\n");
    EXPECT_EQ(taskName("weekly"), "quelmere-weekly");
    // A path without blanks stays bare; one with blanks is quoted, as Task
    // Scheduler's own dialog writes it.
    r.tag = "daily";
    EXPECT_NE(taskXml("C:\\quelmere\\bin\\quelmere.exe", r).find("<Command>C:\\quelmere\\bin\\quelmere.exe</Command>"),
              std::string::npos);
    EXPECT_NE(taskXml("C:\\Program Files\\quelmere\\quelmere.exe", r)
                  .find("<Command>&quot;C:\\Program Files\\quelmere\\quelmere.exe&quot;</Command>"),
              std::string::npos);
}

// The task's arguments start a backup of its tag, also for a tag that is a
// command word.
TEST(TaskCommand, ArgumentsNameTheTagEvenWhenItIsACommandWord) {
    // Each of these words could be read as a subcommand if it stood alone on the command line.
    for (const char* tag : {"daily", "list", "check", "restore", "verify", "diff", "task"}) {
        TaskRequest r;
        r.install = true;
        r.tag = tag;
        const std::string xml = taskXml("C:\\quelmere\\bin\\quelmere.exe", r);
        // 11 is the length of "<Arguments>", so from points at the first argument character.
        const size_t from = xml.find("<Arguments>") + 11;
        const std::vector<std::string> args = splitAt(xml.substr(from, xml.find("</Arguments>") - from), ' ');
        EXPECT_EQ(args, (std::vector<std::string>{"-t", tag}));
        // Because the -t comes first, splitCommand must still choose Backup even when the tag is a
        // command word.
        const CommandArgs c = splitCommand(args);
        EXPECT_EQ(c.command, Command::Backup) << tag;
        const CommandLine cl = parseCommandLine(c.run);
        // The run part parses to exactly one setting, tag, so the tag is never taken as anything
        // else.
        ASSERT_EQ(cl.settings.size(), 1u) << tag;
        EXPECT_EQ(cl.settings[0], (std::pair<std::string, std::string>{"tag", tag}));
    }
}

}  // namespace
