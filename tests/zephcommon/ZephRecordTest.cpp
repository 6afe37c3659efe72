#include "ZephRecord.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Nested(int depth, const std::string& open, const std::string& close)
{
    std::string s;
    for (int i = 0; i < depth; ++i)
        s += open;
    for (int i = 0; i < depth; ++i)
        s += close;
    return s;
}

TEST(ZephRecord, ParseBoundsNestingAndRefusesWhatIsNotJson)
{
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {R"({"tt":"1","tid":"5","val":"1"})", true},
        {R"({"tt":"1","x":)" + Nested(kMaxRecordDepth - 1, "[", "]") + "}", true},
        {R"({"tt":"1","x":)" + Nested(kMaxRecordDepth, "[", "]") + "}", false},
        {R"({"tt":"1","x":)" + Nested(100000, "[", "]") + "}", false},
        {R"({"tt":"1","x":)" + Nested(100000, "{\"a\":", "}") + "}", false},
        // Brackets inside strings are text, not nesting.
        {R"({"tt":"1","c":")" + std::string(1000, '[') + R"("})", true},
        {R"({"tt":"1","c":"\"[[[[[[[[[[[[[[[[[[[[[[[[[[["})", true},
        {"not json", false},
        {"{\"tt\":\"1\"", false},
        {"", false},
    };
    for (const Case& c : cases) {
        nlohmann::json j;
        EXPECT_EQ(ParseZephRecord(c.text, j), c.ok) << c.text.substr(0, 80);
    }
}

} // namespace
