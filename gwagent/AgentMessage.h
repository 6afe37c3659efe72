#pragma once

#include <string>

// Agent message: 32-byte signature, 16-bit big-endian command code, payload.
// The signature is a format check only: anyone who can publish on an agent
// topic can produce it, so what a message carries is always treated as hostile.
extern const unsigned char btSignature[32];

std::string BuildAgentMessage(unsigned short code, const std::string& payload = std::string());

enum class AgentMessageCheck { Valid, TooShort, BadSignature };
struct AgentMessageInfo {
    AgentMessageCheck check = AgentMessageCheck::TooShort;
    size_t mismatchIndex = 0;  // BadSignature: first differing byte
    unsigned short code = 0;   // Valid
};
AgentMessageInfo CheckAgentMessage(const std::string& message);
