// The Event Log seam: every kind of event is accepted by ReportEventW.
#include <gtest/gtest.h>

#include "platform/platform.h"

namespace {

TEST(EventLogWin, EveryKindIsReported) {
    EXPECT_TRUE(platform::hasEventLog());
    for (auto kind : {platform::RunEvent::Started, platform::RunEvent::Succeeded, platform::RunEvent::Failed,
                      platform::RunEvent::Interrupted, platform::RunEvent::ErrorLine}) {
        std::string err;
        EXPECT_TRUE(platform::reportEvent("quelmere", kind, "a test event \xc3\xa4", &err)) << err;
    }
}

}  // namespace
