// The zeph start-up files and the database value check.
#include "PlantDb.h"

#include "ValueCheck.h"
#include "ZephPublisher.h"
#include "ZephStartupFiles.h"

#include <algorithm>
#include <sstream>
#include <vector>

using namespace qelotest;

TEST(ZephStartupFiles, OneQueueLinkPerMasterInAddressTextOrder)
{
    TempDir home("qelotest-zeph");
    const std::string h = home.path();
    std::ostringstream out;
    ZephStartupFiles files(h, out);
    MakeDirs(h + "/gw-qelo/cfg/redis");
    // A configuration written beforehand shows that Create keeps an existing one rather than
    // writing its own.
    WriteFile(h + "/gw-qelo/cfg/redis/redis-zeph-qelo.conf", "port 1\n");
    files.Create({{"10.0.0.2", h + "/gw-qelo/bins/link-qelo 10.0.0.2"},
                  {"10.0.0.10", h + "/gw-qelo/bins/link-qelo 10.0.0.10"}});
    const std::string b = h + "/gw-qelo/bins/";
    EXPECT_EQ(ReadFile(files.StartupPath()), b + "redis-server " + h + "/gw-qelo/cfg/redis/redis-zeph-qelo.conf\n" +
                                                 b + "link-qelo 10.0.0.10\n" + b + "link-qelo 10.0.0.2\n" + b +
                                                 "calc-qelo\n" + b + "alarm-qelo\n" + b + "pgsink-qelo\n");
    EXPECT_EQ(ReadFile(files.RedisConfPath()), "port 1\n");  // an existing one is kept
    EXPECT_TRUE(PathExists(h + "/gw-qelo/tmp/regen-qelo"));
    EXPECT_NE(out.str().find("Done\n========================================\n"), std::string::npos);
}

TEST(ZephStartupFiles, FirstRunWritesTheStoreConfigurationAndAnEmptyMapWritesNothing)
{
    TempDir home("qelotest-zeph");
    const std::string h = home.path();
    std::ostringstream out;
    ZephStartupFiles files(h, out);
    // With no masters, Create prints only this message and writes neither the startup file nor the
    // regen-qelo marker.
    files.Create({});
    EXPECT_EQ(out.str(), "No master gateways are configured! So, no need of [" + files.StartupPath() +
                             "] file setup\n");
    EXPECT_FALSE(PathExists(files.StartupPath()));
    EXPECT_FALSE(PathExists(h + "/gw-qelo/tmp/regen-qelo"));
    EXPECT_TRUE(files.Create({{"10.77.0.1", "x"}}));
    // The store as the zeph host needs it, line by line (that it is the
    // file install-home writes is the publish program test's).
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(files.RedisConfPath()));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "# zeph local redis db config file automatically created by [provis-qelo c]");
    // Each of these settings must appear exactly once; a duplicate line would fail the count as
    // well as a missing one.
    for (const std::string& line : {std::string("port 19741"), std::string("bind 127.0.0.1 -::1"),
                                    std::string("daemonize no"), std::string("appendonly yes"),
                                    std::string("appendfsync always"), "dir \"" + h + "/gw-qelo/db\""})
        EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line;
    for (const std::string& line : lines)
        EXPECT_EQ(line.find('@'), std::string::npos) << "a placeholder left: " << line;
}

// Runs one value check on the fixture's database connection and returns everything it printed.
class ValueCheckTest : public PlantDbTest {
protected:
    std::string Check(const std::string& first, const std::string& last, const std::string& low,
                      const std::string& high)
    {
        std::ostringstream out;
        ValueCheck(out).Check(conn, first, last, low, high);
        return out.str();
    }
};

TEST_F(ValueCheckTest, StepsLargerThanTheLimitAreListed)
{
    // 1001: a ramp with one jump; 1002: a step of exactly 0.012; 1003: one row; 1004: none.
    Exec("INSERT INTO history (asset_detail_id, value_double, gateway_time) VALUES "
         "(1001, 1.000, '2021-10-13 10:00:00'), (1001, 1.010, '2021-10-13 10:00:01'),"
         "(1001, 1.500, '2021-10-13 10:00:02'), (1001, 1.505, '2021-10-13 10:00:03'),"
         "(1001, 9.000, '2021-10-13 11:00:00'),"  // outside the range
         "(1002, 1.000, '2021-10-13 10:00:00'), (1002, 1.012, '2021-10-13 10:00:01'),"
         "(1003, 5.000, '2021-10-13 10:00:00')");
    const std::string out = Check("2021-10-13 09:00:00", "2021-10-13 10:30:00", "1001", "1004");
    EXPECT_NE(out.find("(time,id,val) = (2021-10-13 10:00:02,1001,1.5)\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("(time,id,val) = (2021-10-13 11"), std::string::npos);
    EXPECT_EQ(out.find(",1002,"), std::string::npos) << out;
    EXPECT_NE(out.find("[1003] is done\n"), std::string::npos);
    EXPECT_NE(out.find("[1004] is done\n"), std::string::npos);
    EXPECT_EQ(out.find("[1005]"), std::string::npos);
}

TEST_F(ValueCheckTest, TimeTextFromTheCommandLineIsAValueNotSql)
{
    Exec("INSERT INTO history (asset_detail_id, value_double, gateway_time) VALUES "
         "(1001, 1, '2021-10-13 10:00:00'), (1001, 2, '2021-10-13 10:00:01')");
    // The quoted text must reach the query as a time value, so the query fails instead of matching
    // every row, and no row is printed.
    const std::string out = Check("2021-01-01' OR '1'='1", "2030-01-01", "1001", "1001");
    EXPECT_NE(out.find("Query failed"), std::string::npos) << out;
    EXPECT_EQ(out.find("(time,id,val)"), std::string::npos);
}

TEST(ValueCheck, RefusesAHostThatIsNotANumericAddress)
{
    std::ostringstream out;
    // A host with letters and ';' gets the usage text before any connection is tried.
    ValueCheck(out).Run("checkdb_db.example;x_2021-01-01_2021-01-02");
    EXPECT_NE(out.str().find("Usage: checkdb_"), std::string::npos);
    EXPECT_EQ(out.str().find("Connecting"), std::string::npos);
}

TEST(ZephPublisher, ConnectionSettingsFromTheSettingsFileAndTheCommandLine)
{
    TempDir dir("qelotest-settings");
    struct Case {
        const char* what;
        const char* settings;  // nullptr: no file
        const char* arg;
        bool ok;
        ZephDbParams expected;
        const char* message;
    };
    ZephDbParams defaults;
    ZephDbParams fromFile;
    fromFile.port = 6543;
    fromFile.dbname = "db1";
    fromFile.user = "u1";
    fromFile.password = "p 'w\"";
    ZephDbParams fromArgs = fromFile;
    fromArgs.dbname = "db2";
    fromArgs.user = "u2";
    fromArgs.password = "s3cret";
    fromArgs.port = 7000;
    const Case cases[] = {
        {"empty document keeps the defaults", "{}", "c", true, defaults, ""},
        {"no settings file", nullptr, "c", true, defaults, "using the default db connection params"},
        {"four pairs", R"({"ConnectionStrings":{"PostgreConnection":"Host=a;Port=1;Database=b;Username=c"}})", "c",
         false, defaults, "Expected atleast 5 settings"},
        {"not JSON", "Host=a", "c", false, defaults, "Expected atleast 5 settings"},
        {"settings file", R"({"ConnectionStrings":{"PostgreConnection":"Host=10.1.2.3;Port=6543;Database=db1;Username=u1;Password=p 'w\""}})",
         "c", true, fromFile, "password = ****"},
        {"command line over the file", R"({"ConnectionStrings":{"PostgreConnection":"Host=10.1.2.3;Port=6543;Database=db1;Username=u1;Password=p 'w\""}})",
         "c_db2_u2_s3cret_7000", true, fromArgs, "Got the db connection params from command-line:"},
    };
    for (const auto& c : cases) {
        const std::string path = dir.file("appsettings.json");
        // Removing the previous case's file is what lets the "no settings file" case find none.
        unlink(path.c_str());
        if (c.settings)
            WriteFile(path, c.settings);
        std::ostringstream out;
        ZephPublisher publisher(dir.path(), out, [](std::string& k) { k = "K"; return true; });
        // Points the publisher at this case's file instead of its usual settings path.
        publisher.settingsPath = path;
        ZephDbParams got;
        EXPECT_EQ(publisher.ConnectionParams(c.arg, got), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(got.hostaddr, "127.0.0.1") << c.what;
            EXPECT_EQ(got.port, c.expected.port) << c.what;
            EXPECT_EQ(got.dbname, c.expected.dbname) << c.what;
            EXPECT_EQ(got.user, c.expected.user) << c.what;
            EXPECT_EQ(got.password, c.expected.password) << c.what;
        }
        EXPECT_NE(out.str().find(c.message), std::string::npos) << c.what << "\n" << out.str();
        EXPECT_EQ(out.str().find("s3cret"), std::string::npos) << c.what;
        EXPECT_EQ(out.str().find("p 'w"), std::string::npos) << c.what;
    }
}
