/*
 * Checks how 64-bit instruction words become DecodedInstruction objects: which operands each
 * format yields, how register, guard and immediate fields are read, and how short input is
 * reported. Most tests encode a word with the fixture builder, decode it through decode_one and
 * compare the fields; some call a single field decoder directly to reach a layout or format by
 * hand. The decoder keeps its error text in last_error, which a later success clears, so tests
 * that look at it control how a Decoder object is reused. The final tests cover dual-issue pairs
 * and whole code blocks.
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
using gomra::shader::maxwell::InstructionFormat;
using gomra::shader::maxwell::Operand;
using gomra::shader::maxwell::OperandKind;

Operand reg(Register r) { return Operand::make_register(r); }
Operand imm(int64_t value) { return Operand::make_immediate(value); }
Operand addr(Register r) { return Operand::make_address(r); }

// Compares every field, so a wrong swizzle or mask on any operand shows.
void expect_operands(const std::vector<Operand>& actual, const std::vector<Operand>& expected, const char* what) {
    // The sizes must match before the loop, which indexes both lists by the length of the first. A
    // failed ASSERT leaves only this helper, so the calling test goes on with its other checks.
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (size_t i = 0; i < actual.size(); ++i) {
        SCOPED_TRACE(std::string(what) + " " + std::to_string(i));
        EXPECT_EQ(actual[i].kind, expected[i].kind);
        EXPECT_EQ(actual[i].reg, expected[i].reg) << actual[i].reg.to_string();
        EXPECT_EQ(actual[i].imm, expected[i].imm);
        EXPECT_EQ(actual[i].cbuf_offset, expected[i].cbuf_offset);
        EXPECT_EQ(actual[i].swizzle, expected[i].swizzle);
        // The expected operand is not consulted for these three: a freshly decoded operand has no
        // modifiers and a full mask in all the layouts tested here.
        EXPECT_FALSE(actual[i].negate);
        EXPECT_FALSE(actual[i].absolute);
        EXPECT_EQ(actual[i].mask, 0xF);
    }
}

DecodedInstruction decode_one(uint64_t word_value, uint64_t address = 0) {
    // Exactly one word is passed, so a word with the dual-issue bit cannot be decoded through this
    // helper; it would need 16 bytes.
    const std::vector<uint8_t> bytes = code_bytes({word_value});
    Decoder decoder;
    std::optional<DecodedInstruction> instruction = decoder.decode_instruction(address, bytes.data(), bytes.size());
    EXPECT_TRUE(instruction.has_value()) << decoder.last_error;
    EXPECT_EQ(decoder.last_error, "");
    // After a failure this returns a default instruction, so the caller's comparisons fail
    // normally and no empty optional is read.
    return instruction.value_or(DecodedInstruction{});
}

struct LayoutCase {
    const char* name;
    uint64_t word;
    const char* mnemonic;
    InstructionFormat format;
    std::vector<Operand> dests;
    std::vector<Operand> sources;
    // Rows that leave this out still check it: an instruction that does not branch must decode
    // with target 0.
    uint32_t branch_target = 0;
};

TEST(MaxwellDecoder, OperandLayoutsPerFormat) {
    // Stores have no destination and put the value before the address, while ATOM and RED keep a
    // destination like loads. The 13-bit offset is signed, from -4096 to 4095, but the SYNC
    // immediate from the same number of bits is unsigned, so 0x1FFF gives 8191. A zero BAR field
    // gives no operand at all. Branch fields count 4-byte units: 3 becomes 12, and 0x7FFFFFF
    // becomes 0x1FFFFFFC. For S2R with 0x1234 the source keeps the whole number, while the
    // destination reads type 2 and number 0x34, which is CC52.
    const LayoutCase cases[] = {
        {"word 0x1010 is IADD R0 <- R0, R0, R0", 0x1010, "IADD", InstructionFormat::R, {reg(R(0))},
         {reg(R(0)), reg(R(0)), reg(R(0))}},
        {"register layout", word(MaxwellOpcode::IADD).dest(R(1)).sources({R(2), R(3), R(0)}), "IADD",
         InstructionFormat::R, {reg(R(1))}, {reg(R(2)), reg(R(3)), reg(R(0))}},
        {"register 255 is ordinary", word(MaxwellOpcode::FADD).dest(R(255)).sources({R(255), R(254), R(253)}),
         "FADD", InstructionFormat::R, {reg(R(255))}, {reg(R(255)), reg(R(254)), reg(R(253))}},
        {"texture decodes as register layout", word(MaxwellOpcode::TEX).dest(R(8)).sources({T(4), S(5), R(6)}),
         "TEX", InstructionFormat::TEX, {reg(R(8))}, {reg(T(4)), reg(S(5)), reg(R(6))}},
        {"load: address and signed offset", word(MaxwellOpcode::LDG).dest(R(4)).address(R(6)).offset(-8), "LDG",
         InstructionFormat::LDST, {reg(R(4))}, {addr(R(6)), imm(-8)}},
        {"load offset upper limit", word(MaxwellOpcode::LD).dest(R(1)).address(R(2)).offset(4095), "LD",
         InstructionFormat::LDST, {reg(R(1))}, {addr(R(2)), imm(4095)}},
        {"load offset lower limit", word(MaxwellOpcode::LDS).dest(R(1)).address(R(2)).offset(-4096), "LDS",
         InstructionFormat::LDST, {reg(R(1))}, {addr(R(2)), imm(-4096)}},
        {"uniform load", word(MaxwellOpcode::LDU).dest(R(3)).address(UR(7)), "LDU", InstructionFormat::LDST,
         {reg(R(3))}, {addr(UR(7)), imm(0)}},
        {"atomic has a destination", word(MaxwellOpcode::ATOM).dest(R(1)).address(R(2)).offset(4), "ATOM",
         InstructionFormat::LDST, {reg(R(1))}, {addr(R(2)), imm(4)}},
        {"reduction has a destination", word(MaxwellOpcode::RED).dest(R(1)).address(R(2)), "RED",
         InstructionFormat::LDST, {reg(R(1))}, {addr(R(2)), imm(0)}},
        {"global store: value first", word(MaxwellOpcode::STG).dest(R(4)).address(R(6)).offset(100), "STG",
         InstructionFormat::LDST, {}, {reg(R(4)), addr(R(6)), imm(100)}},
        {"store", word(MaxwellOpcode::ST).dest(R(9)).address(R(10)).offset(-1), "ST", InstructionFormat::LDST, {},
         {reg(R(9)), addr(R(10)), imm(-1)}},
        {"shared store", word(MaxwellOpcode::STS).dest(R(9)).address(R(10)), "STS", InstructionFormat::LDST, {},
         {reg(R(9)), addr(R(10)), imm(0)}},
        {"branch target in words", word(MaxwellOpcode::BRA).bits(13, 27, 3), "BRA", InstructionFormat::CTRL, {}, {},
         12},
        {"widest branch target", word(MaxwellOpcode::CALL).bits(13, 27, 0x7FFFFFF).bits(40, 22, 0x3FFFFF), "CALL",
         InstructionFormat::CTRL, {}, {}, 0x1FFFFFFC},
        {"exit", word(MaxwellOpcode::EXIT), "EXIT", InstructionFormat::CTRL, {}, {}},
        {"barrier without immediate", word(MaxwellOpcode::BAR), "BAR", InstructionFormat::SYNC, {}, {}},
        {"barrier immediate", word(MaxwellOpcode::BAR).field13(5), "BAR", InstructionFormat::SYNC, {}, {imm(5)}},
        {"sync immediate is unsigned", word(MaxwellOpcode::SYNC).field13(0x1FFF), "SYNC", InstructionFormat::SYNC,
         {}, {imm(8191)}},
        {"special register read", word(MaxwellOpcode::S2R).field13(6), "S2R", InstructionFormat::MISC, {reg(R(6))},
         {reg(SR(6))}},
        {"special register number is all 13 bits", word(MaxwellOpcode::S2R).field13(0x1234), "S2R",
         InstructionFormat::MISC, {reg(CC(0x34))}, {reg(SR(0x1234))}},
        {"special register write", word(MaxwellOpcode::R2S).field13(33), "R2S", InstructionFormat::MISC,
         {reg(SR(33))}, {reg(R(33))}},
        {"other misc opcodes have no operands", word(MaxwellOpcode::VOTE).field13(0x1FFF).bits(26, 36, ~0ull), "VOTE",
         InstructionFormat::MISC, {}, {}},
        {"nop", word(MaxwellOpcode::NOP), "NOP", InstructionFormat::MISC, {}, {}},
        {"unknown opcode has no operands", word(0x04).dest(R(1)).sources({R(2), R(3), R(4)}), "UNKNOWN",
         InstructionFormat::MISC, {}, {}},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        const DecodedInstruction instruction = decode_one(c.word);
        // Mnemonics are C strings, so they are compared by content; EXPECT_EQ would compare the
        // pointers.
        EXPECT_STREQ(instruction.mnemonic, c.mnemonic);
        EXPECT_EQ(instruction.format, c.format);
        EXPECT_EQ(instruction.raw, c.word);
        expect_operands(instruction.dests, c.dests, "dest");
        expect_operands(instruction.sources, c.sources, "source");
        EXPECT_EQ(instruction.branch_target, c.branch_target);
    }
}

TEST(MaxwellDecoder, RegisterFieldTypes) {
    struct Case {
        uint64_t field;
        unsigned width;
        const char* expected;
    };
    // The low 8 bits are the number and the bits from 8 up are the type: 0x321 is type 3, number
    // 0x21, so SR33. Types 9 and up fall back to a general register. An attribute, type 8, keeps
    // its type bits in the number, so 0x805 is A2053 and 0x8FF is A2303. With 11 bits the type can
    // reach only 7, so that field cannot name an attribute.
    const Case cases[] = {
        {0x005, 13, "R5"},    {0x10F, 13, "P7"},    {0x1FF, 13, "P7"},  // predicates keep bits 0-2 only
        {0x203, 13, "CC3"},   {0x321, 13, "SR33"},  {0x404, 13, "UR4"},  {0x50A, 13, "c10"},
        {0x606, 13, "T6"},    {0x707, 13, "S7"},    {0x805, 13, "A2053"}, {0x8FF, 13, "A2303"},
        {0x905, 13, "R5"},    {0xA05, 13, "R5"},    {0xF05, 13, "R5"},   {0x1003, 13, "R3"},  // bit 12 ignored
        {0x1FFF, 13, "R255"}, {0x0FF, 13, "R255"},
        // The 11-bit field has a 3-bit type.
        {0x705, 11, "S5"},    {0x7FF, 11, "S255"},  {0x105, 11, "P5"},   {0x405, 11, "UR5"},
    };
    Decoder decoder;
    for (const Case& c : cases) {
        // These are the starts of the destination and the first two source fields. The same value
        // must decode alike at each of them, so the position may affect nothing but the shift.
        for (unsigned start : {13u, 26u, 39u}) {
            const std::optional<Register> decoded = decoder.decode_register(c.field << start, start, c.width);
            ASSERT_TRUE(decoded.has_value());
            EXPECT_EQ(decoded->to_string(), c.expected) << std::hex << c.field << " at " << std::dec << start;
        }
    }
    // Attribute numbers include their type bits.
    EXPECT_EQ(decoder.decode_register(0x805ull << 13, 13, 13), (Register{RegisterType::Attribute, 0x805}));
    // The third source field ends at bit 62: bit 63 (dual issue) never leaks into the type.
    EXPECT_EQ(decoder.decode_register(0xFFF0000000000000ull, 52, 11), S(255));
}

TEST(MaxwellDecoder, ThirdSourceIsAnElevenBitField) {
    const DecodedInstruction instruction = decode_one(word(MaxwellOpcode::FFMA).bits(52, 11, 0x7FF));
    // The size is asserted first because the next line indexes the third source.
    ASSERT_EQ(instruction.sources.size(), 3u);
    EXPECT_EQ(instruction.sources[2].reg, S(255));
}

TEST(MaxwellDecoder, AttributeRegisterInDestination) {
    // The expected number is 2053 and not 5, because attribute numbers carry the type bits: 0x800
    // + 5.
    const DecodedInstruction instruction = decode_one(word(MaxwellOpcode::MOV).dest(A(5)));
    ASSERT_EQ(instruction.dests.size(), 1u);
    EXPECT_EQ(instruction.dests[0].reg, (Register{RegisterType::Attribute, 2053}));
}

struct GuardCase {
    const char* name;
    uint64_t word;
    MaxwellOpcode opcode;
    const char* mnemonic;
    // Only the predicate's number; the test builds the full register from it.
    uint16_t predicate;
    bool negated;
    bool sets_cc;
    bool extended;
};

TEST(MaxwellDecoder, PredicateConditionCodeAndExtendedBits) {
    // Bits 8-10 are the predicate, bit 11 its negation and bit 12 the condition code flag. A low
    // byte of 0xFF marks the extended form, whose opcode sits in bits 8-15 and so overlaps all
    // three. For 0x85FF the opcode byte is 0x85, binary 10000101: EXIT with predicate 5, no
    // negation and no condition codes. An unknown opcode is stored as NOP, so the mnemonic is what
    // tells it from a real NOP.
    const GuardCase cases[] = {
        {"word 0x1010", 0x1010, MaxwellOpcode::IADD, "IADD", 0, false, true, false},
        {"P7 is read as any predicate", 0x0700, MaxwellOpcode::MOV, "MOV", 7, false, false, false},
        {"negated P2", word(MaxwellOpcode::FMUL).guard(2, true), MaxwellOpcode::FMUL, "FMUL", 2, true, false, false},
        {"P3 with condition codes", word(MaxwellOpcode::ISETP).guard(3).sets_cc(), MaxwellOpcode::ISETP, "ISETP", 3,
         false, true, false},
        {"extended EXIT shares the guard bits", 0x85FF, MaxwellOpcode::EXIT, "EXIT", 5, false, false, true},
        {"extended opcode with negation bit", 0xFFFF, MaxwellOpcode::NOP, "UNKNOWN", 7, true, true, true},
        // 0xF0 in bits 8-15 also sets bit 12.
        {"extended NOP", word(MaxwellOpcode::NOP).extended(), MaxwellOpcode::NOP, "NOP", 0, false, true, true},
        {"unknown opcode keeps its byte in raw only", 0x0004, MaxwellOpcode::NOP, "UNKNOWN", 0, false, false, false},
    };
    for (const GuardCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The address differs from zero so that a decoder that dropped it would be noticed.
        const DecodedInstruction instruction = decode_one(c.word, 0x40);
        EXPECT_EQ(instruction.opcode, c.opcode);
        EXPECT_STREQ(instruction.mnemonic, c.mnemonic);
        EXPECT_EQ(instruction.predicate, (Register{RegisterType::Predicate, c.predicate}));
        EXPECT_EQ(instruction.predicate_negated, c.negated);
        EXPECT_EQ(instruction.sets_cc, c.sets_cc);
        EXPECT_EQ(instruction.extended_opcode, c.extended);
        EXPECT_FALSE(instruction.dual_issue);
        EXPECT_EQ(instruction.raw, c.word);
        EXPECT_EQ(instruction.raw2, 0u);
        EXPECT_EQ(instruction.address, 0x40u);
    }
}

TEST(MaxwellDecoder, CopiesTheTableRow) {
    // ISETP shows that table data and operands are separate: the row says two sources and no
    // destination, but the register layout always reads three sources and one destination. Code
    // that needs the real operand count must not take it from the list sizes.
    const DecodedInstruction isetp = decode_one(word(MaxwellOpcode::ISETP));
    EXPECT_EQ(isetp.source_count, 2);
    EXPECT_EQ(isetp.has_dest, 0);
    EXPECT_EQ(isetp.aux_flag_a, 1);
    EXPECT_EQ(isetp.aux_flag_b, 1);
    EXPECT_EQ(isetp.description, "Integer compare and set predicate");
    // The decoded operands follow the layout, not source_count.
    EXPECT_EQ(isetp.sources.size(), 3u);
    EXPECT_EQ(isetp.dests.size(), 1u);

    const DecodedInstruction unknown = decode_one(0x0004);
    // An unknown opcode shares the number 0xF0 with NOP, so a check on the opcode field alone
    // cannot tell the two apart.
    EXPECT_EQ(static_cast<unsigned>(unknown.opcode), 0xF0u);
    EXPECT_EQ(unknown.format, InstructionFormat::MISC);
    EXPECT_EQ(unknown.description, "Unknown opcode");
    EXPECT_TRUE(unknown.sources.empty());
    EXPECT_TRUE(unknown.dests.empty());
}

TEST(MaxwellDecoder, ImmediateLayout) {
    struct Case {
        const char* name;
        uint64_t raw;
        uint64_t raw2;
        MaxwellOpcode opcode;
        int64_t expected;
    };
    // By default the immediate is the signed 13-bit field at bit 39. If bit 62 is set and the
    // second word is not zero, it is the upper half of the first word instead, so 0xC0000005 gives
    // -1073741819. An extended MOV with a non-zero second word takes all 64 bits of that word. A
    // second word of 0 counts as absent, and both wide forms then fall back to the 13-bit field,
    // as the rows giving 16 and 3 show.
    const Case cases[] = {
        {"13-bit immediate", word(MaxwellOpcode::IADD).bits(39, 13, 0x0FFF), 0, MaxwellOpcode::IADD, 4095},
        {"13-bit immediate is signed", word(MaxwellOpcode::IADD).bits(39, 13, 0x1FFF), 0, MaxwellOpcode::IADD, -1},
        {"bit 62 with a second word: upper half, signed", word(MaxwellOpcode::IADD).bits(32, 32, 0xC0000005), 7,
         MaxwellOpcode::IADD, static_cast<int32_t>(0xC0000005)},
        {"bit 62 without a second word", word(MaxwellOpcode::IADD).bits(62, 1, 1).bits(39, 13, 0x10), 0,
         MaxwellOpcode::IADD, 16},
        {"extended MOV takes the whole second word", word(MaxwellOpcode::MOV).extended().bits(39, 13, 3),
         0x8000000000000001ull, MaxwellOpcode::MOV, static_cast<int64_t>(0x8000000000000001ull)},
        {"extended MOV without a second word", word(MaxwellOpcode::MOV).extended().bits(39, 13, 3), 0,
         MaxwellOpcode::MOV, 3},
        {"plain MOV ignores the second word", word(MaxwellOpcode::MOV).bits(39, 13, 3), 99, MaxwellOpcode::MOV, 3},
        {"extended IADD ignores the second word", word(MaxwellOpcode::IADD).extended().bits(39, 13, 3), 99,
         MaxwellOpcode::IADD, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Decoder decoder;
        DecodedInstruction instruction;
        // The layout function is called directly, without the step that fills in the opcode, so
        // the test sets it. The extended flag is not set in any row, which means the extended MOV
        // has to be recognised from the raw word.
        instruction.opcode = c.opcode;
        const uint64_t words[2] = {c.raw, c.raw2};
        ASSERT_TRUE(decoder.decode_fmt_i(words, instruction));
        // The destination stays R0 even in the extended rows: the opcode byte reaches into bits
        // 13-15 of the destination field, but those bits are zero for both MOV and IADD.
        expect_operands(instruction.dests, {reg(R(0))}, "dest");
        ASSERT_EQ(instruction.sources.size(), 2u);
        EXPECT_EQ(instruction.sources[1].kind, OperandKind::Immediate);
        EXPECT_EQ(instruction.sources[1].imm, c.expected);
        EXPECT_EQ(instruction.sources[1].swizzle, 0u);
    }
}

TEST(MaxwellDecoder, ConstantBufferLayout) {
    Decoder decoder;
    DecodedInstruction instruction;
    // The same 13 bits that are -1 as an immediate are read without a sign here, so the buffer
    // offset is 8191.
    const uint64_t words[2] = {word(MaxwellOpcode::FADD).dest(R(1)).sources({R(2)}).bits(39, 13, 0x1FFF), 0};
    ASSERT_TRUE(decoder.decode_fmt_c(words, instruction));
    expect_operands(instruction.dests, {reg(R(1))}, "dest");
    expect_operands(instruction.sources, {reg(R(2)), Operand::make_constant_buffer(8191)}, "source");
}

TEST(MaxwellDecoder, FormatWithoutFieldDecoderIsRejected) {
    Decoder decoder;
    DecodedInstruction instruction;
    // The format is a number for which no field decoder is found. The call has to report that with
    // false and leave both operand lists untouched, so the caller sees no half-filled instruction.
    instruction.format = static_cast<InstructionFormat>(8);
    const uint64_t words[2] = {0x1010, 0};
    EXPECT_FALSE(decoder.decode_operands(words, instruction));
    EXPECT_TRUE(instruction.sources.empty());
    EXPECT_TRUE(instruction.dests.empty());
}

TEST(MaxwellDecoder, ExtractBits) {
    // The first two lines ask for a width of 64, where a mask made by shifting 1 left by the width
    // would be undefined in C++. A field that runs past bit 63 is filled with zeros: 13 bits from
    // bit 60 find just the top four, 0xF. A width of 0 gives 0.
    EXPECT_EQ(Decoder::extract_bits(0xFEDCBA9876543210ull, 0, 64), 0xFEDCBA9876543210ull);
    EXPECT_EQ(Decoder::extract_bits(0xFEDCBA9876543210ull, 4, 64), 0x0FEDCBA987654321ull);
    EXPECT_EQ(Decoder::extract_bits(0xFEDCBA9876543210ull, 8, 8), 0x32u);
    EXPECT_EQ(Decoder::extract_bits(0xFEDCBA9876543210ull, 63, 1), 1u);
    EXPECT_EQ(Decoder::extract_bits(0xFEDCBA9876543210ull, 60, 13), 0xFu);
    EXPECT_EQ(Decoder::extract_bits(0xFFFFFFFFFFFFFFFFull, 13, 0), 0u);
}

TEST(MaxwellDecoder, ShortInputMessages) {
    // The buffer is longer than the size passed in, so the result depends on the size argument and
    // not on where the data ends.
    const std::vector<uint8_t> bytes(16, 0);
    for (size_t size = 0; size < 8; ++size) {
        Decoder decoder;
        EXPECT_FALSE(decoder.decode_instruction(0, bytes.data(), size).has_value());
        EXPECT_EQ(decoder.last_error,
                  "Insufficient bytes for instruction (need 8, got " + std::to_string(size) + ")");
    }
    // With 8 to 15 bytes the first word is complete, but its dual-issue bit asks for a second one.
    // The instruction is then refused as a whole; the first half is not returned alone.
    const std::vector<uint8_t> pair = code_bytes({word(MaxwellOpcode::IADD).dual_issue(), 0});
    for (size_t size = 8; size < 16; ++size) {
        Decoder decoder;
        EXPECT_FALSE(decoder.decode_instruction(0, pair.data(), size).has_value());
        EXPECT_EQ(decoder.last_error, "Dual-issue instruction needs 16 bytes");
    }
}

TEST(MaxwellDecoder, SuccessClearsTheLastError) {
    const std::vector<uint8_t> bytes = code_bytes({0x1010});
    // The same decoder is used for both calls on purpose, because the point is that the second
    // call removes the text left by the first.
    Decoder decoder;
    EXPECT_FALSE(decoder.decode_instruction(0, bytes.data(), 4).has_value());
    EXPECT_FALSE(decoder.last_error.empty());
    EXPECT_TRUE(decoder.decode_instruction(0, bytes.data(), 8).has_value());
    EXPECT_EQ(decoder.last_error, "");
}

TEST(MaxwellDecoder, DualIssuePair) {
    // Only the first word has the dual-issue bit set. The second still comes back marked as
    // dual-issue, since it gets the mark from being part of a pair and not from its own bits.
    const uint64_t first = word(MaxwellOpcode::IADD).dest(R(1)).sources({R(2), R(3), R(4)}).dual_issue();
    const uint64_t second = word(MaxwellOpcode::FMUL).guard(1, true).dest(R(5)).sources({R(6), R(7), R(8)});
    const uint64_t third = word(MaxwellOpcode::EXIT);
    const std::vector<uint8_t> bytes = code_bytes({first, second, third});
    Decoder decoder;
    // A pair yields two entries, not one. The second has its own address 8 bytes on, and the plain
    // word after the pair follows at 0x110, so nothing is decoded twice.
    const std::vector<DecodedInstruction> instructions = decoder.decode_instructions(bytes.data(), bytes.size(), 0x100);
    ASSERT_EQ(instructions.size(), 3u);

    EXPECT_EQ(instructions[0].address, 0x100u);
    EXPECT_STREQ(instructions[0].mnemonic, "IADD");
    EXPECT_TRUE(instructions[0].dual_issue);
    EXPECT_EQ(instructions[0].raw, first);
    // The first entry keeps a raw copy of its partner, while the second has no partner after it
    // and holds 0.
    EXPECT_EQ(instructions[0].raw2, second);

    EXPECT_EQ(instructions[1].address, 0x108u);
    EXPECT_STREQ(instructions[1].mnemonic, "FMUL");
    EXPECT_TRUE(instructions[1].dual_issue);
    EXPECT_EQ(instructions[1].raw, second);
    EXPECT_EQ(instructions[1].raw2, 0u);
    EXPECT_EQ(instructions[1].predicate, P(1));
    EXPECT_TRUE(instructions[1].predicate_negated);
    expect_operands(instructions[1].dests, {reg(R(5))}, "second dest");

    EXPECT_EQ(instructions[2].address, 0x110u);
    EXPECT_STREQ(instructions[2].mnemonic, "EXIT");
    EXPECT_FALSE(instructions[2].dual_issue);
}

TEST(MaxwellDecoder, SecondWordOfPairHasNoExtendedForm) {
    Decoder decoder;
    // Bit 63 of the second word says nothing more; its low byte 0xFF is simply unknown.
    const std::optional<DecodedInstruction> second =
        decoder.decode_dual_issue_second(8, word(MaxwellOpcode::EXIT).extended().sets_cc());
    // In a first word this encoding would be an extended EXIT. As a second word its low byte is
    // looked up like any other opcode and not found, but the instruction is still returned. The
    // condition code flag is read from bit 12 as usual.
    ASSERT_TRUE(second.has_value());
    EXPECT_STREQ(second->mnemonic, "UNKNOWN");
    EXPECT_FALSE(second->extended_opcode);
    EXPECT_TRUE(second->dual_issue);
    EXPECT_TRUE(second->sets_cc);
    EXPECT_EQ(second->address, 8u);
    EXPECT_EQ(decoder.last_error, "");
}

TEST(MaxwellDecoder, CodeBlockEdges) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::vector<std::string> mnemonics;
        std::string last_error;
    };
    std::vector<uint8_t> with_tail = code_bytes({word(MaxwellOpcode::IADD)});
    // Four bytes are half a word, so the block ends with a tail that cannot hold an instruction.
    with_tail.insert(with_tail.end(), {0xFF, 0xFF, 0xFF, 0xFF});
    // A tail shorter than 8 bytes ends decoding quietly, whether or not anything came before it. A
    // cut pair is different: the instructions already decoded are returned and last_error explains
    // why the list stops early, so callers have to look at both. In the last row a zero word
    // decodes as MOV, whose opcode is 0, and the final word is unknown without ending the list;
    // its bit 63 is clear, so it does not ask for a partner.
    const Case cases[] = {
        {"empty code", {}, {}, ""},
        {"fewer than 8 bytes", {0x10, 0x10, 0, 0}, {}, ""},
        {"trailing 4 bytes are ignored", with_tail, {"IADD"}, ""},
        {"pair cut short at the end",
         code_bytes({word(MaxwellOpcode::MOV), word(MaxwellOpcode::FADD), word(MaxwellOpcode::IADD).dual_issue()}),
         {"MOV", "FADD"},
         "Dual-issue instruction needs 16 bytes"},
        {"every word is an instruction",
         code_bytes({word(MaxwellOpcode::MOV), 0, word(MaxwellOpcode::NOP), 0xFFFFFFFFFFFFFFull}),
         {"MOV", "MOV", "NOP", "UNKNOWN"},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Decoder decoder;
        const std::vector<DecodedInstruction> instructions =
            decoder.decode_instructions(c.bytes.data(), c.bytes.size(), 0);
        std::vector<std::string> mnemonics;
        // The names are copied into strings so that the comparison goes by content and not by
        // pointer.
        for (const DecodedInstruction& instruction : instructions) mnemonics.emplace_back(instruction.mnemonic);
        EXPECT_EQ(mnemonics, c.mnemonics);
        EXPECT_EQ(decoder.last_error, c.last_error);
        // With base address 0 and one entry per word, entry i must sit at byte 8 * i; a skipped or
        // repeated word would break this.
        for (size_t i = 0; i < instructions.size(); ++i) EXPECT_EQ(instructions[i].address, 8 * i);
    }
}

}  // namespace
