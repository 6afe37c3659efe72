#include "FailurePace.h"

#include <gtest/gtest.h>

TEST(FailurePace, PauseGrowsToCeilingAndSuccessResets) {
    FailurePace pace(10, 1000);
    EXPECT_EQ(pace.PauseMs(), 0u);
    const unsigned expected[] = {10, 20, 40, 80, 160, 320, 640, 1000, 1000, 1000};
    for (unsigned want : expected) {
        pace.Failed(0);
        EXPECT_EQ(pace.PauseMs(), want) << "after " << pace.Count() << " failures";
    }
    EXPECT_EQ(pace.Succeeded(), 10u);
    EXPECT_EQ(pace.PauseMs(), 0u);
    EXPECT_EQ(pace.Succeeded(), 0u);
    pace.Failed(0);
    EXPECT_EQ(pace.PauseMs(), 10u);
}

TEST(FailurePace, BurstLogsFirstFailureThenOncePerInterval) {
    FailurePace pace(10, 1000, 60000);
    EXPECT_TRUE(pace.Failed(1000));
    int logged = 0;
    for (unsigned long long t = 1001; t < 61000; t += 5)
        logged += pace.Failed(t);
    EXPECT_EQ(logged, 0);
    EXPECT_TRUE(pace.Failed(61000));
    EXPECT_EQ(pace.CountSinceLog(), 0u);
    EXPECT_FALSE(pace.Failed(61001));
    EXPECT_EQ(pace.CountSinceLog(), 1u);
    EXPECT_NE(pace.CountText().find("failures in a row"), std::string::npos);
    pace.Succeeded();
    // A new burst is logged at once, even inside the interval.
    EXPECT_TRUE(pace.Failed(61002));
    // A clock stepped backwards never silences the log for ever.
    EXPECT_TRUE(pace.Failed(5));
}
