#pragma once

#include <cstddef>

// Fixed values of the gateway agent.
constexpr int kAgentBrokerPort = 19740;
constexpr int kAgentKeepAliveSecs = 60;
constexpr const char* kCmdStoreHost = "127.0.0.1";
constexpr int kCmdStorePort = 19739;
constexpr const char* kMasterOwnBroker = "127.0.0.1";
constexpr const char* kAgentDefaultPsk = "8E41D07C2B95F3A6D1C84E0B7F2A9D35C6E1B4087A3F92D5E0C1B6A4F7D83E92";
// Build settings (see gwagent/CMakeLists.txt).
constexpr const char* kAgentCloudBroker = QELO_AGENT_CLOUD_BROKER;
constexpr const char* kAgentRouteLookup = QELO_AGENT_ROUTE_LOOKUP;

// Agent message limits.
constexpr size_t kAgentHeaderBytes = 34;
constexpr size_t kAgentMaxArchiveBytes = 20971520;
// A peer that floods us must not exhaust memory: beyond these a new message
// from that peer is dropped until the main loop has taken some.
constexpr size_t kAgentMaxQueuedPerPeer = 16;
constexpr size_t kAgentMaxQueuedBytesPerPeer = 3 * (kAgentMaxArchiveBytes + kAgentHeaderBytes);

constexpr unsigned short kAgentCodePing = 1;
constexpr unsigned short kAgentCodePong = 2;
constexpr unsigned short kAgentCodeFiles = 3;

constexpr int kAgentPingSecs = 10;
constexpr int kAgentBrokerCheckSecs = 60;
