/*
 * Translates shader programs to SPIR-V and requires the Vulkan validator to accept the result in
 * each stage tried. Most tests go through failure_report, which builds the program, translates it,
 * validates the module and returns an empty string on success or a full text on failure. The
 * inputs widen from single opcodes to chosen control flow, seeded random programs and arbitrary
 * bytes. Only validity is checked there, not what the module computes; the last test instead
 * compares the list of descriptor bindings recorded for a program.
 */
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/maxwell_fixtures.h"
#include "fixtures/shader_corpus.h"
#include "shader/exact_program.h"
#include "shader/exact_spirv.h"
#include "shader/shader.h"
#include "spirv_validation.h"

namespace {

namespace mx = halvarn::fixtures::maxwell;
using gomra::shader::MaxwellOpcode;
using gomra::shader::NvnShaderStage;
using gomra::shader::maxwell::kInstructionInfoTable;
using mx::A;
using mx::C;
using mx::P;
using mx::R;
using mx::S;
using mx::SR;
using mx::T;
using mx::UR;

gomra::shader::exact::ExactProgram program_of(const std::vector<uint64_t>& words, NvnShaderStage stage) {
    gomra::shader::ShaderTranslator translator;
    const std::vector<uint8_t> bytes = mx::code_bytes(words);
    auto parsed = translator.parse_maxwell_bytecode(tw::common::span(bytes.data(), bytes.size()), stage);
    // On failure the parser's own message is printed with the check.
    EXPECT_TRUE(parsed.has_value()) << translator.last_error;
    return gomra::shader::exact::build_program(*parsed);
}

// The validator's verdict plus what a reader needs to see the failure.
std::string failure_report(const std::vector<uint64_t>& words, NvnShaderStage stage) {
    // Takes the words through parsing, building and translation on each call, so a caller needs
    // just the encoded code and a stage. An empty return means the module is valid, and callers
    // test for exactly that.
    const auto program = program_of(words, stage);
    const std::vector<uint32_t> module = gomra::shader::exact::translate_to_spirv(program).words;
    const std::string errors = spirv_test::vulkan_validation_errors(module);
    if (errors.empty()) return {};
    // Opening with "wb" truncates the file, so after several failures the dump holds the last
    // failing module. The element size 4 matches the 32-bit SPIR-V words.
    if (const char* dump = std::getenv("HALVARN_DUMP_SPV")) {
        if (FILE* file = std::fopen(dump, "wb")) {
            std::fwrite(module.data(), 4, module.size(), file);
            std::fclose(file);
        }
    }
    return "stage " + std::to_string(static_cast<uint32_t>(stage)) + "\n" + mx::listing(words) + "\n" + errors + "\n" +
           spirv_test::disassemble(module);
}

// The last entry is a raw number instead of a named stage, so translation also has to give a valid
// module for a stage value that it may not handle by name.
constexpr NvnShaderStage kStages[] = {NvnShaderStage::Vertex,     NvnShaderStage::TessControl,
                                      NvnShaderStage::TessEvaluation, NvnShaderStage::Geometry,
                                      NvnShaderStage::Fragment,   NvnShaderStage::Compute,
                                      static_cast<NvnShaderStage>(9)};

// Every opcode of the table (and an unknown one), guarded and not, in every
// stage, with operands of the kinds that need their own code: general,
// predicate, attribute, uniform and special registers.
TEST(ExactSpirv, EveryOpcodeInEveryStageValidates) {
    // The three forms of an opcode differ in operand kinds: plain registers with a branch target
    // of 0; a negated guard with a predicate destination and attribute, uniform and special
    // sources; and an attribute destination with texture, sampler and constant sources. For branch
    // opcodes, target 0 is the instruction itself, so they also form a one-word loop.
    std::vector<mx::WordBuilder> words;
    for (const auto& row : kInstructionInfoTable) {
        words.push_back(mx::word(row.opcode).dest(R(1)).sources({R(2), R(3), R(4)}).target(0));
        words.push_back(mx::word(row.opcode).guard(2, true).dest(P(1)).sources({A(5), UR(3), SR(6)}));
        words.push_back(mx::word(row.opcode).dest(A(6)).sources({T(1), S(2), C(7)}));
    }
    words.push_back(mx::word(0x04).dest(R(1)));
    for (const NvnShaderStage stage : kStages) {
        for (const mx::WordBuilder& instruction : words) {
            const std::vector<uint64_t> code{instruction, mx::word(MaxwellOpcode::EXIT)};
            const std::string report = failure_report(code, stage);
            // ASSERT stops at the first bad module, since a report carries a whole disassembly and
            // one fault could repeat across many opcodes and stages.
            ASSERT_TRUE(report.empty()) << report;
        }
    }
}

TEST(ExactSpirv, EmptyCodeValidatesInEveryStage) {
    for (const NvnShaderStage stage : kStages) {
        const std::string report = failure_report({}, stage);
        EXPECT_TRUE(report.empty()) << report;
    }
}

// Control flow the block loop must keep structured: loops, calls and returns
// (nested past the call stack's depth), branches out of the code and to the
// middle of a word, a branch as the last word.
TEST(ExactSpirv, ControlFlowShapesValidate) {
    // Targets are byte offsets and a word is 8 bytes. In the second program 0x18 is the fourth
    // word, a CALL to itself, so calls nest without end. In the third, 0x1000 lies far past the
    // two words and 0x0C falls inside the second one. In the last, 8 is the second half of the
    // dual-issue pair, so a branch enters a pair in its middle.
    const std::vector<std::vector<uint64_t>> programs{
        {mx::word(MaxwellOpcode::IADD).dest(R(1)).sources({R(1), R(2)}), mx::word(MaxwellOpcode::BRA).guard(0).target(0),
         mx::word(MaxwellOpcode::EXIT)},
        {mx::word(MaxwellOpcode::CALL).target(0x18), mx::word(MaxwellOpcode::EXIT), mx::word(MaxwellOpcode::NOP),
         mx::word(MaxwellOpcode::CALL).target(0x18), mx::word(MaxwellOpcode::RET).guard(1, true)},
        {mx::word(MaxwellOpcode::BRA).target(0x1000), mx::word(MaxwellOpcode::JMP).target(0x0C)},
        {mx::word(MaxwellOpcode::SSY), mx::word(MaxwellOpcode::BRK).target(0x10), mx::word(MaxwellOpcode::PBRK).target(8),
         mx::word(MaxwellOpcode::SYNC), mx::word(MaxwellOpcode::CONT).guard(3).target(0)},
        {mx::word(MaxwellOpcode::FMUL).dual_issue().dest(R(2)).sources({R(0), R(1)}),
         mx::word(MaxwellOpcode::FADD).dest(R(3)).sources({R(2), R(0)}), mx::word(MaxwellOpcode::BRA).target(8)},
    };
    for (const NvnShaderStage stage : kStages) {
        for (const auto& program : programs) {
            const std::string report = failure_report(program, stage);
            ASSERT_TRUE(report.empty()) << report;
        }
    }
}

// Thousands of random programs from the decoder's table (HALVARN_SHADER_CORPUS
// sets how many; the default keeps the test quick).
TEST(ExactSpirv, RandomCorpusValidates) {
    const char* requested = std::getenv("HALVARN_SHADER_CORPUS");
    const int count = requested != nullptr ? std::atoi(requested) : 2000;
    // The fixed seed makes a failing index repeatable. All programs draw from one generator, so
    // the order of draws (length, words, stage) decides what each index holds, and changing it
    // changes the later programs. A smaller count still runs the same first programs.
    std::mt19937_64 random(0x5EED0022);
    int failures = 0;
    for (int index = 0; index < count; ++index) {
        const size_t length = 1 + random() % 48;
        const std::vector<uint64_t> words = mx::random_program(random, length);
        const NvnShaderStage stage = mx::random_stage(random);
        const std::string report = failure_report(words, stage);
        // The counter grows only for a non-empty report, and every failure is counted while just
        // the first three are printed.
        if (!report.empty() && ++failures <= 3) ADD_FAILURE() << "program " << index << "\n" << report;
    }
    EXPECT_EQ(failures, 0) << "of " << count << " programs";
}

// Any bytes: those that parse (as a container or as raw code) translate to a
// valid module; the others are the parser's failures, which the pipeline reports.
TEST(ExactSpirv, ArbitraryBytesEitherFailToParseOrValidate) {
    std::mt19937_64 random(22);
    int parsed_count = 0;
    for (int index = 0; index < 300; ++index) {
        std::vector<uint8_t> bytes(random() % 200);
        for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
        // The six header fields overwrite the first 24 bytes and the rest of the 96 stays random.
        // The code size is rounded down to whole 8-byte words: 199 bytes leave 103 after the
        // header, which gives 96.
        if (index % 3 == 0 && bytes.size() >= 96) {  // a container header around random code
            const uint32_t code_size = static_cast<uint32_t>((bytes.size() - 96) / 8 * 8);
            const uint32_t fields[] = {0x384E564E, 1, 0, 0, 96, code_size};
            std::memcpy(bytes.data(), fields, sizeof fields);
        }
        gomra::shader::ShaderTranslator translator;
        const tw::common::span view(bytes.data(), bytes.size());
        auto parsed = translator.parse_shader_container(view);
        // Bytes rejected as a container get a second chance as raw code, so an input counts as a
        // failure only when both parsers refuse it.
        if (!parsed) parsed = translator.parse_maxwell_bytecode(view, NvnShaderStage::Fragment);
        if (!parsed) {
            EXPECT_FALSE(translator.last_error.empty());
            continue;
        }
        ++parsed_count;
        const auto module = gomra::shader::exact::translate_to_spirv(gomra::shader::exact::build_program(*parsed));
        const std::string errors = spirv_test::vulkan_validation_errors(module.words);
        ASSERT_TRUE(errors.empty()) << "input " << index << ": " << errors;
    }
    // Without this lower bound the test would pass even if the parser rejected every input and
    // nothing was translated.
    EXPECT_GT(parsed_count, 50);
}

// The descriptors a module declares are the ones recorded for the replay side.
TEST(ExactSpirv, RecordedBindingsFollowTheResourcesUsed) {
    struct Case {
        const char* name;
        std::vector<uint64_t> code;
        std::string bindings;
    };
    // The expected text is compared whole, so an extra binding, a missing one or a changed order
    // fails the case. Reading a uniform register and loading with LDU share binding 0, while a
    // global store and an atomic share binding 1. The texture case goes from binding 1 to 3:
    // numbers stay fixed and are not packed when a resource is unused.
    const std::vector<Case> cases{
        {"nothing", {mx::word(MaxwellOpcode::IADD).dest(R(1)).sources({R(2), R(3)})}, ""},
        {"uniform register", {mx::word(MaxwellOpcode::MOV).dest(R(1)).sources({UR(9)})}, "binding 0 uniform_buffer 1024\n"},
        {"load uniform", {mx::word(MaxwellOpcode::LDU).dest(R(1)).address(R(2))}, "binding 0 uniform_buffer 1024\n"},
        {"global store and texture unit 1",
         {mx::word(MaxwellOpcode::STG).dest(R(1)).address(R(2)), mx::word(MaxwellOpcode::TEX).dest(R(4)).sources({T(5), S(0), R(2)})},
         "binding 1 storage_buffer 16384\nbinding 3 combined_image_sampler\n"},
        {"atomic", {mx::word(MaxwellOpcode::ATOM).dest(R(1)).address(R(2))}, "binding 1 storage_buffer 16384\n"},
    };
    for (const Case& test : cases) {
        const auto program = program_of(test.code, NvnShaderStage::Fragment);
        EXPECT_EQ(gomra::shader::exact::describe_bindings(program), test.bindings) << test.name;
    }
}

}  // namespace
