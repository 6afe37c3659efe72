// The server role over Modbus over MQTT: one frame per message through a
// real TLS-PSK mosquitto (free port); a bad or short frame is dropped alone
// and answered neither once nor again, later requests are answered once.
#include "MbsrvDataSource.h"
#include "MbsrvTestUtil.h"
#include "MosquittoServer.h"
#include "TempDir.h"

#include <gtest/gtest.h>
#include <mosquitto.h>

#include <atomic>
#include <mutex>
#include <thread>

using namespace mbsrvtest;
using namespace qelotest;

namespace {

// A TLS-PSK client that publishes binary requests and keeps every reply.
class MqttMaster {
public:
    MqttMaster(int port, const PskIdentity& id, const std::string& base) : req_(base + "/mb-req"), rsp_(base + "/mb-rsp")
    {
        mosquitto_lib_init();
        m_ = mosquitto_new(nullptr, true, this);
        mosquitto_tls_psk_set(m_, id.key.c_str(), id.identity.c_str(), nullptr);
        mosquitto_connect_callback_set(m_, [](mosquitto* m, void* self, int rc) {
            if (rc == 0)
                mosquitto_subscribe(m, nullptr, static_cast<MqttMaster*>(self)->rsp_.c_str(), 0);
        });
        mosquitto_subscribe_callback_set(m_, [](mosquitto*, void* self, int, int, const int*) {
            static_cast<MqttMaster*>(self)->subscribed_ = true;
        });
        mosquitto_message_callback_set(m_, [](mosquitto*, void* self, const mosquitto_message* msg) {
            auto* me = static_cast<MqttMaster*>(self);
            const auto* p = static_cast<const unsigned char*>(msg->payload);
            std::lock_guard<std::mutex> lock(me->mtx_);
            me->replies_.emplace_back(p, p + msg->payloadlen);
        });
        mosquitto_connect(m_, "127.0.0.1", port, 60);
        mosquitto_loop_start(m_);
    }
    ~MqttMaster()
    {
        mosquitto_disconnect(m_);
        mosquitto_loop_stop(m_, false);  // let the thread end itself: a cancelled one leaks its TLS state
        mosquitto_destroy(m_);
    }
    bool Ready() { return WaitFor([&] { return subscribed_.load(); }, 10s); }
    void Publish(const Bytes& b)
    {
        mosquitto_publish(m_, nullptr, req_.c_str(), static_cast<int>(b.size()), b.data(), 0, false);
    }
    std::vector<Bytes> Replies()
    {
        std::lock_guard<std::mutex> lock(mtx_);
        return replies_;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mtx_);
        replies_.clear();
    }

private:
    std::string req_, rsp_;
    mosquitto* m_ = nullptr;
    std::atomic<bool> subscribed_{false};
    std::mutex mtx_;
    std::vector<Bytes> replies_;
};

TEST(MqttServe, BadFramesAreDroppedAloneAndEveryRequestIsAnsweredOnce)
{
    PskIdentity serverId{"AABBCCDDEEFF_gw_mbsrv_plant9", RandomPskKey()};
    PskIdentity clientId{"AABBCCDDEEFF_gw_mbpoll_plant9", RandomPskKey()};
    MosquittoServer broker({serverId, clientId});
    broker.start();

    TempDir dir("mbsrv-mqtt");
    dir.write("plant9.cfg", "mqtt_server_sim\nplant9\n127.0.0.1\n" + std::to_string(broker.port()) + "\n" +
                                serverId.identity + "\n" + serverId.key + "\nx\n");
    SimTagSpec t;
    t.tid = 1;
    t.reg = 1000;
    t.simMin = "77";
    dir.write("plant9.csv", SimTagLine(t) + "\n");
    MbsrvDataSource ds;
    ASSERT_TRUE(ds.Init("mbsrv-test", dir.file("plant9")));
    // The master connects first: libmosquitto sets up its TLS state lazily
    // and not thread-safely on the first connect of the process.
    MqttMaster master(broker.port(), clientId, "plant9");
    ASSERT_TRUE(master.Ready());
    std::thread server([&] { ds.Run(); });
    struct Joiner {
        MbsrvDataSource& ds;
        std::thread& t;
        ~Joiner()
        {
            ds.Stop();
            t.join();
        }
    } joiner{ds, server};
    const Bytes answer1{0, 1, 0, 0, 0, 5, 1, 3, 2, 0, 77};
    // The server subscribes on its own time: ask until it answers.
    bool up = WaitFor(
        [&] {
            master.Publish(ReadRequest(1, 1, 3, 1000, 1));
            return WaitFor([&] { return !master.Replies().empty(); }, 200ms);
        },
        15s, 10ms);
    ASSERT_TRUE(up) << broker.log();
    EXPECT_EQ(master.Replies().front(), answer1);

    struct Case {
        const char* what;
        Bytes frame;
    } bad[] = {
        {"protocol id 1", {0, 1, 0, 1, 0, 6, 1, 3, 0x03, 0xE8, 0, 1}},
        {"shorter than its length", {0, 1, 0, 0, 0, 6, 1, 3, 0x03}},
        {"shorter than a header", {0, 1, 0}},
        {"empty", {}},
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.what);
        master.Clear();
        master.Publish(c.frame);
        std::this_thread::sleep_for(150ms);
        EXPECT_TRUE(master.Replies().empty());
        // The next request is answered, once.
        master.Publish(ReadRequest(2, 1, 3, 1000, 1));
        ASSERT_TRUE(WaitFor([&] { return !master.Replies().empty(); }, 5s));
        std::this_thread::sleep_for(150ms);
        ASSERT_EQ(master.Replies().size(), 1u);
        EXPECT_EQ(master.Replies()[0], (Bytes{0, 2, 0, 0, 0, 5, 1, 3, 2, 0, 77}));
    }

    // A frame of unit id only gets exception 3 with no made-up function code;
    // bytes past the frame's length are not read as a second request.
    master.Clear();
    master.Publish({0, 9, 0, 0, 0, 1, 5, 0xAA, 0xBB});
    ASSERT_TRUE(WaitFor([&] { return !master.Replies().empty(); }, 5s));
    std::this_thread::sleep_for(150ms);
    ASSERT_EQ(master.Replies().size(), 1u);
    EXPECT_EQ(master.Replies()[0], (Bytes{0, 9, 0, 0, 0, 3, 5, 0x80, 3}));
}

}  // namespace
