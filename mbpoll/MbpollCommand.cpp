/*
 * Modbus TCP tag logic: builds read requests, checks replies, and takes one tag's value out of a
 * block's reply, sending it under the deadband and refresh rules. A block's request comes from
 * CreateRequestPacket, and its reply passes ValidateResponsePacket before ExtractData is called
 * for each tag on the shared buffer. ExtractData reads a coil or input bit directly and a register
 * through ExtractRegisterRaw and ApplyScaling. SaveSendState and RestoreSendState copy the four
 * fields a send changes, so a poll whose records were lost can be rolled back and sent again.
 */
#include "MbpollCommand.h"

#include "CLog.h"
#include "Utils.h"

#include <cmath>
#include <cstring>

MbpollCommand::MbpollCommand() = default;

MbpollCommand::~MbpollCommand() = default;

bool MbpollCommand::Init(const std::string& line)
{
    return Command::Init(line);
}

// Rounds up to whole 16-bit registers: 1 bit gives 1, 16 gives 1, 17 gives 2, 32 gives 2.
unsigned int MbpollCommand::RegisterCount(unsigned int dataSizeInBits)
{
    return (dataSizeInBits + 15) / 16;
}

bool MbpollCommand::CreateRequestPacket(uint16_t transactionId, unsigned char* buffer, int& length,
                                        uint8_t functionCode, uint8_t slaveId,
                                        uint16_t startRegister, uint32_t sizeInBits)
{
    // MBAP header: transaction id big-endian, protocol id 0, then length 6 for the unit id and the
    // five PDU bytes that follow.
    buffer[0] = static_cast<unsigned char>(transactionId >> 8);
    buffer[1] = static_cast<unsigned char>(transactionId & 0xFF);
    buffer[2] = 0;
    buffer[3] = 0;
    buffer[4] = 0;
    buffer[5] = 6;
    buffer[6] = slaveId;
    buffer[7] = functionCode;
    buffer[8] = static_cast<unsigned char>(startRegister >> 8);
    buffer[9] = static_cast<unsigned char>(startRegister & 0xFF);
    buffer[10] = 0;
    // The count's high byte is always 0; a tag of 16 bits or fewer asks for one register or coil.
    buffer[11] = static_cast<unsigned char>(sizeInBits <= 16 ? 1 : RegisterCount(sizeInBits));
    length = 12;
    return true;
}

void MbpollCommand::GetModbusExceptionResponseFromCode(int code, std::string& text)
{
    switch (code) {
    case 1:
        text = "Illegal function code in the request. Exception Code = ";
        break;
    case 2:
        text = "Illegal data address in the request. Exception Code = ";
        break;
    case 3:
        text = "Illegal data value in the request. Exception Code = ";
        break;
    case 4:
        text = "Slave failure to fill in the response. Exception Code = ";
        break;
    default:
        text = "Unknown Exception Code = ";
        break;
    }
    text += std::to_string(code);
}

bool MbpollCommand::ValidateResponsePacket(const unsigned char* buffer, int length,
                                           uint8_t functionCode, std::stringstream& log)
{
    // An exception reply carries a function code other than the request's, with the exception code
    // in byte 8; a refused read of function 3 with code 2 logs "Illegal data address in the
    // request. Exception Code = 2".
    if (length >= 9 && buffer[7] != functionCode) {
        std::string text;
        GetModbusExceptionResponseFromCode(buffer[8], text);
        log << "DataSource: " << text;
        return false;
    }
    // Nine bytes are the header, function code and byte count, so at least one data byte must
    // follow.
    if (length > 9)
        return true;
    log << "DataSource: Insufficient data received!";
    return false;
}

unsigned long long MbpollCommand::ExtractRegisterRaw(const unsigned char* data) const
{
    // Work on a copy: the other tags of the block read the same bytes.
    unsigned char work[4];
    memcpy(work, data, sizeof(work));
    // Byte swap exchanges the bytes inside each register, and register swap exchanges the two
    // registers; bytes A B C D with both set become D C B A before they are joined big-endian.
    if (m_nDataSizeInBits >= 16 && m_bByteSwap)
        std::swap(work[0], work[1]);
    if (m_nDataSizeInBits > 16 && m_bByteSwap)
        std::swap(work[2], work[3]);
    if (m_nDataSizeInBits > 16 && m_bRegisterSwap) {
        std::swap(work[0], work[2]);
        std::swap(work[1], work[3]);
    }
    unsigned long long raw = (static_cast<unsigned long long>(work[0]) << 8) | work[1];
    if (m_nDataSizeInBits > 16)
        raw = (raw << 16) | (static_cast<unsigned long long>(work[2]) << 8) | work[3];
    // Values are at most 32 bits wide.
    unsigned int size = m_nDataSizeInBits > 32 ? 32 : m_nDataSizeInBits;
    return ShiftAndMask(raw, m_nStartBitPosition, size);
}

bool MbpollCommand::ExtractData(const unsigned char* buffer, unsigned int byteIndex,
                                unsigned int bitIndex)
{
    std::stringstream valueText;
    double value = 0;
    bool changed = false;

    if (m_nFunctionCode == 1 || m_nFunctionCode == 2) {
        // Bits are packed from the low bit of each byte: bitIndex 10 picks bit 2 of
        // buffer[byteIndex].
        int bit = (buffer[byteIndex] >> (bitIndex & 7)) & 1;
        value = bit;
        valueText << bit;
        changed = value != m_dLastValue;
    } else if (m_nFunctionCode == 3 || m_nFunctionCode == 4) {
        unsigned long long raw = ExtractRegisterRaw(buffer + byteIndex);
        value = ApplyScaling(raw, valueText);
        // The first register value always counts as changed; after that, only a move larger than
        // the absolute deadband does.
        changed = !m_bSentOnce || std::fabs(value - m_dLastValue) > m_dAbsoluteDeadband;
    } else {
        return false;
    }

    // An unchanged value is still sent when the refresh timer has run out, so a steady value is
    // repeated every m_nRefreshIntervalSecs.
    if (!m_bSentOnce) {
        m_bSentOnce = true;
    } else if (!changed &&
               !CheckIfTimerExpired(&m_ullRefreshDeadline, m_nRefreshIntervalSecs, true)) {
        return true;
    }

    // The percent deadband is recomputed only after m_dLastValue holds the value being sent.
    m_dLastValue = value;
    if (m_dDeadband != 0 && m_bDeadbandInPercent)
        ComputeAbsoluteDeadband();
    return SendDataToUpstream(valueText.str());
}

uint64_t MbpollCommand::SortKey() const
{
    // Slave in bits 24 to 31, function code in 16 to 23, register below: slave 200, function 3,
    // register 100 give 0xC8030064.
    return (static_cast<uint64_t>(static_cast<uint32_t>(m_nSlaveId) & 0xFF) << 24) |
           (static_cast<uint64_t>(m_nFunctionCode) << 16) | m_nRegisterAddress;
}

MbpollCommand::SendState MbpollCommand::SaveSendState() const
{
    return SendState{m_dLastValue, m_dAbsoluteDeadband, m_bSentOnce, m_ullRefreshDeadline};
}

void MbpollCommand::RestoreSendState(const SendState& state)
{
    m_dLastValue = state.lastValue;
    m_dAbsoluteDeadband = state.absoluteDeadband;
    m_bSentOnce = state.sentOnce;
    m_ullRefreshDeadline = state.refreshDeadline;
}
