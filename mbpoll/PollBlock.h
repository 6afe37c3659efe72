#pragma once

#include <cstdint>
#include <sstream>
#include <vector>

class MbpollCommand;
class Port;

// Registers or coils per request: below the protocol's own limits on purpose.
constexpr unsigned int POLL_BLOCK_MAX_REGISTERS = 120;

// One read request for a run of registers (or coils) of one slave and one
// function code; every tag of the block is taken out of the one reply.
class PollBlock {
public:
    PollBlock();
    virtual ~PollBlock();

    // Resets the block and starts it with one tag's registers.
    bool Init(uint32_t slaveId, uint16_t registerAddress, uint8_t functionCode,
              uint16_t dataSizeInBits);
    static bool ValidateIncomingRegisters(uint16_t registerAddress, uint8_t functionCode,
                                          uint16_t dataSizeInBits);
    // Whether the tag's registers can join; grows the block when they can.
    bool AddRegister(uint32_t slaveId, uint16_t registerAddress, uint8_t functionCode,
                     uint16_t dataSizeInBits);
    bool AddTag(MbpollCommand* tag);
    bool IsTimeToPollOrSimulate();
    // Where the tag's data starts in a reply in Modbus TCP form.
    void GetDataIndex(const MbpollCommand* tag, unsigned int& byteIndex,
                      unsigned int& bitIndex) const;
    // Data bytes a complete reply to this block carries.
    unsigned int ExpectedByteCount() const;
    // One exchange. False: the port failed or the reply was out of sequence
    // (the port has been disconnected).
    bool PollData(uint16_t transactionId, Port* port, int timeoutSeconds);

    // Whether a reply that passed ValidateResponsePacket is the answer to
    // this block: byte count and length as requested and, where the framing
    // has no transaction id, the unit id of the polled slave. Reason in log.
    bool ReplyMatchesBlock(const unsigned char* buffer, int length, bool checkUnitId,
                           std::stringstream& log) const;

    // Packs sorted tags into blocks (appended to blocks), then reorders them
    // and logs the table. Tags whose registers fit no request join no block.
    static void CreatePollblocks(const std::vector<MbpollCommand*>& tags,
                                 std::vector<PollBlock*>& blocks);
    // Drops empty blocks and interleaves slaves: A1 A2 A3 B1 B2 C1 becomes
    // A1 B1 C1 A2 B2 A3.
    static void OptimizePollBlocks(std::vector<PollBlock*>& blocks);
    static void PrintPollBlocks(const std::vector<PollBlock*>& blocks);

    uint16_t m_nStartRegister;
    uint32_t m_nSlaveId;
    uint8_t m_nFunctionCode;
    uint8_t m_nRegisterCount;
    std::vector<MbpollCommand*> m_vecTags;
    MbpollCommand* m_pLowestTag;
    MbpollCommand* m_pHighestTag;
    uint32_t m_nPollKind;
    uint64_t m_ullPollIntervalMs;
    bool m_bPolledOnce;
    uint64_t m_ullPollDeadline;
    std::stringstream m_sstrLog;

private:
    void FlushLog();
    // Takes every tag out of a good reply and sends the records in one
    // pipelined round trip; false when the records did not all reach the
    // destination (the tags are then set back as if nothing was sent).
    bool ExtractAndSend(const unsigned char* buffer);
};
