// bridge-qelo's throughput: mosquitto_pub -l publishes N driver records on a
// realtime topic through a TLS-PSK mosquitto; the bridge pushes them into
// "thedata". Printed: messages/s published and delivered, loss (published vs
// elements in thedata), order, and CPU of each party — beside the same
// publisher delivering to a plain mosquitto_sub on the same broker, measured
// first in the same run, so the difference is the bridge's own cost.
// Runs itself inside qelo-sandbox (fixed ports 19737/19740, private HOME).
// Usage: bench_bridge [messages per round (100000)] [qos (0)] [rounds (3)]

#include "MosquittoServer.h"
#include "ProcStats.h"
#include "Process.h"
#include "RedisServer.h"
#include "Sandbox.h"
#include "TempDir.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace qelotest;
using Clock = std::chrono::steady_clock;

namespace {

// PSK identities of the three MQTT clients: all three are given to the broker, but only the
// bridge's and the driver's are written into the psk_file below.
const std::string kBridgeId = "001122334455_mgw_bridge_0";
const std::string kDriverId = "001122334455_mgw_mbpoll_3";
const std::string kSubId = "001122334455_mgw_benchsub_7";
// Every payload is padded to exactly this length, and SeqOf rejects any other length as foreign.
constexpr size_t kPayloadSize = 100;

double Since(Clock::time_point t0, Clock::time_point t1)
{
    return std::chrono::duration<double>(t1 - t0).count();
}

// A record-like payload of kPayloadSize bytes whose first 9 characters are
// its sequence number.
std::string Payload(long seq)
{
    char head[96];
    // With seq 42 the head is "000000042,mbpoll_drv_3,Tag_42,1634112000123,238.25,0,", which the
    // resize then pads with 'x' to 100 bytes.
    snprintf(head, sizeof(head), "%09ld,mbpoll_drv_3,Tag_%ld,1634112000123,%ld.25,0,", seq, seq % 60,
             230 + seq % 17);
    std::string p(head);
    p.resize(kPayloadSize, 'x');
    return p;
}

// Sequence number of one of our payloads, -1 for anything else.
long SeqOf(const std::string& payload)
{
    // %09ld gives nine digits for any sequence below 10^9, so the comma sits at index 9.
    if (payload.size() != kPayloadSize || payload[9] != ',')
        return -1;
    long seq = strtol(payload.substr(0, 9).c_str(), nullptr, 10);
    // The whole payload is rebuilt and compared, so a record with a valid number but an altered
    // body counts as foreign, not as delivered.
    return payload == Payload(seq) ? seq : -1;
}

struct Integrity {
    long distinct = 0;
    long duplicated = 0;
    long outOfOrder = 0;
    long foreign = 0;
};

// Foreign payloads are skipped without moving prev, so they do not affect the order count. For
// example, 0,2,1,2 gives distinct 3, duplicated 1 (the second 2) and outOfOrder 1 (the 1 after 2).
Integrity Check(const std::vector<std::string>& payloads)
{
    Integrity r;
    std::set<long> seen;
    long prev = -1;
    for (const std::string& p : payloads) {
        long seq = SeqOf(p);
        if (seq < 0) {
            ++r.foreign;
            continue;
        }
        if (!seen.insert(seq).second)
            ++r.duplicated;
        if (seq < prev)
            ++r.outOfOrder;
        prev = seq;
    }
    r.distinct = static_cast<long>(seen.size());
    return r;
}

// mosquitto_pub -l with `input` on its standard input (the fixture's Process
// has no stdin redirection). Returns its pid; stderr goes to `errPath`.
pid_t StartPublisher(const PskIdentity& id, const std::string& topic, int qos, const std::string& input,
                     const std::string& errPath)
{
    // Port 19740 is the broker's fixed port set in main; -l makes mosquitto_pub publish each line
    // of its standard input as one message.
    std::vector<std::string> args = {"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", "19740", "--psk", id.key,
                                     "--psk-identity", id.identity, "-q", std::to_string(qos), "-t", topic, "-l"};
    // The pointers refer into args, which is built before fork, so the child's copy still holds
    // them at execv.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // The publisher is killed if the benchmark process dies, so it cannot keep publishing into
        // the broker.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int in = open(input.c_str(), O_RDONLY);
        int out = open("/dev/null", O_WRONLY);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Exit status 126 means a redirection could not be opened and 127 means execv failed;
        // Measure passes both on through publisherStatus.
        if (in < 0 || out < 0 || err < 0)
            _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // Returns -1 if fork failed; Measure then treats the publisher as already finished.
    return pid;
}

struct Phase {
    bool ran = false;
    long published = 0;
    int publisherStatus = -1;
    double publishSeconds = 0;  // publisher start to exit
    double deliverSeconds = 0;  // publisher start to the last arrival
    long delivered = 0;         // count seen by the consumer
    Integrity integrity;
    double consumerCpu = 0;
    double brokerCpu = 0;
    double redisCpu = 0;
    long consumerRssKb = 0;
    long brokerDropNotices = 0;  // mosquitto's "Outgoing messages are being dropped" lines

    double PublishRate() const { return publishSeconds > 0 ? static_cast<double>(published) / publishSeconds : 0; }
    double DeliverRate() const { return deliverSeconds > 0 ? static_cast<double>(delivered) / deliverSeconds : 0; }
};

// Runs the publisher over `input` and polls `count` until every message has
// arrived or nothing more arrives for 2 s after the publisher ended.
void Measure(Phase& ph, const PskIdentity& driver, const std::string& topic, long n, int qos,
             const std::string& input, const std::string& errPath, const std::function<long()>& count)
{
    ph.published = n;
    // The counter may be cumulative across rounds (LineCounter is), so arrivals are measured from
    // the count before this phase.
    const long base = count();
    const auto t0 = Clock::now();
    pid_t pub = StartPublisher(driver, topic, qos, input, errPath);
    bool pubDone = pub < 0;
    auto tPubEnd = t0, tLast = t0;
    long last = 0;
    const auto hardLimit = t0 + std::chrono::seconds(300);
    for (;;) {
        const auto now = Clock::now();
        int raw = 0;
        if (!pubDone && waitpid(pub, &raw, WNOHANG) == pub) {
            pubDone = true;
            tPubEnd = now;
            // Follows the shell convention: the exit code for a normal exit, and 128 plus the
            // signal number for a kill.
            ph.publisherStatus = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        }
        long c = count() - base;
        if (c != last) {
            last = c;
            tLast = now;
        }
        // The phase ends only after the publisher has exited, and then either when all n messages
        // have arrived or when nothing new has come for 2 s since the later of the last arrival
        // and the publisher's exit.
        if (pubDone && (c >= n || now - std::max(tLast, tPubEnd) > std::chrono::seconds(2)))
            break;
        // After 300 s the publisher is killed and reaped, so no zombie remains and the next
        // round's publisher does not overlap it.
        if (now > hardLimit) {
            fprintf(stderr, "giving up after 300 s\n");
            if (!pubDone) {
                kill(pub, SIGKILL);
                waitpid(pub, &raw, 0);
                tPubEnd = now;
            }
            break;
        }
        // Arrival times are known only to this 2 ms polling step plus the time count() takes.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ph.publishSeconds = Since(t0, tPubEnd);
    // If nothing arrived, tLast stays at t0, deliverSeconds is 0 and DeliverRate reports 0.
    ph.deliverSeconds = Since(t0, tLast);
    ph.delivered = last;
    ph.ran = true;
}

// Counts lines "<topic> <payload>" appended to a mosquitto_sub -v log.
class LineCounter {
public:
    // Each call reads only the bytes appended since the previous call, and keeps an unfinished
    // last line in partial_ until its newline arrives, so a line caught in mid-write is counted
    // once, when complete.
    LineCounter(std::string path, std::string prefix) : path_(std::move(path)), prefix_(std::move(prefix)) {}
    long operator()()
    {
        std::ifstream in(path_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset_));
        char buf[65536];
        // The gcount check also processes the final short read, where read fails but still returns
        // bytes.
        while (in.read(buf, sizeof(buf)) || in.gcount() > 0) {
            const size_t got = static_cast<size_t>(in.gcount());
            offset_ += got;
            for (size_t i = 0; i < got; ++i) {
                if (buf[i] != '\n') {
                    partial_ += buf[i];
                    continue;
                }
                // rfind at position 0 tests for a prefix; lines from other topics are consumed but
                // not counted.
                if (partial_.rfind(prefix_, 0) == 0) {
                    ++count_;
                    payloads_.push_back(partial_.substr(prefix_.size()));
                }
                partial_.clear();
            }
        }
        return count_;
    }
    // Payloads counted since the last call.
    std::vector<std::string> take() { return std::exchange(payloads_, {}); }

private:
    std::string path_;
    std::string prefix_;
    size_t offset_ = 0;
    std::string partial_;
    long count_ = 0;
    std::vector<std::string> payloads_;
};

long DropNotices(const MosquittoServer& broker)
{
    const std::string log = broker.log();
    const std::string needle = "Outgoing messages are being dropped";
    long n = 0;
    // Counts every occurrence in the whole broker log; callers take the difference of two counts
    // to get one phase's notices.
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
        ++n;
    return n;
}

struct Summary {
    double publishRate = 0, deliverRate = 0, deliverMin = 0, deliverMax = 0;
    long published = 0, lost = 0, duplicated = 0, outOfOrder = 0, foreign = 0, dropNotices = 0;
    double consumerCpuUs = 0, brokerCpuUs = 0, redisCpuUs = 0;
    long consumerRssKb = 0;
};

// Sorts a copy. An even count averages the middle pair, so {3,1,2,4} gives 2.5.
double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Rates are medians of the per-round figures, counts are totals, RSS is the largest peak, and CPU
// is total CPU over total delivered messages: for example, 0.3 s over 300000 messages gives 1.0 us
// per message.
Summary Summarize(const std::vector<Phase>& phases, long n)
{
    Summary s;
    std::vector<double> pub, del;
    double consumerCpu = 0, brokerCpu = 0, redisCpu = 0;
    long delivered = 0;
    for (const Phase& p : phases) {
        pub.push_back(p.PublishRate());
        del.push_back(p.DeliverRate());
        s.published += n;
        // Loss is measured against distinct valid payloads, so duplicates or foreign elements
        // cannot hide a missing message.
        s.lost += n - p.integrity.distinct;
        s.duplicated += p.integrity.duplicated;
        s.outOfOrder += p.integrity.outOfOrder;
        s.foreign += p.integrity.foreign;
        s.dropNotices += p.brokerDropNotices;
        consumerCpu += p.consumerCpu;
        brokerCpu += p.brokerCpu;
        redisCpu += p.redisCpu;
        delivered += p.delivered;
        s.consumerRssKb = std::max(s.consumerRssKb, p.consumerRssKb);
    }
    s.publishRate = Median(pub);
    s.deliverRate = Median(del);
    s.deliverMin = del.empty() ? 0 : *std::min_element(del.begin(), del.end());
    s.deliverMax = del.empty() ? 0 : *std::max_element(del.begin(), del.end());
    if (delivered > 0) {
        s.consumerCpuUs = consumerCpu * 1e6 / static_cast<double>(delivered);
        s.brokerCpuUs = brokerCpu * 1e6 / static_cast<double>(delivered);
        s.redisCpuUs = redisCpu * 1e6 / static_cast<double>(delivered);
    }
    return s;
}

void Row(const char* label, const std::string& a, const std::string& b)
{
    printf("  %-34s %16s %16s\n", label, a.c_str(), b.c_str());
}

std::string Num(double v, int decimals = 0)
{
    char b[64];
    snprintf(b, sizeof(b), "%.*f", decimals, v);
    return b;
}

} // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    RunInSandbox(argc, argv);
    long n = argc > 1 ? atol(argv[1]) : 100000;
    // A non-positive count, a QoS outside 0-2 and fewer than one round each fall back to the
    // defaults.
    if (n <= 0)
        n = 100000;
    int qos = argc > 2 ? atoi(argv[2]) : 0;
    if (qos < 0 || qos > 2)
        qos = 0;
    int rounds = argc > 3 ? atoi(argv[3]) : 3;
    if (rounds < 1)
        rounds = 3;

    const std::string key = RandomPskKey();
    const PskIdentity bridgeId{kBridgeId, key};
    const PskIdentity driver{kDriverId, RandomPskKey()};
    const PskIdentity sub{kSubId, RandomPskKey()};
    // The bridge subscribes to "<identity>_r" of every driver in its PSK file.
    const std::string bridgeTopic = kDriverId + "_r";
    const std::string baseTopic = kDriverId + "_bench";

    const std::string home = SandboxHome();
    MakeDirs(home + "/gw-qelo/cfg/mqtt");
    // The PSK file goes into the sandbox HOME before the bridge is started below.
    WriteFile(home + "/gw-qelo/cfg/mqtt/psk_file",
              "# master\n" + kBridgeId + ":" + key + "\n" + kDriverId + ":" + driver.key + "\n");

    TempDir work("bench-bridge");
    {
        std::string lines;
        // Each line is a payload plus a newline, so 100000 messages reserve 10.1 MB; the file is
        // written once and used as stdin for every publisher run.
        lines.reserve(static_cast<size_t>(n) * (kPayloadSize + 1));
        for (long i = 0; i < n; ++i)
            lines += Payload(i) + "\n";
        work.write("lines.txt", lines);
    }
    const std::string input = work.file("lines.txt");
    const std::string pubErr = work.file("pub.err");

    MosquittoServer broker({bridgeId, driver, sub});
    broker.start(19740);
    RedisServer redis;
    redis.start(19737);

    // The baseline runs on a topic the bridge does not subscribe to, so both
    // consumers stay connected and the rounds can alternate.
    MqttSubscriber subscriber(19740, sub, {baseTopic}, qos);
    subscriber.waitReady();
    // mosquitto_sub -v writes "<topic> <payload>", so the prefix is the topic plus a space.
    LineCounter counter(subscriber.process().logPath(), baseTopic + " ");

    Process bridge({BRIDGE_PROGRAM});
    int probe = 0;
    // Each attempt publishes a fresh probe and waits up to 300 ms for it to reach "thedata"; the
    // attempts repeat for up to 20 s. The probe records are cleared by the DEL before each bridged
    // phase.
    bool forwarding = WaitFor(
        [&] {
            MqttPublish(19740, driver, bridgeTopic, "probe" + std::to_string(probe++), qos);
            return WaitFor([&] { return redis.CommandInt({"LLEN", "thedata"}) > 0; }, 300ms, 5ms);
        },
        20s, 10ms);
    if (!forwarding) {
        fprintf(stderr, "bridge-qelo forwards nothing: %s\n", bridge.log().c_str());
        return 1;
    }
    std::this_thread::sleep_for(300ms);

    std::vector<Phase> bases, bridged;
    // The baseline and bridged phases alternate within each round, so a change in the shared
    // machine's load falls on both.
    for (int r = 0; r < rounds; ++r) {
        Phase base;
        {
            const double broker0 = CpuSeconds(broker.pid());
            const double sub0 = CpuSeconds(subscriber.process().pid());
            const long drops0 = DropNotices(broker);
            Measure(base, driver, baseTopic, n, qos, input, pubErr, [&] { return counter(); });
            base.brokerCpu = CpuSeconds(broker.pid()) - broker0;
            base.consumerCpu = CpuSeconds(subscriber.process().pid()) - sub0;
            base.brokerDropNotices = DropNotices(broker) - drops0;
            base.consumerRssKb = PeakRssKb(subscriber.process().pid());
            // One more read collects lines written after Measure's last poll, and take() then
            // returns only this round's payloads.
            counter();
            base.integrity = Check(counter.take());
        }
        if (base.publisherStatus != 0)
            fprintf(stderr, "mosquitto_pub (baseline) ended with %d: %s\n", base.publisherStatus,
                    ReadFile(pubErr).c_str());
        bases.push_back(base);

        Phase br;
        // Emptying "thedata" removes the probes and the previous round's records, so LLEN starts
        // at 0 and LRANGE holds only this round's records.
        redis.Command({"DEL", "thedata"});
        {
            const double broker0 = CpuSeconds(broker.pid());
            const double bridge0 = CpuSeconds(bridge.pid());
            const double redis0 = CpuSeconds(redis.pid());
            const long drops0 = DropNotices(broker);
            Measure(br, driver, bridgeTopic, n, qos, input, pubErr,
                    [&] { return redis.CommandInt({"LLEN", "thedata"}); });
            br.brokerCpu = CpuSeconds(broker.pid()) - broker0;
            br.consumerCpu = CpuSeconds(bridge.pid()) - bridge0;
            br.redisCpu = CpuSeconds(redis.pid()) - redis0;
            br.brokerDropNotices = DropNotices(broker) - drops0;
            br.consumerRssKb = PeakRssKb(bridge.pid());
            br.integrity = Check(redis.CommandArray({"LRANGE", "thedata", "0", "-1"}));
        }
        if (br.publisherStatus != 0)
            fprintf(stderr, "mosquitto_pub (bridge) ended with %d: %s\n", br.publisherStatus,
                    ReadFile(pubErr).c_str());
        bridged.push_back(br);
        printf("round %d: baseline %.0f msg/s (%ld lost), bridge %.0f msg/s (%ld lost)\n", r + 1,
               base.DeliverRate(), n - base.integrity.distinct, br.DeliverRate(), n - br.integrity.distinct);
    }
    // Checked before stop, so a bridge that died during the rounds is reported.
    const bool bridgeAlive = bridge.alive();
    bridge.stop(3s);
    subscriber.stop();

    const Summary b = Summarize(bases, n), g = Summarize(bridged, n);
    printf("%ld messages of %zu bytes per round, %d rounds, QoS %d, mosquitto_pub -l -> TLS-PSK mosquitto "
           "(loopback); medians over rounds, totals for counts:\n",
           n, kPayloadSize, rounds, qos);
    Row("", "mosquitto_sub", "bridge-qelo");
    Row("", "(baseline)", "-> thedata");
    Row("publisher messages/s", Num(b.publishRate), Num(g.publishRate));
    Row("delivered messages/s", Num(b.deliverRate), Num(g.deliverRate));
    Row("delivered messages/s, min - max", Num(b.deliverMin) + " - " + Num(b.deliverMax),
        Num(g.deliverMin) + " - " + Num(g.deliverMax));
    Row("published", Num(static_cast<double>(b.published)), Num(static_cast<double>(g.published)));
    Row("lost (published - distinct received)", Num(static_cast<double>(b.lost)), Num(static_cast<double>(g.lost)));
    Row("duplicated / out of order", Num(static_cast<double>(b.duplicated)) + " / " + Num(static_cast<double>(b.outOfOrder)),
        Num(static_cast<double>(g.duplicated)) + " / " + Num(static_cast<double>(g.outOfOrder)));
    Row("consumer CPU us per message", Num(b.consumerCpuUs, 1), Num(g.consumerCpuUs, 1));
    Row("consumer peak RSS kB", Num(static_cast<double>(b.consumerRssKb)), Num(static_cast<double>(g.consumerRssKb)));
    Row("broker CPU us per message", Num(b.brokerCpuUs, 1), Num(g.brokerCpuUs, 1));
    Row("redis-server CPU us per message", "-", Num(g.redisCpuUs, 1));
    Row("broker \"messages dropped\" notices", Num(static_cast<double>(b.dropNotices)),
        Num(static_cast<double>(g.dropNotices)));
    // The percentage is printed only when the baseline delivered something, which avoids dividing
    // by zero.
    if (b.deliverRate > 0)
        printf("bridge delivers at %.0f%% of the plain subscriber's rate (medians)\n",
               100.0 * g.deliverRate / b.deliverRate);
    if (!bridgeAlive)
        printf("bridge-qelo was no longer running at the end\n");
    if (b.foreign + g.foreign > 0)
        printf("foreign elements: %ld baseline, %ld bridge\n", b.foreign, g.foreign);
    return 0;
}
