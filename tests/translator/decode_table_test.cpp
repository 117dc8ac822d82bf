// The decode table row by row: which row wins each word and the IR its handler
// builds, plus structural checks on the table itself.

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <utility>

#include "tests/translator/instruction_cases.h"
#include "tests/translator/ir_text.h"
#include "translator/decoder.h"
#include "translator/fields.h"

namespace tw::translator {
namespace {

using testing::kInstructionCases;
using testing::kNoRow;
using testing::InstructionCase;

std::string CaseName(const InstructionCase& instruction_case) {
    char word[16];
    std::snprintf(word, sizeof word, "%08x", instruction_case.word);
    return std::string(instruction_case.assembly) + " [" + word + "]";
}

// Runs the winning row's handler on a fresh builder and cache, as the driver
// would for the first word of a translation, and describes the outcome.
std::string DecodeOnFreshCache(uint32_t word, int row) {
    if (row == kNoRow) {
        return "no row";
    }
    ir::IRBuilder builder;
    ConstantCache cache{};
    cache.builder = &builder;
    ir::BasicBlock block;
    const DecodeEntry& entry = DecodeTableRows()[static_cast<size_t>(row)];
    if (!entry.handler(word, testing::kCasePc, cache, &block)) {
        // A rejecting handler must decide before it creates anything.
        EXPECT_EQ(builder.next_id, 1u);
        EXPECT_TRUE(builder.values.empty());
        EXPECT_TRUE(block.instructions.empty());
        return "rejected";
    }
    // Every created value is accounted for: ids are gapless in creation order.
    EXPECT_EQ(builder.next_id, builder.values.size() + 1);
    for (size_t index = 0; index < builder.values.size(); ++index) {
        EXPECT_EQ(builder.values[index]->id, index + 1);
    }
    return testing::InstructionsText(block.instructions);
}

TEST(DecodeTable, EveryCaseMatchesItsRowAndBuildsItsIr) {
    for (const InstructionCase& instruction_case : kInstructionCases) {
        SCOPED_TRACE(CaseName(instruction_case));
        const int row = MatchDecodeRow(instruction_case.word);
        EXPECT_EQ(row, instruction_case.row);
        EXPECT_EQ(DecodeOnFreshCache(instruction_case.word, row), instruction_case.expected);
    }
}

TEST(DecodeTable, EveryRowHasACase) {
    std::set<int> covered;
    for (const InstructionCase& instruction_case : kInstructionCases) {
        covered.insert(instruction_case.row);
    }
    for (int row = 0; row < static_cast<int>(DecodeTableRows().size()); ++row) {
        EXPECT_TRUE(covered.count(row)) << "row " << row << " has no instruction case";
    }
}

TEST(DecodeTable, HasEightyThreeRowsWithValuesInsideTheirMasks) {
    ASSERT_EQ(DecodeTableRows().size(), 83u);
    for (size_t row = 0; row < DecodeTableRows().size(); ++row) {
        const DecodeEntry& entry = DecodeTableRows()[row];
        EXPECT_EQ(entry.value & ~entry.mask, 0u) << "row " << row << " can never match";
        EXPECT_NE(entry.handler, nullptr) << "row " << row;
    }
}

// Each row wins its own canonical word (its value with every free bit clear),
// so no row is shadowed by an earlier one.
TEST(DecodeTable, EveryRowWinsItsCanonicalWord) {
    for (size_t row = 0; row < DecodeTableRows().size(); ++row) {
        EXPECT_EQ(MatchDecodeRow(DecodeTableRows()[row].value), static_cast<int>(row)) << "row " << row;
    }
}

// Two rows overlap when some word matches both. The only intended overlaps are
// CMP before the SUBS rows it specialises (SUBS with Rd = 31).
TEST(DecodeTable, OnlyTheCmpRowsOverlapLaterRows) {
    const auto rows = DecodeTableRows();
    std::set<std::pair<size_t, size_t>> overlaps;
    for (size_t first = 0; first < rows.size(); ++first) {
        for (size_t second = first + 1; second < rows.size(); ++second) {
            const uint32_t common = rows[first].mask & rows[second].mask;
            if (((rows[first].value ^ rows[second].value) & common) == 0) {
                overlaps.insert({first, second});
            }
        }
    }
    const std::set<std::pair<size_t, size_t>> intended = {
        {39, 41},  // CMP Xn, Xm before SUBS Xd, Xn, Xm
        {40, 42},  // CMP Wn, Wm before SUBS Wd, Wn, Wm
    };
    EXPECT_EQ(overlaps, intended);
    EXPECT_EQ(MatchDecodeRow(0xEB00001F), 39);
    EXPECT_EQ(MatchDecodeRow(0x6B00001F), 40);
}

TEST(DecodeTable, RowOpcodesAreThePrincipalIrOpcodes) {
    const std::pair<size_t, ir::Opcode> samples[] = {
        {0, ir::Opcode::Nop},         {1, ir::Opcode::Return},    {24, ir::Opcode::Mov},
        {33, ir::Opcode::Broadcast},  {39, ir::Opcode::Compare},  {56, ir::Opcode::Load},
        {57, ir::Opcode::Store},      {58, ir::Opcode::CondBranch}, {66, ir::Opcode::Call},
        {69, ir::Opcode::And},        {72, ir::Opcode::Add},      {75, ir::Opcode::Shl},
        {82, ir::Opcode::Xor},
    };
    for (const auto& [row, opcode] : samples) {
        EXPECT_EQ(DecodeTableRows()[row].opcode, opcode) << "row " << row;
    }
}

struct ExpansionCase {
    uint32_t imm8;
    uint32_t bits;
};

TEST(TranslatorFields, FloatingPointImmediateExpansion) {
    const ExpansionCase cases[] = {
        {0x70, 0x3F800000},  // 1.0
        {0x00, 0x40000000},  // 2.0
        {0xF0, 0xBF800000},  // -1.0
        {0x60, 0x3F000000},  // 0.5
        {0x7F, 0x3FF80000},  // 1.9375
        {0x80, 0xC0000000},  // -2.0
        {0x40, 0x3E000000},  // 0.125, the smallest magnitude
        {0x3F, 0x41F80000},  // 31.0, the largest magnitude
    };
    for (const ExpansionCase& expansion : cases) {
        EXPECT_EQ(expand_fp_imm8(expansion.imm8), expansion.bits) << std::hex << expansion.imm8;
    }
}

TEST(TranslatorFields, BitsAndSignExtension) {
    static_assert(bits<31, 0>(0xDEADBEEF) == 0xDEADBEEF);
    static_assert(bits<31, 31>(0x80000000) == 1);
    static_assert(bits<23, 5>(0x54FFFFE1) == 0x7FFFF);
    static_assert(sign_extend<7>(0x7E) == -2);
    static_assert(sign_extend<7>(0x3F) == 63);
    static_assert(sign_extend<21>(0x100000) == -0x100000);
    static_assert(sign_extend<64>(~uint64_t{0}) == -1);
    static_assert(branch_offset19(0x54FFFFE1) == -4);
    static_assert(branch_offset26(0x16000000) == -0x8000000);
    static_assert(branch_offset26(0x15FFFFFF) == 0x7FFFFFC);
    static_assert(field::imm12_shifted(0x91400420) == 0x1000);
    static_assert(field::simd_imm8(0x4F03F600) == 0x70);
    SUCCEED();
}

}  // namespace
}  // namespace tw::translator
