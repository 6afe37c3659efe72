/*
 * Groups tags of one slave and one function code into single contiguous read requests, polls each
 * request over a Port and hands every tag its slice of the reply for delivery to the data queue or
 * the MQTT publisher. CreatePollblocks builds the blocks from sorted tags, first through
 * AddRegister, which grows a block's register span, then through AddTag, which records the tag and
 * sets the block's poll kind. PollData is the per-block exchange: it sends the request, checks the
 * reply with ValidateResponsePacket and ReplyMatchesBlock, then calls ExtractAndSend, which finds
 * each tag's data with GetDataIndex. Blocks hold their tags by pointer and never delete them.
 * m_bPolledOnce and the poll deadline carry state between passes.
 */
#include "PollBlock.h"

#include "CHiredis.h"
#include "CLog.h"
#include "DataQueue.h"
#include "DriverGlobals.h"
#include "LogStream.h"
#include "MbpollCommand.h"
#include "ModbusFrame.h"
#include "Port.h"
#include "Utils.h"

#include <iomanip>


PollBlock::PollBlock()
    : m_nStartRegister(0), m_nSlaveId(0), m_nFunctionCode(0), m_nRegisterCount(0),
      m_pLowestTag(nullptr), m_pHighestTag(nullptr), m_nPollKind(POLL_KIND_NEVER),
      m_ullPollIntervalMs(0), m_bPolledOnce(false), m_ullPollDeadline(0)
{
}

PollBlock::~PollBlock() = default;

void PollBlock::FlushLog()
{
    FlushLogStream(m_sstrLog);
}

// Rejects function codes outside 1 to 4, which are the four Modbus read functions, and a zero
// size. It also rejects a tag whose last register would pass 65535: two registers at 65535 give a
// last of 65536 and are refused. The sum is taken in unsigned long so it cannot wrap at 16 bits.
bool PollBlock::ValidateIncomingRegisters(uint16_t registerAddress, uint8_t functionCode,
                                          uint16_t dataSizeInBits)
{
    if (functionCode < 1 || functionCode > 4 || dataSizeInBits == 0)
        return false;
    unsigned long last =
        static_cast<unsigned long>(registerAddress) + MbpollCommand::RegisterCount(dataSizeInBits) - 1;
    return last <= 65535;
}

bool PollBlock::Init(uint32_t slaveId, uint16_t registerAddress, uint8_t functionCode,
                     uint16_t dataSizeInBits)
{
    // Every field is cleared before validation, so a block whose Init fails holds no tags and its
    // poll kind is never.
    m_nStartRegister = 0;
    m_nSlaveId = 0;
    m_nFunctionCode = 0;
    m_nRegisterCount = 0;
    m_vecTags.clear();
    m_pLowestTag = nullptr;
    m_pHighestTag = nullptr;
    m_nPollKind = POLL_KIND_NEVER;
    m_ullPollIntervalMs = 0;
    m_bPolledOnce = false;
    m_ullPollDeadline = 0;
    if (!ValidateIncomingRegisters(registerAddress, functionCode, dataSizeInBits))
        return false;
    m_nStartRegister = registerAddress;
    m_nFunctionCode = functionCode;
    m_nSlaveId = slaveId;
    m_nRegisterCount = static_cast<uint8_t>(MbpollCommand::RegisterCount(dataSizeInBits));
    return true;
}

bool PollBlock::AddRegister(uint32_t slaveId, uint16_t registerAddress, uint8_t functionCode,
                            uint16_t dataSizeInBits)
{
    if (slaveId != m_nSlaveId || functionCode != m_nFunctionCode ||
        !ValidateIncomingRegisters(registerAddress, functionCode, dataSizeInBits))
        return false;
    // The arithmetic is done in long so the sums cannot wrap. The block only grows upward from its
    // start. With a block covering 100..103, a tag at 104 of two registers makes it 100..105, and
    // so does a tag at 102 of four registers. A tag at 101 of one register fits unchanged, while a
    // tag at 99 or 106 is refused, so neighbours share a block only when tags arrive sorted by
    // address.
    const long start = m_nStartRegister;
    const long count = m_nRegisterCount;
    const long end = start + count - 1;
    const long tagCount = MbpollCommand::RegisterCount(dataSizeInBits);
    const long r = registerAddress;
    const long e = r + tagCount - 1;

    // Same start: the larger of the two lengths is kept.
    if (r == start && tagCount >= count) {
        m_nRegisterCount = static_cast<uint8_t>(tagCount);
        return true;
    }
    if (r >= start && e <= end)
        return true;
    // Directly after the end: allowed only while the total stays within POLL_BLOCK_MAX_REGISTERS,
    // so 118 registers plus a 4-register tag is refused.
    if (r == end + 1) {
        if (count + tagCount > static_cast<long>(POLL_BLOCK_MAX_REGISTERS))
            return false;
        m_nRegisterCount = static_cast<uint8_t>(count + tagCount);
        return true;
    }
    // Starts inside the block but runs past its end: the new length is measured from the block
    // start to the tag's last register.
    if (start <= r && r <= end && end < e) {
        if (e - start > static_cast<long>(POLL_BLOCK_MAX_REGISTERS) - 1)
            return false;
        m_nRegisterCount = static_cast<uint8_t>(e - start + 1);
        return true;
    }
    return false;
}

// The tag is kept by pointer and not owned, since the destructor is default. The block's poll kind
// follows its most demanding tag: FASTEST beats INTERVAL, INTERVAL beats ONCE and ONCE beats
// NEVER. INTERVAL keeps the shortest interval of its tags, and once the kind is FASTEST it no
// longer changes.
bool PollBlock::AddTag(MbpollCommand* tag)
{
    if (tag == nullptr)
        return false;
    m_vecTags.push_back(tag);
    if (m_pLowestTag == nullptr || tag->m_nRegisterAddress < m_pLowestTag->m_nRegisterAddress)
        m_pLowestTag = tag;
    if (m_pHighestTag == nullptr || tag->m_nRegisterAddress > m_pHighestTag->m_nRegisterAddress)
        m_pHighestTag = tag;
    m_ullPollDeadline = 1;

    if (m_nPollKind != POLL_KIND_FASTEST) {
        if (tag->m_nPollKind == POLL_KIND_FASTEST) {
            m_nPollKind = POLL_KIND_FASTEST;
        } else if (tag->m_nPollKind == POLL_KIND_INTERVAL) {
            if (m_nPollKind != POLL_KIND_INTERVAL || tag->m_ullPollIntervalMs < m_ullPollIntervalMs)
                m_ullPollIntervalMs = tag->m_ullPollIntervalMs;
            m_nPollKind = POLL_KIND_INTERVAL;
        } else if (tag->m_nPollKind == POLL_KIND_ONCE && m_nPollKind != POLL_KIND_INTERVAL) {
            m_nPollKind = POLL_KIND_ONCE;
        }
    }
    return true;
}

// IsPollDue may move the deadline through the pointer, and the copy is written back so the next
// check starts from the moved value.
bool PollBlock::IsTimeToPollOrSimulate()
{
    unsigned long long deadline = m_ullPollDeadline;
    bool due = IsPollDue(static_cast<int32_t>(m_nPollKind), m_bPolledOnce, &deadline, m_ullPollIntervalMs);
    m_ullPollDeadline = deadline;
    return due;
}

// Offsets count from byte 9, the first data byte of a Modbus TCP reply, after the 7-byte header,
// the function code and the byte count. For coils and discrete inputs, a tag 10 past the block
// start sits in byte 10, bit 2. For registers, a tag 3 past the start begins at byte 15.
void PollBlock::GetDataIndex(const MbpollCommand* tag, unsigned int& byteIndex,
                             unsigned int& bitIndex) const
{
    if (m_nFunctionCode == 1 || m_nFunctionCode == 2) {
        uint16_t d = static_cast<uint16_t>(tag->m_nRegisterAddress - m_nStartRegister);
        byteIndex = 9 + d / 8;
        bitIndex = d % 8;
    } else {
        byteIndex = 9 + 2 * static_cast<unsigned int>(
                                static_cast<uint16_t>(tag->m_nRegisterAddress - m_nStartRegister));
        bitIndex = 0;
    }
}

// For example, 10 coils need 2 bytes and 10 registers need 20.
unsigned int PollBlock::ExpectedByteCount() const
{
    if (m_nFunctionCode == 1 || m_nFunctionCode == 2)
        return (m_nRegisterCount + 7u) / 8u;
    return 2u * m_nRegisterCount;
}

bool PollBlock::ReplyMatchesBlock(const unsigned char* buffer, int length, bool checkUnitId,
                                  std::stringstream& log) const
{
    // Byte 6 is the unit id, and only the low byte of the slave id is compared because that field
    // holds one byte.
    if (checkUnitId && buffer[6] != (m_nSlaveId & 0xFF)) {
        log << "PollBlock: Reply from slave id = " << static_cast<unsigned>(buffer[6])
            << " does not answer the request to slave id = " << m_nSlaveId << ". Rejected!";
        return false;
    }
    const unsigned int expected = ExpectedByteCount();
    // The reply must be exactly the header plus the requested data bytes, so a short or padded
    // reply is refused rather than read in part.
    if (buffer[8] != expected || length != static_cast<int>(9 + expected)) {
        log << "PollBlock: Reply byte count = " << static_cast<unsigned>(buffer[8]) << " (length "
            << length << ") does not match the " << expected
            << " data bytes requested from slave id = " << m_nSlaveId << ". Rejected!";
        return false;
    }
    return true;
}

bool PollBlock::ExtractAndSend(const unsigned char* buffer)
{
    // Returning false leaves m_bPolledOnce unset in PollData, so a block polled once is tried
    // again.
    if (g_pHiredis == nullptr && g_pMQTTPub == nullptr) {
        m_sstrLog << "PollBlock: No data destination. Values of slave id = " << m_nSlaveId
                  << " kept for the next poll";
        FlushLog();
        return false;
    }
    // Records of unknown outcome are settled before anything new goes.
    if (g_pHiredis != nullptr && !SettleDataQueue()) {
        m_sstrLog << "PollBlock: The data queue has not told yet what it kept of earlier records. Values of slave id = "
                  << m_nSlaveId << " kept for the next poll";
        FlushLog();
        return false;
    }
    MQTTPub* pubBefore = g_pMQTTPub;

    // Every tag's send state is saved first, so any failure below can put all tags back as they
    // were.
    std::vector<MbpollCommand::SendState> saved;
    saved.reserve(m_vecTags.size());
    for (MbpollCommand* tag : m_vecTags)
        saved.push_back(tag->SaveSendState());

    const bool toRedis = g_pHiredis != nullptr && DataQueuePusher().BeginBatch();
    bool delivered = true;
    // Each tag's place in the batch (-1: it sent nothing).
    std::vector<long> queued(m_vecTags.size(), -1);
    for (size_t i = 0; i < m_vecTags.size(); ++i) {
        MbpollCommand* tag = m_vecTags[i];
        unsigned int byteIndex = 0;
        unsigned int bitIndex = 0;
        GetDataIndex(tag, byteIndex, bitIndex);
        // Reset before extraction so a tag that queues nothing reads back as -1.
        tag->m_nQueuedIndex = -1;
        if (!tag->ExtractData(buffer, byteIndex, bitIndex))
            delivered = false;
        queued[i] = tag->m_nQueuedIndex;
    }
    // A publisher dropped during the sends swallowed the later records.
    if (pubBefore != nullptr && g_pMQTTPub == nullptr)
        delivered = false;
    if (!delivered) {
        for (size_t i = 0; i < m_vecTags.size(); ++i)
            m_vecTags[i]->RestoreSendState(saved[i]);
    }
    if (toRedis) {
        // The tags whose records the store did not keep are set back, now or
        // once the store has told (the block outlives the wait: blocks are
        // rebuilt only when the driver starts).
        std::vector<MbpollCommand*> tags = m_vecTags;
        // The callback captures copies, so it does not depend on this call's locals. It sets tags
        // back only when every extraction went through; otherwise all of them were restored above.
        const bool all = delivered;
        std::string why;
        const ListPusher::Result r = EndDataQueueBatch(
            [tags, saved, queued, all](const std::vector<bool>& stored) {
                if (!all)
                    return;
                for (size_t i = 0; i < tags.size(); ++i) {
                    const long at = queued[i];
                    if (at >= 0 && (static_cast<size_t>(at) >= stored.size() || !stored[static_cast<size_t>(at)]))
                        tags[i]->RestoreSendState(saved[i]);
                }
            },
            &why);
        if (r != ListPusher::Result::Stored) {
            m_sstrLog << "DataSource: Unable to log the data to Data Sink Queue " << DATA_MSGQ_NAME << " (" << why
                      << ")";
            FlushLog();
            // No answer: the store's outcome is still pending, so "sent again" is not logged.
            // SettleDataQueue at the next call settles it before anything new goes.
            if (r == ListPusher::Result::NoAnswer) {
                m_sstrLog << "PollBlock: Values of slave id = " << m_nSlaveId
                          << " sent without an answer: what the store kept is found out before anything more goes";
                FlushLog();
                return false;
            }
            delivered = false;
        }
    }
    if (!delivered) {
        m_sstrLog << "PollBlock: Values of slave id = " << m_nSlaveId
                  << " not delivered. They will be sent again";
        FlushLog();
    }
    return delivered;
}

// Returns false only for a port failure or an out-of-sync transaction id, each after a Disconnect.
// A request that cannot be formed, a rejected reply or a failed delivery returns true and keeps
// the connection.
bool PollBlock::PollData(uint16_t transactionId, Port* port, int timeoutSeconds)
{
    // Zeroed so that nothing a reply did not carry is ever read as data.
    unsigned char buffer[MODBUS_FRAME_BUFFER_SIZE] = {};
    int length = 0;
    // The size goes in as bits, sixteen for each entry of m_nRegisterCount.
    if (!MbpollCommand::CreateRequestPacket(transactionId, buffer, length, m_nFunctionCode,
                                            static_cast<uint8_t>(m_nSlaveId), m_nStartRegister,
                                            m_nRegisterCount * 16u)) {
        m_sstrLog << "PollBlock: Unable to form data request!";
        FlushLog();
        // Not a port failure, so the connection is kept.
        return true;
    }

    int result = port->SendAndReceiveData(timeoutSeconds, buffer, length);
    if (result < 0) {
        port->Disconnect();
        return false;
    }
    if (!port->CheckTSN(transactionId, buffer, result)) {
        m_sstrLog << "PollBlock: Request and Response are out of sync!";
        FlushLog();
        port->Disconnect();
        return false;
    }
    // RTU carries no transaction id: only the unit id tells whose reply it is.
    const bool rtuFraming = port->IsRTUFraming();
    if (!MbpollCommand::ValidateResponsePacket(buffer, result, m_nFunctionCode, m_sstrLog)) {
        FlushLog();
        // Without transaction ids a reply that comes after the time-out
        // would be taken for the next request's: start that one afresh.
        if (result == 0 && rtuFraming)
            port->Disconnect();
        return true;
    }
    if (!ReplyMatchesBlock(buffer, result, rtuFraming, m_sstrLog)) {
        FlushLog();
        // Out of step with the line: whatever is still on its way belongs
        // to no request that follows.
        if (rtuFraming)
            port->Disconnect();
        return true;
    }

    if (ExtractAndSend(buffer)) {
        m_sstrLog << "The above data came from device with slave id = " << m_nSlaveId;
        FlushLog();
        // Marked polled only after delivery succeeds, so undelivered values are fetched again on a
        // later pass.
        m_bPolledOnce = true;
    }
    return true;
}

// Each tag joins the first block, of any slave, whose AddRegister accepts it; a mismatched slave
// or function code is refused there. Otherwise the tag starts a new block, and if Init refuses it,
// the tag and that block are both dropped. The log stream is emptied after each line.
void PollBlock::CreatePollblocks(const std::vector<MbpollCommand*>& tags,
                                 std::vector<PollBlock*>& blocks)
{
    std::stringstream log;
    for (MbpollCommand* tag : tags) {
        log << "slaveid = " << tag->m_nSlaveId << " fc = " << static_cast<int>(tag->m_nFunctionCode)
            << " addr = " << tag->m_nRegisterAddress;
        if (m_pLog != nullptr)
            m_pLog->Log(log);
        log.str(std::string());

        const uint32_t slave = static_cast<uint32_t>(tag->m_nSlaveId);
        PollBlock* owner = nullptr;
        for (PollBlock* block : blocks) {
            if (block->AddRegister(slave, tag->m_nRegisterAddress, tag->m_nFunctionCode,
                                   tag->m_nDataSizeInBits)) {
                owner = block;
                break;
            }
        }
        if (owner == nullptr) {
            owner = new PollBlock;
            if (!owner->Init(slave, tag->m_nRegisterAddress, tag->m_nFunctionCode,
                             tag->m_nDataSizeInBits)) {
                delete owner;
                continue;
            }
            blocks.push_back(owner);
        }
        owner->AddTag(tag);
    }
    OptimizePollBlocks(blocks);
    PrintPollBlocks(blocks);
}

// Empty blocks are deleted first. Then, in rounds, each round walks the remaining blocks in order
// and takes a block whenever its slave differs from the one taken just before it in that round;
// the rest wait for the next round. Each round takes at least its first block, so the loop ends.
// For example, A1 A2 B1 A3 gives A1 B1 A3 and then A2.
void PollBlock::OptimizePollBlocks(std::vector<PollBlock*>& blocks)
{
    std::vector<PollBlock*> remaining;
    for (PollBlock* block : blocks) {
        if (block->m_vecTags.empty())
            delete block;
        else
            remaining.push_back(block);
    }
    std::vector<PollBlock*> ordered;
    ordered.reserve(remaining.size());
    while (!remaining.empty()) {
        std::vector<PollBlock*> rest;
        const PollBlock* last = nullptr;
        for (PollBlock* block : remaining) {
            if (last == nullptr || block->m_nSlaveId != last->m_nSlaveId) {
                ordered.push_back(block);
                last = block;
            } else {
                rest.push_back(block);
            }
        }
        remaining.swap(rest);
    }
    blocks.swap(ordered);
}

void PollBlock::PrintPollBlocks(const std::vector<PollBlock*>& blocks)
{
    // Nothing is logged without a log; otherwise a header line is followed by one row per block,
    // numbered from 1.
    if (m_pLog == nullptr)
        return;
    std::stringstream log;
    log << "s.no  slave-id  fc  start-reg size-in-regs  tag-count";
    m_pLog->Log(log);
    int n = 0;
    for (const PollBlock* block : blocks) {
        log << std::setw(2) << ++n << "  " << std::setw(5) << block->m_nSlaveId << "  "
            << std::setw(6) << static_cast<int>(block->m_nFunctionCode) << "  " << std::setw(7)
            << block->m_nStartRegister << "  " << std::setw(9)
            << static_cast<int>(block->m_nRegisterCount) << "  " << std::setw(12)
            << block->m_vecTags.size();
        m_pLog->Log(log);
    }
}
