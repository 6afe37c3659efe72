#pragma once

#include "Command.h"

#include <cstdint>
#include <sstream>
#include <string>

// Tag of the Modbus client driver: a Command that also builds read requests,
// judges replies and takes its own value out of a block's reply.
class MbpollCommand : public Command {
public:
    MbpollCommand();
    ~MbpollCommand() override;

    bool Init(const std::string& line) override;

    // Modbus TCP read request (12 bytes) into buffer; always true.
    static bool CreateRequestPacket(uint16_t transactionId, unsigned char* buffer, int& length,
                                    uint8_t functionCode, uint8_t slaveId, uint16_t startRegister,
                                    uint32_t sizeInBits);
    // False for an exception reply or one too short to carry data; the
    // reason is written to log.
    static bool ValidateResponsePacket(const unsigned char* buffer, int length, uint8_t functionCode,
                                       std::stringstream& log);
    static void GetModbusExceptionResponseFromCode(int code, std::string& text);

    // Takes this tag's value out of a reply in TCP form and sends it by the
    // deadband and refresh rules. False for a failed send or a function code
    // outside 1 to 4.
    bool ExtractData(const unsigned char* buffer, unsigned int byteIndex, unsigned int bitIndex);

    // Raw value of a holding or input register tag at data (the tag's first
    // byte): swaps applied, start bit shifted out, masked to the data size.
    unsigned long long ExtractRegisterRaw(const unsigned char* data) const;

    // Registers (or coils) the tag takes in a request.
    static unsigned int RegisterCount(unsigned int dataSizeInBits);

    // Order of tags for block building: slave, function code, register.
    // 64-bit and unsigned, so slave ids 128 to 255 sort after 127.
    uint64_t SortKey() const;

    // What a send changes, kept so a poll whose records never reached the
    // destination can be undone and the values sent again.
    struct SendState {
        double lastValue;
        double absoluteDeadband;
        bool sentOnce;
        unsigned long long refreshDeadline;
    };
    SendState SaveSendState() const;
    void RestoreSendState(const SendState& state);
};
