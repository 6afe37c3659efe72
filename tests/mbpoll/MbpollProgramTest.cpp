// mbpoll-qelo as a real process in the sandbox, against an independent
// Modbus slave (pymodbus) over Modbus TCP, RTU over TCP and RTU on a pty,
// with records read back from a real redis-server on the fixed port.
#include "FifoLog.h"
#include "MosquittoServer.h"
#include "Process.h"
#include "PtyPair.h"
#include "RedisServer.h"
#include "Sandbox.h"
#include "SlowLink.h"
#include "TagLines.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include <fstream>
#include <map>
#include <thread>
#include <string>
#include <vector>

using namespace qelotest;

namespace {

// The driver reaches its data store on this port; the store test stops the server and puts a link
// on this port instead.
constexpr int kRedisPort = 19737;

std::string Home()
{
    return SandboxHome();
}

std::string FinalDir()
{
    // Driver files go here, and the full path is the driver's only argument.
    return Home() + "/gw-qelo/cfg/protcfg/final/";
}

// Writes the data format table that the driver needs at start. Tags use code 7 (32 bits, scaling
// 1) and code 12 (16 bits, scaling 0.1, signed). Removing this file is how the start-up test makes
// the driver exit.
void WriteDataFormats()
{
    MakeDirs(Home() + "/gw-qelo/cfg/protcfg/templates");
    WriteFile(Home() + "/gw-qelo/cfg/protcfg/templates/dataformats.cfg",
              "# code,scaling,size,start,signed,byteswap,regswap\n"
              "3,1,16,0,0,0,0\n"
              "7,1,32,0,0,0,0\n"
              "12,0.1,16,0,1,0,0\n");
}

// The slave's register patterns (see modbus_slave.py).
unsigned Hr(int unit, int i, int base)
{
    // Registers 50 and 51 hold the high and low halves of 0x12345678 + base, so at base 0 they
    // read 0x1234 and 0x5678. Every other register is unit * 100 + i + base cut to 16 bits; for
    // example, unit 200, register 5 at base 0 gives 20005.
    if (i == 50 || i == 51) {
        unsigned v = 0x12345678u + static_cast<unsigned>(base);
        return i == 50 ? v >> 16 : v & 0xFFFF;
    }
    return static_cast<unsigned>(unit * 100 + i + base) & 0xFFFF;
}
unsigned Ir(int unit, int i, int base)
{
    // For the units used here the high bit is set, so a signed read is negative: unit 2, register
    // 2 at base 0 gives 0x8016, which is -32746 as a signed 16-bit value.
    return static_cast<unsigned>(0x8000 + unit * 10 + i + base) & 0xFFFF;
}
int Coil(int unit, int i, int base)
{
    // Coil(2, 4, 0) is 1 because 6 is a multiple of 3, and Coil(2, 5, 0) is 0. The base shifts
    // which coils are set, so a slave with another base changes some of them.
    return (i + unit + base) % 3 == 0;
}
int Discrete(int unit, int i, int base)
{
    // Discrete(200, 1, 0) is 1 because 201 is odd.
    return (i + unit + base) % 2 == 1;
}

// A tag's name, value and format code as its record must show them.
struct Expected {
    std::string name;
    std::string val;
    std::string fmt;
};

// Poll defaults to "fastest"; two unit 200 tags use "500" and "once" instead.
TagSpec Spec(int slave, unsigned tid, const char* name, int reg, int fc, int size, std::string poll = "fastest")
{
    TagSpec s;
    s.slave = slave;
    s.tid = tid;
    s.name = name;
    s.reg = reg;
    s.fc = fc;
    s.size = size;
    s.poll = poll;
    return s;
}

// Tags over three units, and what each must report for a slave base.
std::vector<std::string> TagLines(const std::vector<int>& units)
{
    std::vector<TagSpec> specs;
    for (int u : units) {
        if (u == 1) {
            specs.push_back(Spec(1, 101, "u1_hr0", 0, 3, 16));
            TagSpec swapped = Spec(1, 102, "u1_hr1", 1, 3, 16);
            swapped.byteSwap = 1;
            specs.push_back(swapped);
            TagSpec wide = Spec(1, 103, "u1_hr50", 50, 3, 16);
            wide.fmt = 7;
            specs.push_back(wide);
        } else if (u == 2) {
            TagSpec scaled = Spec(2, 201, "u2_ir2", 2, 4, 16);
            scaled.fmt = 12;
            specs.push_back(scaled);
            specs.push_back(Spec(2, 202, "u2_co4", 4, 1, 1));
            specs.push_back(Spec(2, 203, "u2_co5", 5, 1, 1));
        } else if (u == 200) {
            specs.push_back(Spec(200, 2001, "u200_di1", 1, 2, 1));
            TagSpec swapped = Spec(200, 2002, "u200_hr5", 5, 3, 32, "500");
            swapped.regSwap = 1;
            specs.push_back(swapped);
            specs.push_back(Spec(200, 2003, "u200_hr7", 7, 3, 16, "once"));
        }
    }
    std::vector<std::string> lines;
    for (const TagSpec& s : specs)
        lines.push_back(TagLine(s));
    return lines;
}

std::map<std::string, Expected> ExpectedRecords(const std::vector<int>& units, int base)
{
    std::map<std::string, Expected> e;
    for (int u : units) {
        if (u == 1) {
            e["101"] = {"u1_hr0", std::to_string(Hr(1, 0, base)), "0"};
            unsigned v = Hr(1, 1, base);
            // The byte swap exchanges the two bytes of the register: Hr(1, 1, 0) = 101 = 0x0065
            // reads as 0x6500 = 25856.
            e["102"] = {"u1_hr1", std::to_string(((v & 0xFF) << 8) | (v >> 8)), "0"};
            // Format 7 joins registers 50 and 51 high half first: 0x12345678 = 305419896 at base
            // 0.
            e["103"] = {"u1_hr50", std::to_string((Hr(1, 50, base) << 16) | Hr(1, 51, base)), "7"};
        } else if (u == 2) {
            char buf[32];
            // The input register is cast to int16, scaled by 0.1 and printed with two decimals:
            // 0x8016 gives -3274.60 at base 0.
            snprintf(buf, sizeof(buf), "%.2f", static_cast<int16_t>(Ir(2, 2, base)) * 0.1);
            e["201"] = {"u2_ir2", buf, "12"};
            e["202"] = {"u2_co4", std::to_string(Coil(2, 4, base)), "0"};
            e["203"] = {"u2_co5", std::to_string(Coil(2, 5, base)), "0"};
        } else if (u == 200) {
            e["2001"] = {"u200_di1", std::to_string(Discrete(200, 1, base)), "0"};
            // With the register swap, register 6 is the high half and register 5 the low half: at
            // base 0 that is 20006 << 16 | 20005.
            unsigned long long raw = (static_cast<unsigned long long>(Hr(200, 6, base)) << 16) | Hr(200, 5, base);
            e["2002"] = {"u200_hr5", std::to_string(raw), "0"};
            e["2003"] = {"u200_hr7", std::to_string(Hr(200, 7, base)), "0"};
        }
    }
    return e;
}

// Tag id of a record that begins {"tid":"<digits>", else "".
std::string TagIdOf(const std::string& record)
{
    const std::string head = "{\"tid\":\"";
    // Anything not starting with the tid member yields "".
    if (record.compare(0, head.size(), head) != 0)
        return "";
    size_t end = record.find('"', head.size());
    // With no closing quote, the id is cut to nothing and so is rejected below.
    std::string id = record.substr(head.size(), end == std::string::npos ? 0 : end - head.size());
    return !id.empty() && id.find_first_not_of("0123456789") == std::string::npos ? id : "";
}

// Whether the record ends with "ts":"YYYY/MM/DD hh:mm:ss.mmm"}.
bool EndsWithTimeStamp(const std::string& record)
{
    // Each 9 in the shape stands for any digit; every other character must match exactly,
    // including the closing brace.
    const std::string shape = "\"ts\":\"9999/99/99 99:99:99.999\"}";
    if (record.size() < shape.size())
        return false;
    const std::string tail = record.substr(record.size() - shape.size());
    for (size_t i = 0; i < shape.size(); ++i) {
        bool digit = shape[i] == '9';
        if (digit ? !isdigit(static_cast<unsigned char>(tail[i])) : tail[i] != shape[i])
            return false;
    }
    return true;
}

// Only the tags whose value differs between two slave bases send again.
std::map<std::string, Expected> Changed(const std::map<std::string, Expected>& before,
                                        std::map<std::string, Expected> after)
{
    // Tags missing from before are kept, and tags whose value is equal in both are dropped.
    for (auto it = after.begin(); it != after.end();) {
        auto b = before.find(it->first);
        if (b != before.end() && b->second.val == it->second.val)
            it = after.erase(it);
        else
            ++it;
    }
    return after;
}

// The per-driver file as the supervisor writes it: slave prefix + tag line.
std::string WriteDriverFile(const std::string& name, const std::vector<std::string>& lines)
{
    // Each line ends with a newline. The file name carries the driver id and the connection
    // settings, and the driver checks that name at start.
    std::string content;
    for (const std::string& l : lines)
        content += l + "\n";
    std::string path = FinalDir() + name;
    WriteFile(path, content);
    return path;
}

class Slave {
public:
    // mode "tcp" or "rtutcp"
    void Start(const std::string& mode, int port, const std::string& units, int base)
    {
        // Runs the slave script with the mode, port, comma-separated units and register base.
        // Start returns once the port accepts connections, giving up after 15 s with the slave's
        // log.
        proc_ = std::make_unique<Process>(std::vector<std::string>{
            "/usr/bin/python3", MODBUS_SLAVE_SCRIPT, "--mode", mode, "--port", std::to_string(port), "--units",
            units, "--base", std::to_string(base)});
        ASSERT_TRUE(WaitFor([&] { return PortAcceptsConnections(port); }, 15s)) << proc_->log();
    }
    void Stop()
    {
        // Resetting after the stop makes a second Stop, and the destructor, do nothing. It also
        // lets Start run a new slave on the same port.
        if (proc_)
            proc_->stop(3s);
        proc_.reset();
    }
    ~Slave() { Stop(); }

private:
    std::unique_ptr<Process> proc_;
};

class MbpollProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Runs only in the sandbox. Each test gets the format table, the driver directory and its
        // own store on kRedisPort before any driver starts.
        QELO_REQUIRE_SANDBOX();
        WriteDataFormats();
        MakeDirs(FinalDir());
        redis_.start(kRedisPort);
    }

    void StartDriver(const std::string& path, const std::string& did)
    {
        // The log reader for the driver id is opened before the driver process starts.
        fifo_ = std::make_unique<FifoLog>(did);
        driver_ = std::make_unique<Process>(std::vector<std::string>{MBPOLL_PROGRAM, path});
    }

    // Pops records until every expected tag id has been seen (or time runs
    // out); returns the newest record of each tag id.
    std::map<std::string, std::string> Collect(const std::map<std::string, Expected>& want,
                                               std::chrono::milliseconds timeout = 20s)
    {
        std::map<std::string, std::string> got;
        // Each poll drains the list with LPOP until it is empty, keeping the newest record per tag
        // id and every record in all_. A failing store answers false, so WaitFor tries again every
        // 50 ms. Collect is done once each wanted id has a record carrying its expected "val"; the
        // WaitFor result is not checked here, so callers check what comes back.
        WaitFor(
            [&] {
                for (;;) {
                    std::optional<std::string> r;
                    try {
                        // LPOP removes what it returns, so all_ is the only full history of
                        // records across calls.
                        r = redis_.CommandString({"LPOP", "thedata"});
                    } catch (const std::exception&) {
                        return false;
                    }
                    if (!r)
                        break;
                    std::string id = TagIdOf(*r);
                    if (!id.empty())
                        got[id] = *r;
                    all_.push_back(*r);
                }
                for (const auto& [id, e] : want)
                    if (!got.count(id) || got[id].find("\"val\":\"" + e.val + "\"") == std::string::npos)
                        return false;
                return true;
            },
            timeout, 50ms);
        return got;
    }

    void ExpectExact(const std::map<std::string, Expected>& want, const std::string& did)
    {
        auto got = Collect(want);
        for (const auto& [id, e] : want) {
            SCOPED_TRACE("tid " + id);
            ASSERT_TRUE(got.count(id)) << (fifo_ ? fifo_->Lines() : "");
            const std::string& r = got[id];
            // The members must come exactly in the order tid, tt "1", tn, val, fmt, did, followed
            // by a timestamp of the fixed shape.
            std::string head = "{\"tid\":\"" + id + "\",\"tt\":\"1\",\"tn\":\"" + e.name + "\",\"val\":\"" + e.val +
                               "\",\"fmt\":\"" + e.fmt + "\",\"did\":\"" + did + "\",";
            EXPECT_EQ(r.substr(0, head.size()), head);
            EXPECT_TRUE(EndsWithTimeStamp(r)) << r;
        }
    }

    RedisServer redis_;
    std::unique_ptr<FifoLog> fifo_;
    std::unique_ptr<Process> driver_;
    std::vector<std::string> all_;
};

} // namespace

TEST_F(MbpollProgramTest, ModbusTcpSeveralUnits)
{
    const int port = FreePort();
    Slave slave;
    slave.Start("tcp", port, "1,2,200", 0);
    std::vector<int> units = {1, 2, 200};
    std::string path = WriteDriverFile("mbpoll_drv_11_127_0_0_1_" + std::to_string(port) + "_t_x_x_x_x.csv",
                                       TagLines(units));
    StartDriver(path, "mbpoll_drv_11");
    ExpectExact(ExpectedRecords(units, 0), "mbpoll_drv_11");
    // Unchanged values are not sent again within the refresh interval.
    std::this_thread::sleep_for(500ms);
    // Half a second after all values arrived, nothing more is queued, and all_ holds exactly one
    // record per tag.
    EXPECT_FALSE(redis_.CommandString({"LPOP", "thedata"}).has_value());
    EXPECT_EQ(all_.size(), ExpectedRecords(units, 0).size());
}

TEST_F(MbpollProgramTest, RtuOverTcp)
{
    const int port = FreePort();
    Slave slave;
    slave.Start("rtutcp", port, "1,2,200", 3);
    std::vector<int> units = {1, 2, 200};
    std::string path = WriteDriverFile("mbpoll_drv_12_127_0_0_1_" + std::to_string(port) + "_r_x_x_x_x.csv",
                                       TagLines(units));
    StartDriver(path, "mbpoll_drv_12");
    ExpectExact(ExpectedRecords(units, 3), "mbpoll_drv_12");
}

TEST_F(MbpollProgramTest, RtuOnSerialLineMultiDrop)
{
    // The driver opens "/dev/" + tty name: the pty is linked there.
    if (access("/dev", W_OK) != 0)
        GTEST_SKIP() << "/dev is not writable: no pty link for the serial line";
    const int port = FreePort();
    Slave slave;
    slave.Start("rtutcp", port, "1,2", 1);
    // The pty link joins the pty to the slave's port, and the file name carries the pty name and
    // line settings in place of a host and port.
    PtyTcpLink pty(port);
    std::vector<int> units = {1, 2};
    std::string path = WriteDriverFile("mbpoll_drv_13_" + pty.name + "_9600_N_8_1_0_x_x_x_x.csv", TagLines(units));
    StartDriver(path, "mbpoll_drv_13");
    ExpectExact(ExpectedRecords(units, 1), "mbpoll_drv_13");
}

TEST_F(MbpollProgramTest, ReconnectsAfterTheSlaveRestarts)
{
    const int port = FreePort();
    Slave slave;
    slave.Start("tcp", port, "1,2", 0);
    std::vector<int> units = {1, 2};
    std::string path = WriteDriverFile("mbpoll_drv_14_127_0_0_1_" + std::to_string(port) + "_t_x_x_x_x.csv",
                                       TagLines(units));
    StartDriver(path, "mbpoll_drv_14");
    ExpectExact(ExpectedRecords(units, 0), "mbpoll_drv_14");
    slave.Stop();
    // The driver runs with no slave for 1.5 s before the slave returns on the same port with base
    // 7.
    std::this_thread::sleep_for(1500ms);
    slave.Start("tcp", port, "1,2", 7);
    auto changed = Changed(ExpectedRecords(units, 0), ExpectedRecords(units, 7));
    // Only values that differ between bases 0 and 7 can produce a new record. Requiring at least 4
    // of them makes sure the reconnection is actually seen.
    ASSERT_GE(changed.size(), 4u);
    ExpectExact(changed, "mbpoll_drv_14");
}

// A "slave" that accepts every connection and closes it at once: each
// exchange fails. Counts the connections it took.
class AcceptAndClose {
public:
    explicit AcceptAndClose(int port)
    {
        // Listens on loopback with a backlog of 64 and throws if that fails.
        fd_ = ListenLoopback(port, 64);
        if (fd_ < 0)
            throw std::runtime_error("accept-and-close listener");
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                // The 20 ms poll timeout lets the loop see stop_ within about 20 ms. Each accepted
                // connection is counted and closed at once.
                if (poll(&p, 1, 20) != 1)
                    continue;
                int c = accept(fd_, nullptr, nullptr);
                if (c >= 0) {
                    ++accepts_;
                    close(c);
                }
            }
        });
    }
    ~AcceptAndClose() { Stop(); }
    void Stop()
    {
        // The thread is joined before the socket is closed, so it never polls a closed descriptor.
        // Setting fd_ to -1 makes the destructor's second Stop do nothing.
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    int accepts() const { return accepts_; }

private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepts_{0};
    std::thread thread_;
};

// Failed exchanges are paced (the pause grows to about 1 s) and the burst is
// logged once with a count, not once per attempt; a success ends the burst.
TEST_F(MbpollProgramTest, FailingExchangesArePacedAndLoggedOnce)
{
    const int port = FreePort();
    auto closer = std::make_unique<AcceptAndClose>(port);
    std::vector<int> units = {1};
    std::string path = WriteDriverFile("mbpoll_drv_17_127_0_0_1_" + std::to_string(port) + "_t_x_x_x_x.csv",
                                       TagLines(units));
    StartDriver(path, "mbpoll_drv_17");
    // The 4 s count starts only after the first attempt.
    ASSERT_TRUE(WaitFor([&] { return closer->accepts() > 0; }, 10s));
    std::this_thread::sleep_for(4s);
    const int accepts = closer->accepts();
    // 10, 20, 40 ... ms up to 1 s: about a dozen attempts in 4 s (thousands unpaced).
    EXPECT_LE(accepts, 20);
    EXPECT_GE(accepts, 4) << "still retrying";
    std::string lines = fifo_->text();
    size_t failedLines = 0;
    // Counts occurrences by stepping one past each match; the failure text must appear once for
    // the whole burst, and the whole log must stay under 60 lines.
    for (size_t at = 0; (at = lines.find("recv() call failed", at)) != std::string::npos; ++at)
        ++failedLines;
    EXPECT_EQ(failedLines, 1u) << lines;
    EXPECT_LT(std::count(lines.begin(), lines.end(), '\n'), 60) << lines;

    // The listener is stopped first so the real slave can bind the same port.
    closer->Stop();
    Slave slave;
    slave.Start("tcp", port, "1", 0);
    ExpectExact(ExpectedRecords(units, 0), "mbpoll_drv_17");
    // After recovery the driver logs one line, matched here by its start only.
    EXPECT_TRUE(fifo_->WaitFor("Exchanges work again after ")) << fifo_->Lines();
}

// Values read while Redis is down are neither sent nor counted as sent:
// once tags included, everything arrives when Redis is back.
TEST_F(MbpollProgramTest, NothingIsLostWhileRedisIsDownOrRestarts)
{
    const int port = FreePort();
    Slave slave;
    slave.Start("tcp", port, "1,200", 0);
    std::vector<int> units = {1, 200};
    std::string path = WriteDriverFile("mbpoll_drv_15_127_0_0_1_" + std::to_string(port) + "_t_x_x_x_x.csv",
                                       TagLines(units));
    // The store is down before the driver starts, so the first 1.5 s of reads have nowhere to go.
    redis_.stop();
    StartDriver(path, "mbpoll_drv_15");
    std::this_thread::sleep_for(1500ms);
    redis_.restart();
    ExpectExact(ExpectedRecords(units, 0), "mbpoll_drv_15");

    // Redis goes away and the values change meanwhile.
    redis_.stop();
    slave.Stop();
    // The values change to base 2 while the store is down, giving the driver 2 s of reads with no
    // store.
    slave.Start("tcp", port, "1,200", 2);
    std::this_thread::sleep_for(2s);
    redis_.restart();
    auto changed = Changed(ExpectedRecords(units, 0), ExpectedRecords(units, 2));
    // At least 4 changed tags make the second phase prove delivery after an outage.
    ASSERT_GE(changed.size(), 4u);
    changed.erase("2003");  // a once tag is read only until its first value is delivered
    ExpectExact(changed, "mbpoll_drv_15");
}

// The data store is killed (-9) in the middle of a flush: it has carried out
// the pushes of a poll block (and kept them: append-only, fsync always), but
// their answers never reach the driver. The driver finds out what the store
// kept and sends none of it again. A store stopped (SIGSTOP) in the middle
// of a flush costs nothing twice either. Each tag's value arrives once.
TEST_F(MbpollProgramTest, StoreKilledOrStoppedMidFlushSendsNoBlockTwice)
{
    // The store sits behind a link on the driver's port instead.
    redis_.stop();
    // Each round gets its own driver id, 21 and then 22, so its file name and the records the link
    // watches for differ.
    int round = 0;
    for (bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "killed" : "stopped");
        RedisOptions durable;
        durable.appendOnly = true;
        // Each round has its own append-only store, with a link from kRedisPort to the store's
        // port.
        RedisServer store(durable);
        store.start();
        SlowLink link(store.port(), kRedisPort);
        const int port = FreePort();
        Slave slave;
        slave.Start("tcp", port, "1,200", 0);
        std::vector<int> units = {1, 200};
        const std::string did = "mbpoll_drv_" + std::to_string(21 + round++);
        std::string path = WriteDriverFile(did + "_127_0_0_1_" + std::to_string(port) + "_t_x_x_x_x.csv",
                                           TagLines(units));
        // The answer to the first request that carries records is held.
        if (killed)
            link.Delay("\"did\":\"" + did + "\"", 60000, 1);
        else
            ::kill(store.pid(), SIGSTOP);
        StartDriver(path, did);
        auto stored = [&] { return store.CommandInt({"LLEN", "thedata"}); };
        if (killed) {
            // Once the store holds records, 300 ms more pass before the kill and restart, while
            // the link holds the answer.
            ASSERT_TRUE(WaitFor([&] { return stored() > 0; }, 15s));
            std::this_thread::sleep_for(300ms);
            store.kill9();
            store.restart();
        } else {
            // The store stays frozen for 3 s and then resumes.
            std::this_thread::sleep_for(3s);
            ::kill(store.pid(), SIGCONT);
        }
        const auto want = ExpectedRecords(units, 0);
        auto count = [&] {
            std::map<std::string, int> n;
            for (const std::string& r : store.CommandArray({"LRANGE", "thedata", "0", "-1"}))
                ++n[TagIdOf(r)];
            return n;
        };
        EXPECT_TRUE(WaitFor([&] { return count().size() == want.size(); }, 20s));
        std::this_thread::sleep_for(2s); // time for a block sent again to show
        const std::map<std::string, int> n = count();
        for (const auto& [tid, e] : want)
            EXPECT_EQ(n.count(tid) ? n.at(tid) : 0, 1) << "tag " << tid;
        EXPECT_EQ(n.size(), want.size());
        // The driver is released before the round's slave, link and store go out of scope.
        driver_.reset();
    }
}

// A PSK file line naming the driver makes the broker the destination: the
// records go to "<identity>_r", none to thedata; the agent's line is passed by.
TEST_F(MbpollProgramTest, RecordsGoToTheRealtimeTopicWhenThePskFileNamesTheDriver)
{
    PskIdentity driverId{"AABBCCDDEEFF_gw_mbpoll_16", RandomPskKey()};
    PskIdentity agentId{"AABBCCDDEEFF_gw_gwagent_0", RandomPskKey()};
    PskIdentity readerId{"AABBCCDDEEFF_mgw_bridge_0", RandomPskKey()};
    MosquittoServer broker({driverId, agentId, readerId});
    broker.start(19740);
    MakeDirs(Home() + "/gw-qelo/cfg/mqtt");
    WriteFile(Home() + "/gw-qelo/cfg/mqtt/psk_file",
              agentId.identity + ":" + agentId.key + "\n" + driverId.identity + ":" + driverId.key + "\n");
    WriteFile(Home() + "/gw-qelo/cfg/gwagent.cfg", "127.0.0.1\n");
    MqttSubscriber reader(19740, readerId, {driverId.identity + "_r"});
    // The reader is subscribed to the driver's "_r" topic before the driver starts.
    reader.waitReady();

    const int port = FreePort();
    Slave slave;
    slave.Start("tcp", port, "1", 0);
    std::vector<int> units = {1};
    std::string path = WriteDriverFile("mbpoll_drv_16_127_0_0_1_" + std::to_string(port) + "_t_x_x_x_x.csv",
                                       TagLines(units));
    StartDriver(path, "mbpoll_drv_16");
    auto want = ExpectedRecords(units, 0);
    ASSERT_TRUE(reader.waitForCount(want.size(), 20s)) << fifo_->Lines();
    std::map<std::string, std::string> got;
    for (const std::string& line : reader.lines()) {
        ASSERT_EQ(line.rfind(driverId.identity + "_r {", 0), 0u) << line;
        // Each line is the topic, a space and the record; skipping the identity plus three
        // characters passes over "_r ".
        std::string record = line.substr(driverId.identity.size() + 3);
        std::string id = TagIdOf(record);
        ASSERT_FALSE(id.empty()) << record;
        EXPECT_TRUE(EndsWithTimeStamp(record)) << record;
        got[id] = record;
    }
    for (const auto& [id, e] : want) {
        ASSERT_TRUE(got.count(id)) << id;
        EXPECT_EQ(got[id].rfind("{\"tid\":\"" + id + "\",\"tt\":\"1\",\"tn\":\"" + e.name + "\",\"val\":\"" + e.val +
                                    "\",\"fmt\":\"" + e.fmt + "\",\"did\":\"mbpoll_drv_16\",\"ts\":\"",
                                0),
                  0u)
            << got[id];
    }
    // Nothing may reach thedata while the broker is the destination.
    EXPECT_EQ(redis_.CommandInt({"LLEN", "thedata"}), 0);
}

TEST_F(MbpollProgramTest, StartUpFailures)
{
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        const char* log;
    } cases[] = {
        {"no argument", {}, 0, "Please provide config file"},
        {"two arguments", {"a", "b"}, 0, "Please provide config file"},
        {"a file name of 12 tokens", {"mbpoll_drv_9_127_0_0_1_502_t_x_x_x.csv"}, 0, "FATAL: Config file name is invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = {MBPOLL_PROGRAM};
        for (const std::string& a : c.args)
            argv.push_back(a.find('/') == std::string::npos && a.size() > 3 ? WriteDriverFile(a, {}) : a);
        Process p(argv);
        auto st = p.wait(10s);
        ASSERT_TRUE(st.has_value());
        EXPECT_EQ(*st, c.status);
        EXPECT_NE(p.log().find(c.log), std::string::npos) << p.log();
    }
    // No data format table: status -1.
    std::remove((Home() + "/gw-qelo/cfg/protcfg/templates/dataformats.cfg").c_str());
    FifoLog log("mbpoll_drv_9");
    Process p({MBPOLL_PROGRAM, WriteDriverFile("mbpoll_drv_9_127_0_0_1_502_t_x_x_x_x.csv", {})});
    auto st = p.wait(10s);
    ASSERT_TRUE(st.has_value());
    // An exit status of -1 reads as 255 because only its low 8 bits reach the parent. The message
    // goes to the FifoLog for the driver id, not to the process output.
    EXPECT_EQ(*st, 255);
    EXPECT_TRUE(log.WaitFor("FATAL: Data Formats Code file is missing in the templates folder!")) << log.Lines();
}
