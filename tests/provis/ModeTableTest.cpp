/*
 * Checks how a command-line argument picks a mode. Modes returns the table in search order, and
 * Select returns an index into it or a negative number. Any '_'-separated field that names a mode
 * wins. Only when no field does, a substring search runs in table order.
 */
#include "ModeTable.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Selected(const std::string& arg)
{
    int count = 0;
    const ModeTable::Mode* modes = ModeTable::Modes(count);
    int i = ModeTable::Select(arg);
    // A negative index from Select is shown as "-".
    return i < 0 ? std::string("-") : std::string(modes[i].szWord);
}

TEST(ModeTable, ListsEveryModeInSearchOrder)
{
    int count = 0;
    const ModeTable::Mode* modes = ModeTable::Modes(count);
    std::string words;
    for (int i = 0; i < count; ++i)
        words += std::string(modes[i].szWord) + " ";
    // This order decides the substring fallback: "update" reaches "u", and "cfg" reaches "c",
    // before anything later.
    EXPECT_EQ("sim checkdb popq pushq k730 u c rand gen ", words);
}

TEST(ModeTable, FirstFieldDecidesBeforeSubstrings)
{
    struct Case {
        const char* arg;
        const char* mode;
    } cases[] = {
        {"sim", "sim"},
        {"sim_10_25_1_127.0.0.1_0", "sim"},
        {"checkdb", "checkdb"},
        {"checkdb_10.0.0.1_5432_db_user_pw", "checkdb"},
        {"popq_5", "popq"},
        {"pushq_data12_5_0_1_0.25_0", "pushq"},
        {"k730", "k730"},
        {"u", "u"},
        {"c", "c"},
        // A password holding "u" or a host holding "sim" must not pick another mode.
        {"c_10.0.0.1_5432_nzejhcs_qetest_secretu", "c"},
        {"c_simhost_5432_db_user_pw", "c"},
        {"rand", "rand"},
        {"rand_5", "rand"},
        {"gen", "gen"},
        {"_rand_3", "rand"},
        // No field names a mode: the substring search, in table order.
        {"xsimx", "sim"},
        {"mycheckdb", "checkdb"},
        {"update", "u"},
        {"cfg", "c"},
        {"generate", "gen"},
        {"xyz", "-"},
        {"", "-"},
        {"___", "-"},
    };
    // A leading empty field, as in "_rand_3", is passed over. An empty argument or one of only
    // underscores selects nothing.
    for (const Case& c : cases)
        EXPECT_EQ(c.mode, Selected(c.arg)) << c.arg;
}

}  // namespace
