/*
 * Runs short shader programs in the interpreter and checks the words they leave in global memory.
 * Instruction words are packed to bytes, parsed and turned into an ExactProgram by program_of;
 * run_invocation then reads inputs from the constants of a Resources object and writes results to
 * the same object's global array. One test feeds single opcodes with operands at the limits of
 * their meaning, the other follows branches, calls and the block limit. Results leave a program
 * through a store to global word 0, so both tests also depend on that path.
 */
#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/maxwell_fixtures.h"
#include "shader/exact_interpreter.h"
#include "shader/exact_program.h"
#include "shader/shader.h"

namespace {

namespace mx = halvarn::fixtures::maxwell;
namespace exact = gomra::shader::exact;
using gomra::shader::MaxwellOpcode;
using gomra::shader::NvnShaderStage;

// The span only views the byte vector, so the vector has to be a named local that lives until
// parsing is done.
exact::ExactProgram program_of(const std::vector<uint64_t>& words, NvnShaderStage stage = NvnShaderStage::Compute) {
    gomra::shader::ShaderTranslator translator;
    const std::vector<uint8_t> bytes = mx::code_bytes(words);
    auto parsed = translator.parse_maxwell_bytecode(tw::common::span(bytes.data(), bytes.size()), stage);
    return exact::build_program(*parsed);
}

// Constants and global memory hold raw 32-bit words, so float operands and results are given as
// bit patterns; 1.0f is 0x3F800000.
uint32_t bits(float value) { return std::bit_cast<uint32_t>(value); }

// The edge cases where a plain C expression would be undefined or differ
// from the chosen meaning: op(c1, c2, c3) stored to global word 0.
TEST(ExactInterpreter, OpcodeEdgeCases) {
    struct Case {
        MaxwellOpcode opcode;
        uint32_t a, b, c, expected;
    };
    // With NaN a compare is false, F2I gives 0, and FMIN and FMAX return the other operand.
    const uint32_t nan = bits(std::numeric_limits<float>::quiet_NaN());
    // SHF joins (a << 4) | (b >> 28), here 0x10 | 0xF = 0x1F; SHF_R joins (a >> 4) | (b << 28).
    // PRMT numbers the bytes of a 0 to 3 and those of b 4 to 7, so selector 0x7531, read from its
    // lowest digit, picks 0x22, 0x44, 0x66, 0x88. The BFE and BFI control word has the offset in
    // its low byte and the count in the next: 0x0804 takes 8 bits from bit 4 and gives 0x23. IDIV
    // by zero gives 0, but IREM by zero gives the dividend.
    const std::vector<Case> cases{
        {MaxwellOpcode::IDIV, 7, 0, 0, 0},
        {MaxwellOpcode::IDIV, 0x80000000, 0xFFFFFFFF, 0, 0x80000000},
        {MaxwellOpcode::IDIV, static_cast<uint32_t>(-7), 2, 0, static_cast<uint32_t>(-3)},
        {MaxwellOpcode::IREM, 7, 0, 0, 7},
        {MaxwellOpcode::IREM, 0x80000000, 0xFFFFFFFF, 0, 0},
        {MaxwellOpcode::IREM, static_cast<uint32_t>(-7), 2, 0, static_cast<uint32_t>(-1)},
        {MaxwellOpcode::IMULH, 0x80000000, 2, 0, 0xFFFFFFFF},
        {MaxwellOpcode::SHL, 1, 32, 0, 0},
        {MaxwellOpcode::SHL, 1, 31, 0, 0x80000000},
        {MaxwellOpcode::SHR, 0x80000000, 31, 0, 1},
        {MaxwellOpcode::SHR, 0x80000000, 40, 0, 0},
        {MaxwellOpcode::SHF, 0x80000001, 0xF0000000, 4, 0x0000001F},
        {MaxwellOpcode::SHF_R, 0x80000001, 0x0000000F, 4, 0xF8000000},
        {MaxwellOpcode::SHF, 0x12345678, 0xFFFFFFFF, 32, 0x12345678},
        {MaxwellOpcode::PRMT, 0x44332211, 0x88776655, 0x7531, 0x88664422},
        {MaxwellOpcode::BFE, 0xABCD1234, 0x0804, 0, 0x23},
        {MaxwellOpcode::BFE, 0xABCD1234, 0xFF1C, 0, 0xA},       // count clamped to the word
        {MaxwellOpcode::BFE, 0xABCD1234, 0x0840, 0, 0},         // offset past the word
        {MaxwellOpcode::BFI, 0xF, 0x0404, 0xFFFF0000, 0xFFFF00F0},
        {MaxwellOpcode::ISAD, 3, 10, 1, 8},
        {MaxwellOpcode::SLCT, 1, 2, 0x80000000, 2},
        {MaxwellOpcode::SEL, 1, 2, 5, 1},
        {MaxwellOpcode::ISETP, 0xFFFFFFFF, 0, 0, 1},
        {MaxwellOpcode::CMP, 4, 4, 0, 1},
        {MaxwellOpcode::FSETP, nan, bits(1.0f), 0, 0},
        {MaxwellOpcode::F2I, nan, 0, 0, 0},
        {MaxwellOpcode::F2I, bits(3e9f), 0, 0, 0x7FFFFFFF},
        {MaxwellOpcode::F2I, bits(-3e9f), 0, 0, 0x80000000},
        {MaxwellOpcode::F2I_RZ, bits(-2.5f), 0, 0, static_cast<uint32_t>(-2)},
        {MaxwellOpcode::F2I_RN, bits(2.5f), 0, 0, 2},
        {MaxwellOpcode::F2I_RU, bits(2.1f), 0, 0, 3},
        {MaxwellOpcode::F2I_RD, bits(-2.1f), 0, 0, static_cast<uint32_t>(-3)},
        {MaxwellOpcode::F2F, bits(3.5f), 0, 0, bits(4.0f)},
        {MaxwellOpcode::I2F, static_cast<uint32_t>(-3), 0, 0, bits(-3.0f)},
        {MaxwellOpcode::FMIN, nan, bits(2.0f), 0, bits(2.0f)},
        {MaxwellOpcode::FMAX, bits(-1.0f), nan, 0, bits(-1.0f)},
        {MaxwellOpcode::FMAD, bits(2.0f), bits(3.0f), bits(1.0f), bits(7.0f)},
        {MaxwellOpcode::VOTE, 9, 0, 0, 0},  // the decoder gives VOTE no operands: nothing is written
    };
    for (const Case& test : cases) {
        // R4 carries the result from the tested opcode to the store. R0 is not written, so it
        // stays zero and addresses global word 0. There is no EXIT: running past the last word
        // ends the invocation.
        const exact::ExactProgram program = program_of({
            mx::word(test.opcode).dest(mx::R(4)).sources({mx::C(1), mx::C(2), mx::C(3)}),
            mx::word(MaxwellOpcode::STG).dest(mx::R(4)).address(mx::R(0)),
        });
        // Each row gets fresh resources, or a value stored by the row before could hide a missing
        // store.
        exact::Resources resources;
        resources.constants[1] = test.a;
        resources.constants[2] = test.b;
        resources.constants[3] = test.c;
        exact::run_invocation(program, {}, resources);
        EXPECT_EQ(resources.global[0], test.expected)
            << gomra::shader::maxwell::get_instruction_info(test.opcode).mnemonic << " " << std::hex << test.a << ", "
            << test.b << ", " << test.c;
    }
}

// Control flow: a counted loop, a call and return, a guarded exit, the block limit.
TEST(ExactInterpreter, ControlFlow) {
    using mx::C;
    using mx::P;
    using mx::R;
    // R1 += 1 until R1 >= 5 (c1 = 1, c5 = 5), then store R1.
    const exact::ExactProgram loop = program_of({
        mx::word(MaxwellOpcode::IADD).dest(R(1)).sources({R(1), C(1)}),
        mx::word(MaxwellOpcode::ISETP).dest(P(0)).sources({R(1), C(5)}),
        mx::word(MaxwellOpcode::BRA).guard(0).target(0),
        mx::word(MaxwellOpcode::STG).dest(R(1)).address(R(0)),
    });
    // call the subroutine at 0x20 twice (R2 += 3 each), then store and exit.
    const exact::ExactProgram calls = program_of({
        mx::word(MaxwellOpcode::CALL).target(0x20),
        mx::word(MaxwellOpcode::CALL).target(0x20),
        mx::word(MaxwellOpcode::STG).dest(R(2)).address(R(0)),
        mx::word(MaxwellOpcode::EXIT),
        mx::word(MaxwellOpcode::IADD).dest(R(2)).sources({R(2), C(3)}),
        mx::word(MaxwellOpcode::RET),
    });
    // Never-ending loop: ends after the block limit with the store never reached.
    const exact::ExactProgram endless = program_of({
        mx::word(MaxwellOpcode::IADD).dest(R(1)).sources({R(1), C(1)}),
        mx::word(MaxwellOpcode::BRA).target(0),
        mx::word(MaxwellOpcode::STG).dest(R(1)).address(R(0)),
    });
    struct Case {
        const char* name;
        const exact::ExactProgram* program;
        uint32_t stored;
        uint32_t blocks;
    };
    // The loop runs its three-instruction block five times and then the store block, which makes
    // 6. The calls program runs call, subroutine, call, subroutine, and then store with exit,
    // which makes 5, and R2 ends at 3 + 3 = 6. The cases hold pointers, so the programs above must
    // outlive this loop.
    for (const Case& test : {Case{"loop", &loop, 5, 6}, Case{"calls", &calls, 6, 5},
                             Case{"endless", &endless, 0, exact::kMaxBlockSteps}}) {
        exact::Resources resources;
        // The constants hold their own index as value, so C(3) in a program reads as the number 3.
        resources.constants[1] = 1;
        resources.constants[3] = 3;
        resources.constants[5] = 5;
        const exact::InvocationOutputs outputs = exact::run_invocation(*test.program, {}, resources);
        EXPECT_EQ(resources.global[0], test.stored) << test.name;
        EXPECT_EQ(outputs.blocks_run, test.blocks) << test.name;
    }
}

}  // namespace
