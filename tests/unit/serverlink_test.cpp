// The rules of the logins to the server: what is tried again, how long the
// pauses are, and a step that gets through on its third login.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "platform/platform.h"
#include "run/configstore.h"
#include "run/serverlink.h"
#include "run/timelimits.h"
#include "unit/posix_only.h"

namespace {

namespace fs = std::filesystem;

TEST(Backoff, QuadruplesAndAddsUpToTheSpread) {
    const RetryPlan plan{6, 900};
    double total = 0;
    for (int retry = 1; retry < plan.tries; ++retry) {
        const double middle = backoffPause(plan, retry, 0.5);
        EXPECT_NEAR(middle, 900.0 * std::pow(4, retry - 1) / 341, 1e-9) << retry;
        // The spread: from half to one and a half times the middle.
        EXPECT_NEAR(backoffPause(plan, retry, 0.0), middle / 2, 1e-9);
        EXPECT_NEAR(backoffPause(plan, retry, 0.999999), middle * 1.5, 1e-3);
        total += middle;
    }
    EXPECT_NEAR(total, 900, 1e-9);
    EXPECT_EQ(backoffPause({1, 900}, 1, 0.5), 0);  // a single try never pauses
    for (int i = 0; i < 100; ++i) {
        double u = randomUnit();
        ASSERT_TRUE(u >= 0 && u < 1) << u;
    }
}

// What ssh and rsync say, as they say it.
TEST(Logins, OnlyALoginThatNeverReachedTheServerIsTriedAgain) {
    struct Case {
        int code;
        const char* err;
        bool again;  // loginNeverReached
        bool cut;    // transferCut
    } cases[] = {
        // sshd past MaxStartups, a server that is down or away.
        {255, "kex_exchange_identification: Connection closed by remote host\nConnection closed by 10.0.0.2 port 22\n", true, true},
        {255, "kex_exchange_identification: read: Connection reset by peer\n", true, true},
        {255, "ssh: connect to host nas port 22: Connection refused\n", true, true},
        {255, "ssh: connect to host nas port 22: Connection timed out\n", true, true},
        {255, "Connection timed out during banner exchange\n", true, true},
        {255, "ssh: Could not resolve hostname nas: Temporary failure in name resolution\n", true, true},
        {12, "kex_exchange_identification: Connection closed by remote host\nrsync: connection unexpectedly closed (0 bytes received so far) [sender]\n", true, false},
        // Refused for good: trying again only fails again.
        {255, "backup@nas: Permission denied (publickey).\n", false, false},
        {255, "Host key verification failed.\n", false, false},
        {1, "dunfeld_gate: refused: not a step of a backup of this client\n", false, false},
        {12, "dunfeld_gate: refused: the rsync option --delete-excluded\nrsync: connection unexpectedly closed (0 bytes received so far) [sender]\n", false, false},
        // The server answered: its step failed, or the connection broke after the login.
        {1, "dunfeld_prepare: pc1 is locked by a running backup\n", false, false},
        {255, "Connection to nas closed by remote host.\n", false, true},
        {12, "rsync: connection unexpectedly closed (283764 bytes received so far) [sender]\n", false, true},
        {30, "rsync error: timeout in data send/receive (code 30)\n", false, true},
        {12, "sh: 1: rsync: not found\nrsync: connection unexpectedly closed (0 bytes received so far) [sender]\n", false, false},
        {23, "rsync: some files could not be transferred\n", false, false},
        {0, "", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(loginNeverReached(c.code, c.err), c.again) << c.code << " " << c.err;
        EXPECT_EQ(transferCut(c.code, c.err), c.cut) << c.code << " " << c.err;
    }
}

// What to look at, by what ssh said.
TEST(Logins, AdviceSaysWhatToCheck) {
    const struct {
        const char* err;
        const char* advice;  // a part of it; empty: none
    } cases[] = {
        {"ssh: Could not resolve hostname nas: Name or service not known\n", "the name nas does not resolve"},
        {"ssh: Could not resolve hostname nas: Temporary failure in name resolution\n", "the name nas does not resolve"},
        {"ssh: connect to host nas port 22: Connection refused\n", "nothing accepts connections on the ssh port of nas"},
        {"ssh: connect to host nas port 22: Connection timed out\n", "nas does not answer"},
        {"ssh: connect to host nas port 22: No route to host\n", "nas does not answer"},
        {"Host key verification failed.\n", "ssh-keygen -R nas"},
        {"backup@nas: Permission denied (publickey).\n", "nas refused the key"},
        {"kex_exchange_identification: Connection closed by remote host\n", "nas closed the connection before the login"},
        {"dunfeld_gate: refused: not a step of a backup of this client\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        const std::string advice = loginAdvice(c.err, "nas");
        if (*c.advice == 0) {
            EXPECT_EQ(advice, "") << c.err;
        } else {
            EXPECT_NE(advice.find(c.advice), std::string::npos) << c.err << " gave: " << advice;
        }
    }
}

class ServerStep : public ::testing::Test {
protected:
    fs::path dir = fs::temp_directory_path() / ("serverstep-" + std::to_string(long(randomUnit() * 1e9)));
    std::vector<double> pauses;
    void SetUp() override {
        POSIX_ONLY("the stand-in login is a /bin/sh script");
        fs::remove_all(dir);
        fs::create_directories(dir);
        config["syslog"] = "false";
        platform::setClockForTests([] { return 0.0; }, [this](double s) { pauses.push_back(s); });
    }
    void TearDown() override {
        platform::setClockForTests(nullptr, nullptr);
        attendLogins(false);
        config.erase("logintries");
        config.erase("loginspread");
        config.erase("connecttimeout");
        fs::remove_all(dir);
    }
    // A login that is turned away `drops` times before the step answers OK.
    Argv loginDroppedTimes(int drops) const {
        const std::string count = (dir / "count").string();
        return {"/bin/sh", "-c",
                "n=$(($(cat " + count + " 2>/dev/null || echo 0) + 1)); echo $n > " + count + "; if [ $n -le " +
                    std::to_string(drops) + " ]; then echo 'kex_exchange_identification: Connection closed by remote host' >&2; "
                    "exit 255; fi; echo OK"};
    }
};

TEST_F(ServerStep, TriesAgainAfterAPauseUntilTheTriesAreUsedUp) {
    config["logintries"] = "4";
    config["loginspread"] = "105";
    struct Case {
        int drops;
        int code;
        size_t pauses;
    } cases[] = {{0, 0, 0}, {2, 0, 2}, {3, 0, 3}, {4, 255, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.drops);
        fs::remove(dir / "count");
        pauses.clear();
        EXPECT_EQ(serverStep(1, "prepare", loginDroppedTimes(c.drops), 10), c.code);
        ASSERT_EQ(pauses.size(), c.pauses);
        // 5, 20 and 80 seconds in the middle of their spread.
        for (size_t i = 0; i < pauses.size(); ++i) {
            const double middle = 5.0 * std::pow(4, double(i));
            EXPECT_TRUE(pauses[i] >= middle / 2 && pauses[i] < middle * 1.5) << i << ": " << pauses[i];
        }
    }
}

// A person waits: two tries, the second within seconds, and a connection
// waits at most 10 seconds (or less, when the settings say so).
TEST_F(ServerStep, AnAttendedLoginIsTriedTwiceWithinSeconds) {
    attendLogins();
    for (const char* tries : {"6", "1"}) {
        SCOPED_TRACE(tries);
        config["logintries"] = tries;
        fs::remove(dir / "count");
        pauses.clear();
        const bool once = std::string(tries) == "1";
        EXPECT_EQ(serverStep(1, "prepare", loginDroppedTimes(5), 10), 255);
        ASSERT_EQ(pauses.size(), once ? 0u : 1u);
        if (!once) {
            EXPECT_LT(pauses[0], 5.0);
        }
    }
    auto connect = [] {
        for (const auto& o : sshLimitOptions())
            if (o.starts_with("ConnectTimeout=")) return o;
        return std::string();
    };
    config["connecttimeout"] = "60";
    EXPECT_EQ(connect(), "ConnectTimeout=10");
    config["connecttimeout"] = "4";
    EXPECT_EQ(connect(), "ConnectTimeout=4");
    attendLogins(false);
    config["connecttimeout"] = "60";
    EXPECT_EQ(connect(), "ConnectTimeout=60");
}

}  // namespace
