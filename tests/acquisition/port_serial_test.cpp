// SerialPort on a socat pty pair linked under /dev: a test thread or the
// libmodbus slave is the far end.

#include "SerialPort.h"
#include "port_testutil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <termios.h>
#include <thread>
#include <sys/ioctl.h>

using namespace porttest;
using namespace std::chrono;

namespace {

// A read of `count` holding registers of unit 1 from address 0 in TCP form.
Bytes ReadRequest(uint16_t tsn, uint8_t unit, uint8_t fc, uint16_t start, uint16_t count)
{
    // The length field is fixed at 6, counting unit, function and the four bytes of start and
    // count. For example, ReadRequest(1, 1, 3, 0, 120) gives 00 01 00 00 00 06 01 03 00 00 00 78.
    return Bytes{static_cast<unsigned char>(tsn >> 8), static_cast<unsigned char>(tsn & 0xFF), 0, 0, 0, 6,
                 unit, fc, static_cast<unsigned char>(start >> 8), static_cast<unsigned char>(start & 0xFF),
                 static_cast<unsigned char>(count >> 8), static_cast<unsigned char>(count & 0xFF)};
}

// Each test gets a new pty pair. The port opens end A, and the test holds end B as `far`, reading
// requests from it and writing replies to it.
class SerialFixture : public testing::Test {
protected:
    void SetUp() override
    {
        pty = std::make_unique<PtyPair>();
        // The parameters after the device name are baud, parity, data bits, stop bits and RTS/CTS.
        // Here that is 9600 baud, no parity, 8 data bits, 1 stop bit and no hardware flow control,
        // as the SettingsApplied table reads them.
        ASSERT_TRUE(port.Init(pty->nameA + "_9600_N_8_1_0_x_x_x_x", "mbpoll"));
        ASSERT_TRUE(port.Connect());
        far = pty->OpenB();
        ASSERT_GE(far, 0);
    }
    void TearDown() override
    {
        // The peer thread is joined before `far` is closed, so it never writes to a closed
        // descriptor. A still-joinable std::thread being destroyed would also end the process.
        if (peer.joinable())
            peer.join();
        if (far >= 0)
            close(far);
        port.Disconnect();
    }

    // Runs the far end: takes the request, then writes the chunks with pauses.
    void Answer(Bytes expectRequest, std::vector<Bytes> chunks, int gapMs)
    {
        // The arguments are captured by value because the thread outlives this call.
        // receivedRequest is written on the peer thread and may only be read after peer.join().
        // Answer must not be called again before that join, because assigning to a joinable thread
        // terminates.
        peer = std::thread([this, expectRequest, chunks, gapMs] {
            // The reply is written only after the whole request has arrived. Input already waiting
            // before a request is dropped by the port (see StaleInputIsDroppedBeforeRequest), so
            // an early reply would be lost.
            receivedRequest = ReadExactly(far, expectRequest.size(), 3000);
            for (size_t i = 0; i < chunks.size(); ++i) {
                if (i > 0)
                    std::this_thread::sleep_for(milliseconds(gapMs));
                // The write result is ignored, and a short write is not retried.
                ssize_t w = write(far, chunks[i].data(), chunks[i].size());
                (void)w;
            }
        });
    }

    std::unique_ptr<PtyPair> pty;
    SerialPort port;
    int far = -1;
    std::thread peer;
    Bytes receivedRequest;
};

TEST_F(SerialFixture, ReplyInThreeChunksIsGathered)
{
    // 120 registers: 245 bytes of RTU, ~255 ms on a real 9600 baud line.
    for (int gapMs : {50, 200}) {
        // This is an RTU reply from unit 1 to function 3, with a byte count of 240 for 120
        // registers. Register i is the pair (i >> 8, low byte of i * 7).
        Bytes rtu{0x01, 0x03, 240};
        for (int i = 0; i < 120; ++i) {
            rtu.push_back(static_cast<unsigned char>(i >> 8));
            rtu.push_back(static_cast<unsigned char>(i * 7));
        }
        rtu = WithCRC(rtu);
        // The cuts at offsets 2 and 100 give chunks of 2, 98 and 145 bytes. The first chunk ends
        // before the byte count, so the port cannot know the frame length until the second chunk
        // arrives.
        std::vector<Bytes> chunks{Bytes(rtu.begin(), rtu.begin() + 2), Bytes(rtu.begin() + 2, rtu.begin() + 100),
                                  Bytes(rtu.begin() + 100, rtu.end())};
        // This is the RTU form the port should put on the line: the TCP header is removed and a
        // CRC is added. The count is 0x78, which is 120.
        Bytes expectReq = WithCRC(Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x78});
        Answer(expectReq, chunks, gapMs);

        unsigned char buf[MODBUS_FRAME_BUFFER_SIZE] = {};
        Bytes req = ReadRequest(1, 1, 3, 0, 120);
        memcpy(buf, req.data(), req.size());
        // The reply wait is 2 s. With a 200 ms gap the reply takes about 400 ms, so it is well
        // within that bound.
        int n = port.SendAndReceiveData(2, buf, static_cast<int>(req.size()));
        peer.join();
        EXPECT_EQ(receivedRequest, expectReq) << "gap " << gapMs;
        // 249 = 245 RTU bytes, minus 2 CRC bytes, plus a 6-byte TCP header.
        ASSERT_EQ(n, 249) << "gap " << gapMs;
        // The reply header comes back as six zero bytes, not as the request's transaction id 1,
        // followed by the RTU frame without its CRC.
        Bytes want(6, 0);
        want.insert(want.end(), rtu.begin(), rtu.end() - 2);
        EXPECT_EQ(Bytes(buf, buf + n), want) << "gap " << gapMs;
    }
}

TEST_F(SerialFixture, DeviceAnswers)
{
    struct Case {
        const char* name;
        Bytes reply;  // RTU as the far end sends it; empty: no answer
        int want;     // SendAndReceiveData result
        const char* tcp;
    } cases[] = {
        {"exception frame", WithCRC(Hex("01 83 02")), 9, "00 00 00 00 00 00 01 83 02"},
        {"two registers", WithCRC(Hex("01 03 04 00 0A 00 14")), 13, "00 00 00 00 00 00 01 03 04 00 0A 00 14"},
        {"wrong CRC", Hex("01 03 04 00 0A 00 14 00 00"), -1, nullptr},
        {"no answer", Bytes{}, 0, nullptr},
    };
    for (const auto& c : cases) {
        Bytes expectReq = WithCRC(Hex("01 03 00 00 00 02"));
        std::vector<Bytes> chunks;
        if (!c.reply.empty())
            chunks.push_back(c.reply);
        // With an empty chunk list, the far end only reads the request and never answers.
        Answer(expectReq, chunks, 0);
        unsigned char buf[MODBUS_FRAME_BUFFER_SIZE] = {};
        Bytes req = Hex("00 01 00 00 00 06 01 03 00 00 00 02");
        memcpy(buf, req.data(), req.size());
        LogCapture cap;
        auto t0 = steady_clock::now();
        // This uses a 1 s reply wait. In the no-answer case it returns 0 after about 1 s, below
        // the 1500 ms bound checked below.
        int n = port.SendAndReceiveData(1, buf, static_cast<int>(req.size()));
        auto ms = duration_cast<milliseconds>(steady_clock::now() - t0).count();
        std::string log = cap.Take();
        peer.join();
        EXPECT_EQ(receivedRequest, expectReq) << c.name;
        // The exception reply gives 9 (6 header bytes plus 01 83 02), and two registers give 13 (6
        // plus 7). A bad CRC gives -1, and silence gives 0.
        EXPECT_EQ(n, c.want) << c.name;
        if (c.tcp) {
            EXPECT_EQ(ToHex(buf, n), c.tcp) << c.name;
        }
        if (c.reply.empty()) {
            EXPECT_LT(ms, 1500) << c.name;
            // Only a TCP client reports the time-out.
            EXPECT_EQ(log.find("TIMED-OUT"), std::string::npos) << log;
        }
    }
}

// A reply cut short: refused as insufficient data, naming only the counts
// that are known (no expected count when the reply is too short to tell).
TEST_F(SerialFixture, ShortReplyIsInsufficientData)
{
    struct Case {
        Bytes reply;
        const char* line;
    } cases[] = {
        {Hex("01 03"), "Insufficient data received. Received byte count [2]\n"},
        {Hex("01 03 04 00"), "Insufficient data received. Received byte count [4] of [9]\n"},
    };
    for (const auto& c : cases) {
        Answer(WithCRC(Hex("01 03 00 00 00 02")), {c.reply}, 0);
        unsigned char buf[MODBUS_FRAME_BUFFER_SIZE] = {};
        Bytes req = Hex("00 01 00 00 00 06 01 03 00 00 00 02");
        memcpy(buf, req.data(), req.size());
        LogCapture cap;
        // "01 03" carries no byte count, so only the 2 bytes received can be named. In "01 03 04
        // 00" the count 4 fixes the frame at 3 + 4 + 2 CRC = 9 bytes, hence "[4] of [9]".
        int n = port.SendAndReceiveData(1, buf, static_cast<int>(req.size()));
        std::string log = cap.Take();
        peer.join();
        EXPECT_EQ(n, -1) << c.line;
        EXPECT_NE(log.find(std::string("SerialPort: ReceiveData() - ") + c.line), std::string::npos) << log;
        // An expected count that is unknown must not be printed as zero.
        EXPECT_EQ(log.find("of [0]"), std::string::npos) << log;
    }
}

TEST_F(SerialFixture, StaleInputIsDroppedBeforeRequest)
{
    // A late answer to an earlier request is already waiting in the line.
    Bytes stale = WithCRC(Hex("01 03 02 DE AD"));
    // The stale answer is written before any request is sent.
    ASSERT_EQ(write(far, stale.data(), stale.size()), static_cast<ssize_t>(stale.size()));
    // This polls every 5 ms, for up to 2 s, until exactly the stale bytes are queued on the port's
    // descriptor. That way they are surely in the line before SendAndReceiveData starts.
    ASSERT_TRUE(qelotest::WaitFor(
        [&] {
            int q = 0;
            return ioctl(port.m_nSocketFd, FIONREAD, &q) == 0 && q == static_cast<int>(stale.size());
        },
        seconds(2), milliseconds(5)));
    Bytes expectReq = WithCRC(Hex("01 03 00 00 00 01"));
    Answer(expectReq, {WithCRC(Hex("01 03 02 00 2A"))}, 0);
    unsigned char buf[MODBUS_FRAME_BUFFER_SIZE] = {};
    Bytes req = Hex("00 02 00 00 00 06 01 03 00 00 00 01");
    memcpy(buf, req.data(), req.size());
    int n = port.SendAndReceiveData(1, buf, static_cast<int>(req.size()));
    ASSERT_EQ(n, 11);
    // The value must be the new 00 2A, not the stale DE AD.
    EXPECT_EQ(ToHex(buf, n), "00 00 00 00 00 00 01 03 02 00 2A");
}

TEST(SerialLine, SettingsApplied)
{
    PtyPair pty;
    // parity, odd and size are checked on the settings built by FillLineSettings. speed, twoStop
    // and rtscts are checked on the opened device.
    struct Case {
        const char* params;
        bool ok;
        speed_t speed;
        bool parity;
        bool odd;
        tcflag_t size;
        bool twoStop;
        bool rtscts;
        const char* log;
    } cases[] = {
        {"_9600_N_8_1_0", true, B9600, false, false, CS8, false, false, nullptr},
        {"_1800_n_8_1_0", true, B1800, false, false, CS8, false, false, nullptr},
        {"_1200_O_7_2_1", true, B1200, true, true, CS7, true, true, nullptr},
        {"_230400_E_8_1_0", true, B230400, true, false, CS8, false, false, nullptr},
        {"_19200_x_8_x_0", true, B19200, true, false, CS8, true, false, nullptr},
        {"_12345_N_8_1_0", false, 0, false, false, 0, false, false,
         "Unsupported Serial Port Baudrate [12345]. Valid [230400,115200,57600,38400,19200,9600,4800,2400,600,300]"},
        {"_9600_N_9_1_0", false, 0, false, false, 0, false, false,
         "Unsupported Serial Port Databits [9]. Valid 8 and 7"},
    };
    // A new SerialPort is made for each case. Init accepts unsupported values too; they are only
    // refused by FillLineSettings and Connect.
    for (const auto& c : cases) {
        SerialPort p;
        ASSERT_TRUE(p.Init(pty.nameA + c.params, "mbpoll"));

        // What the settings ask for (a pty forces 8 bits without parity, so
        // those two are checked here rather than on the device).
        struct termios want;
        // Every byte starts as 0xFF. A flag that the code leaves untouched therefore reads as set,
        // so a clear PARENB or OPOST proves it was cleared.
        memset(&want, 0xFF, sizeof(want));
        {
            LogCapture cap;
            ASSERT_EQ(p.FillLineSettings(want), c.ok) << c.params;
            if (!c.ok) {
                EXPECT_NE(cap.Take().find(c.log), std::string::npos);
            }
        }

        LogCapture cap;
        bool ok = p.Connect();
        std::string log = cap.Take();
        // Connect refuses the same settings, and leaves the descriptor at -1.
        ASSERT_EQ(ok, c.ok) << c.params << log;
        if (!c.ok) {
            EXPECT_EQ(p.m_nSocketFd, -1) << c.params;
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
            continue;
        }
        EXPECT_EQ((want.c_cflag & PARENB) != 0, c.parity) << c.params;
        if (c.parity) {
            EXPECT_EQ((want.c_cflag & PARODD) != 0, c.odd) << c.params;
        }
        EXPECT_EQ(want.c_cflag & CSIZE, c.size) << c.params;
        // Both must be set: the receiver is enabled and the modem control lines are ignored.
        EXPECT_EQ(want.c_cflag & (CREAD | CLOCAL), tcflag_t(CREAD | CLOCAL)) << c.params;
        // OPOST is cleared so that frame bytes go out without output processing.
        EXPECT_EQ(want.c_oflag & OPOST, 0u) << c.params;

        // What the device got.
        struct termios t;
        ASSERT_EQ(tcgetattr(p.m_nSocketFd, &t), 0);
        EXPECT_EQ(cfgetispeed(&t), c.speed) << c.params;
        EXPECT_EQ(cfgetospeed(&t), c.speed) << c.params;
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStop) << c.params;
        EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.rtscts) << c.params;
        // Raw mode is expected: no line editing, echo or signal characters, any of which would
        // alter binary frames.
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u) << c.params;
        // No software flow control, CR-to-NL translation or eighth-bit stripping is allowed on
        // input.
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP), 0u) << c.params;
        // VTIME counts tenths of a second, so the expected read settings are 20 bytes and 2.5 s.
        EXPECT_EQ(t.c_cc[VMIN], 20);
        EXPECT_EQ(t.c_cc[VTIME], 25);
        p.Disconnect();
        EXPECT_FALSE(p.IsConnected());
    }
    // The name is given without /dev; the log shows that the port prefixes /dev/.
    SerialPort missing;
    ASSERT_TRUE(missing.Init("ttyqtnonexistent_9600_N_8_1_0", "mbpoll"));
    LogCapture cap;
    EXPECT_FALSE(missing.Connect());
    EXPECT_NE(cap.Take().find("Unable to open serial port [/dev/ttyqtnonexistent]"), std::string::npos);
}

// A pty whose master this test holds, linked under /dev: closing the master
// hangs the line up under the port, as a pulled USB adapter does.
class HangUpLine {
public:
    HangUpLine()
    {
        // O_NOCTTY keeps the pty from becoming the test's controlling terminal. grantpt and
        // unlockpt must succeed before the slave side can be opened.
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            throw std::runtime_error("no pty");
        struct termios t;
        if (tcgetattr(master, &t) == 0) {
            // The master is set raw so that request and reply bytes pass unchanged.
            cfmakeraw(&t);
            tcsetattr(master, TCSANOW, &t);
        }
        // The process id keeps parallel test runs apart. A leftover link is removed first because
        // symlink fails when the path exists.
        name = "ttyqthup" + std::to_string(getpid());
        unlink(("/dev/" + name).c_str());
        if (symlink(ptsname(master), ("/dev/" + name).c_str()) != 0)
            throw std::runtime_error("no pty link");
    }
    // The far thread may already have closed the master and set it to -1; it is closed here only
    // otherwise.
    ~HangUpLine()
    {
        if (master >= 0)
            close(master);
        unlink(("/dev/" + name).c_str());
    }
    int master = -1;
    std::string name;
};

// This counts only the calling thread's CPU time. Time spent blocked or sleeping does not count,
// so a high figure shows busy waiting.
double ThreadCpuSeconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A line that hangs up while a reply is awaited fails the exchange at once
// (read() gives 0 for ever and the line polls readable: no spinning until
// the time-out, or past it), with or without part of the reply received.
TEST(SerialLine, HangUpDuringReplyWaitFailsTheExchange)
{
    struct Case {
        const char* name;
        Bytes partial;  // sent by the far end before it hangs up
    } cases[] = {
        {"nothing received", Bytes{}},
        {"part of the reply received", Hex("01 03 04 00")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new line is made for each case, because the previous one was hung up.
        HangUpLine line;
        SerialPort p;
        ASSERT_TRUE(p.Init(line.name + "_9600_N_8_1_0", "mbpoll"));
        ASSERT_TRUE(p.Connect());
        Bytes partial = c.partial;
        // The far end reads the 8-byte RTU request (6 bytes plus CRC), optionally sends 4 of the 9
        // reply bytes, and waits 150 ms so the port takes them first. It then closes the master.
        std::thread far([&line, partial] {
            ReadExactly(line.master, 8, 3000);
            if (!partial.empty()) {
                ssize_t w = write(line.master, partial.data(), partial.size());
                (void)w;
                std::this_thread::sleep_for(milliseconds(150));
            }
            close(line.master);
            // Setting master to -1 stops the destructor from closing it a second time.
            line.master = -1;
        });
        unsigned char buf[MODBUS_FRAME_BUFFER_SIZE] = {};
        Bytes req = Hex("00 01 00 00 00 06 01 03 00 00 00 02");
        memcpy(buf, req.data(), req.size());
        LogCapture cap;
        auto t0 = steady_clock::now();
        double cpu0 = ThreadCpuSeconds();
        // The reply wait is 5 s, so ending under 2 s shows that the hang-up, not the time-out,
        // ended the exchange.
        int n = p.SendAndReceiveData(5, buf, static_cast<int>(req.size()));
        double cpu = ThreadCpuSeconds() - cpu0;
        auto ms = duration_cast<milliseconds>(steady_clock::now() - t0).count();
        std::string log = cap.Take();
        far.join();
        EXPECT_EQ(n, -1) << "a hang-up is a failed exchange, not a time-out";
        EXPECT_LT(ms, 2000) << "ends at the hang-up, not at the 5 s time-out";
        EXPECT_LT(cpu, 0.3) << "waiting must not spin";
        EXPECT_NE(log.find("hung up"), std::string::npos) << log;
        p.Disconnect();
        // The hung-up line is gone: the next connect fails and the driver
        // retries at its connect pace.
        LogCapture cap2;
        // The hung-up line cannot be opened again.
        EXPECT_FALSE(p.Connect());
    }
}

// libmodbus, which nobody here wrote, as the RTU slave on the far end.
TEST(SerialLine, IndependentRtuSlave)
{
    PtyPair pty;
    // The slave serves unit 1 on end B for as long as `slave` lives, which is until the end of the
    // test.
    auto slave = StartSlave({"rtu", "/dev/" + pty.nameB, "1"});
    SerialPort p;
    ASSERT_TRUE(p.Init(pty.nameA + "_9600_N_8_1_0", "mbpoll"));
    ASSERT_TRUE(p.Connect());

    struct Case {
        uint8_t unit;
        uint8_t fc;
        uint16_t start;
        uint16_t count;
        int want;  // reply length in TCP form; 0: no answer
    } cases[] = {
        {1, 3, 5, 10, 9 + 20},
        {1, 3, 0, 120, 9 + 240},
        {1, 4, 100, 2, 9 + 4},
        {1, 1, 0, 10, 9 + 2},
        {1, 3, 299, 2, 9},  // beyond the map: exception 2
        {2, 3, 0, 1, 0},    // another unit: the slave stays silent
    };
    for (const auto& c : cases) {
        unsigned char buf[MODBUS_FRAME_BUFFER_SIZE] = {};
        Bytes req = ReadRequest(7, c.unit, c.fc, c.start, c.count);
        memcpy(buf, req.data(), req.size());
        // The 1 s wait is what ends the unit 2 case with 0.
        int n = p.SendAndReceiveData(1, buf, static_cast<int>(req.size()));
        // The TCP form is a 6-byte header plus unit, function, byte count and data. So 10
        // registers give 9 + 20, and 10 coils give 9 + 2, because 10 bits round up to 2 bytes.
        ASSERT_EQ(n, c.want) << "fc " << int(c.fc) << " start " << c.start;
        if (n == 0)
            continue;
        EXPECT_EQ(buf[6], c.unit);
        // A 9-byte reply is an exception: the function code has 0x80 set, followed by code 2.
        if (c.want == 9) {
            EXPECT_EQ(buf[7], c.fc | 0x80);
            EXPECT_EQ(buf[8], 2);
            continue;
        }
        EXPECT_EQ(buf[7], c.fc);
        EXPECT_EQ(buf[8], n - 9);
        // The slave's map holds 1000 plus the address in holding registers and 2000 plus the
        // address in input registers. For example, start 5 gives 1005 first.
        for (int i = 0; c.fc >= 3 && i < c.count; ++i) {
            int v = (buf[9 + 2 * i] << 8) | buf[10 + 2 * i];
            EXPECT_EQ(v, (c.fc == 3 ? 1000 : 2000) + c.start + i);
        }
        if (c.fc == 1) {
            EXPECT_EQ(buf[9], 0xAA);  // coils 1,3,5,7 set
            // 0x02 in the second byte is coil 9.
            EXPECT_EQ(buf[10], 0x02);
        }
    }
}

}  // namespace
