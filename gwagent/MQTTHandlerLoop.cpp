/*
 * Runs the agent's MQTT message loop. The link callbacks fill one queue per peer, and Run's cycle,
 * about one per second, drains those queues, answers each message and sends pings. Each peer is a
 * key of m_mapPeerToMsgQueue. The master listens on name_u and sends on name_d, and a non-master
 * does the reverse. m_mutexQueues guards the queues together with m_mapQueuedBytes, so
 * OnLinkMessage and TakeMessage keep each peer's byte count in step with what it holds. Run must
 * connect and start the link loop before cycling, and a cycle that cannot ping ends the process
 * after a broker switch attempt.
 */
#include "MQTTHandler.h"

// The message loop: the MQTT callbacks, the peer queues, publishing and Run.

#include "AgentMessage.h"
#include "AgentSettings.h"
#include "ArchiveReader.h"
#include "CLog.h"
#include "HandlerHelpers.h"
#include "Utils.h"

#include <unistd.h>

// Subscribes each known peer on its receiving topic, "_u" on the master and "_d" elsewhere, which
// is the reverse of the suffix PublishMsg sends on; any subscribe error disconnects the link.
void MQTTHandler::OnLinkConnect(int rc)
{
    std::stringstream s;
    s << "cb: OnConnect: " << m_link.ConnackText(rc);
    if (m_pLog)
        m_pLog->Log(s);
    if (rc != 0)
        m_link.Disconnect();
    for (const auto& kv : m_mapPeerToMsgQueue) {
        const std::string topic = kv.first + (IsMaster() ? "_u" : "_d");
        std::stringstream l;
        l << "cb: OnConnect - Subscribing to " << topic << "...";
        if (m_pLog)
            m_pLog->Log(l);
        std::string error;
        if (!m_link.Subscribe(topic, &error)) {
            std::stringstream e;
            e << "cb: OnConnect - Error subscribing to " << topic << ". Err: " << error;
            if (m_pLog)
                m_pLog->Log(e);
            m_link.Disconnect();
        }
    }
}

void MQTTHandler::OnLinkMessage(const std::string& topic, int qos, const void* payload, size_t length)
{
    std::stringstream s;
    s << "cb: OnMessage: " << PrintableText(topic) << " " << qos << " " << length;
    if (m_pLog)
        m_pLog->Log(s);
    // Bounded before anything is copied: a payload larger than a header plus the biggest allowed
    // archive never reaches a queue.
    if (length > kAgentHeaderBytes + kAgentMaxArchiveBytes) {
        std::stringstream d;
        d << "cb: OnMessage: Dropping a message of " << length << " bytes: larger than allowed";
        if (m_pLog)
            m_pLog->Log(d);
        return;
    }
    // The peer key is the topic without its two-character suffix, so "gw1_u" gives "gw1"; a topic
    // shorter than three characters gives an empty key and is treated as unknown.
    std::string key = topic.size() >= 3 ? topic.substr(0, topic.size() - 2) : std::string();
    auto it = key.empty() ? m_mapPeerToMsgQueue.end() : m_mapPeerToMsgQueue.find(key);
    std::stringstream r;
    if (it == m_mapPeerToMsgQueue.end()) {
        r << "Unknown topic... ignoring message!";
    } else {
        std::lock_guard<std::mutex> lock(m_mutexQueues);
        size_t& bytes = m_mapQueuedBytes[key];
        // Each peer has two caps, one on the number of queued messages and one on their total
        // bytes; when either is reached the new message is dropped and the older ones stay.
        if (it->second->size() >= kAgentMaxQueuedPerPeer || bytes + length > kAgentMaxQueuedBytesPerPeer) {
            r << "cb: OnMessage: Queue of " << key << " is full; dropping the message";
        } else {
            // The payload is copied into a std::string owned by the queue, and its size is added
            // to the peer's byte count under the same lock.
            it->second->emplace_back(static_cast<const char*>(payload), length);
            bytes += length;
            r << "cb: OnMessage: Queuing up the message " << key;
        }
    }
    if (m_pLog)
        m_pLog->Log(r);
}

// Pops the peer's oldest message under the queue lock and takes its size off the byte count; it
// returns false for an empty queue, and at() throws for a peer with no queue.
bool MQTTHandler::TakeMessage(const std::string& peer, std::string& msg)
{
    std::lock_guard<std::mutex> lock(m_mutexQueues);
    std::deque<std::string>* q = m_mapPeerToMsgQueue.at(peer);
    if (q->empty())
        return false;
    msg = std::move(q->front());
    q->pop_front();
    m_mapQueuedBytes[peer] -= msg.size();
    return true;
}

// For kAgentCodeFiles the pending bundle goes into the message, and false comes back without a log
// when PackPendingBundle yields nothing; any other code goes as a bare header.
bool MQTTHandler::PublishMsg(const std::string& peer, unsigned short code)
{
    const std::string topic = peer + (IsMaster() ? "_d" : "_u");
    std::string error;
    bool ok;
    if (code == kAgentCodeFiles) {
        std::string archive;
        if (!PackPendingBundle(peer, archive))
            return false;
        ok = m_link.Publish(topic, BuildAgentMessage(code, archive), &error);
        if (ok)
            Log(std::string("Published [") + kPushArchive + "] file");
    } else {
        ok = m_link.Publish(topic, BuildAgentMessage(code), &error);
        if (ok) {
            m_sstrHandlerLog << "Published cmd code : " << code
                             << (code == kAgentCodePing ? " (PING)" : code == kAgentCodePong ? " (PONG)" : "");
            LogStream();
        }
    }
    if (!ok) {
        Log("MQTTHandler: Error publishing Response. Error: " + error);
        return false;
    }
    return true;
}

void MQTTHandler::HandleMessage(const std::string& peer, const std::string& msg)
{
    Log("Processing rcvd msg...");
    AgentMessageInfo info = CheckAgentMessage(msg);
    if (info.check == AgentMessageCheck::TooShort) {
        Log("Bad rcvd msg... len must be >= 34");
        return;
    }
    if (info.check == AgentMessageCheck::BadSignature) {
        size_t i = info.mismatchIndex;
        m_sstrHandlerLog << "signature mismatch : " << i << " [" << static_cast<int>(static_cast<signed char>(msg[i]))
                         << " != " << static_cast<unsigned>(btSignature[i]) << "]";
        LogStream();
        return;
    }
    // Set only once the header and signature have passed, so rejected messages never count as
    // valid.
    m_ullValidMsgRcvd = 1;
    m_sstrHandlerLog << "rcvd cmd code : " << info.code;
    LogStream();
    std::string p = peer;
    const char* data = msg.data() + kAgentHeaderBytes;
    const int length = static_cast<int>(msg.size() - kAgentHeaderBytes);
    // The master answers in order: pending files, then files from a freshly prepared
    // configuration, and PONG only if neither could be sent. A non-master only sends its pending
    // files and never answers with PONG.
    if (IsMaster()) {
        if (info.code == kAgentCodeFiles) {
            Log("Reveived a file(s) from remote device. Saving...");
            SaveIncomingBundle(p, info.code, data, length);
        }
        if (!PublishMsg(peer, kAgentCodeFiles)) {
            if (!SetupNewConfigIfAnyForSending(p) || !PublishMsg(peer, kAgentCodeFiles))
                PublishMsg(peer, kAgentCodePong);
        }
    } else {
        if (info.code == kAgentCodeFiles) {
            Log("Reveived a file(s) from master qelo-gw. Saving...");
            SaveIncomingBundle(p, info.code, data, length);
        }
        PublishMsg(peer, kAgentCodeFiles);
    }
}

// Takes one message per peer per pass, so one busy peer cannot hold up the others, and repeats
// until a pass finds every queue empty. TakeMessage releases the lock before HandleMessage runs,
// so callbacks can keep queuing meanwhile.
void MQTTHandler::DrainQueues()
{
    for (;;) {
        bool any = false;
        for (const auto& kv : m_mapPeerToMsgQueue) {
            std::string msg;
            if (!TakeMessage(kv.first, msg))
                continue;
            any = true;
            HandleMessage(kv.first, msg);
        }
        if (!any)
            return;
    }
}

// Returns true only when a ping cannot be published. The master handles the command store instead
// of the timers and never reports a broken link.
bool MQTTHandler::RunCycle()
{
    DrainQueues();
    if (IsMaster()) {
        ProcessRedisCommands();
        return false;
    }
    if (CheckIfTimerExpired(&m_ullBrokerCheckDue, kAgentBrokerCheckSecs, true))
        DoBrokerSwitchingIfNeeded();
    // Stops at the first failed ping, so the peers after it are not pinged in that cycle.
    if (CheckIfTimerExpired(&m_ullPingDue, kAgentPingSecs, true)) {
        for (const auto& kv : m_mapPeerToMsgQueue)
            if (!PublishMsg(kv.first, kAgentCodePing))
                return true;
    }
    return false;
}

void MQTTHandler::Run()
{
    m_sstrHandlerLog << "MQTTHandler:Run() Connecting to broker:ip = " << m_strBrokerIP << ":" << m_nBrokerPort
                     << "...";
    LogStream();
    std::string error;
    if (!m_link.Connect(m_strBrokerIP, m_nBrokerPort, kAgentKeepAliveSecs, &error)) {
        Log("MQTTHandler: Connect failed. Error: " + error);
        if (CheckIfTimerExpired(&m_ullBrokerCheckDue, kAgentBrokerCheckSecs, true))
            DoBrokerSwitchingIfNeeded();
        return;
    }
    if (!m_link.StartLoop(&error)) {
        Log("MQTTHandler: Loop Start failed. Error: " + error);
        return;
    }
    for (;;) {
        bool broken = RunCycle();
        sleep(1);
        // A broken link leads to a broker switch attempt and then to EndProcess(0), which leaves
        // the loop.
        if (broken) {
            DoBrokerSwitchingIfNeeded();
            EndProcess(0);
            return;
        }
    }
}
