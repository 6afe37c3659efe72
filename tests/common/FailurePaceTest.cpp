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

// Every burst is logged at its first failure, so every burst, one failure
// long or longer, calls for exactly one closing line: Succeeded() answers
// non-zero once per burst.
TEST(FailurePace, EveryLoggedBurstIsClosedOnce) {
    struct Case {
        int failures;
        const char* text;
    };
    const Case cases[] = {{1, " after 1 refused record"}, {2, " after 2 refused records"},
                          {700, " after 700 refused records"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failures);
        FailurePace pace(10, 1000, 60000);
        int logged = 0;
        for (int i = 0; i < c.failures; ++i)
            logged += pace.Failed(1000 + static_cast<unsigned long long>(i));
        EXPECT_EQ(logged, 1);
        unsigned long long burst = pace.Succeeded();
        EXPECT_EQ(burst, static_cast<unsigned long long>(c.failures));
        EXPECT_EQ(FailurePace::AfterText(burst, "refused record"), c.text);
        EXPECT_EQ(pace.Succeeded(), 0u) << "closed once only";
    }
}
