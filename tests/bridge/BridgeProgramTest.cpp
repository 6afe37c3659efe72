// bridge-qelo as a whole program, inside the sandbox where the broker's port
// 19740, the data store's 19737, $HOME and /tmp are private.
#include "MosquittoServer.h"
#include "Process.h"
#include "RedisServer.h"
#include "Sandbox.h"
#include "TempDir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace qelotest;

namespace {

// Identities written into the PSK file; the driver identity also names the topic, kDriverId +
// "_r".
const std::string kBridgeId = "001122334455_mgw_bridge_0";
const std::string kAgentId = "001122334455_mgw_gwagent_0";
const std::string kDriverId = "001122334455_mgw_mbpoll_3";

// MakeDirs runs first so the write does not fail on a missing directory.
std::string WritePskFile(const std::string& content)
{
    const std::string path = SandboxHome() + "/gw-qelo/cfg/mqtt/psk_file";
    MakeDirs(SandboxHome() + "/gw-qelo/cfg/mqtt");
    WriteFile(path, content);
    return path;
}

// Reads what the bridge writes to its debug FIFO.
class FifoReader {
public:
    // Opening the read end non-blocking keeps open from waiting for a writer. It also means the
    // FIFO has a reader before the program starts writing.
    explicit FifoReader(const std::string& path)
    {
        mkfifo(path.c_str(), 0666);
        fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    }
    ~FifoReader()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    // Reads until read returns 0 (no writer) or -1 (nothing available yet), and keeps everything
    // in text_, so each call returns all the text read so far.
    std::string Drain()
    {
        char buf[4096];
        ssize_t n;
        while (fd_ >= 0 && (n = read(fd_, buf, sizeof(buf))) > 0)
            text_.append(buf, static_cast<size_t>(n));
        return text_;
    }

private:
    int fd_ = -1;
    std::string text_;
};

// Each case has too few identities to bridge. The program must exit with status 255, which is an
// exit code of -1 seen as an unsigned byte.
TEST(BridgeProgram, NothingToBridgeEndsWithMinusOne)
{
    QELO_REQUIRE_SANDBOX();
    const std::string key = RandomPskKey();
    struct Case {
        std::string file;
        std::string message;
    } cases[] = {
        {kBridgeId + ":" + key + "\n" + kAgentId + ":" + key + "\n",
         "No drivers are generating realtime! So, no bridging is needed! Qutting..."},
        {kAgentId + ":" + key + "\nCID1:" + key + "\n", "<MAC>_mgw_bridge_0 clientid is missing from configuration! Qutting..."},
    };
    for (const Case& c : cases) {
        WritePskFile(c.file);
        // Created before the program starts, so its debug output has a FIFO with a reader to go
        // to.
        FifoReader fifo("/tmp/bridge-qelo.fifo");
        Process p({BRIDGE_PROGRAM});
        auto status = p.wait(10s);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 255);
        const std::string log = fifo.Drain();
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        // The PSK key is a secret and must not be echoed into the debug log.
        EXPECT_EQ(log.find(key), std::string::npos) << "key in the log";
    }
}

// mosquitto_pub publishes as a driver; the data store is killed and
// restarted, then the broker: every counted message arrives, in order.
TEST(BridgeProgram, ForwardsThroughStoreAndBrokerRestarts)
{
    QELO_REQUIRE_SANDBOX();
    const std::string key = RandomPskKey();
    const PskIdentity driver{kDriverId, key};
    MosquittoServer broker({{kBridgeId, key}, {kAgentId, key}, driver});
    broker.start(19740);
    RedisOptions durable;
    durable.appendOnly = true;
    RedisServer redis(durable);
    redis.start(19737);
    // The PSK file lists all three identities, so the program finds a driver topic to bridge.
    WritePskFile("# master\n" + kBridgeId + ":" + key + "\n" + kAgentId + ":" + key + "\n" + kDriverId + ":" + key + "\n");

    Process bridge({BRIDGE_PROGRAM});
    const std::string topic = kDriverId + "_r";
    // The list contents with the probe entries filtered out, leaving only the counted messages.
    auto data = [&] {
        std::vector<std::string> out;
        for (const std::string& e : redis.CommandArray({"LRANGE", "thedata", "0", "-1"}))
            if (e.rfind("probe", 0) != 0)
                out.push_back(e);
        return out;
    };
    // Publishes a fresh probe each round and waits up to 200 ms for it to become the list's last
    // element. It keeps doing this for up to 15 s, so a true result means the subscription is live
    // again.
    auto forwarding = [&] {
        int n = 0;
        return WaitFor(
            [&] {
                const std::string probe = "probe" + std::to_string(n++);
                MqttPublish(19740, driver, topic, probe);
                return WaitFor(
                    [&] {
                        auto all = redis.CommandArray({"LRANGE", "thedata", "-1", "-1"});
                        return !all.empty() && all[0].rfind("probe", 0) == 0;
                    },
                    200ms, 10ms);
            },
            15s, 10ms);
    };
    std::vector<std::string> sent;
    auto publish = [&](const std::string& prefix, int n) {
        for (int i = 0; i < n; ++i) {
            sent.push_back(prefix + std::to_string(i));
            // ASSERT_EQ inside a lambda returns only from the lambda, but the failure is still
            // recorded for the test.
            ASSERT_EQ(MqttPublish(19740, driver, topic, sent.back()), 0);
        }
    };

    ASSERT_TRUE(forwarding()) << bridge.log();
    publish("a", 10);
    ASSERT_TRUE(WaitFor([&] { return data().size() == sent.size(); }, 5s));

    // The store was started with appendOnly, so the "a" messages survive the kill and restart, and
    // the full list can still be compared with sent.
    redis.kill9();
    publish("b", 10); // waits in the bridge
    redis.restart();
    ASSERT_TRUE(WaitFor([&] { return data().size() == sent.size(); }, 10s)) << data().size();

    broker.restart();
    ASSERT_TRUE(forwarding());
    publish("c", 10);
    ASSERT_TRUE(WaitFor([&] { return data().size() == sent.size(); }, 5s));
    // Checks order as well as count: the a, b and c messages must appear in exactly the order they
    // were published.
    EXPECT_EQ(data(), sent);
    EXPECT_TRUE(bridge.alive());
}

} // namespace
