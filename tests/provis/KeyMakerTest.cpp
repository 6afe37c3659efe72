/*
 * Checks key generation and number entry. Each PSK is 64 upper-case hex digits, and 200 draws must
 * all differ. GenerateRandomHexStrings either fills a list with numbered, upper-cased,
 * caret-separated entries or, given nulls, writes bare keys to the stream. ConsoleInput reads
 * whatever is not a number as 0.
 */
#include "ConsoleInput.h"
#include "KeyMaker.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

namespace {

TEST(KeyMaker, KeysAreUpperHexAndDistinct)
{
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string key;
        ASSERT_TRUE(KeyMaker::GeneratePSK(key));
        EXPECT_TRUE(std::regex_match(key, std::regex("[0-9A-F]{64}"))) << key;
        seen.insert(key);
    }
    EXPECT_EQ(200u, seen.size());
}

TEST(KeyMaker, NumberedIdentitiesOrBareKeys)
{
    std::vector<std::string> list;
    std::ostringstream out;
    // The prefix "cid" is upper-cased to CID and numbered from 1. Nothing goes to the stream when
    // a list is given.
    ASSERT_TRUE(KeyMaker::GenerateRandomHexStrings(3, &list, "cid", out));
    EXPECT_EQ("", out.str());
    ASSERT_EQ(3u, list.size());
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(std::regex_match(list[i], std::regex("CID" + std::to_string(i + 1) + "\\^[0-9A-F]{64}")))
            << list[i];

    ASSERT_TRUE(KeyMaker::GenerateRandomHexStrings(3, nullptr, nullptr, out));
    EXPECT_TRUE(std::regex_match(out.str(), std::regex("([0-9A-F]{64}\n){3}"))) << out.str();

    std::vector<std::string> ids;
    KeyMaker::AddCIDKey(ids, list[0]);
    // substr(5) skips "CID1^", so the caret becomes a colon; this offset fits single-digit numbers
    // only.
    EXPECT_EQ(std::string("CID1:") + list[0].substr(5), ids[0]);
}

TEST(ConsoleInput, EndOfInputAndWordsReadAsZero)
{
    // Leading blanks are skipped and trailing words ignored, while "abc" and the empty line each
    // read as 0.
    std::istringstream in("2\n  7 please\nabc\n\n-3\n");
    ConsoleInput console(in);
    EXPECT_EQ(2, console.ReadNumber());
    EXPECT_EQ(7, console.ReadNumber());
    EXPECT_EQ(0, console.ReadNumber());
    EXPECT_EQ(0, console.ReadNumber());
    EXPECT_EQ(-3, console.ReadNumber());
    EXPECT_EQ(0, console.ReadNumber());  // end of input
    EXPECT_EQ(0, console.ReadNumber());
}

}  // namespace
