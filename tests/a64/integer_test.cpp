/*
 * Checks the integer side of the translator at three levels. Table tests feed 32-bit instruction
 * words to decode and is_defined, covering words that must be accepted and words with reserved
 * fields. Emission tests turn a word into C text through emitted and search that text for an
 * expected constant or for uses of s->x[31]. Helper tests call the hv_ functions directly on
 * edge-case operands; the flag tests also compare each recorded HvFlags with the NZCV value it
 * must stand for. The tests share only constant tables and small helpers, so they can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "a64/emit.h"
#include "a64/instruction_table.h"
#include "a64/spelling.h"
#include "runtime/include/halvarn/a64_int.h"

namespace tw::a64 {
namespace {

// Gives the C text for one word, as if it sat at guest address 0x40001000, and discards the Flow
// result. When emission is refused the text is "undefined", which then appears in the failure
// message of the calling test.
std::string emitted(uint32_t word) {
    std::string code;
    Flow flow;
    if (!emit_instruction(word, 0x40001000, code, flow)) return "undefined";
    return code;
}

// Pairs a word with the table row it must select; the assembly text only labels failures. Aliases
// expect the row of the underlying instruction. For example "lsl x1, x2, #3" is 0xd37df041, a UBFM
// with immr 61 (-3 modulo 64) and imms 60 (63 - 3), so its op is ubfm.
struct RowCase {
    const char* assembly;
    uint32_t word;
    Op op;
};

// Words from llvm-mc, aliases included: each lands in its row and emits.
const RowCase kRowCases[] = {
    {"adr x1, #8", 0x10000041, Op::adr},
    {"adrp x2, #0x5000", 0xb0000022, Op::adrp},
    {"add w3, wsp, #1, lsl #12", 0x114007e3, Op::add_imm},
    {"mov sp, x0", 0x9100001f, Op::add_imm},
    {"cmn x4, #5", 0xb100149f, Op::adds_imm},
    {"sub sp, sp, #0x40", 0xd10103ff, Op::sub_imm},
    {"cmp w5, #7", 0x71001cbf, Op::subs_imm},
    {"and sp, x1, #0xff00ff00ff00ff00", 0x92089c3f, Op::and_imm},
    {"mov w3, #0x55555555", 0x3200f3e3, Op::orr_imm},
    {"eor x4, x5, #0x1", 0xd24000a4, Op::eor_imm},
    {"tst w4, #0x7", 0x7200089f, Op::ands_imm},
    {"mov x1, #-2", 0x92800021, Op::movn},
    {"mov w2, #0x12340000", 0x52a24682, Op::movz},
    {"movk x3, #0xabcd, lsl #48", 0xf2f579a3, Op::movk},
    {"sxtw x1, w2", 0x93407c41, Op::sbfm},
    {"asr w1, w2, #3", 0x13037c41, Op::sbfm},
    {"sbfiz x2, x2, #2, #32", 0x937e7c42, Op::sbfm},
    {"bfi x1, x2, #8, #16", 0xb3783c41, Op::bfm},
    {"bfxil w1, w2, #3, #4", 0x33031841, Op::bfm},
    {"lsl x1, x2, #3", 0xd37df041, Op::ubfm},
    {"uxth w1, w2", 0x53003c41, Op::ubfm},
    {"ubfx x1, x2, #4, #8", 0xd3442c41, Op::ubfm},
    {"ror w1, w2, #7", 0x13821c41, Op::extr},
    {"extr x1, x2, x3, #12", 0x93c33041, Op::extr},
    {"tst x2, x3, lsl #3", 0xea030c5f, Op::ands_reg},
    {"bic w1, w2, w3, ror #5", 0x0ae31441, Op::bic_reg},
    {"mov x1, x2", 0xaa0203e1, Op::orr_reg},
    {"mvn w1, w2", 0x2a2203e1, Op::orn_reg},
    {"eor x1, x2, x3, asr #9", 0xca832441, Op::eor_reg},
    {"eon x1, x2, x3", 0xca230041, Op::eon_reg},
    {"and w1, w2, w3", 0x0a030041, Op::and_reg},
    {"bics x1, x2, x3", 0xea230041, Op::bics_reg},
    {"add x1, x2, x3, lsl #4", 0x8b031041, Op::add_reg},
    {"adds w1, w2, w3", 0x2b030041, Op::adds_reg},
    {"neg w1, w2, lsr #3", 0x4b420fe1, Op::sub_reg},
    {"cmp x1, x2, asr #5", 0xeb82143f, Op::subs_reg},
    {"add sp, sp, w1, uxtw #2", 0x8b214bff, Op::add_ext},
    {"adds x1, x2, w3, uxtb #4", 0xab231041, Op::adds_ext},
    {"sub x1, sp, w2, sxtw", 0xcb22c3e1, Op::sub_ext},
    {"cmp sp, x2", 0xeb2263ff, Op::subs_ext},
    {"adc x1, x2, x3", 0x9a030041, Op::adc},
    {"adcs w1, w2, w3", 0x3a030041, Op::adcs},
    {"ngc x1, x2", 0xda0203e1, Op::sbc},
    {"sbcs w1, w2, w3", 0x7a030041, Op::sbcs},
    {"ccmn w1, w2, #2, lt", 0x3a42b022, Op::ccmn_reg},
    {"ccmn x1, #5, #2, lt", 0xba45b822, Op::ccmn_imm},
    {"ccmp x1, x2, #4, ne", 0xfa421024, Op::ccmp_reg},
    {"ccmp w1, #31, #15, al", 0x7a5fe82f, Op::ccmp_imm},
    {"csel x1, x2, x3, eq", 0x9a830041, Op::csel},
    {"cset w1, hi", 0x1a9f97e1, Op::csinc},
    {"csetm x1, ge", 0xda9fb3e1, Op::csinv},
    {"cneg w1, w2, mi", 0x5a825441, Op::csneg},
    {"rbit x1, x2", 0xdac00041, Op::rbit},
    {"rev16 w1, w2", 0x5ac00441, Op::rev16},
    {"rev w1, w2", 0x5ac00841, Op::rev_w},
    {"rev32 x1, x2", 0xdac00841, Op::rev32},
    {"rev x1, x2", 0xdac00c41, Op::rev_x},
    {"clz w1, w2", 0x5ac01041, Op::clz},
    {"cls x1, x2", 0xdac01441, Op::cls},
    {"udiv w1, w2, w3", 0x1ac30841, Op::udiv},
    {"sdiv x1, x2, x3", 0x9ac30c41, Op::sdiv},
    {"lsl x1, x2, x3", 0x9ac32041, Op::lslv},
    {"lsr w1, w2, w3", 0x1ac32441, Op::lsrv},
    {"asr w1, w2, w3", 0x1ac32841, Op::asrv},
    {"ror x1, x2, x3", 0x9ac32c41, Op::rorv},
    {"crc32b w1, w2, w3", 0x1ac34041, Op::crc32b},
    {"crc32h w1, w2, w3", 0x1ac34441, Op::crc32h},
    {"crc32w w1, w2, w3", 0x1ac34841, Op::crc32w},
    {"crc32x w1, w2, x3", 0x9ac34c41, Op::crc32x},
    {"crc32cb w1, w2, w3", 0x1ac35041, Op::crc32cb},
    {"crc32ch w1, w2, w3", 0x1ac35441, Op::crc32ch},
    {"crc32cw w1, w2, w3", 0x1ac35841, Op::crc32cw},
    {"crc32cx w1, w2, x3", 0x9ac35c41, Op::crc32cx},
    {"mul w1, w2, w3", 0x1b037c41, Op::madd},
    {"mneg x1, x2, x3", 0x9b03fc41, Op::msub},
    {"smull x1, w2, w3", 0x9b237c41, Op::smaddl},
    {"smsubl x1, w2, w3, x4", 0x9b239041, Op::smsubl},
    {"smulh x1, x2, x3", 0x9b437c41, Op::smulh},
    {"umaddl x1, w2, w3, x4", 0x9ba31041, Op::umaddl},
    {"umnegl x1, w2, w3", 0x9ba3fc41, Op::umsubl},
    {"umulh x1, x2, x3", 0x9bc37c41, Op::umulh},
};

// Selecting a row and being defined are checked separately, because a word can match a row's fixed
// bits and still hold a reserved field value.
TEST(IntegerDecode, AssembledWordsLandInTheirRows) {
    for (const RowCase& c : kRowCases) {
        EXPECT_EQ(decode(c.word), c.op) << c.assembly;
        EXPECT_TRUE(is_defined(c.word)) << c.assembly;
    }
}

// A word that must be rejected, with the offending field named in why. For example 0x13808000 has
// sf clear and bits 15:10 equal to 0b100000, an EXTR shift of 32 that a 32-bit register cannot
// have.
struct ReservedCase {
    const char* why;
    uint32_t word;
};

// Unallocated words inside the integer classes (llvm-mc rejects each).
const ReservedCase kReservedCases[] = {
    {"AND (immediate) 32-bit with N set", 0x12400000},
    {"AND (immediate) 64-bit all-ones element", 0x9240FC00},
    {"AND (immediate) 32-bit, N:imms gives no element size", 0x1200FC00},
    {"AND (immediate) 32-bit, all-ones 2-bit element", 0x1200F400},
    {"MOVN 32-bit with hw 2", 0x12C00000},
    {"move wide opc 01", 0x32800000},
    {"SBFM 32-bit with N set", 0x13400000},
    {"SBFM 64-bit with N clear", 0x93000000},
    {"UBFM 32-bit with immr 32", 0x53200000},
    {"UBFM 32-bit with imms 32", 0x53008000},
    {"bitfield opc 11", 0x73000000},
    {"EXTR 32-bit with lsb 32", 0x13808000},
    {"EXTR 64-bit with N clear", 0x93800000},
    {"EXTR o0 set", 0x13A00000},
    {"EXTR op21 01", 0x33800000},
    {"AND (shifted register) 32-bit shift 32", 0x0A008000},
    {"ADD (shifted register) shift type 11", 0x0BC00000},
    {"ADD (shifted register) 32-bit shift 32", 0x0B008000},
    {"ADD (extended register) shift 5", 0x0B201400},
    {"ADD (extended register) opt 01", 0x0B600000},
    {"CCMN o2 set", 0x3A400400},
    {"CCMN o3 set", 0x3A400010},
    {"conditional compare without S", 0x1A400000},
    {"CSEL with S", 0x3A800000},
    {"CSEL op2 10", 0x1A800800},
    {"REV 32-bit opc 11", 0x5AC00C00},
    {"PACIA (pointer authentication is not implemented)", 0xDAC10000},
    {"CRC32X 32-bit", 0x1AC04C00},
    {"CRC32B 64-bit", 0x9AC04000},
    {"SUBP (memory tagging)", 0x9AC00000},
    {"two-source with S", 0x3AC00800},
    {"SMADDL 32-bit", 0x1B200000},
    {"SMULH o0 set", 0x9B408000},
    {"three-source op54 01", 0x3B000000},
    {"ADDG (memory tagging)", 0x91800000},
};

// Asserts only that the word is not defined. Which row decode returns for it is left open, so rows
// can be rearranged without touching this table.
TEST(IntegerDecode, ReservedEncodingsAreUndefined) {
    for (const ReservedCase& c : kReservedCases) {
        EXPECT_FALSE(is_defined(c.word)) << c.why;
    }
}

// A logical-immediate word and the full mask it encodes. Worked through for 0x92089c41: N is 0 and
// imms is 0b100111, which means 16-bit elements with 8 ones, 0x00ff. Rotating right by immr 8
// gives 0xff00, and repeating that four times gives 0xff00ff00ff00ff00.
struct ImmediateCase {
    const char* assembly;
    uint32_t word;
    uint64_t value;
};

// The bit-mask immediate is decoded at translation time: the C holds the
// value the assembler encoded.
const ImmediateCase kLogicalImmediates[] = {
    {"and x1, x2, #0xff00ff00ff00ff00", 0x92089c41, 0xff00ff00ff00ff00},
    {"orr x1, x2, #0x5555555555555555", 0xb200f041, 0x5555555555555555},
    {"eor x1, x2, #0x1", 0xd2400041, 0x1},
    {"and x1, x2, #0x8000000000000000", 0x92410041, 0x8000000000000000},
    {"orr x1, x2, #0xfffffffffffffffe", 0xb27ff841, 0xfffffffffffffffe},
    {"and x1, x2, #0xffffffff", 0x92407c41, 0xffffffff},
    {"eor x1, x2, #0x0f0f0f0f0f0f0f0f", 0xd200cc41, 0x0f0f0f0f0f0f0f0f},
    {"ands x1, x2, #0x7ffffffffffffffe", 0xf27ff441, 0x7ffffffffffffffe},
    {"orr x1, x2, #0xe00000000000001f", 0xb2431c41, 0xe00000000000001f},
    {"and x1, x2, #0x3fc", 0x927e1c41, 0x3fc},
    {"orr w1, w2, #0x55555555", 0x3200f041, 0x55555555},
    {"and w1, w2, #0xfffffffe", 0x121f7841, 0xfffffffe},
    {"eor w1, w2, #0x7fffffff", 0x52007841, 0x7fffffff},
    {"ands w1, w2, #0x80000001", 0x72010441, 0x80000001},
    {"orr w1, w2, #0xff00ff", 0x32009c41, 0xff00ff},
    {"and w1, w2, #0x3c3c3c3c", 0x1206cc41, 0x3c3c3c3c},
};

TEST(IntegerEmit, LogicalImmediateValues) {
    for (const ImmediateCase& c : kLogicalImmediates) {
        // Bit 31 of the word is the operand width, so it decides whether the mask is expected as a
        // 64-bit or a 32-bit constant.
        const bool is64 = (c.word >> 31) != 0;
        // The expected text comes from the constant64 and constant32 spelling functions, so a
        // change in how they write literals needs no edit to the table.
        const std::string constant = is64 ? constant64(c.value) : constant32(static_cast<uint32_t>(c.value));
        // A substring search: the constant may stand anywhere in the emitted code, and the rest of
        // the statement is not checked here.
        EXPECT_NE(emitted(c.word).find(constant), std::string::npos) << c.assembly << "\n" << emitted(c.word);
    }
}

// States whether the emitted code must read or write the stack pointer. One instruction can treat
// register 31 both ways: "cmp sp, #4" is a SUBS whose source 31 is SP and whose destination 31 is
// XZR, so it reads SP but must not write it.
struct StackPointerCase {
    const char* assembly;
    uint32_t word;
    bool reads_sp;
    bool writes_sp;
};

// Register 31 is SP in some operand positions and XZR in others.
const StackPointerCase kStackPointerCases[] = {
    {"mov x1, sp", 0x910003e1, true, false},
    {"mov sp, x1", 0x9100003f, false, true},
    {"add sp, x2, #1", 0x9100045f, false, true},
    {"adds x1, sp, #1", 0xb10007e1, true, false},
    {"cmp sp, #4", 0xf10013ff, true, false},
    {"and sp, x2, #1", 0x9240005f, false, true},
    {"ands xzr, x2, #1", 0xf240005f, false, false},
    {"orr x1, xzr, #1", 0xb24003e1, false, false},
    {"add x1, sp, x2", 0x8b2263e1, true, false},
    {"add sp, x1, x2, uxtx", 0x8b22603f, false, true},
    {"adds x1, sp, x2", 0xab2263e1, true, false},
    {"cmp sp, w2, uxtw", 0xeb2243ff, true, false},
    {"sub x1, x2, xzr", 0xcb1f0041, false, false},
    {"mov x1, xzr", 0xaa1f03e1, false, false},
    {"neg x1, x2", 0xcb0203e1, false, false},
    {"cmp x1, x2", 0xeb02003f, false, false},
    {"ngc x1, x2", 0xda0203e1, false, false},
    {"mul x1, x2, x3", 0x9b037c41, false, false},
    {"cset x1, eq", 0x9a9f17e1, false, false},
    {"ccmp xzr, x2, #0, eq", 0xfa4203e0, false, false},
    {"extr x1, xzr, x2, #3", 0x93c20fe1, false, false},
    {"bfi x1, xzr, #2, #3", 0xb37e0be1, false, false},
};

TEST(IntegerEmit, RegisterThirtyOneIsStackPointerOrZero) {
    const std::string sp = "s->x[31]";
    // The space after the equals sign matters: it keeps a comparison written with == from counting
    // as a write.
    const std::string sp_write = "s->x[31] = ";
    for (const StackPointerCase& c : kStackPointerCases) {
        const std::string code = emitted(c.word);
        size_t uses = 0;
        // Counts every mention of the slot, writes included, since sp is a prefix of sp_write.
        // Resuming at at + 1 is enough because the pattern cannot overlap itself.
        for (size_t at = code.find(sp); at != std::string::npos; at = code.find(sp, at + 1)) ++uses;
        const bool writes = code.find(sp_write) != std::string::npos;
        EXPECT_EQ(writes, c.writes_sp) << c.assembly << "\n" << code;
        // A write accounts for one mention, so a read needs at least one more. "mov sp, x1" has
        // one mention and one write, and 1 > 1 is false, so no read. "cmp sp, #4" has no write, so
        // a single mention already counts as a read.
        EXPECT_EQ(uses > (writes ? 1u : 0u), c.reads_sp) << c.assembly << "\n" << code;
    }
}

// One addition a + b + carry_in with its truncated result and its flags: N, Z, C, V from bit 3
// down to bit 0. Subtractions are stored as the hardware performs them, with b already inverted
// and a carry in of 1, so 5 - 3 is {5, ~3, 1} and sets only C, meaning no borrow.
struct FlagCase {
    uint64_t a, b, carry_in, result;
    uint32_t nzcv;  // N in bit 3
};

// Reduces a recorded flag state to its four NZCV bits, whichever form it was recorded in, so that
// tests can compare it with a literal.
uint32_t flags(const HvFlags& f) { return hv_flags_nzcv(&f); }

// Every condition read from a recorded compare agrees with the condition read
// from the NZCV it stands for.
void expect_conditions_agree(const HvFlags& f, uint32_t nzcv) {
    // Covers all sixteen condition codes. hv_cond answers from the recorded operands and
    // hv_cond_nzcv from the explicit bits; the message prints the form and operands to show which
    // recorded case disagreed.
    for (unsigned cc = 0; cc < 16; ++cc) {
        EXPECT_EQ(hv_cond(&f, cc), hv_cond_nzcv(nzcv, cc)) << "form " << f.form << " cc " << cc << std::hex << " a "
                                                           << f.a << " b " << f.b;
    }
}

// a + b + carry_in at 64 bits, the edges of each flag.
const FlagCase kFlags64[] = {
    {0, 0, 0, 0, 0b0100},
    {~0ull, 1, 0, 0, 0b0110},
    {0x7FFFFFFFFFFFFFFF, 1, 0, 0x8000000000000000, 0b1001},
    {0x8000000000000000, 0x8000000000000000, 0, 0, 0b0111},
    {5, ~3ull, 1, 2, 0b0010},                       // 5 - 3
    {3, ~5ull, 1, 0xFFFFFFFFFFFFFFFE, 0b1000},      // 3 - 5 borrows
    {0, ~0ull, 1, 0, 0b0110},                       // 0 - 0: carry out with the carry in
    {0x8000000000000000, ~1ull, 1, 0x7FFFFFFFFFFFFFFF, 0b0011},
    {~0ull, ~0ull, 1, ~0ull, 0b1010},
};

// The same edges moved to bit 31. Values are zero-extended into the 64-bit fields, so results
// compare directly with the 32-bit return values. In the fifth row 0xFFFFFFFA is ~5: 3 +
// 0xFFFFFFFA + 1 is 0xFFFFFFFE without a carry, which leaves only N set.
const FlagCase kFlags32[] = {
    {0, 0, 0, 0, 0b0100},
    {0xFFFFFFFF, 1, 0, 0, 0b0110},
    {0x7FFFFFFF, 1, 0, 0x80000000, 0b1001},
    {0x80000000, 0x80000000, 0, 0, 0b0111},
    {3, 0xFFFFFFFA, 1, 0xFFFFFFFE, 0b1000},
    {0, 0xFFFFFFFF, 1, 0, 0b0110},
    {0x80000000, 0xFFFFFFFE, 1, 0x7FFFFFFF, 0b0011},
};

TEST(IntegerHelpers, AddWithCarryFlags) {
    // The same flags three ways: AddWithCarry itself, and the recorded
    // addition (no carry in) or subtraction (carry in, b inverted) that
    // ADDS/SUBS/CMP/CMN leave for later readers.
    for (const FlagCase& c : kFlags64) {
        HvFlags f{};
        EXPECT_EQ(hv_adcs64(&f, c.a, c.b, c.carry_in), c.result) << std::hex << c.a << " + " << c.b;
        EXPECT_EQ(flags(f), c.nzcv) << std::hex << c.a << " + " << c.b << " + " << c.carry_in;
        // A fresh state, so flags left by the add-with-carry call above cannot make this check
        // pass.
        HvFlags recorded{};
        // The carry in selects the operation. With 1 the row is a subtraction, and ~c.b undoes the
        // stored inversion: {5, ~3, 1} becomes hv_subs64(5, 3). With 0 it is a plain addition. No
        // row may use a carry in of 1 for a real add-with-carry, because this line would read it
        // as a subtraction.
        EXPECT_EQ(c.carry_in ? hv_subs64(&recorded, c.a, ~c.b) : hv_adds64(&recorded, c.a, c.b), c.result);
        EXPECT_EQ(flags(recorded), c.nzcv) << std::hex << c.a << " + " << c.b << " + " << c.carry_in;
        expect_conditions_agree(recorded, c.nzcv);
    }
    for (const FlagCase& c : kFlags32) {
        HvFlags f{};
        // Narrowed first, so the ~b below inverts 32 bits only: 0xFFFFFFFA turns back into 5.
        const auto a = static_cast<uint32_t>(c.a), b = static_cast<uint32_t>(c.b);
        EXPECT_EQ(hv_adcs32(&f, a, b, static_cast<uint32_t>(c.carry_in)), c.result) << std::hex << c.a << " + " << c.b;
        EXPECT_EQ(flags(f), c.nzcv) << std::hex << c.a << " + " << c.b << " + " << c.carry_in;
        HvFlags recorded{};
        EXPECT_EQ(c.carry_in ? hv_subs32(&recorded, a, ~b) : hv_adds32(&recorded, a, b), c.result);
        EXPECT_EQ(flags(recorded), c.nzcv) << std::hex << c.a << " + " << c.b << " + " << c.carry_in;
        expect_conditions_agree(recorded, c.nzcv);
    }
}

// A logical result sets N from its top bit and Z when it is zero, and leaves C and V clear.
TEST(IntegerHelpers, LogicalFlagsAndConditions) {
    // Several values differ between widths: 0x80000000 is negative only at 32 bits, and
    // 0x100000000 is zero only after narrowing.
    const uint64_t kValues[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x100000000, 0x8000000000000000, ~0ull};
    for (uint64_t value : kValues) {
        HvFlags f{};
        hv_logical_flags64(&f, value);
        const uint32_t nzcv64 = (uint32_t(value >> 63) << 3) | (uint32_t(value == 0) << 2);
        EXPECT_EQ(flags(f), nzcv64) << std::hex << value;
        expect_conditions_agree(f, nzcv64);
        const auto low = static_cast<uint32_t>(value);
        // Records over the 64-bit state on purpose, so the 32-bit record has to replace it
        // completely. For 0x80000000 the expected flags go from 0 to 0b1000.
        hv_logical_flags32(&f, low);
        const uint32_t nzcv32 = ((low >> 31) << 3) | (uint32_t(low == 0) << 2);
        EXPECT_EQ(flags(f), nzcv32) << std::hex << low;
        expect_conditions_agree(f, nzcv32);
    }
}

TEST(IntegerHelpers, ConditionalCompareTakesNzcvWhenConditionFails) {
    HvFlags s{};
    // The condition is false, so the literal 0b1010 becomes the flags and the operands are
    // ignored; comparing 1 with 1 would have given 0b0110.
    hv_ccmp64(&s, 0, 1, 1, 0b1010);
    EXPECT_EQ(flags(s), 0b1010u);
    hv_ccmp64(&s, 1, 1, 1, 0b1010);
    EXPECT_EQ(flags(s), 0b0110u);
    // The condition holds, so the operands are added: 1 + 0xFFFFFFFF wraps to 0 at 32 bits,
    // setting Z and C, and the fallback value 0 is not used.
    hv_ccmn32(&s, 1, 0xFFFFFFFF, 1, 0);
    EXPECT_EQ(flags(s), 0b0110u);
    hv_set_nzcv(&s, 0b1010);
    // The register view keeps the flags in bits 31 to 28, so 0b1010 becomes 0xA0000000.
    EXPECT_EQ(hv_nzcv_register(&s), 0xA0000000u);
}

// A64 division does not trap, while the same cases are undefined in C: a zero divisor gives 0, and
// the minimum value divided by -1 wraps back to the minimum. Other signed quotients round toward
// zero, so -7 / 2 is -3.
TEST(IntegerHelpers, DivisionEdges) {
    constexpr uint64_t kMin64 = 0x8000000000000000;
    EXPECT_EQ(hv_udiv64(7, 0), 0u);
    EXPECT_EQ(hv_udiv32(~0u, 2), 0x7FFFFFFFu);
    EXPECT_EQ(hv_sdiv64(kMin64, ~0ull), kMin64);
    EXPECT_EQ(hv_sdiv32(0x80000000u, ~0u), 0x80000000u);
    EXPECT_EQ(hv_sdiv64(42, 0), 0u);
    EXPECT_EQ(hv_sdiv64(static_cast<uint64_t>(-7), 2), static_cast<uint64_t>(-3));
    EXPECT_EQ(hv_sdiv64(7, static_cast<uint64_t>(-2)), static_cast<uint64_t>(-3));
    EXPECT_EQ(hv_sdiv32(static_cast<uint32_t>(-7), static_cast<uint32_t>(-2)), 3u);
}

TEST(IntegerHelpers, HighProducts) {
    constexpr uint64_t kMin64 = 0x8000000000000000;
    // (2^64 - 1) squared is 2^128 - 2^65 + 1, whose upper half is 2^64 - 2.
    EXPECT_EQ(hv_umulh64(~0ull, ~0ull), 0xFFFFFFFFFFFFFFFEu);
    // The same bits read as signed are -1 * -1 = 1, so the upper half is 0; this tells the signed
    // helper from the unsigned one.
    EXPECT_EQ(hv_smulh64(~0ull, ~0ull), 0u);
    EXPECT_EQ(hv_smulh64(~0ull, 1), ~0ull);
    EXPECT_EQ(hv_smulh64(kMin64, kMin64), 0x4000000000000000u);
    // -2^63 * 2 is -2^64: the lower half is zero and the upper half is -1.
    EXPECT_EQ(hv_smulh64(kMin64, 2), ~0ull);
}

TEST(IntegerHelpers, BitCountsAndPermutations) {
    EXPECT_EQ(hv_clz64(0), 64u);
    EXPECT_EQ(hv_clz32(0), 32u);
    EXPECT_EQ(hv_clz64(1), 63u);
    // CLS counts the bits below the sign bit that repeat it and leaves out the sign bit itself, so
    // the maximum is 63, not 64. 0xFFFF0000 has sixteen leading ones and counts 15.
    EXPECT_EQ(hv_cls64(0), 63u);
    EXPECT_EQ(hv_cls64(~0ull), 63u);
    EXPECT_EQ(hv_cls64(1), 62u);
    EXPECT_EQ(hv_cls64(0x4000000000000000), 0u);
    EXPECT_EQ(hv_cls64(0xC000000000000000), 1u);
    EXPECT_EQ(hv_cls32(0), 31u);
    EXPECT_EQ(hv_cls32(0xFFFF0000u), 15u);
    EXPECT_EQ(hv_rbit64(1), 0x8000000000000000u);
    // Reverses the order of the nibbles and the bits in each one: the trailing D, E, F (1101,
    // 1110, 1111) come out first as F, 7, B.
    EXPECT_EQ(hv_rbit64(0x0123456789ABCDEF), 0xF7B3D591E6A2C480u);
    EXPECT_EQ(hv_rbit32(1), 0x80000000u);
    EXPECT_EQ(hv_rev16_32(0x11223344), 0x22114433u);
    EXPECT_EQ(hv_rev16_64(0x1122334455667788), 0x2211443366558877u);
    // Swaps bytes within each 32-bit word and leaves the words in place, whereas rev16 above swaps
    // within each halfword.
    EXPECT_EQ(hv_rev32_64(0x1122334455667788), 0x4433221188776655u);
    EXPECT_EQ(hv_asr32(0x80000000u, 31), 0xFFFFFFFFu);
    EXPECT_EQ(hv_asr64(0x8000000000000000, 64), 0x8000000000000000u);  // amount modulo 64
    EXPECT_EQ(hv_ror32(1, 1), 0x80000000u);
    // An amount of 64 counts as 0. A plain C shift by the full width would be undefined, so the
    // helper has to reduce it.
    EXPECT_EQ(hv_ror64(0x1234, 64), 0x1234u);
    EXPECT_EQ(hv_sext64(0x80, 8), 0xFFFFFFFFFFFFFF80u);
    // Bits above the given width are ignored: the low 16 bits are 0x7FFF with bit 15 clear, so the
    // set bits above them disappear.
    EXPECT_EQ(hv_sext64(0xFFFFFFFF7FFF, 16), 0x7FFFu);
    EXPECT_EQ(hv_sext64(0x80000000, 32), 0xFFFFFFFF80000000u);
}

}  // namespace
}  // namespace tw::a64
