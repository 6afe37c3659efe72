// Packing tags into poll blocks, the block order across slaves and the
// merged poll rule.
#include "MbpollCommand.h"
#include "MbpollDataSource.h"
#include "PollBlock.h"
#include "TagLines.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Owns the tags through unique_ptr and the blocks as raw pointers. The destructor body deletes the
// blocks before the members are destroyed, so every block is gone before the tags its m_vecTags
// points at.
struct Built {
    std::vector<std::unique_ptr<MbpollCommand>> tags;
    std::vector<PollBlock*> blocks;
    ~Built()
    {
        for (PollBlock* b : blocks)
            delete b;
    }
};

// Tags from specs, sorted as the driver sorts them, then packed.
void Build(const std::vector<TagSpec>& specs, Built& out)
{
    // Non-owning view that is handed to SortTags and CreatePollblocks, while ownership stays in
    // out.tags.
    std::vector<MbpollCommand*> raw;
    // Ids count from 1 in spec order, so each tag gets a distinct tid whatever the caller put in
    // the specs.
    unsigned tid = 1;
    // The spec is taken by value so that setting tid leaves the caller's vector untouched.
    for (TagSpec s : specs) {
        s.tid = tid++;
        auto tag = std::make_unique<MbpollCommand>();
        // ASSERT_TRUE in a void helper returns only from Build, so a tag that fails Init leaves
        // fewer tags and blocks for the caller to compare.
        ASSERT_TRUE(tag->Init(TagLine(s))) << TagLine(s);
        raw.push_back(tag.get());
        out.tags.push_back(std::move(tag));
    }
    // Packing runs on the sorted order, as the driver feeds it.
    MbpollDataSource::SortTags(raw);
    PollBlock::CreatePollblocks(raw, out.blocks);
}

// Comparable summary of a block, with tags being how many tags it holds, so whole block lists can
// be checked with one EXPECT_EQ.
struct BlockShape {
    uint32_t slave;
    int fc;
    int start;
    int count;
    size_t tags;
    bool operator==(const BlockShape& o) const
    {
        return slave == o.slave && fc == o.fc && start == o.start && count == o.count && tags == o.tags;
    }
};

// Lets gtest print both block lists readably when EXPECT_EQ fails.
std::ostream& operator<<(std::ostream& os, const BlockShape& b)
{
    return os << "{slave " << b.slave << " fc " << b.fc << " start " << b.start << " count " << b.count
              << " tags " << b.tags << "}";
}

std::vector<BlockShape> Shapes(const std::vector<PollBlock*>& blocks)
{
    std::vector<BlockShape> out;
    for (const PollBlock* b : blocks)
        out.push_back({b->m_nSlaveId, b->m_nFunctionCode, b->m_nStartRegister, b->m_nRegisterCount,
                       b->m_vecTags.size()});
    return out;
}

// By default a tag is a 16-bit value polled "fastest".
TagSpec Reg(int slave, int fc, int reg, int size = 16, std::string poll = "fastest")
{
    TagSpec s;
    s.slave = slave;
    s.fc = fc;
    s.reg = reg;
    s.size = size;
    s.poll = poll;
    return s;
}

} // namespace

TEST(PollBlockBuild, PackingTable)
{
    // Registers 0, 2, ..., 118 make 60 tags of 32 bits that exactly cover registers 0 to 119,
    // which is 120 registers.
    std::vector<TagSpec> sixty;
    for (int r = 0; r <= 118; r += 2)
        sixty.push_back(Reg(1, 3, r, 32));
    std::vector<TagSpec> sixtyOne = sixty;
    sixtyOne.push_back(Reg(1, 3, 120, 32));

    // Traced example from the first case: 100 (1 register), 101 (32 bits, 101 and 102) and 103
    // touch, giving start 100, count 4, 3 tags; 104 is unused, so 105 opens a second block. The
    // 61st 32-bit tag at 120 would make 122 registers and starts its own block.
    struct Case {
        const char* what;
        std::vector<TagSpec> tags;
        std::vector<BlockShape> blocks;
    } cases[] = {
        {"adjoining and overlapping, then a gap",
         {Reg(1, 3, 100), Reg(1, 3, 101, 32), Reg(1, 3, 103), Reg(1, 3, 105)},
         {{1, 3, 100, 4, 3}, {1, 3, 105, 1, 1}}},
        {"sixty 32-bit tags fill 120 registers", sixty, {{1, 3, 0, 120, 60}}},
        {"the 61st starts a new block", sixtyOne, {{1, 3, 0, 120, 60}, {1, 3, 120, 2, 1}}},
        {"same register, 32 and 16 bits", {Reg(1, 3, 7, 32), Reg(1, 3, 7, 16)}, {{1, 3, 7, 2, 2}}},
        {"a wider tag at the start widens the block", {Reg(1, 4, 7, 16), Reg(1, 4, 7, 32)}, {{1, 4, 7, 2, 2}}},
        {"overlap at the top", {Reg(1, 3, 0, 32), Reg(1, 3, 1, 32)}, {{1, 3, 0, 3, 2}}},
        {"coils with a gap", {Reg(1, 1, 10, 1), Reg(1, 1, 11, 1), Reg(1, 1, 20, 1)},
         {{1, 1, 10, 2, 2}, {1, 1, 20, 1, 1}}},
        {"32 bits at 65535 join no block", {Reg(1, 3, 65535, 32), Reg(1, 3, 65535, 16)}, {{1, 3, 65535, 1, 1}}},
        {"function codes never share", {Reg(1, 3, 0), Reg(1, 4, 1)}, {{1, 3, 0, 1, 1}, {1, 4, 1, 1, 1}}},
        {"slave ids above 127 sort after lower ones", {Reg(200, 3, 0), Reg(255, 3, 0), Reg(3, 3, 0)},
         {{3, 3, 0, 1, 1}, {200, 3, 0, 1, 1}, {255, 3, 0, 1, 1}}},
    };
    for (const auto& c : cases) {
        // Labels any failure with the case name.
        SCOPED_TRACE(c.what);
        // A fresh Built per case frees that case's blocks at the end of the iteration.
        Built b;
        Build(c.tags, b);
        EXPECT_EQ(Shapes(b.blocks), c.blocks);
    }
}

// Blocks are expected one per slave in turn: first blocks of each slave, then second blocks, and
// so on. Slaves 1, 1, 2, 3, 3 give 1, 2, 3, 1, 3, and a single slave keeps its own order.
TEST(PollBlockBuild, RoundRobinAcrossSlaves)
{
    struct Case {
        std::vector<TagSpec> tags;
        std::vector<uint32_t> order;
    } cases[] = {
        // blocks of slaves 1, 1, 2, 3, 3
        {{Reg(1, 3, 0), Reg(1, 3, 500), Reg(2, 3, 0), Reg(3, 3, 0), Reg(3, 3, 500)}, {1, 2, 3, 1, 3}},
        // A1 A2 A3 B1 B2 C1
        {{Reg(1, 3, 0), Reg(1, 3, 500), Reg(1, 3, 1000), Reg(2, 3, 0), Reg(2, 4, 0), Reg(3, 3, 0)},
         {1, 2, 3, 1, 2, 1}},
        {{Reg(9, 3, 0), Reg(9, 3, 300), Reg(9, 4, 0)}, {9, 9, 9}},
    };
    for (const auto& c : cases) {
        Built b;
        Build(c.tags, b);
        std::vector<uint32_t> order;
        for (const PollBlock* blk : b.blocks)
            order.push_back(blk->m_nSlaveId);
        EXPECT_EQ(order, c.order);
    }
    // A1 A2 A3 B1 B2 C1 in detail: the blocks keep their identity.
    Built b;
    // In order these are A1 (start 0), B1, C1, A2 (start 500), B2 (fc 4), A3 (start 1000).
    Build(cases[1].tags, b);
    ASSERT_EQ(b.blocks.size(), 6u);
    EXPECT_EQ(b.blocks[0]->m_nStartRegister, 0);
    EXPECT_EQ(b.blocks[3]->m_nStartRegister, 500);
    EXPECT_EQ(b.blocks[4]->m_nFunctionCode, 4);
    EXPECT_EQ(b.blocks[5]->m_nStartRegister, 1000);
}

TEST(PollBlockBuild, DataIndex)
{
    Built b;
    std::vector<TagSpec> specs;
    // Coils 10 to 27 are 18 adjoining coils in one block, packed 8 to a byte, so 3 data bytes.
    for (int coil = 10; coil <= 27; ++coil)
        specs.push_back(Reg(1, 1, coil, 1));
    specs.push_back(Reg(1, 3, 100));
    specs.push_back(Reg(1, 3, 101, 32));
    specs.push_back(Reg(1, 3, 103));
    Build(specs, b);
    ASSERT_EQ(b.blocks.size(), 2u);
    struct Want {
        int reg;
        unsigned byte;
        unsigned bit;
    };
    // The first data byte is index 9 for both kinds. Coil 18 is coil 8 of the block, so byte 10,
    // bit 0. Register 103 is 3 registers after 100, so byte 9 + 3 * 2 = 15.
    std::map<int, std::vector<Want>> wants = {
        {1, {{10, 9, 0}, {11, 9, 1}, {18, 10, 0}, {27, 11, 1}}},
        {3, {{100, 9, 0}, {101, 11, 0}, {103, 15, 0}}},
    };
    for (const PollBlock* blk : b.blocks) {
        // operator[] yields an empty list for any other function code, so such a block checks
        // nothing.
        for (const Want& w : wants[blk->m_nFunctionCode]) {
            const MbpollCommand* tag = nullptr;
            for (const MbpollCommand* t : blk->m_vecTags)
                if (t->m_nRegisterAddress == w.reg)
                    tag = t;
            ASSERT_NE(tag, nullptr) << w.reg;
            unsigned byte = 0, bit = 0;
            blk->GetDataIndex(tag, byte, bit);
            EXPECT_EQ(byte, w.byte) << w.reg;
            EXPECT_EQ(bit, w.bit) << w.reg;
        }
    }
    // 18 coils round up to 3 bytes; 4 registers are 8 bytes.
    EXPECT_EQ(b.blocks[0]->ExpectedByteCount(), 3u);  // 18 coils
    EXPECT_EQ(b.blocks[1]->ExpectedByteCount(), 8u);  // 4 registers
}

// Merging favours the most frequent polling: fastest beats any interval, an interval beats once,
// and the smallest interval wins. Poll words match regardless of case.
TEST(PollBlockRule, MergedPollRule)
{
    struct Case {
        const char* what;
        std::vector<std::string> polls;
        uint32_t kind;
        uint64_t interval;
    } cases[] = {
        {"once only", {"once", "ONCE"}, POLL_KIND_ONCE, 0},
        {"once and 500 ms", {"once", "500"}, POLL_KIND_INTERVAL, 500},
        {"500 ms then once", {"500", "once"}, POLL_KIND_INTERVAL, 500},
        {"smallest interval", {"900", "300", "700"}, POLL_KIND_INTERVAL, 300},
        {"fastest wins", {"300", "Fastest", "once"}, POLL_KIND_FASTEST, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<TagSpec> specs;
        for (size_t i = 0; i < c.polls.size(); ++i)
            specs.push_back(Reg(1, 3, static_cast<int>(i), 16, c.polls[i]));
        Built b;
        Build(specs, b);
        ASSERT_EQ(b.blocks.size(), 1u);
        EXPECT_EQ(b.blocks[0]->m_nPollKind, c.kind);
        // The interval is only compared for interval blocks.
        if (c.kind == POLL_KIND_INTERVAL) {
            EXPECT_EQ(b.blocks[0]->m_ullPollIntervalMs, c.interval);
        }
    }
}

TEST(PollBlockRule, DueTimes)
{
    Built b;
    // Each tag is on its own slave, so three blocks come out in slave order 1, 2, 3.
    Build({Reg(1, 3, 0, 16, "once"), Reg(2, 3, 0, 16, "60000"), Reg(3, 3, 0, 16, "fastest")}, b);
    ASSERT_EQ(b.blocks.size(), 3u);
    PollBlock* once = b.blocks[0];
    PollBlock* slow = b.blocks[1];
    PollBlock* fast = b.blocks[2];
    // A once block stays due until a reply has been extracted.
    EXPECT_TRUE(once->IsTimeToPollOrSimulate());
    EXPECT_TRUE(once->IsTimeToPollOrSimulate());
    once->m_bPolledOnce = true;
    EXPECT_FALSE(once->IsTimeToPollOrSimulate());
    // An interval block is due at once, then after its interval.
    EXPECT_TRUE(slow->IsTimeToPollOrSimulate());
    EXPECT_FALSE(slow->IsTimeToPollOrSimulate());
    // A fastest block is due on every call.
    EXPECT_TRUE(fast->IsTimeToPollOrSimulate());
    EXPECT_TRUE(fast->IsTimeToPollOrSimulate());
}

TEST(PollBlockRule, ValidateIncomingRegisters)
{
    // The register field counts from the start register: 65535 holds 16 bits but not 17, and 65534
    // holds 32. Function codes 0 and 5 and a size of 0 are refused.
    EXPECT_TRUE(PollBlock::ValidateIncomingRegisters(65535, 3, 16));
    EXPECT_FALSE(PollBlock::ValidateIncomingRegisters(65535, 3, 17));
    EXPECT_TRUE(PollBlock::ValidateIncomingRegisters(65534, 4, 32));
    EXPECT_FALSE(PollBlock::ValidateIncomingRegisters(0, 5, 16));
    EXPECT_FALSE(PollBlock::ValidateIncomingRegisters(0, 0, 16));
    EXPECT_FALSE(PollBlock::ValidateIncomingRegisters(0, 3, 0));
}
