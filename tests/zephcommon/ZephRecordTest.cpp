/*
 * Checks ParseZephRecord against texts it must accept or refuse, then checks that FlatRecord reads
 * members as the parsed nlohmann document does. The first test pins the depth limit, shows that
 * brackets inside strings are not nesting, and shows that a raw NUL byte anywhere refuses the
 * record. The second requires FlatRecord::Parse to succeed exactly when ParseZephRecord does, then
 * compares both readers' answers.
 */
#include "ZephRecord.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Gives depth copies of open, then depth copies of close: Nested(3, "[", "]") is "[[[]]]".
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
    // The outer object counts as one level, so kMaxRecordDepth - 1 arrays under "x" make exactly
    // kMaxRecordDepth levels and pass, while kMaxRecordDepth arrays make one level more and are
    // refused.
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
        // A NUL byte is no end of the text: the record holding one is refused.
        {std::string(R"({"tt":"1","tid":"5"})") + '\0' + "anything", false},
        {std::string(R"({"tt":"1","tid":"5"})") + '\0', false},
        {std::string(R"({"tt":"1","tid":"5"})") + '\0' + Nested(100, "[", "]"), false},
        {std::string(R"({"tt":"1","tid":"5)") + '\0' + R"("})", false},
        // An escaped NUL is a character of a value, not a NUL byte.
        {R"({"tt":"1","tid":"5\u0000"})", true},
    };
    for (const Case& c : cases) {
        nlohmann::json j;
        // Only 80 characters are printed, since some texts hold 100000 brackets.
        EXPECT_EQ(ParseZephRecord(c.text, j), c.ok) << c.text.substr(0, 80);
    }
}

// The member reader gives what the parsed document gives.
TEST(ZephRecord, FlatRecordReadsMembersAsTheDocumentDoes)
{
    // The texts mix strings, numbers, null and booleans, a number past the signed 64-bit range, a
    // duplicated key, "tid" and "val" nested one level down that must not be read as top-level
    // members, non-object roots, and texts both readers must refuse.
    const std::string texts[] = {
        R"({"tt":"1","tid":"5","val":"1.5","ts":"t"})",
        R"({"tt":"1","tid":5,"val":1.50,"ts":null})",
        R"({"tt":"1","tid":-7,"val":18446744073709551615,"x":{"tid":"9"}})",
        R"({"tt":"1","tid":"5","tid":"6","val":[1],"ts":true})",
        R"({"tt":"1","x":[{"val":"2"}],"val":"3"})",
        R"(["tt","1"])",
        R"("tt")",
        R"({"tt":"1","x":)" + Nested(kMaxRecordDepth, "[", "]") + "}",
        R"({"tt":"1","x":)" + Nested(100000, "{\"a\":", "}") + "}",
        "{\"tt\":\"1\"",
        "",
        std::string(R"({"tt":"1","tid":"5"})") + '\0' + "anything",
        std::string(R"({"tt":"1","tid":"5"})") + '\0' + Nested(100, "[", "]"),
    };
    for (const std::string& t : texts) {
        nlohmann::json doc;
        FlatRecord flat;
        const bool parsed = ParseZephRecord(t, doc);
        ASSERT_EQ(flat.Parse(t), parsed) << t.substr(0, 80);
        if (!parsed)
            continue;
        EXPECT_EQ(flat.IsObject(), doc.is_object()) << t;
        for (const char* key : {"tt", "tid", "val", "ts", "x", "missing"}) {
            std::string a = "<none>", b = "<none>";
            EXPECT_EQ(GetRecordText(flat, key, a), GetRecordText(doc, key, b)) << t << " " << key;
            EXPECT_EQ(a, b) << t << " " << key;
        }
    }
}

} // namespace
