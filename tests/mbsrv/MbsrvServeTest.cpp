// The server loop on a real socket with a raw client: framing, pipelining,
// exception replies and the cases that end a connection.
#include "EthernetTCPPort.h"
#include "MbsrvDataSource.h"
#include "MbsrvTestUtil.h"
#include "ModbusRtuBytes.h"
#include "Process.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace mbsrvtest;
using qelotest::Concat;
using qelotest::WithCRC;

namespace {

// A simulated server (steps of 0 keep every tag at its minimum) running
// MbsrvDataSource::Run on a free port in a thread.
class ServeTest : public ::testing::Test {
protected:
    // The framing word of the per-driver file name ("r": RTU over TCP).
    std::string framing = "1";
    // Quiet time that ends an RTU frame, when not the port's own.
    long silentUs = 0;

    void SetUp() override
    {
        port = qelotest::FreePort();
        SimTagSpec a;  // 32-bit 70000 at holding register 1000
        a.tid = 1;
        a.reg = 1000;
        a.size = 32;
        a.simMin = "70000";
        a.simMax = "80000";
        SimTagSpec b;  // 16-bit 77 at holding register 1002
        b.tid = 2;
        b.reg = 1002;
        b.simMin = "77";
        std::string lines = SimTagLine(a) + "\n" + SimTagLine(b) + "\n";
        for (int i = 0; i < 125; ++i) {  // input registers 0..124 = i
            SimTagSpec r;
            r.tid = 100 + static_cast<unsigned>(i);
            r.reg = i;
            r.fc = 4;
            r.simMin = std::to_string(i);
            lines += SimTagLine(r) + "\n";
        }
        std::string name = PerDriverFileName("mbsrvs", "3", port);
        name.replace(name.find("_" + std::to_string(port) + "_1_") + std::to_string(port).size() + 2, 1, framing);
        std::string path = dir.write(name, lines);
        ASSERT_TRUE(ds.Init("mbsrv-test", path));
        if (silentUs > 0)
            dynamic_cast<EthernetTCPPort&>(*ds.m_pPort).m_lSilentIntervalUs = silentUs;
        server = std::thread([this] { ds.Run(); });
        ASSERT_TRUE(client.Connect(port));
    }
    void TearDown() override
    {
        client.Close();
        ds.Stop();
        if (server.joinable())
            server.join();
    }

    qelotest::TempDir dir{"mbsrv-serve"};
    int port = 0;
    MbsrvDataSource ds;
    std::thread server;
    RawClient client;
};

const Bytes kAnswer1000{0x00, 0x01, 0x00, 0x00, 0x00, 0x09, 0x01, 0x03, 0x06, 0x00, 0x01, 0x11, 0x70, 0x00, 0x4D};

// A new client after a connection has ended: the server may still be
// winding the old one down, so reconnect until a request is answered.
Bytes ReconnectAndRead(RawClient& client, int port)
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (!client.Connect(port))
            return {};
        if (client.Send(ReadRequest(1, 1, 3, 1000, 3))) {
            Bytes r = client.ReceiveFrame(1000);
            if (!r.empty())
                return r;
        }
    }
    return {};
}

TEST_F(ServeTest, RequestSplitOverTwoWritesIsAnsweredOnceComplete)
{
    Bytes req = ReadRequest(1, 1, 3, 1000, 3);
    ASSERT_TRUE(client.Send(Bytes(req.begin(), req.begin() + 5)));
    EXPECT_TRUE(client.Receive(1, 200).empty());  // nothing for half a header
    ASSERT_TRUE(client.Send(Bytes(req.begin() + 5, req.begin() + 9)));
    EXPECT_TRUE(client.Receive(1, 200).empty());  // nor for half a frame
    ASSERT_TRUE(client.Send(Bytes(req.begin() + 9, req.end())));
    EXPECT_EQ(client.ReceiveFrame(), kAnswer1000);
}

TEST_F(ServeTest, PipelinedRequestsAreAllAnsweredInOrder)
{
    Bytes third = ReadRequest(3, 1, 4, 124, 1);
    Bytes two = Concat({ReadRequest(1, 1, 3, 1000, 3), ReadRequest(2, 5, 4, 10, 2),
                        Bytes(third.begin(), third.begin() + 7)});  // and the start of a third
    ASSERT_TRUE(client.Send(two));
    EXPECT_EQ(client.ReceiveFrame(), kAnswer1000);
    EXPECT_EQ(client.ReceiveFrame(), (Bytes{0x00, 0x02, 0x00, 0x00, 0x00, 0x07, 0x05, 0x04, 0x04, 0x00, 0x0A, 0x00, 0x0B}));
    ASSERT_TRUE(client.Send(Bytes(third.begin() + 7, third.end())));
    EXPECT_EQ(client.ReceiveFrame(), (Bytes{0x00, 0x03, 0x00, 0x00, 0x00, 0x05, 0x01, 0x04, 0x02, 0x00, 0x7C}));
}

TEST_F(ServeTest, ExceptionReplies)
{
    struct Case {
        const char* what;
        Bytes request;
        Bytes reply;
    } cases[] = {
        {"function code 5", ReadRequest(0x0A0B, 1, 5, 1000, 1),
         {0x0A, 0x0B, 0, 0, 0, 3, 1, 0x85, 1}},
        {"unmapped address", ReadRequest(2, 1, 3, 2000, 1), {0, 2, 0, 0, 0, 3, 1, 0x83, 2}},
        {"count 0", ReadRequest(3, 1, 3, 1000, 0), {0, 3, 0, 0, 0, 3, 1, 0x83, 3}},
        {"126 registers", ReadRequest(4, 1, 4, 0, 126), {0, 4, 0, 0, 0, 3, 1, 0x84, 3}},
        {"2001 coils", ReadRequest(5, 1, 1, 0, 2001), {0, 5, 0, 0, 0, 3, 1, 0x81, 3}},
        // A frame of unit id only: the function code was never received and
        // is not made up from older bytes.
        {"7-byte frame", {0, 6, 0, 0, 0, 1, 9}, {0, 6, 0, 0, 0, 3, 9, 0x80, 3}},
        {"header only", {0, 7, 0, 0, 0, 0}, {0, 7, 0, 0, 0, 3, 0, 0x80, 3}},
        {"no count", {0, 8, 0, 0, 0, 4, 1, 3, 0x03, 0xE8}, {0, 8, 0, 0, 0, 3, 1, 0x83, 3}},
    };
    for (const Case& c : cases) {
        // A full request first, so stale bytes would show if they were echoed.
        ASSERT_TRUE(client.Send(ReadRequest(1, 1, 3, 1000, 3)));
        ASSERT_EQ(client.ReceiveFrame(), kAnswer1000) << c.what;
        ASSERT_TRUE(client.Send(c.request)) << c.what;
        EXPECT_EQ(client.ReceiveFrame(), c.reply) << c.what;
    }
}

TEST_F(ServeTest, LargestReadIsServedWhole)
{
    ASSERT_TRUE(client.Send(ReadRequest(9, 1, 4, 0, 125)));
    Bytes r = client.ReceiveFrame();
    ASSERT_EQ(r.size(), 9u + 250u);
    EXPECT_EQ(r[5], 253);
    EXPECT_EQ(r[8], 250);
    for (int i = 0; i < 125; ++i)
        ASSERT_EQ((r[9 + 2 * i] << 8) | r[10 + 2 * i], i) << i;
}

TEST_F(ServeTest, BadHeaderClosesTheConnectionAndTheServerTakesTheNextClient)
{
    struct Case {
        const char* what;
        Bytes request;
    } cases[] = {
        {"protocol id 1", {0, 1, 0, 1, 0, 6, 1, 3, 0x03, 0xE8, 0, 1}},
        {"length above 255", {0, 1, 0, 0, 1, 6, 1, 3, 0x03, 0xE8, 0, 1}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(client.Send(c.request)) << c.what;
        EXPECT_TRUE(client.WaitClosed()) << c.what;
        EXPECT_EQ(ReconnectAndRead(client, port), kAnswer1000) << c.what;
    }
}

TEST_F(ServeTest, LongFrameIsAnsweredAndItsTrailingBytesAreConsumed)
{
    // Length 255: a frame of 261 bytes whose first 12 hold the request.
    Bytes big = ReadRequest(1, 1, 3, 1000, 3);
    big[5] = 255;
    big.resize(261, 0xEE);
    ASSERT_TRUE(client.Send(big));
    EXPECT_EQ(client.ReceiveFrame(), kAnswer1000);
    ASSERT_TRUE(client.Send(ReadRequest(2, 1, 4, 3, 1)));
    EXPECT_EQ(client.ReceiveFrame(), (Bytes{0, 2, 0, 0, 0, 5, 1, 4, 2, 0, 3}));
}

TEST_F(ServeTest, ClientThatGoesAwayLeavesTheServerServing)
{
    ASSERT_TRUE(client.Send(ReadRequest(1, 1, 3, 1000, 3)));
    client.Close();  // without reading the reply
    EXPECT_EQ(ReconnectAndRead(client, port), kAnswer1000);
}

TEST_F(ServeTest, ClientWaitingWhileAnotherIsServedIsTakenNextWithoutAReset)
{
    ASSERT_TRUE(client.Send(ReadRequest(1, 1, 3, 1000, 3)));
    ASSERT_EQ(client.ReceiveFrame(), kAnswer1000);
    RawClient second;
    ASSERT_TRUE(second.Connect(port));  // queued: one client at a time
    ASSERT_TRUE(second.Send(ReadRequest(1, 1, 3, 1000, 3)));
    EXPECT_TRUE(second.Receive(1, 200).empty());
    client.Close();
    EXPECT_EQ(second.ReceiveFrame(), kAnswer1000);
}

// RTU over TCP: the same server, frames in RTU form on a byte stream.
class RtuServeTest : public ServeTest {
protected:
    RtuServeTest() { framing = "r"; }
};

const Bytes kRtuRead1000 = WithCRC({0x01, 0x03, 0x03, 0xE8, 0x00, 0x03});
const Bytes kRtuAnswer1000 = WithCRC({0x01, 0x03, 0x06, 0x00, 0x01, 0x11, 0x70, 0x00, 0x4D});
const Bytes kRtuRead3 = WithCRC({0x07, 0x04, 0x00, 0x03, 0x00, 0x01});
const Bytes kRtuAnswer3 = WithCRC({0x07, 0x04, 0x02, 0x00, 0x03});

// A line slow enough that the pauses between segments below are no gap.
class RtuSlowLineServeTest : public RtuServeTest {
protected:
    RtuSlowLineServeTest() { silentUs = 2000000; }
};

// Requests are cut out of the stream by the RTU length rules: however the
// segments fall, each request gets exactly its reply.
TEST_F(RtuSlowLineServeTest, RequestsAreGatheredByTheirLengthWhateverTheSegments)
{
    struct Case {
        const char* what;
        std::vector<Bytes> segments;
        Bytes replies;
    } cases[] = {
        {"one request, one segment", {kRtuRead1000}, kRtuAnswer1000},
        {"split across two segments", {Bytes(kRtuRead1000.begin(), kRtuRead1000.begin() + 3),
                                       Bytes(kRtuRead1000.begin() + 3, kRtuRead1000.end())},
         kRtuAnswer1000},
        {"two requests in one segment", {Concat({kRtuRead1000, kRtuRead3})},
         Concat({kRtuAnswer1000, kRtuAnswer3})},
        {"second request split over the segment end",
         {Concat({kRtuRead1000, Bytes(kRtuRead3.begin(), kRtuRead3.begin() + 5)}),
          Bytes(kRtuRead3.begin() + 5, kRtuRead3.end())},
         Concat({kRtuAnswer1000, kRtuAnswer3})},
        {"function code 5 (a write): exception 1", {WithCRC({0x01, 0x05, 0x00, 0x01, 0xFF, 0x00})}, WithCRC({0x01, 0x85, 0x01})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (size_t i = 0; i < c.segments.size(); ++i) {
            if (i > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                if (c.segments[0].size() < kRtuRead1000.size()) {
                    EXPECT_TRUE(client.Receive(1, 100).empty()) << "no reply before the request is whole";
                }
            }
            ASSERT_TRUE(client.Send(c.segments[i]));
        }
        EXPECT_EQ(client.Receive(c.replies.size()), c.replies);
        EXPECT_TRUE(client.Receive(1, 100).empty()) << "one reply per request";
    }
}

TEST_F(RtuServeTest, BadCrcIsDroppedAndTheNextRequestAnswered)
{
    Bytes bad = kRtuRead1000;
    bad.back() ^= 0xFF;
    ASSERT_TRUE(client.Send(bad));
    EXPECT_TRUE(client.Receive(1, 300).empty());
    ASSERT_TRUE(client.Send(kRtuRead3));
    EXPECT_EQ(client.Receive(kRtuAnswer3.size()), kRtuAnswer3);
}

// A client that closes is noticed at once: the next one is served without
// waiting out the idle time.
TEST_F(RtuServeTest, ClientThatClosedIsNoticedAndTheNextServed)
{
    ASSERT_TRUE(client.Send(kRtuRead1000));
    ASSERT_EQ(client.Receive(kRtuAnswer1000.size()), kRtuAnswer1000);
    client.Close();
    auto t0 = std::chrono::steady_clock::now();
    RawClient next;
    ASSERT_TRUE(next.Connect(port));
    ASSERT_TRUE(next.Send(kRtuRead3));
    EXPECT_EQ(next.Receive(kRtuAnswer3.size(), 5000), kRtuAnswer3);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

}  // namespace
