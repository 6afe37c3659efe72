/*
 * Wraps one libmosquitto client behind the AgentLink interface. Setup must run first: it
 * initialises the library, creates the client with this object as its user data, sets TLS-PSK and
 * installs the callbacks. Connect, StartLoop, Subscribe and Publish then act on that client and
 * return library error text through *error. After StartLoop, the static OnConnect and OnMessage
 * run on the library's network thread and pass events to the listener given to Setup.
 */
#include "MosquittoLink.h"

#include "MQTTCallbacks.h"

#include <mosquitto.h>

MosquittoLink::~MosquittoLink()
{
    // The network thread must be joined before the client it uses is destroyed, and the library is
    // cleaned up only after the client is gone.
    Stop();
    if (m_pMosq)
        mosquitto_destroy(m_pMosq);
    if (m_bLibInit)
        mosquitto_lib_cleanup();
}

bool MosquittoLink::Setup(const std::string& identity, const std::string& key, AgentLinkListener* listener,
                          std::string* error)
{
    mosquitto_lib_init();
    m_bLibInit = true;
    m_pListener = listener;
    // A null id with a clean session makes the library generate a random client id; this object
    // becomes the user data that the static callbacks cast back.
    m_pMosq = mosquitto_new(nullptr, true, this);
    if (m_pMosq == nullptr) {
        *error = "Unable to create new client instance (out of memory?!)";
        return false;
    }
    int rc = mosquitto_tls_psk_set(m_pMosq, key.c_str(), identity.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        // The handle is reset here as well as destroyed, so later calls find no client.
        mosquitto_destroy(m_pMosq);
        m_pMosq = nullptr;
        *error = std::string("Unable to configure the client for pre-shared-key based TLS support. Error: ") +
                 mosquitto_strerror(rc);
        return false;
    }
    mosquitto_connect_callback_set(m_pMosq, &MosquittoLink::OnConnect);
    mosquitto_publish_callback_set(m_pMosq, fncbOnPublish);
    mosquitto_subscribe_callback_set(m_pMosq, fncbOnSubscribe);
    mosquitto_message_callback_set(m_pMosq, &MosquittoLink::OnMessage);
    return true;
}

bool MosquittoLink::Connect(const std::string& host, int port, int keepAliveSecs, std::string* error)
{
    // Without a client (Setup not run or failed), this returns the library's invalid-argument text
    // instead of using a null handle.
    int rc = m_pMosq ? mosquitto_connect(m_pMosq, host.c_str(), port, keepAliveSecs) : MOSQ_ERR_INVAL;
    if (rc != MOSQ_ERR_SUCCESS) {
        *error = mosquitto_strerror(rc);
        return false;
    }
    return true;
}

bool MosquittoLink::StartLoop(std::string* error)
{
    int rc = mosquitto_loop_start(m_pMosq);
    if (rc != MOSQ_ERR_SUCCESS) {
        *error = mosquitto_strerror(rc);
        return false;
    }
    m_bLoopRunning = true;
    return true;
}

bool MosquittoLink::Subscribe(const std::string& topic, std::string* error)
{
    int rc = mosquitto_subscribe(m_pMosq, nullptr, topic.c_str(), 0);
    if (rc != MOSQ_ERR_SUCCESS) {
        *error = mosquitto_strerror(rc);
        return false;
    }
    return true;
}

bool MosquittoLink::Publish(const std::string& topic, const std::string& payload, std::string* error)
{
    int rc = mosquitto_publish(m_pMosq, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                               0, false);
    if (rc != MOSQ_ERR_SUCCESS) {
        *error = mosquitto_strerror(rc);
        return false;
    }
    return true;
}

void MosquittoLink::Disconnect()
{
    if (m_pMosq)
        mosquitto_disconnect(m_pMosq);
}

void MosquittoLink::Stop()
{
    if (!m_pMosq || !m_bLoopRunning)
        return;
    // Disconnecting first lets the loop end by itself, so the non-forced stop below can join the
    // thread.
    mosquitto_disconnect(m_pMosq);
    mosquitto_loop_stop(m_pMosq, false);
    m_bLoopRunning = false;
}

std::string MosquittoLink::ConnackText(int rc) const
{
    return mosquitto_connack_string(rc);
}

void MosquittoLink::OnConnect(mosquitto*, void* obj, int rc)
{
    MosquittoLink* self = static_cast<MosquittoLink*>(obj);
    if (self->m_pListener)
        self->m_pListener->OnLinkConnect(rc);
}

void MosquittoLink::OnMessage(mosquitto*, void* obj, const mosquitto_message* msg)
{
    MosquittoLink* self = static_cast<MosquittoLink*>(obj);
    // A null topic is passed on as an empty string and a non-positive length as 0.
    if (self->m_pListener && msg)
        self->m_pListener->OnLinkMessage(msg->topic ? msg->topic : "", msg->qos, msg->payload,
                                         msg->payloadlen > 0 ? static_cast<size_t>(msg->payloadlen) : 0);
}
