// The hand-over of configuration archives to master gateways' command
// stores: redis-servers stand for the masters at their own addresses, a
// stand-in agent (or the real gateway agent on a gateway node) takes the
// archive. Whole-program cases run provis-qelo and provlite-qelo.
#include "ArchiveReader.h"
#include "BundleHandOver.h"
#include "CHiredis.h"
#include "CLog.h"
#include "GatewayNode.h"
#include "PostgresServer.h"
#include "Process.h"
#include "Sandbox.h"
#include "TempDir.h"
#include "ZephSettingsMount.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <sstream>
#include <thread>

using namespace qelotest;

namespace {

// All stores share this port. Each one binds its own loopback address, so several can listen on it
// side by side.
constexpr int kStorePort = 19739;

// A master's command store at its own loopback address.
class MasterStore {
public:
    // Starts redis-server on `address` with snapshots and the append-only file turned off, so the
    // store keeps no data between runs. It then retries Connect for up to 20 s. A failure is an
    // EXPECT, not an ASSERT, so the test goes on and fails later on its own checks.
    explicit MasterStore(const std::string& address)
        : address_(address),
          proc_({"/usr/bin/redis-server", "--bind", address, "--port", std::to_string(kStorePort), "--save", "",
                 "--appendonly", "no", "--protected-mode", "no"})
    {
        EXPECT_TRUE(WaitFor([&] { return Connect(); }, 20s)) << proc_.log();
    }
    // Replaces client_ on every attempt, so client() returns the connection from the last try. The
    // result says whether that try connected.
    bool Connect()
    {
        client_ = std::make_unique<CHiredis>();
        return client_->Connect(address_.c_str(), kStorePort);
    }
    CHiredis& client() { return *client_; }
    Process& process() { return proc_; }

private:
    std::string address_;
    Process proc_;
    std::unique_ptr<CHiredis> client_;
};

// Takes archives like the gateway agent: pops gwagentq, checks the archive
// as the agent does and deletes the key after `delay`.
class StandInAgent {
public:
    // The thread connects once and, if that fails, ends at once and takes nothing. It then polls
    // gwagentq every 50 ms. An element such as "file_zephcfg.tar.gz" has its five-character prefix
    // cut off to name the archive key, "zephcfg.tar.gz".
    StandInAgent(const std::string& address, std::chrono::milliseconds delay)
        : thread_([this, address, delay] {
              CHiredis c;
              if (!c.Connect(address.c_str(), kStorePort))
                  return;
              while (!stop_) {
                  std::string element;
                  bool empty = true;
                  if (c.LPopMessage("gwagentq", element, &empty) && !empty) {
                      std::string archive;
                      c.GetMessage(element.substr(5).c_str(), archive);
                      std::string why;
                      ArchiveRules rules;
                      // Folder entries are allowed, so the member list includes the node
                      // directories such as "020000000001/" next to their files.
                      rules.allowFolders = true;
                      std::vector<std::string> m;
                      checked_ = ArchiveReader::Check(archive, rules, &m, &why);
                      members_ = m;
                      // The archive key stays in the store for `delay`, and the hand-over sees it
                      // as taken only once it is deleted. For example, 1500 ms fits inside the 4 s
                      // wait of the first test.
                      std::this_thread::sleep_for(delay);
                      c.DeleteMessage(element.substr(5).c_str());
                      // Counted only after the delete, so taken() never runs ahead of the key
                      // actually being gone.
                      ++taken_;
                  }
                  std::this_thread::sleep_for(50ms);
              }
          })
    {
    }
    // The loop checks stop_ once per pass, so the join can wait up to one `delay` plus 50 ms after
    // the last pop.
    ~StandInAgent()
    {
        stop_ = true;
        thread_.join();
    }
    int taken() const { return taken_; }
    bool checked() const { return checked_; }
    std::vector<std::string> members() const { return members_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> taken_{0};
    std::atomic<bool> checked_{false};
    std::vector<std::string> members_;
    std::thread thread_;
};

// Writes two node folders under bundles/zephcfg/<folder>/. One holds an empty template, the other
// a Modbus client line with its tag file, PSK file and device type. The tests name folders like
// 127_0_0_2 and expect the archive to go to 127.0.0.2.
void Bundle(const std::string& home, const std::string& folder)
{
    const std::string root = home + "/gw-qelo/bundles/zephcfg/" + folder + "/";
    MakeDirs(root + "020000000001");
    MakeDirs(root + "020000000002");
    WriteFile(root + "020000000001/config_template.cfg", "");
    WriteFile(root + "020000000002/config_template.cfg", "modbus_client:11:10_77_0_20_502_1:tags11.csv\n");
    WriteFile(root + "020000000002/tags11.csv", "1001,a,1,3,16,1,0,0,0,1,1000,1,2,100,ascend,1,3,0,0,0,,,,0\n");
    WriteFile(root + "020000000002/psk_file", "020000000002_gw_mbpoll_11:AB\n");
    WriteFile(root + "020000000002/dev_type", "gw\n");
}

struct HandOverRun {
    BundleHandOver::Result result;
    bool retry = false;
    std::string out;
};

// Captures everything BundleHandOver prints. `retry` is filled in through HandOverArchives'
// reference parameter.
HandOverRun HandOver(const std::string& home, int waitSeconds)
{
    HandOverRun r;
    std::ostringstream out;
    BundleHandOver h(home, out);
    h.waitSeconds = waitSeconds;
    r.result = h.HandOverArchives(r.retry);
    r.out = out.str();
    return r;
}

class HandOverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The log object is created once and then shared by all later tests in the process.
        if (m_pLog == nullptr)
            m_pLog = new CLog;
        // The static counter gives each test its own home, case1, case2 and so on. That keeps one
        // test's bundles from reaching the next test.
        home = SandboxHome() + "/case" + std::to_string(++n);
        MakeDirs(home + "/gw-qelo/bundles/zephcfg");
    }
    std::string home;
    static inline int n = 0;
};

}  // namespace

TEST_F(HandOverTest, TakenArchiveSucceedsAndASilentMasterOnlyAsksForARetry)
{
    QELO_REQUIRE_SANDBOX();
    MasterStore taker("127.0.0.2"), silent("127.0.0.3");
    taker.client().SetMessage("left_over", "x");
    Bundle(home, "127_0_0_2");
    Bundle(home, "127_0_0_3");
    // A plain file and a folder not shaped like an address sit among the bundles. The run must
    // pass over them, and "10_1_1" must never appear in the output.
    WriteFile(home + "/gw-qelo/bundles/zephcfg/10_1_1", "plain file, skipped\n");
    MakeDirs(home + "/gw-qelo/bundles/zephcfg/short");
    StandInAgent agent("127.0.0.2", 1500ms);
    HandOverRun r = HandOver(home, 4);
    EXPECT_EQ(r.result, BundleHandOver::Result::Done);
    EXPECT_TRUE(r.retry);
    const std::string a2 = home + "/gw-qelo/bundles/zephcfg/127_0_0_2/zephcfg.tar.gz";
    const std::string a3 = home + "/gw-qelo/bundles/zephcfg/127_0_0_3/zephcfg.tar.gz";
    EXPECT_NE(r.out.find("Moving [" + a2 + "] to [127.0.0.2]...Successful\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Moving [" + a3 + "] to [127.0.0.3]...FAILED!\nContinuing with other master gateways"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(agent.taken(), 1);
    EXPECT_TRUE(agent.checked());
    EXPECT_EQ(agent.members(), (std::vector<std::string>{"020000000001/", "020000000001/config_template.cfg",
                                                         "020000000002/", "020000000002/config_template.cfg",
                                                         "020000000002/dev_type", "020000000002/psk_file",
                                                         "020000000002/tags11.csv"}));
    // What else the store held is not ours to drop; the silent one still holds the archive.
    bool absent = true;
    EXPECT_TRUE(taker.client().CheckIfKeyExists("left_over", &absent));
    EXPECT_FALSE(absent);
    EXPECT_TRUE(silent.client().CheckIfKeyExists("zephcfg.tar.gz", &absent));
    EXPECT_FALSE(absent);
    EXPECT_EQ(r.out.find("10_1_1"), std::string::npos);
}

TEST_F(HandOverTest, UnreachableRefusingOrStoppedMastersDoNotKeepTheOthersFromBeingServed)
{
    QELO_REQUIRE_SANDBOX();
    MasterStore refusing("127.0.0.5"), stopped("127.0.0.6"), taker("127.0.0.7");
    // A store whose ACL refuses SET, and one that hangs (SIGSTOP).
    CHiredis& c = refusing.client();
    // This SET happens before the ACL change, so the store has shown it accepts writes and the
    // later failure is the refusal alone.
    ASSERT_TRUE(c.SetMessage("probe", "1"));
    Process acl({"/usr/bin/redis-cli", "-h", "127.0.0.5", "-p", "19739", "ACL", "SETUSER", "default", "-set"});
    ASSERT_EQ(acl.wait(10s), 0);
    ASSERT_TRUE(stopped.process().signal(SIGSTOP));
    for (const char* f : {"127_0_0_4", "127_0_0_5", "127_0_0_6", "127_0_0_7"})
        Bundle(home, f);
    StandInAgent agent("127.0.0.7", 100ms);
    HandOverRun r = HandOver(home, 4);
    // The frozen store is resumed after the run so its Process can be stopped at the end of the
    // test.
    stopped.process().signal(SIGCONT);
    EXPECT_EQ(r.result, BundleHandOver::Result::Done);
    EXPECT_TRUE(r.retry);
    EXPECT_NE(r.out.find("FATAL: Unable to connect to redis cmd db on 127.0.0.4!"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("FATAL: Unable to SetMessage file data to zephcfg.tar.gz"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("to [127.0.0.6]...FAILED!"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("to [127.0.0.7]...Successful"), std::string::npos) << r.out;
    EXPECT_EQ(agent.taken(), 1);
}

TEST_F(HandOverTest, GwagentCfgFilesGoToThisMachinesOwnUploadFolder)
{
    QELO_REQUIRE_SANDBOX();
    const std::map<std::string, std::string> cfgs = {{"020000000001_gw_gwagent.cfg", "10.77.0.1"},
                                                     {"020000000002_gw_gwagent.cfg", "10.77.0.1"}};
    std::ostringstream out;
    BundleHandOver h(home, out);
    // No identity yet: the run ends.
    EXPECT_EQ(h.ForwardGwagentCfgs(cfgs), BundleHandOver::Result::Fatal);
    EXPECT_NE(out.str().find("Unable to know identity of this machine. Is gwagent-qelo running?!\n"),
              std::string::npos);
    // A provisioned identity: the agent's folder is named by its first four parts.
    MakeDirs(home + "/gw-qelo/cfg");
    // The first four underscore parts, "0200000000FF_gw_gwagent_0", plus "_u" name the upload
    // folder, and the same name with "_push" names the marker.
    WriteFile(home + "/gw-qelo/cfg/identity.cfg", "# me\n0200000000FF_gw_gwagent_0_1700000000\n");
    const std::string up = home + "/gw-qelo/bundles/data/0200000000FF_gw_gwagent_0_u/";
    const std::string marker = home + "/gw-qelo/tmp/0200000000FF_gw_gwagent_0_u_push";
    MakeDirs(up + "old");
    WriteFile(up + "stale.cfg", "x");
    MakeDirs(home + "/gw-qelo/tmp");
    WriteFile(marker, "");
    // The upload folder's old contents, both files and subfolders, are removed. Each config is
    // written as its value plus a newline, and the marker stays in place.
    EXPECT_EQ(h.ForwardGwagentCfgs(cfgs), BundleHandOver::Result::Done);
    for (const char* f : {"stale.cfg", "old"})
        EXPECT_FALSE(PathExists(up + f)) << f;
    EXPECT_EQ(ReadFile(up + "020000000002_gw_gwagent.cfg"), "10.77.0.1\n");
    EXPECT_TRUE(PathExists(marker));
    // Below its own master: nothing is forwarded.
    WriteFile(home + "/gw-qelo/cfg/gwagent.cfg", "10.77.0.9\n");
    unlink(marker.c_str());
    out.str("");
    EXPECT_EQ(h.ForwardGwagentCfgs(cfgs), BundleHandOver::Result::Done);
    EXPECT_NE(out.str().find("WARN: This machine's parent is no longer the cloud mgw."), std::string::npos);
    EXPECT_FALSE(PathExists(marker));
}
