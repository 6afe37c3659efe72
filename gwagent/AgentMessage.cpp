/*
 * Frames agent messages as the fixed 32-byte btSignature, then a two-byte big-endian command code,
 * then the payload. It checks the same layout on receipt. CheckAgentMessage reports a too-short
 * input, the first byte where the signature differs, or the decoded code; it never looks at the
 * payload.
 */
#include "AgentMessage.h"

#include "AgentSettings.h"

const unsigned char btSignature[32] = {
    0x3c, 0x71, 0xe5, 0xa0, 0xd4, 0x8b, 0x29, 0xf6, 0x70, 0x5e, 0xc3, 0x1a, 0x9b, 0x84, 0xd2, 0x6f,
    0x1e, 0xa3, 0x57, 0xc0, 0xb9, 0x62, 0x4d, 0x8e, 0x05, 0xf7, 0xa3, 0x1c, 0x6d, 0x29, 0xb8, 0xe4};

std::string BuildAgentMessage(unsigned short code, const std::string& payload)
{
    std::string m;
    m.reserve(kAgentHeaderBytes + payload.size());
    // sizeof gives the 32 bytes of the array itself, so with the code the header is
    // kAgentHeaderBytes (34) long.
    m.append(reinterpret_cast<const char*>(btSignature), sizeof(btSignature));
    // Big-endian: code 3 becomes the bytes 0x00, 0x03.
    m.push_back(static_cast<char>((code >> 8) & 0xFF));
    m.push_back(static_cast<char>(code & 0xFF));
    m += payload;
    return m;
}

AgentMessageInfo CheckAgentMessage(const std::string& message)
{
    AgentMessageInfo info;
    // Checked before any byte is read, so message[32] and message[33] exist. A 34-byte message
    // with no payload is valid.
    if (message.size() < kAgentHeaderBytes) {
        info.check = AgentMessageCheck::TooShort;
        return info;
    }
    for (size_t i = 0; i < sizeof(btSignature); ++i) {
        if (static_cast<unsigned char>(message[i]) != btSignature[i]) {
            info.check = AgentMessageCheck::BadSignature;
            info.mismatchIndex = i;
            return info;
        }
    }
    info.check = AgentMessageCheck::Valid;
    // Reassembles the code high byte first: bytes 0x01, 0x02 give 258.
    info.code = static_cast<unsigned short>((static_cast<unsigned char>(message[32]) << 8) |
                                            static_cast<unsigned char>(message[33]));
    return info;
}
