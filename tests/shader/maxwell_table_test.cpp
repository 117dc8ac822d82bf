/*
 * Checks the instruction table and its opcode lookup against a second, hand-written copy of the
 * rows. One test compares the two lists position by position, and the rest probe the lookup: an
 * opcode in the table must yield a reference to its own row, and a byte outside it must yield the
 * one kUnknown row. That fallback is recognised by address, because its opcode field equals NOP's.
 * The tests share only constant data, so they can run in any order. Adding, removing or moving a
 * row means updating kExpectedRows and the counts of 81 here too.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "shader/maxwell_decoder.h"

namespace {

using gomra::shader::MaxwellOpcode;
using gomra::shader::maxwell::get_instruction_info;
using gomra::shader::maxwell::InstructionInfo;
using gomra::shader::maxwell::kInstructionInfoTable;
using gomra::shader::maxwell::kUnknown;
using F = gomra::shader::maxwell::InstructionFormat;

// The opcode is a raw byte rather than a MaxwellOpcode, so a wrong enumerator value cannot slip
// into both sides of the comparison and cancel out.
struct ExpectedRow {
    uint8_t opcode;
    const char* mnemonic;
    F format;
    // Ranges from 0 to 4 in the rows below; TXD is the only row that needs 4.
    uint8_t source_count;
    uint8_t has_dest;
    // Both flags hold 0 or 1. FlagsFollowTheirBlocks states the rule behind their values, so a new
    // row has to satisfy that test as well as this list.
    uint8_t aux_flag_a;
    uint8_t aux_flag_b;
    const char* description;
};

// Every row, written out independently of the table under test.
const ExpectedRow kExpectedRows[] = {
    {0x00, "MOV", F::R, 1, 1, 1, 0, "Move register to register"},
    {0x01, "SELP", F::R, 2, 1, 1, 0, "Select based on predicate"},
    {0x02, "SHF", F::R, 3, 1, 1, 0, "Shift and fold"},
    {0x03, "PRMT", F::R, 3, 1, 1, 0, "Permute bytes"},
    {0x10, "IADD", F::R, 2, 1, 1, 1, "Integer add"},
    {0x11, "IADD3", F::R, 3, 1, 1, 1, "Integer add 3-operand"},
    {0x12, "IMAD", F::R, 3, 1, 1, 1, "Integer multiply-add"},
    {0x13, "IMADSP", F::R, 3, 1, 1, 1, "Integer multiply-add (special)"},
    {0x14, "IMUL", F::R, 2, 1, 1, 1, "Integer multiply"},
    {0x15, "IMULH", F::R, 2, 1, 1, 1, "Integer multiply high"},
    {0x16, "IDIV", F::R, 2, 1, 1, 1, "Integer divide"},
    {0x17, "IREM", F::R, 2, 1, 1, 1, "Integer remainder"},
    {0x18, "ISETP", F::R, 2, 0, 1, 1, "Integer compare and set predicate"},
    {0x19, "ISAD", F::R, 3, 1, 1, 1, "Integer sum of absolute differences"},
    {0x20, "AND", F::R, 2, 1, 1, 0, "Bitwise AND"},
    {0x21, "OR", F::R, 2, 1, 1, 0, "Bitwise OR"},
    {0x22, "XOR", F::R, 2, 1, 1, 0, "Bitwise XOR"},
    {0x23, "NOT", F::R, 1, 1, 1, 0, "Bitwise NOT"},
    {0x24, "BFI", F::R, 3, 1, 1, 0, "Bit field insert"},
    {0x25, "BFE", F::R, 2, 1, 1, 0, "Bit field extract"},
    {0x26, "SHL", F::R, 2, 1, 1, 0, "Shift left"},
    {0x27, "SHR", F::R, 2, 1, 1, 0, "Shift right"},
    {0x28, "SHF_R", F::R, 3, 1, 1, 0, "Shift and fold reverse"},
    {0x30, "FADD", F::R, 2, 1, 1, 1, "Float add"},
    {0x31, "FMUL", F::R, 2, 1, 1, 1, "Float multiply"},
    {0x32, "FMAD", F::R, 3, 1, 1, 1, "Float multiply-add"},
    {0x33, "FFMA", F::R, 3, 1, 1, 1, "Float fused multiply-add"},
    {0x34, "FDIV", F::R, 2, 1, 1, 1, "Float divide"},
    {0x35, "FSETP", F::R, 2, 0, 1, 1, "Float compare and set predicate"},
    {0x36, "FMIN", F::R, 2, 1, 1, 1, "Float minimum"},
    {0x37, "FMAX", F::R, 2, 1, 1, 1, "Float maximum"},
    {0x38, "FSQRT", F::R, 1, 1, 1, 1, "Float square root"},
    {0x39, "FRCP", F::R, 1, 1, 1, 1, "Float reciprocal"},
    {0x3A, "FRSQ", F::R, 1, 1, 1, 1, "Float reciprocal square root"},
    {0x3B, "FSIN", F::R, 1, 1, 1, 1, "Float sine"},
    {0x3C, "FCOS", F::R, 1, 1, 1, 1, "Float cosine"},
    {0x3D, "F2F", F::R, 1, 1, 1, 0, "Float to float conversion"},
    {0x3E, "F2I", F::R, 1, 1, 1, 0, "Float to int conversion"},
    {0x3F, "I2F", F::R, 1, 1, 1, 0, "Int to float conversion"},
    {0x40, "F2I_RZ", F::R, 1, 1, 1, 0, "Float to int (round toward zero)"},
    {0x41, "F2I_RN", F::R, 1, 1, 1, 0, "Float to int (round nearest)"},
    {0x42, "F2I_RU", F::R, 1, 1, 1, 0, "Float to int (round up)"},
    {0x43, "F2I_RD", F::R, 1, 1, 1, 0, "Float to int (round down)"},
    {0x50, "SEL", F::R, 3, 1, 1, 0, "Select"},
    {0x51, "SLCT", F::R, 3, 1, 1, 0, "Select with predicate"},
    {0x52, "CMP", F::R, 2, 0, 1, 1, "Compare"},
    {0x60, "LD", F::LDST, 1, 1, 1, 0, "Load local/shared"},
    {0x61, "ST", F::LDST, 2, 0, 1, 0, "Store local/shared"},
    {0x62, "LDG", F::LDST, 1, 1, 1, 0, "Load global"},
    {0x63, "STG", F::LDST, 2, 0, 1, 0, "Store global"},
    {0x64, "LDS", F::LDST, 1, 1, 1, 0, "Load shared"},
    {0x65, "STS", F::LDST, 2, 0, 1, 0, "Store shared"},
    {0x66, "LDU", F::LDST, 1, 1, 1, 0, "Load uniform/constant"},
    {0x67, "ATOM", F::LDST, 2, 1, 1, 0, "Atomic operation"},
    {0x68, "RED", F::LDST, 2, 1, 1, 0, "Reduction operation"},
    {0x70, "TEX", F::TEX, 3, 1, 1, 0, "Texture sample"},
    {0x71, "TXD", F::TEX, 4, 1, 1, 0, "Texture sample with derivatives"},
    {0x72, "TXL", F::TEX, 3, 1, 1, 0, "Texture sample LOD"},
    {0x73, "TXQ", F::TEX, 2, 1, 1, 0, "Texture query"},
    {0x74, "TXF", F::TEX, 2, 1, 1, 0, "Texture fetch"},
    {0x75, "TXB", F::TEX, 3, 1, 1, 0, "Texture sample with bias"},
    {0x76, "TEXS", F::TEX, 2, 1, 1, 0, "Texture sample (sparse)"},
    {0x80, "BRA", F::CTRL, 0, 0, 1, 0, "Branch"},
    {0x81, "BRX", F::CTRL, 1, 0, 1, 0, "Branch indirect"},
    {0x82, "JMP", F::CTRL, 0, 0, 0, 0, "Jump"},
    {0x83, "CALL", F::CTRL, 0, 0, 1, 0, "Call"},
    {0x84, "RET", F::CTRL, 0, 0, 0, 0, "Return"},
    {0x85, "EXIT", F::CTRL, 0, 0, 0, 0, "Exit thread"},
    {0x86, "BRK", F::CTRL, 0, 0, 1, 0, "Break"},
    {0x87, "CONT", F::CTRL, 0, 0, 1, 0, "Continue"},
    {0x88, "PBRK", F::CTRL, 0, 0, 1, 0, "Pre-break"},
    {0x89, "PCONT", F::CTRL, 0, 0, 1, 0, "Pre-continue"},
    {0x90, "BAR", F::SYNC, 1, 0, 0, 0, "Barrier"},
    {0x91, "SYNC", F::SYNC, 0, 0, 0, 0, "Synchronize"},
    {0x92, "MEMBAR", F::SYNC, 0, 0, 0, 0, "Memory barrier"},
    {0xF0, "NOP", F::MISC, 0, 0, 0, 0, "No operation"},
    {0xF1, "SSY", F::MISC, 0, 0, 0, 0, "Set synchronization"},
    {0xF2, "S2R", F::MISC, 0, 1, 0, 0, "Special register read"},
    {0xF3, "R2S", F::MISC, 1, 0, 0, 0, "Special register write"},
    {0xF4, "VOTE", F::MISC, 1, 1, 1, 0, "Warp vote"},
    {0xF5, "LEPC", F::MISC, 0, 1, 0, 0, "Load EPC"},
};

// Rows are paired by index, not by opcode, so two swapped rows fail here even though a lookup by
// opcode could still find both.
TEST(MaxwellInstructionTable, HasExactlyTheExpectedRowsInOrder) {
    // Both sizes are asserted before the loop because the index runs over the real table and also
    // subscripts kExpectedRows; a longer real table would otherwise read past the end of the
    // expected rows.
    ASSERT_EQ(kInstructionInfoTable.size(), 81u);
    ASSERT_EQ(std::size(kExpectedRows), 81u);
    for (size_t row = 0; row < kInstructionInfoTable.size(); ++row) {
        const InstructionInfo& actual = kInstructionInfoTable[row];
        const ExpectedRow& expected = kExpectedRows[row];
        SCOPED_TRACE(expected.mnemonic);
        EXPECT_EQ(static_cast<unsigned>(actual.opcode), expected.opcode);
        // Compares the characters. EXPECT_EQ on two char pointers would compare addresses, which
        // need not match for equal literals in different translation units.
        EXPECT_STREQ(actual.mnemonic, expected.mnemonic);
        EXPECT_EQ(actual.format, expected.format);
        EXPECT_EQ(actual.source_count, expected.source_count);
        EXPECT_EQ(actual.has_dest, expected.has_dest);
        EXPECT_EQ(actual.aux_flag_a, expected.aux_flag_a);
        EXPECT_EQ(actual.aux_flag_b, expected.aux_flag_b);
        EXPECT_EQ(actual.description, expected.description);
    }
}

TEST(MaxwellInstructionTable, EveryRowIsFoundByItsOwnOpcode) {
    for (const InstructionInfo& row : kInstructionInfoTable) {
        // Comparing addresses proves that the lookup returns the table's own element, not a copy
        // or another row with equal contents. It also catches a duplicated opcode, since one
        // lookup result cannot be the address of two rows.
        EXPECT_EQ(&get_instruction_info(row.opcode), &row) << row.mnemonic;
        // The lookup is also called with a raw byte, and must reach the same row as the enumerator
        // does.
        EXPECT_EQ(&get_instruction_info(static_cast<uint8_t>(row.opcode)), &row) << row.mnemonic;
    }
}

// Ties the enumerators to fixed numbers. The row-by-row test reads opcodes out of the table, while
// this one names the enumerators directly, so renumbering one of the sampled names shows up here.
TEST(MaxwellInstructionTable, EnumeratorsCarryTheRowOpcodes) {
    struct Case {
        MaxwellOpcode opcode;
        uint8_t value;
        const char* mnemonic;
    };
    // Apart from MOV and F2I_RZ, which open their blocks, the samples are the last opcodes of
    // their blocks. If enumerators count up implicitly, a name inserted or dropped earlier in a
    // block shifts the last one, for example PCONT away from 0x89.
    const Case cases[] = {
        {MaxwellOpcode::MOV, 0x00, "MOV"},       {MaxwellOpcode::SHF_R, 0x28, "SHF_R"},
        {MaxwellOpcode::F2I_RZ, 0x40, "F2I_RZ"}, {MaxwellOpcode::F2I_RD, 0x43, "F2I_RD"},
        {MaxwellOpcode::CMP, 0x52, "CMP"},       {MaxwellOpcode::RED, 0x68, "RED"},
        {MaxwellOpcode::TEXS, 0x76, "TEXS"},     {MaxwellOpcode::PCONT, 0x89, "PCONT"},
        {MaxwellOpcode::MEMBAR, 0x92, "MEMBAR"}, {MaxwellOpcode::LEPC, 0xF5, "LEPC"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(static_cast<uint8_t>(c.opcode), c.value) << c.mnemonic;
        EXPECT_STREQ(get_instruction_info(c.opcode).mnemonic, c.mnemonic);
    }
}

TEST(MaxwellInstructionTable, GapsBetweenAndAfterBlocksAreUnknown) {
    // The values hug the block edges: 0x04 directly follows PRMT at 0x03, 0x0F directly precedes
    // IADD at 0x10, and 0xF6 directly follows LEPC at 0xF5. An off-by-one in a range check would
    // show at such a byte.
    for (uint8_t gap : {0x04, 0x0F, 0x1A, 0x29, 0x2F, 0x44, 0x4F, 0x53, 0x69, 0x77, 0x8A, 0x93, 0xEF, 0xF6, 0xFF}) {
        const InstructionInfo& info = get_instruction_info(static_cast<MaxwellOpcode>(gap));
        // The gap is widened to int for the message because a uint8_t streams as a character.
        EXPECT_EQ(&info, &kUnknown) << static_cast<int>(gap);
        EXPECT_STREQ(info.mnemonic, "UNKNOWN");
        EXPECT_EQ(info.format, F::MISC);
        EXPECT_EQ(info.description, "Unknown opcode");
    }
}

// Covers all 256 byte values, so the 81 table opcodes must be known and the remaining 175 must
// fall back to kUnknown.
TEST(MaxwellInstructionTable, ExactlyTheTableOpcodesAreKnown) {
    std::set<unsigned> known;
    for (const InstructionInfo& row : kInstructionInfoTable) known.insert(static_cast<unsigned>(row.opcode));
    // The set drops duplicates, so a repeated opcode would leave fewer than 81 entries.
    ASSERT_EQ(known.size(), 81u);  // opcodes are unique
    // The counter is wider than a byte on purpose: a uint8_t would wrap from 255 to 0 and the loop
    // would not end.
    for (unsigned byte = 0; byte < 256; ++byte) {
        // The opcode field cannot decide this, since kUnknown carries NOP's; only the address
        // separates the two.
        const bool is_unknown = &get_instruction_info(static_cast<uint8_t>(byte)) == &kUnknown;
        EXPECT_EQ(is_unknown, !known.contains(byte)) << byte;
    }
}

// Apart from mnemonic and description, the fallback has the same field values as the real NOP row:
// format MISC, no sources, no destination and both flags 0. Code that switches on the returned
// opcode therefore treats an unknown byte as NOP unless it checks for kUnknown first.
TEST(MaxwellInstructionTable, UnknownRowSharesNopOpcodeButNotItsMnemonic) {
    EXPECT_EQ(kUnknown.opcode, MaxwellOpcode::NOP);
    EXPECT_STREQ(kUnknown.mnemonic, "UNKNOWN");
    EXPECT_EQ(kUnknown.format, F::MISC);
    EXPECT_EQ(kUnknown.source_count, 0);
    EXPECT_EQ(kUnknown.has_dest, 0);
    EXPECT_EQ(kUnknown.aux_flag_a, 0);
    EXPECT_EQ(kUnknown.aux_flag_b, 0);
    EXPECT_EQ(kUnknown.description, "Unknown opcode");

    // Byte 0xF0 must still resolve to the table's NOP row, not to the fallback that shares its
    // opcode.
    const InstructionInfo& nop = get_instruction_info(static_cast<MaxwellOpcode>(0xF0));
    EXPECT_NE(&nop, &kUnknown);
    EXPECT_STREQ(nop.mnemonic, "NOP");
    EXPECT_EQ(nop.description, "No operation");
}

TEST(MaxwellInstructionTable, FlagsFollowTheirBlocks) {
    // The exceptions at 0x80 and above. VOTE belongs to the MISC block at 0xF4 but carries the
    // flag like the control opcodes listed with it.
    const std::set<MaxwellOpcode> flagged_control = {MaxwellOpcode::BRA,  MaxwellOpcode::BRX,  MaxwellOpcode::CALL,
                                                     MaxwellOpcode::BRK,  MaxwellOpcode::CONT, MaxwellOpcode::PBRK,
                                                     MaxwellOpcode::PCONT, MaxwellOpcode::VOTE};
    for (const InstructionInfo& row : kInstructionInfoTable) {
        const unsigned opcode = static_cast<unsigned>(row.opcode);
        SCOPED_TRACE(row.mnemonic);
        // Everything below 0x80 has the flag; above that, only the listed opcodes do. CALL at 0x83
        // gives 1, while JMP at 0x82 gives 0.
        EXPECT_EQ(row.aux_flag_a, (opcode < 0x80 || flagged_control.contains(row.opcode)) ? 1 : 0);
        // The float range stops at FCOS, 0x3C, so the conversions from F2F at 0x3D onward have 0.
        // CMP is named on its own because its neighbours SEL and SLCT have 0.
        const bool arithmetic = (opcode >= 0x10 && opcode <= 0x19) || (opcode >= 0x30 && opcode <= 0x3C) ||
                                row.opcode == MaxwellOpcode::CMP;
        EXPECT_EQ(row.aux_flag_b, arithmetic ? 1 : 0);
        EXPECT_NE(row.format, F::I);
        EXPECT_NE(row.format, F::C);
    }
}

}  // namespace
