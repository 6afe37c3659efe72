#pragma once

// Faults of the zeph store that every program reading or writing its lists
// must ride out, for the tests of those programs.

#include "RedisServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

// One list refuses its pushes while the others take theirs; mend ends it.
struct ListRefusal {
    std::string name;
    std::string list; // the refusing one
    std::vector<std::string> fault, mend;
    std::string error; // in the store's answer to a refused push
};

inline std::vector<ListRefusal> ListRefusals()
{
    // An access rule that leaves list read-only and every key of the other
    // lists (alarmq with its consumer mark) as it was.
    auto readOnly = [](const std::string& list, const std::string& other) -> ListRefusal {
        return {"an access rule keeps " + list + " read-only",
                list,
                {"ACL", "SETUSER", "default", "resetkeys", "~alarmq*", "~" + other + "*", "%R~" + list},
                {"ACL", "SETUSER", "default", "resetkeys", "allkeys"},
                "NOPERM"};
    };
    return {
        {"pgsinkq holds a string", "pgsinkq", {"SET", "pgsinkq", "not a list"}, {"DEL", "pgsinkq"},
         "WRONGTYPE"},
        readOnly("pgsinkq", "thedata"),
        readOnly("thedata", "pgsinkq"),
    };
}

// The number the store reports after key ("blocked_clients:") in a section
// of INFO; 0 when it reports none.
inline long long InfoNumber(qelotest::RedisServer& redis, const std::string& section,
                            const std::string& key)
{
    const std::string info = *redis.CommandString({"INFO", section});
    const size_t at = info.find(key);
    return at == std::string::npos ? 0 : std::atoll(info.c_str() + at + key.size());
}

// Sets the store's memory limit below its use: it refuses every write that
// may take memory ("-OOM"), yet serves reads and trims. The consumers of its
// lists are what makes room there.
inline void FillToTheLimit(qelotest::RedisServer& redis)
{
    redis.Command({"CONFIG", "SET", "maxmemory-policy", "noeviction"});
    const long long used = InfoNumber(redis, "memory", "used_memory:");
    redis.Command({"CONFIG", "SET", "maxmemory", std::to_string(used - 64 * 1024)});
    const qelotest::RedisReply probe = redis.Command({"SET", "probe", "x"});
    ASSERT_TRUE(probe.isError() && probe.str.rfind("OOM", 0) == 0) << probe.describe();
}

// Error replies the store has sent since it started, refused pushes among
// them: shows that a program has sent a refused push again.
inline long long ErrorReplies(qelotest::RedisServer& redis)
{
    return InfoNumber(redis, "stats", "total_error_replies:");
}

// A consumer of a list whose store refuses trims: each cycle holds the batch
// (cycle() false) and the program's pause follows the hold's growing pace
// (10, 20, 40, 80, 160 ms); once trims are taken again the batch is trimmed
// and the pause is back to 10 ms.
inline void ExpectHeldBatchSlowsTheCycle(qelotest::RedisServer& redis,
                                         const std::function<bool()>& cycle,
                                         const std::function<unsigned()>& pauseMs)
{
    redis.Command({"ACL", "SETUSER", "default", "-ltrim"});
    testing::internal::CaptureStdout();
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(cycle());
    EXPECT_GE(pauseMs(), 160u);
    redis.Command({"ACL", "SETUSER", "default", "+ltrim"});
    EXPECT_TRUE(cycle());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(pauseMs(), 10u);
}
