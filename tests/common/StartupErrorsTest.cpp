// Fatal start-up errors of the real programs reach standard error, naming
// the file, argument or host:port concerned: a person who starts a program
// by hand reads no debug FIFO. Run in the sandbox (the programs create FIFOs
// in /tmp and the alarm engine tries the local database port).
#include "Process.h"
#include "Sandbox.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::string Bin(const std::string& p)
{
    return std::string(QELO_BIN_DIR) + "/" + p;
}

TEST(StartupErrors, EachFatalStartIsOnStandardErrorWithWhatItConcerns)
{
    QELO_REQUIRE_SANDBOX();
    std::string home = qelotest::SandboxHome();
    std::string driver = home + "/mbsrv_drv_9_50001_1_x_x_x_x_x_x_x_x.csv";
    qelotest::WriteFile(driver, "1,1001,ia,100,3,16,0,0,0,0,1,1000,0,0,0,x,60,0,0,0,0,x,x,x,0\n");
    qelotest::WriteFile(home + "/mqsrv_drv_8.cfg", "mqtt_server\n8\n127.0.0.1\n19740\nid\nkey\nx\n");
    struct Case {
        std::vector<std::string> argv;
        std::map<std::string, std::string> env;
        std::string line;  // "<program>: <log line> [<concerned>]" (or its start)
    } cases[] = {
        {{Bin("mbpoll-qelo")}, {},
         "mbpoll-qelo: Please provide config file [usage: " + Bin("mbpoll-qelo") + " <driver file>]"},
        {{Bin("mbpoll-qelo"), home + "/none/mbpoll_drv_1"}, {},
         "mbpoll-qelo: FATAL: Unable to start with the driver file. Quitting! [" + home + "/none/mbpoll_drv_1]"},
        {{Bin("mbsrv-qelo"), driver}, {},
         "mbsrv-qelo: FATAL: Data Formats Code file is missing in the templates folder! [" + home +
             "/gw-qelo/cfg/protcfg/templates/dataformats.cfg]"},
        // A ".cfg"/".csv" base (Modbus over MQTT): the file it could not use.
        {{Bin("mbsrv-qelo"), home + "/none/mqsrv_drv_7"}, {},
         "mbsrv-qelo: FATAL: Driver config file is missing [" + home + "/none/mqsrv_drv_7.cfg]"},
        {{Bin("mbsrv-qelo"), home + "/mqsrv_drv_8"}, {},
         "mbsrv-qelo: FATAL: Tags config file is missing [" + home + "/mqsrv_drv_8.csv]"},
        {{Bin("mbsrv-qelo"), driver}, {{"SUDO_USER", "no-such-user-qelo"}},
         "mbsrv-qelo: Unable to get Homedir [$SUDO_USER or $HOME]"},
        {{Bin("bridge-qelo")}, {},
         "bridge-qelo: FATAL: Unable to set up the MQTT client. Quitting! [" + home + "/gw-qelo/cfg/mqtt/psk_file]"},
        {{Bin("watchdog-qelo")}, {{"SUDO_USER", "no-such-user-qelo"}},
         "watchdog-qelo: FATAL error: Unable to get the home directory. Quitting! [$SUDO_USER or $HOME]"},
        // No settings file in the sandbox: no database address is known,
        // and the file is named, not a default address never tried.
        {{Bin("alarm-qelo")}, {},
         "alarm-qelo: FATAL: Failed to read alarm config from db! So, quitting! [settings "
         "/var/www/zeph.api/appsettings.json missing or unusable]"},
    };
    for (Case& c : cases) {
        qelotest::ProcessOptions o;
        o.setEnv = c.env;
        o.setEnv["HOME"] = home;
        if (!c.env.count("SUDO_USER"))
            o.unsetEnv.push_back("SUDO_USER");
        qelotest::Process p(c.argv, o);
        ASSERT_TRUE(p.wait(30s).has_value()) << c.argv[0];
        EXPECT_NE(p.log().find(c.line), std::string::npos) << c.line << "\n--- output:\n" << p.log();
    }
}

}  // namespace
