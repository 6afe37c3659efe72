// EthernetTCPPort against loopback peers: a scripted test thread, a peer that
// closes, addresses nobody answers, and the libmodbus TCP slave.
// This binary does not ignore SIGPIPE: a send to a closed peer must not kill it.

#include "EthernetTCPPort.h"
#include "port_testutil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <atomic>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

using namespace porttest;
using namespace std::chrono;

namespace {

// A loopback listener; the peer function runs on its own thread with the
// accepted socket.
class Peer {
public:
    // Binding port 0 lets the kernel pick a free port, and getsockname reads back which one it
    // chose.
    explicit Peer(std::function<void(int)> fn)
    {
        lfd_ = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(lfd_, 4) != 0)
            throw std::runtime_error("peer listen failed");
        socklen_t l = sizeof(a);
        getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &l);
        port = ntohs(a.sin_port);
        // The thread captures this, so a Peer must stay where it was built. It accepts a single
        // connection, runs fn on it and closes it.
        th_ = std::thread([this, fn] {
            int c = accept(lfd_, nullptr, nullptr);
            if (c >= 0) {
                fn(c);
                close(c);
            }
        });
    }
    ~Peer()
    {
        // On Linux, shutting down the listener makes an accept() that is still waiting return. The
        // join therefore finishes even when nothing ever connected.
        shutdown(lfd_, SHUT_RDWR);
        if (th_.joinable())
            th_.join();
        close(lfd_);
    }
    // Tests join before reading data that fn wrote, such as `got`.
    void Join()
    {
        if (th_.joinable())
            th_.join();
    }
    int port = 0;

private:
    int lfd_ = -1;
    std::thread th_;
};

// The IP address is written with underscores. An "r" in the third field after the port selects RTU
// framing over TCP. For example, ClientParams(502) gives "127_0_0_1_502_x_x_x_x_x".
std::string ClientParams(int port, bool rtu = false)
{
    return "127_0_0_1_" + std::to_string(port) + (rtu ? "_r_x_x_x_x" : "_x_x_x_x_x");
}

// Cuts are end offsets, and the frame's end is appended as the last one. For example, 249 bytes
// cut at {4, 100} are sent as [0,4), [4,100) and [100,249).
void SendChunks(int fd, const Bytes& b, const std::vector<size_t>& cuts, int gapMs)
{
    size_t from = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(b.size());
    for (size_t i = 0; i < ends.size(); ++i) {
        if (i > 0)
            std::this_thread::sleep_for(milliseconds(gapMs));
        // MSG_NOSIGNAL stops a client that went away from raising SIGPIPE in this process. The
        // result of send is ignored.
        send(fd, b.data() + from, ends[i] - from, MSG_NOSIGNAL);
        from = ends[i];
    }
}

// buf carries the request in and the reply out. seconds is the reply wait.
int Exchange(EthernetTCPPort& p, const Bytes& req, unsigned char* buf, int seconds = 1)
{
    memcpy(buf, req.data(), req.size());
    return p.SendAndReceiveData(seconds, buf, static_cast<int>(req.size()));
}

// Transaction id 5, unit 1, function 3, start 0, count 0x78 (120).
const Bytes kRequest = Hex("00 05 00 00 00 06 01 03 00 00 00 78");

TEST(TcpClient, ReplyInPiecesIsGathered)
{
    // The header length 0xF3 (243) counts unit, function, byte count and the 240 data bytes.
    Bytes reply = Hex("00 05 00 00 00 F3 01 03 F0");
    for (int i = 0; i < 240; ++i)
        reply.push_back(static_cast<unsigned char>(i));
    Bytes got;
    Peer peer([&](int fd) {
        got = ReadExactly(fd, 12, 2000);
        // The cut at offset 4 falls inside the header, before its length field is complete.
        SendChunks(fd, reply, {4, 100}, 50);
    });
    EthernetTCPPort p;
    ASSERT_TRUE(p.Init(ClientParams(peer.port), "mbpoll"));
    ASSERT_TRUE(p.Connect());
    EXPECT_FALSE(p.IsConnected());  // meaningful for servers only
    unsigned char buf[MODBUS_FRAME_BUFFER_SIZE] = {};
    int n = Exchange(p, kRequest, buf, 2);
    peer.Join();
    EXPECT_EQ(got, kRequest);
    // Unlike RTU mode, the reply is returned whole, with its own header: 6 + 243 = 249.
    ASSERT_EQ(n, 249);
    EXPECT_EQ(Bytes(buf, buf + n), reply);
    EXPECT_TRUE(p.CheckTSN(5, buf, n));
}

TEST(TcpClient, PeerMisbehaves)
{
    struct Case {
        const char* name;
        std::function<void(int)> peer;
        int want;
        bool tsnOk;
        const char* log;
    } cases[] = {
        {"closes after the request", [](int fd) { ReadExactly(fd, 12, 2000); }, -1, false,
         "Port: recv() call failed"},
        {"answers another transaction", [](int fd) {
             ReadExactly(fd, 12, 2000);
             // Transaction id 4 instead of 5. The frame is still returned (11 bytes), and only
             // CheckTSN catches the mismatch.
             Bytes r = Hex("00 04 00 00 00 05 01 03 02 00 01");
             send(fd, r.data(), r.size(), MSG_NOSIGNAL);
         }, 11, false, nullptr},
        // The answer of another unit, or no Modbus at all: not this request's.
        {"answers for another unit", [](int fd) {
             ReadExactly(fd, 12, 2000);
             Bytes r = Hex("00 05 00 00 00 05 02 03 02 00 01");
             send(fd, r.data(), r.size(), MSG_NOSIGNAL);
         }, -1, false, "Port: reply refused: it does not answer the request (unit id 2, asked 1)"},
        {"answers with protocol id 1", [](int fd) {
             ReadExactly(fd, 12, 2000);
             Bytes r = Hex("00 05 00 01 00 05 01 03 02 00 01");
             send(fd, r.data(), r.size(), MSG_NOSIGNAL);
         }, -1, false, "(protocol id 1, not 0)"},
        {"stays silent", [](int fd) { ReadExactly(fd, 12, 2000); std::this_thread::sleep_for(milliseconds(1500)); },
         0, false, "Port: TIMED-OUT!"},
        {"sends half a frame", [](int fd) {
             ReadExactly(fd, 12, 2000);
             // The header announces 7 bytes but only 3 follow. The peer stays silent past the 1 s
             // wait, so the result is -1, not the 0 of a plain time-out.
             Bytes r = Hex("00 05 00 00 00 07 01 03 04");
             send(fd, r.data(), r.size(), MSG_NOSIGNAL);
             std::this_thread::sleep_for(milliseconds(1500));
         }, -1, false, "incomplete reply"},
        {"announces more than fits", [](int fd) {
             ReadExactly(fd, 12, 2000);
             // 0x03E8 is 1000 announced bytes, more than the frame buffer holds, so the reply is
             // refused without waiting.
             Bytes r = Hex("00 05 00 00 03 E8 01 03 04");
             send(fd, r.data(), r.size(), MSG_NOSIGNAL);
         }, -1, false, "does not fit"},
    };
    for (auto& c : cases) {
        // A new Peer is made for each case, because each accepts only one connection.
        Peer peer(c.peer);
        EthernetTCPPort p;
        ASSERT_TRUE(p.Init(ClientParams(peer.port), "mbpoll"));
        ASSERT_TRUE(p.Connect());
        unsigned char buf[MODBUS_FRAME_BUFFER_SIZE] = {};
        LogCapture cap;
        int n = Exchange(p, kRequest, buf);
        std::string log = cap.Take();
        EXPECT_EQ(n, c.want) << c.name;
        // CheckTSN is false in every case, including when n is 0 or negative.
        EXPECT_EQ(p.CheckTSN(5, buf, n), c.tsnOk) << c.name;
        if (c.log) {
            EXPECT_NE(log.find(c.log), std::string::npos) << c.name << ": " << log;
        }
        peer.Join();
        if (n < 0) {
            // The caller disconnects; a send on the dead connection fails
            // without a broken-pipe signal ending the process.
            // The peer's reset may arrive a moment after the first send:
            // keep sending until the failure shows, within a bound.
            bool failed = false;
            // This tries up to 100 sends 10 ms apart, about 1 s in all.
            for (int i = 0; i < 100 && !failed; ++i) {
                failed = p.SendData(buf, 12) != 12;
                if (!failed)
                    std::this_thread::sleep_for(milliseconds(10));
            }
            EXPECT_TRUE(failed) << c.name;
            p.Disconnect();
            EXPECT_EQ(p.m_nSocketFd, -1);
        }
    }
}

// A listener whose accept queue is full and never drained: further SYNs are
// dropped, as by a device that went dead on the wire.
class Blackhole {
public:
    // The backlog is 0 and the fillers are never accepted. A connect to this port then gets no
    // answer, so only the port's connect time-out ends it.
    Blackhole()
    {
        lfd_ = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(lfd_, 0) != 0)
            throw std::runtime_error("blackhole listen failed");
        socklen_t l = sizeof(a);
        getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &l);
        port = ntohs(a.sin_port);
        // Fill the queue.
        for (int i = 0; i < 2; ++i) {
            int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a));
            fillers_.push_back(c);
        }
        // This gives the fillers' handshakes time to complete before a test connects.
        std::this_thread::sleep_for(milliseconds(50));
    }
    ~Blackhole()
    {
        for (int c : fillers_)
            close(c);
        close(lfd_);
    }
    int port = 0;

private:
    int lfd_ = -1;
    std::vector<int> fillers_;
};

TEST(TcpClient, ConnectToDeadAddressIsBounded)
{
    int closed = qelotest::FreePort();  // nothing listens: refused at once
    Blackhole hole;                     // nothing answers: must time out
    struct Case {
        std::string params;
        long minMs;
    } cases[] = {{ClientParams(closed), 0}, {ClientParams(hole.port), 600}};
    for (const auto& c : cases) {
        EthernetTCPPort p;
        p.m_nConnectTimeoutMs = 700;
        ASSERT_TRUE(p.Init(c.params, "mbpoll"));
        LogCapture cap;
        auto t0 = steady_clock::now();
        EXPECT_FALSE(p.Connect()) << c.params;
        auto ms = duration_cast<milliseconds>(steady_clock::now() - t0).count();
        std::string log = cap.Take();
        EXPECT_GE(ms, c.minMs) << c.params;
        EXPECT_LT(ms, 1500) << c.params;
        // A failed connect leaves no descriptor behind.
        EXPECT_EQ(p.m_nSocketFd, -1);
        EXPECT_NE(log.find("EthernetTCPPort: connect() call failed. Unable to connect to Server at IP = 127.0.0.1:"),
                  std::string::npos)
            << log;
    }
}

TEST(TcpClient, RtuOverTcpDropsStaleInput)
{
    Bytes got;
    Bytes expectReq = WithCRC(Hex("01 03 00 00 00 01"));
    Bytes stale = WithCRC(Hex("01 03 02 DE AD"));
    std::atomic<bool> staleSent{false};
    // The stale frame is sent as soon as the connection is accepted, before any request.
    Peer peer([&](int fd) {
        // A late answer to an earlier request, then the real one in two pieces.
        send(fd, stale.data(), stale.size(), MSG_NOSIGNAL);
        staleSent = true;
        got = ReadExactly(fd, expectReq.size(), 2000);
        SendChunks(fd, WithCRC(Hex("01 03 02 00 2A")), {3}, 50);
    });
    EthernetTCPPort p;
    ASSERT_TRUE(p.Init(ClientParams(peer.port, true), "mbpoll"));
    ASSERT_TRUE(p.Connect());
    ASSERT_TRUE(qelotest::WaitFor([&] { return staleSent.load(); }, seconds(2)));
    // The extra 50 ms lets the stale bytes reach the client's receive buffer, so they are waiting
    // when the exchange starts.
    std::this_thread::sleep_for(milliseconds(50));
    unsigned char buf[MODBUS_FRAME_BUFFER_SIZE] = {};
    // Transaction id 9 in TCP form goes out as the RTU request 01 03 00 00 00 01 plus CRC.
    int n = Exchange(p, Hex("00 09 00 00 00 06 01 03 00 00 00 01"), buf);
    peer.Join();
    EXPECT_EQ(got, expectReq);
    ASSERT_EQ(n, 11);
    // In RTU mode the header comes back as zeros, not as id 9.
    EXPECT_EQ(ToHex(buf, n), "00 00 00 00 00 00 01 03 02 00 2A");
}

TEST(TcpServer, AcceptsOneClientWithoutBlocking)
{
    int port = qelotest::FreePort();
    EthernetTCPPort srv;
    // The first field is the port to listen on.
    ASSERT_TRUE(srv.Init(std::to_string(port) + "_x_x_x_x_x_x_x_x_x", "mbsrv"));
    // Connect returns true without a client: it only listens, and the client descriptor stays -1.
    ASSERT_TRUE(srv.Connect());  // no client waiting
    EXPECT_FALSE(srv.IsConnected());
    EXPECT_EQ(srv.m_nSocketFd, -1);

    int c = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    // Calling Connect again accepts the client that is now waiting.
    ASSERT_TRUE(qelotest::WaitFor([&] { return srv.Connect() && srv.IsConnected(); }, seconds(2)));

    unsigned char buf[MODBUS_FRAME_BUFFER_SIZE] = {};
    int err = 0;
    // ReceiveData does not block: with no data it returns -1 and sets err to EAGAIN.
    EXPECT_EQ(srv.ReceiveData(buf, MODBUS_REPLY_READ_SIZE, &err), -1);  // nothing yet
    EXPECT_EQ(err, EAGAIN);
    ASSERT_EQ(send(c, kRequest.data(), kRequest.size(), 0), 12);
    int n = -1;
    ASSERT_TRUE(qelotest::WaitFor([&] { return (n = srv.ReceiveData(buf, MODBUS_REPLY_READ_SIZE, &err)) > 0; },
                                  seconds(2)));
    EXPECT_EQ(Bytes(buf, buf + n), kRequest);
    Bytes reply = Hex("00 05 00 00 00 05 01 03 02 00 07");
    memcpy(buf, reply.data(), reply.size());
    EXPECT_EQ(srv.SendData(buf, 11), 11);
    EXPECT_EQ(ReadExactly(c, 11, 2000), reply);

    close(c);
    // After the client closes, ReceiveData returns 0.
    ASSERT_TRUE(qelotest::WaitFor([&] { return srv.ReceiveData(buf, MODBUS_REPLY_READ_SIZE, &err) == 0; },
                                  seconds(2)));
    // A send to the client that left fails; no broken-pipe signal.
    EXPECT_TRUE(qelotest::WaitFor([&] { return srv.SendData(buf, 11) == -1; }, seconds(2)));
    srv.Disconnect();
    EXPECT_EQ(srv.m_nSocketFd, -1);
    // Disconnect closes both the client and the listening descriptors.
    EXPECT_EQ(srv.m_nListenFd, -1);
    ASSERT_TRUE(srv.Connect());  // listens afresh
    EXPECT_GE(srv.m_nListenFd, 0);
}

// libmodbus, which nobody here wrote, as the TCP slave.
TEST(TcpClient, IndependentSlave)
{
    int port = qelotest::FreePort();
    auto slave = StartSlave({"tcp", std::to_string(port), "1"});
    EthernetTCPPort p;
    ASSERT_TRUE(p.Init(ClientParams(port), "mbpoll"));
    ASSERT_TRUE(p.Connect());
    struct Case {
        uint16_t tsn;
        uint8_t fc;
        uint16_t start;
        uint16_t count;
        int want;
    } cases[] = {
        {1, 3, 0, 120, 9 + 240}, {2, 4, 10, 3, 9 + 6}, {0xFFFF, 2, 0, 9, 9 + 2}, {0, 3, 299, 2, 9},
    };
    for (const auto& c : cases) {
        // Only the low byte of the count is sent, so counts must stay below 256.
        Bytes req{static_cast<unsigned char>(c.tsn >> 8), static_cast<unsigned char>(c.tsn), 0, 0, 0, 6, 1, c.fc,
                  static_cast<unsigned char>(c.start >> 8), static_cast<unsigned char>(c.start), 0,
                  static_cast<unsigned char>(c.count)};
        unsigned char buf[MODBUS_FRAME_BUFFER_SIZE] = {};
        int n = Exchange(p, req, buf);
        ASSERT_EQ(n, c.want) << "fc " << int(c.fc);
        EXPECT_TRUE(p.CheckTSN(c.tsn, buf, n));
        EXPECT_FALSE(p.CheckTSN(static_cast<uint16_t>(c.tsn + 1), buf, n));
        // The header length equals the bytes after the 6-byte header.
        EXPECT_EQ((buf[4] << 8) | buf[5], n - 6);
        if (n == 9) {
            EXPECT_EQ(buf[7], c.fc | 0x80);
            EXPECT_EQ(buf[8], 2);
            continue;
        }
        // These are the same 1000-plus and 2000-plus value maps as on the serial slave.
        for (int i = 0; c.fc >= 3 && i < c.count; ++i)
            EXPECT_EQ((buf[9 + 2 * i] << 8) | buf[10 + 2 * i], (c.fc == 3 ? 1000 : 2000) + c.start + i);
        if (c.fc == 2) {
            EXPECT_EQ(buf[9], 0x49);  // inputs 0, 3, 6
            EXPECT_EQ(buf[10], 0x00);
        }
    }
}

}  // namespace
