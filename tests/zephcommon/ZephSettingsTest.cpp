/*
 * Tests the database settings code: ParseDbConnectionSettings over a table of appsettings texts,
 * FormatConnInfo read back through libpq's PQconninfoParse and in its masked form, and
 * GetDBConnectionParams and ConnectToPGDb on a missing file and on a real one.
 */
#include "ZephConnections.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <unistd.h>
#include <string>

namespace {

// conn goes into the JSON string unescaped, so a \" in it is a JSON escape: the C++ text pa
// ss'wo\\\"rd becomes pa ss'wo\"rd in the JSON and parses to pa ss'wo"rd.
std::string Settings(const std::string& conn)
{
    return R"({"Logging":{"LogLevel":{"Default":"Warning"}},"ConnectionStrings":{"PostgreConnection":")" +
           conn + R"("},"AllowedHosts":"*"})";
}

// name becomes the instance's test name; the expected values are checked only when ok is true.
struct SettingsCase {
    const char* name;
    std::string text;
    bool ok;
    unsigned port;
    const char* db;
    const char* user;
    const char* password;
};

class SettingsParse : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(SettingsParse, GivesParamsOrRefuses)
{
    const SettingsCase& c = GetParam();
    ZephDbParams p;
    // Asserted, so a refused text never reaches the value checks.
    ASSERT_EQ(ParseDbConnectionSettings(c.text, p), c.ok);
    if (!c.ok)
        return;
    // The accepted cases give different Host values, yet all expect this address.
    EXPECT_EQ(p.hostaddr, "127.0.0.1"); // the Host value is never used
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.dbname, c.db);
    EXPECT_EQ(p.user, c.user);
    EXPECT_EQ(p.password, c.password);
}

// The table expects that a Username or Password not given keeps "qetest" and "pinecrater", that
// unknown keys and a last key without '=' are passed over, and that four pairs are refused while
// five, counting unknown ones, are accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsParse,
    ::testing::Values(
        SettingsCase{"AllKeys",
                     Settings("Host=10.1.2.3;Port=6543;Database=db1;Username=u1;Password=p1"), true,
                     6543, "db1", "u1", "p1"},
        SettingsCase{"LowerCaseKeys",
                     Settings("host=localhost;port=7000;database=db2;username=u2;password=p2"),
                     true, 7000, "db2", "u2", "p2"},
        SettingsCase{"AnyOrder",
                     Settings("Password=p3;Username=u3;Port=1234;Database=db3;Host=x"), true,
                     1234, "db3", "u3", "p3"},
        SettingsCase{"BlanksAroundKeys",
                     Settings("Host=localhost; Port=5433; Database=db4; Username=u4; Password=p4"),
                     true, 5433, "db4", "u4", "p4"},
        SettingsCase{"PasswordWithBlankAndQuote",
                     Settings("Host=h;Port=5432;Database=d;Username=u;Password=pa ss'wo\\\"rd"),
                     true, 5432, "d", "u", "pa ss'wo\"rd"},
        SettingsCase{"UnknownKeysKeepDefaults",
                     Settings("Host=h;Port=5555;Pooling=true;Timeout=15;Database=d5"), true, 5555,
                     "d5", "qetest", "pinecrater"},
        SettingsCase{"LastKeyWithoutValue",
                     Settings("Host=h;Port=5432;Database=d;Username=u;Password=p;Extra"), true,
                     5432, "d", "u", "p"},
        SettingsCase{"FourPairs", Settings("Host=h;Port=1;Database=d;Username=u"), false, 0, "",
                     "", ""},
        SettingsCase{"NotJson", "Host=h;Port=1;Database=d;Username=u;Password=p", false, 0, "",
                     "", ""},
        SettingsCase{"CommentsRefused",
                     "/* c */" + Settings("Host=h;Port=1;Database=d;Username=u;Password=p"), false,
                     0, "", "", ""},
        SettingsCase{"EmptyObject", "{}", false, 0, "", "", ""},
        SettingsCase{"EmptyArray", "[]", false, 0, "", "", ""},
        SettingsCase{"NoConnectionStrings", R"({"AllowedHosts":"*"})", false, 0, "", "", ""},
        SettingsCase{"ConnectionNotAString",
                     R"({"ConnectionStrings":{"PostgreConnection":5}})", false, 0, "", "", ""}),
    [](const ::testing::TestParamInfo<SettingsCase>& i) { return std::string(i.param.name); });

// The conninfo text must give libpq back exactly the values, whatever they
// hold, and its logged form must not show the password.
TEST(ConnInfo, QuotedValuesParseBackAndLogMasksPassword)
{
    ZephDbParams p;
    p.port = 6000;
    p.dbname = "my db";
    p.user = "o'brien";
    // Holds a blank, a quote, a backslash and its own "password = x", which must stay inside the
    // one value rather than read as a further option.
    p.password = "pa ss'wo\\rd password = x";
    const std::string text = FormatConnInfo(p, false);
    char* err = nullptr;
    // libpq returns nullptr and sets err on a text it cannot parse; the returned option array ends
    // at a null keyword.
    PQconninfoOption* opts = PQconninfoParse(text.c_str(), &err);
    ASSERT_NE(opts, nullptr) << (err ? err : "");
    std::map<std::string, std::string> got;
    for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o)
        if (o->val != nullptr)
            got[o->keyword] = o->val;
    // The values were copied into got, so the array can be freed before the checks.
    PQconninfoFree(opts);
    EXPECT_EQ(got["hostaddr"], "127.0.0.1");
    EXPECT_EQ(got["port"], "6000");
    EXPECT_EQ(got["dbname"], "my db");
    EXPECT_EQ(got["user"], "o'brien");
    EXPECT_EQ(got["password"], p.password);

    const std::string masked = FormatConnInfo(p, true);
    EXPECT_EQ(masked.find("pa ss"), std::string::npos) << masked;
    // The masked form keeps the password key but shows **** as its value.
    EXPECT_NE(masked.find("password = ****"), std::string::npos) << masked;
}

TEST(ConnInfo, MissingSettingsFileGivesNoConnection)
{
    const char* path = "/nonexistent-qelo/appsettings.json";
    std::string conninfo;
    // A settings file that does not exist gives neither a conninfo nor a connection.
    EXPECT_FALSE(GetDBConnectionParams(conninfo, path));
    EXPECT_EQ(ConnectToPGDb(path), nullptr);
}

TEST(ConnInfo, SettingsFileIsRead)
{
    // mkstemp replaces XXXXXX with a unique name, creates and opens that file, and leaves the path
    // in tmpl.
    char tmpl[] = "/tmp/qelo-settings-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    const std::string text = Settings("Host=h;Port=6001;Database=d;Username=u;Password=p q");
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    std::string conninfo;
    EXPECT_TRUE(GetDBConnectionParams(conninfo, tmpl));
    // hostaddr is fixed and every value single-quoted, so the blank in "p q" stays inside one
    // value.
    EXPECT_EQ(conninfo, "hostaddr = '127.0.0.1' port = '6001' dbname = 'd' user = 'u' password = 'p q'");
    unlink(tmpl);
}

} // namespace
