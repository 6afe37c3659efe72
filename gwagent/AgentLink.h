#pragma once

#include <cstddef>
#include <string>

// What the agent needs of an MQTT client. MosquittoLink implements it on
// libmosquitto; a shared client class can take its place later.
class AgentLinkListener {
public:
    virtual ~AgentLinkListener() = default;
    // Network thread: the broker answered a connection attempt (rc 0: accepted).
    virtual void OnLinkConnect(int rc) = 0;
    // Network thread: a message arrived.
    virtual void OnLinkMessage(const std::string& topic, int qos, const void* payload, size_t length) = 0;
};

class AgentLink {
public:
    virtual ~AgentLink() = default;
    // Client with TLS-PSK identity and key; on failure *error is the log line.
    virtual bool Setup(const std::string& identity, const std::string& key, AgentLinkListener* listener,
                       std::string* error) = 0;
    virtual bool Connect(const std::string& host, int port, int keepAliveSecs, std::string* error) = 0;
    // Starts the network thread, which also reconnects after a lost connection.
    virtual bool StartLoop(std::string* error) = 0;
    virtual bool Subscribe(const std::string& topic, std::string* error) = 0;
    // QoS 0, no retain.
    virtual bool Publish(const std::string& topic, const std::string& payload, std::string* error) = 0;
    // Drops the connection (callbacks may follow).
    virtual void Disconnect() = 0;
    // Disconnects and ends the network thread.
    virtual void Stop() = 0;
    virtual std::string ConnackText(int rc) const = 0;
};
