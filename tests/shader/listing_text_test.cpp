/*
 * Pins down the exact text printed for registers, operands, single instructions and whole
 * listings. The tests climb in that order, and each level's text contains the one below, so a
 * changed register prefix also shows in the listing tests. The upper levels either encode words
 * with the fixture builder and pass them to listing, which decodes and prints them, or fill a
 * DecodedInstruction by hand to test printing without the decoder. Spaces, digit counts and line
 * ends are part of the expected strings.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shader/maxwell_decoder.h"
#include "fixtures/maxwell_fixtures.h"

namespace {

using namespace halvarn::fixtures::maxwell;
using gomra::shader::maxwell::DecodedInstruction;
using gomra::shader::maxwell::Decoder;
using gomra::shader::maxwell::Operand;
using gomra::shader::maxwell::OperandKind;

TEST(ListingText, RegisterPrefixes) {
    struct Case {
        Register reg;
        const char* text;
    };
    // The number prints in decimal and in full: attribute 0x805 gives A2053 with its type bits
    // included, and 65535 is kept whole. Register types without a prefix of their own print as a
    // question mark.
    const Case cases[] = {
        {R(5), "R5"},
        {P(7), "P7"},
        {CC(0), "CC0"},
        {SR(33), "SR33"},
        {UR(4), "UR4"},
        {C(10), "c10"},
        {T(6), "T6"},
        {S(7), "S7"},
        {{RegisterType::Attribute, 0x805}, "A2053"},
        {{static_cast<RegisterType>(9), 3}, "?3"},
        {{static_cast<RegisterType>(255), 0}, "?0"},
        {{RegisterType::Special, 65535}, "SR65535"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.reg.to_string(), c.text);
}

TEST(ListingText, Operands) {
    // Takes the operand by value, changes that copy and returns it, so a row can alter one field
    // of a freshly made operand.
    auto with = [](Operand operand, auto change) {
        change(operand);
        return operand;
    };
    struct Case {
        Operand operand;
        const char* text;
    };
    // The low four swizzle bits stand for x, y, z and w from bit 0 up: 0x5 is binary 0101 and
    // prints xz. Higher bits are ignored, so 0xE8 prints like 0x8, just w. A register straight
    // from make_register has no suffix, but an explicit 0xF prints all four letters and 0x0 leaves
    // the bare dot. The negate mark comes before the absolute mark, and an address prints without
    // naming its register.
    const Case cases[] = {
        {Operand::make_register(R(1)), "R1"},
        {with(Operand::make_register(R(1)), [](Operand& o) { o.swizzle = 0x5; }), "R1.xz"},
        {with(Operand::make_register(R(1)), [](Operand& o) { o.swizzle = 0xF; }), "R1.xyzw"},
        {with(Operand::make_register(R(1)), [](Operand& o) { o.swizzle = 0x0; }), "R1."},
        {with(Operand::make_register(R(1)), [](Operand& o) { o.swizzle = 0xE8; }), "R1.w"},
        {with(Operand::make_register(P(2)), [](Operand& o) { o.negate = true; }), "P2 (neg)"},
        {with(Operand::make_register(R(3)), [](Operand& o) { o.absolute = true; }), "R3 (abs)"},
        {with(Operand::make_register(R(3)),
              [](Operand& o) {
                  o.swizzle = 0x2;
                  o.negate = true;
                  o.absolute = true;
              }),
         "R3.y (neg) (abs)"},
        {Operand::make_immediate(-5), "-5"},
        {Operand::make_immediate(0), "0"},
        {Operand::make_immediate(INT64_MIN), "-9223372036854775808"},
        {Operand::make_constant_buffer(16), "c[16]"},
        {Operand::make_constant_buffer(4294967295u), "c[4294967295]"},
        {Operand::make_address(R(9)), "[addr]"},
        {with(Operand::make_immediate(1), [](Operand& o) { o.kind = static_cast<OperandKind>(7); }), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.operand.to_string(), c.text);
}

TEST(ListingText, Instructions) {
    struct Case {
        const char* name;
        std::vector<uint64_t> words;
        uint64_t base_address;
        std::string text;
    };
    // In the negated guard row the low half is 0x2a31: bits 8-10 hold 2 for P2, and bit 11 adds
    // the exclamation mark. Addresses are padded to eight hex digits but not cut, so 0x7fffffff8
    // prints nine. In the pair, 1925 is the second word, 0x785, in decimal; the second line has no
    // further word and shows 0.
    const Case cases[] = {
        // Bits 8-10 of 0x1010 are 0: the guard P0 is shown; only P7 means no guard.
        {"word 0x1010 at 0x10", {0x1010}, 0x10, "00000010:  0000000000001010  IADD @P0 CC R0, R0, R0 -> R0\n"},
        {"word 0x1710 at 0x10", {0x1710}, 0x10, "00000010:  0000000000001710  IADD CC R0, R0, R0 -> R0\n"},
        {"negated guard", {word(MaxwellOpcode::FMUL).guard(2, true).dest(R(1)).sources({R(2), R(3), R(0)})}, 0,
         "00000000:  0000018008002a31  FMUL @P2! R2, R3, R0 -> R1\n"},
        {"guard and condition codes", {word(MaxwellOpcode::ISETP).guard(0).sets_cc()}, 0,
         "00000000:  0000000000001018  ISETP @P0 CC R0, R0, R0 -> R0\n"},
        {"no operands", {word(MaxwellOpcode::EXIT)}, 0x7fffffff8, "7fffffff8:  0000000000000785  EXIT\n"},
        {"store", {word(MaxwellOpcode::STG).dest(R(4)).address(R(6)).offset(-8)}, 0,
         "00000000:  000ffc0018008763  STG R4, [addr], -8\n"},
        {"dual-issue pair shows the second word in decimal, then 0",
         {word(MaxwellOpcode::MOV).dual_issue(), word(MaxwellOpcode::EXIT)}, 0,
         "00000000:  8000000000000700 1925  MOV R0, R0, R0 -> R0\n"
         "00000008:  0000000000000785 0  EXIT\n"},
        {"unknown opcode", {0x0704}, 0, "00000000:  0000000000000704  UNKNOWN\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(listing(c.words, c.base_address), c.text);
    }
}

// Built by hand, the predicate stays at its default P7, so no guard is shown.
TEST(ListingText, HandBuiltInstructionHasNoGuardByDefault) {
    DecodedInstruction instruction;
    instruction.address = 0x10;
    instruction.raw = 0x1010;
    instruction.mnemonic = "IADD";
    instruction.sets_cc = true;
    instruction.sources.assign(3, Operand::make_register(R(0)));
    instruction.dests.push_back(Operand::make_register(R(0)));
    // A single instruction's text has no line end; listing adds one per instruction.
    EXPECT_EQ(instruction.to_string(), "00000010:  0000000000001010  IADD CC R0, R0, R0 -> R0");

    // The steps below keep changing the same object. The raw word stays 0x1010 throughout, yet the
    // guard and CC marks follow the fields, which shows that printing does not decode the raw word
    // again.
    instruction.predicate = P(0);
    EXPECT_EQ(instruction.to_string(), "00000010:  0000000000001010  IADD @P0 CC R0, R0, R0 -> R0");
    instruction.dual_issue = true;
    instruction.raw2 = 0;
    instruction.predicate_negated = true;
    instruction.sets_cc = false;
    EXPECT_EQ(instruction.to_string(), "00000010:  0000000000001010 0  IADD @P0! R0, R0, R0 -> R0");
}

TEST(ListingText, InstructionWithoutMnemonic) {
    DecodedInstruction instruction;
    instruction.address = 0xABC;
    instruction.raw = 0xDEADBEEF;
    instruction.sources.push_back(Operand::make_immediate(3));
    // The two spaces before the mnemonic and the one before the first operand stay when the name
    // is missing, hence three spaces before the 3.
    EXPECT_EQ(instruction.to_string(), "00000abc:  00000000deadbeef   3");
}

// A small vertex-like shader, printed the way a disassembler would show it.
TEST(ListingText, FixtureShaderReadsLikeADisassembly) {
    const std::vector<uint64_t> code = {
        word(MaxwellOpcode::S2R).field13(0),
        word(MaxwellOpcode::LDG).dest(R(2)).address(R(4)).offset(16),
        word(MaxwellOpcode::IADD).guard(1).sets_cc().dest(R(3)).sources({R(1), R(2), R(0)}),
        word(MaxwellOpcode::TEX).dest(R(8)).sources({T(0), S(1), R(3)}).dual_issue(),
        word(MaxwellOpcode::FMUL).guard(2, true).dest(R(9)).sources({R(8), UR(4), R(8)}),
        word(MaxwellOpcode::STG).dest(R(9)).address(R(4)).offset(-4),
        word(MaxwellOpcode::BAR).field13(1),
        word(MaxwellOpcode::BRA).target(0x40),
        word(MaxwellOpcode::EXIT),
    };
    // S2R uses one field twice, as the number of both SR0 and R0. The long decimal on the TEX line
    // is the FMUL word below it, 0x0082020020012a31. BRA prints no target, though its raw word
    // holds it: 0x20780 shifted right by 13 is 16, and 16 units of 4 bytes make 0x40.
    const std::string expected =
        "00000000:  00000000000007f2  S2R SR0 -> R0\n"
        "00000008:  0000080010004762  LDG [addr], 16 -> R2\n"
        "00000010:  0000010004007110  IADD @P1 CC R1, R2, R0 -> R3\n"
        "00000018:  8033809800010770 36593946532588081  TEX T0, S1, R3 -> R8\n"
        "00000020:  0082020020012a31 0  FMUL @P2! R8, UR4, R8 -> R9\n"
        "00000028:  000ffe0010012763  STG R9, [addr], -4\n"
        "00000030:  0000000000002790  BAR 1\n"
        "00000038:  0000000000020780  BRA\n"
        "00000040:  0000000000000785  EXIT\n";
    EXPECT_EQ(listing(code, 0), expected);
}

}  // namespace
