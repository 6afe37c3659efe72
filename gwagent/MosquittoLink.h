/*
 * Declares the libmosquitto-backed link; the library's types are only forward declared, so
 * includers need not see mosquitto.h.
 */
#pragma once

#include "AgentLink.h"

struct mosquitto;
struct mosquitto_message;

// AgentLink on libmosquitto: no client id, clean session, TLS-PSK without a
// cipher list, the shared publish and subscribe reports.
class MosquittoLink : public AgentLink {
public:
    MosquittoLink() = default;
    ~MosquittoLink() override;
    MosquittoLink(const MosquittoLink&) = delete;
    MosquittoLink& operator=(const MosquittoLink&) = delete;

    bool Setup(const std::string& identity, const std::string& key, AgentLinkListener* listener,
               std::string* error) override;
    bool Connect(const std::string& host, int port, int keepAliveSecs, std::string* error) override;
    bool StartLoop(std::string* error) override;
    bool Subscribe(const std::string& topic, std::string* error) override;
    bool Publish(const std::string& topic, const std::string& payload, std::string* error) override;
    void Disconnect() override;
    void Stop() override;
    std::string ConnackText(int rc) const override;

private:
    static void OnConnect(mosquitto* client, void* obj, int rc);
    static void OnMessage(mosquitto* client, void* obj, const mosquitto_message* msg);

    // Owned client handle: null until Setup succeeds, and null again after a failed TLS setup.
    mosquitto* m_pMosq = nullptr;
    AgentLinkListener* m_pListener = nullptr;
    // Set once Setup has initialised the library, so the destructor cleans it up only then.
    bool m_bLibInit = false;
    // True between a successful StartLoop and Stop; while it is false, Stop does nothing.
    bool m_bLoopRunning = false;
};
