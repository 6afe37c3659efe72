// Agent messages: layout, the reaction of a master and of a device, the
// bounds of the peer queues, and broker switching.
#include "AgentMessage.h"
#include "AgentSettings.h"
#include "AgentTestSupport.h"

#include <gtest/gtest.h>

using namespace agenttest;

namespace {

// Own MAC from the probe. kDev and kDev2 are the two peers that StartMaster lists in psk_file.
const std::string kMac = "AABBCCDDEEFF";
const std::string kDev = "001122334455_gw_gwagent_0";
const std::string kDev2 = "00112233445A_pd_gwagent_0";

// Returns only the code field, which the tests read just for payloads they expect to be valid.
unsigned short CodeOf(const std::string& m)
{
    return CheckAgentMessage(m).code;
}

} // namespace

// A message with no payload is 34 bytes. Bytes 0 to 3 and 28 to 31 are fixed. The code sits in
// bytes 32 and 33, high byte first, so PING ends with 0x00 0x01. Anything shorter than 34 bytes is
// TooShort. A change at byte 5 or 31 gives BadSignature, with the index of that byte.
TEST(AgentMessage, LayoutAndChecks)
{
    const std::string ping = BuildAgentMessage(kAgentCodePing);
    ASSERT_EQ(ping.size(), 34u);
    EXPECT_EQ(ping.substr(0, 4), std::string("\x3c\x71\xe5\xa0", 4));
    EXPECT_EQ(ping.substr(28, 6), std::string("\x6d\x29\xb8\xe4\x00\x01", 6));

    struct Case {
        std::string name, message;
        AgentMessageCheck check;
        size_t index;
        unsigned short code;
    } cases[] = {
        {"33 bytes", ping.substr(0, 33), AgentMessageCheck::TooShort, 0, 0},
        {"ping", ping, AgentMessageCheck::Valid, 0, 1},
        {"files with payload", BuildAgentMessage(3, std::string("\0\n\xff", 3)), AgentMessageCheck::Valid, 0, 3},
        {"code high byte", BuildAgentMessage(0x0102), AgentMessageCheck::Valid, 0, 0x0102},
        {"byte 5 differs", std::string(ping).replace(5, 1, "\x01"), AgentMessageCheck::BadSignature, 5, 0},
        {"byte 31 differs", std::string(ping).replace(31, 1, "\x00", 1), AgentMessageCheck::BadSignature, 31, 0},
    };
    for (const Case& c : cases) {
        AgentMessageInfo i = CheckAgentMessage(c.message);
        EXPECT_EQ(i.check, c.check) << c.name;
        if (c.check == AgentMessageCheck::BadSignature) {
            EXPECT_EQ(i.mismatchIndex, c.index) << c.name;
        }
        if (c.check == AgentMessageCheck::Valid) {
            EXPECT_EQ(i.code, c.code) << c.name;
        }
    }
}

// The handler is held by pointer so that each test can write the cfg files it needs before Start
// constructs it and runs Init.
class AgentMessages : public ::testing::Test {
protected:
    void StartMaster()
    {
        home.write("cfg/gwagent.cfg", "10.77.0.2\n");
        // All three entries use the default PSK, so the own "_mgw_" entry makes this machine a
        // master and both peers get queues.
        home.write("cfg/mqtt/psk_file", kMac + "_mgw_gwagent_0:" + std::string(kAgentDefaultPsk) + "\n" + kDev +
                                            ":" + std::string(kAgentDefaultPsk) + "\n" + kDev2 + ":" +
                                            std::string(kAgentDefaultPsk) + "\n");
        Start();
        ASSERT_EQ(handler->m_strType, "mgw");
    }
    void StartDevice()
    {
        // gwagent.cfg names another address, so this machine starts as a device on that broker.
        home.write("cfg/gwagent.cfg", "10.77.0.1\n");
        Start();
        ASSERT_EQ(handler->m_strType, "gw");
    }
    void Start()
    {
        handler.reset(new TestHandler(home.home(), probe, link));
        ASSERT_TRUE(handler->Init());
    }
    void Receive(const std::string& topic, const std::string& payload)
    {
        // Delivers a payload as the broker would; the tests then call DrainQueues to have it
        // processed.
        handler->OnLinkMessage(topic, 0, payload.data(), payload.size());
    }

    AgentHome home;
    FakeProbe probe;
    FakeLink link;
    std::unique_ptr<TestHandler> handler;
};

// A master answers both PING and PONG with a PONG on the peer's "_d" topic.
TEST_F(AgentMessages, MasterAnswersEveryValidMessageWithAPong)
{
    StartMaster();
    for (unsigned short code : {kAgentCodePing, kAgentCodePong}) {
        link.published.clear();
        Receive(kDev + "_u", BuildAgentMessage(code));
        handler->DrainQueues();
        ASSERT_EQ(link.published.size(), 1u) << code;
        EXPECT_EQ(link.published[0].topic, kDev + "_d");
        EXPECT_EQ(link.published[0].payload, BuildAgentMessage(kAgentCodePong));
        EXPECT_EQ(handler->m_ullValidMsgRcvd, 1u);
    }
}

// Each case must produce no reply and no valid count. The cases are a short message, a bad
// signature, an identity missing from psk_file, a two-character topic, and a files payload one
// byte over kAgentMaxArchiveBytes.
TEST_F(AgentMessages, InvalidMessagesAreDroppedUnanswered)
{
    StartMaster();
    const std::string ping = BuildAgentMessage(kAgentCodePing);
    struct Case {
        std::string name, topic, payload;
    } cases[] = {
        {"33 bytes", kDev + "_u", ping.substr(0, 33)},
        {"signature byte 5", kDev + "_u", std::string(ping).replace(5, 1, "\x02")},
        {"unknown identity", "FFEEDDCCBBAA_gw_gwagent_0_u", ping},
        {"two-character topic", "ab", ping},
        {"over the size limit", kDev + "_u", BuildAgentMessage(3, std::string(kAgentMaxArchiveBytes + 1, 'x'))},
    };
    for (const Case& c : cases) {
        Receive(c.topic, c.payload);
        handler->DrainQueues();
        EXPECT_TRUE(link.published.empty()) << c.name;
        EXPECT_EQ(handler->m_ullValidMsgRcvd, 0u) << c.name;
    }
}

// Two messages from each of two peers are answered alternately, one per peer in turn, rather than
// in arrival order. One peer then sends kAgentMaxQueuedPerPeer + 5 pings before a drain and gets
// only kAgentMaxQueuedPerPeer answers.
TEST_F(AgentMessages, PeersAreServedInTurnAndQueuesAreBounded)
{
    StartMaster();
    Receive(kDev + "_u", BuildAgentMessage(kAgentCodePing));
    Receive(kDev + "_u", BuildAgentMessage(kAgentCodePing));
    Receive(kDev2 + "_u", BuildAgentMessage(kAgentCodePing));
    Receive(kDev2 + "_u", BuildAgentMessage(kAgentCodePing));
    handler->DrainQueues();
    std::vector<std::string> topics;
    for (const Published& p : link.published)
        topics.push_back(p.topic);
    EXPECT_EQ(topics, (std::vector<std::string>{kDev + "_d", kDev2 + "_d", kDev + "_d", kDev2 + "_d"}));

    link.published.clear();
    for (size_t i = 0; i < kAgentMaxQueuedPerPeer + 5; ++i)
        Receive(kDev + "_u", BuildAgentMessage(kAgentCodePing));
    handler->DrainQueues();
    EXPECT_EQ(link.published.size(), kAgentMaxQueuedPerPeer);
}

// A device's first RunCycle publishes a PING on its own "_u" topic at once. A PONG brings no reply
// until the "_u" bundle directory holds a file and tmp holds the "_u_push" marker. The device then
// publishes a FILES message and removes the marker.
TEST_F(AgentMessages, DevicePingsAtOnceAndAnswersAPongOnlyWithABundle)
{
    StartDevice();
    const std::string own = kMac + "_gw_gwagent_0";
    EXPECT_FALSE(handler->RunCycle());
    ASSERT_EQ(link.published.size(), 1u);
    EXPECT_EQ(link.published[0].topic, own + "_u");
    EXPECT_EQ(link.published[0].payload, BuildAgentMessage(kAgentCodePing));
    // The next PING waits for its 10 s.
    EXPECT_FALSE(handler->RunCycle());
    EXPECT_EQ(link.published.size(), 1u);

    link.published.clear();
    Receive(own + "_d", BuildAgentMessage(kAgentCodePong));
    handler->DrainQueues();
    EXPECT_TRUE(link.published.empty());

    home.write("bundles/data/" + own + "_u/report.txt", "hello\n");
    home.write("tmp/" + own + "_u_push", "");
    Receive(own + "_d", BuildAgentMessage(kAgentCodePong));
    handler->DrainQueues();
    ASSERT_EQ(link.published.size(), 1u);
    EXPECT_EQ(link.published[0].topic, own + "_u");
    EXPECT_EQ(CodeOf(link.published[0].payload), kAgentCodeFiles);
    EXPECT_FALSE(home.exists("tmp/" + own + "_u_push"));
}

// When publishing fails, RunCycle returns true; the false results above mean the link is kept.
TEST_F(AgentMessages, FailedPingBreaksTheLink)
{
    StartDevice();
    link.failPublish = true;
    EXPECT_TRUE(handler->RunCycle());
}

// Each case sets the broker, the valid count, gwagent.cfg and the marker.
// DoBrokerSwitchingIfNeeded may end the agent by throwing AgentExit with status 0, and it always
// resets the count. Silence on the master's broker ends the agent and sets the marker. On the
// cloud with gwagent.cfg present it ends and removes the marker, answered or not. Without
// gwagent.cfg an answered agent keeps running with the marker.
TEST_F(AgentMessages, BrokerSwitching)
{
    struct Case {
        std::string name;
        bool valid;
        bool onCloud;
        bool gwagentCfg;
        bool markerBefore;
        bool ends;
        bool markerAfter;
    } cases[] = {
        {"answered on the master's broker", true, false, true, false, false, false},
        {"silent on the master's broker", false, false, true, false, true, true},
        {"answered on the cloud, master known", true, true, true, true, true, false},
        {"answered on the cloud, no master", true, true, false, true, false, true},
        {"silent on the cloud", false, true, true, true, true, false},
    };
    for (const Case& c : cases) {
        StartDevice();
        if (c.gwagentCfg)
            home.write("cfg/gwagent.cfg", "10.77.0.1\n");
        else
            unlink(home.path("cfg/gwagent.cfg").c_str());
        if (c.markerBefore)
            home.write("cfg/ignore_gwagent_cfg", "");
        else
            unlink(home.path("cfg/ignore_gwagent_cfg").c_str());
        handler->m_strBrokerIP = c.onCloud ? kAgentCloudBroker : "10.77.0.1";
        handler->m_ullValidMsgRcvd = c.valid ? 1 : 0;
        bool ended = false;
        try {
            handler->DoBrokerSwitchingIfNeeded();
        } catch (const AgentExit& e) {
            ended = true;
            EXPECT_EQ(e.status, 0) << c.name;
        }
        EXPECT_EQ(ended, c.ends) << c.name;
        EXPECT_EQ(home.exists("cfg/ignore_gwagent_cfg"), c.markerAfter) << c.name;
        EXPECT_EQ(handler->m_ullValidMsgRcvd, 0u) << c.name;
        // The files are reset so the next case's StartDevice finds an ordinary device home without
        // the marker.
        home.write("cfg/gwagent.cfg", "10.77.0.1\n");
        unlink(home.path("cfg/ignore_gwagent_cfg").c_str());
    }
}

// A nonzero connect result, here 5, does not stop the subscriptions: the "_u" topic of every peer
// is still attempted.
TEST_F(AgentMessages, RefusedConnectionStillTriesEverySubscription)
{
    StartMaster();
    link.failSubscribe = true;
    handler->OnLinkConnect(5);
    EXPECT_EQ(link.subscriptions, (std::vector<std::string>{kDev + "_u", kDev2 + "_u"}));
    // Once for the refusal, once per failed subscription.
    EXPECT_EQ(link.disconnects, 3);
}
