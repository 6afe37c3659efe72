// mbsrv-qelo as a real process in the sandbox: fed from redis-server on the
// fixed port 19739 and read by independent Modbus clients (Debian's mbpoll
// command-line master and libmodbus); the simulated type; start-up failures;
// Modbus over MQTT with mbpoll-qelo as the client through one TLS-PSK broker.
#include "FifoLog.h"
#include "MbsrvTestUtil.h"
#include "ModbusRtuBytes.h"
#include "MosquittoServer.h"
#include "Process.h"
#include "PtyPair.h"
#include "RedisServer.h"
#include "Sandbox.h"
#include "TempDir.h"

#include <gtest/gtest.h>
#include <modbus.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace qelotest;
using namespace mbsrvtest;

namespace {

constexpr int kSourcePort = 19739;
constexpr int kModbusPort = 50502;

std::string Home()
{
    return SandboxHome();
}

// WriteFile with the missing parent folders made first.
void Write(const std::string& path, const std::string& content)
{
    MakeDirs(path.substr(0, path.rfind('/')));
    WriteFile(path, content);
}

void WriteDataFormats()
{
    Write(Home() + "/gw-qelo/cfg/protcfg/templates/dataformats.cfg",
              "# code,scaling,size,start,signed,byteswap,regswap\n"
              "3,1,16,0,0,0,0\n"
              "7,1,32,0,0,0,0\n");
}

std::string WriteDriverFile(const std::string& name, const std::string& content)
{
    std::string path = Home() + "/gw-qelo/cfg/protcfg/final/" + name;
    Write(path, content);
    return path;
}

// A libmodbus TCP master on 127.0.0.1.
class Master {
public:
    explicit Master(int port) : ctx_(modbus_new_tcp("127.0.0.1", port))
    {
        if (ctx_)
            modbus_set_response_timeout(ctx_, 2, 0);
    }
    ~Master()
    {
        if (ctx_) {
            modbus_close(ctx_);
            modbus_free(ctx_);
        }
    }
    bool Connect(std::chrono::milliseconds timeout = 10s)
    {
        return WaitFor([&] { return modbus_connect(ctx_) == 0; }, timeout, 100ms);
    }
    // Registers (fc 3 or 4); on failure empty and errno in *err.
    std::vector<uint16_t> Registers(int fc, int start, int count, int* err = nullptr)
    {
        std::vector<uint16_t> v(static_cast<size_t>(count));
        int n = fc == 3 ? modbus_read_registers(ctx_, start, count, v.data())
                        : modbus_read_input_registers(ctx_, start, count, v.data());
        if (err)
            *err = n < 0 ? errno : 0;
        if (n != count)
            v.clear();
        return v;
    }
    std::vector<uint8_t> Bits(int fc, int start, int count, int* err = nullptr)
    {
        std::vector<uint8_t> v(static_cast<size_t>(count));
        int n = fc == 1 ? modbus_read_bits(ctx_, start, count, v.data())
                        : modbus_read_input_bits(ctx_, start, count, v.data());
        if (err)
            *err = n < 0 ? errno : 0;
        if (n != count)
            v.clear();
        return v;
    }

private:
    modbus_t* ctx_;
};

std::string Element(unsigned tid, const std::string& val)
{
    return "{\"tid\":\"" + std::to_string(tid) + "\",\"val\":\"" + val + "\"}";
}

class MbsrvProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QELO_REQUIRE_SANDBOX();
        WriteDataFormats();
    }
    void Push(const std::vector<std::string>& elements, const std::string& list = "data7")
    {
        std::vector<std::string> cmd{"RPUSH", list};
        cmd.insert(cmd.end(), elements.begin(), elements.end());
        redis_.Command(cmd);
    }
    RedisServer redis_;
};

TEST_F(MbsrvProgramTest, FedValuesAreReadByMbpollAndLibmodbus)
{
    redis_.start(kSourcePort);
    std::string lines;
    auto add = [&](SimTagSpec s) { lines += SimTagLine(s) + "\n"; };
    SimTagSpec s;
    s.tid = 1, s.reg = 1000, s.size = 32;
    add(s);
    s = {};
    s.tid = 2, s.reg = 1002, s.isSigned = 1;
    add(s);
    s = {};
    s.tid = 3, s.reg = 20, s.fc = 4;
    add(s);
    s = {};
    s.tid = 4, s.reg = 1010, s.fmt = 7;  // 32 bits from the data format table
    add(s);
    for (int i = 0; i < 10; ++i) {
        s = {};
        s.tid = 10 + static_cast<unsigned>(i), s.reg = 100 + i, s.fc = 1, s.size = 1;
        add(s);
    }
    s = {};
    s.tid = 30, s.reg = 0, s.fc = 2, s.size = 1;
    add(s);
    for (int i = 0; i < 125; ++i) {
        s = {};
        s.tid = 1000 + static_cast<unsigned>(i), s.reg = 2000 + i;
        add(s);
    }
    std::string path = WriteDriverFile(PerDriverFileName("mbsrv", "7", kModbusPort), lines);
    Process server({MBSRV_PROGRAM, path});

    std::vector<std::string> feed{Element(1, "70000"), Element(2, "-5"), Element(3, "321"), Element(4, "123456"),
                                  Element(30, "1"), "garbage between good elements"};
    for (int i = 0; i < 10; ++i)
        feed.push_back(Element(10 + static_cast<unsigned>(i), i % 3 == 0 ? "1" : "0"));
    for (int i = 0; i < 125; ++i)
        feed.push_back(Element(1000 + static_cast<unsigned>(i), std::to_string(i * 500)));
    Push(feed);

    auto master = std::make_unique<Master>(kModbusPort);
    Master& m = *master;
    ASSERT_TRUE(m.Connect()) << server.log();
    ASSERT_TRUE(WaitFor([&] { return m.Registers(3, 1000, 2) == std::vector<uint16_t>{1, 4464}; }, 10s))
        << server.log();
    EXPECT_EQ(m.Registers(3, 1002, 1), std::vector<uint16_t>{0xFFFB});
    EXPECT_EQ(m.Registers(4, 20, 1), std::vector<uint16_t>{321});
    EXPECT_EQ(m.Registers(3, 1010, 2), (std::vector<uint16_t>{1, 57920}));
    EXPECT_EQ(m.Bits(1, 100, 10), (std::vector<uint8_t>{1, 0, 0, 1, 0, 0, 1, 0, 0, 1}));
    EXPECT_EQ(m.Bits(2, 0, 1), std::vector<uint8_t>{1});
    std::vector<uint16_t> block = m.Registers(3, 2000, 125);
    ASSERT_EQ(block.size(), 125u);
    for (int i = 0; i < 125; ++i)
        EXPECT_EQ(block[static_cast<size_t>(i)], static_cast<uint16_t>(i * 500)) << i;
    int err = 0;
    EXPECT_TRUE(m.Registers(3, 5000, 1, &err).empty());
    EXPECT_EQ(err, EMBXILADD);
    EXPECT_TRUE(m.Registers(4, 21, 1, &err).empty());
    EXPECT_EQ(err, EMBXILADD);
    // A value pushed while a client is connected reaches it within the poll.
    Push({Element(3, "654")});
    EXPECT_TRUE(WaitFor([&] { return m.Registers(4, 20, 1) == std::vector<uint16_t>{654}; }, 5s));

    // Second client, the other program: the server takes one client at a
    // time, so the libmodbus connection goes first.
    master.reset();
    std::string out;
    std::map<int, long> got;
    ASSERT_TRUE(WaitFor([&] { return (got = MbpollRead(kModbusPort, "4", 1000, 3, &out)).size() == 3; }, 15s, 200ms))
        << out;
    EXPECT_EQ(got, (std::map<int, long>{{1000, 1}, {1001, 4464}, {1002, 65531}})) << out;
    got = MbpollRead(kModbusPort, "4:int", 1000, 1, &out);
    EXPECT_EQ(got, (std::map<int, long>{{1000, 70000}})) << out;
    got = MbpollRead(kModbusPort, "3", 20, 1, &out);
    EXPECT_EQ(got, (std::map<int, long>{{20, 654}})) << out;
    got = MbpollRead(kModbusPort, "0", 100, 4, &out);
    EXPECT_EQ(got, (std::map<int, long>{{100, 1}, {101, 0}, {102, 0}, {103, 1}})) << out;
    EXPECT_TRUE(server.alive());
}

// The server on a serial line (a socat pty pair linked under /dev) speaks
// RTU: Debian's mbpoll as the RTU master reads the fed values, again and
// again (each run opens and closes its end of the line).
TEST_F(MbsrvProgramTest, FedServerOnASerialLineAnswersAnRtuMaster)
{
    if (access("/dev", W_OK) != 0)
        GTEST_SKIP() << "/dev is not writable: no pty link for the serial line";
    redis_.start(kSourcePort);
    PtyPair pty;  // the server's end A, the master's B
    const std::string theirs = "/dev/" + pty.nameB;
    std::string lines;
    SimTagSpec s;
    s.tid = 1, s.reg = 1000, s.size = 32;
    lines += SimTagLine(s) + "\n";
    s = {};
    s.tid = 2, s.reg = 1002, s.isSigned = 1;
    lines += SimTagLine(s) + "\n";
    std::string path = WriteDriverFile("mbsrv_drv_9_" + pty.nameA + "_9600_N_8_1_0_x_x_x_x.csv", lines);
    Process server({MBSRV_PROGRAM, path});
    Push({Element(1, "70000"), Element(2, "-5")}, "data9");

    std::string out;
    std::map<int, long> got;
    const std::map<int, long> want{{1000, 1}, {1001, 4464}, {1002, 65531}};
    ASSERT_TRUE(WaitFor([&] { return (got = MbpollReadRtu(theirs, "4", 1000, 3, &out)) == want; }, 15s, 200ms))
        << out << server.log();
    for (int run = 0; run < 2; ++run) {
        got = MbpollReadRtu(theirs, "4:int", 1000, 1, &out);
        EXPECT_EQ(got, (std::map<int, long>{{1000, 70000}})) << out;
    }
    EXPECT_TRUE(server.alive());

    // The line hangs up under the server (the pty's other side is gone): no
    // spinning on it, and once the line is back it is served again.
    auto cpuTicks = [&] {
        std::ifstream stat("/proc/" + std::to_string(server.pid()) + "/stat");
        std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::istringstream fields(all.substr(all.rfind(')') + 2));
        std::string f;
        long ticks = 0;
        for (int i = 3; i <= 15 && fields >> f; ++i)
            if (i == 14 || i == 15)
                ticks += std::stol(f);
        return ticks;
    };
    pty.HangUp();
    const long before = cpuTicks();
    std::this_thread::sleep_for(3s);
    const long used = cpuTicks() - before;
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 2) << "CPU ticks in 3 s after the hang-up: " << used;
    EXPECT_TRUE(server.alive());
    pty.Restart();
    EXPECT_TRUE(WaitFor([&] { return MbpollReadRtu(theirs, "4", 1000, 3, &out) == want; }, 15s, 200ms)) << out;
}

// The master's end of an RTU line, a serial pty or an RTU-over-TCP
// connection: whole writes, and reads of n bytes or fewer when the time ran
// out or the line closed.
class RtuLine {
public:
    explicit RtuLine(int fd) : fd_(fd) {}
    bool Write(const Bytes& b) { return WriteAll(fd_, b); }
    Bytes Read(size_t n, int timeoutMs) { return ReadExactly(fd_, n, timeoutMs); }

private:
    int fd_;
};

// Tags 1 (32 bits at holding register 1000) and 2 (16 bits at 1002).
std::string RtuReadTags()
{
    SimTagSpec a;
    a.tid = 1, a.reg = 1000, a.size = 32;
    SimTagSpec b;
    b.tid = 2, b.reg = 1002;
    return SimTagLine(a) + "\n" + SimTagLine(b) + "\n";
}

// Holding registers 1000 to 1002 of the unit, and the reply the fed values
// (70000 to tag 1, 77 or the value given to tag 2) give.
Bytes RtuRead(unsigned char unit)
{
    return qelotest::WithCRC({unit, 0x03, 0x03, 0xE8, 0x00, 0x03});
}
Bytes RtuAnswer(unsigned char unit, unsigned char tag2 = 77)
{
    return qelotest::WithCRC({unit, 0x03, 0x06, 0x00, 0x01, 0x11, 0x70, 0x00, tag2});
}

// A master that polls whatever the line carried before: a noise byte or
// another slave's reply on the shared bus, then requests to units 1 to 6
// every 100 to 990 ms, each with its own reply; a request with a bad CRC or
// a lost byte just before a good one; garbage and then requests back to back.
void PollThroughWhatTheLineCarries(RtuLine& line, Process& server, FifoLog& log)
{
    // Each case starts on a line that has rested (and drops the replies to
    // earlier tries), so it shows its own fault, not the one before it.
    auto rest = [&] { line.Read(4096, 1200); };
    ASSERT_TRUE(WaitFor([&] { return line.Write(RtuRead(1)) && line.Read(11, 500) == RtuAnswer(1); }, 20s, 10ms))
        << server.log() << log.Lines();
    // A server still starting answers a try after the next one was sent.
    rest();

    // A byte alone is dropped once the line has been quiet for its quiet
    // time, not kept to spoil the next request.
    ASSERT_TRUE(line.Write({0x00}));
    EXPECT_TRUE(log.WaitFor("SerialPort: ReceiveData() - Insufficient data received. Received byte count [1]", 5s))
        << log.Lines();
    ASSERT_TRUE(line.Write(RtuRead(4)));
    EXPECT_EQ(line.Read(11, 2000), RtuAnswer(4));

    const int gapsMs[] = {100, 990, 150, 400, 120, 250, 600, 180, 300, 100};
    const struct {
        const char* what;
        Bytes bytes;
    } before[] = {
        {"a noise byte", {0x00}},
        {"another slave's reply", {0x02, 0x03, 0x04, 0x00, 0x01, 0x00, 0x02, 0x19, 0x32}},
    };
    for (const auto& b : before) {
        SCOPED_TRACE(b.what);
        rest();
        ASSERT_TRUE(line.Write(b.bytes));
        std::this_thread::sleep_for(100ms);
        int answered = 0;
        for (int i = 0; i < 10; ++i) {
            // The master's own pace: the next request goes at its time,
            // answered or not (waiting at least 300 ms for the reply).
            const auto sent = std::chrono::steady_clock::now();
            const unsigned char unit = static_cast<unsigned char>(1 + i % 6);
            ASSERT_TRUE(line.Write(RtuRead(unit)));
            if (line.Read(11, std::max(gapsMs[i], 300)) == RtuAnswer(unit))
                ++answered;
            std::this_thread::sleep_until(sent + std::chrono::milliseconds(gapsMs[i]));
        }
        EXPECT_EQ(answered, 10);
    }

    Bytes badCrc = RtuRead(3);
    badCrc.back() ^= 0xFF;
    Bytes lostByte = RtuRead(3);
    lostByte.erase(lostByte.begin() + 4);
    const struct {
        const char* what;
        Bytes first;
        int pauseMs;
        unsigned char unit;
    } bad[] = {
        {"a bad CRC right before", badCrc, 0, 4},
        {"a bad CRC, then a pause", badCrc, 100, 5},
        {"a request that lost a byte right before", lostByte, 0, 6},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.what);
        rest();
        if (c.pauseMs > 0) {
            ASSERT_TRUE(line.Write(c.first));
            std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMs));
            ASSERT_TRUE(line.Write(RtuRead(c.unit)));
        } else {
            ASSERT_TRUE(line.Write(Concat({c.first, RtuRead(c.unit)})));
        }
        EXPECT_EQ(line.Read(11, 2000), RtuAnswer(c.unit));
    }

    // Garbage without a length rule, then 40 requests back to back: more
    // than the 300 bytes the server holds, and every one answered on the
    // same line.
    std::vector<Bytes> burst{Bytes(40, 0x07)};
    std::vector<Bytes> answers;
    for (int i = 0; i < 40; ++i) {
        burst.push_back(RtuRead(static_cast<unsigned char>(1 + i % 6)));
        answers.push_back(RtuAnswer(static_cast<unsigned char>(1 + i % 6)));
    }
    rest();
    ASSERT_TRUE(line.Write(Concat(burst)));
    EXPECT_EQ(line.Read(40 * 11, 5000), Concat(answers));
    ASSERT_TRUE(line.Write(RtuRead(2)));
    EXPECT_EQ(line.Read(11, 2000), RtuAnswer(2));
    EXPECT_TRUE(line.Read(1, 200).empty()) << "a reply nobody asked for";
    // The line was never closed under the master.
    const std::string lines = log.Lines();
    EXPECT_EQ(lines.find("exceeded"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("restarting the loop"), std::string::npos) << lines;
    EXPECT_TRUE(server.alive());
}

// One write of the master: its bytes, after a pause.
struct Piece {
    Bytes bytes;
    int gapUs;  // before the write
};

// The request cut after the given byte counts, the pieces gapMs apart.
std::vector<Piece> Split(const Bytes& request, std::vector<size_t> cuts, int gapMs)
{
    std::vector<Piece> pieces;
    size_t from = 0;
    cuts.push_back(request.size());
    for (size_t to : cuts) {
        pieces.push_back({Bytes(request.begin() + static_cast<long>(from), request.begin() + static_cast<long>(to)),
                          from == 0 ? 0 : gapMs * 1000});
        from = to;
    }
    return pieces;
}

// What a USB serial adapter hands over with its latency timer at 16 ms (the
// FTDI default): the request comes off a wire of the given baud rate (10
// bits a character), starting phaseUs into a tick, and each tick hands over
// the bytes that have arrived since the one before.
std::vector<Piece> AtTicks(const Bytes& request, int baud, long phaseUs)
{
    constexpr long kTickUs = 16000;
    const double charUs = 10e6 / baud;
    std::vector<Piece> pieces;
    long lastTick = -1;
    for (size_t k = 0; k < request.size(); ++k) {
        const long tick = static_cast<long>((static_cast<double>(phaseUs) + charUs * static_cast<double>(k + 1)) /
                                            static_cast<double>(kTickUs));
        if (tick != lastTick) {
            pieces.push_back({{}, lastTick < 0 ? 0 : static_cast<int>((tick - lastTick) * kTickUs)});
            lastTick = tick;
        }
        pieces.back().bytes.push_back(request[k]);
    }
    return pieces;
}

// An RTU line the server is tested on: a serial pty pair at a usual baud
// rate, or RTU over TCP (baud 0). On a pty the bytes move at once whatever
// the rate: the rate sets only the server's silent interval (3.5
// characters; 1.75 ms above 19200 baud).
struct RtuLineKind {
    const char* name;
    int baud;
};

class RtuLineTest : public MbsrvProgramTest, public ::testing::WithParamInterface<RtuLineKind> {
protected:
    void SetUp() override
    {
        MbsrvProgramTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (serial() && access("/dev", W_OK) != 0)
            GTEST_SKIP() << "/dev is not writable: no pty link for the serial line";
        redis_.start(kSourcePort);
        std::string path;
        if (serial()) {
            pty_ = std::make_unique<PtyPair>();
            path = WriteDriverFile("mbsrv_drv_9_" + pty_->nameA + "_" + std::to_string(GetParam().baud) +
                                       "_N_8_1_0_x_x_x_x.csv",
                                   RtuReadTags());
        } else {
            path = WriteDriverFile("mbsrv_drv_9_" + std::to_string(kModbusPort) + "_r_x_x_x_x_x_x_x_x.csv",
                                   RtuReadTags());
        }
        Push({Element(1, "70000"), Element(2, "77")}, "data9");
        log_ = std::make_unique<FifoLog>("mbsrv_drv_9");
        server_ = std::make_unique<Process>(std::vector<std::string>{MBSRV_PROGRAM, path});
    }
    bool serial() const { return GetParam().baud > 0; }
    // The master's end of the line, opened (serial) or connected (TCP).
    RtuLine Open()
    {
        if (serial()) {
            fd_ = pty_->OpenB();
            EXPECT_GE(fd_, 0);
            return RtuLine(fd_);
        }
        EXPECT_TRUE(client_.Connect(kModbusPort, 10000)) << server_->log();
        return RtuLine(client_.fd());
    }
    // Open, once the server answers a request (earlier tries' late replies
    // read and dropped).
    RtuLine OpenServing()
    {
        RtuLine line = Open();
        EXPECT_TRUE(WaitFor([&] { return line.Write(RtuRead(1)) && line.Read(11, 500) == RtuAnswer(1); }, 20s, 10ms))
            << server_->log() << log_->Lines();
        line.Read(4096, 1200);
        return line;
    }
    // Lets go of the master's end: an independent master takes the line.
    void Close()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
        client_.Close();
    }
    void TearDown() override { Close(); }
    // The tick pieces' wire: the line's own, 9600 baud behind a device server.
    int wireBaud() const { return serial() ? GetParam().baud : 9600; }

    std::unique_ptr<PtyPair> pty_;
    std::unique_ptr<FifoLog> log_;
    std::unique_ptr<Process> server_;
    RawClient client_;
    int fd_ = -1;
};

// A master that writes each request in pieces, as the host sees a line
// through a USB serial adapter, a UART FIFO, a serial device server or a
// TCP master that writes a frame in two sends: every request is answered
// with exactly its reply, at every rate. Then, on the same server, the
// stray-byte cases of PollThroughWhatTheLineCarries, and a master that
// stops half way through a request.
TEST_P(RtuLineTest, RequestsInPiecesAndWhatTheLineCarriesAreAnswered)
{
    RtuLine line = OpenServing();
    ASSERT_FALSE(HasFailure());

    const int baud = wireBaud();
    const struct {
        const char* what;
        int requests;
        std::function<std::vector<Piece>(const Bytes& request, int i)> pieces;
    } cases[] = {
        {"4 + 4 bytes, 2 ms apart", 20, [](const Bytes& r, int) { return Split(r, {4}, 2); }},
        {"4 + 4 bytes, 5 ms apart", 20, [](const Bytes& r, int) { return Split(r, {4}, 5); }},
        {"4 + 4 bytes, 16 ms apart", 20, [](const Bytes& r, int) { return Split(r, {4}, 16); }},
        {"2 + 6 bytes, 30 ms apart", 20, [](const Bytes& r, int) { return Split(r, {2}, 30); }},
        {"4 + 4 bytes, 50 ms apart", 20, [](const Bytes& r, int) { return Split(r, {4}, 50); }},
        {"7 + 1 bytes, 50 ms apart", 20, [](const Bytes& r, int) { return Split(r, {7}, 50); }},
        {"a byte at a time, 16 ms apart", 10,
         [](const Bytes& r, int) { return Split(r, {1, 2, 3, 4, 5, 6, 7}, 16); }},
        {"bytes handed over at 16 ms ticks (a USB serial adapter's latency timer)", 40,
         [baud](const Bytes& r, int i) { return AtTicks(r, baud, i * 16000L / 40); }},
        // Within the quiet time that drops held bytes: the request behind
        // them is still found.
        {"a noise byte 10 ms before each request", 20,
         [](const Bytes& r, int) { return std::vector<Piece>{{{0x00}, 0}, {r, 10000}}; }},
        {"half of the request, then all of it 30 ms later (a quick retry)", 20,
         [](const Bytes& r, int) { return std::vector<Piece>{{Bytes(r.begin(), r.begin() + 4), 0}, {r, 30000}}; }},
    };
    // Units 16 and 15 read as the function codes of a write request when a
    // byte comes before them.
    const unsigned char units[] = {1, 16, 2, 15, 3, 4, 5, 6};
    std::string summary;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int answered = 0;
        for (int i = 0; i < c.requests; ++i) {
            const unsigned char unit = units[i % 8];
            for (const Piece& p : c.pieces(RtuRead(unit), i)) {
                std::this_thread::sleep_for(std::chrono::microseconds(p.gapUs));
                ASSERT_TRUE(line.Write(p.bytes));
            }
            if (line.Read(11, 600) == RtuAnswer(unit))
                ++answered;
            else
                line.Read(4096, 300);  // a late reply is not the next request's
        }
        EXPECT_EQ(answered, c.requests);
        EXPECT_TRUE(line.Read(1, 200).empty()) << "a reply nobody asked for";
        summary += std::string("  ") + c.what + ": " + std::to_string(answered) + "/" +
                   std::to_string(c.requests) + "\n";
    }
    std::printf("requests in pieces on %s:\n%s", GetParam().name, summary.c_str());

    PollThroughWhatTheLineCarries(line, *server_, *log_);

    // Half a request, then nothing for a second: the server drops it once
    // the line has been quiet, keeps taking its source list meanwhile (the
    // value pushed during the silence is served), and answers the next
    // request on the same line.
    line.Read(4096, 1200);
    const Bytes request = RtuRead(2);
    ASSERT_TRUE(line.Write(Bytes(request.begin(), request.begin() + 4)));
    Push({Element(2, "78")}, "data9");
    EXPECT_TRUE(log_->WaitFor("Received byte count [4] of [8]", 5s)) << log_->Lines();
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(line.Write(request));
    EXPECT_EQ(line.Read(11, 2000), RtuAnswer(2, 78));
    EXPECT_TRUE(line.Read(1, 200).empty()) << "a reply nobody asked for";
    const std::string lines = log_->Lines();
    EXPECT_EQ(lines.find("restarting the loop"), std::string::npos) << lines;
    EXPECT_TRUE(server_->alive());
}

// Independent masters on the same lines: Debian's mbpoll (libmodbus), a run
// at a time, each opening the line (over TCP through a socat pty linked to
// the server's port), and pymodbus without retries; every read answered.
TEST_P(RtuLineTest, IndependentMastersGetEveryAnswer)
{
    const std::map<int, long> want{{1000, 1}, {1001, 4464}, {1002, 77}};
    auto mbpoll = [&](const std::string& type, std::string* out) {
        if (serial())
            return MbpollReadRtu("/dev/" + pty_->nameB, type, 1000, type == "4" ? 3 : 1, out, GetParam().baud);
        PtyTcpLink link(kModbusPort);
        return MbpollReadRtu("/dev/" + link.name, type, 1000, type == "4" ? 3 : 1, out);
    };
    if (!serial() && access("/dev", W_OK) != 0)
        GTEST_SKIP() << "/dev is not writable: no pty link for mbpoll";
    OpenServing();
    Close();
    ASSERT_FALSE(HasFailure());
    std::string out;
    ASSERT_TRUE(WaitFor([&] { return mbpoll("4", &out) == want; }, 20s, 200ms)) << out << server_->log();
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE(run);
        EXPECT_EQ(mbpoll(run % 2 ? "4" : "4:int", &out),
                  run % 2 ? want : (std::map<int, long>{{1000, 70000}})) << out;
    }

    std::vector<std::string> argv{"/usr/bin/python3", RTU_MASTER_SCRIPT, "--units", "1,16,2,15,3",
                                  "--start", "1000", "--count", "3", "--reads", "40"};
    if (serial()) {
        for (const std::string& a : {std::string("--serial"), "/dev/" + pty_->nameB, std::string("--baud"),
                                     std::to_string(GetParam().baud)})
            argv.push_back(a);
    } else {
        argv.push_back("--tcp");
        argv.push_back(std::to_string(kModbusPort));
    }
    Process master(argv);
    ASSERT_TRUE(master.wait(60s).has_value()) << master.log();
    std::istringstream lines(master.log());
    std::string line;
    int answered = 0, reads = 0;
    const int units[] = {1, 16, 2, 15, 3};
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] < '0' || line[0] > '9')
            continue;
        EXPECT_EQ(line, std::to_string(units[reads % 5]) + ": 1 4464 77") << master.log();
        answered += line.find("error") == std::string::npos;
        ++reads;
    }
    EXPECT_EQ(reads, 40) << master.log();
    EXPECT_EQ(answered, 40) << master.log();
    EXPECT_TRUE(server_->alive());
}

INSTANTIATE_TEST_SUITE_P(Lines, RtuLineTest,
                         ::testing::Values(RtuLineKind{"serial9600", 9600}, RtuLineKind{"serial19200", 19200},
                                           RtuLineKind{"serial115200", 115200}, RtuLineKind{"rtuOverTcp", 0}),
                         [](const ::testing::TestParamInfo<RtuLineKind>& p) { return std::string(p.param.name); });

TEST_F(MbsrvProgramTest, SimulatedServerStepsItsRegisters)
{
    SimTagSpec up;
    up.tid = 1;
    up.reg = 0;
    up.poll = "100";
    up.simMin = "0";
    up.simMax = "60000";
    up.simStep = "1";
    SimTagSpec fixed;
    fixed.tid = 2;
    fixed.reg = 5;
    fixed.fc = 4;
    fixed.size = 32;
    fixed.isSigned = 1;
    fixed.simMin = "-5";
    fixed.simMax = "5";
    std::string path = WriteDriverFile(PerDriverFileName("mbsrvs", "8", kModbusPort),
                                       SimTagLine(up) + "\n" + SimTagLine(fixed) + "\n");
    Process server({MBSRV_PROGRAM, path});
    Master m(kModbusPort);
    ASSERT_TRUE(m.Connect()) << server.log();
    std::vector<uint16_t> first;
    ASSERT_TRUE(WaitFor([&] { return !(first = m.Registers(3, 0, 1)).empty(); }, 5s));
    std::vector<uint16_t> later;
    EXPECT_TRUE(WaitFor([&] { later = m.Registers(3, 0, 1); return !later.empty() && later[0] >= first[0] + 3; }, 5s))
        << first[0];
    EXPECT_EQ(m.Registers(4, 5, 2), (std::vector<uint16_t>{0xFFFF, 0xFFFB}));
}

TEST_F(MbsrvProgramTest, StartUpFailures)
{
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool removeFormats;
        int status;
        const char* log;
    } cases[] = {
        {"no argument", {}, false, 0, "Please provide config file"},
        {"two arguments", {"a", "b"}, false, 0, "Please provide config file"},
        {"neither file nor cfg pair", {"/nowhere/x"}, false, 0, "FATAL: Driver config file [/nowhere/x.cfg] is missing"},
        {"data format table missing", {"FILE"}, true, 255, ""},
    };
    std::string file = WriteDriverFile(PerDriverFileName("mbsrv", "9", kModbusPort), "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.removeFormats)
            RemoveTree(Home() + "/gw-qelo/cfg/protcfg/templates");
        std::vector<std::string> argv{MBSRV_PROGRAM};
        for (const std::string& a : c.args)
            argv.push_back(a == "FILE" ? file : a);
        Process p(argv);
        auto st = p.wait(10s);
        ASSERT_TRUE(st.has_value());
        EXPECT_EQ(*st, c.status);
        EXPECT_NE(p.log().find(c.log), std::string::npos) << p.log();
    }
}

// mbpoll-qelo polls mbsrv-qelo through one TLS-PSK broker: the values fed
// into data<topic base> come back as tag records in thedata.
TEST_F(MbsrvProgramTest, ModbusOverMqttEndToEnd)
{
    PskIdentity serverId{"AABBCCDDEEFF_gw_mbsrv_plant7", RandomPskKey()};
    PskIdentity clientId{"AABBCCDDEEFF_gw_mbpoll_plant7", RandomPskKey()};
    MosquittoServer broker({serverId, clientId});
    broker.start();
    redis_.start(kSourcePort);
    RedisServer data;
    data.start(19737);

    auto cfg = [&](const std::string& role, const PskIdentity& id) {
        return role + "\nplant7\n127.0.0.1\n" + std::to_string(broker.port()) + "\n" + id.identity + "\n" + id.key +
               "\nx\n";
    };
    SimTagSpec a;
    a.tid = 1, a.reg = 1000, a.size = 32;
    SimTagSpec b;
    b.tid = 2, b.reg = 20, b.fc = 4, b.isSigned = 1;
    std::string tags = SimTagLine(a) + "\n" + SimTagLine(b) + "\n";
    Write(Home() + "/srv/plant7.cfg", cfg("mqtt_server", serverId));
    Write(Home() + "/srv/plant7.csv", tags);
    Write(Home() + "/cli/plant7.cfg", cfg("mqtt_client", clientId));
    Write(Home() + "/cli/plant7.csv", tags);

    Push({Element(1, "70000"), Element(2, "-5")}, "dataplant7");
    Process server({MBSRV_PROGRAM, Home() + "/srv/plant7"});
    // The server takes its values before the client starts asking.
    ASSERT_TRUE(WaitFor([&] { return redis_.CommandInt({"LLEN", "dataplant7"}) == 0; }, 10s)) << server.log();
    Process client({MBPOLL_PROGRAM, Home() + "/cli/plant7"});

    std::map<std::string, std::string> vals;
    bool ok = WaitFor(
        [&] {
            for (const std::string& r : data.CommandArray({"LRANGE", "thedata", "0", "-1"})) {
                nlohmann::json j = nlohmann::json::parse(r, nullptr, false);
                if (j.is_object() && j.value("tid", "") != "")
                    vals[j.value("tid", "")] = j.value("val", "");
            }
            return vals["1"] == "70000" && vals["2"] == "-5";
        },
        20s, 200ms);
    EXPECT_TRUE(ok) << "server: " << server.log() << "\nclient: " << client.log() << "\nbroker: " << broker.log();
    EXPECT_TRUE(server.alive());
}

}  // namespace
