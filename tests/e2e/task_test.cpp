// "quelmere task install/remove" against a recording schtasks: the command
// line it is given and the UTF-16 definition file it reads.
#include "e2e/harness.h"
#include "run/scheduledtask.h"

namespace e2e {
namespace {

using Task = Sandbox;

// The definition schtasks was given, back to UTF-8 (it is ASCII here).
std::string fromUtf16(const std::string& bytes) {
    EXPECT_TRUE(bytes.starts_with("\xff\xfe")) << "no byte order mark";
    std::string out;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
        EXPECT_EQ(bytes[i + 1], '\0');
        out += bytes[i];
    }
    return out;
}

TEST_F(Task, InstallGivesSchtasksTheDefinitionAndRemoveTheName) {
    fake("schtasks");
    // schtasks reads the file before it returns: the stand-in keeps a copy.
    writeFile(fakes / "schtasks.sh", "[ \"$1\" = /Create ] && cp \"$5\" \"$dir/task.xml\"\n");
    install("");
    RunResult r = run({"task", "install", "--at", "03:15", "--tag", "weekly"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    auto calls1 = calls("schtasks");
    ASSERT_EQ(calls1.size(), 1u);
    ASSERT_EQ(calls1[0].argv.size(), 6u);
    EXPECT_EQ(calls1[0].argv[0], "/Create");
    EXPECT_EQ(calls1[0].argv[2], "quelmere-weekly");
    EXPECT_EQ(calls1[0].argv[3], "/XML");
    EXPECT_EQ(calls1[0].argv[5], "/F");
    EXPECT_FALSE(fs::exists(calls1[0].argv[4])) << "the definition file stays behind";
    TaskRequest req;
    req.at = "03:15";
    req.tag = "weekly";
    EXPECT_EQ(fromUtf16(readFile(fakes / "task.xml")), taskXml(fs::canonical(app / "bin" / "quelmere.exe").string(), req));
    EXPECT_FALSE(fs::exists(app / "logs")) << "an admin command makes no run";

    r = run({"task", "remove", "--tag", "weekly"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    auto calls2 = calls("schtasks");
    ASSERT_EQ(calls2.size(), 2u);
    EXPECT_EQ(calls2[1].argv, (std::vector<std::string>{"/Delete", "/TN", "quelmere-weekly", "/F"}));
}

TEST_F(Task, RefusalsAndFailuresEndWithStatusOne) {
    fake("schtasks", "", 1, "ERROR: Access is denied.\n");
    install("");
    RunResult r = run({"task", "install"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "ERROR: Access is denied.")) << r.err;
    r = run({"task", "install", "--at", "25:00"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "unexpected --at 25:00\nusage: quelmere task install")) << r.err;
    EXPECT_EQ(calls("schtasks").size(), 1u) << "a refused command starts nothing";
}

// The uninstall's removal: every quelmere task the listing names; when
// schtasks cannot list (Wine's cannot), the default task still goes and
// the status says the rest may remain.
TEST_F(Task, RemoveAllDeletesEveryListedTask) {
    using Argv = std::vector<std::string>;
    const Argv query{"/Query", "/FO", "CSV", "/NH"};
    auto deletes = [](const std::string& name) { return Argv{"/Delete", "/TN", name, "/F"}; };
    fake("schtasks");
    fakeCall("schtasks", 1,
             "\r\n\"\\quelmere-daily\",\"N/A\",\"Ready\"\r\n\"\\Other\",\"N/A\",\"Ready\"\r\n"
             "\"\\quelmere-weekly\",\"N/A\",\"Ready\"\r\n",
             0);
    fakeCall("schtasks", 3, "", 1, "ERROR: Access is denied.\n");
    install("");
    RunResult r = run({"task", "remove", "--all"});
    EXPECT_EQ(r.status, 1) << "a task that stays fails the removal";
    EXPECT_TRUE(contains(r.err, "ERROR: Access is denied.")) << r.err;
    EXPECT_FALSE(contains(r.out, "quelmere-daily")) << "the listing is not shown: " << r.out;
    auto listed = calls("schtasks");
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].argv, query);
    EXPECT_EQ(listed[1].argv, deletes("quelmere-daily"));
    EXPECT_EQ(listed[2].argv, deletes("quelmere-weekly"));

    // No listing: schtasks fails, or (Wine's) says 0 and lists nothing.
    for (const auto& [out, rc] : {std::pair<std::string, int>{"", 1}, {"\r\n", 0}}) {
        fs::remove_all(fakes / "calls");  // the calls count from 1 again
        fakeCall("schtasks", 1, out, rc, rc ? "ERROR: Invalid argument/option - '/Query'.\n" : "");
        fakeCall("schtasks", 2, "", 0);
        r = run({"task", "remove", "--all"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, "schtasks lists no tasks: removing quelmere-daily only")) << r.err;
        auto unlisted = calls("schtasks");
        ASSERT_EQ(unlisted.size(), 2u);
        EXPECT_EQ(unlisted[1].argv, deletes("quelmere-daily"));
    }
}

}  // namespace
}  // namespace e2e
