/*
 * These tests check how findVolumes chooses between the SHADOW_DEVICE_n variables and the root
 * setting. They also check how readAgentOutput moves ssh-agent's socket and pid into the
 * environment and the agentsocket global.
 */
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "run/configstore.h"
#include "run/runsequence.h"
#include "run/runstate.h"
#include "util/text.h"

namespace {

TEST(Volumes, ShadowDevicesOneToNineteenInOrder) {
    config = defaultConfig();
    config["windowsshadow"] = "true";
    ASSERT_TRUE(platform::setEnv("SHADOW_DEVICE_3", "\\\\?\\dev3", nullptr));
    ASSERT_TRUE(platform::setEnv("SHADOW_DEVICE_1", "", nullptr));
    ASSERT_TRUE(platform::setEnv("SHADOW_DEVICE_20", "never", nullptr));
    // Only the variables that are set are taken, in number order; an empty value is kept and 20
    // lies past the range.
    EXPECT_EQ(findVolumes(), (std::vector<std::string>{"", "\\\\?\\dev3"}));
    config["windowsshadow"] = "0";
    // Splitting root on single blanks turns the double blank into an empty word between "/a" and
    // "/b".
    config["root"] = "/a  /b";
    EXPECT_EQ(findVolumes(), (std::vector<std::string>{"/a", "", "/b"}));
}

TEST(Agent, ReadsSocketAndPid) {
    const std::string out =
        "SSH_AUTH_SOCK=/tmp/ssh-x/agent.1; export SSH_AUTH_SOCK;\nSSH_AGENT_PID=4242; export SSH_AGENT_PID;\n"
        "echo Agent pid 4242;\n";
    agentsocket.clear();
    EXPECT_EQ(readAgentOutput(out), 4242);
    EXPECT_EQ(platform::getEnv("SSH_AUTH_SOCK"), "/tmp/ssh-x/agent.1");
    EXPECT_EQ(agentsocket, "/tmp/ssh-x/agent.1");  // the one socket the exit cleanup may remove
    agentsocket.clear();
    // A pid that is not a number still sets the variable, but it returns 0, so there is nothing to
    // kill.
    EXPECT_EQ(readAgentOutput("SSH_AGENT_PID=abc; export\n"), 0);  // set, but no agent to kill
    EXPECT_EQ(platform::getEnv("SSH_AGENT_PID"), "abc");
    EXPECT_EQ(readAgentOutput("nothing useful\n"), 0);
    EXPECT_EQ(agentsocket, "");  // SSH_AUTH_SOCK is still the caller's
}

}  // namespace
